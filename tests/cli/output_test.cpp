/*
 * Tests the output helpers: error and warning printers whose destination and shape follow the
 * global g_config.format, a JSON string escaper, the bounded zmcli_vformat_alloc, option and flag
 * lookup, status text, and string and reply-buffer builders. FormatGuard sets the format for one
 * scope and restores it. capture collects stdout and stderr after flushing both.
 */
#include "base/zmcli.h"
#include "base/zmcli_json.h"
#include "base/zmcli_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// saved is initialized before the constructor body runs, so it holds the previous format. The
// destructor restores that format, so later tests are unaffected even when a test body throws or
// returns early.
struct FormatGuard {
    ZMCLI_OutputFormat saved = g_config.format;
    explicit FormatGuard(ZMCLI_OutputFormat f) { g_config.format = f; }
    ~FormatGuard() { g_config.format = saved; }
};

struct Captured {
    std::string out, err;
};

// Both streams are flushed before reading, because stdio buffering could otherwise hold back part
// of the output.
template <typename F> Captured capture(F f) {
    CaptureStdout();
    CaptureStderr();
    f();
    std::fflush(stdout);
    std::fflush(stderr);
    Captured c;
    c.out = GetCapturedStdout();
    c.err = GetCapturedStderr();
    return c;
}

// In JSON and JSONL formats an error is a single line on stdout with status, message and an error
// object (code, message, empty details, retryable false). zmcli_print_error uses the code
// command_failed. The quotes and newline in the message arrive escaped.
TEST(ErrorContract, JsonFormatsPrintOneDocumentOnStdout) {
    for (ZMCLI_OutputFormat f : {ZMCLI_FORMAT_JSON, ZMCLI_FORMAT_JSONL}) {
        FormatGuard g(f);
        Captured c = capture([] { zmcli_print_error("bad \"%s\"\n%d", "x", 7); });
        EXPECT_EQ(c.err, "");
        EXPECT_EQ(c.out,
                  "{\"status\":\"error\",\"message\":\"bad \\\"x\\\"\\n7\",\"error\":{\"code\":\"command_failed\","
                  "\"message\":\"bad \\\"x\\\"\\n7\",\"details\":{},\"retryable\":false}}\n");
        c = capture([] { zmcli_print_error_code("busy", "%s", "later"); });
        EXPECT_EQ(c.out,
                  "{\"status\":\"error\",\"message\":\"later\",\"error\":{\"code\":\"busy\",\"message\":\"later\","
                  "\"details\":{},\"retryable\":false}}\n");
        // The document is valid JSON.
        std::string line = c.out.substr(0, c.out.size() - 1);
        // The trailing newline is removed first; a positive token count means the whole line
        // parsed as JSON.
        ZMCLI_JsonToken t[32];
        EXPECT_GT(zmcli_json_parse(line.c_str(), t, 32), 0);
    }
}

// In text and CSV formats, errors and warnings are prefixed lines on stderr, and the error code is
// not shown.
TEST(ErrorContract, TextAndCsvGoToStderr) {
    for (ZMCLI_OutputFormat f : {ZMCLI_FORMAT_TEXT, ZMCLI_FORMAT_CSV}) {
        FormatGuard g(f);
        Captured c = capture([] { zmcli_print_error_code("busy", "nope %d", 3); });
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err, "ERROR: nope 3\n");
        c = capture([] { zmcli_print_warning("careful %s", "now"); });
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err, "WARN: careful now\n");
    }
}

// One byte over the 1048576-byte format limit (see FormatAlloc) gives the error_format_failed
// document. In the second case each of the 600000 quotes escapes to two bytes, so the escaped
// message alone is 1200000 bytes.
TEST(ErrorContract, OversizedMessageFallsBackToFormatFailure) {
    FormatGuard g(ZMCLI_FORMAT_JSON);
    std::string big(1048577, 'a');
    Captured c = capture([&] { zmcli_print_error("%s", big.c_str()); });
    EXPECT_EQ(c.out, "{\"status\":\"error\",\"message\":\"failed to format error message\",\"error\":{\"code\":"
                     "\"error_format_failed\",\"message\":\"failed to format error message\",\"details\":{},"
                     "\"retryable\":false}}\n");
    // A message within the format limit whose escaped document exceeds the
    // writer limit yields the fixed response_too_large line.
    std::string quotes(600000, '"');
    c = capture([&] { zmcli_print_error("%s", quotes.c_str()); });
    EXPECT_EQ(c.out, "{\"status\":\"error\",\"message\":\"error output exceeded limit\",\"error\":{\"code\":"
                     "\"response_too_large\",\"message\":\"error output exceeded limit\",\"details\":{},"
                     "\"retryable\":false}}\n");
}

// JSONL turns a warning into an ok event line on stdout. JSON keeps warnings on stderr and cuts a
// 600-character text to 511 characters.
TEST(Warnings, JsonlIsAnEventAndLongTextIsCut) {
    {
        FormatGuard g(ZMCLI_FORMAT_JSONL);
        Captured c = capture([] { zmcli_print_warning("a\tb \"%s\"", "q"); });
        EXPECT_EQ(c.err, "");
        EXPECT_EQ(c.out, "{\"status\":\"ok\",\"event\":\"warning\",\"message\":\"a\\tb \\\"q\\\"\"}\n");
    }
    {
        // json (bounded) keeps warnings off stdout so the one document stays alone.
        FormatGuard g(ZMCLI_FORMAT_JSON);
        std::string long_text(600, 'w');
        Captured c = capture([&] { zmcli_print_warning("%s", long_text.c_str()); });
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err, "WARN: " + std::string(511, 'w') + "\n");
    }
}

