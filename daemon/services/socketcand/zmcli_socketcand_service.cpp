/*
 * Exports the daemon's open CAN channels as named buses to TCP clients that speak the socketcand
 * protocol. The I/O thread accepts clients, reads and parses their messages, and flushes their
 * replies; it also closes clients that time out or whose writes fail, and sends the optional UDP
 * beacon. Opening a bus starts a worker thread for that client. The worker runs sends and
 * cyclic-task changes through the daemon's commands. A delivery thread reads a broker cursor for
 * each raw-mode client and formats the frames into that client's output queue. The connection
 * table and every per-client queue live in the global `g` under `g.mu`; `g.cursor_mu` guards the
 * cursors and is taken before `g.mu`; `g_control` runs start, stop and shutdown one at a time.
 */
#include "daemon/services/socketcand/zmcli_socketcand_service.h"

#include "base/zmcli_json.h"
#include "base/zmcli_text.h"
#include "commands/bench/zmcli_bench.h"
#include "commands/bus/zmcli_selector.h"
#include "daemon/core/zmcli_daemon_core.h"
#include "engines/socketcand/zmcli_socketcand_codec.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

namespace pf = zm::platform;
namespace sc = zm::socketcand;

// io_main stops polling a client's socket while this many messages wait for its worker, so the
// client is slowed by TCP flow control rather than by dropping messages.
constexpr int kPendingMax = 256; // parsed messages a client may have waiting for its worker
constexpr int kHoldMs = 20;      // raw mode's first frame waits this long after "< ok >"
// Upper bound on a client's list of its own sent frames; send_frame drops the oldest entry when
// the list is full.
constexpr std::size_t kOwnMax = 512;
// deliver discards own-frame entries older than this before it matches echoes, so an entry whose
// echo never arrives stops matching after 2 s.
constexpr int64_t kOwnExpireMs = 2000;
// Records per broker read in deliver; a read that fills the whole batch reports more waiting, and
// the delivery thread then loops without waiting.
constexpr int kBatch = 256;
// Interval between UDP beacons; io_main also caps its poll timeout so that a beacon is not sent
// late.
constexpr int64_t kBeaconMs = 3000;

// One bus offered to clients: the name a client opens it by and the daemon channel it maps to.
struct Export {
    std::string name;
    std::string selector; // SN/port, as the daemon's commands resolve it
};

// A cyclic transmit task this client created; `index` is the daemon's task index, and remove_task
// matches on index, id and cycle_ms together before it removes the task.
struct Task {
    uint32_t id = 0;
    bool ext = false;
    int index = -1;
    long cycle_ms = 0;
};

// A frame this client sent: its own transmit event is not echoed back to it.
struct OwnFrame {
    // `at_ms` is the monotonic time of the send; deliver uses it to age the entry out.
    sc::Frame frame;
    int64_t at_ms = 0;
};

// Greeted until the client opens a bus, then Bcm; Raw after rawmode. io_main closes a connection
// still Greeted after the message timeout.
enum class Mode { Greeted, Bcm, Raw };

// What waits to be written to a client. A partial write advances the head
// instead of moving the rest: a client that reads slowly takes a little of
// a full queue per write, and moving up to the whole bound each time cost
// more than the frames themselves.
class OutQueue {
  public:
    std::size_t size() const { return buf_.size() - head_; }
    bool empty() const { return size() == 0; }
    const char* data() const { return buf_.data() + head_; }
    void append(const char* text, std::size_t n) { buf_.append(text, n); }
    // Advances past the bytes sent. Once everything is consumed the buffer is emptied at no cost;
    // otherwise it is compacted only when at least 64 KiB are consumed and those bytes are at
    // least half of the buffer.
    void consume(std::size_t n) {
        head_ += n;
        if (head_ >= buf_.size()) {
            buf_.clear();
            head_ = 0;
        } else if (head_ >= (64u << 10) && head_ * 2 >= buf_.size()) {
            // The rest is at most what was written: moved once per its size.
            buf_.erase(0, head_);
            // Example: with 100 KiB buffered and 70 KiB sent, 70 KiB are erased and 30 KiB stay at
            // head 0. With only 40 KiB sent, nothing moves.
            head_ = 0;
        }
    }

  private:
    std::string buf_;
    std::size_t head_ = 0;
};

// Used by status; a connection that has not yet opened a bus is shown as "connected".
const char* mode_name(Mode m) {
    return m == Mode::Greeted ? "connected" : m == Mode::Bcm ? "bcm" : "raw";
}

// State of one client. Fields above the "Guarded" mark are used without g.mu; the rest, and the
// worker's wake-up, are under the service mutex.
struct Conn {
    // Key of this connection in g.conns; close_conn closes it.
    int fd = -1;
    std::string peer;
    int64_t accepted_ms = 0;
    // I/O thread only
    std::string inbuf;
    // Monotonic ms at which an unfinished message first sat in inbuf, or 0; io_main closes the
    // client once it passes the message timeout.
    int64_t partial_since = 0;
    // Broker cursor of a raw-mode client, opened and closed under g.cursor_mu; raw_clients counts
    // the open cursors.
    ZMCLI_RxCursor cursor{};
    bool cursor_open = false;
    // Monotonic ms before which deliver moves no frames: the hold after rawmode's "< ok >".
    int64_t deliver_after = 0;
    // Earliest monotonic ms at which deliver may reopen a cursor that closed, or that failed to
    // open.
    int64_t retry_at = 0;
    // Frame times: the device's clock placed on the wall clock.
    bool anchored = false;
    // A wall time and a device timestamp taken together; frame_time places later device times
    // relative to this pair.
    int64_t anchor_wall_us = 0;
    uint32_t anchor_dev_us = 0;
    // The last frame time handed out, so that the next one can be made strictly later.
    int64_t last_us = 0;
    // Guarded by the service mutex
    int exp = -1;
    Mode mode = Mode::Greeted;
    // Whether the client is sent CAN FD frames; rawmode with the FD option and any fdsend set it.
    bool fd_ok = false;
    OutQueue outbuf;
    // Parsed messages waiting for the worker, in arrival order; io_main's kPendingMax check limits
    // how many build up.
    std::deque<sc::Message> pending;
    // Frames this client sent, oldest first, matched against the broker's echo records in deliver.
    std::deque<OwnFrame> own;
    // Cyclic tasks this client created; the worker removes them from the daemon when the
    // connection ends.
    std::vector<Task> tasks;
    uint64_t frames_in = 0, frames_out = 0, drops = 0, fd_skipped = 0, errors = 0;
    // Set by close_conn: it wakes the worker to finish, and flush stops writing to the descriptor.
    bool closing = false;
    // True while the worker runs a message with g.mu released.
    bool busy = false;
    bool failed = false;           // a write failed: the I/O thread closes it
    // Set by the worker as its last step; reap joins it only after that.
    std::atomic<bool> done{false}; // its worker has ended
    std::condition_variable cv;
    // Started when the client opens a bus, so a connection that never opened one has no thread;
    // reap counts such a connection as ended.
    std::thread worker;
};

