/*
 * Tests the per-row receive broker through its C API: a row is attached with a capacity, frames
 * published to it get sequence numbers from 1, and cursors opened from the oldest record or from
 * now read them back. Reads can also report a gap, an epoch change, a detach or a timeout. The
 * fixture calls init before each test and shutdown after, so every test starts with no row
 * attached. The helpers build zeroed CAN and LIN frames. The cases cover stats, lost records,
 * reattach, exclusive sessions, consumer slots, timestamp wrap, filters, concurrent and lapped
 * readers, and the cross-row publish-count wait.
 */
#include "engines/broker/zmcli_rx_broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The memset matters: the lapped-reader test compares whole frames and expects every byte past the
// length to be zero. An extended id is split into SID = (id >> 18) & 0x7FF and EID = the low 18
// bits, so 0x18DA07E8 gives SID 0x636 and EID 0x207E8, while 0x7E8 gives SID 0 and EID 0x7E8.
ZM_DataTypeDef can_frame(uint32_t id, bool extended = false, uint32_t timestamp = 0, bool echo = false) {
    ZM_DataTypeDef d;
    std::memset(&d, 0, sizeof(d));
    d.type = ZM_DATA_TYPE_CAN | (echo ? ZM_DATA_FLAG_ECHO : 0);
    d.len = 16;
    d.timestamp = timestamp;
    if (extended) {
        d.payload.can.id.bits.SID = (id >> 18) & 0x7FF;
        d.payload.can.id.bits.EID = id & 0x3FFFF;
        d.payload.can.ctrl.value = ZM_CAN_CTRL_IDE;
    } else {
        d.payload.can.id.bits.SID = id & 0x7FF;
    }
    return d;
}

// Only the type, length and id are set, which is enough for the filter's id-range case.
ZM_DataTypeDef lin_frame(uint8_t id) {
    ZM_DataTypeDef d;
    std::memset(&d, 0, sizeof(d));
    d.type = ZM_DATA_TYPE_LIN;
    d.len = 16;
    d.payload.lin.id = id;
    return d;
}

class RxBroker : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zmcli_rx_broker_init(), 0); }
    void TearDown() override { zmcli_rx_broker_shutdown(); }

    // Frame i gets id first_id + i and timestamp i. The ASSERT inside this helper ends only the
    // helper on failure, not the calling test.
    void publish(int row, int n, uint32_t first_id = 0) {
        for (int i = 0; i < n; i++) {
            ZM_DataTypeDef d = can_frame(first_id + i, false, i);
            ASSERT_EQ(zmcli_rx_broker_publish(row, &d), 0);
        }
    }
};

// Capacity 0 gives the default capacity, as the stats check shows. The second argument of
// cursor_open is 1 for the oldest retained record and 0 for records published from now on.
TEST_F(RxBroker, FromOldestReadsRetainedRecordsInOrderThenTimesOut) {
    ASSERT_EQ(zmcli_rx_broker_attach(3, nullptr, nullptr, 0), 0);
    publish(3, 10, 0x100);
    ZMCLI_RxCursor late, now;
    ASSERT_EQ(zmcli_rx_broker_cursor_open(3, 1, &late), 0);
    ASSERT_EQ(zmcli_rx_broker_cursor_open(3, 0, &now), 0);
    ZMCLI_RxRecord rec;
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(zmcli_rx_broker_read(&late, &rec, 0), ZMCLI_RX_RECORD);
        // Sequences start at 1, so the tenth record is 10 and the later publish gets 11.
        EXPECT_EQ(rec.sequence, uint64_t(i + 1));
        EXPECT_EQ(rec.data.payload.can.id.bits.SID, 0x100u + i);
        EXPECT_EQ(rec.row, 3u);
        EXPECT_EQ(rec.timestamp, uint32_t(i));
    }
    EXPECT_EQ(zmcli_rx_broker_read(&late, &rec, 0), ZMCLI_RX_TIMEOUT);
    // A cursor opened "from now" sees nothing of the past.
    EXPECT_EQ(zmcli_rx_broker_read(&now, &rec, 20), ZMCLI_RX_TIMEOUT);
    ZM_DataTypeDef later = can_frame(0x7, false, 50);
    ASSERT_EQ(zmcli_rx_broker_publish(3, &later), 0);
    ASSERT_EQ(zmcli_rx_broker_read(&now, &rec, 0), ZMCLI_RX_RECORD);
    EXPECT_EQ(rec.sequence, 11u);

    ZMCLI_RxBrokerStats st;
    ASSERT_EQ(zmcli_rx_broker_stats(3, &st), 0);
    EXPECT_EQ(st.capacity, ZMCLI_RX_DEFAULT_CAPACITY);
    EXPECT_EQ(st.retained_records, 11u);
    // Each record counts as 128 bytes in retained_bytes, whatever the frame length: 11 records
    // give 1408.
    EXPECT_EQ(st.retained_bytes, 11u * 128);
    EXPECT_EQ(st.consumers, 2u);
    EXPECT_EQ(st.oldest_timestamp, 0u);
    EXPECT_EQ(st.newest_timestamp, 50u);
    // The span is newest minus oldest timestamp: 50 - 0.
    EXPECT_EQ(st.timestamp_span, 50u);
}

