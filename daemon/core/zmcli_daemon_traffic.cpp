/*
 * Runs the traffic commands (message send, message recv and isotp send, recv and ecu-sim) on
 * channels the daemon holds, outside the main command lock. Each command resolves its slot under
 * the command lock and takes a Lease: a copy of the handle and slot fields plus the slot's I/O
 * generation. It then releases the lock and works from that copy. Every device write happens under
 * the slot's I/O mutex and only while the lease's generation is still current. Long loops poll
 * stop_reason, which sends stream keepalives and ends the command when the daemon stops, the
 * channel closes or the client hangs up. Per-request client and stream state is thread_local and
 * is set by daemon_set_request_client and daemon_set_request_stream before a command runs.
 */
#include "daemon/core/zmcli_daemon_traffic.h"

#include "commands/bus/zmcli_frame_args.h"
#include "commands/bus/zmcli_lin.h"
#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "base/zmcli_text.h"
#include "daemon/core/zmcli_daemon_shared.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "commands/diag/zmcli_isotp.h"
#include "platform/clock.h"
#include "platform/socket.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

namespace pf = zm::platform;

// ---- slot leases ------------------------------------------------------------

std::atomic<int> g_traffic_active{0};
// Raised by daemon_traffic_stop_all and cleared by daemon_traffic_reset. Commands on other threads
// poll it, which is why it is atomic. The counter above is raised and lowered only by
// ActiveTraffic and is read by daemon_traffic_active.
std::atomic<bool> g_traffic_stop{false};
// The DBC cache is not meant for several threads at once.
std::mutex g_dbc_lock;

// Per request thread: the client connection, or -1 for none. daemon_request_client_gone limits its
// socket probe to one every 50 ms using t_client_checked_ms. t_client_gone stays true for the rest
// of the request once set.
thread_local int t_client_fd = -1;
thread_local int64_t t_client_checked_ms = 0;
thread_local bool t_client_gone = false;

// What a traffic command works with once the command lock is released: the
// handle stays valid while the generation it was taken under is current.
struct Lease {
    // -1 marks a lease never taken, and lease_valid refuses such a lease.
    int slot = -1;
    // A snapshot of daemon_slot_io_generation at take time. When the slot's current generation
    // differs, lease_valid fails and the handle below is not used.
    uint64_t generation = 0;
    ZM_ChannelHandle handle = nullptr;
    ZM_NotificationHandle notification = nullptr;
    uint8_t bus = 0;
    uint32_t mode = 0;
    // A copy of the channel info; send_can reads its capability bits to tell the frame builder
    // whether the channel supports CAN FD.
    ZM_ChannelInfoTypeDef info{};
};

// Callers hold the command lock and pass a slot from choose_slot that is already known to be open.
// The index is not range-checked here.
Lease take_lease(int slot) {
    const DaemonSlot& s = daemon_slots()[slot];
    Lease l;
    l.slot = slot;
    l.generation = daemon_slot_io_generation(slot);
    l.handle = s.handle;
    l.notification = s.notification;
    l.bus = s.bus;
    l.mode = s.mode;
    l.info = s.info;
    return l;
}

// Read without the command lock, so writers recheck it under the slot's I/O mutex just before they
// use the handle.
bool lease_valid(const Lease& l) {
    return l.slot >= 0 && daemon_slot_io_generation(l.slot) == l.generation;
}

// Holds the command lock unless the caller already does.
class CommandLock {
public:
    // With held true the caller already owns the lock, so nothing is taken or given back.
    // Otherwise the lock is held from construction to the end of the enclosing scope. Callers
    // close that scope before any long traffic.
    explicit CommandLock(bool held) : take_(!held) {
        if (take_) zmcli_daemon_command_lock();
    }
    ~CommandLock() {
        if (take_) zmcli_daemon_command_unlock();
    }
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;

private:
    bool take_;
};

// A traffic command in flight, for the daemon's way out.
struct ActiveTraffic {
    // Counts the command as in flight on every return path, because the destructor runs however
    // the function ends.
    ActiveTraffic() { g_traffic_active++; }
    ~ActiveTraffic() { g_traffic_active--; }
};

// ---- streamed replies ---------------------------------------------------------
//
// A client that asked for it (a structured request with "stream":1) gets a
// long command's output as it comes, on the connection of its request,
// before the final reply. Lines beginning with the unit separator (0x1F) are
// for the client itself: "\x1f." a keepalive while the command runs,
// "\x1f2<text>" a line for its standard error, "\x1fx<n>" its exit status.

thread_local bool t_stream = false;
// The time of the last successful stream write; a keepalive goes out only when 2000 ms have passed
// since then.
thread_local int64_t t_keepalive_ms = 0;
constexpr int64_t kKeepaliveMs = 2000;
// One deadline for a whole stream_out call, not for each partial write.
constexpr int kStreamSendMs = 10000;

// The client reads the stream (a client that half-closed its connection to
// end the command still reads the final reply).
bool stream_active() { return t_stream && t_client_fd >= 0; }

// Writes to the client now; a client that does not read within the bound is
// taken as gone (the command then ends as it does when the client hangs up).
bool stream_out(const std::string& text) {
    // Returns false when not streaming or when the text is empty, so callers such as
    // stream_error_line fall back to the daemon log.
    if (!stream_active() || text.empty()) return false;
    const int64_t end = pf::monotonic_ms() + kStreamSendMs;
    std::size_t sent = 0;
    while (sent < text.size()) {
        const int64_t left = end - pf::monotonic_ms();
        // Anything but 1 from wait_writable, or a spent deadline, marks the client as gone. Later
        // stop_reason calls then end the command as if the client had hung up.
        if (left <= 0 || pf::wait_writable(t_client_fd, static_cast<int>(left)) != 1) {
            t_client_gone = true;
            return false;
        }
        const long n = pf::send_some(t_client_fd, text.data() + sent, text.size() - sent);
        // Partial sends advance the offset. A zero return, EAGAIN or EINTR loops back to wait
        // again until the deadline.
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            t_client_gone = true;
            return false;
        }
    }
    // Any delivered text counts as activity, so it delays the next keepalive.
    t_keepalive_ms = pf::monotonic_ms();
    return true;
}

// For example "timeout" becomes the unit separator, '2', "timeout" and a newline; the client shows
// that line on its standard error.
std::string stream_error_text(const std::string& line) { return "\x1f" "2" + line + "\n"; }

// A line for the client's standard error (the daemon log when not streamed).
void stream_error_line(const std::string& line) {
    // Uses the daemon log when the request is not streamed or the write did not get through.
    if (!stream_out(stream_error_text(line))) {
        std::fprintf(stderr, "Daemon: %s\n", line.c_str());
        std::fflush(stderr);
    }
}

void stream_keepalive() {
    // Cheap enough to call on every loop pass, because it writes only after the interval has run
    // out.
    if (stream_active() && pf::monotonic_ms() - t_keepalive_ms >= kKeepaliveMs) stream_out("\x1f.\n");
}

// Why a long command should end before its own limit, or null.
const char* stop_reason(const Lease& l) {
    // The checks run in this order: stop flag, lease, client. Callers compare the returned texts
    // with strcmp ("channel closed", "client hung up"), so those strings must stay as they are.
    stream_keepalive();
    if (g_traffic_stop.load()) return "daemon stopping";
    if (!lease_valid(l)) return "channel closed";
    if (daemon_request_client_gone()) return "client hung up";
    return nullptr;
}

// Sleeps ms in short slices, returning early (false) when the command should end.
bool traffic_sleep(const Lease& l, long ms) {
    // Sleeps in slices of at most 20 ms and checks stop_reason before each one. For example, ms 50
    // sleeps 20, 20 and 10 ms and returns true. A stop seen between slices returns false at once.
    const int64_t end = pf::monotonic_ms() + ms;
    for (;;) {
        if (stop_reason(l) != nullptr) return false;
        const int64_t left = end - pf::monotonic_ms();
        if (left <= 0) return true;
        pf::sleep_ms(static_cast<int>(left < 20 ? left : 20));
    }
}

// Slot of a traffic command (command lock held): the selector's slot when
// it is open, else the first open slot whose port is that number. -1 when
// none; *number is what the selector gave (for the replies).
int choose_slot(const char* channel, int* number) {
    // A null selector gives -1, which is never a slot index. An empty selector means slot 0. For
    // example, a selector resolving to 2 while slot 2 is closed picks the first open slot whose
    // port is 2.
    int n = channel == nullptr ? -1 : channel[0] == '\0' ? 0 : daemon_resolve_ch(channel);
    *number = n;
    const DaemonSlot* slots = daemon_slots();
    if (n >= 0 && n < ZMCLI_DAEMON_SLOTS && slots[n].open) return n;
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
        if (slots[i].open && static_cast<int>(slots[i].info.port) == n) return i;
    return -1;
}

// A traffic command's channel that the daemon does not hold: named as the
// user wrote it (an empty selector stands for slot 0).
void reply_not_open(const char* selector, char* reply, std::size_t capacity) {
    // A null selector means no --channel word was given; an empty one is named as "0".
    if (selector == nullptr)
        zmcli_reply_printf(reply, capacity, "ERROR: --channel is required\n");
    else
        daemon_not_open_error(*selector ? selector : "0", reply, capacity);
}

// Returns the text after the prefix as a pointer into arg, so it lives only as long as arg. For
// example, "--count=5" with "--count=" gives "5". A word without the prefix gives null.
const char* option_value(const std::string& arg, const char* name) {
    const std::size_t len = std::strlen(name);
    return arg.compare(0, len, name) == 0 ? arg.c_str() + len : nullptr;
}

