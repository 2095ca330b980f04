// The UDS client's pure parts: the service database reader and lookups,
// request resolution, the suppress-positive-response rule and the DTC
// request builder and option parser.
#include "commands/diag/zmcli_uds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array rather
        // than a string literal; each call yields a directory of its own.
        char tmpl[] = "/tmp/uds_test_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    // remove_all takes the files written by file() along with the directory, so a test leaves
    // nothing under /tmp.
    ~TempDir() { fs::remove_all(path_); }
    // Writes text to a file called name inside the directory and returns its full path; the
    // temporary ofstream is destroyed at the end of the statement, so the file is flushed and
    // closed before the path reaches load_uds_xml.
    std::string file(const std::string& name, const std::string& text) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Builds one database argument element, for example arg("hi", "F1") gives
// <arg><name>hi</name><value>F1</value></arg>.
std::string arg(const char* name, const char* value) {
    return std::string("<arg><name>") + name + "</name><value>" + value + "</value></arg>";
}

// A small database: ReadVIN (22 F1 90) by two arguments, a function with a
// request whose values include "auto", and one with no request at all.
const std::string kDb = std::string("<uds><services>") +
                        "<service id=\"0x22\"><name>ReadDataByIdentifier</name><functions>"
                        "<function><name>ReadIdentification</name><requests>"
                        "<request><name>ReadVIN</name><args>" + arg("hi", "F1") + arg("lo", "90") + "</args></request>"
                        "<request><name>ReadSerial</name><args>" + arg("did", "F1 8C") + "</args></request>"
                        "</requests></function></functions></service>"
                        "<service><id>49</id><name>RoutineControl</name><functions>"
                        "<function><name>StartRoutine</name><requests><request><name>Start</name><args>" +
                        arg("type", "01") + arg("id", "auto") + arg("text", "zz") +
                        "</args></request></requests></function>"
                        "<function><name>Bare</name></function>"
                        "</functions></service>"
                        "</services></uds>";

// Loads kDb into the process-wide database before each test, so a database that fails to load
// stops the test in SetUp rather than in a lookup.
class UdsDb : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(load_uds_xml(dir_.file("db.xml", kDb).c_str()), 0); }
    TempDir dir_;
};

