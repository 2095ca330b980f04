// A stand-in daemon behind the Web routes for the route fuzzer: every hook
// of every group is set and answers from a script the input chose, so the
// handlers run past their hooks (success and each kind of failure) and what
// the hooks return reaches the answer.
#pragma once

#include "daemon/services/web/zmcli_web.h"

#include <cstdint>

struct ZM_FuzzRouteScript {
    // Bits 0-1: 0 and 1 succeed, 2 fails with a status, code and message,
    // 3 fails with the result left empty. Bits 2-4: the failure's status.
    // Bit 5: a firmware check runs until web stop cancels it. Bit 6: a
    // Modbus request's texts also go through the real Modbus service.
    uint8_t outcome;
    // Bits 0-2: the texts the hooks return (names, serials, paths, errors);
    // bits 3-4: how many entries a list holds (none, one, half, full);
    // bit 5: "created" and similar flags; bit 6: the XCP/Modbus reply
    // carries its own status; bit 7: those hooks answer no reply at all.
    uint8_t flavor;
};

// Sets the script the hooks answer from (they may run on job workers).
void zm_fuzz_routes_script(ZM_FuzzRouteScript script);

// The backend with every hook set.
ZMCLI_WebBackend zm_fuzz_routes_backend();
