// Routing tests: dispatch_command with a handler table of recording fakes
// and a scripted daemon, so the words each handler receives and the daemon
// fallback rules are checked without hardware.
#include "base/zmcli.h"
#include "cli/zmcli_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests dispatch_command by replacing real command handlers with Fake<N>::run, which records the
// operation name and argument words in g_calls, and by replacing the daemon with fake_send, whose
// return code and reply come from g_daemon_rc and g_daemon_reply. The handler table, hook table
// and daemon operation list are defined outside the anonymous namespace, with external linkage,
// for the dispatch code to use. Each Dispatch test starts from SetUp's reset globals and calls
// dispatch_command through run, which captures both streams. The tests check which words each
// handler receives, the fixed usage errors, the "not implemented" answers, the daemon fallback
// rules and zmcli_operation_implemented.
struct Call {
    std::string op;
    std::vector<std::string> words;
};
// Shared record of handler invocations: each fake handler and fake_modbus appends one Call per
// run. Tests clear it and then check its size and entries to see which handler ran and with what
// words.
std::vector<Call> g_calls;

// Each N gives a distinct static run function, so every table entry has its own function pointer
// while sharing one body. run always returns 0, so a non-zero rc can only come from dispatch
// itself.
template <int N> struct Fake {
    static const char* op;
    static int run(int argc, char** argv) {
        Call c{op, {}};
        for (int i = 0; i < argc; i++) c.words.push_back(argv[i]);
        g_calls.push_back(c);
        return 0;
    }
};
// Starts null; g_init gives each N used in the table its operation name before any test runs.
template <int N> const char* Fake<N>::op = nullptr;

// The daemon: its scripted answer for the next request.
int g_daemon_rc = -1;
std::string g_daemon_reply;
std::vector<std::string> g_daemon_words;

// Stores the words the daemon would receive, copies the scripted reply into the caller's buffer
// (snprintf truncates to capacity) and returns g_daemon_rc. The tests use -1 for no daemon, 0 for
// an answer and -2 for an IPC failure with a live daemon. The output format argument is ignored.
int fake_send(int argc, char** argv, ZMCLI_OutputFormat, char* reply, std::size_t capacity) {
    g_daemon_words.assign(argv, argv + argc);
    std::snprintf(reply, capacity, "%s", g_daemon_reply.c_str());
    return g_daemon_rc;
}
// A fixed error text. LiveDaemonThatFailsIsNotBypassed expects the dispatcher to embed it in its
// IPC failure message.
const char* fake_ipc_error() {
    return "recv timed out";
}
// Records the op as "modbus:<action>:<sub>", with "-" for a null part. For example, "modbus read
// --table=coils" records "modbus:read:-" with the words {"--table=coils"}, and a bare "modbus"
// records "modbus:-:-".
int fake_modbus(const char* action, const char* sub, int argc, char** argv) {
    Call c{std::string("modbus:") + (action ? action : "-") + ":" + (sub ? sub : "-"), {}};
    for (int i = 0; i < argc; i++) c.words.push_back(argv[i]);
    g_calls.push_back(c);
    return 0;
}

} // namespace

// One handler entry that pairs an operation id with Fake<n>::run. n must match the index that Init
// gives the same id, or the recorded op would differ from the id that was routed.
#define H(n, id)                                                                                                       \
    { id, &Fake<n>::run }
// Eight local handlers. uds.dtc is a group entry that also takes deeper words such as "uds dtc
// active", which it receives as arguments.
const ZMCLI_HandlerEntry g_zmcli_handlers[] = {
    H(0, "message.send"), H(1, "checksum"),         H(2, "doctor"),           H(3, "offline.logging.start"),
    H(4, "uds.dtc"),      H(5, "dbc.message.show"), H(6, "uds.present.send"), H(7, "device.reset"),
};
// Derived with sizeof, so adding a table entry needs no other edit.
const std::size_t g_zmcli_handler_count = sizeof g_zmcli_handlers / sizeof g_zmcli_handlers[0];
// A positional hook table. fake_send, fake_ipc_error and fake_modbus fill the slots for sending to
// the daemon, reporting the IPC error text and running Modbus commands; every other hook is null.
const ZMCLI_Hooks g_zmcli_hooks = {nullptr, fake_send, fake_ipc_error, nullptr, nullptr, nullptr, fake_modbus, nullptr};
// The daemon of this fake build serves these; every other operation without
// a handler above is absent.
const char* const g_zmcli_daemon_operations[] = {
    "channel.open", "channel.power.on",  "can.config.get",   "modbus.poll.start",
    "xcp.connect",  "uds.config.set",    "uds.present.stop", "web.status", "web.start", "replay.stop",
};
// zmcli_operation_implemented consults this list as well as the handlers, which is why
// modbus.poll.start counts as implemented in the Implemented test.
const std::size_t g_zmcli_daemon_operation_count = sizeof g_zmcli_daemon_operations / sizeof g_zmcli_daemon_operations[0];

