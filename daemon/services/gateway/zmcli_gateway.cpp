/*
 * Exports the daemon's open physical channels to one remote host over UDP: control requests arrive
 * on port 3502 and frame datagrams on 2502, and both are accepted only from the configured target.
 * zmcli_gateway_start_typed numbers the channels into a logical table, binds the sockets, opens
 * one broker cursor per channel and starts a worker thread plus one waker thread per channel. The
 * worker handles control datagrams and session expiry while holding the daemon's command lock,
 * writes incoming frames to slots under each slot's I/O lock, and packs broker records into
 * datagrams for the client. All of this state lives in the single Gateway g.
 * zmcli_gateway_shutdown joins the threads before releasing the session and closing sockets and
 * cursors.
 */
#include "daemon/services/gateway/zmcli_gateway.h"

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli_text.h"
#include "daemon/core/zmcli_daemon_core.h"
#include "daemon/services/gateway/zmcli_gateway_protocol.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "zmapi/zmapi.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace pf = zm::platform;

// Frame datagrams to the client always go to the target's 2502; control answers go to whichever
// port the request came from.
constexpr uint16_t kIoPort = 2502;
constexpr uint16_t kCtrlPort = 3502;
// Logical channels are numbered from 0 up to 23, and a logical index is carried as group*16 +
// channel in frames and control headers.
constexpr int kMaxLogical = 24;
// Per worker turn, at most this many frame datagrams are read, control datagrams handled and
// broker records forwarded.
constexpr int kPerTurn = 64;
// Size of one outgoing frame datagram; records are packed into it until the next one would not
// fit.
constexpr size_t kOutDatagramMax = 1400;
constexpr size_t kIoReceiveMax = 65536;
// Largest control payload accepted; the zero-filled answer to a failed read is capped at this as
// well.
constexpr uint32_t kCtrlDataMax = 1024;
constexpr uint32_t kFailureMagic = 0x4B4C4D5Au;  // "ZMLK"
constexpr uint32_t kFailureVersion = 0x00010010u;
// Bits of CtrlHeader.seq: read request, failure in an answer, and answer.
constexpr uint8_t kSeqRead = 0x80, kSeqFailure = 0x40, kSeqResponse = 0x20;
const char kDefaultName[] = "ZMCLI Gateway";

#pragma pack(push, 1)
// Wire layout of a control datagram's 16-byte header, copied directly to and from datagram bytes;
// len counts 8 bytes plus the payload, pdu_len the payload alone.
struct CtrlHeader {
    uint8_t b0;
    uint8_t b1;
    uint16_t len;
    uint32_t timestamp;
    uint16_t pdu_len;
    uint8_t cmd;
    uint8_t seq;
    uint16_t index;
    uint16_t value;
};
#pragma pack(pop)
static_assert(sizeof(CtrlHeader) == 16, "control header");
static_assert(sizeof(ZM_RemoteSessionWireRequest) == 96, "session request");
static_assert(sizeof(ZM_RemoteSessionInfoTypeDef) == 120, "session info");

// One exported channel: its daemon slot, its bus kind and the broker cursor from which the worker
// forwards records.
struct Logical {
    int slot = -1;
    bool lin = false;
    // The slot's handle as taken under the command lock; usable off it while
    // its I/O generation is current (checked with the slot's I/O lock held).
    ZM_ChannelHandle handle = nullptr;
    uint64_t generation = 0;
    ZMCLI_RxCursor cursor{};
    bool cursor_open = false;
    // Progress through zmcli_gateway_close_sequence_step; reset on release and by any request
    // outside the 0xC0..0xCF range.
    uint8_t close_state = 0;
    // Cursor drop count already added to g.dropped, so only the increase is counted each time.
    uint64_t seen_lost = 0;
};

struct Gateway {
    std::atomic<bool> running{false};
    std::thread worker;
    int ctrl_fd = -1, io_fd = -1;
    uint32_t target = 0, advertise = 0, bind = 0;
    char name[64] = {};
    Logical ch[kMaxLogical];
    // table[l] pairs logical l with its device group and physical port; control indexes and frame
    // addresses are translated through it.
    ZM_GatewayLogicalEntry table[kMaxLogical] = {};
    int count = 0;
    ZM_GatewayTxMap map;
    // Counters are atomic because the status and stop commands read them while the worker updates
    // them.
    std::atomic<uint32_t> l2r{0}, r2l{0}, dropped{0}, errors{0};
    // Set when the daemon was started only for this gateway; stopping the gateway then raises
    // stop_request.
    bool owned = false;
    std::atomic<bool> stop_request{false};
    // Wakes the worker when a channel has records while it sleeps: one
    // waker per exported channel blocks on the broker with its own cursor.
    zm::platform::AutoEvent wake;
    // True while the worker is about to wait; a waker sets the event only then.
    std::atomic<bool> idle{false};
    std::vector<std::thread> wakers;
};

Gateway g;

uint64_t now_ms() { return static_cast<uint64_t>(pf::monotonic_ms()); }

// Four decimal octets, nothing else.
bool parse_quad(const char* text, uint32_t* be) {
    // Syntax first: four parts of 1..3 digits each, so "1..2.3", "1.2.3." and "0001.2.3.4" fail
    // before sscanf and values above 255 fail after it.
    if (!text || !*text) return false;
    int dots = 0, digits = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (*p >= '0' && *p <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    if (dots != 3 || digits == 0) return false;
    unsigned a, b, c, d;
    if (std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
        return false;
    return pf::parse_ipv4(text, be);
}
// Byte 0 is taken as the first dotted part, so the value is expected in the order the address is
// written.
unsigned first_octet(uint32_t be) { return reinterpret_cast<const uint8_t*>(&be)[0]; }
// First part 1..223: 0.x.x.x and everything from the multicast range up is refused.
bool unicast(uint32_t be) { return first_octet(be) >= 1 && first_octet(be) <= 223; }
ZMCLI_GatewayLocalAddressCheck g_local_check = nullptr;
// A check installed with zmcli_gateway_set_local_address_check replaces the bind probe.
bool local_address(uint32_t be) { return g_local_check ? g_local_check(be) : zmcli_gateway_local_address(be); }

bool valid_name(const char* s) {
    size_t n = s ? std::strlen(s) : 0;
    if (n < 1 || n > 63) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) return false;
    }
    return true;
}

// Arbiter results become the status codes sent to the client: 0 ok, 2 busy, 5 invalid, 3 stale
// session or not owner, and 6 for any other result.
int map_result(int r) {
    switch (r) {
    case ZMCLI_CONTROL_OK: return 0;
    case ZMCLI_CONTROL_BUSY: return 2;
    case ZMCLI_CONTROL_INVALID: return 5;
    case ZMCLI_CONTROL_STALE_SESSION:
    case ZMCLI_CONTROL_NOT_OWNER: return 3;
    default: return 6;
    }
}

// Linear search over exported channels; -1 when the slot is not exported.
int logical_of_slot(int slot) {
    for (int l = 0; l < g.count; ++l)
        if (g.ch[l].slot == slot) return l;
    return -1;
}

// ---- control answers ---------------------------------------------------------

// Answers go back to the port the request came from (an enumeration comes
// from an ephemeral socket, a channel's requests from the client's 3502).
uint16_t g_reply_port = kCtrlPort;

void send_ctrl(const std::vector<uint8_t>& out) {
    // A failed send is only counted in errors; nothing is retried.
    if (pf::udp_send_to(g.ctrl_fd, out.data(), out.size(), g.target, g_reply_port) < 0) g.errors++;
}

