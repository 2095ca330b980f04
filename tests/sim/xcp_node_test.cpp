// The simulator's XCP slave, driven in-process: a master tap on its bus sends
// command packets, the world clock is moved by hand (bus timing on), and
// what the slave put on the bus is read back here. Slaves are set up through
// the control words `zmsim ctl xcp ...` takes.
#include "sim/config.h"
#include "sim/xcp_node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zm::sim;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes H(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string X(const Bytes& b) { return hex(b.data(), b.size()); }

struct Packet {
    int64_t end;
    uint32_t id;
    bool ext, fd, brs;
    Bytes data;   // the whole frame, padding included
};

// The master: one tap on bus A that sends CTOs and keeps every frame of the
// slave's identifier.
class Master {
public:
    Master(World& w, uint32_t tx = 0x600, uint32_t rx = 0x601) : w_(w), tx_(tx), rx_(rx) {
        tap_ = w_.add_tap("A", [this](const BusFrame& f) {
            const ZM_CanMessageTypeDef& m = f.record.payload.can;
            const bool ext = m.ctrl.value & ZM_CAN_CTRL_IDE;
            if (ZM_CanIdDecode(m.id.value, ext) != rx_) return;
            got.push_back({w_.now(), rx_, ext, (m.ctrl.value & ZM_CAN_CTRL_FDF) != 0, (m.ctrl.value & ZM_CAN_CTRL_BRS) != 0,
                           Bytes(m.payload, m.payload + ZM_DLC_LENGTHS[m.ctrl.value & 0xF])});
        });
    }
    ~Master() { w_.remove_tap(tap_); }

    bool fd = false;
    std::vector<Packet> got;

    void send(const Bytes& cto) {
        ZM_CanMessageTypeDef m{};
        const bool ext = tx_ > 0x7FF;
        m.id.value = ZM_CanIdEncode(tx_, ext);
        unsigned len = fd ? 64 : 8;   // padded as a master pads
        m.ctrl.value = (fd ? (15u | ZM_CAN_CTRL_FDF) : 8u) | (ext ? ZM_CAN_CTRL_IDE : 0u);
        std::memcpy(m.payload, cto.data(), std::min<size_t>(cto.size(), len));
        w_.tap_transmit("A", m, tap_, 500, 2000, {});
    }
    void run(int64_t us) {
        const int64_t end = w_.now() + us;
        for (int64_t t = w_.next_due(); t >= 0 && t <= end; t = w_.next_due()) w_.set_now(std::max(t, w_.now()));
        w_.set_now(end);
    }
    // One command: the packets the slave sent within 20 ms (usually one).
    std::vector<Bytes> exchange(const Bytes& cto, int64_t within_us = 20000) {
        size_t from = got.size();
        send(cto);
        run(within_us);
        std::vector<Bytes> out;
        for (size_t i = from; i < got.size(); ++i) out.push_back(got[i].data);
        return out;
    }
    // The single answer to one command ("" when there was none); DTOs
    // sent meanwhile are passed over.
    std::string ask(const Bytes& cto) {
        std::vector<Bytes> a;
        for (Bytes& p : exchange(cto))
            if (p[0] >= 0xFC) a.push_back(p);
        if (a.empty()) return "";
        if (a.size() > 1) throw std::runtime_error("more than one answer to " + X(cto));
        return X(a[0]);
    }

private:
    World& w_;
    uint32_t tx_, rx_;
    int tap_ = 0;
};

struct Bench {
    World w{true};
    Master m{w};
    std::string ctl(const std::vector<std::string>& words) { return xcp_control(w, words); }
    XcpNode& node(const std::string& name = "xcp") { return *xcp_nodes(w).nodes.at(name); }
    void add(std::vector<std::string> options) {
        std::vector<std::string> words{"add", "xcp", "A", "0x600", "0x601"};
        words.insert(words.end(), options.begin(), options.end());
        ctl(words);
    }
};

// Multi-byte fields in a slave's byte order.
std::string w16(uint16_t v, bool msb) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x%02x", msb ? v >> 8 : v & 0xFF, msb ? v & 0xFF : v >> 8);
    return b;
}
std::string w32(uint32_t v, bool msb) { return msb ? w16(v >> 16, true) + w16(v & 0xFFFF, true) : w16(v & 0xFFFF, false) + w16(v >> 16, false); }

