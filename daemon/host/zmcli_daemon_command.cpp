#include "daemon/host/zmcli_daemon_command.h"

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli_json.h"
#include "base/zmcli_text.h"
#include "daemon/core/zmcli_daemon_core.h"
#include "daemon/services/jobs/zmcli_daemon_jobs.h"
#include "commands/modbus/zmcli_modbus.h"
#include "daemon/services/modbus/zmcli_modbus_service.h"
#include "platform/clock.h"
#include "daemon/services/web/zmcli_web_daemon.h"
#include "daemon/services/gateway/zmcli_gateway.h"
#include "daemon/services/socketcand/zmcli_socketcand_service.h"
#include "daemon/services/uds/zmcli_daemon_uds.h"
#include "daemon/services/xcp/zmcli_xcp.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

unsigned g_pid = 0;
long long g_start_ms = 0;

uint64_t now_ms() { return static_cast<uint64_t>(zm::platform::monotonic_ms()); }

const char* const kValueless[] = {"--loop",    "--hardware", "--map-strict", "--ignore-channel", "--ignore-timestamp",
                                  "--verbose", "--decode",   "--ecu",        "--hw",             "--json",
                                  "--help",    "--version",  "--brs",        "--esi",            "--owned-daemon",
                                  "--suppress-positive-response", "--dry-run"};

bool valueless(const std::string& a) {
    for (const char* v : kValueless)
        if (a == v)
            return true;
    return false;
}

int slot_of_selector(const std::string& value) { return value.empty() ? 0 : daemon_resolve_ch(value.c_str()); }

// UTC, milliseconds: "2026-01-31T12:00:00.250Z".
void format_wall_ms(int64_t ms, char* out, std::size_t capacity) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(out, capacity, "%s.%03dZ", base, static_cast<int>(ms % 1000));
}

void daemon_status(bool json, char* reply, std::size_t capacity) {
    long long up_ms = zm::platform::monotonic_ms() - g_start_ms;
    unsigned uptime = static_cast<unsigned>(up_ms < 0 ? 0 : up_ms / 1000);
    DaemonSlot* slots = daemon_slots();
    ZMCLI_ControlArbiter* a = daemon_arbiter();
    int open = daemon_open_slot_count();
    int lost = daemon_lost_slot_count();
    std::string out;
    char line[1024];
    uint64_t now = now_ms();
    if (json) {
        std::snprintf(line, sizeof line,
                      "{\"status\":\"ok\",\"state\":\"running\",\"pid\":%u,\"uptime_seconds\":%u,\"open_channels\":%d,"
                      "\"lost_channels\":%d,\"channels\":[",
                      g_pid, uptime, open, lost);
        out = line;
    } else {
        char lost_text[32] = "";
        if (lost)
            std::snprintf(lost_text, sizeof lost_text, ", %d lost", lost);
        std::snprintf(line, sizeof line, "OK: daemon running, %d channel(s) open%s, pid=%d, uptime=%us\n", open,
                      lost_text, static_cast<int>(g_pid), uptime);
        out = line;
    }
    int logical = 0;
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++) {
        const DaemonSlot& s = slots[i];
        if (!s.open && !s.lost)
            continue;
        logical++;
        char sn[45];
        daemon_slot_serial(s, sn);
        const ZMCLI_ControlChannel& c = a->channels[i];
        uint64_t until = c.owner == ZMCLI_CONTROL_OWNER_LOCAL ? c.local_expires_ms : a->session.expires_ms;
        uint64_t left = until > now ? until - now : 0;
        // A lost slot shows as such whatever the arbiter holds for it.
        const char* phase = s.lost ? "lost" : zmcli_control_phase_name(static_cast<int>(c.phase));
        char since[40] = "";
        unsigned long long lost_for = 0;
        if (s.lost) {
            format_wall_ms(s.lost_wall_ms, since, sizeof since);
            const long long d = static_cast<long long>(now) - s.lost_at_ms;
            lost_for = d > 0 ? static_cast<unsigned long long>(d) : 0;
        }
        if (json) {
            std::string name, lost_members;
            zmcli_append_json_text(name, sn);
            if (s.lost) {
                lost_members = ",\"lost_since\":\"";
                lost_members += since;
                lost_members += "\",\"lost_since_ms\":" + std::to_string(s.lost_wall_ms) +
                                ",\"lost_for_ms\":" + std::to_string(lost_for) + ",\"lost_reason\":\"";
                zmcli_append_json_text(lost_members, s.lost_reason);
                lost_members += "\"";
            }
            std::snprintf(line, sizeof line,
                          "%s{\"logical\":%d,\"slot\":%d,\"channel\":\"%s/%u\",\"sn\":\"%s\",\"port\":%u,"
                          "\"state\":\"%s\",\"control_owner\":\"%s\",\"control_phase\":\"%s\","
                          "\"control_expires_in_ms\":%llu,\"config_generation\":%llu%s}",
                          logical > 1 ? "," : "", logical, i, name.c_str(), s.info.port, name.c_str(), s.info.port,
                          s.lost ? "lost" : "active", zmcli_control_owner_name(static_cast<int>(c.owner)), phase,
                          static_cast<unsigned long long>(left), static_cast<unsigned long long>(c.config_generation),
                          lost_members.c_str());
        } else if (s.lost) {
            std::snprintf(line, sizeof line,
                          "  ch%d = SN%s/port%d (slot %d, owner=%s, phase=%s, generation=%llu) since %s (%llus): "
                          "%s\n",
                          logical, sn, s.info.port, i, zmcli_control_owner_name(static_cast<int>(c.owner)), phase,
                          static_cast<unsigned long long>(c.config_generation), since, lost_for / 1000,
                          s.lost_reason);
        } else {
            std::snprintf(line, sizeof line, "  ch%d = SN%s/port%d (slot %d, owner=%s, phase=%s, generation=%llu)\n",
                          logical, sn, s.info.port, i, zmcli_control_owner_name(static_cast<int>(c.owner)), phase,
                          static_cast<unsigned long long>(c.config_generation));
        }
        out += line;
    }
    // The services that run inside the daemon.
    const ZMCLI_SocketcandSummary cand = zmcli_socketcand_summary();
    std::string names;
    for (const std::string& n : cand.names) {
        names += names.empty() ? "\"" : ",\"";
        zmcli_append_json_text(names, n.c_str());
        names += "\"";
    }
    if (json && cand.running)
        zmcli_appendf(out, "],\"socketcand\":{\"state\":\"running\",\"bind\":\"%s\",\"port\":%d,\"connections\":%d,"
                           "\"names\":[%s]}}\n",
                      cand.bind.c_str(), cand.port, cand.connections, names.c_str());
    else if (json)
        out += "],\"socketcand\":{\"state\":\"stopped\"}}\n";
    else if (cand.running)
        zmcli_appendf(out, "  socketcand = %s:%d, %d connection(s)\n", cand.bind.c_str(), cand.port, cand.connections);
    zmcli_reply_printf(reply, capacity, "%s", out.c_str());
}

