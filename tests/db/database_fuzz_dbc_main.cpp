// libFuzzer driver of the DBC parser; see the fuzzing note in this folder's
// CMakeLists.txt (-dict=tests/db/database_dbc.dict helps).
#include "cli/zmcli_dispatch.h"
#include "tests/db/database_fuzz_target.h"

// The program's hooks: no daemon behind a fuzzer.
const ZMCLI_Hooks g_zmcli_hooks = {};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zm_fuzz_dbc(data, size);
}
