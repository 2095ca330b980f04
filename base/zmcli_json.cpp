// JSON tokenizer, in-place accessors and the bounded writer.
#include "base/zmcli_json.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The C locale's space class, without a library call per byte.
bool is_space(char c) {
    // Accepts the space and bytes 9 through 13, and both passes skip exactly these bytes.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_hex(char c) {
    // The cast keeps bytes above 0x7F from reaching isxdigit as negative values.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

int hex_value(char c) {
    // Only bytes that is_hex accepted reach here, so the rest are 'A' to 'F': 'B' gives 11.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

int add_token(ZMCLI_JsonToken* tokens, int capacity, int* count, int type, int start, int end, int parent) {
    // Returns the new index, or -2 once every slot is used; containers get end -1 until their
    // closing bracket, and count_child raises size.
    if (*count >= capacity) return -2;
    ZMCLI_JsonToken& t = tokens[*count];
    t.type = type;
    t.start = start;
    t.end = end;
    t.size = 0;
    t.parent = parent;
    return (*count)++;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// true/false/null or a JSON number, exactly [p, p+len).
bool primitive_valid(const char* p, int len) {
    // Primitives longer than 95 bytes are refused.
    if (len < 1 || len > 95) return false;
    if ((len == 4 && std::memcmp(p, "true", 4) == 0) || (len == 5 && std::memcmp(p, "false", 5) == 0) ||
        (len == 4 && std::memcmp(p, "null", 4) == 0))
        return true;
    // A number is an optional minus, then a lone 0 or digits led by 1 to 9; "01" stops after the 0
    // and fails the final length check.
    int i = 0;
    if (p[i] == '-') i++;
    if (i >= len) return false;
    if (p[i] == '0') {
        i++;
    } else if (p[i] >= '1' && p[i] <= '9') {
        while (i < len && is_digit(p[i])) i++;
    } else {
        return false;
    }
    if (i < len && p[i] == '.') {
        i++;
        if (i >= len || !is_digit(p[i])) return false;
        while (i < len && is_digit(p[i])) i++;
    }
    if (i < len && (p[i] == 'e' || p[i] == 'E')) {
        i++;
        if (i < len && (p[i] == '+' || p[i] == '-')) i++;
        if (i >= len || !is_digit(p[i])) return false;
        while (i < len && is_digit(p[i])) i++;
    }
    // Leftover bytes, as in "1.2.3" or "1x", make the token invalid; "1." and "1e+" already failed
    // above.
    return i == len;
}

int value_start(const ZMCLI_JsonToken& t) {
    // String tokens exclude their quotes, so these widen them by one byte each side: "ab" at
    // offset 3 has start 4, end 6, value_start 3, value_end 7.
    return t.type == ZMCLI_JSON_STRING ? t.start - 1 : t.start;
}

int value_end(const ZMCLI_JsonToken& t) {
    return t.type == ZMCLI_JSON_STRING ? t.end + 1 : t.end;
}

int skip_space(const char* text, int pos) {
    while (text[pos] != '\0' && is_space(text[pos])) pos++;
    return pos;
}

// Grammar walk over the text, checking that the tokens sit exactly where the
// separators say. Containers are only ever values, so after one closes the
// walk is always "after a value" in its parent: no stack needed.
int check_structure(const char* text, const ZMCLI_JsonToken* tokens, int count) {
    // FIRST follows an opening bracket and allows a close; NEXT follows a comma and needs a value,
    // so trailing commas fail; VALUE follows a colon; AFTER needs a comma or the close.
    enum { FIRST, NEXT, VALUE, AFTER };
    int pos = skip_space(text, 0);
    if (tokens[0].start != pos) return -1;
    int c = 0;
    // c is the open container, tok the next token the text must reach in document order.
    int tok = 1;
    int state = FIRST;
    pos = tokens[0].start + 1;
    for (;;) {
        pos = skip_space(text, pos);
        const bool in_object = tokens[c].type == ZMCLI_JSON_OBJECT;
        const char close = in_object ? '}' : ']';
        if (state == AFTER) {
            if (text[pos] == ',') {
                pos++;
                state = NEXT;
                continue;
            }
            // The close must be the very bracket the tokenizer recorded as this container's end,
            // since it matched brackets without checking separators.
            if (text[pos] != close || tokens[c].end != pos + 1) return -1;
            pos++;
            c = tokens[c].parent;
            if (c < 0) break;
            state = AFTER;
            continue;
        }
        if (state == FIRST && text[pos] == close) {
            // size 0 confirms the container really is empty.
            if (tokens[c].end != pos + 1 || tokens[c].size != 0) return -1;
            pos++;
            c = tokens[c].parent;
            if (c < 0) break;
            state = AFTER;
            continue;
        }
        // The tokenizer skipped ':' and ',' wherever they stood, so each token must be the open
        // container's next child here; in "[1,]" NEXT finds no token left and fails.
        if (tok >= count || tokens[tok].parent != c) return -1;
        if (in_object && state != VALUE) {
            const ZMCLI_JsonToken& key = tokens[tok];
            if (key.type != ZMCLI_JSON_STRING || value_start(key) != pos) return -1;
            pos = skip_space(text, value_end(key));
            if (text[pos] != ':') return -1;
            pos++;
            tok++;
            state = VALUE;
            continue;
        }
        const ZMCLI_JsonToken& v = tokens[tok];
        if (value_start(v) != pos) return -1;
        if (v.type == ZMCLI_JSON_OBJECT || v.type == ZMCLI_JSON_ARRAY) {
            // An object's size counts keys and values together, so an odd size leaves a key
            // without its value.
            if (v.type == ZMCLI_JSON_OBJECT && (v.size % 2) != 0) return -1;
            c = tok;
            tok++;
            pos = v.start + 1;
            state = FIRST;
            continue;
        }
        pos = value_end(v);
        tok++;
        state = AFTER;
    }
    // Every token must be visited and only whitespace may follow the root.
    if (tok != count) return -1;
    pos = skip_space(text, pos);
    return text[pos] == '\0' ? 0 : -1;
}

} // namespace

// Tokenizes in one pass, treating ':' and ',' like whitespace and leaving the grammar to
// primitive_valid and check_structure; returns the token count, -1 for malformed text, -2 when
// capacity runs out, -3 when the text ends too early.
int zmcli_json_parse(const char* text, ZMCLI_JsonToken* tokens, int capacity) {
    if (text == nullptr || tokens == nullptr || capacity <= 0) return -1;
    int count = 0;
    int current = -1;
    int roots = 0;
    int pos = 0;
    auto count_child = [&]() {
        if (current >= 0)
            tokens[current].size++;
        else
            roots++;
    };
    while (text[pos] != '\0') {
        const char ch = text[pos];
        if (is_space(ch) || ch == ':' || ch == ',') {
            pos++;
            continue;
        }
        if (ch == '{' || ch == '[') {
            int idx =
                add_token(tokens, capacity, &count, ch == '{' ? ZMCLI_JSON_OBJECT : ZMCLI_JSON_ARRAY, pos, -1, current);
            if (idx < 0) return idx;
            count_child();
            current = idx;
            pos++;
            continue;
        }
        if (ch == '}' || ch == ']') {
            if (current < 0) return -1;
            const int want = ch == '}' ? ZMCLI_JSON_OBJECT : ZMCLI_JSON_ARRAY;
            if (tokens[current].type != want) return -1;
            // end is one past the bracket, so a container spans [start, end).
            tokens[current].end = pos + 1;
            current = tokens[current].parent;
            pos++;
            continue;
        }
        if (ch == '"') {
            const int start = pos + 1;
            int i = start;
            for (;;) {
                // Escapes are checked but not decoded; raw bytes below 0x20 are refused, and a NUL
                // means the text ended early, hence -3.
                const unsigned char b = static_cast<unsigned char>(text[i]);
                if (b == '\0') return -3;
                if (b == '"') break;
                if (b < 0x20) return -1;
                if (b == '\\') {
                    const char e = text[i + 1];
                    if (e == '\0') return -3;
                    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                        i += 2;
                        continue;
                    }
                    if (e == 'u') {
                        for (int k = 2; k < 6; k++) {
                            if (text[i + k] == '\0') return -3;
                            if (!is_hex(text[i + k])) return -1;
                        }
                        i += 6;
                        continue;
                    }
                    return -1;
                }
                i++;
            }
            int idx = add_token(tokens, capacity, &count, ZMCLI_JSON_STRING, start, i, current);
            if (idx < 0) return idx;
            count_child();
            pos = i + 1;
            continue;
        }
        const int start = pos;
        int i = pos;
        // A primitive runs to the next delimiter or space; quote, colon and opening brackets are
        // refused here, the rest waits for primitive_valid.
        while (text[i] != '\0' && text[i] != ',' && text[i] != ']' && text[i] != '}' && !is_space(text[i])) {
            const unsigned char b = static_cast<unsigned char>(text[i]);
            if (b < 0x20 || b == '"' || b == ':' || b == '[' || b == '{') return -1;
            i++;
        }
        if (i == start) return -1;
        int idx = add_token(tokens, capacity, &count, ZMCLI_JSON_PRIMITIVE, start, i, current);
        if (idx < 0) return idx;
        count_child();
        pos = i;
    }
    // An open container, zero or several top-level values, or empty text give -3: "{} {}" has two
    // roots.
    if (current >= 0 || roots != 1 || count == 0) return -3;
    if (tokens[0].type != ZMCLI_JSON_OBJECT && tokens[0].type != ZMCLI_JSON_ARRAY) return -1;
    for (int i = 0; i < count; i++) {
        if (tokens[i].type == ZMCLI_JSON_PRIMITIVE &&
            !primitive_valid(text + tokens[i].start, tokens[i].end - tokens[i].start))
            return -1;
    }
    if (check_structure(text, tokens, count) != 0) return -1;
    return count;
}

int zmcli_json_next(const ZMCLI_JsonToken* tokens, int index) {
    // pending counts tokens still to visit, and each visited token adds its children: for [object
    // size 2, key, array size 2, a, b], pending goes 1, 2, 1, 2, 1, 0 and the call returns 5.
    int i = index;
    int pending = 1;
    while (pending > 0) {
        pending += tokens[i].size - 1;
        i++;
    }
    return i;
}

int zmcli_json_object_get(const char* text, const ZMCLI_JsonToken* tokens, int object_index, const char* name) {
    if (text == nullptr || tokens == nullptr || name == nullptr || object_index < 0) return -1;
    const ZMCLI_JsonToken& obj = tokens[object_index];
    if (obj.type != ZMCLI_JSON_OBJECT) return -1;
    const std::size_t name_len = std::strlen(name);
    int i = object_index + 1;
    for (int member = 0; member < obj.size / 2; member++) {
        const int key = i;
        const int value = key + 1;
        if (tokens[key].parent != object_index || tokens[value].parent != object_index) return -1;
        const ZMCLI_JsonToken& k = tokens[key];
        if (k.type == ZMCLI_JSON_STRING && static_cast<std::size_t>(k.end - k.start) == name_len &&
            std::memcmp(text + k.start, name, name_len) == 0)
            return value;
        i = zmcli_json_next(tokens, value);
    }
    return -1;
}

namespace {

int read_hex4(const char* p, unsigned* out) {
    // Reads four hex digits, most significant first: "00e9" gives 233; a non-hex byte, NUL
    // included, stops it before it reads further.
    unsigned v = 0;
    for (int k = 0; k < 4; k++) {
        if (!is_hex(p[k])) return -1;
        v = v * 16 + static_cast<unsigned>(hex_value(p[k]));
    }
    *out = v;
    return 0;
}

} // namespace

// Decodes the token into out as UTF-8 with a terminator and returns 0; on -1, out may hold an
// unterminated prefix.
int zmcli_json_string(const char* text, const ZMCLI_JsonToken* token, char* out, std::size_t out_size) {
    if (text == nullptr || token == nullptr || out == nullptr || out_size == 0) return -1;
    if (token->type != ZMCLI_JSON_STRING) return -1;
    std::size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 >= out_size) return false; // keep room for the terminator
        out[n++] = c;
        return true;
    };
    int i = token->start;
    const int end = token->end;
    while (i < end) {
        char c = text[i];
        if (c != '\\') {
            if (!put(c)) return -1;
            i++;
            continue;
        }
        if (i + 1 >= end) return -1;
        const char e = text[i + 1];
        // '"', '\\' and '/' stand for themselves through the default case.
        if (e != 'u') {
            char r = e;
            switch (e) {
            case 'b':
                r = '\b';
                break;
            case 'f':
                r = '\f';
                break;
            case 'n':
                r = '\n';
                break;
            case 'r':
                r = '\r';
                break;
            case 't':
                r = '\t';
                break;
            default:
                break;
            }
            if (!put(r)) return -1;
            i += 2;
            continue;
        }
        unsigned cp = 0;
        if (i + 6 > end || read_hex4(text + i + 2, &cp) != 0) return -1;
        i += 6;
        // The text goes into a C string: a NUL would silently cut it short.
        if (cp == 0) return -1;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return -1;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (i + 6 > end || text[i] != '\\' || text[i + 1] != 'u' || read_hex4(text + i + 2, &low) != 0) return -1;
            if (low < 0xDC00 || low > 0xDFFF) return -1;
            i += 6;
            cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
        }
        bool ok;
        // Encodes by range into one to four bytes: U+00E9 becomes 0xC3 0xA9.
        if (cp < 0x80) {
            ok = put(static_cast<char>(cp));
        } else if (cp < 0x800) {
            ok = put(static_cast<char>(0xC0 | (cp >> 6))) && put(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            ok = put(static_cast<char>(0xE0 | (cp >> 12))) && put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))) &&
                 put(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            ok = put(static_cast<char>(0xF0 | (cp >> 18))) && put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F))) &&
                 put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))) && put(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        if (!ok) return -1;
    }
    out[n] = '\0';
    return 0;
}

