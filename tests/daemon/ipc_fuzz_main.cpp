// libFuzzer driver; see the fuzzing note in this folder's CMakeLists.txt.
#include "tests/daemon/ipc_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zm_fuzz_daemon_ipc(data, size);
}
