// USB transport: control requests, device open/close, the event thread with
// the IN transfer, and the write thread with its pacing.
#include "zmapi/device.h"
#include "zmapi/trace.h"

#include "platform/clock.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>

namespace zm {

Globals& g() {
    // Never destroyed: device threads may still run during process exit.
    static Globals* globals = new Globals;
    return *globals;
}

Device::Device() {
    for (int i = 0; i < kSlotCount; ++i) {
        slots[i].index = i;
        slots[i].device = this;
    }
}

// ---- Handles ---------------------------------------------------------------

ChannelRef acquire(ZM_ChannelHandle handle, const char* api, ZM_StatusTypeDef* status) {
    ChannelRef ref;
    if (!g().initialized.load(std::memory_order_acquire)) {
        *status = ZM_ERROR_INITIALIZE;
        return ref;
    }
    if (handle != nullptr) {
        std::lock_guard<std::mutex> lock(g().handle_lock);
        auto it = g().handles.find(handle);
        if (it != g().handles.end()) {
            auto* ch = static_cast<Channel*>(handle);
            if (ch->magic.load(std::memory_order_acquire) == ZM_CHANNEL_MAGIC) {
                ref.ch = ch;
                ref.dev = it->second;
                *status = ZM_ERROR_OK;
                return ref;
            }
        }
    }
    trace(kTraceError, "Invalid channel handle %p detected on API call: %s\n", handle, api);
    *status = ZM_ERROR_ILLPARAMVAL;
    return ref;
}

void register_handle(Channel* ch, const std::shared_ptr<Device>& dev) {
    std::lock_guard<std::mutex> lock(g().handle_lock);
    g().handles[ch] = dev;
}

void unregister_handle(Channel* ch) {
    std::shared_ptr<Device> keep;  // released outside the lock
    std::lock_guard<std::mutex> lock(g().handle_lock);
    auto it = g().handles.find(ch);
    if (it != g().handles.end()) {
        keep = std::move(it->second);
        g().handles.erase(it);
    }
}

// ---- Control requests -----------------------------------------------------

static bool is_in_code(uint8_t code) { return (code >= 0xD0 && code <= 0xDF) || (code >= 0xF1 && code <= 0xFA); }

static ZM_StatusTypeDef virtual_control(Channel* ch, uint8_t code, uint16_t value, void* data, uint16_t length) {
    auto answer = [&](const void* src, size_t n) {
        if (data == nullptr || length == 0) return;
        std::memset(data, 0, length);
        std::memcpy(data, src, std::min<size_t>(n, length));
    };
    const uint32_t zero = 0;
    if (code >= 0xD0 && code <= 0xDF) {
        uint32_t word = 0;
        switch (code) {
        case 0xD0: word = ch->mode; answer(&word, 4); break;
        case 0xD2: answer(&ch->bitrate, sizeof ch->bitrate); break;
        case 0xD3: word = ch->termination; answer(&word, 4); break;
        case 0xD8:
            if (value < ZM_MAX_FILTERS) answer(&ch->filters[value], sizeof(ZM_RxFilterTypeDef));
            else answer(&zero, 4);
            break;
        default: answer(&zero, 4); break;
        }
    } else if (code >= 0xF1 && code <= 0xFA) {
        answer(&zero, 4);
    }
    return ZM_ERROR_OK;
}

ZM_StatusTypeDef control(Channel* ch, uint8_t code, uint16_t value, uint16_t index, void* data, uint16_t length) {
    Device* dev = ch->device;
    if (code == 0xFC) {
        ch->notify_threshold.store(static_cast<int16_t>(value));
        return ZM_ERROR_OK;
    }
    if (ch->is_virtual()) return virtual_control(ch, code, value, data, length);
    if (!dev->has_transport()) return ZM_ERROR_NODRIVER;
    if (code == 0xF4 && value >= 64 && value <= 127 && dev->transport == Transport::Usb && dev->fw() < kFw2_4_11) {
        if (data && length) std::memset(data, 0, length);
        trace(kTraceWarning, "Unsupported CTRL request is dropped: cmd=%02x, value=%d, fwver=%08x.\n", code, value,
              dev->fw());
        return ZM_ERROR_ILLHW;
    }
    if (dev->transport == Transport::Udp) return udp_control(ch, code, value, index, data, length);
    const bool in = is_in_code(code);
    int rc;
    {
        std::lock_guard<std::recursive_mutex> lock(g().control_lock);
        if (dev->id.usb == nullptr) return ZM_ERROR_NODRIVER;  // closed meanwhile
        rc = libusb_control_transfer(dev->id.usb, in ? 0xC0 : 0x40, code, value, index,
                                     static_cast<unsigned char*>(data), length, 1000);
    }
    if (rc < 0) {
        trace(kTraceError, "CTRL ERROR: code=%d, msg=%s.\n", code, libusb_error_name(rc));
        return ZM_ERROR_ILLOPERATION;
    }
    if ((code == 0xC2 || code == 0xD2) && rc < length) {
        trace(kTraceError, "CTRL ERROR: short transfer, expected=%d, actual=%d.\n", length, rc);
        return ZM_ERROR_ILLDATA;
    }
    return ZM_ERROR_OK;
}

int64_t statistic(Channel* ch, uint16_t id) {
    uint32_t value = 0;
    if (control(ch, 0xF4, id, ch->info.port, &value, 4) != ZM_ERROR_OK) return -1;
    return value;
}

// ---- Pacing ---------------------------------------------------------------

Pacing pacing_for(uint16_t pid, bool udp, int32_t override_bytes) {
    if (override_bytes > 0) return {override_bytes, override_bytes / 2};
    if (udp) return {65536, 1280};
    const unsigned kind = pid & 0xF, count = (pid >> 4) & 0xF, family = pid >> 12;
    if (kind == 3) return {24000, 12000};
    if (family == 5) return {2048, 256};
    if (count == 1) return kind == 1 ? Pacing{256, 128} : Pacing{2048, 256};
    if (pid & 0x80) return {4096, 512};
    return {20480, 512};
}

// ---- IN transfer and event thread -------------------------------------------

static void LIBUSB_CALL in_complete(libusb_transfer* t) {
    Device* dev = static_cast<Device*>(t->user_data);
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        if (dev->running.load(std::memory_order_acquire) && t->actual_length > 0)
            parse_in_stream(dev, t->buffer, static_cast<uint32_t>(t->actual_length));
        break;
    case LIBUSB_TRANSFER_CANCELLED: break;
    case LIBUSB_TRANSFER_ERROR: trace(kTraceError, "LIBUSB_TRANSFER_ERROR\n"); break;
    case LIBUSB_TRANSFER_TIMED_OUT: trace(kTraceError, "LIBUSB_TRANSFER_TIMED_OUT\n"); break;
    case LIBUSB_TRANSFER_STALL: trace(kTraceError, "LIBUSB_TRANSFER_STALL\n"); break;
    case LIBUSB_TRANSFER_NO_DEVICE: trace(kTraceError, "LIBUSB_TRANSFER_NO_DEVICE\n"); break;
    case LIBUSB_TRANSFER_OVERFLOW: trace(kTraceError, "LIBUSB_TRANSFER_OVERFLOW\n"); break;
    default: trace(kTraceError, "Unknow XFER status: %04x(%d).\n", t->status, t->status); break;
    }
    if (dev->running.load(std::memory_order_acquire)) {
        if (libusb_submit_transfer(t) == 0) return;
        trace(kTraceError, "fail to re-submit transfer.\n");
    }
    // Last touch of the transfer: close_device may free it from now on.
    dev->in_pending.store(false, std::memory_order_release);
}

