// A libusb-1.0 built against Debian's libusb.h whose devices are the
// simulator's analyzers. It keeps libusb's contract where the device library
// relies on it: completions run only inside event handling, a cancelled
// transfer completes as LIBUSB_TRANSFER_CANCELLED, one handle claims an
// interface at a time (across processes), a device that went away answers
// LIBUSB_ERROR_NO_DEVICE and its transfers complete with
// LIBUSB_TRANSFER_NO_DEVICE.
//
// The simulator is found at $ZMSIM_SOCKET (default $TMPDIR/zmsim.sock) when
// libusb_init runs. Without a simulator the bus is simply empty.
// ZMSIM_LIBUSB_INIT=fail makes libusb_init fail as on a host without USB.
// ZMSIM_FAKEUSB_BENCH=1 (benchmarks only) keeps bulk data off the simulator:
// see "Benchmark feed" below.
#include <libusb.h>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "sim/wire.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdlib>
#include <memory>
#include <new>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace wire = zm::sim::wire;
namespace P = zm::platform;

// The event-handling lock: one handler at a time, re-entrant (a callback may
// close a handle), waited for with a timeout. A thread that must have it
// (libusb_close) goes before event handlers, which otherwise re-take it at once
// in their loops and starve the closer. Built on a plain mutex and a condition
// variable so thread checkers see every acquisition.
class EventLock {
public:
    // Returns true when the caller already owns the lock (nested use) or when nobody holds it and
    // no thread is queued in lock_interrupting. A queued closer makes this fail even while the
    // lock is free, which is what lets the closer go first. With ms 0 the predicate is checked
    // once, so the call does not block.
    bool try_lock_for(int ms) {
        std::unique_lock<std::mutex> lk(mu_);
        auto self = std::this_thread::get_id();
        if (!cv_.wait_for(lk, std::chrono::milliseconds(ms),
                          [&] { return owner_ == self || (depth_ == 0 && priority_ == 0); }))
            return false;
        // The owner and a depth count make the lock re-entrant: a callback run under the lock may
        // take it again, and only the outermost unlock frees it.
        owner_ = self;
        ++depth_;
        return true;
    }
    // Gives EventLock the lock/unlock pair a standard lock guard expects.
    void lock() { lock_interrupting(nullptr); }
    // libusb_close: the claim on the lock is made before the thread handling
    // events is interrupted, as libusb counts a pending close before it
    // signals. Otherwise that thread may take the interrupt, end its round,
    // start the next one before the claim is seen and sit in its wait for a
    // whole slice while the closer waits for it.
    void lock_interrupting(P::AutoEvent* wake) {
        std::unique_lock<std::mutex> lk(mu_);
        auto self = std::this_thread::get_id();
        // The claim is counted before the handler is woken, so its next try_lock_for already sees
        // priority_ and backs off instead of starting another round.
        ++priority_;
        if (wake != nullptr) {
            // mu_ is released while the event is set, so the woken handler can reach unlock
            // without waiting on this thread.
            lk.unlock();
            wake->set();
            lk.lock();
        }
        // Unlike try_lock_for this ignores priority_, so it waits only for the current holder to
        // leave. If several closers queue, any one of them may win.
        cv_.wait(lk, [&] { return depth_ == 0 || owner_ == self; });
        --priority_;
        owner_ = self;
        ++depth_;
    }
    void unlock() {
        std::lock_guard<std::mutex> lk(mu_);
        // Only the outermost release frees the lock. Each release counts one finished round for
        // wait_round, and notify_all wakes both queued lockers and round waiters.
        if (--depth_ == 0) {
            owner_ = std::thread::id();
            ++rounds_;
            cv_.notify_all();
        }
    }
    // libusb's event waiters: returns once the thread handling events ends
    // its round (or after ms).
    void wait_round(int ms) {
        // Returns as soon as a round has ended since the call, when the lock is already free
        // (depth_ 0), or after ms. It never takes the lock itself.
        std::unique_lock<std::mutex> lk(mu_);
        const uint64_t seen = rounds_;
        cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return rounds_ != seen || depth_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    // A default-constructed id means no owner.
    std::thread::id owner_;
    int depth_ = 0;
    int priority_ = 0;   // threads waiting in lock()
    uint64_t rounds_ = 0;   // completed rounds of event handling
};

using DevKey = std::pair<uint32_t, uint32_t>;   // (device, generation); hubs use 0xFFFFFFFF

// One per libusb_init call, or the shared default one. mu guards the handle list, each handle's
// in-flight map, the completed queue and next_id. wake interrupts the wait in handle_round.
struct libusb_context {
    std::string path;
    // Keyed by (device, generation). Entries leave in unref when the count reaches zero, so a
    // device that is still referenced stays the same object across lists.
    std::map<DevKey, libusb_device*> devices;   // live device objects, guarded by mu
    std::mutex mu;   // handles, their in-flight maps, completed, next_id
    std::vector<libusb_device_handle*> handles;
    std::deque<libusb_transfer*> completed;
    P::AutoEvent wake;
    EventLock events;
    // Transfer ids sent to the simulator, unique within the context.
    uint32_t next_id = 1;
    // Counts libusb_init(nullptr) calls sharing the default context. Explicit contexts keep 1 and
    // are deleted directly by libusb_exit.
    int refs = 1;
};

struct libusb_device {
    libusb_context* ctx = nullptr;
    // One reference per list entry, per open handle and per child that names this device as its
    // parent.
    std::atomic<int> refs{1};
    // Sent in kOpen so the simulator can tell a replugged device (new generation) from the one
    // listed earlier.
    uint32_t id = 0, generation = 0;
    uint16_t vid = 0, pid = 0, bcd = 0;
    uint8_t bus = 0, port = 0, address = 0;
    bool hub = false;
    std::string uid;
    // The root hub; the child holds a reference on it, which unref gives back when the child is
    // deleted.
    libusb_device* parent = nullptr;
};

// owner_fd carries kOpen and kClose and also serves synchronous requests from the pool. stream_fd
// is attached in mode 1 and carries asynchronous submits, cancels and completion messages.
struct libusb_device_handle {
    libusb_device* dev = nullptr;
    libusb_context* ctx = nullptr;
    // Returned by kOpen; every extra connection attaches to it.
    uint32_t session = 0;
    int owner_fd = -1;
    int stream_fd = -1;
    std::mutex pool_mu;
    std::vector<int> idle;              // synchronous connections not in use
    std::mutex stream_mu;               // writes on stream_fd
    // Set when a synchronous call fails, when the stream reports kGone or ends, or when a
    // completion comes back as NO_DEVICE; afterwards most calls answer LIBUSB_ERROR_NO_DEVICE.
    std::atomic<bool> gone{false};
    // Once set, the stream is no longer polled and submits are refused.
    bool stream_dead = false;           // guarded by ctx->mu
    std::map<uint32_t, libusb_transfer*> inflight;   // guarded by ctx->mu
};

namespace {

// Bookkeeping kept in the kPrivSpace bytes just before each libusb_transfer, in the same
// allocation made by libusb_alloc_transfer.
struct TransferPriv {
    uint32_t id = 0;
    // Set from submit until the callback is about to run; a second submit in between gets
    // LIBUSB_ERROR_BUSY.
    bool inflight = false;
    bool cancelling = false;
    // Marks a cancellation started by the deadline check, so the resulting CANCELLED status is
    // reported as TIMED_OUT.
    bool timed_out = false;
    // Absolute monotonic time in ms; 0 means no timeout.
    int64_t deadline_ms = 0;
};
constexpr size_t kPrivSpace = 64;
// The reserved prefix must hold TransferPriv, since the transfer starts right after it.
static_assert(sizeof(TransferPriv) <= kPrivSpace);

TransferPriv& priv(libusb_transfer* t) {
    // Valid only for transfers from libusb_alloc_transfer, which places TransferPriv kPrivSpace
    // bytes before the transfer.
    return *reinterpret_cast<TransferPriv*>(reinterpret_cast<char*>(t) - kPrivSpace);
}

std::mutex g_default_mu;
// Shared context used when callers pass a null context; created and destroyed under g_default_mu.
libusb_context* g_default = nullptr;

libusb_context* resolve(libusb_context* ctx) { return ctx ? ctx : g_default; }

bool call(int fd, wire::Writer& w, std::vector<uint8_t>& reply) {
    // One request/reply round trip; false when fd is invalid or either direction fails. The caller
    // keeps ownership of fd.
    return fd >= 0 && wire::send_message(fd, w) && wire::recv_message(fd, reply);
}

// Reuses the most recently returned idle connection. If there is none, opens a new one attached to
// the session in mode 0. give_conn later adds it to the pool, so the pool grows to the largest
// number of concurrent synchronous calls.
int take_conn(libusb_device_handle* h) {
    {
        std::lock_guard<std::mutex> lk(h->pool_mu);
        if (!h->idle.empty()) {
            int fd = h->idle.back();
            h->idle.pop_back();
            return fd;
        }
    }
    // Another thread holds every connection: a bulk transfer may wait for
    // the device while a control request must not, as on real USB.
    int fd = P::unix_connect(h->ctx->path);
    if (fd < 0) return -1;
    wire::Writer w(wire::kAttach);
    w.u32(h->session).u8(0);
    std::vector<uint8_t> reply;
    if (!call(fd, w, reply)) {
        P::close_fd(fd);
        return -1;
    }
    wire::Reader r(reply);
    // Skips the message type; the status follows.
    r.type();
    // A non-zero status means the simulator refused the attach, so the connection is dropped.
    if (r.i32() != 0) {
        P::close_fd(fd);
        return -1;
    }
    return fd;
}

void give_conn(libusb_device_handle* h, int fd) {
    std::lock_guard<std::mutex> lk(h->pool_mu);
    h->idle.push_back(fd);
}

// One request on a synchronous connection of the handle. False when the
// simulator cannot be reached (the device is then gone for this handle).
bool sync_call(libusb_device_handle* h, wire::Writer& w, std::vector<uint8_t>& reply) {
    int fd = take_conn(h);
    if (fd < 0 || !call(fd, w, reply)) {
        // A failed extra connection is closed, but owner_fd goes back to the pool because
        // libusb_close closes it.
        if (fd >= 0 && fd != h->owner_fd) P::close_fd(fd);
        else if (fd == h->owner_fd) give_conn(h, fd);
        // Any failed synchronous call marks the handle gone from then on.
        h->gone = true;
        return false;
    }
    give_conn(h, fd);
    return true;
}

void unref(libusb_device* d) {
    // Walks up the parent chain, because deleting a child drops the reference it held on its hub.
    // Example: a device at 1 and its hub at 2 (list plus child): unref deletes the device, then
    // brings the hub to 1 and stops.
    while (d && --d->refs == 0) {
        libusb_device* parent = d->parent;
        {
            std::lock_guard<std::mutex> lk(d->ctx->mu);
            // A linear search by pointer, since a hub's key (bus and controller kind) is not
            // stored in the object.
            for (auto it = d->ctx->devices.begin(); it != d->ctx->devices.end(); ++it)
                if (it->second == d) {
                    d->ctx->devices.erase(it);
                    break;
                }
        }
        delete d;
        d = parent;
    }
}

// Completes every transfer of a handle whose stream ended.
void fail_all_locked(libusb_device_handle* h) {
    // Caller holds ctx->mu. Transfers are only queued here; their callbacks run later in deliver
    // during event handling.
    for (auto& [id, t] : h->inflight) {
        (void)id;
        t->status = LIBUSB_TRANSFER_NO_DEVICE;
        t->actual_length = 0;
        h->ctx->completed.push_back(t);
    }
    h->inflight.clear();
}

// Reads one message from the handle's stream. Called only from handle_round, under the event lock.
void read_stream(libusb_device_handle* h) {
    std::vector<uint8_t> body;
    libusb_context* ctx = h->ctx;
    // The stream has ended: every pending transfer completes with NO_DEVICE, and stream_dead takes
    // the stream out of polling and makes later submits fail.
    if (!wire::recv_message(h->stream_fd, body)) {
        std::lock_guard<std::mutex> lk(ctx->mu);
        h->gone = true;
        h->stream_dead = true;
        fail_all_locked(h);
        return;
    }
    wire::Reader r(body);
    uint16_t type = r.type();
    if (type == wire::kGone) {
        // Pending transfers stay registered and finish through their own completion messages or
        // the end of the stream.
        h->gone = true;
        return;
    }
    if (type != wire::kDone) return;
    uint32_t id = r.u32();
    int32_t status = r.i32();
    uint32_t actual = r.u32();
    std::vector<uint8_t> data = r.bytes();
    std::lock_guard<std::mutex> lk(ctx->mu);
    auto it = h->inflight.find(id);
    // An unknown id is dropped, e.g. a completion for a transfer that libusb_close already removed
    // from the map.
    if (it == h->inflight.end()) return;
    libusb_transfer* t = it->second;
    h->inflight.erase(it);
    TransferPriv& p = priv(t);
    // A cancel sent by the deadline check comes back as CANCELLED and is reported to the caller as
    // TIMED_OUT.
    if (status == LIBUSB_TRANSFER_CANCELLED && p.timed_out) status = LIBUSB_TRANSFER_TIMED_OUT;
    if (status == LIBUSB_TRANSFER_NO_DEVICE) h->gone = true;
    t->status = static_cast<libusb_transfer_status>(status);
    // A negative length gives zero room, so nothing is copied.
    size_t room = t->length > 0 ? static_cast<size_t>(t->length) : 0;
    unsigned char* dst = t->buffer;
    // A control transfer's buffer starts with the 8-byte setup packet and the data goes after it.
    // Example: length 72 leaves 64 bytes of room starting at buffer+8.
    if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        dst += LIBUSB_CONTROL_SETUP_SIZE;
        room = room >= LIBUSB_CONTROL_SETUP_SIZE ? room - LIBUSB_CONTROL_SETUP_SIZE : 0;
    }
    size_t n = std::min(room, data.size());
    if (n && dst) std::memcpy(dst, data.data(), n);
    // The reported length is clamped to the room even when the device says it sent more.
    t->actual_length = static_cast<int>(std::min<size_t>(actual, room));
    ctx->completed.push_back(t);
}

bool send_stream(libusb_device_handle* h, wire::Writer& w) {
    // Submits, cancels and the deadline check may write from different threads. They all hold
    // ctx->mu when they get here, so the lock order is ctx->mu, then stream_mu.
    std::lock_guard<std::mutex> lk(h->stream_mu);
    return wire::send_message(h->stream_fd, w);
}

// Runs the callbacks of completed transfers; true when there were any.
bool deliver(libusb_context* ctx) {
    // The queue is swapped out under ctx->mu, so callbacks run without it and may submit or cancel
    // transfers, which take ctx->mu again.
    std::deque<libusb_transfer*> done;
    {
        std::lock_guard<std::mutex> lk(ctx->mu);
        done.swap(ctx->completed);
        for (libusb_transfer* t : done) {
            // Cleared before the callback so the callback can resubmit the same transfer without
            // getting BUSY.
            priv(t).inflight = false;
            priv(t).cancelling = false;
        }
    }
    for (libusb_transfer* t : done) {
        // Read before the callback, which may change or reuse the transfer.
        bool free_after = t->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
        if (t->callback) t->callback(t);
        if (free_after) libusb_free_transfer(t);
    }
    return !done.empty();
}

// One round of event handling: wait up to timeout_ms for something to
// happen, then run the completions it produced.
int handle_round(libusb_context* ctx, int timeout_ms, int* completed) {
    // As in libusb, a thread that finds another one handling events does not
    // poll after it: it waits for that round to end and returns, so it sees
    // what the round completed (a cancellation, an interrupt) at once.
    if (!ctx->events.try_lock_for(0)) {
        ctx->events.wait_round(std::max(timeout_ms, 0));
        return 0;
    }
    // Releases the event lock on every return path.
    struct Unlock {
        EventLock& l;
        ~Unlock() { l.unlock(); }
    } unlock{ctx->events};
    // Completions already queued (by the benchmark feed, a failed stream or an earlier read) are
    // delivered at once, and the round ends without waiting.
    if (deliver(ctx)) return 0;
    // Returns without waiting when the caller's completion flag is already set.
    if (completed && *completed) return 0;

    // Index 0 is the wake event; owners[0] is null so that owners lines up with fds.
    std::vector<int> fds{ctx->wake.fd()};
    std::vector<libusb_device_handle*> owners{nullptr};
    int64_t now = P::monotonic_ms();
    int64_t wait = timeout_ms;
    {
        std::lock_guard<std::mutex> lk(ctx->mu);
        for (libusb_device_handle* h : ctx->handles) {
            // A dead stream is not polled again.
            if (!h->stream_dead) {
                fds.push_back(h->stream_fd);
                owners.push_back(h);
            }
            for (auto& [id, t] : h->inflight) {
                (void)id;
                const TransferPriv& p = priv(t);
                // The wait is cut to the nearest deadline of a transfer not already being
                // cancelled. Example: a 60000 ms timeout with a deadline 250 ms away waits 250 ms;
                // a deadline already past waits 0.
                if (p.deadline_ms && !p.cancelling) wait = std::min<int64_t>(wait, std::max<int64_t>(0, p.deadline_ms - now));
            }
        }
    }
    std::unique_ptr<bool[]> rd(new bool[fds.size()]);
    // The handles named in owners cannot be deleted during the wait, because libusb_close has to
    // take the event lock, which this thread holds.
    int n = P::wait_any_readable(fds.data(), fds.size(), static_cast<int>(wait), rd.get());
    if (n < 0) return LIBUSB_ERROR_OTHER;
    // Consumes an interrupt or wake-up so the next wait does not return at once.
    if (rd[0]) ctx->wake.try_consume();
    // At most one message is read per readable stream in each round.
    for (size_t i = 1; i < fds.size(); ++i)
        if (rd[i]) read_stream(owners[i]);
    // Transfers past their timeout are cancelled; they complete as timed out.
    now = P::monotonic_ms();
    {
        std::lock_guard<std::mutex> lk(ctx->mu);
        for (libusb_device_handle* h : ctx->handles)
            for (auto& [id, t] : h->inflight) {
                TransferPriv& p = priv(t);
                // Skips transfers without a deadline, already being cancelled, or not yet due.
                if (!p.deadline_ms || p.cancelling || now < p.deadline_ms) continue;
                // Both flags are set so the transfer is not cancelled twice and its CANCELLED
                // completion reads as TIMED_OUT.
                p.cancelling = p.timed_out = true;
                wire::Writer w(wire::kCancel);
                w.u32(id);
                // The transfer stays in flight until the device's completion, or the end of the
                // stream, arrives.
                send_stream(h, w);
            }
    }
    // Runs, in this same round, the callbacks for what read_stream and the timeouts produced.
    deliver(ctx);
    return 0;
}

// ---- Benchmark feed ---------------------------------------------------------
// With ZMSIM_FAKEUSB_BENCH=1 when libusb_init runs, the host side of the bulk
// data paths can be timed without the simulator in the way: a bulk IN
// transfer completes in-process (through the ordinary event handling) with the
// bytes given to zm_fakeusb_bench_feed, one fed credit per completion, and a
// bulk OUT libusb_bulk_transfer takes every byte at once and only counts them.
// Control requests still reach the simulator.
struct BenchFeed {
    // Lock order: bench_complete_locked takes ctx->mu while holding this.
    std::mutex mu;   // taken before ctx->mu
    std::vector<uint8_t> data;
    // Completions owed to future IN submits; each completion uses one.
    long credits = 0;
    // Kept in submit order; zm_fakeusb_bench_feed completes them front first.
    std::vector<libusb_transfer*> parked;   // IN transfers waiting for a credit
};
// Only ever set to true, in libusb_init.
std::atomic<bool> g_bench{false};
BenchFeed g_feed;
std::atomic<uint64_t> g_bench_out_bytes{0};

bool bench_in(const libusb_transfer* t) {
    // Bit 7 of the endpoint address marks IN.
    return g_bench.load(std::memory_order_relaxed) && t->type == LIBUSB_TRANSFER_TYPE_BULK && (t->endpoint & 0x80);
}

// Under g_feed.mu: hands the transfer to event handling as completed.
void bench_complete_locked(libusb_transfer* t, libusb_transfer_status status) {
    int n = 0;
    if (status == LIBUSB_TRANSFER_COMPLETED) {
        // Each completion copies from the start of the same fed bytes; nothing is consumed.
        // Example: 100 fed bytes give 64 to a 64-byte transfer and 100 to a 512-byte one.
        n = static_cast<int>(std::min<size_t>(g_feed.data.size(), t->length > 0 ? static_cast<size_t>(t->length) : 0));
        if (n) std::memcpy(t->buffer, g_feed.data.data(), static_cast<size_t>(n));
    }
    t->status = status;
    t->actual_length = n;
    // Taken while g_feed.mu is held, keeping the order g_feed.mu, then ctx->mu.
    std::lock_guard<std::mutex> lk(t->dev_handle->ctx->mu);
    t->dev_handle->ctx->completed.push_back(t);
}

int bench_submit(libusb_transfer* t) {
    libusb_device_handle* h = t->dev_handle;
    TransferPriv& p = priv(t);
    bool done = false;
    {
        std::lock_guard<std::mutex> lk(g_feed.mu);
        if (p.inflight) return LIBUSB_ERROR_BUSY;
        // Only gone is checked here; the stream is not involved in this mode.
        if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
        p.inflight = true;
        p.cancelling = p.timed_out = false;
        // No deadline, so the deadline check never times out a parked transfer.
        p.deadline_ms = 0;
        t->actual_length = 0;
        if (g_feed.credits > 0) {
            --g_feed.credits;
            bench_complete_locked(t, LIBUSB_TRANSFER_COMPLETED);
            done = true;
        } else {
            g_feed.parked.push_back(t);
        }
    }
    // The wake is set after g_feed.mu is released, so the handler leaves its wait and delivers the
    // completion.
    if (done) h->ctx->wake.set();
    return 0;
}

// Only a parked transfer can be cancelled; one that already took a credit is just waiting for
// delivery, and the caller gets NOT_FOUND.
bool bench_cancel(libusb_transfer* t) {
    std::lock_guard<std::mutex> lk(g_feed.mu);
    auto it = std::find(g_feed.parked.begin(), g_feed.parked.end(), t);
    if (it == g_feed.parked.end()) return false;
    g_feed.parked.erase(it);
    bench_complete_locked(t, LIBUSB_TRANSFER_CANCELLED);
    t->dev_handle->ctx->wake.set();
    return true;
}

int tv_ms(struct timeval* tv) {
    // A null timeval means 60 seconds.
    if (!tv) return 60000;
    int64_t ms = static_cast<int64_t>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    // Clamped to [0, 2^30] ms, so a negative time waits 0 and a huge one does not overflow int.
    // Example: {1, 500000} gives 1500.
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

// config is the first member, so the pointer handed out equals the block's address, which
// libusb_free_config_descriptor relies on when it deletes the block.
struct ConfigBlock {
    libusb_config_descriptor config;
    libusb_interface iface;
    libusb_interface_descriptor alt;
    libusb_endpoint_descriptor ep[2];
};

// One vendor-class interface with a 512-byte bulk IN endpoint 0x81 and a bulk OUT endpoint 0x01.
// Each call allocates a new block that the caller frees.
ConfigBlock* make_config() {
    auto* b = new ConfigBlock{};
    b->ep[0].bLength = LIBUSB_DT_ENDPOINT_SIZE;
    b->ep[0].bDescriptorType = LIBUSB_DT_ENDPOINT;
    b->ep[0].bEndpointAddress = 0x81;
    b->ep[0].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    b->ep[0].wMaxPacketSize = 512;
    // The OUT endpoint copies the IN one and changes only its address.
    b->ep[1] = b->ep[0];
    b->ep[1].bEndpointAddress = 0x01;
    b->alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
    b->alt.bDescriptorType = LIBUSB_DT_INTERFACE;
    b->alt.bNumEndpoints = 2;
    b->alt.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
    b->alt.endpoint = b->ep;
    b->iface.altsetting = &b->alt;
    b->iface.num_altsetting = 1;
    b->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    b->config.bDescriptorType = LIBUSB_DT_CONFIG;
    // The total length is the config, interface and two endpoint descriptors together.
    b->config.wTotalLength = LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE;
    b->config.bNumInterfaces = 1;
    b->config.bConfigurationValue = 1;
    b->config.bmAttributes = 0x80;
    b->config.MaxPower = 250;
    b->config.interface = &b->iface;
    return b;
}

void device_descriptor(const libusb_device* d, libusb_device_descriptor* desc) {
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bDeviceClass = d->hub ? LIBUSB_CLASS_HUB : 0;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = d->vid;
    desc->idProduct = d->pid;
    desc->bcdDevice = d->bcd;
    // String indexes 1-3 match the strings served by standard_request.
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = 3;
    desc->bNumConfigurations = 1;
}

// Standard GET_DESCRIPTOR requests are answered from the identity that came
// with the device list, as a kernel answers them from its cache.
int standard_request(libusb_device_handle* h, uint8_t bm, uint8_t req, uint16_t value, unsigned char* data,
                     uint16_t len) {
    // Standard OUT requests succeed without reaching the simulator and transfer no data.
    if (!(bm & 0x80)) return 0;
    // Of the standard IN requests only GET_DESCRIPTOR is answered; the rest stall as
    // LIBUSB_ERROR_PIPE.
    if (req != LIBUSB_REQUEST_GET_DESCRIPTOR) return LIBUSB_ERROR_PIPE;
    std::vector<uint8_t> d;
    // wValue carries the descriptor type in its high byte and the index in its low byte.
    uint8_t type = static_cast<uint8_t>(value >> 8), index = static_cast<uint8_t>(value);
    if (type == LIBUSB_DT_DEVICE) {
        libusb_device_descriptor desc;
        device_descriptor(h->dev, &desc);
        uint8_t* p = reinterpret_cast<uint8_t*>(&desc);
        d.assign(p, p + LIBUSB_DT_DEVICE_SIZE);
    } else if (type == LIBUSB_DT_STRING) {
        if (index == 0) {
            // Index 0 is the language-ID list with one entry, which
            // libusb_get_string_descriptor_ascii reads before asking for a string.
            d = {4, LIBUSB_DT_STRING, 0x09, 0x04};
        } else {
            std::string s = index == 1 ? "Simulated" : index == 2 ? "ZM analyzer" : index == 3 ? h->dev->uid : "";
            // Indexes above 3 stall.
            if (index > 3) return LIBUSB_ERROR_PIPE;
            // bLength is 2 plus 2 bytes per character. Each character goes out as UTF-16LE with a
            // zero high byte. Example: "ABC" gives bLength 8.
            d = {static_cast<uint8_t>(2 + 2 * s.size()), LIBUSB_DT_STRING};
            for (char c : s) {
                d.push_back(static_cast<uint8_t>(c));
                d.push_back(0);
            }
        }
    } else {
        return LIBUSB_ERROR_PIPE;
    }
    // Truncated to the caller's wLength, as a device would.
    size_t n = std::min<size_t>(len, d.size());
    if (n) std::memcpy(data, d.data(), n);
    return static_cast<int>(n);
}

} // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    const char* mode = std::getenv("ZMSIM_LIBUSB_INIT");
    // The benchmark switch is read before the fail check, so it takes effect even when init is
    // made to fail.
    if (const char* bench = std::getenv("ZMSIM_FAKEUSB_BENCH"); bench && std::strcmp(bench, "1") == 0)
        g_bench.store(true);
    if (mode && std::strcmp(mode, "fail") == 0) return LIBUSB_ERROR_OTHER;
    // A null ctx shares one reference-counted default context. Every explicit call creates a new,
    // unshared context.
    if (!ctx) {
        std::lock_guard<std::mutex> lk(g_default_mu);
        if (g_default) {
            g_default->refs++;
            return 0;
        }
        g_default = new libusb_context;
        g_default->path = wire::default_socket_path();
        return 0;
    }
    auto* c = new libusb_context;
    c->path = wire::default_socket_path();
    *ctx = c;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    // The default context is deleted only when the last libusb_init(nullptr) reference is
    // released.
    if (!ctx) {
        std::lock_guard<std::mutex> lk(g_default_mu);
        if (g_default && --g_default->refs == 0) {
            delete g_default;
            g_default = nullptr;
        }
        return;
    }
    delete ctx;
}

