// The message history ring (ids, overwrites, cursor expiry, channel filter)
// and the two event forms: JSON and ZMF1 frames.
#include "daemon/services/web/zmcli_web_history.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

ZMCLI_RxRecord can_record(int row, uint32_t id, bool ext, int dlc, bool fd, bool tx) {
    ZMCLI_RxRecord r{};
    r.row = static_cast<uint32_t>(row);
    r.data.type = tx ? (ZM_DATA_TYPE_CAN | ZM_DATA_FLAG_ECHO) : ZM_DATA_TYPE_CAN;
    r.data.payload.can.id.value = ZM_CanIdEncode(id, ext ? 1 : 0);
    r.data.payload.can.ctrl.value = static_cast<uint32_t>(dlc) | (ext ? ZM_CAN_CTRL_IDE : 0) |
                                    (fd ? ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS : 0);
    for (int i = 0; i < 64; i++)
        r.data.payload.can.payload[i] = static_cast<uint8_t>(i);
    r.sequence = 77;
    r.epoch = 3;
    r.timestamp = 0x01020304;
    r.timestamp_epoch = 2;
    return r;
}

TEST(WebHistory, RingIdsOverwritesAndExpiry) {
    ZMCLI_WebHistory h;
    ASSERT_TRUE(h.init(4));
    std::vector<ZMCLI_WebHistoryEntry> out(8);
    uint64_t oldest = 0, newest = 0;
    bool expired = true;
    // Empty: oldest is one past the newest; only a cursor beyond it is lost.
    EXPECT_EQ(h.snapshot(0, -1, 8, out.data(), &oldest, &newest, &expired), 0);
    EXPECT_EQ(oldest, 1u);
    EXPECT_EQ(newest, 0u);
    EXPECT_FALSE(expired);
    EXPECT_EQ(h.snapshot(5, -1, 8, out.data(), &oldest, &newest, &expired), 0);
    EXPECT_TRUE(expired);

    std::vector<ZMCLI_RxRecord> recs;
    for (int i = 0; i < 6; i++)
        recs.push_back(can_record(i % 2, 0x100 + i, false, 1, false, false));
    h.append(recs.data(), 6);
    const ZMCLI_WebHistoryStats s = h.stats();
    EXPECT_EQ(s.count, 4u);
    EXPECT_EQ(s.last_id, 6u);
    EXPECT_EQ(s.overwrites, 2u);

    struct {
        uint64_t after;
        int slot;
        bool expired;
        std::vector<uint64_t> ids;
    } const cases[] = {
        {0, -1, false, {3, 4, 5, 6}}, // 0: everything retained
        {1, -1, true, {}},            // event 2 is gone
        {2, -1, false, {3, 4, 5, 6}}, // event 3 is the next one: not expired
        {4, -1, false, {5, 6}},
        {6, -1, false, {}},
        {7, -1, true, {}},            // beyond the newest: not this history's
        {5000, -1, true, {}},
        {0, 1, false, {4, 6}},        // slot filter
        {4, 0, false, {5}},
    };
    for (const auto& c : cases) {
        const int n = h.snapshot(c.after, c.slot, 8, out.data(), &oldest, &newest, &expired);
        EXPECT_EQ(expired, c.expired) << c.after;
        EXPECT_EQ(oldest, 3u);
        EXPECT_EQ(newest, 6u);
        std::vector<uint64_t> ids;
        for (int i = 0; i < n; i++)
            ids.push_back(out[static_cast<std::size_t>(i)].event_id);
        EXPECT_EQ(ids, c.ids) << "after " << c.after << " slot " << c.slot;
    }
    EXPECT_EQ(h.snapshot(0, -1, 2, out.data(), &oldest, &newest, &expired), 2);
    h.release();
}

