#include "engines/logfmt/zmcli_replay_input.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engines/logfmt/blflogger.h"
#include "engines/logfmt/blfreader.h"
#include "zmapi/zmapi.h"

namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
const char* skip_spaces(const char* p) {
    while (*p == ' ') ++p;
    return p;
}
const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// scanf-like conversions: leading white space is skipped, *end is set past
// the converted text, false when nothing converts.
bool scan_double(const char* p, double* v, const char** end) {
    // Log times are plain decimals ("12.345678"): with at most 15 digits the
    // value is one exactly rounded division, the same double strtod gives.
    // Anything else (signs, exponents, long digit runs) goes to strtod.
    static const double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* q = p;
    while (is_ws(*q)) ++q;
    uint64_t mantissa = 0;
    int digits = 0, fraction = 0;
    while (*q >= '0' && *q <= '9' && digits < 16) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
        ++digits;
    }
    if (*q == '.') {
        ++q;
        while (*q >= '0' && *q <= '9' && digits < 16) {
            mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
            ++digits;
            ++fraction;
        }
    }
    const char c = *q;
    if (digits > 0 && digits <= 15 && !(c >= '0' && c <= '9') && c != 'e' && c != 'E' && c != 'x' && c != 'X' &&
        c != 'p' && c != 'P' && c != '.') {
        *v = static_cast<double>(mantissa) / kPow10[fraction];
        *end = q;
        return true;
    }
    char* e;
    *v = std::strtod(p, &e);
    if (e == p) return false;
    *end = e;
    return true;
}
bool scan_hex(const char* p, unsigned long long* v, const char** end) {
    while (is_ws(*p)) ++p;
    if (hex_value(*p) < 0 && *p != '+' && *p != '-') return false;
    char* e;
    *v = std::strtoull(p, &e, 16);
    if (e == p) return false;
    *end = e;
    return true;
}
bool scan_int(const char* p, long* v, const char** end) {
    char* e;
    *v = std::strtol(p, &e, 10);
    if (e == p) return false;
    *end = e;
    return true;
}
// "%<max>s": a word of at most max characters after white space.
const char* scan_word(const char* p, char* out, size_t max, const char** end) {
    while (is_ws(*p)) ++p;
    size_t n = 0;
    while (p[n] && !is_ws(p[n]) && n < max) {
        out[n] = p[n];
        ++n;
    }
    out[n] = '\0';
    *end = p + n;
    return n ? out : nullptr;
}
// One or two hexadecimal digits.
bool scan_byte(const char* p, uint8_t* v, const char** end) {
    int hi = hex_value(p[0]);
    if (hi < 0) return false;
    int lo = hex_value(p[1]);
    if (lo < 0) {
        *v = static_cast<uint8_t>(hi);
        *end = p + 1;
    } else {
        *v = static_cast<uint8_t>(hi * 16 + lo);
        *end = p + 2;
    }
    return true;
}

bool word_end(char c) {
    return c == '\0' || is_ws(c);
}

// The next word when it is made of hexadecimal digits only: its length,
// else 0.
size_t hex_word(const char* p) {
    size_t n = 0;
    while (hex_value(p[n]) >= 0) ++n;
    return word_end(p[n]) ? n : 0;
}

// Reads up to max data bytes, each a word of one or two hexadecimal digits.
// Stops at the end of the line or at the first word that is not hexadecimal
// (such as "Length = ..."). -1 for a hexadecimal word too long to be a byte:
// reading its digits as bytes would invent data.
int read_hex_bytes(const char* p, uint8_t* out, int max) {
    int n = 0;
    while (n < max) {
        p = skip_blanks(p);
        if (*p == '\0' || *p == '\n' || *p == '\r') break;
        const size_t len = hex_word(p);
        if (len == 0) break;
        if (len > 2) return -1;
        out[n++] = static_cast<uint8_t>(len == 1 ? hex_value(p[0]) : hex_value(p[0]) * 16 + hex_value(p[1]));
        p += len;
    }
    return n;
}

// The smallest CAN FD code whose length holds n bytes.
int fd_code_for(int n) {
    for (int code = 0; code < 16; ++code)
        if (ZM_DLC_LENGTHS[code] >= n) return code;
    return 15;
}

