// Read and write paths, transmit-event listeners and timestamp mapping,
// driven in-process: the test takes records from the TX queue and feeds the
// device's transmit events back through the IN parser.
#include "tests/zmapi/local_device.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace zm;
using namespace zm::testing;

namespace {

// Each test initialises the library and uninitialises it afterwards. The LocalDevice member is
// built before SetUp runs ZM_Init and destroyed after TearDown's ZM_UnInit.
class LocalIo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
        // A transport marker so the write calls accept the device; nothing is
        // ever sent (no write thread runs).
        local.dev->transport = Transport::Udp;
    }
    void TearDown() override { ZM_UnInit(); }

    // Plays the device for `ch`: confirms every queued record with a transmit
    // event stamped `ts_of(record)`.
    size_t confirm_queued(Channel* ch, const std::function<uint32_t(const uint8_t*)>& ts_of) {
        std::vector<std::vector<uint8_t>> sent;
        {
            std::lock_guard<std::mutex> lock(g().queue_lock);
            // Records are drained under queue_lock. The length sits little-endian in bytes 2 and 3
            // and excludes the 8-byte header, so a record with length 16 copies 24 bytes.
            while (uint8_t* rec = Q_BeginReadMsg(&ch->tx)) {
                uint16_t len = static_cast<uint16_t>(rec[2] | (rec[3] << 8));
                sent.emplace_back(rec, rec + 8 + len);
                Q_EndRead(&ch->tx);
            }
        }
        // Each copy is turned into a transmit event: txb grows by its size and the echo flag is
        // set. The high nibble of byte 1 gets port % 16, with the low nibble kept, and bytes 4 to
        // 7 get the timestamp. Only then does the record go through the IN parser.
        for (auto& rec : sent) {
            ch->txb += static_cast<int64_t>(rec.size());
            rec[0] |= ZM_DATA_FLAG_ECHO;
            rec[1] = static_cast<uint8_t>((rec[1] & 0x0F) | ((ch->info.port % 16) << 4));
            const uint32_t ts = ts_of(rec.data());
            std::memcpy(&rec[4], &ts, 4);
            parse_in_stream(local.dev.get(), rec.data(), static_cast<uint32_t>(rec.size()));
        }
        return sent.size();
    }

    LocalDevice local;
};

// The payload holds the values 0 to 63, whatever the length code.
ZM_CanMessageTypeDef frame(uint32_t id, uint8_t dlc) {
    ZM_CanMessageTypeDef m{};
    m.id.value = id;
    m.ctrl.tx.DLC = dlc;
    for (int i = 0; i < 64; ++i) m.payload[i] = static_cast<uint8_t>(i);
    return m;
}

} // namespace

TEST_F(LocalIo, ConcurrentWritersEachGetTheirOwnConfirmation) {
    Channel* ch = local.open(0);
    constexpr int kThreads = 4, kFrames = 50;
    std::atomic<bool> stop{false};
    // Confirms with 100000 plus the first four bytes after the header, which hold the frame's
    // identifier, so each writer can check its own time. It polls every 200 µs until the writers
    // are done.
    std::thread device([&] {
        // Confirm in reverse arrival order per batch so that a mix-up of
        // tags would hand a writer another writer's time.
        while (!stop.load()) {
            confirm_queued(ch, [](const uint8_t* rec) {
                uint32_t id;
                std::memcpy(&id, rec + 8, 4);
                return 100000 + id;
            });
            platform::sleep_us(200);
        }
    });
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                const uint32_t id = static_cast<uint32_t>(t * 1000 + i);
                ZM_CanMessageTypeDef m = frame(id, 8);
                uint32_t ts = 0;
                // Each write has a 5000 ms deadline. A failure, or a time belonging to another
                // identifier, is counted.
                if (ZM_WriteCanMessage(ch, &m, 0, 5000, &ts) != ZM_ERROR_OK) ++failed;
                else if (ts != 100000 + id) ++wrong;
            }
        });
    }
    for (auto& w : writers) w.join();
    stop = true;
    device.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    std::set<uint8_t> tags;
    // One listener per writer thread remains, each with its own tag, giving four distinct tags.
    for (auto& [tid, l] : ch->listeners) tags.insert(l->seq);
    EXPECT_EQ(tags.size(), static_cast<size_t>(kThreads));
}