// ---- the command set over granularity, byte order and classic/FD ------------------------------

struct Layout {
    unsigned ag;
    bool msb;
    bool fd;
};

std::ostream& operator<<(std::ostream& o, const Layout& l) {
    return o << "ag" << l.ag << (l.msb ? "_msb" : "_lsb") << (l.fd ? "_fd" : "_classic");
}

class XcpLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(XcpLayout, CommandsAnswerInTheSlavesLayout) {
    const Layout L = GetParam();
    Bench b;
    const unsigned cto = L.fd ? 64 : 8, dto = L.fd ? 64 : 8;
    b.add({"nopad", "ag=" + std::to_string(L.ag), L.msb ? "msb" : "lsb", L.fd ? "brs" : "classic",
           "max_cto=" + std::to_string(cto), "max_dto=" + std::to_string(dto)});
    b.m.fd = L.fd;
    b.ctl({"mem", "xcp", "write", "0x1000", "00112233445566778899AABBCCDDEEFF"});
    const uint8_t ag_code = L.ag == 4 ? 2 : L.ag == 2 ? 1 : 0;
    char comm[4];
    std::snprintf(comm, sizeof comm, "%02x", (L.msb ? 1 : 0) | (ag_code << 1));

    // Silent before CONNECT: a slave not connected ignores every other command.
    EXPECT_EQ(b.m.ask(H("FD")), "");
    char cto_hex[4];
    std::snprintf(cto_hex, sizeof cto_hex, "%02x", cto);
    EXPECT_EQ(b.m.ask(H("FF00")), std::string("ff05") + comm + cto_hex + w16(static_cast<uint16_t>(dto), L.msb) + "0101");
    EXPECT_EQ(b.m.ask(H("FD")), "ff0000000000");

    // SET_MTA with the address in the slave's order, then UPLOAD n elements.
    EXPECT_EQ(b.m.ask(H("F6000000" + w32(0x1002, L.msb))), "ff");
    EXPECT_EQ(b.m.ask({0xF5, static_cast<uint8_t>(4 / L.ag)}), "ff22334455");
    // The MTA moved on by the bytes just read.
    EXPECT_EQ(b.m.ask({0xF5, static_cast<uint8_t>(4 / L.ag)}), "ff66778899");
    // SHORT_UPLOAD carries its own address.
    EXPECT_EQ(b.m.ask(H("F4" + std::string(L.ag == 1 ? "03" : L.ag == 2 ? "01" : "01") + "0000" + w32(0x100C, L.msb))),
              L.ag == 1 ? "ffccddee" : L.ag == 2 ? "ffccdd" : "ffccddeeff");
    // UPLOAD of more than MAX_CTO - 1 bytes is out of range.
    EXPECT_EQ(b.m.ask({0xF5, static_cast<uint8_t>(cto / L.ag)}), "fe22");
    // The largest UPLOAD fills a whole CTO.
    {
        const unsigned n = (cto - 1) / L.ag;
        b.m.ask(H("F6000000" + w32(0x1000, L.msb)));
        auto a = b.m.exchange({0xF5, static_cast<uint8_t>(n)});
        ASSERT_EQ(a.size(), 1u);
        ASSERT_GE(a[0].size(), 1 + n * L.ag);
        const size_t n_bytes = std::min<size_t>(n * L.ag, 8);
        EXPECT_EQ(X(Bytes(a[0].begin() + 1, a[0].begin() + 1 + static_cast<long>(n_bytes))),
                  std::string("0011223344556677").substr(0, 2 * n_bytes));
    }

