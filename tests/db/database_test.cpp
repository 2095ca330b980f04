// The database registry: the file text, loading and its edge cases,
// resolution, large registries, concurrent writers, failed and interrupted
// saves, and the fuzz corpora replayed.
#include "commands/db/zmcli_database.h"
#include "zm_test_paths.h"

#include "base/zmcli.h"
#include "cli/zmcli_dispatch.h"
#include "tests/db/database_fuzz_target.h"
#include "tests/db/dbc_test_util.h"
#include "base/zmcli_sha256.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

// The program's hooks: no daemon in this suite.
const ZMCLI_Hooks g_zmcli_hooks = {};

namespace fs = std::filesystem;
using zmdb::DatabaseResource;

namespace {

// The exact bytes the writer produces for zero resources. Tests compare whole files against it, so
// the two-space indent, the member order and the final newline all count.
const char* kEmpty = "{\n  \"version\": 1,\n  \"resources\": []\n}\n";
// One message with one signal. That is why every load of a file written with this default text
// reports 1 item and 1 member.
const char* kTinyDbc = "BO_ 100 Engine: 8 ECU\n SG_ Speed : 0|16@1+ (1,0) [0|0] \"\" X\n";

// Binary mode keeps CR and NUL bytes intact for the byte-exact comparisons. A missing or
// unreadable file yields an empty string, because the failed stream just copies nothing.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates or creates the file. The temporary stream is flushed and closed at the end of the
// statement, so the bytes are on disk before the next call reads them.
void write_all(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Sixty-four hex digits plus the terminator fill the 65-byte buffer. It starts empty, so a hash
// that writes nothing gives "" rather than stack garbage.
std::string sha256_of(const fs::path& p) {
    char hex[65] = "";
    zmcli_sha256_file(p.c_str(), hex);
    return hex;
}

// Each test gets its own state directory and files directory.
class Registry : public ::testing::Test {
  protected:
    // The directory name joins the process id with the test name, so concurrent runs and separate
    // tests never share a tree. remove_all clears what a crashed earlier run left. Overwriting
    // ZMCLI_STATE_DIR points every registry call in this process, and in any child it forks, at
    // this test's state directory.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("zm_registry_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "state");
        fs::create_directories(root_ / "files");
        setenv("ZMCLI_STATE_DIR", (root_ / "state").c_str(), 1);
    }
    // Removes the whole tree, including the registry, its lock file and any kept broken copies.
    void TearDown() override { fs::remove_all(root_); }

    // The registry file the code under test keeps in the state directory. Tests read and write it
    // directly to check or damage its bytes.
    fs::path registry() const { return root_ / "state" / "databases.json"; }
    // Returns the path as given, not canonical. Tests call fs::canonical themselves when comparing
    // with what the registry stores, since loads record the resolved path.
    fs::path file(const std::string& name, const std::string& text = kTinyDbc) const {
        fs::path p = root_ / "files" / name;
        write_all(p, text);
        return p;
    }
    // Parses the registry with the same parser the program uses. A parse failure is a non-fatal
    // expectation, so the caller still gets whatever was read and its own size checks report the
    // damage.
    std::vector<DatabaseResource> stored() const {
        std::vector<DatabaseResource> out;
        std::string text = read_all(registry());
        char error[256] = "";
        EXPECT_EQ(zmdb::database_registry_parse(text.data(), text.size(), out, error, sizeof error), 0) << error;
        return out;
    }
    // Runs a command handler; returns (exit code, stdout, stderr).
    std::tuple<int, std::string, std::string> run(int (*handler)(int, char**), std::vector<std::string> words) {
        // No program name is prepended: each handler sees the first word as argv[0]. The words
        // vector is a by-value copy, so the pointers stay valid for the whole call.
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Both streams are captured around the handler. Each capture must be fetched exactly once
        // to end it, which the next two lines do whatever the handler printed.
        int rc = handler(static_cast<int>(argv.size()), argv.data());
        std::string out = ::testing::internal::GetCapturedStdout();
        // Fetching stdout in its own statement fixes the order of the two fetches regardless of
        // how the tuple's elements are evaluated.
        return {rc, out, ::testing::internal::GetCapturedStderr()};
    }

    // Per-test root holding the state and files directories; set in SetUp and removed in TearDown.
    fs::path root_;
};

// A null name, type, info or created leaves the choice to the library. The tests show a default
// name taken from the file name and a type taken from the extension. Returns the library's 0 on
// success or -1 on failure.
int load(const fs::path& p, const char* name, ZMCLI_DatabaseResourceInfo* info = nullptr, int* created = nullptr,
         std::string* error_out = nullptr, const char* type = nullptr) {
    // Starts empty, so error_out receives "" when a call writes no message.
    char error[512] = "";
    int rc = zmcli_database_resource_load(p.c_str(), name, type, info, created, error, sizeof error);
    if (error_out != nullptr) *error_out = error;
    return rc;
}

// Checks three things. An empty list formats exactly as kEmpty. A far-future time and a negative
// time survive as plain integers. Every character the writer must escape comes back unchanged.
TEST(RegistryText, WrittenExactlyAndEscaped) {
    // The empty list's text must match byte for byte, not just parse to nothing.
    EXPECT_EQ(zmdb::database_registry_format({}), kEmpty);
    std::vector<DatabaseResource> two = {
        {"a", "dbc", "/x/a.dbc", "00ff", 4102444800}, // 2100: past the 32-bit end in 2038
        {"q\"\\\b\t\n\f\r\x01", "ldf", "/p,q.ldf", "", -5},
    };
    // The writer puts one resource per line, with members always in the order name, type, path,
    // source_hash, loaded_at, and a comma after every line but the last.
    const std::string text = zmdb::database_registry_format(two);
    EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"resources\": [\n"
                    "    {\"name\":\"a\",\"type\":\"dbc\",\"path\":\"/x/a.dbc\",\"source_hash\":\"00ff\","
                    "\"loaded_at\":4102444800},\n"
                    "    {\"name\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\",\"type\":\"ldf\",\"path\":\"/p,q.ldf\","
                    "\"source_hash\":\"\",\"loaded_at\":-5}\n"
                    "  ]\n}\n");
    // Round trip: the parser must recover each compared field from the writer's text, escapes and
    // a negative time included.
    std::vector<DatabaseResource> back;
    char error[256] = "";
    ASSERT_EQ(zmdb::database_registry_parse(text.data(), text.size(), back, error, sizeof error), 0) << error;
    ASSERT_EQ(back.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back[i].name, two[i].name);
        EXPECT_EQ(back[i].path, two[i].path);
        EXPECT_EQ(back[i].loaded_at, two[i].loaded_at);
        EXPECT_EQ(back[i].source_hash, two[i].source_hash);
    }
}

