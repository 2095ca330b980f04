// Channel open/close and the configuration calls.
#include "zmapi/device.h"
#include "zmapi/trace.h"

#include "platform/clock.h"
#include "platform/trace.h"

#include <cstdio>

#include <cstring>

namespace zm {

// Combines bus-off, bus-passive and heavy load into one flag set. BUSLIGHT is set only when none
// of those applies and an error counter is nonzero. Example: txbp with rxwarn gives
// BUSPASSIVE|BUSHEAVY, and busoff with tec 5 gives BUSOFF alone.
ZM_StatusTypeDef can_status_flags(const ZM_CanStatusInfoTypeDef& st, uint32_t fw, bool txq_nearly_full) {
    ZM_StatusTypeDef r = 0;
    if (st.busoff) {
        r = ZM_ERROR_BUSOFF;
        // A configuration fault is reported only alongside bus-off, and only on firmware kFw2_4_12
        // or later.
        if (st.config_fault && fw >= kFw2_4_12) r |= ZM_ERROR_ILLCONFIG;
    }
    const bool warn = st.txwarn || st.rxwarn;
    if (st.txbp || st.rxbp) {
        r |= ZM_ERROR_BUSPASSIVE;
        if (warn) r |= ZM_ERROR_BUSHEAVY;
    } else if (warn) {
        r |= ZM_ERROR_BUSHEAVY;
    } else if (r == 0 && (st.tec || st.rec)) {
        r = ZM_ERROR_BUSLIGHT;
    }
    if (txq_nearly_full) r |= ZM_ERROR_QXMTFULL;
    return r;
}

// Reads the same status layout as CAN, adds the queue flag the same way, and has no bus-light
// case.
ZM_StatusTypeDef lin_status_flags(const ZM_CanStatusInfoTypeDef& st, bool txq_nearly_full) {
    ZM_StatusTypeDef r = 0;
    if (st.txbp) r = ZM_ERROR_ANYBUSERR;   // LIN: bus error
    if (st.rxbp) r |= ZM_ERROR_ILLCONFIG;  // LIN: configuration fault
    if (txq_nearly_full) r |= ZM_ERROR_QXMTFULL;
    return r;
}

} // namespace zm

using namespace zm;

namespace {

// Declares ref and ch in the calling function and returns the acquire status for an invalid
// handle. ref holds the device through ref.dev for as long as it is in scope. Its fixed names
// allow one use per function.
#define ACQUIRE(api)                                 \
    ZM_StatusTypeDef acquire_status_;                \
    ChannelRef ref = acquire(handle, api, &acquire_status_); \
    if (!ref) return acquire_status_;                \
    Channel* ch = ref.ch;                            \
    (void)ch

uint16_t port_of(const Channel* ch) { return ch->info.port; }

void pause_ms(int ms) { platform::sleep_ms(ms); }

// Frames accepted by a write without a timeout may still sit in the host
// queue or in a bulk OUT transfer; switching the port off first would lose
// them. The wait is bounded as a whole (progress does not extend it), so a
// device that stopped taking data cannot hold the caller.
constexpr int64_t kDrainLimitMs = 2000;

// Read under queue_lock: the queue is empty and no send is in progress.
bool tx_idle(Channel* q) {
    std::lock_guard<std::mutex> lock(g().queue_lock);
    return Q_Empty(&q->tx) && !q->sending.load(std::memory_order_acquire);
}

// Returns at once when the device is not running. Otherwise it polls every 1 ms, setting the
// transmit events so the sender wakes, until the queues of both the channel and its I/O slot are
// idle or kDrainLimitMs has passed.
void drain_tx(const ChannelRef& ref) {
    Device* dev = ref.dev.get();
    Channel* ch = ref.ch;
    if (!dev->running.load(std::memory_order_acquire)) return;
    Channel* q = dev->io_slot(ch);
    const int64_t deadline = platform::monotonic_ms() + kDrainLimitMs;
    while (!(tx_idle(ch) && (q == ch || tx_idle(q)))) {
        if (platform::monotonic_ms() >= deadline) {
            trace(kTraceWarning, "Close: transmit queue not drained within %lld ms.\n",
                  static_cast<long long>(kDrainLimitMs));
            return;
        }
        if (q->tx_event) q->tx_event->set();
        if (q != ch && ch->tx_event) ch->tx_event->set();
        pause_ms(1);
    }
}

// Resends the cached mode, which is the step the trace calls applying a bitrate or filter, then
// waits 10 ms.
ZM_StatusTypeDef apply(Channel* ch) {
    ZM_StatusTypeDef st = control(ch, 0xC0, ch->mode, port_of(ch), nullptr, 0);
    pause_ms(10);
    return st;
}

// True when fewer than 96 bytes are free in the transmit queue of the slot that carries this
// channel's writes.
bool txq_nearly_full(Channel* ch) {
    Channel* q = ch->device->io_slot(ch);
    std::lock_guard<std::mutex> lock(g().queue_lock);
    return Q_Free(&q->tx) < 96;
}

// The cache is written before the request, so with cache set it holds the new rate even when
// sending fails. ZM_SetEthSpeed passes cache false, which leaves ch->bitrate as it was. A failure
// of either the send or the apply step gives ZM_ERROR_INITIALIZE.
ZM_StatusTypeDef set_bitrate_record(Channel* ch, const ZM_BitrateTypeDef& rate, bool cache) {
    if (cache) ch->bitrate = rate;
    // The request takes a writable buffer, so a local copy is passed instead of the caller's const
    // rate.
    ZM_BitrateTypeDef copy = rate;
    ZM_StatusTypeDef st = control(ch, 0xC2, 0, port_of(ch), &copy, sizeof copy);
    pause_ms(10);
    if (st != ZM_ERROR_OK) {
        trace(kTraceError, "Failed to set BITRATE in mode %d for port %d of device %.16s.\n", ch->mode.load(), port_of(ch),
              ch->info.sn);
        return ZM_ERROR_INITIALIZE;
    }
    if (apply(ch) != ZM_ERROR_OK) {
        trace(kTraceError, "Failed to apply BITRATE in mode %d for port %d of device %.16s.\n", ch->mode.load(), port_of(ch),
              ch->info.sn);
        return ZM_ERROR_INITIALIZE;
    }
    return ZM_ERROR_OK;
}

// Firmware older than kFw2_6 rejects the call. The request goes to index 255 rather than the port,
// and the cached mode changes only on success.
ZM_StatusTypeDef set_ptp_mode(Channel* ch, uint16_t mode) {
    if (ch->device->fw() < kFw2_6) return ZM_ERROR_ILLOPERATION;
    ZM_StatusTypeDef st = control(ch, 0xFD, mode, 255, nullptr, 0);
    if (st == ZM_ERROR_OK) {
        ch->ptp_mode.store(mode);
        trace(kTraceVerbose, "PTP mode changed to: %d\n", mode);
    }
    return st;
}

// Logs the channel and device counters, then makes one status request and one statistic request
// for each of the nine hardware ids.
void trace_channel_statistics(Channel* ch) {
    // The bus status and hardware counters cost requests: only when traces go somewhere.
    if (log_level() < kTraceError || ch->device->transport != Transport::Usb || !platform::trace_enabled()) return;
    Device* dev = ch->device;
    trace(kTraceError,
          "Debug info [%s]:\n  channel: rx=%llu rxbytes=%llu rxlost=%llu tef=%llu tx=%llu txbytes=%llu txb=%lld "
          "tefb=%lld\n  device: rx=%llu undeliverable=%llu in=%llu inbytes=%llu tx=%llu txbytes=%llu lost=%llu\n",
          ch->info.name, (unsigned long long)ch->rx_records.load(), (unsigned long long)ch->rx_bytes.load(),
          (unsigned long long)ch->rx_lost_bytes.load(), (unsigned long long)ch->tef_count.load(),
          (unsigned long long)ch->tx_records.load(), (unsigned long long)ch->tx_bytes.load(),
          (long long)ch->txb.load(), (long long)ch->tefb.load(), (unsigned long long)dev->rx_records.load(),
          (unsigned long long)dev->rx_undeliverable.load(), (unsigned long long)dev->in_transfers.load(),
          (unsigned long long)dev->in_bytes.load(), (unsigned long long)dev->tx_records.load(),
          (unsigned long long)dev->tx_bytes.load(), (unsigned long long)dev->assembly_lost.load());
    ZM_CanStatusInfoTypeDef st{};
    if (control(ch, 0xD1, 0, port_of(ch), &st, sizeof st) == ZM_ERROR_OK)
        trace(kTraceError, "  bus: busoff=%u cfg=%u txbp=%u rxbp=%u txwarn=%u rxwarn=%u tec=%u rec=%u\n", st.busoff,
              st.config_fault, st.txbp, st.rxbp, st.txwarn, st.rxwarn, st.tec, st.rec);
    static constexpr uint16_t kHardwareStats[] = {129, 130, 131, 132, 133, 134, 135, 137, 142};
    char line[256];
    int used = std::snprintf(line, sizeof line, "  hardware:");
    for (uint16_t id : kHardwareStats) {
        // Stops appending once snprintf failed or the line is full, so line+used never points past
        // the buffer.
        if (used < 0 || used >= static_cast<int>(sizeof line)) break;
        used += std::snprintf(line + used, sizeof line - used, " %u=%lld", id, static_cast<long long>(statistic(ch, id)));
    }
    trace(kTraceError, "%s\n", line);
}

// Drops the device from the open-device list and closes it, tearing down
// every slot still open on it. Runs under the device-list lock, so an open
// racing with the last close either finds the record before it is retired or
// finds the device released (interface free again).
void retire_device(const std::shared_ptr<Device>& dev) {
    std::lock_guard<std::recursive_mutex> lock(g().device_list_lock);
    auto& list = g().devices;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == dev.get()) {
            list.erase(it);
            break;
        }
    }
    // The loop covers every slot, including the shared slot.
    for (auto& slot : dev->slots)
        if (slot.magic.load() == ZM_CHANNEL_MAGIC || slot.opened.load()) teardown_slot(&slot);
    // close_device is skipped once the device no longer runs.
    if (dev->running.load()) close_device(dev.get());
}

