#include "engines/broker/zmcli_rx_broker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The ring is stored as 64-bit words written and read with relaxed atomics:
// readers copy records without holding the row lock, and a copy that raced
// with an overwrite is detected afterwards (oldest/epoch checked behind an
// acquire fence) and thrown away, never delivered.
//
// A ring entry keeps the journal fields first and the device record after
// them, and only the words the record's length uses are written and read:
// a classic CAN frame then lives in one cache line, which is what bounds
// fan-out to many readers.
constexpr std::size_t kWords = sizeof(ZMCLI_RxRecord) / sizeof(uint64_t);
constexpr std::size_t kMetaOffset = offsetof(ZMCLI_RxRecord, sequence);
constexpr std::size_t kMetaWords = (sizeof(ZMCLI_RxRecord) - kMetaOffset) / sizeof(uint64_t);
constexpr std::size_t kDataWords = sizeof(ZM_DataTypeDef) / sizeof(uint64_t);
static_assert(sizeof(ZMCLI_RxRecord) % sizeof(uint64_t) == 0, "journal record is whole words");
static_assert(kMetaOffset == sizeof(ZM_DataTypeDef) && kMetaWords + kDataWords == kWords, "journal layout");
using Word = std::atomic<uint64_t>;

// Records scanned per unlocked pass (bounds the work thrown away when a
// lapped reader's copy turns out to be stale).
constexpr uint64_t kScanLimit = 4096;

// Words of the device record that carry data: the 8-byte header and len
// payload bytes (clamped, a torn length must not read past the entry).
std::size_t data_words(uint16_t len) {
    std::size_t words = (8u + len + 7u) / 8u;
    return words < kDataWords ? words : kDataWords;
}

void store_record(Word* slot, const ZMCLI_RxRecord& record) {
    const unsigned char* from = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < kMetaWords; i++) {
        uint64_t w;
        std::memcpy(&w, from + kMetaOffset + i * sizeof(w), sizeof(w));
        slot[i].store(w, std::memory_order_relaxed);
    }
    std::size_t used = data_words(record.data.len);
    for (std::size_t i = 0; i < used; i++) {
        uint64_t w;
        std::memcpy(&w, from + i * sizeof(w), sizeof(w));
        slot[kMetaWords + i].store(w, std::memory_order_relaxed);
    }
}

// Bytes past the record's length read as zero (a fixed-size clear first:
// a clear sized by the length becomes a slow string instruction).
inline void load_record(const Word* slot, ZMCLI_RxRecord* out) {
    unsigned char* to = reinterpret_cast<unsigned char*>(out);
    static constexpr unsigned char kZero[kMetaOffset] = {};
    std::memcpy(to, kZero, kMetaOffset);
    for (std::size_t i = 0; i < kMetaWords; i++) {
        uint64_t w = slot[i].load(std::memory_order_relaxed);
        std::memcpy(to + kMetaOffset + i * sizeof(w), &w, sizeof(w));
    }
    uint64_t head = slot[kMetaWords].load(std::memory_order_relaxed);
    std::memcpy(to, &head, sizeof(head));
    std::size_t used = data_words(out->data.len);
    for (std::size_t i = 1; i < used; i++) {
        uint64_t w = slot[kMetaWords + i].load(std::memory_order_relaxed);
        std::memcpy(to + i * sizeof(w), &w, sizeof(w));
    }
}

bool filter_accepts_all(const ZMCLI_RxFilter& f) {
    return !f.types && !f.direction && !f.range_enabled && !f.id_mask;
}

struct Consumer {
    char name[48];
    uint32_t token;
    uint32_t in_use;
    uint64_t epoch;
    uint64_t position;
    uint64_t delivered;
    uint64_t filtered;
    uint64_t gaps;
    uint64_t dropped;
    uint64_t last_sequence;
    uint64_t reserved;
};
static_assert(sizeof(Consumer) == 120, "consumer record");

struct Row {
    std::mutex mu;
    // Readers, detach and the pause handshake all wait here; every change
    // wakes all waiters, so no reader can swallow another reader's wake-up.
    std::condition_variable changed;
    // Readers asleep since the last publish wake-up. A publish wakes them
    // once and clears the count, so a burst costs one wake-up, not one per
    // record; a reader that wakes for any other reason takes itself off.
    int waiters = 0;
    uint64_t wake_round = 0;

