// Byte-exact reference files for known records. After a deliberate format
// change, regenerate with ZM_UPDATE_GOLDEN=1 and review the diff.
#include <gtest/gtest.h>

#include <fstream>

#include "engines/logfmt/logwriter.h"
#include "tests/logging/records.h"
#include "tests/logging/tempdir.h"

using namespace zmtest;

namespace {

constexpr uint64_t kT0 = 1767323045678000000ull; // 2026-01-02 03:04:05.678 UTC

// 3 classic frames and 22 FD frames: 3 x 48 + 20 x 116 fill the first
// container, the last 2 FD frames and the LIN frame go to the second.
void write_known(const std::string& path) {
    ZMCLI_LogWriter* w = zmcli_log_writer_open(path.c_str(), zmcli_log_format_for_path(path.c_str()), kT0, nullptr, 0);
    ASSERT_NE(nullptr, w);
    std::vector<std::pair<ZM_DataTypeDef, int>> recs = {
        {make_can({.id = 0x123, .dlc = 8, .data = seq(8, 1)}), 1},
        {make_can({.id = 0x18FF00F1, .ext = true, .tx = true, .dlc = 2, .data = {0xAA, 0xBB}}), 2},
        {make_can({.id = 0x100, .rtr = true, .dlc = 8}), 1},
    };
    for (int i = 0; i < 22; ++i)
        recs.push_back({make_can({.id = static_cast<uint32_t>(0x200 + i),
                                  .fd = true,
                                  .brs = true,
                                  .dlc = 15,
                                  .data = seq(64, static_cast<uint8_t>(i))}),
                        3});
    recs.push_back({make_lin(0x21, {1, 2, 3, 4}, 0x5A, false, true), 4});
    for (size_t i = 0; i < recs.size(); ++i)
        zmcli_log_writer_write(w, &recs[i].first, recs[i].second, kT0 + i * 1000000);
    ASSERT_EQ(0, zmcli_log_writer_close(w));
}

std::vector<uint8_t> without_first_line(std::vector<uint8_t> b) {
    auto nl = std::find(b.begin(), b.end(), '\n');
    b.erase(b.begin(), nl == b.end() ? nl : nl + 1);
    return b;
}

} // namespace

TEST(GoldenFiles, SmallBlfAndAsc) {
    TempDir tmp;
    const bool update = std::getenv("ZM_UPDATE_GOLDEN") != nullptr;
    for (const char* name : {"small.blf", "small.asc"}) {
        std::string golden = source_dir() + "/tests/logging/golden/" + name;
        std::string path = update ? golden : tmp.path(name);
        write_known(path);
        if (update) continue;
        auto got = read_file(path), want = read_file(golden);
        ASSERT_FALSE(want.empty()) << golden;
        if (std::string(name).ends_with(".asc")) {
            // The date line carries the local creation time.
            EXPECT_EQ(0, std::memcmp(got.data(), "date ", 5));
            got = without_first_line(got);
            want = without_first_line(want);
        }
        EXPECT_EQ(want, got) << name;
    }
}
