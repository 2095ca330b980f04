// channel reset-defaults in-process on a simulated channel: the host jobs
// are told to end through their seam, once per reset that reset something.
#include "tests/daemon/daemon_sim_fixture.h"
#include "daemon/host/zmcli_daemon_command.h"
#include "daemon/core/zmcli_daemon_config.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {


// Bench with one analyzer, serial 10356, with two ports; the test opens port 0 as "10356/0" and
// uses "10356/1" only as a channel that is never opened.
const char* kBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "can2", "pid": "0x5021", "serial": "10356", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]}
  ]
})";

// Counts calls of the reset hook, so the test can see how many resets reached the host jobs; SetUp
// zeroes it because it is shared by every test in the process.
int g_stops = 0;
void count_stop() { g_stops++; }

class ConfigOnSimulator : public DaemonOnSimulator {
protected:
    ConfigOnSimulator() : DaemonOnSimulator(kBench) {}
    void SetUp() override {
        DaemonOnSimulator::SetUp();
        if (HasFatalFailure()) return;
        g_stops = 0;
    }
    void TearDown() override {
        // The hook pointer is global: clearing it keeps a later test from calling this test's
        // counter.
        g_daemon_stop_jobs_for_reset = nullptr;
        DaemonOnSimulator::TearDown();
    }
    // Passes the words as an already split argument list, starting with "channel" and
    // "reset-defaults", and returns the reply text the command wrote.
    static std::string reset(std::vector<std::string> args) {
        char reply[4096];
        daemon_channel_reset_defaults_command(args, reply, sizeof reply);
        return reply;
    }
};

TEST_F(ConfigOnSimulator, ResetDefaultsEndsTheHostJobs) {
    // Without a hook (nothing wired) the reset still runs.
    ASSERT_EQ(daemon_open_channel_spec("10356/0", ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120), 0);
    // With no --channel the reset takes every open channel; exactly one is open, so the reply
    // counts 1.
    EXPECT_NE(reset({"channel", "reset-defaults"}).find("OK: 1 channel(s) reset to defaults\n"), std::string::npos);

    // Once the hook is wired, a reset that matched a channel calls it exactly once.
    g_daemon_stop_jobs_for_reset = count_stop;
    EXPECT_NE(reset({"channel", "reset-defaults", "--channel=10356/0"}).find("OK: 1 channel(s)"), std::string::npos);
    EXPECT_EQ(g_stops, 1);
    // Refused resets end nothing.
    EXPECT_EQ(reset({"channel", "reset-defaults", "--channel=10356/1"}), "ERROR: no matching open channels\n");
    // Closing slot 0 leaves nothing open, so the next reset is refused and the counter stays at 1.
    daemon_close_channel(0);
    EXPECT_EQ(reset({"channel", "reset-defaults"}), "ERROR: no channels open\n");
    EXPECT_EQ(g_stops, 1);
}

} // namespace
