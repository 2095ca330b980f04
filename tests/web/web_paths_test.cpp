// Confinement of the paths Web clients name: outputs and inputs stay inside
// the start directory, compared by whole components after symlinks, and an
// output is created in the very directory that was checked.
#include "daemon/services/jobs/zmcli_daemon_jobs.h"
#include "daemon/services/web/zmcli_web_internal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using zm::web::detail::Confine;
using zm::web::detail::confine_input;
using zm::web::detail::confine_output;
using zm::web::detail::ConfinedOutput;

namespace {

const char* name_of(Confine c) {
    switch (c) {
    case Confine::Ok: return "Ok";
    case Confine::Forbidden: return "Forbidden";
    case Confine::NotFound: return "NotFound";
    case Confine::NotRegular: return "NotRegular";
    case Confine::Invalid: return "Invalid";
    }
    return "?";
}

void touch(const fs::path& p, const char* text = "x") { std::ofstream(p) << text; }

// base/proj is the root; beside it a prefix sibling, a case variant and a
// file outside; inside, links that lead out and one that stays.
class WebPaths : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("zm-web-paths-" + std::to_string(::getpid()));
        fs::remove_all(base_);
        fs::create_directories(base_ / "proj" / "sub");
        fs::create_directories(base_ / "proj" / "dir");
        fs::create_directories(base_ / "proj2");
        fs::create_directories(base_ / "PROJ");
        touch(base_ / "proj" / "in.asc");
        touch(base_ / "proj2" / "x.asc");
        touch(base_ / "PROJ" / "x.asc");
        touch(base_ / "outside.asc");
        ASSERT_EQ(::mkfifo((base_ / "proj" / "fifo").c_str(), 0600), 0);
        fs::create_directory_symlink(base_ / "proj2", base_ / "proj" / "linkdir");
        fs::create_symlink(base_ / "outside.asc", base_ / "proj" / "linkfile");
        fs::create_symlink("in.asc", base_ / "proj" / "inlink");
        root_ = (base_ / "proj").string();
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_;
    std::string root_;
};

TEST_F(WebPaths, OutputsStayInsideByWholeComponents) {
    const std::string b = base_.string();
    struct Case {
        std::string path;
        Confine want;
        std::string resolved; // for Ok
    } cases[] = {
        {"out.asc", Confine::Ok, root_ + "/out.asc"},
        {"sub/out.blf", Confine::Ok, root_ + "/sub/out.blf"},
        {root_ + "/sub/out.asc", Confine::Ok, root_ + "/sub/out.asc"},
        {"sub/../out.asc", Confine::Ok, root_ + "/out.asc"},
        {"../proj/out.asc", Confine::Ok, root_ + "/out.asc"},
        {"../out.asc", Confine::Forbidden, ""},          // the parent directory
        {b + "/proj2/out.asc", Confine::Forbidden, ""},  // a prefix sibling
        {b + "/PROJ/out.asc", Confine::Forbidden, ""},   // a case variant
        {"linkdir/out.asc", Confine::Forbidden, ""},     // a directory link leading out
        {"linkfile", Confine::Forbidden, ""},            // a file link leading out
        {"inlink", Confine::Forbidden, ""},              // any link as the name
        {"/out.asc", Confine::Forbidden, ""},
        {"missing/out.asc", Confine::NotFound, ""},
        {"in.asc/out.asc", Confine::NotFound, ""},
        {"sub/..", Confine::Invalid, ""},
        {"sub/.", Confine::Invalid, ""},
        {"..", Confine::Invalid, ""},
        {"sub/", Confine::Invalid, ""},
        {"sub\\..\\..\\out.asc", Confine::Invalid, ""},
        {"", Confine::Invalid, ""},
        {std::string(5000, 'a'), Confine::Invalid, ""},
    };
    for (const Case& c : cases) {
        ConfinedOutput out;
        const Confine got = confine_output(c.path, &out, root_.c_str());
        EXPECT_STREQ(name_of(got), name_of(c.want)) << c.path;
        if (c.want == Confine::Ok && got == Confine::Ok) {
            EXPECT_EQ(out.path, c.resolved) << c.path;
            EXPECT_GE(out.dir_fd, 0);
        } else {
            EXPECT_LT(out.dir_fd, 0) << c.path;
        }
    }
}