// The answer repeats the request header with the answer bit, and optionally the failure bit, added
// to seq. Example: a 120-byte payload gives pdu_len 120, len 128 and 136 bytes on the wire.
std::vector<uint8_t> answer(const CtrlHeader& req, bool failed, const void* data, uint16_t len) {
    std::vector<uint8_t> out(sizeof(CtrlHeader) + len);
    CtrlHeader h = req;
    h.seq = uint8_t(req.seq | kSeqResponse | (failed ? kSeqFailure : 0));
    h.pdu_len = len;
    h.len = uint16_t(8 + len);
    std::memcpy(out.data(), &h, sizeof h);
    if (len && data) std::memcpy(out.data() + sizeof h, data, len);
    return out;
}

// A failure in the form the client waits for: a read gets its pdu_len bytes
// of zeros, anything else the failure record (code 0: no record).
void fail(const CtrlHeader& req, uint32_t code) {
    g.errors++;
    // A failed read still returns as many bytes as were requested (at most 1024), all zero.
    if (req.seq & kSeqRead) {
        std::vector<uint8_t> zeros(std::min<uint32_t>(req.pdu_len, kCtrlDataMax), 0);
        send_ctrl(answer(req, true, zeros.data(), uint16_t(zeros.size())));
        return;
    }
    if (code == 0) {
        send_ctrl(answer(req, true, nullptr, 0));
        return;
    }
    // Four words: magic, version, the code, and zero.
    uint32_t rec[4] = {kFailureMagic, kFailureVersion, code, 0};
    send_ctrl(answer(req, true, rec, sizeof rec));
}

// ---- sessions ----------------------------------------------------------------

uint64_t highest_generation() {
    // Largest configuration generation among exported slots; 0 when none are exported.
    uint64_t gen = 0;
    for (int l = 0; l < g.count; ++l) gen = std::max(gen, daemon_arbiter()->channels[g.ch[l].slot].config_generation);
    return gen;
}

// Returns the channels of a released or expired session to local use, with
// the daemon's own settings and tables.
int neutralize_released(uint32_t mask, const uint8_t* session_id, const char* why) {
    // Only the last failing release result is kept. Example: mask 0x5 visits slots 0 and 2; a
    // failure on 0 followed by success on 2 still returns 0's code.
    int last = 0;
    for (int slot = 0; slot < ZMCLI_CONTROL_SLOTS; ++slot) {
        if (!(mask & (1u << slot))) continue;
        ZM_StatusTypeDef st =
            daemon_slot_lent(slot) ? daemon_slot_take_back(slot, why) : zmcli_daemon_neutralize_channel(slot);
        int l = logical_of_slot(slot);
        if (l >= 0) {
            // The channel's echo tags and half-seen close sequence are cleared so nothing carries
            // over to the next user.
            zmcli_gateway_tx_reset_channel(&g.map, uint32_t(l));
            g.ch[l].close_state = 0;
        }
        int r = zmcli_control_complete_remote_channel_release(daemon_arbiter(), slot, session_id,
                                                              st == ZM_ERROR_OK, int32_t(st));
        if (r != ZMCLI_CONTROL_OK) last = map_result(r);
    }
    return last;
}

void expire_session() {
    ZMCLI_ControlArbiter* a = daemon_arbiter();
    if (!a->session.active) return;
    uint8_t id[16];
    // The id is copied before expiry so the release below uses the id of the session that expired.
    std::memcpy(id, a->session.session_id, sizeof id);
    uint32_t mask = zmcli_control_expire(a, now_ms());
    // Release runs only when the session is still marked active and its deadline has passed.
    if (a->session.active && a->session.expires_ms <= now_ms()) {
        neutralize_released(mask, id, "its session's lease ran out");
        zmcli_gateway_tx_map_init(&g.map);
        zmcli_control_finish_remote_release(a);
    }
}

void session_exchange(const CtrlHeader& req, const uint8_t* data, uint32_t from) {
    // An elapsed lease is released before this request is judged.
    expire_session();
    ZMCLI_ControlArbiter* a = daemon_arbiter();
    uint32_t code = 0;
    // Codes: 1 when index is not 1, 5 for a malformed request; value 0 only reports the state, 1
    // claims, 2 renews and 3 releases.
    if (req.index != 1) {
        code = 1;
    } else if (req.pdu_len > 96) {
        code = 5;
    } else if (req.value != 0) {
        ZM_RemoteSessionWireRequest r{};
        bool ok = req.pdu_len == 96;
        if (ok) std::memcpy(&r, data, sizeof r);
        const uint8_t zero[16] = {};
        // The request must be exactly 96 bytes with size 96, version 1, reserved0 zero and a token
        // that is not all zero.
        ok = ok && r.size == 96 && r.version == 1 && r.reserved0 == 0 && std::memcmp(r.token, zero, 16) != 0;
        const uint8_t* token = reinterpret_cast<const uint8_t*>(r.token);
        if (!ok || req.value > 3) {
            code = 5;
        } else if (req.value == 1) {
            // A lease of 0 takes the 10000 ms default; any lease outside 3000..60000 ms is refused
            // with code 5.
            uint32_t lease = r.lease_ms == 0 ? 10000 : r.lease_ms;
            char owner[33] = {};
            // The owner name is read from payload offset 36; an empty one becomes remote-zmapi.
            std::memcpy(owner, data + 36, 32);
            owner[63 - 36] = 0;
            if (!owner[0]) std::snprintf(owner, sizeof owner, "remote-zmapi");
            if (lease < 3000 || lease > 60000 || !valid_name(owner))
                code = 5;
            else
                code = uint32_t(map_result(zmcli_control_claim_remote_session(a, from, owner, token, now_ms(), lease)));
        } else if (req.value == 2) {
            code = uint32_t(map_result(zmcli_control_heartbeat_remote_session(a, from, token, now_ms())));
        } else {
            uint32_t mask = 0;
            // Release runs in two steps: begin yields the mask of channels the session holds, each
            // goes back to local use, and the tag map is cleared before the arbiter finishes.
            int r0 = zmcli_control_begin_remote_release(a, from, token, &mask);
            if (r0 != ZMCLI_CONTROL_OK) {
                code = uint32_t(map_result(r0));
            } else {
                code = uint32_t(neutralize_released(mask, token, "its session was released"));
                zmcli_gateway_tx_map_init(&g.map);
                zmcli_control_finish_remote_release(a);
            }
        }
    }
    // An info record is sent in every case, describing the session after this request, with status
    // carrying the code.
    ZM_RemoteSessionInfoTypeDef info{};
    info.size = 120;
    info.version = 1;
    info.limit = 31;
    info.status = code;
    if (a->session.active) {
        info.state = ZM_SESSION_CLAIMED;
        for (int l = 0; l < g.count; ++l) {
            const ZMCLI_ControlChannel& c = a->channels[g.ch[l].slot];
            if (c.owner == ZMCLI_CONTROL_OWNER_REMOTE) info.claimed_channels++;
        }
        uint64_t now = now_ms();
        uint64_t left = a->session.expires_ms > now ? a->session.expires_ms - now : 0;
        // The remaining lease is clamped to 32 bits, and an elapsed lease shows 0.
        info.lease_left_ms = left > 0xFFFFFFFEull ? 0xFFFFFFFFu : uint32_t(left);
        std::memcpy(info.token, a->session.session_id, 16);
        info.owner_ipv4 = a->session.client_key;
        info.claimed_flag = 2;
        std::snprintf(info.owner, sizeof info.owner, "%s", a->session.name);
    } else {
        info.state = ZM_SESSION_AVAILABLE;
        // Without a session, one faulted exported channel reports the whole gateway as faulted.
        for (int l = 0; l < g.count; ++l)
            if (a->channels[g.ch[l].slot].phase == ZMCLI_CONTROL_PHASE_FAULTED) info.state = ZM_SESSION_FAULTED;
    }
    uint64_t gen = highest_generation();
    info.generation = gen > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(gen);
    if (code != 0) g.errors++;
    send_ctrl(answer(req, code != 0, &info, sizeof info));
}

// ---- channel list ------------------------------------------------------------

