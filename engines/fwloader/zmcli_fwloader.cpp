/*
 * Loads a firmware image file, given as raw binary, Intel HEX or S-records, into a ZMCLI_FwImage
 * made of address-contiguous segments. fw_load_ex picks the format from the format argument, the
 * file extension or the first non-blank byte, opens a regular file, then hands one Loader to
 * load_bin, load_ihex or load_srec. The text loaders read line by line through read_line and add
 * decoded bytes through append_limited, which enforces the decoded-size limit and lets append
 * merge adjacent runs. Loader also counts bytes read, driving a progress callback after each
 * further MiB and once more on success. On any failure the error is printed and the partly built
 * image is released with fw_image_free.
 */
#include "engines/fwloader/zmcli_fwloader.h"

#include "base/zmcli.h"
#include "platform/file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Format { Bin, Hex, Srec };

// One load: the image, the decoded total against the limit, the progress.
struct Loader {
    // Image being filled; fw_load_ex frees it if a loader fails.
    ZMCLI_FwImage* img;
    // Data bytes appended so far, checked against limit before each append.
    uint64_t decoded = 0;
    uint64_t consumed = 0; // file bytes read
    // Value of consumed at the last progress callback.
    uint64_t reported = 0;
    // File size from open, passed to progress as the total.
    uint64_t size = 0;
    // Replaced by options->max_decoded_bytes when that is nonzero.
    uint64_t limit = kFwMaxDecodedBytes;
    ZMCLI_FwProgressFn progress = nullptr;
    void* context = nullptr;

    // Reports only once at least 1 MiB more has been read since the last report: reads of 300,
    // 300, 300 and 300 KiB report on the fourth call, at 1200 KiB.
    void advance(uint64_t n) {
        consumed += n;
        if (progress != nullptr && consumed - reported >= (1u << 20)) {
            reported = consumed;
            progress(consumed, size, context);
        }
    }
};

// Appends data at addr: continues the last segment when addr is its end,
// else starts a new one. False on allocation failure.
bool append(ZMCLI_FwImage* img, uint32_t addr, const uint8_t* data, uint32_t n) {
    if (img->count > 0) {
        ZMCLI_FwSegment& last = img->segments[img->count - 1];
        // Summed in 64 bits so a segment ending at 4 GiB does not wrap to 0 and wrongly match a
        // record at address 0.
        if (static_cast<uint64_t>(last.start) + last.length == addr) {
            uint64_t need = static_cast<uint64_t>(last.length) + n;
            // Segment length is uint32_t, so a merged run past 4 GiB - 1 is refused.
            if (need > 0xFFFFFFFFull) {
                return false;
            }
            if (need > last.capacity) {
                // Capacity doubles from 64 until it covers need: capacity 64 with need 100 grows
                // to 128.
                uint64_t cap = last.capacity ? last.capacity : 64;
                while (cap < need) cap *= 2;
                // If doubling overshoots 32 bits, the exact need is used; it fits because of the
                // check above.
                if (cap > 0xFFFFFFFFull) cap = need;
                auto* p = static_cast<uint8_t*>(std::realloc(last.data, cap));
                if (!p) {
                    return false;
                }
                last.data = p;
                last.capacity = static_cast<uint32_t>(cap);
            }
            std::memcpy(last.data + last.length, data, n);
            last.length += n;
            return true;
        }
    }
    // The segment array doubles, starting at 16 entries.
    if (img->count == img->capacity) {
        int cap = img->capacity ? img->capacity * 2 : 16;
        auto* p = static_cast<ZMCLI_FwSegment*>(std::realloc(img->segments, sizeof(ZMCLI_FwSegment) * cap));
        if (!p) {
            return false;
        }
        img->segments = p;
        img->capacity = cap;
    }
    // At least 64 bytes, so the next few short records at the following address merge without an
    // immediate realloc.
    uint32_t cap = n < 64 ? 64 : n;
    auto* d = static_cast<uint8_t*>(std::malloc(cap));
    if (!d) {
        return false;
    }
    std::memcpy(d, data, n);
    img->segments[img->count++] = ZMCLI_FwSegment{addr, n, d, cap};
    return true;
}

