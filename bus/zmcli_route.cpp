// Hardware routes: record builder and the standalone commands. Each command
// reads the source channel's table, changes it and writes it back in one
// open/close; a route never leaves its device.
#include "bus/zmcli_route.h"

#include "bus/zmcli_device.h"
#include "bus/zmcli_selector.h"
#include "bus/zmcli_txtask.h"
#include "cli/zmcli.h"
#include "cli/zmcli_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Prints the formatted text as an error and returns 1, the exit code the commands pass up; text
// that cannot be formatted is replaced by a fixed message.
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

// Little-endian: bytes 78 56 34 12 give 0x12345678, and put32 writes that same byte order back.
uint32_t get32(const uint8_t* d) {
    return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16 |
           static_cast<uint32_t>(d[3]) << 24;
}

void put32(uint8_t* d, uint32_t v) {
    for (int i = 0; i < 4; i++) d[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Closes the handle before returning rc, so each early exit after a successful open releases the
// channel.
int close_fail(ZM_ChannelHandle handle, int rc) {
    ZM_Close(handle);
    return rc;
}

// Reads the source's table up to its capacity. 0, or 1 after printing.
int read_routes(ZM_ChannelHandle handle, uint16_t port, ZM_MessageRouteTypeDef* table, int* capacity) {
    *capacity = zmcli_route_capacity(handle, port);
    // Clears all ZM_MAX_ROUTES records, not only capacity of them, so any slot the device does not
    // fill reads as type 0, which is not in use.
    std::memset(table, 0, sizeof(ZM_MessageRouteTypeDef) * ZM_MAX_ROUTES);
    const uint32_t st = ZM_GetMsgRoutes(handle, table, *capacity);
    if (st != ZM_ERROR_OK) return fail("ZM_GetMsgRoutes failed: %s", zmcli_status_to_string(st));
    return 0;
}

} // namespace

// Starts from an all-zero record, so any mask left unset stays zero. The destination is stored low
// byte first. flags >= 0 sets the flags mask to 0xFF, so all eight bits must match. id >= 0 sets
// the 29-bit mask 0x1FFFFFFF: id 0x123 stores that mask with value 0x00000123.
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

uint16_t zmcli_route_dest(const ZM_MessageRouteTypeDef& r) {
    return static_cast<uint16_t>(r.raw[ZMCLI_ROUTE_OFF_DEST] | (r.raw[ZMCLI_ROUTE_OFF_DEST + 1] << 8));
}
uint32_t zmcli_route_idmask(const ZM_MessageRouteTypeDef& r) { return get32(r.raw + ZMCLI_ROUTE_OFF_IDMASK); }
uint32_t zmcli_route_idvalue(const ZM_MessageRouteTypeDef& r) { return get32(r.raw + ZMCLI_ROUTE_OFF_IDVALUE); }

// Uses the reported slot count only when it is between 1 and ZM_MAX_ROUTES. Otherwise it uses
// ZM_MAX_ROUTES, so the capacity always fits the ZM_MAX_ROUTES-sized tables in this file.
int zmcli_route_capacity(ZM_ChannelHandle handle, uint16_t port) {
    const uint32_t reported = zmcli_get_device_stat(handle, 70, port);
    if (reported == 0 || reported > ZM_MAX_ROUTES) return ZM_MAX_ROUTES;
    return static_cast<int>(reported);
}

// Checks every option before touching hardware and resolves both channels against one enumeration.
// It then opens the source channel, reads its table, fills the first free slot, writes the whole
// table back and activates it.
int zmcli_route_add(int argc, char** argv) {
    const char* src = zmcli_get_option(argc, argv, "src");
    if (src == nullptr) return fail("--src is required (source channel)");
    const char* dst = zmcli_get_option(argc, argv, "dst");
    if (dst == nullptr) return fail("--dst is required (destination channel)");
    uint32_t id = 0;
    const char* id_text = nullptr;
    int has_id = 0;
    if (zmcli_message_id_option(argc, argv, &id, &id_text, &has_id) != 0) return 1;
    const char* type_text = zmcli_get_option(argc, argv, "type");
    uint8_t type = ZMCLI_ROUTE_UNICAST;
    // No --type means unicast; any other value than the two names is refused.
    if (type_text != nullptr && std::strcmp(type_text, "broadcast") == 0)
        type = ZMCLI_ROUTE_BROADCAST;
    else if (type_text != nullptr && std::strcmp(type_text, "unicast") != 0)
        return fail("Unknown route type: %s (unicast/broadcast)", type_text);
    const char* flags_text = zmcli_get_option(argc, argv, "flags");
    // -1 stands for no --flags, which zmcli_build_route turns into any flags; parsed bits fit in
    // one byte.
    int flags = -1;
    if (flags_text != nullptr) {
        uint8_t bits = 0;
        char bad[32] = "";
        if (zmcli_parse_frame_flags(flags_text, &bits, bad, sizeof bad) != 0)
            return fail("Unknown flag '%s' in --flags=%s (ide, rtr, brs, fdf, esi)", bad, flags_text);
        flags = bits;
    }

    ZMCLI_ChannelSpec sspec;
    if (zmcli_parse_channel_spec(src, &sspec) != 0) return fail("Invalid --src channel spec: %s", src);
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    if (zmcli_enumerate32(entries, &count) != ZM_ERROR_OK) return fail("ZM_Enumerate failed");
    const ZM_ChannelInfoTypeDef* source = zmcli_resolve_channel(entries, count, &sspec);
    if (source == nullptr) return fail("Source channel not found: %s", src);

    uint16_t dest = 0;
    if (type == ZMCLI_ROUTE_UNICAST) {
        ZMCLI_ChannelSpec dspec;
        if (zmcli_parse_channel_spec(dst, &dspec) != 0) return fail("Invalid --dst channel spec: %s", dst);
        const ZM_ChannelInfoTypeDef* target = zmcli_resolve_channel(entries, count, &dspec);
        if (target == nullptr) return fail("Destination channel not found: %s", dst);
        // A unicast route needs both channels on one physical device; both serial numbers are
        // printed so the user sees which devices differ.
        if (!zmcli_device_same_physical(source, target)) {
            char ssn[33], dsn[33];
            zmcli_sn_text(source, ssn);
            zmcli_sn_text(target, dsn);
            return fail("Hardware route cannot cross devices: src %s -> dst %s. Routes are confined to one device's own "
                        "ports.",
                        ssn, dsn);
        }
        dest = target->port;
    } else {
        // For broadcast, --dst is a port mask from 0x1 to 0xFFFF rather than a channel, and the
        // destination field stores the mask as given.
        uint64_t mask = 0;
        if (zmcli_parse_bounded(dst, 1, 0xFFFF, &mask) != 0 || mask == 0)
            return fail("Invalid broadcast mask --dst=%s (a port mask from 0x1 to 0xFFFF)", dst);
        dest = static_cast<uint16_t>(mask);
    }
    ZM_MessageRouteTypeDef record;
    // Without a message ID, -1 is passed so the record leaves the identifier mask zero.
    zmcli_build_route(&record, type, static_cast<uint8_t>(source->port), dest, has_id ? static_cast<int64_t>(id) : -1,
                      flags);

    ZM_BitrateTypeDef rate;
    zmcli_parse_bitrate_pair(nullptr, &rate);
    ZM_ChannelHandle handle = nullptr;
    if (ZM_OpenEx(&handle, source, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, nullptr, 0) != ZM_ERROR_OK ||
        handle == nullptr) {
        // ZM_OpenEx may have filled in a handle before failing, so that handle is closed too.
        if (handle != nullptr) ZM_Close(handle);
        return fail("Failed to open source channel: %s", src);
    }
    ZM_MessageRouteTypeDef table[ZM_MAX_ROUTES];
    int capacity = 0;
    // Without the current table a write could only replace routes we never saw.
    if (read_routes(handle, source->port, table, &capacity) != 0) return close_fail(handle, 1);
    // The first free slot wins: with slots 0 and 1 in use and slot 2 free, slot becomes 2, and
    // that index is reported as the route id.
    int slot = -1;
    for (int i = 0; i < capacity && slot < 0; i++)
        if (!zmcli_route_in_use(table[i])) slot = i;
    if (slot < 0) return close_fail(handle, fail("Maximum number of routes (%d) reached", capacity));
    table[slot] = record;
    // The whole table is written back, so the routes already there are written again unchanged
    // next to the new one.
    const uint32_t st = ZM_SetMsgRoutes(handle, table, capacity);
    if (st != ZM_ERROR_OK) return close_fail(handle, fail("ZM_SetMsgRoutes failed: %s", zmcli_status_to_string(st)));
    ZM_Activate(handle);
    ZM_Close(handle);

    std::string out;
    if (g_config.format == ZMCLI_FORMAT_JSON) {
        // Without a message ID the JSON id field reads "0x0".
        zmcli_appendf(out, "{\"status\":\"ok\",\"routeid\":%d,\"src_port\":%d,\"target\":%d,\"id\":\"0x%X\"}\n", slot,
                source->port, dest, has_id ? id : 0);
    } else {
        zmcli_appendf(out, "Route %d added: port%d -> ", slot, source->port);
        if (type == ZMCLI_ROUTE_UNICAST)
            zmcli_appendf(out, "port%d", dest);
        else
            zmcli_appendf(out, "mask 0x%X", dest);
        zmcli_appendf(out, ", message ID %s\n", has_id ? id_text : "(any)");
    }
    zmcli_emit(out);
    return 0;
}

// Clears every route in use on the source channel that matches all the filters given: --dst
// against the destination field, the message ID against the stored identifier value. With neither
// filter, every route in use is removed.
int zmcli_route_remove(int argc, char** argv) {
    const char* src = zmcli_get_option(argc, argv, "src");
    if (src == nullptr) return fail("--src is required (source channel)");
    const char* dst = zmcli_get_option(argc, argv, "dst");
    uint32_t id = 0;
    int has_id = 0;
    // A filter that does not parse must not widen into "every route".
    if (zmcli_message_id_option(argc, argv, &id, nullptr, &has_id) != 0) return 1;
    int64_t dest = -1;
    // --dst is first tried as a channel spec on an enumerated device, which gives that channel's
    // port. If that fails it is read as a number from 1 to 0xFFFF.
    if (dst != nullptr) {
        ZM_ChannelInfoTypeDef entries[32];
        int32_t count = 0;
        ZMCLI_ChannelSpec dspec;
        const ZM_ChannelInfoTypeDef* target = nullptr;
        if (zmcli_parse_channel_spec(dst, &dspec) == 0 && zmcli_enumerate32(entries, &count) == ZM_ERROR_OK)
            target = zmcli_resolve_channel(entries, count, &dspec);
        uint64_t v = 0;
        if (target != nullptr)
            dest = target->port;
        else if (zmcli_parse_bounded(dst, 1, 0xFFFF, &v) == 0)
            dest = static_cast<int64_t>(v);
        else
            return fail("Invalid --dst: %s (a channel of this device or a port number)", dst);
    }

    ZM_ChannelInfoTypeDef info;
    ZM_ChannelHandle handle = zmcli_open_can_channel_ex(src, nullptr, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &info);
    if (handle == nullptr) return fail("Failed to open source channel: %s", src);
    ZM_MessageRouteTypeDef table[ZM_MAX_ROUTES];
    int capacity = 0;
    if (read_routes(handle, info.port, table, &capacity) != 0) return close_fail(handle, 1);
    int removed = 0;
    for (int i = 0; i < capacity; i++) {
        const ZM_MessageRouteTypeDef& r = table[i];
        if (!zmcli_route_in_use(r)) continue;
        // dest -1 turns the destination filter off. Otherwise the 16-bit field must equal dest,
        // whether it holds a port or a broadcast mask.
        if (dest >= 0 && zmcli_route_dest(r) != dest) continue;
        // Only the identifier value is compared; the record's identifier mask is not checked.
        if (has_id && zmcli_route_idvalue(r) != id) continue;
        // Zeroing the record zeroes its type byte, which makes the slot read as not in use.
        std::memset(&table[i], 0, sizeof table[i]);
        removed++;
    }
    // When nothing matched, the table is not written back.
    if (removed == 0) return close_fail(handle, fail("No matching route found"));
    const uint32_t st = ZM_SetMsgRoutes(handle, table, capacity);
    if (st != ZM_ERROR_OK) return close_fail(handle, fail("ZM_SetMsgRoutes failed: %s", zmcli_status_to_string(st)));
    ZM_Close(handle);

    std::string out;
    out += zmcli_format_is_json() ? "{\"status\":\"ok\",\"message\":\"route removed\"}\n" : "OK: route removed\n";
    if (g_config.format != ZMCLI_FORMAT_JSON) {
        zmcli_appendf(out, "Removed %d route(s) from channel ", removed);
        out += src;
        out += '\n';
    }
    zmcli_emit(out);
    return 0;
}

// Reads the table and closes the channel before any formatting. It then prints each slot in use
// with its slot index as the route id. JSON wraps the routes in an array followed by a count, CSV
// prints a header row first, and text says so when the channel has none.
int zmcli_route_list(int argc, char** argv) {
    const char* channel = zmcli_get_option(argc, argv, "channel");
    if (channel == nullptr) return fail("--channel is required");
    // number appears only in the JSON header.
    const int number = zmcli_txtask_channel_index(channel);
    ZM_ChannelInfoTypeDef info;
    ZM_ChannelHandle handle = zmcli_open_can_channel_ex(channel, nullptr, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &info);
    if (handle == nullptr) return fail("Failed to open channel: %s", channel);
    ZM_MessageRouteTypeDef table[ZM_MAX_ROUTES];
    int capacity = 0;
    const int rc = read_routes(handle, info.port, table, &capacity);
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
        // Any type in use that is not unicast is shown as broadcast, since only those two types
        // count as in use.
        const char* name = r.raw[ZMCLI_ROUTE_OFF_TYPE] == ZMCLI_ROUTE_UNICAST ? "unicast" : "broadcast";
        const int source = r.raw[ZMCLI_ROUTE_OFF_SOURCE], dest = zmcli_route_dest(r);
        const uint32_t idmask = zmcli_route_idmask(r), idvalue = zmcli_route_idvalue(r);
        const int fmask = r.raw[ZMCLI_ROUTE_OFF_FLAGSMASK], fvalue = r.raw[ZMCLI_ROUTE_OFF_FLAGSVALUE];
        if (format == ZMCLI_FORMAT_JSON) {
            // A comma goes before every entry after the first, so the array stays valid JSON.
            if (count > 0) out += ',';
            zmcli_appendf(out,
                    "{\"routeid\":%d,\"type\":\"%s\",\"source\":%d,\"dest\":%d,\"idmask\":\"0x%X\",\"idvalue\":\"0x%X\","
                    "\"flagsmask\":%d,\"flagsvalue\":%d}",
                    i, name, source, dest, idmask, idvalue, fmask, fvalue);
        } else if (format == ZMCLI_FORMAT_CSV) {
            zmcli_appendf(out, "%d,%s,%d,%d,0x%X,0x%X,%d,%d\n", i, name, source, dest, idmask, idvalue, fmask, fvalue);
        } else {
            zmcli_appendf(out, "Route %d: %s CH%d -> CH%d, ID mask=0x%X value=0x%X, flags mask=0x%02X value=0x%02X\n", i, name,
                    source, dest, idmask, idvalue, fmask, fvalue);
        }
        count++;
    }
    if (format == ZMCLI_FORMAT_JSON) zmcli_appendf(out, "],\"count\":%d}\n", count);
    // CSV and JSON with no routes still give their header or an empty array; only text prints a
    // sentence.
    if (format == ZMCLI_FORMAT_TEXT && count == 0) {
        out += "No routes on channel ";
        out += channel;
        out += '\n';
    }
    zmcli_emit(out);
    return 0;
}
