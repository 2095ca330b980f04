// dispatch_command: group A runs here, group B is offered to the daemon
// first, group C is what this process does with a group-B command the
// daemon did not take.
#include "cli/zmcli_dispatch.h"

#include "base/zmcli_command.h"
#include "cli/zmcli_help.h"
#include "zmapi/zmapi.h"
#include "daemon/services/web/zmcli_web_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// 10 MiB for one daemon reply, allocated from the heap for each forward and freed afterwards.
constexpr std::size_t kReplyCapacity = 10485760;

bool eq(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool one_of(const char* w, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (eq(w, n)) return true;
    return false;
}

// The error format may use up to two string arguments; the function always returns exit code 1.
int fail(const char* fmt, const char* a = nullptr, const char* b = nullptr) {
    zmcli_print_error(fmt, a, b);
    return 1;
}

// "<category>.<action>[.<sub>]" into buf.
const char* op_id(char* buf, std::size_t size, const char* c, const char* a, const char* s = nullptr) {
    // Joins three, two or one parts: ("dbc", "message", "list") gives "dbc.message.list", and a
    // null action gives the category alone. Text longer than size is cut.
    if (s != nullptr)
        std::snprintf(buf, size, "%s.%s.%s", c, a, s);
    else if (a != nullptr)
        std::snprintf(buf, size, "%s.%s", c, a);
    else
        std::snprintf(buf, size, "%s", c);
    return buf;
}

// Drops the category and action words, so the handler sees only the words that follow them.
int run_action(const char* category, const char* action, int argc, char** argv) {
    char id[96];
    return zmcli_run_handler(op_id(id, sizeof id, category, action), argc - 2, argv + 2);
}

int run_subaction(const char* category, const char* action, const char* sub, int argc, char** argv) {
    char id[96];
    return zmcli_run_handler(op_id(id, sizeof id, category, action, sub), argc - 3, argv + 3);
}

// The root help follows only in text format, so JSON and CSV output holds just the error.
int unknown_category(const char* category) {
    zmcli_print_error("unknown category '%s'", category);
    if (g_config.format == ZMCLI_FORMAT_TEXT) zmcli_help_print_root();
    return 1;
}

// Flushes stdout whatever the outcome, so Modbus output is written before the exit code returns.
int run_modbus(const char* action, const char* sub, int argc, char** argv) {
    int rc;
    if (g_zmcli_hooks.modbus_command == nullptr)
        rc = fail("modbus is not implemented in this build");
    else
        rc = g_zmcli_hooks.modbus_command(action, sub, argc, argv) == 0 ? 0 : 1;
    std::fflush(stdout);
    return rc;
}

// Group A: commands that never go to the daemon. Returns -1 when the words
// are not a group-A command.
int group_a(int argc, char** argv) {
    // Every category handled here returns an exit code even for a bad action, so its commands
    // never reach the daemon. device, channel and uds claim only the listed actions; their other
    // actions fall through with -1.
    const char* cat = argv[0];
    const char* act = argc > 1 ? argv[1] : nullptr;
    if (eq(cat, "daemon")) {
        if (act == nullptr) return fail("daemon requires an action");
        if (!one_of(act, {"start", "stop", "restart", "status"})) return fail("unknown daemon action '%s'", act);
        return run_action(cat, act, argc, argv);
    }
    if (eq(cat, "convert") || eq(cat, "checksum") || eq(cat, "update"))
        return zmcli_run_handler(cat, argc - 1, argv + 1);
    if (one_of(cat, {"database", "dbc", "ldf", "a2l"}))
        return dispatch_database_command(cat, act, argc > 2 ? argc - 2 : 0, argv + (argc > 2 ? 2 : argc));
    if (eq(cat, "version")) {
        print_version();
        return 0;
    }
    if (eq(cat, "ai")) {
        if (act == nullptr) return fail("ai requires an action");
        if (!one_of(act, {"setup", "status"})) return fail("unknown ai action '%s'", act);
        return run_action(cat, act, argc, argv);
    }
    if (eq(cat, "gateway")) {
        if (act == nullptr) return fail("gateway requires an action");
        if (!one_of(act, {"start", "stop", "status"})) return fail("unknown gateway action '%s'", act);
        return run_action(cat, act, argc, argv);
    }
    if (eq(cat, "bench")) {
        if (act == nullptr) return fail("bench requires an action");
        if (!one_of(act, {"init", "show", "validate", "import"})) return fail("unknown bench action '%s'", act);
        return run_action(cat, act, argc, argv);
    }
    if (eq(cat, "device") && one_of(act, {"reset", "update"})) return run_action(cat, act, argc, argv);
    if (eq(cat, "channel") && one_of(act, {"enumerate", "autoset"})) return run_action(cat, act, argc, argv);
    if (eq(cat, "uds") && eq(act, "discover")) return run_action(cat, act, argc, argv);
    // doctor gets every word, including its own category.
    if (eq(cat, "doctor")) return zmcli_run_handler("doctor", argc, argv);
    return -1;
}

int not_implemented(const char* operation_id) {
    zmcli_print_error_code("not_implemented", "%s is not implemented in this build", operation_id);
    return 1;
}

// False in a build without a daemon client. Otherwise it is true only for ids in the daemon's
// operation list.
bool daemon_serves(const char* operation_id) {
    if (g_zmcli_hooks.daemon_send_argv == nullptr) return false;
    for (std::size_t i = 0; i < g_zmcli_daemon_operation_count; i++)
        if (eq(g_zmcli_daemon_operations[i], operation_id)) return true;
    return false;
}

// A handler in this process: the operation's own, its group's ("uds.dtc"
// serves every uds dtc operation), or the Modbus handler, which serves every
// Modbus command the daemon does not own.
bool runs_here(const char* operation_id) {
    // A handler for the exact id wins first.
    if (zmcli_handler_find(operation_id) != nullptr) return true;
    const char* last = std::strrchr(operation_id, '.');
    // Only an id with two or more dots has a group: "a.b.c" also tries the handler "a.b", while
    // "route.add" tries none.
    if (last != nullptr && std::strchr(operation_id, '.') != last) {
        char group[96];
        std::snprintf(group, sizeof group, "%.*s", static_cast<int>(last - operation_id), operation_id);
        if (zmcli_handler_find(group) != nullptr) return true;
    }
    // Modbus poll and value operations are never counted as running here, even when the Modbus
    // hook exists.
    return std::strncmp(operation_id, "modbus.", 7) == 0 && std::strncmp(operation_id, "modbus.poll.", 12) != 0 &&
           std::strncmp(operation_id, "modbus.value.", 13) != 0 && g_zmcli_hooks.modbus_command != nullptr;
}

// help and version count as implemented without any handler row.
bool operation_implemented(const char* operation_id) {
    return eq(operation_id, "help") || eq(operation_id, "version") || runs_here(operation_id) ||
           daemon_serves(operation_id);
}

// Resolves the words like option validation does. Returns the row (an
// operation or a group), nullptr when the words name nothing in the registry.
const ZMCLI_CommandSpec* resolve(int argc, char** argv, char* id, std::size_t size) {
    // First tries the words as a full operation through request init. If that fails and the second
    // word is not an option, it looks up category and action as a group row and writes that
    // group's id into id.
    ZMCLI_CommandRequest request;
    if (zmcli_command_request_init(&request, argc, argv, ZMCLI_FORMAT_TEXT, nullptr, id, size, nullptr, 0) == 0)
        return request.spec;
    // A group ("channel power") does not resolve as an operation.
    const char* act = argc > 1 && argv[1] != nullptr && argv[1][0] != '-' ? argv[1] : nullptr;
    const ZMCLI_CommandSpec* g = act != nullptr ? zmcli_command_find(argv[0], act, nullptr) : nullptr;
    if (g == nullptr || !g->is_group || zmcli_command_operation_id(g, id, size) != 0) return nullptr;
    return g;
}

// Offers a group-B command to the daemon. Returns the exit code when the
// daemon took it, -1 when the command stays in this process; *unknown tells
// that a daemon answered and does not know the command.
// The file a daemon job writes or reads is named relative to the caller's
// working directory, not the daemon's: a relative one goes out absolute.
std::vector<std::string> absolute_job_paths(int argc, char** argv) {
    // Copies the words and rewrites only path values: --output for logging start, --file for
    // replay start, --algo and --database for xcp. Both "--name=value" and "--name value" are
    // handled; a following word that starts with '-' is not taken as the value. The scan starts at
    // the third word.
    std::vector<std::string> words(argv, argv + argc);
    const bool logging = argc > 1 && eq(argv[0], "logging") && eq(argv[1], "start");
    const bool replay = argc > 1 && eq(argv[0], "replay") && eq(argv[1], "start");
    // An XCP key library and an A2L file named by path (a registered
    // database is a name without "/"; a bare library name stays bare, to be
    // refused rather than searched for).
    const bool xcp = argc > 1 && eq(argv[0], "xcp");
    if (!logging && !replay && !xcp) return words;
    const std::vector<std::string> names = xcp ? std::vector<std::string>{"--algo", "--database"}
                                               : std::vector<std::string>{logging ? "--output" : "--file"};
    for (std::size_t i = 2; i < words.size(); i++) {
        std::string* value = nullptr;
        std::string prefix;
        for (const std::string& name : names) {
            if (words[i].rfind(name + "=", 0) == 0) {
                prefix = name + "=";
                value = &words[i];
            } else if (words[i] == name && i + 1 < words.size() && words[i + 1].rfind("-", 0) != 0) {
                value = &words[++i];
            }
            if (value != nullptr) break;
        }
        if (value == nullptr) continue;
        const std::string path = value->substr(prefix.size());
        // Empty and already absolute paths stay as given; under xcp, a word without a slash stays
        // as well.
        if (path.empty() || path[0] == '/') continue;
        if (xcp && path.find('/') == std::string::npos) continue;
        std::error_code ec;
        const std::filesystem::path cwd = std::filesystem::current_path(ec);
        // With working directory /w, --output=logs/../a.blf becomes --output=/w/a.blf. If the
        // working directory cannot be read, the word is left unchanged.
        if (!ec) *value = prefix + (cwd / path).lexically_normal().string();
    }
    return words;
}

// A reply counts as an error when it starts with "ERROR:" or holds a JSON error status anywhere in
// its bytes.
bool is_error_text(const char* text, std::size_t length) {
    static const char kStatus[] = "\"status\":\"error\"";
    return (length >= 6 && std::strncmp(text, "ERROR:", 6) == 0) ||
           memmem(text, length, kStatus, sizeof kStatus - 1) != nullptr;
}

// Prints a streamed reply line by line as it arrives. Lines beginning with
// 0x1F are for this client: "\x1f2<text>" goes to stderr (as the standalone
// command writes it there), "\x1fx<n>" is the exit status, "\x1f." a
// keepalive.
struct StreamPrinter {
    bool streamed = false;
    bool error = false;
    int exit_code = -1;
    bool content = false;  // a line for stdout came
    bool unknown = false;  // the daemon does not know the command
};

// Consumes only complete lines and returns how many bytes it used, so a partial last line waits
// for more data. A control line whose marker is '2' goes to stderr without its two marker bytes,
// after stdout is flushed. A control line whose marker is 'x' sets the exit code, and any other
// control line is dropped. Once an unknown-command line has come, later ordinary lines are not
// printed.
std::size_t print_streamed(void* ctx, const char* data, std::size_t length) {
    auto* p = static_cast<StreamPrinter*>(ctx);
    p->streamed = true;
    std::size_t used = 0;
    while (used < length) {
        const char* line = data + used;
        const char* nl = static_cast<const char*>(std::memchr(line, '\n', length - used));
        if (nl == nullptr) break;
        const std::size_t n = static_cast<std::size_t>(nl - line) + 1;
        if (line[0] == '\x1f') {
            if (n > 2 && line[1] == '2') {
                std::fflush(stdout);
                std::fwrite(line + 2, 1, n - 2, stderr);
                std::fflush(stderr);
            } else if (line[1] == 'x') {
                // Any nonzero status, such as "\x1fx3", becomes exit code 1.
                p->exit_code = std::atoi(line + 2) == 0 ? 0 : 1;
            }
        } else if (!p->content && n >= 22 && std::strncmp(line, "ERROR: unknown command", 22) == 0) {
            // After keepalives: still the daemon's "not mine".
            p->content = p->unknown = true;
        } else if (!p->unknown) {
            p->content = true;
            std::fwrite(line, 1, n, stdout);
            p->error |= is_error_text(line, n);
        }
        used += n;
    }
    std::fflush(stdout);
    return used;
}

// Returns -1 to keep the command in this process in these cases: there is no daemon client, the
// buffer cannot be allocated, the daemon does not know the command, or the send fails with
// anything other than -2. Streamed lines are printed as they arrive, while a plain reply is
// printed whole here.
int forward_to_daemon(int argc, char** argv, bool* unknown) {
    if (g_zmcli_hooks.daemon_send_argv == nullptr) return -1;
    char* reply = static_cast<char*>(std::malloc(kReplyCapacity));
    if (reply == nullptr) return -1;
    reply[0] = '\0';
    std::vector<std::string> words = absolute_job_paths(argc, argv);
    std::vector<char*> forwarded;
    for (std::string& w : words) forwarded.push_back(w.data());
    // The list ends in a null like argv; the strings it points into stay in words until this
    // function returns.
    forwarded.push_back(nullptr);
    StreamPrinter printer;
    const int rc = g_zmcli_hooks.daemon_send_streamed != nullptr
                       ? g_zmcli_hooks.daemon_send_streamed(argc, forwarded.data(), g_config.format, reply,
                                                            kReplyCapacity, print_streamed, &printer)
                       : g_zmcli_hooks.daemon_send_argv(argc, forwarded.data(), g_config.format, reply,
                                                        kReplyCapacity);
    int result = -1;
    // Whole lines left in the buffer after streaming go through the same printer, so control lines
    // are handled there too.
    if (rc == 0 && printer.streamed && !printer.unknown)
        print_streamed(&printer, reply, std::strlen(reply));
    if (rc == 0 && printer.unknown) {
        *unknown = true;
    } else if (rc == 0 && printer.streamed) {
        // The daemon took the command: what is left of its reply follows
        // the streamed lines.
        const char* tail = reply;
        while (const char* nl = std::strchr(tail, '\n')) tail = nl + 1;
        if (*tail != '\0') {
            std::fputs(tail, stdout);
            std::fflush(stdout);
            printer.error |= is_error_text(tail, std::strlen(tail));
        }
        // An explicit exit line wins; without one, any error text seen gives exit code 1.
        result = printer.exit_code >= 0 ? printer.exit_code : (printer.error ? 1 : 0);
    } else if (rc == 0) {
        *unknown = std::strncmp(reply, "ERROR: unknown command", 22) == 0;
        if (!*unknown) {
            std::fputs(reply, stdout);
            std::fflush(stdout);
            result = is_error_text(reply, std::strlen(reply)) ? 1 : 0;
        }
    } else if (rc == -2) {
        // A -2 send result ends with exit code 1 instead of -1, so the command is not run in this
        // process.
        const char* why = g_zmcli_hooks.daemon_last_ipc_error != nullptr ? g_zmcli_hooks.daemon_last_ipc_error() : "";
        zmcli_print_error("Daemon IPC failed: %s. Standalone fallback refused while daemon PID is active",
                          why != nullptr ? why : "");
        result = 1;
    }
    std::free(reply);
    return result;
}

// Runs what this process can do alone, such as channel info, message send and recv, route, txtask
// and logging. It answers the other commands with the reason they need the daemon or with usage
// text. An unknown category falls through to unknown_category.
int group_c(int argc, char** argv) {
    const char* cat = argv[0];
    const char* act = argc > 1 ? argv[1] : nullptr;
    const char* sub = argc > 2 ? argv[2] : nullptr;

    if (eq(cat, "web")) return fail("web %s requires the local daemon", act);
    if (eq(cat, "socketcand")) {
        if (!one_of(act, {"start", "stop", "status"})) return fail("socketcand requires start, stop, or status");
        return fail("socketcand %s requires daemon mode; start daemon first", act);
    }
    if (eq(cat, "channel")) {
        if (act == nullptr) return fail("channel requires an action");
        if (eq(act, "open")) return fail("channel open requires daemon mode; start daemon first");
        if (one_of(act, {"close", "info", "status"})) return run_action(cat, act, argc, argv);
        // A removed action still gets its own answer pointing at the commands that replace it.
        if (eq(act, "config")) return fail("channel config was removed; use can config get/set or lin config get/set");
        if (one_of(act, {"power", "recover", "auto-recover", "reset-defaults", "claim", "release"}))
            return fail("channel %s requires daemon mode; start daemon first", act);
        return fail("unknown channel action '%s'", act);
    }
    if (eq(cat, "can") || eq(cat, "lin")) {
        if (act == nullptr) return fail("%s requires an action", cat);
        return fail("%s %s requires daemon mode; start daemon and open the channel first", cat, act);
    }
    if (eq(cat, "device")) {
        if (act == nullptr) return fail("device requires an action");
        return fail("unknown device action '%s'", act);
    }
    if (eq(cat, "message")) {
        if (act == nullptr) return fail("message requires an action");
        if (one_of(act, {"send", "recv"})) return run_action(cat, act, argc, argv);
        return fail("unknown message action '%s'", act);
    }
    if (eq(cat, "modbus")) {
        if (one_of(act, {"poll", "value"})) return fail("modbus %s requires daemon mode; start daemon first", act);
        if (one_of(act, {"file-record", "fifo", "resource", "command"})) {
            // Modbus families that take a sub-action skip three words when one is given; the
            // handler gets the action and sub-action as separate arguments.
            const int skip = sub != nullptr ? 3 : 2;
            return run_modbus(act, sub, argc - skip, argv + skip);
        }
        const int skip = act != nullptr ? 2 : 1;
        return run_modbus(act, nullptr, argc - skip, argv + skip);
    }
    if (one_of(cat, {"txtask", "route"})) {
        if (act == nullptr) return fail("%s requires an action", cat);
        if (one_of(act, {"add", "remove", "list"})) return run_action(cat, act, argc, argv);
        return fail(eq(cat, "txtask") ? "unknown txtask action '%s'" : "unknown route action '%s'", act);
    }
    if (eq(cat, "logging")) {
        if (act == nullptr) return fail("logging requires an action");
        if (one_of(act, {"start", "stop", "status"})) return run_action(cat, act, argc, argv);
        return fail("unknown logging action '%s'", act);
    }
    if (eq(cat, "replay")) {
        if (act == nullptr) return fail("replay requires an action");
        if (one_of(act, {"start", "status"})) return run_action(cat, act, argc, argv);
        if (eq(act, "stop")) return fail("replay stop requires daemon mode; standalone replay is stopped with Ctrl+C");
        return fail("unknown replay action '%s'", act);
    }
    if (eq(cat, "offline")) {
        if (act == nullptr) return fail("offline requires an action");
        if (eq(act, "logging")) {
            if (!one_of(sub, {"start", "stop", "status"})) return fail("offline logging requires start|stop|status");
            return run_subaction(cat, act, sub, argc, argv);
        }
        if (eq(act, "replay")) {
            if (!one_of(sub, {"start", "stop", "status"})) return fail("offline replay requires start|stop|status");
            return run_subaction(cat, act, sub, argc, argv);
        }
        if (eq(act, "config")) {
            if (!one_of(sub, {"save", "load", "clear"})) return fail("offline config requires save|load|clear");
            return run_subaction(cat, act, sub, argc, argv);
        }
        return fail("unknown offline action '%s' (logging|replay|config)", act);
    }
    if (eq(cat, "isotp")) {
        if (act == nullptr) return fail("isotp requires an action");
        if (one_of(act, {"send", "recv", "ecu-sim"})) return run_action(cat, act, argc, argv);
        return fail("unknown isotp action '%s'", act);
    }
    if (eq(cat, "xcp"))
        return fail("xcp %s requires daemon mode; start daemon and configure an open channel first",
                    act != nullptr ? act : "operation");
    if (eq(cat, "uds")) {
        if (act == nullptr) return fail("uds requires an action");
        if (one_of(act, {"request", "load", "save", "list", "unlock", "download", "dtc"}))
            return run_action(cat, act, argc, argv);
        if (eq(act, "config")) {
            if (one_of(sub, {"get", "set"})) return fail("uds config %s requires daemon mode; start daemon first", sub);
            return fail("uds config requires get|set");
        }
        if (eq(act, "present")) {
            if (eq(sub, "send")) return run_subaction(cat, act, sub, argc, argv);
            if (one_of(sub, {"start", "stop", "status"}))
                return fail("uds present %s requires daemon mode; start daemon first", sub);
            return fail("uds present requires send|start|stop|status");
        }
        return fail("unknown uds action '%s'", act);
    }
    return unknown_category(cat);
}

} // namespace