// A code that disagrees with the bytes carried yields to them: the bytes are
// what readers keep, and a sender or a writer sizes the frame by its code.
void fit_dlc_to_length(ZMCLI_ReplayFrame* f) {
    if (f->remote) {
        if (f->dlc > 15) f->dlc = 15;
        return;
    }
    if (f->fd) {
        if (f->dlc > 15 || ZM_DLC_LENGTHS[f->dlc] != f->length) f->dlc = fd_code_for(f->length);
    } else if (f->dlc > 15) {
        f->dlc = 8;
    }
}

// Results of the line parsers: a frame, not a frame (headers, events, error
// frames), or a frame line whose fields do not hold together.
enum { kNotFrame = 0, kFrame = 1, kMalformed = -1 };

int parse_lin(const char* line, ZMCLI_ReplayFrame* f) {
    const char* p;
    double t;
    char word[16];
    if (!scan_double(line, &t, &p) || !scan_word(p, word, 15, &p)) return kNotFrame;
    if (word[0] != 'L' && word[0] != 'l') return kNotFrame;
    long channel = 1;
    if (word[1] != 'I' && word[1] != 'i') {
        const char* digits = word + 1;
        if (!*digits) return kNotFrame;
        for (const char* d = digits; *d; ++d)
            if (!std::isdigit(static_cast<unsigned char>(*d))) return kNotFrame;
        channel = std::strtol(digits, nullptr, 10);
        if (channel < 1 || channel > 65535) return kNotFrame;
    }
    unsigned long long id;
    char dir[8];
    long len;
    if (!scan_hex(p, &id, &p) || id > 0x3F) return kNotFrame;
    if (!scan_word(p, dir, 7, &p)) return kNotFrame;
    if (std::strcmp(dir, "Rx") != 0 && std::strcmp(dir, "Tx") != 0 && std::strcmp(dir, "TxRq") != 0) return kNotFrame;
    while (is_ws(*p)) ++p;
    if (!scan_int(p, &len, &p) || len < 0 || len > 8) return kNotFrame;
    for (long i = 0; i < len; ++i) {
        while (is_ws(*p)) ++p;
        const size_t n = hex_word(p);
        if (n == 0 || n > 2 || !scan_byte(p, &f->data[i], &p)) return kMalformed;
    }
    const char* cs = std::strstr(p, "checksum");
    unsigned int checksum;
    if (!cs || std::sscanf(cs, "checksum = %x", &checksum) != 1 || checksum > 0xFF) return kNotFrame;
    const char* csm = std::strstr(p, "CSM =");
    f->time = t;
    f->channel = static_cast<int32_t>(channel);
    f->is_lin = 1;
    f->id = static_cast<uint32_t>(id);
    f->dlc = f->length = static_cast<int32_t>(len);
    f->lin_checksum = static_cast<uint8_t>(checksum);
    f->lin_enhanced = (csm && std::strstr(csm, "enhanced")) ? 1 : 0;
    f->tx = dir[0] == 'T';
    return kFrame;
}

