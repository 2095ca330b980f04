// The bulk IN stream: records of all channels, interleaved, possibly split
// across transfers.
#include "zmapi/device.h"
#include "zmapi/trace.h"

#include "platform/clock.h"

#include <cstring>

namespace zm {

namespace {

// Little-endian reads of 16- and 32-bit header fields, at any alignment.
inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Only LIN and CAN records reach channels; every other kind goes to trace_unsupported.
inline bool deliverable_kind(uint8_t type_byte) {
    const unsigned kind = type_byte & ZM_DATA_TYPE_MASK;
    return kind == ZM_DATA_TYPE_LIN || kind == ZM_DATA_TYPE_CAN;
}

// Control-type records are dropped without a message; any other unsupported header is logged with
// its first eight bytes.
void trace_unsupported(const uint8_t* h, uint32_t held) {
    if ((h[0] & 0x0F) == ZM_DATA_TYPE_CTRL) return;
    trace(kTraceError,
          "Unsupported message header (%u bytes) received from USB: [%02x %02x %02x %02x %02x %02x %02x %02x]\n", held,
          h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]);
}

// Moves an incomplete tail to the start of the assembly buffer for the next transfer, replacing
// whatever was held. Callers reach it only after the held record is finished. Bytes beyond
// kInBufferBytes are dropped and counted in assembly_lost.
void keep_rest(Device* dev, const uint8_t* p, uint32_t n) {
    InAssembly& a = dev->assembly;
    uint32_t take = n <= kInBufferBytes ? n : kInBufferBytes;
    if (take < n) {
        dev->assembly_lost += n - take;
        trace(kTraceError, "Device remaining buf overflow, %u bytes lost.\n", n - take);
    }
    std::memmove(a.buf, p, take);
    a.held = take;
}

} // namespace

// Returns false without writing anything when Q_BeginWrite finds no room. All queues share one
// global lock.
bool queue_record(msgq* q, const uint8_t* rec, uint32_t size) {
    std::lock_guard<std::mutex> lock(g().queue_lock);
    uint8_t* dst = Q_BeginWrite(q, static_cast<int32_t>(size));
    if (dst == nullptr) return false;
    std::memcpy(dst, rec, size);
    Q_EndWrite(q);
    return true;
}

// A record that does not fit adds to rx_lost_bytes, yet rx_records and rx_bytes count it as
// received either way.
static void queue_rx(Channel* ch, const uint8_t* rec, uint32_t size) {
    if (!queue_record(&ch->rx, rec, size)) ch->rx_lost_bytes += size;
    ch->rx_records.fetch_add(1, std::memory_order_relaxed);
    ch->rx_bytes.fetch_add(size, std::memory_order_relaxed);
}

// Device clocks drift by parts per million; this covers that and the time
// the timestamp request itself took, many times over.
constexpr int64_t kFenceSlackUs = 1'000'000;

// A fence_from_us of 0 means no fence, so 0 or less is stored as 1 to keep the fence armed. The
// timestamp is stored first and from_us with release, so a reader that acquires from_us also sees
// the matching timestamp.
void arm_fence(Channel* ch, uint32_t device_ts, int64_t from_us) {
    ch->fence_ts.store(device_ts, std::memory_order_relaxed);
    ch->fence_from_us.store(from_us > 0 ? from_us : 1, std::memory_order_release);
}

// The unsigned difference handles wraparound. With fence_ts 1000, ts 990 gives 4294967286, far
// above elapsed time plus slack, so the record counts as stale. ts 1500 with nothing elapsed gives
// 500 and is kept. A ts further ahead than elapsed time plus slack is also stale.
bool predates_fence(uint32_t fence_ts, int64_t from_us, uint32_t ts, int64_t now_us) {
    const int64_t elapsed = now_us > from_us ? now_us - from_us : 0;
    return static_cast<int64_t>(static_cast<uint32_t>(ts - fence_ts)) > elapsed + kFenceSlackUs;
}