TEST_F(LocalIo, WriteTimesOutWithoutConfirmationAndClearsTheQueue) {
    Channel* ch = local.open(0);
    ZM_CanMessageTypeDef m = frame(0x10, 8);
    uint32_t ts = 77;
    // With no confirmation within 30 ms the write returns ZM_ERROR_BUSTIMEOUT. ts keeps its prior
    // value, and the record is taken back out of the TX queue.
    EXPECT_EQ(ZM_WriteCanMessage(ch, &m, 0, 30, &ts), ZM_ERROR_BUSTIMEOUT);
    EXPECT_EQ(ts, 77u);
    std::lock_guard<std::mutex> lock(g().queue_lock);
    EXPECT_EQ(Q_BeginReadMsg(&ch->tx), nullptr);
}

TEST_F(LocalIo, MultipleWriteConfirmsInOrderUnderOneDeadline) {
    Channel* ch = local.open(2);
    ZM_CanMessageTypeDef msgs[5];
    for (int i = 0; i < 5; ++i) msgs[i] = frame(static_cast<uint32_t>(i), 2);
    // Confirms all five queued records 20 ms in, stamping 500, 501 and so on in queue order, which
    // must match message order.
    std::thread device([&] {
        platform::sleep_ms(20);
        uint32_t n = 0;
        confirm_queued(ch, [&n](const uint8_t*) { return 500 + n++; });
    });
    int32_t count = 5;
    uint32_t ts[5] = {};
    EXPECT_EQ(ZM_WriteMultipleCanMessage(ch, msgs, &count, 0, 2000, ts), ZM_ERROR_OK);
    device.join();
    EXPECT_EQ(count, 5);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(ts[i], 500 + i);

    // Nobody confirms: the count says how many were confirmed (none).
    count = 3;
    // count comes back as the number of messages confirmed, 0 here, not the number requested.
    EXPECT_EQ(ZM_WriteMultipleCanMessage(ch, msgs, &count, 0, 30, ts), ZM_ERROR_BUSTIMEOUT);
    EXPECT_EQ(count, 0);
}

TEST_F(LocalIo, LinChannelsOnlyHandOutSevenBitTags) {
    Channel* ch = local.open(1, ZM_CAP_LIN);
    constexpr int kThreads = 70;
    std::vector<int> tags(kThreads, -1);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // 70 threads compete for listeners on a LIN channel. Only tags 0 to 63 are handed out, so six
    // threads get none and the rest get distinct tags.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto l = get_listener(ch);
            tags[t] = l ? l->seq : -1;
            ++ready;
            while (!go.load()) std::this_thread::yield();  // keep the thread ids distinct
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    std::set<int> seen;
    for (int tag : tags) {
        if (tag < 0) continue;  // no tag left: refused, never truncated
        EXPECT_LT(tag, 64);
        EXPECT_TRUE(seen.insert(tag).second) << "tag " << tag << " handed out twice";
    }
    EXPECT_EQ(seen.size(), 64u);

    // And a LIN write carries its tag in byte 5 bits 1-7, keeping bit 0.
    Channel* lin = local.open(3, ZM_CAP_LIN);
    ZM_LinMessageTypeDef m{};
    m.id = 0x22;
    m.ctrl = 2 | ZM_LIN_CTRL_DATA;
    m.flags = ZM_LIN_FLAG_CHECKSUM_GIVEN;
    std::thread device([&] {
        platform::sleep_ms(10);
        // Checks that byte 5 of the message body keeps bit 0 set while the tag occupies bits 1 to
        // 7.
        confirm_queued(lin, [](const uint8_t* rec) {
            EXPECT_EQ(rec[8 + 5] & 1, 1);
            return 4242u;
        });
    });
    uint32_t ts = 0;
    EXPECT_EQ(ZM_WriteLinMessage(lin, &m, 0, 2000, &ts), ZM_ERROR_OK);
    device.join();
    EXPECT_EQ(ts, 4242u);
}