// Buffer mode values for which ZM_SetBuffer sets up the shared slot.
bool is_buffer_mode(uint16_t mode) { return mode == 1 || mode == 2 || mode == 0x111 || mode == 0x222; }

} // namespace

extern "C" {

// Finds or opens the device record, claims the slot, then sends termination, ISO-TP STmin on some
// devices, bitrate, filters and mode. Each setting is cached only when its request succeeded. A
// failed setting does not stop the open: the handle is still returned, with ZM_ERROR_NETINUSE if
// any request gave that, otherwise ZM_ERROR_INITIALIZE.
ZM_API ZM_StatusTypeDef ZM_OpenEx(ZM_ChannelHandle* handle, const ZM_ChannelInfoTypeDef* info, uint16_t mode,
                                  ZM_TerminalResistorTypeDef termination, const ZM_BitrateTypeDef* bitrate,
                                  const ZM_RxFilterTypeDef* filters, int32_t nfilters) {
    if (!g().initialized.load()) return ZM_ERROR_INITIALIZE;
    if (handle == nullptr || info == nullptr || info->name[0] == '\0') return ZM_ERROR_ILLPARAMVAL;
    *handle = nullptr;
    // From here on, every failed open leaves *handle null.
    if (nfilters < 0 || nfilters > ZM_MAX_FILTERS || (nfilters > 0 && filters == nullptr)) return ZM_ERROR_ILLPARAMVAL;
    // Slot 24 is the device's shared slot; it is set up by ZM_SetBuffer only.
    if (info->port >= ZM_SHARED_SLOT) return ZM_ERROR_NODRIVER;

    std::shared_ptr<Device> dev;
    Channel* ch = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(g().device_list_lock);
        const bool udp = (info->cap & (ZM_CAP_REMOTE | ZM_CAP_VIRTUAL)) != 0;
        for (auto& d : g().devices) {
            // Remote and virtual channels share the UDP record of their address.
            if (udp ? (d->transport == Transport::Udp && d->peer_ipv4 == info->ipv4)
                    : (d->transport == Transport::Usb && d->id.pid == info->pid && d->id.vid == info->vid &&
                       std::memcmp(d->id.uid, info->uid, sizeof d->id.uid) == 0)) {
                dev = d;
                break;
            }
        }
        // A record opened here joins the device list only after its slot is set up, still under
        // the lock, so a concurrent open finds either no record or one with this slot claimed.
        bool fresh = false;
        if (!dev) {
            ZM_StatusTypeDef st;
            if (udp) {
                dev = open_udp_device(info, &st);
                if (!dev) return st;
            } else {
                dev = open_usb_device(info, &st);
                if (!dev) return st;
                // Only USB records are started here.
                start_device(dev.get());
            }
            fresh = true;
        } else if (dev->slots[info->port].opened.load() || dev->slots[info->port].magic.load() == ZM_CHANNEL_MAGIC) {
            return ZM_ERROR_HWINUSE;  // the channel is already open in this process
        }
        setup_slot(dev.get(), info->port, info);
        ch = &dev->slots[info->port];
        if (fresh) g().devices.push_back(dev);
    }
    // Registered outside the device-list lock, after the slot is set up.
    register_handle(ch, dev);

    // Filled once per device, when the low four bits of the product id are 3: from
    // ZM_STAT_TXQ_MAXSIZE_BYTE, or 2048 when the device gives no positive value.
    if ((dev->id.pid & 0xF) == 3 && dev->pacing_override.load() == 0) {
        int64_t size = statistic(ch, ZM_STAT_TXQ_MAXSIZE_BYTE);
        if (size <= 0) {
            dev->pacing_override.store(2048);
            trace(kTraceError, "Failed to get ZM_STAT_TXQ_MAXSIZE_BYTE, default as %d.\n", 2048);
        } else {
            dev->pacing_override.store(static_cast<int32_t>(size));
        }
    }
    // PTP mode is reset to 0 on every open and the result is not checked; on firmware before
    // kFw2_6 nothing is sent.
    set_ptp_mode(ch, 0);

    ZM_StatusTypeDef failure = ZM_ERROR_OK;
    auto note = [&](ZM_StatusTypeDef st) {
        if (st == ZM_ERROR_OK) return;
        // Once ZM_ERROR_NETINUSE is recorded it stays; every other failure becomes
        // ZM_ERROR_INITIALIZE.
        if (failure != ZM_ERROR_NETINUSE) failure = st == ZM_ERROR_NETINUSE ? ZM_ERROR_NETINUSE : ZM_ERROR_INITIALIZE;
    };
    const uint16_t port = info->port;
    ZM_StatusTypeDef st = control(ch, 0xC3, termination, port, nullptr, 0);
    if (st == ZM_ERROR_OK) ch->termination = termination;
    else trace(kTraceError, "Failed to set TERMINAL RESISTOR for port %d of device %.16s.\n", port, info->sn);
    note(st);
    // Sent only for product ids with any of bits 0xE0 set and firmware newer than kFw1_3_4_8.
    if ((dev->id.pid & 0xE0) && dev->fw() > kFw1_3_4_8) {
        uint8_t stmin[4] = {0, 0, 0, 0};
        st = control(ch, 0xC6, 0, port, stmin, sizeof stmin);
        if (st != ZM_ERROR_OK)
            trace(kTraceError, "Failed to set ISOTP STmin for port %d of device %.16s.\n", port, info->sn);
        note(st);
    }
    // With no bitrate, the device keeps its current rate and ch->bitrate stays zeroed from
    // setup_slot.
    if (bitrate != nullptr) {
        ZM_BitrateTypeDef copy = *bitrate;
        st = control(ch, 0xC2, 0, port, &copy, sizeof copy);
        if (st == ZM_ERROR_OK) ch->bitrate = *bitrate;
        else trace(kTraceError, "Failed to set BITRATE for port %d of device %.16s.\n", port, info->sn);
        note(st);
    }
    for (int32_t i = 0; i < nfilters; ++i) {
        ZM_RxFilterTypeDef copy = filters[i];
        st = control(ch, 0xC8, static_cast<uint16_t>(i), port, &copy, sizeof copy);
        if (st == ZM_ERROR_OK) ch->filters[i] = filters[i];
        else trace(kTraceError, "Failed to set RXFILTER %d for port %d of device %.16s.\n", i, port, info->sn);
        note(st);
    }
    // The mode is sent last, after every other setting, and without the 10 ms pause apply() adds.
    st = control(ch, 0xC0, mode, port, nullptr, 0);
    if (st == ZM_ERROR_OK) ch->mode = mode;
    else trace(kTraceError, "Failed to set CANMODE for port %d of device %.16s.", port, info->sn);
    note(st);

    // The slot is marked open and active even when some settings failed. The write thread is woken
    // so it picks up the new slot.
    ch->opened.store(true, std::memory_order_release);
    ch->active.store(true, std::memory_order_release);
    dev->write_wake.set();
    *handle = ch;
    // For USB, waits for the event thread's start signal, bounded by 2000, before flushing.
    if (dev->transport == Transport::Usb) dev->event_thread_up.wait(2000);
    // The device may still hold IN data of a previous user (frames it
    // received, transmit events whose sequence tags a new writer would take
    // for its own). The flush first, so that none of that user's frames is
    // sent later; then the device time that fences everything stamped before
    // it off this channel, however late it arrives.
    clear_buffer(ch);
    const int64_t asked_us = platform::monotonic_us();
    refresh_open_time(ch);
    const uint32_t open_ts = ch->open_dev_ts.load();
    // arm_fence gets the device time of opening and asked_us, the host time taken just before that
    // time was requested.
    if (dev->transport == Transport::Usb && !ch->is_virtual() && open_ts != 0) arm_fence(ch, open_ts, asked_us);
    // No device time to fence with (a remote channel, a failed request): let
    // what is in flight arrive before the reset below.
    else if (!ch->is_virtual()) platform::sleep_ms(50);
    {
        // Counters and queues start from zero only after the flush and the fence. The lock keeps
        // this reset from interleaving with other users of the queues.
        std::lock_guard<std::mutex> lock(g().queue_lock);
        ch->rx_records = 0;
        ch->rx_bytes = 0;
        ch->rx_lost_bytes = 0;
        ch->tef_count = 0;
        ch->tx_records = 0;
        ch->tx_bytes = 0;
        Q_Reset(&ch->rx);
        Q_Reset(&ch->tx);
        ch->txb = 0;
        ch->tefb = 0;
    }
    return failure;
}

