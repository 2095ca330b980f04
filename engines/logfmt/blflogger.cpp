/*
 * Writes BLF log files: inner CAN, CAN FD and LIN objects are built in one container buffer, and
 * each full or flushed buffer goes to the file as one log container, stored or zlib-compressed.
 * _reserve_object places objects and flushes when the next one would not fit. _flush writes the
 * container and moves the pending object, record and time counts to the written ones.
 * _write_header then rewrites the header at offset 0 so it describes only what is on disk.
 * io_error is sticky: after one failed write, the calls that check it report -1.
 */
#include "engines/logfmt/blflogger.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "zmapi/zmapi.h"

namespace {

// Little-endian stores: byte 0 takes the lowest 8 bits.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the 16-byte date as eight little-endian 16-bit fields in BlfSystemTime order.
void put_systemtime(uint8_t* p, uint64_t ns) {
    BlfSystemTime st;
    timestamp_to_systemtime(ns, &st);
    const uint16_t fields[8] = {st.year, st.month,  st.day_of_week, st.day,
                                st.hour, st.minute, st.second,      st.milliseconds};
    for (int i = 0; i < 8; ++i) put16(p + 2 * i, fields[i]);
}

} // namespace

void convertSecondsToDateTime(uint64_t seconds, BlfSystemTime* out) {
    const uint64_t days = seconds / 86400;
    const uint64_t rem = seconds % 86400;
    out->hour = static_cast<uint16_t>(rem / 3600);
    out->minute = static_cast<uint16_t>(rem % 3600 / 60);
    out->second = static_cast<uint16_t>(rem % 60);
    out->day_of_week = static_cast<uint16_t>((days + 3) % 7 + 1); // 1970-01-01 was a Thursday
    // Proleptic Gregorian date from a day count, in 400-year eras starting on
    // 0000-03-01 so that the leap day ends each year.
    const uint64_t z = days + 719468;
    // Worked example for seconds 0: days 0, z 719468, era 4, doe 135080, yoe 369, doy 306 and mp
    // 10, giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
    const uint64_t era = z / 146097;
    const uint64_t doe = z - era * 146097;
    const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint64_t mp = (5 * doy + 2) / 153;
    const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so mp 10 and 11 are January and February of the next civil
    // year, hence the +1 to year below.
    const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    out->year = static_cast<uint16_t>(year);
    out->month = static_cast<uint16_t>(month);
    out->day = static_cast<uint16_t>(day);
    // Whole seconds only; timestamp_to_systemtime adds the milliseconds.
    out->milliseconds = 0;
}

void timestamp_to_systemtime(uint64_t ns, BlfSystemTime* out) {
    std::memset(out, 0, sizeof(*out));
    // 631151999999999999 ns is the last nanosecond before 631152000 s; times up to it keep the
    // all-zero date.
    if (ns <= 631151999999999999ull) return; // before 1990: "unknown"
    convertSecondsToDateTime(ns / 1000000000ull, out);
    out->milliseconds = static_cast<uint16_t>((ns / 1000000ull) % 1000);
}

blf_writer* create_blf_writer(const char* path, uint64_t start_time) {
    if (!path || !*path) return nullptr;
    blf_writer* w = new (std::nothrow) blf_writer;
    if (!w) return nullptr;
    // Mode 10 includes the BLF_FILE_CREATE bit (10 & 2), so the file is created or truncated and
    // left unbuffered.
    if (f_open(&w->file, path, 10) != BLF_FILE_OK) {
        delete w;
        return nullptr;
    }
    // The 144 zero bytes reserve the header, which _write_header later rewrites; the first
    // container starts at offset 144.
    uint8_t zeros[BLF_FILE_HEADER_SIZE] = {};
    // Unbuffered: an unwritable target fails here.
    if (f_write(&w->file, zeros, sizeof zeros, nullptr) != BLF_FILE_OK || f_sync(&w->file) != BLF_FILE_OK) {
        f_close(&w->file);
        delete w;
        return nullptr;
    }
    w->file_size = BLF_FILE_HEADER_SIZE;
    w->start_time = start_time;
    return w;
}

blf_writer* create_blf_writer_default(const char* path) {
    return create_blf_writer(path, 0);
}

