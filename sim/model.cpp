/*
 * Models simulated USB devices and the buses joining them. Device answers the host's control
 * requests and bulk-out records, keeps per-port CAN or LIN state, and holds the bulk-in byte
 * stream the host reads. World owns the devices, a simulated microsecond clock and a time-ordered
 * queue of callbacks. A host frame goes from Device::bulk_out to World::transmit, which reserves
 * bus time and schedules completion; complete_can or complete_lin then decide acknowledgement,
 * errors and delivery, and deliver_rx and emit_event append records through
 * Device::queue_in_record. set_now moves the clock, running due callbacks, task cycles and
 * reappearances in time order.
 */
#include "sim/model.h"
#include "sim/loader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace zm::sim {

namespace {

// Little-endian store: put32(d, 0x11223344) writes 44 33 22 11.
void put32(uint8_t* d, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* d, uint64_t v) {
    for (int i = 0; i < 8; ++i) d[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Little-endian read, the counterpart of put64: byte 7 is shifted in first and ends up most
// significant.
uint64_t get64(const uint8_t* d) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
    return v;
}

// Copies an answer of n bytes into the caller's buffer of len bytes.
int answer(uint8_t* data, uint16_t len, const void* src, size_t n) {
    // Returns the number of bytes copied. A 16-byte answer to an 8-byte request gives 8, so the
    // host sees a short read, not a stall.
    size_t k = std::min<size_t>(len, n);
    if (k) std::memcpy(data, src, k);
    return static_cast<int>(k);
}
int answer32(uint8_t* data, uint16_t len, uint32_t v) {
    uint8_t b[4];
    put32(b, v);
    return answer(data, len, b, 4);
}

// Data bytes a frame carries on the bus (none for a remote frame or a LIN
// header without response).
unsigned frame_bytes(const ZM_DataTypeDef& rec) {
    // CAN maps the DLC code through ZM_DLC_LENGTHS. LIN takes the low nibble capped at 8, so a
    // nibble of 12 with the data flag counts 8.
    if ((rec.type & ZM_DATA_TYPE_MASK) == ZM_DATA_TYPE_CAN) {
        const uint32_t ctrl = rec.payload.can.ctrl.value;
        return (ctrl & ZM_CAN_CTRL_RTR) ? 0u : ZM_DLC_LENGTHS[ctrl & 0xF];
    }
    const uint8_t ctrl = rec.payload.lin.ctrl;
    return (ctrl & ZM_LIN_CTRL_DATA) ? std::min<unsigned>(ctrl & 0xF, 8) : 0u;
}

// Counts payload bytes on the bus, not the size of the host record.
void count_tx(Port& p, const ZM_DataTypeDef& rec) {
    p.tx_frames++;
    p.tx_bytes += frame_bytes(rec);
}

} // namespace

// Two lowercase digits per byte: {0x0A, 0xFF} gives "0aff".
std::string hex(const uint8_t* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

// Used when a port's config gives no capability, chosen by the top four bits of the product id. An
// unknown family gets 0, so every CAN and LIN check on such a port fails.
uint32_t family_default_cap(uint16_t pid) {
    switch (pid >> 12) {
    case 0: return 0x0337;
    case 1: return ZM_CAP_LIN;
    case 5: case 6: case 8: case 14: case 15: return ZM_CAP_CAN | ZM_CAP_CANFD;
    case 10: return ZM_CAP_AIO;
    case 11: return ZM_CAP_MODBUS;
    case 12: return ZM_CAP_CAN;
    case 13: return ZM_CAP_DIO;
    default: return 0;
    }
}

// Indexes ZM_DLC_LENGTHS with bits 4 to 7 of the product id; the constructor caps the result at
// 24.
unsigned channel_count(uint16_t pid) { return ZM_DLC_LENGTHS[(pid >> 4) & 0xF]; }

// Bit 6 gets the even parity of id bits 0, 1, 2 and 4; bit 7 gets the inverted parity of bits 1,
// 3, 4 and 5. For example, id 0x01 gives 0x01 | 0x40 | 0x80 = 0xC1, and id 0 gives 0x80.
uint8_t lin_protected_id(uint8_t id) {
    id &= 0x3F;
    auto bit = [id](int n) { return (id >> n) & 1; };
    uint8_t p0 = static_cast<uint8_t>(bit(0) ^ bit(1) ^ bit(2) ^ bit(4));
    uint8_t p1 = static_cast<uint8_t>(!(bit(1) ^ bit(3) ^ bit(4) ^ bit(5)));
    return static_cast<uint8_t>(id | (p0 << 6) | (p1 << 7));
}

// Adds each byte and folds any carry back by subtracting 0xFF, then inverts. Enhanced mode starts
// from the protected id. For example, classic over F0 20 sums 0x110, folds to 0x11 and returns
// 0xEE.
uint8_t lin_checksum(uint8_t id, const uint8_t* data, unsigned n, bool enhanced) {
    unsigned sum = enhanced ? lin_protected_id(id) : 0;
    for (unsigned i = 0; i < n; ++i) {
        sum += data[i];
        if (sum > 0xFF) sum -= 0xFF;
    }
    return static_cast<uint8_t>(~sum & 0xFF);
}

// ---------------------------------------------------------------- Device

Device::Device(World& world, int id, const DeviceConfig& cfg) : world_(world), id_(id), cfg_(cfg) {
    // The port count comes from the config's port list or, if that is empty, from the product id,
    // capped at 24. cfg_.ports is padded so that reset_state can index it for every port.
    unsigned n = cfg_.ports.empty() ? channel_count(cfg_.pid) : static_cast<unsigned>(cfg_.ports.size());
    if (n > 24) n = 24;
    if (cfg_.ports.size() < n) cfg_.ports.resize(n);
    ports_.resize(n);
    reset_state();
}

// Returns every port and the streaming, PTP and counter state to power-on values. The constructor
// and each plug call it. The log, stored_, logging_, replay_, generation_ and the device-level
// flush_epoch are left untouched.
void Device::reset_state() {
    for (unsigned i = 0; i < ports_.size(); ++i) {
        Port p;
        p.index = i;
        p.cap = cfg_.ports[i].cap ? cfg_.ports[i].cap : family_default_cap(cfg_.pid);
        p.bus = cfg_.ports[i].bus;
        // LIN ports start off at 19200. CAN ports start in config mode with nominal rate 500 and
        // data rate 2000.
        p.mode = p.is_lin() ? ZM_LIN_MODE_OFF : ZM_CAN_MODE_CONFIG;
        if (p.is_lin()) {
            p.bitrate.nbitrate = 19200;
        } else {
            p.bitrate.nbitrate = 500;
            p.bitrate.dbitrate = 2000;
        }
        ports_[i] = std::move(p);
    }
    boot_us_ = world_.now();
    in_.clear();
    in_sent_ = 0;
    in_splits.clear();
    held_events_.clear();
    buffered = 0;
    ptp_mode = 0;
    ptp_base_ = 0;
    ptp_base_at_ = world_.now();
    ptp_pending_ = false;
    buffer_mode_ = 0;
    rx_records = rx_bytes = tx_records = tx_bytes = out_dropped_bytes = in_dropped_bytes = 0;
}

void Device::add_log(const std::string& kind, const std::string& text) {
    if (!log_enabled) return;
    // The log is a ring of log_limit entries in which the oldest entry goes first.
    if (log.size() >= log_limit) log.pop_front();
    log.push_back(LogEntry{world_.now(), kind, text});
}

// Raises tec to at least 256, keeping a higher value. Non-CAN or out-of-range ports return false.
// The event is logged on every call, even when the port is already bus-off.
bool Device::enter_busoff(unsigned port) {
    if (port >= ports_.size() || !(ports_[port].cap & ZM_CAP_CAN)) return false;
    Port& p = ports_[port];
    p.tec = std::max(p.tec, 256);
    p.busoff = true;
    add_log("event", "{\"busoff\":true,\"port\":" + std::to_string(port) + "}");
    return true;
}

// A tec of 256 or more enters bus-off if the port is not already there; enter_busoff then sets tec
// to at least 256. A lower tec is stored, and it leaves bus-off and clears the recovery count. rec
// is stored in either case.
bool Device::set_error_counters(unsigned port, int tec, int rec) {
    if (port >= ports_.size() || !(ports_[port].cap & ZM_CAP_CAN)) return false;
    Port& p = ports_[port];
    p.rec = rec;
    if (tec >= 256) {
        if (!p.busoff) return enter_busoff(port);
        return true;
    }
    p.tec = tec;
    if (p.busoff) {
        p.busoff = false;
        p.recovery = 0;
        add_log("event", "{\"busoff\":false,\"port\":" + std::to_string(port) + "}");
    }
    return true;
}

uint32_t Device::device_us() const {
    return static_cast<uint32_t>(cfg_.clock_start + static_cast<uint64_t>(world_.now() - boot_us_));
}

// For example, 1 s after boot reads 8000 ticks. In mode 1 it wraps to 0 every 16384 ticks, that is
// every 2.048 s.
uint32_t Device::trigger() const {
    // One tick per 125 µs; PTP mode 1 runs a 14-bit counter.
    uint64_t t = static_cast<uint64_t>(world_.now() - boot_us_) / 125;
    return ptp_mode == 1 ? static_cast<uint32_t>(t % 16384) : static_cast<uint32_t>(t);
}

// Nanoseconds: the base plus the microseconds elapsed since ptp_base_at_, times 1000.
uint64_t Device::ptp_time() const {
    uint64_t ns = ptp_base_ + static_cast<uint64_t>(world_.now() - ptp_base_at_) * 1000;
    return ns;
}

// A time set for a trigger count takes effect once the clock reaches its due time, and gains the
// time that has passed since then. For example, 1000 ns due at 10 µs and applied at 13 µs gives a
// base of 4000 ns.
void Device::apply_pending_ptp() {
    if (ptp_pending_ && world_.now() >= ptp_pending_at_) {
        ptp_base_ = ptp_pending_time_ + static_cast<uint64_t>(world_.now() - ptp_pending_at_) * 1000;
        ptp_base_at_ = world_.now();
        ptp_pending_ = false;
    }
}

void Device::set_mode(Port& p, uint16_t mode) {
    p.mode = mode;
    // Switching the controller off resets fault confinement.
    if (p.off()) {
        p.tec = p.rec = p.recovery = 0;
        p.busoff = false;
    }
}

// Config properties override every id, so a test can pin any statistic. Unknown ids return
// 0xFFFFFFFF, which control_in turns into a stall.
uint32_t Device::statistic(uint16_t id, uint16_t index) const {
    const Port* p = index < ports_.size() ? &ports_[index] : nullptr;
    auto prop = cfg_.properties.find(id);
    if (prop != cfg_.properties.end()) return prop->second;
    if (id >= 1 && id <= 6) {
        // Ids 1 to 6 stall on an out-of-range index other than 0xFFFF. Index 0xFFFF sums over all
        // ports, because p is null then.
        if (!p && index != 0xFFFF) return 0xFFFFFFFFu;
        uint64_t sum = 0;
        for (const Port& q : ports_) {
            if (p && &q != p) continue;
            const uint64_t counters[] = {q.rx_frames, q.rx_bytes, q.tx_frames, q.tx_bytes, q.rx_errors, q.tx_errors};
            // Id 1 picks rx_frames and id 6 picks tx_errors.
            sum += counters[id - 1];
        }
        return static_cast<uint32_t>(sum);
    }
    switch (id) {
    // Total and free storage in kB; the library's stored-configuration
    // check needs 8 non-zero.
    case 7: return cfg_.storage ? cfg_.storage_kb : 0;
    case 8: {
        if (!cfg_.storage) return 0;
        // Used space rounds up to whole kB, so 1025 bytes count as 2 kB. Free space bottoms out at
        // 0.
        uint64_t used_kb = world_.storage ? (world_.storage->used_bytes(*this) + 1023) / 1024 : 0;
        return used_kb >= cfg_.storage_kb ? 0 : static_cast<uint32_t>(cfg_.storage_kb - used_kb);
    }
    // Storage present, offline logging, offline replay: generation-2.5
    // devices with storage; firmware 3.x has none of these features.
    case 96: case 98: case 99: return cfg_.storage && cfg_.firmware < fw(3, 0, 0, 0) ? 1 : 0;
    case 15: return cfg_.tx_buffer;
    // The per-port ids answer 0 for an index without a port instead of stalling.
    case 129: return p ? static_cast<uint32_t>(p->tx_frames) : 0;
    case 130: return p ? static_cast<uint32_t>(p->rx_frames) : 0;
    case 131: return p ? static_cast<uint32_t>(p->tx_errors) : 0;
    case 132: return p ? static_cast<uint32_t>(p->dropped) : 0;
    case 133: return p ? static_cast<uint32_t>(p->tec) : 0;
    case 134: return p ? static_cast<uint32_t>(p->rec) : 0;
    // Transmit buffer in use: the port's share, or the whole device's.
    case 135: return static_cast<uint32_t>(p ? p->buffered : buffered);
    case 137: return static_cast<uint32_t>(out_dropped_bytes);
    // Counts power cycles since construction, because reset_state does not clear it.
    case 142: return generation_;
    case 208: return static_cast<uint32_t>(in_sent_);
    case 209: return static_cast<uint32_t>(held_events_.size());
    case 136: return static_cast<uint32_t>(in_dropped_bytes);
    case 210: return static_cast<uint32_t>((world_.now() - boot_us_) / 1000);
    case 161: case 162: case 163: case 164: case 165: case 166: case 167: case 168: case 169: case 170:
        return isotp_statistic(*this, p, id);
    default: return 0xFFFFFFFFu;
    }
}

// Every request is logged with its result, stalled or not. The data shown is what actually moved:
// for IN the bytes returned, for OUT the whole length the host sent. An absent device or a request
// listed in stall_codes stalls before any handler runs. short_codes caps a positive IN answer, so
// a limit of 2 turns a 4-byte reply into 2.
int Device::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                    uint16_t len) {
    bool in = (request_type & 0x80) != 0;
    int rc;
    if (!present_) {
        rc = kStall;
    } else if (stall_codes.count(request)) {
        rc = kStall;
    } else if (in) {
        rc = control_in(request, value, index, data, len);
        auto s = short_codes.find(request);
        if (rc > 0 && s != short_codes.end()) rc = std::min(rc, s->second);
    } else {
        rc = control_out(request, value, index, data, len);
    }
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "{\"dir\":\"%s\",\"request\":%u,\"value\":%u,\"index\":%u,\"length\":%u,\"result\":%d,\"data\":\"",
                  in ? "in" : "out", request, value, index, len, rc);
    size_t shown = in ? (rc > 0 ? static_cast<size_t>(rc) : 0) : len;
    add_log("ctrl", buf + hex(data, data ? shown : 0) + "\"}");
    return rc;
}

