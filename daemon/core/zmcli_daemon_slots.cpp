/*
 * Keeps the daemon's channel slots and the control arbiter that sits beside them. It opens CAN and
 * LIN channels into free slots, closes them, and reopens them from the settings each slot records.
 * A slot is in use while it is open or lost; a lost slot has no handle but keeps its settings and
 * tables. The recovery tick probes open slots, recovers CAN bus-off, turns two failed requests in
 * a row into a loss, and brings lost slots back once an enumeration shows their device. Lent slots
 * keep a saved copy, which take-back restores to the record and the device.
 */
#include "daemon/core/zmcli_daemon_slots.h"

#include "commands/bench/zmcli_bench.h"
#include "commands/bus/zmcli_lin.h"
#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "base/zmcli_text.h"
#include "daemon/core/zmcli_daemon_shared.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

namespace {

// Indexed by slot number, as are g_lent, g_io, the arbiter's channels and the receive broker rows
// attached with attach(slot).
DaemonSlot g_slots[ZMCLI_DAEMON_SLOTS];
ZMCLI_ControlArbiter g_arbiter;
// Read by probe_slot: when false, a CAN bus-off is only observed and never recovered. It starts
// true and goes back to true on daemon_slots_reset.
bool g_auto_recover = true;
// Called by zmcli_daemon_neutralize_channel before any table is cleared; null skips it.
DaemonNeutralizeJobsHook g_neutralize_jobs_hook = nullptr;
// The daemon's own settings of a slot lent to the gateway's remote client.
struct LentSlot {
    // Set by daemon_slot_lend and cleared by take-back, close and both opens. While it is set,
    // saved holds the slot record as it was when lent.
    bool lent;
    DaemonSlot saved;
};
LentSlot g_lent[ZMCLI_DAEMON_SLOTS];
// Called by close_handle first, before the broker detach and the handle close; null skips it.
DaemonSlotClosingHook g_slot_closing_hook = nullptr;

// Wait between reopening the other slots and the LIN masters on restart.
constexpr int64_t kLinMasterRestartDelayMs = 500;

// The last look for the devices of lost slots: entries and when it was taken.
ZM_ChannelInfoTypeDef g_scan[32];
// Entries filled by the last enumeration. It is 0 when that enumeration failed, so no lost slot is
// picked until the next look.
int32_t g_scan_count = 0;
// No new enumeration happens before now reaches this; each look moves it forward by the rescan
// interval.
int64_t g_next_scan_ms = 0;
// When a lost slot other than a LIN master last came back.
int64_t g_last_return_ms = 0;

// Monotonic, so probe, retry and loss-age times are not moved by wall-clock changes; only
// lost_wall_ms reads the real-time clock.
int64_t now_ms() { return zm::platform::monotonic_ms(); }

// A lost slot counts as taken: opens skip it, slot_showing and selectors still find it, and its
// settings wait there for the device.
bool in_use(const DaemonSlot& s) { return s.open || s.lost; }

// A freshly (re)opened slot: status read at the next tick, nothing pending.
void arm_probe(DaemonSlot& s) {
    s.lost = 0;
    // A next_probe_ms of 0 is already due, so the next recovery tick reads the status at once.
    s.next_probe_ms = 0;
    s.probe_suspect = 0;
    s.retry_at_ms = 0;
    s.retry_logged = 0;
}

enum class Reopen { Ok, NotFound, Failed };

const char* status_text(ZM_StatusTypeDef st) { return zmcli_status_to_string(st); }

bool same_identity(const ZM_ChannelInfoTypeDef& a, const ZM_ChannelInfoTypeDef& b) {
    // Compares device identity only; every caller compares the port separately.
    return daemon_channels_share_device(&a, &b) != 0;
}

// Restart and return_lost_slots reopen these after every other slot.
bool is_lin_master(const DaemonSlot& s) { return s.bus == 2 && s.mode == ZM_LIN_MODE_MASTER; }

// A device property over the generic control call; 0 when not reported.
uint32_t device_stat(ZM_ChannelHandle h, uint16_t property) {
    // The port comes from the channel info, because the property is asked per port. Any failed
    // call gives 0, which callers read as not reported and replace with their own default.
    ZM_ChannelInfoTypeDef info{};
    if (ZM_GetChannelInfo(h, &info) != ZM_ERROR_OK)
        return 0;
    uint32_t value = 0;
    if (ZM_Control(h, 0xF4, property, info.port, &value, sizeof value) != ZM_ERROR_OK)
        return 0;
    return value;
}

int slot_showing(const ZM_ChannelInfoTypeDef& info) {
    // Lost slots are included, so a channel whose device went away cannot be opened a second time
    // into another slot.
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
        if (in_use(g_slots[i]) && same_identity(g_slots[i].info, info) && g_slots[i].info.port == info.port)
            return i;
    return -1;
}

bool attach(int slot) {
    DaemonSlot& s = g_slots[slot];
    // True when the receive broker took the slot's handle and notification; both open paths close
    // the handle and zero the slot when it did not.
    return zmcli_rx_broker_attach(slot, s.handle, s.notification, 8192) == 0;
}

uint32_t route_table_size(ZM_ChannelHandle h) {
    // Property 70 capped at ZM_MAX_ROUTES, or 4 when it is not reported. daemon_clear_routes uses
    // the same rule, so the read and the clear cover the same rows.
    const uint32_t n = device_stat(h, 70);
    return n == 0 ? 4 : std::min<uint32_t>(n, ZM_MAX_ROUTES);
}

// A task counts as used when its first raw byte is 1 to 5; 0 and every other value count as free.
bool task_in_use(const ZM_TxTaskTypeDef& t) { return t.raw[0] >= 1 && t.raw[0] <= 5; }

// A freshly opened channel may still hold transmit tasks and routes of an
// earlier owner (a daemon that was killed, a run that never closed it): they
// would go on sending with nobody able to list or stop them. Cleared, and
// the log says how many.
void clear_left_tables(int slot) {
    DaemonSlot& s = g_slots[slot];
    // Uses the capacity recorded at open when it is known, and otherwise asks the device.
    const int n = s.tx_task_capacity > 0 ? s.tx_task_capacity : daemon_txtask_capacity(s.handle);
    static ZM_TxTaskTypeDef tasks[ZM_MAX_TASKS];
    // Zeroed on every call, so rows that ZM_GetTxTasks leaves untouched count as free.
    std::memset(tasks, 0, sizeof tasks);
    const ZM_StatusTypeDef read = ZM_GetTxTasks(s.handle, tasks, n);
    int used = 0;
    for (int i = 0; i < n; i++)
        used += task_in_use(tasks[i]) ? 1 : 0;
    // A failed read leads to a clear as well, because nothing then shows whether the table is
    // empty. Example: a successful read with 2 used rows clears the table and logs "2 transmit
    // task(s)".
    if (read != ZM_ERROR_OK || used > 0) {
        const ZM_StatusTypeDef st = daemon_clear_txtasks(s.handle);
        if (read != ZM_ERROR_OK)
            std::fprintf(stderr, "Daemon: slot %d: transmit task table not readable (%s), cleared: %s\n", slot,
                         status_text(read), status_text(st));
        else
            std::fprintf(stderr, "Daemon: slot %d: %d transmit task(s) left on the device by an earlier owner, "
                         "cleared: %s\n", slot, used, status_text(st));
    }
    // Routes are read and cleared only on CAN slots (bus 1), as in daemon_reload_slot_tables.
    if (s.bus != 1)
        return;
    static ZM_MessageRouteTypeDef routes[ZM_MAX_ROUTES];
    std::memset(routes, 0, sizeof routes);
    const uint32_t m = route_table_size(s.handle);
    const ZM_StatusTypeDef rread = ZM_GetMsgRoutes(s.handle, routes, static_cast<int32_t>(m));
    int rused = 0;
    // A route counts as used when its first raw byte is non-zero.
    for (uint32_t i = 0; i < m; i++)
        rused += routes[i].raw[0] != 0 ? 1 : 0;
    if (rread != ZM_ERROR_OK || rused > 0) {
        const ZM_StatusTypeDef st = daemon_clear_routes(s.handle);
        if (rread != ZM_ERROR_OK)
            std::fprintf(stderr, "Daemon: slot %d: route table not readable (%s), cleared: %s\n", slot,
                         status_text(rread), status_text(st));
        else
            std::fprintf(stderr, "Daemon: slot %d: %d route(s) left on the device by an earlier owner, cleared: %s\n",
                         slot, rused, status_text(st));
    }
}

bool parse_kbps(const char* text, int* out) {
    // A null text means the option was not given: *out keeps the caller's default and the result
    // is true. Empty or unparsable text, or a nominal rate of 0, sets *out to 0 so that the
    // caller's below-1 check refuses it.
    if (!text)
        return true;
    ZM_BitrateTypeDef b{};
    if (!*text || zmcli_parse_bitrate_pair(text, &b) != 0 || b.nbitrate == 0) {
        *out = 0;
        return false;
    }
    *out = b.nbitrate;
    return true;
}

const char* opt(int argc, char** argv, const char* name) {
    // Scans argv from index 2 for "--name=" and returns the text after '='. The last match wins,
    // so "--channel=1 --channel=2" gives "2". The character after the name must be '=', so "mode"
    // does not match "--mode-x=...".
    std::size_t n = std::strlen(name);
    const char* found = nullptr;
    for (int i = 2; i < argc; i++)
        if (std::strncmp(argv[i], "--", 2) == 0 && std::strncmp(argv[i] + 2, name, n) == 0 && argv[i][n + 2] == '=')
            found = argv[i] + n + 3;
    return found;
}

} // namespace

