/*
 * Implements the simulated devices' storage. set_logging opens a per-device ASC or BLF writer for
 * the masked ports, and frame appends each matching CAN record with a wall-clock timestamp derived
 * from the world clock. set_replay opens a stored file and feeds its CAN frames back onto the
 * masked ports. Recordings and replays are kept per device id in two maps. A replay advances
 * through chained world events, reading and scheduling one frame at a time, and an epoch counter
 * lets a later replay record cancel events already queued.
 */
#include "sim/storage.h"

#include "engines/logfmt/logwriter.h"
#include "engines/logfmt/zmcli_replay_input.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace zm::sim {

namespace fs = std::filesystem;

namespace {

// Records: byte 1 mode, bytes 4-5 port mask, path at 18 (30 bytes; a path
// without terminator ends there).
constexpr size_t kPathAt = 18, kPathBytes = 30;

// Reads the fixed 30-byte path field; strnlen stops at the first NUL or after 30 bytes, so an
// unterminated path keeps all 30.
std::string record_path(const uint8_t* rec) {
    const char* p = reinterpret_cast<const char*>(rec + kPathAt);
    return std::string(p, strnlen(p, kPathBytes));
}

// The port mask is little-endian: byte 4 holds ports 0-7 and byte 5 ports 8-15, and bit n enables
// port n.
uint16_t record_mask(const uint8_t* rec) { return static_cast<uint16_t>(rec[4] | (rec[5] << 8)); }

// Quotes s as a JSON string: quotes and backslashes are escaped, and control characters below 0x20
// are dropped rather than escaped.
std::string json_text(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') o.push_back('\\');
        if (c < 0x20) continue;
        o.push_back(static_cast<char>(c));
    }
    return o + "\"";
}

} // namespace

Storage::Storage(World& world) : world_(world) {}

// Closes every writer and replay input still open; the close results are ignored here.
Storage::~Storage() {
    for (auto& [id, r] : recordings_)
        if (r.writer) zmcli_log_writer_close(r.writer);
    for (auto& [id, r] : replays_)
        if (r.input) zmcli_replay_input_close(r.input.get());
}

std::string Storage::resolve(const DeviceConfig& cfg, const std::string& device_path) {
    // Paths over 29 characters are refused, so they stay below the 30-byte record field.
    if (!cfg.storage || cfg.storage_dir.empty() || device_path.empty() || device_path.size() > 29) return {};
    // relative_path strips a root, so "/logs/a.asc" and "logs/a.asc" both land under storage_dir;
    // "/" alone leaves an empty relative path and is refused below.
    fs::path rel = fs::path(device_path).relative_path();
    if (rel.empty()) return {};
    // Any ".." component refuses the path, so the device path cannot name a parent of storage_dir
    // that way.
    for (const auto& part : rel)
        if (part == "..") return {};
    return (fs::path(cfg.storage_dir) / rel).string();
}

void Storage::fail(Device& dev, const std::string& what) { dev.add_log("event", "{\"storage\":" + json_text(what) + "}"); }

// Without an open writer this does nothing and logs nothing. The pointer is cleared before
// reporting, so a later call never closes the same writer twice.
void Storage::stop_logging(Device& dev, Recording& r, const char* why) {
    if (!r.writer) return;
    int rc = zmcli_log_writer_close(r.writer);
    r.writer = nullptr;
    if (rc != 0) fail(dev, "logging to " + r.path + " failed");
    else dev.add_log("event", std::string("{\"storage\":\"logging stopped\",\"reason\":\"") + why + "\"}");
}

