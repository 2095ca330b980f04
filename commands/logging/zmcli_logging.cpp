/*
 * Implements logging start, stop and status, and the device-storage commands for replay and for
 * saving, loading and clearing configuration. logging start checks the channel list, output,
 * format and duration, and for host logging also checks that the output can be written, all before
 * touching any device. It then either hands recording to the device through a logging record and
 * waits, or opens each channel, syncs PTP clocks and streams CAN frames into a log writer on the
 * host. Both waits run while g_logging_running is set; SignalScope sets it, SIGINT or SIGTERM
 * clears it, and a duration limit can also end the wait. Each storage command opens one channel,
 * sends one record or call, closes it and prints text or JSON.
 */
#include "commands/logging/zmcli_logging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <string>
#include <unistd.h>

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "engines/logfmt/logwriter.h"
#include "commands/logging/zmcli_survey.h"
#include "platform/clock.h"
#include "zmapi/zmapi.h"

// Outside the anonymous namespace so other files can see it. SignalScope sets it to 1 and the
// handler clears it.
volatile sig_atomic_t g_logging_running = 0;

void logging_signal_handler(int) {
    g_logging_running = 0;
}

namespace {

constexpr const char* kGen3Logging =
    "Offline logging is supported only by generation-2.5 hardware; generation-3 devices use online logging";
constexpr const char* kGen3Replay =
    "Offline replay is supported only by generation-2.5 hardware; generation-3 devices use online replay";

// Installs the stop handler for SIGINT and SIGTERM for the life of a logging run. A failed install
// (SIG_ERR) is restored as SIG_DFL.
struct SignalScope {
    void (*previous_int)(int);
    void (*previous_term)(int);
    SignalScope()
        : previous_int(std::signal(SIGINT, logging_signal_handler)),
          previous_term(std::signal(SIGTERM, logging_signal_handler)) {
        // Set after the handlers are in place, so a signal arriving from here on ends the run.
        g_logging_running = 1;
    }
    ~SignalScope() {
        std::signal(SIGINT, previous_int == SIG_ERR ? SIG_DFL : previous_int);
        std::signal(SIGTERM, previous_term == SIG_ERR ? SIG_DFL : previous_term);
    }
};

// The generation is read from the low byte of version; any value of 3 or more counts as third
// generation.
bool generation3(const ZM_ChannelInfoTypeDef& info) {
    return (info.version & 0xFFu) >= 3;
}

// Returns text escaped for use inside a JSON string.
std::string json_text(const char* text) {
    std::string s;
    zmcli_append_json_text(s, text);
    return s;
}

// Clears the 30-byte field and copies the path without its terminator. It relies on
// storage_path_ok having limited the length first.
void put_path(uint8_t* field, const char* path) {
    std::memset(field, 0, 30);
    std::memcpy(field, path, std::strlen(path));
}

void print_ok_message(const char* message) {
    if (zmcli_format_is_json()) {
        std::fputs("{\"status\":\"ok\",\"message\":\"", stdout);
        zmcli_print_json_string(message);
        std::fputs("\"}\n", stdout);
    } else {
        std::printf("OK: %s\n", message);
    }
}

// A path for the device's storage: not empty, no control characters, short
// enough for the record's field. Prints the refusal.
bool storage_path_ok(const char* option, const char* path) {
    // An empty name is refused first. Bytes below 0x20 and 0x7F count as control characters.
    if (*path == '\0') {
        zmcli_print_error("%s must name a file on the device's storage", option);
        return false;
    }
    for (const char* c = path; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) {
            // Shown escaped: the raw name would break the line it is shown on.
            std::string shown;
            for (const char* k = path; *k != '\0'; ++k) {
                const unsigned char ch = static_cast<unsigned char>(*k);
                char esc[8];
                if (ch == '\n') shown += "\\n";
                else if (ch == '\t') shown += "\\t";
                else if (ch == '\r') shown += "\\r";
                else if (ch >= 0x20 && ch != 0x7F) shown += static_cast<char>(ch);
                else {
                    // "\x" plus two hex digits is four characters and a NUL, which fits in esc.
                    std::snprintf(esc, sizeof esc, "\\x%02X", ch);
                    shown += esc;
                }
            }
            zmcli_print_error("%s must not contain control characters: \"%s\"", option, shown.c_str());
            return false;
        }
    }
    // For example, "log\n" fails on the control check before its length is looked at.
    if (std::strlen(path) > static_cast<size_t>(ZMCLI_STORAGE_PATH_MAX)) {
        zmcli_print_error("%s is longer than the %d characters a device path holds: %s", option,
                          ZMCLI_STORAGE_PATH_MAX, path);
        return false;
    }
    return true;
}

