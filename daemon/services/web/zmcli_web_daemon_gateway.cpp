// The daemon's Web hooks for the gateway: start, stop and status over the
// gateway service, under the command lock as the daemon's own gateway
// command runs (its worker only ever tries the lock, so stopping it under
// the lock cannot wait on it; the release of a remote session needs it).
#include "daemon/services/web/zmcli_web_daemon_internal.h"

#include "daemon/services/gateway/zmcli_gateway.h"

#include <cstring>
#include <mutex>

namespace {

void copy_status(const ZMCLI_GatewaySnapshot& s, ZMCLI_WebGatewayStatus* out) {
    *out = ZMCLI_WebGatewayStatus{};
    out->running = s.running;
    std::snprintf(out->name, sizeof out->name, "%s", s.name);
    std::snprintf(out->target, sizeof out->target, "%s", s.target);
    std::snprintf(out->advertise, sizeof out->advertise, "%s", s.advertise);
    std::snprintf(out->session_owner, sizeof out->session_owner, "%s", s.session_owner);
    std::snprintf(out->session_owner_ipv4, sizeof out->session_owner_ipv4, "%s", s.session_owner_ipv4);
    out->channels = s.channels;
    out->local_to_remote = s.local_to_remote;
    out->remote_to_local = s.remote_to_local;
    out->dropped = s.dropped;
    out->errors = s.errors;
    out->session_claimed = s.session_claimed;
    out->claimed_channels = s.claimed_channels;
    out->session_expires_in_ms = s.session_expires_in_ms;
    out->config_generation = s.config_generation;
}

int status(void*, ZMCLI_WebGatewayStatus* out, ZMCLI_WebHookResult*) {
    ZMCLI_GatewaySnapshot s;
    {
        // The session and the channels' owners are the arbiter's.
        std::lock_guard<std::mutex> lk(daemon_command_mutex());
        zmcli_gateway_snapshot(&s);
    }
    copy_status(s, out);
    return 0;
}

int start(void*, const ZMCLI_WebGatewayStart* q, ZMCLI_WebGatewayStatus* out, ZMCLI_WebHookResult* r) {
    char message[256] = "";
    ZMCLI_GatewaySnapshot s;
    {
        std::lock_guard<std::mutex> lk(daemon_command_mutex());
        if (zmcli_gateway_start_typed(daemon_slots(), q->target, q->advertise[0] ? q->advertise : nullptr,
                                      q->name[0] ? q->name : nullptr, nullptr, 0, message, sizeof message) != 0) {
            if (zmcli_gateway_is_active())
                set_result(r, 409, "gateway_already_running", message);
            else if (std::strncmp(message, "failed to", 9) == 0)
                set_result(r, 503, "gateway_start_failed", message);
            else
                set_result(r, 400, "gateway_start_refused", message);
            return -1;
        }
        zmcli_gateway_snapshot(&s);
    }
    copy_status(s, out);
    return 0;
}

int stop(void*, ZMCLI_WebGatewayStatus* out, ZMCLI_WebHookResult* r) {
    ZMCLI_GatewaySnapshot s;
    {
        std::lock_guard<std::mutex> lk(daemon_command_mutex());
        if (!zmcli_gateway_is_active()) {
            set_result(r, 409, "gateway_not_running", "gateway is not running");
            return -1;
        }
        zmcli_gateway_snapshot(&s);
        zmcli_gateway_shutdown();
    }
    copy_status(s, out);
    out->running = 0;
    return 0;
}

} // namespace

void daemon_web_hooks_gateway(ZMCLI_WebBackend* b) {
    b->gateway.status = status;
    b->gateway.start = start;
    b->gateway.stop = stop;
}
