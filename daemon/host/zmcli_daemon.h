// The daemon process (zmcli __daemon__), its loopback IPC server and the
// client side used by every short-lived zmcli: pidfile, readiness, start,
// stop, status and the forwarding of commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/zmcli.h"
#include "daemon/core/zmcli_daemon_core.h"

inline constexpr uint16_t ZMCLI_DAEMON_PORT = 4502;

// ---- client side ----
// 0 answered, -1 no daemon (no pidfile or the pid is gone), -2 IPC failure
// while the recorded daemon is alive. Always sets the last IPC error.
int zmcli_daemon_send_command(const char* text, std::size_t length, char* reply, std::size_t capacity);
int zmcli_daemon_send_argv(int argc, char** argv, ZMCLI_OutputFormat format, char* reply, std::size_t capacity);
// The same with the reply streamed: the daemon writes a long command's
// output as it comes, and sink gets the reply received so far (from its
// first line on, unless that line is an error) and returns how many leading
// bytes it consumed; what is left ends in reply. The client ends the command
// on SIGINT/SIGTERM/SIGHUP (the daemon answers with what was done) and gives
// up only after the command's own bound or a long silence of the daemon.
using ZMCLI_DaemonReplySink = std::size_t (*)(void* ctx, const char* data, std::size_t length);
int zmcli_daemon_send_argv_streamed(int argc, char** argv, ZMCLI_OutputFormat format, char* reply,
                                    std::size_t capacity, ZMCLI_DaemonReplySink sink, void* sink_ctx);
const char* zmcli_daemon_last_ipc_error();
// The pid of this user's running daemon (a live "zmcli __daemon__" named by
// the pidfile), 0 when none.
unsigned zmcli_daemon_running_pid();
int zmcli_daemon_is_running();

int zmcli_daemon_start(int argc, char** argv);
int zmcli_daemon_start_quiet(int argc, char** argv);
int zmcli_daemon_stop();
int zmcli_daemon_stop_quiet();
int zmcli_daemon_restart();
int zmcli_daemon_status();
int zmcli_daemon_quiet_start_hook();

// Handlers: daemon.start, daemon.stop, daemon.restart, daemon.status.
int zmcli_daemon_start_command(int argc, char** argv);
int zmcli_daemon_stop_command(int argc, char** argv);
int zmcli_daemon_restart_command(int argc, char** argv);
int zmcli_daemon_status_command(int argc, char** argv);

// ---- daemon side ----
// The words after "__daemon__". Returns the exit status.
int zmcli_daemon_main(int argc, char** argv);

// ---- pieces shared with the command processor and tests ----
std::string zmcli_daemon_pidfile_path();
std::string zmcli_daemon_logfile_path();
std::string zmcli_daemon_lockfile_path();
// Client receive timeout for a request: 30 s, or N s + 10 s for --duration=N
// (N up to ZMCLI_RECV_MAX_DURATION_S); a send series adds count x cycle to
// the 30 s; a power cycle its --off-duration (60 s when unreadable) to the
// 30 s. -1 for a command without a bound of its own (a capture until a
// count, ISO-TP): a streaming client then waits while keepalives come.
int zmcli_daemon_client_timeout_ms(const char* request, std::size_t length);
// True when the request asks for JSON replies.
bool zmcli_daemon_request_wants_json(const char* request);
// Rewrites an "ERROR: ..." reply into the JSON error document (in place).
void zmcli_daemon_format_json_error(char* reply, std::size_t capacity);
