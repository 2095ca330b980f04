// Web backend hooks: logging and replay jobs. Every hook returns 0 on
// success, -1 with its ZMCLI_WebHookResult filled, and takes the daemon
// command lock itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZMCLI_WebHookResult;

// A logging start whose output the route has confined: the file output_name
// is created in the directory output_dir_fd (the hook keeps its own copy of
// the descriptor; the route closes its own).
struct ZMCLI_WebLoggingStart {
    char channels[256];     // comma-separated selectors
    char output_path[1024]; // canonical directory, "/", name (for the status)
    int32_t output_dir_fd;
    char output_name[256];
    char format[8];         // "asc" or "blf"
    int32_t duration_sec;   // 0 = until stopped
};

struct ZMCLI_WebLoggingStatus {
    int32_t active;
    uint32_t channel_mask;
    char output_path[1024];
    char format[8];
    int32_t duration_sec;
    uint32_t elapsed_sec;
    uint64_t message_count;
    uint64_t gaps;
    uint64_t dropped;
    uint64_t errors;
    char last_error[128];
};

// A replay start; file_path is the canonical input the route confined.
struct ZMCLI_WebReplayStart {
    char channel[128];
    char file_path[1024];
    double speed;
    int32_t loop;
};

struct ZMCLI_WebReplayStatus {
    int32_t active;
    int32_t channel_slot;
    char file_path[1024];
    double speed;
    int32_t loop;
    uint64_t sent;
    uint64_t errors;
    uint32_t elapsed_sec;
    char last_error[128];
};

struct ZMCLI_WebHostJobHooks {
    // Start answers the job's status after the start; stop after the stop.
    int (*logging_start)(void* context, const ZMCLI_WebLoggingStart* request, ZMCLI_WebLoggingStatus* status,
                         ZMCLI_WebHookResult* result);
    int (*logging_stop)(void* context, ZMCLI_WebLoggingStatus* status, ZMCLI_WebHookResult* result);
    int (*logging_status)(void* context, ZMCLI_WebLoggingStatus* status, ZMCLI_WebHookResult* result);
    int (*replay_start)(void* context, const ZMCLI_WebReplayStart* request, ZMCLI_WebReplayStatus* status,
                        ZMCLI_WebHookResult* result);
    int (*replay_stop)(void* context, ZMCLI_WebReplayStatus* status, ZMCLI_WebHookResult* result);
    int (*replay_status)(void* context, ZMCLI_WebReplayStatus* status, ZMCLI_WebHookResult* result);
};
