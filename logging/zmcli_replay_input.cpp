/*
 * Turns an ASC text log or a BLF file into one stream of replay frames. Open picks the reader by
 * the file's extension and keeps the path so rewind can start over. For text, next reads lines
 * with fgets and hands each to zmcli_parse_asc_line, which tries LIN first, then the CAN FD or
 * classic CAN parser. For BLF, next maps CAN, LIN and CAN FD objects by fixed byte offsets. Both
 * paths zero the frame before parsing, so any field a record lacks reads 0, and both count records
 * read and timed records skipped in the input.
 */
#include "logging/zmcli_replay_input.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "logging/blflogger.h"
#include "logging/blfreader.h"
#include "zmapi/zmapi.h"

namespace {

// Exactly the six characters isspace accepts in the C locale, checked directly so the result does
// not depend on the current locale.
bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Only the space character; skip_blanks below also skips tabs.
const char* skip_spaces(const char* p) {
    while (*p == ' ') ++p;
    return p;
}
const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}
// Returns 0..15, or -1 for any other character, so callers use it both as a digit test and to read
// a one-digit DLC column.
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
    // Worked example: "12.345678" gives mantissa 12345678, digits 8, fraction 6, and the value
    // 12345678 / 1e6. A leading sign leaves digits at 0, so signed text always goes to strtod.
    const char* q = p;
    while (is_ws(*q)) ++q;
    uint64_t mantissa = 0;
    int digits = 0, fraction = 0;
    // The loop stops after 16 digits, and 16 digits still fit in uint64_t. A 16th digit pushes
    // digits past 15, or a digit is left at q, so such runs fail the fast-path test below.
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
    // The fast path is exact only while the mantissa (below 1e15) and the power of ten are both
    // exact doubles. It is refused whenever the next character would let strtod read further:
    // another digit, an exponent, a hex prefix, a binary exponent or a second dot. "1e3", for
    // example, stops at 'e' and goes to strtod.
    if (digits > 0 && digits <= 15 && !(c >= '0' && c <= '9') && c != 'e' && c != 'E' && c != 'x' && c != 'X' &&
        c != 'p' && c != 'P' && c != '.') {
        *v = static_cast<double>(mantissa) / kPow10[fraction];
        *end = q;
        return true;
    }
    char* e;
    *v = std::strtod(p, &e);
    // strtod is given the original p and skips the white space itself. When it converts nothing, e
    // equals p.
    if (e == p) return false;
    *end = e;
    return true;
}
bool scan_hex(const char* p, unsigned long long* v, const char** end) {
    while (is_ws(*p)) ++p;
    // strtoull base 16 also accepts a sign and a "0x" prefix. A word such as "Rx" is refused here
    // before any conversion.
    if (hex_value(*p) < 0 && *p != '+' && *p != '-') return false;
    char* e;
    *v = std::strtoull(p, &e, 16);
    if (e == p) return false;
    *end = e;
    return true;
}
// strtol skips leading white space itself, so callers need not.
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
    // "7f" gives 0x7F and consumes two characters. "A " gives 0x0A and consumes one. p[1] is read
    // only after p[0] is known to be a hex digit, so it never reads past the terminator.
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

// Reads up to max data bytes; stops at the end of the line or the first word
// that does not start with a hexadecimal digit (such as "Length = ...").
int read_hex_bytes(const char* p, uint8_t* out, int max) {
    // Longer hex runs are split two digits at a time: "123" yields 0x12 and then 0x03.
    int n = 0;
    while (n < max) {
        p = skip_blanks(p);
        if (*p == '\0' || *p == '\n' || *p == '\r') break;
        uint8_t b;
        if (!scan_byte(p, &b, &p)) break;
        out[n++] = b;
    }
    return n;
}

// The smallest CAN FD code whose length holds n bytes.
int fd_code_for(int n) {
    // Scans the ZM_DLC_LENGTHS table in code order, so the first code that fits is the smallest. A
    // length beyond every entry gets 15.
    for (int code = 0; code < 16; ++code)
        if (ZM_DLC_LENGTHS[code] >= n) return code;
    return 15;
}

