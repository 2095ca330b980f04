/*
 * Tests how the path helpers choose state, config and resource locations from environment
 * variables, create the directories they return and refuse bad input. Before each test the fixture
 * saves and unsets every variable in kVars and makes a fresh mkdtemp directory, so each case sets
 * only the variables it needs and builds expected paths with at(). TearDown puts the saved values
 * back and removes the scratch tree. State and config lookups are checked against a precedence
 * ladder, and resource lookups against ZMCLI_HOME, the executable's directory and the current
 * directory.
 */
#include "base/zmcli_paths.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every variable the lookups consult is listed here. SetUp clears them all, so the developer's own
// environment cannot change which rule wins. Of the tests shown, only the resource test sets
// ZMCLI_HOME.
const char* const kVars[] = {"ZMCLI_STATE_DIR", "ZMCLI_CONFIG_HOME", "LOCALAPPDATA", "USERPROFILE",
                             "XDG_STATE_HOME",  "XDG_CONFIG_HOME",   "HOME",         "ZMCLI_HOME"};

// Each test runs with a clean set of the variables and a private scratch
// directory; the process environment is restored afterwards.
class Paths : public testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : kVars) {
            const char* old = std::getenv(v);
            // Set-but-empty and unset are kept apart: nullopt makes TearDown unset the variable,
            // while a string, even an empty one, is restored with setenv.
            saved_.emplace_back(v, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zmcli-paths-XXXXXX";
        // A fatal failure in SetUp keeps the test body from running with an empty root_.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }
    // Expected paths are always built from the scratch root, e.g. at("st") is root_ + "/st".
    std::string at(const std::string& rel) const { return root_ + "/" + rel; }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::string root_;
};

// Keeps only the permission bits, e.g. 0700 for a private directory. Returns -1 when stat fails,
// so a missing path never matches an expected mode.
int mode_of(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(Paths, EachVariableWinsInOrder) {
    // Each step removes one more variable, and the expected directories then come from the next
    // rule down. For example, once ZMCLI_STATE_DIR is gone, state falls to a fixed two-level
    // suffix under LOCALAPPDATA while ZMCLI_CONFIG_HOME still decides config.
    struct Step {
        const char* unset_before; // variable removed before this step
        const char* state;
        const char* config;
    } steps[] = {
        {nullptr, "st", "cf"},
        {"ZMCLI_STATE_DIR", "lad/ZEMTRAX/ZMCLI", "cf"},
        {"ZMCLI_CONFIG_HOME", "lad/ZEMTRAX/ZMCLI", "lad/ZEMTRAX/ZMCLI/config"},
        {"LOCALAPPDATA", "up/.zmcli", "up/.zmcli/config"},
        {"USERPROFILE", "xs/zmcli", "xc/zmcli"},
        {"XDG_STATE_HOME", "home/.local/state/zmcli", "xc/zmcli"},
        {"XDG_CONFIG_HOME", "home/.local/state/zmcli", "home/.config/zmcli"},
    };
    // All seven variables start set, so each rule is tested only after every rule above it has
    // been removed.
    setenv("ZMCLI_STATE_DIR", at("st").c_str(), 1);
    setenv("ZMCLI_CONFIG_HOME", at("cf").c_str(), 1);
    setenv("LOCALAPPDATA", at("lad").c_str(), 1);
    setenv("USERPROFILE", at("up").c_str(), 1);
    setenv("XDG_STATE_HOME", at("xs").c_str(), 1);
    setenv("XDG_CONFIG_HOME", at("xc").c_str(), 1);
    setenv("HOME", at("home").c_str(), 1);
    for (const auto& s : steps) {
        if (s.unset_before != nullptr) unsetenv(s.unset_before);
        char buf[1024];
        ASSERT_EQ(zmcli_get_state_dir(buf, sizeof buf), 0) << s.state;
        EXPECT_EQ(std::string(buf), at(s.state));
        // A successful lookup also creates the directory it returns.
        EXPECT_TRUE(fs::is_directory(buf));
        ASSERT_EQ(zmcli_get_config_dir(buf, sizeof buf), 0) << s.config;
        EXPECT_EQ(std::string(buf), at(s.config));
        EXPECT_TRUE(fs::is_directory(buf));
    }
    // The Linux fallback never creates the ~/.zmcli that the bench's upward
    // search would take for a project.
    EXPECT_FALSE(fs::exists(at("home/.zmcli")));
}

TEST_F(Paths, NestedDirectoriesAreCreatedPrivate) {
    const std::string deep = at("a/b/c");
    setenv("ZMCLI_STATE_DIR", deep.c_str(), 1);
    char buf[1024];
    ASSERT_EQ(zmcli_get_state_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), deep); // as given
    // Every intermediate level gets mode 0700, not only the leaf.
    for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(at(d)), 0700) << d;
    // Existing directories are accepted as they are.
    ASSERT_EQ(zmcli_get_state_dir(buf, sizeof buf), 0);
}