namespace {

// Runs during static initialization because g_init is a namespace-scope object, so every op is set
// before main and before any test. The table holds only function pointers, so the order of
// initialization between the two does not matter.
struct Init {
    Init() {
        Fake<0>::op = "message.send";
        Fake<1>::op = "checksum";
        Fake<2>::op = "doctor";
        Fake<3>::op = "offline.logging.start";
        Fake<4>::op = "uds.dtc";
        Fake<5>::op = "dbc.message.show";
        Fake<6>::op = "uds.present.send";
        Fake<7>::op = "device.reset";
    }
} g_init;

// Exit code of dispatch_command together with everything it wrote to stdout and stderr.
struct Outcome {
    int rc;
    std::string out, err;
};

// words is taken by value so that the char* pointers in argv point into this copy, which lives
// until dispatch_command returns. stdout is flushed before the capture is read so that buffered
// stdio output is not lost. Empty words give argc 0.
Outcome run(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome o;
    o.rc = dispatch_command(static_cast<int>(argv.size()), argv.data());
    std::fflush(stdout);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// All Dispatch tests share the g_ state above, so each test starts from SetUp's baseline.
class Dispatch : public testing::Test {
  protected:
    // The format is reset because several tests switch the global g_config to JSON or CSV. The rc
    // of -1 means every command first sees no daemon.
    void SetUp() override {
        g_calls.clear();
        g_daemon_rc = -1; // no daemon
        g_daemon_reply.clear();
        g_daemon_words.clear();
        g_config.format = ZMCLI_FORMAT_TEXT;
    }
};

// A handler receives the words after its id, so "message send --channel=1/0 x" passes
// {"--channel=1/0","x"}. doctor is the exception: it also receives its own name. The Modbus cases
// pass the action and sub-action separately from the remaining words.
TEST_F(Dispatch, HandlersReceiveTheirWords) {
    struct Case {
        std::vector<std::string> line;
        const char* op;
        std::vector<std::string> words;
    } cases[] = {
        {{"message", "send", "--channel=1/0", "x"}, "message.send", {"--channel=1/0", "x"}},
        {{"checksum", "--file=a.hex"}, "checksum", {"--file=a.hex"}},
        {{"doctor", "--channel=1/0"}, "doctor", {"doctor", "--channel=1/0"}},
        {{"offline", "logging", "start", "--channel=1/0"}, "offline.logging.start", {"--channel=1/0"}},
        {{"uds", "dtc", "active", "--mask=8"}, "uds.dtc", {"active", "--mask=8"}},
        {{"uds", "present", "send", "--count=3"}, "uds.present.send", {"--count=3"}},
        {{"dbc", "message", "show", "Engine"}, "dbc.message.show", {"Engine"}},
        {{"device", "reset", "10356"}, "device.reset", {"10356"}},
        {{"modbus", "read", "--table=coils"}, "modbus:read:-", {"--table=coils"}},
        {{"modbus", "resource", "show", "--resource=V"}, "modbus:resource:show", {"--resource=V"}},
        {{"modbus", "fifo"}, "modbus:fifo:-", {}},
        {{"modbus"}, "modbus:-:-", {}},
    };
    // Clearing g_calls per case ensures the single recorded call belongs to this case.
    for (auto& c : cases) {
        g_calls.clear();
        Outcome o = run(c.line);
        EXPECT_EQ(o.rc, 0) << c.op << o.err;
        // ASSERT stops the test before g_calls[0] is read from an empty vector.
        ASSERT_EQ(g_calls.size(), 1u) << c.op;
        EXPECT_EQ(g_calls[0].op, c.op);
        EXPECT_EQ(g_calls[0].words, c.words) << c.op;
    }
}

// message.recv has neither a handler nor a daemon entry, so it is refused. In JSON format the
// refusal is a one-line document on stdout with the code not_implemented.
TEST_F(Dispatch, MissingHandlerIsAClearFailure) {
    Outcome o = run({"message", "recv", "--channel=1/0"});
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.err, "ERROR: message.recv is not implemented in this build\n");
    g_config.format = ZMCLI_FORMAT_JSON;
    o = run({"daemon", "status"});
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(
        o.out,
        "{\"status\":\"error\",\"message\":\"daemon.status is not implemented in this build\",\"error\":{\"code\":"
        "\"not_implemented\",\"message\":\"daemon.status is not implemented in this build\",\"details\":{},"
        "\"retryable\":false}}\n");
}

// Usage and mode errors: exit 1, one "ERROR: " line on stderr, nothing on stdout, and no handler
// run. Because g_daemon_rc is -1, daemon-served operations such as channel.open ask for daemon
// mode, and "web start" reports that auto-starting the daemon failed.
TEST_F(Dispatch, FixedMessages) {
    struct Case {
        std::vector<std::string> line;
        const char* message;
    } cases[] = {
        {{"daemon"}, "daemon requires an action"},
        {{"daemon", "reload"}, "unknown daemon action 'reload'"},
        {{"gateway", "pause"}, "unknown gateway action 'pause'"},
        {{"ai"}, "ai requires an action"},
        {{"web"}, "web requires start, stop, or status"},
        {{"web", "start"}, "failed to auto-start daemon for Web service"},
        {{"web", "status"}, "web status requires the local daemon"},
        {{"channel"}, "channel requires an action"},
        {{"channel", "open", "--channel=1/0"}, "channel open requires daemon mode; start daemon first"},
        {{"channel", "config"}, "channel config was removed; use can config get/set or lin config get/set"},
        {{"channel", "power", "on"}, "channel power requires daemon mode; start daemon first"},
        {{"channel", "--version"}, "unknown channel action '--version'"},
        {{"can", "config", "get"}, "can config requires daemon mode; start daemon and open the channel first"},
        {{"lin"}, "lin requires an action"},
        {{"device"}, "device requires an action"},
        {{"device", "blink"}, "unknown device action 'blink'"},
        {{"message", "peek"}, "unknown message action 'peek'"},
        {{"modbus", "poll", "start"}, "modbus poll requires daemon mode; start daemon first"},
        {{"txtask", "edit"}, "unknown txtask action 'edit'"},
        {{"route"}, "route requires an action"},
        {{"replay", "stop"}, "replay stop requires daemon mode; standalone replay is stopped with Ctrl+C"},
        {{"offline", "logging"}, "offline logging requires start|stop|status"},
        {{"offline", "config", "wipe"}, "offline config requires save|load|clear"},
        {{"offline", "tape"}, "unknown offline action 'tape' (logging|replay|config)"},
        {{"isotp", "ping"}, "unknown isotp action 'ping'"},
        {{"xcp"}, "xcp operation requires daemon mode; start daemon and configure an open channel first"},
        {{"xcp", "connect"}, "xcp connect requires daemon mode; start daemon and configure an open channel first"},
        {{"uds", "config", "set"}, "uds config set requires daemon mode; start daemon first"},
        {{"uds", "config"}, "uds config requires get|set"},
        {{"uds", "present", "stop"}, "uds present stop requires daemon mode; start daemon first"},
        {{"uds", "present"}, "uds present requires send|start|stop|status"},
        {{"uds", "zap"}, "unknown uds action 'zap'"},
        {{"dbc"}, "dbc requires an action"},
        {{"dbc", "signal", "edit"}, "dbc signal requires list|show"},
        {{"ldf", "frame"}, "ldf frame requires an action"},
        {{"ldf", "schedule", "run"}, "unknown ldf schedule action 'run'"},
        {{"a2l", "measurement"}, "a2l measurement requires list|show"},
        {{"a2l", "measurement", "edit"}, "unknown a2l measurement action 'edit'"},
        {{"database", "drop"}, "unknown database action 'drop'"},
    };
    // g_calls is not cleared between cases, so the check after the loop covers all of them.
    for (auto& c : cases) {
        Outcome o = run(c.line);
        EXPECT_EQ(o.rc, 1) << c.message;
        EXPECT_EQ(o.err, std::string("ERROR: ") + c.message + "\n");
        EXPECT_EQ(o.out, "") << c.message;
    }
    EXPECT_TRUE(g_calls.empty());
}

// Commands of the registry that neither a handler here nor the daemon of
// this build carries out: the same answer with and without a daemon, never
// "start daemon first".
TEST_F(Dispatch, AbsentOperationsSayNotImplemented) {
    struct Case {
        std::vector<std::string> line;
        const char* id;
    } cases[] = {
        {{"channel", "power", "status", "--channel=1/4"}, "channel.power.status"},
        {{"channel", "reset-defaults"}, "channel.reset-defaults"},
        {{"can", "config", "set", "--channel=1/0"}, "can.config.set"},
        {{"modbus", "poll", "stop", "--job=j"}, "modbus.poll.stop"},
        {{"xcp", "disconnect"}, "xcp.disconnect"},
        {{"web", "stop"}, "web.stop"},
        {{"lin", "response"}, "lin.response"}, // a group none of whose operations exists
        {{"message", "recv"}, "message.recv"},
    };
    // Every case runs twice, once with no daemon (-1) and once with a daemon that answers (0), and
    // the answer must be identical.
    for (int daemon_rc : {-1, 0}) {
        g_daemon_rc = daemon_rc;
        // The reply is an unknown-command refusal, so with rc 0 the daemon takes on none of these
        // commands.
        g_daemon_reply = "ERROR: unknown command 'x'\n";
        for (auto& c : cases) {
            Outcome o = run(c.line);
            EXPECT_EQ(o.rc, 1) << c.id;
            EXPECT_EQ(o.err, std::string("ERROR: ") + c.id + " is not implemented in this build\n") << daemon_rc;
            EXPECT_EQ(o.out, "");
        }
    }
    EXPECT_TRUE(g_calls.empty());
    // What the daemon serves: with no daemon group C sends the user to one;
    // a running daemon that does not know it leaves nothing to suggest.
    g_daemon_rc = -1;
    // channel.power.on is in the daemon list. With no daemon, the user is sent to start one.
    EXPECT_EQ(run({"channel", "power", "on"}).err, "ERROR: channel power requires daemon mode; start daemon first\n");
    g_daemon_rc = 0;
    // g_daemon_reply still holds the unknown-command refusal set in the loop, so the running
    // daemon declines and the answer becomes "not implemented".
    Outcome o = run({"channel", "power", "on"});
    EXPECT_EQ(o.err, "ERROR: channel.power.on is not implemented in this build\n");
    g_config.format = ZMCLI_FORMAT_JSON;
    // uds.config.set is also served by the daemon. The same refusal appears in the JSON error
    // shape.
    o = run({"uds", "config", "set"});
    EXPECT_EQ(o.out, "{\"status\":\"error\",\"message\":\"uds.config.set is not implemented in this build\",\"error\":{"
                     "\"code\":\"not_implemented\",\"message\":\"uds.config.set is not implemented in this build\","
                     "\"details\":{},\"retryable\":false}}\n");
    // Usage slips in a group keep their usage answer.
    g_config.format = ZMCLI_FORMAT_TEXT;
    // "offline config wipe" names no registry operation, so the group's usage message still
    // applies.
    EXPECT_EQ(run({"offline", "config", "wipe"}).err, "ERROR: offline config requires save|load|clear\n");
}

// Returns 1 for the built-ins help and version, handler ids, operations under a group handler
// (uds.dtc.active), ids of the Modbus handler and daemon operations. A group counts when any
// member exists (channel.power through channel.power.on). It returns 0 for lin.response, for
// unknown ids and for ids that extend a handler id (message.send.x).
TEST(Implemented, FromHandlersHooksAndDaemon) {
    struct Case {
        const char* id;
        int implemented;
    } cases[] = {
        {"help", 1},           {"version", 1},          {"message.send", 1},      {"uds.dtc.active", 1}, // group handler
        {"modbus.read", 1},    {"modbus.resource.show", 1}, // the Modbus handler
        {"modbus.poll.start", 1},                            // the daemon
        {"modbus.poll.stop", 0}, {"message.recv", 0},     {"channel.reset-defaults", 0},
        {"channel.power", 1},  {"lin.response", 0},     // groups: any member
        {"nosuch", 0},         {"message.send.x", 0},
    };
    for (auto& c : cases) EXPECT_EQ(zmcli_operation_implemented(c.id), c.implemented) << c.id;
}

// zmcli_refuse_unimplemented prints the refusal and returns 1 only for a registry operation that
// nothing carries out. It returns 0 for daemon-served operations and for ids outside the registry,
// leaving those to the normal dispatch path.
TEST_F(Dispatch, RefusalBeforeValidation) {
    std::vector<std::string> words{"modbus", "poll", "stop"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    testing::internal::CaptureStderr();
    EXPECT_EQ(zmcli_refuse_unimplemented(3, argv.data()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: modbus.poll.stop is not implemented in this build\n");
    words = {"modbus", "poll", "start"};
    argv.clear();
    for (auto& w : words) argv.push_back(w.data());
    EXPECT_EQ(zmcli_refuse_unimplemented(3, argv.data()), 0);
    words = {"nosuch", "thing"};
    argv.clear();
    for (auto& w : words) argv.push_back(w.data());
    EXPECT_EQ(zmcli_refuse_unimplemented(2, argv.data()), 0);
}

// rfind(prefix, 0) == 0 tests whether the output starts with that prefix. Root help follows the
// stderr error only in text format; CSV leaves stdout empty.
TEST_F(Dispatch, UnknownCategoryShowsRootHelpOnlyInText) {
    Outcome o = run({"nosuch"});
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.err, "ERROR: unknown category 'nosuch'\n");
    EXPECT_EQ(o.out.rfind("ZMCLI v1.2.1 - ZEMTRAX Command Line Interface\n", 0), 0u);
    g_config.format = ZMCLI_FORMAT_CSV;
    o = run({"nosuch"});
    EXPECT_EQ(o.out, "");
    // No words at all: argc is 0 and dispatch still fails with rc 1.
    o = run({});
    EXPECT_EQ(o.rc, 1); // no command words: root help and failure
}

// An rc of 0 from fake_send means the daemon answered. Its reply is printed verbatim, no local
// handler runs, and the daemon receives every word, including the category.
TEST_F(Dispatch, DaemonAnswersAreFinal) {
    g_daemon_rc = 0;
    g_daemon_reply = "OK: sent\n";
    Outcome o = run({"message", "send", "--channel=1/0"});
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.out, "OK: sent\n");
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(g_daemon_words, (std::vector<std::string>{"message", "send", "--channel=1/0"}));

    // The only "status":"error" here is nested inside "inner" while the top-level status is "ok";
    // rc is still 1.
    g_daemon_reply = "{\"status\":\"ok\",\"inner\":{\"status\":\"error\"}}\n";
    o = run({"channel", "info"});
    EXPECT_EQ(o.rc, 1); // "status":"error" anywhere marks failure
    EXPECT_EQ(o.out, g_daemon_reply);

    // A text reply that starts with "ERROR:" also yields rc 1, and it is still printed on stdout.
    g_daemon_reply = "ERROR: channel 3 not open\n";
    o = run({"channel", "info"});
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.out, g_daemon_reply);
}

// A daemon reply of "unknown command" hands the command to the local handler. That handler's rc of
// 0 becomes the result, and stdout stays empty.
TEST_F(Dispatch, UnknownToDaemonRunsHere) {
    g_daemon_rc = 0;
    g_daemon_reply = "ERROR: unknown command 'message send'\n";
    Outcome o = run({"message", "send", "--id=1"});
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.out, ""); // the daemon's refusal is not printed
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].op, "message.send");
}

// rc -2 represents a live daemon whose IPC failed. Dispatch refuses the local fallback and builds
// its message from fake_ipc_error's text.
TEST_F(Dispatch, LiveDaemonThatFailsIsNotBypassed) {
    g_daemon_rc = -2;
    Outcome o = run({"message", "send", "--id=1"});
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.err,
              "ERROR: Daemon IPC failed: recv timed out. Standalone fallback refused while daemon PID is active\n");
    EXPECT_TRUE(g_calls.empty());
}

// device reset and version run locally even though the daemon would answer "OK". The empty
// g_daemon_words shows that fake_send was never called.
TEST_F(Dispatch, GroupANeverReachesTheDaemon) {
    g_daemon_rc = 0;
    g_daemon_reply = "OK\n";
    Outcome o = run({"device", "reset", "10356"});
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(g_daemon_words.empty());
    ASSERT_EQ(g_calls.size(), 1u);
    o = run({"version"});
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.out.rfind("ZMCLI v1.2.1 (build 24, commit ", 0), 0u);
    EXPECT_TRUE(g_daemon_words.empty());
}

} // namespace