// A code that disagrees with the bytes carried yields to them: the bytes are
// what readers keep, and a sender or a writer sizes the frame by its code.
void fit_dlc_to_length(ZMCLI_ReplayFrame* f) {
    // A remote frame carries no bytes, so only the code's range is enforced.
    if (f->remote) {
        if (f->dlc > 15) f->dlc = 15;
        return;
    }
    if (f->fd) {
        // Only CAN FD codes are rebuilt from the byte count. A classic code that is out of range
        // becomes 8, and classic codes 9 to 15 are kept as written.
        if (f->dlc > 15 || ZM_DLC_LENGTHS[f->dlc] != f->length) f->dlc = fd_code_for(f->length);
    } else if (f->dlc > 15) {
        f->dlc = 8;
    }
}

// Expects, in order: time, an L word, id, direction, length, that many bytes, then "checksum =
// <hex>" somewhere later in the line. An L word that continues with "I" or "i" keeps channel 1.
// Otherwise the rest of the word must be a decimal channel, so "L2" is channel 2 and a bare "L" is
// refused.
bool parse_lin(const char* line, ZMCLI_ReplayFrame* f) {
    const char* p;
    double t;
    char word[16];
    if (!scan_double(line, &t, &p) || !scan_word(p, word, 15, &p)) return false;
    if (word[0] != 'L' && word[0] != 'l') return false;
    long channel = 1;
    if (word[1] != 'I' && word[1] != 'i') {
        const char* digits = word + 1;
        if (!*digits) return false;
        for (const char* d = digits; *d; ++d)
            if (!std::isdigit(static_cast<unsigned char>(*d))) return false;
        channel = std::strtol(digits, nullptr, 10);
        if (channel < 1 || channel > 65535) return false;
    }
    unsigned long long id;
    char dir[8];
    long len;
    // Identifiers above 0x3F are refused, so the value fits the 6-bit LIN identifier range.
    if (!scan_hex(p, &id, &p) || id > 0x3F) return false;
    if (!scan_word(p, dir, 7, &p)) return false;
    if (std::strcmp(dir, "Rx") != 0 && std::strcmp(dir, "Tx") != 0 && std::strcmp(dir, "TxRq") != 0) return false;
    while (is_ws(*p)) ++p;
    // Capping len at 8 also keeps the byte loop inside data. Bytes written before a later failure
    // are cleared again by zmcli_parse_asc_line.
    if (!scan_int(p, &len, &p) || len < 0 || len > 8) return false;
    for (long i = 0; i < len; ++i) {
        while (is_ws(*p)) ++p;
        if (!scan_byte(p, &f->data[i], &p)) return false;
    }
    const char* cs = std::strstr(p, "checksum");
    unsigned int checksum;
    // A line without a checksum is not taken as a LIN frame. The spaces in the sscanf format match
    // any amount of white space, including none.
    if (!cs || std::sscanf(cs, "checksum = %x", &checksum) != 1 || checksum > 0xFF) return false;
    const char* csm = std::strstr(p, "CSM =");
    f->time = t;
    f->channel = static_cast<int32_t>(channel);
    f->is_lin = 1;
    f->id = static_cast<uint32_t>(id);
    f->dlc = f->length = static_cast<int32_t>(len);
    f->lin_checksum = static_cast<uint8_t>(checksum);
    // Enhanced only when "enhanced" follows a "CSM =" label. Otherwise the frame is marked classic
    // (0).
    f->lin_enhanced = (csm && std::strstr(csm, "enhanced")) ? 1 : 0;
    // Both "Tx" and "TxRq" count as transmitted.
    f->tx = dir[0] == 'T';
    return true;
}

