/*
 * Runs the daemon's `uds` commands (config, request, unlock, dtc, present) against the daemon's
 * open channels over a software ISO-TP link. `daemon_uds_command` dispatches on the second word.
 * Each handler parses its options without any lock, copies `g_session` and picks a slot and
 * `Lease` under the command lock, then drops that lock before touching the bus. The exchange
 * itself holds the process-wide exchange gate and goes through a `LeasedLink`, whose transport
 * checks the lease on every frame so that a daemon stop, a stale slot or a client hang-up cancels
 * it. `daemon_tester_present_once` is the one TesterPresent exchange shared by `uds present send`
 * and the background job, and `daemon_uds_budget_ms` estimates how long a client waits for a
 * reply.
 */
#include "daemon/services/uds/zmcli_daemon_uds.h"

#include "base/zmcli.h"
#include "base/zmcli_text.h"
#include "commands/bus/zmcli_frame_args.h"
#include "commands/diag/zmcli_uds.h"
#include "daemon/core/zmcli_daemon_core.h"
#include "engines/isotp/zmcli_isotp_transport.h"
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

namespace pf = zm::platform;

// The single UDS session: read and written only under the command lock. Handlers copy it out so
// that their exchange runs after the lock is released.
DaemonUdsSession g_session; // command lock
// The route check installed by `daemon_uds_set_route_conflict`, or null for none. It is read once
// per `uds config set` with `load()`.
std::atomic<DaemonUdsRouteConflict> g_route_conflict{nullptr};
// The exchange lock: held over one whole exchange (pending answers included)
// so a TesterPresent never lands inside a segmented transfer. A flag under a
// plain mutex rather than a timed mutex, whose timed wait the thread checker
// cannot follow.
struct ExchangeGate {
    std::mutex m;
    std::condition_variable cv;
    // True while one exchange owns the gate. It changes only under `m`, and waiters recheck it
    // after each 20 ms wait on `cv`.
    bool busy = false;
};
// One gate for the whole process, shared by request, unlock, dtc and every TesterPresent exchange,
// whichever slot each uses.
ExchangeGate g_exchange;
// The service database is the process's own and is loaded on first use.
std::mutex g_resolve;

// Size of every request and answer buffer in this file. `receive_with_pending` copies up to this
// many bytes into its caller's `out`.
constexpr int kBuffer = 4096;
// `receive_with_pending` reads past fewer than this many response-pending answers, and the 30th
// one is returned as the answer.
constexpr int kMaxPending = 30;
// Measured from the start of the first read, not from each pending answer. `daemon_uds_budget_ms`
// adds the same window to a client's wait.
constexpr int64_t kPendingWindowMs = 30000;
// The slack `daemon_uds_budget_ms` adds on top of the bus time it computes.
constexpr long long kClientMarginMs = 10000;

const char* const kNotConfigured = "ERROR: uds not configured; run 'uds config set' first\n";
const char* const kBadIds = "ERROR: UDS request/response IDs must be distinct valid CAN IDs\n";

// Holds the command lock unless the caller already does.
class CommandLock {
  public:
    // `held` tells whether the caller already has the command lock. With `held` true nothing is
    // taken here and nothing is released in the destructor.
    explicit CommandLock(bool held) : take_(!held) {
        if (take_) zmcli_daemon_command_lock();
    }
    ~CommandLock() {
        if (take_) zmcli_daemon_command_unlock();
    }
    // Not copyable, so each lock taken here is released exactly once.
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;

  private:
    bool take_;
};

// Prefix match: returns a pointer into `arg`'s own buffer just past `name`, or null when `arg`
// does not start with it. For example, "--channel=can1" against "--channel=" gives "can1". The
// pointer lives only as long as `arg`.
const char* value_of(const std::string& arg, const char* name) {
    const std::size_t n = std::strlen(name);
    return arg.compare(0, n, name) == 0 ? arg.c_str() + n : nullptr;
}

// Scans from index `from` to the end. Either spelling selects JSON, and the flag's position does
// not matter.
bool json_format(const std::vector<std::string>& args, std::size_t from) {
    for (std::size_t i = from; i < args.size(); i++)
        if (args[i] == "--format=json" || args[i] == "--format=jsonl") return true;
    return false;
}

