// The library over the real libusb code path against the simulated analyzer
// (the fake libusb-1.0 reaches a zmsim process started per test).
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "zmapi/udp.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Virtual channels bind the library's fixed UDP ports: a private network
// namespace keeps them apart from other suites running at the same time.
// Runs before main, while the process has one thread.
const bool g_private_net = zm::platform::enter_private_network();

// Two analyzers: a 2-channel CAN FD device and a 4-channel family-0 device
// whose last port is LIN; both ports 0 on bus "A".
const char* kTwoDevices = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "fd2", "pid": "0x5021", "serial": "ZM5021000001", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]},
    {"name": "mix4", "pid": "0x0042", "serial": "ZM0042000002", "uid": "5A4D00000002",
     "firmware": "3.1.0.0",
     "ports": [{"bus": "A", "cap": "0x0006"}, {"bus": "C", "cap": "0x0006"},
               {"bus": "D", "cap": "0x0002"}, {"bus": "L", "cap": "0x0001"}]}
  ]
})";

struct Ctrl {
    std::string dir;
    unsigned request = 0, value = 0, index = 0, length = 0;
    int result = 0;
    bool operator==(const Ctrl& o) const {
        return dir == o.dir && request == o.request && value == o.value && index == o.index;
    }
};

std::ostream& operator<<(std::ostream& os, const Ctrl& c) {
    char b[64];
    std::snprintf(b, sizeof b, "%s %02X v=%04X i=%u", c.dir.c_str(), c.request, c.value, c.index);
    return os << b;
}

Ctrl out(unsigned request, unsigned value, unsigned index) { return {"out", request, value, index}; }
Ctrl in(unsigned request, unsigned value, unsigned index) { return {"in", request, value, index}; }

class Sim : public ::testing::Test {
protected:
    // A hung test (a transfer that never completes, a lock never released)
    // fails on its own instead of holding the whole suite until CTest's limit.
    void SetUp() override {
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(watchdog_mu_);
            if (!watchdog_cv_.wait_for(lock, std::chrono::seconds(120), [this] { return finished_; })) {
                const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
                std::fprintf(stderr, "Sim.%s hung for 120 s\n", info ? info->name() : "?");
                std::_Exit(1);
            }
        });
    }

    void start(const std::string& config = kTwoDevices) {
        std::string error;
        ASSERT_TRUE(sim.start(ZMSIM_PATH, config, &error)) << error;
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
    }
    void TearDown() override {
        ZM_UnInit();
        sim.stop();
        unsetenv("ZMSIM_LIBUSB_INIT");
        {
            std::lock_guard<std::mutex> lock(watchdog_mu_);
            finished_ = true;
        }
        watchdog_cv_.notify_all();
        watchdog_.join();
    }

    std::string ctl(const std::string& cmd) {
        std::string reply = sim.ctl(cmd);
        EXPECT_EQ(reply.rfind("OK", 0), 0u) << cmd << ": " << reply;
        return reply;
    }

    std::vector<ZM_ChannelInfoTypeDef> enumerate(int capacity = 64) {
        std::vector<ZM_ChannelInfoTypeDef> infos(static_cast<size_t>(capacity));
        int32_t n = capacity;
        EXPECT_EQ(ZM_Enumerate(infos.data(), &n), ZM_ERROR_OK);
        infos.resize(static_cast<size_t>(n));
        return infos;
    }

    ZM_ChannelInfoTypeDef channel(const char* sn, int port) {
        for (auto& e : enumerate())
            if (std::strncmp(e.sn, sn, sizeof e.sn) == 0 && e.port == port) return e;
        ADD_FAILURE() << "no channel " << sn << "/" << port;
        return {};
    }

    ZM_ChannelHandle open(const char* sn, int port, uint16_t mode = ZM_CAN_MODE_NORMAL) {
        ZM_ChannelInfoTypeDef info = channel(sn, port);
        ZM_BitrateTypeDef rate{};
        rate.nbitrate = 500;
        rate.dbitrate = 2000;
        ZM_ChannelHandle h = nullptr;
        EXPECT_EQ(ZM_OpenEx(&h, &info, mode, ZM_TERMINATION_120, &rate, nullptr, 0), ZM_ERROR_OK);
        return h;
    }

    // Vendor requests (0xC0 and up) the device saw since the last log-clear.
    std::vector<Ctrl> requests(const char* dev) {
        std::vector<Ctrl> got;
        std::istringstream lines(ctl(std::string("log ") + dev + " ctrl"));
        std::string line;
        while (std::getline(lines, line)) {
            auto at = line.find("\"data\":{");
            if (at == std::string::npos) continue;
            Ctrl c;
            char dir[8] = {};
            if (std::sscanf(line.c_str() + at, "\"data\":{\"dir\":\"%3[a-z]\",\"request\":%u,\"value\":%u,\"index\":%u,"
                                               "\"length\":%u,\"result\":%d",
                            dir, &c.request, &c.value, &c.index, &c.length, &c.result) == 6 &&
                c.request >= 0xC0) {
                c.dir = dir;
                got.push_back(c);
            }
        }
        return got;
    }

    long status_field(const char* dev, int port, const char* key) {
        std::string s = ctl(std::string("status ") + dev + " " + std::to_string(port));
        auto at = s.find(std::string("\"") + key + "\":");
        if (at == std::string::npos) return -1;
        return std::strtol(s.c_str() + at + std::strlen(key) + 3, nullptr, 10);
    }

    zm::sim::SimProcess sim;

private:
    std::thread watchdog_;
    std::mutex watchdog_mu_;
    std::condition_variable watchdog_cv_;
    bool finished_ = false;
};

ZM_CanMessageTypeDef frame(uint32_t id, uint8_t dlc, uint8_t fill = 0) {
    ZM_CanMessageTypeDef m{};
    m.id.value = ZM_CanIdEncode(id, 0);
    m.ctrl.tx.DLC = dlc;
    for (int i = 0; i < 64; ++i) m.payload[i] = static_cast<uint8_t>(fill + i);
    return m;
}

std::string name_of(const ZM_ChannelInfoTypeDef& e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }

} // namespace

TEST_F(Sim, EnumeratesNamesCapabilitiesAndVirtualChannels) {
    start();
    auto all = enumerate();
    std::vector<std::string> names;
    for (auto& e : all) names.push_back(name_of(e));
    const std::vector<std::string> want = {
        "ZM-CANFD2-Mini(ZM5021000001) CH1",  "ZM-CANFD2-Mini(ZM5021000001) CH2",
        "ZM-USB-IV(ZM0042000002) CH1 <CANFD>", "ZM-USB-IV(ZM0042000002) CH2 <CANFD>",
        "ZM-USB-IV(ZM0042000002) CH3 <CAN>",   "ZM-USB-IV(ZM0042000002) CH4 <LIN>",
        "Virtual Channel 1",                   "Virtual Channel 2",
    };
    EXPECT_EQ(names, want);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[0].version, 0x00000602u);
    EXPECT_EQ(std::string(all[0].uid, 12), "5A4D00000001");
    EXPECT_EQ(all[5].cap, ZM_CAP_LIN);
    EXPECT_EQ(all[6].cap, 0x4007);
    EXPECT_EQ(all[7].ipv4, 0x0100007Fu);

    auto one = enumerate(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(name_of(one[0]), "ZM-CANFD2-Mini(ZM5021000001) CH1");

    ZM_ChannelInfoTypeDef lin[4];
    int32_t n = 4;
    EXPECT_EQ(ZM_EnumerateByCap(lin, &n, ZM_CAP_LIN), ZM_ERROR_OK);
    ASSERT_EQ(n, 3);  // the LIN port and the two virtual channels
    EXPECT_EQ(lin[0].port, 3);
}

