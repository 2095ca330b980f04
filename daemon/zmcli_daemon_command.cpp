/*
 * Turns one request string into a reply written into a caller-supplied buffer. A request starting
 * with '{' is validated by daemon_parse_ipc_request; any other request is split by
 * daemon_tokenize_request, and both paths yield the same argument vector. Only "daemon status" and
 * "daemon stop" are answered here, and every other command gets an unknown-command error. The pid,
 * start time and stop flag are process-wide, set by daemon_state_init before status can report
 * uptime, while daemon_stop only raises the flag that daemon_stop_requested reports.
 */
#include "daemon/zmcli_daemon_command.h"

#include "cli/zmcli_json.h"
#include "daemon/zmcli_control_arbiter.h"
#include "daemon/zmcli_rx_broker.h"
#include "platform/clock.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Set by daemon_stop, cleared by daemon_state_init and read through daemon_stop_requested; atomic
// so these loads and stores need no lock.
std::atomic<bool> g_stop{false};
unsigned g_pid = 0;
// Monotonic milliseconds at start; status subtracts it from zm::platform::monotonic_ms(), so it
// must come from that same clock.
long long g_start_ms = 0;

// The format attribute lets the compiler check each call's arguments against its format string.
int reply_printf(char* reply, std::size_t capacity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Writes at most capacity bytes, truncating long replies, and always returns 0 so handlers can
// return its result directly as their success code.
int reply_printf(char* reply, std::size_t capacity, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(reply, capacity, fmt, ap);
    va_end(ap);
    return 0;
}

// Matches the flag in any position; text and csv both fall through to the plain-text replies.
bool wants_json(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--format=json" || a == "--format=jsonl")
            return true;
    return false;
}

// Stops at the first argument starting with "--", so {"can","send","x","--format=json"} with count
// 3 echoes as "can send x".
std::string joined(const std::vector<std::string>& args, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < args.size() && i < count; i++) {
        if (args[i].rfind("--", 0) == 0)
            break;
        if (!out.empty())
            out += ' ';
        out += args[i];
    }
    return out;
}

int daemon_status(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    long long up_ms = zm::platform::monotonic_ms() - g_start_ms;
    // A negative difference clamps to 0; otherwise whole seconds are reported, e.g. 65400 ms gives
    // 65.
    unsigned uptime = static_cast<unsigned>(up_ms < 0 ? 0 : up_ms / 1000);
    // The slot table is not part of this build yet: no channel is open.
    if (wants_json(args))
        return reply_printf(reply, capacity,
                            "{\"status\":\"ok\",\"state\":\"running\",\"pid\":%u,\"uptime_seconds\":%u,"
                            "\"open_channels\":0,\"channels\":[]}\n",
                            g_pid, uptime);
    // The channel count is the literal 0, and pid is cast to int to match %d.
    return reply_printf(reply, capacity, "OK: daemon running, %d channel(s) open, pid=%d, uptime=%us\n", 0,
                        static_cast<int>(g_pid), uptime);
}

// Only raises the flag, so the reply says stopping or stopped before anything has actually shut
// down.
int daemon_stop(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    g_stop = true;
    if (wants_json(args))
        return reply_printf(reply, capacity, "{\"status\":\"ok\",\"state\":\"stopping\"}\n");
    return reply_printf(reply, capacity, "OK: stopped\n");
}

} // namespace

void daemon_state_init(unsigned pid, long long start_ms) {
    g_pid = pid;
    g_start_ms = start_ms;
    // Clearing the flag here keeps a stop requested before init from carrying over.
    g_stop = false;
}

bool daemon_stop_requested() { return g_stop.load(); }

