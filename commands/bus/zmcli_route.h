// Hardware routes: the 16-byte route record a source port keeps for each
// forwarding rule (shared with the daemon's table commands), and the
// standalone route add/remove/list.
#pragma once

#include "base/zmcli.h"
#include "zmapi/zmapi.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum : std::size_t {
    ZMCLI_ROUTE_OFF_TYPE = 0,
    ZMCLI_ROUTE_OFF_SOURCE = 1,
    ZMCLI_ROUTE_OFF_DEST = 2,        // 16-bit: port, or port mask for broadcast
    ZMCLI_ROUTE_OFF_FLAGSMASK = 6,
    ZMCLI_ROUTE_OFF_FLAGSVALUE = 7,
    ZMCLI_ROUTE_OFF_IDMASK = 8,      // 32-bit
    ZMCLI_ROUTE_OFF_IDVALUE = 12,    // 32-bit plain identifier
};

enum : uint8_t {
    ZMCLI_ROUTE_UNICAST = 1,
    ZMCLI_ROUTE_BROADCAST = 2,
};

// A slot is in use when its type is unicast or broadcast.
inline bool zmcli_route_in_use(const ZM_MessageRouteTypeDef& r) {
    return r.raw[ZMCLI_ROUTE_OFF_TYPE] == ZMCLI_ROUTE_UNICAST || r.raw[ZMCLI_ROUTE_OFF_TYPE] == ZMCLI_ROUTE_BROADCAST;
}

// Builds a route. id < 0: every identifier; flags < 0: any flags.
void zmcli_build_route(ZM_MessageRouteTypeDef* route, uint8_t type, uint8_t source, uint16_t dest, int64_t id,
                       int flags);
uint16_t zmcli_route_dest(const ZM_MessageRouteTypeDef& r);
uint32_t zmcli_route_idmask(const ZM_MessageRouteTypeDef& r);
uint32_t zmcli_route_idvalue(const ZM_MessageRouteTypeDef& r);

// Route slots of an open channel: property 70 capped at 64, 64 when it is
// not reported.
int zmcli_route_capacity(ZM_ChannelHandle handle, uint16_t port);

// The options of route add / route remove, checked the same way by the
// standalone commands and the daemon (which words mean what, which are
// refused and with what message). No channel is resolved here.
struct ZMCLI_RouteArgs {
    const char* src = nullptr;      // --src text
    const char* dst = nullptr;      // --dst text (remove: null = any destination)
    const char* id_text = nullptr;  // --message or --id text as given
    bool has_id = false;
    uint32_t id = 0;
    uint8_t type = ZMCLI_ROUTE_UNICAST;
    int flags = -1;                 // -1: any frame flags
    uint16_t mask = 0;              // broadcast: the destination port mask
};
// 0, or -1 with the message (no "ERROR:" prefix) in *error.
int zmcli_route_parse_add(int argc, char** argv, ZMCLI_RouteArgs* args, std::string* error);
int zmcli_route_parse_remove(int argc, char** argv, ZMCLI_RouteArgs* args, std::string* error);
// A unicast route stays on one physical device.
int zmcli_route_check_devices(const ZM_ChannelInfoTypeDef& source, const ZM_ChannelInfoTypeDef& target,
                              std::string* error);
// Clears (zeroes) every route in use of table[0..count) whose destination
// equals dest (dest < 0: any) and whose identifier equals the filter (when
// given). Returns how many were cleared.
int zmcli_route_clear_matching(ZM_MessageRouteTypeDef* table, int count, int64_t dest, bool has_id, uint32_t id);
// The replies of a successful add / remove in the given output format.
std::string zmcli_route_added_text(ZMCLI_OutputFormat format, int slot, const ZM_MessageRouteTypeDef& route,
                                   const ZMCLI_RouteArgs& args);
std::string zmcli_route_removed_text(ZMCLI_OutputFormat format, int removed, const char* src);

int zmcli_route_add(int argc, char** argv);
int zmcli_route_remove(int argc, char** argv);
int zmcli_route_list(int argc, char** argv);
