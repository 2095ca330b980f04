// Frame read and write paths, transmit-event listeners, notifications and
// timestamp mapping.
#include "zmapi/device.h"
#include "zmapi/trace.h"

#include "platform/clock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zm {

namespace {

// Per-channel listener limit: when get_listener finds the map at this size, it runs
// cleanup_listeners before it adds another listener.
constexpr size_t kMaxListeners = 64;
// cleanup_listeners removes idle listeners until the map is back down to this size. A full map of
// 64 with at least 32 idle entries ends at 32.
constexpr size_t kListenerTarget = 32;
// A listener counts as idle once more than this many microseconds have passed since its
// last_use_us, or when it was never stamped (0).
constexpr uint64_t kListenerIdleUs = 999999;

// Reads four bytes in host byte order. memcpy keeps the read valid at any alignment, which a
// pointer cast would not.
inline uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Wall-clock microseconds stamped into last_use_us. Listener code compares these stamps only by
// difference with a later call.
uint64_t now_us() { return static_cast<uint64_t>(platform::realtime_us()); }

// Removes idle listeners oldest first until the map is back to the target.
void cleanup_listeners(Channel* ch) {
    const uint64_t now = now_us();
    trace(kTraceVerbose, "ZMAPI_TefCleanup: START cleanup, current count=%zu, max=%zu, target=%zu\n",
          ch->listeners.size(), kMaxListeners, kListenerTarget);
    // Only listeners not blocked in wait_tef (waiting false) can become candidates, so a thread in
    // the middle of a wait never loses its listener here.
    std::vector<std::pair<uint64_t, std::thread::id>> candidates;
    for (auto& [tid, l] : ch->listeners)
        if (!l->waiting && (l->last_use_us == 0 || now - l->last_use_us > kListenerIdleUs))
            candidates.emplace_back(l->last_use_us, tid);
    // Sorting ascending by last_use_us puts never-stamped listeners (0) first, then the oldest
    // ones.
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // need is only traced. The loop below stops on the live map size instead, so fewer candidates
    // than need leaves the map above kListenerTarget.
    size_t need = ch->listeners.size() > kListenerTarget ? ch->listeners.size() - kListenerTarget : 0;
    trace(kTraceVerbose, "ZMAPI_TefCleanup: candidates=%zu, need_to_remove=%zu\n", candidates.size(), need);
    size_t removed = 0;
    for (auto& [ts, tid] : candidates) {
        // Example: 64 listeners with 40 idle candidates means 32 are removed and the 8 most
        // recently used candidates stay.
        if (ch->listeners.size() <= kListenerTarget) break;
        auto it = ch->listeners.find(tid);
        trace(kTraceVerbose, "ZMAPI_TefCleanup: REMOVE listener, threadid=%ld, seqid=%d, last_ts=%llu\n",
              static_cast<long>(std::hash<std::thread::id>{}(tid)), it->second->seq,
              static_cast<unsigned long long>(ts));
        // The event is set before the erase so that anything still waiting on this listener
        // through its own shared_ptr wakes. The erase drops only the map's reference. The owning
        // thread's next wait_tef no longer finds it and returns ZM_ERROR_ILLOPERATION.
        it->second->event.set();
        ch->listeners.erase(it);
        ++removed;
    }
    trace(kTraceVerbose, "ZMAPI_TefCleanup: END cleanup, removed=%zu, new count=%zu\n", removed, ch->listeners.size());
}

} // namespace

