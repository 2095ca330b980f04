// Message routes: sending (POST /api/v1/messages, through the command
// service's "message.send", with its idempotency table) and the history
// page. The message streams are in zmcli_web_streams.cpp.
#include "daemon/services/web/zmcli_web_idempotency.h"
#include "daemon/services/web/zmcli_web_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

namespace zm::web::detail {

// Handles message sending and the history page. route_send checks and decodes the JSON body and
// claims an idempotency entry when the request carries a key. It packs the fields into service
// values and invokes the command service, whose message.send handler applies ranges and defaults
// and then calls the backend's send hook. The rendered answer is stored in the entry, so a repeat
// with the same key and body replays it. route_history returns one page of g.history after a
// cursor, optionally for one channel; the idempotency table is a fixed ring under one mutex,
// cleared by messages_start.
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

// Strict decimal: empty input, more than 20 characters or any non-digit fails, and a wrapped
// multiply-add is caught by next/10 != v, so 18446744073709551615 passes and 18446744073709551616
// fails.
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

// ---- the idempotency table ----------------------------------------------------

uint64_t idempotency_body_hash(const std::string& body) {
    // 64-bit FNV-1a with its standard offset basis and prime, run over every raw body byte,
    // whitespace and key order included.
    uint64_t h = 1469598103934665603ull;
    for (const char c : body) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// Empties every entry and restarts the round-robin at slot 0, under the table's mutex.
void IdempotencyTable::reset() {
    std::lock_guard<std::mutex> lk(mu_);
    for (Entry& e : entries_)
        e = Entry{};
    next_ = 0;
}

// Entry states are 0 free, 1 running, 2 finished. A matching key with a different hash is Conflict
// whatever its state. With the same hash it is InProgress while running, and Replay with the
// stored status and body once finished.
IdempotencyTable::Outcome IdempotencyTable::begin(const char* key, uint64_t body_hash, int* entry, int* status,
                                                  std::string* body) {
    // Length is checked before locking; a key that passes is copied with its NUL into e.key below.
    if (std::strlen(key) > kKeyMax)
        return KeyTooLong;
    std::lock_guard<std::mutex> lk(mu_);
    for (const Entry& e : entries_) {
        if (e.state == 0 || std::strcmp(e.key, key) != 0)
            continue;
        if (e.hash != body_hash)
            return Conflict;
        if (e.state == 1)
            return InProgress;
        *status = e.status;
        *body = e.body;
        return Replay;
    }
    // Round-robin from the oldest taken, past the entries still running.
    for (int i = 0; i < kEntries; i++) {
        // Starts at next_, the slot after the one last taken, and the modulo wraps so each slot is
        // tried once.
        const int k = (next_ + i) % kEntries;
        Entry& e = entries_[k];
        if (e.state == 1)
            continue;
        // Taking a slot drops the finished answer it held, so that older key later starts afresh.
        e = Entry{};
        std::memcpy(e.key, key, std::strlen(key) + 1);
        e.hash = body_hash;
        e.state = 1;
        // Only Started hands out an index; the caller must end it with finish or abandon, or the
        // slot stays running and is skipped by every later search.
        next_ = (k + 1) % kEntries;
        *entry = k;
        return Started;
    }
    // Reached only when every slot is running.
    return Full;
}

// Stores the answer and marks the entry finished, so a later begin with the same key and body
// replays it.
void IdempotencyTable::finish(int entry, int status, const std::string& body) {
    std::lock_guard<std::mutex> lk(mu_);
    Entry& e = entries_[entry];
    e.status = status;
    e.body = body;
    e.state = 2;
}

// Frees the slot outright; a later request with the same key starts afresh.
void IdempotencyTable::abandon(int entry) {
    std::lock_guard<std::mutex> lk(mu_);
    entries_[entry] = Entry{};
}

namespace {

// One table shared by all send requests in the process; its mutex serialises begin, finish and
// abandon.
IdempotencyTable g_idempotency;

constexpr const char* kSendArgument = "message requires channel, uint32 id, and optional bytes";

// 400 invalid_request, not retryable, naming the field when one is given.
int bad_body(int fd, const char* message, const char* field) {
    return api_error(fd, 400, "invalid_request", message, false, field);
}

// An id text: decimal, or hexadecimal after 0x; nothing else around it.
bool parse_id_text(const std::string& s, uint64_t* out) {
    // Hex needs a digit after 0x, so "0x" alone takes the decimal path and fails on the x. At most
    // 16 hex digits keep a hex value within 64 bits, and decimal uses the same wrap check as
    // parse_u64; e.g. "0x1F" and "31" both give 31, while "1F" fails.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits = hex ? s.substr(2) : s;
    if (digits.empty() || digits.size() > (hex ? 16u : 20u))
        return false;
    uint64_t v = 0;
    for (const char c : digits) {
        // Decimal digits map first and other hex letters to 10..15; the next check refuses letters
        // when not hex.
        const int d = std::isdigit(static_cast<unsigned char>(c))   ? c - '0'
                      : std::isxdigit(static_cast<unsigned char>(c)) ? (std::tolower(c) - 'a' + 10)
                                                                     : -1;
        if (d < 0 || (!hex && d > 9))
            return false;
        const uint64_t next = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        if (!hex && next / 10 != v)
            return false;
        v = next;
    }
    *out = v;
    return true;
}

// Value of one ASCII hex digit in either case, or -1 for anything else.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The service result as the route's answer: {"status":"ok","result":{...}}
// or the error envelope with the values as details.
std::string render_result(const ZMCLI_ServiceResult& res) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 512, 16384);
    if (res.ok) {
        zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"result\":{");
    } else {
        zmcli_json_writer_raw(&w, "{\"status\":\"error\",\"error\":{\"code\":");
        zmcli_json_writer_string(&w, res.code);
        zmcli_json_writer_raw(&w, ",\"message\":");
        zmcli_json_writer_string(&w, res.message);
        zmcli_json_writer_raw(&w, ",\"details\":{");
    }
    // At most 64 values are written even if count is larger; bool and UINT64 values are written
    // bare, and any other type is written as text.
    for (int i = 0; i < res.count && i < 64; i++) {
        const ZMCLI_ServiceResultValue& v = res.values[i];
        if (i)
            zmcli_json_writer_char(&w, ',');
        zmcli_json_writer_string(&w, v.name);
        zmcli_json_writer_char(&w, ':');
        if (v.type == ZMCLI_VALUE_BOOL)
            zmcli_json_writer_raw(&w, v.boolean ? "true" : "false");
        else if (v.type == ZMCLI_VALUE_UINT64)
            zmcli_json_writer_printf(&w, "%llu", static_cast<unsigned long long>(v.u64));
        else
            zmcli_json_writer_string(&w, v.text);
    }
    // Errors close details and append retryable; success closes result and the envelope.
    if (res.ok)
        zmcli_json_writer_raw(&w, "}}");
    else
        zmcli_json_writer_printf(&w, "},\"retryable\":%s}}", res.retryable ? "true" : "false");
    std::string out;
    // If the 16384-byte cap was hit, the partial JSON is replaced by a fixed response_too_large
    // body; the HTTP status is still the one the service set.
    if (zmcli_json_writer_ok(&w))
        out.assign(zmcli_json_writer_data(&w), zmcli_json_writer_length(&w));
    else
        out = "{\"status\":\"error\",\"error\":{\"code\":\"response_too_large\",\"message\":\"response exceeded its "
              "limit\",\"details\":{},\"retryable\":false}}";
    zmcli_json_writer_free(&w);
    return out;
}