// A command aimed at a lost slot is refused by name: the library would only
// answer with a failure code, and running it standalone instead could take
// the device from under the slot as it comes back.
bool refuse_lost_target(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    for (std::size_t i = 2; i < args.size(); i++) {
        const std::string& a = args[i];
        std::string value;
        if (a.rfind("--channel=", 0) == 0)
            value = a.substr(10);
        else if (a.rfind("--src=", 0) == 0 || a.rfind("--dst=", 0) == 0)
            value = a.substr(6);
        else
            continue;
        // Lists ("a,b") name each channel.
        std::size_t pos = 0;
        for (;;) {
            std::size_t comma = value.find(',', pos);
            std::string e = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            std::size_t b = e.find_first_not_of(" \t"), z = e.find_last_not_of(" \t");
            e = b == std::string::npos ? std::string() : e.substr(b, z - b + 1);
            int slot = slot_of_selector(e);
            if (slot >= 0 && daemon_slots()[slot].lost) {
                daemon_lost_slot_error(slot, reply, capacity);
                return true;
            }
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
    }
    return false;
}

void claim_release(const std::vector<std::string>& args, bool json, char* reply, std::size_t capacity) {
    const std::string& action = args[1];
    bool claim = action == "claim";
    const std::string* list = nullptr;
    const char* timeout_text = nullptr;
    for (std::size_t i = 2; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a.rfind("--channel=", 0) == 0)
            list = &a;
        else if (a.rfind("--timeout=", 0) == 0)
            timeout_text = a.c_str() + 10;
        else if (a != "--format=json" && a != "--format=jsonl") {
            zmcli_reply_printf(reply, capacity, "ERROR: unknown channel %s option '%s'\n", action.c_str(), a.c_str());
            return;
        }
    }
    if (args.size() < 3) {
        zmcli_reply_printf(reply, capacity, "ERROR: %s\n", "invalid channel list");
        return;
    }
    uint32_t timeout = 300000;
    if (timeout_text) {
        if (!claim) {
            zmcli_reply_printf(reply, capacity, "ERROR: --timeout is valid only for channel claim\n");
            return;
        }
        char* end = nullptr;
        unsigned long v = std::strtoul(timeout_text, &end, 10);
        if (!*timeout_text || *end || !std::isdigit(static_cast<unsigned char>(timeout_text[0])) || v < 1000 ||
            v > 86400000) {
            zmcli_reply_printf(reply, capacity, "ERROR: --timeout must be 1000..86400000 ms\n");
            return;
        }
        timeout = static_cast<uint32_t>(v);
    }
    std::string text = list ? list->substr(10) : std::string();
    if (text.empty() || text.size() > 1023) {
        zmcli_reply_printf(reply, capacity, "ERROR: %s\n", "invalid channel list");
        return;
    }
    int slots[ZMCLI_CONTROL_SLOTS];
    int count = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t comma = text.find(',', pos);
        std::string e = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        std::size_t b = e.find_first_not_of(" \t"), z = e.find_last_not_of(" \t");
        e = b == std::string::npos ? std::string() : e.substr(b, z - b + 1);
        if (e.empty() || count == ZMCLI_CONTROL_SLOTS) {
            zmcli_reply_printf(reply, capacity, "ERROR: %s\n", "invalid or excessive channel list");
            return;
        }
        int slot = daemon_resolve_ch(e.c_str());
        // A claim needs a working channel; a claim on a lost one can still be given back.
        if (slot >= 0 && daemon_slots()[slot].lost && claim) {
            daemon_lost_slot_error(slot, reply, capacity);
            return;
        }
        if (slot < 0 || (!daemon_slots()[slot].open && !daemon_slots()[slot].lost)) {
            std::string why = "channel '" + e + "' is not open";
            zmcli_reply_printf(reply, capacity, "ERROR: %s\n", why.c_str());
            return;
        }
        slots[count++] = slot;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    ZMCLI_ControlArbiter* a = daemon_arbiter();
    zmcli_control_expire_local(a, now_ms());
    int failing = -1;
    int result = claim ? zmcli_control_claim_local(a, slots, count, now_ms(), timeout, &failing)
                       : zmcli_control_release_local(a, slots, count, &failing);
    if (result != ZMCLI_CONTROL_OK) {
        if (failing >= 0)
            zmcli_reply_printf(reply, capacity, "ERROR: channel %s failed: %s at slot %d\n", action.c_str(),
                         zmcli_control_result_name(result), failing);
        else
            zmcli_reply_printf(reply, capacity, "ERROR: channel %s failed: %s\n", action.c_str(),
                         zmcli_control_result_name(result));
        return;
    }
    if (json) {
        std::string list_out;
        for (int i = 0; i < count; i++)
            list_out += (i ? "," : "") + std::to_string(slots[i]);
        zmcli_reply_printf(reply, capacity,
                     "{\"status\":\"ok\",\"action\":\"channel_%s\",\"owner\":\"%s\",\"timeout_ms\":%u,\"channels\":[%s]}\n",
                     action.c_str(), claim ? "local" : "none", claim ? timeout : 0, list_out.c_str());
    } else {
        zmcli_reply_printf(reply, capacity, "OK: %s %d channel(s)%s\n", claim ? "claimed" : "released", count,
                     claim ? " for local control" : "");
    }
}