// Only the first resolved channel is opened; the others add their ports to the record's mask.
// Returns 0 once the device accepts the stop record.
int hardware_start(const ZM_ChannelInfoTypeDef* resolved, int count, const char* output, bool blf,
                   const ZM_BitrateTypeDef& rate, long duration) {
    const ZM_ChannelInfoTypeDef& first = resolved[0];
    // The handlers are installed before the generation check, so any return restores them.
    SignalScope signals;
    if (generation3(first)) {
        zmcli_print_error("%s", kGen3Logging);
        return 1;
    }
    ZM_ChannelHandle h = nullptr;
    if (ZM_OpenEx(&h, &first, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, nullptr, 0) != ZM_ERROR_OK ||
        h == nullptr) {
        if (h != nullptr) ZM_Close(h);
        zmcli_print_error("Failed to open channel for hardware logging");
        return 1;
    }
    // A zero from this device stat is treated as no offline logging.
    if (zmcli_get_device_stat(h, 98, first.port) == 0) {
        ZM_Close(h);
        zmcli_print_error("Device does not support offline logging");
        return 1;
    }
    ZM_LogConfigTypeDef rec;
    std::memset(&rec, 0, sizeof rec);
    rec.raw[0] = 1;
    rec.raw[1] = 1;
    rec.raw[2] = blf ? 4 : 3;
    uint16_t mask = 0;
    // One bit per port; & 15 keeps the shift within 16 bits. For example, ports 0 and 2 give
    // 0x0005, stored as raw[4]=0x05 and raw[5]=0x00. Duplicate ports set the same bit.
    for (int i = 0; i < count; ++i) mask = static_cast<uint16_t>(mask | (1u << (resolved[i].port & 15)));
    rec.raw[4] = static_cast<uint8_t>(mask & 0xFF);
    rec.raw[5] = static_cast<uint8_t>(mask >> 8);
    rec.raw[6] = 3;
    put_path(rec.raw + 18, output);
    uint32_t st = ZM_SetLogging(h, &rec);
    if (st != ZM_ERROR_OK) {
        ZM_Close(h);
        zmcli_print_error("Hardware logging setup failed: %s", zmcli_status_to_string(st));
        return 1;
    }
    if (g_config.format == ZMCLI_FORMAT_JSON)
        std::printf("{\"status\":\"ok\",\"mode\":\"hardware\",\"channels\":%d,\"output\":\"%s\"}\n", count,
                    json_text(output).c_str());
    else
        std::printf("Hardware logging started on %d channel(s) -> %s\n", count, output);
    std::fflush(stdout);
    const int64_t start = zm::platform::monotonic_ms();
    // Polls every 50 ms. A duration of 0 means the loop waits for a signal only.
    while (g_logging_running) {
        if (duration >= 1 && zm::platform::monotonic_ms() - start >= duration * 1000) break;
        zm::platform::sleep_ms(50);
    }
    // The same record with byte 1 cleared is sent as the stop.
    rec.raw[1] = 0;
    st = ZM_SetLogging(h, &rec);
    ZM_Close(h);
    if (st != ZM_ERROR_OK) {
        // The device keeps recording until a stop record gets through.
        zmcli_print_error("ZM_SetLogging(DISABLED) failed: %s; the device may still be recording",
                          zmcli_status_to_string(st));
        return 1;
    }
    if (g_config.format != ZMCLI_FORMAT_JSON) std::printf("Logging stopped.\n");
    return 0;
}

// A frame's time on the host clock. Frames that arrive before the devices'
// PTP clocks are synchronised to the host carry a count from the device's own
// start; a PTP time before the log began or beyond now gives way to the
// frame's microsecond stamp mapped to the host clock.
uint64_t frame_time(ZM_ChannelHandle h, const ZM_DataTypeDef& rec, uint64_t base, uint64_t limit) {
    // Tries the record as read, then again with its trailer cleared. Either time is accepted only
    // if it lies within [base, limit]. If neither does, the host's current PTP time at the moment
    // of the call is used.
    uint64_t t = 0;
    if (ZM_GetDataPtpTimestamp(h, &rec, &t) == ZM_ERROR_OK && t >= base && t <= limit) return t;
    ZM_DataTypeDef plain = rec;
    plain.trailer = 0;
    if (ZM_GetDataPtpTimestamp(h, &plain, &t) == ZM_ERROR_OK && t >= base && t <= limit) return t;
    return ZM_GetHostPtpTime();
}

