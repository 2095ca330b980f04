/*
 * Runs the simulator's single-threaded service loop. run polls the Unix listener, the socketcand
 * TCP listener and every connection, then calls service to advance world time and complete pending
 * transfers. Binary clients send length-prefixed messages that handle dispatches: listing,
 * opening, attaching and the control channel need no session, and the rest act through the
 * connection's session and its device. A session is owned by the connection that opened it, and
 * another connection may attach as its stream, which queues asynchronous transfers in the
 * session's ops and receives their completions. A synchronous bulk transfer parks on its
 * connection with waiting set until service finishes it or its deadline passes. socketcand
 * connections speak a text protocol: they open a bus, enter rawmode to get a tap that forwards CAN
 * frames, and send frames onto that bus, with output buffered per connection.
 */
#include "sim/server.h"

#include "platform/clock.h"
#include "platform/socket.h"
#include "sim/control.h"
#include "engines/socketcand/zmcli_socketcand_codec.h"
#include "sim/wire.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace zm::sim {

namespace P = zm::platform;

Server::Server(const SimConfig& config) : world_(config.timing), config_(config) {
    // The baseline clock_us counts from, so world time starts near 0 at construction.
    start_ns_ = P::monotonic_ns();
    world_.storage = &storage_;
    for (const DeviceConfig& d : config.devices) world_.add_device(d);
    for (const TrafficConfig& t : config.traffic) world_.add_traffic(t);
    for (const UdsNodeConfig& u : config.uds_nodes) add_uds_node(world_, u);
    for (const SimConfig::XcpSlave& x : config.xcp_nodes) {
        XcpNode& node = add_xcp_node(world_, x.cfg);
        // Each configured memory block is written into the XCP node before any client can connect.
        for (const auto& [address, data] : x.memory) node.write_mem(address, data);
    }
}

// Taps are removed before the descriptors close, because a tap's callback holds this server and
// the connection's fd.
Server::~Server() {
    for (auto& [fd, c] : conns_) {
        if (c.tap) world_.remove_tap(c.tap);
        P::close_fd(fd);
    }
    if (listen_fd_ >= 0) P::close_fd(listen_fd_);
    if (cand_fd_ >= 0) P::close_fd(cand_fd_);
}

// Microseconds since construction: 2,500,000 ns elapsed gives 2500. service and run set world time
// from this value.
int64_t Server::clock_us() const { return (P::monotonic_ns() - start_ns_) / 1000; }

bool Server::listen(const std::string& socket_path, std::string& error) {
    listen_fd_ = P::unix_listen(socket_path);
    if (listen_fd_ < 0) {
        error = "cannot listen on " + socket_path + ": " + std::strerror(errno);
        return false;
    }
    socket_path_ = socket_path;
    // A port of 0 or less leaves socketcand off, and cand_port_ then stays 0. Otherwise the bound
    // port is read back from the socket for socketcand_port.
    if (config_.socketcand_port > 0) {
        cand_fd_ = P::tcp_listen(config_.socketcand_host, static_cast<uint16_t>(config_.socketcand_port));
        if (cand_fd_ < 0) {
            error = "cannot listen for socketcand on " + config_.socketcand_host + ":" +
                    std::to_string(config_.socketcand_port) + ": " + std::strerror(errno);
            return false;
        }
        cand_port_ = P::local_port(cand_fd_);
    }
    return true;
}

void Server::send_to(int fd, const std::vector<uint8_t>& msg) {
    // A peer that went away is noticed when its connection reads end of stream.
    P::send_all(fd, msg.data(), msg.size());
}

void Server::accept_client(int listen_fd, bool cand) {
    // The zero timeout suits run, which calls this only after the listener polled readable. A
    // failed accept is ignored.
    int fd = P::accept_with_timeout(listen_fd, 0);
    if (fd < 0) return;
    Conn c;
    c.fd = fd;
    c.cand = cand;
    conns_[fd] = std::move(c);
    if (cand) {
        // A socketcand peer that stops reading must not stall the simulator.
        P::set_nonblocking(fd, true);
        // A bus: each frame goes out as it happens, not after the peer's
        // acknowledgement of the previous one.
        P::set_nodelay(fd, true);
        // The greeting goes through cand_write, so it is buffered if the socket cannot take it
        // yet.
        cand_write(fd, "< hi >");
    }
}