// Each row pairs a text with the exact message it must fail with, or with nullptr and the count it
// must yield. Rows cover whitespace-only input, trailing garbage, an embedded NUL, wrong member
// types, and version 0, 1 and 2.
TEST(RegistryText, ReadingChecksTheShape) {
    struct Case {
        std::string text;
        const char* error; // nullptr: accepted
        // Only meaningful for accepted rows; error rows leave it at 0.
        std::size_t count = 0;
    } cases[] = {
        {"{\"resources\":[]}", nullptr, 0},
        // Other members ignored, optional ones defaulted, a long hash dropped.
        {"{\"x\":1,\"resources\":[{\"name\":\"n\",\"type\":\"dbc\",\"path\":\"/p\",\"more\":[1,{}],"
         "\"source_hash\":\"" + std::string(65, 'a') + "\"}]}",
         nullptr, 1},
        {"", "database registry is invalid JSON (empty file)"},
        {" \n\t", "database registry is invalid JSON (empty file)"},
        {"{\"resources\":[]", "database registry is invalid JSON (the text ends early: truncated)"},
        {"{\"resources\":[]}}", "database registry is invalid JSON (not JSON)"},
        {std::string("{\"resources\":[]}\0{", 18), "database registry is invalid JSON (NUL byte at offset 16)"},
        {"[]", "database registry has no resources array (the top level is not an object)"},
        {"{}", "database registry has no resources array (no \"resources\" member)"},
        {"{\"resources\":{}}", "database registry has no resources array (\"resources\" is not an array)"},
        {"{\"resources\":[1]}", "database registry contains an invalid resource (entry 1: not an object)"},
        {"{\"resources\":[{\"name\":\"n\",\"type\":\"dbc\"}]}",
         "database registry contains an invalid resource (entry 1: no string \"path\")"},
        {"{\"resources\":[{\"name\":1,\"type\":\"dbc\",\"path\":\"/p\"}]}",
         "database registry contains an invalid resource (entry 1: no string \"name\")"},
        {"{\"resources\":[{\"name\":\"n\",\"type\":\"dbc\",\"path\":\"/p\",\"loaded_at\":1.5}]}",
         "database registry contains an invalid resource (entry 1: \"loaded_at\" is not an integer)"},
        {"{\"resources\":[{\"name\":\"n\",\"type\":\"dbc\",\"path\":\"/p\"},{\"name\":\"m\",\"type\":\"dbc\",\"path\":\"/p\","
         "\"loaded_at\":\"1\"}]}",
         "database registry contains an invalid resource (entry 2: \"loaded_at\" is not an integer)"},
        // Another program's registry is never read as this one's.
        {"{\"version\": 2, \"resources\": []}", "database registry version 2 is newer than this zmcli reads (1)"},
        {"{\"version\": 0, \"resources\": []}",
         "database registry has an invalid version (\"version\" is not a positive integer)"},
        {"{\"version\": \"1\", \"resources\": []}",
         "database registry has an invalid version (\"version\" is not a positive integer)"},
        {"{\"version\": 1, \"resources\": []}", nullptr, 0},
        {"{\"resources\":[]}" + std::string(kDatabaseRegistryMaxBytes, ' '), "database registry is larger than 1 MiB"},
    };
    // Every row is parsed independently into a fresh vector with a fresh error buffer.
    for (const Case& c : cases) {
        // Only the first 80 characters go into the trace, because the last row is over a mebibyte
        // long.
        SCOPED_TRACE(c.text.substr(0, 80));
        std::vector<DatabaseResource> out;
        char error[256] = "";
        // The explicit size matters: the NUL row holds 18 bytes, and a C-string length would stop
        // at the NUL at offset 16.
        int rc = zmdb::database_registry_parse(c.text.data(), c.text.size(), out, error, sizeof error);
        if (c.error == nullptr) {
            EXPECT_EQ(rc, 0) << error;
            ASSERT_EQ(out.size(), c.count);
            // Only the second row has count 1. Its entry omits loaded_at and carries a
            // 65-character hash, and both must come back defaulted, to 0 and "".
            if (c.count == 1) {
                EXPECT_EQ(out[0].loaded_at, 0);
                EXPECT_EQ(out[0].source_hash, "");
            }
        } else {
            // Every refusal returns -1 with the full message, including its parenthesised reason.
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(error, c.error);
        }
    }
}

// The writer's own layout is read by a one-pass reader, everything else by
// the token reader: on every text both must give the same answer, so the
// fast path can never accept, refuse or read differently.
TEST(RegistryText, LayoutReaderAgreesWithTokenReader) {
    // Runs one text through the default parser and through the token reader. It then compares
    // return code, error text, count and every field of every resource, so any divergence fails.
    auto same = [](const std::string& text) {
        std::vector<DatabaseResource> fast, slow;
        char fast_error[256] = "", slow_error[256] = "";
        // Per the comment above, the default parser takes the one-pass path for the writer's
        // layout and the token reader otherwise; database_registry_parse_tokens always uses the
        // token reader.
        const int a = zmdb::database_registry_parse(text.data(), text.size(), fast, fast_error, sizeof fast_error);
        const int b =
            zmdb::database_registry_parse_tokens(text.data(), text.size(), slow, slow_error, sizeof slow_error);
        // The failure message carries both sides, so a failing EXPECT_TRUE shows which reader gave
        // which answer.
        if (a != b || std::string(fast_error) != slow_error || fast.size() != slow.size())
            return ::testing::AssertionFailure() << "rc " << a << "/" << b << " '" << fast_error << "'/'"
                                                 << slow_error << "' count " << fast.size() << "/" << slow.size();
        for (std::size_t i = 0; i < fast.size(); ++i)
            if (fast[i].name != slow[i].name || fast[i].type != slow[i].type || fast[i].path != slow[i].path ||
                fast[i].source_hash != slow[i].source_hash || fast[i].loaded_at != slow[i].loaded_at)
                return ::testing::AssertionFailure() << "resource " << i << " differs";
        return ::testing::AssertionSuccess();
    };
    // Lists whose formatted text is fed to both readers. They range from empty to escaped names,
    // and include integers at and near the int64 limits, where the token reader's strtoll sets the
    // expected result.
    const std::vector<std::vector<DatabaseResource>> lists = {
        {},
        {{"veh", "dbc", "/x/veh.dbc", std::string(64, 'f'), 1700000000}},
        // Empty strings, UTF-8, a 65-byte hash (dropped), 18 digits.
        {{"", "", "", "", 0},
         {"Fahrzeug\xc3\xa4", "ldf", "/d/\xe2\x82\xac.ldf", std::string(65, 'a'), -1},
         {"big", "dbc", "/b.dbc", "", 999999999999999999},
         {"small", "dbc", "/s.dbc", "", -999999999999999999}},
        // 19 digits and the int64 ends: the token reader's strtoll decides.
        {{"bigger", "dbc", "/b.dbc", "", 1234567890123456789},
         {"max", "dbc", "/m.dbc", "", INT64_MAX},
         {"min", "dbc", "/m.dbc", "", INT64_MIN}},
        // Escapes go to the token reader.
        {{"a\"b", "dbc", "C:\\db\\a.dbc", "", 5}, {"tab\t", "dbc", "/t.dbc", "", 6}},
    };
    // Each list is formatted by the writer. Both readers must agree on it, and the default parser
    // must accept it with the same number of resources.
    for (const auto& list : lists) {
        const std::string text = zmdb::database_registry_format(list);
        SCOPED_TRACE(text);
        EXPECT_TRUE(same(text));
        std::vector<DatabaseResource> back;
        char error[256] = "";
        ASSERT_EQ(zmdb::database_registry_parse(text.data(), text.size(), back, error, sizeof error), 0) << error;
        ASSERT_EQ(back.size(), list.size());
    }
    // Hand edits near the layout: each must read (or fail) as JSON reads it.
    const std::string two = zmdb::database_registry_format(lists[1]);
    // Base text for the mutation loops. It has two resources, with a short hash, a full
    // 64-character hash and a negative time, so digits, signs and both hash shapes are exercised.
    const std::string base = zmdb::database_registry_format(
        {{"a", "dbc", "/a.dbc", "00", 10}, {"b", "ldf", "/b.ldf", std::string(64, 'e'), -20}});
    // Hand edits around the layout: a trailing space, trailing junk, a second object, a missing
    // final newline, version 2, an empty array split over lines, CRLF line ends, a leading zero, a
    // bare minus, 40 digits, one past INT64_MAX, below INT64_MIN, and a trailing comma.
    const std::vector<std::string> edits = {
        two + " ",
        two + "x",
        two + "{}",
        two.substr(0, two.size() - 1),
        "{\n  \"version\": 2,\n  \"resources\": []\n}\n",
        "{\n  \"version\": 1,\n  \"resources\": [\n  ]\n}\n",
        "{\r\n  \"version\": 1,\r\n  \"resources\": []\r\n}\r\n",
        "{\n  \"version\": 1,\n  \"resources\": [\n    {\"name\":\"a\",\"type\":\"dbc\",\"path\":\"/a\","
        "\"source_hash\":\"\",\"loaded_at\":01}\n  ]\n}\n",
        "{\n  \"version\": 1,\n  \"resources\": [\n    {\"name\":\"a\",\"type\":\"dbc\",\"path\":\"/a\","
        "\"source_hash\":\"\",\"loaded_at\":-}\n  ]\n}\n",
        "{\n  \"version\": 1,\n  \"resources\": [\n    {\"name\":\"a\",\"type\":\"dbc\",\"path\":\"/a\","
        "\"source_hash\":\"\",\"loaded_at\":" + std::string(40, '9') + "}\n  ]\n}\n",
        // 19 digits past the int64 range.
        "{\n  \"version\": 1,\n  \"resources\": [\n    {\"name\":\"a\",\"type\":\"dbc\",\"path\":\"/a\","
        "\"source_hash\":\"\",\"loaded_at\":9223372036854775808}\n  ]\n}\n",
        "{\n  \"version\": 1,\n  \"resources\": [\n    {\"name\":\"a\",\"type\":\"dbc\",\"path\":\"/a\","
        "\"source_hash\":\"\",\"loaded_at\":-9999999999999999999}\n  ]\n}\n",
        "{\n  \"version\": 1,\n  \"resources\": [\n    {\"name\":\"a\",\"type\":\"dbc\",\"path\":\"/a\","
        "\"source_hash\":\"\",\"loaded_at\":1},\n  ]\n}\n",
    };
    // Each edit must be accepted or refused the same way by both readers, with identical messages.
    for (const std::string& text : edits) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(same(text));
    }
    // Every truncation, and every byte swapped for one that matters to
    // either reader.
    for (std::size_t n = 0; n <= base.size(); ++n) EXPECT_TRUE(same(base.substr(0, n))) << "first " << n;
    // Thirteen replacement bytes at every position make base.size() × 13 texts. Each swaps one
    // byte for a quote, backslash, control byte, digit, sign, bracket, comma, newline, letter or
    // NUL.
    for (std::size_t i = 0; i < base.size(); ++i) {
        // std::string holds the NUL, and the readers get an explicit size, so they see a NUL in
        // the middle of the text.
        for (char c : {'"', '\\', '\x01', ' ', '0', '9', '-', '}', ']', ',', '\n', 'x', '\0'}) {
            std::string text = base;
            text[i] = c;
            EXPECT_TRUE(same(text)) << "byte " << i << " = " << static_cast<int>(c);
        }
    }
}

