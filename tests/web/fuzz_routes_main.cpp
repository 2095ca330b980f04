// libFuzzer driver of the body-taking Web routes (scripts/fuzz builds it).
#include "tests/web/fuzz_targets.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zm_fuzz_web_routes_begin();
    // libFuzzer ends with exit(): the service stops (and joins its job
    // workers) before the statics it owns are destroyed.
    std::atexit(zm_fuzz_web_routes_end);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return zm_fuzz_web_routes(data, size); }
