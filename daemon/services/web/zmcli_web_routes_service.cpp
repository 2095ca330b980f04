// Routes about the Web service itself: health, info, metrics, capabilities,
// the packaged OpenAPI document, the operation registry and the typed
// execution of "version".
#include "daemon/services/web/zmcli_web_internal.h"

#include "base/version.h"
#include "base/zmcli_command.h"
#include "base/zmcli_paths.h"
#include "engines/broker/zmcli_rx_broker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zm::web::detail {

namespace {

// History sizes in bytes are worked out as an entry count times this fixed record size, so a
// history of 1000 entries is reported as 1000 × sizeof(ZMCLI_WebHistoryEntry) bytes.
constexpr uint64_t kHistoryEntryBytes = sizeof(ZMCLI_WebHistoryEntry);
// The packaged document is answered in one piece.
constexpr off_t kOpenApiLimit = 2 * 1024 * 1024;

using ull = unsigned long long;

// The member is written with a leading comma, so this may only follow a member already in the
// object and can never open one.
void writer_bool(ZMCLI_JsonWriter* w, const char* name, bool v) {
    zmcli_json_writer_printf(w, ",\"%s\":%s", name, v ? "true" : "false");
}

// A text member, or null for a missing text.
void writer_nullable(ZMCLI_JsonWriter* w, const char* text) {
    // Writing null instead of "" lets a client tell a missing default, unit or constraint apart
    // from one that is set to empty text.
    if (text)
        zmcli_json_writer_string(w, text);
    else
        zmcli_json_writer_raw(w, "null");
}

// 64-bit microseconds of a broker timestamp and its wrap count.
uint64_t broker_us(uint32_t ts, uint32_t wraps) {
    // The wrap count fills the high 32 bits and the timestamp the low ones: ts 5 with 2 wraps
    // gives 2 × 2^32 + 5 = 8589934597.
    return (static_cast<uint64_t>(wraps) << 32) | ts;
}

// One broker channel as a JSON object: its counters, its retained window, then each of its readers
// with its own position and losses.
void broker_json(ZMCLI_JsonWriter* w, int row, const ZMCLI_RxBrokerStats& s) {
    // Retained sequences run from oldest to next−1. For example, oldest 10 and next 15 give
    // 10..14. When next does not pass oldest nothing is retained, and both bounds and both
    // timestamps are sent as 0 instead of an inverted range.
    const bool retained = s.next > s.oldest;
    const uint64_t oldest_seq = retained ? s.oldest : 0;
    const uint64_t newest_seq = retained ? s.next - 1 : 0;
    // The readers first, so that the count given is the count listed.
    std::vector<ZMCLI_RxConsumerStats> readers;
    // Slots are asked in order from 0, and the loop stops at the first slot the broker refuses,
    // never going past ZMCLI_RX_MAX_CONSUMERS.
    for (int n = 0; n < ZMCLI_RX_MAX_CONSUMERS; n++) {
        ZMCLI_RxConsumerStats c{};
        if (zmcli_rx_broker_consumer_at(row, n, &c) != 0) break;
        readers.push_back(c);
    }
    // The printf opens the consumers array, which the loop below fills and the closing raw text
    // ends. The received count comes from s.published.
    zmcli_json_writer_printf(
        w,
        "{\"channel\":%d,\"epoch\":%llu,\"received\":%llu,\"overwritten\":%llu,\"retained_events\":%llu,"
        "\"retained_bytes\":%llu,\"capacity_bytes\":%llu,\"oldest_timestamp_us\":%llu,\"newest_timestamp_us\":%llu,"
        "\"retained_duration_us\":%llu,\"consumer_count\":%llu,\"consumers\":[",
        row, static_cast<ull>(s.epoch), static_cast<ull>(s.published), static_cast<ull>(s.overwritten),
        static_cast<ull>(s.retained_records), static_cast<ull>(s.retained_bytes), static_cast<ull>(s.capacity_bytes),
        static_cast<ull>(retained ? broker_us(s.oldest_timestamp, s.oldest_timestamp_epoch) : 0),
        static_cast<ull>(retained ? broker_us(s.newest_timestamp, s.newest_timestamp_epoch) : 0),
        static_cast<ull>(s.timestamp_span), static_cast<ull>(readers.size()));
    for (std::size_t i = 0; i < readers.size(); i++) {
        const ZMCLI_RxConsumerStats& c = readers[i];
        if (i) zmcli_json_writer_char(w, ',');
        zmcli_json_writer_raw(w, "{\"name\":");
        zmcli_json_writer_string(w, c.name);
        // backlog counts every record behind the reader, pending_gap those
        // of them already overwritten (reported as a gap at the next read).
        const uint64_t available = c.lag > c.lost ? c.lag - c.lost : 0;
        // oldest_available and newest_available are the channel's retained bounds, the same for
        // every reader. next_sequence is the reader's own position.
        zmcli_json_writer_printf(
            w,
            ",\"epoch\":%llu,\"next_sequence\":%llu,\"oldest_available\":%llu,\"newest_available\":%llu,"
            "\"backlog\":%llu,\"available_backlog\":%llu,\"pending_gap\":%llu,\"delivered\":%llu,\"filtered\":%llu,"
            "\"gap_count\":%llu,\"dropped\":%llu}",
            static_cast<ull>(c.epoch), static_cast<ull>(c.position), static_cast<ull>(oldest_seq),
            static_cast<ull>(newest_seq), static_cast<ull>(c.lag), static_cast<ull>(available),
            static_cast<ull>(c.lost), static_cast<ull>(c.delivered), static_cast<ull>(c.filtered),
            static_cast<ull>(c.gaps), static_cast<ull>(c.dropped));
    }
    // This closes the consumers array and the channel object that the first printf opened.
    zmcli_json_writer_raw(w, "]}");
}

// The operation's registry fields shared by the list and the single answer.
void operation_json(ZMCLI_JsonWriter* w, const ZMCLI_CommandSpec* spec, const ZMCLI_CommandPolicy& p) {
    // Missing summary and reason texts are written as "" here, not null, so these members are
    // always strings.
    zmcli_json_writer_raw(w, "{\"operation_id\":");
    zmcli_json_writer_string(w, p.operation_id);
    zmcli_json_writer_raw(w, ",\"summary\":");
    zmcli_json_writer_string(w, spec->summary ? spec->summary : "");
    zmcli_json_writer_raw(w, ",\"permission\":");
    zmcli_json_writer_string(w, zmcli_command_permission_name(p.permission));
    zmcli_json_writer_raw(w, ",\"execution\":");
    zmcli_json_writer_string(w, zmcli_command_execution_name(p.execution));
    zmcli_json_writer_raw(w, ",\"http_policy\":");
    zmcli_json_writer_string(w, zmcli_command_http_policy_name(p.http_policy));
    writer_bool(w, "migrated", p.migrated != 0);
    // Reachable over HTTP: a typed route serves it and its policy allows it.
    writer_bool(w, "http_exposed", p.migrated != 0 && p.http_policy != ZMCLI_HTTP_DISABLED);
    // The permission, execution and policy names are the registry's own name functions' output,
    // written as JSON strings.
    writer_bool(w, "retryable", p.retryable != 0);
    zmcli_json_writer_raw(w, ",\"reason\":");
    zmcli_json_writer_string(w, p.exposure_reason ? p.exposure_reason : "");
    zmcli_json_writer_char(w, '}');
}

// Writes the first count entries of options as a JSON array, each entry with its syntax, name,
// type, requirement, default, unit, constraints, exclusions and description.
void options_json(ZMCLI_JsonWriter* w, const ZMCLI_CommandOption* options, int count) {
    zmcli_json_writer_char(w, '[');
    for (int i = 0; i < count; i++) {
        const ZMCLI_CommandOption& o = options[i];
        char name[96];
        // When the registry cannot give a name within the 96-byte buffer, the option is listed
        // under the fixed name "argument" so the member is never absent.
        if (zmcli_command_option_name(&o, name, sizeof name) != 0) std::snprintf(name, sizeof name, "argument");
        if (i) zmcli_json_writer_char(w, ',');
        zmcli_json_writer_raw(w, "{\"syntax\":");
        zmcli_json_writer_string(w, o.syntax ? o.syntax : "");
        zmcli_json_writer_raw(w, ",\"name\":");
        zmcli_json_writer_string(w, name);
        zmcli_json_writer_raw(w, ",\"value_type\":");
        zmcli_json_writer_string(w, zmcli_command_option_value_type(&o));
        zmcli_json_writer_raw(w, ",\"required\":");
        // required is written as the option's text, and as "" when it has none, not as a boolean.
        zmcli_json_writer_string(w, o.required ? o.required : "");
        zmcli_json_writer_raw(w, ",\"default\":");
        writer_nullable(w, o.default_value);
        zmcli_json_writer_raw(w, ",\"unit\":");
        writer_nullable(w, o.unit);
        zmcli_json_writer_raw(w, ",\"constraints\":");
        writer_nullable(w, o.constraints);
        zmcli_json_writer_raw(w, ",\"mutually_exclusive_with\":[");
        // The option holds at most one exclusive partner, so the array has either that one name or
        // nothing.
        if (o.mutually_exclusive_with) zmcli_json_writer_string(w, o.mutually_exclusive_with);
        zmcli_json_writer_raw(w, "],\"description\":");
        zmcli_json_writer_string(w, o.description ? o.description : "");
        zmcli_json_writer_char(w, '}');
    }
    zmcli_json_writer_char(w, ']');
}

// A service result as {"status":"ok","result":{...}}, or its error envelope.
int send_service_result(int fd, const ZMCLI_ServiceResult& res) {
    // A failed result keeps its own status, code and message where it has them. Otherwise it falls
    // back to 500, "operation_failed" and "operation failed", and the result's retryable flag is
    // passed through.
    if (!res.ok)
        return web_json_error(fd, res.status ? res.status : 500, res.code[0] ? res.code : "operation_failed",
                              res.message[0] ? res.message : "operation failed", res.retryable != 0);
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 512, 64 * 1024);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"result\":{");
    // At most 64 values are written even when count claims more. Any value type other than bool
    // and uint64 is written as its text.
    for (int i = 0; i < res.count && i < 64; i++) {
        const ZMCLI_ServiceResultValue& v = res.values[i];
        if (i) zmcli_json_writer_char(&w, ',');
        zmcli_json_writer_string(&w, v.name);
        zmcli_json_writer_char(&w, ':');
        if (v.type == ZMCLI_VALUE_BOOL)
            zmcli_json_writer_raw(&w, v.boolean ? "true" : "false");
        else if (v.type == ZMCLI_VALUE_UINT64)
            zmcli_json_writer_printf(&w, "%llu", static_cast<ull>(v.u64));
        else
            zmcli_json_writer_string(&w, v.text);
    }
    zmcli_json_writer_raw(&w, "}}");
    // A status of 0 in a successful result is answered as 200.
    const int rc = send_json(fd, res.status ? res.status : 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

// Runs a registry operation by its id alone, as a one-word argv with no options, through the
// daemon's command service, and answers with the result.
int run_operation(int fd, const char* operation_id) {
    const char* argv[] = {operation_id};
    ZMCLI_ServiceRequest request{argv, 1, nullptr, 0};
    // The result record is large; keep it off the client thread's stack.
    auto result = std::make_unique<ZMCLI_ServiceResult>();
    // The invoke call's return value is not looked at. The answer depends only on the ok flag and
    // fields that the call leaves in the result record.
    zmcli_command_service_invoke(g.service, &request, result.get());
    return send_service_result(fd, *result);
}

} // namespace