int Device::control_in(uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t len) {
    // Any pending PTP time due by now is applied before an answer reads the clock.
    apply_pending_ptp();
    switch (request) {
    // Port-indexed requests are checked here, so the cases below can index ports_ freely.
    case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD6: case 0xD8: case 0xD9: case 0xDA: case 0xDD:
        if (!port_ok(index)) return kStall;
        break;
    default: break;
    }
    switch (request) {
    case 0xD0: return answer32(data, len, ports_[index].mode);
    case 0xD1: {
        const Port& p = ports_[index];
        // LIN status uses only bytes 2 and 3. CAN sets flags at thresholds 128 and 96, with
        // bus-off also forcing the transmit flags, and clamps both counters to 255.
        uint8_t st[8]{};
        if (p.is_lin()) {
            st[2] = p.tx_errors ? 1 : 0;
            st[3] = p.config_fault ? 1 : 0;
        } else {
            st[0] = p.busoff;
            st[1] = p.config_fault;
            st[2] = p.tec >= 128 || p.busoff;
            st[3] = p.rec >= 128;
            st[4] = p.tec >= 96 || p.busoff;
            st[5] = p.rec >= 96;
            st[6] = static_cast<uint8_t>(std::min(p.tec, 255));
            st[7] = static_cast<uint8_t>(std::min(p.rec, 255));
        }
        return answer(data, len, st, 8);
    }
    case 0xD2: return answer(data, len, &ports_[index].bitrate, 12);
    case 0xD3: return answer32(data, len, ports_[index].termination);
    case 0xD5:
        // Index 255 answers 16 bytes: the 64-bit PTP time, then the 32-bit trigger count, then
        // zeros. A port index answers the 32-bit device clock.
        if (index == 255) {
            uint8_t rec[16]{};
            put64(rec, ptp_time());
            put32(rec + 8, trigger());
            return answer(data, len, rec, 16);
        }
        if (!port_ok(index)) return kStall;
        return answer32(data, len, device_us());
    case 0xD6: return answer(data, len, ports_[index].lin_protocol.data(), 16);
    // The slot number is checked here, since the port check covers only the index: 32 filters, 64
    // tasks and 64 routes.
    case 0xD8: return value < 32 ? answer(data, len, ports_[index].filters[value].data(), 32) : kStall;
    case 0xD9: return value < 64 ? answer(data, len, ports_[index].tasks[value].data(), 128) : kStall;
    case 0xDA: return value < 64 ? answer(data, len, ports_[index].routes[value].data(), 16) : kStall;
    case 0xDB: return answer(data, len, logging_.data(), logging_.size());
    case 0xDC: return answer(data, len, replay_.data(), replay_.size());
    case 0xDD: return answer32(data, len, ports_[index].lin_voltage);
    case 0xF1: {
        // Most significant byte first, unlike answer32. A firmware value of 0x03000E00 answers 03
        // 00 0E 00.
        uint8_t v[4] = {static_cast<uint8_t>(cfg_.firmware >> 24), static_cast<uint8_t>(cfg_.firmware >> 16),
                        static_cast<uint8_t>(cfg_.firmware >> 8), static_cast<uint8_t>(cfg_.firmware)};
        return answer(data, len, v, 4);
    }
    case 0xF3: {
        uint8_t sn[16]{};
        // The serial is truncated or zero-padded to 16 bytes.
        std::memcpy(sn, cfg_.serial.data(), std::min<size_t>(16, cfg_.serial.size()));
        return answer(data, len, sn, 16);
    }
    case 0xF4: {
        // Value 0xC1 answers the port's capability word instead of a statistic.
        if (value == 0xC1) return port_ok(index) ? answer32(data, len, ports_[index].cap) : kStall;
        uint32_t v = statistic(value, index);
        if (v == 0xFFFFFFFFu) return kStall;
        return answer32(data, len, v);
    }
    case 0xF5: {
        bool supported = (cfg_.firmware >= kFwSelfPacing && cfg_.firmware <= fw(2, 255, 255, 255)) ||
                         cfg_.firmware > fw(3, 0, 255, 255);
        if (!supported || !port_ok(index)) return kStall;
        Port& p = ports_[index];
        p.tec = p.rec = p.recovery = 0;
        p.busoff = false;
        return 0;
    }
    case 0xF8: case 0xF9: case 0xFA: return stored_config(request, value, index, data, len);
    default: return kStall;
    }
}

