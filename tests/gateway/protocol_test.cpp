// The gateway's protocol functions over plain memory: datagram splitting, the
// transmit map on a fake clock, the close detector (also fed the requests a
// real ZM_Close sends, captured by the gateway double), route translation and
// which client frames take a transmit tag.
#include "daemon/services/gateway/zmcli_gateway_protocol.h"

#include "tests/zmapi/gateway_double.h"

#include "platform/clock.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace zm;
using namespace zm::testing;

namespace {

const bool g_private_net =
    std::getenv("ZM_TEST_SHARED_NET") == nullptr && platform::enter_private_network();

// Builds one datagram record: an 8-byte header followed by len bytes of fill, so the total is 8 +
// len (record(16, 1) is 24 bytes, the length the parser is expected to report). Bytes 2 and 3
// carry len little-endian; bytes 4 to 7 keep the fill value.
std::vector<uint8_t> record(uint16_t len, uint8_t fill) {
    std::vector<uint8_t> r(8 + len, fill);
    r[0] = 0x02;
    r[1] = 0xF0;
    r[2] = uint8_t(len);
    r[3] = uint8_t(len >> 8);
    return r;
}

// Collects the record lengths the parser hands to collect, in call order; stop_after of -1 never
// asks the parser to stop.
struct Seen {
    std::vector<uint32_t> lengths;
    int stop_after = -1;
};

// Returns 1 once stop_after lengths have been seen. With stop_after 2, the second call sees size 2
// >= 2, and the "callback stops" case expects the parser to end with -1 after exactly those two
// calls.
int collect(const uint8_t*, uint32_t length, void* user) {
    auto* s = static_cast<Seen*>(user);
    s->lengths.push_back(length);
    return s->stop_after >= 0 && int(s->lengths.size()) >= s->stop_after ? 1 : 0;
}

} // namespace

// Records before a malformed tail are still delivered before the -1, as the two stray-byte cases
// show. A length above 88 is refused before any callback runs, so 88 (96 bytes) is the largest
// record.
TEST(GatewayDatagram, SplitsRecordsAndRefusesMalformedOnes) {
    // Joins record byte vectors end to end, in order, into one datagram.
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int stop_after;
        int result;
        std::vector<uint32_t> calls;
    } cases[] = {
        {"one record", record(16, 1), -1, 0, {24}},
        {"largest record", record(88, 1), -1, 0, {96}},
        {"three records", cat({record(16, 1), record(72, 2), record(1, 3)}), -1, 0, {24, 80, 9}},
        {"stray bytes after two records", cat({record(16, 1), record(20, 2), {1, 2, 3}}), -1, -1, {24, 28}},
        {"eight stray zero bytes", cat({record(16, 1), std::vector<uint8_t>(8, 0)}), -1, -1, {24}},
        {"len above 88", record(89, 1), -1, -1, {}},
        {"len past the end", [] { auto r = record(30, 1); r.resize(20); return r; }(), -1, -1, {}},
        {"shorter than a header", {2, 0xF0, 1, 0, 0, 0, 0}, -1, -1, {}},
        {"callback stops", cat({record(8, 1), record(8, 2), record(8, 3)}), 2, -1, {16, 16}},
    };
    // Each case gets a fresh Seen, so lengths from one case never leak into the next.
    for (auto& c : cases) {
        Seen seen;
        seen.stop_after = c.stop_after;
        // Preset to 99 so a success shows the parser really wrote the count; it is only checked
        // when rc is 0.
        uint32_t count = 99;
        int rc = zmcli_gateway_parse_datagram(c.bytes.data(), c.bytes.size(), collect, &seen, &count);
        EXPECT_EQ(rc, c.result) << c.what;
        EXPECT_EQ(seen.lengths, c.calls) << c.what;
        if (rc == 0) {
            EXPECT_EQ(count, c.calls.size()) << c.what;
        }
    }
    auto one = record(8, 1);
    uint32_t count = 0;
    Seen seen;
    EXPECT_EQ(zmcli_gateway_parse_datagram(one.data(), one.size(), nullptr, &seen, &count), -1);
    EXPECT_EQ(zmcli_gateway_parse_datagram(nullptr, 16, collect, &seen, &count), -1);
    EXPECT_TRUE(seen.lengths.empty());
}

// Fixture holding one transmit map per test; take() asserts that allocation succeeds and returns
// the tag it gives.
class GatewayTxMap : public ::testing::Test {
protected:
    void SetUp() override {
        // Fills the map with 0xA5 first, so InitZeroesEveryByte proves that init clears every
        // byte, padding included, rather than relying on fresh zeroed memory.
        std::memset(&map, 0xA5, sizeof map);
        zmcli_gateway_tx_map_init(&map);
    }
    uint8_t take(uint32_t ch, uint8_t kind, uint8_t client, uint64_t now) {
        uint8_t tag = 0;
        EXPECT_EQ(zmcli_gateway_tx_allocate(&map, ch, kind, client, now, &tag), 0);
        return tag;
    }
    ZM_GatewayTxMap map;
};

