// ISO-TP (ISO 15765-2) segmented transport, normal addressing. Pure protocol
// code: every frame goes through the caller's transport callbacks, and all
// state lives in the caller's records and on the stack of the running call.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZMCLI_IsotpConfig {
    uint32_t tx_id;
    uint32_t rx_id;
    uint8_t tx_extended;
    uint8_t rx_extended;
    uint8_t fd;
    uint8_t brs;
    uint8_t tx_dl; // 1..8, or 12, 16, 20, 24, 32, 48, 64 with fd
    uint8_t padding_enabled;
    uint8_t padding_byte;
    uint8_t block_size;      // BS in our flow-control frames
    uint8_t stmin;           // raw STmin code in our flow-control frames
    uint8_t max_wait_frames; // WAIT frames a sender tolerates per flow-control wait
    uint32_t max_payload;    // 1..4095
};

struct ZMCLI_IsotpFrame {
    uint32_t id;
    uint32_t timestamp;
    uint64_t sequence; // receive-broker sequence, 0 when not from the broker
    uint64_t epoch;
    uint8_t extended;
    uint8_t fd;
    uint8_t brs;
    uint8_t length;
    uint8_t data[64];
};

// Callbacks return a ZMCLI_IsotpStatus value, 0 on success. send and receive
// are required; the others are optional and their absence disables deadline
// tracking / STmin pacing / cancellation.
//
// departed_us, optional: when the frame of the last successful send left the
// bus, on the now_us clock, or 0 when the transport cannot tell. A send
// returns once the frame is confirmed, which comes later than its departure;
// pacing STmin from the departure keeps the gap on the bus at STmin instead
// of STmin plus the confirmation's latency. The value must never be earlier
// than the true departure, or the peer sees gaps below its STmin.
struct ZMCLI_IsotpTransport {
    void* user;
    int (*send)(void* user, const ZMCLI_IsotpFrame* frame, int32_t timeout_ms);
    int (*receive)(void* user, ZMCLI_IsotpFrame* frame, int32_t timeout_ms); // -1: no limit
    uint64_t (*now_us)(void* user);                                          // monotonic microseconds
    void (*sleep_us)(void* user, uint32_t us);
    int (*cancelled)(void* user);
    uint64_t (*departed_us)(void* user);
};

struct ZMCLI_IsotpStats {
    uint32_t bytes;
    uint32_t tx_frames;
    uint32_t rx_frames;
    uint32_t fc_wait_frames;
    uint32_t fc_frames;
    uint8_t last_block_size;
    uint8_t last_stmin;
    uint64_t first_sequence;
    uint64_t last_sequence;
    uint64_t last_epoch;
};

enum ZMCLI_IsotpStatus : int {
    ZMCLI_ISOTP_OK = 0,
    ZMCLI_ISOTP_INVALID_ARGUMENT = 1,
    ZMCLI_ISOTP_TIMEOUT = 2,
    ZMCLI_ISOTP_IO_ERROR = 3,
    ZMCLI_ISOTP_PROTOCOL_ERROR = 4,
    ZMCLI_ISOTP_SEQUENCE_ERROR = 5,
    ZMCLI_ISOTP_OVERFLOW = 6,
    ZMCLI_ISOTP_BUFFER_TOO_SMALL = 7,
    ZMCLI_ISOTP_WAIT_LIMIT = 8,
    ZMCLI_ISOTP_BROKER_GAP = 9,
    ZMCLI_ISOTP_BROKER_EPOCH = 10,
    ZMCLI_ISOTP_CHANNEL_CLOSED = 11,
    ZMCLI_ISOTP_CANCELLED = 12,
};

// Defaults: tx_dl 8, padding off (byte 0xCC), BS 0, STmin 0, 3 WAIT frames,
// max_payload 4095. Returns cfg, or nullptr for nullptr.
ZMCLI_IsotpConfig* zmcli_isotp_config_init(ZMCLI_IsotpConfig* cfg);

// timeout_ms applies to each frame (every send and every wait for one frame),
// not to the whole transfer; -1 waits without limit.
int zmcli_isotp_engine_send(const ZMCLI_IsotpConfig* cfg, const ZMCLI_IsotpTransport* tp, const uint8_t* payload,
                            size_t length, int32_t timeout_ms, ZMCLI_IsotpStats* stats);

// *length: buffer capacity on entry, payload length on success, the needed
// length on ZMCLI_ISOTP_BUFFER_TOO_SMALL.
int zmcli_isotp_engine_receive(const ZMCLI_IsotpConfig* cfg, const ZMCLI_IsotpTransport* tp, uint8_t* buffer,
                               size_t* length, int32_t timeout_ms, ZMCLI_IsotpStats* stats);

const char* zmcli_isotp_engine_status_string(int status);

// STmin code to microseconds (reserved codes give the 127 ms maximum).
uint32_t zmcli_isotp_stmin_us(uint8_t code);

// Monotonic microsecond clock and sleep for transports that have nothing
// better: pacing and deadlines must never come from a millisecond tick
// scaled by 1000, which lets consecutive frames go out early.
uint64_t zmcli_isotp_monotonic_now_us(void* user);
void zmcli_isotp_monotonic_sleep_us(void* user, uint32_t us);
