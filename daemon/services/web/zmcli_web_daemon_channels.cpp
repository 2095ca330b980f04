// The daemon's Web hooks for channels: the list, open, close, configure
// (PATCH) and statistics, each on the core's typed functions under the
// command lock.
#include "daemon/services/web/zmcli_web_daemon_internal.h"

#include "commands/bus/zmcli_selector.h"
#include "platform/clock.h"

#include <cstring>
#include <mutex>

namespace {

// Under the command lock: the list entry of an open or lost slot.
void fill_channel(int i, uint64_t now, ZMCLI_WebChannelInfo* out) {
    // Every field is zeroed first, so any field left unset and any string tail reads as zero. The
    // name is the serial, a slash and the port, so port 2 gives "<serial>/2"; the serial and UID
    // are formatted into local buffers first and then copied, so they are cut to the output
    // field's size.
    const DaemonSlot& s = daemon_slots()[i];
    const ZMCLI_ControlArbiter* a = daemon_arbiter();
    ZMCLI_WebChannelInfo& c = *out;
    std::memset(&c, 0, sizeof c);
    c.slot = i;
    char sn[45];
    daemon_slot_serial(s, sn);
    std::snprintf(c.serial, sizeof c.serial, "%s", sn);
    std::snprintf(c.name, sizeof c.name, "%s/%u", sn, static_cast<unsigned>(s.info.port));
    char uid[25];
    zmcli_uid_text(&s.info, uid);
    std::snprintf(c.uid, sizeof c.uid, "%s", uid);
    c.port = s.info.port;
    // Only bus value 2 is reported as such; any other stored value is reported as 1.
    c.bus = s.bus == 2 ? 2 : 1;
    c.mode = static_cast<int32_t>(s.mode);
    c.open = s.open ? 1 : 0;
    // A LIN slot keeps its bit/s in the nominal field.
    c.nominal_bitrate_bps =
        s.bus == 2 ? static_cast<uint32_t>(s.bitrate.nbitrate) : static_cast<uint32_t>(s.bitrate.nbitrate) * 1000u;
    // A LIN slot has no data phase and reports 0. For CAN, the kbit/s value is scaled, so a data
    // bitrate of 2000 becomes 2,000,000 bit/s and a nominal 500 becomes 500,000.
    c.data_bitrate_bps = s.bus == 2 ? 0u : static_cast<uint32_t>(s.bitrate.dbitrate) * 1000u;
    const ZMCLI_ControlChannel& cc = a->channels[i];
    std::snprintf(c.control_owner, sizeof c.control_owner, "%s",
                  zmcli_control_owner_name(static_cast<int>(cc.owner)));
    std::snprintf(c.control_phase, sizeof c.control_phase, "%s",
                  s.lost ? "lost" : zmcli_control_phase_name(static_cast<int>(cc.phase)));
    // A local owner's deadline is kept per channel; for any other owner the shared session
    // deadline applies.
    const uint64_t until = cc.owner == ZMCLI_CONTROL_OWNER_LOCAL ? cc.local_expires_ms : a->session.expires_ms;
    // With no owner the remaining time is 0. Otherwise it is the time left, clamped at 0 once the
    // deadline has passed: until 10500 and now 10000 give 500 ms.
    c.control_expires_in_ms = cc.owner == ZMCLI_CONTROL_OWNER_NONE ? 0u
                                                                   : static_cast<uint32_t>(until > now ? until - now : 0);
    c.config_generation = cc.config_generation;
}

uint64_t now_ms() { return static_cast<uint64_t>(zm::platform::monotonic_ms()); }

// Lists open and lost slots in slot order and stops once max entries are filled, so count never
// exceeds max. One clock reading serves every entry, so their expiry times are measured from the
// same instant. The result is never touched and the hook always returns 0.
int hook_list_channels(void*, ZMCLI_WebChannelInfo* out, int max, int* count, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    const DaemonSlot* slots = daemon_slots();
    const uint64_t now = now_ms();
    int n = 0;
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS && n < max; i++)
        if (slots[i].open || slots[i].lost)
            fill_channel(i, now, &out[n++]);
    *count = n;
    return 0;
}