// 0xF9 saves, 0xF8 loads and 0xFA clears the items of the value's mask on
// the port; the others stay as they are. Loading items never saved answers 1.
int Device::stored_config(uint8_t request, uint16_t items, uint16_t index, uint8_t* data, uint16_t len) {
    // Requires storage in the config; stored_ is indexed by port. Clearing drops only the item
    // bits, so the saved values stay but can no longer be loaded.
    if (!cfg_.storage || !port_ok(index)) return kStall;
    Stored& st = stored_[index];
    Port& p = ports_[index];
    if (request == 0xFA) {
        st.items &= static_cast<uint16_t>(~items);
        return 0;
    }
    uint32_t result = 0;
    if (request == 0xF9) {
        if (items & kItemMode) st.port.mode = p.mode;
        if (items & kItemBitrate) st.port.bitrate = p.bitrate;
        if (items & kItemTermination) st.port.termination = p.termination;
        if (items & kItemFilters) st.port.filters = p.filters;
        if (items & kItemTasks) st.port.tasks = p.tasks;
        if (items & kItemRoutes) st.port.routes = p.routes;
        if (items & kItemLogging) st.logging = logging_;
        if (items & kItemReplay) st.replay = replay_;
        st.items |= items;
    } else {
        // Only items both asked for and saved are loaded. Asking for mode and bitrate with only
        // bitrate saved loads the bitrate alone.
        uint16_t load = items & st.items;
        if (!load) return answer32(data, len, 1);
        // The mode goes through set_mode, so a stored off mode also resets fault confinement.
        if (load & kItemMode) set_mode(p, st.port.mode);
        if (load & kItemBitrate) p.bitrate = st.port.bitrate;
        if (load & kItemTermination) p.termination = st.port.termination;
        if (load & kItemFilters) p.filters = st.port.filters;
        if (load & kItemRoutes) p.routes = st.port.routes;
        if (load & kItemTasks) {
            p.tasks = st.port.tasks;
            // Loaded tasks restart at once in all 64 slots; start_task leaves empty slots unarmed.
            for (unsigned slot = 0; slot < 64; ++slot) world_.start_task(*this, index, slot);
        }
        // With a storage model, logging and replay load only if it accepts them. Without one they
        // always load.
        if ((load & kItemLogging) && (!world_.storage || world_.storage->set_logging(*this, st.logging.data())))
            logging_ = st.logging;
        if ((load & kItemReplay) && (!world_.storage || world_.storage->set_replay(*this, st.replay.data())))
            replay_ = st.replay;
    }
    return answer32(data, len, result);
}

int Device::control_out(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data, uint16_t len) {
    apply_pending_ptp();
    switch (request) {
    case 0xC0: case 0xC2: case 0xC3: case 0xC6: case 0xC8: case 0xC9: case 0xCA: case 0xCD:
        if (!port_ok(index)) return kStall;
        break;
    default: break;
    }
    switch (request) {
    case 0xC0: set_mode(ports_[index], value); return 0;
    case 0xC2:
        // The bitrate record is zeroed first, so a write of 2 to 11 bytes leaves the remaining
        // fields 0. Bytes past 12 are accepted but not used.
        if (len < 2) return kStall;
        ports_[index].bitrate = ZM_BitrateTypeDef{};
        std::memcpy(&ports_[index].bitrate, data, std::min<size_t>(len, 12));
        return len;
    case 0xC3: ports_[index].termination = value; return 0;
    case 0xC5:
        // 8 bytes set the PTP time now. 16 bytes add a 32-bit trigger count at offset 8.
        if (index != 255 || (len != 8 && len != 16)) return kStall;
        if (len == 8) {
            ptp_base_ = get64(data);
            ptp_base_at_ = world_.now();
            ptp_pending_ = false;
        } else {
            // The time applies when the trigger counter reaches the given
            // count; a count already passed applies at once.
            uint32_t trig = data[8] | (data[9] << 8) | (data[10] << 16) | (static_cast<uint32_t>(data[11]) << 24);
            uint32_t now_trig = trigger();
            // For example, a target of 8010 with trigger() at 8000 delays by 1250 µs. The counts
            // are compared without wrap, so a target at or below the current count applies
            // immediately.
            int64_t delay = trig > now_trig ? static_cast<int64_t>(trig - now_trig) * 125 : 0;
            ptp_pending_ = true;
            ptp_pending_time_ = get64(data);
            ptp_pending_at_ = world_.now() + delay;
            apply_pending_ptp();
        }
        return len;
    case 0xC6: return isotp_control(*this, ports_[index], data, len);
    case 0xC8:
        if (value >= 32 || len != 32) return kStall;
        std::memcpy(ports_[index].filters[value].data(), data, 32);
        return len;
    case 0xC9:
        if (value >= 64 || len != 128) return kStall;
        std::memcpy(ports_[index].tasks[value].data(), data, 128);
        // A LIN slave's responses are its table: writing the table replaces
        // what earlier host writes armed (the host arms the new table's
        // responses again after writing it), so a removed or cleared
        // response is never answered again.
        if (ports_[index].cap & ZM_CAP_LIN) {
            auto& armed = ports_[index].lin_responses;
            for (auto it = armed.begin(); it != armed.end();) it = it->second.primed ? armed.erase(it) : std::next(it);
        }
        // Firmware that brackets a table write with commits starts the
        // written tasks together at the closing commit, so the offsets of a
        // schedule do not depend on how fast the host wrote its records.
        if (cfg_.firmware >= kFwSelfPacing) {
            // The slot's state is cleared so nothing fires until the 0x2222 commit starts every
            // slot whose bit is set here.
            ports_[index].task_state[value] = Port::TaskState{};
            ports_[index].tasks_pending |= uint64_t{1} << value;
        } else {
            world_.start_task(*this, index, value);
        }
        return len;
    case 0xCA:
        if (value >= 64 || len != 16) return kStall;
        std::memcpy(ports_[index].routes[value].data(), data, 16);
        return len;
    case 0xCB:
        if (len != 96 || (world_.storage && !world_.storage->set_logging(*this, data))) return kStall;
        // Logging takes exactly 96 bytes and replay exactly 88; the storage model, when present,
        // may refuse them.
        std::memcpy(logging_.data(), data, 96);
        return len;
    case 0xCC:
        if (len != 88 || (world_.storage && !world_.storage->set_replay(*this, data))) return kStall;
        std::memcpy(replay_.data(), data, 88);
        return len;
    case 0xCD: ports_[index].lin_voltage = value; return 0;
    case 0xFB: buffer_mode_ = value; return 0;
    case 0xFD:
        if (cfg_.firmware < kFwSelfPacing) return kStall;
        ptp_mode = value;
        return 0;
    case 0xFE:
        // 0xAA55 reboots on any firmware after reboot_delay_ms. The other values need
        // kFwFlushCommands.
        if (value == 0xAA55) {
            power_cycle(cfg_.reboot_delay_ms);
            return 0;
        }
        if (cfg_.firmware < kFwFlushCommands) return kStall;
        if (value == 0x1111) {
            // Flush the port's frames still waiting for the bus.
            if (!port_ok(index)) return kStall;
            Port& p = ports_[index];
            // Bumping the port's flush_epoch makes the completions already scheduled for it return
            // early in transmit's callback, so the flushed frames never reach the bus. The
            // buffered counts drop at once.
            ++p.flush_epoch;
            buffered -= std::min(buffered, p.buffered);
            p.buffered = 0;
            return 0;
        }
        if (value == 0x2222) {
            // An unknown port answers 0 here rather than stalling. All the pending slots start at
            // the same now_, so their delays count from one instant.
            if (!port_ok(index)) return 0;
            Port& p = ports_[index];
            const uint64_t pending = p.tasks_pending;
            p.tasks_pending = 0;
            for (unsigned slot = 0; slot < 64; ++slot)
                if (pending & (uint64_t{1} << slot)) world_.start_task(*this, index, slot);
            return 0;
        }
        return kStall;
    case 0xFF:
        // Generation 3 goes into its loader; others simply restart.
        if (!loader_enter(world_, *this)) power_cycle(cfg_.loader_delay_ms);
        return 0;
    default: return kStall;
    }
}