// Accepts only a whole decimal integer within int32_t; "1.5" and "1e3" leave strtoll's end short
// of the terminator, and "2147483648" is out of range.
int zmcli_json_integer(const char* text, const ZMCLI_JsonToken* token, int32_t* out) {
    if (text == nullptr || token == nullptr || out == nullptr) return -1;
    if (token->type != ZMCLI_JSON_PRIMITIVE) return -1;
    const int len = token->end - token->start;
    if (len < 1 || len > 63) return -1;
    char buf[64];
    std::memcpy(buf, text + token->start, static_cast<std::size_t>(len));
    buf[len] = '\0';
    // Requiring a digit, or a minus before one, keeps out true, false, null and the leading
    // whitespace or plus sign strtoll would accept.
    if (!(is_digit(buf[0]) || (buf[0] == '-' && is_digit(buf[1])))) return -1;
    errno = 0;
    char* endp = nullptr;
    const long long v = std::strtoll(buf, &endp, 10);
    if (endp == buf || *endp != '\0') return -1;
    // Out-of-range values are refused, never wrapped.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return -1;
    *out = static_cast<int32_t>(v);
    return 0;
}

// ---- writer ----------------------------------------------------------------

namespace {

// Makes room for n more bytes plus the terminator while length stays within limit; capacity
// doubles from 64, capped at limit + 1, so limit 600 and capacity 512 needing 560 give 601.
int writer_reserve(ZMCLI_JsonWriter* w, std::size_t n) {
    if (w == nullptr || w->failed || w->data == nullptr) return -1;
    // Written as a subtraction so length + n cannot overflow.
    if (w->length > w->limit || w->limit - w->length < n) {
        w->failed = 1;
        return -1;
    }
    const std::size_t need = w->length + n + 1;
    if (w->capacity < need) {
        std::size_t cap = w->capacity == 0 ? 64 : w->capacity;
        while (cap < need) {
            // Comparing with half the limit keeps cap * 2 from overflowing.
            if (cap > w->limit / 2)
                cap = w->limit + 1;
            else
                cap *= 2;
        }
        if (cap > w->limit + 1) cap = w->limit + 1;
        char* grown = static_cast<char*>(std::realloc(w->data, cap));
        if (grown == nullptr) {
            w->failed = 1;
            return -1;
        }
        w->data = grown;
        w->capacity = cap;
    }
    return 0;
}

} // namespace

