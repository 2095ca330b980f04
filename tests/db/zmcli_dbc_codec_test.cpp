/*
 * Checks the DBC codec from the bit level up: Intel and Motorola extraction and insertion,
 * raw-to-physical conversion both ways with rounding and range refusal, message lookup and
 * multiplexing, encoding into a 64-byte payload, JSON decoding with escaping and bounded output,
 * the file resolver's error texts, and the parse cache's eviction. Most tests are case tables
 * whose expected values are traced through the codec's arithmetic. The raw-level helpers are
 * tested on their own. The file-level tests load `powertrain.dbc` or small DBC texts written to
 * temporary files, which each test removes itself. The final test round-trips every signal of the
 * shared public fixtures and skips when they are absent.
 */
#include "engines/db/zmcli_dbc_codec.h"

#include "base/zmcli_json.h"
#include "engines/db/dbciterator.h"
#include "tests/db/dbc_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace zmdb;

namespace {

// Builds a signal with only the fields the codec reads; `sign` 1 means signed and 0 unsigned, and
// every other field keeps its default.
Signal make_signal(const char* name, uint16_t start, uint16_t length, ByteOrder order, int sign = 0, double factor = 1,
                   double offset = 0) {
    Signal s;
    s.name = name;
    s.start_bit = start;
    s.length = length;
    s.byte_order = order;
    s.sign = sign;
    s.factor = factor;
    s.offset = offset;
    return s;
}

// Passes the start bit in both bit positions, as every extraction call in this suite does.
uint64_t extract(const Signal& s, const std::vector<uint8_t>& data) {
    return zmcli_dbc_extract_raw(data.data(), data.size(), s.start_bit, s.length, s.byte_order, s.start_bit);
}

// The text counts as valid JSON when the tokenizer returns a positive token count within 512
// tokens; a larger document would fail here even if well formed.
bool json_valid(const char* text) {
    ZMCLI_JsonToken tokens[512];
    return zmcli_json_parse(text, tokens, 512) > 0;
}

} // namespace

TEST(DbcCodec, ExtractsIntelAndMotorolaBits) {
    struct Case {
        const char* what;
        Signal signal;
        std::vector<uint8_t> data;
        uint64_t raw;
    } cases[] = {
        {"intel 12 bits at 4", make_signal("a", 4, 12, LITTLE_ENDIAN_ORDER), {0x30, 0x12}, 0x123},
        {"motorola 16 bits at 7", make_signal("b", 7, 16, BIG_ENDIAN_ORDER), {0x12, 0x34}, 0x1234},
        {"motorola 16 bits at 15", make_signal("c", 15, 16, BIG_ENDIAN_ORDER), {0xFF, 0x12, 0x34}, 0x1234},
        {"motorola 12 bits at 3 spans two bytes", make_signal("d", 3, 12, BIG_ENDIAN_ORDER), {0x0A, 0xBC}, 0xABC},
        {"intel 64 bits",
         make_signal("e", 0, 64, LITTLE_ENDIAN_ORDER),
         {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01},
         0x0123456789ABCDEFull},
        {"motorola 64 bits",
         make_signal("f", 7, 64, BIG_ENDIAN_ORDER),
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
         0x0123456789ABCDEFull},
        {"intel in the last byte of 64", make_signal("g", 504, 8, LITTLE_ENDIAN_ORDER), std::vector<uint8_t>(64, 0x5A),
         0x5A},
        {"bits past the data read as zero", make_signal("h", 4, 12, LITTLE_ENDIAN_ORDER), {0x30}, 0x3},
        {"motorola past the data", make_signal("i", 7, 16, BIG_ENDIAN_ORDER), {0x12}, 0x1200},
        {"motorola ending at bit 511", make_signal("j", 503, 16, BIG_ENDIAN_ORDER), std::vector<uint8_t>(64, 0xFF),
         0xFFFF},
        {"motorola beyond bit 511", make_signal("k", 499, 16, BIG_ENDIAN_ORDER), std::vector<uint8_t>(64, 0xFF),
         0xFFF0},
    };
    // Worked traces: Intel 12 bits at 4 over 0x30,0x12 reads the word 0x1230 and shifts it right
    // by 4 to get 0x123. Motorola 12 bits at 3 takes bits 3..0 of byte 0 (0xA) and then all of
    // byte 1 (0xBC). Start 504 is byte 63. Motorola start 499 is bit 3 of byte 62: four bits come
    // from it, eight from byte 63, and four lie beyond bit 511 and read as zero, giving 0xFFF0.
    for (const Case& c : cases) EXPECT_EQ(extract(c.signal, c.data), c.raw) << c.what;

    // Only `big[0]` is 0xFF; the rest are zero. The four calls show that null data, length 0,
    // length 65 and a buffer longer than 64 bytes all yield 0.
    uint8_t big[65] = {0xFF};
    EXPECT_EQ(zmcli_dbc_extract_raw(nullptr, 8, 0, 8, LITTLE_ENDIAN_ORDER, 0), 0u);
    EXPECT_EQ(zmcli_dbc_extract_raw(big, 8, 0, 0, LITTLE_ENDIAN_ORDER, 0), 0u);
    EXPECT_EQ(zmcli_dbc_extract_raw(big, 8, 0, 65, LITTLE_ENDIAN_ORDER, 0), 0u);
    EXPECT_EQ(zmcli_dbc_extract_raw(big, 65, 0, 8, LITTLE_ENDIAN_ORDER, 0), 0u);
}

