// Task and route tables through the library: a channel the library holds
// open runs tasks built by zmcli's builder against the simulated analyzer; a
// reset ends them and the old handle; virtual channels answer table reads
// from their cached copies. The process runs in its own network namespace
// (virtual channels bind the fixed UDP ports).
#include "commands/bus/zmcli_route.h"
#include "commands/bus/zmcli_txtask.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/harness.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const bool g_private_net = std::getenv("ZM_TEST_SHARED_NET") == nullptr && zm::platform::enter_private_network();

const char* kBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "a", "pid": "0x5021", "serial": "10356", "uid": "5A4D00000001", "firmware": "3.1.0.0",
     "ports": [{"bus": "A"}, {"bus": "B"}]},
    {"name": "b", "pid": "0x5021", "serial": "10357", "uid": "5A4D00000002", "firmware": "3.1.0.0",
     "ports": [{"bus": "A"}, {"bus": "B"}], "reboot_delay_ms": 200}
  ]
})";

ZMCLI_TxTaskSpec fixed(uint32_t id, uint8_t flags, uint16_t cycle) {
    ZMCLI_TxTaskSpec s;
    std::memset(&s, 0, sizeof s);
    s.type = ZMCLI_TASK_FIXED;
    s.id = id;
    s.flags = flags;
    s.cycle = cycle;
    s.rounds = ZMCLI_TASK_ROUNDS_UNLIMITED;
    s.length = 2;
    s.data[0] = 0xCA;
    s.data[1] = 0xFE;
    return s;
}

ZM_StatusTypeDef read_within(ZM_ChannelHandle h, ZM_DataTypeDef* out, int ms) {
    const int64_t end = zm::platform::monotonic_ms() + ms;
    ZM_StatusTypeDef st;
    while ((st = ZM_Read(h, out)) == ZM_ERROR_QRCVEMPTY && zm::platform::monotonic_ms() < end)
        zm::platform::sleep_ms(1);
    return st;
}

int drain(ZM_ChannelHandle h) {
    ZM_DataTypeDef d;
    int n = 0;
    while (ZM_Read(h, &d) == ZM_ERROR_OK) n++;
    return n;
}

class Tables : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(sim_.start(ZMSIM_PATH, kBench, &err)) << err;
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
        count_ = 16;
        ASSERT_EQ(ZM_Enumerate(entries_, &count_), ZM_ERROR_OK);
        ASSERT_EQ(count_, 6);   // two devices of two ports, two virtual channels
    }
    void TearDown() override {
        ZM_UnInit();
        sim_.stop();
    }
    ZM_ChannelHandle open(int index) {
        ZM_BitrateTypeDef rate{};
        rate.nbitrate = 500;
        rate.dbitrate = 2000;
        ZM_ChannelHandle h = nullptr;
        EXPECT_EQ(ZM_OpenEx(&h, &entries_[index], ZM_CAN_MODE_NORMAL, 120, &rate, nullptr, 0), ZM_ERROR_OK);
        return h;
    }
    zm::sim::SimProcess sim_;
    ZM_ChannelInfoTypeDef entries_[16];
    int32_t count_ = 0;
};