// Builds the first 72 header bytes: signature, header size, fixed version bytes, the file size
// taken from the stream position, the stored-equivalent size (at least that position), the object
// count, and the start and last times as SYSTEMTIME. The rest of the 144 bytes keeps its zeros.
int _write_header(blf_writer* w) {
    if (!w->file.fp) return -1;
    const uint64_t pos = w->file.pos;
    uint8_t h[BLF_FILE_HEADER_USED] = {};
    std::memcpy(h, "LOGG", 4);
    put32(h + 4, BLF_FILE_HEADER_SIZE);
    h[8] = 5;
    h[12] = 2;
    h[13] = 5;
    h[14] = 8;
    h[15] = 1;
    put64(h + 16, pos);
    // With stored containers uncompressed_size equals pos, because both grow by the same bytes;
    // with zlib containers it is larger.
    put64(h + 24, w->uncompressed_size > pos ? w->uncompressed_size : pos);
    put32(h + 32, w->objects_written);
    put_systemtime(h + 40, w->start_time);
    put_systemtime(h + 56, w->last_time_written);
    // In place at offset 0; the stream stays at the end of the last container.
    if (f_pwrite(&w->file, h, sizeof h, 0) != BLF_FILE_OK) {
        w->io_error = true;
        return -1;
    }
    return 0;
}

int _flush(blf_writer* w) {
    if (w->io_error) return -1;
    if (w->fill == 0) return 0;
    // Each object from _reserve_object is padded to 4 bytes, so fill is already a multiple of 4
    // and padded equals fill for them.
    size_t padded = (w->fill + 3) & ~size_t(3);
    uint8_t* h = w->buffer;
    std::memset(h, 0, BLF_CONTAINER_HEADER_SIZE);
    std::memcpy(h, "LOBJ", 4);
    put16(h + 4, 16);
    put16(h + 6, 1);
    // Container header: size 16 and version 1 at bytes 4 and 6, object size at 8, type at 12,
    // compression method at 16 (zero, meaning stored, unless set below) and payload length at 24.
    // The reader checks that length against the object size for stored containers.
    put32(h + 8, static_cast<uint32_t>(BLF_CONTAINER_HEADER_SIZE + w->fill));
    put32(h + 12, BLF_OBJ_LOG_CONTAINER);
    put32(h + 24, static_cast<uint32_t>(w->fill));
    std::memset(h + BLF_CONTAINER_HEADER_SIZE + w->fill, 0, padded - w->fill);
    const uint8_t* out = h;
    size_t out_size = BLF_CONTAINER_HEADER_SIZE + padded;
    // Sized for the worst case of zlib on a full container, plus the fill.
    static thread_local uint8_t packed[BLF_CONTAINER_HEADER_SIZE + BLF_CONTAINER_CAPACITY + 64 + 4];
    // When compress2 does not return Z_OK, out still points at the stored container, which is
    // written instead.
    if (w->compression_level > 0) {
        // Holds back 4 bytes of packed for the zero fill after the zlib stream.
        uLongf n = sizeof packed - BLF_CONTAINER_HEADER_SIZE - 4;
        if (compress2(packed + BLF_CONTAINER_HEADER_SIZE, &n, h + BLF_CONTAINER_HEADER_SIZE, w->fill,
                      w->compression_level) == Z_OK) {
            // Zero bytes after the zlib stream make the object a multiple of
            // 4, so readers padding either way (up to 4, or by size % 4)
            // find the next object.
            const size_t object = (BLF_CONTAINER_HEADER_SIZE + n + 3) & ~size_t(3);
            // Worked example: n 1001 gives object (32 + 1001 + 3) & ~3 = 1036, so three zero bytes
            // follow and the size field says 1036.
            std::memcpy(packed, h, BLF_CONTAINER_HEADER_SIZE);
            std::memset(packed + BLF_CONTAINER_HEADER_SIZE + n, 0, object - BLF_CONTAINER_HEADER_SIZE - n);
            put32(packed + 8, static_cast<uint32_t>(object));
            put16(packed + 16, BLF_COMPRESSION_ZLIB);
            out = packed;
            out_size = object;
        }
    }
    // start is where this container begins, the point the file is cut back to after a partial
    // write.
    const uint64_t start = w->file.pos;
    if (f_write(&w->file, out, out_size, nullptr) != BLF_FILE_OK) {
        // A part of a container (a full disk) would hand readers objects the
        // counts do not include: the file ends at the last whole container.
        w->io_error = true;
        f_truncate(&w->file, start);
        w->fill = 0;
        w->objects_pending = 0;
        w->records_pending = 0;
        return -1;
    }
    // file_size counts bytes on disk and uncompressed_size the container as stored, so the two
    // differ only with compression.
    w->file_size += static_cast<uint32_t>(out_size);
    w->uncompressed_size += BLF_CONTAINER_HEADER_SIZE + padded;
    w->fill = 0;
    // Only now do the pending counts and time become the written ones the header reports.
    w->objects_written += w->objects_pending;
    w->records_written += w->records_pending;
    w->last_time_written = w->last_time_pending;
    w->objects_pending = 0;
    w->records_pending = 0;
    return 0;
}

