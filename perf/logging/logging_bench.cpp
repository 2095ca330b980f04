// Log file throughput: BLF write and read, ASC writing and parsing of classic
// frames, against python-can's BLFWriter, BLFReader, ASCWriter and ASCReader on
// the same records
// and files in the same run (peer timed inside Python, both in CPU time).
// With ZM_PERF_LARGE=1 the run also reads a 1 GiB BLF file and reports the
// peak resident set, which must stay bounded.
#include "perf/peer.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engines/logfmt/asclogger.h"
#include "engines/logfmt/zmcli_blf.h"
#include "engines/logfmt/zmcli_replay_input.h"
#include "platform/process.h"
#include "zmapi/zmapi.h"

namespace {

// Records per timed pass for every writer and reader benchmark.
constexpr int kRecords = 200000;
// A timestamp in nanoseconds; the Python peer uses the same instant in seconds, 1767323045.678.
constexpr uint64_t kT0 = 1767323045678000000ull;

std::string scratch(const char* name) {
    // The directory is created once, on the first call; main removes it after the python-can peers
    // have used the files.
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / "zm_perf_logging";
        std::filesystem::create_directories(d);
        return d;
    }();
    return (dir / name).string();
}

ZM_DataTypeDef classic(uint32_t i) {
    ZM_DataTypeDef r{};
    r.type = ZM_DATA_TYPE_CAN;
    // Standard ids cycle through 0x100..0x6FF, i % 0x600, matching the peer's arbitration_id.
    r.payload.can.id.value = ZM_CanIdEncode(0x100 + (i % 0x600), 0);
    r.payload.can.ctrl.value = 8;
    // Byte k is (i + k) truncated to 8 bits, the same data the peer builds with & 0xFF.
    for (int k = 0; k < 8; ++k) r.payload.can.payload[k] = static_cast<uint8_t>(i + k);
    return r;
}

const std::vector<ZM_DataTypeDef>& records() {
    // Built once on first use and shared by every writer, so each writer stores the same 200000
    // records.
    static const std::vector<ZM_DataTypeDef> recs = [] {
        std::vector<ZM_DataTypeDef> v;
        for (int i = 0; i < kRecords; ++i) v.push_back(classic(static_cast<uint32_t>(i)));
        return v;
    }();
    return recs;
}

bool write_blf(const std::string& path) {
    ZMCLI_BlfHandle h = zmcli_blf_open(path.c_str(), kT0);
    if (!h) return false;
    const auto& recs = records();
    // Timestamps step by 100000 ns, which is the peer's i * 1e-4 s.
    for (size_t i = 0; i < recs.size(); ++i) zmcli_blf_write_at(h, &recs[i], 1, -1, kT0 + i * 100000);
    return zmcli_blf_close(h) == 0;
}

bool write_asc(const std::string& path) {
    ZMCLI_AscWriter* w = zmcli_asc_open(path.c_str());
    if (!w || zmcli_asc_begin(w, nullptr, 0, kT0) != 0) return false;
    const auto& recs = records();
    for (size_t i = 0; i < recs.size(); ++i) zmcli_asc_write(w, &recs[i], 1, kT0 + i * 100000);
    return zmcli_asc_close(w) == 0;
}

// Frames read, or -1 on an error.
long read_all(const std::string& path, uint32_t* records_read = nullptr) {
    ZMCLI_ReplayInput in;
    if (zmcli_replay_input_open(&in, path.c_str()) != 0) return -1;
    ZMCLI_ReplayFrame f;
    long n = 0;
    int rc;
    while ((rc = zmcli_replay_input_next(&in, &f)) == 1) ++n;
    if (records_read) *records_read = in.record;
    zmcli_replay_input_close(&in);
    return rc == 0 ? n : -1;
}

void BM_BlfWriteClassic(benchmark::State& state) {
    const std::string path = scratch("write.blf");
    for (auto _ : state) {
        // Each pass creates a new file, as the peer does; freeing the last
        // one's pages is not part of writing.
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
        if (!write_blf(path)) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_BlfWriteClassic)->Unit(benchmark::kMillisecond);

void BM_BlfReadClassic(benchmark::State& state) {
    const std::string path = scratch("read.blf");
    // Written once before the loop and left in place: main's python-can "blf-read" row reads this
    // same file.
    if (!write_blf(path)) state.SkipWithError("write failed");
    for (auto _ : state)
        if (read_all(path) != kRecords) state.SkipWithError("read failed");
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_BlfReadClassic)->Unit(benchmark::kMillisecond);

void BM_AscWriteClassic(benchmark::State& state) {
    const std::string path = scratch("write.asc");
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
        if (!write_asc(path)) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_AscWriteClassic)->Unit(benchmark::kMillisecond);

// Set by BM_AscParse and read by main as the ASC parse row's items per pass. If that benchmark is
// filtered out it stays 0, and the row is skipped.
uint32_t g_asc_lines = 0;

void BM_AscParse(benchmark::State& state) {
    const std::string path = scratch("read.asc");
    if (!write_asc(path)) state.SkipWithError("write failed");
    for (auto _ : state)
        if (read_all(path, &g_asc_lines) != kRecords) state.SkipWithError("read failed");
    // Counted per line rather than per frame, matching the peer, which divides its time by the
    // file's line count.
    state.SetItemsProcessed(state.iterations() * g_asc_lines);
}
BENCHMARK(BM_AscParse)->Unit(benchmark::kMillisecond);

// VmHWM is the process's peak resident set in kB. The function returns -1 when the line is absent.
long vm_hwm_kb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = -1;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) std::sscanf(line.c_str() + 6, "%ld", &value);
    return value;
}

