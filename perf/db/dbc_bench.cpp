// DBC parse speed and decode throughput, with canmatrix loading and decoding
// the same file and frames in the same run as the peer.
//
//   perf_db [--benchmark_min_time=...]
//
// Prints Google Benchmark's table, then the figures and ratios:
//   parse MB/s of the largest fixture and canmatrix's, the time of a file
//   twice as large over the time of the file (linear growth: <= 2.5), and
//   decoded frames/s of an 8-signal message (values, and the JSON text that
//   message recv prints) against canmatrix's Frame.decode.
#include "perf/peer.h"
#include "cli/zmcli_dispatch.h"
#include "engines/db/dbciterator.h"
#include "commands/db/zmcli_database.h"
#include "engines/db/zmcli_dbc_codec.h"
#include "platform/process.h"
#include "zm_test_paths.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// The program's hooks: no daemon here.
const ZMCLI_Hooks g_zmcli_hooks = {};

namespace {

const char kLargest[] = "FORD_CADS_64.dbc";
const char kDecodeFile[] = "hyundai_2015_ccan.dbc";
const char kDecodeMessage[] = "WHL_SPD11"; // 8 signals, no multiplexing
constexpr int kFrames = 256;
constexpr int kDefaultCheckMs = 100; // the cache's own default
std::vector<std::string> g_state_dirs; // registries made for BM_CacheCheck

std::string fixture(const char* name) {
    const char* env = std::getenv("ZM_FIXTURES");
    return std::string(env != nullptr && *env ? env : ZM_FIXTURES_DEFAULT) + "/dbc/" + name;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::vector<std::vector<uint8_t>>& frames() {
    static const std::vector<std::vector<uint8_t>> all = [] {
        std::mt19937 rng(5);
        std::vector<std::vector<uint8_t>> v(kFrames, std::vector<uint8_t>(8));
        for (auto& f : v)
            for (auto& b : f) b = static_cast<uint8_t>(rng());
        return v;
    }();
    return all;
}

void BM_ParseLargest(benchmark::State& state) {
    std::string text = read_file(fixture(kLargest));
    std::string input;
    for (int i = 0; i < state.range(0); ++i) input += text;
    std::size_t messages = 0;
    for (auto _ : state) {
        std::istringstream in(input);
        zmdb::DBCIterator db(in);
        messages = db.size();
        benchmark::DoNotOptimize(messages);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
    state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_ParseLargest)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

const zmdb::Message& decode_message() {
    static std::shared_ptr<const DbcLoadedFile> file = [] {
        char error[256];
        std::shared_ptr<const DbcLoadedFile> f = resolve_dbc(fixture(kDecodeFile).c_str(), error);
        if (f == nullptr) {
            std::fprintf(stderr, "perf_db: %s\n", error);
            std::exit(1);
        }
        return f;
    }();
    const zmdb::Message* m = find_message(*file, kDecodeMessage);
    if (m == nullptr || m->signals.size() != 8) {
        std::fprintf(stderr, "perf_db: %s has no 8-signal message %s\n", kDecodeFile, kDecodeMessage);
        std::exit(1);
    }
    return *m;
}

void BM_DecodeValues(benchmark::State& state) {
    const zmdb::Message& m = decode_message();
    std::vector<DbcDecodedSignal> out;
    out.reserve(16);
    std::size_t i = 0;
    double sum = 0;
    for (auto _ : state) {
        const auto& f = frames()[i++ % kFrames];
        zmcli_dbc_decode_message(m, f.data(), f.size(), out);
        sum += out[7].physical;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeValues);

// Through a file selector, as message recv decodes: with the cache's change
// check (the selector re-checked every 100 ms) and without it (trusted for
// the life of the process, as before the check existed).
void decode_to_json(benchmark::State& state, int check_interval_ms) {
    decode_message();
    zmcli_dbc_cache_set_check_interval_ms(check_interval_ms);
    std::string db = fixture(kDecodeFile);
    char id[16];
    std::snprintf(id, sizeof id, "0x%X", decode_message().can_id());
    char text[4096];
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& f = frames()[i++ % kFrames];
        if (zmcli_dbc_decode_to_json(id, db.c_str(), f.data(), 8, text, sizeof text) != 0)
            state.SkipWithError("decode");
        benchmark::DoNotOptimize(text[0]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    zmcli_dbc_cache_set_check_interval_ms(kDefaultCheckMs);
}
void BM_DecodeToJson(benchmark::State& state) {
    decode_to_json(state, kDefaultCheckMs);
}
void BM_DecodeToJsonUnchecked(benchmark::State& state) {
    decode_to_json(state, -1);
}
BENCHMARK(BM_DecodeToJson);
BENCHMARK(BM_DecodeToJsonUnchecked);

// One change check of a cached file: the selector resolved again and the
// file's stamp compared (interval 0: every use checks). Arg 0: the plain
// file resolver; 1 and 1000: the registry's, as the program installs it,
// with that many registered resources.
void BM_CacheCheck(benchmark::State& state) {
    const int resources = static_cast<int>(state.range(0));
    std::string db = fixture(kDecodeFile);
    if (resources > 0) {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zm_perf_db_XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) {
            state.SkipWithError("mkdtemp");
            return;
        }
        std::vector<zmdb::DatabaseResource> rows;
        for (int i = 0; i + 1 < resources; ++i)
            rows.push_back({"r" + std::to_string(i), "dbc", "/data/vehicles/r" + std::to_string(i) + ".dbc",
                            std::string(64, 'a'), 1700000000});
        rows.push_back({"veh", "dbc", db, std::string(64, 'b'), 1700000000});
        std::ofstream(dir + "/databases.json") << zmdb::database_registry_format(rows);
        setenv("ZMCLI_STATE_DIR", dir.c_str(), 1);
        g_state_dirs.push_back(dir);
        zmcli_database_install_resolvers();
    }
    char error[256];
    if (resolve_dbc(db.c_str(), error) == nullptr) state.SkipWithError(error);
    const std::size_t parses = zmcli_dbc_cache_parse_count();
    zmcli_dbc_cache_set_check_interval_ms(0);
    for (auto _ : state) {
        std::shared_ptr<const DbcLoadedFile> file = resolve_dbc(db.c_str(), error);
        benchmark::DoNotOptimize(file.get());
    }
    zmcli_dbc_cache_set_check_interval_ms(kDefaultCheckMs);
    zmcli_dbc_set_resolver(nullptr);
    // A check of an unchanged file never parses it again.
    if (zmcli_dbc_cache_parse_count() != parses) state.SkipWithError("an unchanged file was parsed again");
}
BENCHMARK(BM_CacheCheck)->Arg(0)->Arg(1)->Arg(1000);

// The peer: canmatrix under Debian's interpreter, timed inside Python so the
// interpreter start-up is not counted. Both sides are timed in CPU time: the
// machines are shared and wall time follows the neighbours' load.
const char kPeerScript[] = R"(
import sys, time, logging
logging.disable(logging.CRITICAL)
import canmatrix.formats
mode, path = sys.argv[1], sys.argv[2]
if mode == "parse":
    n = int(sys.argv[3])
    canmatrix.formats.loadp_flat(path)
    t = time.process_time()
    for _ in range(n):
        canmatrix.formats.loadp_flat(path)
    print("RESULT", (time.process_time() - t) / n)
else:
    frame = canmatrix.formats.loadp_flat(path).frame_by_name(sys.argv[3])
    frames = [bytes.fromhex(h) for h in sys.argv[4].split(",")]
    n = int(sys.argv[5])
    t = time.process_time()
    for i in range(n):
        frame.decode(frames[i % len(frames)])
    print("RESULT", (time.process_time() - t) / n)
)";

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zm::perf::SecondsCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto get = [&](const char* name) { return reporter.get(name); };
    double parse1 = get("BM_ParseLargest/1");
    double parse2 = get("BM_ParseLargest/2");
    double decode = get("BM_DecodeValues");
    double json = get("BM_DecodeToJson");
    double unchecked = get("BM_DecodeToJsonUnchecked");
    double mb = static_cast<double>(read_file(fixture(kLargest)).size()) / 1e6;

    std::string hex;
    for (int i = 0; i < 64; ++i) {
        char b[20];
        for (uint8_t byte : frames()[i]) {
            std::snprintf(b, sizeof b, "%02x", byte);
            hex += b;
        }
        if (i < 63) hex += ',';
    }
    double peer_parse = zm::perf::run_python_peer(kPeerScript, {"parse", fixture(kLargest), "3"});
    double peer_decode = zm::perf::run_python_peer(kPeerScript, {"decode", fixture(kDecodeFile), kDecodeMessage, hex, "20000"});

    std::printf("\n%-44s %14s %14s %10s\n", "figure", "ours", "canmatrix", "ratio");
    if (parse1 > 0)
        std::printf("%-44s %11.1f MB/s %9.3f MB/s %9.0fx\n", "parse FORD_CADS_64.dbc (484 KB)", mb / parse1,
                    peer_parse > 0 ? mb / peer_parse : 0.0, peer_parse > 0 ? peer_parse / parse1 : 0.0);
    if (parse1 > 0 && parse2 > 0)
        std::printf("%-44s %14.2f %14s %10s\n", "parse time 2x file / 1x file (<= 2.5)", parse2 / parse1, "-", "-");
    if (decode > 0)
        std::printf("%-44s %9.2f M/s %11.0f /s %9.0fx\n", "decode 8-signal frame, values", 1e-6 / decode,
                    peer_decode > 0 ? 1 / peer_decode : 0.0, peer_decode > 0 ? peer_decode / decode : 0.0);
    if (json > 0)
        std::printf("%-44s %9.2f M/s %11.0f /s %9.0fx\n", "decode 8-signal frame, JSON text (recv path)", 1e-6 / json,
                    peer_decode > 0 ? 1 / peer_decode : 0.0, peer_decode > 0 ? peer_decode / json : 0.0);
    if (json > 0 && unchecked > 0)
        std::printf("%-44s %9.2f M/s %9.2f M/s %9.3fx\n", "JSON decode, change check vs none (>= 0.9)",
                    1e-6 / json, 1e-6 / unchecked, unchecked / json);
    for (const char* arg : {"0", "1", "1000"}) {
        double check = reporter.get(std::string("BM_CacheCheck/") + arg);
        if (check <= 0 || json <= 0) continue;
        const std::string label = arg[0] == '0' ? std::string("one change check (file resolver) vs one decode")
                                                : std::string("one check, registry of ") + arg + " vs one decode";
        std::printf("%-44s %9.2f us %9.2f us %9.1fx\n", label.c_str(), check * 1e6, json * 1e6, check / json);
    }
    for (const std::string& dir : g_state_dirs) {
        std::remove((dir + "/databases.json").c_str());
        std::remove((dir + "/databases.json.lock").c_str());
        rmdir(dir.c_str());
    }
    if (peer_parse < 0 || peer_decode < 0) std::printf("canmatrix peer unavailable (python3-canmatrix)\n");
    benchmark::Shutdown();
    return 0;
}
