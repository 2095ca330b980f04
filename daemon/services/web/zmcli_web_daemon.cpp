/*
 * Handles the daemon's `web` command and builds the hook table the Web service calls into.
 * daemon_web_command dispatches on the action word. Start parses options into a ZMCLI_WebConfig
 * and hands it, with daemon_web_backend(), to zmcli_web_start. Stop checks zmcli_web_active and
 * calls zmcli_web_shutdown, and status formats zmcli_web_status as text or JSON.
 * daemon_web_backend zero-initializes the table and lets each resource group fill its own hooks;
 * hook_resolve_channel is the only hook defined here.
 */
#include "daemon/services/web/zmcli_web_daemon.h"
#include "daemon/services/web/zmcli_web_daemon_internal.h"

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli_json.h"
#include "base/zmcli_paths.h"
#include "base/zmcli_text.h"
#include "daemon/core/zmcli_daemon_core.h"
#include "platform/clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/services/web/zmcli_web_http.h"

namespace {

// Holds the daemon command lock across resolve_locked. A negative slot means the selector names no
// open channel; it is answered 404, and *slot is left negative.
int hook_resolve_channel(void*, const char* selector, int* slot, ZMCLI_WebHookResult* r) {
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    *slot = resolve_locked(selector);
    if (*slot < 0) {
        set_result(r, 404, "channel_not_found", "channel selector is not open in the daemon");
        return -1;
    }
    return 0;
}

bool starts(const std::string& a, const char* prefix, std::string* value) {
    const std::size_t n = std::strlen(prefix);
    if (a.compare(0, n, prefix) != 0)
        return false;
    *value = a.substr(n);
    return true;
}

// Options start at args[2], after the command word and the action. Length and path errors reply at
// once. Range errors in --listen and --history-capacity are only recorded in bad_range, so parsing
// continues: a later hard error still wins, and a later valid option does not clear an earlier
// range error.
void web_start(const std::vector<std::string>& args, bool json, char* reply, std::size_t capacity) {
    ZMCLI_WebConfig cfg;
    zmcli_web_config_init(&cfg);
    std::string v;
    const char* bad_range = nullptr;
    for (std::size_t i = 2; i < args.size(); i++) {
        const std::string& a = args[i];
        if (starts(a, "--listen=", &v)) {
            if (v.size() > 127) {
                zmcli_reply_printf(reply, capacity, "ERROR: Web listen endpoint is too long\n");
                return;
            }
            const std::size_t colon = v.rfind(':');
            const std::string host = colon == std::string::npos ? v : v.substr(0, colon);
            if (host.size() > 63) {
                zmcli_reply_printf(reply, capacity, "ERROR: Web listen address is too long\n");
                return;
            }
            std::snprintf(cfg.listen_host, sizeof cfg.listen_host, "%s", host.c_str());
            const std::string port = colon == std::string::npos ? "" : v.substr(colon + 1);
            char* end = nullptr;
            const long p = port.empty() ? 0 : std::strtol(port.c_str(), &end, 10);
            // strtol must consume the whole port text, so "80x" is rejected, as are 0 and 65536.
            if (port.empty() || !end || *end || p < 1 || p > 65535)
                bad_range = "invalid Web listen port; use --listen=<IPv4 address>:<port> with a port of 1..65535";
            else
                cfg.port = static_cast<int32_t>(p);
        } else if (starts(a, "--web-root=", &v)) {
            if (v.size() > 1023) {
                zmcli_reply_printf(reply, capacity, "ERROR: Web root path is too long\n");
                return;
            }
            // The client sends an absolute path (its own working directory
            // resolves a relative one); the daemon's would be a surprise.
            if (v.empty() || v[0] != '/') {
                zmcli_reply_printf(reply, capacity, "ERROR: Web root must be an absolute path: %s\n", v.c_str());
                return;
            }
            struct stat st {};
            // The directory must exist and be readable and searchable by the daemon's user, who
            // serves files from it.
            if (::stat(v.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(v.c_str(), R_OK | X_OK) != 0) {
                zmcli_reply_printf(reply, capacity, "ERROR: Web root is not a readable directory: %s\n", v.c_str());
                return;
            }
            std::snprintf(cfg.web_root, sizeof cfg.web_root, "%s", v.c_str());
        } else if (starts(a, "--token=", &v)) {
            // Only the length is checked here; the client's prepare step checks the characters.
            if (v.size() > ZMCLI_WEB_TOKEN_MAX) {
                zmcli_reply_printf(reply, capacity, "ERROR: Web token is too long (at most %zu characters)\n",
                                   ZMCLI_WEB_TOKEN_MAX);
                return;
            }
            std::snprintf(cfg.token, sizeof cfg.token, "%s", v.c_str());
        } else if (a == "--allow-insecure-http") {
            cfg.allow_insecure_http = 1;
        } else if (starts(a, "--history-capacity=", &v)) {
            char* end = nullptr;
            // An empty value yields -1 and leaves end null, so it is rejected. 0 is accepted and
            // stands for the default; any other value must lie in 128..1000000, so 100 fails and
            // 4096 passes.
            const long long n = v.empty() ? -1 : std::strtoll(v.c_str(), &end, 10);
            if (!end || *end || (n != 0 && n < 128) || n > 1000000)
                bad_range = "invalid Web history capacity; use 128..1000000 entries (0: the default 8192)";
            else
                cfg.history_capacity = static_cast<uint32_t>(n);
        } else if (a == "--format=json" || a == "--format=jsonl" || a == "--format=text") {
        } else {
            zmcli_reply_printf(reply, capacity, "ERROR: unknown Web start option\n");
            return;
        }
    }
    if (bad_range) {
        zmcli_reply_printf(reply, capacity, "ERROR: %s\n", bad_range);
        return;
    }
    // Without --web-root, the root is the directory holding the installed web/index.html resource,
    // found by cutting the resolved path at its last slash. If the resource cannot be resolved,
    // the root stays empty and is passed to zmcli_web_start that way.
    if (!cfg.web_root[0]) {
        char index[1024];
        if (zmcli_resolve_resource("web/index.html", index, sizeof index) == 0) {
            char* slash = std::strrchr(index, '/');
            if (slash)
                *slash = '\0';
            std::snprintf(cfg.web_root, sizeof cfg.web_root, "%s", index);
        }
    }
    const ZMCLI_WebBackend backend = daemon_web_backend();
    char error[256] = "";
    if (zmcli_web_start(&cfg, &backend, error, sizeof error) != 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: Web start failed: %s\n", error);
        return;
    }
    // The URL shows the host and port as parsed; without --listen they keep the values set by
    // zmcli_web_config_init.
    if (json)
        zmcli_reply_printf(reply, capacity, "{\"status\":\"ok\",\"state\":\"running\",\"url\":\"http://%s:%d/\"}\n",
                           cfg.listen_host, cfg.port);
    else
        zmcli_reply_printf(reply, capacity, "OK: Web server running at http://%s:%d/\n", cfg.listen_host, cfg.port);
}

void web_status(bool json, char* reply, std::size_t capacity) {
    ZMCLI_WebStatus s;
    zmcli_web_status(&s);
    const char* state = s.running ? "running" : "stopped";
    // Text output gives only the address, access mode, event and client counts besides the bounds,
    // while the JSON form carries every counter.
    if (!json) {
        if (!s.running)
            zmcli_reply_printf(reply, capacity,
                               "OK: Web server stopped (request timeout %u ms, ping every %u ms, pong within %u ms)\n",
                               s.request_timeout_ms, s.ping_interval_ms, s.pong_timeout_ms);
        else
            zmcli_reply_printf(reply, capacity,
                               "OK: Web server running at http://%s:%d/ access=%s events=%llu clients=%d "
                               "(request timeout %u ms, ping every %u ms, pong within %u ms)\n",
                               s.listen_host, s.port, s.access, static_cast<unsigned long long>(s.message_events),
                               s.clients, s.request_timeout_ms, s.ping_interval_ms, s.pong_timeout_ms);
        return;
    }
    ZMCLI_JsonWriter w;
    // The writer starts at 512 bytes and may grow to capacity minus 2, leaving room for the
    // newline and terminator the final reply adds. If it outgrows that, zmcli_json_writer_ok fails
    // and the capacity error is sent instead.
    if (zmcli_json_writer_init(&w, 512, capacity > 1 ? capacity - 2 : 1) != 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: unable to format Web status\n");
        return;
    }
    zmcli_json_writer_printf(&w, "{\"status\":\"ok\",\"state\":\"%s\",\"listen\":", state);
    char listen[96] = "";
    // The listen value is an empty string while the service is stopped.
    if (s.running)
        std::snprintf(listen, sizeof listen, "%s:%d", s.listen_host, s.port);
    zmcli_json_writer_string(&w, listen);
    // Who may use the service: "same-user" (loopback peers of the daemon's
    // user) or "token" (a bearer token on every API request).
    zmcli_json_writer_raw(&w, ",\"access\":");
    zmcli_json_writer_string(&w, s.access);
    zmcli_json_writer_raw(&w, ",\"web_root\":");
    zmcli_json_writer_string(&w, s.web_root);
    zmcli_json_writer_printf(&w,
                             ",\"requests\":%llu,\"errors\":%llu,\"message_events\":%llu,\"message_overwrites\":%llu,"
                             "\"clients\":%d,\"sse_clients\":%d,\"websocket_clients\":%d,\"refused_peers\":%llu,"
                             "\"request_timeout_ms\":%u,\"ping_interval_ms\":%u,\"pong_timeout_ms\":%u}",
                             static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.errors),
                             static_cast<unsigned long long>(s.message_events),
                             static_cast<unsigned long long>(s.message_overwrites), s.clients, s.sse_clients,
                             s.websocket_clients, static_cast<unsigned long long>(s.refused_peers),
                             s.request_timeout_ms, s.ping_interval_ms, s.pong_timeout_ms);
    if (!zmcli_json_writer_ok(&w))
        zmcli_reply_printf(reply, capacity, "ERROR: Web status exceeds response capacity\n");
    else
        zmcli_reply_printf(reply, capacity, "%s\n", zmcli_json_writer_data(&w));
    zmcli_json_writer_free(&w);
}

} // namespace

