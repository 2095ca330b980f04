// The simulated devices' storage: statistics, stored configuration items,
// on-device logging and replay, in process against files in a temporary
// directory.
#include "sim/storage.h"

#include "engines/logfmt/zmcli_replay_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

using namespace zm::sim;
namespace fs = std::filesystem;

namespace {

// Request types for the vendor control transfers the tests make: kIn reads from the device, kOut
// writes to it.
constexpr uint8_t kIn = 0xC0, kOut = 0x40;

// Reads four bytes from the device and returns them as a little-endian value. The buffer starts
// zeroed, so bytes a stalled or short request leaves unwritten read as 0. If rc is given, it
// receives the raw result of control().
uint32_t in32(Device& d, uint8_t code, uint16_t value, uint16_t index, int* rc = nullptr) {
    uint8_t b[4]{};
    int r = d.control(kIn, code, value, index, b, 4);
    if (rc) *rc = r;
    // The top byte is widened to uint32_t before its shift by 24, so the shift never lands in the
    // sign bit of an int.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
// Sends a host-to-device request and returns what control() returns. The const_cast exists only
// because control() takes a non-const pointer. With the defaults there is no data stage.
int out(Device& d, uint8_t code, uint16_t value, uint16_t index, const void* data = nullptr, uint16_t len = 0) {
    return d.control(kOut, code, value, index, static_cast<uint8_t*>(const_cast<void*>(data)), len);
}

// Logging (96 bytes) or replay (88 bytes) record as the host writes it.
std::vector<uint8_t> record(size_t size, uint8_t mode, uint8_t format, uint16_t mask, const std::string& path,
                            bool cyclic = false) {
    // Bytes the helper does not set stay zero. The path is copied from byte 18 with no terminator
    // added, so a path of 30 bytes fills the record to byte 48 with no zero after it.
    std::vector<uint8_t> r(size);
    r[0] = 1;
    r[1] = mode;
    r[2] = format;
    r[4] = mask & 0xFF;
    r[5] = mask >> 8;
    // The version byte tells the two layouts apart: 3 for the 96-byte logging record, 2 for the
    // 88-byte replay record.
    r[6] = size == 96 ? 3 : 2;
    r[7] = cyclic;
    std::memcpy(r.data() + 18, path.data(), std::min<size_t>(30, path.size()));
    return r;
}

// Builds one host-to-device CAN record for port `port`. Flags are ORed into the control word next
// to the DLC and the IDE bit.
ZM_DataTypeDef can(unsigned port, uint32_t id, bool ext, std::vector<uint8_t> data, uint32_t flags = 0) {
    ZM_DataTypeDef r{};
    r.type = ZM_DATA_TYPE_CAN;
    r.dchn = static_cast<uint8_t>(port);
    r.schn = ZM_HOST_SCHN;
    r.payload.can.id.value = ZM_CanIdEncode(id, ext);
    unsigned dlc = 0;
    while (ZM_DLC_LENGTHS[dlc] < data.size()) ++dlc;
    r.payload.can.ctrl.value = dlc | flags | (ext ? ZM_CAN_CTRL_IDE : 0);
    if (!data.empty()) std::memcpy(r.payload.can.payload, data.data(), data.size());
    // The record length comes from the DLC and not from data.size(), so it matches what the device
    // expects for that DLC.
    r.len = ZM_CanMessageSize(dlc);
    return r;
}

// Reads every frame of a stored log through the replay reader, the same parser the host uses. An
// open failure is reported through the expectation, and the vector then comes back empty.
std::vector<ZMCLI_ReplayFrame> read_log(const std::string& path) {
    ZMCLI_ReplayInput in{};
    std::vector<ZMCLI_ReplayFrame> v;
    EXPECT_EQ(zmcli_replay_input_open(&in, path.c_str()), 0) << path;
    ZMCLI_ReplayFrame f{};
    while (zmcli_replay_input_next(&in, &f) == 1) v.push_back(f);
    zmcli_replay_input_close(&in);
    return v;
}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place and creates the directory, so tmpl holds the real
        // path afterwards.
        char tmpl[] = "/tmp/zm-storage-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Storage is attached before any device is added to the world.
        world.storage = &storage;
        DeviceConfig a;
        a.name = "a";
        a.serial = "10356";
        a.ports = {PortConfig{0, "A"}, PortConfig{0, "B"}};
        a.storage_dir = dir + "/a";
        // 64 kB is the total that the statistics test checks against.
        a.storage_kb = 64;
        // Device b is a copy of a with no storage directory. The path test shows that b still
        // accepts a log record.
        DeviceConfig b = a;
        b.name = "b";
        b.storage_dir.clear();
        da = &world.add_device(a);
        db = &world.add_device(b);
        // Both ports of both devices are set to 500/2000 and switched to normal mode, so they can
        // exchange frames on buses A and B.
        for (Device* d : {da, db})
            for (unsigned p = 0; p < 2; ++p) {
                ZM_BitrateTypeDef rate{};
                rate.nbitrate = 500;
                rate.dbitrate = 2000;
                out(*d, 0xC2, 0, p, &rate, 12);
                out(*d, 0xC0, ZM_CAN_MODE_NORMAL, p);
            }
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string dir;
    World world;
    // storage is declared after world, so it is built from a world that already exists.
    Storage storage{world};
    Device* da = nullptr;
    Device* db = nullptr;
};

TEST_F(StorageTest, StatisticsFollowFilesFirmwareAndStorage) {
    fs::create_directories(dir + "/a");
    // 10 KiB plus one byte occupies 11 kB, because a partly used kB counts as used, so 64 − 11 =
    // 53 kB stay free.
    std::ofstream(dir + "/a/fill.bin") << std::string(10 * 1024 + 1, 'x');
    EXPECT_EQ(in32(*da, 0xF4, 7, 0), 64u);
    EXPECT_EQ(in32(*da, 0xF4, 8, 0), 64u - 11u);   // partly used kB count as used
    // 60 KiB more brings the total to 70 kB, beyond the 64 kB capacity, and the free count reports
    // 0 rather than a negative value.
    std::ofstream(dir + "/a/full.bin") << std::string(60 * 1024, 'x');
    EXPECT_EQ(in32(*da, 0xF4, 8, 0), 0u);

    struct Case {
        uint32_t firmware;
        bool storage;
        uint32_t s7, s96;
    } cases[] = {{fw(2, 6, 0, 0), true, 4096, 1}, {fw(3, 1, 0, 0), true, 4096, 0}, {fw(2, 6, 0, 0), false, 0, 0}};
    for (const Case& c : cases) {
        DeviceConfig cfg;
        cfg.name = "x";
        cfg.firmware = c.firmware;
        cfg.storage = c.storage;
        Device& d = world.add_device(cfg);
        EXPECT_EQ(in32(d, 0xF4, 7, 0), c.s7);
        // With no files written, free storage equals total storage.
        EXPECT_EQ(in32(d, 0xF4, 8, 0), c.s7);
        for (uint16_t id : {96, 98, 99}) EXPECT_EQ(in32(d, 0xF4, id, 0), c.s96) << id;
        int rc = 0;
        in32(d, 0xF9, 0x1F0D, 0, &rc);
        // Without storage the store request stalls, instead of returning four bytes.
        EXPECT_EQ(rc, c.storage ? 4 : kStall);
    }
}

TEST_F(StorageTest, ConfigOperationsTouchOnlyTheMaskedItems) {
    Port& p = da->port(1);
    // Sets termination to 120 on port 1. The value is later checked after the load.
    out(*da, 0xC3, 120, 1);
    uint8_t task[128]{};
    task[0] = 7;
    ASSERT_EQ(out(*da, 0xC9, 3, 1, task, 128), 128);
    // Saves bit rate, termination and the task table of port 1. 0 means success.
    EXPECT_EQ(in32(*da, 0xF9, kItemBitrate | kItemTermination | kItemTasks, 1), 0u);

    ZM_BitrateTypeDef rate{};
    rate.nbitrate = 125;
    out(*da, 0xC2, 0, 1, &rate, 12);
    // Every saved item is changed after the save, so the load can prove that it restored them.
    out(*da, 0xC3, 0xFFFF, 1);
    out(*da, 0xC0, ZM_CAN_MODE_LISTEN_ONLY, 1);
    task[0] = 9;
    out(*da, 0xC9, 3, 1, task, 128);
    // Load everything: only the three saved items come back; mode was never saved.
    EXPECT_EQ(in32(*da, 0xF8, 0x1F0D, 1), 0u);
    EXPECT_EQ(p.bitrate.nbitrate, 500u);
    EXPECT_EQ(p.termination, 120u);
    EXPECT_EQ(p.tasks[3][0], 7u);
    EXPECT_EQ(p.mode, ZM_CAN_MODE_LISTEN_ONLY);

    // Clearing the bit rate leaves the termination stored.
    EXPECT_EQ(da->control(kIn, 0xFA, kItemBitrate, 1, nullptr, 0), 0);
    // Once the stored bit rate is cleared, loading the bit rate on its own fails.
    EXPECT_NE(in32(*da, 0xF8, kItemBitrate, 1), 0u);
    out(*da, 0xC3, 0xFFFF, 1);
    // Loading bit rate together with termination returns 0 and brings termination back to 120,
    // even though the bit-rate item was cleared.
    EXPECT_EQ(in32(*da, 0xF8, kItemBitrate | kItemTermination, 1), 0u);
    EXPECT_EQ(p.termination, 120u);
    // Another port has its own store.
    EXPECT_NE(in32(*da, 0xF8, kItemTermination, 0), 0u);
}

TEST_F(StorageTest, PathsAreConfinedToTheStorageDirectory) {
    struct Case {
        Device* dev;
        std::string path;
        bool ok;
    } cases[] = {{da, "log.asc", true},     {da, "/sub/log.blf", true}, {da, "../out.asc", false},
                 {da, "a/../../x.asc", false}, {da, "", false},         {db, "log.asc", true}};
    for (const Case& c : cases) {
        // Starts logging with mode 1 and format 3 for port 0 at the case's path. A refused path
        // stalls instead of echoing the 96 bytes.
        auto rec = record(96, 1, 3, 1, c.path);
        EXPECT_EQ(out(*c.dev, 0xCB, 0, 0, rec.data(), 96), c.ok ? 96 : kStall) << c.path;
        // A mode-0 record ends logging after each case, so the next case starts from an idle
        // device.
        auto off = record(96, 0, 0, 0, "");
        out(*c.dev, 0xCB, 0, 0, off.data(), 96);
    }
    // The refused "../out.asc" leaves no file above the device directory.
    EXPECT_FALSE(fs::exists(dir + "/out.asc"));
    // A path of 30 bytes without terminator is cut at the record's end, never read beyond.
    EXPECT_EQ(Storage::resolve(da->config(), std::string(29, 'p')), dir + "/a/" + std::string(29, 'p'));
    EXPECT_EQ(Storage::resolve(da->config(), std::string(30, 'p')), "");
}

class StorageLogging : public StorageTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(StorageLogging, MaskedPortsTrafficIsWrittenUntilModeZero) {
    // Format 4 writes a .blf file and format 3 an .asc file. The reader opens each by its name.
    const std::string name = GetParam() == 4 ? "t.blf" : "t.asc";
    // Mask 0x0001 selects only port 0 of device a.
    auto rec = record(96, 1, GetParam(), 0x0001, name);
    ASSERT_EQ(out(*da, 0xCB, 0, 0, rec.data(), 96), 96);
    std::vector<uint8_t> fd(12);
    for (size_t i = 0; i < fd.size(); ++i) fd[i] = static_cast<uint8_t>(i);
    // Sends the header plus r.len bytes, which is the size the helper computed.
    auto send = [&](Device& d, ZM_DataTypeDef r) { d.bulk_out(reinterpret_cast<uint8_t*>(&r), ZM_HEADER_SIZE + r.len); };
    world.set_now(1000);
    // World time is in microseconds: 1000 and 3000 are 2 ms apart, so the logged times differ by
    // 0.002 s.
    send(*db, can(0, 0x123, false, {1, 2}));                                             // bus A: port 0 receives
    world.set_now(3000);
    send(*db, can(0, 0x18FF00F1, true, fd, ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS | (1u << 8)));   // FD, BRS, ESI
    // Port 1 of device a receives this frame on bus B, but the mask excludes it.
    send(*db, can(1, 0x200, false, {9}));                                                // bus B: not masked
    // A frame sent by the logged port itself is recorded as a transmit.
    send(*da, can(0, 0x300, false, {}, ZM_CAN_CTRL_RTR));                                // sent by port 0
    auto off = record(96, 0, 0, 0, "");
    ASSERT_EQ(out(*da, 0xCB, 0, 0, off.data(), 96), 96);
    // Sent after mode 0, so it must not appear among the three logged frames.
    send(*db, can(0, 0x124, false, {3}));   // after the end

