/*
 * Arbitrates write access to a fixed array of control channels between local callers, who share
 * one undistinguished local owner, and at most one remote session. All state lives in a
 * caller-owned ZMCLI_ControlArbiter passed by pointer. Local claims take a slot list
 * all-or-nothing with a time lease. A remote session opens with a client key and 16-byte session
 * id, is renewed by heartbeats, and claims channels one slot at a time. Ending a session takes
 * three steps: begin_remote_release or expire marks its channels neutralizing and returns a slot
 * mask, complete_remote_channel_release settles each slot, and finish_remote_release clears the
 * session.
 */
#include "daemon/core/zmcli_control_arbiter.h"

#include <cstring>

namespace {

bool same_session(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 16) == 0; }

bool session_matches(const ZMCLI_ControlArbiter* a, uint32_t client_key, const uint8_t* session_id) {
    return a->session.active && a->session.client_key == client_key && same_session(a->session.session_id, session_id);
}

bool owned_by_session(const ZMCLI_ControlChannel& c, const uint8_t* session_id) {
    return c.owner == ZMCLI_CONTROL_OWNER_REMOTE && same_session(c.session_id, session_id);
}

// Faulted and disconnected channels refuse every access, reads included.
bool unusable(const ZMCLI_ControlChannel& c) {
    return c.phase == ZMCLI_CONTROL_PHASE_FAULTED || c.phase == ZMCLI_CONTROL_PHASE_DISCONNECTED;
}

// Shared validation of a slot list: count 1..32, every slot < 32, no duplicates.
bool valid_slot_list(const int* slots, int count) {
    if (!slots || count < 1 || count > ZMCLI_CONTROL_SLOTS)
        return false;
    // A 32-bit mask records slots already seen, so {2, 5, 2} fails when bit 2 is found set.
    uint32_t seen = 0;
    for (int i = 0; i < count; i++) {
        if (slots[i] < 0 || slots[i] >= ZMCLI_CONTROL_SLOTS)
            return false;
        uint32_t bit = 1u << slots[i];
        if (seen & bit)
            return false;
        seen |= bit;
    }
    return true;
}

// Only ownership is dropped; phase and config_generation stay as they are.
void clear_owner(ZMCLI_ControlChannel& c) {
    c.owner = ZMCLI_CONTROL_OWNER_NONE;
    c.local_expires_ms = 0;
    std::memset(c.session_id, 0, sizeof(c.session_id));
}

} // namespace

void zmcli_control_arbiter_init(ZMCLI_ControlArbiter* a) {
    if (a)
        std::memset(a, 0, sizeof(*a));
}

// Reads pass on any usable channel. A write also needs a phase other than closing or neutralizing,
// and an owner that is none, local for a local requester, or the same session id for a remote one.
// Configuring does not block a write here, and a remote owner is matched by session id alone.
int zmcli_control_check(const ZMCLI_ControlArbiter* a, int slot, int requester, const uint8_t* session_id,
                        int access) {
    if (!a || slot < 0 || slot >= ZMCLI_CONTROL_SLOTS ||
        (requester != ZMCLI_CONTROL_REQUESTER_LOCAL && requester != ZMCLI_CONTROL_REQUESTER_REMOTE) || access < 0 ||
        access > ZMCLI_CONTROL_ACCESS_WRITE)
        return ZMCLI_CONTROL_INVALID;
    const ZMCLI_ControlChannel& c = a->channels[slot];
    if (unusable(c))
        return ZMCLI_CONTROL_FAULTED;
    if (access != ZMCLI_CONTROL_ACCESS_WRITE)
        return ZMCLI_CONTROL_OK;
    if (c.phase == ZMCLI_CONTROL_PHASE_CLOSING || c.phase == ZMCLI_CONTROL_PHASE_NEUTRALIZING)
        return ZMCLI_CONTROL_BUSY;
    switch (c.owner) {
    case ZMCLI_CONTROL_OWNER_NONE:
        return ZMCLI_CONTROL_OK;
    case ZMCLI_CONTROL_OWNER_LOCAL:
        return requester == ZMCLI_CONTROL_REQUESTER_LOCAL ? ZMCLI_CONTROL_OK : ZMCLI_CONTROL_BUSY;
    default:
        return (requester == ZMCLI_CONTROL_REQUESTER_REMOTE && session_id && same_session(c.session_id, session_id))
                   ? ZMCLI_CONTROL_OK
                   : ZMCLI_CONTROL_BUSY;
    }
}

