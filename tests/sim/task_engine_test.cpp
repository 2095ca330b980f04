// The device's transmit task engine on a hand-moved clock: pattern tasks
// built by zmcli's own record builder, LIN master header tasks as the
// daemon's system schedule loads them, and the configured device properties.
#include "commands/bus/zmcli_lin.h"
#include "commands/bus/zmcli_txtask.h"
#include "sim/config.h"
#include "sim/model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

using namespace zm::sim;

namespace {

constexpr uint8_t kIn = 0xC0, kOut = 0x40;

struct Seen {
    // Model time when the frame completed on the bus, in microseconds.
    int64_t t_us;
    ZM_DataTypeDef rec;
};

// One CAN FD device on bus A, port 0 sending; a tap on A records what
// completes there with the model time.
struct CanTasks : ::testing::Test {
    World w;
    Device* d = nullptr;
    std::vector<Seen> seen;
    void SetUp() override {
        DeviceConfig c;
        c.name = "fd";
        c.pid = 0x5021;
        c.serial = "10356";
        c.uid = "5A4D00000001";
        c.ports = {PortConfig{0, "A"}, PortConfig{0, "B"}};
        d = &w.add_device(c);
        // Only port 0 is opened. The tap on bus A sees what it sends.
        ASSERT_EQ(d->control(kOut, 0xC0, ZM_CAN_MODE_NORMAL, 0, nullptr, 0), 0);
        w.add_tap("A", [this](const BusFrame& f) { seen.push_back({w.now(), f.record}); });
    }
    // Builds the task from its spec, writes it to a slot of port 0, and then commits. Writing
    // alone does not start a task, so the commit is needed.
    void write(unsigned slot, const ZMCLI_TxTaskSpec& s) {
        ZM_TxTaskTypeDef t;
        zmcli_build_can_task(&s, &t);
        ASSERT_EQ(d->control(kOut, 0xC9, static_cast<uint16_t>(slot), 0, t.raw, 128), 128);
        ASSERT_EQ(d->control(kOut, 0xFE, 0x2222, 0, nullptr, 0), 0);   // commit: the task starts
    }
    void run_ms(int ms) {
        // Advances one millisecond per step, so due times are checked at every whole millisecond.
        for (int i = 0; i < ms; i++) w.set_now(w.now() + 1000);
    }
    // Spec defaults: zeroed fields, rounds 0xFFFF, a 32-bit field, and a range of the whole 32
    // bits with step 1. With rounds 0xFFFF the task keeps sending until it is removed, which the
    // rounds test relies on.
    static ZMCLI_TxTaskSpec spec(uint8_t type, uint32_t id, uint16_t cycle) {
        ZMCLI_TxTaskSpec s;
        std::memset(&s, 0, sizeof s);
        s.type = type;
        s.id = id;
        s.cycle = cycle;
        s.rounds = 0xFFFF;
        s.length = -1;
        s.nbits = 32;
        s.max = 0xFFFFFFFF;
        s.step = 1;
        return s;
    }
    // Decodes the identifier as extended or standard according to the record's IDE bit.
    uint32_t id_of(const Seen& s) const {
        const uint32_t ctrl = s.rec.payload.can.ctrl.value;
        return ZM_CanIdDecode(s.rec.payload.can.id.value, (ctrl & ZM_CAN_CTRL_IDE) != 0);
    }
};

TEST_F(CanTasks, TasksWrittenBetweenCommitsStartTogetherAtTheClosingCommit) {
    // The host's writes take time; the tasks of one table still keep their
    // offsets because nothing starts before the commit.
    ZMCLI_TxTaskSpec a = spec(ZMCLI_TASK_FIXED, 0x10, 20), b = spec(ZMCLI_TASK_FIXED, 0x11, 20);
    a.delay = 5;
    b.delay = 10;
    ZM_TxTaskTypeDef ta, tb;
    zmcli_build_can_task(&a, &ta);
    zmcli_build_can_task(&b, &tb);
    // This commit comes before any write. The writes that follow do not start until the next
    // commit.
    ASSERT_EQ(d->control(kOut, 0xFE, 0x2222, 0, nullptr, 0), 0);
    ASSERT_EQ(d->control(kOut, 0xC9, 0, 0, ta.raw, 128), 128);
    run_ms(3);
    ASSERT_EQ(d->control(kOut, 0xC9, 1, 0, tb.raw, 128), 128);
    run_ms(30);
    EXPECT_TRUE(seen.empty());   // written, not committed
    const int64_t commit = w.now();
    ASSERT_EQ(d->control(kOut, 0xFE, 0x2222, 0, nullptr, 0), 0);
    run_ms(40);
    std::vector<std::pair<uint32_t, int64_t>> got;
    // Times are taken from the closing commit and cut to whole milliseconds.
    for (const Seen& x : seen) got.emplace_back(id_of(x), (x.t_us - commit) / 1000);
    // Frame ends land within the millisecond after each due time.
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int64_t>>{{0x10, 5}, {0x11, 10}, {0x10, 25}, {0x11, 30}}));
}