TEST_F(Sim, EnumerationSkipsUnreadableDevicesAndSurvivesCapabilityFailures) {
    start();
    ctl("stall fd2 243 on");  // serial text request fails: the device is skipped
    ctl("stall mix4 244 on"); // capability query fails: CAN FD default, no label
    auto all = enumerate();
    std::vector<std::string> names;
    for (auto& e : all) names.push_back(name_of(e));
    const std::vector<std::string> want = {
        "ZM-USB4(ZM0042000002) CH1", "ZM-USB4(ZM0042000002) CH2", "ZM-USB4(ZM0042000002) CH3",
        "ZM-USB4(ZM0042000002) CH4", "Virtual Channel 1",         "Virtual Channel 2",
    };
    EXPECT_EQ(names, want);
    EXPECT_EQ(all[3].cap, ZM_CAP_CAN | ZM_CAP_CANFD);
}

TEST_F(Sim, PcieCardNamingAndSerialCleaning) {
    start(R"({"socketcand": {"port": 0}, "devices": [
      {"name": "card", "pid": "0x0042", "serial": "PC 1", "uid": "5A4D0000000C", "pcie": true,
       "usb_port": 6, "ports": [{"cap": "0x0006"}, {"cap": "0x0006"}, {"cap": "0x0006"}, {"cap": "0x0006"}]}]})");
    auto all = enumerate();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(name_of(all[0]), "ZM-PCIE-8(PC) CH5 <CANFD>");
    EXPECT_EQ(name_of(all[3]), "ZM-PCIE-8(PC) CH8 <CANFD>");
    EXPECT_EQ(std::string(all[0].sn, 3), std::string("PC\0", 3));
}

TEST_F(Sim, WithoutUsbTheLibraryStillInitialises) {
    setenv("ZMSIM_LIBUSB_INIT", "fail", 1);
    start();
    auto all = enumerate();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(name_of(all[0]), "Virtual Channel 1");
}

TEST_F(Sim, OpenDeviceIsListedOnceInOpenOrderAndSharedByItsChannels) {
    start();
    ZM_ChannelHandle b = open("ZM0042000002", 1);
    ASSERT_NE(b, nullptr);
    auto all = enumerate();
    ASSERT_EQ(all.size(), 8u);
    // The open device comes first, then the others; nothing twice.
    EXPECT_EQ(name_of(all[0]), "ZM-USB-IV(ZM0042000002) CH1 <CANFD>");
    EXPECT_EQ(name_of(all[4]), "ZM-CANFD2-Mini(ZM5021000001) CH1");
    std::set<std::string> unique;
    for (auto& e : all) unique.insert(name_of(e));
    EXPECT_EQ(unique.size(), all.size());

    // A second channel of the open device reuses the record (one claim of the
    // interface); closing one keeps the other working.
    ZM_ChannelHandle a = open("ZM0042000002", 0);
    ASSERT_NE(a, nullptr);
    ZM_CanModeTypeDef mode = 99;
    EXPECT_EQ(ZM_Close(a), ZM_ERROR_OK);
    EXPECT_EQ(ZM_GetCanMode(b, &mode), ZM_ERROR_OK);
    EXPECT_EQ(mode, ZM_CAN_MODE_NORMAL);
    EXPECT_EQ(enumerate().size(), 8u);
    EXPECT_EQ(ZM_Close(b), ZM_ERROR_OK);
}

TEST_F(Sim, OpenAndCloseRequestSequencesPerFirmware) {
    start(R"({"socketcand": {"port": 0}, "devices": [
      {"name": "old", "pid": "0x5021", "serial": "OLD", "uid": "5A4D000000A1", "firmware": "2.4.0.0"},
      {"name": "mid", "pid": "0x5021", "serial": "MID", "uid": "5A4D000000A2", "firmware": "2.4.12.0"},
      {"name": "new", "pid": "0x5021", "serial": "NEW", "uid": "5A4D000000A3", "firmware": "2.6.0.0"},
      {"name": "lin", "pid": "0x1011", "serial": "LIN", "uid": "5A4D000000A4", "firmware": "2.6.0.0"}]})");
    struct Case {
        const char* dev;
        const char* sn;
        std::vector<Ctrl> open, close;
    };
    ZM_BitrateTypeDef rate{};
    rate.nbitrate = 500;
    rate.dbitrate = 2000;
    const std::vector<Ctrl> can_close = {out(0xC0, 4, 1), out(0xC3, 0xFFFF, 1)};
    Case cases[] = {
        {"old", "OLD",
         {in(0xD5, 0, 1), out(0xC3, 120, 1), out(0xC6, 0, 1), out(0xC2, 0, 1), out(0xC8, 0, 1), out(0xC0, 0, 1),
          in(0xD5, 0, 1)},
         can_close},
        // The flush comes before the device time that fences off stale
        // data: a frame of a previous user still buffered is dropped, not
        // sent after the fence.
        {"mid", "MID",
         {in(0xD5, 0, 1), out(0xC3, 120, 1), out(0xC6, 0, 1), out(0xC2, 0, 1), out(0xC8, 0, 1), out(0xC0, 0, 1),
          out(0xFE, 0x1111, 1), out(0xFE, 0x2222, 1), in(0xD5, 0, 1)},
         can_close},
        {"new", "NEW",
         {in(0xD5, 0, 1), out(0xFD, 0, 255), out(0xC3, 120, 1), out(0xC6, 0, 1), out(0xC2, 0, 1), out(0xC8, 0, 1),
          out(0xC0, 0, 1), out(0xFE, 0x1111, 1), out(0xFE, 0x2222, 1), in(0xD5, 0, 1)},
         can_close},
    };
    ZM_RxFilterTypeDef filter{};
    filter.raw[0] = 1;
    for (auto& c : cases) {
        ZM_ChannelInfoTypeDef info = channel(c.sn, 1);
        ctl(std::string("log-clear ") + c.dev);
        ZM_ChannelHandle h = nullptr;
        ASSERT_EQ(ZM_OpenEx(&h, &info, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, &filter, 1), ZM_ERROR_OK)
            << c.dev;
        EXPECT_EQ(requests(c.dev), c.open) << c.dev;
        ctl(std::string("log-clear ") + c.dev);
        EXPECT_EQ(ZM_Close(h), ZM_ERROR_OK);
        EXPECT_EQ(requests(c.dev), c.close) << c.dev;
    }
    // A LIN channel: mode 0 and supply voltage 0 before termination off.
    ZM_ChannelInfoTypeDef info = channel("LIN", 0);
    ZM_ChannelHandle h = nullptr;
    ASSERT_EQ(ZM_OpenEx(&h, &info, ZM_LIN_MODE_MASTER, ZM_TERMINATION_OFF, nullptr, nullptr, 0), ZM_ERROR_OK);
    ctl("log-clear lin");
    EXPECT_EQ(ZM_Close(h), ZM_ERROR_OK);
    EXPECT_EQ(requests("lin"), (std::vector<Ctrl>{out(0xC0, 0, 0), out(0xCD, 0, 0), out(0xC3, 0xFFFF, 0)}));
}

TEST_F(Sim, PartialConfigurationFailureStillGivesAUsableHandle) {
    start();
    ctl("stall fd2 194 on");  // 0xC2: the bit rate is refused
    ZM_ChannelInfoTypeDef info = channel("ZM5021000001", 0);
    ZM_BitrateTypeDef rate{};
    rate.nbitrate = 500;
    ZM_ChannelHandle h = nullptr;
    EXPECT_EQ(ZM_OpenEx(&h, &info, ZM_CAN_MODE_LOOPBACK, ZM_TERMINATION_120, &rate, nullptr, 0), ZM_ERROR_INITIALIZE);
    ASSERT_NE(h, nullptr);
    ZM_CanModeTypeDef mode = 0;
    EXPECT_EQ(ZM_GetCanMode(h, &mode), ZM_ERROR_OK);
    EXPECT_EQ(mode, ZM_CAN_MODE_LOOPBACK);  // later steps still ran
    ZM_TerminalResistorTypeDef term = 0;
    EXPECT_EQ(ZM_GetTerminalRegister(h, &term), ZM_ERROR_OK);
    EXPECT_EQ(term, 120);
    EXPECT_EQ(ZM_Close(h), ZM_ERROR_OK);
}