TEST(DbcCodec, RawToPhysical) {
    struct Case {
        uint64_t raw;
        double factor, offset;
        int is_signed;
        uint32_t length;
        double physical;
    } cases[] = {
        {0xFF, 0.5, 10, 1, 8, 9.5},
        {0xFF, 0.5, 10, 0, 8, 137.5},
        {0x800, 1, 0, 1, 12, -2048},
        {0x7FF, 1, 0, 1, 12, 2047},
        {1, 1, 0, 1, 1, -1},
        {0xFFFFFFFFFFFFFFFFull, 1, 0, 1, 64, -1},
        {0xFFFFFFFFFFFFFFFFull, 1, 0, 0, 64, 18446744073709551615.0}, // unsigned stays positive
        {0x8000000000000000ull, 1, 0, 1, 64, -9223372036854775808.0},
    };
    // Traces: 0xFF signed in 8 bits is -1, so -1*0.5+10 = 9.5, while unsigned it is 255*0.5+10 =
    // 137.5. A 1-bit signed raw 1 is -1, and 0x800 in 12 signed bits is -2048.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(zmcli_dbc_raw_to_physical(c.raw, c.factor, c.offset, c.is_signed, c.length), c.physical)
            << std::hex << c.raw << " len " << std::dec << c.length;
}

TEST(DbcCodec, PhysicalToRawRoundsAndCuts) {
    struct Case {
        Signal signal;
        double physical;
        uint64_t raw;
    } cases[] = {
        {make_signal("a", 0, 16, LITTLE_ENDIAN_ORDER, 0, 0.25), 1500, 6000},
        {make_signal("b", 0, 8, LITTLE_ENDIAN_ORDER, 1), 2.5, 3},
        {make_signal("c", 0, 8, LITTLE_ENDIAN_ORDER, 1), -2.5, 0xFD},
        {make_signal("d", 0, 8, LITTLE_ENDIAN_ORDER, 1, 0.5, 10), 9.5, 0xFF},
        {make_signal("e", 0, 64, LITTLE_ENDIAN_ORDER, 0), 18446744073709549568.0, 0xFFFFFFFFFFFFF800ull},
        {make_signal("f", 0, 64, LITTLE_ENDIAN_ORDER, 1), -9223372036854775808.0, 0x8000000000000000ull},
        // The edges of each range are kept.
        {make_signal("g", 0, 8, LITTLE_ENDIAN_ORDER, 0), 255.4, 0xFF},
        {make_signal("h", 0, 8, LITTLE_ENDIAN_ORDER, 1), -128, 0x80},
        {make_signal("i", 0, 8, LITTLE_ENDIAN_ORDER, 1), 127, 0x7F},
        {make_signal("j", 0, 16, LITTLE_ENDIAN_ORDER, 0, -0.5), -32767.5, 0xFFFF},
        // 2^63 - 1 is no double: its nearest value is the top of the range.
        {make_signal("k", 0, 63, LITTLE_ENDIAN_ORDER, 0), 9223372036854775807.0, 0x7FFFFFFFFFFFFFFFull},
    };
    // Traces: 1500/0.25 = 6000. 2.5 rounds to 3 and -2.5 to -3, which cut to 8 bits is 0xFD.
    // (9.5-10)/0.5 = -1 gives 0xFF. -32767.5/-0.5 = 65535 gives 0xFFFF. 18446744073709549568 is
    // 2^64-2048, the largest double below 2^64.
    for (const auto& c : cases) {
        uint64_t raw = 0;
        char error[128] = "";
        ASSERT_TRUE(zmcli_dbc_physical_to_raw(c.signal, c.physical, &raw, error, sizeof error)) << c.signal.name;
        EXPECT_EQ(raw, c.raw) << c.signal.name;
    }
}

