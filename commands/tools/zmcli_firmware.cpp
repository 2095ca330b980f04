// device update: release check and download through the packaged release
// helper, UF2 checks, the generation-3 boot command, the copy onto the
// loader's boot volume and the wait for the device to return.
#include "commands/tools/zmcli_firmware.h"

#include "commands/bus/zmcli_device.h"
#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "base/zmcli_json.h"
#include "base/zmcli_paths.h"
#include "base/zmcli_text.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/rundir.h"
#include "commands/tools/zmcli_helper_run.h"
#include "base/zmcli_sha256.h"
#include "platform/file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Magic words checked at byte offsets 0, 4 and 508 of each 512-byte block; kFamily must appear at
// offset 28.
constexpr uint32_t kMagic0 = 0x0A324655u, kMagic1 = 0x9E5D5157u, kMagicEnd = 0x0AB16F30u;
constexpr uint32_t kFamily = 0x0A4D5048u;
// Application flash window. The first block must target kBaseAddr and no payload may reach past
// kEndAddr, which allows 0xE0000 bytes, that is 3584 blocks of 256 bytes.
constexpr uint32_t kBaseAddr = 0x80020000u, kEndAddr = 0x80100000u;
// Largest accepted image file: 16 MiB.
constexpr uint64_t kMaxImage = 0x1000000u;
constexpr const char* kHelperName = "packaging/firmware-release";
// Name of the file written into the root of the loader's volume.
constexpr const char* kUpdateFile = "ZMCLI_UPDATE.BIN";
// Default limit for one release helper run, 120 s; ZMCLI_FIRMWARE_HELPER_TIMEOUT_MS can override
// it.
constexpr int kDefaultHelperLimitMs = 120000;
// Polling periods used while waiting for the boot volume to mount and for the device to enumerate
// again.
constexpr int64_t kVolumePollMs = 250, kEnumPollMs = 500;

// Little-endian 32-bit read: the bytes 78 56 34 12 give 0x12345678.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Truncating copy that always terminates dst when size is above zero; a null src copies as empty.
void copy_text(char* dst, std::size_t size, const char* src) { std::snprintf(dst, size, "%s", src ? src : ""); }

// If allocation fails, a fixed message is returned so that callers still have something to print.
std::string vformat(const char* fmt, va_list ap) {
    char* t = zmcli_vformat_alloc(fmt, ap);
    std::string s = t != nullptr ? t : "failed to format message";
    std::free(t);
    return s;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

int fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints the formatted text through zmcli_print_error and returns 1, so command paths can end with
// return fail(...).
int fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    zmcli_print_error("%s", s.c_str());
    return 1;
}

// An entry is local when it is neither virtual nor remote.
bool local_entry(const ZM_ChannelInfoTypeDef& e) { return !(e.cap & (ZM_CAP_VIRTUAL | ZM_CAP_REMOTE)); }
// The generation is the low byte of the version word; the update path accepts only 3.
unsigned generation(const ZM_ChannelInfoTypeDef& e) { return e.version & 0xFFu; }

// Why the last open_regular failed ("" after a successful open).
std::string g_open_error;

// A read-only view of a file: regular files only (a FIFO is refused, not
// waited on).
int open_regular(const char* path, uint64_t* size) {
    // Returns the descriptor or a negative value. g_open_error is set on every call and cleared on
    // success, so a later ZMCLI_UF2_IO from a read can be told apart from an open failure.
    const char* kind = nullptr;
    const int fd = zm::platform::open_regular_file(path, size, &kind);
    g_open_error = fd < 0 ? zm::platform::regular_file_error(path, kind, errno) : std::string();
    return fd;
}

} // namespace

// ---------------------------------------------------------------- UF2

void zmcli_uf2_begin(ZMCLI_Uf2Checker* c) { std::memset(c, 0, sizeof *c); }

// Checks one 512-byte block in sequence. The first failure is sticky: later blocks are ignored,
// and finish reports that first status.
void zmcli_uf2_block(ZMCLI_Uf2Checker* c, const uint8_t* b) {
    if (c->status != ZMCLI_UF2_OK) return;
    // k is this block's zero-based position in the file; blocks counts every block seen, including
    // a failing one.
    const uint32_t k = c->blocks++;
    // The first block must start at kBaseAddr and each later one exactly 256 bytes after the
    // previous: blocks 0, 1 and 2 target 0x80020000, 0x80020100 and 0x80020200.
    const uint32_t expected = k == 0 ? kBaseAddr : c->next_addr;
    const uint32_t addr = le32(b + 12);
    // The tests run in a fixed order, so a block with several faults reports the first one in this
    // chain.
    if (le32(b) != kMagic0 || le32(b + 4) != kMagic1 || le32(b + 508) != kMagicEnd) {
        c->status = ZMCLI_UF2_MAGIC;
    } else if ((le32(b + 8) & 0x2001u) != 0x2000u) {
        c->status = ZMCLI_UF2_FLAGS;
    } else if (addr != expected || (addr & 0xFFu) != 0 || addr == 0xFFFFFF00u ||
               uint64_t(addr) + 256 > kEndAddr) {
        c->status = ZMCLI_UF2_ADDRESS;
    } else if (le32(b + 16) != 256) {
        c->status = ZMCLI_UF2_PAYLOAD_SIZE;
    } else if (le32(b + 20) != k) {
        c->status = ZMCLI_UF2_BLOCK_NUMBER;
    } else if (le32(b + 24) == 0 || (k > 0 && le32(b + 24) != c->count)) {
        c->status = ZMCLI_UF2_BLOCK_COUNT;
    } else if (le32(b + 28) != kFamily) {
        c->status = ZMCLI_UF2_FAMILY;
    }
    if (c->status != ZMCLI_UF2_OK) return;
    // The checker's state advances only after a block has passed every test.
    if (k == 0) c->count = le32(b + 24);
    c->next_addr = addr + 256;
    // Version marker: 3.x.y.z, twelve 0xFF, sixteen zeros, inside one payload.
    static const uint8_t tail[28] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The payload starts at offset 32. A 32-byte marker, made of 4 version bytes and the 28 fixed
    // bytes, fits only if it starts at payload offset 0 to 224.
    const uint8_t* payload = b + 32;
    for (int off = 0; off <= 224; ++off) {
        // memchr looks for the byte 3 only up to offset 224, so p + 32 never leaves the payload. A
        // 3 that does not begin a marker is stepped over by the loop's ++off.
        const uint8_t* p = static_cast<const uint8_t*>(std::memchr(payload + off, 3, static_cast<size_t>(225 - off)));
        if (p == nullptr) break;
        off = static_cast<int>(p - payload);
        if (std::memcmp(p + 4, tail, sizeof tail) == 0) {
            // Only the first marker's version is kept. markers counts all of them, and finish
            // demands exactly one across the whole image.
            if (c->markers++ == 0) c->version = le32(p);
            // Together with the loop's increment, the scan resumes 32 bytes after the start of the
            // marker.
            off += 31; // a marker cannot overlap another
        }
    }
}

