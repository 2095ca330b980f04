/*
 * Implements the LDF command handlers, which mostly resolve and parse one LIN description file
 * through load_selected, look up a node, frame, signal or schedule by name, and print it as JSON,
 * CSV or aligned text depending on the global output format. The resolver is a replaceable
 * function pointer that defaults to zmcli_ldf_resolve_file, which accepts only an existing regular
 * file whose extension is .ldf. Schedule activation and deactivation also talk to the daemon
 * through daemon_command. Activation checks the whole schedule locally first, then clears the
 * runtime table, adds each entry, and activates it, stopping the partial table if a step after the
 * clear fails. Handlers return 0 on success and 1 after printing an error.
 */
#include "commands/db/zmcli_ldf_commands.h"
#include "base/zmcli_daemon_link.h"
#include "base/zmcli_text.h"

#include "base/zmcli.h"
#include "engines/db/zmcli_dbc_codec.h"
#include "commands/db/zmcli_db_output.h"
#include "engines/db/zmcli_ldf.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using zmdb::LdfFrame;
using zmdb::LdfModel;
using zmdb::LdfNode;
using zmdb::LdfSchedule;
using zmdb::LdfSignal;

namespace {

// Resolver used by load_selected; zmcli_ldf_set_resolver replaces it, and passing null there
// restores the file resolver.
ZMCLI_LdfResolver g_resolver = zmcli_ldf_resolve_file;

// Size of the reply buffer for one daemon exchange; a longer reply is cut, and daemon_command
// forces the last byte to NUL.
constexpr std::size_t kReplyCapacity = 4096;
// Upper bound on entries accepted by schedule activation, matching the "1..64 entries" text of its
// error.
constexpr int kMaxRuntimeEntries = 64;
// Limit on the sum of rounded-up entry delays; for example, delays of 10.2 and 20 ms count as 11 +
// 20 = 31 ms.
constexpr long long kMaxSchedulePeriodMs = 65535;

// Truncating copy through snprintf; it does nothing for a null or zero-sized buffer, so the
// resolver's optional outputs may be absent.
void copy_text(char* out, std::size_t size, const char* text) {
    if (out == nullptr || size == 0) return;
    std::snprintf(out, size, "%s", text);
}

// Options of this family that take a value; in the "--name value" form the
// value word is not a positional name.
const char* const kValueNames[] = {"database", "ldf", "node", "frame", "signal", "schedule", "channel", "type"};
// Handed to zmcli_db_first_positional so that the word after any of these options is skipped when
// looking for a positional name.
constexpr ZMCLI_DbValueOptions kValueOptions{kValueNames, sizeof kValueNames / sizeof kValueNames[0]};

// The value of --<option>, else the first positional word.
const char* selector_option(int argc, char** argv, const char* option) {
    const char* value = zmcli_get_option(argc, argv, option);
    // An explicit --option wins even when a positional word is also present.
    return value != nullptr ? value : zmcli_db_first_positional(argc, argv, kValueOptions);
}

// One resolved and parsed file: the resolved path, the name produced by the resolver, and the
// parsed model.
struct Loaded {
    std::string path;
    std::string name;
    LdfModel model;
};

// The selected file, parsed; prints the error itself.
bool load_selected(int argc, char** argv, Loaded& out) {
    // --database takes precedence over --ldf; with neither, the selector is null, and the default
    // resolver reports that no resource is loaded.
    const char* selector = zmcli_get_option(argc, argv, "database");
    if (selector == nullptr) selector = zmcli_get_option(argc, argv, "ldf");
    char path[4096];
    char name[256];
    char error[512];
    // The resolver fills fixed buffers for path, name and error; a nonzero result means failure,
    // and the error buffer holds the message printed here.
    if (g_resolver(selector, path, sizeof path, name, sizeof name, error, sizeof error) != 0) {
        zmcli_print_error("%s", error);
        return false;
    }
    std::string message;
    if (!zmdb::parse_ldf(path, out.model, message)) {
        // The file is named: the selector may have been a resource name.
        zmcli_print_error("%s: %s", path, message.c_str());
        return false;
    }
    // Path and name are copied only after a successful parse, so a false return leaves them unset.
    out.path = path;
    out.name = name;
    return true;
}

// Escapes the text and wraps it in double quotes, giving a complete JSON string literal.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    zmcli_dbc_append_json_escaped(out, text);
    out += '"';
    return out;
}