TEST_F(GatewayTxMap, InitZeroesEveryByte) {
    const auto* p = reinterpret_cast<const uint8_t*>(&map);
    for (size_t i = 0; i < sizeof map; ++i) ASSERT_EQ(p[i], 0) << i;
}

// Tags on a channel run from 0x40 to 0x7F, one per slot, so a tag minus 0x40 is its slot index.
// Slots taken at 1000 expire at 31000, and a released slot becomes free again 1000 ms after its
// release.
TEST_F(GatewayTxMap, SixtyFourTagsThenExpiryAfterThirtySecondsAndReuseAfterOne) {
    std::vector<uint8_t> tags;
    for (int i = 0; i < 64; ++i) tags.push_back(take(3, kGatewayKindCan, uint8_t(i), 1000));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(tags[i], 0x40 + i);
    uint8_t tag = 0;
    EXPECT_EQ(zmcli_gateway_tx_allocate(&map, 3, kGatewayKindCan, 0, 1000, &tag), -1) << "65th tag";
    EXPECT_EQ(zmcli_gateway_tx_allocate(&map, 3, kGatewayKindCan, 0, 30999, &tag), -1) << "one ms before expiry";
    // Another channel is unaffected.
    EXPECT_EQ(take(4, kGatewayKindCan, 0, 1000), 0x40);

    // At expiry the allocation releases every slot it looks at, each of
    // which then waits its second before reuse: still nothing to take.
    EXPECT_EQ(zmcli_gateway_tx_allocate(&map, 3, kGatewayKindCan, 0, 31000, &tag), -1);
    // The allocation attempt at 31000 already released channel 3's expired slots, even though it
    // returned -1.
    EXPECT_EQ(map.slots[3][63].in_use, 0);
    // At 30999 nothing is due. At 31000 only channel 4's slot, taken at 1000, is still held, so
    // exactly one is released. A repeat at the same time counts nothing twice.
    EXPECT_EQ(zmcli_gateway_tx_expire(&map, 30999), 0u);
    EXPECT_EQ(zmcli_gateway_tx_expire(&map, 31000), 1u) << "the slot of channel 4";
    EXPECT_EQ(zmcli_gateway_tx_expire(&map, 31000), 0u);
    // Slots released at 31000 may be reused from 32000 on, so 31999 is still refused.
    EXPECT_EQ(zmcli_gateway_tx_allocate(&map, 3, kGatewayKindCan, 0, 31999, &tag), -1) << "reuse after 1 s";
    EXPECT_EQ(take(3, kGatewayKindCan, 7, 32000), 0x40);
    // The second allocation takes the next slot (0x41) instead of starting over at 0x40.
    EXPECT_EQ(take(3, kGatewayKindCan, 8, 32000), 0x41) << "the cursor goes on";
}

// Channels run 0 to 31, kinds 0 and 3 are refused, and a LIN client tag must fit in 7 bits while a
// CAN tag may use all 8.
TEST_F(GatewayTxMap, AllocateRefusesBadArguments) {
    uint8_t tag = 0;
    EXPECT_EQ(zmcli_gateway_tx_allocate(&map, 32, kGatewayKindCan, 0, 0, &tag), -1);
    EXPECT_EQ(zmcli_gateway_tx_allocate(&map, 0, 0, 0, 0, &tag), -1);
    EXPECT_EQ(zmcli_gateway_tx_allocate(&map, 0, 3, 0, 0, &tag), -1);
    EXPECT_EQ(zmcli_gateway_tx_allocate(&map, 0, kGatewayKindLin, 0x80, 0, &tag), -1) << "LIN tags have 7 bits";
    EXPECT_EQ(zmcli_gateway_tx_allocate(&map, 0, kGatewayKindCan, 0x80, 0, &tag), 0) << "CAN tags have 8";
}