TEST_F(WebPaths, InputsMustBeRegularFilesInside) {
    const std::string b = base_.string();
    struct Case {
        std::string path;
        Confine want;
        std::string resolved;
    } cases[] = {
        {"in.asc", Confine::Ok, root_ + "/in.asc"},
        {"inlink", Confine::Ok, root_ + "/in.asc"}, // a link that stays inside
        {root_ + "/sub/../in.asc", Confine::Ok, root_ + "/in.asc"},
        {"../outside.asc", Confine::Forbidden, ""},
        {b + "/proj2/x.asc", Confine::Forbidden, ""},
        {b + "/PROJ/x.asc", Confine::Forbidden, ""},
        {"linkfile", Confine::Forbidden, ""},
        {"linkdir/x.asc", Confine::Forbidden, ""},
        {"dir", Confine::NotRegular, ""},
        {"fifo", Confine::NotRegular, ""},
        {"nope.asc", Confine::NotFound, ""},
        {"sub/nope/x.asc", Confine::NotFound, ""},
        {"", Confine::Invalid, ""},
    };
    for (const Case& c : cases) {
        std::string resolved;
        const Confine got = confine_input(c.path, &resolved, root_.c_str());
        EXPECT_STREQ(name_of(got), name_of(c.want)) << c.path;
        if (c.want == Confine::Ok) {
            EXPECT_EQ(resolved, c.resolved) << c.path;
        }
    }
}

// Without a root given, the process's working directory is the root.
TEST_F(WebPaths, DefaultRootIsTheStartDirectory) {
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    const std::string root = zm::web::detail::confine_root();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(fs::path(root), fs::canonical(cwd));
    ConfinedOutput out;
    EXPECT_EQ(confine_output("zm-web-paths-never-created.asc", &out), Confine::Ok);
    EXPECT_EQ(out.path, root + "/zm-web-paths-never-created.asc");
    EXPECT_EQ(confine_output(base_.string() + "/proj/out.asc", &out), Confine::Forbidden);
}

// The check and the creation are apart in time: whatever is swapped in
// between, the file lands in the directory that was checked, or nowhere.
TEST_F(WebPaths, OutputIsCreatedInTheCheckedDirectoryOnly) {
    const fs::path target = base_ / "swapped-target.asc";
    {
        ConfinedOutput out;
        ASSERT_EQ(confine_output("late.asc", &out, root_.c_str()), Confine::Ok);
        fs::create_symlink(target, base_ / "proj" / "late.asc"); // a link under the name
        errno = 0;
        EXPECT_EQ(daemon_web_open_log_output(out.dir_fd, out.name.c_str()), -1);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_FALSE(fs::exists(target));
    }
    {
        ConfinedOutput out;
        ASSERT_EQ(confine_output("sub/out.asc", &out, root_.c_str()), Confine::Ok);
        fs::rename(base_ / "proj" / "sub", base_ / "proj" / "sub_old"); // the directory replaced by a link out
        fs::create_directory_symlink(base_ / "proj2", base_ / "proj" / "sub");
        const int fd = daemon_web_open_log_output(out.dir_fd, out.name.c_str());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        EXPECT_TRUE(fs::is_regular_file(base_ / "proj" / "sub_old" / "out.asc"));
        EXPECT_FALSE(fs::exists(base_ / "proj2" / "out.asc"));
    }
    {
        ConfinedOutput out;
        ASSERT_EQ(confine_output("pipe.asc", &out, root_.c_str()), Confine::Ok);
        ASSERT_EQ(::mkfifo((base_ / "proj" / "pipe.asc").c_str(), 0600), 0); // never waits for a reader
        EXPECT_EQ(daemon_web_open_log_output(out.dir_fd, out.name.c_str()), -1);
    }
    {
        // An earlier log under the name is replaced, not appended to.
        touch(base_ / "proj" / "old.asc", "previous contents");
        ConfinedOutput out;
        ASSERT_EQ(confine_output("old.asc", &out, root_.c_str()), Confine::Ok);
        const int fd = daemon_web_open_log_output(out.dir_fd, out.name.c_str());
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(fs::file_size(base_ / "proj" / "old.asc"), 0u);
    }
}

} // namespace