// Calls the resolver with first as the leading word and rest as the words after it, and returns
// the bytes produced; a negative result (a ZMCLI_UDS_RESOLVE_* code) gives an empty vector, and
// the raw result goes back through rc when it is given.
Bytes resolve(const char* first, std::vector<const char*> rest = {}, int cap = ZMCLI_UDS_MAX_REQUEST_BYTES,
              int* rc = nullptr) {
    // cap plus 8 spare bytes are allocated while only cap is passed to the resolver, so the vector
    // is never shorter than the capacity the call is told about.
    Bytes out(static_cast<size_t>(cap) + 8);
    int n = zmcli_uds_resolve_request(first, rest.data(), static_cast<int>(rest.size()), out.data(), cap);
    if (rc) *rc = n;
    // Shrinking to n drops the spare bytes, so the comparison sees exactly the reported length.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Each row is resolved against kDb: raw hex words, function names in any case, request names
// exactly or by substring, and a service whose id comes from an <id> element.
TEST_F(UdsDb, ResolvesRequestsAsWritten) {
    struct Case {
        const char* first;
        std::vector<const char*> rest;
        Bytes expect;
    } cases[] = {
        {"22", {"F1", "90"}, {0x22, 0xF1, 0x90}},             // raw words
        {"22F190", {}, {0x22, 0xF1, 0x90}},                    // one hex word
        {"22F190", {"AA"}, {0x22, 0xF1, 0x90}},                // further words ignored for one long word
        {"22", {"F1:90", "01-02"}, {0x22, 0xF1, 0x90, 0x01, 0x02}},
        {"22", {"F1", "xx", "90"}, {0x22, 0xF1}},              // a foreign character ends the list
        {"ReadIdentification", {"F1", "8C"}, {0x22, 0xF1, 0x8C}}, // function + parameters
        {"readidentification", {"F190"}, {0x22, 0xF1, 0x90}},     // function name ignoring case
        {"ReadIdentification", {}, {0x22, 0xF1, 0x90}},        // function: its first request's values
        {"ReadIdentification", {"auto", " 01", "zz"}, {0x22}}, // values that add no byte
        {"ReadVIN", {}, {0x22, 0xF1, 0x90}},                   // request name
        {"Serial", {}, {0x22, 0xF1, 0x8C}},                    // request name by substring
        {"StartRoutine", {}, {0x31, 0x01}},                    // element id 49 = 0x31; auto and non-hex skipped
        {"Bare", {}, {0x31}},                                  // a function without requests
    };
    // Each row checks both the bytes and that the returned count equals their number.
    for (const Case& c : cases) {
        int rc = 0;
        EXPECT_EQ(resolve(c.first, c.rest, ZMCLI_UDS_MAX_REQUEST_BYTES, &rc), c.expect) << c.first;
        EXPECT_EQ(rc, static_cast<int>(c.expect.size())) << c.first;
    }
    int rc = 0;
    // A word that is neither hex nor any function or request name fails instead of giving an empty
    // request.
    resolve("NoSuchThing", {}, ZMCLI_UDS_MAX_REQUEST_BYTES, &rc);
    EXPECT_EQ(rc, ZMCLI_UDS_RESOLVE_FAILED);
}

TEST_F(UdsDb, RawRequestsAreNeverCut) {
    // 300 words, well past 64 words and 250 characters of joined text.
    std::vector<std::string> words(300);
    // rest holds c_str pointers into words; words was sized before the loop and is not resized
    // afterwards, so the pointers stay valid for the call.
    std::vector<const char*> rest;
    for (size_t i = 0; i < words.size(); i++) {
        char b[4];
        // Each word is the low byte of its index as two hex digits; b has room for those digits
        // and the terminator.
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>(i & 0xFF));
        words[i] = b;
        rest.push_back(words[i].c_str());
    }
    Bytes got = resolve("2E", rest);
    // 0x2E plus 300 words gives 301 bytes; the last word is 299 & 0xFF = 0x2B.
    ASSERT_EQ(got.size(), 301u);
    EXPECT_EQ(got[300], 299 & 0xFF);

    // 4,095 bytes fit whole; one more is refused, not cut.
    std::vector<const char*> full(4094, "AA");
    // 0x36 followed by 4,094 words of AA is 4,095 bytes, accepted at the default capacity.
    EXPECT_EQ(resolve("36", full).size(), 4095u);
    // One more word makes 4,096 bytes, which must come back as TOO_LONG rather than as a shortened
    // request.
    full.push_back("BB");
    int rc = 0;
    resolve("36", full, ZMCLI_UDS_MAX_REQUEST_BYTES, &rc);
    EXPECT_EQ(rc, ZMCLI_UDS_RESOLVE_TOO_LONG);
    // The same for a database function that would overflow the buffer.
    resolve("ReadIdentification", {"F1 90 01 02"}, 3, &rc);
    EXPECT_EQ(rc, ZMCLI_UDS_RESOLVE_TOO_LONG);
}

TEST(UdsResolve, WithoutDatabaseOnlyHexResolves) {
    TempDir empty;
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // An empty working directory and ZMCLI_HOME pointing at it leave no res/uds.xml in either
    // place, so no database is loaded behind the test's back.
    ASSERT_EQ(chdir(empty.path().c_str()), 0);
    setenv("ZMCLI_HOME", empty.path().c_str(), 1);
    load_uds_xml(nullptr); // nothing loaded, and res/uds.xml is nowhere to be found
    int rc = 0;
    EXPECT_EQ(resolve("22", {"F1", "90"}), (Bytes{0x22, 0xF1, 0x90}));
    // A single first word with spaces between the hex pairs resolves like separate words.
    EXPECT_EQ(resolve("22 F1 90"), (Bytes{0x22, 0xF1, 0x90}));
    resolve("ReadVIN", {}, ZMCLI_UDS_MAX_REQUEST_BYTES, &rc);
    EXPECT_EQ(rc, ZMCLI_UDS_RESOLVE_FAILED);
    // Not all hex, and there is no database to look a name up in, so it fails rather than yielding
    // F1.
    resolve("F1xx", {}, ZMCLI_UDS_MAX_REQUEST_BYTES, &rc);
    EXPECT_EQ(rc, ZMCLI_UDS_RESOLVE_FAILED);
    // The environment and the working directory are process-wide, so both are restored for the
    // tests that follow.
    unsetenv("ZMCLI_HOME");
    ASSERT_EQ(chdir(cwd), 0);
}