static void event_loop(Device* dev) {
    // Sequentially consistent with close's store of `running` and load of
    // this flag: either close sees the thread started (and interrupts it),
    // or the thread sees `running` cleared (and never waits).
    dev->event_thread_started.store(true);
    dev->event_thread_up.set();
    // Cleared on the way out: close interrupts event handling until then.
    struct Done {
        Device* d;
        ~Done() {
            d->event_thread_started.store(false);
            d->event_thread_down.set();
        }
    } done{dev};
    while (dev->running.load()) {
        timeval tv{0, 250000};
        int rc = libusb_handle_events_timeout_completed(dev->ctx, &tv, nullptr);
        if (rc < 0) {
            trace(kTraceError, "Failed to handle USB event, error=%d.\n", rc);
            platform::sleep_ms(1);
        }
    }
}

// ---- Write thread -------------------------------------------------------------

// True when pacing held queued records back (they are retried shortly).
static bool send_blocks(Device* dev, Channel* ch, const Pacing& pacing, std::vector<uint8_t>& block) {
    const bool self_paced = dev->fw() >= kFw2_6;
    while (dev->running.load(std::memory_order_acquire)) {
        int64_t in_flight = ch->txb.load() - ch->tefb.load();
        if (in_flight > 4LL * pacing.max_in_flight || dev->transport == Transport::Udp) in_flight = 0;
        if (!self_paced && in_flight + pacing.batch > pacing.max_in_flight) return true;
        int32_t n = 0;
        {
            std::lock_guard<std::mutex> lock(g().queue_lock);
            uint8_t* p = Q_BeginReadMem(&ch->tx, pacing.batch, &n);
            if (p == nullptr) return false;
            block.assign(p, p + n);
            Q_EndRead(&ch->tx);
            ch->sending.store(true, std::memory_order_release);
        }
        if (n < 16) {
            ch->sending.store(false, std::memory_order_release);
            trace(kTraceWarning, "TX block of %d bytes dropped.\n", n);
            continue;
        }
        const bool no_tef = ch->no_tx_events();
        ch->txb += n;
        if (no_tef) ch->tefb += n;
        if (ch->is_virtual()) {
            loop_virtual(dev, block.data(), n);
            ch->sending.store(false, std::memory_order_release);
            continue;
        }
        if (dev->transport == Transport::Udp) {
            if (!udp_send_block(dev, block.data(), n)) {
                ch->txb -= n;
                if (no_tef) ch->tefb -= n;
            }
            ch->sending.store(false, std::memory_order_release);
            continue;
        }
        // A device whose buffer is full takes part of a block (the transfer
        // times out with the rest unsent); the rest is sent again rather
        // than dropped, as long as the device keeps taking bytes.
        int sent = 0, rc = 0, stalled = 0;
        bool halt_cleared = false;
        while (sent < n && dev->running.load(std::memory_order_acquire)) {
            int actual = 0;
            rc = libusb_bulk_transfer(dev->id.usb, 0x01, block.data() + sent, n - sent, &actual, 1000);
            if (actual > 0) sent += actual;
            if (rc == 0) {
                if (actual <= 0) break;
                continue;
            }
            // A stalled endpoint stays halted until the host clears it: every
            // later block would be lost while each write reports success.
            // The device took nothing of the stalled transfer, so the rest of
            // the block goes again once.
            if (rc == LIBUSB_ERROR_PIPE && !halt_cleared) {
                halt_cleared = true;
                const int cr = libusb_clear_halt(dev->id.usb, 0x01);
                trace(kTraceWarning, "TX endpoint halted; clear halt: %s.\n", libusb_error_name(cr));
                if (cr == 0) continue;
            }
            if (rc != LIBUSB_ERROR_TIMEOUT) break;
            if (actual > 0) stalled = 0;
            else if (++stalled >= 3) break;  // nothing taken for three seconds
        }
        if (sent != n) {
            ch->txb -= n - sent;
            if (no_tef) ch->tefb -= n - sent;
            trace(kTraceError, "TX ERROR: code=%d, msg=%s, nbytes=%d, actual=%d.\n", rc, libusb_error_name(rc), n,
                  sent);
        }
        ch->sending.store(false, std::memory_order_release);
    }
    return false;
}