// Quoted when it holds ',' or '"': initial values such as {0x32,32} would
// otherwise split the row.
std::string csv_field(const std::string& text) {
    std::string out;
    zmcli_dbc_append_csv_field(out, text);
    return out;
}

// Doubles JSON cannot carry (a file may write "inf") print as null.
// Shortest text that reads back as the same double: 0.1 stays "0.1".
std::string number_text(double v) {
    char buf[64];
    // to_chars writes no terminator; res.ptr marks the end of the written characters. Non-finite
    // values come out as text such as "inf" here, which the CSV and text outputs show as they are.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// Non-finite values (inf, nan) become null; finite ones use the shortest round-trip text.
std::string json_number(double v) {
    return std::isfinite(v) ? number_text(v) : std::string("null");
}

// Identifiers are 0..63 once the model passed its checks.
std::string id_text(const LdfFrame& f) {
    // Two upper-case hex digits: id 60 gives "0x3C", id 5 gives "0x05". Callers check f.id >= 0
    // first and print null or "n/a" for a negative id.
    return zmcli_format("0x%02X", static_cast<unsigned>(f.id));
}

// Used for checksum_name and frame_operation results, where a null pointer becomes JSON null.
std::string quoted_or_null(const char* text) {
    return text != nullptr ? json_string(text) : std::string("null");
}

// Timing fields are added only for the node that has the master role and is also the model's
// master.
std::string node_json(const LdfModel& m, const LdfNode& n) {
    std::string out = "{\"name\":" + json_string(n.name) + ",\"role\":" + json_string(n.role);
    if (n.role == "master" && n.name == m.master)
        out += ",\"time_base_ms\":" + json_number(n.time_base_ms) + ",\"jitter_ms\":" + json_number(n.jitter_ms);
    return out + "}";
}

std::string signal_json(const LdfSignal& s) {
    // An empty publisher becomes JSON null, while the text output labels such a signal
    // "diagnostic".
    std::string out = "{\"name\":" + json_string(s.name) + zmcli_format(",\"size_bits\":%lld", (long long)s.size_bits);
    out += ",\"initial\":" + json_string(s.initial) + ",\"publisher\":";
    out += s.publisher.empty() ? std::string("null") : json_string(s.publisher);
    out += zmcli_format(",\"diagnostic\":%s,\"subscribers\":[", s.diagnostic ? "true" : "false");
    for (std::size_t i = 0; i < s.subscribers.size(); ++i) out += (i > 0 ? "," : "") + json_string(s.subscribers[i]);
    return out + "]}";
}

std::string payload_text(const LdfModel& m, const LdfFrame& f, const char* separator) {
    // The payload is built from the frame's initial signal values into an 8-byte buffer; only the
    // first length bytes, capped at 8, are printed.
    uint8_t payload[8];
    zmdb::frame_initial_payload(m, f, payload);
    std::string out;
    for (int64_t i = 0; i < f.length && i < 8; ++i) {
        // The separator goes between bytes only: bytes 0x12 and 0x0A give "12 0A" with " " (used
        // for display) and "120A" with "" (used for the --data argument).
        if (i > 0) out += separator;
        out += zmcli_format("%02X", payload[i]);
    }
    return out;
}

// The detailed form adds the initial data, each signal's start bit, referenced frames and any
// collision schedule; the list commands use the short form.
std::string frame_json(const LdfModel& m, const LdfFrame& f, bool detailed) {
    std::string out = "{\"name\":" + json_string(f.name) + ",\"type\":" + json_string(f.type) + ",\"id\":";
    out += f.id >= 0 ? "\"" + id_text(f) + "\"" : std::string("null");
    out += ",\"publisher\":" + json_string(f.publisher) + zmcli_format(",\"dlc\":%lld", (long long)f.length);
    out += ",\"checksum\":" + quoted_or_null(zmdb::checksum_name(m, f));
    out += ",\"operation\":" + quoted_or_null(zmdb::frame_operation(m, f));
    if (detailed) {
        out += ",\"initial_data\":" + json_string(payload_text(m, f, " ")) + ",\"signals\":[";
        for (std::size_t i = 0; i < f.signals.size(); ++i)
            out += (i > 0 ? "," : "") + std::string("{\"name\":") + json_string(f.signals[i].signal) +
                   zmcli_format(",\"start_bit\":%lld}", (long long)f.signals[i].start_bit);
        out += "],\"referenced_frames\":[";
        for (std::size_t i = 0; i < f.frames.size(); ++i) out += (i > 0 ? "," : "") + json_string(f.frames[i]);
        out += "]";
        if (!f.collision_schedule.empty()) out += ",\"collision_schedule\":" + json_string(f.collision_schedule);
    }
    return out + "}";
}

// An entry whose command names a frame is reported as kind "frame" with that frame's type, id and
// operation; any other command is reported as "configuration".
std::string schedule_json(const LdfModel& m, const LdfSchedule& s, bool detailed) {
    std::string out = "{\"name\":" + json_string(s.name) + zmcli_format(",\"entry_count\":%zu", s.entries.size());
    if (detailed) {
        out += ",\"entries\":[";
        for (std::size_t i = 0; i < s.entries.size(); ++i) {
            const auto& e = s.entries[i];
            out += zmcli_format("%s{\"index\":%zu,\"command\":", i > 0 ? "," : "", i) + json_string(e.command);
            const LdfFrame* f = zmdb::find_frame(m, e.command);
            if (f != nullptr) {
                out += ",\"kind\":\"frame\",\"delay_ms\":" + json_number(e.delay_ms);
                out += ",\"frame_type\":" + json_string(f->type) + ",\"id\":";
                out += f->id >= 0 ? "\"" + id_text(*f) + "\"" : std::string("null");
                out += ",\"operation\":" + quoted_or_null(zmdb::frame_operation(m, *f));
            } else {
                out += ",\"kind\":\"configuration\",\"delay_ms\":" + json_number(e.delay_ms);
            }
            out += "}";
        }
        out += "]";
    }
    return out + "}";
}


// One exchange with the daemon: an argument vector (never a command text,
// so a channel text with spaces stays one argument), the reply kept for
// messages. False when sending fails or the daemon refuses.
bool daemon_command(const std::vector<std::string>& words, std::string& reply) {
    reply.clear();
    std::vector<char*> argv;
    // The pointers point into the strings in words, which stay alive for the whole send because
    // words is held by reference until return.
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    char buffer[kReplyCapacity];
    buffer[0] = '\0';
    // Send failure: rc -2 takes the IPC error text; any other nonzero result, or empty IPC text,
    // is reported as "daemon not running".
    int rc = zmcli_daemon_link_send_argv(static_cast<int>(argv.size()), argv.data(), ZMCLI_FORMAT_TEXT, buffer,
                                         sizeof buffer);
    if (rc != 0) {
        const char* why = rc == -2 ? zmcli_daemon_link_last_ipc_error() : "";
        reply = *why != '\0' ? why : "daemon not running";
        return false;
    }
    // Guarantees termination when the reply filled the whole buffer.
    buffer[sizeof buffer - 1] = '\0';
    reply = buffer;
    // Refusal is decided on the untrimmed reply, either a text reply starting with "ERROR:" or a
    // JSON reply whose status is error.
    bool refused = reply.compare(0, 6, "ERROR:") == 0 || reply.find("\"status\":\"error\"") != std::string::npos;
    // The reply goes into one of our own error lines: drop its prefix and
    // line end.
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r' || reply.back() == ' ')) reply.pop_back();
    // Only the exact prefix "ERROR: " with its space is removed; a reply such as "ERROR:x" keeps
    // its prefix.
    if (reply.compare(0, 7, "ERROR: ") == 0) reply.erase(0, 7);
    return !refused;
}

// Builds one "--channel=value" word, so the value stays attached to its option even when it holds
// spaces.
std::string channel_word(const char* channel) {
    return std::string("--channel=") + channel;
}

} // namespace