// Returns 1 if no channel opens, if the file cannot be created, or if a write or the close fails.
// The failure message still reports how many messages the file holds.
int host_logging(const ZM_ChannelInfoTypeDef* resolved, int count, const char* output, bool blf,
                 const ZM_BitrateTypeDef& rate, long duration) {
    SignalScope signals;
    // Time 0 is taken before the first channel opens: a frame can arrive as
    // soon as it does, and none may lie before the base.
    const uint64_t base = ZM_GetHostPtpTime();
    // 32 entries each; count comes from a resolved array of 32, so it never exceeds that.
    ZM_ChannelHandle handles[32];
    ZM_NotificationHandle events[32];
    ZMCLI_AscChannel names[32];
    int open = 0;
    // Channels that fail to open are dropped without a message. The three arrays are packed, so
    // index i is the i-th opened channel.
    for (int i = 0; i < count; ++i) {
        ZM_ChannelHandle h = nullptr;
        if (ZM_OpenEx(&h, &resolved[i], ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, nullptr, 0) != ZM_ERROR_OK ||
            h == nullptr) {
            if (h != nullptr) ZM_Close(h);
            continue;
        }
        ZM_RxFilterTypeDef accept_all;
        std::memset(&accept_all, 0, sizeof accept_all);
        accept_all.raw[0] = 1;
        ZM_SetRxFilters(h, &accept_all, 1);
        ZM_SetPtpMode(h, 1);
        ZM_NotificationHandle ev = nullptr;
        ZM_GetNotification(h, &ev);
        handles[open] = h;
        events[open] = ev;
        // Serial and port become the writer's channel table, in the same order as the handles.
        std::memcpy(names[open].sn, resolved[i].sn, 16);
        names[open].port = resolved[i].port;
        open++;
    }
    // Closes only the handles that actually opened.
    auto close_all = [&] {
        for (int i = 0; i < open; ++i) ZM_Close(handles[i]);
    };
    if (open == 0) {
        zmcli_print_error("No channels could be opened for logging");
        return 1;
    }
    // The device clocks follow the host clock from here on.
    ZM_SyncPtpTimes(handles, open);
    // The writer gets the same base as the frame times and one name per opened channel.
    ZMCLI_LogWriter* writer =
        zmcli_log_writer_open(output, blf ? ZMCLI_LOG_FORMAT_BLF : ZMCLI_LOG_FORMAT_ASC, base, names, open);
    if (writer == nullptr) {
        zmcli_print_error("Failed to create file: %s", output);
        close_all();
        return 1;
    }
    if (g_config.format == ZMCLI_FORMAT_JSON)
        std::printf("{\"status\":\"ok\",\"mode\":\"software\",\"channels\":%d,\"output\":\"%s\"}\n", open,
                    json_text(output).c_str());
    else if (g_config.verbose)
        std::fprintf(stderr, "Software logging started: %d channel(s) -> %s (%s)\n", open, output, blf ? "BLF" : "ASC");
    std::fflush(stdout);
    const int64_t start = zm::platform::monotonic_ms();
    uint32_t messages = 0;
    bool write_failed = false;
    // Records go to the file when traffic pauses (a wait that times out) and
    // at least once per interval while it keeps coming.
    const int64_t flush_ms = zmcli_log_flush_interval_ms();
    int64_t flushed_at = start;
    bool pending = false;
    // Does nothing when no record is pending, when flush_ms is 0 or less, after a write failure,
    // or when a non-quiet call comes before the interval has passed. For example, with flush_ms
    // 1000, flush(false) 600 ms after the last flush writes nothing, while flush(true) writes at
    // once.
    auto flush = [&](bool quiet) {
        const int64_t now = zm::platform::monotonic_ms();
        if (!pending || flush_ms <= 0 || write_failed || (!quiet && now - flushed_at < flush_ms)) return;
        if (zmcli_log_writer_flush(writer) != 0) write_failed = true;
        pending = false;
        flushed_at = now;
    };
    while (g_logging_running && !write_failed) {
        if (duration >= 1 && zm::platform::monotonic_ms() - start >= duration * 1000) break;
        // A 200 ms wait; a negative result is treated as an idle pause and forces a quiet flush.
        const int32_t ready = ZM_WaitForNotifications(events, open, 200);
        if (ready < 0) {
            flush(true);
            continue;
        }
        // Computed once per wake-up; it is the upper bound frame_time accepts.
        const uint64_t limit = ZM_GetHostPtpTime() + 10'000'000'000ull;
        for (int i = 0; i < open && g_logging_running && !write_failed; ++i) {
            ZM_DataTypeDef rec;
            while (!write_failed && ZM_Read(handles[i], &rec) == ZM_ERROR_OK) {
                // Records that are not CAN are read off the queue and dropped.
                if ((rec.type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN) continue;
                const uint64_t t = frame_time(handles[i], rec, base, limit);
                // The channel number is the position among the opened channels plus one, not the
                // device port.
                if (zmcli_log_writer_write(writer, &rec, i + 1, t) < 0) {
                    write_failed = true;
                } else {
                    pending = true;
                    // A queue that never runs dry still gets its flushes.
                    if (++messages % 1024 == 0) flush(false);
                }
            }
        }
        flush(false);
    }
    // The count reported is what the file holds, not what was handed over:
    // after a full disk the two differ.
    uint64_t held = 0;
    // held is what the file holds; it is taken before the channels close.
    const int closed = zmcli_log_writer_close(writer, &held);
    close_all();
    if (write_failed || closed != 0) {
        zmcli_print_error("Failed to write %s; the log is incomplete (%llu messages written)", output,
                          static_cast<unsigned long long>(held));
        return 1;
    }
    if (g_config.format == ZMCLI_FORMAT_JSON)
        std::printf("{\"status\":\"ok\",\"messages\":%llu}\n", static_cast<unsigned long long>(held));
    else
        std::printf("Logging stopped. %llu messages captured.\n", static_cast<unsigned long long>(held));
    return 0;
}

// Opens the channel a storage command names; prints the failure.
ZM_ChannelHandle open_storage_channel(const char* selector, ZM_ChannelInfoTypeDef* info, const char* failure_fmt_s) {
    // failure_fmt_s must hold exactly one %s, which receives the selector.
    ZM_ChannelHandle h = zmcli_open_can_channel_ex(selector, nullptr, ZM_CAN_MODE_NORMAL, 0, info);
    if (h == nullptr) zmcli_print_error(failure_fmt_s, selector);
    return h;
}

// Runs one configuration call on the item mask. Returns 1 on a missing channel, an open failure,
// no storage support, or a failed call.
int config_op(int argc, char** argv, const char* operation, ZM_StatusTypeDef (*op)(ZM_ChannelHandle, uint16_t)) {
    const char* selector = zmcli_get_option(argc, argv, "channel");
    if (selector == nullptr) {
        zmcli_print_error("--channel is required");
        return 1;
    }
    const char* items = zmcli_get_option(argc, argv, "items");
    // Without --items every item is used. Unknown names add nothing, so "foo" gives mask 0 and the
    // call still runs with 0.
    const uint16_t mask = zmcli_storage_items_mask(items != nullptr ? items : "all");
    char names[256];
    zmcli_storage_items_names(mask, names, sizeof names);
    ZM_ChannelInfoTypeDef info;
    ZM_ChannelHandle h = open_storage_channel(selector, &info, "Failed to open channel %s");
    if (h == nullptr) return 1;
    // A zero from this device stat is treated as no offline storage.
    if (zmcli_get_device_stat(h, 96, info.port) == 0) {
        ZM_Close(h);
        zmcli_print_error("Device does not support offline storage");
        return 1;
    }
    const uint32_t st = op(h, mask);
    ZM_Close(h);
    if (st != ZM_ERROR_OK) {
        zmcli_print_error("offline config %s failed: %s (items=%s)", operation, zmcli_status_to_string(st), names);
        return 1;
    }
    if (g_config.format == ZMCLI_FORMAT_JSON)
        std::printf("{\"status\":\"ok\",\"operation\":\"%s\",\"channel\":%u,\"items\":\"%s\"}\n", operation,
                    static_cast<unsigned>(info.port), names);
    else
        std::printf("offline config %s: channel %u items=[%s]\n", operation, static_cast<unsigned>(info.port), names);
    return 0;
}

// Item names and their mask bits. Names are printed in table order, not in the order given.
const struct {
    const char* name;
    uint16_t bit;
} kItems[] = {{"mode", 0x0001},    {"bitrate", 0x0004}, {"tres", 0x0008},    {"rxfilter", 0x0100},
              {"txtask", 0x0200},  {"route", 0x0400},   {"logging", 0x0800}, {"replay", 0x1000}};

} // namespace