// A linear scan of the handler table: the first entry with the same id wins, and entries with a
// null id are skipped.
ZMCLI_Handler zmcli_handler_find(const char* operation_id) {
    if (operation_id == nullptr) return nullptr;
    for (std::size_t i = 0; i < g_zmcli_handler_count; i++)
        if (g_zmcli_handlers[i].operation_id != nullptr &&
            std::strcmp(g_zmcli_handlers[i].operation_id, operation_id) == 0)
            return g_zmcli_handlers[i].handler;
    return nullptr;
}

// An id that is not an operation row is treated as a group. It counts as implemented when an
// implemented operation row with a sub-action has an id that starts with it followed by a dot:
// "uds.present" matches "uds.present.send" but not "uds.presentx.y".
int zmcli_operation_implemented(const char* operation_id) {
    if (operation_id == nullptr) return 0;
    const ZMCLI_CommandSpec* spec = zmcli_command_find_operation(operation_id);
    if (spec == nullptr) {
        // A group: implemented when one of its operations is.
        for (int i = 0; i < zmcli_command_count(); i++) {
            const ZMCLI_CommandSpec* s = zmcli_command_at(i);
            char id[96];
            if (s->is_group || s->subaction == nullptr || zmcli_command_operation_id(s, id, sizeof id) != 0) continue;
            const std::size_t n = std::strlen(operation_id);
            if (std::strncmp(id, operation_id, n) == 0 && id[n] == '.' && operation_implemented(id)) return 1;
        }
        return 0;
    }
    return operation_implemented(operation_id) ? 1 : 0;
}

