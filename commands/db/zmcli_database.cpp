/*
 * Keeps a registry of named database files (dbc, ldf, a2l, modbus-edgex, mapping) in
 * databases.json under the state directory, and resolves selectors to files for the database
 * engines. Loading canonicalizes the path, infers or takes the type, inspects the file with that
 * type's parser for its counts, hashes it, and then, under an exclusive flock, reads, changes and
 * atomically rewrites the registry. A read first tries a single-pass reader for the exact layout
 * database_registry_format writes and falls back to a JSON tokenizer, so hand-edited files still
 * load; a newer registry version is refused, not read. A selector that cannot be a name is taken
 * as a file; otherwise the name is looked up first and a file second. unload --all moves an
 * unreadable registry aside and writes an empty one.
 */
#include "commands/db/zmcli_database.h"
#include "base/zmcli_text.h"

#include "base/zmcli.h"
#include "base/zmcli_json.h"
#include "base/zmcli_paths.h"
#include "engines/db/zmcli_dbc_codec.h"
#include "commands/db/zmcli_db_output.h"
#include "engines/db/zmcli_ldf.h"
#include "engines/db/zmcli_a2l.h"
#include "commands/db/zmcli_ldf_commands.h"
#include "engines/modbus/zmcli_modbus_edgex.h"
#include "platform/file.h"
#include "base/zmcli_sha256.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

using zmdb::DatabaseResource;

