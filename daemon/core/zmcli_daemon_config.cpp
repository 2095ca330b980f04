/*
 * Serves the daemon's channel commands: it reads "--name=value" options from an argument vector,
 * resolves a channel selector to an open entry in the shared slot table, and writes a text or JSON
 * reply into a caller-supplied buffer. CAN and LIN settings share one path: can_config and
 * lin_config validate a request and, when apply is set, call the device library step by step and
 * copy each successful setting into the DaemonSlot. The check entry points run that same code on a
 * copy with apply false, so nothing reaches the device. Only channel power takes the daemon
 * command mutex itself, and only when its caller says it does not already hold it. Channel
 * statistics come from per-counter control reads and the bus status calls.
 */
#include "daemon/core/zmcli_daemon_config.h"

#include "commands/bus/zmcli_lin.h"
#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "base/zmcli_text.h"
#include "daemon/core/zmcli_daemon_shared.h"
#include "daemon/core/zmcli_daemon_tables.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

// Hook run once at the end of reset-to-defaults. It is null by default, and reset_defaults calls
// it only when it is non-null.
void (*g_daemon_stop_jobs_for_reset)(void) = nullptr;

namespace {

// The value of the last "--name=" option from args[from] on, or null.
const char* daemon_option(const std::vector<std::string>& args, std::size_t from, const char* name) {
    // The match needs "--", the exact name and then '='. So "--channelx=1" does not match
    // "channel". The value is the rest of the string: for name "channel" (n=7), "--channel=3"
    // gives "3" from offset 10. "--channel=" matches too and gives an empty string. The pointer is
    // into args and lives only as long as that string.
    const std::size_t n = std::strlen(name);
    const char* found = nullptr;
    for (std::size_t i = from; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a.size() > n + 2 && a.compare(0, 2, "--") == 0 && a.compare(2, n, name) == 0 && a[n + 2] == '=')
            found = a.c_str() + n + 3;
    }
    return found;
}

// Only the exact text "--format=json" counts. "--format=JSON" and "--format=text" both give plain
// text.
bool wants_json(const std::vector<std::string>& args, std::size_t from) {
    for (std::size_t i = from; i < args.size(); i++)
        if (args[i] == "--format=json")
            return true;
    return false;
}

const char* status_text(ZM_StatusTypeDef st) { return zmcli_status_to_string(st); }

bool open_slot(int n) { return n >= 0 && n < ZMCLI_DAEMON_SLOTS && daemon_slots()[n].open; }

// A selector as a slot number: what the slot table resolves, else a plain
// number (a closed slot, or a port for the fallback below); -1 otherwise.
int channel_number(const char* text) {
    // A non-empty selector of at most three plain digits that the table does not resolve is parsed
    // as a number. So "7" gives 7 even when slot 7 is closed, "12a" gives -1, and "1234" or an
    // empty text returns whatever the resolver gave.
    const int n = daemon_resolve_ch(text);
    if (n >= 0 || !*text || std::strlen(text) > 3)
        return n;
    for (const char* p = text; *p; p++)
        if (*p < '0' || *p > '9')
            return -1;
    return std::atoi(text);
}

// A number that is no open slot may name a port: the first open slot on
// that port stands in for it. -1 when none.
int with_port_fallback(int n) {
    // Example: n=5 with slot 5 closed and slot 2 open on port 5 gives 2. The scan goes in slot
    // order, so the lowest open slot on that port wins.
    if (open_slot(n))
        return n;
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
        if (daemon_slots()[i].open && static_cast<int>(daemon_slots()[i].info.port) == n)
            return i;
    return -1;
}

// The selector as the user wrote it ("0" when given empty or not at all:
// slot 0 stands in for it).
const char* selector_text(const std::vector<std::string>& args) {
    // This text is used only in error messages, so the user sees what they typed and not the
    // resolved number.
    const char* sel = daemon_option(args, 2, "channel");
    return sel && *sel ? sel : "0";
}

// "--channel=" of recover and clear: required and resolving.
bool required_channel(const std::vector<std::string>& args, int* n, char* reply, std::size_t capacity) {
    // With fewer than three arguments there is no option to look at. An empty "--channel=" means
    // slot 0, and a digit-only number still goes through the port fallback in the caller.
    const char* sel = args.size() < 3 ? nullptr : daemon_option(args, 2, "channel");
    if (!sel) {
        zmcli_reply_printf(reply, capacity, "ERROR: --channel is required\n");
        return false;
    }
    *n = *sel ? channel_number(sel) : 0;
    if (*n < 0) {
        daemon_not_open_error(sel, reply, capacity);
        return false;
    }
    return true;
}

struct Firmware {
    unsigned a, b, c, d;
};

// The description's version bytes in storage order.
Firmware firmware_of(const ZM_ChannelInfoTypeDef& info) {
    // The lowest byte prints first: a version of 0x04030201 shows as 1.2.3.4.
    const uint32_t v = info.version;
    return {v & 0xFFu, (v >> 8) & 0xFFu, (v >> 16) & 0xFFu, (v >> 24) & 0xFFu};
}

// strnlen stops at the end of the field, so a name that fills all of info.name with no terminator
// is still read within bounds.
std::string name_of(const ZM_ChannelInfoTypeDef& info) { return std::string(info.name, strnlen(info.name, sizeof info.name)); }

std::string json_text(const std::string& s) {
    std::string out;
    zmcli_append_json_text(out, s.c_str());
    return out;
}