// ---- the command table ----------------------------------------------------

// Per-command flags, in the manner of a git-style command table.
enum : unsigned {
    CMD_UNGUARDED = 1,    // no local-control check (daemon, claim/release)
    CMD_LOST_OK = 2,      // runs on a lost slot (close, release)
    CMD_CONCURRENT = 4,   // served off the main loop (see daemon_command_route)
};

struct CommandContext {
    std::vector<std::string>& args;
    std::vector<char*>& argv;
    bool json;
    bool locked;
    char* reply;
    std::size_t capacity;
    const char* request = nullptr; // the raw request, for what only some commands read
};

// false: not handled after all; the command continues as unknown.
using CommandHandler = bool (*)(CommandContext& c);

struct DaemonCommand {
    const char* category;
    const char* action;      // null: any action
    const char* sub_action;  // null: any sub-action
    int op_class;            // 0 shared read, 1 shared bus write, 2 needs local control
    unsigned flags;
    CommandHandler handler;  // null: classified, not served by this daemon (yet)
};

bool cmd_daemon_status(CommandContext& c) {
    daemon_status(c.json, c.reply, c.capacity);
    return true;
}
bool cmd_daemon_stop(CommandContext& c) {
    // The gateway's worker uses the slots: it ends (and its session is
    // released) before they close.
    zmcli_gateway_shutdown();
    // Only the request: streams end at their next pass, and the orderly exit
    // joins the Web service outside the command lock.
    zmcli_web_request_stop();
    // socketcand clients close now; the orderly exit joins the service.
    zmcli_socketcand_request_stop();
    daemon_traffic_stop_all();
    // Jobs end (files finished, threads joined) before their slots close.
    daemon_stop_all_jobs();
    zmcli_xcp_shutdown();
    daemon_close_all_slots();
    daemon_set_stop_requested(true);
    zmcli_reply_printf(c.reply, c.capacity, c.json ? "{\"status\":\"ok\",\"state\":\"stopping\"}\n" : "OK: stopped\n");
    return true;
}
bool cmd_daemon_restart(CommandContext& c) {
    if (zmcli_gateway_is_active()) {
        zmcli_reply_printf(c.reply, c.capacity, "ERROR: stop the gateway before restarting the daemon\n");
        return true;
    }
    // The jobs end with the channels they use; the reply names them, since
    // they do not come back by themselves.
    std::vector<std::string> ended = daemon_running_jobs();
    // So do socketcand's clients: their cursors and transmit tasks are on the
    // slots being reopened.
    if (zmcli_socketcand_summary().running) {
        zmcli_socketcand_request_stop();
        ended.push_back("socketcand");
    }
    daemon_stop_all_jobs();
    zmcli_xcp_shutdown();
    int failed = daemon_restart_slots();
    std::string text, list;
    for (const std::string& e : ended) {
        text += (text.empty() ? "; ended: " : ", ") + e;
        list += list.empty() ? "\"" : ",\"";
        zmcli_append_json_text(list, e.c_str());
        list += "\"";
    }
    if (failed)
        zmcli_reply_printf(c.reply, c.capacity, "ERROR: daemon restart failed to reopen %d channel(s)%s\n", failed,
                           text.c_str());
    else if (c.json && !list.empty())
        zmcli_reply_printf(c.reply, c.capacity, "{\"status\":\"ok\",\"state\":\"restarted\",\"ended_jobs\":[%s]}\n",
                           list.c_str());
    else if (c.json)
        zmcli_reply_printf(c.reply, c.capacity, "{\"status\":\"ok\",\"state\":\"restarted\"}\n");
    else
        zmcli_reply_printf(c.reply, c.capacity, "OK: restarted%s\n", text.c_str());
    return true;
}
bool cmd_claim_release(CommandContext& c) {
    claim_release(c.args, c.json, c.reply, c.capacity);
    return true;
}
bool cmd_channel_open(CommandContext& c) {
    for (const std::string& a : c.args)
        if (a.rfind("--channel=", 0) == 0 && zmcli_gateway_refuses_channel_open(a.c_str() + 10, c.reply, c.capacity))
            return true;
    daemon_channel_open_command(static_cast<int>(c.argv.size()), c.argv.data(), c.json, c.reply, c.capacity);
    // Opened (or found open) by the user: no capture closes it on its way out.
    for (const std::string& a : c.args)
        if (a.rfind("--channel=", 0) == 0) {
            const int slot = slot_of_selector(a.substr(10));
            if (slot >= 0 && daemon_slots()[slot].open)
                daemon_recv_keep_open(slot);
        }
    return true;
}
bool cmd_channel_close(CommandContext& c) {
    daemon_channel_close_command(static_cast<int>(c.argv.size()), c.argv.data(), c.json, c.reply, c.capacity);
    return true;
}
bool cmd_message_send(CommandContext& c) {
    daemon_message_send_command(c.args, c.json, c.locked, c.reply, c.capacity);
    return true;
}
bool cmd_message_recv(CommandContext& c) {
    daemon_message_recv_command(c.args, c.locked, c.reply, c.capacity);
    return true;
}
bool cmd_isotp(CommandContext& c) { return daemon_isotp_command(c.args, c.locked, c.reply, c.capacity); }
bool cmd_txtask(CommandContext& c) {
    daemon_txtask_command(c.args, c.locked, c.reply, c.capacity);
    return true;
}
bool cmd_route(CommandContext& c) {
    daemon_route_command(c.args, c.reply, c.capacity);
    return true;
}
bool cmd_lin_response(CommandContext& c) {
    daemon_lin_response_command(c.args, c.locked, c.reply, c.capacity);
    return true;
}
// The project directory and time budget of a structured request (empty and
// 0 when it names none).
void request_meta(const char* request, std::string* project, long long* budget_ms) {
    project->clear();
    *budget_ms = 0;
    if (request == nullptr || request[0] != '{')
        return;
    ZMCLI_JsonToken tokens[512];
    int n = zmcli_json_parse(request, tokens, 512);
    if (n < 1 || tokens[0].type != ZMCLI_JSON_OBJECT)
        return;
    int proj = zmcli_json_object_get(request, tokens, 0, "project");
    if (proj >= 0) {
        char p[1024];
        if (zmcli_json_string(request, &tokens[proj], p, sizeof p) == 0)
            *project = p;
    }
    int budget = zmcli_json_object_get(request, tokens, 0, "budget_ms");
    int32_t v = 0;
    if (budget >= 0 && zmcli_json_integer(request, &tokens[budget], &v) == 0 && v > 0)
        *budget_ms = v;
}