int parse_canfd(const char* line, ZMCLI_ReplayFrame* f) {
    const char* p;
    double t;
    long channel;
    if (!scan_double(line, &t, &p)) return kNotFrame;
    p = skip_blanks(std::strstr(line, "CANFD") + 5);
    if (!scan_int(p, &channel, &p)) return kNotFrame;
    p = skip_spaces(p);
    if (!p[0] || !p[1]) return kNotFrame;
    f->tx = p[0] == 'T' || p[0] == 't';
    p = skip_spaces(p + 2); // direction
    unsigned long long id;
    if (!scan_hex(p, &id, &p)) return kNotFrame;
    if (*p == 'x') {
        f->extended = 1;
        ++p;
    }
    // The identifier is a word of its own: "ErrorFrame" is not frame 0xE.
    if (!word_end(*p)) return kNotFrame;
    // Tools with a database put the message name in a column after the
    // identifier. A word of two or more characters that is not a number cannot
    // be BRS, ESI, DLC or the length, so it is that name.
    p = skip_blanks(p);
    size_t wl = 0;
    bool digits = true;
    while (p[wl] && !is_ws(p[wl])) {
        if (!std::isdigit(static_cast<unsigned char>(p[wl]))) digits = false;
        ++wl;
    }
    if (wl >= 2 && !digits) p += wl;
    long v;
    p = skip_spaces(p);
    if (scan_int(p, &v, &p)) f->brs = static_cast<int32_t>(v);
    p = skip_spaces(p);
    if (scan_int(p, &v, &p)) f->esi = v ? 1 : 0;
    p = skip_spaces(p);
    // From here on the line is a frame line: a field that does not fit makes
    // it malformed, not some other frame.
    int dlc = hex_value(*p);
    if (dlc < 0 || !word_end(p[1])) return kMalformed;
    ++p;
    p = skip_spaces(p);
    long data_length = 0;
    bool have_length = scan_int(p, &data_length, &p);
    if (have_length && (data_length < 0 || data_length > 64 || !word_end(*p))) return kMalformed;
    p = skip_spaces(p);
    f->time = t;
    f->channel = static_cast<int32_t>(channel);
    f->id = static_cast<uint32_t>(id);
    f->dlc = dlc;
    f->fd = 1;
    if (*p == 'r' && word_end(p[1])) {
        f->remote = 1;
        f->length = 0;
        return kFrame;
    }
    if (have_length && data_length == 0) {
        // No data column: a remote frame when the code promises bytes or the
        // flags word (third column after the data) has the remote bit.
        long duration, message_length;
        unsigned long long flags = 0;
        const char* q = p;
        bool flagged = scan_int(q, &duration, &q) && scan_int(q, &message_length, &q) && scan_hex(q, &flags, &q) &&
                       (flags & 0x10);
        if (dlc > 0 || flagged) {
            f->remote = 1;
            f->length = 0;
            return kFrame;
        }
    }
    // A stated length bounds the bytes, 0 included: the columns after the
    // data are numbers too and must not be read as payload. Fewer bytes than
    // stated is a broken line.
    const int max = have_length ? static_cast<int>(data_length) : 64;
    f->length = read_hex_bytes(p, f->data, max);
    if (f->length < 0 || (have_length && f->length != data_length)) return kMalformed;
    fit_dlc_to_length(f);
    return kFrame;
}

// The DLC word of a classic frame: one hexadecimal digit (codes 9-15 stand
// for 8 bytes). -1 when the next word is no such digit.
int classic_dlc_word(const char* p) {
    const int v = hex_value(*p);
    return v >= 0 && word_end(p[1]) ? v : -1;
}

int parse_can(const char* line, ZMCLI_ReplayFrame* f) {
    const char* p;
    double t;
    long channel;
    if (!scan_double(line, &t, &p)) return kNotFrame;
    p = skip_spaces(p);
    if (!scan_int(p, &channel, &p)) return kNotFrame;
    p = skip_spaces(p);
    unsigned long long id;
    char kind;
    int dlc = -1;
    char word[4];
    const char* after;
    if (scan_word(p, word, 3, &after) && (std::strcmp(word, "Ext") == 0 || std::strcmp(word, "Std") == 0) &&
        word_end(*after)) {
        f->extended = word[0] == 'E';
        p = skip_spaces(after);
        if (!scan_hex(p, &id, &p) || !word_end(*p)) return kNotFrame;
        p = skip_spaces(p);
        if (*p != 'R' && *p != 'r' && *p != 'T' && *p != 't') return kNotFrame;
        f->tx = *p == 'T' || *p == 't';
        while (!word_end(*p)) ++p; // direction word
        p = skip_spaces(p);
        kind = *p;
        if ((kind != 'd' && kind != 'D' && kind != 'r' && kind != 'R') || !word_end(p[1])) return kNotFrame;
        p = skip_spaces(p + 1);
        long v;
        const char* q;
        if (scan_int(p, &v, &q) && word_end(*q)) {
            if (v < 0 || v > 15) return kMalformed;
            dlc = static_cast<int>(v);
            p = q;
        } else if (std::isdigit(static_cast<unsigned char>(*p))) {
            return kMalformed;
        }
    } else {
        if (!scan_hex(p, &id, &p)) return kNotFrame;
        if (*p == 'x') {
            f->extended = 1;
            ++p;
        }
        // A word of its own: "ErrorFrame" is no identifier 0xE.
        if (!word_end(*p)) return kNotFrame;
        p = skip_spaces(p);
        if (*p != 'R' && *p != 'r' && *p != 'T' && *p != 't') return kNotFrame;
        f->tx = *p == 'T' || *p == 't';
        ++p;
        if (*p == 'x' || *p == 'X') ++p;
        if (!word_end(*p)) return kNotFrame;
        p = skip_spaces(p);
        kind = *p;
        if ((kind != 'd' && kind != 'D' && kind != 'r' && kind != 'R') || !word_end(p[1])) return kNotFrame;
        p = skip_spaces(p + 1);
        // From here on the line is a frame line.
        if (hex_word(p) > 0) {
            dlc = classic_dlc_word(p);
            if (dlc < 0) return kMalformed; // "d 40": no 4-bit code
            ++p;
        }
    }
    const bool remote = kind == 'r' || kind == 'R';
    // A data frame states its code; a remote frame may leave it out (code 0).
    if (dlc < 0) {
        if (!remote) return kMalformed;
        dlc = 0;
    }
    p = skip_spaces(p);
    f->time = t;
    f->channel = static_cast<int32_t>(channel);
    f->id = static_cast<uint32_t>(id);
    f->dlc = dlc;
    if (remote || ((*p == 'R' || *p == 'r') && word_end(p[1]))) {
        f->remote = 1;
        f->length = 0;
        return kFrame;
    }
    // Exactly the bytes the code stands for; what follows them (Length = ...)
    // is not data.
    const int want = dlc > 8 ? 8 : dlc;
    f->length = read_hex_bytes(p, f->data, want);
    return f->length == want ? kFrame : kMalformed;
}