TEST_F(Sim, DeviceHeldElsewhereIsRefusedAndLeftAlone) {
    start();
    ZM_ChannelInfoTypeDef info = channel("ZM5021000001", 0);
    // Another user of the device (as the daemon would be) holds interface 0.
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* other = libusb_open_device_with_vid_pid(ctx, info.vid, info.pid);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(libusb_claim_interface(other, 0), 0);
    ctl("log-clear fd2");
    ZM_ChannelHandle h = reinterpret_cast<ZM_ChannelHandle>(1);
    EXPECT_EQ(ZM_OpenEx(&h, &info, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, nullptr, nullptr, 0), ZM_ERROR_HWINUSE);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(requests("fd2").empty());  // nothing reconfigured behind the holder's back
    libusb_release_interface(other, 0);
    libusb_close(other);
    libusb_exit(ctx);
    // Once released, the open succeeds and leaves nothing half-open behind.
    h = open("ZM5021000001", 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ZM_Close(h), ZM_ERROR_OK);
}

TEST_F(Sim, FramesCrossTheBusAndWritesReturnTheSendTime) {
    start();
    ZM_ChannelHandle tx = open("ZM5021000001", 0);
    ZM_ChannelHandle rx = open("ZM0042000002", 0);
    ASSERT_TRUE(tx && rx);
    uint32_t before = 0, after = 0, sent = 0;
    ASSERT_EQ(ZM_GetTimestamp(tx, &before), ZM_ERROR_OK);
    ZM_CanMessageTypeDef m = frame(0x123, 8, 0x10);
    ASSERT_EQ(ZM_WriteCanMessage(tx, &m, 0, 1000, &sent), ZM_ERROR_OK);
    ASSERT_EQ(ZM_GetTimestamp(tx, &after), ZM_ERROR_OK);
    EXPECT_LE(sent - before, after - before);  // within the device clock's window, across a wrap too

    ZM_CanMessageTypeDef got[4];
    int32_t n = 4, chn[4];
    uint32_t ts[4];
    EXPECT_EQ(ZM_ReadMultipleCanMessage(rx, got, &n, 500, chn, ts), ZM_ERROR_BUSTIMEOUT);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(ZM_CanIdDecode(got[0].id.value, 0), 0x123u);
    EXPECT_EQ(got[0].ctrl.tx.DLC, 8u);
    EXPECT_EQ(std::memcmp(got[0].payload, m.payload, 8), 0);
    EXPECT_EQ(chn[0], 0);
    uint64_t host = 0;
    EXPECT_EQ(ZM_MapTimestamp(rx, ts[0], &host), ZM_ERROR_OK);
    const uint64_t now = static_cast<uint64_t>(zm::platform::realtime_us());
    EXPECT_LT(now - host, 5000000u);  // mapped near the host's now, not an hour off

    // A raw record through ZM_Write, a LIN-less device path: ZM_Read sees it.
    ZM_DataTypeDef rec{};
    rec.type = ZM_DATA_TYPE_CAN;
    rec.schn = ZM_HOST_SCHN;
    rec.len = 8 + 2;
    rec.payload.can = frame(0x7DF, 2);
    ASSERT_EQ(ZM_Write(tx, &rec, 1000, &sent), ZM_ERROR_OK);
    ZM_DataTypeDef in{};
    for (int i = 0; i < 100 && ZM_Read(rx, &in) == ZM_ERROR_QRCVEMPTY; ++i) zm::platform::sleep_ms(5);
    EXPECT_EQ(in.type, ZM_DATA_TYPE_CAN);
    EXPECT_EQ(ZM_CanIdDecode(in.payload.can.id.value, 0), 0x7DFu);
    EXPECT_EQ(ZM_Close(tx), ZM_ERROR_OK);
    EXPECT_EQ(ZM_Close(rx), ZM_ERROR_OK);
}

TEST_F(Sim, TwoWritersOnOneChannelEachGetTheirConfirmations) {
    start();
    ZM_ChannelHandle tx = open("ZM5021000001", 0);
    ZM_ChannelHandle rx = open("ZM0042000002", 0);
    ASSERT_TRUE(tx && rx);
    constexpr int kFrames = 100;
    std::atomic<int> failures{0};
    auto writer = [&](uint32_t base) {
        uint32_t last = 0;
        for (int i = 0; i < kFrames; ++i) {
            ZM_CanMessageTypeDef m = frame(base + static_cast<uint32_t>(i % 16), 4);
            uint32_t ts = 0;
            if (ZM_WriteCanMessage(tx, &m, 0, 2000, &ts) != ZM_ERROR_OK) ++failures;
            else if (i > 0 && static_cast<int32_t>(ts - last) < 0) ++failures;  // own frames confirm in order
            last = ts;
        }
    };
    std::thread a(writer, 0x100), b(writer, 0x200);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    int received = 0, from_a = 0;
    ZM_CanMessageTypeDef got[64];
    for (int round = 0; round < 50 && received < 2 * kFrames; ++round) {
        int32_t n = 64;
        ZM_ReadMultipleCanMessage(rx, got, &n, 50, nullptr, nullptr);
        for (int i = 0; i < n; ++i) from_a += ZM_CanIdDecode(got[i].id.value, 0) < 0x200;
        received += n;
    }
    EXPECT_EQ(received, 2 * kFrames);
    EXPECT_EQ(from_a, kFrames);
}

TEST_F(Sim, OldFirmwarePacingNeverExceedsTheInFlightLimit) {
    // Family 6, two channels, firmware before self-pacing: 20,480 bytes in
    // flight, batches of 512.
    start(R"({"socketcand": {"port": 0}, "devices": [
      {"name": "old", "pid": "0x6021", "serial": "OLD", "uid": "5A4D000000B1", "firmware": "2.4.12.0",
       "tx_buffer": 65536}]})");
    ZM_ChannelHandle h = open("OLD", 0, ZM_CAN_MODE_LOOPBACK);
    ASSERT_NE(h, nullptr);
    ctl("withhold old on");
    constexpr int kFrames = 2000;  // 24 bytes each on the wire
    std::vector<ZM_CanMessageTypeDef> msgs(kFrames, frame(0x10, 8));
    int32_t n = kFrames;
    ASSERT_EQ(ZM_WriteMultipleCanMessage(h, msgs.data(), &n, 0, 0, nullptr), ZM_ERROR_OK);
    ASSERT_EQ(n, kFrames);
    zm::platform::sleep_ms(300);
    const long sent = status_field("old", 0, "tx_frames");
    EXPECT_LE(sent * 24, 20480);
    EXPECT_GE(sent * 24, 20480 - 512 - 24);  // it did fill the window
    // Confirmations come back: the rest flows, in windows again.
    for (int i = 0; i < 200 && status_field("old", 0, "tx_frames") < kFrames; ++i) {
        ctl("release old");
        zm::platform::sleep_ms(10);
    }
    EXPECT_EQ(status_field("old", 0, "tx_frames"), kFrames);
    ctl("withhold old off");
    EXPECT_EQ(ZM_Close(h), ZM_ERROR_OK);
}

TEST_F(Sim, BusStatusOfALoneSender) {
    start();
    ZM_ChannelHandle h = open("ZM5021000001", 1);  // alone on bus "B"
    ASSERT_NE(h, nullptr);
    ZM_CanMessageTypeDef m = frame(0x1, 1);
    for (int i = 0; i < 20; ++i) ZM_WriteCanMessage(h, &m, 0, 0, nullptr);
    ZM_CanStatusInfoTypeDef st{};
    ZM_StatusTypeDef flags = 0;
    for (int i = 0; i < 100; ++i) {
        flags = ZM_GetCanStatus(h, &st);
        if (flags & ZM_ERROR_BUSPASSIVE) break;
        zm::platform::sleep_ms(10);
    }
    // No acknowledgement: error-passive, never bus-off.
    EXPECT_TRUE(flags & ZM_ERROR_BUSPASSIVE) << std::hex << flags;
    EXPECT_FALSE(flags & ZM_ERROR_BUSOFF);
    EXPECT_EQ(st.tec, 128);
    EXPECT_EQ(ZM_GetStatus(h, nullptr), flags);
    EXPECT_EQ(ZM_Close(h), ZM_ERROR_OK);
}

