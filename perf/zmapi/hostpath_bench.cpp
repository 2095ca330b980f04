// The library's own ceiling on the bulk data paths, with the simulator kept
// off the data (the fake libusb's benchmark feed, ZMSIM_FAKEUSB_BENCH=1, set
// by main before ZM_Init). Devices are still found, opened and configured
// through zmsim; only bulk data bypasses it.
//
// IN: the production path runs unchanged. libzmapi's event thread calls
// libusb_handle_events, which runs libzmapi's own IN completion handler (the
// callback it gave libusb_fill_bulk_transfer); that handler parses the
// transfer, routes the records to the channel's RX queue and resubmits the
// transfer. The fake libusb completes each resubmitted transfer with a full
// 64 KiB buffer of packed 8-byte CAN records as long as the benchmark has
// granted it a credit. The benchmark thread drains with
// ZM_ReadMultipleCanMessage and grants one credit per transfer's worth of
// records read, keeping a fixed window of transfers in flight (well below
// the RX queue's size, so nothing may be dropped: a lost record stalls the
// run and is reported as an error). records/s is wall-clock;
// records_per_cpu_s divides by the whole process's CPU time (event thread,
// reader and the idle write thread), i.e. the rate one core would give.
//
// OUT: ZM_WriteMultipleCanMessage without confirmation → TX queue → write
// thread → libusb_bulk_transfer, which in the feed mode takes every byte at
// once without forwarding it; an iteration ends when the sink has counted
// every record's bytes.
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include "platform/clock.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// The fake libusb's benchmark feed.
extern "C" void zm_fakeusb_bench_feed(const unsigned char* data, int length, long count);
extern "C" uint64_t zm_fakeusb_bench_out_bytes(void);

namespace {

const char* kConfig = R"({"socketcand": {"port": 0}, "devices": [
  {"name": "hs", "pid": "0x6083", "serial": "HS0001", "uid": "5A4D0000B001", "firmware": "2.6.0.0",
   "tx_buffer": 65536}]})";

constexpr int kInBytes = 65536;   // the library's IN transfer size
constexpr uint32_t kCanId = 0x123;

ZM_ChannelHandle open_port(int port, uint16_t mode) {
    std::vector<ZM_ChannelInfoTypeDef> infos(64);
    int32_t n = 64;
    if (ZM_Enumerate(infos.data(), &n) != ZM_ERROR_OK) return nullptr;
    for (int i = 0; i < n; ++i) {
        if (std::strncmp(infos[i].sn, "HS0001", 16) != 0 || infos[i].port != port) continue;
        ZM_BitrateTypeDef rate{};
        rate.nbitrate = 500;
        rate.dbitrate = 2000;
        ZM_ChannelHandle h = nullptr;
        if (ZM_OpenEx(&h, &infos[i], mode, ZM_TERMINATION_OFF, &rate, nullptr, 0) == ZM_ERROR_OK) return h;
        if (h) ZM_Close(h);
        return nullptr;
    }
    return nullptr;
}

// One IN transfer packed with 8-byte CAN records for port 0, timestamps
// counting up; *records is how many fit.
std::vector<uint8_t> packed_transfer(int* records) {
    std::vector<uint8_t> out;
    ZM_DataTypeDef d{};
    d.type = ZM_DATA_TYPE_CAN;
    d.dchn = 15;
    d.len = ZM_CanMessageSize(8);
    d.payload.can.id.value = kCanId;
    d.payload.can.ctrl.tx.DLC = 8;
    for (int i = 0; i < 8; ++i) d.payload.can.payload[i] = static_cast<uint8_t>(0xA5 + i);
    const size_t size = 8u + d.len;
    *records = 0;
    while (out.size() + size <= static_cast<size_t>(kInBytes)) {
        d.timestamp = static_cast<uint32_t>(*records);
        const auto* p = reinterpret_cast<const uint8_t*>(&d);
        out.insert(out.end(), p, p + size);
        ++*records;
    }
    return out;
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

} // namespace

