// The library against the simulated analyzer (fake libusb + zmsim), timing
// off: the OUT path through the write thread, write-with-confirmation
// latency, and memory with 24 channels open. `--soak=SECONDS` instead runs
// open/close cycles and prints the resident size as it goes. The simulator's
// request log is turned off (it costs zmsim more than the traffic itself);
// `--sim-log` keeps it on.
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include "platform/clock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A high-speed interface (kind 3, 8 channels) and a 24-channel device.
const char* kConfig = R"({"socketcand": {"port": 0}, "devices": [
  {"name": "hs", "pid": "0x6083", "serial": "HS0001", "uid": "5A4D0000B001", "firmware": "2.6.0.0",
   "tx_buffer": 65536},
  {"name": "big", "pid": "0x60C1", "serial": "BIG0001", "uid": "5A4D0000B002", "firmware": "2.6.0.0"}]})";

// Points at the simulator started in main so that sim_tx_frames can send it control commands. It
// stays null until main has started the simulator.
zm::sim::SimProcess* g_sim = nullptr;

// Resident set size of this process in KiB, parsed from the VmRSS line of /proc/self/status.
// strtol skips the spaces after the 6-character key, so "VmRSS:   12345 kB" gives 12345. Returns
// -1 when no such line is read.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Looks up a channel by serial and port among at most 64 enumerated entries, comparing the serial
// over at most 16 characters. *out is written only on a match. Returns false when enumeration
// fails or nothing matches.
bool find(const char* sn, int port, ZM_ChannelInfoTypeDef* out) {
    std::vector<ZM_ChannelInfoTypeDef> infos(64);
    int32_t n = 64;
    if (ZM_Enumerate(infos.data(), &n) != ZM_ERROR_OK) return false;
    for (int i = 0; i < n; ++i)
        if (std::strncmp(infos[i].sn, sn, 16) == 0 && infos[i].port == port) {
            *out = infos[i];
            return true;
        }
    return false;
}

// Opens the channel at 500 nominal and 2000 data bitrate with termination off. A failed open that
// still left a handle is closed here, so nullptr is the only failure result callers see.
ZM_ChannelHandle open(const char* sn, int port, uint16_t mode) {
    ZM_ChannelInfoTypeDef info{};
    if (!find(sn, port, &info)) return nullptr;
    ZM_BitrateTypeDef rate{};
    rate.nbitrate = 500;
    rate.dbitrate = 2000;
    ZM_ChannelHandle h = nullptr;
    if (ZM_OpenEx(&h, &info, mode, ZM_TERMINATION_OFF, &rate, nullptr, 0) != ZM_ERROR_OK && h) {
        ZM_Close(h);
        h = nullptr;
    }
    return h;
}

// Transmit frame count the simulator reports for one device port, read from the "tx_frames" field
// of its status reply. The added 12 skips the key itself, so "tx_frames":42 gives 42. Returns -1
// when the field is absent.
long sim_tx_frames(const char* dev, int port) {
    std::string s = g_sim->ctl(std::string("status ") + dev + " " + std::to_string(port));
    auto at = s.find("\"tx_frames\":");
    return at == std::string::npos ? -1 : std::strtol(s.c_str() + at + 12, nullptr, 10);
}

} // namespace

// Records/s from ZM_WriteMultipleCanMessage (no confirmation) until the
// simulated device has taken them all off the wire.
static void BM_OutPath_WriteThreadToDevice(benchmark::State& state) {
    ZM_ChannelHandle h = open("HS0001", 0, ZM_CAN_MODE_LOOPBACK | ZM_MODE_NO_TX_EVENTS);
    if (!h) return state.SkipWithError("open failed");
    constexpr int kBatch = 4096;
    std::vector<ZM_CanMessageTypeDef> msgs(kBatch);
    for (auto& m : msgs) m.ctrl.tx.DLC = 8;
    // The simulator's counter already holds earlier traffic, so progress is measured from this
    // starting value.
    long base = sim_tx_frames("hs", 0);
    size_t total = 0;
    for (auto _ : state) {
        int32_t done = 0;
        // A call may accept only part of the batch, and n comes back as the number taken. When the
        // transmit queue is full, the loop pauses 200 µs before offering the rest again.
        while (done < kBatch) {
            int32_t n = kBatch - done;
            ZM_StatusTypeDef st = ZM_WriteMultipleCanMessage(h, msgs.data() + done, &n, 0, 0, nullptr);
            done += n;
            if (st == ZM_ERROR_QXMTFULL) zm::platform::sleep_us(200);
        }
        // total is cumulative over iterations, matching the cumulative difference from base
        // checked below. Each iteration therefore waits only for its own batch on top of the
        // earlier ones.
        total += kBatch;
        // Wait until the device has them (the queue drains into the wire).
        while (sim_tx_frames("hs", 0) - base < static_cast<long>(total)) zm::platform::sleep_us(200);
    }
    // kIsRate divides the record count by the run's elapsed time, which gives records per second.
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    ZM_Close(h);
}
BENCHMARK(BM_OutPath_WriteThreadToDevice)->UseRealTime()->Unit(benchmark::kMillisecond);

