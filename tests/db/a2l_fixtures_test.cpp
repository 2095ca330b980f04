// The public A2L fixtures read in place: counts and a few symbols per file,
// checked against values read from the files by hand.
#include "engines/db/zmcli_a2l.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// The ZM_FIXTURES variable, when set, replaces the built-in default root. "/a2l" is appended to
// either one, so the variable names the fixture root rather than the A2L folder itself.
std::string fixtures_dir() {
    const char* env = std::getenv("ZM_FIXTURES");
    return std::string(env != nullptr ? env : ZM_FIXTURES_DEFAULT) + "/a2l";
}

// One symbol expected in a fixture, compared field by field with the parsed ZMCLI_A2lSymbol. line
// is the expected source_line, and bit_mask holds kNoMask when the symbol has no BIT_MASK.
struct SymbolRow {
    const char* keyword;
    const char* name;
    const char* object_type;
    const char* data_type;
    uint32_t element_count;
    uint64_t bit_mask;
    const char* conversion;
    const char* unit;
    double factor;
    double offset;
    double lower;
    double upper;
    bool writable;
    bool supported;
    int line;
};

// Expected values for one fixture file. The two counts are checked twice, once against the Model's
// vectors and once against zmcli_a2l_inspect_file. symbols is only a sample of the file's objects,
// so an object left out of it is not checked.
struct FileRow {
    const char* file;
    const char* project;
    const char* module;
    std::vector<std::string> modules;
    std::size_t measurements;
    std::size_t characteristics;
    std::vector<SymbolRow> symbols;
};

// All 64 bits set: the mask the parser reports for a symbol without BIT_MASK, as the bit-mask
// cases in a2l_test.cpp expect.
constexpr uint64_t kNoMask = ~uint64_t{0};

// Linear search by file name. A fixture with no row records a non-fatal failure and gets an empty
// row, so its later checks still run against empty expectations instead of ending the test.
const FileRow& row_for(const std::vector<FileRow>& rows, const std::string& file) {
    for (const FileRow& r : rows)
        if (file == r.file) return r;
    // Static so that the returned reference outlives the call.
    static const FileRow none{"", "", "", {}, 0, 0, {}};
    ADD_FAILURE() << "a fixture without a row: " << file;
    return none;
}

// The lists make a full record on each read, so the match is handed over by value.
std::optional<ZMCLI_A2lSymbol> find(const zmdb::a2l::Model& m, const char* keyword, const char* name) {
    // Measurements are searched before characteristics, and the first record matching both keyword
    // and name is returned. The keyword is what tells apart a measurement and a characteristic of
    // the same name.
    for (const auto* list : {&m.measurements, &m.characteristics})
        for (const ZMCLI_A2lSymbol s : *list)
            if (std::strcmp(s.keyword, keyword) == 0 && std::strcmp(s.name, name) == 0) return s;
    // An absent symbol comes back empty, and the caller turns that into a fatal assertion.
    return std::nullopt;
}

