// Record and channel formats: exact texts of every output format.
#include "commands/bus/zmcli_channel.h"
#include "commands/bus/zmcli_message.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Zeroing the whole record first leaves every field not set below at zero, so the expected texts
// never depend on leftover bytes. The payload is filled with 1..64, so each printed byte equals
// its position plus one. This shows how many bytes a formatter prints for a given dlc.
ZM_DataTypeDef can_record(uint32_t id, bool ext, uint32_t flags, uint8_t dlc, uint32_t ts, bool echo = false) {
    ZM_DataTypeDef r;
    std::memset(&r, 0, sizeof r);
    // The echo flag is what turns the direction into TX; every record built without it prints as
    // RX.
    r.type = ZM_DATA_TYPE_CAN | (echo ? ZM_DATA_FLAG_ECHO : 0);
    r.group = 1;
    r.schn = 2;
    r.timestamp = ts;
    r.payload.can.id.value = ZM_CanIdEncode(id, ext);
    r.payload.can.ctrl.value = dlc | flags | (ext ? ZM_CAN_CTRL_IDE : 0);
    for (int i = 0; i < 64; i++) r.payload.can.payload[i] = static_cast<uint8_t>(i + 1);
    return r;
}

// The first timestamp after a reset becomes time zero, and one tick is a microsecond. From
// 0xFFFFFF00 to 0x00000100 is 0x200 = 512 ticks across the 32-bit wrap, giving 0.000512.
TEST(RecordTime, FirstRecordIsZeroAndWraps) {
    zmcli_record_time_reset();
    EXPECT_DOUBLE_EQ(zmcli_record_time(0xFFFFFF00u), 0.0);
    EXPECT_DOUBLE_EQ(zmcli_record_time(0x00000100u), 0.000512); // across the 32-bit wrap
    EXPECT_DOUBLE_EQ(zmcli_record_time(0xFFFFFE00u), 0.0);      // earlier: clamped
    // The base is kept between calls until reset, so a reset is needed before each independent
    // run; here 5000000 becomes the new zero.
    zmcli_record_time_reset();
    EXPECT_DOUBLE_EQ(zmcli_record_time(5000000u), 0.0);
}

// Each record goes through every format: a classic 3-byte frame, an extended FD echo frame with
// dlc code 15, and a remote frame with dlc 2.
TEST(CanRecord, AllFormats) {
    const ZM_DataTypeDef classic = can_record(0x123, false, 0, 3, 0);
    const ZM_DataTypeDef fd = can_record(0x1ABCDE, true, ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS, 15, 0, true);
    const ZM_DataTypeDef rtr = can_record(0x10, false, ZM_CAN_CTRL_RTR, 2, 0);
    std::string out;
    zmcli_format_can_record(out, classic, ZMCLI_FORMAT_TEXT, 1.5, nullptr);
    // Text pads the id to 8 hex digits and prints only dlc bytes, followed by two spaces of empty
    // flag text.
    EXPECT_EQ(out, "  1.500000 CH18 RX 0x00000123 [3] 01 02 03  \n");
    out.clear();
    zmcli_format_can_record(out, rtr, ZMCLI_FORMAT_TEXT, 0, nullptr);
    // A remote frame prints "(RTR)" instead of data bytes, even though dlc is 2.
    EXPECT_EQ(out, "  0.000000 CH18 RX 0x00000010 [2] (RTR) \n");
    out.clear();
    zmcli_format_can_record(out, fd, ZMCLI_FORMAT_TEXT, 0, "{\"S\":1}");
    // In text the dlc code 15 is shown as its byte count, 64, and an extended id adds "EXT".
    EXPECT_EQ(out.substr(0, 40), "  0.000000 CH18 TX EXT 0x001ABCDE [64] 0");
    // Flag names follow the data, and the decoded text passed in goes on its own indented line.
    EXPECT_NE(out.find(" 40  FD BRS \n  {\"S\":1}\n"), std::string::npos) << out;

    out.clear();
    zmcli_format_can_record(out, classic, ZMCLI_FORMAT_CSV, 0.25, nullptr);
    // CSV keeps the id unpadded, keeps the raw dlc, and ends with the numeric flag value, 0 here.
    EXPECT_EQ(out, "0.250000,18,RX,0x123,3,01 02 03,0\n");
    out.clear();
    zmcli_format_can_record(out, fd, ZMCLI_FORMAT_CSV, 0, nullptr);
    EXPECT_EQ(out.substr(0, 33), "0.000000,18,TX,0x1ABCDE,15,01 02 ");
    // CSV keeps dlc 15 as written but still prints all 64 bytes, so the data ends at 3F 40.
    EXPECT_EQ(out.substr(out.size() - 9), "3F 40,13\n") << out; // IDE|FDF|BRS = 1+4+8
    out.clear();
    zmcli_format_can_record(out, rtr, ZMCLI_FORMAT_CSV, 0, nullptr);
    // A remote frame leaves the data column empty; the trailing 2 is its flag value.
    EXPECT_EQ(out, "0.000000,18,RX,0x10,2,,2\n");

    out.clear();
    zmcli_format_can_record(out, classic, ZMCLI_FORMAT_JSONL, 0.000001, nullptr);
    // Record JSON lines end without a newline. Flags are an empty string when none are set, and
    // data is unseparated hex.
    EXPECT_EQ(out, "{\"status\":\"ok\",\"channel\":18,\"direction\":\"rx\",\"id\":\"0x123\",\"dlc\":3,\"flags\":\"\","
                   "\"data\":\"010203\",\"timestamp\":0.000001}");
    out.clear();
    zmcli_format_can_record(out, fd, ZMCLI_FORMAT_JSON, 0, "{\"S\":1}");
    // JSON flag names each end in "+", including the last one.
    const std::string head = "{\"status\":\"ok\",\"channel\":18,\"direction\":\"tx\",\"id\":\"0x1ABCDE\",\"dlc\":15,"
                             "\"flags\":\"ide+fdf+brs+\",\"data\":\"0102";
    const std::string tail = "3F40\",\"timestamp\":0.000000,\"decoded\":{\"S\":1}}";
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // The head and tail each hold 4 of the data's hex digits, so those are subtracted and the full
    // 128 digits are added back.
    EXPECT_EQ(out.size(), head.size() - 4 + 128 + tail.size() - 4); // 64 bytes as 128 hex digits
}

