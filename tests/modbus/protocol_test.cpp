// Protocol engine: checksums and ASCII coding, then every kind of bad answer
// from a scripted peer over TCP, RTU (pty) and ASCII (pty).
#include "peer_util.h"

#include "platform/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <thread>

using namespace mbtest;

namespace {

// Independent bitwise references for the peer side.
uint16_t ref_crc(const std::string& s) {
    // Reflected CRC-16: starts at 0xFFFF, folds in each byte, then shifts right eight times,
    // xoring 0xA001 whenever the bit shifted out is 1. It is kept separate from the engine's own
    // zmcli_modbus_crc16 so that a shared mistake cannot hide itself.
    uint16_t crc = 0xFFFF;
    for (unsigned char c : s) {
        crc ^= c;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::string rtu(std::string body) {
    // The CRC goes out low byte first. For the request 01 03 00 00 00 0A the CRC is 0xCDC5, so C5
    // then CD are appended, as the checksum test expects.
    uint16_t crc = ref_crc(body);
    body.push_back(static_cast<char>(crc & 0xFF));
    body.push_back(static_cast<char>(crc >> 8));
    return body;
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // High nibble first, upper-case digits, so 0xF9 becomes "F9". Upper case matches the
        // engine's own encoder output in the checksum test.
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

std::string ascii(const std::string& body) {
    // The LRC is the two's complement of the byte sum modulo 256. For 01 03 02 00 01 the sum is 7
    // and the LRC is 0x100 - 7 = 0xF9. The outer mask turns a sum of 0 into 0 rather than 0x100.
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    std::string lrc(1, static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF));
    // Colon, hex body, hex LRC, CR LF. A 5-byte body gives 1 + 10 + 2 + 2 = 15 characters.
    return ":" + hex(body) + hex(lrc) + "\r\n";
}

std::string mbap(const std::string& req, const std::string& pdu, int tid_delta = 0, uint16_t pid = 0, int unit = -1,
                 int length_delta = 0) {
    // The transaction id is copied from request bytes 0 and 1, plus tid_delta, and wraps at 16
    // bits. req must hold at least the 7-byte MBAP header, because req[6] is read when unit is
    // negative.
    uint16_t tid = static_cast<uint16_t>(
        ((static_cast<unsigned char>(req[0]) << 8) | static_cast<unsigned char>(req[1])) + tid_delta);
    // The length counts the unit byte plus the PDU, so the 6-byte kGoodPdu gives 7. length_delta
    // shifts it to build inconsistent headers.
    uint16_t len = static_cast<uint16_t>(pdu.size() + 1 + length_delta);
    std::string h;
    h.push_back(static_cast<char>(tid >> 8));
    h.push_back(static_cast<char>(tid));
    h.push_back(static_cast<char>(pid >> 8));
    h.push_back(static_cast<char>(pid));
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len));
    // With a negative unit, the unit byte is echoed from the request.
    h.push_back(static_cast<char>(unit < 0 ? req[6] : unit));
    return h + pdu;
}

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// Function 3, byte count 4, then registers 0x1234 and 0xABCD: a correct answer to a read of two
// registers.
const std::string kGoodPdu = bytes({3, 4, 0x12, 0x34, 0xAB, 0xCD});

// One write of the scripted answer, made after sleeping delay_ms.
struct Chunk {
    std::string data;
    int delay_ms = 0;
};
using Script = std::function<std::vector<Chunk>(const std::string& request)>;

// Sends the whole answer at once.
std::vector<Chunk> whole(const std::string& s) {
    // The whole answer goes in a single chunk with no delay.
    return {{s, 0}};
}
// One byte at a time with a gap (after the first `head` bytes).
std::vector<Chunk> trickle(const std::string& s, int gap_ms, size_t head = 1) {
    // The first head bytes go at once, then each remaining byte after gap_ms. A 9-byte RTU frame
    // with head 3 and a 400 ms gap is 3 bytes, then six single bytes, 2400 ms in all.
    std::vector<Chunk> out{{s.substr(0, head), 0}};
    for (size_t i = head; i < s.size(); ++i) out.push_back({s.substr(i, 1), gap_ms});
    return out;
}

// A peer answering each request with what the script says, over a TCP
// connection or the master side of a pty.
class ScriptedPeer {
  public:
    // TCP listens on loopback port 0 and reads back the port the system picked. Otherwise a pty
    // master is opened. slave_path_ is set only if grantpt and unlockpt both succeed; ptsname's
    // result is copied into the string at once.
    explicit ScriptedPeer(int32_t framing) : framing_(framing) {
        if (framing == ZMCLI_MODBUS_TCP) {
            listen_fd_ = zm::platform::tcp_listen("127.0.0.1", 0);
            port_ = zm::platform::local_port(listen_fd_);
        } else {
            master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) slave_path_ = ptsname(master_);
        }
    }
    // stop_ is set first so the peer thread's 50 ms polls end. The thread is joined before the
    // descriptors it uses are closed.
    ~ScriptedPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        zm::platform::close_fd(conn_);
        zm::platform::close_fd(listen_fd_);
        zm::platform::close_fd(master_);
    }
    // The script is stored before the thread starts, because loop() calls it from that thread. run
    // is meant to be called once per peer.
    void run(Script script) {
        script_ = std::move(script);
        thread_ = std::thread([this] { loop(); });
    }
    ZMCLI_ModbusEndpoint endpoint() const {
        // Serial endpoints name the pty slave, which the client opens while the peer keeps the
        // master.
        return framing_ == ZMCLI_MODBUS_TCP ? tcp_endpoint("127.0.0.1", port_) : serial_endpoint(framing_, slave_path_);
    }
    int requests() const { return requests_; }

  private:
    // Waits in 50 ms slices so stop_ is checked often. End of stream returns false. EAGAIN, EINTR
    // and EIO are retried after 5 ms; EIO is included because a pty master can report it while the
    // slave side is not open.
    bool read_byte(int fd, char* c) {
        while (!stop_) {
            if (zm::platform::wait_readable(fd, 50) != 1) continue;
            long n = framing_ == ZMCLI_MODBUS_TCP ? zm::platform::recv_some(fd, c, 1) : ::read(fd, c, 1);
            if (n == 1) return true;
            if (n == 0) return false;
            if (errno != EAGAIN && errno != EINTR && errno != EIO) return false;
            zm::platform::sleep_ms(5);
        }
        return false;
    }
    // Frames the request by framing. TCP is complete at 6 + the header's length field: 00 01 00 00
    // 00 06 plus 6 more bytes is 12. RTU is a fixed 8 bytes: unit, function, address, count and
    // CRC. ASCII ends at LF.
    bool read_request(int fd, std::string& req) {
        req.clear();
        char c;
        for (;;) {
            if (!read_byte(fd, &c)) return false;
            req.push_back(c);
            if (framing_ == ZMCLI_MODBUS_TCP && req.size() >= 6) {
                size_t len = (static_cast<unsigned char>(req[4]) << 8) | static_cast<unsigned char>(req[5]);
                if (req.size() == 6 + len) return true;
            } else if (framing_ == ZMCLI_MODBUS_RTU && req.size() == 8) {
                return true; // every scripted request is a read of two registers
            } else if (framing_ == ZMCLI_MODBUS_ASCII && c == '\n') {
                return true;
            }
        }
    }
    void loop() {
        // Only one TCP connection is accepted, retried in 50 ms steps until it arrives or stop_ is
        // set. A pty peer talks on the master directly.
        int fd = master_;
        if (framing_ == ZMCLI_MODBUS_TCP) {
            while (!stop_ && conn_ < 0) conn_ = zm::platform::accept_with_timeout(listen_fd_, 50);
            fd = conn_;
        }
        std::string req;
        while (!stop_ && read_request(fd, req)) {
            ++requests_;
            // Each request gets its whole scripted answer, chunk by chunk and in order, before the
            // next request is read. A failed pty write ends the loop; the result of the TCP send
            // is not checked.
            for (const Chunk& ch : script_(req)) {
                if (ch.delay_ms) zm::platform::sleep_ms(ch.delay_ms);
                if (framing_ == ZMCLI_MODBUS_TCP)
                    zm::platform::send_all(fd, ch.data.data(), ch.data.size());
                else if (::write(fd, ch.data.data(), ch.data.size()) < 0)
                    return;
            }
        }
    }

    int32_t framing_;
    int listen_fd_ = -1;
    // -1 means no connection has been accepted, or the descriptor is not open.
    int conn_ = -1;
    uint16_t port_ = 0;
    int master_ = -1;
    // Stays empty when pty setup failed.
    std::string slave_path_;
    Script script_;
    std::thread thread_;
    // Atomic because the destructor writes it while the peer thread polls it.
    std::atomic<bool> stop_{false};
    // Incremented on the peer thread, read from the test thread.
    std::atomic<int> requests_{0};
};

