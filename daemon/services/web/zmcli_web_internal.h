// What the files of the Web service share: the one service instance, the
// connection a client thread takes over, the senders every answer goes
// through, and the handlers the route table dispatches to (each block names
// the file that defines it). Included by the service's own files only.
#pragma once

#include "base/zmcli_command_service.h"
#include "base/zmcli_json.h"
#include "daemon/services/web/zmcli_web.h"
#include "daemon/services/web/zmcli_web_history.h"
#include "daemon/services/web/zmcli_web_http.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ZMCLI_SignalService;

namespace zm::web::detail {

// ---- the service instance: zmcli_web_server.cpp ----------------------------

// A connection for a client thread: the request bytes the accept loop has
// read already, or the rest of a static file it began to send.
struct Job {
    int fd = -1;
    std::string pre;
    int file = -1;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// A client thread and its connection (the server's own).
struct Client;

// Set while the accept loop answers a request itself: a static file that
// cannot leave at once is recorded here for a client thread to finish.
extern constinit thread_local Job* t_unfinished;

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
    // The typed operations the routes run ("message.send", "version"...).
    ZMCLI_CommandService* service = nullptr;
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

// The one service instance.
extern Server g;

// Marks the calling client as a stream: web stop shuts its socket down to
// wake it. Plain requests are left to finish and answer.
void mark_streaming();

// ---- answers: zmcli_web_response.cpp ---------------------------------------

// Errors are counted process-wide (responses are sent by helpers that do
// not know the instance).
extern std::atomic<uint64_t> g_errors;

inline constexpr std::size_t kHeadLimit = 2048;

// The response head (status line, headers, blank line) into head of
// kHeadLimit bytes: its length, or -1 when it does not fit.
int response_head(char* head, int status, const char* content_type, std::size_t length, const char* extra_headers);

// Writes everything on a non-blocking socket; a peer that takes nothing for
// kSendStallMs (or a socket shut down by web stop) fails the write. With
// more, the bytes wait to leave together with the next send.
bool send_all(int fd, const void* data, std::size_t len, bool more = false);

// A JSON answer; a writer that outgrew its limit is answered 500 instead.
int send_json(int fd, int status, const ZMCLI_JsonWriter& w);
// The answer to a failed hook: its status (500 when 0), code and message.
int hook_error(int fd, const ZMCLI_WebHookResult& r);

enum class FileSend { Done, Failed, SocketFull };

// Sends file f from *offset up to size (*offset advances). A socket that
// takes nothing more is waited for (kSendStallMs at a time) when wait is
// set, else ends the send with SocketFull.
FileSend send_file_rest(int fd, int f, uint64_t* offset, uint64_t size, bool wait);

// ---- routing: zmcli_web_routes.cpp -----------------------------------------

// What a handler learns from the row that matched: its operation id and the
// path parameter ({selector}, {job_id}, ...), percent-decoded.
struct RouteContext {
    const char* operation_id;
    char param[256];
};

using RouteHandler = int (*)(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);

// One row of the route table: routing, /capabilities, /operations and the
// OpenAPI document all read it. A row without a handler answers 501.
struct Route {
    const char* method;
    const char* pattern;
    const char* operation_id;
    const char* group; // resource group; "" for the service routes
    RouteHandler handler;
};

const Route* route_table(std::size_t* count);
// The resource groups in order of first use.
const char* const* resource_groups(std::size_t* count);

// Checks a parsed request (host, token, origin, media type) and answers it
// by the route table, or as a static file outside /api/.
int route_request(int fd, ZMCLI_WebRequest& req);

// ---- a route's input and refusals: zmcli_web_request.cpp -------------------

// The error envelope; field (when given) goes to details.field, naming the
// body field or query parameter the refusal is about.
int api_error(int fd, int status, const char* code, const char* message, bool retryable = false,
              const char* field = nullptr);
// 501 for a route whose handler is not in this build.
int route_not_built(int fd);
// A failed hook's answer with defaults for what it left empty.
int hook_error_or(int fd, ZMCLI_WebHookResult r, int status, const char* code, const char* message);

// A request body that must be one JSON object, read through checked
// accessors. Each returns Absent (no such member), Ok (out set) or Bad
// (wrong type, out of range, too long, NUL inside; bad_field() names it).
class JsonBody {
public:
    enum Get { Absent, Ok, Bad };
    static constexpr int kMaxTokens = 8192;