void channel_list(const CtrlHeader& req) {
    const DaemonSlot* slots = daemon_slots();
    const uint8_t* adv = reinterpret_cast<const uint8_t*>(&g.advertise);
    // Entries go out eight per answer, each answer repeating the request header; with no channels
    // one empty answer is still sent. Example: 20 channels give answers of 8, 8 and 4 entries.
    for (int first = 0; first < g.count || first == 0; first += 8) {
        std::vector<ZM_ChannelInfoTypeDef> part;
        for (int l = first; l < g.count && l < first + 8; ++l) {
            ZM_ChannelInfoTypeDef e = slots[g.ch[l].slot].info;
            // Port is the logical index and the address the advertised one, so the client names
            // channels by logical number through this host.
            e.port = uint16_t(l);
            e.ipv4 = g.advertise;
            e.cap = uint16_t(e.cap | ZM_CAP_REMOTE);
            char text[128];
            // The gateway name is cut to 31 characters, and the whole label to the size of e.name
            // less its terminator.
            std::snprintf(text, sizeof text, "%.31s CH%d (%s) [%u.%u.%u.%u]", g.name, l + 1,
                          g.ch[l].lin ? "LIN" : "CANFD", adv[0], adv[1], adv[2], adv[3]);
            std::memset(e.name, 0, sizeof e.name);
            std::memcpy(e.name, text, std::min(std::strlen(text), sizeof e.name - 1));
            part.push_back(e);
        }
        send_ctrl(answer(req, false, part.data(), uint16_t(part.size() * sizeof(ZM_ChannelInfoTypeDef))));
        if (g.count == 0) break;
    }
}

// ---- per-channel requests ----------------------------------------------------

