/*
 * Exercises the daemon's IPC request handling in-process: structured JSON requests and their
 * limits, the command processor's replies and text tokenising, the JSON form of error replies,
 * client timeouts, oversize requests against the recorded daemon, peer uid lookup in a TCP table,
 * option normalisation and operation classes. Each test feeds fixed inputs and compares results or
 * reply prefixes. Only the oversize test touches process state (TMPDIR, the working directory, a
 * child process), and it restores each through destructors, so a failed assertion leaves nothing
 * behind.
 */
#include "daemon/host/zmcli_daemon.h"
#include "daemon/host/zmcli_daemon_command.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(IpcRequest, StructuredRequestsAcceptedAndRefused) {
    // Builds an argv of exactly 128 "w" elements, one more than the parser takes, so its case
    // below expects -1.
    std::string many = R"({"protocol":"zmcli-ipc","version":1,"format":"text","argv":[)";
    for (int i = 0; i < 128; i++)
        many += std::string(i ? "," : "") + "\"w\"";
    many += "]}";
    auto one = [](const std::string& word) {
        // The word is pasted in raw, so escapes written in it reach the parser as written.
        return R"({"protocol":"zmcli-ipc","version":1,"format":"text","argv":[")" + word + "\"]}";
    };
    // One argument holds 65,535 bytes; its quoted form may be longer.
    const std::string longest(65535, 'x');
    // 65,534 x's plus backslash and quote are 65,536 characters inside the quotes but 65,535 bytes
    // decoded, so the size limit applies to the decoded word and this case passes.
    const std::string escaped_longest = std::string(65534, 'x') + "\\\"";
    // expected is the word count the parser returns, or -1 when it refuses; format json appends
    // one word, so the first case's two argv words give 3, while format text adds none.
    struct Case {
        const char* what;
        std::string request;
        int expected;
    } cases[] = {
        {"json format appended", R"({"protocol":"zmcli-ipc","version":1,"request_id":"1-1","format":"json","project":"/p","argv":["daemon","status"]})", 3},
        {"text adds nothing", R"({"protocol":"zmcli-ipc","version":1,"format":"text","argv":["a"]})", 1},
        {"version 2", R"({"protocol":"zmcli-ipc","version":2,"format":"text","argv":["a"]})", -1},
        {"other protocol", R"({"protocol":"other","version":1,"format":"text","argv":["a"]})", -1},
        {"non-string element", R"({"protocol":"zmcli-ipc","version":1,"format":"text","argv":["a",1]})", -1},
        {"unknown format", R"({"protocol":"zmcli-ipc","version":1,"format":"xml","argv":["a"]})", -1},
        {"missing argv", R"({"protocol":"zmcli-ipc","version":1,"format":"text"})", -1},
        {"malformed", R"({"protocol":"zmcli-ipc",)", -1},
        {"128 arguments", many, -1},
        {"an argument of 65535 bytes", one(longest), 1},
        {"an argument of 65536 bytes", one(longest + "x"), -1},
        {"65535 bytes quoted in 65536", one(escaped_longest), 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        std::string project;
        EXPECT_EQ(daemon_parse_ipc_request(c.request.c_str(), &args, &project), c.expected) << c.what;
    }
    std::vector<std::string> args;
    std::string project;
    // The first case again, to look at what it fills in: the appended option comes last and
    // project is copied out of the request.
    ASSERT_EQ(daemon_parse_ipc_request(cases[0].request.c_str(), &args, &project), 3);
    EXPECT_EQ(args[2], "--format=json");
    EXPECT_EQ(project, "/p");
    // The escapes decode to a quote, a backslash, the letter A and a real newline, giving one
    // 7-byte word.
    ASSERT_EQ(daemon_parse_ipc_request(one(R"(a\"b\\c\u0041\n)").c_str(), &args, &project), 1);
    EXPECT_EQ(args[0], "a\"b\\cA\n");
    ASSERT_EQ(daemon_parse_ipc_request(one(escaped_longest).c_str(), &args, &project), 1);
    EXPECT_EQ(args[0], std::string(65534, 'x') + "\"");
}

