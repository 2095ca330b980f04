#include "commands/logging/zmcli_replay.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "engines/logfmt/replay_timing.h"
#include "commands/logging/zmcli_survey.h"
#include "platform/clock.h"

volatile sig_atomic_t g_replay_running = 0;

void replay_signal_handler(int) {
    g_replay_running = 0;
}

void zmcli_replay_frame_to_message(const ZMCLI_ReplayFrame* f, ZM_CanMessageTypeDef* m) {
    std::memset(m, 0, sizeof *m);
    int n = f->length < 1 ? 0 : (f->length > 64 ? 64 : f->length);
    if (n > 0) std::memcpy(m->payload, f->data, static_cast<size_t>(n));
    m->ctrl.value = (static_cast<uint32_t>(f->dlc) & 0xFu) | (static_cast<uint32_t>(f->extended & 1) << 4) |
                    (static_cast<uint32_t>(f->remote & 1) << 5) | (static_cast<uint32_t>(f->brs & 1) << 6) |
                    (static_cast<uint32_t>(f->fd & 1) << 7) | (static_cast<uint32_t>(f->esi & 1) << 8);
    m->id.value = f->extended ? (((f->id << 11) & 0x1FFFF800u) | ((f->id >> 18) & 0x7FFu)) : (f->id & 0x7FFu);
}

bool zmcli_replay_input_check(const char* path, char* why, size_t size) {
    if (path == nullptr || *path == '\0') {
        std::snprintf(why, size, "no file named");
        return false;
    }
    if (std::strlen(path) > static_cast<size_t>(ZMCLI_REPLAY_PATH_MAX)) {
        std::snprintf(why, size, "path longer than %d characters", ZMCLI_REPLAY_PATH_MAX);
        return false;
    }
    ZMCLI_ReplayInput input;
    if (zmcli_replay_input_open(&input, path) != 0) {
        zmcli_replay_input_close(&input);
        // Which it is: no file, no reading it, or not a BLF file.
        FILE* f = std::fopen(path, "rb");
        char magic[4];
        if (f == nullptr || (std::fread(magic, 1, 4, f) == 0 && std::ferror(f)))
            std::snprintf(why, size, "%s", std::strerror(errno));
        else
            std::snprintf(why, size, "not a BLF log (no BLF file header)");
        if (f != nullptr) std::fclose(f);
        return false;
    }
    bool ok = true;
    if (!input.is_blf) {
        char head[8192];
        const size_t n = std::fread(head, 1, sizeof head - 1, input.text);
        if (n == 0 && std::ferror(input.text)) {
            std::snprintf(why, size, "%s", std::strerror(errno));
            ok = false;
        } else if (n == 0) {
            std::snprintf(why, size, "empty file");
            ok = false;
        } else if (std::memchr(head, '\0', n) != nullptr) {
            std::snprintf(why, size, "not an ASC log (binary data)");
            ok = false;
        } else {
            head[n] = '\0';
            bool found = false;
            char* save = nullptr;
            for (char* line = strtok_r(head, "\r\n", &save); line != nullptr && !found;
                 line = strtok_r(nullptr, "\r\n", &save)) {
                while (*line == ' ' || *line == '\t') ++line;
                ZMCLI_ReplayFrame frame;
                found = strncasecmp(line, "date ", 5) == 0 || strncasecmp(line, "base ", 5) == 0 ||
                        strncasecmp(line, "begin triggerblock", 18) == 0 || zmcli_parse_asc_line(line, &frame) == 1;
            }
            if (!found) {
                std::snprintf(why, size, "not an ASC log (no header or frame line at its start)");
                ok = false;
            }
        }
    }
    zmcli_replay_input_close(&input);
    return ok;
}

namespace {

// Frames the device reports sent (its transmit events, read back from the
// channels' receive queues) against frames handed to the library. Back to
// back, only a window of frames may be ahead of the device: the host queue
// alone holds tens of thousands, which after Ctrl+C would take seconds to
// go out. Before the summary the frames handed are waited for, so the count
// printed is what reached the bus and nothing follows it (the port is
// switched off at close, dropping what the device still holds).
struct Confirmations {
    static constexpr int64_t kWindow = 1024;
    static constexpr int64_t kNoEventsNs = 1'000'000'000; // window full, nothing confirmed: events are off
    static constexpr int64_t kSettleNs = 500'000'000;     // at the end: give up after this long without one
    ZM_ChannelHandle handles[32] = {};
    int count = 0;
    int64_t handed = 0;
    int64_t confirmed = 0;
    bool events = true;

