// When a consecutive frame left the bus, as the ISO-TP link tells its
// engine: the mapping of the device's transmit stamps to host time, and on
// the simulated analyzer with bus timing on, the gaps the receiving node
// sees between consecutive frames against the STmin it asked for.
#include "engines/isotp/zmcli_isotp_transport.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <random>
#include <string>
#include <vector>

namespace {

// Virtual channels bind the library's fixed UDP ports: keep them private.
const bool g_private_net = zm::platform::enter_private_network();

// ---- the mapping ------------------------------------------------------------

struct Step {
    uint64_t issued, confirmed;
    uint32_t stamp;
    uint64_t departed; // expected
};

TEST(IsotpDepartureClock, StepsOfATransfer) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        // The first frame alone bounds its departure by its confirmation.
        {"first frame", {{1000, 1700, 500, 1700}}},
        // Offset bound 1200 from the first; the second's own (1250) is worse.
        {"quicker confirmation carries over", {{1000, 1700, 500, 1700}, {2000, 2300, 1050, 2250}}},
        {"slower confirmation then a quicker one",
         {{1000, 1900, 500, 1900}, {2000, 2700, 1300, 2700}, {3000, 3300, 2050, 3300}, {4000, 4800, 3100, 4350}}},
        // Stamps across the 32-bit wrap keep counting up.
        {"wrap", {{1000, 1700, 0xFFFFFE00u, 1700}, {2000, 2300, 0x00000032u, 2262}}},
        // A stamp that did not move (the write was not confirmed with a fresh
        // one) contradicts the earlier bound: start over from this frame.
        {"stale stamp", {{1000, 1700, 500, 1700}, {2000, 2300, 500, 2300}}},
        // The device clock jumped back, then forward.
        {"clock jumps", {{1000, 1700, 500, 1700}, {2000, 2300, 100, 2300}, {3000, 3400, 900000, 3400}}},
        // A bound 409.6 ms old is trusted 100 us less.
        {"aged bound", {{1000, 1100, 500, 1100}, {410600, 410900, 410100, 410800}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZMCLI_IsotpDepartureClock clock{};
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(zmcli_isotp_departure_note(&clock, s.issued, s.confirmed, s.stamp), s.departed) << "step " << i;
        }
    }
}

// Frames leave the bus at known host times; confirmations come back after a
// random latency. The estimate is never before the true departure, and once a
// quick confirmation was seen it stays within that latency of it, across the
// device clock's wrap and with the device clock off by 100 ppm either way.
TEST(IsotpDepartureClock, NeverEarlyAndTightensToTheQuickestConfirmation) {
    for (const double ppm : {0.0, 100.0, -100.0}) {
        SCOPED_TRACE(ppm);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> latency(150, 900), lead(20, 300), spacing(400, 3000);
        ZMCLI_IsotpDepartureClock clock{};
        const uint64_t host0 = 5'000'000;
        const uint32_t stamp0 = 0xFFFFFFFFu - 400'000u; // wraps after 0.4 s of 1.5 s
        uint64_t departure = host0;
        int quickest = 1 << 30;
        for (int i = 0; i < 1000; ++i) {
            departure += static_cast<uint64_t>(spacing(rng));
            const double device_elapsed = static_cast<double>(departure - host0) * (1.0 + ppm * 1e-6);
            const uint32_t stamp = stamp0 + static_cast<uint32_t>(static_cast<uint64_t>(device_elapsed));
            const int lat = latency(rng);
            const uint64_t est = zmcli_isotp_departure_note(&clock, departure - static_cast<uint64_t>(lead(rng)),
                                                            departure + static_cast<uint64_t>(lat), stamp);
            quickest = std::min(quickest, lat);
            ASSERT_GE(est, departure) << "frame " << i;
            // Aging adds at most 1.5 s / 4096 plus the drift's own share.
            ASSERT_LE(est, departure + static_cast<uint64_t>(quickest) + 400 + 150) << "frame " << i;
        }
    }
}

// ---- on the simulator ---------------------------------------------------------

// Two analyzers on bus "A", bus timing on. The tester's clock wraps three
// seconds after the simulator starts.
const char* kBench = R"({
  "timing": true,
  "devices": [
    {"name": "ecu", "pid": "0x5021", "serial": "ZM5021000001", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]},
    {"name": "tester", "pid": "0x5021", "serial": "ZM5021000009", "uid": "5A4D00000009",
     "firmware": "2.6.0.0", "clock_start": 4291967295, "ports": [{"bus": "A"}, {"bus": "C"}]}
  ]
})";

// A classic 8-byte frame with an 11-bit identifier at 500 kbit/s on the
// simulator's bus: 111 bits plus a fifth for stuffing, rounded up.
constexpr uint32_t kFrameUs = 133 * 1000 / 500 + 1;

class DepartureOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_private_net);
        std::string err;
        ASSERT_TRUE(sim_.start(ZMSIM_PATH, kBench, &err)) << err;
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
        ecu_ch_ = open("ZM5021000001");
        tester_ch_ = open("ZM5021000009");
        ASSERT_NE(ecu_ch_, nullptr);
        ASSERT_NE(tester_ch_, nullptr);
        ZM_IsotpConfigTypeDef cfg;
        zmcli_isotp_build_config(&cfg, ZM_ISOTP_MODE_TESTER, 0x7E0, 0x7E8, 0);
        ASSERT_EQ(zmcli_isotp_link_open(&tester_, tester_ch_, -1, &cfg, nullptr), 0);
    }
    void TearDown() override {
        zmcli_isotp_link_close(&tester_);
        if (ecu_ch_) ZM_Close(ecu_ch_);
        if (tester_ch_) ZM_Close(tester_ch_);
        ZM_UnInit();
        sim_.stop();
    }

    static ZM_ChannelHandle open(const char* serial) {
        ZM_ChannelInfoTypeDef entries[16];
        int32_t count = 16;
        if (ZM_Enumerate(entries, &count) != ZM_ERROR_OK) return nullptr;
        for (int i = 0; i < count; ++i) {
            if (std::string(entries[i].sn, strnlen(entries[i].sn, sizeof entries[i].sn)) != serial ||
                entries[i].port != 0)
                continue;
            ZM_BitrateTypeDef rate{};
            rate.nbitrate = 500;
            ZM_ChannelHandle h = nullptr;
            if (ZM_OpenEx(&h, &entries[i], ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, nullptr, 0) != ZM_ERROR_OK)
                return nullptr;
            return h;
        }
        return nullptr;
    }

    // One transfer of cfs consecutive frames to an ECU whose flow control is
    // BS 8 with this STmin; returns the ECU device's receive stamps of the
    // consecutive frames (end of each frame on the bus).
    std::vector<uint32_t> transfer(uint8_t stmin, size_t cfs = 40) {
        ZMCLI_IsotpLink ecu;
        ZM_IsotpConfigTypeDef cfg;
        zmcli_isotp_build_config(&cfg, ZM_ISOTP_MODE_ECU, 0x7E0, 0x7E8, 0);
        cfg.stmin = stmin;
        EXPECT_EQ(zmcli_isotp_link_open(&ecu, ecu_ch_, -1, &cfg, nullptr), 0);
        EXPECT_EQ(sim_.ctl("log-clear ecu"), "OK\n");
        EXPECT_EQ(sim_.ctl("log-clear tester"), "OK\n");
        std::vector<uint8_t> payload(6 + 7 * cfs);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + stmin);
        auto ecu_side = std::async(std::launch::async, [&] {
            std::vector<uint8_t> buf(4095);
            size_t n = buf.size();
            const ZM_StatusTypeDef st = zmcli_isotp_link_receive(&ecu, buf.data(), &n, 3000);
            buf.resize(n);
            return std::make_pair(st, buf);
        });
        EXPECT_EQ(zmcli_isotp_link_send(&tester_, payload.data(), payload.size(), 3000), ZM_ERROR_OK)
            << zmcli_isotp_link_error(&tester_);
        const auto got = ecu_side.get();
        EXPECT_EQ(got.first, ZM_ERROR_OK);
        EXPECT_EQ(got.second, payload);
        EXPECT_EQ(tester_.stats.last_stmin, stmin);
        EXPECT_EQ(tester_.stats.last_block_size, 8);
        zmcli_isotp_link_close(&ecu);

        // Records queued to the ECU's host: header (stamp at byte 4), the
        // identifier word, the control word, then the data.
        const std::string log = sim_.ctl("log ecu in");
        std::vector<uint32_t> times;
        const std::string key = "\"record\":\"";
        for (size_t pos = 0; (pos = log.find(key, pos)) != std::string::npos;) {
            pos += key.size();
            auto byte_at = [&](size_t i) {
                return static_cast<uint32_t>(std::stoul(log.substr(pos + 2 * i, 2), nullptr, 16));
            };
            const uint32_t id = byte_at(8) | byte_at(9) << 8;
            if ((byte_at(0) & 0x0F) != ZM_DATA_TYPE_CAN || id != 0x7E0 || (byte_at(16) >> 4) != 2) continue;
            times.push_back(byte_at(4) | byte_at(5) << 8 | byte_at(6) << 16 | byte_at(7) << 24);
        }
        EXPECT_EQ(times.size(), cfs) << log.substr(0, 2000);
        return times;
    }

    // Within a block of 8, every consecutive frame starts at least STmin
    // after the end of the one before it, as the receiving node sees them.
    // The first of a block follows the node's flow control, not STmin.
    static void expect_gaps(const std::vector<uint32_t>& times, uint8_t stmin) {
        const uint32_t gap = zmcli_isotp_stmin_us(stmin);
        for (size_t i = 1; i < times.size(); ++i) {
            if (i % 8 == 0) {
                // Its flow control came between them: a frame's time at least.
                EXPECT_GE(times[i] - times[i - 1], 2 * kFrameUs) << "first cf of block " << i / 8 + 1;
                continue;
            }
            EXPECT_GE(times[i] - times[i - 1] - kFrameUs, gap) << "STmin 0x" << std::hex << int(stmin) << std::dec
                                                               << " between cf " << i << " and " << i + 1;
        }
    }

    // The separation times the tester's link asked its port for (control
    // 0xC6 with 4 bytes) since the last transfer began, and whether the
    // device took each.
    struct Separation {
        uint32_t us;
        bool taken;
        bool operator==(const Separation&) const = default;
    };
    std::vector<Separation> separations() {
        std::vector<Separation> out;
        const std::string log = sim_.ctl("log tester ctrl");
        for (size_t pos = 0, end; pos < log.size(); pos = end + 1) {
            end = log.find('\n', pos);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(pos, end - pos);
            if (line.find("\"dir\":\"out\",\"request\":198,") == std::string::npos ||
                line.find("\"length\":4,") == std::string::npos)
                continue;
            const size_t d = line.find("\"data\":\"") + 8;
            uint32_t us = 0;
            for (int i = 3; i >= 0; --i) us = us << 8 | std::stoul(line.substr(d + 2 * i, 2), nullptr, 16);
            out.push_back({us, line.find("\"result\":4,") != std::string::npos});
        }
        return out;
    }

    zm::sim::SimProcess sim_;
    ZM_ChannelHandle ecu_ch_ = nullptr;
    ZM_ChannelHandle tester_ch_ = nullptr;
    ZMCLI_IsotpLink tester_{};
};