// limit counts text bytes and one more holds the terminator, so capacity stays at most limit + 1;
// a limit of 0 fails, and data starts as an empty string.
int zmcli_json_writer_init(ZMCLI_JsonWriter* w, std::size_t initial_capacity, std::size_t limit) {
    if (w == nullptr) return -1;
    w->data = nullptr;
    w->length = 0;
    w->capacity = 0;
    w->limit = limit;
    w->failed = 0;
    if (limit == 0) {
        w->failed = 1;
        return -1;
    }
    std::size_t cap = initial_capacity == 0 ? 256 : initial_capacity;
    if (cap > limit + 1) cap = limit + 1;
    w->data = static_cast<char*>(std::malloc(cap));
    if (w->data == nullptr) {
        w->failed = 1;
        return -1;
    }
    w->data[0] = '\0';
    w->capacity = cap;
    return 0;
}

// After the reset writer_ok gives 0 until zmcli_json_writer_init runs again.
void zmcli_json_writer_free(ZMCLI_JsonWriter* w) {
    if (w == nullptr) return;
    std::free(w->data);
    w->data = nullptr;
    w->length = 0;
    w->capacity = 0;
    w->limit = 0;
    w->failed = 0;
}

int zmcli_json_writer_raw_n(ZMCLI_JsonWriter* w, const char* bytes, std::size_t count) {
    // A null source with bytes to copy marks the writer failed.
    if (w == nullptr || (bytes == nullptr && count > 0)) {
        if (w != nullptr) w->failed = 1;
        return -1;
    }
    if (writer_reserve(w, count) != 0) return -1;
    // Bytes are copied as given, embedded NULs included.
    if (count > 0) std::memcpy(w->data + w->length, bytes, count);
    w->length += count;
    w->data[w->length] = '\0';
    return 0;
}

