// The A2L parser from inline snippets: conversions, bit masks, record
// layouts, characteristic types, writability, byte order, addresses, every
// error with its line, includes (in memory and on disk, confined), and the
// size and token limits with generated files.
#include "engines/db/zmcli_a2l.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// The fuzz target's entry point, called directly by A2lFuzz.KeptCorpus on each kept input; any
// return other than 0 fails that input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

using zmdb::a2l::Model;
namespace fs = std::filesystem;

// Outcome of one in-memory parse: parse_text's return value, the model it filled and its error
// message.
struct Parsed {
    bool ok = false;
    Model model;
    std::string error;
};

// Parses text as if it were the file at path, with files standing in for the disk. An include
// resolves only when the exact path string the parser asks for is a key, so a test can see how the
// parser spells that path, such as "dir/sub/../leaf.a2l". The lambda holds files by reference,
// which works because parse_text uses it only during this call.
Parsed parse(const std::string& text, const std::map<std::string, std::string>& files = {},
             const std::string& path = "top.a2l") {
    Parsed p;
    zmdb::a2l::IncludeLookup lookup = [&files](const std::string& wanted, std::string& out) {
        auto f = files.find(wanted);
        if (f == files.end()) return false;
        out = f->second;
        return true;
    };
    p.ok = zmdb::a2l::parse_text(text, path, lookup, p.model, p.error);
    return p;
}

// A project with one module holding body; line 3 is the body's first line.
std::string module(const std::string& body, const std::string& mod_common = "") {
    return "/begin PROJECT P \"\"\n/begin MODULE M \"\" " + mod_common + "\n" + body + "\n/end MODULE\n/end PROJECT\n";
}

// Uses non-fatal checks, so the calling case still reports its own expectations. An empty model
// yields a zero-filled record instead of an out-of-range index. Callers bind the returned
// temporary to a const reference, which extends its life.
ZMCLI_A2lSymbol only_measurement(const Parsed& p) {
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.model.measurements.size(), 1u);
    return p.model.measurements.empty() ? ZMCLI_A2lSymbol{} : p.model.measurements[0];
}

// ---- conversions ------------------------------------------------------------

struct ConversionCase {
    const char* method; // body of the COMPU_METHOD after its name and long identifier
    // Expected support; factor and offset are compared only when this is true.
    bool supported;
    double factor;
    double offset;
};

// With a, d and e zero and b nonzero, the cases expect factor f/b and offset -c/b: COEFFS 0 2 4 0
// 0 1 gives 1/2 = 0.5 and -4/2 = -2. These leave the symbol unsupported: any other coefficient
// pattern, a missing, non-numeric or infinite coefficient, or a factor or offset that overflows or
// underflows to zero. RAT_FUNC without COEFFS, IDENTICAL and a complete LINEAR are accepted; table
// and formula methods are not.
TEST(A2lConversion, MethodsAndCoefficients) {
    const ConversionCase cases[] = {
        {"RAT_FUNC \"%6.2\" \"km/h\" COEFFS 0 10 0 0 0 1", true, 0.1, 0},
        {"RAT_FUNC \"%6.2\" \"km/h\" COEFFS 0 2 4 0 0 1", true, 0.5, -2},
        {"RAT_FUNC \"%6.2\" \"km/h\" COEFFS 0 1 0 0 1 1", false, 1, 0},          // e not 0
        {"RAT_FUNC \"%6.2\" \"km/h\" COEFFS 1 1 0 0 0 1", false, 1, 0},          // quadratic numerator
        {"RAT_FUNC \"%6.2\" \"km/h\" COEFFS 0 0 0 0 0 1", false, 1, 0},          // b is 0
        {"RAT_FUNC \"%6.2\" \"km/h\" COEFFS 0 1 0 0 0", false, 1, 0},            // five numbers
        {"RAT_FUNC \"%6.2\" \"km/h\" COEFFS 0 1 0 0 0 x", false, 1, 0},          // not a number
        {"RAT_FUNC \"%6.2\" \"km/h\" COEFFS 0 1e-200 0 0 0 1e200", false, 0, 0}, // factor overflows
        {"RAT_FUNC \"%6.2\" \"km/h\" COEFFS 0 1e200 0 0 0 1e-200", false, 0, 0}, // factor underflows to 0
        {"RAT_FUNC \"%6.2\" \"km/h\" COEFFS 0 1e-300 1e300 0 0 1", false, 0, 0}, // offset overflows
        {"RAT_FUNC \"%6.2\" \"km/h\" COEFFS 0 1 0 0 0 inf", false, 1, 0},
        {"RAT_FUNC \"%6.2\" \"km/h\"", true, 1, 0},
        {"LINEAR \"%6.2\" \"km/h\" COEFFS_LINEAR 0.25 -40", true, 0.25, -40},
        {"LINEAR \"%6.2\" \"km/h\" COEFFS_LINEAR 0.25 x", false, 1, 0},
        {"LINEAR \"%6.2\" \"km/h\" COEFFS_LINEAR 0.25", false, 1, 0},
        {"IDENTICAL \"%6.2\" \"km/h\"", true, 1, 0},
        {"TAB_VERB \"%6.2\" \"km/h\" COMPU_TAB_REF T", false, 1, 0},
        {"TAB_INTP \"%6.2\" \"km/h\" COMPU_TAB_REF T", false, 1, 0},
        {"FORM \"%6.2\" \"km/h\" /begin FORMULA \"X1*2\" /end FORMULA", false, 1, 0},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.method);
        // The method's unit and name must reach the measurement whatever the method's kind, and
        // the lines below check this for every case.
        Parsed p =
            parse(module(std::string("/begin COMPU_METHOD CM \"\" ") + c.method +
                         "\n/end COMPU_METHOD\n"
                         "/begin MEASUREMENT Speed \"\" UWORD CM 0 0 0 1000 ECU_ADDRESS 0x1000 /end MEASUREMENT"));
        const ZMCLI_A2lSymbol& s = only_measurement(p);
        EXPECT_EQ(s.supported, c.supported);
        EXPECT_STREQ(s.unit, "km/h");
        EXPECT_STREQ(s.conversion, "CM");
        // The factor and offset of an unsupported symbol are not compared, whatever the case lists
        // for them.
        if (c.supported) {
            EXPECT_DOUBLE_EQ(s.factor, c.factor);
            EXPECT_DOUBLE_EQ(s.offset, c.offset);
        }
        // Whatever is unsupported, nothing infinite leaks into the symbol
        // where a writer could divide by it.
        if (s.supported) {
            EXPECT_TRUE(std::isfinite(s.factor) && s.factor != 0);
        }
    }
}