DaemonSlot* daemon_slots() { return g_slots; }
ZMCLI_ControlArbiter* daemon_arbiter() { return &g_arbiter; }

void daemon_slots_reset() {
    // Zeroes every record without closing any handle; any handle still held is dropped as it
    // stands.
    std::memset(g_slots, 0, sizeof g_slots);
    for (LentSlot& l : g_lent)
        l.lent = false;
    zmcli_control_arbiter_init(&g_arbiter);
    g_auto_recover = true;
    g_scan_count = 0;
    g_next_scan_ms = 0;
    g_last_return_ms = 0;
}

void daemon_set_auto_recover(bool on) { g_auto_recover = on; }
bool daemon_auto_recover() { return g_auto_recover; }

void daemon_slot_serial(const DaemonSlot& s, char out[45]) {
    char sn[33];
    zmcli_sn_text(&s.info, sn);
    // out must hold 45 bytes; the serial text is copied into it from a 33-byte buffer.
    std::snprintf(out, 45, "%s", sn);
}

int daemon_open_slot_count() {
    int n = 0;
    for (const DaemonSlot& s : g_slots)
        n += s.open ? 1 : 0;
    return n;
}

int daemon_lost_slot_count() {
    int n = 0;
    for (const DaemonSlot& s : g_slots)
        n += s.lost ? 1 : 0;
    return n;
}

void daemon_lost_slot_error(int slot, char* reply, std::size_t capacity) {
    // Out of range, free and open slots all get "not lost".
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS || !g_slots[slot].lost) {
        std::snprintf(reply, capacity, "ERROR: channel %d is not lost\n", slot);
        return;
    }
    const DaemonSlot& s = g_slots[slot];
    char sn[45];
    daemon_slot_serial(s, sn);
    // Whole seconds since the loss, never negative. Example: lost_at_ms 10000 and now 73500 give
    // 63 s.
    const long long ago = std::max<long long>(0, (now_ms() - s.lost_at_ms) / 1000);
    std::snprintf(reply, capacity,
                  "ERROR: channel SN%s/port%u (slot %d) is lost: its device went away %llds ago (%s); it is "
                  "reopened with its settings when the device is back, or forget it with 'channel close'\n",
                  sn, s.info.port, slot, ago, s.lost_reason);
}

void daemon_not_open_error(const char* selector, char* reply, std::size_t capacity) {
    // A null or empty selector is shown as "<channel>" in both places of the hint.
    const char* sel = selector != nullptr && *selector != '\0' ? selector : "<channel>";
    zmcli_reply_printf(reply, capacity,
                       "ERROR: channel %s is not open in the daemon; open it there with "
                       "'zmcli channel open --channel=%s' (or stop the daemon to run standalone)\n",
                       sel, sel);
}

// Resolves a selector text to an in-use slot, or returns -1.
int daemon_resolve_ch(const char* text) {
    if (!text)
        return -1;
    // A logical bench network names its bound channel.
    char bound[128];
    // A bench network name is replaced by its bound channel; a negative answer refuses the text.
    const int alias = zmcli_bench_resolve_channel(text, bound, sizeof bound);
    if (alias < 0)
        return -1;
    if (alias > 0)
        text = bound;
    ZMCLI_ChannelSpec spec{};
    // Reached only when the spec grammar refuses the text. Text that reads wholly as a number from
    // 0 to ZMCLI_DAEMON_SLOTS-1 is taken as that slot, whether or not it is in use; trailing
    // characters or a negative value give -1.
    if (zmcli_parse_channel_spec(text, &spec) != 0) {
        char* end = nullptr;
        long v = std::strtol(text, &end, 10);
        if (*text && end && *end == '\0' && v >= 0 && v < ZMCLI_DAEMON_SLOTS)
            return static_cast<int>(v);
        return -1;
    }
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++) {
        const DaemonSlot& s = g_slots[i];
        if (!in_use(s))
            continue;
        // A serial or uid must match together with the port; the uid compare ignores case.
        if (spec.kind == ZMCLI_SPEC_SN && s.info.port == spec.port) {
            char sn[33];
            zmcli_sn_text(&s.info, sn);
            if (std::strcmp(sn, spec.id) == 0)
                return i;
        } else if (spec.kind == ZMCLI_SPEC_UID && s.info.port == spec.port) {
            char uid[25];
            zmcli_uid_text(&s.info, uid);
            if (strcasecmp(uid, spec.id) == 0)
                return i;
        }
    }
    // enum_index is set at open only for index selectors and is -1 otherwise. An index therefore
    // first matches a slot opened by that same index, and only after that is it read as a slot
    // number.
    if (spec.kind == ZMCLI_SPEC_INDEX) {
        if (spec.index >= 0) {
            for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
                if (in_use(g_slots[i]) && g_slots[i].enum_index == spec.index)
                    return i;
            if (spec.index < ZMCLI_DAEMON_SLOTS && in_use(g_slots[spec.index]))
                return spec.index;
        }
        // The device name is compared over the whole name field.
        if (spec.id[0]) {
            for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
                if (in_use(g_slots[i]) && std::strncmp(g_slots[i].info.name, spec.id, sizeof g_slots[i].info.name) == 0)
                    return i;
        }
    }
    return -1;
}

bool daemon_parse_can_mode(const char* text, uint32_t* mode) {
    static const struct {
        const char* word;
        uint32_t mode;
    } words[] = {{"normal", 0},        {"loopback", 2},          {"internal-loopback", 2}, {"listen-only", 3},
                 {"configuration", 4}, {"external-loopback", 5}, {"classic", 6}};
    // Only exact, case-sensitive words match; "loopback" and "internal-loopback" give the same
    // mode. For any other text the result is false and *mode is left unchanged.
    for (const auto& w : words)
        if (std::strcmp(text, w.word) == 0) {
            *mode = w.mode;
            return true;
        }
    return false;
}

