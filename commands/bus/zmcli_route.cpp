// Hardware routes: record builder and the standalone commands. Each command
// reads the source channel's table, changes it and writes it back in one
// open/close; a route never leaves its device.
#include "commands/bus/zmcli_route.h"

#include "commands/bus/zmcli_device.h"
#include "commands/bus/zmcli_selector.h"
#include "commands/bus/zmcli_txtask.h"
#include "base/zmcli.h"
#include "base/zmcli_text.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Formats the message on the heap, prints it as an error and always returns 1, so a caller can
// write `return fail(...)`. If formatting cannot allocate, a fixed message is printed instead.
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

// Reads four bytes little-endian, lowest byte first; bytes FF 07 00 00 give 0x7FF.
uint32_t get32(const uint8_t* d) {
    return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16 |
           static_cast<uint32_t>(d[3]) << 24;
}

// Inverse of get32: writes v as four bytes, lowest first, so put32 then get32 returns the same
// value.
void put32(uint8_t* d, uint32_t v) {
    for (int i = 0; i < 4; i++) d[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Closes the handle and passes rc through unchanged, so an error path can close and return in one
// expression; rc is usually fail(...), which is 1.
int close_fail(ZM_ChannelHandle handle, int rc) {
    ZM_Close(handle);
    return rc;
}

// Reads the source's table up to its capacity. 0, or 1 after printing.
int read_routes(ZM_ChannelHandle handle, uint16_t port, ZM_MessageRouteTypeDef* table, int* capacity) {
    *capacity = zmcli_route_capacity(handle, port);
    // Zeroing the whole array first means any slot the device does not fill has type 0, which
    // zmcli_route_in_use treats as free.
    std::memset(table, 0, sizeof(ZM_MessageRouteTypeDef) * ZM_MAX_ROUTES);
    const uint32_t st = ZM_GetMsgRoutes(handle, table, *capacity);
    if (st != ZM_ERROR_OK) return fail("ZM_GetMsgRoutes failed: %s", zmcli_status_to_string(st));
    return 0;
}

} // namespace

// Starts from an all-zero record, so every field not set below, including both masks, stays 0.
// dest is stored low byte first. flags >= 0 sets the full 8-bit flags mask. id >= 0 sets the
// 29-bit identifier mask; id 0x123 stores mask bytes FF FF FF 1F and value bytes 23 01 00 00.
void zmcli_build_route(ZM_MessageRouteTypeDef* route, uint8_t type, uint8_t source, uint16_t dest, int64_t id,
                       int flags) {
    std::memset(route, 0, sizeof *route);
    uint8_t* r = route->raw;
    r[ZMCLI_ROUTE_OFF_TYPE] = type;
    r[ZMCLI_ROUTE_OFF_SOURCE] = source;
    r[ZMCLI_ROUTE_OFF_DEST] = static_cast<uint8_t>(dest & 0xFF);
    r[ZMCLI_ROUTE_OFF_DEST + 1] = static_cast<uint8_t>(dest >> 8);
    if (flags >= 0) {
        r[ZMCLI_ROUTE_OFF_FLAGSMASK] = 0xFF;
        r[ZMCLI_ROUTE_OFF_FLAGSVALUE] = static_cast<uint8_t>(flags);
    }
    if (id >= 0) {
        put32(r + ZMCLI_ROUTE_OFF_IDMASK, 0x1FFFFFFFu);
        put32(r + ZMCLI_ROUTE_OFF_IDVALUE, static_cast<uint32_t>(id));
    }
}

// Reassembles the 16-bit destination stored low byte first at ZMCLI_ROUTE_OFF_DEST.
uint16_t zmcli_route_dest(const ZM_MessageRouteTypeDef& r) {
    return static_cast<uint16_t>(r.raw[ZMCLI_ROUTE_OFF_DEST] | (r.raw[ZMCLI_ROUTE_OFF_DEST + 1] << 8));
}
uint32_t zmcli_route_idmask(const ZM_MessageRouteTypeDef& r) { return get32(r.raw + ZMCLI_ROUTE_OFF_IDMASK); }
uint32_t zmcli_route_idvalue(const ZM_MessageRouteTypeDef& r) { return get32(r.raw + ZMCLI_ROUTE_OFF_IDVALUE); }

// A reported value of 0 covers both "not reported" and a failed query, because
// zmcli_get_device_stat returns 0 on failure. Either case, or a value above ZM_MAX_ROUTES, gives
// ZM_MAX_ROUTES; a report of 16 gives 16 slots.
int zmcli_route_capacity(ZM_ChannelHandle handle, uint16_t port) {
    const uint32_t reported = zmcli_get_device_stat(handle, 70, port);
    if (reported == 0 || reported > ZM_MAX_ROUTES) return ZM_MAX_ROUTES;
    return static_cast<int>(reported);
}

namespace {


// --message / --id: both given must agree; a text that does not parse is
// refused (it must never widen into "every identifier").
int parse_route_id(int argc, char** argv, ZMCLI_RouteArgs* a, std::string* error) {
    // --message and --id are accepted together only when their texts are byte-for-byte equal, so
    // "0x10" and "16" conflict even though they name the same number.
    const char* m = zmcli_get_option(argc, argv, "message");
    const char* i = zmcli_get_option(argc, argv, "id");
    if (m != nullptr && i != nullptr && std::strcmp(m, i) != 0)
        return zmcli_fail(error, "--message=%s and --id=%s disagree; give one of them", m, i);
    const char* t = m != nullptr ? m : i;
    // id_text is set before parsing, so it holds the given text even when the parse then fails.
    a->id_text = t;
    if (t == nullptr) return 0;
    // On a parse failure, the branch below decides only which message to show. For "0x20000000",
    // strtoull reads the whole text and the value exceeds 0x1FFFFFFF, so the range message is
    // shown. Text such as "12zz" stops early and gets the generic message.
    if (zmcli_parse_can_id_text(t, m != nullptr ? "--message" : "--id", &a->id) != 0) {
        const bool prefixed = t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
        const bool hex = prefixed || std::strpbrk(t, "abcdefABCDEF") != nullptr;
        const char* digits = prefixed ? t + 2 : t;
        if (digits[0] != '\0' && std::isxdigit(static_cast<unsigned char>(digits[0]))) {
            char* end = nullptr;
            errno = 0;
            const unsigned long long wide = std::strtoull(digits, &end, hex ? 16 : 10);
            if (errno == ERANGE || (*end == '\0' && wide > 0x1FFFFFFFull))
                return zmcli_fail(error, "Invalid message ID: %s (above 0x1FFFFFFF, the largest identifier)", t);
        }
        return zmcli_fail(error, "Invalid message ID: %s", t);
    }
    a->has_id = true;
    return 0;
}

} // namespace

// Resets every field to its defaults, so values from a previous call never carry over. Missing
// --src or --dst is reported before any identifier, type or flags error. Specs are only checked
// for syntax here; resolving them to channels is left to the caller.
int zmcli_route_parse_add(int argc, char** argv, ZMCLI_RouteArgs* a, std::string* error) {
    *a = ZMCLI_RouteArgs{};
    a->src = zmcli_get_option(argc, argv, "src");
    if (a->src == nullptr) return zmcli_fail(error, "--src is required (source channel)");
    a->dst = zmcli_get_option(argc, argv, "dst");
    if (a->dst == nullptr) return zmcli_fail(error, "--dst is required (destination channel)");
    if (parse_route_id(argc, argv, a, error) != 0) return -1;
    const char* type_text = zmcli_get_option(argc, argv, "type");
    if (type_text != nullptr && std::strcmp(type_text, "broadcast") == 0)
        a->type = ZMCLI_ROUTE_BROADCAST;
    else if (type_text != nullptr && std::strcmp(type_text, "unicast") != 0)
        return zmcli_fail(error, "Unknown route type: %s (unicast/broadcast)", type_text);
    const char* flags_text = zmcli_get_option(argc, argv, "flags");
    if (flags_text != nullptr) {
        // On an unknown word, the parser copies it into bad, truncated to 31 characters, and the
        // message names it.
        uint8_t bits = 0;
        char bad[32] = "";
        if (zmcli_parse_frame_flags(flags_text, &bits, bad, sizeof bad) != 0)
            return zmcli_fail(error, "Unknown flag '%s' in --flags=%s (ide, rtr, brs, fdf, esi)", bad, flags_text);
        a->flags = bits;
    }
    // For broadcast, --dst is a port bit mask in 1..0xFFFF rather than a channel; 0x5 selects
    // ports 0 and 2.
    if (a->type == ZMCLI_ROUTE_BROADCAST) {
        uint64_t mask = 0;
        if (zmcli_parse_bounded(a->dst, 1, 0xFFFF, &mask) != 0 || mask == 0)
            return zmcli_fail(error, "Invalid broadcast mask --dst=%s (a port mask from 0x1 to 0xFFFF)", a->dst);
        a->mask = static_cast<uint16_t>(mask);
    } else {
        ZMCLI_ChannelSpec spec;
        if (zmcli_parse_channel_spec(a->dst, &spec) != 0) return zmcli_fail(error, "Invalid --dst channel spec: %s", a->dst);
    }
    // The source spec is checked last, so destination and option errors are reported before it.
    ZMCLI_ChannelSpec spec;
    if (zmcli_parse_channel_spec(a->src, &spec) != 0) return zmcli_fail(error, "Invalid --src channel spec: %s", a->src);
    return 0;
}

// Unlike add, --dst is optional and only stored; a null dst later means "any destination".
int zmcli_route_parse_remove(int argc, char** argv, ZMCLI_RouteArgs* a, std::string* error) {
    *a = ZMCLI_RouteArgs{};
    a->src = zmcli_get_option(argc, argv, "src");
    if (a->src == nullptr) return zmcli_fail(error, "--src is required (source channel)");
    a->dst = zmcli_get_option(argc, argv, "dst");
    if (parse_route_id(argc, argv, a, error) != 0) return -1;
    ZMCLI_ChannelSpec spec;
    if (zmcli_parse_channel_spec(a->src, &spec) != 0) return zmcli_fail(error, "Invalid --src channel spec: %s", a->src);
    return 0;
}

// Returns 0 when both entries are on the same physical device. Otherwise the message shows each
// side's serial text, so the user can see which devices differ.
int zmcli_route_check_devices(const ZM_ChannelInfoTypeDef& source, const ZM_ChannelInfoTypeDef& target,
                              std::string* error) {
    if (zmcli_device_same_physical(&source, &target)) return 0;
    char ssn[33], dsn[33];
    zmcli_sn_text(&source, ssn);
    zmcli_sn_text(&target, dsn);
    return zmcli_fail(error,
                  "Hardware route cannot cross devices: src %s -> dst %s. Routes are confined to one device's own "
                  "ports.",
                  ssn, dsn);
}

// Only slots in use are candidates, and a matching slot is zeroed in place. With dest -1 and no
// id, every route in table[0..count) is cleared; with dest 3 and id 0x100, only routes to port 3
// with identifier value 0x100 are cleared.
int zmcli_route_clear_matching(ZM_MessageRouteTypeDef* table, int count, int64_t dest, bool has_id, uint32_t id) {
    int removed = 0;
    for (int i = 0; i < count; i++) {
        const ZM_MessageRouteTypeDef& r = table[i];
        if (!zmcli_route_in_use(r)) continue;
        if (dest >= 0 && zmcli_route_dest(r) != dest) continue;
        if (has_id && zmcli_route_idvalue(r) != id) continue;
        std::memset(&table[i], 0, sizeof table[i]);
        removed++;
    }
    return removed;
}

std::string zmcli_route_added_text(ZMCLI_OutputFormat format, int slot, const ZM_MessageRouteTypeDef& route,
                                   const ZMCLI_RouteArgs& a) {
    std::string out;
    const int source = route.raw[ZMCLI_ROUTE_OFF_SOURCE];
    const int dest = zmcli_route_dest(route);
    // JSON reports id 0 when the route has no identifier filter; only the text form distinguishes
    // this, by printing "(any)".
    if (format == ZMCLI_FORMAT_JSON) {
        zmcli_appendf(out, "{\"status\":\"ok\",\"routeid\":%d,\"src_port\":%d,\"target\":%d,\"id\":\"0x%X\"}\n", slot,
                      source, dest, a.has_id ? a.id : 0);
    } else {
        zmcli_appendf(out, "Route %d added: port%d -> ", slot, source);
        // A broadcast destination is a port mask, so it is printed in hex as a mask rather than as
        // a port number.
        if (a.type == ZMCLI_ROUTE_UNICAST)
            zmcli_appendf(out, "port%d", dest);
        else
            zmcli_appendf(out, "mask 0x%X", dest);
        zmcli_appendf(out, ", message ID %s\n", a.has_id ? a.id_text : "(any)");
    }
    return out;
}

std::string zmcli_route_removed_text(ZMCLI_OutputFormat format, int removed, const char* src) {
    std::string out;
    // JSONL gets the JSON status line followed by the plain "Removed" line, while JSON gets only
    // the status object.
    const bool json = format == ZMCLI_FORMAT_JSON || format == ZMCLI_FORMAT_JSONL;
    out += json ? "{\"status\":\"ok\",\"message\":\"route removed\"}\n" : "OK: route removed\n";
    if (format != ZMCLI_FORMAT_JSON) {
        zmcli_appendf(out, "Removed %d route(s) from channel ", removed);
        out += src != nullptr ? src : "";
        out += '\n';
    }
    return out;
}

// Enumerates once and resolves both channels from the same snapshot. It then checks they share a
// device, builds the record, and opens the source channel with the default bit rate. Next it reads
// the current table, places the record in the first free slot, and writes the whole table back.
int zmcli_route_add(int argc, char** argv) {
    ZMCLI_RouteArgs a;
    std::string why;
    if (zmcli_route_parse_add(argc, argv, &a, &why) != 0) return fail("%s", why.c_str());

    ZMCLI_ChannelSpec sspec;
    // The return value is ignored because zmcli_route_parse_add has already validated this text.
    zmcli_parse_channel_spec(a.src, &sspec);
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    if (zmcli_enumerate32(entries, &count) != ZM_ERROR_OK) return fail("ZM_Enumerate failed");
    const ZM_ChannelInfoTypeDef* source = zmcli_resolve_channel(entries, count, &sspec);
    if (source == nullptr) return fail("Source channel not found: %s", a.src);

    // For broadcast this mask is the destination; unicast overwrites it with the target channel's
    // port.
    uint16_t dest = a.mask;
    if (a.type == ZMCLI_ROUTE_UNICAST) {
        ZMCLI_ChannelSpec dspec;
        zmcli_parse_channel_spec(a.dst, &dspec);
        const ZM_ChannelInfoTypeDef* target = zmcli_resolve_channel(entries, count, &dspec);
        if (target == nullptr) return fail("Destination channel not found: %s", a.dst);
        if (zmcli_route_check_devices(*source, *target, &why) != 0) return fail("%s", why.c_str());
        dest = target->port;
    }
    ZM_MessageRouteTypeDef record;
    zmcli_build_route(&record, a.type, static_cast<uint8_t>(source->port), dest,
                      a.has_id ? static_cast<int64_t>(a.id) : -1, a.flags);

    ZM_BitrateTypeDef rate;
    // A null text selects the default rates, so no --bitrate option is involved in managing
    // routes.
    zmcli_parse_bitrate_pair(nullptr, &rate);
    ZM_ChannelHandle handle = nullptr;
    const uint32_t opened = ZM_OpenEx(&handle, source, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, nullptr, 0);
    if (opened != ZM_ERROR_OK || handle == nullptr) {
        // A handle may come back alongside a failure status, so it is closed before reporting.
        if (handle != nullptr) ZM_Close(handle);
        zmcli_report_open_failure(a.src, source, opened);
        return fail("Failed to open source channel: %s", a.src);
    }
    ZM_MessageRouteTypeDef table[ZM_MAX_ROUTES];
    int capacity = 0;
    // Without the current table a write could only replace routes we never saw.
    if (read_routes(handle, source->port, table, &capacity) != 0) return close_fail(handle, 1);
    // Only slots below the reported capacity are searched, and the lowest free index wins.
    int slot = -1;
    for (int i = 0; i < capacity && slot < 0; i++)
        if (!zmcli_route_in_use(table[i])) slot = i;
    if (slot < 0) return close_fail(handle, fail("Maximum number of routes (%d) reached", capacity));
    table[slot] = record;
    // The whole table is written back, carrying the unchanged routes read above along with the new
    // slot.
    const uint32_t st = ZM_SetMsgRoutes(handle, table, capacity);
    if (st != ZM_ERROR_OK) return close_fail(handle, fail("ZM_SetMsgRoutes failed: %s", zmcli_status_to_string(st)));
    ZM_Activate(handle);
    ZM_Close(handle);
    zmcli_emit(zmcli_route_added_text(g_config.format, slot, record, a));
    return 0;
}

// A --dst that resolves to an enumerated channel means that channel's port; otherwise it must be a
// plain number 1..0xFFFF. Digit text is tried as a channel index first, so "2" means the port of
// enumerated entry 2. It is treated as port number 2 only when no channel resolves.
int zmcli_route_remove(int argc, char** argv) {
    ZMCLI_RouteArgs a;
    std::string why;
    if (zmcli_route_parse_remove(argc, argv, &a, &why) != 0) return fail("%s", why.c_str());
    int64_t dest = -1;
    if (a.dst != nullptr) {
        ZM_ChannelInfoTypeDef entries[32];
        int32_t count = 0;
        ZMCLI_ChannelSpec dspec;
        const ZM_ChannelInfoTypeDef* target = nullptr;
        if (zmcli_parse_channel_spec(a.dst, &dspec) == 0 && zmcli_enumerate32(entries, &count) == ZM_ERROR_OK)
            target = zmcli_resolve_channel(entries, count, &dspec);
        uint64_t v = 0;
        if (target != nullptr)
            dest = target->port;
        else if (zmcli_parse_bounded(a.dst, 1, 0xFFFF, &v) == 0)
            dest = static_cast<int64_t>(v);
        else
            return fail("Invalid --dst: %s (a channel of this device or a port number)", a.dst);
    }

    ZM_ChannelInfoTypeDef info;
    // Opens through the selector helper, which enumerates again and fills info with the resolved
    // entry's port.
    ZM_ChannelHandle handle = zmcli_open_can_channel_ex(a.src, nullptr, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &info);
    if (handle == nullptr) return fail("Failed to open source channel: %s", a.src);
    ZM_MessageRouteTypeDef table[ZM_MAX_ROUTES];
    int capacity = 0;
    if (read_routes(handle, info.port, table, &capacity) != 0) return close_fail(handle, 1);
    const int removed = zmcli_route_clear_matching(table, capacity, dest, a.has_id, a.id);
    // When nothing matches, the table is not written back, so the device is left untouched.
    if (removed == 0) return close_fail(handle, fail("No matching route found"));
    const uint32_t st = ZM_SetMsgRoutes(handle, table, capacity);
    if (st != ZM_ERROR_OK) return close_fail(handle, fail("ZM_SetMsgRoutes failed: %s", zmcli_status_to_string(st)));
    ZM_Close(handle);
    zmcli_emit(zmcli_route_removed_text(g_config.format, removed, a.src));
    return 0;
}

int zmcli_route_list(int argc, char** argv) {
    const char* channel = zmcli_get_option(argc, argv, "channel");
    if (channel == nullptr) return fail("--channel is required");
    // The channel number is used only in the JSON reply.
    const int number = zmcli_txtask_channel_index(channel);
    ZM_ChannelInfoTypeDef info;
    ZM_ChannelHandle handle = zmcli_open_can_channel_ex(channel, nullptr, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &info);
    if (handle == nullptr) return fail("Failed to open channel: %s", channel);
    ZM_MessageRouteTypeDef table[ZM_MAX_ROUTES];
    int capacity = 0;
    const int rc = read_routes(handle, info.port, table, &capacity);
    // The handle is closed right after the read and before any formatting, so a formatting problem
    // cannot leave the channel open.
    ZM_Close(handle);
    if (rc != 0) return 1;

    const ZMCLI_OutputFormat format = g_config.format;
    std::string out;
    if (format == ZMCLI_FORMAT_JSON) zmcli_appendf(out, "{\"status\":\"ok\",\"channel\":%d,\"routes\":[", number);
    if (format == ZMCLI_FORMAT_CSV) out += "routeid,type,source,dest,idmask,idvalue,flagsmask,flagsvalue\n";
    int count = 0;
    for (int i = 0; i < capacity; i++) {
        const ZM_MessageRouteTypeDef& r = table[i];
        if (!zmcli_route_in_use(r)) continue;
        // Only slots in use reach here, so any type other than unicast is broadcast.
        const char* name = r.raw[ZMCLI_ROUTE_OFF_TYPE] == ZMCLI_ROUTE_UNICAST ? "unicast" : "broadcast";
        const int source = r.raw[ZMCLI_ROUTE_OFF_SOURCE], dest = zmcli_route_dest(r);
        const uint32_t idmask = zmcli_route_idmask(r), idvalue = zmcli_route_idvalue(r);
        const int fmask = r.raw[ZMCLI_ROUTE_OFF_FLAGSMASK], fvalue = r.raw[ZMCLI_ROUTE_OFF_FLAGSVALUE];
        if (format == ZMCLI_FORMAT_JSON) {
            if (count > 0) out += ',';
            zmcli_appendf(out,
                    "{\"routeid\":%d,\"type\":\"%s\",\"source\":%d,\"dest\":%d,\"idmask\":\"0x%X\",\"idvalue\":\"0x%X\","
                    "\"flagsmask\":%d,\"flagsvalue\":%d}",
                    i, name, source, dest, idmask, idvalue, fmask, fvalue);
        } else if (format == ZMCLI_FORMAT_CSV) {
            zmcli_appendf(out, "%d,%s,%d,%d,0x%X,0x%X,%d,%d\n", i, name, source, dest, idmask, idvalue, fmask, fvalue);
        } else {
            // In the text form, both ends are printed as CH followed by the raw port numbers
            // stored in the record.
            zmcli_appendf(out, "Route %d: %s CH%d -> CH%d, ID mask=0x%X value=0x%X, flags mask=0x%02X value=0x%02X\n", i, name,
                    source, dest, idmask, idvalue, fmask, fvalue);
        }
        count++;
    }
    if (format == ZMCLI_FORMAT_JSON) zmcli_appendf(out, "],\"count\":%d}\n", count);
    // Only the text format reports an empty table explicitly; CSV prints just its header and JSON
    // an empty array with count 0.
    if (format == ZMCLI_FORMAT_TEXT && count == 0) {
        out += "No routes on channel ";
        out += channel;
        out += '\n';
    }
    zmcli_emit(out);
    return 0;
}