// The calling thread's listener on `ch` (created on first use), or null when
// no sequence tag is free. Tags 64-127 are never handed out; a LIN channel
// carries 7 bits, so it only gets tags that fit. A remote channel never
// hands out tag 0: the gateway reads tag 0 as a frame nobody waits for.
std::shared_ptr<Listener> get_listener(Channel* ch) {
    // tef_lock guards the listeners map, seq_counter and each listener's timestamps, waiting and
    // last_use_us.
    std::lock_guard<std::mutex> lock(g().tef_lock);
    const auto tid = std::this_thread::get_id();
    auto it = ch->listeners.find(tid);
    // Reuse path: the thread keeps its tag. Queued timestamps and any pending signal from an
    // earlier write are dropped so they cannot be taken as this write's confirmation.
    if (it != ch->listeners.end()) {
        it->second->timestamps.clear();
        it->second->event.reset();
        return it->second;
    }
    // Cleanup runs only at the limit. If too few listeners are idle, the map grows past
    // kMaxListeners rather than refusing the caller.
    if (ch->listeners.size() >= kMaxListeners) cleanup_listeners(ch);
    const bool lin = ch->is_lin();
    const bool remote = (ch->info.cap & ZM_CAP_REMOTE) != 0;
    // 256 attempts step through each 8-bit value once, so a free tag is found whenever one exists.
    // cand keeps only the low 8 bits, so the counter wraps from 255 to 0.
    for (int attempt = 0; attempt < 256; ++attempt) {
        const uint8_t cand = ch->seq_counter++;
        if (cand >= 64 && cand <= 127) continue;
        if (remote && cand == 0) continue;
        // Together with the check above, a LIN channel only gets 0-63. A remote non-LIN channel
        // gets 1-63 and 128-255.
        if (lin && cand > 127) continue;
        bool used = false;
        // No two listeners on a channel may share a tag, because wait_tef accepts a tag only when
        // it is the calling thread's listener's seq.
        for (auto& [t, l] : ch->listeners)
            if (l->seq == cand) used = true;
        if (used) continue;
        auto l = std::make_shared<Listener>();
        l->seq = cand;
        // Counted as used now: a fresh listener must not be cleaned up
        // between its registration and its first wait.
        l->last_use_us = now_us();
        ch->listeners.emplace(tid, l);
        return l;
    }
    // Every candidate was excluded or taken. write_one and write_many report this as
    // ZM_ERROR_RESOURCE.
    return nullptr;
}

// Waits for one transmit event of the calling thread's listener.
ZM_StatusTypeDef wait_tef(Channel* ch, uint8_t tag, int32_t timeout_ms, uint32_t* ts) {
    std::shared_ptr<Listener> l;
    {
        std::lock_guard<std::mutex> lock(g().tef_lock);
        auto it = ch->listeners.find(std::this_thread::get_id());
        // The tag must belong to this thread's current listener. A listener removed by cleanup or
        // close makes the call fail without waiting.
        if (it == ch->listeners.end() || it->second->seq != tag) return ZM_ERROR_ILLOPERATION;
        l = it->second;
        // Fast path: a confirmation is already queued. try_consume takes back the signal that came
        // with it, so a later wait does not return at once for a timestamp already taken.
        if (!l->timestamps.empty()) {
            *ts = l->timestamps.front();
            l->timestamps.pop_front();
            l->event.try_consume();
            l->last_use_us = now_us();
            return ZM_ERROR_OK;
        }
        // waiting keeps cleanup_listeners from removing this listener while tef_lock is released
        // for the wait.
        l->waiting = true;
    }
    // The wait runs without tef_lock so the confirmation side can push timestamps. Any negative
    // timeout becomes -1, no limit.
    const bool signalled = l->event.wait(timeout_ms < 0 ? -1 : timeout_ms);
    // The queue is checked before the signal result, so a timestamp that arrived just as the wait
    // timed out still counts as success.
    std::lock_guard<std::mutex> lock(g().tef_lock);
    l->waiting = false;
    if (!l->timestamps.empty()) {
        *ts = l->timestamps.front();
        l->timestamps.pop_front();
        l->last_use_us = now_us();
        return ZM_ERROR_OK;
    }
    // No timestamp and no signal: the timeout ran out.
    if (!signalled) return ZM_ERROR_BUSTIMEOUT;
    // Woken without a confirmation: the listener was dropped (close, reset,
    // cancel). Not a success.
    return ZM_ERROR_ILLOPERATION;
}

