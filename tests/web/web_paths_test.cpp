// Confinement of the paths Web clients name: outputs and inputs stay inside
// the start directory, compared by whole components after symlinks, and an
// output is created in the very directory that was checked. Then the
// logging and replay handlers over a stand-in backend: what reaches the
// hooks, a missing hook, a failed one, and bodies that must be refused.
#include "daemon/services/jobs/zmcli_daemon_jobs.h"
#include "daemon/services/web/zmcli_web_internal.h"
#include "tests/web/web_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using zm::web::detail::Confine;
using zm::web::detail::confine_input;
using zm::web::detail::confine_output;
using zm::web::detail::ConfinedOutput;
using zm::web_test::hook_error;

namespace {

// Runs confine_output and confine_input over tables of client-style paths against a temporary
// tree, comparing each returned Confine by name so failures print readably. It then checks that
// the directory fd from a successful confine_output is the one daemon_web_open_log_output creates
// the file in. HostJobRoutes replaces the process-wide wd::g.backend.host_jobs hooks with test
// functions and calls each route handler over a Unix socket pair, parsing the HTTP status and body
// the handler wrote. The test hooks copy their request into globals for later inspection, and
// g_hook_fail picks how they fail. SetUp empties every hook and resets g_hook_fail, and TearDown
// restores the saved hooks.
const char* name_of(Confine c) {
    switch (c) {
    case Confine::Ok: return "Ok";
    case Confine::Forbidden: return "Forbidden";
    case Confine::NotFound: return "NotFound";
    case Confine::NotRegular: return "NotRegular";
    case Confine::Invalid: return "Invalid";
    }
    // Reached only for a value outside the five enumerators listed, so an unexpected result prints
    // as "?" instead of falling off the end of the function.
    return "?";
}

// Creates or truncates p and writes text; the temporary ofstream closes at the end of the full
// expression, so the file holds its contents when touch returns.
void touch(const fs::path& p, const char* text = "x") { std::ofstream(p) << text; }

// base/proj is the root; beside it a prefix sibling, a case variant and a
// file outside; inside, links that lead out and one that stays.
class WebPaths : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid in the name keeps test processes from sharing one tree, and remove_all clears
        // anything left under that name by an earlier run.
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
        // The FIFO gives confine_input an entry inside the root that is neither a regular file nor
        // a directory; a failing mkfifo stops SetUp.
        ASSERT_EQ(::mkfifo((base_ / "proj" / "fifo").c_str(), 0600), 0);
        // linkdir and linkfile use absolute targets outside the root, while inlink's relative
        // target resolves to proj/in.asc and so stays inside.
        fs::create_directory_symlink(base_ / "proj2", base_ / "proj" / "linkdir");
        fs::create_symlink(base_ / "outside.asc", base_ / "proj" / "linkfile");
        fs::create_symlink("in.asc", base_ / "proj" / "inlink");
        // root_ is passed as the explicit root in the table tests, so their results do not depend
        // on the working directory.
        root_ = (base_ / "proj").string();
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_;
    std::string root_;
};

TEST_F(WebPaths, OutputsStayInsideByWholeComponents) {
    const std::string b = base_.string();
    // "." and ".." segments are resolved, so "../proj/out.asc" comes back as root_/out.asc. A path
    // ending in "..", "." or "/" is Invalid because no file name remains, a parent that is missing
    // or is a plain file gives NotFound, and backslashes, empty and 5000-byte paths are Invalid.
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
        // The path and fd are compared only when both sides are Ok; every other outcome must leave
        // out.dir_fd negative, so no directory is held open.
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
        // Only expected-Ok cases check resolved. Unlike outputs, inlink is accepted here because
        // its target stays inside, and resolved names the target, not the link.
        if (c.want == Confine::Ok) {
            EXPECT_EQ(resolved, c.resolved) << c.path;
        }
    }
}

// Without a root given, the process's working directory is the root.
TEST_F(WebPaths, DefaultRootIsTheStartDirectory) {
    char cwd[4096];
    // getcwd returns null when the path does not fit in the buffer, and ASSERT turns that into a
    // failure instead of comparing garbage.
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    const std::string root = zm::web::detail::confine_root();
    ASSERT_FALSE(root.empty());
    // canonical resolves any links in the working directory's path, so the comparison holds even
    // if the start directory was reached through one.
    EXPECT_EQ(fs::path(root), fs::canonical(cwd));
    ConfinedOutput out;
    // Without a root argument, the name is placed directly under confine_root(); confine_output
    // does not create it, as the next test relies on.
    EXPECT_EQ(confine_output("zm-web-paths-never-created.asc", &out), Confine::Ok);
    EXPECT_EQ(out.path, root + "/zm-web-paths-never-created.asc");
    // The same path that is Ok against root_ is expected Forbidden against the default root.
    EXPECT_EQ(confine_output(base_.string() + "/proj/out.asc", &out), Confine::Forbidden);
}

