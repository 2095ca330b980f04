// Fuzz entry point of the LDF tokenizer and parser, shared by the libFuzzer
// driver and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

// Parses data as an LDF text; on success walks every derived value and
// traps when the model breaks what the checks promise.
int zm_fuzz_ldf(const uint8_t* data, size_t size);
