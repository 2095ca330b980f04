// The daemon's worker framework and host jobs in-process: worker start,
// stop and restart cycles, the tester-present thread against the command
// lock, and the jobs and their Web hooks on slots fed through the broker
// (no device: slots are marked open over broker rows attached without one).
#include "daemon/zmcli_daemon_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/zmcli_daemon.h"
#include "daemon/zmcli_daemon_command.h"
#include "daemon/zmcli_daemon_slots.h"
#include "daemon/zmcli_rx_broker.h"
#include "platform/clock.h"

namespace {

namespace pf = zm::platform;

TEST(DaemonWorker, StartStopRestartCyclesEachRunOneThreadAtATime) {
    DaemonWorker w;
    std::atomic<int> inside{0}, most{0}, runs{0};
    for (int cycle = 0; cycle < 50; cycle++) {
        ASSERT_TRUE(w.start([&](DaemonWorker& self) {
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            runs++;
            while (self.wait_ms(1000)) {
            }
            inside--;
        }));
        EXPECT_TRUE(w.active());
        // Stopped half the time by a request only: the next start must wait
        // for that thread before it runs another.
        if (cycle % 2)
            ASSERT_TRUE(w.stop());
        else
            w.request_stop();
    }
    ASSERT_TRUE(w.stop());
    EXPECT_EQ(runs.load(), 50);
    EXPECT_EQ(most.load(), 1);
    EXPECT_FALSE(w.running());
}

TEST(DaemonWorker, DoubleStopAndStopWithoutThread) {
    DaemonWorker w;
    EXPECT_TRUE(w.stop());
    ASSERT_TRUE(w.start([](DaemonWorker& self) { self.wait_ms(60000); }));
    const int64_t t0 = pf::monotonic_ms();
    EXPECT_TRUE(w.stop());
    EXPECT_TRUE(w.stop());
    // The 60 s wait woke on the stop.
    EXPECT_LT(pf::monotonic_ms() - t0, 5000);
    EXPECT_FALSE(w.running());
    EXPECT_FALSE(w.active());
}

TEST(DaemonWorker, StopIsBoundedAndStartRefusesWhileTheOldThreadRuns) {
    DaemonWorker w;
    std::atomic<bool> release{false};
    ASSERT_TRUE(w.start([&](DaemonWorker&) {
        while (!release.load())
            pf::sleep_ms(5);  // a body that does not watch its flag
    }));
    EXPECT_FALSE(w.stop(100));
    EXPECT_TRUE(w.running());
    EXPECT_FALSE(w.start([](DaemonWorker&) {}, 100));
    release = true;
    std::atomic<bool> second{false};
    EXPECT_TRUE(w.start([&](DaemonWorker&) { second = true; }));
    EXPECT_TRUE(w.stop());
    EXPECT_TRUE(second.load());
}

// ---- tester present ---------------------------------------------------------

std::atomic<int> g_exchanges{0};
std::atomic<bool> g_lock_held_in_body{false};

int test_exchange(const DaemonTesterPresentConfig&, bool* sent, bool* positive, uint32_t* status, int32_t* nrc) {
    // The body runs under the command lock: nobody else can take it now.
    g_lock_held_in_body = !daemon_command_mutex().try_lock();
    if (!g_lock_held_in_body)
        daemon_command_mutex().unlock();
    g_exchanges++;
    *sent = true;
    *positive = g_exchanges % 2 == 0;
    *status = 0;
    *nrc = *positive ? -1 : 0x22;
    return *positive ? 0 : -1;
}

TEST(DaemonTesterPresent, StopWhileTheThreadWaitsForTheCommandLock) {
    daemon_set_tester_present_body(test_exchange);
    g_exchanges = 0;
    DaemonTesterPresentConfig cfg{};
    cfg.channel = 0;
    cfg.interval_ms = 20;
    ASSERT_EQ(daemon_tester_present_start(cfg), 0);
    EXPECT_EQ(daemon_tester_present_start(cfg), -1);
    while (g_exchanges.load() < 3)
        pf::sleep_ms(5);
    EXPECT_TRUE(g_lock_held_in_body.load());
    // A command holds the lock (as the main loop does for daemon stop) and
    // the thread is blocked on it by its next turn.
    daemon_command_mutex().lock();
    pf::sleep_ms(100);
    const int64_t t0 = pf::monotonic_ms();
    EXPECT_TRUE(daemon_tester_present_stop(true));
    EXPECT_LT(pf::monotonic_ms() - t0, 2000);
    // The caller has its lock back.
    std::atomic<bool> other_got_it{true};
    std::thread([&] {
        other_got_it = daemon_command_mutex().try_lock();
        if (other_got_it)
            daemon_command_mutex().unlock();
    }).join();
    EXPECT_FALSE(other_got_it.load());
    daemon_command_mutex().unlock();

    DaemonTesterPresentStatus st{};
    daemon_tester_present_get_status(&st);
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.sent, static_cast<uint64_t>(g_exchanges.load()));
    EXPECT_EQ(st.responses + st.failures, st.sent);
    // Started again at once: the previous thread has ended.
    ASSERT_EQ(daemon_tester_present_start(cfg), 0);
    EXPECT_TRUE(daemon_tester_present_stop(false));
    daemon_set_tester_present_body(nullptr);
}

