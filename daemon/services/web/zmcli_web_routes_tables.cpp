// Transmit task and route tables (/api/v1/tx-tasks, /api/v1/routes).
#include "daemon/services/web/zmcli_web_internal.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zm::web::detail {

namespace {

// Both list routes size their result vector to this and refuse a backend count above it, so the
// loops that follow never index past the vector.
constexpr int kTableSize = 64; // places of a device table (task and route ids 0..63)
// Longest channel query text that the list and delete routes accept through query_text.
constexpr std::size_t kSelectorMax = 127;
// Upper bound for cycle_ms in a task add: 3600000 ms is one hour.
constexpr uint64_t kCycleMaxMs = 3600000;

// Each route gives this answer when the backend hook it needs is not installed, and it checks for
// the hook just before calling it.
int backend_unavailable(int fd) { return api_error(fd, 503, "backend_unavailable", "daemon backend is unavailable", true); }

// A table id in the path: a decimal 0..63.
bool table_id(const char* text, int* out) {
    uint64_t v = 0;
    // Values of 64 and above are refused along with any text parse_u64 rejects, so "63" gives 63
    // while "64" fails; *out is written only on success.
    if (!parse_u64(text, &v) || v >= static_cast<uint64_t>(kTableSize))
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Hex digit pairs, nothing else, at most capacity bytes.
bool hex_bytes(const std::string& text, uint8_t* out, std::size_t capacity, uint32_t* length) {
    // Odd lengths and texts longer than 2*capacity digits fail before anything is written, so out
    // never overflows; an empty string passes with length 0.
    if (text.size() % 2 || text.size() / 2 > capacity)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (std::size_t k = 0; k < 2; k++) {
            const char c = text[i + k];
            // Upper and lower case digits are both accepted, and any other character maps to -1
            // and fails.
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                return false;
            v = v * 16 + d;
        }
        // Two digits make one byte, so "0aFF" gives {0x0A, 0xFF} and length 2; if a later pair is
        // bad, earlier bytes stay written but *length is left untouched.
        out[i / 2] = static_cast<uint8_t>(v);
    }
    *length = static_cast<uint32_t>(text.size() / 2);
    return true;
}

// The writer is freed whatever send_json returns, so callers must not use w after this call.
int send_built(int fd, int status, ZMCLI_JsonWriter* w) {
    const int rc = send_json(fd, status, *w);
    zmcli_json_writer_free(w);
    return rc;
}

} // namespace

int route_txtasks(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    std::string channel;
    if (!query_text(req, "channel", &channel, kSelectorMax))
        return api_error(fd, 400, "channel_required", "tx-tasks list requires channel query", false, "channel");
    if (!g.backend.tables.list_txtasks)
        return backend_unavailable(fd);
    std::vector<ZMCLI_WebTxTask> tasks(kTableSize);
    int count = 0;
    ZMCLI_WebHookResult r{};
    // The hook fills at most kTableSize entries of the preallocated vector and reports how many
    // through count.
    if (g.backend.tables.list_txtasks(g.backend.context, channel.c_str(), tasks.data(), kTableSize, &count, &r) != 0)
        return hook_error_or(fd, r, 500, "txtask_list_failed", "TX task list failed");
    // A count outside 0..64 would read past the vector, so it is answered as a server error
    // instead of being trusted.
    if (count < 0 || count > kTableSize)
        return api_error(fd, 500, "txtask_capacity_failed", "TX task response capacity is too small");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 1024, 1u << 20);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"tasks\":[");
    for (int i = 0; i < count; i++) {
        const ZMCLI_WebTxTask& t = tasks[static_cast<std::size_t>(i)];
        // Every element after the first is preceded by a comma, which yields "[{...},{...}]".
        zmcli_json_writer_printf(&w, "%s{\"task_id\":%d,\"message_id\":%u,\"flags\":%u,\"cycle_ms\":%d,\"rounds\":%d,"
                                     "\"delay_ms\":%d,\"type\":",
                                 i ? "," : "", t.task_id, t.message_id, t.flags, t.cycle_ms, t.rounds, t.delay_ms);
        char type[sizeof t.type + 1];
        // The type field is fixed-width and may lack a terminator; %.* copies at most sizeof
        // t.type characters into a buffer one byte longer, so the result is always terminated.
        std::snprintf(type, sizeof type, "%.*s", static_cast<int>(sizeof t.type), t.type);
        zmcli_json_writer_string(&w, type);
        char hex[2 * sizeof t.data + 1] = "";
        // A backend length beyond the data array is clamped to the array size, so hex encoding
        // never reads past it.
        const uint32_t n = t.length > sizeof t.data ? static_cast<uint32_t>(sizeof t.data) : t.length;
        for (uint32_t k = 0; k < n; k++)
            std::snprintf(hex + 2 * k, 3, "%02X", t.data[k]);
        zmcli_json_writer_printf(&w, ",\"data\":\"%s\"}", hex);
    }
    zmcli_json_writer_printf(&w, "],\"count\":%llu}", static_cast<unsigned long long>(count));
    return send_built(fd, 200, &w);
}