// Results in the table: 0 means the arguments could not name a slot at all; 1 means a live slot
// matched and its saved client tag is returned; 2 means no live slot of that kind holds the tag.
TEST_F(GatewayTxMap, ConsumeAckResults) {
    const uint8_t can = take(1, kGatewayKindCan, 0x9C, 100);
    const uint8_t lin = take(1, kGatewayKindLin, 0x33, 100);
    const uint8_t old = take(1, kGatewayKindCan, 0x11, 100);
    const uint8_t cancelled = take(1, kGatewayKindCan, 0x22, 100);
    // Cancelling with the wrong kind leaves the slot untouched; only the matching kind clears it.
    zmcli_gateway_tx_cancel(&map, 1, kGatewayKindLin, cancelled);  // wrong kind: kept
    zmcli_gateway_tx_cancel(&map, 1, kGatewayKindCan, cancelled);
    struct Case {
        const char* what;
        uint32_t ch;
        uint8_t kind, tag;
        uint64_t now;
        int result;
        uint8_t saved;
    } cases[] = {
        {"channel out of range", 32, kGatewayKindCan, can, 200, 0, 0},
        {"kind out of range", 1, 0, can, 200, 0, 0},
        {"tag of a local writer", 1, kGatewayKindCan, 0x3F, 200, 0, 0},
        {"other kind leaves the slot", 1, kGatewayKindLin, can, 200, 2, 0},
        {"CAN echo", 1, kGatewayKindCan, can, 200, 1, 0x9C},
        {"second echo of the same tag", 1, kGatewayKindCan, can, 200, 2, 0},
        {"LIN echo", 1, kGatewayKindLin, lin, 200, 1, 0x33},
        {"cancelled slot", 1, kGatewayKindCan, cancelled, 200, 2, 0},
        {"tag never given on another channel", 2, kGatewayKindCan, can, 200, 2, 0},
        {"expired slot", 1, kGatewayKindCan, old, 30100, 2, 0},
    };
    // The cases share one map and run in order, so "second echo" depends on the CAN echo just
    // before it having consumed that slot.
    for (auto& c : cases) {
        uint8_t saved = 0;
        EXPECT_EQ(zmcli_gateway_tx_consume_ack(&map, c.ch, c.kind, c.tag, c.now, &saved), c.result) << c.what;
        EXPECT_EQ(saved, c.saved) << c.what;
    }
    // Consumed and expired slots wait a second; the cancelled one is free at once.
    EXPECT_EQ(map.slots[1][can - 0x40].reuse_after_ms, 1200u);
    // The CAN slot was consumed at 200 and so waits until 1200. The old slot expired at 30100 (100
    // + 30000), is released and waits until 31100. The cancelled slot is all zero, free at once.
    EXPECT_EQ(map.slots[1][old - 0x40].in_use, 0);
    EXPECT_EQ(map.slots[1][old - 0x40].reuse_after_ms, 31100u);
    const ZM_GatewayTxSlot zero{};
    EXPECT_EQ(std::memcmp(&map.slots[1][cancelled - 0x40], &zero, sizeof zero), 0);
}

// Resetting channel 5 zeroes its slots and cursor with no one-second wait, so a take at time 0
// gets 0x40 again. Channel 6's slot survives and still yields its saved tag 3.
TEST_F(GatewayTxMap, ResetChannelClearsItsSlotsAndCursorOnly) {
    take(5, kGatewayKindCan, 1, 0);
    take(5, kGatewayKindCan, 2, 0);
    take(6, kGatewayKindLin, 3, 0);
    zmcli_gateway_tx_reset_channel(&map, 5);
    EXPECT_EQ(map.next_slot[5], 0);
    EXPECT_EQ(take(5, kGatewayKindCan, 9, 0), 0x40) << "free at once after a reset";
    uint8_t saved = 0;
    EXPECT_EQ(zmcli_gateway_tx_consume_ack(&map, 6, kGatewayKindLin, 0x40, 1, &saved), 1);
    EXPECT_EQ(saved, 3);
    // An out-of-range channel is ignored rather than refused with a code.
    zmcli_gateway_tx_reset_channel(&map, 99);  // ignored
}

// The state byte carries progress across calls, starting at 0 for each case. CAN completes on code
// 0 with value 4, then code 3 with 0xFFFF. LIN needs code 0 with value 0, code 13 with value 0,
// then code 3 with 0xFFFF. Any other step in between breaks the sequence.
TEST(GatewayCloseSequence, RecognisesOnlyTheCloseOrder) {
    struct Step {
        uint8_t code;
        uint16_t value;
    };
    struct Case {
        const char* what;
        bool lin;
        std::vector<Step> steps;
        int completes_at;  // index of the step that returns 1, -1 for none
    } cases[] = {
        {"CAN close", false, {{0, 4}, {3, 0xFFFF}}, 1},
        {"LIN close", true, {{0, 0}, {13, 0}, {3, 0xFFFF}}, 2},
        {"CAN mode normal first", false, {{0, 0}, {3, 0xFFFF}}, -1},
        {"CAN termination 120", false, {{0, 4}, {3, 120}}, -1},
        {"CAN request in between", false, {{0, 4}, {2, 500}, {3, 0xFFFF}}, -1},
        {"LIN without voltage", true, {{0, 0}, {3, 0xFFFF}}, -1},
        {"LIN voltage not zero", true, {{0, 0}, {13, 12}, {3, 0xFFFF}}, -1},
        {"LIN voltage on CAN", false, {{0, 4}, {13, 0}, {3, 0xFFFF}}, -1},
        {"termination alone", false, {{3, 0xFFFF}}, -1},
        {"close twice", false, {{0, 4}, {3, 0xFFFF}, {3, 0xFFFF}, {0, 4}, {3, 0xFFFF}}, 1},
    };
    for (auto& c : cases) {
        uint8_t state = 0;
        int completed = -1;
        for (size_t i = 0; i < c.steps.size(); ++i)
            if (zmcli_gateway_close_sequence_step(&state, c.lin, c.steps[i].code, c.steps[i].value) == 1 &&
                completed < 0)
                completed = int(i);
        // Only the first completion is recorded, so "close twice" checks that the stray repeated
        // code 3 right after a completion does not complete again at index 2.
        EXPECT_EQ(completed, c.completes_at) << c.what;
    }
}