TEST_F(Sim, StaleHandlesAfterCloseAndDeviceReset) {
    start();
    ZM_ChannelHandle a = open("ZM5021000001", 0);
    ZM_ChannelHandle b = open("ZM5021000001", 1);
    ZM_ChannelHandle c = open("ZM0042000002", 0);
    ASSERT_TRUE(a && b && c);
    ZM_DataTypeDef d;
    EXPECT_EQ(ZM_Close(c), ZM_ERROR_OK);
    EXPECT_EQ(ZM_Read(c, &d), ZM_ERROR_ILLPARAMVAL);
    EXPECT_EQ(ZM_Close(c), ZM_ERROR_ILLPARAMVAL);
    EXPECT_EQ(ZM_ResetDevice(a), ZM_ERROR_OK);
    EXPECT_EQ(ZM_Read(a, &d), ZM_ERROR_ILLPARAMVAL);
    EXPECT_EQ(ZM_Read(b, &d), ZM_ERROR_ILLPARAMVAL);  // every handle of the device
    EXPECT_EQ(ZM_Close(b), ZM_ERROR_ILLPARAMVAL);
    // The device comes back from its reboot and opens again.
    ZM_ChannelHandle again = nullptr;
    for (int i = 0; i < 100 && again == nullptr; ++i) {
        for (auto& e : enumerate())
            if (std::strncmp(e.sn, "ZM5021000001", 12) == 0 && e.port == 0) {
                ZM_OpenEx(&again, &e, 0, ZM_TERMINATION_OFF, nullptr, nullptr, 0);
                break;
            }
        if (!again) zm::platform::sleep_ms(20);
    }
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ZM_Close(again), ZM_ERROR_OK);
}

TEST_F(Sim, ConfigurationCallsReachTheDevice) {
    start();
    ZM_ChannelHandle h = open("ZM5021000001", 0);
    ASSERT_NE(h, nullptr);
    ZM_BitrateTypeDef rate{};
    rate.nbitrate = 250;
    rate.dbitrate = 1000;
    EXPECT_EQ(ZM_SetBitrate(h, &rate), ZM_ERROR_OK);
    ZM_BitrateTypeDef back{};
    EXPECT_EQ(ZM_GetBitrate(h, &back), ZM_ERROR_OK);
    EXPECT_EQ(back.nbitrate, 250);
    EXPECT_EQ(back.dbitrate, 1000);
    EXPECT_EQ(status_field("fd2", 0, "nbitrate"), 250);

    std::vector<ZM_TxTaskTypeDef> tasks(65);
    ctl("log-clear fd2");
    EXPECT_EQ(ZM_SetTxTasks(h, tasks.data(), 65), ZM_ERROR_ILLPARAMVAL);
    EXPECT_TRUE(requests("fd2").empty());
    tasks[0].raw[0] = 1;
    tasks[0].raw[1] = 0x42;
    EXPECT_EQ(ZM_SetTxTasks(h, tasks.data(), 2), ZM_ERROR_OK);
    EXPECT_EQ(requests("fd2"), (std::vector<Ctrl>{out(0xFE, 0x2222, 0), out(0xC9, 0, 0), out(0xC9, 1, 0),
                                                   out(0xFE, 0x2222, 0)}));
    ZM_TxTaskTypeDef read[2];
    EXPECT_EQ(ZM_GetTxTasks(h, read, 2), ZM_ERROR_OK);
    EXPECT_EQ(read[0].raw[1], 0x42);

    ZM_RxFilterTypeDef filters[33] = {};
    EXPECT_EQ(ZM_SetRxFilters(h, filters, 33), ZM_ERROR_ILLPARAMVAL);
    EXPECT_EQ(ZM_SaveConfig(h, 1), ZM_ERROR_OK);
    EXPECT_EQ(ZM_LoadConfig(h, 1), ZM_ERROR_OK);
    EXPECT_EQ(ZM_Deactivate(h), ZM_ERROR_OK);
    ZM_CanMessageTypeDef m = frame(1, 1);
    EXPECT_EQ(ZM_WriteCanMessage(h, &m, 0, 0, nullptr), ZM_ERROR_BUSOFF);
    EXPECT_EQ(ZM_Activate(h), ZM_ERROR_OK);
    EXPECT_EQ(ZM_WriteCanMessage(h, &m, 0, 0, nullptr), ZM_ERROR_OK);
    EXPECT_EQ(ZM_GetSleepStatus(h, nullptr), ZM_ERROR_NODRIVER);
    EXPECT_EQ(ZM_Close(h), ZM_ERROR_OK);
}

TEST_F(Sim, PtpModeTimesAndSyncOfTwoDevices) {
    start(R"({"socketcand": {"port": 0}, "devices": [
      {"name": "a", "pid": "0x5021", "serial": "PTPA", "uid": "5A4D000000C1", "firmware": "2.6.0.0",
       "ports": [{"bus": "P"}, {"bus": "Q"}]},
      {"name": "b", "pid": "0x5021", "serial": "PTPB", "uid": "5A4D000000C2", "firmware": "3.1.0.0",
       "ports": [{"bus": "P"}, {"bus": "R"}]},
      {"name": "old", "pid": "0x5021", "serial": "PTPO", "uid": "5A4D000000C3", "firmware": "2.5.0.0"}]})");
    ZM_ChannelHandle a0 = open("PTPA", 0), a1 = open("PTPA", 1), b0 = open("PTPB", 0), o = open("PTPO", 0);
    ASSERT_TRUE(a0 && a1 && b0 && o);
    EXPECT_EQ(ZM_SetPtpMode(o, 1), ZM_ERROR_ILLOPERATION);
    EXPECT_EQ(status_field("old", 0, "ptp_mode"), 0);
    uint64_t t = 0;
    EXPECT_EQ(ZM_GetPtpTime(o, &t), ZM_ERROR_NODRIVER);

    ctl("log-clear a");
    ctl("log-clear b");
    ZM_ChannelHandle set[3] = {a0, a1, b0};  // a0 and a1 are one device: synchronised once
    ASSERT_EQ(ZM_SyncPtpTimes(set, 3), ZM_ERROR_OK);
    auto writes = [&](const char* dev) {
        int n = 0;
        for (auto& c : requests(dev)) n += c.request == 0xC5;
        return n;
    };
    EXPECT_EQ(writes("a"), 1);
    EXPECT_EQ(writes("b"), 1);
    uint64_t ta = 0, tb = 0;
    ASSERT_EQ(ZM_GetPtpTime(a0, &ta), ZM_ERROR_OK);
    ASSERT_EQ(ZM_GetPtpTime(b0, &tb), ZM_ERROR_OK);
    const uint64_t host = ZM_GetHostPtpTime();
    const int64_t skew = static_cast<int64_t>(ta - tb);
    EXPECT_LT(std::llabs(skew), 50000000);  // the second read follows the first by a request
    EXPECT_LT(std::llabs(static_cast<int64_t>(host - ta)), 200000000);

    // PTP mode on the receiver: frames carry a trailer with the synchronised
    // device time, which reads back as ns near the host's time.
    ASSERT_EQ(ZM_SetPtpMode(b0, 1), ZM_ERROR_OK);
    EXPECT_EQ(status_field("b", 0, "ptp_mode"), 1);
    ZM_CanMessageTypeDef m = frame(0x55, 8);
    uint32_t ts = 0;
    ASSERT_EQ(ZM_WriteCanMessage(a0, &m, 0, 1000, &ts), ZM_ERROR_OK);
    ZM_DataTypeDef rec{};
    for (int i = 0; i < 100 && ZM_Read(b0, &rec) == ZM_ERROR_QRCVEMPTY; ++i) zm::platform::sleep_ms(5);
    ASSERT_EQ(rec.type, ZM_DATA_TYPE_CAN);
    EXPECT_EQ(rec.trailer, 1);
    EXPECT_EQ(rec.len, 16 + 16);
    uint64_t frame_ns = 0;
    ASSERT_EQ(ZM_GetDataPtpTimestamp(b0, &rec, &frame_ns), ZM_ERROR_OK);
    EXPECT_LT(std::llabs(static_cast<int64_t>(ZM_GetHostPtpTime() - frame_ns)), 1000000000);
    for (ZM_ChannelHandle h : {a0, a1, b0, o}) EXPECT_EQ(ZM_Close(h), ZM_ERROR_OK);
}

