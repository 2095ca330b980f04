// The daemon's channel slots: 32 open channels with the settings they were
// opened with, so that bus-off recovery and restart can reopen them alike.
// Every function runs under the daemon command lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/zmcli_control_arbiter.h"
#include "zmapi/zmapi.h"

inline constexpr int ZMCLI_DAEMON_SLOTS = 32;

struct DaemonSlot {
    ZM_ChannelHandle handle;
    ZM_NotificationHandle notification;
    ZM_ChannelInfoTypeDef info;
    uint32_t mode;
    ZM_BitrateTypeDef bitrate;
    uint32_t termination;  // CAN termination; LIN pull-up
    uint8_t bus;  // 1 CAN, 2 LIN
    uint32_t power;        // LIN 12 V output, 1 on
    uint8_t lin_version;   // LIN protocol version code
    uint8_t lin_checksum;  // LIN checksum model code
    uint32_t open;
    int32_t enum_index;
    ZM_TxTaskTypeDef tx_tasks[64];
    int32_t tx_task_count;
    ZM_MessageRouteTypeDef routes[64];
    int32_t route_count;
};

DaemonSlot* daemon_slots();
ZMCLI_ControlArbiter* daemon_arbiter();
void daemon_slots_reset();

// Serial of a slot as printed in replies (text or upper-case hex).
void daemon_slot_serial(const DaemonSlot& s, char out[45]);

int daemon_resolve_ch(const char* text);
int daemon_open_slot_count();
// CAN mode words accepted by the daemon's channel options; false for an
// unknown word (*mode is left alone).
bool daemon_parse_can_mode(const char* text, uint32_t* mode);
// Opens a CAN slot; diagnostics go to the daemon log. Returns the slot or -1.
int daemon_open_channel_spec(const char* selector, uint32_t mode, int nbitrate, int dbitrate, uint32_t termination);
// Opens a LIN slot from option texts (any may be null: defaults listen-only,
// 19200 bit/s, pull-up and power by mode, version 2.2, checksum auto).
// Diagnostics go to the daemon log. Returns the slot or -1.
int daemon_open_lin_channel_spec(const char* selector, const char* mode, const char* bitrate, const char* pullup,
                                 const char* power, const char* version, const char* checksum);
// True when the options ask for a LIN channel: any LIN-only option, or a
// mode that is a LIN word but no CAN word.
bool daemon_has_lin_open_hint(const char* mode, const char* bitrate, const char* pullup, const char* power,
                              const char* version, const char* checksum);
void daemon_close_channel(int slot);
// Reopens a closed slot from its stored entry (uid and port, or the stored
// identity for channels without a uid) and settings. 0 or -1.
int daemon_reopen_slot(int slot);
void daemon_close_all_slots();
void zmcli_daemon_recovery_tick();
void daemon_set_auto_recover(bool on);

// Command handlers (normalised arguments, JSON flag): reply into reply.
void daemon_channel_open_command(int argc, char** argv, bool json, char* reply, std::size_t capacity);
void daemon_channel_close_command(int argc, char** argv, bool json, char* reply, std::size_t capacity);
// Reopens every open slot in place; the number that failed.
int daemon_restart_slots();