// ---- message send -----------------------------------------------------------

// The words of `message send` as given (pointers into the arguments).
struct SendWords {
    // Each field points into the argument strings; a null field means the option was absent.
    const char* channel = nullptr;
    const char* message = nullptr;
    const char* flags = nullptr;
    const char* data = nullptr;
    const char* timeout = nullptr;
    const char* count = nullptr;
    const char* cycle = nullptr;
    const char* type = nullptr;
    const char* dlc = nullptr;
    const char* checksum = nullptr;
    const char* database = nullptr;
    std::vector<const char*> signals;
    bool bus_option = false;
    bool lin_word = false;
    bool json = false;
};

// Starts after the first two words. A later option of the same name overwrites an earlier one,
// --signal words accumulate, and unknown words are ignored. --id is read as --message and --dbc as
// --database.
SendWords read_send_args(const std::vector<std::string>& args) {
    SendWords r;
    for (std::size_t i = 2; i < args.size(); i++) {
        const std::string& a = args[i];
        const char* v;
        if ((v = option_value(a, "--channel="))) r.channel = v;
        else if ((v = option_value(a, "--message=")) || (v = option_value(a, "--id="))) r.message = v;
        else if ((v = option_value(a, "--flags="))) r.flags = v;
        else if ((v = option_value(a, "--data="))) r.data = v;
        else if ((v = option_value(a, "--timeout="))) r.timeout = v;
        else if ((v = option_value(a, "--count="))) r.count = v;
        else if ((v = option_value(a, "--cycle="))) r.cycle = v;
        else if ((v = option_value(a, "--type="))) r.type = v;
        else if ((v = option_value(a, "--dlc="))) r.dlc = v;
        else if ((v = option_value(a, "--checksum="))) r.checksum = v;
        else if ((v = option_value(a, "--bus="))) r.bus_option = true;
        else if ((v = option_value(a, "--database=")) || (v = option_value(a, "--dbc="))) r.database = v;
        else if ((v = option_value(a, "--signal="))) r.signals.push_back(v);
        else if (a == "--master-read" || a == "--sync-break" || a == "--request") r.lin_word = true;
        else if (a == "--format=json") r.json = true;
    }
    return r;
}

// Turns an absent optional text into null for the C-style frame helpers. The pointer is only valid
// while the optional lives.
const char* text_or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The frame a request names once its checks passed.
struct SendFrame {
    // Room for the largest frame; length counts the bytes actually used.
    uint8_t payload[64] = {};
    int length = 0;
    bool id_given = false;
    uint32_t id = 0;
    uint32_t encoder_flags = 0;
    // Set only when the frame came from signal encoding; it tells send_can to hand the encoder's
    // flags to the frame builder.
    bool have_encoder_flags = false;
};

// Checks the request and fills the frame without any device access, which is why
// daemon_message_send_check can reuse it. Signal values with a message name are encoded through
// the DBC. Otherwise the raw payload and identifier are taken as given. Both paths then check that
// the DLC covers the length and that the timeout and cycle fit. Returns 0, or -1 with the reason
// in why.
int prepare_send(const DaemonMessageSendRequest& q, SendFrame* f, std::string* why) {
    if (!q.signal_names.empty() && q.message) {
        uint32_t enc_id = 0;
        // Held only for the encode, so concurrent sends serialise on the DBC cache and on nothing
        // else.
        std::lock_guard<std::mutex> dbc(g_dbc_lock);
        if (zmcli_frame_encode_signals(q.message->c_str(), text_or_null(q.database), q.signal_names,
                                       q.signal_values, f->payload, &f->length, &enc_id, &f->encoder_flags,
                                       why) != 0)
            return -1;
        f->id_given = true;
        f->id = enc_id;
        f->have_encoder_flags = true;
    } else {
        // The command's words were read within these bounds already; the
        // texts are the ones it gives for the same values.
        if (q.payload.size() > 64)
            return zmcli_fail(why, "--data has %zu bytes; a frame carries at most 64", q.payload.size());
        // 0x1FFFFFFF is the largest 29-bit identifier.
        if (q.id_given && q.id > 0x1FFFFFFFu) return zmcli_fail(why, "Invalid message ID: 0x%X", q.id);
        if (!q.payload.empty()) std::memcpy(f->payload, q.payload.data(), q.payload.size());
        f->length = static_cast<int>(q.payload.size());
        f->id_given = q.id_given;
        f->id = q.id;
    }
    // An explicit DLC must cover the payload length, whichever path produced the payload.
    if (q.dlc_given && zmcli_frame_check_dlc_covers(q.dlc, f->length, why) != 0) return -1;
    if (zmcli_frame_check_time("timeout", q.timeout_ms, why) != 0 ||
        zmcli_frame_check_time("cycle", q.cycle_ms, why) != 0)
        return -1;
    return 0;
}

// The refusal category is kept only with the Refused outcome and cleared for every other outcome.
// Returns -1 so callers can return its value directly.
int refuse_send(DaemonMessageSendResult* r, DaemonSendOutcome outcome, std::string why,
                DaemonSendRefusal refusal = DaemonSendRefusal::None) {
    r->outcome = outcome;
    r->refusal = outcome == DaemonSendOutcome::Refused ? refusal : DaemonSendRefusal::None;
    r->error = std::move(why);
    return -1;
}