// Counts a row as attached when the broker reports a positive value for it, so 0 and error returns
// both count as not attached.
int route_health(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    uint64_t attached = 0;
    for (int i = 0; i < ZMCLI_RX_ROWS; i++) attached += zmcli_rx_broker_is_attached(i) > 0 ? 1 : 0;
    const ZMCLI_WebHistoryStats hs = g.history.stats();
    char body[512];
    // The fixed members plus five numbers fit in the 512-byte body, and n is the length that
    // snprintf wrote.
    const int n =
        std::snprintf(body, sizeof body,
                      "{\"status\":\"ok\",\"web\":\"running\",\"daemon\":\"running\",\"broker_channels\":%llu,"
                      "\"clients\":%d,\"sse_clients\":%d,\"websocket_clients\":%d,\"history_events\":%llu}",
                      static_cast<unsigned long long>(attached), g.clients.load(), g.sse_clients.load(),
                      g.ws_clients.load(), static_cast<unsigned long long>(hs.count));
    return web_send_response(fd, 200, "application/json; charset=utf-8", body, static_cast<std::size_t>(n), nullptr);
}

int route_info(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 512, 4096);
    // The product, version, build and commit texts go through the string writer, so any quote in
    // them is escaped.
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"api_version\":\"v1\",\"product\":\"ZMCLI\",\"product_version\":");
    zmcli_json_writer_string(&w, ZMCLI_VERSION);
    zmcli_json_writer_raw(&w, ",\"build_number\":");
    zmcli_json_writer_string(&w, ZMCLI_BUILD_NUMBER);
    zmcli_json_writer_raw(&w, ",\"git_commit\":");
    zmcli_json_writer_string(&w, ZMCLI_GIT_COMMIT);
    // instance_id is the daemon's start tick written as a quoted decimal, so clients receive it as
    // text and not as a number.
    zmcli_json_writer_printf(&w, ",\"platform\":\"linux\",\"instance_id\":\"%llu\"}", static_cast<ull>(g.start_tick));
    const int rc = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