// Checks the direction of the conversion: the physical value is raw times factor plus offset. So
// raw 25 with factor 1/10 reads as 2.5, not 250.
TEST(A2lConversion, RatFuncReadsRawThroughFactor) {
    Parsed p =
        parse(module("/begin COMPU_METHOD CM \"\" RAT_FUNC \"%6.2\" \"V\" COEFFS 0 10 0 0 0 1 /end COMPU_METHOD\n"
                     "/begin MEASUREMENT Volt \"\" UBYTE CM 0 0 0 25 ECU_ADDRESS 0x10 /end MEASUREMENT"));
    const ZMCLI_A2lSymbol& s = only_measurement(p);
    EXPECT_DOUBLE_EQ(25 * s.factor + s.offset, 2.5);
}

// Compu methods are looked up within the measurement's own module. NO_COMPU_METHOD needs no
// definition, an unknown name is unsupported, and a method defined only in module A is not found
// from module B.
TEST(A2lConversion, MethodNamesThatAreNotDefined) {
    struct Case {
        const char* conversion;
        bool supported;
    } cases[] = {{"NO_COMPU_METHOD", true}, {"Missing", false}, {"CM_of_other_module", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conversion);
        Parsed p =
            parse("/begin PROJECT P \"\"\n"
                  "/begin MODULE A \"\" /begin COMPU_METHOD CM_of_other_module \"\" IDENTICAL \"%d\" \"\" "
                  "/end COMPU_METHOD /end MODULE\n"
                  "/begin MODULE B \"\"\n/begin MEASUREMENT X \"\" UWORD " +
                  std::string(c.conversion) + " 0 0 0 1 ECU_ADDRESS 0x10 /end MEASUREMENT\n/end MODULE\n/end PROJECT");
        const ZMCLI_A2lSymbol& s = only_measurement(p);
        EXPECT_EQ(s.supported, c.supported);
        EXPECT_STREQ(s.module, "B");
    }
}

// CM is defined twice in one module, and the second definition's unit, factor and offset are the
// ones used.
TEST(A2lConversion, LaterDefinitionReplacesEarlier) {
    Parsed p = parse(module("/begin COMPU_METHOD CM \"\" LINEAR \"%d\" \"a\" COEFFS_LINEAR 2 0 /end COMPU_METHOD\n"
                            "/begin COMPU_METHOD CM \"\" LINEAR \"%d\" \"b\" COEFFS_LINEAR 3 1 /end COMPU_METHOD\n"
                            "/begin MEASUREMENT X \"\" UWORD CM 0 0 0 1 ECU_ADDRESS 0x10 /end MEASUREMENT"));
    const ZMCLI_A2lSymbol& s = only_measurement(p);
    EXPECT_STREQ(s.unit, "b");
    EXPECT_DOUBLE_EQ(s.factor, 3);
    EXPECT_DOUBLE_EQ(s.offset, 1);
}

// ---- bit masks --------------------------------------------------------------

TEST(A2lBitMask, WidthRunAndSignedness) {
    // A mask is accepted on an unsigned type when its set bits form one run inside the type's
    // width. 0x30 is bits 4 to 5 of a UBYTE, 0x50 is bits 4 and 6 (two runs), and 0x1F0 reaches
    // bit 8. Signed and float types and a zero mask are unsupported. All ones counts as no mask,
    // and a type of unknown size leaves the mask unjudged. The mask is stored as written even when
    // it is refused.
    struct Case {
        const char* type;
        const char* mask;
        bool supported;
        uint64_t value;
    } cases[] = {
        {"UBYTE", "0x30", true, 0x30},    // bits 4-5
        {"UBYTE", "0x1F0", false, 0x1F0}, // wider than the type
        {"UBYTE", "0x50", false, 0x50},   // two runs
        {"UBYTE", "0", false, 0},
        {"UWORD", "0xFF00", true, 0xFF00},
        {"ULONG", "0xFFFFFFFF", true, 0xFFFFFFFF},
        {"A_UINT64", "0x8000000000000000", true, 0x8000000000000000ull},
        {"SWORD", "0x30", false, 0x30},
        {"SBYTE", "0x1", false, 0x1},
        {"A_INT64", "0x30", false, 0x30},
        {"FLOAT32_IEEE", "0x30", false, 0x30},
        {"UBYTE", "0xFFFFFFFFFFFFFFFF", true, ~uint64_t{0}}, // all ones: no mask
        {"UNKNOWN_TYPE", "0x50", true, 0x50},                // no size: the mask is not judged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.mask);
        Parsed p =
            parse(module(std::string("/begin MEASUREMENT Flags \"\" ") + c.type +
                         " NO_COMPU_METHOD 0 0 0 255 ECU_ADDRESS 0x20 BIT_MASK " + c.mask + " /end MEASUREMENT"));
        const ZMCLI_A2lSymbol& s = only_measurement(p);
        EXPECT_EQ(s.bit_mask, c.value);
        EXPECT_EQ(s.supported, c.supported);
    }
}

// ---- record layouts, characteristic types, writability -------------------------