// Drains pending writes, then switches the port off: mode 0 and voltage 0 for LIN, mode 4 for CAN.
// It then releases termination, tears down the slot, and drops one device reference, retiring the
// device when the count reaches zero.
ZM_API ZM_StatusTypeDef ZM_Close(ZM_ChannelHandle handle) {
    ACQUIRE("ZM_Close");
    drain_tx(ref);
    trace_channel_statistics(ch);
    const uint16_t port = port_of(ch);
    // No pause after the mode here: the requests that follow go to the same
    // port in order, and nothing on this side waits for the mode to settle.
    if (ch->is_lin()) {
        control(ch, 0xC0, 0, port, nullptr, 0);
        ch->mode = 0;
        control(ch, 0xCD, 0, port, nullptr, 0);
        ch->lin_voltage = 0;
    } else {
        control(ch, 0xC0, 4, port, nullptr, 0);
        ch->mode = 4;
    }
    control(ch, 0xC3, 0xFFFF, port, nullptr, 0);
    ch->termination = 0xFFFF;
    teardown_slot(ch);

    std::lock_guard<std::recursive_mutex> lock(g().device_list_lock);
    // The decrement and retire share the device-list lock with ZM_OpenEx, so an open cannot pick
    // up the record between the last decrement and its removal.
    if (--ref.dev->refcount <= 0) retire_device(ref.dev);
    return ZM_ERROR_OK;
}

