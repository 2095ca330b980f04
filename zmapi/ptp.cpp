// PTP time: mode, device time, host time, record times and multi-device sync.
#include "zmapi/device.h"
#include "zmapi/trace.h"

#include "platform/clock.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

using namespace zm;

namespace {

// Host PTP time is the realtime clock in ns; ZM_SyncPtpTimes writes device times on this scale.
uint64_t host_ptp_ns() { return static_cast<uint64_t>(platform::realtime_ns()); }

// Host time as local time in ns (UTC shifted by the zone offset, daylight included).
uint64_t host_local_ns() {
    const int64_t now = platform::realtime_ns();
    time_t secs = static_cast<time_t>(now / 1000000000);
    tm local{};
    localtime_r(&secs, &local);
    // tm_gmtoff is seconds east of UTC, so a zone at +3600 s adds 3,600,000,000,000 ns.
    return static_cast<uint64_t>(now + static_cast<int64_t>(local.tm_gmtoff) * 1000000000LL);
}

} // namespace

extern "C" {

ZM_API ZM_StatusTypeDef ZM_SetPtpMode(ZM_ChannelHandle handle, uint16_t mode) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_SetPtpMode", &st);
    if (!ref) return st;
    if (ref.dev->fw() < kFw2_6) return ZM_ERROR_ILLOPERATION;
    st = control(ref.ch, 0xFD, mode, 255, nullptr, 0);
    if (st == ZM_ERROR_OK) {
        // The mode is cached only after the device accepts it; ZM_SyncPtpTimes reads it to pick
        // the trigger margin.
        ref.ch->ptp_mode.store(mode);
        trace(kTraceVerbose, "PTP mode changed to: %d\n", mode);
    }
    return st;
}

ZM_API ZM_StatusTypeDef ZM_SetPtpTime(ZM_ChannelHandle handle, uint64_t time_ns) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_SetPtpTime", &st);
    if (!ref) return st;
    // Unlike ZM_SetPtpMode, older firmware here reports ZM_ERROR_NODRIVER.
    if (ref.dev->fw() < kFw2_6) return ZM_ERROR_NODRIVER;
    return control(ref.ch, 0xC5, 0, 255, &time_ns, sizeof time_ns);
}

ZM_API ZM_StatusTypeDef ZM_GetPtpTime(ZM_ChannelHandle handle, uint64_t* time_ns) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_GetPtpTime", &st);
    if (!ref) return st;
    // Checked after acquire, so an invalid handle's status wins over a null output pointer.
    if (time_ns == nullptr) return ZM_ERROR_ILLPARAMVAL;
    if (ref.dev->fw() < kFw2_6) return ZM_ERROR_NODRIVER;
    return control(ref.ch, 0xD5, 0, 255, time_ns, sizeof *time_ns);
}

ZM_API uint64_t ZM_GetHostPtpTime(void) { return host_ptp_ns(); }

ZM_API ZM_StatusTypeDef ZM_GetDataPtpTimestamp(ZM_ChannelHandle handle, const ZM_DataTypeDef* data, uint64_t* time_ns) {
    if (data == nullptr || time_ns == nullptr) return ZM_ERROR_ILLPARAMVAL;
    if (data->trailer && data->len >= ZM_TRAILER_SIZE && data->len <= ZM_PAYLOAD_MAX) {
        uint64_t value;
        // The timestamp is the last 8 bytes of the payload, copied with memcpy so no alignment is
        // assumed.
        std::memcpy(&value, data->payload.data + data->len - 8, sizeof value);
        // Firmware 3.0.0.0 up to 3.0.14.0 stamps microseconds.
        if (handle != nullptr && g().initialized.load()) {
            ZM_StatusTypeDef st;
            ChannelRef ref = acquire(handle, "ZM_GetDataPtpTimestamp", &st);
            // Example: a stamp of 1500 on firmware in that range becomes 1500000 ns.
            if (ref && ref.dev->fw() >= kFw3_0 && ref.dev->fw() < kFw3_0_14) value *= 1000;
        }
        *time_ns = value;
        return ZM_ERROR_OK;
    }
    if (handle == nullptr) return ZM_ERROR_ILLPARAMVAL;
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_GetDataPtpTimestamp", &st);
    if (!ref) return st;
    uint64_t host_us = 0;
    // Without a usable trailer, the record's device timestamp is mapped to host microseconds and
    // then scaled to ns.
    map_timestamp(ref.ch, data->timestamp, &host_us);
    *time_ns = host_us * 1000;
    return ZM_ERROR_OK;
}