// unit_and_pdu starts with the unit byte. RTU and ASCII wrap it whole and ignore req. TCP moves
// the unit into the MBAP header, echoes the request's transaction id and frames only the PDU.
std::string frame_for(int32_t framing, const std::string& req, const std::string& unit_and_pdu) {
    if (framing == ZMCLI_MODBUS_RTU) return rtu(unit_and_pdu);
    if (framing == ZMCLI_MODBUS_ASCII) return ascii(unit_and_pdu);
    return mbap(req, unit_and_pdu.substr(1), 0, 0, static_cast<unsigned char>(unit_and_pdu[0]));
}

// name labels the trace and also selects a Fault entry in the first test. expected is the status
// type the read must return.
struct BadAnswer {
    const char* name;
    int32_t framing;
    Script script;
    int32_t expected;
};

// Unit 1, the unit the engine's requests address, as the expected requests in the single-bit test
// show.
const std::string kUnit1 = bytes({1});

// Eight cases are built for each of the three framings, then cases that only make sense for one
// framing. "trailing_bytes" appears three times; the framing tells them apart.
std::vector<BadAnswer> bad_answers() {
    std::vector<BadAnswer> v;
    for (int32_t f : {ZMCLI_MODBUS_RTU, ZMCLI_MODBUS_ASCII, ZMCLI_MODBUS_TCP}) {
        v.push_back({"good", f, [f](const std::string& r) { return whole(frame_for(f, r, kUnit1 + kGoodPdu)); },
                     ZMCLI_MODBUS_OK});
        v.push_back({"foreign_unit", f,
                     [f](const std::string& r) { return whole(frame_for(f, r, bytes({2}) + kGoodPdu)); },
                     ZMCLI_MODBUS_UNIT_MISMATCH});
        v.push_back({"other_function", f,
                     [f](const std::string& r) {
                         // Function 4 answers a function 3 request.
                         return whole(frame_for(f, r, kUnit1 + bytes({4, 4, 0, 1, 0, 2})));
                     },
                     ZMCLI_MODBUS_MALFORMED_RESPONSE});
        v.push_back({"short_byte_count", f,
                     [f](const std::string& r) {
                         // A byte count of 2 with two data bytes, while two registers need 4.
                         return whole(frame_for(f, r, kUnit1 + bytes({3, 2, 0x12, 0x34})));
                     },
                     ZMCLI_MODBUS_MALFORMED_RESPONSE});
        v.push_back({"truncated", f,
                     [f](const std::string& r) {
                         std::string full = frame_for(f, r, kUnit1 + kGoodPdu);
                         // Dropping 3 bytes removes the CRC and a data byte in RTU, one LRC digit
                         // and CR LF in ASCII, and data the length field still promises in TCP. In
                         // each case the engine keeps waiting, so the result is a timeout.
                         return whole(full.substr(0, full.size() - 3));
                     },
                     ZMCLI_MODBUS_TIMEOUT});
        v.push_back({"silence", f, [](const std::string&) { return std::vector<Chunk>{}; }, ZMCLI_MODBUS_TIMEOUT});
        // Gaps of 15 ms between bytes must not end the read early.
        v.push_back({"trickle_under_byte_timeout", f,
                     [f](const std::string& r) { return trickle(frame_for(f, r, kUnit1 + kGoodPdu), 15); },
                     ZMCLI_MODBUS_OK});
        // After 3 bytes, 400 ms gaps separate each byte. This also pushes the whole frame past the
        // 600 ms timeout the test sets.
        v.push_back({"trickle_over_byte_timeout", f,
                     [f](const std::string& r) { return trickle(frame_for(f, r, kUnit1 + kGoodPdu), 400, 3); },
                     ZMCLI_MODBUS_TIMEOUT});
    }
    v.push_back({"bad_crc", ZMCLI_MODBUS_RTU,
                 [](const std::string&) {
                     std::string s = rtu(kUnit1 + kGoodPdu);
                     // Flips the lowest bit of the CRC's high byte, the last byte on the wire.
                     s.back() ^= 0x01;
                     return whole(s);
                 },
                 ZMCLI_MODBUS_CRC_ERROR});
    // RTU has no length field: bytes after a complete frame are dropped by
    // the flush before the next request, the answer itself is sound.
    v.push_back({"trailing_bytes", ZMCLI_MODBUS_RTU,
                 [](const std::string&) {
                     return whole(rtu(kUnit1 + kGoodPdu) + bytes({0, 0, 0}));
                 },
                 ZMCLI_MODBUS_OK});
    v.push_back({"bad_lrc", ZMCLI_MODBUS_ASCII,
                 [](const std::string&) {
                     std::string s = ascii(kUnit1 + kGoodPdu);
                     // s.size() - 3 is the LRC's low digit, just before CR LF. The good frame's
                     // LRC is 0x3A (byte sum 454, 454 & 0xFF = 198, 256 - 198 = 58), so 'A'
                     // becomes '0'.
                     s[s.size() - 3] = s[s.size() - 3] == '0' ? '1' : '0';
                     return whole(s);
                 },
                 ZMCLI_MODBUS_LRC_ERROR});
    v.push_back({"non_hex_character", ZMCLI_MODBUS_ASCII,
                 [](const std::string&) {
                     std::string s = ascii(kUnit1 + kGoodPdu);
                     // Index 5 is the first digit of the byte count, after ':', "01" and "03".
                     s[5] = 'G';
                     return whole(s);
                 },
                 ZMCLI_MODBUS_MALFORMED_RESPONSE});
    // A CR LF and junk before the colon must be skipped while searching for the start of the
    // frame.
    v.push_back({"noise_before_colon", ZMCLI_MODBUS_ASCII,
                 [](const std::string&) { return whole("\r\nxx" + ascii(kUnit1 + kGoodPdu)); }, ZMCLI_MODBUS_OK});
    // Extra digits inside a frame whose LRC still adds up: not this answer.
    v.push_back({"trailing_bytes", ZMCLI_MODBUS_ASCII,
                 [](const std::string&) {
                     // The two extra bytes fall after the 4 data bytes the byte count announces.
                     return whole(ascii(kUnit1 + kGoodPdu + bytes({0x55, 0x66})));
                 },
                 ZMCLI_MODBUS_MALFORMED_RESPONSE});
    v.push_back({"lowercase_hex", ZMCLI_MODBUS_ASCII,
                 [](const std::string&) {
                     std::string s = ascii(kUnit1 + kGoodPdu);
                     // Only A–F change; tolower leaves the colon, digits, CR and LF as they are.
                     for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                     return whole(s);
                 },
                 ZMCLI_MODBUS_OK});
    v.push_back({"foreign_transaction", ZMCLI_MODBUS_TCP,
                 [](const std::string& r) { return whole(mbap(r, kGoodPdu, 1)); }, ZMCLI_MODBUS_TRANSACTION_MISMATCH});
    v.push_back({"foreign_protocol_id", ZMCLI_MODBUS_TCP,
                 [](const std::string& r) { return whole(mbap(r, kGoodPdu, 0, 1)); },
                 ZMCLI_MODBUS_TRANSACTION_MISMATCH});
    v.push_back({"trailing_bytes", ZMCLI_MODBUS_TCP,
                 [](const std::string& r) {
                     // The length field counts the two extra bytes, giving a PDU of 8 where 6 is
                     // expected, as the pdu_length fault records.
                     return whole(mbap(r, kGoodPdu + bytes({0, 0})));
                 },
                 ZMCLI_MODBUS_MALFORMED_RESPONSE});
    v.push_back({"length_too_small", ZMCLI_MODBUS_TCP,
                 [](const std::string& r) { return whole(mbap(r, "", 0, 0, -1, 0)); },
                 ZMCLI_MODBUS_MALFORMED_RESPONSE});
    return v;
}