// Only the exact values 1000 and 1 print as "1k" and "on". Every other stored value prints as
// "off".
const char* pullup_name(uint32_t v) { return v == 1000 ? "1k" : "off"; }
const char* power_name(uint32_t v) { return v == 1 ? "on" : "off"; }

void can_config_reply(const DaemonSlot& s, int n, bool json, char* reply, std::size_t capacity) {
    // Only a stored 120 shows as "120". Any other termination value is reported as "off".
    const char* term = s.termination == 120 ? "120" : "off";
    if (json)
        zmcli_reply_printf(reply, capacity,
                           "{\"status\":\"ok\",\"bus\":\"can\",\"channel\":%d,\"mode\":\"%s\",\"nbitrate_kbps\":%u,"
                           "\"dbitrate_kbps\":%u,\"termination\":\"%s\"}\n",
                           n, daemon_can_mode_name(s.mode), s.bitrate.nbitrate, s.bitrate.dbitrate, term);
    else
        zmcli_reply_printf(reply, capacity,
                           "OK: CAN config channel=%d mode=%s nbitrate=%u kbps dbitrate=%u kbps termination=%s\n", n,
                           daemon_can_mode_name(s.mode), s.bitrate.nbitrate, s.bitrate.dbitrate, term);
}

void lin_config_reply(const DaemonSlot& s, int n, bool json, char* reply, std::size_t capacity) {
    const char* mode = zmcli_lin_mode_name(static_cast<uint16_t>(s.mode));
    const char* version = zmcli_lin_version_name(s.lin_version);
    const char* checksum = zmcli_lin_checksum_name(s.lin_checksum);
    if (json)
        zmcli_reply_printf(reply, capacity,
                           "{\"status\":\"ok\",\"bus\":\"lin\",\"channel\":%d,\"mode\":\"%s\",\"bitrate_bps\":%u,"
                           "\"pullup\":\"%s\",\"power\":\"%s\",\"lin_version\":\"%s\",\"checksum\":\"%s\"}\n",
                           n, mode, s.bitrate.nbitrate, pullup_name(s.termination), power_name(s.power), version,
                           checksum);
    else
        zmcli_reply_printf(reply, capacity,
                           "OK: LIN config channel=%d mode=%s bitrate=%u bps pullup=%s power=%s version=%s "
                           "checksum=%s\n",
                           n, mode, s.bitrate.nbitrate, pullup_name(s.termination), power_name(s.power), version,
                           checksum);
}

// Returns false and leaves reply untouched on success. On failure it writes the error line and
// returns true, so callers can return on the result directly.
bool failed(ZM_StatusTypeDef st, const char* what, char* reply, std::size_t capacity) {
    if (st == ZM_ERROR_OK)
        return false;
    zmcli_reply_printf(reply, capacity, "ERROR: %s failed: %s (0x%X)\n", what, status_text(st), st);
    return true;
}

} // namespace

const char* daemon_can_mode_name(uint32_t mode) {
    static const char* const kNames[] = {"normal",        "off",     "internal-loopback",
                                         "listen-only",   "configuration", "external-loopback",
                                         "classic",       "unknown", "non-iso"};
    // Nine names indexed by the mode number. Index 7 and any value of 9 or more both give
    // "unknown".
    return mode < sizeof kNames / sizeof kNames[0] ? kNames[mode] : "unknown";
}

std::string daemon_can_status_label(uint32_t status) {
    // Each label starts with a space so it can go straight after a line's other text. A status of
    // 0 adds nothing, and an unlisted code such as 0x1234 gives " [status=0x1234]".
    switch (status) {
    case 0: return "";
    case ZM_ERROR_BUSLIGHT: return " [BUS-LIGHT]";
    case ZM_ERROR_BUSHEAVY: return " [BUS-HEAVY]";
    case ZM_ERROR_BUSOFF: return " [BUSOFF]";
    case ZM_ERROR_BUSPASSIVE: return " [BUS-PASSIVE]";
    case ZM_ERROR_BUSTIMEOUT: return " [BUS-TIMEOUT]";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, " [status=0x%X]", status);
        return text;
    }
    }
}

int daemon_parse_can_termination(const char* text, uint32_t* value, char* reply, std::size_t capacity) {
    // Matching is case-sensitive, so "OFF" is rejected. *value is written only on success. On -1
    // the reason is in reply, with the echoed text capped at 64 characters.
    if (std::strcmp(text, "120") == 0) {
        *value = 120;
        return 0;
    }
    if (std::strcmp(text, "off") == 0 || std::strcmp(text, "disable") == 0) {
        *value = ZM_TERMINATION_OFF;
        return 0;
    }
    // A typo must not switch a live bus's termination off.
    if (std::strcmp(text, "60") == 0 || std::strcmp(text, "auto") == 0)
        zmcli_reply_printf(reply, capacity, "ERROR: CAN --termination must be 120 or off\n");
    else
        zmcli_reply_printf(reply, capacity, "ERROR: CAN --termination must be 120, off or disable (got '%.64s')\n",
                           text);
    return -1;
}