// The check and the creation are apart in time: whatever is swapped in
// between, the file lands in the directory that was checked, or nowhere.
TEST_F(WebPaths, OutputIsCreatedInTheCheckedDirectoryOnly) {
    const fs::path target = base_ / "swapped-target.asc";
    {
        ConfinedOutput out;
        ASSERT_EQ(confine_output("late.asc", &out, root_.c_str()), Confine::Ok);
        // The symlink appears after the check, so the open through dir_fd must fail with ELOOP and
        // leave target uncreated.
        fs::create_symlink(target, base_ / "proj" / "late.asc"); // a link under the name
        // Cleared so the ELOOP check reflects this open alone.
        errno = 0;
        EXPECT_EQ(daemon_web_open_log_output(out.dir_fd, out.name.c_str()), -1);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_FALSE(fs::exists(target));
    }
    {
        ConfinedOutput out;
        ASSERT_EQ(confine_output("sub/out.asc", &out, root_.c_str()), Confine::Ok);
        // The rename keeps the directory that dir_fd refers to, now named sub_old, and the new sub
        // links to proj2. Because the open goes through dir_fd, the file appears in sub_old and
        // not in proj2.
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
        // The FIFO takes the checked name after the check, and the open must fail instead of
        // writing into it.
        ASSERT_EQ(::mkfifo((base_ / "proj" / "pipe.asc").c_str(), 0600), 0); // never waits for a reader
        EXPECT_EQ(daemon_web_open_log_output(out.dir_fd, out.name.c_str()), -1);
    }
    {
        // An earlier log under the name is replaced, not appended to.
        touch(base_ / "proj" / "old.asc", "previous contents");
        ConfinedOutput out;
        ASSERT_EQ(confine_output("old.asc", &out, root_.c_str()), Confine::Ok);
        // A size of 0 right after the open, before anything is written, shows that opening
        // truncates.
        const int fd = daemon_web_open_log_output(out.dir_fd, out.name.c_str());
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(fs::file_size(base_ / "proj" / "old.asc"), 0u);
    }
}

// ---- the handlers over a stand-in backend ----------------------------------

namespace wd = zm::web::detail;

// MalformedBodiesAreRefusedBeforeAnyHook zeroes this before each body, so a non-empty channels
// field proves the logging hook ran.
ZMCLI_WebLoggingStart g_logging_seen{};
bool g_logging_dir_is_cwd = false;
ZMCLI_WebReplayStart g_replay_seen{};
int g_hook_fail = 0; // a status to fail with, -1 to fail with nothing set

int stand_in_logging_start(void*, const ZMCLI_WebLoggingStart* q, ZMCLI_WebLoggingStatus* s, ZMCLI_WebHookResult* r) {
    g_logging_seen = *q;
    struct stat held{}, cwd{};
    // True only when output_dir_fd and the process's "." are the same inode on the same device,
    // meaning the route passed the directory it checked against the default root.
    g_logging_dir_is_cwd = q->output_dir_fd >= 0 && ::fstat(q->output_dir_fd, &held) == 0 &&
                           ::stat(".", &cwd) == 0 && held.st_ino == cwd.st_ino && held.st_dev == cwd.st_dev;
    // A positive g_hook_fail fills r through hook_error with that status and a code. A value of -1
    // fails with r untouched, which the route reports as 500 logging_start_failed.
    if (g_hook_fail) {
        if (g_hook_fail > 0)
            hook_error(r, g_hook_fail, "channel_not_found", "a logging channel selector is not open");
        return -1;
    }
    // The fixed channel_mask of 5 and a last_error containing quotes let the test check that the
    // status is copied into the JSON response with the quotes escaped.
    s->active = 1;
    s->channel_mask = 5;
    // snprintf with "%s" truncates to the field's size and always NUL-terminates.
    std::snprintf(s->output_path, sizeof s->output_path, "%s", q->output_path);
    std::snprintf(s->format, sizeof s->format, "%s", q->format);
    s->duration_sec = q->duration_sec;
    std::snprintf(s->last_error, sizeof s->last_error, "say \"hi\"");
    return 0;
}