// Checks, in order: the size, the sticky block status, that the number of blocks seen equals the
// declared count, and the marker count. *version is written only on success.
int zmcli_uf2_finish(ZMCLI_Uf2Checker* c, uint64_t total_size, uint32_t* version) {
    if (total_size == 0 || total_size > kMaxImage || total_size % 512 != 0) return ZMCLI_UF2_SIZE;
    if (c->status != ZMCLI_UF2_OK) return c->status;
    if (c->blocks != c->count) return ZMCLI_UF2_BLOCK_COUNT;
    if (c->markers != 1) return ZMCLI_UF2_MARKER;
    if (version != nullptr) *version = c->version;
    return ZMCLI_UF2_OK;
}

// In-memory form. It checks the size up front, stops feeding blocks at the first failure and
// shares finish with the streaming file check.
int zmcli_uf2_validate(const uint8_t* data, std::size_t size, uint32_t* version) {
    if (size == 0 || size > kMaxImage || size % 512 != 0) return ZMCLI_UF2_SIZE;
    ZMCLI_Uf2Checker c;
    zmcli_uf2_begin(&c);
    for (std::size_t at = 0; at < size && c.status == ZMCLI_UF2_OK; at += 512) zmcli_uf2_block(&c, data + at);
    return zmcli_uf2_finish(&c, size, version);
}

// Streams the file in 1 MiB chunks and feeds the same bytes to the UF2 checker and, when sha256 is
// given, to a SHA-256. The hex digest is written only for a valid image, and the status describes
// the bytes actually read rather than the size reported at open.
int zmcli_uf2_validate_file(const char* path, uint32_t* version, char* sha256) {
    uint64_t size = 0;
    const int fd = open_regular(path, &size);
    if (fd < 0) return ZMCLI_UF2_IO;
    // The size from the open is checked before any read, so an oversized or misaligned file is
    // refused without being read.
    if (size == 0 || size > kMaxImage || size % 512 != 0) {
        ::close(fd);
        return ZMCLI_UF2_SIZE;
    }
    ZMCLI_Uf2Checker c;
    zmcli_uf2_begin(&c);
    ZMCLI_Sha256 ctx;
    zmcli_sha256_init(&ctx);
    constexpr std::size_t kChunk = 1u << 20;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
    uint64_t total = 0;
    for (;;) {
        std::size_t have = 0;
        // Fills the chunk completely unless end of file comes first, retrying reads that a signal
        // interrupted, so only the last chunk can be short.
        while (have < kChunk) {
            const ssize_t n = ::read(fd, buf.get() + have, kChunk - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                return ZMCLI_UF2_IO;
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        // An empty read means the previous chunk was full and ended exactly at end of file; a 2
        // MiB file ends this way after two full chunks.
        if (have == 0) break;
        total += have;
        // Each chunk must hold whole blocks and the running total must stay within kMaxImage,
        // because the file may change after its size was taken.
        if (total > kMaxImage || have % 512 != 0) {
            ::close(fd);
            return ZMCLI_UF2_SIZE; // the file grew or shrank while read
        }
        if (sha256 != nullptr) zmcli_sha256_update(&ctx, buf.get(), have);
        for (std::size_t at = 0; at < have; at += 512) zmcli_uf2_block(&c, buf.get() + at);
        // A short chunk is the last one, so no further read is needed.
        if (have < kChunk) break;
    }
    ::close(fd);
    const int st = zmcli_uf2_finish(&c, total, version);
    if (st == ZMCLI_UF2_OK && sha256 != nullptr) {
        uint8_t digest[32];
        zmcli_sha256_final(&ctx, digest);
        zmcli_sha256_hex(digest, sha256);
    }
    return st;
}

// Gives a message for each status; ZMCLI_UF2_IO and any unknown value share the read-failure text.
const char* zmcli_uf2_status_text(int status) {
    switch (status) {
    case ZMCLI_UF2_OK: return "valid";
    case ZMCLI_UF2_SIZE: return "size is not 1..16 MiB in whole 512-byte blocks";
    case ZMCLI_UF2_MAGIC: return "bad magic word";
    case ZMCLI_UF2_FLAGS: return "family flag missing or not-main-flash flag set";
    case ZMCLI_UF2_ADDRESS: return "target address outside the contiguous application range";
    case ZMCLI_UF2_PAYLOAD_SIZE: return "payload size is not 256";
    case ZMCLI_UF2_BLOCK_NUMBER: return "block number out of sequence";
    case ZMCLI_UF2_BLOCK_COUNT: return "block count mismatch";
    case ZMCLI_UF2_FAMILY: return "wrong family id";
    case ZMCLI_UF2_MARKER: return "not exactly one embedded version";
    default: return "cannot be read";
    }
}

// ---------------------------------------------------------------- texts

void zmcli_firmware_version_text(uint32_t v, char out[32]) {
    std::snprintf(out, 32, "%u.%u.%u.%u", v & 0xFFu, (v >> 8) & 0xFFu, (v >> 16) & 0xFFu, (v >> 24) & 0xFFu);
}

int zmcli_firmware_parse_version(const char* text, uint32_t* version) {
    if (text == nullptr) return -1;
    uint32_t v = 0;
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (*p < '0' || *p > '9') return -1;
        unsigned n = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + unsigned(*p++ - '0');
            if (++digits > 3) return -1;
        }
        if (n > 255) return -1;
        v |= n << (8 * i);
        // A '.' must follow each of the first three numbers.
        if (i < 3 && *p++ != '.') return -1;
    }
    if (*p != '\0') return -1;
    if (version != nullptr) *version = v;
    return 0;
}