// Checks the exact file text across a create, a second load, a refresh under another name and both
// unloads.
TEST_F(Registry, FileTextThroughLoadRefreshAndUnload) {
    // The space in the file name is replaced by an underscore in the default name, and the
    // extension is dropped, giving Veh_Net.
    fs::path a = file("Veh Net.dbc");
    fs::path b = file("b.dbc");
    // Taken before the first load, so stored times can be bounded: the first is at least t0, and
    // the second is no later than the check.
    const int64_t t0 = std::time(nullptr);
    ZMCLI_DatabaseResourceInfo info;
    int created = -1;
    // created starts at -1 so the test can see the library wrote it: 1 for a new resource.
    ASSERT_EQ(load(a, nullptr, &info, &created), 0);
    EXPECT_EQ(created, 1);
    EXPECT_STREQ(info.name, "Veh_Net");
    // The registry keeps the canonical path, not the path the caller gave.
    EXPECT_EQ(info.path, fs::canonical(a).string());
    EXPECT_EQ(info.item_count, 1);
    EXPECT_EQ(info.member_count, 1);
    // An explicit name; resources are kept in load order, so this one is second.
    ASSERT_EQ(load(b, "second"), 0);
    auto rs = stored();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_GE(rs[0].loaded_at, t0);
    EXPECT_LE(rs[1].loaded_at, std::time(nullptr));
    // Each expected line is rebuilt from the canonical path, the file's SHA-256 and the stored
    // time, and the whole registry is compared byte for byte.
    const std::string line_a = "    {\"name\":\"Veh_Net\",\"type\":\"dbc\",\"path\":\"" + fs::canonical(a).string() +
                               "\",\"source_hash\":\"" + sha256_of(a) + "\",\"loaded_at\":" +
                               std::to_string(rs[0].loaded_at) + "}";
    const std::string line_b = "    {\"name\":\"second\",\"type\":\"dbc\",\"path\":\"" + fs::canonical(b).string() +
                               "\",\"source_hash\":\"" + sha256_of(b) + "\",\"loaded_at\":" +
                               std::to_string(rs[1].loaded_at) + "}";
    EXPECT_EQ(read_all(registry()),
              "{\n  \"version\": 1,\n  \"resources\": [\n" + line_a + ",\n" + line_b + "\n  ]\n}\n");

    // The same path under another name refreshes the first resource and
    // reports its name; the new hash replaces the old one.
    write_all(a, std::string(kTinyDbc) + "BO_ 101 Other: 8 ECU\n");
    // Loading a registered path under a new name refreshes the existing resource. created is 0,
    // the old name is kept, and item_count is 2 because a second message was appended above.
    ASSERT_EQ(load(a, "renamed", &info, &created), 0);
    EXPECT_EQ(created, 0);
    EXPECT_STREQ(info.name, "Veh_Net");
    EXPECT_EQ(info.item_count, 2);
    // Still two resources, and the first one's stored hash now matches the rewritten file.
    rs = stored();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].name, "Veh_Net");
    EXPECT_EQ(rs[0].source_hash, sha256_of(a));

    char error[256] = "";
    // Unloading removes only that resource's line; the remaining text is identical to the
    // two-resource file minus line_a.
    ASSERT_EQ(zmcli_database_resource_unload("Veh_Net", error, sizeof error), 0) << error;
    EXPECT_EQ(read_all(registry()), "{\n  \"version\": 1,\n  \"resources\": [\n" + line_b + "\n  ]\n}\n");
    ASSERT_EQ(zmcli_database_resource_unload("second", error, sizeof error), 0) << error;
    // Removing the last resource leaves the empty-registry text, not a deleted file.
    EXPECT_EQ(read_all(registry()), kEmpty);
    // A second unload of the same name fails with -1 instead of succeeding quietly.
    EXPECT_EQ(zmcli_database_resource_unload("second", error, sizeof error), -1);
    EXPECT_STREQ(error, "database resource was not found");
}

// Each failed load must report its reason and leave the registry as it was.
TEST_F(Registry, LoadErrors) {
    fs::path dbc = file("x.dbc");
    fs::path ldf = file("x.ldf", "not an ldf");
    fs::path txt = file("notes.txt");
    fs::path bad_a2l = file("bad_a2l.txt", "/begin A\n/end A\n/end B\n");
    // Registering x first makes the name-collision case possible.
    ASSERT_EQ(load(dbc, "x"), 0);
    fs::path other = file("y.dbc");
    // 128 characters, one more than the longest name accepted in NamesAreShortIdentifiers.
    const std::string long_name(128, 'n');
    // The rows cover: no path, a missing file, an extension with no known type, a name already
    // used by another path, an overlong name, a malformed A2L forced by type, and an invalid LDF.
    struct Case {
        fs::path path;
        const char* name;
        const char* type;
        std::string error;
    } cases[] = {
        {"", nullptr, nullptr, "database file is required"},
        {root_ / "missing.dbc", nullptr, nullptr, "database file was not found"},
        {txt, nullptr, nullptr, "cannot infer database type"},
        {other, "x", nullptr, "database name already refers to another resource"},
        {other, long_name.c_str(), nullptr, "database resource name is too long"},
        {bad_a2l, nullptr, "a2l", "unexpected /end at line 3"}, // the A2L parser's message
        {ldf, nullptr, nullptr, ""}, // the LDF parser's own message
    };
    // Each row runs against the same registry, which holds only x throughout.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::string error;
        EXPECT_EQ(load(c.path, c.name, nullptr, nullptr, &error, c.type), -1);
        // An empty expected message stands for the parser's own text, which is only required to be
        // non-empty.
        if (!c.error.empty()) EXPECT_EQ(error, c.error);
        else EXPECT_FALSE(error.empty());
    }
    // None of the failures added or changed a resource.
    EXPECT_EQ(stored().size(), 1u);
}

