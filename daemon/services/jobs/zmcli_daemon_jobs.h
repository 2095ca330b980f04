// The daemon's long-lived workers and host jobs: host logging of chosen
// slots to an ASC or BLF file, host replay of a log onto one slot, the
// tester-present keep-alive and the XCP pump, their commands and the hooks
// the Web service drives them through. Each job exists once per daemon.
//
// Every job thread is joined by whoever stops it, and stopped before what it
// uses goes away: a slot's handle (close, reopen, restart, neutralisation;
// the logging job instead drops a closing slot's handle and waits for the
// channel), the broker and the library (daemon stop, SIGTERM).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zmapi/zmapi.h"

// One job's thread: started at most once at a time, asked to stop through
// its active flag (waits inside the body wake at once), joined by the stopper.
class DaemonWorker {
public:
    DaemonWorker() = default;
    ~DaemonWorker();
    DaemonWorker(const DaemonWorker&) = delete;
    DaemonWorker& operator=(const DaemonWorker&) = delete;

    // Runs body on a new thread. A previous thread is waited for (up to
    // bound_ms) and joined first; false when it has not ended by then, or the
    // thread could not be created.
    bool start(std::function<void(DaemonWorker&)> body, int bound_ms = 2500);
    // Clears the active flag and wakes the body. Does not wait.
    void request_stop();
    // request_stop, then waits up to bound_ms for the body to return and
    // joins it. True when no thread is left running.
    bool stop(int bound_ms = 2500);
    // Joins a thread whose body has returned (no wait otherwise).
    void reap();

    bool active() const { return active_.load(); }
    bool running() const { return running_.load(); }
    // Sleeps until the monotonic deadline or a stop request; returns active().
    bool wait_until_ns(int64_t deadline_ns);
    bool wait_ms(int64_t ms);

private:
    std::mutex control_;  // start, stop and reap from any thread, one at a time
    std::thread thread_;
    std::atomic<bool> active_{false};
    std::atomic<bool> running_{false};
    std::mutex mu_;
    std::condition_variable cv_;
};

// ---- status records ----

struct DaemonLoggingStatus {
    bool active;
    uint32_t channels;  // slot mask
    char path[1024];
    bool asc;
    int32_t duration;   // seconds, 0 = until stopped
    uint32_t elapsed_seconds;
    int32_t messages;
    uint64_t gaps;
    uint64_t dropped;
    uint64_t errors;
    char last_error[128];
};

struct DaemonReplayStatus {
    bool active;
    int32_t slot;
    char path[1024];
    double speed;
    bool loop;
    int32_t sent;
    int32_t errors;
    uint32_t elapsed_seconds;
    char last_error[128];
};

void daemon_logging_get_status(DaemonLoggingStatus* out);
void daemon_replay_get_status(DaemonReplayStatus* out);
// The calling thread sets errors + 1 and last_error (logging job).
void daemon_logging_set_error(const char* code);

// ---- commands (normalised words; the caller holds the command lock) ----

void daemon_logging_command(const std::vector<std::string>& args, bool json, char* reply, std::size_t capacity);
void daemon_replay_command(const std::vector<std::string>& args, bool json, char* reply, std::size_t capacity);

// ---- lifecycle ----

// At daemon start (with the accept loop): hooks registered with the slots,
// the XCP pump started when it has a body.
void daemon_jobs_reset();
// Stops and joins every job (each bounded). The caller holds the command
// lock (a command, e.g. reset-defaults or daemon stop): it is given up while
// a thread that takes it is joined, and taken again.
void daemon_stop_all_jobs();
// What runs now, one short description per job ("host logging to k.asc",
// "host replay of body.asc", "tester present on channel 0"), for the reply
// of a command that ends them (daemon restart).
std::vector<std::string> daemon_running_jobs();
// The same for a caller that does not hold the command lock (the daemon's
// way out after SIGTERM); the XCP pump ends too.
void daemon_stop_all_jobs_unlocked();
// A slot's handle is about to close: a replay job on it stops and its thread
// ends first; the logging job lets go of the handle at once and logs on when
// the channel is back (a slot closed for good ends its part); a
// tester-present job on it is deactivated (its thread leaves at its next
// turn of the command lock).
void daemon_jobs_slot_closing(int slot);
// A slot was neutralised: replay and tester-present on it stop.
void daemon_jobs_neutralize(int slot);

// ---- tester present (the exchange itself comes with the UDS commands) ----

struct DaemonTesterPresentConfig {
    int32_t channel;
    uint32_t request_id;
    uint32_t response_id;
    uint32_t isotp_flags;
    int32_t fd;
    int32_t padding;
    uint8_t padding_value;
    int32_t interval_ms;
    int32_t timeout_ms;
    int32_t suppress_positive;
};