bool is_empty(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// The daemon's record of the slot follows what a remote write changed, as a
// local command would have recorded it.
void record_write(DaemonSlot& s, bool lin, uint8_t cmd, uint16_t value, const uint8_t* data, uint16_t len) {
    switch (cmd) {
    // Commands: 0xC0 mode, 0xC2 bit rate, 0xC3 termination, 0xC6 LIN settings, 0xC9 tx task, 0xCA
    // route, 0xCD power; others leave the record as it was.
    case 0xC0: s.mode = value; break;
    case 0xC2:
        if (len == 12) std::memcpy(&s.bitrate, data, 12);
        break;
    case 0xC3: s.termination = value; break;
    case 0xC6:
        // Version and checksum model, as `lin config set` keeps them.
        if (lin && len == 16) {
            s.lin_version = data[0];
            s.lin_checksum = data[1];
        }
        break;
    case 0xC9:
        // An entry at index 0..63 is stored, then the count drops past trailing all-zero entries.
        // Example: count 3, zeros written to index 2 while index 1 is already empty leaves count
        // 1.
        if (len == 128 && value <= 63) {
            std::memcpy(s.tx_tasks[value].raw, data, 128);
            int n = std::max<int>(s.tx_task_count, value + 1);
            while (n > 0 && is_empty(s.tx_tasks[n - 1].raw, 128)) --n;
            s.tx_task_count = n;
        }
        break;
    case 0xCA:
        if (len == 16 && value <= 63) {
            std::memcpy(s.routes[value].raw, data, 16);
            int n = std::max<int>(s.route_count, value + 1);
            while (n > 0 && is_empty(s.routes[n - 1].raw, 16)) --n;
            s.route_count = n;
        }
        break;
    case 0xCD: s.power = value ? 1 : 0; break;
    default: break;
    }
}

void channel_request(const CtrlHeader& req, const uint8_t* data, uint32_t from) {
    // The logical index comes from the top three bits of b0 and the low nibble of b1: b0 = 0x2F,
    // b1 = 0x03 gives 1*16 + 3 = 19, refused unless at least 20 channels are exported.
    const uint32_t l = uint32_t((req.b0 >> 5) * 16 + (req.b1 & 0x0F));
    DaemonSlot* slots = daemon_slots();
    if (l >= uint32_t(g.count)) return fail(req, 0);
    // A channel whose device went away answers as the library does for a
    // device that is gone (a failed transfer: invalid operation).
    if (!slots[g.ch[l].slot].open) return fail(req, slots[g.ch[l].slot].lost ? 1 : 0);
    Logical& lc = g.ch[l];
    DaemonSlot& s = slots[lc.slot];
    const int cls = zmcli_gateway_request_class(req.cmd, req.value);
    // Refused classes fail with code 5 before any length or ownership check.
    if (cls == ZMCLI_GATEWAY_REQ_REFUSED) return fail(req, 5);
    // A write reaches the device only in its own size, and a bit rate only
    // with a nominal rate: the daemon's record then follows the device.
    // (The read bit must be the code's own: a setting sent as a read would
    // reach the device as zeros.)
    if (cls == ZMCLI_GATEWAY_REQ_WRITE) {
        // Codes 0xF1..0xFA must carry the read bit, and every other write must not.
        const bool in_code = req.cmd >= 0xF1 && req.cmd <= 0xFA;
        if (!zmcli_gateway_write_length_ok(req.cmd, req.pdu_len) || in_code != ((req.seq & kSeqRead) != 0))
            return fail(req, 5);
        if (req.cmd == 0xC2 && data[0] == 0 && data[1] == 0) return fail(req, 5);
    }
    uint16_t index = 0;
    // The client's index is rewritten for the physical port; an index that cannot be rewritten
    // fails with code 5.
    if (zmcli_gateway_translate_index(req.cmd, req.index, l, g.table[l].port, &index) != 0) return fail(req, 5);
    const bool client_read = (req.seq & kSeqRead) != 0;
    // For a read, buf starts zeroed and receives the device's answer; for a write it holds a copy
    // of the payload that route translation may rewrite.
    std::vector<uint8_t> buf(req.pdu_len);
    if (!client_read && req.pdu_len) std::memcpy(buf.data(), data, req.pdu_len);
    const bool route_write = req.cmd == 0xCA && req.pdu_len == 16 && !client_read;
    std::vector<int> concerned{lc.slot};
    // The slot whose record holds a route: its source, as for a local
    // `route add` (an emptied entry has no source: the addressed slot).
    int route_slot = lc.slot;
    // A non-empty route is rewritten to physical terms. Byte 1 names the source logical channel,
    // and bytes 2..3 hold either one target (when byte 0 is 1) or a 16-bit mask of targets. Every
    // slot named is checked and claimed, not only the addressed one; mask 0x0005 adds logical 0
    // and 2.
    if (route_write && buf[0] != 0) {
        // The logical form is kept because the translation rewrites buf in place.
        uint8_t logical_route[16];
        std::memcpy(logical_route, buf.data(), 16);
        if (zmcli_gateway_route_to_local(buf.data(), l, g.table, uint32_t(g.count)) != 0) return fail(req, 5);
        route_slot = g.ch[logical_route[1]].slot;
        auto add = [&](uint32_t other) {
            if (other < uint32_t(g.count) && std::find(concerned.begin(), concerned.end(), g.ch[other].slot) == concerned.end())
                concerned.push_back(g.ch[other].slot);
        };
        add(logical_route[1]);
        uint16_t t = uint16_t(logical_route[2] | (logical_route[3] << 8));
        if (logical_route[0] == 1)
            add(t);
        else
            for (uint32_t b = 0; b < 16; ++b)
                if (t & (1u << b)) add(b);
    }
    ZMCLI_ControlArbiter* a = daemon_arbiter();
    if (cls == ZMCLI_GATEWAY_REQ_WRITE) {
        // With a session, only its client may write, and every concerned slot is checked before
        // any is claimed.
        if (a->session.active) {
            if (a->session.client_key != from) return fail(req, 2);
            const uint8_t* id = a->session.session_id;
            for (int slot : concerned) {
                int r = zmcli_control_check(a, slot, ZMCLI_CONTROL_REQUESTER_REMOTE, id, ZMCLI_CONTROL_ACCESS_WRITE);
                if (r != ZMCLI_CONTROL_OK) return fail(req, uint32_t(map_result(r)));
            }
            for (int slot : concerned) {
                const bool had_owner = a->channels[slot].owner != ZMCLI_CONTROL_OWNER_NONE;
                int r = zmcli_control_claim_remote_channel(a, slot, id);
                if (r != ZMCLI_CONTROL_OK) return fail(req, uint32_t(map_result(r)));
                // On the first claim the slot is lent, which keeps its settings, and reset before
                // the client configures it; a failed reset leaves the slot in the faulted phase.
                if (!had_owner) {
                    zmcli_control_set_phase(a, slot, ZMCLI_CONTROL_PHASE_CONFIGURING);
                    // The daemon's own settings come back when the session lets go.
                    daemon_slot_lend(slot);
                    if (zmcli_daemon_neutralize_channel(slot) != ZM_ERROR_OK) {
                        zmcli_control_set_phase(a, slot, ZMCLI_CONTROL_PHASE_FAULTED);
                        return fail(req, 6);
                    }
                    zmcli_control_commit_configuration(a, slot);
                }
            }
        } else {
            // Without a session, writes go through where the arbiter allows them, and each
            // concerned slot is lent so its settings can be restored on close or at shutdown.
            for (int slot : concerned) {
                int r = zmcli_control_check(a, slot, ZMCLI_CONTROL_REQUESTER_REMOTE, nullptr, ZMCLI_CONTROL_ACCESS_WRITE);
                if (r != ZMCLI_CONTROL_OK) return fail(req, uint32_t(map_result(r)));
            }
            // Shared use: the client's close gives the daemon's settings back.
            for (int slot : concerned) daemon_slot_lend(slot);
        }
    }
    ZM_StatusTypeDef st;
    {
        // Serialised with traffic writes and with the handle's close.
        std::lock_guard<std::mutex> io(daemon_slot_io_mutex(lc.slot));
        // Reads fill buf in place.
        st = ZM_Control(s.handle, req.cmd, req.value, index, buf.empty() ? nullptr : buf.data(), req.pdu_len);
    }
    // Device failures get an answer with no failure record.
    if (st != ZM_ERROR_OK) return fail(req, 0);
    // A 16-byte route read (0xDA) is rewritten to logical numbering before the client sees it.
    if (req.cmd == 0xDA && req.pdu_len == 16 && client_read &&
        zmcli_gateway_route_to_remote(buf.data(), l, g.table, uint32_t(g.count)) != 0) {
        // The device holds a route the client cannot name.
        g.errors++;
        std::vector<uint8_t> zeros(req.pdu_len, 0);
        return send_ctrl(answer(req, true, zeros.data(), req.pdu_len));
    }
    if (cls == ZMCLI_GATEWAY_REQ_WRITE) {
        // A route is recorded on its source slot, any other write on the addressed slot.
        record_write(req.cmd == 0xCA ? slots[route_slot] : s, lc.lin, req.cmd, req.value, buf.data(), req.pdu_len);
        for (int slot : concerned) {
            zmcli_control_commit_configuration(a, slot);
            // A port the client took off the bus is not shown as active.
            const DaemonSlot& c = slots[slot];
            // Bus 2 is treated as LIN: a LIN port with mode OFF, or a CAN port in config mode,
            // returns to the configuring phase.
            if (c.bus == 2 ? c.mode == ZM_LIN_MODE_OFF : c.mode == ZM_CAN_MODE_CONFIG)
                zmcli_control_set_phase(a, slot, ZMCLI_CONTROL_PHASE_CONFIGURING);
        }
    }
    bool closed = false;
    // Commands 0xC0..0xCF other than 0xCA feed the close-sequence tracker; 0xCA and 0xDA leave it
    // unchanged, and every other command restarts it.
    if (req.cmd != 0xCA && req.cmd != 0xDA && (req.cmd & 0xF0) == 0xC0) {
        closed = zmcli_gateway_close_sequence_step(&lc.close_state, lc.lin, req.cmd & 0x0F, req.value) == 1;
    } else if (req.cmd != 0xCA && req.cmd != 0xDA) {
        lc.close_state = 0;
    }
    if (client_read)
        send_ctrl(answer(req, false, buf.data(), req.pdu_len));
    else
        send_ctrl(answer(req, false, nullptr, 0));
    // The client has closed the channel (answered first: it waits for each
    // request, not for what the daemon does after).
    if (!closed) return;
    const bool owned = a->session.active && a->channels[lc.slot].owner == ZMCLI_CONTROL_OWNER_REMOTE;
    // After a close only a session-owned or lent slot is handed back: its saved settings return
    // and the session's claim on this one channel ends.
    if (!owned && !daemon_slot_lent(lc.slot)) return;
    zmcli_gateway_tx_reset_channel(&g.map, l);
    const ZM_StatusTypeDef back =
        daemon_slot_lent(lc.slot) ? daemon_slot_take_back(lc.slot, "it closed the channel") : ZM_ERROR_OK;
    if (owned)
        zmcli_control_complete_remote_channel_release(a, lc.slot, a->session.session_id, back == ZM_ERROR_OK,
                                                      int32_t(back));
}

// Handles one control datagram (under the command lock); false when none
// was waiting.
bool control_datagram() {
    // Static buffer; the worker thread is its only caller.
    static std::vector<uint8_t> buf(2048);
    uint32_t from = 0;
    uint16_t port = 0;
    long n = pf::udp_recv_from(g.ctrl_fd, buf.data(), buf.size(), &from, &port);
    if (n < 0) return false;
    // Datagrams from any other host are dropped and counted before the reply port is changed.
    if (from != g.target) {
        g.dropped++;
        return true;
    }
    // The reply port follows the latest datagram from the target, including one rejected below.
    g_reply_port = port;
    CtrlHeader h{};
    if (n < 16) {
        g.errors++;
        return true;
    }
    std::memcpy(&h, buf.data(), sizeof h);
    // Accepted only when the low nibble of b0 is 15, the answer bit is clear, len is at least 8
    // and len + 8 fits the datagram, and pdu_len is at most 1024 with pdu_len + 16 fitting too.
    if ((h.b0 & 0x0F) != 15 || (h.seq & kSeqResponse) || h.len < 8 || h.len + 8u > size_t(n) ||
        h.pdu_len > kCtrlDataMax || h.pdu_len + 16u > size_t(n)) {
        g.errors++;
        return true;
    }
    const uint8_t* data = buf.data() + 16;
    // 0xF7 with index 0xFFFF lists channels, 0xF6 is a session exchange, and anything else is
    // addressed to one channel.
    if (h.cmd == 0xF7 && h.index == 0xFFFF)
        channel_list(h);
    else if (h.cmd == 0xF6)
        session_exchange(h, data, from);
    else
        channel_request(h, data, from);
    return true;
}

// ---- frames ------------------------------------------------------------------

// Refreshes the handles of the exported channels (under the command lock): a
// slot reopened in place gets its new handle, a closed one none.
void refresh_handles() {
    const DaemonSlot* slots = daemon_slots();
    for (int l = 0; l < g.count; ++l) {
        Logical& lc = g.ch[l];
        const uint64_t gen = daemon_slot_io_generation(lc.slot);
        ZM_ChannelHandle now = slots[lc.slot].open ? slots[lc.slot].handle : nullptr;
        // Nothing changes while both the I/O generation and the handle match.
        if (gen == lc.generation && now == lc.handle) continue;
        lc.generation = gen;
        lc.handle = now;
        // The broker row went with the old handle: read the new one from here.
        if (lc.cursor_open) {
            zmcli_rx_broker_cursor_close(&lc.cursor);
            lc.cursor_open = false;
        }
        char name[32];
        std::snprintf(name, sizeof name, "gateway-%d", l);
        if (now && zmcli_rx_broker_cursor_open_named(lc.slot, 0, name, nullptr, &lc.cursor) == 0) {
            lc.cursor_open = true;
            // The drop count starts from the new cursor's own value, so losses seen before the
            // reopen are not counted again.
            lc.seen_lost = lc.cursor.dropped;
        }
    }
}

struct IoContext {
    int records = 0;
};

// Called for each record of a frame datagram: copies at most sizeof(ZM_DataTypeDef) bytes, tags
// frames whose echo the client can claim, readdresses the frame to the physical port and writes
// it. It returns 0 whether the record was written or dropped; failures show only in the counters.
int deliver_record(const uint8_t* rec, uint32_t length, void*) {
    ZM_DataTypeDef d{};
    std::memcpy(&d, rec, std::min<size_t>(length, sizeof d));
    // The sender's logical channel is group*16 + dchn: group 1, dchn 2 gives 18.
    const uint32_t l = uint32_t(d.group * 16 + d.dchn);
    const uint8_t type = d.type;
    // Echo records, types other than CAN and LIN, and LIN records with err bit 0 set are dropped.
    if (l >= uint32_t(g.count) || (type & ZM_DATA_FLAG_ECHO) || (type != ZM_DATA_TYPE_CAN && type != ZM_DATA_TYPE_LIN)) {
        g.dropped++;
        return 0;
    }
    Logical& lc = g.ch[l];
    if (type == ZM_DATA_TYPE_LIN && (d.payload.lin.err & 1)) {
        g.dropped++;
        return 0;
    }
    // Only a frame whose echo the client can claim takes one of the
    // channel's 64 tags (each reusable a second after its echo); the rest go
    // out as built, so unconfirmed traffic is not capped at 64 frames/s.
    const bool tagged = zmcli_gateway_frame_needs_slot(rec, length) == 1;
    const uint8_t kind = type == ZM_DATA_TYPE_CAN ? kGatewayKindCan : kGatewayKindLin;
    uint8_t tag = 0;
    if (tagged && type == ZM_DATA_TYPE_CAN) {
        uint32_t ctrl = d.payload.can.ctrl.value;
        // The client's sequence in ctrl bits 9..16 is saved against a fresh tag, which replaces it
        // and requests an echo; forward_echo restores the saved value when the echo arrives.
        if (zmcli_gateway_tx_allocate(&g.map, l, kind, uint8_t((ctrl >> 9) & 0xFF), now_ms(), &tag) != 0) {
            g.dropped++;
            return 0;
        }
        ctrl = (ctrl & ~ZM_CAN_CTRL_SEQ_MASK) | (uint32_t(tag) << 9) | ZM_CAN_CTRL_ECHO_RX;
        d.payload.can.ctrl.value = ctrl;
    } else if (tagged) {
        const uint8_t flags = d.payload.lin.flags;
        if (zmcli_gateway_tx_allocate(&g.map, l, kind, uint8_t(flags >> 1), now_ms(), &tag) != 0) {
            g.dropped++;
            return 0;
        }
        // LIN keeps bit 0 of flags and carries the tag in bits 1..7.
        d.payload.lin.flags = uint8_t((flags & 1) | (tag << 1));
    }
    const uint8_t port = g.table[l].port;
    d.group = uint8_t(port / 16);
    d.dchn = uint8_t(port % 16);
    ZM_StatusTypeDef st = ZM_ERROR_ILLCLIENT;
    {
        std::lock_guard<std::mutex> io(daemon_slot_io_mutex(lc.slot));
        // A handle closed (or reopened) since it was taken is never used.
        if (lc.handle && daemon_slot_io_generation(lc.slot) == lc.generation) st = ZM_Write(lc.handle, &d, 0, nullptr);
    }
    if (st != ZM_ERROR_OK) {
        // A failed write frees its tag at once instead of leaving it to expire.
        if (tagged) zmcli_gateway_tx_cancel(&g.map, l, kind, tag);
        g.errors++;
        return 0;
    }
    g.r2l++;
    return 0;
}

bool io_datagrams() {
    static std::vector<uint8_t> buf(kIoReceiveMax);
    bool any = false;
    // At most 64 datagrams per call, so a flood of frames cannot hold the worker away from control
    // requests and forwarding.
    for (int i = 0; i < kPerTurn; ++i) {
        uint32_t from = 0;
        long n = pf::udp_recv_from(g.io_fd, buf.data(), buf.size(), &from, nullptr);
        if (n < 0) break;
        any = true;
        if (from != g.target || n == 0) {
            g.dropped++;
            continue;
        }
        uint32_t count = 0;
        // A datagram that fails to parse counts once in errors and once in dropped.
        if (zmcli_gateway_parse_datagram(buf.data(), size_t(n), deliver_record, nullptr, &count) != 0) {
            g.errors++;
            g.dropped++;
        }
    }
    return any;
}

// Is the remote session the owner of the slot? Only when the command lock is
// free at once; otherwise the echo is not forwarded.
bool session_owns(int slot) {
    if (!zmcli_daemon_command_try_lock()) return false;
    const ZMCLI_ControlArbiter* a = daemon_arbiter();
    bool owns = a->session.active && a->channels[slot].owner == ZMCLI_CONTROL_OWNER_REMOTE;
    zmcli_daemon_command_unlock();
    return owns;
}

// Decides whether an echo goes to the client. A CAN or LIN echo whose tag maps to a client frame
// gets the client's saved sequence back and goes. An unmatched CAN echo goes only with ctrl bit 16
// set and the session owning the slot; an unmatched LIN echo never goes, and a LIN echo with err
// bit 0 set goes only to an owning session. Other types always pass.
bool forward_echo(ZM_DataTypeDef& d, uint32_t l) {
    const uint8_t kind_type = d.type & ZM_DATA_TYPE_MASK;
    const uint64_t now = now_ms();
    uint8_t saved = 0;
    if (kind_type == ZM_DATA_TYPE_CAN) {
        uint32_t ctrl = d.payload.can.ctrl.value;
        uint8_t tag = uint8_t((ctrl >> 9) & 0xFF);
        if (zmcli_gateway_tx_consume_ack(&g.map, l, kGatewayKindCan, tag, now, &saved) == 1) {
            d.payload.can.ctrl.value = (ctrl & ~ZM_CAN_CTRL_SEQ_MASK) | (uint32_t(saved) << 9);
            return true;
        }
        return (ctrl & (1u << 16)) && session_owns(g.ch[l].slot);
    }
    if (kind_type == ZM_DATA_TYPE_LIN) {
        if (d.payload.lin.err & 1) return session_owns(g.ch[l].slot);
        uint8_t flags = d.payload.lin.flags;
        if (zmcli_gateway_tx_consume_ack(&g.map, l, kGatewayKindLin, uint8_t(flags >> 1), now, &saved) == 1) {
            d.payload.lin.flags = uint8_t((flags & 1) | (saved << 1));
            return true;
        }
        return false;
    }
    return true;
}

bool forward_to_client() {
    uint8_t out[kOutDatagramMax];
    size_t used = 0;
    uint32_t in_datagram = 0;
    // Sends what is packed; on a failed send every record in it counts as dropped, otherwise as
    // sent.
    auto flush = [&]() {
        if (!used) return;
        if (pf::udp_send_to(g.io_fd, out, used, g.target, kIoPort) < 0) {
            g.errors++;
            g.dropped += in_datagram;
        } else {
            g.l2r += in_datagram;
        }
        used = 0;
        in_datagram = 0;
    };
    int taken = 0;
    bool found = true;
    // Round robin: one record per channel per pass, repeated while any channel yielded something
    // and fewer than 64 records were taken.
    while (taken < kPerTurn && found) {
        found = false;
        for (int l = 0; l < g.count && taken < kPerTurn; ++l) {
            Logical& lc = g.ch[l];
            if (!lc.cursor_open) continue;
            ZMCLI_RxRecord rec;
            int r = zmcli_rx_broker_read(&lc.cursor, &rec, 0);
            if (lc.cursor.dropped != lc.seen_lost) {
                g.dropped += uint32_t(lc.cursor.dropped - lc.seen_lost);
                lc.seen_lost = lc.cursor.dropped;
            }
            if (r != ZMCLI_RX_RECORD) {
                // A gap or epoch result counts as progress so the next pass reads that channel
                // again.
                if (r == ZMCLI_RX_GAP || r == ZMCLI_RX_EPOCH) found = true;
                continue;
            }
            found = true;
            ++taken;
            ZM_DataTypeDef& d = rec.data;
            // Records with length 0 or above 88 count as errors and are skipped; they still count
            // toward the 64 taken.
            if (d.len == 0 || d.len > 88) {
                g.errors++;
                continue;
            }
            if ((d.type & ZM_DATA_FLAG_ECHO) && !forward_echo(d, uint32_t(l))) continue;
            // The source address becomes the logical index: logical 18 is group 1, schn 2.
            d.group = uint8_t(l / 16);
            d.schn = uint8_t(l % 16);
            // Each record takes its 8-byte head plus its data: with d.len 64 that is 72 bytes, so
            // 19 records fill 1368 of the 1400 bytes and the 20th starts a new datagram.
            const size_t size = 8u + d.len;
            if (used + size > sizeof out) flush();
            std::memcpy(out + used, &d, size);
            used += size;
            ++in_datagram;
        }
    }
    flush();
    return taken > 0;
}

// Follows one slot's records on a cursor of its own and wakes the worker
// when it reads any while the worker is idle. The worker marks itself idle
// before its last look at the cursors, so a record is either seen there or
// read here after the mark.
void waker(int slot, int logical) {
    char name[32];
    std::snprintf(name, sizeof name, "gateway-wake-%d", logical);
    ZMCLI_RxCursor cursor{};
    bool open = false;
    std::vector<ZMCLI_RxRecord> batch(64);
    while (g.running.load()) {
        if (!open) {
            // A failed open is retried every 50 ms until the gateway stops.
            open = zmcli_rx_broker_cursor_open_named(slot, 0, name, nullptr, &cursor) == 0;
            if (!open) {
                pf::sleep_ms(50);
                continue;
            }
        }
        int n = 0;
        // The read waits at most 50 ms, so a stop is seen within that time.
        const int rc = zmcli_rx_broker_read_batch(&cursor, batch.data(), int(batch.size()), &n, 50);
        if (rc == ZMCLI_RX_RECORD || rc == ZMCLI_RX_GAP || rc == ZMCLI_RX_EPOCH) {
            if (g.idle.load()) g.wake.set();
        } else if (rc != ZMCLI_RX_TIMEOUT) {
            // The row went with its handle: follow the slot's next one.
            zmcli_rx_broker_cursor_close(&cursor);
            open = false;
        }
    }
    if (open) zmcli_rx_broker_cursor_close(&cursor);
}

// Loops until running is cleared: marks itself idle and looks once more at the cursors, waits on
// both sockets and the wake event, then refreshes handles, handles control datagrams, expires
// tags, reads frame datagrams and forwards records.
void worker() {
    const int fds[3] = {g.ctrl_fd, g.io_fd, g.wake.fd()};
    bool busy = false;
    while (g.running.load()) {
        bool ready[3] = {false, false, false};
        if (!busy) {
            // Idle first, then one more look: a record published from here
            // on makes its waker set the event.
            g.idle = true;
            busy = forward_to_client();
        }
        // Straight on while work remains; otherwise sleep until a datagram or
        // a channel's record arrives (the timeout only bounds lease and tag
        // expiry checks).
        pf::wait_any_readable(fds, 3, busy ? 0 : 50, ready);
        g.idle = false;
        // A pending wake is consumed so the next wait does not return at once for records already
        // forwarded.
        g.wake.try_consume();
        busy = false;
        // Handles and the lease are refreshed only when the lock is free at once; otherwise this
        // turn skips them.
        if (zmcli_daemon_command_try_lock()) {
            refresh_handles();
            expire_session();
            zmcli_daemon_command_unlock();
        }
        // One control datagram per hold of the command lock: a local command
        // never waits behind more than one of the client's requests.
        for (int i = 0; i < kPerTurn && zmcli_daemon_command_try_lock(); ++i) {
            const bool more = control_datagram();
            zmcli_daemon_command_unlock();
            if (!more) break;
        }
        // Tags whose echo never came are counted as dropped.
        g.dropped += zmcli_gateway_tx_expire(&g.map, now_ms());
        busy |= io_datagrams();
        busy |= forward_to_client();
    }
}

// Closes cursors and sockets, forgets the channels and clears the tag map; callers stop and join
// the threads first.
void close_everything() {
    for (int l = 0; l < g.count; ++l)
        if (g.ch[l].cursor_open) {
            zmcli_rx_broker_cursor_close(&g.ch[l].cursor);
            g.ch[l].cursor_open = false;
        }
    if (g.ctrl_fd >= 0) pf::close_fd(g.ctrl_fd);
    if (g.io_fd >= 0) pf::close_fd(g.io_fd);
    g.ctrl_fd = g.io_fd = -1;
    g.count = 0;
    zmcli_gateway_tx_map_init(&g.map);
}

// An unset (zero) address prints as an empty string.
std::string quad(uint32_t be) { return be ? pf::format_ipv4(be) : std::string(); }

bool has_json(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (!std::strcmp(argv[i], "--format=json") || !std::strcmp(argv[i], "--format=jsonl")) return true;
    return false;
}
// Options arrive in the "--name=value" form, so only that form is matched.
const char* option(int argc, char** argv, const char* name) {
    size_t n = std::strlen(name);
    for (int i = 0; i < argc; ++i)
        if (!std::strncmp(argv[i], name, n) && argv[i][n] == '=') return argv[i] + n + 1;
    return nullptr;
}
bool flag(int argc, char** argv, const char* name) {
    for (int i = 0; i < argc; ++i)
        if (!std::strcmp(argv[i], name)) return true;
    return false;
}

} // namespace

