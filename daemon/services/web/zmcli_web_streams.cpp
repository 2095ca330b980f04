// The message streams: Server-Sent Events and the WebSocket stream, each
// replaying the history from its cursor and then following it, and the
// collector thread that fills the history from the receive broker.
#include "daemon/services/web/zmcli_web_internal.h"

#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace pf = zm::platform;

namespace zm::web::detail {

namespace {

constexpr int kSseLimit = 8;
constexpr int kWebSocketLimit = 8;
constexpr int kCollectBatch = 128;
constexpr int64_t kCollectSpacingUs = 1000;
constexpr int64_t kRateWindowUs = 20000;
constexpr int kBusyRecordsPerSecond = 4000;

uint64_t fnv1a(const char* p, std::size_t n, uint64_t h = 1469598103934665603ull) {
    for (std::size_t i = 0; i < n; i++) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// Stream start: Last-Event-ID, else "from" (decimal or "now"), else 0.
bool stream_cursor(int fd, const ZMCLI_WebRequest& req, uint64_t* cursor) {
    *cursor = 0;
    char from[48];
    if (req.last_event_id[0]) {
        if (parse_u64(req.last_event_id, cursor))
            return true;
        web_json_error(fd, 400, "invalid_cursor", "Last-Event-ID must be a decimal event id", false);
        return false;
    }
    if (web_query_get(req.query, "from", from, sizeof from)) {
        if (std::strcmp(from, "now") == 0) {
            *cursor = g.history.last_id();
            return true;
        }
        if (parse_u64(from, cursor))
            return true;
        web_json_error(fd, 400, "invalid_cursor", "from must be a decimal event id or now", false);
        return false;
    }
    return true;
}

// Counted slot of a stream kind; released on scope exit.
struct StreamSlot {
    std::atomic<int>& counter;
    bool held;
    StreamSlot(std::atomic<int>& c, int limit) : counter(c), held(++c <= limit) {
        if (!held)
            counter--;
    }
    ~StreamSlot() {
        if (held)
            counter--;
    }
};

} // namespace

int route_sse(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    StreamSlot slot_guard(g.sse_clients, kSseLimit);
    if (!slot_guard.held)
        return web_json_error(fd, 429, "sse_limit", "maximum SSE clients reached", true);
    const int slot = channel_filter(fd, req);
    if (slot == -2)
        return 0;
    uint64_t cursor = 0;
    if (!stream_cursor(fd, req, &cursor))
        return 0;
    static const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
                                "no-cache\r\nConnection: close\r\nX-Accel-Buffering: no\r\n\r\n";
    if (!send_all(fd, kHead, sizeof kHead - 1))
        return -1;
    mark_streaming();
    constexpr int kBatch = 64;
    std::vector<ZMCLI_WebHistoryEntry> entries(kBatch);
    uint64_t last_digest = 0;
    bool sent_control = false;
    int64_t last_control_check = -1000000;
    int64_t last_keepalive = pf::monotonic_ms();
    std::string out;
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 4096, 1 << 20);
    while (g.running.load() && !web_socket_peer_closed(fd)) {
        out.clear();
        const int64_t now = pf::monotonic_ms();
        // Control state changes rarely; asking the daemon (command lock) on
        // every pass of a busy stream would contend with IPC commands.
        if (now - last_control_check >= 200) {
            last_control_check = now;
            ZMCLI_WebHookResult r{};
            w.length = 0;
            w.failed = 0;
            if (channels_array(&w, &r, false)) {
                std::string gw, gw_digest;
                gateway_json(&gw, &gw_digest);
                uint64_t d = fnv1a(zmcli_json_writer_data(&w), zmcli_json_writer_length(&w));
                d = fnv1a(gw_digest.data(), gw_digest.size(), d);
                if (!sent_control || d != last_digest) {
                    w.length = 0;
                    w.failed = 0;
                    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"event\":\"control\",\"channels\":");
                    if (channels_array(&w, &r)) {
                        zmcli_json_writer_raw(&w, ",\"gateway\":");
                        zmcli_json_writer_raw(&w, gw.c_str());
                        zmcli_json_writer_char(&w, '}');
                        if (zmcli_json_writer_ok(&w)) {
                            out += "event: control\ndata: ";
                            out.append(zmcli_json_writer_data(&w), zmcli_json_writer_length(&w));
                            out += "\n\n";
                            sent_control = true;
                            last_digest = d;
                        }
                    }
                }
            }
        }
        uint64_t oldest = 0, newest = 0;
        bool expired = false;
        int n = g.history.snapshot(cursor, slot, kBatch, entries.data(), &oldest, &newest, &expired);
        if (expired) {
            char gap[160];
            std::snprintf(gap, sizeof gap, "event: gap\ndata: {\"oldest_available\":%llu,\"newest_available\":%llu}\n\n",
                          static_cast<unsigned long long>(oldest), static_cast<unsigned long long>(newest));
            out += gap;
            cursor = oldest ? oldest - 1 : newest;
            n = g.history.snapshot(cursor, slot, kBatch, entries.data(), &oldest, &newest, &expired);
        }
        for (int i = 0; i < n; i++) {
            char idl[64];
            std::snprintf(idl, sizeof idl, "id: %llu\nevent: message\ndata: ",
                          static_cast<unsigned long long>(entries[static_cast<std::size_t>(i)].event_id));
            out += idl;
            web_event_json(entries[static_cast<std::size_t>(i)], &out);
            out += "\n\n";
            cursor = entries[static_cast<std::size_t>(i)].event_id;
        }
        if (now - last_keepalive >= 5000) {
            out += ": keepalive\n\n";
            last_keepalive = now;
        }
        if (!out.empty() && !send_all(fd, out.data(), out.size()))
            break;
        if (n == kBatch)
            continue; // more is waiting: go on at once
        // Everything up to newest was looked at (filtered or sent).
        const uint64_t seen = newest > cursor ? newest : cursor;
        g.history.wait_newer(seen, n ? 10 : 50);
    }
    zmcli_json_writer_free(&w);
    return 0;
}

