/*
 * Tests a simulated CAN/LIN adapter model and the World that joins device ports onto named buses
 * and owns simulated time. Helpers turn test data into the host's byte records and push them
 * through bulk_out. drain reads the IN byte stream back and splits it into records, and
 * ctl_out/ctl_in32 issue vendor control requests, so most tests drive a Device only as a host
 * would, plus a few test hooks. World::set_now advances time and next_due reports the next
 * scheduled event. With timing on, deliveries and device tasks happen only when the clock reaches
 * them.
 */
#include "sim/model.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace zm::sim;

namespace {

// These are USB bmRequestType values: 0xC0 is a device-to-host vendor request and 0x40 a
// host-to-device one; every control call in this file uses one of them.
constexpr uint8_t kIn = 0xC0, kOut = 0x40;

DeviceConfig two_port_fd(const std::string& name, uint32_t firmware = fw(2, 6, 0, 0)) {
    DeviceConfig c;
    c.name = name;
    c.pid = 0x5021;   // family 5, two channels, interface kind 1
    c.serial = "SN-" + name;
    c.uid = "UID" + name;
    c.firmware = firmware;
    c.ports = {PortConfig{0, "A"}, PortConfig{0, "B"}};
    return c;
}

// Builds a host-to-device CAN record: the port is split into group (port / 16) and dchn (port %
// 16), and the DLC is ORed with extra_ctrl. Up to 8 bytes the DLC is the byte count; longer
// payloads take the code 9..15 whose ZM_DLC_LENGTHS entry equals the size, e.g. 64 bytes gives 15.
// For 8 bytes len comes out as 16 and send returns 24, so the header is 8 bytes.
ZM_DataTypeDef can_record(unsigned port, uint32_t id, std::vector<uint8_t> data, uint32_t extra_ctrl = 0) {
    ZM_DataTypeDef r{};
    r.type = ZM_DATA_TYPE_CAN;
    r.group = static_cast<uint8_t>(port / 16);
    r.dchn = static_cast<uint8_t>(port % 16);
    r.schn = ZM_HOST_SCHN;
    r.payload.can.id.value = id;
    unsigned dlc = static_cast<unsigned>(data.size());
    if (dlc > 8) {
        for (unsigned c = 9; c < 16; ++c)
            if (ZM_DLC_LENGTHS[c] == data.size()) dlc = c;
    }
    r.payload.can.ctrl.value = dlc | extra_ctrl;
    if (!data.empty()) std::memcpy(r.payload.can.payload, data.data(), data.size());
    r.len = ZM_CanMessageSize(dlc);
    return r;
}

// Sends header plus len payload bytes as raw bytes and returns how many the device accepted; a
// self-pacing device can accept fewer than it was given (see FirmwareGates).
size_t send(Device& d, const ZM_DataTypeDef& r) {
    return d.bulk_out(reinterpret_cast<const uint8_t*>(&r), ZM_HEADER_SIZE + r.len);
}

// Takes up to 64 KiB from the IN stream in one read and cuts it into records. A trailing partial
// record fails the test instead of being kept for later.
std::vector<ZM_DataTypeDef> drain(Device& d) {
    std::vector<uint8_t> bytes(65536);
    size_t n = d.read_in(bytes.data(), bytes.size());
    std::vector<ZM_DataTypeDef> out;
    size_t pos = 0;
    while (pos + ZM_HEADER_SIZE <= n) {
        ZM_DataTypeDef r{};
        std::memcpy(&r, bytes.data() + pos, ZM_HEADER_SIZE);
        // The header copy above only supplies len; this copy then rereads the same header together
        // with its payload.
        std::memcpy(&r, bytes.data() + pos, ZM_HEADER_SIZE + r.len);
        out.push_back(r);
        pos += ZM_HEADER_SIZE + r.len;
    }
    EXPECT_EQ(pos, n) << "IN stream ends inside a record";
    return out;
}

// const_cast is needed because control takes one mutable buffer for both directions. Returns the
// bytes taken for data-carrying requests, 0 for accepted requests without data, and kStall when
// refused.
int ctl_out(Device& d, uint8_t code, uint16_t value, uint16_t index, const void* data = nullptr, uint16_t len = 0) {
    return d.control(kOut, code, value, index, static_cast<uint8_t*>(const_cast<void*>(data)), len);
}

// Assembles the answer little-endian, e.g. bytes 37 03 00 00 give 0x0337. b[3] is widened before
// the 24-bit shift so a high byte cannot overflow a promoted int. The buffer starts zeroed, so a
// stalled or absent answer reads as 0; optional rc keeps the real result.
uint32_t ctl_in32(Device& d, uint8_t code, uint16_t value, uint16_t index, int* rc = nullptr) {
    uint8_t b[4]{};
    int r = d.control(kIn, code, value, index, b, 4);
    if (rc) *rc = r;
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// Reads the 8-byte status block (request 0xD1) of one port; a short answer fails the test but
// still returns the zeroed struct.
ZM_CanStatusInfoTypeDef status(Device& d, uint16_t port) {
    ZM_CanStatusInfoTypeDef s{};
    EXPECT_EQ(d.control(kIn, 0xD1, 0, port, reinterpret_cast<uint8_t*>(&s), 8), 8);
    return s;
}

// Writes the 12-byte bitrate record with request 0xC2. ASSERT inside a void helper only leaves
// this helper, not the calling test.
void set_rate(Device& d, uint16_t port, uint16_t nominal, uint16_t data = 2000) {
    ZM_BitrateTypeDef b{};
    b.nbitrate = nominal;
    b.dbitrate = data;
    ASSERT_EQ(ctl_out(d, 0xC2, 0, port, &b, 12), 12);
}

// Two devices on one World, so d1 and d2 meet on bus A through port 0 and on bus B through port 1.
// A port reads mode 4 after a reset (see the reboot test), and mode 4 neither sends nor
// acknowledges. Setting mode 0 on all four ports makes both buses active.
struct TwoDevices : ::testing::Test {
    World world;
    Device* d1 = nullptr;
    Device* d2 = nullptr;
    void SetUp() override {
        d1 = &world.add_device(two_port_fd("one"));
        d2 = &world.add_device(two_port_fd("two"));
        for (Device* d : {d1, d2})
            for (uint16_t p = 0; p < 2; ++p) ASSERT_EQ(ctl_out(*d, 0xC0, 0, p), 0);
    }
};

} // namespace

// Family 0 reads capabilities per port (0xF4, value 0xC1, index = port): a configured value is
// returned as is and an unconfigured port gets the family default. Index 0xFFFF asks device-wide
// items: 15 gives tx_buffer, and 8 gives 4096 here but 0 on a device without storage. A port past
// the count or an unknown item stalls.
TEST(DeviceModel, IdentityAndCapabilityAnswers) {
    World w;
    DeviceConfig c = two_port_fd("id", fw(2, 4, 11, 7));
    // Five bytes including 0x01; 0xF3 returns them in a 16-byte field with zero padding after
    // them.
    c.serial = std::string("AB\x01" "CD", 5);   // any bytes are allowed
    c.pid = 0x0042;                          // family 0: capabilities are read per port
    c.ports = {PortConfig{0x0006, "A"}, PortConfig{0x0001, ""}, {}, {}};
    Device& d = w.add_device(c);
    EXPECT_EQ(d.port_count(), 4u);

    uint8_t v[4];
    ASSERT_EQ(d.control(kIn, 0xF1, 0, 0, v, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(v, v + 4), (std::vector<uint8_t>{2, 4, 11, 7}));
    uint8_t sn[16];
    ASSERT_EQ(d.control(kIn, 0xF3, 0, 0, sn, 16), 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sn), 5), c.serial);
    EXPECT_EQ(sn[5], 0);

