/*
 * Implements the gateway's protocol helpers over memory the caller owns. A walker splits an IO
 * datagram into length-prefixed records and hands each to a callback. A per-channel ring of 64
 * transmit slots swaps a client's tag for a gateway tag in 64–127 and gives the client's tag back
 * when the echo comes in. A small state machine spots the requests of a client's close sequence.
 * Translators rewrite route records and control-request indexes between the client's logical
 * channel numbers and the device's physical ports. A slot is taken by allocate, ends through
 * consume_ack, cancel, expiry or a channel reset, and a released slot then waits out a reuse
 * delay.
 */
#include "daemon/services/gateway/zmcli_gateway_protocol.h"

#include <cstring>

namespace {

// A record is an 8-byte header and a payload of 1 to 88 bytes; the payload length is the
// little-endian 16-bit field at header offset 2.
constexpr uint32_t kRecordHeader = 8;
constexpr uint32_t kRecordPayloadMax = 88;

// The transmit map only ever holds CAN or LIN slots; any other kind is refused by allocate and
// consume_ack.
bool kind_ok(uint8_t kind) { return kind == kGatewayKindCan || kind == kGatewayKindLin; }

// Frees the slot but keeps it out of allocate for kGatewayTagReuseMs (1000 ms). A late echo of the
// old frame then finds no live slot and gets 2, instead of being taken for a new frame that was
// given the same tag.
void release(ZM_GatewayTxSlot& s, uint64_t now_ms) {
    s.in_use = 0;
    s.reuse_after_ms = now_ms + kGatewayTagReuseMs;
}

// Little-endian 16-bit access, the byte order of the record fields, whatever the host order.
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void wr16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Position of a physical port among the logical entries of one device group.
int logical_of(uint8_t port, uint8_t group, const ZM_GatewayLogicalEntry* table, uint32_t count) {
    // Linear scan where the first match wins. Example: table {g1,p0},{g1,p3}, port 3 in group 1
    // gives 1; port 3 in group 2 gives -1.
    for (uint32_t i = 0; i < count; ++i)
        if (table[i].group == group && table[i].port == port) return int(i);
    return -1;
}

} // namespace

int zmcli_gateway_parse_datagram(const uint8_t* bytes, size_t length, ZM_GatewayRecordCallback callback,
                                 void* user, uint32_t* count) {
    // Reset first, so that after a failure *count still tells how many records the callback
    // accepted before it.
    if (count) *count = 0;
    if (!bytes || !callback || length < kRecordHeader) return -1;
    size_t off = 0;
    uint32_t n = 0;
    // Example: a 30-byte datagram holding records of len 6 and len 8 is taken as 14 + 16 bytes and
    // returns 0 with count 2. If 3 stray bytes followed, the loop would stop (fewer than 8 left)
    // and off != length would make the result -1.
    while (length - off >= kRecordHeader) {
        uint32_t len = rd16(bytes + off + 2);
        // A zero, oversized or overrunning length fails the whole datagram, but callbacks already
        // made for earlier records are not undone.
        if (len == 0 || len > kRecordPayloadMax || kRecordHeader + len > length - off) return -1;
        if (callback(bytes + off, kRecordHeader + len, user) != 0) return -1;
        ++n;
        if (count) *count = n;
        off += kRecordHeader + len;
    }
    return off == length ? 0 : -1;
}

int zmcli_gateway_frame_needs_slot(const uint8_t* record, uint32_t length) {
    if (!record || length < kRecordHeader) return -1;
    // The record type sits in the low three bits of byte 0: 2 is CAN and 1 is LIN; any other type
    // gives -1.
    const uint8_t type = record[0] & 0x07;
    if (type == 2) {  // CAN: ctrl at payload offset 4; tag bits 9-16, echo-to-receive bit 17
        if (length < kRecordHeader + 8) return -1;
        uint32_t ctrl;
        // memcpy reads the unaligned word in host byte order. The mask 0x1FF << 9 covers bits
        // 9–17, the tag and the echo request. Example: ctrl 0x20000 (bit 17 only) still needs a
        // slot.
        std::memcpy(&ctrl, record + kRecordHeader + 4, 4);
        return (ctrl & (0x1FFu << 9)) != 0 ? 1 : 0;
    }
    if (type == 1) {  // LIN: tag in bits 1-7 of message byte 5
        if (length < kRecordHeader + 6) return -1;
        // Shifting out bit 0, the flag, leaves the seven-bit tag; tag 0 means no waiting writer.
        return (record[kRecordHeader + 5] >> 1) != 0 ? 1 : 0;
    }
    return -1;
}

