// The simulated device's ISO-TP sender, driven through the model: the host's
// batch of first and consecutive frames, a receiver port on the same bus that
// answers with flow controls of the test's choosing, and bus timing on.
#include "sim/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

using namespace zm::sim;

namespace {

constexpr uint8_t kIn = 0xC0, kOut = 0x40;
constexpr uint32_t kReq = 0x7E0, kResp = 0x7E8;

struct Options {
    uint8_t mode = 0;            // 0 tester, 2 tester with extended addressing
    uint16_t timeout_b = 100;    // ms
    uint8_t stmin = 0;           // record byte 14
    uint8_t bs = 0;              // record byte 15
    uint8_t ext = 0;
    bool padding = false;
    uint8_t pad = 0xAA;
    uint8_t dlc = 8;             // send template (15 = 64-byte FD frames)
    bool fd = false;
    bool device = true;          // byte 16
};

ZM_DataTypeDef tmpl(uint32_t id, uint8_t dlc, bool fd) {
    ZM_DataTypeDef t{};
    t.type = ZM_DATA_TYPE_CAN;
    t.payload.can.id.value = id;
    t.payload.can.ctrl.value = dlc | (fd ? ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS : 0u);
    t.len = ZM_CanMessageSize(dlc);
    return t;
}

std::vector<uint8_t> record(const Options& o) {
    std::vector<uint8_t> r(224, 0);
    r[0] = 1;
    r[1] = o.mode;
    r[4] = static_cast<uint8_t>(o.timeout_b);
    r[5] = static_cast<uint8_t>(o.timeout_b >> 8);
    r[10] = r[4];
    r[11] = r[5];
    r[14] = o.stmin;
    r[15] = o.bs;
    r[16] = o.device ? ZM_ISOTP_DEVICE_SEGMENTATION_ON : 0;
    r[18] = o.ext;
    r[19] = o.padding;
    r[20] = o.pad;
    ZM_DataTypeDef tx = tmpl(kReq, o.dlc, o.fd), rx = tmpl(kResp, 8, o.fd);
    std::memcpy(r.data() + 32, &tx, 96);
    std::memcpy(r.data() + 128, &rx, 96);
    return r;
}

ZM_DataTypeDef frame(unsigned port, uint32_t id, const std::vector<uint8_t>& bytes, bool fd = false) {
    ZM_DataTypeDef r{};
    r.type = ZM_DATA_TYPE_CAN;
    r.dchn = static_cast<uint8_t>(port);
    r.schn = ZM_HOST_SCHN;
    r.payload.can.id.value = id;
    unsigned dlc = 0;
    while (ZM_DLC_LENGTHS[dlc] < bytes.size()) ++dlc;
    r.payload.can.ctrl.value = dlc | (fd ? ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS : 0u);
    std::memcpy(r.payload.can.payload, bytes.data(), bytes.size());
    r.len = ZM_CanMessageSize(dlc);
    return r;
}

// The host's batch, unpadded (the device pads when the record says so).
std::vector<ZM_DataTypeDef> batch(const Options& o, uint32_t length) {
    const unsigned n = ZM_DLC_LENGTHS[o.dlc], pci = o.mode >= 2 ? 1 : 0;
    std::vector<ZM_DataTypeDef> out;
    std::vector<uint8_t> b;
    if (pci) b.push_back(o.ext);
    b.push_back(static_cast<uint8_t>(0x10 | (length >> 8)));
    b.push_back(static_cast<uint8_t>(length));
    uint32_t off = 0;
    while (b.size() < n) b.push_back(static_cast<uint8_t>(off++));
    out.push_back(frame(0, kReq, b, o.fd));
    for (uint8_t sn = 1; off < length; sn = static_cast<uint8_t>((sn + 1) & 15)) {
        b.clear();
        if (pci) b.push_back(o.ext);
        b.push_back(static_cast<uint8_t>(0x20 | sn));
        while (b.size() < n && off < length) b.push_back(static_cast<uint8_t>(off++));
        out.push_back(frame(0, kReq, b, o.fd));
    }
    return out;
}

struct Seen {
    int64_t t;          // world time it was read (after it completed)
    uint32_t ts;        // device timestamp
    bool event;         // transmit event of port 0 (else received by port 1)
    ZM_DataTypeDef rec;
    uint8_t pci(unsigned at) const { return rec.payload.can.payload[at] >> 4; }
};

struct DeviceIsotp : ::testing::Test {
    World world{true};
    Device* dev = nullptr;
    std::vector<Seen> seen;