    EXPECT_EQ(ctl_in32(d, 0xF4, 0xC1, 0), 0x0006u);
    EXPECT_EQ(ctl_in32(d, 0xF4, 0xC1, 1), 0x0001u);
    EXPECT_EQ(ctl_in32(d, 0xF4, 0xC1, 2), 0x0337u);   // family default when not configured
    EXPECT_EQ(ctl_in32(d, 0xF4, 15, 0xFFFF), c.tx_buffer);
    EXPECT_EQ(ctl_in32(d, 0xF4, 8, 0xFFFF), 4096u);
    int rc = 0;
    ctl_in32(d, 0xF4, 0xC1, 9, &rc);
    EXPECT_EQ(rc, kStall);
    ctl_in32(d, 0xF4, 77, 0, &rc);
    EXPECT_EQ(rc, kStall);
    // Codes outside the table stall.
    for (uint8_t code : {0xC1, 0xC4, 0xD4, 0xF0, 0xF2, 0xF6, 0xF7}) {
        uint8_t b[4]{};
        EXPECT_EQ(d.control((code & 0xF0) == 0xC0 ? kOut : kIn, code, 0, 0, b, 4), kStall) << int(code);
    }
    // Reads shorter than the answer get what fits.
    uint8_t two[2];
    // The serial answer is 16 bytes, but a 2-byte buffer still succeeds with 2.
    EXPECT_EQ(d.control(kIn, 0xF3, 0, 0, two, 2), 2);
}

TEST(DeviceModel, FirmwareGates) {
    struct Case {
        uint32_t firmware;
        bool ptp_mode, flush, recover, pacing;
    } cases[] = {
        {fw(2, 4, 11, 0), false, false, false, false},
        {fw(2, 4, 12, 0), false, true, false, false},
        {fw(2, 5, 9, 9), false, true, false, false},
        {fw(2, 6, 0, 0), true, true, true, true},
        {fw(2, 255, 255, 255), true, true, true, true},
        {fw(3, 0, 5, 0), true, true, false, true},
        {fw(3, 1, 0, 0), true, true, true, true},
    };
    for (const Case& c : cases) {
        World w;
        Device& d = w.add_device(two_port_fd("g", c.firmware));
        SCOPED_TRACE(c.firmware);
        // Index 255 addresses the device as a whole rather than a port, as in the other PTP
        // requests below.
        EXPECT_EQ(ctl_out(d, 0xFD, 1, 255) == 0, c.ptp_mode);
        EXPECT_EQ(ctl_out(d, 0xFE, 0x1111, 0) == 0, c.flush);
        EXPECT_EQ(ctl_out(d, 0xFE, 0x2222, 0) == 0, c.flush);
        EXPECT_EQ(d.control(kIn, 0xF5, 0, 0, nullptr, 0) == 0, c.recover);
        // Self-pacing devices refuse what does not fit; older ones take all
        // and overrun.
        w.set_timing(true);
        // With timing on, 1000 records of 24 bytes are offered at one instant. A pacing device
        // refuses what its buffer cannot hold; an older one accepts everything and counts the
        // excess in out_dropped_bytes.
        size_t taken = 0, given = 0;
        for (int i = 0; i < 1000; ++i) {
            auto r = can_record(0, 1, {1, 2, 3, 4, 5, 6, 7, 8});
            given += 24;
            taken += send(d, r);
        }
        EXPECT_EQ(taken < given, c.pacing);
        EXPECT_EQ(d.out_dropped_bytes > 0, !c.pacing);
    }
}

