// Host data paths of the device library, without a device:
//  - IN: 64 KiB transfers of 8-byte CAN records through the IN-stream parser
//    into a channel's RX queue, drained with ZM_ReadMultipleCanMessage. Peer:
//    one memcpy of the same bytes (the floor for "copy once in, once out").
//  - OUT (host side): ZM_WriteMultipleCanMessage without confirmation into the
//    TX queue, drained in write-thread-sized batches.
#include "tests/zmapi/local_device.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace zm;
using namespace zm::testing;

namespace {

std::vector<uint8_t> full_transfer(size_t* records) {
    std::vector<uint8_t> t;
    const auto rec = can_record(0, 0x123, 8, 1);
    while (t.size() + rec.size() <= kInBufferBytes) append(t, rec);
    *records = t.size() / rec.size();
    return t;
}

} // namespace

static void BM_InPath_ParseQueueRead(benchmark::State& state) {
    ZM_Init();
    {
        LocalDevice local;
        Channel* ch = local.open(0);
        size_t per_transfer = 0;
        const auto transfer = full_transfer(&per_transfer);
        std::vector<ZM_CanMessageTypeDef> msgs(per_transfer);
        std::vector<uint32_t> ts(per_transfer);
        size_t total = 0;
        for (auto _ : state) {
            parse_in_stream(local.dev.get(), transfer.data(), static_cast<uint32_t>(transfer.size()));
            int32_t n = static_cast<int32_t>(per_transfer);
            ZM_ReadMultipleCanMessage(ch, msgs.data(), &n, 0, nullptr, ts.data());
            if (static_cast<size_t>(n) != per_transfer) state.SkipWithError("records lost");
            total += static_cast<size_t>(n);
            benchmark::DoNotOptimize(msgs.data());
        }
        state.counters["records/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
        state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * transfer.size()) / 1e6,
                                                    benchmark::Counter::kIsRate);
    }
    ZM_UnInit();
}
BENCHMARK(BM_InPath_ParseQueueRead)->UseRealTime();

static void BM_InPath_Peer_Memcpy(benchmark::State& state) {
    size_t per_transfer = 0;
    const auto transfer = full_transfer(&per_transfer);
    std::vector<uint8_t> dst(transfer.size());
    size_t total = 0;
    for (auto _ : state) {
        std::memcpy(dst.data(), transfer.data(), transfer.size());
        benchmark::DoNotOptimize(dst.data());
        total += per_transfer;
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InPath_Peer_Memcpy)->UseRealTime();

static void BM_OutPath_QueueHostSide(benchmark::State& state) {
    ZM_Init();
    {
        LocalDevice local;
        local.dev->transport = Transport::Udp;  // accepted by the write calls; nothing is sent
        Channel* ch = local.open(0);
        constexpr int32_t kBatch = 512;
        std::vector<ZM_CanMessageTypeDef> msgs(kBatch);
        for (auto& m : msgs) m.ctrl.tx.DLC = 8;
        size_t total = 0;
        for (auto _ : state) {
            int32_t n = kBatch;
            ZM_WriteMultipleCanMessage(ch, msgs.data(), &n, 0, 0, nullptr);
            total += static_cast<size_t>(n);
            // What the write thread does per batch: take whole records, 512 bytes at a time.
            std::lock_guard<std::mutex> lock(g().queue_lock);
            int32_t got = 0;
            while (Q_BeginReadMem(&ch->tx, 512, &got) != nullptr) {
                benchmark::DoNotOptimize(got);
                Q_EndRead(&ch->tx);
            }
        }
        state.counters["records/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    }
    ZM_UnInit();
}
BENCHMARK(BM_OutPath_QueueHostSide)->UseRealTime();
BENCHMARK_MAIN();
