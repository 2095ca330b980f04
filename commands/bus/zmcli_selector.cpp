/*
 * Turns user text into channel and device selectors, bit rates, CAN identifiers, hex bytes and
 * CSV/JSON text fragments, and resolves selectors against one ZM_Enumerate snapshot of up to 32
 * entries. Opening a channel runs in a fixed order: enumerate, parse the bit rate, parse the
 * selector, resolve it, call ZM_OpenEx, then install a receive filter. Parsers return 0 or -1 and
 * keep no state between calls. Several helpers print NOTE lines or diagnostics to stderr. Open and
 * lookup failures add a hint about which process holds the device, based on whether a daemon of
 * this user is running.
 */
#include "commands/bus/zmcli_selector.h"
#include "base/zmcli_daemon_link.h"

#include "base/zmcli.h"
#include "base/zmcli_json.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Empty text is rejected, so a bare "/" or a missing port never counts as a number.
bool all_digits(const char* s, std::size_t n) {
    if (n == 0) return false;
    for (std::size_t i = 0; i < n; i++)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Unlike all_digits, this returns true for n == 0; identity_kind calls it only with n of 12.
bool all_alnum(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; i++)
        if (!std::isalnum(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

bool all_xdigit(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; i++)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Port text after "/": non-empty, digits only, 0..7.
bool parse_port(const char* s, int32_t* port) {
    // The length cap and the value cap together accept "0".."7" and reject "8", "007x" and "0003".
    const std::size_t n = std::strlen(s);
    if (!all_digits(s, n) || n > 3) return false;
    const int v = std::atoi(s);
    if (v > 7) return false;
    *port = v;
    return true;
}

// Kind of the identity part before "/": 12 alphanumerics or 24 hex digits
// (UID), 4-6 digits (serial), else 0.
int32_t identity_kind(const char* s, std::size_t n, bool allow_sn) {
    // Twelve alphanumerics or 24 hex digits select a UID match. Four to six digits select a serial
    // match when allow_sn is set. Anything else returns -1, which callers treat as invalid.
    if (n == 12 && all_alnum(s, n)) return ZMCLI_SPEC_UID;
    if (n == 24 && all_xdigit(s, n)) return ZMCLI_SPEC_UID;
    if (allow_sn && n >= 4 && n <= 6 && all_digits(s, n)) return ZMCLI_SPEC_SN;
    return -1;
}

// Serials are compared case-sensitively against their printable or hex text, and UIDs
// case-insensitively.
bool entry_matches_identity(const ZM_ChannelInfoTypeDef& e, int32_t kind, const char* id) {
    if (kind == ZMCLI_SPEC_SN) {
        char sn[33];
        zmcli_sn_text(&e, sn);
        return std::strcmp(sn, id) == 0;
    }
    char uid[25];
    zmcli_uid_text(&e, uid);
    return strcasecmp(uid, id) == 0;
}

// One bit-rate value in kbit/s; *noted when the text was reinterpreted.
bool parse_rate_value(const char* text, int* kbps, bool* noted) {
    // Commas and underscores are dropped as digit grouping, and text of 64 bytes or more is
    // refused. "1,000,000" becomes 1000000, which has no unit and is above 10000, so it is read as
    // bps: 1000 kbps, with a NOTE.
    char buf[64];
    std::size_t n = 0;
    bool grouped = false;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == ',' || *p == '_') {
            grouped = true;
            continue;
        }
        if (n + 1 >= sizeof buf) return false;
        buf[n++] = *p;
    }
    buf[n] = '\0';
    if (n == 0 || std::isspace(static_cast<unsigned char>(buf[0]))) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(buf, &end);
    if (end == buf || errno != 0 || !(v > 0) || !std::isfinite(v)) return false;
    // A suffix longer than 15 characters is refused before any unit comparison.
    if (std::strlen(end) > 15) return false;
    bool big_plain = false;
    if (*end == '\0') {
        // A plain number up to 10000 is taken as kbit/s, and a larger one as bit/s, so "500" is
        // 500 kbps and "250000" is 250 kbps.
        if (v > 10000) {
            v /= 1000.0;
            big_plain = true;
        }
    } else if (strcasecmp(end, "k") == 0 || strcasecmp(end, "kbps") == 0) {
    } else if (strcasecmp(end, "m") == 0 || strcasecmp(end, "mbps") == 0) {
        v *= 1000.0;
    } else if (strcasecmp(end, "bps") == 0) {
        v /= 1000.0;
    } else {
        return false;
    }
    // The result must be a whole number of kbit/s in 1..65535 to fit the 16-bit fields. "500.5k"
    // is refused, while "1.5M" gives 1500.
    if (v < 1 || v > 65535) return false;
    const double r = std::round(v);
    if (std::fabs(v - r) > 0.000001) return false;
    *kbps = static_cast<int>(r);
    if (grouped || big_plain) {
        std::fprintf(stderr, "NOTE: bitrate '%s' interpreted as %d kbps (%d bps).\n", text, *kbps, *kbps * 1000);
        *noted = true;
    }
    return true;
}

} // namespace

