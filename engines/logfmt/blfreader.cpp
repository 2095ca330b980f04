/*
 * Reads BLF log files one object at a time. The file header is checked on open. After it, each
 * top-level object is either a log container, whose payload is joined into one byte stream, or an
 * object read straight from the file. Stored payloads are read in chunks as needed, while zlib
 * payloads are inflated whole. An inner object may run on into the next container, so fill keeps
 * opening containers until enough bytes are buffered. BLFReader_getnextmsg decodes one object per
 * call into a fixed body layout and carries LIN checksum models from info objects to later LIN
 * messages; any failure is sticky through failed.
 */
#include "engines/logfmt/blfreader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engines/logfmt/blflogger.h"

namespace {

// Little-endian loads matching the writer's put functions.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const uint8_t* p) {
    return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Largest slice of a stored container read into the stream at once.
constexpr size_t kChunk = 64 * 1024;
// kEnd means the file ended before the next object; kFail means a malformed or unreadable file.
enum { kFail = -1, kEnd = 0, kOk = 1 };

// Reads n bytes at the top level of the file.
bool file_read(BLFReader* r, void* dst, size_t n) {
    // The comparisons are ordered so that neither n nor position + n can wrap.
    if (n > r->file.size || r->position > r->file.size - n) return false;
    if (f_read(&r->file, dst, n, nullptr) != BLF_FILE_OK) return false;
    r->position += n;
    return true;
}

bool file_skip(BLFReader* r, uint64_t n) {
    if (n == 0) return true;
    if (n > r->file.size || r->position > r->file.size - n) return false;
    if (f_lseek(&r->file, r->position + n) != BLF_FILE_OK) return false;
    r->position += n;
    return true;
}

bool file_seek(BLFReader* r, uint64_t pos) {
    if (pos > r->file.size || f_lseek(&r->file, pos) != BLF_FILE_OK) return false;
    r->position = pos;
    return true;
}

// Moves past the padding behind a container (container_pad holds padding + 1).
// Writers disagree on it (some pad by size % 4 instead of up to the next
// multiple of 4), so the next "LOBJ" within 3 bytes wins, the standard padding
// first. kEnd when only filler is left.
int skip_container_padding(BLFReader* r) {
    // container_pad holds padding + 1 so that 0 can mean there is no container to pad after.
    const uint32_t pad = r->container_pad - 1;
    r->container_pad = 0;
    const uint64_t end = r->position;
    const uint64_t left = r->file.size - end;
    // Three bytes or fewer cannot hold another object signature, so they count as filler and
    // reading ends.
    if (left <= 3) {
        r->position = r->file.size;
        return kEnd;
    }
    if (pad == 0) return kOk;
    // Candidate offsets are the standard padding, then 0 to 3, skipping the repeat of the standard
    // one and any offset that would read past the file. Example: a container of size 2593 has
    // standard padding 3, and a writer padding by size % 4 leaves 1 byte, which the later tries
    // find.
    const uint32_t order[5] = {pad, 0, 1, 2, 3};
    for (int i = 0; i < 5; ++i) {
        uint32_t off = order[i];
        if ((i > 0 && off == pad) || left < off + 4) continue;
        uint8_t sig[4];
        if (!file_seek(r, end + off) || f_read(&r->file, sig, 4, nullptr) != BLF_FILE_OK) return kFail;
        if (std::memcmp(sig, "LOBJ", 4) == 0) return file_seek(r, end + off) ? kOk : kFail;
    }
    // When no signature is found, the standard padding is used and the next header read decides.
    return file_seek(r, end + pad) ? kOk : kFail;
}

// Reads the next top-level base header. kEnd at the end of the file.
int read_top_header(BLFReader* r, uint8_t* raw) {
    if (r->container_pad) {
        int rc = skip_container_padding(r);
        if (rc != kOk) return rc;
    }
    if (r->position >= r->file.size) return kEnd;
    if (!file_read(r, raw, 16)) return kFail;
    if (std::memcmp(raw, "LOBJ", 4) != 0) return kFail;
    return kOk;
}

size_t avail(const BLFReader* r) {
    return r->stream.size() - r->stream_pos;
}

// Drops the consumed bytes at the front of the stream.
void compact(BLFReader* r) {
    if (r->stream_pos == 0) return;
    // Erasing keeps the stream from growing across containers, and stream_pos resets because
    // offsets count from the front.
    r->stream.erase(r->stream.begin(), r->stream.begin() + static_cast<ptrdiff_t>(r->stream_pos));
    r->stream_pos = 0;
}

// Inflates a zlib container's payload (size bytes in the file from here) onto
// the stream. The declared size bounds the output before anything is
// inflated; a payload that inflates to more or less than declared is
// malformed. A file cut inside the payload yields what its bytes inflate to.
bool inflate_container(BLFReader* r, uint64_t size, uint32_t declared) {
    // The declared size bounds memory: no more than BLF_MAX_INFLATED_CONTAINER bytes are allocated
    // for one container.
    if (declared > BLF_MAX_INFLATED_CONTAINER) return false;
    // zlib never grows data by more than this: a larger payload is no
    // container of the declared size (and is not read into memory).
    if (size > compressBound(declared) + 64) return false;
    const uint64_t left = r->file.size - r->position;
    // cut means the file ends inside the payload, so only the bytes present are read.
    const bool cut = size > left;
    std::vector<uint8_t> packed(static_cast<size_t>(cut ? left : size));
    if (!packed.empty() && !file_read(r, packed.data(), packed.size())) return false;
    compact(r);
    const size_t old = r->stream.size();
    // The output space is exactly declared bytes, so inflate cannot write past it.
    r->stream.resize(old + declared);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    uint8_t none = 0;
    // A dummy byte gives zlib a pointer when there is no input or no output space.
    z.next_in = packed.empty() ? &none : packed.data();
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = declared ? r->stream.data() + old : &none;
    z.avail_out = declared;
    int rc = inflate(&z, Z_FINISH);
    const size_t produced = declared - z.avail_out;
    // More output than declared would need room it has not got: a buffer error
    // with input left over.
    const bool whole = rc == Z_STREAM_END && z.avail_out == 0;
    // A cut payload is accepted when inflate used up every byte present without an error.
    const bool truncated = cut && (rc == Z_BUF_ERROR || rc == Z_OK) && z.avail_in == 0;
    inflateEnd(&z);
    // Only the produced bytes stay in the stream, so a cut payload yields its inflated prefix.
    r->stream.resize(old + produced);
    if (!whole && !truncated) return false;
    // The whole payload was read above, so nothing of this container is left in the file.
    r->container_left = 0;
    // Padding follows the whole object, payload plus the 32-byte header, and a cut file has none.
    // Example: size 1004 makes 1036 bytes, so there is no padding and container_pad is 1.
    r->container_pad = cut ? 0 : (4 - (size + BLF_CONTAINER_HEADER_SIZE) % 4) % 4 + 1;
    return true;
}

// Takes a log container whose base header is in raw: checks it and makes its
// payload the current stream source, stored payloads read from the file as
// needed, zlib payloads inflated at once.
bool open_container(BLFReader* r, const uint8_t* raw) {
    uint16_t header_size = get16(raw + 4), header_version = get16(raw + 6);
    uint32_t object_size = get32(raw + 8);
    // Containers need a 16-byte version-1 base header and an object size covering at least the
    // 32-byte container header.
    if (header_size != 16 || header_version != 1 || object_size < BLF_CONTAINER_HEADER_SIZE) return false;
    uint8_t rest[16];
    // These 16 bytes hold the compression method at 0 and the payload length at 8.
    if (!file_read(r, rest, 16)) return false;
    const uint16_t method = get16(rest);
    const uint32_t declared = get32(rest + 8);
    if (method == BLF_COMPRESSION_ZLIB) return inflate_container(r, object_size - BLF_CONTAINER_HEADER_SIZE, declared);
    if (method != BLF_COMPRESSION_NONE) return false;
    // A stored container's payload length must match its object size exactly.
    if (static_cast<uint64_t>(declared) + BLF_CONTAINER_HEADER_SIZE != object_size) return false;
    // A stored payload is not read here; fill pulls it in chunks as objects need it.
    r->container_left = object_size - BLF_CONTAINER_HEADER_SIZE;
    r->container_pad = (4 - object_size % 4) % 4 + 1;
    return true;
}

// Makes at least need bytes of container payload available. kEnd when the file
// ends first, kFail when the next top-level object is not a container.
int fill(BLFReader* r, size_t need) {
    while (avail(r) < need) {
        // Once the current container is used up, the next top-level object must be a container,
        // since an object can continue across containers.
        if (r->container_left == 0) {
            uint8_t raw[16];
            int rc = read_top_header(r, raw);
            if (rc != kOk) return rc;
            if (get32(raw + 12) != BLF_OBJ_LOG_CONTAINER || !open_container(r, raw)) return kFail;
            continue;
        }
        compact(r);
        // Reads at most 64 KiB or what is left of the container, so a large stored container is
        // never read whole.
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(r->container_left, kChunk));
        size_t old = r->stream.size();
        r->stream.resize(old + chunk);
        size_t got = 0;
        // A short read is not an error by itself; got tells how far the file went.
        f_read(&r->file, r->stream.data() + old, chunk, &got);
        r->stream.resize(old + got);
        r->position += got;
        r->container_left -= got;
        if (got < chunk) { // file cut short inside the container
            r->container_left = 0;
            r->container_pad = 0;
            // Running out at the file's end gives kEnd; running out anywhere else is a read
            // failure.
            if (avail(r) < need) return r->position >= r->file.size ? kEnd : kFail;
        }
    }
    return kOk;
}

