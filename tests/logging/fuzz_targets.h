// Fuzz entry points, shared by the libFuzzer drivers and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads data as a BLF file through the replay input to the end.
int zm_fuzz_blf(const uint8_t* data, size_t size);
// Parses every line of data as an ASC line.
int zm_fuzz_asc(const uint8_t* data, size_t size);