// With capacity 8192 and 8200 publishes, records 1 to 8 are overwritten before the cursor reads
// anything.
TEST_F(RxBroker, SleepingConsumerLearnsHowManyRecordsItLost) {
    ASSERT_EQ(zmcli_rx_broker_attach(0, nullptr, nullptr, 8192), 0);
    ZMCLI_RxCursor c;
    ASSERT_EQ(zmcli_rx_broker_cursor_open_named(0, 1, "sleeper", nullptr, &c), 0);
    publish(0, 8200);
    ZMCLI_RxConsumerStats cs;
    ASSERT_EQ(zmcli_rx_broker_consumer_stats(&c, &cs), 0);
    EXPECT_STREQ(cs.name, "sleeper");
    EXPECT_EQ(cs.lost, 8u);
    // The lag is counted from the cursor's position (1) to the next sequence (8201), so it
    // includes the 8 lost records.
    EXPECT_EQ(cs.lag, 8200u);

    ZMCLI_RxRecord rec;
    // The first read reports the loss as one gap and adds it to dropped. The following read
    // resumes at the oldest retained record, 9.
    ASSERT_EQ(zmcli_rx_broker_read(&c, &rec, 0), ZMCLI_RX_GAP);
    EXPECT_EQ(c.dropped, 8u);
    EXPECT_EQ(c.gaps, 1u);
    ASSERT_EQ(zmcli_rx_broker_read(&c, &rec, 0), ZMCLI_RX_RECORD);
    EXPECT_EQ(rec.sequence, 9u);

    ZMCLI_RxBrokerStats st;
    ASSERT_EQ(zmcli_rx_broker_stats(0, &st), 0);
    EXPECT_EQ(st.overwritten, 8u);
    EXPECT_EQ(st.oldest, 9u);
    EXPECT_EQ(st.next, 8201u);
    // The consumer record follows the cursor after every read.
    ASSERT_EQ(zmcli_rx_broker_consumer_at(0, 0, &cs), 0);
    EXPECT_EQ(cs.dropped, 8u);
    // Position is the next sequence to read, so after reading 9 it is 10. Slot index 0 is this
    // cursor's consumer record.
    EXPECT_EQ(cs.position, 10u);
}

// The cursor starts from now, so it sees only the three records published after it opened.
TEST_F(RxBroker, ReattachReportsEpochChangeOnceThenReadsNewJournal) {
    ASSERT_EQ(zmcli_rx_broker_attach(5, nullptr, nullptr, 64), 0);
    ZMCLI_RxCursor c;
    ASSERT_EQ(zmcli_rx_broker_cursor_open(5, 0, &c), 0);
    publish(5, 3);
    ZMCLI_RxRecord rec;
    ASSERT_EQ(zmcli_rx_broker_read(&c, &rec, 0), ZMCLI_RX_RECORD);
    uint64_t first_epoch = rec.epoch;

    ASSERT_EQ(zmcli_rx_broker_detach(5), 0);
    // After detach, reads on the old cursor report DETACHED and publishing to the row fails.
    EXPECT_EQ(zmcli_rx_broker_read(&c, &rec, 0), ZMCLI_RX_DETACHED);
    EXPECT_EQ(zmcli_rx_broker_is_attached(5), 0);
    EXPECT_EQ(zmcli_rx_broker_publish(5, &rec.data), -1);

    ASSERT_EQ(zmcli_rx_broker_attach(5, nullptr, nullptr, 64), 0);
    publish(5, 2, 0x50);
    // The new attach starts a fresh journal. The cursor gets EPOCH once, then records from
    // sequence 1 of the new journal.
    EXPECT_EQ(zmcli_rx_broker_read(&c, &rec, 0), ZMCLI_RX_EPOCH);
    ASSERT_EQ(zmcli_rx_broker_read(&c, &rec, 0), ZMCLI_RX_RECORD);
    EXPECT_EQ(rec.sequence, 1u);
    EXPECT_EQ(rec.data.payload.can.id.bits.SID, 0x50u);
    EXPECT_NE(rec.epoch, first_epoch);
    // The old cursor's consumer record was forgotten by the attach.
    ZMCLI_RxConsumerStats cs;
    EXPECT_EQ(zmcli_rx_broker_consumer_stats(&c, &cs), -1);
    EXPECT_EQ(zmcli_rx_broker_consumer_count(5), 0);
}

