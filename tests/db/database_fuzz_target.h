// Fuzz entry points of the DBC parser and the database registry reader,
// shared by the libFuzzer drivers and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

// Parses data as a DBC text; traps when a parsed message breaks what the
// parser promises or a decode of it misbehaves.
int zm_fuzz_dbc(const uint8_t* data, size_t size);
// Reads data as a registry file with both readers, which must agree; what
// they accept must write back and read again to the same resources.
int zm_fuzz_registry(const uint8_t* data, size_t size);
