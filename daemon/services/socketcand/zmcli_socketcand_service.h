// The daemon's socketcand service: the channels the daemon holds, exported
// over the socketcand text protocol so that tools which speak it (python-can,
// scapy through python-can, trace viewers) use them beside the daemon's own
// readers. Raw mode reads through the receive broker (a cursor per client),
// sends are confirmed as `message send` confirms them, and BCM mode's cyclic
// sends are the channel's transmit tasks.
//
// Every client is a peer of the daemon's user on loopback, or, on an address
// the service was told to serve, one of the allowed addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int ZMCLI_SOCKETCAND_DEFAULT_PORT = 29536;
inline constexpr int ZMCLI_SOCKETCAND_MAX_CONNECTIONS = 16;
// A client that has not opened a bus, or has left a message unterminated,
// for this long is closed.
inline constexpr int ZMCLI_SOCKETCAND_MESSAGE_TIMEOUT_MS = 5000;
// What a client that does not read may have queued; past it frames are
// dropped (whole messages) and counted.
inline constexpr std::size_t ZMCLI_SOCKETCAND_QUEUE_BYTES = 1u << 20;
// The UDP port discovery beacons go to.
inline constexpr int ZMCLI_SOCKETCAND_BEACON_PORT = 42000;

// socketcand start|stop|status, normalised words ("socketcand" first). Runs
// off the main loop without the command lock (it takes it briefly).
void zmcli_socketcand_daemon_command(const std::vector<std::string>& args, bool json, char* reply,
                                     std::size_t capacity);

// Closes every client and ends the service's loops without waiting for
// them: safe under the command lock (daemon stop, daemon restart).
void zmcli_socketcand_request_stop();
// Ends the service and waits for its threads. Never under the command lock.
void zmcli_socketcand_shutdown();

struct ZMCLI_SocketcandSummary {
    bool running = false;
    std::string bind;
    int port = 0;
    int connections = 0;
    std::vector<std::string> names;
};
ZMCLI_SocketcandSummary zmcli_socketcand_summary();
