// Where the command processor runs a table command: a CAN task is one table
// write and is served on the main loop like any short command; only what
// arms LIN slave responses (writes with a pause between) gets a thread.
#include "tests/daemon/daemon_sim_fixture.h"
#include "daemon/host/zmcli_daemon_command.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {


// One analyzer: CAN ports 0 and 1, LIN ports 2 and 3 on one bus.
const char* kBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "b", "pid": "0x0042", "serial": "10357", "uid": "5A4D00000002", "firmware": "3.1.0.0",
     "ports": [{"bus": "A", "cap": 6}, {"bus": "B", "cap": 6}, {"bus": "L", "cap": 1}, {"bus": "L", "cap": 1}]}
  ]
})";

class TableRoutes : public DaemonOnSimulator {
protected:
    TableRoutes() : DaemonOnSimulator(kBench) {}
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

// A response table the device took but could not be armed with: the command
// reports the arming failure and the table stays, on the host and on the
// device. The channel is stopped under the daemon (its writes then fail at
// once); a stalled control request cannot reach the arming, which only
// queues writes.
TEST_F(TableRoutes, ArmingFailureIsReportedAndTheTableKept) {
    ASSERT_EQ(daemon_open_lin_channel_spec("10357/2", "slave", "19200", nullptr, nullptr, nullptr, "classic"), 0);
    std::vector<char> reply(65536);
    auto run = [&](const char* request) {
        daemon_process_command(request, reply.data(), reply.size());
        return std::string(reply.data());
    };
    ASSERT_EQ(run("lin response set --channel=10357/2 --id=0x10 \"--data=01 02\" --checksum=classic"),
              "OK: LIN slave response 0x10 set (dlc=2 checksum=classic)\n");
    ASSERT_EQ(run("lin response set --channel=10357/2 --id=0x12 --data=05 --checksum=classic"),
              "OK: LIN slave response 0x12 set (dlc=1 checksum=classic)\n");
    ASSERT_EQ(ZM_Deactivate(daemon_slots()[0].handle), ZM_ERROR_OK);
    struct Case {
        const char* request;
        const char* error;      // the reply's start
        const char* listed;     // lin response list afterwards
    } cases[] = {
        {"lin response set --channel=10357/2 --id=0x11 --data=03 --checksum=classic",
         "ERROR: LIN response table applied but arming failed: ",
         "response id=0x10 dlc=2 data=01 02 checksum=classic rounds=65535\n"
         "response id=0x12 dlc=1 data=05 checksum=classic rounds=65535\n"
         "response id=0x11 dlc=1 data=03 checksum=classic rounds=65535\n"},
        {"lin response remove --channel=10357/2 --id=0x12",
         "ERROR: LIN response removed but remaining table arming failed: ",
         "response id=0x10 dlc=2 data=01 02 checksum=classic rounds=65535\n"
         "response id=0x11 dlc=1 data=03 checksum=classic rounds=65535\n"},
        {"txtask add --channel=10357/2 --id=0x13 --data=04 --cycle=0 --checksum=classic", "ERROR: failed to arm LIN response table: ",
         "response id=0x10 dlc=2 data=01 02 checksum=classic rounds=65535\n"
         "response id=0x13 dlc=1 data=04 checksum=classic rounds=65535\n"
         "response id=0x11 dlc=1 data=03 checksum=classic rounds=65535\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string got = run(c.request);
        EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
        EXPECT_EQ(run("lin response list --channel=10357/2"), c.listed);
        // The device holds what the host lists.
        const DaemonSlot& s = daemon_slots()[0];
        ZM_TxTaskTypeDef device[ZMCLI_DAEMON_TABLE_SIZE] = {};
        ASSERT_EQ(ZM_GetTxTasks(s.handle, device, s.lin_response_count), ZM_ERROR_OK);
        for (int i = 0; i < s.lin_response_count; i++)
            EXPECT_EQ(std::memcmp(&device[i], &s.lin_responses[i], sizeof device[i]), 0) << "entry " << i;
    }
}

}  // namespace