TEST(A2lCharacteristic, TypesLayoutsAndWritability) {
    // RL_F64 lists an axis entry before FNC_VALUES, so its case checks that the data type comes
    // from FNC_VALUES and not from the layout's first entry. RL_NONE has no FNC_VALUES at all.
    const std::string layouts = "/begin RECORD_LAYOUT RL_U16 FNC_VALUES 1 UWORD COLUMN_DIR DIRECT /end RECORD_LAYOUT\n"
                                "/begin RECORD_LAYOUT RL_F64 NO_AXIS_PTS_X 1 UBYTE FNC_VALUES 2 FLOAT64_IEEE "
                                "COLUMN_DIR DIRECT /end RECORD_LAYOUT\n"
                                "/begin RECORD_LAYOUT RL_NONE AXIS_PTS_X 1 ULONG /end RECORD_LAYOUT\n";
    // Only VALUE is expected writable, and only a VALUE with a typed layout is supported; CURVE
    // and MAP are read-only and unsupported even with one. A VALUE becomes read-only through
    // READ_ONLY or through CALIBRATION_ACCESS with anything but CALIBRATION. A bare
    // CALIBRATION_ACCESS does not do this, and READ_ONLY inside a nested IF_DATA still counts.
    struct Case {
        const char* body; // after "/begin CHARACTERISTIC C \"d\" "
        const char* data_type;
        // Follows the data type: 2 for UWORD, 8 for FLOAT64_IEEE, and 0 when no type is found.
        uint32_t byte_size;
        bool writable;
        bool supported;
    } cases[] = {
        {"VALUE 0x100 RL_U16 0 NO_COMPU_METHOD 0 100", "UWORD", 2, true, true},
        {"VALUE 0x100 RL_F64 0 NO_COMPU_METHOD 0 100", "FLOAT64_IEEE", 8, true, true},
        {"VALUE 0x100 RL_NONE 0 NO_COMPU_METHOD 0 100", "", 0, true, false}, // layout without FNC_VALUES
        {"VALUE 0x100 RL_MISSING 0 NO_COMPU_METHOD 0 100", "", 0, true, false},
        {"CURVE 0x100 RL_U16 0 NO_COMPU_METHOD 0 100", "UWORD", 2, false, false},
        {"MAP 0x100 RL_U16 0 NO_COMPU_METHOD 0 100", "UWORD", 2, false, false},
        {"VALUE 0x100 RL_U16 0 NO_COMPU_METHOD 0 100 READ_ONLY", "UWORD", 2, false, true},
        {"VALUE 0x100 RL_U16 0 NO_COMPU_METHOD 0 100 CALIBRATION_ACCESS NO_CALIBRATION", "UWORD", 2, false, true},
        {"VALUE 0x100 RL_U16 0 NO_COMPU_METHOD 0 100 CALIBRATION_ACCESS OFFLINE_CALIBRATION", "UWORD", 2, false, true},
        {"VALUE 0x100 RL_U16 0 NO_COMPU_METHOD 0 100 CALIBRATION_ACCESS CALIBRATION", "UWORD", 2, true, true},
        {"VALUE 0x100 RL_U16 0 NO_COMPU_METHOD 0 100 CALIBRATION_ACCESS", "UWORD", 2, true, true},
        {"VALUE 0x100 RL_U16 0 NO_COMPU_METHOD 0 100 /begin IF_DATA X READ_ONLY /end IF_DATA", "UWORD", 2, false,
         true}, // nested blocks are scanned too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Parsed p = parse(module(layouts + "/begin CHARACTERISTIC C \"d\" " + c.body + "\n/end CHARACTERISTIC"));
        ASSERT_TRUE(p.ok) << p.error;
        ASSERT_EQ(p.model.characteristics.size(), 1u);
        const ZMCLI_A2lSymbol& s = p.model.characteristics[0];
        EXPECT_STREQ(s.keyword, "CHARACTERISTIC");
        EXPECT_STREQ(s.data_type, c.data_type);
        EXPECT_EQ(s.byte_size, c.byte_size);
        EXPECT_EQ(s.writable, c.writable);
        EXPECT_EQ(s.supported, c.supported);
        // The address is the field after the characteristic type, 0x100 in every case.
        EXPECT_EQ(s.address, 0x100u);
        EXPECT_TRUE(s.address_available);
        EXPECT_EQ(s.source_line, 6);
    }
}

// The first measurement has no ECU_ADDRESS and spans two lines. The second's address 010 is octal,
// so 8, and MATRIX_DIM 5 4 gives 5 x 4 = 20 elements. The third keeps the largest 32-bit address
// and stops its dimensions at the 0, so the 7 is not multiplied in.
TEST(A2lMeasurement, FieldsDefaultsAndReadOnly) {
    Parsed p = parse(module("/begin MEASUREMENT EngineSpeed \"engine \\\"speed\\\"\\tnow\" SWORD NO_COMPU_METHOD 1 100 "
                            "-32768 32767.5\n  ECU_ADDRESS_EXTENSION 3\n/end MEASUREMENT\n"
                            "/begin MEASUREMENT Addressed \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 010 "
                            "MATRIX_DIM 5 4 /end MEASUREMENT\n"
                            "/begin MEASUREMENT Dims \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 0xFFFFFFFF "
                            "MATRIX_DIM 3 0 7 /end MEASUREMENT"));
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.model.measurements.size(), 3u);
    const ZMCLI_A2lSymbol& a = p.model.measurements[0];
    EXPECT_STREQ(a.name, "EngineSpeed");
    EXPECT_STREQ(a.keyword, "MEASUREMENT");
    EXPECT_STREQ(a.module, "M");
    EXPECT_STREQ(a.object_type, "");
    // Escaped quotes and the tab escape in the long identifier are decoded.
    EXPECT_STREQ(a.description, "engine \"speed\"\tnow");
    EXPECT_STREQ(a.data_type, "SWORD");
    EXPECT_EQ(a.byte_size, 2u);
    EXPECT_DOUBLE_EQ(a.lower_limit, -32768);
    EXPECT_DOUBLE_EQ(a.upper_limit, 32767.5);
    EXPECT_EQ(a.address_extension, 3);
    EXPECT_FALSE(a.address_available);
    EXPECT_FALSE(a.supported); // no address
    EXPECT_FALSE(a.writable);  // measurements never are
    EXPECT_EQ(a.element_count, 1u);
    EXPECT_EQ(a.bit_mask, ~uint64_t{0});
    // source_line is the line where /begin stands, not the later line holding
    // ECU_ADDRESS_EXTENSION.
    EXPECT_EQ(a.source_line, 3);
    const ZMCLI_A2lSymbol& b = p.model.measurements[1];
    EXPECT_EQ(b.address, 8u); // octal
    EXPECT_TRUE(b.address_available);
    EXPECT_TRUE(b.supported);
    EXPECT_EQ(b.element_count, 20u);
    EXPECT_EQ(p.model.measurements[2].address, 0xFFFFFFFFu);
    EXPECT_EQ(p.model.measurements[2].element_count, 3u); // a 0 ends the list
}

// A 300-character name and a 600-character description are cut to their first 127 and 255
// characters instead of failing the parse.
TEST(A2lSymbol, LongTextsAreCutToTheField) {
    std::string name(300, 'n');
    std::string description(600, 'd');
    Parsed p = parse(module("/begin MEASUREMENT " + name + " \"" + description +
                            "\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 0x10 /end MEASUREMENT"));
    const ZMCLI_A2lSymbol& s = only_measurement(p);
    EXPECT_EQ(std::string(s.name), name.substr(0, 127));
    EXPECT_EQ(std::string(s.description), description.substr(0, 255));
}

// ---- byte order ---------------------------------------------------------------

