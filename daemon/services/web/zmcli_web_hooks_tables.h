// Web backend hooks: transmit tasks and routes. Every hook returns 0 on
// success, -1 with its ZMCLI_WebHookResult filled, and takes the daemon
// command lock itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZMCLI_WebHookResult;

// One transmit task as the device holds it.
struct ZMCLI_WebTxTask {
    int32_t task_id;
    uint32_t message_id;
    uint32_t flags;
    int32_t cycle_ms;
    int32_t rounds; // 65535: unlimited
    int32_t delay_ms;
    char type[16];
    uint32_t length; // payload bytes
    uint8_t data[64];
};

// A task to add. The optional fields say whether they were given; ranges
// are the hook's to check (the route only checks types).
struct ZMCLI_WebTxTaskAdd {
    char channel[128];
    uint32_t message_id;
    int32_t has_data;
    uint32_t length; // bytes in data (at most 64)
    uint8_t data[64];
    int32_t has_flags;
    uint64_t flags;
    int32_t has_cycle;
    uint64_t cycle_ms;
    int32_t has_rounds;
    uint64_t rounds; // 0: unlimited
    int32_t has_delay;
    uint64_t delay_ms;
    char type[24];     // "" when not given
    char checksum[16]; // "" when not given
};

struct ZMCLI_WebRoute {
    int32_t route_id;
    int32_t source_slot; // -1: closed
    int32_t target_slot;
    uint32_t id_mask;
    uint32_t id_value;
};

struct ZMCLI_WebRouteAdd {
    char source[128];
    char target[128];
    int32_t has_message_id;
    uint64_t message_id;
};

struct ZMCLI_WebTableHooks {
    // Up to max tasks of the channel into out, their number in *count.
    int (*list_txtasks)(void* context, const char* channel, ZMCLI_WebTxTask* out, int max, int* count,
                        ZMCLI_WebHookResult* result);
    int (*add_txtask)(void* context, const ZMCLI_WebTxTaskAdd* request, int* task_id, ZMCLI_WebHookResult* result);
    int (*remove_txtask)(void* context, const char* channel, int task_id, ZMCLI_WebHookResult* result);
    int (*list_routes)(void* context, const char* channel, ZMCLI_WebRoute* out, int max, int* count,
                       ZMCLI_WebHookResult* result);
    int (*add_route)(void* context, const ZMCLI_WebRouteAdd* request, int* route_id, ZMCLI_WebHookResult* result);
    int (*remove_route)(void* context, const char* channel, int route_id, ZMCLI_WebHookResult* result);
};
