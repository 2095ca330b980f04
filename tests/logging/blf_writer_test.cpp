/*
 * Writes BLF files through the zmcli_blf API and checks their bytes directly. objects() walks the
 * container chain after the 144-byte file header, checking each container header and recording
 * each object's offset, size, type and stamp. The tests compare those values and the body bytes
 * with the expected layout. They cover the empty file, the calendar conversion of the start time,
 * the body of each frame kind, when containers are flushed, how times are clamped and where they
 * come from, and open failures.
 */
#include <gtest/gtest.h>

#include "engines/logfmt/blflogger.h"
#include "engines/logfmt/zmcli_blf.h"
#include "tests/logging/records.h"
#include "tests/logging/tempdir.h"

using namespace zmtest;

namespace {

// 2026-01-02 03:04:05.678 UTC, a Friday.
constexpr uint64_t kStart = 1767323045678000000ull;

struct Obj {
    size_t offset; // of the object header
    uint32_t size, type;
    uint64_t stamp;
};

// Walks the containers of a file written here: each object stays inside its container.
std::vector<Obj> objects(const std::vector<uint8_t>& b, std::vector<uint32_t>* container_payloads = nullptr) {
    std::vector<Obj> out;
    // Containers follow the 144-byte file header back to back.
    size_t pos = 144;
    while (pos < b.size()) {
        EXPECT_EQ(0, std::memcmp(&b[pos], "LOBJ", 4));
        // Type 10 at offset 12 marks a container, as blf_container in the reader tests writes it.
        EXPECT_EQ(10u, le32(b, pos + 12));
        uint32_t payload = le32(b, pos + 24);
        // The container size must be exactly header plus payload and the payload a multiple of 4,
        // so there is no padding and the next container starts at end.
        EXPECT_EQ(payload + 32, le32(b, pos + 8));
        EXPECT_EQ(0, payload % 4);
        if (container_payloads) container_payloads->push_back(payload);
        size_t p = pos + 32, end = p + payload;
        while (p < end) {
            // Version 1 object header: size at 8, type at 12, flags at 16 and stamp at 24.
            Obj o{p, le32(b, p + 8), le32(b, p + 12), le64(b, p + 24)};
            EXPECT_EQ(2u, le32(b, p + 16)) << "time stamps in ns";
            out.push_back(o);
            // Step by the object size rounded up to 4: 116 stays 116, 46 would become 48.
            p += (o.size + 3) & ~3u;
        }
        // Objects must fill the payload exactly, so none crosses into the next container.
        EXPECT_EQ(end, p);
        pos = end;
    }
    return out;
}

} // namespace

TEST(BlfWriter, EmptyFileIsJustTheHeader) {
    TempDir tmp;
    for (uint64_t start : {kStart, uint64_t(0)}) {
        std::string path = tmp.path("empty.blf");
        ZMCLI_BlfHandle h = zmcli_blf_open(path.c_str(), start);
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(0, zmcli_blf_close(h));
        auto b = read_file(path);
        // With no writes, close leaves only the header on disk.
        ASSERT_EQ(144u, b.size());
        EXPECT_EQ(0, std::memcmp(b.data(), "LOGG", 4));
        EXPECT_EQ(144u, le32(b, 4));
        EXPECT_EQ(5, b[8]);
        EXPECT_EQ((std::vector<uint8_t>{2, 5, 8, 1}), std::vector<uint8_t>(b.begin() + 12, b.begin() + 16));
        // Both 64-bit size fields equal the header length when there are no containers.
        EXPECT_EQ(144u, le64(b, 16));
        EXPECT_EQ(144u, le64(b, 24));
        EXPECT_EQ(0u, le32(b, 32));
        std::vector<uint16_t> st;
        // Eight 16-bit system-time fields from offset 40: year, month, day of week, day, hour,
        // minute, second, milliseconds.
        for (int i = 0; i < 8; ++i) st.push_back(le16(b, 40 + 2 * i));
        if (start)
            EXPECT_EQ((std::vector<uint16_t>{2026, 1, 5, 2, 3, 4, 5, 678}), st);
        else
            EXPECT_EQ(std::vector<uint16_t>(8, 0), st);
        EXPECT_TRUE(std::all_of(b.begin() + 56, b.end(), [](uint8_t c) { return c == 0; }));
    }
}

