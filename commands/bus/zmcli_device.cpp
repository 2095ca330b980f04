// device reset: one blocking run of enumerate -> reset -> poll the
// enumeration every 100 ms until the device has been seen gone and back, or
// the time limit says otherwise.
#include "commands/bus/zmcli_device.h"
#include "base/zmcli_daemon_link.h"

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "base/zmcli_text.h"
#include "platform/clock.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Formats the message into an allocated string and prints it as an error. It returns 1 so the
// handler can end with `return fail(...)` as its exit status. If the allocation fails, a fixed
// text is printed instead.
int fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* text = zmcli_vformat_alloc(fmt, ap);
    va_end(ap);
    zmcli_print_error("%s", text != nullptr ? text : "failed to format error message");
    std::free(text);
    return 1;
}

// Time between enumerations while waiting for the device to disappear and then come back.
constexpr int64_t kPollMs = 100;
// Used when no --timeout is given. It lies inside the 1000..60000 window that parse_timeout
// enforces.
constexpr unsigned long kDefaultTimeoutMs = 45000;

// Only entries without the virtual or remote capability count as hardware on this host.
bool local_entry(const ZM_ChannelInfoTypeDef& e) { return !(e.cap & (ZM_CAP_VIRTUAL | ZM_CAP_REMOTE)); }

// A whole decimal number of milliseconds within the allowed window.
bool parse_timeout(const char* text, unsigned long* out) {
    // The first character must be a digit, which rejects the leading sign and whitespace that
    // strtoull would accept, e.g. "-5" or " 500". An overflowing value comes back huge and fails
    // the upper bound.
    if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || v < 1000 || v > 60000) return false;
    *out = static_cast<unsigned long>(v);
    return true;
}

} // namespace

// Compares UIDs case-insensitively, but only when both UIDs are non-empty. Otherwise it falls back
// to an exact serial comparison. Example: if one entry has no UID, two entries with serial "12345"
// still match.
int zmcli_device_same_physical(const ZM_ChannelInfoTypeDef* a, const ZM_ChannelInfoTypeDef* b) {
    char ua[25], ub[25];
    zmcli_uid_text(a, ua);
    zmcli_uid_text(b, ub);
    if (ua[0] != '\0' && ub[0] != '\0') return strcasecmp(ua, ub) == 0 ? 1 : 0;
    char sa[33], sb[33];
    zmcli_sn_text(a, sa);
    zmcli_sn_text(b, sb);
    return std::strcmp(sa, sb) == 0 ? 1 : 0;
}

int zmcli_reset_add_selector(ZMCLI_ResetSelector* sel, const char* text) {
    ZMCLI_DeviceSpec spec;
    std::memset(&spec, 0, sizeof spec);
    if (text == nullptr || zmcli_parse_device_spec(text, &spec) != 0) {
        zmcli_print_error("Invalid device selector '%s'; use a 4-6 digit serial, 12-character UID, or either followed "
                          "by /port",
                          text != nullptr ? text : "");
        return -1;
    }
    // The first selector is kept as given, and its text is reused in every later message.
    if (!sel->have) {
        sel->have = 1;
        sel->kind = spec.kind;
        std::memcpy(sel->id, spec.id, sizeof sel->id);
        sel->port = spec.port;
        std::snprintf(sel->text, sizeof sel->text, "%s", text);
        return 0;
    }
    // Later selectors must name the same device the same way. A serial and a UID for one device
    // still conflict, because the kinds differ. UIDs compare case-insensitively and serials
    // exactly.
    const bool same_id = sel->kind == spec.kind && (spec.kind == ZMCLI_SPEC_UID ? strcasecmp(sel->id, spec.id) == 0
                                                                                 : std::strcmp(sel->id, spec.id) == 0);
    // A port given only once is accepted either way, but two different ports conflict.
    const bool port_ok = spec.port < 0 || sel->port < 0 || spec.port == sel->port;
    if (!same_id || !port_ok) {
        zmcli_print_error("Conflicting device selectors '%s' and '%s'", sel->text, text);
        return -1;
    }
    // A later selector may add a port that the first one lacked. Example: "12345" then "12345/2"
    // ends with port 2.
    if (sel->port < 0 && spec.port >= 0) sel->port = spec.port;
    return 0;
}

// Enumerates afresh on every call, so the poll loop sees the current bus. Among matching local
// entries the lowest port wins, and it is copied out before the stack array goes away.
int zmcli_reset_find_target(const char* serial, const char* uid, ZM_ChannelInfoTypeDef* out) {
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    if (zmcli_enumerate32(entries, &count) != ZM_ERROR_OK) return -1;
    const ZM_ChannelInfoTypeDef* best = nullptr;
    for (int i = 0; i < count; i++) {
        const ZM_ChannelInfoTypeDef& e = entries[i];
        if (!local_entry(e)) continue;
        bool match;
        // A non-empty UID decides the match; the serial is used only when no UID is known. A null
        // serial then matches nothing.
        if (uid != nullptr && uid[0] != '\0') {
            char u[25];
            zmcli_uid_text(&e, u);
            match = strcasecmp(u, uid) == 0;
        } else {
            char s[33];
            zmcli_sn_text(&e, s);
            match = serial != nullptr && std::strcmp(s, serial) == 0;
        }
        if (match && (best == nullptr || e.port < best->port)) best = &e;
    }
    if (best == nullptr) return 0;
    if (out != nullptr) *out = *best;
    return 1;
}