    // False when the body is not exactly one JSON object.
    bool parse(const std::string& body);
    bool has(const char* name) const;
    // ZMCLI_JSON_* type of a member, 0 when absent.
    int type_of(const char* name) const;
    // A string of at most max_len bytes.
    Get str(const char* name, std::string* out, std::size_t max_len);
    // A string that fits out (capacity - 1 bytes).
    Get str(const char* name, char* out, std::size_t capacity);
    // A JSON integer without sign, fraction or exponent within [min, max].
    Get u64(const char* name, uint64_t* out, uint64_t min = 0, uint64_t max = UINT64_MAX);
    Get i64(const char* name, int64_t* out, int64_t min, int64_t max);
    // Any finite JSON number within [min, max].
    Get number(const char* name, double* out, double min, double max);
    Get boolean(const char* name, bool* out);
    // An array of at most max_items strings of at most max_len bytes each.
    Get strings(const char* name, std::vector<std::string>* out, std::size_t max_items, std::size_t max_len);
    const char* bad_field() const { return bad_field_; }

private:
    int find(const char* name) const;
    bool primitive(int k, std::string* out) const;
    bool escaped_nul(const ZMCLI_JsonToken& t) const;
    Get bad(const char* name);
    const char* text_ = "";
    std::vector<ZMCLI_JsonToken> tokens_;
    const char* bad_field_ = "";
};

// The decoded value of a query parameter of at most max_len bytes; false
// when absent or longer.
bool query_text(const ZMCLI_WebRequest& req, const char* name, std::string* out, std::size_t max_len);

// ---- paths from clients: zmcli_web_paths.cpp -------------------------------
// Files a request names stay inside the daemon's start directory (its
// working directory: it never changes it). Components are compared whole
// and case-sensitively after symlinks are resolved; a relative path is
// taken from that directory. root (tests) replaces it when given.

enum class Confine { Ok, Forbidden, NotFound, NotRegular, Invalid };

// The canonical start directory; empty when it cannot be resolved.
const std::string& confine_root();

// An input file: its canonical path (*resolved) when it exists, lies inside
// and is a regular file. Invalid: empty or too long.
Confine confine_input(const std::string& path, std::string* resolved, const char* root = nullptr);

// An output file to be created: its directory held open and its name.
struct ConfinedOutput {
    int dir_fd = -1;   // O_PATH directory, closed with the record
    std::string dir;   // canonical directory
    std::string name;  // file name within it
    std::string path;  // dir + "/" + name
    ConfinedOutput() = default;
    ConfinedOutput(const ConfinedOutput&) = delete;
    ConfinedOutput& operator=(const ConfinedOutput&) = delete;
    ~ConfinedOutput();
};

// Split at the last "/": Invalid for a name that is empty, ".", ".." or
// holds "\"; NotFound when the directory does not resolve; Forbidden when
// it lies outside or the name is a symlink. The file itself is to be
// created by openat on dir_fd with O_NOFOLLOW.
Confine confine_output(const std::string& path, ConfinedOutput* out, const char* root = nullptr);

// ---- route handlers, a file for each group of resources -------------------
// Every handler has the RouteHandler signature; a group's file defines its
// own and declares them here.

// zmcli_web_routes_service.cpp
int route_health(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);

// zmcli_web_routes_channels.cpp
// Channel list as a JSON array; false when the hook failed.
bool channels_array(ZMCLI_JsonWriter* w, ZMCLI_WebHookResult* r, bool with_broker = true);
int route_channels(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);

// zmcli_web_routes_messages.cpp
// Resolves the "channel" query: -1 any, a slot, or -2 unknown (answered).
int channel_filter(int fd, const ZMCLI_WebRequest& req);
// A decimal of at most 20 digits that fits 64 bits, no sign.
bool parse_u64(const char* s, uint64_t* out);
int route_send(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_history(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
// Registers "message.send" in the service of a starting instance: 0 or -1.
int register_message_operations(ZMCLI_CommandService* service);
// A starting instance's message state (the idempotency table) is fresh.
void messages_start();

// zmcli_web_streams.cpp: the message streams, and the collector thread that
// fills the history they replay.
int route_sse(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_ws(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
void collector_main();

// zmcli_web_routes_service.cpp
int route_info(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_metrics(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_capabilities(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_openapi(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_operations(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_operation_get(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_execute(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
// Registers "version" (and the other operations execute may run): 0 or -1.
int register_service_operations(ZMCLI_CommandService* service);

// zmcli_web_routes_channels.cpp
int route_channel_open(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_channel_info(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_channel_stats(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_channel_configure(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_channel_close(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
// Web stop: frees the statistics samples the rates are taken against.
void channels_stop();

// zmcli_web_routes_tables.cpp
int route_txtasks(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_txtask_add(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_txtask_remove(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_routes(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_route_add(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_route_remove(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);

// zmcli_web_routes_gateway.cpp
// The gateway status object ({"state":...}) of the SSE control event.
// *digest gets what identifies its state (not the traffic counters or the
// lease countdown, which change all the time): a new control event goes
// out when the digest changes.
void gateway_json(std::string* out, std::string* digest);
int route_gateway_status(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_gateway_start(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_gateway_stop(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);

// zmcli_web_routes_host_jobs.cpp
int route_logging_status(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_logging_start(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_logging_stop(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_replay_status(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_replay_start(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_replay_stop(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);

// zmcli_web_routes_databases.cpp
int route_databases(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_database_load(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_database_info(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_database_unload(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);

// zmcli_web_routes_devices.cpp
int route_devices(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_firmware_check(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_jobs(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_job_get(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_job_cancel(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_bench(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
// Web stop: ends and joins the firmware-check workers, then frees the job
// table (called after every client has ended).
void devices_stop();

// zmcli_web_routes_xcp_modbus.cpp
int route_xcp(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_modbus(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);

// zmcli_web_stream_modbus.cpp: SSE of a Modbus poll job's values.
int route_modbus_stream(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);

// zmcli_web_routes_signals.cpp: the signal service of a running instance
// and the one lock its pump, every route and every stream pass take (the
// service has no lock of its own, and the Web core none over its state).
struct SignalState {
    std::mutex mu;
    std::condition_variable cv; // the pump made samples, or the service stops
    uint64_t pumped = 0;        // raised by each pump that took records
    ZMCLI_SignalService* service = nullptr;
};
extern SignalState g_signals;
// Web start: false when the service cannot be made.
bool signals_start();
// Web stop, after the collector and every client thread were joined.
void signals_stop();
// The collector's pump at the end of each pass (wait 0, at most 512
// records): true when it took its maximum (more is waiting).
bool signals_pump();
// Wakes every stream waiting on the pump (web stop).
void signals_wake();
int route_signals(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_signal_plan_create(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_signal_plan_delete(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_signal_latest(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);
int route_signal_history(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);

// zmcli_web_stream_signals.cpp: the signal sample stream (SSE).
int route_signal_stream(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc);

// zmcli_web_static.cpp: the dashboard's files below the web root.
int serve_static(int fd, const ZMCLI_WebRequest& req);

} // namespace zm::web::detail