// Fills out from the helper's JSON object. cid, current_version, latest_version and state are
// required, and the rest default to empty. A nonzero return from zmcli_json_string for any present
// field fails the whole record.
int zmcli_firmware_parse_release(const char* text, ZMCLI_FirmwareCheck* out) {
    ZMCLI_JsonToken tok[64];
    // The top-level value must be a JSON object.
    if (text == nullptr || zmcli_json_parse(text, tok, 64) < 1 || tok[0].type != ZMCLI_JSON_OBJECT) return -1;
    struct Field {
        const char* name;
        char* dst;
        std::size_t size; // text of at most size - 1 characters
        bool required;
    } fields[] = {
        {"cid", out->cid, 8, true},
        {"current_version", out->current_version, 32, true},
        {"latest_version", out->latest_version, 32, true},
        {"state", out->state, 32, true},
        {"changelist_url", out->changelist_url, 1024, false},
        {"release_notes", out->release_notes, 65536, false},
        {"sha256", out->sha256, 65, false},
    };
    for (const Field& f : fields) {
        // Each destination is cleared first, so an absent optional field reads as empty text.
        f.dst[0] = '\0';
        const int at = zmcli_json_object_get(text, tok, 0, f.name);
        if (at < 0) {
            if (f.required) return -1;
            continue;
        }
        if (zmcli_json_string(text, &tok[at], f.dst, f.size) != 0) return -1;
    }
    // latest_version must parse as a version, because the update path converts it into the target
    // version word.
    if (zmcli_firmware_parse_version(out->latest_version, nullptr) != 0) return -1;
    // state must be one of three values; print_check and update_available depend on it.
    if (std::strcmp(out->state, "update_available") != 0 && std::strcmp(out->state, "up_to_date") != 0 &&
        std::strcmp(out->state, "local_newer") != 0)
        return -1;
    // An optional sha256 must be 64 hex digits. It is lowercased in place before
    // zmcli_device_update compares it with the computed digest.
    if (out->sha256[0] != '\0') {
        if (std::strlen(out->sha256) != 64) return -1;
        for (char* p = out->sha256; *p; ++p) {
            if (!std::isxdigit(static_cast<unsigned char>(*p))) return -1;
            *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        }
    }
    out->update_available = std::strcmp(out->state, "update_available") == 0;
    return 0;
}

// Hex form of the channel record with its version replaced by the given one. Each byte is XORed
// with kZmcliInfoHexXor and printed as two uppercase digits; 217 characters hold up to 108 bytes
// plus the terminating NUL.
void zmcli_firmware_info_hex(const ZM_ChannelInfoTypeDef* info, uint32_t version, char out[217]) {
    ZM_ChannelInfoTypeDef copy = *info;
    copy.version = version;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&copy);
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < sizeof copy; ++i) {
        const uint8_t b = bytes[i] ^ kZmcliInfoHexXor;
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 15];
    }
    out[2 * sizeof copy] = '\0';
}

// ---------------------------------------------------------------- boot volumes

namespace {

// A variable set to an empty value counts as unset.
const char* env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : fallback;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount(const std::string& s) {
    // "\040" becomes a blank. A backslash not followed by three octal digits, the first of them 0
    // to 3, is copied unchanged; that range keeps the value within one byte.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Returns the canonical path, or p unchanged when realpath fails, for example because the file is
// missing.
std::string real(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

} // namespace

// Finds volumes through label links in the by-label directory and matches each link's resolved
// device against the mount sources; ZMCLI_DISK_LABEL_DIR and ZMCLI_MOUNTINFO can replace both
// paths. Returns the number of labels present, which can exceed capacity while only the first
// capacity entries are filled, or -1 when the mount table cannot be opened.
int zmcli_find_boot_volumes(ZMCLI_BootVolume* out, int capacity) {
    const std::string label_dir = env_or("ZMCLI_DISK_LABEL_DIR", "/dev/disk/by-label");
    const char* mountinfo = env_or("ZMCLI_MOUNTINFO", "/proc/self/mountinfo");
    int found = 0;
    static const char* const labels[] = {"RAREZER", "ZMBOOT"};
    std::vector<std::pair<std::string, std::string>> mounts; // device (resolved), mount point
    bool mounts_read = false;
    for (const char* label : labels) {
        const std::string link = label_dir + "/" + label;
        struct stat st;
        // lstat is used, so a dangling link still counts as a present label.
        if (::lstat(link.c_str(), &st) != 0) continue;
        // The mount table is read at most once, and only when some label exists.
        if (!mounts_read) {
            std::FILE* f = std::fopen(mountinfo, "re");
            if (f == nullptr) return -1;
            char line[8192];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                std::vector<std::string> w;
                // strtok splits on blanks. mountinfo escapes blanks inside fields, so each token
                // is one field.
                for (char* t = std::strtok(line, " \n"); t != nullptr; t = std::strtok(nullptr, " \n")) w.push_back(t);
                // The optional fields end at a lone "-". The mount source is the second field
                // after it, and the mount point is field 4.
                std::size_t sep = 0;
                while (sep < w.size() && w[sep] != "-") ++sep;
                if (w.size() < 5 || sep + 2 >= w.size()) continue;
                // Both sides of the comparison are resolved with realpath, so a by-label link and
                // the device node it points to compare equal.
                mounts.emplace_back(real(unescape_mount(w[sep + 2])), unescape_mount(w[4]));
            }
            std::fclose(f);
            mounts_read = true;
        }
        // Labels beyond capacity are only counted.
        if (found >= capacity) {
            ++found;
            continue;
        }
        ZMCLI_BootVolume& v = out[found++];
        std::memset(&v, 0, sizeof v);
        copy_text(v.label, sizeof v.label, label);
        const std::string dev = real(link);
        copy_text(v.device, sizeof v.device, dev.c_str());
        // The first mount of the device wins; a volume that is not mounted keeps an empty mount
        // text.
        for (const auto& [d, m] : mounts)
            if (d == dev) {
                copy_text(v.mount, sizeof v.mount, m.c_str());
                break;
            }
    }
    return found;
}

// Copies src into kUpdateFile at the root of mount_point, truncating any existing file. Returns 0,
// or -1 with errno set by the first step that failed.
int zmcli_firmware_copy_to_volume(const char* src, const char* mount_point) {
    uint64_t size = 0;
    const int in = open_regular(src, &size);
    if (in < 0) return -1;
    // O_NOFOLLOW on both the directory and the file refuses a symbolic link in either place.
    const int dir = ::open(mount_point, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        const int e = errno;
        ::close(in);
        errno = e;
        return -1;
    }
    const int outfd = ::openat(dir, kUpdateFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // err holds the errno of the step that failed. It is put back into errno after the descriptors
    // are closed, because close may change errno.
    int rc = outfd < 0 ? -1 : 0;
    int err = errno;
    if (rc == 0) {
        constexpr std::size_t kChunk = 1u << 20;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
        for (;;) {
            const ssize_t n = ::read(in, buf.get(), kChunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) rc = -1, err = errno;
                break;
            }
            // Writes until the whole chunk is out; a write of zero bytes is reported as EIO.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(outfd, buf.get() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    rc = -1, err = w < 0 ? errno : EIO;
                    break;
                }
                done += w;
            }
            if (rc != 0) break;
        }
        // The loader starts flashing once the file is complete on the medium.
        if (rc == 0 && ::fsync(outfd) != 0) rc = -1, err = errno;
        // After the file's own fsync, syncfs flushes the whole filesystem of the volume.
        if (rc == 0 && ::syncfs(outfd) != 0) rc = -1, err = errno;
        // A close error is reported only when nothing failed before it.
        if (::close(outfd) != 0 && rc == 0) rc = -1, err = errno;
    }
    ::close(dir);
    ::close(in);
    errno = err;
    return rc;
}