    // DOWNLOAD writes at the MTA: n elements after the count.
    b.m.ask(H("F6000000" + w32(0x3000, L.msb)));
    Bytes dl{0xF0, static_cast<uint8_t>(4 / L.ag), 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(b.m.ask(dl), "ff");
    EXPECT_EQ(b.ctl({"mem", "xcp", "read", "0x3000", "5"}), "deadbeef00\n");
    // More than MAX_CTO - 2 bytes in one DOWNLOAD is out of range.
    EXPECT_EQ(b.m.ask({0xF0, static_cast<uint8_t>((cto - 2) / L.ag + 1)}), "fe22");

    // BUILD_CHECKSUM over size elements from the MTA: CRC-32, in the slave's order.
    b.m.ask(H("F6000000" + w32(0x1000, L.msb)));
    const Bytes mem = H("00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(b.m.ask(H("F3000000" + w32(16 / L.ag, L.msb))), "ff090000" + w32(xcp_crc32(mem.data(), 16), L.msb));

    // Frames: the slave's FD flags, its identifier width.
    ASSERT_FALSE(b.m.got.empty());
    for (const Packet& p : b.m.got) {
        EXPECT_EQ(p.fd, L.fd);
        EXPECT_EQ(p.brs, L.fd);
        EXPECT_FALSE(p.ext);
    }

    EXPECT_EQ(b.m.ask(H("FE")), "ff");
    EXPECT_FALSE(b.node().connected());
    EXPECT_EQ(b.m.ask(H("FD")), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, XcpLayout,
                         ::testing::Values(Layout{1, false, false}, Layout{1, true, false}, Layout{2, false, false},
                                           Layout{2, true, false}, Layout{4, false, false}, Layout{4, true, false},
                                           Layout{1, false, true}, Layout{1, true, true}, Layout{2, true, true},
                                           Layout{4, false, true}),
                         [](const auto& info) {
                             std::ostringstream o;
                             o << info.param;
                             return o.str();
                         });

// ---- errors, protection and framing -----------------------------------------------------------

TEST(XcpNode, ErrorAnswers) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::pair<const char*, const char*>> steps;   // CTO, answer
    } cases[] = {
        {"synch", {}, {{"FC", "fe00"}}},
        {"unknown command", {}, {{"C0", "fe20"}}},
        {"download while cal-pag is locked", {"protect=cal-pag"}, {{"F600000000001000", "ff"}, {"F00101", "fe25"}}},
        {"daq while daq is locked", {"protect=daq"}, {{"DA", "fe25"}, {"D6", "fe25"}}},
        {"write-protected range", {"readonly=0x2000-0x20FF"},
         {{"F6000000FE1F0000", "ff"}, {"F0020102", "ff"}, {"F6000000FF1F0000", "ff"}, {"F0020102", "fe23"}}},
        {"unlock without a seed", {"protect=cal-pag"}, {{"F70401020304", "fe29"}}},
        {"seed of two resources at once", {"protect=cal-pag"}, {{"F80005", "fe22"}}},
        {"seed of an unprotected resource", {"protect=cal-pag"}, {{"F80004", "ff00"}}},
        {"checksum of nothing", {}, {{"F300000000000000", "fe22"}}},
        {"checksum beyond its block", {}, {{"F300000001001000", "fe22"}}},
        {"alloc odt before alloc daq", {}, {{"D6", "ff"}, {"D400000001", "fe29"}}},
        {"daq list out of range", {}, {{"D6", "ff"}, {"D5000100", "ff"}, {"D400010001", "fe22"}}},
        {"write daq without a pointer", {}, {{"D6", "ff"}, {"E1FF010000100000", "fe29"}}},
        {"event channel out of range", {"events=10,20"}, {{"D7000200", "fe22"}, {"D7000100", "ff04ff00140601"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.add(c.options);
        b.ctl({"set", "xcp", "nopad"});
        ASSERT_FALSE(b.m.ask(H("FF00")).empty());
        for (auto& [cto, answer] : c.steps) {
            EXPECT_EQ(b.m.ask(H(cto)), answer) << cto;
        }
    }
}

TEST(XcpNode, ClassicAnswersArePaddedToEightUnlessTold) {
    Bench b;
    b.add({});
    auto a = b.m.exchange(H("FF00"));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].size(), 8u);
    a = b.m.exchange(H("FE"));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(X(a[0]), "ff00000000000000");
    b.ctl({"set", "xcp", "nopad"});
    b.m.ask(H("FF00"));
    EXPECT_EQ(b.m.ask(H("FE")), "ff");
}

TEST(XcpNode, TheTestKeyUnlocksAndAWrongOneEndsTheSession) {
    Bench b;
    b.add({"nopad", "protect=cal-pag,daq", "seed_len=4"});
    ASSERT_EQ(b.m.ask(H("FF00")), "ff05000808000101");
    EXPECT_EQ(b.m.ask(H("FD")), "ff0005000000");

    auto seed_answer = b.m.exchange(H("F80001"));
    ASSERT_EQ(seed_answer.size(), 1u);
    ASSERT_EQ(seed_answer[0].size(), 6u);
    EXPECT_EQ(seed_answer[0][1], 4);
    const Bytes seed(seed_answer[0].begin() + 2, seed_answer[0].end());
    Bytes key = xcp_test_key(seed, 0x01);
    // The key by its formula, not by the function under test.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(key[i], static_cast<uint8_t>((seed[i] ^ 0x5A) + 1 + 7 * i));
    Bytes unlock{0xF7, 4};
    unlock.insert(unlock.end(), key.begin(), key.end());
    EXPECT_EQ(b.m.ask(unlock), "ff04");   // daq still protected
    EXPECT_EQ(b.node().protection(), 0x04);
    EXPECT_EQ(b.m.ask(H("F600000000001000")), "ff");
    EXPECT_EQ(b.m.ask(H("F00107")), "ff");

    // A wrong key for daq: ERR_ACCESS_LOCKED and the slave leaves the session.
    seed_answer = b.m.exchange(H("F80004"));
    ASSERT_EQ(seed_answer.size(), 1u);
    Bytes bad{0xF7, 4, 0, 0, 0, 0};
    EXPECT_EQ(b.m.ask(bad), "fe25");
    EXPECT_FALSE(b.node().connected());
    EXPECT_EQ(b.m.ask(H("FD")), "");
    // A new session locks again.
    b.m.ask(H("FF00"));
    EXPECT_EQ(b.node().protection(), 0x05);
}

TEST(XcpNode, LongSeedsComeInPartsAndLongKeysAreCollected) {
    Bench b;
    b.add({"nopad", "protect=pgm", "seed_len=10"});
    b.m.ask(H("FF00"));
    // MAX_CTO 8: six seed bytes per answer; the first names all ten.
    auto first = b.m.exchange(H("F80010"));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].size(), 8u);
    EXPECT_EQ(first[0][1], 10);
    auto second = b.m.exchange(H("F80110"));
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(second[0].size(), 6u);
    EXPECT_EQ(second[0][1], 4);
    Bytes seed(first[0].begin() + 2, first[0].end());
    seed.insert(seed.end(), second[0].begin() + 2, second[0].end());
    // A third part was not announced.
    EXPECT_EQ(b.m.ask(H("F80110")), "fe29");
    const Bytes key = xcp_test_key(seed, 0x10);
    Bytes u1{0xF7, 10};
    u1.insert(u1.end(), key.begin(), key.begin() + 6);
    EXPECT_EQ(b.m.ask(u1), "ff10");   // still locked: four bytes to come
    Bytes u2{0xF7, 4};
    u2.insert(u2.end(), key.begin() + 6, key.end());
    EXPECT_EQ(b.m.ask(u2), "ff00");
}

