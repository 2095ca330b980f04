#include "tests/web/fuzz_targets.h"

#include "daemon/services/web/zmcli_web_http.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {
void check(bool ok) {
    if (!ok)
        std::abort();
}
} // namespace

int zm_fuzz_web_http(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes: the sanitizers see any read beyond it.
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    if (size)
        std::memcpy(buf.get(), data, size);
    auto req = std::make_unique<ZMCLI_WebRequest>();
    const int whole = web_parse_request(buf.get(), size, req.get());
    check(whole >= ZMCLI_WEB_PARSE_OK && whole <= ZMCLI_WEB_PARSE_TOO_LARGE);
    if (whole == ZMCLI_WEB_PARSE_OK) {
        check(req->header_length <= size && req->header_length <= ZMCLI_WEB_HEADER_LIMIT);
        check(req->body.size() <= ZMCLI_WEB_BODY_LIMIT);
        check(std::strlen(req->method) >= 1 && std::strlen(req->method) <= 11);
        check(req->path[0] == '/');
        char param[256];
        web_route_match("/api/v1/channels/{selector}", req->path, param, sizeof param);
        char value[64];
        web_query_get(req->query, "channel", value, sizeof value);
        web_protocol_list_has(req->ws_protocol, "zmcli.frames.v1");
        web_host_allowed(req->host, "127.0.0.1", 8080);
        web_origin_same(req->origin, req->host);
        web_content_type_is_json(req->content_type);
    }
    // A prefix is never "more complete" than the whole: a complete request
    // cannot turn bad by receiving more bytes after its end.
    if (size > 1) {
        auto part = std::make_unique<ZMCLI_WebRequest>();
        const size_t cut = size / 2;
        const int r = web_parse_request(buf.get(), cut, part.get());
        if (whole == ZMCLI_WEB_PARSE_INCOMPLETE)
            check(r == ZMCLI_WEB_PARSE_INCOMPLETE);
    }
    return 0;
}

int zm_fuzz_web_ws(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buf(data, data + size);
    size_t at = 0;
    ZMCLI_WsFrame f;
    for (;;) {
        const int r = web_ws_parse_client_frame(buf.data() + at, buf.size() - at, &f);
        if (r != ZMCLI_WS_FRAME_OK)
            break;
        check(f.consumed >= 6 && f.consumed <= buf.size() - at && f.length <= 125);
        check(f.opcode == 8 || f.opcode == 9 || f.opcode == 10);
        at += f.consumed;
    }
    uint8_t head[10];
    const size_t n = web_ws_frame_head(2, size, head);
    check(n == 2 || n == 4 || n == 10);
    return 0;
}