void zmcli_gateway_tx_map_init(ZM_GatewayTxMap* map) {
    // All zero: every slot free with no reuse delay, and every cursor at slot 0.
    if (map) std::memset(map, 0, sizeof(*map));
}

int zmcli_gateway_tx_allocate(ZM_GatewayTxMap* map, uint32_t channel, uint8_t kind, uint8_t client_tag,
                              uint64_t now_ms, uint8_t* gateway_tag) {
    if (!map || channel >= uint32_t(kGatewayMapChannels) || !kind_ok(kind)) return -1;
    // A LIN tag has seven bits in the record (bit 0 of that byte is a flag).
    if (kind == kGatewayKindLin && (client_tag & 0x80)) return -1;
    // The search starts after the last slot handed out, so a channel's tags rotate through all 64
    // before one comes round again.
    uint8_t& cursor = map->next_slot[channel];
    for (int step = 0; step < kGatewayMapSlots; ++step) {
        uint32_t i = (uint32_t(cursor) + uint32_t(step)) % kGatewayMapSlots;
        ZM_GatewayTxSlot& s = map->slots[channel][i];
        // An expired slot is released here, but release sets a reuse delay, so it is skipped on
        // this call.
        if (s.in_use && now_ms >= s.expiry_ms) release(s, now_ms);
        if (s.in_use || now_ms < s.reuse_after_ms) continue;
        s.in_use = 1;
        s.kind = kind;
        s.client_tag = client_tag;
        s.reuse_after_ms = 0;
        s.expiry_ms = now_ms + kGatewayTagLifeMs;
        // Example: cursor 5, slots 5 and 6 busy, slot 7 free: the slot is 7, the gateway tag is
        // 0x47 and the cursor moves to 8.
        cursor = uint8_t((i + 1) % kGatewayMapSlots);
        if (gateway_tag) *gateway_tag = uint8_t(i | kGatewayTagBase);
        return 0;
    }
    // All 64 slots are busy or still inside their reuse delay.
    return -1;
}

// Unlike release, this zeroes the whole slot, reuse_after_ms included, so the tag can be handed
// out again at once. A wrong kind or a tag outside 64–127 leaves the map untouched.
void zmcli_gateway_tx_cancel(ZM_GatewayTxMap* map, uint32_t channel, uint8_t kind, uint8_t gateway_tag) {
    if (!map || channel >= uint32_t(kGatewayMapChannels) || gateway_tag < kGatewayTagBase ||
        gateway_tag >= kGatewayTagBase + kGatewayMapSlots)
        return;
    ZM_GatewayTxSlot& s = map->slots[channel][gateway_tag - kGatewayTagBase];
    if (s.in_use && s.kind == kind) std::memset(&s, 0, sizeof(s));
}

int zmcli_gateway_tx_consume_ack(ZM_GatewayTxMap* map, uint32_t channel, uint8_t kind, uint8_t gateway_tag,
                                 uint64_t now_ms, uint8_t* saved_tag) {
    // A tag outside 64–127 cannot have come from allocate; tag 0, from a frame sent unchanged,
    // lands here with 0.
    if (!map || channel >= uint32_t(kGatewayMapChannels) || !kind_ok(kind) || gateway_tag < kGatewayTagBase ||
        gateway_tag >= kGatewayTagBase + kGatewayMapSlots)
        return 0;
    ZM_GatewayTxSlot& s = map->slots[channel][gateway_tag - kGatewayTagBase];
    if (!s.in_use || s.kind != kind) return 2;
    // A slot that outlived kGatewayTagLifeMs (30 s) is released and treated as not the client's.
    if (now_ms >= s.expiry_ms) {
        release(s, now_ms);
        return 2;
    }
    if (saved_tag) *saved_tag = s.client_tag;
    release(s, now_ms);
    return 1;
}

// Sweeps every channel and returns how many slots it released, each with a fresh reuse delay.
uint32_t zmcli_gateway_tx_expire(ZM_GatewayTxMap* map, uint64_t now_ms) {
    if (!map) return 0;
    uint32_t released = 0;
    for (auto& channel : map->slots)
        for (auto& s : channel)
            if (s.in_use && now_ms >= s.expiry_ms) {
                release(s, now_ms);
                ++released;
            }
    return released;
}

