// Local control of a slot for requests that arrive outside the command
// processor (the Web routes): the write check after expiring local claims,
// and the commit of a changed slot's configuration.
#pragma once

// Why a change was refused: the HTTP status (409 busy, 503 faulted), code
// and message ("channel N control is busy (owner=..., phase=...)").
struct DaemonControlRefusal {
    int status;
    char code[64];
    char message[256];
};

// Called under the command lock. True when a local requester may change
// the slot now; false with *refusal filled.
bool daemon_web_require_local_control(int slot, DaemonControlRefusal* refusal);
// Called under the command lock after a successful change of the slot.
void daemon_commit_slot_configuration(int slot);