namespace {

// Our library's open of the gateway double's one channel (CAN or LIN), the
// library pointed at the double's ports; null when it failed.
ZM_ChannelHandle open_remote_channel(GatewayDouble& gw, bool lin, uint16_t io, uint16_t ctrl) {
    // Points the library at the double's ports and initialises it; the caller must call ZM_UnInit
    // and restore the default ports afterwards. Enumeration is given room for two entries, so an
    // extra channel shows up as count 2.
    set_udp_peer_ports(io, ctrl);
    EXPECT_EQ(ZM_Init(), ZM_ERROR_OK);
    ZM_ChannelInfoTypeDef e{};
    std::snprintf(e.name, sizeof e.name, "gw CH1");
    e.cap = lin ? ZM_CAP_LIN : (ZM_CAP_CAN | ZM_CAP_CANFD);
    e.vid = 0x0810;
    gw.set_channels({e});
    ZM_ChannelInfoTypeDef infos[2];
    int32_t count = 2;
    EXPECT_EQ(ZM_EnumerateRemote(infos, &count, "127.0.0.2", 200), ZM_ERROR_OK);
    EXPECT_EQ(count, 1);
    ZM_ChannelHandle h = nullptr;
    if (count != 1 || ZM_OpenEx(&h, &infos[0], 0, 0xFFFF, nullptr, nullptr, 0) != ZM_ERROR_OK)
        return nullptr;
    return h;
}

} // namespace

// The detector against what the library really sends when a remote channel
// closes (configuration requests of the open come first).
TEST(GatewayCloseSequence, DetectsTheRequestsOfARealClose) {
    // For CAN and then LIN, a fresh double and library instance each open and close one channel.
    // Every request captured by the double is then run through the detector.
    ASSERT_TRUE(g_private_net) << "needs a private network namespace";
    constexpr uint16_t kIo = 12502, kCtrl = 13502;
    for (bool lin : {false, true}) {
        GatewayDouble gw{"127.0.0.2", kIo, kCtrl};
        ASSERT_TRUE(gw.ok());
        ZM_ChannelHandle h = open_remote_channel(gw, lin, kIo, kCtrl);
        ASSERT_NE(h, nullptr) << (lin ? "LIN" : "CAN");
        // The number of requests recorded before the close, so the completion can be shown to fall
        // in the close's own requests.
        const size_t before_close = gw.requests().size();
        ASSERT_EQ(ZM_Close(h), ZM_ERROR_OK);
        // The library is shut down and the default ports restored before the captured requests are
        // examined.
        ZM_UnInit();
        set_udp_peer_ports(kUdpIoPort, kUdpCtrlPort);

        auto reqs = gw.requests();
        uint8_t state = 0;
        int completions = 0;
        size_t completed_at = 0;
        for (size_t i = 0; i < reqs.size(); ++i) {
            const auto& r = reqs[i].header;
            // Only codes with high nibble 0xC reach the detector, with the low nibble as the code
            // (0xC3 becomes 3, 0xCD becomes 13). Any other request resets the state, just as a
            // foreign step would.
            if ((r.cmd & 0xF0) != 0xC0) {
                state = 0;
                continue;
            }
            if (zmcli_gateway_close_sequence_step(&state, lin, r.cmd & 0x0F, r.value) == 1) {
                ++completions;
                completed_at = i;
            }
        }
        // Exactly one completion shows that the open's configuration requests do not look like a
        // close.
        EXPECT_EQ(completions, 1) << (lin ? "LIN" : "CAN") << ": the open is no close";
        EXPECT_EQ(completed_at, reqs.size() - 1) << "the close's last request";
        EXPECT_GE(completed_at, before_close);
    }
}

namespace {

// Two devices: logical 0-2 on group 0 (ports 0, 1, 3), logical 3-4 on group 1
// (ports 0, 17).
const ZM_GatewayLogicalEntry kTable[] = {{0, 0}, {0, 1}, {0, 3}, {1, 0}, {1, 17}};
constexpr uint32_t kCount = 5;

// A 16-byte route: byte 0 kind, byte 1 source, bytes 2 and 3 the target little-endian. The other
// bytes are 0xEE so the whole-vector comparisons also cover bytes past the first four.
std::vector<uint8_t> route(uint8_t kind, uint8_t source, uint16_t target) {
    std::vector<uint8_t> r(16, 0xEE);
    r[0] = kind;
    r[1] = source;
    r[2] = uint8_t(target);
    r[3] = uint8_t(target >> 8);
    return r;
}

} // namespace