namespace {

// Bytes a record occupies in the TX queue's payload.
uint16_t tx_payload_size(const ZM_DataTypeDef* rec, bool ptp) {
    // CAN records take their size from the DLC. Other types round len up to a multiple of 4, so
    // len 13 gives 16.
    uint32_t size;
    if ((rec->type & ZM_DATA_TYPE_MASK) == ZM_DATA_TYPE_CAN) size = ZM_CanMessageSize(rec->payload.can.ctrl.tx.DLC);
    else size = (rec->len + 3u) & ~3u;
    // CAN payloads are capped at 72 bytes before any trailer is added.
    if (size > 72 && (rec->type & ZM_DATA_TYPE_MASK) == ZM_DATA_TYPE_CAN) size = 72;
    // In PTP mode the slot also holds a trailer after the message.
    if (ptp) size += ZM_TRAILER_SIZE;
    // The final clamp to ZM_PAYLOAD_MAX can cut the trailer off a record that is already near the
    // maximum.
    return static_cast<uint16_t>(std::min<uint32_t>(size, ZM_PAYLOAD_MAX));
}

// Queues one record for transmission; the caller holds no queue lock.
ZM_StatusTypeDef enqueue(Channel* ch, Channel* qch, const ZM_DataTypeDef* rec, int tag) {
    const bool ptp = ch->ptp_mode.load() != 0;
    const uint16_t size = tx_payload_size(rec, ptp);
    // Bytes taken from the caller: at most len, ZM_PAYLOAD_MAX and the slot size. The rest of the
    // slot is zero-filled. Example: a non-CAN len of 13 gives size 16 and copy 13, followed by 3
    // zero bytes.
    const uint16_t copy = std::min<uint16_t>(std::min<uint16_t>(rec->len, ZM_PAYLOAD_MAX), size);
    const unsigned port = ch->info.port;
    {
        // queue_lock spans Q_BeginWrite to Q_EndWrite so no other writer or reader touches the
        // queue while the record is half built.
        std::lock_guard<std::mutex> lock(g().queue_lock);
        uint8_t* dst = Q_BeginWrite(&qch->tx, ZM_HEADER_SIZE + size);
        // A full queue leaves nothing written and the counters unchanged.
        if (dst == nullptr) return ZM_ERROR_QXMTFULL;
        std::memcpy(dst + ZM_HEADER_SIZE, &rec->payload, copy);
        std::memset(dst + ZM_HEADER_SIZE + copy, 0, size - copy);
        // Byte 0 holds the low type nibble, 0x10 for PTP, and port/16 in bits 5-7. Byte 1 holds
        // schn in the high nibble and port%16 in the low one. Port 21 puts 1 in byte 0's top bits
        // and 5 in byte 1's low nibble.
        dst[0] = static_cast<uint8_t>((rec->type & 0x0F) | (ptp ? 0x10 : 0) | ((port / 16) << 5));
        dst[1] = static_cast<uint8_t>((rec->schn << 4) | (port % 16));
        // Bytes 2-3 hold the payload size low byte first. rec_len reads it back the same way.
        dst[2] = static_cast<uint8_t>(size & 0xFF);
        dst[3] = static_cast<uint8_t>(size >> 8);
        std::memcpy(dst + 4, &rec->timestamp, 4);
        // tag -1 means no confirmation is wanted, and the frame keeps whatever sequence bits the
        // caller supplied.
        if (tag >= 0) {
            const unsigned kind = rec->type & ZM_DATA_TYPE_MASK;
            if (kind == ZM_DATA_TYPE_CAN) {
                // CAN: only the SEQ field of the control word at offset 12 is replaced by the tag;
                // all other control bits stay.
                uint32_t ctrl = rd32(dst + 12);
                ctrl = (ctrl & ~ZM_CAN_CTRL_SEQ_MASK) | (static_cast<uint32_t>(tag) << ZM_CAN_CTRL_SEQ_SHIFT);
                std::memcpy(dst + 12, &ctrl, 4);
            } else if (kind == ZM_DATA_TYPE_LIN) {
                // LIN: the tag's low 7 bits go into bits 1-7 of byte 13 and bit 0 is kept. This is
                // why get_listener gives LIN channels only 7-bit tags.
                dst[8 + 5] = static_cast<uint8_t>((dst[8 + 5] & 1) | ((tag & 0x7F) << 1));
            }
        }
        Q_EndWrite(&qch->tx);
    }
    // The counters are updated after the lock is released. Relaxed order is enough because they
    // are plain totals. Byte totals include the header.
    ch->tx_records.fetch_add(1, std::memory_order_relaxed);
    ch->tx_bytes.fetch_add(ZM_HEADER_SIZE + size, std::memory_order_relaxed);
    ch->device->tx_records.fetch_add(1, std::memory_order_relaxed);
    ch->device->tx_bytes.fetch_add(ZM_HEADER_SIZE + size, std::memory_order_relaxed);
    return ZM_ERROR_OK;
}

void kick_writer(Channel* qch) {
    // The writer is woken only when the slot's notify threshold is zero or below and a tx event
    // exists. With a positive threshold, nothing is signalled here.
    if (qch->notify_threshold.load(std::memory_order_relaxed) <= 0 && qch->tx_event) qch->tx_event->set();
}

ZM_StatusTypeDef write_checks(const ChannelRef& ref, const void* data, ZM_StatusTypeDef st) {
    // A failed acquire returns the status acquire wrote. The checks run in a fixed order: handle,
    // data pointer, transport (virtual channels need none), then active.
    if (!ref) return st;
    if (data == nullptr) return ZM_ERROR_ILLPARAMVAL;
    if (!ref.dev->has_transport() && !ref.ch->is_virtual()) return ZM_ERROR_NODRIVER;
    if (!ref.ch->active.load(std::memory_order_acquire)) return ZM_ERROR_BUSOFF;
    return ZM_ERROR_OK;
}

ZM_StatusTypeDef read_checks(const ChannelRef& ref, const void* out, ZM_StatusTypeDef st) {
    // Same as write_checks without the transport test, because a read only drains the host-side
    // queue.
    if (!ref) return st;
    if (out == nullptr) return ZM_ERROR_ILLPARAMVAL;
    if (!ref.ch->active.load(std::memory_order_acquire)) return ZM_ERROR_BUSOFF;
    return ZM_ERROR_OK;
}

void trace_write_failure(Channel* ch, const ZM_DataTypeDef* rec, ZM_StatusTypeDef st) {
    // Returns before any formatting unless verbose tracing is on, so this costs nothing on a
    // normal failure.
    if (log_level() < kTraceVerbose) return;
    trace(kTraceVerbose, "ZM_Write failed with code %08x, channel %s status:\n", st, ch->info.name);
    const uint8_t* p = rec->payload.data;
    trace(kTraceVerbose, "MSG: id=%x, DLC=%d, SEQ=%d, payload=[%02x %02x %02x %02x %02x %02x %02x %02x]\n",
          rec->payload.can.id.value, rec->payload.can.ctrl.tx.DLC, rec->payload.can.ctrl.tx.SEQ, p[8], p[9], p[10],
          p[11], p[12], p[13], p[14], p[15]);
    trace(kTraceVerbose, "txb=%lld tefb=%lld tef=%llu tx=%llu rx=%llu lost=%llu\n",
          static_cast<long long>(ch->txb.load()), static_cast<long long>(ch->tefb.load()),
          static_cast<unsigned long long>(ch->tef_count.load()), static_cast<unsigned long long>(ch->tx_records.load()),
          static_cast<unsigned long long>(ch->rx_records.load()),
          static_cast<unsigned long long>(ch->rx_lost_bytes.load()));
}

ZM_StatusTypeDef write_one(const ChannelRef& ref, const ZM_DataTypeDef* rec, int32_t timeout, uint32_t* timestamp) {
    Channel* ch = ref.ch;
    // An oversize len is rejected before a listener is taken or anything is queued.
    if (rec->len > ZM_PAYLOAD_MAX) return ZM_ERROR_ILLPARAMVAL;
    // qch owns the tx and rx queues the record goes through. ch keeps the listeners, counters,
    // port and PTP mode.
    Channel* qch = ref.dev->io_slot(ch);
    // The call waits for a confirmation only with a non-zero timeout on a channel that produces
    // transmit events. Otherwise the record is queued with tag -1 and the call returns after the
    // kick.
    const bool wait = timeout != 0 && !ch->no_tx_events();
    std::shared_ptr<Listener> l;
    if (wait) {
        // The listener is taken before the enqueue, so its old timestamps are cleared before this
        // frame could be confirmed.
        l = get_listener(ch);
        if (!l) return ZM_ERROR_RESOURCE;
    }
    ZM_StatusTypeDef st = enqueue(ch, qch, rec, wait ? l->seq : -1);
    if (st != ZM_ERROR_OK) return st;
    kick_writer(qch);
    if (!wait) return ZM_ERROR_OK;
    uint32_t ts = 0;
    st = wait_tef(ch, l->seq, timeout, &ts);
    if (st == ZM_ERROR_OK) {
        if (timestamp) *timestamp = ts;
        return ZM_ERROR_OK;
    }
    // Only a timeout traces and clears the channel buffer. A dropped listener
    // (ZM_ERROR_ILLOPERATION) is returned as is.
    if (st == ZM_ERROR_BUSTIMEOUT) {
        trace_write_failure(ch, rec, st);
        trace(kTraceVerbose, "Clear buffer on write failure.\n");
        clear_buffer(ch);
    }
    return st;
}

// Shared body of the multiple-write calls: queue, then one confirmation per
// record under one deadline.
ZM_StatusTypeDef write_many(const ChannelRef& ref, Channel* qch, int32_t n, int32_t* count, int32_t timeout,
                            uint32_t* timestamps, const std::function<void(int32_t, ZM_DataTypeDef*)>& build,
                            bool hold_tef_lock) {
    Channel* ch = ref.ch;
    const bool wait = timeout != 0 && !ch->no_tx_events();
    std::shared_ptr<Listener> l;
    if (wait) {
        l = get_listener(ch);
        if (!l) return ZM_ERROR_RESOURCE;
    }
    int32_t queued = 0;
    ZM_StatusTypeDef st = ZM_ERROR_OK;
    {
        // When hold_tef_lock is true, tef_lock is held until every record is queued and keeps
        // other tef_lock users out meanwhile. get_listener already ran and wait_tef runs after the
        // block, so neither takes the lock under it.
        std::unique_lock<std::mutex> tef(g().tef_lock, std::defer_lock);
        if (hold_tef_lock) tef.lock();
        ZM_DataTypeDef rec;
        for (; queued < n; ++queued) {
            build(queued, &rec);
            // An oversize record stops the batch. Records already queued stay queued and *count
            // reports how many.
            if (rec.len > ZM_PAYLOAD_MAX) {
                st = ZM_ERROR_ILLPARAMVAL;
                break;
            }
            st = enqueue(ch, qch, &rec, wait ? l->seq : -1);
            if (st != ZM_ERROR_OK) break;
        }
    }
    // The kick comes before the error check, so records queued before a failure are still sent.
    kick_writer(qch);
    if (st != ZM_ERROR_OK) {
        *count = queued;
        return st;
    }
    if (!wait) {
        *count = queued;
        return ZM_ERROR_OK;
    }
    // One deadline covers every confirmation. With timeout 100 and three records, if the first
    // takes 70 ms, the other two share the remaining 30 ms. A negative timeout never uses the
    // deadline.
    const int64_t deadline = platform::monotonic_ms() + timeout;
    for (int32_t i = 0; i < queued; ++i) {
        int32_t left = -1;
        // left is clamped to 0 once the deadline passes, so each remaining wait_tef still takes an
        // already queued timestamp before timing out.
        if (timeout > 0) left = static_cast<int32_t>(std::max<int64_t>(0, deadline - platform::monotonic_ms()));
        uint32_t ts = 0;
        st = wait_tef(ch, l->seq, left, &ts);
        // On failure, *count is the number confirmed, which can be fewer than the number queued.
        if (st != ZM_ERROR_OK) {
            *count = i;
            return st;
        }
        if (timestamps) timestamps[i] = ts;
    }
    *count = queued;
    return ZM_ERROR_OK;
}

void build_can_record(const ZM_CanMessageTypeDef* msg, uint32_t ts, ZM_DataTypeDef* rec) {
    // Only the header is cleared. len is 8 plus the table length for the DLC, and the whole
    // message struct is copied into the payload.
    std::memset(rec, 0, ZM_HEADER_SIZE);
    rec->type = ZM_DATA_TYPE_CAN;
    rec->schn = ZM_HOST_SCHN;
    rec->len = static_cast<uint16_t>(8 + ZM_DLC_LENGTHS[msg->ctrl.tx.DLC]);
    rec->timestamp = ts;
    std::memcpy(&rec->payload.can, msg, sizeof *msg);
}

// Takes the next record of the channel's read queue into `fn`. False when empty.
template <typename Fn>
bool read_next(Channel* qch, Fn&& fn) {
    // queue_lock is held while fn copies, so the record stays valid until Q_EndRead releases it.
    std::lock_guard<std::mutex> lock(g().queue_lock);
    uint8_t* rec = Q_BeginReadMsg(&qch->rx);
    if (rec == nullptr) return false;
    fn(rec);
    Q_EndRead(&qch->rx);
    return true;
}

// Size field from header bytes 2-3, low byte first, matching what enqueue writes.
inline uint16_t rec_len(const uint8_t* rec) { return static_cast<uint16_t>(rec[2] | (rec[3] << 8)); }

void copy_data_record(const uint8_t* rec, ZM_DataTypeDef* out) {
    // Header and payload are copied up to ZM_PAYLOAD_MAX, and the rest of the payload is zeroed so
    // no bytes from an earlier read remain in the caller's struct.
    const uint16_t len = std::min<uint16_t>(rec_len(rec), ZM_PAYLOAD_MAX);
    std::memcpy(out, rec, ZM_HEADER_SIZE + len);
    std::memset(reinterpret_cast<uint8_t*>(out) + ZM_HEADER_SIZE + len, 0, ZM_PAYLOAD_MAX - len);
    const unsigned kind = out->type & ZM_DATA_TYPE_MASK;
    if (kind == ZM_DATA_TYPE_CAN || kind == ZM_DATA_TYPE_LIN) {
        // trailer is 1 when the record is at least the message size plus ZM_TRAILER_SIZE. A LIN
        // message counts as 16 bytes. Other types leave trailer as copied from the record.
        const uint32_t msg = kind == ZM_DATA_TYPE_CAN ? ZM_CanMessageSize(out->payload.can.ctrl.tx.DLC) : 16u;
        out->trailer = rec_len(rec) >= msg + ZM_TRAILER_SIZE ? 1 : 0;
    }
}

void copy_message(const uint8_t* rec, void* out, size_t out_size, int32_t* channel, uint32_t* timestamp) {
    // Only the payload is copied, clamped to out_size, with the remainder zeroed.
    const size_t len = std::min<size_t>(rec_len(rec), out_size);
    std::memcpy(out, rec + ZM_HEADER_SIZE, len);
    std::memset(static_cast<uint8_t*>(out) + len, 0, out_size - len);
    // The channel is rec[0] bits 5-7 times 16 plus rec[1]'s high nibble. For example, rec[0]=0x25
    // and rec[1]=0x30 give 1*16+3 = 19.
    if (channel) *channel = (rec[0] >> 5) * 16 + (rec[1] >> 4);
    if (timestamp) std::memcpy(timestamp, rec + 4, 4);
}

// The multiple-read loop: `take` reads what is queued and returns how many.
template <typename Take>
ZM_StatusTypeDef read_many(Channel* ch, Channel* qch, int32_t n, int32_t* count, int32_t timeout, Take&& take) {
    *count = 0;
    // The deadline matters only for a positive timeout. Zero means one pass, and negative means no
    // limit.
    const int64_t deadline = platform::monotonic_ms() + (timeout > 0 ? timeout : 0);
    for (;;) {
        *count += take(*count, n - *count);
        if (*count >= n) return ZM_ERROR_OK;
        // With timeout 0 a short pass ends at once. *count keeps what was read, with
        // ZM_ERROR_BUSTIMEOUT.
        if (timeout == 0) return ZM_ERROR_BUSTIMEOUT;
        int wait_ms = -1;
        if (timeout > 0) {
            int64_t left = deadline - platform::monotonic_ms();
            if (left <= 0) return ZM_ERROR_BUSTIMEOUT;
            wait_ms = static_cast<int>(left);
        }
        // A wakeup does not promise a record; the loop takes again and re-checks the deadline.
        qch->notify->wait(wait_ms);
        // A channel closed under a waiting reader ends the wait.
        if (!ch->opened.load(std::memory_order_acquire)) return ZM_ERROR_BUSOFF;
    }
}

} // namespace