TEST_F(CanTasks, IncrementingDataAndIdentifierWrapAtTheirMaximum) {
    ZMCLI_TxTaskSpec data = spec(ZMCLI_TASK_INCDATA, 0x100, 10);
    // Start bit 8 with 8 bits puts the field in payload byte 1 and leaves byte 0 untouched.
    data.start_bit = 8;
    data.nbits = 8;
    data.min = 0xFC;
    data.max = 0xFF;
    data.step = 1;
    write(0, data);
    run_ms(100);
    std::vector<int> bytes;
    for (const Seen& s : seen) {
        EXPECT_EQ(s.rec.payload.can.payload[0], 0);   // only the field changes
        bytes.push_back(s.rec.payload.can.payload[1]);
    }
    // A 10 ms cycle over 100 ms gives sends at 0, 10, …, 100 ms, which is 11 frames. After 0xFF
    // the value returns to 0xFC.
    EXPECT_EQ(bytes, (std::vector<int>{0xFC, 0xFD, 0xFE, 0xFF, 0xFC, 0xFD, 0xFE, 0xFF, 0xFC, 0xFD, 0xFE}));

    seen.clear();
    ZMCLI_TxTaskSpec ids = spec(ZMCLI_TASK_INCID, 0x18DAF100, 5);
    ids.flags = ZMCLI_FRAME_IDE;
    ids.min = 0x18DAF100;
    ids.max = 0x18DAF10F;
    // With step 5 the identifier goes 0x…00, 05, 0A, 0F. Adding 5 once more would pass the
    // maximum, so it wraps to the minimum. A 5 ms cycle over 30 ms gives 7 frames.
    ids.step = 5;
    write(0, ids);
    run_ms(30);
    std::vector<uint32_t> got;
    for (const Seen& s : seen) {
        EXPECT_TRUE(s.rec.payload.can.ctrl.value & ZM_CAN_CTRL_IDE);
        got.push_back(id_of(s));
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{0x18DAF100, 0x18DAF105, 0x18DAF10A, 0x18DAF10F, 0x18DAF100, 0x18DAF105,
                                          0x18DAF10A}));
}

TEST_F(CanTasks, RandomValuesStayInsideTheirBoundsAndVary) {
    ZMCLI_TxTaskSpec r = spec(ZMCLI_TASK_RANDOM, 0x200, 1);
    r.start_bit = 16;
    // Start bit 16 with 12 bits covers payload byte 2 and the low nibble of byte 3, which is how v
    // is put back together below.
    r.nbits = 12;
    r.min = 0x100;
    r.max = 0x1FF;
    write(0, r);
    run_ms(200);
    std::set<uint32_t> values, ids;
    for (const Seen& s : seen) {
        const uint8_t* p = s.rec.payload.can.payload;
        ASSERT_EQ(id_of(s), 0x200u);
        const uint32_t v = p[2] | ((p[3] & 0x0F) << 8);
        EXPECT_GE(v, 0x100u);
        EXPECT_LE(v, 0x1FFu);
        EXPECT_EQ(p[0] | p[1] | (p[3] & 0xF0), 0);   // bits outside the field stay zero
        values.insert(v);
    }
    uint8_t zero[128] = {};
    // Writing an all-zero task to slot 0 removes the random-data task before the identifier test.
    ASSERT_EQ(d->control(kOut, 0xC9, 0, 0, zero, 128), 128);
    seen.clear();
    // Random identifiers with no IDE flag must stay within the 11-bit range.
    write(1, spec(ZMCLI_TASK_RANDOMID, 0, 1));
    run_ms(200);
    for (const Seen& s : seen) {
        EXPECT_LE(id_of(s), 0x7FFu);
        ids.insert(id_of(s));
    }
    // About 200 one-millisecond sends should give more than 20 distinct values, showing that they
    // vary.
    EXPECT_GT(values.size(), 20u);
    EXPECT_GT(ids.size(), 20u);
}