// Reads ZMCLI_LOG_FLUSH_MS as a whole decimal number of 0 or more. "250" gives 250, and "0" gives
// 0, which turns periodic flushes off. "2s", "-5" or an empty value give 1000.
int64_t zmcli_log_flush_interval_ms() {
    const char* text = std::getenv("ZMCLI_LOG_FLUSH_MS");
    if (text == nullptr || *text == '\0') return 1000;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && v >= 0 ? v : 1000;
}

// A null text means no limit: 0 and true. "30" gives 30, while "0", "1.5", "" or an overflowing
// value give false.
bool zmcli_logging_duration(const char* text, long* seconds) {
    *seconds = 0;
    if (text == nullptr) return true;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 1 || v > 0x7FFFFFFF) return false;
    *seconds = v;
    return true;
}

bool zmcli_logging_output_format(const char* format, const char* output, bool* blf, char* why, size_t size) {
    if (output == nullptr || *output == '\0') {
        std::snprintf(why, size, "--output is required");
        return false;
    }
    if (format != nullptr) {
        if (std::strcmp(format, "asc") != 0 && std::strcmp(format, "blf") != 0) {
            std::snprintf(why, size, "--format must be asc or blf");
            return false;
        }
        *blf = std::strcmp(format, "blf") == 0;
        return true;
    }
    // Without --format the name decides; a name of another kind would get a
    // file its readers cannot open.
    ZMCLI_LogFormat by_name = ZMCLI_LOG_FORMAT_ASC;
    if (zmcli_log_format_for_output(output, &by_name) != 0) {
        std::snprintf(why, size, "--output must end in .asc or .blf (or give --format=asc|blf): %s", output);
        return false;
    }
    *blf = by_name == ZMCLI_LOG_FORMAT_BLF;
    return true;
}