// Options, logging and locale are accepted and ignored.
int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...) { return 0; }
void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}
void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}
int LIBUSB_CALL libusb_setlocale(const char*) { return 0; }

const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
    static const libusb_version v = {1, 0, 26, 0, "", "simulated analyzer bus"};
    return &v;
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
    // Only these two capabilities report true.
    return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER;
}

const char* LIBUSB_CALL libusb_error_name(int code) {
    switch (code) {
    // LIBUSB_SUCCESS and LIBUSB_TRANSFER_COMPLETED share the value 0, so one case covers both.
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    default: return "**UNKNOWN**";
    }
}

const char* LIBUSB_CALL libusb_strerror(int code) {
    switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER: return "Other error";
    // Transfer statuses and other codes not listed read "Unknown error".
    default: return "Unknown error";
    }
}

// Each call opens its own connection, closed before returning. Without a simulator the result is
// an empty, null-terminated list and a count of 0.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    ctx = resolve(ctx);
    if (!ctx || !list) return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<libusb_device*> devs;
    int fd = P::unix_connect(ctx->path);
    std::vector<uint8_t> reply;
    wire::Writer w(wire::kList);
    if (fd >= 0 && call(fd, w, reply)) {
        wire::Reader r(reply);
        r.type();
        // Device count; each entry is followed by its identity fields.
        uint32_t n = r.u32();
        std::lock_guard<std::mutex> lk(ctx->mu);
        // As in libusb, a device still referenced (e.g. by an open handle) is
        // the same object in every list.
        auto cached = [&](const DevKey& key, libusb_device* fresh) {
            auto it = ctx->devices.find(key);
            if (it != ctx->devices.end() && it->second->refs.load() > 0) {
                it->second->refs++;
                delete fresh;
                return it->second;
            }
            ctx->devices[key] = fresh;
            return fresh;
        };
        std::set<libusb_device*> hubs_listed;
        // Parsing stops early if the reply turns out short.
        for (uint32_t i = 0; i < n && r.ok(); ++i) {
            auto* d = new libusb_device;
            d->ctx = ctx;
            d->id = r.u32();
            d->generation = r.u32();
            d->vid = r.u16();
            d->pid = r.u16();
            d->bcd = r.u16();
            d->bus = r.u8();
            d->port = r.u8();
            d->address = r.u8();
            bool pcie = r.u8() != 0;
            d->uid = r.str();
            // The root hub of the device's host controller; the PCIe card's
            // controller has its own identity.
            auto* hub = new libusb_device;
            hub->ctx = ctx;
            hub->hub = true;
            // The two kinds of host controller get different vendor and product ids for their root
            // hubs.
            hub->vid = pcie ? 0x1912 : 0x1d6b;
            hub->pid = pcie ? 0x0014 : 0x0002;
            hub->bus = d->bus;
            hub->address = 1;
            // Hubs share the id 0xFFFFFFFF, and the generation slot holds bus*2 plus 1 for PCIe.
            // Example: bus 3 gives 7 on PCIe and 6 otherwise.
            hub = cached(DevKey{0xFFFFFFFFu, static_cast<uint32_t>(d->bus << 1 | (pcie ? 1 : 0))}, hub);
            // A hub appears in the list once, however many devices sit on its bus; the extra
            // reference taken by cached for a repeat is given back.
            if (hubs_listed.insert(hub).second) devs.push_back(hub);
            else hub->refs--;   // one list reference per listed device
            libusb_device* dev = cached(DevKey{d->id, d->generation}, d);
            // Only a newly created device links to its hub and takes a reference on it; a cached
            // device already has its parent.
            if (dev == d) {
                hub->refs++;   // the child's reference to its parent
                d->parent = hub;
            }
            devs.push_back(dev);
        }
    }
    if (fd >= 0) P::close_fd(fd);
    // calloc leaves one trailing null entry, which libusb_free_device_list walks to.
    auto** out = static_cast<libusb_device**>(std::calloc(devs.size() + 1, sizeof(libusb_device*)));
    if (!out) {
        // Drops the references this call took before failing.
        for (libusb_device* d : devs) unref(d);
        return LIBUSB_ERROR_NO_MEM;
    }
    std::copy(devs.begin(), devs.end(), out);
    *list = out;
    return static_cast<ssize_t>(devs.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    // Without unref_devices only the array is freed and the devices keep their references.
    if (unref_devices)
        for (libusb_device** p = list; *p; ++p) unref(*p);
    std::free(list);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    dev->refs++;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) { unref(dev); }

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    device_descriptor(dev, desc);
    return 0;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device*, struct libusb_config_descriptor** config) {
    *config = &make_config()->config;
    return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device*, uint8_t index, struct libusb_config_descriptor** config) {
    if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
    *config = &make_config()->config;
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    delete reinterpret_cast<ConfigBlock*>(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) { return dev->bus; }
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev) { return dev->port; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) { return dev->address; }
libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device* dev) { return dev->parent; }
int LIBUSB_CALL libusb_get_device_speed(libusb_device*) { return LIBUSB_SPEED_HIGH; }
int LIBUSB_CALL libusb_get_max_packet_size(libusb_device*, unsigned char endpoint) {
    // Endpoint number 1 in either direction has 512-byte packets; other endpoints are not found.
    return (endpoint & 0x7F) == 1 ? 512 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* numbers, int len) {
    // Root hubs have an empty port path; a device has a one-entry path under its root hub.
    if (dev->hub) return 0;
    if (len < 1) return LIBUSB_ERROR_OVERFLOW;
    numbers[0] = dev->port;
    return 1;
}