namespace {

// canonical_file refuses canonical paths longer than kMaxPath; zmcli_database_name_valid refuses
// names longer than kMaxName, and refuse_name reports those as too long.
constexpr std::size_t kMaxPath = 4095;
constexpr std::size_t kMaxName = 127;

// Set through database_set_save_hook. When it is not null, save_registry calls it with the
// temporary file's path after that file is flushed and closed, just before the rename.
void (*g_save_hook)(const char*) = nullptr;

int fail(char* error, std::size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Always returns -1, so callers can write "return fail(...)". The message is written only when a
// buffer is given, and vsnprintf truncates it to size.
int fail(char* error, std::size_t size, const char* fmt, ...) {
    if (error != nullptr && size > 0) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(error, size, fmt, ap);
        va_end(ap);
    }
    return -1;
}

// Copies at most size - 1 bytes and always terminates: "abcdef" into a 4-byte buffer gives "abc".
// Does nothing for a null buffer or a size of 0.
void copy_text(char* out, std::size_t size, const std::string& text) {
    if (out == nullptr || size == 0) return;
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// A null text gives "", so lower(zmcli_get_option(...)) works when the option is absent. Each byte
// goes through std::tolower.
std::string lower(const char* text) {
    std::string out = text != nullptr ? text : "";
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// These are the five types load accepts. "mapping" has no inspector in kInspectors, so inspect
// refuses it as recognized but not implemented.
bool is_known_type(const std::string& type) {
    return type == "dbc" || type == "ldf" || type == "a2l" || type == "modbus-edgex" || type == "mapping";
}

// Lower-cased extension of the file name part ("" when it has none).
std::string extension(const std::string& path) {
    // The dot only counts when it comes after the last '/' or '\': "dir.v2/file" gives "", and
    // "a/B.DBC" gives "dbc".
    std::size_t slash = path.find_last_of("/\\");
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return lower(path.c_str() + dot + 1);
}

// Maps an extension to a database type: dbc, ldf and a2l name themselves, the JSON and YAML
// extensions give "mapping", and anything else gives "".
std::string extension_type(const std::string& path) {
    std::string ext = extension(path);
    if (ext == "dbc" || ext == "ldf" || ext == "a2l") return ext;
    if (ext == "json" || ext == "yaml" || ext == "yml") return "mapping";
    return "";
}

// Whether a file of this extension may serve the requested type. EdgeX
// profiles are YAML, which the extension table calls "mapping".
bool extension_fits(const std::string& path, const std::string& type) {
    // "x.yaml" fits both "mapping" and "modbus-edgex", while "x.json" fits only "mapping".
    if (extension_type(path) == type) return true;
    std::string ext = extension(path);
    return type == "modbus-edgex" && (ext == "yaml" || ext == "yml");
}

// These are the bytes a resource name may hold; default_name replaces every other byte with '_'.
bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// A name ending like a database file would be read as that file.
bool ends_like_a_file(const std::string& name) {
    // Any extension the type table knows, in any case, counts: "a.DBC" and "b.yml" both look like
    // files.
    return extension_type(name) != "";
}

// Strips the directory and the last extension and replaces bytes outside name_char: "/x/my
// file.v1.dbc" becomes "my_file.v1". Long bases are not shortened, so they can still fail the
// length rule later.
std::string default_name(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.erase(dot);
    for (char& c : base)
        if (!name_char(c)) c = '_';
    // A file named only ".dbc" leaves an empty base, which becomes "database".
    if (base.empty()) return "database";
    // ".hidden.dbc" and "x.dbc.dbc" still give names, not file selectors.
    if (base[0] == '.' || base[0] == '-') base[0] = '_';
    // "x.dbc.dbc" leaves "x.dbc", which would read as a file, so its last dot becomes '_' and the
    // name is "x_dbc".
    if (ends_like_a_file(base)) base[base.rfind('.')] = '_';
    // "all" is taken by unload for every resource, so a file named all.dbc is given the name
    // "_all".
    if (base == "all") base = "_all";
    return base;
}

// Printable form of a refused name: control bytes would break the line.
std::string shown_name(const std::string& name) {
    // At most 80 bytes are shown, control bytes and DEL as "\xNN", with "..." added when the name
    // was longer.
    std::string out;
    for (char c : name.substr(0, 80)) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return name.size() > 80 ? out + "..." : out;
}

} // namespace

// A valid name is 1 to 127 bytes of letters, digits, '-', '.' and '_', does not start with '.' or
// '-', is not "all", and has no database file extension.
bool zmcli_database_name_valid(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    const std::string n = name;
    // "all" is unload's word for every resource: such a name could never be unloaded alone.
    if (n.size() > kMaxName || n[0] == '.' || n[0] == '-' || n == "all") return false;
    for (char c : n)
        if (!name_char(c)) return false;
    // Because of this rule, zmcli_database_resolve can treat every selector that fails it as a
    // file path.
    return !ends_like_a_file(n);
}

namespace {

// The rule stated once, for load's refusal and the help text.
int refuse_name(const std::string& name, char* error, std::size_t error_size) {
    // The general message uses kDatabaseNameRule, the same rule text as the help.
    if (name.size() > kMaxName) return fail(error, error_size, "database resource name is too long");
    return fail(error, error_size, "invalid database name '%s': %s", shown_name(name).c_str(), kDatabaseNameRule);
}

// Only called for a stat mode that is neither a directory nor a regular file.
const char* file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// Missing is kept apart from Unusable so callers can fall back to registry names, or say "not
// found", only when nothing is there.
enum class FileCheck { Ok, Missing, Unusable };

// The canonical path of a regular file that opens for reading. realpath
// resolves links, so a linked file is known by its target's path. Unusable
// files get their reason in `reason`.
FileCheck canonical_file(const char* given, std::string& out, std::string& reason) {
    // Each message format takes the given path, cut to 160 characters to fit this 400-byte buffer,
    // and then one detail string. Formats with nothing to add end in "%s" and are given "".
    char text[400];
    auto unusable = [&](const char* fmt, const char* detail) {
        std::snprintf(text, sizeof text, fmt, given, detail);
        reason = text;
        return FileCheck::Unusable;
    };
    struct stat st;
    // lstat does not follow links, so a link whose target is gone is still seen here and told
    // apart at the next stat.
    if (lstat(given, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileCheck::Missing;
        return unusable("database file '%.160s': %s", std::strerror(errno));
    }
    const bool is_link = S_ISLNK(st.st_mode);
    if (stat(given, &st) != 0) {
        // The link itself exists but its target does not, which is reported as unusable rather
        // than missing.
        if (is_link && errno == ENOENT) return unusable("database file '%.160s' is a dangling symbolic link%s", "");
        return unusable("database file '%.160s': %s", std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) return unusable("database file '%.160s' is a directory%s", "");
    if (!S_ISREG(st.st_mode)) return unusable("database file '%.160s' is %s, not a regular file", file_kind(st.st_mode));
    // realpath allocates the result; it is copied into out and freed before any further check.
    char* full = realpath(given, nullptr);
    if (full == nullptr) return unusable("database file '%.160s': %s", std::strerror(errno));
    out = full;
    std::free(full);
    if (out.size() > kMaxPath) return unusable("database file '%.160s': path too long%s", "");
    // O_NONBLOCK: the file may have been swapped for a FIFO since the stat.
    int fd = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES) return unusable("database file '%.160s' cannot be read: permission denied%s", "");
        return unusable("database file '%.160s' cannot be read: %s", std::strerror(errno));
    }
    // The descriptor's own fstat checks the object that was actually opened, not the one stat saw
    // earlier.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) return unusable("database file '%.160s' is not a regular file%s", "");
    return FileCheck::Ok;
}

// The registry always lives at "<state dir>/databases.json"; it fails only when the state
// directory cannot be resolved.
int registry_path(std::string& out, char* error, std::size_t error_size) {
    char dir[4096];
    if (zmcli_get_state_dir(dir, sizeof dir) != 0) return fail(error, error_size, "cannot resolve ZMCLI state directory");
    out = std::string(dir) + "/databases.json";
    return 0;
}

// One registry entry as views into text that outlives it.
struct ResourceFields {
    // The views stay valid only while the text or vector they point into is alive and unchanged.
    std::string_view name;
    std::string_view type;
    std::string_view path;
    std::string_view source_hash;
    // Seconds since the epoch; 0 when the entry carries none.
    int64_t loaded_at = 0;
};

// The writer's own layout read in one pass, without tokens or copies: every
// resolve reads the whole registry, and tokenizing a thousand entries costs
// more than the rest of a decode. Only the exact layout
// database_registry_format writes is taken, with strings free of escapes and
// control bytes and a plain integer loaded_at; anything else (hand edits,
// escapes, other spacing) is refused and goes to the token reader, which
// gives the same resources for every text this one takes.
class WriterLayout {
  public:
    // Reads the bytes from p up to end and never past end; the text needs no NUL terminator.
    WriterLayout(const char* p, const char* end) : p_(p), end_(end) {}

    // Calls each(const ResourceFields&) per entry; false when the text is
    // not in the layout (entries already passed are then void).
    template <typename Each> bool read(Each&& each) {
        // The header must match byte for byte, including the two-space indent and the newlines
        // database_registry_format writes.
        if (!literal("{\n  \"version\": 1,\n  \"resources\": [")) return false;
        // An empty resource array is accepted only when it ends the text exactly.
        if (literal("]\n}\n")) return p_ == end_;
        if (!literal("\n")) return false;
        for (;;) {
            ResourceFields r;
            // The members must come in the writer's order (name, type, path, source_hash,
            // loaded_at); any other order, missing member or extra member sends the text to the
            // token reader.
            if (!literal("    {\"name\":") || !string(r.name) || !literal(",\"type\":") || !string(r.type) ||
                !literal(",\"path\":") || !string(r.path) || !literal(",\"source_hash\":") ||
                !string(r.source_hash) || !literal(",\"loaded_at\":") || !integer(r.loaded_at) || !literal("}"))
                return false;
            // The token reader drops a hash longer than SHA-256's.
            if (r.source_hash.size() > 64) r.source_hash = {};
            // each sees every entry as soon as it is read, so on a later failure the caller has to
            // discard what it collected, as read_registry and read_registry_view do.
            each(r);
            if (literal(",\n")) continue;
            // The last entry has no comma, and nothing may follow the closing brace and newline.
            return literal("\n  ]\n}\n") && p_ == end_;
        }
    }

  private:
    // Skips the bytes before the first '"', '\\' or control byte, a block
    // at a time; the byte loop after it tells which one ended the run.
    void skip_plain_run() {
#if defined(__SSE2__)
        // Each of the three compares marks the bytes of one kind. A byte is 0x1F or less exactly
        // when the unsigned max of it and 0x1F equals 0x1F, which covers 0x00 to 0x1F.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i control_max = _mm_set1_epi8(0x1F);
        // Only whole 16-byte blocks are tested; the last bytes are left to the byte loop in
        // string().
        while (end_ - p_ >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                             _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max));
            const int mask = _mm_movemask_epi8(hit);
            if (mask != 0) {
                // The lowest set bit of the mask is the first marked byte: a mask of 0b1000 moves
                // p_ forward 3 bytes.
                p_ += __builtin_ctz(static_cast<unsigned>(mask));
                return;
            }
            p_ += 16;
        }
#else
        // This is the word-at-a-time zero-byte test. (v - ones) & ~v & highs is non-zero when v
        // holds a zero byte, so XOR with '"' or '\' turns those bytes into zeros to find, and
        // subtracting 0x20 from each byte marks bytes below 0x20.
        constexpr uint64_t ones = 0x0101010101010101ull;
        constexpr uint64_t highs = 0x8080808080808080ull;
        while (end_ - p_ >= 8) {
            uint64_t x;
            std::memcpy(&x, p_, 8);
            const uint64_t quote = x ^ (ones * '"');
            const uint64_t backslash = x ^ (ones * '\\');
            // A marked word is not stepped over: p_ stays at its start and the byte loop finds the
            // exact byte.
            if ((((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((x - ones * 0x20) & ~x)) & highs)
                return;
            p_ += 8;
        }
#endif
    }
    // Compares N - 1 bytes, leaving out the array's NUL, and moves forward only on a full match. A
    // failed literal can therefore be followed by another try, as read does with "]\n}\n" and then
    // "\n".
    template <std::size_t N> bool literal(const char (&text)[N]) {
        constexpr std::size_t n = N - 1;
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, text, n) != 0) return false;
        p_ += n;
        return true;
    }
    // No escapes are accepted, so the view's bytes are already the string's value and nothing
    // needs decoding or copying.
    bool string(std::string_view& value) {
        if (p_ == end_ || *p_ != '"') return false;
        const char* start = ++p_;
        skip_plain_run();
        for (; p_ < end_; ++p_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                value = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            // A backslash or control byte means the text is not the writer's layout; the whole
            // read fails and the token reader takes over.
            if (c < 0x20 || c == '\\') return false;
        }
        return false;
    }
    // -?(0|[1-9][0-9]*) with at most 18 digits: no overflow to check.
    bool integer(int64_t& value) {
        // "-0" is accepted and gives 0, while a lone "-" fails the digit count below.
        const bool negative = p_ < end_ && *p_ == '-';
        if (negative) ++p_;
        const char* digits = p_;
        // Up to 19 digits are scanned, so a 19-digit number is seen and refused rather than cut at
        // 18.
        const char* last = end_ - p_ > 19 ? p_ + 19 : end_;
        while (p_ < last && static_cast<unsigned char>(*p_ - '0') < 10) ++p_;
        const std::ptrdiff_t n = p_ - digits;
        // 18 digits stay under 10^18, well below the int64 maximum of about 9.22 * 10^18, and a
        // leading zero is allowed only in "0" itself.
        if (n < 1 || n > 18 || (n > 1 && *digits == '0')) return false;
        int64_t v = 0;
        for (const char* d = digits; d < p_; ++d) v = v * 10 + (*d - '0');
        value = negative ? -v : v;
        return true;
    }

    const char* p_;
    const char* end_;
};

// Copies the views into owned strings, so the resource outlives the text it was read from.
DatabaseResource to_resource(const ResourceFields& f) {
    return {std::string(f.name), std::string(f.type), std::string(f.path), std::string(f.source_hash), f.loaded_at};
}

// Why a registry cannot be used: the fixed head ("database registry is
// invalid JSON", ...) and what was found in the file.
struct RegistryFault {
    // A fixed head, so callers and tests can match the kind of fault while the detail varies.
    std::string head;
    std::string detail;
    // Set only by the version check in parse_registry_tokens; registry_failure then advises a
    // newer zmcli instead of a reset.
    bool newer = false; // a newer program's registry: never rewritten in passing
};

std::string fault_text(const RegistryFault& f) {
    // Head "database registry is invalid JSON" with detail "empty file" gives "database registry
    // is invalid JSON (empty file)".
    return f.detail.empty() ? f.head : f.head + " (" + f.detail + ")";
}

// Declared here because read_registry and read_registry_view use it before its definition further
// down.
int parse_registry_tokens(const char* text, std::size_t size, std::vector<DatabaseResource>& out,
                          RegistryFault& fault);

// A registry error names the file, what is wrong with it and the way out.
int registry_failure(const std::string& path, const RegistryFault& f, char* error, std::size_t error_size) {
    // The path goes between head and detail, as in "database registry is invalid JSON: <path> (not
    // JSON); reset it with ...".
    std::string text = f.head + ": " + path;
    if (!f.detail.empty()) text += " (" + f.detail + ")";
    // Short enough for the DBC commands' 256-byte error text.
    text += f.newer ? " is left unchanged; use a newer zmcli, or 'zmcli database unload --all' (keeps a copy)"
                    : "; reset it with 'zmcli database unload --all' (keeps a copy)";
    return fail(error, error_size, "%s", text.c_str());
}

// The registry file's text; a missing file reads as the empty registry.
// Only a regular file is read: a FIFO would hold every command waiting.
bool read_registry_text(const std::string& path, std::string& text, bool& exists, RegistryFault& fault) {
    // Returns true with exists false only when the open fails with ENOENT. Any other open failure
    // counts as an existing but unreadable file, and the kind reported by the open is named in the
    // detail.
    text.clear();
    exists = false;
    uint64_t size = 0;
    const char* kind = nullptr;
    int fd = zm::platform::open_regular_file(path.c_str(), &size, &kind);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        exists = true;
        fault = {"cannot read database registry",
                 kind != nullptr ? std::string(kind) + ", not a regular file" : std::strerror(errno)};
        return false;
    }
    exists = true;
    // Read straight into the text: one byte past the limit shows a file
    // the parser refuses.
    std::size_t expected = 4096;
    // A 300-byte file gets a 301-byte buffer, so the read that returns 0 needs no resize. A file
    // past the limit stops at limit + 1 bytes, and both parsers then refuse it as larger than 1
    // MiB.
    if (size > 0) expected = std::min(static_cast<std::size_t>(size), kDatabaseRegistryMaxBytes) + 1;
    std::size_t used = 0;
    text.resize(expected);
    for (;;) {
        if (used == text.size()) {
            // Never reads more than limit + 1 bytes, however large the file or however long it
            // keeps growing.
            if (used > kDatabaseRegistryMaxBytes) break;
            text.resize(std::min(used * 2, kDatabaseRegistryMaxBytes + 1));
        }
        ssize_t n = read(fd, text.data() + used, text.size() - used);
        // A read interrupted by a signal is retried without counting as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fault = {"cannot read database registry", std::strerror(errno)};
            close(fd);
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    close(fd);
    // Drops the unused tail of the buffer, so text.size() is exactly the number of bytes read.
    text.resize(used);
    return true;
}

// `damaged` tells a file that is there but unusable from other failures.
int read_registry(const std::string& path, std::vector<DatabaseResource>& out, char* error, std::size_t error_size,
                  bool* damaged = nullptr) {
    // Every failure returns -1 with the message in error; the output vector is then empty.
    out.clear();
    if (damaged != nullptr) *damaged = false;
    std::string text;
    bool exists = false;
    RegistryFault fault;
    bool ok = read_registry_text(path, text, exists, fault);
    // A registry that does not exist yet is an empty one, not an error.
    if (ok && !exists) return 0; // no file yet: an empty registry
    if (ok && text.size() <= kDatabaseRegistryMaxBytes &&
        WriterLayout(text.data(), text.data() + text.size()).read([&](const ResourceFields& f) {
            out.push_back(to_resource(f));
        }))
        return 0;
    // Clears what the layout reader pushed before it gave up, so the token reader starts from
    // nothing.
    out.clear();
    if (ok && parse_registry_tokens(text.data(), text.size(), out, fault) == 0) return 0;
    // Set for every failure after the missing-file case (a read error, an oversize file or bad
    // content), which is what lets unload --all move the file aside.
    if (damaged != nullptr) *damaged = true;
    return registry_failure(path, fault, error, error_size);
}

// The registry as a resolve reads it: views into the text when it is in the
// writer's layout, else into the token reader's resources. Only the entry
// resolved is ever copied. Never copied or moved itself: the views may
// point into short strings held inside `parsed`.
struct RegistryView {
    // Deleted copy and move keep the entries' views from outliving or moving away from the strings
    // they point into.
    RegistryView() = default;
    RegistryView(const RegistryView&) = delete;
    RegistryView& operator=(const RegistryView&) = delete;

