// The daemon's slots, receive broker and command processor over a simulator
// of the test's own, in a private network namespace (the simulator's
// socketcand port is the namespace's).
#pragma once

#include "daemon/host/zmcli_daemon_command.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <string>

// Entered once, before main: unsharing needs a process of one thread.
inline const bool g_private_net = zm::platform::enter_private_network();

class DaemonOnSimulator : public ::testing::Test {
protected:
    explicit DaemonOnSimulator(const char* bench) : bench_(bench) {}

    void SetUp() override {
        ASSERT_TRUE(g_private_net);
        std::string err;
        ASSERT_TRUE(sim_.start(ZMSIM_PATH, bench_, &err)) << err;
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
        ASSERT_EQ(zmcli_rx_broker_init(), 0);
        daemon_slots_reset();
        // A suite before may have stopped the command processor.
        daemon_state_init(0, zm::platform::monotonic_ms());
    }
    void TearDown() override {
        daemon_close_all_slots();
        zmcli_rx_broker_shutdown();
        ZM_UnInit();
        sim_.stop();
    }

    zm::sim::SimProcess sim_;

private:
    const char* bench_;
};
