// Value codec: decoding and encoding by table, random values against
// pymodbus's payload decoder/builder and libmodbus's float helpers, and the
// JSON value object.
#include "engines/modbus/zmcli_modbus_codec.h"

#include "peer_util.h"

#include <modbus/modbus.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <random>

using namespace mbtest;

namespace {

// Builds a read-write holding-register resource with scale 1, so raw and scaled values match
// unless a case changes them; bit -1 takes the whole register, unlike the bit 3 and bit 15 cases
// below.
ZMCLI_ModbusResource res(const char* type, uint16_t count, int table = ZMCLI_MODBUS_TABLE_HOLDING_REGISTERS) {
    ZMCLI_ModbusResource r{};
    std::snprintf(r.name, sizeof r.name, "r");
    std::snprintf(r.value_type, sizeof r.value_type, "%s", type);
    std::snprintf(r.read_write, sizeof r.read_write, "RW");
    r.table = table;
    r.register_count = count;
    r.bit = -1;
    r.scale = 1;
    return r;
}

// In the table below, kind is 0 for Bool, 1 for signed, 2 for unsigned, 3 for float and 4 for
// String; raw is the decoded text before scale and offset, json what the rendered value member
// holds after them.
struct DecodeCase {
    const char* name;
    ZMCLI_ModbusResource r;
    std::vector<uint16_t> regs;
    int kind;
    const char* raw;
    const char* json; // the "value" member as rendered
};

// Takes the resource by value, lets the lambda change that copy and returns it, so a table entry
// can alter one or two fields inline.
ZMCLI_ModbusResource with(ZMCLI_ModbusResource r, std::function<void(ZMCLI_ModbusResource&)> f) {
    f(r);
    return r;
}

// Worked values: {0x0001, 0x0002} is 0x00010002 = 65538; word swap gives 0x00020001 = 131073; byte
// swap turns each register into 0x0100 and 0x0200, giving 0x01000200 = 16777728. Int8 reads the
// low byte of 0x12FF; after a byte swap the low byte is 0x12 = 18. The offset -40 turns raw 100
// into 60. NaN, infinity and a finite raw value whose scaled result overflows all render as JSON
// null.
TEST(CodecDecode, Table) {
    const std::vector<DecodeCase> cases = {
        {"uint32", res("Uint32", 2), {0x0001, 0x0002}, 2, "65538", "65538"},
        {"uint32 word swap",
         with(res("Uint32", 2), [](auto& r) { r.word_swap = 1; }),
         {0x0001, 0x0002},
         2,
         "131073",
         "131073"},
        {"uint32 byte swap",
         with(res("Uint32", 2), [](auto& r) { r.byte_swap = 1; }),
         {0x0001, 0x0002},
         2,
         "16777728",
         "16777728"},
        {"int16 -1", res("Int16", 1), {0xFFFF}, 1, "-1", "-1"},
        {"int16 scaled",
         with(res("Int16", 1), [](auto& r) { r.scale = 0.1; }),
         {0xFFFF},
         1,
         "-1",
         "-0.10000000000000001"},
        {"int8 low byte", res("Int8", 1), {0x12FF}, 1, "-1", "-1"},
        {"uint8 byte swap", with(res("Uint8", 1), [](auto& r) { r.byte_swap = 1; }), {0x12FF}, 2, "18", "18"},
        {"int64 min", res("Int64", 4), {0x8000, 0, 0, 0}, 1, "-9223372036854775808", "-9223372036854775808"},
        {"uint64 max",
         res("Uint64", 4),
         {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
         2,
         "18446744073709551615",
         "18446744073709551615"},
        {"uint16 offset", with(res("Uint16", 1), [](auto& r) { r.offset = -40; }), {100}, 2, "100", "60"},
        {"float32", res("Float32", 2), {0x4049, 0x0FDB}, 3, "3.1415927410125732", "3.1415927410125732"},
        {"float64", res("Float64", 4), {0x3FF8, 0, 0, 0}, 3, "1.5", "1.5"},
        {"float32 nan", res("Float32", 2), {0x7FC0, 0}, 3, "nan", "null"},
        {"float32 -inf", res("Float32", 2), {0xFF80, 0}, 3, "-inf", "null"},
        {"scaled overflow",
         with(res("Float64", 4), [](auto& r) { r.scale = 1e300; }),
         {0x7FEF, 0xFFFF, 0xFFFF, 0xFFFF},
         3,
         "1.7976931348623157e+308",
         "null"},
        {"string", res("String", 4), {0x4142, 0x4300, 0, 0}, 4, "ABC", "\"ABC\""},
        {"bool register", res("Bool", 1), {0x0100}, 0, "1", "true"},
        {"int as bool value",
         with(res("Int16", 1),
              [](auto& r) {
                  std::strcpy(r.raw_type, "Int16");
                  std::strcpy(r.value_type, "Bool");
              }),
         {0},
         0,
         "0",
         "false"},
        {"uint16 as float value",
         with(res("Uint16", 1),
              [](auto& r) {
                  // Raw and value types differ here: the register is decoded as Uint16 (raw 3),
                  // then 3 * 0.5 = 1.5 is shown as a float.
                  std::strcpy(r.raw_type, "Uint16");
                  std::strcpy(r.value_type, "Float32");
                  r.scale = 0.5;
              }),
         {3},
         3,
         "3",
         "1.5"},
        // The bit of the register as received, swaps notwithstanding.
        {"bit 3",
         with(res("Bool", 1),
              [](auto& r) {
                  // The bit is taken from 0x0008 before the byte swap; after a swap bit 3 would be
                  // clear.
                  r.bit = 3;
                  r.byte_swap = 1;
              }),
         {0x0008},
         0,
         "true",
         "true"},
        {"bit 15 clear", with(res("Uint16", 1), [](auto& r) { r.bit = 15; }), {0x7FFF}, 0, "false", "false"},
    };
    // SCOPED_TRACE puts the case name on every failure inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZMCLI_ModbusValue v;
        char err[128] = "";
        // The bit buffer is null because every case here reads a register table.
        ASSERT_EQ(zmcli_modbus_decode_value(&c.r, nullptr, c.regs.data(), &v, err, sizeof err), 0) << err;
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_STREQ(v.raw_text, c.raw);
        std::string json;
        zmcli_modbus_render_value(json, &c.r, &v, nullptr);
        // Matching up to ,"unit" pins the whole value member, so a longer number with the expected
        // prefix would not pass.
        EXPECT_NE(json.find(std::string("\"value\":") + c.json + ",\"unit\""), std::string::npos) << json;
    }

    // Coils and discrete inputs: bit 0 of the first byte.
    ZMCLI_ModbusResource coil = res("Bool", 1, ZMCLI_MODBUS_TABLE_DISCRETE_INPUTS);
    // A scale of 10 that the result must ignore: the check at the end expects 1.0, not 10.
    coil.scale = 10; // no scaling for bits
    // 0xFE has every bit but bit 0 set, and it still decodes as false.
    uint8_t bits = 0xFE;
    ZMCLI_ModbusValue v;
    ASSERT_EQ(zmcli_modbus_decode_value(&coil, &bits, nullptr, &v, nullptr, 0), 0);
    EXPECT_EQ(v.boolean, 0);
    EXPECT_STREQ(v.raw_text, "false");
    bits = 1;
    ASSERT_EQ(zmcli_modbus_decode_value(&coil, &bits, nullptr, &v, nullptr, 0), 0);
    EXPECT_EQ(v.scaled, 1.0);
}

// Each case must fail with -1 and exactly this error text.
TEST(CodecDecode, Refusals) {
    struct {
        const char* name;
        ZMCLI_ModbusResource r;
        bool regs;
        const char* error;
    } cases[] = {
        {"coil without bits", res("Bool", 1, ZMCLI_MODBUS_TABLE_COILS), false, "bit data is required"},
        {"no registers", res("Int16", 1), false, "register data is required"},
        {"span over 125", res("String", 126), true, "register data is required"},
        {"unknown type", res("Int24", 2), true, "unsupported EdgeX raw type"},
        {"lower-case type", res("int16", 1), true, "unsupported EdgeX raw type"},
        {"float32 over 4 registers", res("Float32", 4), true, "unsupported EdgeX raw type"},
        {"int32 in one register", res("Int32", 1), true, "unsupported EdgeX raw type"},
    };
    // A real buffer larger than 126 registers, so the span case fails on its count and not on
    // missing data; Modbus reads at most 125 registers at a time.
    uint16_t regs[130] = {};
    for (auto& c : cases) {
        ZMCLI_ModbusValue v;
        char err[128] = "";
        EXPECT_EQ(zmcli_modbus_decode_value(&c.r, nullptr, c.regs ? regs : nullptr, &v, err, sizeof err), -1) << c.name;
        EXPECT_STREQ(err, c.error) << c.name;
    }
    char err[64];
    // A null resource is refused with a generic message, and the error buffer is still filled.
    EXPECT_EQ(zmcli_modbus_decode_value(nullptr, nullptr, regs, nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "invalid codec argument");
}

// On success only the first register_count registers are compared with regs.
struct EncodeCase {
    const char* name;
    ZMCLI_ModbusResource r;
    const char* text;
    const char* error;          // nullptr: success
    std::vector<uint16_t> regs; // expected on success
};

// A case that holds several faults expects the error from the check that runs first: access before
// table, table before value, minimum and maximum before a zero scale.
TEST(CodecEncode, TableInRefusalOrder) {
    // Returns a copy of the resource marked read-only.
    auto ro = [](ZMCLI_ModbusResource r) {
        std::strcpy(r.read_write, "R");
        return r;
    };
    // Worked values: 12.5 / 0.5 = 25; 60 - (-40) = 100; 16909060 is 0x01020304, split into
    // {0x0102, 0x0304}, word-swapped to {0x0304, 0x0102}, then byte-swapped to {0x0403, 0x0201}.
    // Text that is not a plain integer, such as 1.5 or 1e3, is refused as an overflow for integer
    // types even when the number would fit. Int8 -1 fills only the low byte (0x00FF).
    const std::vector<EncodeCase> cases = {
        {"scaled int16", with(res("Int16", 1), [](auto& r) { r.scale = 0.5; }), "12.5", nullptr, {25}},
        {"float value into int16",
         with(res("Int16", 1),
              [](auto& r) {
                  // With a Float32 value type over an Int16 raw type, 12.5 has no exact integer
                  // raw value.
                  std::strcpy(r.raw_type, "Int16");
                  std::strcpy(r.value_type, "Float32");
              }),
         "12.5",
         "scaled value cannot be represented exactly",
         {}},
        {"uint16 70000", res("Uint16", 1), "70000", "unsigned raw value overflows", {}},
        {"uint16 -1", res("Uint16", 1), "-1", "unsigned raw value overflows", {}},
        {"uint16 1.5 exact path", res("Uint16", 1), "1.5", "unsigned raw value overflows", {}},
        {"int16 1e3 exact path", res("Int16", 1), "1e3", "signed raw value overflows", {}},
        {"int16 -32769", res("Int16", 1), "-32769", "signed raw value overflows", {}},
        {"int8 -1", res("Int8", 1), "-1", nullptr, {0x00FF}},
        {"int16 with plus sign", res("Int16", 1), "+7", nullptr, {7}},
        {"int64 min exact", res("Int64", 4), "-9223372036854775808", nullptr, {0x8000, 0, 0, 0}},
        {"uint64 max exact", res("Uint64", 4), "18446744073709551615", nullptr, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        {"uint64 one past", res("Uint64", 4), "18446744073709551616", "unsigned raw value overflows", {}},
        {"uint32 swapped",
         with(res("Uint32", 2),
              [](auto& r) {
                  // Both swaps together reverse the byte order of the whole 32-bit value.
                  r.word_swap = 1;
                  r.byte_swap = 1;
              }),
         "16909060",
         nullptr,
         {0x0403, 0x0201}},
        {"offset", with(res("Uint16", 1), [](auto& r) { r.offset = -40; }), "60", nullptr, {100}},
        {"float32", res("Float32", 2), "-2.5", nullptr, {0xC020, 0x0000}},
        {"float32 overflow", res("Float32", 2), "1e39", "scaled value overflows the raw type", {}},
        {"float64", with(res("Float64", 4), [](auto& r) { r.word_swap = 1; }), "1.5", nullptr, {0, 0, 0, 0x3FF8}},
        {"bool", res("Bool", 1), "on", nullptr, {1}},
        {"bool word", res("Bool", 1), "yes", "boolean value is invalid", {}},
        {"string", res("String", 2), "ABC", nullptr, {0x4142, 0x4300}},
        {"string byte swap",
         with(res("String", 2), [](auto& r) { r.byte_swap = 1; }),
         "ABCD",
         nullptr,
         {0x4241, 0x4443}},
        {"string too long", res("String", 2), "ABCDE", "string exceeds register span", {}},
        {"not numeric", res("Int16", 1), "12a", "value must be numeric", {}},
        {"hex is not decimal", res("Int16", 1), "0x10", "value must be numeric", {}},
        {"infinity", res("Float32", 2), "inf", "value must be numeric", {}},
        {"leading space", res("Int16", 1), " 1", "value must be numeric", {}},
        {"range error", res("Float64", 4), "1e999", "value must be numeric", {}},
        {"below minimum",
         with(res("Int16", 1),
              [](auto& r) {
                  // Minimum 0 refuses -1 even though Int16 could hold it.
                  r.has_minimum = 1;
                  r.minimum = 0;
              }),
         "-1",
         "value is outside EdgeX minimum/maximum",
         {}},
        {"above maximum before scale check",
         with(res("Int16", 1),
              [](auto& r) {
                  r.has_maximum = 1;
                  r.maximum = 5;
                  // Scale 0 here shows that the maximum check comes before the zero-scale refusal.
                  r.scale = 0;
              }),
         "6",
         "value is outside EdgeX minimum/maximum",
         {}},
        {"scale zero", with(res("Int16", 1), [](auto& r) { r.scale = 0; }), "6", "resource scale cannot be zero", {}},
        {"bit in register",
         with(res("Uint16", 1), [](auto& r) { r.bit = 2; }),
         "1",
         "bit-in-register write requires read-modify-write and is not available as a blind write",
         {}},
        {"unknown type", res("Int24", 2), "1", "unsupported EdgeX raw type", {}},
        {"empty", res("Int16", 1), "", "value is required", {}},
        {"read-only first", ro(res("Int16", 1)), "x", "resource is read-only", {}},
        // The table is checked before the value, the access before the table.
        {"input register RW",
         res("Int16", 1, ZMCLI_MODBUS_TABLE_INPUT_REGISTERS),
         "x",
         "resource table is not writable",
         {}},
        {"discrete input RW",
         res("Bool", 1, ZMCLI_MODBUS_TABLE_DISCRETE_INPUTS),
         "x",
         "resource table is not writable",
         {}},
        {"input register R", ro(res("Int16", 1, ZMCLI_MODBUS_TABLE_INPUT_REGISTERS)), "1", "resource is read-only", {}},
        {"coil yes", res("Bool", 1, ZMCLI_MODBUS_TABLE_COILS), "yes", "coil value must be boolean", {}},
        {"coil upper case", res("Bool", 1, ZMCLI_MODBUS_TABLE_COILS), "ON", "coil value must be boolean", {}},
    };
    // Registers are preset to 0xEEEE and the coil to 7, so any position the encoder fails to write
    // stands out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t regs[8] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
        uint8_t coil = 7;
        char err[160] = "";
        int rc = zmcli_modbus_encode_value(&c.r, c.text, &coil, regs, err, sizeof err);
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(err, c.error);
        } else {
            ASSERT_EQ(rc, 0) << err;
            EXPECT_EQ(std::vector<uint16_t>(regs, regs + c.r.register_count), c.regs);
        }
    }
    ZMCLI_ModbusResource coil = res("Bool", 1, ZMCLI_MODBUS_TABLE_COILS);
    // Coils accept only lower-case on/true/1 and off/false/0; the output starts at 9 to prove each
    // call writes it.
    for (auto [text, want] : {std::pair{"on", 1}, {"true", 1}, {"1", 1}, {"off", 0}, {"false", 0}, {"0", 0}}) {
        uint8_t out = 9;
        // For a coil, both the register buffer and the error buffer may be null.
        ASSERT_EQ(zmcli_modbus_encode_value(&coil, text, &out, nullptr, nullptr, 0), 0) << text;
        EXPECT_EQ(out, want) << text;
    }
}

// Random registers for every numeric type and swap: our decoding must agree
// with pymodbus's decoder, pymodbus's builder must rebuild the registers from
// the value, and so must our encoder from our raw text.
TEST(CodecRandom, AgreesWithPymodbusPayloadCoder) {
    // 8 types, 4 swap settings and 150 draws make 4800 lines, the count the Python check must
    // report.
    const char* types[] = {"Int16", "Uint16", "Int32", "Uint32", "Int64", "Uint64", "Float32", "Float64"};
    std::mt19937_64 rng(20261213);
    std::string lines;
    int encoded = 0;
    for (const char* type : types) {
        for (int swap = 0; swap < 4; ++swap) {
            // The register count comes from the width of the type, so each resource spans its
            // whole value.
            ZMCLI_ModbusResource r = res(type, static_cast<uint16_t>(zmcli_modbus_type_registers(type)));
            // Swap values 0 to 3 give none, byte, word and both.
            r.byte_swap = swap & 1;
            r.word_swap = (swap >> 1) & 1;
            for (int i = 0; i < 150; ++i) {
                uint16_t regs[4];
                // Fully random registers can hold NaN or infinity patterns for the float types.
                for (unsigned k = 0; k < r.register_count; ++k) regs[k] = static_cast<uint16_t>(rng());
                ZMCLI_ModbusValue v;
                ASSERT_EQ(zmcli_modbus_decode_value(&r, nullptr, regs, &v, nullptr, 0), 0);
                // Each line holds the type, byte swap, word swap, decoded raw text and the
                // registers in decimal, which the Python script reads from stdin.
                lines += std::string(type) + " " + std::to_string(r.byte_swap) + " " + std::to_string(r.word_swap) +
                         " " + v.raw_text;
                for (unsigned k = 0; k < r.register_count; ++k) lines += " " + std::to_string(regs[k]);
                lines += "\n";
                // Non-finite values are not encoded back, since the encoder refuses text such as
                // inf.
                if (std::isfinite(v.scaled)) {
                    uint16_t back[4] = {};
                    char err[128] = "";
                    ASSERT_EQ(zmcli_modbus_encode_value(&r, v.raw_text, nullptr, back, err, sizeof err), 0)
                        << type << " " << v.raw_text << ": " << err;
                    // Two bytes per register: the encoder must rebuild exactly the registers that
                    // were decoded.
                    EXPECT_EQ(0, std::memcmp(back, regs, 2u * r.register_count)) << type << " " << v.raw_text;
                    ++encoded;
                }
            }
        }
    }
    // Most values must take part in the round trip; only float bit patterns that decode to
    // non-finite values drop out.
    EXPECT_GT(encoded, 4000);
    TempDir dir;
    write_text(dir.file("in"), lines);
    // These files become the child's stdin and stdout; the parent closes its own descriptors once
    // the child has started.
    int in = ::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    zm::platform::SpawnOptions opt;
    opt.stdin_fd = in;
    opt.stdout_fd = out;
    pid_t pid = zm::platform::spawn_process(python(), {"python3", peers_dir() + "/payload_check.py"}, opt);
    ::close(in);
    ::close(out);
    ASSERT_GT(pid, 0);
    int code = -1;
    // Waits up to 120000 ms and expects 1 from wait_process; the exit code is checked against the
    // report afterwards.
    ASSERT_EQ(zm::platform::wait_process(pid, 120000, &code), 1);
    std::string report = read_text(dir.file("out"));
    EXPECT_EQ(code, 0) << report.substr(0, 4000);
    EXPECT_NE(report.find("checked 4800 mismatches 0"), std::string::npos) << report.substr(0, 4000);
}

// libmodbus 3.1.6's modbus_set_float_* swap the bytes of every register
// (its getters are right), so the getters are the reference both ways: what we
// encode, libmodbus reads back as the same float, and we decode it alike.
TEST(CodecRandom, Float32OrdersAgreeWithLibmodbus) {
    // Each byte and word swap pair is matched with the libmodbus getter for the same byte order.
    struct {
        const char* order;
        int bs, ws;
        float (*get)(const uint16_t*);
    } orders[] = {
        {"abcd", 0, 0, modbus_get_float_abcd},
        {"badc", 1, 0, modbus_get_float_badc},
        {"cdab", 0, 1, modbus_get_float_cdab},
        {"dcba", 1, 1, modbus_get_float_dcba},
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1e6f, 1e6f);
    for (auto& o : orders) {
        ZMCLI_ModbusResource r = res("Float32", 2);
        r.byte_swap = o.bs;
        r.word_swap = o.ws;
        for (int i = 0; i < 500; ++i) {
            // The first value is a fixed 1.0; the others are drawn from -1e6 to 1e6.
            float f = i == 0 ? 1.0f : dist(rng);
            char text[64];
            // Nine significant digits are enough for any float to parse back to the same value, so
            // the equality checks below can be exact.
            std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
            uint16_t regs[2];
            ASSERT_EQ(zmcli_modbus_encode_value(&r, text, nullptr, regs, nullptr, 0), 0) << text;
            ASSERT_EQ(o.get(regs), f) << o.order << " " << text;
            ZMCLI_ModbusValue v;
            ASSERT_EQ(zmcli_modbus_decode_value(&r, nullptr, regs, &v, nullptr, 0), 0);
            // Scale 1 keeps the decoded double equal to the float that was written.
            ASSERT_EQ(static_cast<float>(v.scaled), f) << o.order;
        }
    }
}

TEST(CodecRender, ValueObjectEscapesAndRepairsText) {
    ZMCLI_ModbusResource r = res("String", 8);
    std::snprintf(r.name, sizeof r.name, "tank \"A\"\\1");
    // The units text holds a valid two-byte UTF-8 sequence, which must reach the output unchanged.
    std::snprintf(r.units, sizeof r.units, "m\xC2\xB3/h"); // valid UTF-8 kept
    ZMCLI_ModbusValue v;
    // Device text: a control character, a lone continuation byte, a
    // truncated sequence, an overlong slash and a surrogate.
    const char device[] = "a\x01\x80x\xE2\x82"
                          "b\xC0\xAF\xED\xA0\x80z";
    uint16_t regs[8] = {};
    // Packs the bytes two per register, even index in the high byte, odd in the low; i + 1 <
    // sizeof device leaves out the terminating zero.
    for (size_t i = 0; i + 1 < sizeof device; ++i)
        regs[i / 2] |= static_cast<uint16_t>(static_cast<unsigned char>(device[i]) << (i % 2 ? 0 : 8));
    ASSERT_EQ(zmcli_modbus_decode_value(&r, nullptr, regs, &v, nullptr, 0), 0);
    std::string json;
    // The mapped text's newline must come out escaped as \n.
    zmcli_modbus_render_value(json, &r, &v, "low\nlevel");
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string text = "a\\u0001" + fffd + "x" + fffd + "b" + fffd + fffd + fffd + "z";
    EXPECT_EQ(json, "{\"name\":\"tank \\\"A\\\"\\\\1\",\"value_type\":\"String\",\"raw\":\"" + text +
                        "\",\"value\":\"" + text + "\",\"unit\":\"m\xC2\xB3/h\",\"mapped\":\"low\\nlevel\"}");
    // Table codes 1 to 4 have names; any other code is reported as unknown.
    EXPECT_STREQ(zmcli_modbus_table_name(1), "coils");
    EXPECT_STREQ(zmcli_modbus_table_name(2), "discrete-inputs");
    EXPECT_STREQ(zmcli_modbus_table_name(3), "holding-registers");
    EXPECT_STREQ(zmcli_modbus_table_name(4), "input-registers");
    EXPECT_STREQ(zmcli_modbus_table_name(5), "unknown");
}

} // namespace
