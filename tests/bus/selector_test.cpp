/*
 * Checks the zmcli parsers that turn command-line text into channel and device selectors, bitrate
 * pairs, CAN identifiers and payload bytes, along with the helpers that print serials and UIDs and
 * escape JSON and CSV fields, all without hardware. The resolve cases run parsed specs against
 * small in-memory channel tables built by entry, so a grammar change shows up in both the parse
 * results and the resolve results. Notes written to stderr are captured and compared exactly.
 */
#include "commands/bus/zmcli_selector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Zero-fills the record so bytes past each string are defined. The name is truncated with a
// terminator, while serial and UID are copied only up to their field size and have no terminator
// when they fill it.
ZM_ChannelInfoTypeDef entry(const char* name, const char* sn, const char* uid, uint16_t port, uint16_t cap = 6) {
    ZM_ChannelInfoTypeDef e;
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.name, sizeof e.name, "%s", name);
    std::memcpy(e.sn, sn, std::min(std::strlen(sn), sizeof e.sn));
    std::memcpy(e.uid, uid, std::min(std::strlen(uid), sizeof e.uid));
    e.port = port;
    e.cap = cap;
    return e;
}

TEST(ChannelSpec, Grammar) {
    // Per the rows, a 4-6 digit serial or a 12 or 24 hex digit UID takes a port 0-7 after a slash,
    // and a bare number is an index with port -1. Other text is a name kept in id with port 0 and
    // index -1. Wrong lengths, bad ports, non-hex digits, empty text and an overflowing index are
    // refused.
    struct Case {
        const char* text;
        int rc;
        int32_t kind;
        const char* id;
        int32_t port;
        int32_t index;
    } cases[] = {
        {"10356/0", 0, ZMCLI_SPEC_SN, "10356", 0, 0},
        {"1035/7", 0, ZMCLI_SPEC_SN, "1035", 7, 0},
        {"103567/3", 0, ZMCLI_SPEC_SN, "103567", 3, 0},
        {"10356", 0, ZMCLI_SPEC_INDEX, "", -1, 10356},
        {"2", 0, ZMCLI_SPEC_INDEX, "", -1, 2},
        {"ABCDEF123456/1", 0, ZMCLI_SPEC_UID, "ABCDEF123456", 1, 0},
        {"0123456789abcdef01234567/0", 0, ZMCLI_SPEC_UID, "0123456789abcdef01234567", 0, 0},
        {"CAN-A", 0, ZMCLI_SPEC_INDEX, "CAN-A", 0, -1},
        {"10356/8", -1, 0, "", 0, 0},
        {"123/0", -1, 0, "", 0, 0},
        {"1234567/0", -1, 0, "", 0, 0},
        {"10356/", -1, 0, "", 0, 0},
        {"10356/x", -1, 0, "", 0, 0},
        {"10356/-1", -1, 0, "", 0, 0},
        {"ABCDEF12345!/0", -1, 0, "", 0, 0},
        {"0123456789abcdef0123456g/0", -1, 0, "", 0, 0},
        {"", -1, 0, "", 0, 0},
        {"99999999999", -1, 0, "", 0, 0}, // an index that does not fit
    };
    for (const auto& c : cases) {
        ZMCLI_ChannelSpec s;
        ASSERT_EQ(zmcli_parse_channel_spec(c.text, &s), c.rc) << c.text;
        if (c.rc != 0) continue;
        EXPECT_EQ(s.kind, c.kind) << c.text;
        EXPECT_STREQ(s.id, c.id) << c.text;
        EXPECT_EQ(s.port, c.port) << c.text;
        EXPECT_EQ(s.index, c.index) << c.text;
    }
    ZMCLI_ChannelSpec s;
    EXPECT_EQ(zmcli_parse_channel_spec(nullptr, &s), -1);
    // A 40-character name is accepted but cut to 31 characters in id.
    const std::string long_name(40, 'n');
    ASSERT_EQ(zmcli_parse_channel_spec(long_name.c_str(), &s), 0);
    EXPECT_EQ(std::strlen(s.id), 31u);
}

