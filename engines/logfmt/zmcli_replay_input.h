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
    uint64_t time_ns; // time in ns (exact for BLF; ASC to the nearest ns)
};

constexpr int ZMCLI_REPLAY_PATH_MAX = 1023;

struct ZMCLI_ReplayInput {
    FILE* text;
    BLFReader* blf;
    int is_blf;
    uint32_t record; // lines or BLF objects read since open or the last rewind
    char path[ZMCLI_REPLAY_PATH_MAX + 1];
    // Since open or the last rewind: timed ASC lines that are not frames
    // (error frames, events; not "Start of measurement"), malformed frame
    // lines, and BLF objects that carry no frame.
    uint32_t skipped;
    uint32_t malformed; // of those, ASC frame lines refused as malformed
    int ended;          // ASC: the "End TriggerBlock" line was read
    int begun;          // ASC: a "Begin Triggerblock" line was read
    int cut;            // ASC: the file ends inside a line of a trigger block
    // The recording's start in ns since 1970, 0 when unknown: the BLF
    // header's measurement start (read at open), the ASC "date" line (known
    // once it was read, before the first frame).
    uint64_t start_ns;
    // Called for every ASC line skipped as malformed or cut short, with its
    // line number and the reason; set after open, optional.
    void (*on_skip)(void* context, uint32_t line, const char* reason);
    void* on_skip_context;
};

// 1 when the path's last "." is followed by exactly "blf" in any letter case.
int zmcli_replay_path_is_blf(const char* path);

// 0 or -1 (bad path length, file cannot be opened). The input is cleared first.
int zmcli_replay_input_open(ZMCLI_ReplayInput* input, const char* path);
// As zmcli_replay_input_open with the reader given (1 BLF, 0 ASC text)
// instead of taken from the file name.
int zmcli_replay_input_open_as(ZMCLI_ReplayInput* input, const char* path, int blf);
// 1 = a frame, 0 = end of input, -1 = read error or malformed BLF.
int zmcli_replay_input_next(ZMCLI_ReplayInput* input, ZMCLI_ReplayFrame* frame);
// Starts over from the first record; 0 or -1.
int zmcli_replay_input_rewind(ZMCLI_ReplayInput* input);
// Safe to call twice.
void zmcli_replay_input_close(ZMCLI_ReplayInput* input);

// 1 when the ASC line describes a CAN, CAN FD or LIN frame, else 0.
int zmcli_parse_asc_line(const char* line, ZMCLI_ReplayFrame* frame);
// As zmcli_parse_asc_line, and -1 for a frame line whose fields do not hold
// together (a DLC that is no 4-bit code, fewer data bytes than it states, a
// data word that is no byte): such a line is refused rather than read as
// made-up bytes.
int zmcli_parse_asc_line_ex(const char* line, ZMCLI_ReplayFrame* frame);

// The time an ASC "date" line names, as local time, in ns since 1970; 0 when
// the line is no date line this reader understands. Takes "date Mon Jan 6
// 09:30:00.000 am 2025", with or without milliseconds and am/pm.
uint64_t zmcli_asc_parse_date(const char* line);

// What a file's first bytes say it is: 1 BLF ("LOGG"), 0 anything else
// (text), -1 when it cannot be read.
int zmcli_log_content_is_blf(const char* path);
