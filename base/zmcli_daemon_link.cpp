/*
 * Forwards each call to the pointer registered by zmcli_set_daemon_link; an unset pointer answers
 * as no daemon would: pid 0, no answer, send result -1, empty error text.
 */
#include "base/zmcli_daemon_link.h"

namespace {
// Written once by the program's start-up registration, before any command runs.
ZMCLI_DaemonLink g_link{};
} // namespace

void zmcli_set_daemon_link(const ZMCLI_DaemonLink& link) { g_link = link; }

unsigned zmcli_daemon_link_running_pid() { return g_link.running_pid != nullptr ? g_link.running_pid() : 0; }

int zmcli_daemon_link_answers() { return g_link.answers != nullptr ? g_link.answers() : 0; }

int zmcli_daemon_link_send_argv(int argc, char** argv, ZMCLI_OutputFormat format, char* reply, std::size_t capacity) {
    // -1 is neither 0 nor -2, so callers read it as no daemon.
    if (g_link.send_argv == nullptr) return -1;
    return g_link.send_argv(argc, argv, format, reply, capacity);
}

const char* zmcli_daemon_link_last_ipc_error() {
    const char* why = g_link.last_ipc_error != nullptr ? g_link.last_ipc_error() : nullptr;
    return why != nullptr ? why : "";
}