int modbus_client_gone(void*) { return daemon_request_client_gone() ? 1 : 0; }

// Modbus commands run off the main loop under their endpoint's lock only.
// The client waits for the budget it sent; a request that could end after
// that is never sent (the margin covers the reply's way back).
bool cmd_modbus(CommandContext& c) {
    const std::size_t n = c.args.size();
    if (n < 2)
        return zmcli_reply_printf(c.reply, c.capacity, "ERROR: modbus requires an action\n"), true;
    const std::string& act = c.args[1];
    const bool has_sub = act == "file-record" || act == "fifo" || act == "resource" || act == "command" ||
                         act == "poll" || act == "value";
    std::string project;
    long long budget = 0;
    request_meta(c.request, &project, &budget);
    zmcli_modbus_set_empty_project_global(1);
    const long long deadline = budget > 0 ? static_cast<long long>(now_ms()) + budget - 1000 : 0;
    const bool sub = has_sub && n >= 3;
    const int skip = sub ? 3 : 2;
    int rc = zmcli_modbus_service_command_limited(act.c_str(), sub ? c.args[2].c_str() : nullptr,
                                                  static_cast<int>(n) - skip, c.argv.data() + skip, c.json ? 1 : 0,
                                                  project.empty() ? nullptr : project.c_str(), c.reply, c.capacity,
                                                  deadline > 0 ? deadline : 0, modbus_client_gone, nullptr);
    if (rc != 0 && daemon_request_client_gone()) {
        std::fprintf(stderr, "daemon: modbus %s ended: client hung up, no further request sent\n", act.c_str());
        std::fflush(stderr);
    }
    return true;
}

bool cmd_gateway(CommandContext& c) {
    zmcli_gateway_daemon_command(daemon_slots(), static_cast<int>(c.argv.size()) - 1, c.argv.data() + 1, c.reply,
                                 c.capacity);
    return true;
}
bool cmd_socketcand(CommandContext& c) {
    zmcli_socketcand_daemon_command(c.args, c.json, c.reply, c.capacity);
    return true;
}
bool cmd_web(CommandContext& c) {
    daemon_web_command(c.args, c.json, c.reply, c.capacity);
    return true;
}
bool cmd_lin_schedule(CommandContext& c) {
    daemon_lin_schedule_command(c.args, c.reply, c.capacity);
    return true;
}
// Channel and bus configuration (daemon_config).
using ConfigHandler = void (*)(const std::vector<std::string>&, char*, std::size_t);
template <ConfigHandler H>
bool cmd_config(CommandContext& c) {
    H(c.args, c.reply, c.capacity);
    return true;
}
bool cmd_channel_power(CommandContext& c) {
    daemon_channel_power_command(c.args, c.locked, c.reply, c.capacity);
    return true;
}

bool cmd_uds(CommandContext& c) { return daemon_uds_command(c.args, c.locked, c.reply, c.capacity); }

// The channel and the UDS route are read under the command lock; the XCP
// exchanges run after it is given up, under the XCP lock only.
bool cmd_xcp(CommandContext& c) {
    zmcli_xcp_run(static_cast<int>(c.argv.size()), c.argv.data(), c.json ? 1 : 0, c.locked, c.reply, c.capacity,
                  c.locked ? nullptr : daemon_request_client_gone);
    return true;
}

bool cmd_logging(CommandContext& c) {
    daemon_logging_command(c.args, c.json, c.reply, c.capacity);
    return true;
}
bool cmd_replay(CommandContext& c) {
    daemon_replay_command(c.args, c.json, c.reply, c.capacity);
    return true;
}

