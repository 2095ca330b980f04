// ldf schedule activate/deactivate against a stubbed daemon exchange: the
// argument vectors sent, the refusals made before any request, and the
// deactivate that follows a failure after the clear.
#include "base/zmcli.h"
#include "base/zmcli_daemon_link.h"
#include "commands/db/zmcli_ldf_commands.h"
#include "tests/db/ldf_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using Words = std::vector<std::string>;

namespace {

// Every argument vector stub_send received, in arrival order. SetUp and each loop iteration clear
// it, so the index handed to g_responder counts from the clear request as 0.
std::vector<Words> g_requests;
// Reply and return code of request n (from 0); default: an "OK" answer.
std::function<int(std::size_t, const Words&, std::string&)> g_responder;

// Records argv as strings, then answers "OK\n" with return code 0 unless g_responder rewrites the
// reply or returns another code. The responder gets the request's index, g_requests.size() - 1, so
// the first request is 0. snprintf cuts a reply longer than capacity and NUL-terminates it when
// capacity is nonzero.
int stub_send(int argc, char** argv, ZMCLI_OutputFormat, char* reply, std::size_t capacity) {
    Words words(argv, argv + argc);
    g_requests.push_back(words);
    std::string text = "OK\n";
    int rc = g_responder ? g_responder(g_requests.size() - 1, words, text) : 0;
    std::snprintf(reply, capacity, "%s", text.c_str());
    return rc;
}

// The link's IPC error text. WithoutADaemonTheClearFails expects it in the message when the stub
// returns -2; for -1 it expects "daemon not running" instead.
const char* stub_ipc_error() {
    return "connection reset";
}

} // namespace

// The daemon exchange, stubbed.
const bool g_ldf_link_set = (zmcli_set_daemon_link({nullptr, nullptr, stub_send, stub_ipc_error}), true);

namespace {

// MW: master-published, two 8-bit signals 0x12 and 0x34. SR: slave frame of
// three bytes. MasterReq is the predefined diagnostic frame.
const char kCluster[] = R"(LIN_description_file;
LIN_protocol_version = "2.1";
LIN_language_version = "2.1";
LIN_speed = 19.2 kbps;
Nodes { Master: M, 5 ms, 0.1 ms; Slaves: S; }
Signals { A: 8, 0x12, M, S; B: 8, 0x34, M, S; C: 24, 0, S, M; }
Frames { MW: 0x10, M, 2 { A, 0; B, 8; } SR: 0x11, S, 3 { C, 0; } }
Sporadic_frames { SP: MW; }
Event_triggered_frames { ET: Run, 0x20, SR; }
Schedule_tables {
  Run { MW delay 9.2 ms; SR delay 20 ms; MasterReq delay 10 ms; }
  Config { MW delay 10 ms; AssignNAD { S } delay 10 ms; }
  Sporadic { SP delay 10 ms; }
  Event { ET delay 10 ms; }
  TooLong { MW delay 40000 ms; SR delay 30000 ms; }
  RoundedTooLong { MW delay 65534.5 ms; SR delay 0.5 ms; }
  Full { %s}
  Overfull { %s}
}
)";

std::string cluster_text() {
    std::string full, overfull;
    for (int i = 0; i < 64; ++i) full += "MW delay 1 ms; ";
    overfull = full + "SR delay 1 ms; ";
    char buf[8192];
    std::snprintf(buf, sizeof buf, kCluster, full.c_str(), overfull.c_str());
    return buf;
}

// Return code and captured stdout and stderr of one handler call.
struct Outcome {
    int rc;
    std::string out, err;
};

class LdfActivation : public ::testing::Test {
protected:
    // g_requests, g_responder and g_config are globals shared by every test, so each test resets
    // them here. Each test also gets its own LDF file and starts with no recorded requests, the
    // default "OK" responder and text output.
    void SetUp() override {
        path_ = write_temp_ldf("activation", cluster_text());
        g_requests.clear();
        g_responder = nullptr;
        g_config.format = ZMCLI_FORMAT_TEXT;
    }
    // Removes the file and restores the globals, so a JSON format or a failing responder set by
    // one test cannot reach the next.
    void TearDown() override {
        std::remove(path_.c_str());
        g_config.format = ZMCLI_FORMAT_TEXT;
        g_responder = nullptr;
    }

    // Appends --ldf=<temp path> so the command reads the cluster written in SetUp, then builds
    // argv from pointers into words. words outlives the call, so those pointers stay valid while
    // the handler runs. Both streams are captured so tests can compare exact output and ERROR
    // lines.
    Outcome run(int (*handler)(int, char**), Words words) {
        words.push_back("--ldf=" + path_);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = handler(static_cast<int>(argv.size()), argv.data());
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        return {rc, out, err};
    }

