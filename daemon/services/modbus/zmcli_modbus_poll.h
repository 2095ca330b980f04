// Poll jobs of the Modbus service.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- poll jobs and values -----------------------------------------------------
// `modbus poll start|stop|status` and `modbus value latest|history` are
// answered by zmcli_modbus_service_command itself: 32 named jobs, each with a
// worker thread that reads one profile resource or command through the
// endpoint slots and keeps its last 256 samples (1 MiB of texts at most).

constexpr int ZMCLI_MODBUS_POLL_JOBS = 32;
constexpr int ZMCLI_MODBUS_SAMPLE_RING = 256;
constexpr std::size_t ZMCLI_MODBUS_SAMPLE_TEXT_BYTES = 1048576;
// How long poll stop waits for a worker before it answers
// "modbus_poll_stopping" (the worker frees its slot when it ends).
constexpr int ZMCLI_MODBUS_POLL_STOP_WAIT_MS = 1500;

// The newest samples of a job as `modbus value history` answers them (JSON,
// always with the envelope): after > 0 returns the samples above it oldest
// first (next_after is the last one returned), after == 0 the newest count.
// An after older than oldest_sequence - 1 answers "modbus_cursor_expired"
// with oldest_sequence in its details. 0, or 1 with an error document (a
// missing job: "Modbus poll value is not available").
int zmcli_modbus_service_value_history(const char* job, uint64_t after, int count, char* reply, std::size_t capacity);

// Waits until the job has stored a sample whose sequence is above `after`:
// 1 there is one, 0 timeout_ms passed, -1 the job does not exist or is
// stopping. Woken by the worker as it stores a sample, not by polling.
int zmcli_modbus_service_wait_sample(const char* job, uint64_t after, int timeout_ms);

// ---- inside the service ------------------------------------------------------------

// `modbus poll ...` and `modbus value ...`: 0 or 1, the reply always written.
int zmcli_modbus_poll_command(const char* action, const char* subaction, int argc, char** argv, int envelope,
                              const char* project_dir, char* reply, std::size_t capacity);

// Stops every job and waits for its worker (up to wait_ms for one that does
// not end; it is left to end on its own). Starts are refused until
// zmcli_modbus_poll_restart.
void zmcli_modbus_poll_shutdown(int wait_ms);
void zmcli_modbus_poll_restart();

// ---- for tests ------------------------------------------------------------------

// While held, a worker that was asked to stop stays running (as one stuck in
// a call that ignores the cancel would) until released.
void zmcli_modbus_poll_test_hold(int hold);
// Poll worker threads alive now.
int zmcli_modbus_poll_workers_running();
