// libFuzzer driver of the body-taking Web routes (scripts/fuzz builds it).
#include "tests/web/fuzz_targets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zm_fuzz_web_routes_begin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return zm_fuzz_web_routes(data, size); }
