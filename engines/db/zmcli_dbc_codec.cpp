/*
 * Encodes and decodes CAN frames against DBC message definitions and keeps a process-wide cache of
 * parsed DBC files. resolve_dbc turns a database selector into a shared parse. A selector
 * remembered within the check interval is returned at once. Otherwise the resolver maps the
 * selector to a path, the file's stat stamp is compared with the cached entry, and only a new or
 * changed file is parsed again. The encode and decode entry points resolve the file, pick a
 * message by id or name through find_message, and move signal values between physical numbers and
 * raw bit fields with the extract and insert helpers. The cache, its use clock and the remembered
 * selectors are shared between threads and are touched only under g_cache_mutex.
 */
#include "engines/db/zmcli_dbc_codec.h"

#include "base/zmcli.h"
#include "engines/db/dbciterator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>

using zmdb::ByteOrder;
using zmdb::Message;
using zmdb::Signal;

namespace {

// Largest frame the codec handles: frames are copied into zeroed 64-byte buffers, and longer input
// is cut to this size.
constexpr std::size_t kMaxPayload = 64;
// Skipped lines reported one by one; the rest as a count.
constexpr std::size_t kDbcWarningsShown = 20;
// Bit positions in a 64-byte payload (64 * 8). This is the size of the Motorola table and the
// bound on any big-endian position.
constexpr uint32_t kSequenceLength = 512;

// Motorola bit sequence: position p is DBC bit 8*(p/8) + 7 - p%8. The
// mapping is its own inverse, so the same table turns a start bit into its
// position.
const std::array<uint16_t, kSequenceLength>& big_endian_table() {
    // Built once on first use as a function-local static. Example: p = 0 gives bit 7, p = 7 gives
    // bit 0, and p = 8 gives bit 15.
    static const std::array<uint16_t, kSequenceLength> table = [] {
        std::array<uint16_t, kSequenceLength> t{};
        for (uint32_t p = 0; p < kSequenceLength; ++p) t[p] = static_cast<uint16_t>(8 * (p / 8) + 7 - (p % 8));
        return t;
    }();
    return table;
}

// Writes text cut to size with a closing zero. A null buffer or a zero size writes nothing, so
// callers may pass either to skip the message.
void copy_text(char* out, std::size_t size, const char* text) {
    if (out == nullptr || size == 0) return;
    std::snprintf(out, size, "%s", text);
}

// The selector-to-path step that resolve_dbc calls. zmcli_dbc_set_resolver swaps it, and passing
// null there restores this file-only default.
ZMCLI_DbcResolver g_resolver = zmcli_dbc_resolve_file;

// What a file looked like when it was parsed: a change in any of these
// (an edit in place, a new size, a file renamed over it) means a new parse.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    // Nanoseconds since the epoch, taken from st_mtim and st_ctim. The ctime also moves on
    // metadata changes that leave the mtime alone.
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// One parsed file, keyed by its resolved path (file->path), with the stamp it was parsed at.
// last_used orders eviction.
struct CacheEntry {
    std::shared_ptr<const DbcLoadedFile> file;
    FileStamp stamp;
    uint64_t last_used;
};

// Entries are shared: a reload or an eviction drops only the cache's
// reference, so a decode running on another thread keeps its parse.
std::mutex g_cache_mutex;
std::vector<CacheEntry> g_cache; // at most kDbcCacheCapacity, least recently used evicted
// Monotonic counter stamped into last_used on each hit or store. The lowest value marks the least
// recently used entry.
uint64_t g_use_clock = 0;
// Number of real parses since start. zmcli_dbc_cache_parse_count reads it so callers can tell
// cache hits from parses.
std::atomic<uint64_t> g_parse_count{0};
// A resolved selector is trusted this long before the registry and the
// file's stamp are checked again (100 ms: the receive path decodes every
// frame through the same selector, and a stat per frame would cost more
// than the decode). 0: every use; negative: never.
std::atomic<int64_t> g_check_interval_ns{100'000'000};

// A selector string remembered with the file it led to and the time it was last checked. The fast
// path in resolve_dbc uses it to skip both the resolver and the stat.
struct RememberedSelector {
    std::string selector;
    std::shared_ptr<const DbcLoadedFile> file;
    int64_t checked_ns;
};
std::deque<RememberedSelector> g_file_selectors;
// The most remembered selectors kept. remember drops the oldest one inserted, not the least used
// one.
constexpr std::size_t kRememberedSelectors = 64;

// Uses steady_clock, so checked_ns intervals are not moved by wall-clock changes.
int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Fills out from stat, which follows links, so the stamp describes the link's target. Returns
// false, with errno set, when the file cannot be stat'ed.
bool stamp_of(const char* path, FileStamp& out) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size = st.st_size;
    out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

// Under g_cache_mutex.
CacheEntry* cached(const std::string& path) {
    // A linear search, over a list that holds at most kDbcCacheCapacity entries.
    for (CacheEntry& e : g_cache)
        if (e.file->path == path) return &e;
    return nullptr;
}

// Under g_cache_mutex.
void touch(const std::shared_ptr<const DbcLoadedFile>& file) {
    // Compares shared pointers, so only the entry still holding this exact parse is refreshed. A
    // parse that was already replaced or evicted touches nothing.
    for (CacheEntry& e : g_cache)
        if (e.file == file) e.last_used = ++g_use_clock;
}

// Under g_cache_mutex.
void remember(const char* selector, const std::shared_ptr<const DbcLoadedFile>& file, int64_t now) {
    // A null selector is stored as the empty string, the same key resolve_dbc looks up for null.
    const std::string key = selector != nullptr ? selector : "";
    for (RememberedSelector& r : g_file_selectors) {
        if (r.selector == key) {
            r.file = file;
            r.checked_ns = now;
            return;
        }
    }
    // When the list is full, the front entry, the earliest pushed, is dropped first.
    if (g_file_selectors.size() >= kRememberedSelectors) g_file_selectors.pop_front();
    g_file_selectors.push_back({key, file, now});
}

} // namespace

