// The modbus commands with captured output and the endpoint serialisation
// of the service, in-process against the scripted TCP peer: overflowing
// answers, concurrent commands on one and several endpoints, budgets and the
// service's stop.
#include "commands/modbus/zmcli_modbus.h"
#include "daemon/services/modbus/zmcli_modbus_service.h"
#include "zm_test_paths.h"

#include "base/zmcli.h"
#include "cli/zmcli_dispatch.h"
#include "commands/db/zmcli_database.h"
#include "peer_util.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace mbtest;

// The program's hooks: no daemon in this suite.
const ZMCLI_Hooks g_zmcli_hooks = {};


namespace {

// Commands print JSON, as zmcli requires of them; profiles come from the registry.
const bool g_json = (g_config.format = ZMCLI_FORMAT_JSON,
                     zmcli_modbus_set_database_registry(zmcli_database_resolve, zmcli_database_resource_list), true);

struct ScriptPeer {
    TempDir dir;
    Peer peer;
    uint16_t port = 0;
    std::string control, log;

    ScriptPeer() {
        control = dir.file("control.json");
        log = dir.file("peer.log");
        write_text(control, "{}");
        write_text(log, "");
        const std::string port_file = dir.file("peer.port");
        if (peer.start(python(), {"python3", ZM_MODBUS_SCRIPT_PEER, port_file, control, log}) &&
            wait_for_path(port_file, 30000))
            port = static_cast<uint16_t>(std::atoi(read_text(port_file).c_str()));
    }
    void set(const std::string& json) { write_text(control, json); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(read_text(log));
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(l);
        return out;
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l != "accept" && l != "overlap") out.push_back(l);
        return out;
    }
    int count(const std::string& what) const {
        int n = 0;
        for (auto& l : lines()) n += l == what;
        return n;
    }
};

// Words of a command: the endpoint of the peer plus the action's options.
struct Words {
    std::vector<std::string> text;
    std::vector<char*> argv;
    Words(uint16_t port, std::initializer_list<std::string> more, const char* host = "127.0.0.1") {
        text = {"--transport=tcp", std::string("--host=") + host, "--tcp-port=" + std::to_string(port), "--unit-id=1"};
        for (auto& m : more) text.push_back(m);
        for (auto& t : text) argv.push_back(t.data());
    }
    int argc() const { return static_cast<int>(argv.size()); }
    char** data() { return argv.data(); }
};

std::string capture(const char* action, const char* sub, Words& w, std::size_t capacity, int* rc) {
    std::vector<char> buf(capacity);
    *rc = zmcli_modbus_command_to_buffer(action, sub, w.argc(), w.data(), 1, nullptr, buf.data(), capacity);
    return std::string(buf.data());
}

std::string service(const char* action, const char* sub, Words& w, int* rc, int64_t deadline = 0) {
    std::vector<char> buf(65536);
    *rc = zmcli_modbus_service_command_limited(action, sub, w.argc(), w.data(), 1, nullptr, buf.data(), buf.size(),
                                               deadline, nullptr, nullptr);
    return std::string(buf.data());
}

int64_t now_ms() {
    return zm::platform::monotonic_us() / 1000;
}

TEST(ModbusCapture, OverflowingCompletedWriteAnswersSuccessOnce) {
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    Words w(peer.port, {"--table=holding-registers", "--address=4", "--values=1,2"});
    int rc = -1;
    const std::string full = capture("write", nullptr, w, 4096, &rc);
    ASSERT_EQ(rc, 0) << full;
    ASSERT_NE(full.find(",\"table\":\"holding-registers\",\"address\":4,\"count\":2}\n"), std::string::npos);
    // Room for the prefix and the marker, not for the whole answer: the
    // write took effect, so the answer still says so (and no values).
    const std::string cut = capture("write", nullptr, w, full.size() - 10, &rc);
    EXPECT_EQ(rc, 0) << cut;
    EXPECT_EQ(cut.rfind("{\"status\":\"ok\",\"operation\":\"write\"", 0), 0u) << cut;
    EXPECT_NE(cut.find(",\"response_truncated\":true}\n"), std::string::npos) << cut;
    EXPECT_EQ(cut.find("\"table\""), std::string::npos) << cut;
    // A read keeps the overflow error.
    Words r(peer.port, {"--table=holding-registers", "--address=0", "--count=125"});
    const std::string read = capture("read", nullptr, r, 320, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(read, "ERROR: Modbus response exceeds IPC capacity\n");
    // Each write reached the peer once.
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"16 4", "16 4", "3 0"}));
}