// Appends within the decoded-size limit; prints the error itself.
bool append_limited(Loader& ld, const char* kind, int lineno, uint32_t addr, const uint8_t* data, uint32_t n) {
    // decoded is 64-bit, so this sum cannot overflow for a 32-bit n.
    if (ld.decoded + n > ld.limit) {
        char limit[32];
        // A whole number of MiB prints as MiB: 16777216 gives "16 MiB", anything else a byte
        // count.
        if (ld.limit % (1u << 20) == 0)
            std::snprintf(limit, sizeof limit, "%llu MiB", static_cast<unsigned long long>(ld.limit >> 20));
        else
            std::snprintf(limit, sizeof limit, "%llu bytes", static_cast<unsigned long long>(ld.limit));
        zmcli_print_error("%s line %d: image data exceeds %s (%s images are decoded into memory)", kind, lineno, limit,
                          std::strcmp(kind, "S19") == 0 ? "S-record" : "Intel HEX");
        return false;
    }
    if (!append(ld.img, addr, data, n)) {
        if (std::strcmp(kind, "S19") == 0)
            zmcli_print_error("OOM appending S19 data line %d", lineno);
        else
            zmcli_print_error("OOM appending Intel HEX data line %d", lineno);
        return false;
    }
    // Counted only after a successful append, so decoded matches the bytes held in the image.
    ld.decoded += n;
    return true;
}

// -1 for anything not a hex digit, including the terminating NUL.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two hex digits at s (NUL-terminated, so a short line fails here rather
// than reading past its end).
bool hexbyte(const char* s, uint8_t* out) {
    int hi = hexval(s[0]);
    if (hi < 0) return false;
    int lo = hexval(s[1]);
    if (lo < 0) return false;
    *out = static_cast<uint8_t>(hi << 4 | lo);
    return true;
}

enum class Line { End, Ok, TooLong };

// Reads one line without its trailing blanks. A line longer than
// kFwMaxLineLength is read to its end but not kept: a file without line
// breaks must not be buffered whole.
Line read_line(FILE* f, std::string& line, Loader& ld) {
    line.clear();
    int c;
    bool any = false;
    bool overflow = false;
    uint64_t n = 0;
    // n counts every byte read, the newline and discarded bytes included, so progress follows the
    // file position.
    while ((c = getc_unlocked(f)) != EOF) {
        any = true;
        ++n;
        if (c == '\n') break;
        // Keeps up to 64 characters past the limit so trailing blanks can be trimmed before the
        // length test; a line at the limit followed by ten spaces is still Ok.
        if (line.size() < static_cast<std::size_t>(kFwMaxLineLength) + 64)
            line.push_back(static_cast<char>(c));
        else
            overflow = true;
    }
    // Progress is updated once per line rather than per character.
    ld.advance(n);
    // End only when no byte at all was read; a blank line returns Ok with an empty string.
    if (!any) return Line::End;
    while (!line.empty()) {
        char b = line.back();
        if (b == '\t' || b == '\n' || b == '\r' || b == ' ')
            line.pop_back();
        else
            break;
    }
    return (overflow || line.size() > static_cast<std::size_t>(kFwMaxLineLength)) ? Line::TooLong : Line::Ok;
}

// Opens a regular file for reading; a FIFO is refused instead of waited on.
int open_regular(const char* path, uint64_t* size) {
    // Returns the descriptor and file size; on failure the message is built from the kind reported
    // by the platform call and errno.
    const char* kind = nullptr;
    const int fd = zm::platform::open_regular_file(path, size, &kind);
    if (fd >= 0) return fd;
    zmcli_print_error("%s", zm::platform::regular_file_error(path, kind, errno).c_str());
    return -1;
}

// Loads the whole file as one segment at address 0.
bool load_bin(int fd, const char* path, Loader& ld) {
    ZMCLI_FwImage* img = ld.img;
    std::strcpy(img->format, "bin");
    // An empty file succeeds with no segments and format "bin".
    if (ld.size == 0) return true;
    // A segment's length is uint32_t, so larger files cannot be held.
    if (ld.size > 0xFFFFFFFFull) {
        zmcli_print_error("Image too large to load: %s (%llu bytes; a segment holds at most 4 GiB - 1)", path,
                          static_cast<unsigned long long>(ld.size));
        return false;
    }
    const size_t size = static_cast<size_t>(ld.size);
    auto* buf = static_cast<uint8_t*>(std::malloc(size));
    if (!buf) {
        zmcli_print_error("Out of memory reading %s", path);
        return false;
    }
    size_t got = 0;
    while (got < size) {
        // Reads at most 8 MiB per call so progress is reported during a large read.
        size_t want = size - got < (8u << 20) ? size - got : (8u << 20);
        ssize_t n = read(fd, buf + got, want);
        if (n < 0 && errno == EINTR) continue;
        // End of file or an error stops the loop; the size check below turns either into a
        // short-read failure.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        ld.advance(static_cast<uint64_t>(n));
    }
    if (got != size) {
        std::free(buf);
        zmcli_print_error("Short read: %s", path);
        return false;
    }
    // Capacity 16 matches the first allocation append would make.
    img->segments = static_cast<ZMCLI_FwSegment*>(std::malloc(sizeof(ZMCLI_FwSegment) * 16));
    if (!img->segments) {
        std::free(buf);
        zmcli_print_error("OOM seglist");
        return false;
    }
    img->capacity = 16;
    img->segments[0] = ZMCLI_FwSegment{0, static_cast<uint32_t>(size), buf, static_cast<uint32_t>(size)};
    img->count = 1;
    return true;
}