// Records the request and echoes path, speed and loop back; channel_slot 2 is then looked for in
// the response body.
int stand_in_replay_start(void*, const ZMCLI_WebReplayStart* q, ZMCLI_WebReplayStatus* s, ZMCLI_WebHookResult*) {
    g_replay_seen = *q;
    s->active = 1;
    s->channel_slot = 2;
    std::snprintf(s->file_path, sizeof s->file_path, "%s", q->file_path);
    s->speed = q->speed;
    s->loop = q->loop;
    return 0;
}

class HostJobRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // wd::g is shared by the whole process, so the real hooks are saved here and restored in
        // TearDown.
        saved_ = wd::g.backend.host_jobs;
        wd::g.backend.host_jobs = ZMCLI_WebHostJobHooks{};
        g_hook_fail = 0;
        // The name is relative, so the file is created in the working directory, which is the
        // default root the routes confine against.
        input_ = "zm-web-routes-" + std::to_string(::getpid()) + ".asc";
        touch(input_, "date Mon Jan 6 09:30:00.000 am 2025\n");
    }
    void TearDown() override {
        wd::g.backend.host_jobs = saved_;
        fs::remove(input_);
    }
    // Runs a handler on one end of a socket pair; the status and the body.
    static std::pair<int, std::string> call(wd::RouteHandler h, const std::string& body) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ZMCLI_WebRequest req{};
        req.body = body;
        wd::RouteContext rc{};
        rc.operation_id = "test";
        // The handler writes its response into sv[0]; closing that end afterwards lets the read
        // loop below reach EOF.
        h(sv[0], req, rc);
        ::close(sv[0]);
        std::string out;
        char buf[4096];
        for (long n; (n = ::read(sv[1], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        ::close(sv[1]);
        const std::size_t head = out.find("\r\n\r\n");
        // Digits are read from offset 9, just past "HTTP/1.1 ", so "HTTP/1.1 201 Created" gives
        // 201; a response of 12 bytes or fewer gives 0.
        const int status = out.size() > 12 ? std::atoi(out.c_str() + 9) : 0;
        // The body is everything after the first blank line, or empty if no header terminator was
        // written.
        return {status, head == std::string::npos ? std::string() : out.substr(head + 4)};
    }
    ZMCLI_WebHostJobHooks saved_{};
    std::string input_;
};

TEST_F(HostJobRoutes, ConfinedPathsReachTheHooks) {
    wd::g.backend.host_jobs.logging_start = stand_in_logging_start;
    wd::g.backend.host_jobs.replay_start = stand_in_replay_start;
    // call passes no root, so the routes confine against confine_root().
    const std::string root = wd::confine_root();
    // "./zm-out.blf" must reach the hook as root + "/zm-out.blf", with output_name holding only
    // the last component.
    auto [status, body] = call(wd::route_logging_start,
                               R"({"channels":"0,2","output_path":"./zm-out.blf","format":"blf","duration_sec":3})");
    EXPECT_EQ(status, 201) << body;
    EXPECT_STREQ(g_logging_seen.channels, "0,2");
    EXPECT_EQ(std::string(g_logging_seen.output_path), root + "/zm-out.blf");
    EXPECT_STREQ(g_logging_seen.output_name, "zm-out.blf");
    EXPECT_TRUE(g_logging_dir_is_cwd) << "the hook gets the checked directory open";
    EXPECT_EQ(g_logging_seen.duration_sec, 3);
    EXPECT_EQ(body, R"({"status":"ok","logging":{"state":"running","channel_mask":5,"output_path":")" + root +
                        R"(/zm-out.blf","format":"blf","duration_sec":3,"elapsed_sec":0,"message_count":0,"gaps":0,)"
                        R"("dropped":0,"errors":0,"last_error":"say \"hi\""}})");
    EXPECT_FALSE(fs::exists("zm-out.blf")) << "only the job creates the file";

    // The body omits speed and loop, so the hook must see the defaults 1.0 and 0.
    std::tie(status, body) = call(wd::route_replay_start, R"({"channel":"1","file_path":")" + input_ + R"("})");
    EXPECT_EQ(status, 201) << body;
    EXPECT_EQ(std::string(g_replay_seen.file_path), root + "/" + input_);
    EXPECT_EQ(g_replay_seen.speed, 1.0);
    EXPECT_EQ(g_replay_seen.loop, 0);
    EXPECT_NE(body.find(R"("channel_slot":2,)"), std::string::npos) << body;
    // A speed of 1.0 is written to JSON as 1, and loop 0 is written as false.
    EXPECT_NE(body.find(R"("speed":1,"loop":false,)"), std::string::npos) << body;
}