// Kind 0 passes through unchanged. Kind 1 maps single logical channels to ports. Kind 2 maps a
// mask of logical channels to a mask of ports: on channel 1, 0b101 (logical 0 and 2) becomes ports
// 0 and 3, which is 0b1001. Every accepted route must map back exactly.
TEST(GatewayRoutes, TranslateBetweenLogicalChannelsAndPorts) {
    struct Case {
        const char* what;
        uint32_t channel;
        std::vector<uint8_t> logical;  // the client's form
        int to_local;
        std::vector<uint8_t> physical;  // the device's form
    } cases[] = {
        {"none", 0, route(0, 9, 0x1234), 0, route(0, 9, 0x1234)},
        {"one target", 0, route(1, 0, 2), 0, route(1, 0, 3)},
        {"one target, second device", 3, route(1, 3, 4), 0, route(1, 0, 17)},
        {"mask", 1, route(2, 1, 0b101), 0, route(2, 1, 0b1001)},
        {"target on another device", 0, route(1, 0, 3), -1, {}},
        {"source on another device", 0, route(1, 3, 0), -1, {}},
        {"mask with another device's port", 0, route(2, 0, 0b1010), -1, {}},
        {"mask with a port above 15", 3, route(2, 3, 0b10000), -1, {}},
        {"source beyond the table", 0, route(1, 5, 0), -1, {}},
        {"target beyond the table", 0, route(1, 0, 0x100), -1, {}},
        {"request channel beyond the table", 7, route(1, 0, 1), -1, {}},
        {"unknown kind", 0, route(3, 0, 1), -1, {}},
    };
    for (auto& c : cases) {
        auto r = c.logical;
        EXPECT_EQ(zmcli_gateway_route_to_local(r.data(), c.channel, kTable, kCount), c.to_local) << c.what;
        if (c.to_local != 0) {
            // A refused route must leave the caller's buffer as it was.
            EXPECT_EQ(r, c.logical) << c.what << ": unchanged on refusal";
            continue;
        }
        EXPECT_EQ(r, c.physical) << c.what;
        EXPECT_EQ(zmcli_gateway_route_to_remote(r.data(), c.channel, kTable, kCount), 0) << c.what;
        EXPECT_EQ(r, c.logical) << c.what << ": the way back";
    }
}

// Reading back fails for any port the requesting channel's group does not export, such as port 2
// or port 17 in group 0, and for targets above 255.
TEST(GatewayRoutes, ReadBackRefusesPortsTheClientCannotName) {
    struct Case {
        const char* what;
        uint32_t channel;
        std::vector<uint8_t> physical;
    } cases[] = {
        {"source port not exported", 0, route(1, 2, 0)},
        {"target port not exported", 0, route(1, 0, 2)},
        {"target port of the other device only", 0, route(1, 0, 17)},
        {"mask bit not exported", 0, route(2, 0, 0b100)},
        {"target above 255", 0, route(1, 0, 0x100)},
    };
    for (auto& c : cases) {
        auto r = c.physical;
        EXPECT_EQ(zmcli_gateway_route_to_remote(r.data(), c.channel, kTable, kCount), -1) << c.what;
        EXPECT_EQ(r, c.physical) << c.what;
    }
    // A logical channel above 15 cannot appear in a mask.
    std::vector<ZM_GatewayLogicalEntry> big;
    // A 17-entry table in which only logical 16 maps to port 5. As a mask, port 5 would need bit
    // 16, so it is refused; as a single target, source and target both read back as 16.
    for (int i = 0; i < 17; ++i) big.push_back({0, uint8_t(i == 16 ? 5 : 20 + i)});
    auto r = route(2, 5, 1u << 5);
    EXPECT_EQ(zmcli_gateway_route_to_remote(r.data(), 16, big.data(), uint32_t(big.size())), -1);
    r = route(1, 5, 5);
    EXPECT_EQ(zmcli_gateway_route_to_remote(r.data(), 16, big.data(), uint32_t(big.size())), 0);
    EXPECT_EQ(r[1], 16);
    EXPECT_EQ(r[2], 16);
}

