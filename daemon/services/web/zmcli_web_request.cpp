// Reading a route's input: the JSON body through checked accessors, the
// query, the path parameter; and the error envelope that names the field a
// refusal is about.
#include "daemon/services/web/zmcli_web_internal.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zm::web::detail {

// Builds the standard error envelope and sends it with the given status. The details object is
// always written; it stays empty unless field is non-null and non-empty. Sending goes through
// send_json, so a writer that overran its limit turns into a 500 response_too_large instead. The
// result is that of send_json: 0 when everything was sent, -1 otherwise.
int api_error(int fd, int status, const char* code, const char* message, bool retryable, const char* field) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 256, 4096);
    zmcli_json_writer_raw(&w, "{\"status\":\"error\",\"error\":{\"code\":");
    zmcli_json_writer_string(&w, code);
    zmcli_json_writer_raw(&w, ",\"message\":");
    zmcli_json_writer_string(&w, message);
    zmcli_json_writer_raw(&w, ",\"details\":{");
    if (field && *field) {
        zmcli_json_writer_raw(&w, "\"field\":");
        zmcli_json_writer_string(&w, field);
    }
    zmcli_json_writer_printf(&w, "},\"retryable\":%s}}", retryable ? "true" : "false");
    const int rc = send_json(fd, status, w);
    zmcli_json_writer_free(&w);
    return rc;
}

// Gives the same 501 answer that route_request gives for a table row without a handler.
int route_not_built(int fd) {
    return web_json_error(fd, 501, "not_implemented", "route is not available in this build", false);
}

// Fills in only what the hook left unset: a zero status, an empty code or an empty message. r is a
// copy, so the caller's result is not changed. snprintf truncates a default that is longer than
// the hook's arrays.
int hook_error_or(int fd, ZMCLI_WebHookResult r, int status, const char* code, const char* message) {
    if (!r.status)
        r.status = status;
    if (!r.code[0])
        std::snprintf(r.code, sizeof r.code, "%s", code);
    if (!r.message[0])
        std::snprintf(r.message, sizeof r.message, "%s", message);
    return hook_error(fd, r);
}

// text_ points into body's own buffer, so body must outlive this object and stay unchanged while
// any getter runs.
bool JsonBody::parse(const std::string& body) {
    text_ = body.c_str();
    tokens_.assign(kMaxTokens, ZMCLI_JsonToken{});
    const int n = zmcli_json_parse(text_, tokens_.data(), kMaxTokens);
    // Anything that does not parse, or whose top level is not an object, leaves tokens_ empty.
    // find then answers -1 and every getter reports Absent.
    if (n < 1 || tokens_[0].type != ZMCLI_JSON_OBJECT) {
        tokens_.clear();
        return false;
    }
    tokens_.resize(static_cast<std::size_t>(n));
    return true;
}

// Looks up a key among the members of the root object (token 0) only. A name that exists only in a
// nested object is not found.
int JsonBody::find(const char* name) const {
    if (tokens_.empty())
        return -1;
    return zmcli_json_object_get(text_, tokens_.data(), 0, name);
}

bool JsonBody::has(const char* name) const { return find(name) >= 0; }

// A string token that decodes to a text with a NUL inside (written as
// \u0000): the decoded C string would end there, a shorter value than sent.
bool JsonBody::escaped_nul(const ZMCLI_JsonToken& t) const {
    for (int i = t.start; i < t.end; i++) {
        if (text_[i] != '\\')
            continue;
        // i + 5 < t.end keeps all four hex digits inside the token before they are compared.
        if (i + 5 < t.end && text_[i + 1] == 'u' && std::strncmp(text_ + i + 2, "0000", 4) == 0)
            return true;
        i++; // the escaped character
    }
    return false;
}

// Only the most recent failing name is kept. api_error can report it as details.field.
JsonBody::Get JsonBody::bad(const char* name) {
    bad_field_ = name;
    return Bad;
}

JsonBody::Get JsonBody::str(const char* name, std::string* out, std::size_t max_len) {
    const int k = find(name);
    if (k < 0)
        return Absent;
    const ZMCLI_JsonToken& t = tokens_[static_cast<std::size_t>(k)];
    if (t.type != ZMCLI_JSON_STRING)
        return bad(name);
    // The decoded text is never longer than the token.
    std::vector<char> buf(static_cast<std::size_t>(t.end - t.start) + 1);
    if (zmcli_json_string(text_, &t, buf.data(), buf.size()) != 0 || escaped_nul(t))
        return bad(name);
    // strlen is used rather than the decoder's count. This is safe to rely on because escaped_nul
    // has already refused any embedded NUL.
    const std::size_t n = std::strlen(buf.data());
    if (n > max_len)
        return bad(name);
    out->assign(buf.data(), n);
    return Ok;
}

// capacity includes the terminator: a capacity of 16 accepts up to 15 characters. out is written
// only on Ok.
JsonBody::Get JsonBody::str(const char* name, char* out, std::size_t capacity) {
    std::string v;
    const Get r = str(name, &v, capacity ? capacity - 1 : 0);
    if (r == Ok)
        std::memcpy(out, v.c_str(), v.size() + 1);
    return r;
}