TEST_F(Sim, ConcurrentOpenCloseReadWrite) {
    start();
    struct Target {
        const char* sn;
        int port;
    } targets[] = {{"ZM5021000001", 0}, {"ZM5021000001", 1}, {"ZM0042000002", 0}, {"ZM0042000002", 1}};
    auto infos = enumerate();
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (auto& t : targets) {
        ZM_ChannelInfoTypeDef info{};
        for (auto& e : infos)
            if (std::strncmp(e.sn, t.sn, 12) == 0 && e.port == t.port) info = e;
        threads.emplace_back([&errors, info] {
            for (int round = 0; round < 4; ++round) {
                ZM_ChannelHandle h = nullptr;
                if (ZM_OpenEx(&h, &info, ZM_CAN_MODE_LOOPBACK, ZM_TERMINATION_OFF, nullptr, nullptr, 0) !=
                    ZM_ERROR_OK) {
                    ++errors;
                    if (h) ZM_Close(h);
                    continue;
                }
                for (int i = 0; i < 20; ++i) {
                    ZM_CanMessageTypeDef m = frame(static_cast<uint32_t>(i), 8);
                    uint32_t ts = 0;
                    ZM_StatusTypeDef st = ZM_WriteCanMessage(h, &m, 0, i % 2 ? 1000 : 0, &ts);
                    if (st != ZM_ERROR_OK) ++errors;
                    ZM_DataTypeDef d;
                    ZM_Read(h, &d);
                }
                if (ZM_Close(h) != ZM_ERROR_OK) ++errors;
            }
        });
    }
    std::thread enumerator([&] {
        for (int i = 0; i < 10; ++i) {
            ZM_ChannelInfoTypeDef buf[16];
            int32_t n = 16;
            if (ZM_Enumerate(buf, &n) != ZM_ERROR_OK || n != 8) ++errors;
        }
    });
    for (auto& t : threads) t.join();
    enumerator.join();
    EXPECT_EQ(errors.load(), 0);
}

TEST_F(Sim, SelfPacingDeviceWithAFullBufferLosesNothing) {
    // Bus time modelled at 5 kbit/s: a high-speed interface (batches of half
    // its 4 KiB buffer) fills the device, and a batch is then only partly
    // taken before the bulk transfer times out; the rest must still go out.
    start(R"({"timing": true, "socketcand": {"port": 0}, "devices": [
      {"name": "tx", "pid": "0x5023", "serial": "TX", "uid": "5A4D000000D1", "firmware": "2.6.0.0",
       "tx_buffer": 4096, "ports": [{"bus": "A"}, {"bus": "B"}]},
      {"name": "rx", "pid": "0x5021", "serial": "RX", "uid": "5A4D000000D2", "firmware": "2.6.0.0",
       "ports": [{"bus": "A"}, {"bus": "C"}]}]})");
    ZM_BitrateTypeDef slow{};
    slow.nbitrate = 5;
    slow.dbitrate = 5;
    ZM_ChannelHandle tx = nullptr, rx = nullptr;
    ZM_ChannelInfoTypeDef ti = channel("TX", 0), ri = channel("RX", 0);
    ASSERT_EQ(ZM_OpenEx(&tx, &ti, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &slow, nullptr, 0), ZM_ERROR_OK);
    ASSERT_EQ(ZM_OpenEx(&rx, &ri, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &slow, nullptr, 0), ZM_ERROR_OK);
    constexpr int kFrames = 300;  // 7,200 bytes: more than the buffer and one batch
    std::vector<ZM_CanMessageTypeDef> msgs;
    for (int i = 0; i < kFrames; ++i) msgs.push_back(frame(static_cast<uint32_t>(i % 0x7FF), 8));
    int32_t n = kFrames;
    ASSERT_EQ(ZM_WriteMultipleCanMessage(tx, msgs.data(), &n, 0, 0, nullptr), ZM_ERROR_OK);
    int received = 0;
    ZM_CanMessageTypeDef got[64];
    const int64_t deadline = zm::platform::monotonic_ms() + 30000;
    while (received < kFrames && zm::platform::monotonic_ms() < deadline) {
        int32_t k = 64;
        ZM_ReadMultipleCanMessage(rx, got, &k, 100, nullptr, nullptr);
        for (int i = 0; i < k; ++i)
            ASSERT_EQ(ZM_CanIdDecode(got[i].id.value, 0), static_cast<uint32_t>((received + i) % 0x7FF));
        received += k;
        if (k == 0 && status_field("tx", 0, "tx_frames") >= kFrames) break;
    }
    EXPECT_EQ(received, kFrames);
    EXPECT_EQ(ZM_Close(tx), ZM_ERROR_OK);
    EXPECT_EQ(ZM_Close(rx), ZM_ERROR_OK);
}

TEST_F(Sim, BusOffRecoveryByHostOnOldFirmwareAndByDeviceOnNew) {
    // Port 0 of each analyzer meets a node at another bit rate on its bus:
    // error frames drive it to bus-off.
    start(R"({"socketcand": {"port": 0}, "devices": [
      {"name": "old", "pid": "0x5021", "serial": "OLD", "uid": "5A4D000000E1", "firmware": "2.4.12.0",
       "ports": [{"bus": "A"}, {"bus": "B"}]},
      {"name": "new", "pid": "0x5021", "serial": "NEW", "uid": "5A4D000000E2", "firmware": "2.6.0.0",
       "ports": [{"bus": "C"}, {"bus": "D"}]},
      {"name": "peer", "pid": "0x5021", "serial": "PEER", "uid": "5A4D000000E3", "firmware": "2.6.0.0",
       "ports": [{"bus": "A"}, {"bus": "C"}]}]})");
    ZM_BitrateTypeDef other{};
    other.nbitrate = 250;
    ZM_ChannelHandle peers[2] = {};
    for (int p = 0; p < 2; ++p) {
        ZM_ChannelInfoTypeDef info = channel("PEER", p);
        ASSERT_EQ(ZM_OpenEx(&peers[p], &info, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_OFF, &other, nullptr, 0), ZM_ERROR_OK);
    }
    // Frames are queued faster than the simulator destroys them: keep
    // watching after the last write, and drop what is still queued once
    // bus-off is reached (it would go out after the recovery and fail again
    // on this bus).
    auto drive_to_busoff = [](ZM_ChannelHandle h) {
        ZM_CanMessageTypeDef m = frame(0x10, 8);
        ZM_StatusTypeDef flags = 0;
        for (int i = 0; i < 3000 && !(flags & ZM_ERROR_BUSOFF); ++i) {
            if (i < 200)
                ZM_WriteCanMessage(h, &m, 0, 0, nullptr);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            flags = ZM_GetCanStatus(h, nullptr);
        }
        ZM_ClearBuffer(h);
        return (flags & ZM_ERROR_BUSOFF) != 0;
    };
    for (const char* dev : {"old", "new"}) {
        const char* sn = std::string(dev) == "old" ? "OLD" : "NEW";
        ZM_ChannelHandle h = open(sn, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(drive_to_busoff(h)) << dev;
        ctl(std::string("log-clear ") + dev);
        EXPECT_EQ(ZM_RecoverBusOff(h), ZM_ERROR_OK) << dev;
        int f5 = 0;
        for (auto& c : requests(dev)) f5 += c.request == 0xF5;
        EXPECT_EQ(f5, std::string(dev) == "new" ? 1 : 0) << dev;
        EXPECT_FALSE(ZM_GetCanStatus(h, nullptr) & ZM_ERROR_BUSOFF) << dev;
        // The host's recovery restores what it changed.
        ZM_BitrateTypeDef rate{};
        ZM_CanModeTypeDef mode = 99;
        EXPECT_EQ(ZM_GetBitrate(h, &rate), ZM_ERROR_OK);
        EXPECT_EQ(rate.nbitrate, 500) << dev;
        EXPECT_EQ(ZM_GetCanMode(h, &mode), ZM_ERROR_OK);
        EXPECT_EQ(mode, ZM_CAN_MODE_NORMAL) << dev;
        if (std::string(dev) == "old") {
            // A burst that never reaches the controller recovers nothing, and
            // the call says so instead of reporting success.
            ASSERT_TRUE(drive_to_busoff(h));
            ctl("out-error old 1000000 io");
            EXPECT_EQ(ZM_RecoverBusOff(h), ZM_ERROR_BUSOFF);
            EXPECT_TRUE(ZM_GetCanStatus(h, nullptr) & ZM_ERROR_BUSOFF);
            ctl("out-error old 0 io");
            EXPECT_EQ(ZM_RecoverBusOff(h), ZM_ERROR_OK);
            EXPECT_FALSE(ZM_GetCanStatus(h, nullptr) & ZM_ERROR_BUSOFF);
        }
        EXPECT_EQ(ZM_Close(h), ZM_ERROR_OK);
    }
    for (auto p : peers) ZM_Close(p);
}