int zmcli_control_claim_local(ZMCLI_ControlArbiter* a, const int* slots, int count, uint64_t now_ms,
                              uint32_t lease_ms, int* failing_slot) {
    if (failing_slot)
        *failing_slot = -1;
    if (!a || !valid_slot_list(slots, count) || lease_ms == 0)
        return ZMCLI_CONTROL_INVALID;
    // Every slot is checked before any is changed, so a failure leaves all channels untouched and
    // reports the first failing slot in list order. A slot already held locally passes and gets a
    // new lease; now 1000 with lease 500 expires at 1500.
    for (int i = 0; i < count; i++) {
        const ZMCLI_ControlChannel& c = a->channels[slots[i]];
        int result = ZMCLI_CONTROL_OK;
        if (unusable(c))
            result = ZMCLI_CONTROL_FAULTED;
        else if (c.phase != ZMCLI_CONTROL_PHASE_ACTIVE || c.owner == ZMCLI_CONTROL_OWNER_REMOTE)
            result = ZMCLI_CONTROL_BUSY;
        if (result != ZMCLI_CONTROL_OK) {
            if (failing_slot)
                *failing_slot = slots[i];
            return result;
        }
    }
    for (int i = 0; i < count; i++) {
        ZMCLI_ControlChannel& c = a->channels[slots[i]];
        c.owner = ZMCLI_CONTROL_OWNER_LOCAL;
        c.local_expires_ms = now_ms + lease_ms;
        std::memset(c.session_id, 0, sizeof(c.session_id));
    }
    return ZMCLI_CONTROL_OK;
}

int zmcli_control_release_local(ZMCLI_ControlArbiter* a, const int* slots, int count, int* failing_slot) {
    if (failing_slot)
        *failing_slot = -1;
    if (!a || !valid_slot_list(slots, count))
        return ZMCLI_CONTROL_INVALID;
    // Same two-pass rule: if any listed slot is not held locally, NOT_OWNER returns before
    // anything is cleared.
    for (int i = 0; i < count; i++) {
        if (a->channels[slots[i]].owner != ZMCLI_CONTROL_OWNER_LOCAL) {
            if (failing_slot)
                *failing_slot = slots[i];
            return ZMCLI_CONTROL_NOT_OWNER;
        }
    }
    for (int i = 0; i < count; i++)
        clear_owner(a->channels[slots[i]]);
    return ZMCLI_CONTROL_OK;
}

void zmcli_control_expire_local(ZMCLI_ControlArbiter* a, uint64_t now_ms) {
    if (!a)
        return;
    for (ZMCLI_ControlChannel& c : a->channels) {
        // A lease ends when its expiry is at or before now_ms, so the 1500 expiry above clears at
        // 1500. An expiry of 0 never ends.
        if (c.owner == ZMCLI_CONTROL_OWNER_LOCAL && c.local_expires_ms != 0 && c.local_expires_ms <= now_ms)
            clear_owner(c);
    }
}

int zmcli_control_claim_remote_session(ZMCLI_ControlArbiter* a, uint32_t client_key, const char* name,
                                       const uint8_t* session_id, uint64_t now_ms, uint32_t lease_ms) {
    if (!a || client_key == 0 || !session_id || lease_ms == 0)
        return ZMCLI_CONTROL_INVALID;
    ZMCLI_ControlSession& s = a->session;
    // A matching active session is renewed with the new lease_ms but keeps its name; a different
    // key or id gets BUSY. A new name is cut one byte short so the zeroed record keeps its
    // terminator.
    if (s.active) {
        if (!session_matches(a, client_key, session_id))
            return ZMCLI_CONTROL_BUSY;
    } else {
        std::memset(&s, 0, sizeof(s));
        s.active = 1;
        std::memcpy(s.session_id, session_id, sizeof(s.session_id));
        s.client_key = client_key;
        if (name)
            std::strncpy(s.name, name, sizeof(s.name) - 1);
    }
    s.lease_ms = lease_ms;
    s.expires_ms = now_ms + lease_ms;
    return ZMCLI_CONTROL_OK;
}

int zmcli_control_heartbeat_remote_session(ZMCLI_ControlArbiter* a, uint32_t client_key, const uint8_t* session_id,
                                           uint64_t now_ms) {
    if (!a || client_key == 0 || !session_id)
        return ZMCLI_CONTROL_INVALID;
    // Renewal uses the stored lease_ms and depends only on session_matches, not on expires_ms.
    if (!session_matches(a, client_key, session_id))
        return ZMCLI_CONTROL_STALE_SESSION;
    a->session.expires_ms = now_ms + a->session.lease_ms;
    return ZMCLI_CONTROL_OK;
}

int zmcli_control_claim_remote_channel(ZMCLI_ControlArbiter* a, int slot, const uint8_t* session_id) {
    if (!a || !session_id || slot < 0 || slot >= ZMCLI_CONTROL_SLOTS)
        return ZMCLI_CONTROL_INVALID;
    // Only the session id is compared here, not the client key.
    if (!a->session.active || !same_session(a->session.session_id, session_id))
        return ZMCLI_CONTROL_STALE_SESSION;
    int result = zmcli_control_check(a, slot, ZMCLI_CONTROL_REQUESTER_REMOTE, session_id, ZMCLI_CONTROL_ACCESS_WRITE);
    if (result != ZMCLI_CONTROL_OK)
        return result;
    ZMCLI_ControlChannel& c = a->channels[slot];
    // Re-claiming a channel this session already holds changes nothing; the check above has
    // already refused channels held locally or by another session.
    if (c.owner == ZMCLI_CONTROL_OWNER_REMOTE)
        return ZMCLI_CONTROL_OK;
    c.owner = ZMCLI_CONTROL_OWNER_REMOTE;
    c.local_expires_ms = 0;
    std::memcpy(c.session_id, session_id, sizeof(c.session_id));
    return ZMCLI_CONTROL_OK;
}