// Object bytes come either from the container stream or, for objects at the
// top level, straight from the file.
struct ObjectSource {
    // in_container chooses between the container stream and direct file reads at the top level.
    BLFReader* r;
    bool in_container;

    bool read(void* dst, size_t n) {
        if (!in_container) return file_read(r, dst, n);
        if (fill(r, n) != kOk) return false;
        std::memcpy(dst, r->stream.data() + r->stream_pos, n);
        r->stream_pos += n;
        return true;
    }
    bool skip(uint64_t n) {
        if (!in_container) return file_skip(r, n);
        while (n > 0) {
            // Bytes already in the stream are dropped first. The rest of the current container is
            // skipped in the file without reading it, and only past that is the next container
            // opened through fill.
            size_t take = static_cast<size_t>(std::min<uint64_t>(n, avail(r)));
            r->stream_pos += take;
            n -= take;
            if (n == 0) break;
            if (r->container_left > 0) {
                uint64_t k = std::min(n, r->container_left);
                if (!file_skip(r, k)) return false;
                r->container_left -= k;
                n -= k;
            } else if (fill(r, 1) != kOk) {
                return false;
            }
        }
        return true;
    }
    // Padding may be missing when the file ends right after the object.
    bool skip_padding(uint32_t n) {
        if (n == 0) return true;
        if (!in_container) {
            // Top level: when fewer padding bytes are left than expected, the file ends here and
            // the position moves to its end.
            if (r->file.size - r->position < n) return file_seek(r, r->file.size);
            return file_skip(r, n);
        }
        int rc = fill(r, n);
        if (rc == kOk) {
            r->stream_pos += n;
            return true;
        }
        if (rc == kEnd) {
            // Inside a container the file ended before the padding, so what is left is dropped and
            // the skip succeeds.
            r->stream_pos = r->stream.size();
            return true;
        }
        return false;
    }
};