void Server::close_conn(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    if (c.tap) world_.remove_tap(c.tap);
    // Closing the owner ends the whole session and its claim. Closing only the stream connection
    // detaches it and drops the queued ops, because send_done skips a session whose stream_fd is
    // -1.
    if (c.session) {
        auto s = sessions_.find(c.session);
        if (s != sessions_.end()) {
            if (s->second.owner_fd == fd) drop_session(c.session);
            else if (s->second.stream_fd == fd) {
                s->second.stream_fd = -1;
                s->second.ops.clear();
            }
        }
    }
    P::close_fd(fd);
    conns_.erase(it);
}

void Server::drop_session(uint32_t id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // The claim is released only if this session holds it, so another session's claim on the same
    // device survives. Connections attached to the dropped id afterwards get nullptr from
    // session_of.
    auto cl = claims_.find(it->second.device);
    if (cl != claims_.end() && cl->second == id) claims_.erase(cl);
    sessions_.erase(it);
}

Server::Session* Server::session_of(const Conn& c) {
    auto it = sessions_.find(c.session);
    return it == sessions_.end() ? nullptr : &it->second;
}

Device* Server::device_of(Session& s) {
    Device* d = world_.device(s.device);
    // A session opened on generation 3 loses its device once the device re-enumerates as
    // generation 4, even though the id is the same.
    if (!d || !d->present() || d->generation() != s.generation) return nullptr;
    return d;
}

int Server::claim_check(Session& s) {
    auto it = claims_.find(s.device);
    // An unclaimed interface passes, so transfers work without any claim. Only another session's
    // claim yields LIBUSB_ERROR_BUSY.
    if (it == claims_.end()) return 0;
    return it->second == s.id ? 0 : LIBUSB_ERROR_BUSY;
}

uint8_t Server::address_of(const Device& d) {
    // An address stays fixed for one appearance, the pair of id and generation, so repeated
    // listings agree.
    auto key = std::make_pair(d.id(), d.generation());
    auto it = addresses_.find(key);
    if (it != addresses_.end()) return it->second;
    // operator[] starts a new bus's counter at 0, and the range check turns that into 2. The
    // counter wraps from 127 back to 2: the first device on a bus gets 2 and the next gets 3.
    uint8_t& next = next_address_[d.config().usb_bus];
    if (next < 2 || next > 127) next = 2;   // 1 is the root hub
    uint8_t a = next++;
    addresses_[key] = a;
    return a;
}

namespace {

// The fault the next bulk OUT transfer meets, "" when it goes through: a
// halted endpoint stalls until the host clears it, and an injected "halt"
// leaves it halted.
std::string take_out_fault(Device& d) {
    if (d.out_halted) return "halted";
    // A positive out_fault_count injects out_fault on that many transfers. For example, a count of
    // 2 with "io" fails the next two transfers, and later ones go through.
    if (d.out_fault_count <= 0) return "";
    d.out_fault_count--;
    // The halt is cleared only by the CLEAR_FEATURE request that handle accepts for endpoint 0x01.
    if (d.out_fault == "halt") d.out_halted = true;
    return d.out_fault;
}

bool out_fault_stalls(const std::string& f) { return f == "pipe" || f == "halt" || f == "halted"; }

// The synchronous libusb return code. Any name other than "io" or a stalling one, such as
// "timeout", becomes LIBUSB_ERROR_TIMEOUT.
int out_fault_code(const std::string& f) {
    if (f == "io") return LIBUSB_ERROR_IO;
    if (out_fault_stalls(f)) return LIBUSB_ERROR_PIPE;
    return LIBUSB_ERROR_TIMEOUT;
}

// The status for an asynchronous IN transfer hit by an injected fault. An unrecognised name gives
// LIBUSB_TRANSFER_ERROR.
int in_fault_status(const std::string& f) {
    if (f == "stall") return LIBUSB_TRANSFER_STALL;
    if (f == "overflow") return LIBUSB_TRANSFER_OVERFLOW;
    if (f == "timeout") return LIBUSB_TRANSFER_TIMED_OUT;
    return LIBUSB_TRANSFER_ERROR;
}

} // namespace

