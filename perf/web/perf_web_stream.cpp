// In-process stream bench of the Web service: frames published into a
// broker row at a set rate reach C++ WebSocket and SSE readers over
// loopback. Prints latency from publish to reader (p50/p99 at 1 k frames/s)
// and the event rate one and eight WebSocket readers take without a gap,
// against an SSE reader on the same traffic.
//
//   build/perf/web/perf_web_stream [seconds]
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "daemon/services/web/zmcli_web.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace pf = zm::platform;

namespace {

// Backend stubs: no channels to list, every name resolves to slot 0 and sends succeed without
// doing anything, which is enough for the Web service to start.
int list_channels(void*, ZMCLI_WebChannelInfo*, int, int* count, ZMCLI_WebHookResult*) {
    *count = 0;
    return 0;
}
int resolve_channel(void*, const char*, int* slot, ZMCLI_WebHookResult*) {
    *slot = 0;
    return 0;
}
int send_message(void*, const ZMCLI_WebSendRequest*, ZMCLI_WebSendResult*, ZMCLI_WebHookResult*) { return 0; }

// Set once in main, before any reader connects.
int g_port = 0;

// Opens one WebSocket or SSE subscription starting at the newest frame; each reader thread calls
// this for its own connection.
int open_stream(bool ws) {
    const int fd = pf::tcp_connect("127.0.0.1", static_cast<uint16_t>(g_port), 2000);
    char req[512];
    if (ws)
        std::snprintf(req, sizeof req,
                      "GET /api/v1/messages/ws?from=now HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Protocol: zmcli.frames.v1\r\n\r\n",
                      g_port);
    else
        std::snprintf(req, sizeof req, "GET /api/v1/messages/stream?from=now HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
                      g_port);
    pf::send_all(fd, req, std::strlen(req));
    // Up to the end of the head.
    std::string head;
    char c;
    // Reading one byte at a time stops exactly at the blank line, so no stream bytes after the
    // head are taken into it.
    while (head.find("\r\n\r\n") == std::string::npos && pf::recv_with_timeout(fd, &c, 1, 2000) == 1)
        head += c;
    return fd;
}

// Big-endian value of n bytes, e.g. {0x01, 0x02} with n = 2 gives 258.
uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// One subscriber per thread; its counters are written only by that thread and read by run() only
// after the join.
struct Reader {
    bool ws = true;
    std::atomic<bool>* stop = nullptr;
    uint64_t events = 0;
    uint64_t gaps = 0;
    uint64_t last_id = 0;
    std::vector<int64_t> latency_ns;
    bool keep_latency = false;