int daemon_config_channel(const std::vector<std::string>& args, int bus, DaemonSlot** slot, int* slot_number,
                          bool* json, char* reply, std::size_t capacity) {
    // Options are searched from args[3] on, after the command words, while "--format=json" is
    // looked for from args[2]. This path resolves through the slot table only, with no digit or
    // port fallback, and an empty selector means slot 0.
    const char* sel = daemon_option(args, 3, "channel");
    if (!sel) {
        zmcli_reply_printf(reply, capacity, "ERROR: --channel is required\n");
        return -1;
    }
    const int n = *sel ? daemon_resolve_ch(sel) : 0;
    if (!open_slot(n)) {
        daemon_not_open_error(sel, reply, capacity);
        return -1;
    }
    DaemonSlot& s = daemon_slots()[n];
    // bus 2 is LIN and any other value is treated as CAN in the message. The outputs are written
    // only after every check has passed.
    if (s.bus != bus) {
        zmcli_reply_printf(reply, capacity, "ERROR: channel %s is not a %s channel\n", sel, bus == 2 ? "LIN" : "CAN");
        return -1;
    }
    *slot = &s;
    *slot_number = n;
    *json = wants_json(args, 2);
    return 0;
}

void daemon_channel_info_command(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    const bool json = wants_json(args, 2);
    const char* sel = daemon_option(args, 2, "channel");
    // No option gives -1, and an empty one gives slot 0. A number from 0 up to the slot count
    // picks one slot. Anything else, such as an unresolved name (-1) or a digit-only 40, falls
    // through to the listing of every open slot.
    const int n = !sel ? -1 : (*sel ? channel_number(sel) : 0);
    std::string out;
    if (n >= 0 && n < ZMCLI_DAEMON_SLOTS) {
        if (!daemon_slots()[n].open) {
            daemon_not_open_error(selector_text(args), reply, capacity);
            return;
        }
        const DaemonSlot& s = daemon_slots()[n];
        const ZM_ChannelInfoTypeDef& i = s.info;
        // Buffer handed to daemon_slot_serial for the serial text. The JSON forms pass it through
        // json_text, the plain forms print it as is.
        char sn[45];
        daemon_slot_serial(s, sn);
        const Firmware f = firmware_of(i);
        const std::string name = name_of(i);
        if (s.bus == 2 && json)
            zmcli_appendf(out,
                          "{\"status\":\"ok\",\"bus\":\"lin\",\"port\":%u,\"name\":\"%s\",\"vid\":%u,\"pid\":%u,"
                          "\"sn\":\"%s\",\"firmware\":\"%u.%u.%u.%u\",\"cap\":%u,\"mode\":\"%s\",\"bitrate_bps\":%u,"
                          "\"pullup\":\"%s\",\"power\":\"%s\",\"lin_version\":\"%s\",\"checksum_type\":\"%s\"}\n",
                          i.port, json_text(name).c_str(), i.vid, i.pid, json_text(sn).c_str(), f.a, f.b, f.c, f.d,
                          i.cap, zmcli_lin_mode_name(static_cast<uint16_t>(s.mode)), s.bitrate.nbitrate,
                          pullup_name(s.termination), power_name(s.power), zmcli_lin_version_name(s.lin_version),
                          zmcli_lin_checksum_name(s.lin_checksum));
        else if (s.bus == 2)
            zmcli_appendf(out,
                          "Channel %d: %s (LIN, port=%u, sn=%s, fw=%u.%u.%u.%u, mode=%s, bitrate=%u bps, "
                          "checksum=%s)\n",
                          n, name.c_str(), i.port, sn, f.a, f.b, f.c, f.d,
                          zmcli_lin_mode_name(static_cast<uint16_t>(s.mode)), s.bitrate.nbitrate,
                          zmcli_lin_checksum_name(s.lin_checksum));
        else if (json)
            zmcli_appendf(out,
                          "{\"status\":\"ok\",\"bus\":\"can\",\"port\":%u,\"name\":\"%s\",\"vid\":%u,\"pid\":%u,"
                          "\"sn\":\"%s\",\"firmware\":\"%u.%u.%u.%u\",\"cap\":%u,\"mode\":%u,\"bitrate\":\"%u/%u\","
                          "\"termination\":%d}\n",
                          i.port, json_text(name).c_str(), i.vid, i.pid, json_text(sn).c_str(), f.a, f.b, f.c, f.d,
                          i.cap, s.mode, s.bitrate.nbitrate, s.bitrate.dbitrate, static_cast<int>(s.termination));
        else
            zmcli_appendf(out, "Channel %d: %s (CAN, port=%u, sn=%s, fw=%u.%u.%u.%u, mode=%u, bitrate=%u/%u)\n", n,
                          name.c_str(), i.port, sn, f.a, f.b, f.c, f.d, s.mode, s.bitrate.nbitrate,
                          s.bitrate.dbitrate);
        zmcli_reply_printf(reply, capacity, "%s", out.c_str());
        return;
    }
    // No channel, or a selector that matches no slot: every open slot.
    if (json)
        out = "{\"status\":\"ok\",\"channels\":[";
    // first decides whether a comma goes before each JSON object. It changes only when an open
    // slot is written, so closed slots leave no stray commas.
    bool first = true;
    for (int k = 0; k < ZMCLI_DAEMON_SLOTS; k++) {
        const DaemonSlot& s = daemon_slots()[k];
        if (!s.open)
            continue;
        char sn[45];
        daemon_slot_serial(s, sn);
        const Firmware f = firmware_of(s.info);
        const std::string name = name_of(s.info);
        if (json) {
            zmcli_appendf(out, "%s{\"bus\":\"%s\",\"port\":%u,\"name\":\"%s\",\"sn\":\"%s\",\"firmware\":\"%u.%u.%u.%u\"}",
                          first ? "" : ",", s.bus == 2 ? "lin" : "can", s.info.port, json_text(name).c_str(),
                          json_text(sn).c_str(), f.a, f.b, f.c, f.d);
        } else {
            zmcli_appendf(out, "Channel %d: %s (port=%u, sn=%s, fw=%u.%u.%u.%u, bitrate=%u/%u)\n", k, name.c_str(),
                          s.info.port, sn, f.a, f.b, f.c, f.d, s.bitrate.nbitrate, s.bitrate.dbitrate);
        }
        first = false;
    }
    // The JSON form is never empty: with no open slots it reads {"status":"ok","channels":[]}.
    // Only the plain form can reach the fallback below.
    if (json)
        out += "]}\n";
    // An empty reply would read as a dropped connection on the client side.
    if (out.empty())
        out = "OK: no channels open\n";
    zmcli_reply_printf(reply, capacity, "%s", out.c_str());
}