// Each setter in 0xC0..0xCA has a getter 0x10 higher (0xD0..0xDA). For the slot tables the request
// value is the slot index: filters hold 32 bytes in slots 0..31, tasks 128 bytes in 0..63, routes
// 16 bytes. A slot out of range or a wrong record length stalls.
TEST(DeviceModel, SettingsRoundTripAndStoredSlots) {
    World w;
    Device& d = w.add_device(two_port_fd("s"));
    set_rate(d, 1, 250, 1000);
    ZM_BitrateTypeDef b{};
    ASSERT_EQ(d.control(kIn, 0xD2, 0, 1, reinterpret_cast<uint8_t*>(&b), 12), 12);
    EXPECT_EQ(b.nbitrate, 250);
    EXPECT_EQ(b.dbitrate, 1000);
    ASSERT_EQ(ctl_out(d, 0xC3, 120, 1), 0);
    EXPECT_EQ(ctl_in32(d, 0xD3, 0, 1), 120u);
    ASSERT_EQ(ctl_out(d, 0xC0, 3, 1), 0);
    EXPECT_EQ(ctl_in32(d, 0xD0, 0, 1), 3u);

    uint8_t filt[32], task[128], route[16], back[128];
    for (int i = 0; i < 128; ++i) task[i] = static_cast<uint8_t>(i);
    std::memcpy(filt, task, 32);
    std::memcpy(route, task + 5, 16);
    ASSERT_EQ(ctl_out(d, 0xC8, 31, 1, filt, 32), 32);
    ASSERT_EQ(ctl_out(d, 0xC9, 63, 1, task, 128), 128);
    ASSERT_EQ(ctl_out(d, 0xCA, 7, 1, route, 16), 16);
    EXPECT_EQ(ctl_out(d, 0xC8, 32, 1, filt, 32), kStall);   // only 32 filters
    EXPECT_EQ(ctl_out(d, 0xC9, 64, 1, task, 128), kStall);
    EXPECT_EQ(ctl_out(d, 0xC9, 0, 1, task, 64), kStall);    // wrong record size
    ASSERT_EQ(d.control(kIn, 0xD9, 63, 1, back, 128), 128);
    EXPECT_EQ(0, std::memcmp(back, task, 128));
    ASSERT_EQ(d.control(kIn, 0xD8, 31, 1, back, 32), 32);
    EXPECT_EQ(0, std::memcmp(back, filt, 32));
    ASSERT_EQ(d.control(kIn, 0xDA, 7, 1, back, 16), 16);
    EXPECT_EQ(0, std::memcmp(back, route, 16));
    EXPECT_EQ(ctl_out(d, 0xC0, 0, 2), kStall);   // no port 2

    // Save, change, load brings the port's settings back (items mode,
    // bitrate, termination).
    EXPECT_EQ(ctl_in32(d, 0xF9, 0x000D, 1), 0u);
    set_rate(d, 1, 1000);
    EXPECT_EQ(ctl_in32(d, 0xF8, 0x000D, 1), 0u);
    ASSERT_EQ(d.control(kIn, 0xD2, 0, 1, reinterpret_cast<uint8_t*>(&b), 12), 12);
    EXPECT_EQ(b.nbitrate, 250);
    // Loading an item that was never saved answers nonzero instead of stalling.
    EXPECT_NE(ctl_in32(d, 0xF8, 0x0100, 1), 0u);   // item never saved
    // After 0xFA with the same mask the saved items are gone, so the following load fails.
    EXPECT_EQ(d.control(kIn, 0xFA, 0x000D, 1, nullptr, 0), 0);
    EXPECT_NE(ctl_in32(d, 0xF8, 0x000D, 1), 0u);

    // A device without storage reports 0 for item 8 and stalls the save request.
    DeviceConfig nc = two_port_fd("n");
    nc.storage = false;
    Device& n = w.add_device(nc);
    EXPECT_EQ(ctl_in32(n, 0xF4, 8, 0xFFFF), 0u);
    int rc = 0;
    ctl_in32(n, 0xF9, 0, 0, &rc);
    EXPECT_EQ(rc, kStall);
}

// The tag is the sequence value 0x5A placed at ZM_CAN_CTRL_SEQ_SHIFT, plus ZM_CAN_CTRL_ECHO_RX.
// The receiver's ctrl is only the DLC 8, while the sender's transmit event returns ctrl unchanged.
// In IN records the port is read as group * 16 + schn.
TEST_F(TwoDevices, FrameReachesSameBusWithTransmitEventToSender) {
    auto r = can_record(0, 0x123, {1, 2, 3, 4, 5, 6, 7, 8}, (0x5Au << ZM_CAN_CTRL_SEQ_SHIFT) | ZM_CAN_CTRL_ECHO_RX);
    ASSERT_EQ(send(*d1, r), 24u);

    auto got = drain(*d2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, ZM_DATA_TYPE_CAN);
    EXPECT_EQ(got[0].group * 16 + got[0].schn, 0);
    EXPECT_EQ(got[0].payload.can.id.value, 0x123u);
    EXPECT_EQ(got[0].payload.can.ctrl.value, 8u);   // the sender's tag is not on the bus
    EXPECT_EQ(got[0].len, 16);
    EXPECT_EQ(0, std::memcmp(got[0].payload.can.payload, r.payload.can.payload, 8));

    auto ev = drain(*d1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, ZM_DATA_TYPE_CAN | ZM_DATA_FLAG_ECHO);
    EXPECT_EQ(ev[0].group * 16 + ev[0].schn, 0);
    EXPECT_EQ(ev[0].len, r.len);
    EXPECT_EQ(ev[0].payload.can.ctrl.value, r.payload.can.ctrl.value);   // tag and bit 17 kept
    // Port 1 of each device is on bus B: nothing crosses.
    EXPECT_EQ(d2->port(1).rx_frames, 0u);
    EXPECT_EQ(status(*d1, 0).tec, 0);
}

// Mode numbers as this table shows them: 0 normal, 2 internal loopback, 3 listen-only, 4 off, 5
// external loopback. ZM_MODE_NO_TX_EVENTS suppresses the sender's event. An unacknowledged frame
// costs the sender 8 TEC, the CAN transmit-error step. Every row builds a new World so TEC starts
// at 0.
TEST_F(TwoDevices, ModesDecideWhoSendsAcknowledgesAndReceives) {
    struct Case {
        uint16_t sender, receiver;
        size_t sender_in, receiver_in;   // records on each IN stream
        int tec;
    } cases[] = {
        {0, 0, 1, 1, 0},
        {ZM_MODE_NO_TX_EVENTS, 0, 0, 1, 0},
        {0, 3, 0, 0, 8},     // a listen-only node does not acknowledge
        {0, 4, 0, 0, 8},     // nor does a controller that is off
        {2, 0, 2, 0, 0},     // internal loopback stays off the bus
        {5, 0, 2, 1, 0},     // external loopback: event, bus and own copy
        {3, 0, 0, 0, 0},     // listen-only does not transmit
        {4, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sender << "/" << c.receiver);
        World w;
        Device& a = w.add_device(two_port_fd("a"));
        Device& b = w.add_device(two_port_fd("b"));
        ASSERT_EQ(ctl_out(a, 0xC0, c.sender, 0), 0);
        ASSERT_EQ(ctl_out(b, 0xC0, c.receiver, 0), 0);
        send(a, can_record(0, 0x10, {0xAA}));
        EXPECT_EQ(drain(a).size(), c.sender_in);
        EXPECT_EQ(drain(b).size(), c.receiver_in);
        EXPECT_EQ(status(a, 0).tec, c.tec);
    }
    // A listen-only node receives what an active node acknowledged.
    World w;
    Device& a = w.add_device(two_port_fd("a"));
    Device& b = w.add_device(two_port_fd("b"));
    Device& l = w.add_device(two_port_fd("l"));
    ctl_out(a, 0xC0, 0, 0);
    ctl_out(b, 0xC0, 0, 0);
    ctl_out(l, 0xC0, 3, 0);
    send(a, can_record(0, 0x10, {0xAA}));
    EXPECT_EQ(drain(l).size(), 1u);
}

