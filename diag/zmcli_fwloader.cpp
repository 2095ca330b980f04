/*
 * Loads a firmware file into a ZMCLI_FwImage. fw_load picks the format from the format word, else
 * from the file extension, else from the first non-blank byte, then runs load_bin, load_ihex or
 * load_srec. The text loaders read line by line, check each record's hex digits and checksum, and
 * pass data records to append. append extends the last segment when a record starts exactly where
 * that segment ends, and otherwise opens a new one. On any failure one error is printed and
 * fw_image_free releases whatever was built.
 */
#include "diag/zmcli_fwloader.h"

#include "cli/zmcli.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

enum class Format { Bin, Hex, Srec };

// Appends data at addr: continues the last segment when addr is its end,
// else starts a new one. False on allocation failure.
bool append(ZMCLI_FwImage* img, uint32_t addr, const uint8_t* data, uint32_t n) {
    // Only the most recent segment is checked, so a record that abuts an earlier segment still
    // opens a new one.
    if (img->count > 0) {
        ZMCLI_FwSegment& last = img->segments[img->count - 1];
        if (static_cast<uint64_t>(last.start) + last.length == addr) {
            uint64_t need = static_cast<uint64_t>(last.length) + n;
            // A segment length must fit uint32_t; the 64-bit sum detects a merge that would pass
            // that limit.
            if (need > 0xFFFFFFFFull) {
                return false;
            }
            if (need > last.capacity) {
                // Capacity doubles from 64, e.g. a need of 100 gives 128 and a need of 300 gives
                // 512, so runs of small records seldom reallocate; if doubling passes 32 bits, the
                // exact need is used.
                uint64_t cap = last.capacity ? last.capacity : 64;
                while (cap < need) cap *= 2;
                if (cap > 0xFFFFFFFFull) cap = need;
                // On failure the old buffer stays attached to the segment, so fw_image_free still
                // releases it.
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
    if (img->count == img->capacity) {
        // The segment table starts at 16 entries and doubles each time it fills.
        int cap = img->capacity ? img->capacity * 2 : 16;
        auto* p = static_cast<ZMCLI_FwSegment*>(std::realloc(img->segments, sizeof(ZMCLI_FwSegment) * cap));
        if (!p) {
            return false;
        }
        img->segments = p;
        img->capacity = cap;
    }
    // New segments reserve at least 64 bytes so following small records can usually grow in place.
    uint32_t cap = n < 64 ? 64 : n;
    auto* d = static_cast<uint8_t*>(std::malloc(cap));
    if (!d) {
        return false;
    }
    std::memcpy(d, data, n);
    // The fields are in declaration order: start, length, data, capacity.
    img->segments[img->count++] = ZMCLI_FwSegment{addr, n, d, cap};
    return true;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two hex digits at s (NUL-terminated, so a short line fails here rather
// than reading past its end).
bool hexbyte(const char* s, uint8_t* out) {
    // The second digit is read only after the first is valid, so a NUL at s[0] stops before s[1].
    int hi = hexval(s[0]);
    if (hi < 0) return false;
    int lo = hexval(s[1]);
    if (lo < 0) return false;
    *out = static_cast<uint8_t>(hi << 4 | lo);
    return true;
}

// Reads one whole line (any length) without its trailing blanks. False at
// end of file.
bool read_line(FILE* f, std::string& line) {
    line.clear();
    int c;
    // Set by any character, even a lone newline, so a blank line returns true with an empty string
    // and only end of file returns false.
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    if (!any) return false;
    // Dropping trailing blanks also removes the carriage return of CRLF files.
    while (!line.empty()) {
        char b = line.back();
        if (b == '\t' || b == '\n' || b == '\r' || b == ' ')
            line.pop_back();
        else
            break;
    }
    return true;
}

// Reads the whole file into one buffer that becomes a single segment at address 0, with capacity
// equal to length. An empty file succeeds with no segments.
bool load_bin(const char* path, ZMCLI_FwImage* img) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        zmcli_print_error("Cannot open file: %s", path);
        return false;
    }
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        zmcli_print_error("ftell failed: %s", path);
        return false;
    }
    std::strcpy(img->format, "bin");
    if (size == 0) {
        std::fclose(f);
        return true;
    }
    if (static_cast<unsigned long>(size) > 0xFFFFFFFFul) {
        std::fclose(f);
        zmcli_print_error("Out of memory reading %s", path);
        return false;
    }
    auto* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (!buf) {
        std::fclose(f);
        zmcli_print_error("Out of memory reading %s", path);
        return false;
    }
    size_t got = std::fread(buf, 1, static_cast<size_t>(size), f);
    std::fclose(f);
    if (got != static_cast<size_t>(size)) {
        std::free(buf);
        zmcli_print_error("Short read: %s", path);
        return false;
    }
    // Uses the same initial 16-entry table that append would create.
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

// After ':', each record holds count, a two-byte address, type, data and checksum, each byte as
// two hex digits. A record therefore needs at least 11 characters, or 11 plus 2*count in all, e.g.
// 43 for count 16.
bool load_ihex(FILE* f, ZMCLI_FwImage* img) {
    std::string line;
    int lineno = 0;
    // The upper 16 address bits, taken from the last type 04 record; 0 until one appears.
    uint32_t upper = 0;
    // 255 bytes holds the largest count a one-byte field can declare.
    uint8_t data[255];
    while (read_line(f, line)) {
        ++lineno;
        if (line.empty()) continue;
        const char* s = line.c_str();
        if (s[0] != ':') {
            zmcli_print_error("Intel HEX line %d: missing ':' start code", lineno);
            return false;
        }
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
        if (line.size() < 11u + 2u * count) {
            zmcli_print_error("Intel HEX line %d: declared length %d exceeds line", lineno, count);
            return false;
        }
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
        // All record bytes including the checksum must sum to 0 modulo 256, e.g. ":00000001FF"
        // gives 0x01 + 0xFF = 0x100.
        if (((sum + cks) & 0xFF) != 0) {
            zmcli_print_error("Intel HEX line %d: checksum mismatch", lineno);
            return false;
        }
        const uint8_t type = hdr[3];
        switch (type) {
        case 0x00: {
            if (count == 0) break;
            // For example, upper 0x0800 and offset 0x1234 give address 0x08001234.
            uint32_t addr = (upper << 16) | (static_cast<uint32_t>(hdr[1]) << 8 | hdr[2]);
            if (!append(img, addr, data, static_cast<uint32_t>(count))) {
                zmcli_print_error("OOM appending Intel HEX data line %d", lineno);
                return false;
            }
            break;
        }
        // The format is set only at the end-of-file record, so a file without that record fails
        // after the loop.
        case 0x01:
            std::strcpy(img->format, "hex");
            return true;
        case 0x02:
            zmcli_print_error(
                "Intel HEX line %d: Extended Segment Address (type 02) not supported, use Linear (type 04)", lineno);
            return false;
        // Start-address records are checked, but their values are not kept.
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
    zmcli_print_error("Intel HEX: missing End-Of-File record (type 01)");
    return false;
}

// Lines not starting with 'S' are skipped. The byte count covers address, data and checksum, and
// the record type fixes the address width at 2, 3 or 4 bytes.
bool load_srec(FILE* f, ZMCLI_FwImage* img) {
    std::string line;
    int lineno = 0;
    uint8_t data[255];
    while (read_line(f, line)) {
        ++lineno;
        if (line.empty() || line[0] != 'S') continue;
        const char* s = line.c_str();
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
        // The data length, e.g. an S1 with count 0x13 (19) has 2 address bytes and 1 checksum
        // byte, leaving 16 data bytes.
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
        // The one's complement of the low byte of the sum, e.g. a sum of 0x1E4 expects 0x1B.
        const uint8_t expected = static_cast<uint8_t>(~sum & 0xFF);
        if (cks != expected) {
            zmcli_print_error("S19 line %d: checksum mismatch (got 0x%02X, expected 0x%02X)", lineno, cks, expected);
            return false;
        }
        // Only S1, S2 and S3 add data; the other record types are checked, but their contents are
        // dropped.
        if (is_data && n > 0) {
            if (!append(img, addr, data, static_cast<uint32_t>(n))) {
                zmcli_print_error("OOM appending S19 data line %d", lineno);
                return false;
            }
        }
        // A termination record ends reading at once, so any later lines are ignored.
        if (is_end) {
            std::strcpy(img->format, "s19");
            return true;
        }
    }
    // Without a termination record, the file still loads if it yielded any data.
    if (img->count > 0) {
        std::strcpy(img->format, "s19");
        return true;
    }
    zmcli_print_error("S19: no data records and no termination record");
    return false;
}

bool ext_is(const char* ext, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (strcasecmp(ext, n) == 0) return true;
    return false;
}

// Extension of the file name (not of a directory in the path), or nullptr.
const char* extension(const char* path) {
    // Only '/' separates directories, so "dir.v2/image" gives nullptr while "dir/a.tar.hex" gives
    // "hex".
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    const char* dot = std::strrchr(base, '.');
    return dot ? dot + 1 : nullptr;
}

// Decides by the first non-blank byte among the first 128: ':' means Intel HEX, 'S' means
// S-records, and anything else means binary. An all-blank start or a file that cannot be opened
// also gives binary, so the open error then comes from load_bin.
Format sniff(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return Format::Bin;
    char buf[128];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    for (size_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
        if (c == ':') return Format::Hex;
        if (c == 'S') return Format::Srec;
        return Format::Bin;
    }
    return Format::Bin;
}

} // namespace

int fw_load(const char* path, const char* format, ZMCLI_FwImage* image) {
    if (!image) return -1;
    *image = ZMCLI_FwImage{};
    if (!path) {
        zmcli_print_error("Cannot open file: %s", "(null)");
        return -1;
    }
    Format fmt;
    // Explicit format words skip detection. Under auto the extension decides before sniffing, and
    // the comparison ignores case, so "fw.MOT" is read as S-records.
    if (!format || std::strcmp(format, "auto") == 0) {
        const char* ext = extension(path);
        if (ext && ext_is(ext, {"hex", "ihx", "ihex"}))
            fmt = Format::Hex;
        else if (ext && ext_is(ext, {"s19", "s8", "srec", "s37", "s28", "mot"}))
            fmt = Format::Srec;
        else if (ext && ext_is(ext, {"bin", "raw", "dat"}))
            fmt = Format::Bin;
        else
            fmt = sniff(path);
    } else if (std::strcmp(format, "bin") == 0) {
        fmt = Format::Bin;
    } else if (std::strcmp(format, "hex") == 0 || std::strcmp(format, "ihex") == 0) {
        fmt = Format::Hex;
    } else if (std::strcmp(format, "s19") == 0 || std::strcmp(format, "srec") == 0) {
        fmt = Format::Srec;
    } else {
        zmcli_print_error("Unknown --format '%s' (expected auto|bin|hex|s19)", format);
        return -1;
    }

    bool ok;
    if (fmt == Format::Bin) {
        ok = load_bin(path, image);
    } else {
        FILE* f = std::fopen(path, "rb");
        if (!f) {
            zmcli_print_error("Cannot open file: %s", path);
            return -1;
        }
        ok = fmt == Format::Hex ? load_ihex(f, image) : load_srec(f, image);
        std::fclose(f);
    }
    if (!ok) {
        // Releases the segments built before the failing record, leaving the image empty as the
        // header promises.
        fw_image_free(image);
        return -1;
    }
    return 0;
}

// Nulls the pointers and zeroes the counts, so the image can be reused and a second call frees
// nothing.
void fw_image_free(ZMCLI_FwImage* image) {
    if (!image) return;
    for (int i = 0; i < image->count; ++i) std::free(image->segments[i].data);
    std::free(image->segments);
    image->segments = nullptr;
    image->count = 0;
    image->capacity = 0;
    image->format[0] = '\0';
}

// Counts segment lengths only, not the gaps between them, e.g. 16 bytes at 0x0 plus 16 at 0x1000
// total 32.
uint64_t fw_image_total_bytes(const ZMCLI_FwImage* image) {
    uint64_t total = 0;
    if (!image) return 0;
    for (int i = 0; i < image->count; ++i) total += image->segments[i].length;
    return total;
}