bool JsonBody::primitive(int k, std::string* out) const {
    const ZMCLI_JsonToken& t = tokens_[static_cast<std::size_t>(k)];
    // A token longer than 64 characters is refused here, before any number parsing. Quoted values
    // are not primitives, so "12" sent as a string is Bad for every numeric getter.
    if (t.type != ZMCLI_JSON_PRIMITIVE || t.end - t.start > 64)
        return false;
    out->assign(text_ + t.start, static_cast<std::size_t>(t.end - t.start));
    return true;
}

JsonBody::Get JsonBody::u64(const char* name, uint64_t* out, uint64_t min, uint64_t max) {
    const int k = find(name);
    if (k < 0)
        return Absent;
    std::string v;
    // Twenty digits is the most a uint64_t can need. Leading zeros are accepted, so "007" reads as
    // 7.
    if (!primitive(k, &v) || v.empty() || v.size() > 20)
        return bad(name);
    uint64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9')
            return bad(name); // sign, fraction, exponent, literal
        const uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
        // Catches wrap-around. For 18446744073709551616 the last step computes 1844674407370955161
        // × 10 + 6, which wraps to 0. Then 0 / 10 is not equal to n, so the value is Bad.
        if (next / 10 != n)
            return bad(name);
        n = next;
    }
    // Both bounds are inclusive.
    if (n < min || n > max)
        return bad(name);
    *out = n;
    return Ok;
}

JsonBody::Get JsonBody::i64(const char* name, int64_t* out, int64_t min, int64_t max) {
    const int k = find(name);
    if (k < 0)
        return Absent;
    std::string v;
    if (!primitive(k, &v) || v.empty())
        return bad(name);
    const bool neg = v[0] == '-';
    const std::string digits = neg ? v.substr(1) : v;
    // Allows at most one leading minus and 1 to 19 digits, so "-" and "+5" are Bad. A 19-digit
    // value beyond the int64_t range is caught by strtoll's ERANGE.
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
        return bad(name);
    errno = 0;
    const long long n = std::strtoll(v.c_str(), nullptr, 10);
    if (errno || n < min || n > max)
        return bad(name);
    *out = n;
    return Ok;
}

JsonBody::Get JsonBody::number(const char* name, double* out, double min, double max) {
    const int k = find(name);
    if (k < 0)
        return Absent;
    std::string v;
    if (!primitive(k, &v) || v.empty() || v == "true" || v == "false" || v == "null")
        return bad(name);
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(v.c_str(), &end);
    // The whole text must be consumed, so "1.5x" is Bad. Overflow such as 1e400 sets ERANGE, and
    // isfinite refuses inf and nan.
    if (errno || !end || *end || !std::isfinite(d) || d < min || d > max)
        return bad(name);
    *out = d;
    return Ok;
}

JsonBody::Get JsonBody::boolean(const char* name, bool* out) {
    const int k = find(name);
    if (k < 0)
        return Absent;
    std::string v;
    // Only the exact literals true and false are accepted; 0, 1 and quoted strings are Bad.
    if (!primitive(k, &v) || (v != "true" && v != "false"))
        return bad(name);
    *out = v == "true";
    return Ok;
}

JsonBody::Get JsonBody::strings(const char* name, std::vector<std::string>* out, std::size_t max_items,
                                std::size_t max_len) {
    const int k = find(name);
    if (k < 0)
        return Absent;
    const ZMCLI_JsonToken& a = tokens_[static_cast<std::size_t>(k)];
    // a.size is the element count, checked against max_items before any element is read.
    if (a.type != ZMCLI_JSON_ARRAY || static_cast<std::size_t>(a.size) > max_items)
        return bad(name);
    // out is cleared first. A Bad result can therefore leave it holding the elements that were
    // accepted before the failure.
    out->clear();
    int i = k + 1;
    for (int n = 0; n < a.size; n++) {
        const ZMCLI_JsonToken& t = tokens_[static_cast<std::size_t>(i)];
        if (t.type != ZMCLI_JSON_STRING)
            return bad(name);
        std::vector<char> buf(static_cast<std::size_t>(t.end - t.start) + 1);
        if (zmcli_json_string(text_, &t, buf.data(), buf.size()) != 0 || escaped_nul(t) ||
            std::strlen(buf.data()) > max_len)
            return bad(name);
        out->emplace_back(buf.data());
        // zmcli_json_next moves to the next sibling token. Elements are not contiguous in general.
        i = zmcli_json_next(tokens_.data(), i);
    }
    return Ok;
}

// Returns 0 when the name is absent, otherwise the raw token type.
int JsonBody::type_of(const char* name) const {
    const int k = find(name);
    return k < 0 ? 0 : tokens_[static_cast<std::size_t>(k)].type;
}

// The buffer holds max_len + 1 characters plus the terminator, so an overlong value reads as
// longer than max_len. It is then refused instead of being taken as a fitting prefix. out is
// assigned even when the result is false for length.
bool query_text(const ZMCLI_WebRequest& req, const char* name, std::string* out, std::size_t max_len) {
    std::vector<char> buf(max_len + 2);
    if (!web_query_get(req.query, name, buf.data(), buf.size()))
        return false;
    out->assign(buf.data());
    return out->size() <= max_len;
}

} // namespace zm::web::detail
