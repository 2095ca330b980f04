/*
 * Runs the gateway start, stop and status subcommands in a client process by rebuilding each as
 * one "gateway <action> ..." text command for the daemon and printing the daemon's reply
 * unchanged. start first checks its addresses and name locally, then sends "daemon status". A
 * reachable daemon gets the command as is; a -1 result leads to starting a daemon quietly and
 * marking the command --owned-daemon, and if the gateway then fails, that new daemon is stopped
 * again. The exit code is 1 when the reply begins with ERROR: or carries a JSON error status.
 */
#include "daemon/host/zmcli_gateway_commands.h"

#include "base/zmcli.h"
#include "daemon/host/zmcli_daemon.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::size_t kReplyCapacity = 65536;
// Longest command text sent; anything longer is refused before any IPC is attempted.
constexpr std::size_t kCommandMax = 2047;

bool reply_failed(const char* reply) {
    return std::strncmp(reply, "ERROR:", 6) == 0 || std::strstr(reply, "\"status\":\"error\"") != nullptr;
}

// Forwards "gateway <action> <args...>" and prints the daemon's reply.
int forward(const char* action, int argc, char** argv, bool owned) {
    std::string text = std::string("gateway ") + action;
    for (int i = 0; i < argc; ++i) {
        // An argument holding a space or a double quote is wrapped in double quotes so the
        // daemon's tokenizer keeps it as one word.
        const bool quote = std::strchr(argv[i], ' ') || std::strchr(argv[i], '"');
        text += ' ';
        if (quote) text += '"';
        text += argv[i];
        if (quote) text += '"';
    }
    if (owned) text += " --owned-daemon";
    // JSON and JSONL output both ask the daemon for a JSON reply; text and other formats get the
    // daemon's text reply.
    if (g_config.format == ZMCLI_FORMAT_JSON || g_config.format == ZMCLI_FORMAT_JSONL) text += " --format=json";
    if (text.size() > kCommandMax) {
        zmcli_print_error("gateway command is too long");
        return 1;
    }
    std::unique_ptr<char[]> reply(new char[kReplyCapacity]);
    reply[0] = '\0';
    if (zmcli_daemon_send_command(text.c_str(), text.size(), reply.get(), kReplyCapacity) != 0) {
        zmcli_print_error("gateway %s failed: %s", action, zmcli_daemon_last_ipc_error());
        return 1;
    }
    std::fputs(reply.get(), stdout);
    std::fflush(stdout);
    return reply_failed(reply.get()) ? 1 : 0;
}

bool valid_quad(const char* s) {
    if (!s || !*s) return false;
    unsigned a, b, c, d;
    char extra;
    // Only digits and dots pass, so signs, spaces and hex forms that %u would accept are refused
    // first.
    for (const char* p = s; *p; ++p)
        if (!(*p == '.' || (*p >= '0' && *p <= '9'))) return false;
    return std::sscanf(s, "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) == 4 && a <= 255 && b <= 255 && c <= 255 &&
           d <= 255;
}

bool valid_name(const char* s) {
    std::size_t n = std::strlen(s);
    // The name must be 1..63 bytes with no control characters, double quote or backslash, since
    // the daemon prints it unescaped inside its JSON reply.
    if (n < 1 || n > 63) return false;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) return false;
    }
    return true;
}

} // namespace

int zmcli_gateway_start(int argc, char** argv) {
    const char* target = zmcli_get_option(argc, argv, "target");
    if (!valid_quad(target)) {
        zmcli_print_error("gateway start requires a valid --target=<IPv4>");
        return 1;
    }
    const char* advertise = zmcli_get_option(argc, argv, "advertise");
    if (advertise && !valid_quad(advertise)) {
        zmcli_print_error("invalid --advertise=<IPv4>");
        return 1;
    }
    const char* bind = zmcli_get_option(argc, argv, "bind");
    if (bind && !valid_quad(bind)) {
        zmcli_print_error("invalid --bind=<IPv4>");
        return 1;
    }
    const char* name = zmcli_get_option(argc, argv, "name");
    if (name && !valid_name(name)) {
        zmcli_print_error("invalid gateway --name");
        return 1;
    }
    std::unique_ptr<char[]> reply(new char[kReplyCapacity]);
    const int rc = zmcli_daemon_send_command("daemon status", 13, reply.get(), kReplyCapacity);
    if (rc == 0) return forward("start", argc, argv, false);
    // Only -1 is taken as "no daemon to reach"; any other failure is reported instead of starting
    // a second daemon.
    if (rc != -1) {
        zmcli_print_error("cannot contact the active daemon: %s", zmcli_daemon_last_ipc_error());
        return 1;
    }
    // A new daemon needs to know which channels to open, so --channel is required only on this
    // path.
    if (!zmcli_get_option(argc, argv, "channel")) {
        zmcli_print_error("gateway start requires --channel when starting a new daemon");
        return 1;
    }
    if (zmcli_daemon_start_quiet(argc, argv) != 0) return 1;
    const int started = forward("start", argc, argv, true);
    // The daemon started just for this gateway is stopped again when the gateway does not come up.
    if (started != 0) zmcli_daemon_stop_quiet();
    return started;
}

int zmcli_gateway_stop(int argc, char** argv) { return forward("stop", argc, argv, false); }
int zmcli_gateway_status(int argc, char** argv) { return forward("status", argc, argv, false); }