// Probes with an exclusive create and removes only a file this call created, so a successful check
// leaves nothing behind. An existing file is opened for writing without truncation. ENXIO, from a
// FIFO with no reader, is accepted.
bool zmcli_log_output_writable(const char* path, char* why, size_t size) {
    if (path == nullptr || *path == '\0') {
        std::snprintf(why, size, "--output is required");
        return false;
    }
    // O_NONBLOCK: a FIFO without a reader answers ENXIO instead of waiting.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
        unlink(path);
        return true;
    }
    if (errno == EEXIST) fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (errno == ENXIO) return true;
    std::snprintf(why, size, "Cannot write --output %s: %s", path, std::strerror(errno));
    return false;
}

uint16_t zmcli_storage_items_mask(const char* list) {
    if (list == nullptr) return 0;
    // 0x1F0D is the OR of every bit in kItems.
    if (std::strcmp(list, "all") == 0) return 0x1F0D;
    char copy[256];
    // The list is copied into a 255-character buffer because strtok_r writes into its input. Empty
    // words between commas are ignored, so "mode,,route" gives 0x0401.
    std::snprintf(copy, sizeof copy, "%s", list);
    uint16_t mask = 0;
    char* save = nullptr;
    for (char* word = strtok_r(copy, ",", &save); word != nullptr; word = strtok_r(nullptr, ",", &save))
        for (const auto& item : kItems)
            if (std::strcmp(word, item.name) == 0) mask = static_cast<uint16_t>(mask | item.bit);
    return mask;
}

// For example, 0x0401 gives "mode,route". It stops at the first name that would not fit, so every
// name written is whole.
void zmcli_storage_items_names(uint16_t mask, char* out, int size) {
    if (size <= 0) return;
    out[0] = '\0';
    int n = 0;
    for (const auto& item : kItems) {
        if (!(mask & item.bit)) continue;
        const int rc = std::snprintf(out + n, static_cast<size_t>(size - n), "%s%s", n ? "," : "", item.name);
        if (rc < 0 || rc >= size - n) break;
        n += rc;
    }
}