// What reply_not_open says, as a result's text.
std::string not_open_text(const std::optional<std::string>& selector) {
    // The buffer leaves room for the selector to appear in the text. The "ERROR: " prefix and
    // trailing newlines are stripped so the text matches the result's error convention, and the
    // reply formatter adds them back.
    if (!selector) return "--channel is required";
    std::vector<char> text(2 * selector->size() + 256);
    daemon_not_open_error(selector->empty() ? "0" : selector->c_str(), text.data(), text.size());
    std::string s = text.data();
    if (s.compare(0, 7, "ERROR: ") == 0) s.erase(0, 7);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Builds the message once and writes it count times, checking stop_reason before each write and
// sleeping the cycle between writes. r->id is set by the caller beforehand: the given identifier,
// or 0x123 when none was given.
int send_can(const DaemonMessageSendRequest& q, const SendFrame& f, const Lease& lease, DaemonMessageSendResult* r) {
    const long count = q.count;
    ZMCLI_CanFrameRequest req{};
    req.id = r->id;
    req.payload = f.payload;
    req.length = f.length;
    req.type = text_or_null(q.type);
    req.flags = text_or_null(q.flags);
    req.encoder_flags = f.encoder_flags;
    req.have_encoder_flags = f.have_encoder_flags;
    req.dlc_given = q.dlc_given;
    req.dlc = q.dlc;
    // No payload and no DLC: eight zero bytes.
    if (!q.dlc_given && f.length == 0) {
        req.dlc_given = true;
        req.dlc = 8;
    }
    // Taken from the lease's copy of the channel info, with no device access.
    req.channel_fd = (lease.info.cap & ZM_CAP_CANFD) != 0;
    req.channel = q.channel ? q.channel->c_str() : "";
    ZM_CanMessageTypeDef msg;
    std::string why;
    // A frame the builder rejects is refused with the CanFrame category, and nothing is written.
    if (zmcli_can_frame_build(req, &msg, &why) != 0)
        return refuse_send(r, DaemonSendOutcome::Refused, why, DaemonSendRefusal::CanFrame);
    // The transmit event this write waits for is also delivered to the
    // receive path, as it is when nobody waits: the broker's readers (logs,
    // captures, history) see the daemon's own frames either way.
    msg.ctrl.value |= ZM_CAN_CTRL_ECHO_RX;
    int sent = 0;
    for (long i = 0; i < count; i++) {
        ZM_StatusTypeDef st;
        const char* why_stop = stop_reason(lease);
        // A "channel closed" stop is not handled here. It falls through to the write, where the
        // lease check yields ZM_ERROR_ILLCLIENT and so the WriteFailed outcome.
        if (why_stop != nullptr && std::strcmp(why_stop, "channel closed") != 0) {
            std::fprintf(stderr, "Daemon: message send on slot %d stopped after %d/%ld frame(s): %s\n", lease.slot,
                         sent, count, why_stop);
            std::fflush(stderr);
            r->sent = sent;
            // Only a daemon stop reaches this Stopped outcome; a client hang-up becomes
            // Interrupted below.
            if (std::strcmp(why_stop, "client hung up") != 0) {
                std::string text;
                zmcli_appendf(text, "send stopped after %d/%ld message(s): %s", sent, count, why_stop);
                return refuse_send(r, DaemonSendOutcome::Stopped, text);
            }
            // The client ended the series (Ctrl+C half-closes its connection):
            // it gets the count sent, as the standalone command prints it.
            std::string text;
            zmcli_appendf(text, "Sent %d/%ld message(s), 0 error(s), interrupted", sent, count);
            return refuse_send(r, DaemonSendOutcome::Interrupted, text);
        }
        {
            // One frame at a time under the slot's own lock: a close waits
            // for this write and no more.
            std::lock_guard<std::mutex> io(daemon_slot_io_mutex(lease.slot));
            // The generation is checked again under the I/O mutex, right before the write. A lease
            // that went void since stop_reason therefore returns ZM_ERROR_ILLCLIENT without
            // touching the handle.
            st = lease_valid(lease)
                     ? ZM_WriteCanMessage(lease.handle, &msg, 0, static_cast<int32_t>(q.timeout_ms), nullptr)
                     : ZM_ERROR_ILLCLIENT;
        }
        if (st != ZM_ERROR_OK) {
            r->sent = sent;
            r->zmapi_status = st;
            std::string text;
            // i + 1 is the number of the failing frame. For example, a failure on the third of ten
            // writes reports "(3/10)" with sent 2.
            zmcli_appendf(text, "send failed (%ld/%ld): %s", i + 1, count, zmcli_status_to_string(st));
            return refuse_send(r, DaemonSendOutcome::WriteFailed, text);
        }
        sent++;
        // There is no sleep after the last frame. A sleep cut short is not acted on here; the next
        // pass's stop_reason ends the loop.
        if (q.cycle_ms > 0 && i + 1 < count) traffic_sleep(lease, q.cycle_ms);
    }
    r->sent = sent;
    r->outcome = DaemonSendOutcome::Sent;
    return 0;
}

// The data shown is capped at 8 bytes even when the DLC nibble says more. The error count comes
// from bits 1 to 6 of err and sync_break from bit 7. For example, err 0x86 gives errors 3 and
// sync_break true.
void append_lin_entry_json(std::string& out, const ZMCLI_LinResult& r) {
    zmcli_appendf(out, "{\"outcome\":\"%s\"", zmcli_lin_outcome_name(r.outcome));
    if (r.has_frame) {
        const ZM_LinMessageTypeDef& m = r.frame.payload.lin;
        const unsigned dlc = m.ctrl & 0x0Fu;
        zmcli_appendf(out, ",\"id\":\"0x%02X\",\"dlc\":%u,\"data\":\"", m.id, dlc);
        zmcli_append_hex(out, m.data, dlc > 8 ? 8 : static_cast<int>(dlc), nullptr);
        zmcli_appendf(out,
                "\",\"checksum_type\":\"%s\",\"checksum\":\"0x%02X\",\"errors\":%u,\"sync_break\":%s,"
                "\"timestamp_us\":%u}",
                (m.ctrl & ZM_LIN_CTRL_ENHANCED) ? "enhanced" : "classic", m.checksum, (m.err >> 1) & 0x3Fu,
                (m.err & 0x80) ? "true" : "false", r.frame.timestamp);
    } else if (r.status != 0) {
        zmcli_appendf(out, ",\"zmapi_status\":%u}", r.status);
    } else {
        out += '}';
    }
}

// Checks the request in a fixed order, each check with its own text and refusal category, before
// any exchange. Then it runs count exchanges one at a time under the slot's I/O mutex. Reads
// collect one result per exchange through a broker cursor.
int send_lin(const DaemonMessageSendRequest& q, const SendFrame& f, const Lease& lease, DaemonMessageSendResult* r) {
    const DaemonSendOutcome refused = DaemonSendOutcome::Refused;
    using Why = DaemonSendRefusal;
    const long count = q.count;
    long dlc = q.dlc;
    long timeout = q.timeout_ms;
    const int length = f.length;
    int32_t op = 0;
    if (zmcli_parse_lin_operation(text_or_null(q.type), &op) != 0)
        return refuse_send(r, refused, "LIN --type must be master-write, master-read, or sync-break", Why::LinRequest);
    if (!f.id_given || f.id > 0x3F)
        return refuse_send(r, refused, "LIN --id must be in range 0x00..0x3F", Why::LinRequest);
    if (lease.mode != ZM_LIN_MODE_MASTER)
        return refuse_send(r, refused, "LIN message send requires a channel opened as master", Why::LinRequest);
    if (length > 0 && op != ZMCLI_LIN_OP_MASTER_WRITE)
        return refuse_send(r, refused, "master-read and sync-break cannot be combined with --data", Why::LinPayload);
    // dlc -1 means no --dlc was given, and count is allowed from 1 to 100000.
    if (count < 1 || count > 100000 || dlc < -1 || dlc > 8 || length > 8)
        return refuse_send(r, refused, "invalid LIN count, DLC, or payload length", Why::LinRequest);
    if (dlc > 0 && op == ZMCLI_LIN_OP_SYNC_BREAK)
        return refuse_send(r, refused, "sync-break is header-only; omit --dlc or use --dlc=0", Why::LinRequest);
    // With no DLC given, master-read asks for 8 bytes and the other operations use the payload
    // length; sync-break without data uses 0.
    if (dlc == -1) dlc = op == ZMCLI_LIN_OP_MASTER_READ ? 8 : length;
    // Operations that wait for a response get 500 ms when no timeout was given.
    if (op != ZMCLI_LIN_OP_MASTER_WRITE && timeout == 0) timeout = 500;
    uint8_t model = 0;
    if (zmcli_parse_lin_checksum(text_or_null(q.checksum), static_cast<uint8_t>(f.id), &model) != 0)
        return refuse_send(r, refused, "invalid LIN checksum type", Why::LinRequest);
    r->lin_operation = op;
    std::vector<ZMCLI_LinResult>& results = r->lin_results;
    ZMCLI_RxCursor cursor{};
    const bool reads = op != ZMCLI_LIN_OP_MASTER_WRITE;
    // Only reads keep results, one per exchange, allocated up front. A count near 100000 may fail
    // to allocate, and that is refused rather than thrown.
    if (reads) {
        try {
            results.assign(static_cast<std::size_t>(count), ZMCLI_LinResult{});
        } catch (const std::bad_alloc&) {
            return refuse_send(r, refused, "out of memory for LIN results", Why::OutOfMemory);
        }
        // The cursor is opened under the request's name before the first exchange.
        // daemon_lin_broker_receive reads the responses from it through this cursor.
        if (zmcli_rx_broker_cursor_open_named(lease.slot, 0, q.lin_cursor.c_str(), nullptr, &cursor) != 0) {
            results.clear();
            return refuse_send(r, refused, "LIN RX broker is not attached to the channel", Why::LinBroker);
        }
    }
    // One exchange at a time (header, response) under the slot's lock; the
    // cycle is slept between them with nothing held.
    ZMCLI_LinTransferStats& total = r->lin_totals;
    const char* stopped = nullptr;
    for (long i = 0; i < count; i++) {
        if ((stopped = stop_reason(lease)) != nullptr) break;
        ZMCLI_LinTransferStats one{};
        ZMCLI_LinResult scratch{};
        // Writes still need a result slot, so they get a local scratch entry that is discarded
        // after the exchange.
        one.results = reads ? &results[static_cast<std::size_t>(i)] : &scratch;
        one.result_capacity = 1;
        {
            std::lock_guard<std::mutex> io(daemon_slot_io_mutex(lease.slot));
            // The lease is checked under the I/O mutex so a closed channel's handle is never
            // passed to the transfer.
            if (!lease_valid(lease)) {
                stopped = "channel closed";
                break;
            }
            zmcli_lin_transfer_with_receiver(lease.handle, lease.notification, op, static_cast<uint8_t>(f.id),
                                             f.payload, static_cast<int>(dlc), model, 1, 0, static_cast<int>(timeout),
                                             &one, reads ? daemon_lin_broker_receive : nullptr,
                                             reads ? &cursor : nullptr);
        }
        total.sent += one.sent;
        total.completed += one.completed;
        total.received += one.received;
        total.unexpected += one.unexpected;
        total.errors += one.errors;
        if (reads) total.result_count++;
        // When the sleep ends early, the reason is fetched again so it can be reported.
        if (q.cycle_ms > 0 && i + 1 < count && !traffic_sleep(lease, q.cycle_ms)) {
            stopped = stop_reason(lease);
            break;
        }
    }
    // Closed on every path after a successful open, including after a stop.
    if (reads) zmcli_rx_broker_cursor_close(&cursor);
    if (stopped != nullptr) {
        std::fprintf(stderr, "Daemon: LIN send on slot %d stopped after %u exchange(s): %s\n", lease.slot, total.sent,
                     stopped);
        std::fflush(stderr);
        // A stop counts as an error, so the outcome is LinErrors and the return is -1 even when
        // every finished exchange succeeded.
        total.errors++;
        r->error = stopped;
    }
    r->sent = total.sent;
    r->outcome = total.errors == 0 ? DaemonSendOutcome::Sent : DaemonSendOutcome::LinErrors;
    return total.errors == 0 ? 0 : -1;
}

// Writes have no stored results, so their reply has a summary line and no entries. Reads list at
// most result_count entries, bounded by the vector's size.
void format_lin_reply(const DaemonMessageSendResult& r, bool json, std::string& out) {
    const ZMCLI_LinTransferStats& total = r.lin_totals;
    const bool ok = total.errors == 0;
    const char* opname = zmcli_lin_operation_name(r.lin_operation);
    const uint32_t entries =
        total.result_count < r.lin_results.size() ? total.result_count : static_cast<uint32_t>(r.lin_results.size());
    if (json) {
        zmcli_appendf(out,
                "{\"status\":\"%s\",\"bus\":\"lin\",\"operation\":\"%s\",\"channel\":%d,\"id\":\"0x%02X\",\"sent\":%u,"
                "\"completed\":%u,\"received\":%u,\"unexpected_responses\":%u,\"errors\":%u,\"results\":[",
                ok ? "ok" : "error", opname, r.channel, static_cast<unsigned>(r.id), total.sent, total.completed,
                total.received, total.unexpected, total.errors);
        // The size check runs before each entry, so the text stops growing once it passes the
        // bound, possibly by one entry.
        for (uint32_t i = 0; i < entries && out.size() <= 10485503; i++) {
            if (i) out += ',';
            append_lin_entry_json(out, r.lin_results[i]);
        }
        out += "]}\n";
        return;
    }
    zmcli_appendf(out,
            "%s: LIN %s channel=%d id=0x%02X sent=%u completed=%u received=%u unexpected_responses=%u errors=%u\n",
            ok ? "OK" : "ERROR", opname, r.channel, static_cast<unsigned>(r.id), total.sent, total.completed,
            total.received, total.unexpected, total.errors);
    // The same size bound as the JSON form: checked before each line, so the text can run one line
    // past it.
    for (uint32_t i = 0; i < entries && out.size() <= 10485631; i++) {
        const ZMCLI_LinResult& e = r.lin_results[i];
        out += zmcli_lin_outcome_name(e.outcome);
        out += ' ';
        if (e.has_frame) {
            const ZM_LinMessageTypeDef& m = e.frame.payload.lin;
            const unsigned n = m.ctrl & 0x0Fu;
            zmcli_appendf(out, "LIN 0x%02X [%u] ", m.id, n);
            zmcli_append_hex(out, m.data, n > 8 ? 8 : static_cast<int>(n), " ");
            zmcli_appendf(out, " checksum=%s errors=0x%02X\n", (m.ctrl & ZM_LIN_CTRL_ENHANCED) ? "enhanced" : "classic",
                    (m.err >> 1) & 0x3Fu);
        } else {
            out += '\n';
        }
    }
}

// ---- message recv -----------------------------------------------------------

void format_record(std::string& out, const ZMCLI_RxRecord& rec, int slot, int format) {
    // format 0 gives a text line, format 1 a JSON array element with "ch" and no newline, and
    // format 2 a JSONL line with "channel". Callers filter records to CAN and LIN, so anything
    // that is not CAN is read as LIN.
    const ZM_DataTypeDef& d = rec.data;
    const int kind = d.type & ZM_DATA_TYPE_MASK;
    if (kind == ZM_DATA_TYPE_CAN) {
        const ZM_CanMessageTypeDef& m = d.payload.can;
        const uint32_t ctrl = m.ctrl.value;
        const bool ide = ctrl & ZM_CAN_CTRL_IDE;
        const uint32_t id = ZM_CanIdDecode(m.id.value, ide);
        const int dlc = static_cast<int>(ctrl & 0x0F);
        // A remote frame has no data bytes; otherwise the byte count comes from ZM_DLC_LENGTHS
        // indexed by the DLC nibble.
        const int len = (ctrl & ZM_CAN_CTRL_RTR) ? 0 : ZM_DLC_LENGTHS[dlc];
        if (format == 0) {
            zmcli_appendf(out, "RX CH%d ID=0x%03X DLC=%d [", slot, id, dlc);
            for (int i = 0; i < len; i++) zmcli_appendf(out, "%02X ", m.payload[i]);
            out += "]\n";
        } else {
            zmcli_appendf(out, "{\"%s\":%d,\"id\":\"0x%03X\",\"dlc\":%d,\"ide\":%d,\"fdf\":%d,\"brs\":%d,\"rtr\":%d,\"ts\":%u,\"data\":\"",
                    format == 1 ? "ch" : "channel", slot, id, dlc, ide ? 1 : 0, (ctrl & ZM_CAN_CTRL_FDF) ? 1 : 0,
                    (ctrl & ZM_CAN_CTRL_BRS) ? 1 : 0, (ctrl & ZM_CAN_CTRL_RTR) ? 1 : 0, rec.timestamp);
            zmcli_append_hex(out, m.payload, len, nullptr);
            out += format == 1 ? "\"}" : "\"}\n";
        }
        return;
    }
    const ZM_LinMessageTypeDef& m = d.payload.lin;
    const unsigned dlc = m.ctrl & 0x0Fu;
    const int n = dlc > 8 ? 8 : static_cast<int>(dlc);
    // An echoed record is the channel's own transmission, shown as TX.
    const bool tx = (d.type & ZM_DATA_FLAG_ECHO) != 0;
    const char* model = (m.ctrl & ZM_LIN_CTRL_ENHANCED) ? "enhanced" : "classic";
    if (format == 0) {
        zmcli_appendf(out, "%s CH%d LIN 0x%02X DLC=%u [", tx ? "TX" : "RX", slot, m.id, dlc);
        zmcli_append_hex(out, m.data, n, " ");
        zmcli_appendf(out, "] checksum=%s errors=0x%02X\n", model, (m.err >> 1) & 0x3Fu);
    } else {
        zmcli_appendf(out,
                "{\"bus\":\"lin\",\"%s\":%d,\"direction\":\"%s\",\"id\":\"0x%02X\",\"dlc\":%u,\"checksum_type\":\"%s\","
                "\"checksum\":\"0x%02X\",\"errors\":%u,\"ts\":%u,\"data\":\"",
                format == 1 ? "ch" : "channel", slot, tx ? "tx" : "rx", m.id, dlc, model, m.checksum,
                (m.err >> 1) & 0x3Fu, rec.timestamp);
        zmcli_append_hex(out, m.data, n, nullptr);
        out += format == 1 ? "\"}" : "\"}\n";
    }
}

// Gives the value the recv filter compares: the LIN identifier, or the decoded CAN identifier with
// the IDE bit taken into account.
uint32_t record_ident(const ZMCLI_RxRecord& rec) {
    const ZM_DataTypeDef& d = rec.data;
    if ((d.type & ZM_DATA_TYPE_MASK) == ZM_DATA_TYPE_LIN) return d.payload.lin.id;
    return ZM_CanIdDecode(d.payload.can.id.value, (d.payload.can.ctrl.value & ZM_CAN_CTRL_IDE) != 0);
}

// Automatic base (0x hex, leading 0 octal, else decimal), whole text, 32 bits.
bool parse_auto_base(const char* text, uint32_t* out) {
    // Sign and space prefixes are refused up front because strtoull would accept them. For
    // example, "0x10" gives 16, "010" gives 8, and "8x" fails because of the trailing text.
    if (text == nullptr || text[0] == '\0' || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    // A value over 32 bits fails; it is not truncated.
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Selects the slots of a capture (command lock held): each item of the
// list, opened when it is not open yet; a slot named twice is read once.
// Channels a capture opened for itself (command lock): how many captures use
// each, and the I/O generation it was opened with. The last capture to end
// closes it, so no channel stays live on its bus on a capture's behalf.
int g_implicit_users[ZMCLI_DAEMON_SLOTS];
// A count above zero marks a channel a capture opened. The generation recorded at that open lets
// later calls tell the same open from a close and reopen in between.
uint64_t g_implicit_generation[ZMCLI_DAEMON_SLOTS];

// A capture that opened the slot starts the count at 1. A later capture on the same open adds a
// user. A capture that finds the slot reopened under a new generation zeroes the count, so
// captures never close it. Slots with a zero count stay at zero.
void take_implicit(int slot, bool opened_here) {
    if (opened_here) {
        g_implicit_users[slot] = 1;
        g_implicit_generation[slot] = daemon_slot_io_generation(slot);
    } else if (g_implicit_users[slot] > 0) {
        if (g_implicit_generation[slot] == daemon_slot_io_generation(slot))
            g_implicit_users[slot]++;
        else
            g_implicit_users[slot] = 0;  // closed and opened again since: not ours
    }
}

// At the end of a capture (command lock held).
void release_implicit(const std::vector<int>& slots) {
    for (int slot : slots) {
        // Only the release that brings the count to zero goes on to close the channel.
        if (g_implicit_users[slot] <= 0 || --g_implicit_users[slot] > 0) continue;
        // A channel reopened since, or already closed, is left alone.
        if (g_implicit_generation[slot] != daemon_slot_io_generation(slot) || !daemon_slots()[slot].open) continue;
        std::fprintf(stderr, "Daemon: closing slot %d, opened for a capture that ended\n", slot);
        std::fflush(stderr);
        daemon_close_channel(slot);
    }
}

// Without a list, every open slot is taken and nothing is opened. With a list (at most 255
// characters), each comma-separated item is resolved, and an item that is not an open slot is
// parsed as a channel spec and opened here. If an open fails, everything this call took is
// released, the list is cleared and an error is written into reply.
bool select_recv_slots(const char* list, std::vector<int>* slots, char* reply, std::size_t capacity) {
    const DaemonSlot* table = daemon_slots();
    if (list == nullptr) {
        for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
            if (table[i].open) slots->push_back(i);
        if (slots->empty()) {
            zmcli_reply_printf(reply, capacity, "ERROR: no channels open; open channels first or specify --channel\n");
            return false;
        }
        return true;
    }
    std::string all(list, strnlen(list, 255));
    std::size_t pos = 0;
    // pos may equal the size so that a trailing empty item is read. For example, "1," yields "1"
    // and then "", which means slot 0. The loop stops once ZMCLI_DAEMON_SLOTS slots are selected.
    while (pos <= all.size() && slots->size() < static_cast<std::size_t>(ZMCLI_DAEMON_SLOTS)) {
        std::size_t comma = all.find(',', pos);
        std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Past the last comma, pos is set beyond the end so the loop ends.
        pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
        item.erase(0, item.find_first_not_of(' '));
        int slot = item.empty() ? 0 : daemon_resolve_ch(item.c_str());
        bool opened_here = false;
        if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS || !table[slot].open) {
            ZMCLI_ChannelSpec spec{};
            // An item that is neither an open slot nor a parsable spec is skipped without an
            // error.
            if (zmcli_parse_channel_spec(item.c_str(), &spec) != 0) continue;
            ZM_ChannelInfoTypeDef entries[32];
            int32_t n = 32;
            const ZM_ChannelInfoTypeDef* e = nullptr;
            // Enumeration decides only the bus. A failed enumeration or unresolved entry falls
            // back to opening as CAN.
            if (ZM_Enumerate(entries, &n) == ZM_ERROR_OK) e = zmcli_resolve_channel(entries, n, &spec);
            int32_t bus = ZMCLI_BUS_CAN;
            if (e != nullptr && zmcli_bus_from_channel(e, nullptr, &bus) == 0 && bus == ZMCLI_BUS_LIN)
                daemon_open_lin_channel_spec(item.c_str(), "listen-only", nullptr, "off", nullptr, nullptr, nullptr);
            else
                daemon_open_channel_spec(item.c_str(), ZM_CAN_MODE_NORMAL, 500, 2000, 120);
            // The item is resolved again because only a slot that actually opened counts.
            slot = daemon_resolve_ch(item.c_str());
            if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS || !table[slot].open) {
                release_implicit(*slots);
                slots->clear();
                zmcli_reply_printf(reply, capacity,
                                   "ERROR: could not open channel %s in the daemon (its log says why; a device in "
                                   "use by another process cannot be opened)\n",
                                   item.c_str());
                return false;
            }
            opened_here = true;
        }
        bool seen = false;
        // A slot named twice is added once and counted as a user once.
        for (int s : *slots) seen |= s == slot;
        if (!seen) {
            slots->push_back(slot);
            take_implicit(slot, opened_here);
        }
    }
    if (slots->empty()) {
        zmcli_reply_printf(reply, capacity, "ERROR: no matching channels could be opened\n");
        return false;
    }
    return true;
}

// One byte of the reply buffer is kept back, and the JSON capture keeps its text 512 bytes under
// this limit.
constexpr std::size_t kReplyLimit = ZMCLI_DAEMON_BUFFER - 1;

} // namespace

