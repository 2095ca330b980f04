// The device's ISO-TP sender. With the 224-byte ISO-TP record's device switch
// (byte 16) on, the host hands over a first frame and all its consecutive
// frames at once: the device sends the first frame, waits for the
// receiver's flow control within the sending role's timeout B and paces the
// consecutive frames on the bus's time (block size and separation time from
// the flow control, or bytes 15 and 14 when it gives 0). A 4-byte separation
// time (control 0xC6) paces the host's own frames of the port the same way
// while the host segments.
#pragma once

#include "zmapi/zmapi.h"

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace zm::sim {

class World;
class Device;
struct Port;

// Firmware gates of the ISO-TP control requests and statistics.
inline constexpr uint32_t kFwIsotpDevice = (2u << 24) | (4u << 16) | (12u << 8);        // newer than 2.4.11.255
inline constexpr uint32_t kFwIsotpStatistics = (2u << 24) | (4u << 16) | (12u << 8) | 6u; // newer than 2.4.12.5
inline constexpr uint32_t kFwIsotpStmin = (1u << 24) | (3u << 16) | (4u << 8) | 9u;       // newer than 1.3.4.8

// Per-port state of the sender; lives in Port.
struct IsotpSender {
    enum class State : uint8_t { idle, wait_fc, sending, discard };
    State state = State::idle;
    std::deque<ZM_DataTypeDef> held;   // consecutive frames not yet on the bus
    uint32_t cfs_left = 0;             // consecutive frames of the batch not yet sent or dropped
    uint32_t block_left = 0;           // 0 with unlimited = no block limit
    bool unlimited = false;
    uint32_t stmin_us = 0;
    int64_t next_at = 0;               // earliest start of the next consecutive frame
    int64_t ff_end = -1, cf_end = -1;  // bus time of the first frame and the last consecutive frame
    bool step_pending = false;
    uint32_t token = 0;                // bumped on every state change: stale steps and timers do nothing
    uint32_t epoch = 0;                // the port's flush epoch when the batch started
    // 4-byte separation time: host frames of the port start at least this
    // long after the previous one ended.
    uint32_t separation_us = 0;
    std::deque<ZM_DataTypeDef> paced;
    int64_t paced_end = -1;
    bool paced_pending = false;
    // Statistics 161-170 of the last transfer (reset by each record that
    // switches device segmentation on); delays in µs of bus time.
    std::array<uint32_t, 10> stats{};
};

// Control 0xC6 OUT on a CAN port: 4 bytes separation time (µs), 16 bytes
// LIN protocol, 224 bytes ISO-TP record. Returns the length taken or kStall.
int isotp_control(Device& dev, Port& p, const uint8_t* data, uint16_t len);
// A record the host wrote for the port: true when the ISO-TP sender took it
// (sent it itself or holds it for later).
bool isotp_take(World& world, Device& dev, Port& p, const ZM_DataTypeDef& rec);
// A frame the port received from its bus (flow controls for the sender).
void isotp_receive(World& world, Device& dev, Port& p, const ZM_DataTypeDef& rec);
// Statistics 161-170; 0xFFFFFFFF (stall) on firmware without them.
uint32_t isotp_statistic(const Device& dev, const Port* p, uint16_t id);
// Gap of an ISO-TP STmin code in µs (0x7F and reserved codes: 127 ms).
uint32_t isotp_stmin_gap_us(uint8_t code);

} // namespace zm::sim
