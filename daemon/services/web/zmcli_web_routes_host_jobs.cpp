// Logging and replay jobs (/api/v1/logging, /api/v1/replay), with their paths confined to the daemon's start directory.
#include "daemon/services/web/zmcli_web_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace zm::web::detail {

namespace {

// Serves start, stop and status for the logging and replay jobs. Each start route checks its JSON
// body field by field. It then confines the requested path to the working directory and copies the
// values into a fixed-size backend request. Finally it calls one g.backend.host_jobs hook and
// renders the returned status with send_logging or send_replay. Body errors are 400 naming the
// field, path outcomes map to 403, 422 or 400, a missing hook gives a retryable 503, and a failing
// hook goes through hook_error_or with a 500 fallback.
const char kLoggingBad[] =
    "logging start requires channels, output_path, optional asc/blf format, and non-negative duration_sec";
const char kReplayBad[] = "replay start requires channel, file_path, optional speed, and optional loop";

// Shared 503 answer, marked retryable, used for any absent host_jobs hook.
int unavailable(int fd) { return api_error(fd, 503, "backend_unavailable", "daemon backend is unavailable", true); }

// Copies with truncation to size-1 characters plus a terminating NUL.
void copy(char* out, std::size_t size, const std::string& text) { std::snprintf(out, size, "%s", text.c_str()); }

// Text fields go through the string writer for escaping; numbers go through printf, with 64-bit
// counters cast for %llu.
int send_logging(int fd, int status, const ZMCLI_WebLoggingStatus& s) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 512, 8192);
    zmcli_json_writer_printf(&w, "{\"status\":\"ok\",\"logging\":{\"state\":\"%s\",\"channel_mask\":%u,\"output_path\":",
                             s.active ? "running" : "stopped", s.channel_mask);
    zmcli_json_writer_string(&w, s.output_path);
    zmcli_json_writer_raw(&w, ",\"format\":");
    zmcli_json_writer_string(&w, s.format);
    zmcli_json_writer_printf(&w,
                             ",\"duration_sec\":%d,\"elapsed_sec\":%u,\"message_count\":%llu,\"gaps\":%llu,"
                             "\"dropped\":%llu,\"errors\":%llu,\"last_error\":",
                             s.duration_sec, s.elapsed_sec, static_cast<unsigned long long>(s.message_count),
                             static_cast<unsigned long long>(s.gaps), static_cast<unsigned long long>(s.dropped),
                             static_cast<unsigned long long>(s.errors));
    zmcli_json_writer_string(&w, s.last_error);
    zmcli_json_writer_raw(&w, "}}");
    const int rc = send_json(fd, status, w);
    zmcli_json_writer_free(&w);
    return rc;
}

int send_replay(int fd, int status, const ZMCLI_WebReplayStatus& s) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 512, 8192);
    zmcli_json_writer_printf(&w, "{\"status\":\"ok\",\"replay\":{\"state\":\"%s\",\"channel_slot\":%d,\"file_path\":",
                             s.active ? "running" : "stopped", s.channel_slot);
    zmcli_json_writer_string(&w, s.file_path);
    // %.17g prints enough digits for the double to read back as the same value, e.g. 1.5 prints as
    // 1.5 and 0.1 as 0.10000000000000001.
    zmcli_json_writer_printf(&w, ",\"speed\":%.17g,\"loop\":%s,\"sent\":%llu,\"errors\":%llu,\"elapsed_sec\":%u,"
                                 "\"last_error\":",
                             s.speed, s.loop ? "true" : "false", static_cast<unsigned long long>(s.sent),
                             static_cast<unsigned long long>(s.errors), s.elapsed_sec);
    zmcli_json_writer_string(&w, s.last_error);
    zmcli_json_writer_raw(&w, "}}");
    const int rc = send_json(fd, status, w);
    zmcli_json_writer_free(&w);
    return rc;
}

} // namespace