struct DaemonTesterPresentStatus {
    bool active;
    bool running;
    DaemonTesterPresentConfig config;
    uint64_t sent, responses, failures;
    int64_t start_ms;
    int64_t last_ms;
    uint32_t last_status;
    int32_t last_nrc;  // -1 when none
};

// The slot an exchange goes to, read under the command lock: the handle is
// good while the slot's I/O generation stays the same. slot -1: the channel
// is not open. keep_going (may be null) turns false when the exchange should
// give up early (the job was stopped).
struct DaemonTesterPresentTarget {
    int32_t slot = -1;
    ZM_ChannelHandle handle = nullptr;
    uint64_t generation = 0;
    bool (*keep_going)() = nullptr;
};
// The target of a channel number (command lock held): that slot when open,
// else the first open slot with that port.
DaemonTesterPresentTarget daemon_tester_present_target(int channel);
// One exchange, run without the command lock (the body serialises with
// other UDS transfers itself): 0 or -1; *sent when the request went out,
// *positive for a positive response.
using DaemonTesterPresentBody = int (*)(const DaemonTesterPresentConfig& config,
                                        const DaemonTesterPresentTarget& target, bool* sent, bool* positive,
                                        uint32_t* status, int32_t* nrc);
void daemon_set_tester_present_body(DaemonTesterPresentBody body);
// 0 started, -1 already active, -2 the thread could not be started (the
// previous one has not ended).
int daemon_tester_present_start(const DaemonTesterPresentConfig& config);
// Stops and joins (bounded). holding_lock: the caller holds the command
// lock, which is released while joining.
bool daemon_tester_present_stop(bool holding_lock);
// Clears the active flag only: the thread ends after its exchange.
void daemon_tester_present_request_stop();
void daemon_tester_present_get_status(DaemonTesterPresentStatus* out);

// ---- XCP pump (the pump function comes with the XCP commands) ----

using DaemonXcpPumpBody = void (*)();
void daemon_set_xcp_pump_body(DaemonXcpPumpBody body);
// Started once with the accept loop; a no-op without a body.
bool daemon_xcp_pump_start();
bool daemon_xcp_pump_stop();
bool daemon_xcp_pump_running();
// Told (under the command lock) before a slot's handle closes for any
// reason, after the jobs on it: the XCP endpoint lets go of the slot.
void daemon_set_xcp_slot_closing(void (*closing)(int slot));

// ---- Web hooks (each takes the command lock) ----

struct DaemonWebActionResult {
    int32_t http_status;
    int32_t slot;  // -1 when none
    char code[64];
    char message[256];
};
void daemon_web_action_error(DaemonWebActionResult* result, int status, const char* code, const char* message);

struct DaemonWebLoggingRequest {
    const char* channels;     // comma-separated selectors
    const char* output_path;  // as the status shows it
    const char* format;       // "asc" or "blf"
    int32_t duration;         // seconds
    // A directory the caller has confined (>= 0): the file output_name is
    // created in it (the job keeps a duplicate), so a symlink swapped in
    // after the check is not followed. -1: output_path is opened as given.
    int32_t output_dir_fd = -1;
    const char* output_name = nullptr;
};
struct DaemonWebReplayRequest {
    const char* channel;
    const char* file_path;
    double speed;
    int32_t loop;
};
struct DaemonWebLoggingStatus {
    bool active;
    uint32_t channels;
    char path[1024];
    char format[8];
    int32_t duration;
    uint32_t elapsed_seconds;
    int32_t messages;
    uint64_t gaps, dropped, errors;
    char last_error[128];
};
struct DaemonWebReplayStatus {
    bool active;
    int32_t slot;
    char path[1024];
    bool loop;
    double speed;
    int32_t sent, errors;
    uint32_t elapsed_seconds;
    char last_error[128];
};

// Creates or truncates name in directory dir_fd for writing, never through a
// symlink (O_NOFOLLOW) and only as a regular file: the fd, or -1 with errno.
int daemon_web_open_log_output(int dir_fd, const char* name);

void daemon_web_fill_logging_status(DaemonWebLoggingStatus* out);
void daemon_web_fill_replay_status(DaemonWebReplayStatus* out);
int daemon_web_start_logging(const DaemonWebLoggingRequest* request, DaemonWebActionResult* result,
                             DaemonWebLoggingStatus* status);
int daemon_web_stop_logging(DaemonWebActionResult* result, DaemonWebLoggingStatus* status);
int daemon_web_get_logging(DaemonWebActionResult* result, DaemonWebLoggingStatus* status);
int daemon_web_start_replay(const DaemonWebReplayRequest* request, DaemonWebActionResult* result,
                            DaemonWebReplayStatus* status);
int daemon_web_stop_replay(DaemonWebActionResult* result, DaemonWebReplayStatus* status);
int daemon_web_get_replay(DaemonWebActionResult* result, DaemonWebReplayStatus* status);