TEST(A2lByteOrder, PerModuleAndPerObject) {
    // Big sets MSB_FIRST in MOD_COMMON, which its measurements take unless they give their own
    // BYTE_ORDER. Little has no MOD_COMMON, so its default is MSB_LAST. The repeated empty MODULE
    // Big is listed once, and the model's module and msb_first come from the first module, Big.
    Parsed p = parse("/begin PROJECT P \"\"\n"
                     "/begin MODULE Big \"\"\n"
                     "/begin MOD_COMMON \"\" BYTE_ORDER MSB_FIRST ALIGNMENT_BYTE 1 /end MOD_COMMON\n"
                     "/begin MEASUREMENT A \"\" UWORD NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 1 /end MEASUREMENT\n"
                     "/begin MEASUREMENT B \"\" UWORD NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 1 BYTE_ORDER MSB_LAST "
                     "/end MEASUREMENT\n"
                     "/end MODULE\n"
                     "/begin MODULE Little \"\"\n"
                     "/begin MEASUREMENT C \"\" UWORD NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 1 /end MEASUREMENT\n"
                     "/begin MEASUREMENT D \"\" UWORD NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 1 BYTE_ORDER MSB_FIRST "
                     "/end MEASUREMENT\n"
                     "/end MODULE\n"
                     "/begin MODULE Big \"\" /end MODULE\n"
                     "/end PROJECT\n");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.model.project, "P");
    EXPECT_EQ(p.model.module, "Big");
    EXPECT_EQ(p.model.modules, (std::vector<std::string>{"Big", "Little"}));
    EXPECT_TRUE(p.model.msb_first);
    ASSERT_EQ(p.model.measurements.size(), 4u);
    const bool expected[] = {true, false, false, true};
    // Expected for measurements A to D in turn: Big's default, an override to MSB_LAST, Little's
    // default, and an override to MSB_FIRST.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.model.measurements[i].byte_order, expected[i]) << i;

    // MOD_COMMON sits on the module's own line and sets MSB_LAST explicitly.
    Parsed little = parse(module("", "/begin MOD_COMMON \"\" BYTE_ORDER MSB_LAST /end MOD_COMMON"));
    ASSERT_TRUE(little.ok) << little.error;
    EXPECT_FALSE(little.model.msb_first);
}

// A measurement with no enclosing module or project still parses and is supported, with empty
// module and project names.
TEST(A2lModel, ObjectsOutsideAnyModuleAndNoProject) {
    Parsed p = parse("/begin MEASUREMENT Loose \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 4 /end MEASUREMENT");
    const ZMCLI_A2lSymbol& s = only_measurement(p);
    EXPECT_STREQ(s.module, "");
    EXPECT_TRUE(s.supported);
    EXPECT_EQ(p.model.project, "");
    EXPECT_EQ(p.model.module, "");
    EXPECT_TRUE(p.model.modules.empty());
}

// ---- lookups -------------------------------------------------------------------

TEST(A2lLookup, AmbiguousAcrossModulesAndKeywords) {
    // Speed is a measurement in both modules, and Gain is both a characteristic and a measurement
    // in B. Each is ambiguous until a module or a keyword narrows it. The cases show that a null
    // or empty module or keyword means any, and that a null or empty name is refused before any
    // search.
    Parsed p = parse("/begin PROJECT P \"\"\n"
                     "/begin MODULE A \"\" /begin MEASUREMENT Speed \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 1 "
                     "/end MEASUREMENT /end MODULE\n"
                     "/begin MODULE B \"\" /begin MEASUREMENT Speed \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 2 "
                     "/end MEASUREMENT\n"
                     "/begin RECORD_LAYOUT R FNC_VALUES 1 UBYTE /end RECORD_LAYOUT\n"
                     "/begin CHARACTERISTIC Gain \"\" VALUE 3 R 0 NO_COMPU_METHOD 0 1 /end CHARACTERISTIC\n"
                     "/begin MEASUREMENT Gain \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 4 /end MEASUREMENT\n"
                     "/end MODULE /end PROJECT");
    ASSERT_TRUE(p.ok) << p.error;
    struct Case {
        const char* module;
        const char* name;
        const char* keyword;
        const char* error; // null: found
        uint32_t address;
    } cases[] = {
        {nullptr, "Speed", nullptr, "A2L symbol is ambiguous", 0},
        {"", "Speed", "", "A2L symbol is ambiguous", 0},
        {"B", "Speed", nullptr, nullptr, 2},
        {"A", "Speed", "MEASUREMENT", nullptr, 1},
        {"A", "Speed", "CHARACTERISTIC", "A2L symbol was not found", 0},
        {nullptr, "Gain", nullptr, "A2L symbol is ambiguous", 0},
        {nullptr, "Gain", "CHARACTERISTIC", nullptr, 3},
        {nullptr, "Gain", "MEASUREMENT", nullptr, 4},
        {nullptr, "Nothing", nullptr, "A2L symbol was not found", 0},
        {nullptr, "", nullptr, "symbol name is required", 0},
        {nullptr, nullptr, nullptr, "symbol name is required", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module ? c.module : "-") + "/" + (c.name ? c.name : "-") + "/" +
                     (c.keyword ? c.keyword : "-"));
        ZMCLI_A2lSymbol s{};
        std::string error;
        // Returns 0 with the record copied to s, or -1 with error set. The address tells which of
        // the same-named records was picked.
        int rc = zmdb::a2l::find_symbol(p.model, c.module, c.name, c.keyword, &s, error);
        if (c.error != nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(error, c.error);
        } else {
            ASSERT_EQ(rc, 0) << error;
            EXPECT_EQ(s.address, c.address);
        }
    }
}

// ---- errors ---------------------------------------------------------------------