// Makes two connections: the first sends kOpen and becomes owner_fd and the first pooled
// connection. The second is attached in mode 1 as the handle's asynchronous stream.
int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    if (!dev || !handle) return LIBUSB_ERROR_INVALID_PARAM;
    if (dev->hub) return LIBUSB_ERROR_ACCESS;
    libusb_context* ctx = dev->ctx;
    int fd = P::unix_connect(ctx->path);
    if (fd < 0) return LIBUSB_ERROR_NO_DEVICE;
    std::vector<uint8_t> reply;
    wire::Writer w(wire::kOpen);
    w.u32(dev->id).u32(dev->generation);
    if (!call(fd, w, reply)) {
        P::close_fd(fd);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    wire::Reader r(reply);
    r.type();
    int rc = r.i32();
    uint32_t session = r.u32();
    // A non-zero status from the simulator is returned to the caller as it is.
    if (rc != 0) {
        P::close_fd(fd);
        return rc;
    }
    int sfd = P::unix_connect(ctx->path);
    wire::Writer a(wire::kAttach);
    a.u32(session).u8(1);
    // If the second connect failed, sfd is negative and call returns false.
    bool attached = call(sfd, a, reply);
    if (attached) {
        wire::Reader ar(reply);
        ar.type();
        attached = ar.i32() == 0;
    }
    if (!attached) {
        if (sfd >= 0) P::close_fd(sfd);
        P::close_fd(fd);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    auto* h = new libusb_device_handle;
    // The handle keeps the device alive until libusb_close.
    h->dev = libusb_ref_device(dev);
    h->ctx = ctx;
    h->session = session;
    h->owner_fd = fd;
    h->stream_fd = sfd;
    h->idle.push_back(fd);
    {
        std::lock_guard<std::mutex> lk(ctx->mu);
        ctx->handles.push_back(h);
    }
    // Wakes a handler blocked in its wait so its next round also polls the new stream.
    ctx->wake.set();
    *handle = h;
    return 0;
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vid, uint16_t pid) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* h = nullptr;
    for (ssize_t i = 0; i < n && !h; ++i)
        if (list[i]->vid == vid && list[i]->pid == pid && libusb_open(list[i], &h) != 0) h = nullptr;
    libusb_free_device_list(list, 1);
    return h;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
    if (!h) return;
    libusb_context* ctx = h->ctx;
    {
        // The handle is removed from polling and its pending transfers are forgotten first, so
        // their callbacks do not run and later completion messages for them are dropped.
        std::lock_guard<std::mutex> lk(ctx->mu);
        ctx->handles.erase(std::remove(ctx->handles.begin(), ctx->handles.end(), h), ctx->handles.end());
        h->inflight.clear();
    }
    // Wait until no event handler polls this handle's stream any more.
    ctx->events.lock_interrupting(&ctx->wake);
    // Adopts the lock already held, releasing it only after the handle is deleted.
    std::lock_guard<EventLock> ev(ctx->events, std::adopt_lock);
    wire::Writer w(wire::kClose);
    std::vector<uint8_t> reply;
    // The reply to kClose is not checked.
    call(h->owner_fd, w, reply);
    for (int fd : h->idle)
        if (fd != h->owner_fd) P::close_fd(fd);
    P::close_fd(h->owner_fd);
    P::close_fd(h->stream_fd);
    unref(h->dev);
    delete h;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h) { return h->dev; }

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
    if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int config) {
    if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
    // -1 (unconfigured) is accepted like 1.
    return config == 1 || config == -1 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

// The simulator decides whether the claim or release succeeds, and its status is returned.
static int claim_release(libusb_device_handle* h, int iface, uint16_t type) {
    if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
    wire::Writer w(type);
    w.u32(static_cast<uint32_t>(iface));
    std::vector<uint8_t> reply;
    if (!sync_call(h, w, reply)) return LIBUSB_ERROR_NO_DEVICE;
    wire::Reader r(reply);
    r.type();
    return r.i32();
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int iface) { return claim_release(h, iface, wire::kClaim); }
int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int iface) {
    return claim_release(h, iface, wire::kRelease);
}
int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* h, int, int alt) {
    if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
    return alt == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}