// ---------------------------------------------------------------- release helper

namespace {

// Reads ZMCLI_FIRMWARE_HELPER_TIMEOUT_MS in ms, from 1 to 3600000. Anything else, including
// trailing text, falls back to 120000.
int helper_limit_ms() {
    const char* v = std::getenv("ZMCLI_FIRMWARE_HELPER_TIMEOUT_MS");
    if (v == nullptr || v[0] == '\0') return kDefaultHelperLimitMs;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 1 || n > 3600000) return kDefaultHelperLimitMs;
    return static_cast<int>(n);
}

// A private temporary file in the runtime directory; "" on failure.
std::string temp_file(const char* prefix) {
    // Without a runtime directory no temporary file is created.
    const std::string dir = zm::platform::runtime_dir();
    if (dir.empty()) return {};
    std::string path = dir + "/" + prefix + "XXXXXX";
    // mkstemp creates the file under a unique name. The descriptor is closed at once and only the
    // path is passed on, so the caller has to unlink it.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    ::close(fd);
    return path;
}

} // namespace

// Resolves the helper and runs it with args plus a result-path option. Returns 0 with the text the
// helper left in its result file, or -1 with a one-line *reason for each kind of failure.
int zmcli_firmware_run_helper(const char* const* args, int nargs, int timeout_ms, std::string* result,
                              std::string* reason, const std::atomic<bool>* cancel) {
    char helper[1024];
    if (zmcli_resolve_executable_resource(kHelperName, helper, sizeof helper) != 0) {
        *reason = "release helper packaging/firmware-release was not found";
        return -1;
    }
    ZMCLI_HelperRun run;
    // The args array is copied into a vector, and verbose mode follows the global config.
    switch (zmcli_run_helper(helper, std::vector<std::string>(args, args + nargs), "--result-path", "zmf", timeout_ms,
                             g_config.verbose, &run, cancel)) {
    case ZMCLI_HELPER_OK:
        *result = std::move(run.result);
        return 0;
    case ZMCLI_HELPER_NOT_EXECUTABLE: *reason = format("release helper %s is not an executable file", helper); break;
    case ZMCLI_HELPER_NO_RESULT_FILE: *reason = "unable to create a temporary result file"; break;
    case ZMCLI_HELPER_START_FAILED: *reason = format("unable to start %s: %s", helper, std::strerror(run.error)); break;
    case ZMCLI_HELPER_TIMED_OUT: *reason = format("release helper timed out after %d ms", timeout_ms); break;
    case ZMCLI_HELPER_CANCELLED: *reason = "release helper was cancelled"; break;
    case ZMCLI_HELPER_EXIT_CODE:
        *reason = run.reason.empty() ? format("release helper exited with code %d", run.exit_code)
                                     : format("release helper exited with code %d: %s", run.exit_code,
                                              run.reason.c_str());
        break;
    default: *reason = "release helper result could not be read"; break;
    }
    return -1;
}

// ---------------------------------------------------------------- device selection

