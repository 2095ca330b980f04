// One seed/key computation in-process against the same call in an isolated
// child (a process start, two pipes and a library load per call). Prints the
// medians and their ratio. The program answers the child's hidden verb itself.
//
// Usage: perf_seedkey_bench <key library> [calls] [child program, e.g. zmcli]
#include "commands/diag/zmcli_seedkey.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double median_us(ZMCLI_SeedKeyMode mode, const char* library, int calls, const char* program) {
    const uint8_t seed[4] = {0x12, 0x34, 0x56, 0x78};
    std::vector<double> us;
    for (int i = 0; i < calls; ++i) {
        ZMCLI_SeedKeyRequest q{};
        q.library_path = library;
        q.seed = seed;
        q.seed_length = sizeof seed;
        q.level = 0x11;
        q.program = program;
        ZMCLI_SeedKeyResult r{};
        const auto t0 = std::chrono::steady_clock::now();
        if (zmcli_seedkey_compute(&q, mode, &r) != ZMCLI_SEEDKEY_OK) {
            std::fprintf(stderr, "seed/key call failed: %s\n", r.detail);
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], ZMCLI_SEEDKEY_VERB) == 0) return zmcli_seedkey_child_main(argc - 2, argv + 2);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <key library> [calls]\n", argv[0]);
        return 2;
    }
    const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
    const char* program = argc > 3 ? argv[3] : nullptr;
    const double here = median_us(ZMCLI_SEEDKEY_IN_PROCESS, argv[1], calls, nullptr);
    const double child = median_us(ZMCLI_SEEDKEY_ISOLATED, argv[1], calls, program);
    std::printf("seed/key call, median of %d: in-process %.1f us, isolated (child %s) %.1f us, isolated / in-process "
                "%.1f\n",
                calls, here, program != nullptr ? program : "this program", child, child / here);
    return 0;
}