TEST_F(CanTasks, DelayCycleAndRoundsAreExact) {
    ZMCLI_TxTaskSpec s = spec(ZMCLI_TASK_FIXED, 0x321, 20);
    s.delay = 7;
    s.rounds = 5;
    // Time is captured before write(), which consumes no model time, so the sends fall exactly at
    // 7, 27, 47, 67 and 87 ms.
    const int64_t start = w.now();
    write(3, s);
    run_ms(400);
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i].t_us - start, (7 + 20 * static_cast<int64_t>(i)) * 1000);

    // A removed task stops; a one-shot (cycle 0) sends once.
    seen.clear();
    s.rounds = 0xFFFF;
    s.delay = 0;
    // Rewriting slot 3 with endless rounds and no delay starts the task again.
    write(3, s);
    run_ms(50);
    const size_t before = seen.size();
    EXPECT_GE(before, 2u);
    uint8_t zero[128] = {};
    // An all-zero task in slot 3 removes it, and the count stops growing.
    ASSERT_EQ(d->control(kOut, 0xC9, 3, 0, zero, 128), 128);
    run_ms(200);
    EXPECT_EQ(seen.size(), before);
    s.cycle = 0;
    // With cycle 0 the task in slot 4 sends exactly once.
    write(4, s);
    run_ms(200);
    EXPECT_EQ(seen.size(), before + 1);
}

TEST_F(CanTasks, TablesSurviveModeChangesButNotAReset) {
    write(0, spec(ZMCLI_TASK_FIXED, 0x10, 10));
    run_ms(30);
    EXPECT_FALSE(seen.empty());
    // Closing a standalone channel puts the port in configuration mode: the
    // task stays in the table and sends again once the port is back on.
    ASSERT_EQ(d->control(kOut, 0xC0, ZM_CAN_MODE_CONFIG, 0, nullptr, 0), 0);
    seen.clear();
    run_ms(50);
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(d->control(kOut, 0xC0, ZM_CAN_MODE_NORMAL, 0, nullptr, 0), 0);
    run_ms(50);
    EXPECT_FALSE(seen.empty());
    uint8_t back[128];
    // Reads slot 0 of port 0 back. Its first byte is the task type that was written.
    ASSERT_EQ(d->control(kIn, 0xD9, 0, 0, back, 128), 128);
    EXPECT_EQ(back[0], ZMCLI_TASK_FIXED);

    // Reboot: gone for 300 ms, back with empty tables, nothing runs.
    ASSERT_EQ(d->control(kOut, 0xFE, 0xAA55, 0, nullptr, 0), 0);
    run_ms(400);
    ASSERT_TRUE(d->present());
    // After the reboot the port has to be opened again, and with empty tables it still sends
    // nothing.
    ASSERT_EQ(d->control(kOut, 0xC0, ZM_CAN_MODE_NORMAL, 0, nullptr, 0), 0);
    seen.clear();
    run_ms(100);
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(d->control(kIn, 0xD9, 0, 0, back, 128), 128);
    EXPECT_EQ(back[0], 0);
}