const char* framing_name(int32_t f) {
    // Any value other than RTU or ASCII is labelled "tcp".
    return f == ZMCLI_MODBUS_RTU ? "rtu" : f == ZMCLI_MODBUS_ASCII ? "ascii" : "tcp";
}

TEST(BadAnswers, EachGivesItsStatusType) {
    // Each case gets a fresh peer and client, so no leftover bytes or connection state carry
    // between cases.
    for (BadAnswer& c : bad_answers()) {
        SCOPED_TRACE(std::string(framing_name(c.framing)) + "/" + c.name);
        ScriptedPeer peer(c.framing);
        peer.run(c.script);
        ZMCLI_ModbusEndpoint e = peer.endpoint();
        e.timeout_ms = 600;
        Client client;
        // The 600 ms response timeout applies to every case.
        ASSERT_TRUE(client.open(e, 150)) << zmcli_modbus_transport_last_error(&client.transport);
        ZMCLI_ModbusStatus st{};
        uint16_t regs[2] = {};
        EXPECT_EQ(zmcli_modbus_read_registers(&st, &client.proto, 0, 0, 2, regs), c.expected)
            << zmcli_modbus_protocol_error_name(st.type) << " raw " << st.raw;
        EXPECT_EQ(st.type, c.expected);
        if (c.expected == ZMCLI_MODBUS_OK) {
            EXPECT_EQ(regs[0], 0x1234);
            EXPECT_EQ(regs[1], 0xABCD);
        }
        // A refused answer says what it got wrong, for the error's details.
        struct Fault {
            const char* name;
            // Fault entries apply when the name matches and the framing is 0 or equal to the
            // case's framing. The last match wins.
            int32_t framing; // 0: every framing
            const char* field;
            // -1 marks values that are not fixed, such as a transaction id or computed CRCs; then
            // only expected != got is checked.
            int64_t expected, got;
        };
        static const Fault kFaults[] = {
            {"foreign_unit", 0, "unit_id", 1, 2},
            {"other_function", 0, "function_code", 3, 4},
            {"short_byte_count", 0, "byte_count", 4, 2},
            {"foreign_transaction", ZMCLI_MODBUS_TCP, "transaction_id", -1, -1},
            {"foreign_protocol_id", ZMCLI_MODBUS_TCP, "protocol_id", 0, 1},
            {"trailing_bytes", ZMCLI_MODBUS_TCP, "pdu_length", 6, 8},
            {"bad_crc", ZMCLI_MODBUS_RTU, "crc", -1, -1},
        };
        const Fault* fault = nullptr;
        for (const Fault& k : kFaults)
            if (std::string(k.name) == c.name && (k.framing == 0 || k.framing == c.framing)) fault = &k;
        if (fault == nullptr) {
            // Cases with no Fault entry check st.field only when the answer was accepted or timed
            // out; other refusals leave it unchecked.
            if (c.expected == ZMCLI_MODBUS_OK || c.expected == ZMCLI_MODBUS_TIMEOUT) EXPECT_EQ(st.field, nullptr);
            continue;
        }
        ASSERT_NE(st.field, nullptr);
        EXPECT_STREQ(st.field, fault->field);
        // Every fault listed here arises on a function 3 read, so the status must name function 3.
        EXPECT_EQ(st.function, 3);
        if (fault->expected >= 0) {
            EXPECT_EQ(st.expected, fault->expected);
            EXPECT_EQ(st.got, fault->got);
        } else {
            EXPECT_NE(st.expected, st.got);
        }
    }
}