// All service state; there is one instance, `g`.
struct Service {
    std::mutex mu; // the connection table, its queues and counters
    // `running` is set by start and cleared by join_threads; `stop` is the request every thread
    // polls.
    bool running = false;
    std::atomic<bool> stop{false};
    std::string bind;
    // The bind address in the form parse_ipv4 gives; it decides the loopback rules in start and
    // the beacon's broadcast address.
    uint32_t bind_be = 0;
    int port = 0;
    // The listening and beacon sockets, -1 when closed.
    int listen_fd = -1;
    bool beacon = false;
    int beacon_fd = -1;
    // Addresses of non-loopback peers that accept_one admits; each must match exactly.
    std::vector<uint32_t> allow;
    std::vector<Export> exports;
    // Live connections keyed by their descriptor.
    std::map<int, std::shared_ptr<Conn>> conns;
    // Closed connections whose workers still finish what their clients sent.
    std::vector<std::shared_ptr<Conn>> closing;
    // Counters shown by status; start resets them.
    uint64_t accepted = 0, refused_peers = 0, refused_full = 0, closed_idle = 0, closed_oversize = 0;
    uint64_t beacons = 0;
    // Event in io_main's poll set; set to make the I/O thread flush or close at once instead of at
    // the end of its timeout.
    std::unique_ptr<pf::AutoEvent> wake;
    // The I/O thread accepts, reads and answers clients; the delivery
    // thread moves the broker's frames to raw clients as they are published.
    std::thread io, delivery;
    std::mutex cursor_mu; // the raw clients' cursors; before mu when both are taken
    // Number of open raw cursors; while it is 0 the delivery thread only idles.
    std::atomic<int> raw_clients{0};
    // Used only for the delivery thread's idle wait; open_cursor and request_stop notify the
    // variable.
    std::mutex delivery_mu;
    std::condition_variable delivery_cv;
};

Service g;
// start holds this across its whole launch, and shutdown across stop and join, so two of them
// never interleave.
std::mutex g_control; // start, stop and shutdown, one at a time

// ---- helpers run by the workers (no service mutex held) --------------------

void reply_locked(Conn& c, const std::string& text) {
    // Called with g.mu held. A reply that would push the queue past ZMCLI_SOCKETCAND_QUEUE_BYTES
    // is dropped whole and counted as a drop, never cut short.
    if (c.outbuf.size() + text.size() > ZMCLI_SOCKETCAND_QUEUE_BYTES) {
        c.drops++;
        return;
    }
    c.outbuf.append(text.data(), text.size());
}

bool same_frame(const sc::Frame& a, const sc::Frame& b) {
    // Compares id, the extended and FD flags, the length, and that many data bytes; BRS and ESI
    // are not compared.
    return a.id == b.id && a.ext == b.ext && a.fd == b.fd && a.len == b.len && std::memcmp(a.data, b.data, a.len) == 0;
}

std::string not_open_text(const DaemonTableResult& r) {
    // The "not open" outcome becomes a message naming the channel; any other failure keeps the
    // daemon's own error text.
    return r.outcome == DaemonTableOutcome::NotOpen ? "channel " + r.not_open + " is not open" : r.error;
}

bool send_frame(Conn& c, const std::string& selector, const sc::Frame& f, std::string* error) {
    // Turns a client frame into a daemon send request. The flags are joined with '+': an extended
    // FD frame with BRS gives "ide+fdf+brs". The DLC is the byte length for classic frames and
    // sc::fd_length_code's code for FD frames.
    DaemonMessageSendRequest q;
    q.channel = selector;
    q.id_given = true;
    q.id = f.id;
    q.payload.assign(f.data, f.data + f.len);
    std::string flags;
    auto add_flag = [&flags](const char* w) { flags += (flags.empty() ? "" : "+") + std::string(w); };
    if (f.ext) add_flag("ide");
    if (f.fd) add_flag("fdf");
    if (f.brs) add_flag("brs");
    if (f.esi) add_flag("esi");
    if (!flags.empty()) q.flags = flags;
    unsigned dlc = f.len;
    if (f.fd) sc::fd_length_code(f.len, &dlc);
    q.dlc_given = true;
    q.dlc = static_cast<long>(dlc);
    {
        // The frame is recorded as this client's own before the send, so its echo is recognised
        // even if it arrives while daemon_message_send is still running.
        std::lock_guard<std::mutex> lk(g.mu);
        if (c.own.size() >= kOwnMax) c.own.pop_front();
        c.own.push_back({f, pf::monotonic_ms()});
    }
    DaemonMessageSendResult r;
    if (daemon_message_send(q, false, &r) == 0) return true;
    // On failure no echo will follow, so the newest matching entry is removed.
    // std::next(it).base() is the forward iterator of the element that the reverse iterator points
    // at.
    std::lock_guard<std::mutex> lk(g.mu);
    for (auto it = c.own.rbegin(); it != c.own.rend(); ++it)
        if (same_frame(it->frame, f)) {
            c.own.erase(std::next(it).base());
            break;
        }
    *error = r.error.empty() ? "send failed" : r.error;
    return false;
}

// Removes a task this client added, unless the place has been given to
// another task since (someone removed ours by hand).
void remove_task(const std::string& selector, const Task& t) {
    // If the channel's task list cannot be read, nothing is removed.
    DaemonTxTaskListResult list;
    if (daemon_txtask_list(selector, false, &list) != 0) return;
    bool ours = false;
    for (const DaemonTxTaskEntry& e : list.tasks)
        ours |= e.index == t.index && e.id == t.id && e.cycle_ms == t.cycle_ms;
    if (!ours) return;
    DaemonTxTaskRemoveRequest rq;
    rq.channel = selector;
    // The daemon removes tasks by the index it assigned, which add_task stored.
    rq.task_id = t.index;
    DaemonTableResult r;
    daemon_txtask_remove(rq, false, &r);
}

bool add_task(const std::string& selector, const sc::Frame& f, long cycle_ms, Task* out, std::string* error) {
    // The period is checked here first; for example, Add with sec 70 gives 70000 ms and is
    // refused.
    if (cycle_ms < 1 || cycle_ms > 65535) {
        *error = "period must be 1 ms to 65.535 s";
        return false;
    }
    // A "fixed" task repeats the same data; flag value 1 marks an extended identifier.
    DaemonTxTaskValues v;
    v.type = "fixed";
    v.flags = f.ext ? 1u : 0u;
    v.id = f.id;
    v.cycle_ms = static_cast<uint64_t>(cycle_ms);
    v.data = std::vector<uint8_t>(f.data, f.data + f.len);
    DaemonTxTaskAddRequest rq;
    rq.channel = selector;
    rq.id_given = true;
    // Converts the values to the channel's CAN task record; values that do not fit are refused
    // before any daemon command.
    if (daemon_txtask_can_record(v, &rq.can_task) != DaemonTxTaskValueError::None) {
        *error = "task fields out of range";
        return false;
    }
    DaemonTxTaskAddResult r;
    if (daemon_txtask_add(rq, false, &r) != 0) {
        *error = not_open_text(r);
        return false;
    }
    *out = Task{f.id, f.ext, r.index, cycle_ms};
    return true;
}