// Opens a CAN channel into the lowest free slot and returns that slot, or returns -1 after logging
// why. The order is: enumerate up to 32 entries, resolve the selector, refuse a channel that an
// in-use slot already shows, find a free slot, open, fill the record, clear leftover tables, and
// attach the broker.
int daemon_open_channel_spec(const char* selector, uint32_t mode, int nbitrate, int dbitrate, uint32_t termination) {
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 32;
    ZM_StatusTypeDef st = ZM_Enumerate(entries, &count);
    if (st != ZM_ERROR_OK) {
        std::fprintf(stderr, "Daemon: ZM_Enumerate failed: %s (0x%X)\n", status_text(st), st);
        return -1;
    }
    ZMCLI_ChannelSpec spec{};
    const ZM_ChannelInfoTypeDef* info = nullptr;
    if (zmcli_parse_channel_spec(selector, &spec) == 0)
        info = zmcli_resolve_channel(entries, count, &spec);
    if (!info) {
        std::fprintf(stderr, "Daemon: channel not found for spec (type=%d)\n", spec.kind);
        return -1;
    }
    int existing = slot_showing(*info);
    if (existing >= 0) {
        char sn[33];
        zmcli_sn_text(info, sn);
        std::fprintf(stderr, "Daemon: channel SN%s/port%d already open (slot %d)\n", sn, info->port, existing);
        return -1;
    }
    int slot = -1;
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS && slot < 0; i++)
        if (!in_use(g_slots[i]))
            slot = i;
    if (slot < 0) {
        std::fprintf(stderr, "Daemon: no free channel slots\n");
        return -1;
    }
    DaemonSlot& s = g_slots[slot];
    ZM_BitrateTypeDef rate{};
    // The kbps values are cast to 16 bits, and both sample points are fixed at 75.
    rate.nbitrate = static_cast<uint16_t>(nbitrate);
    rate.dbitrate = static_cast<uint16_t>(dbitrate);
    rate.nsamplepos = 75;
    rate.dsamplepos = 75;
    ZM_ChannelHandle h = nullptr;
    st = ZM_OpenEx(&h, info, static_cast<uint16_t>(mode), static_cast<uint16_t>(termination), &rate, nullptr, 0);
    // Nothing has been written to the slot yet, so a failed open leaves the free slot as it was.
    if (st != ZM_ERROR_OK || !h) {
        std::fprintf(stderr, "Daemon: ZM_OpenEx failed for slot %d (name='%s'): %s (0x%X)\n", slot, info->name,
                     status_text(st), st);
        return -1;
    }
    ZM_NotificationHandle note = nullptr;
    ZM_GetNotification(h, &note);
    s.handle = h;
    s.notification = note;
    s.info = *info;
    s.bus = 1;
    s.open = 1;
    s.mode = mode;
    s.bitrate = rate;
    s.termination = termination;
    // A reused slot must not carry the tables of the channel it held before.
    s.tx_task_count = 0;
    // Read now, not by the first table command that needs it.
    s.tx_task_capacity = daemon_txtask_capacity(h);
    s.route_count = 0;
    s.lin_response_count = 0;
    s.lin_schedule_count = 0;
    s.lin_schedule_active = 0;
    // Kept so that an index selector finds this slot again by the index it was opened with.
    s.enum_index = spec.kind == ZMCLI_SPEC_INDEX ? spec.index : -1;
    // A slot reused after a loss carries no lost flag and no pending retry.
    arm_probe(s);
    // A freshly opened slot is never counted as lent, even if its slot number was lent before.
    g_lent[slot].lent = false;
    clear_left_tables(slot);
    if (!attach(slot)) {
        std::fprintf(stderr, "Daemon: failed to attach RX broker for slot %d\n", slot);
        ZM_Close(h);
        // Zeroed whole, so the slot is free again.
        std::memset(&s, 0, sizeof s);
        return -1;
    }
    std::fprintf(stderr, "Daemon: slot %d opened %s port %u (mode=%u, bitrate=%d/%d)\n", slot,
                 spec.kind == ZMCLI_SPEC_INDEX ? "" : spec.id, info->port, mode, nbitrate, dbitrate);
    return slot;
}

bool daemon_has_lin_open_hint(const char* mode, const char* bitrate, const char* pullup, const char* power,
                              const char* version, const char* checksum) {
    // Any LIN-only setting means LIN. Otherwise a mode counts as LIN only when it is not a CAN
    // word and parses as a LIN mode. Example: --mode=listen-only alone is a CAN word, so the
    // channel opens as CAN.
    if (bitrate || pullup || power || version || checksum)
        return true;
    uint32_t can_mode = 0;
    if (!mode || daemon_parse_can_mode(mode, &can_mode))
        return false;
    uint16_t lin_mode = 0;
    return zmcli_parse_lin_mode(mode, ZM_LIN_MODE_LISTEN_ONLY, &lin_mode) == 0;
}

// The LIN counterpart of daemon_open_channel_spec. The channel must have the LIN capability and
// every setting must parse; it fails with -1 and no slot change otherwise.
int daemon_open_lin_channel_spec(const char* selector, const char* mode_text, const char* bitrate_text,
                                 const char* pullup_text, const char* power_text, const char* version_text,
                                 const char* checksum_text) {
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 32;
    if (ZM_Enumerate(entries, &count) != ZM_ERROR_OK)
        return -1;
    ZMCLI_ChannelSpec spec{};
    const ZM_ChannelInfoTypeDef* info = nullptr;
    if (zmcli_parse_channel_spec(selector, &spec) == 0)
        info = zmcli_resolve_channel(entries, count, &spec);
    if (!info || !(info->cap & ZM_CAP_LIN))
        return -1;
    uint16_t mode = 0, bps = 0, pullup = 0, power = 0;
    uint8_t version = 0, checksum = 0;
    // Pull-up and power are parsed against the mode parsed first, so this call order is needed.
    if (zmcli_parse_lin_mode(mode_text, ZM_LIN_MODE_LISTEN_ONLY, &mode) != 0 ||
        zmcli_parse_lin_bitrate(bitrate_text, &bps) != 0 || zmcli_parse_lin_tres(pullup_text, mode, &pullup) != 0 ||
        zmcli_parse_lin_voltage(power_text, mode, &power) != 0 || zmcli_parse_lin_version(version_text, &version) != 0 ||
        zmcli_parse_lin_checksum(checksum_text, 0, &checksum) != 0) {
        std::fprintf(stderr, "Daemon: invalid LIN channel configuration\n");
        return -1;
    }
    // A bitrate parsed as 0 is refused whatever the mode; only the log line differs.
    if (bps == 0) {
        if (mode == ZM_LIN_MODE_SLAVE)
            std::fprintf(stderr, "Daemon: connected VEV LIN firmware does not yet support safe auto bitrate\n");
        else
            std::fprintf(stderr, "Daemon: auto bitrate is only supported in LIN slave mode\n");
        return -1;
    }
    // Lost slots count here too, as in the CAN path.
    if (slot_showing(*info) >= 0) {
        char sn[33];
        zmcli_sn_text(info, sn);
        std::fprintf(stderr, "Daemon: channel SN%s/port%d already open (slot %d)\n", sn, info->port,
                     slot_showing(*info));
        return -1;
    }
    int slot = -1;
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS && slot < 0; i++)
        if (!in_use(g_slots[i]))
            slot = i;
    if (slot < 0)
        return -1;
    ZM_ChannelHandle h = zmcli_open_lin_channel_info(info, bps, mode, pullup, power, version, checksum);
    if (!h)
        return -1;
    DaemonSlot& s = g_slots[slot];
    // Unlike the CAN path, the whole record is zeroed first, so the counts, tables and lost state
    // of a reused slot all go.
    std::memset(&s, 0, sizeof s);
    ZM_GetNotification(h, &s.notification);
    s.handle = h;
    s.info = *info;
    s.bus = 2;
    s.mode = mode;
    s.bitrate.nbitrate = bps;
    // The LIN pull-up is stored in the termination field; reopen and take-back pass it back to the
    // open and to ZM_SetTerminalRegister.
    s.termination = pullup;
    s.power = power;
    s.lin_version = version;
    s.lin_checksum = checksum;
    s.enum_index = spec.kind == ZMCLI_SPEC_INDEX ? spec.index : -1;
    s.open = 1;
    g_lent[slot].lent = false;
    clear_left_tables(slot);
    if (!attach(slot)) {
        std::fprintf(stderr, "Daemon: failed to attach LIN RX broker for slot %d\n", slot);
        ZM_Close(h);
        std::memset(&s, 0, sizeof s);
        return -1;
    }
    std::fprintf(stderr, "Daemon: slot %d opened LIN %s port %u (mode=%s, bitrate=%u bps)\n", slot,
                 spec.kind == ZMCLI_SPEC_INDEX ? "" : spec.id, info->port, zmcli_lin_mode_name(mode),
                 static_cast<unsigned>(bps));
    return slot;
}

