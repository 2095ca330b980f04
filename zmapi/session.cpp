// Remote sessions: a lease on a server's channels for this client, kept alive
// by a heartbeat thread.
#include "zmapi/udp.h"
#include "zmapi/device.h"
#include "zmapi/trace.h"

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

// Heap record behind a session handle: marker holds kSessionMarker while live and is zeroed before
// delete, request is resent unchanged with every heartbeat, query and release, and lock serializes
// exchanges because the heartbeat thread and API calls share fd.
struct ZM_RemoteSession_t {
    uint32_t marker = 0;
    std::atomic<bool> alive{false};
    int fd = -1;
    uint32_t peer = 0;  // network order
    ZM_RemoteSessionWireRequest request{};
    std::mutex lock;  // one exchange at a time
    zm::platform::Thread heartbeat;
};

namespace zm {

namespace {

constexpr uint32_t kSessionMarker = 0x5A4D5353u;
// The op travels in the header value field, and the reply must echo it.
constexpr uint16_t kOpQuery = 0, kOpClaim = 1, kOpHeartbeat = 2, kOpRelease = 3;
constexpr int kExchangeTimeoutMs = 2000;

std::mutex g_sessions_lock;
std::vector<ZM_RemoteSession_t*> g_sessions;  // oldest first
std::atomic<uint32_t> g_claim_counter{0};

bool info_preset(const ZM_RemoteSessionInfoTypeDef* info) {
    // The caller must fill size and set version 1 before passing info.
    return info != nullptr && info->size == sizeof(ZM_RemoteSessionInfoTypeDef) && info->version == 1;
}

// One request/response exchange on fd with the server at peer.
ZM_StatusTypeDef exchange(int fd, uint32_t peer, uint16_t op, const ZM_RemoteSessionWireRequest* body,
                          int timeout_ms, ZM_RemoteSessionInfoTypeDef* info) {
    uint8_t out[sizeof(CtrlHeader) + sizeof(ZM_RemoteSessionWireRequest)] = {};
    CtrlHeader h{};
    h.b0 = 0xEF;
    h.b1 = 0xFF;
    h.cmd = kCodeSession;
    // Only a query is marked as a read; len counts 8 bytes plus the body, or 8 alone when there is
    // none.
    h.seq = op == kOpQuery ? kSeqRead : 0;
    h.index = 1;
    h.value = op;
    h.pdu_len = body ? sizeof *body : 0;
    h.len = static_cast<uint16_t>(8 + h.pdu_len);
    std::memcpy(out, &h, sizeof h);
    if (body) std::memcpy(out + sizeof h, body, sizeof *body);
    // Drop anything left over from an exchange that timed out.
    uint8_t stale[kCtrlDatagramMax];
    // A reply arriving after its exchange timed out would otherwise be taken as this one's; the
    // loop ends only when udp_recv_from reports failure, taken as nothing left.
    while (platform::udp_recv_from(fd, stale, sizeof stale, nullptr, nullptr) >= 0) {
    }
    long rc = platform::udp_send_to(fd, out, sizeof h + h.pdu_len, peer, udp_peer_ctrl_port());
    if (rc < 0) {
        trace(kTraceError, "Remote session sendto() failed, result=%ld, error=%d.\n", rc, errno);
        return ZM_ERROR_ILLNET;
    }
    int r = platform::wait_readable(fd, timeout_ms);
    if (r == 0) return ZM_ERROR_BUSTIMEOUT;
    if (r < 0) {
        trace(kTraceError, "Remote session select() failed, result=%d, error=%d.\n", r, errno);
        return ZM_ERROR_ILLNET;
    }
    uint8_t in[kCtrlDatagramMax];
    uint32_t from = 0;
    long n = platform::udp_recv_from(fd, in, sizeof in, &from, nullptr);
    if (n < 0) {
        trace(kTraceError, "Remote session recvfrom() failed, error=%d.\n", errno);
        return ZM_ERROR_ILLNET;
    }
    constexpr long kWant = sizeof(CtrlHeader) + sizeof(ZM_RemoteSessionInfoTypeDef);
    // Replies from another address, or too short to hold header and info, are rejected.
    if (from != peer || n < kWant) return ZM_ERROR_ILLDATA;
    CtrlHeader rh;
    std::memcpy(&rh, in, sizeof rh);
    // Low header nibble, command, response bit, echoed op, index and body size must all match.
    if ((rh.b0 & 0x0F) != kCtrlType || rh.cmd != kCodeSession || !(rh.seq & kSeqResponse) || rh.value != op ||
        rh.index != 1 || rh.pdu_len != sizeof(ZM_RemoteSessionInfoTypeDef))
        return ZM_ERROR_ILLDATA;
    ZM_RemoteSessionInfoTypeDef got;
    std::memcpy(&got, in + sizeof rh, sizeof got);
    if (got.size != sizeof got || got.version != 1) return ZM_ERROR_ILLDATA;
    // info is filled before the failure bit is checked, so a refusal still reports the server's
    // status.
    if (info) *info = got;
    if (rh.seq & kSeqFailure) return failure_status(got.status);
    return ZM_ERROR_OK;
}

bool parse_peer(const char* ipv4, uint32_t* peer) { return platform::parse_ipv4(ipv4 ? ipv4 : "127.0.0.1", peer); }

// Lease and heartbeat after defaults; false when the request is out of range.
bool resolve_timing(const ZM_RemoteSessionRequestTypeDef* req, uint32_t* lease, uint32_t* heartbeat) {
    // Worked cases: lease 0 becomes 10000 with heartbeat min(5000, 2000) = 2000; lease 3000 with
    // heartbeat 0 gives 1500; lease 8000 accepts a heartbeat up to 4000; a default lease accepts
    // one up to 5000.
    if (req->size != sizeof *req || req->version != 1 || req->reserved0 != 0) return false;
    const bool default_lease = req->lease_ms == 0;
    *lease = default_lease ? 10000 : req->lease_ms;
    if (*lease < 3000 || *lease > 60000) return false;
    if (req->heartbeat_ms == 0) {
        *heartbeat = std::min<uint32_t>(*lease / 2, 2000);
        return true;
    }
    *heartbeat = req->heartbeat_ms;
    if (default_lease) return *heartbeat >= 100 && *heartbeat <= 5000;
    return *heartbeat >= 100 && *heartbeat <= *lease / 2;
}

void heartbeat_loop(ZM_RemoteSession_t* s) {
    while (s->alive.load(std::memory_order_acquire)) {
        const int64_t due = platform::monotonic_ms() + s->request.heartbeat_ms;
        while (s->alive.load(std::memory_order_acquire)) {
            const int64_t left = due - platform::monotonic_ms();
            if (left <= 0) break;
            // Sleeps in slices of at most 50 ms so a cleared alive flag is seen quickly and
            // release's join doesn't wait out a whole period.
            platform::sleep_ms(std::min<int64_t>(left, 50));
        }
        if (!s->alive.load(std::memory_order_acquire)) break;
        std::lock_guard<std::mutex> lock(s->lock);
        // Holding lock keeps this heartbeat from interleaving with another exchange on fd.
        exchange(s->fd, s->peer, kOpHeartbeat, &s->request, kExchangeTimeoutMs, nullptr);
    }
}

bool take_session(ZM_RemoteSession_t* s) {
    std::lock_guard<std::mutex> lock(g_sessions_lock);
    auto it = std::find(g_sessions.begin(), g_sessions.end(), s);
    // Not listed means already released or never claimed; the caller then gets
    // ZM_ERROR_ILLPARAMVAL instead of touching freed memory.
    if (it == g_sessions.end()) return false;
    g_sessions.erase(it);
    return true;
}

ZM_StatusTypeDef release(ZM_RemoteSession_t* s) {
    s->alive.store(false, std::memory_order_release);
    // Joined before the release exchange, so the thread can't use fd or s after they are closed
    // and freed.
    s->heartbeat.join();
    ZM_StatusTypeDef st;
    {
        std::lock_guard<std::mutex> lock(s->lock);
        st = exchange(s->fd, s->peer, kOpRelease, &s->request, kExchangeTimeoutMs, nullptr);
    }
    platform::close_fd(s->fd);
    s->marker = 0;
    // The record is freed whatever the release exchange returned; that status goes back to the
    // caller.
    delete s;
    return st;
}

} // namespace

void release_all_sessions() {
    for (;;) {
        ZM_RemoteSession_t* s = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_sessions_lock);
            if (g_sessions.empty()) return;
            s = g_sessions.back();
            // Unlisted under the list lock but released outside it, since release may block for up
            // to kExchangeTimeoutMs.
            g_sessions.pop_back();
        }
        release(s);
    }
}

} // namespace zm