ZMCLI_WebBackend daemon_web_backend() {
    // Value-initialized, so any hook left unset by the group functions is null and its routes
    // answer 503.
    ZMCLI_WebBackend b{};
    b.resolve_channel = hook_resolve_channel;
    // Loopback peers are checked with the daemon's own IPC owner check, which the service requires
    // when no token is configured.
    b.peer_allowed = zmcli_daemon_peer_allowed;
    daemon_web_hooks_channels(&b);
    daemon_web_hooks_tables(&b);
    daemon_web_hooks_host_jobs(&b);
    daemon_web_hooks_gateway(&b);
    daemon_web_hooks_devices(&b);
    daemon_web_hooks_services(&b);
    daemon_web_hooks_messages(&b);
    return b;
}

void daemon_web_command(const std::vector<std::string>& args, bool json, char* reply, std::size_t capacity) {
    // A missing action becomes the empty string and falls through to the usage error.
    const std::string action = args.size() > 1 ? args[1] : "";
    if (action == "start") {
        web_start(args, json, reply, capacity);
    } else if (action == "stop") {
        // Runs off the command lock: the clients being joined may be waiting
        // for it in a hook.
        if (!zmcli_web_active()) {
            zmcli_reply_printf(reply, capacity, "ERROR: Web server is not running\n");
            return;
        }
        // zmcli_web_active also counts an instance that is stopped but not yet shut down, so stop
        // releases that one too.
        zmcli_web_shutdown();
        zmcli_reply_printf(reply, capacity,
                           json ? "{\"status\":\"ok\",\"state\":\"stopped\"}\n" : "OK: Web server stopped\n");
    } else if (action == "status") {
        web_status(json, reply, capacity);
    } else {
        zmcli_reply_printf(reply, capacity, "ERROR: web requires start, stop, or status\n");
    }
}