namespace {

// Records that the device of an already closed slot is gone; logged once.
void note_lost(int slot, const std::string& reason) {
    DaemonSlot& s = g_slots[slot];
    // The caller has already closed the handle; only the record changes here.
    s.lost = 1;
    s.lost_at_ms = now_ms();
    // lost_at_ms drives the "went away Ns ago" text; lost_wall_ms keeps the wall-clock time in
    // milliseconds.
    s.lost_wall_ms = zm::platform::realtime_ns() / 1000000;
    std::snprintf(s.lost_reason, sizeof s.lost_reason, "%s", reason.c_str());
    s.probe_suspect = 0;
    // A retry time of 0 makes the slot eligible as soon as a scan shows its device, and the first
    // failed reopen is logged again.
    s.retry_at_ms = 0;
    s.retry_logged = 0;
    // Remote sessions and configuring commands see a faulted channel.
    zmcli_control_set_phase(&g_arbiter, slot, ZMCLI_CONTROL_PHASE_DISCONNECTED);
    char sn[45];
    daemon_slot_serial(s, sn);
    std::fprintf(stderr, "Daemon: slot %d lost (SN=%s port=%u): %s\n", slot, sn, s.info.port, reason.c_str());
    std::fflush(stderr);
}

void close_handle(int slot) {
    DaemonSlot& s = g_slots[slot];
    // Jobs writing through this handle end before it goes.
    if (g_slot_closing_hook)
        g_slot_closing_hook(slot);
    zmcli_rx_broker_detach(slot);  // readers leave before the handle goes
    // Waits for a traffic write in flight on this handle; leases taken
    // before are void from here on.
    std::unique_lock<std::mutex> io = daemon_slot_io_retire(slot);
    // The I/O lock taken by the retire is held until this function returns, so no traffic write
    // can start on the handle while it closes.
    ZM_Close(s.handle);
    s.handle = nullptr;
    s.notification = nullptr;
    // The settings and tables stay in the record, so a caller can reopen from them or mark the
    // slot lost.
    s.open = 0;
}

// The device of an open slot is gone: that slot and every other open slot
// of the device let go of their handles (a device record still held by one
// of them would be found again by the next open, dead) and wait for it.
void lose_device(int slot, const std::string& reason) {
    // The identity that every other open slot is compared with.
    const ZM_ChannelInfoTypeDef info = g_slots[slot].info;
    close_handle(slot);
    note_lost(slot, reason);
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++) {
        // Only open slots are checked, so slots that are already lost or free are noted at most
        // once. Example: slots 0 and 2 are on one device and slot 0 fails; slot 2 is lost with
        // "same device as slot 0: ...".
        if (i == slot || !g_slots[i].open || !daemon_channels_share_device(&g_slots[i].info, &info))
            continue;
        close_handle(i);
        note_lost(i, "same device as slot " + std::to_string(slot) + ": " + reason);
    }
}

// Reopens a closed slot from its stored settings, the channel found among
// `entries` by identity and port (never by re-parsing the serial as a
// selector: serials outside the selector grammar and virtual channels would
// not come back). Failures are logged when `log_failure` is set.
Reopen reopen_from(int slot, const ZM_ChannelInfoTypeDef* entries, int count, bool log_failure) {
    // Returns NotFound when no entry matches, and Failed when the open or the broker attach fails.
    // In both cases the slot stays closed, its settings stay as they were, and its lost flag is
    // unchanged.
    DaemonSlot& s = g_slots[slot];
    char sn[45];
    daemon_slot_serial(s, sn);
    const ZM_ChannelInfoTypeDef* info = nullptr;
    for (int i = 0; i < count && !info; i++)
        if (entries[i].port == s.info.port && same_identity(entries[i], s.info))
            info = &entries[i];
    if (!info) {
        if (log_failure)
            std::fprintf(stderr, "Daemon: recovery failed for slot %d (SN=%s port=%u not found)\n", slot, sn,
                         s.info.port);
        return Reopen::NotFound;
    }
    ZM_ChannelHandle h = nullptr;
    // LIN slots reopen with the recorded bitrate, mode, pull-up, power, version and checksum; CAN
    // slots reopen with mode, termination and bitrate.
    if (s.bus == 2) {
        h = zmcli_open_lin_channel_info(info, s.bitrate.nbitrate, static_cast<uint16_t>(s.mode),
                                        static_cast<uint16_t>(s.termination), static_cast<uint16_t>(s.power),
                                        s.lin_version, s.lin_checksum);
        if (!h) {
            if (log_failure)
                std::fprintf(stderr, "Daemon: recovery LIN open failed for slot %d\n", slot);
            return Reopen::Failed;
        }
    } else {
        ZM_StatusTypeDef st = ZM_OpenEx(&h, info, static_cast<uint16_t>(s.mode),
                                        static_cast<uint16_t>(s.termination), &s.bitrate, nullptr, 0);
        if (st != ZM_ERROR_OK || !h) {
            if (log_failure)
                std::fprintf(stderr, "Daemon: recovery ZM_OpenEx failed for slot %d: %s\n", slot, status_text(st));
            if (h)
                ZM_Close(h);
            return Reopen::Failed;
        }
    }
    s.handle = h;
    s.notification = nullptr;
    ZM_GetNotification(h, &s.notification);
    // The fresh entry replaces the stored one, so later identity checks use what the device
    // reports now.
    s.info = *info;
    s.open = 1;
    if (!attach(slot)) {
        ZM_Close(h);
        s.handle = nullptr;
        s.notification = nullptr;
        s.open = 0;
        std::fprintf(stderr, "Daemon: recovery RX broker attach failed for slot %d\n", slot);
        return Reopen::Failed;
    }
    // Read before arm_probe clears it; only a slot coming back from a loss moves the arbiter from
    // disconnected back to active.
    const bool was_lost = s.lost != 0;
    arm_probe(s);
    if (was_lost)
        zmcli_control_set_phase(&g_arbiter, slot, ZMCLI_CONTROL_PHASE_ACTIVE);
    std::fprintf(stderr, "Daemon: slot %d recovered (SN=%s port=%u)\n", slot, sn, s.info.port);
    return Reopen::Ok;
}

Reopen reopen_slot(int slot) {
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 32;
    // Failed also covers a failed enumeration, and every failure is logged.
    if (ZM_Enumerate(entries, &count) != ZM_ERROR_OK)
        return Reopen::Failed;
    return reopen_from(slot, entries, count, true);
}

// A status read that did not reach the device (as opposed to bus flags).
bool read_failed(ZM_StatusTypeDef st) {
    // Any other status, bus-off flags included, counts as an answer from the device.
    return st == ZM_ERROR_ILLOPERATION || st == ZM_ERROR_NODRIVER || st == ZM_ERROR_ILLPARAMVAL ||
           st == ZM_ERROR_INITIALIZE;
}

// One status read of an open slot: bus-off recovery, or the first sign of a
// lost device, confirmed at the next tick with another request.
void probe_slot(int i, int64_t now) {
    // A loss takes two ticks: a failed status read only sets probe_suspect and makes the slot due
    // at once, and the next tick asks for the timestamp. Only when that request fails too is the
    // device lost.
    DaemonSlot& s = g_slots[i];
    if (s.probe_suspect) {
        // Another request than the status read: a device that merely stalls
        // that one request is not gone.
        uint32_t ts = 0;
        const ZM_StatusTypeDef t = ZM_GetTimestamp(s.handle, &ts);
        if (t != ZM_ERROR_OK) {
            lose_device(i, std::string("the device does not answer (status and timestamp reads failed: ") +
                               status_text(t) + ")");
            return;
        }
        s.probe_suspect = 0;
        // Back to the normal interval; the next status read comes then.
        s.next_probe_ms = now + ZMCLI_DAEMON_PROBE_INTERVAL_MS;
        return;
    }
    ZM_CanStatusInfoTypeDef info{};
    const ZM_StatusTypeDef st = s.bus == 2 ? ZM_GetLinStatus(s.handle, &info) : ZM_GetCanStatus(s.handle, &info);
    // Set before the result is judged, so every path except a failed read waits a full interval.
    s.next_probe_ms = now + ZMCLI_DAEMON_PROBE_INTERVAL_MS;
    if (read_failed(st)) {
        s.probe_suspect = 1;
        s.next_probe_ms = 0;
        return;
    }
    // Acts only on CAN slots with auto-recover on. The status is tested as a flag set, so only the
    // bus-off bit matters.
    if (s.bus != 1 || !g_auto_recover || st == ZM_ERROR_OK || !(st & ZM_ERROR_BUSOFF))
        return;
    std::fprintf(stdout, "Daemon: slot %d BUSOFF, recovering via ZM_RecoverBusOff\n", i);
    ZM_StatusTypeDef r = ZM_RecoverBusOff(s.handle);
    if (r == ZM_ERROR_OK) {
        std::fprintf(stdout, "Daemon: slot %d BUSOFF recovery complete\n", i);
        std::fflush(stdout);
        return;
    }
    std::fprintf(stdout, "Daemon: slot %d BUSOFF recovery failed (%s), re-opening\n", i, status_text(r));
    std::fflush(stdout);
    // From here on the slot is closed. On a stop request it stays closed and is not marked lost.
    close_handle(i);
    if (daemon_stop_requested())
        return;
    // A reopened slot gets its tables back, NotFound hands the slot to return_lost_slots, and
    // Failed leaves it closed.
    const Reopen back = reopen_slot(i);
    if (back == Reopen::Ok)
        daemon_reload_slot_tables(i);
    else if (back == Reopen::NotFound)
        note_lost(i, "not found when reopened after a failed bus-off recovery");
}