// A refused structured request gets one fixed error line, and an unknown command stays a plain
// ERROR reply even with --format=json.
TEST(IpcRequest, ProcessorRepliesForBadAndUnknownRequests) {
    char reply[512];
    daemon_process_command(R"({"protocol":"zmcli-ipc","version":2,"format":"text","argv":["a"]})", reply, sizeof reply);
    EXPECT_STREQ(reply, "ERROR: invalid or unsupported structured IPC request\n");
    daemon_process_command("channel enumerate --format=json", reply, sizeof reply);
    EXPECT_EQ(std::string(reply).rfind("ERROR: unknown command", 0), 0u) << reply;
    // Spaces, a tab and CR LF all separate words, and runs of them make no empty word; the quotes
    // group b c and are dropped, so the words are a, b c, d and open.
    std::vector<std::string> words = daemon_tokenize_request("a  \"b c\"\t\r\nd \"open");
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[1], "b c");
    EXPECT_EQ(words[2], "d");
    EXPECT_EQ(words[3], "open");  // an unterminated quote runs to the end
    // The comma operator runs the command first and then hands reply to the check: a request of
    // separators only is answered OK.
    EXPECT_STREQ((daemon_process_command("  \t", reply, sizeof reply), reply), "OK\n");
}

TEST(IpcReply, JsonErrorConversion) {
    char reply[512];
    std::snprintf(reply, sizeof reply, "ERROR: \tchannel 3 \"x\" not open\r\n");
    // The conversion strips "ERROR: ", the whitespace after it and the trailing CR LF, escapes the
    // quotes, puts the message both at the top and under error, and ends the object with one
    // newline.
    zmcli_daemon_format_json_error(reply, sizeof reply);
    EXPECT_STREQ(reply,
                 "{\"status\":\"error\",\"message\":\"channel 3 \\\"x\\\" not open\",\"error\":{\"code\":"
                 "\"daemon_command_failed\",\"message\":\"channel 3 \\\"x\\\" not open\",\"details\":{},"
                 "\"retryable\":false}}\n");
    // Unknown commands stay plain so the front end can recognise them.
    std::snprintf(reply, sizeof reply, "ERROR: unknown command 'x'\n");
    zmcli_daemon_format_json_error(reply, sizeof reply);
    EXPECT_STREQ(reply, "ERROR: unknown command 'x'\n");
    std::snprintf(reply, sizeof reply, "OK: fine\n");
    zmcli_daemon_format_json_error(reply, sizeof reply);
    EXPECT_STREQ(reply, "OK: fine\n");

    // A text request counts as JSON for --format=jsonl too; a structured one counts in the exact
    // spelling of the second line, and the third (a space after the colon, no argv) does not.
    EXPECT_TRUE(zmcli_daemon_request_wants_json("daemon status --format=jsonl"));
    EXPECT_TRUE(zmcli_daemon_request_wants_json(R"({"format":"json","argv":[]})"));
    EXPECT_FALSE(zmcli_daemon_request_wants_json(R"({"format": "json"})"));
}

