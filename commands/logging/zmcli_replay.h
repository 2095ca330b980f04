// Standalone replay: `replay start` plays an ASC or BLF file onto CAN
// channels in this process; `replay status` (also `offline replay status`)
// surveys the devices' on-device replay state.
#pragma once

#include <csignal>
#include <cstddef>

#include "engines/logfmt/zmcli_replay_input.h"
#include "zmapi/zmapi.h"

extern volatile sig_atomic_t g_replay_running;

void replay_signal_handler(int signal);

int zmcli_replay_file(int argc, char** argv);
int zmcli_replay_status(int argc, char** argv);

// The library message for a replay frame: DLC code and flags into ctrl (ESI
// in bit 8), the identifier in the library's split form, min(length, 64)
// data bytes.
void zmcli_replay_frame_to_message(const ZMCLI_ReplayFrame* frame, ZM_CanMessageTypeDef* message);

// Opens a replay input and reads its start, as a replay would before its
// first frame: a BLF file header, or among the first lines of ASC text a
// header line ("date", "base", "Begin Triggerblock") or a frame line. False
// with the reason (without the path) for a file that cannot be opened or
// read, or is not a log.
bool zmcli_replay_input_check(const char* path, char* why, size_t size);