// Older firmware is always ready; its overruns are dropped in bulk_out instead.
bool Device::out_ready(size_t record_len) const {
    return cfg_.firmware < kFwSelfPacing || buffered + record_len <= cfg_.tx_buffer;
}

// Parses back-to-back records, each a header plus len bytes, and returns the bytes consumed. A
// malformed record consumes everything left and drops it. On self-pacing firmware a full buffer
// ends the loop early, and the host resends the rest. For example, with tx_buffer 100 and 90
// buffered, a 20-byte record stops with pos at its start.
size_t Device::bulk_out(const uint8_t* data, size_t len) {
    if (!present_) return 0;
    size_t pos = 0;
    while (pos + ZM_HEADER_SIZE <= len) {
        ZM_DataTypeDef rec{};
        // The header alone is copied first to learn len; the whole record is copied only after the
        // bounds check.
        std::memcpy(&rec, data + pos, ZM_HEADER_SIZE);
        if (rec.len > ZM_PAYLOAD_MAX || pos + ZM_HEADER_SIZE + rec.len > len) {
            add_log("drop", "{\"reason\":\"bad record\",\"offset\":" + std::to_string(pos) + ",\"data\":\"" +
                                hex(data + pos, std::min<size_t>(len - pos, 16)) + "\"}");
            out_dropped_bytes += len - pos;
            return len;
        }
        size_t size = ZM_HEADER_SIZE + rec.len;
        if (cfg_.firmware >= kFwSelfPacing && buffered + size > cfg_.tx_buffer) break;   // NAK: host retries
        std::memcpy(&rec, data + pos, size);
        pos += size;
        // Group 1 with dchn 2 addresses port 18.
        unsigned port = rec.group * 16u + rec.dchn;
        unsigned kind = rec.type & ZM_DATA_TYPE_MASK;
        if (log_enabled)
            add_log("out", "{\"port\":" + std::to_string(port) + ",\"record\":\"" + hex(data + pos - size, size) + "\"}");
        if (port >= ports_.size() || (kind != ZM_DATA_TYPE_CAN && kind != ZM_DATA_TYPE_LIN)) {
            add_log("drop", "{\"reason\":\"no such port or type\",\"port\":" + std::to_string(port) + "}");
            out_dropped_bytes += size;
            continue;
        }
        // Only older firmware reaches this, since self-pacing firmware already stopped at the
        // break above.
        if (buffered + size > cfg_.tx_buffer) {   // older firmware overruns
            out_dropped_bytes += size;
            ports_[port].dropped++;
            add_log("drop", "{\"reason\":\"buffer overrun\",\"port\":" + std::to_string(port) + "}");
            continue;
        }
        // These bytes stay counted until transmit's completion callback subtracts them.
        buffered += size;
        ports_[port].buffered += size;
        tx_records++;
        tx_bytes += size;
        // isotp_take may consume the record; otherwise it goes to the bus.
        if (!isotp_take(world_, *this, ports_[port], rec)) world_.transmit(*this, port, rec);
    }
    return pos;
}

// Nothing is readable while absent or held. Otherwise a read can reach only up to the next split
// after in_sent_, so no read crosses a boundary in in_splits. For example, with 100 bytes queued,
// in_sent_ 40 and a split at 64, 24 are available.
size_t Device::in_available() const {
    if (!present_ || in_hold) return 0;
    size_t n = in_.size();
    auto it = in_splits.upper_bound(in_sent_);
    if (it != in_splits.end()) n = std::min<size_t>(n, static_cast<size_t>(*it - in_sent_));
    return n;
}

size_t Device::read_in(uint8_t* data, size_t max) {
    size_t n = std::min(max, in_available());
    std::copy(in_.begin(), in_.begin() + static_cast<long>(n), data);
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
    in_sent_ += n;
    while (!in_splits.empty() && *in_splits.begin() <= in_sent_) in_splits.erase(in_splits.begin());
    return n;
}

void Device::append_in(const uint8_t* data, size_t len) {
    if (!present_) return;
    // A host that never reads must not make the simulator grow without end:
    // like the device's own buffer, the stream overflows and loses records.
    if (in_.size() + len > kInStreamLimit) {
        in_dropped_bytes += len;
        return;
    }
    in_.insert(in_.end(), data, data + len);
}

// Records are counted and logged when queued; echo records log as events. The port comes from
// group and schn.
void Device::queue_in_record(const ZM_DataTypeDef& rec) {
    size_t size = ZM_HEADER_SIZE + rec.len;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&rec);
    unsigned port = rec.group * 16u + rec.schn;
    if (log_enabled)
        add_log((rec.type & ZM_DATA_FLAG_ECHO) ? "event" : "in",
                "{\"port\":" + std::to_string(port) + ",\"record\":\"" + hex(bytes, size) + "\"}");
    rx_records++;
    rx_bytes += size;
    append_in(bytes, size);
}

void Device::queue_event(const ZM_DataTypeDef& rec) {
    // While withhold_events is set, events are kept as raw records, in order, until
    // release_events.
    if (withhold_events) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&rec);
        held_events_.insert(held_events_.end(), bytes, bytes + ZM_HEADER_SIZE + rec.len);
        return;
    }
    queue_in_record(rec);
}

// Swapping empties held_events_ before replaying. Each record goes through queue_in_record, so it
// is counted and logged as it would have been at first.
void Device::release_events() {
    std::vector<uint8_t> held;
    held.swap(held_events_);
    size_t pos = 0;
    while (pos + ZM_HEADER_SIZE <= held.size()) {
        ZM_DataTypeDef rec{};
        std::memcpy(&rec, held.data() + pos, ZM_HEADER_SIZE);
        // The header is copied first to learn len, then the whole record.
        std::memcpy(&rec, held.data() + pos, ZM_HEADER_SIZE + rec.len);
        pos += ZM_HEADER_SIZE + rec.len;
        queue_in_record(rec);
    }
}

// Pending bulk-in data and held events are lost. Bumping generation_ and flush_epoch voids every
// completion transmit has already scheduled. Port state stays until plug resets it, and tasks
// pause because run_tasks and next_due skip absent devices. A negative delay_ms leaves the device
// away until plug or the loader sets reappear_at.
void Device::power_cycle(int delay_ms) {
    present_ = false;
    ++generation_;
    ++flush_epoch;
    in_.clear();
    held_events_.clear();
    buffered = 0;
    add_log("event", "{\"gone\":true,\"delay_ms\":" + std::to_string(delay_ms) + "}");
    reappear_at = delay_ms >= 0 ? world_.now() + static_cast<int64_t>(delay_ms) * 1000 : -1;
}

void Device::unplug() { power_cycle(-1); }

// Does nothing while present, so a second plug does not reset live state.
void Device::plug() {
    if (present_) return;
    reset_state();
    present_ = true;
    reappear_at = -1;
    add_log("event", "{\"gone\":false}");
}

// ---------------------------------------------------------------- World

World::World(bool timing) : timing_(timing) {}

// Ids are indices into devices_. unique_ptr keeps each Device at one address as devices_ grows,
// which scheduled callbacks and the loader's g_state rely on.
Device& World::add_device(const DeviceConfig& cfg) {
    int id = static_cast<int>(devices_.size());
    devices_.push_back(std::make_unique<Device>(*this, id, cfg));
    return *devices_.back();
}

Device* World::device(int id) {
    return id >= 0 && id < static_cast<int>(devices_.size()) ? devices_[static_cast<size_t>(id)].get() : nullptr;
}

// The first device whose name or uid matches wins.
Device* World::device_by_name(const std::string& name) {
    for (auto& d : devices_)
        if (d->config().name == name || d->config().uid == name) return d.get();
    return nullptr;
}

void World::set_now(int64_t us) {
    // What fell due since the last call happens at its own time, in order:
    // frame ends, task cycles and forwarded frames keep their bus time (and
    // the timestamps taken then) however late the host moves the clock. A
    // jump too long to replay is caught up at the new time instead: too many
    // steps, or more host time than the span being replayed (a short slice at
    // least). Without the time bound a simulator slower than its own traffic
    // (a heavy generator in an instrumented build) replays for longer than
    // the time it replays, falls further behind with every call and never
    // answers its host again.
    constexpr int kMaxSteps = 200000;
    // Moving 5 ms ahead allows 20 ms of host time for the replay; moving 1 s ahead allows 1 s.
    const auto kMaxReplay = std::max<std::chrono::microseconds>(std::chrono::milliseconds(20),
                                                                std::chrono::microseconds(us > now_ ? us - now_ : 0));
    const auto replay_start = std::chrono::steady_clock::now();
    for (int steps = 0; steps < kMaxSteps; ++steps) {
        const int64_t t = next_due();
        if (t < 0 || t > us) break;
        // now_ never moves backward, so items already overdue run at the current time.
        if (t > now_) now_ = t;
        advance();
        // The host clock is read only every 256th step.
        if ((steps & 255) == 255 && std::chrono::steady_clock::now() - replay_start > kMaxReplay) break;
    }
    // Whatever the replay left undone runs at the target time in this final advance.
    if (us > now_) now_ = us;
    advance();
}