// Writes the escaped body without surrounding quotes. Null writes nothing, and the 0xff byte is
// copied raw.
TEST(JsonStringPrinter, EscapesControlBytesUpperCase) {
    Captured c = capture([] {
        zmcli_print_json_string("q\"b\\\b\t\n\f\r\x01\x1f\xff");
        zmcli_print_json_string(nullptr);
    });
    EXPECT_EQ(c.out, "q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001F\xff");
}

// zmcli_vformat_alloc takes a va_list, so this variadic wrapper lets the tests pass plain
// arguments.
char* vformat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* r = zmcli_vformat_alloc(fmt, ap);
    va_end(ap);
    return r;
}

// The result is heap memory released with free. Exactly 1048576 characters are accepted; one more
// returns null.
TEST(FormatAlloc, ExactLengthAndLimit) {
    char* s = vformat("%s-%d", "ab", 42);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "ab-42");
    std::free(s);
    std::string at_limit(1048576, 'x');
    s = vformat("%s", at_limit.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s).size(), 1048576u);
    std::free(s);
    EXPECT_EQ(vformat("%s!", at_limit.c_str()), nullptr);
}

// --name=value gives the value, even if empty, and --name takes the next word whatever it is. A
// trailing --name with no following word, a bare word or a single-dash word gives null. channelx
// does not match channel.
TEST(OptionLookup, GetOptionForms) {
    const char* words[] = {"pos", "-x", "--channelx=9", "--channel=1/0", "--id", "--data", "--empty=", "--last"};
    char** argv = const_cast<char**>(words);
    const int argc = 8;
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {"channel", "1/0"},                                         // a longer name sharing the prefix is not a match
        {"id", "--data"},                                           // a separate value is taken whatever it is
        {"data", "--empty="}, {"empty", ""},     {"last", nullptr}, // separate form at the end has no value
        {"pos", nullptr},                                           // bare words are not options
        {"x", nullptr},       {"channelx", "9"},
    };
    for (const auto& c : cases) {
        const char* v = zmcli_get_option(argc, argv, c.name);
        if (c.value == nullptr)
            EXPECT_EQ(v, nullptr) << c.name;
        else
            EXPECT_STREQ(v, c.value) << c.name;
    }
}

// "hardware" and "-v" match as whole words, and "--force" matches force. "--dry=1" is not the flag
// dry, and "---check" matches neither check nor -check.
TEST(OptionLookup, HasFlag) {
    const char* words[] = {"hardware", "--force", "---check", "--dry=1", "-v"};
    char** argv = const_cast<char**>(words);
    EXPECT_EQ(zmcli_has_flag(5, argv, "hardware"), 1);
    EXPECT_EQ(zmcli_has_flag(5, argv, "force"), 1);
    EXPECT_EQ(zmcli_has_flag(5, argv, "check"), 0);
    EXPECT_EQ(zmcli_has_flag(5, argv, "-check"), 0);
    EXPECT_EQ(zmcli_has_flag(5, argv, "dry"), 0);
    EXPECT_EQ(zmcli_has_flag(5, argv, "v"), 0);
    EXPECT_EQ(zmcli_has_flag(5, argv, "-v"), 1);
}

// The whole value is looked up. 0x11 is not read as 0x10 plus another bit, and 0x1000 is unknown
// even though 0x1C00 is known.
TEST(StatusText, WholeValueMatch) {
    EXPECT_STREQ(zmcli_status_to_string(0), "OK");
    EXPECT_STREQ(zmcli_status_to_string(0x10), "Bus off");
    EXPECT_STREQ(zmcli_status_to_string(0x1C00), "Invalid client");
    EXPECT_STREQ(zmcli_status_to_string(0x04000000), "Not initialized");
    EXPECT_STREQ(zmcli_status_to_string(0x08000000), "Invalid operation");
    EXPECT_STREQ(zmcli_status_to_string(0x11), "Unknown status code");
    EXPECT_STREQ(zmcli_status_to_string(0x1000), "Unknown status code");
}

} // namespace

// The reply and list builders: text past the first formatting buffer is kept
// whole (it was cut at 511 characters), reply buffers are cut at capacity.
TEST(TextBuilders, LongTextIsKeptAndRepliesAreCut) {
    std::string out = "x";
    const std::string long_name(1500, 'n');
    // The 1500-character name and the number are appended whole. An empty format leaves the string
    // unchanged.
    zmcli_appendf(out, "%s=%d;", long_name.c_str(), 42);
    EXPECT_EQ(out, "x" + long_name + "=42;");
    zmcli_appendf(out, "%s", "");
    EXPECT_EQ(out.size(), 1 + long_name.size() + 4);

    std::string hex;
    const uint8_t bytes[] = {0x00, 0x0A, 0xFF};
    // Bytes are written as two uppercase hex digits, with the separator only between bytes. A null
    // separator joins them directly.
    zmcli_append_hex(hex, bytes, 3, " ");
    zmcli_append_hex(hex, bytes, 2, nullptr);
    EXPECT_EQ(hex, "00 0A FF000A");

    char reply[8];
    // With 8 bytes, 7 characters and the terminator are kept.
    zmcli_reply_text(reply, sizeof reply, "OK: a long reply");
    EXPECT_STREQ(reply, "OK: a l");
    // Truncation still returns 0; only the reply text shows the cut.
    EXPECT_EQ(zmcli_reply_printf(reply, sizeof reply, "ERROR: %d", 123456), 0);
    EXPECT_STREQ(reply, "ERROR: ");
}
