/*
 * Tests zmcli_json_parse, which fills a flat token array and returns the token count or a negative
 * code. Also tests the accessors that decode strings and integers from tokens, and
 * ZMCLI_JsonWriter, which builds text in a buffer that grows up to a limit. Writer output is fed
 * back through the parser and string decoder, so the escapes of both sides are checked against
 * each other.
 */
#include "base/zmcli_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Input text paired with the expected zmcli_json_parse result: the token count, or a negative
// code.
struct ParseCase {
    const char* text;
    int expected;
};

// Success counts every value and key. The 12-token case is the object, keys a, b, c, d, the 1, the
// array, true, false, null, the inner object and "x". -1 marks malformed input or a root that is
// not a container. -3 marks empty or blank input, content after the root (other than a stray
// comma), or text that ends inside a value. Leading zeros, a bare or trailing dot, '+', raw tabs
// in strings and bad escapes all give -1.
TEST(JsonParse, ReturnCodes) {
    const ParseCase cases[] = {
        {"{}", 1},
        {"[]", 1},
        {" \n{ } \t", 1},
        {"{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"x\"}}", 12},
        {"{\"a\":-0.5e+3}", 3},
        {"[0, -0, 1.25, 1E9, 12e-1]", 6},
        {"\"x\"", -1},
        {"1", -1},
        {"true", -1},
        {"", -3},
        {"   ", -3},
        {"{} {}", -3},
        {"{}x", -3},
        {"{},", -1},
        {"{\"a\":1,}", -1},
        {"[1,,2]", -1},
        {"[,1]", -1},
        {"[1 2]", -1},
        {"{\"a\" 1}", -1},
        {"{\"a\"::1}", -1},
        {"{\"a\":1 \"b\":2}", -1},
        {"{1:2}", -1},
        {"{\"a\"}", -1},
        {"{\"a\":01}", -1},
        {"{\"a\":1.}", -1},
        {"{\"a\":.5}", -1},
        {"{\"a\":1e}", -1},
        {"{\"a\":tru}", -1},
        {"{\"a\":+1}", -1},
        {"[1:2]", -1},
        {"{\"a\":\"x", -3},
        {"{\"a\":\"x\\", -3},
        {"{\"a\":\"\\x\"}", -1},
        {"{\"a\":\"\\u12G4\"}", -1},
        {"{\"a\":\"\\u12", -3},
        {"{\"a\":\"tab\there\"}", -1},
        {"{\"a\":[1,2}", -1},
        {"[1,2}", -1},
        {"]", -1},
        {"{\"a\":[1,2]", -3},
        {"[[[", -3},
        {"[\"a\"b]", -1},
    };
    // A fresh 16-token array per case; no valid case here needs more than 12.
    for (const auto& c : cases) {
        ZMCLI_JsonToken tokens[16];
        EXPECT_EQ(zmcli_json_parse(c.text, tokens, 16), c.expected) << c.text;
    }
}

// "[1,2,3]" needs four tokens (the array and three numbers), so a capacity of 3 returns -2. A null
// text, a null token array or a zero capacity each give -1.
TEST(JsonParse, BadArgumentsAndCapacity) {
    ZMCLI_JsonToken tokens[4];
    EXPECT_EQ(zmcli_json_parse(nullptr, tokens, 4), -1);
    EXPECT_EQ(zmcli_json_parse("{}", nullptr, 4), -1);
    EXPECT_EQ(zmcli_json_parse("{}", tokens, 0), -1);
    // Exactly enough tokens works, one fewer reports -2 rather than truncating.
    EXPECT_EQ(zmcli_json_parse("[1,2,3]", tokens, 4), 4);
    EXPECT_EQ(zmcli_json_parse("[1,2,3]", tokens, 3), -2);
}

// A 95-character number parses, while 96 characters is rejected with -1: primitives have a length
// limit.
TEST(JsonParse, PrimitiveLengthLimit) {
    std::string ok = "[" + std::string(95, '1') + "]";
    std::string too_long = "[" + std::string(96, '1') + "]";
    ZMCLI_JsonToken tokens[4];
    EXPECT_EQ(zmcli_json_parse(ok.c_str(), tokens, 4), 2);
    EXPECT_EQ(zmcli_json_parse(too_long.c_str(), tokens, 4), -1);
}