TEST(BadAnswers, EveryWellFormedExceptionIsAnException) {
    // Answers are function 3 with its high bit set (0x83), followed by the current exception code.
    for (int32_t f : {ZMCLI_MODBUS_RTU, ZMCLI_MODBUS_ASCII, ZMCLI_MODBUS_TCP}) {
        ScriptedPeer peer(f);
        // Written by the test thread before each request and read by the peer thread when it
        // answers. The request is sent only after the store, so the peer sees the new code.
        std::atomic<int> code{0};
        peer.run([f, &code](const std::string& r) {
            return whole(frame_for(f, r, kUnit1 + bytes({0x83, code.load()})));
        });
        Client client;
        ASSERT_TRUE(client.open(peer.endpoint(), 150));
        // Codes 1 to 12 must all come back as exceptions, including those whose name is "Unknown
        // Exception".
        for (int c = 1; c <= 12; ++c) {
            code = c;
            ZMCLI_ModbusStatus st{};
            uint16_t regs[2];
            EXPECT_EQ(zmcli_modbus_read_registers(&st, &client.proto, 0, 0, 2, regs), ZMCLI_MODBUS_EXCEPTION)
                << framing_name(f) << " code " << c;
            EXPECT_EQ(st.exception_code, c);
        }
        // Code 0 is no exception code: the answer is malformed.
        code = 0;
        ZMCLI_ModbusStatus st{};
        uint16_t regs[2];
        EXPECT_EQ(zmcli_modbus_read_registers(&st, &client.proto, 0, 0, 2, regs), ZMCLI_MODBUS_MALFORMED_RESPONSE)
            << framing_name(f);
    }
}