    // Written under the lock. Readers copy without it: they announce
    // themselves in `inside` before loading `ring_view`, and a detach clears
    // the view and waits until nobody is inside before freeing the memory.
    std::unique_ptr<Word[]> ring;
    uint32_t capacity = 0;
    ZM_ChannelHandle handle = nullptr;
    ZM_NotificationHandle notification = nullptr;
    alignas(64) std::atomic<Word*> ring_view{nullptr};
    std::atomic<uint32_t> view_capacity{0};
    std::atomic<uint64_t> epoch{0};
    alignas(64) std::atomic<uint64_t> oldest{1};
    std::atomic<uint64_t> next{1};  // released after the record's words
    alignas(64) std::atomic<int> inside{0};
    alignas(64) uint64_t published = 0;
    uint64_t overwritten = 0;
    uint64_t read_errors = 0;
    uint64_t exclusive_sessions = 0;
    uint64_t timestamp_epoch = 0;
    uint32_t last_timestamp = 0;
    bool timestamp_seen = false;
    uint32_t token_counter = 1;
    Consumer consumers[ZMCLI_RX_MAX_CONSUMERS];
    bool attached = false;
    bool stop = false;
    bool pause_request = false;
    bool paused = false;
    bool exclusive = false;

    std::thread worker;
    bool worker_running = false;  // the current worker has not returned yet
    uint64_t worker_generation = 0;

    void signal() {
        if (waiters > 0) {
            waiters = 0;
            wake_round++;
            changed.notify_all();
        }
    }
};

// Publishes on all rows, for a thread that follows every row. A publisher
// pays one atomic add and takes the lock only while somebody waits.
struct AnyPublish {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<uint64_t> count{0};
    std::atomic<int> waiters{0};
    uint64_t wakes = 0;  // under mu
};

AnyPublish& any_publish() {
    static AnyPublish a;
    return a;
}

// After the record is readable.
void announce_publish() {
    AnyPublish& a = any_publish();
    a.count.fetch_add(1, std::memory_order_seq_cst);
    if (a.waiters.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lk(a.mu);
        a.cv.notify_all();
    }
}

// Rows live for the whole process: a worker abandoned after the detach
// timeout may still touch its row, and must find it there.
std::array<Row, ZMCLI_RX_ROWS>& rows() {
    static std::array<Row, ZMCLI_RX_ROWS> r;
    return r;
}

std::atomic<bool> g_initialised{false};
std::atomic<uint64_t> g_epoch_counter{0};

uint64_t take_epoch() { return ++g_epoch_counter; }

Word* ring_slot(Word* ring, uint32_t capacity, uint64_t sequence) {
    return &ring[((sequence - 1) % capacity) * kWords];
}

// A reader's hold on the ring memory for one unlocked copy; null when the
// row has no ring.
Word* enter_ring(Row& r, uint32_t* capacity) {
    r.inside.fetch_add(1, std::memory_order_seq_cst);
    Word* ring = r.ring_view.load(std::memory_order_seq_cst);
    if (!ring) {
        r.inside.fetch_sub(1, std::memory_order_release);
        return nullptr;
    }
    *capacity = r.view_capacity.load(std::memory_order_relaxed);
    return ring;
}

void leave_ring(Row& r) { r.inside.fetch_sub(1, std::memory_order_release); }

