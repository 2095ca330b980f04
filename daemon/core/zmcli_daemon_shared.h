// What the whole daemon process shares, below its slots: the command lock,
// the stop request, the reply buffer size and the owner check of every local
// surface (IPC, Web, gateway).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

inline constexpr std::size_t ZMCLI_DAEMON_BUFFER = 10485760;

// The command lock: held by the main loop while a command runs, and taken
// briefly by traffic threads, jobs and services between their exchanges
// (never across more than one bus or peer exchange).
int zmcli_daemon_command_try_lock();
void zmcli_daemon_command_lock();
void zmcli_daemon_command_unlock();
std::mutex& daemon_command_mutex();

// Set by "daemon stop" (and cleared when a daemon starts): the accept loop
// ends after sending the reply; long work polls it to end early.
bool daemon_stop_requested();
void daemon_set_stop_requested(bool on);

// The owner uid of the loopback TCP connection from client_port to
// server_port, read from a /proc/net/tcp style table. -1 when not found.
long zmcli_daemon_tcp_peer_uid(const char* table_path, uint16_t client_port, uint16_t server_port);
// True when the peer of an accepted loopback TCP connection (fd) runs as
// this process's user or as root; *peer_uid gets its uid (0xFFFFFFFF when
// unknown, which is refused). The one owner check of every local surface.
bool zmcli_daemon_peer_allowed(int fd, unsigned* peer_uid);