// The device keeps the separation time: the link sets it on the port when
// the flow control asks for one and clears it when the message has gone.
TEST_F(DepartureOnSimulator, ConsecutiveFramesKeepStminOnTheBus) {
    for (uint8_t stmin : {0x00, 0x01, 0x02, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9}) {
        SCOPED_TRACE(testing::Message() << "STmin 0x" << std::hex << int(stmin));
        const std::vector<uint32_t> times = transfer(stmin);
        expect_gaps(times, stmin);
        const uint32_t gap = zmcli_isotp_stmin_us(stmin);
        const std::vector<Separation> expected =
            gap == 0 ? std::vector<Separation>{} : std::vector<Separation>{{gap, true}, {0, true}};
        EXPECT_EQ(separations(), expected);
    }
}

// A device that refuses the separation time: asked once, then the host paces
// every frame from its departure.
TEST_F(DepartureOnSimulator, HostPacesWhenTheDeviceCannot) {
    ASSERT_EQ(sim_.ctl("stall tester 0xC6 on"), "OK\n");
    bool first = true;
    for (uint8_t stmin : {0x01, 0x02, 0xF1, 0xF3, 0xF5, 0xF7, 0xF9}) {
        SCOPED_TRACE(testing::Message() << "STmin 0x" << std::hex << int(stmin));
        const std::vector<uint32_t> times = transfer(stmin);
        expect_gaps(times, stmin);
        const std::vector<Separation> expected =
            first ? std::vector<Separation>{{zmcli_isotp_stmin_us(stmin), false}} : std::vector<Separation>{};
        EXPECT_EQ(separations(), expected);
        first = false;
    }
}

// A transfer across the wrap of the tester's 32-bit microsecond clock: the
// stamps of its transmit events step from the top of the range to the bottom
// in the middle of the transfer. The host paces (the device refuses the
// separation time), so every frame's departure comes from its stamp.
TEST_F(DepartureOnSimulator, TesterClockWrapsMidTransfer) {
    ASSERT_EQ(sim_.ctl("stall tester 0xC6 on"), "OK\n");
    // 120 frames at STmin 1 ms last more than 150 ms; start 80 ms early.
    uint32_t now = 0;
    ASSERT_EQ(ZM_GetTimestamp(tester_ch_, &now), ZM_ERROR_OK);
    const uint32_t to_wrap = 0u - now;
    ASSERT_GT(to_wrap, 100000u) << "the simulator took too long to start; raise the tester's clock_start margin";
    ASSERT_LT(to_wrap, 3100000u);
    zm::platform::sleep_us(to_wrap - 80000);
    uint32_t before = 0, after = 0;
    ASSERT_EQ(ZM_GetTimestamp(tester_ch_, &before), ZM_ERROR_OK);
    const std::vector<uint32_t> times = transfer(0x01, 120);
    ASSERT_EQ(ZM_GetTimestamp(tester_ch_, &after), ZM_ERROR_OK);
    ASSERT_GT(before, 0xF0000000u) << "the transfer began after the wrap";
    ASSERT_LT(after, 0x10000000u) << "the tester's clock has not wrapped";
    expect_gaps(times, 0x01);
}

} // namespace
