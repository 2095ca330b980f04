// The daemon's Modbus service: commands that address the same physical
// endpoint run one at a time over one kept connection (32 endpoint slots).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ZMCLI_MODBUS_ENDPOINT_SLOTS = 32;

// Runs a modbus command through its endpoint slot; the reply text is always
// written. "poll" and "value" are not served here ("ERROR: unknown
// command"). 0 or 1.
int zmcli_modbus_service_command(const char* action, const char* subaction, int argc, char** argv, int envelope,
                                 const char* project_dir, char* reply, std::size_t capacity);

// The same with the caller's limits: no request that would end after
// deadline_ms (monotonic ms, 0 none), waiting for a busy endpoint included,
// and none once hung_up(arg) answers non-zero.
int zmcli_modbus_service_command_limited(const char* action, const char* subaction, int argc, char** argv,
                                         int envelope, const char* project_dir, char* reply, std::size_t capacity,
                                         int64_t deadline_ms, int (*hung_up)(void* arg), void* arg);

// Cancels commands in flight (their waits end at once, nothing further is
// sent), waits up to wait_ms for them, then closes every endpoint session.
// Later commands are refused until zmcli_modbus_service_restart.
void zmcli_modbus_service_shutdown(int wait_ms = 2000);
void zmcli_modbus_service_restart();

// Slots in use and sessions open, for tests.
void zmcli_modbus_service_stats(int* slots_in_use, int* sessions_open);