// Reads a signal's raw bits from a payload. For any order other than big-endian, bit start_bit + i
// becomes bit i of the result, and reading stops at the first bit past data_len. For Motorola
// order, be_start_bit is mapped to its sequence position and the walk goes forward; the first bit
// read becomes the most significant, and bits past data_len stay zero. Returns 0 for null data, a
// length outside 1..64 or a payload above 64 bytes.
uint64_t zmcli_dbc_extract_raw(const uint8_t* data, std::size_t data_len, uint32_t start_bit, uint32_t length,
                               ByteOrder order, uint32_t be_start_bit) {
    if (data == nullptr || length < 1 || length > 64 || data_len > kMaxPayload) return 0;
    uint64_t raw = 0;
    if (order != zmdb::BIG_ENDIAN_ORDER) {
        for (uint32_t i = 0; i < length; ++i) {
            uint32_t bit = start_bit + i;
            if (bit / 8 >= data_len) break;
            raw |= static_cast<uint64_t>((data[bit / 8] >> (bit % 8)) & 1u) << i;
        }
        return raw;
    }
    if (be_start_bit >= kSequenceLength) return 0;
    const auto& table = big_endian_table();
    // Example: start bit 7 with length 16. table[7] is 0, so positions 0..15 read bits 7..0 of
    // byte 0 and then bits 15..8, and byte 0 becomes the high byte of the result.
    uint32_t first = table[be_start_bit];
    for (uint32_t i = 0; i < length && first + i < kSequenceLength; ++i) {
        uint32_t bit = table[first + i];
        if (bit / 8 >= data_len) continue;
        raw |= static_cast<uint64_t>((data[bit / 8] >> (bit % 8)) & 1u) << (length - 1 - i);
    }
    return raw;
}

// A signed value is sign-extended from bit length-1. Example: length 4 and raw 0xE have bit 3 set,
// so the value becomes -2, and factor 0.5 with offset 1 gives 0. A length of 64 needs no
// extension.
double zmcli_dbc_raw_to_physical(uint64_t raw, double factor, double offset, int is_signed, uint32_t length) {
    if (is_signed) {
        if (length >= 1 && length < 64 && ((raw >> (length - 1)) & 1u)) raw |= ~uint64_t{0} << length;
        return offset + factor * static_cast<double>(static_cast<int64_t>(raw));
    }
    return offset + factor * static_cast<double>(raw);
}