const ZM_ChannelInfoTypeDef* scanned(const DaemonSlot& s) {
    // Returns the entry of the last enumeration with the slot's identity and port, or null when
    // the device was not seen then.
    for (int i = 0; i < g_scan_count; i++)
        if (g_scan[i].port == s.info.port && same_identity(g_scan[i], s.info))
            return &g_scan[i];
    return nullptr;
}

// Lost slots: look for their devices (at most once per rescan interval) and
// bring back one slot per tick, LIN masters once no other slot is waiting
// and 500 ms after the last one came back, as restart does.
void return_lost_slots(int64_t now) {
    bool any = false;
    for (const DaemonSlot& s : g_slots)
        any |= s.lost != 0;
    // Nothing is enumerated while no slot is lost.
    if (!any)
        return;
    // At most one enumeration per rescan interval, however often the tick runs; every lost slot is
    // judged against the same g_scan.
    if (now >= g_next_scan_ms) {
        g_scan_count = 32;
        if (ZM_Enumerate(g_scan, &g_scan_count) != ZM_ERROR_OK)
            g_scan_count = 0;
        g_next_scan_ms = now + ZMCLI_DAEMON_RESCAN_INTERVAL_MS;
    }
    int pick = -1;
    // Picks the lowest-numbered lost slot that is not a LIN master, whose retry time has come and
    // whose device the scan shows.
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS && pick < 0; i++) {
        const DaemonSlot& s = g_slots[i];
        if (s.lost && !is_lin_master(s) && now >= s.retry_at_ms && scanned(s))
            pick = i;
    }
    // Masters are picked only when no other slot is ready and 500 ms have passed since the last
    // non-master came back. Example: a CAN slot returns at t=10000, so a lost master becomes
    // eligible at t=10500.
    if (pick < 0 && now - g_last_return_ms >= kLinMasterRestartDelayMs) {
        for (int i = 0; i < ZMCLI_DAEMON_SLOTS && pick < 0; i++) {
            const DaemonSlot& s = g_slots[i];
            if (s.lost && is_lin_master(s) && now >= s.retry_at_ms && scanned(s))
                pick = i;
        }
    }
    if (pick < 0)
        return;
    DaemonSlot& s = g_slots[pick];
    const int64_t lost_at = s.lost_at_ms;
    const bool master = is_lin_master(s);
    // A failure is logged only on the first try after each loss; retry_logged stays set until
    // arm_probe or note_lost clears it.
    if (reopen_from(pick, g_scan, g_scan_count, !s.retry_logged) != Reopen::Ok) {
        // Tried again after the next look for the device; logged once.
        s.retry_logged = 1;
        s.retry_at_ms = now + ZMCLI_DAEMON_RESCAN_INTERVAL_MS;
        std::fflush(stderr);
        return;
    }
    daemon_reload_slot_tables(pick);
    // Only a non-master return restarts the 500 ms wait for masters.
    if (!master)
        g_last_return_ms = now_ms();
    char sn[45];
    daemon_slot_serial(s, sn);
    std::fprintf(stderr, "Daemon: slot %d back (SN=%s port=%u) after %.1f s lost, settings and tables reloaded\n",
                 pick, sn, s.info.port, static_cast<double>(now_ms() - lost_at) / 1000.0);
    std::fflush(stderr);
}

} // namespace

void daemon_close_channel(int slot) {
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS)
        return;
    DaemonSlot& s = g_slots[slot];
    // Forgets the slot whether it is open or lost; a free slot only loses its lent mark.
    g_lent[slot].lent = false;
    if (s.lost) {
        // Nothing to close: the handle went with the device. It stops waiting.
        s.lost = 0;
        // Zeroing the arbiter channel also drops the disconnected phase that note_lost set.
        std::memset(&g_arbiter.channels[slot], 0, sizeof g_arbiter.channels[slot]);
        std::fprintf(stderr, "Daemon: slot %d closed (it was lost)\n", slot);
        return;
    }
    if (!s.open)
        return;
    close_handle(slot);
    std::memset(&g_arbiter.channels[slot], 0, sizeof g_arbiter.channels[slot]);
    std::fprintf(stderr, "Daemon: slot %d closed\n", slot);
}

void daemon_close_all_slots() {
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
        daemon_close_channel(i);
}

int daemon_reopen_slot(int slot) {
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS)
        return -1;
    // Returns 0 only when the slot reopened. Tables are not reloaded here; callers do that with
    // daemon_reload_slot_tables.
    return reopen_slot(slot) == Reopen::Ok ? 0 : -1;
}

ZM_StatusTypeDef daemon_reload_slot_tables(int slot) {
    // Returns ILLCLIENT for a slot that is not open. Empty tables write nothing, and the result is
    // the first failing status of the task and route writes.
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS || !g_slots[slot].open)
        return ZM_ERROR_ILLCLIENT;
    DaemonSlot& s = g_slots[slot];
    ZM_StatusTypeDef first = ZM_ERROR_OK;
    auto note = [&first](ZM_StatusTypeDef st) {
        if (first == ZM_ERROR_OK)
            first = st;
    };
    if (s.tx_task_count > 0)
        note(ZM_SetTxTasks(s.handle, s.tx_tasks, s.tx_task_count));
    // A slave answers from primed responses; the reopened channel has none.
    if (s.bus == 2 && s.mode == ZM_LIN_MODE_SLAVE && s.lin_response_count > 0)
        zmcli_prime_lin_response_tasks(s.handle, s.lin_responses, s.lin_response_count);
    if (s.bus == 1 && s.route_count > 0)
        note(ZM_SetMsgRoutes(s.handle, s.routes, s.route_count));
    return first;
}

void zmcli_daemon_recovery_tick() {
    // The stop request is checked between steps as well, so a stop ends the tick early.
    if (daemon_stop_requested())
        return;
    const int64_t now = now_ms();
    // Probes only the open slots whose deadline has come; lost and free slots are left to
    // return_lost_slots.
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS && !daemon_stop_requested(); i++)
        if (g_slots[i].open && now >= g_slots[i].next_probe_ms)
            probe_slot(i, now);
    if (!daemon_stop_requested())
        return_lost_slots(now_ms());
    std::fflush(stdout);
    std::fflush(stderr);
}

// Closes every open slot and reopens every slot that was open or lost: non-masters first, then LIN
// masters after 500 ms when any master was waiting. Returns how many did not come back.
int daemon_restart_slots() {
    bool was_open[ZMCLI_DAEMON_SLOTS] = {};
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++) {
        // Lost slots count as well, so a restart also retries them.
        was_open[i] = in_use(g_slots[i]);
        if (g_slots[i].open)
            close_handle(i);
    }
    // Slaves and CAN first, so that a master's first headers find them back.
    bool any_master = false;
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
        any_master |= was_open[i] && is_lin_master(g_slots[i]);
    int failures = 0;
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1 && any_master)
            zm::platform::sleep_ms(kLinMasterRestartDelayMs);
        for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++) {
            // Pass 0 takes every slot that is not a master, and pass 1 takes only the masters.
            if (!was_open[i] || is_lin_master(g_slots[i]) != (pass == 1))
                continue;
            const Reopen r = reopen_slot(i);
            if (r == Reopen::Ok)
                continue;
            failures++;
            // A device that is not there keeps its slot, to come back with it.
            if (r == Reopen::NotFound && !g_slots[i].lost)
                note_lost(i, "not found when the daemon restarted its channels");
        }
    }
    // Tables are reloaded only once every slot has been reopened.
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
        if (was_open[i] && g_slots[i].open)
            daemon_reload_slot_tables(i);
    return failures;
}

int daemon_channels_share_device(const ZM_ChannelInfoTypeDef* a, const ZM_ChannelInfoTypeDef* b) {
    // Null on either side gives 0. When exactly one uid has a non-zero byte, the records never
    // match. When both do, the uids decide; when neither does, ipv4 and serial decide.
    if (!a || !b)
        return 0;
    bool a_uid = false, b_uid = false;
    for (char c : a->uid)
        a_uid |= c != 0;
    for (char c : b->uid)
        b_uid |= c != 0;
    if (a_uid != b_uid)
        return 0;
    if (a_uid)
        return std::memcmp(a->uid, b->uid, sizeof a->uid) == 0 ? 1 : 0;
    return a->ipv4 == b->ipv4 && std::memcmp(a->sn, b->sn, sizeof a->sn) == 0 ? 1 : 0;
}

int daemon_slot_for_device_port(int slot, int port) {
    // Returns the open slot on the same device as slot with the given port, which may be slot
    // itself. It returns -1 when slot is not open or no open slot matches.
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS || !g_slots[slot].open)
        return -1;
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
        if (g_slots[i].open && g_slots[i].info.port == port &&
            daemon_channels_share_device(&g_slots[i].info, &g_slots[slot].info))
            return i;
    return -1;
}