// Returns 0 when the gateway runs, or -1 with the reason in message; nothing is changed on a
// refusal before the sockets are bound.
int zmcli_gateway_start_typed(DaemonSlot* slots, const char* target, const char* advertise, const char* name,
                              const char* channel_list, int owned, char* message, std::size_t cap, const char* bind) {
    auto refuse = [&](const char* fmt, auto... args) {
        std::snprintf(message, cap, fmt, args...);
        return -1;
    };
    if (g.running.load()) return refuse("gateway already running");
    uint32_t target_be = 0;
    if (!parse_quad(target, &target_be)) return refuse("gateway start requires a valid target IPv4 address");
    if (!unicast(target_be)) return refuse("gateway target must be a unicast IPv4 address");
    // Any local user could send from this host: it would be served as the target.
    if (local_address(target_be))
        return refuse("%s is an address of this host; the gateway serves another host", target);
    if (name && !valid_name(name)) return refuse("invalid gateway name");
    uint32_t bind_be = 0;
    if (bind && (!parse_quad(bind, &bind_be) || !unicast(bind_be))) return refuse("invalid bind IPv4 address");
    if (bind && !local_address(bind_be))
        return refuse("%s is not an address of this host; --bind takes one of its own", bind);

    int open_count = 0;
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; ++i) open_count += slots[i].open ? 1 : 0;
    if (channel_list) {
        std::vector<int> wanted;
        std::string list(channel_list);
        size_t at = 0;
        // Splits on commas; an empty item, as in "a,,b" or a trailing comma, is refused, and so is
        // a slot named twice. Names that do not resolve are caught below as not open.
        while (at <= list.size()) {
            size_t comma = list.find(',', at);
            std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            if (item.empty()) return refuse("invalid --channel list");
            const int slot = daemon_resolve_ch(item.c_str());
            if (slot >= 0 && std::find(wanted.begin(), wanted.end(), slot) != wanted.end())
                return refuse("invalid --channel list");
            wanted.push_back(slot);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        // The list must name every open channel, so it can only confirm the full export.
        if (int(wanted.size()) != open_count)
            return refuse("gateway exports every daemon channel: requested %d but daemon has %d open", int(wanted.size()),
                          open_count);
        for (int s : wanted)
            if (s < 0 || s >= ZMCLI_DAEMON_SLOTS || !slots[s].open)
                return refuse("--channel contains a channel that is not open in the daemon");
    }
    // Device groups in order of their first slot; ports ascending within.
    std::vector<int> group_first;
    std::vector<std::vector<int>> groups;
    // Channels of one device form a group, groups ordered by their first slot and ports ascending
    // within one; logical numbers follow that order. Example: slot 0 (device A port 1), slot 1
    // (device B port 0), slot 2 (device A port 0) give logical 0 = slot 2, 1 = slot 0, 2 = slot 1.
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; ++i) {
        if (!slots[i].open) continue;
        // Any capability value at or above ZM_CAP_VIRTUAL is refused as remote or virtual.
        if (slots[i].info.cap >= ZM_CAP_VIRTUAL)
            return refuse("gateway exports physical channels only (daemon slot %d is remote or virtual)", i);
        if (slots[i].info.port > 255)
            return refuse("gateway route protocol cannot represent physical port %u (daemon slot %d)",
                          unsigned(slots[i].info.port), i);
        size_t gi = 0;
        for (; gi < groups.size(); ++gi)
            if (daemon_channels_share_device(&slots[groups[gi][0]].info, &slots[i].info)) break;
        if (gi == groups.size()) groups.push_back({});
        auto& grp = groups[gi];
        auto pos = grp.begin();
        while (pos != grp.end() && slots[*pos].info.port <= slots[i].info.port) ++pos;
        grp.insert(pos, i);
    }
    int total = 0;
    for (auto& grp : groups) total += int(grp.size());
    if (total > kMaxLogical) return refuse("remote ZMAPI exports at most %d channels", kMaxLogical);
    if (total == 0) return refuse("no open daemon channels");

    uint32_t adv_be = 0;
    if (advertise) {
        if (!parse_quad(advertise, &adv_be)) return refuse("invalid advertise IPv4 address");
        if (!unicast(adv_be)) return refuse("gateway advertise must be a unicast IPv4 address");
    }
    uint32_t detected = 0;
    // When no local source address for the target can be found, both --advertise and --bind must
    // be given.
    if (!pf::udp_source_address(target_be, kIoPort, &detected)) {
        if (!advertise) return refuse("unable to detect a local IPv4 address for the target; use --advertise");
        if (!bind) return refuse("unable to detect a local IPv4 address for the target; use --bind");
    }
    if (!advertise) adv_be = detected;
    // Never all interfaces: the address that reaches the target, or --bind.
    if (!bind) bind_be = detected;

    // Counters, tag map and stop flag start fresh for each run.
    g.l2r = 0;
    g.r2l = 0;
    g.dropped = 0;
    g.errors = 0;
    g.stop_request = false;
    zmcli_gateway_tx_map_init(&g.map);
    g.target = target_be;
    g.advertise = adv_be;
    g.bind = bind_be;
    std::snprintf(g.name, sizeof g.name, "%s", name ? name : kDefaultName);
    g.owned = owned != 0;
    g.count = 0;
    for (size_t gi = 0; gi < groups.size(); ++gi)
        for (int s : groups[gi]) {
            Logical& lc = g.ch[g.count];
            lc = Logical{};
            lc.slot = s;
            // LIN when the slot runs bus 2 or the device reports no CAN or CAN FD capability.
            lc.lin = slots[s].bus == 2 || (slots[s].info.cap & (ZM_CAP_CAN | ZM_CAP_CANFD)) == 0;
            lc.handle = slots[s].handle;
            lc.generation = daemon_slot_io_generation(s);
            g.table[g.count] = ZM_GatewayLogicalEntry{uint8_t(gi), uint8_t(slots[s].info.port)};
            g.count++;
        }
    const std::string host = pf::format_ipv4(bind_be);
    g.ctrl_fd = pf::udp_bind(host, kCtrlPort);
    // The I/O socket is bound only after the control one, and either failure undoes both.
    g.io_fd = g.ctrl_fd >= 0 ? pf::udp_bind(host, kIoPort) : -1;
    if (g.ctrl_fd < 0 || g.io_fd < 0) {
        close_everything();
        return refuse("failed to bind VTN UDP ports %d/%d; another remote ZMAPI endpoint may be active", kCtrlPort,
                      kIoPort);
    }
    // A 1 MiB receive buffer holds frame datagrams that arrive between worker turns.
    pf::set_receive_buffer(g.io_fd, 1 << 20);
    // Non-blocking sockets make a receive on an empty socket return below zero at once, which ends
    // each receive loop.
    if (!pf::set_nonblocking(g.ctrl_fd, true) || !pf::set_nonblocking(g.io_fd, true)) {
        close_everything();
        return refuse("failed to configure nonblocking gateway sockets");
    }
    for (int l = 0; l < g.count; ++l) {
        char cname[32];
        std::snprintf(cname, sizeof cname, "gateway-%d", l);
        if (zmcli_rx_broker_cursor_open_named(g.ch[l].slot, 0, cname, nullptr, &g.ch[l].cursor) != 0) {
            close_everything();
            return refuse("RX broker is not attached to gateway channel %d", l);
        }
        g.ch[l].cursor_open = true;
    }
    // running is set before any thread starts, since every thread loops on it.
    g.running = true;
    g.idle = false;
    g.wake.reset();
    try {
        g.worker = std::thread(worker);
        for (int l = 0; l < g.count; ++l) g.wakers.emplace_back(waker, g.ch[l].slot, l);
    } catch (...) {
        g.running = false;
        if (g.worker.joinable()) g.worker.join();
        for (std::thread& t : g.wakers) t.join();
        g.wakers.clear();
        close_everything();
        return refuse("failed to start gateway worker");
    }
    return 0;
}