void zmcli_sn_text(const ZM_ChannelInfoTypeDef* info, char out[33]) {
    std::size_t n = 0;
    while (n < sizeof info->sn && info->sn[n] != '\0') n++;
    bool printable = true;
    for (std::size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(info->sn[i]);
        if (c < 0x20 || c > 0x7E) printable = false;
    }
    if (printable) {
        std::memcpy(out, info->sn, n);
        out[n] = '\0';
        return;
    }
    for (std::size_t i = 0; i < n; i++) std::snprintf(out + 2 * i, 3, "%02X", static_cast<unsigned char>(info->sn[i]));
    out[2 * n] = '\0';
}

void zmcli_uid_text(const ZM_ChannelInfoTypeDef* info, char out[25]) {
    bool printable = true, zero = true;
    for (std::size_t i = 0; i < sizeof info->uid; i++) {
        const unsigned char c = static_cast<unsigned char>(info->uid[i]);
        if (c != 0) zero = false;
        if (c < 0x20 || c > 0x7E) printable = false;
    }
    // An all-zero UID gives an empty string, which zmcli_resolve_device treats as "no UID known".
    // A printable UID is cut to its first 12 bytes, and any other UID becomes hex.
    if (zero) {
        out[0] = '\0';
    } else if (printable) {
        std::memcpy(out, info->uid, 12);
        out[12] = '\0';
    } else {
        for (std::size_t i = 0; i < sizeof info->uid; i++)
            std::snprintf(out + 2 * i, 3, "%02X", static_cast<unsigned char>(info->uid[i]));
        out[24] = '\0';
    }
}

int zmcli_parse_channel_spec(const char* text, ZMCLI_ChannelSpec* out) {
    if (text == nullptr || out == nullptr || text[0] == '\0') return -1;
    std::memset(out, 0, sizeof *out);
    const char* slash = std::strchr(text, '/');
    // Without a slash, pure digits become a numeric index with port -1. Any other text becomes a
    // name lookup, with index -1 and the first 31 characters kept in id.
    if (slash == nullptr) {
        const std::size_t n = std::strlen(text);
        if (all_digits(text, n)) {
            errno = 0;
            const long v = std::strtol(text, nullptr, 10);
            if (errno != 0 || v > INT32_MAX) return -1;
            out->kind = ZMCLI_SPEC_INDEX;
            out->index = static_cast<int32_t>(v);
            out->port = -1;
            return 0;
        }
        out->kind = ZMCLI_SPEC_INDEX;
        out->index = -1;
        out->port = 0;
        std::snprintf(out->id, sizeof out->id, "%.31s", text);
        return 0;
    }
    // With a slash, the part before it must be a UID or serial and the part after it a port 0..7,
    // for example "12345/1".
    int32_t port = 0;
    if (!parse_port(slash + 1, &port)) return -1;
    const std::size_t n = static_cast<std::size_t>(slash - text);
    const int32_t kind = identity_kind(text, n, true);
    if (kind < 0) return -1;
    out->kind = kind;
    std::memcpy(out->id, text, n);
    out->id[n] = '\0';
    out->port = port;
    out->index = 0;
    return 0;
}