void write_loop(Device* dev) {
    dev->write_thread_started.store(true);
    std::vector<uint8_t> block;
    size_t next = 0;
    bool held = false;
    while (dev->running.load(std::memory_order_acquire)) {
        // Re-read each round: the first open of a high-speed device sets the
        // override from the device's buffer size after this thread started.
        const Pacing pacing =
            pacing_for(dev->id.pid, dev->transport == Transport::Udp, dev->pacing_override.load());
        platform::AutoEvent* events[kSlotCount + 1];
        Channel* owners[kSlotCount];
        size_t n = 0;
        // Round-robin polling is only needed while pacing holds records back
        // or a channel batches without signalling; otherwise the thread
        // sleeps until a write, an open or the close wakes it.
        bool poll = held;
        for (auto& slot : dev->slots) {
            if (slot.opened.load(std::memory_order_acquire) && slot.tx_event) {
                events[n] = slot.tx_event.get();
                owners[n++] = &slot;
                if (slot.notify_threshold.load(std::memory_order_relaxed) > 0) poll = true;
            }
        }
        if (n == 0) {
            // Only between a device's start and its first open, or during
            // close, both of which wake it.
            dev->write_wake.wait(1);
            continue;
        }
        events[n] = &dev->write_wake;
        int r = platform::wait_any(events, n + 1, poll ? 1 : 100);
        if (r == static_cast<int>(n)) {
            held = false;
            continue;   // the set of open channels changed, or the device closes
        }
        Channel* chosen = r >= 0 ? owners[r] : owners[next++ % n];
        held = send_blocks(dev, chosen, pacing, block);
    }
}

