/*
 * Builds printf-style text into strings, reply buffers and standard output. zmcli_appendf,
 * zmcli_format and zmcli_fail all go through vappendf, so their text has no length limit. The
 * reply functions cut the text at the capacity the caller gives.
 */
#include "base/zmcli_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Formats once into a 512-byte stack buffer. Only when the text does not fit does it grow out and
// format a second time, using the copy `again`, because the first vsnprintf has already used up
// ap. A zero or negative count appends nothing.
void vappendf(std::string& out, const char* fmt, va_list ap) {
    char buf[512];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<std::size_t>(n));
    } else if (n > 0) {
        const std::size_t at = out.size();
        // One byte past n gives vsnprintf room for its terminator; the next resize trims the
        // string back to exactly n characters.
        out.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(&out[at], static_cast<std::size_t>(n) + 1, fmt, again);
        out.resize(at + static_cast<std::size_t>(n));
    }
    va_end(again);
}

} // namespace

void zmcli_appendf(std::string& out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vappendf(out, fmt, ap);
    va_end(ap);
}

std::string zmcli_format(const char* fmt, ...) {
    std::string out;
    va_list ap;
    va_start(ap, fmt);
    vappendf(out, fmt, ap);
    va_end(ap);
    return out;
}

int zmcli_fail(std::string* error, const char* fmt, ...) {
    std::string out;
    va_list ap;
    va_start(ap, fmt);
    vappendf(out, fmt, ap);
    va_end(ap);
    if (error != nullptr) *error = std::move(out);
    return -1;
}

void zmcli_emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void zmcli_append_hex(std::string& out, const uint8_t* data, int n, const char* sep) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < n; i++) {
        if (i > 0 && sep != nullptr) out += sep;
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
}

int zmcli_reply_printf(char* reply, std::size_t capacity, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(reply, capacity, fmt, ap);
    va_end(ap);
    return 0;
}

void zmcli_reply_text(char* reply, std::size_t capacity, const std::string& text) {
    if (capacity == 0) return;
    // Copies at most capacity-1 bytes: capacity 4 with "hello" stores "hel" and a terminator.
    const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(reply, text.data(), n);
    reply[n] = '\0';
}