// zmcli_database_load takes an optional type hint. A hint refuses a file whose extension names
// another type, and a file with no known extension is parsed as the hinted type.
TEST_F(Registry, TypedLoadCommands) {
    fs::path dbc = file("v.dbc");
    fs::path txt = file("ecu.txt");
    fs::path bad_a2l = file("ecu_a2l.txt", "/begin A\n/end A\n/end B\n");
    // Rows run in order and share one registry. The refresh row depends on the earlier row that
    // loaded v.dbc as veh.
    struct Case {
        const char* hint;
        std::vector<std::string> words;
        int rc;
        std::string out_or_err;
    } cases[] = {
        {"a2l", {"--file=" + dbc.string()}, 1, "ERROR: a2l load requires a .a2l file\n"},
        {"ldf", {"--file", dbc.string()}, 1, "ERROR: ldf load requires a .ldf file\n"},
        // No extension type: the file is inspected as the hinted type.
        {"a2l", {"--file=" + bad_a2l.string()}, 1,
         "ERROR: invalid a2l database: " + fs::canonical(bad_a2l).string() + ": unexpected /end at line 3\n"},
        {nullptr, {"--file=" + txt.string()}, 1,
         "ERROR: cannot infer database type; use --type=<dbc|ldf|a2l|modbus-edgex>\n"},
        {nullptr, {}, 1, "ERROR: --file is required\n"},
        {nullptr, {"--file=" + (root_ / "nope.dbc").string()}, 1,
         "ERROR: database file not found: " + (root_ / "nope.dbc").string() + "\n"},
        {"dbc", {"--file=" + dbc.string(), "--name=veh"}, 0,
         "Loaded database veh: " + fs::canonical(dbc).string() + " (1 items, 1 members)\n"},
        {nullptr, {"--file=" + dbc.string()}, 0,
         "Refreshed database veh: " + fs::canonical(dbc).string() + " (1 items, 1 members)\n"},
        {nullptr, {"--file=" + txt.string(), "--type=DBC", "--name=veh"}, 1,
         "ERROR: database name 'veh' already refers to another resource\n"},
    };
    // Each row builds its own argv, so handlers that modify their words cannot affect later rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out_or_err);
        std::vector<char*> argv;
        // A copy of the words is needed because c is const and argv needs non-const char pointers.
        std::vector<std::string> words = c.words;
        for (auto& w : words) argv.push_back(w.data());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The hint is passed apart from the words, as with typed subcommands; a null hint means
        // the type comes from the extension or --type.
        int rc = zmcli_database_load(static_cast<int>(argv.size()), argv.data(), c.hint);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc);
        // Success output goes to stdout and refusals to stderr, so each row checks the stream its
        // exit code implies.
        EXPECT_EQ(c.rc == 0 ? out : err, c.out_or_err);
    }
}

// Resolution turns a selector into a path and a name: a registered name, a file path, or nothing,
// which picks the only loaded resource of the type. The table covers an empty registry, one
// resource, two resources, and a broken registry.
TEST_F(Registry, ResolutionTable) {
    fs::path dbc1 = file("one.dbc");
    fs::path dbc2 = file("two.dbc");
    fs::path ldf = file("bus.ldf");
    fs::path yaml = file("meter.yaml");
    // The upper-case YML extension still resolves as modbus-edgex, so the extension comparison
    // ignores case.
    fs::path yml = file("meter2.YML");
    fs::path json = file("map.json");
    struct Case {
        std::string selector;
        const char* type;
        std::string path; // "" when it fails
        std::string name_or_error;
    };
    // An empty selector string is passed as nullptr, the form that asks for the single matching
    // loaded resource.
    auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.selector + " / " + (c.type ? c.type : "any"));
            // The buffers start empty, so a failed call's unused name and path compare as "".
            char path[4096] = "", name[128] = "", error[512] = "";
            int rc = zmcli_database_resolve(c.selector.empty() ? nullptr : c.selector.c_str(), c.type, path,
                                            sizeof path, name, sizeof name, error, sizeof error);
            // Rows with no expected path must fail with -1 and that exact error. Other rows must
            // return 0 with the given path and name.
            if (c.path.empty()) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(error, c.name_or_error);
            } else {
                EXPECT_EQ(rc, 0) << error;
                EXPECT_EQ(path, c.path);
                EXPECT_EQ(name, c.name_or_error);
            }
        }
    };
    // Canonical paths are what resolution returns for both registered and given files. With an
    // empty registry, only file selectors succeed, and each is named after its file.
    const std::string p1 = fs::canonical(dbc1), p2 = fs::canonical(dbc2);
    // Nothing registered.
    check({
        {"", "dbc", "", "no matching database resource is loaded"},
        {"", nullptr, "", "no matching database resource is loaded"},
        {dbc1.string(), "dbc", p1, "one"},
        {ldf.string(), "ldf", fs::canonical(ldf), "bus"},
        {yaml.string(), "modbus-edgex", fs::canonical(yaml), "meter"},
        {yml.string(), "modbus-edgex", fs::canonical(yml), "meter2"},
        {json.string(), "mapping", fs::canonical(json), "map"},
        {json.string(), "modbus-edgex", "",
         "database file '" + json.string() + "' is not a .yaml or .yml file (the type follows the extension)"},
        {yaml.string(), "dbc", "",
         "database file '" + yaml.string() + "' is not a .dbc file (the type follows the extension)"},
        {dbc1.string(), "a2l", "",
         "database file '" + dbc1.string() + "' is not a .a2l file (the type follows the extension)"},
        {"nosuch", "dbc", "", "database resource or file was not found"},
    });
    // With one DBC registered, no selector resolves to it. A selector of another type fails, and a
    // wrong-type name fails with a message of its own.
    ASSERT_EQ(load(dbc1, "engine"), 0);
    check({
        {"", "dbc", p1, "engine"},
        {"", nullptr, p1, "engine"},
        {"", "ldf", "", "no matching database resource is loaded"},
        {"engine", "dbc", p1, "engine"},
        {"engine", nullptr, p1, "engine"},
        {"engine", "ldf", "", "database resource has the wrong type"},
    });
    // A second DBC makes the bare dbc request ambiguous.
    ASSERT_EQ(load(dbc2, "body"), 0);
    // The invalid LDF adds nothing, so only the two DBCs are registered for the next table.
    ASSERT_EQ(load(ldf, "lin", nullptr, nullptr, nullptr, "ldf"), -1); // not a valid LDF
    // A file path still resolves by itself: it is named after its file, "one", even though that
    // path is registered as "engine".
    check({
        {"", "dbc", "", "multiple database resources match; use --database=<name>"},
        {"body", "dbc", p2, "body"},
        {dbc1.string(), "dbc", p1, "one"},
    });
    // A broken registry stops the resolution of a name with its reason, its
    // file and the way out; a file given as such never reads it.
    write_all(registry(), "{");
    // A single "{" is a truncated registry. The name selector fails with the path and the reset
    // hint, while the file selector never reads the registry and still succeeds.
    check({
        {"body", "dbc", "",
         "database registry is invalid JSON: " + registry().string() +
             " (the text ends early: truncated); reset it with 'zmcli database unload --all' (keeps a copy)"},
        {dbc1.string(), "dbc", p1, "one"},
    });
}