TEST(XcpNode, ChecksumIsCrc32) {
    // The check value of the CRC-32 every zip tool computes.
    const std::string s = "123456789";
    EXPECT_EQ(xcp_crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0xCBF43926u);
    Bench b;
    b.add({"nopad", "msb"});
    b.ctl({"mem", "xcp", "write", "0x4000", "313233343536373839"});
    b.m.ask(H("FF00"));
    b.m.ask(H("F600000000004000"));
    EXPECT_EQ(b.m.ask(H("F300000000000009")), "ff090000cbf43926");
}

// ---- DAQ ----------------------------------------------------------------------------------------

// A dynamic DAQ list of two entries on event 0, set up the way a master does.
void build_daq(Bench& b, bool msb, const std::string& mode_prescaler = "01") {
    auto ask = [&](const std::string& cto) { return b.m.ask(H(cto)); };
    ASSERT_EQ(ask("D6"), "ff");
    ASSERT_EQ(ask("D500" + w16(1, msb)), "ff");
    ASSERT_EQ(ask("D400" + w16(0, msb) + "01"), "ff");
    ASSERT_EQ(ask("D300" + w16(0, msb) + "0002"), "ff");
    ASSERT_EQ(ask("E200" + w16(0, msb) + "0000"), "ff");
    ASSERT_EQ(ask("E1FF0200" + w32(0x1000, msb)), "ff");
    ASSERT_EQ(ask("E1FF0100" + w32(0x1004, msb)), "ff");
    ASSERT_EQ(ask("E000" + w16(0, msb) + w16(0, msb) + mode_prescaler + "00"), "ff");
}

