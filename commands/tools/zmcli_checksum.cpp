/*
 * Computes CRCs over firmware images and prints them as JSON, CSV or text. A raw binary is treated
 * as one segment at address 0 and streamed through table-driven CRC code, or mapped whole for a
 * plug-in. HEX and S-record images are loaded as segments, and each selected segment gets its own
 * CRC, followed by a combined CRC over all segments in order. crc_begin, crc_update and crc_final
 * share one state that holds a copy of the parameters and the running register. The lookup tables
 * are cached per thread and rebuilt whenever the parameters change. A progress line on stderr
 * appears only after a second and is erased before the result is printed.
 */
#include "commands/tools/zmcli_checksum.h"

#include "base/zmcli.h"
#include "engines/fwloader/zmcli_fwloader.h"
#include "platform/clock.h"
#include "platform/dynlib.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Each row's check value is the CRC that self_test expects over the ASCII digits "123456789"; run
// copies a row and may override its poly, init and xorout.
const ZMCLI_CrcParams kBuiltins[] = {
    {"crc32-ieee", 0x04C11DB7, 0xFFFFFFFF, 1, 1, 0xFFFFFFFF, 32, 0xCBF43926},
    {"crc16-ccitt", 0x1021, 0xFFFF, 0, 0, 0, 16, 0x29B1},
    {"crc16-xmodem", 0x1021, 0, 0, 0, 0, 16, 0x31C3},
    {"crc16-modbus", 0x8005, 0xFFFF, 1, 1, 0, 16, 0x4B37},
};
// Must equal the number of rows in kBuiltins; self_test sizes its result array with it and
// zmcli_crc_builtins reports it.
constexpr int kBuiltinCount = 4;
// Checked only after the --segment range check, so an out-of-range index is reported first even on
// an oversized image.
constexpr int kMaxSegments = 64;
// The output capacity the plug-in is told; any reported length above it is rejected in
// call_external.
constexpr uint32_t kExternalCapacity = 16;
// Quiet for quick inputs; then a few updates a second.
constexpr int64_t kProgressDelayMs = 1000;
// Once the line is showing, updates closer together than this are skipped.
constexpr int64_t kProgressIntervalMs = 200;

// Only width 16 gets a 16-bit mask; every other width is treated as 32 bits.
uint32_t mask_of(int width) {
    return width == 16 ? 0xFFFFu : 0xFFFFFFFFu;
}

// Reverses the low `bits` bits and drops anything above them. Example: reflect(0x1, 4) gives 0x8,
// and reflect(0x0001, 16) gives 0x8000.
uint32_t reflect(uint32_t v, int bits) {
    uint32_t r = 0;
    for (int i = 0; i < bits; ++i) {
        r = (r << 1) | (v & 1);
        v >>= 1;
    }
    return r;
}

// Lookup tables for one parameter set: slicing-by-8 for the reflected form,
// one byte table for the MSB-first form. Identical results to the bitwise
// definition; rebuilt only when the parameters change.
struct Tables {
    // Cache key: init and xorout do not enter the tables, so parameter sets that differ only in
    // those reuse the tables without a rebuild.
    uint32_t poly = 0;
    int width = 0;
    bool reflected = false;
    bool valid = false;
    // Row s of the reflected form holds the register change for a byte followed by s zero bytes;
    // the MSB-first form fills only row 0.
    uint32_t t[8][256];

    // The reflected form shifts right with the reflected polynomial, so the register stays
    // bit-reversed throughout. The MSB-first form places the byte at the top of a w-bit register,
    // which needs w of at least 8, as both 16 and 32 are.
    void build(uint32_t p, int w, bool refl) {
        const uint32_t mask = mask_of(w);
        if (refl) {
            const uint32_t rp = reflect(p & mask, w);
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t r = i;
                for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ rp : r >> 1;
                t[0][i] = r;
            }
            for (uint32_t i = 0; i < 256; ++i)
                for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
        } else {
            const uint32_t top = 1u << (w - 1);
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t r = (i << (w - 8)) & mask;
                for (int k = 0; k < 8; ++k) r = (r & top) ? ((r << 1) ^ p) & mask : (r << 1) & mask;
                t[0][i] = r;
            }
        }
        poly = p;
        width = w;
        reflected = refl;
        valid = true;
    }
};