// Each row gives the request, whether suppression is asked for, the expected return, the request
// afterwards, the suppressed flag and the error text; for services with a sub-function byte the
// flag is 1 whenever bit 7 of the second byte ends up set, whether the call set it or it was
// already there.
TEST(UdsSuppression, RuleTable) {
    struct Case {
        Bytes request;
        int requested;
        int rc;
        Bytes after;
        int suppressed;
        const char* error;
    } cases[] = {
        {{0x11, 0x01}, 1, 0, {0x11, 0x81}, 1, ""},
        {{0x3E, 0x80}, 0, 0, {0x3E, 0x80}, 1, ""}, // already written suppressed
        {{0x3E, 0x00}, 0, 0, {0x3E, 0x00}, 0, ""},
        {{0x87, 0x01, 0x02}, 1, 0, {0x87, 0x81, 0x02}, 1, ""},
        {{0x22, 0xF1, 0x90}, 1, -1, {0x22, 0xF1, 0x90}, 0, "service 0x22 has no suppressible subfunction byte"},
        {{0x22, 0x81}, 0, 0, {0x22, 0x81}, 0, ""}, // no sub-function: bit 7 means nothing
        {{0x10}, 1, -1, {0x10}, 0, "service 0x10 has no suppressible subfunction byte"},
        {{}, 0, -1, {}, 0, "UDS request is empty"},
    };
    for (Case& c : cases) {
        // suppressed starts at -1, and every row expects 0 or 1, so each row also proves the call
        // writes the flag on every path, errors included.
        int suppressed = -1;
        // err starts empty, so rows expecting "" prove that nothing is written on success.
        char err[96] = "";
        Bytes req = c.request;
        // An empty request is passed as a null pointer with length 0.
        EXPECT_EQ(zmcli_uds_prepare_suppression(req.empty() ? nullptr : req.data(), static_cast<int>(req.size()),
                                                c.requested, &suppressed, err, sizeof err),
                  c.rc);
        EXPECT_EQ(req, c.after);
        EXPECT_EQ(suppressed, c.suppressed);
        EXPECT_STREQ(err, c.error);
    }
}