TEST_F(Sim, SharedBufferModeSwitchesEveryOpenChannel) {
    start();
    ZM_ChannelHandle a = open("ZM0042000002", 0);
    ZM_ChannelHandle lin = nullptr;
    ZM_ChannelInfoTypeDef li = channel("ZM0042000002", 3);
    ASSERT_EQ(ZM_OpenEx(&lin, &li, ZM_LIN_MODE_MASTER, ZM_TERMINATION_OFF, nullptr, nullptr, 0), ZM_ERROR_OK);
    ASSERT_TRUE(a && lin);
    ctl("log-clear mix4");
    ASSERT_EQ(ZM_SetBuffer(a, 0, 1), ZM_ERROR_OK);
    // The shared slot takes its open-time pair from the device first.
    EXPECT_EQ(requests("mix4"),
              (std::vector<Ctrl>{out(0xFB, 1, 0), in(0xD5, 0, 24), out(0xC0, 4, 0), out(0xC0, 0, 3)}));
    // Reads and writes now go through the shared slot, for every handle.
    ZM_CanMessageTypeDef m = frame(0x33, 2);
    EXPECT_EQ(ZM_WriteCanMessage(a, &m, 0, 0, nullptr), ZM_ERROR_OK);
    ctl("log-clear mix4");
    ASSERT_EQ(ZM_SetBuffer(a, 0, 0), ZM_ERROR_OK);
    EXPECT_EQ(requests("mix4"), (std::vector<Ctrl>{out(0xFB, 0, 0), out(0xC0, 0, 0), out(0xC0, 8, 3)}));
    EXPECT_EQ(ZM_Close(lin), ZM_ERROR_OK);
    EXPECT_EQ(ZM_Close(a), ZM_ERROR_OK);
    EXPECT_EQ(enumerate().size(), 8u);  // the device record went with its last channel
}

TEST_F(Sim, OpenCanByEnumerationIndex) {
    start();
    ZM_ChannelHandle h = ZM_OpenCan(2);
    ASSERT_NE(h, nullptr);
    ZM_ChannelInfoTypeDef info{};
    ASSERT_EQ(ZM_GetChannelInfo(h, &info), ZM_ERROR_OK);
    EXPECT_EQ(name_of(info), "ZM-USB-IV(ZM0042000002) CH1 <CANFD>");
    ZM_DeviceHandle dev = nullptr;
    EXPECT_EQ(ZM_GetDevice(h, &dev), ZM_ERROR_OK);
    EXPECT_EQ(dev, h);
    EXPECT_EQ(ZM_OpenCan(100), nullptr);
    // Index 6 is Virtual Channel 1, opened through the UDP transport.
    ZM_ChannelHandle v = ZM_OpenCan(6);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(ZM_GetChannelInfo(v, &info), ZM_ERROR_OK);
    EXPECT_EQ(name_of(info), "Virtual Channel 1");
    EXPECT_EQ(ZM_Close(v), ZM_ERROR_OK);
    EXPECT_EQ(ZM_Close(h), ZM_ERROR_OK);
}

TEST_F(Sim, UnpluggedDeviceFailsRequestsAndStillClosesCleanly) {
    start();
    ZM_ChannelHandle h = open("ZM5021000001", 0);
    ASSERT_NE(h, nullptr);
    ctl("unplug fd2");
    zm::platform::sleep_ms(50);
    ZM_CanModeTypeDef mode = 0;
    EXPECT_EQ(ZM_GetCanMode(h, &mode), ZM_ERROR_ILLOPERATION);
    const int64_t t0 = zm::platform::monotonic_ms();
    EXPECT_EQ(ZM_Close(h), ZM_ERROR_OK);
    EXPECT_LT(zm::platform::monotonic_ms() - t0, 5000);
    ZM_DataTypeDef d;
    EXPECT_EQ(ZM_Read(h, &d), ZM_ERROR_ILLPARAMVAL);
    auto all = enumerate();
    EXPECT_EQ(all.size(), 6u);  // gone from the list
    ctl("plug fd2");
    ZM_ChannelHandle again = nullptr;
    for (int i = 0; i < 100 && !again; ++i) {
        for (auto& e : enumerate())
            if (std::strncmp(e.sn, "ZM5021000001", 12) == 0 && e.port == 0)
                ZM_OpenEx(&again, &e, 0, ZM_TERMINATION_OFF, nullptr, nullptr, 0);
        if (!again) zm::platform::sleep_ms(20);
    }
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ZM_GetCanMode(again, &mode), ZM_ERROR_OK);
    EXPECT_EQ(ZM_Close(again), ZM_ERROR_OK);
}

// While the process holds a UDP record, its control port serves the USB
// channels it has open to other clients: listed in open order, requests
// forwarded with the logical channel replaced by the real port.
TEST_F(Sim, BuiltInEndpointServesOpenUsbChannels) {
    start();
    ZM_ChannelHandle mix = open("ZM0042000002", 1);
    ZM_ChannelHandle fd2 = open("ZM5021000001", 0);
    ASSERT_NE(mix, nullptr);
    ASSERT_NE(fd2, nullptr);
    auto all = enumerate();
    ZM_ChannelInfoTypeDef v2 = all.back();
    ASSERT_EQ(name_of(v2), "Virtual Channel 2");
    ZM_ChannelHandle vh = nullptr;
    ASSERT_EQ(ZM_OpenEx(&vh, &v2, 0, 0xFFFF, nullptr, nullptr, 0), ZM_ERROR_OK);

    using namespace zm;
    int fd = platform::udp_bind("127.0.0.9", 0);
    ASSERT_GE(fd, 0);
    uint32_t lo = 0;
    platform::parse_ipv4("127.0.0.1", &lo);
    auto exchange = [&](const CtrlHeader& h, const void* data, std::vector<uint8_t>* reply) {
        std::vector<uint8_t> req(sizeof h + h.pdu_len);
        std::memcpy(req.data(), &h, sizeof h);
        if (data) std::memcpy(req.data() + sizeof h, data, h.pdu_len);
        platform::udp_send_to(fd, req.data(), req.size(), lo, kUdpCtrlPort);
        reply->assign(kCtrlDatagramMax, 0);
        if (platform::wait_readable(fd, 2000) != 1) return false;
        long n = platform::udp_recv_from(fd, reply->data(), reply->size(), nullptr, nullptr);
        if (n < static_cast<long>(sizeof h)) return false;
        reply->resize(static_cast<size_t>(n));
        return true;
    };

    std::vector<uint8_t> reply;
    ASSERT_TRUE(exchange(CtrlHeader{0xEF, 0xFF, 8, 0, 0, kCodeChannelList, kSeqRead, 0xFFFF, 0}, nullptr, &reply));
    CtrlHeader h;
    std::memcpy(&h, reply.data(), sizeof h);
    EXPECT_EQ(h.seq, kSeqRead | kSeqResponse);
    ASSERT_EQ(h.pdu_len, 2 * sizeof(ZM_ChannelInfoTypeDef));
    ZM_ChannelInfoTypeDef list[2];
    std::memcpy(list, reply.data() + sizeof h, sizeof list);
    EXPECT_EQ(name_of(list[0]), "Virtual Channel 2 CH1 [127.0.0.1]");
    EXPECT_EQ(name_of(list[1]), "Virtual Channel 2 CH2 [127.0.0.1]");
    EXPECT_EQ(list[0].port, 0);
    EXPECT_EQ(list[1].port, 1);
    EXPECT_TRUE(list[0].cap & ZM_CAP_REMOTE);
    EXPECT_EQ(std::string(list[1].sn, 12), "ZM5021000001");

    // Logical channel 0 is the mix4's port 1: an index naming the logical
    // channel reaches the device as the real port.
    ctl("log mix4 clear");
    ASSERT_TRUE(exchange(CtrlHeader{0x0F, 0xF0, 8, 0, 0, 0xC0, 0, 0, 3}, nullptr, &reply));
    std::memcpy(&h, reply.data(), sizeof h);
    EXPECT_EQ(h.seq, kSeqResponse) << "answered without failure";
    auto seen = requests("mix4");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), out(0xC0, 3, 1));

    // A read on logical channel 1 (fd2 port 0) carries the device's answer.
    ZM_BitrateTypeDef none{};
    ASSERT_TRUE(exchange(CtrlHeader{0x0F, 0xF1, 8 + 12, 0, 12, 0xD2, kSeqRead, 1, 0}, &none, &reply));
    std::memcpy(&h, reply.data(), sizeof h);
    EXPECT_EQ(h.seq, kSeqRead | kSeqResponse);
    ASSERT_EQ(reply.size(), sizeof h + 12);
    ZM_BitrateTypeDef rate;
    std::memcpy(&rate, reply.data() + sizeof h, sizeof rate);
    EXPECT_EQ(rate.nbitrate, 500);
    EXPECT_EQ(rate.dbitrate, 2000);
    platform::close_fd(fd);

    EXPECT_EQ(ZM_Close(vh), ZM_ERROR_OK);
    EXPECT_EQ(ZM_Close(fd2), ZM_ERROR_OK);
    EXPECT_EQ(ZM_Close(mix), ZM_ERROR_OK);
}