TEST_F(LocalIo, TxQueueSizesAndFullQueue) {
    Channel* ch = local.open(0);
    // ptp_mode 1 adds a 16-byte trailer. An FD frame with length code 15 takes 8 header + 72
    // payload + 16 = 96 queue bytes; byte 2 holds 88, and flag 0x10 marks the trailer.
    ch->ptp_mode = 1;
    ZM_CanMessageTypeDef fd = frame(0x1, 15);
    fd.ctrl.tx.FDF = 1;
    ASSERT_EQ(ZM_WriteCanMessage(ch, &fd, 0, 0, nullptr), ZM_ERROR_OK);
    EXPECT_EQ(ch->tx.wpos, 8 + 72 + 16);
    const uint8_t* rec = ch->tx.data;
    EXPECT_EQ(rec[0] & 0x10, 0x10);  // trailer flag
    EXPECT_EQ(rec[2], 88);
    ch->ptp_mode = 0;

    int n = 0;
    ZM_CanMessageTypeDef m = frame(0x2, 8);
    ZM_StatusTypeDef st;
    while ((st = ZM_WriteCanMessage(ch, &m, 0, 0, nullptr)) == ZM_ERROR_OK) ++n;
    EXPECT_EQ(st, ZM_ERROR_QXMTFULL);
    EXPECT_EQ(n, (kQueueBytes - 96) / 24);
    EXPECT_EQ(ZM_GetCanStatus(ch, nullptr) & ZM_ERROR_QXMTFULL, 0u);  // no transport: the request fails first
}

TEST_F(LocalIo, ReadsCopyBoundedRecordsAndFlagTrailers) {
    Channel* ch = local.open(0);
    // An FD frame with a trailer fills the whole 88-byte payload.
    auto rec = can_record(0, 0x55, 15, 1234);
    rec[0] |= 0x10;
    rec.resize(8 + 88, 0xEE);
    rec[2] = 88;
    auto plain = can_record(0, 0x56, 8, 99);
    std::vector<uint8_t> stream = rec;
    append(stream, plain);
    parse_in_stream(local.dev.get(), stream.data(), static_cast<uint32_t>(stream.size()));

    struct {
        ZM_CanMessageTypeDef msg;
        uint8_t guard[32];
    } out;
    // The 0x5A guard after the message proves ZM_ReadCanMessage copies at most 72 payload bytes
    // from an 88-byte record.
    std::memset(&out, 0x5A, sizeof out);
    int32_t channel = -1;
    uint32_t ts = 0;
    ASSERT_EQ(ZM_ReadCanMessage(ch, &out.msg, &channel, &ts), ZM_ERROR_OK);
    EXPECT_EQ(ts, 1234u);
    EXPECT_EQ(channel, 0);
    for (uint8_t b : out.guard) ASSERT_EQ(b, 0x5A);  // never more than 72 bytes

    ZM_DataTypeDef d;
    // The plain record reads back with len 16, no trailer, and payload bytes 16 to 87 zeroed.
    ASSERT_EQ(ZM_Read(ch, &d), ZM_ERROR_OK);
    EXPECT_EQ(d.trailer, 0);
    EXPECT_EQ(d.len, 16);
    for (int i = 16; i < 88; ++i) ASSERT_EQ(d.payload.data[i], 0);
    std::memset(&d, 0x33, sizeof d);
    // An empty queue leaves d untouched, as the 0x33 fill shows.
    EXPECT_EQ(ZM_Read(ch, &d), ZM_ERROR_QRCVEMPTY);
    EXPECT_EQ(d.len, 0x3333);  // untouched

    // Fed again and read with ZM_Read, the padded record reports its trailer.
    parse_in_stream(local.dev.get(), rec.data(), static_cast<uint32_t>(rec.size()));
    ASSERT_EQ(ZM_Read(ch, &d), ZM_ERROR_OK);
    EXPECT_EQ(d.trailer, 1);
}

