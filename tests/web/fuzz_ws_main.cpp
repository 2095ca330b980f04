// libFuzzer driver of the WebSocket client frame parser (scripts/fuzz builds it).
#include "tests/web/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return zm_fuzz_web_ws(data, size); }