bool load_ihex(FILE* f, Loader& ld) {
    ZMCLI_FwImage* img = ld.img;
    std::string line;
    int lineno = 0;
    // Upper 16 address bits from type 04 records; 0 until one is seen.
    uint32_t upper = 0;
    // The count field is one hex byte, so at most 255 data bytes.
    uint8_t data[255];
    for (Line got; (got = read_line(f, line, ld)) != Line::End;) {
        ++lineno;
        if (got == Line::TooLong) {
            zmcli_print_error("Intel HEX line %d: longer than %d characters", lineno, kFwMaxLineLength);
            return false;
        }
        if (line.empty()) continue;
        const char* s = line.c_str();
        if (s[0] != ':') {
            zmcli_print_error("Intel HEX line %d: missing ':' start code", lineno);
            return false;
        }
        // Minimum record: ':' plus count, two address bytes, type and checksum, each two digits.
        if (line.size() < 11) {
            zmcli_print_error("Intel HEX line %d: too short", lineno);
            return false;
        }
        uint8_t hdr[4];
        for (int i = 0; i < 4; ++i) {
            if (!hexbyte(s + 1 + 2 * i, &hdr[i])) {
                zmcli_print_error("Intel HEX line %d: bad header hex", lineno);
                return false;
            }
        }
        const int count = hdr[0];
        // Data adds two digits per byte: count 16 needs at least 43 characters.
        if (line.size() < 11u + 2u * count) {
            zmcli_print_error("Intel HEX line %d: declared length %d exceeds line", lineno, count);
            return false;
        }
        // All bytes including the checksum must sum to 0 mod 256: ":00000001FF" gives 0x01 + 0xFF
        // = 0x100.
        unsigned sum = hdr[0] + hdr[1] + hdr[2] + hdr[3];
        for (int i = 0; i < count; ++i) {
            if (!hexbyte(s + 9 + 2 * i, &data[i])) {
                zmcli_print_error("Intel HEX line %d: bad data hex", lineno);
                return false;
            }
            sum += data[i];
        }
        uint8_t cks;
        if (!hexbyte(s + 9 + 2 * count, &cks)) {
            zmcli_print_error("Intel HEX line %d: bad checksum hex", lineno);
            return false;
        }
        if (((sum + cks) & 0xFF) != 0) {
            zmcli_print_error("Intel HEX line %d: checksum mismatch", lineno);
            return false;
        }
        const uint8_t type = hdr[3];
        switch (type) {
        case 0x00: {
            // Zero-length data records add nothing.
            if (count == 0) break;
            // upper 0x0800 with offset 0x1234 gives address 0x08001234.
            uint32_t addr = (upper << 16) | (static_cast<uint32_t>(hdr[1]) << 8 | hdr[2]);
            if (!append_limited(ld, "Intel HEX", lineno, addr, data, static_cast<uint32_t>(count))) return false;
            break;
        }
        // The end-of-file record finishes the load; lines after it are never read.
        case 0x01:
            std::strcpy(img->format, "hex");
            return true;
        case 0x02:
            zmcli_print_error(
                "Intel HEX line %d: Extended Segment Address (type 02) not supported, use Linear (type 04)", lineno);
            return false;
        // Start-address records are checked but ignored.
        case 0x03:
        case 0x05:
            break;
        case 0x04:
            // A type 04 record whose count is not 2 leaves upper unchanged.
            if (count == 2) upper = static_cast<uint32_t>(data[0]) << 8 | data[1];
            break;
        default:
            zmcli_print_error("Intel HEX line %d: unknown record type 0x%02X", lineno, type);
            return false;
        }
    }
    // Reaching end of file without a type 01 record fails even when data was decoded.
    zmcli_print_error("Intel HEX: missing End-Of-File record (type 01)");
    return false;
}