TEST(ModbusCapture, RefusesUnusableBuffers) {
    Words w(1, {"--table=coils"});
    char one[1];
    EXPECT_EQ(zmcli_modbus_command_to_buffer("read", nullptr, w.argc(), w.data(), 1, nullptr, nullptr, 64), -1);
    EXPECT_EQ(zmcli_modbus_command_to_buffer("read", nullptr, w.argc(), w.data(), 1, nullptr, one, 1), -1);
    EXPECT_EQ(zmcli_modbus_command_to_buffer_session(nullptr, "read", one, nullptr, w.argc(), w.data(), 1, nullptr, 64),
              -1);
}

// A profile's resolution is kept from one command to the next only while the
// files it came from stay as they were: a profile rewritten in place (same
// size), one replaced by another file, and a registered name unloaded or
// loaded from another file are all seen by the very next read.
TEST(ModbusProfiles, AKeptResolutionFollowsItsFiles) {
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    TempDir dir;
    ASSERT_EQ(setenv("ZMCLI_STATE_DIR", dir.file("state").c_str(), 1), 0);
    struct Unset {
        ~Unset() { unsetenv("ZMCLI_STATE_DIR"); }
    } unset;
    zmcli_modbus_profile_cache_clear();
    const auto profile = [](unsigned address) {
        return "name: Kept\ndeviceResources:\n  - name: Level\n    attributes: { primaryTable: HOLDING_REGISTERS, "
               "startingAddress: " +
               std::to_string(address) + " }\n    properties: { valueType: Uint16, readWrite: RW }\n";
    };
    // The value the read gave, -1 for a failed read.
    const auto read = [&](const std::string& selector) {
        Words w(peer.port, {"--database=" + selector, "--resource=Level"});
        int rc = 1;
        const std::string doc = capture("resource", "read", w, 65536, &rc);
        const std::size_t at = doc.find("\"value\":");
        if (rc != 0 || at == std::string::npos) return -1L;
        return std::atol(doc.c_str() + at + 8 + (doc[at + 8] == '"'));
    };
    const std::string file = dir.file("kept.yaml");
    write_text(file, profile(5));
    EXPECT_EQ(read(file), pattern_hr(5));
    EXPECT_EQ(read(file), pattern_hr(5));
    write_text(file, profile(9)); // in place, same size
    EXPECT_EQ(read(file), pattern_hr(9));
    write_text(dir.file("other.yaml"), profile(12));
    ASSERT_EQ(std::rename(dir.file("other.yaml").c_str(), file.c_str()), 0);
    EXPECT_EQ(read(file), pattern_hr(12));

    ZMCLI_DatabaseResourceInfo info{};
    char error[512] = {};
    int created = 0;
    write_text(dir.file("first.yaml"), profile(20));
    write_text(dir.file("second.yaml"), profile(30));
    ASSERT_EQ(zmcli_database_resource_load(dir.file("first.yaml").c_str(), "kept", "modbus-edgex", &info, &created,
                                           error, sizeof error, nullptr),
              0)
        << error;
    EXPECT_EQ(read("kept"), pattern_hr(20));
    EXPECT_EQ(read("kept"), pattern_hr(20));
    ASSERT_EQ(zmcli_database_resource_unload("kept", error, sizeof error), 0) << error;
    EXPECT_EQ(read("kept"), -1);
    ASSERT_EQ(zmcli_database_resource_load(dir.file("second.yaml").c_str(), "kept", "modbus-edgex", &info, &created,
                                           error, sizeof error, nullptr),
              0)
        << error;
    EXPECT_EQ(read("kept"), pattern_hr(30));
    // Edited after its registration: refused until loaded again.
    write_text(dir.file("second.yaml"), profile(40));
    Words w(peer.port, {"--database=kept", "--resource=Level"});
    int rc = 0;
    EXPECT_NE(capture("resource", "read", w, 65536, &rc).find("\"modbus_source_changed\""), std::string::npos);
    EXPECT_EQ(rc, 1);
}