    std::string path_;
};

const char kChannel[] = "10356/0 extra"; // a space must not split the argument

// Expected argument vector of one "lin schedule add" request, in the order the command sends it.
// tail carries --data=<hex bytes> for a master-write or --dlc=<length> for a master-read.
Words add(const char* id, const char* type, const char* delay, const char* checksum, const char* tail) {
    return {"lin",
            "schedule",
            "add",
            std::string("--channel=") + kChannel,
            std::string("--id=") + id,
            std::string("--type=") + type,
            std::string("--delay=") + delay,
            std::string("--checksum=") + checksum,
            tail};
}

// Expected vector of a clear, activate or deactivate request on kChannel.
Words control(const char* action) {
    return {"lin", "schedule", action, std::string("--channel=") + kChannel};
}

// Run is materialized as a clear, one add per entry, then an activate: five requests. MW's payload
// 1234 is A = 0x12 in byte 0 and B = 0x34 in byte 1. SR, published by the slave, becomes a
// master-read of its 3 bytes. MasterReq goes out as 0x3C with eight zero bytes and the classic
// checksum, while the 2.1 frames use enhanced. The second run uses the --schedule= form: Full's 64
// entries plus clear and activate make 66 requests.
TEST_F(LdfActivation, SendsOneArgumentVectorPerStep) {
    Outcome r = run(zmcli_ldf_schedule_activate, {"Run", "--channel", kChannel});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<Words> expected = {
        control("clear"),
        add("0x10", "master-write", "10", "enhanced", "--data=1234"), // 9.2 ms rounds up
        add("0x11", "master-read", "20", "enhanced", "--dlc=3"),
        add("0x3C", "master-write", "10", "classic", "--data=0000000000000000"),
        control("activate"),
    };
    EXPECT_EQ(g_requests, expected);
    EXPECT_EQ(r.out, "Activated LDF schedule Run as runtime system table on 10356/0 extra (3 entries)\n");

    g_requests.clear();
    g_config.format = ZMCLI_FORMAT_JSON;
    r = run(zmcli_ldf_schedule_activate, {"--schedule=Full", std::string("--channel=") + kChannel});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(g_requests.size(), 66u);
    // The database name carries the process id and the "activation" label that SetUp passed to
    // write_temp_ldf.
    EXPECT_EQ(r.out, "{\"status\":\"ok\",\"database\":\"zm_ldf_" + std::to_string(getpid()) +
                         "_activation\",\"source_schedule\":\"Full\",\"runtime_schedule\":\"system\",\"channel\":"
                         "\"10356/0 extra\",\"entries\":64,\"active\":true}\n");
}

// Every refusal returns 1 with one ERROR line and sends nothing, so the whole schedule is checked
// before the clear. Entries count from 0, so AssignNAD is entry 1 of Config. TooLong sums 40000 +
// 30000 = 70000 ms. In RoundedTooLong, 65534.5 rounds up to 65535 and 0.5 to 1, giving 65536, one
// over the 65535 limit.
TEST_F(LdfActivation, RefusalsComeBeforeAnyRequest) {
    struct Case {
        Words words;
        const char* error;
    };
    const std::string channel = std::string("--channel=") + kChannel;
    const Case cases[] = {
        {{"Run"}, "schedule name and --channel are required"},
        {{channel}, "schedule name and --channel are required"},
        {{"Nope", channel}, "LDF schedule not found: Nope"},
        {{"Config", channel},
         "schedule entry 1 (AssignNAD) is not directly executable; only unconditional and diagnostic frames can be "
         "materialized"},
        {{"Sporadic", channel},
         "schedule entry 0 (SP) is not directly executable; only unconditional and diagnostic frames can be "
         "materialized"},
        {{"Event", channel},
         "schedule entry 0 (ET) is not directly executable; only unconditional and diagnostic frames can be "
         "materialized"},
        {{"Overfull", channel}, "LDF schedule must contain 1..64 entries"},
        {{"TooLong", channel},
         "LDF schedule TooLong takes 70000 ms with delays rounded up to whole ms; the runtime schedule allows at most "
         "65535 ms"},
        {{"RoundedTooLong", channel},
         "LDF schedule RoundedTooLong takes 65536 ms with delays rounded up to whole ms; the runtime schedule allows "
         "at most 65535 ms"},
    };
    for (const Case& c : cases) {
        g_requests.clear();
        Outcome r = run(zmcli_ldf_schedule_activate, c.words);
        EXPECT_EQ(r.rc, 1) << c.error;
        EXPECT_EQ(r.err, std::string("ERROR: ") + c.error + "\n");
        EXPECT_TRUE(g_requests.empty()) << c.error;
    }
}

