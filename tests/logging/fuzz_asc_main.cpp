// libFuzzer driver; see the fuzzing note in this folder's CMakeLists.txt.
#include "tests/logging/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zm_fuzz_asc(data, size);
}