// Resolution reads the writer's layout without copies and anything else
// through the token reader: a hand-edited registry and escaped names resolve
// the same.
TEST_F(Registry, ResolvesEveryRegistryLayout) {
    // Both files exist, so the registered paths are real canonical paths.
    const std::string p1 = fs::canonical(file("one.dbc")), p2 = fs::canonical(file("two.dbc"));
    // The first two texts are the writer's layout in both orders, with a quote in one name so the
    // escape path is taken. The third is a hand-formatted registry with members reordered and no
    // hash or time.
    const std::vector<std::string> registries = {
        zmdb::database_registry_format({{"x\"y", "dbc", p1, "", 1}, {"plain", "dbc", p2, "", 2}}),
        zmdb::database_registry_format({{"plain", "dbc", p2, "", 2}, {"x\"y", "dbc", p1, "", 1}}),
        // Pretty-printed, members reordered, no hash nor time.
        "{\n  \"resources\": [\n    {\n      \"path\": \"" + p1 +
            "\",\n      \"type\": \"dbc\",\n      \"name\": \"x\\\"y\"\n    },\n    {\n      \"name\": \"plain\","
            "\n      \"type\": \"dbc\",\n      \"path\": \"" + p2 + "\"\n    }\n  ],\n  \"version\": 1\n}\n",
    };
    // Every layout must resolve the same names to the same paths with the same errors.
    for (const std::string& text : registries) {
        SCOPED_TRACE(text);
        write_all(registry(), text);
        char path[4096] = "", name[128] = "", error[256] = "";
        // The selector holds a literal quote; it must match the unescaped name stored under
        // "x\"y".
        ASSERT_EQ(zmcli_database_resolve("x\"y", "dbc", path, sizeof path, name, sizeof name, error, sizeof error), 0)
            << error;
        EXPECT_EQ(path, p1);
        EXPECT_STREQ(name, "x\"y");
        // A null type accepts any type; "plain" is a DBC.
        ASSERT_EQ(zmcli_database_resolve("plain", nullptr, path, sizeof path, name, sizeof name, error, sizeof error),
                  0)
            << error;
        EXPECT_EQ(path, p2);
        EXPECT_EQ(zmcli_database_resolve("plain", "ldf", path, sizeof path, name, sizeof name, error, sizeof error), -1);
        EXPECT_STREQ(error, "database resource has the wrong type");
        // Both resources are DBCs, so a null selector with type dbc is ambiguous in every layout.
        EXPECT_EQ(zmcli_database_resolve(nullptr, "dbc", path, sizeof path, name, sizeof name, error, sizeof error),
                  -1);
        EXPECT_STREQ(error, "multiple database resources match; use --database=<name>");
    }
    // A layout that breaks past the entry asked for still fails as a whole.
    std::string broken = registries[0];
    // Inserting at four bytes from the end puts a comma before the closing bracket, a trailing
    // comma after the second entry. The entry asked for, "plain", precedes the break.
    broken.insert(broken.size() - 4, ",");
    write_all(registry(), broken);
    char path[4096] = "", name[128] = "", error[512] = "";
    EXPECT_EQ(zmcli_database_resolve("plain", "dbc", path, sizeof path, name, sizeof name, error, sizeof error), -1);
    // rfind at 0 checks only the prefix; the rest of the message is the reset hint.
    EXPECT_EQ(std::string(error).rfind("database registry is invalid JSON: " + registry().string() + " (not JSON)", 0),
              0u)
        << error;
}

// Every way a registry can be unusable, against what must still work: a
// file given as such resolves, a name and the list fail naming the file and
// the way out, a load changes nothing, and unload --all moves the file
// aside and starts over.
TEST_F(Registry, DamagedRegistryTable) {
    // The file is created once; every case resolves it by path while the registry is damaged.
    const fs::path dbc = file("veh.dbc");
    const std::string canonical = fs::canonical(dbc).string();
    const std::string reg = registry().string();
    // The common tail of every message except the one for version 2, which points to a newer zmcli
    // first.
    const std::string reset = "reset it with 'zmcli database unload --all' (keeps a copy)";
    struct Case {
        const char* label;
        std::string text; // the registry's bytes; "fifo" and "dir" make those
        std::string error;
    } cases[] = {
        {"empty", "", "database registry is invalid JSON: " + reg + " (empty file); " + reset},
        {"truncated", "{\n  \"version\": 1,\n  \"resources\": [\n    {\"name\":\"veh\",\"ty",
         "database registry is invalid JSON: " + reg + " (the text ends early: truncated); " + reset},
        {"not json", "veh=/data/veh.dbc\n", "database registry is invalid JSON: " + reg + " (not JSON); " + reset},
        {"nul", std::string("{\"resources\":[]}\0\n", 18),
         "database registry is invalid JSON: " + reg + " (NUL byte at offset 16); " + reset},
        {"version 2", "{\n  \"version\": 2,\n  \"resources\": []\n}\n",
         "database registry version 2 is newer than this zmcli reads (1): " + reg +
             " is left unchanged; use a newer zmcli, or 'zmcli database unload --all' (keeps a copy)"},
        {"fifo", "fifo", "cannot read database registry: " + reg + " (a FIFO, not a regular file); " + reset},
        {"directory", "dir", "cannot read database registry: " + reg + " (a directory, not a regular file); " + reset},
    };
    // Each case starts from a state directory holding only its own damaged registry.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The registry may be a directory from the previous case, so remove_all is used, not
        // remove.
        fs::remove_all(registry());
        // Also clears the lock file and the broken copy kept by the last case, so exactly one kept
        // copy can be counted below.
        for (const fs::path& p : fs::directory_iterator(root_ / "state")) fs::remove_all(p);
        // A FIFO in the registry's place must be refused by its file type, as the expected message
        // states.
        if (c.text == "fifo")
            ASSERT_EQ(mkfifo(registry().c_str(), 0600), 0);
        else if (c.text == "dir")
            fs::create_directory(registry());
        else
            write_all(registry(), c.text);

        // A file given as such resolves even though the registry is unusable.
        char path[4096] = "", name[128] = "", error[512] = "";
        EXPECT_EQ(zmcli_database_resolve(dbc.c_str(), "dbc", path, sizeof path, name, sizeof name, error,
                                         sizeof error),
                  0)
            << error;
        EXPECT_EQ(path, canonical);
        // A name and a null selector must both fail with the full message for this damage.
        EXPECT_EQ(zmcli_database_resolve("veh", "dbc", path, sizeof path, name, sizeof name, error, sizeof error),
                  -1);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(zmcli_database_resolve(nullptr, "dbc", path, sizeof path, name, sizeof name, error, sizeof error),
                  -1);
        EXPECT_EQ(error, c.error);
        // The list command exits 1 and prints the same message, prefixed with ERROR:.
        auto [rc, out, err] = run(zmcli_database_list, {});
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(err, "ERROR: " + c.error + "\n");
        std::string load_error;
        // A load refuses rather than overwrite the damaged registry.
        EXPECT_EQ(load(dbc, "veh", nullptr, nullptr, &load_error), -1);
        EXPECT_EQ(load_error, c.error);
        // An unload by name also refuses; the bytes, FIFO or directory are checked as unchanged.
        std::tie(rc, out, err) = run(zmcli_database_unload, {"veh"});
        EXPECT_EQ(rc, 1);
        // Nothing rewrote it.
        if (c.text == "fifo")
            EXPECT_TRUE(fs::is_fifo(registry()));
        else if (c.text == "dir")
            EXPECT_TRUE(fs::is_directory(registry()));
        else
            EXPECT_EQ(read_all(registry()), c.text);

        // unload --all is the way out: it moves the unreadable file aside and starts a new
        // registry.
        std::tie(rc, out, err) = run(zmcli_database_unload, {"--all"});
        EXPECT_EQ(rc, 0) << err;
        EXPECT_EQ(out, "OK: all database resources unloaded\n");
        // The new registry is the exact empty text.
        EXPECT_EQ(read_all(registry()), kEmpty);
        // The kept copy's suffix is not fixed here, so it is found by the databases.json.broken-
        // prefix.
        std::vector<fs::path> kept;
        for (const fs::path& p : fs::directory_iterator(root_ / "state"))
            if (p.filename().string().rfind("databases.json.broken-", 0) == 0) kept.push_back(p);
        ASSERT_EQ(kept.size(), 1u);
        // The OK line goes to stdout, and this warning naming the kept copy goes to stderr.
        EXPECT_EQ(err, "WARN: the unreadable database registry was moved to " + kept[0].string() + "\n");
        if (c.text == "fifo")
            EXPECT_TRUE(fs::is_fifo(kept[0]));
        else if (c.text == "dir")
            EXPECT_TRUE(fs::is_directory(kept[0]));
        else
            EXPECT_EQ(read_all(kept[0]), c.text);
        // After the reset, a load succeeds again in the same case.
        EXPECT_EQ(load(dbc, "veh"), 0);
    }
}