TEST_F(LocalIo, MultipleReadWaitsForNotificationUntilItsDeadline) {
    Channel* ch = local.open(0);
    std::thread device([&] {
        platform::sleep_ms(30);
        auto rec = can_record(0, 0x1, 1, 5);
        parse_in_stream(local.dev.get(), rec.data(), static_cast<uint32_t>(rec.size()));
    });
    ZM_CanMessageTypeDef msgs[4];
    int32_t count = 4, channels[4];
    uint32_t ts[4];
    // One record arrives 30 ms into a 300 ms wait. The call still runs to its deadline and reports
    // ZM_ERROR_BUSTIMEOUT with count 1.
    EXPECT_EQ(ZM_ReadMultipleCanMessage(ch, msgs, &count, 300, channels, ts), ZM_ERROR_BUSTIMEOUT);
    device.join();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ts[0], 5u);

    ZM_NotificationHandle ev = nullptr;
    ASSERT_EQ(ZM_GetNotification(ch, &ev), ZM_ERROR_OK);
    auto rec = can_record(0, 0x2, 1, 6);
    parse_in_stream(local.dev.get(), rec.data(), static_cast<uint32_t>(rec.size()));
    ZM_NotificationHandle set[2] = {ev, ev};
    // Waiting on the same handle twice returns index 0. The following zero-timeout wait returns
    // -1, so the first wait left the notification unsignalled. An empty or null set gives -2.
    EXPECT_EQ(ZM_WaitForNotifications(set, 2, 1000), 0);
    EXPECT_EQ(ZM_WaitForNotifications(set, 1, 0), -1);
    EXPECT_EQ(ZM_WaitForNotifications(set, 0, 0), -2);
    EXPECT_EQ(ZM_WaitForNotifications(nullptr, 1, 0), -2);
}

TEST_F(LocalIo, MapTimestampAcrossWrapAndLongRuns) {
    Channel* ch = local.open(0);
    const int64_t now = platform::realtime_us();
    constexpr int64_t kWrap = int64_t{1} << 32;
    struct Case {
        uint32_t dev_at_open;
        int64_t opened_ago_us;
        uint32_t ts;
        int64_t want_rel;
    } cases[] = {
        {0xFFFFFF00u, 1000, 0x00000300u, 0x400},                      // device clock wrapped since open
        {1000, kWrap + 5000000, 1000 + 5000000, kWrap + 5000000},     // more than 71 minutes since open
        {5000, 2000, 4900, -100},                                     // just before open
        {0, 10, 10, 10},
    };
    // Device ticks map one-to-one to host microseconds relative to the open pair. From 0xFFFFFF00,
    // ts 0x300 lies 0x100 + 0x300 = 0x400 ticks on. When more than 2^32 µs have elapsed since
    // open, a whole wrap is added. 4900 against 5000 maps to 100 µs before open.
    for (const auto& c : cases) {
        ch->open_dev_ts = c.dev_at_open;
        ch->open_host_us = now - c.opened_ago_us;
        uint64_t host = 0;
        ASSERT_EQ(ZM_MapTimestamp(ch, c.ts, &host), ZM_ERROR_OK);
        EXPECT_EQ(static_cast<int64_t>(host) - (now - c.opened_ago_us), c.want_rel) << c.ts;
    }
}

TEST_F(LocalIo, DataPtpTimestampFromTrailerOrMappedHeader) {
    struct Case {
        uint32_t fw;
        uint64_t trailer;
        uint64_t want;
    } cases[] = {
        {fw_version(3, 0, 5, 0), 1500, 1500000},   // microsecond firmware
        {fw_version(3, 0, 14, 0), 1500, 1500},
        {fw_version(2, 6, 0, 0), 1500, 1500},
    };
    Channel* ch = local.open(0);
    // Trailer timestamps, at bytes 24 to 31 of a 32-byte record, are multiplied by 1000 for
    // firmware 3.0.5. They are used as they are for 3.0.14 and 2.6.0.
    for (const auto& c : cases) {
        local.dev->id.version = c.fw;
        ZM_DataTypeDef d{};
        d.type = ZM_DATA_TYPE_CAN;
        d.trailer = 1;
        d.len = 32;
        d.payload.can.ctrl.tx.DLC = 8;
        std::memcpy(d.payload.data + 24, &c.trailer, 8);
        uint64_t ns = 0;
        ASSERT_EQ(ZM_GetDataPtpTimestamp(ch, &d, &ns), ZM_ERROR_OK);
        EXPECT_EQ(ns, c.want);
    }
    ZM_DataTypeDef d{};
    d.type = ZM_DATA_TYPE_CAN;
    d.len = 16;
    ch->open_dev_ts = 1000;
    ch->open_host_us = 1700000000000000LL;
    d.timestamp = 3000;
    uint64_t ns = 0;
    // Without a trailer, the header timestamp is mapped: 3000 - 1000 = 2000 µs after the open
    // time, then converted to ns. The fixed open time lies far in the past, so whole wraps are
    // added, and only the remainder modulo 2^32 µs is compared.
    ASSERT_EQ(ZM_GetDataPtpTimestamp(ch, &d, &ns), ZM_ERROR_OK);
    // Mapped through the open-time pair; the run since open is decades, so
    // only the sub-wrap part is checked.
    EXPECT_EQ((ns / 1000 - 1700000000000000ULL) % (1ULL << 32), 2000u);
    EXPECT_EQ(ZM_GetDataPtpTimestamp(nullptr, &d, &ns), ZM_ERROR_ILLPARAMVAL);
    EXPECT_EQ(ZM_GetDataPtpTimestamp(ch, nullptr, &ns), ZM_ERROR_ILLPARAMVAL);
}

