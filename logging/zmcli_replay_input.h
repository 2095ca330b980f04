// Replay input: one stream of replay frames from an ASC text log or a BLF
// file, the reader chosen by the file name's extension, with rewind for
// looped replay.
#pragma once

#include <cstdint>
#include <cstdio>

struct BLFReader;

struct ZMCLI_ReplayFrame {
    double time; // seconds from the log's time base
    int32_t channel;
    int32_t is_lin;
    uint32_t id; // without flag bits
    int32_t extended;
    int32_t fd;
    int32_t brs;
    int32_t remote;
    int32_t dlc;    // DLC code (CAN) or data length (LIN)
    int32_t length; // data bytes in data
    uint8_t lin_checksum;
    uint8_t lin_enhanced;
    uint8_t data[64];
    int32_t tx;  // recorded as transmitted (Tx); replay ignores it
    int32_t esi; // CAN FD error state indicator; replay ignores it
};

constexpr int ZMCLI_REPLAY_PATH_MAX = 1023;

struct ZMCLI_ReplayInput {
    FILE* text;
    BLFReader* blf;
    int is_blf;
    uint32_t record; // lines or BLF objects read since open or the last rewind
    char path[ZMCLI_REPLAY_PATH_MAX + 1];
    // Since open or the last rewind: timed ASC lines that are not frames
    // (error frames, events) and BLF objects that carry no frame.
    uint32_t skipped;
    int ended; // ASC: the "End TriggerBlock" line was read
};

// 1 when the path's last "." is followed by exactly "blf" in any letter case.
int zmcli_replay_path_is_blf(const char* path);

// 0 or -1 (bad path length, file cannot be opened). The input is cleared first.
int zmcli_replay_input_open(ZMCLI_ReplayInput* input, const char* path);
// 1 = a frame, 0 = end of input, -1 = read error or malformed BLF.
int zmcli_replay_input_next(ZMCLI_ReplayInput* input, ZMCLI_ReplayFrame* frame);
// Starts over from the first record; 0 or -1.
int zmcli_replay_input_rewind(ZMCLI_ReplayInput* input);
// Safe to call twice.
void zmcli_replay_input_close(ZMCLI_ReplayInput* input);

// 1 when the ASC line describes a CAN, CAN FD or LIN frame, else 0.
int zmcli_parse_asc_line(const char* line, ZMCLI_ReplayFrame* frame);