// A name is a short identifier: never a path, a line break or something a
// selector would read as a file.
TEST_F(Registry, NamesAreShortIdentifiers) {
    // Every case loads the same file, so acceptance depends only on the name.
    const fs::path dbc = file("veh.dbc");
    // This rule text ends every invalid-name message.
    const std::string rule = kDatabaseNameRule;
    // The rows cover: 127 characters accepted and 128 too long; a line break, shown in the message
    // as \x0A; path-like names; names ending in an extension (upper-case too); a leading dot or
    // dash; a space; and "all" refused while "All" is accepted.
    struct Case {
        std::string name;
        std::string error; // "" accepted
    } cases[] = {
        {"veh", ""},
        {"Veh_Net-2.v1", ""},
        {"_x", ""},
        {std::string(127, 'n'), ""},
        {std::string(128, 'n'), "database resource name is too long"},
        {"a\nb", "invalid database name 'a\\x0Ab': " + rule},
        {"/etc/passwd", "invalid database name '/etc/passwd': " + rule},
        {"../veh", "invalid database name '../veh': " + rule},
        {"other.dbc", "invalid database name 'other.dbc': " + rule},
        {"lin.LDF", "invalid database name 'lin.LDF': " + rule},
        {"meter.yml", "invalid database name 'meter.yml': " + rule},
        {".hidden", "invalid database name '.hidden': " + rule},
        {"-all", "invalid database name '-all': " + rule},
        {"two words", "invalid database name 'two words': " + rule},
        {"all", "invalid database name 'all': " + rule},
        {"All", ""},
    };
    // Each name is checked three ways: by the validity predicate, by the library load, and by the
    // load command.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The predicate's answer must match whether the load accepts the name.
        EXPECT_EQ(zmcli_database_name_valid(c.name.c_str()), c.error.empty());
        std::string error;
        // The library load returns the same message the command prints after ERROR:.
        EXPECT_EQ(load(dbc, c.name.c_str(), nullptr, nullptr, &error), c.error.empty() ? 0 : -1);
        EXPECT_EQ(error, c.error);
        // The command form exits 1 on a refused name and prints nothing on stderr when it
        // succeeds.
        auto [rc, out, err] = run(zmcli_database_load_command, {"--file=" + dbc.string(), "--name=" + c.name});
        EXPECT_EQ(rc, c.error.empty() ? 0 : 1);
        EXPECT_EQ(err, c.error.empty() ? "" : "ERROR: " + c.error + "\n");
        // The same path would otherwise refresh under the previous case's name, so every case
        // starts from an empty registry.
        run(zmcli_database_unload, {"--all"});
    }
    // Default names follow the rule too.
    for (const auto& [file_name, expected] : std::vector<std::pair<std::string, std::string>>{
             {"Veh Net.dbc", "Veh_Net"}, {".hidden.dbc", "_hidden"}, {"x.dbc.dbc", "x_dbc"}, {"-o.dbc", "_o"}, {"all.dbc", "_all"}}) {
        // Default names are derived from the file name. A space, a leading dot or a leading dash
        // becomes an underscore. Only the last extension is dropped, with inner dots replaced.
        // "all" gets a leading underscore.
        SCOPED_TRACE(file_name);
        ZMCLI_DatabaseResourceInfo info;
        ASSERT_EQ(load(file(file_name), nullptr, &info), 0);
        EXPECT_EQ(info.name, expected);
        // Every derived name must also pass the predicate, so defaults can never be refused when
        // given back as --name.
        EXPECT_TRUE(zmcli_database_name_valid(info.name));
    }
}

// validate of a registered resource holds the file to what was registered.
TEST_F(Registry, ValidateSeesAChangedOrDeletedFile) {
    // Validating by name compares the file with the hash stored at load time, not only its parse.
    const fs::path dbc = file("mod.dbc");
    const std::string path = fs::canonical(dbc).string();
    ASSERT_EQ(load(dbc, "modme"), 0);
    // Kept to compare with the stored_hash field in the JSON error below.
    const std::string stored_hash = stored()[0].source_hash;
    // Unchanged file: validation passes and reports the same counts as the load.
    auto [rc, out, err] = run(zmcli_database_validate, {"modme"});
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(out, "Valid dbc database: " + path + " (1 items, 1 members)\n");

    // One extra newline leaves the DBC's content the same but changes its hash, and validation by
    // name then fails.
    write_all(dbc, std::string(kTinyDbc) + "\n");
    std::tie(rc, out, err) = run(zmcli_database_validate, {"modme"});
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "ERROR: database 'modme' changed since it was loaded: " + path + "; 'zmcli database load --file=" +
                       path + " --name=modme' registers the new contents\n");
    // g_config.format is process-wide. It is restored straight after the call, before any
    // expectation, so a failing check cannot leave JSON output on for later tests.
    const ZMCLI_OutputFormat saved = g_config.format;
    g_config.format = ZMCLI_FORMAT_JSON;
    // The --name form selects the same resource as a bare name.
    std::tie(rc, out, err) = run(zmcli_database_validate, {"--name", "modme"});
    g_config.format = saved;
    EXPECT_EQ(rc, 1);
    // In JSON mode the error is reported on stdout as one object, with status, valid, changed,
    // resource and error members.
    EXPECT_NE(out.find("{\"status\":\"error\",\"message\":\"database 'modme' changed since it was loaded: "), std::string::npos) << out;
    EXPECT_NE(out.find(",\"valid\":false,\"changed\":true,\"resource\":{\"name\":\"modme\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"error\":{\"code\":\"database_changed\""), std::string::npos) << out;
    // The object carries both hashes, so a caller can see what was registered and what is on disk.
    EXPECT_NE(out.find("\"exists\":true,\"stored_hash\":\"" + stored_hash + "\",\"current_hash\":\"" + sha256_of(dbc)),
              std::string::npos)
        << out;
    // The file itself is still a good DBC: validated as a file it passes.
    std::tie(rc, out, err) = run(zmcli_database_validate, {"--file=" + dbc.string()});
    // The same file given with --file is checked only as a DBC, so the changed hash does not
    // matter.
    EXPECT_EQ(rc, 0) << err;
    // Reloading accepts the new contents.
    ASSERT_EQ(load(dbc, "modme"), 0);
    std::tie(rc, out, err) = run(zmcli_database_validate, {"modme"});
    EXPECT_EQ(rc, 0) << err;

    // With the file gone, validate says the file was deleted or moved, while info fails in the
    // parser.
    fs::remove(dbc);
    std::tie(rc, out, err) = run(zmcli_database_validate, {"modme"});
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err, "ERROR: database 'modme' changed since it was loaded: its file " + path + " was deleted or moved\n");
    std::tie(rc, out, err) = run(zmcli_database_info, {"modme"});
    EXPECT_EQ(rc, 1);
    // The text after the path is the DBC parser's own message for an unopenable file.
    EXPECT_EQ(err, "ERROR: invalid dbc database: " + path + ": The File could not be opened\n");
    std::tie(rc, out, err) = run(zmcli_database_validate, {"--file=" + dbc.string()});
    // Validating a missing file by --file reports the path as given.
    EXPECT_EQ(err, "ERROR: database file not found: " + dbc.string() + "\n");
}