// A LIN master (port 0) and a slave (port 1) on bus L; the master's table
// holds the system schedule the daemon compiles: write 0x10 at 10 ms, read
// 0x11 at 20 ms (answered by the slave's response task), sync-break at 40 ms,
// period 60 ms.
TEST(LinHeaderTasks, ScheduleSendsHeadersAtTheirOffsetsAndSlaveAnswers) {
    World w;
    DeviceConfig c;
    c.name = "lin";
    c.pid = 0x1021;
    c.serial = "10358";
    c.uid = "5A4D00000003";
    // Both ports sit on the same bus, L, so the master's headers reach the slave port.
    c.ports = {PortConfig{ZM_CAP_LIN, "L"}, PortConfig{ZM_CAP_LIN, "L"}};
    Device& d = w.add_device(c);
    ASSERT_EQ(d.control(kOut, 0xC0, ZM_LIN_MODE_MASTER, 0, nullptr, 0), 0);
    ASSERT_EQ(d.control(kOut, 0xC0, ZM_LIN_MODE_SLAVE, 1, nullptr, 0), 0);

    const uint8_t wdata[] = {0xA1, 0xA2};
    const uint8_t rdata[] = {0xB1, 0xB2, 0xB3};
    ZM_TxTaskTypeDef answer;
    // The slave answers header 0x11 with three bytes and an enhanced checksum. Its table runs
    // after the commit on port 1.
    zmcli_init_lin_response_task(&answer, 0x11, rdata, 3, ZMCLI_LIN_CHECKSUM_ENHANCED, 0xFFFF);
    ASSERT_EQ(d.control(kOut, 0xC9, 0, 1, answer.raw, 128), 128);
    ASSERT_EQ(d.control(kOut, 0xFE, 0x2222, 1, nullptr, 0), 0);

    ZM_TxTaskTypeDef sched[3];
    // For the write header 0x10, the master's task carries the two data bytes itself.
    zmcli_init_lin_response_task(&sched[0], 0x10, wdata, 2, ZMCLI_LIN_CHECKSUM_CLASSIC, 0xFFFF);
    zmcli_init_lin_response_task(&sched[1], 0x11, nullptr, 3, ZMCLI_LIN_CHECKSUM_ENHANCED, 0xFFFF);
    // Clearing the respond flag makes the master send only the header for 0x11, so the slave's
    // task supplies the data.
    sched[1].raw[ZMCLI_TASK_OFF_FLAGS] &= static_cast<uint8_t>(~ZMCLI_LIN_TASK_RESPOND);
    zmcli_init_lin_response_task(&sched[2], 0x3C, nullptr, 0, ZMCLI_LIN_CHECKSUM_CLASSIC, 0xFFFF);
    // Only the sync-break flag is left for the third entry.
    sched[2].raw[ZMCLI_TASK_OFF_FLAGS] = ZMCLI_LIN_TASK_SYNC_BREAK;
    const uint16_t offsets[] = {10, 20, 40};
    const int64_t start = w.now();
    for (int i = 0; i < 3; i++) {
        zmcli_task_set_u16(sched[i], ZMCLI_TASK_OFF_DELAY, offsets[i]);
        zmcli_task_set_u16(sched[i], ZMCLI_TASK_OFF_CYCLE, 60);
        ASSERT_EQ(d.control(kOut, 0xC9, static_cast<uint16_t>(i), 0, sched[i].raw, 128), 128);
    }
    ASSERT_EQ(d.control(kOut, 0xFE, 0x2222, 0, nullptr, 0), 0);
    struct Rx {
        int64_t t_ms;
        unsigned port;
        ZM_LinMessageTypeDef m;
    };
    std::vector<Rx> rx;
    // Each millisecond drains up to 8192 bytes of queued records from the device.
    for (int ms = 1; ms <= 125; ms++) {
        w.set_now(start + ms * 1000);
        std::vector<uint8_t> bytes(8192);
        const size_t n = d.read_in(bytes.data(), bytes.size());
        for (size_t pos = 0; pos + ZM_HEADER_SIZE <= n;) {
            ZM_DataTypeDef r{};
            // The header is copied first, to learn r.len. Only then is the full record copied, so
            // the copy never reads past the record.
            std::memcpy(&r, bytes.data() + pos, ZM_HEADER_SIZE);
            std::memcpy(&r, bytes.data() + pos, ZM_HEADER_SIZE + r.len);
            pos += ZM_HEADER_SIZE + r.len;
            ASSERT_FALSE(r.type & ZM_DATA_FLAG_ECHO) << "device tasks give no transmit events";
            // The port number is built from group and source channel as group × 16 + schn.
            rx.push_back({ms, r.group * 16u + r.schn, r.payload.lin});
        }
    }
    // Slave's view (port 1): each header with what went on the wire.
    std::vector<Rx> slave;
    for (const Rx& r : rx)
        if (r.port == 1) slave.push_back(r);
    // Offsets 10, 20 and 40 with a 60 ms period give 70, 80 and 100 in the second period. The next
    // send, at 130 ms, is past the 125 ms loop.
    ASSERT_EQ(slave.size(), 6u);   // 10,20,40 then 70,80,100
    const int64_t want_t[] = {10, 20, 40, 70, 80, 100};
    for (int i = 0; i < 6; i++) EXPECT_EQ(slave[i].t_ms, want_t[i]) << i;
    for (int k = 0; k < 2; k++) {
        // The slave's records come in groups of three per period: write, read, sync break.
        const ZM_LinMessageTypeDef& wr = slave[3 * k].m;
        EXPECT_EQ(wr.id, 0x10);
        EXPECT_EQ(wr.ctrl & 0x0F, 2);
        EXPECT_EQ(wr.data[0], 0xA1);
        EXPECT_EQ(wr.data[1], 0xA2);
        // The write header uses the classic checksum and the read uses the enhanced one, matching
        // the flags given when the tasks were built.
        EXPECT_EQ(wr.checksum, lin_checksum(0x10, wdata, 2, false));
        const ZM_LinMessageTypeDef& rd = slave[3 * k + 1].m;
        EXPECT_EQ(rd.id, 0x11);
        EXPECT_EQ(rd.err & 0x7E, 0);
        EXPECT_EQ(rd.ctrl & 0x0F, 3);
        EXPECT_EQ(std::vector<uint8_t>(rd.data, rd.data + 3), std::vector<uint8_t>(rdata, rdata + 3));
        EXPECT_EQ(rd.checksum, lin_checksum(0x11, rdata, 3, true));
        const ZM_LinMessageTypeDef& sb = slave[3 * k + 2].m;
        EXPECT_EQ(sb.id, 0x3C);
        EXPECT_TRUE(sb.err & ZM_LIN_ERR_SYNC_BREAK);
        EXPECT_EQ(sb.ctrl & 0x0F, 0);
    }
    // The master sees the answer to its read.
    int master_reads = 0;
    for (const Rx& r : rx)
        if (r.port == 0 && r.m.id == 0x11 && r.m.data[0] == 0xB1) master_reads++;
    // One answer per period, so two within 125 ms.
    EXPECT_EQ(master_reads, 2);

    // Not a master any more: the schedule goes quiet.
    ASSERT_EQ(d.control(kOut, 0xC0, ZM_LIN_MODE_OFF, 0, nullptr, 0), 0);
    std::vector<uint8_t> bytes(8192);
    // This read drains whatever was queued before the mode change. The read after 300 ms must then
    // find nothing.
    d.read_in(bytes.data(), bytes.size());
    w.set_now(start + 300 * 1000);
    EXPECT_EQ(d.read_in(bytes.data(), bytes.size()), 0u);
}