// Drops a record of a previous user of the device while the slot's fence
// stands; the fence falls by itself once nothing stale can still arrive.
static bool stale(Channel* ch, const uint8_t* rec) {
    // Once kFenceUs has passed, the fence is cleared by compare-and-swap, so a fence re-armed in
    // the meantime with a new start stays up.
    const int64_t from = ch->fence_from_us.load(std::memory_order_acquire);
    if (from == 0) return false;
    const int64_t now = platform::monotonic_us();
    if (now - from > kFenceUs) {
        int64_t expected = from;
        ch->fence_from_us.compare_exchange_strong(expected, 0);
        return false;
    }
    if (!predates_fence(ch->fence_ts.load(std::memory_order_relaxed), from, rd32(rec + 4), now)) return false;
    ch->stale_records.fetch_add(1, std::memory_order_relaxed);
    trace(kTraceWarning, "Stale record dropped: msg.type=%d, ts=%u, open ts=%u.\n", rec[0] & 0x0F, rd32(rec + 4),
          ch->fence_ts.load(std::memory_order_relaxed));
    return true;
}

// The slot index is the group (top 3 bits of byte 0) times 16, plus the top nibble of byte 1. For
// example, bytes 0x21 and 0x30 give 19 before the device-channel remap. Records for closed or
// out-of-range slots are counted and dropped. Wakes for received data wait until the end of the
// transfer, through has_new.
void process_record(Device* dev, const uint8_t* rec, uint32_t size) {
    int index = (rec[0] >> 5) * 16 + (rec[1] >> 4);
    if (index == ZM_DEVICE_CHANNEL) index = ZM_SHARED_SLOT;
    if (index >= kSlotCount || !dev->slots[index].opened.load(std::memory_order_acquire)) {
        dev->rx_undeliverable.fetch_add(1, std::memory_order_relaxed);
        trace(kTraceWarning, "Unexpected message received: msg.type=%d, msg.group=%d, msg.schn=%d, msg.len=%d.\n",
              rec[0] & 0x0F, rec[0] >> 5, rec[1] >> 4, rd16(rec + 2));
        return;
    }
    if (stale(&dev->slots[index], rec)) return;
    dev->rx_records.fetch_add(1, std::memory_order_relaxed);
    if (deliver_record(&dev->slots[index], rec, size, true)) dev->slots[index].has_new = true;
}

// Echo records are transmit events. They are dropped when the channel wants none, and are counted
// as confirmed only while the bytes in flight cover them. If a waiting listener's tag matches, the
// frame enters the receive queue only when it asked for an echo copy. Returns true when the record
// was queued for receive.
bool deliver_record(Channel* ch, const uint8_t* rec, uint32_t size, bool defer_tx_wake) {
    if (rec[0] & ZM_DATA_FLAG_ECHO) {
        if (ch->no_tx_events()) return false;
        const int64_t in_flight = ch->txb.load() - ch->tefb.load();
        if (in_flight >= static_cast<int64_t>(size)) {
            ch->tefb += size;
            ch->tef_count.fetch_add(1, std::memory_order_relaxed);
            // A wake is due only when no notify threshold is set. Deferring leaves it to the
            // end-of-transfer pass in parse_in_stream.
            if (ch->notify_threshold.load(std::memory_order_relaxed) <= 0) {
                if (defer_tx_wake) ch->tef_new = true;
                else ch->tx_event->set();
            }
        } else {
            trace(kTraceWarning, "Unexpected TEF message received: nusbtotalbytes=%lld, nteftotalbytes=%lld, msgLen=%u.\n",
                  static_cast<long long>(ch->txb.load()), static_cast<long long>(ch->tefb.load()), size);
        }
        std::lock_guard<std::mutex> lock(g().tef_lock);
        if (!ch->listeners.empty()) {
            const unsigned kind = rec[0] & ZM_DATA_TYPE_MASK;
            uint8_t tag = 0;
            bool echo_rx = false;
            if (kind == ZM_DATA_TYPE_CAN && size >= 16) {
                const uint32_t ctrl = rd32(rec + 12);
                echo_rx = (ctrl & ZM_CAN_CTRL_ECHO_RX) != 0;
                tag = static_cast<uint8_t>((ctrl >> ZM_CAN_CTRL_SEQ_SHIFT) & 0xFF);
            } else if (kind == ZM_DATA_TYPE_LIN && size >= 14) {
                // LIN frames carry the tag in byte 13, shifted right by one.
                tag = rec[8 + 5] >> 1;
            }
            const uint32_t ts = rd32(rec + 4);
            Listener* last = nullptr;
            // Every listener with a matching tag records the timestamp, but only the last one
            // found is woken.
            for (auto& [tid, l] : ch->listeners) {
                if (l->seq == tag) {
                    l->timestamps.push_back(ts);
                    last = l.get();
                }
            }
            if (last != nullptr) {
                // Taken by a waiting writer; the copy for the receive queue is
                // made only on request, so the frame is never queued twice.
                if (echo_rx) queue_rx(ch, rec, size);
                last->event.set();
                return echo_rx;
            }
        }
    }
    queue_rx(ch, rec, size);
    return true;
}