TEST(BadAnswers, LateAnswerNeverPassesForTheNextRequest) {
    // Each framing is run with its own peer.
    for (int32_t f : {ZMCLI_MODBUS_RTU, ZMCLI_MODBUS_ASCII, ZMCLI_MODBUS_TCP}) {
        SCOPED_TRACE(framing_name(f));
        ScriptedPeer peer(f);
        std::atomic<int> n{0};
        // First answer 0x1111 arrives 500 ms late; the second answers 0x2222 at once.
        peer.run([f, &n](const std::string& r) {
            // k is 0 only for the first request, whose answer is 0x1111 and delayed 500 ms; later
            // answers are 0x2222 and sent at once.
            int k = n++;
            std::string pdu = bytes({3, 4, k ? 0x22 : 0x11, k ? 0x22 : 0x11, 0, 0});
            std::vector<Chunk> out{{frame_for(f, r, kUnit1 + pdu), k ? 0 : 500}};
            return out;
        });
        ZMCLI_ModbusEndpoint e = peer.endpoint();
        // 200 ms is well under the 500 ms delay, so the first read must time out.
        e.timeout_ms = 200;
        Client client;
        ASSERT_TRUE(client.open(e, 100));
        ZMCLI_ModbusStatus st{};
        uint16_t regs[2] = {};
        EXPECT_EQ(zmcli_modbus_read_registers(&st, &client.proto, 0, 0, 2, regs), ZMCLI_MODBUS_TIMEOUT);
        zm::platform::sleep_ms(500); // the late answer is now waiting on the line
        int32_t second = zmcli_modbus_read_registers(&st, &client.proto, 0, 0, 2, regs);
        if (f == ZMCLI_MODBUS_TCP) {
            // A stream cannot be flushed by the line: the stale id is caught.
            EXPECT_EQ(second, ZMCLI_MODBUS_TRANSACTION_MISMATCH);
        } else {
            // For the serial framings the stale frame is flushed before the second request, so
            // only 0x2222 can be read.
            EXPECT_EQ(second, ZMCLI_MODBUS_OK);
            EXPECT_EQ(regs[0], 0x2222);
        }
    }
}

