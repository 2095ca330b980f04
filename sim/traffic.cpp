#include "sim/model.h"
#include "sim/traffic.h"

#include <algorithm>
#include <cstring>

namespace zm::sim {

namespace {

// A tick at least every millisecond; slower generators tick once per frame.
int64_t tick_us(unsigned fps) { return std::max<int64_t>(1000, fps ? 1000000 / fps : 1000000); }

// The frames a flood catches up with after a long pause are not all replayed.
constexpr uint64_t kMaxBurst = 20000;

bool active_mode(uint16_t m) {
    return m == ZM_CAN_MODE_NORMAL || m == ZM_CAN_MODE_EXT_LOOPBACK || m == ZM_CAN_MODE_CLASSIC ||
           m == ZM_CAN_MODE_AUTOSET_PROBE;
}

} // namespace

bool parse_traffic_mix(const std::string& text, std::string& mix) {
    mix.clear();
    std::string word;
    auto take = [&]() {
        if (word.empty()) return true;
        if (word == "c" || word == "classic") mix.push_back('c');
        else if (word == "f" || word == "fd") mix.push_back('f');
        else if (word == "b" || word == "brs") mix.push_back('b');
        else return false;
        word.clear();
        return true;
    };
    for (char c : text) {
        if (c == ',' || c == '+') {
            if (!take()) return false;
        } else {
            word.push_back(c);
        }
    }
    return take() && !mix.empty() && mix.size() <= 64;
}

int World::add_traffic(const TrafficConfig& cfg) {
    int id = next_traffic_++;
    TrafficNode& t = traffic_[id];
    t.cfg = cfg;
    if (t.cfg.mix.empty()) t.cfg.mix.assign(1, 'c');
    if (t.cfg.id_max < t.cfg.id_min) std::swap(t.cfg.id_min, t.cfg.id_max);
    t.cfg.fd_capable = t.cfg.fd_capable || t.cfg.mix.find_first_not_of('c') != std::string::npos;
    t.start = -1;   // set by the first tick, once the owner's clock runs
    schedule(now_, [this, id] { traffic_tick(id); });
    return id;
}

bool World::remove_traffic(int id) { return traffic_.erase(id) > 0; }

void World::traffic_tick(int id) {
    auto it = traffic_.find(id);
    if (it == traffic_.end() || it->second.cfg.fps == 0) return;
    TrafficNode& t = it->second;
    const TrafficConfig& c = t.cfg;
    if (t.start < 0) t.start = now_;
    uint64_t due = static_cast<uint64_t>(now_ - t.start) * c.fps / 1000000 + 1;
    if (due > t.sent + kMaxBurst) t.sent = due - kMaxBurst;
    const std::string key = c.bus;
    Port rates;   // the generator's controller, for frame lengths
    rates.bitrate.nbitrate = static_cast<uint16_t>(c.nbitrate);
    rates.bitrate.dbitrate = static_cast<uint16_t>(c.dbitrate);
    const uint32_t span = c.id_max - c.id_min + 1;
    for (; t.sent < due; ++t.sent) {
        ZM_DataTypeDef rec{};
        rec.type = ZM_DATA_TYPE_CAN;
        char kind = c.mix[t.sent % c.mix.size()];
        uint32_t ident = c.id_min + static_cast<uint32_t>(t.sent % span);
        bool ext = ident > 0x7FF;
        uint32_t ctrl = kind == 'c' ? 8u : 10u;   // 8 bytes classic, 16 bytes FD
        if (kind != 'c') ctrl |= ZM_CAN_CTRL_FDF;
        if (kind == 'b') ctrl |= ZM_CAN_CTRL_BRS;
        if (ext) ctrl |= ZM_CAN_CTRL_IDE;
        rec.payload.can.id.value = ZM_CanIdEncode(ident, ext);
        rec.payload.can.ctrl.value = ctrl;
        uint64_t n = t.sent;
        std::memcpy(rec.payload.can.payload, &n, sizeof n);
        rec.len = ZM_CanMessageSize(ctrl & 0xF);
        if (!timing_) {
            traffic_deliver(t, rec);
            continue;
        }
        // With bus time on, the frames queue behind each other; a rate the bus
        // cannot carry loses what piles up beyond a short backlog.
        int64_t& busy = bus_busy_until_[key];
        int64_t start = std::max(now_, busy);
        if (start > now_ + 50000) continue;
        busy = start + frame_duration_us(rates, rec);
        schedule(busy, [this, id, rec] {
            auto at = traffic_.find(id);
            if (at != traffic_.end()) traffic_deliver(at->second, rec);
        });
    }
    schedule(now_ + tick_us(c.fps), [this, id] { traffic_tick(id); });
}

void World::traffic_deliver(const TrafficNode& t, const ZM_DataTypeDef& rec) {
    const TrafficConfig& c = t.cfg;
    uint32_t ctrl = rec.payload.can.ctrl.value;
    bool fdf = ctrl & ZM_CAN_CTRL_FDF, brs = fdf && (ctrl & ZM_CAN_CTRL_BRS);
    for (Node& n : nodes_on(c.bus)) {
        Port& q = *n.port;
        uint16_t m = q.base_mode();
        if (!(q.cap & ZM_CAP_CAN) || q.busoff) continue;
        if (!active_mode(m) && m != ZM_CAN_MODE_LISTEN_ONLY) continue;
        // Only a controller at the generator's rates decodes its frames.
        if (q.bitrate.nbitrate != c.nbitrate) continue;
        if (brs && q.bitrate.dbitrate != c.dbitrate) continue;
        if (fdf && (!(q.cap & ZM_CAP_CANFD) || m == ZM_CAN_MODE_CLASSIC)) continue;
        deliver_rx(*n.dev, q, rec);
    }
    BusFrame f;
    f.bus = c.bus;
    f.record = rec;
    notify_taps(f);
}

void World::traffic_ack(const Port& p, bool fdf, bool brs, bool& acked, bool& destroyed) const {
    if (p.bus.empty()) return;
    for (const auto& [id, t] : traffic_) {
        const TrafficConfig& c = t.cfg;
        if (c.bus != p.bus) continue;
        bool match = c.nbitrate == p.bitrate.nbitrate && (!brs || c.dbitrate == p.bitrate.dbitrate) &&
                     (!fdf || c.fd_capable);
        // The generator's node (and its peer) acknowledge a frame they decode;
        // at another rate, or an FD frame on a classic node, they send error frames.
        if (match) acked = true;
        else destroyed = true;
    }
}

bool World::traffic_on(const std::string& bus, bool fdf) const {
    for (const auto& [id, t] : traffic_)
        if (t.cfg.bus == bus && (!fdf || t.cfg.fd_capable)) return true;
    return false;
}

} // namespace zm::sim