// The daemon's envelope is the project's one error shape, whatever format
// the daemon itself runs in: the top-level message included, details filled
// for a refused answer.
TEST(ModbusService, EnvelopeErrorsHaveTheProjectShape) {
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    const ZMCLI_OutputFormat saved = g_config.format;
    g_config.format = ZMCLI_FORMAT_TEXT;
    struct Case {
        const char* reply_pdu; // nullptr: the peer answers as it should
        std::vector<std::string> words;
        std::string expected;
    } cases[] = {
        {nullptr, {"--unit-id=256", "--table=coils", "--address=0", "--count=1"},
         "{\"status\":\"error\",\"message\":\"TCP --unit-id must be 0..255\",\"error\":{\"code\":"
         "\"modbus_invalid_config\",\"message\":\"TCP --unit-id must be 0..255\",\"details\":{},\"retryable\":false}}\n"},
        {"0302002a", {"--table=holding-registers", "--address=0", "--count=2"},
         "{\"status\":\"error\",\"message\":\"malformed_response\",\"error\":{\"code\":\"modbus_malformed_response\","
         "\"message\":\"malformed_response\",\"details\":{\"function\":3,\"field\":\"byte_count\",\"expected\":4,"
         "\"got\":2},\"retryable\":false}}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        peer.set(c.reply_pdu != nullptr ? std::string("{\"reply_pdu\":\"") + c.reply_pdu + "\"}" : "{}");
        Words w(peer.port, {});
        // A later --unit-id wins over the one Words puts first: drop that one.
        if (c.words[0].rfind("--unit-id", 0) == 0) w.text.erase(w.text.begin() + 3);
        for (const std::string& m : c.words) w.text.push_back(m);
        w.argv.clear();
        for (auto& t : w.text) w.argv.push_back(t.data());
        int rc = -1;
        EXPECT_EQ(service("read", nullptr, w, &rc), c.expected);
        EXPECT_EQ(rc, 1);
    }
    g_config.format = saved;
}

TEST(ModbusService, ThreadsOnOneEndpointShareOneConnectionOneTransactionAtATime) {
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    peer.set("{\"delay_s\": 0.01}");
    constexpr int kThreads = 4, kEach = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Words w(peer.port, {"--table=holding-registers", "--address=" + std::to_string(t * 100 + i),
                                    "--count=1"});
                int rc = 1;
                std::string out = service("read", nullptr, w, &rc);
                const std::string want = "\"values\":[" + std::to_string(pattern_hr(t * 100 + i)) + "]";
                if (rc != 0 || out.find(want) == std::string::npos) failures++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(peer.count("accept"), 1);
    EXPECT_EQ(peer.count("overlap"), 0);
    EXPECT_EQ(peer.requests().size(), static_cast<std::size_t>(kThreads * kEach));
    zmcli_modbus_service_shutdown(2000);
    zmcli_modbus_service_restart();
}

TEST(ModbusService, SeveralEndpointsRunSideBySide) {
    ScriptPeer slow, fast;
    ASSERT_NE(slow.port, 0);
    ASSERT_NE(fast.port, 0);
    slow.set("{\"delay_s\": 2}");
    std::atomic<bool> slow_done{false};
    std::thread t([&] {
        Words w(slow.port, {"--table=coils", "--address=0", "--count=1", "--timeout=10000"});
        int rc = 1;
        service("read", nullptr, w, &rc);
        slow_done = rc == 0;
    });
    while (slow.requests().empty()) zm::platform::sleep_ms(5);
    // The fast endpoint answers while the slow one still holds its slot.
    for (int i = 0; i < 5; ++i) {
        Words w(fast.port, {"--table=coils", "--address=0", "--count=1"});
        int rc = 1;
        service("read", nullptr, w, &rc);
        EXPECT_EQ(rc, 0);
    }
    EXPECT_FALSE(slow_done.load());
    t.join();
    EXPECT_TRUE(slow_done.load());
    int used = 0, open = 0;
    zmcli_modbus_service_stats(&used, &open);
    EXPECT_EQ(used, 2);
    EXPECT_EQ(open, 2);
    zmcli_modbus_service_shutdown(2000);
    zmcli_modbus_service_stats(&used, &open);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(open, 0);
    zmcli_modbus_service_restart();
}

