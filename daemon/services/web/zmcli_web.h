// The Web service inside the daemon: HTTP/1.1 API, event streams and static
// dashboard files, reaching the daemon's channels only through a table of
// hooks (each hook takes the daemon command lock itself).
#pragma once

#include <cstddef>
#include <cstdint>

// Bounds of the service, shown by `web status`. A connection that has not
// sent a complete request within the request timeout is answered 408 and
// closed; it never holds a client slot while it sends. A WebSocket client
// that answers no ping within the pong timeout is dropped, bus quiet or not.
// ZMCLI_WEB_REQUEST_TIMEOUT_MS and ZMCLI_WEB_PING_INTERVAL_MS (environment,
// read only when set, only ever shorten them) let tests wait less.
inline constexpr uint32_t ZMCLI_WEB_REQUEST_TIMEOUT_MS = 5000;
inline constexpr uint32_t ZMCLI_WEB_PING_INTERVAL_MS = 5000;
inline constexpr uint32_t ZMCLI_WEB_PONG_PINGS = 3; // pong timeout = 3 ping periods
// Connections still sending their request, held by the accept loop (not
// client slots); past this the oldest is dropped for the newcomer.
inline constexpr uint32_t ZMCLI_WEB_PENDING_LIMIT = 512;

struct ZMCLI_WebConfig {
    char listen_host[64];
    int32_t port;
    char web_root[1024];
    char token[160];
    int32_t allow_insecure_http;
    uint32_t history_capacity;
    uint32_t client_limit;
    // One deadline for a request's header and body together (0: the default).
    uint32_t request_timeout_ms;
    uint32_t ping_interval_ms; // 0: the default
};

// Outcome of a failed hook: HTTP status (500 when 0), code and message
// (defaults "backend_failed" / "daemon backend operation failed").
struct ZMCLI_WebHookResult {
    int32_t status;
    char code[64];
    char message[256];
};

struct ZMCLI_WebChannelInfo {
    int32_t slot;
    char name[64];
    char serial[48];
    char uid[48];
    int32_t port;
    int32_t bus; // 1 CAN, 2 LIN
    int32_t mode;
    int32_t open;
    uint32_t nominal_bitrate_bps;
    uint32_t data_bitrate_bps;
    char control_owner[24];
    char control_phase[24];
    uint32_t control_expires_in_ms;
    uint64_t config_generation;
};

// A send as POST /api/v1/messages gives it, its bounds already checked.
struct ZMCLI_WebSendRequest {
    char channel[128];
    uint32_t id;
    uint8_t data[64];
    uint32_t length;
    int32_t has_data;
    uint32_t flags;      // ide 1, rtr 2, brs 4, fdf 8, esi 16
    int32_t has_flags;   // flags given (even 0): no bit-rate switch is added for a long payload
    uint32_t timeout_ms;
    int32_t dlc;         // -1: from the payload
    uint32_t count;
    uint32_t cycle_ms;
    char type[24];       // "": the bus's default (data on CAN, master-write on LIN)
    char checksum[16];   // "": the LIN default for the identifier
};

struct ZMCLI_WebSendResult {
    char channel[128];
    uint64_t sent;
    uint64_t received;
    uint64_t errors;
    char data_hex[160];  // the last LIN response received, when any
    // On failure: the daemon's own account (the `message send` text), for
    // the error's details.
    char reason[256];
};

// Every hook returns 0 on success, -1 with *result filled.
using ZMCLI_WebListChannelsHook = int (*)(void* context, ZMCLI_WebChannelInfo* out, int max, int* count,
                                          ZMCLI_WebHookResult* result);
using ZMCLI_WebResolveChannelHook = int (*)(void* context, const char* selector, int* slot,
                                            ZMCLI_WebHookResult* result);
using ZMCLI_WebSendMessageHook = int (*)(void* context, const ZMCLI_WebSendRequest* request,
                                         ZMCLI_WebSendResult* out, ZMCLI_WebHookResult* result);
// The hooks of each resource group, typed by request and result structs;
// a route whose hook is null answers 503 "backend_unavailable".
#include "daemon/services/web/zmcli_web_hooks_channels.h"
#include "daemon/services/web/zmcli_web_hooks_devices.h"
#include "daemon/services/web/zmcli_web_hooks_gateway.h"
#include "daemon/services/web/zmcli_web_hooks_host_jobs.h"
#include "daemon/services/web/zmcli_web_hooks_services.h"
#include "daemon/services/web/zmcli_web_hooks_tables.h"

struct ZMCLI_WebBackend {
    void* context;
    ZMCLI_WebListChannelsHook list_channels;
    ZMCLI_WebResolveChannelHook resolve_channel;
    ZMCLI_WebSendMessageHook send_message;
    ZMCLI_WebChannelHooks channels;     // open, close, configure, stats
    ZMCLI_WebTableHooks tables;         // tx tasks and routes
    ZMCLI_WebHostJobHooks host_jobs;    // logging and replay
    ZMCLI_WebGatewayHooks gateway;      // gateway start, stop, status
    ZMCLI_WebDeviceHooks devices;       // device list
    ZMCLI_WebServiceHooks services;     // XCP and Modbus execution
    // The owner check of a loopback connection (the daemon's IPC check):
    // true when the peer of fd runs as the daemon's user; *peer_uid gets its
    // uid. Required when no token is configured.
    bool (*peer_allowed)(int fd, unsigned* peer_uid);
};

struct ZMCLI_WebStatus {
    int32_t running;
    char listen_host[64];
    int32_t port;
    char web_root[1024];
    uint64_t start_tick;
    uint64_t requests;
    uint64_t errors;
    uint64_t message_events;
    uint64_t message_overwrites;
    int32_t clients;
    int32_t sse_clients;
    int32_t websocket_clients;
    // "same-user" (no token: loopback peers of the daemon's user only) or
    // "token" (a bearer token on every API request).
    char access[16];
    uint64_t refused_peers;
    uint32_t request_timeout_ms;
    uint32_t ping_interval_ms;
    uint32_t pong_timeout_ms;
};

// Defaults, with the test settings of the bounds applied.
void zmcli_web_config_init(ZMCLI_WebConfig* config);
// 0 when listening, -1 with the reason in error.
int zmcli_web_start(const ZMCLI_WebConfig* config, const ZMCLI_WebBackend* backend, char* error,
                    std::size_t error_size);
// Clears the running flag only; the server and streams wind down by
// themselves and zmcli_web_shutdown releases them.
void zmcli_web_request_stop();
// Stops and releases the service: wakes every client, joins every thread,
// then frees. Must not be called with the daemon command lock held (client
// hooks may be waiting for it).
void zmcli_web_shutdown();
int zmcli_web_status(ZMCLI_WebStatus* status);
// True while a service instance exists (running or not yet shut down).
bool zmcli_web_active();

// Response helpers (also used by route handlers).
int web_send_response(int fd, int status, const char* content_type, const char* body, std::size_t length,
                      const char* extra_headers);
int web_json_error(int fd, int status, const char* code, const char* message, bool retryable);
int web_json_cursor_expired(int fd, const char* message, uint64_t oldest, uint64_t newest);
int websocket_frame(int fd, int opcode, const void* payload, std::size_t length);
// Zero-timeout check: the peer has closed (or the socket failed).
bool web_socket_peer_closed(int fd);
