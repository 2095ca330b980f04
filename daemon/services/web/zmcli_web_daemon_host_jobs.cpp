// The daemon's Web hooks for host jobs: the typed Web requests become the
// jobs' own Web calls (each takes the command lock itself).
#include "daemon/services/web/zmcli_web_daemon_internal.h"

#include "daemon/services/jobs/zmcli_daemon_jobs.h"

#include <cstdio>
#include <cstring>

namespace {

// A null text is written as an empty string, and longer text is cut to the field's size.
void copy(char* out, std::size_t size, const char* text) { std::snprintf(out, size, "%s", text ? text : ""); }

// The job's own code and message are passed through unchanged, and an HTTP status of 0 becomes
// 500.
int fail(const DaemonWebActionResult& a, ZMCLI_WebHookResult* r) {
    set_result(r, a.http_status ? a.http_status : 500, a.code, a.message);
    return -1;
}

// A null output is ignored. Every field is zeroed first, and a negative message count is reported
// as 0.
void logging_out(const DaemonWebLoggingStatus& s, ZMCLI_WebLoggingStatus* out) {
    if (!out)
        return;
    std::memset(out, 0, sizeof *out);
    out->active = s.active ? 1 : 0;
    out->channel_mask = s.channels;
    copy(out->output_path, sizeof out->output_path, s.path);
    copy(out->format, sizeof out->format, s.format);
    out->duration_sec = s.duration;
    out->elapsed_sec = s.elapsed_seconds;
    out->message_count = s.messages > 0 ? static_cast<uint64_t>(s.messages) : 0;
    out->gaps = s.gaps;
    out->dropped = s.dropped;
    out->errors = s.errors;
    copy(out->last_error, sizeof out->last_error, s.last_error);
}

void replay_out(const DaemonWebReplayStatus& s, ZMCLI_WebReplayStatus* out) {
    if (!out)
        return;
    std::memset(out, 0, sizeof *out);
    out->active = s.active ? 1 : 0;
    out->channel_slot = s.slot;
    copy(out->file_path, sizeof out->file_path, s.path);
    out->speed = s.speed;
    out->loop = s.loop ? 1 : 0;
    // Negative sent and error counts are reported as 0, because the output fields are unsigned.
    out->sent = s.sent > 0 ? static_cast<uint64_t>(s.sent) : 0;
    out->errors = s.errors > 0 ? static_cast<uint64_t>(s.errors) : 0;
    out->elapsed_sec = s.elapsed_seconds;
    copy(out->last_error, sizeof out->last_error, s.last_error);
}

// A directory descriptor is passed on only when it is 0 or more, together with the file name.
// Otherwise only the path form given in the initializer is used.
int logging_start(void*, const ZMCLI_WebLoggingStart* q, ZMCLI_WebLoggingStatus* out, ZMCLI_WebHookResult* r) {
    DaemonWebLoggingRequest req{q->channels, q->output_path, q->format, q->duration_sec};
    if (q->output_dir_fd >= 0) {
        req.output_dir_fd = q->output_dir_fd;
        req.output_name = q->output_name;
    }
    DaemonWebActionResult a{};
    DaemonWebLoggingStatus st{};
    if (daemon_web_start_logging(&req, &a, &st) != 0)
        return fail(a, r);
    logging_out(st, out);
    return 0;
}

// Stop and status use the same pattern as start: a zeroed action result and status, a failure
// mapped by fail, and the status copied out on success.
int logging_stop(void*, ZMCLI_WebLoggingStatus* out, ZMCLI_WebHookResult* r) {
    DaemonWebActionResult a{};
    DaemonWebLoggingStatus st{};
    if (daemon_web_stop_logging(&a, &st) != 0)
        return fail(a, r);
    logging_out(st, out);
    return 0;
}

int logging_status(void*, ZMCLI_WebLoggingStatus* out, ZMCLI_WebHookResult* r) {
    DaemonWebActionResult a{};
    DaemonWebLoggingStatus st{};
    if (daemon_web_get_logging(&a, &st) != 0)
        return fail(a, r);
    logging_out(st, out);
    return 0;
}

// The Web request's fields map one to one onto the job request. The job itself takes the command
// lock.
int replay_start(void*, const ZMCLI_WebReplayStart* q, ZMCLI_WebReplayStatus* out, ZMCLI_WebHookResult* r) {
    const DaemonWebReplayRequest req{q->channel, q->file_path, q->speed, q->loop};
    DaemonWebActionResult a{};
    DaemonWebReplayStatus st{};
    if (daemon_web_start_replay(&req, &a, &st) != 0)
        return fail(a, r);
    replay_out(st, out);
    return 0;
}

int replay_stop(void*, ZMCLI_WebReplayStatus* out, ZMCLI_WebHookResult* r) {
    DaemonWebActionResult a{};
    DaemonWebReplayStatus st{};
    if (daemon_web_stop_replay(&a, &st) != 0)
        return fail(a, r);
    replay_out(st, out);
    return 0;
}

int replay_status(void*, ZMCLI_WebReplayStatus* out, ZMCLI_WebHookResult* r) {
    DaemonWebActionResult a{};
    DaemonWebReplayStatus st{};
    if (daemon_web_get_replay(&a, &st) != 0)
        return fail(a, r);
    replay_out(st, out);
    return 0;
}

} // namespace

// Sets all six host-job hooks in the backend.
void daemon_web_hooks_host_jobs(ZMCLI_WebBackend* b) {
    b->host_jobs.logging_start = logging_start;
    b->host_jobs.logging_stop = logging_stop;
    b->host_jobs.logging_status = logging_status;
    b->host_jobs.replay_start = replay_start;
    b->host_jobs.replay_stop = replay_stop;
    b->host_jobs.replay_status = replay_status;
}