// Null restores the default file resolver, so g_resolver is never null.
void zmcli_ldf_set_resolver(ZMCLI_LdfResolver resolver) {
    g_resolver = resolver != nullptr ? resolver : zmcli_ldf_resolve_file;
}

// Default resolver: the selector is treated as a file path, made absolute with realpath, and
// accepted only when it names a regular file whose extension is ".ldf" in any case and the path
// fits in path_size including its NUL. Returns 0 on success and -1 with an error message
// otherwise.
int zmcli_ldf_resolve_file(const char* selector, char* path, std::size_t path_size, char* name, std::size_t name_size,
                           char* error, std::size_t error_size) {
    if (selector == nullptr || *selector == '\0') {
        copy_text(error, error_size, "no matching database resource is loaded");
        return -1;
    }
    char* full = realpath(selector, nullptr);
    struct stat st;
    bool usable = full != nullptr && stat(full, &st) == 0 && S_ISREG(st.st_mode);
    std::string resolved = full != nullptr ? full : "";
    std::free(full);
    // The extension counts only when the last dot follows the last slash, so "/a.b/file" has no
    // extension.
    std::size_t dot = resolved.rfind('.');
    std::size_t slash = resolved.rfind('/');
    std::string ext = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? resolved.substr(dot)
                                                                                                : std::string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A missing file, another extension, or a path too long for the buffer all give the same
    // message.
    if (!usable || ext != ".ldf" || resolved.size() + 1 > path_size) {
        copy_text(error, error_size, "database resource or file was not found");
        return -1;
    }
    copy_text(path, path_size, resolved.c_str());
    if (name != nullptr && name_size > 0) {
        // The name is the part between the last slash and the last dot, with characters other than
        // letters, digits, '-', '.' and '_' replaced: "/x/My Bus.LDF" gives "My_Bus". Both
        // positions exist here because the path is absolute and the extension was ".ldf".
        std::string stem = resolved.substr(slash + 1, dot - slash - 1);
        for (char& c : stem)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') c = '_';
        // A file named just ".ldf" has an empty stem, so it is named "database".
        if (stem.empty()) stem = "database";
        copy_text(name, name_size, stem.c_str());
    }
    return 0;
}