ZM_StatusTypeDef daemon_clear_rxfilters(ZM_ChannelHandle handle) {
    // The filter count is property 65 capped at ZM_MAX_FILTERS, or 2 when it is not reported; each
    // written filter has the first raw byte 1.
    uint32_t n = device_stat(handle, 65);
    n = n == 0 ? 2 : std::min<uint32_t>(n, ZM_MAX_FILTERS);
    ZM_RxFilterTypeDef filters[ZM_MAX_FILTERS] = {};
    for (uint32_t i = 0; i < n; i++)
        filters[i].raw[0] = 1;  // accept every frame
    return ZM_SetRxFilters(handle, filters, static_cast<int32_t>(n));
}

ZM_StatusTypeDef daemon_clear_txtasks(ZM_ChannelHandle handle) {
    // The row count is property 66 when reported. Otherwise it is 1 when the top byte of
    // ZM_VERSION_BE(info.version) is below 3, and 64 when that byte is 3 or more or the info
    // cannot be read. The result is capped at ZM_MAX_TASKS.
    uint32_t n = device_stat(handle, 66);
    if (n == 0) {
        ZM_ChannelInfoTypeDef info{};
        n = ZM_GetChannelInfo(handle, &info) != ZM_ERROR_OK ? 64 : ((ZM_VERSION_BE(info.version) >> 24) < 3 ? 1 : 64);
    }
    n = std::min<uint32_t>(n, ZM_MAX_TASKS);
    static const ZM_TxTaskTypeDef unused[ZM_MAX_TASKS] = {};
    return ZM_SetTxTasks(handle, unused, static_cast<int32_t>(n));
}

ZM_StatusTypeDef daemon_clear_routes(ZM_ChannelHandle handle) {
    // Property 70 capped at ZM_MAX_ROUTES, or 4 rows, the same count route_table_size reads.
    uint32_t n = device_stat(handle, 70);
    n = n == 0 ? 4 : std::min<uint32_t>(n, ZM_MAX_ROUTES);
    static const ZM_MessageRouteTypeDef unused[ZM_MAX_ROUTES] = {};
    return ZM_SetMsgRoutes(handle, unused, static_cast<int32_t>(n));
}

void daemon_set_neutralize_jobs_hook(DaemonNeutralizeJobsHook hook) { g_neutralize_jobs_hook = hook; }
void daemon_set_slot_closing_hook(DaemonSlotClosingHook hook) { g_slot_closing_hook = hook; }

// Stops the slot's jobs, clears tasks, routes and filters, turns logging and replay off, and takes
// the channel off the bus. Every step is tried, the first failing status is returned, and each
// record field changes only when its own device step succeeded.
ZM_StatusTypeDef zmcli_daemon_neutralize_channel(int slot) {
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS)
        return ZM_ERROR_ILLPARAMVAL;
    DaemonSlot& s = g_slots[slot];
    // Returns ILLCLIENT for a closed or lost slot, and ILLPARAMVAL for a number out of range.
    if (!s.open || !s.handle)
        return ZM_ERROR_ILLCLIENT;
    // Jobs on the slot end first: no replayed frame after the tables are cleared.
    if (g_neutralize_jobs_hook)
        g_neutralize_jobs_hook(slot);
    ZM_StatusTypeDef first = ZM_ERROR_OK;
    auto note = [&first](ZM_StatusTypeDef st) {
        if (first == ZM_ERROR_OK)
            first = st;
        return st == ZM_ERROR_OK;
    };
    // Host copies go only with the device tables, so a reopen never loads
    // something the device no longer holds or drops something it still does.
    if (note(daemon_clear_txtasks(s.handle))) {
        std::memset(s.tx_tasks, 0, sizeof s.tx_tasks);
        std::memset(s.lin_responses, 0, sizeof s.lin_responses);
        std::memset(s.lin_schedule, 0, sizeof s.lin_schedule);
        s.tx_task_count = 0;
        // A capacity of 0 makes clear_left_tables ask the device again.
        s.tx_task_capacity = 0;
        s.lin_response_count = 0;
        s.lin_schedule_count = 0;
        s.lin_schedule_active = 0;
    }
    if (note(daemon_clear_routes(s.handle))) {
        std::memset(s.routes, 0, sizeof s.routes);
        s.route_count = 0;
    }
    note(daemon_clear_rxfilters(s.handle));
    // Devices without storage answer these with "not supported".
    const ZM_LogConfigTypeDef logging_off{};
    const ZM_ReplayConfigTypeDef replay_off{};
    for (ZM_StatusTypeDef st : {ZM_SetLogging(s.handle, &logging_off), ZM_SetReplay(s.handle, &replay_off)})
        if (st != ZM_ERROR_NODRIVER && st != ZM_ERROR_ILLHW)
            note(st);
    if (s.bus == 2) {
        if (note(ZM_SetLinMode(s.handle, ZM_LIN_MODE_OFF)))
            s.mode = ZM_LIN_MODE_OFF;
        if (note(ZM_SetLinVoltage(s.handle, 0)))
            s.power = 0;
    } else if (note(ZM_SetCanMode(s.handle, ZM_CAN_MODE_CONFIG))) {
        s.mode = ZM_CAN_MODE_CONFIG;
    }
    if (note(ZM_SetTerminalRegister(s.handle, ZM_TERMINATION_OFF)))
        s.termination = ZM_TERMINATION_OFF;
    return first;
}

void daemon_slot_lend(int slot) {
    // The first saved copy is kept: a slot that is already lent, free or out of range is left
    // alone.
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS || !in_use(g_slots[slot]) || g_lent[slot].lent)
        return;
    g_lent[slot].saved = g_slots[slot];
    g_lent[slot].lent = true;
}

bool daemon_slot_lent(int slot) { return slot >= 0 && slot < ZMCLI_DAEMON_SLOTS && g_lent[slot].lent; }

