/*
 * Checks the public record helpers: error-code names, CAN identifier and control packing, header
 * bit fields and the trailer's place, text rendering of records, library version and log level,
 * and struct sizes and offsets against the wire. The layout test reads a table and a
 * header-packing function built by a C compiler and compares them index by index with rows built
 * here, so both views must agree with the wire numbers. Each test uses only the library's pure
 * helpers and needs no device.
 */
#include "zmapi/zmapi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The buffer starts zeroed and the call gets one byte less than its size, so the last byte always
// stays a terminator, since the copy adds none past the given length.
std::string error_text(ZM_StatusTypeDef s) {
    char buf[64] = {};
    ZM_GetErrorText(s, buf, sizeof buf - 1);
    return buf;
}

// The buffer is far larger than the longest text a record yields here: 64 payload bytes at three
// characters each is 192, plus the header fields.
std::string data_text(const ZM_DataTypeDef* d) {
    char buf[1100] = {};
    ZM_GetDataText(d, buf, sizeof buf - 1);
    return buf;
}

} // namespace

// A code with no entry of its own, whether two flags ORed together, ZM_ERROR_ILLCONFIG or an
// arbitrary value, comes back as the ZM_ERROR_NOT_IMPLEMENTED text.
TEST(ErrorText, NamesSingleCodesAndOnlyTheOneComposite) {
    struct Case { ZM_StatusTypeDef code; const char* name; } cases[] = {
        {ZM_ERROR_OK, "ZM_ERROR_OK"},
        {ZM_ERROR_BUSOFF, "ZM_ERROR_BUSOFF"},
        {ZM_ERROR_ILLHW, "ZM_ERROR_ILLHW"},
        {ZM_ERROR_ILLCLIENT, "ZM_ERROR_ILLCLIENT"},
        {ZM_ERROR_ANYBUSERR, "ZM_ERROR_ANYBUSERR"},
        {ZM_ERROR_ILLOPERATION, "ZM_ERROR_ILLOPERATION"},
        {ZM_ERROR_BUSHEAVY | ZM_ERROR_BUSOFF, "ZM_ERROR_NOT_IMPLEMENTED"},
        {ZM_ERROR_ILLCONFIG, "ZM_ERROR_NOT_IMPLEMENTED"},
        {0x12345678u, "ZM_ERROR_NOT_IMPLEMENTED"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.code), c.name) << std::hex << c.code;
}

TEST(ErrorText, CopyIsBoundedToTheLength) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // With length 4 the call writes exactly "ZM_E" and returns the buffer; the fifth byte keeps
    // its '#', so no terminator is written at or past the length.
    EXPECT_EQ(ZM_GetErrorText(ZM_ERROR_BUSOFF, buf, 4), buf);
    EXPECT_EQ(std::string(buf, 5), "ZM_E#");
}

TEST(Records, ExtendedAndStandardIdentifierLayout) {
    ZM_CanIdTypeDef id;
    // The 29-bit identifier splits into its upper 11 bits as SID (0x636) and its lower 18 bits as
    // EID (0x2F110); decoding with the same extended flag gives the identifier back, and a
    // standard identifier encodes unchanged.
    id.value = ZM_CanIdEncode(0x18DAF110u, 1);
    EXPECT_EQ(id.bits.SID, (0x18DAF110u >> 18) & 0x7FFu);
    EXPECT_EQ(id.bits.EID, 0x18DAF110u & 0x3FFFFu);
    EXPECT_EQ(ZM_CanIdDecode(id.value, 1), 0x18DAF110u);
    EXPECT_EQ(ZM_CanIdEncode(0x7DF, 0), 0x7DFu);

    ZM_CanCtrlTypeDef ctrl{};
    ctrl.tx.DLC = 15;
    ctrl.tx.FDF = 1;
    ctrl.tx.SEQ = 0xAB;
    EXPECT_EQ(ctrl.value, 15u | ZM_CAN_CTRL_FDF | (0xABu << ZM_CAN_CTRL_SEQ_SHIFT));
    // The size is 8 bytes of identifier and control plus the DLC's data length: DLC 8 gives
    // 8+8=16, DLC 15 gives 64+8=72, DLC 9 gives 12+8=20.
    EXPECT_EQ(ZM_CanMessageSize(8), 16);
    EXPECT_EQ(ZM_CanMessageSize(15), 72);
    EXPECT_EQ(ZM_CanMessageSize(9), 20);
}

