/*
 * Lists and describes device channels from ZM enumeration in JSON, JSONL, CSV or text. Each
 * entry's name, serial and UID are first turned into bounded text, and its firmware word is split
 * into four parts. zmcli_format_device_info renders one entry, and zmcli_format_enumerate wraps a
 * whole list. The enumerate and info commands enumerate into a 32-entry array, format into one
 * string and pass it to zmcli_emit; status and close only answer that the daemon is needed.
 */
#include "commands/bus/zmcli_channel.h"

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The name field is NUL-terminated by contract; a device that fills all 64
// bytes still must not run past it.
std::string entry_name(const ZM_ChannelInfoTypeDef* e) {
    return std::string(e->name, strnlen(e->name, sizeof e->name));
}

// The four firmware parts, printed in order as a.b.c.d.
struct Version {
    unsigned a, b, c, d;
};

// Byte 0 of the version word is the first part, so 0x04030201 prints as 1.2.3.4.
Version version_of(const ZM_ChannelInfoTypeDef* e) {
    const uint32_t v = e->version;
    return {v & 0xFFu, (v >> 8) & 0xFFu, (v >> 16) & 0xFFu, (v >> 24) & 0xFFu};
}

} // namespace

// Names follow the table order, not bit order, so 0x0006 gives "CANFD,CAN". Bits not in the table
// are dropped, and 0 gives an empty string.
std::string zmcli_capability_names(uint16_t cap) {
    static const struct {
        uint16_t bit;
        const char* name;
    } kBits[] = {{0x0004, "CANFD"}, {0x0002, "CAN"}, {0x0001, "LIN"}, {0x0008, "FR"},   {0x0010, "MB"},
                 {0x0020, "ETH"},   {0x0100, "AIO"}, {0x0200, "DIO"}, {0x4000, "VIRT"}, {0x8000, "RMT"}};
    std::string out;
    for (const auto& b : kBits) {
        if (!(cap & b.bit)) continue;
        if (!out.empty()) out += ',';
        out += b.name;
    }
    return out;
}

void zmcli_format_device_info(std::string& out, const ZM_ChannelInfoTypeDef* info, ZMCLI_OutputFormat format) {
    char sn[33], uid[25];
    zmcli_sn_text(info, sn);
    zmcli_uid_text(info, uid);
    const std::string name = entry_name(info);
    const Version v = version_of(info);
    // JSON and JSONL share one single-line object. Text fields go through zmcli_append_json_text,
    // while numbers are printed directly.
    if (format == ZMCLI_FORMAT_JSON || format == ZMCLI_FORMAT_JSONL) {
        zmcli_appendf(out, "{\"status\":\"ok\",\"port\":%d,\"name\":\"", info->port);
        zmcli_append_json_text(out, name.c_str());
        out += "\",\"sn\":\"";
        zmcli_append_json_text(out, sn);
        out += "\",\"uid\":\"";
        zmcli_append_json_text(out, uid);
        zmcli_appendf(out, "\",\"vid\":%d,\"pid\":%d,\"capability\":%d,\"firmware\":\"%u.%u.%u.%u\"}\n", info->vid, info->pid,
                info->cap, v.a, v.b, v.c, v.d);
        return;
    }
    // Any other format, CSV included, gets the indented text block with hex VID/PID and
    // capability.
    zmcli_appendf(out, "Port %d: %s\n", info->port, name.c_str());
    zmcli_appendf(out, "  SN:          %s\n", sn);
    zmcli_appendf(out, "  UID:         %s\n", uid);
    zmcli_appendf(out, "  VID/PID:     0x%04X / 0x%04X\n", info->vid, info->pid);
    zmcli_appendf(out, "  Firmware:    %u.%u.%u.%u\n", v.a, v.b, v.c, v.d);
    zmcli_appendf(out, "  Capability:  0x%04X (%s)\n", info->cap, zmcli_capability_names(info->cap).c_str());
}

void zmcli_print_device_info(const ZM_ChannelInfoTypeDef* info, ZMCLI_OutputFormat format) {
    std::string out;
    zmcli_format_device_info(out, info, format);
    zmcli_emit(out);
}

