// Signal service pump throughput, with canmatrix decoding the same frames in
// the same run as the peer and the bare DBC decode as the floor.
//
//   perf_signals [--benchmark_min_time=...]
//
// Prints Google Benchmark's table, then:
//   frames/s of a pump from a filled broker ring into one plan of 8 signals
//     (each frame stored as eight samples) against canmatrix's Frame.decode
//     and against zmcli_dbc_decode_message of the same frames;
//   64 plans on the slot, one matching the traffic, against one plan;
//   p50/p99 of one pump call of 512 records, 16 plans over 4 slots;
//   heap taken by one plan of capacity 100,000 against its ring of samples.
#include "perf/peer.h"
#include "daemon/services/signals/zmcli_signal_service.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "engines/db/zmcli_dbc_codec.h"
#include "zm_test_paths.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const char kDecodeFile[] = "hyundai_2015_ccan.dbc";
const char kDecodeMessage[] = "WHL_SPD11"; // 8 signals, no multiplexing
constexpr int kFrames = 256;
constexpr int kFill = 4096; // records published before each timed pump

std::string fixture(const char* name) {
    const char* env = std::getenv("ZM_FIXTURES");
    return std::string(env != nullptr && *env ? env : ZM_FIXTURES_DEFAULT) + "/dbc/" + name;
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

std::shared_ptr<const DbcLoadedFile> database() {
    static std::shared_ptr<const DbcLoadedFile> file = [] {
        char error[256];
        std::shared_ptr<const DbcLoadedFile> f = resolve_dbc(fixture(kDecodeFile).c_str(), error);
        if (f == nullptr) {
            std::fprintf(stderr, "perf_signals: %s\n", error);
            std::exit(1);
        }
        return f;
    }();
    return file;
}

const zmdb::Message& message_named(const char* name) {
    for (const zmdb::Message& m : database()->messages)
        if (m.name == name) return m;
    std::fprintf(stderr, "perf_signals: %s has no message %s\n", kDecodeFile, name);
    std::exit(1);
}

ZM_DataTypeDef record(uint32_t id, const std::vector<uint8_t>& data) {
    ZM_DataTypeDef d;
    std::memset(&d, 0, sizeof d);
    d.type = ZM_DATA_TYPE_CAN;
    d.len = ZM_CanMessageSize(8);
    d.payload.can.id.value = ZM_CanIdEncode(id, 0);
    d.payload.can.ctrl.rx.DLC = 8;
    std::memcpy(d.payload.can.payload, data.data(), 8);
    return d;
}

std::string add_plan(ZMCLI_SignalService* svc, int slot, const char* message, uint32_t capacity = 0) {
    char id[64], error[512];
    if (zmcli_signal_service_add_plan(svc, slot, nullptr, fixture(kDecodeFile).c_str(), message, capacity, id,
                                      sizeof id, error, sizeof error) != 0) {
        std::fprintf(stderr, "perf_signals: plan %s: %s\n", message, error);
        std::exit(1);
    }
    return id;
}

// Other messages of the file with signals, for plans the traffic never feeds.
std::vector<std::string> other_messages(std::size_t n) {
    std::vector<std::string> out;
    for (const zmdb::Message& m : database()->messages)
        if (out.size() < n && m.name != kDecodeMessage && !m.signals.empty() && !m.extended) out.push_back(m.name);
    return out;
}

void BM_DecodeValues(benchmark::State& state) {
    const zmdb::Message& m = message_named(kDecodeMessage);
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

// Frames of the plan's message fill the ring; the timed part is the pump
// taking them all. Arg: plans on the slot (one of them matching).
void BM_Pump(benchmark::State& state) {
    const int plans = static_cast<int>(state.range(0));
    zmcli_rx_broker_attach(0, nullptr, nullptr, kFill);
    ZMCLI_SignalService* svc = zmcli_signal_service_create();
    add_plan(svc, 0, kDecodeMessage);
    for (const std::string& name : other_messages(static_cast<std::size_t>(plans - 1))) add_plan(svc, 0, name.c_str());
    if (zmcli_signal_service_plan_count(svc) != static_cast<std::size_t>(plans)) state.SkipWithError("plans");
    const uint32_t id = message_named(kDecodeMessage).can_id();
    std::vector<ZM_DataTypeDef> records;
    for (const auto& f : frames()) records.push_back(record(id, f));
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kFill; ++i) zmcli_rx_broker_publish(0, &records[i % kFrames]);
        state.ResumeTiming();
        int taken = 0;
        if (zmcli_signal_service_pump(svc, 0, kFill, &taken) != 0 || taken != kFill)
            state.SkipWithError("pump");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFill);
    zmcli_signal_service_destroy(svc);
    zmcli_rx_broker_detach(0);
}
BENCHMARK(BM_Pump)->Arg(1)->Arg(64);