// Every option is checked before the devices are enumerated, and the output file is checked before
// any channel opens.
int zmcli_logging_start(int argc, char** argv) {
    const char* channel_text = zmcli_get_option(argc, argv, "channel");
    if (channel_text == nullptr) {
        zmcli_print_error("--channel is required");
        return 1;
    }
    const char* output = zmcli_get_option(argc, argv, "output");
    const bool hardware = zmcli_has_flag(argc, argv, "hardware");
    // A device path is checked before anything else: the device would refuse
    // it only after the channel is open, with a status that says nothing.
    if (hardware && output != nullptr && !storage_path_ok("--output", output)) return 1;
    char why[1200];
    bool blf = false;
    if (!zmcli_logging_output_format(zmcli_get_option(argc, argv, "format"), output, &blf, why, sizeof why)) {
        zmcli_print_error("%s", why);
        return 1;
    }
    const char* duration_text = zmcli_get_option(argc, argv, "duration");
    long duration = 0;
    if (!zmcli_logging_duration(duration_text, &duration)) {
        zmcli_print_error("Invalid --duration value: %s (whole seconds, 1 or more; leave it out to log until Ctrl+C)",
                          duration_text);
        return 1;
    }
    // The file is checked before any device is touched.
    if (!hardware && !zmcli_log_output_writable(output, why, sizeof why)) {
        zmcli_print_error("%s", why);
        return 1;
    }
    ZMCLI_ChannelSpec specs[32];
    std::memset(specs, 0, sizeof specs);
    // At most 32 specifications are parsed.
    const int nspecs = zmcli_parse_channel_list_ex(channel_text, specs, 32);
    if (nspecs <= 0) {
        zmcli_print_error("Invalid channel specification: %s", channel_text);
        return 1;
    }
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    if (zmcli_enumerate32(entries, &count) != ZM_ERROR_OK) {
        zmcli_print_error("ZM_Enumerate failed");
        return 1;
    }
    ZM_BitrateTypeDef rate;
    if (zmcli_parse_bitrate_pair(zmcli_get_option(argc, argv, "bitrate"), &rate) != 0) {
        zmcli_print_error("invalid --bitrate; use forms such as 500/2000, 500K/2M, or 500000/2000000");
        return 1;
    }
    ZM_ChannelInfoTypeDef resolved[32];
    int nresolved = 0;
    // Unmatched specs are warned about and skipped; the run goes ahead with those that match.
    for (int i = 0; i < nspecs; ++i) {
        const ZM_ChannelInfoTypeDef* e = zmcli_resolve_channel(entries, count, &specs[i]);
        if (e == nullptr) {
            zmcli_print_warning("channel spec not found, skipping (port=%d)", specs[i].port);
            continue;
        }
        resolved[nresolved++] = *e;
    }
    if (nresolved == 0) {
        zmcli_print_error("No matching channels found for: %s", channel_text);
        return 1;
    }
    return hardware ? hardware_start(resolved, nresolved, output, blf, rate, duration)
                    : host_logging(resolved, nresolved, output, blf, rate, duration);
}

int zmcli_logging_stop(int argc, char** argv) {
    // Only the device's own recording can be stopped from a separate invocation.
    if (!zmcli_has_flag(argc, argv, "hardware")) {
        // Host logging runs in the process that started it; this one cannot
        // reach it, and saying "stopped" would be a lie.
        zmcli_print_error(
            "logging stop requires daemon mode or --hardware; standalone logging is stopped with Ctrl+C or "
            "--duration");
        return 1;
    }
    return zmcli_storage_record_stop(argc, argv);
}

namespace {

// Stops the device's own logging or replay: a configuration record whose
// first byte is 1 (disabled). Not on third-generation devices.
template <typename Record>
int stop_storage_activity(int argc, char** argv, const char* missing_channel, const char* gen3_refusal,
                          ZM_StatusTypeDef (*set)(ZM_ChannelHandle, const Record*), const char* call,
                          const char* done) {
    const char* selector = zmcli_get_option(argc, argv, "channel");
    if (selector == nullptr) {
        zmcli_print_error("%s", missing_channel);
        return 1;
    }
    ZM_ChannelInfoTypeDef info;
    ZM_ChannelHandle h = open_storage_channel(selector, &info, "Failed to open channel %s");
    if (h == nullptr) return 1;
    if (generation3(info)) {
        ZM_Close(h);
        zmcli_print_error("%s", gen3_refusal);
        return 1;
    }
    // Zeroed so that only the first byte is set.
    Record rec;
    std::memset(&rec, 0, sizeof rec);
    rec.raw[0] = 1;
    const uint32_t st = set(h, &rec);
    ZM_Close(h);
    if (st != ZM_ERROR_OK) {
        zmcli_print_error("%s(DISABLED) failed: %s", call, zmcli_status_to_string(st));
        return 1;
    }
    print_ok_message(done);
    return 0;
}

} // namespace

