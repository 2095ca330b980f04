/*
 * These tests check the LIN helpers directly, without a device: protected identifiers, classic and
 * enhanced checksums, message building, parsers for mode, response time, voltage, version,
 * operation and bitrate, and bus choice from channel capabilities. They also cover how a received
 * record is classified for an operation, the name lookups, and argument refusal in the transfer
 * call. Each test feeds fixed inputs and compares the result with known values, and no state is
 * shared between tests.
 */
#include "commands/bus/zmcli_lin.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Lin, ProtectedIdentifiers) {
    // The two top bits are LIN parity. For id 0x01, P0 = ID0^ID1^ID2^ID4 = 1 and P1 =
    // NOT(ID1^ID3^ID4^ID5) = 1, giving 0xC1. For 0x3C both parity bits come out 0, so the value is
    // unchanged.
    EXPECT_EQ(zmcli_lin_pid(0x3C), 0x3C);
    EXPECT_EQ(zmcli_lin_pid(0x3D), 0x7D);
    EXPECT_EQ(zmcli_lin_pid(0x01), 0xC1);
    EXPECT_EQ(zmcli_lin_pid(0x00), 0x80);
    EXPECT_EQ(zmcli_lin_pid(0x20), 0x20);
    // Parity bits only: the identifier bits pass through for every id.
    for (uint8_t id = 0; id < 64; id++) EXPECT_EQ(zmcli_lin_pid(id) & 0x3F, id);
}

// Classic sums only the data: 1+2+3+4 = 0x0A, inverted to 0xF5. Enhanced also adds the protected
// id: 0x20+0x0A = 0x2A, inverted to 0xD5. Empty data gives the inverse of the protected id alone,
// or 0xFF under classic.
TEST(Lin, Checksums) {
    const uint8_t d[] = {1, 2, 3, 4};
    struct Case {
        const uint8_t* data;
        int len;
        uint8_t id;
        uint8_t model;
        uint8_t sum;
    } cases[] = {
        {d, 4, 0x20, ZMCLI_LIN_CHECKSUM_ENHANCED, 0xD5},
        {d, 4, 0x20, ZMCLI_LIN_CHECKSUM_CLASSIC, 0xF5},
        {nullptr, 0, 0x20, ZMCLI_LIN_CHECKSUM_CLASSIC, 0xFF},
        {nullptr, 0, 0x3D, ZMCLI_LIN_CHECKSUM_ENHANCED, 0x82}, // ~0x7D
    };
    for (const auto& c : cases) EXPECT_EQ(zmcli_lin_checksum(c.data, c.len, c.id, c.model), c.sum);
    // Carries wrap by subtracting 255: FF + FF = 1FE -> FF, + 02 -> 101 -> 02.
    const uint8_t carry[] = {0xFF, 0xFF, 0x02};
    EXPECT_EQ(zmcli_lin_checksum(carry, 3, 0x3C, ZMCLI_LIN_CHECKSUM_CLASSIC), static_cast<uint8_t>(~0x02));
    // Diagnostic frames 0x3C/0x3D: auto chooses classic, others enhanced.
    uint8_t model = 0;
    // A null or empty choice is treated like "auto", "Normal" is accepted as classic, and an
    // unknown name returns -1 without a model.
    ASSERT_EQ(zmcli_parse_lin_checksum("auto", 0x3C, &model), 0);
    EXPECT_EQ(model, ZMCLI_LIN_CHECKSUM_CLASSIC);
    ASSERT_EQ(zmcli_parse_lin_checksum(nullptr, 0x3D, &model), 0);
    EXPECT_EQ(model, ZMCLI_LIN_CHECKSUM_CLASSIC);
    ASSERT_EQ(zmcli_parse_lin_checksum("", 0x20, &model), 0);
    EXPECT_EQ(model, ZMCLI_LIN_CHECKSUM_ENHANCED);
    ASSERT_EQ(zmcli_parse_lin_checksum("Normal", 0x20, &model), 0);
    EXPECT_EQ(model, ZMCLI_LIN_CHECKSUM_CLASSIC);
    EXPECT_EQ(zmcli_parse_lin_checksum("crc", 0x20, &model), -1);
}

TEST(Lin, MessageLayout) {
    ZM_LinMessageTypeDef m;
    const uint8_t d[] = {1, 2, 3, 4};
    // The call returns the checksum it stores. The ctrl byte carries the length (4), the enhanced
    // bit 0x80, and 0x10 when the fifth argument is 1. Data bytes past the length are zeroed.
    EXPECT_EQ(zmcli_init_lin_message(&m, 0x20, d, 4, 1, ZMCLI_LIN_CHECKSUM_ENHANCED), 0xD5);
    EXPECT_EQ(m.id, 0x20);
    EXPECT_EQ(m.ctrl, 0x10 | 0x04 | 0x80);
    EXPECT_EQ(m.checksum, 0xD5);
    EXPECT_EQ(m.data[3], 4);
    EXPECT_EQ(m.data[4], 0);
    // With null data and the fifth argument 0, ctrl holds only the requested length.
    zmcli_init_lin_message(&m, 0x3C, nullptr, 8, 0, ZMCLI_LIN_CHECKSUM_CLASSIC);
    EXPECT_EQ(m.ctrl, 0x08); // header: length requested, nothing published
}