int blf_writer_flush(blf_writer* w) {
    if (!w) return -1;
    // Nothing pending: no write, only the sticky error state is reported.
    if (w->fill == 0) return w->io_error ? -1 : 0;
    const int rc = _flush(w);
    // The header still describes what is on disk after a failed container.
    const int hrc = _write_header(w);
    return rc == 0 && hrc == 0 ? 0 : -1;
}

uint8_t* _reserve_object(blf_writer* w, uint32_t type, size_t body_length, uint64_t time) {
    // start_time 0 means unset: the first object's time becomes the base, so that object's stamp
    // is 0.
    if (w->start_time == 0) w->start_time = time;
    // An object older than the start (clock steps, late PTP sync) gets time 0
    // instead of a difference that wraps to centuries ahead.
    uint64_t stamp = time >= w->start_time ? time - w->start_time : 0;
    w->last_time = time;
    // padding rounds the body up to 4 bytes: a 10-byte body gets 2, while the 16, 24 and 84-byte
    // bodies used here get 0. The size field below keeps the unpadded length.
    size_t padding = (4 - body_length % 4) % 4;
    size_t need = BLF_OBJECT_HEADER_SIZE + body_length + padding;
    // An object larger than a whole container can never be placed.
    if (need > BLF_CONTAINER_CAPACITY) return nullptr;
    // Written this way round because fill never exceeds the capacity, so the subtraction cannot
    // wrap. When the object does not fit, the current container goes out first; a failure there
    // sets io_error.
    if (BLF_CONTAINER_CAPACITY - w->fill < need) {
        _flush(w);
        _write_header(w);
    }
    // Set after the possible flush, so the flushed container records the previous object's time,
    // not this one's.
    w->last_time_pending = time;
    uint8_t* p = w->buffer + BLF_CONTAINER_HEADER_SIZE + w->fill;
    std::memcpy(p, "LOBJ", 4);
    put16(p + 4, BLF_OBJECT_HEADER_SIZE);
    put16(p + 6, 1);
    put32(p + 8, static_cast<uint32_t>(BLF_OBJECT_HEADER_SIZE + body_length));
    put32(p + 12, type);
    // Object header: size 32 and version 1, then flags marking nanosecond stamps, client index and
    // object version 0, and the relative stamp at byte 24.
    put32(p + 16, BLF_FLAG_TIME_ONE_NANS);
    put16(p + 20, 0);
    put16(p + 22, 0);
    put64(p + 24, stamp);
    std::memset(p + BLF_OBJECT_HEADER_SIZE, 0, body_length + padding);
    w->fill += need;
    w->object_count++;
    w->objects_pending++;
    return p + BLF_OBJECT_HEADER_SIZE;
}

int _add_object(blf_writer* w, uint32_t type, const void* body, size_t body_length, uint64_t time) {
    uint8_t* p = _reserve_object(w, type, body_length, time);
    if (!p) return -1;
    std::memcpy(p, body, body_length);
    // The body is copied into the buffer either way; the -1 reports a failure that is already
    // recorded.
    return w->io_error ? -1 : 0;
}

int destroy_blf_writer(blf_writer* w) {
    if (!w) return -1;
    // These results are not checked here: a failure sets io_error, which is read below before the
    // writer is freed.
    _flush(w);
    _write_header(w);
    if (f_close(&w->file) != BLF_FILE_OK) w->io_error = true;
    int rc = w->io_error ? -1 : 0;
    delete w;
    return rc;
}

