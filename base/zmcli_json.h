// JSON reader and writer: a non-allocating tokenizer with a strict structure
// check, in-place accessors, and a growable buffer with a hard limit whose
// failure is sticky.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    ZMCLI_JSON_OBJECT = 1,
    ZMCLI_JSON_ARRAY = 2,
    ZMCLI_JSON_STRING = 3,
    ZMCLI_JSON_PRIMITIVE = 4,
};

struct ZMCLI_JsonToken {
    int32_t type;
    int32_t start;   // container: its opening byte; string: after the quote
    int32_t end;     // one past the end; a string's closing quote; -1 while open
    int32_t size;    // direct children (object: keys and values together)
    int32_t parent;  // enclosing container, -1 for the root
};

// Tokens used (>= 1); -1 syntax error; -2 token array too small; -3 empty or
// truncated text (or more than one top-level value).
int zmcli_json_parse(const char* text, ZMCLI_JsonToken* tokens, int capacity);
int zmcli_json_next(const ZMCLI_JsonToken* tokens, int index);
int zmcli_json_object_get(const char* text, const ZMCLI_JsonToken* tokens, int object_index, const char* name);
int zmcli_json_string(const char* text, const ZMCLI_JsonToken* token, char* out, std::size_t out_size);
int zmcli_json_integer(const char* text, const ZMCLI_JsonToken* token, int32_t* out);

struct ZMCLI_JsonWriter {
    char* data;
    std::size_t length;
    std::size_t capacity;
    std::size_t limit;
    int failed;
};

int zmcli_json_writer_init(ZMCLI_JsonWriter* w, std::size_t initial_capacity, std::size_t limit);
void zmcli_json_writer_free(ZMCLI_JsonWriter* w);
int zmcli_json_writer_raw_n(ZMCLI_JsonWriter* w, const char* bytes, std::size_t count);
int zmcli_json_writer_raw(ZMCLI_JsonWriter* w, const char* text);
int zmcli_json_writer_char(ZMCLI_JsonWriter* w, char c);
int zmcli_json_writer_printf(ZMCLI_JsonWriter* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int zmcli_json_writer_string(ZMCLI_JsonWriter* w, const char* text);
const char* zmcli_json_writer_data(const ZMCLI_JsonWriter* w);
std::size_t zmcli_json_writer_length(const ZMCLI_JsonWriter* w);
int zmcli_json_writer_ok(const ZMCLI_JsonWriter* w);
