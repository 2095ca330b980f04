// The datagram protocol of the UDP transport: control datagram header,
// failure record, session records. Internal to libzmapi (and its tests).
#pragma once

#include "zmapi/zmapi.h"

#include "platform/socket.h"

#include <cstdint>
#include <map>
#include <utility>

namespace zm {

inline constexpr uint16_t kUdpIoPort = 2502;
inline constexpr uint16_t kUdpCtrlPort = 3502;
inline constexpr uint32_t kCtrlDatagramMax = 1040;
inline constexpr uint32_t kCtrlDataMax = 1024;
inline constexpr uint32_t kIoDatagramMax = 1544;
inline constexpr uint8_t kCtrlType = 15;
inline constexpr uint8_t kCodeSession = 0xF6;
inline constexpr uint8_t kCodeChannelList = 0xF7;
inline constexpr uint8_t kSeqRead = 0x80;
inline constexpr uint8_t kSeqFailure = 0x40;
inline constexpr uint8_t kSeqResponse = 0x20;
inline constexpr uint8_t kSeqNumberMask = 0x1F;
inline constexpr uint32_t kFailureMagic = 0x4B4C4D5Au;  // "ZMLK" read as a little-endian word
inline constexpr uint32_t kFailureVersion = 0x00010010u;
inline constexpr int kEndpointMaxChannels = 31;
inline constexpr int kEntriesPerDatagram = 8;

#pragma pack(push, 1)
struct CtrlHeader {
    uint8_t b0;  // type in bits 0-3, group in bits 5-7
    uint8_t b1;  // dchn in bits 0-3, schn in bits 4-7
    uint16_t len;  // 8 + data length
    uint32_t timestamp;
    uint16_t pdu_len;
    uint8_t cmd;
    uint8_t seq;
    uint16_t index;
    uint16_t value;
};
struct FailureRecord {
    uint32_t magic;
    uint32_t version;
    uint32_t code;
    uint32_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(CtrlHeader) == 16, "control header");
static_assert(sizeof(FailureRecord) == 16, "failure record");

// Status a failure code of the remote side becomes.
ZM_StatusTypeDef failure_status(uint32_t code);

// Ports the library sends to at a peer. Fixed in use; tests move their
// gateway double elsewhere so it can share a host with the library.
void set_udp_peer_ports(uint16_t io, uint16_t ctrl);
uint16_t udp_peer_io_port();
uint16_t udp_peer_ctrl_port();

// Who may use a UDP device record's sockets from this host. Loopback is no
// user boundary: a datagram that arrived over it is taken only when the
// kernel says its sending socket belongs to the owner (this process's user)
// or to root. Each datagram is looked up (one diagnostics request, about a
// microsecond), so a port that another socket took over is judged by its new
// owner, never by an old verdict. No verdict is reused without a lookup: the
// kernel's notice of a closed socket comes later than the port is free
// again, so nothing cheaper proves the socket at a port is still the one
// judged before. The socket's cookie keys the refusal traces. Refusals are traced once per sending socket, then at most every
// kRefusalTraceMs with a count, and at most kRefusalLinesPerWindow new
// senders per window. One per receiving thread.
class LocalSenderCheck {
  public:
    static constexpr int64_t kRefusalTraceMs = 10000;
    static constexpr int kRefusalLinesPerWindow = 8;
    static constexpr size_t kMaxSenders = 256;

    // what names the socket in traces ("CTRL", "IO"); owner is the uid served.
    // root_too = false only in tests that have no second user to play with.
    LocalSenderCheck(const char* what, uint32_t owner, bool root_too = true);
    // arrival as platform::udp_recv_arrival filled it, local_port the port it
    // arrived at. Only for local arrivals.
    bool allowed(const platform::UdpArrival& arrival, uint16_t local_port);

    uint64_t lookups() const { return lookups_; }
    uint64_t refused() const { return refused_; }
    uint64_t trace_lines() const { return trace_lines_; }

  private:
    struct Refusal {
        uint64_t cookie = 0;
        int64_t traced_ms = 0;
        uint64_t unreported = 0;
    };
    void note_refusal(const platform::UdpArrival& a, bool found, const platform::UdpSocketOwner& owner);

    const char* what_;
    uint32_t owner_;
    bool root_too_;
    platform::UdpSenderLookup lookup_;
    std::map<std::pair<uint32_t, uint16_t>, Refusal> refusals_;
    int64_t window_start_ms_ = 0;
    int window_lines_ = 0;
    uint64_t window_dropped_ = 0;
    uint64_t lookups_ = 0, refused_ = 0, trace_lines_ = 0;
};

} // namespace zm
