// What the files of the Web service share: the one service instance, the
// connection a client thread takes over, the senders every answer goes
// through, and the handlers the route table dispatches to (each block names
// the file that defines it). Included by the service's own files only.
#pragma once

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

// Checks a parsed request (host, token, origin, media type) and answers it
// by the route table, or as a static file outside /api/.
int route_request(int fd, ZMCLI_WebRequest& req);

// ---- route handlers, a file for each group of resources -------------------

// zmcli_web_routes_service.cpp
int route_health(int fd);

// zmcli_web_routes_channels.cpp
// Channel list as a JSON array; false when the hook failed.
bool channels_array(ZMCLI_JsonWriter* w, ZMCLI_WebHookResult* r, bool with_broker = true);
int route_channels(int fd);

// zmcli_web_routes_messages.cpp
// Resolves the "channel" query: -1 any, a slot, or -2 unknown (answered).
int channel_filter(int fd, const ZMCLI_WebRequest& req);
// A decimal of at most 20 digits that fits 64 bits, no sign.
bool parse_u64(const char* s, uint64_t* out);
int route_send(int fd, const ZMCLI_WebRequest& req);
int route_history(int fd, const ZMCLI_WebRequest& req);

// zmcli_web_streams.cpp: the message streams, and the collector thread that
// fills the history they replay.
int route_sse(int fd, const ZMCLI_WebRequest& req);
int route_ws(int fd, const ZMCLI_WebRequest& req);
void collector_main();

// zmcli_web_static.cpp: the dashboard's files below the web root.
int serve_static(int fd, const ZMCLI_WebRequest& req);

} // namespace zm::web::detail
