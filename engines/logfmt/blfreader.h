// BLF reader: walks a file object by object and hands back CAN, CAN FD and
// LIN messages in a few fixed body shapes (see blflogger.h for the layout).
// Log container payloads, stored or zlib-compressed, are read as one
// continuous stream, so objects that other writers split across container
// boundaries come back whole.
#pragma once

#include <cstdint>
#include <vector>

#include "engines/logfmt/blffile.h"

struct BLFBaseHeader {
    char signature[4];
    uint16_t header_size;
    uint16_t header_version;
    uint32_t object_size;
    uint32_t object_type;
};

struct BLFObjectHeader {
    uint32_t flags;
    uint16_t client_index;
    uint16_t object_version;
    uint64_t timestamp;
};

constexpr int BLF_BODY_SIZE = 84;

struct BLFReader {
    BlfFile file;
    uint8_t header[72];
    uint64_t position = 0; // file position of the next top-level byte
    uint32_t objects_read = 0;
    struct {
        uint8_t model;
        uint8_t present;
    } lin_models[32][64] = {};
    // Container payload stream: bytes pulled from the file not yet consumed,
    // and the payload bytes of the current container still in the file.
    std::vector<uint8_t> stream;
    size_t stream_pos = 0;
    uint64_t container_left = 0;
    uint32_t container_pad = 0; // padding + 1 behind the last container, 0 = none
    bool failed = false;
};

// Opens path read-only and checks the file header. Null on any failure.
BLFReader* BLFReader_init(const char* path);
void BLFReader_close(BLFReader* reader);

// 1 = a message was delivered (body and type set), 2 = an object was read and
// skipped (type set), 0 = end of file, -1 = malformed, truncated or
// unsupported file (an unknown compression method, a container that inflates
// beyond its declared size or the bound), or a missing argument. After -1
// every call gives -1.
int BLFReader_getnextmsg(BLFReader* reader, BLFBaseHeader* base, BLFObjectHeader* header, uint8_t* body,
                         uint32_t* type);

// Object time stamp to ns: flags 1 means units of 10 us.
uint64_t BLFReader_timestampToNanoseconds(uint32_t flags, uint64_t timestamp);