TEST(Records, HeaderBitsAndTrailerPosition) {
    ZM_DataTypeDef d{};
    d.type = ZM_DATA_TYPE_CAN;
    d.trailer = 1;
    d.group = 7;
    d.dchn = 3;
    d.schn = 15;
    d.len = 32;
    const auto* raw = reinterpret_cast<const uint8_t*>(&d);
    // Byte 0 holds type in its low bits, trailer at bit 4 and group in bits 5-7: 0x02|0x10|0xE0.
    // Byte 1 holds dchn in the low nibble and schn in the high one.
    EXPECT_EQ(raw[0], 0x02 | 0x10 | (7 << 5));
    EXPECT_EQ(raw[1], 0x03 | 0xF0);
    // An 8-byte CAN message takes 16 bytes; the trailer's PTP time sits at
    // payload bytes 24-31.
    uint64_t ptp = 0x1122334455667788ull;
    // The trailer starts right after the 16-byte message and the PTP time sits 8 bytes into it; it
    // is stored little-endian, so its lowest byte comes first.
    std::memcpy(d.payload.data + ZM_CanMessageSize(8) + 8, &ptp, sizeof ptp);
    EXPECT_EQ(raw[ZM_HEADER_SIZE + 24], 0x88);
    EXPECT_EQ(raw[ZM_HEADER_SIZE + 31], 0x11);
}

TEST(DataText, FormatsEachRecordKind) {
    ZM_DataTypeDef can{};
    can.type = ZM_DATA_TYPE_CAN;
    can.group = 0;
    can.dchn = 1;
    can.schn = 2;
    // The timestamp is above INT32_MAX, so the expected text shows it is printed as unsigned.
    can.timestamp = 4000000000u;
    can.payload.can.id.value = ZM_CanIdEncode(0x123, 0);
    can.payload.can.ctrl.tx.DLC = 2;
    can.payload.can.payload[0] = 0xAB;
    can.payload.can.payload[1] = 0x01;
    EXPECT_EQ(data_text(&can), "CAN: group=0, src=2, dst=1, ts=4000000000, SID=123, EID=0, DLC=2, payload=ab 01 ");

    ZM_DataTypeDef fd = can;
    fd.payload.can.ctrl.tx.FDF = 1;
    fd.payload.can.ctrl.tx.DLC = 15;
    std::string text = data_text(&fd);
    EXPECT_EQ(text.rfind("CANFD: ", 0), 0u);
    // After the 8 characters of "payload=", each byte takes two hex digits and a space.
    EXPECT_EQ(text.size() - text.find("payload=") - 8, 64u * 3);  // 64 bytes shown

    ZM_DataTypeDef lin{};
    lin.type = ZM_DATA_TYPE_LIN;
    lin.group = 1;
    lin.payload.lin.id = 0x3C;
    // The low bits of ctrl give the data length, here 2, so two bytes are shown.
    lin.payload.lin.ctrl = 2 | ZM_LIN_CTRL_DATA;
    lin.payload.lin.data[0] = 0x10;
    lin.payload.lin.data[1] = 0xFF;
    EXPECT_EQ(data_text(&lin), "LIN: group=1, src=0, dst=0, ts=0, ID=3c, length=2, payload=10 ff ");

    ZM_DataTypeDef echo = can;
    echo.type = ZM_DATA_TYPE_CAN | ZM_DATA_FLAG_ECHO;  // echoes format as unknown data
    echo.len = 16;
    EXPECT_EQ(data_text(&echo), "UKOWN DATA 10: group=0, src=2, dst=1, ts=4000000000, length=16.");
    EXPECT_EQ(data_text(nullptr), "<null>");
}

TEST(DataText, BufferContract) {
    ZM_DataTypeDef can{};
    can.type = ZM_DATA_TYPE_CAN;
    char buf[16];
    // A zero length yields a null return even with a buffer given.
    EXPECT_EQ(ZM_GetDataText(&can, buf, 0), nullptr);
    EXPECT_EQ(ZM_GetDataText(&can, buf, sizeof buf), buf);
    // Without a buffer the call reports the length of the last piece: here
    // the header, as DLC 0 adds no payload bytes.
    std::string full = data_text(&can);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ZM_GetDataText(&can, nullptr, 0)), full.size());
}

TEST(Library, VersionAndLogLevel) {
    EXPECT_EQ(ZM_GetVersion(), 0x010E002Au);
    // The test puts the level back to 1 so later tests see the starting value.
    EXPECT_EQ(ZM_GetLogLevel(), 1u);
    ZM_SetLogLevel(3);
    EXPECT_EQ(ZM_GetLogLevel(), 3u);
    ZM_SetLogLevel(1);
    EXPECT_EQ(ZM_VERSION_BE(0x00000602u), 0x02060000u);  // bytes 02 06 00 00 = 2.6.0.0
}

// These are defined in the C translation unit; C linkage keeps their names unmangled so the linker
// finds them.
extern "C" const size_t zm_c_layout[];
extern "C" const size_t zm_c_layout_count;
extern "C" unsigned zm_c_header_bytes(void);