// ---- shared pieces ----------------------------------------------------------

void daemon_set_request_client(int fd) {
    // Resets the thread's client state for a new request; a negative fd also turns streaming off.
    t_client_fd = fd;
    t_client_gone = false;
    t_client_checked_ms = 0;
    if (fd < 0) t_stream = false;
}

// Starting the timer now means a command that answers within 2000 ms sends no keepalive at all.
void daemon_set_request_stream(bool on) {
    t_stream = on;
    // The first keepalive after the usual interval: a command that answers
    // at once sends its reply whole.
    t_keepalive_ms = pf::monotonic_ms();
}

bool daemon_request_client_gone() {
    // A request without a connection is never taken as gone, and a gone client stays gone.
    if (t_client_fd < 0) return false;
    if (t_client_gone) return true;
    // A look every 50 ms is plenty; the capture loop may ask per frame.
    const int64_t now = pf::monotonic_ms();
    // Probes the socket at most once every 50 ms.
    if (now - t_client_checked_ms < 50) return false;
    t_client_checked_ms = now;
    // The request ended with its newline: anything readable now is the
    // client closing (end of stream or an error).
    if (pf::wait_readable(t_client_fd, 0) != 1) return false;
    char byte;
    const long got = pf::recv_some(t_client_fd, &byte, 1);
    // Zero bytes means end of stream. A byte that did arrive is consumed and does not mark the
    // client gone.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) t_client_gone = true;
    return t_client_gone;
}