int on_can_message_received(blf_writer* w, uint64_t time, uint32_t id, const uint8_t* data, uint8_t dlc,
                            int channel_index, bool extended, bool remote, bool fd, bool received, bool brs, bool esi) {
    // Bit 31 of the identifier marks an extended frame.
    const uint32_t wire_id = extended ? (id | 0x80000000u) : id;
    // 0x01 marks a transmitted frame (received false) and 0x80 a remote frame.
    const uint8_t flags = static_cast<uint8_t>((received ? 0 : 0x01) | (remote ? 0x80 : 0));
    // Bodies are built in place in the container buffer (zeroed there).
    uint8_t* body;
    if (fd) {
        // Only the 4-bit code indexes the zmapi length table, so len comes from that table rather
        // than from dlc itself.
        dlc &= 0x0F;
        const uint8_t len = ZM_DLC_LENGTHS[dlc];
        body = _reserve_object(w, BLF_OBJ_CAN_FD_MESSAGE, BLF_CAN_FD_MESSAGE_SIZE, time);
        if (!body) return -1;
        // Byte 13 always has 0x01, plus 0x02 for BRS and 0x04 for ESI; the reader maps
        // FD_MESSAGE_64 flags onto the same bits.
        body[13] = static_cast<uint8_t>(0x01 | (brs ? 0x02 : 0) | (esi ? 0x04 : 0));
        body[14] = len;
        // FD data starts at body byte 20, and len bytes are copied from data.
        if (data) std::memcpy(body + 20, data, len);
    } else {
        if (dlc > 8) dlc = 8; // classic frames carry at most 8 bytes whatever the code says
        body = _reserve_object(w, BLF_OBJ_CAN_MESSAGE, BLF_CAN_MESSAGE_SIZE, time);
        if (!body) return -1;
        // Classic data starts at byte 8. Remote frames carry no data, so those bytes stay zero.
        if (!remote && data) std::memcpy(body + 8, data, dlc);
    }
    // Fields shared by both layouts, written into the zeroed buffer after the reserve: the 1-based
    // channel at 0, flags at 2, DLC at 3 and the identifier at 4.
    put16(body, static_cast<uint16_t>(channel_index + 1));
    body[2] = flags;
    body[3] = dlc;
    put32(body + 4, wire_id);
    if (w->io_error) return -1;
    // A record counts only when no write failure is recorded at the time its object was placed.
    w->records_pending++;
    return 0;
}

int on_lin_message_received_ex(blf_writer* w, uint64_t time, uint8_t id, const uint8_t* data, uint8_t dlc,
                               int channel_index, uint8_t checksum, uint8_t direction, int checksum_model) {
    uint16_t channel = static_cast<uint16_t>(channel_index + 1);
    if (dlc > 8) dlc = 8;
    // Models 0 and 1 put a checksum info object (channel, identifier, model) before the message,
    // and the reader uses it to tag later LIN messages with the same channel and identifier. Other
    // values write the message alone.
    if (checksum_model == 0 || checksum_model == 1) {
        uint8_t info[BLF_LIN_CHECKSUM_INFO_SIZE] = {};
        put16(info, channel);
        info[2] = id;
        info[3] = static_cast<uint8_t>(checksum_model);
        if (_add_object(w, BLF_OBJ_LIN_CHECKSUM_INFO, info, sizeof info, time) != 0) return -1;
    }
    // LIN body: 1-based channel, identifier, DLC, up to 8 data bytes from byte 4, the 16-bit
    // checksum at 16, and direction 0 or 1 at 18.
    uint8_t body[BLF_LIN_MESSAGE_SIZE] = {};
    put16(body, channel);
    body[2] = id;
    body[3] = dlc;
    if (data) std::memcpy(body + 4, data, dlc);
    put16(body + 16, checksum);
    body[18] = direction ? 1 : 0;
    if (_add_object(w, BLF_OBJ_LIN_MESSAGE, body, sizeof body, time) != 0) return -1;
    // One record, even when two objects were written.
    w->records_pending++;
    return 0;
}
