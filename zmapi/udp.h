// The datagram protocol of the UDP transport: control datagram header,
// failure record, session records. Internal to libzmapi (and its tests).
#pragma once

#include "zmapi/zmapi.h"

#include <cstdint>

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

} // namespace zm