namespace {

// The device chosen on the command line. Repeated selectors are merged into one spec while the
// arguments are parsed.
struct Selection {
    bool have = false;
    std::string text;          // first selector, for messages
    ZMCLI_DeviceSpec spec{};
};

// 0, or -1 with the message in *err.
int select_device(const Selection& sel, ZM_ChannelInfoTypeDef* target, std::string* err) {
    // With a selector, the resolved entry must be real, local and generation 3. Without one, every
    // local generation-3 entry must belong to one physical device, and its lowest port is chosen.
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    const uint32_t st = zmcli_enumerate32(entries, &count);
    if (st != ZM_ERROR_OK) {
        *err = format("ZM_Enumerate failed: %s", zmcli_status_to_string(st));
        return -1;
    }
    if (sel.have) {
        const int rc = zmcli_resolve_device(entries, count, &sel.spec, target);
        // A result of -2 from resolve means several devices match the selector.
        if (rc == -2) {
            *err = format("Device selector '%s' is ambiguous; use its 12-character UID", sel.text.c_str());
            return -1;
        }
        if (rc != 0 || (target->cap & ZM_CAP_VIRTUAL)) {
            *err = format("Device '%s' was not found", sel.text.c_str());
            return -1;
        }
        if (target->cap & ZM_CAP_REMOTE) {
            *err = "Remote devices cannot be firmware-updated; run ZMCLI on the device host";
            return -1;
        }
        if (generation(*target) != 3) {
            *err = format("Device %s uses generation-%u firmware; this release supports VEV generation 3 only",
                          sel.text.c_str(), generation(*target));
            return -1;
        }
        return 0;
    }
    // first points into the local entries array, so the chosen entry is copied into *target before
    // returning.
    const ZM_ChannelInfoTypeDef* first = nullptr;
    for (int i = 0; i < count; ++i) {
        const ZM_ChannelInfoTypeDef& e = entries[i];
        if (!local_entry(e) || generation(e) != 3) continue;
        // An entry of the same physical device with a lower port replaces first; one with a higher
        // port is ignored.
        if (first == nullptr || (zmcli_device_same_physical(first, &e) && e.port < first->port)) {
            first = &e;
        } else if (!zmcli_device_same_physical(first, &e)) {
            *err = "Multiple generation-3 devices are connected; specify a serial or UID";
            return -1;
        }
    }
    if (first == nullptr) {
        *err = "No supported local generation-3 device was found";
        return -1;
    }
    *target = *first;
    return 0;
}

// Fills the record's identity: the selector text (or the serial when no selector was given), the
// UID, the PID as four hex digits in cid, and the device's version as text.
void identity(const ZM_ChannelInfoTypeDef& t, const Selection& sel, ZMCLI_FirmwareCheck* rec) {
    char sn[33], uid[25];
    zmcli_sn_text(&t, sn);
    zmcli_uid_text(&t, uid);
    copy_text(rec->device, sizeof rec->device, sel.have ? sel.text.c_str() : sn);
    copy_text(rec->uid, sizeof rec->uid, uid);
    std::snprintf(rec->cid, sizeof rec->cid, "%04X", t.pid);
    zmcli_firmware_version_text(t.version, rec->current_version);
}

// Check mode of the helper and the record it returns; 0 or -1 with a reason.
int release_check(ZMCLI_FirmwareCheck* rec, std::string* reason, const std::atomic<bool>* cancel = nullptr) {
    // Copies of the inputs are taken first, because parsing overwrites cid and current_version
    // with the release record's values; device and uid are then restored from these copies.
    char device[48], uid[32], cid[8], current[32];
    copy_text(device, sizeof device, rec->device);
    copy_text(uid, sizeof uid, rec->uid);
    copy_text(cid, sizeof cid, rec->cid);
    copy_text(current, sizeof current, rec->current_version);
    // Six strings, matching the count passed to the helper below.
    const char* args[] = {"--mode", "check", "--cid", cid, "--current-version", current};
    std::string text;
    if (zmcli_firmware_run_helper(args, 6, helper_limit_ms(), &text, reason, cancel) != 0) return -1;
    if (zmcli_firmware_parse_release(text.c_str(), rec) != 0) {
        *reason = "malformed release record";
        return -1;
    }
    copy_text(rec->device, sizeof rec->device, device);
    copy_text(rec->uid, sizeof rec->uid, uid);
    return 0;
}

} // namespace

// Check for a single selector. Errors go into error, truncated to error_size, as short generic
// texts without the helper's reason; when the cancel flag is set, a helper failure is reported as
// a cancellation.
int zmcli_firmware_check(const char* selector, ZMCLI_FirmwareCheck* out, char* error, std::size_t error_size,
                         const std::atomic<bool>* cancel) {
    auto err = [&](const std::string& m) {
        if (error != nullptr && error_size > 0) copy_text(error, error_size, m.c_str());
        return -1;
    };
    Selection sel;
    if (selector == nullptr || zmcli_parse_device_spec(selector, &sel.spec) != 0)
        return err("invalid device selector; use serial, UID, or either followed by /port");
    sel.have = true;
    sel.text = selector;
    ZM_ChannelInfoTypeDef target;
    std::string why;
    if (select_device(sel, &target, &why) != 0) return err("device was not found or is not a local generation-3 device");
    // out is zeroed before filling, so every field left unset reads as empty.
    std::memset(out, 0, sizeof *out);
    identity(target, sel, out);
    if (release_check(out, &why, cancel) != 0) {
        if (cancel != nullptr && cancel->load()) return err("firmware check was cancelled");
        return err(format("unable to read or validate the CID %s firmware changelist", out->cid));
    }
    return 0;
}

// ---------------------------------------------------------------- device update