// Under the lock: takes the ring out of readers' reach and frees it once no
// unlocked copy still reads it.
void retire_ring(Row& r) {
    r.ring_view.store(nullptr, std::memory_order_seq_cst);
    while (r.inside.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    r.ring.reset();
}

Row* row_at(int row) {
    if (!g_initialised.load() || row < 0 || row >= ZMCLI_RX_ROWS)
        return nullptr;
    return &rows()[row];
}

void publish_locked(Row& r, int row_index, const ZM_DataTypeDef& data) {
    uint64_t s = r.next.load(std::memory_order_relaxed);
    // Retire the record this one overwrites before touching its words, so a
    // reader that sees any new word also sees the raised oldest.
    if (s + 1 - r.oldest.load(std::memory_order_relaxed) > r.capacity) {
        r.oldest.store(r.oldest.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        r.overwritten++;
    }
    std::atomic_thread_fence(std::memory_order_release);
    ZMCLI_RxRecord e;
    std::memcpy(&e.data, &data, sizeof(ZM_DataTypeDef));
    e.sequence = s;
    uint32_t ts = data.timestamp;
    if (r.timestamp_seen && ts < r.last_timestamp && r.last_timestamp - ts > 0x80000000u)
        r.timestamp_epoch++;
    r.last_timestamp = ts;
    r.timestamp_seen = true;
    e.timestamp = ts;
    e.timestamp_epoch = static_cast<uint32_t>(r.timestamp_epoch);
    e.epoch = r.epoch.load(std::memory_order_relaxed);
    e.row = static_cast<uint32_t>(row_index);
    e.reserved = 0;
    store_record(ring_slot(r.ring.get(), r.capacity, s), e);
    r.next.store(s + 1, std::memory_order_release);
    r.published++;
}

bool worker_should_leave(const Row& r, uint64_t generation) {
    return r.stop || r.worker_generation != generation;
}

void worker_main(Row* r, int row_index, uint64_t generation) {
    ZM_ChannelHandle handle;
    ZM_NotificationHandle notification;
    {
        std::unique_lock<std::mutex> lk(r->mu);
        handle = r->handle;
        notification = r->notification;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(r->mu);
            if (r->pause_request && !worker_should_leave(*r, generation)) {
                r->paused = true;
                r->changed.notify_all();
                while (!worker_should_leave(*r, generation) && r->pause_request)
                    r->changed.wait_for(lk, std::chrono::milliseconds(50));
                r->paused = false;
                r->changed.notify_all();
            }
            if (worker_should_leave(*r, generation) || !r->handle || !r->notification)
                break;
        }
        ZM_WaitForNotifications(&notification, 1, 50);
        ZM_StatusTypeDef st = ZM_ERROR_OK;
        for (;;) {
            {
                std::lock_guard<std::mutex> lk(r->mu);
                if (worker_should_leave(*r, generation) || r->pause_request)
                    break;
            }
            ZM_DataTypeDef data;
            st = ZM_Read(handle, &data);
            if (st != ZM_ERROR_OK)
                break;
            std::lock_guard<std::mutex> lk(r->mu);
            if (worker_should_leave(*r, generation))
                break;
            if (r->attached && r->ring) {
                publish_locked(*r, row_index, data);
                r->signal();
                announce_publish();
            }
        }
        if (st != ZM_ERROR_OK && st != ZM_ERROR_QRCVEMPTY) {
            std::lock_guard<std::mutex> lk(r->mu);
            if (!worker_should_leave(*r, generation))
                r->read_errors++;
        }
    }
    std::lock_guard<std::mutex> lk(r->mu);
    if (r->worker_generation == generation) {
        r->worker_running = false;
        r->changed.notify_all();
    }
}

void detach_row(Row& r) {
    std::unique_lock<std::mutex> lk(r.mu);
    r.stop = true;
    r.changed.notify_all();
    if (r.worker.joinable()) {
        bool done = r.changed.wait_for(lk, std::chrono::milliseconds(2000), [&] { return !r.worker_running; });
        std::thread t = std::move(r.worker);
        if (!done) {
            // The worker will see a new generation and leave on its own.
            r.worker_generation++;
            r.worker_running = false;
            lk.unlock();
            t.detach();
        } else {
            lk.unlock();
            t.join();
        }
        lk.lock();
    }
    retire_ring(r);
    r.attached = false;
    r.capacity = 0;
    r.handle = nullptr;
    r.notification = nullptr;
    r.stop = r.pause_request = r.paused = r.exclusive = false;
    r.epoch = take_epoch();
    r.changed.notify_all();
}

void sync_consumer(Row& r, const ZMCLI_RxCursor& c) {
    if (c.consumer < 0 || c.consumer >= ZMCLI_RX_MAX_CONSUMERS)
        return;
    Consumer& k = r.consumers[c.consumer];
    if (!k.in_use || k.token != c.token)
        return;
    k.epoch = c.epoch;
    k.position = c.position;
    k.delivered = c.delivered;
    k.filtered = c.filtered;
    k.gaps = c.gaps;
    k.dropped = c.dropped;
    k.last_sequence = c.last_sequence;
}

constexpr int kReady = 100;

// Where a cursor stands, from the row's published state alone (no lock):
// records to read, nothing yet, or something to report (detach, new epoch,
// gap), which only the locked path reports.
enum class Where { kReadable, kAtHead, kReport };

Where where(const Row& r, const ZMCLI_RxCursor& c, uint64_t* next_out = nullptr) {
    const uint64_t next = r.next.load(std::memory_order_acquire);
    if (next_out)
        *next_out = next;
    if (!r.ring_view.load(std::memory_order_acquire) || c.epoch != r.epoch.load(std::memory_order_acquire) ||
        c.position < r.oldest.load(std::memory_order_acquire))
        return Where::kReport;
    return c.position < next ? Where::kReadable : Where::kAtHead;
}

// Under the row lock: reports a detached row, a new epoch or a gap (moving
// the cursor past it), waits while the cursor is at the head, and returns
// kReady once [position, next) holds records. With peek set nothing is
// reported or changed: anything but kReady ends the batch, and the next read
// reports it.
int settle_locked(Row& r, std::unique_lock<std::mutex>& lk, ZMCLI_RxCursor* c, bool wait, bool forever,
                  Clock::time_point deadline, bool peek) {
    for (;;) {
        if (peek)
            return where(r, *c) == Where::kReadable ? kReady : ZMCLI_RX_TIMEOUT;
        uint64_t epoch = r.epoch.load(std::memory_order_relaxed);
        uint64_t oldest = r.oldest.load(std::memory_order_relaxed);
        if (!r.attached || !r.ring)
            return ZMCLI_RX_DETACHED;
        if (c->epoch != epoch) {
            c->epoch = epoch;
            c->position = oldest;
            return ZMCLI_RX_EPOCH;
        }
        if (c->position < oldest) {
            c->gaps++;
            c->dropped += oldest - c->position;
            c->position = oldest;
            return ZMCLI_RX_GAP;
        }
        if (c->position < r.next)
            return kReady;
        if (!wait)
            return ZMCLI_RX_TIMEOUT;
        const uint64_t round = r.wake_round;
        r.waiters++;
        bool timed_out = false;
        if (forever)
            r.changed.wait(lk);
        else
            timed_out = r.changed.wait_until(lk, deadline) == std::cv_status::timeout;
        if (r.wake_round == round)
            r.waiters--;
        // Only a row still unchanged ends in a timeout; anything else is reported.
        if (timed_out && r.attached && r.ring && c->epoch == r.epoch.load(std::memory_order_relaxed) &&
            c->position >= r.oldest.load(std::memory_order_relaxed) && c->position >= r.next)
            return ZMCLI_RX_TIMEOUT;
    }
}

void fill_consumer_stats(const Row& r, int row_index, const Consumer& k, ZMCLI_RxConsumerStats* s) {
    std::memset(s, 0, sizeof(*s));
    std::memcpy(s->name, k.name, sizeof(s->name));
    s->row = row_index;
    s->epoch = k.epoch;
    s->position = k.position;
    s->delivered = k.delivered;
    s->filtered = k.filtered;
    s->gaps = k.gaps;
    s->dropped = k.dropped;
    s->last_sequence = k.last_sequence;
    if (r.attached && k.epoch == r.epoch) {
        if (k.position < r.next)
            s->lag = r.next - k.position;
        if (k.position < r.oldest)
            s->lost = r.oldest - k.position;
    }
}

} // namespace