// The expected values fit a 30,000 ms floor with 10 s added to a receive's duration: 20 s gives
// 30,000, 0 s the floor, 60 s gives 70,000, and a request without a duration gets the floor.
TEST(IpcClient, ReceiveTimeoutFollowsDuration) {
    struct Case {
        const char* request;
        int expected;
    } cases[] = {
        {"message recv --duration=20", 30000},
        {"message recv --duration=0", 30000},
        {"message recv --duration=60", 70000},
        {"daemon status", 30000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zmcli_daemon_client_timeout_ms(c.request, std::string(c.request).size()), c.expected) << c.request;
}

// A command the IPC cannot carry runs standalone when no daemon is recorded
// (-1), and is refused with its size only while the recorded daemon lives.
TEST(IpcClient, OversizeRequestFallsBackOnlyWithoutADaemon) {
    std::string dir = ::testing::TempDir() + "zm_ipc_oversize_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const char* saved = std::getenv("TMPDIR");
    std::string saved_tmpdir = saved ? saved : "";
    // The runtime directory the pidfile lookup creates under TMPDIR goes too,
    // whatever way the test ends.
    struct Cleanup {
        std::string dir, tmpdir;
        bool had_tmpdir;
        ~Cleanup() {
            if (had_tmpdir)
                setenv("TMPDIR", tmpdir.c_str(), 1);
            else
                unsetenv("TMPDIR");
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir, saved_tmpdir, saved != nullptr};
    // With TMPDIR pointing at the fresh directory the pidfile path falls inside it, so the cases
    // below never touch the pidfile of a real daemon.
    setenv("TMPDIR", dir.c_str(), 1);
    const std::string pidfile = zmcli_daemon_pidfile_path();
    ASSERT_FALSE(pidfile.empty());

    // The 70,000-byte option breaks the 65,535-byte argument limit, and the 128 words break the
    // 127-word argv limit; each request breaks one limit only.
    std::string big = "--data=" + std::string(70000, '0');
    char w0[] = "message", w1[] = "send";
    char* long_words[] = {w0, w1, big.data()};
    std::vector<std::string> many_text(128, "w");
    std::vector<char*> many;
    for (std::string& w : many_text)
        many.push_back(w.data());

    // expected is -1 when the client should run the command standalone and -2 when it refuses; the
    // error lists hold substrings the last IPC error must contain after the long and after the
    // many-word send.
    struct Case {
        const char* what;
        const char* pidfile;  // nullptr: none
        int expected;
        std::vector<std::string> long_error, many_error;
    } cases[] = {
        {"no pidfile", nullptr, -1, {"daemon PID file not found"}, {"daemon PID file not found"}},
        {"dead pid", "2147483646\n", -1, {"is not running"}, {"is not running"}},
        // A pid that a program other than the daemon now holds: no daemon.
        {"reused pid", "reused", -1, {"now belongs to another program"}, {"now belongs to another program"}},
        {"live pid", "self", -2,
         {"structured IPC request exceeds 64 KiB (", " bytes; the limit is 65535)"},
         {"invalid structured IPC argv (128 words; at most 127)"}},
    };
    // A recorded daemon counts only while its pid runs "... __daemon__": a
    // stand-in that does (a shell reading the script "__daemon__").
    {
        // The script's name puts "__daemon__" into the shell's command line; its 60 s sleep keeps
        // the pid alive through every case.
        std::ofstream script(dir + "/__daemon__");
        script << "sleep 60; exit 0\n";
    }
    const std::string cwd = std::filesystem::current_path().string();
    // The shell opens the script by its relative name, so it starts inside dir; the old working
    // directory comes back at once.
    std::filesystem::current_path(dir);
    const pid_t daemon_like = zm::platform::spawn_process("/bin/sh", {"zmcli", "__daemon__"});
    std::filesystem::current_path(cwd);
    ASSERT_GT(daemon_like, 0);
    // Until its exec the child still runs this test's program.
    for (int i = 0; i < 200; i++) {
        std::ifstream cmdline("/proc/" + std::to_string(daemon_like) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (text.find("__daemon__") != std::string::npos) break;
        usleep(10000);
    }
    // Reap kills the child and waits up to 2000 ms whenever the test leaves, so the 60 s sleeper
    // does not outlive it.
    struct Reap {
        pid_t pid;
        ~Reap() {
            zm::platform::terminate_process(pid, true);
            zm::platform::wait_process(pid, 2000, nullptr);
        }
    } reap{daemon_like};
    char reply[64];
    for (const Case& c : cases) {
        std::remove(pidfile.c_str());
        if (c.pidfile) {
            std::ofstream f(pidfile);
            if (std::string(c.pidfile) == "self")
                f << daemon_like << "\n";
            else if (std::string(c.pidfile) == "reused")
                f << getpid() << "\n";
            else
                f << c.pidfile;
        }
        EXPECT_EQ(zmcli_daemon_send_argv(3, long_words, ZMCLI_FORMAT_TEXT, reply, sizeof reply), c.expected) << c.what;
        for (const std::string& part : c.long_error)
            EXPECT_NE(std::string(zmcli_daemon_last_ipc_error()).find(part), std::string::npos)
                << c.what << ": " << zmcli_daemon_last_ipc_error();
        EXPECT_EQ(zmcli_daemon_send_argv(128, many.data(), ZMCLI_FORMAT_TEXT, reply, sizeof reply), c.expected)
            << c.what;
        for (const std::string& part : c.many_error)
            EXPECT_NE(std::string(zmcli_daemon_last_ipc_error()).find(part), std::string::npos)
                << c.what << ": " << zmcli_daemon_last_ipc_error();
    }
    // Destructors then run in reverse order: Reap ends the child before Cleanup restores TMPDIR
    // and removes the directory.
    std::remove(pidfile.c_str());
}

// The peer of a loopback connection is identified by its table row: the
// client's end has the daemon's port as remote port.
TEST(IpcPeer, UidFromTcpTable) {
    // The rows follow the /proc/net/tcp layout of hex address:port pairs; 1196 hex is 4502, the
    // daemon port passed below, so row 1 is the daemon's accepted end and rows 2 to 4 are client
    // ends.
    std::string path = ::testing::TempDir() + "zm_tcp_table_" + std::to_string(getpid());
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 0100007F:1196 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
               "   1: 0100007F:1196 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
               "   2: 0100007F:D431 0100007F:1196 01 00000000:00000000 00:00000000 00000000  1001        0 3 1\n"
               "   3: 0100007F:9C40 0100007F:1196 01 00000000:00000000 00:00000000 00000000     0        0 4 1\n"
               "   4: 0A00000F:9C41 0100007F:1196 01 00000000:00000000 00:00000000 00000000  1000        0 5 1\n",
               f);
    std::fclose(f);
    // Port 0xD431 appears in two rows; only row 2, whose local port is D431 and remote port 4502,
    // counts, giving its uid 1001 rather than the daemon row's 1000.
    EXPECT_EQ(zmcli_daemon_tcp_peer_uid(path.c_str(), 0xD431, 4502), 1001);  // not the daemon's own row
    // A uid of 0 comes back as 0, kept apart from the -1 of a failed lookup.
    EXPECT_EQ(zmcli_daemon_tcp_peer_uid(path.c_str(), 0x9C40, 4502), 0);
    EXPECT_EQ(zmcli_daemon_tcp_peer_uid(path.c_str(), 0x9C41, 4502), -1);  // not a loopback peer
    EXPECT_EQ(zmcli_daemon_tcp_peer_uid(path.c_str(), 0x1234, 4502), -1);
    EXPECT_EQ(zmcli_daemon_tcp_peer_uid("/nonexistent/tcp", 0xD431, 4502), -1);
    std::remove(path.c_str());
}

// Only some options take the next word: --channel joins with 1/0, while --brs before an option,
// --dry-run before 22, --id before -5 and a trailing --last stay apart; the failure message names
// the third word, which every case has.
TEST(IpcRequest, OptionNormalisation) {
    struct Case {
        std::vector<std::string> in, out;
    } cases[] = {
        {{"channel", "close", "--channel", "1/0"}, {"channel", "close", "--channel=1/0"}},
        {{"message", "send", "--brs", "--channel=1/0"}, {"message", "send", "--brs", "--channel=1/0"}},
        {{"uds", "request", "--dry-run", "22", "F1"}, {"uds", "request", "--dry-run", "22", "F1"}},
        {{"x", "y", "--id", "-5"}, {"x", "y", "--id", "-5"}},
        {{"x", "y", "--last"}, {"x", "y", "--last"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(daemon_normalize_options(c.in), c.out) << c.in[2];
}

// The classes by result: -1 for no words, 0 for recv and the status or show forms, 1 for message
// send, and 2 for power on, schedule add and an unknown command.
TEST(IpcRequest, OperationClasses) {
    struct Case {
        std::vector<std::string> args;
        int expected;
    } cases[] = {
        {{}, -1},
        {{"message", "send"}, 1},
        {{"message", "recv"}, 0},
        {{"channel", "status"}, 0},
        {{"channel", "power", "status"}, 0},
        {{"channel", "power", "on"}, 2},
        {{"lin", "schedule", "show"}, 0},
        {{"lin", "schedule", "add"}, 2},
        {{"frobnicate"}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(daemon_local_operation(c.args), c.expected);
}

} // namespace