void zmcli_format_enumerate(std::string& out, const ZM_ChannelInfoTypeDef* entries, int count,
                            ZMCLI_OutputFormat format) {
    // JSON wraps all entries in one object with a count and a devices array, with a comma placed
    // before every entry after the first.
    if (format == ZMCLI_FORMAT_JSON) {
        zmcli_appendf(out, "{\"status\":\"ok\",\"count\":%d,\"devices\":[", count);
        for (int i = 0; i < count; i++) {
            const ZM_ChannelInfoTypeDef* e = &entries[i];
            char sn[33], uid[25];
            zmcli_sn_text(e, sn);
            zmcli_uid_text(e, uid);
            const Version v = version_of(e);
            if (i > 0) out += ',';
            zmcli_appendf(out, "{\"port\":%u,\"name\":\"", e->port);
            zmcli_append_json_text(out, entry_name(e).c_str());
            zmcli_appendf(out, "\",\"vid\":%u,\"pid\":%u,\"sn\":\"", e->vid, e->pid);
            zmcli_append_json_text(out, sn);
            out += "\",\"uid\":\"";
            zmcli_append_json_text(out, uid);
            zmcli_appendf(out, "\",\"firmware\":\"%u.%u.%u.%u\",\"cap\":%u}", v.a, v.b, v.c, v.d, e->cap);
        }
        out += "]}\n";
        return;
    }
    // CSV emits a header and then one row per entry, passing only the text fields through
    // zmcli_append_csv_text.
    if (format == ZMCLI_FORMAT_CSV) {
        out += "port,name,vid,pid,sn,uid,version,capability\n";
        for (int i = 0; i < count; i++) {
            const ZM_ChannelInfoTypeDef* e = &entries[i];
            char sn[33], uid[25];
            zmcli_sn_text(e, sn);
            zmcli_uid_text(e, uid);
            const Version v = version_of(e);
            zmcli_appendf(out, "%u,", e->port);
            zmcli_append_csv_text(out, entry_name(e).c_str());
            zmcli_appendf(out, ",%u,%u,", e->vid, e->pid);
            zmcli_append_csv_text(out, sn);
            out += ',';
            zmcli_append_csv_text(out, uid);
            zmcli_appendf(out, ",%u.%u.%u.%u,%u\n", v.a, v.b, v.c, v.d, e->cap);
        }
        return;
    }
    // Any other format, JSONL included, gets the count line followed by one device entry per
    // channel.
    zmcli_appendf(out, "Found %d device channel(s):\n", count);
    if (format == ZMCLI_FORMAT_TEXT) {
        bool only_virtual = true;
        for (int i = 0; i < count; i++)
            if (!(entries[i].cap & ZM_CAP_VIRTUAL)) only_virtual = false;
        // The note appears only in text format and only when every listed entry is virtual; a list
        // with zero entries never gets it.
        if (count > 0 && only_virtual) out += "No analyzer attached; only the virtual channels are listed.\n";
    }
    for (int i = 0; i < count; i++) zmcli_format_device_info(out, &entries[i], format);
}

int zmcli_channel_enumerate() {
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    const uint32_t st = zmcli_enumerate32(entries, &count);
    // On enumeration failure this returns 1 with the status name and code, and nothing is emitted.
    if (st != ZM_ERROR_OK) {
        zmcli_print_error("ZM_Enumerate failed: %s (0x%X)", zmcli_status_to_string(st), st);
        return 1;
    }
    std::string out;
    zmcli_format_enumerate(out, entries, count, g_config.format);
    zmcli_emit(out);
    return 0;
}

int zmcli_channel_enumerate_command(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return zmcli_channel_enumerate();
}

int zmcli_channel_info_command(int argc, char** argv) {
    const char* selector = zmcli_get_option(argc, argv, "channel");
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    const uint32_t st = zmcli_enumerate32(entries, &count);
    if (st != ZM_ERROR_OK) {
        zmcli_print_error("ZM_Enumerate failed: %s", zmcli_status_to_string(st));
        return 1;
    }
    std::string out;
    // Without --channel all entries are shown. JSON reuses the full enumerate document, while
    // other formats list the entries without the count line.
    if (selector == nullptr) {
        if (g_config.format == ZMCLI_FORMAT_JSON) {
            zmcli_format_enumerate(out, entries, count, g_config.format);
        } else {
            for (int i = 0; i < count; i++) zmcli_format_device_info(out, &entries[i], g_config.format);
        }
        zmcli_emit(out);
        return 0;
    }
    ZMCLI_ChannelSpec spec;
    if (zmcli_parse_channel_spec(selector, &spec) != 0) {
        zmcli_print_error("Invalid channel specification: %s", selector);
        return 1;
    }
    // Selector parse errors and lookup misses both return 1 before any output.
    const ZM_ChannelInfoTypeDef* e = zmcli_resolve_channel(entries, count, &spec);
    if (e == nullptr) {
        zmcli_print_error("Channel '%s' not found", selector);
        return 1;
    }
    zmcli_format_device_info(out, e, g_config.format);
    zmcli_emit(out);
    return 0;
}

int zmcli_channel_status_command(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // Outside daemon mode this always fails with exit 1, and close below behaves the same way.
    zmcli_print_error("channel status requires daemon mode; start daemon first");
    return 1;
}

int zmcli_channel_close_command(int argc, char** argv) {
    (void)argc;
    (void)argv;
    zmcli_print_error("channel close requires daemon mode; start daemon first");
    return 1;
}