// A settings field as the core takes it: its text when given, else null.
const char* field(const ZMCLI_WebChannelSettings& s, uint32_t bit, const char* text) {
    return (s.given & bit) ? text : nullptr;
}

// Fills a 404 and returns -1, so a hook can return this call directly.
int not_found(ZMCLI_WebHookResult* r) {
    set_result(r, 404, "channel_not_found", "channel selector is not open in the daemon");
    return -1;
}

// The request is built before the lock is taken. A missing selector is refused without locking.
// Only a fresh open (outcome Opened) reports created 1 and commits the slot's configuration; any
// other successful outcome returns the slot with created 0 and commits nothing.
int hook_open(void*, const ZMCLI_WebChannelOpenRequest* q, ZMCLI_WebChannelOpenResult* out, ZMCLI_WebHookResult* r) {
    const ZMCLI_WebChannelSettings& s = q->settings;
    DaemonChannelOpenRequest open;
    open.selector = q->channel;
    open.mode = field(s, ZMCLI_WEB_SET_MODE, s.mode);
    open.lin_bitrate = field(s, ZMCLI_WEB_SET_BITRATE, s.bitrate);
    // The Web's defaults: a CAN channel at 500/2000 kbit/s in normal mode, a
    // LIN channel as a master (a listener would never send what it is told).
    open.nbitrate = (s.given & ZMCLI_WEB_SET_NOMINAL_BITRATE) ? s.nominal_bitrate : "500";
    open.dbitrate = (s.given & ZMCLI_WEB_SET_DATA_BITRATE) ? s.data_bitrate : "2000";
    open.termination = field(s, ZMCLI_WEB_SET_TERMINATION, s.termination);
    open.pullup = field(s, ZMCLI_WEB_SET_PULLUP, s.pullup);
    open.power = field(s, ZMCLI_WEB_SET_POWER, s.power);
    open.lin_version = field(s, ZMCLI_WEB_SET_LIN_VERSION, s.lin_version);
    open.checksum = field(s, ZMCLI_WEB_SET_CHECKSUM, s.checksum);
    open.lin_default_mode = "master";
    if (!q->channel[0]) {
        set_result(r, 400, "invalid_channel", "a stable channel selector is required");
        return -1;
    }
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    DaemonChannelOpenResult result;
    if (daemon_channel_open(open, &result) == 0) {
        out->slot = result.slot;
        out->created = result.outcome == DaemonOpenOutcome::Opened ? 1 : 0;
        if (out->created)
            daemon_commit_slot_configuration(result.slot);
        return 0;
    }
    switch (result.outcome) {
    case DaemonOpenOutcome::InvalidSelector:
        set_result(r, 400, "invalid_channel", "a stable channel selector is required");
        break;
    case DaemonOpenOutcome::OpenFailed:
        // When ZMAPI failed and nothing matched the selector, the client is told the selector is
        // bad (400) rather than that the device failed (503).
        if (!result.found)
            set_result(r, 400, "invalid_channel", "a stable channel selector is required");
        else
            set_result(r, 503, "channel_open_failed", "ZMAPI could not open the requested channel");
        break;
    case DaemonOpenOutcome::WrongBus:
        set_result(r, 400, "invalid_channel_request", "channel does not support the inferred bus");
        break;
    case DaemonOpenOutcome::InvalidLinConfig:
    case DaemonOpenOutcome::TerminationOnLin:
        set_result(r, 400, "invalid_lin_config", "LIN open configuration is invalid");
        break;
    // Every outcome not listed above is reported as a CAN configuration error.
    default:
        set_result(r, 400, "invalid_can_config", "CAN open configuration is invalid");
        break;
    }
    return -1;
}

