// Transmit task and route records, the option rules that guard them, and the
// device reset selector rules: all without hardware.
#include "commands/bus/zmcli_device.h"
#include "commands/bus/zmcli_route.h"
#include "commands/bus/zmcli_selector.h"
#include "commands/bus/zmcli_txtask.h"
#include "base/zmcli.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps the option words alive and builds an argv array pointing into them. Words is filled before
// any pointer is taken, so the pointers stay valid for the object's lifetime.
struct Args {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        for (auto& s : words) ptrs.push_back(s.data());
    }
    int argc() const { return static_cast<int>(ptrs.size()); }
    char** argv() { return ptrs.data(); }
};

// The record the device expects, written field by field from the layout.
struct Expected {
    // A 128-byte task record in little-endian order: type at 0, flags at 2 and length at 3, then
    // delay, cycle and rounds as 16-bit values at 4, 6 and 8. The identifier word sits at 12,
    // pattern parameters at 16 to 31 and the payload from 64. Bytes 1 and 10 are written as 1 for
    // every record.
    uint8_t raw[128]{};
    Expected(uint8_t type, uint8_t flags, uint8_t length, uint16_t delay, uint16_t cycle, uint16_t rounds,
             uint32_t id_word) {
        raw[0] = type;
        raw[1] = 1;
        raw[2] = flags;
        raw[3] = length;
        u16(4, delay);
        u16(6, cycle);
        u16(8, rounds);
        u16(10, 1);
        u32(12, id_word);
    }
    // Low byte first, so a delay of 250 at offset 4 gives FA 00.
    void u16(int off, uint16_t v) {
        raw[off] = static_cast<uint8_t>(v);
        raw[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    void u32(int off, uint32_t v) {
        for (int i = 0; i < 4; i++) raw[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    Expected& payload(std::vector<uint8_t> b) {
        std::memcpy(raw + 64, b.data(), b.size());
        return *this;
    }
};

// Two uppercase hex digits per byte, with a newline after every 16th, so a failed comparison shows
// the record as rows and the differing row stands out.
std::string hexdump(const uint8_t* p, int n) {
    std::string s;
    char b[4];
    for (int i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
        if (i % 16 == 15) s += '\n';
    }
    return s;
}

class TxTaskOptions : public ::testing::Test {
protected:
    // Text format makes errors plain stderr lines that the refusal cases search for.
    void SetUp() override { g_config.format = ZMCLI_FORMAT_TEXT; }
    // The record for the options, or the error printed.
    bool build(std::vector<std::string> words, ZM_TxTaskTypeDef* out, std::string* error) {
        Args a(std::move(words));
        ZMCLI_TxTaskSpec spec;
        ::testing::internal::CaptureStderr();
        // Stderr is captured across the parse so notes and errors reach the caller. The record is
        // built only when the options are accepted.
        const int rc = zmcli_txtask_spec_from_options(a.argc(), a.argv(), &spec, nullptr);
        *error = ::testing::internal::GetCapturedStderr();
        if (rc != 0) return false;
        zmcli_build_can_task(&spec, out);
        return true;
    }
};

TEST_F(TxTaskOptions, RecordsForEachPatternFlagsAndLayout) {
    // The extended encoding puts identifier bits 18-28 in the low 11 bits of the word and bits
    // 0-17 above them, as the next line checks.
    const uint32_t ext_word = ZM_CanIdEncode(0x18DAF110, 1);
    ASSERT_EQ(ext_word, ((0x18DAF110u >> 18) & 0x7FF) | ((0x18DAF110u & 0x3FFFF) << 11));
    // Per the rows, no --data gives length 8 with a zero payload, and missing rounds give 0xFFFF.
    // --id and --count act like --message and --rounds, and --data= gives length 0. ide sets 0x01
    // and rtr 0x02, brs alone sets the same 0x0C as fdf+brs, and esi adds 0x10. Extended
    // identifiers go through ZM_CanIdEncode, while standard ones are stored as given.
    struct Case {
        std::vector<std::string> words;
        Expected want;
    } cases[] = {
        {{"--message=0x123", "--cycle=100"}, Expected(1, 0, 8, 0, 100, 0xFFFF, 0x123)},
        {{"--id=0x123", "--cycle=10", "--delay=250", "--rounds=7", "--data=01 02 03"},
         Expected(1, 0, 3, 250, 10, 7, 0x123).payload({1, 2, 3})},
        {{"--message=0x18DAF110", "--flags=ide", "--cycle=20", "--data="}, Expected(1, 1, 0, 0, 20, 0xFFFF, ext_word)},
        {{"--message=0x7FF", "--cycle=65535", "--count=65534", "--flags=rtr"},
         Expected(1, 2, 8, 0, 65535, 65534, 0x7FF)},
        {{"--message=0x100", "--cycle=5", "--flags=fdf+brs", "--data=00 11 22 33 44 55 66 77 88 99 AA BB"},
         Expected(1, 0x0C, 12, 0, 5, 0xFFFF, 0x100).payload({0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                                              0xAA, 0xBB})},
        {{"--message=0x200", "--cycle=1", "--flags=brs"}, Expected(1, 0x0C, 8, 0, 1, 0xFFFF, 0x200)},
        {{"--message=0x200", "--cycle=1", "--flags=esi+ide"}, Expected(1, 0x11, 8, 0, 1, 0xFFFF, ZM_CanIdEncode(0x200, 1))},
    };
    for (auto& c : cases) {
        ZM_TxTaskTypeDef got;
        std::string err;
        ASSERT_TRUE(build(c.words, &got, &err)) << c.words[0] << ": " << err;
        EXPECT_EQ(hexdump(got.raw, 128), hexdump(c.want.raw, 128)) << c.words[0] << " " << c.words[1];
    }

    // Pattern parameters at 16..31.
    struct Pattern {
        std::vector<std::string> words;
        std::vector<std::pair<int, uint32_t>> u32s; // offset, value
        std::vector<std::pair<int, uint8_t>> bytes;
        uint8_t type;
    } patterns[] = {
        {{"--type=incdata", "--inc-startbit=8", "--inc-nbits=16", "--inc-min=0x10", "--inc-max=0x1000", "--inc-step=3"},
         {{20, 0x10}, {24, 0x1000}, {28, 3}}, {{16, 8}, {17, 0}, {18, 16}, {19, 0}}, 2},
        {{"--type=incdata"}, {{20, 0}, {24, 0xFFFFFFFF}, {28, 1}}, {{16, 0}, {18, 32}}, 2},
        // Field maximum follows the width.
        {{"--type=incdata", "--inc-nbits=8"}, {{24, 0xFF}}, {{18, 8}}, 2},
        {{"--type=incid"}, {{16, 0}, {20, 0x7FF}, {24, 1}, {28, 0}}, {}, 3},
        {{"--type=incid", "--inc-min=0x100", "--inc-max=0x1FF", "--inc-step=0x10"},
         {{16, 0x100}, {20, 0x1FF}, {24, 0x10}}, {}, 3},
        {{"--type=random", "--inc-startbit=0", "--inc-nbits=12", "--inc-min=010", "--inc-max=0xABC"},
         {{20, 8}, {24, 0xABC}, {28, 0}}, {{18, 12}}, 4},
        {{"--type=randomdata"}, {{24, 0xFFFFFFFF}}, {}, 4},
        {{"--type=randomid"}, {{16, 0}, {20, 0}, {24, 0}, {28, 0}}, {}, 5},
        {{"--type=fixed", "--inc-min=5"}, {{16, 0}, {20, 0}, {24, 0}, {28, 0}}, {}, 1},
    };
    for (auto& p : patterns) {
        std::vector<std::string> words = {"--message=0x50", "--cycle=10"};
        words.insert(words.end(), p.words.begin(), p.words.end());
        ZM_TxTaskTypeDef got;
        std::string err;
        ASSERT_TRUE(build(words, &got, &err)) << p.words[0] << ": " << err;
        EXPECT_EQ(got.raw[0], p.type) << p.words[0];
        for (auto [off, v] : p.u32s) {
            uint32_t have;
            std::memcpy(&have, got.raw + off, 4);
            EXPECT_EQ(have, v) << p.words[0] << " offset " << off;
        }
        for (auto [off, v] : p.bytes) EXPECT_EQ(got.raw[off], v) << p.words[0] << " offset " << off;
        // Bytes 32 to 63 stay zero for every pattern.
        for (int i = 32; i < 64; i++) ASSERT_EQ(got.raw[i], 0) << i;
    }
}

TEST_F(TxTaskOptions, RefusalsInsteadOfTruncatedOrZeroValues) {
    // Each row gives options and a fragment of the expected error, so a bad value is refused by
    // name instead of being clipped or zeroed into the record. For example, --inc-startbit=40 with
    // the default width of 32 reaches bit 71, past the 64 bits of an 8-byte payload. An 8-bit
    // width caps --inc-max at 0xFF.
    struct Case {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"--cycle=10"}, "--message is required"},
        {{"--message=0x10"}, "--cycle is required"},
        {{"--message=0x20000000", "--cycle=10", "--flags=ide"}, "Invalid message ID: 0x20000000 (above 0x1FFFFFFF"},
        {{"--message=999999999999999999999", "--cycle=10"}, "above 0x1FFFFFFF"},
        {{"--message=0x18DAF110", "--cycle=10"}, "does not fit 11 bits; add --flags=ide"},
        {{"--message=2048", "--cycle=10"}, "Message ID 0x800 does not fit 11 bits"},
        {{"--message=0x1G", "--cycle=10"}, "Invalid message ID: 0x1G"},
        {{"--message=-5", "--cycle=10"}, "Invalid message ID: -5"},
        {{"--message=0x10", "--id=0x11", "--cycle=10"}, "--message=0x10 and --id=0x11 disagree"},
        {{"--message=0x10", "--cycle=1O"}, "--cycle=1O is not a whole number from 0 to 65535"},
        {{"--message=0x10", "--cycle=65536"}, "--cycle=65536 is not a whole number"},
        {{"--message=0x10", "--cycle=-1"}, "--cycle=-1 is not a whole number"},
        {{"--message=0x10", "--cycle=0x10"}, "--cycle=0x10 is not a whole number"},
        {{"--message=0x10", "--cycle=10", "--delay=5.5"}, "--delay=5.5 is not a whole number"},
        {{"--message=0x10", "--cycle=10", "--rounds=0"}, "--rounds=0 is not a whole number from 1 to 65534"},
        {{"--message=0x10", "--cycle=10", "--rounds=65535"}, "--rounds=65535 is not a whole number"},
        {{"--message=0x10", "--cycle=10", "--rounds=3", "--count=4"}, "--rounds=3 and --count=4 disagree"},
        {{"--message=0x10", "--cycle=10", "--type=incdata", "--inc-nbits=33"}, "--inc-nbits=33 is not a whole number"},
        {{"--message=0x10", "--cycle=10", "--type=incdata", "--inc-nbits=0"}, "--inc-nbits=0 is not"},
        {{"--message=0x10", "--cycle=10", "--type=incdata", "--inc-max=0x100000000"}, "--inc-max=0x100000000 is not"},
        {{"--message=0x10", "--cycle=10", "--type=incdata", "--inc-nbits=8", "--inc-max=0x100"},
         "must fit the field (at most 0xFF)"},
        {{"--message=0x10", "--cycle=10", "--type=incdata", "--inc-min=9", "--inc-max=8"}, "is above --inc-max"},
        {{"--message=0x10", "--cycle=10", "--type=incdata", "--inc-step=0"}, "--inc-step=0 is not"},
        {{"--message=0x10", "--cycle=10", "--type=incdata", "--inc-startbit=40"}, "does not fit the 8-byte payload"},
        {{"--message=0x10", "--cycle=10", "--type=incid", "--inc-max=0x800"}, "above 0x7FF need --flags=ide"},
        {{"--message=0x10", "--cycle=10", "--type=sawtooth"}, "Unknown TX task type: sawtooth"},
        {{"--message=0x10", "--cycle=10", "--flags=ide+ext"}, "Unknown flag 'ext'"},
        {{"--message=0x10", "--cycle=10", "--data=00 01 02 03 04 05 06 07 08"}, "a classic frame carries at most 8"},
    };
    for (auto& c : cases) {
        ZM_TxTaskTypeDef got;
        std::string err;
        // Every row must fail and print text containing its fragment.
        EXPECT_FALSE(build(c.words, &got, &err)) << c.words[0];
        EXPECT_NE(err.find(c.error), std::string::npos) << "got: " << err << " want: " << c.error;
    }
}

TEST_F(TxTaskOptions, DecimalIdentifierNoteNamesTheOptionUsed) {
    ZM_TxTaskTypeDef got;
    std::string err;
    // The note names --id, the option actually given, and the decimal value lands unchanged in the
    // identifier word at offset 12.
    ASSERT_TRUE(build({"--id=100", "--cycle=10"}, &got, &err));
    EXPECT_EQ(err, "NOTE: --id=100 parsed as decimal (100). Use 0x prefix for hex.\n");
    uint32_t id;
    std::memcpy(&id, got.raw + 12, 4);
    EXPECT_EQ(id, 100u);
}

TEST(BoundedNumbers, BasesAndLimits) {
    // auto_base 0 reads decimal only, while 1 also accepts 0x hex and leading-zero octal, so 08 is
    // refused. Values above max, spaces, signs, empty text and 2^64 are refused.
    struct Case {
        const char* text;
        int auto_base;
        uint64_t max;
        int rc;
        uint64_t value;
    } cases[] = {
        {"10", 0, 100, 0, 10},   {"0x10", 1, 100, 0, 16}, {"010", 1, 100, 0, 8},   {"010", 0, 100, 0, 10},
        {"0", 1, 100, 0, 0},     {"101", 0, 100, -1, 0},  {"0x", 1, 100, -1, 0},   {" 1", 0, 100, -1, 0},
        {"+1", 0, 100, -1, 0},   {"1 ", 0, 100, -1, 0},   {"08", 1, 100, -1, 0},   {"", 0, 100, -1, 0},
        {"18446744073709551616", 0, ~0ull, -1, 0},
    };
    for (auto& c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(zmcli_parse_bounded(c.text, c.auto_base, c.max, &v), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(RouteRecord, Layout) {
    // hexdump ends a full 16-byte row with a newline, so the expected line gains one before
    // comparing.
    struct Case {
        uint8_t type, source;
        uint16_t dest;
        int64_t id;
        int flags;
        const char* hex;
    } cases[] = {
        {1, 0, 1, -1, -1, "01000100000000000000000000000000"},
        {1, 2, 3, 0x100, -1, "0102030000000000FFFFFF1F00010000"},
        {2, 0, 0x0E, -1, 0x01, "02000E000000FF010000000000000000"},
        {1, 1, 0, 0x18DAF110, 0x09, "010100000000FF09FFFFFF1F10F1DA18"},
    };
    for (auto& c : cases) {
        ZM_MessageRouteTypeDef r;
        zmcli_build_route(&r, c.type, c.source, c.dest, c.id, c.flags);
        EXPECT_EQ(hexdump(r.raw, 16), std::string(c.hex) + "\n") << c.hex;
    }
}

// The UID is copied as 12 bytes only when given and stays zero otherwise. The serial relies on the
// zero fill for its end.
ZM_ChannelInfoTypeDef entry(const char* sn, const char* uid, uint8_t port) {
    ZM_ChannelInfoTypeDef e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.sn, sn, std::strlen(sn));
    if (uid != nullptr) std::memcpy(e.uid, uid, 12);
    e.port = port;
    return e;
}

TEST(DeviceIdentity, SamePhysicalDevice) {
    // Per the rows, UIDs compare without regard to case, and two different UIDs mean two devices
    // even under one serial. When either side lacks a UID, the serials decide.
    struct Case {
        ZM_ChannelInfoTypeDef a, b;
        int same;
    } cases[] = {
        {entry("10356", "5A4D00000001", 0), entry("10356", "5a4d00000001", 1), 1},
        {entry("10356", "5A4D00000001", 0), entry("10356", "5A4D00000002", 0), 0}, // one serial, two devices
        {entry("10356", nullptr, 0), entry("10356", nullptr, 1), 1},
        {entry("10356", "5A4D00000001", 0), entry("10356", nullptr, 1), 1},
        {entry("10356", nullptr, 0), entry("10357", nullptr, 1), 0},
    };
    for (auto& c : cases) EXPECT_EQ(zmcli_device_same_physical(&c.a, &c.b), c.same);
}

TEST(DeviceReset, SelectorsMustAgree) {
    g_config.format = ZMCLI_FORMAT_TEXT;
    // Selectors are added in order. A serial without a port merges with one that has a port and
    // keeps that port in either order, and repeats are accepted. Two different ports, two serials,
    // or a serial against a UID conflict, while a UID matches regardless of case.
    struct Case {
        std::vector<const char*> selectors;
        const char* error; // nullptr: accepted
        int port;          // the port kept
    } cases[] = {
        {{"10356/0", "10356/1"}, "Conflicting device selectors '10356/0' and '10356/1'", 0},
        {{"10356", "10356/1"}, nullptr, 1},
        {{"10356/1", "10356"}, nullptr, 1},
        {{"10356/1", "10356/1"}, nullptr, 1},
        {{"10356", "10357"}, "Conflicting device selectors '10356' and '10357'", 0},
        {{"ABCDEF123456", "abcdef123456/2"}, nullptr, 2},
        {{"10356", "ABCDEF123456"}, "Conflicting device selectors", 0},
        {{"123"}, "Invalid device selector '123'; use a 4-6 digit serial", 0},
        {{"10356/8"}, "Invalid device selector '10356/8'", 0},
    };
    for (auto& c : cases) {
        ZMCLI_ResetSelector sel;
        std::memset(&sel, 0, sizeof sel);
        ::testing::internal::CaptureStderr();
        int rc = 0;
        // Adding stops at the first refusal, whose message stays in the captured text.
        for (const char* s : c.selectors)
            if ((rc = zmcli_reset_add_selector(&sel, s)) != 0) break;
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.error == nullptr) {
            EXPECT_EQ(rc, 0) << c.selectors[0] << " " << err;
            EXPECT_EQ(sel.port, c.port) << c.selectors[0];
        } else {
            EXPECT_EQ(rc, -1) << c.selectors[0];
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
    }
}

// Counts its calls and reports the daemon as running, so any option set that passes parsing ends
// in the exclusive-access refusal.
int g_daemon_probes = 0;
int daemon_up() {
    g_daemon_probes++;
    return 1;
}

TEST(DeviceReset, OptionErrorsComeBeforeTheHardware) {
    g_config.format = ZMCLI_FORMAT_TEXT;
    // Every row exits with 1. The probe is called once when the error is the daemon refusal and
    // never for option errors, so parsing finishes before the hardware check. Timeouts must be
    // whole milliseconds from 1000 to 60000, so 1e4 is refused. --timeout and --device take the
    // next word when given without =, but an option-like word is not taken as a selector.
    struct Case {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"--bogus"}, "Unknown device reset option '--bogus'"},
        {{"--device"}, "--device requires a device selector"},
        {{"--channel", "--timeout=2000"}, "--channel requires a device selector"},
        {{"--timeout"}, "--timeout requires milliseconds"},
        {{"--timeout=999"}, "--timeout must be between 1000 and 60000 milliseconds"},
        {{"--timeout=60001"}, "--timeout must be between 1000 and 60000 milliseconds"},
        {{"--timeout=1e4"}, "--timeout must be between 1000 and 60000 milliseconds"},
        {{"--timeout=2000", "--timeout", "3000"}, "Conflicting --timeout values"},
        {{"10356/0", "--device=10356/1"}, "Conflicting device selectors"},
        // Accepted options reach the daemon check, which refuses.
        {{"--timeout=1000", "--device", "10356"}, "device reset requires exclusive hardware access; stop the daemon first"},
        {{"--timeout=60000", "--channel=10356/1", "10356"}, "stop the daemon first"},
    };
    for (auto& c : cases) {
        Args a(c.words);
        g_daemon_probes = 0;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(zmcli_device_reset_probe(a.argc(), a.argv(), daemon_up), 1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.error), std::string::npos) << c.words[0] << ": " << err;
        // Only rows whose error mentions the daemon passed every option check.
        const bool reached_probe = std::strstr(c.error, "daemon") != nullptr;
        EXPECT_EQ(g_daemon_probes, reached_probe ? 1 : 0) << c.words[0];
    }
}

} // namespace
