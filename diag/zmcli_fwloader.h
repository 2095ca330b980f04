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

// format: nullptr or "auto" to detect, else bin | hex | ihex | s19 | srec.
// 0 on success; -1 after printing one error with zmcli_print_error, with the
// image left empty.
int fw_load(const char* path, const char* format, ZMCLI_FwImage* image);
void fw_image_free(ZMCLI_FwImage* image);
uint64_t fw_image_total_bytes(const ZMCLI_FwImage* image);