// "message.send": the service's own bounds and defaults, then the backend's
// send hook (context: the ZMCLI_WebBackend).
int message_send_handler(void* context, const ZMCLI_ServiceRequest* q, ZMCLI_ServiceResult* res) {
    // Every refusal is a non-retryable 400 invalid_argument with the offending field added as a
    // string value.
    const ZMCLI_WebBackend* backend = static_cast<const ZMCLI_WebBackend*>(context);
    auto refuse = [&](const char* field) {
        zmcli_service_result_error(res, 400, "invalid_argument", kSendArgument, 0);
        zmcli_service_result_string(res, "field", field);
        return -1;
    };
    // An absent value takes the fallback; a present one must be UINT64 within min..max inclusive.
    auto number = [&](const char* name, uint64_t fallback, uint64_t min, uint64_t max, uint64_t* out) {
        const ZMCLI_ServiceValue* v = zmcli_service_value(q, name);
        if (!v) {
            *out = fallback;
            return true;
        }
        if (v->type != ZMCLI_VALUE_UINT64 || v->value.u64 < min || v->value.u64 > max)
            return false;
        *out = v->value.u64;
        return true;
    };
    ZMCLI_WebSendRequest s{};
    const ZMCLI_ServiceValue* v = zmcli_service_value(q, "channel");
    // channel must be a non-null string that fits s.channel with its NUL.
    if (!v || v->type != ZMCLI_VALUE_STRING || !v->value.text || std::strlen(v->value.text) >= sizeof s.channel)
        return refuse("channel");
    std::memcpy(s.channel, v->value.text, std::strlen(v->value.text) + 1);
    v = zmcli_service_value(q, "id");
    // id must be below 0x20000000, which also keeps the narrowing to uint32_t exact.
    if (!v || v->type != ZMCLI_VALUE_UINT64 || v->value.u64 >= 0x20000000u)
        return refuse("id");
    s.id = static_cast<uint32_t>(v->value.u64);
    if ((v = zmcli_service_value(q, "data"))) {
        // data must be BYTES that fit s.data, with a pointer whenever the length is non-zero;
        // zero-length data still sets has_data.
        if (v->type != ZMCLI_VALUE_BYTES || v->value.bytes.length > sizeof s.data ||
            (v->value.bytes.length && !v->value.bytes.data))
            return refuse("data");
        if (v->value.bytes.length)
            std::memcpy(s.data, v->value.bytes.data, v->value.bytes.length);
        s.length = v->value.bytes.length;
        s.has_data = 1;
    }
    uint64_t timeout, dlc, count, cycle, flags;
    if (!number("timeout_ms", 100, 0, 3600000, &timeout))
        return refuse("timeout_ms");
    // UINT64_MAX marks an absent dlc because 0..15 are all real values; it becomes -1 below.
    if (!number("dlc", UINT64_MAX, 0, 15, &dlc))
        return refuse("dlc");
    // count defaults to 1 and must be 1..10000; cycle_ms and timeout_ms allow 0.
    if (!number("count", 1, 1, 10000, &count))
        return refuse("count");
    if (!number("cycle_ms", 0, 0, 3600000, &cycle))
        return refuse("cycle_ms");
    // The five flag bits (ide, rtr, brs, fdf, esi); others name nothing.
    if (!number("flags", 0, 0, 31, &flags))
        return refuse("flags");
    s.timeout_ms = static_cast<uint32_t>(timeout);
    s.dlc = dlc == UINT64_MAX ? -1 : static_cast<int32_t>(dlc);
    s.count = static_cast<uint32_t>(count);
    s.cycle_ms = static_cast<uint32_t>(cycle);
    s.flags = static_cast<uint32_t>(flags);
    // has_flags tells the backend whether flags was given at all, since 0 is also a valid given
    // value.
    s.has_flags = zmcli_service_value(q, "flags") ? 1 : 0;
    // No type: the bus's own default (a data frame on CAN, master-write on LIN).
    for (const auto& [name, out, size] : {std::tuple{"type", s.type, sizeof s.type},
                                          std::tuple{"checksum", s.checksum, sizeof s.checksum}}) {
        // type and checksum are optional strings, each copied only if it fits its array with the
        // NUL.
        if (!(v = zmcli_service_value(q, name)))
            continue;
        if (v->type != ZMCLI_VALUE_STRING || !v->value.text || std::strlen(v->value.text) >= size)
            return refuse(name);
        std::memcpy(out, v->value.text, std::strlen(v->value.text) + 1);
    }
    // Arguments are checked before the backend, so a bad request is 400 even with no backend; a
    // missing send hook gives a retryable 503.
    if (!backend || !backend->send_message) {
        zmcli_service_result_error(res, 503, "backend_unavailable", "daemon backend is unavailable", 1);
        return -1;
    }
    ZMCLI_WebSendResult out{};
    ZMCLI_WebHookResult r{};
    if (backend->send_message(backend->context, &s, &out, &r) != 0) {
        // Keeps the hook's status, code and message when set, falling back to 500 and
        // message_send_failed; only status 503 is marked retryable.
        const int status = r.status ? r.status : 500;
        zmcli_service_result_error(res, status, r.code[0] ? r.code : "message_send_failed",
                                   r.message[0] ? r.message : "message send failed", status == 503);
        // Terminates the backend-filled text at its last byte before reading it, so an
        // unterminated array cannot be read past its end.
        out.reason[sizeof out.reason - 1] = '\0';
        if (out.reason[0])
            zmcli_service_result_string(res, "reason", out.reason);
        return -1;
    }
    out.channel[sizeof out.channel - 1] = '\0';
    out.data_hex[sizeof out.data_hex - 1] = '\0';
    zmcli_service_result_ok(res);
    // An empty channel from the backend falls back to the selector that was sent.
    zmcli_service_result_string(res, "channel", out.channel[0] ? out.channel : s.channel);
    zmcli_service_result_uint64(res, "sent", out.sent);
    zmcli_service_result_uint64(res, "received", out.received);
    zmcli_service_result_uint64(res, "errors", out.errors);
    if (out.data_hex[0])
        zmcli_service_result_string(res, "data", out.data_hex);
    return 0;
}