// Ending the exclusive session discards the four retained records and changes the epoch. The
// from-oldest cursor therefore gets EPOCH and then has nothing to read.
TEST_F(RxBroker, ExclusiveSessionOnAnIdleRowRestartsTheJournal) {
    ASSERT_EQ(zmcli_rx_broker_attach(6, nullptr, nullptr, 16), 0);
    publish(6, 4);
    ZMCLI_RxCursor c;
    ASSERT_EQ(zmcli_rx_broker_cursor_open(6, 1, &c), 0);
    ASSERT_EQ(zmcli_rx_broker_exclusive_begin(6, 100), 0);
    EXPECT_EQ(zmcli_rx_broker_exclusive_begin(6, 0), -1);  // one session at a time
    ASSERT_EQ(zmcli_rx_broker_exclusive_end(6), 0);
    EXPECT_EQ(zmcli_rx_broker_exclusive_end(6), -1);
    ZMCLI_RxRecord rec;
    EXPECT_EQ(zmcli_rx_broker_read(&c, &rec, 0), ZMCLI_RX_EPOCH);
    EXPECT_EQ(zmcli_rx_broker_read(&c, &rec, 0), ZMCLI_RX_TIMEOUT);
    ZMCLI_RxBrokerStats st;
    ASSERT_EQ(zmcli_rx_broker_stats(6, &st), 0);
    EXPECT_EQ(st.exclusive_sessions, 1u);
    EXPECT_EQ(st.retained_records, 0u);
}

// Each row has ZMCLI_RX_MAX_CONSUMERS slots, and the count check shows this is 32. One more open
// fails with -1.
TEST_F(RxBroker, ConsumerSlotsAreLimitedAndTokensNeverRepeat) {
    ASSERT_EQ(zmcli_rx_broker_attach(7, nullptr, nullptr, 16), 0);
    std::vector<ZMCLI_RxCursor> cursors(ZMCLI_RX_MAX_CONSUMERS);
    for (auto& c : cursors)
        ASSERT_EQ(zmcli_rx_broker_cursor_open(7, 0, &c), 0);
    ZMCLI_RxCursor extra;
    EXPECT_EQ(zmcli_rx_broker_cursor_open(7, 0, &extra), -1);
    EXPECT_EQ(zmcli_rx_broker_consumer_count(7), 32);

    uint32_t old_token = cursors[4].token;
    ZMCLI_RxCursor stale = cursors[4];
    zmcli_rx_broker_cursor_close(&cursors[4]);
    EXPECT_EQ(cursors[4].consumer, -1);
    // The freed slot 4 is reused, but with a new token.
    ASSERT_EQ(zmcli_rx_broker_cursor_open(7, 0, &extra), 0);
    EXPECT_EQ(extra.consumer, 4);
    EXPECT_NE(extra.token, old_token);
    // Closing through a stale copy must not free the new owner's record.
    zmcli_rx_broker_cursor_close(&stale);
    ZMCLI_RxConsumerStats cs;
    EXPECT_EQ(zmcli_rx_broker_consumer_stats(&extra, &cs), 0);
    // A cursor opened without a name reports "anonymous".
    EXPECT_STREQ(cs.name, "anonymous");
}

