// The gateway: one worker thread inside the daemon serving the remote
// protocol to one client, so that a library on another computer uses the
// daemon's physical channels while local users keep sharing them.
#pragma once

#include <cstddef>
#include <cstdint>

struct DaemonSlot;

struct ZMCLI_GatewaySnapshot {
    int running;
    char target[16];
    char advertise[16];
    char bind[16];
    char name[64];
    int channels;
    uint32_t local_to_remote;
    uint32_t remote_to_local;
    uint32_t dropped;
    uint32_t errors;
    int session_claimed;
    char session_owner[32];
    char session_owner_ipv4[16];
    int claimed_channels;
    uint32_t session_expires_in_ms;
    unsigned long long config_generation;
};

// Daemon side; called under the daemon command lock. args are the words
// after "gateway" (action first). Writes a NUL-terminated reply.
void zmcli_gateway_daemon_command(DaemonSlot* slots, int argc, char** argv, char* reply, std::size_t capacity);
// 0, or -1 with the reason in message. bind may be null (the local address
// that reaches the target).
int zmcli_gateway_start_typed(DaemonSlot* slots, const char* target, const char* advertise, const char* name,
                              const char* channel_list, int owned, char* message, std::size_t message_capacity,
                              const char* bind = nullptr);
void zmcli_gateway_snapshot(ZMCLI_GatewaySnapshot* out);
void zmcli_gateway_shutdown();
int zmcli_gateway_is_active();
int zmcli_gateway_take_daemon_stop_request();
// 1 with the refusal in reply when the selector names a virtual or remote
// channel while the gateway runs (both need the same UDP ports), else 0.
int zmcli_gateway_refuses_channel_open(const char* selector, char* reply, std::size_t capacity);

// Whether an IPv4 address (network order) is one of this host's: the
// gateway serves another host only, and listens only on its own address.
bool zmcli_gateway_local_address(uint32_t addr_be);
// In-process tests, whose client shares the host, name a loopback address
// as the other host through this; null restores the real check.
using ZMCLI_GatewayLocalAddressCheck = bool (*)(uint32_t addr_be);
void zmcli_gateway_set_local_address_check(ZMCLI_GatewayLocalAddressCheck check);

