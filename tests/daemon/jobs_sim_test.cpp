// The replay job on a slot of the simulated analyzer while that slot is
// neutralised, closed or reopened after a failed bus-off recovery: the job
// ends first, and no replayed frame reaches the device after the slot's
// first control request of that step.
#include "tests/daemon/daemon_sim_fixture.h"
#include "daemon/host/zmcli_daemon.h"
#include "daemon/host/zmcli_daemon_command.h"
#include "daemon/services/jobs/zmcli_daemon_jobs.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {


const char* kBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "can2", "pid": "0x5021", "serial": "10356", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "A"}]}
  ]
})";

long long num_field(const std::string& line, const std::string& key) {
    const size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::strtoll(line.c_str() + at + key.size() + 3, nullptr, 10);
}

class ReplayOnSimulator : public DaemonOnSimulator {
protected:
    ReplayOnSimulator() : DaemonOnSimulator(kBench) {}
    void SetUp() override {
        DaemonOnSimulator::SetUp();
        if (HasFatalFailure()) return;
        // The sanitizer builds run this suite at the same time: the pid keeps
        // their files apart.
        path_ = ::testing::TempDir() + "replay_sim_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".asc";
        std::ofstream f(path_);
        f << "date Sun Dec 13 9:00:00 am 2026\nbase hex  timestamps absolute\nBegin Triggerblock\n";
        char line[128];
        for (int i = 0; i < 5000; i++) {
            std::snprintf(line, sizeof line, "%.6f 1  %X             Rx   d 1 %02X\n", i * 0.002, 0x100 + (i & 0xFF),
                          i & 0xFF);
            f << line;
        }
        f << "End TriggerBlock\n";
    }
    void TearDown() override {
        daemon_stop_all_jobs_unlocked();
        daemon_close_all_slots();
        daemon_set_neutralize_jobs_hook(nullptr);
        daemon_set_slot_closing_hook(nullptr);
        DaemonOnSimulator::TearDown();
        std::remove(path_.c_str());
    }

    // Times of the device's bulk OUT records and of the control requests
    // that change its state, since the log was cleared. Status reads and
    // the recovery tick's bus-off recovery attempt (0xF5) come before the
    // tick decides to reopen; they are not part of taking the slot down.
    void device_log(std::vector<long long>* outs, std::vector<long long>* ctrls) {
        std::istringstream in(sim_.ctl("log can2"));
        std::string l;
        while (std::getline(in, l)) {
            if (l.find("\"kind\":\"out\"") != std::string::npos)
                outs->push_back(num_field(l, "t"));
            else if (l.find("\"kind\":\"ctrl\"") != std::string::npos &&
                     l.find("\"dir\":\"out\"") != std::string::npos && num_field(l, "request") != 0xF5)
                ctrls->push_back(num_field(l, "t"));
        }
    }

    std::string path_;
};

struct SlotStep {
    const char* name;
    std::function<void(zm::sim::SimProcess&)> prepare;  // before the log is cleared
    std::function<void()> step;
};

TEST_F(ReplayOnSimulator, JobEndsBeforeItsSlotIsNeutralisedClosedOrReopened) {
    const SlotStep steps[] = {
        {"neutralise", nullptr, [] { EXPECT_EQ(zmcli_daemon_neutralize_channel(0), ZM_ERROR_OK); }},
        {"close", nullptr, [] { daemon_close_channel(0); }},
        {"restart", nullptr, [] { EXPECT_EQ(daemon_restart_slots(), 0); }},
        // Bus-off that the device cannot clear: the tick reopens the slot.
        {"bus-off reopen",
         [](zm::sim::SimProcess& sim) {
             ASSERT_EQ(sim.ctl("stall can2 0xF5 on"), "OK\n");
             ASSERT_EQ(sim.ctl("busoff can2 0"), "OK\n");
         },
         [] {
             for (int i = 0; i < 3; i++) {
                 daemon_slots()[0].next_probe_ms = 0;
                 zmcli_daemon_recovery_tick();
             }
         }},
    };
    for (const SlotStep& s : steps) {
        SCOPED_TRACE(s.name);
        daemon_jobs_reset();
        if (!daemon_slots()[0].open) {
            ASSERT_EQ(daemon_open_channel_spec("10356/0", ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120), 0);
        }
        ASSERT_EQ(sim_.ctl("stall can2 0xF5 off"), "OK\n");
        std::vector<std::string> args = {"replay", "start", "--channel=0", "--file=" + path_};
        char reply[512];
        daemon_replay_command(args, false, reply, sizeof reply);
        ASSERT_EQ(std::string(reply).rfind("OK: replay started on channel 0", 0), 0u) << reply;
        zm::platform::sleep_ms(300);
        if (s.prepare)
            s.prepare(sim_);
        ASSERT_EQ(sim_.ctl("log-clear can2"), "OK\n");
        zm::platform::sleep_ms(50);
        {
            std::lock_guard<std::mutex> lk(daemon_command_mutex());
            s.step();
        }
        DaemonReplayStatus st{};
        daemon_replay_get_status(&st);
        EXPECT_FALSE(st.active);
        EXPECT_GT(st.sent, 0);
        EXPECT_LT(st.sent, 5000);
        zm::platform::sleep_ms(100);
        std::vector<long long> outs, ctrls;
        device_log(&outs, &ctrls);
        ASSERT_FALSE(outs.empty());  // it was sending when the step came
        ASSERT_FALSE(ctrls.empty());
        EXPECT_LE(outs.back(), ctrls.front()) << sim_.ctl("log can2");
    }
}

} // namespace