// Returns 0 so the caller carries on when the words name nothing in the registry or name an
// implemented operation. Otherwise it prints the not-implemented error and returns 1.
int zmcli_refuse_unimplemented(int argc, char** argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return 0;
    char id[96];
    if (resolve(argc, argv, id, sizeof id) == nullptr || zmcli_operation_implemented(id)) return 0;
    return not_implemented(id);
}

int zmcli_run_handler(const char* operation_id, int argc, char** argv) {
    ZMCLI_Handler h = zmcli_handler_find(operation_id);
    if (h == nullptr) return not_implemented(operation_id);
    // A negative count, left when more words were dropped than were given, becomes 0.
    if (argc < 0) argc = 0;
    return h(argc, argv) == 0 ? 0 : 1;
}

// Expects only the words after category and action. dbc message and signal, the ldf node, frame,
// signal and schedule families, and a2l measurement and characteristic take one more word as the
// sub-action and pass on the words after it.
int dispatch_database_command(const char* category, const char* action, int argc, char** argv) {
    if (action == nullptr) return fail("%s requires an action", category);
    char id[96];
    if (eq(category, "database")) {
        if (one_of(action, {"load", "unload", "list", "info", "validate"}))
            return zmcli_run_handler(op_id(id, sizeof id, category, action), argc, argv);
    } else if (eq(category, "dbc")) {
        if (one_of(action, {"load", "decode", "encode"}))
            return zmcli_run_handler(op_id(id, sizeof id, category, action), argc, argv);
        if (one_of(action, {"message", "signal"})) {
            const char* sub = argc > 0 ? argv[0] : nullptr;
            if (!one_of(sub, {"list", "show"}))
                return fail(eq(action, "message") ? "dbc message requires list|show" : "dbc signal requires list|show");
            return zmcli_run_handler(op_id(id, sizeof id, category, action, sub), argc - 1, argv + 1);
        }
    } else if (eq(category, "ldf")) {
        if (one_of(action, {"load", "info"}))
            return zmcli_run_handler(op_id(id, sizeof id, category, action), argc, argv);
        if (one_of(action, {"node", "frame", "signal", "schedule"})) {
            const char* sub = argc > 0 ? argv[0] : nullptr;
            if (sub == nullptr) return fail("ldf %s requires an action", action);
            const bool ok = eq(action, "schedule") ? one_of(sub, {"list", "show", "activate", "deactivate"})
                                                   : one_of(sub, {"list", "show"});
            if (!ok) return fail("unknown ldf %s action '%s'", action, sub);
            return zmcli_run_handler(op_id(id, sizeof id, category, action, sub), argc - 1, argv + 1);
        }
    } else if (eq(category, "a2l")) {
        if (one_of(action, {"load", "info"}))
            return zmcli_run_handler(op_id(id, sizeof id, category, action), argc, argv);
        if (one_of(action, {"measurement", "characteristic"})) {
            const char* sub = argc > 0 ? argv[0] : nullptr;
            if (sub == nullptr) return fail("a2l %s requires list|show", action);
            if (!one_of(sub, {"list", "show"})) return fail("unknown a2l %s action '%s'", action, sub);
            return zmcli_run_handler(op_id(id, sizeof id, category, action, sub), argc - 1, argv + 1);
        }
    }
    return fail("unknown %s action '%s'", category, action);
}