    // Owns the registry bytes the layout reader's views point into.
    std::string text;
    // Filled only when the token reader is used; entries then point into these strings.
    std::vector<DatabaseResource> parsed;
    // One view per resource in file order, whichever reader produced them.
    std::vector<ResourceFields> entries;
};

// Like read_registry, but without copying entries. A missing registry leaves the view empty and
// returns 0.
int read_registry_view(const std::string& path, RegistryView& view, char* error, std::size_t error_size) {
    bool exists = false;
    RegistryFault fault;
    if (!read_registry_text(path, view.text, exists, fault)) return registry_failure(path, fault, error, error_size);
    if (!exists) return 0;
    const char* begin = view.text.data();
    // Allows for roughly one entry per 128 bytes of text.
    view.entries.reserve(view.text.size() / 128 + 1);
    if (view.text.size() <= kDatabaseRegistryMaxBytes &&
        WriterLayout(begin, begin + view.text.size()).read([&](const ResourceFields& f) { view.entries.push_back(f); }))
        return 0;
    view.entries.clear();
    if (parse_registry_tokens(begin, view.text.size(), view.parsed, fault) != 0)
        return registry_failure(path, fault, error, error_size);
    for (const DatabaseResource& r : view.parsed)
        view.entries.push_back({r.name, r.type, r.path, r.source_hash, r.loaded_at});
    return 0;
}

// Read-modify-write runs under this lock so that concurrent writers (two
// processes, or the daemon's REST layer and the command line) lose nothing.
class RegistryLock {
  public:
    // Closing the descriptor also releases the flock, so the lock lasts exactly as long as the
    // object.
    ~RegistryLock() {
        if (fd_ >= 0) close(fd_);
    }
    // The lock is taken on "<registry>.lock", not on the registry itself. save_registry replaces
    // the registry by rename, so a lock held on the old file would not cover the new one.
    int acquire(const std::string& registry, char* error, std::size_t error_size) {
        std::string path = registry + ".lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // flock works on a read-only descriptor too, so an existing lock file in a read-only
        // directory can still be locked.
        if (fd_ < 0) fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC); // read-only directory
        if (fd_ < 0) return fail(error, error_size, "cannot lock database registry: %s", std::strerror(errno));
        // Waits until every other holder releases the lock; an interrupted wait is retried.
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) return fail(error, error_size, "cannot lock database registry: %s", std::strerror(errno));
        }
        return 0;
    }

  private:
    // -1 until acquire opens the lock file; the destructor closes only a real descriptor.
    int fd_ = -1;
};