int route_ws(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    StreamSlot slot_guard(g.ws_clients, kWebSocketLimit);
    if (!slot_guard.held)
        return web_json_error(fd, 429, "websocket_limit", "maximum WebSocket clients reached", true);
    const int slot = channel_filter(fd, req);
    if (slot == -2)
        return 0;
    if (!req.upgrade || !req.ws_key[0] || !web_protocol_list_has(req.ws_protocol, "zmcli.frames.v1"))
        return web_json_error(fd, 400, "invalid_websocket_upgrade",
                              "Sec-WebSocket-Protocol zmcli.frames.v1 is required", false);
    uint64_t cursor = 0;
    if (!stream_cursor(fd, req, &cursor))
        return 0;
    char head[256];
    const int hn = std::snprintf(head, sizeof head,
                                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                 "Upgrade\r\nSec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: zmcli.frames.v1\r\n\r\n",
                                 web_websocket_accept(req.ws_key).c_str());
    if (!send_all(fd, head, static_cast<std::size_t>(hn)))
        return -1;
    mark_streaming();
    constexpr int kBatch = 128;
    std::vector<ZMCLI_WebHistoryEntry> entries(kBatch);
    std::vector<uint8_t> out;
    out.reserve(kBatch * 100);
    uint8_t inbuf[256];
    std::size_t inlen = 0;
    const int64_t ping_every = g.config.ping_interval_ms;
    const int64_t pong_within = ping_every * ZMCLI_WEB_PONG_PINGS;
    int64_t last_ping = pf::monotonic_ms();
    // Any frame from the client shows it is there; a client that leaves
    // pings unanswered is gone (a host that vanished sends no FIN or RST,
    // and a quiet bus gives no write to fail).
    int64_t last_heard = last_ping;
    // The close frame we end with: 0 none (the peer is gone or closed).
    uint16_t close_code = 0;
    for (;;) {
        if (!g.running.load()) {
            close_code = 1001; // going away
            break;
        }
        // Client frames: only control frames are allowed.
        bool end = false;
        for (;;) {
            const long r = pf::recv_some(fd, inbuf + inlen, sizeof inbuf - inlen);
            if (r == 0) {
                end = true;
                break;
            }
            if (r < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    end = true;
                break;
            }
            inlen += static_cast<std::size_t>(r);
            ZMCLI_WsFrame f;
            int pr;
            while ((pr = web_ws_parse_client_frame(inbuf, inlen, &f)) == ZMCLI_WS_FRAME_OK) {
                last_heard = pf::monotonic_ms();
                if (f.opcode == 8) {
                    // The closing handshake: echo the client's status code.
                    websocket_frame(fd, 8, f.payload, f.length >= 2 ? 2 : 0);
                    end = true;
                    break;
                }
                if (f.opcode == 9 && websocket_frame(fd, 10, f.payload, f.length) != 0) {
                    end = true;
                    break;
                }
                std::memmove(inbuf, inbuf + f.consumed, inlen - f.consumed);
                inlen -= f.consumed;
            }
            if (pr == ZMCLI_WS_FRAME_REFUSED) {
                // 1003: data frames are not accepted; 1002: anything else
                // malformed.
                close_code = inlen && (inbuf[0] & 0x0F) < 8 ? 1003 : 1002;
                end = true;
            }
            if (end || inlen == sizeof inbuf)
                break;
        }
        if (end)
            break;
        if (pf::monotonic_ms() - last_heard > pong_within) {
            std::fprintf(stderr, "web: dropped a WebSocket client that answered no ping for %lld ms\n",
                         static_cast<long long>(pong_within));
            std::fflush(stderr);
            break;
        }
        out.clear();
        uint64_t oldest = 0, newest = 0;
        bool expired = false;
        int n = g.history.snapshot(cursor, slot, kBatch, entries.data(), &oldest, &newest, &expired);
        if (expired) {
            char gap[160];
            const int gn = std::snprintf(gap, sizeof gap,
                                         "{\"event\":\"gap\",\"oldest_available\":%llu,\"newest_available\":%llu}",
                                         static_cast<unsigned long long>(oldest),
                                         static_cast<unsigned long long>(newest));
            uint8_t h[10];
            const std::size_t hl = web_ws_frame_head(1, static_cast<uint64_t>(gn), h);
            out.insert(out.end(), h, h + hl);
            out.insert(out.end(), gap, gap + gn);
            cursor = oldest ? oldest - 1 : newest;
            n = g.history.snapshot(cursor, slot, kBatch, entries.data(), &oldest, &newest, &expired);
        }
        for (int i = 0; i < n; i++) {
            uint8_t frame[96];
            const std::size_t fl = web_event_frame(entries[static_cast<std::size_t>(i)], frame);
            uint8_t h[10];
            const std::size_t hl = web_ws_frame_head(2, fl, h);
            out.insert(out.end(), h, h + hl);
            out.insert(out.end(), frame, frame + fl);
            cursor = entries[static_cast<std::size_t>(i)].event_id;
        }
        const int64_t now = pf::monotonic_ms();
        if (now - last_ping >= ping_every) {
            out.push_back(0x89);
            out.push_back(0x00);
            last_ping = now;
        }
        if (!out.empty() && !send_all(fd, out.data(), out.size()))
            break;
        if (n == kBatch)
            continue;
        const uint64_t seen = newest > cursor ? newest : cursor;
        // Incoming control frames are looked at between waits: a ping is
        // answered within one wait.
        g.history.wait_newer(seen, n ? 5 : 25);
    }
    if (close_code) {
        const uint8_t code[2] = {static_cast<uint8_t>(close_code >> 8), static_cast<uint8_t>(close_code)};
        websocket_frame(fd, 8, code, sizeof code);
    }
    return 0;
}