void daemon_channel_status_command(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    const bool json = wants_json(args, 2);
    const char* sel = daemon_option(args, 2, "channel");
    // A missing or empty selector means slot 0. A number that is no open slot can still reach a
    // slot through its port.
    const int n = (!sel || !*sel) ? 0 : channel_number(sel);
    const int k = with_port_fallback(n);
    if (k < 0) {
        daemon_not_open_error(selector_text(args), reply, capacity);
        return;
    }
    const DaemonSlot& s = daemon_slots()[k];
    if (s.bus == 2) {
        zmcli_reply_printf(reply, capacity,
                           "ERROR: channel status reports CAN controller state; use channel info for LIN\n");
        return;
    }
    // st starts zeroed, so any field the status call leaves unset prints as 0. The call's return
    // code is shown both as buscode and as the bracketed label.
    ZM_CanStatusInfoTypeDef st{};
    const uint32_t code = ZM_GetCanStatus(s.handle, &st);
    if (json)
        zmcli_reply_printf(reply, capacity,
                           "{\"status\":\"ok\",\"channel\":%d,\"busoff\":%d,\"txbp\":%d,\"rxbp\":%d,\"txwarn\":%d,"
                           "\"rxwarn\":%d,\"tec\":%u,\"rec\":%u,\"buscode\":\"0x%X\"}\n",
                           n, st.busoff, st.txbp, st.rxbp, st.txwarn, st.rxwarn, st.tec, st.rec, code);
    else
        zmcli_reply_printf(reply, capacity,
                           "Channel %d: TEC=%u REC=%u busoff=%d txpassive=%d rxpassive=%d txwarn=%d rxwarn=%d%s\n", n,
                           st.tec, st.rec, st.busoff, st.txbp, st.rxbp, st.txwarn, st.rxwarn,
                           daemon_can_status_label(code).c_str());
}

void daemon_channel_recover_command(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    int n = -1;
    // Unlike status, a missing --channel is an error here, because recovery acts on the bus.
    if (!required_channel(args, &n, reply, capacity))
        return;
    const int k = with_port_fallback(n);
    if (k < 0) {
        daemon_not_open_error(selector_text(args), reply, capacity);
        return;
    }
    const DaemonSlot& s = daemon_slots()[k];
    if (s.bus == 2) {
        zmcli_reply_printf(reply, capacity, "ERROR: channel recover is a CAN bus-off operation\n");
        return;
    }
    const ZM_StatusTypeDef st = ZM_RecoverBusOff(s.handle);
    if (st != ZM_ERROR_OK)
        zmcli_reply_printf(reply, capacity, "ERROR: recover failed: %s\n", status_text(st));
    else
        zmcli_reply_printf(reply, capacity, "OK: channel %d recovery triggered\n", n);
}

void daemon_channel_auto_recover_command(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    // An option in the sub-action's place ("--format=json") asks for the status.
    std::string word = args.size() > 2 ? args[2] : "";
    if (word.rfind("--", 0) == 0)
        word.clear();
    if (word == "on") {
        // The setting takes no slot, so it applies daemon-wide and not per channel.
        daemon_set_auto_recover(true);
        zmcli_reply_printf(reply, capacity, "OK: auto-recover enabled\n");
    } else if (word == "off") {
        daemon_set_auto_recover(false);
        zmcli_reply_printf(reply, capacity, "OK: auto-recover disabled\n");
    } else if (word == "status" || word.empty()) {
        zmcli_reply_printf(reply, capacity, "OK: auto-recover %s\n", daemon_auto_recover() ? "enabled" : "disabled");
    } else {
        zmcli_reply_printf(reply, capacity, "ERROR: unknown channel auto-recover action '%s' (on, off, or status)\n",
                           word.c_str());
    }
}

void daemon_channel_clear_command(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    int n = -1;
    if (!required_channel(args, &n, reply, capacity))
        return;
    // No bus check is made, so this runs on both CAN and LIN slots.
    const int k = with_port_fallback(n);
    if (k < 0) {
        daemon_not_open_error(selector_text(args), reply, capacity);
        return;
    }
    // The device's stored configuration only: the slot's host tables stay.
    const ZM_StatusTypeDef st = ZM_ClearConfig(daemon_slots()[k].handle, 0xFFFF);
    if (st != ZM_ERROR_OK)
        zmcli_reply_printf(reply, capacity, "ERROR: ZM_ClearConfig failed: %s\n", status_text(st));
    else
        zmcli_reply_printf(reply, capacity, "OK: channel %d config cleared (filters/routes/txtasks reset)\n", n);
}

