// The daemon's XCP-on-CAN master: one endpoint per daemon (a slave on one
// open channel), its session, raw and symbolic memory access through A2L
// objects, and one dynamic DAQ list whose DTOs the pump queues.
//
// Locking: all state sits behind the XCP lock (a plain mutex). A command
// holds it for its exchanges, never the daemon's command lock: the daemon
// resolves the slot and runs its control guard first, then calls in here
// without the command lock. `daq receive` and `daq event-channel list` give
// the XCP lock up between samples and between exchanges. The command lock
// may be held while the XCP lock is taken (a channel closing), never the
// other way round.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zmapi/zmapi.h"

// The open channel a command's --channel resolved to (read under the
// command lock): the handle is good while the slot's I/O generation stays.
struct ZMCLI_XcpTarget {
    ZM_ChannelHandle handle = nullptr; // null: no open channel named
    int slot = -1;
    uint64_t generation = 0;
};

// The daemon's UDS session route, for the collision check.
struct ZMCLI_XcpUdsRoute {
    int active = 0;
    int slot = -1;
    uint32_t response_id = 0;
    int fd = 0;
};

// Runs one `xcp ...` command (argv[0] "xcp"). Writes the whole reply (text
// or JSON) into reply. 0 on success, non-zero with the error reply.
// client_gone (may be null) tells a long receive that its client hung up.
// confine_root (may be null): the directory an A2L file named by this command
// (and the includes of the one `config set` names) must stay inside; a Web
// client's commands carry the Web service's.
int zmcli_xcp_daemon_command(int argc, char** argv, int json, const ZMCLI_XcpTarget& target,
                             const ZMCLI_XcpUdsRoute& uds, char* reply, std::size_t capacity,
                             bool (*client_gone)() = nullptr, const char* confine_root = nullptr);

// The daemon's entry for an `xcp` command (normalised words, argv[0] "xcp"):
// reads the slot its first --channel= names (empty: slot 0 when open, else
// the first open slot of port 0) and the UDS route under the command lock,
// taking it unless locked, then runs the command without it. The reply as
// zmcli_xcp_daemon_command writes it.
int zmcli_xcp_run(int argc, char** argv, int json, bool locked, char* reply, std::size_t capacity,
                  bool (*client_gone)() = nullptr, const char* confine_root = nullptr);

// Zeroes the endpoint without bus traffic.
void zmcli_xcp_reset();
// Orderly end: stops DAQ, frees it and disconnects (100 ms per exchange,
// failures ignored), then resets.
void zmcli_xcp_shutdown();
// The endpoint's slot, or -1 when none is configured.
int zmcli_xcp_configured_slot();
// 1 when the configured endpoint listens on slot for response_id with fd.
int zmcli_xcp_route_conflicts(int slot, uint32_t response_id, int fd);
// The slot's handle is about to close (close, bus-off recovery, restart):
// an endpoint on it is reset without traffic, a command in flight on it
// ends with "XCP channel changed or closed". Command lock may be held.
void zmcli_xcp_channel_closing(int slot);
// One pass of the pump: queues the DTOs of a running DAQ list without
// waiting. Frames taken (0..1024), or -1 when the channel changed or closed.
int zmcli_xcp_pump();

// What a command may take on the daemon's side (ms), for the client's wait:
// `daq receive` --count x --timeout capped at 60 s, the event-channel list
// 60 s, the others --timeout or the longest endpoint timeout; each with a
// margin. 0 for commands that are not `xcp`.
long long zmcli_xcp_budget_ms(int argc, char** argv);

// ---- pieces shared with tests ----------------------------------------------------------

// The name of an ERR code ("ERR_VENDOR_OR_RESERVED" for unknown ones).
const char* zmcli_xcp_error_name(uint8_t code);

// The A2L object fields a conversion uses.
struct ZMCLI_XcpObject {
    const char* data_type;  // "UBYTE", "SWORD", "FLOAT32_IEEE", ...
    uint32_t byte_size;     // 1..8
    uint64_t bit_mask;      // all ones: none
    bool msb_first;
    double factor;
    double offset;
    double lower_limit;
    double upper_limit;
};
// Raw value and physical value of size bytes. The raw value is the masked,
// shifted integer, or the float's bits.
void zmcli_xcp_decode(const ZMCLI_XcpObject& o, const uint8_t* bytes, uint64_t* raw, double* physical);
// The bytes to write for physical v; old holds the object's current bytes
// (used with a partial mask). 0, or -1 when v cannot be represented.
int zmcli_xcp_encode(const ZMCLI_XcpObject& o, double v, const uint8_t* old, uint8_t* out, uint64_t* raw);