TEST_F(RxBroker, InvalidArguments) {
    ZMCLI_RxCursor c;
    ZMCLI_RxRecord rec;
    ZM_DataTypeDef d = can_frame(1);
    // Only rows 0 to 31 are accepted, so 32, -1 and 40 fail.
    EXPECT_EQ(zmcli_rx_broker_attach(32, nullptr, nullptr, 0), -1);
    EXPECT_EQ(zmcli_rx_broker_attach(-1, nullptr, nullptr, 0), -1);
    EXPECT_EQ(zmcli_rx_broker_publish(1, &d), -1);  // not attached
    EXPECT_EQ(zmcli_rx_broker_publish(1, nullptr), -1);
    EXPECT_EQ(zmcli_rx_broker_cursor_open(1, 0, &c), -1);
    EXPECT_EQ(zmcli_rx_broker_read(nullptr, &rec, 0), ZMCLI_RX_INVALID);
    EXPECT_EQ(zmcli_rx_broker_stats(40, nullptr), -1);
    // TearDown calls shutdown again after this, so a second shutdown must be harmless.
    zmcli_rx_broker_shutdown();
    EXPECT_EQ(zmcli_rx_broker_attach(1, nullptr, nullptr, 0), -1);  // uninitialised
    EXPECT_EQ(zmcli_rx_broker_consumer_count(1), 0);
}

// The timestamp epoch goes up only on a backwards step of nearly the whole 32-bit range. From
// 0xFFFFFF00 to 0x100 is such a step, so the epoch becomes 1. The drops of 0xB0 (0x100 to 0x50)
// and 0x6FFFFFF0 (0x70000000 to 0x10) are not wraps, so the epoch stays 1.
TEST_F(RxBroker, TimestampWrapCountsOnlyLargeDrops) {
    ASSERT_EQ(zmcli_rx_broker_attach(2, nullptr, nullptr, 16), 0);
    const uint32_t stamps[] = {0xFFFFFF00u, 0x00000100u, 0x00000050u, 0x70000000u, 0x00000010u};
    for (uint32_t ts : stamps) {
        ZM_DataTypeDef d = can_frame(1, false, ts);
        ASSERT_EQ(zmcli_rx_broker_publish(2, &d), 0);
    }
    ZMCLI_RxCursor c;
    ASSERT_EQ(zmcli_rx_broker_cursor_open(2, 1, &c), 0);
    const uint32_t expected_epoch[] = {0, 1, 1, 1, 1};
    for (uint32_t e : expected_epoch) {
        ZMCLI_RxRecord rec;
        ASSERT_EQ(zmcli_rx_broker_read(&c, &rec, 0), ZMCLI_RX_RECORD);
        EXPECT_EQ(rec.timestamp_epoch, e) << "sequence " << rec.sequence;
    }
}