// A unique temporary file beside the registry, synced, then renamed over
// it; the directory is synced so the rename survives a crash. The old file
// stays in place on every failure.
int save_registry(const std::string& path, const std::string& text, char* error, std::size_t error_size) {
    // mkostemp replaces the six X's in place, so name ends up holding the temporary file's real
    // path for cleanup and rename.
    std::string name = path + ".XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(error, error_size, "cannot create database registry: %s", std::strerror(errno));
    auto abandon = [&](const char* what, int err) {
        if (fd >= 0) close(fd);
        unlink(name.c_str());
        return fail(error, error_size, "%s: %s", what, std::strerror(err));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 makes no progress and is reported as ENOSPC instead of looping
        // forever.
        if (n <= 0) return abandon("cannot write database registry", n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename, so the registry name never points at a file
    // still being written.
    if (fsync(fd) != 0) return abandon("cannot flush database registry", errno);
    int rc = close(fd);
    fd = -1;
    // A failed close is treated like a failed flush, and the temporary file is removed.
    if (rc != 0) return abandon("cannot flush database registry", errno);
    if (g_save_hook != nullptr) g_save_hook(name.c_str());
    // rename replaces the old registry in one step; readers see either the old file or the new
    // one, never part of one.
    if (rename(name.c_str(), path.c_str()) != 0) return abandon("cannot replace database registry", errno);
    std::size_t slash = path.rfind('/');
    // The directory is "." for a bare name and "/" for a registry directly under the root (slash
    // at position 0).
    int dir = open(slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash).c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // The fsync result is not checked, because the registry has already been replaced at this
        // point.
        fsync(dir);
        close(dir);
    }
    return 0;
}

// Escaping is left to zmcli_dbc_append_json_escaped; this adds only the surrounding quotes.
void append_json_string(std::string& out, const std::string& text) {
    out += '"';
    zmcli_dbc_append_json_escaped(out, text);
    out += '"';
}

// confine_root: a file loaded under a confinement (the Web API's) reads
// nothing outside that directory; only A2L files include others.
struct Inspector {
    // The database type this entry handles, compared as an exact lower-case string.
    const char* type;
    int (*inspect)(const char* path, int* items, int* members, char* error, std::size_t error_size,
                   const char* confine_root);
    // The JSON key names for the two counts in a resource's "summary" object.
    const char* item_key;
    const char* member_key;
};

// Adapts a five-argument inspector to the Inspector signature by dropping confine_root, which only
// the A2L inspector uses.
template <int (*F)(const char*, int*, int*, char*, std::size_t)>
int without_includes(const char* path, int* items, int* members, char* error, std::size_t error_size, const char*) {
    return F(path, items, members, error, error_size);
}

// The entry order does not matter: inspector_for returns the first entry whose type matches.
const Inspector kInspectors[] = {
    {"dbc", without_includes<zmcli_dbc_inspect_file>, "messages", "signals"},
    {"ldf", without_includes<zmcli_ldf_inspect_file>, "frames", "signals"},
    {"a2l", zmcli_a2l_inspect_file, "measurements", "characteristics"},
    {"modbus-edgex", without_includes<zmcli_modbus_edgex_inspect_file>, "resources", "commands"},
};
// The entry for "mapping" and any type not in the table: it has no inspector, and its summary keys
// are generic.
const Inspector kOther = {"", nullptr, "items", "members"};

// Returns a reference to static data, so the result stays valid for the program's lifetime.
const Inspector& inspector_for(const std::string& type) {
    for (const Inspector& i : kInspectors)
        if (type == i.type) return i;
    return kOther;
}

// The counts are zeroed before inspecting, so they read 0 after any failure, including for a type
// without an inspector.
int inspect(const std::string& type, const std::string& path, int* items, int* members, char* error,
            std::size_t error_size, const char* confine_root = nullptr) {
    const Inspector& i = inspector_for(type);
    *items = 0;
    *members = 0;
    if (i.inspect == nullptr) return fail(error, error_size, "database type is recognized but not implemented");
    char reason[512] = "";
    if (i.inspect(path.c_str(), items, members, reason, sizeof reason, confine_root) != 0)
        return fail(error, error_size, "%s", reason[0] != '\0' ? reason : "the file was rejected");
    return 0;
}

// {"name":..,"type":..,"path":..,"source_hash":..,"loaded_at":N} with the
// type's summary when counts are given.
std::string resource_json(const DatabaseResource& r, const int* items, const int* members) {
    // Keys always come in the order WriterLayout expects, which is why the registry writer can use
    // this function for its entries.
    std::string out = "{\"name\":";
    append_json_string(out, r.name);
    out += ",\"type\":";
    append_json_string(out, r.type);
    out += ",\"path\":";
    append_json_string(out, r.path);
    out += ",\"source_hash\":";
    append_json_string(out, r.source_hash);
    char number[96];
    std::snprintf(number, sizeof number, ",\"loaded_at\":%" PRId64, r.loaded_at);
    out += number;
    // The summary is added only when both counts are given; the registry format passes null, so no
    // counts are stored.
    if (items != nullptr && members != nullptr) {
        const Inspector& i = inspector_for(r.type);
        std::snprintf(number, sizeof number, ",\"summary\":{\"%s\":%d,\"%s\":%d}", i.item_key, *items, i.member_key,
                      *members);
        out += number;
    }
    out += '}';
    return out;
}

int hash_file(const std::string& path, std::string& out, char* error, std::size_t error_size) {
    // 64 hex digits and a terminating NUL.
    char hex[65];
    // Failing to open and failing to read are told apart, so the message says which one happened.
    int rc = zmcli_sha256_file(path.c_str(), hex);
    if (rc == ZMCLI_SHA256_FILE_OPEN) return fail(error, error_size, "cannot open database source for hashing");
    if (rc != ZMCLI_SHA256_FILE_OK) return fail(error, error_size, "cannot read database source for hashing");
    out = hex;
    return 0;
}

void fill_info(const DatabaseResource& r, int items, int members, ZMCLI_DatabaseResourceInfo* info) {
    if (info == nullptr) return;
    // Zeroing first leaves every unused byte of the fixed text buffers as NUL; copy_text then cuts
    // text that does not fit.
    std::memset(info, 0, sizeof *info);
    copy_text(info->name, sizeof info->name, r.name);
    copy_text(info->type, sizeof info->type, r.type);
    copy_text(info->path, sizeof info->path, r.path);
    copy_text(info->source_hash, sizeof info->source_hash, r.source_hash);
    info->loaded_at = r.loaded_at;
    info->item_count = items;
    info->member_count = members;
}

// Rest leaves the requested name out of the conflict message, while Command quotes it.
enum class NameConflictText { Command, Rest };

// Step 6 of loading: the first resource with the same name or path decides;
// refresh it, refuse a name taken by another file, or append. `result` is
// the stored resource (its name may differ from `wanted`).
int register_resource(const DatabaseResource& wanted, DatabaseResource& result, bool& created, NameConflictText texts,
                      char* error, std::size_t error_size) {
    // The lock is held from the read to the save, so two loads running at once cannot each write a
    // registry that drops the other's entry.
    std::string path;
    if (registry_path(path, error, error_size) != 0) return -1;
    RegistryLock lock;
    if (lock.acquire(path, error, error_size) != 0) return -1;
    std::vector<DatabaseResource> resources;
    if (read_registry(path, resources, error, error_size) != 0) return -1;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    DatabaseResource* hit = nullptr;
    for (DatabaseResource& r : resources) {
        // The first entry whose name or path equals the wanted one decides what happens; its name
        // and path are compared below.
        if (r.name == wanted.name || r.path == wanted.path) {
            hit = &r;
            break;
        }
    }
    // With "engine" already registered for /a/e.dbc, loading /b/x.dbc as "engine" is refused.
    // Loading /a/e.dbc again as "motor" instead matches by path and refreshes "engine", which
    // result then carries.
    if (hit != nullptr && hit->name == wanted.name && (hit->path != wanted.path || hit->type != wanted.type)) {
        if (texts == NameConflictText::Rest)
            return fail(error, error_size, "database name already refers to another resource");
        return fail(error, error_size, "database name '%.200s' already refers to another resource", wanted.name.c_str());
    }
    if (hit != nullptr) {
        // A refresh updates only the time and the hash; the stored name, type and path are kept.
        hit->loaded_at = now;
        hit->source_hash = wanted.source_hash;
        result = *hit;
        created = false;
    } else {
        resources.push_back(wanted);
        resources.back().loaded_at = now;
        result = resources.back();
        created = true;
    }
    std::string text = zmdb::database_registry_format(resources);
    // The size is checked before saving, so the registry can never grow past what
    // read_registry_text and the parsers accept.
    if (text.size() > kDatabaseRegistryMaxBytes)
        return fail(error, error_size,
                    "database registry would grow past 1 MiB (%zu resources); unload resources first",
                    resources.size());
    return save_registry(path, text, error, error_size);
}

// After these options, in the "--name value" form, the next word is their value and not a
// positional resource name.
const char* const kValueNames[] = {"name", "type", "file"};
constexpr ZMCLI_DbValueOptions kValueOptions{kValueNames, sizeof kValueNames / sizeof kValueNames[0]};

// The first word that is not an option nor the value of "--name value".
const char* first_positional(int argc, char** argv) { return zmcli_db_first_positional(argc, argv, kValueOptions); }

// Treats an empty option value ("--name=") the same as an absent one.
const char* non_empty(const char* text) {
    return text != nullptr && *text != '\0' ? text : nullptr;
}

// The resource validate and info act on: --file (never registered), a name,
// or the sole resource (of --type when given). Prints its own errors.
bool select_resource(int argc, char** argv, DatabaseResource& out, bool* registered = nullptr) {
    // --file takes precedence over any name. The file goes through the same canonical checks as
    // load, but nothing is written to the registry.
    char error[512];
    if (registered != nullptr) *registered = false;
    const char* file = non_empty(zmcli_get_option(argc, argv, "file"));
    const char* type_option = non_empty(zmcli_get_option(argc, argv, "type"));
    if (file != nullptr) {
        std::string canonical, reason;
        FileCheck check = canonical_file(file, canonical, reason);
        if (check == FileCheck::Missing) {
            zmcli_print_error("database file not found: %s", file);
            return false;
        }
        if (check != FileCheck::Ok) {
            zmcli_print_error("%s", reason.c_str());
            return false;
        }
        out.type = type_option != nullptr ? lower(type_option) : extension_type(canonical);
        if (out.type.empty()) {
            zmcli_print_error("cannot infer database type; use --type=<dbc|ldf|a2l|modbus-edgex>");
            return false;
        }
        // A file given with --file gets the name load would give it, and its loaded_at is 0.
        out.name = default_name(canonical);
        out.path = canonical;
        out.loaded_at = 0;
        // A hash failure here is not fatal: the hash is just left empty.
        if (hash_file(canonical, out.source_hash, error, sizeof error) != 0) out.source_hash.clear();
        return true;
    }
    const char* name = non_empty(zmcli_get_option(argc, argv, "name"));
    if (name == nullptr) name = first_positional(argc, argv);
    std::string path;
    std::vector<DatabaseResource> resources;
    if (registry_path(path, error, sizeof error) != 0 || read_registry(path, resources, error, sizeof error) != 0) {
        zmcli_print_error("%s", error);
        return false;
    }
    const std::string type = lower(type_option);
    const DatabaseResource* found = nullptr;
    int matches = 0;
    for (const DatabaseResource& r : resources) {
        // With a name, only the name is compared and --type is ignored; without a name, every
        // resource of the type (or every resource when no type is given) matches.
        if (name != nullptr ? r.name == name : (type.empty() || r.type == type)) {
            if (found == nullptr) found = &r;
            ++matches;
        }
    }
    if (found == nullptr) {
        zmcli_print_error("database resource not found");
        return false;
    }
    // A name is looked up without counting duplicates: the first entry with that name is used.
    if (name == nullptr && matches > 1) {
        zmcli_print_error("multiple database resources match; specify a name");
        return false;
    }
    out = *found;
    if (registered != nullptr) *registered = true;
    return true;
}

} // namespace