using namespace zm;

extern "C" {

ZM_API ZM_StatusTypeDef ZM_QueryRemoteSession(const char* ipv4, int32_t timeout, ZM_RemoteSessionInfoTypeDef* info) {
    if (!info_preset(info)) return ZM_ERROR_ILLPARAMVAL;
    if (timeout <= 0) timeout = 1000;
    if (timeout > 60000) return ZM_ERROR_ILLPARAMVAL;
    uint32_t peer = 0;
    if (!parse_peer(ipv4, &peer)) return ZM_ERROR_ILLPARAMVAL;
    int fd = platform::udp_bind("0.0.0.0", 0);
    if (fd < 0) return ZM_ERROR_ILLNET;
    ZM_StatusTypeDef st = exchange(fd, peer, kOpQuery, nullptr, timeout, info);
    platform::close_fd(fd);
    return st;
}

ZM_API ZM_StatusTypeDef ZM_ClaimRemoteSession(ZM_RemoteSessionHandle* session, const char* ipv4,
                                              const ZM_RemoteSessionRequestTypeDef* request,
                                              ZM_RemoteSessionInfoTypeDef* info) {
    // *session must be null on entry, so a live handle is never overwritten.
    if (session == nullptr || *session != nullptr || request == nullptr || !info_preset(info))
        return ZM_ERROR_ILLPARAMVAL;
    uint32_t lease = 0, heartbeat = 0, peer = 0;
    if (!resolve_timing(request, &lease, &heartbeat) || !parse_peer(ipv4, &peer)) return ZM_ERROR_ILLPARAMVAL;
    int fd = platform::udp_bind("0.0.0.0", 0);
    if (fd < 0) return ZM_ERROR_ILLNET;
    auto* s = new ZM_RemoteSession_t;
    s->marker = kSessionMarker;
    s->fd = fd;
    s->peer = peer;
    ZM_RemoteSessionWireRequest& w = s->request;
    w.size = sizeof w;
    w.version = 1;
    w.lease_ms = lease;
    w.heartbeat_ms = heartbeat;
    // Token words come from wall time, processor clock, the claim counter and the record address
    // mixed with the process id.
    w.token[0] = static_cast<uint32_t>(std::time(nullptr));
    w.token[1] = static_cast<uint32_t>(std::clock());
    w.token[2] = ++g_claim_counter;
    w.token[3] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s)) ^
                 static_cast<uint32_t>(platform::current_process_id());
    std::memcpy(w.owner, request->owner, sizeof w.owner);
    w.owner[sizeof w.owner - 1] = '\0';
    w.client_word = request->client_word;
    w.client_byte = request->client_byte;
    ZM_StatusTypeDef st = exchange(fd, peer, kOpClaim, &w, kExchangeTimeoutMs, info);
    // On refusal nothing is listed and no thread runs, so the socket and record are dropped
    // directly.
    if (st != ZM_ERROR_OK) {
        platform::close_fd(fd);
        delete s;
        return st;
    }
    // Set before start, since heartbeat_loop exits at once when alive is false.
    s->alive.store(true);
    if (!s->heartbeat.start([s] { heartbeat_loop(s); }, device_thread_priority(), "zm-heartbeat")) {
        // A failed thread start still tells the server to release the lease just claimed.
        release(s);
        return ZM_ERROR_RESOURCE;
    }
    {
        std::lock_guard<std::mutex> lock(g_sessions_lock);
        // Listed only once fully set up, so other calls never find a half-built session.
        g_sessions.push_back(s);
    }
    *session = s;
    return ZM_ERROR_OK;
}