    void make(uint32_t firmware = fw(2, 6, 0, 0), uint16_t pid = 0x5021) {
        DeviceConfig c;
        c.name = "d";
        c.pid = pid;
        c.firmware = firmware;
        c.ports = {PortConfig{0, "A"}, PortConfig{0, "A"}};
        dev = &world.add_device(c);
        for (uint16_t p = 0; p < 2; ++p) ASSERT_EQ(ctl(0xC0, 0, p), 0);
    }
    void SetUp() override { make(); }

    int ctl(uint8_t code, uint16_t value, uint16_t index, const void* data = nullptr, uint16_t len = 0) {
        return dev->control(kOut, code, value, index, static_cast<uint8_t*>(const_cast<void*>(data)), len);
    }
    uint32_t stat(uint16_t id, int* rc = nullptr) {
        uint8_t b[4]{};
        int r = dev->control(kIn, 0xF4, id, 0, b, 4);
        if (rc) *rc = r;
        uint32_t v;
        std::memcpy(&v, b, 4);
        return v;
    }
    void write(const std::vector<ZM_DataTypeDef>& recs) {
        std::vector<uint8_t> bytes;
        for (const auto& r : recs) {
            const auto* p = reinterpret_cast<const uint8_t*>(&r);
            bytes.insert(bytes.end(), p, p + ZM_HEADER_SIZE + r.len);
        }
        ASSERT_EQ(dev->bulk_out(bytes.data(), bytes.size()), bytes.size());
    }
    // Moves the clock in 50 µs steps to `until`, collecting port 0's
    // transmit events and port 1's received frames; `react` sees each
    // received frame and may answer.
    void run(int64_t until, const std::function<void(const Seen&)>& react = nullptr) {
        std::vector<uint8_t> bytes(1 << 20);
        while (world.now() < until) {
            world.set_now(std::min(until, world.now() + 50));
            size_t n = dev->read_in(bytes.data(), bytes.size()), pos = 0;
            while (pos + ZM_HEADER_SIZE <= n) {
                Seen s{world.now(), 0, false, {}};
                std::memcpy(&s.rec, bytes.data() + pos, ZM_HEADER_SIZE);
                std::memcpy(&s.rec, bytes.data() + pos, ZM_HEADER_SIZE + s.rec.len);
                pos += ZM_HEADER_SIZE + s.rec.len;
                s.ts = s.rec.timestamp;
                s.event = (s.rec.type & ZM_DATA_FLAG_ECHO) != 0;
                const unsigned port = s.rec.group * 16u + s.rec.schn;
                if (s.event ? port != 0 : port != 1) continue;
                if (s.rec.payload.can.id.value != kReq) continue;
                seen.push_back(s);
                if (!s.event && react) react(s);
            }
        }
    }
    void flow_control(uint8_t fs, uint8_t bs, uint8_t stmin, const Options& o) {
        std::vector<uint8_t> b;
        if (o.mode >= 2) b.push_back(0xF1);
        b.insert(b.end(), {static_cast<uint8_t>(0x30 | fs), bs, stmin});
        b.resize(8, 0);
        ZM_DataTypeDef r = frame(1, kResp, b, o.fd);
        write({r});
    }
    std::vector<Seen> events() const {
        std::vector<Seen> out;
        for (const auto& s : seen)
            if (s.event) out.push_back(s);
        return out;
    }
    // The model's bus time of a frame at 500 kbit/s (2000 in an FD data phase).
    static int64_t frame_us(const ZM_DataTypeDef& r) {
        const uint32_t ctrl = r.payload.can.ctrl.value;
        const unsigned n = ZM_DLC_LENGTHS[ctrl & 0xF];
        if (ctrl & ZM_CAN_CTRL_FDF) return (30 + 12) * 1000 / 500 + (8 * n + (n > 16 ? 30 : 26)) * 1000 / 2000 + 1;
        unsigned bits = 47 + 8 * n;
        bits += bits / 5;
        return bits * 1000 / 500 + 1;
    }
};

} // namespace