void zmcli_gateway_shutdown() {
    // Returns early only when not running and no worker remains to join, so a second call does
    // nothing.
    if (!g.running.exchange(false) && !g.worker.joinable()) return;
    if (g.worker.joinable()) g.worker.join();
    for (std::thread& t : g.wakers) t.join();
    g.wakers.clear();
    ZMCLI_ControlArbiter* a = daemon_arbiter();
    // A claimed session is released with its own client key and id, returning each of its channels
    // to local use.
    if (a->session.active) {
        uint8_t id[16];
        std::memcpy(id, a->session.session_id, sizeof id);
        uint32_t mask = 0;
        if (zmcli_control_begin_remote_release(a, a->session.client_key, id, &mask) == ZMCLI_CONTROL_OK)
            neutralize_released(mask, id, "the gateway stopped");
        zmcli_control_finish_remote_release(a);
    }
    // Channels a client used without a session get the daemon's settings back too.
    for (int l = 0; l < g.count; ++l)
        if (daemon_slot_lent(g.ch[l].slot)) daemon_slot_take_back(g.ch[l].slot, "the gateway stopped");
    close_everything();
}

// Decides whether an address belongs to this host.
bool zmcli_gateway_local_address(uint32_t addr_be) {
    // Loopback, or an address a socket can be bound to (only this host's are).
    if (pf::is_loopback_ipv4(addr_be)) return true;
    const int fd = pf::udp_bind(pf::format_ipv4(addr_be), 0);
    if (fd < 0) return false;
    pf::close_fd(fd);
    return true;
}

