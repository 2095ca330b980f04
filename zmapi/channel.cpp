// Channel slots: set-up, teardown, listeners and buffer clearing.
#include "zmapi/device.h"
#include "zmapi/trace.h"

#include "platform/clock.h"

#include <cstring>

namespace zm {

// Low 32 bits of the monotonic microsecond clock; it wraps after 2^32 µs, about 71.6 minutes.
uint32_t host_clock_us32() { return static_cast<uint32_t>(platform::monotonic_us()); }

// Resets both queues and the txb and tefb counters under the global queue lock, so no other holder
// of that lock sees a half-reset queue.
void reset_queues(Channel* ch) {
    std::lock_guard<std::mutex> lock(g().queue_lock);
    Q_Reset(&ch->rx);
    Q_Reset(&ch->tx);
    ch->txb = 0;
    ch->tefb = 0;
}

// Pairs the device time of opening with the host wall time. A virtual channel uses the host clock
// instead, and a failed device request stores 0, which ZM_OpenEx treats as having no device time.
void refresh_open_time(Channel* ch) {
    uint32_t ts = 0;
    if (ch->is_virtual()) ts = host_clock_us32();
    else if (control(ch, 0xD5, 0, ch->info.port, &ts, 4) != ZM_ERROR_OK) ts = 0;
    ch->open_dev_ts.store(ts);
    ch->open_host_us.store(platform::realtime_us());
    ch->last_rel_us.store(0);
}

// Resets configuration, queues, counters and listeners, and adds one device reference.
// ZM_CHANNEL_MAGIC is stored last with release ordering, so the slot is marked valid only after
// every field is set.
void setup_slot(Device* dev, int index, const ZM_ChannelInfoTypeDef* info) {
    Channel* ch = &dev->slots[index];
    ch->device = dev;
    ch->info = *info;
    ch->mode = 0;
    // 0xFFFF is the same termination value ZM_Close leaves behind.
    ch->termination = 0xFFFF;
    ch->lin_voltage = 0;
    std::memset(&ch->lin_protocol, 0, sizeof ch->lin_protocol);
    std::memset(&ch->bitrate, 0, sizeof ch->bitrate);
    std::memset(ch->filters, 0, sizeof ch->filters);
    std::memset(ch->tasks, 0, sizeof ch->tasks);
    std::memset(ch->routes, 0, sizeof ch->routes);
    ch->notify_threshold = 0;
    ch->ptp_mode = 0;
    // Events and buffers stay with the device record for its whole life, so
    // a thread still waiting on an old handle's event never sees it vanish.
    if (!ch->notify) ch->notify = std::make_unique<platform::AutoEvent>();
    else ch->notify->reset();
    if (!ch->tx_event) ch->tx_event = std::make_unique<platform::AutoEvent>();
    else ch->tx_event->reset();
    // Allocated once, uninitialised, with kQueueSlack bytes beyond the kQueueBytes the queues use.
    if (!ch->rx_buf) ch->rx_buf = std::make_unique_for_overwrite<uint8_t[]>(kQueueBytes + kQueueSlack);
    if (!ch->tx_buf) ch->tx_buf = std::make_unique_for_overwrite<uint8_t[]>(kQueueBytes + kQueueSlack);
    {
        std::lock_guard<std::mutex> lock(g().queue_lock);
        Q_Init(&ch->rx, ch->rx_buf.get(), kQueueBytes);
        Q_Init(&ch->tx, ch->tx_buf.get(), kQueueBytes);
    }
    ch->rx_records = 0;
    ch->rx_bytes = 0;
    ch->rx_lost_bytes = 0;
    ch->tef_count = 0;
    ch->tx_records = 0;
    ch->tx_bytes = 0;
    ch->txb = 0;
    ch->tefb = 0;
    {
        std::lock_guard<std::mutex> lock(g().tef_lock);
        ch->listeners.clear();
        ch->seq_counter = 0;
    }
    refresh_open_time(ch);
    // The shared-slot pointer is set on the first set-up and then kept.
    if (dev->shared == nullptr) dev->shared = &dev->slots[ZM_SHARED_SLOT];
    ++dev->refcount;
    ch->magic.store(ZM_CHANNEL_MAGIC, std::memory_order_release);
}

// Moves all listeners out under tef_lock, empties their timestamps and sets their events, so every
// waiter returns.
void wake_and_drop_listeners(Channel* ch) {
    std::map<std::thread::id, std::shared_ptr<Listener>> dropped;
    {
        std::lock_guard<std::mutex> lock(g().tef_lock);
        dropped.swap(ch->listeners);
        for (auto& [tid, l] : dropped) {
            l->timestamps.clear();
            l->event.set();
        }
    }
    // A waiter holds its own reference; the listener dies with the last one.
    if (!dropped.empty()) platform::sleep_ms(10);
}

// Magic and flags are cleared first, so the slot is already rejected before its handle is
// unregistered and its listeners are woken.
void teardown_slot(Channel* ch) {
    ch->magic.store(0, std::memory_order_release);
    ch->opened.store(false, std::memory_order_release);
    ch->active.store(false, std::memory_order_release);
    unregister_handle(ch);
    wake_and_drop_listeners(ch);
    // Wake readers blocked on this channel; the events live on with the device.
    if (ch->notify) ch->notify->set();
    if (ch->tx_event) ch->tx_event->set();
}

// Waits up to about 100 ms for a send in progress on the channel or its I/O slot to finish, then
// resets both queues. On firmware kFw2_4_12 or later, a non-virtual channel also gets two 0xFE
// device requests.
ZM_StatusTypeDef clear_buffer(Channel* ch) {
    Channel* q = ch->device->io_slot(ch);
    for (int i = 0; i < 100 && (q->sending.load() || ch->sending.load()); ++i) platform::sleep_ms(1);
    reset_queues(ch);
    if (q != ch) reset_queues(q);
    if (ch->device->fw() >= kFw2_4_12 && !ch->is_virtual()) {
        control(ch, 0xFE, 0x1111, ch->info.port, nullptr, 0);
        control(ch, 0xFE, 0x2222, ch->info.port, nullptr, 0);
    }
    return ZM_ERROR_OK;
}

} // namespace zm