// Zeroing the user count makes release_implicit skip the slot, so a channel a capture opened stays
// open after the capture ends.
void daemon_recv_keep_open(int slot) {
    if (slot >= 0 && slot < ZMCLI_DAEMON_SLOTS) g_implicit_users[slot] = 0;
}

int daemon_traffic_active() { return g_traffic_active.load(); }
// Sets the stop flag that running commands poll; commands already finished are unaffected.
void daemon_traffic_stop_all() { g_traffic_stop.store(true); }
// Clears the flag so new commands can run after a stop.
void daemon_traffic_reset() { g_traffic_stop.store(false); }

// Receive callback for LIN transfers. It waits at most 50 ms per call, with a negative remaining
// time read as 0; for example, 120 ms remaining waits 50. It returns 1 with a record, 0 to keep
// waiting, and -1 with ZM_ERROR_ILLCLIENT when the cursor can no longer be read.
int daemon_lin_broker_receive(void* context, ZM_DataTypeDef* rec, int32_t remaining_ms, uint32_t* status) {
    auto* cursor = static_cast<ZMCLI_RxCursor*>(context);
    ZMCLI_RxRecord r;
    const int wait = remaining_ms < 0 ? 0 : (remaining_ms > 50 ? 50 : remaining_ms);
    const int got = zmcli_rx_broker_read(cursor, &r, wait);
    if (got == ZMCLI_RX_RECORD) {
        *rec = r.data;
        return 1;
    }
    // A gap or a new journal only moved the cursor: keep reading.
    if (got == ZMCLI_RX_TIMEOUT || got == ZMCLI_RX_GAP || got == ZMCLI_RX_EPOCH) return 0;
    if (status != nullptr) *status = ZM_ERROR_ILLCLIENT;
    return -1;
}

// Fills a tester-mode config with two CAN templates: index 0 for the request identifier and index
// 1 for the response identifier. A padding byte that was not given, or given as 0, becomes 0xCC.
void daemon_setup_isotp(ZM_IsotpConfigTypeDef* config, uint32_t request_id, uint32_t response_id, int fd,
                        int padding_given, uint8_t padding) {
    std::memset(config, 0, sizeof *config);
    config->version = 1;
    config->mode = ZM_ISOTP_MODE_TESTER;
    config->tester_timeout_a = 1000;
    config->tester_timeout_b = 5000;
    config->tester_timeout_c = 1000;
    config->ecu_timeout_a = 1000;
    config->ecu_timeout_b = 200;
    config->ecu_timeout_c = 1000;
    config->padding_enabled = 1;
    config->padding_byte = padding_given && padding != 0 ? padding : 0xCC;
    const uint32_t ids[2] = {request_id, response_id};
    for (int i = 0; i < 2; i++) {
        ZM_DataTypeDef& t = config->templates[i];
        t.type = ZM_DATA_TYPE_CAN;
        t.group = 7;
        t.dchn = 15;
        t.schn = 15;
        t.len = 72;
        // An identifier above 0x7FF does not fit 11 bits, so its template uses the extended
        // format.
        const bool ide = ids[i] > 0x7FF;
        t.payload.can.id.value = ZM_CanIdEncode(ids[i], ide);
        // The low nibble of ctrl is the DLC, here 8; FD adds bit-rate switching together with the
        // FD flag.
        t.payload.can.ctrl.value = 8 | (ide ? ZM_CAN_CTRL_IDE : 0) | (fd ? ZM_CAN_CTRL_BRS | ZM_CAN_CTRL_FDF : 0);
    }
}

// Closes the first count cursors, the ones opened so far.
void daemon_close_rx_cursors(ZMCLI_RxCursor* cursors, int count) {
    for (int i = 0; i < count; i++) zmcli_rx_broker_cursor_close(&cursors[i]);
}

// ---- message send -----------------------------------------------------------

int daemon_message_send_check(const DaemonMessageSendRequest& request, std::string* error) {
    // Runs prepare_send's checks alone, with no channel, lock or device access.
    SendFrame frame;
    return prepare_send(request, &frame, error);
}

// Checks the request before taking any lock. It then picks the slot and takes the lease under the
// command lock, releases it, and sends from the lease. A slot with no handle counts as not open.
// LIN sends use the identifier as given, and send_lin refuses a missing one. CAN defaults to
// 0x123.
int daemon_message_send(const DaemonMessageSendRequest& q, bool locked, DaemonMessageSendResult* result) {
    ActiveTraffic active;
    DaemonMessageSendResult& r = *result;
    r = DaemonMessageSendResult{};
    r.requested = q.count;
    SendFrame frame;
    std::string why;
    if (prepare_send(q, &frame, &why) != 0)
        return refuse_send(&r, DaemonSendOutcome::Refused, why, DaemonSendRefusal::Bounds);
    Lease lease;
    int number = -1;
    {
        CommandLock lock(locked);
        const int slot = choose_slot(text_or_null(q.channel), &number);
        if (slot < 0 || daemon_slots()[slot].handle == nullptr)
            return refuse_send(&r, DaemonSendOutcome::NotOpen, not_open_text(q.channel));
        lease = take_lease(slot);
    }
    r.channel = number;
    if (lease.bus == ZMCLI_BUS_LIN) {
        r.lin = true;
        r.id = frame.id;
        return send_lin(q, frame, lease, &r);
    }
    r.id = frame.id_given ? frame.id : 0x123;
    return send_can(q, frame, lease, &r);
}

// Cases that break out of the switch end in the "ERROR: " line with the result's text.
void daemon_message_send_reply(const DaemonMessageSendResult& r, bool json, std::string* out) {
    switch (r.outcome) {
    case DaemonSendOutcome::Sent:
    case DaemonSendOutcome::LinErrors:
        if (r.lin) {
            format_lin_reply(r, json, *out);
        } else if (json) {
            zmcli_appendf(*out, "{\"status\":\"ok\",\"sent\":%ld,\"errors\":0,\"channel\":%d,\"id\":\"0x%X\"}\n",
                          r.sent, r.channel, r.id);
        } else {
            zmcli_appendf(*out, "OK: sent %ld message(s)\n", r.sent);
        }
        return;
    case DaemonSendOutcome::WriteFailed:
        if (json) {
            zmcli_appendf(*out, "{\"status\":\"error\",\"error\":\"%s\",\"channel\":%d,\"id\":\"0x%X\",\"sent\":%ld}\n",
                          zmcli_status_to_string(r.zmapi_status), r.channel, r.id, r.sent);
            return;
        }
        break;
    case DaemonSendOutcome::Interrupted:
        if (json)
            zmcli_appendf(*out,
                          "{\"status\":\"error\",\"sent\":%ld,\"errors\":0,\"channel\":%d,\"id\":\"0x%X\","
                          "\"interrupted\":true}\n",
                          r.sent, r.channel, r.id);
        else if (stream_active())
            *out += stream_error_text(r.error) + "\x1fx1\n";
        else
            break;
        // An interrupted series reaches this return only as JSON or when streamed; the streamed
        // form sends the text as a standard-error line followed by exit status 1.
        return;
    case DaemonSendOutcome::Refused:
    case DaemonSendOutcome::NotOpen:
    case DaemonSendOutcome::Stopped:
        break;
    }
    *out += "ERROR: " + r.error + "\n";
}

