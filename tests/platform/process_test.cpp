#include "platform/process.h"
#include "platform/rundir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zm::platform;

namespace {

// Every directory made here is removed with its contents when the test
// program ends, whatever the tests left in it.
class TempDirs {
public:
    ~TempDirs() {
        if (getpid() != owner_) return; // a forked child must not take the parent's directories
        std::error_code ec;
        for (const std::string& d : dirs_) std::filesystem::remove_all(d, ec);
    }
    std::string make() {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        std::string tmpl = (ec ? std::string("/tmp") : base.string()) + "/zm-platform-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return "";
        dirs_.push_back(tmpl);
        return tmpl;
    }

private:
    pid_t owner_ = getpid();
    std::vector<std::string> dirs_;
};

TempDirs g_temp_dirs;

std::string make_temp_dir() {
    return g_temp_dirs.make();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(Process, ArgumentVectorReachesTheChildVerbatim) {
    std::string dir = make_temp_dir();
    std::string out = dir + "/out.txt";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    SpawnOptions opt;
    opt.stdout_fd = fd;
    opt.stdin_fd = kStdNull;
    // Shell metacharacters must arrive as plain text: no shell is involved.
    pid_t pid = spawn_process("/usr/bin/printf", {"printf", "%s|", "a b", "$(id)", "x;y"}, opt);
    close(fd);
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_EQ(wait_process(pid, 5000, &code), 1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(out), "a b|$(id)|x;y|");
}

TEST(Process, MissingProgramFailsWithErrno) {
    int err = 0;
    EXPECT_EQ(spawn_process("/nonexistent/zm-program", {"x"}, {}, &err), -1);
    EXPECT_EQ(err, ENOENT);
}

TEST(Process, LivenessTerminationAndExitCodes) {
    pid_t pid = spawn_process("/bin/sleep", {"sleep", "30"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_alive(pid));
    int code = 0;
    EXPECT_EQ(wait_process(pid, 20, &code), 0);  // still running
    EXPECT_TRUE(terminate_process(pid));
    ASSERT_EQ(wait_process(pid, 5000, &code), 1);
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_FALSE(process_alive(pid));

    // A child that has exited but was not reaped yet is a zombie: not alive.
    pid_t quick = spawn_process("/bin/true", {"true"});
    ASSERT_GT(quick, 0);
    for (int i = 0; i < 200 && process_alive(quick); ++i) usleep(5000);
    EXPECT_FALSE(process_alive(quick));
    ASSERT_EQ(wait_process(quick, 5000, &code), 1);
    EXPECT_EQ(code, 0);
}

TEST(Process, PassedDescriptorsAndNewSession) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int unrelated = open("/dev/null", O_RDONLY);  // not close-on-exec: must still be closed
    SpawnOptions opt;
    opt.new_session = true;
    opt.pass_fds = {p[1]};
    // The child writes its session id and then its open descriptors to fd 3.
    // The descriptor list comes from the shell's own glob, so no pipeline
    // descriptors of a helper process can show up in it; the glob itself
    // holds one directory handle while it reads.
    pid_t pid = spawn_process("/bin/sh",
                              {"sh", "-c", "ps -o sid= -p $$ >&3; set -- /proc/$$/fd/*; echo \"$*\" >&3"}, opt);
    close(p[1]);
    close(unrelated);
    ASSERT_GT(pid, 0);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int code = -1;
    ASSERT_EQ(wait_process(pid, 5000, &code), 1);
    std::istringstream in(text);
    long sid = 0;
    in >> sid;
    EXPECT_EQ(sid, pid);  // the child leads its own session
    std::vector<int> fds;
    std::string path;
    while (in >> path) fds.push_back(std::stoi(path.substr(path.rfind('/') + 1)));
    std::sort(fds.begin(), fds.end());
    // 0-2, the passed pipe as 3, and the glob's directory handle as 4; the
    // inherited /dev/null descriptor must not be there.
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3, 4})) << text;
}

TEST(Process, SelfExePathIsAbsolute) {
    std::string self = self_exe_path();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self[0], '/');
    EXPECT_EQ(access(self.c_str(), X_OK), 0);
}

class RuntimeDir : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = make_temp_dir();
        const char* old = getenv("TMPDIR");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TMPDIR", base_.c_str(), 1);
    }
    void TearDown() override {
        if (had_) setenv("TMPDIR", old_.c_str(), 1);
        else unsetenv("TMPDIR");
    }
    std::string expected() const { return base_ + "/zmcli-" + std::to_string(getuid()); }
    std::string base_, old_;
    bool had_ = false;
};

TEST_F(RuntimeDir, CreatedPrivateUnderTmpdir) {
    std::string dir = runtime_dir();
    ASSERT_EQ(dir, expected());
    struct stat st{};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Loosened permissions are tightened again.
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(runtime_dir(), dir);
    lstat(dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RuntimeDir, PlantedSymlinkIsRefused) {
    std::string target = make_temp_dir();
    ASSERT_EQ(symlink(target.c_str(), expected().c_str()), 0);
    errno = 0;
    EXPECT_EQ(runtime_dir(), "");
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(RuntimeDir, PrivateFilesDoNotFollowSymlinks) {
    std::string dir = runtime_dir();
    ASSERT_FALSE(dir.empty());
    std::string victim = base_ + "/victim";
    std::ofstream(victim) << "keep";
    std::string link = dir + "/zmcli.pid";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_EQ(open_private_file(link, O_WRONLY | O_CREAT | O_TRUNC), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(read_file(victim), "keep");

    int fd = open_private_file(dir + "/zmcli.log", O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
}

TEST(Process, CurrentProcessIdIsTheOneAChildSeesAsParent) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    SpawnOptions opt;
    opt.stdout_fd = p[1];
    pid_t pid = spawn_process("/bin/sh", {"sh", "-c", "echo $PPID"}, opt);
    ASSERT_GT(pid, 0);
    close(p[1]);
    char buf[32] = {};
    ssize_t n = read(p[0], buf, sizeof buf - 1);
    close(p[0]);
    int code = 0;
    ASSERT_EQ(wait_process(pid, 5000, &code), 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::atoi(buf), current_process_id());
    EXPECT_TRUE(process_alive(current_process_id()));
}

// The suite run again in a child with its own TMPDIR: the tests must make
// their directories there (seen through inotify) and leave it empty.
TEST(TempDirs, TheSuiteLeavesNothingInTheTemporaryDirectory) {
    if (getenv("ZM_PLATFORM_TEMP_CHILD") != nullptr) GTEST_SKIP() << "inside the child run";
    std::string tmp = make_temp_dir();
    ASSERT_FALSE(tmp.empty());
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, tmp.c_str(), IN_CREATE), 0);

    SpawnOptions opt;
    opt.stdout_fd = kStdNull;
    opt.env_overrides = {"TMPDIR=" + tmp, "ZM_PLATFORM_TEMP_CHILD=1"};
    pid_t pid = spawn_process(self_exe_path(), {"platform_tests", "--gtest_filter=Process.*:RuntimeDir.*"}, opt);
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_EQ(wait_process(pid, 60000, &code), 1);
    EXPECT_EQ(code, 0);

    char events[4096];
    long n = read(watch, events, sizeof events);
    close(watch);
    EXPECT_GT(n, 0) << "the tests made no directory under TMPDIR";
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left behind: " << (left.empty() ? "" : left[0]);
}