int zmcli_ldf_info(int argc, char** argv) {
    Loaded db;
    if (!load_selected(argc, argv, db)) return 1;
    const LdfModel& m = db.model;
    // The JSON form carries the language version and a counts object; the text line omits the
    // language version.
    if (zmcli_format_is_json()) {
        zmcli_emit("{\"status\":\"ok\",\"database\":" + json_string(db.name) + ",\"path\":" + json_string(db.path) +
             ",\"protocol_version\":" + json_string(m.protocol_version) +
             ",\"language_version\":" + json_string(m.language_version) + zmcli_format(",\"speed_bps\":%d", m.speed_bps) +
             ",\"master\":" + json_string(m.master) +
             zmcli_format(",\"counts\":{\"nodes\":%zu,\"signals\":%zu,\"frames\":%zu,\"schedules\":%zu}}\n", m.nodes.size(),
                    m.signals.size(), m.frames.size(), m.schedules.size()));
    } else {
        zmcli_emit(zmcli_format("LDF %s: LIN %s, %d bps, master=%s, nodes=%zu, signals=%zu, frames=%zu, schedules=%zu\n",
                    db.name.c_str(), m.protocol_version.c_str(), m.speed_bps, m.master.c_str(), m.nodes.size(),
                    m.signals.size(), m.frames.size(), m.schedules.size()));
    }
    return 0;
}