TEST(LinRecord, AllFormats) {
    ZM_DataTypeDef r;
    std::memset(&r, 0, sizeof r);
    r.type = ZM_DATA_TYPE_LIN;
    r.schn = 3;
    r.payload.lin.id = 0x20;
    r.payload.lin.ctrl = 0x10 | 4 | ZM_LIN_CTRL_ENHANCED;
    r.payload.lin.err = 0x80 | 0x08; // break seen, checksum error
    r.payload.lin.checksum = 0xD5;
    const uint8_t d[] = {1, 2, 3, 4};
    std::memcpy(r.payload.lin.data, d, 4);
    std::string out;
    zmcli_format_lin_record(out, r, ZMCLI_FORMAT_TEXT, 0.5);
    // From ctrl 0x10|4|enhanced and error byte 0x88, text shows [4], "enhanced", "header-only" and
    // errors=0x04. The same record gives 4,1 at the end of the CSV line.
    EXPECT_EQ(out, "  0.500000 CH3 RX LIN 0x20 [4] 01 02 03 04 enhanced checksum=0xD5 header-only errors=0x04\n");
    out.clear();
    zmcli_format_lin_record(out, r, ZMCLI_FORMAT_CSV, 0.5);
    EXPECT_EQ(out, "0.500000,3,LIN,RX,0x20,4,01 02 03 04,enhanced,0xD5,4,1\n");
    out.clear();
    zmcli_format_lin_record(out, r, ZMCLI_FORMAT_JSONL, 0.5);
    EXPECT_EQ(out, "{\"status\":\"ok\",\"bus\":\"lin\",\"channel\":3,\"direction\":\"rx\",\"id\":\"0x20\",\"dlc\":4,"
                   "\"data\":\"01020304\",\"checksum_type\":\"enhanced\",\"checksum\":\"0xD5\",\"errors\":4,"
                   "\"header_only\":true,\"timestamp\":0.500000}");
    // A length nibble above 8 never prints past the 8 data bytes.
    r.payload.lin.ctrl = 0x0F;
    r.payload.lin.err = 0;
    out.clear();
    zmcli_format_lin_record(out, r, ZMCLI_FORMAT_TEXT, 0);
    // Only the 8 data bytes are printed even though the length shows as 15. With err at zero the
    // header-only and error fields are left out, and without the enhanced bit the checksum type
    // reads "classic".
    EXPECT_EQ(out, "  0.000000 CH3 RX LIN 0x20 [15] 01 02 03 04 00 00 00 00 classic checksum=0xD5\n");
}

