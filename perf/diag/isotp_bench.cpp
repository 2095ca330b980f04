// CPU cost of one 4095-byte ISO-TP transfer over a zero-latency transport
// (the peer answers flow control at once; no sleeps).
#include "engines/isotp/zmcli_isotp_engine.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Loopback state shared by all callbacks through the transport's user pointer; the sender's frames
// and the single flow-control answer pass through it.
struct Loop {
    std::vector<ZMCLI_IsotpFrame> frames; // what the sender put out
    size_t next = 0;                      // receiver replay position
    // The flow-control frame handed back once for each first frame sent.
    ZMCLI_IsotpFrame fc{};
    // Set by send_cb when a first frame goes out and cleared when recv_fc_cb delivers fc.
    bool fc_pending = false;
    // True only in the receive benchmark's setup, so the timed send loop copies no frames.
    bool record = false;
};

int send_cb(void* u, const ZMCLI_IsotpFrame* f, int32_t) {
    auto* l = static_cast<Loop*>(u);
    if (l->record) l->frames.push_back(*f);
    // A high nibble of 1 in the PCI byte marks an ISO-TP first frame, which the sender follows by
    // waiting for flow control.
    if ((f->data[0] >> 4) == 1) l->fc_pending = true;
    return 0;
}

int recv_fc_cb(void* u, ZMCLI_IsotpFrame* f, int32_t) {
    auto* l = static_cast<Loop*>(u);
    // With no first frame outstanding, the receive reports a timeout instead of inventing a frame.
    if (!l->fc_pending) return ZMCLI_ISOTP_TIMEOUT;
    l->fc_pending = false;
    *f = l->fc;
    return 0;
}

int replay_cb(void* u, ZMCLI_IsotpFrame* f, int32_t) {
    auto* l = static_cast<Loop*>(u);
    // Frames come back in the order they were sent; past the last one the receive times out.
    if (l->next >= l->frames.size()) return ZMCLI_ISOTP_TIMEOUT;
    *f = l->frames[l->next++];
    return 0;
}

// The receiver's own flow-control frames are discarded, because the replay already contains every
// consecutive frame.
int drop_cb(void*, const ZMCLI_IsotpFrame*, int32_t) {
    return 0;
}

ZMCLI_IsotpConfig config(bool fd) {
    ZMCLI_IsotpConfig c;
    zmcli_isotp_config_init(&c);
    c.tx_id = 0x7E0;
    c.rx_id = 0x7E8;
    c.fd = fd;
    // FD uses a 64-byte frame data length, classic CAN uses 8, so FD needs far fewer frames for
    // 4095 bytes.
    c.tx_dl = fd ? 64 : 8;
    c.padding_enabled = 1;
    return c;
}

void BM_IsotpSend4095(benchmark::State& state) {
    const bool fd = state.range(0) != 0;
    ZMCLI_IsotpConfig cfg = config(fd);
    Loop loop;
    loop.fc.id = 0x7E8;
    loop.fc.fd = fd;
    loop.fc.length = 3;
    // 0x30 is flow control "continue to send". Bytes 1 and 2 stay zero from fc{}, giving no
    // block-size limit and no separation time.
    loop.fc.data[0] = 0x30;
    ZMCLI_IsotpTransport tp{&loop, send_cb, recv_fc_cb, nullptr, nullptr, nullptr, nullptr};
    std::vector<uint8_t> payload(4095, 0x5A);
    for (auto _ : state) {
        int rc = zmcli_isotp_engine_send(&cfg, &tp, payload.data(), payload.size(), 100, nullptr);
        if (rc != 0) state.SkipWithError("send failed");
    }
    // An iteration count with kIsRate | kInvert is reported as seconds per transfer.
    state.counters["per_transfer"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IsotpSend4095)->Arg(0)->Arg(1)->ArgName("fd");

void BM_IsotpReceive4095(benchmark::State& state) {
    const bool fd = state.range(0) != 0;
    ZMCLI_IsotpConfig tx = config(fd);
    Loop loop;
    loop.record = true;
    loop.fc.id = 0x7E8;
    loop.fc.fd = fd;
    loop.fc.length = 3;
    loop.fc.data[0] = 0x30;
    ZMCLI_IsotpTransport stp{&loop, send_cb, recv_fc_cb, nullptr, nullptr, nullptr, nullptr};
    std::vector<uint8_t> payload(4095, 0xA5);
    // One untimed send with record set captures the complete transfer that every timed receive
    // replays.
    zmcli_isotp_engine_send(&tx, &stp, payload.data(), payload.size(), 100, nullptr);

    ZMCLI_IsotpConfig rx = tx;
    // The ids are swapped so the receiver listens on the id the sender transmitted on.
    rx.tx_id = tx.rx_id;
    rx.rx_id = tx.tx_id;
    ZMCLI_IsotpTransport rtp{&loop, drop_cb, replay_cb, nullptr, nullptr, nullptr, nullptr};
    std::vector<uint8_t> out(4095);
    for (auto _ : state) {
        // Rewinds the replay so every pass sees the full transfer from its first frame.
        loop.next = 0;
        size_t len = out.size();
        int rc = zmcli_isotp_engine_receive(&rx, &rtp, out.data(), &len, 100, nullptr);
        // len holds the buffer capacity on entry and the received length on return; anything but
        // 4095 fails the pass.
        if (rc != 0 || len != 4095) state.SkipWithError("receive failed");
    }
    state.counters["per_transfer"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IsotpReceive4095)->Arg(0)->Arg(1)->ArgName("fd");

} // namespace

BENCHMARK_MAIN();