    void run() {
        const int fd = open_stream(ws);
        std::vector<uint8_t> buf;
        buf.reserve(1 << 20);
        uint8_t chunk[65536];
        while (!stop->load()) {
            // The 50 ms timeout bounds how long a stop request waits; 0 means the server closed
            // and ends the loop, a negative result is retried.
            const long n = pf::recv_with_timeout(fd, chunk, sizeof chunk, 50);
            if (n == 0)
                break;
            if (n < 0)
                continue;
            const int64_t now = pf::monotonic_ns();
            buf.insert(buf.end(), chunk, chunk + n);
            std::size_t at = ws ? parse_ws(buf, now) : parse_sse(buf, now);
            // The parser returns how many bytes formed whole frames or events; an incomplete tail
            // stays in buf for the next chunk.
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(at));
        }
        pf::close_fd(fd);
    }
    void event(uint64_t id, uint64_t stamp, int64_t now) {
        // Any id that is not the successor of the previous one counts one gap; the first event
        // (last_id still 0) never does, e.g. 5 after 3 counts one.
        if (last_id && id != last_id + 1)
            gaps++;
        last_id = id;
        events++;
        // Latency is receive time minus the publish stamp, both from the same monotonic clock.
        if (keep_latency)
            latency_ns.push_back(now - static_cast<int64_t>(stamp));
    }
    // Walks whole server frames: a 7-bit length, or 126 for a 16-bit length in the next two bytes.
    std::size_t parse_ws(const std::vector<uint8_t>& b, int64_t now) {
        std::size_t at = 0;
        for (;;) {
            if (b.size() - at < 2)
                return at;
            uint64_t len = b[at + 1] & 0x7F;
            std::size_t head = 2;
            if (len == 126) {
                if (b.size() - at < 4)
                    return at;
                len = be(&b[at + 2], 2);
                head = 4;
            }
            // A frame is consumed only once its whole payload is buffered.
            if (b.size() - at < head + len)
                return at;
            const uint8_t* p = &b[at + head];
            // Binary frames of at least 40 bytes are events, with the id at payload bytes 16–23
            // and the publish stamp at 32–39; text frames are counted as gaps.
            if ((b[at] & 0x0F) == 2 && len >= 40)
                event(be(p + 16, 8), be(p + 32, 8), now);
            else if ((b[at] & 0x0F) == 1)
                gaps++;
            at += head + len;
        }
    }
    // Events end at a blank line; a message needs an id line and a data field, whose first 16 hex
    // digits are the stamp that publish wrote big-endian into the first 8 data bytes.
    std::size_t parse_sse(const std::vector<uint8_t>& b, int64_t now) {
        std::size_t at = 0;
        const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
        for (;;) {
            const std::size_t end = s.find("\n\n", at);
            if (end == std::string_view::npos)
                return at;
            const std::string_view block = s.substr(at, end - at);
            if (block.rfind("event: gap", 0) == 0)
                gaps++;
            const std::size_t id = block.find("id: ");
            const std::size_t data = block.find("\"data\":\"");
            if (id != std::string_view::npos && data != std::string_view::npos && block.find("event: message") != block.npos) {
                const uint64_t eid = std::strtoull(block.data() + id + 4, nullptr, 10);
                // Zero-filled to 17 bytes so strtoull reads at most the 16 copied digits.
                char hex[17] = {};
                std::memcpy(hex, block.data() + data + 8, 16);
                event(eid, std::strtoull(hex, nullptr, 16), now);
            }
            at = end + 2;
        }
    }
};

// Publishes `rate` frames per second for `seconds` (1 ms batches); the
// first 8 data bytes carry the publish time.
void publish(double rate, double seconds) {
    ZM_DataTypeDef d{};
    d.type = ZM_DATA_TYPE_CAN;
    d.payload.can.ctrl.value = 8;
    d.len = ZM_CanMessageSize(8);
    const int64_t start = pf::monotonic_ns();
    uint64_t sent = 0;
    for (;;) {
        const int64_t now = pf::monotonic_ns();
        const double t = static_cast<double>(now - start) / 1e9;
        if (t >= seconds)
            break;
        // due is how many frames should exist by time t, e.g. rate 1000 at t = 0.0105 s gives 10;
        // any shortfall goes out as one burst.
        const uint64_t due = static_cast<uint64_t>(t * rate);
        while (sent < due) {
            // Each frame carries its own stamp, taken just before its publish.
            const uint64_t stamp = static_cast<uint64_t>(pf::monotonic_ns());
            for (int i = 0; i < 8; i++)
                d.payload.can.payload[i] = static_cast<uint8_t>(stamp >> (56 - 8 * i));
            zmcli_rx_broker_publish(0, &d);
            sent++;
        }
        pf::sleep_us(200);
    }
}

// Takes the samples by value, so sorting leaves the reader's vector untouched; the index
// floor(size × p) is clamped to the last sample, e.g. 1000 samples at 0.99 give index 990; the
// result is in ms.
double pct(std::vector<int64_t> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * p))]) / 1e6;
}

