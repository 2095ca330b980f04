// UDP transport: the device record of remote and virtual channels, its IO and
// control threads, control requests as datagrams, the built-in endpoint that
// lists and serves this process's USB channels, and remote enumeration.
#include "zmapi/udp.h"
#include "zmapi/device.h"
#include "zmapi/trace.h"

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace zm {

namespace {

// Ports this process sends to on the peer. set_udp_peer_ports changes only the destination; the
// sockets in open_udp_device are always bound to kUdpIoPort and kUdpCtrlPort.
std::atomic<uint16_t> g_peer_io{kUdpIoPort};
std::atomic<uint16_t> g_peer_ctrl{kUdpCtrlPort};

inline uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Host-order value of an address held in network order, for traces.
uint32_t ntohl_word(uint32_t be) {
    const auto* b = reinterpret_cast<const uint8_t*>(&be);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// Codes in these two ranges are sent as reads: udp_control sets kSeqRead for them, requires a
// non-empty answer, and copies the answer's body back to the caller.
bool is_read_code(uint8_t code) { return (code >= 0xD0 && code <= 0xDF) || (code >= 0xF1 && code <= 0xFA); }

// The built-in endpoint answers loopback peers only (whose user was checked
// on arrival), unless the operator widens it: it can reconfigure every USB
// channel this process holds.
bool endpoint_allows(const Device* dev, const platform::UdpArrival& at) {
    // at.local is true only for datagrams from this host. The user of local senders was already
    // checked by LocalSenderCheck in ctrl_loop before this runs.
    return (at.local && platform::is_loopback_ipv4(at.from_be)) || dev->endpoint_any_peer;
}

// True when a control request of this record goes to the record's own control
// socket, i.e. to this process's built-in endpoint.
bool to_own_endpoint(const Device* dev) {
    // Requests reach this process's own sockets only when the peer is loopback, the control port
    // is unchanged, and the record is bound to any address or to that same loopback address.
    if (!platform::is_loopback_ipv4(dev->peer_ipv4) || udp_peer_ctrl_port() != kUdpCtrlPort) return false;
    return dev->bind_ipv4 == 0 || dev->bind_ipv4 == dev->peer_ipv4;
}

// Channel lists the endpoint handed out, per requesting address.
struct Remembered {
    // Handles in the order their entries were sent, so an entry's port field is its index here.
    std::vector<ZM_ChannelHandle> handles;
};
// Guards g_endpoint_lists. The map is keyed by requester address alone, so a new list request from
// the same address replaces the earlier list, and entries are never erased.
std::mutex g_endpoint_lock;
std::map<uint32_t, Remembered> g_endpoint_lists;

// Builds the channel list from every opened, non-shared slot of each USB record, holding the
// device list lock so records cannot vanish meanwhile. Each entry's port is replaced by its
// position, and its name and ipv4 come from this record. The list is then sent in chunks, and the
// do-while sends one empty response when there are no entries, so the enumerator still gets an
// answer.
void endpoint_channel_list(Device* udp, uint32_t from, uint16_t from_port, const CtrlHeader& req) {
    std::vector<ZM_ChannelInfoTypeDef> entries;
    std::vector<ZM_ChannelHandle> handles;
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&udp->peer_ipv4);
    const char* udp_name = "Remote";
    // The first opened slot of the UDP record names the list; with none, "Remote" is used.
    for (auto& slot : udp->slots)
        if (slot.opened.load()) {
            udp_name = slot.info.name;
            break;
        }
    {
        std::lock_guard<std::recursive_mutex> lock(g().device_list_lock);
        for (auto& d : g().devices) {
            if (d->transport != Transport::Usb) continue;
            // kEndpointMaxChannels caps the total across all USB records, not per record.
            for (int i = 0; i < kSlotCount && static_cast<int>(entries.size()) < kEndpointMaxChannels; ++i) {
                Channel& s = d->slots[i];
                if (!s.opened.load() || i == ZM_SHARED_SLOT) continue;
                ZM_ChannelInfoTypeDef e = s.info;
                const int pos = static_cast<int>(entries.size());
                e.port = static_cast<uint16_t>(pos);
                e.ipv4 = udp->peer_ipv4;
                e.cap = static_cast<uint16_t>(e.cap | ZM_CAP_REMOTE);
                char name[160];
                std::snprintf(name, sizeof name, "%s CH%d [%d.%d.%d.%d]", udp_name, pos + 1, a[0], a[1], a[2], a[3]);
                std::memset(e.name, 0, sizeof e.name);
                // Cut to the field size, keeping at least one zero byte at the end.
                std::memcpy(e.name, name, std::min(std::strlen(name), sizeof e.name - 1));
                entries.push_back(e);
                handles.push_back(&s);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_endpoint_lock);
        // The list is stored before any response is sent, so a request that follows the answer
        // already finds its handle here.
        g_endpoint_lists[from].handles = handles;
    }
    uint8_t out[kCtrlDatagramMax];
    size_t at = 0;
    do {
        const size_t n = std::min<size_t>(kEntriesPerDatagram, entries.size() - at);
        CtrlHeader h = req;
        // Keeps the requester's sequence number and command and adds the response flag, which is
        // what ZM_EnumerateRemote filters on.
        h.seq = static_cast<uint8_t>(req.seq | kSeqResponse);
        h.pdu_len = static_cast<uint16_t>(n * sizeof(ZM_ChannelInfoTypeDef));
        h.len = static_cast<uint16_t>(8 + h.pdu_len);
        std::memcpy(out, &h, sizeof h);
        if (n) std::memcpy(out + sizeof h, entries.data() + at, h.pdu_len);
        platform::udp_send_to(udp->ctrl_fd, out, sizeof h + h.pdu_len, from, from_port);
        at += n;
    } while (at < entries.size());
    trace(kTraceVerbose, "Remote enumerated completed, %d channels detected.\n", static_cast<int>(entries.size()));
}

void endpoint_request(Device* udp, uint32_t from, uint16_t from_port, const CtrlHeader& req, const uint8_t* body) {
    ZM_ChannelHandle handle = nullptr;
    // Decodes the port the same way udp_control encodes it: the top three bits of b0 give the
    // multiple of 16, and the low nibble of b1 gives the rest. For example, b0 bits 1 and b1
    // nibble 5 give 21.
    const int logical = (req.b0 >> 5) * 16 + (req.b1 & 0x0F);
    {
        std::lock_guard<std::mutex> lock(g_endpoint_lock);
        auto it = g_endpoint_lists.find(from);
        // A requester that never fetched a list gets no reply at all, so its request times out on
        // its side.
        if (it == g_endpoint_lists.end()) return;
        // An index past the list leaves handle null, and acquire then refuses it.
        if (logical < static_cast<int>(it->second.handles.size())) handle = it->second.handles[logical];
    }
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "remote control", &st);
    if (!ref) return;
    uint8_t out[kCtrlDatagramMax] = {};
    CtrlHeader h = req;
    // ctrl_loop already checked that the datagram holds pdu_len body bytes. The copy is also
    // clipped to kCtrlDataMax so it fits the response buffer.
    const uint16_t n = std::min<uint16_t>(req.pdu_len, kCtrlDataMax);
    std::memcpy(out + sizeof h, body, n);
    // An index equal to the logical port means the requester's own port number. It is replaced by
    // the channel's local port before the USB request.
    const uint16_t index = req.index == logical ? ref.ch->info.port : req.index;
    // The same buffer carries the request body in and, for reads, the returned data out. The
    // response echoes n bytes either way.
    st = control(ref.ch, req.cmd, req.value, index, n ? out + sizeof h : nullptr, n);
    h.seq = static_cast<uint8_t>(req.seq | kSeqResponse | (st != ZM_ERROR_OK ? kSeqFailure : 0));
    h.pdu_len = n;
    h.len = static_cast<uint16_t>(8 + n);
    std::memcpy(out, &h, sizeof h);
    platform::udp_send_to(udp->ctrl_fd, out, sizeof h + n, from, from_port);
}

// Waits in 5 ms slices so a cleared running flag ends the loop promptly. Each accepted datagram is
// parsed as a whole set of records.
void io_loop(Device* dev) {
    std::vector<uint8_t> buf(kIoDatagramMax);
    // Local senders must belong to this process's user; LocalSenderCheck rate-limits the refusal
    // traces.
    LocalSenderCheck local("IO", platform::current_user_id());
    const uint16_t port = platform::local_port(dev->io_fd);
    while (dev->running.load(std::memory_order_acquire)) {
        if (platform::wait_readable(dev->io_fd, 5) <= 0) continue;
        platform::UdpArrival at;
        long n = platform::udp_recv_arrival(dev->io_fd, buf.data(), buf.size(), &at);
        if (n <= 0) continue;
        // Frames come from the peer only: anyone else could inject traffic.
        if (at.from_be != dev->peer_ipv4) continue;
        if (at.local && !local.allowed(at, port)) continue;
        // Checked again after the wait, because close_udp_device may have begun while the datagram
        // was being received.
        if (!dev->running.load(std::memory_order_acquire)) continue;
        parse_in_stream(dev, buf.data(), static_cast<uint32_t>(n));
        // A datagram holds whole records: a torn tail is dropped, never
        // joined with the start of the next datagram.
        if (dev->assembly.held > 0) {
            // Counts bytes of incomplete records that were dropped instead of being kept for the
            // next datagram.
            dev->assembly_lost += dev->assembly.held;
            dev->assembly.held = 0;
        }
    }
}

// Sorts control datagrams into responses for udp_control, which are queued and signalled, and
// requests for the built-in endpoint, which are served on this thread.
void ctrl_loop(Device* dev) {
    uint8_t buf[kCtrlDatagramMax];
    LocalSenderCheck local("CTRL", platform::current_user_id());
    const uint16_t port = platform::local_port(dev->ctrl_fd);
    while (dev->running.load(std::memory_order_acquire)) {
        if (platform::wait_readable(dev->ctrl_fd, 5) <= 0) continue;
        platform::UdpArrival at;
        long n = platform::udp_recv_arrival(dev->ctrl_fd, buf, sizeof buf, &at);
        if (n <= 0) continue;
        // Checked before anything is read from it: requests, and responses
        // too, since a forged answer is as good as a forged request.
        if (at.local && !local.allowed(at, port)) continue;
        if ((buf[0] & 0x0F) != kCtrlType) {
            trace(kTraceWarning, "Invalid CTRL frame type (%d) received.\n", buf[0] & 0x0F);
            continue;
        }
        CtrlHeader h{};
        // The header is copied only when the datagram is long enough. The next check also requires
        // the datagram to hold the whole body pdu_len announces.
        if (n >= static_cast<long>(sizeof h)) std::memcpy(&h, buf, sizeof h);
        if (n < static_cast<long>(sizeof h) || n < static_cast<long>(sizeof h) + h.pdu_len) {
            trace(kTraceWarning,
                  "Invalid CTRL request received: udp.len=%d, request.len=%d, request.type=%d, request.cmd=0x%02x.\n",
                  static_cast<int>(n), static_cast<int>(h.pdu_len), buf[0] & 0x0F, h.cmd);
            continue;
        }
        if (h.seq & kSeqResponse) {
            if (at.from_be != dev->peer_ipv4) continue;  // a response from anyone else is forged
            {
                std::lock_guard<std::mutex> lock(dev->resp_lock);
                // The whole datagram is queued. udp_control takes the front entry after resp_ready
                // fires.
                dev->responses.emplace_back(buf, buf + n);
            }
            dev->resp_ready.set();
            continue;
        }
        if (!endpoint_allows(dev, at)) continue;
        // A channel list request is the list command with index 0xFFFF; every other request is
        // forwarded to a remembered channel.
        if (h.cmd == kCodeChannelList && h.index == 0xFFFF) endpoint_channel_list(dev, at.from_be, at.from_port, h);
        else endpoint_request(dev, at.from_be, at.from_port, h, buf + sizeof h);
    }
}

} // namespace

LocalSenderCheck::LocalSenderCheck(const char* what, uint32_t owner, bool root_too)
    : what_(what), owner_(owner), root_too_(root_too) {}

// Looks up the socket that sent the datagram by its full address and port pair. The datagram is
// accepted only if that socket exists and belongs to owner_, or to root when root_too_ is set.
// Every call is counted, and refusals also go to note_refusal.
bool LocalSenderCheck::allowed(const platform::UdpArrival& arrival, uint16_t local_port) {
    ++lookups_;
    platform::UdpSocketOwner owner;
    const bool found = lookup_.find(arrival.from_be, arrival.from_port, arrival.to_be, local_port, &owner);
    if (found && (owner.uid == owner_ || (root_too_ && owner.uid == 0))) return true;
    ++refused_;
    note_refusal(arrival, found, owner);
    return false;
}

// Rate-limits refusal traces on two levels. A known sender on the same socket gets at most one
// line per kRefusalTraceMs with a count of what was skipped. New senders get at most
// kRefusalLinesPerWindow lines per window. The rest are counted and reported in one line when the
// next new sender arrives after the window has ended.
void LocalSenderCheck::note_refusal(const platform::UdpArrival& a, bool found, const platform::UdpSocketOwner& owner) {
    const int64_t now = platform::monotonic_ms();
    const std::string from = platform::format_ipv4(a.from_be);
    const auto key = std::make_pair(a.from_be, a.from_port);
    // A cookie of 0 stands for "no socket found", so a socket that appears later on the same port
    // counts as a new sender.
    const uint64_t cookie = found ? owner.cookie : 0;
    auto it = refusals_.find(key);
    if (it != refusals_.end() && it->second.cookie == cookie) {
        Refusal& r = it->second;
        ++r.unreported;
        if (now - r.traced_ms < kRefusalTraceMs) return;
        trace(kTraceError, "Refused %llu more %s datagrams from %s:%u since the last report.\n",
              static_cast<unsigned long long>(r.unreported), what_, from.c_str(), a.from_port);
        ++trace_lines_;
        r.traced_ms = now;
        r.unreported = 0;
        return;
    }
    // A new sender, or a new socket on a port seen before. Senders that hop
    // ports get a bounded number of lines per window and then a count.
    if (now - window_start_ms_ >= kRefusalTraceMs) {
        if (window_dropped_ > 0) {
            trace(kTraceError, "Refused %llu %s datagrams from further local senders without a trace each.\n",
                  static_cast<unsigned long long>(window_dropped_), what_);
            ++trace_lines_;
        }
        window_start_ms_ = now;
        window_lines_ = 0;
        window_dropped_ = 0;
    }
    if (window_lines_ >= kRefusalLinesPerWindow) {
        ++window_dropped_;
        return;
    }
    // Clearing the whole map bounds its size; senders seen before then get a fresh first line.
    if (refusals_.size() >= kMaxSenders) refusals_.clear();
    refusals_[key] = Refusal{cookie, now, 0};
    ++window_lines_;
    ++trace_lines_;
    if (found)
        trace(kTraceError,
              "Refused %s datagram from %s:%u: its socket belongs to uid %u; this process serves uid %u (and root) "
              "only.\n",
              what_, from.c_str(), a.from_port, owner.uid, owner_);
    else
        trace(kTraceError, "Refused %s datagram from %s:%u: no socket of this host sends from there.\n", what_,
              from.c_str(), a.from_port);
}

// Maps the code of a failure record sent with a failed write answer. Codes 3 and 4 both become
// ZM_ERROR_ILLCLIENT, and unknown codes become ZM_ERROR_UNKNOWN.
ZM_StatusTypeDef failure_status(uint32_t code) {
    switch (code) {
    case 0: return ZM_ERROR_OK;
    case 1: return ZM_ERROR_ILLOPERATION;
    case 2: return ZM_ERROR_NETINUSE;
    case 3:
    case 4: return ZM_ERROR_ILLCLIENT;
    case 5: return ZM_ERROR_ILLPARAMVAL;
    default: return ZM_ERROR_UNKNOWN;
    }
}

// Affects only datagrams sent after the store, by udp_send_block, udp_control and
// ZM_EnumerateRemote.
void set_udp_peer_ports(uint16_t io, uint16_t ctrl) {
    g_peer_io.store(io);
    g_peer_ctrl.store(ctrl);
}
uint16_t udp_peer_io_port() { return g_peer_io.load(); }
uint16_t udp_peer_ctrl_port() { return g_peer_ctrl.load(); }

// Binds both sockets, requires arrival details on them, builds the record, and starts the IO,
// control and write threads. On any failure, the sockets opened so far are closed, nullptr is
// returned, and status stays ZM_ERROR_NODRIVER.
std::shared_ptr<Device> open_udp_device(const ZM_ChannelInfoTypeDef* info, ZM_StatusTypeDef* status) {
    *status = ZM_ERROR_NODRIVER;
    const char* peers = std::getenv("ZMAPI_ENDPOINT_PEERS");
    // Only the exact value "any" widens the endpoint; any other value, or none, keeps it to
    // loopback.
    const bool any_peer = peers != nullptr && std::strcmp(peers, "any") == 0;
    // The built-in endpoint listens on these sockets too: loopback only,
    // unless the record talks to another host (its answers come to our
    // address on that network) or the operator widened the endpoint.
    const bool wide = any_peer || !platform::is_loopback_ipv4(info->ipv4);
    const char* host = wide ? "0.0.0.0" : "127.0.0.1";
    uint32_t bound = 0;
    // bound holds the bind address in network order, for the record and the traces below.
    platform::parse_ipv4(host, &bound);
    int io = platform::udp_bind(host, kUdpIoPort);
    // The control socket is tried only after the IO socket is bound, so on failure at most io
    // needs closing.
    int ctrl = io >= 0 ? platform::udp_bind(host, kUdpCtrlPort) : -1;
    if (io < 0 || ctrl < 0) {
        trace(kTraceError, "socket bind failed, last error=%d\n", errno);
        if (io >= 0) platform::close_fd(io);
        return nullptr;
    }
    // Without arrival details a local sender could not be told from a
    // remote one, so the record is not opened at all.
    if (!platform::set_arrival_info(io) || !platform::set_arrival_info(ctrl)) {
        trace(kTraceError, "socket failed \n");
        platform::close_fd(io);
        platform::close_fd(ctrl);
        return nullptr;
    }
    // A broadcast failure is only traced; the record still opens.
    const bool b1 = platform::set_broadcast(io, true), b2 = platform::set_broadcast(ctrl, true);
    if (!b1 || !b2) trace(kTraceError, "Failed to call setsockopt: sr1=%d, sr2=%d, errno=%d\n", b1 ? 0 : -1, b2 ? 0 : -1, errno);
    trace(kTraceVerbose, "Bind iosocket to: %08x:%u\n", static_cast<unsigned>(ntohl_word(bound)), kUdpIoPort);
    trace(kTraceVerbose, "Bind ctrlsocket to: %08x:%u\n", static_cast<unsigned>(ntohl_word(bound)), kUdpCtrlPort);
    auto dev = std::make_shared<Device>();
    dev->transport = Transport::Udp;
    dev->io_fd = io;
    dev->ctrl_fd = ctrl;
    dev->peer_ipv4 = info->ipv4;
    dev->bind_ipv4 = bound;
    dev->endpoint_any_peer = any_peer;
    // The identity is copied only for records that are neither remote nor virtual.
    if (!(info->cap & (ZM_CAP_REMOTE | ZM_CAP_VIRTUAL))) {
        dev->id.version = info->version;
        std::memcpy(dev->id.uid, info->uid, sizeof dev->id.uid);
        std::memcpy(dev->id.sn, info->sn, sizeof dev->id.sn);
        dev->id.vid = info->vid;
        dev->id.pid = info->pid;
    }
    // Opens the single request slot, so the first udp_control call does not wait.
    dev->slot_free.set();
    // Set before the threads start; otherwise their loops would exit at once.
    dev->running.store(true);
    const int prio = device_thread_priority();
    // The threads capture a raw pointer; close_udp_device joins them before the descriptors are
    // closed and the queue cleared.
    Device* d = dev.get();
    dev->io_thread.start([d] { io_loop(d); }, prio, "zm-udp-io");
    dev->ctrl_thread.start([d] { ctrl_loop(d); }, prio, "zm-udp-ctrl");
    dev->write_thread.start([d] { write_loop(d); }, prio, "zm-udp-write");
    *status = ZM_ERROR_OK;
    return dev;
}

// The order matters: clear running, wake every thread, join all three, and only then close the
// descriptors, so no thread still waits on a closed socket.
void close_udp_device(Device* dev) {
    dev->running.store(false, std::memory_order_release);
    // The threads poll in short slices; wake them rather than wait one out.
    dev->write_wake.set();
    platform::udp_wake_self(dev->io_fd);
    platform::udp_wake_self(dev->ctrl_fd);
    dev->write_thread.join();
    dev->io_thread.join();
    dev->ctrl_thread.join();
    if (dev->io_fd >= 0) platform::close_fd(dev->io_fd);
    if (dev->ctrl_fd >= 0) platform::close_fd(dev->ctrl_fd);
    dev->io_fd = dev->ctrl_fd = -1;
    std::lock_guard<std::mutex> lock(dev->resp_lock);
    dev->responses.clear();
}

// Succeeds only when the whole block went out in one datagram to the peer's IO port.
bool udp_send_block(Device* dev, const uint8_t* block, int32_t n) {
    long rc = platform::udp_send_to(dev->io_fd, block, static_cast<size_t>(n), dev->peer_ipv4, udp_peer_io_port());
    if (rc != n) {
        trace(kTraceError, "TX ERROR: code=%d, msg=%s, nbytes=%d, actual=%d.\n", errno, std::strerror(errno), n,
              static_cast<int>(rc));
        return false;
    }
    return true;
}

// Loops a block back to the virtual channels of this record. Each record's size is the header plus
// a little-endian 16-bit length in bytes 2 and 3; for example, bytes 08 00 give ZM_HEADER_SIZE +
// 8. The walk stops at the first record that would overflow copy or the block. Each notify is set
// once per block, after all records are delivered.
void loop_virtual(Device* dev, uint8_t* block, int32_t n) {
    bool woke[kSlotCount] = {};
    int32_t pos = 0;
    uint8_t copy[ZM_HEADER_SIZE + ZM_PAYLOAD_MAX];
    while (pos + ZM_HEADER_SIZE <= n) {
        uint8_t* rec = block + pos;
        const uint32_t size = ZM_HEADER_SIZE + static_cast<uint32_t>(rec[2] | (rec[3] << 8));
        if (size > sizeof copy || pos + static_cast<int32_t>(size) > n) break;
        pos += static_cast<int32_t>(size);
        const int sender = (rec[0] >> 5) * 16 + (rec[1] & 0x0F);
        // Bytes 4 to 7 of each record are overwritten with the host clock at loopback time.
        const uint32_t now = host_clock_us32();
        std::memcpy(rec + 4, &now, 4);
        // Receivers see the sending port as the source; the destination stays.
        rec[1] = static_cast<uint8_t>(((sender % 16) << 4) | (rec[1] & 0x0F));
        for (int i = 0; i < kSlotCount; ++i) {
            Channel* s = &dev->slots[i];
            if (i == ZM_SHARED_SLOT || !s->opened.load(std::memory_order_acquire) || !s->is_virtual()) continue;
            std::memcpy(copy, rec, size);
            // The sender's copy is its transmit event, processed like a device echo.
            if (i == sender) copy[0] = static_cast<uint8_t>(copy[0] | ZM_DATA_FLAG_ECHO);
            // Delivery goes to the slot io_slot picks, so woke is indexed by that target, not by
            // i.
            Channel* target = dev->io_slot(s);
            if (deliver_record(target, copy, size)) woke[target->index] = true;
        }
    }
    for (int i = 0; i < kSlotCount; ++i)
        if (woke[i] && dev->slots[i].notify) dev->slots[i].notify->set();
}

// Sends one control request to the peer's control port and waits for the matching answer. Only one
// request per record is in flight, gated by slot_free for up to 1 s. The answer must arrive within
// 2 s and match the request's type, sequence number, command, index and value. Every path that
// took slot_free sets it again.
ZM_StatusTypeDef udp_control(Channel* ch, uint8_t code, uint16_t value, uint16_t index, void* data, uint16_t length) {
    Device* dev = ch->device;
    if (dev->ctrl_fd < 0) return ZM_ERROR_NODRIVER;
    if (length > kCtrlDataMax) return ZM_ERROR_ILLPARAMVAL;
    // A request to this process's own endpoint is carried out by the control
    // thread, which takes the control lock for the USB request itself; held
    // here across the wait it would stall both until the timeout.
    std::unique_lock<std::recursive_mutex> lock(g().control_lock, std::defer_lock);
    if (!to_own_endpoint(dev)) lock.lock();
    const bool in = is_read_code(code);
    const unsigned port = ch->info.port;
    uint8_t out[kCtrlDatagramMax] = {};
    CtrlHeader req{};
    // For example, port 21 puts 1 in the top three bits of b0 and 5 in the low nibble of b1;
    // endpoint_request decodes it back.
    req.b0 = static_cast<uint8_t>(kCtrlType | ((port / 16) & 7) << 5);
    req.b1 = static_cast<uint8_t>(0xF0 | (port % 16));
    req.len = static_cast<uint16_t>(8 + length);
    req.pdu_len = length;
    req.cmd = code;
    req.seq = in ? kSeqRead : 0;
    req.index = index;
    req.value = value;
    std::memcpy(out, &req, sizeof req);
    if (data != nullptr && length > 0) std::memcpy(out + sizeof req, data, length);

    if (!dev->slot_free.wait(1000)) {
        trace(kTraceError, "Failed to request for remote ctrl, timeout.\n");
        return ZM_ERROR_BUSTIMEOUT;
    }
    {
        // A response still queued belongs to an earlier request that timed out.
        std::lock_guard<std::mutex> q(dev->resp_lock);
        // Cleared after taking the slot, so only an answer to this request can satisfy the wait
        // below.
        dev->responses.clear();
        dev->resp_ready.reset();
    }
    long rc = platform::udp_send_to(dev->ctrl_fd, out, sizeof req + length, dev->peer_ipv4, udp_peer_ctrl_port());
    if (rc < 0) {
        trace(kTraceError, "Failed to send packet over socket, error=%d.\n", errno);
        dev->slot_free.set();
        return ZM_ERROR_ILLNET;
    }
    trace(kTraceError, "Remote CTRL request sent: thread=%ld, cmd=%02x, index=%d, value=%d, seq=%d.\n",
          static_cast<long>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0x7FFFFFFF), code, index,
          value, req.seq);
    if (!dev->resp_ready.wait(2000)) {
        trace(kTraceError, "Failed to wait for ctrlRxNotification\n");
        dev->slot_free.set();
        return ZM_ERROR_ILLNET;
    }
    std::vector<uint8_t> resp;
    {
        std::lock_guard<std::mutex> q(dev->resp_lock);
        if (!dev->responses.empty()) {
            resp = std::move(dev->responses.front());
            dev->responses.pop_front();
        }
    }
    // Released as soon as the answer is dequeued; the checks below need no lock.
    dev->slot_free.set();
    if (resp.empty()) {
        trace(kTraceError, "Ctrl rx Q is empty.\n");
        return ZM_ERROR_ILLNET;
    }
    CtrlHeader h;
    std::memcpy(&h, resp.data(), sizeof h);
    const uint8_t* body = resp.data() + sizeof h;
    // A read must return a body. A write may return an empty one.
    if (!((h.pdu_len > 0 || !in) && (h.b0 & 0x0F) == kCtrlType &&
          (h.seq & kSeqNumberMask) == (req.seq & kSeqNumberMask) && h.cmd == code && h.index == index &&
          h.value == value)) {
        trace(kTraceError,
              "Out of bound data received, ctrl command response skipped: cmd=%02x/%02x, index=%d/%d, value=%d/%d, "
              "seq=%02x/%02x.\n",
              h.cmd, code, h.index, index, h.value, value, h.seq, req.seq);
        return ZM_ERROR_ILLNET;
    }
    // Never more than the caller asked for, whatever the peer sent.
    if (in && data != nullptr) std::memcpy(data, body, std::min<uint16_t>(h.pdu_len, length));
    if (!(h.seq & kSeqFailure)) return ZM_ERROR_OK;
    // Only write answers are read as a failure record, and only when the body is long enough and
    // the magic and version match.
    if (!in && h.pdu_len >= sizeof(FailureRecord)) {
        FailureRecord f;
        std::memcpy(&f, body, sizeof f);
        if (f.magic == kFailureMagic && f.version == kFailureVersion) return failure_status(f.code);
    }
    // Any other failed answer, including every failed read, maps to ZM_ERROR_ILLHW.
    return ZM_ERROR_ILLHW;
}

} // namespace zm

