/*
 * Carries variable-length records through a ring buffer in two steps on each side: Q_BeginWrite
 * reserves contiguous space and Q_EndWrite or Q_EndWriteEx commits it, while Q_BeginReadMsg or
 * Q_BeginReadMem exposes records and Q_EndRead consumes them. Pending ends wait in wpend and
 * rpend, so wpos and rpos move only on commit. After the writer jumps back to the start, wrap
 * marks where valid data stops, and wpos < rpos is read as the wrapped state.
 */
#include "zmapi/msgq.h"

#include <cstring>

namespace zm {

namespace {
inline uint16_t rec_len(const uint8_t* hdr) { return static_cast<uint16_t>(hdr[2] | (hdr[3] << 8)); }
} // namespace

void Q_Init(msgq* q, uint8_t* buffer, int32_t size) {
    q->data = buffer;
    q->size = size;
    Q_Reset(q);
}

void Q_Reset(msgq* q) {
    q->wrap = 0;
    q->wpos = 0;
    q->rpos = 0;
    q->wpend = -1;
    q->rpend = -1;
}

uint8_t* Q_BeginWrite(msgq* q, int32_t n) {
    if (n <= 0) return nullptr;
    if (q->wpos + n <= q->size) {
        // Landing exactly on rpos would make a full ring read as empty: rpos 30, wpos 20, n 10 is
        // refused.
        if (q->wpos < q->rpos && q->wpos + n >= q->rpos) return nullptr;
        q->wpend = q->wpos + n;
        return q->data + q->wpos;
    }
    // Wrapping needs the reader at or behind the writer and room before it;
    // strict comparisons keep wpos != rpos, which would read as empty.
    if (n < q->size && q->rpos <= q->wpos && n < q->rpos && n < q->wpos) {
        q->wrap = q->wpos;
        q->wpend = n;
        return q->data;
    }
    return nullptr;
}

void Q_EndWrite(msgq* q) {
    if (q->wpend < 0) return;
    q->wpos = q->wpend;
    q->wpend = -1;
}

void Q_EndWriteEx(msgq* q, int32_t less) {
    if (q->wpend < 0) return;
    q->wpend -= less;
    Q_EndWrite(q);
}

// Moves a reader that reached the wrap point back to the start.
static void follow_wrap(msgq* q) {
    if (q->wpos < q->rpos && q->rpos >= q->wrap) q->rpos = 0;
}

uint8_t* Q_BeginReadMsg(msgq* q) {
    follow_wrap(q);
    if (q->rpos == q->wpos) return nullptr;
    const bool wrapped = q->wpos < q->rpos;
    const int32_t run = wrapped ? q->wrap - q->rpos : q->wpos - q->rpos;
    uint8_t* rec = q->data + q->rpos;
    if (!wrapped) {
        if (run < 8) return nullptr;
        uint16_t len = rec_len(rec);
        // An impossible length means the stream is out of step, so all queued data is dropped.
        if (len == 0 || len > kQueueCorruptLen) {
            Q_Reset(q);
            return nullptr;
        }
        if (run < 8 + len) return nullptr;
        q->rpend = q->rpos + 8 + len;
        return rec;
    }
    // Writer is behind: the record may continue at the buffer start.
    uint8_t hdr[8];
    int32_t have = run < 8 ? run : 8;
    std::memcpy(hdr, rec, static_cast<size_t>(have));
    if (have < 8) {
        if (q->wpos < 8 - have) return nullptr;
        std::memcpy(hdr + have, q->data, static_cast<size_t>(8 - have));
    }
    uint16_t len = rec_len(hdr);
    if (len == 0 || len > kQueueCorruptLen) {
        Q_Reset(q);
        return nullptr;
    }
    int32_t total = 8 + len;
    if (run >= total) {
        q->rpend = q->rpos + total;
        return rec;
    }
    int32_t rest = total - run;
    // A tail not yet written just waits; one larger than the slack can never be joined, so the
    // queue is reset.
    if (rest > q->wpos || rest > kQueueSlack) {
        if (rest > kQueueSlack) Q_Reset(q);
        return nullptr;
    }
    // Joins the record in the slack: wrap 1000, rpos 990, len 20 gives total 28, run 10, and 18
    // bytes copied to offset 1000; the reader then resumes at 18.
    std::memcpy(q->data + q->wrap, q->data, static_cast<size_t>(rest));
    q->rpend = rest | (1 << 30);  // marks a split record: the reader resumes at `rest`
    return rec;
}

uint8_t* Q_BeginReadMem(msgq* q, int32_t max_n, int32_t* n) {
    *n = 0;
    follow_wrap(q);
    if (q->rpos == q->wpos) return nullptr;
    const int32_t end = q->wpos < q->rpos ? q->wrap : q->wpos;
    int32_t pos = q->rpos;
    while (end - pos >= 8) {
        uint16_t len = rec_len(q->data + pos);
        if (len == 0 || len > kQueueCorruptLen) {
            // Only a bad header at the first record resets; further on, the run stops before it
            // and the records already counted are still delivered.
            if (pos == q->rpos) {
                Q_Reset(q);
                return nullptr;
            }
            break;
        }
        if (end - pos < 8 + len) break;
        if (max_n > 0 && pos + 8 + len - q->rpos > max_n) break;
        pos += 8 + len;
    }
    if (pos == q->rpos) return nullptr;
    q->rpend = pos;
    *n = pos - q->rpos;
    return q->data + q->rpos;
}

void Q_EndRead(msgq* q) {
    if (q->rpend < 0) return;
    // Bit 30 from Q_BeginReadMsg means the record ran past wrap, so rpos moves to its tail end
    // near the buffer start.
    if (q->rpend & (1 << 30)) q->rpos = q->rpend & ~(1 << 30);
    else q->rpos = q->rpend;
    q->rpend = -1;
}

int32_t Q_Free(const msgq* q) {
    if (q->wpos < q->rpos) return q->rpos - q->wpos - 1;
    // Larger of tail room and room before rpos, with one byte kept free: size 100, wpos 70, rpos
    // 20 gives max(30, 19) = 30.
    int32_t tail = q->size - q->wpos;
    int32_t head = q->rpos - 1;
    return tail > head ? tail : head;
}

bool Q_Empty(const msgq* q) {
    if (q->rpos == q->wpos) return true;
    return q->wpos < q->rpos && q->rpos >= q->wrap && q->wpos == 0;
}

} // namespace zm