    void add(ZM_ChannelHandle h) {
        if (count < 32) handles[count++] = h;
    }
    // Reads the transmit events queued so far; true when there were any.
    bool poll() {
        static ZM_DataTypeDef recs[256];
        const int64_t before = confirmed;
        for (int i = 0; i < count; ++i) {
            for (;;) {
                int32_t n = 256;
                ZM_ReadMultiple(handles[i], recs, &n, 0);
                if (n <= 0 || n > 256) break;
                for (int k = 0; k < n; ++k)
                    if (recs[k].type & ZM_DATA_FLAG_ECHO) confirmed++;
                if (n < 256) break;
            }
        }
        return confirmed != before;
    }
    // Reads transmit events until done() holds; false when none came for
    // quiet_ns first.
    template <typename Done>
    bool poll_until(Done done, int64_t quiet_ns) {
        poll();
        int64_t last = zm::platform::monotonic_ns();
        while (!done()) {
            zm::platform::sleep_us(200);
            const int64_t now = zm::platform::monotonic_ns();
            if (poll()) last = now;
            else if (now - last > quiet_ns) return false;
        }
        return true;
    }
    // Waits until `more` frames fit in the window (or Ctrl+C).
    void wait_room(int64_t more) {
        if (events && !poll_until([&] { return !g_replay_running || handed - confirmed + more <= kWindow; },
                                  kNoEventsNs))
            events = false;
    }
    // Waits for the frames handed to be confirmed, as long as they keep coming.
    void settle() {
        if (events) poll_until([&] { return confirmed >= handed; }, kSettleNs);
    }
};

Confirmations g_confirm;

// A full transmit queue drains as the device takes frames: the frame waits
// for room (up to a second without any) instead of being lost, as a file
// played faster than the bus would otherwise lose most of its frames. After a
// second without room the device is taken as stuck: later frames fail at once
// until one is queued again.
bool g_queue_stuck = false;

uint32_t send_frame(ZM_ChannelHandle dest, const ZM_CanMessageTypeDef& msg) {
    uint32_t st = ZM_WriteCanMessage(dest, &msg, 0, 0, nullptr);
    if (st == ZM_ERROR_QXMTFULL && !g_queue_stuck) {
        const int64_t give_up = zm::platform::monotonic_ns() + 1'000'000'000;
        while (st == ZM_ERROR_QXMTFULL && g_replay_running && zm::platform::monotonic_ns() < give_up) {
            zm::platform::sleep_us(50);
            st = ZM_WriteCanMessage(dest, &msg, 0, 0, nullptr);
        }
        if (st == ZM_ERROR_QXMTFULL && g_replay_running) g_queue_stuck = true;
    }
    if (st == ZM_ERROR_OK) {
        g_queue_stuck = false;
        g_confirm.handed++;
    }
    return st;
}

// A recorded gap or a cycle delay can be long: it is waited in steps so that
// Ctrl+C ends it; the last 50 ms are left to the fine wait. False on Ctrl+C.
bool wait_until_or_stop(int64_t deadline_ns) {
    constexpr int64_t kStepNs = 50'000'000;
    while (g_replay_running && deadline_ns - zm::platform::monotonic_ns() > kStepNs)
        zm::platform::sleep_us(kStepNs / 1000);
    if (!g_replay_running) return false;
    zmcli_replay_wait_until(deadline_ns);
    return g_replay_running != 0;
}

void print_tx(const ZMCLI_ReplayFrame& frame) {
    std::fprintf(stderr, "TX ASCch%d ID=0x%03X DLC=%d [", frame.channel, frame.id, frame.dlc);
    const int n = ZM_DLC_LENGTHS[frame.dlc & 0xF];
    for (int i = 0; i < n && i < frame.length; ++i) std::fprintf(stderr, "%02X ", frame.data[i]);
    std::fputs("]\n", stderr);
}

// Back to back, consecutive frames for one channel go to the library in one
// call: one wake of the device's write thread per batch instead of per frame.
struct Batch {
    static constexpr int kSize = 64;
    ZM_ChannelHandle dest = nullptr;
    int count = 0;
    ZM_CanMessageTypeDef msgs[kSize];
    ZMCLI_ReplayFrame frames[kSize]; // for the --verbose lines
    uint32_t records[kSize];