using namespace zm;

extern "C" {

// On entry *count is the room in infos; on return it is the number of entries filled. The request
// is sent from an ephemeral port with broadcast enabled, so several endpoints may answer. Answers
// are collected until infos is full, the timeout ends, or a socket error occurs. Collecting
// nothing before the timeout still returns ZM_ERROR_OK.
ZM_API ZM_StatusTypeDef ZM_EnumerateRemote(ZM_ChannelInfoTypeDef* infos, int32_t* count, const char* ipv4,
                                           int32_t timeout) {
    if (infos == nullptr || count == nullptr || *count < 0) {
        trace(kTraceError, "ZM_EnumerateRemote: no room for the channel list.\n");
        return ZM_ERROR_ILLPARAMVAL;
    }
    uint32_t peer = 0;
    if (!platform::parse_ipv4(ipv4 ? ipv4 : "127.0.0.1", &peer)) return ZM_ERROR_ILLPARAMVAL;
    // Out-of-range timeouts, including 0 and negative values, become 1000 ms.
    if (timeout < 1 || timeout > 65535) {
        trace(kTraceWarning, "Invalid timeout value, reset to 1000.\n");
        timeout = 1000;
    }
    const int32_t cap = *count;
    *count = 0;
    int fd = platform::udp_bind("0.0.0.0", 0);
    if (fd < 0) return ZM_ERROR_ILLNET;
    platform::set_broadcast(fd, true);
    CtrlHeader req{};
    req.b0 = 0xEF;
    req.b1 = 0xFF;
    req.len = 8;
    req.cmd = kCodeChannelList;
    req.seq = kSeqRead;
    req.index = 0xFFFF;
    if (platform::udp_send_to(fd, &req, sizeof req, peer, udp_peer_ctrl_port()) != sizeof req) {
        platform::close_fd(fd);
        return ZM_ERROR_ILLNET;
    }
    ZM_StatusTypeDef result = ZM_ERROR_OK;
    const int64_t deadline = platform::monotonic_ms() + timeout;
    uint8_t buf[kCtrlDatagramMax];
    int32_t n = 0;
    while (n < cap) {
        const int64_t left = deadline - platform::monotonic_ms();
        if (left <= 0) break;
        int r = platform::wait_readable(fd, static_cast<int>(left));
        if (r == 0) break;
        if (r < 0) {
            result = ZM_ERROR_ILLNET;
            break;
        }
        uint32_t from = 0;
        long got = platform::udp_recv_from(fd, buf, sizeof buf, &from, nullptr);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            result = ZM_ERROR_ILLNET;
            break;
        }
        CtrlHeader h;
        if (got < static_cast<long>(sizeof h)) continue;
        std::memcpy(&h, buf, sizeof h);
        // Anything but a channel list response is skipped. The next check also skips answers whose
        // body is shorter than pdu_len claims.
        if ((h.b0 & 0x0F) != kCtrlType || h.cmd != kCodeChannelList || !(h.seq & kSeqResponse)) continue;
        if (got < static_cast<long>(sizeof h + h.pdu_len)) continue;
        const int entries = h.pdu_len / static_cast<int>(sizeof(ZM_ChannelInfoTypeDef));
        for (int i = 0; i < entries && n < cap; ++i, ++n) {
            std::memcpy(&infos[n], buf + sizeof h + i * sizeof(ZM_ChannelInfoTypeDef), sizeof(ZM_ChannelInfoTypeDef));
            // Each entry's name is zero-terminated and tagged remote, and its address is replaced
            // by the address the answer came from.
            infos[n].name[sizeof infos[n].name - 1] = '\0';
            infos[n].cap = static_cast<uint16_t>(infos[n].cap | ZM_CAP_REMOTE);
            infos[n].ipv4 = from;
        }
    }
    platform::close_fd(fd);
    *count = n;
    return result;
}

// Opens a channel from an enumerated entry. A given ipv4 overrides the entry's address, and null
// keeps it. Virtual entries are not tagged remote. The handle starts null and is returned as
// ZM_OpenEx leaves it.
ZM_API ZM_ChannelHandle ZM_OpenRemote(const char* ipv4, const ZM_ChannelInfoTypeDef* info) {
    if (info == nullptr) return nullptr;
    ZM_ChannelInfoTypeDef copy = *info;
    if (ipv4 != nullptr && !platform::parse_ipv4(ipv4, &copy.ipv4)) return nullptr;
    if (!(copy.cap & ZM_CAP_VIRTUAL)) copy.cap = static_cast<uint16_t>(copy.cap | ZM_CAP_REMOTE);
    ZM_ChannelHandle handle = nullptr;
    ZM_OpenEx(&handle, &copy, 0, static_cast<ZM_TerminalResistorTypeDef>(0xFFFF), nullptr, nullptr, 0);
    return handle;
}

} // extern "C"