// CLEAR_FEATURE(ENDPOINT_HALT) goes to the device, which keeps the halt.
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint) {
    if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
    wire::Writer w(wire::kControl);
    // Sends CLEAR_FEATURE(ENDPOINT_HALT) addressed to the endpoint straight to the simulator,
    // because standard_request would answer any standard OUT request locally with 0.
    w.u8(0x02).u8(0x01).u16(0).u16(endpoint).u16(0).u32(1000);
    w.bytes(nullptr, 0);
    std::vector<uint8_t> reply;
    if (!sync_call(h, w, reply)) return LIBUSB_ERROR_NO_DEVICE;
    wire::Reader r(reply);
    r.type();
    return r.i32();
}
int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h) { return h->gone ? LIBUSB_ERROR_NO_DEVICE : 0; }

// No kernel driver is bound to the analyzers' vendor interface.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int) { return h->gone ? LIBUSB_ERROR_NO_DEVICE : 0; }
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int) {
    return h->gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_NOT_FOUND;
}
int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int) {
    return h->gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_NOT_FOUND;
}
int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return 0; }

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t bm, uint8_t request, uint16_t value,
                                        uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout) {
    if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
    // Standard requests are answered locally; class and vendor requests go to the simulator.
    if ((bm & 0x60) == LIBUSB_REQUEST_TYPE_STANDARD)
        return standard_request(h, bm, request, value, data, length);
    wire::Writer w(wire::kControl);
    w.u8(bm).u8(request).u16(value).u16(index).u16(length).u32(timeout);
    // An IN request sends no data; an OUT request sends its length bytes.
    w.bytes(data, (bm & 0x80) ? 0 : length);
    std::vector<uint8_t> reply;
    if (!sync_call(h, w, reply)) return LIBUSB_ERROR_NO_DEVICE;
    wire::Reader r(reply);
    r.type();
    int rc = r.i32();
    std::vector<uint8_t> in = r.bytes();
    // Copies at most length bytes of IN data, and only when the device reports a positive count.
    if (rc > 0 && (bm & 0x80)) std::memcpy(data, in.data(), std::min<size_t>(in.size(), length));
    return rc;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index, unsigned char* data,
                                                   int length) {
    // Index 0 is the language list, not a string.
    if (index == 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char tbuf[255];
    // Reads the language list first to learn which language id to ask for.
    int r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_STRING << 8, 0,
                                    tbuf, sizeof tbuf, 1000);
    if (r < 0) return r;
    // Fewer than 4 bytes cannot hold a language id.
    if (r < 4) return LIBUSB_ERROR_IO;
    uint16_t langid = static_cast<uint16_t>(tbuf[2] | (tbuf[3] << 8));
    r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | index), langid, tbuf, sizeof tbuf, 1000);
    if (r < 0) return r;
    // The reply must be a string descriptor whose bLength fits in the bytes received.
    if (tbuf[1] != LIBUSB_DT_STRING || tbuf[0] > r) return LIBUSB_ERROR_IO;
    int di = 0;
    // Each UTF-16LE unit becomes one byte; units outside 7-bit ASCII become '?'. Output stops at
    // length-1 and is null-terminated. Example: "Simulated" with length 5 gives "Simu" and returns
    // 4.
    for (int si = 2; si < tbuf[0]; si += 2) {
        if (di >= length - 1) break;
        data[di++] = (tbuf[si] & 0x80) || tbuf[si + 1] ? '?' : tbuf[si];
    }
    data[di] = 0;
    return di;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                                     int* transferred, unsigned int timeout) {
    if (transferred) *transferred = 0;
    if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
    if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    // Runs as one synchronous request on a pooled connection, outside event handling.
    bool in = endpoint & 0x80;
    // In benchmark mode an OUT transfer never reaches the simulator: every byte is counted as
    // taken.
    if (!in && g_bench.load(std::memory_order_relaxed)) {
        g_bench_out_bytes.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
        if (transferred) *transferred = length;
        return 0;
    }
    wire::Writer w(wire::kBulk);
    w.u8(endpoint).u32(static_cast<uint32_t>(length)).u32(timeout);
    // An IN request sends no payload, only the length it wants.
    w.bytes(data, in ? 0 : static_cast<size_t>(length));
    std::vector<uint8_t> reply;
    if (!sync_call(h, w, reply)) return LIBUSB_ERROR_NO_DEVICE;
    wire::Reader r(reply);
    r.type();
    int rc = r.i32();
    uint32_t n = r.u32();
    std::vector<uint8_t> got = r.bytes();
    if (in && !got.empty()) std::memcpy(data, got.data(), std::min<size_t>(got.size(), static_cast<size_t>(length)));
    // The reported count is clamped to the caller's length.
    if (transferred) *transferred = static_cast<int>(std::min<uint32_t>(n, static_cast<uint32_t>(length)));
    return rc;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int* transferred,
                                          unsigned int) {
    // Interrupt transfers are refused.
    if (transferred) *transferred = 0;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// One zeroed block laid out as TransferPriv in kPrivSpace bytes, then the libusb_transfer, then
// the iso packet descriptors. A negative packet count gives null.
struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0) return nullptr;
    size_t size = kPrivSpace + sizeof(libusb_transfer) +
                  static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    auto* raw = static_cast<char*>(std::calloc(1, size));
    if (!raw) return nullptr;
    new (raw) TransferPriv();
    auto* t = reinterpret_cast<libusb_transfer*>(raw + kPrivSpace);
    t->num_iso_packets = iso_packets;
    return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* t) {
    if (!t) return;
    if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer) std::free(t->buffer);
    // Frees from the start of the block, where libusb_alloc_transfer's allocation began.
    std::free(reinterpret_cast<char*>(t) - kPrivSpace);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* t) {
    libusb_device_handle* h = t->dev_handle;
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    // Benchmark bulk IN transfers complete in-process and never reach the stream.
    if (bench_in(t)) return bench_submit(t);
    libusb_context* ctx = h->ctx;
    TransferPriv& p = priv(t);
    std::lock_guard<std::mutex> lk(ctx->mu);
    // A transfer stays in flight until its callback is about to run, so resubmitting before then
    // is refused.
    if (p.inflight) return LIBUSB_ERROR_BUSY;
    if (h->gone || h->stream_dead) return LIBUSB_ERROR_NO_DEVICE;
    if (t->length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    wire::Writer w(wire::kSubmit);
    uint32_t id = ctx->next_id++;
    w.u32(id);
    if (t->type == LIBUSB_TRANSFER_TYPE_BULK) {
        bool in = t->endpoint & 0x80;
        // Bulk is kind 0 with its endpoint and length; only OUT transfers send their bytes.
        w.u8(0).u8(t->endpoint).u32(static_cast<uint32_t>(t->length));
        w.bytes(t->buffer, in ? 0 : static_cast<size_t>(t->length));
    } else if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        if (t->length < static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE)) return LIBUSB_ERROR_INVALID_PARAM;
        const unsigned char* st = t->buffer;
        // wLength is bytes 6-7 of the setup packet, little-endian. Example: wLength 64 needs a
        // length of at least 72.
        uint16_t wlength = static_cast<uint16_t>(st[6] | (st[7] << 8));
        if (static_cast<size_t>(t->length) < LIBUSB_CONTROL_SETUP_SIZE + wlength) return LIBUSB_ERROR_INVALID_PARAM;
        bool in = st[0] & 0x80;
        // Control is kind 1. The setup packet is sent, followed by the data stage only for OUT
        // requests.
        w.u8(1).u8(0).u32(static_cast<uint32_t>(t->length));
        w.bytes(t->buffer, LIBUSB_CONTROL_SETUP_SIZE + (in ? 0 : wlength));
    } else {
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    p.id = id;
    p.inflight = true;
    p.cancelling = p.timed_out = false;
    // A timeout of 0 means no deadline.
    p.deadline_ms = t->timeout ? P::monotonic_ms() + t->timeout : 0;
    t->actual_length = 0;
    // Registered before sending, so its completion message, read later under ctx->mu, finds it.
    h->inflight[id] = t;
    // A failed send unregisters the transfer and returns an error; no callback will run for it.
    if (!send_stream(h, w)) {
        h->inflight.erase(id);
        p.inflight = false;
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // Wakes the handler so it recomputes its wait to include the new deadline.
    if (t->timeout) ctx->wake.set();
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* t) {
    libusb_device_handle* h = t->dev_handle;
    if (!h) return LIBUSB_ERROR_NOT_FOUND;
    if (bench_in(t)) return bench_cancel(t) ? 0 : LIBUSB_ERROR_NOT_FOUND;
    libusb_context* ctx = h->ctx;
    TransferPriv& p = priv(t);
    std::lock_guard<std::mutex> lk(ctx->mu);
    auto it = h->inflight.find(p.id);
    // NOT_FOUND when the transfer is not in flight, is already being cancelled, or its id no
    // longer maps to it.
    if (!p.inflight || p.cancelling || it == h->inflight.end() || it->second != t) return LIBUSB_ERROR_NOT_FOUND;
    p.cancelling = true;
    wire::Writer w(wire::kCancel);
    w.u32(p.id);
    // The transfer finishes later through a CANCELLED completion from the device; the send result
    // is not checked.
    send_stream(h, w);
    return 0;
}

// Bulk streams are not supported; the id is ignored and reads back as 0.
void LIBUSB_CALL libusb_transfer_set_stream_id(struct libusb_transfer*, uint32_t) {}
uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(struct libusb_transfer*) { return 0; }

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
    ctx = resolve(ctx);
    if (!ctx) return LIBUSB_ERROR_INVALID_PARAM;
    // A null timeval waits at most 60 seconds.
    return handle_round(ctx, tv_ms(tv), completed);
}

