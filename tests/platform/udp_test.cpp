// IPv4 datagram helpers and the private network namespace.
#include "platform/process.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace zm::platform;

TEST(Udp, AddressesParseFormatAndClassify) {
    uint32_t a = 0;
    ASSERT_TRUE(parse_ipv4("192.168.7.20", &a));
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    EXPECT_EQ(b[0], 192);  // network order in memory
    EXPECT_EQ(b[3], 20);
    EXPECT_EQ(format_ipv4(a), "192.168.7.20");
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
    EXPECT_TRUE(set_broadcast(tx, true));
    uint32_t lo = 0;
    parse_ipv4("127.0.0.1", &lo);
    char buf[16];
    EXPECT_EQ(udp_recv_from(rx, buf, sizeof buf, nullptr, nullptr), -1) << "never waits";
    ASSERT_EQ(udp_send_to(tx, "hello", 5, lo, local_port(rx)), 5);
    ASSERT_EQ(wait_readable(rx, 2000), 1);
    uint32_t from = 0;
    uint16_t port = 0;
    ASSERT_EQ(udp_recv_from(rx, buf, sizeof buf, &from, &port), 5);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(from, lo);
    EXPECT_EQ(port, local_port(tx));
    close_fd(rx);
    close_fd(tx);
}

// Child side: a fresh namespace has its own fixed ports.
TEST(PrivateNetwork, Child) {
    if (std::getenv("ZM_PRIVATE_NET_CHILD") == nullptr) GTEST_SKIP() << "run by HoldsItsOwnPorts";
    ASSERT_TRUE(enter_private_network());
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
    opts.env_overrides = {"ZM_PRIVATE_NET_CHILD=" + std::to_string(local_port(held))};
    pid_t pid = spawn_process(self_exe_path(), {"child", "--gtest_filter=PrivateNetwork.Child"}, opts);
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_EQ(wait_process(pid, 20000, &code), 1);
    EXPECT_EQ(code, 0);
    close_fd(held);
}