// A symlink and its target canonicalise to the same path, so they name one resource.
TEST_F(Registry, SymlinkedPathRegistersOnce) {
    fs::path target = file("target.dbc");
    fs::path link = root_ / "files" / "link.dbc";
    // Loading through the link stores the resolved target path.
    fs::create_symlink(target, link);
    int created = -1;
    ZMCLI_DatabaseResourceInfo info;
    ASSERT_EQ(load(link, nullptr, &info, &created), 0);
    EXPECT_EQ(created, 1);
    EXPECT_STREQ(info.name, "target"); // named after the file it leads to
    // The direct load matches the existing resource: created is 0 and nothing is added.
    ASSERT_EQ(load(target, nullptr, &info, &created), 0);
    EXPECT_EQ(created, 0);
    auto rs = stored();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].path, fs::canonical(target).string());
}

// Covers the list, info, validate and unload entry points against one resource whose path holds a
// comma and quotes.
TEST_F(Registry, ListInfoAndCommandOutputs) {
    fs::path odd = file("a,\"b\".dbc");
    ASSERT_EQ(load(odd, "odd"), 0);
    ZMCLI_DatabaseResourceInfo infos[2];
    // Starts at 9 so the checks prove each call wrote count.
    std::size_t count = 9;
    char error[256];
    // The type filter "DBC" matches the stored "dbc", so the filter ignores case.
    EXPECT_EQ(zmcli_database_resource_list("DBC", infos, 2, &count, error, sizeof error), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(zmcli_database_resource_list("ldf", infos, 2, &count, error, sizeof error), 0);
    EXPECT_EQ(count, 0u);
    // Zero capacity fails, yet count is set to the 1 needed, so a caller can size its buffer and
    // call again.
    EXPECT_EQ(zmcli_database_resource_list(nullptr, infos, 0, &count, error, sizeof error), -1);
    EXPECT_STREQ(error, "database list capacity is too small");
    EXPECT_EQ(count, 1u);
    // A null buffer is refused even with a nonzero capacity.
    EXPECT_EQ(zmcli_database_resource_list(nullptr, nullptr, 2, &count, error, sizeof error), -1);
    EXPECT_STREQ(error, "invalid database list buffer");
    ZMCLI_DatabaseResourceInfo info;
    EXPECT_EQ(zmcli_database_resource_info("odd", &info, error, sizeof error), 0);
    EXPECT_EQ(info.item_count, 1);
    // An empty name is refused before any lookup.
    EXPECT_EQ(zmcli_database_resource_info("", &info, error, sizeof error), -1);
    EXPECT_STREQ(error, "database resource name is required");
    EXPECT_EQ(zmcli_database_resource_info("none", &info, error, sizeof error), -1);
    EXPECT_STREQ(error, "database resource was not found");

    const std::string path = fs::canonical(odd).string();
    const ZMCLI_OutputFormat saved = g_config.format;
    // CSV format is restored before the checks, as with JSON above.
    g_config.format = ZMCLI_FORMAT_CSV;
    auto [rc, out, err] = run(zmcli_database_list, {});
    g_config.format = saved;
    EXPECT_EQ(rc, 0);
    // A path holding a comma and quotes stays one field.
    EXPECT_EQ(out, "name,type,path,loaded_at\nodd,dbc,\"" + path.substr(0, path.size() - 9) +
                       "a,\"\"b\"\".dbc\"," + std::to_string(stored()[0].loaded_at) + "\n");
    std::tie(rc, out, err) = run(zmcli_database_info, {"odd"});
    EXPECT_EQ(out, "Database odd (dbc)\n  Path: " + path + "\n  Items: 1\n  Members: 1\n");
    // validate with only --type picks the single DBC resource.
    std::tie(rc, out, err) = run(zmcli_database_validate, {"--type=dbc"});
    EXPECT_EQ(out, "Valid dbc database: " + path + " (1 items, 1 members)\n");
    // unload with no words fails and names both forms it accepts.
    std::tie(rc, out, err) = run(zmcli_database_unload, {});
    EXPECT_EQ(err, "ERROR: resource name or --all is required\n");
    std::tie(rc, out, err) = run(zmcli_database_unload, {"--name", "nope"});
    EXPECT_EQ(err, "ERROR: database resource not found: nope\n");
    // A bare "all" is taken as --all, which is why "all" is refused as a name.
    std::tie(rc, out, err) = run(zmcli_database_unload, {"all"});
    EXPECT_EQ(out, "OK: all database resources unloaded\n");
    std::tie(rc, out, err) = run(zmcli_database_list, {});
    EXPECT_EQ(out, "No database resources loaded\n");
}

// Far past the old 2,048-token reader (about 186 resources): a registry of
// 1,000 reads back, takes one more and unloads its last.
TEST_F(Registry, ThousandResourcesReadBackAndUnload) {
    // Written straight as formatted text, so the readers face a 1,000-entry file without 1,000
    // loads.
    std::vector<DatabaseResource> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back({"r" + std::to_string(i), "dbc", "/data/r" + std::to_string(i) + ".dbc",
                        std::string(64, 'a'), 1700000000 + i});
    write_all(registry(), zmdb::database_registry_format(many));
    ZMCLI_DatabaseResourceInfo one;
    // Capacity 1001 leaves room, so the list succeeds and returns all 1,000 in stored order.
    std::vector<ZMCLI_DatabaseResourceInfo> infos(1001);
    std::size_t count = 0;
    char error[256] = "";
    ASSERT_EQ(zmcli_database_resource_list(nullptr, infos.data(), infos.size(), &count, error, sizeof error), 0)
        << error;
    EXPECT_EQ(count, 1000u);
    EXPECT_STREQ(infos[999].name, "r999");
    EXPECT_EQ(infos[999].loaded_at, 1700000999);
    // One more resource is appended after r999 and then unloaded by name.
    ASSERT_EQ(load(file("last.dbc"), "last", &one), 0);
    ASSERT_EQ(zmcli_database_resource_unload("last", error, sizeof error), 0) << error;
    // Removing r999 must leave r0 to r998 in their order, ending with r998.
    ASSERT_EQ(zmcli_database_resource_unload("r999", error, sizeof error), 0) << error;
    auto rs = stored();
    ASSERT_EQ(rs.size(), 999u);
    EXPECT_EQ(rs.back().name, "r998");
}

// 2,000 entries with 300-character paths nearly fill the 1 MiB limit. A load that would push the
// file past it is refused, and the file is left byte for byte as it was.
TEST_F(Registry, LoadPastOneMebibyteIsRefusedAndChangesNothing) {
    std::vector<DatabaseResource> many;
    for (int i = 0; i < 2000; ++i)
        many.push_back({"r" + std::to_string(i), "dbc", "/data/" + std::string(300, 'p') + std::to_string(i),
                        std::string(64, 'a'), 1});
    // 50 bytes short of the limit: the reader takes it, one more resource
    // would not fit.
    std::string text = zmdb::database_registry_format(many);
    // The padding below must fit, so the text must start more than 50 bytes short of the limit.
    ASSERT_LT(text.size(), kDatabaseRegistryMaxBytes - 50);
    // The 'q' characters need no escaping, so each one adds exactly one byte to the formatted
    // text.
    many.back().path += std::string(kDatabaseRegistryMaxBytes - 50 - text.size(), 'q');
    text = zmdb::database_registry_format(many);
    // The file is now exactly 50 bytes below the limit.
    ASSERT_EQ(text.size(), kDatabaseRegistryMaxBytes - 50);
    write_all(registry(), text);
    // A file that size is still read in full.
    ASSERT_EQ(stored().size(), many.size());
    // The 200-character file name makes the new entry far longer than the 50 bytes left.
    fs::path p = file(std::string(200, 'f') + ".dbc");
    std::string error;
    EXPECT_EQ(load(p, "big", nullptr, nullptr, &error), -1);
    // Only the message's start is fixed; the rest may give sizes.
    EXPECT_EQ(error.rfind("database registry would grow past 1 MiB", 0), 0u) << error;
    // The failed load must not rewrite, truncate or pad the registry.
    EXPECT_TRUE(read_all(registry()) == text) << "the registry changed";
    // Unloading still works from a registry that size.
    char e[256];
    // Unloading shrinks the file, so the size check does not block it.
    EXPECT_EQ(zmcli_database_resource_unload("r0", e, sizeof e), 0) << e;
}

// Two processes loading at once lose nothing: read-modify-write runs under
// the registry lock.
TEST_F(Registry, TwoProcessesLoadingAtOnceLoseNothing) {
    // 200 loads per process give many chances for the two read-modify-write cycles to overlap.
    constexpr int kEach = 200;
    // All files are created in the parent before forking, so the children only load.
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < kEach; ++i) file("w" + std::to_string(w) + "_" + std::to_string(i) + ".dbc");
    pid_t pids[2];
    for (int w = 0; w < 2; ++w) {
        // Each child inherits ZMCLI_STATE_DIR and the test's paths, so both write the same
        // registry.
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        // The child ends with _exit, so its copy of the test framework never reports or runs
        // TearDown, which would delete the shared tree.
        if (pids[w] == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; ++i)
                if (load(root_ / "files" / ("w" + std::to_string(w) + "_" + std::to_string(i) + ".dbc"), nullptr) != 0)
                    ++failures;
            // Exit code 0 only when all 200 of the child's loads succeeded.
            _exit(failures == 0 ? 0 : 1);
        }
    }
    // Both children are reaped; each must have exited normally with 0.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every file has a distinct canonical path, so 400 resources are expected. A lost update from
    // an unlocked overlap would show fewer.
    EXPECT_EQ(stored().size(), 2u * kEach);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(root_ / "state"))
        EXPECT_TRUE(e.path().filename() == "databases.json" || e.path().filename() == "databases.json.lock")
            << e.path();
}