    auto got = read_log(dir + "/a/" + name);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 0x123u);
    EXPECT_FALSE(got[0].tx);
    EXPECT_EQ(got[0].length, 2);
    EXPECT_EQ(got[1].id, 0x18FF00F1u);
    EXPECT_TRUE(got[1].extended && got[1].fd && got[1].brs && got[1].esi);
    EXPECT_EQ(got[1].dlc, 9);
    EXPECT_EQ(0, std::memcmp(got[1].data, fd.data(), fd.size()));
    EXPECT_NEAR(got[1].time - got[0].time, 0.002, 1e-6);
    EXPECT_EQ(got[2].id, 0x300u);
    EXPECT_TRUE(got[2].remote && got[2].tx);
    // The log numbers channels from 1, so port 0 appears as channel 1.
    for (auto& f : got) EXPECT_EQ(f.channel, 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, StorageLogging, ::testing::Values(3, 4));

TEST_F(StorageTest, ReplayPlaysTheStoredFileOntoTheMaskedPortAndLoops) {
    fs::create_directories(dir + "/a");
    // The file holds two frames, 0x100 and 0x101, 10 ms apart.
    std::ofstream(dir + "/a/r.asc") << "date Mon Jan 1 12:00:00 am 2024\nbase hex  timestamps absolute\n"
                                       "Begin Triggerblock\n"
                                       "1.000000 1  100             Rx   d 1 01\n"
                                       "1.010000 1  101             Rx   d 1 02\n"
                                       "End TriggerBlock\n";
    // A replay record with mask 0x0002 plays onto port 1, which is on bus B. The last argument
    // makes the replay cyclic.
    auto rec = record(88, 1, 4, 0x0002, "r.asc", true);
    out(*da, 0xC0, ZM_CAN_MODE_CONFIG, 1);   // the host closed its channel
    ASSERT_EQ(out(*da, 0xCC, 0, 0, rec.data(), 88), 88);
    std::vector<std::pair<int64_t, uint32_t>> seen;
    world.add_tap("B", [&](const BusFrame& f) {
        seen.emplace_back(world.now(), ZM_CanIdDecode(f.record.payload.can.id.value, 0));
    });
    // The clock moves in 500 µs steps, so each due frame appears at the step it falls on.
    for (int64_t t = 0; t <= 25000; t += 500) world.set_now(t);
    ASSERT_GE(seen.size(), 4u);
    // The first frame plays at time 0 although its file time is 1.0 s. Playback is timed from the
    // first frame, and the second follows 10 ms later.
    EXPECT_EQ(seen[0], std::make_pair(int64_t{0}, 0x100u));
    EXPECT_EQ(seen[1], std::make_pair(int64_t{10000}, 0x101u));
    EXPECT_EQ(seen[2].second, 0x100u);   // cyclic: the file starts again
    EXPECT_EQ(seen[3].first - seen[2].first, 10000);
    auto off = record(88, 0, 0, 0, "");
    ASSERT_EQ(out(*da, 0xCC, 0, 0, off.data(), 88), 88);
    size_t n = seen.size();
    // After the mode-0 record, 55 more ms pass and no further frame appears.
    for (int64_t t = 25000; t <= 80000; t += 500) world.set_now(t);
    EXPECT_EQ(seen.size(), n);
    // A missing file is refused and noted; nothing plays.
    auto missing = record(88, 1, 4, 1, "none.asc");
    // A file that cannot be read stalls the request. The device's log records "cannot read", and
    // no frame is played.
    EXPECT_EQ(out(*da, 0xCC, 0, 0, missing.data(), 88), kStall);
    for (int64_t t = 80000; t <= 90000; t += 500) world.set_now(t);
    EXPECT_EQ(seen.size(), n);
    EXPECT_TRUE(std::any_of(da->log.begin(), da->log.end(),
                            [](const LogEntry& e) { return e.text.find("cannot read") != std::string::npos; }));
}

} // namespace