bool Server::read_message(Conn& c) {
    // Everything that has arrived, in one call (the socket polled readable):
    // a request's length and body no longer cost a call each, and a stream's
    // queued submissions are taken together.
    uint8_t buf[16384];
    const long got = P::recv_some(c.fd, buf, sizeof buf);
    if (got == 0) return false;
    // A wakeup with nothing to read keeps the connection open. End of stream or any other error
    // returns false, and the caller closes the connection.
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c.rbuf.insert(c.rbuf.end(), buf, buf + got);
    size_t pos = 0;
    // A client waiting for a reply sends nothing more before it.
    while (!c.waiting && c.rbuf.size() - pos >= 4) {
        uint32_t n = 0;
        std::memcpy(&n, c.rbuf.data() + pos, 4);
        // The length is read in host byte order and counts the body, including its type field.
        // Below 2 there is no room for a type, and a length outside the bounds drops the
        // connection because the stream can no longer be framed.
        if (n < 2 || n > wire::kMaxMessage) return false;
        // A partial body waits in rbuf for the next read. For example, a header announcing 10
        // bytes with only 6 arrived stops here.
        if (c.rbuf.size() - pos - 4 < n) break;
        std::vector<uint8_t> body(c.rbuf.begin() + static_cast<long>(pos + 4),
                                  c.rbuf.begin() + static_cast<long>(pos + 4 + n));
        pos += 4 + n;
        handle(c, body);
    }
    // Only consumed messages are erased, so a partial message, or anything left after a request
    // that set waiting, stays at the front.
    c.rbuf.erase(c.rbuf.begin(), c.rbuf.begin() + static_cast<long>(pos));
    return true;
}

void Server::send_done(Session& s, uint32_t id, int status, uint32_t actual, const uint8_t* data, size_t n) {
    // Completions go only to the session's stream connection. With no stream attached they are
    // dropped.
    if (s.stream_fd < 0) return;
    wire::Writer w(wire::kDone);
    w.u32(id).i32(status).u32(actual).bytes(data, n);
    send_to(s.stream_fd, w.done());
}

void Server::finish_sync_bulk(Conn& c, int rc, const std::vector<uint8_t>& in) {
    wire::Writer w(wire::kBulk);
    // An IN transfer (endpoint bit 0x80) reports the bytes read. An OUT transfer reports what the
    // device took so far, for example 40 of 64 on a timeout, and 0 when rejected at once.
    uint32_t transferred = c.endpoint & 0x80 ? static_cast<uint32_t>(in.size()) : static_cast<uint32_t>(c.done);
    w.i32(rc).u32(transferred).bytes(in.data(), in.size());
    // Clearing waiting lets read_message handle the client's next request again.
    c.waiting = false;
    c.out.clear();
    send_to(c.fd, w.done());
}