// Stops device logging; it refuses third-generation devices.
int zmcli_storage_record_stop(int argc, char** argv) {
    return stop_storage_activity(argc, argv, "--channel is required with --hardware", kGen3Logging, ZM_SetLogging,
                                 "ZM_SetLogging", "logging stopped");
}

// Rebuilds argv with "--hardware" appended and a null terminator. At most 64 original words are
// kept, so the 66 slots always leave room for the flag and the null.
int zmcli_storage_record_start(int argc, char** argv) {
    char* words[66];
    int n = 0;
    for (int i = 0; i < argc && n < 64; ++i) words[n++] = argv[i];
    // Static because argv entries are non-const char*, so a string literal cannot be used
    // directly.
    static char hardware[] = "--hardware";
    words[n++] = hardware;
    words[n] = nullptr;
    return zmcli_logging_start(n, words);
}

// Devices that could not be opened, or are not generation 2, keep a zeroed record, which reads as
// mode off with an empty path.
int zmcli_logging_status(int argc, char** argv) {
    ZMCLI_DeviceSurvey survey;
    if (zmcli_survey_devices(argc, argv, &survey) != 0) return 1;
    const bool json = g_config.format == ZMCLI_FORMAT_JSON;
    std::string out;
    if (json)
        out = "{\"status\":\"ok\",\"host\":{\"tracked\":false,\"note\":\"standalone mode - daemon tracks host "
              "recordings\"},\"devices\":[";
    else
        out = "=== logging status ===\n[host] no online recording tracked (standalone mode; daemon tracks online "
              "recordings)\n";
    for (int d = 0; d < survey.count; ++d) {
        const ZMCLI_SurveyEntry& e = survey.entries[d];
        ZM_LogConfigTypeDef rec;
        std::memset(&rec, 0, sizeof rec);
        uint32_t supported = 0, total = 0, free_kb = 0;
        if (e.opened && e.generation2) {
            // A failed read is cleared again, so stale bytes never show.
            if (ZM_GetLogging(e.handle, &rec) != ZM_ERROR_OK) std::memset(&rec, 0, sizeof rec);
            supported = zmcli_get_device_stat(e.handle, 98, e.info.port);
            total = zmcli_get_device_stat(e.handle, 7, e.info.port);
            free_kb = zmcli_get_device_stat(e.handle, 8, e.info.port);
        }
        char path[31];
        // 31 bytes: the 30-byte field plus a terminator.
        zmcli_storage_path_text(rec.raw + 18, path);
        const uint8_t mode = rec.raw[1];
        const char* mode_text = mode == 1 ? "always_on" : mode == 2 ? "triggered" : "off";
        const bool on = mode == 1 || mode == 2;
        const unsigned mask = static_cast<unsigned>(rec.raw[4] | (rec.raw[5] << 8));
        char storage[96];
        // This tail closes each JSON device object, whichever branch builds its head.
        std::snprintf(storage, sizeof storage, "\"storage_total_kb\":%u,\"storage_free_kb\":%u,\"avail\":\"%s\"}",
                      total, free_kb, e.opened ? "ok" : "busy/unavailable");
        // A comma goes before every entry except the first.
        if (d > 0 && json) out += ",";
        if (supported != 0) {
            if (json) {
                out += "{\"sn\":\"" + json_text(e.sn) + "\",\"supports_offline\":true,\"offline_on\":" +
                       (on ? "true" : "false") + ",\"mode\":\"" + mode_text + "\",\"channels\":" +
                       std::to_string(mask) + ",\"path\":\"" + json_text(path) + "\"," + storage;
            } else {
                char line[256];
                std::snprintf(line, sizeof line,
                              "[dev %s] offline=%s mode=%s channels=0x%04X path=%s storage=%u/%u kB free\n", e.sn,
                              on ? "on " : "off", mode_text, mask, path[0] ? path : "(none)", free_kb, total);
                out += line;
            }
        } else if (json) {
            // A device another process holds could not be asked: unknown, not "no".
            out += "{\"sn\":\"" + json_text(e.sn) + "\",\"supports_offline\":" + (e.opened ? "false" : "null") +
                   ",\"offline_on\":null,\"mode\":\"n/a\",\"channels\":null,\"path\":null," + storage;
        } else if (!e.opened) {
            out += std::string("[dev ") + e.sn + "] offline=busy (held by another process)\n";
        } else {
            out += std::string("[dev ") + e.sn + "] offline=n/a (device has no offline storage)\n";
        }
    }
    if (json) out += "]}\n";
    zmcli_survey_close(&survey);
    std::fputs(out.c_str(), stdout);
    return 0;
}

