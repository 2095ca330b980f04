/*
 * Turns socketcand-style text into CAN frames and back. take_messages cuts complete bracketed
 * messages out of a growing receive buffer, and parse_message splits one message into words and
 * fills a Message with its verb and, where the verb carries one, a Frame. to_record then converts
 * that Frame into a ZM_CanMessageTypeDef record. In the other direction, from_record turns a
 * record into a Frame, which format_frame_to writes as a frame or fdframe message, while
 * format_error builds error messages the same way.
 */
#include "engines/socketcand/zmcli_socketcand_codec.h"

#include <cstring>

namespace zm::socketcand {

namespace {

// Splits on blanks and tabs only; runs of them give no empty words, so "  send  1 " gives send and
// 1.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// max_digits bounds the value as well as the text: 8 digits fit in 32 bits, so the shift never
// loses bits. An empty word or any non-hex character fails and leaves *out unchanged.
bool hex_value(const std::string& w, std::size_t max_digits, uint32_t* out) {
    if (w.empty() || w.size() > max_digits) return false;
    uint32_t v = 0;
    for (char c : w) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

bool decimal_value(const std::string& w, uint32_t max, uint32_t* out) {
    // Ten digits at most keep the 64-bit accumulator from overflowing before the max check;
    // 4294967295 passes for max 0xFFFFFFFF, while 4294967296 does not.
    if (w.empty() || w.size() > 10) return false;
    uint64_t v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_id(const std::string& w, Frame& f) {
    uint32_t id;
    if (!hex_value(w, 8, &id) || id > 0x1FFFFFFF) return false;
    f.id = id;
    // A frame is extended when its id is written with more than three digits or needs more than 11
    // bits: 7FF is standard, while 800 and 0000007F are extended.
    f.ext = w.size() > 3 || id > 0x7FF;
    return true;
}

// Bytes as separate words ("11 22 3"), or one run of pairs ("112203").
bool parse_bytes(const std::vector<std::string>& w, std::size_t from, std::size_t max, Frame& f) {
    f.len = 0;
    // A lone word longer than two characters is read as pairs, so 112203 gives 11 22 03, and an
    // odd length or more than max pairs fails. Otherwise each word is one byte of one or two
    // digits, and no words gives zero bytes.
    if (w.size() == from + 1 && w[from].size() > 2) {
        const std::string& run = w[from];
        if (run.size() % 2 || run.size() / 2 > max) return false;
        for (std::size_t i = 0; i < run.size(); i += 2) {
            uint32_t b;
            if (!hex_value(run.substr(i, 2), 2, &b)) return false;
            f.data[f.len++] = static_cast<uint8_t>(b);
        }
        return true;
    }
    // The count is checked before any byte is stored, so at most max bytes are written.
    if (w.size() - from > max) return false;
    for (std::size_t i = from; i < w.size(); ++i) {
        uint32_t b;
        if (!hex_value(w[i], 2, &b)) return false;
        f.data[f.len++] = static_cast<uint8_t>(b);
    }
    return true;
}

// "ID DLC B0 ..." of a classic frame, from word `at`.
bool parse_classic(const std::vector<std::string>& w, std::size_t at, Frame& f) {
    if (w.size() < at + 2 || !parse_id(w[at], f)) return false;
    uint32_t dlc;
    if (!hex_value(w[at + 1], 2, &dlc) || dlc > 8) return false;
    if (!parse_bytes(w, at + 2, 8, f)) return false;
    // The DLC must equal the number of bytes given: "123 2 11 22" passes, while "123 3 11 22"
    // fails.
    return f.len == dlc;
}

} // namespace

// Exact match only: a length with no entry in ZM_DLC_LENGTHS returns false and leaves *dlc
// untouched.
bool fd_length_code(unsigned len, unsigned* dlc) {
    for (unsigned c = 0; c < 16; ++c)
        if (ZM_DLC_LENGTHS[c] == len) {
            *dlc = c;
            return true;
        }
    return false;
}

bool take_messages(std::string& buffer, std::vector<std::string>& out) {
    std::size_t skipped = 0;
    for (;;) {
        // Each pass takes one bracketed message; text before its '<' counts as skipped.
        std::size_t start = buffer.find('<');
        if (start == std::string::npos) {
            skipped += buffer.size();
            buffer.clear();
            break;
        }
        skipped += start;
        std::size_t end = buffer.find('>', start);
        // An unfinished message is kept from its '<' for the next call, unless it already exceeds
        // kMessageMax, in which case the buffer is dropped and false returned.
        if (end == std::string::npos) {
            buffer.erase(0, start);
            if (buffer.size() > kMessageMax) {
                buffer.clear();
                return false;
            }
            break;
        }
        // A complete message longer than kMessageMax, brackets included, also drops everything
        // buffered.
        if (end - start + 1 > kMessageMax) {
            buffer.clear();
            return false;
        }
        std::string inner = buffer.substr(start + 1, end - start - 1);
        buffer.erase(0, end + 1);
        std::size_t a = inner.find_first_not_of(" \t\r\n"), b = inner.find_last_not_of(" \t\r\n");
        // Only the ends are trimmed; a '<' inside a message stays as text, because only the next
        // '>' closes it.
        out.push_back(a == std::string::npos ? std::string() : inner.substr(a, b - a + 1));
    }
    // Bytes outside messages are tolerated between them (blanks, line ends),
    // not as a stream of their own.
    return skipped <= kMessageMax;
}

std::vector<std::string> take_messages(std::string& buffer) {
    std::vector<std::string> out;
    // The overflow verdict is discarded here, though the buffer is still cleared on overflow.
    take_messages(buffer, out);
    return out;
}

bool parse_message(const std::string& inner, Message& out, std::string& error) {
    // Reset first so fields from an earlier parse never leak; word holds the verb even when
    // parsing fails.
    out = Message{};
    const std::vector<std::string> w = words_of(inner);
    if (w.empty()) {
        error = "empty message";
        return false;
    }
    out.word = w[0];
    const std::string& v = w[0];
    Frame& f = out.frame;
    if (v == "open") {
        if (w.size() != 2 || w[1].size() > 63) {
            error = "open needs one bus name";
            return false;
        }
        out.verb = Verb::Open;
        out.name = w[1];
        return true;
    }
    if (v == "rawmode") {
        if (w.size() > 2 || (w.size() == 2 && w[1] != "fd")) {
            error = "rawmode takes no argument but fd";
            return false;
        }
        out.verb = Verb::RawMode;
        // fd is set only by the exact argument fd.
        out.fd = w.size() == 2;
        return true;
    }
    if (v == "bcmmode" || v == "echo") {
        if (w.size() != 1) {
            error = v + " takes no argument";
            return false;
        }
        out.verb = v == "echo" ? Verb::Echo : Verb::BcmMode;
        return true;
    }
    if (v == "send") {
        if (!parse_classic(w, 1, f)) {
            error = "malformed send";
            return false;
        }
        out.verb = Verb::Send;
        return true;
    }
    if (v == "fdsend") {
        // "fdsend ID FLAGS LEN B0 B1 ...": the length in decimal, as the FD
        // extension writes it.
        uint32_t flags, len;
        unsigned dlc;
        // Checks, in order: the id, flags with no bits outside 0x03, a decimal length up to 64,
        // that many data bytes, and a length that has a DLC code.
        if (w.size() < 4 || !parse_id(w[1], f) || !hex_value(w[2], 2, &flags) || (flags & ~0x03u) ||
            !decimal_value(w[3], 64, &len) || !parse_bytes(w, 4, 64, f) || f.len != len ||
            !fd_length_code(f.len, &dlc)) {
            error = "malformed fdsend";
            return false;
        }
        f.fd = true;
        f.brs = flags & kFdBrs;
        f.esi = flags & kFdEsi;
        out.verb = Verb::FdSend;
        return true;
    }
    if (v == "add") {
        // At least five words guarantee an id and a DLC after the seconds and microseconds.
        if (w.size() < 5 || !decimal_value(w[1], 0xFFFFFFFFu, &out.sec) || !decimal_value(w[2], 999999, &out.usec) ||
            !parse_classic(w, 3, f)) {
            error = "malformed add";
            return false;
        }
        out.verb = Verb::Add;
        return true;
    }
    if (v == "update") {
        if (!parse_classic(w, 1, f)) {
            error = "malformed update";
            return false;
        }
        out.verb = Verb::Update;
        return true;
    }
    if (v == "delete") {
        if (w.size() != 2 || !parse_id(w[1], f)) {
            error = "malformed delete";
            return false;
        }
        out.verb = Verb::Delete;
        return true;
    }
    error = "unknown command";
    return false;
}

bool parse_send(const std::string& inner, ZM_CanMessageTypeDef& out) {
    Message m;
    std::string error;
    // Any other valid verb counts as a failure here.
    if (!parse_message(inner, m, error) || m.verb != Verb::Send) return false;
    to_record(m.frame, out);
    return true;
}

void to_record(const Frame& f, ZM_CanMessageTypeDef& out) {
    out = ZM_CanMessageTypeDef{};
    unsigned dlc = f.len;
    // FD frames store the length code in the low four ctrl bits; classic frames store the byte
    // count itself.
    if (f.fd) fd_length_code(f.len, &dlc);
    out.id.value = ZM_CanIdEncode(f.id, f.ext);
    uint32_t ctrl = dlc & 0xF;
    if (f.ext) ctrl |= ZM_CAN_CTRL_IDE;
    // RTR is kept only on classic frames; ESI has no ctrl bit here and is not carried.
    if (f.rtr && !f.fd) ctrl |= ZM_CAN_CTRL_RTR;
    if (f.fd) ctrl |= ZM_CAN_CTRL_FDF | (f.brs ? ZM_CAN_CTRL_BRS : 0u);
    out.ctrl.value = ctrl;
    std::memcpy(out.payload, f.data, f.len);
}

bool from_record(const ZM_CanMessageTypeDef& msg, Frame& out) {
    out = Frame{};
    const uint32_t ctrl = msg.ctrl.value;
    out.ext = ctrl & ZM_CAN_CTRL_IDE;
    out.fd = ctrl & ZM_CAN_CTRL_FDF;
    out.brs = out.fd && (ctrl & ZM_CAN_CTRL_BRS);
    out.rtr = !out.fd && (ctrl & ZM_CAN_CTRL_RTR);
    out.id = ZM_CanIdDecode(msg.id.value, out.ext);
    unsigned n = ZM_DLC_LENGTHS[ctrl & 0xF];
    if (!out.fd && n > 8) n = 8; // classic DLC 9..15 still carries eight bytes
    // A remote request carries no data, whatever its DLC.
    if (out.rtr) n = 0;
    out.len = static_cast<uint8_t>(n);
    std::memcpy(out.data, msg.payload, n);
    return true;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// v in hex, at least `width` digits.
char* put_hex(char* p, uint32_t v, int width) {
    // Eight slots hold any 32-bit value. Digits are built least significant first and copied out
    // reversed, so 0x1A with width 3 gives 01A.
    char tmp[8];
    int n = 0;
    do {
        tmp[n++] = kHex[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n < width) tmp[n++] = '0';
    while (n > 0) *p++ = tmp[--n];
    return p;
}

// v in decimal, at least `width` digits.
char* put_decimal(char* p, uint64_t v, int width) {
    // Twenty slots hold any 64-bit value.
    char tmp[20];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width) tmp[n++] = '0';
    while (n > 0) *p++ = tmp[--n];
    return p;
}

char* put(char* p, const char* text) {
    while (*text) *p++ = *text++;
    return p;
}

} // namespace

// Written by hand rather than through printf: a stream formats every frame
// of a flood, and printf's parsing of its format was most of that work.
std::size_t format_frame_to(char* out, const Frame& f, int64_t realtime_us, bool fd_ok) {
    // An FD frame when fd_ok is false produces nothing: length 0, so format_frame returns an empty
    // string.
    if (f.fd && !fd_ok) return 0;
    // Negative or zero times print as 0.000000.
    const uint64_t t = realtime_us > 0 ? static_cast<uint64_t>(realtime_us) : 0;
    // The leading blank keeps a peer that drops one character after the last
    // message it parsed (python-can 4.1 does) in step with the stream. Not a
    // trailing one: a read ending on it leaves a lone blank, which that peer
    // logs as bad data, once per read at bus speed.
    char* p = put(out, f.fd ? " < fdframe " : " < frame ");
    p = put_hex(p, f.id, f.ext ? 8 : 3);
    *p++ = ' ';
    if (f.fd) {
        p = put_hex(p, (f.brs ? kFdBrs : 0u) | (f.esi ? kFdEsi : 0u), 2);
        *p++ = ' ';
    }
    // 12,345,678 us prints as 12.345678; the microseconds are padded to six digits.
    p = put_decimal(p, t / 1000000, 1);
    *p++ = '.';
    p = put_decimal(p, t % 1000000, 6);
    *p++ = ' ';
    // Data is capped at 64 bytes. A classic frame with id 0x1A and bytes 01 AB at 1.5 s gives " <
    // frame 01A 1.500000 01AB >".
    const unsigned len = f.len <= 64 ? f.len : 64;
    for (unsigned i = 0; i < len; ++i) {
        *p++ = kHex[f.data[i] >> 4];
        *p++ = kHex[f.data[i] & 0xF];
    }
    p = put(p, " >");
    return static_cast<std::size_t>(p - out);
}

std::string format_frame(const Frame& f, int64_t realtime_us, bool fd_ok) {
    // format_frame_to writes without bounds checks, so out must hold a whole frame's text; this
    // buffer is sized by kFrameTextMax.
    char text[kFrameTextMax];
    return std::string(text, format_frame_to(text, f, realtime_us, fd_ok));
}

std::string format_frame(const ZM_CanMessageTypeDef& msg, int64_t realtime_us, bool fd_ok) {
    Frame f;
    from_record(msg, f);
    return format_frame(f, realtime_us, fd_ok);
}

std::string format_error(const std::string& text) {
    std::string clean;
    // Angle brackets and line ends become blanks, so the text can neither close the message early
    // nor start another.
    for (char c : text) clean += (c == '<' || c == '>' || c == '\n' || c == '\r') ? ' ' : c;
    return " < error " + clean + " >";
}

} // namespace zm::socketcand