// ---- collector --------------------------------------------------------------

void collector_main() {
    pf::set_current_thread_name("web-history");
    ZMCLI_RxCursor cursors[ZMCLI_RX_ROWS];
    bool open[ZMCLI_RX_ROWS] = {};
    std::vector<ZMCLI_RxRecord> batch(kCollectBatch);
    // What one pass read from every row, appended at once: the stream
    // clients wake once per pass, not once per row.
    std::vector<ZMCLI_RxRecord> pass;
    pass.reserve(kCollectBatch * 4);
    int64_t last_append_us = 0;
    // Records collected since the window began, and whether the last full
    // window's rate asked for batching.
    int64_t window_start_us = pf::monotonic_us();
    uint64_t window_records = 0;
    bool busy = false;
    // Rows attached before the service started are followed from their
    // current end; a row attached later from its first record, so frames of
    // a channel opened while the service runs are never missed to the race
    // between the attach and this loop's next pass.
    bool from_start[ZMCLI_RX_ROWS] = {};
    for (int row = 0; row < ZMCLI_RX_ROWS; row++)
        from_start[row] = zmcli_rx_broker_is_attached(row) <= 0;
    while (g.running.load()) {
        // Under heavy traffic a pass per published frame would cost a
        // wake-up of this thread and of every stream client per frame (at
        // 20 k frames/s that alone took a third of a core): while the rate
        // measured over the last window is high, a pass follows the last
        // one that brought records no sooner than a millisecond later, so
        // the frames are collected in batches at the cost of at most a
        // millisecond of delay. Lighter traffic goes frame by frame, at once.
        if (last_append_us != 0 && busy) {
            const int64_t since = pf::monotonic_us() - last_append_us;
            if (since >= 0 && since < kCollectSpacingUs)
                pf::sleep_us(kCollectSpacingUs - since);
        }
        // Taken before the rows are looked at: whatever any row publishes
        // after this ends the idle wait below at once.
        const uint64_t published = zmcli_rx_broker_publish_count();
        bool full = false;
        pass.clear();
        for (int row = 0; row < ZMCLI_RX_ROWS; row++) {
            if (zmcli_rx_broker_is_attached(row) <= 0) {
                if (open[row]) {
                    zmcli_rx_broker_cursor_close(&cursors[row]);
                    open[row] = false;
                }
                from_start[row] = true;
                continue;
            }
            if (!open[row]) {
                char name[32];
                std::snprintf(name, sizeof name, "web-history-%d", row);
                if (zmcli_rx_broker_cursor_open_named(row, from_start[row] ? 1 : 0, name, nullptr, &cursors[row]) != 0)
                    continue;
                open[row] = true;
            }
            int got = 0;
            const int rc = zmcli_rx_broker_read_batch(&cursors[row], batch.data(), kCollectBatch, &got, 0);
            if (rc == ZMCLI_RX_INVALID || rc == ZMCLI_RX_DETACHED) {
                zmcli_rx_broker_cursor_close(&cursors[row]);
                open[row] = false;
                continue;
            }
            if (got > 0)
                pass.insert(pass.end(), batch.begin(), batch.begin() + got);
            // A gap or a new epoch is reported without records: those
            // after it are still to be read.
            full |= got == kCollectBatch || rc == ZMCLI_RX_GAP || rc == ZMCLI_RX_EPOCH;
        }
        if (!pass.empty()) {
            g.history.append(pass.data(), static_cast<int>(pass.size()));
            last_append_us = pf::monotonic_us();
            window_records += pass.size();
            if (last_append_us - window_start_us >= kRateWindowUs) {
                busy = window_records * 1000000 >
                       static_cast<uint64_t>(kBusyRecordsPerSecond) *
                           static_cast<uint64_t>(last_append_us - window_start_us);
                window_start_us = last_append_us;
                window_records = 0;
            }
        } else {
            last_append_us = 0;
        }
        // The signal plans read the broker through their own cursors.
        full |= signals_pump();
        if (full) {
            last_append_us = 0; // a full batch: more is waiting, go on at once
            continue;
        }
        // Idle: sleep until any row publishes. The bound only paces the look
        // for rows attached or detached meanwhile and for the stop flag.
        zmcli_rx_broker_wait_any(published, 20);
    }
    for (int row = 0; row < ZMCLI_RX_ROWS; row++)
        if (open[row])
            zmcli_rx_broker_cursor_close(&cursors[row]);
}

} // namespace zm::web::detail