TEST(DaemonTesterPresent, DaemonStopEndsTheThreadWaitingForTheLock) {
    daemon_set_tester_present_body(test_exchange);
    daemon_slots_reset();
    daemon_state_init(0, pf::monotonic_ms());
    g_exchanges = 0;
    DaemonTesterPresentConfig cfg{};
    cfg.interval_ms = 5;
    ASSERT_EQ(daemon_tester_present_start(cfg), 0);
    while (g_exchanges.load() < 2)
        pf::sleep_ms(5);
    // The main loop serves "daemon stop" under the command lock while the
    // thread waits for its next turn.
    std::vector<char> reply(4096);
    int64_t took = 0;
    {
        std::lock_guard<std::mutex> lk(daemon_command_mutex());
        pf::sleep_ms(50);
        const int64_t t0 = pf::monotonic_ms();
        daemon_process_command("daemon stop", reply.data(), reply.size());
        took = pf::monotonic_ms() - t0;
    }
    EXPECT_STREQ(reply.data(), "OK: stopped\n");
    EXPECT_LT(took, 2000);
    DaemonTesterPresentStatus st{};
    daemon_tester_present_get_status(&st);
    EXPECT_FALSE(st.running);
    EXPECT_FALSE(st.active);
    daemon_state_init(0, pf::monotonic_ms());
    daemon_set_tester_present_body(nullptr);
}

TEST(DaemonTesterPresent, SlotNeutralisationDeactivatesTheJobOnThatSlotOnly) {
    daemon_set_tester_present_body(test_exchange);
    DaemonTesterPresentConfig cfg{};
    cfg.channel = 3;
    cfg.interval_ms = 10;
    ASSERT_EQ(daemon_tester_present_start(cfg), 0);
    daemon_jobs_neutralize(2);
    DaemonTesterPresentStatus st{};
    daemon_tester_present_get_status(&st);
    EXPECT_TRUE(st.active);
    daemon_jobs_neutralize(3);
    daemon_tester_present_get_status(&st);
    EXPECT_FALSE(st.active);
    EXPECT_TRUE(daemon_tester_present_stop(false));
    daemon_set_tester_present_body(nullptr);
}

std::atomic<int> g_pumps{0};
void test_pump() { g_pumps++; }

TEST(DaemonXcpPump, RunsItsBodyUntilStopped) {
    EXPECT_FALSE(daemon_xcp_pump_start());  // no body yet
    daemon_set_xcp_pump_body(test_pump);
    ASSERT_TRUE(daemon_xcp_pump_start());
    while (g_pumps.load() < 3)
        pf::sleep_ms(5);
    EXPECT_TRUE(daemon_xcp_pump_stop());
    EXPECT_FALSE(daemon_xcp_pump_running());
    const int after = g_pumps.load();
    pf::sleep_ms(30);
    EXPECT_EQ(g_pumps.load(), after);
    daemon_set_xcp_pump_body(nullptr);
}

// ---- logging and the Web hooks over broker rows -----------------------------

