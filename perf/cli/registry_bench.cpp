// Registry lookups run on every command line: linear scans over 202 rows
// that must not allocate. Each benchmark reports C++ heap allocations per
// iteration next to its time; the peer is a hash map lookup of the same id.
#include "base/zmcli_command.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>

namespace {
std::atomic<long> g_allocs{0};
}

// Counting replacements of the global allocation functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

char* words_send[] = {const_cast<char*>("message"),           const_cast<char*>("send"),
                      const_cast<char*>("--channel=10356/0"), const_cast<char*>("--id=0x123"),
                      const_cast<char*>("--data=01 02"),      const_cast<char*>("--timeout=100")};
char* words_web[] = {const_cast<char*>("web"), const_cast<char*>("status")};

void report_allocs(benchmark::State& state, long before) {
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}

void BM_ValidateOptions_MessageSend(benchmark::State& state) {
    char msg[256];
    const long before = g_allocs.load();
    for (auto _ : state) benchmark::DoNotOptimize(zmcli_command_validate_options(6, words_send, msg, sizeof msg));
    report_allocs(state, before);
}
BENCHMARK(BM_ValidateOptions_MessageSend);

void BM_ValidateOptions_LastRow(benchmark::State& state) {
    char msg[256];
    const long before = g_allocs.load();
    for (auto _ : state) benchmark::DoNotOptimize(zmcli_command_validate_options(2, words_web, msg, sizeof msg));
    report_allocs(state, before);
}
BENCHMARK(BM_ValidateOptions_LastRow);

void BM_PolicyFind_LastRow(benchmark::State& state) {
    ZMCLI_CommandPolicy p;
    const long before = g_allocs.load();
    for (auto _ : state) benchmark::DoNotOptimize(zmcli_command_policy_find("web.status", &p));
    report_allocs(state, before);
}
BENCHMARK(BM_PolicyFind_LastRow);

// Peer: the same id looked up in a hash map built once.
void BM_Peer_HashMapFind(benchmark::State& state) {
    std::unordered_map<std::string, const ZMCLI_CommandSpec*> map;
    char id[96];
    for (int i = 0; i < zmcli_command_count(); i++)
        if (zmcli_command_operation_id(zmcli_command_at(i), id, sizeof id) == 0) map[id] = zmcli_command_at(i);
    const std::string key = "web.status";
    for (auto _ : state) benchmark::DoNotOptimize(map.find(key));
}
BENCHMARK(BM_Peer_HashMapFind);

} // namespace

BENCHMARK_MAIN();