void zmcli_gateway_set_local_address_check(ZMCLI_GatewayLocalAddressCheck check) { g_local_check = check; }

int zmcli_gateway_is_active() { return g.running.load() ? 1 : 0; }

// Reads and clears the flag set when an owned gateway stopped, so the daemon sees it once.
int zmcli_gateway_take_daemon_stop_request() { return g.stop_request.exchange(false) ? 1 : 0; }

void zmcli_gateway_snapshot(ZMCLI_GatewaySnapshot* out) {
    if (!out) return;
    *out = ZMCLI_GatewaySnapshot{};
    out->running = g.running.load() ? 1 : 0;
    if (!out->running) return;
    std::snprintf(out->target, sizeof out->target, "%s", quad(g.target).c_str());
    std::snprintf(out->advertise, sizeof out->advertise, "%s", quad(g.advertise).c_str());
    std::snprintf(out->bind, sizeof out->bind, "%s", quad(g.bind).c_str());
    std::snprintf(out->name, sizeof out->name, "%s", g.name);
    out->channels = g.count;
    out->local_to_remote = g.l2r.load();
    out->remote_to_local = g.r2l.load();
    out->dropped = g.dropped.load();
    out->errors = g.errors.load();
    const ZMCLI_ControlArbiter* a = daemon_arbiter();
    out->session_claimed = a->session.active ? 1 : 0;
    if (a->session.active) {
        std::snprintf(out->session_owner, sizeof out->session_owner, "%s", a->session.name);
        std::snprintf(out->session_owner_ipv4, sizeof out->session_owner_ipv4, "%s",
                      quad(a->session.client_key).c_str());
        uint64_t now = now_ms();
        uint64_t left = a->session.expires_ms > now ? a->session.expires_ms - now : 0;
        out->session_expires_in_ms = left > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(left);
        for (int l = 0; l < g.count; ++l)
            if (a->channels[g.ch[l].slot].owner == ZMCLI_CONTROL_OWNER_REMOTE) out->claimed_channels++;
    }
    out->config_generation = highest_generation();
}