// ---- Device open and close ----------------------------------------------------

std::shared_ptr<Device> open_usb_device(const ZM_ChannelInfoTypeDef* info, ZM_StatusTypeDef* status) {
    *status = ZM_ERROR_NODRIVER;
    libusb_context* ctx = g().usb;
    if (ctx == nullptr) return nullptr;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) return nullptr;
    libusb_device_handle* handle = nullptr;
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
        if (desc.idVendor != info->vid || desc.idProduct != info->pid) continue;
        libusb_device_handle* h = nullptr;
        if (libusb_open(list[i], &h) != 0) continue;
        unsigned char serial[14] = {};
        int n = libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, serial, 13);
        char uid[12] = {};
        if (n > 0) std::memcpy(uid, serial, static_cast<size_t>(std::min(n, 12)));
        if (n > 0 && std::memcmp(uid, info->uid, sizeof uid) == 0) {
            handle = h;
            found = list[i];
        } else {
            libusb_close(h);
        }
    }
    uint8_t bus = found ? libusb_get_bus_number(found) : 0;
    uint8_t address = found ? libusb_get_device_address(found) : 0;
    libusb_free_device_list(list, 1);
    if (handle == nullptr) return nullptr;

    // Claim before anything goes to the device: when another process holds
    // the interface, reconfiguring the device behind its back is wrong.
    if (libusb_kernel_driver_active(handle, 0) == 1) {
        trace(kTraceVerbose, "Detach other active driver(s).\n");
        libusb_detach_kernel_driver(handle, 0);
    }
    if (libusb_claim_interface(handle, 0) != 0) {
        trace(kTraceError, "Fail to libusb_claim_interface\n");
        libusb_close(handle);
        *status = ZM_ERROR_HWINUSE;
        return nullptr;
    }
    auto dev = std::make_shared<Device>();
    dev->id.version = info->version;
    std::memcpy(dev->id.uid, info->uid, sizeof dev->id.uid);
    std::memcpy(dev->id.sn, info->sn, sizeof dev->id.sn);
    dev->id.vid = info->vid;
    dev->id.pid = info->pid;
    dev->id.usb = handle;
    dev->ctx = ctx;
    dev->bus = bus;
    dev->address = address;
    dev->interface_claimed = true;
    dev->running.store(true);
    *status = ZM_ERROR_OK;
    return dev;
}

