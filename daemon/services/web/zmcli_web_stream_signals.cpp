// The signal sample stream (GET /api/v1/signals/stream): Server-Sent Events
// of one signal of one plan, replayed from a sample sequence and then
// followed. A stream waits for the collector's pump to make samples rather
// than polling, and goes on at once after a full pass.
#include "daemon/services/web/zmcli_web_internal.h"

#include "daemon/services/signals/zmcli_signal_service.h"
#include "platform/clock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace pf = zm::platform;

namespace zm::web::detail {

namespace {

constexpr int kSseLimit = 8; // shared by every SSE route
constexpr std::size_t kBatch = 64;
constexpr int kKeepAliveMs = 5000;
// Between pumps a stream still looks at its peer, the stop flag and the
// keep-alive this often.
constexpr int kIdleMs = 100;

const char kSelectors[] = "plan and signal query parameters are required";

struct SseSlot {
    bool held;
    SseSlot() : held(++g.sse_clients <= kSseLimit) {
        if (!held)
            g.sse_clients--;
    }
    ~SseSlot() {
        if (held)
            g.sse_clients--;
    }
};

// The plan's newest sample sequence, or -1 for an unknown plan or signal.
int newest_of(const std::string& plan, const std::string& signal, uint64_t* newest) {
    std::lock_guard<std::mutex> lk(g_signals.mu);
    if (!g_signals.service)
        return -1;
    ZMCLI_SignalSample probe{};
    if (zmcli_signal_service_latest(g_signals.service, plan.c_str(), signal.c_str(), &probe) < 0)
        return -1;
    std::size_t count = 0;
    uint64_t oldest = 0;
    int truncated = 0;
    return zmcli_signal_service_history(g_signals.service, plan.c_str(), signal.c_str(), 0, nullptr, 0, &count,
                                        &oldest, newest, &truncated);
}

void append_sample(std::string* out, const ZMCLI_SignalSample& s) {
    char line[384];
    char value[40];
    if (std::isfinite(s.value))
        std::snprintf(value, sizeof value, "%.17g", s.value);
    else
        std::snprintf(value, sizeof value, "null");
    std::snprintf(line, sizeof line,
                  "id: %llu\nevent: signal\ndata: {\"sequence\":%llu,\"frame_sequence\":%llu,\"timestamp_us\":%llu,"
                  "\"value\":%s,\"raw\":%llu,\"quality\":\"%s\"}\n\n",
                  static_cast<unsigned long long>(s.sequence), static_cast<unsigned long long>(s.sequence),
                  static_cast<unsigned long long>(s.frame_sequence), static_cast<unsigned long long>(s.timestamp),
                  value, static_cast<unsigned long long>(s.raw), zmcli_signal_quality_name(s.quality));
    *out += line;
}

} // namespace

int route_signal_stream(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    SseSlot slot;
    if (!slot.held)
        return web_json_error(fd, 429, "sse_limit", "maximum SSE clients reached", true);
    std::string plan, signal;
    if (!query_text(req, "plan", &plan, 255) || plan.empty())
        return api_error(fd, 400, "signal_selector_required", kSelectors, false, "plan");
    if (!query_text(req, "signal", &signal, 255) || signal.empty())
        return api_error(fd, 400, "signal_selector_required", kSelectors, false, "signal");

    uint64_t newest = 0;
    if (newest_of(plan, signal, &newest) != 0)
        return api_error(fd, 404, "signal_not_found", "signal plan or signal does not exist");
    // A reconnecting client resumes after the last sample it saw, as the
    // message stream does; else "from" (a sequence, or "now"); else all.
    uint64_t cursor = 0;
    char from[48];
    if (req.last_event_id[0]) {
        if (!parse_u64(req.last_event_id, &cursor))
            return api_error(fd, 400, "invalid_cursor", "Last-Event-ID must be a decimal sample sequence");
    } else if (web_query_get(req.query, "from", from, sizeof from)) {
        if (std::strcmp(from, "now") == 0)
            cursor = newest;
        else if (!parse_u64(from, &cursor))
            return api_error(fd, 400, "invalid_cursor", "from must be a decimal sample sequence or now", false,
                             "from");
    }

    static const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
                                "no-cache\r\nConnection: close\r\nX-Accel-Buffering: no\r\n\r\n";
    if (!send_all(fd, kHead, sizeof kHead - 1))
        return -1;
    mark_streaming();
    std::vector<ZMCLI_SignalSample> samples(kBatch);
    std::string out;
    int64_t last_keepalive = pf::monotonic_ms();
    while (g.running.load() && !web_socket_peer_closed(fd)) {
        std::size_t count = 0;
        uint64_t oldest = 0;
        int truncated = 0;
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lk(g_signals.mu);
            // The plan was removed (or the service stops): nothing more can come.
            if (!g_signals.service ||
                zmcli_signal_service_history(g_signals.service, plan.c_str(), signal.c_str(), cursor, samples.data(),
                                             samples.size(), &count, &oldest, &newest, &truncated) != 0)
                break;
            seen = g_signals.pumped;
        }
        out.clear();
        if (truncated) {
            char gap[160];
            std::snprintf(gap, sizeof gap, "event: gap\ndata: {\"oldest_available\":%llu,\"newest_available\":%llu}\n\n",
                          static_cast<unsigned long long>(oldest), static_cast<unsigned long long>(newest));
            out += gap;
        }
        for (std::size_t i = 0; i < count; i++) {
            append_sample(&out, samples[i]);
            cursor = samples[i].sequence;
        }
        // A page that is not full looked at every sample up to the newest
        // (those of other signals included): the next starts after it.
        if (count < kBatch && newest > cursor)
            cursor = newest;
        const int64_t now = pf::monotonic_ms();
        if (now - last_keepalive >= kKeepAliveMs) {
            out += ": keepalive\n\n";
            last_keepalive = now;
        }
        if (!out.empty() && !send_all(fd, out.data(), out.size()))
            break;
        if (count == kBatch)
            continue; // more is waiting: go on at once
        std::unique_lock<std::mutex> lk(g_signals.mu);
        g_signals.cv.wait_for(lk, std::chrono::milliseconds(kIdleMs),
                              [&] { return g_signals.pumped != seen || !g.running.load(); });
    }
    return 0;
}

} // namespace zm::web::detail
