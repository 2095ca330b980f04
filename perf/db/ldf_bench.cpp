// LDF parse speed on generated files near the 4 MiB limit, with reading the
// same file into memory in the same run as the peer.
//
//   perf_ldf [--benchmark_min_time=...]
//
// Prints Google Benchmark's table, then: parse MB/s of the file near the
// limit and the share of the read speed it reaches, and the time of that
// file over the time of one half its size (linear growth: <= 2.5).
#include "engines/db/zmcli_ldf.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// A cluster of 64 frames of 8 signals each, then, until the size is reached,
// more schedule tables (64 entries each), spare signals and encoding types:
// what large LDF files are made of.
std::string generate(std::size_t target) {
    std::string t = "LIN_description_file;\nLIN_protocol_version = \"2.2\";\nLIN_language_version = \"2.2\";\n"
                    "LIN_speed = 19.2 kbps;\nNodes {\n  Master: Gateway, 5 ms, 0.1 ms;\n  Slaves: ";
    for (int n = 0; n < 16; ++n) t += (n > 0 ? ", Node" : "Node") + std::to_string(n);
    t += ";\n}\n";
    std::string signals = "Signals {\n", frames = "Frames {\n";
    for (int f = 0; f < 64; ++f) {
        std::string publisher = f % 2 == 0 ? "Gateway" : "Node" + std::to_string(f % 16);
        std::string subscriber = f % 2 == 0 ? "Node" + std::to_string(f % 16) : "Gateway";
        frames += "  Frame_" + std::to_string(f) + ": " + std::to_string(f) + ", " + publisher + ", 8 {\n";
        for (int s = 0; s < 8; ++s) {
            std::string name = "Sig_" + std::to_string(f) + "_" + std::to_string(s);
            signals += "  " + name + ": 8, " + std::to_string((f * 8 + s) & 0xFF) + ", " + publisher + ", " +
                       subscriber + ";\n";
            frames += "    " + name + ", " + std::to_string(s * 8) + ";\n";
        }
        frames += "  }\n";
    }
    std::string tables = "Schedule_tables {\n", encodings = "Signal_encoding_types {\n";
    std::size_t fixed = t.size() + frames.size() + 64;
    for (int i = 0; fixed + signals.size() + tables.size() + encodings.size() < target; ++i) {
        tables += "  Table_" + std::to_string(i) + " {\n";
        for (int e = 0; e < 64; ++e)
            tables += "    Frame_" + std::to_string((i + e) % 64) + " delay " + std::to_string(5 + e % 20) + " ms;\n";
        tables += "  }\n";
        encodings += "  Encoding_" + std::to_string(i) +
                     " {\n    logical_value, 0, \"off\";\n    logical_value, 1, \"on\";\n"
                     "    physical_value, 2, 250, 0.5, -40, \"degC\";\n  }\n";
        signals += "  Spare_" + std::to_string(i) + ": 16, {0x01, 0x02}, Gateway, Node1, Node2; // spare\n";
    }
    return t + signals + "}\n" + frames + "}\n" + tables + "}\n" + encodings + "}\n";
}

std::string write_temp(const std::string& text, const char* tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/zm_perf_ldf_" + std::to_string(getpid()) + "_" +
                       tag + ".ldf";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return "";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
}

struct Input {
    std::string path;
    std::size_t size;
};

// Near the limit (4 MiB less a margin) and one half of it.
const Input& input(int which) {
    static Input inputs[2];
    static bool ready = false;
    if (!ready) {
        std::string full = generate(zmdb::kLdfMaxFileSize - 16384);
        std::string half = generate((zmdb::kLdfMaxFileSize - 16384) / 2);
        inputs[0] = {write_temp(half, "half"), half.size()};
        inputs[1] = {write_temp(full, "full"), full.size()};
        ready = true;
    }
    return inputs[which];
}

void BM_Parse(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        zmdb::LdfModel model;
        std::string error;
        if (!zmdb::parse_ldf(in.path.c_str(), model, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(model.frames.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size));
    state.counters["bytes"] = static_cast<double>(in.size);
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The peer: the same file read whole into memory, as the parser reads it.
void BM_ReadFile(benchmark::State& state) {
    const Input& in = input(1);
    std::string buffer;
    for (auto _ : state) {
        std::FILE* f = std::fopen(in.path.c_str(), "rb");
        std::fseek(f, 0, SEEK_END);
        buffer.resize(static_cast<std::size_t>(std::ftell(f)));
        std::fseek(f, 0, SEEK_SET);
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
        std::fclose(f);
        benchmark::DoNotOptimize(n);
        buffer = std::string();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size));
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

class Collect : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred) {
                seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;
                cpu_seconds[r.benchmark_name()] = r.GetAdjustedCPUTime() / 1e3;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds, cpu_seconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double half = reporter.seconds["BM_Parse/0"];
    double full = reporter.seconds["BM_Parse/1"];
    double read = reporter.seconds["BM_ReadFile"];
    if (half > 0 && full > 0 && read > 0) {
        double mb = static_cast<double>(input(1).size) / 1e6;
        std::printf("\nparse of a %.2f MB file: %.1f MB/s; reading it into memory: %.0f MB/s; parse/read speed %.3f\n",
                    mb, mb / full, mb / read, read / full);
        std::printf("size x%.2f -> time x%.2f, CPU time x%.2f (linear: <= 2.5)\n",
                    static_cast<double>(input(1).size) / static_cast<double>(input(0).size), full / half,
                    reporter.cpu_seconds["BM_Parse/1"] / reporter.cpu_seconds["BM_Parse/0"]);
    }
    for (int i = 0; i < 2; ++i) std::remove(input(i).path.c_str());
    return 0;
}