class JobsOverBroker : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_slots_reset();
        daemon_jobs_reset();
        ASSERT_EQ(zmcli_rx_broker_init(), 0);
        for (int slot : {0, 1}) {
            DaemonSlot& s = daemon_slots()[slot];
            s.open = 1;
            s.bus = 1;
            std::snprintf(s.info.sn, sizeof s.info.sn, "%d", 777 + slot);
            s.info.port = static_cast<uint8_t>(slot);
            ASSERT_EQ(zmcli_rx_broker_attach(slot, nullptr, nullptr, 8192), 0);
        }
        path_ = ::testing::TempDir() + "jobs_test_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".asc";
    }
    void TearDown() override {
        daemon_stop_all_jobs_unlocked();
        zmcli_rx_broker_shutdown();
        daemon_slots_reset();
        std::remove(path_.c_str());
    }
    static void publish(int slot, uint32_t id, uint32_t timestamp) {
        ZM_DataTypeDef d{};
        d.type = ZM_DATA_TYPE_CAN;
        d.timestamp = timestamp;
        d.len = sizeof(ZM_CanMessageTypeDef);
        d.payload.can.id.value = id;
        d.payload.can.ctrl.value = 1;
        d.payload.can.payload[0] = static_cast<uint8_t>(id);
        zmcli_rx_broker_publish(slot, &d);
    }
    static std::string read(const std::string& path) {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string path_;
};