void zmcli_gateway_tx_reset_channel(ZM_GatewayTxMap* map, uint32_t channel) {
    if (!map || channel >= uint32_t(kGatewayMapChannels)) return;
    // Wipes every slot of the channel, reuse delays included, and resets its cursor; echoes of
    // tags issued before this then get 2.
    std::memset(map->slots[channel], 0, sizeof(map->slots[channel]));
    map->next_slot[channel] = 0;
}

// State 0 is idle. A mode write of 4 (CAN) or 0 (LIN) gives 1, and for LIN a voltage of 0 then
// gives 2. A termination of 0xFFFF at state 1 (CAN) or 2 (LIN) completes the sequence. Every other
// request resets to 0. Example CAN: mode 4 → 1, termination 0xFFFF → returns 1.
int zmcli_gateway_close_sequence_step(uint8_t* state, int is_lin, uint8_t code_low, uint16_t value) {
    if (!state) return 0;
    switch (code_low) {
    case kGatewayCloseCodeMode:
        *state = (value == (is_lin ? 0 : 4)) ? 1 : 0;
        return 0;
    case kGatewayCloseCodeLinVoltage:
        *state = (is_lin && *state == 1 && value == 0) ? 2 : 0;
        return 0;
    case kGatewayCloseCodeTermination: {
        bool done = value == 0xFFFF && *state == (is_lin ? 2 : 1);
        *state = 0;
        return done ? 1 : 0;
    }
    default:
        *state = 0;
        return 0;
    }
}

// Byte 0 is the route kind (0 none, 1 single target, 2 target bitmask), byte 1 the source and
// bytes 2–3 the target. Every index must lie in the group of logical_channel, and nothing is
// written until all checks pass.
int zmcli_gateway_route_to_local(uint8_t* route, uint32_t logical_channel, const ZM_GatewayLogicalEntry* table,
                                 uint32_t count) {
    if (!route) return -1;
    uint8_t kind = route[0];
    if (kind == 0) return 0;
    if (!table || logical_channel >= count || kind > 2) return -1;
    const uint8_t group = table[logical_channel].group;
    auto same_device = [&](uint32_t l) { return l < count && table[l].group == group; };
    uint8_t source = route[1];
    if (!same_device(source)) return -1;
    uint16_t target = rd16(route + 2);
    uint16_t out_target = 0;
    if (kind == 1) {
        if (!same_device(target)) return -1;
        out_target = table[target].port;
    } else {
        // Each set bit is a logical channel, moved to the bit of its port. Example: logical 0 =
        // port 2 and logical 1 = port 5 in the same group; target 0x0003 becomes 0x0024. A port
        // above 15 cannot fit in the mask.
        for (uint32_t bit = 0; bit < 16; ++bit) {
            if (!(target & (1u << bit))) continue;
            if (!same_device(bit) || table[bit].port > 15) return -1;
            out_target = uint16_t(out_target | (1u << table[bit].port));
        }
    }
    route[1] = table[source].port;
    wr16(route + 2, out_target);
    return 0;
}

int zmcli_gateway_route_to_remote(uint8_t* route, uint32_t logical_channel, const ZM_GatewayLogicalEntry* table,
                                  uint32_t count) {
    if (!route) return -1;
    uint8_t kind = route[0];
    if (kind == 0) return 0;
    if (!table || logical_channel >= count || kind > 2) return -1;
    const uint8_t group = table[logical_channel].group;
    // The reverse mapping: the physical source port must exist in the channel's group, and its
    // logical index must fit in one byte.
    int source = logical_of(route[1], group, table, count);
    if (source < 0 || source > 255) return -1;
    uint16_t target = rd16(route + 2);
    uint16_t out_target = 0;
    if (kind == 1) {
        if (target > 255) return -1;
        int l = logical_of(uint8_t(target), group, table, count);
        if (l < 0) return -1;
        out_target = uint16_t(l);
    } else {
        for (uint32_t bit = 0; bit < 16; ++bit) {
            if (!(target & (1u << bit))) continue;
            int l = logical_of(uint8_t(bit), group, table, count);
            // A port whose logical index is above 15 cannot be set in the client's 16-bit mask.
            if (l < 0 || l > 15) return -1;
            out_target = uint16_t(out_target | (1u << l));
        }
    }
    route[1] = uint8_t(source);
    wr16(route + 2, out_target);
    return 0;
}