// A burst written without a timeout only reaches the host queue; closing at
// once must still put every frame on the bus before the port is switched
// off. Old firmware is paced by transmit events, so more of its burst is
// still on the host when the close starts.
TEST_F(Sim, CloseRightAfterABurstSendsEveryFrame) {
    start(R"({"socketcand": {"port": 0}, "devices": [
      {"name": "new", "pid": "0x5021", "serial": "NEW", "uid": "5A4D000000E1", "firmware": "2.6.0.0",
       "ports": [{"bus": "A"}, {"bus": "B"}]},
      {"name": "old", "pid": "0x5021", "serial": "OLD", "uid": "5A4D000000E2", "firmware": "2.4.0.0",
       "ports": [{"bus": "A"}, {"bus": "C"}]},
      {"name": "rx", "pid": "0x5021", "serial": "RX", "uid": "5A4D000000E3", "firmware": "2.6.0.0",
       "ports": [{"bus": "A"}, {"bus": "D"}]}]})");
    ctl("logging new off");
    ctl("logging old off");
    ctl("logging rx off");
    ZM_ChannelHandle rx = open("RX", 0);
    ASSERT_NE(rx, nullptr);
    constexpr int kFrames = 3000;
    std::vector<ZM_CanMessageTypeDef> msgs;
    for (int i = 0; i < kFrames; ++i) msgs.push_back(frame(static_cast<uint32_t>(i % 0x7FF), 8, static_cast<uint8_t>(i)));
    for (const char* dev : {"new", "old"}) {
        SCOPED_TRACE(dev);
        const char* sn = std::string(dev) == "new" ? "NEW" : "OLD";
        ZM_ChannelHandle tx = open(sn, 0);
        ASSERT_NE(tx, nullptr);
        const long before = status_field(dev, 0, "tx_frames");
        int32_t n = kFrames;
        ASSERT_EQ(ZM_WriteMultipleCanMessage(tx, msgs.data(), &n, 0, 0, nullptr), ZM_ERROR_OK);
        ASSERT_EQ(n, kFrames);
        ASSERT_EQ(ZM_Close(tx), ZM_ERROR_OK);
        EXPECT_EQ(status_field(dev, 0, "tx_frames") - before, kFrames);
        // The receiver saw them all, in order.
        int received = 0;
        bool in_order = true;
        ZM_CanMessageTypeDef got[256];
        const int64_t deadline = zm::platform::monotonic_ms() + 10000;
        while (received < kFrames && zm::platform::monotonic_ms() < deadline) {
            int32_t k = 256;
            ZM_ReadMultipleCanMessage(rx, got, &k, 100, nullptr, nullptr);
            for (int i = 0; i < k; ++i)
                if (ZM_CanIdDecode(got[i].id.value, 0) != static_cast<uint32_t>((received + i) % 0x7FF)) in_order = false;
            received += k;
            if (k == 0) break;
        }
        EXPECT_EQ(received, kFrames);
        EXPECT_TRUE(in_order);
    }
    EXPECT_EQ(ZM_Close(rx), ZM_ERROR_OK);
}

TEST_F(Sim, StalledOutEndpointIsClearedAndNothingIsLost) {
    // A stall halts the OUT endpoint until the host clears it; left halted,
    // every later block would be dropped while each write reports success.
    start(R"({"socketcand": {"port": 0}, "devices": [
      {"name": "tx", "pid": "0x5021", "serial": "TX", "uid": "5A4D000000F1", "firmware": "2.6.0.0",
       "ports": [{"bus": "A"}, {"bus": "B"}]},
      {"name": "rx", "pid": "0x5021", "serial": "RX", "uid": "5A4D000000F2", "firmware": "2.6.0.0",
       "ports": [{"bus": "A"}, {"bus": "C"}]}]})");
    ZM_ChannelHandle tx = open("TX", 0), rx = open("RX", 0);
    ASSERT_TRUE(tx && rx);
    ctl("out-error tx 1 halt");
    constexpr int kFrames = 200;
    int received = 0;
    bool in_order = true;
    ZM_CanMessageTypeDef got[64];
    for (int i = 0; i < kFrames; ++i) {
        ZM_CanMessageTypeDef m = frame(static_cast<uint32_t>(i), 8, static_cast<uint8_t>(i));
        ASSERT_EQ(ZM_WriteCanMessage(tx, &m, 0, 0, nullptr), ZM_ERROR_OK);
        if (i % 20 == 19) zm::platform::sleep_ms(2);  // several bulk transfers, not one
    }
    const int64_t deadline = zm::platform::monotonic_ms() + 10000;
    while (received < kFrames && zm::platform::monotonic_ms() < deadline) {
        int32_t k = 64;
        ZM_ReadMultipleCanMessage(rx, got, &k, 200, nullptr, nullptr);
        for (int i = 0; i < k; ++i)
            if (ZM_CanIdDecode(got[i].id.value, 0) != static_cast<uint32_t>(received + i)) in_order = false;
        received += k;
        if (k == 0) break;
    }
    EXPECT_EQ(received, kFrames);
    EXPECT_TRUE(in_order);
    const std::string log = sim.ctl("log tx drop");
    EXPECT_NE(log.find("injected OUT error"), std::string::npos) << log;  // the stall did happen
    EXPECT_EQ(ZM_Close(tx), ZM_ERROR_OK);
    EXPECT_EQ(ZM_Close(rx), ZM_ERROR_OK);
}