TEST(DbcCodec, PhysicalToRawRefusesValuesThatDoNotFit) {
    struct Case {
        const char* what;
        Signal signal;
        double physical;
    } cases[] = {
        {"nan", make_signal("s", 0, 16, LITTLE_ENDIAN_ORDER), std::nan("")},
        {"infinity", make_signal("s", 0, 16, LITTLE_ENDIAN_ORDER), INFINITY},
        {"minus infinity", make_signal("s", 0, 16, LITTLE_ENDIAN_ORDER), -INFINITY},
        {"factor 0", make_signal("s", 0, 16, LITTLE_ENDIAN_ORDER, 0, 0.0), 1},
        {"huge", make_signal("s", 0, 16, LITTLE_ENDIAN_ORDER), 1e300},
        {"2^63 in a signed signal", make_signal("s", 0, 64, LITTLE_ENDIAN_ORDER, 1), 9223372036854775808.0},
        {"2^64 in an unsigned signal", make_signal("s", 0, 64, LITTLE_ENDIAN_ORDER), 18446744073709551616.0},
        {"tiny factor", make_signal("s", 0, 16, LITTLE_ENDIAN_ORDER, 0, 1e-300), 1e10},
        // Values the signal's bits cannot hold: they used to wrap silently.
        {"99999999 into 16 bits", make_signal("s", 0, 16, LITTLE_ENDIAN_ORDER), 99999999},
        {"one past an unsigned 8-bit range", make_signal("s", 0, 8, LITTLE_ENDIAN_ORDER), 255.5},
        {"negative into unsigned", make_signal("s", 0, 8, LITTLE_ENDIAN_ORDER), -1},
        {"one past a signed 8-bit range", make_signal("s", 0, 8, LITTLE_ENDIAN_ORDER, 1), 128},
        {"one below a signed 8-bit range", make_signal("s", 0, 8, LITTLE_ENDIAN_ORDER, 1), -129},
        {"scaled past the range", make_signal("s", 0, 16, LITTLE_ENDIAN_ORDER, 0, 0.25), 16384},
        {"negative factor", make_signal("s", 0, 16, LITTLE_ENDIAN_ORDER, 0, -0.5), 1},
        {"one bit", make_signal("s", 0, 1, LITTLE_ENDIAN_ORDER), 2},
    };
    for (const auto& c : cases) {
        // The sentinel 12345 proves that a refused value leaves the output untouched.
        uint64_t raw = 12345;
        char error[160] = "";
        EXPECT_FALSE(zmcli_dbc_physical_to_raw(c.signal, c.physical, &raw, error, sizeof error)) << c.what;
        EXPECT_EQ(raw, 12345u) << c.what;
        // The signal is named "s", so the error text must contain it and must be more than a bare
        // code. Traces: 1e10/1e-300 overflows to infinity, 16384/0.25 = 65536 is one past 16 bits,
        // and 1/-0.5 = -2 is negative for an unsigned signal.
        EXPECT_NE(std::strstr(error, "s"), nullptr) << c.what << ": " << error;
        EXPECT_GT(std::strlen(error), 10u) << c.what;
    }
}

// Writing a random signal into a random frame reads back the same raw value
// and leaves every other bit alone.
TEST(DbcCodec, InsertThenExtractRoundTripsWithoutTouchingOtherBits) {
    // A fixed seed keeps the 20000 random cases the same on every run.
    std::mt19937_64 rng(7);
    for (int iter = 0; iter < 20000; ++iter) {
        ByteOrder order = (rng() & 1) ? LITTLE_ENDIAN_ORDER : BIG_ENDIAN_ORDER;
        uint32_t length = 1 + rng() % 64;
        uint32_t start;
        if (order == LITTLE_ENDIAN_ORDER) {
            // An Intel signal starts at its LSB, so start plus length must stay within 512 bits.
            start = rng() % (512 - length + 1);
        } else {
            // The Motorola start bit is the MSB: position p = start's position.
            uint32_t p = rng() % (512 - length + 1);
            // The sequential position p counts from bit 7 of byte 0 down, so p is mirrored within
            // its byte. For example, p = 10 lies in byte 1 at offset 2, giving start 8+7-2 = 13.
            start = 8 * (p / 8) + 7 - (p % 8);
        }
        uint64_t raw = rng();
        // A random raw is cut to the signal's width; the shift is skipped at 64, where shifting by
        // the full width would be undefined.
        if (length < 64) raw &= (uint64_t{1} << length) - 1;
        std::vector<uint8_t> before(64), after;
        for (auto& b : before) b = static_cast<uint8_t>(rng());
        after = before;
        // A full in-range insert must report exactly `length` bits written.
        int bits = insert_signal_raw(after.data(), 64, start, length, order, start, raw);
        ASSERT_EQ(bits, static_cast<int>(length));
        ASSERT_EQ(zmcli_dbc_extract_raw(after.data(), 64, start, length, order, start), raw)
            << "start " << start << " length " << length << " order " << order;
        int changed_outside = 0;
        for (int bit = 0; bit < 512; ++bit) {
            bool b0 = (before[bit / 8] >> (bit % 8)) & 1, b1 = (after[bit / 8] >> (bit % 8)) & 1;
            if (b0 == b1) continue;
            // A changed bit must belong to the signal.
            std::vector<uint8_t> mask(64, 0);
            // Inserting all ones into a zeroed frame yields a mask of exactly the signal's bits,
            // against which each changed bit is checked.
            insert_signal_raw(mask.data(), 64, start, length, order, start, ~uint64_t{0});
            if (!((mask[bit / 8] >> (bit % 8)) & 1)) ++changed_outside;
        }
        ASSERT_EQ(changed_outside, 0);
    }
}