// Reappearances and pending PTP times come first, so callbacks and tasks due at now_ see plugged
// devices and the current PTP time.
void World::advance() {
    for (auto& d : devices_) {
        if (!d->present_ && d->reappear_at >= 0 && now_ >= d->reappear_at) d->plug();
        d->apply_pending_ptp();
    }
    run_due();
    run_tasks();
}

// The earliest of the next queued callback, an absent device's reappearance and a present device's
// task time. Returns -1 when nothing is due.
int64_t World::next_due() const {
    int64_t t = due_.empty() ? -1 : due_.begin()->first;
    for (auto& d : devices_) {
        if (!d->present_ && d->reappear_at >= 0 && (t < 0 || d->reappear_at < t)) t = d->reappear_at;
        if (!d->present_) continue;
        for (const Port& p : d->ports_)
            for (const auto& st : p.task_state)
                if (st.next_at >= 0 && (t < 0 || st.next_at < t)) t = st.next_at;
    }
    return t;
}

void World::schedule(int64_t at, std::function<void()> fn) { due_.emplace(at, std::move(fn)); }

// The guard stops callbacks that transmit from nesting: the inner run_due returns, and this loop
// picks up what they queued. Each callback is moved out and erased before it runs, so it can
// safely schedule more.
void World::run_due() {
    if (running_due_) return;
    running_due_ = true;
    while (!due_.empty() && due_.begin()->first <= now_) {
        auto fn = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        fn();
    }
    running_due_ = false;
}

int World::add_tap(const std::string& bus, Tap tap) {
    // Tap ids only count up and are never reused.
    int id = next_tap_++;
    taps_[id] = {bus, std::move(tap)};
    return id;
}

// except lets a tap ask whether any tap other than itself listens on the bus.
bool World::has_tap(const std::string& bus, int except) const {
    for (auto& [id, t] : taps_)
        if (id != except && t.first == bus) return true;
    return false;
}

void World::remove_tap(int id) { taps_.erase(id); }

std::set<std::string> World::bus_names() const {
    std::set<std::string> names;
    for (auto& d : devices_)
        for (auto& p : d->ports_)
            if (!p.bus.empty()) names.insert(p.bus);
    return names;
}

std::vector<World::Node> World::nodes_on(const std::string& bus) {
    std::vector<Node> nodes;
    // An empty bus name has no nodes, so a port without a bus hears only itself. Absent devices
    // are skipped.
    if (bus.empty()) return nodes;
    for (auto& d : devices_) {
        if (!d->present_) continue;
        for (auto& p : d->ports_)
            if (p.bus == bus) nodes.push_back(Node{d.get(), &p});
    }
    return nodes;
}

void World::notify_taps(const BusFrame& f) {
    auto copy = taps_;   // a tap may remove itself
    for (auto& [id, t] : copy)
        if (id != f.tap && t.first == f.bus) t.second(f);
}

// Zero when timing is off, so frames complete at the current time. LIN takes 44 bits plus 10 per
// byte at bits per second: 8 bytes at 19200 take 124 × 10^6 / 19200 = 6458 µs. CAN rates are
// treated as kbit/s. A classic 8-byte standard frame is 47 + 64 = 111 bits, plus 22 for stuffing,
// so at 500 it takes 266 + 1 = 267 µs.
int64_t World::frame_duration_us(const Port& p, const ZM_DataTypeDef& rec) const {
    if (!timing_) return 0;
    if ((rec.type & ZM_DATA_TYPE_MASK) == ZM_DATA_TYPE_LIN) {
        unsigned rate = p.bitrate.nbitrate ? p.bitrate.nbitrate : 19200;
        unsigned n = rec.payload.lin.ctrl & 0xF;
        return static_cast<int64_t>((44 + 10 * n) * 1000000ull / rate);
    }
    const auto& m = rec.payload.can;
    unsigned n = ZM_DLC_LENGTHS[m.ctrl.value & 0xF];
    bool ext = m.ctrl.value & ZM_CAN_CTRL_IDE;
    unsigned nrate = p.bitrate.nbitrate ? p.bitrate.nbitrate : 500;
    unsigned drate = p.bitrate.dbitrate ? p.bitrate.dbitrate : nrate;
    // Rough bit counts with stuffing; only the order of magnitude matters.
    if (m.ctrl.value & ZM_CAN_CTRL_FDF) {
        unsigned arb = ext ? 50 : 30, data = 8 * n + (n > 16 ? 30 : 26);
        if (!(m.ctrl.value & ZM_CAN_CTRL_BRS)) drate = nrate;
        return static_cast<int64_t>((arb + 12) * 1000 / nrate + data * 1000 / drate + 1);
    }
    unsigned bits = (ext ? 67 : 47) + 8 * n;
    bits += bits / 5;
    return static_cast<int64_t>(bits * 1000 / nrate + 1);
}

// Frames on one bus queue back to back, and so do frames on an unbussed port, keyed
// "#device/port". A frame starts at the later of now and the bus's busy-until time, and its
// completion is scheduled at its end. Only host frames carry a size, so only they release buffer.
// The callback captures generation and both flush epochs and does nothing if the device
// power-cycled or was flushed in between. Returns the end time.
int64_t World::transmit(Device& dev, unsigned port, const ZM_DataTypeDef& rec, bool from_host, int hops) {
    Port& p = dev.ports_[port];
    std::string key = p.bus.empty() ? "#" + std::to_string(dev.id()) + "/" + std::to_string(port) : p.bus;
    int64_t& busy = bus_busy_until_[key];
    int64_t start = std::max(now_, busy);
    int64_t end = start + frame_duration_us(p, rec);
    busy = end;
    size_t size = from_host ? ZM_HEADER_SIZE + rec.len : 0;
    uint32_t gen = dev.generation_, epoch = dev.flush_epoch, port_epoch = p.flush_epoch;
    Device* d = &dev;
    schedule(end, [this, d, port, rec, size, gen, epoch, port_epoch, from_host, hops] {
        Port& q = d->ports_[port];
        if (d->generation_ != gen || d->flush_epoch != epoch || q.flush_epoch != port_epoch) return;
        // Both buffer counts are clamped at zero.
        d->buffered -= std::min(d->buffered, size);
        q.buffered -= std::min(q.buffered, size);
        if ((rec.type & ZM_DATA_TYPE_MASK) == ZM_DATA_TYPE_LIN) complete_lin(*d, port, rec, from_host);
        else complete_can(*d, port, rec, from_host, hops);
    });
    // Zero-length frames, when timing is off, complete before transmit returns.
    run_due();
    return end;
}

// Resets the slot, then arms it only for types 1 to 5 with a nonzero round count. The first fire
// comes delay ms (bytes 4 to 5) after now. The starting value is read from offset 16 for type 3
// and offset 20 otherwise. A round count of 0xFFFF never decrements, so it runs without end.
void World::start_task(Device& dev, unsigned port, unsigned slot) {
    Port& p = dev.ports_[port];
    const uint8_t* t = p.tasks[slot].data();
    Port::TaskState& st = p.task_state[slot];
    st = Port::TaskState{};
    if (t[0] < 1 || t[0] > 5) return;
    // On a LIN port only header tasks run on a clock: type 1 with a cycle (a
    // master's schedule). Slave responses (cycle 0) answer headers instead.
    if (p.is_lin() && (t[0] != 1 || (t[6] | (t[7] << 8)) == 0)) return;
    uint16_t delay = static_cast<uint16_t>(t[4] | (t[5] << 8));
    st.rounds = static_cast<uint32_t>(t[8] | (t[9] << 8));
    if (st.rounds == 0) return;
    uint32_t min = 0;
    std::memcpy(&min, t + (t[0] == 3 ? 16 : 20), 4);
    st.value = min;
    st.next_at = now_ + static_cast<int64_t>(delay) * 1000;
    run_tasks();
}

// Xorshift step on rng_; the result is bits 16 to 47 of the new state.
uint32_t World::random_u32() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return static_cast<uint32_t>(rng_ >> 16);
}

void World::run_tasks() {
    for (auto& d : devices_) {
        if (!d->present_) continue;
        for (Port& p : d->ports_)
            for (unsigned slot = 0; slot < 64; ++slot) {
                Port::TaskState& st = p.task_state[slot];
                // Catch up with cycles missed while nobody moved the clock,
                // but never spin on a zero cycle.
                for (int guard = 0; st.next_at >= 0 && st.next_at <= now_ && guard < 1000; ++guard) fire_task(*d, p, slot);
            }
    }
}