int route_metrics(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    const ZMCLI_WebHistoryStats hs = g.history.stats();
    // A span is given only when there are entries and the newest time is later than the oldest:
    // oldest 1000 µs and newest 4000 µs give 3000. An empty or single-instant history gives 0.
    const uint64_t span = hs.count && hs.newest_timestamp_us > hs.oldest_timestamp_us
                              ? hs.newest_timestamp_us - hs.oldest_timestamp_us
                              : 0;
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 4096, 1 << 20);
    // The byte figures are entry counts times kHistoryEntryBytes. Timestamps are sent as 0 while
    // the history is empty, whatever the stats hold.
    zmcli_json_writer_printf(
        &w,
        "{\"status\":\"ok\",\"web\":{\"requests\":%llu,\"errors\":%llu,\"clients\":%d,\"sse_clients\":%d,"
        "\"websocket_clients\":%d,\"history_events\":%llu,\"history_overwrites\":%llu,\"history_retained_bytes\":%llu,"
        "\"history_capacity_bytes\":%llu,\"history_oldest_timestamp_us\":%llu,\"history_newest_timestamp_us\":%llu,"
        "\"history_retained_duration_us\":%llu},\"brokers\":[",
        static_cast<ull>(g.requests.load()), static_cast<ull>(g_errors.load()), g.clients.load(), g.sse_clients.load(),
        g.ws_clients.load(), static_cast<ull>(hs.count), static_cast<ull>(hs.overwrites),
        static_cast<ull>(hs.count * kHistoryEntryBytes), static_cast<ull>(hs.capacity * kHistoryEntryBytes),
        static_cast<ull>(hs.count ? hs.oldest_timestamp_us : 0),
        static_cast<ull>(hs.count ? hs.newest_timestamp_us : 0), static_cast<ull>(span));
    // Skipped rows leave gaps in the row numbers, so the comma follows the number of channels
    // already written, not the row index.
    int listed = 0;
    for (int row = 0; row < ZMCLI_RX_ROWS; row++) {
        // Detached rows, and rows whose stats cannot be read, are left out of the array without an
        // error.
        if (zmcli_rx_broker_is_attached(row) <= 0) continue;
        ZMCLI_RxBrokerStats s{};
        if (zmcli_rx_broker_stats(row, &s) != 0) continue;
        if (listed++) zmcli_json_writer_char(&w, ',');
        broker_json(&w, row, s);
    }
    zmcli_json_writer_raw(&w, "]}");
    const int rc = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