// The words become a request (read and refused with the standalone
// command's texts, in its order), the core sends, the result becomes the reply.
void daemon_message_send_command(const std::vector<std::string>& args, bool json, bool locked, char* reply,
                                 std::size_t capacity) {
    (void)json;  // only "--format=json" itself selects the JSON reply
    // Refusals follow the order used here: signals, payload and identifier, then numbers, then the
    // words the daemon refuses.
    const SendWords w = read_send_args(args);
    std::string why;
    auto refuse = [&](const std::string& text) { zmcli_reply_printf(reply, capacity, "ERROR: %s\n", text.c_str()); };

    DaemonMessageSendRequest q;
    if (w.channel != nullptr) q.channel = w.channel;
    if (w.database != nullptr) q.database = w.database;
    if (w.type != nullptr) q.type = w.type;
    if (w.flags != nullptr) q.flags = w.flags;
    if (w.checksum != nullptr) q.checksum = w.checksum;
    // Signal words are parsed first, so a malformed --signal is the first refusal.
    if (zmcli_frame_parse_signals(w.signals, &q.signal_names, &q.signal_values, &why) != 0) return refuse(why);
    const bool encode = !q.signal_names.empty() && w.message != nullptr;
    // With signals and a message name, --data and the identifier parse are skipped and the frame
    // comes from the encoder.
    if (encode) {
        q.message = w.message;
    } else {
        uint8_t payload[64] = {};
        int length = 0;
        // An empty --data is the same as none.
        if (w.data != nullptr && w.data[0] != '\0' && zmcli_frame_parse_payload(w.data, payload, &length, &why) != 0)
            return refuse(why);
        q.payload.assign(payload, payload + length);
        if (w.message != nullptr) {
            if (zmcli_frame_parse_id(w.message, &q.id, &why) != 0) return refuse(why);
            q.id_given = true;
        }
    }
    q.dlc_given = w.dlc != nullptr;
    // Only the first number that fails to parse is reported.
    if ((w.dlc != nullptr && zmcli_frame_parse_decimal("dlc", w.dlc, &q.dlc, &why) != 0) ||
        (w.count != nullptr && zmcli_frame_parse_decimal("count", w.count, &q.count, &why) != 0) ||
        (w.cycle != nullptr && zmcli_frame_parse_decimal("cycle", w.cycle, &q.cycle_ms, &why) != 0) ||
        (w.timeout != nullptr && zmcli_frame_parse_decimal("timeout", w.timeout, &q.timeout_ms, &why) != 0)) {
        // The database answers before the numbers are read: its refusal
        // comes first, as it always did.
        if (encode) {
            DaemonMessageSendRequest signals_only;
            signals_only.message = q.message;
            signals_only.database = q.database;
            signals_only.signal_names = q.signal_names;
            signals_only.signal_values = q.signal_values;
            std::string first;
            if (daemon_message_send_check(signals_only, &first) != 0) return refuse(first);
        }
        return refuse(why);
    }
    // Words the daemon refuses, after every check of the values.
    if (w.bus_option || w.lin_word) {
        // The full request is checked first, so a bad value is reported before the unsupported
        // word.
        if (daemon_message_send_check(q, &why) != 0) return refuse(why);
        if (w.bus_option) return refuse("--bus is not supported; bus type is inferred from channel capability");
        return refuse("LIN operations use --type=master-write|master-read|sync-break");
    }

    DaemonMessageSendResult result;
    // The outcome travels in the result, so the return value is not needed here.
    daemon_message_send(q, locked, &result);
    std::string out;
    daemon_message_send_reply(result, w.json, &out);
    zmcli_reply_text(reply, capacity, out);
}

// ---- message recv -----------------------------------------------------------

void daemon_message_recv_command(const std::vector<std::string>& args, bool locked, char* reply,
                                 std::size_t capacity) {
    // Null texts mean the option was absent; later options of the same name overwrite earlier
    // ones.
    const char* list = nullptr;
    const char* id_text = nullptr;
    const char* mask_text = nullptr;
    const char* count_text = nullptr;
    const char* duration_text = nullptr;
    long count = 0, duration = 0;
    int format = 0;
    std::string why;
    for (std::size_t i = 2; i < args.size(); i++) {
        const std::string& a = args[i];
        const char* v;
        if ((v = option_value(a, "--channel="))) list = v;
        else if ((v = option_value(a, "--count="))) count_text = v;
        else if ((v = option_value(a, "--duration="))) duration_text = v;
        else if ((v = option_value(a, "--id="))) id_text = v;
        else if ((v = option_value(a, "--mask="))) mask_text = v;
        else if (a == "--format=json") format = 1;
        else if (a == "--format=jsonl") format = 2;
    }
    // Only the limit checks run here, before any channel is touched.
    if (zmcli_recv_parse_limits(count_text, duration_text, &count, &duration, &why) != 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: %s\n", why.c_str());
        return;
    }
    // The filter texts are refused as the standalone command refuses them:
    // a typo must not turn into "every frame with identifier 0".
    uint32_t filter_id = 0, mask = 0x7FF;
    if (id_text != nullptr && (!parse_auto_base(id_text, &filter_id) || filter_id > 0x1FFFFFFF)) {
        zmcli_reply_printf(reply, capacity, "ERROR: Invalid --id filter: %s (expected a CAN identifier up to 0x1FFFFFFF)\n",
                     id_text);
        return;
    }
    // The mask takes any 32-bit value; the range check applies only to --id.
    if (mask_text != nullptr && !parse_auto_base(mask_text, &mask)) {
        zmcli_reply_printf(reply, capacity, "ERROR: Invalid --mask value: %s\n", mask_text);
        return;
    }
    // A --mask without --id does not filter.
    const bool filter = id_text != nullptr;

    std::vector<int> slots;
    ZMCLI_RxCursor cursors[ZMCLI_DAEMON_SLOTS];
    // Each cursor's cumulative dropped count at the last gap, so each gap reports only the new
    // losses.
    uint64_t seen_dropped[ZMCLI_DAEMON_SLOTS] = {};
    int ncur = 0;
    {
        // The slot table is the main loop's: resolve, open and attach the
        // cursors under the command lock, then capture without it.
        CommandLock lock(locked);
        // On failure select_recv_slots has already written the reply and released what it took.
        if (!select_recv_slots(list, &slots, reply, capacity)) return;
        for (int slot : slots) {
            // A failed attach closes the cursors opened so far and releases the capture's slots
            // before replying.
            if (zmcli_rx_broker_cursor_open_named(slot, 0, "cli-recv", nullptr, &cursors[ncur]) != 0) {
                daemon_close_rx_cursors(cursors, ncur);
                release_implicit(slots);
                zmcli_reply_printf(reply, capacity, "ERROR: RX broker is not attached to channel slot %d\n", slot);
                return;
            }
            ncur++;
        }
    }
    const int nslots = ncur;
    // With neither a count nor a duration, the capture runs for 10 seconds.
    if (count == 0 && duration == 0) duration = 10;
    std::string out;
    if (format == 1) out = "{\"messages\":[";
    bool too_big = false;
    long received = 0;
    uint64_t gaps = 0, dropped_total = 0;
    unsigned round = 0;
    const int64_t start = pf::monotonic_ms();
    const std::size_t text_limit = 10485503;
    bool stream_changed = false;
    const char* ended = nullptr;
    while (true) {
        // A negative count ends the loop before any read.
        if (count < 0 || (count > 0 && received >= count)) break;
        // Whole seconds by integer division: a duration of 1 ends once 1000 ms have passed.
        if (duration > 0 && (pf::monotonic_ms() - start) / 1000 >= duration) break;
        // The text format is bounded here; the JSON formats are bounded per record below.
        if (too_big || (format == 0 && out.size() > text_limit)) break;
        // Nobody to deliver to: a capture without an end of its own must not
        // pin a receive worker.
        stream_keepalive();
        if (daemon_request_client_gone()) {
            ended = "client hung up";
            break;
        }
        if (g_traffic_stop.load()) {
            ended = "daemon stopping";
            break;
        }
        ZMCLI_RxRecord rec;
        int got = 0, which = -1;
        // Each cursor is polled without waiting, and the first one with something wins. which ends
        // on the cursor that answered.
        for (int i = 0; i < ncur && got == 0; i++) {
            got = zmcli_rx_broker_read(&cursors[i], &rec, 0);
            which = i;
        }
        // When nothing is ready, the loop waits up to 50 ms on one cursor, taking them in turn so
        // every slot gets the wait.
        if (got == 0) {
            which = static_cast<int>(round++ % static_cast<unsigned>(ncur));
            got = zmcli_rx_broker_read(&cursors[which], &rec, 50);
        }
        if (got == ZMCLI_RX_TIMEOUT) continue;
        if (got == ZMCLI_RX_GAP) {
            // dropped on a cursor is cumulative. For example, 10 at one gap and 25 at the next
            // reports 15 for the second.
            const uint64_t d = cursors[which].dropped - seen_dropped[which];
            seen_dropped[which] = cursors[which].dropped;
            gaps++;
            dropped_total += d;
            if (format == 2)
                zmcli_appendf(out, "{\"status\":\"error\",\"event\":\"gap\",\"channel\":%d,\"dropped\":%llu}\n",
                        slots[static_cast<std::size_t>(which)], static_cast<unsigned long long>(d));
            continue;
        }
        // Any other read result ends the capture.
        if (got != ZMCLI_RX_RECORD) {
            // A stop closes the slots right after raising the flag: a row
            // detached under a stopping daemon is the stop, not a change.
            if (g_traffic_stop.load())
                ended = "daemon stopping";
            else
                stream_changed = true;
            break;
        }
        const int kind = rec.data.type & ZM_DATA_TYPE_MASK;
        // Records other than CAN and LIN frames are skipped without being counted.
        if (kind != ZM_DATA_TYPE_CAN && kind != ZM_DATA_TYPE_LIN) continue;
        if (filter && ((record_ident(rec) ^ filter_id) & mask) != 0) continue;
        const std::size_t before = out.size();
        // Array format: a comma goes before every element but the first.
        if (format == 1 && received > 0) out += ',';
        format_record(out, rec, slots[static_cast<std::size_t>(which)], format);
        // A record that brings a JSON reply within 512 bytes of the limit is taken back out. The
        // capture then ends with the too-big error.
        if (format != 0 && out.size() > kReplyLimit - 512) {
            out.resize(before);
            too_big = true;
            break;
        }
        received++;
        // Lines go to a streaming client as they come: a capture that ends
        // in an error keeps what it received.
        if (format != 1 && stream_out(out)) out.clear();
    }
    // Closed before the command lock is taken.
    daemon_close_rx_cursors(cursors, ncur);
    // A selected channel whose device went away is named in the error.
    int lost = -1;
    {
        CommandLock lock(locked);
        // Only the first selected slot whose device was lost is named.
        for (int slot : slots)
            if (lost < 0 && daemon_slots()[slot].lost) lost = slot;
        // Runs under the command lock because it may close channels, which changes the slot table.
        release_implicit(slots);
    }
    if (ended != nullptr) {
        std::fprintf(stderr, "Daemon: message recv ended after %ld frame(s): %s\n", received, ended);
        std::fflush(stderr);
    }
    // A stream change on a slot whose device went away is reported as a lost device, naming that
    // slot.
    if (stream_changed && lost >= 0) {
        // What was captured has gone to a streaming client already.
        char sn[45];
        daemon_slot_serial(daemon_slots()[lost], sn);
        zmcli_reply_printf(reply, capacity,
                           "ERROR: device of channel SN%s/port%u (slot %d) lost during capture after %ld frame(s); the "
                           "daemon reopens it when the device is back\n",
                           sn, daemon_slots()[lost].info.port, lost, received);
        return;
    }
    if (stream_changed) {
        zmcli_reply_printf(reply, capacity, "ERROR: RX stream changed while receiving\n");
        return;
    }
    if (too_big) {
        zmcli_reply_printf(reply, capacity, "ERROR: receive response exceeded the bounded JSON limit\n");
        return;
    }
    if (format == 1) {
        // The array reply is ok only with at least one record and no gaps.
        const bool ok = received > 0 && gaps == 0;
        zmcli_appendf(out, "],\"received\":%ld,\"channels\":%d,\"gaps\":%llu,\"dropped\":%llu,\"status\":\"%s\"", received,
                nslots, static_cast<unsigned long long>(ok ? 0 : gaps), static_cast<unsigned long long>(dropped_total),
                ok ? "ok" : "error");
        if (gaps > 0)
            zmcli_appendf(out,
                    ",\"message\":\"Receive journal gap detected\",\"error\":{\"code\":\"receive_gap\",\"message\":"
                    "\"%llu retained event(s) were overwritten\",\"details\":{\"dropped\":%llu},\"retryable\":true}",
                    static_cast<unsigned long long>(dropped_total), static_cast<unsigned long long>(dropped_total));
        else if (!ok)
            out += ",\"message\":\"No messages received\",\"error\":{\"code\":\"no_messages_received\",\"message\":"
                   "\"No messages received\",\"details\":{},\"retryable\":true}";
        out += "}\n";
    } else if (format == 2) {
        // The JSONL reply needs a summary only when it carried neither records nor gap events.
        if (received == 0 && gaps == 0)
            out += "{\"status\":\"error\",\"event\":\"summary\",\"message\":\"No messages received\",\"received\":0}\n";
    } else if (received == 0) {
        // Drops anything unsent and keeps only the "No messages received" line.
        out.clear();
        zmcli_appendf(out, "No messages received (duration=%lds, count=%ld, channels=%d)\n", duration, count, nslots);
        // Nothing received is a failure, as for the standalone capture.
        if (stream_active()) out += "\x1fx1\n";
    } else if (gaps > 0 && out.size() <= 10485663) {
        zmcli_appendf(out, "WARN: receive gap: %llu event(s) overwritten\n", static_cast<unsigned long long>(dropped_total));
    }
    zmcli_reply_text(reply, capacity, out);
}

