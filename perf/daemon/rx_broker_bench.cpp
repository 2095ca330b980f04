// Receive broker fan-out: records published per second while N readers each
// receive every record without a gap. The publisher throttles itself to the
// slowest reader (so the figure is gapless delivery, not overrun speed); the
// 1-reader run in the same process is the peer the others are compared with.
#include "engines/broker/zmcli_rx_broker.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

// Every run uses broker row 0, attaching it at the start of the run and detaching it at the end.
constexpr int kRow = 0;
constexpr uint64_t kRecords = 1u << 20;

// Best rate per (ring capacity, readers) pair. It is kept across runs so that later runs with more
// readers and the same capacity can be divided by the 1-reader figure.
std::map<std::pair<uint32_t, int>, double> g_rates;  // (ring capacity, readers)

// Opens all readers at position 1 and waits until each has a cursor before publishing, so none
// misses the first record. The returned records/s spans publishing plus the readers' drain,
// because the clock stops after the joins.
double run_fanout(int readers, uint32_t capacity, uint64_t* total_gaps, uint64_t* total_bad) {
    zmcli_rx_broker_init();
    zmcli_rx_broker_attach(kRow, nullptr, nullptr, capacity);
    std::atomic<int> ready{0};
    std::vector<std::atomic<uint64_t>> positions(readers);
    std::vector<uint64_t> gaps(readers), bad(readers);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; r++) {
        // Set to 1 before the thread starts, so the publisher's throttle counts every reader as
        // being at the start until it reads.
        positions[r] = 1;
        threads.emplace_back([&, r] {
            ZMCLI_RxCursor c;
            if (zmcli_rx_broker_cursor_open(kRow, 1, &c) != 0)
                return;
            ready++;
            std::vector<ZMCLI_RxRecord> buf(256);
            uint64_t expect = 1;
            while (expect <= kRecords) {
                int n = 0;
                int res = zmcli_rx_broker_read_batch(&c, buf.data(), 256, &n, 1000);
                // After a gap, expect moves to where the cursor resumed. Records lost in the gap
                // are counted once as a gap, not again as out of order.
                if (res == ZMCLI_RX_GAP) {
                    gaps[r]++;
                    expect = c.position;
                    continue;
                }
                // Any other result ends this reader early.
                if (res != ZMCLI_RX_RECORD)
                    break;
                for (int i = 0; i < n; i++)
                    bad[r] += buf[i].sequence != expect++;
                positions[r].store(expect, std::memory_order_relaxed);
            }
            zmcli_rx_broker_cursor_close(&c);
        });
    }
    while (ready.load() < readers)
        std::this_thread::yield();

    ZM_DataTypeDef d;
    std::memset(&d, 0, sizeof(d));
    d.type = ZM_DATA_TYPE_CAN;
    d.len = 16;
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t s = 1; s <= kRecords; s++) {
        // Checks the throttle once every 256 records. With a 65,536 ring, the publisher waits
        // while it is 64,512 or more records past the slowest reader, keeping 1,024 records of
        // slack.
        if ((s & 255) == 0) {
            for (;;) {
                uint64_t slowest = UINT64_MAX;
                for (auto& p : positions)
                    slowest = std::min(slowest, p.load(std::memory_order_relaxed));
                if (s - slowest < capacity - 1024)
                    break;
                std::this_thread::yield();
            }
        }
        d.timestamp = static_cast<uint32_t>(s);
        zmcli_rx_broker_publish(kRow, &d);
    }
    for (auto& t : threads)
        t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    zmcli_rx_broker_detach(kRow);
    *total_gaps = 0;
    *total_bad = 0;
    for (int r = 0; r < readers; r++) {
        *total_gaps += gaps[r];
        *total_bad += bad[r];
    }
    return double(kRecords) / secs;
}

void BM_BrokerFanout(benchmark::State& state) {
    int readers = static_cast<int>(state.range(0));
    uint32_t capacity = static_cast<uint32_t>(state.range(1));
    double best = 0;
    uint64_t gaps = 0, bad = 0;
    {
        uint64_t g = 0, b = 0;
        // Gaps from the warm-up run are added too, so a warm-up gap also fails the case.
        run_fanout(readers, capacity, &g, &b);  // warm-up: threads, pages, caches
        gaps += g;
        bad += b;
    }
    for (auto _ : state) {
        uint64_t g = 0, b = 0;
        best = std::max(best, run_fanout(readers, capacity, &g, &b));
        gaps += g;
        bad += b;
    }
    g_rates[{capacity, readers}] = best;
    state.counters["records_per_s"] = best;
    state.counters["gaps"] = double(gaps);
    state.counters["out_of_order"] = double(bad);
    if (gaps || bad)
        state.SkipWithError("delivery was not gapless");
    // The ratio appears only when a 1-reader rate for this capacity is already recorded;
    // ArgsProduct lists 1 reader first.
    auto one = g_rates.find({capacity, 1});
    if (one != g_rates.end() && readers != 1)
        state.counters["ratio_vs_1_reader"] = best / one->second;
}

// Rings of 65,536 records, and of the 8,192 the daemon gives each channel.
BENCHMARK(BM_BrokerFanout)
    ->ArgNames({"readers", "ring"})
    ->ArgsProduct({{1, 4, 16, 32}, {65536, ZMCLI_RX_DEFAULT_CAPACITY}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
