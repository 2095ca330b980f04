// Small text builders shared by the command handlers and the daemon's replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends printf-style text to out, however long it gets.
void zmcli_appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// printf-style text as a string, however long it gets.
std::string zmcli_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Puts the formatted reason in *error (when given) and returns -1, for
// parsers that answer 0 or -1 with a reason.
int zmcli_fail(std::string* error, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes text to standard output at once (flushed).
void zmcli_emit(const std::string& text);
// Appends the bytes as two upper-case hex digits each, sep (may be null) between them.
void zmcli_append_hex(std::string& out, const uint8_t* data, int n, const char* sep);
// Writes printf-style text into a reply buffer (cut at its capacity); returns 0.
int zmcli_reply_printf(char* reply, std::size_t capacity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Copies text into a reply buffer, cut at its capacity.
void zmcli_reply_text(char* reply, std::size_t capacity, const std::string& text);