namespace {

// A JSON integer primitive as a 64-bit value.
bool integer_token(const char* t, const ZMCLI_JsonToken& v, long long& value) {
    // Copies the token into a 32-byte buffer; longer tokens fail.
    char number[32];
    const int len = v.end - v.start;
    if (v.type != ZMCLI_JSON_PRIMITIVE || len <= 0 || len >= static_cast<int>(sizeof number)) return false;
    std::memcpy(number, t + v.start, static_cast<std::size_t>(len));
    number[len] = '\0';
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(number, &end, 10);
    // The first byte must be a digit or '-', so "+5" is refused. "1.5" and "1e3" fail on the
    // trailing text, and values beyond long long fail through errno.
    return (std::isdigit(static_cast<unsigned char>(number[0])) || number[0] == '-') && *end == '\0' && errno == 0;
}

// Reads any valid JSON registry: an object with an optional "version" and a "resources" array of
// objects with string name, type and path. Every failure leaves out empty and describes itself in
// fault.
int parse_registry_tokens(const char* text, std::size_t size, std::vector<DatabaseResource>& out,
                          RegistryFault& fault) {
    out.clear();
    const char* kInvalid = "database registry is invalid JSON";
    auto refuse = [&](const char* head, std::string detail) {
        out.clear();
        fault = {head, std::move(detail)};
        return -1;
    };
    // The same limit the writer keeps, so a file too large to be written is never read either.
    if (size > kDatabaseRegistryMaxBytes) return refuse("database registry is larger than 1 MiB", "");
    if (text == nullptr || size == 0) return refuse(kInvalid, "empty file");
    // The tokenizer reads a C string: a NUL inside would hide the rest.
    if (const void* nul = std::memchr(text, '\0', size))
        return refuse(kInvalid, "NUL byte at offset " + std::to_string(static_cast<const char*>(nul) - text));
    const std::string copy(text, size);
    // Whitespace alone is reported as empty, the same as a zero-length file.
    if (copy.find_first_not_of(" \t\r\n") == std::string::npos) return refuse(kInvalid, "empty file");
    // No fixed token limit: every file the writer produces (up to 1 MiB)
    // reads back. A token starts at a distinct byte, so size + 1 suffices.
    std::vector<ZMCLI_JsonToken> tokens(size / 16 + 64);
    int count;
    for (;;) {
        count = zmcli_json_parse(copy.c_str(), tokens.data(), static_cast<int>(tokens.size()));
        // The loop ends once the array already holds more tokens than the text has bytes, or when
        // the result is anything but -2.
        if (count != -2 || tokens.size() > size) break;
        tokens.resize(std::min(tokens.size() * 4, size + 1));
    }
    // An object or array that never closes was cut short; any other text
    // the tokenizer could not finish is no JSON at all.
    const char first = copy[copy.find_first_not_of(" \t\r\n")];
    if (count == -3 && (first == '{' || first == '[')) return refuse(kInvalid, "the text ends early: truncated");
    if (count < 1) return refuse(kInvalid, "not JSON");
    const char* t = copy.c_str();
    if (tokens[0].type != ZMCLI_JSON_OBJECT)
        return refuse("database registry has no resources array", "the top level is not an object");
    // A newer program's registry may mean something else by the same
    // members: it is refused, never read (and then rewritten) as ours.
    const int version = zmcli_json_object_get(t, tokens.data(), 0, "version");
    if (version >= 0) {
        long long v = 0;
        if (!integer_token(t, tokens[version], v) || v < 1)
            return refuse("database registry has an invalid version", "\"version\" is not a positive integer");
        // A newer version is refused with the newer flag set, so registry_failure tells the user
        // to keep the file and use a newer zmcli.
        if (v > 1) {
            out.clear();
            fault = {"database registry version " + std::to_string(v) + " is newer than this zmcli reads (1)", "",
                     true};
            return -1;
        }
    }
    const int array = zmcli_json_object_get(t, tokens.data(), 0, "resources");
    if (array < 0) return refuse("database registry has no resources array", "no \"resources\" member");
    if (tokens[array].type != ZMCLI_JSON_ARRAY)
        return refuse("database registry has no resources array", "\"resources\" is not an array");
    std::string scratch;
    // The buffer holds the raw token length plus one, enough for the decoded string, which is
    // never longer; value is copied up to the first NUL.
    auto string_member = [&](int object, const char* key, std::string& value) {
        int i = zmcli_json_object_get(t, tokens.data(), object, key);
        if (i < 0 || tokens[i].type != ZMCLI_JSON_STRING) return false;
        scratch.assign(static_cast<std::size_t>(tokens[i].end - tokens[i].start) + 1, '\0');
        if (zmcli_json_string(t, &tokens[i], scratch.data(), scratch.size()) != 0) return false;
        value.assign(scratch.c_str());
        return true;
    };
    // The array's members start at the token after the array, and zmcli_json_next steps over each
    // member's nested tokens.
    int element = array + 1;
    out.reserve(static_cast<std::size_t>(tokens[array].size));
    for (int k = 0; k < tokens[array].size; ++k) {
        DatabaseResource r;
        const char* missing = nullptr;
        if (tokens[element].type != ZMCLI_JSON_OBJECT)
            missing = "not an object";
        else if (!string_member(element, "name", r.name))
            missing = "no string \"name\"";
        else if (!string_member(element, "type", r.type))
            missing = "no string \"type\"";
        else if (!string_member(element, "path", r.path))
            missing = "no string \"path\"";
        // loaded_at is optional and defaults to 0, but a present value that is not an integer
        // rejects the whole registry.
        if (missing == nullptr) {
            int at = zmcli_json_object_get(t, tokens.data(), element, "loaded_at");
            // 64-bit: seconds since 1970 outlive 2038.
            long long value = 0;
            if (at >= 0 && !integer_token(t, tokens[at], value)) missing = "\"loaded_at\" is not an integer";
            r.loaded_at = value;
        }
        // One bad entry refuses the whole file, and entries are numbered from 1 in the detail.
        if (missing != nullptr)
            return refuse("database registry contains an invalid resource",
                          "entry " + std::to_string(k + 1) + ": " + missing);
        std::string hash;
        // source_hash is optional: a missing, non-string or over-long value leaves the hash empty
        // instead of failing.
        if (string_member(element, "source_hash", hash) && hash.size() <= 64) r.source_hash = hash;
        out.push_back(std::move(r));
        element = zmcli_json_next(tokens.data(), element);
    }
    return 0;
}

} // namespace

namespace zmdb {

// Pass null to remove the hook; only one hook is kept at a time.
void database_set_save_hook(void (*hook)(const char* temp_path)) {
    g_save_hook = hook;
}

// The same two steps as read_registry, applied to text the caller already holds: the writer's
// layout first, then the token reader. A null text skips the layout reader.
int database_registry_parse(const char* text, std::size_t size, std::vector<DatabaseResource>& out, char* error,
                            std::size_t error_size) {
    out.clear();
    if (size > kDatabaseRegistryMaxBytes) return fail(error, error_size, "database registry is larger than 1 MiB");
    if (text != nullptr &&
        WriterLayout(text, text + size).read([&](const ResourceFields& f) { out.push_back(to_resource(f)); }))
        return 0;
    return database_registry_parse_tokens(text, size, out, error, error_size);
}

// Runs only the token reader; the message is the fault's head and detail joined by fault_text.
int database_registry_parse_tokens(const char* text, std::size_t size, std::vector<DatabaseResource>& out,
                                   char* error, std::size_t error_size) {
    RegistryFault fault;
    if (parse_registry_tokens(text, size, out, fault) == 0) return 0;
    return fail(error, error_size, "%s", fault_text(fault).c_str());
}

// Writes the exact layout WriterLayout reads: for one resource, a header line, "  \"version\":
// 1,", "  \"resources\": [", the entry indented four spaces, then "  ]" and "}", each ending in a
// newline. Strings that need escapes make the layout reader fall back on them.
std::string database_registry_format(const std::vector<DatabaseResource>& resources) {
    std::string out = "{\n  \"version\": 1,\n  \"resources\": [";
    if (resources.empty()) return out + "]\n}\n";
    out += '\n';
    for (std::size_t i = 0; i < resources.size(); ++i) {
        out += "    ";
        out += resource_json(resources[i], nullptr, nullptr);
        out += i + 1 < resources.size() ? ",\n" : "\n";
    }
    return out + "  ]\n}\n";
}

} // namespace zmdb