void World::fire_lin_header(Device& dev, Port& p, unsigned slot) {
    const uint8_t* t = p.tasks[slot].data();
    Port::TaskState& st = p.task_state[slot];
    uint16_t cycle = static_cast<uint16_t>(t[6] | (t[7] << 8));
    uint8_t flags = t[2];
    if (st.rounds != 0xFFFF) --st.rounds;
    // The cycle is in ms (bytes 6 to 7). next_at steps from the previous due time, not from now,
    // so a late fire keeps the schedule's phase.
    st.next_at = (st.rounds == 0 || cycle == 0) ? -1 : st.next_at + static_cast<int64_t>(cycle) * 1000;
    // The schedule runs only while the port is master; its slots keep time.
    if (p.base_mode() != ZM_LIN_MODE_MASTER) return;
    ZM_DataTypeDef rec{};
    rec.type = ZM_DATA_TYPE_LIN;
    rec.group = static_cast<uint8_t>(p.index / 16);
    rec.dchn = static_cast<uint8_t>(p.index % 16);
    rec.len = 16;
    ZM_LinMessageTypeDef& m = rec.payload.lin;
    m.id = static_cast<uint8_t>(t[12] & 0x3F);
    unsigned length = std::min<unsigned>(t[3] & 0x7F, 8);
    uint8_t enhanced = (flags & 0x08) ? ZM_LIN_CTRL_ENHANCED : 0;
    // Only flags equal to exactly 0x20 give a sync-break header.
    if (flags == 0x20) {
        // Sync-break: break and sync field, no response expected.
        m.err = ZM_LIN_ERR_SYNC_BREAK;
    } else if (flags & 0x01) {
        // Master-write: the master publishes the payload itself.
        m.ctrl = static_cast<uint8_t>(length | ZM_LIN_CTRL_DATA | enhanced);
        std::memcpy(m.data, t + 64, length);
    } else {
        // Master-read: the header asks a slave for `length` bytes.
        m.ctrl = static_cast<uint8_t>(length | enhanced);
    }
    transmit(dev, p.index, rec, false);
}

void World::fire_task(Device& dev, Port& p, unsigned slot) {
    if (p.is_lin()) return fire_lin_header(dev, p, slot);
    const uint8_t* t = p.tasks[slot].data();
    Port::TaskState& st = p.task_state[slot];
    uint16_t cycle = static_cast<uint16_t>(t[6] | (t[7] << 8));
    uint8_t flags = t[2];
    // The payload length is capped at 64 for CAN, as LIN caps it at 8.
    unsigned length = std::min<unsigned>(t[3] & 0x7F, 64);
    bool ext = flags & 0x01;
    auto u32at = [t](int off) {
        uint32_t v;
        std::memcpy(&v, t + off, 4);
        return v;
    };
    ZM_DataTypeDef rec{};
    rec.type = ZM_DATA_TYPE_CAN;
    rec.group = static_cast<uint8_t>(p.index / 16);
    rec.dchn = static_cast<uint8_t>(p.index % 16);
    rec.schn = rec.dchn;
    ZM_CanMessageTypeDef& m = rec.payload.can;
    m.id.value = u32at(12) & 0x1FFFFFFF;
    std::memcpy(m.payload, t + 64, length);
    uint32_t ctrl = 0;
    if (ext) ctrl |= ZM_CAN_CTRL_IDE;
    if (flags & 0x02) ctrl |= ZM_CAN_CTRL_RTR;
    if (flags & 0x08) ctrl |= ZM_CAN_CTRL_FDF;
    if (flags & 0x04) ctrl |= ZM_CAN_CTRL_BRS | ZM_CAN_CTRL_FDF;
    // Picks the smallest DLC code whose ZM_DLC_LENGTHS entry holds length. Without FDF the code is
    // capped at 8.
    unsigned dlc = 15;
    for (unsigned c = 0; c < 16; ++c)
        if (ZM_DLC_LENGTHS[c] >= length) {
            dlc = c;
            break;
        }
    if (!(ctrl & ZM_CAN_CTRL_FDF) && dlc > 8) dlc = 8;
    m.ctrl.value = ctrl | dlc;
    // Writes the low width bits of value (byte 18, where 0 means 32) starting at the bit offset in
    // bytes 16 to 17, and stops at bit 512. For example, start 4, width 8 and value 0xAB make byte
    // 0's high nibble 0xB and byte 1's low nibble 0xA.
    auto put_field = [&](uint32_t value) {
        unsigned start = t[16] | (t[17] << 8), width = t[18] ? t[18] : 32;
        for (unsigned i = 0; i < width && i < 32; ++i) {
            unsigned bit = start + i;
            if (bit >= 512) break;
            uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
            if ((value >> i) & 1) m.payload[bit / 8] |= mask;
            else m.payload[bit / 8] = static_cast<uint8_t>(m.payload[bit / 8] & ~mask);
        }
    };
    switch (t[0]) {
    case 2: {   // incdata: min at 20, max at 24, step at 28
        put_field(st.value);
        uint32_t max = u32at(24), step = u32at(28) ? u32at(28) : 1, min = u32at(20);
        // The current value goes out first. It wraps to min once another step would pass max,
        // without overflowing: with min 0, max 10 and step 3 the frames carry 0, 3, 6, 9, then 0
        // again.
        st.value = (st.value > max - std::min(max, step)) ? min : st.value + step;
        break;
    }
    case 3: {   // incid: min at 16, max at 20, step at 24
        m.id.value = ZM_CanIdEncode(st.value, ext);
        uint32_t max = u32at(20), step = u32at(24) ? u32at(24) : 1, min = u32at(16);
        st.value = (st.value > max - std::min(max, step)) ? min : st.value + step;
        break;
    }
    case 4: {   // random data between min (20) and max (24)
        uint32_t min = u32at(20), max = u32at(24);
        // The span is 64-bit so that min 0 and max 0xFFFFFFFF give 2^32, not 0. A max below min
        // always yields min.
        uint64_t span = static_cast<uint64_t>(max) - min + 1;
        put_field(max < min ? min : static_cast<uint32_t>(min + random_u32() % span));
        break;
    }
    case 5:
        m.id.value = ZM_CanIdEncode(random_u32() % (ext ? 0x20000000u : 0x800u), ext);
        break;
    default: break;
    }
    rec.len = ZM_CanMessageSize(dlc);
    if (st.rounds != 0xFFFF) --st.rounds;
    st.next_at = (st.rounds == 0 || cycle == 0) ? -1 : st.next_at + static_cast<int64_t>(cycle) * 1000;
    uint16_t mode = p.base_mode();
    // In other modes the frame is built and the cycle advances, but nothing is sent.
    if (mode == ZM_CAN_MODE_NORMAL || mode == ZM_CAN_MODE_EXT_LOOPBACK || mode == ZM_CAN_MODE_CLASSIC ||
        mode == ZM_CAN_MODE_LOOPBACK)
        transmit(dev, p.index, rec, false);
}

// Forwards a received CAN frame to other ports of the same device through the port's route table.
// Type 1 goes to the single port dest; type 2 goes to each port set in the dest bitmask. Route
// byte 6 masks the frame flags compared against byte 7, and the id must equal idvalue under
// idmask. Each forward passes hops + 1 through transmit, so a loop stops after 8 forwards.
void World::route(Device& dev, Port& p, const ZM_DataTypeDef& rec, int hops) {
    if (hops >= 8) return;   // a frame routed round in circles ends somewhere
    const ZM_CanMessageTypeDef& m = rec.payload.can;
    uint32_t ctrl = m.ctrl.value;
    bool ext = ctrl & ZM_CAN_CTRL_IDE;
    uint8_t fflags = static_cast<uint8_t>((ext ? 0x01 : 0) | (ctrl & ZM_CAN_CTRL_RTR ? 0x02 : 0) |
                                          (ctrl & ZM_CAN_CTRL_BRS ? 0x04 : 0) | (ctrl & ZM_CAN_CTRL_FDF ? 0x08 : 0));
    uint32_t id = ZM_CanIdDecode(m.id.value, ext);
    for (const auto& r : p.routes) {
        if (r[0] != 1 && r[0] != 2) continue;
        uint32_t idmask, idvalue;
        std::memcpy(&idmask, r.data() + 8, 4);
        std::memcpy(&idvalue, r.data() + 12, 4);
        if ((fflags & r[6]) != (r[7] & r[6]) || (id & idmask) != (idvalue & idmask)) continue;
        uint16_t dest = static_cast<uint16_t>(r[2] | (r[3] << 8));
        for (unsigned q = 0; q < dev.ports_.size(); ++q) {
            bool hit = r[0] == 1 ? q == dest : (dest >> q) & 1;
            if (!hit || q == p.index) continue;
            ZM_DataTypeDef out = rec;
            out.type = ZM_DATA_TYPE_CAN;
            out.group = static_cast<uint8_t>(q / 16);
            out.dchn = out.schn = static_cast<uint8_t>(q % 16);
            // Only the low 8 control bits are kept. len is recomputed from the DLC and the trailer
            // cleared, so no PTP trailer is forwarded.
            out.payload.can.ctrl.value &= 0xFF;
            out.len = ZM_CanMessageSize(out.payload.can.ctrl.value & 0xF);
            out.trailer = 0;
            transmit(dev, q, out, false, hops + 1);
        }
    }
}

