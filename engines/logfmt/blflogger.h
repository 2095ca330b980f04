// BLF writer: CAN, CAN FD and LIN objects gathered into uncompressed log
// containers of at most 2,560 bytes behind a 144-byte file header that is
// rewritten after every container, so a file cut short stays readable up to
// its last container.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/logfmt/blffile.h"

// Object types and layout constants shared with the reader.
enum : uint32_t {
    BLF_OBJ_CAN_MESSAGE = 1,
    BLF_OBJ_LOG_CONTAINER = 10,
    BLF_OBJ_LIN_MESSAGE = 11,
    BLF_OBJ_LIN_CHECKSUM_INFO = 42,
    BLF_OBJ_LIN_MESSAGE2 = 57,
    BLF_OBJ_CAN_ERROR_EXT = 73,
    BLF_OBJ_CAN_MESSAGE2 = 86,
    BLF_OBJ_CAN_FD_MESSAGE = 100,
    BLF_OBJ_CAN_FD_MESSAGE_64 = 101,
};

constexpr size_t BLF_FILE_HEADER_SIZE = 144;
constexpr size_t BLF_FILE_HEADER_USED = 72;
constexpr size_t BLF_OBJECT_HEADER_SIZE = 32;
constexpr size_t BLF_CONTAINER_HEADER_SIZE = 32;
constexpr size_t BLF_CONTAINER_CAPACITY = 2560;
// Log container compression methods. Writers here store; the reader also
// inflates zlib containers, up to this many bytes each.
constexpr uint16_t BLF_COMPRESSION_NONE = 0;
constexpr uint16_t BLF_COMPRESSION_ZLIB = 2;
constexpr uint32_t BLF_MAX_INFLATED_CONTAINER = 32u << 20;
constexpr uint32_t BLF_FLAG_TIME_ONE_NANS = 2;
constexpr uint32_t BLF_FLAG_TIME_TEN_MICS = 1;

constexpr size_t BLF_CAN_MESSAGE_SIZE = 16;
constexpr size_t BLF_CAN_FD_MESSAGE_SIZE = 84;
constexpr size_t BLF_LIN_MESSAGE_SIZE = 24;
constexpr size_t BLF_LIN_CHECKSUM_INFO_SIZE = 8;

struct blf_writer {
    uint32_t file_size = 0;    // 144 + every container written; informational
    uint32_t object_count = 0; // inner objects added
    BlfFile file;
    // Container header room followed by up to 2,560 bytes of objects, so a
    // container goes to the file in one write.
    uint8_t buffer[BLF_CONTAINER_HEADER_SIZE + BLF_CONTAINER_CAPACITY];
    size_t fill = 0;
    uint64_t start_time = 0; // ns since 1970; 0 = take the first object's time
    uint64_t last_time = 0;
    bool io_error = false; // sticky: some write, seek or close failed
    // What the file holds: objects (the header's count) and records (a LIN
    // record is two objects) in the containers written. The pending ones in
    // the buffer count only once their container is on disk.
    uint32_t objects_written = 0;
    uint64_t records_written = 0;
    uint32_t objects_pending = 0;
    uint64_t records_pending = 0;
    uint64_t last_time_written = 0; // time of the last object on disk
    uint64_t last_time_pending = 0;
    // 0: containers stored (the default); 1-9: zlib-compressed at that level.
    int compression_level = 0;
    uint64_t uncompressed_size = BLF_FILE_HEADER_SIZE; // the file as if stored
};

// SYSTEMTIME (16 bytes): year, month, weekday (1 = Monday), day, hour, minute,
// second, milliseconds. Times before 1990-01-01 give all zeros.
struct BlfSystemTime {
    uint16_t year, month, day_of_week, day, hour, minute, second, milliseconds;
};

void convertSecondsToDateTime(uint64_t seconds, BlfSystemTime* out);
void timestamp_to_systemtime(uint64_t ns, BlfSystemTime* out);

// Creates the file and its zero placeholder header. Null when the path is
// empty, memory is short or the file cannot be created and written.
blf_writer* create_blf_writer(const char* path, uint64_t start_time);
blf_writer* create_blf_writer_default(const char* path);
// Writes the pending container and the header, closes and frees. 0, or -1
// when anything written to this file failed.
int destroy_blf_writer(blf_writer* writer);

// Appends one inner object (header, body, padding). 0, or -1 once the file
// has had a write failure.
int _add_object(blf_writer* writer, uint32_t type, const void* body, size_t body_length, uint64_t time);
// The same, leaving the zeroed body in the container buffer for the caller to
// fill; null when the object cannot fit a container.
uint8_t* _reserve_object(blf_writer* writer, uint32_t type, size_t body_length, uint64_t time);
// Writes the pending container. A failed write cuts the file back to the end
// of the last whole container and makes the writer fail from then on.
int _flush(blf_writer* writer);
int _write_header(blf_writer* writer);
// Puts everything added so far on disk (the pending container and a header
// that describes it); nothing to do when no object is pending. 0 or -1.
int blf_writer_flush(blf_writer* writer);

// Body builders. channel_index is 0-based; the body carries index + 1.
int on_can_message_received(blf_writer* writer, uint64_t time, uint32_t id, const uint8_t* data, uint8_t dlc,
                            int channel_index, bool extended, bool remote, bool fd, bool received, bool brs, bool esi);
int on_lin_message_received_ex(blf_writer* writer, uint64_t time, uint8_t id, const uint8_t* data, uint8_t dlc,
                               int channel_index, uint8_t checksum, uint8_t direction, int checksum_model);