namespace {

// Codes whose wIndex is fixed by the device protocol rather than a port.
bool fixed_index(uint8_t cmd, uint16_t* fixed) {
    switch (cmd) {
    case 0xCB: case 0xCC: case 0xDB: case 0xDC: case 0xF1: case 0xF3: case 0xFF:
        *fixed = 0;
        return true;
    case 0xC5: case 0xFD:
        *fixed = 255;
        return true;
    default:
        return false;
    }
}

// Codes whose wIndex names a channel; translate_index maps them from logical to physical.
bool per_port(uint8_t cmd) {
    switch (cmd) {
    case 0xC0: case 0xC2: case 0xC3: case 0xC6: case 0xC8: case 0xC9: case 0xCA: case 0xCD:
    case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD5: case 0xD6: case 0xD8: case 0xD9: case 0xDA: case 0xDD:
    case 0xF4: case 0xF5: case 0xF8: case 0xF9: case 0xFA: case 0xFE:
        return true;
    default:
        return false;
    }
}

} // namespace

// The refused checks come before the write ranges. Example: 0xFE with value 0 is a write, but 0xFE
// with 0xAA55 is refused.
int zmcli_gateway_request_class(uint8_t cmd, uint16_t value) {
    // Reboot and the loader cut every channel of the device; buffer mode and
    // the local threshold reconfigure the daemon's own handle and its feed.
    if (cmd == 0xFF || cmd == 0xFB || cmd == 0xFC || (cmd == 0xFE && value == 0xAA55)) return ZMCLI_GATEWAY_REQ_REFUSED;
    if ((cmd >= 0xC0 && cmd <= 0xCD) || cmd == 0xFD || cmd == 0xFE) return ZMCLI_GATEWAY_REQ_WRITE;
    // Bus-off recovery and the stored configurations act although the
    // device protocol sends them as reads.
    if (cmd == 0xF5 || (cmd >= 0xF8 && cmd <= 0xFA)) return ZMCLI_GATEWAY_REQ_WRITE;
    if ((cmd >= 0xD0 && cmd <= 0xDD) || cmd == 0xF1 || cmd == 0xF3 || cmd == 0xF4) return ZMCLI_GATEWAY_REQ_READ;
    // Any code not listed above, including unknown ones, is refused.
    return ZMCLI_GATEWAY_REQ_REFUSED;
}

int zmcli_gateway_write_length_ok(uint8_t cmd, uint16_t length) {
    switch (cmd) {
    case 0xC2: return length == 12;
    case 0xC5: return length == 8;
    // Separation time at open, LIN protocol, hardware ISO-TP configuration.
    case 0xC6: return length == 4 || length == 16 || length == 224;
    case 0xC8: return length == 32;
    case 0xC9: return length == 128;
    case 0xCA: return length == 16;
    case 0xCB: return length == 96;
    case 0xCC: return length == 88;
    // Stored configurations answer one word.
    case 0xF8: case 0xF9: return length == 4;
    // The value says it all.
    case 0xC0: case 0xC3: case 0xCD: case 0xF5: case 0xFA: case 0xFD: case 0xFE: return length == 0;
    // Read-class and refused codes have no entry, nor does any write-class code not listed, so all
    // of them get 0.
    default: return 0;
    }
}

// Fixed-index codes are checked before per-port ones. Example: code 0xD5, logical channel 3 on
// port 1: index 3 gives 1, index 255 passes as 255, and index 4 gives -1.
int zmcli_gateway_translate_index(uint8_t cmd, uint16_t index, uint32_t logical_channel, uint16_t physical_port,
                                  uint16_t* out) {
    uint16_t fixed = 0;
    if (fixed_index(cmd, &fixed)) {
        if (index != fixed) return -1;
        if (out) *out = fixed;
        return 0;
    }
    if (!per_port(cmd)) return -1;
    if (index == logical_channel) {
        if (out) *out = physical_port;
        return 0;
    }
    // The only pass-through indexes for per-port codes: 255 for 0xD5 and 0xFFFF for 0xF4.
    if ((cmd == 0xD5 && index == 255) || (cmd == 0xF4 && index == 0xFFFF)) {
        if (out) *out = index;
        return 0;
    }
    return -1;
}
