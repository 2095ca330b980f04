// LIN slave responses against the simulated analyzer: a slave primed from the
// response table answers a master's headers; the task record itself, written
// to the device, makes the device answer on its own.
#include "commands/bus/zmcli_lin.h"
#include "commands/bus/zmcli_txtask.h"
#include "sim/harness.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One LIN analyzer with two ports on bus L.
const char* kLinBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "lin2", "pid": "0x1021", "serial": "10358", "uid": "5A4D00000003",
     "firmware": "2.6.0.0", "ports": [{"bus": "L"}, {"bus": "L"}]}
  ]
})";

class LinResponses : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(sim_.start(ZMSIM_PATH, kLinBench, &err)) << err;
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
        ZM_ChannelInfoTypeDef entries[8];
        int32_t count = 8;
        ASSERT_EQ(ZM_Enumerate(entries, &count), ZM_ERROR_OK);
        ASSERT_GE(count, 2);
        ASSERT_EQ(std::string(entries[0].sn, 5), "10358");
        slave_ = open(entries[1], ZM_LIN_MODE_SLAVE);
        master_ = open(entries[0], ZM_LIN_MODE_MASTER);
        ASSERT_NE(slave_, nullptr);
        ASSERT_NE(master_, nullptr);
    }
    void TearDown() override {
        if (master_) ZM_Close(master_);
        if (slave_) ZM_Close(slave_);
        ZM_UnInit();
        sim_.stop();
    }

    static ZM_ChannelHandle open(const ZM_ChannelInfoTypeDef& e, uint16_t mode) {
        uint16_t tres = 0, voltage = 0;
        zmcli_parse_lin_tres(nullptr, mode, &tres);
        zmcli_parse_lin_voltage(nullptr, mode, &voltage);
        return zmcli_open_lin_channel_info(&e, 19200, mode, tres, voltage, 0x22, ZMCLI_LIN_CHECKSUM_CLASSIC);
    }

    // One master read; the outcome and the received record.
    uint32_t master_read(uint8_t id, int length, uint8_t model, ZM_LinMessageTypeDef* rx) {
        ZM_NotificationHandle event = nullptr;
        ZM_GetNotification(master_, &event);
        ZMCLI_LinResult result;
        std::memset(&result, 0, sizeof result);
        ZMCLI_LinTransferStats stats;
        std::memset(&stats, 0, sizeof stats);
        stats.results = &result;
        stats.result_capacity = 1;
        ZM_ClearBuffer(master_);
        zmcli_lin_transfer(master_, event, ZMCLI_LIN_OP_MASTER_READ, id, nullptr, length, model, 1, 0, 500, &stats);
        if (rx) *rx = result.frame.payload.lin;
        return result.outcome;
    }

    zm::sim::SimProcess sim_;
    ZM_ChannelHandle slave_ = nullptr;
    ZM_ChannelHandle master_ = nullptr;
};

TEST_F(LinResponses, PrimedSlaveAnswersEnabledTasksOnly) {
    const uint8_t classic_data[] = {0x01, 0x02, 0x03, 0x04};
    const uint8_t enhanced_data[] = {0x05, 0x06};
    ZM_TxTaskTypeDef tasks[4];
    zmcli_init_lin_response_task(&tasks[0], 0x21, classic_data, 4, ZMCLI_LIN_CHECKSUM_CLASSIC, 0xFFFF);
    const uint8_t good = zmcli_init_lin_response_task(&tasks[1], 0x22, enhanced_data, 2, ZMCLI_LIN_CHECKSUM_ENHANCED,
                                                      ZMCLI_TASK_ROUNDS_UNLIMITED);
    EXPECT_EQ(good, zmcli_lin_checksum(enhanced_data, 2, 0x22, ZMCLI_LIN_CHECKSUM_ENHANCED));
    // A response whose checksum byte is given (deliberately wrong here).
    tasks[1].raw[ZMCLI_TASK_OFF_FLAGS] |= ZMCLI_LIN_TASK_CHECKSUM_GIVEN;
    tasks[1].raw[ZMCLI_TASK_OFF_ID + 1] = static_cast<uint8_t>(good ^ 0xFF);
    // In use but not enabled, and a free slot: neither may answer.
    zmcli_init_lin_response_task(&tasks[2], 0x23, classic_data, 4, ZMCLI_LIN_CHECKSUM_CLASSIC, 1);
    tasks[2].raw[ZMCLI_TASK_OFF_FLAGS] &= static_cast<uint8_t>(~ZMCLI_LIN_TASK_RESPOND);
    std::memset(&tasks[3], 0, sizeof tasks[3]);
    tasks[3].raw[ZMCLI_TASK_OFF_FLAGS] = ZMCLI_LIN_TASK_RESPOND;
    tasks[3].raw[ZMCLI_TASK_OFF_ID] = 0x24;

    ASSERT_EQ(zmcli_prime_lin_response_tasks(slave_, tasks, 4), 0u);

    ZM_LinMessageTypeDef rx{};
    EXPECT_EQ(master_read(0x21, 4, ZMCLI_LIN_CHECKSUM_CLASSIC, &rx), ZMCLI_LIN_OK);
    EXPECT_EQ(std::vector<uint8_t>(rx.data, rx.data + 4), std::vector<uint8_t>(classic_data, classic_data + 4));
    // The given checksum went out as given: the master sees a checksum error.
    EXPECT_NE(master_read(0x22, 2, ZMCLI_LIN_CHECKSUM_ENHANCED, &rx), ZMCLI_LIN_OK);
    EXPECT_NE(rx.err & 0x08, 0) << "error byte 0x" << std::hex << int(rx.err);
    EXPECT_EQ(master_read(0x23, 4, ZMCLI_LIN_CHECKSUM_CLASSIC, nullptr), ZMCLI_LIN_NO_RESPONSE);
    EXPECT_EQ(master_read(0x24, 1, ZMCLI_LIN_CHECKSUM_CLASSIC, nullptr), ZMCLI_LIN_NO_RESPONSE);
}

TEST_F(LinResponses, TaskRecordWrittenToTheDeviceAnswersOnItsOwn) {
    // The device reads the record's layout itself: identifier at 12, length
    // at 3, enhanced flag, data at 64.
    const uint8_t data[] = {0xA1, 0xB2, 0xC3};
    ZM_TxTaskTypeDef table[ZM_MAX_TASKS];
    std::memset(table, 0, sizeof table);
    zmcli_init_lin_response_task(&table[0], 0x3A, data, 3, ZMCLI_LIN_CHECKSUM_ENHANCED, ZMCLI_TASK_ROUNDS_UNLIMITED);
    ASSERT_EQ(ZM_SetTxTasks(slave_, table, ZM_MAX_TASKS), ZM_ERROR_OK);
    ZM_LinMessageTypeDef rx{};
    EXPECT_EQ(master_read(0x3A, 3, ZMCLI_LIN_CHECKSUM_ENHANCED, &rx), ZMCLI_LIN_OK);
    EXPECT_EQ(std::vector<uint8_t>(rx.data, rx.data + 3), std::vector<uint8_t>(data, data + 3));
    EXPECT_EQ(rx.checksum, zmcli_lin_checksum(data, 3, 0x3A, ZMCLI_LIN_CHECKSUM_ENHANCED));
}

} // namespace