int zmcli_ldf_node_list(int argc, char** argv) {
    Loaded db;
    if (!load_selected(argc, argv, db)) return 1;
    const LdfModel& m = db.model;
    std::string out;
    if (zmcli_format_is_json()) {
        std::vector<std::string> items;
        for (const LdfNode& n : m.nodes) items.push_back(node_json(m, n));
        out = zmcli_db_json_list("", "nodes", "node", items);
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        out = "name,role,time_base_ms,jitter_ms\n";
        for (const LdfNode& n : m.nodes)
            out += csv_field(n.name) + "," + n.role + "," + number_text(n.time_base_ms) + "," + number_text(n.jitter_ms) + "\n";
    } else {
        // The text list marks only the node that is both a master and the model's master.
        for (const LdfNode& n : m.nodes)
            out += zmcli_format("%-24s %s%s\n", n.name.c_str(), n.role.c_str(),
                          n.role == "master" && n.name == m.master ? " (cluster master)" : "");
    }
    zmcli_emit(out);
    return 0;
}

int zmcli_ldf_node_show(int argc, char** argv) {
    // The node name comes from --node or the first positional word; it is checked before the file
    // is loaded.
    const char* name = selector_option(argc, argv, "node");
    if (name == nullptr || *name == '\0') {
        zmcli_print_error("node name is required");
        return 1;
    }
    Loaded db;
    if (!load_selected(argc, argv, db)) return 1;
    const LdfNode* n = zmdb::find_node(db.model, name);
    if (n == nullptr) {
        zmcli_print_error("LDF node not found: %s", name);
        return 1;
    }
    if (zmcli_format_is_json())
        zmcli_emit("{\"status\":\"ok\",\"node\":" + node_json(db.model, *n) + "}\n");
    else
        zmcli_emit(zmcli_format("%s role=%s time-base=%s ms jitter=%s ms\n", n->name.c_str(), n->role.c_str(),
                    number_text(n->time_base_ms).c_str(), number_text(n->jitter_ms).c_str()));
    return 0;
}

int zmcli_ldf_frame_list(int argc, char** argv) {
    // The type filter is checked against the four frame types before the file is loaded, so a bad
    // type fails without reading any file.
    const char* type = zmcli_get_option(argc, argv, "type");
    if (type != nullptr && std::strcmp(type, "unconditional") != 0 && std::strcmp(type, "diagnostic") != 0 &&
        std::strcmp(type, "sporadic") != 0 && std::strcmp(type, "event-triggered") != 0) {
        zmcli_print_error("invalid LDF frame type: %s", type);
        return 1;
    }
    Loaded db;
    if (!load_selected(argc, argv, db)) return 1;
    const LdfModel& m = db.model;
    std::vector<const LdfFrame*> shown;
    for (const LdfFrame& f : m.frames)
        if (type == nullptr || f.type == type) shown.push_back(&f);
    std::string out;
    if (zmcli_format_is_json()) {
        std::vector<std::string> items;
        for (const LdfFrame* f : shown) items.push_back(frame_json(m, *f, false));
        out = zmcli_db_json_list("", "frames", "frame", items);
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        out = "name,type,id,publisher,dlc,checksum,operation\n";
        for (const LdfFrame* f : shown) {
            const char* checksum = zmdb::checksum_name(m, *f);
            const char* operation = zmdb::frame_operation(m, *f);
            // A missing id, checksum or operation leaves an empty CSV cell.
            out += csv_field(f->name) + "," + f->type + "," + (f->id >= 0 ? id_text(*f) : std::string()) + "," +
                   csv_field(f->publisher) + zmcli_format(",%lld,%s,%s\n", (long long)f->length, checksum ? checksum : "",
                                                    operation ? operation : "");
        }
    } else {
        for (const LdfFrame* f : shown)
            out += zmcli_format("%-24s %-16s %s publisher=%s dlc=%lld\n", f->name.c_str(), f->type.c_str(),
                          f->id >= 0 ? id_text(*f).c_str() : "n/a", f->publisher.c_str(), (long long)f->length);
    }
    zmcli_emit(out);
    return 0;
}