void large_file_check() {
    const std::string path = scratch("large.blf");
    const uint64_t target = 1ull << 30;
    ZMCLI_BlfHandle h = zmcli_blf_open(path.c_str(), kT0);
    if (!h) return;
    uint64_t n = 0;
    // 48 bytes per classic object plus a 32-byte header per 53 objects.
    const uint64_t count = target / (48 + 32 / 53.0);
    for (; n < count; ++n) {
        ZM_DataTypeDef r = classic(static_cast<uint32_t>(n));
        // Timestamps step by 1000 ns here, so the 22 million objects span about 22 s.
        zmcli_blf_write_at(h, &r, 1, -1, kT0 + n * 1000);
    }
    if (zmcli_blf_close(h) != 0) {
        std::printf("large file: write failed\n");
        return;
    }
    long before = vm_hwm_kb();
    long frames = read_all(path);
    // VmHWM only rises, so an after value close to before shows that reading the 1 GiB file did
    // not grow the peak.
    long after = vm_hwm_kb();
    std::printf("large file: %.2f GiB, %ld frames read (of %llu); peak RSS %ld kB before reading, %ld kB after\n",
                static_cast<double>(std::filesystem::file_size(path)) / (1 << 30), frames,
                static_cast<unsigned long long>(n), before, after);
    std::filesystem::remove(path);
}

// Each mode builds its messages before starting the clock and times only the python-can writer or
// reader in process CPU time. It prints seconds per record, or per line for ASC parsing, after
// "RESULT".
const char kPeerScript[] = R"(
import sys, time, can
mode, path = sys.argv[1], sys.argv[2]
if mode == "blf-write":
    n = int(sys.argv[3])
    msgs = [can.Message(timestamp=1767323045.678 + i * 1e-4, arbitration_id=0x100 + i % 0x600,
                        is_extended_id=False, data=bytes((i + k) & 0xFF for k in range(8)), channel=0)
            for i in range(n)]
    t = time.process_time()
    w = can.BLFWriter(path)
    for m in msgs:
        w.on_message_received(m)
    w.stop()
    print("RESULT", (time.process_time() - t) / n)
elif mode == "asc-write":
    n = int(sys.argv[3])
    msgs = [can.Message(timestamp=1767323045.678 + i * 1e-4, arbitration_id=0x100 + i % 0x600,
                        is_extended_id=False, data=bytes((i + k) & 0xFF for k in range(8)), channel=0)
            for i in range(n)]
    t = time.process_time()
    w = can.ASCWriter(path)
    for m in msgs:
        w.on_message_received(m)
    w.stop()
    print("RESULT", (time.process_time() - t) / n)
elif mode == "blf-read":
    t = time.process_time()
    n = sum(1 for _ in can.BLFReader(path))
    print("RESULT", (time.process_time() - t) / n)
else:
    lines = sum(1 for _ in open(path))
    t = time.process_time()
    n = sum(1 for _ in can.ASCReader(path))
    print("RESULT", (time.process_time() - t) / lines)
)";

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zm::perf::SecondsCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto get = [&](const char* name) { return reporter.get(name); };

    // per_iteration_items turns the collected seconds per pass into seconds per item, comparable
    // with the peer's per-item figure.
    struct Row {
        const char* label;
        const char* bench;
        double per_iteration_items;
        std::vector<std::string> peer_args;
        const char* unit;
    } rows[] = {
        {"BLF write, classic frames",
         "BM_BlfWriteClassic",
         kRecords,
         {"blf-write", scratch("peer.blf"), "50000"},
         "rec"},
        {"BLF read, classic frames", "BM_BlfReadClassic", kRecords, {"blf-read", scratch("read.blf")}, "rec"},
        {"ASC write, classic frames",
         "BM_AscWriteClassic",
         kRecords,
         {"asc-write", scratch("peer.asc"), "50000"},
         "rec"},
        {"ASC parse", "BM_AscParse", static_cast<double>(g_asc_lines), {"asc-read", scratch("read.asc")}, "line"},
    };
    std::printf("\n%-28s %16s %16s %8s\n", "figure", "ours", "python-can", "ratio");
    for (const Row& row : rows) {
        double ours = get(row.bench);
        if (ours <= 0 || row.per_iteration_items <= 0) continue;
        double per_item = ours / row.per_iteration_items;
        double peer = zm::perf::run_python_peer(kPeerScript, row.peer_args);
        // 1e-6 / per_item gives millions per second. For example, 0.02 s per pass of 200000
        // records is 1e-7 s each, or 10 Mrec/s. The ratio is peer / ours.
        std::printf("%-28s %9.2f M%s/s %9.3f M%s/s %7.1fx\n", row.label, 1e-6 / per_item, row.unit,
                    peer > 0 ? 1e-6 / peer : 0.0, row.unit, peer > 0 ? peer / per_item : 0.0);
        // A negative peer value prints 0 for its rate and ratio and adds this note.
        if (peer < 0) std::printf("python-can peer unavailable (python3-can)\n");
    }
    const char* large = std::getenv("ZM_PERF_LARGE");
    // Only the exact value "1" runs the large-file check.
    if (large && std::string(large) == "1") large_file_check();
    benchmark::Shutdown();
    // Removes the scratch directory, including read.blf and read.asc, only after the peers have
    // run.
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / "zm_perf_logging");
    return 0;
}
