// Bit-timing detection: try candidate bit rates on a closed channel, either
// listening (passive) or sending a probe frame and counting acknowledgements
// (active).
#include "zmapi/device.h"
#include "zmapi/zmapi.h"

#include "platform/clock.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zm {
namespace {

// One nominal rate and the data-phase rates to try with it, in the order they are tried.
struct FdCandidates {
    uint16_t nominal;
    std::vector<uint16_t> data;
};

// Built once on first use. passive() walks it in this order: 500, 250, 125, 100, then 1000.
const std::vector<FdCandidates>& fd_table() {
    static const std::vector<FdCandidates> t = {
        {500, {2000, 1000, 4000, 5000, 8000}},
        {250, {1000, 500, 2000}},
        {125, {500, 1000, 2000}},
        {100, {500, 1000, 2000}},
        {1000, {4000, 2000, 5000, 8000}},
    };
    return t;
}

// Nominal rates for the passive classic phase, from fastest to slowest. kActiveList gives the
// order active() probes in, starting at 500.
const uint16_t kClassicList[] = {1000, 500, 250, 200, 125, 100, 50, 25, 20, 13, 10, 5, 2, 1};
const uint16_t kActiveList[] = {500, 250, 125, 100, 1000, 200, 50, 25, 20, 13, 10, 5, 2, 1};

// Null when the nominal rate has no FD candidates. In kActiveList that is 200 and every rate after
// 1000.
const FdCandidates* fd_rates_of(uint16_t nominal) {
    for (const auto& c : fd_table())
        if (c.nominal == nominal) return &c;
    return nullptr;
}

// Every probe open uses this setting, and it is the termination reported back on success.
constexpr uint16_t kTermination = ZM_TERMINATION_120;

// Both sample points are set to 80. Classic candidates pass the nominal rate as both values, as in
// rate_of(n, n).
ZM_BitrateTypeDef rate_of(uint16_t n, uint16_t d) {
    ZM_BitrateTypeDef b{};
    b.nbitrate = n;
    b.dbitrate = d;
    b.nsamplepos = 80;
    b.dsamplepos = 80;
    return b;
}

// One observation's counters.
struct Observation {
    bool ok = false;          // the channel opened and stayed active
    // Set by observe() to false when more frames arrived than the rate could carry.
    bool plausible = false;
    // Counts of all frames, of frames with FDF, and of frames with BRS.
    int64_t total = 0, fd = 0, brs = 0;
    int64_t non_fd() const { return total - fd; }
};

// Holds one autoset run: the configuration, the progress callback and held_, which every probe
// shares. Once any open reports the hardware in use, all later probes stop.
class Search {
public:
    Search(const ZM_ChannelInfoTypeDef* info, const ZM_AutosetConfigTypeDef& cfg, ZM_AutosetCallback cb, void* user)
        : info_(info), cfg_(cfg), cb_(cb), user_(user) {}

    // ZM_ERROR_OK with found_ set, ZM_ERROR_INITIALIZE, or a status that ends
    // the search at once (the channel is held elsewhere).
    ZM_StatusTypeDef passive();
    // Gives the same results as passive(), found by sending probe frames instead of listening.
    ZM_StatusTypeDef active();
    // Valid only after passive() or active() returned ZM_ERROR_OK.
    ZM_BitrateTypeDef found{};

private:
    Observation observe(const ZM_BitrateTypeDef& rate, bool fd, int64_t ms);
    // Reports each tried rate with its evidence (frames seen, or acknowledged sends), clamped to
    // INT32_MAX. A nonzero return from the callback asks to stop, and callers turn that into
    // ZM_ERROR_INITIALIZE.
    bool probe_callback(const ZM_BitrateTypeDef& rate, int64_t evidence) {
        return cb_ != nullptr && cb_(&rate, kTermination, static_cast<int32_t>(std::min<int64_t>(evidence, INT32_MAX)),
                                     user_) != 0;
    }
    // A configured passive_time_ms replaces both listen lengths. Otherwise a first look lasts 350
    // ms for FD and 300 ms for classic, and verification lasts 500 ms and 400 ms.
    int64_t probe_ms(bool fd) const { return cfg_.passive_time_ms ? cfg_.passive_time_ms : (fd ? 350 : 300); }
    int64_t verify_ms(bool fd) const { return cfg_.passive_time_ms ? cfg_.passive_time_ms : (fd ? 500 : 400); }
    bool verify_classic(uint16_t n);
    bool verify_fd(uint16_t n, bool brs_variant, uint16_t d);
    int active_probe(const ZM_BitrateTypeDef& rate, bool fd);