bool parse_canfd(const char* line, ZMCLI_ReplayFrame* f) {
    const char* p;
    double t;
    long channel;
    if (!scan_double(line, &t, &p)) return false;
    // The strstr result is never null here, because zmcli_parse_asc_line calls this parser only
    // when the line contains " CANFD ".
    p = skip_blanks(std::strstr(line, "CANFD") + 5);
    if (!scan_int(p, &channel, &p)) return false;
    p = skip_spaces(p);
    // The direction column is taken as exactly two characters ("Rx" or "Tx"). Its first letter
    // sets tx, and p + 2 steps past it.
    if (!p[0] || !p[1]) return false;
    f->tx = p[0] == 'T' || p[0] == 't';
    p = skip_spaces(p + 2); // direction
    unsigned long long id;
    if (!scan_hex(p, &id, &p)) return false;
    if (*p == 'x') {
        f->extended = 1;
        ++p;
    }
    // The identifier is a word of its own: "ErrorFrame" is not frame 0xE.
    if (*p && !is_ws(*p)) return false;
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
    // Example: in "1A2 EngineData 1 0 8 8", the word "EngineData" is skipped as a name, while "1"
    // (a single character) is kept as BRS.
    if (wl >= 2 && !digits) p += wl;
    long v;
    p = skip_spaces(p);
    // BRS and ESI are optional. When either is missing, p is unchanged and the field stays 0 from
    // the earlier memset.
    if (scan_int(p, &v, &p)) f->brs = static_cast<int32_t>(v);
    p = skip_spaces(p);
    if (scan_int(p, &v, &p)) f->esi = v ? 1 : 0;
    p = skip_spaces(p);
    // The DLC column is a single hex digit, 0 to F.
    int dlc = hex_value(*p);
    if (dlc < 0) return false;
    ++p;
    p = skip_spaces(p);
    long data_length = 0;
    bool have_length = scan_int(p, &data_length, &p);
    p = skip_spaces(p);
    f->time = t;
    f->channel = static_cast<int32_t>(channel);
    f->id = static_cast<uint32_t>(id);
    f->dlc = dlc;
    f->fd = 1;
    // An 'r' after the DLC and length columns marks a remote frame, whose length is 0 and whose
    // code is kept.
    if (*p == 'r') {
        f->remote = 1;
        f->length = 0;
        return true;
    }
    if (have_length && data_length == 0) {
        // No data column: a remote frame when the code promises bytes or the
        // flags word (third column after the data) has the remote bit.
        long duration, message_length;
        unsigned long long flags = 0;
        const char* q = p;
        bool flagged = scan_int(q, &duration, &q) && scan_int(q, &message_length, &q) && scan_hex(q, &flags, &q) &&
                       (flags & 0x10);
        // Example: DLC 8 with length 0 is remote. DLC 0 with length 0 and no 0x10 flag falls
        // through and becomes a data frame with 0 bytes.
        if (dlc > 0 || flagged) {
            f->remote = 1;
            f->length = 0;
            return true;
        }
    }
    // A stated length bounds the bytes, 0 included: the columns after the
    // data are numbers too and must not be read as payload.
    int max = (have_length && data_length >= 0 && data_length <= 64) ? static_cast<int>(data_length) : 64;
    f->length = read_hex_bytes(p, f->data, max);
    // Example: DLC 'f' with only 12 bytes read gets its code replaced by fd_code_for(12).
    fit_dlc_to_length(f);
    return true;
}

