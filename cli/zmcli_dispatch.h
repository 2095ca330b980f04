// Routing of command words to the handlers of this build or to the daemon.
#pragma once

#include "base/zmcli.h"

#include <cstddef>

// One line per handler: the operation it serves and the function.
// A handler serving a whole group ("uds.dtc") is listed under the group's id.
struct ZMCLI_HandlerEntry {
    const char* operation_id;
    ZMCLI_Handler handler;
};

// Seams to modules that are not command handlers. A null member means the
// piece is absent from this build; dispatch then behaves as documented on
// each member.
struct ZMCLI_Hooks {
    // The daemon process ("zmcli __daemon__ ..."); null: refused.
    int (*daemon_main)(int argc, char** argv);
    // Offers the command words to a running daemon: 0 answered, -2 PID alive
    // but the exchange failed, other: no daemon. Null: no daemon.
    int (*daemon_send_argv)(int argc, char** argv, ZMCLI_OutputFormat format, char* reply, std::size_t capacity);
    const char* (*daemon_last_ipc_error)();
    // Starts a daemon without output when none runs (web start); 0 on success.
    int (*daemon_quiet_start)();
    // Rewrites logical bench names in --channel values; -1 after printing.
    int (*bench_expand_channels)(int argc, char** argv);
    // uds dtc checks that run before the library is touched; non-zero stops.
    int (*uds_dtc_prevalidate)(int argc, char** argv);
    // The Modbus command handler: action, sub-action (or null), the words after them.
    int (*modbus_command)(const char* action, const char* subaction, int argc, char** argv);
    // daemon_send_argv with the reply streamed: sink gets the reply as it
    // arrives and returns how many leading bytes it consumed. Null: the
    // reply comes whole through daemon_send_argv.
    int (*daemon_send_streamed)(int argc, char** argv, ZMCLI_OutputFormat format, char* reply, std::size_t capacity,
                                std::size_t (*sink)(void* ctx, const char* data, std::size_t length), void* ctx);
};

extern const ZMCLI_HandlerEntry g_zmcli_handlers[];
extern const std::size_t g_zmcli_handler_count;
extern const ZMCLI_Hooks g_zmcli_hooks;
// Operation ids a running daemon of this build answers itself (they need no
// handler here). Only consulted when the daemon hooks are present.
extern const char* const g_zmcli_daemon_operations[];
extern const std::size_t g_zmcli_daemon_operation_count;

ZMCLI_Handler zmcli_handler_find(const char* operation_id);

// 1 when this build can carry out the operation: help and version, a
// handler (of the operation or of its group), the Modbus handler for the
// Modbus commands, or the daemon. A group id counts when any of its
// operations does.
int zmcli_operation_implemented(const char* operation_id);
// When the words name a command of the registry that this build cannot
// carry out, prints "<id> is not implemented in this build" (code
// not_implemented) and returns 1; else 0. dispatch_command applies the same
// rule to group-B commands once the daemon has had its say.
int zmcli_refuse_unimplemented(int argc, char** argv);

int dispatch_command(int argc, char** argv);
int dispatch_database_command(const char* category, const char* action, int argc, char** argv);

// Runs the handler of operation_id on the words, or reports that this build
// has none. Returns 0 or 1.
int zmcli_run_handler(const char* operation_id, int argc, char** argv);

// The device library's lifecycle, kept in one place.
uint32_t zmcli_library_init();
void zmcli_library_uninit();