bool load_srec(FILE* f, Loader& ld) {
    ZMCLI_FwImage* img = ld.img;
    std::string line;
    int lineno = 0;
    uint8_t data[255];
    for (Line got; (got = read_line(f, line, ld)) != Line::End;) {
        ++lineno;
        // Lines not starting with 'S' are skipped before the length test, so such lines may be of
        // any length.
        if (line.empty() || line[0] != 'S') continue;
        if (got == Line::TooLong) {
            zmcli_print_error("S19 line %d: longer than %d characters", lineno, kFwMaxLineLength);
            return false;
        }
        const char* s = line.c_str();
        // Needs 'S', the type digit and both count digits.
        if (line.size() < 4) {
            zmcli_print_error("S19 line %d: too short", lineno);
            return false;
        }
        uint8_t count;
        if (!hexbyte(s + 2, &count)) {
            zmcli_print_error("S19 line %d: bad byte count", lineno);
            return false;
        }
        if (line.size() - 2 < 2u * count) {
            zmcli_print_error("S19 line %d: declared byte count %d exceeds line", lineno, count);
            return false;
        }
        // Address bytes per type: 2 for S0, S1, S5 and S9, 3 for S2, S6 and S8, 4 for S3 and S7;
        // S0, S5 and S6 are checked but not stored.
        int width;
        bool is_data = false, is_end = false;
        switch (s[1]) {
        case '0':
        case '5':
            width = 2;
            break;
        case '1':
            width = 2;
            is_data = true;
            break;
        case '2':
            width = 3;
            is_data = true;
            break;
        case '3':
            width = 4;
            is_data = true;
            break;
        case '6':
            width = 3;
            break;
        case '7':
            width = 4;
            is_end = true;
            break;
        case '8':
            width = 3;
            is_end = true;
            break;
        case '9':
            width = 2;
            is_end = true;
            break;
        default:
            zmcli_print_error("S19 line %d: unknown record type S%c", lineno, s[1]);
            return false;
        }
        // The checksum covers count, address and data and is the one's complement of their low
        // byte: "S9030000FC" sums to 3, and ~3 & 0xFF is 0xFC.
        unsigned sum = count;
        uint32_t addr = 0;
        const char* p = s + 4;
        for (int i = 0; i < width; ++i, p += 2) {
            uint8_t b;
            if (!hexbyte(p, &b)) {
                zmcli_print_error("S19 line %d: bad address hex", lineno);
                return false;
            }
            addr = addr << 8 | b;
            sum += b;
        }
        // The count includes address and checksum: an S1 record with count 0x13 holds 19 - 2 - 1 =
        // 16 data bytes.
        const int n = count - width - 1;
        if (n < 0) {
            zmcli_print_error("S19 line %d: byte count %d smaller than address+checksum", lineno, count);
            return false;
        }
        for (int i = 0; i < n; ++i, p += 2) {
            if (!hexbyte(p, &data[i])) {
                zmcli_print_error("S19 line %d: bad data hex", lineno);
                return false;
            }
            sum += data[i];
        }
        uint8_t cks;
        if (!hexbyte(p, &cks)) {
            zmcli_print_error("S19 line %d: bad checksum hex", lineno);
            return false;
        }
        const uint8_t expected = static_cast<uint8_t>(~sum & 0xFF);
        if (cks != expected) {
            zmcli_print_error("S19 line %d: checksum mismatch (got 0x%02X, expected 0x%02X)", lineno, cks, expected);
            return false;
        }
        if (is_data && n > 0 && !append_limited(ld, "S19", lineno, addr, data, static_cast<uint32_t>(n))) return false;
        // A termination record ends the load; later lines are never read.
        if (is_end) {
            std::strcpy(img->format, "s19");
            return true;
        }
    }
    // Without a termination record the load still succeeds if any data was decoded.
    if (img->count > 0) {
        std::strcpy(img->format, "s19");
        return true;
    }
    zmcli_print_error("S19: no data records and no termination record");
    return false;
}

// Compares case-insensitively, so "HEX" matches "hex".
bool ext_is(const char* ext, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (strcasecmp(ext, n) == 0) return true;
    return false;
}

// Extension of the file name (not of a directory in the path), or nullptr.
const char* extension(const char* path) {
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    const char* dot = std::strrchr(base, '.');
    return dot ? dot + 1 : nullptr;
}

// By the first character that is not blank in the first 128 bytes.
Format sniff(int fd) {
    char buf[128];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
        if (c == ':') return Format::Hex;
        if (c == 'S') return Format::Srec;
        return Format::Bin;
    }
    return Format::Bin;
}

const char* format_name(Format f) {
    return f == Format::Bin ? "bin" : (f == Format::Hex ? "hex" : "s19");
}