// The order is group A in this process, then the daemon, then the not-implemented checks, then
// group C. A non-negative result from the daemon is final.
int dispatch_command(int argc, char** argv) {
    if (argc < 1) {
        zmcli_help_print_root();
        return 1;
    }
    const int a = group_a(argc, argv);
    if (a >= 0) return a;
    const char* cat = argv[0];
    const char* act = argc > 1 ? argv[1] : nullptr;
    std::vector<std::string> web_words;
    std::vector<char*> web_argv;
    if (eq(cat, "web")) {
        if (!one_of(act, {"start", "stop", "status"})) return fail("web requires start, stop, or status");
        // No daemon is started for a Web service this build does not have.
        if (eq(act, "start") && !operation_implemented("web.start")) return not_implemented("web.start");
        // The token goes to the daemon over the IPC only, read here from a
        // private file or the environment.
        if (eq(act, "start")) {
            if (zmcli_web_client_prepare(argc, argv, &web_words) != 0) return 1;
            for (std::string& w : web_words) web_argv.push_back(w.data());
            // The prepared words replace the arguments; they live in web_words for the rest of
            // this call.
            argc = static_cast<int>(web_argv.size());
            argv = web_argv.data();
        }
        if (eq(act, "start") &&
            (g_zmcli_hooks.daemon_quiet_start == nullptr || g_zmcli_hooks.daemon_quiet_start() != 0))
            return fail("failed to auto-start daemon for Web service");
    }
    bool unknown = false;
    const int forwarded = forward_to_daemon(argc, argv, &unknown);
    if (forwarded >= 0) return forwarded;
    // Group C's "start daemon first" answers only hold for what the daemon
    // of this build serves, and never once a running daemon said it does
    // not know the command.
    char id[96];
    const ZMCLI_CommandSpec* spec = resolve(argc, argv, id, sizeof id);
    if (spec != nullptr) {
        // A group followed by a word that is none of its sub-actions keeps
        // group C's usage answer.
        const bool absent = spec->is_group ? argc == 2 && !zmcli_operation_implemented(id)
                                           : !runs_here(id) && (unknown || !daemon_serves(id));
        if (absent) return not_implemented(id);
    }
    return group_c(argc, argv);
}

// Returns ZM_Init's raw status; the caller decides which statuses count as success.
uint32_t zmcli_library_init() {
    return ZM_Init();
}

void zmcli_library_uninit() {
    ZM_UnInit();
}
