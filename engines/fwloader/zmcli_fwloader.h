// Firmware image loader: raw binary, Intel HEX and Motorola S-records into
// address-ordered data segments (in file order; never sorted or merged).
#pragma once

#include <cstdint>

struct ZMCLI_FwSegment {
    uint32_t start;
    uint32_t length;
    uint8_t* data; // owned by the segment
    uint32_t capacity;
};

struct ZMCLI_FwImage {
    ZMCLI_FwSegment* segments;
    int count;
    int capacity;
    char format[4]; // "bin", "hex" or "s19"
};

// HEX and S-record images are decoded into memory: at most this many data
// bytes (256 MiB). Binary images are bounded by their 32-bit length when
// loaded, and can be streamed instead (fw_open_image).
constexpr uint64_t kFwMaxDecodedBytes = 256ull << 20;
// Longest HEX or S-record line (a full 255-byte record is 521 characters).
constexpr int kFwMaxLineLength = 1024;

// Bytes of the file read so far, of `total`.
typedef void (*ZMCLI_FwProgressFn)(uint64_t done, uint64_t total, void* context);

struct ZMCLI_FwLoadOptions {
    ZMCLI_FwProgressFn progress; // called about every MiB read; may be null
    void* context;
    uint64_t max_decoded_bytes; // HEX/S-record limit; 0 means kFwMaxDecodedBytes
};

// format: nullptr or "auto" to detect, else bin | hex | ihex | s19 | srec.
// 0 on success; -1 after printing one error with zmcli_print_error, with the
// image left empty. Only regular files are read: a FIFO, a directory or a
// device is refused at once.
int fw_load(const char* path, const char* format, ZMCLI_FwImage* image);
// The same with progress reports and the decoded-size limit (options may be
// null).
int fw_load_ex(const char* path, const char* format, ZMCLI_FwImage* image, const ZMCLI_FwLoadOptions* options);
void fw_image_free(ZMCLI_FwImage* image);
uint64_t fw_image_total_bytes(const ZMCLI_FwImage* image);

// Opens an image for a caller that reads it itself (a binary streamed in
// bounded memory): checks the format name, opens the file (regular files
// only) and chooses the format as fw_load does. Returns the descriptor (the
// caller closes it) with *chosen = "bin", "hex" or "s19" and *size, or -1
// after printing one error.
int fw_open_image(const char* path, const char* format, const char** chosen, uint64_t* size);
