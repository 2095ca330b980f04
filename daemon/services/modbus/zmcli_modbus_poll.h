// Poll jobs inside the Modbus service (not for callers outside it).
#pragma once

#include <cstddef>

// `modbus poll ...` and `modbus value ...`: 0 or 1, the reply always written.
int zmcli_modbus_poll_command(const char* action, const char* subaction, int argc, char** argv, int envelope,
                              const char* project_dir, char* reply, std::size_t capacity);

// Stops every job and waits for its worker (up to wait_ms for one that does
// not end; it is left to end on its own). Starts are refused until
// zmcli_modbus_poll_restart.
void zmcli_modbus_poll_shutdown(int wait_ms);
void zmcli_modbus_poll_restart();