// The cache is updated before the request, so it keeps the new value even when the device rejects
// it. apply(), ZM_Activate and ZM_SetBuffer resend this cached value later.
ZM_API ZM_StatusTypeDef ZM_SetMode(ZM_ChannelHandle handle, uint16_t mode) {
    ACQUIRE("ZM_SetMode");
    ch->mode = mode;
    ZM_StatusTypeDef st = control(ch, 0xC0, mode, port_of(ch), nullptr, 0);
    pause_ms(10);
    return st;
}

ZM_API ZM_StatusTypeDef ZM_SetCanMode(ZM_ChannelHandle handle, ZM_CanModeTypeDef mode) {
    return ZM_SetMode(handle, mode);
}

ZM_API ZM_StatusTypeDef ZM_SetLinMode(ZM_ChannelHandle handle, ZM_LinModeTypeDef mode) {
    return ZM_SetMode(handle, mode);
}

// Only the low byte of the device's mode word is returned.
ZM_API ZM_StatusTypeDef ZM_GetCanMode(ZM_ChannelHandle handle, ZM_CanModeTypeDef* mode) {
    ACQUIRE("ZM_GetCanMode");
    if (mode == nullptr) return ZM_ERROR_ILLPARAMVAL;
    uint32_t word = 0;
    ZM_StatusTypeDef st = control(ch, 0xD0, 0, port_of(ch), &word, 4);
    if (st == ZM_ERROR_OK) *mode = static_cast<ZM_CanModeTypeDef>(word & 0xFF);
    return st;
}

ZM_API ZM_StatusTypeDef ZM_SetBitrate(ZM_ChannelHandle handle, const ZM_BitrateTypeDef* bitrate) {
    ACQUIRE("ZM_SetBitrate");
    if (bitrate == nullptr) return ZM_ERROR_ILLPARAMVAL;
    return set_bitrate_record(ch, *bitrate, true);
}

// Only nbitrate is set; the rest of the record is zero and is cached that way.
ZM_API ZM_StatusTypeDef ZM_SetLinBitrate(ZM_ChannelHandle handle, uint16_t bitrate) {
    ACQUIRE("ZM_SetLinBitrate");
    ZM_BitrateTypeDef rate{};
    rate.nbitrate = bitrate;
    return set_bitrate_record(ch, rate, true);
}

// Sent like a bitrate but not cached, so ch->bitrate keeps its previous value.
ZM_API ZM_StatusTypeDef ZM_SetEthSpeed(ZM_ChannelHandle handle, uint16_t speed) {
    ACQUIRE("ZM_SetEthSpeed");
    ZM_BitrateTypeDef rate{};
    rate.nbitrate = speed;
    return set_bitrate_record(ch, rate, false);
}

ZM_API ZM_StatusTypeDef ZM_GetBitrate(ZM_ChannelHandle handle, ZM_BitrateTypeDef* bitrate) {
    ACQUIRE("ZM_GetBitrate");
    if (bitrate == nullptr) return ZM_ERROR_ILLPARAMVAL;
    return control(ch, 0xD2, 0, port_of(ch), bitrate, sizeof *bitrate);
}

// Cached before the request; ZM_Activate resends this cached value.
ZM_API ZM_StatusTypeDef ZM_SetTerminalRegister(ZM_ChannelHandle handle, ZM_TerminalResistorTypeDef value) {
    ACQUIRE("ZM_SetTerminalRegister");
    ch->termination = value;
    return control(ch, 0xC3, value, port_of(ch), nullptr, 0);
}

ZM_API ZM_StatusTypeDef ZM_GetTerminalRegister(ZM_ChannelHandle handle, ZM_TerminalResistorTypeDef* value) {
    ACQUIRE("ZM_GetTerminalRegister");
    if (value == nullptr) return ZM_ERROR_ILLPARAMVAL;
    uint32_t word = 0;
    ZM_StatusTypeDef st = control(ch, 0xD3, 0, port_of(ch), &word, 4);
    // The low 16 bits of the device word.
    if (st == ZM_ERROR_OK) *value = static_cast<uint16_t>(word & 0xFFFF);
    return st;
}

ZM_API ZM_StatusTypeDef ZM_SetLinVoltage(ZM_ChannelHandle handle, uint16_t value) {
    ACQUIRE("ZM_SetLinVoltage");
    // Cached before the request; ZM_Close sends 0 and resets the cache for LIN channels.
    ch->lin_voltage = value;
    return control(ch, 0xCD, value, port_of(ch), nullptr, 0);
}

ZM_API ZM_StatusTypeDef ZM_GetLinVoltage(ZM_ChannelHandle handle, uint16_t* value) {
    ACQUIRE("ZM_GetLinVoltage");
    if (value == nullptr) return ZM_ERROR_ILLPARAMVAL;
    uint32_t word = 0;
    ZM_StatusTypeDef st = control(ch, 0xDD, 0, port_of(ch), &word, 4);
    if (st == ZM_ERROR_OK) *value = static_cast<uint16_t>(word & 0xFFFF);
    return st;
}

// Cached first, then sent with request 0xC6, the same code ZM_OpenEx uses for ISO-TP STmin.
ZM_API ZM_StatusTypeDef ZM_SetLinProtocol(ZM_ChannelHandle handle, const ZM_LinProtocolTypeDef* protocol) {
    ACQUIRE("ZM_SetLinProtocol");
    if (protocol == nullptr) return ZM_ERROR_ILLPARAMVAL;
    ch->lin_protocol = *protocol;
    ZM_LinProtocolTypeDef copy = *protocol;
    return control(ch, 0xC6, 0, port_of(ch), &copy, sizeof copy);
}

