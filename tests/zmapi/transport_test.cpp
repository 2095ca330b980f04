// The library's transport units in-process: the message queue, the IN-stream
// parser with reassembly and routing, pacing and bus status flags.
#include "tests/zmapi/local_device.h"

#include "zmapi/msgq.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace zm;
using namespace zm::testing;

namespace {

std::vector<uint8_t> record_of_len(uint16_t len, uint8_t fill) {
    std::vector<uint8_t> r(8 + len, fill);
    r[0] = ZM_DATA_TYPE_CAN;
    r[1] = 0;
    r[2] = static_cast<uint8_t>(len);
    r[3] = static_cast<uint8_t>(len >> 8);
    return r;
}

bool put(msgq& q, const std::vector<uint8_t>& rec) {
    uint8_t* p = Q_BeginWrite(&q, static_cast<int32_t>(rec.size()));
    if (!p) return false;
    std::memcpy(p, rec.data(), rec.size());
    Q_EndWrite(&q);
    return true;
}

} // namespace

TEST(MsgQueue, RecordsSurviveManyWrapsInOrder) {
    constexpr int32_t kSize = 1000;
    std::vector<uint8_t> buf(kSize + kQueueSlack);
    msgq q;
    Q_Init(&q, buf.data(), kSize);
    uint8_t next_write = 0, next_read = 0;
    int wrote = 0, read = 0;
    for (int round = 0; round < 500; ++round) {
        // Mixed sizes so the wrap point lands everywhere.
        for (int k = 0; k < 3; ++k) {
            uint16_t len = static_cast<uint16_t>(8 + (round * 7 + k * 13) % 81);
            if (!put(q, record_of_len(len, next_write))) break;
            ++next_write;
            ++wrote;
        }
        for (int k = 0; k < 2 + round % 2; ++k) {
            uint8_t* r = Q_BeginReadMsg(&q);
            if (!r) break;
            EXPECT_EQ(r[8], next_read) << "round " << round;
            ++next_read;
            ++read;
            Q_EndRead(&q);
        }
    }
    while (uint8_t* r = Q_BeginReadMsg(&q)) {
        EXPECT_EQ(r[8], next_read++);
        Q_EndRead(&q);
        ++read;
    }
    EXPECT_EQ(read, wrote);
    EXPECT_GT(wrote, 500);
}

TEST(MsgQueue, FullQueueRefusesAndNeverOverwritesUnreadData) {
    std::vector<uint8_t> buf(256 + kQueueSlack);
    msgq q;
    Q_Init(&q, buf.data(), 256);
    int n = 0;
    while (put(q, record_of_len(24, static_cast<uint8_t>(n)))) ++n;
    EXPECT_EQ(n, 8);  // 8 x 32 = 256 fits exactly, the 9th is refused
    for (int i = 0; i < n; ++i) {
        uint8_t* r = Q_BeginReadMsg(&q);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r[8], i);
        Q_EndRead(&q);
    }
    EXPECT_EQ(Q_BeginReadMsg(&q), nullptr);
}

TEST(MsgQueue, CorruptHeaderResetsTheQueue) {
    std::vector<uint8_t> buf(256 + kQueueSlack);
    msgq q;
    Q_Init(&q, buf.data(), 256);
    ASSERT_TRUE(put(q, record_of_len(8, 1)));
    buf[2] = 0;  // len 0 means corruption
    buf[3] = 0;
    EXPECT_EQ(Q_BeginReadMsg(&q), nullptr);
    EXPECT_EQ(q.wpos, 0);
    EXPECT_EQ(q.rpos, 0);
}

TEST(MsgQueue, ReadMemTakesWholeRecordsUpToTheLimit) {
    std::vector<uint8_t> buf(1024 + kQueueSlack);
    msgq q;
    Q_Init(&q, buf.data(), 1024);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(put(q, record_of_len(16, static_cast<uint8_t>(i))));  // 24 bytes each
    int32_t n = 0;
    uint8_t* p = Q_BeginReadMem(&q, 60, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 48);  // two whole records; a third would cross 60
    Q_EndRead(&q);
    p = Q_BeginReadMem(&q, 0, &n);
    EXPECT_EQ(n, 72);
    EXPECT_EQ(p[8], 2);
    Q_EndRead(&q);
    EXPECT_EQ(Q_BeginReadMem(&q, 0, &n), nullptr);
}

