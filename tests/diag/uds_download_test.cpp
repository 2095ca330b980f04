// The pure parts of uds unlock and uds download: the level range, the
// RequestDownload request and its refusals, the block length an answer
// allows, and the percentages.
#include "commands/diag/zmcli_uds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(UdsUnlockLevel, RangeKeepsTheSendKeySubFunctionBelowTheSuppressBit) {
    struct {
        const char* text;
        int level; // -1 = refused
    } rows[] = {
        {"0x11", 0x11}, {"0x01", 0x01}, {"1", 1},       {"17", 17},     {"0X10", 0x10}, {"0x7D", 0x7D},
        {"0x7C", 0x7C}, {"0x7E", -1},   {"0x7F", -1},   {"0x80", -1},   {"0", -1},      {"0x00", -1},
        {"", -1},       {"-1", -1},     {"0x11x", -1},  {"11 ", -1},    {"+3", -1},     {"0x", -1},
        {"99999999999999999999", -1},
    };
    for (const auto& row : rows) {
        uint32_t level = 0xDEAD;
        const int rc = zmcli_uds_parse_level(row.text, &level);
        if (row.level < 0) {
            EXPECT_EQ(rc, -1) << row.text;
        } else {
            ASSERT_EQ(rc, 0) << row.text;
            EXPECT_EQ(level, static_cast<uint32_t>(row.level)) << row.text;
            // What is sent with the key: (level | 1) + 1, a 7-bit sub-function.
            EXPECT_LE(((level | 1) + 1), 0x7Eu) << row.text;
        }
    }
}

TEST(UdsRequestDownload, AddressAndLengthFieldsFollowTheAlf) {
    struct {
        uint8_t alf;
        uint32_t address, length;
        Bytes request; // empty = refused
        const char* error;
    } rows[] = {
        {0x44, 0x00012345, 0x100, {0x34, 0x00, 0x44, 0x00, 0x01, 0x23, 0x45, 0x00, 0x00, 0x01, 0x00}, nullptr},
        {0x24, 0x80001000, 0xABCD, {0x34, 0x00, 0x24, 0x80, 0x00, 0x10, 0x00, 0xAB, 0xCD}, nullptr},
        {0x11, 0xFF, 0xFF, {0x34, 0x00, 0x11, 0xFF, 0xFF}, nullptr},
        {0x32, 0xFFFF, 0xFFFFFF, {0x34, 0x00, 0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, nullptr},
        {0x13, 0x010000, 0x10, {0x34, 0x00, 0x13, 0x01, 0x00, 0x00, 0x10}, nullptr},
        // Too wide for the field: refused, never cut to a wrong address.
        {0x11, 0x100, 0x10, {}, "address 0x00000100 does not fit the 1 address byte of --alf=0x11"},
        {0x12, 0x00012345, 0x10, {}, "address 0x00012345 does not fit the 2 address bytes of --alf=0x12"},
        {0x13, 0x01000000, 0x10, {}, "does not fit the 3 address bytes"},
        {0x14, 0x1000, 0x100, {}, "length 256 does not fit the 1 size byte of --alf=0x14"},
        {0x34, 0x1000, 0x01000000, {}, "length 16777216 does not fit the 3 size bytes"},
        // Nibbles outside 1..4.
        {0x50, 0, 1, {}, "invalid --alf=0x50: addr/size nibbles must be 1..4"},
        {0x05, 0, 1, {}, "invalid --alf=0x05: addr/size nibbles must be 1..4"},
        {0x00, 0, 1, {}, "invalid --alf=0x00"},
        {0x40, 0, 1, {}, "invalid --alf=0x40"},
    };
    for (const auto& row : rows) {
        uint8_t out[16];
        char error[256] = "";
        const int n = zmcli_uds_build_request_download(row.alf, row.address, row.length, out, sizeof out, error,
                                                       sizeof error);
        SCOPED_TRACE(row.alf);
        if (row.request.empty()) {
            EXPECT_EQ(n, -1);
            EXPECT_NE(std::strstr(error, row.error), nullptr) << error;
        } else {
            ASSERT_GT(n, 0) << error;
            EXPECT_EQ(Bytes(out, out + n), row.request);
        }
    }
}

TEST(UdsRequestDownload, BlockLengthFromTheAnswer) {
    struct {
        Bytes answer;
        uint32_t maxblock; // --maxblock, 0 = not given
        int64_t data;      // data bytes per block, -1 = "ECU maxBlock too small"
    } rows[] = {
        {{0x74, 0x10, 0x40}, 0, 0x3E},                          // N = 1
        {{0x74, 0x20, 0x00, 0x40}, 0, 0x3E},                    // N = 2
        {{0x74, 0x30, 0x00, 0x00, 0x40}, 0, 0x3E},              // N = 3
        {{0x74, 0x40, 0x00, 0x00, 0x00, 0x40}, 0, 0x3E},        // N = 4
        {{0x74, 0x20, 0x0F, 0xFF}, 0, 4093},
        // More than one ISO-TP message carries: the link's limit.
        {{0x74, 0x20, 0x10, 0x00}, 0, 4093},
        {{0x74, 0x20, 0xFF, 0xFF}, 0, 4093},
        {{0x74, 0x40, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 4093},
        // Field out of range or bytes missing: 4093, or --maxblock.
        {{0x74, 0x20, 0x0F}, 0, 4093},
        {{0x74, 0x00}, 0, 4093},
        {{0x74, 0x50, 1, 2, 3, 4, 5}, 0, 4093},
        {{0x74, 0x40, 0x00, 0x00}, 0, 4093},
        {{0x74, 0x20, 0x0F}, 100, 98},
        {{0x74, 0x00}, 3, 1},
        // --maxblock replaces what the ECU says.
        {{0x74, 0x20, 0x00, 0x40}, 34, 32},
        {{0x74, 0x20, 0x00, 0x02}, 34, 32},
        {{0x74, 0x20, 0x00, 0x40}, 100000, 4093},
        // Below 3: nothing would fit beside SID and counter.
        {{0x74, 0x20, 0x00, 0x02}, 0, -1},
        {{0x74, 0x10, 0x00}, 0, -1},
        {{0x74, 0x20, 0x00, 0x40}, 2, -1},
        {{0x74, 0x20, 0x00, 0x40}, 1, -1},
    };
    for (const auto& row : rows) {
        uint32_t data = 0xDEAD;
        const int rc = zmcli_uds_block_data_length(row.answer.data(), row.answer.size(), row.maxblock, &data);
        SCOPED_TRACE(::testing::Message() << "answer of " << row.answer.size() << " bytes, maxblock " << row.maxblock);
        if (row.data < 0) {
            EXPECT_EQ(rc, -1);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(data, static_cast<uint32_t>(row.data));
        }
    }
}

TEST(UdsDownloadProgress, PercentagesDoNotOverflowOnLargeImages) {
    struct {
        uint64_t done, total;
        int percent;
    } rows[] = {
        {0, 0, 100},
        {0, 1000, 0},
        {999, 1000, 99},
        {1000, 1000, 100},
        // bytes x 100 passes 32 bits from 42.9 MB on.
        {50000000, 100000000, 50},
        {200000000, 256u << 20, 74},
        {(256u << 20) - 1, 256u << 20, 99},
        {4000000000u, 4294967295u, 93},
    };
    for (const auto& row : rows) EXPECT_EQ(zmcli_uds_percent(row.done, row.total), row.percent) << row.done;
}

} // namespace