TEST(XcpNode, DaqSendsTheListAtTheEventCycleFromMovingMemory) {
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "msb" : "lsb");
        Bench b;
        b.add({"nopad", msb ? "msb" : "lsb", "events=10,100", "counter=0x1000:2"});
        b.ctl({"mem", "xcp", "write", "0x1000", msb ? "0100" : "0001"});
        b.ctl({"mem", "xcp", "write", "0x1004", "7F"});
        b.m.ask(H("FF00"));
        build_daq(b, msb);
        EXPECT_EQ(b.m.ask(H("DE02" + w16(0, msb))), "ff00");   // selected, first PID 0
        const size_t before = b.m.got.size();
        EXPECT_EQ(b.m.ask(H("DD01")), "ff");
        b.m.run(35000);   // 10 ms cycles: five samples within the 20 ms of ask and these 35 ms
        EXPECT_EQ(b.m.ask(H("FD")), std::string("ff4000") + "00" + "0000");
        // Stopped: no more samples, and the counter stands.
        EXPECT_EQ(b.m.ask(H("DD00")), "ff");
        const size_t after = b.m.got.size();
        b.m.run(50000);
        EXPECT_EQ(b.m.got.size(), after);
        std::vector<Packet> dtos;
        for (size_t i = before; i < b.m.got.size(); ++i)
            if (b.m.got[i].data[0] < 0xFC) dtos.push_back(b.m.got[i]);
        ASSERT_GE(dtos.size(), 6u);
        ASSERT_LE(dtos.size(), 8u);
        for (size_t i = 0; i < dtos.size(); ++i) {
            // PID 0, the counter after i + 1 cycles (from 0x100), then the byte.
            const uint16_t v = static_cast<uint16_t>(0x100 + i + 1);
            EXPECT_EQ(X(dtos[i].data), "00" + w16(v, msb) + "7f") << i;
            if (i) {
                const int64_t gap = dtos[i].end - dtos[i - 1].end;
                EXPECT_GE(gap, 9000);
                EXPECT_LE(gap, 11000);
            }
        }
        EXPECT_EQ(b.ctl({"mem", "xcp", "read", "0x1000", "2"}), w16(static_cast<uint16_t>(0x100 + dtos.size()), msb) + "\n");
    }
}

TEST(XcpNode, DaqPrescalerEventsAndLimits) {
    Bench b;
    b.add({"nopad", "events=5,100"});
    b.m.ask(H("FF00"));
    build_daq(b, false, "02");   // prescaler 2 on the 5 ms event: one sample per 10 ms
    EXPECT_EQ(b.m.ask(H("DE010000")), "ff00");   // start directly
    const size_t before = b.m.got.size();
    b.m.run(100000);
    const size_t n = b.m.got.size() - before;
    EXPECT_GE(n, 9u);
    EXPECT_LE(n, 11u);

    // Processor info: dynamic, the event count in the slave's order.
    EXPECT_EQ(b.m.ask(H("DA")), "ff11" "0800" "0200" "0000");
    // Resolution: entry granularity 1, at most MAX_DTO - 1 bytes per entry.
    EXPECT_EQ(b.m.ask(H("D9")), "ff0107010000" "0000");
    // Changing the list while it runs is refused.
    EXPECT_EQ(b.m.ask(H("D500" "0100")), "fe11");
    // An ODT beyond MAX_DTO: 8 + 1 bytes.
    EXPECT_EQ(b.m.ask(H("D6")), "ff");
    b.m.ask(H("D5000100"));
    b.m.ask(H("D400000001"));
    b.m.ask(H("D30000000002"));
    b.m.ask(H("E20000000000"));
    EXPECT_EQ(b.m.ask(H("E1FF040000100000")), "ff");
    EXPECT_EQ(b.m.ask(H("E1FF040000100000")), "fe2a");
    // FREE_DAQ stops everything: the old list sends nothing more.
    const size_t now = b.m.got.size();
    b.m.run(30000);
    EXPECT_EQ(b.m.got.size(), now);
}