// Describes the API to clients: its transports, its resource groups, every entry of the route
// table with its operation id, and the fixed limits and security settings.
int route_capabilities(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 8192, 1 << 20);
    zmcli_json_writer_raw(&w,
                          "{\"status\":\"ok\",\"api_version\":\"v1\",\"transports\":[\"http\",\"sse\",\"websocket\"],"
                          "\"resources\":[");
    std::size_t n = 0;
    // n is reused: first it is the group count, then the route count set by route_table.
    const char* const* groups = resource_groups(&n);
    for (std::size_t i = 0; i < n; i++) {
        if (i) zmcli_json_writer_char(&w, ',');
        zmcli_json_writer_string(&w, groups[i]);
    }
    zmcli_json_writer_raw(&w, "],\"routes\":[");
    const Route* routes = route_table(&n);
    for (std::size_t i = 0; i < n; i++) {
        const char* path = routes[i].pattern;
        // Paths are listed relative to the API root, so a pattern "/api/v1/health" is listed as
        // "/health". A pattern without the prefix is listed as it stands.
        if (std::strncmp(path, "/api/v1", 7) == 0) path += 7;
        if (i) zmcli_json_writer_char(&w, ',');
        zmcli_json_writer_raw(&w, "{\"method\":");
        zmcli_json_writer_string(&w, routes[i].method);
        zmcli_json_writer_raw(&w, ",\"path\":");
        zmcli_json_writer_string(&w, path);
        zmcli_json_writer_raw(&w, ",\"operation_id\":");
        zmcli_json_writer_string(&w, routes[i].operation_id);
        zmcli_json_writer_char(&w, '}');
    }
    // Only the history figures come from the running configuration, as capacity entries and
    // capacity × kHistoryEntryBytes bytes. The other limits and the security block are fixed text
    // in this answer.
    const uint64_t capacity = g.config.history_capacity;
    zmcli_json_writer_printf(
        &w,
        "],\"limits\":{\"request_bytes\":65536,\"history_page\":1000,\"sse_clients\":8,\"websocket_clients\":8,"
        "\"message_history\":%llu,\"message_history_capacity_bytes\":%llu,\"message_history_event_bytes\":%llu},"
        "\"security\":{\"default_bind\":\"127.0.0.1\",\"transport_encryption\":false,"
        "\"remote_bind_requires_token\":true,\"remote_bind_requires_insecure_http_opt_in\":true}}",
        static_cast<ull>(capacity), static_cast<ull>(capacity * kHistoryEntryBytes),
        static_cast<ull>(kHistoryEntryBytes));
    const int rc = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

