#include "daemon/services/web/zmcli_web.h"

#include "base/zmcli_json.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "daemon/services/web/zmcli_web_history.h"
#include "daemon/services/web/zmcli_web_http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pf = zm::platform;

namespace {

constexpr int kSseLimit = 8;
constexpr int kWebSocketLimit = 8;
constexpr std::size_t kStaticLimit = 2097152;
constexpr int kSendStallMs = 1000;
// web stop: streams end by themselves (a WebSocket with a close frame);
// those still stuck in a send after this are shut down.
constexpr int kStreamStopGraceMs = 1500;
constexpr int kCollectBatch = 128;

// Client threads are kept after a connection and take the next one: a
// thread per connection cost more than the request itself.
constexpr int kIdleClientSeconds = 30;

constexpr int kExitThread = -2;

// A connection for a client thread: the request bytes the accept loop has
// read already, or the rest of a static file it began to send.
struct Job {
    int fd = -1;
    std::string pre;
    int file = -1;
    uint64_t offset = 0;
    uint64_t size = 0;
};

struct Client {
    std::thread thread;
    // A stream's socket, for web stop to shut down (guarded by
    // Server::clients_mu; written only by the client's own thread).
    int fd = -1;
    bool streaming = false;
    std::atomic<bool> done{false};
    // The next job, handed over by the accept loop while the thread waits
    // idle (a job with fd kExitThread ends the thread).
    std::mutex handoff_mu;
    std::condition_variable handoff_cv;
    Job next;
    bool has_next = false;
};

// The client record of the calling client thread and its connection.
thread_local Client* t_client = nullptr;
thread_local int t_fd = -1;
// Set while the accept loop answers a request itself: a static file that
// cannot leave at once is recorded here for a client thread to finish.
thread_local Job* t_unfinished = nullptr;

struct Server {
    std::mutex life;               // start and shutdown
    bool started = false;          // an instance exists until shutdown
    ZMCLI_WebConfig config{};
    ZMCLI_WebBackend backend{};
    std::atomic<bool> running{false};
    std::atomic<bool> listening{false};
    std::mutex startup_mu;
    std::condition_variable startup_cv;
    int startup = 0;               // 0 pending, 1 listening, -1 failed
    char startup_error[256] = "";
    uint64_t start_tick = 0;
    std::atomic<uint64_t> requests{0};
    std::atomic<int> clients{0};
    std::atomic<int> sse_clients{0};
    std::atomic<int> ws_clients{0};
    std::atomic<uint64_t> refused_peers{0};
    // The first event id of the next start: ids never repeat within the
    // process, and the wall clock in microseconds keeps them apart across
    // daemon restarts (no instance makes an event a microsecond).
    uint64_t next_first_id = 0;
    ZMCLI_WebHistory history;
    std::thread server_thread;
    std::thread collector_thread;
    std::mutex clients_mu;
    std::list<std::unique_ptr<Client>> client_list;
    // Client threads waiting for a connection, the latest last (guarded by
    // clients_mu): the most recently used thread takes the next one.
    std::vector<Client*> idle;
    bool closing = false;          // shutdown: client threads end
    std::atomic<int> finished_threads{0};
};

Server g;

// Marks the calling client as a stream: web stop shuts its socket down to
// wake it. Plain requests are left to finish and answer.
void mark_streaming() {
    if (!t_client)
        return;
    std::lock_guard<std::mutex> lk(g.clients_mu);
    t_client->fd = t_fd;
    t_client->streaming = true;
}
// Errors are counted process-wide (responses are sent by helpers that do
// not know the instance).
std::atomic<uint64_t> g_errors{0};

const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// Writes everything on a non-blocking socket; a peer that takes nothing for
// kSendStallMs (or a socket shut down by web stop) fails the write. With
// more, the bytes wait to leave together with the next send.
bool send_all(int fd, const void* data, std::size_t len, bool more = false) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const long n = more ? pf::send_some_more(fd, p, len) : pf::send_some(fd, p, len);
        if (n > 0) {
            p += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (errno != EINTR && pf::wait_writable(fd, kSendStallMs) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

} // namespace

namespace {
// A bound from the environment, read only when set: tests shorten the
// waits they exercise. Never longer than the built-in bound.
uint32_t bound_from_env(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (!end || *end || n < 50 || n > fallback)
        return fallback;
    return static_cast<uint32_t>(n);
}
} // namespace

void zmcli_web_config_init(ZMCLI_WebConfig* c) {
    std::memset(c, 0, sizeof *c);
    std::snprintf(c->listen_host, sizeof c->listen_host, "127.0.0.1");
    c->port = 8080;
    c->history_capacity = 8192;
    c->client_limit = 32;
    c->request_timeout_ms = bound_from_env("ZMCLI_WEB_REQUEST_TIMEOUT_MS", ZMCLI_WEB_REQUEST_TIMEOUT_MS);
    c->ping_interval_ms = bound_from_env("ZMCLI_WEB_PING_INTERVAL_MS", ZMCLI_WEB_PING_INTERVAL_MS);
}

namespace {
constexpr std::size_t kHeadLimit = 2048;

// The response head (status line, headers, blank line) into head of
// kHeadLimit bytes: its length, or -1 when it does not fit.
int response_head(char* head, int status, const char* content_type, std::size_t length, const char* extra_headers) {
    const int n = std::snprintf(
        head, kHeadLimit,
        "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %llu\r\nConnection: close\r\nCache-Control: "
        "no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'self'; connect-src "
        "'self' ws:; script-src 'self'; style-src 'self' 'unsafe-inline'\r\n%s\r\n",
        status, reason_phrase(status), content_type ? content_type : "application/json",
        static_cast<unsigned long long>(length), extra_headers ? extra_headers : "");
    return n < 0 || n >= static_cast<int>(kHeadLimit) ? -1 : n;
}
} // namespace

int web_send_response(int fd, int status, const char* content_type, const char* body, std::size_t length,
                      const char* extra_headers) {
    if (status >= 400)
        g_errors++;
    char head[kHeadLimit];
    const int n = response_head(head, status, content_type, length, extra_headers);
    if (n < 0)
        return -1;
    if (length && length <= 4096) {
        // Small answers leave in one segment.
        char one[kHeadLimit + 4096];
        std::memcpy(one, head, static_cast<std::size_t>(n));
        std::memcpy(one + n, body, length);
        return send_all(fd, one, static_cast<std::size_t>(n) + length) ? 0 : -1;
    }
    if (!send_all(fd, head, static_cast<std::size_t>(n), length != 0))
        return -1;
    if (length && !send_all(fd, body, length))
        return -1;
    return 0;
}

namespace {
int send_json(int fd, int status, const ZMCLI_JsonWriter& w) {
    if (!zmcli_json_writer_ok(&w))
        return web_send_response(fd, 500, "application/json; charset=utf-8",
                                 "{\"status\":\"error\",\"error\":{\"code\":\"response_too_large\",\"message\":"
                                 "\"response exceeded its limit\",\"details\":{},\"retryable\":false}}",
                                 133, nullptr);
    return web_send_response(fd, status, "application/json; charset=utf-8", zmcli_json_writer_data(&w),
                             zmcli_json_writer_length(&w), nullptr);
}
} // namespace

int web_json_error(int fd, int status, const char* code, const char* message, bool retryable) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 256, 4096);
    zmcli_json_writer_raw(&w, "{\"status\":\"error\",\"error\":{\"code\":");
    zmcli_json_writer_string(&w, code);
    zmcli_json_writer_raw(&w, ",\"message\":");
    zmcli_json_writer_string(&w, message);
    zmcli_json_writer_printf(&w, ",\"details\":{},\"retryable\":%s}}", retryable ? "true" : "false");
    const int rc = send_json(fd, status, w);
    zmcli_json_writer_free(&w);
    return rc;
}

