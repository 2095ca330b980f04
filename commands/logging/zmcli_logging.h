// Standalone logging and device storage commands: host logging to ASC or
// BLF (`logging start`), on-device logging and replay records, their status
// surveys and the stored-configuration operations of `offline config`.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

extern volatile sig_atomic_t g_logging_running;

void logging_signal_handler(int signal);

int zmcli_logging_start(int argc, char** argv);
int zmcli_logging_stop(int argc, char** argv);
int zmcli_logging_status(int argc, char** argv);

int zmcli_storage_record_start(int argc, char** argv);  // offline logging start
int zmcli_storage_record_stop(int argc, char** argv);   // offline logging stop
int zmcli_storage_replay_start(int argc, char** argv);
int zmcli_storage_replay_stop(int argc, char** argv);
int zmcli_storage_save(int argc, char** argv);
int zmcli_storage_load(int argc, char** argv);
int zmcli_storage_clear(int argc, char** argv);

// How often a host log (standalone or the daemon's job) is flushed while
// traffic keeps coming, in ms; a pause in traffic flushes at once. A kill
// then loses at most this much of what was received. ZMCLI_LOG_FLUSH_MS, read
// only when set, overrides it; 0 turns flushing off (benchmarks compare).
int64_t zmcli_log_flush_interval_ms();

// --duration of `logging start`: absent = 0 (until stopped), else whole
// seconds, 1 or more. False for anything else ("abc", "0", "-1", "1.5"): a
// typo must not turn into a recording that never ends.
bool zmcli_logging_duration(const char* text, long* seconds);

// The log format of `logging start`: an explicit "asc" or "blf", else the
// output's name (.asc or .blf in any letter case). False with the message
// for an empty output, another format, or a name of another kind (.mf4,
// .txt) without a format.
bool zmcli_logging_output_format(const char* format, const char* output, bool* blf, char* why, size_t size);

// Whether a log output can be opened for writing, without blocking (a FIFO
// nobody reads yet counts as writable) and without changing what is there
// (a file made for the check is removed again). False with the reason.
bool zmcli_log_output_writable(const char* path, char* why, size_t size);

// Longest path an on-device record holds (a 30-byte field with its zero).
constexpr int ZMCLI_STORAGE_PATH_MAX = 29;

// "offline config" items: the mask of a comma-separated list (exactly "all"
// is every item; unknown names are ignored) and the names of a mask, in the
// fixed item order, joined by ",".
uint16_t zmcli_storage_items_mask(const char* list);
void zmcli_storage_items_names(uint16_t mask, char* out, int size);
