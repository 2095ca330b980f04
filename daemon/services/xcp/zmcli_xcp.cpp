/*
 * Runs an XCP master over one of the daemon's CAN channels. Commands arrive as argv and are
 * dispatched under one process-wide lock, and each exchange writes one CTO frame and reads the
 * slave's answer through a receive-broker cursor filtered to the slave ID. All endpoint state
 * lives in the single global Xcp record, which reset zero-fills. A small copy of its route is
 * published under its own mutex, so other services can check for collisions without waiting on a
 * command. DAQ frames that arrive while a command waits, or that the pump drains, go into a
 * bounded ring and are decoded against the A2L measurements chosen at DAQ create.
 */
#include "daemon/services/xcp/zmcli_xcp.h"

#include "base/zmcli.h"
#include "base/zmcli_text.h"
#include "commands/bus/zmcli_frame_args.h"
#include "commands/diag/zmcli_seedkey.h"
#include "daemon/core/zmcli_daemon_core.h"
#include "daemon/services/uds/zmcli_daemon_uds.h"
#include "engines/db/zmcli_a2l.h"
#include "engines/isotp/zmcli_isotp_transport.h"
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <initializer_list>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

namespace {

namespace pf = zm::platform;

// Capacity of the DTO ring. When the ring is full, enqueue_dto drops the oldest entry and counts
// it in dropped, so the newest 256 frames are kept.
constexpr int kQueueSize = 256;
// Most symbols one DAQ list may hold. This bounds the names array in cmd_daq_create and
// Xcp::measurements.
constexpr int kMaxMeasurements = 32;
// Records one zmcli_xcp_pump call takes from the cursor at most, so a busy bus cannot hold the XCP
// lock without bound.
constexpr int kPumpBatch = 1024;
// Longest wait on the cursor in one go: a closing channel or a hung-up
// client is seen within it.
constexpr int kSliceMs = 50;
// A long receive or listing answers after this much with what it has.
constexpr int64_t kCallBoundMs = 60000;
// Slack added to every budget from zmcli_xcp_budget_ms, over the time the daemon itself may spend
// on the command.
constexpr long long kClientMarginMs = 5000;

// One queued data frame as the slave sent it. data[0] is the PID, length is 1..64 after
// enqueue_dto clips it, and sequence is the broker record's sequence.
struct Dto {
    uint8_t length;
    uint8_t data[64];
    uint64_t sequence;
};

// State of the one XCP endpoint. reset_locked memsets it to zero, so each member's zero stands for
// "unconfigured", except slot, which is then set to -1.
struct Xcp {
    bool configured;
    // Channel handle and its I/O generation as they were at config time. send_cto refuses to write
    // once daemon_slot_io_generation for the slot reports another generation.
    ZM_ChannelHandle handle;
    uint64_t generation;
    bool connected;
    int slot;
    // CTOs are sent with master_id. Only frames carrying slave_id, with the same ID width and FD
    // flag, count as answers (slave_frame).
    uint32_t master_id, slave_id;
    bool extended, fdf, brs;
    // Bound on each request/response exchange, 1..60000 ms from --timeout (default 1000).
    // shutdown_locked caps it at 100 ms while it runs.
    int timeout_ms;
    // Longest CTO that may be sent. Config sets 8, or 64 for FD, and CONNECT replaces it with the
    // slave's value (8..64). send_cto still allows only 8 bytes while not connected.
    uint8_t max_cto;
    uint16_t max_dto;
    // Address granularity in bytes: 1, 2 or 4 after CONNECT, 1 after config. It is 0 only after a
    // reset, which memory_read and memory_write refuse.
    uint8_t ag;
    bool msb_first;
    uint8_t resource, comm_mode_basic, protocol_version, transport_version;
    char database[256];
    // When non-empty, the database configured here is resolved only inside this directory
    // (database_of hands it to the A2L resolver).
    char database_root[4096]; // where the configured database must stay ("" none)
    // Broker cursor that carries the slave's frames. It is valid only while cursor_open is set,
    // and close_cursor clears both together.
    ZMCLI_RxCursor cursor;
    bool cursor_open;
    // Counters reported by status. events counts EV/SERV packets, dto_ignored counts frames that
    // fit neither a command nor the DAQ list, and route_dropped copies the cursor's dropped count
    // after a gap.
    uint64_t commands, events, dto_ignored, last_sequence, route_dropped;
    uint8_t last_error;
    uint8_t session_status, resource_protection;
    uint16_t session_configuration_id;
    // DAQ
    bool daq_configured, daq_running;
    uint16_t event_channel;
    int measurement_count;
    // The DAQ symbols in the order their ODT entries were written. decode_sample reads them back
    // in this order from byte 1 of each DTO.
    ZMCLI_A2lSymbol measurements[kMaxMeasurements];
    // PID the slave assigned to the list when START_STOP_DAQ_LIST selected it. DTOs with another
    // first byte are not samples of this list.
    uint8_t first_pid;
    Dto queue[kQueueSize];
    // Ring indexes: head is the oldest entry and count the number queued (0..kQueueSize), so the
    // next free slot is (head + count) % kQueueSize.
    int head, count;
    uint64_t received, dropped;
    uint8_t daq_granularity, daq_max_entry;
};

// Guards g_xcp and g_endpoint_epoch. Commands, reset, shutdown and channel close all take it; the
// pump only tries it.
std::mutex g_xcp_lock;
// Commands waiting for the lock: a long command that gives the lock up
// between its steps lets them in first (a mutex alone is not fair).
std::atomic<int> g_waiters{0};
Xcp g_xcp;

// Counts the caller as a waiter while it blocks, so a command in give_way can see someone wants
// the lock and hold back before it locks again.
std::unique_lock<std::mutex> take_lock() {
    g_waiters++;
    std::unique_lock<std::mutex> lk(g_xcp_lock);
    g_waiters--;
    return lk;
}

// Lets waiting commands run between two steps of a long one. It unlocks, sleeps in 1 ms steps
// while any waiter is counted, for at most 200 ms, then locks again as a counted waiter itself.
// The caller must recheck the endpoint afterwards, because anything may have changed meanwhile.
void give_way(std::unique_lock<std::mutex>& lk) {
    lk.unlock();
    const int64_t until = zm::platform::monotonic_ms() + 200;
    while (g_waiters.load() > 0 && zm::platform::monotonic_ms() < until) zm::platform::sleep_ms(1);
    g_waiters++;
    lk.lock();
    g_waiters--;
}
// A slot whose handle is closing: a command waiting on it gives up.
std::atomic<int> g_closing_slot{-1};

// The endpoint's route as others ask for it (the control guard, the UDS
// collision check) under the command lock, without waiting for a command
// in flight on the XCP lock.
struct Route {
    bool configured = false;
    int slot = -1;
    uint32_t slave_id = 0;
    bool fdf = false;
};
// Guards g_route only. It is held just for a copy, so callers that hold the daemon command lock
// never wait behind an exchange on the bus.
std::mutex g_route_mu;
Route g_route;

// Called with the XCP lock held whenever the endpoint is configured or reset, so g_route always
// follows g_xcp's configured, slot, slave_id and fdf.
void publish_route(const Route& r) {
    std::lock_guard<std::mutex> lk(g_route_mu);
    g_route = r;
}
Route route() {
    std::lock_guard<std::mutex> lk(g_route_mu);
    return g_route;
}

// Idempotent: a second call, or a call on a reset record, does nothing beyond clearing the flag.
void close_cursor(Xcp& g) {
    if (g.cursor_open) zmcli_rx_broker_cursor_close(&g.cursor);
    g.cursor_open = false;
}

// Moves on every reset and configuration: a command that gave the lock up
// knows whether the endpoint it worked on is still there.
uint64_t g_endpoint_epoch = 0; // XCP lock

// The epoch moves first, so a command that gave the lock up sees the change. The cursor must be
// closed before the memset: the memset clears cursor_open, and the broker cursor would then never
// be closed.
void reset_locked() {
    g_endpoint_epoch++;
    close_cursor(g_xcp);
    std::memset(static_cast<void*>(&g_xcp), 0, sizeof g_xcp);
    g_xcp.slot = -1;
    publish_route(Route{});
}

// Forgets the DAQ list, its measurements and the ring, and zeroes its counters. The connection,
// the cursor and the session counters stay as they are.
void clear_daq(Xcp& g) {
    g.daq_configured = g.daq_running = false;
    g.event_channel = 0;
    g.measurement_count = 0;
    g.first_pid = 0;
    g.head = g.count = 0;
    g.received = g.dropped = 0;
    g.daq_granularity = g.daq_max_entry = 0;
}

// ---- byte order ------------------------------------------------------------------------

void put16(uint8_t* p, uint16_t v, bool msb) {
    // Example: v = 0x1234 with msb gives bytes 12 34; without msb it gives 34 12.
    if (msb) {
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    } else {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
}
void put32(uint8_t* p, uint32_t v, bool msb) {
    // Byte i of the value, counted from the low end, goes to p[i] for MSB_LAST or to p[3 - i] for
    // MSB_FIRST. So 0x11223344 with msb gives 11 22 33 44.
    for (int i = 0; i < 4; i++) p[msb ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p, bool msb) {
    // The inverse of put16. Bytes 12 34 read back as 0x1234 with msb, and as 0x3412 without.
    return msb ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
uint32_t get32(const uint8_t* p, bool msb) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(p[msb ? 3 - i : i]) << (8 * i);
    return v;
}

// ---- frames ----------------------------------------------------------------------------

void enqueue_dto(Xcp& g, const uint8_t* data, int length, uint64_t sequence) {
    // A frame with no bytes is ignored. Longer input is cut to the 64 bytes a Dto can hold.
    if (length < 1) return;
    if (length > 64) length = 64;
    // Full ring: the oldest entry is overwritten by advancing head, and the loss is counted in
    // dropped.
    if (g.count == kQueueSize) {
        g.head = (g.head + 1) % kQueueSize;
        g.count--;
        g.dropped++;
    }
    // The tail slot wraps around the ring. For example, head 250 with count 10 writes index 4.
    Dto& d = g.queue[(g.head + g.count) % kQueueSize];
    d.length = static_cast<uint8_t>(length);
    std::memcpy(d.data, data, static_cast<std::size_t>(length));
    d.sequence = sequence;
    g.count++;
}

// FIFO pop from head. Returns false, and leaves out untouched, when the ring is empty.
bool take_dto(Xcp& g, Dto* out) {
    if (g.count == 0) return false;
    *out = g.queue[g.head];
    g.head = (g.head + 1) % kQueueSize;
    g.count--;
    return true;
}

// A received frame of the slave: its bytes (length from the DLC).
bool slave_frame(const Xcp& g, const ZMCLI_RxRecord& rec, ZMCLI_IsotpFrame* f) {
    // Decodes a broker record into frame bytes. Returns false when the record is no frame, or when
    // its ID, extended flag or FD flag differ from the configured slave.
    if (!zmcli_isotp_data_to_frame(&rec.data, rec.sequence, rec.epoch, f)) return false;
    return f->id == g.slave_id && (f->extended != 0) == g.extended && (f->fd != 0) == g.fdf;
}

// Opens the endpoint's cursor lazily. The filter passes CAN records of direction 1 whose full
// 29-bit ID equals slave_id. It opens with start argument 0, so only frames published after the
// open are read, which is what cmd_daq_create relies on when it reopens.
bool cursor_open(Xcp& g, std::string& msg) {
    if (g.cursor_open) return true;
    if (!zmcli_rx_broker_is_attached(g.slot)) {
        msg = "XCP channel receive broker is not attached";
        return false;
    }
    ZMCLI_RxFilter filter;
    zmcli_rx_filter_init(&filter);
    filter.types = 1u << ZM_DATA_TYPE_CAN;
    filter.direction = 1;
    filter.id_mask = 0x1FFFFFFF;
    filter.id_value = g.slave_id;
    if (zmcli_rx_broker_cursor_open_named(g.slot, 0, "xcp-endpoint", &filter, &g.cursor) != 0) {
        msg = "cannot register XCP response route";
        return false;
    }
    g.cursor_open = true;
    return true;
}

// True while zmcli_xcp_shutdown or zmcli_xcp_channel_closing has flagged this endpoint's slot.
// Every wait loop checks it to give the lock up sooner.
bool slot_closing(const Xcp& g) { return g.slot >= 0 && g_closing_slot.load() == g.slot; }

// Takes what waits on the cursor without waiting: DTOs are queued, EV/SERV
// counted, a RES/ERR that no command waits for any more is stale. A late
// answer so never answers the next command. -1 when the channel went.
int drain(Xcp& g, int limit, int* taken) {
    // Each record read counts toward limit, whether or not it is a slave frame. A timeout (nothing
    // waiting) and an exhausted limit both return 0. Any status other than record, gap or timeout
    // returns -1.
    if (taken) *taken = 0;
    for (int n = 0; n < limit; n++) {
        ZMCLI_RxRecord rec;
        const int r = zmcli_rx_broker_read(&g.cursor, &rec, 0);
        if (r == ZMCLI_RX_TIMEOUT) return 0;
        if (r == ZMCLI_RX_GAP) {
            g.route_dropped = g.cursor.dropped;
            continue;
        }
        if (r != ZMCLI_RX_RECORD) return -1;
        ZMCLI_IsotpFrame f;
        if (!slave_frame(g, rec, &f)) continue;
        g.last_sequence = rec.sequence;
        if (taken) (*taken)++;
        const uint8_t pid = f.data[0];
        // PID classes: 0xFC and 0xFD are events and service requests and are only counted. 0xFE
        // and 0xFF are answers no command waits for and are counted as ignored. Every lower PID is
        // queued as a DTO.
        if (pid == 0xFC || pid == 0xFD)
            g.events++;
        else if (pid >= 0xFE)
            g.dto_ignored++;
        else
            enqueue_dto(g, f.data, f.length, rec.sequence);
    }
    return 0;
}

// Sends one CTO and waits for its RES. 0 with the response, -2 for an ERR
// packet, -1 otherwise; msg says why.
int send_cto(Xcp& g, const uint8_t* cto, int n, uint8_t* resp, int* resp_len, std::string& msg) {
    // Before a CTO goes out, stale frames are drained, so the first 0xFF or 0xFE read after the
    // write answers this CTO.
    if (!g.configured) {
        msg = "XCP endpoint is not configured";
        return -1;
    }
    // Before CONNECT, only 8 bytes may be sent, even on FD, since the slave has not stated its
    // MAX_CTO yet.
    const int limit = g.connected ? g.max_cto : 8;
    if (n < 1 || n > 64 || n > limit) {
        msg = "XCP CTO exceeds negotiated MAX_CTO";
        return -1;
    }
    if (!cursor_open(g, msg)) return -1;
    // Takes up to 4096 waiting records first: any late RES/ERR is discarded and any DTO is kept in
    // the ring, so neither is mistaken for this command's answer.
    if (slot_closing(g) || drain(g, 4096, nullptr) != 0) {
        msg = "XCP channel changed or closed";
        return -1;
    }
    ZMCLI_IsotpFrame f{};
    f.id = g.master_id;
    f.extended = g.extended ? 1 : 0;
    f.fd = g.fdf ? 1 : 0;
    f.brs = g.brs ? 1 : 0;
    std::memcpy(f.data, cto, static_cast<std::size_t>(n));
    // FD frames always go out 64 bytes long, and classic frames are padded to 8. For example, a
    // 2-byte CTO on classic CAN is sent as 8 bytes, the rest zero from the f{} initialisation.
    f.length = static_cast<uint8_t>(g.fdf ? 64 : (n <= 8 ? 8 : n));
    ZM_DataTypeDef d;
    zmcli_isotp_frame_to_data(&f, &d);
    ZM_StatusTypeDef st;
    {
        // The channel's I/O mutex serialises writes with other users of the slot. The generation
        // check refuses a handle whose channel was closed or reopened since config.
        std::lock_guard<std::mutex> io(daemon_slot_io_mutex(g.slot));
        if (daemon_slot_io_generation(g.slot) != g.generation) {
            msg = "XCP channel changed or closed";
            return -1;
        }
        // One frame's transmit takes milliseconds: a second is a failure,
        // and a closing channel never waits longer for this.
        st = ZM_Write(g.handle, &d, std::min(g.timeout_ms, 1000), nullptr);
    }
    if (st != ZM_ERROR_OK) {
        msg = std::string("XCP CTO transmit failed: ") + zmcli_status_to_string(st);
        return -1;
    }
    // The timeout counts from the end of the transmit, not from the call.
    const int64_t deadline = pf::monotonic_ms() + g.timeout_ms;
    for (;;) {
        if (slot_closing(g)) {
            msg = "XCP channel changed or closed";
            return -1;
        }
        const int64_t left = deadline - pf::monotonic_ms();
        if (left <= 0) {
            msg = "XCP response timeout";
            return -1;
        }
        ZMCLI_RxRecord rec;
        // Each wait is at most kSliceMs, so a closing slot is noticed within 50 ms even with a 60
        // s timeout.
        const int r = zmcli_rx_broker_read(&g.cursor, &rec, static_cast<int>(left < kSliceMs ? left : kSliceMs));
        if (r == ZMCLI_RX_TIMEOUT) continue;
        if (r == ZMCLI_RX_GAP) {
            g.route_dropped = g.cursor.dropped;
            continue;
        }
        // An epoch change or detach means the channel was reset or went away, so no answer to this
        // CTO can still arrive.
        if (r == ZMCLI_RX_EPOCH || r == ZMCLI_RX_DETACHED) {
            msg = "XCP channel changed or closed";
            return -1;
        }
        if (r != ZMCLI_RX_RECORD) {
            msg = "XCP receive broker failed";
            return -1;
        }
        ZMCLI_IsotpFrame in;
        if (!slave_frame(g, rec, &in)) continue;
        g.last_sequence = rec.sequence;
        const uint8_t pid = in.data[0];
        if (pid == 0xFC || pid == 0xFD) {
            g.events++;
            continue;
        }
        if (pid == 0xFE) {
            // The ERR code is byte 1. A 1-byte ERR frame is recorded as 0xFF.
            g.last_error = in.length >= 2 ? in.data[1] : 0xFF;
            char text[96];
            std::snprintf(text, sizeof text, "XCP %s (0x%02X)", zmcli_xcp_error_name(g.last_error), g.last_error);
            msg = text;
            return -2;
        }
        if (pid == 0xFF) {
            // The whole answer is copied, PID included. Callers therefore find the payload from
            // resp[1], and *resp_len counts the PID byte.
            std::memcpy(resp, in.data, in.length);
            *resp_len = in.length;
            g.commands++;
            g.last_error = 0;
            return 0;
        }
        // Any other PID is a DTO that arrived during the wait. It is queued so a running DAQ list
        // loses nothing to the command.
        enqueue_dto(g, in.data, in.length, rec.sequence);
    }
}

// ---- replies ---------------------------------------------------------------------------

std::string jstr(const char* s) {
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04X", *p);
                out += u;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out + "\"";
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// printf into a string through a 1024-byte buffer, so the result is cut at 1023 characters.
// Callers build longer replies by concatenating several pieces.
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// A physical value as JSON: null when the ECU's bits are no finite number.
std::string jnum(double v) { return std::isfinite(v) ? fmt("%.17g", v) : std::string("null"); }

// Uppercase hex with no separators. For example, {0x0A, 0xFF} gives "0AFF".
std::string hex(const uint8_t* p, std::size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Codes for failures on the bus, where the same request may succeed when sent again. This sets
// "retryable" in JSON errors; argument and configuration errors are not in the list.
bool retryable(const std::string& code) {
    static const char* const kCodes[] = {"xcp_connect_failed",      "xcp_disconnect_failed",  "xcp_status_failed",
                                         "xcp_memory_read_failed",  "xcp_memory_write_failed", "xcp_checksum_failed",
                                         "xcp_daq_receive_failed",  "xcp_symbol_read_failed", "xcp_write_verify_failed"};
    for (const char* c : kCodes)
        if (code == c) return true;
    return false;
}

// One request and its reply buffer. ok and error write the whole answer into reply, and ok turns
// into a response_capacity error when the answer does not fit.
struct Cmd {
    int argc;
    char** argv;
    bool json;
    char* reply;
    std::size_t capacity;
    bool (*client_gone)();
    const char* confine_root; // null: the A2L files it names are not confined

    // Options from argv[2] on: "--name=value".
    const char* opt(const char* name) const {
        const std::size_t n = std::strlen(name);
        for (int i = 2; i < argc; i++)
            if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
        return nullptr;
    }
    bool flag(const char* name) const {
        for (int i = 2; i < argc; i++)
            if (std::strcmp(argv[i], name) == 0) return true;
        return false;
    }

    // Sends the JSON or the text form according to json. Returns 0 on success, or error's 1 when
    // the chosen form plus its NUL exceeds capacity.
    int ok(const std::string& json_doc, const std::string& text) {
        const std::string& out = json ? json_doc : text;
        if (out.size() + 1 > capacity) return error("response_capacity", "XCP response exceeds capacity");
        std::memcpy(reply, out.c_str(), out.size() + 1);
        return 0;
    }
    // Always returns 1. A JSON error too long for the buffer is replaced by a fixed minimal
    // response_capacity document; text errors go through zmcli_reply_printf.
    int error(const std::string& code, const std::string& message) {
        if (json) {
            const std::string doc = "{\"status\":\"error\",\"message\":" + jstr(message.c_str()) +
                                    ",\"error\":{\"code\":" + jstr(code.c_str()) + ",\"message\":" +
                                    jstr(message.c_str()) + ",\"details\":{},\"retryable\":" +
                                    (retryable(code) ? "true" : "false") + "}}\n";
            if (doc.size() + 1 <= capacity)
                std::memcpy(reply, doc.c_str(), doc.size() + 1);
            else
                zmcli_reply_printf(reply, capacity,
                                   "{\"status\":\"error\",\"error\":{\"code\":\"response_capacity\",\"retryable\":false}}\n");
        } else {
            zmcli_reply_printf(reply, capacity, "ERROR: %s\n", message.c_str());
        }
        return 1;
    }
};

// Whole-text numbers with base detection.
bool parse_u64(const char* s, uint64_t* out) {
    // A whole string must be one unsigned number. strtoull base 0 reads "0x10" as 16 and "010" as
    // 8. A leading sign or space is refused here because strtoull would otherwise accept "-1" as a
    // wrapped value.
    if (s == nullptr || *s == '\0' || *s == '-' || *s == '+' || *s == ' ') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0') return false;
    *out = v;
    return true;
}
// A null or missing option fails through parse_u64. Callers therefore treat a required option and
// a bad value alike.
bool parse_range(const char* s, uint64_t lo, uint64_t hi, uint64_t* out) {
    uint64_t v = 0;
    if (!parse_u64(s, &v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// ---- memory ----------------------------------------------------------------------------

int set_mta(Xcp& g, uint8_t ext, uint32_t address, std::string& msg) {
    // 8-byte CTO: command byte, two zero bytes, the address extension, then the 32-bit address in
    // the slave's byte order.
    uint8_t cto[8] = {0xF6, 0, 0, ext};
    put32(cto + 4, address, g.msb_first);
    uint8_t resp[64];
    int n = 0;
    return send_cto(g, cto, 8, resp, &n, msg);
}

// Reads length bytes from address by one MTA set and then repeated upload CTOs, relying on the
// slave to advance the MTA after each. length must be a whole number of granularity elements.
int memory_read(Xcp& g, uint8_t ext, uint32_t address, uint32_t length, uint8_t* out, std::string& msg) {
    if (!g.connected) {
        msg = "XCP endpoint is not connected";
        return -1;
    }
    // ag of 0 only occurs on a reset record. max_cto below 2 would leave no room for the count
    // byte.
    if (g.ag == 0 || length % g.ag != 0 || g.max_cto < 2) {
        msg = fmt("XCP memory length must be aligned to %u-byte address granularity", g.ag);
        return -1;
    }
    if (set_mta(g, ext, address, msg) != 0) return -1;
    // Largest chunk whose bytes fit after the PID in one answer, rounded down to whole elements.
    // With max_cto 8 and ag 1 this is 7, so 20 bytes take chunks of 7, 7 and 6. With ag 4 it is 4.
    const uint32_t step = g.ag * ((g.max_cto - 1u) / g.ag);
    uint32_t done = 0;
    while (done < length) {
        const uint32_t chunk = std::min(length - done, step);
        // The upload count is given in elements, not bytes. For example, 6 bytes at ag 2 is 3.
        const uint8_t cto[2] = {0xF5, static_cast<uint8_t>(chunk / g.ag)};
        uint8_t resp[64];
        int n = 0;
        if (send_cto(g, cto, 2, resp, &n, msg) != 0) return -1;
        // The answer must hold the PID plus chunk bytes. n counts the PID, so a 7-byte chunk needs
        // n of at least 8.
        if (n < static_cast<int>(chunk) + 1) {
            msg = "XCP UPLOAD response is shorter than requested";
            return -1;
        }
        std::memcpy(out + done, resp + 1, chunk);
        done += chunk;
    }
    return 0;
}

// Writes length bytes as one MTA set followed by download CTOs, each carrying a count byte and
// data.
int memory_write(Xcp& g, uint8_t ext, uint32_t address, const uint8_t* data, uint32_t length, std::string& msg) {
    if (!g.connected) {
        msg = "XCP endpoint is not connected";
        return -1;
    }
    if (g.ag == 0 || length % g.ag != 0 || g.max_cto < 3) {
        msg = fmt("XCP memory length must be aligned to %u-byte address granularity", g.ag);
        return -1;
    }
    if (set_mta(g, ext, address, msg) != 0) return -1;
    // Command byte and count byte take 2 of max_cto. With max_cto 8 and ag 1 each CTO carries 6
    // bytes; with ag 2 it carries 6 as well (3 elements).
    const uint32_t step = g.ag * ((g.max_cto - 2u) / g.ag);
    uint32_t done = 0;
    while (done < length) {
        const uint32_t chunk = std::min(length - done, step);
        uint8_t cto[64] = {0xF0, static_cast<uint8_t>(chunk / g.ag)};
        std::memcpy(cto + 2, data + done, chunk);
        uint8_t resp[64];
        int n = 0;
        if (send_cto(g, cto, static_cast<int>(chunk) + 2, resp, &n, msg) != 0) return -1;
        done += chunk;
    }
    return 0;
}

// ---- commands --------------------------------------------------------------------------

std::string config_json(const Xcp& g) {
    // JSON of the current configuration. The database selector goes through jstr because it is
    // free text.
    return fmt("{\"status\":\"ok\",\"configured\":true,\"connected\":%s,\"channel\":%d,\"master_id\":\"0x%X\","
               "\"slave_id\":\"0x%X\",\"fdf\":%s,\"brs\":%s,\"timeout_ms\":%d,\"database\":",
               g.connected ? "true" : "false", g.slot, g.master_id, g.slave_id, g.fdf ? "true" : "false",
               g.brs ? "true" : "false", g.timeout_ms) +
           jstr(g.database) + "}\n";
}
std::string config_text(const Xcp& g) {
    return fmt("XCP channel=%d master=0x%X slave=0x%X connected=%s\n", g.slot, g.master_id, g.slave_id,
               g.connected ? "yes" : "no");
}

// Stops and frees DAQ, then disconnects, before reset, ignoring every failure. Each exchange is
// capped at 100 ms so a silent slave cannot hold up a close. The reset runs whether or not the
// endpoint was connected.
void shutdown_locked() {
    Xcp& g = g_xcp;
    if (g.configured && g.connected) {
        const int saved = g.timeout_ms;
        g.timeout_ms = std::min(saved, 100);
        std::string msg;
        uint8_t resp[64];
        int n = 0;
        if (g.daq_running) {
            const uint8_t stop[2] = {0xDD, 0x00};
            send_cto(g, stop, 2, resp, &n, msg);
        }
        if (g.daq_configured) {
            const uint8_t free_daq[1] = {0xD6};
            send_cto(g, free_daq, 1, resp, &n, msg);
        }
        const uint8_t disc[1] = {0xFE};
        send_cto(g, disc, 1, resp, &n, msg);
        g.timeout_ms = saved;
    }
    reset_locked();
}

// "get" reports, and "set" validates every option before anything changes. A rejected set
// therefore leaves the old endpoint working; only a valid one shuts it down and replaces it.
int cmd_config(Cmd& c, const ZMCLI_XcpTarget& target, const ZMCLI_XcpUdsRoute& uds) {
    Xcp& g = g_xcp;
    const char* sub = c.argc > 2 ? c.argv[2] : "";
    if (std::strcmp(sub, "get") == 0) {
        if (!g.configured) return c.error("not_configured", "XCP endpoint is not configured");
        return c.ok(config_json(g), config_text(g));
    }
    if (std::strcmp(sub, "set") != 0) return c.error("invalid_argument", "xcp config requires get|set");
    const char* master = c.opt("--master-id");
    const char* slave = c.opt("--slave-id");
    if (target.handle == nullptr || target.slot < 0 || master == nullptr || slave == nullptr)
        return c.error("invalid_argument", "xcp config set requires an open --channel, --master-id, and --slave-id");
    const long m = zmcli_parse_message_id(master);
    const long s = zmcli_parse_message_id(slave);
    // Both IDs must fit in 29 bits. Whether an ID counts as extended is taken from its value, so
    // the two must fall on the same side of 0x7FF; for example 0x7E0 and 0x7E8 are both standard.
    if (m < 0 || s < 0 || m > 0x1FFFFFFF || s > 0x1FFFFFFF)
        return c.error("invalid_argument", "XCP CAN IDs must be 0..0x1FFFFFFF");
    if (m == s) return c.error("route_conflict", "XCP master-id and slave-id must differ");
    if ((m > 0x7FF) != (s > 0x7FF))
        return c.error("invalid_argument", "XCP master-id and slave-id must use the same CAN ID width");
    uint64_t timeout = 1000;
    if (const char* t = c.opt("--timeout"); t != nullptr && !parse_range(t, 1, 60000, &timeout))
        return c.error("invalid_argument", "--timeout must be 1..60000 ms");
    bool fdf = false, brs = false;
    if (const char* f = c.opt("--flags"); f != nullptr) {
        if (std::strcmp(f, "classic") == 0) {
        } else if (std::strcmp(f, "fdf") == 0) {
            fdf = true;
        } else if (std::strcmp(f, "fdf,brs") == 0 || std::strcmp(f, "brs,fdf") == 0) {
            fdf = brs = true;
        } else {
            return c.error("invalid_argument", "--flags must be classic, fdf, or fdf,brs");
        }
    }
    // Refused when the UDS response route on the same channel expects the same ID with the same FD
    // flag, since both would claim the same incoming frames.
    if (uds.active && uds.slot == target.slot && uds.response_id == static_cast<uint32_t>(s) &&
        (uds.fd != 0) == fdf)
        return c.error("route_conflict", "XCP slave-id collides with the configured UDS response route");
    const char* db = c.opt("--database");
    if (db != nullptr && std::strlen(db) >= sizeof g.database)
        return c.error("invalid_argument", "--database is too long");
    // The old endpoint is shut down and zero-filled, so every field not set below starts from
    // zero.
    shutdown_locked();
    g.configured = true;
    g.handle = target.handle;
    g.generation = target.generation;
    g.slot = target.slot;
    g.master_id = static_cast<uint32_t>(m);
    g.slave_id = static_cast<uint32_t>(s);
    g.extended = m > 0x7FF;
    g.fdf = fdf;
    g.brs = brs;
    g.timeout_ms = static_cast<int>(timeout);
    // Limits until CONNECT reports the slave's own.
    g.max_cto = fdf ? 64 : 8;
    g.ag = 1;
    std::snprintf(g.database, sizeof g.database, "%s", db ? db : "");
    // The confining directory is kept only with a configured database. Commands that name their
    // own --database get c.confine_root in database_of instead.
    std::snprintf(g.database_root, sizeof g.database_root, "%s", db && c.confine_root ? c.confine_root : "");
    publish_route(Route{true, g.slot, g.slave_id, g.fdf});
    // Moves again after the new fields are set, so a command that released the lock during the
    // reset still finds a changed epoch.
    g_endpoint_epoch++;
    return c.ok(config_json(g), config_text(g));
}

// CONNECT answer layout: byte 1 resource, byte 2 COMM_MODE_BASIC, byte 3 MAX_CTO, bytes 4-5
// MAX_DTO, byte 6 protocol version, byte 7 transport version.
int cmd_connect(Cmd& c) {
    Xcp& g = g_xcp;
    if (!g.configured) return c.error("not_configured", "XCP endpoint is not configured");
    const uint8_t cto[2] = {0xFF, 0x00};
    uint8_t r[64];
    int n = 0;
    std::string msg;
    if (send_cto(g, cto, 2, r, &n, msg) != 0) return c.error("xcp_connect_failed", msg);
    if (n < 8) return c.error("xcp_connect_failed", "invalid CONNECT response");
    const uint8_t cmb = r[2];
    // Bit 0 of COMM_MODE_BASIC is the byte order, and bits 1-2 code the granularity as 1 << code.
    // For example, 0x03 gives MSB_FIRST with 2-byte elements; code 3 is refused.
    const uint8_t ag_code = (cmb >> 1) & 3;
    if (ag_code == 3) return c.error("invalid_xcp_capability", "CONNECT returned reserved address granularity");
    if (r[3] < 8 || r[3] > 64) return c.error("invalid_xcp_capability", "CONNECT returned invalid MAX_CTO");
    g.msb_first = (cmb & 1) != 0;
    g.resource = r[1];
    g.comm_mode_basic = cmb;
    g.ag = static_cast<uint8_t>(1u << ag_code);
    g.max_cto = r[3];
    g.max_dto = get16(r + 4, g.msb_first);
    g.protocol_version = r[6];
    g.transport_version = r[7];
    g.connected = true;
    const char* order = g.msb_first ? "MSB_FIRST" : "MSB_LAST";
    return c.ok(
        fmt("{\"status\":\"ok\",\"state\":\"connected\",\"resource\":\"0x%02X\",\"comm_mode_basic\":\"0x%02X\","
            "\"byte_order\":\"%s\",\"address_granularity_bytes\":%u,\"max_cto\":%u,\"max_dto\":%u,"
            "\"protocol_version_major\":%u,\"protocol_version_minor\":%u,\"protocol_version_raw\":\"0x%02X\","
            "\"transport_version_major\":%u,\"transport_version_minor\":%u,\"transport_version_raw\":\"0x%02X\"}\n",
            g.resource, cmb, order, g.ag, g.max_cto, g.max_dto, g.protocol_version >> 4, g.protocol_version & 15,
            g.protocol_version, g.transport_version >> 4, g.transport_version & 15, g.transport_version),
        fmt("XCP connected: MAX_CTO=%u MAX_DTO=%u byte_order=%s\n", g.max_cto, g.max_dto, order));
}

// Stops and frees DAQ, then disconnects. The first failed exchange returns with the local state
// still connected. Otherwise, or when never connected, DAQ state is cleared, the cursor closed and
// MAX_CTO put back to the pre-CONNECT value.
int cmd_disconnect(Cmd& c) {
    Xcp& g = g_xcp;
    if (!g.configured) return c.error("not_configured", "XCP endpoint is not configured");
    if (g.connected) {
        std::string msg;
        uint8_t r[64];
        int n = 0;
        if (g.daq_configured) {
            if (g.daq_running) {
                const uint8_t stop[2] = {0xDD, 0x00};
                if (send_cto(g, stop, 2, r, &n, msg) != 0) return c.error("xcp_disconnect_failed", msg);
            }
            const uint8_t free_daq[1] = {0xD6};
            if (send_cto(g, free_daq, 1, r, &n, msg) != 0) return c.error("xcp_disconnect_failed", msg);
        }
        const uint8_t disc[1] = {0xFE};
        if (send_cto(g, disc, 1, r, &n, msg) != 0) return c.error("xcp_disconnect_failed", msg);
    }
    g.connected = false;
    clear_daq(g);
    close_cursor(g);
    g.max_cto = g.fdf ? 64 : 8;
    return c.ok("{\"status\":\"ok\",\"state\":\"disconnected\"}\n", "XCP disconnected\n");
}

// Queries the slave only while connected. Otherwise it reports the counters with the session
// fields as last stored.
int cmd_status(Cmd& c) {
    Xcp& g = g_xcp;
    if (!g.configured) return c.error("not_configured", "XCP endpoint is not configured");
    if (g.connected) {
        const uint8_t cto[1] = {0xFD};
        uint8_t r[64];
        int n = 0;
        std::string msg;
        if (send_cto(g, cto, 1, r, &n, msg) != 0) return c.error("xcp_status_failed", msg);
        if (n < 6) return c.error("xcp_status_failed", "invalid GET_STATUS response");
        // GET_STATUS answer: byte 1 session status, byte 2 resource protection, bytes 4-5 session
        // configuration id in the slave's byte order.
        g.session_status = r[1];
        g.resource_protection = r[2];
        g.session_configuration_id = get16(r + 4, g.msb_first);
    }
    return c.ok(
        fmt("{\"status\":\"ok\",\"state\":\"%s\",\"commands\":%llu,\"events\":%llu,\"dto_ignored\":%llu,"
            "\"last_sequence\":%llu,\"route_dropped\":%llu,\"last_error\":\"0x%02X\",\"session_status\":\"0x%02X\","
            "\"resource_protection\":\"0x%02X\",\"session_configuration_id\":%u}\n",
            g.connected ? "connected" : "disconnected", static_cast<unsigned long long>(g.commands),
            static_cast<unsigned long long>(g.events), static_cast<unsigned long long>(g.dto_ignored),
            static_cast<unsigned long long>(g.last_sequence), static_cast<unsigned long long>(g.route_dropped),
            g.last_error, g.session_status, g.resource_protection, g.session_configuration_id),
        fmt("XCP %s, commands=%llu protection=0x%02X session=0x%04X\n", g.connected ? "connected" : "disconnected",
            static_cast<unsigned long long>(g.commands), g.resource_protection, g.session_configuration_id));
}

// GET_SEED, key computation in an isolated seed/key provider, then UNLOCK. The XCP lock is
// released during the computation, so the endpoint is rechecked after relocking.
int cmd_unlock(Cmd& c, std::unique_lock<std::mutex>& lock) {
    Xcp& g = g_xcp;
    const char* res = c.opt("--resource");
    const char* algo = c.opt("--algo");
    uint8_t resource = 0;
    if (res != nullptr) {
        // Resource bits as sent in GET_SEED. An unknown name leaves resource at 0 and is refused
        // below.
        if (std::strcmp(res, "cal-pag") == 0) resource = 0x01;
        else if (std::strcmp(res, "daq") == 0) resource = 0x04;
        else if (std::strcmp(res, "stim") == 0) resource = 0x08;
        else if (std::strcmp(res, "pgm") == 0) resource = 0x10;
    }
    if (resource == 0 || algo == nullptr || *algo == '\0')
        return c.error("invalid_argument", "--resource=<cal-pag|daq|stim|pgm> and --algo=<DLL|so> are required");
    // Loaded by explicit path only: a bare name would be searched for.
    if (std::strchr(algo, '/') == nullptr)
        return c.error("xcp_seed_key_failed", "cannot load XCP seed/key DLL");
    if (!g.configured) return c.error("not_configured", "XCP endpoint is not configured");
    if (!g.connected) return c.error("xcp_get_seed_failed", "XCP endpoint is not connected");
    // GET_SEED with mode byte 0, asking for the first part of the seed for this resource.
    const uint8_t seed_cto[3] = {0xF8, 0x00, resource};
    uint8_t r[64];
    int n = 0;
    std::string msg;
    if (send_cto(g, seed_cto, 3, r, &n, msg) != 0) return c.error("xcp_get_seed_failed", msg);
    if (n < 2) return c.error("xcp_get_seed_failed", "invalid GET_SEED response");
    const uint8_t seed_length = r[1];
    if (seed_length == 0)
        return c.ok(fmt("{\"status\":\"ok\",\"resource\":\"%s\",\"already_unlocked\":true}\n", res),
                    fmt("XCP resource %s is already unlocked\n", res));
    // Seed bytes start at r[2], so the answer must hold all seed_length bytes after PID and
    // length.
    if (n < seed_length + 2)
        return c.error("xcp_get_seed_failed", "segmented XCP seeds are not supported by this endpoint");
    ZMCLI_SeedKeyRequest q{};
    q.library_path = algo;
    q.seed = r + 2;
    q.seed_length = seed_length;
    q.level = resource;
    q.xcp = 1;
    ZMCLI_SeedKeyResult kr{};
    // The library may take seconds: the endpoint is free meanwhile (a
    // closing channel does not wait for it).
    const uint64_t epoch = g_endpoint_epoch;
    // The epoch read just before this tells, after relocking, whether a reset or new config
    // happened meanwhile.
    lock.unlock();
    const ZMCLI_SeedKeyStatus st = zmcli_seedkey_compute(&q, ZMCLI_SEEDKEY_ISOLATED, &kr);
    // The seed is wiped from the answer buffer once the provider has used it.
    zmcli_seedkey_wipe(r, sizeof r);
    // Relocks as a counted waiter, like take_lock, so a command in give_way holds back for it.
    g_waiters++;
    lock.lock();
    g_waiters--;
    // After any reset, reconfiguration or disconnect, the key is wiped and dropped rather than
    // sent to whatever endpoint is there now.
    if (epoch != g_endpoint_epoch || !g.connected) {
        zmcli_seedkey_wipe(kr.key, sizeof kr.key);
        return c.error("xcp_unlock_failed", "XCP channel changed or closed");
    }
    switch (st) {
    case ZMCLI_SEEDKEY_OK:
        break;
    case ZMCLI_SEEDKEY_LOAD_FAILED:
    case ZMCLI_SEEDKEY_BAD_ARGUMENT:
        return c.error("xcp_seed_key_failed", "cannot load XCP seed/key DLL");
    case ZMCLI_SEEDKEY_NO_ENTRY_POINT:
        return c.error("xcp_seed_key_failed", "XCP seed/key library does not export ZMCLI_XcpComputeKey");
    case ZMCLI_SEEDKEY_CRASHED:
    case ZMCLI_SEEDKEY_TIMEOUT:
    case ZMCLI_SEEDKEY_CHILD_FAILED:
        return c.error("xcp_seed_key_failed", std::string("XCP seed/key provider failed: ") + kr.detail);
    default:
        return c.error("xcp_seed_key_failed", "XCP seed/key provider rejected the seed or returned an invalid key");
    }
    if (kr.key_length < 1 || kr.key_length > ZMCLI_SEEDKEY_XCP_MAX_KEY) {
        zmcli_seedkey_wipe(kr.key, sizeof kr.key);
        return c.error("xcp_seed_key_failed", "XCP seed/key provider rejected the seed or returned an invalid key");
    }
    // The key must fit in one UNLOCK CTO after command and length bytes. With MAX_CTO 8 that is at
    // most 6 bytes.
    if (kr.key_length > static_cast<std::size_t>(g.max_cto) - 2u) {
        zmcli_seedkey_wipe(kr.key, sizeof kr.key);
        return c.error("xcp_seed_key_failed", "key exceeds the negotiated single-CTO limit");
    }
    uint8_t cto[64] = {0xF7, static_cast<uint8_t>(kr.key_length)};
    std::memcpy(cto + 2, kr.key, kr.key_length);
    const int len = static_cast<int>(kr.key_length) + 2;
    // Key copies are wiped as soon as the CTO holds the key, and the CTO itself after sending.
    zmcli_seedkey_wipe(kr.key, sizeof kr.key);
    const int rc = send_cto(g, cto, len, r, &n, msg);
    zmcli_seedkey_wipe(cto, sizeof cto);
    if (rc != 0) return c.error("xcp_unlock_failed", msg);
    if (n < 2) return c.error("xcp_unlock_failed", "invalid UNLOCK response");
    // UNLOCK answers with the protection status still in force in byte 1.
    g.resource_protection = r[1];
    return c.ok(fmt("{\"status\":\"ok\",\"resource\":\"%s\",\"resource_protection\":\"0x%02X\"}\n", res, r[1]),
                fmt("XCP resource %s unlocked, protection=0x%02X\n", res, r[1]));
}

// --address is required (0..0xFFFFFFFF), and --address-extension is optional and defaults to 0. On
// failure *rc holds error's return value for the caller to pass on.
bool address_options(Cmd& c, uint32_t* address, uint8_t* ext, int* rc) {
    uint64_t a = 0, e = 0;
    if (!parse_range(c.opt("--address"), 0, 0xFFFFFFFFu, &a)) {
        *rc = c.error("invalid_argument", "--address must be a 32-bit unsigned value");
        return false;
    }
    if (const char* x = c.opt("--address-extension"); x != nullptr && !parse_range(x, 0, 255, &e)) {
        *rc = c.error("invalid_argument", "--address-extension must be 0..255");
        return false;
    }
    *address = static_cast<uint32_t>(a);
    *ext = static_cast<uint8_t>(e);
    return true;
}

// Reads hex digit pairs, allowing space, comma, colon or dash only between whole bytes. "12 ab:CD"
// gives 3 bytes, while "1 2" or an odd digit count gives -1, as does more than max bytes. An empty
// string gives 0.
int parse_hex_data(const char* s, uint8_t* out, int max) {
    int n = 0;
    int nib = -1;
    for (const char* p = s; *p; ++p) {
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
        else if (*p == ' ' || *p == ',' || *p == ':' || *p == '-') {
            if (nib >= 0) return -1;
            continue;
        } else return -1;
        if (nib < 0) {
            nib = v;
        } else {
            if (n >= max) return -1;
            out[n++] = static_cast<uint8_t>(nib << 4 | v);
            nib = -1;
        }
    }
    return nib >= 0 ? -1 : n;
}

// read, write and checksum of raw memory. Option errors are reported before the endpoint is
// checked, so a malformed request fails the same way on any endpoint.
int cmd_memory(Cmd& c) {
    Xcp& g = g_xcp;
    const char* sub = c.argc > 2 ? c.argv[2] : "";
    uint32_t address = 0;
    uint8_t ext = 0;
    int rc = 0;
    if (std::strcmp(sub, "read") == 0) {
        if (!address_options(c, &address, &ext, &rc)) return rc;
        uint64_t length = 0;
        if (!parse_range(c.opt("--length"), 1, 4096, &length)) return c.error("invalid_argument", "--length must be 1..4096");
        if (!g.configured) return c.error("not_configured", "XCP endpoint is not configured");
        uint8_t data[4096];
        std::string msg;
        if (memory_read(g, ext, address, static_cast<uint32_t>(length), data, msg) != 0)
            return c.error("xcp_memory_read_failed", msg);
        const std::string h = hex(data, length);
        return c.ok(fmt("{\"status\":\"ok\",\"address\":\"0x%08X\",\"address_extension\":%u,\"length\":%u,\"data\":\"",
                        address, ext, static_cast<unsigned>(length)) + h + "\"}\n",
                    fmt("XCP memory 0x%08X ext=%u (%u bytes): ", address, ext, static_cast<unsigned>(length)) + h + "\n");
    }
    if (std::strcmp(sub, "write") == 0) {
        if (!address_options(c, &address, &ext, &rc)) return rc;
        const char* text = c.opt("--data");
        uint8_t data[4096];
        // n < 1 covers a missing option, malformed hex and an empty string alike.
        const int n = text ? parse_hex_data(text, data, 4096) : -1;
        if (n < 1) return c.error("invalid_argument", "--data is required");
        const bool verify = c.flag("--verify");
        const std::string h = hex(data, static_cast<std::size_t>(n));
        // A dry run only echoes the parsed request, so it needs no configured endpoint.
        if (c.flag("--dry-run"))
            return c.ok(fmt("{\"status\":\"ok\",\"dry_run\":true,\"address\":\"0x%08X\",\"address_extension\":%u,"
                            "\"length\":%d,\"data\":\"",
                            address, ext, n) + h + "\",\"verify\":" + (verify ? "true" : "false") + "}\n",
                        fmt("DRY-RUN: XCP write %d byte(s) at 0x%08X ext=%u: ", n, address, ext) + h + "\n");
        if (!g.configured) return c.error("not_configured", "XCP endpoint is not configured");
        std::string msg;
        if (memory_write(g, ext, address, data, static_cast<uint32_t>(n), msg) != 0)
            return c.error("xcp_memory_write_failed", msg);
        // --verify reads the same range back and compares it byte for byte with what was sent.
        if (verify) {
            uint8_t back[4096];
            if (memory_read(g, ext, address, static_cast<uint32_t>(n), back, msg) != 0)
                return c.error("xcp_write_verify_failed", msg);
            if (std::memcmp(back, data, static_cast<std::size_t>(n)) != 0)
                return c.error("xcp_write_verify_failed", "raw memory readback does not match written data");
        }
        return c.ok(fmt("{\"status\":\"ok\",\"address\":\"0x%08X\",\"address_extension\":%u,\"written\":%d,"
                        "\"verified\":%s}\n",
                        address, ext, n, verify ? "true" : "false"),
                    fmt("XCP wrote %d byte(s) at 0x%08X ext=%u\n", n, address, ext));
    }
    // Checksum over a block: MTA set to the start, then one CTO with the block size in elements at
    // bytes 4-7. The answer carries the type in byte 1 and the 32-bit value in bytes 4-7.
    if (std::strcmp(sub, "checksum") == 0) {
        if (!address_options(c, &address, &ext, &rc)) return rc;
        uint64_t length = 0;
        if (!parse_range(c.opt("--length"), 1, 0xFFFFFFFFu, &length))
            return c.error("invalid_argument", "--length must be a non-zero 32-bit unsigned value");
        if (!g.configured) return c.error("not_configured", "XCP endpoint is not configured");
        if (!g.connected) return c.error("xcp_checksum_failed", "XCP endpoint is not connected");
        // The block size travels in elements of the address granularity.
        if (length % g.ag != 0)
            return c.error("xcp_checksum_failed",
                           fmt("XCP memory length must be aligned to %u-byte address granularity", g.ag));
        std::string msg;
        if (set_mta(g, ext, address, msg) != 0) return c.error("xcp_checksum_failed", msg);
        uint8_t cto[8] = {0xF3, 0, 0, 0};
        // The block size is sent in elements. For example, 4096 bytes at 4-byte granularity is
        // sent as 1024.
        put32(cto + 4, static_cast<uint32_t>(length / g.ag), g.msb_first);
        uint8_t r[64];
        int n = 0;
        if (send_cto(g, cto, 8, r, &n, msg) != 0) return c.error("xcp_checksum_failed", msg);
        if (n < 8) return c.error("xcp_checksum_failed", "invalid checksum response");
        const uint32_t sum = get32(r + 4, g.msb_first);
        return c.ok(fmt("{\"status\":\"ok\",\"address\":\"0x%08X\",\"length\":%u,\"checksum_type\":\"0x%02X\","
                        "\"checksum\":\"0x%08X\"}\n",
                        address, static_cast<unsigned>(length), r[1], sum),
                    fmt("XCP checksum type=0x%02X value=0x%08X\n", r[1], sum));
    }
    return c.error("unsupported_operation", "unsupported XCP operation");
}

// Copies the fields the decoder and encoder need from an A2L symbol.
ZMCLI_XcpObject object_of(const ZMCLI_A2lSymbol& s) {
    ZMCLI_XcpObject o{};
    o.data_type = s.data_type;
    o.byte_size = s.byte_size;
    o.bit_mask = s.bit_mask;
    o.msb_first = s.byte_order;
    o.factor = s.factor;
    o.offset = s.offset;
    o.lower_limit = s.lower_limit;
    o.upper_limit = s.upper_limit;
    return o;
}

// The A2L selector of a command (its --database, else the endpoint's) and the
// directory its files must stay inside (null: none).
const char* database_of(const Cmd& c, const Xcp& g, const char** root) {
    // A non-empty --database on the command wins and is confined by the caller's root. Otherwise
    // the configured database is used with the root recorded at config.
    const char* db = c.opt("--database");
    if (db != nullptr && *db != '\0') {
        *root = c.confine_root;
        return db;
    }
    *root = g.database_root[0] != '\0' ? g.database_root : nullptr;
    return g.database;
}

// Only scalar symbols of 1..8 bytes with a known address and a supported conversion can be read or
// written here.
bool symbol_layout_ok(const ZMCLI_A2lSymbol& s) {
    return s.address_available && s.byte_size >= 1 && s.byte_size <= 8 && s.supported && s.element_count == 1;
}

// The name is argv[3] when it is no option, otherwise --name. Returns 0 with *sym filled, or
// error's 1 after writing the reply.
int resolve(Cmd& c, const char* keyword, ZMCLI_A2lSymbol* sym) {
    const char* name = (c.argc > 3 && c.argv[3][0] != '-') ? c.argv[3] : c.opt("--name");
    if (name == nullptr || *name == '\0') return c.error("a2l_symbol_error", "symbol name is required");
    const char* root = nullptr;
    const char* db = database_of(c, g_xcp, &root);
    char err[256] = "";
    if (zmcli_a2l_resolve_symbols(db, c.opt("--module"), &name, 1, keyword, sym, nullptr, root, err, sizeof err) != 0)
        return c.error("a2l_symbol_error", err[0] ? err : "A2L symbol was not found");
    if (!symbol_layout_ok(*sym))
        return c.error("unsupported_a2l_layout", "A2L symbol layout or conversion is not supported");
    return 0;
}

// Resolves the symbol, reads its bytes over XCP, and reports raw and physical values. A non-finite
// physical value is sent as JSON null.
int cmd_symbol_read(Cmd& c, const char* keyword) {
    Xcp& g = g_xcp;
    ZMCLI_A2lSymbol sym;
    if (int rc = resolve(c, keyword, &sym); rc != 0) return rc;
    if (!g.configured) return c.error("not_configured", "XCP endpoint is not configured");
    uint8_t bytes[8];
    std::string msg;
    if (memory_read(g, sym.address_extension, sym.address, sym.byte_size, bytes, msg) != 0)
        return c.error("xcp_symbol_read_failed", msg);
    uint64_t raw = 0;
    double phys = 0;
    zmcli_xcp_decode(object_of(sym), bytes, &raw, &phys);
    return c.ok("{\"status\":\"ok\",\"name\":" + jstr(sym.name) + ",\"keyword\":" + jstr(sym.keyword) +
                    fmt(",\"address\":\"0x%08X\",\"raw\":%llu,\"physical\":", sym.address,
                        static_cast<unsigned long long>(raw)) +
                    jnum(phys) + ",\"unit\":" + jstr(sym.unit) + "}\n",
                fmt("%s = %.17g %s (raw=%llu)\n", sym.name, phys, sym.unit, static_cast<unsigned long long>(raw)));
}

// Checks the value against the A2L limits, encodes it, writes it, and reads it back. The raw value
// decoded from the readback must equal the raw value decoded from the bytes written.
int cmd_characteristic_write(Cmd& c) {
    Xcp& g = g_xcp;
    ZMCLI_A2lSymbol sym;
    if (int rc = resolve(c, "CHARACTERISTIC", &sym); rc != 0) return rc;
    const char* vt = c.opt("--value");
    double v = 0;
    bool ok = false;
    if (vt != nullptr && *vt) {
        errno = 0;
        char* end = nullptr;
        v = std::strtod(vt, &end);
        ok = errno == 0 && *end == '\0' && std::isfinite(v);
    }
    const ZMCLI_XcpObject o = object_of(sym);
    uint8_t old[8] = {}, out[8] = {};
    uint64_t raw = 0;
    if (!ok || v < sym.lower_limit || v > sym.upper_limit)
        return c.error("invalid_argument", "--value is required and must satisfy A2L limits");
    if (!sym.writable) return c.error("a2l_write_protected", "A2L characteristic is not writable online");
    if (!g.configured) return c.error("not_configured", "XCP endpoint is not configured");
    std::string msg;
    // A mask covering fewer bits than the symbol's width means the write must keep the other bits.
    // For example, a 2-byte symbol with mask 0x0FF0 is partial, while 0xFFFF or all-ones is not.
    const bool partial = sym.bit_mask != ~0ull && sym.bit_mask != (sym.byte_size >= 8 ? ~0ull : (1ull << (8 * sym.byte_size)) - 1);
    // For a partial mask the current bytes are read first, so zmcli_xcp_encode can merge the new
    // field into them.
    if (partial && memory_read(g, sym.address_extension, sym.address, sym.byte_size, old, msg) != 0)
        return c.error("xcp_symbol_write_failed", msg);
    if (zmcli_xcp_encode(o, v, old, out, &raw) != 0)
        return c.error("a2l_range_error", "physical value cannot be represented");
    if (memory_write(g, sym.address_extension, sym.address, out, sym.byte_size, msg) != 0)
        return c.error("xcp_symbol_write_failed", msg);
    uint8_t back[8];
    if (memory_read(g, sym.address_extension, sym.address, sym.byte_size, back, msg) != 0)
        return c.error("xcp_write_verify_failed", msg);
    uint64_t back_raw = 0;
    double back_phys = 0;
    zmcli_xcp_decode(o, back, &back_raw, &back_phys);
    // The raw value as decoded from what was written, for the comparison.
    uint64_t want_raw = 0;
    double want_phys = 0;
    zmcli_xcp_decode(o, out, &want_raw, &want_phys);
    // Compared as decoded raw values, so bits outside the mask that the ECU may change do not fail
    // the check.
    if (back_raw != want_raw) return c.error("xcp_write_verify_failed", "readback differs from requested raw value");
    return c.ok("{\"status\":\"ok\",\"name\":" + jstr(sym.name) + ",\"requested\":" + jnum(v) +
                    fmt(",\"raw\":%llu,\"readback_raw\":%llu,\"verified\":true}\n",
                        static_cast<unsigned long long>(want_raw), static_cast<unsigned long long>(back_raw)),
                fmt("%s = %.17g (raw=%llu, readback=%llu)\n", sym.name, v, static_cast<unsigned long long>(want_raw),
                    static_cast<unsigned long long>(back_raw)));
}

// ---- DAQ -------------------------------------------------------------------------------

int simple_cto(Xcp& g, std::initializer_list<uint8_t> bytes, uint8_t* r, int* n, std::string& msg) {
    // Copies the listed bytes into a CTO and sends it. Callers give at most a few bytes, well
    // under the 64-byte buffer.
    uint8_t cto[64];
    int len = 0;
    for (uint8_t b : bytes) cto[len++] = b;
    return send_cto(g, cto, len, r, n, msg);
}

// Builds one DAQ list with one ODT holding every named MEASUREMENT, bound to one event channel.
// The endpoint's own DAQ record changes only after every step succeeded.
int cmd_daq_create(Cmd& c) {
    Xcp& g = g_xcp;
    if (!g.configured) return c.error("not_configured", "XCP endpoint is not configured");
    if (!g.connected) return c.error("xcp_daq_config_failed", "XCP endpoint is not connected");
    const char* ev = c.opt("--event-channel");
    if (ev == nullptr) return c.error("xcp_daq_config_failed", "--event-channel is required");
    uint8_t r[64];
    int n = 0;
    std::string msg;
    if (simple_cto(g, {0xD9}, r, &n, msg) != 0) return c.error("xcp_daq_config_failed", msg);
    if (n < 8) return c.error("xcp_daq_config_failed", "invalid GET_DAQ_RESOLUTION_INFO response");
    // GET_DAQ_RESOLUTION_INFO: byte 1 is the entry granularity for DAQ and byte 2 the largest
    // entry size, in granularity units.
    const uint8_t gran = r[1], max_entry = r[2];
    if ((gran != 1 && gran != 2 && gran != 4 && gran != 8) || max_entry == 0)
        return c.error("xcp_daq_config_failed", "slave reported invalid DAQ entry granularity or maximum size");
    uint64_t event = 0, prescaler = 1;
    if (!parse_range(ev, 0, 65535, &event)) return c.error("xcp_daq_config_failed", "--event-channel must be 0..65535");
    if (const char* p = c.opt("--prescaler"); p != nullptr && !parse_range(p, 1, 255, &prescaler))
        return c.error("xcp_daq_config_failed", "--prescaler must be 1..255");
    // Positional arguments from argv[3] on are symbol names, and options are skipped.
    const char* names[kMaxMeasurements + 1];
    std::size_t count = 0;
    for (int i = 3; i < c.argc; i++) {
        if (c.argv[i][0] == '-') continue;
        if (count == kMaxMeasurements)
            return c.error("xcp_daq_config_failed", fmt("DAQ supports at most %d symbols", kMaxMeasurements));
        names[count++] = c.argv[i];
    }
    if (count == 0) return c.error("xcp_daq_config_failed", "at least one A2L MEASUREMENT is required");
    static ZMCLI_A2lSymbol syms[kMaxMeasurements]; // under the XCP lock
    const char* root = nullptr;
    const char* db = database_of(c, g, &root);
    char err[256] = "";
    std::size_t failed = 0;
    if (zmcli_a2l_resolve_symbols(db, c.opt("--module"), names, count, "MEASUREMENT", syms, &failed, root, err,
                                  sizeof err) != 0)
        return c.error("a2l_symbol_error", err[0] ? err : "A2L symbol was not found");
    // The ODT needs one PID byte plus each symbol's bytes. For example, symbols of 4, 2 and 1
    // bytes need 8, which fits a MAX_DTO of 8.
    unsigned need = 1;
    for (std::size_t i = 0; i < count; i++) {
        const ZMCLI_A2lSymbol& s = syms[i];
        // Each entry size must be whole granularity units and within the slave's maximum entry.
        // For example, a 2-byte symbol at granularity 4 is refused.
        if (s.byte_size < 1 || s.byte_size > 8 || s.element_count != 1 || !s.supported || !s.address_available ||
            s.byte_size % gran != 0 || s.byte_size / gran > max_entry)
            return c.error("xcp_daq_config_failed", fmt("DAQ measurement %s has an unsupported scalar layout", s.name));
        need += s.byte_size;
    }
    if (need > g.max_dto)
        return c.error("xcp_daq_config_failed", fmt("DAQ ODT needs %u bytes but MAX_DTO is %u", need, g.max_dto));
    const bool m = g.msb_first;
    uint8_t cto[8];
    auto step = [&](int len) { return send_cto(g, cto, len, r, &n, msg) == 0; };
    // The configuration is built in a fixed order, one exchange per step. It frees earlier lists,
    // allocates one list, one ODT in list 0, count entries in that ODT, points at list 0 ODT 0
    // entry 0, writes each symbol as an entry, and finally binds list 0 to the event channel with
    // the prescaler.
    cto[0] = 0xD6;
    if (!step(1)) return c.error("xcp_daq_config_failed", msg);
    cto[0] = 0xD5; cto[1] = 0; put16(cto + 2, 1, m);
    if (!step(4)) return c.error("xcp_daq_config_failed", msg);
    cto[0] = 0xD4; cto[1] = 0; put16(cto + 2, 0, m); cto[4] = 1;
    if (!step(5)) return c.error("xcp_daq_config_failed", msg);
    cto[0] = 0xD3; cto[1] = 0; put16(cto + 2, 0, m); cto[4] = 0; cto[5] = static_cast<uint8_t>(count);
    if (!step(6)) return c.error("xcp_daq_config_failed", msg);
    cto[0] = 0xE2; cto[1] = 0; put16(cto + 2, 0, m); cto[4] = 0; cto[5] = 0;
    if (!step(6)) return c.error("xcp_daq_config_failed", msg);
    for (std::size_t i = 0; i < count; i++) {
        // Entry size is sent in granularity units, followed by the symbol's address extension and
        // address.
        cto[0] = 0xE1; cto[1] = 0xFF; cto[2] = static_cast<uint8_t>(syms[i].byte_size / gran);
        cto[3] = syms[i].address_extension; put32(cto + 4, syms[i].address, m);
        if (!step(8)) return c.error("xcp_daq_config_failed", msg);
    }
    cto[0] = 0xE0; cto[1] = 0; put16(cto + 2, 0, m); put16(cto + 4, static_cast<uint16_t>(event), m);
    cto[6] = static_cast<uint8_t>(prescaler); cto[7] = 0;
    if (!step(8)) return c.error("xcp_daq_config_failed", msg);
    // The local record is cleared and refilled only now, so it describes the list the slave has
    // just accepted.
    clear_daq(g);
    g.daq_configured = true;
    g.event_channel = static_cast<uint16_t>(event);
    g.measurement_count = static_cast<int>(count);
    std::memcpy(g.measurements, syms, count * sizeof syms[0]);
    g.daq_granularity = gran;
    g.daq_max_entry = max_entry;
    // Only frames from now on belong to this list.
    close_cursor(g);
    cursor_open(g, msg);
    return c.ok(fmt("{\"status\":\"ok\",\"state\":\"configured\",\"event_channel\":%u,\"measurements\":%d}\n",
                    g.event_channel, g.measurement_count),
                fmt("XCP DAQ configured: event-channel=%u measurements=%d\n", g.event_channel, g.measurement_count));
}

// Selects list 0 with START_STOP_DAQ_LIST mode 2 and takes the first PID from its answer. A second
// CTO then starts the selected lists. Both must succeed before daq_running is set.
int cmd_daq_start(Cmd& c) {
    Xcp& g = g_xcp;
    if (!g.daq_configured) return c.error("xcp_daq_start_failed", "XCP DAQ is not configured");
    uint8_t r[64];
    int n = 0;
    std::string msg;
    uint8_t cto[4] = {0xDE, 0x02};
    put16(cto + 2, 0, g.msb_first);
    if (send_cto(g, cto, 4, r, &n, msg) != 0) return c.error("xcp_daq_start_failed", msg);
    if (n < 2) return c.error("xcp_daq_start_failed", "invalid START_STOP_DAQ_LIST response");
    g.first_pid = r[1];
    if (simple_cto(g, {0xDD, 0x01}, r, &n, msg) != 0) return c.error("xcp_daq_start_failed", msg);
    g.daq_running = true;
    return c.ok(fmt("{\"status\":\"ok\",\"state\":\"running\",\"first_pid\":%u}\n", g.first_pid),
                fmt("XCP DAQ running, first PID=%u\n", g.first_pid));
}

// Stops all lists. daq_running is cleared only when the slave accepted the stop.
int daq_stop(Xcp& g, std::string& msg) {
    if (!g.connected) {
        msg = "XCP endpoint is not connected";
        return -1;
    }
    if (!g.daq_configured) {
        msg = "XCP DAQ is not configured";
        return -1;
    }
    uint8_t r[64];
    int n = 0;
    if (simple_cto(g, {0xDD, 0x00}, r, &n, msg) != 0) return -1;
    g.daq_running = false;
    return 0;
}

int cmd_daq_stop(Cmd& c) {
    std::string msg;
    if (daq_stop(g_xcp, msg) != 0) return c.error("xcp_daq_stop_failed", msg);
    return c.ok("{\"status\":\"ok\",\"state\":\"stopped\"}\n", "XCP DAQ stopped\n");
}

// A running list is stopped first. The slave's lists are freed, and only then is the local record
// cleared.
int cmd_daq_delete(Cmd& c) {
    Xcp& g = g_xcp;
    std::string msg;
    if (g.daq_running && daq_stop(g, msg) != 0) return c.error("xcp_daq_stop_failed", msg);
    uint8_t r[64];
    int n = 0;
    if (simple_cto(g, {0xD6}, r, &n, msg) != 0) return c.error("xcp_daq_delete_failed", msg);
    clear_daq(g);
    return c.ok("{\"status\":\"ok\",\"state\":\"not-configured\"}\n", "XCP DAQ configuration deleted\n");
}

// Reports local state only and sends nothing to the slave; queued is the number of DTOs waiting in
// the ring.
int cmd_daq_status(Cmd& c) {
    const Xcp& g = g_xcp;
    const char* state = g.daq_running ? "running" : g.daq_configured ? "configured" : "not configured";
    return c.ok(fmt("{\"status\":\"ok\",\"configured\":%s,\"running\":%s,\"event_channel\":%u,\"first_pid\":%u,"
                    "\"measurements\":%d,\"queued\":%u,\"received\":%llu,\"dropped\":%llu,\"route_dropped\":%llu}\n",
                    g.daq_configured ? "true" : "false", g.daq_running ? "true" : "false", g.event_channel,
                    g.first_pid, g.measurement_count, static_cast<unsigned>(g.count),
                    static_cast<unsigned long long>(g.received), static_cast<unsigned long long>(g.dropped),
                    static_cast<unsigned long long>(g.route_dropped)),
                fmt("XCP DAQ %s, measurements=%d received=%llu dropped=%llu\n", state, g.measurement_count,
                    static_cast<unsigned long long>(g.received), static_cast<unsigned long long>(g.dropped)));
}

// One decoded sample appended to json/text; false when the DTO is not one.
bool decode_sample(Xcp& g, const Dto& d, bool json, bool first, std::string& out) {
    // Frames whose PID is not this list's first PID are counted as ignored and give no sample.
    if (d.data[0] != g.first_pid) {
        g.dto_ignored++;
        return false;
    }
    unsigned need = 1;
    for (int i = 0; i < g.measurement_count; i++) need += g.measurements[i].byte_size;
    // A DTO shorter than PID plus all measurement bytes cannot be decoded and is counted as
    // dropped.
    if (d.length < need) {
        g.dropped++;
        return false;
    }
    g.received++;
    out += json ? fmt("%s{\"sequence\":%llu,\"pid\":%u,\"values\":{", first ? "" : ",",
                      static_cast<unsigned long long>(d.sequence), d.data[0])
                : fmt("DAQ seq=%llu pid=%u", static_cast<unsigned long long>(d.sequence), d.data[0]);
    // Measurements are packed back to back from byte 1, in the order their entries were written.
    unsigned at = 1;
    for (int i = 0; i < g.measurement_count; i++) {
        const ZMCLI_A2lSymbol& s = g.measurements[i];
        uint64_t raw = 0;
        double phys = 0;
        zmcli_xcp_decode(object_of(s), d.data + at, &raw, &phys);
        at += s.byte_size;
        if (json)
            out += (i ? "," : "") + jstr(s.name) + fmt(":{\"raw\":%llu,\"physical\":", static_cast<unsigned long long>(raw)) +
                   jnum(phys) + ",\"unit\":" + jstr(s.unit) + "}";
        else
            out += fmt(" %s=%.17g%s", s.name, phys, s.unit);
    }
    out += json ? "}}" : "\n";
    return true;
}

// Collects count samples, each waited for up to timeout ms, with the whole call capped at
// kCallBoundMs. For example, count 3 with timeout 1000 ends after three samples or after any
// sample wait of one second.
int cmd_daq_receive(Cmd& c, std::unique_lock<std::mutex>& lock) {
    uint64_t count = 1, timeout = 1000;
    const char* ct = c.opt("--count");
    const char* tt = c.opt("--timeout");
    if (!g_xcp.daq_configured || (ct && !parse_range(ct, 1, 1000, &count)) || (tt && !parse_range(tt, 1, 60000, &timeout)))
        return c.error("invalid_argument",
                       "DAQ must be configured; --count is 1..1000 and --timeout is 1..60000 ms");
    std::string body;
    int got = 0;
    bool timed_out = false;
    const int64_t call_end = pf::monotonic_ms() + kCallBoundMs;
    while (static_cast<uint64_t>(got) < count && !timed_out) {
        // Each sample gets a fresh window, cut off at the call's overall end.
        const int64_t sample_end = std::min<int64_t>(pf::monotonic_ms() + static_cast<int64_t>(timeout), call_end);
        bool have = false;
        while (!have) {
            Xcp& g = g_xcp;
            // Checked on every pass because give_way may have let a reset, disconnect or delete
            // run meanwhile.
            if (!g.daq_configured || !g.cursor_open || slot_closing(g)) return c.error("xcp_daq_receive_failed", "XCP channel changed or closed");
            Dto d;
            if (take_dto(g, &d)) {
                have = decode_sample(g, d, c.json, got == 0, body);
                if (have) got++;
                continue;
            }
            const int64_t left = sample_end - pf::monotonic_ms();
            // A timeout, or a client that hung up, ends collection with the samples gathered so
            // far.
            if (left <= 0 || (c.client_gone && c.client_gone())) {
                timed_out = true;
                break;
            }
            ZMCLI_RxRecord rec;
            // Records are sorted the way drain sorts them. Only a DTO queued to the ring can
            // become a sample on the next pass.
            const int r = zmcli_rx_broker_read(&g.cursor, &rec, static_cast<int>(std::min<int64_t>(left, kSliceMs)));
            if (r == ZMCLI_RX_RECORD) {
                ZMCLI_IsotpFrame f;
                if (!slave_frame(g, rec, &f)) continue;
                g.last_sequence = rec.sequence;
                const uint8_t pid = f.data[0];
                if (pid == 0xFC || pid == 0xFD) g.events++;
                else if (pid >= 0xFE) g.dto_ignored++;
                else enqueue_dto(g, f.data, f.length, rec.sequence);
            } else if (r == ZMCLI_RX_GAP) {
                g.route_dropped = g.cursor.dropped;
            } else if (r == ZMCLI_RX_EPOCH || r == ZMCLI_RX_DETACHED || slot_closing(g)) {
                g.connected = false;
                g.daq_running = false;
                return c.error("xcp_daq_receive_failed", "XCP channel changed or closed");
            } else if (r != ZMCLI_RX_TIMEOUT) {
                return c.error("xcp_daq_receive_failed", "XCP receive broker failed");
            } else {
                // Nothing came in this slice: let the others in.
                give_way(lock);
            }
        }
        // Stops once the body plus room for the closing text could no longer fit the reply.
        if (static_cast<std::size_t>(body.size()) + 256 > c.capacity)
            return c.error("response_capacity", "DAQ response exceeds bounded capacity; request fewer samples");
    }
    if (c.json)
        return c.ok("{\"status\":\"ok\",\"samples\":[" + body + fmt("],\"count\":%d,\"timed_out\":%s}\n", got,
                                                                    timed_out ? "true" : "false"),
                    "");
    return c.ok("", body + (timed_out ? fmt("DAQ timed out after %d sample(s)\n", got) : std::string()));
}

// Lists the slave's event channels with one GET_DAQ_EVENT_INFO per channel. GET_DAQ_PROCESSOR_INFO
// gives the properties in byte 1 and the channel count in bytes 4-5.
int cmd_event_channels(Cmd& c, std::unique_lock<std::mutex>& lock) {
    if (c.argc < 4 || std::strcmp(c.argv[3], "list") != 0)
        return c.error("invalid_argument", "xcp daq event-channel supports list");
    uint8_t r[64];
    int n = 0;
    std::string msg;
    Xcp& g = g_xcp;
    if (!g.configured) return c.error("not_configured", "XCP endpoint is not configured");
    if (!g.connected) return c.error("xcp_daq_info_failed", "XCP endpoint is not connected");
    if (simple_cto(g, {0xDA}, r, &n, msg) != 0) return c.error("xcp_daq_info_failed", msg);
    if (n < 7) return c.error("xcp_daq_info_failed", "invalid GET_DAQ_PROCESSOR_INFO response");
    const uint8_t props = r[1];
    const unsigned max_ev = get16(r + 4, g.msb_first);
    std::string json_body, text;
    unsigned listed = 0;
    bool timed_out = false;
    const int64_t end = pf::monotonic_ms() + kCallBoundMs;
    // The lock is yielded before every channel, so a long listing does not starve other commands.
    // The endpoint is rechecked after each yield.
    for (unsigned ev = 0; ev < max_ev; ev++) {
        // Between exchanges the endpoint is free for others.
        give_way(lock);
        if (pf::monotonic_ms() >= end || (c.client_gone && c.client_gone())) {
            timed_out = true;
            break;
        }
        if (!g.connected) return c.error("xcp_daq_event_info_failed", "XCP endpoint is not connected");
        uint8_t cto[4] = {0xD7, 0};
        put16(cto + 2, static_cast<uint16_t>(ev), g.msb_first);
        if (send_cto(g, cto, 4, r, &n, msg) != 0) return c.error("xcp_daq_event_info_failed", msg);
        if (n < 7) return c.error("xcp_daq_event_info_failed", "invalid GET_DAQ_EVENT_INFO response");
        // Event info answer: byte 1 properties, 2 max DAQ lists, 3 name length, 4 time cycle, 5
        // time unit, 6 priority.
        json_body += fmt("%s{\"number\":%u,\"properties\":\"0x%02X\",\"max_daq_lists\":%u,\"name_length\":%u,"
                         "\"time_cycle\":%u,\"time_unit\":%u,\"priority\":%u}",
                         listed ? "," : "", ev, r[1], r[2], r[3], r[4], r[5], r[6]);
        text += fmt("%u properties=0x%02X cycle=%u unit=%u priority=%u\n", ev, r[1], r[4], r[5], r[6]);
        listed++;
        // Stops with an error once the form being built comes within 1024 bytes of the capacity.
        if ((c.json ? json_body.size() : text.size()) + 1024 > c.capacity)
            return c.error("response_capacity", "event-channel response exceeds capacity");
    }
    return c.ok(fmt("{\"status\":\"ok\",\"daq_properties\":\"0x%02X\",\"event_channels\":[", props) + json_body +
                    fmt("],\"count\":%u,\"timed_out\":%s}\n", listed, timed_out ? "true" : "false"),
                text);
}

// Routes on argv[1] and argv[2]. Only unlock, daq receive and event-channel get the lock, since
// they are the ones that release it between steps.
int dispatch(Cmd& c, const ZMCLI_XcpTarget& target, const ZMCLI_XcpUdsRoute& uds, std::unique_lock<std::mutex>& lock) {
    if (c.argc < 2) return c.error("invalid_argument", "xcp requires an action");
    const char* act = c.argv[1];
    const char* sub = c.argc > 2 ? c.argv[2] : "";
    if (std::strcmp(act, "config") == 0) return cmd_config(c, target, uds);
    if (std::strcmp(act, "connect") == 0) return cmd_connect(c);
    if (std::strcmp(act, "disconnect") == 0) return cmd_disconnect(c);
    if (std::strcmp(act, "status") == 0) return cmd_status(c);
    if (std::strcmp(act, "unlock") == 0) return cmd_unlock(c, lock);
    if (std::strcmp(act, "memory") == 0) return cmd_memory(c);
    if (std::strcmp(act, "measurement") == 0 && std::strcmp(sub, "read") == 0) return cmd_symbol_read(c, "MEASUREMENT");
    if (std::strcmp(act, "characteristic") == 0 && std::strcmp(sub, "read") == 0)
        return cmd_symbol_read(c, "CHARACTERISTIC");
    if (std::strcmp(act, "characteristic") == 0 && std::strcmp(sub, "write") == 0) return cmd_characteristic_write(c);
    if (std::strcmp(act, "daq") == 0) {
        if (std::strcmp(sub, "create") == 0) return cmd_daq_create(c);
        if (std::strcmp(sub, "start") == 0) return cmd_daq_start(c);
        if (std::strcmp(sub, "receive") == 0) return cmd_daq_receive(c, lock);
        if (std::strcmp(sub, "stop") == 0) return cmd_daq_stop(c);
        if (std::strcmp(sub, "status") == 0) return cmd_daq_status(c);
        if (std::strcmp(sub, "delete") == 0) return cmd_daq_delete(c);
        if (std::strcmp(sub, "event-channel") == 0) return cmd_event_channels(c, lock);
    }
    return c.error("unsupported_operation", "unsupported XCP operation");
}

// A2L data types decoded as two's complement. The signed sizes come from byte_size, not from the
// type name.
bool is_signed(const char* t) {
    return std::strcmp(t, "SBYTE") == 0 || std::strcmp(t, "SWORD") == 0 || std::strcmp(t, "SLONG") == 0 ||
           std::strcmp(t, "A_INT64") == 0;
}

// Example: 0x0FF0 gives 4. A zero mask gives 0 rather than the undefined ctz of 0.
unsigned trailing_zeros(uint64_t m) { return m == 0 ? 0 : static_cast<unsigned>(__builtin_ctzll(m)); }

// All bits of a size-byte value. For example, size 2 gives 0xFFFF, and 8 or more gives all 64 bits
// without an out-of-range shift.
uint64_t width_mask(uint32_t size) { return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1; }

// True when the mask selects only part of the value's width.
bool partial_mask(const ZMCLI_XcpObject& o) { return o.bit_mask != ~0ull && o.bit_mask != width_mask(o.byte_size); }

} // namespace

// Names of the ERR codes defined by the XCP standard. Any other byte gets the catch-all name.
const char* zmcli_xcp_error_name(uint8_t code) {
    switch (code) {
    case 0x00: return "ERR_CMD_SYNCH";
    case 0x10: return "ERR_CMD_BUSY";
    case 0x11: return "ERR_DAQ_ACTIVE";
    case 0x12: return "ERR_PGM_ACTIVE";
    case 0x20: return "ERR_CMD_UNKNOWN";
    case 0x21: return "ERR_CMD_SYNTAX";
    case 0x22: return "ERR_OUT_OF_RANGE";
    case 0x23: return "ERR_WRITE_PROTECTED";
    case 0x24: return "ERR_ACCESS_DENIED";
    case 0x25: return "ERR_ACCESS_LOCKED";
    case 0x26: return "ERR_PAGE_NOT_VALID";
    case 0x27: return "ERR_MODE_NOT_VALID";
    case 0x28: return "ERR_SEGMENT_NOT_VALID";
    case 0x29: return "ERR_SEQUENCE";
    case 0x2A: return "ERR_DAQ_CONFIG";
    case 0x30: return "ERR_MEMORY_OVERFLOW";
    case 0x31: return "ERR_GENERIC";
    case 0x32: return "ERR_VERIFY";
    default: return "ERR_VENDOR_OR_RESERVED";
    }
}

// Builds the raw value from the bytes in the object's byte order, masks it, then converts by type
// and applies factor and offset. For example, bytes 34 12 with MSB_LAST give 0x1234; with mask
// 0x0FF0 the raw value becomes 0x23.
void zmcli_xcp_decode(const ZMCLI_XcpObject& o, const uint8_t* bytes, uint64_t* raw, double* physical) {
    const uint32_t size = o.byte_size > 8 ? 8 : o.byte_size;
    uint64_t v = 0;
    for (uint32_t i = 0; i < size; i++) {
        const uint8_t b = o.msb_first ? bytes[i] : bytes[size - 1 - i];
        v = v << 8 | b;
    }
    if (partial_mask(o)) v = (v & o.bit_mask) >> trailing_zeros(o.bit_mask);
    *raw = v;
    double d;
    const char* t = o.data_type ? o.data_type : "";
    // IEEE types reinterpret the raw bits when the size matches the type. Otherwise they fall
    // through to the integer paths.
    if (std::strcmp(t, "FLOAT32_IEEE") == 0 && size == 4) {
        float f;
        const uint32_t bits = static_cast<uint32_t>(v);
        std::memcpy(&f, &bits, 4);
        d = f;
    } else if (std::strcmp(t, "FLOAT64_IEEE") == 0 && size == 8) {
        std::memcpy(&d, &v, 8);
    } else if (is_signed(t)) {
        // Sign extension by shifting up and back. For example, size 2 with raw 0xFFFE gives -2,
        // and factor 0.5 with offset 10 then gives 9.
        const unsigned bits = size * 8;
        int64_t s = bits >= 64 ? static_cast<int64_t>(v)
                               : static_cast<int64_t>(v << (64 - bits)) >> (64 - bits);
        d = static_cast<double>(s);
    } else {
        d = static_cast<double>(v);
    }
    *physical = d * o.factor + o.offset;
}

// The inverse of decode. It checks limits and finiteness, turns the physical value into a raw
// value of the type's range, and writes it in the object's byte order, merged into old for partial
// masks. Returns -1 with nothing written on any failure.
int zmcli_xcp_encode(const ZMCLI_XcpObject& o, double v, const uint8_t* old, uint8_t* out, uint64_t* raw) {
    if (!std::isfinite(v) || v < o.lower_limit || v > o.upper_limit || !std::isfinite(o.factor) || o.factor == 0 ||
        !std::isfinite(o.offset))
        return -1;
    const uint32_t size = o.byte_size;
    if (size < 1 || size > 8) return -1;
    // Example: factor 0.5, offset 10 and v 12 give r = 4.
    const double r = (v - o.offset) / o.factor;
    const char* t = o.data_type ? o.data_type : "";
    uint64_t bits = 0;
    if (std::strcmp(t, "FLOAT32_IEEE") == 0) {
        if (size != 4) return -1;
        const float f = static_cast<float>(r);
        if (!std::isfinite(f)) return -1;
        uint32_t b;
        std::memcpy(&b, &f, 4);
        bits = b;
    } else if (std::strcmp(t, "FLOAT64_IEEE") == 0) {
        if (size != 8) return -1;
        std::memcpy(&bits, &r, 8);
    } else if (is_signed(t)) {
        const unsigned w = size * 8;
        // Range of a w-bit signed value, for example -128..127 for one byte. r = 127.6 passes the
        // first check but rounds to 128 and is refused.
        const double lo = -std::ldexp(1.0, static_cast<int>(w) - 1), hi = std::ldexp(1.0, static_cast<int>(w) - 1) - 1;
        if (!(r >= lo && r <= hi)) return -1;
        const double rounded = std::round(r);
        if (rounded < lo || rounded > hi) return -1;
        bits = static_cast<uint64_t>(static_cast<int64_t>(rounded)) & width_mask(size);
    } else {
        const bool partial = partial_mask(o);
        // With a partial mask the ceiling is the field's own width. For example, mask 0x0FF0
        // allows 0..255.
        const double max = partial ? static_cast<double>(o.bit_mask >> trailing_zeros(o.bit_mask))
                                   : (size >= 8 ? 18446744073709551615.0 : static_cast<double>(width_mask(size)));
        if (!(r >= 0 && r <= max)) return -1;
        const double rounded = std::round(r);
        if (rounded > max) return -1;
        // The 2^64 double cannot be cast to uint64_t, so values that round to it map to all ones.
        bits = rounded >= 18446744073709551615.0 ? ~0ull : static_cast<uint64_t>(rounded);
    }
    *raw = bits;
    uint64_t word = bits;
    // For a partial mask the current word is built from old, and the new bits are shifted into the
    // mask over it. For example, mask 0x0FF0, old 0xA005 and raw 0x23 give 0xA235.
    if (partial_mask(o)) {
        uint64_t cur = 0;
        for (uint32_t i = 0; i < size; i++) cur = cur << 8 | (o.msb_first ? old[i] : old[size - 1 - i]);
        word = ((bits << trailing_zeros(o.bit_mask)) & o.bit_mask) | (cur & ~o.bit_mask);
    }
    // Byte i of the word, from the low end, goes to out[i] for MSB_LAST or out[size - 1 - i] for
    // MSB_FIRST.
    for (uint32_t i = 0; i < size; i++) {
        const uint8_t b = static_cast<uint8_t>(word >> (8 * i));
        out[o.msb_first ? size - 1 - i : i] = b;
    }
    return 0;
}

// Empties the reply before any work, so every return path leaves a string in it. The XCP lock is
// taken through take_lock and held, apart from the commands' own yields, until dispatch returns.
int zmcli_xcp_daemon_command(int argc, char** argv, int json, const ZMCLI_XcpTarget& target,
                             const ZMCLI_XcpUdsRoute& uds, char* reply, std::size_t capacity, bool (*client_gone)(),
                             const char* confine_root) {
    if (reply == nullptr || capacity == 0) return -1;
    reply[0] = '\0';
    Cmd c{argc, argv, json != 0, reply, capacity, client_gone, confine_root};
    std::unique_lock<std::mutex> lock = take_lock();
    return dispatch(c, target, uds, lock);
}

// Resolves the target channel and the UDS route under the daemon command mutex, unless the caller
// already holds it (locked). That mutex is released before the XCP lock is taken, so a long
// exchange never holds the daemon's command lock.
int zmcli_xcp_run(int argc, char** argv, int json, bool locked, char* reply, std::size_t capacity,
                  bool (*client_gone)(), const char* confine_root) {
    ZMCLI_XcpTarget target;
    ZMCLI_XcpUdsRoute uds;
    {
        std::unique_lock<std::mutex> lk;
        if (!locked) lk = std::unique_lock<std::mutex>(daemon_command_mutex());
        const DaemonSlot* slots = daemon_slots();
        int slot = -1;
        for (int i = 2; i < argc; i++) {
            if (argv[i] == nullptr || std::strncmp(argv[i], "--channel=", 10) != 0) continue;
            const char* sel = argv[i] + 10;
            // An empty --channel= picks slot 0 if it is open, else the first open slot whose port
            // is 0. Without --channel the target stays empty and only config set refuses it.
            if (*sel != '\0') {
                slot = daemon_resolve_ch(sel);
            } else if (slots[0].open) {
                slot = 0;
            } else {
                for (int k = 0; k < ZMCLI_DAEMON_SLOTS && slot < 0; k++)
                    if (slots[k].open && slots[k].info.port == 0) slot = k;
            }
            break;
        }
        if (slot >= 0 && slot < ZMCLI_DAEMON_SLOTS && slots[slot].open && slots[slot].handle != nullptr) {
            target.handle = slots[slot].handle;
            target.slot = slot;
            target.generation = daemon_slot_io_generation(slot);
        }
        const DaemonUdsSession s = daemon_uds_session();
        uds.active = s.configured ? 1 : 0;
        uds.slot = s.slot;
        uds.response_id = s.response_id;
        uds.fd = s.fd ? 1 : 0;
    }
    return zmcli_xcp_daemon_command(argc, argv, json, target, uds, reply, capacity, client_gone, confine_root);
}

// Drops the endpoint without sending anything to the slave, after any command in flight has
// finished.
void zmcli_xcp_reset() {
    std::unique_lock<std::mutex> lk = take_lock();
    reset_locked();
}

// Flags the slot before waiting for the lock, so a command in an exchange notices slot_closing
// within one slice and releases the lock. The flag is cleared once the lock is held, since
// shutdown_locked still has to talk to the slave.
void zmcli_xcp_shutdown() {
    // A command in flight gives up its wait first.
    const int slot = zmcli_xcp_configured_slot();
    g_closing_slot = slot;
    std::unique_lock<std::mutex> lk = take_lock();
    g_closing_slot = -1;
    shutdown_locked();
}

// Read from the published route, so callers never wait for a command on the XCP lock.
int zmcli_xcp_configured_slot() {
    const Route r = route();
    return r.configured ? r.slot : -1;
}

// 1 when a UDS response route on this slot with this ID and FD flag would receive the XCP slave's
// frames.
int zmcli_xcp_route_conflicts(int slot, uint32_t response_id, int fd) {
    const Route r = route();
    return r.configured && r.slot == slot && r.slave_id == response_id && r.fdf == (fd != 0) ? 1 : 0;
}

// Flags the slot so a waiting command gives up, then resets the endpoint without talking to it.
// The recheck under the lock skips the reset if the endpoint was reconfigured elsewhere meanwhile.
void zmcli_xcp_channel_closing(int slot) {
    // Another slot's close never waits for a command in flight here.
    if (zmcli_xcp_configured_slot() != slot) return;
    g_closing_slot = slot;
    {
        std::unique_lock<std::mutex> lk = take_lock();
        if (g_xcp.configured && g_xcp.slot == slot) reset_locked();
    }
    g_closing_slot = -1;
}

// Called from outside the command path; it never blocks. It takes waiting DAQ frames into the ring
// only when the lock is free and DAQ runs. Returns how many slave frames it took, or -1 after
// marking the endpoint disconnected when the channel went away.
int zmcli_xcp_pump() {
    std::unique_lock<std::mutex> lk(g_xcp_lock, std::try_to_lock);
    if (!lk.owns_lock()) return 0;
    Xcp& g = g_xcp;
    if (!g.cursor_open || !g.daq_running) return 0;
    int taken = 0;
    if (drain(g, kPumpBatch, &taken) != 0) {
        g.connected = false;
        g.daq_running = false;
        return -1;
    }
    return taken;
}

// Time a client should allow for an xcp command, from its argv. Options are read as "--name=value"
// or "--name value", and the last positive value wins. For example, daq receive with --count 5 and
// --timeout 1000 gives min(5000, 60000) + 5000 = 10000 ms; other commands return 0.
long long zmcli_xcp_budget_ms(int argc, char** argv) {
    if (argc < 2 || argv == nullptr || argv[0] == nullptr || argv[1] == nullptr || std::strcmp(argv[0], "xcp") != 0)
        return 0;
    auto find = [&](const char* name, long long dflt) {
        const std::size_t n = std::strlen(name);
        long long v = dflt;
        for (int i = 2; i < argc; i++) {
            if (argv[i] == nullptr || std::strncmp(argv[i], name, n) != 0) continue;
            const char* p = argv[i][n] == '=' ? argv[i] + n + 1 : (argv[i][n] == '\0' && i + 1 < argc ? argv[i + 1] : nullptr);
            if (p == nullptr) continue;
            char* end = nullptr;
            const long long x = std::strtoll(p, &end, 0);
            if (end != p && x > 0) v = x;
        }
        return v;
    };
    const char* sub = argc > 2 && argv[2] ? argv[2] : "";
    if (std::strcmp(argv[1], "daq") == 0 && std::strcmp(sub, "receive") == 0) {
        // Worst case for receive is every sample waiting its full timeout, which the call bound
        // then caps.
        const long long total = find("--count", 1) * find("--timeout", 1000);
        return std::min<long long>(total, kCallBoundMs) + kClientMarginMs;
    }
    if (std::strcmp(argv[1], "daq") == 0 && std::strcmp(sub, "event-channel") == 0)
        return kCallBoundMs + kClientMarginMs;
    // The endpoint's timeout is the daemon's to know: the longest one it can
    // have, for a command of a few exchanges; seed/key libraries get 5 s.
    return kCallBoundMs + ZMCLI_SEEDKEY_DEFAULT_TIMEOUT_MS + kClientMarginMs;
}