int fail(BLFReader* r) {
    // failed makes every later BLFReader_getnextmsg call return -1 at once.
    r->failed = true;
    return -1;
}

} // namespace

BLFReader* BLFReader_init(const char* path) {
    if (!path || !*path) return nullptr;
    BLFReader* r = new (std::nothrow) BLFReader;
    if (!r) return nullptr;
    // Mode 1 lacks BLF_FILE_CREATE, so the file opens read-only.
    if (f_open(&r->file, path, 1) != BLF_FILE_OK) {
        delete r;
        return nullptr;
    }
    uint32_t header_size = 0;
    bool ok =
        f_read(&r->file, r->header, sizeof r->header, nullptr) == BLF_FILE_OK && std::memcmp(r->header, "LOGG", 4) == 0;
    if (ok) {
        header_size = get32(r->header + 4);
        // The declared header size must cover at least the bytes read into header and lie inside
        // the file; reading starts there.
        ok = header_size >= sizeof r->header && header_size <= r->file.size &&
             f_lseek(&r->file, header_size) == BLF_FILE_OK;
    }
    if (!ok) {
        f_close(&r->file);
        delete r;
        return nullptr;
    }
    r->position = header_size;
    return r;
}

void BLFReader_close(BLFReader* r) {
    if (!r) return;
    f_close(&r->file);
    delete r;
}

uint64_t BLFReader_timestampToNanoseconds(uint32_t flags, uint64_t timestamp) {
    if (flags == BLF_FLAG_TIME_TEN_MICS) {
        // 1844674407370955 is the largest count whose product with 10000 fits in 64 bits, and
        // larger counts saturate to all ones. Any other flags value is taken as nanoseconds.
        if (timestamp > 1844674407370955ull) return ~0ull;
        return timestamp * 10000ull;
    }
    return timestamp;
}