ZM_StatusTypeDef map_timestamp(Channel* ch, uint32_t ts, uint64_t* host_us) {
    // ts and open_dev_ts are 32-bit device times, counted in microseconds because the result is
    // added to a host microsecond time.
    const int64_t open_host = ch->open_host_us.load();
    const int64_t elapsed = platform::realtime_us() - open_host;
    // rel is the device time since open, modulo 2^32. Only the number of wraps has to be found.
    const int64_t rel = static_cast<uint32_t>(ts - ch->open_dev_ts.load());
    constexpr int64_t kWrap = int64_t{1} << 32;
    // e is elapsed/2^32 rounded toward minus infinity, so a host clock that stepped back (negative
    // elapsed) still gives the nearest wrap count.
    const int64_t e = elapsed >= 0 ? elapsed / kWrap : -((-elapsed + kWrap - 1) / kWrap);
    int64_t best = rel + e * kWrap;
    // Of rel plus e-1, e or e+1 wraps, the value nearest the host's elapsed time wins. With
    // elapsed 2^32+104 and rel 100: e=1, and 4294967396 beats 100 and 8589934692.
    for (int64_t k : {e - 1, e + 1}) {
        const int64_t cand = rel + k * kWrap;
        if (std::llabs(cand - elapsed) < std::llabs(best - elapsed)) best = cand;
    }
    ch->last_rel_us.store(best);
    *host_us = static_cast<uint64_t>(open_host + best);
    return ZM_ERROR_OK;
}

} // namespace zm