// Each failed attempt adds 8 to TEC. After 11 it is 88, still below the warning level. After 12 it
// is 96 and warns. After 16 it is 128, error passive. After 32 it would be 256, so it stops at 255
// with bus-off. Every send here makes exactly one attempt with no automatic retry.
TEST_F(TwoDevices, MismatchedRateDrivesSenderToBusOffAndRecoveryClearsIt) {
    set_rate(*d2, 0, 250);
    auto r = can_record(0, 0x7FF, {1});
    for (int attempt = 1; attempt <= 32; ++attempt) {
        send(*d1, r);
        auto s = status(*d1, 0);
        if (attempt == 11) {
            EXPECT_FALSE(s.txwarn);
        }
        if (attempt == 12) {
            EXPECT_EQ(s.tec, 96);
            EXPECT_TRUE(s.txwarn);
            EXPECT_FALSE(s.txbp);
        }
        if (attempt == 16) {
            EXPECT_TRUE(s.txbp);
        }
        EXPECT_EQ(s.busoff != 0, attempt == 32) << attempt;
    }
    auto s = status(*d1, 0);
    EXPECT_EQ(s.tec, 255);
    EXPECT_TRUE(drain(*d2).empty());
    EXPECT_TRUE(drain(*d1).empty());   // no transmit event for a destroyed frame
    // Bus-off: nothing more goes out, even with matching rates again.
    set_rate(*d2, 0, 500);
    send(*d1, r);
    EXPECT_TRUE(drain(*d2).empty());

    // 0xF5 recovers; so does a mode cycle through "off".
    EXPECT_EQ(d1->control(kIn, 0xF5, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(status(*d1, 0).busoff, 0);
    send(*d1, r);
    EXPECT_EQ(drain(*d2).size(), 1u);
    set_rate(*d2, 0, 125);
    for (int i = 0; i < 32; ++i) send(*d1, r);
    ASSERT_TRUE(status(*d1, 0).busoff);
    // Going through mode 4 (off) and back to 0 clears bus-off and resets TEC to 0.
    ctl_out(*d1, 0xC0, 4, 0);
    ctl_out(*d1, 0xC0, 0, 0);
    auto after = status(*d1, 0);
    EXPECT_EQ(after.busoff, 0);
    EXPECT_EQ(after.tec, 0);

    // Host-side recovery of older firmware: frames in internal loopback.
    for (int i = 0; i < 32; ++i) send(*d1, r);
    ASSERT_TRUE(status(*d1, 0).busoff);
    // In internal loopback 127 sends leave the port bus-off, and the 128th clears it with TEC back
    // to 0.
    ctl_out(*d1, 0xC0, 2, 0);
    for (int i = 0; i < 127; ++i) send(*d1, r);
    EXPECT_TRUE(status(*d1, 0).busoff);
    send(*d1, r);
    EXPECT_FALSE(status(*d1, 0).busoff);
    EXPECT_EQ(status(*d1, 0).tec, 0);
}

// Without any receiver, TEC climbs by 8 per send until it reaches 128 after 16 sends and then
// stays there, so 40 sends end error passive and never bus-off. No transmit event appears for
// unacknowledged frames.
TEST(DeviceModel, LoneSenderStopsAtErrorPassive) {
    World w;
    Device& d = w.add_device(two_port_fd("lone"));
    ctl_out(d, 0xC0, 0, 0);
    for (int i = 0; i < 40; ++i) send(d, can_record(0, 1, {}));
    auto s = status(d, 0);
    EXPECT_EQ(s.tec, 128);
    EXPECT_TRUE(s.txbp);
    EXPECT_FALSE(s.busoff);
    EXPECT_TRUE(drain(d).empty());
}

// d2 keeps nominal 500 but has data rate 4000 against d1's 2000. An FD frame without bit-rate
// switch still arrives, 64 bytes giving len 72. With BRS the data phase fails and d1 gains 8 TEC.
// In mode 6 d2 destroys FD frames, adding another 8.
TEST_F(TwoDevices, FdFramesNeedMatchingDataRateOnlyWhenSwitched) {
    std::vector<uint8_t> data(64, 0x55);
    set_rate(*d2, 0, 500, 4000);
    send(*d1, can_record(0, 0x20, data, ZM_CAN_CTRL_FDF));   // no switch: data phase at the nominal rate
    auto got = drain(*d2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].len, 72);
    EXPECT_EQ(got[0].payload.can.payload[63], 0x55);
    send(*d1, can_record(0, 0x20, data, ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS));
    EXPECT_TRUE(drain(*d2).empty());
    EXPECT_EQ(status(*d1, 0).tec, 8);
    // A classic-mode node destroys FD frames.
    set_rate(*d2, 0, 500, 2000);
    ctl_out(*d2, 0xC0, 6, 0);
    send(*d1, can_record(0, 0x20, data, ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS));
    EXPECT_TRUE(drain(*d2).empty());
    EXPECT_EQ(status(*d1, 0).tec, 16);
}

TEST_F(TwoDevices, InStreamSplitsHoldAndWithheldEvents) {
    for (int i = 0; i < 3; ++i) send(*d1, can_record(0, 0x100 + i, {1, 2, 3}));
    // d2 has 3 records of 20 bytes on its stream; cut after 3 and 30 bytes.
    d2->in_splits = {3, 30};
    uint8_t buf[256];
    EXPECT_EQ(d2->read_in(buf, sizeof buf), 3u);
    EXPECT_EQ(d2->read_in(buf, sizeof buf), 27u);
    EXPECT_EQ(d2->read_in(buf, sizeof buf), 30u);
    EXPECT_TRUE(d2->in_splits.empty());

    drain(*d1);
    // While withhold_events is set, transmit events are kept back until release_events, in sending
    // order. While in_hold is set nothing can be read.
    d1->withhold_events = true;
    send(*d1, can_record(0, 0x1, {}));
    send(*d1, can_record(0, 0x2, {}));
    EXPECT_TRUE(drain(*d1).empty());
    EXPECT_EQ(drain(*d2).size(), 2u);   // the bus traffic itself is not held
    d1->in_hold = true;
    d1->release_events();
    EXPECT_EQ(d1->in_available(), 0u);
    d1->in_hold = false;
    auto ev = drain(*d1);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].payload.can.id.value, 1u);
    EXPECT_EQ(ev[1].payload.can.id.value, 2u);

    // Nobody reading: the stream stops growing at its limit and counts the loss.
    std::vector<uint8_t> chunk(1 << 20, 0xEE);
    // Appends one chunk more than the limit holds, so the stream stops at kInStreamLimit. Device
    // item 136 reports the bytes lost, here exactly one chunk.
    for (size_t i = 0; i <= Device::kInStreamLimit / chunk.size(); ++i) d1->append_in(chunk.data(), chunk.size());
    EXPECT_EQ(d1->in_available(), Device::kInStreamLimit);
    EXPECT_EQ(ctl_in32(*d1, 0xF4, 136, 0xFFFF), chunk.size());
}