int BLFReader_getnextmsg(BLFReader* r, BLFBaseHeader* base, BLFObjectHeader* oh, uint8_t* body, uint32_t* type) {
    if (!r || !base || !oh || !body || !type) return -1;
    if (r->failed) return -1;
    // The body is cleared so fields an object does not fill, such as the LIN model bytes, read as
    // zero.
    std::memset(body, 0, BLF_BODY_SIZE);

    uint8_t raw[16];
    ObjectSource src{r, false};
    for (;;) {
        // Buffered bytes or unread container bytes mean the next object header lies inside a
        // container.
        if (avail(r) > 0 || r->container_left > 0) {
            src.in_container = true;
            int rc = fill(r, 16);
            if (rc == kEnd) {
                // Zero filler at the very end of the last container is not an object.
                bool filler = std::all_of(r->stream.begin() + static_cast<ptrdiff_t>(r->stream_pos), r->stream.end(),
                                          [](uint8_t b) { return b == 0; });
                if (filler) {
                    r->stream.clear();
                    r->stream_pos = 0;
                    return 0;
                }
                return fail(r);
            }
            if (rc != kOk) return fail(r);
            std::memcpy(raw, r->stream.data() + r->stream_pos, 16);
            r->stream_pos += 16;
            if (std::memcmp(raw, "LOBJ", 4) != 0) return fail(r);
            break;
        }
        // Otherwise the header is read at the top level: a container is opened and the loop
        // retries inside it, and any other object is read directly from the file.
        int rc = read_top_header(r, raw);
        if (rc == kEnd) return 0;
        if (rc != kOk) return fail(r);
        if (get32(raw + 12) == BLF_OBJ_LOG_CONTAINER) {
            if (!open_container(r, raw)) return fail(r);
            continue;
        }
        break;
    }

    std::memcpy(base->signature, raw, 4);
    base->header_size = get16(raw + 4);
    base->header_version = get16(raw + 6);
    base->object_size = get32(raw + 8);
    base->object_type = get32(raw + 12);
    *type = base->object_type;
    if (base->object_type == BLF_OBJ_LOG_CONTAINER) return fail(r); // containers do not nest
    if (base->object_size < base->header_size) return fail(r);

    // consumed counts the header bytes read: 16 base bytes plus 16 for version 1 (32) or 24 for
    // version 2 (40). Any further header bytes are skipped below.
    uint32_t consumed = 16;
    uint8_t h[24];
    if (base->header_version == 1) {
        if (!src.read(h, 16)) return fail(r);
        oh->flags = get32(h);
        oh->client_index = get16(h + 4);
        oh->object_version = get16(h + 6);
        oh->timestamp = get64(h + 8);
        consumed = 32;
    } else if (base->header_version == 2) {
        if (!src.read(h, 24)) return fail(r);
        oh->flags = get32(h);
        // Version 2 headers are not read for a client index here, and 0 is reported.
        oh->client_index = 0;
        oh->object_version = get16(h + 6);
        oh->timestamp = get64(h + 8);
        consumed = 40;
    } else {
        return fail(r);
    }
    if (base->header_size < consumed) return fail(r);
    if (!src.skip(base->header_size - consumed)) return fail(r);

    // remaining is the body length. take never reads past it, so a short object cannot swallow the
    // next one.
    uint64_t remaining = base->object_size - base->header_size;
    int result = 1;
    auto take = [&](uint8_t* dst, size_t n) {
        if (remaining < n || !src.read(dst, n)) return false;
        remaining -= n;
        return true;
    };

    // The result is 1 when body holds a message and 2 when the object was consumed with nothing
    // for the caller.
    switch (base->object_type) {
    case BLF_OBJ_CAN_MESSAGE:
    // CAN_MESSAGE2 is read through the CAN_MESSAGE layout of its first 16 bytes; the rest is
    // skipped below and the type reported as CAN_MESSAGE.
    case BLF_OBJ_CAN_MESSAGE2:
        if (!take(body, BLF_CAN_MESSAGE_SIZE)) return fail(r);
        *type = BLF_OBJ_CAN_MESSAGE;
        break;
    case BLF_OBJ_LIN_MESSAGE: {
        if (!take(body, BLF_LIN_MESSAGE_SIZE)) return fail(r);
        if (body[3] > 8) return fail(r);
        uint16_t ch = get16(body);
        uint8_t id = body[2];
        // A model seen earlier in a checksum info object for this 1-based channel (up to 32) and
        // identifier (below 64) goes into body byte 24, with byte 25 marking it present.
        if (ch >= 1 && ch <= 32 && id < 64 && r->lin_models[ch - 1][id].present) {
            body[25] = 1;
            body[24] = r->lin_models[ch - 1][id].model;
        }
        break;
    }
    case BLF_OBJ_LIN_CHECKSUM_INFO: {
        uint8_t info[8];
        if (!take(info, sizeof info)) return fail(r);
        uint16_t ch = get16(info);
        uint8_t id = info[2], model = info[3];
        // Only models 0 and 1 are recorded, and a later info object for the same channel and
        // identifier replaces the earlier model.
        if (ch >= 1 && ch <= 32 && id < 64 && model <= 1) {
            r->lin_models[ch - 1][id].model = model;
            r->lin_models[ch - 1][id].present = 1;
        }
        result = 2;
        break;
    }
    case BLF_OBJ_LIN_MESSAGE2: {
        uint8_t m[132];
        if (!take(m, sizeof m)) return fail(r);
        uint8_t dlc = m[38];
        if (dlc > 8) return fail(r);
        // Fields are copied from their offsets in the 132 bytes into the LIN message layout, so
        // callers handle one LIN type.
        put16(body, get16(m + 12));
        body[2] = m[37];
        body[3] = dlc;
        std::memcpy(body + 4, m + 112, 8);
        body[12] = m[127];
        body[13] = m[128];
        put16(body + 16, get16(m + 120));
        body[18] = m[122];
        body[24] = m[39];
        // The model counts as present only when it is 0 or 1.
        body[25] = m[39] <= 1 ? 1 : 0;
        *type = BLF_OBJ_LIN_MESSAGE;
        break;
    }
    case BLF_OBJ_CAN_ERROR_EXT:
        if (!take(body, 32)) return fail(r);
        break;
    case BLF_OBJ_CAN_FD_MESSAGE:
        if (!take(body, BLF_CAN_FD_MESSAGE_SIZE)) return fail(r);
        break;
    case BLF_OBJ_CAN_FD_MESSAGE_64: {
        uint8_t head[40];
        if (!take(head, sizeof head)) return fail(r);
        uint8_t valid = head[2];
        // The valid data bytes must lie within the object.
        if (remaining < valid) return fail(r);
        uint8_t data[64] = {};
        // Up to 64 bytes are kept; any beyond stay in remaining and are skipped.
        uint8_t n = std::min<uint8_t>(valid, 64);
        if (!take(data, n)) return fail(r);
        uint32_t flags = get32(head + 12);
        // Flag 0x1000 selects the FD body, where 0x2000 and 0x4000 become the 0x02 and 0x04 bits
        // the writer sets for BRS and ESI.
        bool remote = flags & 0x10, edl = flags & 0x1000, dir = head[34] != 0;
        put16(body, head[0]);
        // Flags as in the writer: 0x01 for the transmit direction and 0x80 for remote.
        body[2] = static_cast<uint8_t>((dir ? 0x01 : 0) | (remote ? 0x80 : 0));
        body[3] = head[1];
        std::memcpy(body + 4, head + 4, 4);
        if (edl) {
            std::memcpy(body + 8, head + 8, 4);
            body[13] = static_cast<uint8_t>(0x01 | ((flags & 0x2000) ? 0x02 : 0) | ((flags & 0x4000) ? 0x04 : 0));
            body[14] = n;
            std::memcpy(body + 20, data, n);
            *type = BLF_OBJ_CAN_FD_MESSAGE;
        } else {
            // A classic frame carries at most 8 bytes in a 16-byte body.
            if (head[1] > 8 || valid > 8) return fail(r);
            if (!remote) std::memcpy(body + 8, data, n);
            *type = BLF_OBJ_CAN_MESSAGE;
        }
        break;
    }
    default:
        // Unknown types are skipped whole and reported as 2 so the caller can move on.
        result = 2;
        break;
    }

    if (!src.skip(remaining)) return fail(r);
    // Padding brings the object to a multiple of 4: object size 45 gives 3 bytes and 116 gives
    // none.
    if (!src.skip_padding((4 - base->object_size % 4) % 4)) return fail(r);
    // objects_read counts every object returned, including those reported as 2.
    r->objects_read++;
    return result;
}