// A restarted service counts on from a later first id: a cursor of the
// earlier run is older than anything retained, never a valid position.
TEST(WebHistory, FirstIdKeepsRestartsApart) {
    ZMCLI_WebHistory h;
    ASSERT_TRUE(h.init(8, 1000));
    std::vector<ZMCLI_WebHistoryEntry> out(8);
    uint64_t oldest = 0, newest = 0;
    bool expired = false;
    h.snapshot(46, -1, 8, out.data(), &oldest, &newest, &expired);
    EXPECT_TRUE(expired); // an id of the run before, nothing appended yet
    EXPECT_EQ(oldest, 1000u);
    EXPECT_EQ(newest, 999u);
    EXPECT_EQ(h.snapshot(999, -1, 8, out.data(), &oldest, &newest, &expired), 0);
    EXPECT_FALSE(expired); // "now" of an empty history
    std::vector<ZMCLI_RxRecord> recs(3, can_record(0, 0x10, false, 1, false, false));
    h.append(recs.data(), 3);
    struct {
        uint64_t after;
        bool expired;
        int count;
    } const cases[] = {{0, false, 3}, {46, true, 0}, {999, false, 3}, {1001, false, 1}, {1002, false, 0},
                       {1003, true, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(h.snapshot(c.after, -1, 8, out.data(), &oldest, &newest, &expired), c.count) << c.after;
        EXPECT_EQ(expired, c.expired) << c.after;
    }
    ASSERT_EQ(h.snapshot(0, -1, 8, out.data(), &oldest, &newest, &expired), 3);
    EXPECT_EQ(out[0].event_id, 1000u);
    EXPECT_EQ(out[2].event_id, 1002u);
    EXPECT_EQ(h.stats().appended, 3u);
    h.release();
}

TEST(WebHistory, EventJsonAndFrames) {
    ZMCLI_WebHistoryEntry e{};
    e.event_id = 0x0102030405060708ull;
    // CAN FD, extended id, DLC 15, transmit event.
    e.record = can_record(5, 0x18DAF110, true, 15, true, true);
    std::string json;
    web_event_json(e, &json);
    EXPECT_NE(json.find("\"timestamp_us\":8606843652"), std::string::npos) << json; // (2 << 32) | 0x01020304
    EXPECT_NE(json.find("\"channel\":5,\"direction\":\"tx\",\"bus\":\"can\",\"id\":417001744,\"dlc\":15,\"flags\":13"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"data\":\"000102"), std::string::npos);
    EXPECT_NE(json.find("3E3F\"}"), std::string::npos);

    uint8_t f[96];
    ASSERT_EQ(web_event_frame(e, f), 96u);
    EXPECT_EQ(std::memcmp(f, "ZMF1", 4), 0);
    EXPECT_EQ(f[4], 1);
    EXPECT_EQ(f[5], 1);     // CAN
    EXPECT_EQ(f[6], 1);     // transmit event
    EXPECT_EQ(f[7], 0xD);   // IDE | BRS | FDF
    EXPECT_EQ(f[8], 0);
    EXPECT_EQ(f[9], 5);
    EXPECT_EQ(f[10], 64);
    EXPECT_EQ((uint32_t(f[12]) << 24) | (uint32_t(f[13]) << 16) | (uint32_t(f[14]) << 8) | f[15], 0x18DAF110u);
    EXPECT_EQ(f[16], 1);
    EXPECT_EQ(f[23], 8);
    EXPECT_EQ(f[27], 2);    // timestamp epoch in the high word
    EXPECT_EQ(f[28], 1);
    EXPECT_EQ(f[31], 4);
    EXPECT_EQ(f[32 + 63], 63);

    // Classic CAN caps at 8 bytes whatever the DLC says; RTR has none.
    e.record = can_record(0, 0x123, false, 12, false, false);
    EXPECT_EQ(web_event_frame(e, f), 40u);
    e.record.data.payload.can.ctrl.value |= ZM_CAN_CTRL_RTR;
    EXPECT_EQ(web_event_frame(e, f), 32u);

    // LIN: id, DLC, checksum, error bits 1-6.
    ZMCLI_WebHistoryEntry l{};
    l.event_id = 9;
    l.record.row = 2;
    l.record.data.type = ZM_DATA_TYPE_LIN;
    l.record.data.payload.lin.id = 0x21;
    l.record.data.payload.lin.ctrl = 4;
    l.record.data.payload.lin.checksum = 0x5A;
    l.record.data.payload.lin.err = 0x80 | 0x06;
    std::memcpy(l.record.data.payload.lin.data, "\x11\x22\x33\x44\x55", 5);
    json.clear();
    web_event_json(l, &json);
    EXPECT_NE(json.find("\"direction\":\"rx\",\"bus\":\"lin\",\"id\":33,\"dlc\":4,\"checksum\":90,\"errors\":3,"
                        "\"data\":\"11223344\"}"),
              std::string::npos)
        << json;
    ASSERT_EQ(web_event_frame(l, f), 36u);
    EXPECT_EQ(f[5], 2);
    EXPECT_EQ(f[7], 3);
    EXPECT_EQ(f[10], 4);
    EXPECT_EQ(f[15], 0x21);
    EXPECT_EQ(f[35], 0x44);

    ZMCLI_WebHistoryEntry o{};
    o.event_id = 1;
    o.record.data.type = ZM_DATA_TYPE_CTRL;
    json.clear();
    web_event_json(o, &json);
    EXPECT_NE(json.find("\"bus\":\"other\",\"type\":15,\"data\":\"\"}"), std::string::npos) << json;
    EXPECT_EQ(web_event_frame(o, f), 32u);
    EXPECT_EQ(f[5], 0);
}

} // namespace
