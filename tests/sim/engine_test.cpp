// Configuration file, socketcand messages and control commands of zmsim.
#include "sim/config.h"
#include "sim/control.h"
#include "engines/socketcand/zmcli_socketcand_codec.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zm::sim;
namespace socketcand = zm::socketcand;

// The example gives one field of each kind: device 0 spells its fields out and device 1 leaves
// most at their defaults. The serial uses a YAML double-quoted escape, so it yields three bytes,
// A, B and 0x01, and the expected string is therefore built with an explicit length. The unnamed
// second device gets the name dev1 and usb_port 2, as asserted below.
TEST(SimConfig, ExampleParsesWithDefaults) {
    const char* text = R"(
timing: true
socketcand: {host: 127.0.0.1, port: 0}
devices:
  - {name: fd2, pid: 0x5021, serial: "AB\x01", firmware: 3.0.5.1, clock_start: 0xFFF00000,
     ports: [{bus: A}, {bus: B, cap: 0x0002}]}
  - {pid: 0x0042, pcie: true, reboot_delay_ms: -1}
)";
    SimConfig c;
    std::string err;
    ASSERT_TRUE(parse_config(text, c, err)) << err;
    EXPECT_TRUE(c.timing);
    EXPECT_EQ(c.socketcand_port, 0);
    ASSERT_EQ(c.devices.size(), 2u);
    const DeviceConfig& a = c.devices[0];
    EXPECT_EQ(a.pid, 0x5021);
    EXPECT_EQ(a.serial, std::string("AB\x01", 3));
    EXPECT_EQ(a.firmware, fw(3, 0, 5, 1));
    EXPECT_EQ(a.clock_start, 0xFFF00000u);
    ASSERT_EQ(a.ports.size(), 2u);
    EXPECT_EQ(a.ports[1].bus, "B");
    EXPECT_EQ(a.ports[1].cap, 2u);
    const DeviceConfig& b = c.devices[1];
    EXPECT_EQ(b.name, "dev1");
    EXPECT_EQ(b.uid.size(), 12u);
    EXPECT_NE(b.uid, a.uid);   // defaults never collide
    EXPECT_TRUE(b.pcie);
    EXPECT_EQ(b.reboot_delay_ms, -1);
    EXPECT_EQ(b.usb_port, 2);
}

// parse_config must fail, and its message must begin with the expected text. rfind at position 0
// only matches at the start, so a YAML error may carry more text after the line number. Traced
// limits: 2.6 has too few parts, 256 does not fit a byte, 0x10000 is one past 65535, and the
// serial holds 17 bytes, one over 16.
TEST(SimConfig, ErrorsNameTheProblem) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"devices:\n  - {firmware: 2.6}\n", "\"firmware\" must look like 2.6.0.0"},
        {"devices:\n  - {firmware: 2.6.0.256}\n", "\"firmware\" must look like 2.6.0.0"},
        {"devices:\n  - {pid: 0x10000}\n", "\"pid\" must be a number from 0 to 65535"},
        {"devices:\n  - {serial: 0123456789abcdefX}\n", "\"serial\" has at most 16 bytes"},
        {"devices:\n  - {storage: maybe}\n", "\"storage\" must be true or false"},
        {"- just a list\n", "the configuration must be a mapping with a \"devices\" list"},
        {"devices: [\n", "YAML error at line 2: "},
    };
    for (const Case& k : cases) {
        SimConfig c;
        std::string err;
        EXPECT_FALSE(parse_config(k.text, c, err)) << k.text;
        EXPECT_EQ(err.rfind(k.error, 0), 0u) << err;
    }
    SimConfig c;
    std::string err;
    EXPECT_FALSE(load_config("/nonexistent/sim.yaml", c, err));
    EXPECT_EQ(err, "cannot read /nonexistent/sim.yaml");
}

// take_messages returns each complete bracketed message with its inner spaces trimmed and drops
// the text before the first bracket. It leaves an unfinished message in the buffer, so appending
// the rest of it completes that message on the next call.
TEST(Socketcand, MessagesAreCutFromAStream) {
    std::string buf = "junk< open A >< rawmode ><send 123 1 ff>< fra";
    auto m = socketcand::take_messages(buf);
    EXPECT_EQ(m, (std::vector<std::string>{"open A", "rawmode", "send 123 1 ff"}));
    EXPECT_EQ(buf, "< fra");
    buf += "me >";
    EXPECT_EQ(socketcand::take_messages(buf), std::vector<std::string>{"frame"});
}

