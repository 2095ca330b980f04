// How a command reaches this user's daemon. The daemon sits floors above the
// commands, so the program registers the daemon host's client here once, at
// start; until it does (in-process tests, tools) every call answers as when
// no daemon runs.
#pragma once

#include "base/zmcli.h"

#include <cstddef>

struct ZMCLI_DaemonLink {
    // The pid of this user's running daemon (named by its pidfile), 0 when none.
    unsigned (*running_pid)();
    // 1 when a daemon answers on the IPC port (it holds channels open).
    int (*answers)();
    // Sends command words: 0 answered, -2 the daemon is alive but the
    // exchange failed, other: no daemon.
    int (*send_argv)(int argc, char** argv, ZMCLI_OutputFormat format, char* reply, std::size_t capacity);
    // Why the last exchange failed ("" when unknown).
    const char* (*last_ipc_error)();
};

void zmcli_set_daemon_link(const ZMCLI_DaemonLink& link);

// The registered link's answers, or those of "no daemon" without one.
unsigned zmcli_daemon_link_running_pid();
int zmcli_daemon_link_answers();
int zmcli_daemon_link_send_argv(int argc, char** argv, ZMCLI_OutputFormat format, char* reply, std::size_t capacity);
const char* zmcli_daemon_link_last_ipc_error();