TEST(ChannelSpec, Lists) {
    ZMCLI_ChannelSpec s[4];
    // Commas separate entries, with spaces allowed, and the result is the count. One bad entry or
    // an empty item refuses the whole list, empty text gives 0, and six entries stop at the
    // capacity of 4.
    ASSERT_EQ(zmcli_parse_channel_list_ex("10356/0, 10356/1", s, 4), 2);
    EXPECT_EQ(s[1].port, 1);
    EXPECT_EQ(zmcli_parse_channel_list_ex("10356/0,bad/x", s, 4), -1);
    EXPECT_EQ(zmcli_parse_channel_list_ex("", s, 4), 0);
    EXPECT_EQ(zmcli_parse_channel_list_ex("1,2,3,4,5,6", s, 4), 4);
    EXPECT_EQ(zmcli_parse_channel_list_ex("1,,2", s, 4), -1);
}

TEST(ChannelSpec, Resolve) {
    const ZM_ChannelInfoTypeDef e[] = {
        entry("dev-a CH1", "10356", "ABCDEF123456", 0),
        entry("CAN-A", "10356", "ABCDEF123456", 1),
        entry("dev-b CH6", "10357", "abcdef654321", 5),
    };
    // Maps each outcome to one number: -2 for text that does not parse, -1 for no match, and
    // otherwise the matched position.
    const auto find = [&](const char* text) -> int {
        ZMCLI_ChannelSpec s;
        if (zmcli_parse_channel_spec(text, &s) != 0) return -2;
        const ZM_ChannelInfoTypeDef* r = zmcli_resolve_channel(e, 3, &s);
        return r == nullptr ? -1 : static_cast<int>(r - e);
    };
    EXPECT_EQ(find("2"), 2); // enumeration position
    EXPECT_EQ(find("5"), 2); // beyond the count: by port
    // Index 6 is neither a position below 3 nor any entry's port.
    EXPECT_EQ(find("6"), -1);
    EXPECT_EQ(find("CAN-A"), 1); // by exact name
    // Names match case-sensitively, unlike UIDs.
    EXPECT_EQ(find("can-a"), -1);
    EXPECT_EQ(find("10356/1"), 1);
    EXPECT_EQ(find("10357/1"), -1);       // serial exists, port does not
    EXPECT_EQ(find("abcdef123456/0"), 0); // UID ignores case
    EXPECT_EQ(find("ABCDEF654321/5"), 2);
}

TEST(IdentityText, SerialAndUid) {
    char sn[33], uid[25];
    ZM_ChannelInfoTypeDef e = entry("x", "", "", 0);
    // A serial containing non-printable bytes is shown as hex of every byte, two digits each.
    const char raw_sn[] = {'\x01', 'A', '\x7F'};
    std::memcpy(e.sn, raw_sn, sizeof raw_sn);
    zmcli_sn_text(&e, sn);
    EXPECT_STREQ(sn, "01417F");
    std::memset(e.sn, 'Z', sizeof e.sn); // 16 bytes without a terminator
    zmcli_sn_text(&e, sn);
    // A printable serial filling all 16 bytes is copied as text without reading past the field.
    EXPECT_EQ(std::string(sn), std::string(16, 'Z'));
    zmcli_uid_text(&e, uid);
    EXPECT_STREQ(uid, "");
    std::memcpy(e.uid, "5A4D00000001", 12);
    zmcli_uid_text(&e, uid);
    EXPECT_STREQ(uid, "5A4D00000001");
    e.uid[11] = 0; // a NUL inside makes it binary
    // A binary UID prints all 12 bytes, the zero included, as 24 hex digits.
    zmcli_uid_text(&e, uid);
    EXPECT_STREQ(uid, "354134443030303030303000");
}

