// Web backend hooks: transmit tasks and routes. Every hook returns 0 on
// success, -1 with its ZMCLI_WebHookResult filled, and takes the daemon
// command lock itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZMCLI_WebHookResult;

struct ZMCLI_WebTableHooks {
    int reserved_; // (hooks of this group are added here)
};