// Checks the file name and the device's generation and replay support before sending the record.
int zmcli_storage_replay_start(int argc, char** argv) {
    const char* selector = zmcli_get_option(argc, argv, "channel");
    if (selector == nullptr) {
        zmcli_print_error("--channel is required");
        return 1;
    }
    const char* file = zmcli_get_option(argc, argv, "file");
    if (file == nullptr) {
        zmcli_print_error("--file is required");
        return 1;
    }
    if (!storage_path_ok("--file", file)) return 1;
    const bool loop = zmcli_has_flag(argc, argv, "loop");
    ZM_ChannelInfoTypeDef info;
    ZM_ChannelHandle h = zmcli_open_can_channel_ex(selector, nullptr, ZM_CAN_MODE_NORMAL, 0, &info);
    if (h == nullptr) {
        zmcli_print_error("Failed to open channel %s", selector);
        return 1;
    }
    if (generation3(info)) {
        ZM_Close(h);
        zmcli_print_error("%s", kGen3Replay);
        return 1;
    }
    if (zmcli_get_device_stat(h, 99, info.port) == 0) {
        ZM_Close(h);
        zmcli_print_error("Device does not support offline replay");
        return 1;
    }
    ZM_ReplayConfigTypeDef rec;
    std::memset(&rec, 0, sizeof rec);
    rec.raw[0] = 1;
    rec.raw[1] = 1;
    rec.raw[2] = 4;
    // One bit for the opened port; port 3 gives 0x0008.
    const uint16_t mask = static_cast<uint16_t>(1u << (info.port & 15));
    rec.raw[4] = static_cast<uint8_t>(mask & 0xFF);
    rec.raw[5] = static_cast<uint8_t>(mask >> 8);
    rec.raw[6] = 2;
    rec.raw[7] = loop ? 1 : 0;
    put_path(rec.raw + 18, file);
    const uint32_t st = ZM_SetReplay(h, &rec);
    ZM_Close(h);
    if (st != ZM_ERROR_OK) {
        // The host cannot see the device's files: the device's refusal is
        // what tells a missing or unreadable one.
        zmcli_print_error("ZM_SetReplay failed: %s (the device refused to replay %s: no such file on its storage, "
                          "or one it cannot read)",
                          zmcli_status_to_string(st), file);
        return 1;
    }
    // The channel as the user wrote it: a serial alone names no channel.
    if (g_config.format == ZMCLI_FORMAT_JSON)
        std::printf("{\"status\":\"ok\",\"channel\":\"%s\",\"file\":\"%s\",\"loop\":%s}\n",
                    json_text(selector).c_str(), json_text(file).c_str(), loop ? "true" : "false");
    else
        std::printf("Replay started on channel %s from %s%s\n", selector, file, loop ? " (looping)" : "");
    return 0;
}

// Stops device replay; it refuses third-generation devices.
int zmcli_storage_replay_stop(int argc, char** argv) {
    return stop_storage_activity(argc, argv, "--channel is required", kGen3Replay, ZM_SetReplay, "ZM_SetReplay",
                                 "replay stopped");
}

// Save, load and clear differ only in the name printed and the call made.
int zmcli_storage_save(int argc, char** argv) {
    return config_op(argc, argv, "save", ZM_SaveConfig);
}
int zmcli_storage_load(int argc, char** argv) {
    return config_op(argc, argv, "load", ZM_LoadConfig);
}
int zmcli_storage_clear(int argc, char** argv) {
    return config_op(argc, argv, "clear", ZM_ClearConfig);
}
