// The Modbus value stream (GET /api/v1/modbus/values/{job}/stream): Server-
// Sent Events of a poll job's samples. Each pass asks the Modbus service for
// the job's history after the stream's cursor, sends what came as one
// "modbus" event (its id the reply's next_after) or a lost stretch as a
// "gap", then waits for the job's next sample; the stream ends when the job
// is gone.
#include "daemon/services/web/zmcli_web_internal.h"

#include "platform/clock.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace pf = zm::platform;

namespace zm::web::detail {

namespace {

constexpr int kSseLimit = 8; // shared with the message and signal streams
constexpr std::size_t kJobMax = 63;
constexpr std::size_t kReplyBytes = 65536;
// Samples asked for per pass; a job whose samples are too large for one
// reply together is read one sample at a time.
constexpr int kBatch = 64;
// The longest a pass waits for a sample: web stop and a closed peer are
// looked at between waits.
constexpr int kWaitMs = 200;
constexpr int kKeepaliveMs = 5000;

bool job_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The job name as the path spells it, decoded strictly (the route's own
// decoding stops quietly at a NUL or a bad escape, which would turn
// "a%00b" into the valid "a"). Null when valid, else the refusal.
const char* job_from_path(const char* path, std::string* job) {
    static const char kPrefix[] = "/api/v1/modbus/values/";
    static const char kSuffix[] = "/stream";
    job->clear();
    const std::size_t plen = std::strlen(path);
    const std::size_t pre = sizeof kPrefix - 1, suf = sizeof kSuffix - 1;
    if (plen < pre + suf) return "Modbus job name is required";
    const std::size_t end = plen - suf;
    bool bad = false;
    for (std::size_t i = pre; i < end && job->size() <= kJobMax; i++) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (c == '%') {
            const int hi = i + 2 < end ? hexval(static_cast<unsigned char>(path[i + 1])) : -1;
            const int lo = i + 2 < end ? hexval(static_cast<unsigned char>(path[i + 2])) : -1;
            if (hi < 0 || lo < 0) {
                bad = true;
                break;
            }
            c = static_cast<unsigned char>(hi * 16 + lo);
            i += 2;
        }
        if (!job_char(c)) bad = true;
        job->push_back(static_cast<char>(c));
    }
    if (job->empty() && !bad) return "Modbus job name is required";
    if (job->size() > kJobMax) return "Modbus job name is too long";
    if (bad) return "Modbus job name is invalid";
    return nullptr;
}

// One exchange with the Modbus service through the execute-Modbus hook.
struct ServiceCall {
    std::unique_ptr<char[]> text{new (std::nothrow) char[kReplyBytes]};
    ZMCLI_WebJsonReply reply{};
    int rc = -1;

