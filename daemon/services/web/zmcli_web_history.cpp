/*
 * Keeps received records in a fixed ring, stamping each with the next consecutive event id, and
 * turns an entry into a JSON object or a binary frame. append writes under mu_ and wakes waiters
 * on cv_. snapshot pages readers forward from a cursor id, optionally for one slot. wait_newer
 * blocks until an id past the cursor exists or wake() is called. Nothing is stored until init has
 * allocated the ring, and release frees it again.
 */
#include "daemon/services/web/zmcli_web_history.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Frees any previous ring and allocates a zeroed one; on failure capacity is 0 and false returns.
// A first_id of 0 becomes 1, and last_id_ sits one below, so after init(1024, 0) the first append
// gets id 1. wakes_ is not reset.
bool ZMCLI_WebHistory::init(uint32_t capacity, uint64_t first_id) {
    std::lock_guard<std::mutex> lk(mu_);
    std::free(ring_);
    ring_ = static_cast<ZMCLI_WebHistoryEntry*>(std::calloc(capacity, sizeof(ZMCLI_WebHistoryEntry)));
    capacity_ = ring_ ? capacity : 0;
    start_ = count_ = 0;
    first_id_ = first_id ? first_id : 1;
    last_id_ = first_id_ - 1;
    overwrites_ = 0;
    return ring_ != nullptr;
}

// Only the storage goes; the id counters stay, so last_id still answers.
void ZMCLI_WebHistory::release() {
    std::lock_guard<std::mutex> lk(mu_);
    std::free(ring_);
    ring_ = nullptr;
    capacity_ = start_ = count_ = 0;
}

// A full ring overwrites its oldest entry: with capacity 4, count 4 and start 1, the record goes
// to index 1 and start becomes 2. Waiters are notified after the lock is dropped.
void ZMCLI_WebHistory::append(const ZMCLI_RxRecord* records, int n) {
    if (n <= 0)
        return;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!ring_)
            return;
        for (int i = 0; i < n; i++) {
            uint32_t at;
            if (count_ == capacity_) {
                at = start_;
                start_ = (start_ + 1) % capacity_;
                overwrites_++;
            } else {
                at = (start_ + count_) % capacity_;
                count_++;
            }
            ring_[at].event_id = ++last_id_;
            ring_[at].record = records[i];
        }
    }
    cv_.notify_all();
}

// oldest is the first entry's id, or newest+1 when empty. A nonzero cursor is expired when entries
// past it were overwritten or it lies beyond newest. With ids 100..150, after 98 is expired, after
// 99 returns from 100, and after 0 returns from the start.
int ZMCLI_WebHistory::snapshot(uint64_t after, int slot, int max, ZMCLI_WebHistoryEntry* out, uint64_t* oldest,
                               uint64_t* newest, bool* expired) {
    std::lock_guard<std::mutex> lk(mu_);
    *newest = last_id_;
    *oldest = count_ ? ring_[start_].event_id : last_id_ + 1;
    *expired = after != 0 && (after + 1 < *oldest || after > last_id_);
    if (count_ == 0 || *expired)
        return 0;
    const uint64_t first = *oldest;
    // Ids are consecutive in the ring: start at the entry after the cursor.
    uint64_t skip = after >= first ? after - first + 1 : 0;
    int n = 0;
    for (uint64_t i = skip; i < count_ && n < max; i++) {
        const ZMCLI_WebHistoryEntry& e = ring_[(start_ + i) % capacity_];
        // Entries of other slots are passed over without counting against max.
        if (slot >= 0 && static_cast<int>(e.record.row) != slot)
            continue;
        out[n++] = e;
    }
    return n;
}

// Returns true at once when an id past the cursor already exists. A wake() ends the wait through
// the wakes_ snapshot and returns false when nothing newer came.
bool ZMCLI_WebHistory::wait_newer(uint64_t after, int timeout_ms) {
    std::unique_lock<std::mutex> lk(mu_);
    const uint64_t wakes = wakes_;
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return last_id_ > after || wakes_ != wakes; });
    return last_id_ > after;
}

void ZMCLI_WebHistory::wake() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        wakes_++;
    }
    cv_.notify_all();
}

// appended counts every id ever given, including overwritten ones; the timestamps are those of the
// oldest and newest stored entries.
ZMCLI_WebHistoryStats ZMCLI_WebHistory::stats() {
    std::lock_guard<std::mutex> lk(mu_);
    ZMCLI_WebHistoryStats s{};
    s.capacity = capacity_;
    s.count = count_;
    s.last_id = last_id_;
    s.overwrites = overwrites_;
    s.appended = last_id_ + 1 - first_id_;
    if (count_) {
        s.oldest_timestamp_us = web_event_timestamp_us(ring_[start_].record);
        s.newest_timestamp_us = web_event_timestamp_us(ring_[(start_ + count_ - 1) % capacity_].record);
    }
    return s;
}

uint64_t ZMCLI_WebHistory::last_id() {
    std::lock_guard<std::mutex> lk(mu_);
    return last_id_;
}

// The record's epoch fills the high 32 bits and its timestamp the low 32.
uint64_t web_event_timestamp_us(const ZMCLI_RxRecord& r) {
    return (static_cast<uint64_t>(r.timestamp_epoch) << 32) | r.timestamp;
}