TEST(UdsDtc, ParseNumberTable) {
    struct Case {
        const char* text;
        uint32_t max;
        int hex;
        int rc;
        uint32_t value;
    } cases[] = {
        {"255", 255, 0, 0, 255},     {"0xFF", 255, 0, 0, 255},   {"0XfF", 255, 0, 0, 255}, {"FF", 255, 0, 0, 255},
        {"1234", 0xFFFFFF, 1, 0, 0x1234}, {"1234", 0xFFFF, 0, 0, 1234}, {"256", 255, 0, -1, 0},
        {"", 255, 0, -1, 0},         {"-1", 255, 0, -1, 0},      {"+1", 255, 0, -1, 0},    {"12x", 255, 0, -1, 0},
        {"0x", 255, 0, -1, 0},       {"1000000", 0xFFFFFF, 1, -1, 0}, {" 1", 255, 0, -1, 0},
    };
    // hex selects how digits without a 0x prefix are read: "1234" is 0x1234 with hex set and 1234
    // without, while FF is taken as 255 even with hex off.
    for (const Case& c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(zmcli_uds_parse_number(c.text, c.max, c.hex, &v), c.rc) << c.text;
        // value is compared only on success; refused texts such as "256" against a maximum of 255
        // need only return -1.
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(UdsDtc, ActionsAndRequests) {
    struct Case {
        const char* word;
        int code;
    } words[] = {{"count", 1},   {"active", 2},  {"snapshot-id", 3}, {"snapshot", 4},   {"extended", 6},
                 {"supported", 10}, {"clear", ZMCLI_UDS_DTC_CLEAR}, {"0x0A", 10}, {"11", 11}, {"0x15", 21},
                 {"22", -1},    {"0", -1},      {"bogus", -1},      {"-2", -1}};
    // Words map to sub-function numbers in hex or decimal: 0x0A gives 10 and 0x15 gives 21, while
    // 22 and 0 are refused; clear maps to its own code.
    for (const Case& c : words) EXPECT_EQ(zmcli_uds_dtc_action_from_text(c.word), c.code) << c.word;

    struct Build {
        int action;
        uint32_t dtc;
        int dtc_given, record_given;
        uint32_t group;
        int capacity;
        Bytes expect;
        const char* error;
    } builds[] = {
        {2, 0, 0, 0, 0xFFFFFF, 8, {0x19, 0x02, 0xFF}, ""},
        {1, 0, 0, 0, 0xFFFFFF, 8, {0x19, 0x01, 0xFF}, ""},
        {4, 0x1234, 1, 1, 0xFFFFFF, 8, {0x19, 0x04, 0x00, 0x12, 0x34, 0x05}, ""},
        {6, 0x1234, 1, 1, 0xFFFFFF, 8, {0x19, 0x06, 0x00, 0x12, 0x34, 0x05}, ""},
        {0x0B, 0, 0, 0, 0xFFFFFF, 8, {0x19, 0x0B}, ""},
        {ZMCLI_UDS_DTC_CLEAR, 0, 0, 0, 0xFFFFFF, 8, {0x14, 0xFF, 0xFF, 0xFF}, ""},
        {ZMCLI_UDS_DTC_CLEAR, 0, 0, 0, 0x1000000, 8, {}, "--group must be a 24-bit value"},
        {4, 0x1234, 1, 0, 0xFFFFFF, 8, {}, "DTC action requires --dtc=<24-bit> and --record=<byte>"},
        {6, 0x1000000, 1, 1, 0xFFFFFF, 8, {}, "--dtc must be a 24-bit value"},
        {5, 0, 0, 0, 0xFFFFFF, 8, {}, "DTC subfunction 0x05 is not implemented"},
        {0x13, 0, 0, 0, 0xFFFFFF, 8, {}, "DTC subfunction 0x13 is not implemented"},
        {2, 0, 0, 0, 0xFFFFFF, 5, {}, "DTC request buffer is too small"},
    };
    // Every build passes mask 0xFF and record 5, which is why the snapshot and extended requests
    // end in 0x05; dtc_given and record_given say whether the DTC and the record count as
    // supplied.
    for (const Build& b : builds) {
        uint8_t out[8] = {};
        char err[96] = "";
        int n = zmcli_uds_dtc_build_request(b.action, 0xFF, b.dtc, b.dtc_given, 5, b.record_given, b.group, out,
                                            b.capacity, err, sizeof err);
        if (b.expect.empty()) {
            EXPECT_EQ(n, -1) << b.error;
        } else {
            ASSERT_EQ(n, static_cast<int>(b.expect.size())) << b.action;
            // Actions 4 and 6 put the 24-bit DTC as three bytes high first, 0x1234 giving 00 12
            // 34; clear puts the group after 0x14 in the same way.
            EXPECT_EQ(Bytes(out, out + n), b.expect);
        }
        // A successful build must leave err empty, and a failed one must write exactly the row's
        // message.
        EXPECT_STREQ(err, b.error);
    }
}

// Command lines as the front end hands them over (after "uds dtc").
TEST(UdsDtc, CommandLineTable) {
    // words are the arguments that follow "uds dtc"; an empty request marks a line that must be
    // refused.
    struct Case {
        std::vector<const char*> words;
        Bytes request; // empty: refused
    } cases[] = {
        {{}, {0x19, 0x02, 0xFF}},
        {{"--timeout=100"}, {0x19, 0x02, 0xFF}},
        {{"count", "--mask=0x08"}, {0x19, 0x01, 0x08}},
        {{"active", "--mask", "12"}, {0x19, 0x02, 0x0C}},
        {{"snapshot", "--dtc=1234", "--record=1"}, {0x19, 0x04, 0x00, 0x12, 0x34, 0x01}},
        {{"extended", "--dtc=0xC001", "--record=0xFF"}, {0x19, 0x06, 0x00, 0xC0, 0x01, 0xFF}},
        {{"clear"}, {0x14, 0xFF, 0xFF, 0xFF}},
        {{"clear", "--group=FFFF33"}, {0x14, 0xFF, 0xFF, 0x33}},
        {{"0x0A"}, {0x19, 0x0A}},
        {{"14"}, {0x19, 0x0E}},
        {{"5"}, {}},
        {{"snapshot", "--dtc=1234"}, {}},
        {{"supported", "--mask=0x08"}, {}},
        {{"active", "--dtc=1"}, {}},
        {{"count", "--group=1"}, {}},
        {{"active", "--mask=256"}, {}},
        {{"snapshot", "--dtc=1000000", "--record=1"}, {}},
        {{"snapshot", "--dtc=12", "--record=-1"}, {}},
        {{"clear", "--group=xyz"}, {}},
        {{"--timeout=0"}, {}},
        {{"--timeout=5s"}, {}},
        {{"active", "--sub=2"}, {}},
        {{"nonsense"}, {}},
    };
    for (Case& c : cases) {
        ZMCLI_UdsDtcRequest r;
        // The parser fills r.request and r.request_length: no words give the default 19 02 FF, a
        // separate --mask 12 is read as decimal (0x0C), and --dtc=1234 is read as hex (00 12 34).
        const int rc = zmcli_uds_dtc_parse(static_cast<int>(c.words.size()), const_cast<char**>(c.words.data()), &r);
        std::string line;
        // line joins the words for the failure message.
        for (const char* w : c.words) line += std::string(w) + " ";
        if (c.request.empty()) {
            EXPECT_EQ(rc, -1) << line;
            // Every line the parser refuses must also be rejected by zmcli_uds_dtc_validate, which
            // reports it as 1.
            EXPECT_EQ(zmcli_uds_dtc_validate(static_cast<int>(c.words.size()), const_cast<char**>(c.words.data())), 1);
        } else {
            ASSERT_EQ(rc, 0) << line;
            EXPECT_EQ(Bytes(r.request, r.request + r.request_length), c.request) << line;
        }
    }
}

// Bits are named from bit 0 upwards in the order the 0xFF case lists them, so 0x09 (bits 0 and 3)
// gives testFailed|confirmed, and no set bit gives none.
TEST(UdsDtc, StatusFlags) {
    char buf[200];
    zmcli_uds_dtc_status_flags(0x09, buf, sizeof buf);
    EXPECT_STREQ(buf, "testFailed|confirmed");
    zmcli_uds_dtc_status_flags(0x00, buf, sizeof buf);
    EXPECT_STREQ(buf, "none");
    zmcli_uds_dtc_status_flags(0xFF, buf, sizeof buf);
    EXPECT_STREQ(buf, "testFailed|testFailedThisCycle|pending|confirmed|notCompletedSinceClear|failedSinceClear|"
                      "notCompletedThisCycle|warningIndicator");
}

// ---- the reader ----------------------------------------------------------------------------

std::string repeat(int n, const std::function<std::string(int)>& f) {
    // Concatenates f(0) through f(n-1).
    std::string s;
    for (int i = 0; i < n; i++) s += f(i);
    return s;
}

// Each id comes from an id attribute or an <id> element: "0x22" and "34" both give 0x22, "0x2E"
// gives 0x2E, "010" gives 8 because a leading 0 reads as octal, and a service with no id still
// counts, with id 0.
TEST(UdsReader, IdentifiersByAttributeOrElement) {
    TempDir d;
    const std::string x = "<uds><services>"
                          "<service id=\"0x22\"><name>A</name></service>"
                          "<service><id>34</id><name>B</name></service>"
                          "<service><id>0x2E</id><name>C</name></service>"
                          "<service><id>010</id><name>D</name></service>"
                          "<service><name>E</name></service>"
                          "</services></uds>";
    ASSERT_EQ(load_uds_xml(d.file("ids.xml", x).c_str()), 0);
    ASSERT_EQ(g_uds_db.service_count, 5);
    const uint8_t ids[] = {0x22, 0x22, 0x2E, 8, 0};
    for (int i = 0; i < 5; i++) EXPECT_EQ(g_uds_db.services[i].id, ids[i]) << i;
    EXPECT_STREQ(g_uds_db.services[4].name, "E");
}

// Each list and text is one past its limit: 65 services keep 64, 33 functions keep 32, 17 requests
// keep 16 and 9 arguments keep 8; names keep 127 characters, descriptions 255 and values 15, and
// the padded name is trimmed.
TEST(UdsReader, CapacitiesAndCutOffs) {
    TempDir d;
    // 65 services; the first has 33 functions, its first function 17
    // requests, whose first request 9 arguments; long texts everywhere.
    const std::string long_name(200, 'n');
    // Nine arguments a0 to a8, each with a 22-character value, so both the argument count and the
    // value length overflow.
    const std::string args = "<args>" + repeat(9, [](int i) { return arg(("a" + std::to_string(i)).c_str(), "0102030405060708090A0B"); }) + "</args>";
    const std::string first_fn = "<function><name>" + long_name + "</name><requests>" +
                                 repeat(17, [&](int i) { return "<request><name>r" + std::to_string(i) + "</name>" + (i == 0 ? args : "") + "</request>"; }) +
                                 "</requests></function>";
    const std::string svc0 = "<service id=\"1\"><name> padded </name><description>" + std::string(400, 'd') +
                             "</description><functions>" + first_fn +
                             repeat(32, [](int i) { return "<function><name>f" + std::to_string(i) + "</name></function>"; }) +
                             "</functions></service>";
    // Service 0 carries all the overflows, and 64 more services bring the total to 65.
    const std::string x = "<uds><services>" + svc0 +
                          repeat(64, [](int i) { return "<service id=\"" + std::to_string(i + 2) + "\"><name>s</name></service>"; }) +
                          "</services></uds>";
    ASSERT_EQ(load_uds_xml(d.file("cap.xml", x).c_str()), 0);
    EXPECT_EQ(g_uds_db.service_count, 64);
    const ZMCLI_UdsService& s = g_uds_db.services[0];
    EXPECT_STREQ(s.name, "padded");
    EXPECT_EQ(std::string(s.description), std::string(255, 'd'));
    EXPECT_EQ(s.function_count, 32);
    EXPECT_EQ(std::string(s.functions[0].name), std::string(127, 'n'));
    EXPECT_EQ(s.functions[0].request_count, 16);
    EXPECT_EQ(s.functions[0].requests[0].arg_count, 8);
    EXPECT_STREQ(s.functions[0].requests[0].args[0].value, "010203040506070"); // 15 characters kept
    EXPECT_EQ(g_uds_db.request_count, 17); // every request read counts, stored or not
}

TEST(UdsReader, RequestCountStopsAt256AndReloadClears) {
    TempDir d;
    // 20 services x 15 requests = 300 requests, all of which fit the tree.
    const std::string x = "<uds><services>" + repeat(20, [](int s) {
        return "<service id=\"" + std::to_string(s) + "\"><name>s</name><functions><function><name>f</name><requests>" +
               repeat(15, [](int r) { return "<request><name>r" + std::to_string(r) + "</name></request>"; }) +
               "</requests></function></functions></service>";
    }) + "</services></uds>";
    ASSERT_EQ(load_uds_xml(d.file("many.xml", x).c_str()), 0);
    // The overall count stops at 256 while the tree keeps all 15 requests of the last service.
    EXPECT_EQ(g_uds_db.request_count, 256);
    EXPECT_EQ(g_uds_db.services[19].functions[0].request_count, 15);
    // A failed reload leaves nothing loaded.
    EXPECT_EQ(load_uds_xml(d.file("bad.xml", "<uds></uds>").c_str()), -1);
    EXPECT_EQ(g_uds_db_loaded, 0);
    EXPECT_EQ(g_uds_db.service_count, 0);
    // A file that does not exist fails the same way.
    EXPECT_EQ(load_uds_xml((d.path() + "/missing.xml").c_str()), -1);
}

// The second argument lacks </arg>; the reader keeps only the complete one, yet still reads on to
// the second service.
TEST(UdsReader, MissingClosingTagsEndTheirLists) {
    TempDir d;
    const std::string x = "<uds><services><service id=\"0x10\"><name>S</name><functions>"
                          "<function><name>F</name><requests><request><name>R</name><args>" + arg("a", "01") +
                          "<arg><name>open</name><value>02</value>"
                          "</args></request></requests></function></functions></service>"
                          "<service id=\"0x11\"><name>T</name></service></services></uds>";
    ASSERT_EQ(load_uds_xml(d.file("open.xml", x).c_str()), 0);
    ASSERT_EQ(g_uds_db.service_count, 2);
    EXPECT_EQ(g_uds_db.services[0].functions[0].requests[0].arg_count, 1);
    EXPECT_STREQ(g_uds_db.services[1].name, "T");
}

} // namespace