int zmcli_parse_channel_list_ex(const char* text, ZMCLI_ChannelSpec* out, int capacity) {
    if (text == nullptr || out == nullptr || capacity <= 0) return -1;
    char buf[256];
    // The text is copied into a 256-byte buffer, so a longer list is cut short. Each
    // comma-separated item may have leading spaces: "0, 1" gives two specs. Parsing stops at
    // capacity, and any bad item fails the whole list.
    std::snprintf(buf, sizeof buf, "%s", text);
    if (buf[0] == '\0') return 0;
    int count = 0;
    char* p = buf;
    while (count < capacity) {
        char* comma = std::strchr(p, ',');
        if (comma != nullptr) *comma = '\0';
        while (*p == ' ') p++;
        if (zmcli_parse_channel_spec(p, &out[count]) != 0) return -1;
        count++;
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return count;
}

const ZM_ChannelInfoTypeDef* zmcli_resolve_channel(const ZM_ChannelInfoTypeDef* entries, int count,
                                                   const ZMCLI_ChannelSpec* spec) {
    if (entries == nullptr || spec == nullptr || count <= 0) return nullptr;
    if (spec->kind == ZMCLI_SPEC_INDEX) {
        // A numeric index is tried first as a position in the list and only then as a port number.
        // A name is compared against the entry name field up to its size.
        if (spec->index >= 0 && spec->index < count) return &entries[spec->index];
        for (int i = 0; i < count; i++)
            if (spec->index >= 0 && entries[i].port == spec->index) return &entries[i];
        if (spec->id[0] != '\0')
            for (int i = 0; i < count; i++)
                if (strncmp(entries[i].name, spec->id, sizeof entries[i].name) == 0) return &entries[i];
        return nullptr;
    }
    // A UID or serial spec needs both the exact port and the identity to match.
    for (int i = 0; i < count; i++)
        if (entries[i].port == spec->port && entry_matches_identity(entries[i], spec->kind, spec->id))
            return &entries[i];
    return nullptr;
}

int zmcli_parse_device_spec(const char* text, ZMCLI_DeviceSpec* out) {
    if (text == nullptr || out == nullptr) return -1;
    std::memset(out, 0, sizeof *out);
    out->port = -1;
    const char* slash = std::strchr(text, '/');
    std::size_t n = std::strlen(text);
    if (slash != nullptr) {
        // Only one slash is allowed, and the port is optional; -1 means any port of the device.
        if (std::strchr(slash + 1, '/') != nullptr) return -1;
        int32_t port = 0;
        if (!parse_port(slash + 1, &port)) return -1;
        out->port = port;
        n = static_cast<std::size_t>(slash - text);
    }
    const int32_t kind = identity_kind(text, n, true);
    if (kind < 0) return -1;
    out->kind = kind;
    std::memcpy(out->id, text, n);
    out->id[n] = '\0';
    return 0;
}

int zmcli_resolve_device(const ZM_ChannelInfoTypeDef* entries, int count, const ZMCLI_DeviceSpec* spec,
                         ZM_ChannelInfoTypeDef* out) {
    if (entries == nullptr || spec == nullptr || count <= 0) return -1;
    const ZM_ChannelInfoTypeDef* best = nullptr;
    char first_uid[25] = "";
    bool ambiguous = false;
    for (int i = 0; i < count; i++) {
        const ZM_ChannelInfoTypeDef& e = entries[i];
        // Virtual channels are never chosen.
        if (e.cap & ZM_CAP_VIRTUAL) continue;
        if (spec->port >= 0 && e.port != spec->port) continue;
        if (!entry_matches_identity(e, spec->kind, spec->id)) continue;
        // A serial that matches channels with two different non-empty UIDs is ambiguous, so -2 is
        // returned rather than a guess.
        if (spec->kind == ZMCLI_SPEC_SN) {
            char uid[25];
            zmcli_uid_text(&e, uid);
            if (uid[0] != '\0') {
                if (first_uid[0] == '\0')
                    std::memcpy(first_uid, uid, sizeof uid);
                else if (strcasecmp(first_uid, uid) != 0)
                    ambiguous = true;
            }
        }
        // Among the matches, the lowest port wins.
        if (best == nullptr || e.port < best->port) best = &e;
    }
    if (ambiguous) return -2;
    if (best == nullptr) return -1;
    if (out != nullptr) *out = *best;
    return 0;
}

int zmcli_parse_bitrate_pair(const char* text, ZM_BitrateTypeDef* out) {
    if (out == nullptr) return -1;
    std::memset(out, 0, sizeof *out);
    // Both sample fields get a fixed 75 whatever the input text says.
    out->nsamplepos = 75;
    out->dsamplepos = 75;
    // No text gives 500 kbps nominal and 2000 kbps data.
    if (text == nullptr || text[0] == '\0') {
        out->nbitrate = 500;
        out->dbitrate = 2000;
        return 0;
    }
    bool noted = false;
    int n = 0, d = 0;
    const char* slash = std::strchr(text, '/');
    if (slash != nullptr) {
        const std::size_t len = static_cast<std::size_t>(slash - text);
        if (len > 31) return -1;
        char nominal[32];
        std::memcpy(nominal, text, len);
        nominal[len] = '\0';
        if (!parse_rate_value(nominal, &n, &noted) || !parse_rate_value(slash + 1, &d, &noted)) return -1;
    } else {
        // A single value also sets the data rate to four times the nominal. The 16383 cap keeps
        // that within 16 bits, since 4 x 16383 = 65532.
        if (!parse_rate_value(text, &n, &noted)) return -1;
        if (n > 16383) return -1;
        d = 4 * n;
    }
    out->nbitrate = static_cast<uint16_t>(n);
    out->dbitrate = static_cast<uint16_t>(d);
    return 0;
}

uint32_t zmcli_enumerate32(ZM_ChannelInfoTypeDef entries[32], int32_t* count) {
    // The count is clamped to 0..32 and forced to 0 on failure, so a caller can always loop over
    // entries[0..count).
    std::memset(entries, 0, 32 * sizeof(ZM_ChannelInfoTypeDef));
    *count = 32;
    const uint32_t st = ZM_Enumerate(entries, count);
    if (st != ZM_ERROR_OK) *count = 0;
    if (*count < 0) *count = 0;
    if (*count > 32) *count = 32;
    return st;
}

ZM_ChannelHandle zmcli_open_can_channel_ex(const char* selector, const char* bitrate, uint16_t mode,
                                           uint16_t termination, ZM_ChannelInfoTypeDef* out_info) {
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    if (zmcli_enumerate32(entries, &count) != ZM_ERROR_OK) return nullptr;
    ZM_BitrateTypeDef rate;
    if (zmcli_parse_bitrate_pair(bitrate, &rate) != 0) {
        std::fprintf(stderr, "Invalid bitrate specification: '%s'\n", bitrate != nullptr ? bitrate : "");
        return nullptr;
    }
    // A termination of 0 falls back to ZM_TERMINATION_120.
    if (termination == 0) termination = ZM_TERMINATION_120;
    ZMCLI_ChannelSpec spec;
    if (zmcli_parse_channel_spec(selector, &spec) != 0) {
        std::fprintf(stderr, "Invalid channel specification: '%s'\n", selector != nullptr ? selector : "");
        return nullptr;
    }
    const ZM_ChannelInfoTypeDef* entry = zmcli_resolve_channel(entries, count, &spec);
    if (entry == nullptr) {
        zmcli_report_no_channel(selector, count);
        return nullptr;
    }
    ZM_ChannelHandle handle = nullptr;
    const uint32_t st = ZM_OpenEx(&handle, entry, mode, termination, &rate, nullptr, 0);
    if (st != ZM_ERROR_OK || handle == nullptr) {
        zmcli_report_open_failure(selector, entry, st);
        if (handle != nullptr) ZM_Close(handle);
        return nullptr;
    }
    // Every channel opened here gets the accept_all filter before the handle is returned; a
    // failure of that call is not checked.
    ZM_RxFilterTypeDef accept_all;
    std::memset(&accept_all, 0, sizeof accept_all);
    accept_all.raw[0] = 1;
    ZM_SetRxFilters(handle, &accept_all, 1);
    if (out_info != nullptr) *out_info = *entry;
    return handle;
}

void zmcli_report_open_failure(const char* selector, const ZM_ChannelInfoTypeDef* entry, uint32_t status) {
    const char* sel = selector != nullptr ? selector : "";
    const unsigned port = entry != nullptr ? entry->port : 0;
    std::fprintf(stderr, "ZM_OpenEx failed for channel '%s' (port=%u): %s (0x%X)\n", sel, port,
                 zmcli_status_to_string(status), status);
    // Only a device-in-use status gets a hint. If this user's daemon has a pid, it names that pid
    // as the holder; otherwise it points to another process.
    if (status != ZM_ERROR_HWINUSE) return;
    // One process claims a device: the holder is named where we can know it.
    const unsigned pid = zmcli_daemon_link_running_pid();
    if (pid != 0)
        std::fprintf(stderr,
                     "The device of channel %s is held by your zmcli daemon (pid %u), which has channels of it open; "
                     "this command runs standalone and cannot use it while the daemon holds it: stop the daemon "
                     "(zmcli daemon stop) or close its channels on that device (zmcli channel close)\n",
                     sel, pid);
    else
        std::fprintf(stderr,
                     "The device of channel %s is held by another process (another user's zmcli daemon, or another "
                     "program using the analyzer); it can be opened once that process releases it\n",
                     sel);
}

void zmcli_report_unlisted_devices() {
    // A device claimed by another user's process is not listed at all.
    const unsigned pid = zmcli_daemon_link_running_pid();
    // When this user's daemon is running, no hint is printed.
    if (pid == 0)
        std::fprintf(stderr,
                     "A device held by another process (another user's zmcli daemon, or another program using the "
                     "analyzer) is not listed; it can be used once that process releases it\n");
}

void zmcli_report_no_channel(const char* selector, int enumerated) {
    std::fprintf(stderr, "No matching channel found for '%s' (enumerated %d channel(s))\n",
                 selector != nullptr ? selector : "", enumerated);
    zmcli_report_unlisted_devices();
}

uint32_t zmcli_get_device_stat(ZM_ChannelHandle handle, uint16_t value, uint16_t index) {
    // Returns 0 for a null handle or a failed control call, so callers cannot tell these apart
    // from a reported 0. The four answer bytes are read little-endian.
    if (handle == nullptr) return 0;
    uint8_t answer[4] = {0, 0, 0, 0};
    if (ZM_Control(handle, 0xF4, value, index, answer, sizeof answer) != ZM_ERROR_OK) return 0;
    return static_cast<uint32_t>(answer[0]) | static_cast<uint32_t>(answer[1]) << 8 |
           static_cast<uint32_t>(answer[2]) << 16 | static_cast<uint32_t>(answer[3]) << 24;
}

int zmcli_parse_hex_bytes(const char* text, uint8_t* out, int capacity) {
    if (text == nullptr || out == nullptr) return 0;
    int n = 0;
    const char* p = text;
    // Whitespace, ',', '-' and ':' separate bytes, and each byte takes at most two hex digits. "12
    // 34" gives 12 34, "123" gives 12 03, and "A:B" gives 0A 0B. Parsing stops at the first other
    // character or at capacity, and the function returns the count.
    while (*p != '\0' && n < capacity) {
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == ',' || *p == '-' || *p == ':') {
            p++;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(*p))) break;
        int v = 0, digits = 0;
        while (digits < 2 && std::isxdigit(static_cast<unsigned char>(*p))) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
            v = v * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
            digits++;
            p++;
        }
        out[n++] = static_cast<uint8_t>(v);
    }
    return n;
}