int zmcli_rx_broker_init() {
    bool expected = false;
    if (!g_initialised.compare_exchange_strong(expected, true))
        return 0;
    for (Row& r : rows()) {
        std::lock_guard<std::mutex> lk(r.mu);
        r.attached = false;
        if (r.token_counter == 0)
            r.token_counter = 1;
    }
    return 0;
}

void zmcli_rx_broker_shutdown() {
    if (!g_initialised.load())
        return;
    for (Row& r : rows())
        detach_row(r);
    g_initialised.store(false);
}

int zmcli_rx_broker_attach(int row, ZM_ChannelHandle handle, ZM_NotificationHandle notification, uint32_t capacity) {
    Row* r = row_at(row);
    if (!r)
        return -1;
    if (capacity == 0)
        capacity = ZMCLI_RX_DEFAULT_CAPACITY;
    std::unique_ptr<Word[]> ring(new (std::nothrow) Word[std::size_t(capacity) * kWords]());
    if (!ring)
        return -1;
    detach_row(*r);
    {
        std::lock_guard<std::mutex> lk(r->mu);
        r->ring = std::move(ring);
        r->capacity = capacity;
        r->view_capacity.store(capacity, std::memory_order_relaxed);
        r->ring_view.store(r->ring.get(), std::memory_order_seq_cst);
        r->handle = handle;
        r->notification = notification;
        r->epoch = take_epoch();
        r->oldest = r->next = 1;
        r->published = r->overwritten = r->read_errors = r->exclusive_sessions = 0;
        r->timestamp_epoch = 0;
        r->last_timestamp = 0;
        r->timestamp_seen = false;
        std::memset(r->consumers, 0, sizeof(r->consumers));
        if (r->token_counter == 0)
            r->token_counter = 1;
        r->stop = r->pause_request = r->paused = r->exclusive = false;
        r->attached = true;
    }
    if (handle && notification) {
        bool started = false;
        {
            std::lock_guard<std::mutex> lk(r->mu);
            uint64_t generation = ++r->worker_generation;
            r->worker_running = true;
            try {
                r->worker = std::thread(worker_main, r, row, generation);
                started = true;
            } catch (...) {
                r->worker_running = false;
            }
        }
        if (!started) {
            detach_row(*r);
            return -1;
        }
    }
    return 0;
}

