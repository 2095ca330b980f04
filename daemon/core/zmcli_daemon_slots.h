// The daemon's channel slots: 32 open channels with the settings they were
// opened with, so that bus-off recovery and restart can reopen them alike.
// Every function runs under the daemon command lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "daemon/core/zmcli_control_arbiter.h"
#include "zmapi/zmapi.h"

inline constexpr int ZMCLI_DAEMON_SLOTS = 32;
inline constexpr int ZMCLI_DAEMON_TABLE_SIZE = 64;

// One entry of a LIN master's reserved "system" schedule (host side only;
// the device sees the compiled transmit tasks). In use when task.raw[0] != 0.
struct DaemonLinScheduleEntry {
    ZM_TxTaskTypeDef task;  // header task, unlimited rounds, flags by operation
    uint16_t delay_ms;      // gap before the next entry, 1..65535
    uint8_t operation;      // ZMCLI_LIN_OP_MASTER_WRITE, _MASTER_READ, _SYNC_BREAK
};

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
    ZM_TxTaskTypeDef tx_tasks[ZMCLI_DAEMON_TABLE_SIZE];  // as last loaded into the device
    int32_t tx_task_count;
    int32_t tx_task_capacity;  // the device's task table size, 0 until read
    ZM_TxTaskTypeDef lin_responses[ZMCLI_DAEMON_TABLE_SIZE];  // LIN slave responses
    int32_t lin_response_count;
    DaemonLinScheduleEntry lin_schedule[ZMCLI_DAEMON_TABLE_SIZE];  // LIN master system schedule
    int32_t lin_schedule_count;
    uint32_t lin_schedule_active;
    ZM_MessageRouteTypeDef routes[ZMCLI_DAEMON_TABLE_SIZE];  // routes whose source is this slot
    int32_t route_count;
    // A lost slot's device went away: its handle is closed, its settings and
    // tables stay, and the recovery tick reopens it when the device is back.
    // open and lost are never both set.
    uint32_t lost;
    int64_t lost_at_ms;     // monotonic
    int64_t lost_wall_ms;   // realtime, for status
    char lost_reason[128];
    int64_t next_probe_ms;  // monotonic time of the next status read (0: at the next tick)
    uint8_t probe_suspect;  // the last status read failed; the next tick confirms
    int64_t retry_at_ms;    // a failed reopen of a lost slot waits until then
    uint8_t retry_logged;   // one failed reopen is logged per loss
};

DaemonSlot* daemon_slots();
ZMCLI_ControlArbiter* daemon_arbiter();
void daemon_slots_reset();

// Serial of a slot as printed in replies (text or upper-case hex).
void daemon_slot_serial(const DaemonSlot& s, char out[45]);

// Open and lost slots resolve (a command on a lost slot is refused by name,
// not reported as unknown).
int daemon_resolve_ch(const char* text);
int daemon_open_slot_count();
int daemon_lost_slot_count();
// "ERROR: ..." naming a lost slot, its device and since when, with what to do.
void daemon_lost_slot_error(int slot, char* reply, std::size_t capacity);
// "ERROR: ..." for a channel the daemon does not hold, named as the user wrote
// it, with the command that opens it there. Every daemon command uses this one
// wording (a lost slot answers with daemon_lost_slot_error instead).
void daemon_not_open_error(const char* selector, char* reply, std::size_t capacity);
// Status reads of an open slot (bus-off and liveness) are at most this far apart.
inline constexpr int64_t ZMCLI_DAEMON_PROBE_INTERVAL_MS = 1000;
// Lost slots look for their devices at most this often.
inline constexpr int64_t ZMCLI_DAEMON_RESCAN_INTERVAL_MS = 1000;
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
// 1 when both descriptions name one physical device: equal uids when both
// carry one, else (neither carries one) equal network address and serial.
int daemon_channels_share_device(const ZM_ChannelInfoTypeDef* a, const ZM_ChannelInfoTypeDef* b);
// The first open slot on the same device as the open slot `slot` whose port
// is `port` (the slot itself included), else -1.
int daemon_slot_for_device_port(int slot, int port);
// Closes an open slot, or forgets a lost one.
void daemon_close_channel(int slot);
// Reopens a closed slot from its stored entry (uid and port, or the stored
// identity for channels without a uid) and settings. 0 or -1.
int daemon_reopen_slot(int slot);
void daemon_close_all_slots();
// One pass, under the command lock, cheap when nothing is wrong: each open
// slot's status is read at most once per probe interval (bus-off recovery,
// and a failed read confirmed at the next tick marks the slot and the other
// slots of its device lost); lost slots look for their device at most once
// per rescan interval and at most one of them is reopened per pass (LIN
// masters 500 ms after the others), with its tables loaded again.
void zmcli_daemon_recovery_tick();
void daemon_set_auto_recover(bool on);
bool daemon_auto_recover();

// Opening a channel as `channel open` does, from option texts (null: not
// given). The bus is inferred from the options and the channel.
struct DaemonChannelOpenRequest {
    const char* selector = "";
    const char* mode = nullptr;
    const char* lin_bitrate = nullptr;  // bit/s text of a LIN channel
    const char* nbitrate = nullptr;     // CAN bit-rate texts (the CAN bit-rate rule)
    const char* dbitrate = nullptr;
    const char* termination = nullptr;
    const char* pullup = nullptr;
    const char* power = nullptr;
    const char* lin_version = nullptr;
    const char* checksum = nullptr;
    // The LIN mode when none is given (null: listen-only).
    const char* lin_default_mode = nullptr;
};