bool starts_with(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

int map_blf(uint32_t type, const uint8_t* b, ZMCLI_ReplayFrame* f) {
    auto get16 = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); };
    auto get32 = [](const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
    };
    switch (type) {
    case BLF_OBJ_CAN_MESSAGE: {
        uint32_t raw = get32(b + 4);
        f->channel = get16(b);
        f->id = raw & 0x1FFFFFFFu; // bits 29-30 are not identifier bits
        f->extended = raw >> 31;
        f->remote = (b[2] & 0x80) ? 1 : 0;
        f->tx = b[2] & 0x01;
        f->dlc = b[3];
        // Codes 9-15 and anything beyond a 4-bit code still mean the 8 bytes
        // the object holds.
        f->length = f->remote ? 0 : (b[3] > 8 ? 8 : b[3]);
        std::memcpy(f->data, b + 8, static_cast<size_t>(f->length));
        fit_dlc_to_length(f);
        return 1;
    }
    case BLF_OBJ_LIN_MESSAGE:
        f->is_lin = 1;
        f->channel = get16(b);
        f->id = b[2];
        f->dlc = f->length = b[3];
        f->lin_checksum = b[16];
        f->lin_enhanced = b[25] ? b[24] : 0;
        f->tx = b[18] ? 1 : 0;
        std::memcpy(f->data, b + 4, b[3]);
        return 1;
    case BLF_OBJ_CAN_FD_MESSAGE: {
        uint32_t raw = get32(b + 4);
        f->channel = get16(b);
        f->id = raw & 0x1FFFFFFFu; // bits 29-30 are not identifier bits
        f->extended = raw >> 31;
        f->remote = (b[2] & 0x80) ? 1 : 0;
        f->brs = (b[13] & 0x02) ? 1 : 0;
        f->esi = (b[13] & 0x04) ? 1 : 0;
        f->tx = b[2] & 0x01;
        f->fd = b[13] & 0x01;
        f->dlc = b[3];
        f->length = f->remote ? 0 : b[14];
        if (f->length > 64) return -1;
        if (!f->fd && f->length > 8) f->length = 8;
        std::memcpy(f->data, b + 20, static_cast<size_t>(f->length));
        fit_dlc_to_length(f);
        return 1;
    }
    default:
        return 0;
    }
}

} // namespace

int zmcli_parse_asc_line_ex(const char* line, ZMCLI_ReplayFrame* frame) {
    std::memset(frame, 0, sizeof *frame);
    if (!line || !*line || *line == '\n') return kNotFrame;
    // Frame lines start with their time; only the others need the checks.
    if (!(*line >= '0' && *line <= '9')) {
        static const char* const skipped[] = {"date ", "base ", "no internal", "//", "Begin", "End"};
        for (const char* s : skipped)
            if (starts_with(line, s)) return kNotFrame;
    }
    // A LIN line has an "L" word after the time.
    double t;
    const char* after_time;
    if (scan_double(line, &t, &after_time)) {
        const char* w = after_time;
        while (is_ws(*w)) ++w;
        if (*w == 'L' || *w == 'l') {
            const int rc = parse_lin(line, frame);
            if (rc != kNotFrame) {
                if (rc != kFrame) std::memset(frame, 0, sizeof *frame);
                return rc;
            }
        }
    }
    std::memset(frame, 0, sizeof *frame);
    const int rc = std::strstr(line, " CANFD ") ? parse_canfd(line, frame) : parse_can(line, frame);
    if (rc != kFrame) std::memset(frame, 0, sizeof *frame);
    return rc;
}