void daemon_channel_config_command(const std::vector<std::string>&, char* reply, std::size_t capacity) {
    // Kept so the old command name gets an explicit pointer to its replacements instead of an
    // unknown-command error.
    zmcli_reply_printf(reply, capacity,
                       "ERROR: channel config was removed; use can config get/set or lin config get/set\n");
}

void daemon_channel_reset_defaults_command(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    int slots[ZMCLI_DAEMON_SLOTS];
    int count = 0;
    const char* list = daemon_option(args, 2, "channel");
    if (list) {
        // At most 255 characters of the list are read. Items are split on commas and only leading
        // spaces are trimmed. An empty or all-space item becomes slot 0: find_first_not_of gives
        // npos, min caps it at the size, and the whole item is erased.
        const std::string text(list, strnlen(list, 255));
        std::size_t pos = 0;
        for (;;) {
            const std::size_t comma = text.find(',', pos);
            std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            item.erase(0, std::min(item.size(), item.find_first_not_of(' ')));
            const int n = item.empty() ? 0 : daemon_resolve_ch(item.c_str());
            bool dup = false;
            for (int i = 0; i < count; i++)
                dup |= slots[i] == n;
            // Unresolved, closed and repeated items are dropped without a message. For "1, 1,x"
            // only slot 1 is kept. The error comes only when nothing is left.
            if (open_slot(n) && !dup && count < ZMCLI_DAEMON_SLOTS)
                slots[count++] = n;
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        if (count == 0) {
            zmcli_reply_printf(reply, capacity, "ERROR: no matching open channels\n");
            return;
        }
    } else {
        for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
            if (open_slot(i))
                slots[count++] = i;
        if (count == 0) {
            zmcli_reply_printf(reply, capacity, "ERROR: no channels open\n");
            return;
        }
    }
    std::string out;
    // Each step gets its own verdict: the success word, or the library's status text. A failure
    // does not stop the steps after it.
    auto verdict = [](ZM_StatusTypeDef st, const char* ok) { return st == ZM_ERROR_OK ? ok : status_text(st); };
    for (int i = 0; i < count; i++) {
        DaemonSlot& s = daemon_slots()[slots[i]];
        zmcli_appendf(out, "ch%d: ", slots[i]);
        // These values are read before the tables are cleared and printed as each table's cap.
        const uint32_t filters = daemon_get_stat(s.handle, 65);
        const uint32_t tasks = daemon_get_stat(s.handle, 66);
        const uint32_t routes = daemon_get_stat(s.handle, 70);
        zmcli_appendf(out, "rxfilters:%s(cap=%u) ", verdict(daemon_clear_rxfilters(s.handle), "ok"), filters);
        zmcli_appendf(out, "txtasks:%s(cap=%u) ", verdict(daemon_clear_txtasks(s.handle), "ok"), tasks);
        zmcli_appendf(out, "routes:%s(cap=%u) ", verdict(daemon_clear_routes(s.handle), "ok"), routes);
        const ZM_LogConfigTypeDef logging{};
        const ZM_ReplayConfigTypeDef replay{};
        zmcli_appendf(out, "logging:%s ", verdict(ZM_SetLogging(s.handle, &logging), "off"));
        zmcli_appendf(out, "replay:%s ", verdict(ZM_SetReplay(s.handle, &replay), "off"));
        // LIN mode is never changed here. On CAN, the slot's cached mode is updated only when the
        // device accepted normal mode.
        if (s.bus == 2) {
            out += "mode:lin-unchanged ";
        } else {
            const ZM_StatusTypeDef st = ZM_SetCanMode(s.handle, ZM_CAN_MODE_NORMAL);
            if (st == ZM_ERROR_OK)
                s.mode = ZM_CAN_MODE_NORMAL;
            zmcli_appendf(out, "mode:%s ", verdict(st, "normal"));
        }
        zmcli_appendf(out, "offlinecfg:%s\n", verdict(ZM_ClearConfig(s.handle, 0xFFFF), "cleared"));
        // A later restart or reopen must not load the tables again.
        s.tx_task_count = 0;
        s.route_count = 0;
        s.lin_response_count = 0;
        s.lin_schedule_active = 0;
    }
    if (g_daemon_stop_jobs_for_reset)
        g_daemon_stop_jobs_for_reset();
    // The count is the number of slots processed, not the number that reset without error.
    zmcli_appendf(out, "OK: %d channel(s) reset to defaults\n", count);
    zmcli_reply_printf(reply, capacity, "%s", out.c_str());
}

void daemon_channel_power_command(const std::vector<std::string>& args, bool locked, char* reply,
                                  std::size_t capacity) {
    const std::string action = args.size() > 2 ? args[2] : "";
    // The action is checked before any lock is taken, so a bad request never waits for the mutex.
    if (action != "status" && action != "on" && action != "off" && action != "cycle") {
        zmcli_reply_printf(reply, capacity, "ERROR: channel power requires status, on, off, or cycle\n");
        return;
    }
    std::unique_lock<std::mutex> lk;
    // locked means the caller already holds the command mutex. Then lk stays empty and owns
    // nothing.
    if (!locked)
        lk = std::unique_lock<std::mutex>(daemon_command_mutex());
    DaemonSlot* s = nullptr;
    int n = 0;
    bool json = false;
    // bus 2 limits this command to LIN slots. Options are read from args[3] on.
    if (daemon_config_channel(args, 2, &s, &n, &json, reply, capacity) != 0)
        return;
    if (action == "on" || action == "off") {
        // The cached power changes only after the device accepted the new value. "status" skips
        // all of this and reports the cached value without asking the device.
        const uint16_t v = action == "on" ? 1 : 0;
        const ZM_StatusTypeDef st = ZM_SetLinVoltage(s->handle, v);
        if (failed(st, "set channel power", reply, capacity))
            return;
        s->power = v;
    } else if (action == "cycle") {
        long off_ms = 1000;
        if (const char* d = daemon_option(args, 3, "off-duration")) {
            char* end = nullptr;
            // The whole text must be a number from 1 to 60000. "250ms" fails on the trailing 'm',
            // and an empty value fails too. Without the option the off period is 1000 ms.
            off_ms = std::strtol(d, &end, 10);
            if (!*d || *end || off_ms < 1 || off_ms > 60000)
                off_ms = -1;
        }
        if (off_ms < 1) {
            zmcli_reply_printf(reply, capacity, "ERROR: --off-duration must be 1..60000 ms\n");
            return;
        }
        if (failed(ZM_SetLinVoltage(s->handle, 0), "turn channel power off", reply, capacity))
            return;
        s->power = 0;
        // The off period runs without the command lock (other clients are
        // served meanwhile); the slot is looked at again afterwards.
        const ZM_ChannelHandle handle = s->handle;
        // Only a lock taken here is released. With locked set, the caller's lock stays held
        // through the whole off period.
        if (lk.owns_lock())
            lk.unlock();
        // The remaining time is worked out again from the monotonic clock on each pass, so late
        // wakeups do not stretch the total. Sleeping in slices of at most 20 ms lets a stop
        // request end the wait early. After a stop the code still relocks and tries to switch the
        // power back on.
        const long long until = zm::platform::monotonic_ms() + off_ms;
        for (long long left = off_ms; left > 0 && !daemon_stop_requested();
             left = until - zm::platform::monotonic_ms())
            zm::platform::sleep_ms(static_cast<int>(left < 20 ? left : 20));
        if (!locked)
            lk.lock();
        // The slot entry may have been closed or reopened while unlocked. Comparing the saved
        // handle catches a reopen in the same slot.
        s = &daemon_slots()[n];
        if (!s->open || s->handle != handle || s->bus != 2) {
            zmcli_reply_printf(reply, capacity, "ERROR: channel %d was closed during the power cycle\n", n);
            return;
        }
        if (failed(ZM_SetLinVoltage(s->handle, 1), "turn channel power on", reply, capacity))
            return;
        s->power = 1;
    }
    if (json)
        zmcli_reply_printf(reply, capacity, "{\"status\":\"ok\",\"channel\":%d,\"power\":\"%s\"}\n", n,
                           power_name(s->power));
    else
        zmcli_reply_printf(reply, capacity, "OK: channel %d power %s\n", n, power_name(s->power));
}

namespace {

// Collects the first failure of one configuration pass into r: the error kind, the reply line and,
// for library failures, the status.
struct ConfigStep {
    DaemonConfigResult* r;
    bool apply;
    // Records a validation error and returns -1, so checks can return its result directly.
    int fail(DaemonConfigError e, const char* line) {
        r->error = e;
        r->text = line;
        return -1;
    }
    // A set call: -1 with the command's line when it failed.
    bool library(ZM_StatusTypeDef st, const char* what) {
        if (st == ZM_ERROR_OK)
            return true;
        // failed() formats into this local buffer, and assigning it to r->text copies it out
        // before the buffer goes away.
        char line[256];
        failed(st, what, line, sizeof line);
        r->error = DaemonConfigError::LibraryFailed;
        r->status = st;
        r->text = line;
        return false;
    }
};

int can_config(DaemonSlot* s, const DaemonCanConfigRequest& q, DaemonConfigResult* r, bool apply) {
    *r = DaemonConfigResult{};
    ConfigStep step{r, apply};
    if (!q.mode && !q.nbitrate && !q.dbitrate && !q.termination)
        return step.fail(DaemonConfigError::NoOption, "ERROR: can config set requires at least one configuration option\n");
    uint32_t termination = 0;
    // Termination is parsed before anything is sent, so a bad value fails with the device
    // untouched.
    if (q.termination) {
        char line[256];
        if (daemon_parse_can_termination(q.termination, &termination, line, sizeof line) != 0)
            return step.fail(DaemonConfigError::InvalidTermination, line);
    }
    if (q.mode) {
        uint32_t m = 0;
        if (!daemon_parse_can_mode(q.mode, &m))
            return step.fail(DaemonConfigError::InvalidMode,
                             "ERROR: invalid CAN mode; use normal, listen-only, loopback, internal-loopback, or "
                             "external-loopback\n");
        // With apply false the parsed mode is checked only. Nothing is sent and the slot keeps its
        // old mode.
        if (apply) {
            if (!step.library(ZM_SetCanMode(s->handle, static_cast<ZM_CanModeTypeDef>(m)), "set CAN mode"))
                return -1;
            s->mode = m;
        }
    }
    // Bitrate text is parsed here, after any mode change has already been sent when applying. Each
    // option goes through the pair parser and only its nbitrate part is kept. A half that was not
    // given keeps the slot's current value: --dbitrate=2000 on a 500/1000 slot sends 500/2000.
    // Zero is rejected.
    if (q.nbitrate || q.dbitrate) {
        ZM_BitrateTypeDef rate = s->bitrate;
        for (const char* text : {q.nbitrate, q.dbitrate}) {
            if (!text)
                continue;
            ZM_BitrateTypeDef b{};
            if (!*text || zmcli_parse_bitrate_pair(text, &b) != 0 || b.nbitrate == 0)
                return step.fail(DaemonConfigError::InvalidBitrate, "ERROR: invalid CAN bitrate\n");
            (text == q.nbitrate ? rate.nbitrate : rate.dbitrate) = b.nbitrate;
        }
        if (apply) {
            if (!step.library(ZM_SetBitrate(s->handle, &rate), "set CAN bitrate"))
                return -1;
            s->bitrate = rate;
        }
    }
    // When applying, a failure partway through leaves the earlier steps on the device and in the
    // slot.
    if (q.termination && apply) {
        if (!step.library(ZM_SetTerminalRegister(s->handle, static_cast<ZM_TerminalResistorTypeDef>(termination)),
                          "set CAN termination"))
            return -1;
        s->termination = termination;
    }
    return 0;
}

int lin_config(DaemonSlot* s, const DaemonLinConfigRequest& q, DaemonConfigResult* r, bool apply) {
    *r = DaemonConfigResult{};
    ConfigStep step{r, apply};
    if (!q.mode && !q.bitrate && !q.pullup && !q.power && !q.lin_version && !q.checksum)
        return step.fail(DaemonConfigError::NoOption, "ERROR: lin config set requires at least one configuration option\n");
    // new_mode starts from the current mode and is parsed against it. The pull-up and power
    // parsers below are given new_mode, so they are checked for the mode being set.
    uint16_t new_mode = static_cast<uint16_t>(s->mode);
    if (q.mode && zmcli_parse_lin_mode(q.mode, static_cast<uint16_t>(s->mode), &new_mode) != 0)
        return step.fail(DaemonConfigError::InvalidMode, "ERROR: invalid LIN mode\n");
    if (q.bitrate) {
        uint16_t bps = 0;
        if (zmcli_parse_lin_bitrate(q.bitrate, &bps) != 0)
            return step.fail(DaemonConfigError::InvalidBitrate,
                             "ERROR: invalid LIN bitrate; expected auto or 1000..20000 bps\n");
        // A parsed 0 is rejected in every mode. The message depends only on whether the target
        // mode is slave.
        if (bps == 0)
            return step.fail(DaemonConfigError::InvalidBitrate,
                             new_mode == ZM_LIN_MODE_SLAVE ? "ERROR: connected VEV LIN firmware does not yet support "
                                                             "safe auto bitrate; use an explicit bitrate\n"
                                                           : "ERROR: auto bitrate is only supported in LIN slave mode\n");
        if (apply) {
            if (!step.library(ZM_SetLinBitrate(s->handle, bps), "set LIN bitrate"))
                return -1;
            s->bitrate.nbitrate = bps;
        }
    }
    if (q.pullup) {
        uint16_t v = 0;
        // "auto" is rejected here, before the parser sees it, with its own message.
        if (strcasecmp(q.pullup, "auto") == 0)
            return step.fail(DaemonConfigError::InvalidPullup, "ERROR: lin config set --pullup must be 1k or off\n");
        if (zmcli_parse_lin_tres(q.pullup, new_mode, &v) != 0)
            return step.fail(DaemonConfigError::InvalidPullup, "ERROR: LIN --pullup must be 1k or off\n");
        if (apply) {
            if (!step.library(ZM_SetTerminalRegister(s->handle, v), "set LIN pull-up"))
                return -1;
            s->termination = v;
        }
    }
    if (q.power) {
        uint16_t v = 0;
        if (strcasecmp(q.power, "auto") == 0)
            return step.fail(DaemonConfigError::InvalidPower, "ERROR: lin config set --power must be on or off\n");
        if (zmcli_parse_lin_voltage(q.power, new_mode, &v) != 0)
            return step.fail(DaemonConfigError::InvalidPower, "ERROR: LIN --power must be on or off\n");
        if (apply) {
            if (!step.library(ZM_SetLinVoltage(s->handle, v), "set LIN power"))
                return -1;
            s->power = v;
        }
    }
    if (q.lin_version || q.checksum) {
        // Both bytes start from the slot's stored values, so setting only the version keeps the
        // checksum, and the other way round.
        ZM_LinProtocolTypeDef proto{};
        proto.raw[0] = s->lin_version;
        proto.raw[1] = s->lin_checksum;
        if (q.lin_version && zmcli_parse_lin_version(q.lin_version, &proto.raw[0]) != 0)
            return step.fail(DaemonConfigError::InvalidProtocol, "ERROR: invalid LIN protocol version\n");
        if (q.checksum && zmcli_parse_lin_checksum(q.checksum, 0, &proto.raw[1]) != 0)
            return step.fail(DaemonConfigError::InvalidProtocol, "ERROR: invalid LIN checksum model\n");
        if (apply) {
            if (!step.library(ZM_SetLinProtocol(s->handle, &proto), "set LIN protocol"))
                return -1;
            s->lin_version = proto.raw[0];
            s->lin_checksum = proto.raw[1];
        }
    }
    // The mode change comes last and only when the mode really differs. Asking for the current
    // mode sends nothing and leaves mode_changed false.
    if (q.mode && new_mode != s->mode && apply) {
        // A master's schedule or a slave's responses must not run on in
        // the other role: the tasks go first.
        if (!step.library(daemon_apply_txtasks(s, nullptr, 0), "clear LIN tasks before mode change"))
            return -1;
        // The schedule flag is cleared once the tasks are gone, even if the mode call after it
        // fails.
        s->lin_schedule_active = 0;
        if (!step.library(ZM_SetLinMode(s->handle, new_mode), "set LIN mode"))
            return -1;
        s->mode = new_mode;
        r->mode_changed = true;
    }
    return 0;
}

} // namespace

int daemon_can_config_check(const DaemonSlot& slot, const DaemonCanConfigRequest& q, DaemonConfigResult* r) {
    // The copy lets the const slot go through the shared code. With apply false no library call is
    // made and nothing is written back.
    DaemonSlot copy = slot;
    return can_config(&copy, q, r, false);
}

int daemon_can_config_set(DaemonSlot* slot, const DaemonCanConfigRequest& q, DaemonConfigResult* r) {
    return can_config(slot, q, r, true);
}

int daemon_lin_config_check(const DaemonSlot& slot, const DaemonLinConfigRequest& q, DaemonConfigResult* r) {
    DaemonSlot copy = slot;
    return lin_config(&copy, q, r, false);
}

int daemon_lin_config_set(DaemonSlot* slot, const DaemonLinConfigRequest& q, DaemonConfigResult* r) {
    return lin_config(slot, q, r, true);
}

void daemon_can_config_command(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    const std::string action = args.size() > 2 ? args[2] : "";
    if (action != "get" && action != "set") {
        zmcli_reply_printf(reply, capacity, "ERROR: can config requires get or set\n");
        return;
    }
    DaemonSlot* s = nullptr;
    int n = 0;
    bool json = false;
    // bus 1 limits this to CAN slots. A failed set replies with the stored error line only.
    // Otherwise, whether get or set, the reply shows the slot's cached settings after the change.
    if (daemon_config_channel(args, 1, &s, &n, &json, reply, capacity) != 0)
        return;
    if (action == "set") {
        DaemonCanConfigRequest q;
        q.mode = daemon_option(args, 3, "mode");
        q.nbitrate = daemon_option(args, 3, "nbitrate");
        q.dbitrate = daemon_option(args, 3, "dbitrate");
        q.termination = daemon_option(args, 3, "termination");
        DaemonConfigResult r;
        if (daemon_can_config_set(s, q, &r) != 0) {
            zmcli_reply_printf(reply, capacity, "%s", r.text.c_str());
            return;
        }
    }
    can_config_reply(*s, n, json, reply, capacity);
}

void daemon_lin_config_command(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    const std::string action = args.size() > 2 ? args[2] : "";
    if (action != "get" && action != "set") {
        zmcli_reply_printf(reply, capacity, "ERROR: lin config requires get or set\n");
        return;
    }
    DaemonSlot* s = nullptr;
    int n = 0;
    bool json = false;
    // The LIN options are read from args[3] on. A get ignores any it finds.
    if (daemon_config_channel(args, 2, &s, &n, &json, reply, capacity) != 0)
        return;
    if (action == "set") {
        DaemonLinConfigRequest q;
        q.mode = daemon_option(args, 3, "mode");
        q.bitrate = daemon_option(args, 3, "bitrate");
        q.pullup = daemon_option(args, 3, "pullup");
        q.power = daemon_option(args, 3, "power");
        q.lin_version = daemon_option(args, 3, "lin-version");
        q.checksum = daemon_option(args, 3, "checksum");
        DaemonConfigResult r;
        if (daemon_lin_config_set(s, q, &r) != 0) {
            zmcli_reply_printf(reply, capacity, "%s", r.text.c_str());
            return;
        }
    }
    lin_config_reply(*s, n, json, reply, capacity);
}

int daemon_channel_stats(int slot, DaemonChannelStats* out) {
    *out = DaemonChannelStats{};
    if (!open_slot(slot))
        return -1;
    const DaemonSlot& s = daemon_slots()[slot];
    // Any bus value other than 2 is reported as 1.
    out->bus = s.bus == 2 ? 2 : 1;
    uint32_t* counters[] = {&out->rx_frames, &out->rx_bytes, &out->tx_frames,
                            &out->tx_bytes,  &out->rx_errors, &out->tx_errors};
    out->hardware_counters = true;
    // Counter ids 1 to 6 fill the counters array in order. Each reply is a little-endian 32-bit
    // word: bytes 10 27 00 00 give 10000.
    for (uint16_t id = 1; id <= 6; id++) {
        uint8_t word[4] = {};
        if (ZM_Control(s.handle, 0xF4, id, s.info.port, word, 4) != ZM_ERROR_OK) {
            out->hardware_counters = false;
            continue;
        }
        *counters[id - 1] = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                            static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
    }
    // If any single read failed, all six are cleared. Partial hardware counts are never reported.
    if (!out->hardware_counters)
        for (uint32_t* c : counters)
            *c = 0;
    out->tx_buffer_bytes = daemon_get_stat(s.handle, 135);
    // bus_status keeps the status call's return code. On LIN, a failed sleep query reads as 0. The
    // function returns 0 whatever these calls return.
    if (out->bus == 2) {
        out->bus_status = ZM_GetLinStatus(s.handle, &out->status);
        if (ZM_GetSleepStatus(s.handle, &out->sleep) != ZM_ERROR_OK)
            out->sleep = 0;
    } else {
        out->bus_status = ZM_GetCanStatus(s.handle, &out->status);
    }
    return 0;
}