// Readers of both kinds on one traffic run.
void run(int ws_readers, int sse_readers, double rate, double seconds, bool latency, const char* label) {
    std::atomic<bool> stop{false};
    // Sized once before any thread starts and never resized, so each thread's readers[i] stays
    // valid; the first ws_readers are WebSocket readers.
    std::vector<Reader> readers(static_cast<std::size_t>(ws_readers + sse_readers));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < readers.size(); i++) {
        readers[i].ws = static_cast<int>(i) < ws_readers;
        readers[i].stop = &stop;
        readers[i].keep_latency = latency;
        threads.emplace_back([&readers, i] { readers[i].run(); });
    }
    // Lets readers connect and subscribe first; with from=now they would miss frames published
    // earlier.
    pf::sleep_ms(300);
    const int64_t t0 = pf::monotonic_ns();
    publish(rate, seconds);
    pf::sleep_ms(300);
    // The trailing 300 ms drains in-flight frames, and subtracting it leaves roughly the
    // publishing time as the rate's divisor.
    const double elapsed = static_cast<double>(pf::monotonic_ns() - t0) / 1e9 - 0.3;
    stop = true;
    for (auto& t : threads)
        t.join();
    for (const Reader& r : readers) {
        if (latency)
            std::printf("%-28s %-3s events=%llu gaps=%llu p50=%.3f ms p99=%.3f ms\n", label, r.ws ? "ws" : "sse",
                        static_cast<unsigned long long>(r.events), static_cast<unsigned long long>(r.gaps),
                        pct(r.latency_ns, 0.5), pct(r.latency_ns, 0.99));
    }
    if (!latency) {
        uint64_t ws_total = 0, sse_total = 0, gaps = 0;
        for (const Reader& r : readers) {
            (r.ws ? ws_total : sse_total) += r.events;
            gaps += r.gaps;
        }
        std::printf("%-28s offered=%.0f/s ws=%d readers %.0f events/s total, sse=%d readers %.0f events/s, gaps=%llu\n",
                    label, rate, ws_readers, static_cast<double>(ws_total) / elapsed, sse_readers,
                    static_cast<double>(sse_total) / elapsed, static_cast<unsigned long long>(gaps));
    }
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    // Writes to a reader socket the peer has closed then fail instead of ending the process.
    pf::ignore_sigpipe();
    zmcli_rx_broker_init();
    // Broker row 0 is the row that publish writes to.
    zmcli_rx_broker_attach(0, nullptr, nullptr, 262144);
    // Binds port 0 only to learn a free port, then closes it so the Web service can listen there.
    const int lfd = pf::tcp_listen("127.0.0.1", 0, 1);
    g_port = pf::local_port(lfd);
    pf::close_fd(lfd);
    ZMCLI_WebConfig cfg;
    zmcli_web_config_init(&cfg);
    cfg.port = g_port;
    cfg.history_capacity = 1000000;
    ZMCLI_WebBackend b{};
    b.list_channels = list_channels;
    b.resolve_channel = resolve_channel;
    b.send_message = send_message;
    char err[256];
    if (zmcli_web_start(&cfg, &b, err, sizeof err) != 0) {
        std::fprintf(stderr, "web start: %s\n", err);
        return 1;
    }
    // Latency first with one reader of each kind, then the rates one and eight WebSocket readers,
    // and one SSE reader, take.
    run(1, 1, 1000, seconds, true, "latency at 1 k frames/s");
    for (double rate : {100000.0, 200000.0, 400000.0})
        run(1, 0, rate, seconds, false, "one WebSocket reader");
    run(8, 0, 100000, seconds, false, "eight WebSocket readers");
    for (double rate : {100000.0, 200000.0, 400000.0})
        run(0, 1, rate, seconds, false, "one SSE reader");
    // The Web service stops before its broker row is detached and the broker shut down.
    zmcli_web_shutdown();
    zmcli_rx_broker_detach(0);
    zmcli_rx_broker_shutdown();
    return 0;
}