    // Sends what is gathered; a full queue is waited out as in send_frame.
    void flush(int* sent, int* errors) {
        int done = 0;
        int64_t give_up = 0;
        g_confirm.wait_room(count);
        // Ctrl+C: frames read but not handed yet stay unsent.
        while (done < count && g_replay_running) {
            int32_t n = count - done;
            const uint32_t st = ZM_WriteMultipleCanMessage(dest, msgs + done, &n, 0, 0, nullptr);
            if (n < 0 || n > count - done) n = 0;
            for (int i = done; i < done + n; ++i) {
                (*sent)++;
                if (g_config.verbose) print_tx(frames[i]);
            }
            done += n;
            g_confirm.handed += n;
            if (n > 0) g_queue_stuck = false;
            if (st == ZM_ERROR_OK) break;
            if (st == ZM_ERROR_QXMTFULL && g_replay_running) {
                const int64_t now = zm::platform::monotonic_ns();
                if (n > 0 || give_up == 0) give_up = now + 1'000'000'000;
                if (now < give_up && !g_queue_stuck) {
                    // The host queue holds tens of thousands of frames: a
                    // millisecond's drain is a sliver of it, and waking less
                    // often leaves the CPU to the threads that empty it.
                    zm::platform::sleep_us(1000);
                    continue;
                }
                g_queue_stuck = true;
            } else if (st == ZM_ERROR_QXMTFULL) {
                break; // Ctrl+C while waiting for room: the rest is not sent
            }
            (*errors)++;
            if (g_config.verbose)
                std::fprintf(stderr, "Send failed record %u: %s (0x%X)\n", records[done], zmcli_status_to_string(st),
                             st);
            done++;
            give_up = 0;
        }
        count = 0;
    }
};

constexpr int kMaxChannels = 16;
constexpr int kMaxMaps = 16;

double number_or(const char* text, double fallback) {
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || !std::isfinite(v)) return fallback;
    return v;
}

struct Engine {
    ZM_ChannelHandle open[kMaxChannels] = {};
    const ZM_ChannelInfoTypeDef* open_entry[kMaxChannels] = {}; // in the enumeration
    int open_count = 0;
    struct {
        int channel;
        ZM_ChannelHandle handle;
        const ZM_ChannelInfoTypeDef* entry; // null when not found in the enumeration
        bool owned;                         // opened for the map, not shared
    } maps[kMaxMaps] = {};
    int map_count = 0;

    // A channel this replay already holds (a --channel entry or an earlier
    // map entry): the device takes one open per channel.
    ZM_ChannelHandle held(const ZM_ChannelInfoTypeDef* entry) const {
        if (entry == nullptr) return nullptr;
        for (int i = 0; i < open_count; ++i)
            if (open_entry[i] == entry) return open[i];
        for (int i = 0; i < map_count; ++i)
            if (maps[i].entry == entry) return maps[i].handle;
        return nullptr;
    }
    void close_all() {
        for (int i = 0; i < map_count; ++i)
            if (maps[i].owned) ZM_Close(maps[i].handle);
        for (int i = 0; i < open_count; ++i) ZM_Close(open[i]);
        map_count = open_count = 0;
    }
};

// Ctrl+C, and what `kill` and `timeout` send, end the replay after the
// current frame; the previous handlers come back at the end.
struct SignalScope {
    void (*previous_int)(int);
    void (*previous_term)(int);
    SignalScope()
        : previous_int(std::signal(SIGINT, replay_signal_handler)),
          previous_term(std::signal(SIGTERM, replay_signal_handler)) {
        g_replay_running = 1;
    }
    ~SignalScope() {
        std::signal(SIGINT, previous_int == SIG_ERR ? SIG_DFL : previous_int);
        std::signal(SIGTERM, previous_term == SIG_ERR ? SIG_DFL : previous_term);
    }
};

} // namespace