TEST(DeviceSpec, ParseAndResolve) {
    ZMCLI_DeviceSpec d;
    ASSERT_EQ(zmcli_parse_device_spec("10356", &d), 0);
    EXPECT_EQ(d.kind, ZMCLI_SPEC_SN);
    EXPECT_EQ(d.port, -1);
    ASSERT_EQ(zmcli_parse_device_spec("ABCDEF123456/2", &d), 0);
    EXPECT_EQ(d.kind, ZMCLI_SPEC_UID);
    EXPECT_EQ(d.port, 2);
    for (const char* bad : {"10356/8", "10356/1/2", "123", "CAN-A", "10356/", ""})
        EXPECT_EQ(zmcli_parse_device_spec(bad, &d), -1) << bad;

    // Ports are listed 2 then 1 after a virtual entry on the same serial, so the pick must skip
    // the virtual entry and compare ports rather than take the first match.
    const ZM_ChannelInfoTypeDef e[] = {
        entry("virt", "10356", "", 0, ZM_CAP_VIRTUAL | 6),
        entry("a2", "10356", "ABCDEF123456", 2),
        entry("a1", "10356", "ABCDEF123456", 1),
        entry("b0", "10357", "BBBBBB000000", 0),
    };
    ZM_ChannelInfoTypeDef out;
    ASSERT_EQ(zmcli_parse_device_spec("10356", &d), 0);
    ASSERT_EQ(zmcli_resolve_device(e, 4, &d, &out), 0);
    EXPECT_STREQ(out.name, "a1"); // lowest port of the non-virtual entries
    ASSERT_EQ(zmcli_parse_device_spec("10356/2", &d), 0);
    ASSERT_EQ(zmcli_resolve_device(e, 4, &d, &out), 0);
    EXPECT_STREQ(out.name, "a2");
    ASSERT_EQ(zmcli_parse_device_spec("10358", &d), 0);
    EXPECT_EQ(zmcli_resolve_device(e, 4, &d, &out), -1);

    // One serial with two UIDs is ambiguous, so the serial alone returns -2, while the UID, given
    // in lower case, selects one entry.
    const ZM_ChannelInfoTypeDef twins[] = {
        entry("one", "10356", "AAAAAA000001", 0),
        entry("two", "10356", "AAAAAA000002", 0),
    };
    ASSERT_EQ(zmcli_parse_device_spec("10356", &d), 0);
    EXPECT_EQ(zmcli_resolve_device(twins, 2, &d, &out), -2);
    ASSERT_EQ(zmcli_parse_device_spec("aaaaaa000002", &d), 0);
    ASSERT_EQ(zmcli_resolve_device(twins, 2, &d, &out), 0);
    EXPECT_STREQ(out.name, "two");
}

TEST(Bitrate, Pairs) {
    // Rates are in kbps. Per the rows, missing or empty text gives 500/2000, and a lone rate sets
    // the data rate to four times the nominal one. The k, M and bps suffixes scale in any case,
    // and bare 500000 or 20000 are read as bps. Zero, 16384, signs, fractions and unknown suffixes
    // are refused.
    struct Case {
        const char* text;
        int rc;
        uint16_t n, d;
    } cases[] = {
        {nullptr, 0, 500, 2000},
        {"", 0, 500, 2000},
        {"500", 0, 500, 2000},
        {"500000", 0, 500, 2000},
        {"1M/5M", 0, 1000, 5000},
        {"250k", 0, 250, 1000},
        {"1_000", 0, 1000, 4000},
        {"2000", 0, 2000, 8000},
        {"20000", 0, 20, 80},
        {"500K/2M", 0, 500, 2000},
        {"500000/2000000", 0, 500, 2000},
        {"125kbps", 0, 125, 500},
        {"250000bps", 0, 250, 1000},
        {"1mbps/8Mbps", 0, 1000, 8000},
        {"500/0", -1, 0, 0},
        {"16384", -1, 0, 0},
        {"16384k", -1, 0, 0},
        {"500x", -1, 0, 0},
        {"-500", -1, 0, 0},
        {"abc", -1, 0, 0},
        {"500/", -1, 0, 0},
        {"0.5", -1, 0, 0},
        {"70M", -1, 0, 0},
        {"nan", -1, 0, 0},
    };
    for (const auto& c : cases) {
        ZM_BitrateTypeDef b;
        ASSERT_EQ(zmcli_parse_bitrate_pair(c.text, &b), c.rc) << (c.text ? c.text : "(null)");
        if (c.rc != 0) continue;
        EXPECT_EQ(b.nbitrate, c.n) << c.text;
        EXPECT_EQ(b.dbitrate, c.d) << c.text;
        EXPECT_EQ(b.nsamplepos, 75);
        EXPECT_EQ(b.dsamplepos, 75);
        EXPECT_EQ(b.clockfreq, 0);
    }
}