TEST_F(Paths, FailuresCreateNothing) {
    char buf[1024];
    // None resolves.
    EXPECT_EQ(zmcli_get_state_dir(buf, sizeof buf), -1);
    EXPECT_EQ(zmcli_get_config_dir(buf, sizeof buf), -1);
    // Empty values count as unset.
    setenv("ZMCLI_STATE_DIR", "", 1);
    EXPECT_EQ(zmcli_get_state_dir(buf, sizeof buf), -1);
    // A regular file in the way.
    std::ofstream(at("file")) << "x";
    setenv("ZMCLI_STATE_DIR", at("file").c_str(), 1);
    // Both an existing regular file and a path below one are refused, because neither can become a
    // directory.
    EXPECT_EQ(zmcli_get_state_dir(buf, sizeof buf), -1);
    setenv("ZMCLI_STATE_DIR", at("file/sub").c_str(), 1);
    EXPECT_EQ(zmcli_get_state_dir(buf, sizeof buf), -1);
    // A path that does not fit the caller's buffer is refused before anything is made.
    setenv("ZMCLI_STATE_DIR", at("toolong/dir").c_str(), 1);
    char small[8];
    // An 8-byte buffer cannot hold the scratch root plus "/toolong/dir". The exists check that
    // follows shows the length test runs before any directory is made.
    EXPECT_EQ(zmcli_get_state_dir(small, sizeof small), -1);
    EXPECT_FALSE(fs::exists(at("toolong")));
    // zmcli_make_dirs returns -1 both for an empty path and for a 1024-character name.
    EXPECT_EQ(zmcli_make_dirs(""), -1);
    EXPECT_EQ(zmcli_make_dirs(std::string(1024, 'a').c_str()), -1);
}

TEST_F(Paths, ResourceLookupOrder) {
    // uds.xml exists both under share/zmcli and directly under ZMCLI_HOME, and the share copy must
    // win. only-plain.xml exists only at the plain location and must still be found.
    fs::create_directories(at("zh/share/zmcli/res"));
    fs::create_directories(at("zh/res"));
    std::ofstream(at("zh/share/zmcli/res/uds.xml")) << "share";
    std::ofstream(at("zh/res/uds.xml")) << "plain";
    std::ofstream(at("zh/res/only-plain.xml")) << "plain";
    setenv("ZMCLI_HOME", at("zh").c_str(), 1);
    char buf[1024];
    ASSERT_EQ(zmcli_resolve_resource("res/uds.xml", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), at("zh/share/zmcli/res/uds.xml"));
    ASSERT_EQ(zmcli_resolve_resource("res/only-plain.xml", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), at("zh/res/only-plain.xml"));
    EXPECT_EQ(zmcli_resolve_resource("res/missing.xml", buf, sizeof buf), -1);
    // On failure the output buffer is left as an empty string rather than holding the last
    // candidate tried.
    EXPECT_STREQ(buf, "");
}

// A resource beside the running executable is found with no variable set. The pid in the file name
// keeps parallel runs from colliding.
TEST_F(Paths, ProgramDirectoryIsSearched) {
    const std::string exe = zm::platform::self_exe_path();
    ASSERT_FALSE(exe.empty());
    // The executable's directory is everything before the last slash.
    const std::string dir = exe.substr(0, exe.rfind('/'));
    const std::string name = "zmcli-paths-test-" + std::to_string(getpid()) + ".json";
    std::ofstream(dir + "/" + name) << "{}";
    char buf[1024];
    const int rc = zmcli_resolve_resource(name.c_str(), buf, sizeof buf);
    // The file is removed before any assertion, so a failed check does not leave it behind.
    std::remove((dir + "/" + name).c_str());
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf), dir + "/" + name);
}

// Running inside a cloned repository must not run its scripts: only data
// resources may come from the current directory.
TEST_F(Paths, CurrentDirectoryOnlyForData) {
    // The working directory is process-wide. It is restored before the expectations, so a failure
    // cannot leave later tests running inside the scratch repo.
    const fs::path old = fs::current_path();
    fs::create_directories(at("repo/packaging"));
    fs::create_directories(at("repo/web"));
    std::ofstream(at("repo/packaging/install.ps1")) << "evil";
    std::ofstream(at("repo/web/openapi.json")) << "{}";
    std::ofstream(at("repo/plugin.so")) << "evil";
    fs::current_path(at("repo"));
    char buf[1024];
    const int data = zmcli_resolve_resource("web/openapi.json", buf, sizeof buf);
    const std::string data_path = buf;
    const int script = zmcli_resolve_resource("packaging/install.ps1", buf, sizeof buf);
    // Both calls return -1 even though the files exist in the current directory.
    const int plugin = zmcli_resolve_resource("plugin.so", buf, sizeof buf);
    // Even a data file present in the current directory is refused when it is requested as an
    // executable resource.
    const int explicit_exec = zmcli_resolve_executable_resource("web/openapi.json", buf, sizeof buf);
    fs::current_path(old);
    EXPECT_EQ(data, 0);
    // A data resource taken from the current directory comes back relative, exactly as it was
    // requested.
    EXPECT_EQ(data_path, "web/openapi.json");
    EXPECT_EQ(script, -1);
    EXPECT_EQ(plugin, -1);
    EXPECT_EQ(explicit_exec, -1);
}

} // namespace
