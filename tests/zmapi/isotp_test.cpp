// ISO-TP transfers of the library against the simulated analyzer, several at
// once: two writers (one segmenting on the device, one in software) and two
// readers, each channel on its own thread (also run under ThreadSanitizer).
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include "platform/process.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps the fake libusb-1.0 (linked for this suite) ahead of the system's.
const libusb_version* const g_fake_libusb = libusb_get_version();

// Virtual channels bind the library's fixed UDP ports: a private network
// namespace keeps them apart from other suites. Runs before main.
const bool g_private_net = zm::platform::enter_private_network();

// Two 2-channel CAN FD analyzers: the first ports of both on bus A, the
// second ports on bus B. Channels 0/1: p/0 and r/0 (bus A), 2/3: p/1 and r/1.
const char* kConfig = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "p", "pid": "0x5021", "serial": "ZM5021000001", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]},
    {"name": "r", "pid": "0x5021", "serial": "ZM5021000002", "uid": "5A4D00000002",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]}
  ]
})";

ZM_IsotpConfigTypeDef make_config(uint8_t mode, bool device, uint8_t bs) {
    ZM_IsotpConfigTypeDef c{};
    c.version = 1;
    c.mode = mode;
    c.tester_timeout_b = c.ecu_timeout_b = 2000;
    c.block_size = bs;
    c.no_device_segmentation = device ? 0 : 1;
    for (int i = 0; i < 2; ++i) {
        ZM_DataTypeDef& t = c.templates[i];
        t.type = ZM_DATA_TYPE_CAN;
        t.len = ZM_CanMessageSize(8);
        t.payload.can.id.value = ZM_CanIdEncode(i == 0 ? 0x7E0 : 0x7E8, 0);
        t.payload.can.ctrl.tx.DLC = 8;
    }
    return c;
}

std::vector<uint8_t> payload(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

class IsotpOnTheSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_private_net) << "needs a private network namespace";
        std::string error;
        ASSERT_TRUE(sim.start(ZMSIM_PATH, kConfig, &error)) << error;
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
        ZM_ChannelInfoTypeDef infos[32];
        int32_t count = 32;
        ASSERT_EQ(ZM_Enumerate(infos, &count), ZM_ERROR_OK);
        for (int32_t i = 0; i < count; ++i) {
            const bool p = std::strncmp(infos[i].sn, "ZM5021000001", 12) == 0;
            const bool r = std::strncmp(infos[i].sn, "ZM5021000002", 12) == 0;
            if ((!p && !r) || infos[i].port > 1) continue;
            ASSERT_EQ(ZM_OpenEx(&h[infos[i].port * 2 + (r ? 1 : 0)], &infos[i], 0, 0xFFFF, nullptr, nullptr, 0),
                      ZM_ERROR_OK);
        }
        for (auto x : h) ASSERT_NE(x, nullptr);
    }
    void TearDown() override {
        for (auto x : h)
            if (x) ZM_Close(x);
        ZM_UnInit();
    }
    zm::sim::SimProcess sim;
    ZM_ChannelHandle h[4] = {};
};

} // namespace