// One frame written and confirmed by its transmit event; p50/p99 over the run.
static void BM_WriteWithConfirmation(benchmark::State& state) {
    // Uses port 1 of the high-speed device, not port 0 used by the throughput benchmark. Transmit
    // events stay on because the write waits for its own confirmation.
    ZM_ChannelHandle h = open("HS0001", 1, ZM_CAN_MODE_LOOPBACK);
    if (!h) return state.SkipWithError("open failed");
    ZM_CanMessageTypeDef m{};
    m.ctrl.tx.DLC = 8;
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        uint32_t ts = 0;
        const int64_t t0 = zm::platform::monotonic_ns();
        if (ZM_WriteCanMessage(h, &m, 0, 1000, &ts) != ZM_ERROR_OK) state.SkipWithError("no confirmation");
        us.push_back(static_cast<double>(zm::platform::monotonic_ns() - t0) / 1000.0);
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        // Nearest-rank picks from the sorted samples; with 200 samples these are indices 100 and
        // 198.
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }
    ZM_Close(h);
}
BENCHMARK(BM_WriteWithConfirmation)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Resident size with the 24 channels of one device open.
static void BM_Memory24Channels(benchmark::State& state) {
    for (auto _ : state) {
        // Taken before any channel of this run is opened, so rss_growth_MiB covers the 24 channels
        // and their traffic.
        const long before = rss_kib();
        std::vector<ZM_ChannelHandle> hs;
        for (int p = 0; p < 24; ++p)
            if (ZM_ChannelHandle h = open("BIG0001", p, ZM_CAN_MODE_LOOPBACK)) hs.push_back(h);
        if (hs.size() != 24) state.SkipWithError("could not open 24 channels");
        // Touch every queue once: one frame out and back on each channel.
        for (auto h : hs) {
            ZM_CanMessageTypeDef m{};
            m.ctrl.tx.DLC = 8;
            ZM_WriteCanMessage(h, &m, 0, 1000, nullptr);
        }
        // Read while every channel is still open and has carried one frame.
        const long open_rss = rss_kib();
        for (auto h : hs) ZM_Close(h);
        // KiB divided by 1024 gives MiB. The after-close figure shows how much of the growth is
        // given back.
        state.counters["rss_open_MiB"] = static_cast<double>(open_rss) / 1024.0;
        state.counters["rss_growth_MiB"] = static_cast<double>(open_rss - before) / 1024.0;
        state.counters["rss_after_close_MiB"] = static_cast<double>(rss_kib()) / 1024.0;
    }
}
BENCHMARK(BM_Memory24Channels)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Repeats a cycle until the given number of seconds has passed: open 4 channels of the large
// device, write and read one frame on each, then close them. The size after 20 cycles is the
// warm-up baseline; if the run ends before that, the baseline prints as -1.
static int soak(int seconds) {
    // 1000LL keeps the multiplication in 64 bits.
    const int64_t end = zm::platform::monotonic_ms() + seconds * 1000LL;
    int cycles = 0;
    long first = -1;
    while (zm::platform::monotonic_ms() < end) {
        std::vector<ZM_ChannelHandle> hs;
        for (int p = 0; p < 4; ++p)
            if (ZM_ChannelHandle h = open("BIG0001", p, ZM_CAN_MODE_LOOPBACK)) hs.push_back(h);
        for (auto h : hs) {
            ZM_CanMessageTypeDef m{};
            m.ctrl.tx.DLC = 8;
            ZM_WriteCanMessage(h, &m, 0, 1000, nullptr);
            ZM_DataTypeDef d;
            ZM_Read(h, &d);
        }
        for (auto h : hs) ZM_Close(h);
        ++cycles;
        if (cycles == 20) first = rss_kib();
        if (cycles % 200 == 0) std::printf("cycle %d rss %ld KiB\n", cycles, rss_kib());
    }
    std::printf("soak: %d cycles in %d s, rss after warm-up %ld KiB, at end %ld KiB\n", cycles, seconds, first,
                rss_kib());
    return 0;
}

int main(int argc, char** argv) {
    // The simulator has to be running and configured before ZM_Init below; if it fails to start,
    // nothing else runs.
    zm::sim::SimProcess sim;
    std::string error;
    if (!sim.start(ZMSIM_PATH, kConfig, &error)) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
        return 1;
    }
    g_sim = &sim;
    bool sim_log = false;
    // Only the first --sim-log is taken. It is removed by shifting the later arguments down, so
    // the --soak check on argv[1] and the benchmark library's flag parsing see only the remaining
    // arguments.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--sim-log") == 0) {
            sim_log = true;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    for (const char* dev : {"hs", "big"}) {
        // Each device's request log is set explicitly, on or off. Any reply other than exactly
        // "OK\n" ends the program with status 1.
        const std::string reply = sim.ctl(std::string("logging ") + dev + (sim_log ? " on" : " off"));
        if (reply != "OK\n") {
            std::fprintf(stderr, "simulator logging %s: %s\n", dev, reply.c_str());
            return 1;
        }
    }
    std::printf("simulator request log: %s\n", sim_log ? "on" : "off");
    ZM_Init();
    int rc = 0;
    // --soak= is recognised only as the first remaining argument. atoi gives 0 for a value that is
    // not a number, and a 0-second soak runs no cycles.
    if (argc > 1 && std::strncmp(argv[1], "--soak=", 7) == 0) {
        rc = soak(std::atoi(argv[1] + 7));
    } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    // The library shuts down before the simulator it talks to is stopped.
    ZM_UnInit();
    sim.stop();
    return rc;
}