TEST(DeviceProperties, ConfiguredValuesAnswerOthersKeepTheirDefault) {
    SimConfig c;
    std::string err;
    // Property keys may be written in decimal or hex: 0x41 is property 65.
    ASSERT_TRUE(parse_config("devices:\n  - {properties: {66: 8, 70: 0, 0x41: 32, 8: 1024}}\n  - {}\n", c, err)) << err;
    World w;
    Device& with = w.add_device(c.devices[0]);
    Device& without = w.add_device(c.devices[1]);
    auto prop = [](Device& d, uint16_t id) {
        // The buffer is prefilled, so bytes the device does not write do not read as zero. A stall
        // is returned as −1.
        uint8_t b[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        const int rc = d.control(kIn, 0xF4, id, 0, b, 4);
        return rc < 0 ? -1LL : static_cast<long long>(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24));
    };
    EXPECT_EQ(prop(with, 66), 8);
    EXPECT_EQ(prop(with, 70), 0);   // configured 0: reported as 0
    EXPECT_EQ(prop(with, 65), 32);
    EXPECT_EQ(prop(with, 8), 1024);
    EXPECT_EQ(prop(without, 66), -1);   // not configured: stalls as before
    EXPECT_EQ(prop(without, 8), 4096);  // free storage in kB: the default 4096 kB, empty
    // Rejected forms: a list instead of a map, a negative value, key 0, and a key that is not a
    // number. Each error must mention "properties".
    for (const char* bad : {"devices:\n  - {properties: [66]}\n", "devices:\n  - {properties: {66: -1}}\n",
                            "devices:\n  - {properties: {0: 1}}\n", "devices:\n  - {properties: {x: 1}}\n"}) {
        SimConfig b;
        EXPECT_FALSE(parse_config(bad, b, err)) << bad;
        EXPECT_NE(err.find("properties"), std::string::npos) << err;
    }
}

} // namespace
