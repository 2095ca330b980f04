// Control arbiter: who may change a daemon channel's configuration (nobody,
// the local side or the one remote session), the channel's phase and its
// configuration generation. Plain data and pure functions: callers hold the
// daemon command lock.
#pragma once

#include <cstdint>

// Number of entries in the channel array. At 32 it equals the width of the uint32_t channel masks
// that expire returns and begin_remote_release writes.
inline constexpr int ZMCLI_CONTROL_SLOTS = 32;

enum {
    ZMCLI_CONTROL_OWNER_NONE = 0,
    ZMCLI_CONTROL_OWNER_LOCAL = 1,
    ZMCLI_CONTROL_OWNER_REMOTE = 2,
};

enum {
    ZMCLI_CONTROL_PHASE_ACTIVE = 0,
    ZMCLI_CONTROL_PHASE_CONFIGURING = 1,
    ZMCLI_CONTROL_PHASE_CLOSING = 2,
    ZMCLI_CONTROL_PHASE_NEUTRALIZING = 3,
    ZMCLI_CONTROL_PHASE_FAULTED = 4,
    ZMCLI_CONTROL_PHASE_DISCONNECTED = 5,
};

enum {
    ZMCLI_CONTROL_OK = 0,
    ZMCLI_CONTROL_BUSY = 1,
    ZMCLI_CONTROL_INVALID = 2,
    ZMCLI_CONTROL_STALE_SESSION = 3,
    ZMCLI_CONTROL_NOT_OWNER = 4,
    ZMCLI_CONTROL_FAULTED = 5,
};

// Requester codes use the same numbers as the matching owner codes, local 1 and remote 2. None of
// them uses 0, the value for no owner.
enum {
    ZMCLI_CONTROL_REQUESTER_LOCAL = 1,
    ZMCLI_CONTROL_REQUESTER_REMOTE = 2,
};

enum {
    ZMCLI_CONTROL_ACCESS_READ = 0,
    ZMCLI_CONTROL_ACCESS_SEND = 1,
    ZMCLI_CONTROL_ACCESS_WRITE = 2,
};

// One record per slot. owner and phase are plain uint32_t fields, so the type itself does not
// limit them to the enum values above.
typedef struct {
    uint32_t owner;
    uint32_t phase;
    uint64_t local_expires_ms;
    uint64_t config_generation;
    int32_t last_status;
    // Same 16-byte size as the session's own session_id.
    uint8_t session_id[16];
    uint32_t reserved;
} ZMCLI_ControlChannel;

// The arbiter holds a single one of these and not an array, so only one remote session is on
// record at a time.
typedef struct {
    uint32_t active;
    uint8_t session_id[16];
    uint32_t client_key;
    // Fixed 32-byte name buffer inside the record.
    char name[32];
    uint32_t lease_ms;
    uint64_t expires_ms;
} ZMCLI_ControlSession;

typedef struct {
    ZMCLI_ControlChannel channels[ZMCLI_CONTROL_SLOTS];
    ZMCLI_ControlSession session;
} ZMCLI_ControlArbiter;

void zmcli_control_arbiter_init(ZMCLI_ControlArbiter* a);
// Takes the arbiter through a const pointer, so a check cannot change channel or session state.
int zmcli_control_check(const ZMCLI_ControlArbiter* a, int slot, int requester, const uint8_t* session_id, int access);
int zmcli_control_claim_local(ZMCLI_ControlArbiter* a, const int* slots, int count, uint64_t now_ms,
                              uint32_t lease_ms, int* failing_slot);
int zmcli_control_release_local(ZMCLI_ControlArbiter* a, const int* slots, int count, int* failing_slot);
void zmcli_control_expire_local(ZMCLI_ControlArbiter* a, uint64_t now_ms);
int zmcli_control_claim_remote_session(ZMCLI_ControlArbiter* a, uint32_t client_key, const char* name,
                                       const uint8_t* session_id, uint64_t now_ms, uint32_t lease_ms);
int zmcli_control_heartbeat_remote_session(ZMCLI_ControlArbiter* a, uint32_t client_key, const uint8_t* session_id,
                                           uint64_t now_ms);
int zmcli_control_claim_remote_channel(ZMCLI_ControlArbiter* a, int slot, const uint8_t* session_id);
// slot_mask is written through a pointer as a uint32_t, the same width as expire's channel mask.
int zmcli_control_begin_remote_release(ZMCLI_ControlArbiter* a, uint32_t client_key, const uint8_t* session_id,
                                       uint32_t* slot_mask);
int zmcli_control_complete_remote_channel_release(ZMCLI_ControlArbiter* a, int slot, const uint8_t* session_id,
                                                  int success, int32_t status);
int zmcli_control_finish_remote_release(ZMCLI_ControlArbiter* a);
// Returns the mask of channels put into neutralizing by an expired session.
uint32_t zmcli_control_expire(ZMCLI_ControlArbiter* a, uint64_t now_ms);
void zmcli_control_set_phase(ZMCLI_ControlArbiter* a, int slot, int phase);
void zmcli_control_commit_configuration(ZMCLI_ControlArbiter* a, int slot);

// Each maps an int code to a const char* name for replies.
const char* zmcli_control_owner_name(int owner);
const char* zmcli_control_phase_name(int phase);
const char* zmcli_control_result_name(int result);
