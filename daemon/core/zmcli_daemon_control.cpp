/*
 * Gives the Web routes a way to check local control of a slot and to commit its configuration
 * through the arbiter. The check expires stale local claims by the monotonic clock before it asks
 * for write access, and a refusal is built from the channel's current owner and phase.
 */
#include "daemon/core/zmcli_daemon_control.h"

#include "daemon/core/zmcli_control_arbiter.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "platform/clock.h"

#include <cstdio>

bool daemon_web_require_local_control(int slot, DaemonControlRefusal* refusal) {
    ZMCLI_ControlArbiter* a = daemon_arbiter();
    zmcli_control_expire_local(a, static_cast<uint64_t>(zm::platform::monotonic_ms()));
    if (zmcli_control_check(a, slot, ZMCLI_CONTROL_REQUESTER_LOCAL, nullptr, ZMCLI_CONTROL_ACCESS_WRITE) ==
        ZMCLI_CONTROL_OK)
        return true;
    const ZMCLI_ControlChannel& c = a->channels[slot];
    const bool faulted = c.phase == ZMCLI_CONTROL_PHASE_FAULTED;
    // A faulted phase gets 503 and any other refusal gets 409, so a caller can tell a broken
    // channel from one that someone else holds.
    refusal->status = faulted ? 503 : 409;
    std::snprintf(refusal->code, sizeof refusal->code, "%s",
                  faulted ? "channel_control_faulted" : "channel_control_busy");
    std::snprintf(refusal->message, sizeof refusal->message, "channel %d control is busy (owner=%s, phase=%s)", slot,
                  zmcli_control_owner_name(static_cast<int>(c.owner)),
                  zmcli_control_phase_name(static_cast<int>(c.phase)));
    return false;
}

void daemon_commit_slot_configuration(int slot) { zmcli_control_commit_configuration(daemon_arbiter(), slot); }