TEST_F(JobsOverBroker, WebLoggingHooksStartStopAndRefuse) {
    DaemonWebActionResult r{};
    DaemonWebLoggingStatus st{};
    const DaemonWebLoggingRequest good{"0, 1", path_.c_str(), "asc", 0};
    ASSERT_EQ(daemon_web_start_logging(&good, &r, &st), 0) << r.message;
    EXPECT_EQ(r.http_status, 201);
    EXPECT_TRUE(st.active);
    EXPECT_EQ(st.channels, 3u);
    EXPECT_STREQ(st.format, "asc");

    struct Case {
        DaemonWebLoggingRequest req;
        int status;
        const char* code;
    };
    const Case refused[] = {
        {good, 409, "logging_already_active"},
    };
    for (const Case& c : refused) {
        DaemonWebActionResult e{};
        EXPECT_EQ(daemon_web_start_logging(&c.req, &e, nullptr), -1);
        EXPECT_EQ(e.http_status, c.status);
        EXPECT_STREQ(e.code, c.code);
    }
    // Records of both rows, the second device's clock far from the first's
    // and wrapping: each row keeps its own spacing, in one file.
    for (int i = 0; i < 10; i++) {
        publish(0, 0x100 + i, 0xFFFFF000u + static_cast<uint32_t>(i) * 1000);
        publish(1, 0x200 + i, 5000u + static_cast<uint32_t>(i) * 1000);
    }
    pf::sleep_ms(200);
    ASSERT_EQ(daemon_web_stop_logging(&r, &st), 0);
    EXPECT_EQ(r.http_status, 200);
    EXPECT_FALSE(st.active);
    EXPECT_EQ(st.messages, 20);
    const std::string text = read(path_);
    EXPECT_NE(text.find("//   ch1 = SN777/port0\n//   ch2 = SN778/port1\nBegin Triggerblock\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.size() - 17), "End TriggerBlock\n");
    double last = -1;
    int lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        double t = 0;
        if (std::sscanf(line.c_str(), "%lf", &t) != 1 || line.find(" Rx ") == std::string::npos)
            continue;
        EXPECT_GE(t, last) << line;
        EXPECT_LT(t, 1.0) << line;  // the wrap adds no 4295 s jump
        last = t;
        lines++;
    }
    EXPECT_EQ(lines, 20);

    const Case invalid[] = {
        {{"0", path_.c_str(), "csv", 0}, 422, "unsupported_logging_format"},
        {{"0,5", path_.c_str(), "asc", 0}, 404, "channel_not_found"},
        {{"", path_.c_str(), "asc", 0}, 400, "invalid_logging_request"},
        {{"0", "", "blf", 0}, 400, "invalid_logging_request"},
        {{"0", path_.c_str(), "blf", -1}, 400, "invalid_logging_request"},
    };
    for (const Case& c : invalid) {
        DaemonWebActionResult e{};
        EXPECT_EQ(daemon_web_start_logging(&c.req, &e, nullptr), -1) << c.code;
        EXPECT_EQ(e.http_status, c.status) << c.code;
        EXPECT_STREQ(e.code, c.code);
    }
    ASSERT_EQ(daemon_web_get_logging(&r, &st), 0);
    EXPECT_EQ(r.http_status, 200);
    EXPECT_EQ(st.messages, 20);
}

TEST_F(JobsOverBroker, WebReplayHooks) {
    {
        std::ofstream f(path_);
        f << "date Sun Dec 13 9:00:00 am 2026\nbase hex  timestamps absolute\nBegin Triggerblock\n"
             "0.000000 1  123             Rx   d 2 11 22\n"
             "30.000000 1  124             Rx   d 2 11 22\nEnd TriggerBlock\n";
    }
    DaemonWebActionResult r{};
    DaemonWebReplayStatus st{};
    struct Case {
        DaemonWebReplayRequest req;
        int status;
        const char* code;
    };
    const Case invalid[] = {
        {{"9", path_.c_str(), 1.0, 0}, 404, "channel_not_found"},
        {{"1", "", 1.0, 0}, 400, "invalid_replay_request"},
        {{"1", path_.c_str(), 0.0, 0}, 400, "invalid_replay_request"},
        {{"1", path_.c_str(), 101.0, 0}, 400, "invalid_replay_request"},
    };
    for (const Case& c : invalid) {
        DaemonWebActionResult e{};
        EXPECT_EQ(daemon_web_start_replay(&c.req, &e, nullptr), -1) << c.code;
        EXPECT_EQ(e.http_status, c.status) << c.code;
        EXPECT_STREQ(e.code, c.code);
    }
    const DaemonWebReplayRequest good{"1", path_.c_str(), 1.0, 0};
    ASSERT_EQ(daemon_web_start_replay(&good, &r, &st), 0) << r.message;
    EXPECT_EQ(r.http_status, 201);
    EXPECT_EQ(r.slot, 1);
    EXPECT_TRUE(st.active);
    DaemonWebActionResult e{};
    EXPECT_EQ(daemon_web_start_replay(&good, &e, nullptr), -1);
    EXPECT_EQ(e.http_status, 409);
    EXPECT_STREQ(e.code, "replay_already_active");
    // The first frame fails to send (no device), then the 30 s wait: the
    // stop wakes it.
    pf::sleep_ms(200);
    const int64_t t0 = pf::monotonic_ms();
    ASSERT_EQ(daemon_web_stop_replay(&r, &st), 0);
    EXPECT_LT(pf::monotonic_ms() - t0, 2000);
    EXPECT_EQ(r.http_status, 200);
    EXPECT_FALSE(st.active);
    EXPECT_EQ(st.errors, 1);
    EXPECT_STREQ(st.last_error, "send_failed");
}

TEST_F(JobsOverBroker, ClosingALoggedSlotFinishesTheFileFirst) {
    std::vector<std::string> args = {"logging", "start", "--channel=0", "--output=" + path_};
    char reply[512];
    daemon_logging_command(args, false, reply, sizeof reply);
    ASSERT_STREQ(reply, "OK: logging started, channels=0x0001\n");
    publish(0, 0x55, 1000);
    pf::sleep_ms(100);
    daemon_jobs_slot_closing(0);
    DaemonLoggingStatus st{};
    daemon_logging_get_status(&st);
    EXPECT_FALSE(st.active);
    EXPECT_EQ(st.messages, 1);
    const std::string text = read(path_);
    EXPECT_EQ(text.substr(text.size() - 17), "End TriggerBlock\n");
    // A slot the job does not log leaves it alone.
    daemon_logging_command(args, false, reply, sizeof reply);
    ASSERT_STREQ(reply, "OK: logging started, channels=0x0001\n");
    daemon_jobs_slot_closing(1);
    daemon_logging_get_status(&st);
    EXPECT_TRUE(st.active);
}

} // namespace