int zmcli_json_writer_raw(ZMCLI_JsonWriter* w, const char* text) {
    // A null text appends nothing and only reports the writer's state.
    if (text == nullptr) return (w != nullptr && !w->failed && w->data != nullptr) ? 0 : -1;
    return zmcli_json_writer_raw_n(w, text, std::strlen(text));
}

int zmcli_json_writer_char(ZMCLI_JsonWriter* w, char c) {
    return zmcli_json_writer_raw_n(w, &c, 1);
}

int zmcli_json_writer_printf(ZMCLI_JsonWriter* w, const char* fmt, ...) {
    if (w == nullptr || fmt == nullptr) return -1;
    if (w->failed || w->data == nullptr) return -1;
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    // Formatted once into the spare room; only text that does not fit is
    // formatted a second time, after the buffer grew.
    const std::size_t spare = w->capacity - w->length;
    // spare includes the terminator's byte, so n < spare means the whole text fit.
    const int n = std::vsnprintf(w->data + w->length, spare, fmt, ap);
    va_end(ap);
    int rc = 0;
    // The terminator is restored because vsnprintf may already have written into the spare room.
    if (n < 0) {
        w->data[w->length] = '\0';
        w->failed = 1;
        rc = -1;
    } else if (static_cast<std::size_t>(n) < spare) {
        // On refusal the terminator goes back so data still ends at length.
        if (w->length > w->limit || w->limit - w->length < static_cast<std::size_t>(n)) {
            w->data[w->length] = '\0';
            w->failed = 1;
            rc = -1;
        } else {
            w->length += static_cast<std::size_t>(n);
        }
    } else {
        // Cutting the partial output first keeps data ending at length if growing fails.
        w->data[w->length] = '\0';
        if (writer_reserve(w, static_cast<std::size_t>(n)) != 0) {
            rc = -1;
        } else {
            // again is needed because the first vsnprintf consumed ap.
            std::vsnprintf(w->data + w->length, static_cast<std::size_t>(n) + 1, fmt, again);
            w->length += static_cast<std::size_t>(n);
        }
    }
    va_end(again);
    return rc;
}