class InStream : public ::testing::Test {
protected:
    void SetUp() override { ZM_Init(); }
    void TearDown() override { ZM_UnInit(); }
};

TEST_F(InStream, ReassemblesAtEverySplitOffsetAndRoutes) {
    // Records for slots 0 and 1, the device as a whole (127), a closed port
    // (5), a control record (type 15) and an FD frame.
    std::vector<uint8_t> stream;
    append(stream, can_record(0, 0x100, 8, 1));
    append(stream, can_record(1, 0x101, 2, 2));
    append(stream, can_record(ZM_DEVICE_CHANNEL, 0x102, 4, 3));
    append(stream, can_record(5, 0x103, 8, 4));
    std::vector<uint8_t> ctrl(8 + 12, 0);
    ctrl[0] = ZM_DATA_TYPE_CTRL;
    ctrl[2] = 12;
    append(stream, ctrl);
    append(stream, can_record(0, 0x104, 15, 5));

    for (size_t split = 0; split <= stream.size(); ++split) {
        LocalDevice local;
        local.open(0);
        local.open(1);
        local.open(ZM_SHARED_SLOT);
        parse_in_stream(local.dev.get(), stream.data(), static_cast<uint32_t>(split));
        parse_in_stream(local.dev.get(), stream.data() + split, static_cast<uint32_t>(stream.size() - split));
        auto s0 = local.drain_rx(0);
        auto s1 = local.drain_rx(1);
        auto s24 = local.drain_rx(ZM_SHARED_SLOT);
        ASSERT_EQ(s0.size(), 2u) << "split " << split;
        EXPECT_EQ(s0[0], can_record(0, 0x100, 8, 1)) << "split " << split;
        EXPECT_EQ(s0[1], can_record(0, 0x104, 15, 5)) << "split " << split;
        ASSERT_EQ(s1.size(), 1u) << "split " << split;
        EXPECT_EQ(s1[0], can_record(1, 0x101, 2, 2));
        ASSERT_EQ(s24.size(), 1u) << "split " << split;
        EXPECT_EQ(s24[0], can_record(ZM_DEVICE_CHANNEL, 0x102, 4, 3));
        EXPECT_EQ(local.dev->rx_undeliverable.load(), 1u) << "split " << split;
        EXPECT_EQ(local.dev->assembly.held, 0u);
    }
}

TEST_F(InStream, OneByteTransfersDeliverEachRecordOnce) {
    std::vector<uint8_t> stream;
    for (int i = 0; i < 20; ++i) append(stream, can_record(0, static_cast<uint32_t>(i), static_cast<uint8_t>(i % 16), i));
    LocalDevice local;
    local.open(0);
    for (uint8_t b : stream) parse_in_stream(local.dev.get(), &b, 1);
    auto got = local.drain_rx(0);
    ASSERT_EQ(got.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], can_record(0, i, static_cast<uint8_t>(i % 16), i));
}

TEST_F(InStream, OversizedHeaderDropsOnlyWhatCannotBeFramed) {
    LocalDevice local;
    local.open(0);
    // Held header with len > 88 across a transfer boundary: only the held
    // bytes go, the next transfer's records are delivered.
    std::vector<uint8_t> bad = {ZM_DATA_TYPE_CAN, 0, 200, 0, 0, 0};
    parse_in_stream(local.dev.get(), bad.data(), static_cast<uint32_t>(bad.size()));
    std::vector<uint8_t> next = {0, 0};
    append(next, can_record(0, 0x7, 8, 9));
    // The two bytes complete the bad header; then a good record follows.
    parse_in_stream(local.dev.get(), next.data(), static_cast<uint32_t>(next.size()));
    auto got = local.drain_rx(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], can_record(0, 0x7, 8, 9));

    // Inside one transfer a len > 88 header cannot be skipped: the rest of
    // that transfer is dropped and counted, what came before is kept.
    std::vector<uint8_t> stream;
    append(stream, can_record(0, 0x1, 8, 1));
    std::vector<uint8_t> huge(8 + 100, 0);
    huge[0] = ZM_DATA_TYPE_CAN;
    huge[2] = 100;
    append(stream, huge);
    parse_in_stream(local.dev.get(), stream.data(), static_cast<uint32_t>(stream.size()));
    got = local.drain_rx(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(local.dev->assembly_lost.load(), huge.size());
}