int zmcli_control_begin_remote_release(ZMCLI_ControlArbiter* a, uint32_t client_key, const uint8_t* session_id,
                                       uint32_t* slot_mask) {
    // Cleared before validation, so it reads 0 after any failure. Channels held at slots 0 and 3
    // give mask 0x9.
    if (slot_mask)
        *slot_mask = 0;
    if (!a || client_key == 0 || !session_id || !slot_mask)
        return ZMCLI_CONTROL_INVALID;
    if (!session_matches(a, client_key, session_id))
        return ZMCLI_CONTROL_STALE_SESSION;
    for (int i = 0; i < ZMCLI_CONTROL_SLOTS; i++) {
        ZMCLI_ControlChannel& c = a->channels[i];
        if (owned_by_session(c, session_id)) {
            c.phase = ZMCLI_CONTROL_PHASE_NEUTRALIZING;
            *slot_mask |= 1u << i;
        }
    }
    return ZMCLI_CONTROL_OK;
}

int zmcli_control_complete_remote_channel_release(ZMCLI_ControlArbiter* a, int slot, const uint8_t* session_id,
                                                  int success, int32_t status) {
    if (!a || !session_id || slot < 0 || slot >= ZMCLI_CONTROL_SLOTS)
        return ZMCLI_CONTROL_INVALID;
    ZMCLI_ControlChannel& c = a->channels[slot];
    if (!owned_by_session(c, session_id))
        return ZMCLI_CONTROL_NOT_OWNER;
    c.last_status = status;
    // On failure the channel is faulted and keeps its remote owner and session id. On success
    // ownership is cleared and the phase returns to active; last_status is recorded either way.
    if (!success) {
        c.phase = ZMCLI_CONTROL_PHASE_FAULTED;
        return ZMCLI_CONTROL_FAULTED;
    }
    clear_owner(c);
    c.phase = ZMCLI_CONTROL_PHASE_ACTIVE;
    return ZMCLI_CONTROL_OK;
}

int zmcli_control_finish_remote_release(ZMCLI_ControlArbiter* a) {
    // Only the session record is zeroed; channels stay as the completion calls left them, and the
    // result is always 0.
    if (a)
        std::memset(&a->session, 0, sizeof(a->session));
    return 0;
}

uint32_t zmcli_control_expire(ZMCLI_ControlArbiter* a, uint64_t now_ms) {
    if (!a)
        return 0;
    zmcli_control_expire_local(a, now_ms);
    // Local leases are expired on every call. An expired session stays active, so its still-owned
    // channels are marked and returned again on later calls until their ownership is cleared or
    // finish_remote_release runs.
    if (!a->session.active || a->session.expires_ms > now_ms)
        return 0;
    uint32_t mask = 0;
    for (int i = 0; i < ZMCLI_CONTROL_SLOTS; i++) {
        ZMCLI_ControlChannel& c = a->channels[i];
        if (owned_by_session(c, a->session.session_id)) {
            c.phase = ZMCLI_CONTROL_PHASE_NEUTRALIZING;
            mask |= 1u << i;
        }
    }
    return mask;
}

void zmcli_control_set_phase(ZMCLI_ControlArbiter* a, int slot, int phase) {
    if (!a || slot < 0 || slot >= ZMCLI_CONTROL_SLOTS)
        return;
    // Stored without a range check; an out-of-range value shows as "unknown" from
    // zmcli_control_phase_name.
    a->channels[slot].phase = static_cast<uint32_t>(phase);
}

void zmcli_control_commit_configuration(ZMCLI_ControlArbiter* a, int slot) {
    if (!a || slot < 0 || slot >= ZMCLI_CONTROL_SLOTS)
        return;
    ZMCLI_ControlChannel& c = a->channels[slot];
    // Returns the channel to active from whatever phase it was in, including faulted.
    c.config_generation++;
    c.last_status = 0;
    c.phase = ZMCLI_CONTROL_PHASE_ACTIVE;
}

const char* zmcli_control_owner_name(int owner) {
    // The array index is the numeric value; anything outside the table yields "unknown".
    static const char* const names[] = {"none", "local", "remote"};
    return owner >= 0 && owner < 3 ? names[owner] : "unknown";
}

const char* zmcli_control_phase_name(int phase) {
    static const char* const names[] = {"active", "configuring", "closing", "neutralizing", "faulted", "disconnected"};
    return phase >= 0 && phase < 6 ? names[phase] : "unknown";
}

const char* zmcli_control_result_name(int result) {
    static const char* const names[] = {"ok", "busy", "invalid", "stale_session", "not_owner", "faulted"};
    return result >= 0 && result < 6 ? names[result] : "unknown";
}