int zmcli_rx_broker_detach(int row) {
    Row* r = row_at(row);
    if (!r)
        return -1;
    detach_row(*r);
    return 0;
}

int zmcli_rx_broker_is_attached(int row) {
    Row* r = row_at(row);
    if (!r)
        return 0;
    std::lock_guard<std::mutex> lk(r->mu);
    return r->attached ? 1 : 0;
}

int zmcli_rx_broker_publish(int row, const ZM_DataTypeDef* data) {
    Row* r = row_at(row);
    if (!r || !data)
        return -1;
    std::lock_guard<std::mutex> lk(r->mu);
    if (!r->attached || !r->ring)
        return -1;
    publish_locked(*r, row, *data);
    r->signal();
    announce_publish();
    return 0;
}

uint64_t zmcli_rx_broker_publish_count() { return any_publish().count.load(std::memory_order_seq_cst); }

int zmcli_rx_broker_wait_any(uint64_t seen, int timeout_ms) {
    AnyPublish& a = any_publish();
    std::unique_lock<std::mutex> lk(a.mu);
    // Announced before the count is looked at: a publisher either sees a
    // waiter (and notifies under the lock) or published before the look.
    a.waiters.fetch_add(1, std::memory_order_seq_cst);
    const uint64_t wakes = a.wakes;
    auto moved = [&] { return a.count.load(std::memory_order_seq_cst) != seen; };
    a.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                  [&] { return moved() || a.wakes != wakes; });
    a.waiters.fetch_sub(1, std::memory_order_seq_cst);
    return moved() ? 1 : 0;
}

void zmcli_rx_broker_wake_any() {
    AnyPublish& a = any_publish();
    std::lock_guard<std::mutex> lk(a.mu);
    a.wakes++;
    a.cv.notify_all();
}