bool Storage::set_logging(Device& dev, const uint8_t* rec) {
    // operator[] creates an empty Recording on a device's first record; any previous log is closed
    // first, so each record restarts logging from scratch.
    Recording& r = recordings_[dev.id()];
    stop_logging(dev, r, "record");
    uint8_t mode = rec[1];
    // Mode 0 only stops logging; modes above 2 are refused after the old log has already been
    // closed.
    if (mode == 0) return true;
    if (mode > 2) return false;
    if (dev.config().storage_dir.empty()) return true;   // kept, nothing written
    std::string path = resolve(dev.config(), record_path(rec));
    if (path.empty()) return false;
    std::error_code ec;
    // Directory creation errors are ignored; a missing directory shows up as the writer failing to
    // open below.
    fs::create_directories(fs::path(path).parent_path(), ec);
    r.mask = record_mask(rec);
    // start_us and start_wall_ns anchor the same instant, so frame() can map world time to
    // wall-clock timestamps.
    r.start_us = world_.now();
    r.start_wall_ns = zm::platform::realtime_ns();
    r.path = path;
    // Logical channel n + 1 is port n.
    std::vector<ZMCLI_AscChannel> channels(dev.port_count());
    // Every channel carries the device serial, cut to 16 bytes and zero-filled, together with its
    // port number.
    for (unsigned i = 0; i < channels.size(); ++i) {
        std::memset(channels[i].sn, 0, sizeof channels[i].sn);
        std::memcpy(channels[i].sn, dev.config().serial.data(), std::min<size_t>(16, dev.config().serial.size()));
        channels[i].port = static_cast<int>(i);
    }
    // Triggered logging (mode 2) has no trigger source here: it records at once.
    r.writer = zmcli_log_writer_open(path.c_str(), rec[2] == 4 ? ZMCLI_LOG_FORMAT_BLF : ZMCLI_LOG_FORMAT_ASC,
                                     static_cast<uint64_t>(r.start_wall_ns), channels.data(),
                                     static_cast<int>(channels.size()));
    // The format came from rec[2]: 4 selects BLF and any other value ASC. On failure the writer
    // stays null, so frame() skips this device until the next record.
    if (!r.writer) {
        fail(dev, "cannot create " + path);
        return false;
    }
    dev.add_log("event", "{\"storage\":\"logging\",\"path\":" + json_text(path) + "}");
    return true;
}

void Storage::frame(Device& dev, unsigned port, const ZM_DataTypeDef& rec, bool tx) {
    auto it = recordings_.find(dev.id());
    // Only ports 0-15 fit the 16-bit mask. Frames on a port whose bit is clear, or for a device
    // with no open writer, are not written.
    if (it == recordings_.end() || !it->second.writer || port >= 16 || !(it->second.mask & (1u << port))) return;
    Recording& r = it->second;
    ZM_DataTypeDef copy = rec;
    // Only the data type bits are kept, and transmitted frames carry the echo flag; the trailer is
    // zeroed.
    copy.type = static_cast<uint8_t>((rec.type & ZM_DATA_TYPE_MASK) | (tx ? ZM_DATA_FLAG_ECHO : 0));
    copy.trailer = 0;
    // World time is in microseconds, e.g. a frame 2500 us after logging started gets start_wall_ns
    // + 2,500,000 ns.
    uint64_t t = static_cast<uint64_t>(r.start_wall_ns + (world_.now() - r.start_us) * 1000);
    // The logical channel is port + 1. A write error closes the log with reason "write".
    if (zmcli_log_writer_write(r.writer, &copy, static_cast<int>(port) + 1, t) < 0) stop_logging(dev, r, "write");
}