// Most specific rows first: a lookup takes the first row that matches.
const DaemonCommand kCommands[] = {
    {"daemon", "status", nullptr, 0, CMD_UNGUARDED, cmd_daemon_status},
    {"daemon", "stop", nullptr, 2, CMD_UNGUARDED, cmd_daemon_stop},
    {"daemon", "restart", nullptr, 2, CMD_UNGUARDED, cmd_daemon_restart},
    {"daemon", nullptr, nullptr, 2, CMD_UNGUARDED, nullptr},
    {"channel", "claim", nullptr, 2, CMD_UNGUARDED, cmd_claim_release},
    {"channel", "release", nullptr, 2, CMD_UNGUARDED | CMD_LOST_OK, cmd_claim_release},
    {"channel", "open", nullptr, 2, 0, cmd_channel_open},
    {"channel", "close", nullptr, 2, CMD_LOST_OK, cmd_channel_close},
    {"channel", "info", nullptr, 0, 0, cmd_config<daemon_channel_info_command>},
    {"channel", "status", nullptr, 0, 0, cmd_config<daemon_channel_status_command>},
    {"channel", "config", nullptr, 0, 0, cmd_config<daemon_channel_config_command>},
    {"channel", "recover", nullptr, 2, 0, cmd_config<daemon_channel_recover_command>},
    {"channel", "clear", nullptr, 2, 0, cmd_config<daemon_channel_clear_command>},
    {"channel", "reset-defaults", nullptr, 2, 0, cmd_config<daemon_channel_reset_defaults_command>},
    // A daemon-wide switch: no channel of its own to control.
    {"channel", "auto-recover", "on", 1, 0, cmd_config<daemon_channel_auto_recover_command>},
    {"channel", "auto-recover", "off", 1, 0, cmd_config<daemon_channel_auto_recover_command>},
    {"channel", "auto-recover", nullptr, 0, 0, cmd_config<daemon_channel_auto_recover_command>},
    {"channel", "power", "status", 0, 0, cmd_channel_power},
    // The off period (up to 60 s) runs off the main loop without the lock.
    {"channel", "power", "cycle", 2, CMD_CONCURRENT, cmd_channel_power},
    {"channel", "power", nullptr, 2, 0, cmd_channel_power},
    {"message", "send", nullptr, 1, 0, cmd_message_send},
    {"message", "recv", nullptr, 0, CMD_CONCURRENT, cmd_message_recv},
    {"message", nullptr, nullptr, 0, 0, nullptr},
    {"isotp", "send", nullptr, 2, CMD_CONCURRENT, cmd_isotp},
    {"isotp", "recv", nullptr, 2, CMD_CONCURRENT, cmd_isotp},
    // Runs until its count or its client ends it: off the main loop.
    {"isotp", "ecu-sim", nullptr, 2, CMD_CONCURRENT, cmd_isotp},
    {"isotp", nullptr, nullptr, 2, 0, cmd_isotp},
    {"logging", "start", nullptr, 0, 0, cmd_logging},
    {"logging", "stop", nullptr, 0, 0, cmd_logging},
    {"logging", "status", nullptr, 0, 0, cmd_logging},
    {"logging", nullptr, nullptr, 0, 0, nullptr},
    {"can", "config", "get", 0, 0, cmd_config<daemon_can_config_command>},
    {"can", "config", nullptr, 2, 0, cmd_config<daemon_can_config_command>},
    {"lin", "config", "get", 0, 0, cmd_config<daemon_lin_config_command>},
    {"lin", "config", nullptr, 2, 0, cmd_config<daemon_lin_config_command>},
    {"lin", "response", "get", 0, 0, cmd_lin_response},
    {"lin", "response", "list", 0, 0, cmd_lin_response},
    // Arming slave responses takes a write per response and a pause: off
    // the main loop, giving up the command lock in between.
    {"lin", "response", "set", 2, CMD_CONCURRENT, cmd_lin_response},
    {"lin", "response", "remove", 2, CMD_CONCURRENT, cmd_lin_response},
    {"lin", "response", nullptr, 2, 0, cmd_lin_response},
    {"lin", "schedule", "list", 0, 0, cmd_lin_schedule},
    {"lin", "schedule", "show", 0, 0, cmd_lin_schedule},
    {"lin", "schedule", "status", 0, 0, nullptr},
    {"lin", "schedule", nullptr, 2, 0, cmd_lin_schedule},
    {"txtask", "list", nullptr, 0, 0, cmd_txtask},
    {"txtask", "add", nullptr, 2, CMD_CONCURRENT, cmd_txtask},
    {"txtask", nullptr, nullptr, 2, 0, cmd_txtask},
    {"route", "list", nullptr, 0, 0, cmd_route},
    {"route", nullptr, nullptr, 2, 0, cmd_route},
    {"replay", "start", nullptr, 2, 0, cmd_replay},
    // Stopping is never refused for want of control.
    {"replay", "stop", nullptr, 0, 0, cmd_replay},
    {"replay", "status", nullptr, 0, 0, cmd_replay},
    {"uds", "config", "get", 0, 0, cmd_uds},
    {"uds", "config", "set", 2, 0, cmd_uds},
    // Exchanges (up to 30 s with response-pending answers) run off the main
    // loop; the command lock is held only for the session and the slot.
    {"uds", "request", nullptr, 2, CMD_CONCURRENT, cmd_uds},
    {"uds", "unlock", nullptr, 2, CMD_CONCURRENT, cmd_uds},
    {"uds", "dtc", nullptr, 2, CMD_CONCURRENT, cmd_uds},
    {"uds", "present", "send", 2, CMD_CONCURRENT, cmd_uds},
    {"uds", "present", "start", 2, 0, cmd_uds},
    // Stopping is never refused for want of control.
    {"uds", "present", "stop", 0, 0, cmd_uds},
    {"uds", "present", "status", 0, 0, cmd_uds},
    // Every XCP command waits on the XCP lock (a DAQ receive may hold it
    // between its samples): off the main loop, the command lock held only
    // for the slot and the guard.
    {"xcp", "config", "get", 0, CMD_CONCURRENT, cmd_xcp},
    {"xcp", "daq", "status", 0, CMD_CONCURRENT, cmd_xcp},
    {"xcp", nullptr, nullptr, 2, CMD_CONCURRENT, cmd_xcp},
    // web stop joins client threads whose hooks wait for the command lock:
    // it runs off the main loop, without the lock.
    {"web", "stop", nullptr, 0, CMD_UNGUARDED | CMD_CONCURRENT, cmd_web},
    {"web", nullptr, nullptr, 0, CMD_UNGUARDED, cmd_web},
    {"gateway", nullptr, nullptr, 0, CMD_UNGUARDED, cmd_gateway},
    // Start and stop wait for the service's threads, whose clients take the
    // command lock between their exchanges: off the main loop.
    {"socketcand", nullptr, nullptr, 0, CMD_UNGUARDED | CMD_CONCURRENT, cmd_socketcand},
    // Modbus peers are no channels: no control check; each command waits for
    // its own endpoint only.
    {"modbus", nullptr, nullptr, 0, CMD_UNGUARDED | CMD_LOST_OK | CMD_CONCURRENT, cmd_modbus},
};