namespace {

// A selector taken as a file: its canonical path, which must fit the type,
// and its default name. `missing` is set when no file is there.
int resolve_file(const char* selector, const std::string& wanted, std::string& found_path, std::string& found_name,
                 bool& missing, char* error, std::size_t error_size) {
    // missing is set only when no file exists, so the caller can still look up a registered name.
    missing = false;
    std::string reason;
    FileCheck check = canonical_file(selector, found_path, reason);
    if (check == FileCheck::Missing) {
        missing = true;
        return fail(error, error_size, "database resource or file was not found");
    }
    if (check != FileCheck::Ok) return fail(error, error_size, "%s", reason.c_str());
    // With an empty wanted type any file is accepted; with "dbc", a file ending in .ldf is refused
    // even though it exists.
    if (!wanted.empty() && !extension_fits(found_path, wanted)) {
        if (wanted == "modbus-edgex")
            return fail(error, error_size,
                        "database file '%.160s' is not a .yaml or .yml file (the type follows the extension)",
                        selector);
        return fail(error, error_size, "database file '%.160s' is not a .%.20s file (the type follows the extension)",
                    selector, wanted.c_str());
    }
    // The name is derived from the canonical path, so a link is named after its target.
    found_name = default_name(found_path);
    return 0;
}

// Returns the first entry with exactly this name, or null; the pointer is valid only while the
// vector is unchanged.
const ResourceFields* find_name(const std::vector<ResourceFields>& resources, const char* name) {
    for (const ResourceFields& r : resources)
        if (r.name == name) return &r;
    return nullptr;
}

} // namespace

// Writes the resolved file's path and resource name, or returns -1 with a message. A selector that
// cannot be a name is tried as a file first; a valid name is looked up first and tried as a file
// after; no selector picks the only resource of the type.
int zmcli_database_resolve(const char* selector, const char* type, char* path, std::size_t path_size, char* name,
                           std::size_t name_size, char* error, std::size_t error_size) {
    const std::string wanted = type != nullptr ? type : "";
    std::string found_path, found_name;
    const bool has_selector = selector != nullptr && *selector != '\0';
    std::string registry;
    RegistryView view;
    if (registry_path(registry, error, error_size) != 0) return -1;
    if (has_selector && !zmcli_database_name_valid(selector)) {
        // No name can look like this: it is a file, and the registry is not
        // read, so a damaged registry never stands in the way of a file
        // given on the command line.
        bool missing = false;
        if (resolve_file(selector, wanted, found_path, found_name, missing, error, error_size) != 0) {
            if (!missing) return -1;
            // Names registered before names were checked.
            char ignored[8];
            const ResourceFields* hit = read_registry_view(registry, view, ignored, sizeof ignored) == 0
                                            ? find_name(view.entries, selector)
                                            : nullptr;
            // Without a registered name to fall back on, the file's own "not found" error stands.
            if (hit == nullptr) return -1;
            if (!wanted.empty() && hit->type != wanted)
                return fail(error, error_size, "database resource has the wrong type");
            found_path = hit->path;
            found_name = hit->name;
        }
    } else {
        if (read_registry_view(registry, view, error, error_size) != 0) return -1;
        const std::vector<ResourceFields>& resources = view.entries;
        // A registered name wins over a file of the same name in the current directory.
        if (has_selector) {
            const ResourceFields* hit = find_name(resources, selector);
            if (hit != nullptr) {
                if (!wanted.empty() && hit->type != wanted)
                    return fail(error, error_size, "database resource has the wrong type");
                found_path = hit->path;
                found_name = hit->name;
            } else {
                bool missing = false;
                if (resolve_file(selector, wanted, found_path, found_name, missing, error, error_size) != 0)
                    return -1;
            }
        } else {
            const ResourceFields* only = nullptr;
            int matches = 0;
            for (const ResourceFields& r : resources) {
                if (wanted.empty() || r.type == wanted) {
                    if (only == nullptr) only = &r;
                    ++matches;
                }
            }
            if (matches == 0) return fail(error, error_size, "no matching database resource is loaded");
            // Two resources of the requested type mean the caller must choose one with --database.
            if (matches > 1)
                return fail(error, error_size, "multiple database resources match; use --database=<name>");
            found_path = only->path;
            found_name = only->name;
        }
    }
    // A path that does not fit is refused rather than cut, while the name is cut by copy_text to
    // fit name_size.
    if (path != nullptr && found_path.size() + 1 > path_size)
        return fail(error, error_size, "database path is too long: %.160s", found_path.c_str());
    copy_text(path, path_size, found_path);
    copy_text(name, name_size, found_name);
    return 0;
}

// The DBC resolver: the shared resolution with the type fixed to "dbc".
int zmcli_database_resolve_dbc(const char* selector, char* path, std::size_t path_size, char* name,
                               std::size_t name_size, char* error, std::size_t error_size) {
    return zmcli_database_resolve(selector, "dbc", path, path_size, name, name_size, error, error_size);
}

int zmcli_database_resolve_ldf(const char* selector, char* path, std::size_t path_size, char* name,
                               std::size_t name_size, char* error, std::size_t error_size) {
    return zmcli_database_resolve(selector, "ldf", path, path_size, name, name_size, error, error_size);
}

namespace {
// The A2L resolver has no public wrapper; it is installed only through
// zmcli_database_install_resolvers.
int resolve_a2l(const char* selector, char* path, std::size_t path_size, char* name, std::size_t name_size,
                char* error, std::size_t error_size) {
    return zmcli_database_resolve(selector, "a2l", path, path_size, name, name_size, error, error_size);
}
} // namespace

// After this call the DBC, LDF and A2L engines turn their --database selectors into files through
// zmcli_database_resolve.
void zmcli_database_install_resolvers() {
    zmcli_dbc_set_resolver(zmcli_database_resolve_dbc);
    zmcli_ldf_set_resolver(zmcli_database_resolve_ldf);
    zmcli_a2l_set_resolver(resolve_a2l);
}

// The non-printing load used for the REST layer. Errors go only to the buffer, every unusable file
// is reported as not found, and confine_root limits what the inspection may read.
int zmcli_database_resource_load(const char* file, const char* name, const char* type,
                                 ZMCLI_DatabaseResourceInfo* info, int* created, char* error, std::size_t error_size,
                                 const char* confine_root) {
    if (non_empty(file) == nullptr) return fail(error, error_size, "database file is required");
    DatabaseResource wanted;
    std::string reason;
    if (canonical_file(file, wanted.path, reason) != FileCheck::Ok)
        return fail(error, error_size, "database file was not found");
    wanted.type = non_empty(type) != nullptr ? lower(type) : extension_type(wanted.path);
    // An explicit type must also be one of the known five; the type is lower-cased first.
    if (wanted.type.empty() || !is_known_type(wanted.type)) return fail(error, error_size, "cannot infer database type");
    wanted.name = non_empty(name) != nullptr ? name : default_name(wanted.path);
    if (!zmcli_database_name_valid(wanted.name.c_str())) return refuse_name(wanted.name, error, error_size);
    int items = 0, members = 0;
    if (inspect(wanted.type, wanted.path, &items, &members, error, error_size, confine_root) != 0) return -1;
    if (hash_file(wanted.path, wanted.source_hash, error, error_size) != 0) return -1;
    DatabaseResource stored;
    bool is_new = false;
    // Rest wording keeps the requested name out of the conflict message.
    if (register_resource(wanted, stored, is_new, NameConflictText::Rest, error, error_size) != 0) return -1;
    fill_info(stored, items, members, info);
    if (created != nullptr) *created = is_new ? 1 : 0;
    return 0;
}

