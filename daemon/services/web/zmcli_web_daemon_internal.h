// What the daemon's Web hooks share: filling a hook result, resolving a
// selector to an open slot, and the local control check before a change.
// The hooks of each resource group live in zmcli_web_daemon_<group>.cpp and
// are set into the backend by daemon_web_hooks_<group>.
#pragma once

#include "daemon/core/zmcli_daemon_core.h"
#include "daemon/services/web/zmcli_web.h"

#include <cstdio>

inline void set_result(ZMCLI_WebHookResult* r, int status, const char* code, const char* message) {
    if (!r)
        return;
    r->status = status;
    std::snprintf(r->code, sizeof r->code, "%s", code);
    std::snprintf(r->message, sizeof r->message, "%s", message);
}

// Under the command lock: the open slot a selector names ("" is slot 0),
// or -1.
inline int resolve_locked(const char* selector) {
    const int slot = selector[0] ? daemon_resolve_ch(selector) : 0;
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS || !daemon_slots()[slot].open)
        return -1;
    return slot;
}

// Under the command lock: true when a local requester may change the slot,
// else false with r filled (409 busy, 503 faulted).
inline bool web_local_control(int slot, ZMCLI_WebHookResult* r) {
    DaemonControlRefusal refusal{};
    if (daemon_web_require_local_control(slot, &refusal))
        return true;
    set_result(r, refusal.status, refusal.code, refusal.message);
    return false;
}

void daemon_web_hooks_channels(ZMCLI_WebBackend* b);
void daemon_web_hooks_tables(ZMCLI_WebBackend* b);
void daemon_web_hooks_host_jobs(ZMCLI_WebBackend* b);
void daemon_web_hooks_gateway(ZMCLI_WebBackend* b);
void daemon_web_hooks_devices(ZMCLI_WebBackend* b);
void daemon_web_hooks_services(ZMCLI_WebBackend* b);
void daemon_web_hooks_messages(ZMCLI_WebBackend* b);
