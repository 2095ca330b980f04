// The gateway's protocol functions: splitting IO datagrams into records, the
// transmit map that renames the tags of frames sent for the remote client,
// the detector of a client's channel-close sequence and the translation of
// hardware route records between logical channels and physical ports. Pure
// functions over plain memory; only the gateway worker touches a map.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct ZM_GatewayTxSlot {
    uint64_t expiry_ms;
    uint64_t reuse_after_ms;
    uint8_t in_use;
    uint8_t kind;
    uint8_t client_tag;
    uint8_t reserved[5];
};

inline constexpr int kGatewayMapChannels = 32;
inline constexpr int kGatewayMapSlots = 64;

struct ZM_GatewayTxMap {
    ZM_GatewayTxSlot slots[kGatewayMapChannels][kGatewayMapSlots];
    uint8_t next_slot[kGatewayMapChannels];
};

// One logical channel: the device group it belongs to and its physical port.
struct ZM_GatewayLogicalEntry {
    uint8_t group;
    uint8_t port;
};
#pragma pack(pop)

static_assert(sizeof(ZM_GatewayTxSlot) == 24, "transmit map slot");
static_assert(offsetof(ZM_GatewayTxSlot, in_use) == 16 && offsetof(ZM_GatewayTxSlot, client_tag) == 18,
              "transmit map slot layout");
static_assert(sizeof(ZM_GatewayTxMap) == 49184, "transmit map");
static_assert(offsetof(ZM_GatewayTxMap, next_slot) == 49152, "transmit map cursors");
static_assert(sizeof(ZM_GatewayLogicalEntry) == 2, "logical channel entry");

inline constexpr uint8_t kGatewayKindCan = 1;
inline constexpr uint8_t kGatewayKindLin = 2;
inline constexpr uint8_t kGatewayTagBase = 0x40;
inline constexpr uint64_t kGatewayTagLifeMs = 30000;
inline constexpr uint64_t kGatewayTagReuseMs = 1000;

// Walks an IO datagram record by record. The callback gets each record (8 +
// len bytes); a non-zero result stops the walk with -1. Returns 0 with the
// record count when the datagram ends exactly after a record.
typedef int (*ZM_GatewayRecordCallback)(const uint8_t* record, uint32_t length, void* user);
int zmcli_gateway_parse_datagram(const uint8_t* bytes, size_t length, ZM_GatewayRecordCallback callback,
                                 void* user, uint32_t* count);

void zmcli_gateway_tx_map_init(ZM_GatewayTxMap* map);
// 0 and the gateway tag (64-127), or -1 (bad arguments, all slots busy).
int zmcli_gateway_tx_allocate(ZM_GatewayTxMap* map, uint32_t channel, uint8_t kind, uint8_t client_tag,
                              uint64_t now_ms, uint8_t* gateway_tag);
void zmcli_gateway_tx_cancel(ZM_GatewayTxMap* map, uint32_t channel, uint8_t kind, uint8_t gateway_tag);
// 1: the client's tag is in *saved_tag and the slot released; 2: no live slot
// of that kind (not the client's echo); 0: invalid arguments.
int zmcli_gateway_tx_consume_ack(ZM_GatewayTxMap* map, uint32_t channel, uint8_t kind, uint8_t gateway_tag,
                                 uint64_t now_ms, uint8_t* saved_tag);
uint32_t zmcli_gateway_tx_expire(ZM_GatewayTxMap* map, uint64_t now_ms);
void zmcli_gateway_tx_reset_channel(ZM_GatewayTxMap* map, uint32_t channel);

// Whether a frame from the client (a whole data record, 8 + len bytes) needs
// a transmit-map slot: only when the client can claim its echo, i.e. it
// carries a waiting writer's tag (a remote channel never hands out tag 0)
// or, for CAN, asks for the echo in its receive queue (ctrl bit 17). Any
// other frame goes out as the client built it: its echo carries tag 0, which
// the map never issues, so it is never taken for the client's.
// 1: take a slot; 0: send unchanged; -1: not a CAN or LIN record, or short.
int zmcli_gateway_frame_needs_slot(const uint8_t* record, uint32_t length);

// Control codes with the high nibble 0xC removed.
inline constexpr uint8_t kGatewayCloseCodeMode = 0;
inline constexpr uint8_t kGatewayCloseCodeTermination = 3;
inline constexpr uint8_t kGatewayCloseCodeLinVoltage = 13;
// 1 when the request completes the sequence ZM_Close sends, else 0.
int zmcli_gateway_close_sequence_step(uint8_t* state, int is_lin, uint8_t code_low, uint16_t value);

// Route records (16 bytes) between the client's logical numbering and the
// device's physical ports. 0 or -1; the record is left unchanged on -1.
int zmcli_gateway_route_to_local(uint8_t* route, uint32_t logical_channel, const ZM_GatewayLogicalEntry* table,
                                 uint32_t count);
int zmcli_gateway_route_to_remote(uint8_t* route, uint32_t logical_channel, const ZM_GatewayLogicalEntry* table,
                                  uint32_t count);

// What a remote control request may do, decided from its code (never from
// the client-set read bit).
enum {
    ZMCLI_GATEWAY_REQ_READ = 0,     // answers only: no channel control needed
    ZMCLI_GATEWAY_REQ_WRITE = 1,    // changes the channel or device: channel control
    ZMCLI_GATEWAY_REQ_REFUSED = 2,  // never from a remote client (failure code 5)
};
int zmcli_gateway_request_class(uint8_t cmd, uint16_t value);
// Whether a write-class request (class ZMCLI_GATEWAY_REQ_WRITE) carries
// exactly the data its code takes: the device would read a short record as a
// whole one and act on what it does not hold (a bit rate of zero). 1 or 0.
int zmcli_gateway_write_length_ok(uint8_t cmd, uint16_t length);
// The wIndex passed to the device: the addressed logical channel becomes its
// physical port; fixed indexes (0, 255, 0xFFFF) pass only for the codes whose
// table entry names them. 0 with *out set, or -1 (failure code 5).
int zmcli_gateway_translate_index(uint8_t cmd, uint16_t index, uint32_t logical_channel, uint16_t physical_port,
                                  uint16_t* out);