// timestamp_to_systemtime is checked at the edges: values below 631152000000000000 ns come out all
// zero, and milliseconds are truncated, so 123456789 ns into a second gives 123.
TEST(BlfWriter, SystemTimeCalendar) {
    struct Case {
        uint64_t ns;
        std::vector<uint16_t> want;
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {631151999999999999ull, {0, 0, 0, 0, 0, 0, 0, 0}}, // last instant of 1989
        {631152000000000000ull, {1990, 1, 1, 1, 0, 0, 0, 0}},
        {951782400123456789ull, {2000, 2, 2, 29, 0, 0, 0, 123}},     // leap day of a year divisible by 400
        {4107542399999000000ull, {2100, 2, 7, 28, 23, 59, 59, 999}}, // 2100 is not a leap year
        {4107542400000000000ull, {2100, 3, 1, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        BlfSystemTime st;
        timestamp_to_systemtime(c.ns, &st);
        std::vector<uint16_t> got{st.year, st.month,  st.day_of_week, st.day,
                                  st.hour, st.minute, st.second,      st.milliseconds};
        EXPECT_EQ(c.want, got) << c.ns;
    }
}

TEST(BlfWriter, ObjectBodies) {
    TempDir tmp;
    std::string path = tmp.path("bodies.blf");
    ZMCLI_BlfHandle h = zmcli_blf_open(path.c_str(), 0);
    ASSERT_NE(nullptr, h);
    // DLC code 12 on a classic frame: 8 bytes. Remote: no data. FD: 64 bytes with BRS and ESI.
    auto classic = make_can({.id = 0x18FF00F1, .ext = true, .tx = true, .dlc = 12, .data = seq(12, 1), .us = 1000});
    auto remote = make_can({.id = 0x100, .rtr = true, .dlc = 8, .data = seq(8, 0x40), .us = 2000});
    auto fd = make_can({.id = 0x123, .fd = true, .brs = true, .esi = true, .dlc = 15, .data = seq(64), .us = 3000});
    auto lin = make_lin(0x10, {0xA, 0xB, 0xC}, 0x5A, true, true, 4000);
    auto lin_model2 = make_lin(0x11, {1}, 0x22, false, false, 5000);
    ZM_DataTypeDef ctrl{};
    ctrl.type = ZM_DATA_TYPE_CTRL;
    // Channel 3 with DLC code 12 on a classic frame.
    EXPECT_EQ(1, zmcli_blf_write(h, nullptr, &classic, 3, 0, 0));
    EXPECT_EQ(1, zmcli_blf_write(h, nullptr, &remote, 1, 0, 0));
    EXPECT_EQ(1, zmcli_blf_write(h, nullptr, &fd, 2, 0, 0));
    EXPECT_EQ(1, zmcli_blf_write(h, nullptr, &lin, 4, 1, 19200));
    EXPECT_EQ(1, zmcli_blf_write(h, nullptr, &lin_model2, 4, 2, 19200));
    // A CTRL record returns 0 and adds no object; channel 0 and null pointers return -1.
    EXPECT_EQ(0, zmcli_blf_write(h, nullptr, &ctrl, 1, 0, 0));
    EXPECT_EQ(-1, zmcli_blf_write(h, nullptr, &classic, 0, 0, 0));
    EXPECT_EQ(-1, zmcli_blf_write(h, nullptr, nullptr, 1, 0, 0));
    EXPECT_EQ(-1, zmcli_blf_write(nullptr, nullptr, &classic, 1, 0, 0));
    ASSERT_EQ(0, zmcli_blf_close(h));

    auto b = read_file(path);
    auto objs = objects(b);
    // Six objects: the first LIN write adds a 40-byte type 42 object before its frame, while the
    // second LIN write, with a different model argument, adds none.
    ASSERT_EQ(6u, objs.size());
    EXPECT_EQ(6u, le32(b, 32)) << "object count";
    EXPECT_EQ(b.size(), le64(b, 16));

    // Start time 0: the first object's time (1 ms) is stamp 0.
    const uint32_t want_types[] = {1, 1, 100, 42, 11, 11};
    const uint32_t want_sizes[] = {48, 48, 116, 40, 56, 56};
    // The type 42 object takes the stamp of the LIN frame written with it, 3000000.
    const uint64_t want_stamps[] = {0, 1000000, 2000000, 3000000, 3000000, 4000000};
    for (size_t i = 0; i < objs.size(); ++i) {
        EXPECT_EQ(want_types[i], objs[i].type) << i;
        EXPECT_EQ(want_sizes[i], objs[i].size) << i;
        EXPECT_EQ(want_stamps[i], objs[i].stamp) << i;
    }
    size_t p = objs[0].offset + 32;
    EXPECT_EQ(3u, le16(b, p));
    EXPECT_EQ(0x01, b[p + 2]) << "transmitted";
    EXPECT_EQ(8, b[p + 3]) << "classic DLC capped";
    // The ext flag sets bit 31: 0x18FF00F1 | 0x80000000.
    EXPECT_EQ(0x98FF00F1u, le32(b, p + 4));
    EXPECT_EQ(seq(8, 1), std::vector<uint8_t>(b.begin() + p + 8, b.begin() + p + 16));

    p = objs[1].offset + 32;
    // 0x80 marks remote, and the direction bit is clear for a received frame; the data given with
    // the remote frame is written as zeros.
    EXPECT_EQ(0x80, b[p + 2]) << "remote, received";
    EXPECT_EQ(8, b[p + 3]);
    EXPECT_EQ(std::vector<uint8_t>(8, 0), std::vector<uint8_t>(b.begin() + p + 8, b.begin() + p + 16));

    p = objs[2].offset + 32;
    EXPECT_EQ(2u, le16(b, p));
    // FD keeps DLC code 15 at byte 3 and stores the byte length 64 at byte 14.
    EXPECT_EQ(15, b[p + 3]);
    EXPECT_EQ(0x123u, le32(b, p + 4));
    EXPECT_EQ(0x07, b[p + 13]) << "EDL | BRS | ESI";
    EXPECT_EQ(64, b[p + 14]);
    EXPECT_EQ(seq(64), std::vector<uint8_t>(b.begin() + p + 20, b.begin() + p + 84));

    p = objs[3].offset + 32;
    EXPECT_EQ((std::vector<uint8_t>{4, 0, 0x10, 1, 0, 0, 0, 0}),
              std::vector<uint8_t>(b.begin() + p, b.begin() + p + 8));

    p = objs[4].offset + 32;
    EXPECT_EQ(4u, le16(b, p));
    EXPECT_EQ(0x10, b[p + 2]);
    EXPECT_EQ(3, b[p + 3]);
    EXPECT_EQ((std::vector<uint8_t>{0xA, 0xB, 0xC, 0}), std::vector<uint8_t>(b.begin() + p + 4, b.begin() + p + 8));
    EXPECT_EQ(0x5Au, le16(b, p + 16));
    EXPECT_EQ(1, b[p + 18]) << "transmitted";
    EXPECT_EQ(0, b[objs[5].offset + 32 + 18]);
}

TEST(BlfWriter, ContainersSplitAtCapacity) {
    TempDir tmp;
    std::string path = tmp.path("split.blf");
    ZMCLI_BlfHandle h = zmcli_blf_open(path.c_str(), kStart);
    auto fd = make_can({.id = 0x1, .fd = true, .dlc = 15, .data = seq(64)});
    // 22 FD objects of 116 bytes each make 2552 pending bytes.
    for (int i = 0; i < 22; ++i) ASSERT_EQ(1, zmcli_blf_write_at(h, &fd, 1, -1, kStart + i));
    // 22 FD objects fill 2,552 bytes and nothing is on disk beyond the header yet.
    EXPECT_EQ(144u, read_file(path).size());
    // The 23rd would take the pending bytes to 2668, so the 22 already buffered are flushed as one
    // container before it is added.
    ASSERT_EQ(1, zmcli_blf_write_at(h, &fd, 1, -1, kStart + 22));
    {
        // The 23rd pushes out a container of 22 and a header that describes it.
        auto b = read_file(path);
        ASSERT_EQ(144u + 32 + 2552, b.size());
        // The header's file size and object count are rewritten on each flush.
        EXPECT_EQ(b.size(), le64(b, 16));
        EXPECT_EQ(22u, le32(b, 32)) << "the header describes what is on disk";
    }
    auto classic = make_can({.id = 0x2, .dlc = 8, .data = seq(8)});
    for (int i = 0; i < 53 + 1; ++i) ASSERT_EQ(1, zmcli_blf_write_at(h, &classic, 1, -1, kStart + 100 + i));
    ASSERT_EQ(0, zmcli_blf_close(h));
    std::vector<uint32_t> payloads;
    auto objs = objects(read_file(path), &payloads);
    EXPECT_EQ(23u + 54u, objs.size());
    // 1 FD (116) + 53 classic (48) would be 2,660: the FD and 51 classic fill 2,564 > 2,560.
    ASSERT_EQ(3u, payloads.size());
    EXPECT_EQ(2552u, payloads[0]);
    EXPECT_EQ(116u + 50 * 48, payloads[1]);
    EXPECT_EQ(4u * 48, payloads[2]);
}

// A record 5000 ns before start gets stamp 0 instead of wrapping; one 7000 ns after start gets
// 7000.
TEST(BlfWriter, ObjectOlderThanStartGetsTimeZero) {
    TempDir tmp;
    std::string path = tmp.path("clamp.blf");
    ZMCLI_BlfHandle h = zmcli_blf_open(path.c_str(), kStart);
    auto m = make_can({.id = 0x5, .dlc = 1, .data = {1}});
    ASSERT_EQ(1, zmcli_blf_write_at(h, &m, 1, -1, kStart - 5000));
    ASSERT_EQ(1, zmcli_blf_write_at(h, &m, 1, -1, kStart + 7000));
    ASSERT_EQ(0, zmcli_blf_close(h));
    auto objs = objects(read_file(path));
    ASSERT_EQ(2u, objs.size());
    EXPECT_EQ(0u, objs[0].stamp);
    EXPECT_EQ(7000u, objs[1].stamp);
}

TEST(BlfWriter, RecordTimeFromChannelOrMicroseconds) {
    TempDir tmp;
    std::string path = tmp.path("us.blf");
    // Start time 1000 ns, so each stamp below is the record time minus 1000.
    ZMCLI_BlfHandle h = zmcli_blf_open(path.c_str(), 1000);
    // No handle: microseconds x 1000, without 32-bit overflow.
    auto plain = make_can({.id = 0x5, .dlc = 0, .us = 4000000000u});
    ASSERT_EQ(1, zmcli_blf_write(h, nullptr, &plain, 1, 0, 0));
    // A handle the library does not know: the PTP lookup fails, same fallback.
    ZM_ChannelHandle unknown = reinterpret_cast<ZM_ChannelHandle>(&plain);
    ASSERT_EQ(1, zmcli_blf_write(h, unknown, &plain, 1, 0, 0));
    // A record with a time trailer carries its PTP time in ns.
    auto stamped = make_can({.id = 0x6, .dlc = 0, .us = 7});
    const uint64_t ptp = 5000000000123ull;
    // The trailer flag and the longer len tell the writer that the last 8 bytes of the payload
    // hold a PTP time in ns.
    stamped.trailer = 1;
    stamped.len = static_cast<uint16_t>(ZM_CanMessageSize(0) + ZM_TRAILER_SIZE);
    std::memcpy(stamped.payload.data + stamped.len - 8, &ptp, 8);
    ASSERT_EQ(1, zmcli_blf_write(h, unknown, &stamped, 1, 0, 0));
    ASSERT_EQ(0, zmcli_blf_close(h));
    auto objs = objects(read_file(path));
    ASSERT_EQ(3u, objs.size());
    EXPECT_EQ(4000000000000ull - 1000, objs[0].stamp);
    EXPECT_EQ(4000000000000ull - 1000, objs[1].stamp);
    EXPECT_EQ(ptp - 1000, objs[2].stamp);
}

TEST(BlfWriter, OpenFailures) {
    TempDir tmp;
    EXPECT_EQ(nullptr, zmcli_blf_open(nullptr, 0));
    EXPECT_EQ(nullptr, zmcli_blf_open("", 0));
    EXPECT_EQ(nullptr, zmcli_blf_open(tmp.path("no/such/dir.blf").c_str(), 0));
    // A device that takes no bytes: the placeholder header cannot be written.
    EXPECT_EQ(nullptr, zmcli_blf_open("/dev/full", 0));
    // Closing a null handle returns -1.
    EXPECT_EQ(-1, zmcli_blf_close(nullptr));
}