// ---- isotp send / recv ------------------------------------------------------

namespace {

// Wraps a link's transport so that each frame is written under the slot's
// I/O lock on a live lease, and the transfer ends when the lease is void,
// the client hung up or the daemon stops.
struct LeasedTransport {
    // inner is the link's own transport, which the wrappers call. lease points at the caller's
    // Lease, which must outlive the link.
    ZMCLI_IsotpTransport inner;
    const Lease* lease;
};

// Each frame write waits for the slot's I/O mutex and is skipped with ZMCLI_ISOTP_CHANNEL_CLOSED
// once the lease is void.
int leased_send(void* user, const ZMCLI_IsotpFrame* frame, int32_t timeout_ms) {
    auto* t = static_cast<LeasedTransport*>(user);
    std::lock_guard<std::mutex> io(daemon_slot_io_mutex(t->lease->slot));
    if (!lease_valid(*t->lease)) return ZMCLI_ISOTP_CHANNEL_CLOSED;
    return t->inner.send(t->inner.user, frame, timeout_ms);
}
// Reception comes from the broker, so it takes no slot lock.
int leased_receive(void* user, ZMCLI_IsotpFrame* frame, int32_t timeout_ms) {
    auto* t = static_cast<LeasedTransport*>(user);
    return t->inner.receive(t->inner.user, frame, timeout_ms);
}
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
// A daemon stop, a void lease or a gone client cancels the transfer before the link's own
// cancellation check is asked.
int leased_cancelled(void* user) {
    auto* t = static_cast<LeasedTransport*>(user);
    if (stop_reason(*t->lease) != nullptr) return 1;
    return t->inner.cancelled != nullptr ? t->inner.cancelled(t->inner.user) : 0;
}

} // namespace

namespace {

// The words of a command as the shared option parsers take them.
std::vector<char*> option_words(const std::vector<std::string>& args) {
    // Builds an argv-like array with a terminating null. The pointers are valid only while args is
    // unchanged.
    std::vector<char*> words;
    for (const std::string& a : args) words.push_back(const_cast<char*>(a.c_str()));
    words.push_back(nullptr);
    return words;
}

// Runs the link's transport on the lease: each frame written under the
// slot's I/O lock, the transfer ended when the lease is void, the client
// hung up or the daemon stops.
struct LeasedLink {
    ZMCLI_IsotpLink link{};
    LeasedTransport wrap{};
    bool open = false;