// The initialisers fill the filter in field order: type mask, direction (1 keeps received frames
// only, 2 keeps echoes only), range enable, range low, range high, id_mask, id_value. An all-zero
// filter matches every frame.
TEST(RxFilter, Matches) {
    struct Case {
        const char* what;
        ZMCLI_RxFilter filter;
        ZM_DataTypeDef data;
        int expected;
    };
    // A CAN frame whose length is 4 is treated as having no id, so an id range that would cover
    // 0x7E8 still rejects it.
    ZM_DataTypeDef short_can = can_frame(0x7E8);
    short_can.len = 4;
    const Case cases[] = {
        {"empty filter takes anything", {}, can_frame(0x123, false, 0, true), 1},
        {"received only drops echo", {0, 1, 0, 0, 0, 0, 0}, can_frame(0x123, false, 0, true), 0},
        {"received only keeps rx", {0, 1, 0, 0, 0, 0, 0}, can_frame(0x123), 1},
        {"echo only drops rx", {0, 2, 0, 0, 0, 0, 0}, can_frame(0x123), 0},
        {"type mask LIN drops CAN", {1u << ZM_DATA_TYPE_LIN, 0, 0, 0, 0, 0, 0}, can_frame(0x1), 0},
        {"type mask keeps echo of its type", {1u << ZM_DATA_TYPE_CAN, 0, 0, 0, 0, 0, 0}, can_frame(1, false, 0, true), 1},
        {"mask std match", {0, 0, 0, 0, 0, 0x1FFFFFFF, 0x7E8}, can_frame(0x7E8), 1},
        {"mask ext match", {0, 0, 0, 0, 0, 0x1FFFFFFF, 0x7E8}, can_frame(0x7E8, true), 1},
        {"mask other id", {0, 0, 0, 0, 0, 0x1FFFFFFF, 0x7E8}, can_frame(0x7E0), 0},
        {"mask ext high bits differ", {0, 0, 0, 0, 0, 0x1FFFFFFF, 0x7E8}, can_frame(0x18DA07E8, true), 0},
        {"range inclusive top", {0, 0, 1, 0x100, 0x1FF, 0, 0}, can_frame(0x1FF), 1},
        {"range below", {0, 0, 1, 0x100, 0x1FF, 0, 0}, can_frame(0xFF), 0},
        {"range on LIN id", {0, 0, 1, 0x10, 0x20, 0, 0}, lin_frame(0x11), 1},
        {"short CAN has no id", {0, 0, 1, 0, 0x7FF, 0, 0}, short_can, 0},
    };
    for (const Case& c : cases) {
        ZMCLI_RxRecord rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.data = c.data;
        EXPECT_EQ(zmcli_rx_filter_matches(&c.filter, &rec), c.expected) << c.what;
    }
    // A null filter matches any record, but a null record never matches.
    ZMCLI_RxRecord rec{};
    EXPECT_EQ(zmcli_rx_filter_matches(nullptr, &rec), 1);
    EXPECT_EQ(zmcli_rx_filter_matches(nullptr, nullptr), 0);
}

// A single read steps past the records that do not match (1, 2) and returns 3. The next read
// filters out 4 and times out, giving filtered = 3 and delivered = 1.
TEST_F(RxBroker, FilteredCursorSkipsWithoutEndingTheRead) {
    ASSERT_EQ(zmcli_rx_broker_attach(8, nullptr, nullptr, 64), 0);
    ZMCLI_RxFilter f;
    zmcli_rx_filter_init(&f);
    f.id_mask = 0x7FF;
    f.id_value = 0x7E8;
    ZMCLI_RxCursor c;
    ASSERT_EQ(zmcli_rx_broker_cursor_open_named(8, 1, "diag", &f, &c), 0);
    for (uint32_t id : {0x100u, 0x200u, 0x7E8u, 0x300u}) {
        ZM_DataTypeDef d = can_frame(id);
        ASSERT_EQ(zmcli_rx_broker_publish(8, &d), 0);
    }
    ZMCLI_RxRecord rec;
    ASSERT_EQ(zmcli_rx_broker_read(&c, &rec, 0), ZMCLI_RX_RECORD);
    EXPECT_EQ(rec.sequence, 3u);
    EXPECT_EQ(zmcli_rx_broker_read(&c, &rec, 0), ZMCLI_RX_TIMEOUT);
    EXPECT_EQ(c.filtered, 3u);
    EXPECT_EQ(c.delivered, 1u);
}