// channel and message_id are required, while the other members are optional and set a has_ flag so
// the backend can tell an absent value from zero.
int route_txtask_add(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    static const char kBad[] = "TX task requires channel, message_id and valid fields";
    auto bad = [&](const char* field) { return api_error(fd, 400, "invalid_txtask_request", kBad, false, field); };
    JsonBody body;
    if (!body.parse(req.body))
        return bad(nullptr);
    ZMCLI_WebTxTaskAdd q{};
    if (body.str("channel", q.channel, sizeof q.channel) != JsonBody::Ok)
        return bad("channel");
    uint64_t id = 0;
    // The 32-bit bound makes the narrowing cast on the next line lossless.
    if (body.u64("message_id", &id, 0, 0xFFFFFFFFull) != JsonBody::Ok)
        return bad("message_id");
    q.message_id = static_cast<uint32_t>(id);
    std::string data;
    // The string limit is two characters per byte; hex_bytes then checks for even length and valid
    // digits.
    switch (body.str("data", &data, 2 * sizeof q.data)) {
    case JsonBody::Bad:
        return bad("data");
    case JsonBody::Ok:
        if (!hex_bytes(data, q.data, sizeof q.data, &q.length))
            return bad("data");
        q.has_data = 1;
        break;
    case JsonBody::Absent:
        break;
    }
    // A table of the optional numbers lets one loop read each value with its own maximum and
    // record whether it was present.
    struct Number {
        const char* name;
        uint64_t max;
        int32_t* has;
        uint64_t* value;
    };
    const Number numbers[] = {
        {"flags", 0xFFFFFFFFull, &q.has_flags, &q.flags},
        {"cycle_ms", kCycleMaxMs, &q.has_cycle, &q.cycle_ms},
        {"rounds", 0xFFFF, &q.has_rounds, &q.rounds},
        {"delay_ms", 0xFFFFFFFFull, &q.has_delay, &q.delay_ms},
    };
    for (const Number& n : numbers) {
        const JsonBody::Get got = body.u64(n.name, n.value, 0, n.max);
        // Only a malformed or out-of-range value rejects the request, and it names the member;
        // Absent leaves the has_ flag at 0.
        if (got == JsonBody::Bad)
            return bad(n.name);
        *n.has = got == JsonBody::Ok;
    }
    // type and checksum are optional: only Bad rejects them, and an absent one stays zeroed from
    // q{}.
    if (body.str("type", q.type, sizeof q.type) == JsonBody::Bad)
        return bad("type");
    if (body.str("checksum", q.checksum, sizeof q.checksum) == JsonBody::Bad)
        return bad("checksum");
    // Because the body is validated first, a malformed request gets 400 even when the backend hook
    // is missing.
    if (!g.backend.tables.add_txtask)
        return backend_unavailable(fd);
    int task_id = -1;
    ZMCLI_WebHookResult r{};
    if (g.backend.tables.add_txtask(g.backend.context, &q, &task_id, &r) != 0)
        return hook_error_or(fd, r, 500, "txtask_add_failed", "TX task add failed");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 64, 4096);
    zmcli_json_writer_printf(&w, "{\"status\":\"ok\",\"task_id\":%d}", task_id);
    // A successful add answers 201 with the task id the hook returned.
    return send_built(fd, 201, &w);
}

