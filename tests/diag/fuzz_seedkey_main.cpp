// libFuzzer entry for the seed/key child's result message: the child runs an
// outside library, so whatever bytes come back through the pipe must end in
// a result that keeps its promises or in a refusal, never in a key that
// outgrows its buffer or a failure that carries key bytes.
// Built and run by scripts/fuzz (target seedkey): clang++ with
// -fsanitize=fuzzer,address,undefined over this file, the seed/key module and
// the platform layer. The committed corpus/seedkey is replayed by seedkey_tests.
#include "commands/diag/zmcli_seedkey.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int probe = 0; probe < 2; ++probe) {
        ZMCLI_SeedKeyResult r;
        std::memset(&r, 0x5C, sizeof r);
        const int rc = zmcli_seedkey_decode_result(data, size, probe, &r);
        if (r.key_length > ZMCLI_SEEDKEY_MAX_KEY) std::abort();
        if (::strnlen(r.detail, sizeof r.detail) >= sizeof r.detail) std::abort();
        if (rc != 0 && (r.key_length != 0 || r.status == ZMCLI_SEEDKEY_OK)) std::abort();
        if (rc == 0 && r.status != ZMCLI_SEEDKEY_OK && r.key_length != 0) std::abort();
        if (rc == 0 && r.status == ZMCLI_SEEDKEY_OK && (r.key_length == 0) != (probe == 1)) std::abort();
        // No key byte survives in a result without a key.
        for (size_t i = r.key_length; i < sizeof r.key; ++i)
            if (r.key[i] != 0) std::abort();
    }
    return 0;
}