TEST_F(Tables, HeldChannelRunsTasksUntilRemovedAndResetEndsEverything) {
    ASSERT_TRUE(g_private_net);
    ZM_ChannelHandle tx = open(2);   // 10357/0 on bus A
    ZM_ChannelHandle rx = open(0);   // 10356/0 on bus A
    ASSERT_NE(tx, nullptr);
    ASSERT_NE(rx, nullptr);
    ZM_TxTaskTypeDef table[2];
    ZMCLI_TxTaskSpec ext = fixed(0x18DAF110, ZMCLI_FRAME_IDE, 5);
    zmcli_build_can_task(&ext, &table[0]);
    ZMCLI_TxTaskSpec std11 = fixed(0x123, 0, 7);
    zmcli_build_can_task(&std11, &table[1]);
    ASSERT_EQ(ZM_SetTxTasks(tx, table, 2), ZM_ERROR_OK);

    int ext_seen = 0, std_seen = 0;
    for (int i = 0; i < 40; i++) {
        ZM_DataTypeDef d;
        ASSERT_EQ(read_within(rx, &d, 2000), ZM_ERROR_OK) << i;
        const bool ide = (d.payload.can.ctrl.value & ZM_CAN_CTRL_IDE) != 0;
        const uint32_t id = ZM_CanIdDecode(d.payload.can.id.value, ide);
        if (ide && id == 0x18DAF110) ext_seen++;
        if (!ide && id == 0x123) std_seen++;
        EXPECT_EQ(d.payload.can.payload[0], 0xCA);
    }
    EXPECT_GT(ext_seen, 0);
    EXPECT_GT(std_seen, 0);
    EXPECT_EQ(ext_seen + std_seen, 40);

    // The table reads back as written.
    ZM_TxTaskTypeDef back[2];
    ASSERT_EQ(ZM_GetTxTasks(tx, back, 2), ZM_ERROR_OK);
    EXPECT_EQ(0, std::memcmp(back, table, sizeof table));

    // Removing task 0 (a zero record) leaves only the standard frames.
    std::memset(&table[0], 0, sizeof table[0]);
    ASSERT_EQ(ZM_SetTxTasks(tx, table, 2), ZM_ERROR_OK);
    zm::platform::sleep_ms(50);
    drain(rx);
    for (int i = 0; i < 10; i++) {
        ZM_DataTypeDef d;
        ASSERT_EQ(read_within(rx, &d, 2000), ZM_ERROR_OK);
        EXPECT_FALSE(d.payload.can.ctrl.value & ZM_CAN_CTRL_IDE);
    }

    // Reset: the old handle is refused afterwards and no task runs again.
    ZM_DeviceHandle dev = nullptr;
    ASSERT_EQ(ZM_GetDevice(tx, &dev), ZM_ERROR_OK);
    EXPECT_EQ(ZM_ResetDevice(dev), ZM_ERROR_OK);
    EXPECT_NE(ZM_Close(tx), ZM_ERROR_OK);
    EXPECT_NE(ZM_GetTxTasks(tx, back, 1), ZM_ERROR_OK);
    zm::platform::sleep_ms(600);   // the device is back after 200 ms
    drain(rx);
    ZM_DataTypeDef d;
    EXPECT_EQ(read_within(rx, &d, 300), ZM_ERROR_QRCVEMPTY);
    ZM_Close(rx);
}

TEST_F(Tables, VirtualChannelsAnswerTableReadsFromTheirCopies) {
    ASSERT_TRUE(g_private_net);
    ZM_ChannelHandle v = nullptr;
    ASSERT_EQ(ZM_OpenEx(&v, &entries_[4], 0, 0xFFFF, nullptr, nullptr, 0), ZM_ERROR_OK);
    ZM_TxTaskTypeDef tasks[3];
    for (int i = 0; i < 3; i++) {
        ZMCLI_TxTaskSpec s = fixed(0x100u + static_cast<uint32_t>(i), 0, static_cast<uint16_t>(10 * (i + 1)));
        zmcli_build_can_task(&s, &tasks[i]);
    }
    ASSERT_EQ(ZM_SetTxTasks(v, tasks, 3), ZM_ERROR_OK);
    ZM_TxTaskTypeDef back[3];
    std::memset(back, 0xEE, sizeof back);
    ASSERT_EQ(ZM_GetTxTasks(v, back, 3), ZM_ERROR_OK);
    EXPECT_EQ(0, std::memcmp(back, tasks, sizeof tasks));
    // A second read still sees them (a read must not overwrite the copy).
    ASSERT_EQ(ZM_GetTxTasks(v, back, 3), ZM_ERROR_OK);
    EXPECT_EQ(0, std::memcmp(back, tasks, sizeof tasks));

    ZM_MessageRouteTypeDef routes[2];
    zmcli_build_route(&routes[0], ZMCLI_ROUTE_UNICAST, 0, 1, 0x100, -1);
    zmcli_build_route(&routes[1], ZMCLI_ROUTE_BROADCAST, 0, 0x2, -1, 0x01);
    ASSERT_EQ(ZM_SetMsgRoutes(v, routes, 2), ZM_ERROR_OK);
    ZM_MessageRouteTypeDef rback[2];
    ASSERT_EQ(ZM_GetMsgRoutes(v, rback, 2), ZM_ERROR_OK);
    EXPECT_EQ(0, std::memcmp(rback, routes, sizeof routes));
    ZM_Close(v);
}

} // namespace