TEST(Lin, OptionParsers) {
    uint16_t v = 0;
    // Mode names are matched without regard to case, a null text keeps the default passed in (3
    // here), and unknown names fail.
    ASSERT_EQ(zmcli_parse_lin_mode("MASTER", 3, &v), 0);
    EXPECT_EQ(v, ZM_LIN_MODE_MASTER);
    ASSERT_EQ(zmcli_parse_lin_mode(nullptr, 3, &v), 0);
    EXPECT_EQ(v, 3);
    ASSERT_EQ(zmcli_parse_lin_mode("loopback", 3, &v), 0);
    EXPECT_EQ(v, ZM_LIN_MODE_LOOPBACK);
    EXPECT_EQ(zmcli_parse_lin_mode("monitor", 3, &v), -1);

    // With no text, the response time depends on mode: 1000 for a master. "auto" gives 0xFFFF, and
    // of the k forms only "1K" is accepted.
    ASSERT_EQ(zmcli_parse_lin_tres(nullptr, ZM_LIN_MODE_MASTER, &v), 0);
    EXPECT_EQ(v, 1000);
    ASSERT_EQ(zmcli_parse_lin_tres("auto", ZM_LIN_MODE_SLAVE, &v), 0);
    EXPECT_EQ(v, 0xFFFF);
    ASSERT_EQ(zmcli_parse_lin_tres("1K", ZM_LIN_MODE_SLAVE, &v), 0);
    EXPECT_EQ(v, 1000);
    EXPECT_EQ(zmcli_parse_lin_tres("2k", ZM_LIN_MODE_SLAVE, &v), -1);

    // The default voltage also depends on mode: 1 for master and 0 for listen-only. Any explicit
    // "12" is refused.
    ASSERT_EQ(zmcli_parse_lin_voltage("", ZM_LIN_MODE_MASTER, &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(zmcli_parse_lin_voltage(nullptr, ZM_LIN_MODE_LISTEN_ONLY, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(zmcli_parse_lin_voltage("12", ZM_LIN_MODE_MASTER, &v), -1);

    uint8_t ver = 0;
    // Versions are accepted with or without the dot and stored as major in the high nibble and
    // minor in the low. Empty means 0x22, and only the listed versions pass, so 2.3 fails.
    for (auto [text, want] : {std::pair{"2.2", 0x22}, {"21", 0x21}, {"2.0", 0x20}, {"1.3", 0x13}, {"", 0x22}}) {
        ASSERT_EQ(zmcli_parse_lin_version(text, &ver), 0) << text;
        EXPECT_EQ(ver, want) << text;
    }
    EXPECT_EQ(zmcli_parse_lin_version("2.3", &ver), -1);

    int32_t op = -1;
    // With no operation given, the default is master-write.
    ASSERT_EQ(zmcli_parse_lin_operation(nullptr, &op), 0);
    EXPECT_EQ(op, ZMCLI_LIN_OP_MASTER_WRITE);
    ASSERT_EQ(zmcli_parse_lin_operation("sync-break", &op), 0);
    EXPECT_EQ(op, ZMCLI_LIN_OP_SYNC_BREAK);
    EXPECT_EQ(zmcli_parse_lin_operation("request", &op), -1);
}

TEST(Lin, Bitrates) {
    struct Case {
        const char* text;
        int rc;
        uint16_t bps;
    } cases[] = {{nullptr, 0, 19200},  {"", 0, 19200},         {"auto", 0, 0},    {"19.2K", 0, 19200},
                 {"19_200", 0, 19200}, {"19200bps", 0, 19200}, {"9600", 0, 9600}, {"19.2 kbps", 0, 19200},
                 {"1000", 0, 1000},    {"20000", 0, 20000},    {"25000", -1, 0},  {"0.5k", -1, 0},
                 {"999", -1, 0},       {"9600.5", -1, 0},      {"k", -1, 0},      {"fast", -1, 0}};
    // bps starts at 1 so a success that leaves it unwritten would be caught. Accepted rates are
    // 1000 to 20000, given with k, kbps or bps suffixes, underscores or a space. "auto" yields 0,
    // while 999, 25000, 0.5k (500) and the fractional 9600.5 fail.
    for (const auto& c : cases) {
        uint16_t bps = 1;
        ASSERT_EQ(zmcli_parse_lin_bitrate(c.text, &bps), c.rc) << (c.text ? c.text : "(null)");
        if (c.rc == 0) {
            EXPECT_EQ(bps, c.bps) << c.text;
        }
    }
}

TEST(Lin, BusOfChannel) {
    ZM_ChannelInfoTypeDef e;
    std::memset(&e, 0, sizeof e);
    int32_t bus = 0;
    e.cap = ZM_CAP_LIN;
    // A LIN-only channel picks LIN by default and refuses "can". With both capabilities, auto
    // picks CAN but an explicit "LIN" is honoured. A channel with neither, or an unknown bus name,
    // fails.
    ASSERT_EQ(zmcli_bus_from_channel(&e, nullptr, &bus), 0);
    EXPECT_EQ(bus, ZMCLI_BUS_LIN);
    EXPECT_EQ(zmcli_bus_from_channel(&e, "can", &bus), -1);
    e.cap = ZM_CAP_LIN | ZM_CAP_CAN | ZM_CAP_CANFD; // both: CAN wins
    ASSERT_EQ(zmcli_bus_from_channel(&e, "auto", &bus), 0);
    EXPECT_EQ(bus, ZMCLI_BUS_CAN);
    ASSERT_EQ(zmcli_bus_from_channel(&e, "LIN", &bus), 0);
    EXPECT_EQ(bus, ZMCLI_BUS_LIN);
    e.cap = ZM_CAP_MODBUS;
    EXPECT_EQ(zmcli_bus_from_channel(&e, nullptr, &bus), -1);
    EXPECT_EQ(zmcli_bus_from_channel(&e, "flexray", &bus), -1);
}

TEST(Lin, OutcomeClassification) {
    struct Case {
        int32_t op;
        uint8_t ctrl;
        uint8_t err;
        int requested;
        uint32_t outcome;
    } cases[] = {
        {ZMCLI_LIN_OP_MASTER_READ, 0x18, 0x00, 8, ZMCLI_LIN_OK},
        {ZMCLI_LIN_OP_MASTER_READ, 0x18, 0x80, 8, ZMCLI_LIN_OK},             // break marker alone
        {ZMCLI_LIN_OP_MASTER_READ, 0x14, 0x80, 8, ZMCLI_LIN_PROTOCOL_ERROR}, // 4 of 8 bytes
        {ZMCLI_LIN_OP_MASTER_READ, 0x10, 0x80, 8, ZMCLI_LIN_NO_RESPONSE},    // no data at all
        {ZMCLI_LIN_OP_MASTER_READ, 0x08, 0x82, 8, ZMCLI_LIN_NO_RESPONSE},    // no-response flag
        {ZMCLI_LIN_OP_MASTER_READ, 0x18, 0x88, 8, ZMCLI_LIN_PROTOCOL_ERROR}, // checksum error
        {ZMCLI_LIN_OP_SYNC_BREAK, 0x00, 0x80, 0, ZMCLI_LIN_OK},
        {ZMCLI_LIN_OP_SYNC_BREAK, 0x00, 0x82, 0, ZMCLI_LIN_OK},
        {ZMCLI_LIN_OP_SYNC_BREAK, 0x12, 0x80, 0, ZMCLI_LIN_UNEXPECTED_RESPONSE},
        {ZMCLI_LIN_OP_SYNC_BREAK, 0x00, 0x00, 0, ZMCLI_LIN_PROTOCOL_ERROR},
    };
    // A master read is OK only when the low ctrl nibble reaches the requested length; 0x80 alone
    // does not count as an error. Partial data or error bit 0x08 gives a protocol error, while no
    // data or bit 0x02 means no response. A sync break expects no data and needs bit 0x80.
    for (const auto& c : cases) {
        ZM_LinMessageTypeDef m;
        std::memset(&m, 0, sizeof m);
        m.ctrl = c.ctrl;
        m.err = c.err;
        EXPECT_EQ(zmcli_lin_classify(c.op, &m, c.requested), c.outcome)
            << "op " << c.op << " ctrl " << int(c.ctrl) << " err " << int(c.err);
    }
}

TEST(Lin, Names) {
    // Values without a name fall back to "none" for outcomes and "unknown" for modes.
    EXPECT_STREQ(zmcli_lin_outcome_name(ZMCLI_LIN_UNEXPECTED_RESPONSE), "unexpected-response");
    EXPECT_STREQ(zmcli_lin_outcome_name(99), "none");
    EXPECT_STREQ(zmcli_lin_mode_name(ZM_LIN_MODE_LISTEN_ONLY), "listen-only");
    EXPECT_STREQ(zmcli_lin_mode_name(7), "unknown");
    EXPECT_STREQ(zmcli_lin_version_name(0x13), "1.3");
    EXPECT_STREQ(zmcli_lin_checksum_name(0), "classic");
    EXPECT_STREQ(zmcli_lin_operation_name(ZMCLI_LIN_OP_MASTER_READ), "master-read");
}

TEST(Lin, TransferRefusesWithoutWork) {
    ZMCLI_LinTransferStats stats;
    std::memset(&stats, 0, sizeof stats);
    // The call returns 1 without transferring when the channel is null, when the eighth argument
    // is zero, or when stats is null.
    EXPECT_EQ(zmcli_lin_transfer(nullptr, nullptr, 0, 0x20, nullptr, 0, 2, 1, 0, 0, &stats), 1);
    int dummy = 0;
    EXPECT_EQ(zmcli_lin_transfer(&dummy, nullptr, 0, 0x20, nullptr, 0, 2, 0, 0, 0, &stats), 1);
    EXPECT_EQ(zmcli_lin_transfer(&dummy, nullptr, 0, 0x20, nullptr, 0, 2, 1, 0, 0, nullptr), 1);
}

} // namespace