static void BM_InPath_CompletionHandlerToRead(benchmark::State& state) {
    ZM_ChannelHandle h = open_port(0, ZM_CAN_MODE_NORMAL);
    if (!h) return state.SkipWithError("open failed");
    int per_transfer = 0;
    const std::vector<uint8_t> transfer = packed_transfer(&per_transfer);
    const long window = state.range(0);
    std::vector<ZM_CanMessageTypeDef> msgs(static_cast<size_t>(per_transfer));
    std::vector<uint32_t> ts(static_cast<size_t>(per_transfer));
    zm_fakeusb_bench_feed(transfer.data(), static_cast<int>(transfer.size()), window);
    size_t total = 0, wrong = 0;
    const double cpu0 = cpu_seconds();
    for (auto _ : state) {
        int32_t got = 0;
        while (got < per_transfer) {
            int32_t n = per_transfer - got;
            ZM_ReadMultipleCanMessage(h, msgs.data() + got, &n, 1000, nullptr, ts.data() + got);
            if (n <= 0) break;
            got += n;
        }
        if (got < per_transfer) {
            state.SkipWithError("records lost or stalled");
            break;
        }
        // Records come back whole and in order.
        if (msgs[0].id.value != kCanId || msgs[static_cast<size_t>(per_transfer) - 1].ctrl.rx.DLC != 8 ||
            ts[static_cast<size_t>(per_transfer) - 1] - ts[0] != static_cast<uint32_t>(per_transfer - 1))
            ++wrong;
        total += static_cast<size_t>(got);
        zm_fakeusb_bench_feed(nullptr, -1, 1);
    }
    const double cpu = cpu_seconds() - cpu0;
    if (wrong) state.SkipWithError("records corrupted");
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    state.counters["records_per_cpu_s"] = cpu > 0 ? static_cast<double>(total) / cpu : 0;
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(total) * 24 / 1e6, benchmark::Counter::kIsRate);
    ZM_Close(h);
    // Transfers granted but not drained are gone with the channel.
}
BENCHMARK(BM_InPath_CompletionHandlerToRead)->Arg(4)->Arg(16)->UseRealTime();

static void BM_OutPath_WriteThreadToNullSink(benchmark::State& state) {
    ZM_ChannelHandle h = open_port(1, ZM_CAN_MODE_LOOPBACK | ZM_MODE_NO_TX_EVENTS);
    if (!h) return state.SkipWithError("open failed");
    constexpr int kBatch = 4096;
    std::vector<ZM_CanMessageTypeDef> msgs(kBatch);
    for (auto& m : msgs) m.ctrl.tx.DLC = 8;
    const uint64_t record_bytes = 8u + ZM_CanMessageSize(8);
    const uint64_t base = zm_fakeusb_bench_out_bytes();
    size_t total = 0;
    const double cpu0 = cpu_seconds();
    for (auto _ : state) {
        int32_t done = 0;
        while (done < kBatch) {
            int32_t n = kBatch - done;
            ZM_StatusTypeDef st = ZM_WriteMultipleCanMessage(h, msgs.data() + done, &n, 0, 0, nullptr);
            done += n;
            if (st == ZM_ERROR_QXMTFULL) zm::platform::sleep_us(50);
        }
        total += kBatch;
        const int64_t deadline = zm::platform::monotonic_ms() + 5000;
        while (zm_fakeusb_bench_out_bytes() - base < total * record_bytes) {
            if (zm::platform::monotonic_ms() > deadline) return state.SkipWithError("write thread stalled");
            zm::platform::sleep_us(20);
        }
    }
    const double cpu = cpu_seconds() - cpu0;
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    state.counters["records_per_cpu_s"] = cpu > 0 ? static_cast<double>(total) / cpu : 0;
    state.counters["sink_bytes_per_record"] =
        total ? static_cast<double>(zm_fakeusb_bench_out_bytes() - base) / static_cast<double>(total) : 0;
    ZM_Close(h);
}
BENCHMARK(BM_OutPath_WriteThreadToNullSink)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    zm::sim::SimProcess sim;
    std::string error;
    if (!sim.start(ZMSIM_PATH, kConfig, &error)) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
        return 1;
    }
    // Read by the fake libusb in libusb_init (inside ZM_Init).
    setenv("ZMSIM_FAKEUSB_BENCH", "1", 1);
    ZM_Init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ZM_UnInit();
    sim.stop();
    return 0;
}