    // Borrowed from the caller for the length of the search.
    const ZM_ChannelInfoTypeDef* info_;
    ZM_AutosetConfigTypeDef cfg_;
    ZM_AutosetCallback cb_;
    void* user_;
    ZM_StatusTypeDef held_ = ZM_ERROR_OK;   // set when an open says the channel is in use
};

// Opens the channel listen-only at the rate, lets it settle, counts frames for ms milliseconds,
// then closes it. ok stays false when the channel is held, fails to open, or is no longer active
// after settling.
Observation Search::observe(const ZM_BitrateTypeDef& rate, bool fd, int64_t ms) {
    Observation o;
    // Once the channel is held, no further open is tried.
    if (held_ != ZM_ERROR_OK) return o;
    ZM_ChannelHandle h = nullptr;
    ZM_StatusTypeDef st = ZM_OpenEx(&h, info_, ZM_CAN_MODE_LISTEN_ONLY, kTermination, &rate, nullptr, 0);
    // A null handle means the open failed outright; only ZM_ERROR_HWINUSE is remembered as held.
    if (h == nullptr) {
        if (st == ZM_ERROR_HWINUSE) held_ = st;
        return o;
    }
    // The channel opened but a setting failed, so it is closed and the rate counts as unobserved.
    if (st != ZM_ERROR_OK) {
        ZM_Close(h);
        return o;
    }
    ZM_NotificationHandle ev = nullptr;
    // Without a notification event, the wait below falls back to sleeping.
    ZM_GetNotification(h, &ev);
    std::vector<ZM_DataTypeDef> buf(256);
    // Drains the queue; counts when asked to.
    auto drain = [&](bool count) {
        int64_t got_any = 0;
        for (;;) {
            int32_t n = static_cast<int32_t>(buf.size());
            // Without a wait a short batch reports a timeout: the count is what matters.
            ZM_StatusTypeDef r = ZM_ReadMultiple(h, buf.data(), &n, 0);
            if ((r != ZM_ERROR_OK && r != ZM_ERROR_BUSTIMEOUT) || n <= 0) break;
            got_any += n;
            if (count) {
                for (int32_t i = 0; i < n; ++i) {
                    uint32_t ctrl = buf[i].payload.can.ctrl.value;
                    o.total++;
                    if (ctrl & ZM_CAN_CTRL_FDF) o.fd++;
                    if (ctrl & ZM_CAN_CTRL_BRS) o.brs++;
                }
            }
            // A batch shorter than the 256-record buffer means the queue is empty; a full batch
            // reads again.
            if (n < static_cast<int32_t>(buf.size())) break;
        }
        return got_any;
    };
    // Negative steps are clamped to 0.
    auto wait = [&](int64_t step) {
        if (ev != nullptr) ZM_WaitForNotifications(&ev, 1, static_cast<int32_t>(std::max<int64_t>(step, 0)));
        else platform::sleep_ms(static_cast<int>(std::max<int64_t>(step, 0)));
    };

    // Settle: what the controller caught while it synchronised is not evidence.
    ZM_ClearBuffer(h);
    const int64_t settle_start = platform::monotonic_ms();
    int64_t last = settle_start;
    // Settling ends after 50 ms with nothing new, or after 300 ms in all. Example: traffic every
    // 20 ms keeps moving last forward, so settling takes the full 300 ms; a silent bus ends it
    // after 50 ms.
    for (;;) {
        int64_t now = platform::monotonic_ms();
        if (now - last >= 50 || now - settle_start >= 300) break;
        // Each wait is at most 10 ms and never runs past either deadline.
        wait(std::min<int64_t>({10, 50 - (now - last), 300 - (now - settle_start)}));
        if (drain(false) > 0) last = platform::monotonic_ms();
    }
    // A channel that left the active state while settling gives ok false, and nothing is counted.
    if (!static_cast<Channel*>(h)->active.load()) {
        ZM_Close(h);
        return o;
    }
    const int64_t end = platform::monotonic_ms() + ms;
    for (;;) {
        int64_t left = end - platform::monotonic_ms();
        if (left <= 0) break;
        wait(std::min<int64_t>(50, left));
        drain(true);
    }
    // One last drain picks up frames that arrived after the final wait.
    drain(true);
    ZM_Close(h);
    o.ok = true;
    // The expected count is ms*nbitrate divided by 90 for classic or by 50 for FD; more than twice
    // that plus 50 is implausible. Example: 300 ms at 500 classic gives 150000/90 = 1666, so at
    // most 3382 frames pass.
    const int64_t expected = ms * rate.nbitrate / (fd ? 50 : 90);
    o.plausible = o.total <= 2 * expected + 50;
    return o;
}

// Confirms a classic rate: a plausible verify-length listen with at least confirmations frames and
// no FD frame at all.
bool Search::verify_classic(uint16_t n) {
    Observation o = observe(rate_of(n, n), false, verify_ms(false));
    return o.ok && o.plausible && o.total >= cfg_.confirmations && o.fd == 0;
}

// Confirms an FD pair by counting BRS frames when brs_variant is set, and all FD frames otherwise,
// against confirmations.
bool Search::verify_fd(uint16_t n, bool brs_variant, uint16_t d) {
    Observation o = observe(rate_of(n, d), true, verify_ms(true));
    return o.ok && o.plausible && (brs_variant ? o.brs : o.fd) >= cfg_.confirmations;
}

// Phase one tries each FD nominal rate with each of its data rates. Phase two tries each classic
// rate. Enough BRS frames at one pair returns that pair at once. FD-without-BRS or classic traffic
// only marks the nominal rate promising, and a longer listen must then confirm it with data rate
// 2000.
ZM_StatusTypeDef Search::passive() {
    const int64_t need = cfg_.confirmations;
    for (const auto& c : fd_table()) {
        bool promising = false;
        for (uint16_t d : c.data) {
            ZM_BitrateTypeDef rate = rate_of(c.nominal, d);
            Observation o = observe(rate, true, probe_ms(true));
            // A held channel ends the whole search with that status.
            if (held_ != ZM_ERROR_OK) return held_;
            if (probe_callback(rate, o.total)) return ZM_ERROR_INITIALIZE;
            bool ok = o.ok && o.plausible;
            // BRS frames arrived at this exact nominal and data rate, so both rates are taken as
            // found.
            if (ok && o.brs >= need) {
                found = rate;
                return ZM_ERROR_OK;
            }
            if (std::max(o.fd, o.non_fd()) >= need) promising = true;
        }
        // Runs once per nominal rate, after all its data rates were tried. Either a clean classic
        // count or enough FD frames is accepted, and the result carries data rate 2000.
        if (promising && (verify_classic(c.nominal) || verify_fd(c.nominal, false, 2000))) {
            found = rate_of(c.nominal, 2000);
            return ZM_ERROR_OK;
        }
        if (held_ != ZM_ERROR_OK) return held_;
    }
    for (uint16_t n : kClassicList) {
        ZM_BitrateTypeDef rate = rate_of(n, n);
        Observation o = observe(rate, false, probe_ms(false));
        if (held_ != ZM_ERROR_OK) return held_;
        if (probe_callback(rate, o.total)) return ZM_ERROR_INITIALIZE;
        if (!o.ok || !o.plausible) continue;
        // Classic traffic counts through the non-FD frames: an FD-only count
        // would never see a classic bus outside the FD table.
        if (o.brs < need && std::max(o.fd, o.non_fd()) >= need) {
            if (verify_classic(n) || verify_fd(n, false, 2000)) {
                found = rate_of(n, 2000);
                return ZM_ERROR_OK;
            }
        } else if (o.brs >= need) {
            for (int i = 0; i < 2; ++i)
                if (verify_fd(n, true, n)) {
                    found = rate;
                    return ZM_ERROR_OK;
                }
        }
        if (held_ != ZM_ERROR_OK) return held_;
    }
    // Reached when no rate was confirmed.
    return held_ != ZM_ERROR_OK ? held_ : ZM_ERROR_INITIALIZE;
}

// Acknowledged sends of one probe candidate, or -1 when the channel is held.
int Search::active_probe(const ZM_BitrateTypeDef& rate, bool fd) {
    ZM_ChannelHandle h = nullptr;
    // Opened in probe mode; a failed open is handled as in observe().
    ZM_StatusTypeDef st = ZM_OpenEx(&h, info_, ZM_CAN_MODE_AUTOSET_PROBE, kTermination, &rate, nullptr, 0);
    if (h == nullptr) {
        if (st == ZM_ERROR_HWINUSE) held_ = st;
        // -1 only when the open reported the hardware in use, otherwise 0.
        return held_ != ZM_ERROR_OK ? -1 : 0;
    }
    if (st != ZM_ERROR_OK) {
        ZM_Close(h);
        return 0;
    }
    ZM_ClearBuffer(h);
    ZM_CanMessageTypeDef msg = cfg_.probe;
    // The probe is always sent as a data frame, whatever its configured flags.
    uint32_t ctrl = msg.ctrl.value & ~ZM_CAN_CTRL_RTR;
    if (fd) {
        ctrl |= ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS;
        // FD probes carry FDF and BRS, and a zero in the low four control bits becomes 8.
        if ((ctrl & 0xF) == 0) ctrl |= 8;
    } else {
        ctrl &= ~(ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS);
        // Classic probes lose FDF and BRS, and a low-four-bit value above 8 is capped at 8.
        if ((ctrl & 0xF) > 8) ctrl = (ctrl & ~0xFu) | 8;
    }
    msg.ctrl.value = ctrl;
    const int need = cfg_.confirmations;
    int acked = 0;
    // Stops once confirmations sends are acknowledged or after confirmations+8 attempts. Example:
    // with 3 confirmations there are at most 11 writes.
    for (int attempt = 0; attempt < need + 8 && acked < need; ++attempt) {
        uint32_t ts = 0;
        // Only a write that returns ZM_ERROR_OK within probe_timeout_ms counts.
        if (ZM_WriteCanMessage(h, &msg, info_->port, cfg_.probe_timeout_ms, &ts) == ZM_ERROR_OK) ++acked;
        // Nobody answered the first two: no node at this rate.
        if (attempt == 1 && acked == 0) break;
    }
    ZM_Close(h);
    return acked;
}

// Probes each nominal rate in kActiveList order: as FD with the first data rate when the table has
// one, otherwise as classic. The first rate with enough acknowledgements is refined over its FD
// data rates. If none of them succeeds, or the rate has no FD entry, data rate 2000 is reported.
ZM_StatusTypeDef Search::active() {
    const int need = cfg_.confirmations;
    for (uint16_t n : kActiveList) {
        const FdCandidates* fdr = fd_rates_of(n);
        ZM_BitrateTypeDef rate = rate_of(n, fdr ? fdr->data.front() : 2000);
        int acked = active_probe(rate, fdr != nullptr);
        if (acked < 0) return held_;
        if (probe_callback(rate, acked)) return ZM_ERROR_INITIALIZE;
        if (acked < need && fdr != nullptr) {
            // A classic-only node destroys every FD probe: ask it in its own format.
            acked = active_probe(rate_of(n, 2000), false);
            if (acked < 0) return held_;
            if (probe_callback(rate_of(n, 2000), acked)) return ZM_ERROR_INITIALIZE;
        }
        // The first nominal rate that reaches confirmations ends the search; later rates are never
        // tried.
        if (acked < need) continue;
        if (fdr != nullptr)
            for (uint16_t d : fdr->data) {
                int a = active_probe(rate_of(n, d), true);
                if (a < 0) return held_;
                if (a >= need) {
                    found = rate_of(n, d);
                    return ZM_ERROR_OK;
                }
            }
        found = rate_of(n, 2000);
        return ZM_ERROR_OK;
    }
    // No nominal rate got enough acknowledgements.
    return ZM_ERROR_INITIALIZE;
}

} // namespace
} // namespace zm