// Writes raw into buf in the same bit layout that zmcli_dbc_extract_raw reads. Each bit is set or
// cleared, so earlier content is overwritten, and bits past buf_len are skipped. Returns the
// number of bits written, or 0 for a null buffer or a length outside 1..64.
int insert_signal_raw(uint8_t* buf, std::size_t buf_len, uint32_t start_bit, uint32_t length, ByteOrder order,
                      uint32_t be_start_bit, uint64_t raw) {
    if (buf == nullptr || length < 1 || length > 64) return 0;
    int written = 0;
    auto put = [&](uint32_t bit, bool value) {
        if (bit / 8 >= buf_len) return;
        uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        if (value)
            buf[bit / 8] |= mask;
        else
            buf[bit / 8] &= static_cast<uint8_t>(~mask);
        ++written;
    };
    if (order != zmdb::BIG_ENDIAN_ORDER) {
        for (uint32_t i = 0; i < length; ++i) put(start_bit + i, (raw >> i) & 1u);
        return written;
    }
    const auto& table = big_endian_table();
    // A start bit past the table leaves first at 512 or more, so the loop writes nothing.
    uint32_t first = be_start_bit < kSequenceLength ? table[be_start_bit] : be_start_bit;
    for (uint32_t i = 0; i < length && first + i < kSequenceLength; ++i)
        put(table[first + i], (raw >> (length - 1 - i)) & 1u);
    return written;
}

// Turns a physical value into the raw field as round((physical - offset) / factor), checks it
// against the range the signal's bits hold and masks it to the signal's width. Returns false, with
// a message in error, for a zero or non-finite factor, a non-finite offset or value, or a value
// out of range. A length of 0 or above 64 is treated as 64 bits.
bool zmcli_dbc_physical_to_raw(const Signal& signal, double physical, uint64_t* raw, char* error,
                               std::size_t error_size) {
    char text[200];
    if (signal.factor == 0.0 || !std::isfinite(signal.factor) || !std::isfinite(signal.offset)) {
        std::snprintf(text, sizeof text, "signal %.100s has factor %g: values cannot be encoded", signal.name.c_str(),
                      signal.factor);
        copy_text(error, error_size, text);
        return false;
    }
    if (!std::isfinite(physical)) {
        std::snprintf(text, sizeof text, "value %g for signal %.100s is not a finite number", physical,
                      signal.name.c_str());
        copy_text(error, error_size, text);
        return false;
    }
    double scaled = std::round((physical - signal.offset) / signal.factor);
    // The raw range the signal's bits hold: [low, high), both powers of two
    // and so exact as doubles.
    const int bits = (signal.length == 0 || signal.length > 64) ? 64 : signal.length;
    // Example: unsigned, 8 bits, factor 0.5. The value 100 gives 200, inside [0, 256). The value
    // 128 gives 256 and fails, with the range shown as 0 to 127.5. Signed, 8 bits, factor 1: -3
    // lies in [-128, 128), and the mask turns it into 0xFD.
    const double low = signal.sign ? -std::ldexp(1.0, bits - 1) : 0.0;
    const double high = signal.sign ? std::ldexp(1.0, bits - 1) : std::ldexp(1.0, bits);
    // The largest raw value. It is the upper end shown in the error text and the clamp for a value
    // that rounded onto the bound.
    const uint64_t top = signal.sign ? (uint64_t{1} << (bits - 1)) - 1
                                     : (bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1);
    // Above 2^53 a double cannot tell the top raw value from the bound just
    // past it; 64-bit signals keep the bound strict.
    const bool top_rounded_up = bits < 64 && high > 9007199254740992.0 && scaled == high;
    if (!std::isfinite(scaled) || scaled < low || (scaled >= high && !top_rounded_up)) {
        // The physical ends of the raw range. A negative factor makes a the larger one, hence the
        // swap.
        double a = signal.offset + signal.factor * low;
        double b = signal.offset + signal.factor * static_cast<double>(top);
        if (a > b) std::swap(a, b);
        std::snprintf(text, sizeof text, "value %.10g does not fit signal %.100s (%.10g to %.10g%s%.20s)", physical,
                      signal.name.c_str(), a, b, signal.unit.empty() ? "" : " ", signal.unit.c_str());
        copy_text(error, error_size, text);
        return false;
    }
    uint64_t r;
    // Values at or above 2^63 occur only for unsigned 64-bit signals and are cast directly. The
    // rest go through int64, so a negative raw becomes its two's complement pattern before the
    // mask.
    if (top_rounded_up)
        r = top;
    else if (scaled >= 9223372036854775808.0)
        r = static_cast<uint64_t>(scaled);
    else
        r = static_cast<uint64_t>(static_cast<int64_t>(scaled));
    if (bits < 64) r &= (uint64_t{1} << bits) - 1;
    *raw = r;
    return true;
}