// An empty selector means slot 0. Unlike resolve_locked, a lost slot is accepted here as well as
// an open one, so a lost channel can still be closed. Local control is required before closing,
// and the slot written back is the one daemon_channel_close returns.
int hook_close(void*, const char* selector, int32_t* slot, ZMCLI_WebHookResult* r) {
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    const int n = selector[0] ? daemon_resolve_ch(selector) : 0;
    if (n < 0 || n >= ZMCLI_DAEMON_SLOTS || !(daemon_slots()[n].open || daemon_slots()[n].lost))
        return not_found(r);
    if (!web_local_control(n, r))
        return -1;
    *slot = daemon_channel_close(selector);
    return 0;
}

// The refusal of a configuration the core would not take.
int config_refused(const DaemonConfigResult& c, int bus, ZMCLI_WebHookResult* r) {
    const bool lin = bus == 2;
    switch (c.error) {
    case DaemonConfigError::InvalidMode:
        if (lin)
            set_result(r, 400, "invalid_lin_mode", "invalid LIN mode");
        else
            set_result(r, 400, "invalid_can_mode", "invalid CAN mode");
        break;
    case DaemonConfigError::InvalidBitrate:
        if (lin)
            set_result(r, 400, "invalid_lin_bitrate", "use an explicit LIN bitrate supported by current firmware");
        else
            set_result(r, 400, "invalid_can_bitrate", "invalid CAN bitrate");
        break;
    case DaemonConfigError::InvalidTermination:
        set_result(r, 400, "invalid_termination", "CAN termination must be 120 or off");
        break;
    case DaemonConfigError::InvalidPullup:
        set_result(r, 400, "invalid_lin_pullup", "LIN pullup must be 1k or off");
        break;
    case DaemonConfigError::InvalidPower:
        set_result(r, 400, "invalid_lin_power", "LIN power must be on or off");
        break;
    case DaemonConfigError::InvalidProtocol:
        set_result(r, 400, "invalid_lin_protocol", "invalid LIN version or checksum");
        break;
    case DaemonConfigError::NoOption:
        set_result(r, 400, "empty_channel_config", "channel config has no mutable fields");
        break;
    case DaemonConfigError::LibraryFailed:
        set_result(r, 503, "zmapi_config_failed", zmcli_status_to_string(c.status));
        break;
    case DaemonConfigError::None:
        set_result(r, 500, "backend_failed", "daemon backend operation failed");
        break;
    }
    return -1;
}