int zmcli_ldf_frame_show(int argc, char** argv) {
    const char* name = selector_option(argc, argv, "frame");
    if (name == nullptr || *name == '\0') {
        zmcli_print_error("frame name is required");
        return 1;
    }
    Loaded db;
    if (!load_selected(argc, argv, db)) return 1;
    const LdfFrame* f = zmdb::find_frame(db.model, name);
    if (f == nullptr) {
        zmcli_print_error("LDF frame not found: %s", name);
        return 1;
    }
    if (zmcli_format_is_json())
        zmcli_emit("{\"status\":\"ok\",\"frame\":" + frame_json(db.model, *f, true) + "}\n");
    else
        zmcli_emit(zmcli_format("%s type=%s id=%s publisher=%s dlc=%lld signals=%zu\n", f->name.c_str(), f->type.c_str(),
                    f->id >= 0 ? id_text(*f).c_str() : "n/a", f->publisher.c_str(), (long long)f->length,
                    f->signals.size()));
    return 0;
}

int zmcli_ldf_signal_list(int argc, char** argv) {
    Loaded db;
    if (!load_selected(argc, argv, db)) return 1;
    const LdfModel& m = db.model;
    std::string out;
    if (zmcli_format_is_json()) {
        std::vector<std::string> items;
        for (const LdfSignal& s : m.signals) items.push_back(signal_json(s));
        out = zmcli_db_json_list("", "signals", "signal", items);
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        out = "name,size_bits,initial,publisher,diagnostic\n";
        for (const LdfSignal& s : m.signals)
            out += csv_field(s.name) + zmcli_format(",%lld,", (long long)s.size_bits) + csv_field(s.initial) + "," +
                   csv_field(s.publisher) + (s.diagnostic ? ",yes\n" : ",no\n");
    } else {
        // A signal with no publisher is shown as "diagnostic" in the publisher column.
        for (const LdfSignal& s : m.signals)
            out += zmcli_format("%-24s %lld bits initial=%s publisher=%s\n", s.name.c_str(), (long long)s.size_bits,
                          s.initial.c_str(), s.publisher.empty() ? "diagnostic" : s.publisher.c_str());
    }
    zmcli_emit(out);
    return 0;
}

int zmcli_ldf_signal_show(int argc, char** argv) {
    const char* name = selector_option(argc, argv, "signal");
    if (name == nullptr || *name == '\0') {
        zmcli_print_error("signal name is required");
        return 1;
    }
    Loaded db;
    if (!load_selected(argc, argv, db)) return 1;
    const LdfSignal* s = zmdb::find_signal(db.model, name);
    if (s == nullptr) {
        zmcli_print_error("LDF signal not found: %s", name);
        return 1;
    }
    if (zmcli_format_is_json())
        zmcli_emit("{\"status\":\"ok\",\"signal\":" + signal_json(*s) + "}\n");
    else
        zmcli_emit(zmcli_format("%s size=%lld initial=%s publisher=%s subscribers=%zu\n", s->name.c_str(), (long long)s->size_bits,
                    s->initial.c_str(), s->publisher.empty() ? "diagnostic" : s->publisher.c_str(),
                    s->subscribers.size()));
    return 0;
}