TEST(A2lErrors, EachWithItsMessageAndLine) {
    // Each malformed input must fail with exactly this message. Limits that are not finite numbers
    // (x1, nan, 1e999) are refused. So are addresses that are negative, need more than 32 bits, or
    // use the digit 8 after a leading 0. Also refused: an address extension of 256, a BIT_MASK
    // that is negative or needs more than 64 bits, and MATRIX_DIM 65536 65536, whose product is
    // 2^32.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"/begin A x\n/end A\n/end B", "unexpected /end at line 3"},
        {"/begin PROJECT P \"\"\n /begin COMPU_METHOD CM \"\" IDENTICAL \"%d\" \"\"\n",
         "unclosed /begin block at line 2"},
        {"/begin PROJECT P \"\"\n/begin RECORD_LAYOUT R FNC_VALUES 1 UBYTE\n", "unclosed /begin block at line 2"},
        {"/begin PROJECT P \"\"\n/begin MODULE M \"\"\n/end MODULE\n", "unbalanced A2L blocks"},
        {"a b\n/* open\n\n", "unterminated A2L comment at line 2"},
        {"a\n\n\"open\nstring", "unterminated A2L string at line 3"},
        {"a \"ends in an escape\\", "unterminated A2L string at line 1"},
        {"x\n/include\n", "invalid /include at line 2"},
        {"x\n/include bare.a2l\n", "invalid /include at line 2"},
        {"/begin MEASUREMENT M \"\" UBYTE NO_COMPU_METHOD 0 0 0\n/end MEASUREMENT",
         "incomplete MEASUREMENT M at line 1"},
        {"\n/begin MEASUREMENT M \"\" UBYTE NO_COMPU_METHOD 0 0 low 1 /end MEASUREMENT",
         "invalid MEASUREMENT limits for M at line 2"},
        {"/begin MEASUREMENT M \"\" UBYTE NO_COMPU_METHOD 0 0 0 nan /end MEASUREMENT",
         "invalid MEASUREMENT limits for M at line 1"},
        {"/begin MEASUREMENT M \"\" UBYTE NO_COMPU_METHOD 0 0 0 1e999 /end MEASUREMENT",
         "invalid MEASUREMENT limits for M at line 1"},
        {"/begin CHARACTERISTIC C \"\" VALUE 0x10 R 0 NO_COMPU_METHOD 0\n/end CHARACTERISTIC",
         "incomplete CHARACTERISTIC C at line 1"},
        {"/begin CHARACTERISTIC C \"\" VALUE 0x100000000 R 0 NO_COMPU_METHOD 0 1 /end CHARACTERISTIC",
         "invalid CHARACTERISTIC address for C at line 1"},
        {"/begin CHARACTERISTIC C \"\" VALUE -1 R 0 NO_COMPU_METHOD 0 1 /end CHARACTERISTIC",
         "invalid CHARACTERISTIC address for C at line 1"},
        {"/begin CHARACTERISTIC C \"\" VALUE 1 R 0 NO_COMPU_METHOD 0 x1 /end CHARACTERISTIC",
         "invalid CHARACTERISTIC limits for C at line 1"},
        {"/begin MEASUREMENT M \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 0x100000000 /end MEASUREMENT",
         "invalid ECU_ADDRESS for M at line 1"},
        {"/begin MEASUREMENT M \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 08 /end MEASUREMENT",
         "invalid ECU_ADDRESS for M at line 1"},
        {"/begin MEASUREMENT M \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS /end MEASUREMENT",
         "invalid ECU_ADDRESS for M at line 1"},
        {"/begin MEASUREMENT M \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS_EXTENSION 256 /end MEASUREMENT",
         "invalid ECU_ADDRESS_EXTENSION for M at line 1"},
        {"/begin MEASUREMENT M \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 MATRIX_DIM 65536 65536 /end MEASUREMENT",
         "unsafe MATRIX_DIM for M at line 1"},
        {"/begin MEASUREMENT M \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 BIT_MASK 0x10000000000000000 /end MEASUREMENT",
         "invalid BIT_MASK for M at line 1"},
        {"/begin MEASUREMENT M \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 BIT_MASK -1 /end MEASUREMENT",
         "invalid BIT_MASK for M at line 1"},
        {"/begin MEASUREMENT M \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 BYTE_ORDER BIG_ENDIAN /end MEASUREMENT",
         "invalid BYTE_ORDER for M at line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parse(c.text);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error, c.error);
        // No partial model.
        EXPECT_TRUE(p.model.measurements.empty() && p.model.characteristics.empty() && p.model.modules.empty());
    }
}

TEST(A2lTokenizer, CommentsStringsAndLines) {
    // A comment may sit inside a word's end, strings keep their newlines and
    // the line where they began; "//" is no comment.
    Parsed p =
        parse("/* c1\n c2 */ /begin MEASUREMENT A/*x*/ \"two\nlines\" UBYTE NO_COMPU_METHOD 0 0 0 1\n"
              "ECU_ADDRESS 5 /end MEASUREMENT\n"
              "/begin MEASUREMENT B \"\\q\\\\\\n\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 6 /end MEASUREMENT\n"
              "/begin MEASUREMENT \"/begin\" \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 7 /end MEASUREMENT");
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.model.measurements.size(), 3u);
    EXPECT_STREQ(p.model.measurements[0].name, "A");
    EXPECT_STREQ(p.model.measurements[0].description, "two\nlines");
    EXPECT_EQ(p.model.measurements[0].source_line, 2);
    // In B's description, the unknown escape backslash-q yields q, a doubled backslash yields one
    // backslash, and backslash-n yields a newline.
    EXPECT_STREQ(p.model.measurements[1].description, "q\\\n");
    EXPECT_EQ(p.model.measurements[1].source_line, 5);
    EXPECT_STREQ(p.model.measurements[2].name, "/begin"); // a quoted /begin opens nothing
}

// ---- includes in memory ------------------------------------------------------------

const char* kIncludedMeasurement =
    "/begin MEASUREMENT Inc \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 9 /end MEASUREMENT\n";

// Each include is resolved against the directory of the file that contains it: dir/top.a2l pulls
// in dir/sub/a.a2l, which pulls in dir/sub/b.a2l. The backslash in b.a2l's include becomes a
// slash, and the path is joined without collapsing "..", which is why the map's key is
// dir/sub/../leaf.a2l.
TEST(A2lInclude, RelativeNestedAndBackslashPaths) {
    std::map<std::string, std::string> files = {
        {"dir/sub/a.a2l", "/include \"b.a2l\"\n"},
        {"dir/sub/b.a2l", "/include \"..\\\\leaf.a2l\"\n"}, // "..\leaf.a2l" in the file
        {"dir/sub/../leaf.a2l", kIncludedMeasurement},
    };
    Parsed p = parse(module("/include \"sub/a.a2l\""), files, "dir/top.a2l");
    const ZMCLI_A2lSymbol& s = only_measurement(p);
    EXPECT_STREQ(s.name, "Inc");
    EXPECT_STREQ(s.module, "M"); // the included text sits inside the module
}

// Builds a chain of depth files, f1 including f2 and so on, with the measurement in the last.
// Eight nested includes parse, and nine are refused with the limit in the message.
TEST(A2lInclude, DepthEightIsTheLimit) {
    for (int depth : {8, 9}) {
        SCOPED_TRACE(depth);
        std::map<std::string, std::string> files;
        for (int i = 1; i <= depth; ++i)
            files["f" + std::to_string(i) + ".a2l"] =
                i == depth ? kIncludedMeasurement : "/include \"f" + std::to_string(i + 1) + ".a2l\"";
        Parsed p = parse("/include \"f1.a2l\"", files);
        if (depth == 8) {
            ASSERT_TRUE(p.ok) << p.error;
            EXPECT_EQ(p.model.measurements.size(), 1u);
        } else {
            EXPECT_FALSE(p.ok);
            EXPECT_EQ(p.error, "A2L include depth exceeds 8");
        }
    }
}

// An include back to the top file, or to the including file itself even when spelled ./a.a2l, is
// recursion, and the message keeps the spelling used. A drive-letter path becomes C:/x.a2l and is
// refused even though the map holds that key, so the refusal does not come from the lookup. A
// syntax error inside an included file names that file after its line.
TEST(A2lInclude, RefusedIncludes) {
    struct Case {
        const char* top;
        std::map<std::string, std::string> files;
        const char* error;
    } cases[] = {
        {"/include \"a.a2l\"", {{"a.a2l", "/include \"top.a2l\""}}, "recursive A2L include: top.a2l"},
        {"/include \"a.a2l\"", {{"a.a2l", "/include \"./a.a2l\""}}, "recursive A2L include: ./a.a2l"},
        {"/include \"missing.a2l\"", {}, "cannot open A2L file: missing.a2l"},
        {"/include \"C:\\\\x.a2l\"", {{"C:/x.a2l", kIncludedMeasurement}}, "cannot open A2L file: C:/x.a2l"},
        {"/include \"a.a2l\"", {{"a.a2l", "x \"open"}}, "unterminated A2L string at line 1 in a.a2l"},
        {"/include \"a.a2l\"", {{"a.a2l", "/include"}}, "invalid /include at line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.top);
        Parsed p = parse(c.top, c.files);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error, c.error);
    }
}

