// libFuzzer driver of the HTTP request parser (scripts/fuzz builds it).
#include "tests/web/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return zm_fuzz_web_http(data, size); }