int zmcli_replay_file(int argc, char** argv) {
    const char* channel_text = zmcli_get_option(argc, argv, "channel");
    if (argc < 1 || channel_text == nullptr) {
        zmcli_print_error("--channel is required");
        return 1;
    }
    const char* path = zmcli_get_option(argc, argv, "file");
    if (path == nullptr) {
        zmcli_print_error("--file is required");
        return 1;
    }
    const double speed_raw = number_or(zmcli_get_option(argc, argv, "speed"), 1.0);
    const double speed = speed_raw > 0 ? speed_raw : 1.0;
    const int loop = zmcli_has_flag(argc, argv, "loop");
    const int ignore_channel = zmcli_has_flag(argc, argv, "ignore-channel");
    const int map_strict = zmcli_has_flag(argc, argv, "map-strict");
    const int ignore_timestamp = zmcli_has_flag(argc, argv, "ignore-timestamp");
    const char* delay_text = zmcli_get_option(argc, argv, "msg-delay");
    double msg_delay = number_or(delay_text, 0.0);
    if (msg_delay < 0) msg_delay = 0;
    if (ignore_timestamp) msg_delay = 0;
    const bool fixed = delay_text != nullptr || ignore_timestamp;
    double cycle_delay = number_or(zmcli_get_option(argc, argv, "cycle-delay"), 0.0);
    if (cycle_delay < 0) cycle_delay = 0;

    // Checked whole before any channel opens: a file that cannot be played
    // is refused, not "replayed" as 0 messages.
    char why[1200];
    if (!zmcli_replay_input_check(path, why, sizeof why)) {
        zmcli_print_error("Failed to open file: %s (%s)", path, why);
        return 1;
    }
    ZMCLI_ReplayInput input;
    if (zmcli_replay_input_open(&input, path) != 0) {
        zmcli_print_error("Failed to open file: %s", path);
        return 1;
    }
    SignalScope signals;
    Engine engine;
    auto fail = [&](void) {
        engine.close_all();
        zmcli_replay_input_close(&input);
        return 1;
    };

    ZMCLI_ChannelSpec specs[kMaxChannels];
    std::memset(specs, 0, sizeof specs);
    const int nspecs = zmcli_parse_channel_list_ex(channel_text, specs, kMaxChannels);
    if (nspecs <= 0) {
        zmcli_print_error("Invalid channel specification: %s", channel_text);
        return fail();
    }
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    if (zmcli_enumerate32(entries, &count) != ZM_ERROR_OK) {
        zmcli_print_error("ZM_Enumerate failed");
        return fail();
    }
    ZM_BitrateTypeDef rate;
    zmcli_parse_bitrate_pair(nullptr, &rate);
    for (int i = 0; i < nspecs && engine.open_count < kMaxChannels; ++i) {
        const ZM_ChannelInfoTypeDef* entry = zmcli_resolve_channel(entries, count, &specs[i]);
        if (entry == nullptr) {
            zmcli_print_warning("channel spec not found, skipping");
            continue;
        }
        ZM_ChannelHandle h = nullptr;
        if (ZM_OpenEx(&h, entry, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, nullptr, 0) != ZM_ERROR_OK ||
            h == nullptr) {
            if (h != nullptr) ZM_Close(h);
            zmcli_print_warning("failed to open channel, skipping");
            continue;
        }
        engine.open_entry[engine.open_count] = entry;
        engine.open[engine.open_count++] = h;
        g_confirm.add(h);
    }
    if (engine.open_count == 0) {
        zmcli_print_error("No channels could be opened for: %s", channel_text);
        return fail();
    }
    if (g_config.verbose) {
        char delay_words[32];
        std::snprintf(delay_words, sizeof delay_words, "%g", msg_delay);
        std::fprintf(stderr, "Replaying %s on %d channel(s) (speed=%.1fx%s, timing=%s%s%s%s%s)\n", path,
                     engine.open_count, speed, loop ? ", looping" : "", fixed ? "fixed" : "retain", fixed ? "(" : "",
                     fixed ? (ignore_timestamp ? "back-to-back" : delay_words) : "", fixed ? ")" : "",
                     ignore_channel ? ", ignore-channel" : "");
    }
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr || std::strncmp(argv[i], "--map-channel=", 14) != 0) continue;
        const char* arg = argv[i] + 14;
        if (engine.map_count >= kMaxMaps) {
            zmcli_print_error("Too many --map-channel entries (max %d)", kMaxMaps);
            return fail();
        }
        const char* colon = std::strchr(arg, ':');
        if (colon == nullptr) {
            zmcli_print_error("Invalid --map-channel (expected N:spec): %s", arg);
            return fail();
        }
        const int recorded = std::atoi(arg);
        if (recorded < 0 || recorded > 64) {
            zmcli_print_error("Invalid ASC channel in --map-channel: %d", recorded);
            return fail();
        }
        char selector[64];
        std::snprintf(selector, sizeof selector, "%s", colon + 1);
        ZMCLI_ChannelSpec spec;
        std::memset(&spec, 0, sizeof spec);
        const ZM_ChannelInfoTypeDef* entry =
            zmcli_parse_channel_spec(selector, &spec) == 0 ? zmcli_resolve_channel(entries, count, &spec) : nullptr;
        ZM_ChannelHandle h = engine.held(entry);
        const bool owned = h == nullptr;
        if (owned) h = zmcli_open_can_channel_ex(selector, nullptr, ZM_CAN_MODE_NORMAL, 0, nullptr);
        if (h == nullptr) {
            zmcli_print_error("Failed to open mapped channel for ASC %d: %s", recorded, selector);
            return fail();
        }
        engine.maps[engine.map_count] = {recorded, h, entry, owned};
        engine.map_count++;
        if (owned) g_confirm.add(h);
        if (g_config.verbose) std::fprintf(stderr, "Mapped ASC channel %d -> %s\n", recorded, selector);
    }

    int sent = 0, errors = 0;
    // Back to back there is no schedule to keep: no clock reads per frame.
    const bool back_to_back = fixed && !(msg_delay > 0);
    ZMCLI_ReplayClock clock;
    zmcli_replay_clock_init(&clock, speed, fixed ? 1 : 0, msg_delay);
    static Batch batch; // 14 KiB: not on the stack
    for (;;) {
        if (zmcli_replay_input_rewind(&input) != 0) {
            zmcli_print_error("Failed to rewind replay input: %s", path);
            errors++;
            break;
        }
        if (g_replay_running) {
            zmcli_replay_clock_restart(&clock);
            ZMCLI_ReplayFrame frame;
            while (g_replay_running) {
                const int rc = zmcli_replay_input_next(&input, &frame);
                if (rc == 0) break;
                if (rc < 0) {
                    batch.flush(&sent, &errors);
                    zmcli_print_error("Malformed or unsupported replay record in %s", path);
                    errors++;
                    break;
                }
                if (frame.is_lin) {
                    batch.flush(&sent, &errors);
                    std::fprintf(stderr, "LIN replay requires a daemon-opened LIN channel; skipping record %u\n",
                                 input.record);
                    errors++;
                    continue;
                }
                ZM_ChannelHandle dest = nullptr;
                for (int i = 0; i < engine.map_count && dest == nullptr; ++i)
                    if (engine.maps[i].channel == frame.channel) dest = engine.maps[i].handle;
                if (dest == nullptr) {
                    if (map_strict) {
                        batch.flush(&sent, &errors);
                        errors++;
                        if (g_config.verbose)
                            std::fprintf(stderr, "recorded channel %d not in map (strict), skipping record %u\n",
                                         frame.channel, input.record);
                        continue;
                    }
                    if (ignore_channel)
                        dest = engine.open[0];
                    else if (frame.channel >= 1 && frame.channel <= engine.open_count)
                        dest = engine.open[frame.channel - 1];
                    else
                        continue;
                }
                if (back_to_back) {
                    if (batch.count > 0 && batch.dest != dest) batch.flush(&sent, &errors);
                    batch.dest = dest;
                    zmcli_replay_frame_to_message(&frame, &batch.msgs[batch.count]);
                    if (g_config.verbose) batch.frames[batch.count] = frame;
                    batch.records[batch.count] = input.record;
                    if (++batch.count == Batch::kSize) batch.flush(&sent, &errors);
                    continue;
                }
                g_confirm.wait_room(1);
                if (!g_replay_running) break;
                if (!wait_until_or_stop(
                        zmcli_replay_clock_deadline(&clock, frame.time, zm::platform::monotonic_ns())))
                    break;
                ZM_CanMessageTypeDef msg;
                zmcli_replay_frame_to_message(&frame, &msg);
                const uint32_t st = send_frame(dest, msg);
                if (st == ZM_ERROR_QXMTFULL && !g_replay_running) break; // Ctrl+C while waiting for room
                if (st != ZM_ERROR_OK) {
                    errors++;
                    if (g_config.verbose)
                        std::fprintf(stderr, "Send failed record %u: %s (0x%X)\n", input.record,
                                     zmcli_status_to_string(st), st);
                    continue;
                }
                sent++;
                if (g_config.verbose) print_tx(frame);
            }
            // Frames gathered when the pass ended go out now; after Ctrl+C
            // (checked per frame) they stay unsent.
            if (g_replay_running) batch.flush(&sent, &errors);
            else batch.count = 0;
        }
        if (!g_replay_running || !loop) break;
        if (cycle_delay > 0 && cycle_delay < ZMCLI_REPLAY_MAX_WAIT_MS)
            wait_until_or_stop(zm::platform::monotonic_ns() + static_cast<int64_t>(cycle_delay * 1e6));
        if (!g_replay_running) break;
    }
    g_confirm.settle();
    const int channels = engine.open_count;
    engine.close_all();
    zmcli_replay_input_close(&input);
    if (g_config.format == ZMCLI_FORMAT_JSON) {
        std::string out = "{\"status\":\"";
        out += errors > 0 ? "error" : "ok";
        out += "\",\"sent\":" + std::to_string(sent) + ",\"errors\":" + std::to_string(errors) +
               ",\"channels\":" + std::to_string(channels) + ",\"file\":\"";
        zmcli_append_json_text(out, path);
        out += "\"}\n";
        std::fputs(out.c_str(), stdout);
    } else if (errors > 0) {
        std::fprintf(stderr, "Replayed %d message(s), %d error(s)\n", sent, errors);
    } else {
        std::printf("Replayed %d message(s) from %s on %d channel(s)\n", sent, path, channels);
    }
    return errors > 0 ? 1 : 0;
}

