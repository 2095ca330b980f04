// The daemon's Web hooks for devices: the analyzers the library enumerates,
// grouped by physical device, the lookup of a device selector, and the
// firmware check of a job.
#include "daemon/services/web/zmcli_web_daemon_internal.h"

#include "commands/bus/zmcli_device.h"
#include "commands/bus/zmcli_selector.h"
#include "commands/tools/zmcli_firmware.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Under the command lock: the enumeration, or -1 with r filled.
int enumerate_locked(ZM_ChannelInfoTypeDef entries[32], int32_t* count, ZMCLI_WebHookResult* r) {
    // The caller's array holds up to 32 entries. On failure the library's status text is placed in
    // the 503 message.
    const uint32_t st = zmcli_enumerate32(entries, count);
    if (st == ZM_ERROR_OK)
        return 0;
    char message[160];
    std::snprintf(message, sizeof message, "ZM_Enumerate failed: %s", zmcli_status_to_string(st));
    set_result(r, 503, "device_enumeration_failed", message);
    return -1;
}

// Only the enumeration runs under the lock; grouping works on the local copy afterwards. Virtual
// entries are skipped. An entry joins the first group whose representative is the same physical
// device. Once max groups exist, entries of new devices are dropped, but entries of groups already
// found are still counted.
int hook_list_devices(void*, ZMCLI_WebDeviceInfo* out, int max, int* count, ZMCLI_WebHookResult* r) {
    ZM_ChannelInfoTypeDef entries[32];
    int32_t n = 0;
    {
        std::lock_guard<std::mutex> lk(daemon_command_mutex());
        if (enumerate_locked(entries, &n, r) != 0)
            return -1;
    }
    // The entry of each device's lowest port names it.
    const ZM_ChannelInfoTypeDef* first[32];
    int devices = 0;
    for (int i = 0; i < n; i++) {
        const ZM_ChannelInfoTypeDef& e = entries[i];
        if (e.cap & ZM_CAP_VIRTUAL)
            continue;
        int d = 0;
        while (d < devices && !zmcli_device_same_physical(first[d], &e))
            d++;
        if (d == devices) {
            if (devices == max)
                continue;
            first[devices] = &e;
            std::memset(&out[devices], 0, sizeof out[devices]);
            devices++;
        } else if (e.port < first[d]->port) {
            first[d] = &e;
        }
        out[d].channel_count++;
    }
    for (int d = 0; d < devices; d++) {
        const ZM_ChannelInfoTypeDef& e = *first[d];
        ZMCLI_WebDeviceInfo& o = out[d];
        std::snprintf(o.name, sizeof o.name, "%.*s", static_cast<int>(sizeof e.name), e.name);
        char sn[33], uid[25];
        zmcli_sn_text(&e, sn);
        zmcli_uid_text(&e, uid);
        std::snprintf(o.serial, sizeof o.serial, "%s", sn);
        std::snprintf(o.uid, sizeof o.uid, "%s", uid);
        zmcli_firmware_version_text(e.version, o.firmware);
        // The product id is shown as four hex digits, so 0x1A gives "001A". The generation is the
        // low byte of the version, so 0x0102 gives 2.
        std::snprintf(o.cid, sizeof o.cid, "%04X", e.pid);
        o.generation = static_cast<int32_t>(e.version & 0xFFu);
    }
    *count = devices;
    return 0;
}

// The selector is parsed before the lock is taken, so a malformed one is refused without
// enumerating. The resolved entry is discarded: the hook reports only whether exactly one device
// matches (409 when several UIDs match, 404 when none does).
int hook_find_device(void*, const char* selector, ZMCLI_WebHookResult* r) {
    ZMCLI_DeviceSpec spec{};
    if (zmcli_parse_device_spec(selector, &spec) != 0) {
        set_result(r, 400, "invalid_device_selector", "use a serial, UID, or either followed by /port");
        return -1;
    }
    ZM_ChannelInfoTypeDef entries[32];
    int32_t n = 0;
    {
        std::lock_guard<std::mutex> lk(daemon_command_mutex());
        if (enumerate_locked(entries, &n, r) != 0)
            return -1;
    }
    ZM_ChannelInfoTypeDef found;
    const int rc = zmcli_resolve_device(entries, n, &spec, &found);
    if (rc == -2) {
        set_result(r, 409, "device_selector_ambiguous", "device selector matches more than one UID");
        return -1;
    }
    if (rc != 0) {
        set_result(r, 404, "device_not_found", "device selector is not currently present");
        return -1;
    }
    return 0;
}

// The check touches no slot: it enumerates through the library (which has
// its own lock) and waits for the release helper, so the command lock is
// not held for the minute a lookup may take.
int hook_firmware_check(void*, const ZMCLI_WebFirmwareCheckRequest* q, ZMCLI_WebFirmwareCheckResult* out,
                        ZMCLI_WebHookResult* r) {
    // The record lives on the heap and is released when the hook returns.
    auto rec = std::make_unique<ZMCLI_FirmwareCheck>();
    char error[256] = "";
    if (zmcli_firmware_check(q->selector, rec.get(), error, sizeof error, q->cancel) != 0) {
        // When the check leaves no error text, a generic message is used instead.
        set_result(r, 500, "firmware_check_failed", error[0] ? error : "firmware check failed");
        return -1;
    }
    std::snprintf(out->device, sizeof out->device, "%s", rec->device);
    std::snprintf(out->uid, sizeof out->uid, "%s", rec->uid);
    std::snprintf(out->cid, sizeof out->cid, "%s", rec->cid);
    std::snprintf(out->current_version, sizeof out->current_version, "%s", rec->current_version);
    std::snprintf(out->latest_version, sizeof out->latest_version, "%s", rec->latest_version);
    std::snprintf(out->state, sizeof out->state, "%s", rec->state);
    out->update_available = rec->update_available ? 1 : 0;
    out->changelist_url = rec->changelist_url;
    out->release_notes = rec->release_notes;
    return 0;
}

} // namespace

void daemon_web_hooks_devices(ZMCLI_WebBackend* b) {
    b->devices.list_devices = hook_list_devices;
    b->devices.find_device = hook_find_device;
    b->devices.firmware_check = hook_firmware_check;
}