// Two readers blocked on the same row must both wake for every record: a
// wake-up taken by one must not leave the other asleep.
TEST_F(RxBroker, ConcurrentReadersEachGetEveryFrame) {
    // Each publish uses its sequence number as the timestamp, so every reader can check both the
    // sequence and the timestamp against one counter.
    constexpr int kFrames = 20000;
    constexpr int kReaders = 2;
    ASSERT_EQ(zmcli_rx_broker_attach(9, nullptr, nullptr, 1024), 0);
    // The publisher waits until every reader has opened its cursor. Until then the flow control
    // below has no consumer positions to hold it back.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    // Each thread writes only its own index in these vectors, and they are read only after join.
    std::vector<uint64_t> got(kReaders), bad(kReaders), gaps(kReaders);
    for (int r = 0; r < kReaders; r++) {
        threads.emplace_back([&, r] {
            ZMCLI_RxCursor c;
            if (zmcli_rx_broker_cursor_open(9, 1, &c) != 0)
                return;
            ready++;
            uint64_t expect = 1;
            ZMCLI_RxRecord rec[64];
            while (got[r] < kFrames) {
                int n = 0;
                int res = zmcli_rx_broker_read_batch(&c, rec, 64, &n, 5000);
                // With flow control holding the lag under 900 in a ring of 1024, any gap is a
                // failure. Any result other than RECORD or GAP stops the reader.
                if (res == ZMCLI_RX_GAP) {
                    gaps[r]++;
                    continue;
                }
                if (res != ZMCLI_RX_RECORD)
                    break;
                for (int i = 0; i < n; i++) {
                    if (rec[i].sequence != expect || rec[i].data.timestamp != uint32_t(expect))
                        bad[r]++;
                    expect++;
                }
                got[r] += n;
            }
            zmcli_rx_broker_cursor_close(&c);
        });
    }
    while (ready.load() < kReaders)
        std::this_thread::yield();
    // Flow control so that the test checks delivery, not overrun.
    for (uint32_t s = 1; s <= kFrames; s++) {
        for (;;) {
            ZMCLI_RxBrokerStats st;
            ASSERT_EQ(zmcli_rx_broker_stats(9, &st), 0);
            uint64_t slowest = UINT64_MAX;
            for (int i = 0; i < zmcli_rx_broker_consumer_count(9); i++) {
                ZMCLI_RxConsumerStats cs;
                if (zmcli_rx_broker_consumer_at(9, i, &cs) == 0)
                    slowest = std::min(slowest, cs.position);
            }
            // The publisher holds off while the slowest consumer is 900 or more behind, staying
            // below the capacity of 1024. If no consumer record is found, the slowest position
            // stays UINT64_MAX and the publisher does not wait.
            if (slowest == UINT64_MAX || st.next - slowest < 900)
                break;
            std::this_thread::yield();
        }
        ZM_DataTypeDef d = can_frame(1, false, s);
        ASSERT_EQ(zmcli_rx_broker_publish(9, &d), 0);
    }
    for (auto& t : threads)
        t.join();
    for (int r = 0; r < kReaders; r++) {
        EXPECT_EQ(got[r], uint64_t(kFrames)) << "reader " << r;
        EXPECT_EQ(bad[r], 0u) << "reader " << r;
        EXPECT_EQ(gaps[r], 0u) << "reader " << r;
    }
}

// A reader far slower than the publisher on a tiny ring: every record it is
// given must be whole (content matches its sequence, nothing of an earlier
// longer record shows past its length), and every record published is either
// delivered or counted as dropped.
TEST_F(RxBroker, LappedReaderGetsWholeRecordsAndExactLossCounts) {
    // A ring of 64 records with a reader that never blocks makes sure it gets lapped. Every third
    // frame has 64 data bytes and length 72, so short records land in slots that held longer ones.
    constexpr uint32_t kTotal = 200000;
    ASSERT_EQ(zmcli_rx_broker_attach(11, nullptr, nullptr, 64), 0);
    ZMCLI_RxCursor c;
    ASSERT_EQ(zmcli_rx_broker_cursor_open(11, 1, &c), 0);
    auto frame = [](uint32_t s) {
        ZM_DataTypeDef d = can_frame(s & 0x7FF, false, s);
        bool fd = (s % 3) == 0;
        d.len = fd ? 72 : 16;
        std::memset(d.payload.can.payload, int(s & 0xFF), fd ? 64 : 8);
        return d;
    };
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (uint32_t s = 1; s <= kTotal; s++) {
            ZM_DataTypeDef d = frame(s);
            zmcli_rx_broker_publish(11, &d);
        }
        done = true;
    });
    uint64_t bad = 0, last = 0, gaps = 0;
    ZMCLI_RxRecord rec[16];
    for (;;) {
        // The done flag is read before the read call. A timeout seen after the publisher finished
        // therefore means every record has been either read or dropped.
        bool finished = done.load();
        int n = 0;
        int res = zmcli_rx_broker_read_batch(&c, rec, 16, &n, 0);
        if (res == ZMCLI_RX_GAP) {
            gaps++;
            continue;
        }
        if (res == ZMCLI_RX_TIMEOUT && finished)
            break;
        ASSERT_TRUE(res == ZMCLI_RX_RECORD || res == ZMCLI_RX_TIMEOUT) << res;
        for (int i = 0; i < n; i++) {
            const ZMCLI_RxRecord& r = rec[i];
            // The frames are published from s = 1 in order on a fresh journal, so the sequence
            // equals s and the expected frame can be rebuilt from it.
            uint32_t s = uint32_t(r.sequence);
            ZM_DataTypeDef want = frame(s);
            ZM_DataTypeDef got_data = r.data;
            // The 8 bytes before the payload plus len bytes must match. For s = 3 that is 8 + 72 =
            // 80 bytes.
            if (r.sequence <= last || r.timestamp != s || std::memcmp(&got_data, &want, 8u + want.len) != 0)
                bad++;
            const unsigned char* raw = reinterpret_cast<const unsigned char*>(&r.data);
            // Bytes past the record's length must be zero, so nothing of an earlier, longer record
            // in the same slot shows through.
            for (std::size_t k = 8u + want.len; k < sizeof(ZM_DataTypeDef); k++)
                bad += raw[k] != 0;
            last = r.sequence;
        }
        if (n > 0 && (last % 97) == 0)
            std::this_thread::yield();  // fall behind now and then
    }
    publisher.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(gaps, 0u) << "the reader was never lapped; the test shows nothing";
    EXPECT_EQ(c.gaps, gaps);
    // Every published record is counted exactly once, either as delivered or as dropped.
    EXPECT_EQ(c.delivered + c.dropped, uint64_t(kTotal));
    // The newest record can never be overwritten, so the reader always ends on sequence 200000.
    EXPECT_EQ(last, uint64_t(kTotal));
    zmcli_rx_broker_cursor_close(&c);
}

