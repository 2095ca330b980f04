// Hardware routes: the 16-byte route record a source port keeps for each
// forwarding rule (shared with the daemon's table commands), and the
// standalone route add/remove/list.
#pragma once

#include "zmapi/zmapi.h"

#include <cstddef>
#include <cstdint>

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

int zmcli_route_add(int argc, char** argv);
int zmcli_route_remove(int argc, char** argv);
int zmcli_route_list(int argc, char** argv);