namespace {

// JSON output reports every field. Text output picks its sentence by state and prints release
// notes only for an available update.
void print_check(const ZMCLI_FirmwareCheck& r) {
    std::string out;
    if (zmcli_format_is_json()) {
        out += "{\"status\":\"ok\",\"action\":\"device_update_check\",\"device\":\"";
        zmcli_append_json_text(out, r.device);
        out += "\",\"uid\":\"";
        zmcli_append_json_text(out, r.uid);
        out += "\",\"cid\":\"";
        zmcli_append_json_text(out, r.cid);
        out += "\",\"current_version\":\"";
        zmcli_append_json_text(out, r.current_version);
        out += "\",\"latest_version\":\"";
        zmcli_append_json_text(out, r.latest_version);
        out += r.update_available ? "\",\"update_available\":true,\"state\":\"" : "\",\"update_available\":false,\"state\":\"";
        zmcli_append_json_text(out, r.state);
        out += "\",\"changelist_url\":\"";
        zmcli_append_json_text(out, r.changelist_url);
        out += "\",\"release_notes\":\"";
        zmcli_append_json_text(out, r.release_notes);
        out += "\"}\n";
    } else if (std::strcmp(r.state, "up_to_date") == 0) {
        out = format("Device %s firmware %s is already up to date (CID %s).\n", r.device, r.current_version, r.cid);
    } else if (std::strcmp(r.state, "local_newer") == 0) {
        out = format("Device %s firmware %s is newer than the latest published version %s (CID %s).\n", r.device,
                     r.current_version, r.latest_version, r.cid);
    } else {
        out = format("Device %s firmware update available: %s -> %s (CID %s)\n", r.device, r.current_version,
                     r.latest_version, r.cid);
        if (r.release_notes[0] != '\0') out += format("\n%s\n", r.release_notes);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// Looks for the device by UID (or name) among non-virtual entries; its
// version goes to *seen. 1 found, 0 not found.
int find_again(const ZMCLI_FirmwareCheck& rec, const char* name, uint32_t* seen) {
    // An enumeration failure reads as not found, so the caller keeps polling until its deadline.
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    if (zmcli_enumerate32(entries, &count) != ZM_ERROR_OK) return 0;
    for (int i = 0; i < count; ++i) {
        const ZM_ChannelInfoTypeDef& e = entries[i];
        if (e.cap & ZM_CAP_VIRTUAL) continue;
        bool match;
        // UIDs compare without regard to case. With no UID, the serial text must match exactly.
        if (rec.uid[0] != '\0') {
            char u[25];
            zmcli_uid_text(&e, u);
            match = strcasecmp(u, rec.uid) == 0;
        } else {
            char s[33];
            zmcli_sn_text(&e, s);
            match = std::strcmp(s, name) == 0;
        }
        if (match) {
            *seen = e.version;
            return 1;
        }
    }
    return 0;
}

// Lists each volume's label with its mount point, or with its device path when it is not mounted,
// joined by commas.
std::string volume_list(const ZMCLI_BootVolume* v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (!s.empty()) s += ", ";
        s += format("%s at %s", v[i].label, v[i].mount[0] ? v[i].mount : v[i].device);
    }
    return s;
}

} // namespace

// Parses the options, validates any local image and picks the device, then takes the local file
// with --force or downloads an image checked against the release. It then refuses if a boot volume
// already exists, sends the boot command, waits for exactly one mounted loader volume, copies the
// image and waits for the device to return with the image's version. Returns 0 or 1.
int zmcli_device_update(int argc, char** argv) {
    Selection sel;
    bool check = false, force = false;
    const char* file = nullptr;
    const char* timeout_text = nullptr;
    for (int i = 0; i < argc; ++i) {
        const char* w = argv[i];
        if (w == nullptr) continue;
        const char* selector = nullptr;
        const char* value = nullptr;
        // A selector comes as --device or --channel, with '=' or as the next word, or as a bare
        // word. Each one is parsed and merged below.
        if (std::strncmp(w, "--device=", 9) == 0 || std::strncmp(w, "--channel=", 10) == 0) {
            selector = std::strchr(w, '=') + 1;
        } else if (std::strcmp(w, "--device") == 0 || std::strcmp(w, "--channel") == 0) {
            // A separate value may not start with "--", so a missing value is not silently taken
            // from the next option.
            if (i + 1 >= argc || argv[i + 1] == nullptr || std::strncmp(argv[i + 1], "--", 2) == 0)
                return fail("%s requires a device selector", w);
            selector = argv[++i];
        } else if (std::strcmp(w, "--check") == 0) {
            check = true;
        } else if (std::strcmp(w, "--force") == 0) {
            force = true;
        } else if (std::strncmp(w, "--file=", 7) == 0 || std::strcmp(w, "--file") == 0) {
            // w[6] is '=' only in the --file=value form; in the bare 6-character --file, w[6] is
            // its NUL.
            if (w[6] == '=') {
                value = w + 7;
            } else {
                if (i + 1 >= argc || argv[i + 1] == nullptr || std::strncmp(argv[i + 1], "--", 2) == 0)
                    return fail("--file requires a firmware path");
                value = argv[++i];
            }
            // --file may be repeated only with the same path.
            if (value[0] == '\0' || (file != nullptr && std::strcmp(file, value) != 0))
                return fail("Conflicting or empty --file values");
            file = value;
        } else if (std::strncmp(w, "--timeout=", 10) == 0 || std::strcmp(w, "--timeout") == 0) {
            // Same test for --timeout, whose '=' sits at index 9. Its separate value may start
            // with "--" and is then rejected below as not a number.
            if (w[9] == '=') {
                value = w + 10;
            } else {
                if (i + 1 >= argc || argv[i + 1] == nullptr) return fail("--timeout requires milliseconds");
                value = argv[++i];
            }
            if (timeout_text != nullptr && std::strcmp(timeout_text, value) != 0)
                return fail("Conflicting --timeout values");
            timeout_text = value;
        } else if (std::strncmp(w, "--", 2) == 0) {
            return fail("Unknown device update option '%s'", w);
        } else {
            selector = w;
        }
        if (selector != nullptr) {
            ZMCLI_DeviceSpec spec;
            std::memset(&spec, 0, sizeof spec);
            if (zmcli_parse_device_spec(selector, &spec) != 0)
                return fail("Invalid device selector '%s'; use a 4-6 digit serial, 12-character UID, or either "
                            "followed by /port",
                            selector);
            if (!sel.have) {
                sel.have = true;
                sel.text = selector;
                sel.spec = spec;
            } else {
                // A repeated selector must name the same device, with UIDs compared without case,
                // and may not give a different port. A port given only by a later selector is
                // taken over.
                const bool same = sel.spec.kind == spec.kind && (spec.kind == ZMCLI_SPEC_UID
                                                                     ? strcasecmp(sel.spec.id, spec.id) == 0
                                                                     : std::strcmp(sel.spec.id, spec.id) == 0);
                if (!same || (spec.port >= 0 && sel.spec.port >= 0 && spec.port != sel.spec.port))
                    return fail("Conflicting device selectors '%s' and '%s'", sel.text.c_str(), selector);
                if (sel.spec.port < 0) sel.spec.port = spec.port;
            }
        }
    }
    // --check only reads, and --file is allowed only together with --force.
    if (check && force) return fail("--check cannot be combined with --force");
    if (check && file != nullptr) return fail("--check cannot be combined with --file");
    if (file != nullptr && !force) return fail("--file requires --force to authorize a local firmware installation");
    long timeout_ms = 30000;
    if (timeout_text != nullptr) {
        char* end = nullptr;
        // A leading digit is required because strtoll would accept leading blanks and a sign;
        // ERANGE catches values beyond long long.
        if (timeout_text[0] < '0' || timeout_text[0] > '9') return fail("--timeout must be an integer number of milliseconds");
        errno = 0;
        const long long v = std::strtoll(timeout_text, &end, 10);
        if (*end != '\0' || errno == ERANGE) return fail("--timeout must be an integer number of milliseconds");
        if (v < 1000 || v > 120000) return fail("--timeout must be between 1000 and 120000 ms");
        timeout_ms = static_cast<long>(v);
    }

    // A local image is judged before the device is touched.
    uint32_t target_version = 0;
    // Nothing is enumerated before this point, so a bad local file fails the command before any
    // device is touched.
    const int local = file != nullptr ? zmcli_uf2_validate_file(file, &target_version, nullptr) : ZMCLI_UF2_OK;
    // An IO status with an open error prints that error. A read error during validation leaves the
    // text empty and falls through to the generic message.
    if (local == ZMCLI_UF2_IO && !g_open_error.empty()) return fail("%s", g_open_error.c_str());
    if (local != ZMCLI_UF2_OK)
        return fail("Local image %s failed VEV UF2 safety validation (family flags, 256-byte payloads, contiguous "
                    "application range, and exactly one embedded version are required)",
                    file);

    ZM_ChannelInfoTypeDef target;
    std::string why;
    if (select_device(sel, &target, &why) != 0) return fail("%s", why.c_str());
    // The record is allocated on the heap and zeroed by calloc; rec_owner frees it on every return
    // path.
    ZMCLI_FirmwareCheck* rec = static_cast<ZMCLI_FirmwareCheck*>(std::calloc(1, sizeof(ZMCLI_FirmwareCheck)));
    if (rec == nullptr) return fail("out of memory");
    std::unique_ptr<ZMCLI_FirmwareCheck, void (*)(void*)> rec_owner(rec, std::free);
    identity(target, sel, rec);
    char name[33];
    zmcli_sn_text(&target, name);
    // display points into rec and stays valid as long as rec_owner lives.
    const char* display = rec->device;

    std::string image;        // what goes onto the volume
    std::string downloaded;   // temporary download, removed unless kept for recovery
    const char* source = "local_file";
    char target_text[32];
    if (file != nullptr) {
        image = file;
    } else {
        // The release helper is asked even with --force, whose only effect in this branch is to
        // install when no update is available.
        if (release_check(rec, &why) != 0)
            return fail("Unable to read or validate the CID %s firmware changelist: %s", rec->cid, why.c_str());
        // With --check, or with no update available and no --force, the command only reports.
        if (check || (!force && !rec->update_available)) {
            print_check(*rec);
            return 0;
        }
        if (zmcli_firmware_parse_version(rec->latest_version, &target_version) != 0)
            return fail("Unable to read or validate the CID %s firmware changelist", rec->cid);
        // Nothing downloaded is installed unless the release vouches for its digest.
        if (rec->sha256[0] == '\0')
            return fail("Unable to download firmware %s for CID %s: the release record carries no sha256",
                        rec->latest_version, rec->cid);
        // The helper writes the image into this private file. It is removed on any failure before
        // the boot command.
        downloaded = temp_file("zmw");
        if (downloaded.empty()) return fail("Unable to create a temporary firmware file");
        char info_hex[217];
        // The helper receives the device record in zmcli_firmware_info_hex form, carrying the
        // target version instead of the current one.
        zmcli_firmware_info_hex(&target, target_version, info_hex);
        const char* args[] = {"--mode", "download", "--info-hex", info_hex, "--firmware-path", downloaded.c_str()};
        std::string text;
        if (zmcli_firmware_run_helper(args, 6, helper_limit_ms(), &text, &why) != 0) {
            ::unlink(downloaded.c_str());
            return fail("Unable to download firmware %s for CID %s: %s", rec->latest_version, rec->cid, why.c_str());
        }
        uint32_t marker = 0;
        char digest[65];
        // The download must be valid UF2, carry exactly the release's version in its marker and
        // hash to the release's sha256. The first test that fails is reported.
        const int st = zmcli_uf2_validate_file(downloaded.c_str(), &marker, digest);
        std::string bad;
        char marker_text[32];
        zmcli_firmware_version_text(marker, marker_text);
        if (st != ZMCLI_UF2_OK)
            bad = format("the image failed VEV UF2 safety validation (%s)", zmcli_uf2_status_text(st));
        else if (marker != target_version)
            bad = format("the image carries version %s, not the release's %s", marker_text, rec->latest_version);
        else if (std::strcmp(digest, rec->sha256) != 0)
            bad = format("sha256 %s does not match the release's %s", digest, rec->sha256);
        if (!bad.empty()) {
            ::unlink(downloaded.c_str());
            return fail("Unable to download firmware %s for CID %s: %s", rec->latest_version, rec->cid, bad.c_str());
        }
        image = downloaded;
        source = "cid_server";
    }
    zmcli_firmware_version_text(target_version, target_text);
    // Removes only a downloaded image; a local --file is never deleted.
    auto drop_download = [&] {
        if (!downloaded.empty()) ::unlink(downloaded.c_str());
    };

    // 1. Another device's loader must not be mistaken for this one's.
    ZMCLI_BootVolume vols[4];
    // Any boot volume found before the boot command aborts the update. An unmounted one is named;
    // otherwise a generic message is given.
    int nvol = zmcli_find_boot_volumes(vols, 4);
    if (nvol != 0) {
        drop_download();
        if (nvol < 0) return fail("Unable to read the mount table to look for RAREZER/ZMBOOT volumes");
        // Only the first 4 entries are filled, so the loop is bounded by min(nvol, 4).
        for (int i = 0; i < std::min(nvol, 4); ++i)
            if (vols[i].mount[0] == '\0')
                return fail("Boot volume %s (%s) is not mounted; mount or disconnect it before updating %s",
                            vols[i].label, vols[i].device, display);
        return fail("An RAREZER/ZMBOOT volume already exists; disconnect or recover it before updating %s", display);
    }

    // 2. Boot command.
    ZM_ChannelHandle handle = nullptr;
    // The open mode depends on whether the channel has CAN capability. The handle is used only to
    // reach the device for the boot command.
    const uint16_t mode = (target.cap & ZM_CAP_CAN) ? 1 : 0;
    uint32_t st = ZM_OpenEx(&handle, &target, mode, 0xFFFF, nullptr, nullptr, 0);
    if (st != ZM_ERROR_OK || handle == nullptr) {
        drop_download();
        return fail("Unable to open device %s for firmware update: %s", display,
                    zmcli_status_to_string(st != ZM_ERROR_OK ? st : ZM_ERROR_ILLPARAMVAL));
    }
    ZM_DeviceHandle device = nullptr;
    st = ZM_GetDevice(handle, &device);
    if (st != ZM_ERROR_OK || device == nullptr) {
        ZM_Close(handle);
        drop_download();
        return fail("Unable to resolve device %s for the generation-3 boot command: %s", display,
                    zmcli_status_to_string(st != ZM_ERROR_OK ? st : ZM_ERROR_ILLPARAMVAL));
    }
    // The boot command's status is kept only for the timeout message; a failing status does not
    // stop the wait for the volume.
    const uint32_t boot_status = ZM_Control(device, 255, 0, 0, nullptr, 0);
    ZM_Close(handle);
    // The library stays shut down during the transition and is restarted with ZM_Init after the
    // wait.
    ZM_UnInit();

    // 3. The loader's volume.
    int64_t deadline = zm::platform::monotonic_ms() + timeout_ms;
    bool entered = false;
    std::string unmounted;
    // Polls every 250 ms until at least one volume exists and all the volumes found are mounted,
    // or until timeout_ms passes. unmounted keeps the last unmounted volume seen.
    for (;;) {
        nvol = zmcli_find_boot_volumes(vols, 4);
        int mounted = 0;
        for (int i = 0; i < std::min(nvol, 4); ++i) {
            if (vols[i].mount[0] != '\0') ++mounted;
            else unmounted = format("%s (%s)", vols[i].label, vols[i].device);
        }
        if (nvol > 0 && mounted == nvol) {
            entered = true;
            break;
        }
        if (zm::platform::monotonic_ms() >= deadline) break;
        zm::platform::sleep_ms(kVolumePollMs);
    }
    const uint32_t init = ZM_Init();
    if (!entered) {
        drop_download();
        if (!unmounted.empty())
            return fail("Boot volume %s of device %s is not mounted; mount it and retry", unmounted.c_str(), display);
        return fail("Device %s did not enter RAREZER/ZMBOOT after the generation-3 boot command: %s", display,
                    boot_status == ZM_ERROR_OK ? "OK" : zmcli_status_to_string(boot_status));
    }
    // From here on, failures keep the image file: its path is reported for recovery, and
    // drop_download is not called.
    const char* recovery = image.c_str();
    // ZM_ERROR_ILLOPERATION from ZM_Init is accepted in addition to OK.
    if (init != ZM_ERROR_OK && init != ZM_ERROR_ILLOPERATION)
        return fail("Boot-volume transition completed but ZMAPI could not be reinitialized: %s; recovery file "
                    "preserved at %s",
                    zmcli_status_to_string(init), recovery);
    // Only one loader may be present: another device's would take this image.
    if (nvol != 1)
        return fail("Found %d RAREZER/ZMBOOT volumes (%s); refusing to copy to any; recovery file preserved at %s",
                    nvol, volume_list(vols, std::min(nvol, 4)).c_str(), recovery);
    // With exactly one volume found, vols[0] is the loader's, and it is mounted because the wait
    // required every volume to be.
    if (zmcli_firmware_copy_to_volume(image.c_str(), vols[0].mount) != 0)
        return fail("Failed to copy firmware to RAREZER/ZMBOOT (%s); recovery file preserved at %s",
                    std::strerror(errno), recovery);

    // 4. Back with the image's version.
    deadline = zm::platform::monotonic_ms() + timeout_ms;
    bool seen_any = false;
    uint32_t seen = 0;
    // Polls every 500 ms until the device is found with the target version. seen keeps the last
    // version observed, for the timeout message.
    for (;;) {
        uint32_t v = 0;
        if (find_again(*rec, name, &v) == 1) {
            seen_any = true;
            seen = v;
            if (v == target_version) break;
        }
        if (zm::platform::monotonic_ms() >= deadline) {
            char last[32];
            if (seen_any) zmcli_firmware_version_text(seen, last);
            else copy_text(last, sizeof last, "not seen");
            return fail("Firmware was copied but device %s did not re-enumerate as %s (last observed: %s); recovery "
                        "file preserved at %s",
                        display, target_text, last, recovery);
        }
        zm::platform::sleep_ms(kEnumPollMs);
    }

    // 5. Done.
    drop_download();
    // The download is removed only after the device has reported the new version.
    std::string out;
    if (zmcli_format_is_json()) {
        out += "{\"status\":\"ok\",\"action\":\"device_update\",\"state\":\"completed\",\"device\":\"";
        zmcli_append_json_text(out, display);
        out += "\",\"uid\":\"";
        zmcli_append_json_text(out, rec->uid);
        out += "\",\"cid\":\"";
        zmcli_append_json_text(out, rec->cid);
        out += "\",\"previous_version\":\"";
        zmcli_append_json_text(out, rec->current_version);
        out += "\",\"current_version\":\"";
        zmcli_append_json_text(out, target_text);
        // forced reflects --force, and source is either local_file or cid_server.
        out += format("\",\"forced\":%s,\"source\":\"%s\"}\n", force ? "true" : "false", source);
    } else {
        out = format("Device %s firmware updated successfully: %s -> %s (CID %s).\n", display, rec->current_version,
                     target_text, rec->cid);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
}