// As in libusb: the thread handling events returns from its wait at once
// (the flag stays set until a handler sees it).
void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* ctx) {
    ctx = resolve(ctx);
    // The event stays set until handle_round consumes it.
    if (ctx) ctx->wake.set();
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) {
    struct timeval tv = {60, 0};
    // Waits at most 60 seconds per call.
    return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    struct timeval tv = {60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

// Benchmark feed (ZMSIM_FAKEUSB_BENCH=1): the bytes every fed IN transfer
// completes with (kept when data is null), and count more completions.
void LIBUSB_CALL zm_fakeusb_bench_feed(const unsigned char* data, int length, long count) {
    std::vector<libusb_transfer*> wake;
    {
        std::lock_guard<std::mutex> lk(g_feed.mu);
        if (data && length >= 0) g_feed.data.assign(data, data + length);
        g_feed.credits += count;
        while (g_feed.credits > 0 && !g_feed.parked.empty()) {
            libusb_transfer* t = g_feed.parked.front();
            g_feed.parked.erase(g_feed.parked.begin());
            --g_feed.credits;
            bench_complete_locked(t, LIBUSB_TRANSFER_COMPLETED);
            wake.push_back(t);
        }
    }
    // Wakes are sent after g_feed.mu is released, one per completed transfer.
    for (libusb_transfer* t : wake) t->dev_handle->ctx->wake.set();
}

// Bytes taken by bulk OUT transfers in the benchmark feed mode.
uint64_t LIBUSB_CALL zm_fakeusb_bench_out_bytes(void) { return g_bench_out_bytes.load(); }

} // extern "C"