// The explicit format, or detection by extension; false with the error
// printed for an unknown name. *by_content when only the content can tell.
bool choose_format(const char* path, const char* format, Format* fmt, bool* by_content) {
    *by_content = false;
    // Extensions compare case-insensitively, but explicit format names must match exactly; an
    // unrecognised extension defers to sniffing the content.
    if (!format || std::strcmp(format, "auto") == 0) {
        const char* ext = extension(path);
        if (ext && ext_is(ext, {"hex", "ihx", "ihex"}))
            *fmt = Format::Hex;
        else if (ext && ext_is(ext, {"s19", "s8", "srec", "s37", "s28", "mot"}))
            *fmt = Format::Srec;
        else if (ext && ext_is(ext, {"bin", "raw", "dat"}))
            *fmt = Format::Bin;
        else
            *by_content = true;
    } else if (std::strcmp(format, "bin") == 0) {
        *fmt = Format::Bin;
    } else if (std::strcmp(format, "hex") == 0 || std::strcmp(format, "ihex") == 0) {
        *fmt = Format::Hex;
    } else if (std::strcmp(format, "s19") == 0 || std::strcmp(format, "srec") == 0) {
        *fmt = Format::Srec;
    } else {
        zmcli_print_error("Unknown --format '%s' (expected auto|bin|hex|s19)", format);
        return false;
    }
    return true;
}

// The format is checked before opening, so an unknown name fails without touching the file;
// sniffing needs the descriptor and runs after.
int open_image(const char* path, const char* format, Format* fmt, uint64_t* size) {
    if (!path) {
        zmcli_print_error("Cannot open file: %s", "(null)");
        return -1;
    }
    bool by_content = false;
    if (!choose_format(path, format, fmt, &by_content)) return -1;
    int fd = open_regular(path, size);
    if (fd < 0) return -1;
    if (by_content) *fmt = sniff(fd);
    return fd;
}

} // namespace

// chosen and size are optional; the caller owns and must close the returned descriptor.
int fw_open_image(const char* path, const char* format, const char** chosen, uint64_t* size) {
    Format fmt = Format::Bin;
    uint64_t n = 0;
    int fd = open_image(path, format, &fmt, &n);
    if (fd < 0) return -1;
    if (chosen) *chosen = format_name(fmt);
    if (size) *size = n;
    return fd;
}

int fw_load(const char* path, const char* format, ZMCLI_FwImage* image) {
    return fw_load_ex(path, format, image, nullptr);
}

int fw_load_ex(const char* path, const char* format, ZMCLI_FwImage* image, const ZMCLI_FwLoadOptions* options) {
    if (!image) return -1;
    *image = ZMCLI_FwImage{};
    Format fmt = Format::Bin;
    Loader ld;
    ld.img = image;
    if (options) {
        ld.progress = options->progress;
        ld.context = options->context;
        // Zero keeps the default limit.
        if (options->max_decoded_bytes) ld.limit = options->max_decoded_bytes;
    }
    int fd = open_image(path, format, &fmt, &ld.size);
    if (fd < 0) return -1;

    bool ok;
    if (fmt == Format::Bin) {
        ok = load_bin(fd, path, ld);
        close(fd);
    } else {
        // After fdopen succeeds the stream owns fd and fclose closes it; only on failure is fd
        // closed directly.
        FILE* f = fdopen(fd, "rb");
        if (!f) {
            close(fd);
            zmcli_print_error("Cannot open file: %s (%s)", path, std::strerror(errno));
            return -1;
        }
        ok = fmt == Format::Hex ? load_ihex(f, ld) : load_srec(f, ld);
        std::fclose(f);
    }
    if (!ok) {
        // Leaves the image empty, with no segments and an empty format.
        fw_image_free(image);
        return -1;
    }
    // A final report with the full count, even when less than 1 MiB was read.
    if (ld.progress != nullptr) ld.progress(ld.consumed, ld.size, ld.context);
    return 0;
}

// Resets every field, so freeing twice or reusing the image afterwards is harmless.
void fw_image_free(ZMCLI_FwImage* image) {
    if (!image) return;
    for (int i = 0; i < image->count; ++i) std::free(image->segments[i].data);
    std::free(image->segments);
    image->segments = nullptr;
    image->count = 0;
    image->capacity = 0;
    image->format[0] = '\0';
}

// Sums segment lengths only; gaps between segments are not counted.
uint64_t fw_image_total_bytes(const ZMCLI_FwImage* image) {
    uint64_t total = 0;
    if (!image) return 0;
    for (int i = 0; i < image->count; ++i) total += image->segments[i].length;
    return total;
}