// First completes any record held over from earlier transfers, then walks whole records in this
// one and keeps an incomplete tail. A record's size is ZM_HEADER_SIZE plus the payload length at
// offset 2. stop is set when the held record is still incomplete, meaning the whole transfer went
// into it.
void parse_in_stream(Device* dev, const uint8_t* data, uint32_t length) {
    InAssembly& a = dev->assembly;
    uint32_t pos = 0;
    bool stop = false;
    if (a.held > 0) {
        if (a.held < ZM_HEADER_SIZE) {
            uint32_t take = std::min<uint32_t>(ZM_HEADER_SIZE - a.held, length);
            std::memcpy(a.buf + a.held, data, take);
            a.held += take;
            pos += take;
        }
        if (a.held >= ZM_HEADER_SIZE) {
            const uint16_t len = rd16(a.buf + 2);
            // A held record with an oversized length is discarded, and parsing resumes at pos in
            // this transfer.
            if (len > ZM_PAYLOAD_MAX) {
                trace_unsupported(a.buf, a.held);
                a.held = 0;
            } else {
                const uint32_t need = ZM_HEADER_SIZE + len;
                if (a.held < need) {
                    uint32_t take = std::min<uint32_t>(need - a.held, length - pos);
                    std::memcpy(a.buf + a.held, data + pos, take);
                    a.held += take;
                    pos += take;
                }
                if (a.held >= need) {
                    // A held record with zero payload is logged, not delivered.
                    if (len > 0 && deliverable_kind(a.buf[0])) process_record(dev, a.buf, need);
                    else trace_unsupported(a.buf, a.held);
                    a.held = 0;
                } else {
                    stop = true;
                }
            }
        } else {
            stop = true;
        }
    }
    while (!stop && pos < length) {
        const uint32_t rest = length - pos;
        const uint8_t* p = data + pos;
        if (rest < ZM_HEADER_SIZE) {
            keep_rest(dev, p, rest);
            break;
        }
        const uint16_t len = rd16(p + 2);
        // A zero payload length ends parsing of this transfer; the remainder, this header
        // included, waits in the assembly buffer.
        if (len == 0) {
            keep_rest(dev, p, rest);
            break;
        }
        if (len > ZM_PAYLOAD_MAX) {
            // No way to find the next record boundary: drop the rest.
            trace_unsupported(p, rest);
            dev->assembly_lost += rest;
            break;
        }
        const uint32_t size = ZM_HEADER_SIZE + len;
        if (rest < size) {
            keep_rest(dev, p, rest);
            break;
        }
        if (deliverable_kind(p[0])) process_record(dev, p, size);
        else trace_unsupported(p, size);
        pos += size;
    }
    dev->in_transfers.fetch_add(1, std::memory_order_relaxed);
    dev->in_bytes.fetch_add(length, std::memory_order_relaxed);
    // Receive wakes are also batched, one per slot per transfer, and sent only after every record
    // in the transfer has been handled.
    for (auto& slot : dev->slots) {
        if (slot.has_new) {
            slot.has_new = false;
            if (slot.notify) slot.notify->set();
        }
        // One wake per transfer, not per transmit event: a transfer carries
        // dozens of them and each wake is a system call.
        if (slot.tef_new) {
            slot.tef_new = false;
            if (slot.tx_event) slot.tx_event->set();
        }
    }
}

} // namespace zm