TEST_F(InStream, FullRxQueueCountsLostBytesAndKeepsWhatFit) {
    LocalDevice local;
    Channel* ch = local.open(0);
    const auto rec = can_record(0, 0x1, 8, 1);  // 24 bytes
    std::vector<uint8_t> stream;
    for (int i = 0; i < 2000; ++i) append(stream, rec);
    const size_t total = (kQueueBytes / rec.size()) + 100;
    size_t fed = 0;
    while (fed < total) {
        parse_in_stream(local.dev.get(), stream.data(), static_cast<uint32_t>(stream.size()));
        fed += 2000;
    }
    EXPECT_GT(ch->rx_lost_bytes.load(), 0u);
    EXPECT_EQ(ch->rx_bytes.load(), fed * rec.size());
    auto got = local.drain_rx(0);
    EXPECT_EQ(got.size() * rec.size() + ch->rx_lost_bytes.load(), fed * rec.size());
}

TEST_F(InStream, TransmitEventsAccountAndMatchListeners) {
    LocalDevice local;
    Channel* ch = local.open(0);
    const auto echo_a = can_record(0, 0x10, 8, 111, true, 3);
    const auto echo_b = can_record(0, 0x11, 8, 222, true, 9);  // nobody waits for tag 9
    ch->txb = 48;
    auto l = std::make_shared<Listener>();
    l->seq = 3;
    {
        std::lock_guard<std::mutex> lock(g().tef_lock);
        ch->listeners.emplace(std::thread::id(), l);
    }
    std::vector<uint8_t> stream = echo_a;
    append(stream, echo_b);
    parse_in_stream(local.dev.get(), stream.data(), static_cast<uint32_t>(stream.size()));
    EXPECT_EQ(ch->tefb.load(), 48);
    EXPECT_EQ(ch->tef_count.load(), 2u);
    ASSERT_EQ(l->timestamps.size(), 1u);
    EXPECT_EQ(l->timestamps.front(), 111u);
    EXPECT_TRUE(l->event.try_consume());
    // The unmatched event is an ordinary received record with the echo flag.
    auto got = local.drain_rx(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], echo_b);
}

TEST_F(InStream, EchoRequestQueuesTheConfirmedFrameOnce) {
    LocalDevice local;
    Channel* ch = local.open(0);
    ch->txb = 48;
    auto echo = can_record(0, 0x10, 8, 5, true, 4);
    echo[12 + 2] |= 0x02;  // ctrl bit 17: also deliver to the receive queue
    auto l = std::make_shared<Listener>();
    l->seq = 4;
    {
        std::lock_guard<std::mutex> lock(g().tef_lock);
        ch->listeners.emplace(std::thread::id(), l);
    }
    parse_in_stream(local.dev.get(), echo.data(), static_cast<uint32_t>(echo.size()));
    EXPECT_EQ(local.drain_rx(0).size(), 1u);
    // Without a matching listener the same record is queued once, not twice.
    auto other = echo;
    other[12 + 1] = static_cast<uint8_t>((other[13] & 0x01) | (9 << 1));  // tag 9
    parse_in_stream(local.dev.get(), other.data(), static_cast<uint32_t>(other.size()));
    EXPECT_EQ(local.drain_rx(0).size(), 1u);
}