// Removes only the first entry with this exact name, under the registry lock.
int zmcli_database_resource_unload(const char* name, char* error, std::size_t error_size) {
    if (non_empty(name) == nullptr) return fail(error, error_size, "database resource name is required");
    std::string path;
    if (registry_path(path, error, error_size) != 0) return -1;
    RegistryLock lock;
    if (lock.acquire(path, error, error_size) != 0) return -1;
    std::vector<DatabaseResource> resources;
    if (read_registry(path, resources, error, error_size) != 0) return -1;
    for (auto it = resources.begin(); it != resources.end(); ++it) {
        if (it->name == name) {
            resources.erase(it);
            return save_registry(path, zmdb::database_registry_format(resources), error, error_size);
        }
    }
    return fail(error, error_size, "database resource was not found");
}

// The file is inspected again on every call, so the counts show its current contents, not those
// seen at load.
int zmcli_database_resource_info(const char* name, ZMCLI_DatabaseResourceInfo* info, char* error,
                                 std::size_t error_size, const char* confine_root) {
    if (non_empty(name) == nullptr) return fail(error, error_size, "database resource name is required");
    std::string path;
    std::vector<DatabaseResource> resources;
    if (registry_path(path, error, error_size) != 0 || read_registry(path, resources, error, error_size) != 0)
        return -1;
    for (const DatabaseResource& r : resources) {
        if (r.name != name) continue;
        int items = 0, members = 0;
        if (inspect(r.type, r.path, &items, &members, error, error_size, confine_root) != 0) return -1;
        fill_info(r, items, members, info);
        return 0;
    }
    return fail(error, error_size, "database resource was not found");
}

// The filled entries carry zero counts, since listing does not inspect files.
int zmcli_database_resource_list(const char* type, ZMCLI_DatabaseResourceInfo* infos, std::size_t capacity,
                                 std::size_t* count, char* error, std::size_t error_size) {
    if (count == nullptr || infos == nullptr) return fail(error, error_size, "invalid database list buffer");
    *count = 0;
    std::string path;
    std::vector<DatabaseResource> resources;
    if (registry_path(path, error, error_size) != 0 || read_registry(path, resources, error, error_size) != 0)
        return -1;
    const std::string filter = lower(type);
    std::size_t n = 0;
    for (const DatabaseResource& r : resources) {
        if (!filter.empty() && r.type != filter) continue;
        if (n < capacity) fill_info(r, 0, 0, &infos[n]);
        ++n;
    }
    *count = n;
    // *count is the full number of matches even when it exceeds capacity, so the caller can retry
    // with a larger buffer; the first capacity entries are still filled.
    if (n > capacity) return fail(error, error_size, "database list capacity is too small");
    return 0;
}

// Checks run in this order: the file, the type, the hint against the extension, the known types,
// inspection, hashing, the name, and finally registration. The registry is touched only after the
// file has parsed.
int zmcli_database_load(int argc, char** argv, const char* type_hint) {
    char error[600];
    const char* file = non_empty(zmcli_get_option(argc, argv, "file"));
    if (file == nullptr) {
        zmcli_print_error("--file is required");
        return 1;
    }
    DatabaseResource wanted;
    std::string reason;
    FileCheck check = canonical_file(file, wanted.path, reason);
    if (check == FileCheck::Missing) {
        zmcli_print_error("database file not found: %s", file);
        return 1;
    }
    if (check != FileCheck::Ok) {
        zmcli_print_error("%s", reason.c_str());
        return 1;
    }
    const std::string from_extension = extension_type(wanted.path);
    const char* type_option = non_empty(zmcli_get_option(argc, argv, "type"));
    // A command's own type hint overrides --type, and --type overrides the extension.
    if (type_hint != nullptr)
        wanted.type = type_hint;
    else if (type_option != nullptr)
        wanted.type = lower(type_option);
    else
        wanted.type = from_extension;
    if (wanted.type.empty()) {
        zmcli_print_error("cannot infer database type; use --type=<dbc|ldf|a2l|modbus-edgex>");
        return 1;
    }
    // "dbc load --file=x.ldf" is refused here, while "x.txt" has no known extension and is handed
    // to the DBC inspector.
    if (type_hint != nullptr && !from_extension.empty() && from_extension != type_hint) {
        zmcli_print_error("%s load requires a .%s file", type_hint, type_hint);
        return 1;
    }
    if (!is_known_type(wanted.type)) {
        zmcli_print_error("unknown database type '%s'; use --type=<dbc|ldf|a2l|modbus-edgex>", wanted.type.c_str());
        return 1;
    }
    int items = 0, members = 0;
    if (inspect(wanted.type, wanted.path, &items, &members, error, sizeof error) != 0) {
        zmcli_print_error("invalid %s database: %s: %s", wanted.type.c_str(), wanted.path.c_str(), error);
        return 1;
    }
    if (hash_file(wanted.path, wanted.source_hash, error, sizeof error) != 0) {
        zmcli_print_error("%s", error);
        return 1;
    }
    const char* name = non_empty(zmcli_get_option(argc, argv, "name"));
    wanted.name = name != nullptr ? name : default_name(wanted.path);
    if (!zmcli_database_name_valid(wanted.name.c_str())) {
        refuse_name(wanted.name, error, sizeof error);
        zmcli_print_error("%s", error);
        return 1;
    }
    DatabaseResource stored;
    bool created = false;
    if (register_resource(wanted, stored, created, NameConflictText::Command, error, sizeof error) != 0) {
        zmcli_print_error("%s", error);
        return 1;
    }
    if (zmcli_format_is_json()) {
        zmcli_emit(std::string("{\"status\":\"ok\",\"created\":") + (created ? "true" : "false") +
             ",\"resource\":" + resource_json(stored, &items, &members) + "}\n");
    } else {
        // "Loaded" when the entry is new, "Refreshed" when an entry with the same name or path was
        // updated.
        std::printf("%s database %s: %s (%d items, %d members)\n", created ? "Loaded" : "Refreshed",
                    stored.name.c_str(), stored.path.c_str(), items, members);
        std::fflush(stdout);
    }
    return 0;
}

int zmcli_database_load_command(int argc, char** argv) {
    // The generic load has no hint, so the type comes from --type or from the extension.
    return zmcli_database_load(argc, argv, nullptr);
}

int zmcli_dbc_load(int argc, char** argv) {
    return zmcli_database_load(argc, argv, "dbc");
}

int zmcli_ldf_load(int argc, char** argv) {
    return zmcli_database_load(argc, argv, "ldf");
}

namespace {

// Moves an unreadable registry (whatever kind of file it is) to a free
// "<registry>.broken-<time>" name beside it.
int move_aside(const std::string& path, std::string& kept, char* error, std::size_t error_size) {
    // The stamp is UTC time to the second. Later tries add "-1" to "-99", so a second move in the
    // same second does not overwrite the first copy.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    struct tm tm_utc;
    gmtime_r(&now, &tm_utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm_utc);
    for (int i = 0; i < 100; ++i) {
        kept = path + ".broken-" + stamp + (i > 0 ? "-" + std::to_string(i) : std::string());
        struct stat st;
        // lstat also counts dangling links and special files as taken names.
        if (lstat(kept.c_str(), &st) == 0) continue;
        if (rename(path.c_str(), kept.c_str()) == 0) return 0;
        return fail(error, error_size, "cannot move the unreadable database registry %s aside: %s", path.c_str(),
                    std::strerror(errno));
    }
    return fail(error, error_size, "cannot move the unreadable database registry %s aside: too many copies",
                path.c_str());
}

} // namespace

