// Web backend hooks: gateway start, stop and status (also the SSE control
// event, every 200 ms of a stream: status holds the lock only to read the
// session). Every hook returns 0 on success, -1 with its ZMCLI_WebHookResult
// filled, and takes the daemon command lock itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZMCLI_WebHookResult;

struct ZMCLI_WebGatewayStart {
    char target[64];
    char advertise[64]; // "" when not given
    char name[64];      // "" when not given
};

struct ZMCLI_WebGatewayStatus {
    int32_t running;
    char name[64];
    char target[16];
    char advertise[16];
    char session_owner[32];
    char session_owner_ipv4[16];
    int32_t channels;
    uint64_t local_to_remote;
    uint64_t remote_to_local;
    uint64_t dropped;
    uint64_t errors;
    int32_t session_claimed;
    int32_t claimed_channels;
    uint32_t session_expires_in_ms;
    uint64_t config_generation;
};

struct ZMCLI_WebGatewayHooks {
    int (*status)(void* context, ZMCLI_WebGatewayStatus* out, ZMCLI_WebHookResult* result);
    // *out: the status once running.
    int (*start)(void* context, const ZMCLI_WebGatewayStart* request, ZMCLI_WebGatewayStatus* out,
                 ZMCLI_WebHookResult* result);
    // *out: the status (counters) the gateway had when it stopped.
    int (*stop)(void* context, ZMCLI_WebGatewayStatus* out, ZMCLI_WebHookResult* result);
};