TEST_F(InStream, NoEventModeDiscardsEchoes) {
    LocalDevice local;
    Channel* ch = local.open(0);
    ch->mode = ZM_CAN_MODE_NORMAL | ZM_MODE_NO_TX_EVENTS;
    auto echo = can_record(0, 0x10, 8, 5, true, 4);
    parse_in_stream(local.dev.get(), echo.data(), static_cast<uint32_t>(echo.size()));
    EXPECT_TRUE(local.drain_rx(0).empty());
    EXPECT_EQ(ch->tef_count.load(), 0u);
}

// Stamps judged against a fence raised at device time `fence`: whatever the
// 32-bit clock wrapped to, a record of the new user is stamped no later than
// the host time elapsed since (plus drift); everything else is older.
TEST(StaleFence, RecordsStampedBeforeTheOpenAcrossTheClockWrap) {
    constexpr int64_t kFrom = 5'000'000;  // host µs when the device time was asked
    struct Case {
        uint32_t fence, ts;
        int64_t elapsed_us;
        bool stale;
    } cases[] = {
        {1000, 999, 0, true},
        {1000, 1000, 0, false},
        {1000, 1000 + 250'000, 250'000, false},
        {1000, 1000 + 900'000, 10, false},  // device clock ahead within the drift allowance
        {1000, 0, 10, true},
        {0xFFFFFF00u, 0x00000010u, 1000, false},  // wrapped since the open
        {0xFFFFFF00u, 0xFFFFFE00u, 1000, true},
        {0x00000100u, 0xFFFFFFF0u, 1000, true},   // stamped before a wrap that the open followed
        {0x00000100u, 0x80000100u, 1000, true},   // 36 minutes off either way: not this user's
    };
    for (const auto& c : cases)
        EXPECT_EQ(predates_fence(c.fence, kFrom, c.ts, kFrom + c.elapsed_us), c.stale)
            << std::hex << "fence " << c.fence << " ts " << c.ts << std::dec << " after " << c.elapsed_us << " us";
}

// The parser drops what predates the slot's fence before any accounting or
// listener sees it; other slots and later records are untouched, and once
// the fence has stood its time it falls.
TEST_F(InStream, FencedSlotDropsStaleRecordsBeforeListenersSeeThem) {
    LocalDevice local;
    Channel* ch = local.open(0);
    local.open(1);
    const uint32_t fence = 50'000;
    arm_fence(ch, fence, platform::monotonic_us());
    ch->txb = 24;
    auto l = std::make_shared<Listener>();
    l->seq = 0;
    {
        std::lock_guard<std::mutex> lock(g().tef_lock);
        ch->listeners.emplace(std::thread::id(), l);
    }
    std::vector<uint8_t> stream;
    append(stream, can_record(0, 0x10, 8, fence - 10, true, 0));  // a previous user's event, same tag
    append(stream, can_record(0, 0x11, 8, fence - 5));             // a frame received before the open
    append(stream, can_record(1, 0x12, 8, fence - 5));             // another slot: no fence
    append(stream, can_record(0, 0x13, 8, fence + 5));
    parse_in_stream(local.dev.get(), stream.data(), static_cast<uint32_t>(stream.size()));
    EXPECT_TRUE(l->timestamps.empty());
    EXPECT_EQ(ch->tefb.load(), 0);
    EXPECT_EQ(ch->stale_records.load(), 2u);
    auto got = local.drain_rx(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], can_record(0, 0x13, 8, fence + 5));
    EXPECT_EQ(local.drain_rx(1).size(), 1u);

    auto fresh_echo = can_record(0, 0x10, 8, fence + 20, true, 0);
    parse_in_stream(local.dev.get(), fresh_echo.data(), static_cast<uint32_t>(fresh_echo.size()));
    ASSERT_EQ(l->timestamps.size(), 1u);
    EXPECT_EQ(l->timestamps.front(), fence + 20);

    // A fence raised long ago has fallen: the same old stamp is delivered.
    arm_fence(ch, fence, platform::monotonic_us() - kFenceUs - 1);
    auto old = can_record(0, 0x11, 8, fence - 5);
    parse_in_stream(local.dev.get(), old.data(), static_cast<uint32_t>(old.size()));
    EXPECT_EQ(local.drain_rx(0).size(), 1u);
    EXPECT_EQ(ch->fence_from_us.load(), 0);
}

