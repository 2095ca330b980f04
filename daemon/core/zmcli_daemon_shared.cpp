#include "daemon/core/zmcli_daemon_shared.h"

#include "platform/process.h"
#include "platform/socket.h"

#include <atomic>
#include <cstdio>

namespace pf = zm::platform;

namespace {
std::mutex g_command_lock;
std::atomic<bool> g_stop{false};
} // namespace

int zmcli_daemon_command_try_lock() { return g_command_lock.try_lock() ? 1 : 0; }
void zmcli_daemon_command_lock() { g_command_lock.lock(); }
void zmcli_daemon_command_unlock() { g_command_lock.unlock(); }
std::mutex& daemon_command_mutex() { return g_command_lock; }

bool daemon_stop_requested() { return g_stop.load(); }
void daemon_set_stop_requested(bool on) { g_stop = on; }

bool zmcli_daemon_peer_allowed(int fd, unsigned* peer_uid) {
    const uint16_t client = pf::peer_port(fd);
    const uint16_t server = pf::local_port(fd);
    // The kernel's socket diagnostics answer for exactly this connection; the
    // table in /proc is the fallback where they are not available.
    long uid = pf::loopback_tcp_client_uid(client, server);
    if (uid < 0)
        uid = zmcli_daemon_tcp_peer_uid("/proc/net/tcp", client, server);
    *peer_uid = uid < 0 ? 0xFFFFFFFFu : static_cast<unsigned>(uid);
    if (uid < 0)
        return false;
    return static_cast<unsigned>(uid) == pf::current_user_id() || uid == 0;
}

long zmcli_daemon_tcp_peer_uid(const char* table_path, uint16_t client_port, uint16_t server_port) {
    std::FILE* f = table_path ? std::fopen(table_path, "r") : nullptr;
    if (!f)
        return -1;
    char line[512];
    long uid = -1;
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ..."; the
    // client's end of the connection has our port as its remote port.
    while (std::fgets(line, sizeof line, f)) {
        unsigned local_addr = 0, local_port = 0, rem_addr = 0, rem_port = 0, state = 0;
        unsigned long uid_field = 0;
        int n = std::sscanf(line, " %*d: %8X:%4X %8X:%4X %2X %*x:%*x %*x:%*x %*x %lu", &local_addr, &local_port,
                            &rem_addr, &rem_port, &state, &uid_field);
        if (n != 6)
            continue;
        // 127.0.0.1 as the kernel prints it on little-endian hosts.
        if (local_port == client_port && rem_port == server_port && local_addr == 0x0100007Fu &&
            rem_addr == 0x0100007Fu) {
            uid = static_cast<long>(uid_field);
            break;
        }
    }
    std::fclose(f);
    return uid;
}