// Run's requests are: 0 the clear, 1 to 3 the adds for MW, SR and MasterReq, and 4 the activate.
// The responder keeps return code 0 and only rewrites the reply, so failure is read from the reply
// text. An "ERROR: " reply loses its prefix and newline in the message, while a JSON error reply
// is quoted whole.
TEST_F(LdfActivation, FailureAfterTheClearEndsWithDeactivate) {
    const std::string channel = std::string("--channel=") + kChannel;
    struct Case {
        const char* label;
        std::size_t failing; // request index that fails
        const char* reply;
        std::size_t requests_before_deactivate;
        const char* error;
    };
    const Case cases[] = {
        {"second entry refused", 2, "ERROR: system schedule is full\n", 3,
         "failed to materialize schedule entry 1 (SR): system schedule is full"},
        {"first entry, JSON error reply", 1, "{\"status\":\"error\",\"message\":\"x\"}", 2,
         "failed to materialize schedule entry 0 (MW): {\"status\":\"error\",\"message\":\"x\"}"},
        {"activate refused", 4, "ERROR: activate system schedule failed: Device error (0x8)\n", 5,
         "cannot activate runtime LIN schedule: activate system schedule failed: Device error (0x8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        g_requests.clear();
        g_responder = [&](std::size_t n, const Words&, std::string& reply) {
            if (n == c.failing) reply = c.reply;
            return 0;
        };
        Outcome r = run(zmcli_ldf_schedule_activate, {"Run", channel});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, std::string("ERROR: ") + c.error + "\n");
        // The deactivate comes right after the failing request; nothing else is sent after the
        // failure.
        ASSERT_EQ(g_requests.size(), c.requests_before_deactivate + 1);
        EXPECT_EQ(g_requests.back(), control("deactivate"));
    }

    // A refused clear changed nothing: no deactivate.
    g_requests.clear();
    // Every reply is an error, the clear's included, so the command stops at its first request.
    g_responder = [](std::size_t, const Words&, std::string& reply) {
        reply = "ERROR: lin schedule requires a channel configured as master\n";
        return 0;
    };
    Outcome r = run(zmcli_ldf_schedule_activate, {"Run", channel});
    EXPECT_EQ(r.err, "ERROR: cannot clear runtime LIN schedule: lin schedule requires a channel configured as master\n");
    EXPECT_EQ(g_requests, std::vector<Words>{control("clear")});
}

// A transport failure on the clear (return -1 or -2 with an empty reply) leaves that one request
// and no deactivate.
TEST_F(LdfActivation, WithoutADaemonTheClearFails) {
    const std::string channel = std::string("--channel=") + kChannel;
    for (auto [rc, message] : {std::pair<int, const char*>{-1, "daemon not running"}, {-2, "connection reset"}}) {
        g_requests.clear();
        // rc = rc copies the structured binding, since a C++17 lambda cannot capture a structured
        // binding directly.
        g_responder = [rc = rc](std::size_t, const Words&, std::string& reply) {
            reply.clear();
            return rc;
        };
        Outcome r = run(zmcli_ldf_schedule_activate, {"Run", channel});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, std::string("ERROR: cannot clear runtime LIN schedule: ") + message + "\n");
        EXPECT_EQ(g_requests.size(), 1u);
    }
}

// Deactivate sends one request and reports it in text or JSON. Without --channel it refuses. A
// daemon ERROR reply is reported with its prefix stripped, under "cannot deactivate runtime LIN
// schedule".
TEST_F(LdfActivation, Deactivate) {
    Outcome r = run(zmcli_ldf_schedule_deactivate, {"--channel", kChannel});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "Deactivated runtime system schedule on 10356/0 extra\n");
    EXPECT_EQ(g_requests, std::vector<Words>{control("deactivate")});

    g_config.format = ZMCLI_FORMAT_JSON;
    r = run(zmcli_ldf_schedule_deactivate, {std::string("--channel=") + kChannel});
    EXPECT_EQ(r.out,
              "{\"status\":\"ok\",\"runtime_schedule\":\"system\",\"channel\":\"10356/0 extra\",\"active\":false}\n");

    g_config.format = ZMCLI_FORMAT_TEXT;
    g_requests.clear();
    r = run(zmcli_ldf_schedule_deactivate, {});
    EXPECT_EQ(r.err, "ERROR: --channel is required\n");
    g_responder = [](std::size_t, const Words&, std::string& reply) {
        reply = "ERROR: channel 3 not open\n";
        return 0;
    };
    r = run(zmcli_ldf_schedule_deactivate, {"--channel=3"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "ERROR: cannot deactivate runtime LIN schedule: channel 3 not open\n");
}

} // namespace