const DaemonCommand* find_command(const std::vector<std::string>& args) {
    if (args.empty())
        return nullptr;
    const std::string& c = args[0];
    const char* a = args.size() > 1 ? args[1].c_str() : "";
    const char* s = args.size() > 2 ? args[2].c_str() : "";
    for (const DaemonCommand& row : kCommands) {
        if (c != row.category || (row.action && std::strcmp(a, row.action) != 0) ||
            (row.sub_action && std::strcmp(s, row.sub_action) != 0))
            continue;
        return &row;
    }
    return nullptr;
}

// A multi-frame send (count above 1) runs off the main loop like a capture.
bool send_is_series(const std::vector<std::string>& args) {
    long count = 1;
    for (std::size_t i = 2; i < args.size(); i++)
        if (args[i].rfind("--count=", 0) == 0)
            count = std::strtol(args[i].c_str() + 8, nullptr, 10);
    return count > 1;
}

} // namespace

int daemon_local_operation(const std::vector<std::string>& args) {
    if (args.empty())
        return -1;
    const DaemonCommand* row = find_command(args);
    return row ? row->op_class : 2;
}

std::vector<int> daemon_collect_command_slots(const std::vector<std::string>& args) {
    std::vector<int> slots;
    for (std::size_t i = 2; i < args.size() && slots.size() < 32; i++) {
        const std::string& a = args[i];
        std::string value;
        if (a.rfind("--channel=", 0) == 0)
            value = a.substr(10);
        else if (a.rfind("--src=", 0) == 0 || a.rfind("--dst=", 0) == 0)
            value = a.substr(6);
        else
            continue;
        int slot = slot_of_selector(value);
        if (slot < 0)
            continue;
        bool dup = false;
        for (int s : slots)
            dup |= s == slot;
        if (!dup)
            slots.push_back(slot);
    }
    // A uds command without --channel works on the session's slot only.
    if (slots.empty() && !args.empty() && args[0] == "uds") {
        const int slot = daemon_uds_default_slot(args);
        if (slot >= 0 && slot < ZMCLI_DAEMON_SLOTS && daemon_slots()[slot].open)
            slots.push_back(slot);
        return slots;
    }
    // An xcp command without --channel works on the endpoint's slot.
    if (slots.empty() && !args.empty() && args[0] == "xcp") {
        const int slot = zmcli_xcp_configured_slot();
        if (slot >= 0 && slot < ZMCLI_DAEMON_SLOTS && daemon_slots()[slot].open) {
            slots.push_back(slot);
            return slots;
        }
    }
    if (slots.empty())
        for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
            if (daemon_slots()[i].open)
                slots.push_back(i);
    return slots;
}

namespace {

bool guard_local_control(const std::vector<std::string>& args, int op_class, char* reply, std::size_t capacity) {
    if (op_class != 2)
        return true;
    ZMCLI_ControlArbiter* a = daemon_arbiter();
    zmcli_control_expire_local(a, now_ms());
    std::vector<int> targets;
    if (args.size() >= 2 && args[0] == "channel" && args[1] == "open") {
        std::string sel;
        for (std::size_t i = 2; i < args.size(); i++)
            if (args[i].rfind("--channel=", 0) == 0)
                sel = args[i].substr(10);
        int slot = slot_of_selector(sel);
        if (slot >= 0)
            targets.push_back(slot);
    } else {
        targets = daemon_collect_command_slots(args);
    }
    for (int slot : targets) {
        // Only closing reaches here for a lost slot (every other command on
        // it is refused before): the disconnected phase does not stand in
        // its way, a remote owner does.
        if (daemon_slots()[slot].lost && a->channels[slot].owner != ZMCLI_CONTROL_OWNER_REMOTE)
            continue;
        if (zmcli_control_check(a, slot, ZMCLI_CONTROL_REQUESTER_LOCAL, nullptr, ZMCLI_CONTROL_ACCESS_WRITE) !=
            ZMCLI_CONTROL_OK) {
            const ZMCLI_ControlChannel& c = a->channels[slot];
            zmcli_reply_printf(reply, capacity, "ERROR: channel %d control is busy (owner=%s, phase=%s)\n", slot,
                         zmcli_control_owner_name(static_cast<int>(c.owner)),
                         zmcli_control_phase_name(static_cast<int>(c.phase)));
            return false;
        }
    }
    return true;
}

void commit_local_result(const std::vector<std::string>& args, int op_class, const char* reply) {
    if (std::strncmp(reply, "ERROR:", 6) == 0 || op_class != 2)
        return;
    for (int slot : daemon_collect_command_slots(args))
        zmcli_control_commit_configuration(daemon_arbiter(), slot);
}

} // namespace

bool daemon_guard_local_control(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    return guard_local_control(args, daemon_local_operation(args), reply, capacity);
}

void daemon_commit_local_result(const std::vector<std::string>& args, const char* reply) {
    commit_local_result(args, daemon_local_operation(args), reply);
}