TEST(Checksums, CrcLrcAndAsciiCoding) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0x4B37 is the standard check value of this CRC over the nine ASCII digits.
    EXPECT_EQ(zmcli_modbus_crc16(check, sizeof check), 0x4B37);
    const uint8_t req[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    EXPECT_EQ(zmcli_modbus_crc16(req, sizeof req), 0xCDC5); // on the wire: C5 CD
    // An empty input sums to 0, and its two's complement modulo 256 is 0.
    EXPECT_EQ(zmcli_modbus_lrc(nullptr, 0), 0);

    // The reference frame :0103020001F9 CR LF.
    uint8_t frame[300];
    const char* text = ":0103020001F9\r\n";
    // Decode returns the number of frame bytes, here 5. Checking the result against 0xF9 confirms
    // the stored bytes exclude the LRC.
    ASSERT_EQ(zmcli_modbus_ascii_decode(text, std::strlen(text), frame, sizeof frame), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 5), bytes({1, 3, 2, 0, 1}));
    EXPECT_EQ(zmcli_modbus_lrc(frame, 5), 0xF9);
    char out[600];
    // Encode returns the character count, 15, and the STREQ check shows it also writes a
    // terminating NUL.
    ASSERT_EQ(zmcli_modbus_ascii_encode(frame, 5, out, sizeof out), 15);
    EXPECT_STREQ(out, text);

    struct {
        const char* text;
        // -5 and -6 are the negated status types lrc_error and malformed_response, by the order of
        // the name table in the Status test.
        int expected;
    } decode_cases[] = {
        {":0103020001f9\r\n", 5},  // lower case digits
        {":0103020001F8\r\n", -5}, // LRC off by one
        {":01030200G1F9\r\n", -6}, // not hexadecimal
        {"0103020001F9\r\n", -6},  // no colon
        {":0103020001F9\n", -6},   // no CR
        {":0103020001F9\r\r", -6}, // no LF
        {":010302001F9\r\n", -6},  // even length
        {":01FF\r\n", -6},         // shorter than 9
    };
    // A valid frame is 3 plus twice its byte count characters long, always odd, which is why the
    // 14-character case is refused. The 9-character minimum is colon, unit, function, LRC and CR
    // LF.
    for (auto& c : decode_cases)
        EXPECT_EQ(zmcli_modbus_ascii_decode(c.text, std::strlen(c.text), frame, sizeof frame), c.expected) << c.text;

    // 254 frame bytes make exactly 513 characters; one more is refused.
    uint8_t big[255] = {};
    // 1 + 2 * (254 + 1 LRC byte) + 2 = 513.
    EXPECT_EQ(zmcli_modbus_ascii_encode(big, 254, out, sizeof out), 513);
    EXPECT_EQ(zmcli_modbus_ascii_decode(out, 513, frame, sizeof frame), 254);
    EXPECT_EQ(zmcli_modbus_ascii_decode(out, 513, frame, 253), -6); // does not fit the caller's buffer
    // 255 bytes would need only 515 characters, under the 600 available, so the refusal comes from
    // the frame limit, not the buffer.
    EXPECT_EQ(zmcli_modbus_ascii_encode(big, 255, out, sizeof out), -1);
}