ZM_API ZM_StatusTypeDef ZM_SyncPtpTimes(const ZM_ChannelHandle* handles, int32_t count) {
    if (!g().initialized.load()) return ZM_ERROR_INITIALIZE;
    if (handles == nullptr || count <= 0) return ZM_ERROR_ILLPARAMVAL;
    std::vector<ChannelRef> devs;
    for (int32_t i = 0; i < count; ++i) {
        ZM_StatusTypeDef st;
        ChannelRef ref = acquire(handles[i], "ZM_SyncPtpTimes", &st);
        // Handles that fail to resolve are skipped, not reported; only when none resolve is the
        // call rejected.
        if (!ref) continue;
        bool seen = false;
        for (auto& d : devs)
            if (std::memcmp(d.dev->id.uid, ref.dev->id.uid, sizeof ref.dev->id.uid) == 0) seen = true;
        if (!seen) devs.push_back(std::move(ref));
    }
    if (devs.empty()) return ZM_ERROR_ILLPARAMVAL;

    constexpr uint64_t kLead = 5000000;  // ns between reading and the time written
    // Each trial reads all devices, writes one shared future time, then reads back; a timing
    // failure starts a new trial, while any request error ends the call at once.
    for (int trial = 1; trial <= 1000; ++trial) {
        if (trial > 1) trace(kTraceVerbose, "PTP Re-sync now.\n");
        const uint64_t t0 = host_ptp_ns();
        uint32_t maxtrig = 0;
        ZM_PtpTimeTypeDef r{};
        bool retry = false;
        for (auto& d : devs) {
            Channel* ch = d.ch;
            // Older firmware takes no part in the phases: its open time is refreshed and, when pid
            // >> 12 is 14, host local time is written instead.
            if (d.dev->fw() < kFw2_6) {
                refresh_open_time(ch);
                if ((d.dev->id.pid >> 12) == 14) {
                    ZM_PtpTimeTypeDef local{};
                    local.time_ns = host_local_ns();
                    ZM_StatusTypeDef st = control(ch, 0xC5, 0, 255, &local, sizeof local);
                    if (st != ZM_ERROR_OK) return st;
                }
                continue;
            }
            ZM_StatusTypeDef st = control(ch, 0xD5, 0, 255, &r, sizeof r);
            if (st != ZM_ERROR_OK) return st;
            const uint16_t mode = ch->ptp_mode.load();
            const uint32_t margin = mode == 1 ? 16303u : 0xFFFFFFAEu;
            // A trigger count above the mode's margin abandons the trial after a 1 ms pause.
            if (r.trigger > margin) {
                trace(kTraceWarning, "Unenough PTP.TRIG timing margin: mode=%d, maxtrig=%u, ts=%llu, trig=%u.\n", mode,
                      margin, static_cast<unsigned long long>(r.time_ns), r.trigger);
                platform::sleep_ms(1);
                retry = true;
                break;
            }
            // maxtrig is the highest trigger read across devices; the written trigger is set 40
            // above it.
            maxtrig = std::max(maxtrig, r.trigger);
        }
        if (retry) continue;
        const uint64_t t1 = host_ptp_ns();
        trace(kTraceVerbose, "PTPSYNC phase1 completed in %u ns: r.ts=%llu, r.trig=%u\n",
              static_cast<unsigned>(t1 - t0), static_cast<unsigned long long>(r.time_ns), r.trigger);
        // Phase 1 must finish within kLead plus 4 ns of t0, otherwise the trial restarts without
        // writing anything.
        if (t1 - t0 >= kLead + 4) {
            trace(kTraceWarning, "Unenough PTP precision: %uns > %uns\n", static_cast<unsigned>(t1 - t0), 5000000u);
            continue;
        }
        ZM_PtpTimeTypeDef w{};
        // Every device gets the same time, kLead past t1: t1 = 1,000,000,000 writes 1,005,000,000.
        w.time_ns = t1 + kLead;
        w.trigger = maxtrig + 40;
        for (auto& d : devs) {
            if (d.dev->fw() < kFw2_6) continue;
            // A fresh copy per device leaves w holding the written values for the phase 3 check.
            ZM_PtpTimeTypeDef copy = w;
            ZM_StatusTypeDef st = control(d.ch, 0xC5, 0, 255, &copy, sizeof copy);
            if (st != ZM_ERROR_OK) return st;
        }
        const uint64_t t2 = host_ptp_ns();
        trace(kTraceVerbose, "PTPSYNC phase2 completed in %u ns: w.ts=%llu, w.trig=%u, \n",
              static_cast<unsigned>(t2 - t1), static_cast<unsigned long long>(w.time_ns), w.trigger);
        ZM_PtpTimeTypeDef v{};
        for (auto& d : devs) {
            if (d.dev->fw() < kFw2_6) continue;
            ZM_StatusTypeDef st = control(d.ch, 0xD5, 0, 255, &v, sizeof v);
            if (st != ZM_ERROR_OK) return st;
            // A device whose trigger already passed the written one did not take the sync in time,
            // so the trial restarts.
            if (v.trigger > w.trigger) {
                trace(kTraceWarning, "PTP.SYNCREQ timeout: w.ts=%llu, w.trig=%u, v.ts=%llu, v.trig=%u\n",
                      static_cast<unsigned long long>(w.time_ns), w.trigger,
                      static_cast<unsigned long long>(v.time_ns), v.trigger);
                retry = true;
                break;
            }
        }
        if (retry) continue;
        trace(kTraceVerbose, "PTPSYNC phase3 completed in %u ns: v.ts=%llu, v.trig=%u\n",
              static_cast<unsigned>(host_ptp_ns() - t2), static_cast<unsigned long long>(v.time_ns), v.trigger);
        // Waits 6 ms, past the 5 ms lead, so the written time is reached before returning.
        platform::sleep_ms(6);
        trace(kTraceVerbose, "PTPSYNC phase4 completed, trial=%d\n", trial);
        return ZM_ERROR_OK;
    }
    // Reached only after 1000 failed trials.
    return ZM_ERROR_BUSTIMEOUT;
}

} // extern "C"