// Requires an object with protocol "zmcli-ipc", integer version 1, format text, json, jsonl or
// csv, and an argv array of at most 127 strings. Returns the argument count or -1; on -1, args may
// already hold some strings.
int daemon_parse_ipc_request(const char* request, std::vector<std::string>* args, std::string* project) {
    if (!request || !args)
        return -1;
    args->clear();
    if (project)
        project->clear();
    std::vector<ZMCLI_JsonToken> tokens(512);
    int n = zmcli_json_parse(request, tokens.data(), static_cast<int>(tokens.size()));
    if (n < 1 || tokens[0].type != ZMCLI_JSON_OBJECT)
        return -1;
    int protocol = zmcli_json_object_get(request, tokens.data(), 0, "protocol");
    int version = zmcli_json_object_get(request, tokens.data(), 0, "version");
    int format = zmcli_json_object_get(request, tokens.data(), 0, "format");
    int argv = zmcli_json_object_get(request, tokens.data(), 0, "argv");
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
    // Each string counts its length plus one terminator, so 127 strings of 600 bytes would need
    // 76327 and be refused once the sum passes 65536.
    std::size_t total = 0;
    int element = argv + 1;
    std::vector<char> buf(65536);
    for (int i = 0; i < tokens[argv].size; i++) {
        if (tokens[element].type != ZMCLI_JSON_STRING)
            return -1;
        if (zmcli_json_string(request, &tokens[element], buf.data(), buf.size()) != 0)
            return -1;
        total += std::strlen(buf.data()) + 1;
        if (total > 65536)
            return -1;
        args->emplace_back(buf.data());
        element = zmcli_json_next(tokens.data(), element);
    }
    // An absent "project" key is not an error and leaves project cleared; with a null project
    // pointer the value is still checked, then dropped.
    int proj = zmcli_json_object_get(request, tokens.data(), 0, "project");
    if (proj >= 0) {
        std::vector<char> p(1024);
        if (zmcli_json_string(request, &tokens[proj], p.data(), p.size()) != 0)
            return -1;
        if (project)
            *project = p.data();
    }
    // The format travels as a flag, e.g. json appends "--format=json", which wants_json then finds
    // like a command-line option.
    if (std::strcmp(fmt, "text") != 0)
        args->push_back(std::string("--format=") + fmt);
    return static_cast<int>(args->size());
}

// Splits on spaces and tabs. A double quote toggles a mode that keeps blanks and is itself
// dropped, and a backslash takes the next character literally, so a "b c"\" d yields a, b c" and
// d. A null request gives an empty list.
std::vector<std::string> daemon_tokenize_request(const char* request) {
    std::vector<std::string> words;
    if (!request)
        return words;
    const char* p = request;
    while (*p) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            break;
        std::string word;
        bool quoted = false;
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            if (*p == '"') {
                quoted = !quoted;
            } else if (*p == '\\' && p[1]) {
                p++;
                word += *p;
            } else {
                word += *p;
            }
            p++;
        }
        words.push_back(word);
    }
    return words;
}

// Returns -1 only when there is no usable reply buffer; every other outcome, errors included,
// returns 0 with text in reply.
int daemon_process_command(const char* request, char* reply, std::size_t capacity) {
    if (!reply || capacity == 0)
        return -1;
    reply[0] = '\0';
    std::vector<std::string> args;
    // Only a '{' in the very first position selects the structured form, so a JSON request with
    // leading blanks is tokenized as plain text.
    if (request && request[0] == '{') {
        if (daemon_parse_ipc_request(request, &args, nullptr) < 0)
            return reply_printf(reply, capacity, "ERROR: invalid or unsupported structured IPC request\n");
    } else {
        args = daemon_tokenize_request(request);
    }
    if (args.empty())
        return reply_printf(reply, capacity, "ERROR: empty command\n");
    const std::string& cat = args[0];
    // A missing action becomes an empty string so the comparisons below need no size check.
    const std::string act = args.size() > 1 ? args[1] : "";
    if (cat == "daemon" && act == "status")
        return daemon_status(args, reply, capacity);
    if (cat == "daemon" && act == "stop")
        return daemon_stop(args, reply, capacity);
    // Everything else runs in the calling process until its handler joins here.
    return reply_printf(reply, capacity, "ERROR: unknown command '%.200s'\n", joined(args, 3).c_str());
}