// The class depends on the code and, for 0xFE, on the value too: 0x1111 and 0x2222 are writes,
// while 0xAA55 is refused.
TEST(GatewayRequests, ClassFollowsTheControlCode) {
    struct Case {
        uint8_t cmd;
        uint16_t value;
        int cls;
    } cases[] = {
        {0xC0, 0, ZMCLI_GATEWAY_REQ_WRITE},     {0xC2, 0, ZMCLI_GATEWAY_REQ_WRITE},
        {0xCA, 3, ZMCLI_GATEWAY_REQ_WRITE},     {0xCB, 0, ZMCLI_GATEWAY_REQ_WRITE},
        {0xCD, 12, ZMCLI_GATEWAY_REQ_WRITE},    {0xFD, 1, ZMCLI_GATEWAY_REQ_WRITE},
        {0xFE, 0x1111, ZMCLI_GATEWAY_REQ_WRITE}, {0xFE, 0x2222, ZMCLI_GATEWAY_REQ_WRITE},
        {0xF5, 0, ZMCLI_GATEWAY_REQ_WRITE},     {0xF8, 1, ZMCLI_GATEWAY_REQ_WRITE},
        {0xF9, 1, ZMCLI_GATEWAY_REQ_WRITE},     {0xFA, 1, ZMCLI_GATEWAY_REQ_WRITE},
        {0xD0, 0, ZMCLI_GATEWAY_REQ_READ},      {0xD2, 0, ZMCLI_GATEWAY_REQ_READ},
        {0xDA, 5, ZMCLI_GATEWAY_REQ_READ},      {0xF1, 0, ZMCLI_GATEWAY_REQ_READ},
        {0xF4, 0xC1, ZMCLI_GATEWAY_REQ_READ},   {0xFE, 0xAA55, ZMCLI_GATEWAY_REQ_REFUSED},
        {0xFF, 0, ZMCLI_GATEWAY_REQ_REFUSED},   {0xFB, 1, ZMCLI_GATEWAY_REQ_REFUSED},
        {0xFC, 10, ZMCLI_GATEWAY_REQ_REFUSED},  {0x42, 0, ZMCLI_GATEWAY_REQ_REFUSED},
    };
    for (auto& c : cases)
        EXPECT_EQ(zmcli_gateway_request_class(c.cmd, c.value), c.cls) << std::hex << int(c.cmd) << " " << c.value;
}

// The arguments 2 and 7 mean the requester's logical channel 2 is physical port 7. Per-port codes
// accept only index 2 and rewrite it to 7. The device-wide codes accept only their fixed value
// (255, 0xFFFF or 0) and keep it.
TEST(GatewayRequests, IndexIsTheAddressedChannelOrAFixedValue) {
    struct Case {
        const char* what;
        uint8_t cmd;
        uint16_t index;
        int result;
        uint16_t out;
    } cases[] = {
        // Logical channel 2 is physical port 7.
        {"per-port code on the addressed channel", 0xC2, 2, 0, 7},
        {"per-port read on the addressed channel", 0xD1, 2, 0, 7},
        {"device command on the addressed channel", 0xFE, 2, 0, 7},
        {"another logical channel", 0xC2, 3, -1, 0},
        {"a physical port number", 0xC0, 7, -1, 0},
        {"index 0 on a per-port code", 0xC3, 0, -1, 0},
        {"PTP time of the device", 0xD5, 255, 0, 255},
        {"device-wide statistic", 0xF4, 0xFFFF, 0, 0xFFFF},
        {"0xFFFF on another code", 0xD1, 0xFFFF, -1, 0},
        {"logging config keeps 0", 0xCB, 0, 0, 0},
        {"logging config with a port", 0xCB, 2, -1, 0},
        {"firmware version", 0xF1, 0, 0, 0},
        {"PTP mode keeps 255", 0xFD, 255, 0, 255},
        {"PTP mode with a port", 0xFD, 2, -1, 0},
        {"unknown code", 0x42, 2, -1, 0},
    };
    for (auto& c : cases) {
        uint16_t out = 0;
        EXPECT_EQ(zmcli_gateway_translate_index(c.cmd, c.index, 2, 7, &out), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(out, c.out) << c.what;
        }
    }
}

namespace {

// A CAN record (8-byte header, id, ctrl, 4 data bytes) or a LIN record
// (header and the 16-byte message) for the slot decision.
std::vector<uint8_t> can_frame(uint32_t ctrl) {
    // record(12, 0) gives 20 bytes, and ctrl is copied into bytes 12 to 15, after the header and
    // the 4-byte id, in host byte order.
    std::vector<uint8_t> r = record(12, 0);
    std::memcpy(&r[12], &ctrl, 4);
    return r;
}
// Byte 0 of 0x01 marks a LIN record. Byte 5 of the message carries bit 0 as a flag and bits 1 to 7
// as the tag: 0x02 is tag 1, and 0xFF is tag 127 with the flag.
std::vector<uint8_t> lin_frame(uint8_t byte5) {
    std::vector<uint8_t> r = record(16, 0);
    r[0] = 0x01;
    r[8 + 5] = byte5;
    return r;
}

} // namespace