// The same file included once in each of two modules is not recursion. Each copy's measurement
// lands in the module around its include.
TEST(A2lInclude, SameFileTwiceIsNoRecursion) {
    Parsed p =
        parse("/begin MODULE A \"\" /include \"m.a2l\" /end MODULE /begin MODULE B \"\" /include \"m.a2l\" /end MODULE",
              {{"m.a2l", kIncludedMeasurement}});
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.model.measurements.size(), 2u);
    EXPECT_STREQ(p.model.measurements[1].module, "B");
}

// ---- files on disk -------------------------------------------------------------

class A2lDisk : public ::testing::Test {
  protected:
    // mkdtemp creates a fresh directory from the template. If the assertion fails here, the test
    // body does not run.
    void SetUp() override {
        char tmpl[] = "/tmp/a2l_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // Removes everything the test wrote, including links and FIFOs.
    void TearDown() override { fs::remove_all(dir); }
    // Writes text at rel under the temporary directory, creating parent folders, and returns the
    // full path. The stream is a temporary that is closed at the end of the statement, so the file
    // is complete on return. Binary mode keeps the byte count exact for the size test.
    std::string write(const std::string& rel, const std::string& text) {
        fs::path p = fs::path(dir) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    fs::path dir;
};

// Each included file is looked up beside its includer, so the "b.a2l" in sub/a.a2l means
// sub/b.a2l. The measurement lands in the module around the first include.
TEST_F(A2lDisk, IncludesRelativeToTheIncludingFile) {
    std::string top = write("top.a2l", module("/include \"sub/a.a2l\""));
    write("sub/a.a2l", "/include \"b.a2l\"");
    write("sub/b.a2l", kIncludedMeasurement);
    Model m;
    std::string error;
    ASSERT_TRUE(zmdb::a2l::parse_file(top.c_str(), m, error)) << error;
    ASSERT_EQ(m.measurements.size(), 1u);
    EXPECT_STREQ(m.measurements[0].module, "M");
    // A recursion through another spelling of the same file is still one.
    write("sub/b.a2l", "/include \"../sub/./a.a2l\"");
    EXPECT_FALSE(zmdb::a2l::parse_file(top.c_str(), m, error));
    // The message shows the path as joined (the directory, then /sub/, then the include text)
    // without normalizing it.
    EXPECT_EQ(error, "recursive A2L include: " + dir.string() + "/sub/../sub/./a.a2l");
    // The same Model m is reused, and a failed parse leaves it empty rather than holding the
    // earlier result.
    EXPECT_TRUE(m.measurements.empty());
}

// Without a root, any include is followed. With a root, an include whose target lies outside it
// fails, whether it climbs out with .. or goes through a symbolic link inside the root, and the
// message names the path as written. An include into a subdirectory of the root is accepted.
TEST_F(A2lDisk, ConfinementKeepsIncludesInside) {
    std::string top = write("root/top.a2l", module("/include \"../outside.a2l\""));
    write("outside.a2l", kIncludedMeasurement);
    std::string root = (dir / "root").string();
    Model m;
    std::string error;
    ASSERT_TRUE(zmdb::a2l::parse_file(top.c_str(), m, error)) << error; // the command line may include anything
    EXPECT_EQ(m.measurements.size(), 1u);
    EXPECT_FALSE(zmdb::a2l::parse_file(top.c_str(), m, error, root.c_str()));
    EXPECT_EQ(error, "A2L include is outside the permitted directory: " + root + "/../outside.a2l");
    EXPECT_TRUE(m.measurements.empty());

    // A link inside the root that leads out is refused the same way.
    write("root/top.a2l", module("/include \"link.a2l\""));
    fs::create_symlink(dir / "outside.a2l", dir / "root/link.a2l");
    EXPECT_FALSE(zmdb::a2l::parse_file(top.c_str(), m, error, root.c_str()));
    EXPECT_EQ(error, "A2L include is outside the permitted directory: " + root + "/link.a2l");

    write("root/top.a2l", module("/include \"in/ok.a2l\""));
    write("root/in/ok.a2l", kIncludedMeasurement);
    ASSERT_TRUE(zmdb::a2l::parse_file(top.c_str(), m, error, root.c_str())) << error;
    // One measurement, not two: a second successful parse into m replaces the model instead of
    // adding to it.
    EXPECT_EQ(m.measurements.size(), 1u);
}

// A missing file, a directory and a FIFO all fail with the same message, and the message carries
// no path.
TEST_F(A2lDisk, UnreadableFiles) {
    Model m;
    std::string error;
    EXPECT_FALSE(zmdb::a2l::parse_file((dir / "none.a2l").c_str(), m, error));
    EXPECT_EQ(error, "cannot open A2L file");
    EXPECT_FALSE(zmdb::a2l::parse_file(dir.c_str(), m, error)); // a directory
    EXPECT_EQ(error, "cannot open A2L file");
    std::string fifo = (dir / "fifo.a2l").string();
    // No process ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(zmdb::a2l::parse_file(fifo.c_str(), m, error)); // must not block
    EXPECT_EQ(error, "cannot open A2L file");
}

// The C entry points parse the file themselves, return 0 or -1, and copy their message into the
// caller's buffer. The include of ../outside.a2l sits inside module B, so Secret counts as B's
// measurement unless a root confines the parse.
TEST_F(A2lDisk, ResolveByFileSelector) {
    std::string path =
        write("r/ecu.a2l", "/begin PROJECT P \"\"\n"
                           "/begin MODULE A \"\" /begin MEASUREMENT Speed \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 "
                           "ECU_ADDRESS 1 /end MEASUREMENT /end MODULE\n"
                           "/begin MODULE B \"\" /begin MEASUREMENT Speed \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 "
                           "ECU_ADDRESS 2 /end MEASUREMENT\n"
                           "/begin MEASUREMENT Rpm \"\" UWORD NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 3 /end MEASUREMENT\n"
                           "/include \"../outside.a2l\"\n"
                           "/end MODULE /end PROJECT\n");
    write("outside.a2l", "/begin MEASUREMENT Secret \"\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 4 /end MEASUREMENT");
    char error[128];
    ZMCLI_A2lSymbol s{};
    ASSERT_EQ(zmcli_a2l_resolve_symbol(path.c_str(), "Rpm", nullptr, &s, error, sizeof error), 0) << error;
    EXPECT_EQ(s.address, 3u);
    EXPECT_EQ(zmcli_a2l_resolve_symbol(path.c_str(), "Speed", nullptr, &s, error, sizeof error), -1);
    EXPECT_STREQ(error, "A2L symbol is ambiguous");
    ASSERT_EQ(zmcli_a2l_resolve_symbol_in_module(path.c_str(), "B", "Speed", "MEASUREMENT", &s, error, sizeof error), 0)
        << error;
    EXPECT_EQ(s.address, 2u);
    EXPECT_EQ(zmcli_a2l_resolve_symbol(path.c_str(), "", nullptr, &s, error, sizeof error), -1);
    EXPECT_STREQ(error, "symbol name is required");
    EXPECT_EQ(zmcli_a2l_resolve_symbol((dir / "none.a2l").c_str(), "Rpm", nullptr, &s, error, sizeof error), -1);
    EXPECT_STREQ(error, "database file was not found");
    // The message is cut to the caller's buffer.
    char small[8];
    // The 24-character message is cut to 7 characters plus the terminating null in 8 bytes.
    EXPECT_EQ(zmcli_a2l_resolve_symbol(path.c_str(), "Nothing", nullptr, &s, small, sizeof small), -1);
    EXPECT_STREQ(small, "A2L sym");

    // Several names from one parse; the failing one is named by its index.
    const char* names[] = {"Rpm", "Secret", "Nothing"};
    ZMCLI_A2lSymbol out[3];
    std::size_t failed = 99;
    ASSERT_EQ(
        zmcli_a2l_resolve_symbols(path.c_str(), "B", names, 2, nullptr, out, &failed, nullptr, error, sizeof error), 0)
        << error;
    EXPECT_EQ(out[0].address, 3u);
    EXPECT_EQ(out[1].address, 4u);
    // With three names, the third one, Nothing, fails. The call returns -1, failed holds 2, and
    // error holds that name's own message.
    EXPECT_EQ(
        zmcli_a2l_resolve_symbols(path.c_str(), "B", names, 3, nullptr, out, &failed, nullptr, error, sizeof error),
        -1);
    EXPECT_EQ(failed, 2u);
    EXPECT_STREQ(error, "A2L symbol was not found");
    // Confined, the include that leaves the directory ends the parse: no
    // name of the file outside reaches an answer.
    std::string root = (dir / "r").string();
    EXPECT_EQ(zmcli_a2l_resolve_symbols(path.c_str(), "B", names, 2, nullptr, out, &failed, root.c_str(), error,
                                        sizeof error),
              -1);
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(std::string(error), "A2L include is outside the permitted directory: " + root + "/../outside.a2l");
    // 32 names are accepted and 33 refused, so a batch is limited to 32. The vectors hold 33
    // entries, so both calls stay within them.
    std::vector<const char*> many(33, "Rpm");
    std::vector<ZMCLI_A2lSymbol> many_out(33);
    EXPECT_EQ(zmcli_a2l_resolve_symbols(path.c_str(), "B", many.data(), 32, nullptr, many_out.data(), &failed, nullptr,
                                        error, sizeof error),
              0)
        << error;
    EXPECT_EQ(many_out[31].address, 3u);
    EXPECT_EQ(zmcli_a2l_resolve_symbols(path.c_str(), "B", many.data(), 33, nullptr, many_out.data(), &failed, nullptr,
                                        error, sizeof error),
              -1);

    // The counts include the measurement pulled in through the include: Speed twice, Rpm and
    // Secret.
    int measurements = -1, characteristics = -1;
    ASSERT_EQ(zmcli_a2l_inspect_file(path.c_str(), &measurements, &characteristics, error, sizeof error), 0) << error;
    EXPECT_EQ(measurements, 4);
    EXPECT_EQ(characteristics, 0);
    write("bad.a2l", "/begin A\n/end A /end A");
    // Null count pointers are passed to a failing parse, and the error still reaches the buffer.
    EXPECT_EQ(zmcli_a2l_inspect_file((dir / "bad.a2l").c_str(), nullptr, nullptr, error, sizeof error), -1);
    EXPECT_STREQ(error, "unexpected /end at line 2");
}

// Finds the line of /proc/self/status that starts with key and reads the number after it. For
// example, "VmRSS:   1234 kB" gives 1234, because atol skips the spaces and stops at " kB". A
// result of -1 means no such line was found.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Runs the parse in a child and reads how far its resident memory grew
// during the parse (the child starts with the parent's pages, so the peak
// alone would count the test's own buffers).
struct ChildParse {
    bool ok = false;
    std::string error;
    // -1 when the child's report has no newline, for example when it wrote nothing.
    long growth_kib = 0;
};

// The child reports in one write: 1 or 0 for success, the growth in KiB, a newline, then the error
// text, so "0123", a newline and a message means failure with 123 KiB of growth. The growth is
// VmHWM (the peak resident size) minus VmRSS taken just before the parse.
ChildParse parse_in_child(const std::string& path) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const long before = status_kib("VmRSS:");
        Model m;
        std::string error;
        bool ok = zmdb::a2l::parse_file(path.c_str(), m, error);
        const long growth = status_kib("VmHWM:") - before;
        std::string out = (ok ? "1" : "0") + std::to_string(growth) + "\n" + error;
        ssize_t w = write(fds[1], out.data(), out.size());
        // _exit skips destructors, atexit handlers and stdio flushing, so nothing the child
        // inherited runs twice. Status 2 means the report could not be written or the starting
        // size could not be read.
        _exit(w < 0 || before < 0 ? 2 : 0);
    }
    // The parent closes its copy of the write end, so the read loop sees end of file once the
    // child exits.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildParse r;
    // A failed or abnormal child exit fails this check, but whatever was read is still decoded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::size_t nl = out.find('\n');
    r.ok = !out.empty() && out[0] == '1';
    // atol stops at the newline, so it reads only the digits after the status character.
    r.growth_kib = nl == std::string::npos ? -1 : std::atol(out.c_str() + 1);
    r.error = nl == std::string::npos ? "" : out.substr(nl + 1);
    return r;
}