// One pump call of 512 records over 4 slots of 4 plans each, as the
// collector makes it: per-call times, then the percentiles.
void pump_call_percentiles(double* p50_us, double* p99_us) {
    ZMCLI_SignalService* svc = zmcli_signal_service_create();
    const std::vector<std::string> names = other_messages(12);
    std::vector<std::vector<uint32_t>> ids(4); // per slot, the messages of its plans
    for (int slot = 0; slot < 4; ++slot) {
        zmcli_rx_broker_attach(slot, nullptr, nullptr, 0);
        add_plan(svc, slot, kDecodeMessage);
        ids[slot].push_back(message_named(kDecodeMessage).can_id());
        for (int k = 0; k < 3; ++k) {
            const std::string& name = names[static_cast<std::size_t>(slot * 3 + k)];
            add_plan(svc, slot, name.c_str());
            ids[slot].push_back(message_named(name.c_str()).can_id());
        }
    }
    std::vector<double> us;
    constexpr int kCalls = 2000;
    us.reserve(kCalls);
    std::size_t f = 0;
    for (int call = 0; call < kCalls; ++call) {
        // 128 records a slot, every plan's message in turn.
        for (int slot = 0; slot < 4; ++slot)
            for (int i = 0; i < 128; ++i) {
                ZM_DataTypeDef d = record(ids[slot][static_cast<std::size_t>(i % 4)], frames()[f++ % kFrames]);
                zmcli_rx_broker_publish(slot, &d);
            }
        const auto t0 = std::chrono::steady_clock::now();
        int taken = 0;
        zmcli_signal_service_pump(svc, 0, 512, &taken);
        const auto t1 = std::chrono::steady_clock::now();
        if (taken != 512) std::fprintf(stderr, "perf_signals: a call took %d records\n", taken);
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    *p50_us = us[us.size() / 2];
    *p99_us = us[us.size() * 99 / 100];
    zmcli_signal_service_destroy(svc);
    for (int slot = 0; slot < 4; ++slot) zmcli_rx_broker_detach(slot);
}

std::size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Heap a plan of the largest capacity takes, once the file is parsed and a
// feed exists (both are shared by every plan on the slot).
std::size_t bytes_per_plan(uint32_t capacity) {
    ZMCLI_SignalService* svc = zmcli_signal_service_create();
    zmcli_rx_broker_attach(0, nullptr, nullptr, 0);
    const std::vector<std::string> names = other_messages(1);
    add_plan(svc, 0, names[0].c_str(), 16);
    const std::size_t before = heap_in_use();
    add_plan(svc, 0, kDecodeMessage, capacity);
    const std::size_t after = heap_in_use();
    zmcli_signal_service_destroy(svc);
    zmcli_rx_broker_detach(0);
    return after - before;
}

// canmatrix under Debian's interpreter, timed in CPU time inside Python.
const char kPeerScript[] = R"(
import sys, time, logging
logging.disable(logging.CRITICAL)
import canmatrix.formats
path, name = sys.argv[1], sys.argv[2]
frame = canmatrix.formats.loadp_flat(path).frame_by_name(name)
frames = [bytes.fromhex(h) for h in sys.argv[3].split(",")]
n = int(sys.argv[4])
t = time.process_time()
for i in range(n):
    frame.decode(frames[i % len(frames)])
print("RESULT", (time.process_time() - t) / n)
)";

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/zm_perf_signals_XXXXXX";
    const char* state_dir = mkdtemp(tmpl);
    if (state_dir != nullptr) setenv("ZMCLI_STATE_DIR", state_dir, 1);
    zmcli_rx_broker_init();
    database();

    zm::perf::SecondsCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double decode = reporter.get("BM_DecodeValues");
    const double one = reporter.get("BM_Pump/1");
    const double many = reporter.get("BM_Pump/64");

    std::string hex;
    for (int i = 0; i < 64; ++i) {
        char b[4];
        for (uint8_t byte : frames()[static_cast<std::size_t>(i)]) {
            std::snprintf(b, sizeof b, "%02x", byte);
            hex += b;
        }
        if (i < 63) hex += ',';
    }
    const double peer = zm::perf::run_python_peer(kPeerScript, {fixture(kDecodeFile), kDecodeMessage, hex, "20000"});
    double p50 = 0, p99 = 0;
    pump_call_percentiles(&p50, &p99);
    constexpr uint32_t kLargest = 100000;
    const std::size_t plan_bytes = bytes_per_plan(kLargest);
    const std::size_t ring_bytes = std::size_t(kLargest) * sizeof(ZMCLI_SignalSample);

    // Items are frames: a pump iteration takes kFill of them.
    const double one_frame = one > 0 ? one / kFill : 0;
    const double many_frame = many > 0 ? many / kFill : 0;
    std::printf("\n%-52s %14s %14s %10s\n", "figure", "ours", "peer", "ratio");
    if (one_frame > 0)
        std::printf("%-52s %9.2f M/s %11.0f /s %9.1fx\n", "pump, 1 plan of 8 signals vs canmatrix decode",
                    1e-6 / one_frame, peer > 0 ? 1 / peer : 0.0, peer > 0 ? peer / one_frame : 0.0);
    if (one_frame > 0 && decode > 0)
        std::printf("%-52s %9.2f M/s %9.2f M/s %9.3fx\n", "pump, 1 plan vs bare decode of the frame", 1e-6 / one_frame,
                    1e-6 / decode, decode / one_frame);
    if (one_frame > 0 && many_frame > 0)
        std::printf("%-52s %9.2f M/s %9.2f M/s %9.3fx\n", "pump, 64 plans (1 matching) vs 1 plan", 1e-6 / many_frame,
                    1e-6 / one_frame, one_frame / many_frame);
    std::printf("%-52s %9.0f us %11.0f us %10s\n", "one pump call, 512 records, 16 plans/4 slots: p50, p99", p50,
                p99, "-");
    std::printf("%-52s %10zu B %12zu B %9.3fx\n", "heap of one plan at 100,000 vs ring + 64 KiB", plan_bytes,
                ring_bytes + 65536, double(plan_bytes) / double(ring_bytes + 65536));
    if (peer < 0) std::printf("canmatrix peer unavailable (python3-canmatrix)\n");

    zmcli_rx_broker_shutdown();
    if (state_dir != nullptr) rmdir(state_dir);
    benchmark::Shutdown();
    return 0;
}