int route_txtask_remove(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc) {
    int task_id = -1;
    std::string channel;
    // A missing or out-of-range id and a missing channel share one 400 answer.
    if (!table_id(rc.param, &task_id) || !query_text(req, "channel", &channel, kSelectorMax))
        return api_error(fd, 400, "invalid_txtask_request", "TX task delete requires task id and channel query");
    if (!g.backend.tables.remove_txtask)
        return backend_unavailable(fd);
    ZMCLI_WebHookResult r{};
    if (g.backend.tables.remove_txtask(g.backend.context, channel.c_str(), task_id, &r) != 0)
        return hook_error_or(fd, r, 500, "txtask_remove_failed", "TX task remove failed");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 64, 4096);
    zmcli_json_writer_printf(&w, "{\"status\":\"ok\",\"task_id\":%d,\"removed\":true}", task_id);
    return send_built(fd, 200, &w);
}

int route_routes(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    std::string channel;
    if (!query_text(req, "channel", &channel, kSelectorMax))
        return api_error(fd, 400, "channel_required", "routes list requires channel query", false, "channel");
    if (!g.backend.tables.list_routes)
        return backend_unavailable(fd);
    std::vector<ZMCLI_WebRoute> routes(kTableSize);
    int count = 0;
    ZMCLI_WebHookResult r{};
    // This follows the same steps as the tx-task list: fill up to 64 entries, then check count
    // before emitting anything.
    if (g.backend.tables.list_routes(g.backend.context, channel.c_str(), routes.data(), kTableSize, &count, &r) != 0)
        return hook_error_or(fd, r, 500, "route_list_failed", "route list failed");
    if (count < 0 || count > kTableSize)
        return api_error(fd, 500, "route_capacity_failed", "route response capacity is too small");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 1024, 1u << 20);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"routes\":[");
    for (int i = 0; i < count; i++) {
        const ZMCLI_WebRoute& e = routes[static_cast<std::size_t>(i)];
        zmcli_json_writer_printf(&w,
                                 "%s{\"route_id\":%d,\"source_slot\":%d,\"target_slot\":%d,\"id_mask\":%u,"
                                 "\"id_value\":%u}",
                                 i ? "," : "", e.route_id, e.source_slot, e.target_slot, e.id_mask, e.id_value);
    }
    zmcli_json_writer_printf(&w, "],\"count\":%llu}", static_cast<unsigned long long>(count));
    return send_built(fd, 200, &w);
}

int route_route_add(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    static const char kMissing[] = "route requires source and target channels";
    JsonBody body;
    if (!body.parse(req.body))
        return api_error(fd, 400, "invalid_route_request", kMissing);
    ZMCLI_WebRouteAdd q{};
    if (body.str("source", q.source, sizeof q.source) != JsonBody::Ok)
        return api_error(fd, 400, "invalid_route_request", kMissing, false, "source");
    if (body.str("target", q.target, sizeof q.target) != JsonBody::Ok)
        return api_error(fd, 400, "invalid_route_request", kMissing, false, "target");
    // message_id is optional: Bad rejects it, Ok marks it present, and Absent leaves
    // has_message_id at 0 from q{}.
    switch (body.u64("message_id", &q.message_id)) {
    case JsonBody::Bad:
        return api_error(fd, 400, "invalid_route_request", "route message_id is invalid", false, "message_id");
    case JsonBody::Ok:
        q.has_message_id = 1;
        break;
    case JsonBody::Absent:
        break;
    }
    if (!g.backend.tables.add_route)
        return backend_unavailable(fd);
    int route_id = -1;
    ZMCLI_WebHookResult r{};
    if (g.backend.tables.add_route(g.backend.context, &q, &route_id, &r) != 0)
        return hook_error_or(fd, r, 500, "route_add_failed", "route add failed");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 64, 4096);
    zmcli_json_writer_printf(&w, "{\"status\":\"ok\",\"route_id\":%d}", route_id);
    return send_built(fd, 201, &w);
}

int route_route_remove(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc) {
    int route_id = -1;
    std::string channel;
    // Delete requires both a table id of 0..63 in the path and a channel query.
    if (!table_id(rc.param, &route_id) || !query_text(req, "channel", &channel, kSelectorMax))
        return api_error(fd, 400, "invalid_route_request", "route delete requires route id and channel query");
    if (!g.backend.tables.remove_route)
        return backend_unavailable(fd);
    ZMCLI_WebHookResult r{};
    if (g.backend.tables.remove_route(g.backend.context, channel.c_str(), route_id, &r) != 0)
        return hook_error_or(fd, r, 500, "route_remove_failed", "route remove failed");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 64, 4096);
    zmcli_json_writer_printf(&w, "{\"status\":\"ok\",\"route_id\":%d,\"removed\":true}", route_id);
    return send_built(fd, 200, &w);
}

} // namespace zm::web::detail
