// Message routes: sending (POST /api/v1/messages) and the history page.
// The message streams are in zmcli_web_streams.cpp.
#include "daemon/services/web/zmcli_web_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zm::web::detail {

int channel_filter(int fd, const ZMCLI_WebRequest& req) {
    char sel[256];
    if (!web_query_get(req.query, "channel", sel, sizeof sel))
        return -1;
    int slot = -1;
    ZMCLI_WebHookResult r{};
    if (g.backend.resolve_channel(g.backend.context, sel, &slot, &r) != 0 || slot < 0) {
        web_json_error(fd, 404, "channel_not_found", "channel selector is not open in the daemon", false);
        return -2;
    }
    return slot;
}

bool parse_u64(const char* s, uint64_t* out) {
    if (!*s || std::strlen(s) > 20)
        return false;
    uint64_t v = 0;
    for (const char* p = s; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        const uint64_t next = v * 10 + static_cast<uint64_t>(*p - '0');
        if (next / 10 != v)
            return false;
        v = next;
    }
    *out = v;
    return true;
}

int route_send(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    static const char kBad[] = "request body must be one JSON object";
    std::vector<ZMCLI_JsonToken> tok(256);
    const std::string& body = req.body;
    if (zmcli_json_parse(body.c_str(), tok.data(), 256) < 1 || tok[0].type != ZMCLI_JSON_OBJECT)
        return web_json_error(fd, 400, "invalid_request", kBad, false);
    ZMCLI_WebSendRequest s{};
    s.timeout_ms = 100;
    s.dlc = -1;
    s.count = 1;
    std::snprintf(s.type, sizeof s.type, "data");
    const char* text = body.c_str();
    int k = zmcli_json_object_get(text, tok.data(), 0, "channel");
    if (k < 0 || tok[k].type != ZMCLI_JSON_STRING)
        return web_json_error(fd, 400, "invalid_request", "channel is required", false);
    if (zmcli_json_string(text, &tok[k], s.channel, sizeof s.channel) < 0)
        return web_json_error(fd, 400, "invalid_request",
                              "channel must be a selector of at most 127 characters without NUL", false);
    k = zmcli_json_object_get(text, tok.data(), 0, "id");
    if (k < 0)
        return web_json_error(fd, 400, "invalid_request", "id is required", false);
    char idtext[32];
    if (tok[k].end - tok[k].start >= static_cast<int>(sizeof idtext))
        return web_json_error(fd, 400, "invalid_request", "id must be an integer or 0x-prefixed string", false);
    std::memcpy(idtext, text + tok[k].start, static_cast<std::size_t>(tok[k].end - tok[k].start));
    idtext[tok[k].end - tok[k].start] = '\0';
    char* endp = nullptr;
    errno = 0;
    const bool hexid = tok[k].type == ZMCLI_JSON_STRING && (idtext[0] == '0' && (idtext[1] == 'x' || idtext[1] == 'X'));
    const unsigned long long idv = std::strtoull(hexid ? idtext + 2 : idtext, &endp, hexid ? 16 : 10);
    if (errno || !endp || *endp || endp == idtext || idtext[0] == '-' || idv >= 0x20000000ull)
        return web_json_error(fd, 400, "invalid_argument", "message requires channel, uint32 id, and optional bytes",
                              false);
    s.id = static_cast<uint32_t>(idv);
    k = zmcli_json_object_get(text, tok.data(), 0, "data");
    if (k >= 0) {
        // Sized by the token: the decoded text is never longer.
        std::vector<char> hexbuf(static_cast<std::size_t>(tok[k].end - tok[k].start) + 1);
        char* hex = hexbuf.data();
        if (tok[k].type != ZMCLI_JSON_STRING || zmcli_json_string(text, &tok[k], hex, hexbuf.size()) < 0)
            return web_json_error(fd, 400, "invalid_request", "data must be a string of hexadecimal digits", false);
        const std::size_t n = std::strlen(hex);
        char why[96];
        if (n % 2) {
            std::snprintf(why, sizeof why, "data must contain complete hexadecimal bytes (%zu digits given)", n);
            return web_json_error(fd, 400, "invalid_request", why, false);
        }
        if (n / 2 > 64) {
            std::snprintf(why, sizeof why, "data holds at most 64 bytes (%zu given)", n / 2);
            return web_json_error(fd, 400, "invalid_request", why, false);
        }
        for (std::size_t i = 0; i < n; i += 2) {
            char pair[3] = {hex[i], hex[i + 1], 0};
            char* e = nullptr;
            const unsigned long b = std::strtoul(pair, &e, 16);
            if (!e || *e || !std::isxdigit(static_cast<unsigned char>(pair[0])))
                return web_json_error(fd, 400, "invalid_request", "data must contain complete hexadecimal bytes",
                                      false);
            s.data[i / 2] = static_cast<uint8_t>(b);
        }
        s.length = static_cast<uint32_t>(n / 2);
        s.has_data = 1;
    }
    ZMCLI_WebSendResult out{};
    ZMCLI_WebHookResult r{};
    if (g.backend.send_message(g.backend.context, &s, &out, &r) != 0) {
        if (!r.code[0])
            std::snprintf(r.code, sizeof r.code, "message_send_failed");
        if (!r.message[0])
            std::snprintf(r.message, sizeof r.message, "message send failed");
        return hook_error(fd, r);
    }
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 512, 4096);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"result\":{\"channel\":");
    zmcli_json_writer_string(&w, out.channel[0] ? out.channel : s.channel);
    zmcli_json_writer_printf(&w, ",\"sent\":%llu,\"received\":%llu,\"errors\":%llu",
                             static_cast<unsigned long long>(out.sent), static_cast<unsigned long long>(out.received),
                             static_cast<unsigned long long>(out.errors));
    if (out.data_hex[0]) {
        zmcli_json_writer_raw(&w, ",\"data\":");
        zmcli_json_writer_string(&w, out.data_hex);
    }
    zmcli_json_writer_raw(&w, "}}");
    const int rc = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

