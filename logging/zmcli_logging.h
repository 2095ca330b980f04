// Standalone logging and device storage commands: host logging to ASC or
// BLF (`logging start`), on-device logging and replay records, their status
// surveys and the stored-configuration operations of `offline config`.
#pragma once

#include <csignal>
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

// Longest path an on-device record holds (a 30-byte field with its zero).
constexpr int ZMCLI_STORAGE_PATH_MAX = 29;

// "offline config" items: the mask of a comma-separated list (exactly "all"
// is every item; unknown names are ignored) and the names of a mask, in the
// fixed item order, joined by ",".
uint16_t zmcli_storage_items_mask(const char* list);
void zmcli_storage_items_names(uint16_t mask, char* out, int size);