namespace {

// Fields the JSON and the binary frame share, decoded once per entry.
struct Decoded {
    int bus;        // 1 CAN, 2 LIN, 0 other
    // 1 when the record carries the echo flag, reported as "tx".
    int tx;
    uint32_t id;
    uint32_t dlc;
    uint32_t flags; // CAN flag bits, LIN error bits
    uint32_t checksum;
    uint32_t type;
    // Bytes of data to emit, never more than the frame's payload.
    std::size_t nbytes;
    const uint8_t* data;
};

// With the echo flag the type is masked to its kind; without it the whole type must match. CAN
// control holds the DLC in its low 4 bits and flags in the next 4. A length from ZM_DLC_LENGTHS
// above 8 is cut to 8 unless FDF is set, and a remote frame has none. LIN error bits are shifted
// down one and kept to six.
Decoded decode(const ZMCLI_RxRecord& r) {
    Decoded d{};
    const ZM_DataTypeDef& m = r.data;
    const uint32_t type = m.type;
    d.tx = (type & ZM_DATA_FLAG_ECHO) ? 1 : 0;
    const uint32_t kind = d.tx ? (type & ZM_DATA_TYPE_MASK) : type;
    d.type = type;
    if (kind == ZM_DATA_TYPE_CAN) {
        const uint32_t ctrl = m.payload.can.ctrl.value;
        const bool ext = (ctrl & ZM_CAN_CTRL_IDE) != 0;
        d.bus = 1;
        d.id = ZM_CanIdDecode(m.payload.can.id.value, ext ? 1 : 0);
        d.dlc = ctrl & 0xF;
        d.flags = (ctrl >> 4) & 0xF;
        std::size_t n = ZM_DLC_LENGTHS[d.dlc];
        if (!(ctrl & ZM_CAN_CTRL_FDF) && n > 8)
            n = 8;
        if (ctrl & ZM_CAN_CTRL_RTR)
            n = 0; // a remote frame carries no data
        d.nbytes = n;
        d.data = m.payload.can.payload;
    } else if (kind == ZM_DATA_TYPE_LIN) {
        d.bus = 2;
        d.id = m.payload.lin.id;
        d.dlc = m.payload.lin.ctrl & ZM_LIN_CTRL_DLC_MASK;
        d.checksum = m.payload.lin.checksum;
        d.flags = (m.payload.lin.err >> 1) & 0x3F;
        d.nbytes = d.dlc > 8 ? 8 : d.dlc;
        d.data = m.payload.lin.data;
    }
    return d;
}

// Uppercase, two characters per byte: 0x3A gives "3A".
void hex(std::string* out, const uint8_t* p, std::size_t n) {
    static const char H[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; i++) {
        *out += H[p[i] >> 4];
        *out += H[p[i] & 15];
    }
}

// Writes the low bytes of v most significant first: v 0x0102 with bytes 2 gives 01 02.
void put_be(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

} // namespace

// head is reused for each part; the closing brace comes with the bus part.
void web_event_json(const ZMCLI_WebHistoryEntry& e, std::string* out) {
    const ZMCLI_RxRecord& r = e.record;
    const Decoded d = decode(r);
    char head[320];
    std::snprintf(head, sizeof head,
                  "{\"event_id\":%llu,\"source_sequence\":%llu,\"stream_epoch\":%llu,\"timestamp_us\":%llu,"
                  "\"channel\":%u,\"direction\":\"%s\"",
                  static_cast<unsigned long long>(e.event_id), static_cast<unsigned long long>(r.sequence),
                  static_cast<unsigned long long>(r.epoch),
                  static_cast<unsigned long long>(web_event_timestamp_us(r)), r.row, d.tx ? "tx" : "rx");
    *out += head;
    if (d.bus == 1) {
        std::snprintf(head, sizeof head, ",\"bus\":\"can\",\"id\":%u,\"dlc\":%u,\"flags\":%u,\"data\":\"", d.id, d.dlc,
                      d.flags);
        *out += head;
        hex(out, d.data, d.nbytes);
        *out += "\"}";
    } else if (d.bus == 2) {
        std::snprintf(head, sizeof head, ",\"bus\":\"lin\",\"id\":%u,\"dlc\":%u,\"checksum\":%u,\"errors\":%u,\"data\":\"",
                      d.id, d.dlc, d.checksum, d.flags);
        *out += head;
        hex(out, d.data, d.nbytes);
        *out += "\"}";
    } else {
        std::snprintf(head, sizeof head, ",\"bus\":\"other\",\"type\":%u,\"data\":\"\"}", d.type);
        *out += head;
    }
}

// A 32-byte header then the data. Bytes 0-3 "ZMF1", byte 4 is 1, 5 bus, 6 direction, 7 flags, 8-9
// channel, 10 length, 11 zero, 12-15 id, 16-23 event id, 24-31 timestamp, big-endian. Eight data
// bytes return 40.
std::size_t web_event_frame(const ZMCLI_WebHistoryEntry& e, uint8_t out[96]) {
    const Decoded d = decode(e.record);
    std::memset(out, 0, 32);
    std::memcpy(out, "ZMF1", 4);
    out[4] = 1;
    out[5] = static_cast<uint8_t>(d.bus == 1 ? 1 : d.bus == 2 ? 2 : 0);
    out[6] = static_cast<uint8_t>(d.tx);
    out[7] = static_cast<uint8_t>(d.bus ? d.flags : 0);
    put_be(out + 8, e.record.row, 2);
    out[10] = static_cast<uint8_t>(d.nbytes);
    put_be(out + 12, d.id, 4);
    put_be(out + 16, e.event_id, 8);
    put_be(out + 24, web_event_timestamp_us(e.record), 8);
    if (d.nbytes)
        std::memcpy(out + 32, d.data, d.nbytes);
    return 32 + d.nbytes;
}