TEST(Records, SizesAndOffsetsMatchTheWireInCAndCpp) {
    struct Row {
        const char* what;
        size_t cpp;
        size_t wire;
    } rows[] = {
        {"ChannelInfo", sizeof(ZM_ChannelInfoTypeDef), 108},
        {"Data", sizeof(ZM_DataTypeDef), 96},
        {"CanMessage", sizeof(ZM_CanMessageTypeDef), 72},
        {"LinMessage", sizeof(ZM_LinMessageTypeDef), 16},
        {"Bitrate", sizeof(ZM_BitrateTypeDef), 12},
        {"CanStatusInfo", sizeof(ZM_CanStatusInfoTypeDef), 8},
        {"RxFilter", sizeof(ZM_RxFilterTypeDef), 32},
        {"TxTask", sizeof(ZM_TxTaskTypeDef), 128},
        {"MessageRoute", sizeof(ZM_MessageRouteTypeDef), 16},
        {"LogConfig", sizeof(ZM_LogConfigTypeDef), 96},
        {"ReplayConfig", sizeof(ZM_ReplayConfigTypeDef), 88},
        {"LinProtocol", sizeof(ZM_LinProtocolTypeDef), 16},
        {"AutosetConfig", sizeof(ZM_AutosetConfigTypeDef), 96},
        {"PtpTime", sizeof(ZM_PtpTimeTypeDef), 16},
        {"ChannelInfo.sn", offsetof(ZM_ChannelInfoTypeDef, sn), 64},
        {"ChannelInfo.uid", offsetof(ZM_ChannelInfoTypeDef, uid), 80},
        {"ChannelInfo.version", offsetof(ZM_ChannelInfoTypeDef, version), 92},
        {"ChannelInfo.vid", offsetof(ZM_ChannelInfoTypeDef, vid), 96},
        {"ChannelInfo.pid", offsetof(ZM_ChannelInfoTypeDef, pid), 98},
        {"ChannelInfo.port", offsetof(ZM_ChannelInfoTypeDef, port), 100},
        {"ChannelInfo.cap", offsetof(ZM_ChannelInfoTypeDef, cap), 102},
        {"ChannelInfo.ipv4", offsetof(ZM_ChannelInfoTypeDef, ipv4), 104},
        {"Data.len", offsetof(ZM_DataTypeDef, len), 2},
        {"Data.timestamp", offsetof(ZM_DataTypeDef, timestamp), 4},
        {"Data.payload", offsetof(ZM_DataTypeDef, payload), 8},
        {"CanMessage.ctrl", offsetof(ZM_CanMessageTypeDef, ctrl), 4},
        {"CanMessage.payload", offsetof(ZM_CanMessageTypeDef, payload), 8},
        {"LinMessage.ctrl", offsetof(ZM_LinMessageTypeDef, ctrl), 4},
        {"LinMessage.flags", offsetof(ZM_LinMessageTypeDef, flags), 5},
        {"LinMessage.err", offsetof(ZM_LinMessageTypeDef, err), 6},
        {"LinMessage.checksum", offsetof(ZM_LinMessageTypeDef, checksum), 7},
        {"LinMessage.data", offsetof(ZM_LinMessageTypeDef, data), 8},
        {"Bitrate.dbitrate", offsetof(ZM_BitrateTypeDef, dbitrate), 2},
        {"Bitrate.nsamplepos", offsetof(ZM_BitrateTypeDef, nsamplepos), 4},
        {"Bitrate.clockfreq", offsetof(ZM_BitrateTypeDef, clockfreq), 6},
        {"Bitrate.nbtr", offsetof(ZM_BitrateTypeDef, nbtr), 8},
        {"Bitrate.dbtr", offsetof(ZM_BitrateTypeDef, dbtr), 10},
        {"CanStatusInfo.tec", offsetof(ZM_CanStatusInfoTypeDef, tec), 6},
        {"AutosetConfig.passive_time_ms", offsetof(ZM_AutosetConfigTypeDef, passive_time_ms), 4},
        {"AutosetConfig.probe_timeout_ms", offsetof(ZM_AutosetConfigTypeDef, probe_timeout_ms), 6},
        {"AutosetConfig.probe", offsetof(ZM_AutosetConfigTypeDef, probe), 8},
        {"PtpTime.trigger", offsetof(ZM_PtpTimeTypeDef, trigger), 8},
    };
    // Rows are matched to the C table by position, so an entry added to only one side fails here
    // before any value is compared.
    ASSERT_EQ(zm_c_layout_count, sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < zm_c_layout_count; ++i) {
        // Each row is checked twice: the C++ sizeof or offsetof against the wire number, then the
        // C compiler's value against the same number.
        EXPECT_EQ(rows[i].cpp, rows[i].wire) << rows[i].what;
        EXPECT_EQ(zm_c_layout[i], rows[i].wire) << rows[i].what << " as C sees it";
    }
    // The header's bit fields pack the same way from C.
    EXPECT_EQ(zm_c_header_bytes(), (0x02u | 0x10u | (7u << 5)) | ((0x03u | 0xF0u) << 8));
}
