// libFuzzer driver of the DBC parser; see the fuzzing note in this folder's CMakeLists.txt.
#include "tests/db/database_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zm_fuzz_dbc(data, size);
}