ZM_API ZM_StatusTypeDef ZM_GetLinProtocol(ZM_ChannelHandle handle, ZM_LinProtocolTypeDef* protocol) {
    ACQUIRE("ZM_GetLinProtocol");
    if (protocol == nullptr) return ZM_ERROR_ILLPARAMVAL;
    return control(ch, 0xD6, 0, port_of(ch), protocol, sizeof *protocol);
}

// Filters are cached before sending, and each request is followed by 10 ms. apply() runs even with
// no filters, so such a call only resends the mode. Every filter is tried, and any failure,
// including the apply step, gives ZM_ERROR_INITIALIZE.
ZM_API ZM_StatusTypeDef ZM_SetRxFilters(ZM_ChannelHandle handle, const ZM_RxFilterTypeDef* filters, int32_t count) {
    ACQUIRE("ZM_SetRxFilters");
    if (count > ZM_MAX_FILTERS || (count > 0 && filters == nullptr)) return ZM_ERROR_ILLPARAMVAL;
    ZM_StatusTypeDef result = ZM_ERROR_OK;
    if (count > 0) {
        std::memcpy(ch->filters, filters, sizeof(ZM_RxFilterTypeDef) * static_cast<size_t>(count));
        bool failed = false;
        for (int32_t i = 0; i < count; ++i) {
            ZM_RxFilterTypeDef copy = filters[i];
            if (control(ch, 0xC8, static_cast<uint16_t>(i), port_of(ch), &copy, sizeof copy) != ZM_ERROR_OK)
                failed = true;
            pause_ms(10);
        }
        if (failed) {
            trace(kTraceError, "Failed to set RXFILTER in mode %d for port %d of device %.16s.\n", ch->mode.load(),
                  port_of(ch), ch->info.sn);
            result = ZM_ERROR_INITIALIZE;
        }
    }
    if (apply(ch) != ZM_ERROR_OK) {
        trace(kTraceError, "Failed to apply RXFILTER in mode %d for port %d of device %.16s.\n", ch->mode.load(), port_of(ch),
              ch->info.sn);
        result = ZM_ERROR_INITIALIZE;
    }
    return result;
}

// Reads each filter from the device and stops at the first failure. The cache is updated only when
// all of them were read.
ZM_API ZM_StatusTypeDef ZM_GetRxFilters(ZM_ChannelHandle handle, ZM_RxFilterTypeDef* filters, int32_t count) {
    ACQUIRE("ZM_GetRxFilters");
    if (count < 0 || count > ZM_MAX_FILTERS || (count > 0 && filters == nullptr)) return ZM_ERROR_ILLPARAMVAL;
    for (int32_t i = 0; i < count; ++i)
        if (control(ch, 0xD8, static_cast<uint16_t>(i), port_of(ch), &filters[i], sizeof filters[i]) != ZM_ERROR_OK)
            return ZM_ERROR_INITIALIZE;
    if (count > 0) std::memcpy(ch->filters, filters, sizeof(ZM_RxFilterTypeDef) * static_cast<size_t>(count));
    return ZM_ERROR_OK;
}

// Tasks are cached before sending. On firmware kFw2_6 or later, the task writes are bracketed by
// request 0xFE with 0x2222 before and after. Every request is tried, and the last failing status
// is returned.
ZM_API ZM_StatusTypeDef ZM_SetTxTasks(ZM_ChannelHandle handle, const ZM_TxTaskTypeDef* tasks, int32_t count) {
    ACQUIRE("ZM_SetTxTasks");
    if (count < 0 || count > ZM_MAX_TASKS || (count > 0 && tasks == nullptr)) return ZM_ERROR_ILLPARAMVAL;
    if (count > 0) std::memcpy(ch->tasks, tasks, sizeof(ZM_TxTaskTypeDef) * static_cast<size_t>(count));
    const bool commit = ch->device->fw() >= kFw2_6;
    ZM_StatusTypeDef result = ZM_ERROR_OK, st;
    if (commit && (st = control(ch, 0xFE, 0x2222, port_of(ch), nullptr, 0)) != ZM_ERROR_OK) result = st;
    for (int32_t i = 0; i < count; ++i) {
        ZM_TxTaskTypeDef copy = tasks[i];
        if ((st = control(ch, 0xC9, static_cast<uint16_t>(i), port_of(ch), &copy, sizeof copy)) != ZM_ERROR_OK)
            result = st;
    }
    if (commit && (st = control(ch, 0xFE, 0x2222, port_of(ch), nullptr, 0)) != ZM_ERROR_OK) result = st;
    return result;
}

// A real channel reads each task from the device and caches those read successfully. Later tasks
// are still read after a failure, and the last failing status is returned.
ZM_API ZM_StatusTypeDef ZM_GetTxTasks(ZM_ChannelHandle handle, ZM_TxTaskTypeDef* tasks, int32_t count) {
    ACQUIRE("ZM_GetTxTasks");
    if (count < 0 || count > ZM_MAX_TASKS || (count > 0 && tasks == nullptr)) return ZM_ERROR_ILLPARAMVAL;
    // A virtual channel has no device: its table is the copy the last write left.
    if (ch->is_virtual()) {
        if (count > 0) std::memcpy(tasks, ch->tasks, sizeof(ZM_TxTaskTypeDef) * static_cast<size_t>(count));
        return ZM_ERROR_OK;
    }
    ZM_StatusTypeDef result = ZM_ERROR_OK, st;
    for (int32_t i = 0; i < count; ++i) {
        if ((st = control(ch, 0xD9, static_cast<uint16_t>(i), port_of(ch), &tasks[i], sizeof tasks[i])) ==
            ZM_ERROR_OK)
            ch->tasks[i] = tasks[i];
        else
            result = st;
    }
    return result;
}

// Routes are cached first and each one is sent. Every request is tried, and the last failing
// status is returned.
ZM_API ZM_StatusTypeDef ZM_SetMsgRoutes(ZM_ChannelHandle handle, const ZM_MessageRouteTypeDef* routes, int32_t count) {
    ACQUIRE("ZM_SetMsgRoutes");
    if (count < 0 || count > ZM_MAX_ROUTES || (count > 0 && routes == nullptr)) return ZM_ERROR_ILLPARAMVAL;
    if (count > 0) std::memcpy(ch->routes, routes, sizeof(ZM_MessageRouteTypeDef) * static_cast<size_t>(count));
    ZM_StatusTypeDef result = ZM_ERROR_OK, st;
    for (int32_t i = 0; i < count; ++i) {
        ZM_MessageRouteTypeDef copy = routes[i];
        if ((st = control(ch, 0xCA, static_cast<uint16_t>(i), port_of(ch), &copy, sizeof copy)) != ZM_ERROR_OK)
            result = st;
    }
    return result;
}