// Serves "gateway start|stop|status" inside the daemon, writing a text or JSON reply.
void zmcli_gateway_daemon_command(DaemonSlot* slots, int argc, char** argv, char* reply, std::size_t capacity) {
    if (argc < 1) {
        zmcli_reply_printf(reply, capacity, "ERROR: gateway requires start, stop, or status\n");
        return;
    }
    const char* action = argv[0];
    const bool json = has_json(argc, argv);
    if (!std::strcmp(action, "start")) {
        char message[256] = {};
        const char* target = option(argc, argv, "--target");
        if (zmcli_gateway_start_typed(slots, target ? target : "", option(argc, argv, "--advertise"),
                                      option(argc, argv, "--name"), option(argc, argv, "--channel"),
                                      flag(argc, argv, "--owned-daemon"), message, sizeof message,
                                      option(argc, argv, "--bind")) != 0) {
            zmcli_reply_printf(reply, capacity, "ERROR: %s\n", message);
            return;
        }
        const std::string t = quad(g.target), a = quad(g.advertise);
        if (json)
            zmcli_reply_printf(reply, capacity,
                               "{\"status\":\"ok\",\"action\":\"gateway_start\",\"state\":\"running\",\"name\":\"%s\","
                               "\"target\":\"%s\",\"advertise\":\"%s\",\"channels\":%d,\"control_port\":%d,"
                               "\"io_port\":%d}\n",
                               g.name, t.c_str(), a.c_str(), g.count, kCtrlPort, kIoPort);
        else
            zmcli_reply_printf(reply, capacity,
                               "OK: gateway running as %s, %d channel(s), target=%s, advertise=%s, UDP=%d/%d\n", g.name,
                               g.count, t.c_str(), a.c_str(), kCtrlPort, kIoPort);
        return;
    }
    if (!std::strcmp(action, "stop")) {
        if (!g.running.load()) {
            zmcli_reply_printf(reply, capacity, "ERROR: gateway is not running\n");
            return;
        }
        // Counters are read before shutdown, and the reply reports them with whether the daemon
        // stops as well.
        const uint32_t l2r = g.l2r, r2l = g.r2l, dropped = g.dropped, errors = g.errors;
        const bool owned = g.owned;
        zmcli_gateway_shutdown();
        if (owned) g.stop_request = true;
        if (json)
            zmcli_reply_printf(reply, capacity,
                               "{\"status\":\"ok\",\"action\":\"gateway_stop\",\"state\":\"stopped\",\"local_to_remote\":%u,"
                               "\"remote_to_local\":%u,\"dropped\":%u,\"errors\":%u,\"daemon_stopping\":%s}\n",
                               l2r, r2l, dropped, errors, owned ? "true" : "false");
        else
            zmcli_reply_printf(reply, capacity, "OK: gateway stopped, L2R=%u, R2L=%u, dropped=%u, errors=%u%s\n", l2r,
                               r2l, dropped, errors, owned ? "; daemon stopping" : "");
        return;
    }
    if (!std::strcmp(action, "status")) {
        ZMCLI_GatewaySnapshot s;
        zmcli_gateway_snapshot(&s);
        if (json)
            zmcli_reply_printf(
                reply, capacity,
                "{\"status\":\"ok\",\"action\":\"gateway_status\",\"state\":\"%s\",\"name\":\"%s\",\"target\":\"%s\","
                "\"advertise\":\"%s\",\"channels\":%d,\"local_to_remote\":%u,\"remote_to_local\":%u,\"dropped\":%u,"
                "\"errors\":%u,\"session_claimed\":%s,\"session_owner\":\"%s\",\"session_owner_ipv4\":\"%s\","
                "\"claimed_channels\":%d,\"session_expires_in_ms\":%u,\"config_generation\":%llu}\n",
                s.running ? "running" : "stopped", s.name, s.target, s.advertise, s.channels, s.local_to_remote,
                s.remote_to_local, s.dropped, s.errors, s.session_claimed ? "true" : "false", s.session_owner,
                s.session_owner_ipv4, s.claimed_channels, s.session_expires_in_ms, s.config_generation);
        else if (!s.running)
            zmcli_reply_printf(reply, capacity, "OK: gateway stopped\n");
        else
            zmcli_reply_printf(reply, capacity,
                               "OK: gateway running, name=%s, channels=%d, target=%s, advertise=%s, L2R=%u, R2L=%u, "
                               "dropped=%u, errors=%u, session=%s%s%s, claimed_channels=%d, generation=%llu\n",
                               s.name, s.channels, s.target, s.advertise, s.local_to_remote, s.remote_to_local,
                               s.dropped, s.errors, s.session_claimed ? "claimed" : "available",
                               s.session_claimed ? " by " : "", s.session_claimed ? s.session_owner_ipv4 : "",
                               s.claimed_channels, s.config_generation);
        return;
    }
    zmcli_reply_printf(reply, capacity, "ERROR: unknown gateway action '%.64s'\n", action);
}

// Returns 1 with an error reply when the gateway runs and selector resolves, among up to 32
// enumerated channels, to a virtual or remote one; a failed enumeration or unresolved selector
// lets the open go ahead.
int zmcli_gateway_refuses_channel_open(const char* selector, char* reply, std::size_t capacity) {
    if (!g.running.load() || !selector) return 0;
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 32;
    if (ZM_Enumerate(entries, &count) != ZM_ERROR_OK) return 0;
    ZMCLI_ChannelSpec spec{};
    const ZM_ChannelInfoTypeDef* info =
        zmcli_parse_channel_spec(selector, &spec) == 0 ? zmcli_resolve_channel(entries, count, &spec) : nullptr;
    if (!info || info->cap < ZM_CAP_VIRTUAL) return 0;
    // The library serves such channels on the UDP ports the gateway holds.
    zmcli_reply_printf(reply, capacity,
                       "ERROR: channel %.64s is virtual or remote and needs UDP ports %d/%d, which the gateway "
                       "holds; stop the gateway first\n",
                       selector, kCtrlPort, kIoPort);
    return 1;
}