// Only an open slot is accepted, not a lost one, and local control is required. Fields belonging
// to the other bus type are refused before anything is checked or set. Each bus runs its check
// first and its set second, so invalid input is refused by the check step.
int hook_configure(void*, const ZMCLI_WebChannelConfigRequest* q, ZMCLI_WebChannelInfo* out,
                   ZMCLI_WebHookResult* r) {
    const ZMCLI_WebChannelSettings& s = q->settings;
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    const int n = resolve_locked(q->channel);
    if (n < 0)
        return not_found(r);
    if (!web_local_control(n, r))
        return -1;
    DaemonSlot& slot = daemon_slots()[n];
    if (slot.bus == 2) {
        if (s.given & ZMCLI_WEB_SET_CAN_ONLY) {
            set_result(r, 400, "invalid_lin_config", "LIN config received CAN-only fields");
            return -1;
        }
        DaemonLinConfigRequest lin;
        lin.mode = field(s, ZMCLI_WEB_SET_MODE, s.mode);
        lin.bitrate = field(s, ZMCLI_WEB_SET_BITRATE, s.bitrate);
        lin.pullup = field(s, ZMCLI_WEB_SET_PULLUP, s.pullup);
        lin.power = field(s, ZMCLI_WEB_SET_POWER, s.power);
        lin.lin_version = field(s, ZMCLI_WEB_SET_LIN_VERSION, s.lin_version);
        lin.checksum = field(s, ZMCLI_WEB_SET_CHECKSUM, s.checksum);
        DaemonConfigResult c;
        if (daemon_lin_config_check(slot, lin, &c) != 0)
            return config_refused(c, 2, r);
        // The mode change clears the device's tasks; they come back after it.
        ZM_TxTaskTypeDef saved[ZMCLI_DAEMON_TABLE_SIZE];
        std::memcpy(saved, slot.tx_tasks, sizeof saved);
        const int saved_count = slot.tx_task_count;
        const uint32_t schedule_active = slot.lin_schedule_active;
        if (daemon_lin_config_set(&slot, lin, &c) != 0)
            return config_refused(c, 2, r);
        if (c.mode_changed && saved_count > 0) {
            const ZM_StatusTypeDef st = daemon_apply_txtasks(&slot, saved, saved_count);
            if (st != ZM_ERROR_OK) {
                // This return leaves before the commit below, so the slot's configuration is not
                // committed.
                set_result(r, 503, "zmapi_config_failed", zmcli_status_to_string(st));
                return -1;
            }
            slot.lin_schedule_active = schedule_active;
        }
    } else {
        if (s.given & ZMCLI_WEB_SET_LIN_ONLY) {
            set_result(r, 400, "invalid_can_config", "CAN config received LIN-only fields");
            return -1;
        }
        DaemonCanConfigRequest can;
        can.mode = field(s, ZMCLI_WEB_SET_MODE, s.mode);
        can.nbitrate = field(s, ZMCLI_WEB_SET_NOMINAL_BITRATE, s.nominal_bitrate);
        can.dbitrate = field(s, ZMCLI_WEB_SET_DATA_BITRATE, s.data_bitrate);
        can.termination = field(s, ZMCLI_WEB_SET_TERMINATION, s.termination);
        DaemonConfigResult c;
        if (daemon_can_config_check(slot, can, &c) != 0)
            return config_refused(c, 1, r);
        if (daemon_can_config_set(&slot, can, &c) != 0)
            return config_refused(c, 1, r);
    }
    // The configuration is committed first, so the reply is filled from the slot as it now stands.
    daemon_commit_slot_configuration(n);
    fill_channel(n, now_ms(), out);
    return 0;
}

// Only an open slot is accepted. The output is zeroed first, then every counter and status flag is
// copied from the core's statistics.
int hook_stats(void*, const char* selector, ZMCLI_WebChannelStats* out, ZMCLI_WebHookResult* r) {
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    const int n = resolve_locked(selector);
    if (n < 0)
        return not_found(r);
    DaemonChannelStats st;
    if (daemon_channel_stats(n, &st) != 0) {
        set_result(r, 503, "channel_stats_failed", "channel statistics are unavailable");
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    out->slot = n;
    out->bus = st.bus;
    out->hardware_counters_available = st.hardware_counters ? 1 : 0;
    out->rx_frames = st.rx_frames;
    out->rx_bytes = st.rx_bytes;
    out->tx_frames = st.tx_frames;
    out->tx_bytes = st.tx_bytes;
    out->rx_errors = st.rx_errors;
    out->tx_errors = st.tx_errors;
    out->tx_queue_bytes = st.tx_buffer_bytes;
    out->bus_status = st.bus_status;
    out->busoff = st.status.busoff;
    out->config_fault = st.status.config_fault;
    out->txbp = st.status.txbp;
    out->rxbp = st.status.rxbp;
    out->txwarn = st.status.txwarn;
    out->rxwarn = st.status.rxwarn;
    out->tec = st.status.tec;
    out->rec = st.status.rec;
    out->lin_sleep = st.sleep;
    // lin_active is 1 only for a LIN slot (bus 2) whose mode is not off, so it is always 0 for
    // CAN.
    out->lin_active = st.bus == 2 && daemon_slots()[n].mode != ZM_LIN_MODE_OFF ? 1u : 0u;
    return 0;
}

} // namespace

// Sets only the channel hooks in the backend; the other groups are set by their own
// daemon_web_hooks_ functions.
void daemon_web_hooks_channels(ZMCLI_WebBackend* b) {
    b->list_channels = hook_list_channels;
    b->channels.open = hook_open;
    b->channels.close = hook_close;
    b->channels.configure = hook_configure;
    b->channels.stats = hook_stats;
}