bool start_device(Device* dev) {
    if (dev->transport != Transport::Usb || dev->id.usb == nullptr) return false;
    const int prio = device_thread_priority();
    dev->event_thread.start([dev] { event_loop(dev); }, prio, "zm-usb-event");
    dev->write_thread.start([dev] { write_loop(dev); }, prio, "zm-usb-write");
    dev->in_buf = std::make_unique_for_overwrite<uint8_t[]>(kInBufferBytes);
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t != nullptr) {
        libusb_fill_bulk_transfer(t, dev->id.usb, 0x81, dev->in_buf.get(), kInBufferBytes, in_complete, dev, 0);
        dev->in_pending.store(true);
        if (libusb_submit_transfer(t) != 0) {
            trace(kTraceError, "fail to re-submit transfer\n");
            dev->in_pending.store(false);
            libusb_free_transfer(t);
            t = nullptr;
        }
    }
    dev->in_transfer = t;
    dev->event_thread_up.wait(2000);
    return true;
}

void close_device(Device* dev) {
    if (dev->transport == Transport::Udp) {
        close_udp_device(dev);
        return;
    }
    dev->running.store(false);
    dev->write_wake.set();
    // The cancellation's completion wakes the event thread, which then sees
    // `running` cleared and ends; the interrupt covers a thread waiting with
    // no transfer pending. Nobody sits out an event-handling slice.
    if (dev->in_transfer != nullptr && dev->in_pending.load(std::memory_order_acquire))
        libusb_cancel_transfer(dev->in_transfer);
    // Every open device has an event thread on the one context: another
    // device's thread may take an interrupt (or the cancellation) meant for
    // this one, so keep interrupting until this thread has ended.
    const int64_t stop_by = platform::monotonic_ms() + 2000;
    while (dev->event_thread_started.load() && platform::monotonic_ms() < stop_by) {
        libusb_interrupt_event_handler(dev->ctx);
        if (dev->event_thread_down.wait(1)) break;
    }
    dev->write_thread.join();
    dev->event_thread.join();
    if (dev->in_transfer != nullptr) {
        // The transfer belongs to libusb until its cancellation completed; if
        // the event thread ended before it arrived, handle events here.
        const int64_t deadline = platform::monotonic_ms() + 2000;
        while (dev->in_pending.load(std::memory_order_acquire) && platform::monotonic_ms() < deadline) {
            timeval tv{0, 20000};
            libusb_handle_events_timeout_completed(dev->ctx, &tv, nullptr);
        }
        if (!dev->in_pending.load(std::memory_order_acquire)) libusb_free_transfer(dev->in_transfer);
        else trace(kTraceError, "IN transfer did not complete its cancellation; left to libusb.\n");
        dev->in_transfer = nullptr;
    }
    if (dev->id.usb != nullptr) {
        // Release is a synchronous request: the interface is free for the
        // next claimer when it returns.
        if (dev->interface_claimed) {
            libusb_release_interface(dev->id.usb, 0);
            dev->interface_claimed = false;
        }
        std::lock_guard<std::recursive_mutex> lock(g().control_lock);
        libusb_close(dev->id.usb);
        dev->id.usb = nullptr;
    }
}

} // namespace zm

using namespace zm;

extern "C" ZM_API ZM_StatusTypeDef ZM_WriteNoBuffer(ZM_ChannelHandle handle, const void* bytes, int32_t length) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_WriteNoBuffer", &st);
    if (!ref) return st;
    if (bytes == nullptr || length < 0) return ZM_ERROR_ILLPARAMVAL;
    if (ref.dev->transport != Transport::Usb || ref.dev->id.usb == nullptr) return ZM_ERROR_NODRIVER;
    int actual = 0;
    int rc = libusb_bulk_transfer(ref.dev->id.usb, 0x01,
                                  static_cast<unsigned char*>(const_cast<void*>(bytes)), length, &actual, 1000);
    if (rc != 0 || actual < length) return ZM_ERROR_BUSTIMEOUT;
    return ZM_ERROR_OK;
}