int route_logging_status(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    if (!g.backend.host_jobs.logging_status)
        return unavailable(fd);
    ZMCLI_WebLoggingStatus s{};
    ZMCLI_WebHookResult r{};
    if (g.backend.host_jobs.logging_status(g.backend.context, &s, &r) != 0)
        return hook_error_or(fd, r, 500, "logging_status_failed", "logging status failed");
    return send_logging(fd, 200, s);
}

// Order is body fields, then path confinement, then size checks, and only then the hook; each
// failure names the field at fault.
int route_logging_start(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    JsonBody body;
    if (!body.parse(req.body))
        return api_error(fd, 400, "invalid_logging_request", kLoggingBad);
    // format starts as asc and keeps that value when the field is absent; duration stays 0 when
    // absent.
    std::string channels, output, format = "asc";
    uint64_t duration = 0;
    // channels is required, non-empty and bounded to 255 characters; its text is passed on as
    // given.
    if (body.str("channels", &channels, 255) != JsonBody::Ok || channels.empty())
        return api_error(fd, 400, "invalid_logging_request", kLoggingBad, false, "channels");
    if (body.str("output_path", &output, 1023) != JsonBody::Ok || output.empty())
        return api_error(fd, 400, "invalid_logging_request", kLoggingBad, false, "output_path");
    // Only asc or blf pass; the 7-character bound keeps anything longer from reaching the
    // comparison.
    const JsonBody::Get f = body.str("format", &format, 7);
    if (f == JsonBody::Bad || (format != "asc" && format != "blf"))
        return api_error(fd, 400, "invalid_logging_request", kLoggingBad, false, "format");
    // Bounding to 0..INT32_MAX lets the int32_t cast below keep the value exactly.
    if (body.u64("duration_sec", &duration, 0, INT32_MAX) == JsonBody::Bad)
        return api_error(fd, 400, "invalid_logging_request", kLoggingBad, false, "duration_sec");

    ConfinedOutput out;
    // confine_output yields a path, a directory descriptor and a file name; the outcome picks the
    // answer: outside the directory 403, a missing parent 422, not regular or invalid 400.
    switch (confine_output(output, &out)) {
    case Confine::Ok:
        break;
    case Confine::Forbidden:
        return api_error(fd, 403, "logging_path_forbidden",
                         "logging output must remain inside the ZMCLI project working directory", false,
                         "output_path");
    case Confine::NotFound:
        return api_error(fd, 422, "logging_parent_not_found", "logging output parent directory does not exist", false,
                         "output_path");
    case Confine::NotRegular:
    case Confine::Invalid:
        return api_error(fd, 400, "invalid_logging_request", kLoggingBad, false, "output_path");
    }
    // A path or name that would not fit its fixed request array with the NUL gets the same 422 as
    // a missing parent, instead of being truncated by copy.
    if (out.path.size() >= sizeof ZMCLI_WebLoggingStart{}.output_path ||
        out.name.size() >= sizeof ZMCLI_WebLoggingStart{}.output_name)
        return api_error(fd, 422, "logging_parent_not_found", "logging output parent directory does not exist", false,
                         "output_path");
    if (!g.backend.host_jobs.logging_start)
        return unavailable(fd);
    ZMCLI_WebLoggingStart q{};
    copy(q.channels, sizeof q.channels, channels);
    copy(q.output_path, sizeof q.output_path, out.path);
    // The backend gets the directory descriptor and file name alongside the resolved path.
    q.output_dir_fd = out.dir_fd;
    copy(q.output_name, sizeof q.output_name, out.name);
    copy(q.format, sizeof q.format, format);
    q.duration_sec = static_cast<int32_t>(duration);
    ZMCLI_WebLoggingStatus s{};
    ZMCLI_WebHookResult r{};
    if (g.backend.host_jobs.logging_start(g.backend.context, &q, &s, &r) != 0)
        return hook_error_or(fd, r, 500, "logging_start_failed", "logging start failed");
    return send_logging(fd, 201, s);
}

int route_logging_stop(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    if (!g.backend.host_jobs.logging_stop)
        return unavailable(fd);
    ZMCLI_WebLoggingStatus s{};
    ZMCLI_WebHookResult r{};
    if (g.backend.host_jobs.logging_stop(g.backend.context, &s, &r) != 0)
        return hook_error_or(fd, r, 500, "logging_stop_failed", "logging stop failed");
    return send_logging(fd, 200, s);
}

