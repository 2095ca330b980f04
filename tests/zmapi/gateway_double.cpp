/*
 * Serves the library's remote datagram protocol from a background thread. The constructor binds an
 * IO socket and a control socket, then starts loop, which polls both every 5 ms. IO datagrams are
 * counted and optionally stored; control datagrams are logged as SeenRequest and passed to serve.
 * serve answers channel-list requests from the configured entries and session requests from
 * session_failure; all other requests go through the replaceable control function. The channel
 * list, control function and logs are shared with the test thread under lock_, while counters and
 * flags are atomics.
 */
#include "tests/zmapi/gateway_double.h"

#include "platform/clock.h"
#include "platform/socket.h"

#include <cstring>

namespace zm::testing {

// The thread starts last, so loop sees both descriptors and the default control function already
// set.
GatewayDouble::GatewayDouble(const char* addr, uint16_t io_port, uint16_t ctrl_port) {
    platform::parse_ipv4(addr, &addr_);
    io_fd_ = platform::udp_bind(addr, io_port);
    ctrl_fd_ = platform::udp_bind(addr, ctrl_port);
    on_control_ = default_control();
    thread_ = std::thread([this] { loop(); });
}

GatewayDouble::~GatewayDouble() {
    // loop checks running_ after each wait of at most 5 ms. The sockets close only after join, so
    // the thread never reads a closed descriptor.
    running_ = false;
    thread_.join();
    platform::close_fd(io_fd_);
    platform::close_fd(ctrl_fd_);
}

std::vector<uint8_t> GatewayDouble::answer(const SeenRequest& req, uint8_t extra_seq_bits, const void* data,
                                           uint16_t len) {
    CtrlHeader h = req.header;
    // The request header is echoed with the response bit and any extra bits added. len is 8 more
    // than the payload: a 16-byte payload gives pdu_len 16 and len 24, in a datagram of sizeof h +
    // 16 bytes.
    h.seq = static_cast<uint8_t>(h.seq | kSeqResponse | extra_seq_bits);
    h.pdu_len = len;
    h.len = static_cast<uint16_t>(8 + len);
    std::vector<uint8_t> out(sizeof h + len);
    std::memcpy(out.data(), &h, sizeof h);
    if (len) std::memcpy(out.data() + sizeof h, data, len);
    return out;
}

std::vector<uint8_t> GatewayDouble::failure_answer(const SeenRequest& req, uint32_t code) {
    // The failure record goes out as the payload of a reply with the failure bit set.
    FailureRecord f{kFailureMagic, kFailureVersion, code, 0};
    return answer(req, kSeqFailure, &f, sizeof f);
}

bool GatewayDouble::send_io(const std::vector<uint8_t>& bytes, uint16_t port) {
    uint32_t lo = 0;
    // IO datagrams always go to the loopback address, whatever address the double bound.
    platform::parse_ipv4("127.0.0.1", &lo);
    // Success means the whole datagram was sent.
    return platform::udp_send_to(io_fd_, bytes.data(), bytes.size(), lo, port) == static_cast<long>(bytes.size());
}

bool GatewayDouble::send_ctrl(const std::vector<uint8_t>& bytes, uint32_t to, uint16_t port) {
    return platform::udp_send_to(ctrl_fd_, bytes.data(), bytes.size(), to, port) == static_cast<long>(bytes.size());
}

GatewayDouble::ControlFn GatewayDouble::default_control() {
    return [](const SeenRequest& req, std::vector<uint8_t>& reply) {
        // Reads get pdu_len bytes of 0x5A; other requests get an empty payload. A read with
        // pdu_len 4 is answered with 4 bytes.
        std::vector<uint8_t> data(req.header.seq & kSeqRead ? req.header.pdu_len : 0, 0x5A);
        reply = answer(req, 0, data.data(), static_cast<uint16_t>(data.size()));
    };
}

void GatewayDouble::set_channels(std::vector<ZM_ChannelInfoTypeDef> list) {
    std::lock_guard<std::mutex> lock(lock_);
    channels_ = std::move(list);
}

void GatewayDouble::set_control(ControlFn fn) {
    std::lock_guard<std::mutex> lock(lock_);
    on_control_ = std::move(fn);
}

std::vector<SeenRequest> GatewayDouble::requests() {
    std::lock_guard<std::mutex> lock(lock_);
    // A copy is returned, so callers can inspect it while the thread keeps appending.
    return seen_;
}

std::vector<std::vector<uint8_t>> GatewayDouble::io_received() {
    std::lock_guard<std::mutex> lock(lock_);
    return io_;
}

void GatewayDouble::loop() {
    const int fds[2] = {io_fd_, ctrl_fd_};
    uint8_t buf[65536];
    while (running_) {
        bool ready[2] = {};
        // Timeouts and errors just loop back to recheck running_.
        if (platform::wait_any_readable(fds, 2, 5, ready) <= 0) continue;
        if (ready[0]) {
            long n = platform::udp_recv_from(io_fd_, buf, sizeof buf, nullptr, nullptr);
            // keep_io_ controls only storage; io_bytes_ counts every non-empty datagram.
            if (n > 0 && keep_io_) {
                std::lock_guard<std::mutex> lock(lock_);
                io_.emplace_back(buf, buf + n);
            }
            if (n > 0) io_bytes_ += static_cast<uint64_t>(n);
        }
        if (ready[1]) {
            uint32_t from = 0;
            uint16_t port = 0;
            long n = platform::udp_recv_from(ctrl_fd_, buf, sizeof buf, &from, &port);
            // Datagrams shorter than a header are dropped, neither logged nor answered.
            if (n < static_cast<long>(sizeof(CtrlHeader))) continue;
            SeenRequest req{};
            std::memcpy(&req.header, buf, sizeof req.header);
            req.body.assign(buf + sizeof req.header, buf + n);
            req.from = from;
            req.at_ms = platform::monotonic_ms();
            {
                std::lock_guard<std::mutex> lock(lock_);
                // Requests are logged before serve runs, so requests() also lists requests that
                // get no reply.
                seen_.push_back(req);
            }
            serve(req, port);
        }
    }
}

void GatewayDouble::serve(const SeenRequest& req, uint16_t from_port) {
    const CtrlHeader& h = req.header;
    if (h.cmd == kCodeChannelList && h.index == 0xFFFF) {
        std::vector<ZM_ChannelInfoTypeDef> channels;
        {
            std::lock_guard<std::mutex> lock(lock_);
            channels = channels_;
        }
        size_t at = 0;
        // The do-while sends one datagram even for an empty list. If kEntriesPerDatagram is 8,
        // then 17 entries go out as 8, 8 and 1, and list_datagrams_ counts 3.
        do {
            const size_t n = std::min<size_t>(kEntriesPerDatagram, channels.size() - at);
            auto out = answer(req, 0, channels.data() + at, static_cast<uint16_t>(n * sizeof(ZM_ChannelInfoTypeDef)));
            send_ctrl(out, req.from, from_port);
            ++list_datagrams_;
            at += n;
        } while (at < channels.size());
        return;
    }
    if (h.cmd == kCodeSession) {
        ZM_RemoteSessionInfoTypeDef info{};
        info.size = sizeof info;
        info.version = 1;
        info.limit = 31;
        const uint32_t code = session_failure.load();
        info.status = code;
        // A claim succeeds only when three things hold: the body holds a full wire request, value
        // is 1, and no failure code is set. Otherwise the state is AVAILABLE. A nonzero code also
        // sets the failure bit on the reply.
        if (req.body.size() >= sizeof(ZM_RemoteSessionWireRequest) && h.value == 1 && code == 0) {
            ZM_RemoteSessionWireRequest w;
            std::memcpy(&w, req.body.data(), sizeof w);
            info.state = ZM_SESSION_CLAIMED;
            info.lease_left_ms = w.lease_ms;
            std::memcpy(info.token, w.token, sizeof info.token);
            // The owner address is taken from the request's source, not from its body.
            info.owner_ipv4 = req.from;
            info.claimed_flag = 2;
            std::memcpy(info.owner, w.owner, sizeof w.owner);
        } else {
            info.state = ZM_SESSION_AVAILABLE;
        }
        send_ctrl(answer(req, code ? kSeqFailure : 0, &info, sizeof info), req.from, from_port);
        return;
    }
    std::vector<uint8_t> reply;
    ControlFn fn;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // The function is copied under the lock and called outside it. A control function may
        // therefore call set_control or requests without deadlocking on the non-recursive mutex.
        fn = on_control_;
    }
    if (fn) fn(req, reply);
    if (!reply.empty()) send_ctrl(reply, req.from, from_port);
}

} // namespace zm::testing