// Tokens are laid out depth-first in document order: 0 object, 1 "a", 2 array, 3 the 1, 4 inner
// object, 5 "x", 6 the 2, 7 "b", 8 "s", 9 "a", 10 the 3. size counts keys and values, so three
// pairs give 6. zmcli_json_next skips a whole subtree: the array spans tokens 2–6, so next is 7,
// and the root's next is the count, 11.
TEST(JsonParse, TokenLayoutAndNavigation) {
    const char* text = "{\"a\":[1,{\"x\":2}],\"b\":\"s\",\"a\":3}";
    ZMCLI_JsonToken t[16];
    ASSERT_EQ(zmcli_json_parse(text, t, 16), 11);
    EXPECT_EQ(t[0].type, ZMCLI_JSON_OBJECT);
    EXPECT_EQ(t[0].size, 6);
    EXPECT_EQ(t[0].parent, -1);
    EXPECT_EQ(t[0].end, static_cast<int>(std::strlen(text)));
    // key "a": start after the quote, end at the closing quote
    EXPECT_EQ(t[1].type, ZMCLI_JSON_STRING);
    EXPECT_EQ(t[1].start, 2);
    EXPECT_EQ(t[1].end, 3);
    EXPECT_EQ(t[2].type, ZMCLI_JSON_ARRAY);
    EXPECT_EQ(t[2].size, 2);
    EXPECT_EQ(t[2].parent, 0);
    EXPECT_EQ(t[4].parent, 2);
    EXPECT_EQ(t[6].parent, 4); // the 2 inside the nested object

    EXPECT_EQ(zmcli_json_next(t, 2), 7);
    EXPECT_EQ(zmcli_json_next(t, 0), 11);
    EXPECT_EQ(zmcli_json_object_get(text, t, 0, "a"), 2); // first match wins
    EXPECT_EQ(zmcli_json_object_get(text, t, 0, "b"), 8);
    EXPECT_EQ(zmcli_json_object_get(text, t, 0, "x"), -1); // nested keys are not members
    EXPECT_EQ(zmcli_json_object_get(text, t, 2, "a"), -1); // not an object
    EXPECT_EQ(zmcli_json_object_get(text, t, 4, "x"), 6);
}

TEST(JsonAccessors, StringDecoding) {
    struct Case {
        const char* doc;
        int rc;
        const char* decoded;
    } cases[] = {
        {"[\"plain\"]", 0, "plain"},
        {"[\"a\\\"b\\\\c\\/d\"]", 0, "a\"b\\c/d"},
        {"[\"\\b\\f\\n\\r\\t\"]", 0, "\b\f\n\r\t"},
        {"[\"\\u0041\\u00e9\\u20AC\"]", 0, "A\xC3\xA9\xE2\x82\xAC"},
        {"[\"\\ud83d\\ude00\"]", 0, "\xF0\x9F\x98\x80"},
        {"[\"\\ude00\"]", -1, nullptr},
        {"[\"\\ud83d\"]", -1, nullptr},
        {"[\"\\ud83dx\"]", -1, nullptr},
        {"[\"\\ud83d\\u0041\"]", -1, nullptr},
    };
    // Each document is an array holding one string, so token 1 is that string.
    for (const auto& c : cases) {
        ZMCLI_JsonToken t[4];
        ASSERT_EQ(zmcli_json_parse(c.doc, t, 4), 2) << c.doc;
        char out[32];
        EXPECT_EQ(zmcli_json_string(c.doc, &t[1], out, sizeof out), c.rc) << c.doc;
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.decoded) << c.doc;
        }
    }
}

// The output size must count the terminator: "abcd" fits in 5 bytes and fails with 4. A non-string
// token returns -1.
TEST(JsonAccessors, StringBufferMustHoldTerminator) {
    const char* doc = "[\"abcd\",5]";
    ZMCLI_JsonToken t[4];
    ASSERT_EQ(zmcli_json_parse(doc, t, 4), 3);
    char out[8];
    EXPECT_EQ(zmcli_json_string(doc, &t[1], out, 5), 0);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(zmcli_json_string(doc, &t[1], out, 4), -1);
    EXPECT_EQ(zmcli_json_string(doc, &t[2], out, sizeof out), -1); // not a string
}

// The whole int32 range is accepted. One past either end, a huge value, a fraction, an exponent,
// true and null all return -1.
TEST(JsonAccessors, IntegerRangeIsChecked) {
    struct Case {
        const char* value;
        int rc;
        int32_t v;
    } cases[] = {
        {"0", 0, 0},
        {"-17", 0, -17},
        {"2147483647", 0, INT32_MAX},
        {"-2147483648", 0, INT32_MIN},
        {"2147483648", -1, 0},
        {"-2147483649", -1, 0},
        {"99999999999999999999", -1, 0},
        {"1.5", -1, 0},
        {"1e3", -1, 0},
        {"true", -1, 0},
        {"null", -1, 0},
    };
    for (const auto& c : cases) {
        std::string doc = std::string("[") + c.value + "]";
        ZMCLI_JsonToken t[4];
        ASSERT_EQ(zmcli_json_parse(doc.c_str(), t, 4), 2) << c.value;
        // Preset so that a success that left v unwritten would be noticed.
        int32_t v = 12345;
        EXPECT_EQ(zmcli_json_integer(doc.c_str(), &t[1], &v), c.rc) << c.value;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.v) << c.value;
        }
    }
}