int route_openapi(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    char path[1024];
    // When the packaged file cannot be found or opened, the answer is 503 and marked retryable.
    if (zmcli_resolve_resource("web/openapi.json", path, sizeof path) != 0)
        return web_json_error(fd, 503, "openapi_unavailable", "packaged OpenAPI contract is unavailable", true);
    const int f = ::open(path, O_RDONLY | O_CLOEXEC);
    if (f < 0)
        return web_json_error(fd, 503, "openapi_unavailable", "packaged OpenAPI contract cannot be opened", true);
    struct stat st {};
    // An empty file, or one larger than 2 MiB, is refused with a non-retryable 500 before any
    // buffer is allocated, because the whole file is held in memory and sent in one response.
    if (::fstat(f, &st) != 0 || st.st_size <= 0 || st.st_size > kOpenApiLimit) {
        ::close(f);
        return web_json_error(fd, 500, "openapi_invalid", "packaged OpenAPI contract has an invalid size", false);
    }
    std::vector<char> body(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // The loop reads until the buffer is full. It retries on EINTR and stops at end of file or on
    // any other error.
    while (got < body.size()) {
        const ssize_t n = ::read(f, body.data() + got, body.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(f);
    // A short read, for example when the file shrank after fstat, is answered as a read failure
    // rather than sent as a truncated document.
    if (got != body.size())
        return web_json_error(fd, 500, "openapi_read_failed", "packaged OpenAPI contract could not be read", false);
    return web_send_response(fd, 200, "application/json; charset=utf-8", body.data(), body.size(), nullptr);
}

// Lists every registry entry that is not a group and that has policy metadata, in registry order.
// Any other entry is skipped silently.
int route_operations(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 64 * 1024, 1 << 20);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"operations\":[");
    int listed = 0;
    // listed, not i, decides the separator, because skipped entries leave gaps in the index.
    for (int i = 0; i < zmcli_command_count(); i++) {
        const ZMCLI_CommandSpec* spec = zmcli_command_at(i);
        ZMCLI_CommandPolicy p{};
        if (!spec || spec->is_group || zmcli_command_metadata(spec, &p) != 0) continue;
        if (listed++) zmcli_json_writer_char(&w, ',');
        operation_json(&w, spec, p);
    }
    zmcli_json_writer_raw(&w, "]}");
    const int rc = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

// rc.param is the operation id from the path. An unknown id, a group, or an entry without metadata
// all give the same 404.
int route_operation_get(int fd, const ZMCLI_WebRequest&, const RouteContext& rc) {
    const ZMCLI_CommandSpec* spec = zmcli_command_find_operation(rc.param);
    ZMCLI_CommandPolicy p{};
    if (!spec || spec->is_group || zmcli_command_metadata(spec, &p) != 0)
        return web_json_error(fd, 404, "operation_not_found", "operation id does not exist", false);
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 8192, 1 << 20);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"operation\":");
    operation_json(&w, spec, p);
    zmcli_json_writer_raw(&w, ",\"usage\":");
    zmcli_json_writer_string(&w, spec->usage ? spec->usage : "");
    zmcli_json_writer_raw(&w, ",\"example\":");
    writer_nullable(&w, spec->example);
    zmcli_json_writer_raw(&w, ",\"options\":");
    // A spec with no option table is written as an empty array, whatever its option_count says.
    options_json(&w, spec->options, spec->options ? spec->option_count : 0);
    zmcli_json_writer_char(&w, '}');
    const int r = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return r;
}