// A file of exactly 32 MiB must parse and one byte more must be refused. In both cases resident
// memory may grow by less than 160 MiB.
TEST_F(A2lDisk, FileSizeLimit) {
    const std::size_t limit = 32u * 1024 * 1024;
    for (std::size_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        // One measurement, then a comment that fills the file to size.
        std::string text = kIncludedMeasurement;
        text += "/*";
        text.append(size - text.size() - 2, ' ');
        text += "*/";
        std::string path = write("big.a2l", text);
        ASSERT_EQ(fs::file_size(path), size);
        ChildParse r = parse_in_child(path);
        if (size == limit) {
            EXPECT_TRUE(r.ok) << r.error;
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, "A2L file exceeds 32 MiB parser limit");
        }
        EXPECT_LT(r.growth_kib, 160 * 1024);
    }
}

// words(n, w) builds n lines of one word each, which makes n tokens. Bare words and empty quoted
// strings both count: 1,000,000 are accepted and 1,000,001 refused.
TEST_F(A2lDisk, TokenLimits) {
    const std::size_t cap = 1000000;
    auto words = [](std::size_t n, const char* word) {
        std::string s;
        s.reserve(n * (std::strlen(word) + 1));
        for (std::size_t i = 0; i < n; ++i) (s += word) += '\n';
        return s;
    };
    struct Case {
        const char* what;
        std::string text;
        const char* error; // null: parses
    } cases[] = {
        {"bare words at the cap", words(cap, "w"), nullptr},
        {"bare words over the cap", words(cap + 1, "w"), "A2L token count exceeds parser limit"},
        {"quoted strings at the cap", words(cap, "\"\""), nullptr},
        {"quoted strings over the cap", words(cap + 1, "\"\""), "A2L token count exceeds parser limit"},
        // 32 MiB of "" is 16 M tokens: refused at the cap, not held.
        {"a file of empty strings", std::string(32u * 1024 * 1024, '"'), "A2L token count exceeds parser limit"},
        {"includes over the expanded cap", "/include \"half.a2l\"\n/include \"half.a2l\"\n",
         "expanded A2L token count exceeds parser limit"},
        {"includes at the expanded cap", "/include \"half.a2l\"\n" + words(cap - 600000, "w"), nullptr},
    };
    // half.a2l holds 600,000 tokens. Included twice that makes 1,200,000, over the expanded cap.
    // Included once alongside 400,000 words in the top file, it is accepted. Each top file stays
    // far under the cap by itself, so only the expanded count can refuse it.
    write("half.a2l", words(600000, "h"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites tokens.a2l, and the child parses it so that memory use is measured
        // apart from the generated strings.
        std::string path = write("tokens.a2l", c.text);
        ChildParse r = parse_in_child(path);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok) << r.error;
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, c.error);
        }
        // Tokens are views into the file's bytes: a million of them plus
        // the file stay well inside this bound.
        EXPECT_GT(r.growth_kib, 1024); // the measure sees the file and its tokens
        EXPECT_LT(r.growth_kib, 160 * 1024);
    }
}

