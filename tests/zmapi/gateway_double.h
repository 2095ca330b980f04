// Server side of the remote datagram protocol, for testing the library's
// client side: channel list, control requests (scripted answers and failure
// records), session exchanges, IO datagrams both ways. It binds its own
// address and ports so it shares a host with the library's fixed ports.
#pragma once

#include "zmapi/udp.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zm::testing {

struct SeenRequest {
    CtrlHeader header;
    std::vector<uint8_t> body;
    uint32_t from;
    int64_t at_ms;  // monotonic
};

class GatewayDouble {
public:
    // Binds addr:io_port and addr:ctrl_port. ok() says whether it worked.
    GatewayDouble(const char* addr, uint16_t io_port, uint16_t ctrl_port);
    ~GatewayDouble();
    bool ok() const { return io_fd_ >= 0 && ctrl_fd_ >= 0; }
    uint32_t address() const { return addr_; }

    using ControlFn = std::function<void(const SeenRequest&, std::vector<uint8_t>& reply)>;
    // Entries of the channel list, sent in datagrams of at most 8.
    void set_channels(std::vector<ZM_ChannelInfoTypeDef> list);
    // Answers a control request (not channel list, not session): fill `reply`
    // with the whole datagram to send, or leave it empty for no answer.
    // The default echoes the header with the response bit and, for reads,
    // pdu_len bytes of 0x5A.
    void set_control(ControlFn fn);
    static ControlFn default_control();
    // Session answers: failure code (0 = success) put into the info.
    std::atomic<uint32_t> session_failure{0};

    // Builds the default answer to `req`.
    static std::vector<uint8_t> answer(const SeenRequest& req, uint8_t extra_seq_bits, const void* data, uint16_t len);
    static std::vector<uint8_t> failure_answer(const SeenRequest& req, uint32_t code);

    // Sends an IO datagram to the library at 127.0.0.1:port from this double.
    bool send_io(const std::vector<uint8_t>& bytes, uint16_t port = kUdpIoPort);
    // Sends a control datagram from this double's control socket.
    bool send_ctrl(const std::vector<uint8_t>& bytes, uint32_t to, uint16_t port);

    std::vector<SeenRequest> requests();           // control and session requests, in order
    std::vector<std::vector<uint8_t>> io_received();
    int channel_list_datagrams() const { return list_datagrams_.load(); }
    // Bytes of IO datagrams received so far; keep_io(false) stops storing them.
    uint64_t io_bytes() const { return io_bytes_.load(); }
    void keep_io(bool on) { keep_io_ = on; }

private:
    void loop();
    void serve(const SeenRequest& req, uint16_t from_port);

    int io_fd_ = -1, ctrl_fd_ = -1;
    uint32_t addr_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<int> list_datagrams_{0};
    std::atomic<uint64_t> io_bytes_{0};
    std::atomic<bool> keep_io_{true};
    std::mutex lock_;
    std::vector<ZM_ChannelInfoTypeDef> channels_;
    ControlFn on_control_;
    std::vector<SeenRequest> seen_;
    std::vector<std::vector<uint8_t>> io_;
    std::thread thread_;
};

} // namespace zm::testing