void Server::handle(Conn& c, const std::vector<uint8_t>& body) {
    wire::Reader r(body);
    uint16_t type = r.type();
    // This first switch serves requests that need no session. Everything else falls through to the
    // lookup below.
    switch (type) {
    case wire::kList: {
        wire::Writer w(wire::kListReply);
        uint32_t n = 0;
        // The count is written before the entries, so present devices are counted in a separate
        // pass.
        for (auto& d : world_.devices()) n += d->present() ? 1 : 0;
        w.u32(n);
        for (auto& d : world_.devices()) {
            if (!d->present()) continue;
            const DeviceConfig& cfg = d->config();
            uint32_t v = cfg.firmware;
            // The version field packs the firmware's top byte and next byte: 0x01020304 gives
            // 0x0102, and the lower two bytes are dropped.
            w.u32(static_cast<uint32_t>(d->id())).u32(d->generation()).u16(ZM_VENDOR_ID).u16(cfg.pid)
                .u16(static_cast<uint16_t>(((v >> 24) << 8) | ((v >> 16) & 0xFF)))
                .u8(cfg.usb_bus).u8(cfg.usb_port).u8(address_of(*d)).u8(cfg.pcie ? 1 : 0)
                .str(cfg.uid);
        }
        send_to(c.fd, w.done());
        return;
    }
    case wire::kOpen: {
        uint32_t dev = r.u32(), gen = r.u32();
        wire::Writer w(wire::kOpen);
        Device* d = world_.device(static_cast<int>(dev));
        // A connection holds at most one session, so a second open returns BUSY. A malformed
        // request, or an unknown, absent or stale-generation device, gives NO_DEVICE.
        if (!r.ok() || c.session || !d || !d->present() || d->generation() != gen) {
            w.i32(c.session ? LIBUSB_ERROR_BUSY : LIBUSB_ERROR_NO_DEVICE).u32(0);
        } else if (d->deny_open) {
            w.i32(LIBUSB_ERROR_ACCESS).u32(0);
        } else {
            Session s;
            // Session ids start at 1, so a Conn.session of 0 means none.
            s.id = next_session_++;
            s.device = static_cast<int>(dev);
            s.generation = gen;
            s.owner_fd = c.fd;
            c.session = s.id;
            sessions_[s.id] = std::move(s);
            w.i32(0).u32(c.session);
        }
        send_to(c.fd, w.done());
        return;
    }
    case wire::kAttach: {
        uint32_t id = r.u32();
        uint8_t as_stream = r.u8();
        wire::Writer w(wire::kAttach);
        auto it = sessions_.find(id);
        // The attach takes effect even when the device is already lost, which is reported as
        // NO_DEVICE. With as_stream set, this connection replaces any earlier stream of the
        // session.
        if (!r.ok() || c.session || it == sessions_.end()) {
            w.i32(LIBUSB_ERROR_NOT_FOUND);
        } else {
            c.session = id;
            if (as_stream) {
                c.stream = true;
                it->second.stream_fd = c.fd;
            }
            w.i32(it->second.gone ? LIBUSB_ERROR_NO_DEVICE : 0);
        }
        send_to(c.fd, w.done());
        return;
    }
    case wire::kCtl: {
        std::string cmd = r.str();
        wire::Writer w(wire::kCtl);
        w.str(r.ok() ? run_control(world_, cmd) : std::string("ERROR: malformed request\n"));
        send_to(c.fd, w.done());
        return;
    }
    default: break;
    }

    // Either pointer may be null here. Each case below checks for that before touching them.
    Session* s = session_of(c);
    Device* d = s ? device_of(*s) : nullptr;
    switch (type) {
    case wire::kClose: {
        // Only the owner ends the session. An attached connection just forgets it.
        if (s && s->owner_fd == c.fd) drop_session(c.session);
        c.session = 0;
        wire::Writer w(wire::kClose);
        w.i32(0);
        send_to(c.fd, w.done());
        return;
    }
    case wire::kClaim:
    case wire::kRelease: {
        uint32_t iface = r.u32();
        int rc = 0;
        if (!s) rc = LIBUSB_ERROR_INVALID_PARAM;
        else if (!d) rc = LIBUSB_ERROR_NO_DEVICE;
        else if (iface != 0) rc = LIBUSB_ERROR_NOT_FOUND;
        else if (type == wire::kClaim) {
            rc = claim_check(*s);
            if (rc == 0) claims_[s->device] = s->id;
        } else {
            auto it = claims_.find(s->device);
            // Releasing an interface this session does not hold gives NOT_FOUND.
            if (it == claims_.end() || it->second != s->id) rc = LIBUSB_ERROR_NOT_FOUND;
            else claims_.erase(it);
        }
        wire::Writer w(type);
        w.i32(rc);
        send_to(c.fd, w.done());
        return;
    }
    case wire::kControl: {
        uint8_t bm = r.u8(), req = r.u8();
        uint16_t value = r.u16(), index = r.u16(), length = r.u16();
        r.u32();   // timeout: the model answers at once
        std::vector<uint8_t> out = r.bytes();
        std::vector<uint8_t> buf(length);
        // For OUT requests the sent data fills the buffer up to length. A shorter payload leaves
        // the rest zero.
        if (!(bm & 0x80) && length && !out.empty()) std::memcpy(buf.data(), out.data(), std::min<size_t>(out.size(), length));
        int rc;
        if (!s || !r.ok()) rc = LIBUSB_ERROR_INVALID_PARAM;
        else if (!d) rc = LIBUSB_ERROR_NO_DEVICE;
        else if (bm == 0x02 && req == 0x01 && value == 0) {
            // CLEAR_FEATURE(ENDPOINT_HALT), what libusb_clear_halt sends.
            if (index == 0x01) d->out_halted = false;
            rc = 0;
        } else {
            rc = d->control(bm, req, value, index, buf.data(), length);
            // An OUT request reports the full length. An IN request reports the model's byte
            // count, and only then are that many bytes sent back below.
            if (rc == kStall) rc = LIBUSB_ERROR_PIPE;
            else if (!(bm & 0x80)) rc = length;   // OUT: the whole data stage went
        }
        wire::Writer w(wire::kControl);
        w.i32(rc).bytes(buf.data(), (bm & 0x80) && rc > 0 ? static_cast<size_t>(rc) : 0);
        send_to(c.fd, w.done());
        return;
    }
    case wire::kBulk: {
        // The request is kept on the connection, because a transfer that does not fail at once is
        // finished later by service. Only endpoints 0x01 (OUT) and 0x81 (IN) exist.
        c.endpoint = r.u8();
        c.len = r.u32();
        uint32_t timeout = r.u32();
        c.out = r.bytes();
        c.done = 0;
        int rc = 0;
        if (!s || !r.ok()) rc = LIBUSB_ERROR_INVALID_PARAM;
        else if (!d) rc = LIBUSB_ERROR_NO_DEVICE;
        else if (c.endpoint != 0x01 && c.endpoint != 0x81) rc = LIBUSB_ERROR_PIPE;
        else rc = claim_check(*s);
        // Injected OUT faults apply only after every other check has passed, so a rejected
        // transfer does not consume a fault count.
        if (!rc && c.endpoint == 0x01) {
            const std::string fault = take_out_fault(*d);
            if (fault == "halted") d->add_log("drop", "{\"reason\":\"OUT endpoint halted\"}");
            else if (!fault.empty())
                d->add_log("drop", "{\"reason\":\"injected OUT error\",\"error\":\"" + fault + "\"}");
            if (!fault.empty()) rc = out_fault_code(fault);
        }
        if (rc) {
            finish_sync_bulk(c, rc, {});
            return;
        }
        c.waiting = true;
        // A millisecond timeout becomes a world-time deadline in microseconds: 500 ms at now
        // 1,000,000 gives 1,500,000. A timeout of 0 waits without limit.
        c.deadline = timeout ? world_.now() + static_cast<int64_t>(timeout) * 1000 : 0;
        return;   // served by service()
    }
    case wire::kSubmit: {
        StreamOp op;
        op.id = r.u32();
        uint8_t kind = r.u8();
        uint8_t ep = r.u8();
        op.len = r.u32();
        op.out = r.bytes();
        // Submissions get no direct reply. Anything rejected or finished at once is answered by a
        // completion on the stream, and a request from a non-stream connection or a malformed one
        // is ignored.
        if (!s || !c.stream || !r.ok()) return;
        if (!d) {
            send_done(*s, op.id, LIBUSB_TRANSFER_NO_DEVICE, 0, nullptr, 0);
            return;
        }
        if (kind == 1) {
            // Control transfer: 8 setup bytes, then the data stage.
            if (op.out.size() < 8) {
                send_done(*s, op.id, LIBUSB_TRANSFER_ERROR, 0, nullptr, 0);
                return;
            }
            const uint8_t* st = op.out.data();
            uint8_t bm = st[0], req = st[1];
            // Setup fields are little-endian: bytes 0x34 0x12 give 0x1234.
            uint16_t value = static_cast<uint16_t>(st[2] | (st[3] << 8));
            uint16_t index = static_cast<uint16_t>(st[4] | (st[5] << 8));
            uint16_t length = static_cast<uint16_t>(st[6] | (st[7] << 8));
            std::vector<uint8_t> buf(length);
            // Only the data present is copied, up to length, and the rest stays zero.
            if (!(bm & 0x80) && length) std::memcpy(buf.data(), st + 8, std::min<size_t>(op.out.size() - 8, length));
            int rc = d->control(bm, req, value, index, buf.data(), length);
            if (rc == kStall) send_done(*s, op.id, LIBUSB_TRANSFER_STALL, 0, nullptr, 0);
            else if (bm & 0x80) send_done(*s, op.id, LIBUSB_TRANSFER_COMPLETED, static_cast<uint32_t>(rc), buf.data(), static_cast<size_t>(rc));
            else send_done(*s, op.id, LIBUSB_TRANSFER_COMPLETED, length, nullptr, 0);
            return;
        }
        // A wrong endpoint completes with STALL. Another session's claim completes with ERROR.
        if ((ep != 0x01 && ep != 0x81) || claim_check(*s)) {
            send_done(*s, op.id, ep == 0x01 || ep == 0x81 ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_STALL, 0, nullptr, 0);
            return;
        }
        op.in = ep & 0x80;
        if (!op.in) {
            const std::string fault = take_out_fault(*d);
            if (!fault.empty()) {
                send_done(*s, op.id, out_fault_stalls(fault) ? LIBUSB_TRANSFER_STALL
                                     : fault == "io" ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_TIMED_OUT, 0, nullptr, 0);
                return;
            }
        }
        // The op is queued for service, which retries it on every pass until it completes or is
        // cancelled.
        s->ops.push_back(std::move(op));
        return;
    }
    case wire::kCancel: {
        uint32_t id = r.u32();
        if (!s) return;
        for (auto it = s->ops.begin(); it != s->ops.end(); ++it) {
            if (it->id != id) continue;
            // An IN op is cancelled with 0 bytes. An OUT op is cancelled with the bytes the device
            // already took.
            uint32_t actual = it->in ? 0 : static_cast<uint32_t>(it->done);
            s->ops.erase(it);
            send_done(*s, id, LIBUSB_TRANSFER_CANCELLED, actual, nullptr, 0);
            return;
        }
        return;   // already completed: its completion is on the way
    }
    default: return;
    }
}

