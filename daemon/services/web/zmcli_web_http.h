// HTTP/1.1 and WebSocket wire pieces of the Web service as pure functions
// over buffers: request parsing, routing helpers, SHA-1/base64 for the
// handshake, client frame parsing. Nothing here touches a socket, so each
// piece is tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

inline constexpr std::size_t ZMCLI_WEB_HEADER_LIMIT = 16384;
inline constexpr std::size_t ZMCLI_WEB_BODY_LIMIT = 65536;
inline constexpr std::size_t ZMCLI_WEB_TARGET_LIMIT = 1023;
// One limit for a token however it is given (--token, --token-file,
// ZMCLI_WEB_TOKEN) or presented (Bearer, WebSocket subprotocol).
inline constexpr std::size_t ZMCLI_WEB_TOKEN_MAX = 159;
// The refusal of an Idempotency-Key above 95 characters (a 400 of its own:
// the key is never cut, or two long keys sharing a prefix would meet).
inline constexpr const char ZMCLI_WEB_IDEMPOTENCY_KEY_TOO_LONG[] = "Idempotency-Key header exceeds 95 characters";

struct ZMCLI_WebRequest {
    char method[12];
    char path[1024];
    char query[1024];
    char authorization[256];
    char idempotency_key[96];
    char last_event_id[48];
    char ws_key[128];
    // Room for "zmcli.frames.v1, zmcli.token." and the longest token.
    char ws_protocol[512];
    char host[256];
    char origin[256];
    char content_type[128];
    int upgrade;               // Upgrade: carries "websocket"
    int has_host;
    int has_origin;
    int has_content_type;
    int chunked;
    int expect_continue;       // Expect: 100-continue
    const char* error;         // why a request was refused (names the limit)
    uint64_t content_length;
    std::size_t header_length; // bytes up to and including the blank line
    std::string body;          // sized or de-chunked body
};

enum {
    ZMCLI_WEB_PARSE_OK = 0,         // request and body complete
    ZMCLI_WEB_PARSE_INCOMPLETE = 1, // more bytes needed
    ZMCLI_WEB_PARSE_BAD = 2,        // 400 malformed_http_request
    ZMCLI_WEB_PARSE_TOO_LARGE = 3,  // 413 request_too_large
    ZMCLI_WEB_PARSE_URI_TOO_LONG = 4,     // 414 uri_too_long
    ZMCLI_WEB_PARSE_HEADER_TOO_LARGE = 5, // 431 header_too_large (error names the field)
};

// Parses what has arrived so far (buffer of len bytes). INCOMPLETE until the
// header end and the whole body are there; a header block beyond 16 KiB or a
// kept field beyond its size is HEADER_TOO_LARGE, a target beyond 1023
// characters URI_TOO_LONG; a body above 64 KiB (announced, sent or
// de-chunked) is TOO_LARGE. A refusal sets out->error. Fields that decide
// who is asking or what is sent (Host, Origin, Authorization, Content-Type,
// Content-Length, Transfer-Encoding, the WebSocket key, the cursors) may
// appear once only.
int web_parse_request(const char* buffer, std::size_t len, ZMCLI_WebRequest* out);

// Percent-decoding of a path parameter: "%hh" gives that byte, a malformed
// escape or a decoded NUL ends the text. At most out_size - 1 bytes.
std::size_t web_percent_decode(const char* in, std::size_t in_len, char* out, std::size_t out_size);

// A static path percent-decoded into out: false for a malformed escape, a
// decoded NUL or backslash, or a ".." component (before or after decoding).
bool web_decode_static_path(const char* path, std::string* out);

// A pattern without "{" equals the path; one "{name}" matches a non-empty
// segment without "/" (decoded into param, at most 255 bytes).
bool web_route_match(const char* pattern, const char* path, char* param, std::size_t param_size);

// The decoded value of name=value in a query ("a=1&b=2"); false when absent.
bool web_query_get(const char* query, const char* name, char* out, std::size_t out_size);

// Constant-time comparison of two secrets (the length is not hidden).
bool web_secret_equal(const char* a, std::size_t alen, const char* b, std::size_t blen);

// True when every byte is an HTTP token character (RFC 9110 tchar).
bool web_is_token_text(const char* text);

// Sec-WebSocket-Protocol is a comma-separated list; true when one element,
// blanks around it removed, equals element exactly.
bool web_protocol_list_has(const char* list, const char* element);
// Calls visit with each element of a comma-separated header list, blanks
// around it trimmed (empty elements included); stops when visit returns false.
void web_list_each(const char* list, const std::function<bool(const char* element, std::size_t length)>& visit);

// Host header check for a listener without a token: the host names the
// listen address or "localhost", and the port is the listen port.
bool web_host_allowed(const char* host_header, const char* listen_host, int port);

// Same-origin check: Origin is "http://" followed by the request's Host.
bool web_origin_same(const char* origin, const char* host_header);

// Content-Type media type is application/json (parameters allowed).
bool web_content_type_is_json(const char* content_type);

// ---- WebSocket ----------------------------------------------------------
void web_sha1(const void* data, std::size_t len, uint8_t digest[20]);
std::string web_base64(const uint8_t* data, std::size_t len);
// Sec-WebSocket-Accept of a client key.
std::string web_websocket_accept(const char* key);

enum {
    ZMCLI_WS_FRAME_OK = 0,
    ZMCLI_WS_FRAME_INCOMPLETE = 1,
    ZMCLI_WS_FRAME_REFUSED = 2, // data frame, unmasked, RSV bits, fragmented control, payload > 125
};

struct ZMCLI_WsFrame {
    int opcode;
    std::size_t consumed;
    std::size_t length;
    uint8_t payload[125];
};

// One client frame at the start of buffer. Clients may send only masked,
// final control frames of at most 125 bytes; the payload is unmasked.
int web_ws_parse_client_frame(const uint8_t* buffer, std::size_t len, ZMCLI_WsFrame* out);

// Server frame head (unmasked, final) for a payload of len bytes; returns
// the head size (2, 4 or 10).
std::size_t web_ws_frame_head(int opcode, uint64_t len, uint8_t head[10]);
