// Loads and validates the bench profile of a project directory N times and
// prints the mean time per load+validate in nanoseconds (one line: "ns=<n>").
//   perf_bench_profile <project-dir> [iterations]
#include "commands/bench/zmcli_bench.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <project-dir> [iterations]\n", argv[0]);
        return 2;
    }
    const long n = argc > 2 ? std::atol(argv[2]) : 2000;
    auto p = std::make_unique<ZMCLI_BenchProfile>();
    std::memset(p.get(), 0, sizeof *p);
    if (zmcli_bench_select_scope(0, 0, argv[1], &p->scope) != 0) return 1;
    long issues = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; i++) {
        if (zmcli_bench_load(p.get(), nullptr, 0) != 0) {
            std::fprintf(stderr, "profile is invalid\n");
            return 1;
        }
        zmcli_bench_validate_profile(p.get(), 1, 0);
        issues += p->issue_count;
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
    std::printf("ns=%.0f networks=%d nodes=%d connections=%d polls=%d issues=%ld\n", ns, p->network_count,
                p->node_count, p->connection_count, p->poll_count, issues / n);
    return 0;
}