int zmcli_parse_asc_line(const char* line, ZMCLI_ReplayFrame* frame) {
    return zmcli_parse_asc_line_ex(line, frame) == kFrame ? 1 : 0;
}

int zmcli_replay_path_is_blf(const char* path) {
    const char* dot = std::strrchr(path, '.');
    if (!dot || std::strlen(dot + 1) != 3) return 0;
    return (std::tolower(static_cast<unsigned char>(dot[1])) == 'b' &&
            std::tolower(static_cast<unsigned char>(dot[2])) == 'l' &&
            std::tolower(static_cast<unsigned char>(dot[3])) == 'f')
               ? 1
               : 0;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The BLF header's measurement start (a SYSTEMTIME in UTC, as written here);
// 0 when the header leaves it empty.
uint64_t blf_start_ns(const uint8_t* header) {
    uint16_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = static_cast<uint16_t>(header[40 + 2 * i] | (header[41 + 2 * i] << 8));
    const unsigned year = v[0], month = v[1], day = v[3], hour = v[4], minute = v[5], second = v[6], ms = v[7];
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        ms > 999)
        return 0;
    const int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return static_cast<uint64_t>(secs) * 1000000000ull + ms * 1000000ull;
}

bool timed_line(const char* p) {
    return std::isdigit(static_cast<unsigned char>(*skip_blanks(p))) != 0;
}

// "   0.000000 Start of measurement": a marker, no traffic.
bool start_of_measurement(const char* line) {
    const char* p = skip_blanks(line);
    while (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.') ++p;
    return starts_with(skip_blanks(p), "Start of measurement");
}

void skip_line(ZMCLI_ReplayInput* in, const char* reason) {
    in->skipped++;
    in->malformed++;
    if (in->on_skip) in->on_skip(in->on_skip_context, in->record, reason);
}

} // namespace

uint64_t zmcli_asc_parse_date(const char* line) {
    if (!line || !starts_with(line, "date ")) return 0;
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char weekday[16], month[16], ampm[8] = "";
    int day = 0, hour = 0, minute = 0, second = 0, year = 0, consumed = 0;
    if (std::sscanf(line + 5, "%15s %15s %d %d:%d:%d%n", weekday, month, &day, &hour, &minute, &second, &consumed) !=
        6)
        return 0;
    const char* p = line + 5 + consumed;
    unsigned ms = 0;
    if (*p == '.') {
        // Fractions of any length; milliseconds kept.
        unsigned scale = 100;
        for (++p; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
            ms += static_cast<unsigned>(*p - '0') * scale;
            scale /= 10;
        }
    }
    int n = 0;
    if (std::sscanf(p, " %7[aApPmM] %d%n", ampm, &year, &n) != 2) {
        ampm[0] = '\0';
        if (std::sscanf(p, " %d%n", &year, &n) != 1) return 0;
    }
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(month, months[i], 3) == 0) mon = i;
    if (mon < 0 || day < 1 || day > 31 || minute < 0 || minute > 59 || second < 0 || second > 60 || year < 1970)
        return 0;
    if (ampm[0]) {
        const bool pm = ampm[0] == 'p' || ampm[0] == 'P';
        if (hour < 1 || hour > 12) return 0;
        hour = hour % 12 + (pm ? 12 : 0);
    } else if (hour < 0 || hour > 23) {
        return 0;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t < 0) return 0;
    return static_cast<uint64_t>(t) * 1000000000ull + ms * 1000000ull;
}

int zmcli_log_content_is_blf(const char* path) {
    FILE* fp = path ? std::fopen(path, "rb") : nullptr;
    if (!fp) return -1;
    char sig[4] = {};
    const size_t n = std::fread(sig, 1, sizeof sig, fp);
    const bool err = std::ferror(fp) != 0;
    std::fclose(fp);
    if (err) return -1;
    return n == 4 && std::memcmp(sig, "LOGG", 4) == 0 ? 1 : 0;
}

int zmcli_replay_input_open_as(ZMCLI_ReplayInput* in, const char* path, int blf) {
    if (!in) return -1;
    std::memset(in, 0, sizeof *in);
    if (!path) return -1;
    size_t len = std::strlen(path);
    if (len < 1 || len > ZMCLI_REPLAY_PATH_MAX) return -1;
    std::memcpy(in->path, path, len + 1);
    if (blf) {
        in->is_blf = 1;
        in->blf = BLFReader_init(path);
        if (in->blf) in->start_ns = blf_start_ns(in->blf->header);
        return in->blf ? 0 : -1;
    }
    in->text = std::fopen(path, "r");
    return in->text ? 0 : -1;
}

