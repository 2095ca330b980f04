// The socketcand text protocol: message framing ("< ... >", at most 4 KiB a
// message) and the verbs a client and a server exchange in raw and BCM mode.
//
//   client -> server   "open BUS", "rawmode" (or "rawmode fd": CAN FD frames
//                      wanted), "bcmmode", "echo",
//                      "send ID DLC B0 B1 ...", "fdsend ID FLAGS LEN B0 B1 ...",
//                      "add SEC USEC ID DLC B0 ...", "update ID DLC B0 ...",
//                      "delete ID"
//   server -> client   "hi", "ok", "echo", "error TEXT",
//                      "frame ID SEC.USEC DATA", "fdframe ID FLAGS SEC.USEC DATA"
//
// Identifiers, DLCs, flags and bytes are hex, an FD send's LEN and the BCM
// period decimal; bytes may also come as one run of pairs. An identifier
// written with more than three digits, or above 0x7FF, is extended. FD flags:
// 0x01 bit-rate switch, 0x02 error state indicator.
#pragma once

#include "zmapi/zmapi.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zm::socketcand {

// Longest message (brackets included) a peer may send.
inline constexpr std::size_t kMessageMax = 4096;

inline constexpr uint8_t kFdBrs = 0x01;
inline constexpr uint8_t kFdEsi = 0x02;

struct Frame {
    uint32_t id = 0;
    bool ext = false;
    bool fd = false;
    bool brs = false;
    bool esi = false;
    bool rtr = false;
    uint8_t len = 0; // bytes in data
    uint8_t data[64] = {};
};

enum class Verb { Unknown, Open, RawMode, BcmMode, Echo, Send, FdSend, Add, Update, Delete };

struct Message {
    Verb verb = Verb::Unknown;
    std::string word; // the first word as sent
    std::string name; // Open: the bus
    bool fd = false;  // RawMode: "rawmode fd"
    uint32_t sec = 0; // Add: the period
    uint32_t usec = 0;
    Frame frame; // Send, FdSend, Add, Update; Delete: id and ext
};

// Splits complete messages off the front of buffer: their inner text,
// trimmed. Bytes outside messages are dropped. Returns false (and clears the
// buffer) when an unterminated message has grown past kMessageMax; the
// messages before it are still returned.
bool take_messages(std::string& buffer, std::vector<std::string>& out);
// The same for peers that are only ever dropped from, never closed: an
// oversized message is discarded.
std::vector<std::string> take_messages(std::string& buffer);

// Reads one message (inner text). False with a short reason for a verb
// this protocol does not have or fields that do not parse.
bool parse_message(const std::string& inner, Message& out, std::string& error);

// "send ID DLC B0 B1 ..." as a classic frame record. False when malformed.
bool parse_send(const std::string& inner, ZM_CanMessageTypeDef& out);

// A frame as the record the device library sends and receives.
void to_record(const Frame& frame, ZM_CanMessageTypeDef& out);
// A received record as a frame; false for a length code a classic or FD
// frame cannot have.
bool from_record(const ZM_CanMessageTypeDef& msg, Frame& out);

// " < frame ID SEC.USEC DATA >" for a classic frame, " < fdframe ID FLAGS
// SEC.USEC DATA >" for an FD frame when fd_ok, else empty (the peer cannot
// parse it). A time before the epoch is written as 0.000000.
std::string format_frame(const Frame& frame, int64_t realtime_us, bool fd_ok);
// The longest text format_frame writes (an FD frame of 64 bytes).
inline constexpr std::size_t kFrameTextMax = 192;
// The same text into out (kFrameTextMax bytes at least, not terminated), for
// a writer that formats every frame of a stream: its length, 0 for nothing.
std::size_t format_frame_to(char* out, const Frame& frame, int64_t realtime_us, bool fd_ok);
std::string format_frame(const ZM_CanMessageTypeDef& msg, int64_t realtime_us, bool fd_ok = false);
// "< error TEXT >"; the text loses any '<' or '>' it carries.
std::string format_error(const std::string& text);

// A valid FD length (0..8, 12, 16, 20, 24, 32, 48, 64) and its length code.
bool fd_length_code(unsigned len, unsigned* dlc);

} // namespace zm::socketcand
