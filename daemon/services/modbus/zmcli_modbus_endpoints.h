// The endpoint slots of the Modbus service (32): commands that address the
// same physical endpoint run one at a time over one kept connection. Used by
// the service's commands and its poll workers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ZMCLI_MODBUS_ENDPOINT_SLOTS = 32;

// Runs a (non-poll) modbus command through its endpoint slot, with the
// caller's limits as zmcli_modbus_service_command_limited. 0 or 1.
int zmcli_modbus_endpoint_command(const char* action, const char* subaction, int argc, char** argv, int envelope,
                                  const char* project_dir, char* reply, std::size_t capacity, int64_t deadline_ms,
                                  int (*hung_up)(void* arg), void* arg);

// Cancels commands in flight, waits up to wait_ms for them, closes every
// session; commands are refused until restarted.
void zmcli_modbus_endpoints_stop(int wait_ms);
void zmcli_modbus_endpoints_restart();
void zmcli_modbus_endpoints_stats(int* slots_in_use, int* sessions_open);