std::vector<std::string> daemon_normalize_options(const std::vector<std::string>& in) {
    std::vector<std::string> out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < in.size() && out.size() < 128; i++) {
        const std::string& a = in[i];
        if (a.rfind("--", 0) == 0 && a.find('=') == std::string::npos && !valueless(a) && i + 1 < in.size() &&
            in[i + 1].rfind("-", 0) != 0) {
            std::size_t need = a.size() + 1 + in[i + 1].size() + 1;
            if (used + need <= 65534) {
                used += need;
                out.push_back(a + "=" + in[i + 1]);
                i++;
                continue;
            }
        }
        out.push_back(a);
    }
    return out;
}

void daemon_state_init(unsigned pid, long long start_ms) {
    g_pid = pid;
    g_start_ms = start_ms;
    daemon_set_stop_requested(false);
    daemon_traffic_reset();
    daemon_jobs_reset();
    daemon_uds_reset();
    zmcli_xcp_reset();
}


int daemon_parse_ipc_request(const char* request, std::vector<std::string>* args, std::string* project) {
    if (!request || !args)
        return -1;
    args->clear();
    if (project)
        project->clear();
    // Filled by the parser as far as it goes; nothing reads past what it used.
    ZMCLI_JsonToken tokens[512];
    int n = zmcli_json_parse(request, tokens, 512);
    if (n < 1 || tokens[0].type != ZMCLI_JSON_OBJECT)
        return -1;
    int protocol = zmcli_json_object_get(request, tokens, 0, "protocol");
    int version = zmcli_json_object_get(request, tokens, 0, "version");
    int format = zmcli_json_object_get(request, tokens, 0, "format");
    int argv = zmcli_json_object_get(request, tokens, 0, "argv");
    if (protocol < 0 || version < 0 || format < 0 || argv < 0)
        return -1;
    char text[32];
    if (zmcli_json_string(request, &tokens[protocol], text, sizeof text) != 0 || std::strcmp(text, "zmcli-ipc") != 0)
        return -1;
    int32_t v = 0;
    if (zmcli_json_integer(request, &tokens[version], &v) != 0 || v != 1)
        return -1;
    char fmt[16];
    if (zmcli_json_string(request, &tokens[format], fmt, sizeof fmt) != 0)
        return -1;
    if (std::strcmp(fmt, "text") != 0 && std::strcmp(fmt, "json") != 0 && std::strcmp(fmt, "jsonl") != 0 &&
        std::strcmp(fmt, "csv") != 0)
        return -1;
    if (tokens[argv].type != ZMCLI_JSON_ARRAY || tokens[argv].size > 127)
        return -1;
    std::size_t total = 0;
    int element = argv + 1;
    for (int i = 0; i < tokens[argv].size; i++) {
        if (tokens[element].type != ZMCLI_JSON_STRING)
            return -1;
        // Unescaping never lengthens a string: its quoted form bounds it.
        // One argument holds 65,535 bytes at most, as do all together.
        const std::size_t quoted = static_cast<std::size_t>(tokens[element].end - tokens[element].start);
        std::string word(std::min<std::size_t>(quoted, 65535) + 1, '\0');
        if (zmcli_json_string(request, &tokens[element], word.data(), word.size()) != 0)
            return -1;
        word.resize(std::strlen(word.c_str()));
        total += word.size() + 1;
        if (total > 65536)
            return -1;
        args->push_back(std::move(word));
        element = zmcli_json_next(tokens, element);
    }
    int proj = zmcli_json_object_get(request, tokens, 0, "project");
    if (proj >= 0) {
        char p[1024];
        if (zmcli_json_string(request, &tokens[proj], p, sizeof p) != 0)
            return -1;
        if (project)
            *project = p;
    }
    if (std::strcmp(fmt, "text") != 0)
        args->push_back(std::string("--format=") + fmt);
    return static_cast<int>(args->size());
}

std::vector<std::string> daemon_tokenize_request(const char* request) {
    std::vector<std::string> words;
    if (!request)
        return words;
    std::string copy(request, strnlen(request, 2047));
    std::size_t i = 0;
    auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < copy.size() && words.size() < 128) {
        while (i < copy.size() && sep(copy[i]))
            i++;
        if (i >= copy.size())
            break;
        std::string word;
        if (copy[i] == '"') {
            std::size_t close = copy.find('"', i + 1);
            word = copy.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
            i = close == std::string::npos ? copy.size() : close + 1;
        } else {
            while (i < copy.size() && !sep(copy[i]))
                word += copy[i++];
        }
        words.push_back(word);
    }
    return words;
}

namespace {

// Tokenised, normalised arguments of a request; false with the reply set
// when the request is not usable.
bool request_args(const char* request, std::vector<std::string>* args, char* reply, std::size_t capacity) {
    std::vector<std::string> raw;
    if (request && request[0] == '{') {
        if (daemon_parse_ipc_request(request, &raw, nullptr) < 0) {
            zmcli_reply_printf(reply, capacity, "ERROR: invalid or unsupported structured IPC request\n");
            return false;
        }
    } else {
        raw = daemon_tokenize_request(request);
    }
    if (raw.empty()) {
        zmcli_reply_printf(reply, capacity, "OK\n");
        return false;
    }
    *args = daemon_normalize_options(raw);
    return true;
}

// In JSON mode every reply is a JSON document: a handler that answered with
// text lines ("OK: txtask added") has them carried in one. Errors stay
// "ERROR:" lines here; the accept loop turns them into the error document.
void reply_as_json(char* reply, std::size_t capacity) {
    // Lines for a streaming client (0x1F) are already in their final form.
    if (reply[0] == '\0' || reply[0] == '{' || reply[0] == '\x1f' || std::strncmp(reply, "ERROR:", 6) == 0)
        return;
    std::string text(reply);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // The message: the "OK:" line when there is one, else the first line.
    const std::size_t eol = text.find('\n');
    std::string first = text.substr(0, eol);
    const std::size_t ok = text.rfind("OK: ", 0) == 0 ? 0 : text.find("\nOK: ");
    if (ok != std::string::npos) {
        const std::size_t from = ok == 0 ? 4 : ok + 5;
        first = text.substr(from, text.find('\n', from) - from);
    }
    ZMCLI_JsonWriter w;
    if (zmcli_json_writer_init(&w, 256, capacity - 1) != 0)
        return;
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"message\":");
    zmcli_json_writer_string(&w, first.c_str());
    if (eol != std::string::npos) {
        zmcli_json_writer_raw(&w, ",\"output\":");
        zmcli_json_writer_string(&w, text.c_str());
    }
    zmcli_json_writer_raw(&w, "}\n");
    if (zmcli_json_writer_ok(&w))
        std::snprintf(reply, capacity, "%s", zmcli_json_writer_data(&w));
    zmcli_json_writer_free(&w);
}