TEST(XcpNode, EventChannelsTickAtTheirCycleInItsUnit) {
    Bench b;
    b.add({"nopad", "msb", "events=125us,1500us,300,2x7ms"});
    b.m.ask(H("FF00"));
    EXPECT_EQ(b.m.ask(H("DA")), "ff11" "0008" "0005" "0000");
    struct Case {
        const char* event;
        const char* answer;   // properties, max lists, name length, cycle, unit (3 = 1 us .. 9 = 1 s), priority
    } cases[] = {
        {"0000", "ff04ff007d0300"},   // 125 x 1 us
        {"0001", "ff04ff00960401"},   // 150 x 10 us
        {"0002", "ff04ff001e0702"},   // 30 x 10 ms
        {"0003", "ff04ff00070603"},   // 7 x 1 ms
        {"0004", "ff04ff00070604"},
        {"0005", "fe22"},
    };
    for (const Case& c : cases) EXPECT_EQ(b.m.ask(H(std::string("D700") + c.event)), c.answer) << c.event;

    // A list on the 125 us event sends eight DTOs per millisecond.
    b.m.ask(H("D6"));
    b.m.ask(H("D5000001"));
    b.m.ask(H("D400000001"));
    b.m.ask(H("D3000000" "0001"));
    b.m.ask(H("E2000000" "0000"));
    b.m.ask(H("E1FF0100" "00001000"));
    EXPECT_EQ(b.m.ask(H("E0000000" "0000" "0100")), "ff");
    EXPECT_EQ(b.m.ask(H("DE010000")), "ff00");
    const uint64_t before = b.node().dtos;
    b.m.run(10000);
    EXPECT_GE(b.node().dtos - before, 78u);
    EXPECT_LE(b.node().dtos - before, 82u);
}

TEST(XcpNode, FdDtosCarryLongOdts) {
    Bench b;
    b.add({"nopad", "brs", "max_cto=64", "max_dto=64", "events=10"});
    b.m.fd = true;
    b.ctl({"mem", "xcp", "write", "0x5000", std::string(128, 'A')});
    b.m.ask(H("FF00"));
    b.m.ask(H("D6"));
    b.m.ask(H("D5000100"));
    b.m.ask(H("D400000001"));
    b.m.ask(H("D30000000002"));
    b.m.ask(H("E20000000000"));
    EXPECT_EQ(b.m.ask(H("E1FF200000500000")), "ff");
    EXPECT_EQ(b.m.ask(H("E1FF1F0020500000")), "ff");   // 1 + 32 + 31 = 64
    b.m.ask(H("E000000000000100"));
    b.m.ask(H("DE010000"));
    b.m.run(15000);
    ASSERT_FALSE(b.m.got.empty());
    const Packet& dto = b.m.got.back();
    EXPECT_TRUE(dto.fd);
    EXPECT_TRUE(dto.brs);
    ASSERT_EQ(dto.data.size(), 64u);
    EXPECT_EQ(dto.data[0], 0);
    EXPECT_EQ(X(Bytes(dto.data.begin() + 1, dto.data.end())), std::string(126, 'a'));
}

// ---- scripts ------------------------------------------------------------------------------------

TEST(XcpNode, ScriptsChangeAnswersPerCommand) {
    Bench b;
    b.add({"nopad"});
    b.m.ask(H("FF00"));

    // An error code, twice, then the built-in answer again.
    b.ctl({"script", "xcp", "FD", "err=10", "times=2"});
    EXPECT_EQ(b.m.ask(H("FD")), "fe10");
    EXPECT_EQ(b.m.ask(H("FD")), "fe10");
    EXPECT_EQ(b.m.ask(H("FD")), "ff0000000000");

    // Silence, after one command let through.
    b.ctl({"script-clear", "xcp"});
    b.ctl({"script", "xcp", "F5", "silent", "skip=1"});
    EXPECT_EQ(b.m.ask(H("F501")), "ff00");
    EXPECT_EQ(b.m.ask(H("F501")), "");

    // A late answer: nothing within 20 ms, the answer at 50 ms.
    b.ctl({"script-clear", "xcp"});
    b.ctl({"script", "xcp", "F6", "delay=50"});
    const int64_t sent = b.w.now();
    EXPECT_EQ(b.m.ask(H("F600000000002000")), "");
    const size_t seen = b.m.got.size();
    b.m.run(40000);
    ASSERT_EQ(b.m.got.size(), seen + 1);
    EXPECT_EQ(X(b.m.got.back().data), "ff");
    EXPECT_GE(b.m.got.back().end - sent, 50000);

    // Event and service packets before the answer, then a raw answer.
    b.ctl({"script-clear", "xcp"});
    b.ctl({"script", "xcp", "FD", "ev=FD01", "ev=FC0100", "answer=FF0102030405"});
    auto a = b.m.exchange(H("FD"));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(X(a[0]), "fd01");
    EXPECT_EQ(X(a[1]), "fc0100");
    EXPECT_EQ(X(a[2]), "ff0102030405");
    // `send` puts a packet on the bus at once.
    b.ctl({"send", "xcp", "FD02"});
    b.m.run(1000);
    EXPECT_EQ(X(b.m.got.back().data), "fd02");

    // The log holds every command and answer in order.
    const std::string log = b.ctl({"log", "xcp"});
    EXPECT_NE(log.find("\"dir\":\"rx\",\"data\":\"fd00000000000000\""), std::string::npos);
    EXPECT_NE(log.find("\"dir\":\"tx\",\"data\":\"fc0100\""), std::string::npos);
    const std::string status = b.ctl({"status", "xcp"});
    EXPECT_NE(status.find("\"events_sent\":3"), std::string::npos) << status;
}