// Every .a2l file in the directory must have a row and every row must have a file. row_for catches
// a file without a row, and the final count catches a row without a file. Files are visited in
// directory order, which the rows do not depend on.
TEST(A2lFixtures, EveryFileInPlace) {
    const std::string dir = fixtures_dir();
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "A2L fixtures not found at " << dir;
    // xcp_test.a2l: two modules of A2ML and IF_DATA only, skipped as tokens.
    // merge_inc_test.a2l: its one measurement comes through the include and
    // lands in its module; included.a2l alone has no module.
    const std::vector<FileRow> rows = {
        {"xcp_test.a2l", "XcpTest", "XcpTest", {"XcpTest", "XcpPlusTest"}, 0, 0, {}},
        {"merge_inc_test.a2l",
         "merge_includes_project",
         "module",
         {"module"},
         1,
         0,
         {{"MEASUREMENT", "Measurement_Value", "", "UWORD", 1, kNoMask, "NO_COMPU_METHOD", "", 1, 0, 0, 2, false, true,
           1}}},
        {"included.a2l",
         "",
         "",
         {},
         1,
         0,
         {{"MEASUREMENT", "Measurement_Value", "", "UWORD", 1, kNoMask, "NO_COMPU_METHOD", "", 1, 0, 0, 2, false, true,
           1}}},
        {"check_test.a2l",
         "test",
         "mod",
         {"mod"},
         0,
         1,
         // No RECORD_LAYOUT in the file: no data type.
         {{"CHARACTERISTIC", "Curve_ExternalAxis", "CURVE", "", 1, kNoMask, "float_Compu", "", 1, 0, -10000000,
           10000000, false, false, 5}}},
        {"update_test1.a2l",
         "test",
         "mod",
         {"mod"},
         6,
         6,
         {{"MEASUREMENT", "Measurement_Matrix", "", "UBYTE", 20, kNoMask, "NO_COMPU_METHOD", "", 1, 0, 0, 2, false,
           true, 135},
          {"MEASUREMENT", "Measurement_Bitfield_bits2", "", "ULONG", 1, 0xFFFE0, "NO_COMPU_METHOD", "", 1, 0, 0, 2,
           false, true, 164},
          // TAB_VERB
          {"MEASUREMENT", "Measurement_Enum", "", "UBYTE", 1, kNoMask, "enumeration", "", 1, 0, 0, 2, false, false,
           184},
          {"CHARACTERISTIC", "Characteristic_Value", "VALUE", "ULONG", 1, kNoMask, "float_Compu", "", 1, 0, 0, 10000000,
           true, true, 87},
          {"CHARACTERISTIC", "Characteristic_ValBlk", "VAL_BLK", "FLOAT32_IEEE", 5, kNoMask, "float_Compu", "", 1, 0,
           -10000000, 10000000, false, false, 78},
          {"CHARACTERISTIC", "Map_InternalAxis", "MAP", "ULONG", 1, kNoMask, "uint32_Compu", "", 1, 0, 0, 4294967295.0,
           false, false, 64}}},
        {"from_source.a2l",
         "new_project",
         "fragment",
         {"fragment"},
         40,
         32,
         {{"MEASUREMENT", "shapes_a2l[0].Square.it", "", "SWORD", 1, kNoMask, "NO_COMPU_METHOD", "", 1, 0, -32768,
           32767, false, true, 221},
          {"MEASUREMENT", "shapes_a2l[0].Triangle[0].subelem", "", "FLOAT32_IEEE", 7, kNoMask, "subelem.Conversion",
           "mm", 2, 0, -6.80564693277e38, 6.80564693277e38, false, true, 227},
          {"MEASUREMENT", "shapes_a2l[9].alternative_a2l_name.x_a2l", "", "ULONG", 1, kNoMask, "x_a2l.Conversion", "mm",
           4, 1, -50, 50, false, true, 484},
          // The layout __FLOAT32_IEEE_Z is not in the file.
          {"CHARACTERISTIC", "parameter_instance[0].other_thing.part", "VALUE", "", 1, kNoMask, "NO_COMPU_METHOD", "",
           1, 0, -3.40282346639e38, 3.40282346639e38, true, false, 43},
          {"CHARACTERISTIC", "parameter_instance[0].Spoon.x", "VAL_BLK", "", 5, kNoMask, "NO_COMPU_METHOD", "", 1, 0,
           -128, 127, false, false, 31}}},
    };
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".a2l") continue;
        ++files;
        const std::string file = entry.path().filename().string();
        SCOPED_TRACE(file);
        const FileRow& r = row_for(rows, file);
        zmdb::a2l::Model m;
        std::string error;
        // A fatal assertion here returns from the whole test, so one unparseable fixture leaves
        // the files after it unchecked.
        ASSERT_TRUE(zmdb::a2l::parse_file(entry.path().c_str(), m, error)) << error;
        EXPECT_EQ(m.project, r.project);
        EXPECT_EQ(m.module, r.module);
        // modules lists each module in file order, and module is the first of them. included.a2l,
        // which has no module, yields empty strings and an empty list.
        EXPECT_EQ(m.modules, r.modules);
        EXPECT_FALSE(m.msb_first); // no file sets MOD_COMMON BYTE_ORDER
        EXPECT_EQ(m.measurements.size(), r.measurements);
        EXPECT_EQ(m.characteristics.size(), r.characteristics);
        // Sentinels of -1, so a count the call never writes fails the comparison rather than
        // matching a zero row.
        int counted_m = -1, counted_c = -1;
        char reason[256] = "";
        // The C entry point parses the file again on its own, and its counts must agree with the
        // Model's.
        ASSERT_EQ(zmcli_a2l_inspect_file(entry.path().c_str(), &counted_m, &counted_c, reason, sizeof reason), 0)
            << reason;
        EXPECT_EQ(counted_m, static_cast<int>(r.measurements));
        EXPECT_EQ(counted_c, static_cast<int>(r.characteristics));
        for (const SymbolRow& want : r.symbols) {
            SCOPED_TRACE(want.name);
            const std::optional<ZMCLI_A2lSymbol> s = find(m, want.keyword, want.name);
            ASSERT_TRUE(s.has_value());
            // Each sampled symbol is expected in the file's first module; for included.a2l that is
            // the empty string.
            EXPECT_STREQ(s->module, r.module);
            EXPECT_STREQ(s->object_type, want.object_type);
            EXPECT_STREQ(s->data_type, want.data_type);
            EXPECT_EQ(s->element_count, want.element_count);
            EXPECT_EQ(s->bit_mask, want.bit_mask);
            EXPECT_STREQ(s->conversion, want.conversion);
            EXPECT_STREQ(s->unit, want.unit);
            EXPECT_DOUBLE_EQ(s->factor, want.factor);
            EXPECT_DOUBLE_EQ(s->offset, want.offset);
            // EXPECT_DOUBLE_EQ treats -0 and 0 as equal, so a negative-zero offset has to be
            // caught separately.
            EXPECT_FALSE(std::signbit(s->offset) && s->offset == 0) << "-0 offset";
            EXPECT_DOUBLE_EQ(s->lower_limit, want.lower);
            EXPECT_DOUBLE_EQ(s->upper_limit, want.upper);
            EXPECT_EQ(s->writable, want.writable);
            EXPECT_EQ(s->supported, want.supported);
            EXPECT_EQ(s->source_line, want.line);
            // Every sampled symbol is expected to report an address, and that address is 0 in all
            // these fixtures.
            EXPECT_TRUE(s->address_available);
            EXPECT_EQ(s->address, 0u);
        }
    }
    // A row whose file is missing is never visited, so only this count can catch it. It relies on
    // the rows having distinct file names.
    EXPECT_EQ(files, rows.size()) << "a row without a fixture";
}

} // namespace