// The writer's escape: short escapes for \b \t \n \f \r, \u00XX (upper-case)
// for the other control bytes, everything else as is.
int zmcli_json_writer_string(ZMCLI_JsonWriter* w, const char* text) {
    if (zmcli_json_writer_char(w, '"') != 0) return -1;
    if (text != nullptr) {
        const char* run = text;
        for (const char* p = text; *p != '\0'; p++) {
            const unsigned char b = static_cast<unsigned char>(*p);
            char esc[8];
            const char* rep = nullptr;
            switch (b) {
            case '"':
                rep = "\\\"";
                break;
            case '\\':
                rep = "\\\\";
                break;
            case 8:
                rep = "\\b";
                break;
            case 9:
                rep = "\\t";
                break;
            case 10:
                rep = "\\n";
                break;
            case 12:
                rep = "\\f";
                break;
            case 13:
                rep = "\\r";
                break;
            default:
                if (b < 0x20) {
                    std::snprintf(esc, sizeof esc, "\\u%04X", b);
                    rep = esc;
                }
                break;
            }
            if (rep == nullptr) continue;
            if (zmcli_json_writer_raw_n(w, run, static_cast<std::size_t>(p - run)) != 0) return -1;
            if (zmcli_json_writer_raw(w, rep) != 0) return -1;
            run = p + 1;
        }
        // Writes the run left after the last escaped byte.
        if (zmcli_json_writer_raw(w, run) != 0) return -1;
    }
    return zmcli_json_writer_char(w, '"');
}

const char* zmcli_json_writer_data(const ZMCLI_JsonWriter* w) {
    // nullptr after any failure, so a cut-short text is not returned here.
    if (w == nullptr || w->failed) return nullptr;
    return w->data;
}

std::size_t zmcli_json_writer_length(const ZMCLI_JsonWriter* w) {
    if (w == nullptr || w->failed) return 0;
    return w->length;
}

int zmcli_json_writer_ok(const ZMCLI_JsonWriter* w) {
    return (w != nullptr && !w->failed && w->data != nullptr) ? 1 : 0;
}