// A receiver answering every block with the same flow control: the device
// sends the first frame alone, then blocks of BS frames at least STmin
// apart on the bus, and stops after each block until the next flow control.
TEST_F(DeviceIsotp, PacesBlocksByTheFlowControlOrTheRecord) {
    struct Case {
        const char* name;
        uint8_t fc_bs, fc_stmin, rec_bs, rec_stmin;
        bool fd;
        uint32_t length;
        unsigned bs;          // block size in effect
        uint32_t gap_us;      // separation in effect
    };
    const Case cases[] = {
        {"no limit, back to back", 0, 0, 0, 0, false, 76, 0, 0},
        {"blocks of 4, 5 ms", 4, 5, 0, 0, false, 76, 4, 5000},
        {"record's block size and 500 us", 0, 0, 3, 0xF5, false, 76, 3, 500},
        {"flow control wins over the record", 2, 1, 5, 9, false, 48, 2, 1000},
        {"FD 64-byte frames, blocks of 2", 2, 0, 0, 0, true, 400, 2, 0},
        {"4095 bytes, blocks of 8", 8, 0, 0, 0, false, 4095, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        Options o;
        o.bs = c.rec_bs;
        o.stmin = c.rec_stmin;
        o.fd = c.fd;
        o.dlc = c.fd ? 15 : 8;
        auto r = record(o);
        ASSERT_EQ(ctl(0xC6, 0, 0, r.data(), 224), 224);
        const auto host = batch(o, c.length);
        const size_t ncf = host.size() - 1;
        write(host);
        unsigned got = 0, fcs = 0;
        std::vector<int64_t> fc_at;
        run(world.now() + 400000, [&](const Seen& s) {
            const uint8_t kind = s.pci(0);
            if (kind == 1 || (kind == 2 && ++got < ncf && c.bs && got % c.bs == 0)) {
                ++fcs;
                fc_at.push_back(world.now());
                flow_control(0, c.fc_bs, c.fc_stmin, o);
            }
        });
        const auto ev = events();
        ASSERT_EQ(ev.size(), host.size());
        for (size_t i = 0; i < ev.size(); ++i)
            ASSERT_EQ(0, std::memcmp(ev[i].rec.payload.can.payload, host[i].payload.can.payload,
                                     ZM_DLC_LENGTHS[host[i].payload.can.ctrl.value & 0xF])) << i;
        EXPECT_EQ(got, ncf);
        // Each frame after the first starts no earlier than the previous end
        // plus the separation; within a block it starts right then.
        size_t fc = 0;
        for (size_t i = 2; i < ev.size(); ++i) {
            const int64_t start = ev[i].ts - frame_us(ev[i].rec);
            const bool block_start = c.bs && (i - 1) % c.bs == 0;
            if (block_start) {
                // Not before the flow control that opened the block.
                ASSERT_LT(fc + 1, fc_at.size());
                EXPECT_GE(static_cast<int64_t>(ev[i].t), fc_at[++fc]) << i;
                continue;
            }
            EXPECT_GE(start, static_cast<int64_t>(ev[i - 1].ts) + c.gap_us) << i;
            EXPECT_LE(start, static_cast<int64_t>(ev[i - 1].ts) + c.gap_us + 50) << i;
        }
        // Statistics of the transfer.
        EXPECT_EQ(stat(ZM_STAT_ISOTP_FF_TX), 1u);
        EXPECT_EQ(stat(ZM_STAT_ISOTP_CF_TX), ncf);
        EXPECT_EQ(stat(ZM_STAT_ISOTP_FC00_RX), fcs);
        EXPECT_EQ(stat(ZM_STAT_ISOTP_P2TIMEOUT), 0u);
        EXPECT_EQ(stat(ZM_STAT_ISOTP_FF2CF_DELAY), ev[1].ts - ev[0].ts);
        // Consecutive-frame delays over the whole transfer, block boundaries
        // (a flow control in between) included.
        uint32_t lo = UINT32_MAX, hi = 0;
        for (size_t i = 2; i < ev.size(); ++i) {
            lo = std::min(lo, ev[i].ts - ev[i - 1].ts);
            hi = std::max(hi, ev[i].ts - ev[i - 1].ts);
        }
        if (ncf > 1) {
            EXPECT_EQ(stat(ZM_STAT_ISOTP_MIN_CF2CF_DELAY), lo);
            EXPECT_EQ(stat(ZM_STAT_ISOTP_MAX_CF2CF_DELAY), hi);
        }
        EXPECT_EQ(stat(135), 0u) << "device buffer drained";
    }
}

// Waits, overflow and silence: WAIT restarts timeout B, overflow and a
// timeout drop the rest (no transmit events, buffer released, counted).
TEST_F(DeviceIsotp, WaitOverflowAndTimeout) {
    Options o;
    o.timeout_b = 100;
    auto r = record(o);
    ASSERT_EQ(ctl(0xC6, 0, 0, r.data(), 224), 224);
    const auto host = batch(o, 76);

    // WAIT at 80 ms and 160 ms, continue at 240 ms: past 100 ms in all, but
    // every wait was within timeout B.
    write(host);
    const int64_t t0 = world.now();
    run(t0 + 80000);
    flow_control(1, 0, 0, o);
    run(t0 + 160000);
    flow_control(1, 0, 0, o);
    run(t0 + 240000);
    flow_control(0, 0, 0, o);
    run(t0 + 300000);
    EXPECT_EQ(events().size(), host.size());
    EXPECT_EQ(stat(ZM_STAT_ISOTP_FC01_RX), 2u);
    EXPECT_EQ(stat(ZM_STAT_ISOTP_P2TIMEOUT), 0u);

    // Overflow: only the first frame goes.
    ASSERT_EQ(ctl(0xC6, 0, 0, r.data(), 224), 224);   // a new transfer resets the counters
    seen.clear();
    write(host);
    run(world.now() + 5000);
    flow_control(2, 0, 0, o);
    run(world.now() + 300000);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(stat(ZM_STAT_ISOTP_FC02_RX), 1u);
    EXPECT_EQ(stat(ZM_STAT_ISOTP_CF_TX), 0u);
    EXPECT_EQ(stat(135), 0u);

    // Silence: dropped after timeout B, and the batch's frames still coming
    // from the host afterwards are dropped too; a late flow control does
    // nothing.
    ASSERT_EQ(ctl(0xC6, 0, 0, r.data(), 224), 224);
    seen.clear();
    const std::vector<ZM_DataTypeDef> head(host.begin(), host.begin() + 4), tail(host.begin() + 4, host.end());
    write(head);
    const int64_t t1 = world.now();
    run(t1 + 99000);
    EXPECT_EQ(stat(ZM_STAT_ISOTP_P2TIMEOUT), 0u);
    run(t1 + 101000);
    EXPECT_EQ(stat(ZM_STAT_ISOTP_P2TIMEOUT), 1u);
    write(tail);
    flow_control(0, 0, 0, o);
    run(world.now() + 100000);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(stat(135), 0u);
    EXPECT_TRUE(std::any_of(dev->log.begin(), dev->log.end(), [](const LogEntry& e) {
        return e.kind == "drop" && e.text.find("isotp flow control timeout") != std::string::npos;
    }));
    // The port sends normally again once the batch is over.
    seen.clear();
    write({frame(0, kReq, {0x02, 0x10, 0x01})});
    run(world.now() + 1000);
    EXPECT_EQ(events().size(), 1u);
}

// Extended addressing moves the protocol byte; padding fills short frames
// with the record's byte.
TEST_F(DeviceIsotp, ExtendedAddressingAndPadding) {
    Options o;
    o.mode = 2;
    o.ext = 0x42;
    o.padding = true;
    o.pad = 0xAA;
    auto r = record(o);
    ASSERT_EQ(ctl(0xC6, 0, 0, r.data(), 224), 224);
    auto host = batch(o, 15);   // FF 5 bytes, CF 6, CF 4 (short: padded)
    ASSERT_EQ(host.size(), 3u);
    write(host);
    run(world.now() + 100000, [&](const Seen& s) {
        if (s.pci(1) == 1) flow_control(0, 0, 0, o);
    });
    const auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    for (const auto& e : ev) {
        EXPECT_EQ(e.rec.payload.can.payload[0], 0x42);
        EXPECT_EQ(e.rec.payload.can.ctrl.value & 0xF, 8u);
    }
    const uint8_t* last = ev[2].rec.payload.can.payload;
    EXPECT_EQ(last[1], 0x22);
    EXPECT_EQ(std::vector<uint8_t>(last + 6, last + 8), (std::vector<uint8_t>{0xAA, 0xAA}));
    // A flow control without the address byte is not one.
    seen.clear();
    write(host);
    run(world.now() + 5000);
    Options plain;
    flow_control(0, 0, 0, plain);
    run(world.now() + 120000);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(stat(ZM_STAT_ISOTP_P2TIMEOUT), 1u);
}

// With the switch off the device sends what it gets at once; a 4-byte
// separation time paces the host's frames instead, and a flush drops a
// waiting batch.
TEST_F(DeviceIsotp, SwitchOffSeparationAndFlush) {
    Options o;
    o.device = false;
    auto r = record(o);
    ASSERT_EQ(ctl(0xC6, 0, 0, r.data(), 224), 224);
    const auto host = batch(o, 40);
    for (uint32_t sep : {0u, 2000u}) {
        SCOPED_TRACE(sep);
        seen.clear();
        ASSERT_EQ(ctl(0xC6, 0, 0, &sep, 4), 4);
        write(host);
        run(world.now() + 100000);
        const auto ev = events();
        ASSERT_EQ(ev.size(), host.size());
        for (size_t i = 1; i < ev.size(); ++i)
            EXPECT_EQ(ev[i].ts - ev[i - 1].ts, frame_us(ev[i].rec) + sep) << i;
    }
    uint32_t zero = 0;
    ASSERT_EQ(ctl(0xC6, 0, 0, &zero, 4), 4);

    o.device = true;
    r = record(o);
    ASSERT_EQ(ctl(0xC6, 0, 0, r.data(), 224), 224);
    seen.clear();
    write(host);
    run(world.now() + 5000);
    EXPECT_GT(stat(135), 0u);
    ASSERT_EQ(ctl(0xFE, 0x1111, 0), 0);
    flow_control(0, 0, 0, o);
    run(world.now() + 5000);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(stat(135), 0u);
}

// The firmware generations: the record from 2.4.12.0, the statistics from
// 2.4.12.6, the 4-byte separation on product ids with bits 5-7 from 1.3.4.9.
TEST_F(DeviceIsotp, FirmwareGates) {
    struct Case {
        uint32_t firmware;
        uint16_t pid;
        bool record, stats, separation;
    };
    const Case cases[] = {
        {fw(2, 4, 11, 255), 0x5021, false, false, true}, {fw(2, 4, 12, 0), 0x5021, true, false, true},
        {fw(2, 4, 12, 5), 0x5021, true, false, true},    {fw(2, 4, 12, 6), 0x5021, true, true, true},
        {fw(1, 3, 4, 8), 0x5021, false, false, false},   {fw(1, 3, 4, 9), 0x5021, false, false, true},
        {fw(2, 6, 0, 0), 0x5012, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.firmware << " pid " << c.pid);
        make(c.firmware, c.pid);
        auto r = record(Options{});
        EXPECT_EQ(ctl(0xC6, 0, 0, r.data(), 224), c.record ? 224 : kStall);
        int rc = 0;
        for (uint16_t id = ZM_STAT_ISOTP_SF_TX; id <= ZM_STAT_ISOTP_MIN_CF2CF_DELAY; ++id) {
            stat(id, &rc);
            EXPECT_EQ(rc, c.stats ? 4 : kStall) << id;
        }
        uint32_t sep = 1000;
        EXPECT_EQ(ctl(0xC6, 0, 0, &sep, 4), c.separation ? 4 : kStall);
    }
}