// ---- configuration and control words ------------------------------------------------------------

TEST(XcpNode, ConfigurationAndControlWords) {
    SimConfig cfg;
    std::string error;
    ASSERT_TRUE(parse_config(R"(
devices: []
xcp_nodes:
  - name: ecu
    bus: B
    master_id: 0x18DA00F1
    slave_id: 0x18DAF100
    ag: 2
    msb_first: true
    fd: true
    max_cto: 64
    protect: cal-pag
    events: "3x10,100"
    memory:
      - {address: 0x100, data: "0102"}
)",
                             cfg, error))
        << error;
    ASSERT_EQ(cfg.xcp_nodes.size(), 1u);
    const XcpNodeConfig& x = cfg.xcp_nodes[0].cfg;
    EXPECT_EQ(x.master_id, 0x18DA00F1u);
    EXPECT_EQ(x.granularity, 2u);
    EXPECT_TRUE(x.msb_first);
    EXPECT_TRUE(x.fd);
    EXPECT_EQ(x.max_cto, 64u);
    EXPECT_EQ(x.protect, 0x01);
    EXPECT_EQ(x.event_cycles_us, (std::vector<unsigned>{10000, 10000, 10000, 100000}));
    ASSERT_EQ(cfg.xcp_nodes[0].memory.size(), 1u);
    EXPECT_EQ(X(cfg.xcp_nodes[0].memory[0].second), "0102");

    for (const char* bad : {"xcp_nodes: [{name: e, bus: A, ag: 3}]", "xcp_nodes: [{name: e, bus: A, max_cto: 65}]",
                            "xcp_nodes: [{name: e, bus: A, max_dto: 64}]",   // FD needed
                            "xcp_nodes: [{name: e, bus: A, ag: 4, max_cto: 10, fd: true}]",
                            "xcp_nodes: [{name: e, bus: A, memory: [{address: 1, data: xyz}]}]",
                            "xcp_nodes: [{bus: A}]", "xcp_nodes: [{name: e, bus: A, colour: red}]"}) {
        SimConfig c;
        std::string e;
        EXPECT_FALSE(parse_config(std::string("devices: []\n") + bad, c, e)) << bad;
        EXPECT_FALSE(e.empty()) << bad;
    }

    World w(true);
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {"add", "x", "A", "0x600"},
             {"add", "x", "A", "0x600", "0x600"},
             {"add", "x", "A", "0x600", "0x601", "events=0"},
             {"status", "nobody"},
             {"mem", "nobody", "read", "0", "1"},
             {"script", "nobody", "FF", "silent"},
             {"frobnicate"}}) {
        EXPECT_THROW(xcp_control(w, bad), std::runtime_error) << bad[0];
    }
    xcp_control(w, {"add", "x", "A", "0x600", "0x601"});
    EXPECT_THROW(xcp_control(w, {"script", "x", "FF", "explode"}), std::runtime_error);
    EXPECT_THROW(xcp_control(w, {"mem", "x", "write", "0x10", "0g"}), std::runtime_error);
    EXPECT_NE(xcp_control(w, {"list"}).find("\"name\":\"x\""), std::string::npos);
    xcp_control(w, {"remove", "all"});
    EXPECT_EQ(xcp_control(w, {"list"}), "");
}

} // namespace
