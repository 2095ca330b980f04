// zmcli_database_resolve per call with 1 and 1,000 registered resources, and
// the registry reader on a 1,000-entry file: the one-pass reader of the
// writer's layout against the general token reader in the same run.
//
//   perf_db_registry [--benchmark_min_time=...]
#include "perf/peer.h"
#include "cli/zmcli_dispatch.h"
#include "commands/db/zmcli_database.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The program's hooks: no daemon here.
const ZMCLI_Hooks g_zmcli_hooks = {};

namespace {

namespace fs = std::filesystem;

// Set once in main from mkdtemp before any benchmark runs; registry_text and use_state build every
// path from it, and main removes the whole tree at the end.
fs::path g_root;

// A registry of `count` resources in the writer's layout; the last one,
// "veh", names a real DBC file so every resolve walks the whole list.
std::string registry_text(int count) {
    // The resolve target is placed last, after count - 1 filler resources. For count 1 this loop
    // runs zero times and the registry holds only "veh". For 1000 it adds r0 to r998, then "veh".
    std::vector<zmdb::DatabaseResource> rows;
    for (int i = 0; i + 1 < count; ++i)
        rows.push_back({"r" + std::to_string(i), "dbc", "/data/vehicles/project/r" + std::to_string(i) + ".dbc",
                        std::string(64, 'a'), 1700000000});
    // The only entry whose path exists: main writes veh.dbc under g_root before the benchmarks
    // start.
    rows.push_back({"veh", "dbc", (g_root / "veh.dbc").string(), std::string(64, 'b'), 1700000000});
    // The writer's own formatter produces the text, so database_registry_parse sees exactly the
    // layout it reads in one pass.
    return zmdb::database_registry_format(rows);
}

// Each registry size gets its own state directory, written only on the first call for that count
// and reused afterwards. Overwriting ZMCLI_STATE_DIR switches resolve to that registry before the
// timed loop.
void use_state(int count) {
    fs::path dir = g_root / ("state" + std::to_string(count));
    if (!fs::exists(dir)) {
        fs::create_directories(dir);
        // The unnamed ofstream is flushed and closed at the end of this statement, so the file is
        // complete before any resolve reads it.
        std::ofstream(dir / "databases.json", std::ios::binary) << registry_text(count);
    }
    setenv("ZMCLI_STATE_DIR", dir.c_str(), 1);
}

void BM_ResolveName(benchmark::State& state) {
    use_state(static_cast<int>(state.range(0)));
    char path[4096], name[128], error[256];
    for (auto _ : state) {
        // A nonzero return means failure and fills error, which becomes the skip message.
        if (zmcli_database_resolve("veh", "dbc", path, sizeof path, name, sizeof name, error, sizeof error) != 0)
            state.SkipWithError(error);
        benchmark::DoNotOptimize(path[0]);
    }
}
// The argument is the registry size, so the table shows how resolve scales from 1 to 1000 entries.
BENCHMARK(BM_ResolveName)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A file selector still reads the registry first (a name wins over a file).
void BM_ResolveFile(benchmark::State& state) {
    use_state(static_cast<int>(state.range(0)));
    // The same file that "veh" names, given as a path instead of a name.
    const std::string file = (g_root / "veh.dbc").string();
    char path[4096], name[128], error[256];
    for (auto _ : state) {
        if (zmcli_database_resolve(file.c_str(), "dbc", path, sizeof path, name, sizeof name, error, sizeof error) != 0)
            state.SkipWithError(error);
        benchmark::DoNotOptimize(path[0]);
    }
}
BENCHMARK(BM_ResolveFile)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Both registry readers share this signature (text, length, output rows, error buffer and size; 0
// on success), so they run the identical timed loop.
template <int (*Parse)(const char*, std::size_t, std::vector<zmdb::DatabaseResource>&, char*, std::size_t)>
void read_thousand(benchmark::State& state) {
    // Built once outside the timed loop, so only parsing is measured.
    const std::string text = registry_text(1000);
    std::vector<zmdb::DatabaseResource> out;
    char error[256];
    for (auto _ : state) {
        // Both a nonzero return and any entry count other than 1000 count as a failed pass.
        if (Parse(text.data(), text.size(), out, error, sizeof error) != 0 || out.size() != 1000)
            state.SkipWithError("parse");
        benchmark::DoNotOptimize(out.data());
    }
    // Bytes per pass equal the registry text length, so the table reports read throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_ReadLayout(benchmark::State& state) {
    read_thousand<zmdb::database_registry_parse>(state);
}
void BM_ReadTokens(benchmark::State& state) {
    read_thousand<zmdb::database_registry_parse_tokens>(state);
}
BENCHMARK(BM_ReadLayout)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadTokens)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the XXXXXX in place, which is
    // why the writable pattern.data() is passed.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zm_perf_registry_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("perf_db_registry: mkdtemp");
        return 1;
    }
    g_root = pattern;
    // A one-message DBC, enough for the "veh" entry and the file selector to point at a real file.
    std::ofstream(g_root / "veh.dbc") << "BO_ 256 Engine: 8 ECU\n SG_ Speed : 0|16@1+ (1,0) [0|0] \"\" X\n";

    benchmark::Initialize(&argc, argv);
    zm::perf::SecondsCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Converts each collected time to microseconds.
    auto us = [&](const char* name) { return reporter.get(name) * 1e6; };
    // Each figure is printed only when both of its values are positive, so leaving out a benchmark
    // by filter drops its rows.
    const double one = us("BM_ResolveName/1"), many = us("BM_ResolveName/1000");
    const double layout = us("BM_ReadLayout"), tokens = us("BM_ReadTokens");
    std::printf("\n%-52s %10s\n", "figure", "result");
    if (one > 0 && many > 0) {
        std::printf("%-52s %7.2f us\n", "zmcli_database_resolve by name, 1 resource", one);
        std::printf("%-52s %7.2f us\n", "zmcli_database_resolve by name, 1000 resources", many);
    }
    const double file1 = us("BM_ResolveFile/1"), file1000 = us("BM_ResolveFile/1000");
    if (file1 > 0 && file1000 > 0) {
        std::printf("%-52s %7.2f us\n", "zmcli_database_resolve of a file path, 1 resource", file1);
        std::printf("%-52s %7.2f us\n", "zmcli_database_resolve of a file path, 1000 resources", file1000);
    }
    if (layout > 0 && tokens > 0)
        std::printf("%-52s %7.1f us vs %.1f us, %.1fx\n", "read 1000 entries: layout reader vs token reader", layout,
                    tokens, tokens / layout);
    benchmark::Shutdown();
    // Removes veh.dbc and every stateN directory created by use_state.
    fs::remove_all(g_root);
    return 0;
}