int web_json_cursor_expired(int fd, const char* message, uint64_t oldest, uint64_t newest) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 256, 4096);
    zmcli_json_writer_raw(&w, "{\"status\":\"error\",\"error\":{\"code\":\"cursor_expired\",\"message\":");
    zmcli_json_writer_string(&w, message);
    zmcli_json_writer_printf(&w,
                             ",\"details\":{\"oldest_available\":%llu,\"newest_available\":%llu},\"retryable\":true}}",
                             static_cast<unsigned long long>(oldest), static_cast<unsigned long long>(newest));
    const int rc = send_json(fd, 409, w);
    zmcli_json_writer_free(&w);
    return rc;
}

int websocket_frame(int fd, int opcode, const void* payload, std::size_t length) {
    uint8_t head[10];
    const std::size_t hn = web_ws_frame_head(opcode, length, head);
    if (length <= 256) {
        uint8_t one[266];
        std::memcpy(one, head, hn);
        if (length)
            std::memcpy(one + hn, payload, length);
        return send_all(fd, one, hn + length) ? 0 : -1;
    }
    return send_all(fd, head, hn) && send_all(fd, payload, length) ? 0 : -1;
}

bool web_socket_peer_closed(int fd) {
    const int r = pf::wait_readable(fd, 0);
    if (r < 0)
        return true;
    if (r == 0)
        return false;
    char c;
    const long n = pf::recv_peek(fd, &c, 1);
    if (n == 0)
        return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

namespace {

enum RouteKind { K_HEALTH, K_CHANNELS, K_SEND, K_HISTORY, K_SSE, K_WS, K_HOOK, K_LATER };
enum HookId {
    H_NONE,
    H_OPEN_CHANNEL,
    H_CLOSE_CHANNEL,
    H_CONFIGURE_CHANNEL,
    H_GET_CHANNEL_STATS,
    H_LIST_TX_TASKS,
    H_ADD_TX_TASK,
    H_REMOVE_TX_TASK,
    H_LIST_ROUTES,
    H_ADD_ROUTE,
    H_REMOVE_ROUTE,
    H_START_LOGGING,
    H_STOP_LOGGING,
    H_GET_LOGGING,
    H_START_REPLAY,
    H_STOP_REPLAY,
    H_GET_REPLAY,
    H_START_GATEWAY,
    H_STOP_GATEWAY,
    H_GET_GATEWAY,
    H_LIST_DEVICES,
    H_EXECUTE_XCP,
    H_EXECUTE_MODBUS,
};

struct Route {
    const char* method;
    const char* pattern;
    const char* operation_id;
    RouteKind kind;
    HookId hook;
};

const Route kRoutes[] = {
    {"GET", "/api/v1/info", "web.info", K_LATER, H_NONE},
    {"GET", "/api/v1/health", "web.health", K_HEALTH, H_NONE},
    {"GET", "/api/v1/metrics", "web.metrics", K_LATER, H_NONE},
    {"GET", "/api/v1/capabilities", "web.capabilities", K_LATER, H_NONE},
    {"GET", "/api/v1/openapi.json", "web.openapi", K_LATER, H_NONE},
    {"GET", "/api/v1/operations", "web.operations", K_LATER, H_NONE},
    {"GET", "/api/v1/operations/{operation_id}", "web.operation.get", K_LATER, H_NONE},
    {"GET", "/api/v1/bench", "bench.show", K_LATER, H_NONE},
    {"GET", "/api/v1/devices", "device.list", K_HOOK, H_LIST_DEVICES},
    {"POST", "/api/v1/devices/{selector}/firmware-check", "device.update.check", K_LATER, H_NONE},
    {"GET", "/api/v1/jobs", "job.list", K_LATER, H_NONE},
    {"GET", "/api/v1/jobs/{job_id}", "job.get", K_LATER, H_NONE},
    {"DELETE", "/api/v1/jobs/{job_id}", "job.cancel", K_LATER, H_NONE},
    {"GET", "/api/v1/channels", "channel.list", K_CHANNELS, H_NONE},
    {"POST", "/api/v1/channels", "channel.open", K_HOOK, H_OPEN_CHANNEL},
    {"GET", "/api/v1/channels/{selector}", "channel.info", K_LATER, H_NONE},
    {"GET", "/api/v1/channels/{selector}/stats", "channel.stats", K_HOOK, H_GET_CHANNEL_STATS},
    {"PATCH", "/api/v1/channels/{selector}", "channel.config.set", K_HOOK, H_CONFIGURE_CHANNEL},
    {"DELETE", "/api/v1/channels/{selector}", "channel.close", K_HOOK, H_CLOSE_CHANNEL},
    {"GET", "/api/v1/databases", "database.list", K_LATER, H_NONE},
    {"POST", "/api/v1/databases", "database.load", K_LATER, H_NONE},
    {"GET", "/api/v1/databases/{name}", "database.info", K_LATER, H_NONE},
    {"DELETE", "/api/v1/databases/{name}", "database.unload", K_LATER, H_NONE},
    {"GET", "/api/v1/tx-tasks", "txtask.list", K_HOOK, H_LIST_TX_TASKS},
    {"POST", "/api/v1/tx-tasks", "txtask.add", K_HOOK, H_ADD_TX_TASK},
    {"DELETE", "/api/v1/tx-tasks/{task_id}", "txtask.remove", K_HOOK, H_REMOVE_TX_TASK},
    {"GET", "/api/v1/routes", "route.list", K_HOOK, H_LIST_ROUTES},
    {"POST", "/api/v1/routes", "route.add", K_HOOK, H_ADD_ROUTE},
    {"DELETE", "/api/v1/routes/{route_id}", "route.remove", K_HOOK, H_REMOVE_ROUTE},
    {"POST", "/api/v1/messages", "message.send", K_SEND, H_NONE},
    {"GET", "/api/v1/messages/history", "message.history", K_HISTORY, H_NONE},
    {"GET", "/api/v1/messages/stream", "message.stream", K_SSE, H_NONE},
    {"GET", "/api/v1/messages/ws", "message.websocket", K_WS, H_NONE},
    {"GET", "/api/v1/signals", "signal.list", K_LATER, H_NONE},
    {"POST", "/api/v1/signals/plans", "signal.plan.create", K_LATER, H_NONE},
    {"DELETE", "/api/v1/signals/plans/{plan_id}", "signal.plan.delete", K_LATER, H_NONE},
    {"GET", "/api/v1/signals/latest", "signal.latest", K_LATER, H_NONE},
    {"GET", "/api/v1/signals/history", "signal.history", K_LATER, H_NONE},
    {"GET", "/api/v1/signals/stream", "signal.stream", K_LATER, H_NONE},
    {"GET", "/api/v1/logging", "logging.status", K_HOOK, H_GET_LOGGING},
    {"POST", "/api/v1/logging", "logging.start", K_HOOK, H_START_LOGGING},
    {"DELETE", "/api/v1/logging", "logging.stop", K_HOOK, H_STOP_LOGGING},
    {"GET", "/api/v1/replay", "replay.status", K_HOOK, H_GET_REPLAY},
    {"POST", "/api/v1/replay", "replay.start", K_HOOK, H_START_REPLAY},
    {"DELETE", "/api/v1/replay", "replay.stop", K_HOOK, H_STOP_REPLAY},
    {"GET", "/api/v1/gateway", "gateway.status", K_HOOK, H_GET_GATEWAY},
    {"POST", "/api/v1/gateway", "gateway.start", K_HOOK, H_START_GATEWAY},
    {"DELETE", "/api/v1/gateway", "gateway.stop", K_HOOK, H_STOP_GATEWAY},
    {"GET", "/api/v1/xcp", "xcp.status", K_HOOK, H_EXECUTE_XCP},
    {"POST", "/api/v1/xcp", "xcp.command", K_HOOK, H_EXECUTE_XCP},
    {"POST", "/api/v1/modbus/read", "modbus.read", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/write", "modbus.write", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/file-record/read", "modbus.file-record.read", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/file-record/write", "modbus.file-record.write", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/fifo/read", "modbus.fifo.read", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/status", "modbus.status", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/resources", "modbus.resource.list", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/resources/{resource}", "modbus.resource.show", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/resources/{resource}/read", "modbus.resource.read", K_HOOK, H_EXECUTE_MODBUS},
    {"PUT", "/api/v1/modbus/resources/{resource}", "modbus.resource.write", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/commands", "modbus.command.list", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/commands/{command}", "modbus.command.show", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/commands/{command}/read", "modbus.command.read", K_HOOK, H_EXECUTE_MODBUS},
    {"PUT", "/api/v1/modbus/commands/{command}", "modbus.command.write", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/polls", "modbus.poll.start", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/polls", "modbus.poll.status", K_HOOK, H_EXECUTE_MODBUS},
    {"DELETE", "/api/v1/modbus/polls/{job}", "modbus.poll.stop", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/values/{job}/latest", "modbus.value.latest", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/values/{job}/history", "modbus.value.history", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/values/{job}/stream", "modbus.value.stream", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/execute", "web.execute", K_LATER, H_NONE},
    {"POST", "/api/v1/commands/version", "version.", K_LATER, H_NONE},
};

bool hook_present(HookId h) {
    const ZMCLI_WebBackend& b = g.backend;
    switch (h) {
    case H_OPEN_CHANNEL: return b.open_channel;
    case H_CLOSE_CHANNEL: return b.close_channel;
    case H_CONFIGURE_CHANNEL: return b.configure_channel;
    case H_GET_CHANNEL_STATS: return b.get_channel_stats;
    case H_LIST_TX_TASKS: return b.list_tx_tasks;
    case H_ADD_TX_TASK: return b.add_tx_task;
    case H_REMOVE_TX_TASK: return b.remove_tx_task;
    case H_LIST_ROUTES: return b.list_routes;
    case H_ADD_ROUTE: return b.add_route;
    case H_REMOVE_ROUTE: return b.remove_route;
    case H_START_LOGGING: return b.start_logging;
    case H_STOP_LOGGING: return b.stop_logging;
    case H_GET_LOGGING: return b.get_logging;
    case H_START_REPLAY: return b.start_replay;
    case H_STOP_REPLAY: return b.stop_replay;
    case H_GET_REPLAY: return b.get_replay;
    case H_START_GATEWAY: return b.start_gateway;
    case H_STOP_GATEWAY: return b.stop_gateway;
    case H_GET_GATEWAY: return b.get_gateway;
    case H_LIST_DEVICES: return b.list_devices;
    case H_EXECUTE_XCP: return b.execute_xcp;
    case H_EXECUTE_MODBUS: return b.execute_modbus;
    default: return false;
    }
}

int hook_error(int fd, const ZMCLI_WebHookResult& r) {
    const int status = r.status ? r.status : 500;
    return web_json_error(fd, status, r.code[0] ? r.code : "backend_failed",
                          r.message[0] ? r.message : "daemon backend operation failed", status == 503);
}

// ---- channels and control digest ------------------------------------------

void channel_json(ZMCLI_JsonWriter* w, const ZMCLI_WebChannelInfo& c) {
    zmcli_json_writer_printf(w, "{\"slot\":%d,\"name\":", c.slot);
    zmcli_json_writer_string(w, c.name);
    zmcli_json_writer_raw(w, ",\"serial\":");
    zmcli_json_writer_string(w, c.serial);
    zmcli_json_writer_raw(w, ",\"uid\":");
    zmcli_json_writer_string(w, c.uid);
    zmcli_json_writer_printf(w,
                             ",\"port\":%d,\"bus\":\"%s\",\"mode\":%d,\"open\":%s,\"nominal_bitrate_bps\":%u,"
                             "\"data_bitrate_bps\":%u,\"control_owner\":",
                             c.port, c.bus == 2 ? "lin" : "can", c.mode, c.open ? "true" : "false",
                             c.nominal_bitrate_bps, c.data_bitrate_bps);
    zmcli_json_writer_string(w, c.control_owner);
    zmcli_json_writer_raw(w, ",\"control_phase\":");
    zmcli_json_writer_string(w, c.control_phase);
    ZMCLI_RxBrokerStats s{};
    zmcli_rx_broker_stats(c.slot, &s);
    zmcli_json_writer_printf(
        w,
        ",\"control_expires_in_ms\":%u,\"config_generation\":%llu,\"broker\":{\"epoch\":%llu,\"received\":%llu,"
        "\"overwritten\":%llu,\"retained_events\":%llu,\"retained_bytes\":%llu,\"capacity_bytes\":%llu,"
        "\"retained_duration_us\":%llu,\"consumers\":%llu}}",
        c.control_expires_in_ms, static_cast<unsigned long long>(c.config_generation),
        static_cast<unsigned long long>(s.epoch), static_cast<unsigned long long>(s.published),
        static_cast<unsigned long long>(s.overwritten), static_cast<unsigned long long>(s.retained_records),
        static_cast<unsigned long long>(s.retained_bytes), static_cast<unsigned long long>(s.capacity_bytes),
        static_cast<unsigned long long>(s.timestamp_span), static_cast<unsigned long long>(s.consumers));
}

// Channel list as a JSON array; false when the hook failed.
bool channels_array(ZMCLI_JsonWriter* w, ZMCLI_WebHookResult* r, bool with_broker = true) {
    std::vector<ZMCLI_WebChannelInfo> list(32);
    int count = 0;
    std::memset(r, 0, sizeof *r);
    if (g.backend.list_channels(g.backend.context, list.data(), 32, &count, r) != 0)
        return false;
    zmcli_json_writer_char(w, '[');
    for (int i = 0; i < count && i < 32; i++) {
        if (i)
            zmcli_json_writer_char(w, ',');
        if (with_broker) {
            channel_json(w, list[i]);
        } else {
            // Digest form: the identity and control state, without the
            // counters that change with every frame.
            const ZMCLI_WebChannelInfo& c = list[i];
            zmcli_json_writer_printf(w, "%d/%s/%s/%d/%d/%d/%u/%u/%s/%s/%llu;", c.slot, c.serial, c.uid, c.bus, c.mode,
                                     c.open, c.nominal_bitrate_bps, c.data_bitrate_bps, c.control_owner,
                                     c.control_phase, static_cast<unsigned long long>(c.config_generation));
        }
    }
    zmcli_json_writer_char(w, ']');
    return true;
}

void gateway_json(std::string* out) {
    char buf[2048];
    ZMCLI_WebHookResult r{};
    if (g.backend.get_gateway && g.backend.get_gateway(g.backend.context, buf, sizeof buf, &r) == 0 && buf[0] == '{')
        *out = buf;
    else
        *out = "{\"state\":\"stopped\"}";
}

uint64_t fnv1a(const char* p, std::size_t n, uint64_t h = 1469598103934665603ull) {
    for (std::size_t i = 0; i < n; i++) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// Resolves the "channel" query: -1 any, a slot, or -2 unknown (answered).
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

// ---- routes ---------------------------------------------------------------

int route_health(int fd) {
    uint64_t attached = 0;
    for (int i = 0; i < ZMCLI_RX_ROWS; i++)
        attached += zmcli_rx_broker_is_attached(i) > 0 ? 1 : 0;
    const ZMCLI_WebHistoryStats hs = g.history.stats();
    char body[512];
    const int n = std::snprintf(body, sizeof body,
                                "{\"status\":\"ok\",\"web\":\"running\",\"daemon\":\"running\",\"broker_channels\":%llu,"
                                "\"clients\":%d,\"sse_clients\":%d,\"websocket_clients\":%d,\"history_events\":%llu}",
                                static_cast<unsigned long long>(attached), g.clients.load(), g.sse_clients.load(),
                                g.ws_clients.load(), static_cast<unsigned long long>(hs.count));
    return web_send_response(fd, 200, "application/json; charset=utf-8", body, static_cast<std::size_t>(n), nullptr);
}

int route_channels(int fd) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 4096, 1 << 20);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"channels\":");
    ZMCLI_WebHookResult r{};
    int rc;
    if (!channels_array(&w, &r)) {
        rc = web_json_error(fd, 503, "channel_snapshot_failed", "daemon channel state is unavailable", true);
    } else {
        zmcli_json_writer_char(&w, '}');
        rc = send_json(fd, 200, w);
    }
    zmcli_json_writer_free(&w);
    return rc;
}

int route_send(int fd, const ZMCLI_WebRequest& req) {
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

int route_history(int fd, const ZMCLI_WebRequest& req) {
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

int route_sse(int fd, const ZMCLI_WebRequest& req) {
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
                std::string gw;
                gateway_json(&gw);
                uint64_t d = fnv1a(zmcli_json_writer_data(&w), zmcli_json_writer_length(&w));
                d = fnv1a(gw.data(), gw.size(), d);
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

int route_ws(int fd, const ZMCLI_WebRequest& req) {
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

// ---- static files ---------------------------------------------------------

const char* content_type_of(const char* path) {
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    if (!dot || (slash && dot < slash))
        return "application/octet-stream";
    struct {
        const char* ext;
        const char* type;
    } static const kTypes[] = {
        {".html", "text/html; charset=utf-8"},        {".js", "application/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},          {".json", "application/json; charset=utf-8"},
        {".svg", "image/svg+xml"},                    {".png", "image/png"},
    };
    for (const auto& t : kTypes)
        if (strcasecmp(dot, t.ext) == 0)
            return t.type;
    return "application/octet-stream";
}

enum class FileSend { Done, Failed, SocketFull };

// Sends file f from *offset up to size (*offset advances). A socket that
// takes nothing more is waited for (kSendStallMs at a time) when wait is
// set, else ends the send with SocketFull.
FileSend send_file_rest(int fd, int f, uint64_t* offset, uint64_t size, bool wait) {
    while (*offset < size) {
        const long n = pf::send_file_some(fd, f, offset, static_cast<std::size_t>(size - *offset));
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait)
                return FileSend::SocketFull;
            if (pf::wait_writable(fd, kSendStallMs) > 0)
                continue;
        }
        return FileSend::Failed;
    }
    return FileSend::Done;
}

int serve_static(int fd, const ZMCLI_WebRequest& req) {
    if (!g.config.web_root[0])
        return web_json_error(fd, 404, "web_root_unavailable", "no static Web root is configured", false);
    // Decoded first, then confined: an escaped "/" or "." cannot slip a
    // ".." past the check.
    std::string decoded;
    if (std::strstr(req.path, "..") || std::strchr(req.path, '\\') || !web_decode_static_path(req.path, &decoded))
        return web_json_error(fd, 403, "invalid_static_path", "static path traversal is forbidden", false);
    const std::string rel = decoded == "/" ? "index.html" : decoded.substr(1);
    std::string file = g.config.web_root;
    if (file.empty() || file.back() != '/')
        file += '/';
    file += rel;
    // O_NONBLOCK: a FIFO planted in the web root opens at once instead of
    // waiting for a writer, and is then refused as not a regular file.
    const int f = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0)
        return web_json_error(fd, 404, "static_file_not_found", "static file does not exist", false);
    // A link inside the root must not lead out of it: the file's real path
    // lies below the root's, whole components.
    {
        char real_file[PATH_MAX], real_root[PATH_MAX];
        const std::size_t rl = ::realpath(g.config.web_root, real_root) ? std::strlen(real_root) : 0;
        if (!rl || !::realpath(file.c_str(), real_file) || std::strncmp(real_file, real_root, rl) != 0 ||
            (real_file[rl] != '/' && !(rl == 1 && real_root[0] == '/'))) {
            ::close(f);
            return web_json_error(fd, 403, "invalid_static_path", "static path traversal is forbidden", false);
        }
    }
    struct stat st {};
    if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(f);
        return web_json_error(fd, 404, "static_file_not_found", "static file does not exist", false);
    }
    if (static_cast<uint64_t>(st.st_size) > kStaticLimit) {
        ::close(f);
        return web_json_error(fd, 413, "static_file_too_large", "static file exceeds response limit", false);
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    char head[kHeadLimit];
    const int hn = response_head(head, 200, content_type_of(rel.c_str()), size, nullptr);
    if (hn < 0 || !send_all(fd, head, static_cast<std::size_t>(hn), size != 0)) {
        ::close(f);
        return -1;
    }
    // The kernel moves the file to the socket: no copy through a buffer of
    // ours. A file that shrank meanwhile ends the connection short of its
    // Content-Length (the head is out; the client sees the truncation).
    uint64_t off = 0;
    const FileSend sent = send_file_rest(fd, f, &off, size, t_unfinished == nullptr);
    if (sent == FileSend::SocketFull) {
        // The accept loop never waits on one client: a client thread sends
        // the rest.
        t_unfinished->file = f;
        t_unfinished->offset = off;
        t_unfinished->size = size;
        return 0;
    }
    ::close(f);
    return sent == FileSend::Done ? 0 : -1;
}

// ---- request checks and routing -----------------------------------------

bool state_changing(const char* m) {
    return std::strcmp(m, "POST") == 0 || std::strcmp(m, "PUT") == 0 || std::strcmp(m, "PATCH") == 0 ||
           std::strcmp(m, "DELETE") == 0;
}

bool has_body_method(const char* m) {
    return std::strcmp(m, "POST") == 0 || std::strcmp(m, "PUT") == 0 || std::strcmp(m, "PATCH") == 0;
}

bool authorized(const ZMCLI_WebRequest& req) {
    const char* token = g.config.token;
    const std::size_t tl = std::strlen(token);
    if (std::strncmp(req.authorization, "Bearer ", 7) == 0) {
        const char* given = req.authorization + 7;
        if (web_secret_equal(given, std::strlen(given), token, tl))
            return true;
    }
    // Browsers cannot set headers on WebSocket requests: the token may come
    // as one exact subprotocol element.
    const char* p = req.ws_protocol;
    bool ok = false;
    while (*p) {
        const char* comma = std::strchr(p, ',');
        const char* e = comma ? comma : p + std::strlen(p);
        const char* s = p;
        while (s < e && (*s == ' ' || *s == '\t'))
            s++;
        const char* t = e;
        while (t > s && (t[-1] == ' ' || t[-1] == '\t'))
            t--;
        if (t - s > 12 && std::strncmp(s, "zmcli.token.", 12) == 0)
            ok |= web_secret_equal(s + 12, static_cast<std::size_t>(t - s - 12), token, tl);
        if (!comma)
            break;
        p = comma + 1;
    }
    return ok;
}

int route_request(int fd, ZMCLI_WebRequest& req) {
    const bool api = std::strncmp(req.path, "/api/", 5) == 0;
    const bool have_token = g.config.token[0] != '\0';
    // DNS rebinding: without a token the loopback listener is the only
    // guard, so a page of another site must not reach it under its own name.
    if (!have_token && !web_host_allowed(req.host, g.config.listen_host, g.config.port))
        return web_json_error(fd, 403, "host_not_allowed", "Host header does not name this Web server", false);
    if (api && have_token && !authorized(req))
        return web_json_error(fd, 401, "unauthorized", "a valid bearer token is required", false);
    if ((state_changing(req.method) || req.upgrade) && req.has_origin && !web_origin_same(req.origin, req.host))
        return web_json_error(fd, 403, "origin_not_allowed", "cross-origin requests are refused", false);
    if (api && has_body_method(req.method) && !web_content_type_is_json(req.content_type))
        return web_json_error(fd, 415, "unsupported_media_type", "request body must be application/json", false);
    // Every route lies under /api/: a static path skips the table.
    for (const Route& r : kRoutes) {
        if (!api)
            break;
        if (std::strcmp(r.method, req.method) != 0 || !web_route_match(r.pattern, req.path, nullptr, 0))
            continue;
        switch (r.kind) {
        case K_HEALTH: return route_health(fd);
        case K_CHANNELS: return route_channels(fd);
        case K_SEND: return route_send(fd, req);
        case K_HISTORY: return route_history(fd, req);
        case K_SSE: return route_sse(fd, req);
        case K_WS: return route_ws(fd, req);
        case K_HOOK:
            if (!hook_present(r.hook))
                return web_json_error(fd, 503, "backend_unavailable", "daemon backend for this route is unavailable",
                                      true);
            return web_json_error(fd, 501, "not_implemented", "route is not available in this build", false);
        case K_LATER:
            return web_json_error(fd, 501, "not_implemented", "route is not available in this build", false);
        }
    }
    if (api)
        return web_json_error(fd, 404, "route_not_found", "API route does not exist", false);
    if (std::strcmp(req.method, "GET") != 0)
        return web_json_error(fd, 405, "method_not_allowed", "static resources are read-only", false);
    return serve_static(fd, req);
}

// ---- client thread --------------------------------------------------------

// The answer to a request the parser refused.
void answer_parse_error(int fd, int st, const ZMCLI_WebRequest& req) {
    char text[160];
    switch (st) {
    case ZMCLI_WEB_PARSE_TOO_LARGE:
        web_json_error(fd, 413, "request_too_large", "request body exceeds 64 KiB", false);
        return;
    case ZMCLI_WEB_PARSE_URI_TOO_LONG:
        web_json_error(fd, 414, "uri_too_long", req.error ? req.error : "request target exceeds 1023 characters",
                       false);
        return;
    case ZMCLI_WEB_PARSE_HEADER_TOO_LARGE:
        web_json_error(fd, 431, "header_too_large", req.error ? req.error : "HTTP request header exceeds 16384 bytes",
                       false);
        return;
    default:
        if (req.error) {
            std::snprintf(text, sizeof text, "HTTP request is incomplete or invalid: %s", req.error);
            web_json_error(fd, 400, "malformed_http_request", text, false);
        } else {
            web_json_error(fd, 400, "malformed_http_request", "HTTP request is incomplete or invalid", false);
        }
    }
}

// Serves a request the accept loop has read completely.
void serve_client(int fd, const char* pre, std::size_t pre_len) {
    std::unique_ptr<ZMCLI_WebRequest> req(new (std::nothrow) ZMCLI_WebRequest);
    if (!req) {
        web_json_error(fd, 500, "out_of_memory", "request allocation failed", false);
        return;
    }
    const int st = web_parse_request(pre, pre_len, req.get());
    if (st != ZMCLI_WEB_PARSE_OK) {
        answer_parse_error(fd, st == ZMCLI_WEB_PARSE_INCOMPLETE ? ZMCLI_WEB_PARSE_BAD : st, *req);
        return;
    }
    g.requests++;
    route_request(fd, *req);
}

// A connection's answer is out: its slot is free.
void count_out() { g.clients--; }

// Sends the rest of a static file whose start the accept loop sent before
// the client's socket buffer filled.
void finish_file(int fd, Job& job) {
    send_file_rest(fd, job.file, &job.offset, job.size, true);
    ::close(job.file);
    job.file = -1;
}

void serve_job(Client* c, Job& job) {
    const int fd = job.fd;
    t_fd = fd;
    if (job.file >= 0)
        finish_file(fd, job);
    else
        serve_client(fd, job.pre.data(), job.pre.size());
    // The answer is out: the slot is free again while the close lingers (a
    // client that reconnects at once must not meet the limit).
    count_out();
    if (c->streaming) {
        // web stop shuts stream sockets down under this lock: the
        // descriptor must not be reused while it can still be named.
        std::lock_guard<std::mutex> lk(g.clients_mu);
        c->fd = -1;
        c->streaming = false;
    }
    t_fd = -1;
    pf::close_gracefully(fd, 500);
}

// The next connection for an idle client thread; its fd is kExitThread when
// the thread is to end.
Job await_job(Client* c) {
    Job job;
    job.fd = kExitThread;
    {
        std::lock_guard<std::mutex> lk(g.clients_mu);
        // Enough threads wait already for the busiest load the limit allows.
        if (g.closing || g.idle.size() >= g.config.client_limit)
            return job;
        g.idle.push_back(c);
    }
    std::unique_lock<std::mutex> hl(c->handoff_mu);
    if (!c->handoff_cv.wait_for(hl, std::chrono::seconds(kIdleClientSeconds), [c] { return c->has_next; })) {
        hl.unlock();
        {
            std::lock_guard<std::mutex> lk(g.clients_mu);
            for (auto it = g.idle.begin(); it != g.idle.end(); ++it)
                if (*it == c) {
                    g.idle.erase(it);
                    return job; // idle too long: nobody can hand us one now
                }
        }
        // Taken off the idle list just now: a connection is on its way.
        hl.lock();
        c->handoff_cv.wait(hl, [c] { return c->has_next; });
    }
    c->has_next = false;
    return std::move(c->next);
}

void client_main(Client* c, Job job) {
    pf::set_current_thread_name("web-client");
    t_client = c;
    while (job.fd >= 0) {
        serve_job(c, job);
        job = await_job(c);
    }
    c->done = true;
    g.finished_threads++;
}

void hand_over(Client* c, Job&& job) {
    {
        std::lock_guard<std::mutex> hl(c->handoff_mu);
        c->next = std::move(job);
        c->has_next = true;
    }
    c->handoff_cv.notify_one();
}

// Hands a connection (already counted in g.clients) to the idle client
// thread used last, or starts one. False when no thread could be started
// (the job is left to the caller).
bool dispatch(Job& job) {
    Client* c = nullptr;
    {
        std::lock_guard<std::mutex> lk(g.clients_mu);
        if (!g.idle.empty()) {
            c = g.idle.back();
            g.idle.pop_back();
        } else {
            auto fresh = std::make_unique<Client>();
            Client* raw = fresh.get();
            try {
                raw->thread = std::thread(client_main, raw, std::move(job));
            } catch (...) {
                return false;
            }
            g.client_list.push_back(std::move(fresh));
            return true;
        }
    }
    // The thread cannot end before it has this job: it stays listed and is
    // reaped only by this (the accept) thread or after it.
    hand_over(c, std::move(job));
    return true;
}

void reap_clients(bool all) {
    if (!all && g.finished_threads.load() == 0)
        return;
    std::list<std::unique_ptr<Client>> finished;
    {
        std::lock_guard<std::mutex> lk(g.clients_mu);
        for (auto it = g.client_list.begin(); it != g.client_list.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = g.client_list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (c->thread.joinable())
            c->thread.join();
        if (c->done.load())
            g.finished_threads--;
    }
}

// ---- collector --------------------------------------------------------------

void collector_main() {
    pf::set_current_thread_name("web-history");
    ZMCLI_RxCursor cursors[ZMCLI_RX_ROWS];
    bool open[ZMCLI_RX_ROWS] = {};
    std::vector<ZMCLI_RxRecord> batch(kCollectBatch);
    // Rows attached before the service started are followed from their
    // current end; a row attached later from its first record, so frames of
    // a channel opened while the service runs are never missed to the race
    // between the attach and this loop's next pass.
    bool from_start[ZMCLI_RX_ROWS] = {};
    for (int row = 0; row < ZMCLI_RX_ROWS; row++)
        from_start[row] = zmcli_rx_broker_is_attached(row) <= 0;
    while (g.running.load()) {
        // Taken before the rows are looked at: whatever any row publishes
        // after this ends the idle wait below at once.
        const uint64_t published = zmcli_rx_broker_publish_count();
        bool full = false;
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
                g.history.append(batch.data(), got);
            // A gap or a new epoch is reported without records: those
            // after it are still to be read.
            full |= got == kCollectBatch || rc == ZMCLI_RX_GAP || rc == ZMCLI_RX_EPOCH;
        }
        if (full)
            continue; // a full batch: more is waiting, go on at once
        // Idle: sleep until any row publishes. The bound only paces the look
        // for rows attached or detached meanwhile and for the stop flag.
        zmcli_rx_broker_wait_any(published, 20);
    }
    for (int row = 0; row < ZMCLI_RX_ROWS; row++)
        if (open[row])
            zmcli_rx_broker_cursor_close(&cursors[row]);
}

// ---- server thread ----------------------------------------------------------

void startup_result(int result, const char* error) {
    std::lock_guard<std::mutex> lk(g.startup_mu);
    g.startup = result;
    if (error)
        std::snprintf(g.startup_error, sizeof g.startup_error, "%s", error);
    g.startup_cv.notify_all();
}

// The accept loop reads every request itself, keeping the connections whose
// request is still on its way in one poll: they hold no client slot and no
// thread, so idle or trickling sockets cannot lock anyone out. A complete
// request is answered here when it is quick, else handed to a client thread
// (the client limit counts those). Answered connections linger in the poll
// until the client closes its side (a plain close with input unread would
// reset the answer away).
struct Pending {
    int fd;
    int64_t deadline;          // request deadline, or end of the linger
    std::string buf;           // the request so far
    int64_t slot_deadline = 0; // complete, waiting this long for a client slot
    bool continued = false;    // "100 Continue" sent
    int64_t accepted = 0;
    std::size_t need = 0;      // a sized body: parse again once this much is there
};
// A request normally follows its connection within a few milliseconds.
// Connections still silent after kFreshMs are looked at every kSlowPollMs
// only: hundreds of idle sockets then cost the busy loop almost nothing.
constexpr int kFreshMs = 50;
constexpr int kSlowPollMs = 20;
constexpr int kLingerMs = 500;
constexpr std::size_t kLingerLimit = 1024;
// A client that reconnects the moment it has its answer may come in before
// the thread that sent it has counted itself out: its request waits this
// long for a slot (without holding up anyone) before it is refused.
constexpr int kSlotWaitMs = 50;
// Header, body and chunk framing: anything longer is too large.
constexpr std::size_t kPendingBuffer = ZMCLI_WEB_HEADER_LIMIT + ZMCLI_WEB_BODY_LIMIT + 4096;

struct Acceptor {
    std::vector<Pending> awaiting; // request not complete, or waiting for a slot
    std::vector<Pending> lingering;
    std::unique_ptr<ZMCLI_WebRequest> req{new (std::nothrow) ZMCLI_WebRequest};
    char buf[16384];
    int64_t last_refusal_log = -1000000;
    unsigned refusals_unlogged = 0;
};

void linger(Acceptor* a, int fd) {
    pf::shutdown_write(fd);
    Pending p;
    p.fd = fd;
    p.deadline = pf::monotonic_ms() + kLingerMs;
    a->lingering.push_back(std::move(p));
}

void refuse_busy(Acceptor* a, int fd) {
    web_json_error(fd, 429, "client_limit", "maximum Web clients reached", true);
    linger(a, fd);
}

// Answered without a hook, a stream or a wait for more input: the accept
// loop serves these itself, sparing a thread handoff per request.
bool quick_request(const ZMCLI_WebRequest& r) {
    if (std::strcmp(r.method, "GET") != 0)
        return false;
    return std::strncmp(r.path, "/api/", 5) != 0 || std::strcmp(r.path, "/api/v1/health") == 0;
}

void hand_to_thread(Acceptor* a, Job& job) {
    if (dispatch(job))
        return;
    count_out();
    if (job.file >= 0) {
        ::close(job.file);
        linger(a, job.fd); // the head is out: end the answer short
    } else {
        refuse_busy(a, job.fd);
    }
}

// Without a token the listener serves the daemon's user only, as the IPC
// does: another local user's connection is refused before anything is read.
bool peer_refused(Acceptor* a, int fd) {
    if (g.config.token[0])
        return false;
    unsigned uid = 0;
    if (g.backend.peer_allowed(fd, &uid))
        return false;
    g.refused_peers++;
    // One log line a second at most: a flood must not fill the log.
    a->refusals_unlogged++;
    const int64_t now = pf::monotonic_ms();
    if (now - a->last_refusal_log >= 1000) {
        std::fprintf(stderr, "web: refused %u client(s), the last of uid %u (serving uid %u only)\n",
                     a->refusals_unlogged, uid, pf::current_user_id());
        std::fflush(stderr);
        a->last_refusal_log = now;
        a->refusals_unlogged = 0;
    }
    web_json_error(fd, 403, "peer_not_allowed", "the Web API serves only the daemon's user on this listener", false);
    linger(a, fd);
    return true;
}

// A complete request that needs a client thread: a free slot takes it, else
// it waits kSlotWaitMs in the poll, then is refused. True when done with p.
bool admit(Acceptor* a, Pending& p, int64_t now) {
    if (g.clients.load() < static_cast<int>(g.config.client_limit)) {
        g.clients++;
        Job job;
        job.fd = p.fd;
        job.pre = std::move(p.buf);
        hand_to_thread(a, job);
        return true;
    }
    if (!p.slot_deadline) {
        p.slot_deadline = now + kSlotWaitMs;
        return false;
    }
    if (now < p.slot_deadline)
        return false;
    refuse_busy(a, p.fd);
    return true;
}

// Reads what arrived on a connection still sending its request and acts on
// it once complete. True when the connection left the awaiting list
// (answered, handed over or closed).
bool advance(Acceptor* a, Pending& p, bool readable, int64_t now) {
    if (p.slot_deadline)
        return admit(a, p, now);
    const std::size_t had = p.buf.size();
    while (readable && p.buf.size() < kPendingBuffer) {
        const std::size_t room = std::min(sizeof a->buf, kPendingBuffer - p.buf.size());
        const long n = pf::recv_some(p.fd, a->buf, room);
        if (n > 0) {
            p.buf.append(a->buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        pf::close_fd(p.fd); // gone before its request was complete
        return true;
    }
    // A request trickled a byte at a time must not cost a parse of all of it
    // per byte: parse again only once what the parser waits for can be
    // there (the announced body, or a new line ending a header or chunk line).
    if (p.buf.size() > had && p.buf.size() < kPendingBuffer && now < p.deadline &&
        (p.need ? p.buf.size() < p.need : p.buf.find('\n', had) == std::string::npos))
        return false;
    ZMCLI_WebRequest& req = *a->req;
    int st = web_parse_request(p.buf.data(), p.buf.size(), &req);
    if (st == ZMCLI_WEB_PARSE_INCOMPLETE)
        p.need = req.header_length && !req.chunked ? req.header_length + req.content_length : 0;
    if (st == ZMCLI_WEB_PARSE_INCOMPLETE) {
        if (p.buf.size() >= kPendingBuffer) {
            st = ZMCLI_WEB_PARSE_TOO_LARGE;
        } else if (now >= p.deadline) {
            char text[96];
            std::snprintf(text, sizeof text, "no complete HTTP request within %u ms", g.config.request_timeout_ms);
            web_json_error(p.fd, 408, "request_timeout", text, false);
            linger(a, p.fd);
            return true;
        } else {
            // A client that asks first (curl does for chunked bodies) sends
            // the body at once rather than after its own timeout.
            if (req.header_length && req.expect_continue && !p.continued) {
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                pf::send_some(p.fd, kContinue, sizeof kContinue - 1);
                p.continued = true;
            }
            return false;
        }
    }
    if (st != ZMCLI_WEB_PARSE_OK) {
        answer_parse_error(p.fd, st, req);
        linger(a, p.fd); // drains what the client still sends, then closes
        return true;
    }
    if (!quick_request(req))
        return admit(a, p, now);
    g.requests++;
    Job job;
    job.fd = p.fd;
    t_unfinished = &job;
    route_request(p.fd, req);
    t_unfinished = nullptr;
    if (job.file < 0) {
        linger(a, p.fd);
        return true;
    }
    // A static file too big to leave at once: a client thread sends the
    // rest (a started answer is finished whatever the limit).
    g.clients++;
    hand_to_thread(a, job);
    return true;
}

// Drops what lingering clients still send and closes those that closed,
// failed or ran out of time (and the oldest beyond the limit).
void tend_lingering(Acceptor* a, const bool* ready, std::size_t polled, int64_t now) {
    auto& l = a->lingering;
    const std::size_t excess = l.size() > kLingerLimit ? l.size() - kLingerLimit : 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < l.size(); i++) {
        bool done = i < excess || now >= l[i].deadline;
        if (!done && i < polled && ready[i]) {
            char sink[4096];
            for (;;) {
                const long n = pf::recv_some(l[i].fd, sink, sizeof sink);
                if (n > 0)
                    continue;
                done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                break;
            }
        }
        if (done)
            pf::close_fd(l[i].fd);
        else if (kept != i)
            l[kept++] = std::move(l[i]);
        else
            kept++;
    }
    l.resize(kept);
}

// ready[i]: awaiting entry i was polled and is readable.
void tend_awaiting(Acceptor* a, const std::vector<char>& ready, int64_t now) {
    auto& w = a->awaiting;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < w.size(); i++) {
        const bool readable = i < ready.size() && ready[i];
        const bool due = now >= w[i].deadline || (w[i].slot_deadline && now >= w[i].slot_deadline) ||
                         (w[i].slot_deadline && g.clients.load() < static_cast<int>(g.config.client_limit));
        if ((readable || due) && advance(a, w[i], readable, now))
            continue;
        if (kept != i)
            w[kept] = std::move(w[i]);
        kept++;
    }
    w.resize(kept);
}

void server_main() {
    pf::set_current_thread_name("web-server");
    const int lfd = pf::tcp_listen(g.config.listen_host, static_cast<uint16_t>(g.config.port), 256);
    if (lfd < 0) {
        char text[160];
        std::snprintf(text, sizeof text, "cannot bind %s:%d", g.config.listen_host, g.config.port);
        startup_result(-1, text);
        return;
    }
    // Accepted sockets inherit TCP_NODELAY: a response or stream event
    // leaves at once instead of waiting for the ACK of the previous one.
    pf::set_nodelay(lfd, true);
    pf::set_nonblocking(lfd, true);
    std::unique_ptr<Acceptor> a(new (std::nothrow) Acceptor);
    if (!a || !a->req) {
        pf::close_fd(lfd);
        startup_result(-1, "Web server allocation failed");
        return;
    }
    g.listening = true;
    startup_result(1, nullptr);
    std::vector<int> fds;
    std::vector<std::size_t> polled_awaiting; // awaiting index of fds[1 + lingering + k]
    std::vector<char> aw_ready;
    std::unique_ptr<bool[]> ready;
    std::size_t ready_cap = 0;
    int64_t next_slow_poll = 0;
    while (g.running.load()) {
        // One wait for new connections, requests and lingering closes.
        fds.assign(1, lfd);
        polled_awaiting.clear();
        int timeout = 20;
        int64_t now = pf::monotonic_ms();
        auto bound = [&](int64_t due) {
            const int64_t left = due - now;
            if (left < timeout)
                timeout = left > 0 ? static_cast<int>(left) : 0;
        };
        for (const Pending& p : a->lingering) {
            fds.push_back(p.fd);
            bound(p.deadline);
        }
        const bool slow_turn = now >= next_slow_poll;
        if (slow_turn)
            next_slow_poll = now + kSlowPollMs;
        bool slow_left = false;
        for (std::size_t i = 0; i < a->awaiting.size(); i++) {
            const Pending& p = a->awaiting[i];
            bound(p.slot_deadline ? std::min<int64_t>(p.slot_deadline, now + 5) : p.deadline);
            if (slow_turn || now - p.accepted < kFreshMs) {
                fds.push_back(p.fd);
                polled_awaiting.push_back(i);
            } else {
                slow_left = true;
            }
        }
        if (slow_left)
            bound(next_slow_poll);
        if (fds.size() > ready_cap) {
            ready_cap = fds.size() * 2;
            ready.reset(new bool[ready_cap]);
        }
        if (pf::wait_any_readable(fds.data(), fds.size(), timeout, ready.get()) < 0)
            std::fill(ready.get(), ready.get() + fds.size(), false);
        const std::size_t lingered = a->lingering.size();
        aw_ready.assign(a->awaiting.size(), 0);
        for (std::size_t k = 0; k < polled_awaiting.size(); k++)
            aw_ready[polled_awaiting[k]] = ready[1 + lingered + k];
        now = pf::monotonic_ms();
        // Lists only grow at their ends until tended: the ready flags still
        // match the first entries.
        tend_lingering(a.get(), ready.get() + 1, lingered, now);
        tend_awaiting(a.get(), aw_ready, now);
        if (ready[0]) {
            for (int k = 0; k < 64 && g.running.load(); k++) {
                const int fd = pf::accept_nonblocking(lfd);
                if (fd < 0)
                    break;
                if (peer_refused(a.get(), fd))
                    continue;
                // Full: the connection waiting longest makes room. A client
                // that sends its request at once is never the oldest for long.
                if (a->awaiting.size() >= ZMCLI_WEB_PENDING_LIMIT) {
                    auto oldest = std::find_if(a->awaiting.begin(), a->awaiting.end(),
                                               [](const Pending& p) { return !p.slot_deadline; });
                    if (oldest != a->awaiting.end()) {
                        pf::close_fd(oldest->fd);
                        a->awaiting.erase(oldest);
                    }
                }
                Pending p;
                p.fd = fd;
                p.accepted = pf::monotonic_ms();
                p.deadline = p.accepted + g.config.request_timeout_ms;
                // The request has often arrived with the connection.
                if (!advance(a.get(), p, true, pf::monotonic_ms()))
                    a->awaiting.push_back(std::move(p));
            }
        }
        reap_clients(false);
    }
    for (const Pending& p : a->awaiting)
        pf::close_fd(p.fd);
    for (const Pending& p : a->lingering)
        pf::close_fd(p.fd);
    pf::close_fd(lfd);
    g.listening = false;
}

// The listen address, checked before anything starts: the error text, or
// null. Without a token the listener is 127.0.0.1, the address whose peers
// the owner check knows.
const char* listen_address_error(const ZMCLI_WebConfig& c) {
    const char* h = c.listen_host;
    if (std::strchr(h, ':') || std::strchr(h, '['))
        return "IPv6 listen addresses are not supported; use an IPv4 literal such as 127.0.0.1";
    uint32_t addr = 0;
    if (!pf::parse_ipv4(h, &addr))
        return "listen address must be an IPv4 literal";
    if (!pf::is_loopback_ipv4(addr)) {
        if (!c.token[0])
            return "non-loopback listen requires --token";
        if (!c.allow_insecure_http)
            return "non-loopback plain HTTP requires --allow-insecure-http";
    } else if (!c.token[0] && std::strcmp(h, "127.0.0.1") != 0) {
        return "a listener without --token must use 127.0.0.1 (its clients are checked to run as the daemon's user)";
    }
    return nullptr;
}

// Stops and joins everything of a started instance; the caller holds g.life.
void shutdown_locked() {
    if (!g.started)
        return;
    g.running = false;
    zmcli_rx_broker_wake_any();  // the collector may sleep on the broker
    if (g.server_thread.joinable())
        g.server_thread.join();
    if (g.collector_thread.joinable())
        g.collector_thread.join();
    {
        // Idle client threads end; busy ones end after their connection.
        std::vector<Client*> idle;
        {
            std::lock_guard<std::mutex> lk(g.clients_mu);
            g.closing = true;
            idle.swap(g.idle);
        }
        for (Client* c : idle) {
            Job end;
            end.fd = kExitThread;
            hand_over(c, std::move(end));
        }
    }
    // No new clients now: wake every stream (its socket is shut down and the
    // history signalled), then join every client. A request still being read
    // sees the cleared running flag within 100 ms; one in a daemon hook
    // answers once the hook has the command lock, which the caller does not
    // hold.
    // Streams see the cleared running flag within a pass and end themselves
    // (a WebSocket with a 1001 close frame); one stuck in a send to a stalled
    // client is shut down after the grace time.
    g.history.wake();
    const int64_t grace_end = pf::monotonic_ms() + kStreamStopGraceMs;
    while (g.sse_clients.load() + g.ws_clients.load() > 0 && pf::monotonic_ms() < grace_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> lk(g.clients_mu);
        for (auto& c : g.client_list)
            if (c->fd >= 0 && c->streaming)
                pf::shutdown_both(c->fd);
    }
    g.history.wake();
    reap_clients(true);
    g.next_first_id = g.history.last_id() + 1;
    g.history.release();
    g.closing = false;
    g.finished_threads = 0;
    g.listening = false;
    g.started = false;
}

} // namespace

int zmcli_web_start(const ZMCLI_WebConfig* config, const ZMCLI_WebBackend* backend, char* error,
                    std::size_t error_size) {
    auto fail = [&](const char* text) {
        if (error && error_size)
            std::snprintf(error, error_size, "%s", text);
        return -1;
    };
    if (!config || !backend || !backend->list_channels || !backend->resolve_channel || !backend->send_message)
        return fail("Web backend is incomplete");
    // A stop in progress holds the lifecycle lock while it joins clients
    // that may wait for the command lock our caller holds: never wait here.
    std::unique_lock<std::mutex> life(g.life, std::try_to_lock);
    if (!life.owns_lock() || g.started || g.running.load() || g.listening.load())
        return fail("Web server is already running");
    if (const char* why = listen_address_error(*config))
        return fail(why);
    if (strnlen(config->token, sizeof config->token) > ZMCLI_WEB_TOKEN_MAX)
        return fail("Web token is too long (at most 159 characters)");
    if (config->token[0] && !web_is_token_text(config->token))
        return fail("Web token may contain HTTP token characters only");
    if (!config->token[0] && !backend->peer_allowed)
        return fail("Web backend is incomplete");
    g.config = *config;
    if (g.config.history_capacity == 0)
        g.config.history_capacity = 8192;
    if (g.config.client_limit == 0)
        g.config.client_limit = 32;
    ZMCLI_WebConfig defaults;
    zmcli_web_config_init(&defaults);
    if (g.config.request_timeout_ms == 0)
        g.config.request_timeout_ms = defaults.request_timeout_ms;
    if (g.config.ping_interval_ms == 0)
        g.config.ping_interval_ms = defaults.ping_interval_ms;
    g.backend = *backend;
    const uint64_t now_us = static_cast<uint64_t>(pf::realtime_us());
    if (!g.history.init(g.config.history_capacity, std::max(now_us, g.next_first_id)))
        return fail("Web service allocation failed");
    g.refused_peers = 0;
    g.requests = 0;
    g_errors = 0;
    g.clients = g.sse_clients = g.ws_clients = 0;
    g.start_tick = static_cast<uint64_t>(pf::monotonic_ms());
    {
        std::lock_guard<std::mutex> lk(g.startup_mu);
        g.startup = 0;
        g.startup_error[0] = '\0';
    }
    // Static files leave by sendfile(), which has no MSG_NOSIGNAL.
    pf::ignore_sigpipe();
    g.running = true;
    g.started = true;
    try {
        g.server_thread = std::thread(server_main);
    } catch (...) {
        shutdown_locked();
        return fail("Web server thread could not be started");
    }
    std::unique_lock<std::mutex> lk(g.startup_mu);
    g.startup_cv.wait_for(lk, std::chrono::milliseconds(3000), [] { return g.startup != 0; });
    const int result = g.startup;
    std::string why = result < 0 ? g.startup_error : "Web server startup timed out";
    lk.unlock();
    if (result != 1) {
        shutdown_locked();
        return fail(why.c_str());
    }
    try {
        g.collector_thread = std::thread(collector_main);
    } catch (...) {
        shutdown_locked();
        return fail("Web history collector could not be started");
    }
    return 0;
}

void zmcli_web_request_stop() { g.running = false; }

void zmcli_web_shutdown() {
    std::lock_guard<std::mutex> life(g.life);
    shutdown_locked();
}

bool zmcli_web_active() {
    std::unique_lock<std::mutex> life(g.life, std::try_to_lock);
    // Busy means a start or stop is in progress: an instance exists.
    return !life.owns_lock() || g.started;
}

int zmcli_web_status(ZMCLI_WebStatus* s) {
    std::memset(s, 0, sizeof *s);
    s->running = g.running.load() && g.listening.load() ? 1 : 0;
    ZMCLI_WebConfig defaults;
    zmcli_web_config_init(&defaults);
    // A stopped service names no address: a refused start leaves nothing.
    const ZMCLI_WebConfig& c = s->running ? g.config : defaults;
    if (s->running) {
        std::snprintf(s->listen_host, sizeof s->listen_host, "%s", c.listen_host);
        s->port = c.port;
        std::snprintf(s->web_root, sizeof s->web_root, "%s", c.web_root);
        std::snprintf(s->access, sizeof s->access, "%s", c.token[0] ? "token" : "same-user");
    }
    s->request_timeout_ms = c.request_timeout_ms;
    s->ping_interval_ms = c.ping_interval_ms;
    s->pong_timeout_ms = c.ping_interval_ms * ZMCLI_WEB_PONG_PINGS;
    s->start_tick = g.start_tick;
    s->requests = g.requests.load();
    s->errors = g_errors.load();
    const ZMCLI_WebHistoryStats hs = g.history.stats();
    s->message_events = hs.appended;
    s->message_overwrites = hs.overwrites;
    s->clients = g.clients.load();
    s->sse_clients = g.sse_clients.load();
    s->websocket_clients = g.ws_clients.load();
    s->refused_peers = g.refused_peers.load();
    return 0;
}