// Takes the resource name from --name or the first positional word; --all ignores the name and
// empties the registry.
int zmcli_database_unload(int argc, char** argv) {
    char error[512];
    const char* name = non_empty(zmcli_get_option(argc, argv, "name"));
    if (name == nullptr) name = first_positional(argc, argv);
    const bool all = zmcli_has_flag(argc, argv, "all") != 0;
    if (name == nullptr && !all) {
        zmcli_print_error("resource name or --all is required");
        return 1;
    }
    std::string path;
    if (registry_path(path, error, sizeof error) != 0) {
        zmcli_print_error("%s", error);
        return 1;
    }
    RegistryLock lock;
    std::vector<DatabaseResource> resources;
    bool damaged = false;
    std::string kept;
    // A registry read failure stops the command unless --all was given and the file is damaged;
    // then the old file is kept aside and replaced.
    if (lock.acquire(path, error, sizeof error) != 0 ||
        (read_registry(path, resources, error, sizeof error, &damaged) != 0 && (!all || !damaged))) {
        zmcli_print_error("%s", error);
        return 1;
    }
    // Unloading everything is the way out of a registry that cannot be
    // read: the old file is moved aside first, never lost.
    if (all && damaged && move_aside(path, kept, error, sizeof error) != 0) {
        zmcli_print_error("%s", error);
        return 1;
    }
    if (all) {
        resources.clear();
    } else {
        auto it = resources.begin();
        while (it != resources.end() && it->name != name) ++it;
        if (it == resources.end()) {
            zmcli_print_error("database resource not found: %s", name);
            return 1;
        }
        resources.erase(it);
    }
    // The empty or shortened registry is written atomically; if that fails, the old file stays
    // (or, after a move, no registry exists and it reads as empty).
    if (save_registry(path, zmdb::database_registry_format(resources), error, sizeof error) != 0) {
        // No registry then reads as an empty one; the old one is kept.
        if (!kept.empty())
            zmcli_print_error("%s (the unreadable registry was moved to %s)", error, kept.c_str());
        else
            zmcli_print_error("%s", error);
        return 1;
    }
    const char* message = all ? "all database resources unloaded" : "database resource unloaded";
    if (zmcli_format_is_json()) {
        std::string out = std::string("{\"status\":\"ok\",\"message\":\"") + message + "\"";
        if (!kept.empty()) {
            out += ",\"registry_backup\":";
            append_json_string(out, kept);
        }
        zmcli_emit(out + "}\n");
    } else {
        zmcli_emit(zmcli_format("OK: %s\n", message));
    }
    // The JSON reply already carries the backup path as "registry_backup", so the warning is
    // printed only for other formats.
    if (!kept.empty() && g_config.format != ZMCLI_FORMAT_JSON)
        zmcli_print_warning("the unreadable database registry was moved to %s", kept.c_str());
    return 0;
}

// Reads the registry without the lock, filters by --type (lower-cased), and prints JSON, CSV or
// aligned text.
int zmcli_database_list(int argc, char** argv) {
    char error[512];
    std::string path;
    std::vector<DatabaseResource> resources;
    if (registry_path(path, error, sizeof error) != 0 || read_registry(path, resources, error, sizeof error) != 0) {
        zmcli_print_error("%s", error);
        return 1;
    }
    const std::string filter = lower(zmcli_get_option(argc, argv, "type"));
    std::vector<const DatabaseResource*> listed;
    for (const DatabaseResource& r : resources)
        if (filter.empty() || r.type == filter) listed.push_back(&r);
    std::string out;
    if (zmcli_format_is_json()) {
        std::vector<std::string> items;
        for (const DatabaseResource* r : listed) items.push_back(resource_json(*r, nullptr, nullptr));
        out = zmcli_db_json_list("", "resources", "resource", items);
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        // Paths may hold commas or quotes: such fields are quoted.
        out = "name,type,path,loaded_at\n";
        for (const DatabaseResource* r : listed) {
            zmcli_dbc_append_csv_field(out, r->name);
            out += ',';
            zmcli_dbc_append_csv_field(out, r->type);
            out += ',';
            zmcli_dbc_append_csv_field(out, r->path);
            out += ',' + std::to_string(r->loaded_at) + '\n';
        }
    } else if (listed.empty()) {
        out = "No database resources loaded\n";
    } else {
        for (const DatabaseResource* r : listed) {
            // snprintf cuts a line that would exceed the buffer, which happens only for very long
            // paths.
            char line[4400];
            std::snprintf(line, sizeof line, "%-24s %-8s %s\n", r->name.c_str(), r->type.c_str(), r->path.c_str());
            out += line;
        }
    }
    zmcli_emit(out);
    return 0;
}

namespace {

// A registered resource's file as it is now: still there, and whether its
// contents are still those that were registered. Prints the error for a
// file that is gone or unusable.
struct FileState {
    // Stays false when the registered path no longer exists.
    bool present = false;
    // True for a missing file, and for a present file whose hash differs from the stored one.
    bool changed = false;
    // The current SHA-256 in hex; empty when the file is missing.
    std::string hash;
};

// Returns false only after printing an error for an unusable file or a hash failure; a missing
// file is reported through state, not as a failure.
bool registered_file_state(const DatabaseResource& r, FileState& state) {
    std::string canonical, reason;
    FileCheck check = canonical_file(r.path.c_str(), canonical, reason);
    if (check == FileCheck::Missing) {
        state.changed = true;
        return true;
    }
    if (check != FileCheck::Ok) {
        zmcli_print_error("%s", reason.c_str());
        return false;
    }
    state.present = true;
    char error[256];
    if (hash_file(r.path, state.hash, error, sizeof error) != 0) {
        zmcli_print_error("%s: %s", error, r.path.c_str());
        return false;
    }
    // A resource registered without a hash cannot be compared.
    state.changed = !r.source_hash.empty() && state.hash != r.source_hash;
    return true;
}

// note is appended to the inspection error, so a file that fails to parse can also say it changed.
bool inspect_selected(const DatabaseResource& r, int* items, int* members, const char* note = "") {
    char error[512];
    if (inspect(r.type, r.path, items, members, error, sizeof error) != 0) {
        zmcli_print_error("invalid %s database: %s: %s%s", r.type.c_str(), r.path.c_str(), error, note);
        return false;
    }
    return true;
}

// A registered file that is gone or no longer holds what was registered:
// one error, in JSON with the resource, "valid":false and "changed":true.
int print_changed(const DatabaseResource& r, const FileState& state, const int* items, const int* members) {
    // Always returns 1. In text format it prints a single "database_changed" error; in JSON it
    // emits the resource with both hashes and "exists" in the error details.
    const std::string message =
        state.present
            ? zmcli_format("database '%s' changed since it was loaded: %s; 'zmcli database load --file=%s "
                           "--name=%s' registers the new contents",
                           r.name.c_str(), r.path.c_str(), r.path.c_str(), r.name.c_str())
            : zmcli_format("database '%s' changed since it was loaded: its file %s was deleted or moved",
                           r.name.c_str(), r.path.c_str());
    if (!zmcli_format_is_json()) {
        zmcli_print_error_code("database_changed", "%s", message.c_str());
        return 1;
    }
    std::string out = "{\"status\":\"error\",\"message\":";
    append_json_string(out, message);
    out += ",\"valid\":false,\"changed\":true,\"resource\":" + resource_json(r, items, members);
    out += ",\"error\":{\"code\":\"database_changed\",\"message\":";
    append_json_string(out, message);
    out += ",\"details\":{\"name\":";
    append_json_string(out, r.name);
    out += ",\"path\":";
    append_json_string(out, r.path);
    out += std::string(",\"exists\":") + (state.present ? "true" : "false") + ",\"stored_hash\":";
    append_json_string(out, r.source_hash);
    out += ",\"current_hash\":";
    append_json_string(out, state.hash);
    out += "},\"retryable\":false}}\n";
    zmcli_emit(out);
    return 1;
}

} // namespace

// Works on a registered name or on --file, and re-inspects the file for current counts.
int zmcli_database_info(int argc, char** argv) {
    DatabaseResource r;
    int items = 0, members = 0;
    if (!select_resource(argc, argv, r) || !inspect_selected(r, &items, &members)) return 1;
    if (zmcli_format_is_json()) {
        zmcli_emit("{\"status\":\"ok\",\"resource\":" + resource_json(r, &items, &members) + "}\n");
    } else {
        std::printf("Database %s (%s)\n  Path: %s\n  Items: %d\n  Members: %d\n", r.name.c_str(), r.type.c_str(),
                    r.path.c_str(), items, members);
        std::fflush(stdout);
    }
    return 0;
}

// For a registered resource, a missing file is reported as changed without parsing. A present file
// is parsed first, so a broken changed file shows the parse error with the note, and a parsable
// changed file is still reported invalid.
int zmcli_database_validate(int argc, char** argv) {
    DatabaseResource r;
    int items = 0, members = 0;
    bool registered = false;
    if (!select_resource(argc, argv, r, &registered)) return 1;
    // A registered resource is valid only while its file is the one that
    // was registered.
    FileState state;
    if (registered) {
        if (!registered_file_state(r, state)) return 1;
        if (!state.present) return print_changed(r, state, nullptr, nullptr);
    }
    if (!inspect_selected(r, &items, &members, state.changed ? " (and it changed since it was loaded)" : ""))
        return 1;
    // The counts from the fresh parse go into the changed report's resource summary.
    if (state.changed) return print_changed(r, state, &items, &members);
    if (zmcli_format_is_json()) {
        zmcli_emit("{\"status\":\"ok\",\"valid\":true,\"resource\":" + resource_json(r, &items, &members) + "}\n");
    } else {
        std::printf("Valid %s database: %s (%d items, %d members)\n", r.type.c_str(), r.path.c_str(), items, members);
        std::fflush(stdout);
    }
    return 0;
}