int zmcli_replay_status(int argc, char** argv) {
    ZMCLI_DeviceSurvey survey;
    if (zmcli_survey_devices(argc, argv, &survey) != 0) return 1;
    const bool json = g_config.format == ZMCLI_FORMAT_JSON;
    std::string out;
    if (json)
        out = "{\"status\":\"ok\",\"host\":{\"tracked\":false,\"note\":\"standalone mode - daemon tracks host "
              "replays\"},\"devices\":[";
    else
        out = "=== replay status ===\n[host] no online replay tracked (standalone mode; daemon tracks online "
              "replays)\n";
    for (int d = 0; d < survey.count; ++d) {
        const ZMCLI_SurveyEntry& e = survey.entries[d];
        ZM_ReplayConfigTypeDef rec;
        std::memset(&rec, 0, sizeof rec);
        uint32_t supported = 0;
        ZM_ChannelHandle h = e.opened ? e.handle : nullptr;
        if (h != nullptr && e.generation2) {
            if (ZM_GetReplay(h, &rec) != ZM_ERROR_OK) std::memset(&rec, 0, sizeof rec);
            supported = zmcli_get_device_stat(h, 99, e.info.port);
        }
        char path[31];
        zmcli_storage_path_text(rec.raw + 18, path);
        const uint8_t mode = rec.raw[1];
        const char* mode_text = mode == 1 ? "always_on" : mode == 2 ? "triggered" : "off";
        const bool on = mode == 1 || mode == 2;
        const unsigned mask = static_cast<unsigned>(rec.raw[4] | (rec.raw[5] << 8));
        if (d > 0 && json) out += ",";
        if (supported != 0) {
            if (json) {
                out += "{\"sn\":\"";
                zmcli_append_json_text(out, e.sn);
                out += std::string("\",\"supports_replay\":true,\"replay_on\":") + (on ? "true" : "false") +
                       ",\"mode\":\"" + mode_text + "\",\"channels\":" + std::to_string(mask) + ",\"path\":\"";
                zmcli_append_json_text(out, path);
                out += std::string("\",\"cyclic\":") + (rec.raw[7] ? "true" : "false") + ",\"avail\":\"ok\"}";
            } else {
                char line[256];
                std::snprintf(line, sizeof line, "[dev %s] replay=%s mode=%s channels=0x%04X path=%s cyclic=%s\n",
                              e.sn, on ? "on " : "off", mode_text, mask, path[0] ? path : "(none)",
                              rec.raw[7] ? "yes" : "no");
                out += line;
            }
        } else if (json) {
            // A device another process holds could not be asked: unknown, not "no".
            out += "{\"sn\":\"";
            zmcli_append_json_text(out, e.sn);
            out += std::string("\",\"supports_replay\":") + (e.opened ? "false" : "null") +
                   ",\"replay_on\":null,\"mode\":\"n/a\",\"channels\":null,\"path\":null,\"cyclic\":null,\"avail\":\"" +
                   (e.opened ? "ok" : "busy/unavailable") + "\"}";
        } else if (!e.opened) {
            out += std::string("[dev ") + e.sn + "] replay=busy (held by another process)\n";
        } else {
            out += std::string("[dev ") + e.sn + "] replay=n/a (device has no offline replay)\n";
        }
    }
    if (json) out += "]}\n";
    zmcli_survey_close(&survey);
    std::fputs(out.c_str(), stdout);
    return 0;
}