int route_replay_status(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    if (!g.backend.host_jobs.replay_status)
        return unavailable(fd);
    ZMCLI_WebReplayStatus s{};
    ZMCLI_WebHookResult r{};
    if (g.backend.host_jobs.replay_status(g.backend.context, &s, &r) != 0)
        return hook_error_or(fd, r, 500, "replay_status_failed", "replay status failed");
    return send_replay(fd, 200, s);
}

// Same sequence as logging start, but the input must already exist as a regular file inside the
// working directory.
int route_replay_start(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    JsonBody body;
    if (!body.parse(req.body))
        return api_error(fd, 400, "invalid_replay_request", kReplayBad);
    std::string channel, file;
    double speed = 1.0;
    bool loop = false;
    // channel is required, up to 127 characters, and may be empty.
    if (body.str("channel", &channel, 127) != JsonBody::Ok)
        return api_error(fd, 400, "invalid_replay_request", kReplayBad, false, "channel");
    if (body.str("file_path", &file, 1023) != JsonBody::Ok || file.empty())
        return api_error(fd, 400, "invalid_replay_request", kReplayBad, false, "file_path");
    // The rate factor the replay engine accepts.
    if (body.number("speed", &speed, 0.0, 100.0) == JsonBody::Bad || !(speed > 0.0))
        return api_error(fd, 400, "invalid_replay_request", kReplayBad, false, "speed");
    if (body.boolean("loop", &loop) == JsonBody::Bad)
        return api_error(fd, 400, "invalid_replay_request", kReplayBad, false, "loop");

    std::string resolved;
    // Each confine_input outcome has its own code, so a missing file, a non-regular file and a
    // path outside the directory are told apart.
    switch (confine_input(file, &resolved)) {
    case Confine::Ok:
        break;
    case Confine::NotFound:
        return api_error(fd, 422, "replay_file_not_found", "replay input file does not exist", false, "file_path");
    case Confine::NotRegular:
        return api_error(fd, 422, "replay_file_not_regular", "replay input must be a regular file", false,
                         "file_path");
    case Confine::Forbidden:
        return api_error(fd, 403, "replay_path_forbidden",
                         "replay input must remain inside the ZMCLI project working directory", false, "file_path");
    case Confine::Invalid:
        return api_error(fd, 400, "invalid_replay_request", kReplayBad, false, "file_path");
    }
    // A resolved path too long for file_path with its NUL is answered as not found rather than
    // truncated.
    if (resolved.size() >= sizeof ZMCLI_WebReplayStart{}.file_path)
        return api_error(fd, 422, "replay_file_not_found", "replay input file does not exist", false, "file_path");
    if (!g.backend.host_jobs.replay_start)
        return unavailable(fd);
    ZMCLI_WebReplayStart q{};
    copy(q.channel, sizeof q.channel, channel);
    copy(q.file_path, sizeof q.file_path, resolved);
    q.speed = speed;
    // loop travels to the backend as an integer flag, 1 or 0.
    q.loop = loop ? 1 : 0;
    ZMCLI_WebReplayStatus s{};
    ZMCLI_WebHookResult r{};
    if (g.backend.host_jobs.replay_start(g.backend.context, &q, &s, &r) != 0)
        return hook_error_or(fd, r, 500, "replay_start_failed", "replay start failed");
    // Start answers 201, status and stop 200, each with the job status the hook returned.
    return send_replay(fd, 201, s);
}

int route_replay_stop(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    if (!g.backend.host_jobs.replay_stop)
        return unavailable(fd);
    ZMCLI_WebReplayStatus s{};
    ZMCLI_WebHookResult r{};
    if (g.backend.host_jobs.replay_stop(g.backend.context, &s, &r) != 0)
        return hook_error_or(fd, r, 500, "replay_stop_failed", "replay stop failed");
    return send_replay(fd, 200, s);
}

} // namespace zm::web::detail
