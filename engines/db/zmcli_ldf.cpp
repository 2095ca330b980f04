/*
 * Turns LIN description file text into an LdfModel and answers questions about that model.
 * parse_ldf reads the whole file and passes it to parse_ldf_text. There, a Parser pulls tokens one
 * at a time from a Lexer and fills the model section by section. The model is then completed with
 * the predefined diagnostic frames and the diagnostic and sporadic publishers, and validated by
 * check. Every lexical, syntax or validation error is thrown as a ParseError and turned into an
 * error string only at the parse_ldf_text boundary. The lookups, checksum and operation names, and
 * the initial payload builder read a finished model.
 */
#include "engines/db/zmcli_ldf.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zmdb {
namespace {

// Carries the error text from any depth of the lexer, parser or checks up to parse_ldf_text, which
// is the only place that catches it.
struct ParseError {
    std::string message;
};

[[noreturn]] void fail(std::string message) {
    throw ParseError{std::move(message)};
}

[[noreturn]] void fail_at(const std::string& message, int line) {
    fail(message + " at line " + std::to_string(line));
}

// Characters that always form a one-character token and also end a word.
bool is_punct(char c) {
    return c == '{' || c == '}' || c == ':' || c == ';' || c == ',' || c == '=';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Tokens are produced as the parser asks for them: a large file never holds
// a token list in memory. Strings with escapes are decoded into storage that
// outlives the parse.
class Lexer {
public:
    explicit Lexer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Skips newlines (counting lines), blanks, line comments and block comments before returning
    // one token. A lone '/' is refused, and a word ends at blank space, '/', '"' or punctuation,
    // so "a//x" is the word "a" followed by a comment.
    Token next() {
        while (p_ < end_) {
            char c = *p_;
            if (c == '\n') {
                ++line_;
                ++p_;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r') {
                ++p_;
                continue;
            }
            if (c == '/') {
                if (p_ + 1 < end_ && p_[1] == '/') {
                    // A line comment ends at the newline, which is left in place so the next pass
                    // counts it as a line. A comment on the file's last line runs to the end of
                    // the text.
                    const void* nl = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
                    p_ = nl != nullptr ? static_cast<const char*>(nl) : end_;
                    continue;
                }
                if (p_ + 1 < end_ && p_[1] == '*') {
                    p_ += 2;
                    for (;;) {
                        if (p_ + 1 >= end_) fail("unterminated block comment");
                        if (*p_ == '*' && p_[1] == '/') break;
                        if (*p_ == '\n') ++line_;
                        ++p_;
                    }
                    p_ += 2;
                    continue;
                }
                fail_at("unexpected character", line_);
            }
            if (c == '"') return string_token();
            // Punctuation and plain words are views into the source text, so no copy is made per
            // token.
            if (is_punct(c)) return {TOKEN_PUNCT, std::string_view(p_++, 1), line_};
            const char* q = p_;
            while (q < end_ && !is_space(*q) && *q != '/' && *q != '"' && !is_punct(*q)) ++q;
            Token t{TOKEN_WORD, std::string_view(p_, static_cast<std::size_t>(q - p_)), line_};
            p_ = q;
            return t;
        }
        return {TOKEN_END, std::string_view(), line_};
    }

private:
    // Returns a quoted string without its quotes. It keeps the line where the string opened, so a
    // string spanning several lines reports its first line. A backslash skips the character after
    // it, so an escaped quote does not end the string.
    Token string_token() {
        int start_line = line_;
        const char* begin = ++p_;
        const char* q = begin;
        bool escaped = false;
        while (q < end_ && *q != '"') {
            if (*q == '\\') {
                escaped = true;
                if (q + 1 >= end_) break;
                ++q;
            }
            if (*q == '\n') ++line_;
            ++q;
        }
        if (q >= end_) fail_at("unterminated string", start_line);
        p_ = q + 1;
        // Without escapes, the view points straight into the source text.
        if (!escaped) return {TOKEN_STRING, std::string_view(begin, static_cast<std::size_t>(q - begin)), start_line};
        std::string decoded;
        for (const char* r = begin; r < q; ++r) {
            if (*r == '\\') {
                ++r;
                // Decoding: backslash-n becomes a newline, and any other escaped character stands
                // for itself, so a\"b gives a"b.
                decoded += *r == 'n' ? '\n' : *r;
            } else {
                decoded += *r;
            }
        }
        // A deque keeps earlier elements in place on push_back, so views handed out for earlier
        // strings stay valid while the lexer lives.
        storage_.push_back(std::move(decoded));
        return {TOKEN_STRING, storage_.back(), start_line};
    }

    const char* p_;
    const char* end_;
    int line_ = 1;
    std::deque<std::string> storage_;
};

// Base-0 integer over the whole word; out-of-range values saturate so that
// the range checks refuse them.
bool parse_integer(std::string_view word, int64_t& out) {
    // Words over 64 characters are refused before the copy into the 72-byte buffer, which leaves
    // room for the terminator.
    if (word.empty() || word.size() > 64) return false;
    char buf[72];
    std::memcpy(buf, word.data(), word.size());
    buf[word.size()] = '\0';
    // strtoll would skip leading white space; refusing it keeps the whole word as the number. Base
    // 0 accepts 0x1F, 017 (octal) and 31.
    if (is_space(buf[0]) || buf[0] == '\f' || buf[0] == '\v') return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(buf, &end, 0);
    if (end == buf || *end != '\0') return false;
    out = v;
    return true;
}

// Decimal floating point over the whole word (no hexadecimal forms).
bool parse_double(std::string_view word, double& out) {
    // from_chars does not accept a leading '+', so it is removed first; "+" alone then counts as
    // empty and is refused.
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (word.empty()) return false;
    double v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (end != word.data() + word.size()) return false;
    // Out of range: the nearest infinity or zero, for the range checks to refuse.
    if (ec == std::errc::result_out_of_range) v = word[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    else if (ec != std::errc()) return false;
    out = v;
    return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    // The word must be strictly longer than the suffix, so a bare "ms" or "kbps" never matches
    // with an empty number.
    return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_j2602(std::string_view version) {
    return version.size() >= 5 && (version.substr(0, 5) == "J2602" || version.substr(0, 5) == "j2602");
}

// Frame size by identifier for frames declared without one (LIN 1.3).
int64_t length_from_id(int64_t id) {
    // Example: identifier 0x25 falls in 0x20..0x2F and gives 4 bytes. Identifiers above 0x3F give
    // 0, which check later refuses as a frame length.
    if (id >= 0x00 && id <= 0x1F) return 2;
    if (id >= 0x20 && id <= 0x2F) return 4;
    if (id >= 0x30 && id <= 0x3F) return 8;
    return 0;
}

enum class SignalKind { normal, diagnostic };

// Recursive-descent parser with one token of lookahead in cur_. Each section method consumes its
// closing '}' and writes straight into model_. Any mismatch throws through fail or fail_at.
class Parser {
public:
    // Primes the lookahead, so peek is valid before the first advance.
    Parser(Lexer& lexer, LdfModel& model) : lexer_(lexer), model_(model) { cur_ = lexer_.next(); }

    void run() {
        Token first = next();
        // The header must be the word LIN_description_file immediately followed by ';', and it
        // must come before any section.
        if (first.kind != TOKEN_WORD || first.text != "LIN_description_file" || !at_punct(';'))
            fail("missing LIN_description_file header");
        advance();
        while (peek().kind != TOKEN_END) statement();
    }

private:
    const Token& peek() const { return cur_; }
    // Stops at TOKEN_END, so peeking repeatedly at the end of the text keeps returning END instead
    // of asking the lexer again.
    void advance() {
        if (cur_.kind != TOKEN_END) cur_ = lexer_.next();
    }
    Token next() {
        Token t = cur_;
        advance();
        return t;
    }
    bool at_punct(char c) const { return peek().kind == TOKEN_PUNCT && peek().text[0] == c; }
    void expect(char c) {
        if (!at_punct(c)) fail_at(std::string("expected '") + c + "'", peek().line);
        advance();
    }
    bool accept(char c) {
        if (!at_punct(c)) return false;
        advance();
        return true;
    }
    std::string_view value() {
        Token t = peek();
        if (t.kind != TOKEN_WORD && t.kind != TOKEN_STRING) fail_at("expected a value", t.line);
        advance();
        return t.text;
    }
    int64_t integer() {
        Token t = peek();
        int64_t v = 0;
        if (t.kind != TOKEN_WORD || !parse_integer(t.text, v)) fail_at("expected an integer", t.line);
        advance();
        return v;
    }
    // A number and its unit, as two words ("10 ms") or one ("10ms").
    double number_with_unit(std::string_view unit) {
        Token t = peek();
        double v = 0;
        if (t.kind == TOKEN_WORD && parse_double(t.text, v)) {
            advance();
            Token u = peek();
            if (u.kind != TOKEN_WORD || u.text != unit)
                fail_at("expected unit '" + std::string(unit) + "'", u.line);
            advance();
            return v;
        }
        if (t.kind == TOKEN_WORD && ends_with(t.text, unit) &&
            parse_double(t.text.substr(0, t.text.size() - unit.size()), v)) {
            advance();
            return v;
        }
        fail_at("expected a number", t.line);
    }

    // Dispatches on the leading word of a top-level statement. Unknown sections are not rejected:
    // "X = ...;" and "X { ... }" are skipped whole, and "X;" is accepted.
    void statement() {
        Token head = peek();
        if (head.kind != TOKEN_WORD && head.kind != TOKEN_STRING) fail_at("expected a value", head.line);
        advance();
        std::string_view name = head.text;
        if (name == "LIN_protocol_version" || name == "LIN_language_version") {
            expect('=');
            Token v = peek();
            std::string_view text = value();
            // A version string starting with J2602 or j2602 is refused while parsing, before any
            // of the file is stored.
            if (is_j2602(text))
                fail_at("SAE J2602 files are not supported: " + std::string(name) + " \"" + std::string(text) + "\"",
                        v.line);
            expect(';');
            (name == "LIN_protocol_version" ? model_.protocol_version : model_.language_version) = std::string(text);
        } else if (name == "LIN_speed") {
            expect('=');
            speed();
        } else if (name == "Nodes") {
            expect('{');
            nodes();
        } else if (name == "Signals" || name == "Diagnostic_signals") {
            expect('{');
            signals(name == "Signals" ? SignalKind::normal : SignalKind::diagnostic);
        } else if (name == "Frames") {
            expect('{');
            frames();
        } else if (name == "Diagnostic_frames") {
            expect('{');
            diagnostic_frames();
        } else if (name == "Sporadic_frames") {
            expect('{');
            sporadic_frames();
        } else if (name == "Event_triggered_frames") {
            expect('{');
            event_triggered_frames();
        } else if (name == "Schedule_tables") {
            expect('{');
            schedule_tables();
        } else if (accept('=')) {
            skip_to_semicolon();
        } else if (accept('{')) {
            skip_block();
        } else if (accept(';')) {
            // A bare statement (LIN_sig_byte_order_big_endian; and the like).
        } else {
            fail("expected '=' or '{' after " + std::string(name));
        }
    }

    // Accepts a number followed by a unit word, or the two written together. kbps is tried before
    // bps because "19.2kbps" also ends in "bps", and "19.2k" would not parse as a number.
    void speed() {
        Token t = peek();
        double v = 0;
        std::string_view unit;
        if (t.kind == TOKEN_WORD && parse_double(t.text, v)) {
            advance();
            Token u = peek();
            if (u.kind != TOKEN_WORD) fail("LIN_speed must use bps or kbps");
            unit = u.text;
            advance();
        } else if (t.kind == TOKEN_WORD && ends_with(t.text, "kbps") &&
                   parse_double(t.text.substr(0, t.text.size() - 4), v)) {
            unit = "kbps";
            advance();
        } else if (t.kind == TOKEN_WORD && ends_with(t.text, "bps") &&
                   parse_double(t.text.substr(0, t.text.size() - 3), v)) {
            unit = "bps";
            advance();
        } else {
            fail_at("invalid LIN_speed", t.line);
        }
        if (unit != "kbps" && unit != "bps") fail("LIN_speed must use bps or kbps");
        // Rounds half up after scaling: 19.2 kbps gives floor(19200.0 + 0.5) = 19200 bps.
        double bps = std::floor((unit == "kbps" ? v * 1000.0 : v) + 0.5);
        // 32-bit model field: refuse what does not fit instead of wrapping.
        if (!std::isfinite(bps) || bps > static_cast<double>(INT32_MAX) || bps < static_cast<double>(INT32_MIN))
            fail_at("invalid LIN_speed", t.line);
        model_.speed_bps = static_cast<int32_t>(bps);
        expect(';');
    }

    // Reads Master and Slaves lines until the closing '}'. Every node is appended to model_.nodes,
    // and duplicates are left for check to refuse.
    void nodes() {
        while (!accept('}')) {
            Token entry = peek();
            std::string_view name = value();
            if (name == "Master") {
                expect(':');
                LdfNode node;
                node.name = std::string(value());
                node.role = "master";
                expect(',');
                node.time_base_ms = number_with_unit("ms");
                expect(',');
                node.jitter_ms = number_with_unit("ms");
                // A third comma after the jitter marks the SAE J2602 form, which is refused.
                if (at_punct(',')) j2602_master_timing(entry.line);
                expect(';');
                // The last Master line read becomes model_.master.
                model_.master = node.name;
                model_.nodes.push_back(std::move(node));
            } else if (name == "Slaves") {
                expect(':');
                do {
                    LdfNode node;
                    node.name = std::string(value());
                    node.role = "slave";
                    model_.nodes.push_back(std::move(node));
                } while (accept(','));
                expect(';');
            } else {
                fail("unknown Nodes entry " + std::string(name));
            }
        }
    }

    // "Master: CEM, 5 ms, 0.1 ms, 24 bits, 30 %;" is SAE J2602's master line.
    [[noreturn]] void j2602_master_timing(int line) {
        // Collects the rest of the line only to quote it in the error. For "24 bits, 30 %" the
        // words are joined by single spaces and each comma becomes ", ". Collection stops once 64
        // characters are reached, and the text is cut back to 64 with "..." added when it went
        // over.
        std::string extra;
        advance(); // the ','
        while (peek().kind != TOKEN_END && !at_punct(';') && extra.size() < 64) {
            Token t = next();
            if (t.kind == TOKEN_PUNCT && t.text == ",") {
                extra += ", ";
            } else {
                if (!extra.empty() && extra.back() != ' ') extra += ' ';
                extra += t.text;
            }
        }
        if (extra.size() > 64) extra = extra.substr(0, 64) + "...";
        fail_at("SAE J2602 master timing (" + extra + ") is not supported", line);
    }

    // Reads "name: size, initial[, publisher, subscribers...];" entries. Diagnostic signals stop
    // after the initial value and have no publisher or subscribers.
    void signals(SignalKind kind) {
        while (!accept('}')) {
            LdfSignal s;
            s.name = std::string(value());
            s.diagnostic = kind == SignalKind::diagnostic;
            expect(':');
            s.size_bits = integer();
            expect(',');
            if (accept('{')) {
                // An array initial value is kept as compact text, for example "{0x00,0xFF}";
                // frame_initial_payload later reads the bytes back from it.
                s.initial = "{";
                for (;;) {
                    Token t = peek();
                    if (t.kind != TOKEN_WORD && t.kind != TOKEN_STRING) fail("invalid signal initial value");
                    s.initial += t.text;
                    advance();
                    if (accept('}')) break;
                    if (!accept(',')) fail("invalid signal initial value");
                    s.initial += ',';
                }
                s.initial += '}';
            } else {
                s.initial = std::string(value());
            }
            if (kind == SignalKind::normal) {
                expect(',');
                s.publisher = std::string(value());
                while (accept(',')) s.subscribers.emplace_back(value());
            }
            expect(';');
            model_.signals.push_back(std::move(s));
        }
    }

    // Reads "{ signal, start_bit; ... }". Names and offsets are checked later by check, not here.
    void signal_refs(LdfFrame& f) {
        expect('{');
        while (!accept('}')) {
            LdfSignalRef ref;
            ref.signal = std::string(value());
            expect(',');
            ref.start_bit = integer();
            expect(';');
            f.signals.push_back(std::move(ref));
        }
    }

    void frames() {
        while (!accept('}')) {
            LdfFrame f;
            f.name = std::string(value());
            f.type = "unconditional";
            expect(':');
            f.id = integer();
            expect(',');
            f.publisher = std::string(value());
            // LIN 1.3 form: no size, the identifier gives it.
            f.length = accept(',') ? integer() : length_from_id(f.id);
            signal_refs(f);
            model_.frames.push_back(std::move(f));
        }
    }

    void diagnostic_frames() {
        while (!accept('}')) {
            LdfFrame f;
            f.name = std::string(value());
            f.type = "diagnostic";
            expect(':');
            f.id = integer();
            // Diagnostic frames always get length 8; their publisher is filled in later by
            // resolve_publishers.
            f.length = 8;
            signal_refs(f);
            model_.frames.push_back(std::move(f));
        }
    }

    void sporadic_frames() {
        while (!accept('}')) {
            LdfFrame f;
            f.name = std::string(value());
            f.type = "sporadic";
            // Sporadic frames have no identifier (-1) and no length. check exempts them from the
            // identifier and layout rules, and checksum_name and frame_operation return nullptr
            // for them.
            f.id = -1;
            f.length = 0;
            expect(':');
            do f.frames.emplace_back(value());
            while (accept(','));
            expect(';');
            model_.frames.push_back(std::move(f));
        }
    }

    void event_triggered_frames() {
        while (!accept('}')) {
            LdfFrame f;
            f.name = std::string(value());
            f.type = "event-triggered";
            f.length = 8;
            f.publisher = "slaves";
            expect(':');
            // LIN 2.0 leaves out the collision schedule: the identifier follows.
            int64_t id = 0;
            // An integer word right after ':' is the identifier (LIN 2.0 form). Anything else is
            // taken as a collision schedule name followed by ',' and the identifier.
            if (peek().kind == TOKEN_WORD && parse_integer(peek().text, id)) {
                advance();
                f.id = id;
            } else {
                f.collision_schedule = std::string(value());
                expect(',');
                f.id = integer();
            }
            while (accept(',')) f.frames.emplace_back(value());
            expect(';');
            model_.frames.push_back(std::move(f));
        }
    }

    void schedule_tables() {
        while (!accept('}')) {
            LdfSchedule table;
            table.name = std::string(value());
            expect('{');
            while (!accept('}')) table.entries.push_back(schedule_entry());
            // The ';' after a table's closing '}' is optional.
            accept(';');
            model_.schedules.push_back(std::move(table));
        }
    }

    // Reads the command name, then skips tokens up to the first ';' outside braces and keeps only
    // a top-level "delay". Example: "AssignNAD { LSM } delay 20 ms;" gives command AssignNAD and
    // delay 20.
    LdfScheduleEntry schedule_entry() {
        LdfScheduleEntry entry;
        entry.command = std::string(value());
        bool has_delay = false;
        int depth = 0;
        for (;;) {
            Token t = peek();
            if (t.kind == TOKEN_END) fail("unterminated section");
            if (t.kind == TOKEN_PUNCT) {
                advance();
                char c = t.text[0];
                if (c == '{') {
                    ++depth;
                } else if (c == '}') {
                    // A '}' at depth 0 means the table closed before this entry's ';'.
                    if (depth == 0) fail_at("expected ';'", t.line);
                    --depth;
                } else if (c == ';' && depth == 0) {
                    break;
                }
                continue;
            }
            advance();
            if (depth == 0 && t.kind == TOKEN_WORD && t.text == "delay") {
                entry.delay_ms = number_with_unit("ms");
                has_delay = true;
            }
        }
        // Every schedule entry must carry a delay; check then limits it to 0 < delay <= 65535.
        if (!has_delay) fail("schedule entry has no delay");
        return entry;
    }

    // The '=' has already been consumed. A ';' inside braces does not end the statement, so "X = {
    // a; b };" is skipped whole.
    void skip_to_semicolon() {
        int depth = 0;
        for (;;) {
            Token t = next();
            if (t.kind == TOKEN_END) fail_at("expected ';'", t.line);
            if (t.kind != TOKEN_PUNCT) continue;
            if (t.text[0] == '{') ++depth;
            if (t.text[0] == '}' && depth > 0) --depth;
            if (t.text[0] == ';' && depth == 0) return;
        }
    }

    void skip_block() {
        // Starts at depth 1 because the opening '{' was consumed by accept in statement.
        int depth = 1;
        while (depth > 0) {
            Token t = next();
            if (t.kind == TOKEN_END) fail("unterminated section");
            if (t.kind != TOKEN_PUNCT) continue;
            if (t.text[0] == '{') ++depth;
            if (t.text[0] == '}') --depth;
        }
    }

    Lexer& lexer_;
    LdfModel& model_;
    Token cur_;
};

// MasterReq and SlaveResp are predefined: a schedule may use them without
// the file declaring them.
void add_predefined_diagnostic_frames(LdfModel& model) {
    // A predefined frame is added only when it is not declared and some schedule entry names it.
    // It gets identifier 0x3C or 0x3D and length 8.
    for (const auto& [name, id] : {std::pair<const char*, int64_t>{"MasterReq", 0x3C}, {"SlaveResp", 0x3D}}) {
        if (find_frame(model, name) != nullptr) continue;
        bool used = false;
        for (const LdfSchedule& s : model.schedules)
            for (const LdfScheduleEntry& e : s.entries) used = used || e.command == name;
        if (!used) continue;
        LdfFrame f;
        f.name = name;
        f.type = "diagnostic";
        f.id = id;
        f.length = 8;
        model.frames.push_back(std::move(f));
    }
}

// Must run after add_predefined_diagnostic_frames, so added frames get a publisher too. Diagnostic
// 0x3C is published by the master and the other diagnostic frames get an empty publisher. Sporadic
// frames are published by the master.
void resolve_publishers(LdfModel& model) {
    for (LdfFrame& f : model.frames) {
        if (f.type == "diagnostic") f.publisher = f.id == 0x3C ? model.master : std::string();
        if (f.type == "sporadic") f.publisher = model.master;
    }
}

// Names to their first element. Lookups stay linear for the commands; the
// checks index once so that a large generated file is not quadratic.
template <typename T>
std::unordered_map<std::string_view, const T*> index_of(const std::vector<T>& items) {
    // emplace keeps the first item when names repeat. The keys view strings held in the model, so
    // the map is only valid while the model is not changed.
    std::unordered_map<std::string_view, const T*> map;
    map.reserve(items.size());
    for (const T& item : items) map.emplace(item.name, &item);
    return map;
}

// Validates the finished model and throws the first violation found. Node, signal, frame and
// schedule names must each be unique. Signal sizes must be 1..64, and every referenced node,
// signal, frame and schedule must exist. Each signal must fit inside its frame.
void check(const LdfModel& m) {
    if (m.protocol_version.empty() || m.speed_bps <= 0) fail("missing LIN protocol version or speed");
    if (m.master.empty()) fail("LDF has no master node");
    std::unordered_set<std::string_view> seen;
    for (const LdfNode& n : m.nodes)
        if (!seen.insert(n.name).second) fail("duplicate node: " + n.name);
    const auto nodes = index_of(m.nodes);
    seen.clear();
    for (const LdfSignal& s : m.signals) {
        if (!seen.insert(s.name).second) fail("duplicate signal: " + s.name);
        if (s.size_bits < 1 || s.size_bits > 64) fail("invalid signal size: " + s.name);
        if (!s.publisher.empty() && nodes.count(s.publisher) == 0) fail("unknown signal publisher: " + s.publisher);
        for (const std::string& sub : s.subscribers)
            if (nodes.count(sub) == 0) fail("unknown signal subscriber: " + sub);
    }
    const auto signals = index_of(m.signals);
    const auto frames = index_of(m.frames);
    const auto schedules = index_of(m.schedules);
    seen.clear();
    // Indexed by identifier; check has already limited identifiers to 0..63 before this array is
    // used.
    bool id_used[64] = {};
    for (const LdfFrame& f : m.frames) {
        if (!seen.insert(f.name).second) fail("duplicate frame: " + f.name);
        // Only sporadic frames go without an identifier; any other negative
        // one is a layout error, not a frame to skip.
        if (f.type != "sporadic") {
            if (f.id < 0 || f.id > 63 || f.length < 1 || f.length > 8) fail("invalid frame layout: " + f.name);
            // Event-triggered frames may share an identifier with another frame; all other frames
            // with an identifier must have their own.
            if (f.type != "event-triggered") {
                if (id_used[f.id]) fail("duplicate frame ID in LDF: " + f.name);
                id_used[f.id] = true;
            }
        }
        // Only unconditional frames need a declared publisher. Diagnostic and sporadic publishers
        // come from resolve_publishers, and event-triggered frames use the fixed "slaves".
        if (f.type == "unconditional" && nodes.count(f.publisher) == 0)
            fail("unknown frame publisher: " + f.publisher);
        for (const LdfSignalRef& ref : f.signals) {
            auto it = signals.find(ref.signal);
            if (it == signals.end()) fail("unknown signal " + ref.signal + " in frame " + f.name);
            // Sizes are 1..64 and lengths 0..8 here, so the sum cannot overflow.
            if (ref.start_bit < 0 || ref.start_bit > 64 || ref.start_bit + it->second->size_bits > f.length * 8)
                fail("signal does not fit frame: " + ref.signal);
        }
        for (const std::string& name : f.frames) {
            auto it = frames.find(name);
            // Sporadic and event-triggered frames may only list unconditional frames.
            if (it == frames.end() || it->second->type != "unconditional") fail("invalid referenced frame: " + name);
        }
        if (!f.collision_schedule.empty() && schedules.count(f.collision_schedule) == 0)
            fail("unknown collision schedule: " + f.collision_schedule);
    }
    // Checked after the loop, so an empty frame list fails with this message and not with a layout
    // error.
    if (m.frames.empty()) fail("LDF contains no frames");
    seen.clear();
    for (const LdfSchedule& s : m.schedules) {
        if (!seen.insert(s.name).second) fail("duplicate schedule: " + s.name);
        for (const LdfScheduleEntry& e : s.entries)
            if (!(e.delay_ms > 0 && e.delay_ms <= 65535)) fail("invalid delay in schedule " + s.name);
        for (const LdfScheduleEntry& e : s.entries)
            if (frames.count(e.command) == 0 && !ldf_is_configuration_command(e.command))
                fail("unknown schedule command: " + e.command);
    }
}

} // namespace

// Matches case-sensitively against the eight configuration command names that may appear in a
// schedule without a frame of that name.
bool ldf_is_configuration_command(std::string_view command) {
    static const char* const kCommands[] = {"AssignNAD",         "ConditionalChangeNAD", "DataDump",
                                            "SaveConfiguration", "AssignFrameIdRange",   "FreeFormat",
                                            "AssignFrameId",     "UnassignFrameId"};
    for (const char* c : kCommands)
        if (command == c) return true;
    return false;
}

// Parses into a local model and moves it into `model` only on success, so `model` is left
// unchanged when false is returned with the reason in `error`.
bool parse_ldf_text(std::string_view text, LdfModel& model, std::string& error) {
    LdfModel parsed;
    try {
        // A NUL is no part of a text file: inside a name it would cut the
        // name short wherever it is printed, so the file is refused.
        const std::size_t nul = text.find('\0');
        if (nul != std::string_view::npos) {
            // The reported line is the number of newlines before the NUL plus one.
            const auto newlines = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
            fail_at("unexpected character (NUL byte)", static_cast<int>(newlines) + 1);
        }
        Lexer lexer(text);
        try {
            Parser(lexer, parsed).run();
        } catch (const ParseError&) {
            // A lexical error anywhere in the file wins over a syntax error:
            // the text is tokenized to its end either way.
            while (lexer.next().kind != TOKEN_END) {
            }
            throw;
        }
        // The order matters: predefined frames are added before publishers are resolved, and both
        // happen before check validates the result.
        add_predefined_diagnostic_frames(parsed);
        resolve_publishers(parsed);
        check(parsed);
    } catch (const ParseError& e) {
        error = e.message;
        return false;
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
    model = std::move(parsed);
    return true;
}

// Reads the whole file into memory, refusing sizes above kLdfMaxFileSize, then parses the text.
// The file is closed on every path once opened. An empty file reads as empty text and then fails
// on the missing header.
bool parse_ldf(const char* path, LdfModel& model, std::string& error) {
    std::FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (f == nullptr) {
        error = "cannot open LDF file";
        return false;
    }
    std::string text;
    bool ok = false;
    if (std::fseek(f, 0, SEEK_END) != 0) {
        error = "cannot seek LDF file";
    } else {
        long size = std::ftell(f);
        if (size < 0 || static_cast<unsigned long>(size) > kLdfMaxFileSize || std::fseek(f, 0, SEEK_SET) != 0) {
            error = "LDF file size is invalid";
        } else {
            text.resize(static_cast<std::size_t>(size));
            if (size > 0 && std::fread(text.data(), 1, text.size(), f) != text.size())
                error = "cannot read LDF file";
            else
                ok = true;
        }
    }
    std::fclose(f);
    return ok && parse_ldf_text(text, model, error);
}

// Linear search that returns the first frame with that exact name, or nullptr.
const LdfFrame* find_frame(const LdfModel& model, std::string_view name) {
    for (const LdfFrame& f : model.frames)
        if (f.name == name) return &f;
    return nullptr;
}

const LdfSignal* find_signal(const LdfModel& model, std::string_view name) {
    for (const LdfSignal& s : model.signals)
        if (s.name == name) return &s;
    return nullptr;
}

const LdfSchedule* find_schedule(const LdfModel& model, std::string_view name) {
    for (const LdfSchedule& s : model.schedules)
        if (s.name == name) return &s;
    return nullptr;
}

const LdfNode* find_node(const LdfModel& model, std::string_view name) {
    for (const LdfNode& n : model.nodes)
        if (n.name == name) return &n;
    return nullptr;
}

// Returns nullptr for frames without an identifier. A protocol version starting with "1." (for
// example "1.3") gives classic for every frame. Otherwise only 0x3C and 0x3D are classic, and
// "2.1" frames are enhanced.
const char* checksum_name(const LdfModel& model, const LdfFrame& frame) {
    if (frame.id < 0) return nullptr;
    // Every LIN 1.x revision uses the classic checksum.
    bool lin1 = model.protocol_version.size() >= 2 && model.protocol_version[0] == '1' &&
                model.protocol_version[1] == '.';
    return lin1 || frame.id == 0x3C || frame.id == 0x3D ? "classic" : "enhanced";
}

const char* frame_operation(const LdfModel& model, const LdfFrame& frame) {
    if (frame.id < 0) return nullptr;
    // Frames the master publishes are written by it; all others, including event-triggered frames
    // published by "slaves", are read.
    return frame.publisher == model.master ? "master-write" : "master-read";
}

// Builds the payload a frame carries before any signal is written. Each signal's initial value is
// placed LSB first starting at its start bit, and values are ORed together. Signals missing from
// the model are skipped.
void frame_initial_payload(const LdfModel& model, const LdfFrame& frame, uint8_t out[8]) {
    std::memset(out, 0, 8);
    for (const LdfSignalRef& ref : frame.signals) {
        const LdfSignal* s = find_signal(model, ref.signal);
        if (s == nullptr) continue;
        bool braces = s->initial.find('{') != std::string::npos;
        std::string text = s->initial;
        // Braces and commas become blanks, so strtoull can walk the numbers one after another.
        for (char& c : text)
            if (c == '{' || c == '}' || c == ',') c = ' ';
        uint64_t value = 0;
        const char* p = text.c_str();
        for (int index = 0; index < 8; ++index) {
            char* end = nullptr;
            unsigned long long v = std::strtoull(p, &end, 0);
            if (end == p) break;
            p = end;
            if (!braces) {
                value = v;
                break;
            }
            // Array elements fill the value one byte at a time, lowest first: "{0x12,0x34}" gives
            // 0x3412. At start bit 8 with 16 bits, that puts 0x12 in byte 1 and 0x34 in byte 2.
            value |= static_cast<uint64_t>(v & 0xFF) << (8 * index);
        }
        int64_t size = s->size_bits < 64 ? s->size_bits : 64;
        for (int64_t i = 0; i < size; ++i) {
            if (((value >> i) & 1u) == 0) continue;
            int64_t bit = ref.start_bit + i;
            // Bits that would land past byte 7 are dropped.
            if (bit < 0 || bit >= 64) continue;
            out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | (1u << (bit % 8)));
        }
    }
}

} // namespace zmdb

// Returns 0 with the frame and signal counts, including any predefined frames that were added. On
// failure it returns -1 with the parser's message copied into `error`, cut to error_size.
int zmcli_ldf_inspect_file(const char* path, int* frame_count, int* signal_count, char* error,
                           std::size_t error_size) {
    zmdb::LdfModel model;
    std::string message;
    if (!zmdb::parse_ldf(path, model, message)) {
        if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", message.c_str());
        return -1;
    }
    if (frame_count != nullptr) *frame_count = static_cast<int>(model.frames.size());
    if (signal_count != nullptr) *signal_count = static_cast<int>(model.signals.size());
    return 0;
}