uint64_t Storage::used_bytes(const Device& dev) {
    const DeviceConfig& cfg = dev.config();
    if (cfg.storage_dir.empty()) return 0;
    uint64_t n = 0;
    std::error_code ec;
    // Sums regular file sizes under storage_dir; a filesystem error ends the walk early and
    // returns the partial sum.
    for (fs::recursive_directory_iterator it(cfg.storage_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
}

bool Storage::set_replay(Device& dev, const uint8_t* rec) {
    // Bumping the epoch first invalidates every event scheduled by an earlier replay on this
    // device, even when this record is then refused.
    Replay& r = replays_[dev.id()];
    ++r.epoch;
    if (r.input) zmcli_replay_input_close(r.input.get());
    r.input.reset();
    uint8_t mode = rec[1];
    if (mode == 0) return true;
    if (mode > 2) return false;
    if (dev.config().storage_dir.empty()) return true;   // kept, nothing played
    std::string path = resolve(dev.config(), record_path(rec));
    if (path.empty()) return false;
    auto input = std::make_unique<ZMCLI_ReplayInput>();
    if (zmcli_replay_input_open(input.get(), path.c_str()) != 0) {
        // Refused as an unusable path is: a replay that cannot play must not
        // be reported started.
        fail(dev, "cannot read " + path);
        return false;
    }
    r.input = std::move(input);
    r.mask = record_mask(rec);
    // A non-zero rec[7] makes the replay loop.
    r.cyclic = rec[7] != 0;
    r.start_us = world_.now();
    // first = -1 means the first frame's timestamp has not been read yet; schedule_next takes that
    // frame as time zero.
    r.first = -1;
    dev.add_log("event", "{\"storage\":\"replay\",\"path\":" + json_text(path) + "}");
    // Let the record's control transfer finish before the first frame.
    Device* d = &dev;
    uint32_t epoch = r.epoch;
    world_.schedule(world_.now(), [this, d, epoch] {
        // The device is looked up again by id instead of holding a Replay reference across the
        // event.
        Replay& q = replays_[d->id()];
        if (q.epoch == epoch) schedule_next(*d, q);
    });
    return true;
}

// Reads the next frame and schedules it at its recorded offset; each frame
// schedules its successor, so a file is never held in memory.
void Storage::schedule_next(Device& dev, Replay& r) {
    // Called after a replay ended and its input was closed, it does nothing.
    if (!r.input) return;
    ZMCLI_ReplayFrame f{};
    int rc;
    // LIN frames are skipped. rc 1 is a frame, 0 is end of file and a negative value is an error.
    while ((rc = zmcli_replay_input_next(r.input.get(), &f)) == 1 && f.is_lin) {
    }
    if (rc != 1) {
        // Rewinds only at end of file in cyclic mode, and only when the round played at least one
        // frame (first >= 0), so a file without CAN frames cannot loop forever.
        bool again = rc == 0 && r.cyclic && r.first >= 0 && zmcli_replay_input_rewind(r.input.get()) == 0;
        if (!again) {
            if (rc < 0) fail(dev, std::string("replay of ") + r.input->path + " failed");
            zmcli_replay_input_close(r.input.get());
            r.input.reset();
            dev.add_log("event", "{\"storage\":\"replay ended\"}");
            return;
        }
        // The next round starts a millisecond after the last frame.
        r.start_us = world_.now() + 1000;
        r.first = -1;
        // With first reset, the next round's first frame lands at the new start_us; the recursive
        // call reads that frame.
        return schedule_next(dev, r);
    }
    if (r.first < 0) r.first = f.time;
    // The offset from the file's first frame is rounded to microseconds, e.g. first 1.0 s and time
    // 1.25 s make the frame due at start_us + 250000.
    int64_t at = r.start_us + static_cast<int64_t>((f.time - r.first) * 1e6 + 0.5);
    ZM_DataTypeDef rec{};
    rec.type = ZM_DATA_TYPE_CAN;
    uint32_t ctrl = static_cast<uint32_t>(f.dlc & 0xF);
    if (f.extended) ctrl |= ZM_CAN_CTRL_IDE;
    if (f.remote) ctrl |= ZM_CAN_CTRL_RTR;
    // Bit 8 of ctrl carries ESI, and the low 4 bits are the DLC.
    if (f.fd) ctrl |= ZM_CAN_CTRL_FDF | (f.brs ? ZM_CAN_CTRL_BRS : 0) | (f.esi ? (1u << 8) : 0);
    rec.payload.can.id.value = ZM_CanIdEncode(f.id, f.extended);
    rec.payload.can.ctrl.value = ctrl;
    // Copies at most 64 bytes, and nothing for a negative length.
    std::memcpy(rec.payload.can.payload, f.data, std::min<size_t>(64, static_cast<size_t>(std::max(0, f.length))));
    // len follows the DLC, not f.length.
    rec.len = ZM_CanMessageSize(ctrl & 0xF);
    Device* d = &dev;
    uint32_t epoch = r.epoch;
    // A frame whose time has already passed is sent now rather than in the past.
    world_.schedule(std::max(at, world_.now()), [this, d, epoch, rec]() mutable {
        Replay& q = replays_[d->id()];
        // A newer record for this device ends the chain here.
        if (q.epoch != epoch) return;
        // The same frame goes to each masked port below both port_count and 16.
        for (unsigned port = 0; port < d->port_count() && port < 16; ++port) {
            if (!(q.mask & (1u << port))) continue;
            Port& p = d->port(port);
            // Replaying runs the controller on its own, even with the host's channel closed.
            if (p.base_mode() == ZM_CAN_MODE_CONFIG) p.mode = ZM_CAN_MODE_NORMAL;
            // Since port < 16, group is always 0 here.
            rec.group = static_cast<uint8_t>(port / 16);
            rec.schn = rec.dchn = static_cast<uint8_t>(port % 16);
            world_.transmit(*d, port, rec, false);
        }
        // The next frame is read only after this one is sent, so each replay has one pending event
        // at a time.
        schedule_next(*d, q);
    });
}

} // namespace zm::sim