ZM_API ZM_StatusTypeDef ZM_GetMsgRoutes(ZM_ChannelHandle handle, ZM_MessageRouteTypeDef* routes, int32_t count) {
    ACQUIRE("ZM_GetMsgRoutes");
    if (count < 0 || count > ZM_MAX_ROUTES || (count > 0 && routes == nullptr)) return ZM_ERROR_ILLPARAMVAL;
    // A virtual channel answers from the cache, as ZM_GetTxTasks does.
    if (ch->is_virtual()) {
        if (count > 0) std::memcpy(routes, ch->routes, sizeof(ZM_MessageRouteTypeDef) * static_cast<size_t>(count));
        return ZM_ERROR_OK;
    }
    ZM_StatusTypeDef result = ZM_ERROR_OK, st;
    for (int32_t i = 0; i < count; ++i) {
        if ((st = control(ch, 0xDA, static_cast<uint16_t>(i), port_of(ch), &routes[i], sizeof routes[i])) ==
            ZM_ERROR_OK)
            ch->routes[i] = routes[i];
        else
            result = st;
    }
    return result;
}

// Both logging calls use index 0 instead of the channel's port.
ZM_API ZM_StatusTypeDef ZM_SetLogging(ZM_ChannelHandle handle, const ZM_LogConfigTypeDef* config) {
    ACQUIRE("ZM_SetLogging");
    if (config == nullptr) return ZM_ERROR_ILLPARAMVAL;
    ZM_LogConfigTypeDef copy = *config;
    return control(ch, 0xCB, 0, 0, &copy, sizeof copy);
}

ZM_API ZM_StatusTypeDef ZM_GetLogging(ZM_ChannelHandle handle, ZM_LogConfigTypeDef* config) {
    ACQUIRE("ZM_GetLogging");
    if (config == nullptr) return ZM_ERROR_ILLPARAMVAL;
    return control(ch, 0xDB, 0, 0, config, sizeof *config);
}

// Both replay calls use index 0 instead of the channel's port, as logging does.
ZM_API ZM_StatusTypeDef ZM_SetReplay(ZM_ChannelHandle handle, const ZM_ReplayConfigTypeDef* config) {
    ACQUIRE("ZM_SetReplay");
    if (config == nullptr) return ZM_ERROR_ILLPARAMVAL;
    ZM_ReplayConfigTypeDef copy = *config;
    return control(ch, 0xCC, 0, 0, &copy, sizeof copy);
}

ZM_API ZM_StatusTypeDef ZM_GetReplay(ZM_ChannelHandle handle, ZM_ReplayConfigTypeDef* config) {
    ACQUIRE("ZM_GetReplay");
    if (config == nullptr) return ZM_ERROR_ILLPARAMVAL;
    return control(ch, 0xDC, 0, 0, config, sizeof *config);
}

// Shared by load, save and clear. Statistic 8 must be positive, and a failed request also gives
// ZM_ERROR_ILLHW. Clear (0xFA) sends no data and succeeds whenever the request does. Load and save
// read a 4-byte answer, where 0 succeeds and a nonzero answer is an error only from firmware
// kFw2_6 on.
static ZM_StatusTypeDef stored_config(ZM_ChannelHandle handle, const char* api, uint8_t code, uint16_t slot) {
    ACQUIRE(api);
    if (statistic(ch, 8) <= 0) return ZM_ERROR_ILLHW;
    uint32_t answer = 0;
    if (control(ch, code, slot, port_of(ch), code == 0xFA ? nullptr : &answer, code == 0xFA ? 0 : 4) != ZM_ERROR_OK)
        return ZM_ERROR_ILLHW;
    if (code == 0xFA || answer == 0) return ZM_ERROR_OK;
    return ch->device->fw() < kFw2_6 ? ZM_ERROR_OK : ZM_ERROR_UNKNOWN;
}

ZM_API ZM_StatusTypeDef ZM_LoadConfig(ZM_ChannelHandle handle, uint16_t slot) {
    return stored_config(handle, "ZM_LoadConfig", 0xF8, slot);
}
ZM_API ZM_StatusTypeDef ZM_SaveConfig(ZM_ChannelHandle handle, uint16_t slot) {
    return stored_config(handle, "ZM_SaveConfig", 0xF9, slot);
}
ZM_API ZM_StatusTypeDef ZM_ClearConfig(ZM_ChannelHandle handle, uint16_t slot) {
    return stored_config(handle, "ZM_ClearConfig", 0xFA, slot);
}

// Resends the cached termination and mode, flushes, then marks the channel active. The termination
// result takes precedence, and apply()'s result is ignored.
ZM_API ZM_StatusTypeDef ZM_Activate(ZM_ChannelHandle handle) {
    ACQUIRE("ZM_Activate");
    ZM_StatusTypeDef st = control(ch, 0xC3, ch->termination, port_of(ch), nullptr, 0);
    apply(ch);
    ZM_StatusTypeDef clear = clear_buffer(ch);
    ch->active.store(true, std::memory_order_release);
    return st != ZM_ERROR_OK ? st : clear;
}

// Sends the same mode 4 and termination 0xFFFF that ZM_Close sends for CAN, but keeps the handle
// and leaves the caches alone, so ZM_Activate can restore them.
ZM_API ZM_StatusTypeDef ZM_Deactivate(ZM_ChannelHandle handle) {
    ACQUIRE("ZM_Deactivate");
    control(ch, 0xC0, 4, port_of(ch), nullptr, 0);
    pause_ms(10);
    ZM_StatusTypeDef st = control(ch, 0xC3, 0xFFFF, port_of(ch), nullptr, 0);
    ZM_StatusTypeDef clear = clear_buffer(ch);
    ch->active.store(false, std::memory_order_release);
    return st != ZM_ERROR_OK ? st : clear;
}

ZM_API ZM_StatusTypeDef ZM_ClearBuffer(ZM_ChannelHandle handle) {
    ACQUIRE("ZM_ClearBuffer");
    return clear_buffer(ch);
}

// Wakes and drops every waiting listener, resends the mode, and flushes. It always reports
// success.
ZM_API ZM_StatusTypeDef ZM_Reset(ZM_ChannelHandle handle) {
    ACQUIRE("ZM_Reset");
    wake_and_drop_listeners(ch);
    apply(ch);
    clear_buffer(ch);
    return ZM_ERROR_OK;
}