// clock_start puts the 32-bit µs timestamp 256 µs before its wrap, so after 1000 µs it reads 1000
// - 256 = 744. PTP time is in ns after 1 ms (base + 1,000,000), except firmware 3.0.5, which
// reports µs (divisor 1000).
TEST(DeviceModel, PtpTrailerUnitsAndClockWrap) {
    struct Case {
        uint32_t firmware;
        uint64_t divisor;
    } cases[] = {{fw(2, 6, 0, 0), 1}, {fw(3, 0, 5, 0), 1000}, {fw(3, 0, 14, 0), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firmware);
        World w;
        DeviceConfig cfg = two_port_fd("p", c.firmware);
        cfg.clock_start = 0xFFFFFF00u;
        Device& a = w.add_device(cfg);
        Device& b = w.add_device(two_port_fd("q", c.firmware));
        ctl_out(a, 0xC0, 0, 0);
        ctl_out(b, 0xC0, 0, 0);
        uint8_t t[8];
        uint64_t base = 1'000'000'000'000ull;
        std::memcpy(t, &base, 8);
        ASSERT_EQ(ctl_out(a, 0xC5, 0, 255, t, 8), 8);
        ASSERT_EQ(ctl_out(a, 0xFD, 1, 255), 0);
        ASSERT_EQ(ctl_out(b, 0xFD, 1, 255), 0);
        w.set_now(1000);   // 1 ms later; the µs clock has wrapped

        auto r = can_record(0, 0x55, {1, 2, 3, 4, 5, 6, 7, 8});
        // Asking for a trailer adds 16 bytes to len. The sender's event carries its PTP time in
        // the last 8 bytes, and the receiver's record arrives with trailer set and len 16 + 16 =
        // 32.
        r.trailer = 1;
        r.len = static_cast<uint16_t>(r.len + 16);
        send(a, r);
        auto ev = drain(a);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].timestamp, 744u);   // 0xFFFFFF00 + 1000 after the wrap
        uint64_t ptp;
        std::memcpy(&ptp, ev[0].payload.data + ev[0].len - 8, 8);
        EXPECT_EQ(ptp, (base + 1'000'000) / c.divisor);
        auto rx = drain(b);
        ASSERT_EQ(rx.size(), 1u);
        EXPECT_EQ(rx[0].trailer, 1);
        EXPECT_EQ(rx[0].len, 32);
    }
}