void World::emit_event(Device& dev, Port& p, ZM_DataTypeDef rec) {
    if (p.mode & ZM_MODE_NO_TX_EVENTS) return;
    rec.type = static_cast<uint8_t>(rec.type | ZM_DATA_FLAG_ECHO);
    rec.group = static_cast<uint8_t>(p.index / 16);
    rec.schn = static_cast<uint8_t>(p.index % 16);
    rec.timestamp = dev.device_us();
    if (rec.trailer && rec.len >= ZM_TRAILER_SIZE) {
        uint64_t t = dev.ptp_time();
        if (dev.firmware() >= fw(3, 0, 0, 0) && dev.firmware() < fw(3, 0, 14, 0)) t /= 1000;
        std::memset(rec.payload.data + rec.len - 16, 0, 8);
        put64(rec.payload.data + rec.len - 8, t);
    }
    dev.queue_event(rec);
}

// Builds a fresh receive record for the receiving port. The control word is masked to 9 bits and
// the payload past the DLC length is zeroed. With any PTP mode a 16-byte trailer is added, holding
// the time at size + 8. Counters, storage, the bulk-in queue and then ISO-TP see the record in
// that order.
void World::deliver_rx(Device& dev, Port& p, const ZM_DataTypeDef& src) {
    ZM_DataTypeDef rec{};
    rec.type = static_cast<uint8_t>(src.type & ZM_DATA_TYPE_MASK);
    rec.group = static_cast<uint8_t>(p.index / 16);
    rec.schn = rec.dchn = static_cast<uint8_t>(p.index % 16);
    uint16_t size;
    if (rec.type == ZM_DATA_TYPE_CAN) {
        rec.payload.can = src.payload.can;
        rec.payload.can.ctrl.value &= 0x1FFu;   // the sender's tag and echo request stay with the sender (ESI travels)
        size = ZM_CanMessageSize(rec.payload.can.ctrl.value & 0xF);
        size_t n = ZM_DLC_LENGTHS[rec.payload.can.ctrl.value & 0xF];
        std::memset(rec.payload.can.payload + n, 0, 64 - n);
    } else {
        rec.payload.lin = src.payload.lin;
        size = 16;
    }
    if (dev.ptp_mode) {
        uint64_t t = dev.ptp_time();
        if (dev.firmware() >= fw(3, 0, 0, 0) && dev.firmware() < fw(3, 0, 14, 0)) t /= 1000;
        put64(rec.payload.data + size + 8, t);
        size = static_cast<uint16_t>(size + 16);
        rec.trailer = 1;
    }
    rec.len = size;
    rec.timestamp = dev.device_us();
    p.rx_frames++;
    p.rx_bytes += frame_bytes(rec);
    // LIN no-response, short and checksum errors each count as receive errors.
    if (rec.type == ZM_DATA_TYPE_LIN && (rec.payload.lin.err & (kLinErrNoResponse | kLinErrShort | kLinErrChecksum)))
        p.rx_errors++;
    if (storage && rec.type == ZM_DATA_TYPE_CAN) storage->frame(dev, p.index, rec, false);
    dev.queue_in_record(rec);
    if (rec.type == ZM_DATA_TYPE_CAN) isotp_receive(*this, dev, p, rec);
}

void World::complete_can(Device& dev, unsigned port, ZM_DataTypeDef rec, bool from_host, int hops) {
    Port& p = dev.ports_[port];
    uint16_t mode = p.base_mode();
    uint32_t ctrl = rec.payload.can.ctrl.value;
    bool fdf = ctrl & ZM_CAN_CTRL_FDF, brs = fdf && (ctrl & ZM_CAN_CTRL_BRS);
    auto drop = [&](const char* why) {
        p.dropped++;
        dev.add_log("drop", std::string("{\"reason\":\"") + why + "\",\"port\":" + std::to_string(port) + "}");
    };
    if (!(p.cap & ZM_CAP_CAN)) return drop("not a CAN port");
    if (p.busoff && mode == ZM_CAN_MODE_LOOPBACK) {
        // Frames sent in internal loopback while bus-off count as the 128
        // recessive sequences of the recovery; older firmware has the host
        // recover this way.
        if (++p.recovery >= 128) {
            p.busoff = false;
            p.tec = p.rec = p.recovery = 0;
            dev.add_log("event", "{\"busoff\":false,\"port\":" + std::to_string(port) + "}");
        }
        return drop("bus-off");
    }
    if (p.busoff) return drop("bus-off");
    // Config and listen-only modes never send, though they may receive.
    if (mode == ZM_CAN_MODE_CONFIG || mode == ZM_CAN_MODE_LISTEN_ONLY) return drop("mode does not transmit");
    if (fdf && (!(p.cap & ZM_CAP_CANFD) || mode == ZM_CAN_MODE_CLASSIC)) return drop("FD frame on a classic controller");
    // Internal loopback: nothing goes on the bus and no error counting happens; the port receives
    // its own frame.
    if (mode == ZM_CAN_MODE_LOOPBACK) {
        count_tx(p, rec);
        if (from_host) emit_event(dev, p, rec);
        deliver_rx(dev, p, rec);
        return;
    }
    auto active = [](const Port& n) {
        uint16_t m = n.base_mode();
        return (n.cap & ZM_CAP_CAN) && !n.busoff &&
               (m == ZM_CAN_MODE_NORMAL || m == ZM_CAN_MODE_EXT_LOOPBACK || m == ZM_CAN_MODE_CLASSIC ||
                m == ZM_CAN_MODE_AUTOSET_PROBE);
    };
    // Nominal rates must agree; data rates must also agree, but only for frames with bit-rate
    // switching.
    auto matches = [&](const Port& n) {
        if (n.bitrate.nbitrate != p.bitrate.nbitrate) return false;
        if (brs && n.bitrate.dbitrate != p.bitrate.dbitrate) return false;
        if (fdf && (!(n.cap & ZM_CAP_CANFD) || n.base_mode() == ZM_CAN_MODE_CLASSIC)) return false;
        return true;
    };
    std::vector<Node> receivers;
    bool destroyed = false, acked = false;
    for (Node& n : nodes_on(p.bus)) {
        if (n.port == &p) continue;
        bool act = active(*n.port);
        bool listen = (n.port->cap & ZM_CAP_CAN) && !n.port->busoff && n.port->base_mode() == ZM_CAN_MODE_LISTEN_ONLY;
        if (!act && !listen) continue;
        if (!matches(*n.port)) {
            // A node at another rate reads garbage: a receive error, and an
            // active one answers with error frames that destroy the frame.
            n.port->rx_errors++;
            if (act) {
                n.port->rec = std::min(n.port->rec + 1, 255);
                destroyed = true;
            }
            continue;
        }
        receivers.push_back(n);
        if (act) acked = true;
    }
    traffic_ack(p, fdf, brs, acked, destroyed);
    // A tap on the bus counts as an acknowledger.
    bool tapped = !p.bus.empty() && has_tap(p.bus);
    if (destroyed) {
        p.tx_errors++;
        // Each destroyed frame adds 8, so from 0 it takes 32 destroyed frames in a row to reach
        // 256 and bus-off.
        p.tec += 8;
        for (Node& n : receivers) n.port->rec = std::min(n.port->rec + 1, 255);
        if (p.tec >= 256) dev.enter_busoff(port);
        return drop("destroyed by error frames");
    }
    if (!acked && !tapped) {
        // Acknowledgement error; an error-passive sender stops counting.
        p.tx_errors++;
        // Acknowledgement errors stop raising tec at 128, so a lone sender never goes bus-off:
        // from 0, 16 tries reach 128 and it stays there.
        if (p.tec < 128) p.tec += 8;
        return drop("no acknowledgement");
    }
    if (p.tec > 0) p.tec--;
    count_tx(p, rec);
    if (storage) storage->frame(dev, port, rec, true);
    for (Node& n : receivers) {
        // Each receiver's rec drops by one, or to 120 when it is above 127.
        if (n.port->rec > 0) n.port->rec = n.port->rec > 127 ? 120 : n.port->rec - 1;
        deliver_rx(*n.dev, *n.port, rec);
        route(*n.dev, *n.port, rec, hops);
    }
    if (from_host) emit_event(dev, p, rec);
    // In external loopback the sender also receives its own frame, after the other nodes.
    if (mode == ZM_CAN_MODE_EXT_LOOPBACK) deliver_rx(dev, p, rec);
    BusFrame f;
    f.bus = p.bus;
    f.record = rec;
    f.device = dev.id();
    f.port = static_cast<int>(port);
    notify_taps(f);
}