// An identifier written with eight hex digits counts as extended even when its value is small.
// 0x1FFFFFFF is the largest 29-bit value and 0x20000000 is one past it. The DLC must match the
// number of data bytes and cannot exceed 8, and only the send verb is accepted.
TEST(Socketcand, SendParsesAndFrameFormats) {
    struct Case {
        const char* msg;
        bool ok;
        uint32_t id;
        bool ext;
        unsigned dlc;
    } cases[] = {
        {"send 123 2 de ad", true, 0x123, false, 2},
        {"send 1FFFFFFF 0", true, 0x1FFFFFFF, true, 0},
        {"send 00000010 1 1", true, 0x10, true, 1},   // eight digits: extended
        {"send 7ff 8 1 2 3 4 5 6 7 8", true, 0x7FF, false, 8},
        {"send 123 2 de", false, 0, false, 0},        // fewer bytes than the DLC
        {"send 123 9 1 2 3 4 5 6 7 8 9", false, 0, false, 0},
        {"send 20000000 0", false, 0, false, 0},
        {"send xyz 0", false, 0, false, 0},
        {"frame 123 0", false, 0, false, 0},
    };
    for (const Case& k : cases) {
        ZM_CanMessageTypeDef m{};
        ASSERT_EQ(socketcand::parse_send(k.msg, m), k.ok) << k.msg;
        if (!k.ok) continue;
        EXPECT_EQ(ZM_CanIdDecode(m.id.value, k.ext), k.id) << k.msg;
        EXPECT_EQ((m.ctrl.value & ZM_CAN_CTRL_IDE) != 0, k.ext) << k.msg;
        EXPECT_EQ(m.ctrl.value & 0xF, k.dlc) << k.msg;
    }
    ZM_CanMessageTypeDef m{};
    m.id.value = 0x123;
    m.ctrl.value = 3;
    m.payload[0] = 0xAB;
    // The timestamp is in microseconds, so 12'000'345 prints as 12.000345. DLC 3 prints three
    // payload bytes in upper-case hex with no separators: AB, then two zero bytes.
    EXPECT_EQ(socketcand::format_frame(m, 12'000'345), " < frame 123 12.000345 AB0000 >");
    // An extended identifier prints with eight digits. With DLC 0 the data field is empty, which
    // leaves two spaces before the closing bracket.
    m.id.value = ZM_CanIdEncode(0x18DAF110, 1);
    m.ctrl.value = ZM_CAN_CTRL_IDE;
    EXPECT_EQ(socketcand::format_frame(m, 0), " < frame 18DAF110 0.000000  >");
    m.ctrl.value = ZM_CAN_CTRL_FDF | 9;
    EXPECT_EQ(socketcand::format_frame(m, 0), "");   // raw mode carries classic frames only
}

// Both ports sit on bus A, so buses lists A only once. The first three commands address the same
// device by name, by uid and by index.
TEST(SimControl, CommandsAndTheirErrors) {
    World w;
    DeviceConfig d;
    d.name = "x";
    d.uid = "UIDX";
    d.ports = {PortConfig{0, "A"}, PortConfig{0, "A"}};
    w.add_device(d);
    Device& dev = *w.device(0);
    EXPECT_EQ(run_control(w, "stall x 0xC3 on"), "OK\n");
    EXPECT_TRUE(dev.stall_codes.count(0xC3));
    EXPECT_EQ(run_control(w, "stall UIDX 0xC3 off"), "OK\n");   // by uid
    EXPECT_FALSE(dev.stall_codes.count(0xC3));
    EXPECT_EQ(run_control(w, "withhold 0 on"), "OK\n");        // by index
    EXPECT_TRUE(dev.withhold_events);
    EXPECT_EQ(run_control(w, "buses"), "OK\nA\n");
    // Port 1 listens; port 0 is off: a peer's frame is received but not acknowledged.
    ASSERT_EQ(dev.control(0x40, 0xC0, 3, 1, nullptr, 0), 0);
    EXPECT_EQ(run_control(w, "send A 0x18DAF110 0102 ext"), "OK\nunacknowledged\n");
    uint8_t buf[64];
    ASSERT_EQ(dev.read_in(buf, sizeof buf), 20u);   // 8-byte header, 12-byte message
    ZM_DataTypeDef r{};
    std::memcpy(&r, buf, 20);
    // group times 16 plus schn gives the receiving channel, here 1, which is the listening port.
    EXPECT_EQ(r.group * 16 + r.schn, 1);
    EXPECT_EQ(ZM_CanIdDecode(r.payload.can.id.value, 1), 0x18DAF110u);
    EXPECT_EQ(run_control(w, "logging x off"), "OK\n");
    EXPECT_FALSE(dev.log_enabled);
    // raw queues the given bytes as they are, so four hex bytes read back as four bytes.
    EXPECT_EQ(run_control(w, "raw x 0708090a"), "OK\n");
    EXPECT_EQ(dev.read_in(buf, sizeof buf), 4u);

    struct Case {
        const char* cmd;
        const char* reply;
    } errors[] = {
        {"", "ERROR: empty command\n"},
        {"frobnicate", "ERROR: unknown command \"frobnicate\"\n"},
        {"stall y 1 on", "ERROR: no device \"y\"\n"},
        {"stall x 1 maybe", "ERROR: expected on or off, not \"maybe\"\n"},
        {"status x 2", "ERROR: no port \"2\" on x\n"},
        {"inject x 0 can 0x123 0102030405060708090a", "ERROR: no DLC gives 10 bytes\n"},
        {"inject x 0 can 0x123 zz", "ERROR: bad data \"zz\"\n"},
        {"send A 0x40000000 -", "ERROR: bad identifier \"0x40000000\"\n"},
        {"lin-prime x 0 64 01", "ERROR: bad LIN identifier \"64\"\n"},
        {"split x", "ERROR: usage: split DEV OFFSET...\n"},
    };
    // Traced: x has only ports 0 and 1, no DLC maps to 10 bytes, 0x40000000 exceeds 29 bits, 64
    // lies outside the 0 to 63 LIN range, and split needs at least one offset.
    for (const Case& k : errors) EXPECT_EQ(run_control(w, k.cmd), k.reply) << k.cmd;
}