TEST(DbcCodec, InsertStopsAtTheBufferLength) {
    uint8_t buf[4] = {0, 0, 0xAA, 0xAA};
    // Only 2 bytes are in range, so a 16-bit Intel signal at bit 8 fills byte 1 with 8 bits, and
    // byte 2 keeps its 0xAA.
    int bits = insert_signal_raw(buf, 2, 8, 16, LITTLE_ENDIAN_ORDER, 8, 0xFFFF);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(buf[1], 0xFF);
    EXPECT_EQ(buf[2], 0xAA);
    // Motorola start 15 is the MSB of byte 1. Its second byte would be byte 2, which lies beyond
    // the length of 2, so only byte 1 is cleared.
    bits = insert_signal_raw(buf, 2, 15, 16, BIG_ENDIAN_ORDER, 15, 0);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2], 0xAA);
}

class DbcFileTest : public ::testing::Test {
  protected:
    // Uses EXPECT rather than ASSERT because this helper returns a value; each caller asserts on
    // the result itself.
    static std::shared_ptr<const DbcLoadedFile> file() {
        char error[256];
        std::shared_ptr<const DbcLoadedFile> f = resolve_dbc(db_test_data("powertrain.dbc").c_str(), error);
        EXPECT_NE(f, nullptr) << error;
        return f;
    }
};

TEST_F(DbcFileTest, FindsMessagesByIdentifierOrName) {
    std::shared_ptr<const DbcLoadedFile> f = file();
    ASSERT_NE(f, nullptr);
    struct Case {
        const char* selector;
        const char* name; // nullptr: not found
        bool note;
    } cases[] = {
        {"100", "EngineData", true},         {"0x64", "EngineData", false}, {"0X64", "EngineData", false},
        {"EngineData", "EngineData", false}, {"0x400", "Diag", false},      {"400", nullptr, true},
        {"2147484672", "Diag", false},       {"0x300", "FdStatus", false},  {"0x64zz", nullptr, false},
        {"Engine", nullptr, false},          {"", nullptr, false},          {"-100", nullptr, false},
    };
    for (const Case& c : cases) {
        // Lookup notes go to stderr, so stderr is captured per selector to check that a note
        // appears only for decimal selectors.
        testing::internal::CaptureStderr();
        const Message* m = find_message(*f, c.selector);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.name == nullptr) {
            EXPECT_EQ(m, nullptr) << c.selector;
        } else {
            ASSERT_NE(m, nullptr) << c.selector;
            // 2147484672 is 2^31 + 0x400. Following the DBC convention of bit 31 marking an
            // extended identifier, it finds Diag, which the JSON test shows as extended. The
            // decimal 400 (0x190) finds nothing but still gets the note.
            EXPECT_EQ(m->name, c.name) << c.selector;
        }
        if (c.note)
            EXPECT_EQ(err, std::string("NOTE: --message=") + c.selector + " parsed as decimal (" + c.selector +
                               "). Use 0x prefix for hex.\n");
        else
            EXPECT_EQ(err, "") << c.selector;
    }
}

TEST_F(DbcFileTest, MultiplexedSignalsFollowTheMultiplexor) {
    std::shared_ptr<const DbcLoadedFile> f = file();
    ASSERT_NE(f, nullptr);
    const Message* diag = find_message(*f, "Diag");
    ASSERT_NE(diag, nullptr);
    auto names = [&](std::vector<uint8_t> data) {
        std::vector<DbcDecodedSignal> out;
        zmcli_dbc_decode_message(*diag, data.data(), data.size(), out);
        std::string joined;
        for (auto& d : out) joined += d.signal->name + " ";
        return joined;
    };
    // The first byte selects the multiplexed signal: 1 adds Pressure, 2 adds Voltage, and 7
    // matches neither, leaving only Mode.
    EXPECT_EQ(names({1, 0x10, 0x27}), "Mode Pressure ");
    EXPECT_EQ(names({2, 0x18, 0xFC}), "Mode Voltage ");
    EXPECT_EQ(names({7, 0, 0}), "Mode ");

    // Without a multiplexor a multiplexed signal is never present.
    Message orphan = *diag;
    // Erasing the first signal (Mode) leaves a message with no multiplexor, so its multiplexed
    // signals cannot be active for any data.
    orphan.signals.erase(orphan.signals.begin());
    std::vector<uint8_t> data = {1, 0x10, 0x27};
    EXPECT_FALSE(signal_is_active(orphan, orphan.signals[0], data.data(), data.size()));
    // With mode byte 1, index 1 is active and index 2 is not, consistent with the names decoded
    // above.
    EXPECT_TRUE(signal_is_active(*diag, diag->signals[1], data.data(), data.size()));
    EXPECT_FALSE(signal_is_active(*diag, diag->signals[2], data.data(), data.size()));
}

