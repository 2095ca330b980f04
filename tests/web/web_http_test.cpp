// The Web service's wire pieces: request parsing and its limits, routing
// and percent-decoding, the request checks, SHA-1/base64 against the
// standards' vectors, and client WebSocket frames.
#include "daemon/services/web/zmcli_web_http.h"

#include <gtest/gtest.h>

#include <cstring>

#include <memory>
#include <string>

namespace {

// name only labels failures; result is the expected ZMCLI_WEB_PARSE_ code.
struct ParseCase {
    const char* name;
    std::string text;
    int result;
};

// The explicit size keeps embedded control bytes and NULs inside the parsed text.
int parse(const std::string& text, ZMCLI_WebRequest* r) { return web_parse_request(text.data(), text.size(), r); }

TEST(WebHttpParse, RequestLinesHeadersAndBodies) {
    // 16400 value bytes put the header past the 16384-byte limit.
    const std::string big_header = "GET / HTTP/1.1\r\nX: " + std::string(16400, 'a') + "\r\n\r\n";
    // "/" plus 1023 bytes makes a 1024-character target, one past the 1023 that is accepted.
    const std::string long_target = "GET /" + std::string(1023, 'p') + " HTTP/1.1\r\n\r\n";
    // Limits by the table: an 11-byte method passes and a 12-byte one is refused. Content-Length
    // 65536 is within the limit and waits for its body, while 70000 is too large. A chunk size of
    // 0x10001 (65537) is too large before any data arrives. The WebSocket protocol list has its
    // own cap below the header limit. Two equal Content-Length values are still refused.
    const ParseCase cases[] = {
        {"simple", "GET / HTTP/1.1\r\nHost: a:1\r\n\r\n", ZMCLI_WEB_PARSE_OK},
        {"bare LF", "GET / HTTP/1.0\n\n", ZMCLI_WEB_PARSE_OK},
        {"header not ended", "GET / HTTP/1.1\r\nHost: a:1\r\n", ZMCLI_WEB_PARSE_INCOMPLETE},
        {"header beyond 16 KiB", big_header, ZMCLI_WEB_PARSE_HEADER_TOO_LARGE},
        {"method of 12", "ABCDEFGHIJKL / HTTP/1.1\r\n\r\n", ZMCLI_WEB_PARSE_BAD},
        {"method of 11", "ABCDEFGHIJK / HTTP/1.1\r\n\r\n", ZMCLI_WEB_PARSE_OK},
        {"target of 1024", long_target, ZMCLI_WEB_PARSE_URI_TOO_LONG},
        {"target of 1023", "GET /" + std::string(1022, 'p') + " HTTP/1.1\r\n\r\n", ZMCLI_WEB_PARSE_OK},
        {"no version", "GET /\r\n\r\n", ZMCLI_WEB_PARSE_BAD},
        {"other version", "GET / HTTP/2.0\r\n\r\n", ZMCLI_WEB_PARSE_BAD},
        {"absolute form", "GET http://x/ HTTP/1.1\r\n\r\n", ZMCLI_WEB_PARSE_BAD},
        {"double blank", "GET  / HTTP/1.1\r\n\r\n", ZMCLI_WEB_PARSE_BAD},
        {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", ZMCLI_WEB_PARSE_BAD},
        {"folded header", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", ZMCLI_WEB_PARSE_BAD},
        {"control byte in value", std::string("GET / HTTP/1.1\r\nX: a\x01\r\n\r\n"), ZMCLI_WEB_PARSE_BAD},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a:1\r\nHost: b:1\r\n\r\n", ZMCLI_WEB_PARSE_BAD},
        {"sized body waiting", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", ZMCLI_WEB_PARSE_INCOMPLETE},
        {"sized body", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", ZMCLI_WEB_PARSE_OK},
        {"length 65536", "POST /a HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", ZMCLI_WEB_PARSE_INCOMPLETE},
        {"length 70000", "POST /a HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", ZMCLI_WEB_PARSE_TOO_LARGE},
        {"length not decimal", "POST /a HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", ZMCLI_WEB_PARSE_BAD},
        {"negative length", "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ZMCLI_WEB_PARSE_BAD},
        {"conflicting lengths", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         ZMCLI_WEB_PARSE_BAD},
        {"length and chunked", "POST /a HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         ZMCLI_WEB_PARSE_BAD},
        {"other coding", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", ZMCLI_WEB_PARSE_BAD},
        {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         ZMCLI_WEB_PARSE_OK},
        {"chunked waiting", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", ZMCLI_WEB_PARSE_INCOMPLETE},
        {"chunk size not hex", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ZMCLI_WEB_PARSE_BAD},
        {"chunk without CRLF", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", ZMCLI_WEB_PARSE_BAD},
        {"chunks above 64 KiB", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n",
         ZMCLI_WEB_PARSE_TOO_LARGE},
        {"protocol list too long",
         "GET / HTTP/1.1\r\nSec-WebSocket-Protocol: " + std::string(512, 'a') + "\r\n\r\n",
         ZMCLI_WEB_PARSE_HEADER_TOO_LARGE},
        {"protocol list of the longest token",
         "GET / HTTP/1.1\r\nSec-WebSocket-Protocol: zmcli.frames.v1, zmcli.token." +
             std::string(ZMCLI_WEB_TOKEN_MAX, 't') + "\r\n\r\n",
         ZMCLI_WEB_PARSE_OK},
        {"equal lengths twice", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na",
         ZMCLI_WEB_PARSE_BAD},
    };
    // One request object is reused for every case, so each parse must stand on its own regardless
    // of what the previous case left.
    auto r = std::make_unique<ZMCLI_WebRequest>();
    for (const ParseCase& c : cases)
        EXPECT_EQ(parse(c.text, r.get()), c.result) << c.name;
}

TEST(WebHttpParse, FieldsAreSplitTrimmedAndCut) {
    auto r = std::make_unique<ZMCLI_WebRequest>();
    // Header names match regardless of case (host, UPGRADE), values are trimmed of surrounding
    // blanks, and a 95-character Idempotency-Key is the longest kept whole.
    const std::string text = "GET /api/v1/messages/ws?from=now&channel=1 HTTP/1.1\r\n"
                             "host:   127.0.0.1:8080  \r\n"
                             "UPGRADE: WebSocket\r\n"
                             "Sec-WebSocket-Key: k==\r\n"
                             "Sec-WebSocket-Protocol:  zmcli.frames.v1 \r\n"
                             "Last-Event-ID: 7\r\n"
                             "Idempotency-Key: " + std::string(95, 'i') + "\r\n"
                             "Origin: http://127.0.0.1:8080\r\n\r\n";
    ASSERT_EQ(parse(text, r.get()), ZMCLI_WEB_PARSE_OK);
    EXPECT_STREQ(r->method, "GET");
    EXPECT_STREQ(r->path, "/api/v1/messages/ws");
    EXPECT_STREQ(r->query, "from=now&channel=1");
    EXPECT_STREQ(r->host, "127.0.0.1:8080");
    EXPECT_EQ(r->upgrade, 1);
    EXPECT_STREQ(r->ws_key, "k==");
    EXPECT_STREQ(r->ws_protocol, "zmcli.frames.v1");
    EXPECT_STREQ(r->last_event_id, "7");
    EXPECT_EQ(std::string(r->idempotency_key), std::string(95, 'i'));
    EXPECT_EQ(r->has_origin, 1);
    // With no body, header_length covers the whole text, final blank line included.
    EXPECT_EQ(r->header_length, text.size());

    // A trailer field after the zero-size chunk is accepted, and the body is the chunks joined:
    // "abc" then "de".
    ASSERT_EQ(parse("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
                    r.get()),
              ZMCLI_WEB_PARSE_OK);
    EXPECT_EQ(r->body, "abcde");
    // Only Content-Length bytes form the body; the bytes after them are not part of it.
    ASSERT_EQ(parse("POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nxyEXTRA", r.get()), ZMCLI_WEB_PARSE_OK);
    EXPECT_EQ(r->body, "xy");
}

// Refusals say why: a repeated field that decides who asks or what is sent,
// and the limit a field, the header or the target went past.
TEST(WebHttpParse, RefusalsNameTheFieldOrLimit) {
    // head already carries one Host, so the case that adds a second Host line is a duplicate.
    const std::string head = "POST /api/v1/messages HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
    // error is the exact text the parser must leave in r->error for each refusal.
    struct {
        std::string text;
        int result;
        const char* error;
    } const cases[] = {
        {head + "Origin: http://a\r\nOrigin: http://127.0.0.1:8080\r\n\r\n", ZMCLI_WEB_PARSE_BAD,
         "duplicate Origin header"},
        {head + "Authorization: Bearer a\r\nauthorization: Bearer b\r\n\r\n", ZMCLI_WEB_PARSE_BAD,
         "duplicate Authorization header"},
        {head + "Content-Type: text/plain\r\nContent-Type: application/json\r\n\r\n", ZMCLI_WEB_PARSE_BAD,
         "duplicate Content-Type header"},
        {head + "Host: b:1\r\n\r\n", ZMCLI_WEB_PARSE_BAD, "duplicate Host header"},
        {head + "Sec-WebSocket-Key: a\r\nSec-WebSocket-Key: b\r\n\r\n", ZMCLI_WEB_PARSE_BAD,
         "duplicate Sec-WebSocket-Key header"},
        {head + "Last-Event-ID: 1\r\nLast-Event-ID: 2\r\n\r\n", ZMCLI_WEB_PARSE_BAD,
         "duplicate Last-Event-ID header"},
        {head + "Authorization: Bearer " + std::string(249, 'a') + "\r\n\r\n", ZMCLI_WEB_PARSE_HEADER_TOO_LARGE,
         "Authorization header exceeds 255 characters"},
        {head + "Last-Event-ID: " + std::string(48, '1') + "\r\n\r\n", ZMCLI_WEB_PARSE_HEADER_TOO_LARGE,
         "Last-Event-ID header exceeds 47 characters"},
        {head + "Idempotency-Key: " + std::string(96, 'k') + "\r\n\r\n", ZMCLI_WEB_PARSE_HEADER_TOO_LARGE,
         "Idempotency-Key header exceeds 95 characters"},
        {head + "Origin: http://" + std::string(250, 'o') + "\r\n\r\n", ZMCLI_WEB_PARSE_HEADER_TOO_LARGE,
         "Origin header exceeds 255 characters"},
        {head + "X: " + std::string(16400, 'x') + "\r\n\r\n", ZMCLI_WEB_PARSE_HEADER_TOO_LARGE,
         "HTTP request header exceeds 16384 bytes"},
        {"GET /?q=" + std::string(1100, 'q') + " HTTP/1.1\r\n\r\n", ZMCLI_WEB_PARSE_URI_TOO_LONG,
         "request target exceeds 1023 characters"},
    };
    auto r = std::make_unique<ZMCLI_WebRequest>();
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.text, r.get()), c.result) << c.error;
        // A null error is compared as an empty string so that the check itself cannot crash.
        EXPECT_STREQ(r->error ? r->error : "", c.error);
    }
    // A list field may come twice: the elements are one list.
    ASSERT_EQ(parse("GET / HTTP/1.1\r\nSec-WebSocket-Protocol: zmcli.frames.v1\r\n"
                    "Sec-WebSocket-Protocol: zmcli.token.abc\r\nExpect: 100-continue\r\n\r\n",
                    r.get()),
              ZMCLI_WEB_PARSE_OK);
    // Both Sec-WebSocket-Protocol lines end up in one list joined by a comma and a blank.
    EXPECT_STREQ(r->ws_protocol, "zmcli.frames.v1, zmcli.token.abc");
    EXPECT_EQ(r->expect_continue, 1);
}

// Static paths are decoded, then confined: an escaped separator or dot
// cannot smuggle a ".." component in.
TEST(WebHttpRoute, StaticPathDecoding) {
    // decoded is checked only when ok is true.
    struct {
        const char* path;
        bool ok;
        const char* decoded;
    } const cases[] = {
        {"/", true, "/"},
        {"/sp%20ace.txt", true, "/sp ace.txt"},
        {"/a%2Fb.js", true, "/a/b.js"},
        {"/a..b.txt", true, "/a..b.txt"},
        {"/..", false, ""},
        {"/a/../b", false, ""},
        {"/%2e%2e/etc/passwd", false, ""},
        {"/a%2F%2E%2E%2Fb", false, ""},
        {"/..%2fetc", false, ""},
        {"/x%00y", false, ""},
        {"/x%5Cy", false, ""},
        {"/x%zz", false, ""},
        {"/x%4", false, ""},
    };
    // Decoding comes before the component check, so "/a%2F%2E%2E%2Fb" becomes "/a/../b" and is
    // refused like the literal form. "/a..b.txt" passes because ".." is not a whole component
    // there. A decoded NUL or backslash, a non-hex escape and a cut escape are all refused.
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(web_decode_static_path(c.path, &out), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(out, c.decoded) << c.path;
        }
    }
}

// Unlike static paths, a bad escape in a route parameter does not fail the match: the decoded text
// ends at the bad escape, as the job_id rows show.
TEST(WebHttpRoute, MatchingAndPercentDecoding) {
    struct {
        const char* pattern;
        const char* path;
        bool match;
        const char* param;
    } const cases[] = {
        {"/api/v1/health", "/api/v1/health", true, ""},
        {"/api/v1/health", "/api/v1/health/", false, ""},
        {"/api/v1/channels/{selector}", "/api/v1/channels/10356%2F0", true, "10356/0"},
        {"/api/v1/channels/{selector}", "/api/v1/channels/", false, ""},
        {"/api/v1/channels/{selector}", "/api/v1/channels/a/b", false, ""},
        {"/api/v1/channels/{selector}/stats", "/api/v1/channels/0/stats", true, "0"},
        {"/api/v1/channels/{selector}/stats", "/api/v1/channels/stats", false, ""},
        {"/api/v1/jobs/{job_id}", "/api/v1/jobs/a%zzb", true, "a"},    // malformed escape ends the text
        {"/api/v1/jobs/{job_id}", "/api/v1/jobs/a%00b", true, "a"},    // so does a decoded NUL
        {"/api/v1/jobs/{job_id}", "/api/v1/jobs/x%4", true, "x"},      // a cut escape too
        {"/api/v1/jobs/{job_id}", "/api/v1/jobs/%41%62c", true, "Abc"},
    };
    for (const auto& c : cases) {
        // Cleared per case so that a match that writes nothing cannot pass on an earlier case's
        // text.
        char param[256] = "";
        EXPECT_EQ(web_route_match(c.pattern, c.path, param, sizeof param), c.match) << c.pattern << " " << c.path;
        if (c.match) {
            EXPECT_STREQ(param, c.param) << c.path;
        }
    }
    // The parameter is bounded to 255 bytes.
    const std::string path = "/api/v1/jobs/" + std::string(400, 'x');
    char param[512];
    ASSERT_TRUE(web_route_match("/api/v1/jobs/{job_id}", path.c_str(), param, sizeof param));
    // The 400-byte parameter is cut to 255 even though the buffer would hold more.
    EXPECT_EQ(std::string(param).size(), 255u);

    char v[64];
    // Query values are percent-decoded like path parameters.
    EXPECT_TRUE(web_query_get("after=5&limit=10&channel=10356%2F1", "channel", v, sizeof v));
    EXPECT_STREQ(v, "10356/1");
    // A key with no "=" is found and gives an empty value.
    EXPECT_TRUE(web_query_get("after=5&limit", "limit", v, sizeof v));
    EXPECT_STREQ(v, "");
    // Keys match whole: "xafter" does not answer a request for "after".
    EXPECT_FALSE(web_query_get("xafter=5", "after", v, sizeof v));
}

TEST(WebHttpChecks, HostOriginContentTypeAndTokens) {
    struct {
        const char* host;
        bool ok;
    } const hosts[] = {
        {"127.0.0.1:8080", true}, {"localhost:8080", true}, {"LOCALHOST:8080", true}, {"127.0.0.1:8081", false},
        {"127.0.0.1", false},     {"evil.example:8080", false}, {"127.0.0.1.evil:8080", false}, {"", false},
        {"localhost:08080", true}, {"localhost:80800", false},
    };
    // Only the bound address or localhost (any case) with the bound port passes. The port is
    // compared by value, so 08080 passes and 80800 does not; a missing port, a different port or a
    // longer host name is refused.
    for (const auto& h : hosts)
        EXPECT_EQ(web_host_allowed(h.host, "127.0.0.1", 8080), h.ok) << h.host;

    // The origin must be http with exactly the request's host and port; "null", https and an empty
    // host all fail.
    EXPECT_TRUE(web_origin_same("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(web_origin_same("http://evil.example", "127.0.0.1:8080"));
    EXPECT_FALSE(web_origin_same("null", "127.0.0.1:8080"));
    EXPECT_FALSE(web_origin_same("https://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(web_origin_same("http://127.0.0.1:8080", ""));

    // The media type is matched without regard to case and may carry parameters, but it must be
    // exactly application/json, so "jsonx" fails.
    EXPECT_TRUE(web_content_type_is_json("application/json"));
    EXPECT_TRUE(web_content_type_is_json("Application/JSON; charset=utf-8"));
    EXPECT_FALSE(web_content_type_is_json("text/plain"));
    EXPECT_FALSE(web_content_type_is_json("application/x-www-form-urlencoded"));
    EXPECT_FALSE(web_content_type_is_json("application/jsonx"));
    EXPECT_FALSE(web_content_type_is_json(""));

    // Exact elements: no substring, prefix or longer token passes.
    EXPECT_TRUE(web_protocol_list_has("zmcli.frames.v1", "zmcli.frames.v1"));
    // Elements are trimmed of blanks and compared whole.
    EXPECT_TRUE(web_protocol_list_has("a, zmcli.frames.v1 ,b", "zmcli.frames.v1"));
    EXPECT_FALSE(web_protocol_list_has("zmcli.frames.v10", "zmcli.frames.v1"));
    EXPECT_FALSE(web_protocol_list_has("xzmcli.frames.v1", "zmcli.frames.v1"));
    EXPECT_FALSE(web_protocol_list_has("", "zmcli.frames.v1"));

    EXPECT_TRUE(web_secret_equal("abc", 3, "abc", 3));
    // Differing lengths fail, as does an empty secret against a non-empty one.
    EXPECT_FALSE(web_secret_equal("abcd", 4, "abc", 3));
    EXPECT_FALSE(web_secret_equal("abc", 3, "abd", 3));
    EXPECT_FALSE(web_secret_equal("", 0, "a", 1));
    // Blanks, commas and empty text are not token text.
    EXPECT_TRUE(web_is_token_text("s3cr3t-Token_~.!"));
    EXPECT_FALSE(web_is_token_text("with space"));
    EXPECT_FALSE(web_is_token_text("a,b"));
    EXPECT_FALSE(web_is_token_text(""));
}

std::string hex(const uint8_t* d, size_t n) {
    // Upper-case digits so the output compares directly with the digests written below.
    static const char H[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += H[d[i] >> 4];
        s += H[d[i] & 15];
    }
    return s;
}

TEST(WebHandshake, Sha1Base64AndAcceptVectors) {
    // RFC 3174 section 7.3.
    struct {
        std::string input;
        int repeat;
        const char* digest;
    } const sha[] = {
        {"abc", 1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {"a", 1000000, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
        {"0123456701234567012345670123456701234567012345670123456701234567", 10,
         "DEA356A2CDDD90C7A7ECEDC5EBB563934F460452"},
    };
    // The input is built by repetition: the third vector is "a" a million times, the fourth 64
    // bytes ten times.
    for (const auto& c : sha) {
        std::string in;
        for (int i = 0; i < c.repeat; i++)
            in += c.input;
        uint8_t d[20];
        web_sha1(in.data(), in.size(), d);
        // Only the first 8 characters of the input label a failure.
        EXPECT_EQ(hex(d, 20), c.digest) << c.input.substr(0, 8);
    }
    // RFC 4648 section 10.
    const char* const b64[][2] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},    {"foo", "Zm9v"},
                                  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    // Vectors cover every padding case: one, two or no "=" for input lengths that leave 1, 2 or 0
    // bytes over after whole 3-byte groups.
    for (const auto& c : b64)
        EXPECT_EQ(web_base64(reinterpret_cast<const uint8_t*>(c[0]), std::strlen(c[0])), c[1]) << c[0];
    // RFC 6455 section 1.3.
    EXPECT_EQ(web_websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A frame that is refused sets no fields the test reads; opcode, payload and consumed are checked
// only for OK.
TEST(WebSocketFrames, ClientFrameRules) {
    struct {
        const char* name;
        std::string bytes;
        int result;
        int opcode;
        std::string payload;
    } const cases[] = {
        {"masked ping", std::string("\x89\x84\x01\x02\x03\x04", 6) + std::string("\x71\x6b\x6d\x63", 4),
         ZMCLI_WS_FRAME_OK, 9, "ping"},
        {"close", std::string("\x88\x80\0\0\0\0", 6), ZMCLI_WS_FRAME_OK, 8, ""},
        {"pong", std::string("\x8a\x80\0\0\0\0", 6), ZMCLI_WS_FRAME_OK, 10, ""},
        {"one byte", std::string("\x89", 1), ZMCLI_WS_FRAME_INCOMPLETE, 0, ""},
        {"payload pending", std::string("\x89\x82\0\0\0\0a", 7), ZMCLI_WS_FRAME_INCOMPLETE, 0, ""},
        {"text", std::string("\x81\x80\0\0\0\0", 6), ZMCLI_WS_FRAME_REFUSED, 0, ""},
        {"binary", std::string("\x82\x80\0\0\0\0", 6), ZMCLI_WS_FRAME_REFUSED, 0, ""},
        {"continuation", std::string("\x80\x80\0\0\0\0", 6), ZMCLI_WS_FRAME_REFUSED, 0, ""},
        {"unmasked ping", std::string("\x89\x00", 2), ZMCLI_WS_FRAME_REFUSED, 0, ""},
        {"fragmented ping", std::string("\x09\x80\0\0\0\0", 6), ZMCLI_WS_FRAME_REFUSED, 0, ""},
        {"16-bit length", std::string("\x89\xfe\x00\x7e", 4), ZMCLI_WS_FRAME_REFUSED, 0, ""},
        {"reserved bit", std::string("\xc9\x80\0\0\0\0", 6), ZMCLI_WS_FRAME_REFUSED, 0, ""},
        {"reserved opcode", std::string("\x8b\x80\0\0\0\0", 6), ZMCLI_WS_FRAME_REFUSED, 0, ""},
    };
    // An OK frame reports the whole input as consumed, and its payload is already unmasked.
    for (const auto& c : cases) {
        ZMCLI_WsFrame f;
        const int r = web_ws_parse_client_frame(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &f);
        EXPECT_EQ(r, c.result) << c.name;
        if (r == ZMCLI_WS_FRAME_OK) {
            EXPECT_EQ(f.opcode, c.opcode) << c.name;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(f.payload), f.length), c.payload) << c.name;
            EXPECT_EQ(f.consumed, c.bytes.size()) << c.name;
        }
    }
    // Server heads are unmasked: 0x82 is FIN with opcode 2. Up to 125 bytes the length fits in
    // byte 1; 126 to 65535 uses marker 126 and a 16-bit length (4 bytes); 65536 and up uses marker
    // 127 and a 64-bit length (10 bytes). 65536 is 0x10000, so byte 7 holds 1 and byte 8 holds 0.
    uint8_t h[10];
    EXPECT_EQ(web_ws_frame_head(2, 125, h), 2u);
    EXPECT_EQ(h[0], 0x82);
    EXPECT_EQ(h[1], 125);
    EXPECT_EQ(web_ws_frame_head(2, 126, h), 4u);
    EXPECT_EQ(h[1], 126);
    EXPECT_EQ((h[2] << 8) | h[3], 126);
    EXPECT_EQ(web_ws_frame_head(1, 65535, h), 4u);
    EXPECT_EQ(web_ws_frame_head(1, 65536, h), 10u);
    EXPECT_EQ(h[1], 127);
    EXPECT_EQ(h[7], 1);
    EXPECT_EQ(h[8], 0);
}

} // namespace