ZM_API ZM_StatusTypeDef ZM_GetRemoteSessionInfo(ZM_RemoteSessionHandle session, ZM_RemoteSessionInfoTypeDef* info) {
    if (!info_preset(info) || session == nullptr) return ZM_ERROR_ILLPARAMVAL;
    // Taken while the session is still listed: a release waits for this
    // exchange before it frees the record.
    std::unique_lock<std::mutex> lock;
    {
        std::lock_guard<std::mutex> list(g_sessions_lock);
        if (std::find(g_sessions.begin(), g_sessions.end(), session) == g_sessions.end()) return ZM_ERROR_ILLPARAMVAL;
        lock = std::unique_lock<std::mutex>(session->lock);
    }
    // Unlike ZM_QueryRemoteSession, this query carries the session request, and so its token.
    return exchange(session->fd, session->peer, kOpQuery, &session->request, kExchangeTimeoutMs, info);
}

ZM_API ZM_StatusTypeDef ZM_ReleaseRemoteSession(ZM_RemoteSessionHandle session) {
    // Unlisting first makes a second release, or an info call that comes after it, fail with
    // ZM_ERROR_ILLPARAMVAL rather than reach the freed record.
    if (session == nullptr || !take_session(session)) return ZM_ERROR_ILLPARAMVAL;
    return release(session);
}

} // extern "C"