using namespace zm;

extern "C" {

// Takes at most one queued record and never blocks. An empty queue gives ZM_ERROR_QRCVEMPTY.
ZM_API ZM_StatusTypeDef ZM_Read(ZM_ChannelHandle handle, ZM_DataTypeDef* data) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_Read", &st);
    if ((st = read_checks(ref, data, st)) != ZM_ERROR_OK) return st;
    Channel* qch = ref.dev->io_slot(ref.ch);
    return read_next(qch, [&](const uint8_t* rec) { copy_data_record(rec, data); }) ? ZM_ERROR_OK
                                                                                    : ZM_ERROR_QRCVEMPTY;
}

ZM_API ZM_StatusTypeDef ZM_ReadCanMessage(ZM_ChannelHandle handle, ZM_CanMessageTypeDef* msg, int32_t* channel,
                                          uint32_t* timestamp) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_ReadCanMessage", &st);
    if ((st = read_checks(ref, msg, st)) != ZM_ERROR_OK) return st;
    Channel* qch = ref.dev->io_slot(ref.ch);
    // Only the payload is copied into msg. The channel and timestamp come from the header and are
    // optional.
    return read_next(qch, [&](const uint8_t* rec) { copy_message(rec, msg, sizeof *msg, channel, timestamp); })
               ? ZM_ERROR_OK
               : ZM_ERROR_QRCVEMPTY;
}

