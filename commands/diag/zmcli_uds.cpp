/*
 * Implements the CLI's UDS diagnostic commands on top of an ISO-TP link opened over a CAN channel.
 * A service database is read from a simple tag-based XML file into the global g_uds_db arrays; the
 * load, save and list commands work on it, and request resolution turns names or hex words into
 * request bytes. The request, DTC and TesterPresent commands first merge command-line options into
 * the shared g_uds_session and check it, then open a link, send one request and wait for the final
 * answer while skipping response-pending replies. Discovery uses raw CAN frames on 0x7DF and needs
 * the channel to itself.
 */
#include "commands/diag/zmcli_uds.h"
#include "base/zmcli_daemon_link.h"

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "base/zmcli_paths.h"
#include "platform/clock.h"
#include "platform/file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Filled only by load_uds_xml, which resets the service and request counts before parsing. A
// failed load therefore leaves an empty database, not the previous one.
ZMCLI_UdsDatabase g_uds_db;
// Stays 0 until load_uds_xml has found a <services> element and parsed it.
// zmcli_uds_lookup_function refuses to run while this is 0. zmcli_uds_lookup_word still accepts
// plain hex words without a database.
int g_uds_db_loaded = 0;
// The request, DTC and TesterPresent commands all use this endpoint. Each command overwrites the
// fields given on its command line through zmcli_uds_session_apply and keeps the rest.
// zmcli_uds_session_require then checks the fields before any link is opened.
ZMCLI_UdsSession g_uds_session;