// Returns ILLPARAMVAL for an out-of-range slot and OK when the slot was not lent. Otherwise it
// restores the saved settings and tables into the record and, on an open handle, writes them to
// the device; the first failing step's status is returned.
ZM_StatusTypeDef daemon_slot_take_back(int slot, const char* why) {
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS)
        return ZM_ERROR_ILLPARAMVAL;
    if (!g_lent[slot].lent)
        return ZM_ERROR_OK;
    // Cleared first, so a second take-back does nothing even when this one fails.
    g_lent[slot].lent = false;
    DaemonSlot& s = g_slots[slot];
    const DaemonSlot& d = g_lent[slot].saved;
    // The record first: whatever the device says below, the slot reopens
    // (after a loss or a failed bus-off recovery) with the daemon's settings.
    s.mode = d.mode;
    s.bitrate = d.bitrate;
    s.termination = d.termination;
    s.power = d.power;
    s.lin_version = d.lin_version;
    s.lin_checksum = d.lin_checksum;
    // Identity, handle and the open and lost flags stay as they are in the live record; only
    // settings and tables come from the copy.
    std::memcpy(s.tx_tasks, d.tx_tasks, sizeof s.tx_tasks);
    s.tx_task_count = d.tx_task_count;
    std::memcpy(s.lin_responses, d.lin_responses, sizeof s.lin_responses);
    s.lin_response_count = d.lin_response_count;
    std::memcpy(s.lin_schedule, d.lin_schedule, sizeof s.lin_schedule);
    s.lin_schedule_count = d.lin_schedule_count;
    s.lin_schedule_active = d.lin_schedule_active;
    std::memcpy(s.routes, d.routes, sizeof s.routes);
    s.route_count = d.route_count;
    char sn[45];
    daemon_slot_serial(s, sn);
    // For a lost or closed slot the record alone changes; reopen_from later opens with these
    // settings.
    if (!s.open || !s.handle) {
        std::fprintf(stderr, "Daemon: slot %d (SN=%s port=%u) back from the remote client (%s); its settings return "
                     "with the device\n", slot, sn, s.info.port, why);
        std::fflush(stderr);
        return ZM_ERROR_OK;
    }
    const ZM_ChannelHandle h = s.handle;
    ZM_StatusTypeDef first = ZM_ERROR_OK;
    auto note = [&first](ZM_StatusTypeDef st) {
        if (first == ZM_ERROR_OK)
            first = st;
    };
    // What the client left: its tables, filters, logging and replay.
    note(daemon_clear_txtasks(h));
    if (s.bus == 1)
        note(daemon_clear_routes(h));
    note(daemon_clear_rxfilters(h));
    const ZM_LogConfigTypeDef logging_off{};
    const ZM_ReplayConfigTypeDef replay_off{};
    for (ZM_StatusTypeDef st : {ZM_SetLogging(h, &logging_off), ZM_SetReplay(h, &replay_off)})
        if (st != ZM_ERROR_NODRIVER && st != ZM_ERROR_ILLHW)
            note(st);
    // The daemon's own settings, in the order an open applies them.
    if (s.bus == 2) {
        note(ZM_SetLinMode(h, ZM_LIN_MODE_OFF));
        note(ZM_SetTerminalRegister(h, static_cast<ZM_TerminalResistorTypeDef>(s.termination)));
        note(ZM_SetBitrate(h, &s.bitrate));
        note(ZM_SetLinMode(h, static_cast<ZM_LinModeTypeDef>(s.mode)));
        note(ZM_SetLinVoltage(h, static_cast<uint16_t>(s.power)));
        ZM_LinProtocolTypeDef proto{};
        proto.raw[0] = s.lin_version;
        proto.raw[1] = s.lin_checksum;
        note(ZM_SetLinProtocol(h, &proto));
    } else {
        note(ZM_SetCanMode(h, ZM_CAN_MODE_CONFIG));
        note(ZM_SetTerminalRegister(h, static_cast<ZM_TerminalResistorTypeDef>(s.termination)));
        note(ZM_SetBitrate(h, &s.bitrate));
        note(ZM_SetCanMode(h, static_cast<ZM_CanModeTypeDef>(s.mode)));
    }
    // Writes the tasks, the LIN slave responses and the routes from the restored copies.
    note(daemon_reload_slot_tables(slot));
    if (first == ZM_ERROR_OK) {
        // On the bus again (a client that left it off showed it configuring).
        if (g_arbiter.channels[slot].phase == ZMCLI_CONTROL_PHASE_CONFIGURING)
            zmcli_control_set_phase(&g_arbiter, slot, ZMCLI_CONTROL_PHASE_ACTIVE);
        std::fprintf(stderr, "Daemon: slot %d (SN=%s port=%u) back from the remote client (%s): mode=%u, "
                     "bitrate=%u/%u, termination=%u, %d task(s), %d route(s) restored\n", slot, sn, s.info.port,
                     why, s.mode, unsigned(s.bitrate.nbitrate), unsigned(s.bitrate.dbitrate), s.termination,
                     s.tx_task_count, s.route_count);
    } else {
        // Any failed step marks the channel faulted, and the Web check then answers 503.
        zmcli_control_set_phase(&g_arbiter, slot, ZMCLI_CONTROL_PHASE_FAULTED);
        std::fprintf(stderr, "Daemon: slot %d (SN=%s port=%u) back from the remote client (%s), but its settings "
                     "could not be restored (%s): faulted\n", slot, sn, s.info.port, why, status_text(first));
    }
    std::fflush(stderr);
    return first;
}

// Turns an open request into an outcome with no reply text. A found channel that some slot already
// shows gives AlreadyOpen with 0. A successful open zeroes the slot's arbiter channel.
int daemon_channel_open(const DaemonChannelOpenRequest& q, DaemonChannelOpenResult* r) {
    *r = DaemonChannelOpenResult{};
    const char* selector = q.selector ? q.selector : "";
    ZMCLI_ChannelSpec spec{};
    if (zmcli_parse_channel_spec(selector, &spec) != 0) {
        r->outcome = DaemonOpenOutcome::InvalidSelector;
        return -1;
    }
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 32;
    const ZM_ChannelInfoTypeDef* info = nullptr;
    // A failed enumeration only leaves the channel unfound; the LIN or CAN open below then fails.
    if (ZM_Enumerate(entries, &count) == ZM_ERROR_OK)
        info = zmcli_resolve_channel(entries, count, &spec);
    r->found = info != nullptr;
    const bool lin_hint = daemon_has_lin_open_hint(q.mode, q.lin_bitrate, q.pullup, q.power, q.lin_version, q.checksum);
    // With no found channel, the hint alone picks the bus; for a found channel,
    // zmcli_bus_from_channel may change it.
    int32_t bus = lin_hint ? ZMCLI_BUS_LIN : ZMCLI_BUS_CAN;
    if (info) {
        if (zmcli_bus_from_channel(info, lin_hint ? "lin" : nullptr, &bus) != 0) {
            r->outcome = DaemonOpenOutcome::WrongBus;
            return -1;
        }
        const int existing = slot_showing(*info);
        if (existing >= 0) {
            r->outcome = DaemonOpenOutcome::AlreadyOpen;
            r->slot = existing;
            r->bus = g_slots[existing].bus;
            zmcli_sn_text(info, r->sn);
            r->port = info->port;
            return 0;
        }
    }
    if (bus == ZMCLI_BUS_LIN) {
        if (q.termination) {
            r->outcome = DaemonOpenOutcome::TerminationOnLin;
            return -1;
        }
        // q.lin_default_mode is used when no --mode is given.
        const char* mode_text = q.mode ? q.mode : q.lin_default_mode;
        const int slot =
            daemon_open_lin_channel_spec(selector, mode_text, q.lin_bitrate, q.pullup, q.power, q.lin_version, q.checksum);
        if (slot < 0) {
            // Tell settings that can never open from a channel that did not.
            uint16_t mode = 0, bps = 0, pullup = 0, power = 0;
            uint8_t version = 0, checksum = 0;
            // These are the same parses as the open, with a bitrate of 0 counted as invalid.
            // Example: valid settings on a device that will not open give OpenFailed, while an
            // unparsable pull-up gives InvalidLinConfig.
            const bool valid = zmcli_parse_lin_mode(mode_text, ZM_LIN_MODE_LISTEN_ONLY, &mode) == 0 &&
                               zmcli_parse_lin_bitrate(q.lin_bitrate, &bps) == 0 && bps != 0 &&
                               zmcli_parse_lin_tres(q.pullup, mode, &pullup) == 0 &&
                               zmcli_parse_lin_voltage(q.power, mode, &power) == 0 &&
                               zmcli_parse_lin_version(q.lin_version, &version) == 0 &&
                               zmcli_parse_lin_checksum(q.checksum, 0, &checksum) == 0;
            r->outcome = valid ? DaemonOpenOutcome::OpenFailed : DaemonOpenOutcome::InvalidLinConfig;
            return -1;
        }
        std::memset(&g_arbiter.channels[slot], 0, sizeof g_arbiter.channels[slot]);
        const DaemonSlot& s = g_slots[slot];
        r->outcome = DaemonOpenOutcome::Opened;
        r->slot = slot;
        r->bus = 2;
        zmcli_sn_text(&s.info, r->sn);
        r->port = s.info.port;
        return 0;
    }
    uint32_t mode = 0;
    if (q.mode && !daemon_parse_can_mode(q.mode, &mode)) {
        r->outcome = DaemonOpenOutcome::InvalidCanMode;
        return -1;
    }
    if (q.pullup || q.power) {
        r->outcome = DaemonOpenOutcome::LinOptionOnCan;
        return -1;
    }
    // The default is 120. "off" and "disable" give 0xFFFF, and "60", "auto" or any text that atoi
    // reads as 60 is refused. Other text gives 120 when atoi reads 120 and 0xFFFF otherwise.
    // Example: "120R" gives 120 and "abc" gives 0xFFFF.
    uint32_t termination = 120;
    if (const char* t = q.termination) {
        if (std::strcmp(t, "off") == 0 || std::strcmp(t, "disable") == 0) {
            termination = 0xFFFF;
        } else if (std::strcmp(t, "60") == 0 || std::strcmp(t, "auto") == 0 || std::atoi(t) == 60) {
            r->outcome = DaemonOpenOutcome::InvalidTermination;
            return -1;
        } else {
            termination = std::atoi(t) == 120 ? 120 : 0xFFFF;
        }
    }
    // The defaults are 500 and 2000 kbps. A rate that is given but cannot be parsed becomes 0:
    // --dbitrate=abc gives InvalidCanBitrate.
    int nbit = 500, dbit = 2000;
    parse_kbps(q.nbitrate, &nbit);
    parse_kbps(q.dbitrate, &dbit);
    if (nbit < 1 || dbit < 1) {
        r->outcome = DaemonOpenOutcome::InvalidCanBitrate;
        return -1;
    }
    const int slot = daemon_open_channel_spec(selector, mode, nbit, dbit, termination);
    if (slot < 0) {
        r->outcome = DaemonOpenOutcome::OpenFailed;
        return -1;
    }
    std::memset(&g_arbiter.channels[slot], 0, sizeof g_arbiter.channels[slot]);
    r->outcome = DaemonOpenOutcome::Opened;
    r->slot = slot;
    r->bus = 1;
    zmcli_sn_text(&g_slots[slot].info, r->sn);
    r->port = g_slots[slot].info.port;
    r->nbitrate = nbit;
    r->dbitrate = dbit;
    return 0;
}