// Two layouts are accepted: "<t> <ch> <id>[x] Rx|Tx d|r <hex dlc> <bytes>" and "<t> <ch> Ext|Std
// <id> <dir> d|r <decimal dlc> ...". In the second layout the direction is read as a single
// character.
bool parse_can(const char* line, ZMCLI_ReplayFrame* f) {
    const char* p;
    double t;
    long channel;
    if (!scan_double(line, &t, &p)) return false;
    p = skip_spaces(p);
    if (!scan_int(p, &channel, &p)) return false;
    p = skip_spaces(p);
    unsigned long long id;
    char kind;
    int dlc;
    char word[4];
    const char* after;
    // The 3-character cap means only the first three letters of the word are compared against
    // "Ext" and "Std".
    if (scan_word(p, word, 3, &after) && (std::strcmp(word, "Ext") == 0 || std::strcmp(word, "Std") == 0)) {
        f->extended = word[0] == 'E';
        p = skip_spaces(after);
        if (!scan_hex(p, &id, &p)) return false;
        p = skip_spaces(p);
        if (!*p) return false;
        f->tx = *p == 'T' || *p == 't';
        p = skip_spaces(p + 1); // direction
        kind = *p;
        if (kind != 'd' && kind != 'D' && kind != 'r' && kind != 'R') return false;
        p = skip_spaces(p + 1);
        long v;
        if (!scan_int(p, &v, &p)) return false;
        dlc = static_cast<int>(v);
    } else {
        if (!scan_hex(p, &id, &p)) return false;
        if (*p == 'x') {
            f->extended = 1;
            ++p;
        }
        p = skip_spaces(p);
        if (*p != 'R' && *p != 'r' && *p != 'T' && *p != 't') return false;
        f->tx = *p == 'T' || *p == 't';
        ++p;
        if (*p == 'x' || *p == 'X') ++p;
        p = skip_spaces(p);
        kind = *p;
        if (kind != 'd' && kind != 'D' && kind != 'r' && kind != 'R') return false;
        p = skip_spaces(p + 1);
        dlc = hex_value(*p);
        if (dlc < 0) return false;
        ++p;
    }
    p = skip_spaces(p);
    f->time = t;
    f->channel = static_cast<int32_t>(channel);
    f->id = static_cast<uint32_t>(id);
    f->dlc = dlc;
    // A frame is remote when the kind letter says so or when an 'r' follows the DLC. It then keeps
    // its stated code with length 0.
    if (kind == 'r' || kind == 'R' || *p == 'R' || *p == 'r') {
        f->remote = 1;
        f->length = 0;
        return true;
    }
    // Unlike the CAN FD parser, the stated DLC is kept here without being fitted to the byte
    // count.
    f->length = read_hex_bytes(p, f->data, 64);
    return true;
}