TEST(Status, NamesAndInitRefusals) {
    const char* names[] = {"ok",        "invalid_argument",   "timeout",       "transport_error",      "crc_error",
                           "lrc_error", "malformed_response", "unit_mismatch", "transaction_mismatch", "exception"};
    // Types 0 to 9 map to these names, in this order; anything outside that range is "unknown".
    for (int i = 0; i < 10; ++i) EXPECT_STREQ(zmcli_modbus_protocol_error_name(i), names[i]);
    EXPECT_STREQ(zmcli_modbus_protocol_error_name(10), "unknown");
    EXPECT_STREQ(zmcli_modbus_protocol_error_name(-1), "unknown");
    EXPECT_STREQ(zmcli_modbus_exception_name(2), "Illegal Data Address");
    EXPECT_STREQ(zmcli_modbus_exception_name(8), "Unknown Exception");
    EXPECT_STREQ(zmcli_modbus_exception_name(11), "Gateway Target Device Failed to Respond");
    EXPECT_STREQ(zmcli_modbus_exception_name(12), "Unknown Exception");

    ZMCLI_ModbusProtocol ctx;
    ZMCLI_ModbusStatus st{};
    ZMCLI_ModbusIo io{};
    // An io block with no callbacks is refused even with a valid framing.
    EXPECT_EQ(zmcli_modbus_protocol_init(&st, &ctx, 1, 1, 100, 100, &io), ZMCLI_MODBUS_INVALID_ARGUMENT);
    ZMCLI_ModbusTransport t;
    zmcli_modbus_transport_init(&t);
    zmcli_modbus_transport_io(&io, &t);
    // Framing values 0 and 4 are refused, and a null context is refused too; framing 3 with a
    // transport's io succeeds.
    EXPECT_EQ(zmcli_modbus_protocol_init(&st, &ctx, 0, 1, 100, 100, &io), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_modbus_protocol_init(&st, &ctx, 4, 1, 100, 100, &io), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_modbus_protocol_init(&st, nullptr, 1, 1, 100, 100, &io), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_modbus_protocol_init(&st, &ctx, 3, 1, 100, 100, &io), ZMCLI_MODBUS_OK);
    // A closed transport is a transport error, not a crash.
    uint16_t regs[1];
    // The transport was initialized but never opened.
    EXPECT_EQ(zmcli_modbus_read_registers(&st, &ctx, 0, 0, 1, regs), ZMCLI_MODBUS_TRANSPORT_ERROR);
}

} // namespace