int route_history(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    const int slot = channel_filter(fd, req);
    if (slot == -2)
        return 0;
    char v[48];
    uint64_t after = 0;
    if (web_query_get(req.query, "after", v, sizeof v) && !parse_u64(v, &after))
        return web_json_error(fd, 400, "invalid_cursor", "after must be a decimal event id", false);
    long limit = 100;
    if (web_query_get(req.query, "limit", v, sizeof v)) {
        char* e = nullptr;
        limit = std::strtol(v, &e, 10);
        if (!e || *e)
            limit = 1000;
    }
    if (limit < 1 || limit > 1000)
        limit = 1000;
    std::vector<ZMCLI_WebHistoryEntry> entries(static_cast<std::size_t>(limit));
    uint64_t oldest = 0, newest = 0;
    bool expired = false;
    const int n = g.history.snapshot(after, slot, static_cast<int>(limit), entries.data(), &oldest, &newest, &expired);
    if (expired)
        return web_json_cursor_expired(fd, "requested message cursor is older than retained history", oldest, newest);
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 4096, 2u << 20);
    zmcli_json_writer_printf(&w, "{\"status\":\"ok\",\"oldest_available\":%llu,\"newest_available\":%llu,\"events\":[",
                             static_cast<unsigned long long>(oldest), static_cast<unsigned long long>(newest));
    std::string ev;
    for (int i = 0; i < n; i++) {
        ev.clear();
        web_event_json(entries[static_cast<std::size_t>(i)], &ev);
        if (i)
            zmcli_json_writer_char(&w, ',');
        zmcli_json_writer_raw_n(&w, ev.data(), ev.size());
    }
    const uint64_t next = n ? entries[static_cast<std::size_t>(n - 1)].event_id : after;
    zmcli_json_writer_printf(&w, "],\"next_cursor\":%llu}", static_cast<unsigned long long>(next));
    const int rc = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

int register_message_operations(ZMCLI_CommandService*) { return 0; }

void messages_start() {}

} // namespace zm::web::detail