// Releases an idempotency entry the request began unless it was finished.
struct EntryGuard {
    // -1 means no entry is held; route_send resets it to -1 after finish so the destructor leaves
    // a finished entry alone.
    int entry = -1;
    // Runs on every return after a Started outcome, including the allocation failure, so the slot
    // is abandoned rather than left running.
    ~EntryGuard() {
        if (entry >= 0)
            g_idempotency.abandon(entry);
    }
};

} // namespace

// Body checks in order, then the idempotency key, then "message.send".
int route_send(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc) {
    JsonBody b;
    if (!b.parse(req.body))
        return bad_body(fd, "request body must be one JSON object", nullptr);
    std::string channel;
    // channel is required; Bad covers a non-string or a value over 127 characters.
    switch (b.str("channel", &channel, 127)) {
    case JsonBody::Ok: break;
    case JsonBody::Absent: return bad_body(fd, "channel is required", "channel");
    case JsonBody::Bad:
        return bad_body(fd, "channel must be a selector of at most 127 characters without NUL", "channel");
    }
    uint64_t id = 0;
    // type_of gives 0 for an absent field; a string id is parsed as text, and any other type must
    // pass u64.
    const int id_type = b.type_of("id");
    if (id_type == 0)
        return bad_body(fd, "id is required", "id");
    if (id_type == ZMCLI_JSON_STRING) {
        std::string text;
        // Up to 31 characters, e.g. "0x7FF" or "2047"; the id range itself is enforced by
        // message_send_handler.
        if (b.str("id", &text, 31) != JsonBody::Ok || !parse_id_text(text, &id))
            return bad_body(fd, "id string must be one complete integer", "id");
    } else if (b.u64("id", &id) != JsonBody::Ok) {
        return bad_body(fd, "id must be an integer or 0x-prefixed string", "id");
    }
    std::string hex;
    // Bounded to 191 characters; odd lengths are refused below, so at most 190 characters, 95
    // bytes, reach bytes[96].
    const JsonBody::Get has_data = b.str("data", &hex, 191);
    if (has_data == JsonBody::Bad)
        return bad_body(fd, "data must be a bounded string", "data");
    uint8_t bytes[96] = {};
    // An absent data leaves hex empty, so this check and the decode loop do nothing.
    if (hex.size() % 2)
        return bad_body(fd, "data must contain complete hexadecimal bytes", "data");
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return bad_body(fd, "data must contain complete hexadecimal bytes", "data");
        // Two characters per byte, high nibble first: "0aFF" gives 0x0a then 0xff.
        bytes[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // Here they only need to be non-negative integers; ranges and defaults are applied by
    // message_send_handler.
    static const char* const kNumbers[] = {"flags", "timeout_ms", "dlc", "count", "cycle_ms"};
    uint64_t numbers[5] = {};
    JsonBody::Get given[5] = {};
    for (int i = 0; i < 5; i++)
        if ((given[i] = b.u64(kNumbers[i], &numbers[i])) == JsonBody::Bad)
            return bad_body(fd, "optional numeric fields must be non-negative integers", kNumbers[i]);
    std::string type, checksum;
    const JsonBody::Get has_type = b.str("type", &type, 23);
    if (has_type == JsonBody::Bad)
        return bad_body(fd, "type must be a bounded string", "type");
    const JsonBody::Get has_checksum = b.str("checksum", &checksum, 15);
    if (has_checksum == JsonBody::Bad)
        return bad_body(fd, "checksum must be a bounded string", "checksum");

    // Declared before begin so that any return after a Started outcome abandons the entry.
    EntryGuard guard;
    if (req.idempotency_key[0]) {
        int status = 0;
        std::string stored;
        // The hash covers the raw body, so the same key with a reformatted body is compared as a
        // different body.
        switch (g_idempotency.begin(req.idempotency_key, idempotency_body_hash(req.body), &guard.entry, &status,
                                    &stored)) {
        case IdempotencyTable::Started:
            break;
        case IdempotencyTable::Replay:
            // A stored answer is sent again with its original status and an Idempotency-Replayed
            // header.
            return web_send_response(fd, status, "application/json; charset=utf-8", stored.data(), stored.size(),
                                     "Idempotency-Replayed: true\r\n");
        case IdempotencyTable::Conflict:
            return api_error(fd, 409, "idempotency_conflict",
                             "the idempotency key was already used with a different body");
        case IdempotencyTable::InProgress:
            return api_error(fd, 409, "request_in_progress", "the idempotent request is still running", true);
        case IdempotencyTable::Full:
            return api_error(fd, 503, "idempotency_capacity_exhausted",
                             "every idempotency entry is held by a running request", true);
        case IdempotencyTable::KeyTooLong:
            return api_error(fd, 400, "invalid_request", "Idempotency-Key header exceeds 95 characters");
        }
    }

    // Ten slots cover the largest request: channel, id, data, five numbers, type and checksum.
    ZMCLI_ServiceValue values[10];
    int n = 0;
    auto add = [&](const char* name, int32_t type) -> ZMCLI_ServiceValue& {
        ZMCLI_ServiceValue& v = values[n++];
        v = ZMCLI_ServiceValue{};
        v.name = name;
        v.type = type;
        return v;
    };
    add("channel", ZMCLI_VALUE_STRING).value.text = channel.c_str();
    add("id", ZMCLI_VALUE_UINT64).value.u64 = id;
    if (has_data == JsonBody::Ok) {
        ZMCLI_ServiceValue& v = add("data", ZMCLI_VALUE_BYTES);
        v.value.bytes.data = bytes;
        v.value.bytes.length = static_cast<uint32_t>(hex.size() / 2);
    }
    for (int i = 0; i < 5; i++)
        if (given[i] == JsonBody::Ok)
            add(kNumbers[i], ZMCLI_VALUE_UINT64).value.u64 = numbers[i];
    if (has_type == JsonBody::Ok)
        add("type", ZMCLI_VALUE_STRING).value.text = type.c_str();
    if (has_checksum == JsonBody::Ok)
        add("checksum", ZMCLI_VALUE_STRING).value.text = checksum.c_str();
    // The command name is the route's operation id when it has one, else message.send.
    const char* argv[] = {rc.operation_id && *rc.operation_id ? rc.operation_id : "message.send"};
    const ZMCLI_ServiceRequest sreq{argv, 1, values, n};
    // Allocated with nothrow; on failure the answer is 500 and the guard abandons any held entry.
    std::unique_ptr<ZMCLI_ServiceResult> res(new (std::nothrow) ZMCLI_ServiceResult);
    if (!res)
        return api_error(fd, 500, "out_of_memory", "service result allocation failed");
    zmcli_command_service_invoke(g.service, &sreq, res.get());
    // A status of 0 from the service is sent as 500.
    const int status = res->status ? res->status : 500;
    const std::string body = render_result(*res);
    // A retryable failure is not kept: the retry it invites must run.
    if (guard.entry >= 0 && !(res->ok == 0 && res->retryable)) {
        // Clearing the index keeps the guard from abandoning the answer just stored.
        g_idempotency.finish(guard.entry, status, body);
        guard.entry = -1;
    }
    // Sent whether or not it was stored; a retryable failure reaches the client, while its entry
    // is abandoned by the guard.
    return web_send_response(fd, status, "application/json; charset=utf-8", body.data(), body.size(), nullptr);
}

int route_history(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    // channel_filter gives -1 for no filter, a slot for a resolved selector, or -2 after it has
    // already sent its 404, so 0 is returned without a second answer.
    const int slot = channel_filter(fd, req);
    if (slot == -2)
        return 0;
    char v[48];
    uint64_t after = 0;
    // after defaults to 0; a present value must be plain decimal.
    if (web_query_get(req.query, "after", v, sizeof v) && !parse_u64(v, &after))
        return web_json_error(fd, 400, "invalid_cursor", "after must be a decimal event id", false);
    long limit = 100;
    if (web_query_get(req.query, "limit", v, sizeof v)) {
        char* e = nullptr;
        // A non-numeric tail or a value outside 1..1000 becomes 1000 rather than an error; e.g.
        // limit=abc and limit=0 both give 1000, while limit=50 stays 50.
        limit = std::strtol(v, &e, 10);
        if (!e || *e)
            limit = 1000;
    }
    if (limit < 1 || limit > 1000)
        limit = 1000;
    // Room for limit entries; snapshot returns how many it filled.
    std::vector<ZMCLI_WebHistoryEntry> entries(static_cast<std::size_t>(limit));
    uint64_t oldest = 0, newest = 0;
    bool expired = false;
    const int n = g.history.snapshot(after, slot, static_cast<int>(limit), entries.data(), &oldest, &newest, &expired);
    // A cursor older than retained history is answered with the oldest and newest ids still
    // available.
    if (expired)
        return web_json_cursor_expired(fd, "requested message cursor is older than retained history", oldest, newest);
    ZMCLI_JsonWriter w;
    // Page writer starts at 4096 bytes and is capped at 2 MiB.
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
    // next_cursor is the last returned event id, or the request's after when the page is empty, so
    // the next request continues past this page.
    const uint64_t next = n ? entries[static_cast<std::size_t>(n - 1)].event_id : after;
    zmcli_json_writer_printf(&w, "],\"next_cursor\":%llu}", static_cast<unsigned long long>(next));
    const int rc = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

int register_message_operations(ZMCLI_CommandService* service) {
    // &g.backend becomes the handler's context, which message_send_handler casts back to a
    // ZMCLI_WebBackend.
    return zmcli_command_service_register(service, "message.send", message_send_handler, &g.backend);
}

// Clears the idempotency table, dropping any stored answers.
void messages_start() { g_idempotency.reset(); }

} // namespace zm::web::detail
