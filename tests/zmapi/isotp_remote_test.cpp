// ZM_WriteIsotp and ZM_ReadIsotp on a remote channel: the frames travel as
// IO datagrams to and from a gateway double that plays the ISO-TP peer
// (flow controls, consecutive frames). The process moves into its own
// network namespace first, so the library's fixed ports are free.
#include "tests/zmapi/gateway_double.h"

#include "zmapi/device.h"
#include "zmapi/udp.h"

#include "platform/clock.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace zm;
using namespace zm::testing;

namespace {

const bool g_private_net = platform::enter_private_network();

constexpr uint16_t kDoubleIo = 12602, kDoubleCtrl = 13602;

ZM_IsotpConfigTypeDef make_config(uint8_t mode) {
    ZM_IsotpConfigTypeDef c{};
    c.version = 1;
    c.mode = mode;
    c.tester_timeout_b = c.ecu_timeout_b = 2000;
    c.no_device_segmentation = 1;
    for (int i = 0; i < 2; ++i) {
        ZM_DataTypeDef& t = c.templates[i];
        t.type = ZM_DATA_TYPE_CAN;
        t.len = ZM_CanMessageSize(8);
        t.payload.can.id.value = ZM_CanIdEncode(i == 0 ? 0x7E0 : 0x7E8, 0);
        t.payload.can.ctrl.tx.DLC = 8;
    }
    return c;
}

// One classic frame as an IO datagram from the double.
std::vector<uint8_t> datagram(uint32_t id, std::vector<uint8_t> bytes) {
    bytes.resize(8, 0);
    ZM_DataTypeDef d{};
    d.type = ZM_DATA_TYPE_CAN;
    d.dchn = 15;
    d.len = ZM_CanMessageSize(8);
    d.payload.can.id.value = ZM_CanIdEncode(id, 0);
    d.payload.can.ctrl.tx.DLC = 8;
    std::memcpy(d.payload.can.payload, bytes.data(), 8);
    const auto* p = reinterpret_cast<const uint8_t*>(&d);
    return std::vector<uint8_t>(p, p + 8 + d.len);
}

// Each record the library sent, as its bytes.
std::vector<std::vector<uint8_t>> records(GatewayDouble& gw) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& dg : gw.io_received())
        for (size_t at = 0; at + 8 <= dg.size();) {
            const uint16_t len = static_cast<uint16_t>(dg[at + 2] | (dg[at + 3] << 8));
            if (at + 8 + len > dg.size()) break;
            out.emplace_back(dg.begin() + static_cast<long>(at), dg.begin() + static_cast<long>(at + 8 + len));
            at += 8u + len;
        }
    return out;
}

// The CAN frames the library sent, in order: identifier and 8 data bytes.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sent(GatewayDouble& gw) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    for (const auto& rec : records(gw)) {
        if (rec.size() < 16) continue;
        uint32_t raw;
        std::memcpy(&raw, rec.data() + 8, 4);
        std::vector<uint8_t> data(rec.begin() + 16, rec.begin() + static_cast<long>(std::min<size_t>(rec.size(), 24)));
        data.resize(8, 0);
        out.emplace_back(ZM_CanIdDecode(raw, 0), data);
    }
    return out;
}

class RemoteIsotp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_private_net) << "needs a private network namespace";
        ASSERT_TRUE(gw.ok()) << "double could not bind 127.0.0.2";
        set_udp_peer_ports(kDoubleIo, kDoubleCtrl);
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
        ZM_ChannelInfoTypeDef e{};
        std::snprintf(e.name, sizeof e.name, "gw CH1");
        e.cap = ZM_CAP_CAN | ZM_CAP_CANFD;
        e.pid = 0x5021;
        e.vid = 0x0810;
        gw.set_channels({e});
        ZM_ChannelInfoTypeDef infos[8];
        int32_t count = 8;
        ASSERT_EQ(ZM_EnumerateRemote(infos, &count, "127.0.0.2", 200), ZM_ERROR_OK);
        ASSERT_GE(count, 1);
        ASSERT_EQ(ZM_OpenEx(&h, &infos[0], 0, 0xFFFF, nullptr, nullptr, 0), ZM_ERROR_OK);
        // As the gateway's analyzer does: every frame sent comes back as its
        // transmit event.
        echo = std::thread([this] {
            size_t echoed = 0;
            while (!stop) {
                const auto recs = records(gw);
                for (; echoed < recs.size(); ++echoed) {
                    std::vector<uint8_t> ev = recs[echoed];
                    ev[0] = static_cast<uint8_t>(ev[0] | ZM_DATA_FLAG_ECHO);
                    ev[1] = 0x0F;   // to logical channel 0 (source nibble)
                    gw.send_io(ev);
                }
                platform::sleep_ms(1);
            }
        });
    }
    void TearDown() override {
        stop = true;
        if (echo.joinable()) echo.join();
        if (h) ZM_Close(h);
        ZM_UnInit();
        set_udp_peer_ports(kUdpIoPort, kUdpCtrlPort);
    }
    GatewayDouble gw{"127.0.0.2", kDoubleIo, kDoubleCtrl};
    ZM_ChannelHandle h = nullptr;
    std::atomic<bool> stop{false};
    std::thread echo;
};

} // namespace