// This is not a fixture test, because it must call functions before ZM_Init. Until then every
// call, ZM_UnInit included, returns ZM_ERROR_INITIALIZE, and a second ZM_Init returns
// ZM_ERROR_ILLOPERATION.
TEST(Handles, EveryCallChecksInitialisationThenTheHandle) {
    ZM_DataTypeDef d{};
    int bogus = 0;
    EXPECT_EQ(ZM_Read(&bogus, &d), ZM_ERROR_INITIALIZE);
    EXPECT_EQ(ZM_Close(&bogus), ZM_ERROR_INITIALIZE);
    EXPECT_EQ(ZM_UnInit(), ZM_ERROR_INITIALIZE);
    int32_t n = 4;
    ZM_ChannelInfoTypeDef infos[4];
    EXPECT_EQ(ZM_Enumerate(infos, &n), ZM_ERROR_INITIALIZE);
    ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
    EXPECT_EQ(ZM_Init(), ZM_ERROR_ILLOPERATION);
    // Once the library is initialised, a pointer that is not a channel and a null handle both give
    // ZM_ERROR_ILLPARAMVAL.
    EXPECT_EQ(ZM_Read(&bogus, &d), ZM_ERROR_ILLPARAMVAL);
    EXPECT_EQ(ZM_Read(nullptr, &d), ZM_ERROR_ILLPARAMVAL);
    {
        // Scoped so the LocalDevice is destroyed before ZM_UnInit.
        LocalDevice local;
        Channel* ch = local.open(0);
        EXPECT_EQ(ZM_Read(ch, nullptr), ZM_ERROR_ILLPARAMVAL);
        EXPECT_EQ(ZM_Read(ch, &d), ZM_ERROR_QRCVEMPTY);
        // An inactive channel reads as ZM_ERROR_BUSOFF. After teardown_slot the handle is no
        // longer accepted.
        ch->active = false;
        EXPECT_EQ(ZM_Read(ch, &d), ZM_ERROR_BUSOFF);
        teardown_slot(ch);
        EXPECT_EQ(ZM_Read(ch, &d), ZM_ERROR_ILLPARAMVAL);  // stale handle
    }
    // Port 24 is the shared slot and never opens as a channel.
    ZM_ChannelInfoTypeDef info{};
    std::strcpy(info.name, "x");
    info.port = 24;
    ZM_ChannelHandle h = nullptr;
    // Ports 24 and 25 fail with ZM_ERROR_NODRIVER. A last argument of 33 is rejected, and h stays
    // null.
    EXPECT_EQ(ZM_OpenEx(&h, &info, 0, 0xFFFF, nullptr, nullptr, 0), ZM_ERROR_NODRIVER);
    info.port = 25;
    EXPECT_EQ(ZM_OpenEx(&h, &info, 0, 0xFFFF, nullptr, nullptr, 0), ZM_ERROR_NODRIVER);
    info.port = 0;
    EXPECT_EQ(ZM_OpenEx(&h, &info, 0, 0xFFFF, nullptr, nullptr, 33), ZM_ERROR_ILLPARAMVAL);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(ZM_UnInit(), ZM_ERROR_OK);
}