int zmcli_ldf_schedule_list(int argc, char** argv) {
    Loaded db;
    if (!load_selected(argc, argv, db)) return 1;
    const LdfModel& m = db.model;
    std::string out;
    if (zmcli_format_is_json()) {
        std::vector<std::string> items;
        for (const LdfSchedule& s : m.schedules) items.push_back(schedule_json(m, s, false));
        out = zmcli_db_json_list("", "schedules", "schedule", items);
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        out = "name,entry_count\n";
        for (const LdfSchedule& s : m.schedules) out += csv_field(s.name) + zmcli_format(",%zu\n", s.entries.size());
    } else {
        for (const LdfSchedule& s : m.schedules) out += zmcli_format("%-24s entries=%zu\n", s.name.c_str(), s.entries.size());
    }
    zmcli_emit(out);
    return 0;
}

int zmcli_ldf_schedule_show(int argc, char** argv) {
    const char* name = selector_option(argc, argv, "schedule");
    if (name == nullptr || *name == '\0') {
        zmcli_print_error("schedule name is required");
        return 1;
    }
    Loaded db;
    if (!load_selected(argc, argv, db)) return 1;
    const LdfSchedule* s = zmdb::find_schedule(db.model, name);
    if (s == nullptr) {
        zmcli_print_error("LDF schedule not found: %s", name);
        return 1;
    }
    if (zmcli_format_is_json()) {
        zmcli_emit("{\"status\":\"ok\",\"schedule\":" + schedule_json(db.model, *s, true) + "}\n");
    } else {
        std::string out = zmcli_format("%s entries=%zu\n", s->name.c_str(), s->entries.size());
        // Entries are numbered from 0, the same index used in the JSON form and in the activation
        // errors.
        for (std::size_t i = 0; i < s->entries.size(); ++i)
            out += zmcli_format("  %zu: %s delay=%s ms\n", i, s->entries[i].command.c_str(), number_text(s->entries[i].delay_ms).c_str());
        zmcli_emit(out);
    }
    return 0;
}

