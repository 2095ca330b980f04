// The daemon's table commands: transmit tasks, routes, LIN slave responses
// and a LIN master's system schedule on the channels the daemon holds. The
// host copy in the slot is the source: every change is made on a copy,
// written to the device, and stored only when the write succeeded.
// Everything here runs under the daemon command lock; arming LIN slave
// responses (a write per response, then a pause) gives it up between writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/core/zmcli_daemon_slots.h"
#include "zmapi/zmapi.h"

// The same for an open slot, read once per open.
int daemon_slot_txtask_capacity(DaemonSlot* slot);

// Loads count tasks into the slot's device and, on success, its host copy.
// Count 0 clears the device table. ILLPARAMVAL for a missing slot or handle,
// a count above 64 or above the capacity; the host copy is kept on failure.
ZM_StatusTypeDef daemon_apply_txtasks(DaemonSlot* slot, const ZM_TxTaskTypeDef* tasks, int count);

// Fills work (64 records) with the transmit tasks of a system schedule: each
// used entry at its own index, delay = smallest delay + the delays of the
// entries before it, cycle = the sum of all delays. ILLPARAMVAL for a count
// above 64, a used entry with delay 0 or a sum above 65535.
ZM_StatusTypeDef daemon_build_system_schedule(const DaemonLinScheduleEntry* entries, int count,
                                              ZM_TxTaskTypeDef* work);
// Builds and loads it (count 0: no tasks).
ZM_StatusTypeDef daemon_compile_system_schedule(DaemonSlot* slot, const DaemonLinScheduleEntry* entries, int count,
                                                ZM_TxTaskTypeDef* work);

// Handlers (normalised arguments): reply into reply.
// locked: the caller holds the command lock throughout (the main loop);
// otherwise the handler takes it itself.
void daemon_txtask_command(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity);
void daemon_route_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);
void daemon_lin_response_command(const std::vector<std::string>& args, bool locked, char* reply,
                                 std::size_t capacity);
void daemon_lin_schedule_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);

// True when `txtask add` with these (normalised) arguments targets an open
// LIN slave slot: it arms slave responses, a write per response and a pause,
// so it runs off the main loop. Takes the command lock; the caller must not
// hold it.
bool daemon_txtask_add_arms(const std::vector<std::string>& args);