TEST_F(HostJobRoutes, MissingAndFailedHooks) {
    const std::string logging = R"({"channels":"0","output_path":"zm-out.asc"})";
    const std::string replay = R"({"channel":"0","file_path":")" + input_ + R"("})";
    // Every hook is empty after SetUp, so each status and stop route answers 503 with a retryable
    // backend_unavailable error.
    for (auto h : {wd::route_logging_status, wd::route_logging_stop, wd::route_replay_status, wd::route_replay_stop}) {
        auto [status, body] = call(h, "");
        EXPECT_EQ(status, 503);
        EXPECT_NE(body.find(R"("code":"backend_unavailable")"), std::string::npos) << body;
        EXPECT_NE(body.find(R"("retryable":true)"), std::string::npos) << body;
    }
    // Valid start bodies also get 503 when their hook is missing, but the 403 below shows
    // confinement runs first.
    EXPECT_EQ(call(wd::route_logging_start, logging).first, 503);
    EXPECT_EQ(call(wd::route_replay_start, replay).first, 503);
    // A refusal before any hook is the route's own.
    EXPECT_EQ(call(wd::route_replay_start, R"({"channel":"0","file_path":"/"})").first, 403);

    wd::g.backend.host_jobs.logging_start = stand_in_logging_start;
    // The 404 status and the hook's own code come back unchanged, so the route passes through what
    // hook_error set.
    g_hook_fail = 404;
    auto [status, body] = call(wd::route_logging_start, logging);
    EXPECT_EQ(status, 404);
    EXPECT_NE(body.find(R"("code":"channel_not_found")"), std::string::npos) << body;
    g_hook_fail = -1;
    std::tie(status, body) = call(wd::route_logging_start, logging);
    EXPECT_EQ(status, 500);
    EXPECT_NE(body.find(R"("code":"logging_start_failed")"), std::string::npos) << body;
}

TEST_F(HostJobRoutes, MalformedBodiesAreRefusedBeforeAnyHook) {
    wd::g.backend.host_jobs.logging_start = stand_in_logging_start;
    wd::g.backend.host_jobs.replay_start = stand_in_replay_start;
    const std::string big(70000, 'a');
    // Each body is expected to be refused by both routes: it is not an object, has broken syntax,
    // a NUL in a path, an overlong string, wrong types, an out-of-range duration or speed, a
    // duration of -0, null or an integer where a number or boolean belongs, or 5000-deep nesting.
    const std::vector<std::string> bodies = {
        "", "null", "[]", "\"x\"", "{", "{}}", R"({"channels":"0","output_path":"a\u0000b"})",
        R"({"channels":"0","output_path":")" + big + R"("})", R"({"channels":["0"],"output_path":"a.asc"})",
        R"({"channels":"0","output_path":"a.asc","duration_sec":99999999999})",
        R"({"channels":"0","output_path":"a.asc","duration_sec":-0})",
        R"({"channel":"0","file_path":"x","speed":1e400})", R"({"channel":"0","file_path":"x","speed":null})",
        R"({"channel":"0","file_path":"x","loop":1})", R"({"channel":{"a":1},"file_path":"x"})",
        std::string(5000, '[') + std::string(5000, ']'),
    };
    for (const std::string& b : bodies) {
        std::memset(&g_logging_seen, 0, sizeof g_logging_seen);
        std::memset(&g_replay_seen, 0, sizeof g_replay_seen);
        const int ls = call(wd::route_logging_start, b).first;
        const int rs = call(wd::route_replay_start, b).first;
        EXPECT_EQ(ls, 400) << b.substr(0, 80);
        EXPECT_EQ(rs, 400) << b.substr(0, 80);
        // The recorded fields still starting with NUL show that neither hook was called for this
        // body.
        EXPECT_EQ(g_logging_seen.channels[0], '\0') << b.substr(0, 80);
        EXPECT_EQ(g_replay_seen.file_path[0], '\0') << b.substr(0, 80);
    }
}

} // namespace