TEST_F(RxBroker, DetachWakesABlockedReader) {
    ASSERT_EQ(zmcli_rx_broker_attach(10, nullptr, nullptr, 16), 0);
    ZMCLI_RxCursor c;
    ASSERT_EQ(zmcli_rx_broker_cursor_open(10, 0, &c), 0);
    std::atomic<int> result{99};
    std::thread t([&] {
        ZMCLI_RxRecord rec;
        // A timeout of -1 blocks with no bound. If the thread has not started waiting when the
        // detach comes, it should still get DETACHED.
        result = zmcli_rx_broker_read(&c, &rec, -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(zmcli_rx_broker_detach(10), 0);
    t.join();
    EXPECT_EQ(result.load(), ZMCLI_RX_DETACHED);
}

// One thread following several rows sleeps on the publish count, never on
// a timer: a publish on any row (before or during the wait) ends it.
TEST_F(RxBroker, AnyRowPublishEndsTheWaitOfAThreadFollowingAllRows) {
    for (int row : {3, 17})
        ASSERT_EQ(zmcli_rx_broker_attach(row, nullptr, nullptr, 16), 0);
    const auto since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    };
    struct Case {
        const char* what;
        int row;
        bool before_wait;  // published between taking the count and waiting
    };
    for (const Case& k : {Case{"publish on the first row during the wait", 3, false},
                          Case{"publish on another row during the wait", 17, false},
                          Case{"publish after the count was taken, before the wait", 17, true}}) {
        SCOPED_TRACE(k.what);
        // The publish count is shared by all rows and goes up by one for each publish. wait_any
        // returns 1 once the count has moved past the value passed in.
        const uint64_t seen = zmcli_rx_broker_publish_count();
        // In this case the count has already moved before the wait starts, so the wait must return
        // at once rather than lose the wake-up.
        if (k.before_wait)
            publish(k.row, 1);
        std::thread late;
        if (!k.before_wait)
            late = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                publish(k.row, 1);
            });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(zmcli_rx_broker_wait_any(seen, 20000), 1);
        // Woken by the publish, far from the 20 s bound.
        EXPECT_LT(since(t0), 10000);
        if (late.joinable())
            late.join();
        EXPECT_EQ(zmcli_rx_broker_publish_count(), seen + 1);
    }

    // Nothing published: the wait ends on its bound, or on a wake.
    const uint64_t seen = zmcli_rx_broker_publish_count();
    // Without a publish, wait_any returns 0: after the 30 ms bound, at once for a bound of 0, or
    // early when wake_any is called.
    EXPECT_EQ(zmcli_rx_broker_wait_any(seen, 30), 0);
    EXPECT_EQ(zmcli_rx_broker_wait_any(seen, 0), 0);
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        zmcli_rx_broker_wake_any();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zmcli_rx_broker_wait_any(seen, 20000), 0);
    EXPECT_LT(since(t0), 10000);
    waker.join();
}

} // namespace