namespace {

// Size of every receive buffer for one ISO-TP message. It bounds the capacity that
// zmcli_uds_receive_final is given by the request and DTC commands.
constexpr size_t kRxBuffer = 4096;
// The highest number of receives zmcli_uds_receive_final makes for one request. Each
// response-pending (0x78) answer uses one of them.
constexpr int kPendingReads = 30;
// Overall time limit for a run of response-pending answers. It is checked only after each 0x78
// answer, so one slow read can go past it by up to one read timeout.
constexpr uint64_t kPendingBudgetMs = 30000;

// The value is cast to unsigned char because passing a negative char to isxdigit is undefined
// behaviour.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// ---- database reader --------------------------------------------------------------

using Pos = size_t;
// This is the value string_view::find returns on no match, so results of find_in can be compared
// with kNone directly.
constexpr Pos kNone = std::string_view::npos;

// First tag in [from, limit): bounded, so a missing element never sends the
// search to the end of the file.
Pos find_in(std::string_view text, std::string_view tag, Pos from, Pos limit) {
    // An empty or inverted range, or a start past the text, finds nothing. The limit is clamped to
    // the text size, so callers may pass an end that lies beyond it.
    if (from >= limit || from >= text.size()) return kNone;
    limit = std::min(limit, text.size());
    // The match offset is relative to the substring, so from is added back to keep positions
    // absolute. Example: from=100 with a match at offset 5 gives 105.
    Pos p = text.substr(from, limit - from).find(tag);
    return p == kNone ? kNone : from + p;
}

// Trims leading and trailing whitespace, then truncates to size-1 bytes and always terminates, so
// size must be at least 1. Example: size 8 and "  Reset  " give "Reset". A 20-character name is
// cut to its first 7 characters.
void copy_text(char* dst, size_t size, std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    size_t n = std::min(s.size(), size - 1);
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// Text of the first <tag> element in [from, limit); empty when missing.
void element_text(std::string_view text, const char* tag, Pos from, Pos limit, char* dst, size_t size) {
    // dst is cleared first so that a missing open or close tag leaves an empty string, not old
    // text.
    dst[0] = '\0';
    // Only the exact "<tag>" form matches. An element written with attributes, such as <name
    // lang="x">, is not found.
    std::string open = std::string("<") + tag + ">";
    std::string close = std::string("</") + tag + ">";
    Pos a = find_in(text, open, from, limit);
    if (a == kNone) return;
    a += open.size();
    // The first closing tag after the opening one ends the element. Nesting is not tracked, and
    // the search stays inside the caller's range.
    Pos b = find_in(text, close, a, limit);
    if (b == kNone) return;
    copy_text(dst, size, text.substr(a, b - a));
}

// Base 0 lets strtoul accept "0x22", "34" or octal "042". The result is cut to 8 bits, so "0x122"
// becomes 0x22. Text that is not a number gives 0.
uint8_t auto_base_byte(const char* s) { return static_cast<uint8_t>(std::strtoul(s, nullptr, 0)); }

// Appends argument definitions to r until ZMCLI_UDS_MAX_ARGS is reached. Any further <arg>
// elements are skipped without notice.
void read_args(std::string_view text, Pos from, Pos limit, ZMCLI_UdsRequestDef& r) {
    Pos args = find_in(text, "<args>", from, limit);
    if (args == kNone) return;
    Pos end = find_in(text, "</args>", args, limit);
    // Without a closing </args>, the scan runs to the end of the enclosing request.
    if (end == kNone) end = limit;
    Pos p = args;
    while (r.arg_count < ZMCLI_UDS_MAX_ARGS) {
        Pos a = find_in(text, "<arg>", p, end);
        if (a == kNone) break;
        Pos ae = find_in(text, "</arg>", a, end);
        if (ae == kNone) break;
        ZMCLI_UdsArg& arg = r.args[r.arg_count++];
        element_text(text, "value", a, ae, arg.value, sizeof arg.value);
        element_text(text, "name", a, ae, arg.name, sizeof arg.name);
        // 6 is the length of "</arg>", so the next search starts right after the closing tag.
        p = ae + 6;
    }
}

// Each <request> found raises the database-wide request_count (up to ZMCLI_UDS_MAX_REQUEST_COUNT),
// even when this function's own array is full. The loaded total therefore counts requests that
// were read but not stored.
void read_requests(std::string_view text, Pos from, Pos limit, ZMCLI_UdsFunction& f) {
    Pos reqs = find_in(text, "<requests>", from, limit);
    if (reqs == kNone) return;
    Pos end = find_in(text, "</requests>", reqs, limit);
    if (end == kNone) end = limit;
    Pos p = reqs;
    while (true) {
        Pos a = find_in(text, "<request>", p, end);
        if (a == kNone) break;
        // The closing tag is searched up to the function's limit rather than the </requests> end.
        Pos ae = find_in(text, "</request>", a, limit);
        if (ae == kNone) break;
        // 10 is the length of "</request>".
        p = ae + 10;
        if (g_uds_db.request_count < ZMCLI_UDS_MAX_REQUEST_COUNT) g_uds_db.request_count++;
        // Past ZMCLI_UDS_MAX_REQUESTS the request is counted but not stored.
        if (f.request_count >= ZMCLI_UDS_MAX_REQUESTS) continue;
        ZMCLI_UdsRequestDef& r = f.requests[f.request_count++];
        r.arg_count = 0;
        element_text(text, "name", a, ae, r.name, sizeof r.name);
        read_args(text, a, ae, r);
    }
}

// Functions beyond ZMCLI_UDS_MAX_FUNCTIONS are not stored, but the requests inside them still
// raise the database request count, as the inner loop below does.
void read_functions(std::string_view text, Pos from, Pos limit, ZMCLI_UdsService& s) {
    Pos fns = find_in(text, "<functions>", from, limit);
    if (fns == kNone) return;
    Pos end = find_in(text, "</functions>", fns, limit);
    if (end == kNone) end = limit;
    Pos p = fns;
    while (true) {
        Pos a = find_in(text, "<function>", p, end);
        if (a == kNone) break;
        Pos ae = find_in(text, "</function>", a, limit);
        if (ae == kNone) break;
        // 11 is the length of "</function>".
        p = ae + 11;
        if (s.function_count >= ZMCLI_UDS_MAX_FUNCTIONS) {
            // Requests past the capacity still count as read.
            Pos rq = find_in(text, "<requests>", a, ae);
            if (rq != kNone) {
                Pos q = rq;
                // Walks the requests of the skipped function one by one, stopping at the first
                // request with no closing tag.
                while ((q = find_in(text, "<request>", q, ae)) != kNone) {
                    Pos qe = find_in(text, "</request>", q, ae);
                    if (qe == kNone) break;
                    if (g_uds_db.request_count < ZMCLI_UDS_MAX_REQUEST_COUNT) g_uds_db.request_count++;
                    q = qe + 10;
                }
            }
            continue;
        }
        // request_count is reset here because the service entry may hold values from an earlier
        // load.
        ZMCLI_UdsFunction& f = s.functions[s.function_count++];
        f.request_count = 0;
        element_text(text, "name", a, ae, f.name, sizeof f.name);
        read_requests(text, a, ae, f);
    }
}

// Why the last read_file failed to open its file ("" when it opened).
std::string g_open_error;

// Appends the whole file to out, which is not cleared first. It returns false when the file cannot
// be opened, when fdopen fails, or when a read error occurs.
bool read_file(const char* path, std::string& out) {
    // Regular files only: a FIFO would wait for a writer.
    const char* kind = nullptr;
    const int fd = zm::platform::open_regular_file(path, nullptr, &kind);
    // Only an open failure records a reason. fdopen and read failures leave g_open_error empty, so
    // zmcli_uds_load prints its generic message for them.
    g_open_error = fd < 0 ? zm::platform::regular_file_error(path, kind, errno) : std::string();
    if (fd < 0) return false;
    // Once fdopen succeeds, fclose closes the descriptor, which is why close is called only on
    // this failure path.
    FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread returning 0 means either end of file or an error. ferror tells the two apart.
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// Hex list for an argument value or parameter word, appended at out.
int append_value(const char* value, uint8_t* out, int capacity) {
    // Returns 0 when the buffer is already full. Callers then keep adding 0 to their count, and
    // later values are dropped instead of failing the lookup.
    if (capacity <= 0) return 0;
    return zmcli_uds_arg_value_bytes(value, out, capacity);
}

bool only_hex_and_blank(const char* w) {
    // An empty word is not hex, so it goes on to the name lookups. A word made only of hex
    // letters, such as "Add", passes here and is parsed as hex instead of being looked up by name.
    if (*w == '\0') return false;
    for (const char* p = w; *p; p++)
        if (!is_hex(*p) && !std::isspace(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Case-insensitive equality that also needs equal length. For "abc" against "ab", the loop stops
// at 'c' against '\0' and returns false.
bool icase_equal(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// Service byte, then the first request's argument values.
int function_default(const ZMCLI_UdsService& s, const ZMCLI_UdsFunction& f, uint8_t* out, int capacity) {
    // Without room for the service byte this returns -1. Otherwise the result is at least 1 byte.
    // Example: service 0x22 whose first request has args F1 and 90 gives 22 F1 90, so n=3.
    if (capacity < 1) return -1;
    out[0] = s.id;
    int n = 1;
    if (f.request_count > 0)
        for (int a = 0; a < f.requests[0].arg_count; a++)
            n += append_value(f.requests[0].args[a].value, out + n, capacity - n);
    return n;
}

// ---- shared command helpers ----------------------------------------------------------

bool parse_ms(const char* name, const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    // Decimal only. strtol also skips leading whitespace, so " 50" is accepted.
    long v = std::strtol(text, &end, 10);
    // Rejects empty text, explicit signs, trailing characters, overflow and out-of-range values.
    // Example: "1500" is accepted, "1500ms" fails at *end, and "0x10" fails because parsing stops
    // at 'x'. The name parameter is unused; callers print their own messages.
    if (text[0] == '\0' || text[0] == '-' || text[0] == '+' || errno != 0 || *end != '\0' || v < lo || v > hi) {
        (void)name;
        return false;
    }
    *out = v;
    return true;
}

// Prints each byte with the caller's format. "%02X" gives packed hex and "%02X " gives
// space-separated bytes.
void print_hex(const uint8_t* d, size_t n, const char* fmt) {
    for (size_t i = 0; i < n; i++) std::printf(fmt, d[i]);
}

bool has_word_flag(int argc, char** argv, const char* name) { return zmcli_has_flag(argc, argv, name) != 0; }

using UdsLink = ZMCLI_UdsStandaloneLink;

// Options whose value may follow as a separate word. zmcli_uds_request skips that word so that,
// for example, the 500 in "--timeout 500" is not taken as a request word.
const char* const kEndpointValueOptions[] = {"--channel", "--request-id", "--response-id", "--timeout", "--flags",
                                             "--data"};

bool consumes_next(const char* w) {
    for (const char* o : kEndpointValueOptions)
        if (std::strcmp(w, o) == 0) return true;
    return false;
}

} // namespace

// ---- database -------------------------------------------------------------------------

int zmcli_uds_arg_value_bytes(const char* value, uint8_t* out, int capacity) {
    // Null, empty, space-led, "auto" and non-hex-led values all give 0 bytes. A placeholder
    // argument therefore adds nothing to the request, and lookups do not fail on it.
    if (value == nullptr || value[0] == '\0' || value[0] == ' ' || std::strcmp(value, "auto") == 0 ||
        !is_hex(value[0]) || capacity <= 0)
        return 0;
    return zmcli_parse_hex_bytes(value, out, capacity);
}

int load_uds_xml(const char* path) {
    // Counts and the loaded flag are cleared before anything can fail, so every failure leaves an
    // empty database that is marked as not loaded.
    g_uds_db.service_count = 0;
    g_uds_db.request_count = 0;
    g_uds_db_loaded = 0;
    if (path == nullptr) return -1;
    std::string file;
    if (!read_file(path, file)) return -1;
    std::string_view text(file);
    Pos start = text.find("<services>");
    if (start == kNone) return -1;
    Pos end = text.find("</services>", start);
    // A missing </services> lets the service search run to the end of the file.
    if (end == kNone) end = text.size();
    // 10 is the length of "<services>". Starting after it keeps the "<service" search below from
    // matching the opening "<services>" tag itself.
    Pos p = start + 10;
    // Services beyond ZMCLI_UDS_MAX_SERVICES are ignored, and their requests are not counted.
    while (g_uds_db.service_count < ZMCLI_UDS_MAX_SERVICES) {
        // The tag is matched without its '>' so that the attribute form <service id="..."> is
        // found too.
        Pos a = find_in(text, "<service", p, end);
        if (a == kNone) break;
        Pos ae = find_in(text, "</service>", a, end);
        if (ae == kNone) break;
        ZMCLI_UdsService& s = g_uds_db.services[g_uds_db.service_count++];
        s.function_count = 0;
        // In the attribute form, up to 31 characters after the opening quote are copied. strtoul
        // then stops at the closing quote, so `0x22">...` reads as 0x22. This is also the form
        // zmcli_uds_save writes.
        Pos id = find_in(text, "id=\"", a, ae);
        if (id != kNone) {
            char num[32];
            copy_text(num, sizeof num, text.substr(id + 4, std::min<Pos>(31, ae - id - 4)));
            s.id = auto_base_byte(num);
        } else {
            char num[16];
            element_text(text, "id", a, ae, num, sizeof num);
            s.id = auto_base_byte(num);
        }
        element_text(text, "name", a, ae, s.name, sizeof s.name);
        element_text(text, "description", a, ae, s.description, sizeof s.description);
        read_functions(text, a, ae, s);
        // 10 is the length of "</service>".
        p = ae + 10;
    }
    // A file holding an empty <services> element still loads successfully, with zero services.
    g_uds_db_loaded = 1;
    return 0;
}

// Loads the bundled res/uds.xml only when nothing is loaded yet. It returns -1 when the resource
// cannot be resolved or the load fails.
int ensure_uds_loaded() {
    if (g_uds_db_loaded) return 0;
    char path[1024];
    if (zmcli_resolve_resource("res/uds.xml", path, sizeof path) != 0) return -1;
    return load_uds_xml(path);
}

// Returns the number of bytes written, or -1 when the database is not loaded, the name is null,
// there is no room, or no function matches. Given parameters replace the first request's default
// argument values entirely.
int zmcli_uds_lookup_function(const char* name, const char* const* params, int count, uint8_t* out, int capacity) {
    if (!g_uds_db_loaded || name == nullptr || capacity < 1) return -1;
    // Pass 0 compares names exactly and pass 1 ignores case, so an exact match anywhere wins.
    // Example: with "reset" in service A and "Reset" in service B, the name "Reset" picks B, and
    // "RESET" picks A.
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < g_uds_db.service_count; i++) {
            const ZMCLI_UdsService& s = g_uds_db.services[i];
            for (int j = 0; j < s.function_count; j++) {
                const ZMCLI_UdsFunction& f = s.functions[j];
                if (pass == 0 ? std::strcmp(f.name, name) != 0 : !icase_equal(f.name, name)) continue;
                if (count <= 0) return function_default(s, f, out, capacity);
                out[0] = s.id;
                int n = 1;
                // Each parameter goes through the argument-value rules, so "auto" or non-hex
                // parameters add no bytes. For example, "0x10 03" yields only the service byte and
                // 03, because "0x10" starts with a hex digit but parsing depends on
                // zmcli_parse_hex_bytes.
                for (int k = 0; k < count; k++) n += append_value(params[k], out + n, capacity - n);
                return n;
            }
        }
    return -1;
}

// Tries three things in order: a word of hex digits and blanks, parsed directly; a request whose
// name contains the word; and a function whose name equals it. Example: "VIN" matches a request
// named "ReadVIN" and yields its service byte plus argument values.
int zmcli_uds_lookup_word(const char* word, uint8_t* out, int capacity) {
    if (word == nullptr || capacity < 1) return -1;
    // This branch works even with no database loaded.
    if (only_hex_and_blank(word)) return zmcli_parse_hex_bytes(word, out, capacity);
    if (!g_uds_db_loaded) return -1;
    for (int i = 0; i < g_uds_db.service_count; i++) {
        const ZMCLI_UdsService& s = g_uds_db.services[i];
        for (int j = 0; j < s.function_count; j++)
            for (int k = 0; k < s.functions[j].request_count; k++) {
                const ZMCLI_UdsRequestDef& r = s.functions[j].requests[k];
                // Case-sensitive substring match. The first request in database order wins, so a
                // short word can match an unexpected request.
                if (r.name[0] == '\0' || std::strstr(r.name, word) == nullptr) continue;
                out[0] = s.id;
                int n = 1;
                for (int a = 0; a < r.arg_count; a++) n += append_value(r.args[a].value, out + n, capacity - n);
                return n;
            }
    }
    for (int i = 0; i < g_uds_db.service_count; i++) {
        const ZMCLI_UdsService& s = g_uds_db.services[i];
        for (int j = 0; j < s.function_count; j++)
            if (std::strcmp(s.functions[j].name, word) == 0) return function_default(s, s.functions[j], out, capacity);
    }
    return -1;
}

// Loads the file given by --file, prints the service and request counts, and returns a process
// exit status.
int zmcli_uds_load(int argc, char** argv) {
    const char* file = zmcli_get_option(argc, argv, "file");
    if (file == nullptr) {
        zmcli_print_error("--file is required");
        return 1;
    }
    const char* path = file;
    char resolved[1024];
    // A path that is not readable as given is tried as a resource name. When that resolution fails
    // too, the original path is kept so the error message names it.
    if (access(file, R_OK) != 0 && zmcli_resolve_resource(file, resolved, sizeof resolved) == 0) path = resolved;
    // Cleared so that a failure which is not an open failure does not print a reason left over
    // from an earlier read.
    g_open_error.clear();
    if (load_uds_xml(path) != 0) {
        if (!g_open_error.empty())
            zmcli_print_error("Failed to load UDS database from %s: %s", file, g_open_error.c_str());
        else
            zmcli_print_error("Failed to load UDS database from %s", file);
        return 1;
    }
    if (zmcli_format_is_json())
        std::printf("{\"status\":\"ok\",\"services\":%d,\"requests\":%d}\n", g_uds_db.service_count,
                    g_uds_db.request_count);
    else
        std::printf("UDS database loaded: %d services, %d requests\n", g_uds_db.service_count, g_uds_db.request_count);
    return 0;
}

// Writes the current database, auto-loading the bundled one when nothing is loaded. Text is
// written in the element layout load_uds_xml reads, with the service id as an id attribute.
int zmcli_uds_save(int argc, char** argv) {
    const char* file = zmcli_get_option(argc, argv, "file");
    if (file == nullptr) {
        zmcli_print_error("--file is required");
        return 1;
    }
    if (!g_uds_db_loaded && ensure_uds_loaded() != 0) {
        zmcli_print_error("No UDS database loaded (auto-load failed)");
        return 1;
    }
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<uds>\n\t<services>\n";
    char line[64];
    for (int i = 0; i < g_uds_db.service_count; i++) {
        const ZMCLI_UdsService& s = g_uds_db.services[i];
        // The service id is always formatted as two hex digits with a 0x prefix, which
        // auto_base_byte reads back unchanged.
        std::snprintf(line, sizeof line, "\t\t<service id=\"0x%02X\">\n", s.id);
        x += line;
        x += std::string("\t\t\t<name>") + s.name + "</name>\n\t\t\t<functions>\n";
        for (int j = 0; j < s.function_count; j++) {
            const ZMCLI_UdsFunction& f = s.functions[j];
            x += std::string("\t\t\t\t<function>\n\t\t\t\t\t<name>") + f.name + "</name>\n";
            // Empty <requests> and <args> elements are left out. The loader treats a missing
            // element as zero entries, so nothing is lost by omitting them.
            if (f.request_count > 0) {
                x += "\t\t\t\t\t<requests>\n";
                for (int k = 0; k < f.request_count; k++) {
                    const ZMCLI_UdsRequestDef& r = f.requests[k];
                    x += std::string("\t\t\t\t\t\t<request>\n\t\t\t\t\t\t\t<name>") + r.name + "</name>\n";
                    if (r.arg_count > 0) {
                        x += "\t\t\t\t\t\t\t<args>\n";
                        for (int a = 0; a < r.arg_count; a++)
                            x += std::string("\t\t\t\t\t\t\t\t<arg>\n\t\t\t\t\t\t\t\t\t<name>") + r.args[a].name +
                                 "</name>\n\t\t\t\t\t\t\t\t\t<value>" + r.args[a].value +
                                 "</value>\n\t\t\t\t\t\t\t\t</arg>\n";
                        x += "\t\t\t\t\t\t\t</args>\n";
                    }
                    x += "\t\t\t\t\t\t</request>\n";
                }
                x += "\t\t\t\t\t</requests>\n";
            }
            x += "\t\t\t\t</function>\n";
        }
        x += "\t\t\t</functions>\n\t\t</service>\n";
    }
    x += "\t</services>\n</uds>\n";

    // A directory cannot be replaced by a file: say so before writing.
    struct stat target;
    // Without this check a directory target would be reported only when rename fails, after a
    // temporary file had already been created and written.
    if (stat(file, &target) == 0 && S_ISDIR(target.st_mode)) {
        zmcli_print_error("Failed to write %s: %s", file, std::strerror(EISDIR));
        return 1;
    }
    // A temporary file beside the target, renamed over it once complete:
    // a failed write leaves the old file as it was.
    std::string tmp = std::string(file) + ".tmpXXXXXX";
    // mkstemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer
    // rather than the string's data.
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        zmcli_print_error("Failed to open %s for writing", file);
        return 1;
    }
    // mkstemp creates the file readable only by its owner. The mode is widened before the rename
    // so the result gets ordinary file permissions.
    fchmod(fd, 0644);
    size_t done = 0;
    int err = 0;   // the first failure's errno, never a stale one
    while (done < x.size()) {
        ssize_t w = write(fd, x.data() + done, x.size() - done);
        // An interrupted write is retried. A write that returns 0 is treated as a full disk so the
        // loop cannot spin forever.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(w);
    }
    // The data is flushed to disk before the rename, so the target name never points at a file
    // with unwritten contents.
    if (err == 0 && fsync(fd) != 0) err = errno;
    // A close error is kept only when nothing failed earlier, so the first error is the one
    // reported.
    if (close(fd) != 0 && err == 0) err = errno;
    // rename replaces the target in one step. Readers see either the old file or the complete new
    // one.
    if (err == 0 && rename(name.data(), file) != 0) err = errno;
    if (err != 0) {
        // Only the temporary name is removed on failure. When rename succeeded, err is 0 and this
        // path is not taken.
        unlink(name.data());
        zmcli_print_error("Failed to write %s: %s", file, std::strerror(err));
        return 1;
    }
    if (zmcli_format_is_json()) {
        std::fputs("{\"status\":\"ok\",\"file\":\"", stdout);
        zmcli_print_json_string(file);
        std::fputs("\"}\n", stdout);
    } else {
        std::printf("UDS database saved to %s\n", file);
    }
    return 0;
}

namespace {

// out must hold at least 128 bytes. At most 127 characters are copied, lowercased, and then
// terminated.
void lower_cut(const char* in, char* out) {
    size_t i = 0;
    for (; in[i] && i < 127; i++) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(in[i])));
    out[i] = '\0';
}

// A null filter matches every service. Otherwise the filter must occur, case-insensitively, in the
// service name or in any function name. Example: "dtc" matches a function named
// "ReadDTCInformation". Both sides are cut to 127 characters first.
bool service_matches(const ZMCLI_UdsService& s, const char* filter) {
    if (filter == nullptr) return true;
    char f[128], n[128];
    lower_cut(filter, f);
    lower_cut(s.name, n);
    if (std::strstr(n, f) != nullptr) return true;
    for (int j = 0; j < s.function_count; j++) {
        lower_cut(s.functions[j].name, n);
        if (std::strstr(n, f) != nullptr) return true;
    }
    return false;
}

} // namespace

int zmcli_uds_list(int argc, char** argv) {
    // The auto-load result is not checked here. The flag test on the next line decides whether a
    // database is available.
    if (!g_uds_db_loaded) ensure_uds_loaded();
    if (!g_uds_db_loaded) {
        zmcli_print_error("No UDS database loaded. Use 'uds load --file=uds.xml' first.");
        return 1;
    }
    // The filter is the first argument word, so the caller passes only the words that follow the
    // command.
    const char* filter = argc > 0 && argv[0] != nullptr ? argv[0] : nullptr;
    std::string out;
    char head[64];
    int listed = 0;
    if (zmcli_format_is_json()) {
        out = "{\"status\":\"ok\",\"services\":[";
        for (int i = 0; i < g_uds_db.service_count; i++) {
            const ZMCLI_UdsService& s = g_uds_db.services[i];
            if (!service_matches(s, filter)) continue;
            // listed counts only matching services, and it also decides where commas go.
            if (listed++ > 0) out += ",";
            std::snprintf(head, sizeof head, "{\"id\":\"0x%02X\",\"name\":\"", s.id);
            out += head;
            zmcli_append_json_text(out, s.name);
            out += "\",\"functions\":[";
            for (int j = 0; j < s.function_count; j++) {
                const ZMCLI_UdsFunction& f = s.functions[j];
                out += j > 0 ? ",{\"name\":\"" : "{\"name\":\"";
                zmcli_append_json_text(out, f.name);
                out += "\",\"requests\":[";
                for (int k = 0; k < f.request_count; k++) {
                    out += k > 0 ? ",\"" : "\"";
                    zmcli_append_json_text(out, f.requests[k].name);
                    out += "\"";
                }
                out += "]}";
            }
            out += "]}";
        }
        // count is the number of matching services, not the number of functions or requests.
        std::snprintf(head, sizeof head, "],\"count\":%d}\n", listed);
        out += head;
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        out = "sid,name,function,request\n";
        for (int i = 0; i < g_uds_db.service_count; i++) {
            const ZMCLI_UdsService& s = g_uds_db.services[i];
            if (!service_matches(s, filter)) continue;
            listed++;
            for (int j = 0; j < s.function_count; j++) {
                const ZMCLI_UdsFunction& f = s.functions[j];
                auto row = [&](const char* request) {
                    std::snprintf(head, sizeof head, "0x%02X,", s.id);
                    out += head;
                    zmcli_append_csv_text(out, s.name);
                    out += ",";
                    zmcli_append_csv_text(out, f.name);
                    out += ",";
                    if (request != nullptr) zmcli_append_csv_text(out, request);
                    out += "\n";
                };
                // A function with no requests still gets one row with an empty request column. A
                // service with no functions produces no rows at all.
                if (f.request_count == 0) row(nullptr);
                for (int k = 0; k < f.request_count; k++) row(f.requests[k].name);
            }
        }
    } else {
        for (int i = 0; i < g_uds_db.service_count; i++) {
            const ZMCLI_UdsService& s = g_uds_db.services[i];
            if (!service_matches(s, filter)) continue;
            listed++;
            std::snprintf(head, sizeof head, "Service 0x%02X: ", s.id);
            out += head;
            out += s.name;
            out += "\n";
            for (int j = 0; j < s.function_count; j++) {
                out += std::string("  ") + s.functions[j].name + "\n";
                for (int k = 0; k < s.functions[j].request_count; k++)
                    out += std::string("    - ") + s.functions[j].requests[k].name + "\n";
            }
        }
        // In text form an empty match prints a message. The JSON and CSV forms stay valid with
        // zero entries.
        if (listed == 0) out = "No matching UDS services found\n";
    }
    // The whole listing is built first and then written in a single call.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

// ---- endpoint ---------------------------------------------------------------------------

int zmcli_uds_session_apply(ZMCLI_UdsSession* s, int argc, char** argv) {
    // The channel text is truncated to the field size. It is applied before the IDs are checked,
    // so a later ID error still leaves the new channel in the session.
    const char* ch = zmcli_get_option(argc, argv, "channel");
    if (ch != nullptr) std::snprintf(s->channel, sizeof s->channel, "%s", ch);
    struct {
        const char* name;
        const char* option;
        uint32_t* field;
    } ids[] = {{"request-id", "--request-id", &s->request_id}, {"response-id", "--response-id", &s->response_id}};
    for (auto& id : ids) {
        const char* text = zmcli_get_option(argc, argv, id.name);
        if (text == nullptr) continue;
        uint32_t v = 0;
        // zmcli_parse_can_id_text decides the accepted forms. A failure returns -1 before the
        // remaining options are applied.
        if (zmcli_parse_can_id_text(text, id.option, &v) != 0) {
            zmcli_print_error("Invalid %s '%s': expected a CAN identifier 0x0-0x1FFFFFFF (0x prefix for hex)",
                              id.option, text);
            return -1;
        }
        *id.field = v;
    }
    const char* flags = zmcli_get_option(argc, argv, "flags");
    if (flags != nullptr) {
        // Any --flags option first clears FD, so leaving out "fdf" turns it off even when an
        // earlier command set it.
        s->fd = 0;
        std::string f(flags);
        size_t start = 0;
        // Splits the text on '+' and sets FD when a token is exactly "fdf". Example: "brs+fdf" has
        // tokens "brs" and "fdf", so fd=1. The bound start <= size lets a trailing empty token end
        // the loop without reading past the end.
        while (start <= f.size()) {
            size_t plus = f.find('+', start);
            if (plus == std::string::npos) plus = f.size();
            if (f.compare(start, plus - start, "fdf") == 0) s->fd = 1;
            start = plus + 1;
        }
    }
    return 0;
}

// Wrapper that applies the command-line overrides to the shared g_uds_session.
int apply_uds_session_cli_overrides(int argc, char** argv) { return zmcli_uds_session_apply(&g_uds_session, argc, argv); }

// Fails with a message when the channel is empty or either ID is 0, so an ID of 0 counts as unset.
// On success it marks the session as configured.
int zmcli_uds_session_require(ZMCLI_UdsSession* s) {
    if (s->channel[0] == '\0') {
        zmcli_print_error("missing required parameter: --channel (e.g. --channel=10356/1, or run 'uds config set' first)");
        return 1;
    }
    if (s->request_id == 0) {
        zmcli_print_error(
            "missing required parameter: --request-id (e.g. --request-id=0x791, or run 'uds config set' first)");
        return 1;
    }
    if (s->response_id == 0) {
        zmcli_print_error(
            "missing required parameter: --response-id (e.g. --response-id=0x799, or run 'uds config set' first)");
        return 1;
    }
    s->configured = 1;
    return 0;
}

// Wrapper that checks the shared g_uds_session.
int require_uds_session() { return zmcli_uds_session_require(&g_uds_session); }

// Builds a tester-mode ISO-TP configuration from the session's IDs and FD setting, with fixed
// tester and ECU timeouts.
void zmcli_uds_build_isotp_config(const ZMCLI_UdsSession* s, ZM_IsotpConfigTypeDef* c) {
    zmcli_isotp_build_config(c, ZM_ISOTP_MODE_TESTER, s->request_id, s->response_id, s->fd ? 1 : 0);
    c->tester_timeout_a = 1000;
    c->tester_timeout_b = 5000;
    c->tester_timeout_c = 1000;
    c->ecu_timeout_a = 1000;
    c->ecu_timeout_b = 200;
    c->ecu_timeout_c = 1000;
    // A zero in the session's padding fields selects the default: padding on, with byte 0xCC. A
    // zero value cannot be chosen through these fields.
    c->padding_enabled = s->padding_enable != 0 ? s->padding_enable : 1;
    c->padding_byte = s->padding_byte != 0 ? s->padding_byte : 0xCC;
}

// Opens the CAN channel with the session's channel text, the default bitrate and 120-ohm
// termination, then the software ISO-TP link on top of it. Returns false after printing the
// reason.
bool ZMCLI_UdsStandaloneLink::open(const ZMCLI_UdsSession& s, const char* name) {
    ZM_ChannelInfoTypeDef info;
    channel = zmcli_open_can_channel_ex(s.channel, nullptr, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &info);
    if (channel == nullptr) {
        zmcli_print_error("Failed to open channel %s", s.channel);
        return false;
    }
    zmcli_uds_build_isotp_config(&s, &cfg);
    if (zmcli_isotp_link_open(&link, channel, -1, &cfg, name) != 0) {
        // The channel is closed and nulled here so the destructor does not close it a second time.
        ZM_Close(channel);
        channel = nullptr;
        zmcli_print_error("Failed to initialize software ISO-TP transport");
        return false;
    }
    // open_link tells the destructor that the link needs closing. It is set only after
    // zmcli_isotp_link_open succeeded.
    open_link = true;
    return true;
}

// The link is closed before the channel it runs on.
ZMCLI_UdsStandaloneLink::~ZMCLI_UdsStandaloneLink() {
    if (open_link) zmcli_isotp_link_close(&link);
    if (channel != nullptr) ZM_Close(channel);
}

// ---- requests ----------------------------------------------------------------------------

int zmcli_uds_resolve_request(const char* first, const char* const* rest, int rest_count, uint8_t* out, int capacity) {
    // Returns the number of request bytes, or ZMCLI_UDS_RESOLVE_FAILED or
    // ZMCLI_UDS_RESOLVE_TOO_LONG.
    if (first == nullptr || out == nullptr || capacity < 1) return ZMCLI_UDS_RESOLVE_FAILED;
    // A failed auto-load is ignored here. The hex paths below still work without a database.
    if (!g_uds_db_loaded) ensure_uds_loaded();
    // One byte of room beyond the capacity tells a request that fits from
    // one that would have been cut.
    std::vector<uint8_t> buf(static_cast<size_t>(capacity) + 1);
    const int room = capacity + 1;
    int n = ZMCLI_UDS_RESOLVE_FAILED;
    // A two-hex-digit first word makes every word raw hex. Example: "22" "F1" "90" is joined to
    // "22 F1 90", which gives 3 bytes. A null entry in rest becomes an empty word.
    if (std::strlen(first) == 2 && is_hex(first[0]) && is_hex(first[1])) {
        std::string joined(first);
        for (int i = 0; i < rest_count; i++) {
            joined += ' ';
            joined += rest[i] != nullptr ? rest[i] : "";
        }
        n = zmcli_parse_hex_bytes(joined.c_str(), buf.data(), room);
    } else if (g_uds_db_loaded && rest_count > 0 &&
               (n = zmcli_uds_lookup_function(first, rest, rest_count, buf.data(), room)) >= 0) {
    } else if (g_uds_db_loaded && rest_count == 0 &&
               (n = zmcli_uds_lookup_function(first, nullptr, 0, buf.data(), room)) >= 0) {
    } else {
        // Reached for names that match no function, or when no database is loaded. lookup_word may
        // still parse the word as hex or match a request name.
        n = zmcli_uds_lookup_word(first, buf.data(), room);
    }
    if (n < 0) return ZMCLI_UDS_RESOLVE_FAILED;
    // Example: with capacity 4095, a request that fills all 4096 buffer bytes is reported as too
    // long instead of being silently cut to 4095.
    if (n > capacity) return ZMCLI_UDS_RESOLVE_TOO_LONG;
    std::memcpy(out, buf.data(), static_cast<size_t>(n));
    return n;
}

// Returns 0 or -1 and writes a message to error on failure. When asked, it sets bit 7 of the
// subfunction byte. It then reports whether that bit is set, including when the user already wrote
// it in the hex, for example 3E 80.
int zmcli_uds_prepare_suppression(uint8_t* request, int length, int requested, int* suppressed, char* error,
                                  size_t error_size) {
    if (suppressed != nullptr) *suppressed = 0;
    if (request == nullptr || length < 1) {
        std::snprintf(error, error_size, "UDS request is empty");
        return -1;
    }
    // Services whose second byte is a subfunction that can carry the suppress bit. For any other
    // service the bit is never set or reported.
    static const uint8_t kSuppressible[] = {0x10, 0x11, 0x19, 0x27, 0x28, 0x29, 0x2C,
                                            0x31, 0x3E, 0x83, 0x85, 0x86, 0x87};
    const bool has_sub =
        std::find(std::begin(kSuppressible), std::end(kSuppressible), request[0]) != std::end(kSuppressible);
    if (requested) {
        if (!has_sub || length < 2) {
            std::snprintf(error, error_size, "service 0x%02X has no suppressible subfunction byte", request[0]);
            return -1;
        }
        // Example: 10 03 becomes 10 83 and suppressed=1. Asking for suppression on 22 F1 90 fails
        // instead, because 0x22 is not in the list.
        request[1] |= 0x80;
    }
    if (suppressed != nullptr) *suppressed = has_sub && length >= 2 && (request[1] & 0x80) ? 1 : 0;
    return 0;
}

// *length holds the buffer's capacity on entry and the final answer's length on return. It stays 0
// when no final answer fits. Negative answers with NRC 0x78 for this sid are skipped and counted.
// Example: 7F 22 78, 7F 22 78, then 62 F1 90 gives pending=2 and a 3-byte answer.
ZM_StatusTypeDef zmcli_uds_receive_final(ZMCLI_IsotpLink* link, uint8_t sid, uint8_t* buffer, size_t* length,
                                         int32_t timeout_ms, int* pending) {
    const size_t capacity = *length;
    *length = 0;
    if (pending != nullptr) *pending = 0;
    std::vector<uint8_t> rx(kRxBuffer);
    const uint64_t start = zm::platform::monotonic_ms();
    int busy = 0;
    for (int reads = 0; reads < kPendingReads; reads++) {
        // n is reset before each read because the receive call replaces it with the length
        // actually received.
        size_t n = rx.size();
        const ZM_StatusTypeDef st = zmcli_isotp_link_receive(link, rx.data(), &n, timeout_ms);
        // Silence after a response-pending answer: the ECU never finished.
        if (st != ZM_ERROR_OK) return st;
        // A 0x78 answer that names a different service does not count as pending. It is returned
        // as the final answer.
        if (n >= 3 && rx[0] == 0x7F && rx[1] == sid && rx[2] == 0x78) {
            busy++;
            if (pending != nullptr) *pending = busy;
            // The time limit is checked only after a pending answer, so it can end the wait early.
            // Otherwise the loop runs until the read budget is used up.
            if (zm::platform::monotonic_ms() - start > kPendingBudgetMs) break;
            continue;
        }
        // An answer larger than the caller's buffer is dropped. The status is still OK but *length
        // stays 0, so the caller sees no response.
        if (n <= capacity) {
            std::memcpy(buffer, rx.data(), n);
            *length = n;
        }
        return ZM_ERROR_OK;
    }
    // Still busy when the reads or the time ran out: a timeout of the pending
    // sequence, never the 0x78 answer as if it were the final one.
    return ZM_ERROR_BUSTIMEOUT;
}

// The per-read timeout is fixed at 5000 ms, and the pending count is not returned.
ZM_StatusTypeDef read_isotp_with_pending(ZMCLI_IsotpLink* link, uint8_t sid, uint8_t* buffer, size_t* length) {
    return zmcli_uds_receive_final(link, sid, buffer, length, 5000);
}

void zmcli_uds_pending_text(int pending, char* out, size_t size) {
    // Example: pending=1 gives "…1 response-pending answer", and pending=3 gives "…3
    // response-pending answers".
    std::snprintf(out, size, "ECU still busy after %d response-pending answer%s", pending, pending == 1 ? "" : "s");
}

// Resolves the request bytes from --data or from the words, applies suppression, and then either
// prints them (dry-run) or sends them. Exit status 0 means a positive answer, or a suppressed
// request that got no answer.
int zmcli_uds_request(int argc, char** argv) {
    std::vector<const char*> words;
    for (int i = 0; i < argc; i++) {
        const char* w = argv[i];
        // Options are skipped. A listed option written without '=' also skips its value word.
        // "--timeout=500" is one word and does not match the list exactly, so nothing else is
        // skipped.
        if (w[0] == '-') {
            if (consumes_next(w) && i + 1 < argc) i++;
            continue;
        }
        // These two flags are accepted as bare words too, so they must not be taken as request
        // words.
        if (std::strcmp(w, "suppress-positive-response") == 0 || std::strcmp(w, "dry-run") == 0) continue;
        words.push_back(w);
    }
    ZMCLI_UdsSession& s = g_uds_session;
    // The overrides must run before the check, so that options alone can supply a complete
    // endpoint.
    if (apply_uds_session_cli_overrides(argc, argv) != 0) return 1;
    if (require_uds_session() != 0) return 1;
    long timeout = 5000;
    const char* timeout_text = zmcli_get_option(argc, argv, "timeout");
    if (timeout_text != nullptr && !parse_ms("--timeout", timeout_text, 1, 600000, &timeout)) {
        zmcli_print_error("Invalid --timeout '%s': expected milliseconds 1-600000", timeout_text);
        return 1;
    }
    const char* data = zmcli_get_option(argc, argv, "data");
    if (words.empty() && data == nullptr) {
        zmcli_print_error("usage: uds request <SERVICE_OR_HEX> [PARAMS...]");
        return 1;
    }
    if (!words.empty() && data != nullptr) {
        zmcli_print_error("--data cannot be combined with positional request bytes");
        return 1;
    }
    // One byte beyond the limit lets --data that is too long be detected instead of being cut to
    // size.
    std::vector<uint8_t> req(ZMCLI_UDS_MAX_REQUEST_BYTES + 1);
    int n;
    if (data != nullptr) {
        n = zmcli_parse_hex_bytes(data, req.data(), static_cast<int>(req.size()));
        if (n > ZMCLI_UDS_MAX_REQUEST_BYTES) n = ZMCLI_UDS_RESOLVE_TOO_LONG;
    } else {
        n = zmcli_uds_resolve_request(words[0], words.data() + 1, static_cast<int>(words.size()) - 1, req.data(),
                                      ZMCLI_UDS_MAX_REQUEST_BYTES);
    }
    if (n == ZMCLI_UDS_RESOLVE_TOO_LONG) {
        zmcli_print_error("UDS request is longer than %d bytes (one ISO-TP message); nothing was sent",
                          ZMCLI_UDS_MAX_REQUEST_BYTES);
        return 1;
    }
    // Zero bytes, for example a function whose only arguments are "auto", is treated like an
    // unknown service.
    if (n < 1) {
        zmcli_print_error("Unknown service or invalid data: %s", data != nullptr ? data : words[0]);
        return 1;
    }
    int suppressed = 0;
    char err[128];
    // Suppression changes req in place before the dry-run, so the dry-run shows exactly the bytes
    // that would be sent.
    if (zmcli_uds_prepare_suppression(req.data(), n, has_word_flag(argc, argv, "suppress-positive-response"),
                                      &suppressed, err, sizeof err) != 0) {
        zmcli_print_error("--suppress-positive-response is invalid: %s", err);
        return 1;
    }
    const char* supp = suppressed ? "true" : "false";
    if (has_word_flag(argc, argv, "dry-run")) {
        if (zmcli_format_is_json()) {
            std::printf("{\"status\":\"ok\",\"dry_run\":true,\"req_bytes\":%d,\"suppress_positive_response\":%s,"
                        "\"request\":\"",
                        n, supp);
            print_hex(req.data(), static_cast<size_t>(n), "%02X");
            std::fputs("\"}\n", stdout);
        } else {
            std::printf("DRY-RUN (%d bytes): ", n);
            print_hex(req.data(), static_cast<size_t>(n), "%02X ");
            std::fputs("\n", stdout);
        }
        return 0;
    }

    UdsLink ul;
    if (!ul.open(s, "standalone-uds-request")) return 1;
    // In verbose mode the library's log level is raised and the ISO-TP parameters are printed to
    // stderr.
    if (g_config.verbose) {
        ZM_SetLogLevel(4);
        std::fprintf(stderr,
                     "UDS ISOTP: ch=%s reqid=0x%X respid=0x%X padding=%d padval=0x%02X testerTimeout.b=%d "
                     "ecuTimeout.b=%d reqlen=%d timeout=%d\n",
                     s.channel, s.request_id, s.response_id, ul.cfg.padding_enabled, ul.cfg.padding_byte,
                     ul.cfg.tester_timeout_b, ul.cfg.ecu_timeout_b, n, static_cast<int>(timeout));
    }
    ZM_StatusTypeDef st = zmcli_isotp_link_send(&ul.link, req.data(), static_cast<size_t>(n), static_cast<int32_t>(timeout));
    if (st != ZM_ERROR_OK) {
        zmcli_print_error("UDS request send failed: %s (%s)", zmcli_status_to_string(st), zmcli_isotp_link_error(&ul.link));
        return 1;
    }
    if (g_config.verbose) std::fprintf(stderr, "UDS ISOTP TX OK (%d bytes), waiting for response...\n", n);
    std::vector<uint8_t> resp(kRxBuffer);
    size_t rlen = resp.size();
    int pending = 0;
    // req[0] is passed so that only response-pending answers naming this service are skipped.
    st = zmcli_uds_receive_final(&ul.link, req[0], resp.data(), &rlen, static_cast<int32_t>(timeout), &pending);
    // Pending answers followed by nothing is reported as its own failure, with exit status 1 even
    // for a suppressed request.
    if (rlen == 0 && pending > 0) {
        // The ECU took the request and never finished: neither an answer nor
        // silence, whatever the suppression bit says.
        char busy[96];
        zmcli_uds_pending_text(pending, busy, sizeof busy);
        if (zmcli_format_is_json()) {
            std::printf("{\"status\":\"error\",\"state\":\"pending_timeout\",\"req_bytes\":%d,\"resp_bytes\":0,"
                        "\"response_received\":false,\"pending_responses\":%d,\"suppress_positive_response\":%s,"
                        "\"request\":\"",
                        n, pending, supp);
            print_hex(req.data(), static_cast<size_t>(n), "%02X");
            std::printf("\",\"transport_status\":\"%s\",\"error\":\"%s\"}\n", zmcli_status_to_string(st), busy);
        } else {
            std::printf("UDS request sent %d bytes, no final response: %s (%s)\n", n, busy, zmcli_status_to_string(st));
        }
        return 1;
    }
    // With no answer at all, the outcome depends on suppression. A suppressed request expects
    // silence (exit status 0), and any other request reports no_response (exit status 1).
    if (rlen == 0) {
        if (zmcli_format_is_json()) {
            std::printf("{\"status\":\"%s\",\"state\":\"%s\",\"req_bytes\":%d,\"resp_bytes\":0,"
                        "\"response_received\":false,\"suppress_positive_response\":%s,\"request\":\"",
                        suppressed ? "ok" : "error", suppressed ? "response_suppressed" : "no_response", n, supp);
            print_hex(req.data(), static_cast<size_t>(n), "%02X");
            std::printf("\",\"transport_status\":\"%s\"}\n", zmcli_status_to_string(st));
        } else if (suppressed) {
            std::printf("TX (%d bytes) sent; no positive response expected: ", n);
            for (int i = 0; i < n; i++) std::printf(i ? " %02X" : "%02X", req[static_cast<size_t>(i)]);
            std::fputs("\n", stdout);
        } else {
            std::printf("UDS request sent %d bytes, no response (%s)\n", n, zmcli_status_to_string(st));
        }
        return suppressed ? 0 : 1;
    }
    // rlen is at least 1 here, so resp[0] holds real data. The NRC fields are printed only when
    // the answer also carries the service and code bytes.
    const bool negative = resp[0] == 0x7F;
    const unsigned rn = static_cast<unsigned>(rlen);
    if (zmcli_format_is_json()) {
        std::printf("{\"status\":\"%s\",\"state\":\"%s\",\"req_bytes\":%d,\"resp_bytes\":%u,\"response_received\":true,"
                    "\"suppress_positive_response\":%s,\"request\":\"",
                    negative ? "error" : "ok", negative ? "negative_response" : "positive_response", n, rn, supp);
        print_hex(req.data(), static_cast<size_t>(n), "%02X");
        std::fputs("\",\"response\":\"", stdout);
        print_hex(resp.data(), rlen, "%02X");
        std::fputs("\"", stdout);
        if (negative && rlen > 2) std::printf(",\"nrc_service\":\"0x%02X\",\"nrc\":\"0x%02X\"", resp[1], resp[2]);
        std::fputs("}\n", stdout);
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        std::printf("direction,bytes,data\nTX,%d,", n);
        print_hex(req.data(), static_cast<size_t>(n), "%02X ");
        std::printf("\nRX,%u,", rn);
        print_hex(resp.data(), rlen, "%02X ");
        std::fputs("\n", stdout);
    } else {
        std::printf("TX (%d bytes): ", n);
        print_hex(req.data(), static_cast<size_t>(n), "%02X ");
        std::printf("\nRX (%u bytes): ", rn);
        print_hex(resp.data(), rlen, "%02X ");
        std::fputs("\n", stdout);
        if (negative && rlen > 2) std::printf("Negative response: service=0x%02X, NRC=0x%02X\n", resp[1], resp[2]);
    }
    return negative ? 1 : 0;
}

// ---- discovery ------------------------------------------------------------------------------

namespace {

// One responding CAN ID. sid holds the response service byte, or 0x7F for a negative answer.
// responses counts the probes this ID answered. last_probe makes each probe count only once per
// ID.
struct Responder {
    uint32_t id;
    uint8_t sid;
    int nrc; // -1 = positive
    int responses;
    int last_probe;
};

} // namespace


// Sends the same UDS single frame to the functional ID 0x7DF once per probe and collects 11-bit
// responders for each probe's time window. Responders that answered every probe are reported as
// correlated. Returns 0 even when none is found.
int zmcli_uds_discover(int argc, char** argv) {
    const char* channel = zmcli_get_option(argc, argv, "channel");
    if (zmcli_get_option(argc, argv, "tres") != nullptr || zmcli_has_flag(argc, argv, "tres")) {
        zmcli_print_error("--tres was removed; use --termination");
        return 1;
    }
    if (channel == nullptr) {
        zmcli_print_error("--channel is required");
        return 1;
    }
    // Transmitting to 0x7DF needs an explicit --allow-functional flag.
    if (!has_word_flag(argc, argv, "allow-functional")) {
        zmcli_print_error(
            "Functional UDS discovery transmits to 0x7DF; rerun with --allow-functional after user authorization");
        return 1;
    }
    long timeout = 1500, probes = 3;
    const char* t = zmcli_get_option(argc, argv, "timeout");
    // The per-probe window is 100 to 5000 ms (default 1500). --probes is 2 to 10 (default 3),
    // parsed with the same decimal rules.
    if (t != nullptr && !parse_ms("--timeout", t, 100, 5000, &timeout)) {
        zmcli_print_error("--timeout must be 100-5000 milliseconds");
        return 1;
    }
    const char* p = zmcli_get_option(argc, argv, "probes");
    if (p != nullptr && !parse_ms("--probes", p, 2, 10, &probes)) {
        zmcli_print_error("--probes must be 2-10");
        return 1;
    }
    // The default request is TesterPresent with subfunction 00.
    uint8_t uds[64] = {0x3E, 0x00};
    int ulen = 2;
    const char* data = zmcli_get_option(argc, argv, "data");
    if (data != nullptr) {
        // A single frame carries at most 7 UDS bytes, so longer --data is cut to its first 7 bytes
        // without an error. A failed parse gives a count below 1, which is rejected.
        ulen = std::min(zmcli_parse_hex_bytes(data, uds, sizeof uds), 7);
        if (ulen < 1) {
            zmcli_print_error("--data must contain 1-7 UDS bytes");
            return 1;
        }
    }
    // The dry-run returns before the daemon check, so it works while the daemon runs.
    if (has_word_flag(argc, argv, "dry-run")) {
        if (zmcli_format_is_json()) {
            std::fputs("{\"status\":\"ok\",\"dry_run\":true,\"channel\":\"", stdout);
            zmcli_print_json_string(channel);
            std::printf("\",\"functional_request_id\":\"0x7DF\",\"service_id\":\"0x%02X\",\"uds_length\":%d,"
                        "\"probes\":%ld,\"timeout_ms_per_probe\":%ld}\n",
                        uds[0], ulen, probes, timeout);
        } else {
            std::printf("DRY-RUN: channel=%s ID=0x7DF UDS=", channel);
            for (int i = 0; i < ulen; i++) std::printf(i ? " %02X" : "%02X", uds[i]);
            std::printf(" probes=%ld timeout=%ldms/probe\n", probes, timeout);
        }
        return 0;
    }
    // The daemon check runs before the channel is opened.
    if (zmcli_daemon_link_answers()) {
        zmcli_print_error("uds discover requires exclusive hardware access; stop the daemon first");
        return 1;
    }
    const char* nb = zmcli_get_option(argc, argv, "nbitrate");
    const char* db = zmcli_get_option(argc, argv, "dbitrate");
    const char* term = zmcli_get_option(argc, argv, "termination");
    uint16_t termination = ZM_TERMINATION_120;
    if (term != nullptr) {
        // "120" and "auto" select 120 ohms, "60" selects 60 ohms, and "off" or "disable" turn
        // termination off. Other text goes through strtol, so "abc" or "90" also turn termination
        // off.
        if (std::strcmp(term, "120") == 0 || std::strcmp(term, "auto") == 0) termination = ZM_TERMINATION_120;
        else if (std::strcmp(term, "60") == 0) termination = ZM_TERMINATION_60;
        else if (std::strcmp(term, "off") == 0 || std::strcmp(term, "disable") == 0) termination = ZM_TERMINATION_OFF;
        else {
            long v = std::strtol(term, nullptr, 10);
            termination = v == 120 ? ZM_TERMINATION_120 : v == 60 ? ZM_TERMINATION_60 : ZM_TERMINATION_OFF;
        }
    }
    char bitrate[64];
    // Missing rates default to "500/2000", and the two parts are joined with '/'.
    std::snprintf(bitrate, sizeof bitrate, "%s/%s", nb != nullptr ? nb : "500", db != nullptr ? db : "2000");
    ZM_ChannelInfoTypeDef info;
    ZM_ChannelHandle ch = zmcli_open_can_channel_ex(channel, bitrate, ZM_CAN_MODE_NORMAL, termination, &info);
    if (ch == nullptr) {
        zmcli_print_error("Failed to open channel %s", channel);
        return 1;
    }
    ZM_NotificationHandle note{};
    ZM_StatusTypeDef st = ZM_GetNotification(ch, &note);
    if (st != ZM_ERROR_OK) {
        ZM_Close(ch);
        zmcli_print_error("ZM_GetNotification failed: %s", zmcli_status_to_string(st));
        return 1;
    }
    ZM_DataTypeDef rec;
    // Records already queued are drained so that frames from before the first probe are not
    // counted as answers.
    while (ZM_Read(ch, &rec) == ZM_ERROR_OK) {
    }

    const uint8_t sid = uds[0];
    Responder table[32];
    int count = 0;
    for (int probe = 0; probe < probes; probe++) {
        // The message is zero-initialised, so payload bytes after the request are sent as 00.
        ZM_CanMessageTypeDef m{};
        m.id.value = ZM_CanIdEncode(0x7DF, 0);
        // DLC 8 with no FD bits set gives a classic 8-byte frame.
        m.ctrl.value = 8;
        // ISO-TP single-frame PCI byte: high nibble 0, low nibble the length. Example: 3E 00 is
        // sent as 02 3E 00 00 00 00 00 00.
        m.payload[0] = static_cast<uint8_t>(ulen);
        std::memcpy(m.payload + 1, uds, static_cast<size_t>(ulen));
        st = ZM_WriteCanMessage(ch, &m, -1, 1000, nullptr);
        if (st != ZM_ERROR_OK) {
            ZM_Close(ch);
            zmcli_print_error("Functional UDS probe %d/%ld failed: %s", probe + 1, probes, zmcli_status_to_string(st));
            return 1;
        }
        const uint64_t start = zm::platform::monotonic_ms();
        while (true) {
            const uint64_t elapsed = zm::platform::monotonic_ms() - start;
            if (elapsed >= static_cast<uint64_t>(timeout)) break;
            // Waits in slices of at most 100 ms, so the window end is checked again even without
            // traffic.
            ZM_WaitForNotifications(&note, 1, static_cast<int32_t>(std::min<uint64_t>(100, timeout - elapsed)));
            while (ZM_Read(ch, &rec) == ZM_ERROR_OK) {
                // Non-CAN records and the echoes of this tool's own frames are skipped.
                if ((rec.type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN || (rec.type & ZM_DATA_FLAG_ECHO)) continue;
                const ZM_CanMessageTypeDef& c = rec.payload.can;
                // Responders are 11-bit only. Frames with extended IDs are skipped.
                if (c.ctrl.value & ZM_CAN_CTRL_IDE) continue;
                const uint32_t id = ZM_CanIdDecode(c.id.value, 0);
                const unsigned code = c.ctrl.value & 0xF;
                // The functional ID itself and frames of 2 bytes or fewer cannot be answers here.
                if (id == 0x7DF || code <= 2) continue;
                // ZM_DLC_LENGTHS maps the DLC code to its byte count.
                const unsigned len = ZM_DLC_LENGTHS[code];
                const uint8_t* d = c.payload;
                int nrc = -1;
                bool hit = false;
                // A first frame (PCI nibble 1) has two PCI bytes, so the response service sits in
                // d[2]. len >= 4 makes sure that byte was received.
                if ((d[0] >> 4) == 1 && len >= 4 && d[2] == static_cast<uint8_t>(sid + 0x40)) {
                    hit = true;
                } else if ((d[0] >> 4) == 0) {
                    const unsigned l = d[0] & 0x0F;
                    // The single-frame length must be nonzero and must fit in the frame after the
                    // PCI byte.
                    if (l >= 1 && l < len) {
                        if (d[1] == static_cast<uint8_t>(sid + 0x40)) {
                            // For TesterPresent with a subfunction, the answer must also echo that
                            // subfunction without the suppress bit. Example: for request 3E 00,
                            // the answer 02 7E 00 is a hit and 01 7E is not. For other services,
                            // any positive service byte is a hit.
                            hit = !(sid == 0x3E && ulen > 1) || (l > 1 && d[2] == (uds[1] & 0x7F));
                        } else if (d[1] == 0x7F && l >= 3 && d[2] == sid) {
                            hit = true;
                            nrc = d[3];
                        }
                    }
                }
                if (!hit) continue;
                int k = 0;
                while (k < count && table[k].id != id) k++;
                if (k == count) {
                    // At most 32 distinct IDs are tracked. Frames from later new IDs are ignored.
                    if (count == 32) continue;
                    // The stored sid is 0x7F for a negative answer. Otherwise it is the positive
                    // service byte, taken from d[2] for a first frame or d[1] for a single frame.
                    table[count++] = Responder{id, nrc >= 0 ? static_cast<uint8_t>(0x7F) : d[(d[0] >> 4) == 1 ? 2 : 1],
                                               nrc, 0, -1};
                }
                // Several frames from one ID within one probe window count as one response.
                if (table[k].last_probe != probe) {
                    table[k].last_probe = probe;
                    table[k].responses++;
                }
            }
        }
    }
    ZM_Close(ch);

    int correlated = 0;
    // Only IDs that answered every probe count as correlated. Example: with 3 probes, an ID that
    // answered probes 1 and 3 has responses=2 and is listed as partial.
    for (int k = 0; k < count; k++)
        if (table[k].responses >= probes) correlated++;
    if (zmcli_format_is_json()) {
        // "ok" means exactly one correlated responder and "needs_selection" means more than one.
        // The tool never picks one of several.
        const char* status = correlated == 1 ? "ok" : correlated > 1 ? "needs_selection" : "not_found";
        const char* multi = correlated > 1 ? "true" : "false";
        std::printf("{\"status\":\"%s\",\"functional_request_id\":\"0x7DF\",\"probes_sent\":%ld,\"count\":%d,"
                    "\"multiple\":%s,\"selection_required\":%s,\"responders\":[",
                    status, probes, correlated, multi, multi);
        int first = 1;
        for (int k = 0; k < count; k++) {
            const Responder& r = table[k];
            if (r.responses < probes) continue;
            // The physical request ID is inferred as the response ID minus 8. Example: 0x7E8 gives
            // 0x7E0.
            std::printf("%s{\"response_id\":\"0x%03X\",\"inferred_physical_request_id\":\"0x%03X\",\"response_sid\":"
                        "\"0x%02X\",\"responses\":%d,\"correlated\":true",
                        first ? "" : ",", r.id, r.id - 8, r.sid, r.responses);
            if (r.nrc >= 0) std::printf(",\"nrc\":\"0x%02X\"", r.nrc);
            std::fputs("}", stdout);
            first = 0;
        }
        std::fputs("],\"partial_responses\":[", stdout);
        first = 1;
        for (int k = 0; k < count; k++) {
            if (table[k].responses >= probes) continue;
            std::printf("%s{\"response_id\":\"0x%03X\",\"responses\":%d}", first ? "" : ",", table[k].id,
                        table[k].responses);
            first = 0;
        }
        std::fputs("]}\n", stdout);
    } else {
        std::printf("Functional UDS discovery found %d correlated responder(s) from %ld probes:\n", correlated, probes);
        for (int k = 0; k < count; k++) {
            const Responder& r = table[k];
            if (r.responses < probes) continue;
            std::printf("  response=0x%03X, inferred physical request=0x%03X, SID=0x%02X (%d/%ld responses)%s\n", r.id,
                        r.id - 8, r.sid, r.responses, probes, r.nrc >= 0 ? " (negative response)" : "");
        }
        if (correlated > 1)
            std::fputs("Multiple ECUs responded. Ask the user to select a response ID; do not auto-select.\n", stdout);
    }
    return 0;
}

// ---- DTC services ------------------------------------------------------------------------------

int zmcli_uds_dtc_action_from_text(const char* word) {
    // Returns a subfunction code, ZMCLI_UDS_DTC_CLEAR, or -1. Names are matched exactly. Any other
    // word must be a number from 1 to 21 (0x15).
    if (word == nullptr) return -1;
    static const struct {
        const char* name;
        int code;
    } kNames[] = {{"count", 0x01},    {"active", 0x02},   {"snapshot-id", 0x03}, {"snapshot", 0x04},
                  {"extended", 0x06}, {"supported", 0x0A}, {"clear", ZMCLI_UDS_DTC_CLEAR}};
    for (const auto& n : kNames)
        if (std::strcmp(word, n.name) == 0) return n.code;
    uint32_t v = 0;
    // The number rules follow zmcli_uds_parse_number with decimal as the default. Example: "4"
    // gives 4, "0x0A" gives 10, and "a" also gives 10 because a hex letter switches the base. "0"
    // is refused. Numbers missing from the builder's switch are rejected later, when the request
    // is built.
    if (zmcli_uds_parse_number(word, 21, 0, &v) == 0 && v >= 1) return static_cast<int>(v);
    return -1;
}

// Unnamed codes print as "numeric", matching the default branch of the DTC output.
const char* zmcli_uds_dtc_action_name(int action) {
    switch (action) {
    case 0x01: return "count";
    case 0x02: return "active";
    case 0x03: return "snapshot-id";
    case 0x04: return "snapshot";
    case 0x06: return "extended";
    case 0x0A: return "supported";
    case ZMCLI_UDS_DTC_CLEAR: return "clear";
    default: return "numeric";
    }
}

// Returns 0 and stores the value, or -1. A 0x prefix, hex_default, or any hex letter selects base
// 16. Example: "10" is 10 with hex_default 0 and 16 with hex_default 1. "1F" is 31 either way.
// "0x" alone and signed text fail.
int zmcli_uds_parse_number(const char* text, uint32_t max, int hex_default, uint32_t* out) {
    if (text == nullptr || text[0] == '\0' || text[0] == '-' || text[0] == '+') return -1;
    int base = 10;
    const char* digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
    } else if (hex_default || std::strpbrk(text, "abcdefABCDEF") != nullptr) {
        base = 16;
    }
    if (digits[0] == '\0') return -1;
    // Every character is checked explicitly because strtoull would accept leading whitespace, and
    // in base 16 another 0x prefix.
    for (const char* q = digits; *q; q++)
        if (base == 16 ? !is_hex(*q) : !std::isdigit(static_cast<unsigned char>(*q))) return -1;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(digits, &end, base);
    // The value is compared before narrowing, so anything above max, including values beyond 32
    // bits, is refused.
    if (errno != 0 || *end != '\0' || v > max) return -1;
    *out = static_cast<uint32_t>(v);
    return 0;
}

int zmcli_uds_dtc_build_request(int action, uint8_t mask, uint32_t dtc, int dtc_given, uint8_t record,
                                int record_given, uint32_t group, uint8_t* out, int capacity, char* error,
                                size_t error_size) {
    // Six bytes is the longest request built here, so every branch below can write without
    // checking again.
    if (capacity < 6) {
        std::snprintf(error, error_size, "DTC request buffer is too small");
        return -1;
    }
    // Clear is service 0x14 with a 3-byte group, most significant byte first. Example: group
    // 0xFFFFFF gives 14 FF FF FF.
    if (action == ZMCLI_UDS_DTC_CLEAR) {
        if (group > 0xFFFFFF) {
            std::snprintf(error, error_size, "--group must be a 24-bit value");
            return -1;
        }
        out[0] = 0x14;
        out[1] = static_cast<uint8_t>(group >> 16);
        out[2] = static_cast<uint8_t>(group >> 8);
        out[3] = static_cast<uint8_t>(group);
        return 4;
    }
    out[0] = 0x19;
    out[1] = static_cast<uint8_t>(action);
    switch (action) {
    case 0x01:
    case 0x02:
        // For subfunctions 0x01 and 0x02 the request is 19 xx mask. Example: active with mask 0xFF
        // gives 19 02 FF.
        out[2] = mask;
        return 3;
    case 0x03:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x14:
    case 0x15:
        // These subfunctions take no parameters, so the request is just 19 and the subfunction
        // byte.
        return 2;
    case 0x04:
    case 0x06:
        if (!dtc_given || !record_given) {
            std::snprintf(error, error_size, "DTC action requires --dtc=<24-bit> and --record=<byte>");
            return -1;
        }
        if (dtc > 0xFFFFFF) {
            std::snprintf(error, error_size, "--dtc must be a 24-bit value");
            return -1;
        }
        // Example: DTC 0x123456 with record 0xFF gives 19 04 12 34 56 FF.
        out[2] = static_cast<uint8_t>(dtc >> 16);
        out[3] = static_cast<uint8_t>(dtc >> 8);
        out[4] = static_cast<uint8_t>(dtc);
        out[5] = record;
        return 6;
    default:
        // Codes missing from the cases above, such as 0x05 or 0x07, are refused here.
        std::snprintf(error, error_size, "DTC subfunction 0x%02X is not implemented", action & 0xFF);
        return -1;
    }
}

// Fills out with the action, its parameters, the timeout and the built request bytes. Returns 0 or
// -1 and prints its own message. It does not touch the session or the hardware.
int zmcli_uds_dtc_parse(int argc, char** argv, ZMCLI_UdsDtcRequest* out) {
    *out = ZMCLI_UdsDtcRequest{};
    // The defaults are: all status bits for the mask, no DTC or record, and every group (0xFFFFFF)
    // for clear.
    uint32_t mask = 0xFF, dtc = 0, record = 0, group = 0xFFFFFF;
    out->timeout_ms = 5000;
    out->action = 0x02;
    // Only a first word that does not start with '-' names the action. Otherwise the action stays
    // "active" (0x02).
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '-') {
        out->action = zmcli_uds_dtc_action_from_text(argv[0]);
        if (out->action < 0) {
            zmcli_print_error("unknown DTC action '%s'", argv[0]);
            return -1;
        }
    }
    for (int i = 0; i < argc; i++)
        if (std::strcmp(argv[i], "--sub") == 0 || std::strncmp(argv[i], "--sub=", 6) == 0) {
            zmcli_print_error("--sub has been removed; use a named action or positional hex alias");
            return -1;
        }
    const char* t_mask = zmcli_get_option(argc, argv, "mask");
    const char* t_dtc = zmcli_get_option(argc, argv, "dtc");
    const char* t_record = zmcli_get_option(argc, argv, "record");
    const char* t_group = zmcli_get_option(argc, argv, "group");
    const char* t_timeout = zmcli_get_option(argc, argv, "timeout");
    if (t_mask != nullptr && zmcli_uds_parse_number(t_mask, 0xFF, 0, &mask) != 0) {
        zmcli_print_error("--mask must be a byte");
        return -1;
    }
    // DTCs and groups are read as hex by default. Example: --dtc=123456 means 0x123456, while
    // --mask=10 means 10.
    if (t_dtc != nullptr && zmcli_uds_parse_number(t_dtc, 0xFFFFFF, 1, &dtc) != 0) {
        zmcli_print_error("--dtc must be a 24-bit hexadecimal value");
        return -1;
    }
    if (t_record != nullptr && zmcli_uds_parse_number(t_record, 0xFF, 0, &record) != 0) {
        zmcli_print_error("--record must be a byte");
        return -1;
    }
    if (t_group != nullptr && zmcli_uds_parse_number(t_group, 0xFFFFFF, 1, &group) != 0) {
        zmcli_print_error("--group must be a 24-bit hexadecimal value");
        return -1;
    }
    if (t_timeout != nullptr) {
        uint32_t v = 0;
        if (zmcli_uds_parse_number(t_timeout, 0x7FFFFFFF, 0, &v) != 0 || v == 0 ||
            std::strpbrk(t_timeout, "xXabcdefABCDEF") != nullptr) {
            zmcli_print_error("--timeout must be a positive number of milliseconds");
            return -1;
        }
        out->timeout_ms = static_cast<int32_t>(v);
    }
    const int a = out->action;
    // Options that the chosen action would ignore are rejected instead of being dropped without
    // notice.
    if (t_mask != nullptr && a != 0x01 && a != 0x02) {
        zmcli_print_error("--mask is valid only for DTC active and count");
        return -1;
    }
    if ((t_dtc != nullptr || t_record != nullptr) && a != 0x04 && a != 0x06) {
        zmcli_print_error("--dtc and --record are valid only for DTC snapshot and extended");
        return -1;
    }
    if (t_group != nullptr && a != ZMCLI_UDS_DTC_CLEAR) {
        zmcli_print_error("--group is valid only for DTC clear");
        return -1;
    }
    // These are stored even when the action does not use them, for the output code to print.
    out->dtc = dtc;
    out->record = static_cast<uint8_t>(record);
    out->group = group;
    char err[128];
    int n = zmcli_uds_dtc_build_request(a, static_cast<uint8_t>(mask), dtc, t_dtc != nullptr, static_cast<uint8_t>(record),
                                        t_record != nullptr, group, out->request, sizeof out->request, err, sizeof err);
    if (n < 0) {
        zmcli_print_error("%s", err);
        return -1;
    }
    out->request_length = n;
    return 0;
}

// Checks options and builds the request only, without opening anything. Returns an exit status.
int zmcli_uds_dtc_validate(int argc, char** argv) {
    ZMCLI_UdsDtcRequest r;
    return zmcli_uds_dtc_parse(argc, argv, &r) == 0 ? 0 : 1;
}

// Bit 0 is named first. Example: 0x09 gives "testFailed|confirmed", and 0 gives "none". The result
// is truncated to fit out.
void zmcli_uds_dtc_status_flags(uint8_t status, char* out, size_t size) {
    static const char* const kBits[] = {"testFailed",           "testFailedThisCycle", "pending",
                                        "confirmed",            "notCompletedSinceClear", "failedSinceClear",
                                        "notCompletedThisCycle", "warningIndicator"};
    std::string s;
    for (int b = 0; b < 8; b++)
        if (status & (1u << b)) {
            if (!s.empty()) s += "|";
            s += kBits[b];
        }
    std::snprintf(out, size, "%s", s.empty() ? "none" : s.c_str());
}

namespace {

// One DTC exchange: send, then the final answer under the pending rule.
bool dtc_isotp_request(ZMCLI_IsotpLink* link, const uint8_t* req, int n, int32_t timeout, std::vector<uint8_t>& resp,
                       bool report) {
    // The buffer is sized to kRxBuffer so zmcli_uds_receive_final gets its full capacity. It is
    // then shrunk to the bytes actually received.
    resp.assign(kRxBuffer, 0);
    if (zmcli_isotp_link_send(link, req, static_cast<size_t>(n), timeout) != ZM_ERROR_OK) return false;
    size_t len = resp.size();
    int pending = 0;
    zmcli_uds_receive_final(link, req[0], resp.data(), &len, timeout, &pending);
    resp.resize(len);
    // No final answer, whether from silence, a transport error or an answer too large for the
    // buffer, returns false. With report set, a run of pending answers is also explained on
    // stderr.
    if (len == 0) {
        if (report && pending > 0) {
            char busy[96];
            zmcli_uds_pending_text(pending, busy, sizeof busy);
            std::fprintf(stderr, "%s\n", busy);
        }
        return false;
    }
    // A negative answer of at least three bytes is a failure. Its service and code are printed
    // only when report is set.
    if (len >= 3 && resp[0] == 0x7F) {
        if (report) std::fprintf(stderr, "Negative response: service=0x%02X NRC=0x%02X\n", resp[1], resp[2]);
        return false;
    }
    return true;
}

// Bytes from position 6 of a verbose extended (0x06) or snapshot (0x04) answer.
bool verbose_record(ZMCLI_IsotpLink* link, uint8_t sub, uint32_t code, int32_t timeout, std::vector<uint8_t>& data) {
    const uint8_t req[6] = {0x19, sub, static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 8),
                            static_cast<uint8_t>(code), 0xFF};
    std::vector<uint8_t> resp;
    data.clear();
    if (!dtc_isotp_request(link, req, 6, timeout, resp, false)) return false;
    if (resp.size() <= 6 || resp[0] != 0x59 || resp[1] != sub) return false;
    data.assign(resp.begin() + 6, resp.end());
    return true;
}

// Prints bytes as space-separated hex, starting at position from.
void print_bytes_text(const std::vector<uint8_t>& d, size_t from) {
    for (size_t i = from; i < d.size(); i++) std::printf("%02X ", d[i]);
}

} // namespace

int zmcli_uds_dtc(int argc, char** argv) {
    ZMCLI_UdsDtcRequest r;
    // Options are checked before the session and link, so a bad option never opens the channel.
    if (zmcli_uds_dtc_parse(argc, argv, &r) != 0) return 1;
    if (apply_uds_session_cli_overrides(argc, argv) != 0) return 1;
    if (require_uds_session() != 0) return 1;
    UdsLink ul;
    if (!ul.open(g_uds_session, "standalone-uds-dtc")) return 1;
    const char* name = zmcli_uds_dtc_action_name(r.action);
    std::vector<uint8_t> resp;
    if (!dtc_isotp_request(&ul.link, r.request, r.request_length, r.timeout_ms, resp, true)) {
        zmcli_print_error("DTC %s failed (no response or negative response)", name);
        return 1;
    }
    // The format is read from g_config directly, so any format other than JSON gets the text
    // output, CSV included.
    const bool json = g_config.format == ZMCLI_FORMAT_JSON;
    const size_t n = resp.size();
    if (r.action == ZMCLI_UDS_DTC_CLEAR) {
        // dtc_isotp_request returned true only with a non-empty answer, so resp[0] holds real
        // data.
        if (resp[0] != 0x54) {
            zmcli_print_error("Unexpected DTC clear response");
            return 1;
        }
        if (json) {
            std::printf("{\"status\":\"ok\",\"action\":\"clear\",\"group\":\"0x%06X\",\"response\":\"", r.group);
            print_hex(resp.data(), n, "%02X");
            std::fputs("\"}\n", stdout);
        } else {
            std::printf("DTC group 0x%06X clear: success (positive response 0x54)\n", r.group);
        }
        return 0;
    }
    // Every read answer must be 59 followed by the requested subfunction. The length check keeps
    // resp[1] inside the answer.
    if (n < 2 || resp[0] != 0x59 || resp[1] != static_cast<uint8_t>(r.action)) {
        zmcli_print_error("Unexpected DTC response");
        return 1;
    }
    switch (r.action) {
    case 0x04:
    case 0x06: {
        if (n < 6) {
            zmcli_print_error("Incomplete DTC %s response", name);
            return 1;
        }
        // The ECU must echo the requested DTC. Example: resp 59 04 12 34 56 2F … gives 0x123456,
        // with status 0x2F in resp[5].
        const uint32_t echoed = static_cast<uint32_t>(resp[2] << 16 | resp[3] << 8 | resp[4]);
        if (echoed != r.dtc) {
            zmcli_print_error("DTC response echoed 0x%06X, expected 0x%06X", echoed, r.dtc);
            return 1;
        }
        if (json) {
            std::printf("{\"status\":\"ok\",\"action\":\"%s\",\"dtc\":\"0x%06X\",\"dtc_status\":\"0x%02X\",\"record\":"
                        "\"0x%02X\",\"data\":\"",
                        name, r.dtc, resp[5], r.record);
            print_hex(resp.data() + 6, n - 6, "%02X");
            std::fputs("\"}\n", stdout);
        } else {
            std::printf("DTC 0x%06X status=0x%02X %s record 0x%02X: ", r.dtc, resp[5], name, r.record);
            print_bytes_text(resp, 6);
            std::fputs("\n", stdout);
        }
        return 0;
    }
    case 0x03: {
        // n >= 2 was checked above, so this cannot underflow. Each entry is 3 DTC bytes plus a
        // record number. Example: n=10 gives 2 entries.
        if ((n - 2) % 4 != 0) {
            zmcli_print_error("Incomplete DTC snapshot identification response");
            return 1;
        }
        const int count = static_cast<int>((n - 2) / 4);
        if (json) std::printf("{\"status\":\"ok\",\"action\":\"snapshot-id\",\"snapshot_count\":%d,\"snapshots\":[", count);
        else std::printf("DTC snapshot records: %d\n", count);
        for (int i = 0; i < count; i++) {
            const uint8_t* e = resp.data() + 2 + 4 * i;
            const uint32_t code = static_cast<uint32_t>(e[0] << 16 | e[1] << 8 | e[2]);
            if (json) std::printf("%s{\"dtc\":\"0x%06X\",\"record\":\"0x%02X\"}", i ? "," : "", code, e[3]);
            else std::printf("  DTC 0x%06X record=0x%02X\n", code, e[3]);
        }
        if (json) std::fputs("]}\n", stdout);
        return 0;
    }
    case 0x01: {
        // The count answer has a fixed layout: 59 01, availability mask, format, and a 2-byte
        // count.
        if (n != 6) {
            zmcli_print_error("DTC count response must contain availability mask, format, and 16-bit count");
            return 1;
        }
        const int count = resp[4] << 8 | resp[5];
        if (json)
            std::printf("{\"status\":\"ok\",\"action\":\"count\",\"avail_mask\":\"0x%02X\",\"dtc_format\":\"0x%02X\","
                        "\"dtc_count\":%d,\"dtcs\":[]}\n",
                        resp[2], resp[3], count);
        else
            std::printf("DTC Status Availability Mask: 0x%02X\nDTC Format Identifier: 0x%02X\nDTC Count: %d\n", resp[2],
                        resp[3], count);
        return 0;
    }
    case 0x02:
    case 0x0A: {
        // Three header bytes (59, subfunction, availability mask) followed by 4 bytes per DTC.
        // Example: n=11 gives 2 DTCs. An answer of 4 to 6 bytes is rejected.
        if (n < 3 || (n - 3) % 4 != 0) {
            zmcli_print_error("Incomplete DTC list response");
            return 1;
        }
        const int count = static_cast<int>((n - 3) / 4);
        if (json)
            std::printf("{\"status\":\"ok\",\"action\":\"%s\",\"avail_mask\":\"0x%02X\",\"dtc_count\":%d,\"dtcs\":[",
                        name, resp[2], count);
        else {
            std::printf("DTC Status Availability Mask: 0x%02X\nDTC Count: %d\n", resp[2], count);
            if (count == 0) std::fputs("No DTCs found.\n", stdout);
        }
        for (int i = 0; i < count; i++) {
            const uint8_t* e = resp.data() + 3 + 4 * i;
            const uint32_t code = static_cast<uint32_t>(e[0] << 16 | e[1] << 8 | e[2]);
            char flags[160];
            zmcli_uds_dtc_status_flags(e[3], flags, sizeof flags);
            std::vector<uint8_t> ext, snap;
            bool have_ext = false, have_snap = false;
            // In verbose mode each listed DTC costs two more exchanges on the same link, extended
            // data first and then snapshot data. Each uses the same timeout, so a long list can
            // take a long time. A failure in either only marks that data as unavailable.
            if (g_config.verbose) {
                have_ext = verbose_record(&ul.link, 0x06, code, r.timeout_ms, ext);
                have_snap = verbose_record(&ul.link, 0x04, code, r.timeout_ms, snap);
            }
            if (json) {
                std::printf("%s{\"code\":\"0x%06X\",\"status\":\"0x%02X\",\"flags\":\"%s\"", i ? "," : "", code, e[3],
                            flags);
                if (g_config.verbose) {
                    std::fputs(",\"extended\":", stdout);
                    if (have_ext) {
                        std::fputs("\"", stdout);
                        print_hex(ext.data(), ext.size(), "%02X");
                        std::fputs("\"", stdout);
                    } else {
                        std::fputs("null", stdout);
                    }
                    std::fputs(",\"snapshot\":", stdout);
                    if (have_snap) {
                        std::fputs("\"", stdout);
                        print_hex(snap.data(), snap.size(), "%02X");
                        std::fputs("\"", stdout);
                    } else {
                        std::fputs("null", stdout);
                    }
                }
                std::fputs("}", stdout);
            } else {
                std::printf("\nDTC #%d: 0x%06X  status=0x%02X  [%s]\n", i + 1, code, e[3], flags);
                if (g_config.verbose) {
                    if (have_ext) {
                        std::printf("  Extended records (%d bytes): ", static_cast<int>(ext.size()));
                        print_bytes_text(ext, 0);
                        std::fputs("\n", stdout);
                    } else {
                        std::fputs("  Extended data: not available\n", stdout);
                    }
                    if (have_snap) {
                        std::printf("  Snapshot records (%d bytes): ", static_cast<int>(snap.size()));
                        print_bytes_text(snap, 0);
                        std::fputs("\n", stdout);
                    } else {
                        std::fputs("  Snapshot data: not available\n", stdout);
                    }
                }
            }
        }
        if (json) std::fputs("]}\n", stdout);
        return 0;
    }
    default:
        // Numeric subfunctions without a parser of their own dump the raw answer.
        if (json) {
            std::printf("{\"status\":\"ok\",\"action\":\"numeric\",\"subfunction\":\"0x%02X\",\"response\":\"",
                        r.action & 0xFF);
            print_hex(resp.data(), n, "%02X");
            std::fputs("\"}\n", stdout);
        } else {
            std::printf("DTC response (%d bytes): ", static_cast<int>(n));
            print_bytes_text(resp, 0);
            std::fputs("\n", stdout);
        }
        return 0;
    }
}

// ---- TesterPresent ------------------------------------------------------------------------------

int zmcli_uds_present(int argc, char** argv) {
    long interval = 2000, count = 1, timeout = 1000;
    const char* t = zmcli_get_option(argc, argv, "interval");
    if (t != nullptr && !parse_ms("--interval", t, 1, 60000, &interval)) {
        zmcli_print_error("--interval must be 1..60000 ms");
        return 1;
    }
    t = zmcli_get_option(argc, argv, "count");
    if (t != nullptr && !parse_ms("--count", t, 1, 100000, &count)) {
        zmcli_print_error("--count must be 1..100000");
        return 1;
    }
    t = zmcli_get_option(argc, argv, "timeout");
    if (t != nullptr && !parse_ms("--timeout", t, 1, 60000, &timeout)) {
        zmcli_print_error("--timeout must be 1..60000 ms");
        return 1;
    }
    const bool suppress = has_word_flag(argc, argv, "suppress-positive-response");
    if (apply_uds_session_cli_overrides(argc, argv) != 0) return 1;
    if (require_uds_session() != 0) return 1;
    // The suppressed form sets bit 7 of the subfunction, and no answer is read for it.
    const uint8_t sub = suppress ? 0x80 : 0x00;
    const char* supp = suppress ? "true" : "false";
    if (has_word_flag(argc, argv, "dry-run")) {
        if (zmcli_format_is_json())
            std::printf("{\"status\":\"ok\",\"dry_run\":true,\"request\":\"3E%02X\",\"suppress_positive_response\":%s,"
                        "\"count\":%ld,\"interval_ms\":%ld,\"timeout_ms\":%ld}\n",
                        sub, supp, count, interval, timeout);
        else
            std::printf("DRY-RUN: TesterPresent 3E %02X, count=%ld, interval=%ldms, timeout=%ldms\n", sub, count,
                        interval, timeout);
        return 0;
    }
    UdsLink ul;
    if (!ul.open(g_uds_session, "standalone-uds-tester-present")) return 1;
    const uint8_t req[2] = {0x3E, sub};
    long sent = 0, responses = 0;
    ZM_StatusTypeDef last = ZM_ERROR_OK;
    bool ok = true;
    for (long i = 0; i < count; i++) {
        // The sleep happens only between sends, so count=1 sends at once. Example: count=3 with a
        // 2000 ms interval takes at least 4 s.
        if (i > 0) zm::platform::sleep_ms(static_cast<uint32_t>(interval));
        last = zmcli_isotp_link_send(&ul.link, req, 2, static_cast<int32_t>(timeout));
        if (last != ZM_ERROR_OK) {
            ok = false;
            break;
        }
        sent++;
        if (suppress) continue;
        uint8_t resp[16];
        size_t len = sizeof resp;
        // A plain receive is used here, not zmcli_uds_receive_final, so a response-pending answer
        // fails the round like any other unexpected answer.
        last = zmcli_isotp_link_receive(&ul.link, resp, &len, static_cast<int32_t>(timeout));
        // Only 7E 00 counts as a response. A negative answer, a short answer or a transport error
        // ends the loop.
        if (last != ZM_ERROR_OK || len < 2 || resp[0] != 0x7E || resp[1] != 0x00) {
            ok = false;
            break;
        }
        responses++;
    }
    if (zmcli_format_is_json()) {
        std::printf("{\"status\":\"%s\",\"state\":\"%s\",\"sent\":%ld,\"responses\":%ld,\"requested\":%ld,"
                    "\"interval_ms\":%ld,\"timeout_ms\":%ld,\"request\":\"3E%02X\",\"suppress_positive_response\":%s",
                    ok ? "ok" : "error", ok ? "completed" : "failed", sent, responses, count, interval, timeout, sub,
                    supp);
        // After a wrong-content answer, last is still the successful receive status, so the
        // transport status shown can be OK while the state is "failed".
        if (!ok) std::printf(",\"transport_status\":\"%s\"", zmcli_status_to_string(last));
        std::fputs("}\n", stdout);
        return ok ? 0 : 1;
    }
    if (!ok) {
        zmcli_print_error("TesterPresent failed after %ld/%ld sends and %ld responses: %s", sent, count, responses,
                          zmcli_status_to_string(last));
        return 1;
    }
    std::printf("TesterPresent: %ld/%ld sent, %ld response(s) (3E %02X, interval=%ldms)\n", sent, count, responses, sub,
                interval);
    return 0;
}