// Copies one LDF schedule into the daemon's runtime schedule for a channel: it checks every entry,
// then clears the runtime table, adds one entry per schedule entry, and activates it.
int zmcli_ldf_schedule_activate(int argc, char** argv) {
    const char* name = selector_option(argc, argv, "schedule");
    const char* channel = zmcli_get_option(argc, argv, "channel");
    if (name == nullptr || *name == '\0' || channel == nullptr || *channel == '\0') {
        zmcli_print_error("schedule name and --channel are required");
        return 1;
    }
    Loaded db;
    if (!load_selected(argc, argv, db)) return 1;
    const LdfModel& m = db.model;
    const LdfSchedule* s = zmdb::find_schedule(m, name);
    if (s == nullptr) {
        zmcli_print_error("LDF schedule not found: %s", name);
        return 1;
    }
    // Empty schedules and schedules with more than 64 entries are refused before any daemon call.
    if (s->entries.empty() || s->entries.size() > kMaxRuntimeEntries) {
        zmcli_print_error("LDF schedule must contain 1..64 entries");
        return 1;
    }
    // Everything the daemon would refuse is refused here, before the clear,
    // so that a refusal leaves the running schedule alone.
    struct Step {
        const LdfFrame* frame;
        long long delay_ms;
    };
    std::vector<Step> steps;
    long long period = 0;
    for (std::size_t i = 0; i < s->entries.size(); ++i) {
        const auto& e = s->entries[i];
        const LdfFrame* f = zmdb::find_frame(m, e.command);
        // Only frames of type unconditional or diagnostic are accepted; a sporadic or
        // event-triggered frame, or a command that names no frame, stops the activation while the
        // running schedule is still untouched.
        if (f == nullptr || (f->type != "unconditional" && f->type != "diagnostic")) {
            zmcli_print_error("schedule entry %zu (%s) is not directly executable; only unconditional and diagnostic "
                              "frames can be materialized",
                              i, e.command.c_str());
            return 1;
        }
        // Delays are rounded up to whole milliseconds: 4.1 becomes 5, while 10 stays 10.
        long long delay = static_cast<long long>(std::ceil(e.delay_ms));
        steps.push_back({f, delay});
        period += delay;
    }
    // The period is checked only after all entries are converted, so the message reports the full
    // rounded total.
    if (period > kMaxSchedulePeriodMs) {
        zmcli_print_error("LDF schedule %s takes %lld ms with delays rounded up to whole ms; the runtime schedule "
                          "allows at most 65535 ms",
                          s->name.c_str(), period);
        return 1;
    }

    std::string reply;
    // The clear is the first daemon call; if it fails, nothing has been added and no deactivate is
    // sent.
    if (!daemon_command({"lin", "schedule", "clear", channel_word(channel)}, reply)) {
        zmcli_print_error("cannot clear runtime LIN schedule: %s", reply.c_str());
        return 1;
    }
    // From here on a failure would leave a partial table running (adding to
    // an empty schedule starts it): stop it before reporting, and say so when
    // even that fails (a device that refused the add often refuses this too).
    auto abandon = [&](const std::string& message) {
        std::string why;
        if (!daemon_command({"lin", "schedule", "deactivate", channel_word(channel)}, why))
            zmcli_print_error("%s; the partial schedule could not be stopped: %s", message.c_str(), why.c_str());
        else
            zmcli_print_error("%s", message.c_str());
        return 1;
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const LdfFrame& f = *steps[i].frame;
        const char* operation = zmdb::frame_operation(m, f);
        std::vector<std::string> words = {"lin",
                                          "schedule",
                                          "add",
                                          channel_word(channel),
                                          "--id=" + id_text(f),
                                          std::string("--type=") + operation,
                                          zmcli_format("--delay=%lld", steps[i].delay_ms),
                                          std::string("--checksum=") + zmdb::checksum_name(m, f)};
        // A master-read frame sends its length as --dlc; any other operation sends the frame's
        // initial payload as unseparated hex in --data.
        if (std::strcmp(operation, "master-read") == 0)
            words.push_back(zmcli_format("--dlc=%lld", (long long)f.length));
        else
            words.push_back("--data=" + payload_text(m, f, ""));
        if (!daemon_command(words, reply))
            return abandon(zmcli_format("failed to materialize schedule entry %zu (%s): %s", i, f.name.c_str(),
                                  reply.c_str()));
    }
    // Activation comes only after every entry was added; a failure here also stops the partial
    // table through abandon.
    if (!daemon_command({"lin", "schedule", "activate", channel_word(channel)}, reply))
        return abandon("cannot activate runtime LIN schedule: " + reply);

    // The runtime table is always reported as "system", with the number of entries that were
    // added.
    if (zmcli_format_is_json())
        zmcli_emit("{\"status\":\"ok\",\"database\":" + json_string(db.name) + ",\"source_schedule\":" +
             json_string(s->name) + ",\"runtime_schedule\":\"system\",\"channel\":" + json_string(channel) +
             zmcli_format(",\"entries\":%zu,\"active\":true}\n", steps.size()));
    else
        zmcli_emit(zmcli_format("Activated LDF schedule %s as runtime system table on %s (%zu entries)\n", s->name.c_str(), channel,
                    steps.size()));
    return 0;
}

// Loads no file; only --channel is required, and the daemon's deactivate is sent for that channel.
int zmcli_ldf_schedule_deactivate(int argc, char** argv) {
    const char* channel = zmcli_get_option(argc, argv, "channel");
    if (channel == nullptr || *channel == '\0') {
        zmcli_print_error("--channel is required");
        return 1;
    }
    std::string reply;
    if (!daemon_command({"lin", "schedule", "deactivate", channel_word(channel)}, reply)) {
        zmcli_print_error("cannot deactivate runtime LIN schedule: %s", reply.c_str());
        return 1;
    }
    if (zmcli_format_is_json())
        zmcli_emit("{\"status\":\"ok\",\"runtime_schedule\":\"system\",\"channel\":" + json_string(channel) +
             ",\"active\":false}\n");
    else
        zmcli_emit(zmcli_format("Deactivated runtime system schedule on %s\n", channel));
    return 0;
}

