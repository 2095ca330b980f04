// CRC throughput on a 64 MiB image, with zlib's crc32 (through Python, the
// peer named for this figure) timed in the same run on the same bytes.
#include "platform/process.h"
#include "commands/tools/zmcli_checksum.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kSize = 64u << 20;

const std::vector<uint8_t>& image() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kSize);
        for (size_t i = 0; i < kSize; ++i) d[i] = static_cast<uint8_t>(i);
        return d;
    }();
    return data;
}

void BM_Crc(benchmark::State& state) {
    int n = 0;
    const ZMCLI_CrcParams* b = zmcli_crc_builtins(&n);
    const ZMCLI_CrcParams& p = b[state.range(0)];
    state.SetLabel(p.name);
    const auto& d = image();
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = crc_one(&p, d.data(), d.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_Crc)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

double our_mbps(uint32_t* crc) {
    const ZMCLI_CrcParams* b = zmcli_crc_builtins(nullptr);
    const auto& d = image();
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        *crc = crc_one(&b[0], d.data(), d.size());
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return (kSize / 1048576.0) / best;
}

// Python's zlib.crc32 on the same 64 MiB (bytes i & 0xFF), best of 5.
bool peer_mbps(double* mbps, uint32_t* crc) {
    char tmpl[] = "/tmp/crc_peer_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    const char* script = "import time, zlib\n"
                         "b = bytes(range(256)) * (64 * 4096)\n"
                         "best = 1e9\n"
                         "for _ in range(5):\n"
                         "    t = time.perf_counter(); c = zlib.crc32(b); best = min(best, time.perf_counter() - t)\n"
                         "print(64 / best, c)\n";
    zm::platform::SpawnOptions opt;
    opt.stdout_fd = fd;
    pid_t pid = zm::platform::spawn_process("/usr/bin/python3", {"python3", "-c", script}, opt);
    close(fd);
    int code = -1;
    bool ok = pid > 0 && zm::platform::wait_process(pid, 120000, &code) == 1 && code == 0;
    FILE* f = ok ? std::fopen(tmpl, "r") : nullptr;
    unsigned long c = 0;
    ok = f && std::fscanf(f, "%lf %lu", mbps, &c) == 2;
    if (f) std::fclose(f);
    std::remove(tmpl);
    *crc = static_cast<uint32_t>(c);
    return ok;
}

} // namespace

// The in-memory figure for the streaming bench (checksum_stream_bench.py):
// the whole file read into memory first, then CRC-32 over it, best of
// `runs`; prints the seconds of the CRC alone.
int in_memory(const char* path, int runs) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return 1;
    std::vector<uint8_t> data;
    uint8_t chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    const ZMCLI_CrcParams* b = zmcli_crc_builtins(nullptr);
    double best = 1e9;
    uint32_t crc = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        crc = crc_one(&b[0], data.data(), data.size());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%.6f %08X\n", best, crc);
    return 0;
}

// Runs a program (its output passes through) and prints "measure: <wall s>
// <peak RSS KiB>". Started from this small process before anything large is
// allocated: a child's peak counts the launcher's image it was forked from,
// so a Python launcher would add its own 30 MB.
int measure(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = zm::platform::spawn_process(args[0], args);
    int code = -1;
    if (pid <= 0 || zm::platform::wait_process(pid, -1, &code) != 1) return 1;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct rusage ru {};
    getrusage(RUSAGE_CHILDREN, &ru);
    std::fflush(stdout);
    std::printf("measure: %.6f %ld\n", s, ru.ru_maxrss);
    return code;
}

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--in-memory") == 0)
        return in_memory(argv[2], argc > 3 ? std::atoi(argv[3]) : 3);
    if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0) return measure(argc - 2, argv + 2);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    uint32_t ours_crc = 0, peer_crc = 0;
    double ours = our_mbps(&ours_crc), peer = 0;
    if (peer_mbps(&peer, &peer_crc)) {
        std::printf(
            "crc32-ieee 64 MiB: zmcli %.0f MB/s, python zlib.crc32 %.0f MB/s, ratio %.2f (crc %08X vs %08X%s)\n", ours,
            peer, ours / peer, ours_crc, peer_crc, ours_crc == peer_crc ? ", equal" : ", DIFFERENT");
    } else {
        std::printf("crc32-ieee 64 MiB: zmcli %.0f MB/s, python zlib peer unavailable\n", ours);
    }
    return 0;
}