// The double answers the first frame and every fourth consecutive frame
// with a flow control (BS 4); the message arrives whole, in order.
TEST_F(RemoteIsotp, WriteWaitsForTheDoublesFlowControls) {
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + 1);
    std::atomic<bool> done{false};
    std::thread peer([&] {
        size_t answered = 0;
        const int64_t end = platform::monotonic_ms() + 10000;
        while (!done && platform::monotonic_ms() < end) {
            const auto frames = sent(gw);
            size_t due = 0, cfs = 0;
            for (auto& [id, d] : frames) {
                if (id != 0x7E0) continue;
                if (d[0] >> 4 == 1) due = 1;
                if (d[0] >> 4 == 2 && ++cfs % 4 == 0) ++due;
            }
            for (; answered < due; ++answered) gw.send_io(datagram(0x7E8, {0x30, 4, 0}));
            platform::sleep_ms(1);
        }
    });
    const ZM_IsotpConfigTypeDef cfg = make_config(0);
    EXPECT_EQ(ZM_WriteIsotp(h, data.data(), static_cast<uint32_t>(data.size()), 10000, &cfg), ZM_ERROR_OK);
    done = true;
    peer.join();
    std::vector<uint8_t> got;
    uint32_t total = 0;
    for (auto& [id, d] : sent(gw)) {
        if (id != 0x7E0) continue;
        if (d[0] >> 4 == 1) {
            total = ((d[0] & 0xF) << 8) | d[1];
            got.assign(d.begin() + 2, d.end());
        } else if (d[0] >> 4 == 2) {
            got.insert(got.end(), d.begin() + 1, d.end());
        }
    }
    ASSERT_EQ(total, data.size());
    got.resize(total);
    EXPECT_EQ(got, data);
}

// The double sends a first frame, waits for the reader's flow control, then
// the consecutive frames: ZM_ReadIsotp collects them over the remote channel.
TEST_F(RemoteIsotp, ReadCollectsTheDoublesMessage) {
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + 2);
    std::vector<uint8_t> buf(4095);
    uint32_t len = static_cast<uint32_t>(buf.size());
    ZM_StatusTypeDef st = ZM_ERROR_OK;
    const ZM_IsotpConfigTypeDef cfg = make_config(1);
    std::thread reader([&] { st = ZM_ReadIsotp(h, buf.data(), &len, 10000, &cfg); });
    platform::sleep_ms(50);
    ASSERT_TRUE(gw.send_io(datagram(0x7E0, {0x10, static_cast<uint8_t>(data.size()), data[0], data[1], data[2],
                                            data[3], data[4], data[5]})));
    bool fc = false;
    for (const int64_t end = platform::monotonic_ms() + 5000; !fc && platform::monotonic_ms() < end;) {
        for (auto& [id, d] : sent(gw)) fc = fc || (id == 0x7E8 && d[0] == 0x30);
        platform::sleep_ms(1);
    }
    EXPECT_TRUE(fc) << "no flow control from the reader";
    uint8_t sn = 1;
    for (size_t at = 6; at < data.size(); at += 7, sn = static_cast<uint8_t>((sn + 1) & 15)) {
        std::vector<uint8_t> cf = {static_cast<uint8_t>(0x20 | sn)};
        cf.insert(cf.end(), data.begin() + at, data.begin() + std::min(data.size(), at + 7));
        gw.send_io(datagram(0x7E0, cf));
    }
    reader.join();
    EXPECT_EQ(st, ZM_ERROR_OK);
    buf.resize(len);
    EXPECT_EQ(buf, data);
}