TEST_F(IsotpOnTheSimulator, FourChannelsOnFourThreadsTransferAtOnce) {
    struct Result {
        ZM_StatusTypeDef st = ZM_ERROR_OK;
        std::vector<uint8_t> got;
    };
    // Bus A: the device segments (receiver block size 8); bus B: software.
    const ZM_IsotpConfigTypeDef writer_a = make_config(0, true, 0), reader_a = make_config(1, true, 8),
                                writer_b = make_config(0, false, 0), reader_b = make_config(1, false, 4);
    for (size_t n : {9, 200, 4095}) {
        SCOPED_TRACE(n);
        const auto data_a = payload(n, 1), data_b = payload(n, 7);
        Result w[2], r[2];
        auto reader = [&](int ch, const ZM_IsotpConfigTypeDef* cfg, Result* out) {
            out->got.assign(4095, 0);
            uint32_t len = 4095;
            out->st = ZM_ReadIsotp(h[ch], out->got.data(), &len, 20000, cfg);
            out->got.resize(len);
        };
        auto writer = [&](int ch, const std::vector<uint8_t>* data, const ZM_IsotpConfigTypeDef* cfg, Result* out) {
            out->st = ZM_WriteIsotp(h[ch], data->data(), static_cast<uint32_t>(data->size()), 20000, cfg);
        };
        std::thread ra(reader, 1, &reader_a, &r[0]), rb(reader, 3, &reader_b, &r[1]);
        // The readers wait for the first frame: give them a moment to start.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::thread wa(writer, 0, &data_a, &writer_a, &w[0]), wb(writer, 2, &data_b, &writer_b, &w[1]);
        for (std::thread* t : {&wa, &wb, &ra, &rb}) t->join();
        EXPECT_EQ(w[0].st, ZM_ERROR_OK);
        EXPECT_EQ(w[1].st, ZM_ERROR_OK);
        EXPECT_EQ(r[0].st, ZM_ERROR_OK);
        EXPECT_EQ(r[1].st, ZM_ERROR_OK);
        EXPECT_EQ(r[0].got, data_a);
        EXPECT_EQ(r[1].got, data_b);
    }
    // Only bus A's writer went through the device.
    const std::string log = sim.ctl("log p ctrl");
    size_t records = 0;
    for (size_t at = 0; (at = log.find("\"request\":198,", at)) != std::string::npos; ++at)
        if (log.find("\"index\":0,\"length\":224", at) < log.find('\n', at)) ++records;
    EXPECT_EQ(records, 3u * 2);   // on and off around each of the three transfers
}

// A receiver that answers the first frame with an overflow flow control
// (32 00 00): the writer fails with ZM_ERROR_ILLCLIENT at once, whether the
// device or the host segments, instead of running out its timeout.
TEST_F(IsotpOnTheSimulator, OverflowFlowControlEndsTheWriteAtOnce) {
    constexpr int32_t kTimeout = 10000;
    for (bool device : {true, false}) {
        SCOPED_TRACE(device ? "device segmentation" : "software segmentation");
        ZM_ClearBuffer(h[0]);
        ZM_ClearBuffer(h[1]);
        const ZM_IsotpConfigTypeDef cfg = make_config(0, device, 0);
        bool answered = false;
        std::thread receiver([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeout);
            while (std::chrono::steady_clock::now() < until) {
                ZM_DataTypeDef rec;
                int32_t n = 1;
                if (ZM_ReadMultiple(h[1], &rec, &n, 100) != ZM_ERROR_OK || n != 1) continue;
                if ((rec.type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN ||
                    rec.payload.can.id.value != ZM_CanIdEncode(0x7E0, 0) || (rec.payload.can.payload[0] >> 4) != 1)
                    continue;
                ZM_DataTypeDef fc{};
                fc.type = ZM_DATA_TYPE_CAN;
                fc.len = ZM_CanMessageSize(8);
                fc.payload.can.id.value = ZM_CanIdEncode(0x7E8, 0);
                fc.payload.can.ctrl.tx.DLC = 8;
                const uint8_t overflow[8] = {0x32, 0x00, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
                std::memcpy(fc.payload.can.payload, overflow, 8);
                answered = ZM_Write(h[1], &fc, 1000, nullptr) == ZM_ERROR_OK;
                return;
            }
        });
        const auto data = payload(100, 3);
        const auto t0 = std::chrono::steady_clock::now();
        const ZM_StatusTypeDef st = ZM_WriteIsotp(h[0], data.data(), 100, kTimeout, &cfg);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        receiver.join();
        ASSERT_TRUE(answered);
        EXPECT_EQ(st, ZM_ERROR_ILLCLIENT);
        // Generous bound: the point is that the 10 s timeout is not waited out.
        EXPECT_LT(ms, kTimeout / 2);
        std::printf("overflow flow control (%s): ZM_WriteIsotp returned after %lld ms\n",
                    device ? "device" : "software", static_cast<long long>(ms));
        RecordProperty(device ? "device_ms" : "software_ms", std::to_string(ms));
    }
}
