// Web backend hooks: channel open, close, configure (PATCH) and statistics. Every hook returns 0 on
// success, -1 with its ZMCLI_WebHookResult filled, and takes the daemon
// command lock itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZMCLI_WebHookResult;

struct ZMCLI_WebChannelHooks {
    int reserved_; // (hooks of this group are added here)
};