    bool run(int32_t operation, const std::string& job, uint64_t after, int count) {
        if (!text) return false;
        auto m = std::make_unique<ZMCLI_WebModbusRequest>();
        m->operation = operation;
        std::snprintf(m->job, sizeof m->job, "%s", job.c_str());
        if (operation == ZMCLI_WEB_MODBUS_VALUE_HISTORY) {
            std::snprintf(m->after, sizeof m->after, "%llu", static_cast<unsigned long long>(after));
            std::snprintf(m->count, sizeof m->count, "%d", count);
        }
        reply = ZMCLI_WebJsonReply{text.get(), kReplyBytes, 0, 0};
        ZMCLI_WebHookResult r{};
        rc = g.backend.services.execute_modbus(g.backend.context, m.get(), &reply, &r);
        // One line of JSON: an SSE data line ends at the first newline.
        while (reply.length > 0 && (text[reply.length - 1] == '\n' || text[reply.length - 1] == '\r'))
            reply.length--;
        return reply.length > 0 && reply.length <= reply.capacity &&
               std::memchr(text.get(), '\n', reply.length) == nullptr;
    }
    std::string body() const { return std::string(text.get(), reply.length); }
};

// The members of a history reply the stream steers by.
struct HistoryReply {
    bool ok = false;        // "status":"ok"
    bool expired = false;   // error code modbus_cursor_expired
    bool too_large = false; // the samples asked for did not fit one reply
    uint64_t count = 0;
    uint64_t next_after = 0;
    uint64_t oldest = 0;    // oldest_sequence (of the details when expired)
};

bool member_u64(const char* text, const std::vector<ZMCLI_JsonToken>& tok, int obj, const char* name,
                uint64_t* out) {
    const int k = obj < 0 ? -1 : zmcli_json_object_get(text, tok.data(), obj, name);
    if (k < 0 || tok[static_cast<std::size_t>(k)].type != ZMCLI_JSON_PRIMITIVE) return false;
    const ZMCLI_JsonToken& t = tok[static_cast<std::size_t>(k)];
    const std::string v(text + t.start, static_cast<std::size_t>(t.end - t.start));
    return parse_u64(v.c_str(), out);
}

bool member_is(const char* text, const std::vector<ZMCLI_JsonToken>& tok, int obj, const char* name,
               const char* want) {
    const int k = obj < 0 ? -1 : zmcli_json_object_get(text, tok.data(), obj, name);
    if (k < 0 || tok[static_cast<std::size_t>(k)].type != ZMCLI_JSON_STRING) return false;
    char v[64];
    return zmcli_json_string(text, &tok[static_cast<std::size_t>(k)], v, sizeof v) == 0 && std::strcmp(v, want) == 0;
}

HistoryReply read_history(const std::string& body, std::vector<ZMCLI_JsonToken>* tok) {
    HistoryReply h;
    const char* text = body.c_str();
    if (tok->size() < body.size() / 2 + 2) tok->resize(body.size() / 2 + 2);
    if (zmcli_json_parse(text, tok->data(), static_cast<int>(tok->size())) < 1 ||
        (*tok)[0].type != ZMCLI_JSON_OBJECT) {
        // The service's plain refusal of an oversized answer.
        h.too_large = body.find("too large") != std::string::npos;
        return h;
    }
    if (member_is(text, *tok, 0, "status", "ok")) {
        h.ok = member_u64(text, *tok, 0, "count", &h.count) && member_u64(text, *tok, 0, "next_after", &h.next_after);
        member_u64(text, *tok, 0, "oldest_sequence", &h.oldest);
        return h;
    }
    const int err = zmcli_json_object_get(text, tok->data(), 0, "error");
    if (err >= 0 && (*tok)[static_cast<std::size_t>(err)].type == ZMCLI_JSON_OBJECT) {
        if (member_is(text, *tok, err, "code", "modbus_cursor_expired")) {
            const int details = zmcli_json_object_get(text, tok->data(), err, "details");
            h.expired = member_u64(text, *tok, details, "oldest_sequence", &h.oldest) && h.oldest > 0;
        }
        char message[128] = "";
        const int m = zmcli_json_object_get(text, tok->data(), err, "message");
        if (m >= 0) zmcli_json_string(text, &(*tok)[static_cast<std::size_t>(m)], message, sizeof message);
        h.too_large = std::strstr(message, "too large") != nullptr;
    }
    return h;
}

// True when the service's poll status lists no job of that name.
bool job_gone(ServiceCall* call, const std::string& job) {
    if (!call->run(ZMCLI_WEB_MODBUS_POLL_STATUS, job, 0, 0)) return false;
    return call->rc == 0 && call->body().find("\"jobs\":[]") != std::string::npos;
}

// Counted SSE slot, released on scope exit.
struct SseSlot {
    bool held;
    SseSlot() : held(++g.sse_clients <= kSseLimit) {
        if (!held) g.sse_clients--;
    }
    ~SseSlot() {
        if (held) g.sse_clients--;
    }
};

} // namespace

int route_modbus_stream(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    std::string job;
    if (const char* why = job_from_path(req.path, &job))
        return api_error(fd, 400, "invalid_modbus_request", why, false, "job");
    if (req.query[0])
        return api_error(fd, 400, "invalid_modbus_request", "Modbus stream query is invalid", false, "query");
    uint64_t cursor = 0;
    if (req.last_event_id[0] && !parse_u64(req.last_event_id, &cursor))
        return api_error(fd, 400, "invalid_modbus_cursor", "Last-Event-ID must be a sequence number", false,
                         "Last-Event-ID");
    if (!g.backend.services.execute_modbus)
        return api_error(fd, 503, "modbus_backend_unavailable", "daemon Modbus backend is unavailable", true);
    SseSlot slot;
    if (!slot.held) return api_error(fd, 429, "sse_client_limit", "maximum SSE clients reached", true);
    ServiceCall call;
    if (!call.text) return api_error(fd, 500, "out_of_memory", "unable to allocate Modbus response");

    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                      "Connection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n"
                      "event: ready\ndata: {\"status\":\"ok\",\"job\":\"" +
                      job + "\"}\n\n";
    if (!send_all(fd, out.data(), out.size())) return -1;
    mark_streaming();
    std::vector<ZMCLI_JsonToken> tok(1024);
    int64_t last_keepalive = pf::monotonic_ms();
    bool small = false;    // read one sample at a time
    bool look_for = false; // ask whether the job still exists
    while (g.running.load() && !web_socket_peer_closed(fd)) {
        out.clear();
        const int batch = small ? 1 : kBatch;
        bool again = false;
        if (call.run(ZMCLI_WEB_MODBUS_VALUE_HISTORY, job, cursor, batch)) {
            const std::string body = call.body();
            const HistoryReply h = read_history(body, &tok);
            if (h.ok && call.rc == 0) {
                if (h.count > 0) {
                    char id[48];
                    std::snprintf(id, sizeof id, "id: %llu\n", static_cast<unsigned long long>(h.next_after));
                    out += id;
                    out += "event: modbus\ndata: ";
                    out += body;
                    out += "\n\n";
                    cursor = h.next_after;
                    again = h.count >= static_cast<uint64_t>(batch);
                }
                small = false;
            } else if (h.expired) {
                out += "event: gap\ndata: ";
                out += body;
                out += "\n\n";
                // Just before the oldest retained sample, so that one comes
                // next (history after oldest - 1 is still retained).
                cursor = h.oldest - 1;
                again = true;
            } else if (h.too_large && !small) {
                small = again = true;
            } else {
                look_for = true; // no sample yet, or the job is gone
            }
        } else {
            look_for = true;
        }
        const int64_t now = pf::monotonic_ms();
        if (now - last_keepalive >= kKeepaliveMs) {
            out += ": keepalive\n\n";
            last_keepalive = now;
        }
        if (!out.empty() && !send_all(fd, out.data(), out.size())) break;
        if (again) continue;
        if (look_for) {
            if (job_gone(&call, job)) break;
            look_for = false;
        }
        if (g.backend.services.wait_modbus_sample) {
            if (g.backend.services.wait_modbus_sample(g.backend.context, job.c_str(), cursor, kWaitMs) < 0) {
                // Gone or stopping: confirm with the service before ending,
                // and do not spin while it winds down.
                look_for = true;
                pf::sleep_ms(10);
            }
        } else {
            pf::sleep_ms(10);
        }
    }
    return 0;
}

} // namespace zm::web::detail