    // Opens the link and then swaps its transport for the leased wrappers, keeping the original in
    // wrap. user points at wrap, so the object must stay where it is; callers allocate it on the
    // heap and never move it. departed_us is wrapped only when the original has one.
    bool start(const Lease& lease, const ZM_IsotpConfigTypeDef& config, const char* cursor) {
        if (zmcli_isotp_link_open(&link, lease.handle, lease.slot, &config, cursor) != 0) return false;
        open = true;
        wrap = LeasedTransport{link.transport, &lease};
        link.transport.user = &wrap;
        link.transport.send = leased_send;
        link.transport.receive = leased_receive;
        link.transport.now_us = leased_now_us;
        link.transport.sleep_us = leased_sleep_us;
        link.transport.cancelled = leased_cancelled;
        link.transport.departed_us = wrap.inner.departed_us != nullptr ? leased_departed_us : nullptr;
        return true;
    }
    // The original transport is put back before the close, so the close sees the link as it was
    // opened.
    ~LeasedLink() {
        if (!open) return;
        link.transport = wrap.inner;
        zmcli_isotp_link_close(&link);
    }
};

// Hex text of the bytes with no separator.
std::string hex_of(const uint8_t* data, std::size_t n) {
    std::string out;
    zmcli_append_hex(out, data, static_cast<int>(n), nullptr);
    return out;
}

// isotp ecu-sim on a channel the daemon holds: the standalone command's
// behaviour and output (READY on stdout, the exchanges on stderr) over a
// broker-mode link, so other consumers of the channel keep their frames.
// It runs off the main loop until its count is reached or its client ends it
// (Ctrl+C half-closes the connection), streaming its lines as they come.
void ecu_sim(const ZMCLI_IsotpArgs& a, const Lease& lease, char* reply, std::size_t capacity) {
    // Up to 64 rules are loaded; a negative count is a load error with its reason in why.
    std::vector<ZMCLI_IsotpRule> rules(64);
    std::string why;
    const int nrules = zmcli_isotp_load_rules(a.responses, rules.data(), 64, &why);
    if (nrules < 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: %s\n", why.c_str());
        return;
    }
    // A rule file with no rules is refused; the link is not opened.
    if (nrules == 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: No response rules loaded\n");
        return;
    }
    ZM_IsotpConfigTypeDef config;
    // The ECU config is built first and then takes the padding exactly as given.
    zmcli_isotp_build_config(&config, ZM_ISOTP_MODE_ECU, a.reqid, a.respid, a.fd ? 1 : 0);
    config.padding_enabled = a.padding ? 1 : 0;
    config.padding_byte = a.padding_byte;
    auto link = std::make_unique<LeasedLink>();
    if (!link->start(lease, config, "isotp-ecu-sim")) {
        zmcli_reply_printf(reply, capacity, "ERROR: cannot open software ISO-TP transport\n");
        return;
    }
    char count_text[32];
    std::snprintf(count_text, sizeof count_text, "%ld", a.count);
    std::string log;
    zmcli_appendf(log, "ECU-SIM: listening on ch%s reqid=0x%X respid=0x%X (%d rules, max=%s)", a.channel, a.reqid,
                  a.respid, nrules, a.count < 1 ? "infinite" : count_text);
    std::fprintf(stderr, "Daemon: %s (slot %d)\n", log.c_str(), lease.slot);
    std::fflush(stderr);
    // The start line goes to the daemon log and, when streamed, to the client's standard error.
    stream_error_line(log);
    // READY reaches only a streaming client; otherwise the write is dropped.
    stream_out("READY\n");
    long exchanges = 0;
    std::vector<uint8_t> buf(4096);
    const char* ended = nullptr;
    // A count below 1 runs until a stop; otherwise each received request is one exchange.
    while (a.count < 1 || exchanges < a.count) {
        if ((ended = stop_reason(lease)) != nullptr) break;
        std::size_t len = buf.size();
        // A failed or timed-out receive is retried. After an I/O error it waits 100 ms first, so
        // the loop does not spin.
        const ZM_StatusTypeDef st = zmcli_isotp_link_receive(&link->link, buf.data(), &len, 500);
        if (st != ZM_ERROR_OK) {
            if (link->link.last_status == ZMCLI_ISOTP_IO_ERROR) pf::sleep_ms(100);
            continue;
        }
        const ZMCLI_IsotpRule* rule = zmcli_isotp_match_rule(rules.data(), nrules, buf.data(), len);
        std::string line;
        if (rule != nullptr) {
            // A line is logged only when the response was sent.
            if (zmcli_isotp_link_send(&link->link, rule->response, static_cast<size_t>(rule->response_length),
                                      static_cast<int32_t>(a.timeout)) == ZM_ERROR_OK)
                line = "ECU-SIM: " + hex_of(buf.data(), len) + " -> " +
                       hex_of(rule->response, static_cast<std::size_t>(rule->response_length));
        } else {
            // Without a matching rule, a three-byte negative response is sent that carries the
            // request's first byte, and the exchange still counts.
            const uint8_t nrc[3] = {0x7F, buf[0], 0x11};
            zmcli_isotp_link_send(&link->link, nrc, sizeof nrc, static_cast<int32_t>(a.timeout));
            zmcli_appendf(line, "ECU-SIM: no rule for %d-byte request (SID=0x%02X), sent NRC", static_cast<int>(len),
                          buf[0]);
        }
        if (!line.empty()) stream_error_line(line);
        exchanges++;
    }
    std::fprintf(stderr, "Daemon: isotp ecu-sim on slot %d stopped after %ld exchanges%s%s\n", lease.slot, exchanges,
                 ended != nullptr ? ": " : "", ended != nullptr ? ended : "");
    std::fflush(stderr);
    // The client asked for the end (or the count was reached): it gets the
    // standalone command's last line; a closed channel or a stopping daemon
    // is an error.
    std::string out;
    // A client hang-up or a reached count counts as success; a closed channel or a stopping daemon
    // is an error.
    const bool failed = ended != nullptr && std::strcmp(ended, "client hung up") != 0;
    if (failed) {
        zmcli_reply_printf(reply, capacity, "ERROR: isotp ecu-sim stopped after %ld exchanges: %s\n", exchanges, ended);
        return;
    }
    zmcli_appendf(out, "ECU-SIM: stopped after %ld exchanges", exchanges);
    // Streamed: the last line goes to the client's standard error. Otherwise it is the reply text.
    if (stream_active()) {
        zmcli_reply_text(reply, capacity, stream_error_text(out));
    } else {
        out += '\n';
        zmcli_reply_text(reply, capacity, out);
    }
}

} // namespace

// Returns false only for a subcommand it does not handle, leaving the reply untouched. Every other
// path returns true with the reply written.
bool daemon_isotp_command(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity) {
    const std::string act = args.size() > 1 ? args[1] : "";
    const int command = act == "send"      ? ZMCLI_ISOTP_CMD_SEND
                        : act == "recv"    ? ZMCLI_ISOTP_CMD_RECV
                        : act == "ecu-sim" ? ZMCLI_ISOTP_CMD_ECU_SIM
                                           : -1;
    if (command < 0) return false;
    // The standalone command's checks and words, all before the channel.
    std::vector<char*> words = option_words(args);
    ZMCLI_IsotpArgs a;
    std::string why;
    if (zmcli_isotp_parse_args(command, static_cast<int>(args.size()), words.data(), command == ZMCLI_ISOTP_CMD_ECU_SIM,
                               &a, &why) != 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: %s\n", why.c_str());
        return true;
    }
    const char* channel = a.channel;

    // Counted as traffic only after the arguments are accepted.
    ActiveTraffic active;
    Lease lease;
    int number = -1;
    {
        CommandLock lock(locked);
        const int slot = choose_slot(channel, &number);
        // A slot with no handle counts as not open.
        if (slot < 0 || daemon_slots()[slot].handle == nullptr) {
            reply_not_open(channel, reply, capacity);
            return true;
        }
        lease = take_lease(slot);
    }
    if (command == ZMCLI_ISOTP_CMD_ECU_SIM) {
        ecu_sim(a, lease, reply, capacity);
        return true;
    }
    // Held as long so they match the %lX conversions of the JSON reply.
    const long ids[2] = {static_cast<long>(a.reqid), static_cast<long>(a.respid)};
    const long timeout = a.timeout;
    const int length = static_cast<int>(a.data.size());
    // Serves both as the send payload and as the receive buffer of up to 4096 bytes, allocated
    // without throwing.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[4096]);
    if (!buffer) {
        zmcli_reply_printf(reply, capacity, "ERROR: out of memory for ISO-TP payload\n");
        return true;
    }
    if (length > 0) std::memcpy(buffer.get(), a.data.data(), a.data.size());
    ZM_IsotpConfigTypeDef config;
    // Send and recv use daemon_setup_isotp's tester config, unlike ecu-sim.
    daemon_setup_isotp(&config, a.reqid, a.respid, a.fd ? 1 : 0, a.padding ? 1 : 0, a.padding_byte);
    const bool sending = command == ZMCLI_ISOTP_CMD_SEND;
    auto leased = std::make_unique<LeasedLink>();
    if (!leased->start(lease, config, sending ? "isotp-send" : "isotp-recv")) {
        zmcli_reply_printf(reply, capacity, "ERROR: cannot open software ISO-TP transport\n");
        return true;
    }
    ZMCLI_IsotpLink* link = &leased->link;
    ZM_StatusTypeDef st;
    // The receive capacity goes in, and the received length comes back out.
    std::size_t got = 4096;
    if (sending)
        st = zmcli_isotp_link_send(link, buffer.get(), static_cast<std::size_t>(length),
                                   static_cast<int32_t>(timeout));
    else
        st = zmcli_isotp_link_receive(link, buffer.get(), &got, static_cast<int32_t>(timeout));
    // The error text and statistics are copied before the link is destroyed on the next line.
    const std::string error = zmcli_isotp_link_error(link);
    const ZMCLI_IsotpStats stats = link->stats;
    // Closes the link before the reply is built.
    leased.reset();
    if (st != ZM_ERROR_OK) {
        zmcli_reply_printf(reply, capacity, "ERROR: isotp %s failed: %s (%s)\n", sending ? "send" : "recv",
                     zmcli_status_to_string(st), error.c_str());
        return true;
    }
    std::string out;
    // JSON: the standalone command's document.
    bool json = false;
    // Either JSON format word gives the same single document.
    for (std::size_t i = 2; i < args.size(); i++) json |= args[i] == "--format=json" || args[i] == "--format=jsonl";
    if (json) {
        out = "{\"status\":\"ok\",\"channel\":\"";
        // The channel is written as given, escaped as JSON text.
        zmcli_append_json_text(out, channel != nullptr ? channel : "");
        if (sending)
            zmcli_appendf(out, "\",\"reqid\":\"0x%lX\",\"respid\":\"0x%lX\",\"bytes\":%d,", ids[0], ids[1], length);
        else
            zmcli_appendf(out, "\",\"respid\":\"0x%lX\",\"bytes\":%u,", ids[1], static_cast<unsigned>(got));
        zmcli_appendf(out, "\"transport\":\"software\",\"tx_frames\":%u,\"rx_frames\":%u,\"flow_control_visible\":true",
                      stats.tx_frames, stats.rx_frames);
        if (!sending) {
            out += ",\"data\":\"";
            zmcli_append_hex(out, buffer.get(), static_cast<int>(got), nullptr);
            out += '"';
        }
        out += "}\n";
        zmcli_reply_text(reply, capacity, out);
        return true;
    }
    if (sending) {
        zmcli_reply_printf(reply, capacity, "OK: isotp sent %d bytes transport=software flow_control_visible=true\n",
                     length);
        return true;
    }
    zmcli_appendf(out, "OK: isotp received %u bytes: ", static_cast<unsigned>(got));
    zmcli_append_hex(out, buffer.get(), static_cast<int>(got), nullptr);
    out += '\n';
    zmcli_reply_text(reply, capacity, out);
    return true;
}
