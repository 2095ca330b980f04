// Pieces of update and ai: version texts, the check record, the install root
// and package-manager detection, skill directories, and the helper runner's
// time limit.
#include "base/zmcli.h"
#include "cli/zmcli_dispatch.h"
#include "commands/tools/zmcli_ai.h"
#include "commands/tools/zmcli_helper_run.h"
#include "commands/tools/zmcli_update.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

// Defines the global hook set the linked code refers to, with every member value-initialised.
const ZMCLI_Hooks g_zmcli_hooks = {};

namespace fs = std::filesystem;

namespace {

// Creates a fresh directory under /tmp on construction and removes it, with all its contents, on
// destruction.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/zm-update-test-XXXXXX";
        // mkdtemp rewrites the six X characters in place, which is why tmpl is a writable array.
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Creates the parent directories first, so nested paths can be written directly.
void write(const fs::path& p, const std::string& text, bool exec = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    // fs::permissions replaces the bits by default, so the file ends up exactly owner read, write
    // and execute, as helper scripts need.
    if (exec) fs::permissions(p, fs::perms::owner_all);
}

// A version is exactly three dot-separated groups of digits. Empty groups, a prefix, a sign or
// trailing space are refused, and so is null.
TEST(UpdateVersion, OnlyThreeNonEmptyDigitGroups) {
    for (const char* ok : {"1.2.3", "0.0.0", "10.200.3000"}) EXPECT_TRUE(zmcli_update_version_valid(ok)) << ok;
    for (const char* bad : {"1.2", "1.2.3.4", "", "1..3", ".1.2", "1.2.", "1.2.x", "v1.2.3", "1.2.3 ", "-1.2.3"})
        EXPECT_FALSE(zmcli_update_version_valid(bad)) << bad;
    EXPECT_FALSE(zmcli_update_version_valid(nullptr));
}

// current_version, latest_version (both valid versions) and a known state are required; the
// release notes are optional.
TEST(UpdateCheckRecord, RequiredFieldsVersionsAndStates) {
    ZMCLI_UpdateCheck c;
    ASSERT_EQ(zmcli_update_parse_check(R"({"current_version":"1.2.1","latest_version":"1.3.0","state":"update_available",
        "release_notes":"a\nb","release_notes_url":"http://x"})", &c), 0);
    EXPECT_STREQ(c.latest_version, "1.3.0");
    EXPECT_EQ(c.release_notes, "a\nb");
    EXPECT_STREQ(c.release_notes_url, "http://x");
    // c is reused, and release_notes must come back empty when the field is absent, not keep
    // "a\nb".
    ASSERT_EQ(zmcli_update_parse_check(R"({"current_version":"1.2.1","latest_version":"1.2.1","state":"up_to_date"})", &c), 0);
    EXPECT_EQ(c.release_notes, "");
    // The bad list's 40-digit third group still makes three digit groups, yet the record must be
    // refused.
    const std::string long_version(40, '1');
    for (const std::string& bad : {
             std::string(R"({"latest_version":"1.3.0","state":"up_to_date"})"),
             std::string(R"({"current_version":"1.2.1","latest_version":"1.3","state":"up_to_date"})"),
             std::string(R"({"current_version":"1.2.1","latest_version":"1.3.0","state":"later"})"),
             std::string(R"({"current_version":"1.2.1","latest_version":"1.3.0"})"),
             std::string(R"({"current_version":"1.2.1","latest_version":1,"state":"up_to_date"})"),
             R"({"current_version":"1.2.1","latest_version":"1.3.)" + long_version + R"(","state":"up_to_date"})",
             std::string(R"(["1.2.1"])"), std::string("not json"), std::string("")})
        EXPECT_EQ(zmcli_update_parse_check(bad.c_str(), &c), -1) << bad;
}

// The install root is the directory above share/zmcli/packaging/install, but only once its
// current-version file exists. A versions/<version> component instead yields the directory above
// it, with backslashes turned into slashes.
TEST(UpdateInstallRoot, FromTheHelperPath) {
    TempDir t;
    const fs::path root = t.path / "opt" / "zmcli";
    const std::string helper = (root / "share/zmcli/packaging/install").string();
    EXPECT_EQ(zmcli_update_install_root(helper.c_str()), "") << "no current-version marker";
    write(root / "current-version", "1.2.1\n");
    EXPECT_EQ(zmcli_update_install_root(helper.c_str()), root.string());
    EXPECT_EQ(zmcli_update_install_root("/srv/zm/versions/1.2.1/share/zmcli/packaging/install"), "/srv/zm");
    EXPECT_EQ(zmcli_update_install_root("C:\\zm\\versions\\1.2.1\\install"), "C:/zm");
    EXPECT_EQ(zmcli_update_install_root("/usr/lib/zmcli/install"), "");
}

// Only .list files count: a .md5sums file naming the binary does not. The line must match the
// whole path, so /usr/bin/zmc is not owned, and a missing directory owns nothing.
TEST(UpdateDpkg, ListsNamingTheBinary) {
    TempDir t;
    write(t.path / "other.list", "/.\n/usr/bin/other\n");
    write(t.path / "zmcli.md5sums", "abc  usr/bin/zmcli\n/usr/bin/zmcli\n");
    EXPECT_FALSE(zmcli_update_dpkg_owns(t.path.c_str(), "/usr/bin/zmcli"));
    write(t.path / "zmcli.list", "/.\n/usr\n/usr/bin\n/usr/bin/zmcli\n");
    EXPECT_TRUE(zmcli_update_dpkg_owns(t.path.c_str(), "/usr/bin/zmcli"));
    EXPECT_FALSE(zmcli_update_dpkg_owns(t.path.c_str(), "/usr/bin/zmc"));
    EXPECT_FALSE(zmcli_update_dpkg_owns((t.path / "missing").c_str(), "/usr/bin/zmcli"));
}

// AGENTS_HOME and CLAUDE_CONFIG_DIR win when set and non-empty. Otherwise HOME is used, then
// USERPROFILE with its backslashes turned into slashes; with none of them set the answer is empty.
TEST(AiSkillDir, VariablesThenHome) {
    struct Case {
        const char *agents, *claude, *home, *profile, *codex_dir, *claude_dir;
    } cases[] = {
        {nullptr, nullptr, "/h", nullptr, "/h/.agents/skills/zmcli", "/h/.claude/skills/zmcli"},
        {"/a", "/c", "/h", nullptr, "/a/skills/zmcli", "/c/skills/zmcli"},
        {"", "", "/h", nullptr, "/h/.agents/skills/zmcli", "/h/.claude/skills/zmcli"},
        {nullptr, nullptr, nullptr, "C:\\Users\\x", "C:/Users/x/.agents/skills/zmcli", "C:/Users/x/.claude/skills/zmcli"},
        {nullptr, nullptr, nullptr, nullptr, "", ""},
    };
    for (const Case& c : cases) {
        // A null value unsets the variable, so nothing from the case before carries over.
        auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
        set("AGENTS_HOME", c.agents);
        set("CLAUDE_CONFIG_DIR", c.claude);
        set("HOME", c.home);
        set("USERPROFILE", c.profile);
        EXPECT_EQ(zmcli_ai_skill_dir("codex"), c.codex_dir);
        EXPECT_EQ(zmcli_ai_skill_dir("claude"), c.claude_dir);
    }
}

class HelperRun : public ::testing::Test {
protected:
    TempDir t;
    // TMPDIR points into the test's directory, so the runner's result files land where leftovers()
    // can see them.
    void SetUp() override { ::setenv("TMPDIR", t.path.c_str(), 1); }
    std::string helper(const std::string& body) {
        const fs::path p = t.path / "helper";
        write(p, "#!/bin/sh\n" + body, true);
        return p.string();
    }
    // Counts entries anywhere under the directory whose names start with "zmt", the prefix given
    // to zmcli_run_helper. Zero means the runner removed its result file.
    int leftovers() {
        int n = 0;
        for (const auto& e : fs::recursive_directory_iterator(t.path))
            if (e.path().filename().string().rfind("zmt", 0) == 0) ++n;
        return n;
    }
};

// The helper gets its arguments, then "--out" and a result path. The runner returns that file's
// contents as run.result, a non-zero exit as ZMCLI_HELPER_EXIT_CODE with the code, and a missing
// path as ZMCLI_HELPER_NOT_EXECUTABLE.
TEST_F(HelperRun, ResultExitCodeAndMissingHelper) {
    ZMCLI_HelperRun run;
    EXPECT_EQ(zmcli_run_helper(helper("[ \"$1\" = a ] && [ \"$2\" = --out ] && printf done > \"$3\"\n"), {"a"}, "--out",
                               "zmt", 10000, false, &run),
              ZMCLI_HELPER_OK);
    EXPECT_EQ(run.result, "done");
    EXPECT_EQ(zmcli_run_helper(helper("exit 4\n"), {}, "--out", "zmt", 10000, false, &run), ZMCLI_HELPER_EXIT_CODE);
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_EQ(zmcli_run_helper((t.path / "none").string(), {}, "--out", "zmt", 10000, false, &run),
              ZMCLI_HELPER_NOT_EXECUTABLE);
    EXPECT_EQ(leftovers(), 0);
}

// The helper starts a background sleep and waits for it. With a 500 ms limit the run must time out
// and the background process must die too.
TEST_F(HelperRun, ExpiryKillsTheWholeGroupAndRemovesTheResultFile) {
    const fs::path pidfile = t.path / "child.pid";
    ZMCLI_HelperRun run;
    EXPECT_EQ(zmcli_run_helper(helper("sleep 300 &\necho $! > " + pidfile.string() + "\nwait\n"), {}, "--out", "zmt",
                               500, false, &run),
              ZMCLI_HELPER_TIMED_OUT);
    pid_t child = 0;
    std::ifstream(pidfile) >> child;
    ASSERT_GT(child, 0);
    // The grandchild was killed with its group (it may linger as a zombie of init briefly).
    bool gone = false;
    // Polls up to 200 times at 10 ms, about 2 s, for the stat file to vanish or show a zombie.
    for (int i = 0; i < 200 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string all;
        std::getline(stat, all);
        // In /proc/<pid>/stat the state letter follows the closing parenthesis of the command
        // name, so ") Z" marks a zombie.
        gone = !stat.is_open() || all.find(") Z") != std::string::npos;
        if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(leftovers(), 0);
}

} // namespace