void run_message(Conn& c, const std::string& selector, const sc::Message& m) {
    // Runs one queued message on the worker thread. Success queues no reply; every failure reaches
    // the shared tail, which counts an error, queues the error reply and wakes the I/O thread.
    std::string error;
    const sc::Frame& f = m.frame;
    // Index of the client's task with this frame's identifier and extended flag, looked up under
    // g.mu; -1 when there is none.
    auto find = [&c, &f]() {
        std::lock_guard<std::mutex> lk(g.mu);
        for (std::size_t i = 0; i < c.tasks.size(); ++i)
            if (c.tasks[i].id == f.id && c.tasks[i].ext == f.ext) return static_cast<int>(i);
        return -1;
    };
    switch (m.verb) {
    case sc::Verb::Send:
    case sc::Verb::FdSend:
        // frames_in counts only sends the daemon accepted.
        if (send_frame(c, selector, f, &error)) {
            std::lock_guard<std::mutex> lk(g.mu);
            c.frames_in++;
            return;
        }
        break;
    case sc::Verb::Add:
    case sc::Verb::Update: {
        const int at = find();
        long cycle = 0;
        if (m.verb == sc::Verb::Add) {
            // The period comes from sec and usec, e.g. sec 1, usec 500000 gives 1500 ms. Below a
            // millisecond it truncates: 0 s 500 us gives 0, which add_task refuses. The cap keeps
            // the value in a long.
            cycle = static_cast<long>(std::min<uint64_t>(uint64_t{m.sec} * 1000 + m.usec / 1000, 0x7FFFFFFF));
        } else if (at < 0) {
            error = "no such task";
            break;
        } else {
            std::lock_guard<std::mutex> lk(g.mu);
            // Update keeps the task's existing period and sends the message's new data.
            cycle = c.tasks[static_cast<std::size_t>(at)].cycle_ms;
        }
        // BCM semantics: a second add of an identifier replaces its task.
        if (at >= 0) {
            // The old task leaves the list under the lock but is removed from the daemon outside
            // it, because remove_task runs daemon commands.
            Task old;
            {
                std::lock_guard<std::mutex> lk(g.mu);
                old = c.tasks[static_cast<std::size_t>(at)];
                c.tasks.erase(c.tasks.begin() + at);
            }
            remove_task(selector, old);
        }
        Task t;
        // If the new add fails, the old task has already been removed, so the identifier is left
        // with no task and the error is reported.
        if (add_task(selector, f, cycle, &t, &error)) {
            std::lock_guard<std::mutex> lk(g.mu);
            c.tasks.push_back(t);
            return;
        }
        break;
    }
    case sc::Verb::Delete: {
        const int at = find();
        if (at < 0) {
            error = "no such task";
            break;
        }
        Task old;
        {
            std::lock_guard<std::mutex> lk(g.mu);
            old = c.tasks[static_cast<std::size_t>(at)];
            c.tasks.erase(c.tasks.begin() + at);
        }
        remove_task(selector, old);
        return;
    }
    // Other verbs need no work here.
    default:
        return;
    }
    {
        // Shared failure tail for every branch that ended with `break`.
        std::lock_guard<std::mutex> lk(g.mu);
        c.errors++;
        reply_locked(c, sc::format_error(error));
    }
    // The error reply sits in outbuf; the wake makes the I/O thread flush it without waiting out
    // its poll timeout.
    if (g.wake) g.wake->set();
}

void worker_main(Conn* c, std::string selector) {
    // The selector is a copy taken when the thread starts. The loop holds g.mu at all times except
    // while it runs a message.
    pf::set_current_thread_name("socketcand-cmd");
    std::unique_lock<std::mutex> lk(g.mu);
    for (;;) {
        c->cv.wait(lk, [c] { return c->closing || !c->pending.empty(); });
        // What a client sent before it hung up is still carried out (at
        // most kPendingMax messages): a send followed by a close is a send.
        // Not when the service stops.
        if (c->pending.empty() || g.stop.load()) break;
        // busy marks the span in which the message runs with g.mu released.
        sc::Message m = std::move(c->pending.front());
        c->pending.pop_front();
        c->busy = true;
        lk.unlock();
        run_message(*c, selector, m);
        lk.lock();
        c->busy = false;
    }
    // A closed connection takes its cyclic sends with it.
    std::vector<Task> tasks;
    // The task list is swapped out under the lock, so remove_task's daemon commands run without
    // g.mu.
    tasks.swap(c->tasks);
    lk.unlock();
    for (const Task& t : tasks) remove_task(selector, t);
    // Set last: reap joins the thread once it sees this.
    c->done = true;
}

// ---- the I/O thread ---------------------------------------------------------

void close_cursor(Conn& c) {
    // Does nothing when no cursor is open, so the I/O thread and the handlers may both call it.
    std::lock_guard<std::mutex> cl(g.cursor_mu);
    if (!c.cursor_open) return;
    zmcli_rx_broker_cursor_close(&c.cursor);
    c.cursor_open = false;
    g.raw_clients--;
}

// Under cursor_mu.
bool open_cursor_locked(Conn& c, const std::string& selector) {
    // The daemon command mutex is taken inside cursor_mu; the slot must resolve and be open, or no
    // cursor is opened.
    std::lock_guard<std::mutex> cl(daemon_command_mutex());
    const int slot = daemon_resolve_ch(selector.c_str());
    if (slot < 0 || !daemon_slots()[slot].open) return false;
    if (zmcli_rx_broker_cursor_open_named(slot, 0, "socketcand", nullptr, &c.cursor) != 0) return false;
    c.cursor_open = true;
    g.raw_clients++;
    return true;
}

// A client entering raw mode: frames from now on, the first after kHoldMs
// (its "< ok >" must reach it alone).
bool open_cursor(Conn& c, const std::string& selector) {
    bool opened;
    {
        std::lock_guard<std::mutex> cl(g.cursor_mu);
        // The hold restarts even when a cursor is already open; the delivery thread sends nothing
        // to this client until it expires.
        c.deliver_after = pf::monotonic_ms() + kHoldMs;
        opened = c.cursor_open || open_cursor_locked(c, selector);
    }
    // Wakes the delivery thread from its idle wait, since raw_clients may just have gone from 0 to
    // 1.
    g.delivery_cv.notify_all();
    return opened;
}

void close_conn(int fd) {
    std::shared_ptr<Conn> c;
    {
        // A descriptor no longer in the table returns at once, so a second close of the same fd
        // does nothing.
        std::lock_guard<std::mutex> lk(g.mu);
        auto it = g.conns.find(fd);
        if (it == g.conns.end()) return;
        c = it->second;
        g.conns.erase(it);
        c->closing = true;
        c->cv.notify_all();
    }
    // The cursor and the socket are closed outside g.mu; the cursor needs cursor_mu, which comes
    // first in the lock order.
    close_cursor(*c);
    pf::shutdown_both(c->fd);
    pf::close_fd(c->fd);
    // The worker writes to no socket: it finishes on its own, and the I/O
    // thread joins it once done, never waiting for a client's sends here.
    std::lock_guard<std::mutex> lk(g.mu);
    // Parked until reap joins its worker; the shared_ptr keeps the Conn alive for the worker's raw
    // pointer.
    g.closing.push_back(c);
}

