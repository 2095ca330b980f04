// The client against independent servers: pymodbus (TCP, and RTU/ASCII on a
// pty through socat) and libmodbus (TCP, RTU on a pty pair), at the
// protocol's bounds; file records and FIFO against a scripted pymodbus peer.
#include "peer_util.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <array>

using namespace mbtest;

namespace {

// Six peer setups. The three pymodbus serial kinds share one Python server behind a socat pty. The
// libmodbus RTU peer sits on one end of a pty pair and has no TCP port.
enum class PeerKind { PyTcp, PyRtu, PyAscii8N1, PyAscii7E1, LibTcp, LibRtu };

// The name becomes the test-name suffix through the generator lambda at the instantiation, so it
// must be a valid gtest name.
struct InteropCase {
    const char* name;
    PeerKind kind;
};

// Members are destroyed in reverse order. The client closes first, then the bridge and server
// processes are killed, and only then is the temporary directory removed.
class Interop : public ::testing::TestWithParam<InteropCase> {
  protected:
    void SetUp() override {
        // An empty path means mkdtemp failed, and every port file and pty link below would be
        // built from it.
        ASSERT_FALSE(dir.path().empty());
        const InteropCase& c = GetParam();
        switch (c.kind) {
        case PeerKind::PyTcp: {
            uint16_t port = start_python_peer(server, dir, "pymodbus_server.py", {"socket"});
            ASSERT_NE(port, 0);
            endpoint = tcp_endpoint("127.0.0.1", port);
            break;
        }
        case PeerKind::PyRtu:
        case PeerKind::PyAscii8N1:
        case PeerKind::PyAscii7E1: {
            // Both ASCII kinds run the same ASCII-framed server; only the client's serial settings
            // differ below.
            const bool ascii = c.kind != PeerKind::PyRtu;
            uint16_t port = start_python_peer(server, dir, "pymodbus_server.py", {ascii ? "ascii" : "rtu"});
            ASSERT_NE(port, 0);
            // socat publishes a pty at dir/tty and relays it to the Python peer's TCP port, so the
            // client speaks serial framing through a real tty.
            ASSERT_TRUE(start_pty_bridge(bridge, dir.file("tty"), port));
            // 7 data bits, even parity, 19200 baud; the other serial kinds use the 8N1, 115200
            // defaults.
            if (c.kind == PeerKind::PyAscii7E1)
                endpoint = serial_endpoint(ZMCLI_MODBUS_ASCII, dir.file("tty"), 19200, 7, 'E', 1);
            else
                endpoint = serial_endpoint(ascii ? ZMCLI_MODBUS_ASCII : ZMCLI_MODBUS_RTU, dir.file("tty"), 115200);
            break;
        }
        case PeerKind::LibTcp: {
            uint16_t port = start_libmodbus_tcp(server, dir);
            ASSERT_NE(port, 0);
            endpoint = tcp_endpoint("127.0.0.1", port);
            break;
        }
        case PeerKind::LibRtu: {
            // Both links exist before libmodbus opens the peer end; the client opens the other
            // end.
            ASSERT_TRUE(start_pty_pair(bridge, dir.file("peer"), dir.file("tty")));
            ASSERT_TRUE(server.start(ZM_LIBMODBUS_PEER, {"libmodbus_peer", "rtu", dir.file("peer"), "115200"}));
            endpoint = serial_endpoint(ZMCLI_MODBUS_RTU, dir.file("tty"), 115200);
            zm::platform::sleep_ms(200); // let the peer configure its end
            break;
        }
        }
        // A 500 ms byte timeout replaces Client's 200 ms default; on failure the transport's last
        // error is printed.
        ASSERT_TRUE(client.open(endpoint, 500)) << zmcli_modbus_transport_last_error(&client.transport);
    }