// locked: the caller holds the daemon command lock (the main loop). A
// concurrent thread does not: it takes the lock only for the checks below,
// and its handler takes it again only for slot-table work.
// args: the request's normalised arguments (not empty).
int process_args(const char* request, std::vector<std::string>& args, char* reply, std::size_t capacity,
                 bool locked) {
    bool json = false;
    for (std::size_t i = 2; i < args.size(); i++)
        json |= args[i] == "--format=json" || args[i] == "--format=jsonl";
    const std::string& cat = args[0];
    const DaemonCommand* row = find_command(args);
    if (!row || !row->handler)
        return zmcli_reply_printf(reply, capacity, "ERROR: unknown command '%.200s'\n", cat.c_str());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    {
        std::unique_lock<std::mutex> lk;
        if (!locked)
            lk = std::unique_lock<std::mutex>(daemon_command_mutex());
        zmcli_control_expire_local(daemon_arbiter(), now_ms());
        if (!(row->flags & CMD_LOST_OK) && cat != "daemon" && refuse_lost_target(args, reply, capacity))
            return 0;
        if (!(row->flags & CMD_UNGUARDED) && !guard_local_control(args, row->op_class, reply, capacity))
            return 0;
    }
    CommandContext ctx{args, argv, json, locked, reply, capacity, request};
    if (!row->handler(ctx))
        return zmcli_reply_printf(reply, capacity, "ERROR: unknown command '%.200s'\n", cat.c_str());
    if (json)
        reply_as_json(reply, capacity);
    if (row->op_class == 2 && !(row->flags & CMD_UNGUARDED)) {
        std::unique_lock<std::mutex> lk;
        if (!locked)
            lk = std::unique_lock<std::mutex>(daemon_command_mutex());
        commit_local_result(args, row->op_class, reply);
    }
    return 0;
}

// A structured request whose client reads a streamed reply ("stream":1).
bool request_streams(const char* request) {
    if (request == nullptr || request[0] != '{')
        return false;
    ZMCLI_JsonToken tokens[512];
    if (zmcli_json_parse(request, tokens, 512) < 1 || tokens[0].type != ZMCLI_JSON_OBJECT)
        return false;
    const int at = zmcli_json_object_get(request, tokens, 0, "stream");
    int32_t v = 0;
    return at >= 0 && zmcli_json_integer(request, &tokens[at], &v) == 0 && v == 1;
}

int process_command(const char* request, char* reply, std::size_t capacity, bool locked) {
    if (!reply || capacity == 0)
        return -1;
    reply[0] = '\0';
    std::vector<std::string> args;
    if (!request_args(request, &args, reply, capacity))
        return 0;
    // Off the main loop the command owns its connection until it ends: it
    // may stream. The main loop's replies always go whole.
    if (!locked)
        daemon_set_request_stream(request_streams(request));
    const int rc = process_args(request, args, reply, capacity, locked);
    if (!locked)
        daemon_set_request_stream(false);
    return rc;
}

} // namespace

int daemon_process_command(const char* request, char* reply, std::size_t capacity) {
    return process_command(request, reply, capacity, true);
}

int daemon_process_concurrent_command(const char* request, char* reply, std::size_t capacity) {
    return process_command(request, reply, capacity, false);
}

int daemon_process_routed_command(const char* request, std::vector<std::string>& args, char* reply,
                                  std::size_t capacity) {
    if (args.empty())
        return process_command(request, reply, capacity, true);
    if (!reply || capacity == 0)
        return -1;
    reply[0] = '\0';
    return process_args(request, args, reply, capacity, true);
}

int daemon_command_route(const char* request) {
    std::vector<std::string> args;
    return daemon_command_route(request, &args);
}

int daemon_command_route(const char* request, std::vector<std::string>* parsed) {
    char scratch[256];
    std::vector<std::string>& args = *parsed;
    args.clear();
    if (!request_args(request, &args, scratch, sizeof scratch)) {
        args.clear();
        return ZMCLI_ROUTE_MAIN;
    }
    const DaemonCommand* row = find_command(args);
    if (!row || !row->handler)
        return ZMCLI_ROUTE_MAIN;
    if (args[0] == "message" && args.size() > 1 && args[1] == "recv")
        return ZMCLI_ROUTE_RECEIVE;
    // Up to 1,000 DAQ samples: the receive worker's reply holds them.
    if (args[0] == "xcp" && args.size() > 2 && args[1] == "daq" && args[2] == "receive")
        return ZMCLI_ROUTE_RECEIVE;
    // A CAN task is one table write: a thread of its own would cost more
    // than the write. Only a LIN slave response, armed with a pause, leaves.
    if (args[0] == "txtask" && (row->flags & CMD_CONCURRENT) && !daemon_txtask_add_arms(args))
        return ZMCLI_ROUTE_MAIN;
    if ((row->flags & CMD_CONCURRENT) || (args[0] == "message" && send_is_series(args)))
        return ZMCLI_ROUTE_TRAFFIC;
    return ZMCLI_ROUTE_MAIN;
}