// One thread taking turns between two endpoints with words of the same shape:
// each request reaches its own peer over that peer's one kept connection.
TEST(ModbusService, OneThreadTakingTurnsBetweenEndpoints) {
    ScriptPeer a, b;
    ASSERT_NE(a.port, 0);
    ASSERT_NE(b.port, 0);
    std::vector<std::string> want_a, want_b;
    for (int i = 0; i < 6; ++i) {
        const bool to_a = i % 2 == 0;
        Words w(to_a ? a.port : b.port, {"--table=holding-registers", "--address=" + std::to_string(10 + i), "--count=1"});
        int rc = 1;
        const std::string out = service("read", nullptr, w, &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("\"values\":[" + std::to_string(pattern_hr(10 + i)) + "]"), std::string::npos) << out;
        (to_a ? want_a : want_b).push_back("3 " + std::to_string(10 + i));
    }
    EXPECT_EQ(a.requests(), want_a);
    EXPECT_EQ(b.requests(), want_b);
    EXPECT_EQ(a.count("accept"), 1);
    EXPECT_EQ(b.count("accept"), 1);
    zmcli_modbus_service_shutdown(2000);
    zmcli_modbus_service_restart();
}

TEST(ModbusService, SpentBudgetSendsNothing) {
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    peer.set("{\"silent\": true}");
    std::thread holder([&] {
        Words w(peer.port, {"--table=coils", "--address=1", "--count=1", "--timeout=1500"});
        int rc = 0;
        service("read", nullptr, w, &rc);
    });
    while (peer.requests().empty()) zm::platform::sleep_ms(5);
    // Waiting for the busy endpoint eats the budget: refused, nothing sent.
    Words w(peer.port, {"--table=coils", "--address=2", "--count=1", "--timeout=100"});
    int rc = 0;
    std::string out = service("read", nullptr, w, &rc, now_ms() + 300);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("\"code\":\"modbus_timeout\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"retryable\":true"), std::string::npos) << out;
    holder.join();
    // A budget that cannot hold the response timeout: refused before sending.
    peer.set("{}");
    Words w2(peer.port, {"--table=coils", "--address=3", "--count=1", "--timeout=5000"});
    out = service("read", nullptr, w2, &rc, now_ms() + 1000);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("\"code\":\"modbus_timeout\""), std::string::npos) << out;
    EXPECT_EQ(peer.requests(), std::vector<std::string>{"1 1"});
    zmcli_modbus_service_shutdown(2000);
    zmcli_modbus_service_restart();
}

TEST(ModbusService, ShutdownCancelsCommandsInFlight) {
    ScriptPeer a, b;
    ASSERT_NE(a.port, 0);
    ASSERT_NE(b.port, 0);
    a.set("{\"silent\": true}");
    b.set("{\"silent\": true}");
    std::vector<std::thread> threads;
    std::atomic<int> ended{0};
    for (ScriptPeer* p : {&a, &a, &b}) {
        threads.emplace_back([&, p] {
            Words w(p->port, {"--table=coils", "--address=0", "--count=1", "--timeout=20000"});
            int rc = 0;
            service("read", nullptr, w, &rc);
            ended++;
        });
    }
    while (a.requests().empty() || b.requests().empty()) zm::platform::sleep_ms(5);
    const int64_t t0 = now_ms();
    zmcli_modbus_service_shutdown(2000);
    for (auto& t : threads) t.join();
    // Generous bound: the commands would otherwise wait 20 s each.
    EXPECT_LT(now_ms() - t0, 10000);
    EXPECT_EQ(ended.load(), 3);
    // The queued command on a never sent its request.
    EXPECT_EQ(a.requests().size(), 1u);
    int used = 0, open = 0;
    zmcli_modbus_service_stats(&used, &open);
    EXPECT_EQ(open, 0);
    // Stopped: refused without I/O until restarted.
    Words w(b.port, {"--table=coils", "--address=0", "--count=1"});
    int rc = 0;
    std::string out = service("read", nullptr, w, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(b.requests().size(), 1u);
    zmcli_modbus_service_restart();
    b.set("{}");
    out = service("read", nullptr, w, &rc);
    EXPECT_EQ(rc, 0) << out;
    zmcli_modbus_service_shutdown(2000);
    zmcli_modbus_service_restart();
}

} // namespace