// Picks a message by CAN id or by name. A 0x prefix forces hex; without one, any letter a-f in the
// selector also makes it hex, so 1A0 is read as 0x1A0 while 416 stays decimal. When every digit is
// valid in that base and strtoull does not overflow, the number's low 31 bits are matched against
// can_id(); a number above 32 bits matches nothing. The exact name is tried after that, so a name
// made only of hex letters is first read as an id.
const Message* find_message(const DbcLoadedFile& file, const char* selector) {
    if (selector == nullptr || *selector == '\0') return nullptr;
    bool numeric = false;
    unsigned long long number = 0;
    const char* digits = selector;
    int base = 10;
    if (selector[0] == '0' && (selector[1] == 'x' || selector[1] == 'X')) {
        digits = selector + 2;
        base = 16;
    } else {
        for (const char* p = selector; *p; ++p)
            if ((*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')) base = 16;
    }
    bool all_valid = *digits != '\0';
    for (const char* p = digits; *p; ++p) {
        bool ok = (*p >= '0' && *p <= '9') || (base == 16 && ((*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')));
        if (!ok) all_valid = false;
    }
    if (all_valid) {
        errno = 0;
        number = std::strtoull(digits, nullptr, base);
        numeric = errno == 0;
    }
    // A decimal number below 2048 also fits an 11-bit id, so a note on stderr says the text was
    // not read as hex.
    if (numeric && base == 10 && number < 2048)
        std::fprintf(stderr, "NOTE: --message=%s parsed as decimal (%ld). Use 0x prefix for hex.\n", selector,
                     static_cast<long>(number));
    if (numeric) {
        for (const Message& m : file.messages)
            if (m.can_id() == (number & 0x7FFFFFFFull) && number <= 0xFFFFFFFFull) return &m;
    }
    for (const Message& m : file.messages)
        if (m.name == selector) return &m;
    return nullptr;
}

namespace {

// The first signal marked as the multiplexor; any later one is ignored.
const Signal* multiplexor_of(const Message& message) {
    for (const Signal& s : message.signals)
        if (s.multiplexor == zmdb::SIGNAL_MULTIPLEXOR) return &s;
    return nullptr;
}

// Passes start_bit both as the little-endian start and as the Motorola start, since the signal
// stores one start bit for either order.
uint64_t extract(const Signal& s, const uint8_t* data, std::size_t length) {
    return zmcli_dbc_extract_raw(data, length, s.start_bit, s.length, s.byte_order, s.start_bit);
}

} // namespace

// Reads the multiplexor from data as given, without padding. A multiplexed signal in a message
// with no multiplexor is never active.
bool signal_is_active(const Message& message, const Signal& signal, const uint8_t* data, std::size_t length) {
    if (signal.multiplexor != zmdb::SIGNAL_MULTIPLEXED) return true;
    const Signal* mux = multiplexor_of(message);
    if (mux == nullptr) return false;
    return extract(*mux, data, length) == signal.multiplexed_value;
}

// Decodes every active signal into out, which is cleared first. The payload is copied into a
// zeroed 64-byte frame, and decode_len is the larger of the DLC and the received length, capped at
// 64. Bits a short frame lacks therefore read as zero. Example: with DLC 8 and 3 bytes received, 8
// bytes are decoded and bytes 3..7 read as zero.
void zmcli_dbc_decode_message(const Message& message, const uint8_t* data, std::size_t length,
                              std::vector<DbcDecodedSignal>& out) {
    out.clear();
    uint8_t frame[kMaxPayload] = {};
    std::size_t n = length < kMaxPayload ? length : kMaxPayload;
    if (data != nullptr && n > 0) std::memcpy(frame, data, n);
    std::size_t decode_len = message.dlc > n ? message.dlc : n;
    if (decode_len > kMaxPayload) decode_len = kMaxPayload;

    const Signal* mux = multiplexor_of(message);
    uint64_t mux_raw = mux != nullptr ? extract(*mux, frame, decode_len) : 0;
    for (const Signal& s : message.signals) {
        // A multiplexed signal appears only when the multiplexor's raw value equals its
        // multiplexed_value. Plain signals and the multiplexor itself always appear.
        if (s.multiplexor == zmdb::SIGNAL_MULTIPLEXED && (mux == nullptr || mux_raw != s.multiplexed_value)) continue;
        uint64_t raw = extract(s, frame, decode_len);
        // The stored pointer points into message.signals, so out is usable only while that message
        // lives.
        out.push_back({&s, raw, zmcli_dbc_raw_to_physical(raw, s.factor, s.offset, s.sign, s.length)});
    }
}

void zmcli_dbc_set_resolver(ZMCLI_DbcResolver resolver) {
    g_resolver = resolver != nullptr ? resolver : zmcli_dbc_resolve_file;
}

namespace {

// Names the non-regular, non-directory kinds of file for the error text. Anything else gets a
// generic phrase.
const char* file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

} // namespace

// Says why a selector is no usable DBC file: a missing file, a dangling
// link, a directory, a FIFO (opening one would block), an unreadable file
// and a file without the .dbc extension each get their own text.
int zmcli_dbc_resolve_file(const char* selector, char* path, std::size_t path_size, char* name, std::size_t name_size,
                           char* error, std::size_t error_size) {
    char text[320];
    // Each format takes the selector and one detail. Formats with nothing to add end in %s and
    // receive an empty string, so every call passes the same two arguments.
    auto fail = [&](const char* fmt, const char* detail) {
        std::snprintf(text, sizeof text, fmt, selector, detail);
        copy_text(error, error_size, text);
        return -1;
    };
    if (selector == nullptr || *selector == '\0') {
        copy_text(error, error_size, "no matching database resource is loaded");
        return -1;
    }
    struct stat st;
    // lstat comes first so that a dangling link can be told apart from a missing file when the
    // second stat fails.
    if (lstat(selector, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            copy_text(error, error_size, "database resource or file was not found");
            return -1;
        }
        return fail("database file '%.160s': %s", std::strerror(errno));
    }
    bool is_link = S_ISLNK(st.st_mode);
    if (stat(selector, &st) != 0) {
        if (is_link && errno == ENOENT)
            return fail("database file '%.160s' is a dangling symbolic link%s", "");
        return fail("database file '%.160s': %s", std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) return fail("database file '%.160s' is a directory%s", "");
    if (!S_ISREG(st.st_mode)) return fail("database file '%.160s' is %s, not a regular file", file_kind(st.st_mode));
    // realpath gives the absolute target with links and dot segments removed. This resolved path
    // is the one cached and shown later.
    char* full = realpath(selector, nullptr);
    if (full == nullptr) return fail("database file '%.160s': %s", std::strerror(errno));
    std::string resolved = full;
    std::free(full);
    // O_NONBLOCK: the file may have been swapped for a FIFO since the stat.
    int fd = open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES) return fail("database file '%.160s' cannot be read: permission denied%s", "");
        return fail("database file '%.160s' cannot be read: %s", std::strerror(errno));
    }
    // The descriptor only proves the file can be read; the parser opens the file again by path.
    close(fd);
    // The extension is taken from the resolved path, so a link named x.dbc that points to a file
    // without that extension is rejected. The comparison ignores case, so .DBC passes.
    std::size_t dot = resolved.rfind('.');
    std::size_t slash = resolved.rfind('/');
    std::string ext = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? resolved.substr(dot)
                                                                                                : std::string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".dbc") return fail("database file '%.160s' is not a .dbc file (the type follows the extension)%s", "");
    // A path that would not fit whole fails rather than being cut.
    if (resolved.size() + 1 > path_size) return fail("database file '%.160s': path too long%s", "");
    copy_text(path, path_size, resolved.c_str());
    if (name != nullptr && name_size > 0) {
        // The stem is the text between the last slash and the dot. Any character other than a
        // letter, digit, - . or _ becomes _, so my car.dbc gives my_car, and an empty stem becomes
        // database.
        std::string stem = resolved.substr(slash + 1, dot - slash - 1);
        for (char& c : stem)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') c = '_';
        if (stem.empty()) stem = "database";
        copy_text(name, name_size, stem.c_str());
    }
    return 0;
}

// Returns the shared parse for a selector, or null with up to kErrorSize bytes of text in error,
// which the caller's buffer must hold. A selector checked within the interval is returned at once.
// Otherwise the resolver gives a path and the file's stamp is taken, and a cache entry with the
// same path and stamp is reused. Only then is the file parsed, outside the lock, and stored.
std::shared_ptr<const DbcLoadedFile> resolve_dbc(const char* selector, char* error) {
    constexpr std::size_t kErrorSize = 256;
    const int64_t interval = g_check_interval_ns.load(std::memory_order_relaxed);
    const int64_t started = monotonic_ns();
    {
        const char* key = selector != nullptr ? selector : "";
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        for (const RememberedSelector& r : g_file_selectors) {
            if (r.selector != key) continue;
            // A negative interval trusts a remembered selector forever. An interval of 0 makes the
            // test false for any earlier check, so every call rechecks. A stale match breaks out
            // to the full path.
            if (interval < 0 || started - r.checked_ns < interval) {
                touch(r.file);
                return r.file;
            }
            break;
        }
    }
    char path[4096];
    char name[256];
    char reason[256];
    if (g_resolver(selector, path, sizeof path, name, sizeof name, reason, sizeof reason) != 0) {
        copy_text(error, kErrorSize, reason);
        return nullptr;
    }
    char head[200];
    // The message used when the parse fails. An exception's text is appended to it, and an unknown
    // exception leaves just this text.
    std::snprintf(head, sizeof head, "failed to parse DBC resource '%.160s'", name);
    std::string text = head;
    // The stamp is taken before the parse: a change during the parse shows
    // at the next check.
    FileStamp stamp;
    if (!stamp_of(path, stamp)) {
        // A registered file that is gone: named, as the name alone does not say where it was.
        char gone[kErrorSize];
        std::snprintf(gone, sizeof gone, "DBC resource '%.60s' cannot be read: %.140s: %s", name, path,
                      std::strerror(errno));
        copy_text(error, kErrorSize, gone);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        CacheEntry* e = cached(path);
        if (e != nullptr && e->stamp == stamp) {
            e->last_used = ++g_use_clock;
            // The selector's check time is reset to the start of this call.
            remember(selector, e->file, started);
            return e->file;
        }
    }
    // Parsed outside the lock: decodes of other files go on meanwhile.
    std::shared_ptr<const DbcLoadedFile> parsed_file;
    try {
        zmdb::DBCIterator parsed{std::string(path)};
        g_parse_count.fetch_add(1, std::memory_order_relaxed);
        // Once per parse of a file: the entry is cached from here on.
        const auto& warnings = parsed.warnings();
        for (std::size_t i = 0; i < warnings.size() && i < kDbcWarningsShown; ++i)
            zmcli_print_warning("%.200s %s", path, warnings[i].c_str());
        if (warnings.size() > kDbcWarningsShown)
            zmcli_print_warning("%.200s: %zu more lines skipped", path, warnings.size() - kDbcWarningsShown);
        // Built inside the try, so any exception leaves parsed_file null.
        parsed_file = std::make_shared<const DbcLoadedFile>(DbcLoadedFile{path, parsed.messages()});
    } catch (const std::exception& e) {
        text += ": ";
        text += e.what();
    } catch (...) {
    }
    if (parsed_file == nullptr) {
        copy_text(error, kErrorSize, text.c_str());
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    CacheEntry* e = cached(path);
    // The path may have gained an entry while the lock was released, from another thread's parse
    // or from an earlier stale stamp. Such an entry is replaced in place, and remembered selectors
    // that point at the old parse follow the new one.
    if (e == nullptr) {
        if (g_cache.size() >= kDbcCacheCapacity) {
            // Eviction picks the entry with the lowest last_used.
            auto oldest = g_cache.begin();
            for (auto it = g_cache.begin(); it != g_cache.end(); ++it)
                if (it->last_used < oldest->last_used) oldest = it;
            // Selectors leading to it go through the cache again.
            std::erase_if(g_file_selectors, [&](const RememberedSelector& r) { return r.file == oldest->file; });
            g_cache.erase(oldest);
        }
        // last_used is set just below, for both branches.
        g_cache.push_back({parsed_file, stamp, 0});
        e = &g_cache.back();
    } else {
        for (RememberedSelector& r : g_file_selectors)
            if (r.file == e->file) r.file = parsed_file;
        e->file = parsed_file;
        e->stamp = stamp;
    }
    e->last_used = ++g_use_clock;
    remember(selector, e->file, started);
    return e->file;
}

// Counts every parse resolve_dbc has made, including a parse another thread's parse of the same
// file made redundant.
std::size_t zmcli_dbc_cache_parse_count() {
    return g_parse_count.load();
}

// Converts milliseconds to the nanoseconds resolve_dbc compares. Any negative value becomes -1,
// meaning never recheck.
void zmcli_dbc_cache_set_check_interval_ms(int ms) {
    g_check_interval_ns.store(ms < 0 ? -1 : static_cast<int64_t>(ms) * 1000000);
}

// Builds a frame from named physical values. Each name is looked up among m's signals, converted
// and written into a zeroed frame, so unnamed signals send zero and a name given twice keeps its
// last value. The frame length is the DLC, or 8 when the DLC is 0, capped at 64. payload receives
// all 64 bytes whatever that length is. Null names or null values mean no signals are set.
int zmcli_dbc_encode_message(const Message& m, int count, const char* const* names, const double* values,
                             uint8_t* payload, int* length, char* error, std::size_t error_size) {
    uint8_t frame[kMaxPayload] = {};
    int frame_len = m.dlc == 0 ? 8 : static_cast<int>(m.dlc);
    if (frame_len > static_cast<int>(kMaxPayload)) frame_len = static_cast<int>(kMaxPayload);
    if (names == nullptr || values == nullptr) count = 0;
    for (int i = 0; i < count; ++i) {
        const Signal* target = nullptr;
        for (const Signal& s : m.signals) {
            if (names[i] != nullptr && s.name == names[i]) {
                target = &s;
                break;
            }
        }
        // A misspelt name would otherwise send its signal as zero.
        if (target == nullptr) {
            char text[300];
            std::snprintf(text, sizeof text, "Signal not found: %.120s (message %.120s has no such signal)",
                          names[i] != nullptr ? names[i] : "", m.name.c_str());
            copy_text(error, error_size, text);
            return ZMCLI_DBC_ERR_SIGNAL;
        }
        uint64_t raw = 0;
        if (!zmcli_dbc_physical_to_raw(*target, values[i], &raw, error, error_size)) return ZMCLI_DBC_ERR_RANGE;
        insert_signal_raw(frame, static_cast<std::size_t>(frame_len), target->start_bit, target->length,
                          target->byte_order, target->start_bit, raw);
    }
    if (payload != nullptr) std::memcpy(payload, frame, kMaxPayload);
    if (length != nullptr) *length = frame_len;
    return ZMCLI_DBC_OK;
}

// Resolves the database, finds the message, encodes it and then reports its id and flags. In
// flags, 1 marks an extended id, 8 marks a message that is FD or has a DLC above 8, and 4 marks
// BRS, set only together with 8. Example: an FD message with BRS and an 11-bit id gives 12.
int zmcli_dbc_encode_to_buf_ex(const char* message, const char* database, int count, const char* const* names,
                               const double* values, uint8_t* payload, int* length, uint32_t* id, uint32_t* flags,
                               char* error, std::size_t error_size) {
    char reason[256];
    std::shared_ptr<const DbcLoadedFile> file = resolve_dbc(database, reason);
    if (file == nullptr) {
        copy_text(error, error_size, reason);
        return ZMCLI_DBC_ERR_DATABASE;
    }
    const Message* m = find_message(*file, message);
    if (m == nullptr) {
        std::snprintf(reason, sizeof reason, "Message not found: %.200s", message != nullptr ? message : "");
        copy_text(error, error_size, reason);
        return ZMCLI_DBC_ERR_MESSAGE;
    }
    int rc = zmcli_dbc_encode_message(*m, count, names, values, payload, length, error, error_size);
    if (rc != ZMCLI_DBC_OK) return rc;
    if (id != nullptr) *id = m->can_id();
    if (flags != nullptr) {
        uint32_t f = m->extended ? 1u : 0u;
        if (m->fd || m->dlc > 8) {
            f |= 8u;
            if (m->brs) f |= 4u;
        }
        *flags = f;
    }
    return ZMCLI_DBC_OK;
}

// The same call without error text: error is null, which copy_text ignores.
int zmcli_dbc_encode_to_buf(const char* message, const char* database, int count, const char* const* names,
                            const double* values, uint8_t* payload, int* length, uint32_t* id, uint32_t* flags) {
    return zmcli_dbc_encode_to_buf_ex(message, database, count, names, values, payload, length, id, flags, nullptr, 0);
}

void zmcli_dbc_append_json_escaped(std::string& out, const std::string& text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        // Copy the run that needs no escape in one go.
        const char* run = p;
        while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
        out.append(run, p);
        if (p == end) break;
        unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default: {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
        }
        }
    }
}

// Only a field that holds a comma, quote, CR or LF is quoted, with inner quotes doubled, so a"b
// becomes "a""b". Any other field is copied as it is.
void zmcli_dbc_append_csv_field(std::string& out, const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

namespace {

// %.10g and %llu without the printf machinery: this runs once per received
// frame on the decode path.
void append_uint(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// General format with at most 10 significant digits, as printf's %.10g would give.
void append_g10(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null"; // JSON has no inf or nan
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 10);
    out.append(buf, r.ptr);
}

} // namespace

// Decodes one frame into a JSON object in out. The object holds the message, the id as upper-case
// hex, the extended, fd and brs flags, and a signals object that maps each active signal to raw,
// physical and unit. out is emptied first, so a failure leaves an empty string. ERR_RANGE is
// returned for a null out or for a header that leaves no room for the closing }} and the NUL.
int zmcli_dbc_decode_to_json(const char* message, const char* database, const uint8_t* data, int length, char* out,
                             std::size_t out_size) {
    if (out != nullptr && out_size > 0) out[0] = '\0';
    char reason[256];
    std::shared_ptr<const DbcLoadedFile> file = resolve_dbc(database, reason);
    if (file == nullptr) return ZMCLI_DBC_ERR_DATABASE;
    const Message* m = find_message(*file, message);
    if (m == nullptr) return ZMCLI_DBC_ERR_MESSAGE;
    if (out == nullptr) return ZMCLI_DBC_ERR_RANGE;

    // Per-thread buffers keep their capacity between frames, so a steady receive loop stops
    // allocating.
    thread_local std::vector<DbcDecodedSignal> decoded;
    thread_local std::string text;
    thread_local std::string member;
    zmcli_dbc_decode_message(*m, data, length > 0 ? static_cast<std::size_t>(length) : 0, decoded);

    bool fd = m->fd || m->dlc > 8;
    text.assign("{\"message\":\"");
    zmcli_dbc_append_json_escaped(text, m->name);
    text += "\",\"id\":\"0x";
    char hex[16];
    auto r = std::to_chars(hex, hex + sizeof hex, m->can_id(), 16);
    for (char* p = hex; p < r.ptr; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    text.append(hex, r.ptr);
    text += "\",\"extended\":";
    text += m->extended ? "true" : "false";
    text += ",\"fd\":";
    text += fd ? "true" : "false";
    text += ",\"brs\":";
    // brs is reported only for an FD frame.
    text += (fd && m->brs) ? "true" : "false";
    text += ",\"signals\":{";
    if (text.size() + 3 > out_size) return ZMCLI_DBC_ERR_RANGE;

    // Signals stop being added once the text comes within 128 bytes of out_size. With an out_size
    // of 128 or less the limit is 0, so the signals object stays empty. Output that is cut short
    // still closes both braces and stays valid JSON.
    std::size_t soft_limit = out_size > 128 ? out_size - 128 : 0;
    bool first = true;
    for (const DbcDecodedSignal& d : decoded) {
        if (text.size() >= soft_limit) break;
        member.assign(first ? "\"" : ",\"");
        zmcli_dbc_append_json_escaped(member, d.signal->name);
        member += "\":{\"raw\":";
        append_uint(member, d.raw);
        member += ",\"physical\":";
        append_g10(member, d.physical);
        member += ",\"unit\":\"";
        zmcli_dbc_append_json_escaped(member, d.signal->unit);
        member += "\"}";
        // Never cut a member: the closing "}}" and the NUL must still fit.
        if (text.size() + member.size() + 3 > out_size) break;
        text += member;
        first = false;
    }
    text += "}}";
    // The earlier size checks leave room for this copy, including the terminating zero.
    std::memcpy(out, text.c_str(), text.size() + 1);
    return ZMCLI_DBC_OK;
}

// Parses path directly, without the cache, and counts the messages and the signals across all of
// them. A parser exception becomes -1 with its text, and a null path is parsed as the empty path.
int zmcli_dbc_inspect_file(const char* path, int* message_count, int* signal_count, char* error,
                           std::size_t error_size) {
    try {
        zmdb::DBCIterator parsed{std::string(path != nullptr ? path : "")};
        int signals = 0;
        for (const Message& m : parsed) signals += static_cast<int>(m.signals.size());
        if (message_count != nullptr) *message_count = static_cast<int>(parsed.size());
        if (signal_count != nullptr) *signal_count = signals;
        return 0;
    } catch (const std::exception& e) {
        copy_text(error, error_size, e.what());
    } catch (...) {
        copy_text(error, error_size, "DBC parser rejected the file");
    }
    return -1;
}
