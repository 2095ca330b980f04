// The daemon's UDS session (one diagnostic endpoint for the daemon's life)
// and the uds commands the daemon answers: config get|set, request,
// present send|start|stop|status, unlock (the seed request only) and dtc.
//
// Locking: the session and the slot table are read and changed under the
// command lock, held only for that. Each exchange (a request and its
// answers, response-pending ones included) runs under the UDS exchange
// lock, which keeps a segmented transfer and a TesterPresent apart; no
// exchange holds the command lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/services/jobs/zmcli_daemon_jobs.h"

struct DaemonUdsSession {
    bool configured = false;
    int32_t slot = 0;
    uint32_t request_id = 0;
    uint32_t response_id = 0;
    bool fd = false;
    bool padding = false;
    uint8_t padding_value = 0xCC;
};

// A copy of the session (command lock held by the caller).
DaemonUdsSession daemon_uds_session();
// Empties the session (with the command processor's state).
void daemon_uds_reset();
// Plugs the TesterPresent exchange into the job (once, at daemon start).
void daemon_uds_install();

// A check against another service's routes (the XCP slave's): non-zero when
// a UDS response route on slot with response_id and fd would collide.
using DaemonUdsRouteConflict = int (*)(int slot, uint32_t response_id, int fd);
void daemon_uds_set_route_conflict(DaemonUdsRouteConflict check);

// The slot a uds command without --channel works on, for the control guard:
// the session's (or the TesterPresent job's for `uds present stop|status`).
// -1 when the command names none.
int daemon_uds_default_slot(const std::vector<std::string>& args);

// Handles args ("uds", action, ...). locked: the caller holds the command
// lock (the main loop); otherwise it is taken only for the session and the
// slot. false when the action is not one of the daemon's.
bool daemon_uds_command(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity);

// One TesterPresent exchange on target (no command lock held): 3E 00, or
// 3E 80 with suppression, and for an answer 7E 00 the positive flag. 0 or -1.
int daemon_tester_present_once(const DaemonTesterPresentConfig& config, const DaemonTesterPresentTarget& target,
                               bool* sent, bool* positive, uint32_t* status, int32_t* nrc);

// What a daemon `uds` command may take on the daemon's side at most, for
// the client's wait (ms, 0 when the command is none of these): request,
// unlock and dtc 30 s of response-pending answers plus a read; present send
// count x (interval + timeout); the rest nothing beyond a command's usual.
long long daemon_uds_budget_ms(int argc, char** argv);