// With limit 10, capacity is capped at 11 so that the terminator fits. Ten bytes fill it exactly.
// The eleventh append fails and sets a sticky failure: later appends, even empty ones, return -1,
// data is null and length is 0 until free resets the writer.
TEST(JsonWriter, LimitReachedExactlyThenSticky) {
    ZMCLI_JsonWriter w;
    ASSERT_EQ(zmcli_json_writer_init(&w, 0, 10), 0);
    EXPECT_EQ(w.capacity, 11u); // initial 256 capped at limit + 1
    EXPECT_EQ(zmcli_json_writer_raw(&w, "12345"), 0);
    EXPECT_EQ(zmcli_json_writer_printf(&w, "%d", 6789), 0);
    EXPECT_EQ(zmcli_json_writer_char(&w, '0'), 0);
    EXPECT_EQ(zmcli_json_writer_length(&w), 10u);
    EXPECT_STREQ(zmcli_json_writer_data(&w), "1234567890");
    EXPECT_EQ(zmcli_json_writer_char(&w, 'x'), -1);
    EXPECT_EQ(zmcli_json_writer_ok(&w), 0);
    EXPECT_EQ(zmcli_json_writer_raw(&w, ""), -1);
    EXPECT_EQ(zmcli_json_writer_data(&w), nullptr);
    EXPECT_EQ(zmcli_json_writer_length(&w), 0u);
    zmcli_json_writer_free(&w);
    EXPECT_EQ(w.data, nullptr);
    EXPECT_EQ(w.limit, 0u);
    EXPECT_EQ(w.failed, 0);
}

// "abc" plus "toolong" would make 10 bytes, which is over the limit of 8, so printf fails and the
// writer is marked failed. A zero limit or a null writer makes init fail.
TEST(JsonWriter, OversizedAppendFailsWithoutWriting) {
    ZMCLI_JsonWriter w;
    ASSERT_EQ(zmcli_json_writer_init(&w, 4, 8), 0);
    EXPECT_EQ(zmcli_json_writer_raw(&w, "abc"), 0);
    EXPECT_EQ(zmcli_json_writer_printf(&w, "%s", "toolong"), -1);
    EXPECT_EQ(zmcli_json_writer_ok(&w), 0);
    zmcli_json_writer_free(&w);
    EXPECT_EQ(zmcli_json_writer_init(&w, 16, 0), -1);
    EXPECT_EQ(zmcli_json_writer_init(nullptr, 16, 16), -1);
}

// Starting from a capacity of 1, 5000 appends build 23890 bytes (10×2 + 90×3 + 900×4 + 4000×5).
// The buffer grows many times but never beyond limit + 1.
TEST(JsonWriter, GrowsAcrossManyAppends) {
    ZMCLI_JsonWriter w;
    ASSERT_EQ(zmcli_json_writer_init(&w, 1, 100000), 0);
    std::string expected;
    for (int i = 0; i < 5000; i++) {
        ASSERT_EQ(zmcli_json_writer_printf(&w, "%d,", i), 0);
        expected += std::to_string(i) + ",";
    }
    EXPECT_EQ(std::string(zmcli_json_writer_data(&w)), expected);
    EXPECT_LE(w.capacity, w.limit + 1);
    zmcli_json_writer_free(&w);
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {nullptr, "\"\""},
        {"\t", "\"\\t\""},
        {"\x1f", "\"\\u001F\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
        {"\x01z", "\"\\u0001z\""},
        {"\xC3\xA9/", "\"\xC3\xA9/\""},
    };
    for (const auto& c : cases) {
        ZMCLI_JsonWriter w;
        ASSERT_EQ(zmcli_json_writer_init(&w, 0, 1024), 0);
        EXPECT_EQ(zmcli_json_writer_string(&w, c.in), 0);
        EXPECT_STREQ(zmcli_json_writer_data(&w), c.out);
        // What the writer emits, the reader decodes back.
        if (c.in != nullptr) {
            std::string doc = std::string("[") + zmcli_json_writer_data(&w) + "]";
            ZMCLI_JsonToken t[4];
            ASSERT_EQ(zmcli_json_parse(doc.c_str(), t, 4), 2);
            char back[32];
            ASSERT_EQ(zmcli_json_string(doc.c_str(), &t[1], back, sizeof back), 0);
            EXPECT_STREQ(back, c.in);
        }
        zmcli_json_writer_free(&w);
    }
}

} // namespace
