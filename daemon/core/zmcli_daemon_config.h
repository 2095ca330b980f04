// The daemon's channel and bus configuration commands: channel info,
// status, recover, auto-recover, reset-defaults, power, the raw-IPC clear and
// config actions, can config and lin config. Each change is made on the open
// handle and mirrored into the slot, so a reopen or a restart applies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/core/zmcli_daemon_slots.h"

// Ends the daemon's host logging and replay jobs when channels are reset to
// their defaults; null when there is nothing to stop.
extern void (*g_daemon_stop_jobs_for_reset)(void);

// The channel of a configuration command: "--channel=" from the fourth
// argument on (empty: slot 0), open and on `bus` (1 CAN, 2 LIN). 0 with the
// slot, its number and the JSON flag ("--format=json"), or -1 with the error
// in reply.
int daemon_config_channel(const std::vector<std::string>& args, int bus, DaemonSlot** slot, int* slot_number,
                          bool* json, char* reply, std::size_t capacity);

// " [BUSOFF]" and the other labels of a ZM_GetCanStatus value ("" for 0).
std::string daemon_can_status_label(uint32_t status);
// CAN mode names by number ("unknown" above 8).
const char* daemon_can_mode_name(uint32_t mode);

// CAN termination words of can config set: 120, off or disable. 0 with the
// value, or -1 with the error in reply; checked before any step is applied.
int daemon_parse_can_termination(const char* text, uint32_t* value, char* reply, std::size_t capacity);

// Settings of `can config set` and `lin config set` as option texts (null:
// not given).
struct DaemonCanConfigRequest {
    const char* mode = nullptr;
    const char* nbitrate = nullptr;
    const char* dbitrate = nullptr;
    const char* termination = nullptr;
};

struct DaemonLinConfigRequest {
    const char* mode = nullptr;
    const char* bitrate = nullptr;
    const char* pullup = nullptr;
    const char* power = nullptr;
    const char* lin_version = nullptr;
    const char* checksum = nullptr;
};

enum class DaemonConfigError {
    None,
    NoOption,            // nothing to set
    InvalidMode,
    InvalidBitrate,      // CAN: empty or invalid; LIN: invalid, or auto
    InvalidTermination,  // CAN termination
    InvalidPullup,
    InvalidPower,
    InvalidProtocol,     // LIN version or checksum model
    LibraryFailed,       // a set call failed (status); earlier steps stay applied
};

struct DaemonConfigResult {
    DaemonConfigError error = DaemonConfigError::None;
    ZM_StatusTypeDef status = ZM_ERROR_OK;
    // LIN: the mode changed (the transmit tasks were cleared before it).
    bool mode_changed = false;
    std::string text;  // the command's "ERROR: ...\n" line
};

// Under the command lock. The steps of can config set / lin config set, in
// their order, each ending the change on failure (0, or -1 with *result
// filled). The _check forms validate every text against the slot without a
// library call or a change, so a caller can refuse a request as a whole.
int daemon_can_config_check(const DaemonSlot& slot, const DaemonCanConfigRequest& request, DaemonConfigResult* result);
int daemon_can_config_set(DaemonSlot* slot, const DaemonCanConfigRequest& request, DaemonConfigResult* result);
int daemon_lin_config_check(const DaemonSlot& slot, const DaemonLinConfigRequest& request, DaemonConfigResult* result);
int daemon_lin_config_set(DaemonSlot* slot, const DaemonLinConfigRequest& request, DaemonConfigResult* result);

// One reading of an open slot's counters and bus state.
struct DaemonChannelStats {
    int bus = 0;  // 1 CAN, 2 LIN
    // Device properties 1-6 of the channel's port: received and sent frames
    // and data bytes, receive and transmit errors. Available only when all
    // six were answered.
    bool hardware_counters = false;
    uint32_t rx_frames = 0, rx_bytes = 0, tx_frames = 0, tx_bytes = 0, rx_errors = 0, tx_errors = 0;
    uint32_t tx_buffer_bytes = 0;   // the device's transmit buffer in use by the port (property 135)
    uint32_t bus_status = 0;        // ZM_GetCanStatus / ZM_GetLinStatus
    ZM_CanStatusInfoTypeDef status{};
    uint32_t sleep = 0;             // LIN: ZM_GetSleepStatus
};

// Under the command lock. 0 with *stats, or -1 when the slot is not open.
int daemon_channel_stats(int slot, DaemonChannelStats* stats);

// Handlers (normalised arguments). Those that wait (a power cycle's off
// period) take the command lock themselves unless `locked`, and give it up
// while they wait.
void daemon_channel_info_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);
void daemon_channel_status_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);
void daemon_channel_recover_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);
void daemon_channel_auto_recover_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);
void daemon_channel_clear_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);
void daemon_channel_config_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);
void daemon_channel_reset_defaults_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);
void daemon_channel_power_command(const std::vector<std::string>& args, bool locked, char* reply,
                                  std::size_t capacity);
void daemon_can_config_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);
void daemon_lin_config_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);
