// The checksum command: CRCs of firmware images, per segment and over all
// segments, with built-in CRCs or a plug-in library's ComputeChecksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct ZMCLI_CrcParams {
    const char* name;
    uint32_t poly;
    uint32_t init;
    uint8_t reflect_in;
    uint8_t reflect_out;
    uint32_t xorout;
    int width;      // 16 or 32
    uint32_t check; // CRC of "123456789"
};

// The four built-ins: crc32-ieee, crc16-ccitt, crc16-xmodem, crc16-modbus.
const ZMCLI_CrcParams* zmcli_crc_builtins(int* count);

// CRC of one buffer, masked to the width.
uint32_t crc_one(const ZMCLI_CrcParams* params, const uint8_t* data, size_t length);

// Incremental form: crc_one(p, a+b) == crc_final(crc_update(crc_update(crc_begin(p), a), b)).
struct ZMCLI_CrcState {
    ZMCLI_CrcParams params;
    uint32_t reg; // reflected register when reflect_in is set
};
void crc_begin(ZMCLI_CrcState* st, const ZMCLI_CrcParams* params);
void crc_update(ZMCLI_CrcState* st, const uint8_t* data, size_t length);
uint32_t crc_final(const ZMCLI_CrcState* st);

// Entry point a checksum plug-in exports as "ComputeChecksum". Returns 0 on
// success with *out_length set to 1..out_capacity result bytes.
typedef int (*ZMCLI_ComputeChecksumFn)(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t out_capacity,
                                       uint32_t* out_length, uint32_t poly, uint32_t init, uint32_t xorout,
                                       uint32_t reserved);

// A progress line for inputs that take long: nothing during the first
// second or when `enabled` is false (stderr is no terminal), then at most
// five updates a second; zmcli_progress_end clears the line it drew.
struct ZMCLI_Progress {
    FILE* out;
    bool enabled;
    const char* label;
    uint64_t total;
    int64_t start_ms;
    int64_t last_ms;
    bool shown;
};
void zmcli_progress_begin(ZMCLI_Progress* p, FILE* out, bool enabled, const char* label, uint64_t total,
                          int64_t now_ms);
void zmcli_progress_update(ZMCLI_Progress* p, uint64_t done, int64_t now_ms);
void zmcli_progress_end(ZMCLI_Progress* p);

// checksum --file=<path> [--format=] [--algo=] [--segment=] [--poly=]
// [--init=] [--xorout=] | checksum --self-test. Exit code 0 or 1. Binary
// images are streamed in bounded memory (any size); HEX and S-record images
// are decoded into memory up to kFwMaxDecodedBytes.
int zmcli_checksum(int argc, char** argv);