void World::complete_lin(Device& dev, unsigned port, ZM_DataTypeDef rec, bool from_host) {
    Port& p = dev.ports_[port];
    uint16_t mode = p.base_mode();
    auto drop = [&](const char* why) {
        p.dropped++;
        dev.add_log("drop", std::string("{\"reason\":\"") + why + "\",\"port\":" + std::to_string(port) + "}");
    };
    if (!(p.cap & ZM_CAP_LIN)) return drop("not a LIN port");
    ZM_LinMessageTypeDef m = rec.payload.lin;
    uint8_t dlc = std::min<uint8_t>(m.ctrl & 0xF, 8);
    bool enhanced = m.ctrl & ZM_LIN_CTRL_ENHANCED;
    bool publish = m.ctrl & ZM_LIN_CTRL_DATA;
    if (mode == ZM_LIN_MODE_OFF || mode == ZM_LIN_MODE_LISTEN_ONLY) return drop("mode does not transmit");
    if (mode == ZM_LIN_MODE_SLAVE) {
        // A slave's write primes its response to that identifier.
        LinResponse r;
        r.data.assign(m.data, m.data + dlc);
        r.dlc = dlc;
        r.enhanced = enhanced;
        if (m.flags & ZM_LIN_FLAG_CHECKSUM_GIVEN) r.given_checksum = m.checksum;
        r.primed = true;
        // One response per 6-bit id, replacing any earlier one. primed marks it as host-written,
        // so a later task table write removes it.
        p.lin_responses[m.id & 0x3F] = r;
        count_tx(p, rec);
        emit_event(dev, p, rec);
        return;
    }
    // The frame as it appears on the wire.
    ZM_DataTypeDef wire{};
    wire.type = ZM_DATA_TYPE_LIN;
    ZM_LinMessageTypeDef& w = wire.payload.lin;
    w.id = m.id;
    // The wire record starts as a bare header carrying the sync-break flag.
    w.err = ZM_LIN_ERR_SYNC_BREAK;
    if (mode == ZM_LIN_MODE_LOOPBACK) {
        count_tx(p, rec);
        w = m;
        w.flags = 0;
        w.err = ZM_LIN_ERR_SYNC_BREAK;
        emit_event(dev, p, rec);
        // In loopback the whole frame goes to the port itself and no other node hears it.
        deliver_rx(dev, p, wire);
        return;
    }
    if (mode != ZM_LIN_MODE_MASTER) return drop("mode does not transmit");
    std::vector<Node> others;
    for (Node& n : nodes_on(p.bus)) {
        // Other nodes must be LIN, not off, and at the same nominal rate; the rest hear nothing.
        if (n.port == &p || !(n.port->cap & ZM_CAP_LIN) || n.port->off()) continue;
        if (n.port->bitrate.nbitrate != p.bitrate.nbitrate) continue;
        others.push_back(n);
    }
    if (publish) {
        w.ctrl = m.ctrl;
        std::memcpy(w.data, m.data, dlc);
        // Uses the host's checksum if given; otherwise it is computed over the data.
        w.checksum = (m.flags & ZM_LIN_FLAG_CHECKSUM_GIVEN) ? m.checksum : lin_checksum(m.id, m.data, dlc, enhanced);
    } else {
        // Takes the first slave in node order that has a response. On one port, a host-armed
        // response wins over a matching response task.
        const LinResponse* resp = nullptr;
        LinResponse from_task;
        for (Node& n : others) {
            if (n.port->base_mode() != ZM_LIN_MODE_SLAVE) continue;
            auto it = n.port->lin_responses.find(m.id & 0x3F);
            if (it != n.port->lin_responses.end()) {
                resp = &it->second;
                break;
            }
            // A response task: type 1, flags 0x01 respond, 0x08 enhanced.
            for (const auto& t : n.port->tasks) {
                if (t[0] != 1 || !(t[2] & 0x01) || (t[12] & 0x3F) != (m.id & 0x3F)) continue;
                unsigned len = std::min<unsigned>(t[3] & 0x7F, 8);
                from_task.data.assign(t.data() + 64, t.data() + 64 + len);
                from_task.dlc = static_cast<uint8_t>(len);
                from_task.enhanced = t[2] & 0x08;
                if (t[2] & 0x10) from_task.given_checksum = t[13];   // checksum byte given
                resp = &from_task;
                break;
            }
            if (resp) break;
        }
        if (!resp) {
            // Without a response, ctrl keeps the length and enhanced bits but not the data flag,
            // and the no-response error is set.
            w.ctrl = static_cast<uint8_t>(m.ctrl & (0x0F | ZM_LIN_CTRL_ENHANCED));
            w.err |= kLinErrNoResponse;
        } else {
            size_t n = std::min<size_t>(resp->data.size(), 8);
            w.ctrl = static_cast<uint8_t>((resp->dlc & 0xF) | ZM_LIN_CTRL_DATA | (resp->enhanced ? ZM_LIN_CTRL_ENHANCED : 0));
            if (n) std::memcpy(w.data, resp->data.data(), n);
            w.checksum = lin_checksum(m.id, w.data, static_cast<unsigned>(n), resp->enhanced);
            // A checksum the slave's response fixes in advance replaces the computed one when they
            // differ.
            if (resp->given_checksum >= 0 && resp->given_checksum != w.checksum) {
                w.checksum = static_cast<uint8_t>(resp->given_checksum);
                w.err |= kLinErrChecksum;   // the master's check fails on it
            }
            // A response with fewer data bytes than its dlc is flagged short.
            if (n < resp->dlc) w.err |= kLinErrShort;
            if (resp->bad_checksum) {
                w.checksum = static_cast<uint8_t>(w.checksum ^ 0xFF);
                w.err |= kLinErrChecksum;
            }
        }
    }
    count_tx(p, rec);
    if (from_host) emit_event(dev, p, rec);
    // Every other node receives the wire frame; the master itself only for reads.
    if (!publish) deliver_rx(dev, p, wire);   // the master sees the response (or its absence)
    for (Node& n : others) deliver_rx(*n.dev, *n.port, wire);
}

// Injects a tap's CAN frame at once to every eligible port on the bus, with no rate comparison and
// no error counting, then routes it from each receiver. Returns true when an active port acked,
// another tap listens, or traffic_on(bus, fdf) holds.
bool World::tap_send(const std::string& bus, const ZM_CanMessageTypeDef& msg, int from_tap) {
    ZM_DataTypeDef rec{};
    rec.type = ZM_DATA_TYPE_CAN;
    rec.payload.can = msg;
    rec.len = ZM_CanMessageSize(msg.ctrl.value & 0xF);
    bool fdf = msg.ctrl.value & ZM_CAN_CTRL_FDF;
    bool acked = false;
    for (Node& n : nodes_on(bus)) {
        const Port& p = *n.port;
        uint16_t m = p.base_mode();
        if (!(p.cap & ZM_CAP_CAN) || p.busoff) continue;
        if (m != ZM_CAN_MODE_NORMAL && m != ZM_CAN_MODE_EXT_LOOPBACK && m != ZM_CAN_MODE_CLASSIC &&
            m != ZM_CAN_MODE_LISTEN_ONLY && m != ZM_CAN_MODE_AUTOSET_PROBE)
            continue;
        if (fdf && (!(p.cap & ZM_CAP_CANFD) || m == ZM_CAN_MODE_CLASSIC)) continue;
        if (m != ZM_CAN_MODE_LISTEN_ONLY) acked = true;
        deliver_rx(*n.dev, *n.port, rec);
        route(*n.dev, *n.port, rec, 0);
    }
    BusFrame f;
    f.bus = bus;
    f.record = rec;
    f.tap = from_tap;
    notify_taps(f);
    return acked || has_tap(bus, from_tap) || traffic_on(bus, fdf);
}

// A scratch Port carries the rates, so the duration follows the same rules as device frames.
int64_t World::can_frame_us(const ZM_CanMessageTypeDef& msg, unsigned nbitrate, unsigned dbitrate) const {
    Port rates;
    rates.bitrate.nbitrate = static_cast<uint16_t>(nbitrate);
    rates.bitrate.dbitrate = static_cast<uint16_t>(dbitrate);
    ZM_DataTypeDef rec{};
    rec.type = ZM_DATA_TYPE_CAN;
    rec.payload.can = msg;
    return frame_duration_us(rates, rec);
}

// Queues on the same bus_busy_until_ entry as device frames on that bus, then calls done with the
// acknowledgement result at the frame's end.
void World::tap_transmit(const std::string& bus, const ZM_CanMessageTypeDef& msg, int from_tap, unsigned nbitrate,
                         unsigned dbitrate, std::function<void(bool acked)> done) {
    int64_t& busy = bus_busy_until_[bus];
    int64_t start = std::max(now_, busy);
    busy = start + can_frame_us(msg, nbitrate, dbitrate);
    schedule(busy, [this, bus, msg, from_tap, done = std::move(done)] {
        bool acked = tap_send(bus, msg, from_tap);
        if (done) done(acked);
    });
    run_due();
}

} // namespace zm::sim