namespace {

// In-memory line: writes are kept, reads serve a prepared answer and then
// report the deadline passing.
struct MemoryLine {
    std::string answer;
    size_t pos = 0;
    std::string written;
    // The timeout argument is ignored. Reads serve the rest of the answer, and return 0 once it is
    // used up.
    static int read(uint8_t* b, uint16_t n, int32_t, void* arg) {
        auto* m = static_cast<MemoryLine*>(arg);
        size_t k = std::min<size_t>(n, m->answer.size() - m->pos);
        std::memcpy(b, m->answer.data() + m->pos, k);
        m->pos += k;
        return static_cast<int>(k);
    }
    // Every write is accepted whole and appended to written.
    static int write(const uint8_t* b, uint16_t n, int32_t, void* arg) {
        static_cast<MemoryLine*>(arg)->written.append(reinterpret_cast<const char*>(b), n);
        return n;
    }
};

// Every single-bit error in an RTU or ASCII answer is caught (CRC and LRC
// detect them all), and in a TCP answer every flip outside the register data.
TEST(BadAnswers, NoSingleBitErrorPassesForAGoodAnswer) {
    // A fresh context and line are used for every flip, so each read is the engine's first and
    // uses transaction id 1.
    for (int32_t f : {ZMCLI_MODBUS_RTU, ZMCLI_MODBUS_ASCII, ZMCLI_MODBUS_TCP}) {
        // TCP request id 1 is the first the engine sends.
        const std::string request = bytes({0, 1, 0, 0, 0, 6, 1});
        const std::string good = frame_for(f, request, kUnit1 + kGoodPdu);
        // TCP has no checksum, so only the 7-byte MBAP header, the function and the byte count are
        // flipped. The 4 register bytes after them would pass unnoticed.
        const size_t checked = f == ZMCLI_MODBUS_TCP ? 9 : good.size();
        for (size_t i = 0; i < checked; ++i) {
            for (int b = 0; b < 8; ++b) {
                // A hex letter in the other case is the same digit.
                if (f == ZMCLI_MODBUS_ASCII && b == 5 && good[i] >= 'A' && good[i] <= 'F') continue;
                MemoryLine line;
                line.answer = good;
                line.answer[i] = static_cast<char>(line.answer[i] ^ (1 << b));
                ZMCLI_ModbusIo io{MemoryLine::read, MemoryLine::write, nullptr, &line};
                ZMCLI_ModbusProtocol ctx;
                ASSERT_EQ(zmcli_modbus_protocol_init(nullptr, &ctx, f, 1, 50, 50, &io), ZMCLI_MODBUS_OK);
                ZMCLI_ModbusStatus st{};
                uint16_t regs[2];
                int32_t type = zmcli_modbus_read_registers(&st, &ctx, 0, 0, 2, regs);
                EXPECT_NE(type, ZMCLI_MODBUS_OK) << framing_name(f) << " byte " << i << " bit " << b;
                // Besides not being OK, the result must be a named failure type, 1 to 9.
                EXPECT_GE(type, 1);
                EXPECT_LE(type, 9);
            }
        }
        // The unflipped answer passes, and the request went out as expected.
        MemoryLine line;
        line.answer = good;
        ZMCLI_ModbusIo io{MemoryLine::read, MemoryLine::write, nullptr, &line};
        ZMCLI_ModbusProtocol ctx;
        zmcli_modbus_protocol_init(nullptr, &ctx, f, 1, 50, 50, &io);
        uint16_t regs[2];
        EXPECT_EQ(zmcli_modbus_read_registers(nullptr, &ctx, 0, 0, 2, regs), ZMCLI_MODBUS_OK) << framing_name(f);
        // Function 3, start address 0, count 2.
        const std::string pdu = bytes({3, 0, 0, 0, 2});
        const std::string expected_request = f == ZMCLI_MODBUS_RTU     ? rtu(kUnit1 + pdu)
                                             : f == ZMCLI_MODBUS_ASCII ? ascii(kUnit1 + pdu)
                                                                       : request.substr(0, 7) + pdu;
        EXPECT_EQ(line.written, expected_request) << framing_name(f);
    }
}

} // namespace