// When the matched route itself names "version", the body is not read at all. Only the generic
// execute route parses argv.
int route_execute(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc) {
    // POST /commands/version names its operation in the path.
    if (std::strcmp(rc.operation_id, "version") == 0) return run_operation(fd, "version");
    const std::string& body = req.body;
    // No token is shorter than one byte of text.
    std::vector<ZMCLI_JsonToken> tok(body.size() / 2 + 2);
    const char* text = body.c_str();
    // The parser reads the C string, so a body with an embedded NUL byte (its size differs from
    // strlen) is refused instead of being parsed short.
    if (body.size() != std::strlen(text) || zmcli_json_parse(text, tok.data(), static_cast<int>(tok.size())) < 1 ||
        tok[0].type != ZMCLI_JSON_OBJECT)
        return api_error(fd, 400, "invalid_request", "execute body must be valid JSON");
    const int k = zmcli_json_object_get(text, tok.data(), 0, "argv");
    // argv must be present, must be an array, and must have exactly one element. A longer argv,
    // which could carry options, is a 400.
    if (k < 0 || tok[k].type != ZMCLI_JSON_ARRAY || tok[k].size != 1)
        return api_error(fd, 400, "invalid_execute_argv",
                         "execute accepts a one-operation argv array; shell strings are forbidden", false, "argv");
    // The array's elements follow its token, so with exactly one element that element is the token
    // at k + 1.
    const ZMCLI_JsonToken& t = tok[static_cast<std::size_t>(k) + 1];
    if (t.type != ZMCLI_JSON_STRING)
        return api_error(fd, 400, "invalid_execute_argv", "argv entries must be strings", false, "argv");
    // A string that does not fit the 96-byte buffer fails conversion and gets the same 403 as any
    // other word that is not "version".
    char word[96];
    // Only the typed "version" runs here; every other word, however long
    // or odd, names no exposed operation.
    if (zmcli_json_string(text, &t, word, sizeof word) != 0 || std::strcmp(word, "version") != 0)
        return api_error(fd, 403, "operation_not_exposed", "operation has no migrated typed HTTP handler");
    return run_operation(fd, "version");
}

// Registers nothing itself: it returns 0 when the service already has a "version" handler and −1
// otherwise, so a caller can refuse to start without it.
int register_service_operations(ZMCLI_CommandService* service) {
    // "version" is the service's built-in operation (registered when it is
    // created); a service without it cannot serve execute.
    return zmcli_command_service_has_handler(service, "version") ? 0 : -1;
}

} // namespace zm::web::detail