int zmcli_parse_can_id_text(const char* text, const char* option, uint32_t* out) {
    if (text == nullptr || text[0] == '\0' || out == nullptr) return -1;
    if (text[0] == '-' || std::isspace(static_cast<unsigned char>(text[0]))) return -1;
    int base = 10;
    const char* digits = text;
    // A 0x prefix, or any letter a-f anywhere in the text, selects hex: "7FF" is 0x7FF, while
    // "123" is decimal 123.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
    } else if (std::strpbrk(text, "abcdefABCDEF") != nullptr) {
        base = 16;
    }
    // strtoull would accept a sign or leading space, so these are refused explicitly.
    if (digits[0] == '\0' || digits[0] == '-' || digits[0] == '+') return -1;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(digits, &end, base);
    if (errno != 0 || end == digits || *end != '\0') return -1;
    // A 29-bit identifier is the widest the bus carries; larger values would be cut.
    if (v > 0x1FFFFFFFull) return -1;
    // A decimal value below 2048 gets a NOTE, since it could have been meant as hex; "100" prints
    // a note that it was parsed as 100.
    if (base == 10 && v < 2048 && option != nullptr)
        std::fprintf(stderr, "NOTE: %s=%s parsed as decimal (%ld). Use 0x prefix for hex.\n", option, text,
                     static_cast<long>(v));
    *out = static_cast<uint32_t>(v);
    return 0;
}

