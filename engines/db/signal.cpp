/*
 * Parses one SG_ line from left to right with a bounded cursor over the line's bytes: name, an
 * optional multiplexing mode, start|length@order and sign, (factor,offset), [minimum|maximum],
 * unit and receivers. Values that cannot describe a real signal are reported through problem while
 * the line still counts as a signal line; only a line that does not start with SG_ returns false.
 * operator>> reads one line and rewinds the stream when it is not a signal line, so the caller
 * sees it again.
 */
#include "engines/db/signal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zmdb {

namespace {

// The same characters the C locale treats as white space.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Walks from p to end; every step checks against end, so p never passes it.
struct Cursor {
    const char* p;
    const char* end;

    void skip_blanks() {
        while (p < end && is_blank(*p)) ++p;
    }
    // At the end of the line this returns an empty string.
    std::string word() {
        skip_blanks();
        const char* start = p;
        while (p < end && !is_blank(*p)) ++p;
        return std::string(start, p);
    }
    void skip_char() {
        if (p < end) ++p;
    }
    // When c is missing, p is left at end, so every later field on the line reads as empty or
    // zero.
    bool skip_to(char c) {
        while (p < end && *p != c) ++p;
        if (p == end) return false;
        ++p;
        return true;
    }
    // Numbers are read from a bounded copy: the line is not NUL-terminated
    // at `end` in general, and strtod must not run past it.
    // Digits beyond what fits saturate, so an absurd value stays absurd
    // instead of wrapping into range.
    long long integer() {
        // Up to 31 characters of sign and digits are copied. A longer run sets more and gives
        // LLONG_MIN or LLONG_MAX, whatever the digits were. With no digits, strtoll sees an empty
        // or sign-only buffer and gives 0.
        skip_blanks();
        char buf[32];
        std::size_t n = 0;
        const char* q = p;
        if (q < end && (*q == '-' || *q == '+')) buf[n++] = *q++;
        bool more = false;
        while (q < end && *q >= '0' && *q <= '9') {
            if (n < sizeof buf - 1)
                buf[n++] = *q;
            else
                more = true;
            ++q;
        }
        buf[n] = '\0';
        p = q;
        long long v = std::strtoll(buf, nullptr, 10);
        if (more) v = buf[0] == '-' ? LLONG_MIN : LLONG_MAX;
        return v;
    }
    // The character set also takes the letters of inf and nan, and p moves on only by what strtod
    // accepted: for "1e," the buffer is "1e", strtod takes "1", and p moves one byte.
    double number() {
        skip_blanks();
        char buf[64];
        std::size_t n = 0;
        const char* q = p;
        // The '\0' test is needed because strchr also finds the string's terminator, so it would
        // accept a NUL byte in the line.
        while (q < end && n < sizeof buf - 1 && *q != '\0' && std::strchr("+-.0123456789eEinfaINFA", *q) != nullptr)
            buf[n++] = *q++;
        buf[n] = '\0';
        char* stop = nullptr;
        double v = std::strtod(buf, &stop);
        p += (stop - buf);
        return v;
    }
};

std::string trim_quotes(std::string w) {
    std::size_t a = 0;
    while (a < w.size() && w[a] == '"') ++a;
    std::size_t b = w.size();
    while (b > a && w[b - 1] == '"') --b;
    return w.substr(a, b - a);
}

// The value after 'm': decimal digits, optionally followed by 'M' (the
// extended form m3M). False when it is no unsigned 64-bit number.
bool multiplexed_value(const std::string& mode, uint64_t* value) {
    // "m3M" is cut to "m3" and reads 3. "m" and "mM" have no digits and fail, and
    // "m18446744073709551616" fails on ERANGE.
    std::size_t end = mode.size();
    if (end > 1 && mode[end - 1] == 'M') --end;
    if (end < 2) return false;
    for (std::size_t i = 1; i < end; ++i)
        if (mode[i] < '0' || mode[i] > '9') return false;
    errno = 0;
    unsigned long long v = std::strtoull(mode.substr(1, end - 1).c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    *value = v;
    return true;
}

} // namespace

bool parse_signal_line(const std::string& line, Signal& out) {
    return parse_signal_line(line, out, nullptr);
}

bool parse_signal_line(const std::string& line, Signal& out, std::string* problem) {
    // Cleared first, so a true result with an empty problem means the signal is valid.
    if (problem != nullptr) problem->clear();
    std::string why;
    Cursor c{line.data(), line.data() + line.size()};
    if (c.word() != "SG_") return false;

    Signal s;
    s.name = c.word();
    bool colon_seen = false;
    // The "Name:" form; otherwise the colon comes with the mode word or as a word of its own.
    if (!s.name.empty() && s.name.back() == ':') {
        s.name.pop_back();
        colon_seen = true;
    }
    if (!colon_seen) {
        std::string mode = c.word();
        if (!mode.empty() && mode.back() == ':') {
            colon_seen = true;
            mode.pop_back();
        }
        if (mode == "M") {
            s.multiplexor = SIGNAL_MULTIPLEXOR;
        } else if (mode.size() > 1 && mode[0] == 'm') {
            // "m3" and the extended form "m3M" both read as multiplexed by 3.
            s.multiplexor = SIGNAL_MULTIPLEXED;
            if (!multiplexed_value(mode, &s.multiplexed_value))
                why = "multiplexer value '" + mode.substr(1) + "' is not a number of at most 64 bits";
        }
        // When the mode word carried no colon, the ":" after it is read and dropped. For example,
        // in "SG_ Mux M : 0|4@1+" the word "M" is followed by the dropped ":".
        if (!colon_seen && !mode.empty() && mode != ":" && (mode == "M" || mode[0] == 'm')) c.word();
    }

    long long start = c.integer();
    // The separators '|' and then '@' are each skipped as a single character, whatever they are.
    c.skip_char();
    long long length = c.integer();
    c.skip_char();
    // Checked before the 16-bit fields could wrap them into range
    // (0|99999 would read as length 34463, a start bit of -5 as 65531).
    if (why.empty() && (start < 0 || start > kMaxSignalStartBit))
        why = "start bit " + std::to_string(start) + " (0.." + std::to_string(kMaxSignalStartBit) + ")";
    if (why.empty() && (length < 1 || length > kMaxSignalLength))
        why = "length " + std::to_string(length) + " (1.." + std::to_string(kMaxSignalLength) + " bits)";
    // When the line has a problem, start bit and length stay 0 rather than a truncated value.
    s.start_bit = why.empty() ? static_cast<uint16_t>(start) : 0;
    s.length = why.empty() ? static_cast<uint16_t>(length) : 0;
    s.byte_order = c.integer() != 0 ? LITTLE_ENDIAN_ORDER : BIG_ENDIAN_ORDER;
    c.skip_blanks();
    // The character right after the order digit: '+' means unsigned, and any other character means
    // signed.
    if (c.p < c.end) s.sign = (*c.p++ == '+') ? 0 : 1;

    // For example, "(0.1,-40)" gives factor 0.1 and offset -40; without parentheses the factor
    // stays 0.
    if (c.skip_to('(')) {
        s.factor = c.number();
        c.skip_char();
        s.offset = c.number();
        c.skip_char();
    }
    if (c.skip_to('[')) {
        s.minimum = c.number();
        c.skip_char();
        s.maximum = c.number();
        c.skip_char();
    }

    c.skip_blanks();
    // A quoted unit with no closing quote takes the rest of the line.
    if (c.p < c.end && *c.p == '"') {
        // A quoted unit is read whole, blanks included.
        const char* start = ++c.p;
        while (c.p < c.end && *c.p != '"') ++c.p;
        s.unit.assign(start, c.p);
        c.skip_char();
    } else {
        s.unit = trim_quotes(c.word());
    }

    // Receivers form one word split on commas with empty pieces dropped: "ECU1,,ECU2" gives {ECU1,
    // ECU2}.
    std::string receivers = c.word();
    std::size_t pos = 0;
    while (pos <= receivers.size() && !receivers.empty()) {
        std::size_t comma = receivers.find(',', pos);
        std::string r = receivers.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!r.empty()) s.receivers.insert(r);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // out is written only once the line is known to be a signal line, so a false result leaves the
    // caller's signal as it was.
    out = std::move(s);
    if (problem != nullptr) *problem = why;
    return true;
}

std::istream& operator>>(std::istream& in, Signal& signal) {
    // A 'B' line (the next BO_) fails without being read, so it stays for the message reader.
    if (in.peek() == 'B') {
        in.setstate(std::ios::failbit);
        return in;
    }
    std::streampos before = in.tellg();
    std::string line;
    if (!std::getline(in, line)) return in;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!parse_signal_line(line, signal)) {
        // Leave the line to the caller: it may be a VAL_ or another section.
        if (before != std::streampos(-1)) {
            in.clear();
            in.seekg(before);
        }
        in.setstate(std::ios::failbit);
    }
    return in;
}

} // namespace zmdb
