// Web backend hooks: logging and replay jobs. Every hook returns 0 on
// success, -1 with its ZMCLI_WebHookResult filled, and takes the daemon
// command lock itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZMCLI_WebHookResult;

struct ZMCLI_WebHostJobHooks {
    int reserved_; // (hooks of this group are added here)
};
