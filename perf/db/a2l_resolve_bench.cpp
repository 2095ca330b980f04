// One parse of an A2L file at the token limit against resolving 32 symbols
// of it (one parse plus 32 lookups): the lookups should cost little beside
// the parse (target: Resolve32 at most 1.2x Parse). The file is the same
// shape as perf/db/a2l_bench.py's generator: one module of measurements.
//
//   perf_a2l [--benchmark_min_time=...]
#include "engines/db/zmcli_a2l.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kTypes[] = {"UBYTE", "UWORD", "ULONG", "SWORD", "FLOAT32_IEEE"};

fs::path g_file;
int g_count = 0;

std::string symbol_name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "Signal_%07d", i);
    return name;
}

// 16 tokens per measurement, up to the parser's token limit.
void generate(const fs::path& path) {
    std::ofstream out(path);
    out << "/begin PROJECT Bench \"generated\"\n/begin MODULE Engine \"generated module\"\n"
           "/begin MOD_COMMON \"\" BYTE_ORDER MSB_LAST /end MOD_COMMON\n"
           "/begin COMPU_METHOD CM_lin \"linear\" LINEAR \"%6.2\" \"rpm\" COEFFS_LINEAR 0.25 -10 /end COMPU_METHOD\n";
    const std::size_t head = 28, tail = 4, per = 16;
    g_count = static_cast<int>((zmdb::a2l::kMaxTokens - head - tail) / per);
    char line[256];
    for (int i = 0; i < g_count; ++i) {
        std::snprintf(line, sizeof line,
                      "/begin MEASUREMENT %s \"Signal_number_%d\" %s CM_lin 1 100 -1000 %d ECU_ADDRESS 0x%08X "
                      "/end MEASUREMENT\n",
                      symbol_name(i).c_str(), i, kTypes[i % 5], 1000 + i, 0x20000000u + 4u * static_cast<unsigned>(i));
        out << line;
    }
    out << "/end MODULE\n/end PROJECT\n";
}

void BM_Parse(benchmark::State& state) {
    for (auto _ : state) {
        zmdb::a2l::Model model;
        std::string error;
        if (!zmdb::a2l::parse_file(g_file.c_str(), model, error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(model.measurements.size());
    }
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Resolve32(benchmark::State& state) {
    std::vector<std::string> names;
    for (int k = 0; k < 32; ++k) names.push_back(symbol_name(g_count - 1 - k * (g_count / 32)));
    std::vector<const char*> argv;
    for (const std::string& n : names) argv.push_back(n.c_str());
    std::vector<ZMCLI_A2lSymbol> out(32);
    char error[512];
    for (auto _ : state) {
        std::size_t failed = 0;
        if (zmcli_a2l_resolve_symbols(g_file.c_str(), nullptr, argv.data(), argv.size(), "MEASUREMENT", out.data(),
                                      &failed, nullptr, error, sizeof error) != 0)
            state.SkipWithError(error);
        benchmark::DoNotOptimize(out[31].address);
    }
}
BENCHMARK(BM_Resolve32)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/perf_a2l.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    g_file = fs::path(dir) / "limit.a2l";
    generate(g_file);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
