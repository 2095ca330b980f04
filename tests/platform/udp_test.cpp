// IPv4 datagram helpers and the private network namespace.
#include "platform/process.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace zm::platform;

TEST(Udp, AddressesParseFormatAndClassify) {
    uint32_t a = 0;
    // parse_ipv4 fills a uint32_t that format_ipv4 turns back into the same dotted text.
    ASSERT_TRUE(parse_ipv4("192.168.7.20", &a));
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    EXPECT_EQ(b[0], 192);  // network order in memory
    EXPECT_EQ(b[3], 20);
    EXPECT_EQ(format_ipv4(a), "192.168.7.20");
    // Each of these is rejected: an empty string, three parts, an octet over 255, a host name and
    // trailing whitespace.
    for (const char* bad : {"", "1.2.3", "1.2.3.256", "localhost", "1.2.3.4 "}) EXPECT_FALSE(parse_ipv4(bad, &a)) << bad;
    ASSERT_TRUE(parse_ipv4("127.3.4.5", &a));
    EXPECT_TRUE(is_loopback_ipv4(a));
    ASSERT_TRUE(parse_ipv4("128.0.0.1", &a));
    EXPECT_FALSE(is_loopback_ipv4(a));
}

TEST(Udp, DatagramsCarryTheirSender) {
    int rx = udp_bind("127.0.0.1", 0), tx = udp_bind("127.0.0.1", 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    // The test requires only that set_broadcast succeeds; its datagram goes to a loopback address.
    EXPECT_TRUE(set_broadcast(tx, true));
    uint32_t lo = 0;
    parse_ipv4("127.0.0.1", &lo);
    char buf[16];
    EXPECT_EQ(udp_recv_from(rx, buf, sizeof buf, nullptr, nullptr), -1) << "never waits";
    ASSERT_EQ(udp_send_to(tx, "hello", 5, lo, local_port(rx)), 5);
    ASSERT_EQ(wait_readable(rx, 2000), 1);
    uint32_t from = 0;
    uint16_t port = 0;
    // The sender's address and port come back through the out pointers, and the earlier call shows
    // that null pointers are accepted when they are not wanted.
    ASSERT_EQ(udp_recv_from(rx, buf, sizeof buf, &from, &port), 5);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(from, lo);
    EXPECT_EQ(port, local_port(tx));
    close_fd(rx);
    close_fd(tx);
}

// Child side: a fresh namespace has its own fixed ports.
TEST(PrivateNetwork, Child) {
    // Runs only when spawned by HoldsItsOwnPorts, which passes the port to bind in
    // ZM_PRIVATE_NET_CHILD.
    if (std::getenv("ZM_PRIVATE_NET_CHILD") == nullptr) GTEST_SKIP() << "run by HoldsItsOwnPorts";
    ASSERT_TRUE(enter_private_network());
    // The parent still holds this port, so the bind succeeds here only because
    // enter_private_network gave the child its own ports.
    int fd = udp_bind("0.0.0.0", static_cast<uint16_t>(std::atoi(std::getenv("ZM_PRIVATE_NET_CHILD"))));
    ASSERT_GE(fd, 0) << "the port is free in the new namespace";
    uint32_t lo = 0;
    parse_ipv4("127.0.0.1", &lo);
    ASSERT_EQ(udp_send_to(fd, "x", 1, lo, local_port(fd)), 1) << "loopback is up";
    ASSERT_EQ(wait_readable(fd, 2000), 1);
    close_fd(fd);
}

TEST(PrivateNetwork, HoldsItsOwnPorts) {
    int held = udp_bind("0.0.0.0", 0);
    ASSERT_GE(held, 0);
    SpawnOptions opts;
    // The port chosen for held is handed to the child, which must bind it while the parent keeps
    // it open.
    opts.env_overrides = {"ZM_PRIVATE_NET_CHILD=" + std::to_string(local_port(held))};
    pid_t pid = spawn_process(self_exe_path(), {"child", "--gtest_filter=PrivateNetwork.Child"}, opts);
    ASSERT_GT(pid, 0);
    int code = -1;
    // The child's exit code is 0 only if its own assertions passed.
    ASSERT_EQ(wait_process(pid, 20000, &code), 1);
    EXPECT_EQ(code, 0);
    close_fd(held);
}

// The owner of a datagram's sending socket, as the kernel reports it, for
// each way a sender can be bound; a port that changed hands shows a new cookie.
TEST(Udp, SenderLookupFindsTheSendingSocket) {
    int rx = udp_bind("127.0.0.1", 0);
    ASSERT_GE(rx, 0);
    uint32_t lo = 0, other = 0;
    parse_ipv4("127.0.0.1", &lo);
    parse_ipv4("127.0.0.9", &other);
    const uint16_t rx_port = local_port(rx);
    UdpSenderLookup lookup;
    struct Case {
        const char* bind_to;
        uint32_t source;  // the address the receiver sees
    };
    for (Case c : {Case{"127.0.0.1", lo}, Case{"0.0.0.0", lo}, Case{"127.0.0.9", other}}) {
        int tx = udp_bind(c.bind_to, 0);
        ASSERT_GE(tx, 0) << c.bind_to;
        ASSERT_EQ(udp_send_to(tx, "x", 1, lo, rx_port), 1);
        ASSERT_EQ(wait_readable(rx, 2000), 1);
        char buf[4];
        uint32_t from = 0;
        uint16_t port = 0;
        ASSERT_EQ(udp_recv_from(rx, buf, sizeof buf, &from, &port), 1);
        EXPECT_EQ(from, c.source);
        UdpSocketOwner first, again;
        ASSERT_TRUE(lookup.find(from, port, lo, rx_port, &first)) << c.bind_to;
        EXPECT_EQ(first.uid, current_user_id()) << c.bind_to;
        ASSERT_TRUE(lookup.find(from, port, lo, rx_port, &again));
        // Two lookups of the same live socket give the same cookie.
        EXPECT_EQ(again.cookie, first.cookie) << "the same socket";
        close_fd(tx);

        UdpSocketOwner gone;
        // After the sender is closed, its address and port match no socket.
        EXPECT_FALSE(lookup.find(from, port, lo, rx_port, &gone)) << "nobody holds the port any more";
        // The port taken again is another socket.
        int next = udp_bind(c.bind_to, port);
        ASSERT_GE(next, 0);
        UdpSocketOwner successor;
        ASSERT_TRUE(lookup.find(from, port, lo, rx_port, &successor));
        EXPECT_NE(successor.cookie, first.cookie) << c.bind_to;
        close_fd(next);
    }
    // A socket on another address of the same port is not the sender's.
    int tx = udp_bind("127.0.0.9", 0);
    ASSERT_GE(tx, 0);
    UdpSocketOwner none;
    EXPECT_FALSE(lookup.find(lo, local_port(tx), lo, rx_port, &none));
    close_fd(tx);
    close_fd(rx);
}

TEST(Udp, ArrivalTellsLocalSendersAndTheAddressUsed) {
    int rx = udp_bind("0.0.0.0", 0);
    ASSERT_GE(rx, 0);
    // Arrival info is switched on before any datagram arrives, so each one can report the address
    // it was sent to.
    ASSERT_TRUE(set_arrival_info(rx));
    for (const char* to : {"127.0.0.1", "127.0.0.5"}) {
        uint32_t addr = 0;
        parse_ipv4(to, &addr);
        int tx = udp_bind("127.0.0.7", 0);
        ASSERT_GE(tx, 0);
        ASSERT_EQ(udp_send_to(tx, "ab", 2, addr, local_port(rx)), 2);
        ASSERT_EQ(wait_readable(rx, 2000), 1);
        char buf[8];
        UdpArrival a;
        ASSERT_EQ(udp_recv_arrival(rx, buf, sizeof buf, &a), 2);
        EXPECT_EQ(format_ipv4(a.from_be), "127.0.0.7");
        EXPECT_EQ(a.from_port, local_port(tx));
        EXPECT_EQ(a.to_be, addr) << to;
        EXPECT_TRUE(a.local);
        close_fd(tx);
    }
    char buf[8];
    UdpArrival a;
    EXPECT_EQ(udp_recv_arrival(rx, buf, sizeof buf, &a), -1) << "never waits";
    close_fd(rx);
}
