// ISO-TP link: binds the ISO-TP engine to one CAN channel. Frames always go
// out with ZM_Write; they come in either straight from the library queue
// (direct mode, the caller owns the channel) or through a named, filtered
// cursor of the daemon's receive broker (broker mode), so that the other
// consumers of the channel keep every frame they need.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/broker/zmcli_rx_broker.h"
#include "engines/isotp/zmcli_isotp_engine.h"
#include "zmapi/zmapi.h"

#define ZM_ISOTP_MODE_TESTER 0
#define ZM_ISOTP_MODE_ECU 1

// Maps the transmit times the device stamps on its transmit events (32-bit
// microseconds that wrap) to the host's monotonic microseconds, over one
// transfer's confirmed frames. Each confirmed frame bounds the offset (host
// minus device time) between the host time its write was issued and the
// host time its confirmation arrived; the smallest upper bound wins, so the
// estimate lags the true departure by the quickest confirmation seen and is
// never early. An old bound is trusted less as it ages (1/4096 of its age,
// ample for any crystal's drift), and bounds that contradict each other (the
// device clock jumped, a stale stamp) restart the mapping from the newest.
struct ZMCLI_IsotpDepartureClock {
    uint8_t started;
    uint32_t last_stamp;
    int64_t device;    // last stamp, unwrapped
    int64_t upper;     // best upper bound of the offset
    int64_t upper_at;  // host time it was taken
    int64_t lower;     // best lower bound of the offset
    int64_t lower_at;
};

// Feeds one confirmed frame; returns its departure on the host clock.
uint64_t zmcli_isotp_departure_note(ZMCLI_IsotpDepartureClock* clock, uint64_t issued_us, uint64_t confirmed_us,
                                    uint32_t device_stamp);

struct ZMCLI_IsotpLink {
    ZMCLI_IsotpConfig config;
    ZMCLI_IsotpTransport transport; // user points at this link
    ZM_ChannelHandle channel;
    ZM_NotificationHandle notification; // direct mode
    int32_t broker_slot;                // -1 in direct mode
    uint8_t broker_mode;
    uint8_t cursor_open;
    uint8_t cancel; // touched only through std::atomic_ref: another thread may set it
    uint32_t last_zmapi_status;
    ZMCLI_RxCursor cursor;
    int last_status; // ZMCLI_IsotpStatus of the last transfer
    ZMCLI_IsotpStats stats;
    uint8_t open;
    // Sender pipelining within one transfer: consecutive frames are queued
    // without waiting for their transmit events while the peer's STmin is 0;
    // the last one is confirmed, which covers those before it.
    uint8_t peer_stmin;
    uint32_t segmented_left; // payload bytes still to go after the first frame
    // Departure of the last frame sent (0: unknown, e.g. queued without its
    // transmit event), for the engine's STmin pacing; reset per transfer.
    ZMCLI_IsotpDepartureClock departure;
    uint64_t departed_us;
    // Direct mode on an analyzer that paces its host's frames: with a
    // separation time set on the port (control 0xC6, 4 bytes) the device
    // holds each frame until that long after the previous one's end, so the
    // sender queues its consecutive frames instead of sleeping between them
    // and the gaps on the bus are STmin, not STmin plus the host's round
    // trip. Set from each flow control while a message goes out, cleared
    // when it ends; never in broker mode, where other writers share the port.
    uint16_t port;          // the channel's index on its device
    uint8_t device_can_pace; // cleared once the device refuses the control
    uint32_t device_gap_us; // separation time set on the port now (0: none)
    uint32_t unconfirmed;   // frames queued since the last confirmed one
};

// broker_slot < 0 selects direct mode. cursor_name defaults to "isotp" when
// null or empty. Returns 0, or -1 on any failure. The link does not own the
// channel.
int zmcli_isotp_link_open(ZMCLI_IsotpLink* link, ZM_ChannelHandle channel, int broker_slot,
                          const ZM_IsotpConfigTypeDef* config, const char* cursor_name);
// timeout_ms is per frame. Return a library status code; a null or closed
// link gives ZM_ERROR_ILLCLIENT.
ZM_StatusTypeDef zmcli_isotp_link_send(ZMCLI_IsotpLink* link, const uint8_t* payload, size_t length,
                                       int32_t timeout_ms);
// *length: capacity on entry, payload length on success.
ZM_StatusTypeDef zmcli_isotp_link_receive(ZMCLI_IsotpLink* link, uint8_t* buffer, size_t* length, int32_t timeout_ms);
// Engine text of the last status; "invalid ISO-TP link" for null.
const char* zmcli_isotp_link_error(const ZMCLI_IsotpLink* link);
// Safe from another thread: the transfer ends cancelled at its next frame.
void zmcli_isotp_link_cancel(ZMCLI_IsotpLink* link);
// Closes the broker cursor; the caller closes the channel.
void zmcli_isotp_link_close(ZMCLI_IsotpLink* link);

ZM_StatusTypeDef zmcli_isotp_status_to_zmapi(int engine_status, uint32_t last_zmapi_status);

// Frame conversion, shared with tests.
void zmcli_isotp_frame_to_data(const ZMCLI_IsotpFrame* frame, ZM_DataTypeDef* data);
// Returns 1 when the record is a received CAN frame with data, else 0.
int zmcli_isotp_data_to_frame(const ZM_DataTypeDef* data, uint64_t sequence, uint64_t epoch, ZMCLI_IsotpFrame* frame);
// DLC code for a frame length (rounded up to the next CAN FD size).
uint8_t zmcli_isotp_length_to_dlc(uint32_t length);

// Fills the configuration the isotp commands use: version 1, the given mode,
// 1000 ms timeouts, template 0 = request id, template 1 = response id, DLC 8,
// IDE above 0x7FF, FDF and BRS with fd. BS and STmin 0, padding off.
void zmcli_isotp_build_config(ZM_IsotpConfigTypeDef* config, int mode, uint32_t request_id, uint32_t response_id,
                              int fd);