void Server::service() {
    world_.set_now(clock_us());
    // Devices that went away end their sessions' transfers.
    for (auto& [id, s] : sessions_) {
        if (s.gone || device_of(s)) continue;
        // gone is set once, so a lost device is announced a single time, while the session stays
        // until its owner closes.
        s.gone = true;
        auto cl = claims_.find(s.device);
        if (cl != claims_.end() && cl->second == id) claims_.erase(cl);
        // The client learns of the loss before the completions it causes.
        if (s.stream_fd >= 0) {
            wire::Writer w(wire::kGone);
            send_to(s.stream_fd, w.done());
        }
        for (auto& op : s.ops) send_done(s, op.id, LIBUSB_TRANSFER_NO_DEVICE, 0, nullptr, 0);
        s.ops.clear();
    }
    // A waiting transfer first tries the device. Only if it cannot finish does the deadline end
    // it, so data that arrives on the deadline pass still wins.
    for (auto& [fd, c] : conns_) {
        if (!c.waiting) continue;
        Session* s = session_of(c);
        Device* d = s ? device_of(*s) : nullptr;
        if (!d) {
            finish_sync_bulk(c, LIBUSB_ERROR_NO_DEVICE, {});
            continue;
        }
        if (c.endpoint & 0x80) {
            if (d->in_available()) {
                std::vector<uint8_t> in(c.len);
                in.resize(d->read_in(in.data(), in.size()));
                finish_sync_bulk(c, 0, in);
                continue;
            }
        } else {
            // bulk_out may take only part of the data. done advances, so the next pass resumes
            // where this one stopped.
            c.done += d->bulk_out(c.out.data() + c.done, c.out.size() - c.done);
            if (c.done == c.out.size()) {
                finish_sync_bulk(c, 0, {});
                continue;
            }
        }
        if (c.deadline && world_.now() >= c.deadline) finish_sync_bulk(c, LIBUSB_ERROR_TIMEOUT, {});
    }
    // Asynchronous ops are swept per session. An IN op with no data stays queued while later ops
    // are still tried.
    for (auto& [id, s] : sessions_) {
        Device* d = device_of(s);
        if (!d) continue;
        for (auto it = s.ops.begin(); it != s.ops.end();) {
            if (it->in) {
                // Each injected IN fault uses up one count on the op it hits, before data is
                // checked. A count of 1 fails the first queued IN op, and later ones receive data.
                if (d->in_fault_count > 0) {
                    d->in_fault_count--;
                    send_done(s, it->id, in_fault_status(d->in_fault), 0, nullptr, 0);
                    it = s.ops.erase(it);
                    continue;
                }
                if (!d->in_available()) {
                    ++it;
                    continue;
                }
                std::vector<uint8_t> in(it->len);
                in.resize(d->read_in(in.data(), in.size()));
                send_done(s, it->id, LIBUSB_TRANSFER_COMPLETED, static_cast<uint32_t>(in.size()), in.data(), in.size());
                it = s.ops.erase(it);
            } else {
                // OUT ops also advance partially and complete only when every byte is taken.
                it->done += d->bulk_out(it->out.data() + it->done, it->out.size() - it->done);
                if (it->done == it->out.size()) {
                    send_done(s, it->id, LIBUSB_TRANSFER_COMPLETED, static_cast<uint32_t>(it->done), nullptr, 0);
                    it = s.ops.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
}

void Server::cand_write(int fd, const std::string& text) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    constexpr size_t kBacklog = 1 << 20;
    // A message that would push the backlog past 1 MiB (1,048,576 bytes) is dropped whole and
    // counted in dropped. With 1,048,570 bytes pending, a 20-byte frame is dropped.
    if (c.outbuf.size() + text.size() > kBacklog) {
        c.dropped++;   // whole messages only: the text stream stays parseable
        return;
    }
    c.outbuf += text;
    // The backlog is sent immediately as far as the non-blocking socket allows. flush_cand retries
    // the rest.
    long n = P::send_some(fd, c.outbuf.data(), c.outbuf.size());
    if (n > 0) c.outbuf.erase(0, static_cast<size_t>(n));
}

void Server::flush_cand() {
    // Called on every pass of run, which shortens its wait to 5 ms while any backlog remains.
    for (auto& [fd, c] : conns_) {
        if (!c.cand || c.outbuf.empty()) continue;
        long n = P::send_some(fd, c.outbuf.data(), c.outbuf.size());
        if (n > 0) c.outbuf.erase(0, static_cast<size_t>(n));
    }
}

void Server::handle_cand(Conn& c) {
    char buf[4096];
    long n = P::recv_with_timeout(c.fd, buf, sizeof buf, 0);
    // Zero bytes or an error closes the connection, which also removes its tap.
    if (n <= 0) {
        close_conn(c.fd);
        return;
    }
    // Peers such as python-can keep Nagle on: a delayed acknowledgement here
    // would hold their next frame ~40 ms, so acknowledge what was read now.
    P::tcp_quick_ack(c.fd);
    c.inbuf.append(buf, static_cast<size_t>(n));
    // The tap keeps the fd rather than a reference to c, and cand_write finds the connection by
    // that fd on each frame.
    int fd = c.fd;
    // take_messages yields the text between each pair of angle brackets and leaves an unfinished
    // message in inbuf.
    for (const std::string& m : socketcand::take_messages(c.inbuf)) {
        std::string reply;
        // open works once per connection. A second open, rawmode before open, or send before
        // rawmode all fall through to "error unsupported".
        if (m.rfind("open ", 0) == 0 && c.bus.empty()) {
            std::string bus = m.substr(5);
            if (world_.bus_names().count(bus)) {
                c.bus = bus;
                reply = "< ok >";
            } else {
                reply = "< error no such bus >";
            }
        } else if (m == "rawmode" && !c.bus.empty()) {
            if (!c.tap) {
                c.tap = world_.add_tap(c.bus, [this, fd](const BusFrame& f) {
                    // Only classic CAN records are forwarded. format_frame returns empty for CAN
                    // FD frames, so those are skipped.
                    if ((f.record.type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN) return;
                    std::string text = socketcand::format_frame(f.record.payload.can, P::realtime_us());
                    if (!text.empty()) cand_write(fd, text);
                });
            }
            reply = "< ok >";
        } else if (m == "echo") {
            reply = "< echo >";
        } else if (m.rfind("send ", 0) == 0 && c.tap) {
            ZM_CanMessageTypeDef msg;
            // A send that parses gets no reply.
            if (socketcand::parse_send(m, msg)) world_.tap_send(c.bus, msg, c.tap);
            else reply = "< error malformed send >";
        } else {
            reply = "< error unsupported >";
        }
        if (!reply.empty()) cand_write(fd, reply);
    }
}

void Server::run(const std::atomic<bool>& stop, const std::function<bool()>& keep_going) {
    std::vector<int> fds;
    while (!stop.load() && (!keep_going || keep_going())) {
        service();
        flush_cand();
        fds.clear();
        // Slots 0 and 1 always hold the two listeners, so rd[0] and rd[1] refer to them, even when
        // cand_fd_ is -1. Connection fds start at index 2.
        fds.push_back(listen_fd_);
        fds.push_back(cand_fd_);
        for (auto& [fd, c] : conns_) fds.push_back(fd);
        int64_t wait = 100;
        for (auto& [fd, c] : conns_)
            if (c.cand && !c.outbuf.empty()) wait = std::min<int64_t>(wait, 5);
        int64_t due = world_.next_due();
        int64_t short_us = 0;
        if (due >= 0) {
            // A frame end less than a millisecond away is slept to exactly, not
            // rounded up to the next whole millisecond: frames reach the host,
            // and the frames that answer them start, at their bus time.
            const int64_t left = due - clock_us();
            if (left > 0 && left < 1000) short_us = left;
            // A due time is rounded up to whole milliseconds: 2500 us left waits 3 ms. With 400 us
            // left, short_us is 400, the poll uses 0 and the loop sleeps 400 us when nothing is
            // readable.
            wait = std::min<int64_t>(wait, std::max<int64_t>(0, (left + 999) / 1000));
        }
        for (auto& [fd, c] : conns_)
            if (c.waiting && c.deadline) wait = std::min<int64_t>(wait, std::max<int64_t>(0, (c.deadline - world_.now() + 999) / 1000));
        std::unique_ptr<bool[]> rd(new bool[fds.size()]);
        int n = P::wait_any_readable(fds.data(), fds.size(), short_us > 0 ? 0 : static_cast<int>(wait), rd.get());
        if (n <= 0) {
            if (short_us > 0) P::sleep_us(short_us);
            continue;
        }
        // Time is refreshed before input is handled, so new requests and deadlines use the current
        // time.
        world_.set_now(clock_us());
        if (rd[0]) accept_client(listen_fd_, false);
        if (cand_fd_ >= 0 && rd[1]) accept_client(cand_fd_, true);
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!rd[i]) continue;
            // Connections are found again by fd, because handling one may have erased entries from
            // conns_.
            auto it = conns_.find(fds[i]);
            if (it == conns_.end()) continue;
            if (it->second.cand) {
                handle_cand(it->second);
            } else if (it->second.waiting) {
                // A client never sends while it waits for a reply: this is its end.
                close_conn(fds[i]);
            } else if (!read_message(it->second)) {
                close_conn(fds[i]);
            }
        }
    }
}

} // namespace zm::sim
