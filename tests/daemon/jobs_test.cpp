// The daemon's worker framework and host jobs in-process: worker start,
// stop and restart cycles, the tester-present thread against the command
// lock, and the jobs and their Web hooks on slots fed through the broker
// (no device: slots are marked open over broker rows attached without one).
#include "daemon/services/jobs/zmcli_daemon_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "daemon/host/zmcli_daemon.h"
#include "daemon/host/zmcli_daemon_command.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "engines/logfmt/zmcli_replay_input.h"
#include "platform/clock.h"

namespace {

namespace pf = zm::platform;

// Fifty cycles alternate a full stop with a bare request_stop; the body counts how many of its
// copies run at once, so most stays 1 only if each start waits for the previous thread to end.
TEST(DaemonWorker, StartStopRestartCyclesEachRunOneThreadAtATime) {
    DaemonWorker w;
    std::atomic<int> inside{0}, most{0}, runs{0};
    for (int cycle = 0; cycle < 50; cycle++) {
        ASSERT_TRUE(w.start([&](DaemonWorker& self) {
            // Raises most to now when now is larger; a failed compare_exchange_weak reloads seen,
            // so the loop ends once most is at least now.
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            runs++;
            // The body ends only when wait_ms returns false, which the stops and stop requests
            // below must bring about.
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
    // The final stop joins the 50th thread; runs equal to 50 shows that no start was lost.
    ASSERT_TRUE(w.stop());
    EXPECT_EQ(runs.load(), 50);
    EXPECT_EQ(most.load(), 1);
    EXPECT_FALSE(w.running());
}

TEST(DaemonWorker, DoubleStopAndStopWithoutThread) {
    DaemonWorker w;
    // With no thread, stop reports success; a second stop after a real one succeeds as well.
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
    // The body never checks its stop flag: stop(100) gives up after about 100 ms and returns
    // false, the thread keeps running, and a start bounded by 100 ms refuses rather than run a
    // second thread beside it.
    EXPECT_FALSE(w.stop(100));
    EXPECT_TRUE(w.running());
    EXPECT_FALSE(w.start([](DaemonWorker&) {}, 100));
    release = true;
    std::atomic<bool> second{false};
    // Once released, the old thread ends, so an unbounded start waits for it and then runs the new
    // body.
    EXPECT_TRUE(w.start([&](DaemonWorker&) { second = true; }));
    EXPECT_TRUE(w.stop());
    EXPECT_TRUE(second.load());
}

// ---- tester present ---------------------------------------------------------

std::atomic<int> g_exchanges{0};
// Set by each exchange: true when the command lock was already held while the body ran.
std::atomic<bool> g_lock_held_in_body{false};

// Stands in for the real exchange: odd calls report a negative response with a fixed NRC and
// return -1, even calls a positive one and return 0, so calls 1 and 3 fail and call 2 succeeds.
int test_exchange(const DaemonTesterPresentConfig&, const DaemonTesterPresentTarget&, bool* sent, bool* positive,
                  uint32_t* status, int32_t* nrc) {
    // The body runs without the command lock (it took it only to read the
    // slot): a command can take it meanwhile.
    g_lock_held_in_body = !daemon_command_mutex().try_lock();
    // try_lock succeeded, so the lock was free; it is released at once so commands are not held
    // up.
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
    // A second start while the thread runs is refused with -1.
    EXPECT_EQ(daemon_tester_present_start(cfg), -1);
    while (g_exchanges.load() < 3)
        pf::sleep_ms(5);
    EXPECT_FALSE(g_lock_held_in_body.load());
    // A command holds the lock (as the main loop does for daemon stop) and
    // the thread is blocked on it by its next turn.
    daemon_command_mutex().lock();
    // 100 ms is five 20 ms intervals, enough for the thread to reach the lock and block on it.
    pf::sleep_ms(100);
    const int64_t t0 = pf::monotonic_ms();
    EXPECT_TRUE(daemon_tester_present_stop(true));
    EXPECT_LT(pf::monotonic_ms() - t0, 2000);
    // The caller has its lock back.
    std::atomic<bool> other_got_it{true};
    // Tried from another thread, since this one owns the lock: the try fails while the caller
    // still holds it after the stop.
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
    // Every exchange counts in sent and in exactly one of responses and failures.
    EXPECT_EQ(st.responses + st.failures, st.sent);
    // Started again at once: the previous thread has ended.
    ASSERT_EQ(daemon_tester_present_start(cfg), 0);
    EXPECT_TRUE(daemon_tester_present_stop(false));
    daemon_set_tester_present_body(nullptr);
}

// The same blocking, but with "daemon stop" served under the lock as the main loop does: the
// command must end the tester-present thread, clear its active flag and answer within 2 s.
TEST(DaemonTesterPresent, DaemonStopEndsTheThreadWaitingForTheLock) {
    daemon_set_tester_present_body(test_exchange);
    // Fresh slots and daemon state, so the stop command runs from a known start; the init near the
    // end undoes the stop for later tests.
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
    // Neutralising another slot leaves the job active; neutralising its own slot clears active,
    // and stop afterwards still returns true.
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
    // Start is refused while no body is set; after the stop the counter must not move over 30 ms,
    // showing the body no longer runs.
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
    // No device: slots 0 and 1 are marked open on bus 1 with serials 777 and 778 and ports 0 and
    // 1, and each gets a broker row attached without handles, so publish feeds the jobs directly.
    void SetUp() override {
        daemon_slots_reset();
        daemon_jobs_reset();
        ASSERT_EQ(zmcli_rx_broker_init(), 0);
        for (int slot : {0, 1}) {
            DaemonSlot& s = daemon_slots()[slot];
            s.open = 1;
            s.bus = 1;
            // These serials and ports reappear in the log header as SN777/port0 and SN778/port1.
            std::snprintf(s.info.sn, sizeof s.info.sn, "%d", 777 + slot);
            s.info.port = static_cast<uint8_t>(slot);
            ASSERT_EQ(zmcli_rx_broker_attach(slot, nullptr, nullptr, 8192), 0);
        }
        // The sanitizer builds run this suite at the same time: the pid keeps
        // their files apart.
        path_ = ::testing::TempDir() + "jobs_test_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".asc";
    }
    void TearDown() override {
        // Jobs stop before the broker shuts down, while the rows they read still exist; the slot
        // reset after it leaves every slot closed for the next test.
        daemon_stop_all_jobs_unlocked();
        zmcli_rx_broker_shutdown();
        daemon_slots_reset();
        std::remove(path_.c_str());
    }
    // Publishes one CAN record with the given id and timestamp, ctrl value 1, and the id's low
    // byte as first payload byte, so each frame can be traced in the log.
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
    // The channel list "0, 1" tolerates the space and yields the mask 3, slots 0 and 1.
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
        // Slot 0's stamps start 4,096 below 2^32 and step 1,000, so its 32-bit counter wraps
        // between the fifth and sixth record; slot 1 counts from 5,000. Read as a jump, the wrap
        // would add 2^32 µs, the 4295 s the check below rules out.
        publish(0, 0x100 + i, 0xFFFFF000u + static_cast<uint32_t>(i) * 1000);
        publish(1, 0x200 + i, 5000u + static_cast<uint32_t>(i) * 1000);
    }
    // Gives the job time to drain both rows before the stop.
    pf::sleep_ms(200);
    ASSERT_EQ(daemon_web_stop_logging(&r, &st), 0);
    EXPECT_EQ(r.http_status, 200);
    EXPECT_FALSE(st.active);
    EXPECT_EQ(st.messages, 20);
    const std::string text = read(path_);
    // Slots are named ch1 and ch2 in slot order, just before the trigger block opens.
    EXPECT_NE(text.find("//   ch1 = SN777/port0\n//   ch2 = SN778/port1\nBegin Triggerblock\n"), std::string::npos)
        << text;
    // 17 is the length of "End TriggerBlock\n", so the file ends with the closing line.
    EXPECT_EQ(text.substr(text.size() - 17), "End TriggerBlock\n");
    double last = -1;
    int lines = 0;
    std::istringstream in(text);
    // Only lines that start with a number and hold " Rx " are frames; their times must not
    // decrease across both rows merged, and all stay under 1 s.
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

    // Refusals by cause: a csv format gives 422, slot 5 (not open) 404, and an empty channel list,
    // an empty path or a negative fourth field 400.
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
    // After the stop the status still reports the last run's 20 messages.
    ASSERT_EQ(daemon_web_get_logging(&r, &st), 0);
    EXPECT_EQ(r.http_status, 200);
    EXPECT_EQ(st.messages, 20);
}

TEST_F(JobsOverBroker, WebReplayHooks) {
    {
        std::ofstream f(path_);
        // Two frames 30 s apart, so after the first the job has a long wait to be woken from.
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
    // Slot 9 is refused with 404; an empty path and a third field of 0.0 or 101.0 with 400, while
    // 1.0 passes below.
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
    // r.slot is the slot parsed from the channel text "1".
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
    // The one failed send is the only error: the job never reached the second frame.
    EXPECT_EQ(st.errors, 1);
    EXPECT_STREQ(st.last_error, "send_failed");
}

// Waits (bounded) until cond holds.
template <typename Cond>
bool eventually(Cond cond, int ms = 5000) {
    // Checks every 10 ms until ms have passed, then once more, so a condition that turns true
    // during the last sleep still counts.
    for (int waited = 0; waited < ms; waited += 10) {
        if (cond())
            return true;
        pf::sleep_ms(10);
    }
    return cond();
}

// Frames a reader finds in a log file now (the writer may still be at it).
int frames_in(const std::string& path) {
    ZMCLI_ReplayInput in;
    // -1 when the file cannot be opened; otherwise counts frames while next returns 1, so a file
    // still being written yields the frames it holds so far.
    if (zmcli_replay_input_open(&in, path.c_str()) != 0)
        return -1;
    int n = 0;
    ZMCLI_ReplayFrame f;
    while (zmcli_replay_input_next(&in, &f) == 1)
        n++;
    zmcli_replay_input_close(&in);
    return n;
}

// Sends "replay" words to the replay command and any other to the logging command, returning the
// reply text for the tests to compare whole or by its start.
std::string command(std::vector<std::string> args) {
    char reply[4096];
    if (args[0] == "replay")
        daemon_replay_command(args, false, reply, sizeof reply);
    else
        daemon_logging_command(args, false, reply, sizeof reply);
    return reply;
}

DaemonLoggingStatus logging_status() {
    DaemonLoggingStatus st{};
    daemon_logging_get_status(&st);
    return st;
}

// In both formats the frame count must reach 3 while the job still runs and stay 3 after the stop.
TEST_F(JobsOverBroker, RecordsReachTheFileWhenTrafficPauses) {
    for (const char* ext : {".asc", ".blf"}) {
        const std::string path = path_ + ext;
        // rfind(prefix, 0) == 0 holds only when the reply starts with prefix.
        ASSERT_EQ(command({"logging", "start", "--channel=0", "--output=" + path}).rfind("OK: logging started", 0), 0u);
        for (int i = 0; i < 3; i++)
            publish(0, 0x60 + i, 1000 + i * 100);
        // The job still runs: what it wrote is readable (a kill now loses nothing).
        EXPECT_TRUE(eventually([&] { return frames_in(path) == 3; })) << ext << ": " << frames_in(path);
        EXPECT_TRUE(logging_status().active);
        EXPECT_EQ(command({"logging", "stop"}), "OK: logging stopped\n");
        EXPECT_EQ(frames_in(path), 3) << ext;
        std::remove(path.c_str());
    }
}

TEST_F(JobsOverBroker, ADeviceThatLeavesAndComesBackIsLoggedOn) {
    for (const char* ext : {".asc", ".blf"}) {
        const std::string path = path_ + ext;
        ASSERT_EQ(command({"logging", "start", "--channel=0,1", "--output=" + path}).rfind("OK", 0), 0u);
        publish(0, 0x70, 1000);
        publish(1, 0x71, 1000);
        // Both slots' first frames are logged before slot 0 goes, so the counts below trace the
        // outage.
        ASSERT_TRUE(eventually([] { return logging_status().messages == 2; }));
        // Slot 0's device goes: the slots let go of the handle, the broker row
        // goes, the slot waits for the device (the recovery tick's steps).
        {
            // The steps under the lock take slot 0 down as the recovery tick would: jobs told
            // first, then the row detached, the slot closed and marked lost.
            std::lock_guard<std::mutex> lk(daemon_command_mutex());
            daemon_jobs_slot_closing(0);
            zmcli_rx_broker_detach(0);
            daemon_slots()[0].open = 0;
            daemon_slots()[0].lost = 1;
        }
        EXPECT_TRUE(eventually([] { return std::string(logging_status().last_error) == "channel_lost"; }));
        publish(1, 0x72, 2000);  // the other device is logged meanwhile
        ASSERT_TRUE(eventually([] { return logging_status().messages == 3; }));
        {
            std::lock_guard<std::mutex> lk(daemon_command_mutex());
            // Reattaching the row and reopening the slot under the lock is the device coming back;
            // the job must pick slot 0 up again without a restart.
            ASSERT_EQ(zmcli_rx_broker_attach(0, nullptr, nullptr, 8192), 0);
            daemon_slots()[0].lost = 0;
            daemon_slots()[0].open = 1;
        }
        // Frames from the moment it is back count, also those that came
        // before the job looked again.
        publish(0, 0x73, 50);
        // The frame stamped 50, earlier than the slot's previous 1000, is still logged.
        ASSERT_TRUE(eventually([] { return logging_status().messages == 4; })) << logging_status().messages;
        DaemonLoggingStatus st = logging_status();
        EXPECT_TRUE(st.active);
        // One gap for the outage and one error, channel_lost, stay in the status after the slot is
        // back.
        EXPECT_EQ(st.gaps, 1u);
        EXPECT_EQ(st.errors, 1u);
        EXPECT_STREQ(st.last_error, "channel_lost");
        EXPECT_EQ(command({"logging", "stop"}), "OK: logging stopped\n");
        EXPECT_EQ(frames_in(path), 4) << ext;
        std::remove(path.c_str());
    }
}

TEST_F(JobsOverBroker, ASlotClosedForGoodEndsItsPartAndTheLastOneTheJob) {
    // Here lost stays 0, so a closed slot is taken as gone for good: closing slot 1 ends its part
    // while slot 0 goes on, and closing slot 0 as well ends the job with channel_closed and a
    // complete file of 2 frames.
    ASSERT_EQ(command({"logging", "start", "--channel=0,1", "--output=" + path_}).rfind("OK", 0), 0u);
    auto close_slot = [](int slot) {
        std::lock_guard<std::mutex> lk(daemon_command_mutex());
        daemon_jobs_slot_closing(slot);
        zmcli_rx_broker_detach(slot);
        daemon_slots()[slot].open = 0;
    };
    publish(1, 0x55, 1000);
    ASSERT_TRUE(eventually([] { return logging_status().messages == 1; }));
    close_slot(1);
    publish(0, 0x56, 1000);
    ASSERT_TRUE(eventually([] { return logging_status().messages == 2; }));
    EXPECT_TRUE(logging_status().active);
    close_slot(0);
    ASSERT_TRUE(eventually([] { return !logging_status().active; }));
    EXPECT_STREQ(logging_status().last_error, "channel_closed");
    const std::string text = read(path_);
    EXPECT_EQ(text.substr(text.size() - 17), "End TriggerBlock\n");
    EXPECT_EQ(frames_in(path_), 2);
}

TEST_F(JobsOverBroker, ClosingASlotTheJobDoesNotLogLeavesItAlone) {
    // The mask 0x0001 is slot 0 alone; closing slot 1 must neither stop the job nor set an error.
    ASSERT_EQ(command({"logging", "start", "--channel=0", "--output=" + path_}), "OK: logging started, channels=0x0001\n");
    daemon_jobs_slot_closing(1);
    pf::sleep_ms(100);
    EXPECT_TRUE(logging_status().active);
    EXPECT_STREQ(logging_status().last_error, "");
}

TEST_F(JobsOverBroker, StartCommandsRefuseWhatTheyCannotUse) {
    const std::string dir = ::testing::TempDir() + "jobs_test_dir_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string random = ::testing::TempDir() + "jobs_test_random_" + std::to_string(getpid()) + ".asc";
    {
        // 256 bytes that form no log, for the replay to refuse.
        std::ofstream f(random, std::ios::binary);
        for (int i = 0; i < 256; i++)
            f.put(static_cast<char>((i * 73 + 11) & 0xFF));
    }
    const std::string empty = ::testing::TempDir() + "jobs_test_empty_" + std::to_string(getpid()) + ".asc";
    std::ofstream(empty).close();
    struct Case {
        std::vector<std::string> args;
        const char* reply;  // its start
    };
    // With channel 7 and the unusable file the reply names the channel, so the channel is checked
    // before the file is read.
    const Case cases[] = {
        {{"logging", "start", "--output=" + path_}, "ERROR: --channel is required"},
        {{"logging", "start", "--channel=5", "--output=" + path_}, "ERROR: channel 5 is not open in the daemon"},
        {{"logging", "start", "--channel=0,SN1/3", "--output=" + path_}, "ERROR: channel SN1/3 is not open in the daemon"},
        {{"logging", "start", "--channel=0", "--output=" + path_, "--duration=abc"}, "ERROR: Invalid --duration value: abc"},
        {{"logging", "start", "--channel=0", "--output=" + path_, "--duration=0"}, "ERROR: Invalid --duration value: 0"},
        {{"logging", "start", "--channel=0", "--output=" + path_, "--duration=-1"}, "ERROR: Invalid --duration value: -1"},
        {{"logging", "start", "--channel=0"}, "ERROR: --output is required"},
        {{"logging", "start", "--channel=0", "--output="}, "ERROR: --output is required"},
        {{"logging", "start", "--channel=0", "--output=/tmp/x.mf4"}, "ERROR: --output must end in .asc or .blf"},
        {{"logging", "start", "--channel=0", "--output=/tmp/x.txt"}, "ERROR: --output must end in .asc or .blf"},
        {{"logging", "start", "--channel=0", "--output=/nonexistent/x.blf"}, "ERROR: Cannot write --output /nonexistent/x.blf: No such file"},
        {{"logging", "start", "--channel=0", "--output=" + dir, "--format=asc"}, "ERROR: Cannot write --output"},
        {{"replay", "start", "--channel=0", "--file=/nonexistent.asc"}, "ERROR: cannot replay --file /nonexistent.asc: No such file"},
        {{"replay", "start", "--channel=0", "--file=" + random}, "ERROR: cannot replay --file"},
        {{"replay", "start", "--channel=0", "--file=" + empty}, "ERROR: cannot replay --file"},
        {{"replay", "start", "--channel=0", "--file=" + dir}, "ERROR: cannot replay --file"},
        {{"replay", "start", "--channel=0", "--file=" + dir + ".blf"}, "ERROR: cannot replay --file"},
        {{"replay", "start", "--channel=7", "--file=" + random}, "ERROR: channel 7 is not open in the daemon"},
    };
    for (const Case& c : cases) {
        const std::string reply = command(c.args);
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.args.back() << " -> " << reply;
    }
    // No case may have left a logging or replay job running.
    EXPECT_FALSE(logging_status().active);
    DaemonReplayStatus rs{};
    daemon_replay_get_status(&rs);
    EXPECT_FALSE(rs.active);
    // Nothing was left behind by the checks.
    EXPECT_FALSE(std::filesystem::exists("/tmp/x.mf4"));
    std::filesystem::remove(dir);
    std::remove(random.c_str());
    std::remove(empty.c_str());
}

} // namespace