// CAN control bits 0 to 8 never ask for a slot. A tag in bits 9 to 16 (0x80 << 9 sets bit 16) or
// bit 17 does, and bits above 17 are ignored. record(4) has only 12 bytes, too short to hold ctrl,
// so it is refused, as is a record whose byte 0 is 0x0F.
TEST(GatewayFrames, SlotOnlyWhenTheClientCanClaimTheEcho) {
    struct Case {
        const char* what;
        std::vector<uint8_t> rec;
        int want;
    } cases[] = {
        {"CAN, no tag, no echo request", can_frame(4), 0},
        {"CAN, FD/BRS/IDE/RTR/ESI bits only", can_frame(0x1FF), 0},
        {"CAN, a writer's tag", can_frame(4 | (5u << 9)), 1},
        {"CAN, tag with its top bit (ctrl bit 16)", can_frame(4 | (0x80u << 9)), 1},
        {"CAN, echo to the receive queue (bit 17)", can_frame(4 | (1u << 17)), 1},
        {"CAN, bits above 17 are no request", can_frame(4 | (1u << 18) | (1u << 31)), 0},
        {"LIN, checksum-given flag only", lin_frame(0x01), 0},
        {"LIN, no flags", lin_frame(0x00), 0},
        {"LIN, tag 1", lin_frame(0x02), 1},
        {"LIN, tag 127 with the flag", lin_frame(0xFF), 1},
        {"CAN record too short for ctrl", record(4, 0xFF), -1},
        {"control record", [] { auto r = can_frame(4 | (5u << 9)); r[0] = 0x0F; return r; }(), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zmcli_gateway_frame_needs_slot(c.rec.data(), uint32_t(c.rec.size())), c.want) << c.what;
    EXPECT_EQ(zmcli_gateway_frame_needs_slot(nullptr, 20), -1);
}

// What our library sends on a remote channel, captured by the gateway double:
// every write that waits for its confirmation is one the gateway gives a slot
// (so its echo comes back), and a write that does not wait takes none.
TEST(GatewayFrames, OurClientsConfirmedWritesAlwaysGetASlot) {
    // Three writes wait for a confirmation the double never sends, and one does not wait; the four
    // captured records must be told apart by frame_needs_slot.
    ASSERT_TRUE(g_private_net) << "needs a private network namespace";
    constexpr uint16_t kIo = 12512, kCtrl = 13512;
    for (bool lin : {false, true}) {
        GatewayDouble gw{"127.0.0.2", kIo, kCtrl};
        ASSERT_TRUE(gw.ok());
        ZM_ChannelHandle h = open_remote_channel(gw, lin, kIo, kCtrl);
        ASSERT_NE(h, nullptr) << (lin ? "LIN" : "CAN");

        ZM_DataTypeDef d{};
        d.type = lin ? ZM_DATA_TYPE_LIN : ZM_DATA_TYPE_CAN;
        d.schn = 15;
        if (lin) {
            d.len = 16;
            d.payload.lin.id = 0x10;
            d.payload.lin.ctrl = 0x10 | 2;
            d.payload.lin.flags = ZM_LIN_FLAG_CHECKSUM_GIVEN;
        } else {
            d.len = 12;
            d.payload.can.id.value = 0x123;
            d.payload.can.ctrl.value = 4;
        }
        // Nobody confirms here: each waiting write times out once its frame
        // is out. Each thread is a new listener, the first one included.
        constexpr int kWaiting = 3;
        // Each write runs on its own thread and is joined at once, so the writes stay in order
        // while each comes from a new caller.
        for (int i = 0; i < kWaiting; ++i)
            std::thread([&] { EXPECT_EQ(ZM_Write(h, &d, 50, nullptr), ZM_ERROR_BUSTIMEOUT); }).join();
        ASSERT_EQ(ZM_Write(h, &d, 0, nullptr), ZM_ERROR_OK);

        std::vector<std::vector<uint8_t>> recs;
        // The loop polls for up to 200 × 10 ms for four records. Each pass re-parses every
        // received datagram from scratch, so recs is rebuilt rather than appended to; a null count
        // is accepted here.
        for (int wait = 0; wait < 200 && recs.size() < kWaiting + 1; ++wait) {
            recs.clear();
            for (const auto& dg : gw.io_received())
                zmcli_gateway_parse_datagram(
                    dg.data(), dg.size(),
                    [](const uint8_t* r, uint32_t n, void* user) {
                        static_cast<std::vector<std::vector<uint8_t>>*>(user)->emplace_back(r, r + n);
                        return 0;
                    },
                    &recs, nullptr);
            platform::sleep_ms(10);
        }
        ZM_Close(h);
        ZM_UnInit();
        set_udp_peer_ports(kUdpIoPort, kUdpCtrlPort);
        // Records are checked in send order: the three waiting writes first and the unconfirmed
        // one last.
        ASSERT_EQ(recs.size(), size_t(kWaiting + 1)) << (lin ? "LIN" : "CAN");
        for (int i = 0; i < kWaiting; ++i)
            EXPECT_EQ(zmcli_gateway_frame_needs_slot(recs[i].data(), uint32_t(recs[i].size())), 1)
                << (lin ? "LIN" : "CAN") << " confirmed write " << i;
        EXPECT_EQ(zmcli_gateway_frame_needs_slot(recs.back().data(), uint32_t(recs.back().size())), 0)
            << (lin ? "LIN" : "CAN") << " unconfirmed write";
    }
}

// Every length from 0 to 1024 is tried, and only the listed sizes pass; 0xC6, for example, accepts
// 4, 16 and 224 alone. The undefined codes accept no size, not even 0. ASSERT stops at the first
// mismatch rather than flooding the log.
TEST(GatewayRequests, WritesMustCarryTheirCodesSize) {
    struct Case {
        uint8_t cmd;
        std::vector<uint16_t> sizes;  // accepted; everything else refused
    } cases[] = {
        {0xC0, {0}},  {0xC2, {12}}, {0xC3, {0}},  {0xC5, {8}},  {0xC6, {4, 16, 224}},
        {0xC8, {32}}, {0xC9, {128}}, {0xCA, {16}}, {0xCB, {96}}, {0xCC, {88}},
        {0xCD, {0}},  {0xF5, {0}},  {0xF8, {4}},  {0xF9, {4}},  {0xFA, {0}},
        {0xFD, {0}},  {0xFE, {0}},
        // Codes the device does not define take nothing.
        {0xC1, {}},   {0xC4, {}},   {0xC7, {}},   {0xCE, {}},
    };
    for (const Case& c : cases) {
        for (uint16_t len = 0; len <= 1024; ++len) {
            const bool want = std::find(c.sizes.begin(), c.sizes.end(), len) != c.sizes.end();
            ASSERT_EQ(zmcli_gateway_write_length_ok(c.cmd, len), want ? 1 : 0) << std::hex << int(c.cmd) << std::dec
                                                                               << " with " << len << " bytes";
        }
    }
}

// The size check against what the library really sends: no write of an
// open, of the table and configuration setters or of a close is refused.
TEST(GatewayRequests, TheLibrarysOwnWritesPassTheSizeCheck) {
    ASSERT_TRUE(g_private_net) << "needs a private network namespace";
    // Reuses the close test's ports, since each double is destroyed at the end of its loop
    // iteration.
    constexpr uint16_t kIo = 12502, kCtrl = 13502;
    for (bool lin : {false, true}) {
        GatewayDouble gw{"127.0.0.2", kIo, kCtrl};
        ASSERT_TRUE(gw.ok());
        ZM_ChannelHandle h = open_remote_channel(gw, lin, kIo, kCtrl);
        ASSERT_NE(h, nullptr) << (lin ? "LIN" : "CAN");
        ZM_BitrateTypeDef rate{};
        rate.nbitrate = lin ? 19200 : 250;
        rate.dbitrate = lin ? 0 : 1000;
        EXPECT_EQ(ZM_SetBitrate(h, &rate), ZM_ERROR_OK);
        EXPECT_EQ(ZM_SetTerminalRegister(h, 120), ZM_ERROR_OK);
        ZM_TxTaskTypeDef tasks[2] = {};
        tasks[0].raw[0] = 1;
        EXPECT_EQ(ZM_SetTxTasks(h, tasks, 2), ZM_ERROR_OK);
        ZM_RxFilterTypeDef filters[2] = {};
        EXPECT_EQ(ZM_SetRxFilters(h, filters, 2), ZM_ERROR_OK);
        const ZM_LogConfigTypeDef logging{};
        const ZM_ReplayConfigTypeDef replay{};
        EXPECT_EQ(ZM_SetLogging(h, &logging), ZM_ERROR_OK);
        EXPECT_EQ(ZM_SetReplay(h, &replay), ZM_ERROR_OK);
        if (lin) {
            ZM_LinProtocolTypeDef proto{};
            EXPECT_EQ(ZM_SetLinProtocol(h, &proto), ZM_ERROR_OK);
            EXPECT_EQ(ZM_SetLinVoltage(h, 1), ZM_ERROR_OK);
        } else {
            ZM_MessageRouteTypeDef routes[1] = {};
            EXPECT_EQ(ZM_SetMsgRoutes(h, routes, 1), ZM_ERROR_OK);
        }
        ASSERT_EQ(ZM_Close(h), ZM_ERROR_OK);
        ZM_UnInit();
        set_udp_peer_ports(kUdpIoPort, kUdpCtrlPort);

        int writes = 0;
        for (const SeenRequest& r : gw.requests()) {
            // Codes 0xF6 and 0xF7, and anything not classed as a write, are left out of the size
            // check.
            if (r.header.cmd == 0xF6 || r.header.cmd == 0xF7 ||
                zmcli_gateway_request_class(r.header.cmd, r.header.value) != ZMCLI_GATEWAY_REQ_WRITE)
                continue;
            ++writes;
            EXPECT_EQ(zmcli_gateway_write_length_ok(r.header.cmd, r.header.pdu_len), 1)
                << (lin ? "LIN" : "CAN") << " code " << std::hex << int(r.header.cmd) << std::dec << " with "
                << r.header.pdu_len << " bytes";
        }
        // More than ten checked writes shows that the setters really reached the double, so the
        // loop above did not pass on an empty list.
        EXPECT_GT(writes, 10) << "the setters reached the double";
    }
}