// Runs body in a child process; returns its exit code (or -1).
template <typename F>
int in_child(F body) {
    // The body runs only in the child, whose exit code is the body's return value.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    // A failed fork (pid < 0) or failed wait gives -1.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    // Death by a signal is reported as 128 plus the signal number, the way shells report it.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A save that fails must leave the previous registry bytes and no temporary file.
TEST_F(Registry, FailedSavesKeepTheOldFile) {
    ASSERT_EQ(load(file("keep.dbc"), "keep"), 0);
    const std::string before = read_all(registry());
    fs::path more = file("more.dbc");
    // A full disk: writes past the file size limit fail.
    int rc = in_child([&] {
        // Ignoring SIGXFSZ turns a write past RLIMIT_FSIZE into a failed write call, instead of
        // killing the child.
        signal(SIGXFSZ, SIG_IGN);
        // 64 bytes is less than the current one-resource registry, so writing the new two-resource
        // text cannot finish.
        struct rlimit lim = {64, 64};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string error;
        int r = load(more, "more", nullptr, nullptr, &error);
        // The child exits 0 only when the load fails with a write error, not some other failure.
        return r == -1 && error.rfind("cannot write database registry", 0) == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    // Checked in the parent: the child's failed save left the old text.
    EXPECT_EQ(read_all(registry()), before);
    // A read-only state directory: permission bits for other users, a
    // read-only bind mount for root (who ignores them).
    rc = in_child([&] {
        const std::string dir = (root_ / "state").string();
        // Without root, removing the directory's write bit blocks creating files in it. Root
        // ignores permission bits, so it gets a private mount namespace with a read-only bind
        // mount over the directory instead.
        if (geteuid() != 0) {
            // Exit code 2 flags a chmod failure, which the EXPECT_EQ below then reports.
            if (chmod(dir.c_str(), 0500) != 0) return 2;
        } else if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                   mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            // No mount namespace or bind mount is available; 3 makes the parent skip this case.
            return 3;
        }
        std::string error;
        int r = load(more, "more", nullptr, nullptr, &error);
        // Here the failure comes earlier, at creating the new file, so the message prefix differs
        // from the full-disk case.
        return r == -1 && error.rfind("cannot create database registry", 0) == 0 ? 0 : 1;
    });
    // chmod changed the real directory, not a namespace copy, so the parent restores write access
    // before reading, checking and TearDown.
    chmod((root_ / "state").c_str(), 0700);
    // The full-disk case above has already run when this skip happens.
    if (rc == 3) GTEST_SKIP() << "no mount namespace for the read-only case";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_all(registry()), before);
    // Neither failure left a temporary file; only the registry and its lock remain.
    for (const auto& e : fs::directory_iterator(root_ / "state"))
        EXPECT_TRUE(e.path().filename() == "databases.json" || e.path().filename() == "databases.json.lock")
            << "temporary file left: " << e.path();
}

// The process dies while saving, and the registry must keep its old text.
TEST_F(Registry, WriterKilledBeforeTheRenameLeavesTheOldRegistry) {
    ASSERT_EQ(load(file("keep.dbc"), "keep"), 0);
    const std::string before = read_all(registry());
    fs::path more = file("more.dbc");
    int rc = in_child([&] {
        // Installed only in the child. The hook is called during the save, and SIGKILL ends the
        // process at once, with no chance to clean up.
        zmdb::database_set_save_hook([](const char*) { raise(SIGKILL); });
        load(more, "more");
        return 0;
    });
    // The child was killed, so its body's return 0 never ran.
    EXPECT_EQ(rc, 128 + SIGKILL);
    // The partly saved state never replaced the registry: its text and its single resource are
    // unchanged.
    EXPECT_EQ(read_all(registry()), before);
    EXPECT_EQ(stored().size(), 1u);
    // The lock died with the writer: the next load goes through.
    EXPECT_EQ(load(more, "more"), 0);
    EXPECT_EQ(stored().size(), 2u);
}

// Replays every kept fuzz input through the same entry points the fuzz drivers use, so past
// findings stay checked in ordinary test runs.
TEST(DatabaseFuzz, KeptCorpora) {
    // ZM_SOURCE_DIR, when set, overrides the source directory fixed at build time.
    const char* src = std::getenv("ZM_SOURCE_DIR");
    fs::path base = fs::path(src != nullptr ? src : ZM_TEST_SOURCE_DIR) / "tests/db/corpus";
    // Each kind has its own corpus subdirectory under tests/db/corpus.
    for (const char* kind : {"dbc", "registry"}) {
        fs::path dir = base / kind;
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::string bytes = read_all(e.path());
            // The bytes are passed with their size, so inputs with NUL bytes are replayed in full.
            const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
            // The return values are ignored; per the header, the entry points trap on a broken
            // promise, which ends the test.
            if (std::string(kind) == "dbc")
                zm_fuzz_dbc(data, bytes.size());
            else
                zm_fuzz_registry(data, bytes.size());
            ++n;
        }
        // An empty or misplaced corpus directory would otherwise pass without replaying anything.
        EXPECT_GT(n, 0u) << kind;
    }
}

} // namespace