// Joins the workers that have ended (all of them when wait).
void reap(bool wait) {
    std::vector<std::shared_ptr<Conn>> ended;
    {
        // Picks connections whose worker has ended or that never had one; with wait set it picks
        // all of them. Joining happens after g.mu is released.
        std::lock_guard<std::mutex> lk(g.mu);
        for (auto it = g.closing.begin(); it != g.closing.end();) {
            if (wait || (*it)->done.load() || !(*it)->worker.joinable()) {
                ended.push_back(*it);
                it = g.closing.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : ended)
        if (c->worker.joinable()) c->worker.join();
}

void write_now(int fd, const char* text) {
    // A single nonblocking send whose result is ignored; used for the greeting and the refusals.
    pf::send_some(fd, text, std::strlen(text));
}

void accept_one() {
    // Nothing is done when there is no pending connection.
    const int fd = pf::accept_nonblocking(g.listen_fd);
    if (fd < 0) return;
    const uint32_t addr = pf::peer_ipv4(fd);
    char peer[32];
    std::snprintf(peer, sizeof peer, "%s:%u", pf::format_ipv4(addr).c_str(), static_cast<unsigned>(pf::peer_port(fd)));
    bool allowed = false;
    // Stays 0xFFFFFFFF unless the loopback peer check sets it; the refusal log then names another
    // user.
    unsigned uid = 0xFFFFFFFFu;
    // A loopback peer is judged by the daemon's local peer check; any other peer must be listed in
    // --allow.
    if (addr != 0 && pf::is_loopback_ipv4(addr)) {
        allowed = zmcli_daemon_peer_allowed(fd, &uid);
    } else {
        for (uint32_t a : g.allow) allowed |= a == addr;
    }
    std::unique_lock<std::mutex> lk(g.mu);
    if (!allowed) {
        g.refused_peers++;
        lk.unlock();
        std::fprintf(stderr, "daemon: socketcand refused %s%s\n", peer,
                     uid != 0xFFFFFFFFu           ? " (another user)"
                     : pf::is_loopback_ipv4(addr) ? ""
                                                  : " (not allowed)");
        std::fflush(stderr);
        write_now(fd, " < error not allowed >");
        pf::close_fd(fd);
        return;
    }
    // The connection limit is checked under the same lock as the insert below.
    if (static_cast<int>(g.conns.size()) >= ZMCLI_SOCKETCAND_MAX_CONNECTIONS) {
        g.refused_full++;
        lk.unlock();
        write_now(fd, " < error too many connections >");
        pf::close_fd(fd);
        return;
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->peer = peer;
    c->accepted_ms = pf::monotonic_ms();
    // Registered before the greeting is written, so the next poll loop already watches this
    // client.
    g.conns[fd] = c;
    g.accepted++;
    lk.unlock();
    // Each message goes out as it is queued; the greeting alone in its
    // segment (clients compare it whole).
    pf::set_nodelay(fd, true);
    write_now(fd, "< hi >");
}

// One complete message from a client, on the I/O thread.
void handle(Conn& c, const std::string& inner) {
    sc::Message m;
    std::string error;
    // A message that does not parse is counted and answered with its error; the connection stays
    // open.
    if (!sc::parse_message(inner, m, error)) {
        std::lock_guard<std::mutex> lk(g.mu);
        c.errors++;
        reply_locked(c, sc::format_error(error));
        return;
    }
    std::unique_lock<std::mutex> lk(g.mu);
    switch (m.verb) {
    case sc::Verb::Echo:
        reply_locked(c, "< echo >");
        return;
    case sc::Verb::Open: {
        // Only one open per connection; the exported bus never changes afterwards.
        if (c.exp >= 0) {
            reply_locked(c, sc::format_error("a bus is open already"));
            return;
        }
        int found = -1;
        // Linear search by name; start has made the names unique.
        for (std::size_t i = 0; i < g.exports.size(); ++i)
            if (g.exports[i].name == m.name) found = static_cast<int>(i);
        if (found < 0) {
            c.errors++;
            reply_locked(c, sc::format_error("no such bus"));
            return;
        }
        c.exp = found;
        c.mode = Mode::Bcm;
        // The worker starts here, with a copy of the export's selector, and never sees a different
        // bus.
        c.worker = std::thread(worker_main, &c, g.exports[static_cast<std::size_t>(found)].selector);
        reply_locked(c, "< ok >");
        return;
    }
    default:
        break;
    }
    if (c.exp < 0) {
        c.errors++;
        reply_locked(c, sc::format_error("open a bus first"));
        return;
    }
    // Copied under g.mu so that it can be used after the lock is released.
    const std::string selector = g.exports[static_cast<std::size_t>(c.exp)].selector;
    switch (m.verb) {
    case sc::Verb::RawMode: {
        // The FD option is recorded even when the client is already in raw mode.
        if (m.fd) c.fd_ok = true;
        if (c.mode == Mode::Raw) {
            reply_locked(c, "< ok >");
            return;
        }
        // open_cursor takes cursor_mu, which must come before g.mu, so g.mu is released around the
        // call.
        lk.unlock();
        const bool opened = open_cursor(c, selector);
        lk.lock();
        if (!opened) {
            c.errors++;
            reply_locked(c, sc::format_error("channel is not open in the daemon"));
            return;
        }
        c.mode = Mode::Raw;
        reply_locked(c, "< ok >");
        return;
    }
    case sc::Verb::BcmMode:
        // The mode changes first; close_cursor then needs g.mu released for the same lock order.
        c.mode = Mode::Bcm;
        lk.unlock();
        close_cursor(c);
        lk.lock();
        reply_locked(c, "< ok >");
        return;
    case sc::Verb::Add:
    case sc::Verb::Update:
    case sc::Verb::Delete:
        // Cyclic-task verbs are refused in raw mode before they reach the worker.
        if (c.mode != Mode::Bcm) {
            c.errors++;
            reply_locked(c, sc::format_error(m.word + " needs bcmmode"));
            return;
        }
        break;
    case sc::Verb::FdSend:
        c.fd_ok = true; // a client that sends FD frames reads them
        break;
    default:
        break;
    }
    // Everything else, sends included, goes to the worker in arrival order, so a client's messages
    // run one after another.
    c.pending.push_back(std::move(m));
    c.cv.notify_all();
}

// Reads what a client sent. False when the connection is to be closed.
bool read_client(Conn& c) {
    // At most 16 KiB per call; the rest stays in the socket for the next poll.
    char buf[16384];
    const long n = pf::recv_some(c.fd, buf, sizeof buf);
    // A read of 0 bytes means the peer closed.
    if (n == 0) return false;
    // Interrupted or would-block reads keep the connection; any other error closes it.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    pf::tcp_quick_ack(c.fd);
    c.inbuf.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> messages;
    // take_messages moves complete messages out of inbuf and returns false when the buffer holds
    // input it rejects. The messages already taken are still handled before the connection closes.
    const bool sane = sc::take_messages(c.inbuf, messages);
    for (const std::string& m : messages) handle(c, m);
    if (!sane) {
        std::lock_guard<std::mutex> lk(g.mu);
        g.closed_oversize++;
        return false;
    }
    // The first time a message was left unfinished is kept: partial at t=1000 and still partial at
    // 1200 stays 1000. It resets to 0 once inbuf is empty.
    c.partial_since = c.inbuf.empty() ? 0 : (c.partial_since ? c.partial_since : pf::monotonic_ms());
    return true;
}

// Moves received frames to a raw client's queue. True when more are waiting.
bool deliver(Conn& c, int64_t now) {
    // Runs on the delivery thread under cursor_mu; nothing moves during the hold after rawmode.
    if (now < c.deliver_after) return false;
    if (!c.cursor_open) {
        // The channel went away (closed, reopened): follow it when it is back.
        bool raw;
        int exp;
        {
            std::lock_guard<std::mutex> lk(g.mu);
            raw = c.mode == Mode::Raw && !c.closing;
            exp = c.exp;
        }
        // Only a live raw-mode client retries, and at most every 500 ms.
        if (!raw || now < c.retry_at) return false;
        c.retry_at = now + 500;
        // The reopen result is not needed here: a reopened cursor is read on a later pass.
        open_cursor_locked(c, g.exports[static_cast<std::size_t>(exp)].selector);
        return false;
    }
    ZMCLI_RxRecord recs[kBatch];
    int got = 0;
    const uint64_t dropped_before = c.cursor.dropped;
    // Reads without waiting; the delivery thread does its own waiting for new publishes.
    const int rc = zmcli_rx_broker_read_batch(&c.cursor, recs, kBatch, &got, 0);
    // These codes mean the channel went away, or the cursor is no longer valid or is out of date;
    // the cursor is closed and a reopen is tried 100 ms later.
    if (rc == ZMCLI_RX_DETACHED || rc == ZMCLI_RX_INVALID || rc == ZMCLI_RX_EPOCH) {
        zmcli_rx_broker_cursor_close(&c.cursor);
        c.cursor_open = false;
        g.raw_clients--;
        c.retry_at = now + 100;
        return false;
    }
    // One wall-clock reading per batch serves as the reference for every frame in it.
    const int64_t wall = pf::realtime_us();
    // A frame's time is when the device saw it, on the wall clock, and
    // strictly after the one before: readers order frames by their times.
    auto frame_time = [&c, wall](uint32_t dev) {
        // The device time is 32-bit microseconds; the int32 difference copes with wrap. Anchor
        // 0xFFFFFF00 and device 0x00000100 give +512 us. The clock re-anchors when the result is
        // more than 1 ms ahead of the wall or 1 s behind it.
        int64_t t = c.anchor_wall_us + static_cast<int32_t>(dev - c.anchor_dev_us);
        if (!c.anchored || t > wall + 1000 || t < wall - 1000000) {
            c.anchored = true;
            c.anchor_wall_us = wall;
            c.anchor_dev_us = dev;
            t = wall;
        }
        // Two frames with the same or an earlier time are pushed 1 us past the previous one.
        if (t <= c.last_us) t = c.last_us + 1;
        c.last_us = t;
        return t;
    };
    std::lock_guard<std::mutex> lk(g.mu);
    // Records the broker dropped for this cursor since the last read count as the client's drops.
    c.drops += c.cursor.dropped - dropped_before;
    // Own entries older than kOwnExpireMs are discarded before echoes are matched.
    const int64_t old = pf::monotonic_ms() - kOwnExpireMs;
    while (!c.own.empty() && c.own.front().at_ms < old) c.own.pop_front();
    char text[sc::kFrameTextMax];
    for (int i = 0; i < got; ++i) {
        const ZM_DataTypeDef& d = recs[i].data;
        // Only CAN records are forwarded; the type bits are masked off the flags first.
        if ((d.type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN) continue;
        sc::Frame f;
        sc::from_record(d.payload.can, f);
        // An echo of a frame this client sent is skipped once, and its entry is used up.
        if (d.type & ZM_DATA_FLAG_ECHO) {
            auto it =
                std::find_if(c.own.begin(), c.own.end(), [&f](const OwnFrame& o) { return same_frame(o.frame, f); });
            if (it != c.own.end()) {
                c.own.erase(it);
                continue;
            }
        }
        // FD frames are withheld from a client that has not shown it reads them.
        if (f.fd && !c.fd_ok) {
            c.fd_skipped++;
            continue;
        }
        const std::size_t n = sc::format_frame_to(text, f, frame_time(d.timestamp), c.fd_ok);
        // A frame that would overflow the queue is dropped and counted; later, smaller frames may
        // still fit.
        if (c.outbuf.size() + n > ZMCLI_SOCKETCAND_QUEUE_BYTES) {
            c.drops++;
            continue;
        }
        c.outbuf.append(text, n);
        c.frames_out++;
    }
    // A full batch means the broker may hold more for this cursor.
    return got == kBatch;
}

// False when the connection failed.
bool flush(Conn& c) {
    // g.mu covers the send too, so the queue and the closing flag cannot change during it.
    std::lock_guard<std::mutex> lk(g.mu);
    // A closed connection's descriptor may already name another socket.
    if (c.outbuf.empty() || c.closing) return true;
    const long n = pf::send_some(c.fd, c.outbuf.data(), c.outbuf.size());
    if (n > 0) c.outbuf.consume(static_cast<std::size_t>(n));
    // A partial write keeps the rest queued; a would-block or interrupted send is not a failure,
    // any other error is.
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void send_beacon() {
    if (g.beacon_fd < 0) return;
    // The bind address is parsed IPv4 and every bus name passed valid_bus_name, so the text is
    // built without escaping.
    std::string text = "<CANBeacon name=\"zmcli\" type=\"SocketCAN\" description=\"zmcli daemon\"><URL>can://" +
                       g.bind + ":" + std::to_string(g.port) + "</URL>";
    for (const Export& e : g.exports) text += "<Bus name=\"" + e.name + "\"/>";
    text += "</CANBeacon>";
    // The bound interface's own broadcast (loopback's for a loopback
    // address); all of them only for a wildcard bind.
    uint32_t to = 0;
    if (pf::is_loopback_ipv4(g.bind_be))
        pf::parse_ipv4("127.255.255.255", &to);
    else if (g.bind_be != 0)
        to = pf::interface_broadcast_ipv4(g.bind_be);
    else
        pf::parse_ipv4("255.255.255.255", &to);
    if (to == 0) return;  // an interface without broadcast: nothing to announce on
    // Only beacons that were actually sent are counted.
    if (pf::udp_send_to(g.beacon_fd, text.data(), text.size(), to, ZMCLI_SOCKETCAND_BEACON_PORT) > 0) g.beacons++;
}

void io_main() {
    // Loops until stop: poll, accept, read, time out clients, flush, close failed clients, reap
    // and send beacons. On stop it closes every client and joins every worker.
    pf::set_current_thread_name("socketcand-io");
    std::vector<int> fds;
    std::vector<std::shared_ptr<Conn>> order;
    std::unique_ptr<bool[]> ready;
    int64_t next_beacon = 0;
    while (!g.stop.load()) {
        // fds[0] is the listener and fds[1] the wake event; fds[i] for i >= 2 belongs to order[i -
        // 2].
        fds.assign({g.listen_fd, g.wake->fd()});
        order.clear();
        bool pending_out = false;
        int64_t now = pf::monotonic_ms();
        {
            std::lock_guard<std::mutex> lk(g.mu);
            for (auto& [fd, c] : g.conns) {
                // A client whose worker is behind is not read: TCP holds the rest.
                fds.push_back(static_cast<int>(c->pending.size()) < kPendingMax ? fd : -1);
                order.push_back(c);
                pending_out |= !c->outbuf.empty();
            }
        }
        // With output waiting, the loop polls every 5 ms, since it does not wait for writability.
        // The beacon caps the timeout: a beacon due in 1 s leaves 200 ms, and the first pass with
        // next_beacon 0 polls with timeout 0.
        int timeout = pending_out ? 5 : 200;
        if (g.beacon) timeout = std::min<int>(timeout, static_cast<int>(std::max<int64_t>(0, next_beacon - now)));
        ready.reset(new bool[fds.size()]);
        const int n = pf::wait_any_readable(fds.data(), fds.size(), timeout, ready.get());
        if (g.stop.load()) break;
        // Clears the event so that a set made before the poll does not wake the next poll at once.
        g.wake->try_consume();
        now = pf::monotonic_ms();
        if (n > 0) {
            if (ready[0]) accept_one();
            // An entry of -1 (a client held back by kPendingMax) is never read.
            for (std::size_t i = 2; i < fds.size(); ++i)
                if (fds[i] >= 0 && ready[i] && !read_client(*order[i - 2])) close_conn(fds[i]);
        }
        // Bounds: a bus opened within the timeout, no message left unfinished longer.
        for (auto& c : order) {
            bool greeted;
            {
                std::lock_guard<std::mutex> lk(g.mu);
                greeted = c->mode == Mode::Greeted;
                // A client closed earlier in this pass is skipped.
                if (!g.conns.count(c->fd)) continue;
            }
            // Two timeouts: no bus opened within the message timeout, or a message left unfinished
            // for longer than it.
            if ((greeted && now - c->accepted_ms > ZMCLI_SOCKETCAND_MESSAGE_TIMEOUT_MS) ||
                (c->partial_since && now - c->partial_since > ZMCLI_SOCKETCAND_MESSAGE_TIMEOUT_MS)) {
                {
                    std::lock_guard<std::mutex> lk(g.mu);
                    g.closed_idle++;
                }
                close_conn(c->fd);
            }
        }
        // Replies not yet taken; connections whose writes failed.
        std::vector<int> failed;
        {
            // A fresh snapshot, so that clients accepted in this pass are flushed too.
            std::lock_guard<std::mutex> lk(g.mu);
            order.clear();
            for (auto& [fd, c] : g.conns) order.push_back(c);
        }
        for (auto& c : order) {
            bool gone;
            {
                std::lock_guard<std::mutex> lk(g.mu);
                // `failed` is set by the delivery thread, which does not close connections itself.
                gone = c->failed;
            }
            if (gone || !flush(*c)) failed.push_back(c->fd);
        }
        // Connections are closed after the loop, since close_conn changes g.conns.
        for (int fd : failed) close_conn(fd);
        // Joins only the workers that have already ended, so the loop never blocks on a client's
        // sends.
        reap(false);
        if (g.beacon && now >= next_beacon) {
            send_beacon();
            next_beacon = now + kBeaconMs;
        }
    }
    // With stop set, workers skip whatever is still pending, so reap(true) does not wait on
    // clients' messages.
    std::vector<int> all;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        for (auto& [fd, c] : g.conns) all.push_back(fd);
    }
    for (int fd : all) close_conn(fd);
    reap(true);
}

// Moves frames to the raw clients as the broker publishes them: one pass
// over the cursors per wake, however many frames arrived since the last.
void delivery_main() {
    // Reads frames and flushes output for every raw client, then waits for the broker to publish
    // again.
    pf::set_current_thread_name("socketcand-out");
    std::vector<std::shared_ptr<Conn>> order;
    while (!g.stop.load()) {
        // With no raw client, it sleeps up to 100 ms or until open_cursor or request_stop notifies
        // it.
        if (g.raw_clients.load() <= 0) {
            std::unique_lock<std::mutex> lk(g.delivery_mu);
            g.delivery_cv.wait_for(lk, std::chrono::milliseconds(100));
            continue;
        }
        // Taken before the cursors are read: whatever is published from
        // here on ends the wait below.
        const uint64_t seen = zmcli_rx_broker_publish_count();
        // One monotonic time serves for the holds and retries of the whole pass.
        const int64_t now = pf::monotonic_ms();
        {
            std::lock_guard<std::mutex> lk(g.mu);
            order.clear();
            for (auto& [fd, c] : g.conns) order.push_back(c);
        }
        bool more = false, pending = false, failed = false, held = false;
        {
            // cursor_mu is held for the whole pass and g.mu is taken inside it for each step,
            // following the lock order.
            std::lock_guard<std::mutex> cl(g.cursor_mu);
            for (auto& c : order) {
                more |= deliver(*c, now);
                // A client still in its hold needs a short wait, so that its frames start soon
                // after the hold ends.
                held |= c->cursor_open && now < c->deliver_after;
                if (!flush(*c)) {
                    std::lock_guard<std::mutex> lk(g.mu);
                    // The delivery thread only marks the failure; the I/O thread closes the
                    // connection.
                    c->failed = failed = true;
                }
                std::lock_guard<std::mutex> lk(g.mu);
                pending |= !c->outbuf.empty();
            }
        }
        // Lets the I/O thread close failed connections without waiting out its poll timeout.
        if (failed) g.wake->set();
        // More records are waiting: the next pass starts with no wait.
        if (more) continue;
        // Waits for any publish after `seen`. It waits 5 ms when output is queued or a hold is
        // running, so that both are handled promptly, and 100 ms otherwise.
        zmcli_rx_broker_wait_any(seen, pending || held ? 5 : 100);
    }
}

void join_threads() {
    // Joins both threads, then closes the sockets they used, then clears running; callers hold
    // g_control.
    if (g.io.joinable()) g.io.join();
    if (g.delivery.joinable()) g.delivery.join();
    if (g.listen_fd >= 0) pf::close_fd(g.listen_fd);
    if (g.beacon_fd >= 0) pf::close_fd(g.beacon_fd);
    g.listen_fd = g.beacon_fd = -1;
    std::lock_guard<std::mutex> lk(g.mu);
    g.running = false;
}

// ---- the commands -----------------------------------------------------------

bool starts(const std::string& a, const char* prefix, std::string* value) {
    // On a match, the text after the prefix goes into `value`.
    const std::size_t n = std::strlen(prefix);
    if (a.compare(0, n, prefix) != 0) return false;
    *value = a.substr(n);
    return true;
}

std::vector<std::string> split_list(const std::string& text) {
    // Splits on commas and trims spaces and tabs; empty pieces stay, so "a, ,b" gives "a", "",
    // "b", and empty text gives one empty string.
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = text.find(',', pos);
        std::string e = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const std::size_t b = e.find_first_not_of(" \t"), z = e.find_last_not_of(" \t");
        out.push_back(b == std::string::npos ? std::string() : e.substr(b, z - b + 1));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

bool valid_bus_name(const std::string& s) {
    // A name is 1 to 63 characters of letters, digits, '.', '_' and '-'.
    if (s.empty() || s.size() > 63) return false;
    for (char ch : s)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-')) return false;
    return true;
}

// The bench's logical name of each channel it binds (the daemon's scope), so
// that a bus is exported under the name the project knows it by. Under the
// command lock (the bindings are resolved against the open slots).
std::map<int, std::string> bench_names() {
    // Loads the bench profile for the daemon's scope; if that fails, the map is empty. The first
    // connection that names a slot gives that slot its name.
    std::map<int, std::string> out;
    auto p = std::make_unique<ZMCLI_BenchProfile>();
    // The profile is zeroed before it is loaded, so fields the loader does not set read as empty.
    std::memset(p.get(), 0, sizeof *p);
    if (zmcli_bench_select_scope(0, 0, nullptr, &p->scope) != 0 || zmcli_bench_load(p.get(), nullptr, 0) != 0)
        return out;
    for (int i = 0; i < p->connection_count; ++i) {
        const ZMCLI_BenchConnection& c = p->connections[i];
        const int slot = c.channel[0] ? daemon_resolve_ch(c.channel) : -1;
        if (slot >= 0 && zmcli_bench_valid_name(c.name) && !out.count(slot)) out[slot] = c.name;
    }
    return out;
}

void start(const std::vector<std::string>& args, bool json, char* out, std::size_t capacity) {
    // Checks all options and resolves the exports first. Only then, under g_control, does it
    // refuse a running service, join leftover threads, listen, publish the settings and start both
    // threads.
    std::string bind = "127.0.0.1", v;
    long port = ZMCLI_SOCKETCAND_DEFAULT_PORT;
    std::vector<std::string> channels, names, allow_text;
    bool beacon = false;
    // args[0] and args[1] are the command word and "start"; options begin at index 2.
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (starts(a, "--bind=", &v)) {
            bind = v;
        } else if (starts(a, "--port=", &v)) {
            char* end = nullptr;
            // An empty value gives -1 and is refused, as are trailing text ("80x") and values out
            // of range. Port 0 asks for any free port; the port actually bound is read back later.
            port = v.empty() ? -1 : std::strtol(v.c_str(), &end, 10);
            if (!end || *end || port < 0 || port > 65535) {
                zmcli_reply_printf(out, capacity,
                                   "ERROR: invalid socketcand --port; use 1..65535 (0: any free port)\n");
                return;
            }
        } else if (starts(a, "--channel=", &v)) {
            for (const std::string& e : split_list(v)) channels.push_back(e);
        } else if (starts(a, "--name=", &v)) {
            for (const std::string& e : split_list(v)) names.push_back(e);
        } else if (starts(a, "--allow=", &v)) {
            for (const std::string& e : split_list(v)) allow_text.push_back(e);
        } else if (a == "--beacon") {
            beacon = true;
        } else if (a.rfind("--format=", 0) == 0) {
        } else {
            // A --format option is accepted and ignored, since the caller passes the format as
            // `json`; any other option is refused.
            zmcli_reply_printf(out, capacity, "ERROR: unknown socketcand start option '%s'\n", a.c_str());
            return;
        }
    }
    uint32_t bind_be = 0;
    // The bind address must be a dotted IPv4 address.
    if (!pf::parse_ipv4(bind, &bind_be)) {
        zmcli_reply_printf(out, capacity, "ERROR: invalid socketcand --bind=<IPv4>: %s\n", bind.c_str());
        return;
    }
    std::vector<uint32_t> allow;
    for (const std::string& t : allow_text) {
        uint32_t a = 0;
        if (!pf::parse_ipv4(t, &a)) {
            zmcli_reply_printf(out, capacity, "ERROR: invalid socketcand --allow address '%s'\n", t.c_str());
            return;
        }
        allow.push_back(a);
    }
    // A non-loopback bind needs an explicit allow list; loopback peers are checked by the daemon's
    // own peer check.
    if (!pf::is_loopback_ipv4(bind_be) && allow.empty()) {
        zmcli_reply_printf(out, capacity,
                           "ERROR: socketcand on the non-loopback address %s needs --allow=<IPv4[,IPv4...]> naming "
                           "its peers\n",
                           bind.c_str());
        return;
    }
    for (const std::string& n : names)
        if (!valid_bus_name(n)) {
            zmcli_reply_printf(out, capacity,
                               "ERROR: invalid socketcand --name '%s' (1-63 of letters, digits, '.', '_', '-')\n",
                               n.c_str());
            return;
        }
    std::vector<Export> exports;
    {
        std::lock_guard<std::mutex> cl(daemon_command_mutex());
        std::vector<int> slots;
        if (channels.empty()) {
            // With no --channel, every open slot with bus type 1 is exported; if there is none,
            // start fails.
            for (int i = 0; i < ZMCLI_DAEMON_SLOTS; ++i)
                if (daemon_slots()[i].open && daemon_slots()[i].bus == 1) slots.push_back(i);
            if (slots.empty()) {
                zmcli_reply_printf(out, capacity, "ERROR: socketcand has no CAN channel to export; open one first\n");
                return;
            }
        }
        for (const std::string& sel : channels) {
            // An empty selector counts as not open, without a lookup.
            const int slot = sel.empty() ? -1 : daemon_resolve_ch(sel.c_str());
            if (slot < 0 || !daemon_slots()[slot].open) {
                daemon_not_open_error(sel.c_str(), out, capacity);
                return;
            }
            if (daemon_slots()[slot].bus != 1) {
                zmcli_reply_printf(out, capacity, "ERROR: socketcand exports CAN channels; %s is not one\n",
                                   sel.c_str());
                return;
            }
            slots.push_back(slot);
        }
        // Names map to channels by position, so the counts must be equal.
        if (!names.empty() && names.size() != slots.size()) {
            zmcli_reply_printf(out, capacity, "ERROR: socketcand --name gives %zu name(s) for %zu channel(s)\n",
                               names.size(), slots.size());
            return;
        }
        // Bench names are looked up only when no --name is given, and under the command mutex that
        // the lookup needs.
        const std::map<int, std::string> bench = names.empty() ? bench_names() : std::map<int, std::string>{};
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const DaemonSlot& s = daemon_slots()[slots[i]];
            char sn[45], bound[128];
            daemon_slot_serial(s, sn);
            Export e;
            // The selector is "<serial>/<port>", which is how the workers later address the
            // channel.
            e.selector = std::string(sn) + "/" + std::to_string(s.info.port);
            // The name is chosen in this order: the --name at the same position; the --channel
            // text if it is a bench name; the slot's bench name; otherwise "zm<serial>p<port>",
            // e.g. "zmABCp0" for serial ABC, port 0.
            if (!names.empty())
                e.name = names[i];
            else if (i < channels.size() && zmcli_bench_resolve_channel(channels[i].c_str(), bound, sizeof bound) > 0)
                e.name = channels[i]; // named by its bench name
            else if (bench.count(slots[i]))
                e.name = bench.at(slots[i]);
            else
                e.name = "zm" + std::string(sn) + "p" + std::to_string(s.info.port);
            // The same name or the same channel twice is refused.
            for (const Export& x : exports)
                if (x.name == e.name || x.selector == e.selector) {
                    zmcli_reply_printf(out, capacity, "ERROR: socketcand exports %s twice\n", e.name.c_str());
                    return;
                }
            if (!valid_bus_name(e.name)) {
                zmcli_reply_printf(out, capacity, "ERROR: channel %s has no usable bus name; give --name\n",
                                   e.selector.c_str());
                return;
            }
            exports.push_back(e);
        }
    }
    // Settings are published only after every check has passed, and only under g_control.
    std::lock_guard<std::mutex> control(g_control);
    {
        std::lock_guard<std::mutex> lk(g.mu);
        if (g.running && !g.stop.load()) {
            zmcli_reply_printf(out, capacity, "ERROR: socketcand is running already at %s:%d\n", g.bind.c_str(),
                               g.port);
            return;
        }
    }
    join_threads(); // what a stop under the command lock left behind
    // A failed listen reports the errno from the attempt.
    const int fd = pf::tcp_listen(bind, static_cast<uint16_t>(port));
    if (fd < 0) {
        zmcli_reply_printf(out, capacity, "ERROR: socketcand cannot listen on %s:%ld: %s\n", bind.c_str(), port,
                           std::strerror(errno));
        return;
    }
    // Nonblocking, so accept_one never stalls the I/O thread.
    pf::set_nonblocking(fd, true);
    {
        std::lock_guard<std::mutex> lk(g.mu);
        g.stop = false;
        g.running = true;
        g.bind = bind;
        g.bind_be = bind_be;
        // The actual port, which differs from the requested one when port 0 was given.
        g.port = pf::local_port(fd);
        g.listen_fd = fd;
        g.allow = allow;
        g.exports = exports;
        g.beacon = beacon;
        g.accepted = g.refused_peers = g.refused_full = g.closed_idle = g.closed_oversize = g.beacons = 0;
        // Cursors left from an earlier run were closed with their connections, so the count starts
        // at 0.
        g.raw_clients = 0;
    }
    if (beacon) {
        // The beacon socket binds the same address on any port; if it fails, beacon_fd stays -1
        // and send_beacon sends nothing.
        g.beacon_fd = pf::udp_bind(bind, 0);
        if (g.beacon_fd >= 0) pf::set_broadcast(g.beacon_fd, true);
    }
    // Created once and kept across restarts.
    if (!g.wake) g.wake.reset(new pf::AutoEvent());
    // The threads start after the settings under g.mu are in place.
    g.io = std::thread(io_main);
    g.delivery = std::thread(delivery_main);
    // Text form "a=SN/0, b=SN/1"; the JSON form is an array of escaped names.
    std::string list, names_text;
    for (const Export& e : exports) {
        names_text += (names_text.empty() ? "" : ", ") + e.name + "=" + e.selector;
        list += list.empty() ? "\"" : ",\"";
        zmcli_append_json_text(list, e.name.c_str());
        list += "\"";
    }
    if (json)
        zmcli_reply_printf(out, capacity,
                           "{\"status\":\"ok\",\"state\":\"running\",\"bind\":\"%s\",\"port\":%d,\"names\":[%s]}\n",
                           bind.c_str(), g.port, list.c_str());
    else
        zmcli_reply_printf(out, capacity, "OK: socketcand running at %s:%d (%s)\n", bind.c_str(), g.port,
                           names_text.c_str());
}

void status(bool json, char* out, std::size_t capacity) {
    // Everything is read under g.mu, so the counts and queues belong to one moment.
    std::lock_guard<std::mutex> lk(g.mu);
    // A service that is asked to stop already counts as stopped.
    const bool running = g.running && !g.stop.load();
    std::string s;
    if (!json) {
        if (!running) {
            zmcli_reply_printf(out, capacity, "OK: socketcand stopped\n");
            return;
        }
        zmcli_appendf(s, "OK: socketcand running at %s:%d, %zu connection(s) (at most %d, message timeout %d ms)\n",
                      g.bind.c_str(), g.port, g.conns.size(), ZMCLI_SOCKETCAND_MAX_CONNECTIONS,
                      ZMCLI_SOCKETCAND_MESSAGE_TIMEOUT_MS);
        for (const Export& e : g.exports) zmcli_appendf(s, "  bus %s = %s\n", e.name.c_str(), e.selector.c_str());
        for (auto& [fd, c] : g.conns)
            zmcli_appendf(s, "  client %s bus=%s mode=%s%s in=%llu out=%llu drops=%llu fd_skipped=%llu tasks=%zu\n",
                          c->peer.c_str(), c->exp >= 0 ? g.exports[static_cast<std::size_t>(c->exp)].name.c_str() : "-",
                          mode_name(c->mode), c->fd_ok ? "+fd" : "", static_cast<unsigned long long>(c->frames_in),
                          static_cast<unsigned long long>(c->frames_out), static_cast<unsigned long long>(c->drops),
                          static_cast<unsigned long long>(c->fd_skipped), c->tasks.size());
        zmcli_appendf(s, "  refused: %llu peer(s), %llu over the limit; closed: %llu idle, %llu oversize\n",
                      static_cast<unsigned long long>(g.refused_peers), static_cast<unsigned long long>(g.refused_full),
                      static_cast<unsigned long long>(g.closed_idle),
                      static_cast<unsigned long long>(g.closed_oversize));
        zmcli_reply_printf(out, capacity, "%s", s.c_str());
        return;
    }
    zmcli_appendf(s, "{\"status\":\"ok\",\"state\":\"%s\"", running ? "running" : "stopped");
    if (running) {
        zmcli_appendf(s,
                      ",\"bind\":\"%s\",\"port\":%d,\"beacon\":%s,\"max_connections\":%d,\"message_timeout_ms\":%d,"
                      "\"queue_bytes\":%zu,\"allow\":[",
                      g.bind.c_str(), g.port, g.beacon ? "true" : "false", ZMCLI_SOCKETCAND_MAX_CONNECTIONS,
                      ZMCLI_SOCKETCAND_MESSAGE_TIMEOUT_MS, ZMCLI_SOCKETCAND_QUEUE_BYTES);
        for (std::size_t i = 0; i < g.allow.size(); ++i)
            zmcli_appendf(s, "%s\"%s\"", i ? "," : "", pf::format_ipv4(g.allow[i]).c_str());
        s += "],\"buses\":[";
        for (std::size_t i = 0; i < g.exports.size(); ++i) {
            s += i ? ",{\"name\":\"" : "{\"name\":\"";
            zmcli_append_json_text(s, g.exports[i].name.c_str());
            s += "\",\"channel\":\"";
            zmcli_append_json_text(s, g.exports[i].selector.c_str());
            s += "\"}";
        }
        s += "],\"connections\":[";
        bool first = true;
        for (auto& [fd, c] : g.conns) {
            zmcli_appendf(s,
                          "%s{\"peer\":\"%s\",\"bus\":%s%s%s,\"mode\":\"%s\",\"fd\":%s,\"frames_in\":%llu,"
                          "\"frames_out\":%llu,\"drops\":%llu,\"fd_skipped\":%llu,\"errors\":%llu,\"tasks\":%zu,"
                          "\"queued_bytes\":%zu}",
                          first ? "" : ",", c->peer.c_str(), c->exp >= 0 ? "\"" : "",
                          c->exp >= 0 ? g.exports[static_cast<std::size_t>(c->exp)].name.c_str() : "null",
                          c->exp >= 0 ? "\"" : "", mode_name(c->mode), c->fd_ok ? "true" : "false",
                          static_cast<unsigned long long>(c->frames_in), static_cast<unsigned long long>(c->frames_out),
                          static_cast<unsigned long long>(c->drops), static_cast<unsigned long long>(c->fd_skipped),
                          static_cast<unsigned long long>(c->errors), c->tasks.size(), c->outbuf.size());
            first = false;
        }
        zmcli_appendf(s,
                      "],\"accepted\":%llu,\"refused_peers\":%llu,\"refused_over_limit\":%llu,\"closed_idle\":%llu,"
                      "\"closed_oversize\":%llu,\"beacons\":%llu",
                      static_cast<unsigned long long>(g.accepted), static_cast<unsigned long long>(g.refused_peers),
                      static_cast<unsigned long long>(g.refused_full), static_cast<unsigned long long>(g.closed_idle),
                      static_cast<unsigned long long>(g.closed_oversize), static_cast<unsigned long long>(g.beacons));
    }
    s += "}\n";
    zmcli_reply_printf(out, capacity, "%s", s.c_str());
}

} // namespace

void zmcli_socketcand_request_stop() {
    // Only requests the stop and wakes every wait (the I/O poll, the idle wait and the broker
    // wait); joining is left to shutdown or to the next start.
    g.stop = true;
    if (g.wake) g.wake->set();
    g.delivery_cv.notify_all();
    zmcli_rx_broker_wake_any();
}

void zmcli_socketcand_shutdown() {
    // Holds g_control so that a concurrent start cannot launch threads between the stop and the
    // join.
    std::lock_guard<std::mutex> control(g_control);
    zmcli_socketcand_request_stop();
    join_threads();
}

ZMCLI_SocketcandSummary zmcli_socketcand_summary() {
    // Bind, port, connections and names are filled in only while the service runs.
    ZMCLI_SocketcandSummary s;
    std::lock_guard<std::mutex> lk(g.mu);
    s.running = g.running && !g.stop.load();
    if (!s.running) return s;
    s.bind = g.bind;
    s.port = g.port;
    s.connections = static_cast<int>(g.conns.size());
    for (const Export& e : g.exports) s.names.push_back(e.name);
    return s;
}

void zmcli_socketcand_daemon_command(const std::vector<std::string>& args, bool json, char* reply,
                                     std::size_t capacity) {
    // The action is args[1]; a missing action gives the usage error.
    const std::string action = args.size() > 1 ? args[1] : "";
    if (action == "start") {
        start(args, json, reply, capacity);
    } else if (action == "stop") {
        // Stopping what is not running is done already (no client to close).
        const bool was = zmcli_socketcand_summary().running;
        // Runs even when the service is not running, so threads left behind by a bare stop request
        // are still joined.
        zmcli_socketcand_shutdown();
        if (!was) {
            zmcli_reply_printf(reply, capacity,
                               json ? "{\"status\":\"ok\",\"state\":\"stopped\"}\n"
                                    : "OK: socketcand is not running\n");
            return;
        }
        zmcli_reply_printf(reply, capacity,
                           json ? "{\"status\":\"ok\",\"state\":\"stopped\"}\n" : "OK: socketcand stopped\n");
    } else if (action == "status") {
        status(json, reply, capacity);
    } else {
        zmcli_reply_printf(reply, capacity, "ERROR: socketcand requires start, stop, or status\n");
    }
}