int daemon_channel_close(const char* selector) {
    // No selector means slot 0. Returns the closed slot, or -1 when the selector resolves to
    // nothing or to a free slot.
    const int slot = (!selector || !*selector) ? 0 : daemon_resolve_ch(selector);
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS || !in_use(g_slots[slot]))
        return -1;
    daemon_close_channel(slot);
    return slot;
}

void daemon_channel_open_command(int argc, char** argv, bool json, char* reply, std::size_t capacity) {
    // --bus, --tres and --voltage are refused outright, since the bus is inferred from the other
    // options.
    for (const char* bad : {"bus", "tres", "voltage"}) {
        if (opt(argc, argv, bad)) {
            std::snprintf(reply, capacity,
                          "ERROR: bus is inferred; use --termination for CAN or --pullup/--power for LIN\n");
            return;
        }
    }
    DaemonChannelOpenRequest q;
    q.selector = opt(argc, argv, "channel");
    if (!q.selector)
        q.selector = "";
    q.mode = opt(argc, argv, "mode");
    q.lin_bitrate = opt(argc, argv, "bitrate");
    q.nbitrate = opt(argc, argv, "nbitrate");
    q.dbitrate = opt(argc, argv, "dbitrate");
    q.termination = opt(argc, argv, "termination");
    q.pullup = opt(argc, argv, "pullup");
    q.power = opt(argc, argv, "power");
    q.lin_version = opt(argc, argv, "lin-version");
    q.checksum = opt(argc, argv, "checksum");
    DaemonChannelOpenResult r;
    daemon_channel_open(q, &r);
    const char* selector = q.selector;
    switch (r.outcome) {
    case DaemonOpenOutcome::InvalidSelector:
        std::snprintf(reply, capacity, "ERROR: invalid channel specification '%s'\n", selector);
        return;
    case DaemonOpenOutcome::WrongBus:
        std::snprintf(reply, capacity, "ERROR: channel does not support the inferred bus\n");
        return;
    case DaemonOpenOutcome::AlreadyOpen:
        if (json)
            std::snprintf(reply, capacity,
                          "{\"status\":\"ok\",\"state\":\"already_open\",\"channel\":\"%s/%d\",\"slot\":%d}\n", r.sn,
                          static_cast<int>(r.port), r.slot);
        else
            std::snprintf(reply, capacity, "OK: channel SN%s/port%d already open (slot %d), skipped\n", r.sn,
                          static_cast<int>(r.port), r.slot);
        return;
    case DaemonOpenOutcome::TerminationOnLin:
        std::snprintf(reply, capacity, "ERROR: --termination requires a CAN channel; use --pullup for LIN\n");
        return;
    case DaemonOpenOutcome::InvalidCanMode:
        std::snprintf(reply, capacity,
                      "ERROR: invalid CAN mode; use normal, listen-only, loopback, internal-loopback, or "
                      "external-loopback\n");
        return;
    case DaemonOpenOutcome::LinOptionOnCan:
        std::snprintf(reply, capacity, "ERROR: --pullup and --power require a LIN channel\n");
        return;
    case DaemonOpenOutcome::InvalidTermination:
        std::snprintf(reply, capacity, "ERROR: --termination must be 120 or off\n");
        return;
    case DaemonOpenOutcome::InvalidCanBitrate:
        std::snprintf(reply, capacity, "ERROR: invalid CAN bitrate; use 500, 500K, 500000, or 1M\n");
        return;
    case DaemonOpenOutcome::InvalidLinConfig:
    // Invalid LIN settings share the open-failure text.
    case DaemonOpenOutcome::OpenFailed:
        std::snprintf(reply, capacity, "ERROR: failed to open channel %s (enumerate/resolve/OpenEx failed)\n",
                      selector);
        return;
    case DaemonOpenOutcome::Opened:
        break;
    }
    // For LIN the mode and bitrate are read back from the slot; for CAN the reply uses the rates
    // parsed into the result.
    const DaemonSlot& s = g_slots[r.slot];
    if (r.bus == 2) {
        const char* mode_name = zmcli_lin_mode_name(static_cast<uint16_t>(s.mode));
        if (json)
            std::snprintf(reply, capacity,
                          "{\"status\":\"ok\",\"state\":\"opened\",\"channel\":\"%s/%d\",\"slot\":%d,\"bus\":\"lin\","
                          "\"mode\":\"%s\",\"bitrate_bps\":%u}\n",
                          r.sn, static_cast<int>(r.port), r.slot, mode_name, static_cast<unsigned>(s.bitrate.nbitrate));
        else
            std::snprintf(reply, capacity, "OK: LIN channel opened (%s, mode=%s, bitrate=%u bps)\n", selector,
                          mode_name, static_cast<unsigned>(s.bitrate.nbitrate));
        return;
    }
    if (json)
        std::snprintf(reply, capacity,
                      "{\"status\":\"ok\",\"state\":\"opened\",\"channel\":\"%s/%d\",\"slot\":%d,\"bus\":\"can\","
                      "\"nbitrate_kbps\":%d,\"dbitrate_kbps\":%d}\n",
                      r.sn, static_cast<int>(r.port), r.slot, r.nbitrate, r.dbitrate);
    else
        std::snprintf(reply, capacity, "OK: CAN channel opened (%s, bitrate=%d/%d kbps)\n", selector, r.nbitrate,
                      r.dbitrate);
}

void daemon_channel_close_command(int argc, char** argv, bool json, char* reply, std::size_t capacity) {
    // The reply is OK even when nothing was closed; in JSON the slot is then -1.
    const int slot = daemon_channel_close(opt(argc, argv, "channel"));
    if (json)
        std::snprintf(reply, capacity, "{\"status\":\"ok\",\"state\":\"closed\",\"slot\":%d}\n", slot);
    else
        std::snprintf(reply, capacity, "OK\n");
}

// ---- slot I/O generations ---------------------------------------------------

namespace {
// Retiring bumps the generation before it takes the lock, so a lease taken under the old number
// can see that it is void. The lock it returns keeps new writes out until the caller drops it.
struct SlotIo {
    std::mutex io;
    std::atomic<uint64_t> generation{1};
};
SlotIo g_io[ZMCLI_DAEMON_SLOTS];
} // namespace

std::unique_lock<std::mutex> daemon_slot_io_retire(int slot) {
    // An out-of-range slot gets an empty lock that holds no mutex.
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS) return {};
    g_io[slot].generation++;
    return std::unique_lock<std::mutex>(g_io[slot].io);
}

// Neither accessor checks the range, so callers must pass a slot from 0 to ZMCLI_DAEMON_SLOTS-1.
std::mutex& daemon_slot_io_mutex(int slot) { return g_io[slot].io; }
uint64_t daemon_slot_io_generation(int slot) { return g_io[slot].generation.load(); }

// ---- device properties ------------------------------------------------------

uint32_t daemon_get_stat(ZM_ChannelHandle handle, uint16_t property) {
    ZM_ChannelInfoTypeDef info{};
    // A null handle or unreadable channel info gives 0, the same as an unreported property; the
    // property is asked for the channel's port.
    if (handle == nullptr || ZM_GetChannelInfo(handle, &info) != ZM_ERROR_OK) return 0;
    return zmcli_get_device_stat(handle, property, static_cast<uint16_t>(info.port));
}

int daemon_txtask_capacity(ZM_ChannelHandle handle) {
    // A reported value is capped at ZM_MAX_TASKS. Without one, the result is ZM_MAX_TASKS, or 1
    // when the top byte of ZM_VERSION_BE(info.version) is below 3.
    const uint32_t reported = daemon_get_stat(handle, 66);
    if (reported != 0) return reported > ZM_MAX_TASKS ? ZM_MAX_TASKS : static_cast<int>(reported);
    ZM_ChannelInfoTypeDef info{};
    if (ZM_GetChannelInfo(handle, &info) != ZM_ERROR_OK) return ZM_MAX_TASKS;
    return (ZM_VERSION_BE(info.version) >> 24) < 3 ? 1 : ZM_MAX_TASKS;
}

