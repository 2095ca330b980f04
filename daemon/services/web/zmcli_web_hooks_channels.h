// Web backend hooks: channel open, close, configure (PATCH) and statistics. Every hook returns 0 on
// success, -1 with its ZMCLI_WebHookResult filled, and takes the daemon
// command lock itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZMCLI_WebHookResult;
struct ZMCLI_WebChannelInfo;

// Channel settings as the texts of `channel open` and `can|lin config set`
// take them; a field counts only when its bit is in `given`.
enum : uint32_t {
    ZMCLI_WEB_SET_MODE = 1u << 0,
    ZMCLI_WEB_SET_BITRATE = 1u << 1,          // LIN bit/s
    ZMCLI_WEB_SET_NOMINAL_BITRATE = 1u << 2,  // CAN
    ZMCLI_WEB_SET_DATA_BITRATE = 1u << 3,     // CAN
    ZMCLI_WEB_SET_TERMINATION = 1u << 4,      // CAN
    ZMCLI_WEB_SET_PULLUP = 1u << 5,           // LIN
    ZMCLI_WEB_SET_POWER = 1u << 6,            // LIN
    ZMCLI_WEB_SET_LIN_VERSION = 1u << 7,      // LIN
    ZMCLI_WEB_SET_CHECKSUM = 1u << 8,         // LIN
};
inline constexpr uint32_t ZMCLI_WEB_SET_CAN_ONLY =
    ZMCLI_WEB_SET_NOMINAL_BITRATE | ZMCLI_WEB_SET_DATA_BITRATE | ZMCLI_WEB_SET_TERMINATION;
inline constexpr uint32_t ZMCLI_WEB_SET_LIN_ONLY = ZMCLI_WEB_SET_BITRATE | ZMCLI_WEB_SET_PULLUP |
                                                   ZMCLI_WEB_SET_POWER | ZMCLI_WEB_SET_LIN_VERSION |
                                                   ZMCLI_WEB_SET_CHECKSUM;

struct ZMCLI_WebChannelSettings {
    uint32_t given;
    char mode[32];
    char bitrate[32];
    char nominal_bitrate[32];
    char data_bitrate[32];
    char termination[32];
    char pullup[32];
    char power[32];
    char lin_version[32];
    char checksum[32];
};

struct ZMCLI_WebChannelOpenRequest {
    char channel[128];
    ZMCLI_WebChannelSettings settings;
};

struct ZMCLI_WebChannelOpenResult {
    int32_t slot;
    int32_t created; // 0: the channel was open already
};

struct ZMCLI_WebChannelConfigRequest {
    char channel[128];
    ZMCLI_WebChannelSettings settings;
};

// One reading of a channel: device properties 1-6 (when answered), the
// port's share of the device transmit buffer, the bus status and its bytes.
struct ZMCLI_WebChannelStats {
    int32_t slot;
    int32_t bus; // 1 CAN, 2 LIN
    int32_t hardware_counters_available;
    uint32_t rx_frames, rx_bytes, tx_frames, tx_bytes, rx_errors, tx_errors;
    uint32_t tx_queue_bytes;
    uint32_t bus_status;
    uint8_t busoff, config_fault, txbp, rxbp, txwarn, rxwarn, tec, rec;
    uint32_t lin_sleep;
    uint32_t lin_active;
};

struct ZMCLI_WebChannelHooks {
    // 201 (created) or 200 (already open) with the slot.
    int (*open)(void* context, const ZMCLI_WebChannelOpenRequest* request, ZMCLI_WebChannelOpenResult* out,
                ZMCLI_WebHookResult* result);
    // Control check, then close; *slot the slot closed.
    int (*close)(void* context, const char* selector, int32_t* slot, ZMCLI_WebHookResult* result);
    // Control check, validation of every field, the set calls, commit; *out
    // the channel as it is afterwards.
    int (*configure)(void* context, const ZMCLI_WebChannelConfigRequest* request, ZMCLI_WebChannelInfo* out,
                     ZMCLI_WebHookResult* result);
    int (*stats)(void* context, const char* selector, ZMCLI_WebChannelStats* out, ZMCLI_WebHookResult* result);
};