// Inputs the fuzzer found or that seeded it, replayed in every build.
TEST(A2lFuzz, KeptCorpus) {
    // ZM_SOURCE_DIR overrides the built-in source root. Every file in the corpus directory is fed
    // to the fuzz entry point as raw bytes, and an empty directory fails the test.
    const char* src = std::getenv("ZM_SOURCE_DIR");
    fs::path dir = fs::path(src != nullptr ? src : ZM_TEST_SOURCE_DIR) / "tests/db/corpus/a2l";
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(e.path().filename().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        ++n;
    }
    EXPECT_GT(n, 0u);
}

// Many names from one parse answer exactly as each name alone would: the
// same record, or the first failing name's index and message.
TEST_F(A2lDisk, SeveralNamesAnswerAsEachAlone) {
    // Speed is a measurement in A, and in B both a measurement and a characteristic. Gain is a
    // characteristic only in A. Spee checks that names must match whole, and there is no module C.
    // RL is never defined as a layout.
    std::string path = write(
        "many.a2l", "/begin PROJECT P \"\"\n"
                    "/begin MODULE A \"\"\n"
                    "/begin MEASUREMENT Speed \"a\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 1 /end MEASUREMENT\n"
                    "/begin CHARACTERISTIC Gain \"\" VALUE 0x10 RL 0 NO_COMPU_METHOD 0 10 /end CHARACTERISTIC\n"
                    "/end MODULE\n/begin MODULE B \"\"\n"
                    "/begin MEASUREMENT Speed \"b\" UBYTE NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 2 /end MEASUREMENT\n"
                    "/begin MEASUREMENT Rpm \"\" UWORD NO_COMPU_METHOD 0 0 0 1 ECU_ADDRESS 3 /end MEASUREMENT\n"
                    "/begin CHARACTERISTIC Speed \"c\" VALUE 0x20 RL 0 NO_COMPU_METHOD 0 10 /end CHARACTERISTIC\n"
                    "/end MODULE /end PROJECT\n");
    const char* names[] = {"Speed", "Rpm", "Gain", "Nothing", "Spee"};
    const std::size_t n = std::size(names);
    // Five module choices times three keywords gives 15 combinations, each checked with every set
    // of names.
    for (const char* module : {static_cast<const char*>(nullptr), "", "A", "B", "C"})
        for (const char* keyword : {static_cast<const char*>(nullptr), "MEASUREMENT", "CHARACTERISTIC"}) {
            SCOPED_TRACE(std::string(module ? module : "-") + "/" + (keyword ? keyword : "-"));
            ZMCLI_A2lSymbol alone[std::size(names)];
            std::string why[std::size(names)];
            bool found[std::size(names)];
            // Each name is resolved on its own call to record the reference result: the record,
            // whether it was found, and the message.
            for (std::size_t i = 0; i < n; ++i) {
                char error[128] = "";
                found[i] = zmcli_a2l_resolve_symbol_in_module(path.c_str(), module, names[i], keyword, &alone[i], error,
                                                              sizeof error) == 0;
                why[i] = error;
            }
            // Every pair (a name twice included), then all of them.
            std::vector<std::vector<std::size_t>> sets;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) sets.push_back({i, j});
            sets.push_back({0, 1, 2, 3, 4});
            for (const auto& set : sets) {
                std::vector<const char*> asked;
                for (std::size_t i : set) asked.push_back(names[i]);
                std::vector<ZMCLI_A2lSymbol> out(set.size());
                std::size_t failed = 99;
                char error[128] = "";
                int rc = zmcli_a2l_resolve_symbols(path.c_str(), module, asked.data(), asked.size(), keyword,
                                                   out.data(), &failed, nullptr, error, sizeof error);
                // first_bad is the position in the set of the first name that failed alone, or
                // set.size() when all were found. For example, under module B and keyword
                // MEASUREMENT, set {0, 3} finds Speed and fails at Nothing. The batch must then
                // return -1 with failed 1 and Nothing's own message.
                std::size_t first_bad = set.size();
                for (std::size_t k = 0; k < set.size() && first_bad == set.size(); ++k)
                    if (!found[set[k]]) first_bad = k;
                ASSERT_EQ(rc, first_bad == set.size() ? 0 : -1) << set[0] << "," << set[1];
                if (first_bad != set.size()) {
                    EXPECT_EQ(failed, first_bad);
                    EXPECT_EQ(why[set[first_bad]], error);
                }
                // Only records before the first failure are compared, byte for byte across the
                // whole record, against the single-name results.
                for (std::size_t k = 0; k < first_bad; ++k)
                    EXPECT_EQ(std::memcmp(&out[k], &alone[set[k]], sizeof out[k]), 0) << names[set[k]];
            }
        }
}

} // namespace
