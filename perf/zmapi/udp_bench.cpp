// UDP transport figures, in a private network namespace:
//  - virtual loopback: ZM_WriteMultiple of 8-byte CAN frames on Virtual
//    Channel 1, ZM_ReadMultiple on Virtual Channel 2. Peer: the same records
//    through a plain loopback UDP socket in 1,280-byte datagrams.
//  - remote control round trip against the gateway double (p50/p99). Peer: a
//    bare request/answer exchange with the same double.
//  - remote IO: records/s written to the double in 1,280-byte datagrams.
//    Peer: the same datagrams sent from a bare socket.
#include "tests/zmapi/gateway_double.h"

#include "zmapi/device.h"

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace zm;
using namespace zm::testing;

namespace {

// Evaluated during static initialisation, before BENCHMARK_MAIN runs any benchmark, so every
// socket the benchmarks open lives in the private network namespace.
const bool g_private_net = platform::enter_private_network();
// IO and control ports of the gateway double; RemoteRig points the library at the same ports.
constexpr uint16_t kDoubleIo = 12502, kDoubleCtrl = 13502;
// Records per iteration in every benchmark in this file.
constexpr int kBatch = 1000;

// Builds one CAN data record with the given id and an 8-byte payload; len is the CAN message size
// for 8 data bytes.
ZM_DataTypeDef can8(uint32_t id) {
    ZM_DataTypeDef d{};
    d.type = ZM_DATA_TYPE_CAN;
    d.len = ZM_CanMessageSize(8);
    d.payload.can.id.value = id;
    d.payload.can.ctrl.tx.DLC = 8;
    return d;
}

// Opens the second-to-last enumerated channel as sender and the last one as receiver. Returns
// false if enumeration fails or gives fewer than two entries. The receiver is opened only once the
// sender has opened.
bool open_virtual(ZM_ChannelHandle* tx, ZM_ChannelHandle* rx) {
    ZM_ChannelInfoTypeDef all[64];
    int32_t count = 64;
    if (ZM_Enumerate(all, &count) != ZM_ERROR_OK || count < 2) return false;
    // The sender takes no transmit events, so its echoes do not pile up.
    return ZM_OpenEx(tx, &all[count - 2], ZM_MODE_NO_TX_EVENTS, 0xFFFF, nullptr, nullptr, 0) == ZM_ERROR_OK &&
           ZM_OpenEx(rx, &all[count - 1], 0, 0xFFFF, nullptr, nullptr, 0) == ZM_ERROR_OK;
}

// Sorts v in place and returns the sample at index p times the size, clamped to the last sample.
// With 10 samples, 0.99 gives index 9 and 0.5 gives index 5. An empty vector gives 0.
double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

} // namespace