bool starts_with(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Returns 1 when a frame is filled in and 0 for object types it does not map. It returns -1 for a
// CAN FD length above 64, which zmcli_replay_input_next passes on as a read failure. Multi-byte
// fields are read little-endian.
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
        // The top bit of the raw identifier word is the extended flag.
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
        // The enhanced byte is taken only when the byte at offset 25 is nonzero. Otherwise
        // lin_enhanced is 0.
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
        // The length comes from byte 14, not from the code. Non-FD frames in this object are
        // capped at 8 bytes.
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

int zmcli_parse_asc_line(const char* line, ZMCLI_ReplayFrame* frame) {
    // The frame is cleared first, so every return of 0 leaves a zeroed frame.
    std::memset(frame, 0, sizeof *frame);
    if (!line || !*line || *line == '\n') return 0;
    // Frame lines start with their time; only the others need the checks.
    if (!(*line >= '0' && *line <= '9')) {
        static const char* const skipped[] = {"date ", "base ", "no internal", "//", "Begin", "End"};
        for (const char* s : skipped)
            if (starts_with(line, s)) return 0;
    }
    // A LIN line has an "L" word after the time.
    double t;
    const char* after_time;
    if (scan_double(line, &t, &after_time)) {
        const char* w = after_time;
        while (is_ws(*w)) ++w;
        // LIN parsing is tried only when the word after the time starts with L. Every other line
        // goes straight to the CAN parsers.
        if ((*w == 'L' || *w == 'l') && parse_lin(line, frame)) return 1;
    }
    // A failed LIN attempt may have written data bytes, so the frame is cleared again before the
    // CAN parsers run.
    std::memset(frame, 0, sizeof *frame);
    // Requiring a space on both sides keeps " CANFD " from matching inside a longer word.
    bool ok = std::strstr(line, " CANFD ") ? parse_canfd(line, frame) : parse_can(line, frame);
    if (!ok) std::memset(frame, 0, sizeof *frame);
    return ok ? 1 : 0;
}

// "log.BLF" gives 1. "x.blf.gz" gives 0 because only the last dot counts. A name with no dot gives
// 0.
int zmcli_replay_path_is_blf(const char* path) {
    const char* dot = std::strrchr(path, '.');
    if (!dot || std::strlen(dot + 1) != 3) return 0;
    return (std::tolower(static_cast<unsigned char>(dot[1])) == 'b' &&
            std::tolower(static_cast<unsigned char>(dot[2])) == 'l' &&
            std::tolower(static_cast<unsigned char>(dot[3])) == 'f')
               ? 1
               : 0;
}

int zmcli_replay_input_open(ZMCLI_ReplayInput* in, const char* path) {
    if (!in) return -1;
    // The input is cleared before the argument checks, so a failed open leaves null handles that
    // close can handle.
    std::memset(in, 0, sizeof *in);
    if (!path) return -1;
    size_t len = std::strlen(path);
    // The path must fit in in->path with its terminator, which the copy below includes.
    if (len < 1 || len > ZMCLI_REPLAY_PATH_MAX) return -1;
    std::memcpy(in->path, path, len + 1);
    if (zmcli_replay_path_is_blf(path)) {
        in->is_blf = 1;
        in->blf = BLFReader_init(path);
        return in->blf ? 0 : -1;
    }
    in->text = std::fopen(path, "r");
    return in->text ? 0 : -1;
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
            // A reader result of 0 or below (end or error) is passed on unchanged.
            if (rc <= 0) return rc;
            in->record++;
            // Objects the reader returns with code 2, and extended CAN error objects, carry no
            // frame. LIN checksum-info objects are passed over without being counted as skipped.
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
            // The reader turns the object header's timestamp into nanoseconds, which is then
            // converted to seconds.
            frame->time = static_cast<double>(BLFReader_timestampToNanoseconds(oh.flags, oh.timestamp)) / 1e9;
            return 1;
        }
    }
    if (!in->text) return -1;
    // The line buffer is sized by the path limit, 1024 bytes. A longer line arrives in several
    // fgets pieces, each parsed on its own.
    char line[ZMCLI_REPLAY_PATH_MAX + 1];
    while (std::fgets(line, sizeof line, in->text)) {
        in->record++;
        if (zmcli_parse_asc_line(line, frame)) return 1;
        const char* p = skip_blanks(line);
        // Only unparsed lines that start with a digit, such as timed error frames or events, count
        // as skipped. Header and comment lines do not.
        if (std::isdigit(static_cast<unsigned char>(*p))) in->skipped++;
        if (starts_with(p, "End TriggerBlock")) in->ended = 1;
    }
    // End of file gives 0 and a stream error gives -1, so a read error is not mistaken for a clean
    // end.
    return std::ferror(in->text) ? -1 : 0;
}

int zmcli_replay_input_rewind(ZMCLI_ReplayInput* in) {
    if (!in) return -1;
    in->record = 0;
    in->skipped = 0;
    in->ended = 0;
    if (in->is_blf) {
        // The BLF input has no seek, so it is closed and reopened from the stored path.
        BLFReader_close(in->blf);
        in->blf = BLFReader_init(in->path);
        return in->blf ? 0 : -1;
    }
    if (!in->text) return -1;
    bool had_error = std::ferror(in->text) != 0;
    if (std::fseek(in->text, 0, SEEK_SET) != 0) return -1;
    std::clearerr(in->text);
    // A read error from before the rewind is still reported as -1, even though the stream's error
    // state is cleared and its position reset.
    return had_error ? -1 : 0;
}

void zmcli_replay_input_close(ZMCLI_ReplayInput* in) {
    if (!in) return;
    if (in->blf) BLFReader_close(in->blf);
    if (in->text) std::fclose(in->text);
    // The handles are nulled so a second close does nothing.
    in->blf = nullptr;
    in->text = nullptr;
}