int zmcli_rx_broker_cursor_open_named(int row, int from_oldest, const char* name, const ZMCLI_RxFilter* filter,
                                      ZMCLI_RxCursor* cursor) {
    Row* r = row_at(row);
    if (!r || !cursor)
        return -1;
    std::lock_guard<std::mutex> lk(r->mu);
    if (!r->attached)
        return -1;
    int index = -1;
    for (int i = 0; i < ZMCLI_RX_MAX_CONSUMERS; i++) {
        if (!r->consumers[i].in_use) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return -1;
    uint32_t token = r->token_counter++;
    if (token == 0) {
        token = 1;
        r->token_counter = 2;
    }
    std::memset(cursor, 0, sizeof(*cursor));
    cursor->row = row;
    cursor->consumer = index;
    cursor->token = token;
    cursor->epoch = r->epoch;
    cursor->position = from_oldest ? r->oldest.load(std::memory_order_relaxed) : r->next.load(std::memory_order_relaxed);
    if (filter)
        cursor->filter = *filter;
    Consumer& k = r->consumers[index];
    std::memset(&k, 0, sizeof(k));
    const char* n = (name && *name) ? name : "anonymous";
    std::strncpy(k.name, n, sizeof(k.name) - 1);
    k.token = token;
    k.epoch = cursor->epoch;
    k.position = cursor->position;
    k.in_use = 1;
    return 0;
}

int zmcli_rx_broker_cursor_open(int row, int from_oldest, ZMCLI_RxCursor* cursor) {
    return zmcli_rx_broker_cursor_open_named(row, from_oldest, nullptr, nullptr, cursor);
}

void zmcli_rx_broker_cursor_close(ZMCLI_RxCursor* cursor) {
    if (!cursor)
        return;
    Row* r = row_at(cursor->row);
    if (r && cursor->consumer >= 0 && cursor->consumer < ZMCLI_RX_MAX_CONSUMERS) {
        std::lock_guard<std::mutex> lk(r->mu);
        Consumer& k = r->consumers[cursor->consumer];
        if (k.in_use && k.token == cursor->token)
            std::memset(&k, 0, sizeof(k));
    }
    cursor->consumer = -1;
    cursor->token = 0;
}

namespace {

enum class Pass { kCopied, kStale, kTorn, kNoRing };

// Copies records [start, start + available) into out (up to room matching
// records) without the row lock, then checks that nothing it read was
// overwritten or reset meanwhile. Only a kCopied pass moves the cursor.
Pass copy_pass(Row& r, ZMCLI_RxCursor* c, uint64_t start, uint64_t available, ZMCLI_RxRecord* out, int room,
               int* got_out) {
    *got_out = 0;
    uint32_t capacity = 0;
    Word* ring = enter_ring(r, &capacity);
    if (!ring)
        return Pass::kNoRing;
    const uint64_t epoch = c->epoch;
    const uint64_t scan = std::min<uint64_t>(available, kScanLimit);
    const bool all = filter_accepts_all(c->filter);
    int got = 0;
    uint64_t scanned = 0, last = 0;
    bool torn = false;
    uint64_t index = (start - 1) % capacity;
    for (; scanned < scan && got < room; scanned++) {
        const uint64_t s = start + scanned;
        ZMCLI_RxRecord* record = &out[got];
        load_record(&ring[index * kWords], record);
        if (++index == capacity)
            index = 0;
        if (record->sequence != s || record->epoch != epoch) {
            torn = true;
            break;
        }
        if (all || zmcli_rx_filter_matches(&c->filter, record)) {
            got++;
            last = s;
        }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    const bool stale =
        r.epoch.load(std::memory_order_relaxed) != epoch || start < r.oldest.load(std::memory_order_relaxed);
    leave_ring(r);
    if (stale)
        return Pass::kStale;
    c->position = start + scanned;
    c->delivered += static_cast<uint64_t>(got);
    c->filtered += scanned - static_cast<uint64_t>(got);
    if (got)
        c->last_sequence = last;
    *got_out = got;
    if (torn) {
        // A record that does not carry its own sequence although nothing
        // overwrote it cannot be trusted: skip it as a one-record gap rather
        // than read it again forever.
        c->position++;
        c->gaps++;
        c->dropped++;
        return Pass::kTorn;
    }
    return Pass::kCopied;
}

constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

// Reads while records are there and nothing else needs reporting, without
// taking the row lock. Returns the number delivered.
int read_unlocked(Row& r, ZMCLI_RxCursor* c, ZMCLI_RxRecord* records, int count, bool* torn) {
    int n = 0;
    uint64_t next = 0;
    while (n < count && where(r, *c, &next) == Where::kReadable) {
        int got = 0;
        Pass p = copy_pass(r, c, c->position, next - c->position, records + n, count - n, &got);
        n += got;
        if (p == Pass::kTorn) {
            *torn = true;
            break;
        }
        if (p != Pass::kCopied)
            break;
    }
    return n;
}

} // namespace

int zmcli_rx_broker_read_batch(ZMCLI_RxCursor* cursor, ZMCLI_RxRecord* records, int count, int* read_count,
                               int timeout_ms) {
    if (read_count)
        *read_count = 0;
    if (!cursor || !records || count <= 0)
        return ZMCLI_RX_INVALID;
    Row* r = row_at(cursor->row);
    if (!r)
        return ZMCLI_RX_INVALID;
    bool torn = false;
    int n = read_unlocked(*r, cursor, records, count, &torn);
    if (n == 0 && !torn && timeout_ms != 0) {
        // Caught up: give the processor away for a short while before
        // sleeping. Under a steady stream the next records are there by then,
        // and a reader that never sleeps costs the publisher no wake-up.
        const Clock::time_point until = Clock::now() + kSpinBeforeSleep;
        while (n == 0 && !torn && where(*r, *cursor) == Where::kAtHead && Clock::now() < until) {
            std::this_thread::yield();
            n = read_unlocked(*r, cursor, records, count, &torn);
        }
    }
    if (n > 0 || torn) {
        // The consumer table is only a report: refresh it when the lock is
        // free, the next read that waits refreshes it anyway.
        std::unique_lock<std::mutex> lk(r->mu, std::try_to_lock);
        if (lk.owns_lock())
            sync_consumer(*r, *cursor);
        if (read_count)
            *read_count = n;
        return n > 0 ? ZMCLI_RX_RECORD : ZMCLI_RX_GAP;
    }

    bool forever = timeout_ms < 0;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    std::unique_lock<std::mutex> lk(r->mu);
    // The report catches up before the reader may sleep: a publisher that
    // paces itself on the slowest consumer must not see a sleeping reader
    // as still behind (both would wait for the other).
    sync_consumer(*r, *cursor);
    int result = ZMCLI_RX_TIMEOUT;
    for (;;) {
        int st = settle_locked(*r, lk, cursor, timeout_ms != 0 && n == 0, forever, deadline, n > 0);
        if (st != kReady) {
            result = n > 0 ? ZMCLI_RX_RECORD : st;
            break;
        }
        const uint64_t start = cursor->position;
        const uint64_t available = r->next.load(std::memory_order_relaxed) - start;
        lk.unlock();
        int got = 0;
        Pass p = copy_pass(*r, cursor, start, available, records + n, count - n, &got);
        lk.lock();
        n += got;
        if (p == Pass::kTorn) {
            result = n > 0 ? ZMCLI_RX_RECORD : ZMCLI_RX_GAP;
            break;
        }
        if (p != Pass::kCopied) {
            // Overwritten or reset meanwhile: keep what was delivered, and
            // let the next settle report the gap or the epoch.
            if (n > 0) {
                result = ZMCLI_RX_RECORD;
                break;
            }
            continue;
        }
        if (n >= count) {
            result = ZMCLI_RX_RECORD;
            break;
        }
    }
    sync_consumer(*r, *cursor);
    if (read_count)
        *read_count = n;
    return result;
}

int zmcli_rx_broker_read(ZMCLI_RxCursor* cursor, ZMCLI_RxRecord* record, int timeout_ms) {
    return zmcli_rx_broker_read_batch(cursor, record, 1, nullptr, timeout_ms);
}

int zmcli_rx_broker_stats(int row, ZMCLI_RxBrokerStats* s) {
    Row* r = row_at(row);
    if (!r || !s)
        return -1;
    std::lock_guard<std::mutex> lk(r->mu);
    std::memset(s, 0, sizeof(*s));
    s->epoch = r->epoch;
    s->oldest = r->oldest;
    s->next = r->next;
    s->published = r->published;
    s->overwritten = r->overwritten;
    s->read_errors = r->read_errors;
    s->exclusive_sessions = r->exclusive_sessions;
    s->token_counter = r->token_counter;
    s->capacity = r->capacity;
    s->capacity_bytes = uint64_t(r->capacity) * sizeof(ZMCLI_RxRecord);
    s->attached = r->attached ? 1 : 0;
    s->exclusive = r->exclusive ? 1 : 0;
    for (const Consumer& k : r->consumers)
        s->consumers += k.in_use ? 1 : 0;
    if (r->ring && r->next > r->oldest) {
        s->retained_records = r->next - r->oldest;
        s->retained_bytes = s->retained_records * sizeof(ZMCLI_RxRecord);
        ZMCLI_RxRecord o, n;
        load_record(ring_slot(r->ring.get(), r->capacity, r->oldest), &o);
        load_record(ring_slot(r->ring.get(), r->capacity, r->next - 1), &n);
        s->oldest_timestamp = o.timestamp;
        s->oldest_timestamp_epoch = o.timestamp_epoch;
        s->newest_timestamp = n.timestamp;
        s->newest_timestamp_epoch = n.timestamp_epoch;
        uint64_t a = (uint64_t(o.timestamp_epoch) << 32) | o.timestamp;
        uint64_t b = (uint64_t(n.timestamp_epoch) << 32) | n.timestamp;
        s->timestamp_span = b > a ? b - a : 0;
    }
    return 0;
}

int zmcli_rx_broker_consumer_stats(const ZMCLI_RxCursor* cursor, ZMCLI_RxConsumerStats* s) {
    if (!cursor || !s)
        return -1;
    Row* r = row_at(cursor->row);
    if (!r || cursor->consumer < 0 || cursor->consumer >= ZMCLI_RX_MAX_CONSUMERS)
        return -1;
    std::lock_guard<std::mutex> lk(r->mu);
    const Consumer& k = r->consumers[cursor->consumer];
    if (!k.in_use || k.token != cursor->token)
        return -1;
    fill_consumer_stats(*r, cursor->row, k, s);
    return 0;
}

int zmcli_rx_broker_consumer_count(int row) {
    Row* r = row_at(row);
    if (!r)
        return 0;
    std::lock_guard<std::mutex> lk(r->mu);
    int n = 0;
    for (const Consumer& k : r->consumers)
        n += k.in_use ? 1 : 0;
    return n;
}

int zmcli_rx_broker_consumer_at(int row, int n, ZMCLI_RxConsumerStats* s) {
    Row* r = row_at(row);
    if (!r || !s || n < 0)
        return -1;
    std::lock_guard<std::mutex> lk(r->mu);
    for (const Consumer& k : r->consumers) {
        if (!k.in_use)
            continue;
        if (n-- == 0) {
            fill_consumer_stats(*r, row, k, s);
            return 0;
        }
    }
    return -1;
}

int zmcli_rx_broker_exclusive_begin(int row, int timeout_ms) {
    Row* r = row_at(row);
    if (!r)
        return -1;
    std::unique_lock<std::mutex> lk(r->mu);
    if (!r->attached || r->stop || r->pause_request || r->exclusive)
        return -1;
    r->pause_request = true;
    if (!r->worker_running)
        r->paused = true;  // nobody else reads the device
    r->changed.notify_all();
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    while (!r->paused) {
        if (r->stop || !r->attached || (timeout_ms >= 0 && Clock::now() >= deadline)) {
            if (r->attached && !r->stop) {
                r->pause_request = false;
                r->changed.notify_all();
            }
            return -1;
        }
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lk.lock();
    }
    r->exclusive = true;
    return 0;
}

int zmcli_rx_broker_exclusive_end(int row) {
    Row* r = row_at(row);
    if (!r)
        return -1;
    std::lock_guard<std::mutex> lk(r->mu);
    if (!r->exclusive)
        return -1;
    r->exclusive_sessions++;
    r->epoch = take_epoch();
    r->oldest = r->next = 1;
    r->timestamp_epoch = 0;
    r->last_timestamp = 0;
    r->timestamp_seen = false;
    r->pause_request = false;
    r->exclusive = false;
    if (!r->ring || !r->worker_running)
        r->paused = false;
    r->changed.notify_all();
    return 0;
}

void zmcli_rx_filter_init(ZMCLI_RxFilter* filter) {
    if (filter)
        std::memset(filter, 0, sizeof(*filter));
}

int zmcli_rx_filter_matches(const ZMCLI_RxFilter* f, const ZMCLI_RxRecord* record) {
    if (!record)
        return 0;
    if (!f)
        return 1;
    const ZM_DataTypeDef& d = record->data;
    uint32_t type = d.type & ZM_DATA_TYPE_MASK;
    bool echo = (d.type & ZM_DATA_FLAG_ECHO) != 0;
    if (f->types && !(f->types & (1u << type)))
        return 0;
    if (f->direction == 1 && echo)
        return 0;
    if (f->direction == 2 && !echo)
        return 0;
    if (!f->range_enabled && !f->id_mask)
        return 1;
    uint32_t id;
    if (type == ZM_DATA_TYPE_CAN && d.len >= 8) {
        const ZM_CanMessageTypeDef& m = d.payload.can;
        id = m.id.bits.SID;
        if (m.ctrl.value & ZM_CAN_CTRL_IDE)
            id = (id << 18) | m.id.bits.EID;
    } else if (type == ZM_DATA_TYPE_LIN && d.len != 0) {
        id = d.payload.lin.id;
    } else {
        return 0;
    }
    if (f->range_enabled && (id < f->id_min || id > f->id_max))
        return 0;
    if (f->id_mask && ((id ^ f->id_value) & f->id_mask) != 0)
        return 0;
    return 1;
}