ZM_API ZM_StatusTypeDef ZM_ReadLinMessage(ZM_ChannelHandle handle, ZM_LinMessageTypeDef* msg, int32_t* channel,
                                          uint32_t* timestamp) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_ReadLinMessage", &st);
    if ((st = read_checks(ref, msg, st)) != ZM_ERROR_OK) return st;
    Channel* qch = ref.dev->io_slot(ref.ch);
    return read_next(qch, [&](const uint8_t* rec) { copy_message(rec, msg, sizeof *msg, channel, timestamp); })
               ? ZM_ERROR_OK
               : ZM_ERROR_QRCVEMPTY;
}

ZM_API ZM_StatusTypeDef ZM_ReadMultiple(ZM_ChannelHandle handle, ZM_DataTypeDef* data, int32_t* count,
                                        int32_t timeout) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_ReadMultiple", &st);
    if ((st = read_checks(ref, data, st)) != ZM_ERROR_OK) return st;
    // *count is in and out: the array capacity on entry, the number read on return, including on
    // timeout.
    if (count == nullptr || *count < 0) return ZM_ERROR_ILLPARAMVAL;
    const int32_t n = *count;
    Channel* qch = ref.dev->io_slot(ref.ch);
    // Each take holds queue_lock across a whole burst, so the records it copies are consecutive in
    // the queue.
    return read_many(ref.ch, qch, n, count, timeout, [&](int32_t at, int32_t want) {
        int32_t got = 0;
        std::lock_guard<std::mutex> lock(g().queue_lock);
        while (got < want) {
            uint8_t* rec = Q_BeginReadMsg(&qch->rx);
            if (rec == nullptr) break;
            copy_data_record(rec, &data[at + got]);
            Q_EndRead(&qch->rx);
            ++got;
        }
        return got;
    });
}