int zmcli_device_reset(int argc, char** argv) {
    // Production entry point: the same handler, asking the daemon link whether a daemon is
    // running.
    return zmcli_device_reset_probe(argc, argv, zmcli_daemon_link_answers);
}

// Runs in four steps: parse the arguments, refuse if a daemon is running, choose one target, then
// reset and wait. The wait polls until the device has been seen missing and then present again. It
// returns 0 only after that.
int zmcli_device_reset_probe(int argc, char** argv, int (*daemon_running)()) {
    ZMCLI_ResetSelector sel;
    std::memset(&sel, 0, sizeof sel);
    const char* timeout_text = nullptr;
    unsigned long timeout_ms = kDefaultTimeoutMs;
    for (int i = 0; i < argc; i++) {
        const char* w = argv[i];
        if (w == nullptr) continue;
        const char* selector = nullptr;
        const char* timeout = nullptr;
        // The "=" forms take their selector after the first '='. Any word not starting with "--"
        // is also a selector, and every selector passes through zmcli_reset_add_selector so they
        // all agree.
        if (std::strncmp(w, "--device=", 9) == 0 || std::strncmp(w, "--channel=", 10) == 0) {
            selector = std::strchr(w, '=') + 1;
        } else if (std::strcmp(w, "--device") == 0 || std::strcmp(w, "--channel") == 0) {
            // A following word that starts with "--" is not taken as the value, so "--device
            // --timeout=5000" fails instead of using the option as a selector.
            if (i + 1 >= argc || argv[i + 1] == nullptr || std::strncmp(argv[i + 1], "--", 2) == 0)
                return fail("%s requires a device selector", w);
            selector = argv[++i];
        } else if (std::strncmp(w, "--timeout=", 10) == 0) {
            timeout = w + 10;
        } else if (std::strcmp(w, "--timeout") == 0) {
            if (i + 1 >= argc || argv[i + 1] == nullptr) return fail("--timeout requires milliseconds");
            timeout = argv[++i];
        } else if (std::strncmp(w, "--", 2) == 0) {
            return fail("Unknown device reset option '%s'", w);
        } else {
            selector = w;
        }
        if (timeout != nullptr) {
            // The same --timeout may be repeated, but the texts are compared as strings, so "5000"
            // and "05000" count as a conflict.
            if (timeout_text != nullptr && std::strcmp(timeout_text, timeout) != 0)
                return fail("Conflicting --timeout values");
            timeout_text = timeout;
            if (!parse_timeout(timeout, &timeout_ms))
                return fail("--timeout must be between 1000 and 60000 milliseconds");
        }
        if (selector != nullptr && zmcli_reset_add_selector(&sel, selector) != 0) return 1;
    }

    // The daemon holds channels open; resetting under it would pull them away.
    if (daemon_running != nullptr && daemon_running())
        return fail("device reset requires exclusive hardware access; stop the daemon first");

    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    const uint32_t est = zmcli_enumerate32(entries, &count);
    if (est != ZM_ERROR_OK) return fail("ZM_Enumerate failed: %s", zmcli_status_to_string(est));

    ZM_ChannelInfoTypeDef target;
    std::memset(&target, 0, sizeof target);
    if (sel.have) {
        ZMCLI_DeviceSpec spec;
        std::memset(&spec, 0, sizeof spec);
        spec.kind = sel.kind;
        std::memcpy(spec.id, sel.id, sizeof spec.id);
        spec.port = sel.port;
        // -2 from the resolver means the selector matched more than one device; any other non-zero
        // result means no match.
        const int rc = zmcli_resolve_device(entries, count, &spec, &target);
        if (rc == -2) return fail("Device selector '%s' is ambiguous; use its UID", sel.text);
        if (rc != 0) return fail("Device '%s' was not found", sel.text);
    } else {
        const ZM_ChannelInfoTypeDef* first = nullptr;
        // With no selector, every local entry must be a port of one physical device, and the
        // lowest port of that device becomes the target.
        for (int i = 0; i < count; i++) {
            const ZM_ChannelInfoTypeDef& e = entries[i];
            if (!local_entry(e)) continue;
            if (first == nullptr) {
                first = &e;
            } else if (!zmcli_device_same_physical(first, &e)) {
                return fail("Multiple physical devices are connected; specify a serial or UID");
            } else if (e.port < first->port) {
                first = &e;
            }
        }
        if (first == nullptr) return fail("No local physical device was found");
        target = *first;
    }
    // A selector can resolve to a remote entry even though the automatic choice skips them, so the
    // target is checked again here.
    if (target.cap & ZM_CAP_REMOTE)
        return fail("Remote devices cannot be reset by this command; run ZMCLI on the device host");

    char serial[33], uid[25];
    zmcli_sn_text(&target, serial);
    zmcli_uid_text(&target, uid);

    ZM_ChannelHandle handle = nullptr;
    const uint16_t mode = (target.cap & ZM_CAP_CAN) ? 1 : 0;
    // The channel is opened only to reach its physical device handle for ZM_ResetDevice.
    uint32_t st = ZM_OpenEx(&handle, &target, mode, 0xFFFF, nullptr, nullptr, 0);
    if (st != ZM_ERROR_OK || handle == nullptr)
        return fail("Unable to open device %s for reset: %s", serial, zmcli_status_to_string(st));
    ZM_DeviceHandle device = nullptr;
    st = ZM_GetDevice(handle, &device);
    if (st != ZM_ERROR_OK || device == nullptr) {
        // The channel is closed here because the reset that would discard it never runs on this
        // path.
        ZM_Close(handle);
        return fail("Unable to obtain the physical device handle for %s: %s", serial,
                    zmcli_status_to_string(st != ZM_ERROR_OK ? st : ZM_ERROR_ILLPARAMVAL));
    }
    // The start time is taken before the reset call, so elapsed_ms includes the time the call
    // itself takes.
    const int64_t start = zm::platform::monotonic_ms();
    const uint32_t reset_status = ZM_ResetDevice(device);
    // The library has discarded the device: the handle is not closed.

    bool gone = false;
    ZM_ChannelInfoTypeDef back;
    std::memset(&back, 0, sizeof back);
    bool returned = false;
    // Each poll runs after a 100 ms sleep. A result of 0 marks the device as gone. A result of 1
    // counts only once gone is set, so a device that never disappeared is not taken as reset. A -1
    // from enumeration changes neither flag.
    while (!returned) {
        const int64_t elapsed = zm::platform::monotonic_ms() - start;
        // Checked before each sleep and enumeration, so the wait can run past the limit by up to
        // one poll. One last search is made at the limit so a device that has just come back still
        // counts.
        if (elapsed >= static_cast<int64_t>(timeout_ms)) {
            if (gone && zmcli_reset_find_target(serial, uid, &back) == 1) {
                returned = true;
                break;
            }
            // The two failure messages differ in whether the disconnect was seen, which tells a
            // device that never dropped apart from one that never came back.
            if (gone)
                return fail("Device %s disconnected after reset but UID %s did not re-enumerate within %lu ms "
                            "(ZM_ResetDevice: %s, 0x%X)",
                            serial, uid[0] != '\0' ? uid : "<unavailable>", timeout_ms,
                            zmcli_status_to_string(reset_status), reset_status);
            return fail("Device %s reset returned %s (0x%X), but its USB disconnect was not observed within %lu ms",
                        serial, zmcli_status_to_string(reset_status), reset_status, timeout_ms);
        }
        zm::platform::sleep_ms(kPollMs);
        const int found = zmcli_reset_find_target(serial, uid, &back);
        if (found == 0) gone = true;
        else if (found == 1 && gone) returned = true;
    }

    const unsigned long long elapsed = static_cast<unsigned long long>(zm::platform::monotonic_ms() - start);
    const uint32_t v = back.version;
    char firmware[32];
    std::snprintf(firmware, sizeof firmware, "%u.%u.%u.%u", v & 0xFFu, (v >> 8) & 0xFFu, (v >> 16) & 0xFFu,
                  (v >> 24) & 0xFFu);
    std::string out;
    if (zmcli_format_is_json()) {
        out += "{\"status\":\"ok\",\"action\":\"device_reset\",\"device\":\"";
        zmcli_append_json_text(out, serial);
        out += "\",\"uid\":\"";
        zmcli_append_json_text(out, uid);
        zmcli_appendf(out,
                "\",\"selected_port\":%u,\"port\":%u,\"disconnect_observed\":true,\"re_enumerated\":true,\"elapsed_ms\":"
                "%llu,\"firmware\":\"%s\",\"api_status\":\"",
                static_cast<unsigned>(target.port), static_cast<unsigned>(back.port), elapsed, firmware);
        zmcli_append_json_text(out, reset_status == 0 ? "OK" : zmcli_status_to_string(reset_status));
        zmcli_appendf(out, "\",\"api_status_code\":%u}\n", reset_status);
    } else {
        zmcli_appendf(out, "Device %s (UID %s) reset and re-enumerated on port %u in %llu ms.", serial,
                uid[0] != '\0' ? uid : "unavailable", static_cast<unsigned>(back.port), elapsed);
        // A non-zero status from ZM_ResetDevice is still reported as a success, because the
        // disconnect and the return were both seen.
        if (reset_status != 0)
            zmcli_appendf(out, " ZM_ResetDevice returned %s (0x%X), but the physical reset was verified.",
                    zmcli_status_to_string(reset_status), reset_status);
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
}