enum class DaemonOpenOutcome {
    Opened,
    AlreadyOpen,
    InvalidSelector,     // the selector does not parse
    WrongBus,            // the channel does not support the inferred bus
    TerminationOnLin,    // --termination on a LIN channel
    InvalidCanMode,
    LinOptionOnCan,      // --pullup or --power on a CAN channel
    InvalidTermination,  // 60, auto
    InvalidCanBitrate,
    InvalidLinConfig,    // a LIN option text that does not parse, or auto bit rate
    OpenFailed,          // not found, no free slot, or the library refused
};

struct DaemonChannelOpenResult {
    DaemonOpenOutcome outcome = DaemonOpenOutcome::OpenFailed;
    bool found = false;   // the selector named an enumerated channel
    int slot = -1;
    int bus = 0;          // 1 CAN, 2 LIN (when opened)
    char sn[33] = "";     // serial text and port of the channel (opened or already open)
    unsigned port = 0;
    int nbitrate = 0, dbitrate = 0;  // CAN kbit/s as opened
};

// Under the command lock. 0 when the channel is open (opened now or before),
// -1 with the outcome saying why not. A new slot's control record starts
// afresh.
int daemon_channel_open(const DaemonChannelOpenRequest& request, DaemonChannelOpenResult* result);
// Closes the open or lost slot a selector names ("" or null: slot 0). The
// slot closed, or -1 when the selector names none.
int daemon_channel_close(const char* selector);

// Command handlers (normalised arguments, JSON flag): reply into reply.
void daemon_channel_open_command(int argc, char** argv, bool json, char* reply, std::size_t capacity);
void daemon_channel_close_command(int argc, char** argv, bool json, char* reply, std::size_t capacity);
// Reopens every open or lost slot in place, LIN masters last (500 ms after
// the others, so that their slaves are answering again), and loads each
// reopened slot's stored tables. A slot whose device is not there is lost
// (it comes back with its device). The number that failed to reopen.
int daemon_restart_slots();
// Loads a reopened slot's stored tables into the device: transmit tasks, a
// LIN slave's responses (armed again), a CAN slot's routes.
ZM_StatusTypeDef daemon_reload_slot_tables(int slot);

// Device tables cleared to their unused state, as many entries as the
// device reports it holds (receive filters accept everything). Status of the
// library call.
ZM_StatusTypeDef daemon_clear_rxfilters(ZM_ChannelHandle handle);
ZM_StatusTypeDef daemon_clear_txtasks(ZM_ChannelHandle handle);
ZM_StatusTypeDef daemon_clear_routes(ZM_ChannelHandle handle);

// Puts an open slot back into a passive state after a remote client used it:
// tables, filters, on-device logging and replay cleared, the controller off,
// termination off. ILLPARAMVAL for a slot number out of range, ILLCLIENT for a
// slot that is not open; else the first failure met, or OK.
ZM_StatusTypeDef zmcli_daemon_neutralize_channel(int slot);
// A remote client (through the gateway) is about to change an open slot:
// the daemon's own settings and tables are set aside, once, until the slot
// is taken back. Lending an already lent slot keeps the first copy.
void daemon_slot_lend(int slot);
bool daemon_slot_lent(int slot);
// The remote client is done with a lent slot (it closed the channel, its
// session ended or ran out, the gateway stopped): what it left on the device
// (tables, filters, logging, replay) is cleared and the daemon's own mode,
// bit rates, termination, LIN settings and tables are put back, on the
// device and in the slot; a log line names `why`. A lost slot gets its
// settings back in the record only (it reopens with them). First failure or
// OK; on failure the slot's phase is faulted. A slot not lent: OK, untouched.
ZM_StatusTypeDef daemon_slot_take_back(int slot, const char* why);
// Host jobs that target a slot (replay, tester present) register here to be
// marked inactive when that slot is neutralised; null removes the hook.
using DaemonNeutralizeJobsHook = void (*)(int slot);
void daemon_set_neutralize_jobs_hook(DaemonNeutralizeJobsHook hook);
// Host jobs that use a slot's handle register here: called (under the
// command lock) before the handle of an open slot closes, for any reason.
using DaemonSlotClosingHook = void (*)(int slot);
void daemon_set_slot_closing_hook(DaemonSlotClosingHook hook);

// A device property (0xF4, property id, the channel's port); 0 on failure.
uint32_t daemon_get_stat(ZM_ChannelHandle handle, uint16_t property);

// Transmit task slots: property 66 capped at 64; when not reported, 1 for
// firmware older than 3, else 64 (64 when the description cannot be read).
int daemon_txtask_capacity(ZM_ChannelHandle handle);

// Closing a slot's handle (close, recovery, restart, stop): the returned lock
// is held while the handle is closed, so no traffic write is in flight on
// it, and every lease taken before is void from now on.
std::unique_lock<std::mutex> daemon_slot_io_retire(int slot);
// For writers that keep a handle past the command lock (the gateway): the
// handle taken with a generation stays usable while, with the slot's I/O
// lock held, the generation is still the current one.
std::mutex& daemon_slot_io_mutex(int slot);
uint64_t daemon_slot_io_generation(int slot);