static void BM_VirtualLoopback(benchmark::State& state) {
    // Each benchmark here brings the library up and down itself.
    ZM_Init();
    ZM_ChannelHandle tx = nullptr, rx = nullptr;
    if (!open_virtual(&tx, &rx)) {
        state.SkipWithError("virtual channels did not open");
        ZM_UnInit();
        return;
    }
    std::vector<ZM_DataTypeDef> out(kBatch), in(kBatch);
    for (int i = 0; i < kBatch; ++i) out[i] = can8(static_cast<uint32_t>(i));
    uint64_t total = 0;
    for (auto _ : state) {
        int32_t n = kBatch;
        // The whole batch is offered in one call, and what arrives is counted on the reading side.
        ZM_WriteMultiple(tx, out.data(), &n, 0, nullptr);
        int32_t got = 0;
        // Each batch gets 2 s to arrive. c comes back as the number of records read, so got
        // advances by that much per call.
        const int64_t end = platform::monotonic_ms() + 2000;
        while (got < kBatch && platform::monotonic_ms() < end) {
            int32_t c = kBatch - got;
            ZM_ReadMultiple(rx, in.data() + got, &c, 100);
            got += c;
        }
        // A short batch stops the run rather than being counted at a lower rate.
        if (got != kBatch) {
            state.SkipWithError("frames lost");
            break;
        }
        total += static_cast<uint64_t>(got);
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    ZM_Close(tx);
    ZM_Close(rx);
    ZM_UnInit();
}
BENCHMARK(BM_VirtualLoopback)->UseRealTime();

static void BM_VirtualLoopback_Peer_UdpSocket(benchmark::State& state) {
    // Two sockets on ephemeral loopback ports: a sends and b receives.
    int a = platform::udp_bind("127.0.0.1", 0), b = platform::udp_bind("127.0.0.1", 0);
    uint32_t lo = 0;
    platform::parse_ipv4("127.0.0.1", &lo);
    const size_t rec = ZM_HEADER_SIZE + ZM_CanMessageSize(8);
    // Each datagram holds as many whole records as fit in 1,280 bytes. The filler bytes only give
    // the datagram its size.
    const size_t per = 1280 / rec;
    std::vector<uint8_t> dg(per * rec, 0x11), buf(2048);
    uint64_t total = 0;
    for (auto _ : state) {
        size_t got = 0;
        // Only one datagram is in flight at a time: each send waits up to 1000 ms for b to become
        // readable and reads one datagram before the next send. A batch sends ceil(kBatch / per)
        // datagrams, so got can end slightly above kBatch.
        for (size_t sent = 0; sent < kBatch; sent += per) {
            platform::udp_send_to(a, dg.data(), dg.size(), lo, platform::local_port(b));
            if (platform::wait_readable(b, 1000) == 1) {
                long n = platform::udp_recv_from(b, buf.data(), buf.size(), nullptr, nullptr);
                // Received bytes are counted as whole records.
                if (n > 0) got += static_cast<size_t>(n) / rec;
            }
        }
        total += got;
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    platform::close_fd(a);
    platform::close_fd(b);
}
BENCHMARK(BM_VirtualLoopback_Peer_UdpSocket)->UseRealTime();

namespace {

// The library, a remote channel opened at the double, and the double.
struct RemoteRig {
    // A member constructed before the constructor body runs, so the double exists before any
    // library call below.
    GatewayDouble gw{"127.0.0.2", kDoubleIo, kDoubleCtrl};
    ZM_ChannelHandle h = nullptr;
    RemoteRig() {
        // The library's peer ports are switched to the double's before ZM_Init. The destructor
        // restores kUdpIoPort and kUdpCtrlPort after ZM_UnInit.
        set_udp_peer_ports(kDoubleIo, kDoubleCtrl);
        ZM_Init();
        gw.keep_io(false);
        ZM_ChannelInfoTypeDef e{};
        std::strcpy(e.name, "gw CH1");
        e.cap = ZM_CAP_CAN | ZM_CAP_CANFD;
        // The double offers a single CAN and CAN FD channel. The open is tried only if enumeration
        // returns exactly one entry, and h stays null on any failure, which the benchmarks check.
        gw.set_channels({e});
        ZM_ChannelInfoTypeDef got[4];
        int32_t n = 4;
        if (ZM_EnumerateRemote(got, &n, "127.0.0.2", 200) == ZM_ERROR_OK && n == 1)
            ZM_OpenEx(&h, &got[0], ZM_MODE_NO_TX_EVENTS, 0xFFFF, nullptr, nullptr, 0);
    }
    ~RemoteRig() {
        if (h) ZM_Close(h);
        ZM_UnInit();
        set_udp_peer_ports(kUdpIoPort, kUdpCtrlPort);
    }
};

} // namespace

static void BM_RemoteControlRoundTrip(benchmark::State& state) {
    RemoteRig rig;
    if (!rig.h) {
        state.SkipWithError("remote channel did not open");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        uint32_t word = 0;
        const int64_t t0 = platform::monotonic_ns();
        // One timed control request per iteration, filling a 4-byte word; a failure stops the run.
        if (ZM_Control(rig.h, 0xD5, 0, 0, &word, 4) != ZM_ERROR_OK) {
            state.SkipWithError("request failed");
            break;
        }
        us.push_back(static_cast<double>(platform::monotonic_ns() - t0) / 1000.0);
    }
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_RemoteControlRoundTrip)->UseRealTime();

static void BM_RemoteControl_Peer_RawExchange(benchmark::State& state) {
    // Same double but without the library: a bare socket sends a raw request and times the answer.
    GatewayDouble gw{"127.0.0.2", kDoubleIo, kDoubleCtrl};
    int fd = platform::udp_bind("127.0.0.1", 0);
    std::vector<double> us;
    // The control header is copied into the start of a zeroed 20-byte datagram. The answer buffer
    // can hold the largest control datagram.
    CtrlHeader req{0x0F, 0xF0, 12, 0, 4, 0xD5, kSeqRead, 0, 0};
    uint8_t out[20] = {}, in[kCtrlDatagramMax];
    std::memcpy(out, &req, sizeof req);
    for (auto _ : state) {
        const int64_t t0 = platform::monotonic_ns();
        platform::udp_send_to(fd, out, sizeof out, gw.address(), kDoubleCtrl);
        // Allows up to 2 s for each answer, and reads only one datagram per request.
        if (platform::wait_readable(fd, 2000) != 1) {
            state.SkipWithError("no answer");
            break;
        }
        platform::udp_recv_from(fd, in, sizeof in, nullptr, nullptr);
        us.push_back(static_cast<double>(platform::monotonic_ns() - t0) / 1000.0);
    }
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
    platform::close_fd(fd);
}
BENCHMARK(BM_RemoteControl_Peer_RawExchange)->UseRealTime();

static void BM_RemoteWrite(benchmark::State& state) {
    RemoteRig rig;
    if (!rig.h) {
        state.SkipWithError("remote channel did not open");
        return;
    }
    std::vector<ZM_DataTypeDef> out(kBatch);
    for (int i = 0; i < kBatch; ++i) out[i] = can8(static_cast<uint32_t>(i));
    const uint64_t rec = ZM_HEADER_SIZE + ZM_CanMessageSize(8);
    uint64_t total = 0;
    for (auto _ : state) {
        // The double's received IO byte count before this batch; the difference after the wait is
        // what arrived.
        const uint64_t start = rig.gw.io_bytes();
        int32_t n = kBatch;
        ZM_WriteMultiple(rig.h, out.data(), &n, 0, nullptr);
        // Waits in 20 µs steps until the whole batch's bytes have arrived or 2 s have passed. Only
        // whole records that arrived are counted, so losses lower the rate instead of failing the
        // run.
        const int64_t end = platform::monotonic_ms() + 2000;
        while (rig.gw.io_bytes() - start < kBatch * rec && platform::monotonic_ms() < end) platform::sleep_us(20);
        total += (rig.gw.io_bytes() - start) / rec;
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RemoteWrite)->UseRealTime();

static void BM_RemoteWrite_Peer_RawSocket(benchmark::State& state) {
    GatewayDouble gw{"127.0.0.2", kDoubleIo, kDoubleCtrl};
    // The double is given keep_io(false) before any traffic, as RemoteRig does.
    gw.keep_io(false);
    int fd = platform::udp_bind("127.0.0.1", 0);
    const uint64_t rec = ZM_HEADER_SIZE + ZM_CanMessageSize(8);
    const size_t per = 1280 / rec;
    std::vector<uint8_t> dg(per * rec, 0x22);
    uint64_t total = 0;
    for (auto _ : state) {
        const uint64_t start = gw.io_bytes();
        for (size_t sent = 0; sent < kBatch; sent += per)
            platform::udp_send_to(fd, dg.data(), dg.size(), gw.address(), kDoubleIo);
        // Whole datagrams are sent, so the byte target rounds up to a whole number of them. With
        // 30 records per datagram, 34 datagrams carry 1,020 records.
        const uint64_t want = ((kBatch + per - 1) / per) * per * rec;
        const int64_t end = platform::monotonic_ms() + 2000;
        while (gw.io_bytes() - start < want && platform::monotonic_ms() < end) platform::sleep_us(20);
        // Converts the bytes the double received into records.
        total += (gw.io_bytes() - start) / rec;
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    platform::close_fd(fd);
}
BENCHMARK(BM_RemoteWrite_Peer_RawSocket)->UseRealTime();
// BENCHMARK_MAIN supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