// An identifier option: true when it parses (0..0x1FFFFFFF).
bool parse_id(const char* text, uint32_t* out) {
    // Negative results are rejected with the rest. The upper bound is the largest 29-bit CAN
    // identifier.
    const long v = zmcli_parse_message_id(text);
    if (v < 0 || v > 0x1FFFFFFFL) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A number with automatic base that must be consumed completely.
bool parse_auto(const char* text, long min, long max, long* out) {
    // `strtol` would skip leading blanks and accept a sign, so a leading sign or space is refused
    // first.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 follows the C prefixes: "0xCC" gives 204, "010" gives 8 and "12" gives 12.
    const long v = std::strtol(text, &end, 0);
    // `errno` catches overflow, and a non-NUL `end` rejects trailing text such as "12a". `*out`
    // changes only on success.
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

// Base 10 with a sign allowed. Ranges are checked by the callers, and `*out` is left untouched on
// failure, so a caller's default survives a bad value.
bool parse_decimal(const char* text, long* out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// Slot number of a --channel value (command lock held): empty is slot 0.
int channel_number(const char* value) {
    // A negative result means the selector resolved to nothing; `choose` and `uds config set` both
    // test for it.
    return *value == '\0' ? 0 : daemon_resolve_ch(value);
}

// The slot a command works on (command lock held): the number when that
// slot is open, else the first open slot with that port; -1 when none.
int open_slot_of(int number) {
    // `number` is tried first as a slot index, then as a port. For example, with slot 3 closed and
    // slot 1 open on port 3, `number` 3 gives 1. A slot counts only if it is open and has a
    // handle.
    const DaemonSlot* slots = daemon_slots();
    if (number >= 0 && number < ZMCLI_DAEMON_SLOTS && slots[number].open && slots[number].handle != nullptr)
        return number;
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
        if (slots[i].open && slots[i].handle != nullptr && static_cast<int>(slots[i].info.port) == number) return i;
    return -1;
}

// ---- an ISO-TP link on a slot without the command lock ----------------------

// The handle stays good while the slot's I/O generation is the one it was
// read under; every frame goes out under the slot's I/O lock.
struct Lease {
    // The slot the lease was taken on, or -1 for an empty lease, which is never valid.
    int slot = -1;
    ZM_ChannelHandle handle = nullptr;
    uint64_t generation = 0;
    // Set only for the background TesterPresent job; returning false ends the lease.
    bool (*keep_going)() = nullptr;
    // Handlers set this after `choose`; `daemon_tester_present_once` sets it when no `keep_going`
    // is given.
    bool client = false; // served for a client whose hang-up ends it

    // The lease holds only while the slot's I/O generation still equals the one read in
    // `lease_of`. Once it differs, sends return `CHANNEL_CLOSED` and receives return `CANCELLED`.
    bool valid() const { return slot >= 0 && daemon_slot_io_generation(slot) == generation; }
    // Any one of these ends the exchange: a daemon stop, a stale generation, the job's
    // `keep_going` returning false, or, for client leases, the client hanging up.
    bool stop() const {
        return daemon_stop_requested() || !valid() || (keep_going != nullptr && !keep_going()) ||
               (client && daemon_request_client_gone());
    }
};

// Reads the handle and generation together. Callers hold the command lock (through `choose`).
Lease lease_of(int slot) {
    Lease l;
    l.slot = slot;
    l.handle = daemon_slots()[slot].handle;
    l.generation = daemon_slot_io_generation(slot);
    return l;
}

// `inner` keeps the link's own transport, which the leased callbacks forward to. `lease` points at
// the caller's `Lease`, which must outlive the link.
struct LeasedTransport {
    ZMCLI_IsotpTransport inner;
    const Lease* lease;
};

// The generation is checked and the frame sent while the slot's I/O mutex is held, so the check
// and the send happen together. A stale lease returns `CHANNEL_CLOSED` without sending.
int leased_send(void* user, const ZMCLI_IsotpFrame* frame, int32_t timeout_ms) {
    auto* t = static_cast<LeasedTransport*>(user);
    std::lock_guard<std::mutex> io(daemon_slot_io_mutex(t->lease->slot));
    if (!t->lease->valid()) return ZMCLI_ISOTP_CHANNEL_CLOSED;
    return t->inner.send(t->inner.user, frame, timeout_ms);
}
// Waits in short slices so a stop is seen within one of them.
int leased_receive(void* user, ZMCLI_IsotpFrame* frame, int32_t timeout_ms) {
    auto* t = static_cast<LeasedTransport*>(user);
    // -1 marks no deadline when `timeout_ms` is negative. Otherwise waits are cut into slices of
    // at most 50 ms. For example, 120 ms gives 50, 50 and 20, then `TIMEOUT`.
    const int64_t end = timeout_ms < 0 ? -1 : pf::monotonic_ms() + timeout_ms;
    for (;;) {
        if (t->lease->stop()) return ZMCLI_ISOTP_CANCELLED;
        int32_t slice = 50;
        if (end >= 0) {
            const int64_t left = end - pf::monotonic_ms();
            if (left <= 0) return ZMCLI_ISOTP_TIMEOUT;
            slice = static_cast<int32_t>(left < slice ? left : slice);
        }
        const int rc = t->inner.receive(t->inner.user, frame, slice);
        // A frame or any error other than a timeout is returned at once. Only a slice timeout
        // loops back to check `stop()`.
        if (rc != ZMCLI_ISOTP_TIMEOUT) return rc;
    }
}
// The clock, sleep and departure-time calls pass straight to the inner transport with no lease
// check.
uint64_t leased_now_us(void* user) {
    auto* t = static_cast<LeasedTransport*>(user);
    return t->inner.now_us(t->inner.user);
}
void leased_sleep_us(void* user, uint32_t us) {
    auto* t = static_cast<LeasedTransport*>(user);
    t->inner.sleep_us(t->inner.user, us);
}
uint64_t leased_departed_us(void* user) {
    auto* t = static_cast<LeasedTransport*>(user);
    return t->inner.departed_us(t->inner.user);
}
// The lease's stop wins. Otherwise the inner transport's own cancel test is used when it has one.
int leased_cancelled(void* user) {
    auto* t = static_cast<LeasedTransport*>(user);
    if (t->lease->stop()) return 1;
    return t->inner.cancelled != nullptr ? t->inner.cancelled(t->inner.user) : 0;
}

// Opens an ISO-TP link on the leased handle, then swaps its transport callbacks for the leased
// ones. `open` keeps `close` and the destructor from closing twice or closing a link that never
// opened.
struct LeasedLink {
    ZMCLI_IsotpLink link{};
    LeasedTransport wrap{};
    bool open = false;

    bool start(const Lease& lease, const ZM_IsotpConfigTypeDef& config, const char* cursor) {
        // On failure `open` stays false, so `close()` and the destructor do nothing.
        if (zmcli_isotp_link_open(&link, lease.handle, lease.slot, &config, cursor) != 0) return false;
        open = true;
        // The original transport is copied into `wrap` before it is replaced. `&wrap` then becomes
        // the transport's user pointer, so this object must stay where it was started; the
        // handlers keep it in a `unique_ptr` or as a local.
        wrap = LeasedTransport{link.transport, &lease};
        link.transport.user = &wrap;
        link.transport.send = leased_send;
        link.transport.receive = leased_receive;
        link.transport.now_us = leased_now_us;
        link.transport.sleep_us = leased_sleep_us;
        link.transport.cancelled = leased_cancelled;
        // Left null when the inner transport has no departure clock, so the link still sees that
        // it is missing.
        link.transport.departed_us = wrap.inner.departed_us != nullptr ? leased_departed_us : nullptr;
        return true;
    }
    void close() {
        if (!open) return;
        // The original callbacks go back before closing, so the close runs against the transport
        // the link was opened with.
        link.transport = wrap.inner;
        zmcli_isotp_link_close(&link);
        open = false;
    }
    // Every early return in a handler closes the link here.
    ~LeasedLink() { close(); }
};

// The exchange lock, given up on while waiting when the lease says stop.
class ExchangeLock {
  public:
    // Waits for the gate in 20 ms timed waits, checking `lease.stop()` before each one. On a stop
    // it returns without owning the gate, and callers must check `owned()` before any exchange.
    explicit ExchangeLock(const Lease& lease) {
        std::unique_lock<std::mutex> lk(g_exchange.m);
        while (g_exchange.busy) {
            if (lease.stop()) return;
            g_exchange.cv.wait_for(lk, std::chrono::milliseconds(20));
        }
        // `busy` and `owned_` are set together under `g_exchange.m`, so only the owner's
        // destructor clears `busy`.
        g_exchange.busy = owned_ = true;
    }
    ~ExchangeLock() {
        if (!owned_) return;
        {
            std::lock_guard<std::mutex> lk(g_exchange.m);
            g_exchange.busy = false;
        }
        // Wakes one waiter after the mutex is released. Any other waiter notices within its 20 ms
        // wait.
        g_exchange.cv.notify_one();
    }
    bool owned() const { return owned_; }

  private:
    bool owned_ = false;
};

// Elapsed microseconds turned into milliseconds for the diagnostic lines. For example, 2500 us
// gives 2.5.
double ms_since(int64_t start_us) {
    return static_cast<double>(pf::monotonic_us() - start_us) / 1000.0;
}

// The ISO-TP addressing and framing for one exchange. `padding_value` matters only when `padding`
// is set.
struct Endpoint {
    uint32_t request_id = 0, response_id = 0;
    bool fd = false, padding = false;
    uint8_t padding_value = 0xCC;
};

// Turns the booleans into the 1/0 flags `daemon_setup_isotp` takes.
void setup(const Endpoint& e, ZM_IsotpConfigTypeDef* config) {
    daemon_setup_isotp(config, e.request_id, e.response_id, e.fd ? 1 : 0, e.padding ? 1 : 0, e.padding_value);
}

Endpoint endpoint_of(const DaemonUdsSession& s) {
    Endpoint e;
    e.request_id = s.request_id;
    e.response_id = s.response_id;
    e.fd = s.fd;
    e.padding = s.padding;
    e.padding_value = s.padding_value;
    return e;
}

// Matches the 7F, sid, 78 answer: the response-pending negative response to this request's
// service.
bool is_pending(const uint8_t* r, std::size_t n, uint8_t sid) {
    return n >= 3 && r[0] == 0x7F && r[1] == sid && r[2] == 0x78;
}

// The answer to a request of service sid: response-pending answers are
// read past while fewer than 30 came and 30 s have not passed since the
// first read began; the 30th is the answer. A read that fails after a
// pending answer ends the wait with that answer. log(status, ms, length,
// pending) runs after each read.
template <typename Log>
ZM_StatusTypeDef receive_with_pending(ZMCLI_IsotpLink* link, uint8_t sid, int32_t timeout, uint8_t* out,
                                      std::size_t* length, int* pending_out, Log log) {
    // Taken once before the first read, so time spent reading earlier pending answers counts
    // toward the 30 s window.
    const int64_t first = pf::monotonic_ms();
    int pending = 0;
    std::size_t have = 0;
    bool answered = false;
    // Reads land in `buf` first, so a failed read leaves the last answer in `out` intact.
    std::vector<uint8_t> buf(kBuffer);
    for (;;) {
        std::size_t n = buf.size();
        const int64_t t0 = pf::monotonic_us();
        // Each read waits up to `timeout` by itself. `n` goes in as the buffer size and comes back
        // as the length read.
        const ZM_StatusTypeDef st = zmcli_isotp_link_receive(link, buf.data(), &n, timeout);
        // `log` runs before the status is examined. It gets length 0 on failure and the pending
        // count from before this read.
        log(st, ms_since(t0), st == ZM_ERROR_OK ? n : 0, pending);
        if (st != ZM_ERROR_OK) {
            *pending_out = pending;
            // With no answer yet the read's error is returned. After one, the last answer stands.
            // For example, two 7F 22 78 answers followed by a timeout give OK, length 3, pending
            // 2.
            if (!answered) return st;
            *length = have;
            return ZM_ERROR_OK;
        }
        // `out` must hold `kBuffer` bytes, since `n` can reach `buf.size()`.
        std::memcpy(out, buf.data(), n);
        have = n;
        answered = true;
        if (is_pending(buf.data(), n, sid)) {
            pending++;
            // Loops only while fewer than 30 pending answers came and the window has not passed.
            // The 30th, or any pending answer after 30 s, is returned as the answer itself.
            if (pending < kMaxPending && pf::monotonic_ms() - first <= kPendingWindowMs) continue;
        }
        *pending_out = pending;
        *length = have;
        return ZM_ERROR_OK;
    }
}

// Two uppercase hex digits then `sep` per byte, so a " " separator leaves a trailing space.
void append_hex_spaced(std::string& out, const uint8_t* b, std::size_t n, const char* sep) {
    for (std::size_t i = 0; i < n; i++) zmcli_appendf(out, "%02X%s", b[i], sep);
}

std::string hex_compact(const uint8_t* b, std::size_t n) {
    std::string out;
    append_hex_spaced(out, b, n, "");
    return out;
}

// Flushed per line so the diagnostic lines keep their order with the daemon's other stderr output.
void diag(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Chooses the slot for a command and takes its lease (command lock held).
// channel: the --channel value or null for the session's slot. false with
// the reply written when there is none.
bool choose(const char* channel, Lease* lease, char* reply, std::size_t capacity) {
    // Without `--channel` the session's slot is used. It may be -1, which `open_slot_of` turns
    // into no slot.
    const int number = channel != nullptr ? channel_number(channel) : g_session.slot;
    const int slot = open_slot_of(number);
    // The lease is read here under the command lock; it stays usable after the lock is gone as
    // long as its generation holds.
    if (slot >= 0) {
        *lease = lease_of(slot);
        return true;
    }
    // A selector that names no slot of the daemon at all gets the answer of
    // the other traffic commands, which names it.
    if (number < 0 && channel != nullptr)
        daemon_not_open_error(*channel ? channel : "0", reply, capacity);
    else
        zmcli_reply_printf(reply, capacity, "ERROR: channel %d not open\n", number);
    // Any other miss, such as a closed slot or the session's unset slot, gets the "channel N not
    // open" error built just above.
    return false;
}

// ---- uds config -----------------------------------------------------------------

void uds_config(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity) {
    // `args[0]` is "uds" and `args[1]` is "config", so the sub-action is `args[2]` and options
    // start at index 3.
    const std::string sub = args.size() > 2 ? args[2] : "";
    if (sub != "get" && sub != "set") {
        zmcli_reply_printf(reply, capacity, "ERROR: uds config requires get or set\n");
        return;
    }
    const bool json = json_format(args, 3);
    // Held for the rest of the command: `get` reads `g_session` and `set` writes it.
    CommandLock lock(locked);
    if (sub == "get") {
        const DaemonUdsSession& s = g_session;
        // Before any `set`, `get` answers with an error instead of default values.
        if (!s.configured) {
            zmcli_reply_printf(reply, capacity, "ERROR: UDS session is not configured; run 'uds config set' first\n");
            return;
        }
        if (json)
            zmcli_reply_printf(reply, capacity,
                               "{\"status\":\"ok\",\"configured\":true,\"channel\":%d,\"reqid\":\"0x%X\","
                               "\"respid\":\"0x%X\",\"fd\":%s,\"padding\":%s,\"padding_value\":\"0x%02X\"}\n",
                               s.slot, s.request_id, s.response_id, s.fd ? "true" : "false",
                               s.padding ? "true" : "false", s.padding_value);
        else
            zmcli_reply_printf(reply, capacity,
                               "OK: UDS config channel=%d request-id=0x%X response-id=0x%X fd=%s padding=%s "
                               "padding-value=0x%02X\n",
                               s.slot, s.request_id, s.response_id, s.fd ? "on" : "off", s.padding ? "on" : "off",
                               s.padding_value);
        return;
    }
    // Unknown arguments are skipped. Each option keeps its last occurrence, except `--flags` and
    // `--fd`, which can only turn FD on.
    const char *channel = nullptr, *req = nullptr, *resp = nullptr;
    bool fd = false, padding = false, bad_padding = false;
    // Used only when `--padding` is given; otherwise the session gets 0xCC.
    long pad = 0xCC;
    for (std::size_t i = 3; i < args.size(); i++) {
        const std::string& a = args[i];
        const char* v;
        if ((v = value_of(a, "--channel=")))
            channel = v;
        else if ((v = value_of(a, "--request-id=")))
            req = v;
        else if ((v = value_of(a, "--response-id=")))
            resp = v;
        else if ((v = value_of(a, "--flags=")))
            fd |= std::strstr(v, "fdf") != nullptr;
        else if (a == "--fd")
            fd = true;
        else if ((v = value_of(a, "--padding="))) {
            padding = true;
            // `bad_padding` stays set once any `--padding` value fails, even if a later one
            // parses.
            bad_padding |= !parse_auto(v, 0, 255, &pad);
        }
    }
    if (bad_padding) {
        zmcli_reply_printf(reply, capacity, "ERROR: --padding must be a byte value\n");
        return;
    }
    if (channel == nullptr || req == nullptr || resp == nullptr) {
        zmcli_reply_printf(reply, capacity,
                           "ERROR: uds config set requires --channel, --request-id, and --response-id\n");
        return;
    }
    // Only the selector is resolved here. Whether that slot is open is checked when a later
    // command chooses it.
    const int slot = channel_number(channel);
    if (slot < 0) {
        zmcli_reply_printf(reply, capacity,
                           "ERROR: uds config set could not resolve --channel to an open daemon channel\n");
        return;
    }
    uint32_t rq = 0, rs = 0;
    // Both identifiers must parse and differ; for example, 0x7E0 for both is refused.
    if (!parse_id(req, &rq) || !parse_id(resp, &rs) || rq == rs) {
        zmcli_reply_printf(reply, capacity, "%s", kBadIds);
        return;
    }
    // Given the slot, the response identifier and the FD flag. A true result refuses the set and
    // leaves the session unchanged.
    if (DaemonUdsRouteConflict check = g_route_conflict.load(); check != nullptr && check(slot, rs, fd ? 1 : 0)) {
        zmcli_reply_printf(reply, capacity, "ERROR: UDS response route collides with the configured XCP slave route\n");
        return;
    }
    // Every field is overwritten, so a `set` without `--padding` turns padding off and resets the
    // value to 0xCC.
    DaemonUdsSession& s = g_session;
    s.configured = true;
    s.slot = slot;
    s.request_id = rq;
    s.response_id = rs;
    s.fd = fd;
    s.padding = padding;
    s.padding_value = padding ? static_cast<uint8_t>(pad) : 0xCC;
    if (json)
        zmcli_reply_printf(
            reply, capacity,
            "{\"status\":\"ok\",\"configured\":true,\"channel\":%d,\"reqid\":\"0x%X\",\"respid\":\"0x%X\"}\n", s.slot,
            s.request_id, s.response_id);
    else
        zmcli_reply_printf(reply, capacity, "OK: UDS config set channel=%d request-id=0x%X response-id=0x%X fd=%d\n",
                           s.slot, s.request_id, s.response_id, s.fd ? 1 : 0);
}

// ---- uds request ----------------------------------------------------------------

void uds_request(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity) {
    const char* channel = nullptr;
    const char *req_text = nullptr, *resp_text = nullptr, *data_text = nullptr;
    // The send timeout and each read's timeout, 1..60000 ms.
    long timeout = 5000;
    bool dry_run = false, suppress = false, json = false, bad_timeout = false;
    std::vector<const char*> words;
    // Non-option words, at most 64, go to the service resolver. Unknown dashed options are
    // skipped.
    for (std::size_t i = 2; i < args.size(); i++) {
        const std::string& a = args[i];
        const char* v;
        if ((v = value_of(a, "--channel=")))
            channel = v;
        else if ((v = value_of(a, "--request-id=")))
            req_text = v;
        else if ((v = value_of(a, "--response-id=")))
            resp_text = v;
        else if ((v = value_of(a, "--timeout=")))
            bad_timeout |= !parse_decimal(v, &timeout) || timeout < 1 || timeout > 60000;
        else if ((v = value_of(a, "--data=")))
            data_text = v;
        else if (a == "--dry-run")
            dry_run = true;
        else if (a == "--suppress-positive-response")
            suppress = true;
        else if (a == "--format=json" || a == "--format=jsonl")
            json = true;
        else if (!a.empty() && a[0] != '-' && words.size() < 64)
            words.push_back(a.c_str());
    }
    // The identifiers are checked before the timeout, so a bad identifier is reported first.
    uint32_t rq = 0, rs = 0;
    if ((req_text != nullptr && !parse_id(req_text, &rq)) || (resp_text != nullptr && !parse_id(resp_text, &rs))) {
        zmcli_reply_printf(reply, capacity, "%s", kBadIds);
        return;
    }
    if (bad_timeout) {
        zmcli_reply_printf(reply, capacity, "ERROR: --timeout must be 1..60000 ms\n");
        return;
    }
    DaemonUdsSession session;
    {
        CommandLock lock(locked);
        DaemonUdsSession& s = g_session;
        // The identifiers persist for later commands.
        if (req_text != nullptr || resp_text != nullptr) {
            // The side not given comes from the session. For example, with a session of
            // 0x7E0/0x7E8 and `--response-id=0x7E0`, both sides are 0x7E0; that is refused and the
            // session is left as it was.
            const uint32_t nrq = req_text != nullptr ? rq : s.request_id;
            const uint32_t nrs = resp_text != nullptr ? rs : s.response_id;
            if (nrq == nrs) {
                zmcli_reply_printf(reply, capacity, "%s", kBadIds);
                return;
            }
            s.request_id = nrq;
            s.response_id = nrs;
            // This marks the session configured even if no `uds config set` chose its slot.
            s.configured = true;
        }
        // A copy, so the rest of the command runs without the command lock.
        session = s;
    }
    if (!session.configured) {
        zmcli_reply_printf(reply, capacity, "%s", kNotConfigured);
        return;
    }
    std::vector<uint8_t> request(kBuffer);
    int length = 0;
    // `--data` wins; the words are resolved only when it is absent or gives zero bytes.
    if (data_text != nullptr && *data_text != '\0') {
        std::string bad;
        length = zmcli_parse_data(data_text, request.data(), kBuffer, &bad);
        if (length < 0) {
            zmcli_reply_printf(reply, capacity, "ERROR: invalid --data byte '%s'\n", bad.c_str());
            return;
        }
        // A count above the buffer size is refused rather than sent.
        if (length > kBuffer) {
            zmcli_reply_printf(reply, capacity, "ERROR: --data carries at most %d bytes\n", kBuffer);
            return;
        }
    }
    if (length == 0 && !words.empty()) {
        // The resolver's service database is shared by the process, so calls are serialised. Its
        // output is capped at 4090 bytes.
        std::lock_guard<std::mutex> lk(g_resolve);
        length = zmcli_uds_resolve_request(words[0], words.data() + 1, static_cast<int>(words.size()) - 1,
                                           request.data(), 4090);
        if (length == ZMCLI_UDS_RESOLVE_TOO_LONG) {
            zmcli_reply_printf(reply, capacity, "ERROR: request longer than 4090 bytes\n");
            return;
        }
    }
    // Zero bytes, or a negative resolver result other than too-long, both end here.
    if (length <= 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: no data to send\n");
        return;
    }
    int suppressed = 0;
    char why[128] = "";
    // Reports through `suppressed` whether the request goes out with no positive answer expected.
    // A nonzero return refuses it with the reason in `why`.
    if (zmcli_uds_prepare_suppression(request.data(), length, suppress ? 1 : 0, &suppressed, why, sizeof why) != 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: --suppress-positive-response is invalid: %s\n", why);
        return;
    }
    // Built after the suppression step, so it shows the bytes that go out.
    const std::string req_hex = hex_compact(request.data(), static_cast<std::size_t>(length));
    const char* supp = suppressed ? "true" : "false";
    // A dry run ends before any slot is chosen, so nothing touches the bus.
    if (dry_run) {
        if (json) {
            zmcli_reply_printf(reply, capacity,
                               "{\"status\":\"ok\",\"dry_run\":true,\"req_bytes\":%d,\"suppress_positive_response\":%s,"
                               "\"request\":\"%s\"}\n",
                               length, supp, req_hex.c_str());
        } else {
            std::string out;
            zmcli_appendf(out, "DRY-RUN (%d bytes): ", length);
            append_hex_spaced(out, request.data(), static_cast<std::size_t>(length), " ");
            out += '\n';
            zmcli_reply_text(reply, capacity, out);
        }
        return;
    }
    // The slot and lease are chosen under the lock; the exchange below runs without it.
    Lease lease;
    {
        CommandLock lock(locked);
        if (!choose(channel, &lease, reply, capacity)) return;
    }
    // A client lease: the client hanging up cancels the waits.
    lease.client = true;
    ZM_IsotpConfigTypeDef config;
    setup(endpoint_of(session), &config);
    std::vector<uint8_t> answer(kBuffer);
    std::size_t got = 0;
    int pending = 0;
    ZM_StatusTypeDef st;
    {
        // It may give up on a stop, in which case `owned()` is false and the same error as a
        // failed transport open is returned.
        ExchangeLock ex(lease);
        // Kept on the heap so the `wrap` address stored in its transport stays fixed.
        auto link = std::make_unique<LeasedLink>();
        if (!ex.owned() || !link->start(lease, config, "uds-request")) {
            zmcli_reply_printf(reply, capacity, "ERROR: cannot open software ISO-TP transport for UDS transaction\n");
            return;
        }
        int64_t t0 = pf::monotonic_us();
        // The same timeout bounds the send and each later read.
        st = zmcli_isotp_link_send(&link->link, request.data(), static_cast<std::size_t>(length),
                                   static_cast<int32_t>(timeout));
        std::string line;
        zmcli_appendf(line, "[ISOTP-DIAG] UDS write %d bytes: status=0x%X (%s) %.1fms ch=%d\n", length,
                      static_cast<unsigned>(st), zmcli_status_to_string(st), ms_since(t0), lease.slot);
        diag(line);
        if (st != ZM_ERROR_OK) {
            const std::string error = zmcli_isotp_link_error(&link->link);
            // The error text is taken before `close()` releases the link.
            link->close();
            zmcli_reply_printf(reply, capacity, "ERROR: UDS send failed: %s\n", error.c_str());
            return;
        }
        const int slot = lease.slot;
        // `request[0]` is the service identifier that pending answers are matched against.
        st = receive_with_pending(&link->link, request[0], static_cast<int32_t>(timeout), answer.data(), &got, &pending,
                                  [slot](ZM_StatusTypeDef s, double ms, std::size_t n, int p) {
                                      std::string l;
                                      zmcli_appendf(l,
                                                    "[ISOTP-DIAG] UDS read: status=0x%X (%s) %.1fms resplen=%u "
                                                    "ch=%d pending=%d\n",
                                                    static_cast<unsigned>(s), zmcli_status_to_string(s), ms,
                                                    static_cast<unsigned>(n), slot, p);
                                      diag(l);
                                  });
        link->close();
    }
    // A missing answer counts as success when the positive answer was suppressed. JSON then
    // reports status ok with state `response_suppressed`.
    if (st != ZM_ERROR_OK) {
        if (json) {
            zmcli_reply_printf(reply, capacity,
                               "{\"status\":\"%s\",\"state\":\"%s\",\"req_bytes\":%d,\"resp_bytes\":0,"
                               "\"response_received\":false,\"suppress_positive_response\":%s,\"request\":\"%s\","
                               "\"transport_status\":\"%s\"}\n",
                               suppressed ? "ok" : "error", suppressed ? "response_suppressed" : "no_response", length,
                               supp, req_hex.c_str(), zmcli_status_to_string(st));
        } else if (suppressed) {
            std::string out;
            zmcli_appendf(out, "OK: TX %d bytes sent; no positive response expected: ", length);
            for (int i = 0; i < length; i++)
                zmcli_appendf(out, i ? " %02X" : "%02X", request[static_cast<std::size_t>(i)]);
            out += '\n';
            zmcli_reply_text(reply, capacity, out);
        } else {
            zmcli_reply_printf(reply, capacity, "ERROR: UDS request sent %d bytes, no response (%s)\n", length,
                               zmcli_status_to_string(st));
        }
        return;
    }
    // Any answer starting with 0x7F counts as negative, including a 30th response-pending answer
    // returned as final.
    const bool negative = got > 0 && answer[0] == 0x7F;
    std::string out;
    if (json) {
        zmcli_appendf(
            out,
            "{\"status\":\"%s\",\"state\":\"%s\",\"req_bytes\":%d,\"resp_bytes\":%u,\"response_received\":true,"
            "\"suppress_positive_response\":%s,\"request\":\"%s\",\"response\":\"%s\"",
            negative ? "error" : "ok", negative ? "negative_response" : "positive_response", length,
            static_cast<unsigned>(got), supp, req_hex.c_str(), hex_compact(answer.data(), got).c_str());
        // The service and code are shown only when the negative answer has at least 3 bytes.
        if (negative && got > 2)
            zmcli_appendf(out, ",\"nrc_service\":\"0x%02X\",\"nrc\":\"0x%02X\"", answer[1], answer[2]);
        out += "}\n";
    } else {
        out = negative ? "ERROR: UDS negative response\nTX (" : "TX (";
        zmcli_appendf(out, "%d bytes): ", length);
        append_hex_spaced(out, request.data(), static_cast<std::size_t>(length), " ");
        zmcli_appendf(out, "\nRX (%u bytes): ", static_cast<unsigned>(got));
        append_hex_spaced(out, answer.data(), got, " ");
        if (negative && got > 2)
            zmcli_appendf(out, "\nNegative response: service=0x%02X, NRC=0x%02X\n", answer[1], answer[2]);
        else
            out += '\n';
    }
    zmcli_reply_text(reply, capacity, out);
}

// ---- uds unlock -----------------------------------------------------------------

void uds_unlock(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity) {
    const char* channel = nullptr;
    const char* level_text = nullptr;
    // Level 1 and 5000 ms unless given.
    long level = 1, timeout = 5000;
    bool bad_timeout = false;
    for (std::size_t i = 2; i < args.size(); i++) {
        const char* v;
        if ((v = value_of(args[i], "--channel=")))
            channel = v;
        else if ((v = value_of(args[i], "--level=")))
            level_text = v;
        else if ((v = value_of(args[i], "--timeout=")))
            bad_timeout |= !parse_decimal(v, &timeout) || timeout < 1 || timeout > 60000;
    }
    // The send-key sub-function (level | 1) + 1 must stay below the
    // suppress bit: 0x7D is the highest level.
    if (level_text != nullptr && !parse_auto(level_text, 1, 0x7D, &level)) {
        zmcli_reply_printf(reply, capacity, "ERROR: --level %s out of range (expected e.g. 0x11)\n", level_text);
        return;
    }
    if (bad_timeout) {
        zmcli_reply_printf(reply, capacity, "ERROR: --timeout must be 1..60000 ms\n");
        return;
    }
    DaemonUdsSession session;
    Lease lease;
    int number = -1;
    {
        CommandLock lock(locked);
        session = g_session;
        // Unlike `uds request`, no identifiers can be given here, so the session must already be
        // configured.
        if (!session.configured) {
            zmcli_reply_printf(reply, capacity, "%s", kNotConfigured);
            return;
        }
        if (!choose(channel, &lease, reply, capacity)) return;
        // The send-key hint prints this selector number, which may differ from `lease.slot` when
        // `open_slot_of` matched by port.
        number = channel != nullptr ? channel_number(channel) : session.slot;
    }
    lease.client = true;
    // OR-ing 1 makes the seed request's sub-function odd.
    const uint8_t seed_sub = static_cast<uint8_t>(level | 1);
    const uint8_t request[2] = {0x27, seed_sub};
    ZM_IsotpConfigTypeDef config;
    setup(endpoint_of(session), &config);
    std::vector<uint8_t> answer(kBuffer);
    std::size_t got = 0;
    int pending = 0;
    {
        ExchangeLock ex(lease);
        auto link = std::make_unique<LeasedLink>();
        if (!ex.owned() || !link->start(lease, config, "uds-security-access")) {
            zmcli_reply_printf(reply, capacity, "ERROR: cannot open software ISO-TP transport for SecurityAccess\n");
            return;
        }
        if (zmcli_isotp_link_send(&link->link, request, sizeof request, static_cast<int32_t>(timeout)) != ZM_ERROR_OK) {
            zmcli_reply_printf(reply, capacity, "ERROR: SecurityAccess request seed failed: %s\n",
                               zmcli_isotp_link_error(&link->link));
            return;
        }
        // No diagnostic lines are logged for these reads.
        if (receive_with_pending(&link->link, 0x27, static_cast<int32_t>(timeout), answer.data(), &got, &pending,
                                 [](ZM_StatusTypeDef, double, std::size_t, int) {}) != ZM_ERROR_OK) {
            zmcli_reply_printf(reply, capacity, "ERROR: SecurityAccess seed response failed: %s\n",
                               zmcli_isotp_link_error(&link->link));
            return;
        }
    }
    std::string out;
    // Only a positive 0x67 answer longer than 2 bytes gives a seed, printed from byte 2 on. The
    // key's sub-function is `seed_sub + 1`.
    if (got > 2 && answer[0] == 0x67) {
        zmcli_appendf(out, "Seed received (%u bytes): ", static_cast<unsigned>(got));
        append_hex_spaced(out, answer.data() + 2, got - 2, " ");
        zmcli_appendf(out, "\nNOTE: Send key with: uds request --channel=%d 27 %02X <KEY_BYTES>\n", number,
                      static_cast<unsigned>(seed_sub + 1));
    } else {
        out = "ERROR: SecurityAccess seed response failed: unexpected response\n";
        // Any other answer is an error; the negative-response details are shown only for a 0x7F
        // answer longer than 2 bytes.
        if (got > 2 && answer[0] == 0x7F)
            zmcli_appendf(out, "Negative response: service=0x%02X, NRC=0x%02X\n", answer[1], answer[2]);
    }
    zmcli_reply_text(reply, capacity, out);
}

// ---- uds dtc --------------------------------------------------------------------

void uds_dtc(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity) {
    const char* channel = nullptr;
    const char* action_word = nullptr;
    // Defaults used when an option is absent: mask 0xFF and group 0xFFFFFF.
    uint32_t mask = 0xFF, dtc = 0, record = 0, group = 0xFFFFFF;
    bool mask_given = false, dtc_given = false, record_given = false, group_given = false;
    long timeout = 5000;
    bool bad_timeout = false;
    for (std::size_t i = 2; i < args.size(); i++) {
        const std::string& a = args[i];
        const char* v;
        // Checked per argument before anything else, so `--sub` anywhere ends the command.
        if (a == "--sub" || a.rfind("--sub=", 0) == 0) {
            zmcli_reply_printf(reply, capacity,
                               "ERROR: --sub has been removed; use a named action or positional hex alias\n");
            return;
        }
        if ((v = value_of(a, "--channel="))) {
            channel = v;
        } else if ((v = value_of(a, "--mask="))) {
            // Each value option is checked as it appears, and the first bad one ends the command
            // with its own message.
            if (zmcli_uds_parse_number(v, 255, 0, &mask) != 0)
                return (void)zmcli_reply_printf(reply, capacity, "ERROR: --mask must be a byte\n");
            mask_given = true;
        } else if ((v = value_of(a, "--dtc="))) {
            if (zmcli_uds_parse_number(v, 0xFFFFFF, 1, &dtc) != 0)
                return (void)zmcli_reply_printf(reply, capacity, "ERROR: --dtc must be a 24-bit hexadecimal value\n");
            dtc_given = true;
        } else if ((v = value_of(a, "--record="))) {
            if (zmcli_uds_parse_number(v, 255, 0, &record) != 0)
                return (void)zmcli_reply_printf(reply, capacity, "ERROR: --record must be a byte\n");
            record_given = true;
        } else if ((v = value_of(a, "--group="))) {
            if (zmcli_uds_parse_number(v, 0xFFFFFF, 1, &group) != 0)
                return (void)zmcli_reply_printf(reply, capacity, "ERROR: --group must be a 24-bit hexadecimal value\n");
            group_given = true;
        } else if ((v = value_of(a, "--timeout="))) {
            // Only the lower bound is checked here; the upper bound is checked after the action is
            // known.
            bad_timeout |= !parse_decimal(v, &timeout) || timeout < 1;
        } else if (!a.empty() && a[0] != '-' && action_word == nullptr) {
            action_word = a.c_str();
        }
    }
    // 0x02 is the action used when no word is given.
    int action = 0x02;
    if (action_word != nullptr && (action = zmcli_uds_dtc_action_from_text(action_word)) < 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: unknown DTC action '%s'\n", action_word);
        return;
    }
    if (bad_timeout || timeout > 60000) {
        zmcli_reply_printf(reply, capacity, "ERROR: invalid DTC mask, record, or timeout value\n");
        return;
    }
    // The option checks compare the action codes with the names in their messages: 0x01/0x02 for
    // active and count, 0x04/0x06 for snapshot and extended.
    if (mask_given && action != 0x01 && action != 0x02) {
        zmcli_reply_printf(reply, capacity, "ERROR: --mask is valid only for DTC active and count\n");
        return;
    }
    if ((dtc_given || record_given) && action != 0x04 && action != 0x06) {
        zmcli_reply_printf(reply, capacity, "ERROR: --dtc and --record are valid only for DTC snapshot and extended\n");
        return;
    }
    if (group_given && action != ZMCLI_UDS_DTC_CLEAR) {
        zmcli_reply_printf(reply, capacity, "ERROR: --group is valid only for DTC clear\n");
        return;
    }
    // The builder gets an 8-byte buffer and reports a negative length with its reason in `why`.
    uint8_t request[8];
    char why[128] = "";
    const int length = zmcli_uds_dtc_build_request(action, static_cast<uint8_t>(mask), dtc, dtc_given ? 1 : 0,
                                                   static_cast<uint8_t>(record), record_given ? 1 : 0, group, request,
                                                   8, why, sizeof why);
    if (length < 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: %s\n", why);
        return;
    }
    DaemonUdsSession session;
    Lease lease;
    {
        CommandLock lock(locked);
        session = g_session;
        if (!session.configured) {
            zmcli_reply_printf(reply, capacity, "%s", kNotConfigured);
            return;
        }
        if (!choose(channel, &lease, reply, capacity)) return;
    }
    lease.client = true;
    // Clear changes the diagnostic labels, the error texts and how the answer is read.
    const bool clear = action == ZMCLI_UDS_DTC_CLEAR;
    ZM_IsotpConfigTypeDef config;
    setup(endpoint_of(session), &config);
    std::vector<uint8_t> answer(kBuffer);
    std::size_t got = 0;
    int pending = 0;
    const int slot = lease.slot;
    {
        ExchangeLock ex(lease);
        auto link = std::make_unique<LeasedLink>();
        if (!ex.owned() || !link->start(lease, config, clear ? "uds-dtc-clear" : "uds-dtc")) {
            zmcli_reply_printf(reply, capacity,
                               clear ? "ERROR: cannot open software ISO-TP transport for DTC clear\n"
                                     : "ERROR: cannot open software ISO-TP transport for DTC request\n");
            return;
        }
        const int64_t t0 = pf::monotonic_us();
        const ZM_StatusTypeDef st = zmcli_isotp_link_send(&link->link, request, static_cast<std::size_t>(length),
                                                          static_cast<int32_t>(timeout));
        // Clear writes are logged without their bytes; reads list them.
        std::string line = clear ? "[ISOTP-DIAG] DTC-clear write:" : "[ISOTP-DIAG] DTC write:";
        if (!clear)
            for (int i = 0; i < length; i++) zmcli_appendf(line, " %02X", request[i]);
        zmcli_appendf(line, " status=0x%X (%s) %.1fms ch=%d\n", static_cast<unsigned>(st), zmcli_status_to_string(st),
                      ms_since(t0), slot);
        diag(line);
        if (st != ZM_ERROR_OK) {
            zmcli_reply_printf(reply, capacity,
                               clear ? "ERROR: DTC clear send failed: %s\n" : "ERROR: DTC read failed: %s\n",
                               zmcli_isotp_link_error(&link->link));
            return;
        }
        const ZM_StatusTypeDef rs = receive_with_pending(
            &link->link, request[0], static_cast<int32_t>(timeout), answer.data(), &got, &pending,
            [clear, slot](ZM_StatusTypeDef s, double ms, std::size_t n, int) {
                std::string l;
                zmcli_appendf(l, "[ISOTP-DIAG] %s read: status=0x%X (%s) %.1fms resplen=%u ch=%d\n",
                              clear ? "DTC-clear" : "DTC", static_cast<unsigned>(s), zmcli_status_to_string(s), ms,
                              static_cast<unsigned>(n), slot);
                diag(l);
            });
        if (rs != ZM_ERROR_OK) {
            zmcli_reply_printf(reply, capacity,
                               clear ? "ERROR: DTC clear response failed: %s\n" : "ERROR: DTC response failed: %s\n",
                               zmcli_isotp_link_error(&link->link));
            return;
        }
    }
    // Only the first 32 answer bytes go to the diagnostic line.
    if (!clear) {
        std::string l = "[ISOTP-DIAG] DTC resp bytes:";
        for (std::size_t i = 0; i < got && i < 32; i++) zmcli_appendf(l, " %02X", answer[i]);
        l += '\n';
        diag(l);
    }
    std::string out;
    zmcli_appendf(out,
                  clear ? "DTC clear response (%u bytes): " : "DTC response (%u bytes): ", static_cast<unsigned>(got));
    append_hex_spaced(out, answer.data(), got, " ");
    const uint8_t* r = answer.data();
    // For clear, a 0x7F answer of at least 3 bytes is shown as negative, and 0x54 as success.
    if (clear) {
        if (got >= 3 && r[0] == 0x7F)
            zmcli_appendf(out, "\nNegative response: service=0x%02X, NRC=0x%02X\n", r[1], r[2]);
        else if (got >= 1 && r[0] == 0x54)
            out += "\nDTC clear: success (0x54)\n";
        else
            out += '\n';
    } else if (got >= 3 && r[0] == 0x59 && r[1] == static_cast<uint8_t>(action)) {
        // The count is big-endian in bytes 4 and 5. For example, 59 01 FF 01 00 05 gives format
        // 0x01 and count 5.
        if (action == 0x01 && got >= 6) {
            zmcli_appendf(out, "\nDTC format: 0x%02X\nDTC count: %d\n", r[3], (r[4] << 8) | r[5]);
        } else if (action == 0x02 || action == 0x0A) {
            // Each record is a 3-byte DTC and a status byte starting at byte 3, and a trailing
            // partial record is dropped. For example, 12 bytes give (12 - 3) / 4 = 2 records, at
            // offsets 3 and 7.
            const std::size_t count = (got - 3) / 4;
            zmcli_appendf(out, "\nDTC count: %d\n", static_cast<int>(count));
            for (std::size_t i = 0; i < count; i++) {
                const uint8_t* e = r + 3 + 4 * i;
                zmcli_appendf(out, "  DTC %d: 0x%06X status=0x%02X\n", static_cast<int>(i + 1),
                              static_cast<unsigned>((e[0] << 16) | (e[1] << 8) | e[2]), e[3]);
            }
        } else {
            out += '\n';
        }
    } else if (got >= 3 && r[0] == 0x7F) {
        zmcli_appendf(out, "\nNegative response: service=0x%02X, NRC=0x%02X\n", r[1], r[2]);
    } else {
        out += '\n';
    }
    zmcli_reply_text(reply, capacity, out);
}

// ---- uds present ----------------------------------------------------------------

void uds_present(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity) {
    // `args[2]` is the action; options start at index 3.
    const std::string act = args.size() > 2 ? args[2] : "";
    if (act != "send" && act != "start" && act != "stop" && act != "status") {
        zmcli_reply_printf(reply, capacity, "ERROR: uds present requires send|start|stop|status\n");
        return;
    }
    const bool json = json_format(args, 3);
    // Stop and status touch only the job's own status calls, with no slot lookup and no command
    // lock.
    if (act == "stop" || act == "status") {
        DaemonTesterPresentStatus st{};
        // The stop is requested first and the status read after it, so a job still winding down
        // reports "stopping".
        if (act == "stop") daemon_tester_present_request_stop();
        daemon_tester_present_get_status(&st);
        const DaemonTesterPresentConfig& c = st.config;
        const unsigned long long sent = st.sent, responses = st.responses, failures = st.failures;
        if (act == "stop") {
            const char* state = st.running ? "stopping" : "stopped";
            if (json)
                zmcli_reply_printf(reply, capacity,
                                   "{\"status\":\"ok\",\"state\":\"%s\",\"active\":false,\"sent\":%llu,"
                                   "\"responses\":%llu,\"failures\":%llu}\n",
                                   state, sent, responses, failures);
            else
                zmcli_reply_printf(reply, capacity,
                                   "OK: TesterPresent stopped (sent=%llu, responses=%llu, failures=%llu)\n", sent,
                                   responses, failures);
            return;
        }
        // Active means running. A thread alive but no longer active means stopping.
        const char* state = st.active ? "running" : st.running ? "stopping" : "stopped";
        // `start_ms` of 0 means no start time, and a negative difference also gives 0.
        const int64_t since = st.start_ms > 0 ? pf::monotonic_ms() - st.start_ms : 0;
        const unsigned elapsed = since > 0 ? static_cast<unsigned>(since) : 0;
        // 0x80 is the suppress bit in the 3E sub-function.
        const unsigned sub = c.suppress_positive ? 0x80 : 0x00;
        if (json)
            zmcli_reply_printf(reply, capacity,
                               "{\"status\":\"ok\",\"state\":\"%s\",\"active\":%s,\"thread_running\":%s,\"channel\":%d,"
                               "\"request_id\":\"0x%X\",\"response_id\":\"0x%X\",\"request\":\"3E%02X\","
                               "\"suppress_positive_response\":%s,\"interval_ms\":%d,\"timeout_ms\":%d,\"sent\":%llu,"
                               "\"responses\":%llu,\"failures\":%llu,\"elapsed_ms\":%u,\"last_status\":\"0x%X\","
                               "\"last_nrc\":%d}\n",
                               state, st.active ? "true" : "false", st.running ? "true" : "false", c.channel,
                               c.request_id, c.response_id, sub, c.suppress_positive ? "true" : "false", c.interval_ms,
                               c.timeout_ms, sent, responses, failures, elapsed, st.last_status, st.last_nrc);
        else
            zmcli_reply_printf(reply, capacity,
                               "TesterPresent %s: channel=%d request=3E %02X interval=%dms sent=%llu responses=%llu "
                               "failures=%llu\n",
                               state, c.channel, sub, c.interval_ms, sent, responses, failures);
        return;
    }
    const char *channel = nullptr, *req_text = nullptr, *resp_text = nullptr;
    bool fd_given = false, fd = false, padding_given = false, bad_padding = false;
    long pad = 0xCC, count = 1, interval = 2000, timeout = 1000;
    bool bad_count = false, bad_interval = false, bad_timeout = false, suppress = false, dry_run = false;
    for (std::size_t i = 3; i < args.size(); i++) {
        const std::string& a = args[i];
        const char* v;
        if ((v = value_of(a, "--channel=")))
            channel = v;
        else if ((v = value_of(a, "--request-id=")))
            req_text = v;
        else if ((v = value_of(a, "--response-id=")))
            resp_text = v;
        else if ((v = value_of(a, "--flags="))) {
            // Unlike `uds config`, `--flags` here sets FD exactly, so it can turn it off.
            fd_given = true;
            fd = std::strstr(v, "fdf") != nullptr;
        } else if (a == "--fd")
            fd_given = fd = true;
        else if ((v = value_of(a, "--padding="))) {
            padding_given = true;
            bad_padding |= !parse_auto(v, 0, 255, &pad);
        } else if ((v = value_of(a, "--count=")))
            bad_count |= !parse_decimal(v, &count);
        else if ((v = value_of(a, "--interval=")))
            bad_interval |= !parse_decimal(v, &interval);
        else if ((v = value_of(a, "--timeout=")))
            bad_timeout |= !parse_decimal(v, &timeout);
        else if (a == "--suppress-positive-response")
            suppress = true;
        else if (a == "--dry-run")
            dry_run = true;
    }
    uint32_t rq = 0, rs = 0;
    if ((req_text != nullptr && !parse_id(req_text, &rq)) || (resp_text != nullptr && !parse_id(resp_text, &rs))) {
        zmcli_reply_printf(reply, capacity, "%s", kBadIds);
        return;
    }
    if (bad_padding) {
        zmcli_reply_printf(reply, capacity, "ERROR: --padding must be a byte value\n");
        return;
    }
    DaemonUdsSession session;
    int number = -1, slot = -1;
    {
        CommandLock lock(locked);
        session = g_session;
        // With neither `--channel` nor a session slot, `number` is -1 and no slot is looked up.
        number = channel != nullptr ? channel_number(channel) : session.slot;
        slot = number >= 0 ? open_slot_of(number) : -1;
    }
    if (slot < 0) {
        zmcli_reply_printf(reply, capacity,
                           "ERROR: TesterPresent requires an open --channel or configured UDS channel\n");
        return;
    }
    // The session's endpoint with each given option laid over it, so the IDs can come from options
    // alone without a `uds config set`.
    Endpoint e = endpoint_of(session);
    if (req_text != nullptr) e.request_id = rq;
    if (resp_text != nullptr) e.response_id = rs;
    if (fd_given) e.fd = fd;
    if (padding_given) {
        e.padding = true;
        e.padding_value = static_cast<uint8_t>(pad);
    }
    // A zero identifier counts as not given.
    if (e.request_id == 0 || e.response_id == 0) {
        zmcli_reply_printf(reply, capacity,
                           "ERROR: TesterPresent requires --request-id and --response-id or prior 'uds config set'\n");
        return;
    }
    if (e.request_id == e.response_id) {
        zmcli_reply_printf(reply, capacity, "%s", kBadIds);
        return;
    }
    if (bad_count || count < 1 || count > 100000) {
        zmcli_reply_printf(reply, capacity, "ERROR: --count must be 1..100000\n");
        return;
    }
    if (bad_interval || interval < 1 || interval > 60000) {
        zmcli_reply_printf(reply, capacity, "ERROR: --interval must be 1..60000 ms\n");
        return;
    }
    if (bad_timeout || timeout < 1 || timeout > 60000) {
        zmcli_reply_printf(reply, capacity, "ERROR: --timeout must be 1..60000 ms\n");
        return;
    }
    const unsigned sub = suppress ? 0x80 : 0x00;
    const char* supp = suppress ? "true" : "false";
    // The dry run comes after every check and covers both `send` and `start`.
    if (dry_run) {
        if (json)
            zmcli_reply_printf(
                reply, capacity,
                "{\"status\":\"ok\",\"dry_run\":true,\"action\":\"%s\",\"request\":\"3E%02X\","
                "\"suppress_positive_response\":%s,\"count\":%ld,\"interval_ms\":%ld,\"timeout_ms\":%ld}\n",
                act.c_str(), sub, supp, count, interval, timeout);
        else
            zmcli_reply_printf(reply, capacity,
                               "DRY-RUN: TesterPresent %s 3E %02X, count=%ld, interval=%ldms, timeout=%ldms\n",
                               act.c_str(), sub, count, interval, timeout);
        return;
    }
    // One config serves both the background job and every exchange of a `send` series. Its channel
    // is the resolved slot.
    DaemonTesterPresentConfig cfg{};
    cfg.channel = slot;
    cfg.request_id = e.request_id;
    cfg.response_id = e.response_id;
    cfg.isotp_flags = e.fd ? 1u : 0u;
    cfg.fd = e.fd ? 1 : 0;
    cfg.padding = e.padding ? 1 : 0;
    cfg.padding_value = e.padding_value;
    cfg.interval_ms = static_cast<int32_t>(interval);
    cfg.timeout_ms = static_cast<int32_t>(timeout);
    cfg.suppress_positive = suppress ? 1 : 0;
    // The status check and the start share one lock hold. A -1 from the start also reports the job
    // as already running.
    if (act == "start") {
        int rc;
        {
            CommandLock lock(locked);
            DaemonTesterPresentStatus st{};
            daemon_tester_present_get_status(&st);
            if (st.active || st.running) {
                zmcli_reply_printf(reply, capacity,
                                   "ERROR: TesterPresent background task is already running; stop it first\n");
                return;
            }
            rc = daemon_tester_present_start(cfg);
        }
        if (rc == -1) {
            zmcli_reply_printf(reply, capacity,
                               "ERROR: TesterPresent background task is already running; stop it first\n");
            return;
        }
        if (rc != 0) {
            zmcli_reply_printf(reply, capacity, "ERROR: failed to create TesterPresent thread\n");
            return;
        }
        if (json)
            zmcli_reply_printf(reply, capacity,
                               "{\"status\":\"ok\",\"state\":\"running\",\"active\":true,\"channel\":%d,"
                               "\"request\":\"3E%02X\",\"suppress_positive_response\":%s,\"interval_ms\":%ld,"
                               "\"timeout_ms\":%ld}\n",
                               slot, sub, supp, interval, timeout);
        else
            zmcli_reply_printf(reply, capacity, "OK: TesterPresent started on channel %d (3E %02X, interval=%ldms)\n",
                               slot, sub, interval);
        return;
    }
    // send: a series, each exchange on the slot as it is then; the client
    // hanging up ends it.
    long sent = 0, responses = 0;
    uint32_t last_status = 0;
    int32_t last_nrc = -1;
    bool failed = false, hung_up = false;
    for (long i = 0; i < count; i++) {
        DaemonTesterPresentTarget target;
        {
            CommandLock lock(locked);
            target = daemon_tester_present_target(slot);
        }
        bool s = false, positive = false;
        // A nonzero return ends the series. `sent` and `responses` still count what that exchange
        // managed.
        const int rc = daemon_tester_present_once(cfg, target, &s, &positive, &last_status, &last_nrc);
        sent += s ? 1 : 0;
        responses += positive ? 1 : 0;
        if (rc != 0) {
            failed = true;
            break;
        }
        // There is no pause after the last exchange.
        if (i + 1 == count) break;
        // The pause, in slices, watching for the client and the daemon.
        const int64_t end = pf::monotonic_ms() + interval;
        for (;;) {
            if ((hung_up = daemon_request_client_gone()) || daemon_stop_requested()) break;
            const int64_t left = end - pf::monotonic_ms();
            if (left <= 0) break;
            pf::sleep_ms(static_cast<int>(left < 20 ? left : 20));
        }
        // Either one ends the series as failed, with `ILLCLIENT` as the last status.
        if (hung_up || daemon_stop_requested()) {
            failed = true;
            last_status = ZM_ERROR_ILLCLIENT;
            break;
        }
    }
    if (hung_up) {
        std::fprintf(stderr, "daemon: uds present send ended after %ld/%ld sends: client hung up\n", sent, count);
        std::fflush(stderr);
    }
    if (failed) {
        if (json)
            zmcli_reply_printf(reply, capacity,
                               "{\"status\":\"error\",\"state\":\"failed\",\"sent\":%ld,\"responses\":%ld,"
                               "\"requested\":%ld,\"last_status\":\"0x%X\",\"last_nrc\":%d}\n",
                               sent, responses, count, last_status, last_nrc);
        else
            zmcli_reply_printf(
                reply, capacity,
                "ERROR: TesterPresent failed after %ld/%ld sends and %ld responses (status=0x%X, NRC=%d)\n", sent,
                count, responses, last_status, last_nrc);
        return;
    }
    if (json)
        zmcli_reply_printf(
            reply, capacity,
            "{\"status\":\"ok\",\"state\":\"completed\",\"sent\":%ld,\"responses\":%ld,\"requested\":%ld,"
            "\"request\":\"3E%02X\",\"suppress_positive_response\":%s,\"interval_ms\":%ld,"
            "\"timeout_ms\":%ld}\n",
            sent, responses, count, sub, supp, interval, timeout);
    else
        zmcli_reply_printf(reply, capacity, "OK: TesterPresent sent %ld/%ld, responses=%ld (3E %02X, interval=%ldms)\n",
                           sent, count, responses, sub, interval);
}

// Accepts both "--name=value" and "--name value"; a later occurrence overrides an earlier one. An
// unparsable value keeps the previous one. A negative result falls back, and values are capped at
// 2000000000. For example, "--timeout 70000" gives 70000.
int find_long(int argc, char** argv, const char* name, long fallback) {
    const std::size_t n = std::strlen(name);
    long v = fallback;
    for (int i = 0; i < argc; i++) {
        if (argv[i] == nullptr) continue;
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=')
            parse_decimal(argv[i] + n + 1, &v);
        else if (std::strcmp(argv[i], name) == 0 && i + 1 < argc && argv[i + 1] != nullptr)
            parse_decimal(argv[i + 1], &v);
    }
    return static_cast<int>(v < 0 ? fallback : v > 2000000000L ? 2000000000L : v);
}

} // namespace

// Returns a copy; callers get no reference into the shared session.
DaemonUdsSession daemon_uds_session() {
    return g_session;
}

// Puts back the default session, so commands need a new config or identifiers.
void daemon_uds_reset() {
    g_session = DaemonUdsSession{};
}

// Registers the same one-exchange body that `uds present send` calls, for the background job.
void daemon_uds_install() {
    daemon_set_tester_present_body(daemon_tester_present_once);
}

void daemon_uds_set_route_conflict(DaemonUdsRouteConflict check) {
    g_route_conflict = check;
}

// For `present stop` and `status`, the running job's channel, or -1 when none is running. For
// other `uds` commands, the session's slot, which may be -1.
int daemon_uds_default_slot(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[0] != "uds") return -1;
    if (args[1] == "present" && args.size() > 2 && (args[2] == "stop" || args[2] == "status")) {
        DaemonTesterPresentStatus st{};
        daemon_tester_present_get_status(&st);
        return st.active || st.running ? st.config.channel : -1;
    }
    return g_session.slot;
}

// False for an unknown or missing action, with `reply` left untouched so the caller can answer.
bool daemon_uds_command(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity) {
    const std::string act = args.size() > 1 ? args[1] : "";
    if (act == "config")
        uds_config(args, locked, reply, capacity);
    else if (act == "request")
        uds_request(args, locked, reply, capacity);
    else if (act == "present")
        uds_present(args, locked, reply, capacity);
    else if (act == "unlock")
        uds_unlock(args, locked, reply, capacity);
    else if (act == "dtc")
        uds_dtc(args, locked, reply, capacity);
    else
        return false;
    return true;
}

// The outputs are reset first. The result is 0 when the request went out and either the positive
// answer was suppressed or 7E 00 came back, and -1 otherwise, with the reason in `*status`.
int daemon_tester_present_once(const DaemonTesterPresentConfig& config, const DaemonTesterPresentTarget& target,
                               bool* sent, bool* positive, uint32_t* status, int32_t* nrc) {
    *sent = *positive = false;
    *status = ZM_ERROR_OK;
    *nrc = -1;
    // A target without a slot or a handle is refused before any lock is taken.
    if (target.slot < 0 || target.handle == nullptr) {
        *status = ZM_ERROR_ILLCLIENT;
        return -1;
    }
    Lease lease;
    lease.slot = target.slot;
    lease.handle = target.handle;
    lease.generation = target.generation;
    lease.keep_going = target.keep_going;
    // A series for a client ends when it hangs up; the job's thread has none.
    lease.client = target.keep_going == nullptr;
    Endpoint e;
    e.request_id = config.request_id;
    e.response_id = config.response_id;
    e.fd = config.fd != 0;
    e.padding = config.padding != 0;
    e.padding_value = config.padding_value;
    ZM_IsotpConfigTypeDef iso;
    setup(e, &iso);
    // 3E 00, or 3E 80 when the positive answer is suppressed.
    const uint8_t request[2] = {0x3E, static_cast<uint8_t>(config.suppress_positive ? 0x80 : 0x00)};
    // Waits behind any other exchange. When the lease stops during the wait, the result is
    // `ILLCLIENT` with nothing sent.
    ExchangeLock ex(lease);
    if (!ex.owned()) {
        *status = ZM_ERROR_ILLCLIENT;
        return -1;
    }
    // A local whose destructor closes the link on every return below.
    LeasedLink link;
    if (!link.start(lease, iso, "uds-tester-present")) {
        *status = ZM_ERROR_ILLOPERATION;
        return -1;
    }
    ZM_StatusTypeDef st = zmcli_isotp_link_send(&link.link, request, sizeof request, config.timeout_ms);
    *status = st;
    if (st != ZM_ERROR_OK) return -1;
    *sent = true;
    // With suppression no read is made; a sent request is success.
    if (config.suppress_positive) return 0;
    // A `kBuffer`-byte stack buffer for the single answer.
    uint8_t answer[kBuffer];
    std::size_t n = sizeof answer;
    // One read only: a response-pending answer is not waited past and counts as a failure.
    st = zmcli_isotp_link_receive(&link.link, answer, &n, config.timeout_ms);
    *status = st;
    if (st != ZM_ERROR_OK) return -1;
    // Only an answer starting 7E 00 counts as positive.
    if (n >= 2 && answer[0] == 0x7E && answer[1] == 0x00) {
        *positive = true;
        return 0;
    }
    // The NRC is taken only from a 7F 3E answer of at least 3 bytes; any other answer leaves it
    // -1.
    if (n >= 3 && answer[0] == 0x7F && answer[1] == 0x3E) *nrc = answer[2];
    return -1;
}

// 0 for anything other than the three exchange commands and `present send`.
long long daemon_uds_budget_ms(int argc, char** argv) {
    if (argc < 2 || argv == nullptr || argv[0] == nullptr || argv[1] == nullptr || std::strcmp(argv[0], "uds") != 0)
        return 0;
    const char* act = argv[1];
    if (std::strcmp(act, "request") == 0 || std::strcmp(act, "unlock") == 0 || std::strcmp(act, "dtc") == 0) {
        // The send, then reads for up to 30 s of response-pending answers
        // and one more read.
        const long long timeout = find_long(argc, argv, "--timeout", 5000);
        // With the default 5000 ms: 5000 + 30000 + 5000 + 10000 = 50000 ms.
        return timeout + kPendingWindowMs + timeout + kClientMarginMs;
    }
    if (std::strcmp(act, "present") == 0 && argc > 2 && argv[2] != nullptr && std::strcmp(argv[2], "send") == 0) {
        const long long count = find_long(argc, argv, "--count", 1);
        const long long interval = find_long(argc, argv, "--interval", 2000);
        const long long timeout = find_long(argc, argv, "--timeout", 1000);
        // A count below 1 counts as 1. For example, count 10, interval 2000 and timeout 1000 give
        // 10 * 3000 + 10000 = 40000 ms, capped at 2000000000.
        const long long total = (count < 1 ? 1 : count) * (interval + timeout) + kClientMarginMs;
        return total > 2000000000LL ? 2000000000LL : total;
    }
    return 0;
}