TEST(Bitrate, NoteOnlyWhenReinterpreted) {
    ZM_BitrateTypeDef b;
    // The note appears only when bare digits were reread as bps.
    testing::internal::CaptureStderr();
    ASSERT_EQ(zmcli_parse_bitrate_pair("500000", &b), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "NOTE: bitrate '500000' interpreted as 500 kbps (500000 bps).\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(zmcli_parse_bitrate_pair("500k/2M", &b), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CanId, Text) {
    // Bare digits are decimal unless a hex letter appears, as 1A0 shows. Values above 0x1FFFFFFF
    // and overflowing text are refused.
    struct Case {
        const char* text;
        int rc;
        uint32_t id;
    } cases[] = {
        {"100", 0, 100},
        {"0x100", 0, 0x100},
        {"1A0", 0, 0x1A0},
        {"2048", 0, 2048},
        {"0X1FFFFFFF", 0, 0x1FFFFFFF},
        {"0x20000000", -1, 0},
        {"536870912", -1, 0},
        {"-1", -1, 0},
        {"0x", -1, 0},
        {"12z", -1, 0},
        {"", -1, 0},
        {"ffffffffffffffffffff", -1, 0},
    };
    for (const auto& c : cases) {
        uint32_t id = 0;
        ASSERT_EQ(zmcli_parse_can_id_text(c.text, nullptr, &id), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(id, c.id) << c.text;
        }
    }
    // With an option name given, 100 leaves a note naming that option, while 2048 leaves none in
    // the captured text.
    uint32_t id;
    testing::internal::CaptureStderr();
    zmcli_parse_can_id_text("100", "--message", &id);
    zmcli_parse_can_id_text("2048", "--message", &id);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "NOTE: --message=100 parsed as decimal (100). Use 0x prefix for hex.\n");
}

TEST(Payload, HexBytesAndDlc) {
    uint8_t b[64];
    // Bytes may be split by space, dash, colon or comma, a lone digit is one byte, and unbroken
    // text is read in pairs.
    EXPECT_EQ(zmcli_parse_hex_bytes("01 02-03:04,5", b, 64), 5);
    EXPECT_EQ(b[4], 0x05);
    EXPECT_EQ(zmcli_parse_hex_bytes("0102ff", b, 64), 3);
    EXPECT_EQ(b[2], 0xFF);
    EXPECT_EQ(zmcli_parse_hex_bytes("01 zz 02", b, 64), 1); // stops at the first other character
    EXPECT_EQ(zmcli_parse_hex_bytes("zz", b, 64), 0);
    // 200 hex digits would make 100 bytes, but output stops at the capacity of 64.
    const std::string many(200, 'a');
    EXPECT_EQ(zmcli_parse_hex_bytes(many.c_str(), b, 64), 64);

    // Lengths map to the smallest code that fits: 0-8 keep their value, and 12 to 64 take codes
    // 9-15. Lengths between steps round up, so 13 gives 10 and 49 gives 15.
    const int lengths[] = {0, 8, 9, 12, 13, 16, 17, 20, 24, 25, 32, 33, 48, 49, 64};
    const uint8_t codes[] = {0, 8, 9, 9, 10, 10, 11, 11, 12, 13, 13, 14, 14, 15, 15};
    for (std::size_t i = 0; i < sizeof lengths / sizeof lengths[0]; i++) {
        EXPECT_EQ(zmcli_dlc_from_length(lengths[i]), codes[i]) << lengths[i];
        EXPECT_GE(ZM_DLC_LENGTHS[codes[i]], lengths[i]);
    }
}

TEST(Escaping, JsonAndCsv) {
    std::string j;
    zmcli_append_json_text(j, "a\"b\\c\n\x01");
    EXPECT_EQ(j, "a\\\"b\\\\c\\n\\u0001");
    std::string c;
    // Only fields holding a comma or quote are wrapped in quotes, with inner quotes doubled.
    zmcli_append_csv_text(c, "plain");
    c += '|';
    zmcli_append_csv_text(c, "a,\"b\"");
    EXPECT_EQ(c, "plain|\"a,\"\"b\"\"\"");
}

} // namespace
