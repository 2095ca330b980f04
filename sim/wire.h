// Messages between the fake libusb (and zmsim's control client) and the
// simulator process over its Unix socket. Each message is a 4-byte
// little-endian body length followed by the body; the body starts with a
// 16-bit type. Fields are little-endian; byte strings carry a 32-bit length.
#pragma once

#include "platform/socket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zm::sim::wire {

enum Type : uint16_t {
    // Any connection.
    kList = 1,       // -> kListReply
    kOpen = 2,       // u32 device, u32 generation -> i32 rc, u32 session
    kClose = 3,      // -> i32 rc
    kClaim = 4,      // u32 interface -> i32 rc
    kRelease = 5,    // u32 interface -> i32 rc
    kControl = 6,    // u8 bmRequestType, u8 bRequest, u16 wValue, u16 wIndex, u16 wLength, u32 timeout, bytes out
                     // -> i32 rc (bytes or libusb error), bytes in
    kBulk = 7,       // u8 endpoint, u32 length, u32 timeout, bytes out -> i32 rc, u32 transferred, bytes in
    kCtl = 8,        // str command -> str reply (control interface)
    kAttach = 9,     // u32 session -> i32 rc: this connection carries the session's async transfers
    // Stream connection (after kAttach).
    kSubmit = 10,    // u32 id, u8 kind (0 bulk, 1 control), u8 endpoint, u32 length, bytes out (control: setup + data)
    kCancel = 11,    // u32 id
    kDone = 12,      // u32 id, i32 status (libusb_transfer_status), u32 actual, bytes in
    kGone = 13,      // the device went away
    kListReply = 14, // u32 n, then per device: u32 id, u32 generation, u16 vid, u16 pid, u16 bcd,
                     // u8 bus, u8 port, u8 address, u8 pcie, str uid
};

class Writer {
public:
    explicit Writer(uint16_t type) { b_.resize(4); u16(type); }
    Writer& u8(uint8_t v) { b_.push_back(v); return *this; }
    Writer& u16(uint16_t v) { return raw(&v, 2); }
    Writer& u32(uint32_t v) { return raw(&v, 4); }
    Writer& i32(int32_t v) { return raw(&v, 4); }
    Writer& bytes(const void* p, size_t n) {
        u32(static_cast<uint32_t>(n));
        return raw(p, n);
    }
    Writer& str(const std::string& s) { return bytes(s.data(), s.size()); }
    // The finished message, length prefix filled in.
    const std::vector<uint8_t>& done() {
        uint32_t n = static_cast<uint32_t>(b_.size() - 4);
        std::memcpy(b_.data(), &n, 4);
        return b_;
    }

private:
    Writer& raw(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b_.insert(b_.end(), c, c + n);
        return *this;
    }
    std::vector<uint8_t> b_;
};

// Reads a body; any read past the end sets ok() false and yields zeros.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& body) : b_(body) {}
    uint16_t type() { return u16(); }
    uint8_t u8() { uint8_t v = 0; raw(&v, 1); return v; }
    uint16_t u16() { uint16_t v = 0; raw(&v, 2); return v; }
    uint32_t u32() { uint32_t v = 0; raw(&v, 4); return v; }
    int32_t i32() { int32_t v = 0; raw(&v, 4); return v; }
    std::vector<uint8_t> bytes() {
        uint32_t n = u32();
        if (n > b_.size() - pos_) { ok_ = false; return {}; }
        std::vector<uint8_t> v(b_.begin() + static_cast<long>(pos_), b_.begin() + static_cast<long>(pos_ + n));
        pos_ += n;
        return v;
    }
    std::string str() {
        auto v = bytes();
        return std::string(v.begin(), v.end());
    }
    bool ok() const { return ok_; }

private:
    void raw(void* p, size_t n) {
        if (n > b_.size() - pos_) { ok_ = false; std::memset(p, 0, n); return; }
        std::memcpy(p, b_.data() + pos_, n);
        pos_ += n;
    }
    const std::vector<uint8_t>& b_;
    size_t pos_ = 0;
    bool ok_ = true;
};

inline constexpr uint32_t kMaxMessage = 1u << 20;

inline bool send_message(int fd, Writer& w) {
    const auto& m = w.done();
    return zm::platform::send_all(fd, m.data(), m.size());
}

inline bool recv_message(int fd, std::vector<uint8_t>& body) {
    uint32_t n = 0;
    if (!zm::platform::recv_all(fd, &n, 4) || n < 2 || n > kMaxMessage) return false;
    body.resize(n);
    return zm::platform::recv_all(fd, body.data(), n);
}

// The simulator's socket: $ZMSIM_SOCKET, else zmsim.sock in $TMPDIR (or /tmp).
inline std::string default_socket_path() {
    const char* s = std::getenv("ZMSIM_SOCKET");
    if (s && *s) return s;
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/zmsim.sock";
}

} // namespace zm::sim::wire