// The zeroed struct keeps the bytes after sn and uid at zero, since neither copy adds a
// terminator. The test expects the version value 0x00000602 to print as 2.6.0.0.
ZM_ChannelInfoTypeDef device(const char* name, const char* sn, uint16_t port, uint16_t cap) {
    ZM_ChannelInfoTypeDef e;
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.name, sizeof e.name, "%s", name);
    std::memcpy(e.sn, sn, std::strlen(sn));
    std::memcpy(e.uid, "5A4D00000001", 12);
    e.version = 0x00000602; // 2.6.0.0 in storage order
    e.vid = 0x0810;
    e.pid = 0x5021;
    e.port = port;
    e.cap = cap;
    return e;
}

TEST(DeviceInfo, FormatsAndEscaping) {
    // The quotes and comma in the name test each escaping style: text prints them raw, JSON
    // backslash-escapes the quotes, and CSV wraps the field in quotes and doubles the inner ones.
    const ZM_ChannelInfoTypeDef e = device("CH \"1\",x", "10356", 1, 0x0006);
    std::string out;
    zmcli_format_device_info(out, &e, ZMCLI_FORMAT_TEXT);
    EXPECT_EQ(out, "Port 1: CH \"1\",x\n"
                   "  SN:          10356\n"
                   "  UID:         5A4D00000001\n"
                   "  VID/PID:     0x0810 / 0x5021\n"
                   "  Firmware:    2.6.0.0\n"
                   "  Capability:  0x0006 (CANFD,CAN)\n");
    out.clear();
    zmcli_format_device_info(out, &e, ZMCLI_FORMAT_JSON);
    // JSON prints vid and pid in decimal: 0x0810 is 2064 and 0x5021 is 20513.
    EXPECT_EQ(out,
              "{\"status\":\"ok\",\"port\":1,\"name\":\"CH \\\"1\\\",x\",\"sn\":\"10356\",\"uid\":\"5A4D00000001\","
              "\"vid\":2064,\"pid\":20513,\"capability\":6,\"firmware\":\"2.6.0.0\"}\n");
    out.clear();
    zmcli_format_enumerate(out, &e, 1, ZMCLI_FORMAT_CSV);
    EXPECT_EQ(out, "port,name,vid,pid,sn,uid,version,capability\n"
                   "1,\"CH \"\"1\"\",x\",2064,20513,10356,5A4D00000001,2.6.0.0,6\n");
    out.clear();
    zmcli_format_enumerate(out, &e, 1, ZMCLI_FORMAT_JSON);
    // Enumerate JSON names the capability "cap", while device-info JSON names it "capability".
    EXPECT_EQ(out, "{\"status\":\"ok\",\"count\":1,\"devices\":[{\"port\":1,\"name\":\"CH \\\"1\\\",x\",\"vid\":2064,"
                   "\"pid\":20513,\"sn\":\"10356\",\"uid\":\"5A4D00000001\",\"firmware\":\"2.6.0.0\",\"cap\":6}]}\n");
    EXPECT_EQ(zmcli_capability_names(0xC337), "CANFD,CAN,LIN,MB,ETH,AIO,DIO,VIRT,RMT");
}

TEST(DeviceInfo, EnumerateSaysWhenOnlyVirtualChannelsExist) {
    // Both entries have an empty serial and capability 0x4007.
    const ZM_ChannelInfoTypeDef v[] = {device("Virtual Channel 1", "", 0, 0x4007),
                                       device("Virtual Channel 2", "", 1, 0x4007)};
    std::string out;
    zmcli_format_enumerate(out, v, 2, ZMCLI_FORMAT_TEXT);
    // The 87 characters cover exactly the count line and the notice that only virtual channels are
    // present.
    EXPECT_EQ(out.substr(0, 87),
              "Found 2 device channel(s):\nNo analyzer attached; only the virtual channels are listed.\n");
    // One real device among the virtual ones is enough to drop the notice.
    const ZM_ChannelInfoTypeDef mixed[] = {v[0], device("dev", "10356", 0, 6)};
    out.clear();
    zmcli_format_enumerate(out, mixed, 2, ZMCLI_FORMAT_TEXT);
    EXPECT_EQ(out.find("No analyzer"), std::string::npos);
    out.clear();
    // A count of zero still gives a complete JSON object with an empty device array.
    zmcli_format_enumerate(out, v, 0, ZMCLI_FORMAT_JSON);
    EXPECT_EQ(out, "{\"status\":\"ok\",\"count\":0,\"devices\":[]}\n");
}

} // namespace