ZM_API ZM_StatusTypeDef ZM_ReadMultipleCanMessage(ZM_ChannelHandle handle, ZM_CanMessageTypeDef* msgs,
                                                  int32_t* count, int32_t timeout, int32_t* channels,
                                                  uint32_t* timestamps) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_ReadMultipleCanMessage", &st);
    if ((st = read_checks(ref, msgs, st)) != ZM_ERROR_OK) return st;
    if (count == nullptr || *count < 0) return ZM_ERROR_ILLPARAMVAL;
    const int32_t n = *count;
    Channel* qch = ref.dev->io_slot(ref.ch);
    return read_many(ref.ch, qch, n, count, timeout, [&](int32_t at, int32_t want) {
        int32_t got = 0;
        std::lock_guard<std::mutex> lock(g().queue_lock);
        while (got < want) {
            uint8_t* rec = Q_BeginReadMsg(&qch->rx);
            if (rec == nullptr) break;
            const int32_t i = at + got;
            // The optional channel and timestamp arrays use the same index as msgs.
            copy_message(rec, &msgs[i], sizeof msgs[i], channels ? &channels[i] : nullptr,
                         timestamps ? &timestamps[i] : nullptr);
            Q_EndRead(&qch->rx);
            ++got;
        }
        return got;
    });
}

ZM_API ZM_StatusTypeDef ZM_Write(ZM_ChannelHandle handle, const ZM_DataTypeDef* data, int32_t timeout,
                                 uint32_t* timestamp) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_Write", &st);
    if ((st = write_checks(ref, data, st)) != ZM_ERROR_OK) return st;
    // timeout 0 only queues. Any other value waits for the confirmation, and a negative one waits
    // without limit.
    return write_one(ref, data, timeout, timestamp);
}