TEST_F(DbcFileTest, EncodeToBufferGivesPayloadLengthIdentifierAndFlags) {
    std::string db = db_test_data("powertrain.dbc");
    struct Case {
        const char* message;
        std::vector<const char*> names;
        std::vector<double> values;
        int length;
        uint32_t id, flags;
        std::vector<uint8_t> head;
    } cases[] = {
        {"EngineData",
         {"EngineSpeed", "Temp", "Gear"},
         {2000, 5, 3},
         8,
         0x64,
         0,
         {0x40, 0x1F, 0xF6, 0x03, 0, 0, 0, 0}},
        {"0x400", {"Mode", "Voltage"}, {2, -1}, 8, 0x400, 1, {0x02, 0x18, 0xFC, 0}},
        {"FdStatus", {"Counter"}, {5}, 64, 0x300, 8 | 4, {0x05, 0}},
        {"Odometer",
         {"Total"},
         {18446744073709549568.0},
         8,
         0x200,
         0,
         {0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        uint8_t payload[64];
        // 0xEE fill bytes show which bytes the encoder writes; every byte from the returned length
        // up to 64 must come back zero.
        std::memset(payload, 0xEE, sizeof payload);
        int length = -1;
        uint32_t id = 0, flags = 99;
        ASSERT_EQ(zmcli_dbc_encode_to_buf(c.message, db.c_str(), static_cast<int>(c.names.size()), c.names.data(),
                                          c.values.data(), payload, &length, &id, &flags),
                  0)
            << c.message;
        EXPECT_EQ(length, c.length) << c.message;
        EXPECT_EQ(id, c.id) << c.message;
        EXPECT_EQ(flags, c.flags) << c.message;
        // Traces: 2000 rpm at 0.25 per step is 8000 = 0x1F40, written little-endian as 0x40,0x1F.
        // Voltage -1 becomes raw 64536 = 0xFC18, the same raw the JSON decode reports. Odometer's
        // 2^64-2048 fills all 8 bytes above 0x00,0xF8. Diag's flags are 1, and FdStatus's are 8|4
        // with length 64, matching the JSON's extended, fd and brs fields.
        for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(payload[i], c.head[i]) << c.message << " byte " << i;
        for (int i = length; i < 64; ++i) EXPECT_EQ(payload[i], 0) << c.message << " byte " << i;
    }

}

// Each failure has its own code and a text that names its cause; nothing is
// encoded (an unknown name used to leave its signal at zero, an oversized
// value used to wrap into the signal's bits).
TEST_F(DbcFileTest, EncodeFailuresNameTheirCause) {
    std::string db = db_test_data("powertrain.dbc");
    struct Case {
        const char* message;
        const char* database;
        std::vector<const char*> names;
        std::vector<double> values;
        int rc;
        std::string error;
    } cases[] = {
        {"EngineData", db.c_str(), {"EngineSpeed"}, {1e30}, ZMCLI_DBC_ERR_RANGE,
         "value 1e+30 does not fit signal EngineSpeed (0 to 16383.75 rpm)"},
        {"EngineData", db.c_str(), {"EngineSpeed"}, {99999999}, ZMCLI_DBC_ERR_RANGE,
         "value 99999999 does not fit signal EngineSpeed (0 to 16383.75 rpm)"},
        {"EngineData", db.c_str(), {"Gear", "Temp"}, {1, 74}, ZMCLI_DBC_ERR_RANGE,
         "value 74 does not fit signal Temp (-54 to 73.5 degC)"},
        {"EngineData", db.c_str(), {"Gear"}, {-1}, ZMCLI_DBC_ERR_RANGE, "value -1 does not fit signal Gear (0 to 15)"},
        {"EngineData", db.c_str(), {"EngineSpeed", "NoSuch"}, {1, 1}, ZMCLI_DBC_ERR_SIGNAL,
         "Signal not found: NoSuch (message EngineData has no such signal)"},
        {"EngineData", db.c_str(), {"Speed"}, {NAN}, ZMCLI_DBC_ERR_SIGNAL,
         "Signal not found: Speed (message EngineData has no such signal)"},
        {"EngineData", db.c_str(), {"EngineSpeed"}, {NAN}, ZMCLI_DBC_ERR_RANGE,
         "value nan for signal EngineSpeed is not a finite number"},
        {"Nope", db.c_str(), {"EngineSpeed"}, {1}, ZMCLI_DBC_ERR_MESSAGE, "Message not found: Nope"},
        {"EngineData", "/nonexistent.dbc", {"EngineSpeed"}, {1}, ZMCLI_DBC_ERR_DATABASE,
         "database resource or file was not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        uint8_t payload[64];
        std::memset(payload, 0xEE, sizeof payload);
        int length = -7;
        uint32_t id = 0, flags = 0;
        char error[256] = "";
        // The error text names the signal's range: EngineSpeed tops out at 16383.75 (65535 *
        // 0.25), and 74 exceeds Temp's top of 73.5. Speed with NaN reports the unknown name rather
        // than the NaN, so names are checked before values.
        EXPECT_EQ(zmcli_dbc_encode_to_buf_ex(c.message, c.database, static_cast<int>(c.names.size()), c.names.data(),
                                             c.values.data(), payload, &length, &id, &flags, error, sizeof error),
                  c.rc);
        EXPECT_EQ(error, c.error);
        // Length -7 and payload byte 0xEE staying unchanged show that nothing is written on any
        // failure, even when an earlier name in the list was valid.
        EXPECT_EQ(length, -7);
        EXPECT_EQ(payload[0], 0xEE);
        // The variant without an error buffer must return the same code.
        EXPECT_EQ(zmcli_dbc_encode_to_buf(c.message, c.database, static_cast<int>(c.names.size()), c.names.data(),
                                          c.values.data(), payload, &length, &id, &flags),
                  c.rc);
    }
}

TEST_F(DbcFileTest, DecodeToJson) {
    std::string db = db_test_data("powertrain.dbc");
    char out[4096];
    uint8_t data[] = {0x02, 0x18, 0xFC};
    // Voltage raw 64536 is 0xFC18 from bytes 0x18,0xFC and decodes to -1. The 1-byte FdStatus
    // frame gives Counter 0x2A = 42.
    ASSERT_EQ(zmcli_dbc_decode_to_json("0x400", db.c_str(), data, 3, out, sizeof out), 0);
    EXPECT_STREQ(out,
                 "{\"message\":\"Diag\",\"id\":\"0x400\",\"extended\":true,\"fd\":false,\"brs\":false,\"signals\":{"
                 "\"Mode\":{\"raw\":2,\"physical\":2,\"unit\":\"\"},"
                 "\"Voltage\":{\"raw\":64536,\"physical\":-1,\"unit\":\"V\"}}}");
    uint8_t fd[1] = {0x2A};
    ASSERT_EQ(zmcli_dbc_decode_to_json("FdStatus", db.c_str(), fd, 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "{\"message\":\"FdStatus\",\"id\":\"0x300\",\"extended\":false,\"fd\":true,\"brs\":true,"
                      "\"signals\":{\"Counter\":{\"raw\":42,\"physical\":42,\"unit\":\"\"}}}");
    EXPECT_EQ(zmcli_dbc_decode_to_json("Nope", db.c_str(), data, 3, out, sizeof out), ZMCLI_DBC_ERR_MESSAGE);
    // A failed lookup leaves the output an empty string.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(zmcli_dbc_decode_to_json("Diag", "/nonexistent.dbc", data, 3, out, sizeof out), ZMCLI_DBC_ERR_DATABASE);
}

// Names and units from the file may hold quotes, backslashes and control
// characters; the decode JSON stays valid and within any buffer size.
TEST(DbcCodecJson, EscapesFileTextsAndNeverOverrunsTheBuffer) {
    std::string path = write_temp_dbc("escape", "BO_ 1 Q\"uote: 8 N\n"
                                                " SG_ Back\\slash : 0|8@1+ (1,0) [0|1] \"a\"b\" N\n"
                                                " SG_ Tab\tName : 8|8@1+ (1,0) [0|1] \"\\\" N\n"
                                                " SG_ Ctl\x01Name : 16|8@1+ (1,0) [0|1] \"x\" N\n");
    char out[4096];
    uint8_t data[8] = {1, 2, 3};
    ASSERT_EQ(zmcli_dbc_decode_to_json("0x1", path.c_str(), data, 8, out, sizeof out), 0);
    EXPECT_TRUE(json_valid(out)) << out;
    EXPECT_NE(std::strstr(out, "\"Q\\\"uote\""), nullptr) << out;
    EXPECT_NE(std::strstr(out, "\"Back\\\\slash\""), nullptr) << out;
    EXPECT_NE(std::strstr(out, "\"Ctl\\u0001Name\""), nullptr) << out;
    std::size_t full = std::strlen(out);

    // Every size from 1 to 200 past the full length is tried, so each truncation point is hit.
    for (std::size_t size = 1; size <= full + 200; ++size) {
        std::vector<char> buf(size + 16, '#');
        int rc = zmcli_dbc_decode_to_json("0x1", path.c_str(), data, 8, buf.data(), size);
        // 16 guard bytes of '#' past the given size catch any write beyond it.
        for (std::size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "overrun at size " << size;
        if (rc == 0) {
            EXPECT_TRUE(json_valid(buf.data())) << size << ": " << buf.data();
            // A success must leave room for the terminator, and any size too small must fail with
            // the range code rather than emit cut JSON.
            EXPECT_LT(std::strlen(buf.data()), size);
        } else {
            EXPECT_EQ(rc, ZMCLI_DBC_ERR_RANGE);
        }
    }
    std::remove(path.c_str());
}

// Each way a selector can fail to be a DBC file has its own text: they all
// used to answer "not found".
TEST(DbcCodecResolve, ErrorsOfTheResolverSayWhichProblem) {
    std::string dbc = write_temp_dbc("resolve_ok", "BO_ 1 M: 8 N\n");
    // Strips ".dbc" so that the sibling paths share the temporary file's unique prefix.
    std::string base = dbc.substr(0, dbc.size() - 4);
    std::string txt = base + ".txt", dir = base + "_dir.dbc", fifo = base + "_fifo.dbc", dangling = base + "_gone.dbc",
                link = base + "_link.dbc";
    // The .txt file is made by renaming a temporary .dbc, so that only its extension differs from
    // a good file.
    std::rename(write_temp_dbc("resolve_txt", "BO_ 1 M: 8 N\n").c_str(), txt.c_str());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink((base + "_nowhere.dbc").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(symlink(dbc.c_str(), link.c_str()), 0);
    struct Case {
        std::string selector;
        std::string error; // empty: resolves
    } cases[] = {
        {"", "no matching database resource is loaded"},
        {"/nonexistent/x.dbc", "database resource or file was not found"},
        {dbc + "/x.dbc", "database resource or file was not found"},
        {"/tmp", "database file '/tmp' is a directory"},
        {dir, "database file '" + dir + "' is a directory"},
        {fifo, "database file '" + fifo + "' is a FIFO, not a regular file"},
        {"/dev/null", "database file '/dev/null' is a character device, not a regular file"},
        {dangling, "database file '" + dangling + "' is a dangling symbolic link"},
        {txt, "database file '" + txt + "' is not a .dbc file (the type follows the extension)"},
        {link, ""},
        {dbc, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        char error[256] = "";
        char path[4096] = "";
        int rc = zmcli_dbc_resolve_file(c.selector.c_str(), path, sizeof path, nullptr, 0, error, sizeof error);
        EXPECT_EQ(rc, c.error.empty() ? 0 : -1);
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            // The symbolic link resolves to the target's path, so both good selectors report the
            // same file.
            EXPECT_EQ(std::string(path), dbc);
        }
        // The cache answers with the resolver's text, and a FIFO never blocks it.
        if (!c.error.empty()) {
            // The cache is checked only for failing selectors. It must give the same text, and for
            // the FIFO it must not open it for reading, which would block with no writer.
            EXPECT_EQ(resolve_dbc(c.selector.c_str(), error), nullptr);
            EXPECT_EQ(error, c.error);
        }
    }
    char error[256] = "";
    EXPECT_EQ(resolve_dbc(nullptr, error), nullptr);
    // A null selector gets the same text as an empty one.
    EXPECT_STREQ(error, "no matching database resource is loaded");

    // Permission bits do not stop root: only checked for other users.
    if (geteuid() != 0) {
        // Mode 0 denies reading to any user other than root, which is why the check is skipped
        // under root.
        chmod(dbc.c_str(), 0);
        char path[4096];
        EXPECT_EQ(zmcli_dbc_resolve_file(dbc.c_str(), path, sizeof path, nullptr, 0, error, sizeof error), -1);
        EXPECT_EQ(std::string(error), "database file '" + dbc + "' cannot be read: permission denied");
    }
    for (const std::string& p : {dbc, txt, fifo, dangling, link}) std::remove(p.c_str());
    rmdir(dir.c_str());
}

// A file with a line the parser skips still loads; the warning names the
// file and the line, once per process.
TEST(DbcCodecResolve, SkippedLinesWarnOnceAndTheFileLoads) {
    std::string bad = write_temp_dbc("bad_dlc", "BO_ 1 Big: 99 N\n SG_ S : 0|8@1+ (1,0) [0|1] \"\" N\n"
                                                "BO_ 2 Ok: 8 N\n SG_ T : 0|8@1+ (1,0) [0|1] \"\" N\n");
    char error[256] = "";
    testing::internal::CaptureStderr();
    // The file is resolved twice so that the second call comes from the cache, yielding the same
    // pointer and no second warning.
    std::shared_ptr<const DbcLoadedFile> f = resolve_dbc(bad.c_str(), error);
    std::shared_ptr<const DbcLoadedFile> again = resolve_dbc(bad.c_str(), error);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(f, nullptr) << error;
    EXPECT_EQ(again, f);
    ASSERT_EQ(f->messages.size(), 1u);
    EXPECT_EQ(f->messages[0].name, "Ok");
    // Message Big declares dlc 99, beyond the 64-byte limit, so it and its signal are skipped and
    // only Ok remains.
    EXPECT_EQ(err, "WARN: " + bad + " line 1: message 'Big' skipped: dlc 99 (at most 64 bytes)\n");

    int messages = -1, signals = -1;
    EXPECT_EQ(zmcli_dbc_inspect_file(db_test_data("powertrain.dbc").c_str(), &messages, &signals, error, sizeof error),
              0);
    EXPECT_EQ(messages, 4);
    EXPECT_EQ(signals, 8);
    for (const char* unreadable : {"/nonexistent.dbc", "/tmp"}) {
        EXPECT_EQ(zmcli_dbc_inspect_file(unreadable, &messages, &signals, error, sizeof error), -1) << unreadable;
        // A missing file and a directory both give the same inspect text.
        EXPECT_STREQ(error, "The File could not be opened");
    }
    std::remove(bad.c_str());
}

// Eight files stay parsed; a ninth evicts the least recently used one, which
// is parsed again on its next use instead of failing.
TEST(DbcCodecResolve, CacheEvictsTheLeastRecentlyUsedFile) {
    std::vector<std::string> paths;
    // Each file gets a distinct identifier and message name, so a returned parse can be matched to
    // its file.
    for (int i = 0; i < 10; ++i)
        paths.push_back(
            write_temp_dbc("cache" + std::to_string(i), "BO_ " + std::to_string(i + 1) + " M" + std::to_string(i) + ": 8 N\n"));
    char error[256];
    const std::size_t before = zmcli_dbc_cache_parse_count();
    std::vector<std::shared_ptr<const DbcLoadedFile>> held;
    for (int i = 0; i < 10; ++i) {
        std::shared_ptr<const DbcLoadedFile> f = resolve_dbc(paths[i].c_str(), error);
        ASSERT_NE(f, nullptr) << error;
        ASSERT_EQ(f->messages.size(), 1u);
        EXPECT_EQ(f->messages[0].name, "M" + std::to_string(i));
        held.push_back(f);
    }
    // The parse counter is read as a difference, since other tests in the same process also parse
    // files.
    EXPECT_EQ(zmcli_dbc_cache_parse_count() - before, 10u);
    // The newest eight are still cached.
    for (int i = 2; i < 10; ++i) EXPECT_EQ(resolve_dbc(paths[i].c_str(), error), held[i]) << i;
    EXPECT_EQ(zmcli_dbc_cache_parse_count() - before, 10u);
    // The first two were evicted: parsed again, while the handles handed
    // out before still hold their parse.
    std::shared_ptr<const DbcLoadedFile> again = resolve_dbc(paths[0].c_str(), error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_NE(again, held[0]);
    EXPECT_EQ(zmcli_dbc_cache_parse_count() - before, 11u);
    // The evicted parse stays alive through the shared pointer held in `held`.
    EXPECT_EQ(held[0]->messages[0].name, "M0");
    for (auto& p : paths) std::remove(p.c_str());
}

// Every signal of the shared fixtures: a physical value on the raw grid
// encodes and decodes back within one raw step.
TEST(DbcCodecFixtures, EncodeDecodeRoundTripForEverySignal) {
    if (access((fixtures_dir() + "/dbc").c_str(), R_OK) != 0)
        GTEST_SKIP() << "public DBC fixtures not found at " << fixtures_dir() << "/dbc";
    const char* files[] = {"ESR.dbc",
                           "FORD_CADS_64.dbc",
                           "bmw_e9x_e8x.dbc",
                           "comma_body.dbc",
                           "ford_fusion_2018_adas.dbc",
                           "hyundai_2015_ccan.dbc",
                           "mazda_3_2019.dbc",
                           "tesla_can.dbc",
                           "toyota_2017_ref_pt.dbc",
                           "vw_mqb.dbc"};
    std::mt19937_64 rng(11);
    int checked = 0, outside = 0;
    for (const char* name : files) {
        DBCIterator it(fixtures_dir() + "/dbc/" + name);
        for (const Message& m : it) {
            // A dlc of 0 is treated as an 8-byte frame.
            std::size_t frame_len = m.dlc == 0 ? 8 : m.dlc;
            for (const Signal& s : m.signals) {
                // Signals that the codec cannot convert (factor 0, or length outside 1..64) are
                // skipped.
                if (s.factor == 0 || s.length == 0 || s.length > 64) continue;
                // Some fixture signals reach past their message's length; only
                // the bits inside the frame can round-trip.
                uint8_t mask[64] = {};
                // Inserting all ones into a mask of the frame's length returns fewer bits than
                // `length` when the signal reaches past the frame; such signals are counted and
                // skipped.
                if (insert_signal_raw(mask, frame_len, s.start_bit, s.length, s.byte_order, s.start_bit,
                                      ~uint64_t{0}) != s.length) {
                    ++outside;
                    continue;
                }
                for (int k = 0; k < 4; ++k) {
                    uint64_t raw = rng();
                    if (s.length < 64) raw &= (uint64_t{1} << s.length) - 1;
                    // Starting from a random raw value keeps the physical value on the signal's
                    // grid, so a single step bounds the error.
                    double physical = zmcli_dbc_raw_to_physical(raw, s.factor, s.offset, s.sign, s.length);
                    const char* names[] = {s.name.c_str()};
                    uint8_t payload[64];
                    int length = 0;
                    char error[160];
                    int rc = zmcli_dbc_encode_message(m, 1, names, &physical, payload, &length, error, sizeof error);
                    if (rc == ZMCLI_DBC_ERR_RANGE) {
                        // Only the top of an unsigned 64-bit range can round out of it.
                        EXPECT_TRUE(s.length == 64) << name << " " << s.name << ": " << error;
                        continue;
                    }
                    ASSERT_EQ(rc, 0) << name << " " << s.name;
                    uint64_t back = zmcli_dbc_extract_raw(payload, static_cast<std::size_t>(length), s.start_bit,
                                                          s.length, s.byte_order, s.start_bit);
                    double again = zmcli_dbc_raw_to_physical(back, s.factor, s.offset, s.sign, s.length);
                    // The tolerance is one raw step plus a relative 1e-9 to absorb floating-point
                    // error at large magnitudes.
                    EXPECT_LE(std::fabs(again - physical),
                              std::fabs(s.factor) * (1 + 1e-9) + 1e-9 * std::fabs(physical))
                        << name << " " << m.name << "." << s.name << " raw " << raw << " back " << back;
                    ++checked;
                }
            }
        }
    }
    // Four samples per signal across the ten files must add up to more than 20000 checks, and
    // fewer than 20 signals may be skipped for reaching past their frame.
    EXPECT_GT(checked, 20000);
    EXPECT_LT(outside, 20);
}
