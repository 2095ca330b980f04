// Web backend hooks: the device list, the device lookup that comes before a
// firmware-check job is accepted, and the check itself. Every hook returns
// 0 on success, -1 with its ZMCLI_WebHookResult filled.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct ZMCLI_WebHookResult;

// One physical analyzer; its channel entries are counted together.
struct ZMCLI_WebDeviceInfo {
    char name[64];
    char serial[48];
    char uid[48];
    char firmware[32]; // "%u.%u.%u.%u", major first
    char cid[8];       // USB product id, "%04X"
    int32_t generation;
    int32_t channel_count;
};

struct ZMCLI_WebFirmwareCheckRequest {
    char selector[128]; // a device selector, checked by the route
    // Set when the Web service stops: a check still waiting for the release
    // lookup gives up at once (the hook then fails).
    const std::atomic<bool>* cancel;
};

struct ZMCLI_WebFirmwareCheckResult {
    char device[48];
    char uid[32];
    char cid[8];
    char current_version[32];
    char latest_version[32];
    char state[32];
    int32_t update_available;
    std::string changelist_url;
    std::string release_notes;
};

struct ZMCLI_WebDeviceHooks {
    // Under the command lock: up to max devices in enumeration order.
    int (*list_devices)(void* context, ZMCLI_WebDeviceInfo* out, int max, int* count, ZMCLI_WebHookResult* result);
    // Under the command lock: 0 when the selector names one present device;
    // else 404 "device_not_found" or 409 "device_selector_ambiguous".
    int (*find_device)(void* context, const char* selector, ZMCLI_WebHookResult* result);
    // Runs on a job's worker thread, not under the command lock (the release
    // lookup may take a minute). Failure: the reason in result->message.
    int (*firmware_check)(void* context, const ZMCLI_WebFirmwareCheckRequest* request,
                          ZMCLI_WebFirmwareCheckResult* out, ZMCLI_WebHookResult* result);
};