ZM_API ZM_StatusTypeDef ZM_WriteCanMessage(ZM_ChannelHandle handle, const ZM_CanMessageTypeDef* msg, int32_t channel,
                                           int32_t timeout, uint32_t* timestamp) {
    (void)channel;
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_WriteCanMessage", &st);
    if ((st = write_checks(ref, msg, st)) != ZM_ERROR_OK) return st;
    ZM_DataTypeDef rec;
    // *timestamp is read as the record's timestamp and, after a confirmed send, overwritten with
    // the confirmation time.
    build_can_record(msg, timestamp ? *timestamp : 0, &rec);
    return write_one(ref, &rec, timeout, timestamp);
}

ZM_API ZM_StatusTypeDef ZM_WriteLinMessage(ZM_ChannelHandle handle, const ZM_LinMessageTypeDef* msg, int32_t channel,
                                           int32_t timeout, uint32_t* timestamp) {
    (void)channel;
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_WriteLinMessage", &st);
    if ((st = write_checks(ref, msg, st)) != ZM_ERROR_OK) return st;
    ZM_DataTypeDef rec;
    std::memset(&rec, 0, sizeof rec);
    rec.type = ZM_DATA_TYPE_LIN;
    rec.schn = ZM_HOST_SCHN;
    // The LIN record length is 8 plus the DLC from ctrl, capped at 8 data bytes.
    rec.len = static_cast<uint16_t>(8 + std::min<unsigned>(msg->ctrl & ZM_LIN_CTRL_DLC_MASK, 8));
    rec.timestamp = timestamp ? *timestamp : 0;
    std::memcpy(&rec.payload.lin, msg, sizeof *msg);
    return write_one(ref, &rec, timeout, timestamp);
}

ZM_API ZM_StatusTypeDef ZM_WriteMultiple(ZM_ChannelHandle handle, const ZM_DataTypeDef* data, int32_t* count,
                                         int32_t timeout, uint32_t* timestamps) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_WriteMultiple", &st);
    if ((st = write_checks(ref, data, st)) != ZM_ERROR_OK) return st;
    if (count == nullptr || *count < 0) return ZM_ERROR_ILLPARAMVAL;
    // Records go through io_slot's queue with tef_lock not held while queueing. Each record is
    // copied whole into the working record.
    return write_many(ref, ref.dev->io_slot(ref.ch), *count, count, timeout, timestamps,
                      [&](int32_t i, ZM_DataTypeDef* rec) { std::memcpy(rec, &data[i], sizeof *rec); }, false);
}

ZM_API ZM_StatusTypeDef ZM_WriteMultipleCanMessage(ZM_ChannelHandle handle, const ZM_CanMessageTypeDef* msgs,
                                                   int32_t* count, int32_t channel, int32_t timeout,
                                                   uint32_t* timestamps) {
    (void)channel;
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_WriteMultipleCanMessage", &st);
    if ((st = write_checks(ref, msgs, st)) != ZM_ERROR_OK) return st;
    if (count == nullptr || *count < 0) return ZM_ERROR_ILLPARAMVAL;
    // The channel's own queue, with the TEF lock held while queueing so that
    // no confirmation is matched before every message is in.
    return write_many(ref, ref.ch, *count, count, timeout, timestamps,
                      [&](int32_t i, ZM_DataTypeDef* rec) { build_can_record(&msgs[i], 0, rec); }, true);
}

ZM_API ZM_StatusTypeDef ZM_GetNotification(ZM_ChannelHandle handle, ZM_NotificationHandle* event) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_GetNotification", &st);
    if (!ref) return st;
    if (event == nullptr) return ZM_ERROR_ILLPARAMVAL;
    *event = ref.dev->io_slot(ref.ch)->notify.get();
    return ZM_ERROR_OK;
}

ZM_API int32_t ZM_WaitForNotifications(const ZM_NotificationHandle* events, int32_t count, int32_t timeout) {
    // Empty or null input fails at once. Otherwise the result is whatever wait_any returns, and
    // any negative timeout means no limit.
    if (events == nullptr || count <= 0) return platform::kWaitFailed;
    return platform::wait_any(reinterpret_cast<platform::AutoEvent* const*>(events), static_cast<size_t>(count),
                              timeout < 0 ? -1 : timeout);
}

ZM_API ZM_StatusTypeDef ZM_MapTimestamp(ZM_ChannelHandle handle, uint32_t timestamp, uint64_t* host_us) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_MapTimestamp", &st);
    if (!ref) return st;
    if (host_us == nullptr) return ZM_ERROR_ILLPARAMVAL;
    // The mapping uses the handle's own channel open times, not io_slot's.
    return map_timestamp(ref.ch, timestamp, host_us);
}

} // extern "C"