// Sends the reset request and waits 100 ms. It then retires the record whatever the result was,
// which tears down every slot still open on the device.
ZM_API ZM_StatusTypeDef ZM_ResetDevice(ZM_ChannelHandle handle) {
    ACQUIRE("ZM_ResetDevice");
    ZM_StatusTypeDef st = control(ch, 0xFE, 0xAA55, port_of(ch), nullptr, 0);
    pause_ms(100);
    retire_device(ref.dev);
    return st;
}

// Host recovery: how long the loopback burst may take to clear bus-off.
constexpr int kRecoveryWaitMs = 1000;
// Polling every 5 ms over 1000 ms gives up to about 200 status reads.
constexpr int kRecoveryPollMs = 5;

// Firmware from kFw2_6 up to 0x02FFFFFF, or above 0x03FFFFFF, recovers with one device request.
// All other firmware goes through the host sequence below.
ZM_API ZM_StatusTypeDef ZM_RecoverBusOff(ZM_ChannelHandle handle) {
    ACQUIRE("ZM_RecoverBusOff");
    const uint32_t fw = ch->device->fw();
    if ((fw >= kFw2_6 && fw <= 0x02FFFFFFu) || fw > 0x03FFFFFFu) return control(ch, 0xF5, 0, port_of(ch), nullptr, 0);
    // Older firmware: let the controller leave bus-off by sending in internal
    // loopback at the highest rate, then restore the settings.
    uint32_t word = 0;
    uint16_t mode = ch->mode;
    // The mode and rate to restore come from the device when it answers, otherwise from the cache.
    if (control(ch, 0xD0, 0, port_of(ch), &word, 4) == ZM_ERROR_OK) mode = static_cast<uint16_t>(word & 0xFFFF);
    ZM_BitrateTypeDef rate = ch->bitrate;
    ZM_BitrateTypeDef read{};
    if (control(ch, 0xD2, 0, port_of(ch), &read, sizeof read) == ZM_ERROR_OK) rate = read;
    ZM_BitrateTypeDef fast{};
    fast.nbitrate = 1000;
    fast.dbitrate = 8000;
    // ZM_SetBitrate caches the fast rate until the rate is restored at the end.
    ZM_SetBitrate(handle, &fast);
    // No transmit events come back while bus-off: frames that asked for one
    // would hold the pacing window (256 bytes on one-channel devices), so the
    // burst asks for none and the window is credited as it goes out.
    ZM_SetMode(handle, ZM_CAN_MODE_LOOPBACK | ZM_MODE_NO_TX_EVENTS);
    // Frames that failed before bus-off were never confirmed; without this
    // their bytes fill the pacing window and the burst below falls short.
    clear_buffer(ch);
    // 255 zeroed frames with id 1 are sent in one call.
    ZM_CanMessageTypeDef frames[255];
    std::memset(frames, 0, sizeof frames);
    for (auto& f : frames) f.id.value = 1;
    int32_t n = 255;
    ZM_WriteMultipleCanMessage(handle, frames, &n, 0, 50, nullptr);
    // The burst may still be on its way (a busy host, a slow link): give it
    // a bounded time before dropping what is left, and say so when the
    // controller is still bus-off rather than report a recovery that did
    // not happen.
    bool recovered = false;
    for (int waited = 0;; waited += kRecoveryPollMs) {
        // Passing null still returns the flags. The loop stops as soon as BUSOFF clears, or after
        // kRecoveryWaitMs.
        recovered = !(ZM_GetCanStatus(handle, nullptr) & ZM_ERROR_BUSOFF);
        if (recovered || waited >= kRecoveryWaitMs) break;
        pause_ms(kRecoveryPollMs);
    }
    // Drops burst frames still queued before the old settings come back.
    clear_buffer(ch);
    ZM_SetMode(handle, mode);
    ZM_SetBitrate(handle, &rate);
    return recovered ? ZM_ERROR_OK : ZM_ERROR_BUSOFF;
}

// status may be null. A failed read gives it zeros and returns ZM_ERROR_ILLOPERATION instead of
// flags.
ZM_API ZM_StatusTypeDef ZM_GetCanStatus(ZM_ChannelHandle handle, ZM_CanStatusInfoTypeDef* status) {
    ACQUIRE("ZM_GetCanStatus");
    ZM_CanStatusInfoTypeDef raw{};
    ZM_StatusTypeDef st = control(ch, 0xD1, 0, port_of(ch), &raw, sizeof raw);
    if (st != ZM_ERROR_OK) std::memset(&raw, 0, sizeof raw);
    if (status) *status = raw;
    if (st != ZM_ERROR_OK) return ZM_ERROR_ILLOPERATION;
    return can_status_flags(raw, ch->device->fw(), txq_nearly_full(ch));
}

ZM_API ZM_StatusTypeDef ZM_GetLinStatus(ZM_ChannelHandle handle, ZM_CanStatusInfoTypeDef* status) {
    ACQUIRE("ZM_GetLinStatus");
    ZM_CanStatusInfoTypeDef raw{};
    ZM_StatusTypeDef st = control(ch, 0xD1, 0, port_of(ch), &raw, sizeof raw);
    if (st != ZM_ERROR_OK) std::memset(&raw, 0, sizeof raw);
    if (status) *status = raw;
    if (st != ZM_ERROR_OK) return ZM_ERROR_ILLOPERATION;
    return lin_status_flags(raw, txq_nearly_full(ch));
}

// When a channel reports both capabilities, CAN is used.
ZM_API ZM_StatusTypeDef ZM_GetStatus(ZM_ChannelHandle handle, ZM_CanStatusInfoTypeDef* status) {
    ACQUIRE("ZM_GetStatus");
    if (ch->info.cap & ZM_CAP_CAN) return ZM_GetCanStatus(handle, status);
    if (ch->info.cap & ZM_CAP_LIN) return ZM_GetLinStatus(handle, status);
    return ZM_ERROR_ILLOPERATION;
}

ZM_API ZM_StatusTypeDef ZM_GetTimestamp(ZM_ChannelHandle handle, uint32_t* timestamp) {
    ACQUIRE("ZM_GetTimestamp");
    if (timestamp == nullptr) return ZM_ERROR_ILLPARAMVAL;
    // A virtual channel uses the host clock, as refresh_open_time does.
    if (ch->is_virtual()) {
        *timestamp = host_clock_us32();
        return ZM_ERROR_OK;
    }
    return control(ch, 0xD5, 0, port_of(ch), timestamp, 4);
}

