// Where the command processor runs a table command: a CAN task is one table
// write and is served on the main loop like any short command; only what
// arms LIN slave responses (writes with a pause between) gets a thread.
#include "daemon/zmcli_daemon_command.h"
#include "daemon/zmcli_daemon_slots.h"
#include "daemon/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const bool g_private_net = zm::platform::enter_private_network();

// One analyzer: CAN ports 0 and 1, LIN ports 2 and 3 on one bus.
const char* kBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "b", "pid": "0x0042", "serial": "10357", "uid": "5A4D00000002", "firmware": "3.1.0.0",
     "ports": [{"bus": "A", "cap": 6}, {"bus": "B", "cap": 6}, {"bus": "L", "cap": 1}, {"bus": "L", "cap": 1}]}
  ]
})";

class TableRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_private_net);
        std::string err;
        ASSERT_TRUE(sim_.start(ZMSIM_PATH, kBench, &err)) << err;
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
        ASSERT_EQ(zmcli_rx_broker_init(), 0);
        daemon_slots_reset();
        daemon_state_init(0, zm::platform::monotonic_ms());
    }
    void TearDown() override {
        daemon_close_all_slots();
        zmcli_rx_broker_shutdown();
        ZM_UnInit();
        sim_.stop();
    }
    zm::sim::SimProcess sim_;
};

TEST_F(TableRoutes, OnlyArmingTableCommandsLeaveTheMainLoop) {
    ASSERT_EQ(daemon_open_channel_spec("10357/0", ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120), 0);
    ASSERT_EQ(daemon_open_lin_channel_spec("10357/2", "slave", "19200", nullptr, nullptr, nullptr, "classic"), 1);
    ASSERT_EQ(daemon_open_lin_channel_spec("10357/3", "master", "19200", nullptr, nullptr, nullptr, "classic"), 2);
    struct Case {
        const char* request;
        int route;
    } cases[] = {
        {"txtask add --channel=10357/0 --id=0x123 --data=01 --cycle=100", ZMCLI_ROUTE_MAIN},
        {"txtask add --channel=0 --id=0x123 --cycle=100", ZMCLI_ROUTE_MAIN},
        // slot 0 by default: the CAN channel
        {"txtask add --id=0x123 --cycle=100", ZMCLI_ROUTE_MAIN},
        {"txtask add --channel=10357/2 --id=0x10 --data=01 --cycle=0", ZMCLI_ROUTE_TRAFFIC},
        {"txtask add --channel=1 --id=0x10 --cycle=0", ZMCLI_ROUTE_TRAFFIC},
        // a master refuses response tasks at once: nothing to arm
        {"txtask add --channel=10357/3 --id=0x10 --cycle=0", ZMCLI_ROUTE_MAIN},
        // not open: refused at once
        {"txtask add --channel=10357/1 --id=0x123", ZMCLI_ROUTE_MAIN},
        {"txtask list --channel=10357/2", ZMCLI_ROUTE_MAIN},
        {"txtask remove --channel=10357/2 --taskid=0", ZMCLI_ROUTE_MAIN},
        {"lin response set --channel=10357/2 --id=0x10 --data=01", ZMCLI_ROUTE_TRAFFIC},
        {"lin schedule add --channel=10357/3 --id=0x10 --type=master-write --delay=10", ZMCLI_ROUTE_MAIN},
    };
    for (const Case& c : cases) EXPECT_EQ(daemon_command_route(c.request), c.route) << c.request;
}

}  // namespace