uint8_t zmcli_dlc_from_length(int length) {
    // Lengths up to 8 are their own code, and negative lengths give 0. Longer lengths take the
    // first code from 9 to 14 whose table length holds them, and anything larger gives 15.
    if (length <= 8) return static_cast<uint8_t>(length < 0 ? 0 : length);
    for (uint8_t code = 9; code < 15; code++)
        if (length <= ZM_DLC_LENGTHS[code]) return code;
    return 15;
}

void zmcli_append_json_text(std::string& out, const char* text) {
    ZMCLI_JsonWriter w;
    // Nothing is appended if the writer cannot be set up or the string fails.
    if (zmcli_json_writer_init(&w, 64, 1u << 20) != 0) return;
    if (zmcli_json_writer_string(&w, text != nullptr ? text : "") == 0) {
        const char* d = zmcli_json_writer_data(&w);
        const std::size_t len = zmcli_json_writer_length(&w);
        // The writer emits a quoted JSON string; dropping its first and last characters appends
        // only the escaped body, without quotes.
        if (len >= 2) out.append(d + 1, len - 2);
    }
    zmcli_json_writer_free(&w);
}

void zmcli_append_csv_text(std::string& out, const char* text) {
    if (text == nullptr) return;
    // Text containing a comma, a quote, CR or LF is wrapped in quotes, with inner quotes doubled:
    // a"b becomes "a""b". Other text is appended as is.
    if (std::strpbrk(text, ",\"\r\n") == nullptr) {
        out += text;
        return;
    }
    out += '"';
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '"') out += '"';
        out += *p;
    }
    out += '"';
}
