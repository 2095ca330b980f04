/*
 * Parses HTTP/1.x requests out of a receive buffer and supplies the small text checks the Web
 * service's routes use: percent decoding, one-parameter route patterns, query lookup, Host, Origin
 * and Content-Type tests, and a constant-time secret comparison. web_parse_request finds the
 * header end, validates the request line and every header field, refuses repeats of single-valued
 * fields and mixed framing, then takes the body by Content-Length or by de-chunking. It answers
 * INCOMPLETE until the whole request is present, so the caller reads more and parses the grown
 * buffer again from the start. A local SHA-1 and base64 build the WebSocket accept value, and the
 * frame functions read masked client control frames and build server frame heads.
 */
#include "daemon/services/web/zmcli_web_http.h"

#include <cctype>
#include <cstring>

namespace {

// Case-insensitive ASCII comparison of a counted, unterminated text against a terminated one; the
// lengths must match, so a name that is only a prefix of b, such as "Host" against "Hostname", is
// not equal.
bool ieq(const char* a, std::size_t alen, const char* b) {
    const std::size_t blen = std::strlen(b);
    if (alen != blen)
        return false;
    for (std::size_t i = 0; i < alen; i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Token characters of HTTP field names and methods: letters, digits and the listed punctuation.
// The c != 0 test is needed because strchr finds the terminator when searching for 0.
bool is_tchar(unsigned char c) {
    if (std::isalnum(c))
        return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Keeps at most size - 1 bytes and always terminates, so size must be at least 1; every caller
// passes the size of a destination array.
void copy_cut(char* dst, std::size_t size, const char* src, std::size_t len) {
    if (len >= size)
        len = size - 1;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

// Value of one hex digit in either case, -1 for any other byte.
int hexval(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<unsigned char>(std::tolower(c));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Header end: offset just past "\r\n\r\n" or "\n\n" within limit, 0 if none.
std::size_t header_end(const char* b, std::size_t len) {
    // Only the first limit bytes are searched, so 0 can mean a short buffer or a header too long;
    // the caller tells them apart by len. For "GET / HTTP/1.1\r\n\r\n" the newline at index 15 is
    // followed by \r\n, giving 18.
    const std::size_t n = len < ZMCLI_WEB_HEADER_LIMIT ? len : ZMCLI_WEB_HEADER_LIMIT;
    for (std::size_t i = 0; i + 1 < n; i++) {
        if (b[i] != '\n')
            continue;
        if (b[i + 1] == '\n')
            return i + 2;
        if (b[i + 1] == '\r' && i + 2 < n && b[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

// De-chunks from p (len bytes) into body. OK, INCOMPLETE, BAD or TOO_LARGE.
int dechunk(const char* p, std::size_t len, std::string* body) {
    std::size_t i = 0;
    // The body is rebuilt on every call; nothing from an earlier INCOMPLETE attempt is kept, which
    // is why the caller can simply parse the grown buffer again.
    body->clear();
    for (;;) {
        // chunk-size [; ext] CRLF
        const void* nl = std::memchr(p + i, '\n', len - i);
        if (!nl)
            return len - i > 256 ? ZMCLI_WEB_PARSE_BAD : ZMCLI_WEB_PARSE_INCOMPLETE;
        const std::size_t line_end = static_cast<const char*>(nl) - p;
        uint64_t size = 0;
        std::size_t j = i, digits = 0;
        for (; j < line_end; j++) {
            int v = hexval(static_cast<unsigned char>(p[j]));
            if (v < 0)
                break;
            // At most 8 hex digits keep size within 32 bits, so the addition with body->size()
            // below cannot overflow.
            if (++digits > 8)
                return ZMCLI_WEB_PARSE_BAD;
            size = size * 16 + static_cast<uint64_t>(v);
        }
        // The digits must end the line or be followed by a chunk extension (';', ignored) or '\r';
        // "1a x" is refused.
        if (digits == 0 || (j < line_end && p[j] != ';' && p[j] != '\r'))
            return ZMCLI_WEB_PARSE_BAD;
        i = line_end + 1;
        // A zero size marks the last chunk; trailer fields are skipped, never kept, up to the
        // empty line that ends the body.
        if (size == 0) {
            // Trailer lines up to an empty one.
            for (;;) {
                const void* t = std::memchr(p + i, '\n', len - i);
                if (!t)
                    return len - i > 1024 ? ZMCLI_WEB_PARSE_BAD : ZMCLI_WEB_PARSE_INCOMPLETE;
                const std::size_t te = static_cast<const char*>(t) - p;
                // The empty line may be a bare "\n" or "\r\n".
                const bool empty = te == i || (te == i + 1 && p[i] == '\r');
                i = te + 1;
                if (empty)
                    return ZMCLI_WEB_PARSE_OK;
            }
        }
        // Checked before the chunk's bytes are waited for, so a declared oversize chunk is refused
        // at once.
        if (body->size() + size > ZMCLI_WEB_BODY_LIMIT)
            return ZMCLI_WEB_PARSE_TOO_LARGE;
        if (len - i < size)
            return ZMCLI_WEB_PARSE_INCOMPLETE;
        body->append(p + i, static_cast<std::size_t>(size));
        i += static_cast<std::size_t>(size);
        // After the chunk data a line end must follow, CRLF or bare LF. Worked case:
        // "5\r\nhello\r\n0\r\n\r\n" yields body "hello" and OK.
        if (len - i < 1)
            return ZMCLI_WEB_PARSE_INCOMPLETE;
        if (p[i] == '\r') {
            if (len - i < 2)
                return ZMCLI_WEB_PARSE_INCOMPLETE;
            if (p[i + 1] != '\n')
                return ZMCLI_WEB_PARSE_BAD;
            i += 2;
        } else if (p[i] == '\n') {
            i += 1;
        } else {
            return ZMCLI_WEB_PARSE_BAD;
        }
    }
}

} // namespace

int web_parse_request(const char* b, std::size_t len, ZMCLI_WebRequest* r) {
    // Every output is cleared first, so a struct reused across parses never carries a field from
    // the previous request after an early return.
    r->method[0] = r->path[0] = r->query[0] = r->authorization[0] = r->idempotency_key[0] = '\0';
    r->last_event_id[0] = r->ws_key[0] = r->ws_protocol[0] = r->host[0] = r->origin[0] = r->content_type[0] = '\0';
    r->upgrade = r->has_host = r->has_origin = r->has_content_type = r->chunked = r->expect_continue = 0;
    r->error = nullptr;
    r->content_length = 0;
    r->header_length = 0;
    r->body.clear();
    const std::size_t end = header_end(b, len);
    if (end == 0) {
        // Without a header end, a buffer still shorter than the limit may yet complete; once it
        // reaches the limit it never can.
        if (len < ZMCLI_WEB_HEADER_LIMIT)
            return ZMCLI_WEB_PARSE_INCOMPLETE;
        r->error = "HTTP request header exceeds 16384 bytes";
        return ZMCLI_WEB_PARSE_HEADER_TOO_LARGE;
    }
    r->header_length = end;

    // Request line: METHOD SP target SP HTTP/1.x
    const char* line = b;
    // A newline is always found, since header_end only succeeds after one inside the first end
    // bytes.
    const char* nl = static_cast<const char*>(std::memchr(b, '\n', end));
    std::size_t ll = static_cast<std::size_t>(nl - line);
    if (ll > 0 && line[ll - 1] == '\r')
        ll--;
    const char* sp1 = static_cast<const char*>(std::memchr(line, ' ', ll));
    if (!sp1)
        return ZMCLI_WEB_PARSE_BAD;
    const std::size_t mlen = static_cast<std::size_t>(sp1 - line);
    // Methods are 1 to 11 token characters.
    if (mlen == 0 || mlen > 11)
        return ZMCLI_WEB_PARSE_BAD;
    for (std::size_t i = 0; i < mlen; i++)
        if (!is_tchar(static_cast<unsigned char>(line[i])))
            return ZMCLI_WEB_PARSE_BAD;
    const char* target = sp1 + 1;
    // The second space is the first after the target, so a target with an inner space leaves extra
    // text before the version and fails the exact version check below.
    const char* sp2 = static_cast<const char*>(std::memchr(target, ' ', ll - mlen - 1));
    if (!sp2)
        return ZMCLI_WEB_PARSE_BAD;
    const std::size_t tlen = static_cast<std::size_t>(sp2 - target);
    const std::size_t vlen = ll - static_cast<std::size_t>(sp2 + 1 - line);
    // The version must be exactly "HTTP/1.1" or "HTTP/1.0"; "HTTP/2" or trailing text is refused.
    if (!(vlen == 8 && (std::memcmp(sp2 + 1, "HTTP/1.1", 8) == 0 || std::memcmp(sp2 + 1, "HTTP/1.0", 8) == 0)))
        return ZMCLI_WEB_PARSE_BAD;
    // Length is checked before form so an overlong target gets its own status instead of a generic
    // bad request.
    if (tlen > ZMCLI_WEB_TARGET_LIMIT) {
        r->error = "request target exceeds 1023 characters";
        return ZMCLI_WEB_PARSE_URI_TOO_LONG;
    }
    if (tlen == 0 || target[0] != '/')
        return ZMCLI_WEB_PARSE_BAD;
    // Spaces, control bytes, DEL and non-ASCII bytes are refused; percent escapes stay encoded in
    // path and query for the route to decode.
    for (std::size_t i = 0; i < tlen; i++) {
        const unsigned char c = static_cast<unsigned char>(target[i]);
        if (c <= 0x20 || c >= 0x7F)
            return ZMCLI_WEB_PARSE_BAD;
    }
    copy_cut(r->method, sizeof r->method, line, mlen);
    // Split at the first '?': "/api/x?a=1&b" gives path "/api/x" and query "a=1&b".
    const char* q = static_cast<const char*>(std::memchr(target, '?', tlen));
    const std::size_t plen = q ? static_cast<std::size_t>(q - target) : tlen;
    copy_cut(r->path, sizeof r->path, target, plen);
    if (q)
        copy_cut(r->query, sizeof r->query, q + 1, tlen - plen - 1);

    bool has_length = false, has_te = false;
    // One bit per kOnce entry, set when that field has been seen.
    unsigned seen = 0;
    const char* p = nl + 1;
    const char* stop = b + end;
    while (p < stop) {
        const char* e = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p)));
        std::size_t n = static_cast<std::size_t>(e - p);
        if (n > 0 && p[n - 1] == '\r')
            n--;
        if (n == 0)
            break; // the blank line
        if (p[0] == ' ' || p[0] == '\t')
            return ZMCLI_WEB_PARSE_BAD; // folded lines are obsolete and ambiguous
        const char* colon = static_cast<const char*>(std::memchr(p, ':', n));
        if (!colon || colon == p)
            return ZMCLI_WEB_PARSE_BAD;
        const std::size_t nlen = static_cast<std::size_t>(colon - p);
        for (std::size_t i = 0; i < nlen; i++)
            if (!is_tchar(static_cast<unsigned char>(p[i])))
                return ZMCLI_WEB_PARSE_BAD;
        const char* v = colon + 1;
        const char* ve = p + n;
        // Leading spaces and tabs and trailing whitespace are trimmed before the value is checked
        // or kept.
        while (v < ve && (*v == ' ' || *v == '\t'))
            v++;
        while (ve > v && std::isspace(static_cast<unsigned char>(ve[-1])))
            ve--;
        const std::size_t vl = static_cast<std::size_t>(ve - v);
        for (std::size_t i = 0; i < vl; i++) {
            const unsigned char c = static_cast<unsigned char>(v[i]);
            // Control bytes other than tab refuse the request so none reach a kept value.
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                return ZMCLI_WEB_PARSE_BAD;
        }
        // A kept field that does not fit is refused, never cut: a cut value
        // could read as another one (a shorter token, a different cursor).
        auto keep = [&](char* dst, std::size_t size, const char* limit_text) {
            if (vl >= size) {
                r->error = limit_text;
                return ZMCLI_WEB_PARSE_HEADER_TOO_LARGE;
            }
            copy_cut(dst, size, v, vl);
            return ZMCLI_WEB_PARSE_OK;
        };
        // Fields read once: a second copy is the ambiguity request smuggling
        // and header injection live on.
        static const struct {
            const char* name;
            const char* twice;
        } kOnce[] = {
            {"Content-Length", "duplicate Content-Length header"},
            {"Transfer-Encoding", "duplicate Transfer-Encoding header"},
            {"Authorization", "duplicate Authorization header"},
            {"Idempotency-Key", "duplicate Idempotency-Key header"},
            {"Last-Event-ID", "duplicate Last-Event-ID header"},
            {"Sec-WebSocket-Key", "duplicate Sec-WebSocket-Key header"},
            {"Host", "duplicate Host header"},
            {"Origin", "duplicate Origin header"},
            {"Content-Type", "duplicate Content-Type header"},
            {"Upgrade", "duplicate Upgrade header"},
            {"Expect", "duplicate Expect header"},
        };
        // Names match case-insensitively, so "host" after "Host" counts as the duplicate.
        for (std::size_t k = 0; k < sizeof kOnce / sizeof kOnce[0]; k++)
            if (ieq(p, nlen, kOnce[k].name)) {
                if (seen & (1u << k)) {
                    r->error = kOnce[k].twice;
                    return ZMCLI_WEB_PARSE_BAD;
                }
                seen |= 1u << k;
            }
        int kept = ZMCLI_WEB_PARSE_OK;
        if (ieq(p, nlen, "Content-Length")) {
            // At most 19 decimal digits keep the value within 64 bits; signs, spaces or an empty
            // value are refused.
            if (vl == 0 || vl > 19)
                return ZMCLI_WEB_PARSE_BAD;
            uint64_t value = 0;
            for (std::size_t i = 0; i < vl; i++) {
                if (!std::isdigit(static_cast<unsigned char>(v[i])))
                    return ZMCLI_WEB_PARSE_BAD;
                value = value * 10 + static_cast<uint64_t>(v[i] - '0');
            }
            has_length = true;
            r->content_length = value;
        } else if (ieq(p, nlen, "Transfer-Encoding")) {
            // Only the single coding "chunked" is accepted; a list such as "gzip, chunked" is
            // refused.
            if (!ieq(v, vl, "chunked"))
                return ZMCLI_WEB_PARSE_BAD;
            has_te = true;
        } else if (ieq(p, nlen, "Expect")) {
            // An Expect other than 100-continue is ignored, not refused.
            r->expect_continue = ieq(v, vl, "100-continue") ? 1 : 0;
        } else if (ieq(p, nlen, "Authorization")) {
            kept = keep(r->authorization, sizeof r->authorization, "Authorization header exceeds 255 characters");
        } else if (ieq(p, nlen, "Idempotency-Key")) {
            kept = keep(r->idempotency_key, sizeof r->idempotency_key, ZMCLI_WEB_IDEMPOTENCY_KEY_TOO_LONG);
        } else if (ieq(p, nlen, "Last-Event-ID")) {
            kept = keep(r->last_event_id, sizeof r->last_event_id, "Last-Event-ID header exceeds 47 characters");
        } else if (ieq(p, nlen, "Sec-WebSocket-Key")) {
            kept = keep(r->ws_key, sizeof r->ws_key, "Sec-WebSocket-Key header exceeds 127 characters");
        } else if (ieq(p, nlen, "Sec-WebSocket-Protocol")) {
            // Repeated fields of a list are one list (RFC 9110 5.3).
            if (r->ws_protocol[0]) {
                const std::size_t have = std::strlen(r->ws_protocol);
                if (have + 2 + vl >= sizeof r->ws_protocol) {
                    r->error = "Sec-WebSocket-Protocol header exceeds 511 characters";
                    return ZMCLI_WEB_PARSE_HEADER_TOO_LARGE;
                }
                std::memcpy(r->ws_protocol + have, ", ", 2);
                copy_cut(r->ws_protocol + have + 2, sizeof r->ws_protocol - have - 2, v, vl);
            } else {
                kept = keep(r->ws_protocol, sizeof r->ws_protocol, "Sec-WebSocket-Protocol header exceeds 511 characters");
            }
        } else if (ieq(p, nlen, "Host")) {
            r->has_host = 1;
            kept = keep(r->host, sizeof r->host, "Host header exceeds 255 characters");
        } else if (ieq(p, nlen, "Origin")) {
            r->has_origin = 1;
            kept = keep(r->origin, sizeof r->origin, "Origin header exceeds 255 characters");
        } else if (ieq(p, nlen, "Content-Type")) {
            r->has_content_type = 1;
            kept = keep(r->content_type, sizeof r->content_type, "Content-Type header exceeds 127 characters");
        } else if (ieq(p, nlen, "Upgrade")) {
            // Any case-insensitive "websocket" inside the value counts, e.g. "h2c, WebSocket".
            for (std::size_t i = 0; i + 9 <= vl; i++)
                if (ieq(v + i, 9, "websocket")) {
                    r->upgrade = 1;
                    break;
                }
        }
        if (kept != ZMCLI_WEB_PARSE_OK)
            return kept;
        p = e + 1;
    }
    // Both framings at once is the classic smuggling ambiguity.
    if (has_te && has_length) {
        r->error = "Content-Length and Transfer-Encoding together";
        return ZMCLI_WEB_PARSE_BAD;
    }
    if (has_te) {
        r->chunked = 1;
        // A chunked body goes through dechunk; content_length stays 0.
        return dechunk(b + end, len - end, &r->body);
    }
    // A declared length over the limit is refused before its bytes are waited for.
    if (r->content_length > ZMCLI_WEB_BODY_LIMIT)
        return ZMCLI_WEB_PARSE_TOO_LARGE;
    if (len - end < r->content_length)
        return ZMCLI_WEB_PARSE_INCOMPLETE;
    // Bytes after content_length (a following request) are not read here.
    r->body.assign(b + end, static_cast<std::size_t>(r->content_length));
    return ZMCLI_WEB_PARSE_OK;
}

// Decodes until the input ends, an escape is cut short or not hex, a decoded NUL, or out is full;
// returns the bytes written and always terminates when out_size is non-zero. '+' stays '+'.
// "a%2Fb" gives "a/b", 3.
std::size_t web_percent_decode(const char* in, std::size_t in_len, char* out, std::size_t out_size) {
    if (out_size == 0)
        return 0;
    std::size_t o = 0;
    for (std::size_t i = 0; i < in_len && o + 1 < out_size; i++) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '%') {
            if (i + 2 >= in_len)
                break;
            const int hi = hexval(static_cast<unsigned char>(in[i + 1]));
            const int lo = hexval(static_cast<unsigned char>(in[i + 2]));
            if (hi < 0 || lo < 0)
                break;
            c = static_cast<unsigned char>(hi * 16 + lo);
            i += 2;
        }
        if (c == 0)
            break;
        out[o++] = static_cast<char>(c);
    }
    out[o] = '\0';
    return o;
}

// Decodes the whole path, failing on any bad escape, NUL or backslash, including encoded ones such
// as "%5C", then refuses dot-dot components in the decoded text, so "/a/%2E%2E/b" fails.
bool web_decode_static_path(const char* path, std::string* out) {
    out->clear();
    for (const char* p = path; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '%') {
            // The terminator tests stop a trailing "%" or "%4" from reading past the string.
            const int hi = p[1] ? hexval(static_cast<unsigned char>(p[1])) : -1;
            const int lo = hi >= 0 && p[2] ? hexval(static_cast<unsigned char>(p[2])) : -1;
            if (hi < 0 || lo < 0)
                return false;
            c = static_cast<unsigned char>(hi * 16 + lo);
            p += 2;
        }
        if (c == 0 || c == '\\')
            return false;
        out->push_back(static_cast<char>(c));
    }
    // Whole components: "a..b" is a name, "/../" and a trailing "/.." are not.
    for (std::size_t at = 0; (at = out->find("..", at)) != std::string::npos; at += 2) {
        const bool starts = at == 0 || (*out)[at - 1] == '/';
        const bool ends = at + 2 == out->size() || (*out)[at + 2] == '/';
        if (starts && ends)
            return false;
    }
    return true;
}

// Matches a pattern with one "{...}" placeholder: the text before and after must match exactly and
// the part between must be non-empty without '/'. "/api/channels/{id}/stats" against
// "/api/channels/can0/stats" puts "can0" in param.
bool web_route_match(const char* pattern, const char* path, char* param, std::size_t param_size) {
    const char* open = std::strchr(pattern, '{');
    if (!open)
        return std::strcmp(pattern, path) == 0;
    const char* close = std::strchr(open, '}');
    if (!close)
        return false;
    const std::size_t pre = static_cast<std::size_t>(open - pattern);
    const char* suffix = close + 1;
    const std::size_t suf = std::strlen(suffix);
    const std::size_t plen = std::strlen(path);
    // plen <= pre + suf refuses an empty segment, as in "/api/channels//stats".
    if (plen <= pre + suf || std::strncmp(path, pattern, pre) != 0 || std::strcmp(path + plen - suf, suffix) != 0)
        return false;
    const char* seg = path + pre;
    const std::size_t seglen = plen - pre - suf;
    if (std::memchr(seg, '/', seglen))
        return false;
    if (param && param_size)
        web_percent_decode(seg, seglen, param, param_size < 256 ? param_size : 256);
    return true;
}

// Finds the first pair whose raw, undecoded name equals name; only the value is decoded.
// "x=1&y=a%20b" with "y" gives "a b"; a bare "y" is present with an empty value. A null query
// finds nothing.
bool web_query_get(const char* query, const char* name, char* out, std::size_t out_size) {
    const std::size_t nlen = std::strlen(name);
    const char* p = query;
    while (p && *p) {
        const char* amp = std::strchr(p, '&');
        const std::size_t len = amp ? static_cast<std::size_t>(amp - p) : std::strlen(p);
        const char* eq = static_cast<const char*>(std::memchr(p, '=', len));
        const std::size_t klen = eq ? static_cast<std::size_t>(eq - p) : len;
        if (klen == nlen && std::strncmp(p, name, nlen) == 0) {
            if (eq)
                web_percent_decode(eq + 1, len - klen - 1, out, out_size);
            else if (out_size)
                out[0] = '\0';
            return true;
        }
        p = amp ? amp + 1 : nullptr;
    }
    return false;
}

bool web_secret_equal(const char* a, std::size_t alen, const char* b, std::size_t blen) {
    // Every byte of the longer one is looked at whatever the contents.
    const std::size_t n = alen > blen ? alen : blen;
    // Differing lengths already make diff non-zero, but the loop still runs over the longer
    // length: "abc" against "abcd" compares four bytes and fails.
    unsigned diff = alen == blen ? 0u : 1u;
    for (std::size_t i = 0; i < n; i++) {
        const unsigned char x = i < alen ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < blen ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

// True only for a non-empty text of token characters; null and "" are false.
bool web_is_token_text(const char* text) {
    if (!text || !*text)
        return false;
    for (const char* p = text; *p; p++)
        if (!is_tchar(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// Calls visit with each comma-separated element trimmed of spaces and tabs, until visit answers
// false; empty elements arrive with length 0, and an empty list gives one empty element.
void web_list_each(const char* list, const std::function<bool(const char* element, std::size_t length)>& visit) {
    const char* p = list;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        const char* e = comma ? comma : p + std::strlen(p);
        const char* s = p;
        while (s < e && (*s == ' ' || *s == '\t'))
            s++;
        const char* t = e;
        while (t > s && (t[-1] == ' ' || t[-1] == '\t'))
            t--;
        if (!visit(s, static_cast<std::size_t>(t - s)) || !comma)
            return;
        p = comma + 1;
    }
}

bool web_protocol_list_has(const char* list, const char* element) {
    const std::size_t elen = std::strlen(element);
    bool found = false;
    // Exact, case-sensitive match of a whole element; the walk stops at the first match.
    web_list_each(list, [&](const char* s, std::size_t n) {
        found = n == elen && std::strncmp(s, element, elen) == 0;
        return !found;
    });
    return found;
}

// The Host value must end in an explicit port equal to port, and the name before the last colon
// must equal listen_host or "localhost", case-insensitively. "LocalHost:8080" passes for port
// 8080; "localhost" without a port fails.
bool web_host_allowed(const char* host_header, const char* listen_host, int port) {
    const char* colon = std::strrchr(host_header, ':');
    if (!colon)
        return false;
    const std::size_t hlen = static_cast<std::size_t>(colon - host_header);
    const char* ps = colon + 1;
    // One to five digits, so the int cannot overflow.
    if (!*ps || std::strlen(ps) > 5)
        return false;
    int value = 0;
    for (const char* d = ps; *d; d++) {
        if (!std::isdigit(static_cast<unsigned char>(*d)))
            return false;
        value = value * 10 + (*d - '0');
    }
    if (value != port)
        return false;
    return ieq(host_header, hlen, listen_host) || ieq(host_header, hlen, "localhost");
}

bool web_origin_same(const char* origin, const char* host_header) {
    static const char kScheme[] = "http://";
    const std::size_t sl = sizeof kScheme - 1;
    if (!host_header[0] || std::strncmp(origin, kScheme, sl) != 0)
        return false;
    return ieq(origin + sl, std::strlen(origin + sl), host_header);
}

// Compares the media type before any ';', trailing spaces removed: "application/json;
// charset=utf-8" is JSON, leading spaces are not trimmed.
bool web_content_type_is_json(const char* ct) {
    const char* semi = std::strchr(ct, ';');
    std::size_t n = semi ? static_cast<std::size_t>(semi - ct) : std::strlen(ct);
    while (n > 0 && (ct[n - 1] == ' ' || ct[n - 1] == '\t'))
        n--;
    return ieq(ct, n, "application/json");
}

// ---- SHA-1 (RFC 3174) and base64 (RFC 4648) ------------------------------

namespace {
// Callers pass shifts of 1, 5 or 30.
uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// One 64-byte block: sixteen big-endian words expanded to 80, then four groups of 20 rounds, each
// with its own function and constant, added into h.
void sha1_block(uint32_t h[5], const uint8_t* blk) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t(blk[4 * i]) << 24) | (uint32_t(blk[4 * i + 1]) << 16) | (uint32_t(blk[4 * i + 2]) << 8) |
               uint32_t(blk[4 * i + 3]);
    for (int i = 16; i < 80; i++)
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}
} // namespace

void web_sha1(const void* data, std::size_t len, uint8_t digest[20]) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::size_t left = len;
    while (left >= 64) {
        sha1_block(h, p);
        p += 64;
        left -= 64;
    }
    // Padding: 0x80 after the data, zeros, then the bit length big-endian in the last 8 bytes. A
    // 55-byte tail fits one block (55 + 1 + 8 = 64); 56 bytes need two.
    uint8_t tail[128] = {};
    std::memcpy(tail, p, left);
    tail[left] = 0x80;
    const std::size_t tail_len = left < 56 ? 64 : 128;
    const uint64_t bits = static_cast<uint64_t>(len) * 8;
    for (int i = 0; i < 8; i++)
        tail[tail_len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    sha1_block(h, tail);
    if (tail_len == 128)
        sha1_block(h, tail + 64);
    // The five state words are written big-endian.
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            digest[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
}

std::string web_base64(const uint8_t* d, std::size_t len) {
    static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Exact padded size: 20 digest bytes give 28 characters, the last group with one '='.
    out.reserve((len + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8) | d[i + 2];
        out += A[v >> 18];
        out += A[(v >> 12) & 63];
        out += A[(v >> 6) & 63];
        out += A[v & 63];
    }
    if (len - i == 1) {
        const uint32_t v = uint32_t(d[i]) << 16;
        out += A[v >> 18];
        out += A[(v >> 12) & 63];
        out += "==";
    } else if (len - i == 2) {
        const uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8);
        out += A[v >> 18];
        out += A[(v >> 12) & 63];
        out += A[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The key, as received, joined with the fixed WebSocket GUID, hashed with SHA-1 and
// base64-encoded, is the handshake's Sec-WebSocket-Accept value.
std::string web_websocket_accept(const char* key) {
    std::string s = key;
    s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t dg[20];
    web_sha1(s.data(), s.size(), dg);
    return web_base64(dg, sizeof dg);
}

int web_ws_parse_client_frame(const uint8_t* b, std::size_t len, ZMCLI_WsFrame* f) {
    // Outputs are cleared so INCOMPLETE and REFUSED report nothing consumed.
    f->opcode = 0;
    f->consumed = 0;
    f->length = 0;
    if (len < 2)
        return ZMCLI_WS_FRAME_INCOMPLETE;
    const bool fin = (b[0] & 0x80) != 0;
    const int opcode = b[0] & 0x0F;
    const bool masked = (b[1] & 0x80) != 0;
    const std::size_t plen = b[1] & 0x7F;
    // Clients stream nothing to us: data frames, fragments and anything
    // unmasked or oversized end the connection.
    if ((b[0] & 0x70) || opcode < 8 || !fin || !masked || plen > 125)
        return ZMCLI_WS_FRAME_REFUSED;
    // Of the control opcodes only close, ping and pong are accepted.
    if (opcode != 8 && opcode != 9 && opcode != 10)
        return ZMCLI_WS_FRAME_REFUSED;
    // Two head bytes, four mask bytes, then payload: a masked ping with 4 payload bytes consumes
    // 10.
    const std::size_t total = 2 + 4 + plen;
    if (len < total)
        return ZMCLI_WS_FRAME_INCOMPLETE;
    const uint8_t* mask = b + 2;
    // Unmasks by XOR with the four mask bytes in turn.
    for (std::size_t i = 0; i < plen; i++)
        f->payload[i] = static_cast<uint8_t>(b[6 + i] ^ mask[i & 3]);
    f->opcode = opcode;
    f->length = plen;
    f->consumed = total;
    return ZMCLI_WS_FRAME_OK;
}

// Server frames are final and unmasked. Lengths up to 125 sit in the second byte, up to 65535 as
// 126 plus 16 bits, else 127 plus 64 bits, all big-endian: 300 gives 0x7E 0x01 0x2C, 4 bytes.
std::size_t web_ws_frame_head(int opcode, uint64_t len, uint8_t head[10]) {
    head[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
    if (len <= 125) {
        head[1] = static_cast<uint8_t>(len);
        return 2;
    }
    if (len < 65536) {
        head[1] = 126;
        head[2] = static_cast<uint8_t>(len >> 8);
        head[3] = static_cast<uint8_t>(len);
        return 4;
    }
    head[1] = 127;
    for (int i = 0; i < 8; i++)
        head[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
    return 10;
}