// The tables are thread_local, so threads never share or rebuild each other's tables; alternating
// between two parameter sets on one thread rebuilds them on every switch.
const Tables& tables_for(const ZMCLI_CrcParams& p) {
    thread_local Tables tables;
    const bool refl = p.reflect_in != 0;
    if (!tables.valid || tables.poly != p.poly || tables.width != p.width || tables.reflected != refl)
        tables.build(p.poly, p.width, refl);
    return tables;
}

// Exact, case-sensitive match; null when the name is not built in, which run then treats as a
// possible library path.
const ZMCLI_CrcParams* find_builtin(const char* name) {
    for (const auto& b : kBuiltins)
        if (std::strcmp(b.name, name) == 0) return &b;
    return nullptr;
}

// Base 0 accepts 0x hex and leading-zero octal; a leading sign is refused because strtoull would
// negate "-1" into a huge value. Trailing characters or anything above 0xFFFFFFFF fail.
bool parse_u32(const char* text, uint32_t* out) {
    if (!text || !*text || *text == '-' || *text == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Plug-ins stay loaded until the process ends.
zm::platform::DynamicLibrary* load_plugin(const std::string& path, std::string* error) {
    static std::mutex m;
    static std::vector<std::unique_ptr<zm::platform::DynamicLibrary>> loaded;
    std::lock_guard<std::mutex> lock(m);
    auto lib = std::make_unique<zm::platform::DynamicLibrary>();
    if (!lib->open(path)) {
        *error = lib->error();
        return nullptr;
    }
    loaded.push_back(std::move(lib));
    return loaded.back().get();
}

// Two uppercase hex digits per byte, in byte order: {0x12, 0xAB} gives "12AB".
std::string hex_bytes(const uint8_t* b, uint32_t n) {
    std::string s;
    char buf[3];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        s += buf;
    }
    return s;
}

std::string hex32(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// Calls the plug-in; false when it fails or reports a length outside 1..16.
bool call_external(ZMCLI_ComputeChecksumFn fn, const uint8_t* data, uint32_t len, uint32_t poly, uint32_t init,
                   uint32_t xorout, std::string* out) {
    // A plug-in told 16 bytes may still write a few more: keep the spare
    // room inside our own buffer.
    uint8_t buf[256] = {};
    uint32_t out_len = 0;
    static const uint8_t empty = 0;
    // An empty binary has no mapping, so the plug-in gets a pointer to one zero byte with length 0
    // instead of null.
    int rc = fn(data ? data : &empty, len, buf, kExternalCapacity, &out_len, poly, init, xorout, 0);
    // A non-zero return, an empty result or a length over 16 all count as failure.
    if (rc != 0 || out_len < 1 || out_len > kExternalCapacity) return false;
    *out = hex_bytes(buf, out_len);
    return true;
}

// Recomputes each built-in over "123456789" and compares it with its check value; stdout is
// flushed before each stderr line so the two streams stay in order. Any mismatch returns 1.
int self_test() {
    static const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    int failed = 0;
    uint32_t got[kBuiltinCount];
    for (int i = 0; i < kBuiltinCount; ++i) {
        got[i] = crc_one(&kBuiltins[i], check, sizeof check);
        if (got[i] != kBuiltins[i].check) {
            ++failed;
            std::fflush(stdout);
            std::fprintf(stderr, "self-test FAIL %s: got 0x%08X expected 0x%08X\n", kBuiltins[i].name, got[i],
                         kBuiltins[i].check);
        }
    }
    if (failed) {
        zmcli_print_error("CRC self-test: %d/%d algorithms FAILED", failed, kBuiltinCount);
        return 1;
    }
    if (zmcli_format_is_json()) {
        std::printf("{\"status\":\"ok\",\"algorithms\":%d,\"results\":[", kBuiltinCount);
        for (int i = 0; i < kBuiltinCount; ++i)
            std::printf("%s{\"algo\":\"%s\",\"poly\":\"0x%08X\",\"init\":\"0x%08X\",\"check\":\"0x%08X\",\"ok\":true}",
                        i ? "," : "", kBuiltins[i].name, kBuiltins[i].poly, kBuiltins[i].init, got[i]);
        std::printf("]}\n");
    } else {
        std::printf("CRC self-test: all %d algorithms passed (check values match).\n", kBuiltinCount);
        for (int i = 0; i < kBuiltinCount; ++i)
            std::printf("  %-14s poly=0x%08X init=0x%08X check=0x%08X\n", kBuiltins[i].name, kBuiltins[i].poly,
                        kBuiltins[i].init, got[i]);
    }
    std::fflush(stdout);
    return 0;
}

// One segment's index, load address, byte count and CRC as a hex string.
struct SegResult {
    int index;
    uint32_t addr;
    uint64_t bytes;
    std::string crc;
};

// What the output shows, whichever way the image was read.
struct Outcome {
    // Stays "bin" for raw binaries; checksum_segments replaces it from the loaded image.
    const char* format = "bin";
    bool all = true;
    std::vector<SegResult> per;
    std::string combined;
    uint64_t total = 0;
};

// Read size for streaming a binary: large enough that the system calls cost
// nothing next to the CRC, small enough to stay in the cache.
constexpr size_t kStreamChunk = 256u << 10;

// Adapts the loader's progress callback to the progress line; the loader's total is ignored
// because the line already holds its own.
void report_progress(uint64_t done, uint64_t, void* context) {
    zmcli_progress_update(static_cast<ZMCLI_Progress*>(context), done, zm::platform::monotonic_ms());
}

// A binary image is one segment at address 0 holding the whole file. It is
// never loaded whole: the built-in CRCs stream it through a small buffer, a
// plug-in gets it mapped (its interface takes one buffer).
int checksum_binary(int fd, uint64_t size, const char* file, bool all, int selected, const ZMCLI_CrcParams& params,
                    ZMCLI_ComputeChecksumFn external, uint32_t poly, uint32_t init, uint32_t xorout,
                    ZMCLI_Progress* progress, Outcome* out) {
    // An empty file has no segment, so --segment=0 fails with the range "0..-1".
    const int count = size > 0 ? 1 : 0;
    if (!all && (selected < 0 || selected >= count)) {
        zmcli_print_error("--segment=%d out of range (image has %d segments, 0..%d)", selected, count, count - 1);
        return 1;
    }
    if (external) {
        // The plug-in takes a 32-bit length, so larger files are refused before mapping.
        if (size > 0xFFFFFFFFull) {
            zmcli_print_error("Image too large for an external checksum function: %s (%llu bytes; at most %u)", file,
                              static_cast<unsigned long long>(size), 0xFFFFFFFFu);
            return 1;
        }
        const uint8_t* data = nullptr;
        void* map = MAP_FAILED;
        // A zero-length file is never mapped; data stays null and call_external substitutes its
        // own byte.
        if (size > 0) {
            map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (map == MAP_FAILED) {
                zmcli_print_error("Cannot map file: %s (%s)", file, std::strerror(errno));
                return 1;
            }
            data = static_cast<const uint8_t*>(map);
        }
        const uint32_t len = static_cast<uint32_t>(size);
        int rc = 0;
        if (count == 1) {
            SegResult r{0, 0, size, {}};
            if (!call_external(external, data, len, poly, init, xorout, &r.crc)) {
                zmcli_print_error("external ComputeChecksum failed on segment %d", 0);
                rc = 1;
            }
            out->per.push_back(std::move(r));
        }
        // With all, the plug-in runs twice on the same bytes: once for the segment and once for
        // the combined value. The segment entry is kept even when its call failed.
        if (rc == 0 && all && !call_external(external, data, len, poly, init, xorout, &out->combined)) {
            zmcli_print_error("external ComputeChecksum failed on combined buffer");
            rc = 1;
        }
        if (map != MAP_FAILED) munmap(map, static_cast<size_t>(size));
        out->total = count ? size : 0;
        return rc;
    }

    // The access-pattern hint's result is ignored; reading works the same without it.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kStreamChunk]);
    if (!buf) {
        zmcli_print_error("OOM");
        return 1;
    }
    ZMCLI_CrcState st;
    crc_begin(&st, &params);
    uint64_t done = 0;
    // A read of 0 before size is reached (the file shrank) leaves the loop early, and the short
    // read is reported below.
    while (done < size) {
        size_t want = size - done < kStreamChunk ? static_cast<size_t>(size - done) : kStreamChunk;
        ssize_t n = read(fd, buf.get(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        crc_update(&st, buf.get(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
        zmcli_progress_update(progress, done, zm::platform::monotonic_ms());
    }
    if (done != size) {
        zmcli_print_error("Short read: %s", file);
        return 1;
    }
    // One segment: its CRC and the combined one are the same bytes.
    const std::string crc = hex32(crc_final(&st));
    // For an empty file no segment is listed, but combined still holds the CRC of zero bytes.
    if (count == 1) out->per.push_back(SegResult{0, 0, size, crc});
    out->combined = crc;
    out->total = size;
    return 0;
}

// HEX and S-record images go through the loader's segment model.
int checksum_segments(const char* file, const char* format, bool all, int selected, const ZMCLI_CrcParams& params,
                      ZMCLI_ComputeChecksumFn external, uint32_t poly, uint32_t init, uint32_t xorout,
                      ZMCLI_Progress* progress, Outcome* out) {
    // The loader reports progress into the same line, and Guard frees the image on every return
    // path below.
    ZMCLI_FwImage img;
    ZMCLI_FwLoadOptions opt{report_progress, progress, 0};
    if (fw_load_ex(file, format, &img, &opt) != 0) return 1;
    struct Guard {
        ZMCLI_FwImage* i;
        ~Guard() { fw_image_free(i); }
    } guard{&img};
    // Derived from the first letter of the loader's format: 'h' is hex, 's' is s19, anything else
    // bin.
    out->format = img.format[0] == 'h' ? "hex" : (img.format[0] == 's' ? "s19" : "bin");

    if (!all && (selected < 0 || selected >= img.count)) {
        zmcli_print_error("--segment=%d out of range (image has %d segments, 0..%d)", selected, img.count,
                          img.count - 1);
        return 1;
    }
    if (img.count > kMaxSegments) {
        zmcli_print_error("image has too many segments (%d); max %d", img.count, kMaxSegments);
        return 1;
    }

    uint64_t total = 0;
    // With all, every segment is covered; otherwise only the one selected, so per holds exactly
    // one entry, which print_outcome reads as per[0].
    const int first = all ? 0 : selected;
    const int last = all ? img.count - 1 : selected;
    for (int i = first; i <= last; ++i) {
        const ZMCLI_FwSegment& s = img.segments[i];
        SegResult r{i, s.start, s.length, {}};
        if (external) {
            if (!call_external(external, s.data, s.length, poly, init, xorout, &r.crc)) {
                zmcli_print_error("external ComputeChecksum failed on segment %d", i);
                return 1;
            }
        } else {
            r.crc = hex32(crc_one(&params, s.data, s.length));
        }
        total += s.length;
        out->per.push_back(std::move(r));
    }
    out->total = total;
    if (!all) return 0;
    // The plug-in takes one buffer, so all segments are copied back to back in index order with no
    // filler for address gaps; totals over 32 bits are refused.
    if (external) {
        if (total > 0xFFFFFFFFull) {
            zmcli_print_error("OOM");
            return 1;
        }
        // new with a zero size is avoided by allocating one byte when every segment is empty.
        std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[total ? total : 1]);
        if (!buf) {
            zmcli_print_error("OOM");
            return 1;
        }
        size_t off = 0;
        for (int i = 0; i < img.count; ++i) {
            if (img.segments[i].length) std::memcpy(buf.get() + off, img.segments[i].data, img.segments[i].length);
            off += img.segments[i].length;
        }
        if (!call_external(external, buf.get(), static_cast<uint32_t>(total), poly, init, xorout, &out->combined)) {
            zmcli_print_error("external ComputeChecksum failed on combined buffer");
            return 1;
        }
    } else {
        // Feeding the segments in order into one state gives the CRC of their concatenation, the
        // same bytes the plug-in path copies, without copying them.
        ZMCLI_CrcState st;
        crc_begin(&st, &params);
        for (int i = 0; i < img.count; ++i) crc_update(&st, img.segments[i].data, img.segments[i].length);
        out->combined = hex32(crc_final(&st));
    }
    return 0;
}

// JSON and CSV list every computed segment; verbose text adds headers; the default text prints
// only one CRC, the combined value with all or the single segment's value otherwise.
void print_outcome(const char* file, const char* algo, const Outcome& o) {
    const int nsel = static_cast<int>(o.per.size());
    // The byte total of the segments computed, not the size of the file read.
    const unsigned long long bytes = o.total;
    if (zmcli_format_is_json()) {
        std::fputs("{\"status\":\"ok\",\"file\":\"", stdout);
        zmcli_print_json_string(file);
        std::printf("\",\"format\":\"%s\",\"segments\":%d,\"bytes\":%llu,\"algo\":\"", o.format, nsel, bytes);
        zmcli_print_json_string(algo);
        std::fputs("\"", stdout);
        if (!o.all) {
            std::printf(",\"segment\":%d,\"segment_addr\":\"0x%08X\",\"segment_crc\":\"%s\"", o.per[0].index,
                        o.per[0].addr, o.per[0].crc.c_str());
        } else {
            std::printf(",\"checksum\":\"%s\",\"per_segment\":[", o.combined.c_str());
            for (int i = 0; i < nsel; ++i)
                std::printf("%s{\"seg\":%d,\"addr\":\"0x%08X\",\"bytes\":%llu,\"crc\":\"%s\"}", i ? "," : "",
                            o.per[i].index, o.per[i].addr, static_cast<unsigned long long>(o.per[i].bytes),
                            o.per[i].crc.c_str());
            std::fputs("]", stdout);
        }
        std::fputs("}\n", stdout);
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        std::puts("seg,addr,bytes,crc");
        for (auto& r : o.per)
            std::printf("%d,0x%08X,%llu,%s\n", r.index, r.addr, static_cast<unsigned long long>(r.bytes),
                        r.crc.c_str());
        if (o.all) std::printf("all,,%llu,%s\n", bytes, o.combined.c_str());
    } else if (g_config.verbose) {
        std::printf("File:    %s (detected %s)\n", file, o.format);
        std::printf("Algo:    %s\n", algo);
        std::printf("Bytes:   %llu  (%d segment%s)\n", bytes, nsel, nsel == 1 ? "" : "s");
        if (!o.all) {
            std::printf("Segment %d @ 0x%08X (%llu bytes): CRC = %s\n", o.per[0].index, o.per[0].addr,
                        static_cast<unsigned long long>(o.per[0].bytes), o.per[0].crc.c_str());
        } else {
            std::printf("Combined checksum (all segments, streaming): %s\n", o.combined.c_str());
            std::printf("Per-segment:\n");
            for (auto& r : o.per)
                std::printf("  seg %d @ 0x%08X (%llu bytes): %s\n", r.index, r.addr,
                            static_cast<unsigned long long>(r.bytes), r.crc.c_str());
        }
    } else {
        std::printf("%s\n", o.all ? o.combined.c_str() : o.per[0].crc.c_str());
    }
    std::fflush(stdout);
}

// All options are checked before the image is opened, so an invalid value fails without touching
// the file.
int run(int argc, char** argv) {
    const char* file = zmcli_get_option(argc, argv, "file");
    if (!file) {
        zmcli_print_error("--file is required (or use --self-test)");
        return 1;
    }
    const char* format = zmcli_get_option(argc, argv, "format");
    // The global output option shares the name; its values are never image
    // formats, so they leave detection on.
    for (const char* out : {"text", "json", "jsonl", "csv"})
        if (format && std::strcmp(format, out) == 0) format = nullptr;
    const char* algo = zmcli_get_option(argc, argv, "algo");
    if (!algo) algo = "crc32-ieee";
    const char* seg_opt = zmcli_get_option(argc, argv, "segment");

    // The numbers are parsed before the algorithm is known: for a built-in they override only the
    // fields given, and for a plug-in they are passed as given, with 0 for any omitted.
    uint32_t poly = 0, init = 0, xorout = 0;
    const char* poly_s = zmcli_get_option(argc, argv, "poly");
    const char* init_s = zmcli_get_option(argc, argv, "init");
    const char* xor_s = zmcli_get_option(argc, argv, "xorout");
    struct {
        const char* name;
        const char* text;
        uint32_t* value;
    } numbers[] = {{"poly", poly_s, &poly}, {"init", init_s, &init}, {"xorout", xor_s, &xorout}};
    for (auto& n : numbers) {
        if (n.text && !parse_u32(n.text, n.value)) {
            zmcli_print_error("Invalid --%s value '%s' (expected a number up to 0xFFFFFFFF)", n.name, n.text);
            return 1;
        }
    }

    ZMCLI_CrcParams params{};
    ZMCLI_ComputeChecksumFn external = nullptr;
    if (const ZMCLI_CrcParams* b = find_builtin(algo)) {
        params = *b;
        if (poly_s) params.poly = poly;
        if (init_s) params.init = init;
        if (xor_s) params.xorout = xorout;
    } else {
        // Only an explicit path is a library: a misspelt built-in name must
        // not send the loader searching.
        std::string why;
        zm::platform::DynamicLibrary* lib = nullptr;
        // Only text containing '/' is tried as a library path; any other unknown name fails
        // without a loader search.
        if (std::strchr(algo, '/')) {
            lib = load_plugin(algo, &why);
            if (lib) {
                // The library must export ComputeChecksum; when it does not, the loader's error
                // becomes the warning shown before the failure.
                external = reinterpret_cast<ZMCLI_ComputeChecksumFn>(lib->symbol("ComputeChecksum"));
                if (!external) why = lib->error();
            }
        }
        if (!external) {
            if (!why.empty()) zmcli_print_warning("%s", why.c_str());
            zmcli_print_error("Unknown --algo '%s': not a builtin name and not a loadable DLL/.so file", algo);
            return 1;
        }
    }

    // An absent --segment or "all" selects everything. Other text must be a decimal integer within
    // one million of zero, so the cast to int cannot overflow; negative values pass here and fail
    // the range check later.
    const bool all = !seg_opt || std::strcmp(seg_opt, "all") == 0;
    int selected = -1;
    if (!all) {
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(seg_opt, &end, 10);
        if (!*seg_opt || *end != '\0' || errno != 0 || v < -1000000 || v > 1000000) {
            zmcli_print_error("Invalid --segment value '%s' (expected all or a segment index)", seg_opt);
            return 1;
        }
        selected = static_cast<int>(v);
    }

    const char* chosen = nullptr;
    uint64_t size = 0;
    // fw_open_image chooses the format and the size; for HEX and S-record files this descriptor is
    // closed and the loader reopens the file by name with the user's --format, which may be null.
    int fd = fw_open_image(file, format, &chosen, &size);
    if (fd < 0) return 1;
    ZMCLI_Progress progress;
    // The progress line is enabled only when stderr is a terminal, so redirected output never
    // contains it.
    zmcli_progress_begin(&progress, stderr, isatty(fileno(stderr)) != 0, "checksum", size,
                         zm::platform::monotonic_ms());
    Outcome outcome;
    outcome.all = all;
    int rc;
    if (std::strcmp(chosen, "bin") == 0) {
        rc = checksum_binary(fd, size, file, all, selected, params, external, poly, init, xorout, &progress, &outcome);
        close(fd);
    } else {
        close(fd);
        rc = checksum_segments(file, format, all, selected, params, external, poly, init, xorout, &progress, &outcome);
    }
    // The progress line is erased before any result is printed; a failed run returns here and
    // prints nothing on stdout.
    zmcli_progress_end(&progress);
    if (rc != 0) return rc;
    print_outcome(file, algo, outcome);
    return 0;
}

} // namespace

// count may be null when only the table is wanted.
const ZMCLI_CrcParams* zmcli_crc_builtins(int* count) {
    if (count) *count = kBuiltinCount;
    return kBuiltins;
}

// For reflected input the register is stored bit-reversed, so crc_update can shift right; init is
// masked to the width first.
void crc_begin(ZMCLI_CrcState* st, const ZMCLI_CrcParams* params) {
    st->params = *params;
    const uint32_t mask = mask_of(params->width);
    st->reg = params->reflect_in ? reflect(params->init & mask, params->width) : params->init & mask;
}

// Reflected input is processed eight bytes per step: the first four are XORed into the register
// and all eight are looked up in rows 7 down to 0; the remainder goes byte by byte. MSB-first
// input takes one byte per step against the register's top byte.
void crc_update(ZMCLI_CrcState* st, const uint8_t* data, size_t length) {
    const ZMCLI_CrcParams& p = st->params;
    const Tables& t = tables_for(p);
    uint32_t reg = st->reg;
    if (p.reflect_in) {
        while (length >= 8) {
            uint32_t lo =
                reg ^ (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
            reg = t.t[7][lo & 0xFF] ^ t.t[6][(lo >> 8) & 0xFF] ^ t.t[5][(lo >> 16) & 0xFF] ^ t.t[4][lo >> 24] ^
                  t.t[3][data[4]] ^ t.t[2][data[5]] ^ t.t[1][data[6]] ^ t.t[0][data[7]];
            data += 8;
            length -= 8;
        }
        while (length--) reg = (reg >> 8) ^ t.t[0][(reg ^ *data++) & 0xFF];
    } else {
        const uint32_t mask = mask_of(p.width);
        const int shift = p.width - 8;
        while (length--) reg = ((reg << 8) ^ t.t[0][((reg >> shift) ^ *data++) & 0xFF]) & mask;
    }
    st->reg = reg;
}

// Example for width 16: a register of 0x1234 with xorout 0xFFFF gives 0xEDCB after the XOR and the
// mask.
uint32_t crc_final(const ZMCLI_CrcState* st) {
    const ZMCLI_CrcParams& p = st->params;
    const uint32_t mask = mask_of(p.width);
    // Back to the MSB-first register, then the output reflection.
    uint32_t reg = p.reflect_in ? reflect(st->reg, p.width) : st->reg;
    if (p.reflect_out) reg = reflect(reg, p.width);
    return (reg ^ p.xorout) & mask;
}

// One-shot form of begin, update and final over a single buffer.
uint32_t crc_one(const ZMCLI_CrcParams* params, const uint8_t* data, size_t length) {
    ZMCLI_CrcState st;
    crc_begin(&st, params);
    crc_update(&st, data, length);
    return crc_final(&st);
}

// Both start and last are set to the same moment, and nothing is marked as shown yet.
void zmcli_progress_begin(ZMCLI_Progress* p, FILE* out, bool enabled, const char* label, uint64_t total,
                          int64_t now_ms) {
    *p = ZMCLI_Progress{out, enabled, label, total, now_ms, now_ms, false};
}

// Silent for the first 1000 ms, then at most every 200 ms. Example: started at 0, calls at 900,
// 1000, 1150 and 1200 ms print only at 1000 and 1200. A zero total shows 100%.
void zmcli_progress_update(ZMCLI_Progress* p, uint64_t done, int64_t now_ms) {
    if (!p->enabled || now_ms - p->start_ms < kProgressDelayMs) return;
    if (p->shown && now_ms - p->last_ms < kProgressIntervalMs) return;
    p->last_ms = now_ms;
    p->shown = true;
    const double mib = 1048576.0;
    int percent = p->total ? static_cast<int>(done * 100 / p->total) : 100;
    std::fprintf(p->out, "\r%s: %.1f of %.1f MiB (%d%%)", p->label, static_cast<double>(done) / mib,
                 static_cast<double>(p->total) / mib, percent);
    std::fflush(p->out);
}

// Only a line that was drawn is erased, with a carriage return and a clear-to-end-of-line escape.
void zmcli_progress_end(ZMCLI_Progress* p) {
    if (!p->shown) return;
    // Leave nothing behind on the line: the result follows on stdout.
    std::fputs("\r\033[K", p->out);
    std::fflush(p->out);
    p->shown = false;
}

int zmcli_checksum(int argc, char** argv) {
    // --self-test counts only as the first word; anywhere else it is passed on to run like any
    // other word.
    if (argc >= 1 && argv && argv[0] && std::strcmp(argv[0], "--self-test") == 0) return self_test();
    return run(argc, argv);
}