    TempDir dir;
    Peer server;
    Peer bridge;
    ZMCLI_ModbusEndpoint endpoint{};
    Client client;
};

// Bits are packed least significant first: bit 10 is bit 2 of bits[1].
bool bit(const uint8_t* bits, unsigned i) {
    return (bits[i / 8] >> (i % 8)) & 1;
}

// Each read uses the largest count the protocol allows, and the high starts end exactly at the
// last address: 63536 + 2000 and 65411 + 125 both reach 65536.
TEST_P(Interop, ReadsEveryTableAtItsBounds) {
    ZMCLI_ModbusStatus st{};
    uint8_t bits[250];
    uint16_t regs[125];

    // 2000 bits, the protocol maximum, up to the last address.
    ASSERT_EQ(zmcli_modbus_read_bits(&st, &client.proto, 0, 63536, 2000, bits), ZMCLI_MODBUS_OK) << st.raw;
    for (unsigned i = 0; i < 2000; ++i) ASSERT_EQ(bit(bits, i), pattern_co(63536 + i)) << i;
    // Table 1 is checked against the discrete-input pattern, as table 0 is against the coil
    // pattern; registers split the same way below.
    ASSERT_EQ(zmcli_modbus_read_bits(&st, &client.proto, 1, 7, 2000, bits), ZMCLI_MODBUS_OK) << st.raw;
    for (unsigned i = 0; i < 2000; ++i) ASSERT_EQ(bit(bits, i), pattern_di(7 + i)) << i;
    // An odd count leaves the padding bits of the last byte clear.
    ASSERT_EQ(zmcli_modbus_read_bits(&st, &client.proto, 0, 1, 11, bits), ZMCLI_MODBUS_OK);
    // 11 bits fill bits 0..2 of bits[1]; the mask 0xF8 covers its bits 3..7.
    EXPECT_EQ(bits[1] & 0xF8, 0);

    // Addresses 65411..65535. pattern_hr wraps to 16 bits, so the last expected value is 65532.
    ASSERT_EQ(zmcli_modbus_read_registers(&st, &client.proto, 0, 65411, 125, regs), ZMCLI_MODBUS_OK) << st.raw;
    for (unsigned i = 0; i < 125; ++i) ASSERT_EQ(regs[i], pattern_hr(65411 + i)) << i;
    ASSERT_EQ(zmcli_modbus_read_registers(&st, &client.proto, 1, 0, 125, regs), ZMCLI_MODBUS_OK) << st.raw;
    for (unsigned i = 0; i < 125; ++i) ASSERT_EQ(regs[i], pattern_ir(i)) << i;
}

TEST_P(Interop, WritesAtTheBoundsAndReadsBack) {
    ZMCLI_ModbusStatus st{};
    uint8_t bits[250] = {};
    // Bit i is set when (i * 13) % 7 < 3, so runs of both values cross byte edges.
    for (unsigned i = 0; i < 1968; ++i)
        if ((i * 13) % 7 < 3) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    // 1968 coils is the largest multiple-coil write. Its 246 bytes hold no padding bits, so whole
    // bytes can be compared.
    ASSERT_EQ(zmcli_modbus_write_coils(&st, &client.proto, 1000, 1968, bits), ZMCLI_MODBUS_OK) << st.raw;
    uint8_t back[250] = {};
    ASSERT_EQ(zmcli_modbus_read_bits(&st, &client.proto, 0, 1000, 1968, back), ZMCLI_MODBUS_OK);
    EXPECT_EQ(0, std::memcmp(bits, back, 246));

    uint16_t regs[123];
    for (unsigned i = 0; i < 123; ++i) regs[i] = static_cast<uint16_t>(0xA000 + i * 3);
    // 123 registers is the largest multiple-register write; 65413 + 123 = 65536 ends it at the
    // last address.
    ASSERT_EQ(zmcli_modbus_write_registers(&st, &client.proto, 65413, 123, regs), ZMCLI_MODBUS_OK) << st.raw;
    uint16_t rback[123];
    ASSERT_EQ(zmcli_modbus_read_registers(&st, &client.proto, 0, 65413, 123, rback), ZMCLI_MODBUS_OK);
    EXPECT_EQ(0, std::memcmp(regs, rback, sizeof regs));

    // Single writes (functions 5 and 6): the coil value is bit 0 of the byte.
    uint8_t on = 0xFD; // bit 0 set, others must not matter
    // Coil 2 starts off (2 % 3 != 0) and coil 3 starts on, so both single writes are observable.
    ASSERT_EQ(zmcli_modbus_write_coils(&st, &client.proto, 2, 1, &on), ZMCLI_MODBUS_OK) << st.raw;
    uint8_t off = 0xFE;
    ASSERT_EQ(zmcli_modbus_write_coils(&st, &client.proto, 3, 1, &off), ZMCLI_MODBUS_OK) << st.raw;
    ASSERT_EQ(zmcli_modbus_read_bits(&st, &client.proto, 0, 2, 2, back), ZMCLI_MODBUS_OK);
    // Bit 0 is coil 2 (now on) and bit 1 is coil 3 (now off), giving 1.
    EXPECT_EQ(back[0] & 3, 1);
    uint16_t one = 0xBEEF;
    // Neighbours 8 and 10 keep their pattern values, so only register 9 was written.
    ASSERT_EQ(zmcli_modbus_write_registers(&st, &client.proto, 9, 1, &one), ZMCLI_MODBUS_OK) << st.raw;
    ASSERT_EQ(zmcli_modbus_read_registers(&st, &client.proto, 0, 8, 3, rback), ZMCLI_MODBUS_OK);
    EXPECT_EQ(rback[0], pattern_hr(8));
    EXPECT_EQ(rback[1], 0xBEEF);
    EXPECT_EQ(rback[2], pattern_hr(10));
}

TEST_P(Interop, OutOfBoundRequestsNeverReachTheLine) {
    ZMCLI_ModbusStatus st{};
    uint8_t bits[256];
    uint16_t regs[130] = {};
    const uint64_t written = client.proto.requests_written;
    // Counts and ranges traced: 2001 > 2000 bits, 126 > 125 registers, 65530 + 7 = 65537 runs past
    // the address space, 1969 > 1968 coils, 124 > 123 registers, then a zero count and a null
    // buffer.
    EXPECT_EQ(zmcli_modbus_read_bits(&st, &client.proto, 0, 0, 2001, bits), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_modbus_read_registers(&st, &client.proto, 0, 0, 126, regs), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_modbus_read_registers(&st, &client.proto, 0, 65530, 7, regs), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_modbus_write_coils(&st, &client.proto, 0, 1969, bits), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_modbus_write_registers(&st, &client.proto, 0, 124, regs), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_modbus_write_registers(&st, &client.proto, 0, 0, regs), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_modbus_read_registers(&st, &client.proto, 0, 0, 1, nullptr), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(client.proto.requests_written, written);
    // The line is still usable.
    EXPECT_EQ(zmcli_modbus_read_registers(&st, &client.proto, 0, 65530, 6, regs), ZMCLI_MODBUS_OK);
    EXPECT_EQ(regs[5], pattern_hr(65535));
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop,
                         ::testing::Values(InteropCase{"pymodbus_tcp", PeerKind::PyTcp},
                                           InteropCase{"pymodbus_rtu", PeerKind::PyRtu},
                                           InteropCase{"pymodbus_ascii_8n1", PeerKind::PyAscii8N1},
                                           InteropCase{"pymodbus_ascii_7e1", PeerKind::PyAscii7E1},
                                           InteropCase{"libmodbus_tcp", PeerKind::LibTcp},
                                           InteropCase{"libmodbus_rtu", PeerKind::LibRtu}),
                         [](const auto& info) { return std::string(info.param.name); });

// The peer answers file * 1000 + record + i, computed here in int and cut to 16 bits. File 65535,
// record 17 gives 65535017 mod 65536 = 64553.
TEST(FileRecordAndFifo, RequestsMatchPymodbusEncodingAndAnswersDecode) {
    TempDir dir;
    Peer peer;
    uint16_t port = start_python_peer(peer, dir, "file_fifo_peer.py", {});
    ASSERT_NE(port, 0);
    Client c;
    ASSERT_TRUE(c.open(tcp_endpoint("127.0.0.1", port)));
    ZMCLI_ModbusStatus st{};
    uint16_t regs[124];

    struct {
        uint16_t file, record, count;
    } reads[] = {{1, 0, 1}, {4, 9999, 124}, {65535, 17, 5}};
    for (auto& r : reads) {
        ASSERT_EQ(zmcli_modbus_read_file_record(&st, &c.proto, r.file, r.record, r.count, regs), ZMCLI_MODBUS_OK)
            << r.file << "/" << r.record << " raw " << st.raw;
        for (unsigned i = 0; i < r.count; ++i) ASSERT_EQ(regs[i], static_cast<uint16_t>(r.file * 1000 + r.record + i));
    }
    // The peer accepts a write only when the data is its own pattern.
    for (auto& r : {std::array<uint16_t, 3>{2, 10, 122}, std::array<uint16_t, 3>{7, 0, 1}}) {
        for (unsigned i = 0; i < r[2]; ++i) regs[i] = static_cast<uint16_t>(r[0] * 1000 + r[1] + i);
        ASSERT_EQ(zmcli_modbus_write_file_record(&st, &c.proto, r[0], r[1], r[2], regs), ZMCLI_MODBUS_OK) << st.raw;
    }
    // Flipping bit 0 breaks the pattern, so the peer answers with exception code 3.
    regs[0] ^= 1;
    EXPECT_EQ(zmcli_modbus_write_file_record(&st, &c.proto, 7, 0, 1, regs), ZMCLI_MODBUS_EXCEPTION);
    EXPECT_EQ(st.exception_code, 3);

    // Out of range before any I/O.
    EXPECT_EQ(zmcli_modbus_read_file_record(&st, &c.proto, 0, 0, 1, regs), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_modbus_read_file_record(&st, &c.proto, 1, 10000, 1, regs), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_modbus_read_file_record(&st, &c.proto, 1, 0, 125, regs), ZMCLI_MODBUS_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_modbus_write_file_record(&st, &c.proto, 1, 0, 123, regs), ZMCLI_MODBUS_INVALID_ARGUMENT);

    // FIFO: the peer answers address % 32 values (0 to 31).
    uint16_t fifo[ZMCLI_MODBUS_FIFO_MAX];
    // 0x1234 is 4660 and 4660 % 32 = 20, so this is 4671. Its remainder of 31 asks for the largest
    // answer past the first 32 addresses.
    for (uint16_t address : {0, 5, 31, 0x1234 + 31 - (0x1234 % 32)}) {
        // 99 is a sentinel: a call that never stores the count leaves it, and the next check
        // fails.
        uint16_t n = 99;
        ASSERT_EQ(zmcli_modbus_read_fifo(&st, &c.proto, address, fifo, &n), ZMCLI_MODBUS_OK) << address;
        ASSERT_EQ(n, address % 32);
        for (unsigned i = 0; i < n; ++i) EXPECT_EQ(fifo[i], static_cast<uint16_t>(address + i));
    }
}

} // namespace