TEST(Pacing, TableByProductId) {
    struct Case {
        uint16_t pid;
        bool udp;
        int32_t override_bytes;
        Pacing want;
    } cases[] = {
        {0x5021, true, 0, {65536, 1280}},   // UDP wins over the product id
        {0x6083, false, 0, {24000, 12000}}, // interface kind 3
        {0x5021, false, 0, {2048, 256}},    // family 5
        {0xC011, false, 0, {256, 128}},     // one channel, kind 1
        {0xC012, false, 0, {2048, 256}},    // one channel, other kind
        {0xC0A1, false, 0, {4096, 512}},    // bit 7 set
        {0xC021, false, 0, {20480, 512}},   // anything else
        {0x6083, false, 4000, {4000, 2000}},// user override: batch is half
    };
    for (const auto& c : cases) {
        Pacing p = pacing_for(c.pid, c.udp, c.override_bytes);
        EXPECT_EQ(p.max_in_flight, c.want.max_in_flight) << std::hex << c.pid;
        EXPECT_EQ(p.batch, c.want.batch) << std::hex << c.pid;
    }
}

TEST(StatusFlags, CanTable) {
    const uint32_t fw26 = 0x02060000u, fw24 = 0x02040B00u;
    struct Case {
        ZM_CanStatusInfoTypeDef st;
        uint32_t fw;
        bool txfull;
        ZM_StatusTypeDef want;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, fw26, false, 0},
        {{0, 0, 0, 0, 0, 0, 1, 0}, fw26, false, ZM_ERROR_BUSLIGHT},
        {{0, 0, 0, 0, 0, 0, 0, 5}, fw26, false, ZM_ERROR_BUSLIGHT},
        {{0, 0, 0, 0, 1, 0, 96, 0}, fw26, false, ZM_ERROR_BUSHEAVY},
        {{0, 0, 1, 0, 0, 0, 128, 0}, fw26, false, ZM_ERROR_BUSPASSIVE},
        {{0, 0, 0, 1, 0, 1, 0, 128}, fw26, false, ZM_ERROR_BUSPASSIVE | ZM_ERROR_BUSHEAVY},
        {{1, 0, 0, 0, 0, 0, 255, 0}, fw26, false, ZM_ERROR_BUSOFF},
        {{1, 0, 0, 0, 0, 0, 255, 0}, fw26, true, ZM_ERROR_BUSOFF | ZM_ERROR_QXMTFULL},
        {{1, 1, 0, 0, 0, 0, 0, 0}, fw26, false, ZM_ERROR_BUSOFF | ZM_ERROR_ILLCONFIG},
        {{1, 1, 0, 0, 0, 0, 0, 0}, fw24, false, ZM_ERROR_BUSOFF},  // no config flag before 2.4.12
        {{1, 0, 1, 0, 1, 0, 255, 0}, fw26, false, ZM_ERROR_BUSOFF | ZM_ERROR_BUSPASSIVE | ZM_ERROR_BUSHEAVY},
        {{0, 0, 0, 0, 0, 0, 0, 0}, fw26, true, ZM_ERROR_QXMTFULL},
    };
    int i = 0;
    for (const auto& c : cases) EXPECT_EQ(can_status_flags(c.st, c.fw, c.txfull), c.want) << "case " << i++;

    EXPECT_EQ(lin_status_flags({0, 0, 1, 0, 0, 0, 0, 0}, false), ZM_ERROR_ANYBUSERR);
    EXPECT_EQ(lin_status_flags({0, 0, 1, 1, 0, 0, 0, 0}, true),
              ZM_ERROR_ANYBUSERR | ZM_ERROR_ILLCONFIG | ZM_ERROR_QXMTFULL);
    EXPECT_EQ(lin_status_flags({0, 0, 0, 0, 1, 1, 9, 9}, false), 0u);
}