int zmcli_replay_input_open(ZMCLI_ReplayInput* in, const char* path) {
    return zmcli_replay_input_open_as(in, path, path ? zmcli_replay_path_is_blf(path) : 0);
}

int zmcli_replay_input_next(ZMCLI_ReplayInput* in, ZMCLI_ReplayFrame* frame) {
    if (!in || !frame) return -1;
    if (in->is_blf) {
        if (!in->blf) return -1;
        BLFBaseHeader base;
        BLFObjectHeader oh;
        uint8_t body[BLF_BODY_SIZE];
        uint32_t type;
        for (;;) {
            int rc = BLFReader_getnextmsg(in->blf, &base, &oh, body, &type);
            if (rc <= 0) return rc;
            in->record++;
            if (rc == 2 || type == BLF_OBJ_CAN_ERROR_EXT) {
                if (type != BLF_OBJ_LIN_CHECKSUM_INFO) in->skipped++;
                continue;
            }
            std::memset(frame, 0, sizeof *frame);
            int m = map_blf(type, body, frame);
            if (m < 0) return -1;
            if (m == 0) {
                in->skipped++;
                continue;
            }
            frame->time_ns = BLFReader_timestampToNanoseconds(oh.flags, oh.timestamp);
            frame->time = static_cast<double>(frame->time_ns) / 1e9;
            return 1;
        }
    }
    if (!in->text) return -1;
    char line[ZMCLI_REPLAY_PATH_MAX + 1];
    while (std::fgets(line, sizeof line, in->text)) {
        in->record++;
        const size_t len = std::strlen(line);
        if (len == 0 || line[len - 1] != '\n') {
            const int c = std::fgetc(in->text);
            if (c != EOF && c != '\n') {
                // Longer than a line can be: its pieces are no lines of their own.
                for (int d = c; d != EOF && d != '\n';) d = std::fgetc(in->text);
                if (timed_line(line)) skip_line(in, "line longer than 1023 characters");
                continue;
            }
            if (c == EOF && in->begun && !in->ended) {
                // The log was cut inside this line (a crash): what is left of
                // it would read as a frame with fewer or other bytes.
                in->cut = 1;
                if (*skip_blanks(line)) skip_line(in, "line cut short at the end of the file");
                continue;
            }
        }
        const int rc = zmcli_parse_asc_line_ex(line, frame);
        if (rc == kFrame) {
            frame->time_ns = frame->time > 0 ? static_cast<uint64_t>(std::llround(frame->time * 1e9)) : 0;
            return 1;
        }
        if (rc == kMalformed) {
            skip_line(in, "malformed frame line");
            continue;
        }
        const char* p = skip_blanks(line);
        if (std::isdigit(static_cast<unsigned char>(*p))) {
            if (!start_of_measurement(p)) in->skipped++;
        } else if (starts_with(p, "End TriggerBlock")) {
            in->ended = 1;
        } else if (starts_with(p, "Begin Triggerblock")) {
            in->begun = 1;
        } else if (starts_with(p, "date ")) {
            in->start_ns = zmcli_asc_parse_date(p);
        }
    }
    return std::ferror(in->text) ? -1 : 0;
}

int zmcli_replay_input_rewind(ZMCLI_ReplayInput* in) {
    if (!in) return -1;
    in->record = 0;
    in->skipped = 0;
    in->malformed = 0;
    in->ended = 0;
    in->begun = 0;
    in->cut = 0;
    if (in->is_blf) {
        BLFReader_close(in->blf);
        in->blf = BLFReader_init(in->path);
        return in->blf ? 0 : -1;
    }
    if (!in->text) return -1;
    bool had_error = std::ferror(in->text) != 0;
    if (std::fseek(in->text, 0, SEEK_SET) != 0) return -1;
    std::clearerr(in->text);
    return had_error ? -1 : 0;
}

void zmcli_replay_input_close(ZMCLI_ReplayInput* in) {
    if (!in) return;
    if (in->blf) BLFReader_close(in->blf);
    if (in->text) std::fclose(in->text);
    in->blf = nullptr;
    in->text = nullptr;
}