// Passes any request straight through without touching the caches, so apply() and ZM_Activate
// later resend the cached values. Mode, bitrate and filter codes get the same 10 ms pause the API
// calls give them.
ZM_API ZM_StatusTypeDef ZM_Control(ZM_ChannelHandle handle, uint8_t code, uint16_t value, uint16_t index, void* data,
                                   uint16_t length) {
    ACQUIRE("ZM_Control");
    if (length > 0 && data == nullptr) return ZM_ERROR_ILLPARAMVAL;
    ZM_StatusTypeDef st = control(ch, code, value, index, data, length);
    if (code == 0xC0 || code == 0xC2 || code == 0xC8) pause_ms(10);
    return st;
}

// Once the device accepts the mode, a buffer mode sets up the shared slot once and moves each open
// port to mode 0 (LIN) or 4 (CAN). Mode 0 tears the shared slot down and resends each open port's
// cached mode. Any other mode sends mode 0 to every open port. The last failing mode request is
// returned.
ZM_API ZM_StatusTypeDef ZM_SetBuffer(ZM_ChannelHandle handle, uint16_t index, uint16_t mode) {
    ACQUIRE("ZM_SetBuffer");
    ZM_StatusTypeDef st = control(ch, 0xFB, mode, index, nullptr, 0);
    if (st != ZM_ERROR_OK) return st;
    Device* dev = ch->device;
    Channel* shared = &dev->slots[ZM_SHARED_SLOT];
    ZM_StatusTypeDef result = ZM_ERROR_OK;
    auto send_mode = [&](Channel* slot, uint16_t value) {
        ZM_StatusTypeDef s = control(slot, 0xC0, value, port_of(slot), nullptr, 0);
        if (s != ZM_ERROR_OK) result = s;
    };
    if (is_buffer_mode(mode)) {
        if (!shared->opened.load()) {
            ZM_ChannelInfoTypeDef info = ch->info;
            info.port = ZM_SHARED_SLOT;
            {
                std::lock_guard<std::recursive_mutex> lock(g().device_list_lock);
                // setup_slot changes refcount, so it runs under the device-list lock.
                setup_slot(dev, ZM_SHARED_SLOT, &info);
                --dev->refcount;  // the shared slot does not keep the device open
            }
            shared->opened.store(true);
            shared->active.store(true);
            dev->write_wake.set();   // the write thread waits on the open slots' events
        }
        for (int i = 0; i < ZM_SHARED_SLOT; ++i) {
            Channel* slot = &dev->slots[i];
            if (!slot->opened.load()) continue;
            send_mode(slot, slot->is_lin() ? 0 : 4);
            pause_ms(10);
        }
    } else if (mode == 0) {
        if (shared->opened.load()) teardown_slot(shared);
        for (int i = 0; i < ZM_SHARED_SLOT; ++i) {
            Channel* slot = &dev->slots[i];
            if (slot->opened.load()) send_mode(slot, slot->mode.load());
        }
    } else {
        for (int i = 0; i < ZM_SHARED_SLOT; ++i) {
            Channel* slot = &dev->slots[i];
            if (slot->opened.load()) send_mode(slot, 0);
        }
    }
    return result;
}

// Drops only the calling thread's listener, found by thread id, without setting its event. Having
// no listener is not an error.
ZM_API ZM_StatusTypeDef ZM_CancelWrite(ZM_ChannelHandle handle) {
    ACQUIRE("ZM_CancelWrite");
    std::lock_guard<std::mutex> lock(g().tef_lock);
    auto it = ch->listeners.find(std::this_thread::get_id());
    if (it != ch->listeners.end()) {
        it->second->timestamps.clear();
        ch->listeners.erase(it);
    }
    return ZM_ERROR_OK;
}

// Both sleep-status calls always return ZM_ERROR_NODRIVER.
ZM_API ZM_StatusTypeDef ZM_SetSleepStatus(ZM_ChannelHandle, uint32_t) { return ZM_ERROR_NODRIVER; }
ZM_API ZM_StatusTypeDef ZM_GetSleepStatus(ZM_ChannelHandle, uint32_t*) { return ZM_ERROR_NODRIVER; }

// These file calls always return ZM_ERROR_UNKNOWN without using their arguments.
ZM_API ZM_StatusTypeDef ZM_OpenFile(ZM_DeviceHandle, const char*, uint32_t, ZM_FileHandle*) { return ZM_ERROR_UNKNOWN; }
ZM_API ZM_StatusTypeDef ZM_CloseFile(ZM_DeviceHandle, ZM_FileHandle) { return ZM_ERROR_UNKNOWN; }
ZM_API ZM_StatusTypeDef ZM_CopyFile(ZM_DeviceHandle, const char*, const char*) { return ZM_ERROR_UNKNOWN; }
ZM_API ZM_StatusTypeDef ZM_MoveFile(ZM_DeviceHandle, const char*, const char*) { return ZM_ERROR_UNKNOWN; }
ZM_API ZM_StatusTypeDef ZM_RemoveFile(ZM_DeviceHandle, const char*) { return ZM_ERROR_UNKNOWN; }
ZM_API ZM_StatusTypeDef ZM_MakeDirectory(ZM_DeviceHandle, const char*) { return ZM_ERROR_UNKNOWN; }
ZM_API ZM_StatusTypeDef ZM_GetFileInfo(ZM_DeviceHandle, const char*, ZM_FileInfoTypeDef*) { return ZM_ERROR_UNKNOWN; }
ZM_API ZM_StatusTypeDef ZM_LinkDiskImage(ZM_DeviceHandle, const char*) { return ZM_ERROR_UNKNOWN; }
// These calls always return ZM_ERROR_OK and write nothing to any output.
ZM_API ZM_StatusTypeDef ZM_GetVolumeInfo(ZM_DeviceHandle, ZM_VolumeInfoTypeDef*) { return ZM_ERROR_OK; }
ZM_API ZM_StatusTypeDef ZM_OpenDiskImage(ZM_DeviceHandle, const char*) { return ZM_ERROR_OK; }
ZM_API ZM_StatusTypeDef ZM_LoadDefaultControl(ZM_DeviceHandle) { return ZM_ERROR_OK; }
ZM_API ZM_StatusTypeDef ZM_SaveDefaultControl(ZM_DeviceHandle) { return ZM_ERROR_OK; }
ZM_API ZM_StatusTypeDef ZM_ClearDefaultControl(ZM_DeviceHandle) { return ZM_ERROR_OK; }

} // extern "C"