// 0xD5 returns 16 bytes: PTP time in the first 8 and a 125 µs tick counter at offset 8, so 10,000
// µs gives tick 80. Writing time plus tick 120 applies the time only at 15,000 µs. At 15,007 µs
// the clock reads target plus 7 µs, i.e. 7000 ns.
TEST(DeviceModel, PtpTriggeredWriteAppliesLater) {
    World w;
    Device& d = w.add_device(two_port_fd("t"));
    w.set_now(10'000);
    uint8_t rec[16]{};
    ASSERT_EQ(d.control(kIn, 0xD5, 0, 255, rec, 16), 16);
    uint32_t trig;
    std::memcpy(&trig, rec + 8, 4);
    EXPECT_EQ(trig, 80u);   // 10 ms of 125 µs ticks
    uint64_t target = 5'000'000'000ull;
    std::memcpy(rec, &target, 8);
    uint32_t at = trig + 40;
    std::memcpy(rec + 8, &at, 4);
    ASSERT_EQ(ctl_out(d, 0xC5, 0, 255, rec, 16), 16);
    EXPECT_LT(d.ptp_time(), target);   // not yet
    w.set_now(10'000 + 40 * 125 + 7);
    EXPECT_EQ(d.ptp_time(), target + 7000);
}

// Port 0 is master and port 1 slave on the same bus "L". A master header gives three records: the
// master's event, the master's reception with the slave's answer, and the slave's own reception on
// port 1. Bits 0x7E of err hold the response errors, apart from the sync-break bit that is always
// set.
TEST(DeviceModel, LinMasterHeaderAnsweredBySlave) {
    World w;
    DeviceConfig mc = two_port_fd("m");
    mc.pid = 0x1021;   // LIN family
    mc.ports = {PortConfig{ZM_CAP_LIN, "L"}, PortConfig{ZM_CAP_LIN, "L"}};
    Device& d = w.add_device(mc);
    ctl_out(d, 0xC0, ZM_LIN_MODE_MASTER, 0);
    ctl_out(d, 0xC0, ZM_LIN_MODE_SLAVE, 1);

    auto lin = [](unsigned port, uint8_t id, uint8_t ctrl, std::vector<uint8_t> data) {
        ZM_DataTypeDef r{};
        r.type = ZM_DATA_TYPE_LIN;
        r.dchn = static_cast<uint8_t>(port);
        r.schn = ZM_HOST_SCHN;
        r.len = 16;
        r.payload.lin.id = id;
        r.payload.lin.ctrl = ctrl;
        if (!data.empty()) std::memcpy(r.payload.lin.data, data.data(), data.size());
        return r;
    };
    // The slave primes its response by writing it.
    send(d, lin(1, 0x21, 4 | ZM_LIN_CTRL_DATA | ZM_LIN_CTRL_ENHANCED, {0x10, 0x20, 0x30, 0x40}));
    drain(d);
    struct Case {
        const char* what;
        std::function<void(Port&)> prime;
        uint8_t err;
        uint8_t dlc;
    } cases[] = {
        {"answered", [](Port&) {}, 0, 4},
        {"short", [](Port& p) { p.lin_responses[0x21].data.resize(2); }, kLinErrShort, 4},
        {"bad checksum", [](Port& p) { p.lin_responses[0x21].bad_checksum = true; }, kLinErrChecksum, 4},
        {"absent", [](Port& p) { p.lin_responses.clear(); }, kLinErrNoResponse, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prime(d.port(1));
        send(d, lin(0, 0x21, 0, {}));
        auto got = drain(d);
        ASSERT_EQ(got.size(), 3u);   // master's event, master's and slave's receptions
        EXPECT_EQ(got[0].type, ZM_DATA_TYPE_LIN | ZM_DATA_FLAG_ECHO);
        const ZM_LinMessageTypeDef& m = got[1].payload.lin;
        EXPECT_EQ(got[1].type, ZM_DATA_TYPE_LIN);
        EXPECT_EQ(m.id, 0x21);
        EXPECT_EQ(m.err & 0x7E, c.err);
        EXPECT_EQ(m.err & ZM_LIN_ERR_SYNC_BREAK, ZM_LIN_ERR_SYNC_BREAK);
        if (c.dlc) {
            EXPECT_EQ(m.ctrl & 0xF, c.dlc);
            EXPECT_EQ(m.data[0], 0x10);
        }
        if (c.err == 0) {
            uint8_t expect = lin_checksum(0x21, m.data, 4, true);
            EXPECT_EQ(m.checksum, expect);
        }
        EXPECT_EQ(got[2].group * 16 + got[2].schn, 1);
        // Each case changes the stored response, so a four-byte answer with the same data is put
        // back before the next one.
        d.port(1).lin_responses[0x21] = LinResponse{{0x10, 0x20, 0x30, 0x40}, 4, false, true};
    }
    // Checksums with the end-around carry, worked by hand.
    uint8_t data[] = {0x55, 0x93, 0xE5};
    // Classic sum: 0x55+0x93=0xE8, +0xE5=0x1CD, carry gives 0xCE, inverted 0x31. Enhanced adds the
    // protected ID 0x50 first: 0xA5, 0x138→0x39, 0x11E→0x1F, inverted 0xE0. ID 0x10 gets parity
    // bit P0 only (0x50), and 0x3C needs neither parity bit.
    EXPECT_EQ(lin_checksum(0x10, data, 3, false), 0x31);
    EXPECT_EQ(lin_protected_id(0x10), 0x50);
    EXPECT_EQ(lin_checksum(0x10, data, 3, true), 0xE0);
    EXPECT_EQ(lin_protected_id(0x3C), 0x3C);
}

// World(true) turns timing on, so nothing arrives at send time. A frame is delivered when the
// clock reaches its bus time. The second frame starts only after the first, so it is due no
// earlier than twice the first's time. Timestamps differ by exactly the time between the two due
// points.
TEST(DeviceModel, BusTimingDelaysDeliveryAndSerialisesFrames) {
    World w(true);
    Device& a = w.add_device(two_port_fd("a"));
    Device& b = w.add_device(two_port_fd("b"));
    ctl_out(a, 0xC0, 0, 0);
    ctl_out(b, 0xC0, 0, 0);
    send(a, can_record(0, 1, {1, 2, 3, 4, 5, 6, 7, 8}));
    send(a, can_record(0, 2, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(drain(b).empty());
    int64_t first = w.next_due();
    ASSERT_GT(first, 100);   // 8 bytes at 500 kbit/s take more than 100 µs
    w.set_now(first);
    EXPECT_EQ(drain(b).size(), 1u);
    int64_t second = w.next_due();
    EXPECT_GE(second, 2 * first);
    w.set_now(second);
    auto ev = drain(a);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].timestamp - ev[0].timestamp, static_cast<uint32_t>(second - first));

    // A flush drops what its port still has waiting, not other ports' frames.
    drain(b);
    ctl_out(a, 0xC0, 0, 1);
    ctl_out(b, 0xC0, 0, 1);
    for (unsigned port : {0u, 1u, 0u, 1u}) send(a, can_record(port, 0x30 + port, {1}));
    // Flush with index 0 drops both port 0 frames still waiting, while both port 1 frames (ID
    // 0x31) still reach b. Device item 135 then reports nothing buffered.
    ASSERT_EQ(ctl_out(a, 0xFE, 0x1111, 0), 0);
    w.set_now(second + 100'000);
    auto got = drain(b);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload.can.id.value, 0x31u);
    EXPECT_EQ(got[1].payload.can.id.value, 0x31u);
    EXPECT_EQ(ctl_in32(a, 0xF4, 135, 0xFFFF), 0u);   // nothing left buffered
}

// 0xFE with 0xAA55 reboots: the device disappears at once, its generation changes and control
// calls get no answer. After reboot_delay_ms it is back with defaults: nominal rate 500 and mode
// 4. 0xFF enters the loader, and with loader_delay_ms -1 it never returns and nothing remains
// scheduled, so next_due is -1.
TEST(DeviceModel, RebootDisappearsAndComesBackReset) {
    World w;
    DeviceConfig c = two_port_fd("r");
    c.reboot_delay_ms = 50;
    c.loader_delay_ms = -1;
    Device& d = w.add_device(c);
    set_rate(d, 0, 125);
    uint32_t gen = d.generation();
    ASSERT_EQ(ctl_out(d, 0xFE, 0xAA55, 0), 0);
    EXPECT_FALSE(d.present());
    EXPECT_NE(d.generation(), gen);
    EXPECT_EQ(ctl_in32(d, 0xD0, 0, 0), 0u);   // a gone device answers nothing
    w.set_now(49'000);
    EXPECT_FALSE(d.present());
    w.set_now(50'000);
    ASSERT_TRUE(d.present());
    ZM_BitrateTypeDef b{};
    d.control(kIn, 0xD2, 0, 0, reinterpret_cast<uint8_t*>(&b), 12);
    EXPECT_EQ(b.nbitrate, 500);
    EXPECT_EQ(ctl_in32(d, 0xD0, 0, 0), 4u);
    // The loader never comes back with this configuration.
    ASSERT_EQ(ctl_out(d, 0xFF, 0, 0), 0);
    w.set_now(10'000'000);
    EXPECT_FALSE(d.present());
    EXPECT_EQ(w.next_due(), -1);
}

// A tap joins bus "A" through a callback: it sees the device's frame and acknowledges it, so the
// sender gets its event and TEC stays 0. tap_send returns whether someone acknowledged; the tap
// does not get its own frame. On bus "B" port 1 was never set out of mode 4, so the send fails.
TEST(DeviceModel, TapsJoinABus) {
    World w;
    Device& d = w.add_device(two_port_fd("t"));
    ctl_out(d, 0xC0, 0, 0);
    std::vector<BusFrame> seen;
    int tap = w.add_tap("A", [&](const BusFrame& f) { seen.push_back(f); });
    send(d, can_record(0, 0x321, {9}));   // the tap acknowledges
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].record.payload.can.id.value, 0x321u);
    EXPECT_EQ(drain(d).size(), 1u);
    EXPECT_EQ(status(d, 0).tec, 0);

    ZM_CanMessageTypeDef m{};
    m.id.value = 0x42;
    m.ctrl.value = 2;
    m.payload[0] = 0xDE;
    EXPECT_TRUE(w.tap_send("A", m, tap));
    auto got = drain(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.can.id.value, 0x42u);
    EXPECT_EQ(seen.size(), 1u);   // a tap does not hear itself
    EXPECT_FALSE(w.tap_send("B", m, tap));   // port 1 is off: nobody acknowledges
    w.remove_tap(tap);
}

// Each control request is logged, in call order, as a "ctrl" entry with JSON text. The request is
// in decimal (195 = 0xC3, 208 = 0xD0), the answer data in hex (04000000 is mode 4 little-endian),
// and a refused unknown code shows result -1.
TEST(DeviceModel, ControlLogRecordsRequestsInOrder) {
    World w;
    Device& d = w.add_device(two_port_fd("log"));
    ctl_out(d, 0xC3, 120, 1);
    ctl_in32(d, 0xD0, 0, 1);
    ctl_out(d, 0xAB, 0, 0);
    std::vector<std::string> ctrl;
    for (auto& e : d.log)
        if (e.kind == "ctrl") ctrl.push_back(e.text);
    ASSERT_EQ(ctrl.size(), 3u);
    EXPECT_NE(ctrl[0].find("\"dir\":\"out\",\"request\":195,\"value\":120,\"index\":1"), std::string::npos);
    EXPECT_NE(ctrl[1].find("\"request\":208"), std::string::npos);
    EXPECT_NE(ctrl[1].find("\"data\":\"04000000\""), std::string::npos);
    EXPECT_NE(ctrl[2].find("\"result\":-1"), std::string::npos);
}

namespace {

// Builds a 128-byte task slot record: type at byte 0, data length at 3, start delay at 4 and cycle
// at 6 in ms, rounds at 8, identifier at 12, data from byte 64. The tests below use type 1 as a
// fixed frame, type 2 with an incrementing data field and type 3 with an incrementing identifier.
std::array<uint8_t, 128> task(uint8_t type, uint32_t id, uint16_t cycle, uint16_t rounds, std::vector<uint8_t> data,
                              uint16_t delay = 0) {
    std::array<uint8_t, 128> t{};
    t[0] = type;
    t[1] = 1;
    t[3] = static_cast<uint8_t>(data.size());
    std::memcpy(t.data() + 4, &delay, 2);
    std::memcpy(t.data() + 6, &cycle, 2);
    std::memcpy(t.data() + 8, &rounds, 2);
    t[10] = 1;
    std::memcpy(t.data() + 12, &id, 4);
    if (!data.empty()) std::memcpy(t.data() + 64, data.data(), data.size());
    return t;
}

void put32at(std::array<uint8_t, 128>& t, int off, uint32_t v) { std::memcpy(t.data() + off, &v, 4); }

} // namespace

// Written tasks start only on the commit (0xFE with 0x2222). The task with 5 ms delay, 10 ms cycle
// and 3 rounds sends at 5, 15 and 25 ms. Advancing straight to 100 ms still yields each frame
// stamped at its own cycle, 10 ms apart.
TEST_F(TwoDevices, PeriodicTasksRunOnTheDeviceClock) {
    auto fixed = task(1, 0x321, 10, 3, {0xAB, 0xCD}, 5);
    ASSERT_EQ(ctl_out(*d1, 0xC9, 0, 0, fixed.data(), 128), 128);
    ASSERT_EQ(ctl_out(*d1, 0xFE, 0x2222, 0), 0);   // commit: the written tasks start
    EXPECT_TRUE(drain(*d2).empty());          // first frame after the delay
    EXPECT_EQ(world.next_due(), 5000);
    world.set_now(5000);
    EXPECT_EQ(drain(*d2).size(), 1u);
    world.set_now(100'000);                    // two more, then the rounds are used up
    auto got = drain(*d2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].payload.can.id.value, 0x321u);
    EXPECT_EQ(got[1].payload.can.payload[1], 0xCD);
    EXPECT_EQ(got[1].timestamp - got[0].timestamp, 10000u);   // caught up, each at its own cycle
    EXPECT_TRUE(drain(*d1).empty());           // the device's own frames give no transmit events
    EXPECT_EQ(world.next_due(), -1);

    // Patterns: incrementing data field and identifier, wrapping at the maximum.
    auto inc = task(2, 0x10, 1, 4, {0, 0});
    // The field settings sit in the bytes from 16 on: start bit, width, then min, max and step as
    // 32-bit values. Four rounds from min 1 with step 1 and max 3 give 1, 2, 3, then wrap to 1.
    inc[16] = 8;          // field starts at bit 8 (second byte)
    inc[18] = 8;          // 8 bits wide
    put32at(inc, 20, 1);  // min
    put32at(inc, 24, 3);  // max
    put32at(inc, 28, 1);  // step
    // For type 3, offsets 16, 20 and 24 hold min, max and step of the identifier, giving 0x100,
    // 0x101, 0x102, 0x100 over four rounds.
    auto incid = task(3, 0, 1, 4, {});
    put32at(incid, 16, 0x100);
    put32at(incid, 20, 0x102);
    put32at(incid, 24, 1);
    ASSERT_EQ(ctl_out(*d1, 0xC9, 1, 0, inc.data(), 128), 128);
    ASSERT_EQ(ctl_out(*d1, 0xC9, 2, 0, incid.data(), 128), 128);
    ASSERT_EQ(ctl_out(*d1, 0xFE, 0x2222, 0), 0);
    world.set_now(200'000);
    std::vector<int> data, ids;
    for (auto& r : drain(*d2)) {
        if (r.payload.can.id.value == 0x10) data.push_back(r.payload.can.payload[1]);
        else ids.push_back(static_cast<int>(r.payload.can.id.value));
    }
    EXPECT_EQ(data, (std::vector<int>{1, 2, 3, 1}));
    EXPECT_EQ(ids, (std::vector<int>{0x100, 0x101, 0x102, 0x100}));

    // Clearing the slot stops an unlimited task.
    auto forever = task(1, 0x5, 10, 0xFFFF, {1});
    ASSERT_EQ(ctl_out(*d1, 0xC9, 3, 0, forever.data(), 128), 128);
    ASSERT_EQ(ctl_out(*d1, 0xFE, 0x2222, 0), 0);
    world.set_now(250'000);
    EXPECT_GT(drain(*d2).size(), 0u);
    std::array<uint8_t, 128> none{};
    ASSERT_EQ(ctl_out(*d1, 0xC9, 3, 0, none.data(), 128), 128);
    world.set_now(400'000);
    EXPECT_TRUE(drain(*d2).empty());
}

// The route in d1's slot 0 matches identifier 0x200 under the full 29-bit mask and copies the
// frame from port 0 to port 1. Forwarding happens within the send, so the routed frame on d2's
// port 1 (type 2) comes between d2's two transmit events (type 10).
TEST_F(TwoDevices, RoutesForwardMatchingFramesToOtherPorts) {
    // d1 forwards identifier 0x200 from port 0 (bus A) to port 1 (bus B).
    uint8_t r[16]{};
    r[0] = 1;
    r[1] = 0;
    r[2] = 1;
    uint32_t mask = 0x1FFFFFFF, id = 0x200;
    std::memcpy(r + 8, &mask, 4);
    std::memcpy(r + 12, &id, 4);
    ASSERT_EQ(ctl_out(*d1, 0xCA, 0, 0, r, 16), 16);
    send(*d2, can_record(0, 0x200, {7}));
    send(*d2, can_record(0, 0x201, {8}));
    auto on_b = drain(*d2);   // d2 sees its own two events and the routed frame on port 1
    std::vector<std::pair<int, uint32_t>> seen;
    for (auto& rec : on_b) seen.push_back({rec.group * 16 + rec.schn, rec.payload.can.id.value | (rec.type << 16)});
    EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{
                        {0, 0x200 | (10u << 16)}, {1, 0x200 | (2u << 16)}, {0, 0x201 | (10u << 16)}}));
    // d1 received both on port 0; its forwarding gave it no transmit event.
    auto on_d1 = drain(*d1);
    ASSERT_EQ(on_d1.size(), 2u);
    EXPECT_EQ(on_d1[0].type, ZM_DATA_TYPE_CAN);
    EXPECT_EQ(on_d1[1].type, ZM_DATA_TYPE_CAN);

    // Two devices routing into each other's buses stop after a few hops.
    uint8_t back[16]{};
    back[0] = 1;
    back[1] = 1;
    back[2] = 0;
    ASSERT_EQ(ctl_out(*d2, 0xCA, 0, 1, back, 16), 16);
    send(*d2, can_record(0, 0x200, {9}));
    EXPECT_LT(drain(*d2).size(), 40u);
}

// A task in the slave port's slot answers headers: byte 2 = 0x01 makes it respond with classic
// checksum, and cycle 0 with unlimited rounds keeps it waiting for headers. Committing with index
// 1 starts it. The header sent to port 0 then comes back with the task's two data bytes and no
// response error.
TEST(DeviceModel, LinResponseTaskAnswersHeaders) {
    World w;
    DeviceConfig c = two_port_fd("lt");
    c.pid = 0x1021;
    c.ports = {PortConfig{ZM_CAP_LIN, "L"}, PortConfig{ZM_CAP_LIN, "L"}};
    Device& d = w.add_device(c);
    ctl_out(d, 0xC0, ZM_LIN_MODE_MASTER, 0);
    ctl_out(d, 0xC0, ZM_LIN_MODE_SLAVE, 1);
    auto t = task(1, 0x3C, 0, 0xFFFF, {0x01, 0x02});
    t[2] = 0x01;   // respond, classic checksum
    ASSERT_EQ(ctl_out(d, 0xC9, 0, 1, t.data(), 128), 128);
    ASSERT_EQ(ctl_out(d, 0xFE, 0x2222, 1), 0);
    ZM_DataTypeDef h{};
    h.type = ZM_DATA_TYPE_LIN;
    h.len = 16;
    h.payload.lin.id = 0x3C;
    send(d, h);
    auto got = drain(d);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].payload.lin.ctrl & 0xF, 2);
    EXPECT_EQ(got[1].payload.lin.data[1], 0x02);
    EXPECT_EQ(got[1].payload.lin.err & 0x7E, 0);
}