extern "C" {

// Checks the configuration, fills in defaults, then runs active search for mode 1 and passive
// search for mode 0. bitrate and termination may be null, and they are written only on success.
ZM_API ZM_StatusTypeDef ZM_AutosetEx(const ZM_ChannelInfoTypeDef* info, ZM_BitrateTypeDef* bitrate,
                                     uint16_t* termination, const ZM_AutosetConfigTypeDef* config,
                                     ZM_AutosetCallback callback, void* user) {
    if (info == nullptr) return ZM_ERROR_ILLPARAMVAL;
    ZM_AutosetConfigTypeDef cfg{};
    // Without a config, the zeroed defaults below apply, so mode is 0 (passive).
    cfg.version = 1;
    if (config != nullptr) {
        // Only version 1 with mode 0 or 1 is accepted.
        if (config->version != 1 || config->mode > 1) return ZM_ERROR_ILLPARAMVAL;
        cfg = *config;
    }
    // At least 3 confirmations are required, whatever is configured.
    if (cfg.confirmations < 3) cfg.confirmations = 3;
    if (cfg.probe_timeout_ms == 0) cfg.probe_timeout_ms = 50;
    // A zero probe id is replaced with the default id.
    if (cfg.probe.id.value == 0) cfg.probe.id.value = 0x6A5;
    // A zero in the low four control bits becomes 8, the same rule active_probe applies to FD
    // probes.
    if ((cfg.probe.ctrl.value & 0xF) == 0) cfg.probe.ctrl.value |= 8;

    zm::Search search(info, cfg, callback, user);
    ZM_StatusTypeDef st = cfg.mode == 1 ? search.active() : search.passive();
    if (st == ZM_ERROR_OK) {
        if (bitrate != nullptr) *bitrate = search.found;
        if (termination != nullptr) *termination = zm::kTermination;
    }
    return st;
}

// Uses every default, so the search is passive.
ZM_API ZM_StatusTypeDef ZM_Autoset(const ZM_ChannelInfoTypeDef* info, ZM_BitrateTypeDef* bitrate,
                                   uint16_t* termination, ZM_AutosetCallback callback, void* user) {
    return ZM_AutosetEx(info, bitrate, termination, nullptr, callback, user);
}

} // extern "C"
