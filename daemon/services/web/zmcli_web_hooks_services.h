// Web backend hooks: XCP and Modbus execution. Every hook returns 0 on
// success, -1 with its ZMCLI_WebHookResult filled, and takes the daemon
// command lock itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZMCLI_WebHookResult;

struct ZMCLI_WebServiceHooks {
    int reserved_; // (hooks of this group are added here)
};