// A device that takes data slowly or not at all must not hold the close for
// longer than its bound, however much is still queued on the host.
TEST_F(Sim, CloseWithUnsentFramesIsBounded) {
    // 5 kbit/s with bus time modelled and a 4 KiB device buffer: the device
    // keeps taking frames, far too slowly to finish the burst.
    start(R"({"timing": true, "socketcand": {"port": 0}, "devices": [
      {"name": "tx", "pid": "0x5021", "serial": "TX", "uid": "5A4D000000F1", "firmware": "2.6.0.0",
       "tx_buffer": 4096, "ports": [{"bus": "A"}, {"bus": "B"}]},
      {"name": "rx", "pid": "0x5021", "serial": "RX", "uid": "5A4D000000F2", "firmware": "2.6.0.0",
       "ports": [{"bus": "A"}, {"bus": "C"}]}]})");
    ZM_BitrateTypeDef slow{};
    slow.nbitrate = 5;
    slow.dbitrate = 5;
    ZM_ChannelInfoTypeDef ri = channel("RX", 0);
    ZM_ChannelHandle rx = nullptr;
    ASSERT_EQ(ZM_OpenEx(&rx, &ri, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &slow, nullptr, 0), ZM_ERROR_OK);
    constexpr int kFrames = 1000;
    std::vector<ZM_CanMessageTypeDef> msgs;
    for (int i = 0; i < kFrames; ++i) msgs.push_back(frame(0x100, 8));
    struct Case {
        const char* name;
        bool unplug;
    } cases[] = {{"slow", false}, {"unplugged", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZM_ChannelInfoTypeDef ti = channel("TX", 0);
        ZM_ChannelHandle tx = nullptr;
        ASSERT_EQ(ZM_OpenEx(&tx, &ti, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &slow, nullptr, 0), ZM_ERROR_OK);
        int32_t n = kFrames;
        ASSERT_EQ(ZM_WriteMultipleCanMessage(tx, msgs.data(), &n, 0, 0, nullptr), ZM_ERROR_OK);
        if (c.unplug) ctl("unplug tx");
        const int64_t t0 = zm::platform::monotonic_ms();
        EXPECT_EQ(ZM_Close(tx), ZM_ERROR_OK);
        // 2 s of draining, then at most one bulk transfer's 1 s timeout
        // while the write thread stops, plus the close requests.
        EXPECT_LT(zm::platform::monotonic_ms() - t0, 4000);
        ZM_DataTypeDef d;
        EXPECT_EQ(ZM_Read(tx, &d), ZM_ERROR_ILLPARAMVAL);
        if (!c.unplug) {
            EXPECT_LT(status_field("tx", 0, "tx_frames"), kFrames);  // the device really was behind
        }
    }
    EXPECT_EQ(ZM_Close(rx), ZM_ERROR_OK);
}

// Close ends the device's event thread by the cancellation's completion (or
// an interrupt of the event handler) instead of sitting out an event-handling
// slice: ten closes cost their requests, not 250 ms each. Each case also checks the frame queued
// right before the close still went out. Opens likewise: the device of the
// same product id that an open tries first and puts back (closing its
// handle while another device's thread handles events) costs no slice, and
// no settling wait is left.
TEST_F(Sim, CloseDoesNotWaitOutAnEventSlice) {
    start(R"({"socketcand": {"port": 0}, "devices": [
      {"name": "fd2", "pid": "0x5021", "serial": "ZM5021000001", "uid": "5A4D00000001", "firmware": "2.6.0.0",
       "ports": [{"bus": "A"}, {"bus": "B"}]},
      {"name": "mix4", "pid": "0x0042", "serial": "ZM0042000002", "uid": "5A4D00000002", "firmware": "3.1.0.0",
       "ports": [{"bus": "A", "cap": "0x0006"}]},
      {"name": "fd2b", "pid": "0x5021", "serial": "ZM5021000003", "uid": "5A4D00000003", "firmware": "2.6.0.0",
       "ports": [{"bus": "A"}, {"bus": "B"}]}]})");
    ZM_ChannelHandle rx = open("ZM0042000002", 0);
    ASSERT_NE(rx, nullptr);
    constexpr int kRounds = 10;
    int64_t in_open = 0, in_close = 0;
    for (int i = 0; i < kRounds; ++i) {
        ZM_ChannelInfoTypeDef info = channel("ZM5021000003", 0);
        ZM_ChannelHandle tx = nullptr;
        int64_t t0 = zm::platform::monotonic_ms();
        ASSERT_EQ(ZM_OpenEx(&tx, &info, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, nullptr, nullptr, 0), ZM_ERROR_OK);
        in_open += zm::platform::monotonic_ms() - t0;
        ZM_CanMessageTypeDef m = frame(0x100 + static_cast<uint32_t>(i), 1);
        ASSERT_EQ(ZM_WriteCanMessage(tx, &m, 0, 0, nullptr), ZM_ERROR_OK);
        t0 = zm::platform::monotonic_ms();
        ASSERT_EQ(ZM_Close(tx), ZM_ERROR_OK);
        in_close += zm::platform::monotonic_ms() - t0;
    }
    // Before: at least 10 x 270 ms spent in close, 10 x 50 ms and more in
    // open. Generous bounds.
    EXPECT_LT(in_close, 1500) << "10 closes took " << in_close << " ms";
    EXPECT_LT(in_open, 1500) << "10 opens took " << in_open << " ms";
    int received = 0;
    ZM_CanMessageTypeDef got[16];
    const int64_t deadline = zm::platform::monotonic_ms() + 5000;
    while (received < kRounds && zm::platform::monotonic_ms() < deadline) {
        int32_t k = 16;
        ZM_ReadMultipleCanMessage(rx, got, &k, 100, nullptr, nullptr);
        received += k;
    }
    EXPECT_EQ(received, kRounds);
    EXPECT_EQ(ZM_Close(rx), ZM_ERROR_OK);
}

// A device keeps IN data that its previous user never read: a transmit event
// kept back and released only after that user closed, a frame received while
// its transfers were held. Delivered late (here: while the new user's first
// waiting write is pending), none of it reaches the new user: the stale
// event carries the very tag that writer holds and would confirm a frame
// nobody acknowledged, and the stale frame would be read as received after
// the open. A fixed settling wait at open is no defence against data this
// late; fresh frames still arrive.
TEST_F(Sim, StaleDataOfAPreviousUserNeverReachesTheNextOne) {
    start();
    ZM_ChannelHandle rx = open("ZM0042000002", 0);  // acknowledges on bus A
    ASSERT_NE(rx, nullptr);
    ZM_ChannelHandle tx = open("ZM5021000001", 0);
    ASSERT_NE(tx, nullptr);
    ctl("withhold fd2 on");
    ZM_CanMessageTypeDef old_frame = frame(0x100, 1);
    EXPECT_EQ(ZM_WriteCanMessage(tx, &old_frame, 0, 100, nullptr), ZM_ERROR_BUSTIMEOUT);
    ctl("hold fd2 on");
    ctl("inject fd2 0 can 0x200 AA");
    EXPECT_EQ(ZM_Close(tx), ZM_ERROR_OK);
    ctl("release fd2");  // the event joins the held frame in the IN stream
    ctl("withhold fd2 off");
    EXPECT_EQ(ZM_Close(rx), ZM_ERROR_OK);  // from now on nobody acknowledges

    tx = open("ZM5021000001", 0);
    ASSERT_NE(tx, nullptr);
    ctl("log-clear fd2");
    // Once the device has the new frame (so the writer's tag is registered),
    // let the stale data in.
    std::thread late([this] {
        const int64_t deadline = zm::platform::monotonic_ms() + 5000;
        while (sim.ctl("log fd2 out").find("\"port\":0") == std::string::npos &&
               zm::platform::monotonic_ms() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sim.ctl("hold fd2 off");
    });
    ZM_CanMessageTypeDef new_frame = frame(0x101, 1);
    uint32_t ts = 0;
    EXPECT_EQ(ZM_WriteCanMessage(tx, &new_frame, 0, 1500, &ts), ZM_ERROR_BUSTIMEOUT)
        << "confirmed by a stale transmit event, ts=" << ts;
    late.join();

    ctl("inject fd2 0 can 0x300 BB");
    std::vector<uint32_t> ids;
    ZM_CanMessageTypeDef got[8];
    const int64_t deadline = zm::platform::monotonic_ms() + 3000;
    while (ids.empty() && zm::platform::monotonic_ms() < deadline) {
        int32_t k = 8;
        ZM_ReadMultipleCanMessage(tx, got, &k, 100, nullptr, nullptr);
        for (int32_t i = 0; i < k; ++i) ids.push_back(ZM_CanIdDecode(got[i].id.value, 0));
    }
    EXPECT_EQ(ids, std::vector<uint32_t>{0x300});
    EXPECT_EQ(ZM_Close(tx), ZM_ERROR_OK);
}
