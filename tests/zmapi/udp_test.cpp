// UDP transport: the two virtual channels end to end, remote channels and
// sessions against a gateway double. The process moves into its own network
// namespace first, so the fixed ports are free and suites run in parallel.
#include "tests/zmapi/gateway_double.h"

#include "zmapi/device.h"
#include "zmapi/udp.h"

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace zm;
using namespace zm::testing;

namespace {

// Runs before main, while the process has one thread. Real root keeps its
// user namespace, so a peer can run as a second real uid.
bool g_second_user = false;
// Decides once whether the process runs in a network namespace of its own. ZM_TEST_SHARED_NET
// keeps a spawned child in its parent's namespace, so it meets the ports the parent holds. Real
// root creates a bare network namespace and keeps its user namespace. Anyone else falls back to
// enter_private_network. The result says whether the fixed ports are private.
bool enter_test_network() {
    if (std::getenv("ZM_TEST_SHARED_NET") != nullptr) return false;
    // The assignment yields true, so this path marks the second-user test runnable and reports a
    // private network in one step. If entering the namespace fails, the fallback below is tried
    // instead.
    if (platform::current_user_id() == 0 && platform::enter_network_namespace()) return g_second_user = true;
    return platform::enter_private_network();
}
// A namespace-scope initialiser runs during static initialisation, before main and before any test
// thread exists. Tests needing a private network check this flag and skip without it.
const bool g_private_net = enter_test_network();

// The gateway double listens on these ports. Remote::SetUp points the library's peer ports at
// them, and TearDown puts back kUdpIoPort and kUdpCtrlPort.
constexpr uint16_t kDoubleIo = 12502, kDoubleCtrl = 13502;

// Returns one of the last two enumeration entries, which this file treats as the two virtual
// channels: n is 0 or 1. With count 5, n = 0 gives all[3] and n = 1 gives all[4]. The checks use
// EXPECT rather than ASSERT because the function returns a value.
ZM_ChannelInfoTypeDef virtual_entry(int n) {
    ZM_ChannelInfoTypeDef all[64];
    int32_t count = 64;
    EXPECT_EQ(ZM_Enumerate(all, &count), ZM_ERROR_OK);
    EXPECT_GE(count, 2);
    ZM_ChannelInfoTypeDef e = all[count - 2 + n];
    EXPECT_EQ(e.cap, 0x4007);
    return e;
}

// Builds a CAN FD frame with bit-rate switch. len comes from ZM_CanMessageSize(dlc), and byte i of
// the payload is i*3+1 (1, 4, 7, ...) for ZM_DLC_LENGTHS[dlc] bytes. The value-initialised record
// leaves every later payload byte zero, so comparing all 64 bytes is meaningful for any dlc.
ZM_DataTypeDef can_fd_frame(uint32_t id, uint8_t dlc) {
    ZM_DataTypeDef d{};
    d.type = ZM_DATA_TYPE_CAN;
    d.len = ZM_CanMessageSize(dlc);
    d.payload.can.id.value = ZM_CanIdEncode(id, 0);
    d.payload.can.ctrl.tx.DLC = dlc;
    d.payload.can.ctrl.tx.FDF = 1;
    d.payload.can.ctrl.tx.BRS = 1;
    for (int i = 0; i < ZM_DLC_LENGTHS[dlc]; ++i) d.payload.can.payload[i] = static_cast<uint8_t>(i * 3 + 1);
    return d;
}

// Reads one record, waiting up to a generous bound.
ZM_StatusTypeDef read_within(ZM_ChannelHandle h, ZM_DataTypeDef* out, int ms = 2000) {
    // Polls ZM_Read every millisecond until it returns anything but QRCVEMPTY or the deadline
    // passes. A timeout therefore comes back as QRCVEMPTY, and any other error is returned at
    // once.
    const int64_t end = platform::monotonic_ms() + ms;
    ZM_StatusTypeDef st;
    while ((st = ZM_Read(h, out)) == ZM_ERROR_QRCVEMPTY && platform::monotonic_ms() < end) platform::sleep_ms(1);
    return st;
}

// Opens both virtual channels so each test can write on one and read on the other. The handles
// start null, so if SetUp fails halfway, TearDown closes only those actually opened.
class VirtualChannels : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
        for (int i = 0; i < 2; ++i) {
            ZM_ChannelInfoTypeDef e = virtual_entry(i);
            ASSERT_EQ(ZM_OpenEx(&h[i], &e, 0, 0xFFFF, nullptr, nullptr, 0), ZM_ERROR_OK);
        }
    }
    void TearDown() override {
        for (auto x : h)
            if (x) ZM_Close(x);
        // Runs even when an open failed, matching the successful ZM_Init in SetUp.
        ZM_UnInit();
    }
    ZM_ChannelHandle h[2] = {};
};

TEST_F(VirtualChannels, FrameReachesTheOtherChannelAndComesBackAsEcho) {
    ZM_DataTypeDef tx = can_fd_frame(0x123, 15);
    // Timeout 0 with no send-time pointer: the write is not waited on.
    ASSERT_EQ(ZM_Write(h[0], &tx, 0, nullptr), ZM_ERROR_OK);

    ZM_DataTypeDef rx{};
    ASSERT_EQ(read_within(h[1], &rx), ZM_ERROR_OK);
    EXPECT_EQ(rx.type, ZM_DATA_TYPE_CAN);
    // The receiver sees group and schn as a port number: group*16+schn, here 0 for h[0].
    EXPECT_EQ(rx.group * 16 + rx.schn, 0) << "source names the sending port";
    EXPECT_EQ(rx.payload.can.ctrl.rx.DLC, 15u);
    EXPECT_EQ(rx.payload.can.ctrl.rx.FDF, 1u);
    EXPECT_EQ(ZM_CanIdDecode(rx.payload.can.id.value, 0), 0x123u);
    EXPECT_EQ(0, std::memcmp(rx.payload.can.payload, tx.payload.can.payload, 64));

    // The sender gets its own frame back, flagged as an echo, after the receiver has it.
    ZM_DataTypeDef echo{};
    ASSERT_EQ(read_within(h[0], &echo), ZM_ERROR_OK);
    EXPECT_EQ(echo.type, ZM_DATA_TYPE_CAN | ZM_DATA_FLAG_ECHO);
    EXPECT_EQ(0, std::memcmp(echo.payload.can.payload, tx.payload.can.payload, 64));
    EXPECT_EQ(echo.timestamp, rx.timestamp) << "one stamp per frame";
}

TEST_F(VirtualChannels, WriteWithTimeoutIsConfirmedByTheLoopback) {
    ZM_NotificationHandle n[2];
    ASSERT_EQ(ZM_GetNotification(h[0], &n[0]), ZM_ERROR_OK);
    ASSERT_EQ(ZM_GetNotification(h[1], &n[1]), ZM_ERROR_OK);
    // Drains leftover signals. A zero timeout returns a non-negative index while any handle is
    // signalled, so the loop ends only when none is. The waits below then see only this write.
    while (ZM_WaitForNotifications(n, 2, 0) >= 0) {
    }

    // Truncated to 32 bits like sent_at. The unsigned subtraction below still gives the small
    // elapsed value across a wrap, e.g. 0x00000010 - 0xFFFFFFF0 = 0x20.
    const uint32_t before = static_cast<uint32_t>(platform::monotonic_us());
    ZM_DataTypeDef tx = can_fd_frame(0x7FF, 8);
    uint32_t sent_at = 0;
    // A 100 ms timeout makes the write wait for confirmation and report the send time in sent_at.
    ASSERT_EQ(ZM_Write(h[0], &tx, 100, &sent_at), ZM_ERROR_OK);
    EXPECT_LT(sent_at - before, 5'000'000u) << "send time on the host clock";

    // The writer took its echo, so only the receiving channel is signalled.
    EXPECT_EQ(ZM_WaitForNotifications(n, 2, 2000), 1);
    // Waiting on n[0] alone must time out, which proves the one signal above came from h[1].
    EXPECT_EQ(ZM_WaitForNotifications(n, 1, 50), platform::kWaitTimeout);
    ZM_DataTypeDef rx{};
    ASSERT_EQ(ZM_Read(h[1], &rx), ZM_ERROR_OK);
    // The receiver's stamp is the same value the writer was given.
    EXPECT_EQ(rx.timestamp, sent_at);
    EXPECT_EQ(ZM_Read(h[0], &rx), ZM_ERROR_QRCVEMPTY);

    // Their times map onto the wall clock.
    uint64_t host_us = 0, ptp_ns = 0;
    ASSERT_EQ(ZM_MapTimestamp(h[1], rx.timestamp, &host_us), ZM_ERROR_OK);
    ASSERT_EQ(ZM_GetDataPtpTimestamp(h[1], &rx, &ptp_ns), ZM_ERROR_OK);
    const int64_t now = platform::realtime_us();
    // Both conversions are checked only to lie within two seconds of the wall clock. The PTP value
    // is in nanoseconds, so it is divided by 1000 first.
    EXPECT_LT(std::llabs(static_cast<int64_t>(host_us) - now), 2'000'000);
    EXPECT_LT(std::llabs(static_cast<int64_t>(ptp_ns / 1000) - now), 2'000'000);
}

TEST_F(VirtualChannels, ReadMultipleAndWriteMultiple) {
    ZM_DataTypeDef batch[40];
    // DLC cycles 0..15 and back, so every length is written, including empty frames.
    for (int i = 0; i < 40; ++i) batch[i] = can_fd_frame(0x100 + i, static_cast<uint8_t>(i % 16));
    int32_t n = 40;
    // n is in/out: frames offered in, frames accepted out.
    ASSERT_EQ(ZM_WriteMultiple(h[1], batch, &n, 500, nullptr), ZM_ERROR_OK);
    ASSERT_EQ(n, 40);
    ZM_DataTypeDef got[64];
    int32_t total = 0;
    const int64_t end = platform::monotonic_ms() + 2000;
    while (total < 40 && platform::monotonic_ms() < end) {
        // c offers only the room left in got, so the reads can never write past got[63].
        int32_t c = 64 - total;
        ZM_StatusTypeDef st = ZM_ReadMultiple(h[0], got + total, &c, 100);
        // Timeouts and an empty queue are partial results here; c still holds what was delivered
        // and is added either way.
        ASSERT_TRUE(st == ZM_ERROR_OK || st == ZM_ERROR_BUSTIMEOUT || st == ZM_ERROR_QRCVEMPTY) << st;
        total += c;
    }
    ASSERT_EQ(total, 40);
    for (int i = 0; i < 40; ++i) {
        // Frames must arrive in write order, each tagged with source 1, the writing channel.
        EXPECT_EQ(ZM_CanIdDecode(got[i].payload.can.id.value, 0), 0x100u + i) << i;
        EXPECT_EQ(got[i].group * 16 + got[i].schn, 1);
    }
}

TEST_F(VirtualChannels, ControlRequestsAreAnsweredFromTheCache) {
    ZM_BitrateTypeDef rate{};
    rate.nbitrate = 500;
    rate.dbitrate = 2000;
    ASSERT_EQ(ZM_SetBitrate(h[0], &rate), ZM_ERROR_OK);
    ZM_BitrateTypeDef back{};
    ASSERT_EQ(ZM_GetBitrate(h[0], &back), ZM_ERROR_OK);
    // The read-back matches the set bitrate byte for byte, padding included.
    EXPECT_EQ(0, std::memcmp(&back, &rate, sizeof rate));
    ASSERT_EQ(ZM_SetMode(h[0], 3), ZM_ERROR_OK);
    ZM_CanModeTypeDef mode{};
    ASSERT_EQ(ZM_GetCanMode(h[0], &mode), ZM_ERROR_OK);
    EXPECT_EQ(mode, 3);
    uint32_t word = 0xDEADBEEF;
    EXPECT_EQ(ZM_Control(h[1], 0xF4, 7, 1, &word, 4), ZM_ERROR_OK);
    // The sentinel 0xDEADBEEF becoming 0 shows the four answer bytes were written into the
    // caller's word.
    EXPECT_EQ(word, 0u);
}

// Child side of the test below: opens a virtual channel while the parent
// holds the ports in the same network namespace.
TEST(VirtualChannelChild, OpenFailsWhileAnotherProcessHoldsThePorts) {
    // The child test does nothing in a normal run; only a process spawned with ZM_TEST_CHILD runs
    // it.
    if (std::getenv("ZM_TEST_CHILD") == nullptr) GTEST_SKIP() << "run by SecondProcessGetsNoDriver";
    ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
    ZM_ChannelInfoTypeDef e = virtual_entry(0);
    ZM_ChannelHandle h = nullptr;
    // The open must fail with NODRIVER and leave the handle null, because the parent fixture
    // already holds the virtual ports.
    EXPECT_EQ(ZM_OpenEx(&h, &e, 0, 0xFFFF, nullptr, nullptr, 0), ZM_ERROR_NODRIVER);
    EXPECT_EQ(h, nullptr);
    ZM_UnInit();
}

TEST_F(VirtualChannels, SecondProcessGetsNoDriver) {
    platform::SpawnOptions opts;
    // ZM_TEST_SHARED_NET makes the child skip enter_test_network, so it lands in this process's
    // namespace while this fixture's channels hold the ports.
    opts.env_overrides = {"ZM_TEST_CHILD=1", "ZM_TEST_SHARED_NET=1"};
    pid_t pid = platform::spawn_process(
        platform::self_exe_path(),
        {"child", "--gtest_filter=VirtualChannelChild.*", "--gtest_brief=1"}, opts);
    ASSERT_GT(pid, 0);
    int code = -1;
    // wait_process returns 1 once the child has exited within 20 s. Exit code 0 means the filtered
    // child test passed.
    ASSERT_EQ(platform::wait_process(pid, 20000, &code), 1);
    EXPECT_EQ(code, 0);
}

// The built-in endpoint can reconfigure every USB channel of the process, so
// it answers loopback peers only unless ZMAPI_ENDPOINT_PEERS=any widens it.
TEST(BuiltInEndpoint, AnswersLoopbackPeersOnlyUnlessWidened) {
    if (!g_private_net) GTEST_SKIP() << "needs a private network namespace";
    // Gives loopback a second, non-loopback address. Adding it is allowed only inside the private
    // namespace, and it is gone when the namespace is.
    pid_t ip = platform::spawn_process("/usr/sbin/ip", {"ip", "addr", "add", "10.9.8.7/32", "dev", "lo"});
    int code = -1;
    if (ip <= 0 || platform::wait_process(ip, 10000, &code) != 1 || code != 0) GTEST_SKIP() << "no ip tool";
    ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
    uint32_t lo = 0;
    platform::parse_ipv4("127.0.0.1", &lo);
    // Sends a channel-list read request from the given source address to the control port on
    // 127.0.0.1. The endpoint counts as answering only if, within 500 ms, a reply of at least 16
    // bytes arrives with the response bit in byte 11 and the channel-list code in byte 10.
    auto answered = [&](const char* source) {
        int fd = platform::udp_bind(source, 0);
        EXPECT_GE(fd, 0) << source;
        CtrlHeader req{0xEF, 0xFF, 8, 0, 0, kCodeChannelList, kSeqRead, 0xFFFF, 0};
        platform::udp_send_to(fd, &req, sizeof req, lo, kUdpCtrlPort);
        bool got = false;
        uint8_t buf[kCtrlDatagramMax];
        if (platform::wait_readable(fd, 500) == 1) {
            long n = platform::udp_recv_from(fd, buf, sizeof buf, nullptr, nullptr);
            got = n >= 16 && (buf[11] & kSeqResponse) && buf[10] == kCodeChannelList;
        }
        platform::close_fd(fd);
        return got;
    };
    // The first pass runs with the variable unset and the second with it set to any. A virtual
    // channel is opened after the variable is set and closed at the end of each pass.
    for (bool widen : {false, true}) {
        if (widen) setenv("ZMAPI_ENDPOINT_PEERS", "any", 1);
        else unsetenv("ZMAPI_ENDPOINT_PEERS");
        ZM_ChannelInfoTypeDef e = virtual_entry(0);
        ZM_ChannelHandle h = nullptr;
        ASSERT_EQ(ZM_OpenEx(&h, &e, 0, 0xFFFF, nullptr, nullptr, 0), ZM_ERROR_OK);
        // Any 127.x.y.z source is loopback, so it is answered in both passes.
        EXPECT_TRUE(answered("127.0.0.7")) << widen;
        EXPECT_EQ(answered("10.9.8.7"), widen);
        ZM_Close(h);
    }
    // Cleared so later tests in this process see the default.
    unsetenv("ZMAPI_ENDPOINT_PEERS");
    ZM_UnInit();
}

// ---- Senders on this host ----------------------------------------------------

// A receiving socket with arrival details, and senders that reach it.
class LocalSenders : public ::testing::Test {
protected:
    // rx is bound to an ephemeral loopback port with arrival details enabled, so udp_recv_arrival
    // can report each sender's details in UdpArrival.
    void SetUp() override {
        rx = platform::udp_bind("127.0.0.1", 0);
        ASSERT_GE(rx, 0);
        ASSERT_TRUE(platform::set_arrival_info(rx));
        port = platform::local_port(rx);
        platform::parse_ipv4("127.0.0.1", &lo);
    }
    void TearDown() override { platform::close_fd(rx); }
    // Sends one datagram from fd; how it arrived.
    platform::UdpArrival from(int fd) {
        // Each call sends exactly one datagram and reads it back, so every allowed() call below
        // judges a fresh arrival.
        platform::UdpArrival a;
        EXPECT_EQ(platform::udp_send_to(fd, "x", 1, lo, port), 1);
        EXPECT_EQ(platform::wait_readable(rx, 2000), 1);
        char b[4];
        EXPECT_EQ(platform::udp_recv_arrival(rx, b, sizeof b, &a), 1);
        EXPECT_TRUE(a.local);
        return a;
    }
    int rx = -1;
    uint16_t port = 0;
    uint32_t lo = 0;
    // The uid of the test process. LocalSenderCheck is built with the uid it serves, so me + 1
    // turns our own sockets into foreign ones.
    const uint32_t me = platform::current_user_id();
};

TEST_F(LocalSenders, OwnersSocketsAreServedAndEveryDatagramIsLookedUp) {
    LocalSenderCheck check("CTRL", me);
    // Senders bound to a fixed loopback address, to the wildcard, and to another 127 address all
    // belong to this user.
    for (const char* host : {"127.0.0.1", "0.0.0.0", "127.0.0.9"}) {
        int tx = platform::udp_bind(host, 0);
        ASSERT_GE(tx, 0);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(check.allowed(from(tx), port)) << host;
        platform::close_fd(tx);
    }
    // Three senders times three datagrams gives 9 lookups.
    EXPECT_EQ(check.lookups(), 9u) << "no datagram is taken on an earlier verdict";
    EXPECT_EQ(check.refused(), 0u);

    // A sender whose socket is gone by the time its datagram is read is
    // nobody's: refused.
    int tx = platform::udp_bind("127.0.0.1", 0);
    ASSERT_EQ(platform::udp_send_to(tx, "x", 1, lo, port), 1);
    // Closing before the read is the point: by the time the datagram is read, no socket owns the
    // sender's port.
    platform::close_fd(tx);
    ASSERT_EQ(platform::wait_readable(rx, 2000), 1);
    char b[4];
    platform::UdpArrival a;
    ASSERT_EQ(platform::udp_recv_arrival(rx, b, sizeof b, &a), 1);
    EXPECT_FALSE(check.allowed(a, port));
}

TEST_F(LocalSenders, ForeignSocketsAreRefusedWithOneTracePerSocket) {
    // Serving someone else (root not excepted), our own sockets play another
    // user's.
    LocalSenderCheck check("CTRL", me + 1, false);
    int tx = platform::udp_bind("127.0.0.1", 0);
    ASSERT_GE(tx, 0);
    const uint16_t p = platform::local_port(tx);
    // Five refused datagrams from one socket leave a single trace line.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(check.allowed(from(tx), port));
    EXPECT_EQ(check.trace_lines(), 1u) << "one line per sender";
    // The port changes hands: the new socket is a new sender with its own line.
    platform::close_fd(tx);
    // Rebinds the same port number p; a new socket counts as a new sender even on that port.
    tx = platform::udp_bind("127.0.0.1", p);
    ASSERT_GE(tx, 0);
    EXPECT_FALSE(check.allowed(from(tx), port));
    EXPECT_EQ(check.trace_lines(), 2u);
    platform::close_fd(tx);
    // A sender hopping ports gets a bounded number of lines per window.
    const int hops = 3 * LocalSenderCheck::kRefusalLinesPerWindow;
    for (int i = 0; i < hops; ++i) {
        int hop = platform::udp_bind("127.0.0.1", 0);
        ASSERT_GE(hop, 0);
        EXPECT_FALSE(check.allowed(from(hop), port));
        platform::close_fd(hop);
    }
    EXPECT_EQ(check.trace_lines(), static_cast<uint64_t>(LocalSenderCheck::kRefusalLinesPerWindow));
    // Every datagram is counted as refused even when no line is traced: 5 + 1 + hops. With L = 4
    // that is 18 refusals and 4 lines.
    EXPECT_EQ(check.refused(), static_cast<uint64_t>(6 + hops));
}

// A port of root's process taken over by uid 65534, and back, in front of the
// endpoint itself: the verdict follows the socket, never the port.
TEST(BuiltInEndpoint, APortTakenOverByAnotherUserIsJudgedByItsNewOwner) {
    // Only the real-root path of enter_test_network sets this, so setpriv can switch the sender to
    // a second real uid.
    if (!g_second_user) GTEST_SKIP() << "needs real root to run a sender as uid 65534";
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/python3"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << "no " << tool;
    ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
    ZM_ChannelInfoTypeDef e = virtual_entry(0);
    ZM_ChannelHandle h = nullptr;
    ASSERT_EQ(ZM_OpenEx(&h, &e, 0, 0xFFFF, nullptr, nullptr, 0), ZM_ERROR_OK);
    uint32_t lo = 0;
    platform::parse_ipv4("127.0.0.1", &lo);
    const CtrlHeader req{0xEF, 0xFF, 8, 0, 0, kCodeChannelList, kSeqRead, 0xFFFF, 0};
    // Sends the request from fd and counts any reply of at least 16 bytes within 500 ms as
    // answered.
    auto answered_from = [&](int fd) {
        platform::udp_send_to(fd, &req, sizeof req, lo, kUdpCtrlPort);
        uint8_t buf[kCtrlDatagramMax];
        return platform::wait_readable(fd, 500) == 1 && platform::udp_recv_from(fd, buf, sizeof buf, nullptr, nullptr) >= 16;
    };
    // uid 65534 sends the same request from `port`: exit 0 answered, 3 not.
    auto nobody_answered = [&](uint16_t port) {
        // The script binds the given port and sends its request bytes to the control port. It
        // exits 0 after any reply and 3 after a half-second timeout.
        static const char* script =
            "import socket, sys\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
            "s.settimeout(0.5)\n"
            "s.sendto(bytes.fromhex('efff080000000000' '0000f780ffff0000'), ('127.0.0.1', 3502))\n"
            "try:\n"
            "    s.recvfrom(2048)\n"
            "except socket.timeout:\n"
            "    sys.exit(3)\n";
        // setpriv sets real and effective uid and gid to 65534 with no supplementary groups, then
        // runs the script.
        pid_t pid = platform::spawn_process(
            "/usr/bin/setpriv", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                 "-c", script, std::to_string(port)});
        int code = -1;
        EXPECT_GT(pid, 0);
        EXPECT_EQ(platform::wait_process(pid, 20000, &code), 1);
        // Any other exit code means setpriv or the script failed, for example when the port could
        // not be bound.
        EXPECT_TRUE(code == 0 || code == 3) << "sender failed: " << code;
        return code == 0;
    };

    // Root binds an ephemeral port, uid 65534 rebinds the same number, then root rebinds it again.
    // The verdict must change with each owner.
    int own = platform::udp_bind("127.0.0.1", 0);
    ASSERT_GE(own, 0);
    const uint16_t port = platform::local_port(own);
    EXPECT_TRUE(answered_from(own)) << "root's socket is served";
    platform::close_fd(own);
    EXPECT_FALSE(nobody_answered(port)) << "the port's new socket is another user's";
    own = platform::udp_bind("127.0.0.1", port);
    ASSERT_GE(own, 0);
    EXPECT_TRUE(answered_from(own)) << "and root's again after that";
    platform::close_fd(own);
    ZM_Close(h);
    ZM_UnInit();
}

// ---- Remote channels against the gateway double -----------------------------

class Remote : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gw.ok()) << "double could not bind 127.0.0.2";
        // Set before ZM_Init, so the library talks to the double's ports from the start.
        set_udp_peer_ports(kDoubleIo, kDoubleCtrl);
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
    }
    void TearDown() override {
        if (h) ZM_Close(h);
        ZM_UnInit();
        // Restored only after ZM_UnInit, so later suites in the process use the standard ports
        // again.
        set_udp_peer_ports(kUdpIoPort, kUdpCtrlPort);
    }
    // Builds n CAN/CAN FD entries with ports 0..n-1 and names "gw CH1" to "gw CHn".
    static std::vector<ZM_ChannelInfoTypeDef> list_of(int n) {
        std::vector<ZM_ChannelInfoTypeDef> v(n);
        for (int i = 0; i < n; ++i) {
            std::snprintf(v[i].name, sizeof v[i].name, "gw CH%d", i + 1);
            v[i].port = static_cast<uint16_t>(i);
            v[i].cap = ZM_CAP_CAN | ZM_CAP_CANFD;
            v[i].pid = 0x5021;
            v[i].vid = 0x0810;
        }
        return v;
    }
    void open_first(int channels = 2) {
        gw.set_channels(list_of(channels));
        ZM_ChannelInfoTypeDef infos[8];
        int32_t count = 8;
        ASSERT_EQ(ZM_EnumerateRemote(infos, &count, "127.0.0.2", 200), ZM_ERROR_OK);
        ASSERT_GE(count, 1);
        entry = infos[0];
        ASSERT_EQ(ZM_OpenEx(&h, &entry, 0, 0xFFFF, nullptr, nullptr, 0), ZM_ERROR_OK);
    }
    // Counts logged requests matching both cmd and value, e.g. count_cmd(kCodeSession, 1) counts
    // session claims.
    size_t count_cmd(uint8_t cmd, uint16_t value) {
        size_t n = 0;
        for (auto& r : gw.requests())
            if (r.header.cmd == cmd && r.header.value == value) ++n;
        return n;
    }
    GatewayDouble gw{"127.0.0.2", kDoubleIo, kDoubleCtrl};
    ZM_ChannelHandle h = nullptr;
    ZM_ChannelInfoTypeDef entry{};
};

TEST_F(Remote, ChannelListIsCollectedAcrossDatagrams) {
    // Twenty entries make the double answer in several datagrams; the enumeration must gather all
    // of them.
    gw.set_channels(list_of(20));
    ZM_ChannelInfoTypeDef infos[32];
    int32_t count = 32;
    const int64_t t0 = platform::monotonic_ms();
    ASSERT_EQ(ZM_EnumerateRemote(infos, &count, "127.0.0.2", 0), ZM_ERROR_OK);
    const int64_t waited = platform::monotonic_ms() - t0;
    EXPECT_EQ(gw.channel_list_datagrams(), 3);
    ASSERT_EQ(count, 20);
    uint32_t addr = 0;
    platform::parse_ipv4("127.0.0.2", &addr);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(infos[i].port, i);
        // Each collected entry is marked remote and carries the gateway's IPv4 address, whatever
        // the double sent.
        EXPECT_TRUE(infos[i].cap & ZM_CAP_REMOTE);
        EXPECT_EQ(infos[i].ipv4, addr);
    }
    EXPECT_GE(waited, 900) << "a timeout of 0 means 1000 ms";

    // The request itself.
    auto reqs = gw.requests();
    ASSERT_FALSE(reqs.empty());
    const CtrlHeader& r = reqs[0].header;
    // Checks the layout of the enumeration request: the two lead bytes, seq 0x80, index 0xFFFF and
    // len 8.
    EXPECT_EQ(r.b0, 0xEF);
    EXPECT_EQ(r.b1, 0xFF);
    EXPECT_EQ(r.seq, 0x80);
    EXPECT_EQ(r.index, 0xFFFF);
    EXPECT_EQ(r.len, 8);

    // Capacity filled early ends the wait; no room at all is an error.
    count = 8;
    EXPECT_EQ(ZM_EnumerateRemote(infos, &count, "127.0.0.2", 5000), ZM_ERROR_OK);
    EXPECT_EQ(count, 8);
    // A null buffer or a null count is rejected.
    EXPECT_EQ(ZM_EnumerateRemote(nullptr, &count, "127.0.0.2", 100), ZM_ERROR_ILLPARAMVAL);
    EXPECT_EQ(ZM_EnumerateRemote(infos, nullptr, "127.0.0.2", 100), ZM_ERROR_ILLPARAMVAL);
}

TEST_F(Remote, OpenConfiguresThroughControlDatagramsAndReadsAnswers) {
    open_first();
    // The open sent termination and mode to logical channel 0.
    EXPECT_GE(count_cmd(0xC3, 0xFFFF), 1u);
    // Open must have sent at least one 0xC3 request with value 0xFFFF and one 0xC0 request with
    // value 0.
    EXPECT_GE(count_cmd(0xC0, 0), 1u);
    ZM_BitrateTypeDef rate{};
    ASSERT_EQ(ZM_GetBitrate(h, &rate), ZM_ERROR_OK);
    // The value comes from the double's answer, not from a local cache.
    EXPECT_EQ(rate.nbitrate, 0x5A5A);
    auto reqs = gw.requests();
    // The bitrate read is the most recent request, so back() is that request.
    const CtrlHeader& last = reqs.back().header;
    EXPECT_EQ(last.cmd, 0xD2);
    EXPECT_EQ(last.seq, 0x80);
    // The low nibble of b0 and the high nibble of b1 must both be 15.
    EXPECT_EQ(last.b0 & 0x0F, 15);
    EXPECT_EQ(last.b1 >> 4, 15);
}

TEST_F(Remote, AnswersAreCheckedAndMapped) {
    open_first();
    struct Case {
        const char* what;
        GatewayDouble::ControlFn reply;
        ZM_StatusTypeDef want;
    };
    // Makes a reply function that answers with the double's failure record carrying the given
    // code.
    auto fail = [](uint32_t code) {
        return [code](const SeenRequest& r, std::vector<uint8_t>& out) { out = GatewayDouble::failure_answer(r, code); };
    };
    // Each case installs one reply behaviour in the double. The control call that follows must map
    // it to the listed status. Codes 3 and 4 share a status, and an unlisted code such as 9 maps
    // to UNKNOWN.
    const Case cases[] = {
        {"wrong sequence bits",
         [](const SeenRequest& r, std::vector<uint8_t>& out) {
             SeenRequest other = r;
             // Same request but with the low two sequence bits set, so the answer no longer
             // matches its request.
             other.header.seq = static_cast<uint8_t>(r.header.seq | 3);
             out = GatewayDouble::answer(other, 0, nullptr, 0);
         },
         ZM_ERROR_ILLNET},
        {"other value",
         [](const SeenRequest& r, std::vector<uint8_t>& out) {
             SeenRequest other = r;
             // Flipping the low bit of value makes the answer belong to another request.
             other.header.value ^= 1;
             out = GatewayDouble::answer(other, 0, nullptr, 0);
         },
         ZM_ERROR_ILLNET},
        {"no answer", [](const SeenRequest&, std::vector<uint8_t>&) {}, ZM_ERROR_ILLNET},
        {"failure 1", fail(1), ZM_ERROR_ILLOPERATION},
        {"failure 2", fail(2), ZM_ERROR_NETINUSE},
        {"failure 3", fail(3), ZM_ERROR_ILLCLIENT},
        {"failure 4", fail(4), ZM_ERROR_ILLCLIENT},
        {"failure 5", fail(5), ZM_ERROR_ILLPARAMVAL},
        {"failure 9", fail(9), ZM_ERROR_UNKNOWN},
        {"malformed failure record",
         [](const SeenRequest& r, std::vector<uint8_t>& out) {
             uint8_t junk[16] = {'N', 'O', 'P', 'E'};
             // Failure flag with a 16-byte body that is not a valid failure record.
             out = GatewayDouble::answer(r, kSeqFailure, junk, sizeof junk);
         },
         ZM_ERROR_ILLHW},
        {"failure without record",
         [](const SeenRequest& r, std::vector<uint8_t>& out) { out = GatewayDouble::answer(r, kSeqFailure, nullptr, 0); },
         ZM_ERROR_ILLHW},
    };
    for (const auto& c : cases) {
        gw.set_control(c.reply);
        EXPECT_EQ(ZM_Control(h, 0xC3, 0x0102, 0, nullptr, 0), c.want) << c.what;
    }
    // After all that the next request is matched with its own answer.
    gw.set_control([](const SeenRequest& r, std::vector<uint8_t>& out) { out = GatewayDouble::answer(r, 0, nullptr, 0); });
    EXPECT_EQ(ZM_Control(h, 0xC3, 1, 0, nullptr, 0), ZM_ERROR_OK);
}

TEST_F(Remote, LongAnswerIsCutToTheRequestedLength) {
    open_first();
    gw.set_control([](const SeenRequest& r, std::vector<uint8_t>& out) {
        // A 600-byte answer to a request that asks for 4 bytes.
        std::vector<uint8_t> big(600, 0x77);
        out = GatewayDouble::answer(r, 0, big.data(), static_cast<uint16_t>(big.size()));
    });
    uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    // buf is prefilled with the 0xEE sentinel, so any byte written past len 4 would show.
    ASSERT_EQ(ZM_Control(h, 0xD5, 0, 0, buf, 4), ZM_ERROR_OK);
    EXPECT_EQ(buf[3], 0x77);
    EXPECT_EQ(buf[4], 0xEE) << "bytes past the requested length stay untouched";
    EXPECT_EQ(buf[63], 0xEE);
}

TEST_F(Remote, DatagramsFromForeignAddressesAreIgnored) {
    open_first();
    GatewayDouble stranger{"127.0.0.3", kDoubleIo, kDoubleCtrl};
    ASSERT_TRUE(stranger.ok());
    uint32_t lo = 0;
    platform::parse_ipv4("127.0.0.1", &lo);
    // The stranger answers first with a forged response; the real one is late.
    gw.set_control([lo](const SeenRequest& r, std::vector<uint8_t>& out) {
        uint32_t fake = 0x11111111;
        auto forged = GatewayDouble::answer(r, 0, &fake, 4);
        int fd = platform::udp_bind("127.0.0.3", 0);
        platform::udp_send_to(fd, forged.data(), forged.size(), lo, kUdpCtrlPort);
        platform::close_fd(fd);
        platform::sleep_ms(50);
        uint32_t real = 0x22222222;
        out = GatewayDouble::answer(r, 0, &real, 4);
    });
    uint32_t word = 0;
    ASSERT_EQ(ZM_Control(h, 0xD5, 0, 0, &word, 4), ZM_ERROR_OK);
    EXPECT_EQ(word, 0x22222222u);

    // IO: only the peer's frames reach the channel.
    auto rec = [](uint32_t id) {
        ZM_DataTypeDef d = can_fd_frame(id, 8);
        d.group = 0;
        d.schn = 0;
        d.dchn = 15;
        const auto* p = reinterpret_cast<const uint8_t*>(&d);
        return std::vector<uint8_t>(p, p + 8 + d.len);
    };
    ASSERT_TRUE(stranger.send_io(rec(0x666)));
    ASSERT_TRUE(gw.send_io(rec(0x123)));
    ZM_DataTypeDef rx{};
    ASSERT_EQ(read_within(h, &rx), ZM_ERROR_OK);
    EXPECT_EQ(ZM_CanIdDecode(rx.payload.can.id.value, 0), 0x123u);
    platform::sleep_ms(50);
    // The 50 ms wait gives the stranger's 0x666 frame time to arrive, had it not been dropped.
    EXPECT_EQ(ZM_Read(h, &rx), ZM_ERROR_QRCVEMPTY);
}

TEST_F(Remote, FramesTravelBothWays) {
    open_first();
    ZM_DataTypeDef batch[30];
    for (int i = 0; i < 30; ++i) batch[i] = can_fd_frame(0x200 + i, 15);
    int32_t n = 30;
    // Timeout 0: the write returns without waiting for confirmation.
    ASSERT_EQ(ZM_WriteMultiple(h, batch, &n, 0, nullptr), ZM_ERROR_OK);
    std::vector<uint32_t> ids;
    const int64_t end = platform::monotonic_ms() + 2000;
    while (ids.size() < 30 && platform::monotonic_ms() < end) {
        // The double's log is re-parsed from scratch on every poll, so ids must be cleared each
        // time.
        ids.clear();
        for (auto& dg : gw.io_received()) {
            // No outgoing IO datagram may exceed 1280 bytes.
            EXPECT_LE(dg.size(), 1280u);
            // Walks the packed records. Each has an 8-byte header with a little-endian length at
            // bytes 2 and 3 and the CAN ID from byte 8. The walk stops when less than a header
            // remains. For a DLC 15 frame the step is 8 + len bytes.
            for (size_t at = 0; at + 8 <= dg.size();) {
                const uint16_t len = static_cast<uint16_t>(dg[at + 2] | (dg[at + 3] << 8));
                EXPECT_EQ(dg[at + 1] & 0x0F, 0) << "dchn names the logical channel";
                uint32_t raw;
                std::memcpy(&raw, &dg[at + 8], 4);
                ids.push_back(ZM_CanIdDecode(raw, 0));
                at += 8u + len;
            }
        }
        platform::sleep_ms(5);
    }
    ASSERT_EQ(ids.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(ids[i], 0x200u + i);

    // Two records in one datagram, the second split nowhere: both arrive.
    ZM_DataTypeDef a = can_fd_frame(0x10, 8), b = can_fd_frame(0x11, 15);
    std::vector<uint8_t> dg;
    for (ZM_DataTypeDef* d : {&a, &b}) {
        d->dchn = 15;
        const auto* p = reinterpret_cast<const uint8_t*>(d);
        dg.insert(dg.end(), p, p + 8 + d->len);
    }
    ASSERT_TRUE(gw.send_io(dg));
    ZM_DataTypeDef rx{};
    ASSERT_EQ(read_within(h, &rx), ZM_ERROR_OK);
    EXPECT_EQ(ZM_CanIdDecode(rx.payload.can.id.value, 0), 0x10u);
    ASSERT_EQ(read_within(h, &rx), ZM_ERROR_OK);
    EXPECT_EQ(ZM_CanIdDecode(rx.payload.can.id.value, 0), 0x11u);
}

TEST_F(Remote, TornDatagramTailIsNotJoinedWithTheNext) {
    open_first();
    auto bytes = [](uint32_t id) {
        ZM_DataTypeDef d = can_fd_frame(id, 8);
        d.dchn = 15;
        const auto* p = reinterpret_cast<const uint8_t*>(&d);
        return std::vector<uint8_t>(p, p + 8 + d.len);
    };
    auto torn = bytes(0x31);
    // Five bytes, too few for a full record header, end the first datagram.
    const uint8_t tail[] = {0x02, 0x00, 0x08, 0x00, 0x00};  // the start of a header
    torn.insert(torn.end(), tail, tail + sizeof tail);
    ASSERT_TRUE(gw.send_io(torn));
    ASSERT_TRUE(gw.send_io(bytes(0x32)));
    ZM_DataTypeDef rx{};
    ASSERT_EQ(read_within(h, &rx), ZM_ERROR_OK);
    EXPECT_EQ(ZM_CanIdDecode(rx.payload.can.id.value, 0), 0x31u);
    // The next datagram starts fresh. Its record is read intact rather than being glued onto the
    // five leftover bytes.
    ASSERT_EQ(read_within(h, &rx), ZM_ERROR_OK);
    EXPECT_EQ(ZM_CanIdDecode(rx.payload.can.id.value, 0), 0x32u);
    platform::sleep_ms(50);
    // Nothing else is queued, so the torn tail yields no record of its own.
    EXPECT_EQ(ZM_Read(h, &rx), ZM_ERROR_QRCVEMPTY);
}

// ---- Sessions -------------------------------------------------------------------

ZM_RemoteSessionRequestTypeDef session_request(uint32_t lease, uint32_t heartbeat) {
    ZM_RemoteSessionRequestTypeDef r{};
    r.size = sizeof r;
    r.version = 1;
    r.lease_ms = lease;
    r.heartbeat_ms = heartbeat;
    std::strcpy(r.owner, "bench-7");
    r.client_word = 0xBEEF;
    r.client_byte = 0x42;
    return r;
}

// An info block with only size and version filled, as every session call here expects.
ZM_RemoteSessionInfoTypeDef blank_info() {
    ZM_RemoteSessionInfoTypeDef i{};
    i.size = sizeof i;
    i.version = 1;
    return i;
}

TEST_F(Remote, ClaimValidationRefusesWithoutSending) {
    struct Case {
        uint32_t lease, heartbeat;
    };
    // Each pair must be refused before anything is sent. The bounds met are lease 2999 and 60001,
    // heartbeat 99 against lease 3000, and heartbeat 5001 against lease 10000 and against lease 0.
    for (Case c : {Case{2999, 0}, Case{3000, 99}, Case{60001, 0}, Case{10000, 5001}, Case{0, 5001}}) {
        ZM_RemoteSessionRequestTypeDef r = session_request(c.lease, c.heartbeat);
        ZM_RemoteSessionInfoTypeDef info = blank_info();
        ZM_RemoteSessionHandle s = nullptr;
        EXPECT_EQ(ZM_ClaimRemoteSession(&s, "127.0.0.2", &r, &info), ZM_ERROR_ILLPARAMVAL)
            << c.lease << "/" << c.heartbeat;
        EXPECT_EQ(s, nullptr);
    }
    ZM_RemoteSessionRequestTypeDef r = session_request(0, 0);
    ZM_RemoteSessionInfoTypeDef bad = blank_info();
    // An info block with the wrong size is refused as well.
    bad.size = 100;
    ZM_RemoteSessionHandle s = nullptr;
    EXPECT_EQ(ZM_ClaimRemoteSession(&s, "127.0.0.2", &r, &bad), ZM_ERROR_ILLPARAMVAL);
    platform::sleep_ms(50);
    // After 50 ms the double still has no claim request, so none of the refusals went out.
    EXPECT_EQ(count_cmd(kCodeSession, 1), 0u);
}

TEST_F(Remote, ClaimHeartbeatRelease) {
    ZM_RemoteSessionRequestTypeDef r = session_request(3000, 0);
    ZM_RemoteSessionInfoTypeDef info = blank_info();
    ZM_RemoteSessionHandle s = nullptr;
    ASSERT_EQ(ZM_ClaimRemoteSession(&s, "127.0.0.2", &r, &info), ZM_ERROR_OK);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(info.state, ZM_SESSION_CLAIMED);
    EXPECT_STREQ(info.owner, "bench-7");

    auto reqs = gw.requests();
    // The claim is the only request sent so far.
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].body.size(), sizeof(ZM_RemoteSessionWireRequest));
    ZM_RemoteSessionWireRequest w;
    std::memcpy(&w, reqs[0].body.data(), sizeof w);
    EXPECT_EQ(reqs[0].header.seq, 0);
    EXPECT_EQ(reqs[0].header.index, 1);
    EXPECT_EQ(w.lease_ms, 3000u);
    // A heartbeat of 0 becomes half the lease on the wire: 3000 gives 1500.
    EXPECT_EQ(w.heartbeat_ms, 1500u) << "half the lease";
    EXPECT_EQ(w.client_word, 0xBEEF);
    EXPECT_EQ(w.client_byte, 0x42);
    // The token handed back in info is the one the claim carried.
    EXPECT_EQ(0, std::memcmp(info.token, w.token, sizeof w.token));

    // 3300 ms covers beats near 1500 and 3000 ms but not a third near 4500, so exactly two are
    // expected.
    platform::sleep_ms(3300);
    std::vector<int64_t> beats;
    for (auto& q : gw.requests())
        if (q.header.cmd == kCodeSession && q.header.value == 2) {
            beats.push_back(q.at_ms);
            ZM_RemoteSessionWireRequest hb;
            ASSERT_EQ(q.body.size(), sizeof hb);
            std::memcpy(&hb, q.body.data(), sizeof hb);
            EXPECT_EQ(0, std::memcmp(hb.token, w.token, sizeof w.token)) << "heartbeats carry the token";
        }
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_GE(beats[0] - reqs[0].at_ms, 1400);
    EXPECT_GE(beats[1] - beats[0], 1400);

    ZM_RemoteSessionInfoTypeDef now = blank_info();
    ASSERT_EQ(ZM_GetRemoteSessionInfo(s, &now), ZM_ERROR_OK);
    // The query goes out as value 0 with seq 0x80.
    EXPECT_EQ(gw.requests().back().header.value, 0);
    EXPECT_EQ(gw.requests().back().header.seq, 0x80);

    ASSERT_EQ(ZM_ReleaseRemoteSession(s), ZM_ERROR_OK);
    EXPECT_EQ(gw.requests().back().header.value, 3);
    // A second release of the same handle is refused.
    EXPECT_EQ(ZM_ReleaseRemoteSession(s), ZM_ERROR_ILLPARAMVAL) << "a released session is unknown";
}

TEST_F(Remote, FailedClaimAndQueryMapTheServerCode) {
    // Makes the double fail session requests with code 2.
    gw.session_failure = 2;
    ZM_RemoteSessionRequestTypeDef r = session_request(0, 0);
    ZM_RemoteSessionInfoTypeDef info = blank_info();
    ZM_RemoteSessionHandle s = nullptr;
    EXPECT_EQ(ZM_ClaimRemoteSession(&s, "127.0.0.2", &r, &info), ZM_ERROR_NETINUSE);
    EXPECT_EQ(s, nullptr);
    // The server's failure code is also reported in info.status.
    EXPECT_EQ(info.status, 2u);
    gw.session_failure = 0;
    info = blank_info();
    EXPECT_EQ(ZM_QueryRemoteSession("127.0.0.2", 0, &info), ZM_ERROR_OK);
    EXPECT_EQ(info.state, ZM_SESSION_AVAILABLE);
    // 60001 is refused as a timeout, matching the upper bound seen for leases.
    EXPECT_EQ(ZM_QueryRemoteSession("127.0.0.2", 60001, &info), ZM_ERROR_ILLPARAMVAL);
    // Nobody answers at .4.
    EXPECT_EQ(ZM_QueryRemoteSession("127.0.0.4", 100, &info), ZM_ERROR_BUSTIMEOUT);
}

TEST_F(Remote, UnInitReleasesSessionsNewestFirst) {
    ZM_RemoteSessionHandle s[2] = {};
    for (auto& x : s) {
        ZM_RemoteSessionRequestTypeDef r = session_request(0, 0);
        ZM_RemoteSessionInfoTypeDef info = blank_info();
        ASSERT_EQ(ZM_ClaimRemoteSession(&x, "127.0.0.2", &r, &info), ZM_ERROR_OK);
    }
    ASSERT_EQ(ZM_UnInit(), ZM_ERROR_OK);
    std::vector<ZM_RemoteSessionWireRequest> claims, releases;
    for (auto& q : gw.requests()) {
        if (q.header.cmd != kCodeSession || q.body.size() != sizeof(ZM_RemoteSessionWireRequest)) continue;
        ZM_RemoteSessionWireRequest w;
        std::memcpy(&w, q.body.data(), sizeof w);
        if (q.header.value == 1) claims.push_back(w);
        if (q.header.value == 3) releases.push_back(w);
    }
    // Only requests with a full session body are counted: two claims and two releases.
    ASSERT_EQ(claims.size(), 2u);
    ASSERT_EQ(releases.size(), 2u);
    // Release order is the reverse of claim order, and the distinct tokens prove the pairing.
    EXPECT_EQ(0, std::memcmp(releases[0].token, claims[1].token, 16));
    EXPECT_EQ(0, std::memcmp(releases[1].token, claims[0].token, 16));
    EXPECT_NE(0, std::memcmp(claims[0].token, claims[1].token, 16));
    ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);  // TearDown uninitialises
}

// Open, close, heartbeat and release from several threads at once; run
// under the sanitizers this shows races on the shared records.
TEST_F(Remote, ConcurrentSessionsAndVirtualChannels) {
    std::vector<std::thread> threads;
    // Each failing call in any thread bumps this atomic counter, so one check at the end covers
    // all threads.
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                // heartbeat 100 with a 120 ms hold lets a heartbeat run during each session's
                // lifetime.
                ZM_RemoteSessionRequestTypeDef r = session_request(3000, 100);
                ZM_RemoteSessionInfoTypeDef info = blank_info();
                ZM_RemoteSessionHandle s = nullptr;
                if (ZM_ClaimRemoteSession(&s, "127.0.0.2", &r, &info) != ZM_ERROR_OK) {
                    ++failures;
                    continue;
                }
                platform::sleep_ms(120);
                ZM_RemoteSessionInfoTypeDef q = blank_info();
                if (ZM_GetRemoteSessionInfo(s, &q) != ZM_ERROR_OK) ++failures;
                if (ZM_ReleaseRemoteSession(s) != ZM_ERROR_OK) ++failures;
            }
        });
    }
    // v outlives the thread that captures it by reference, since all threads are joined below.
    ZM_ChannelInfoTypeDef v = virtual_entry(1);
    threads.emplace_back([&] {
        for (int i = 0; i < 4; ++i) {
            ZM_ChannelHandle c = nullptr;
            if (ZM_OpenEx(&c, &v, 0, 0xFFFF, nullptr, nullptr, 0) != ZM_ERROR_OK) {
                ++failures;
                continue;
            }
            ZM_DataTypeDef d = can_fd_frame(1, 8);
            if (ZM_Write(c, &d, 100, nullptr) != ZM_ERROR_OK) ++failures;
            ZM_Close(c);
        }
    });
    // Every thread, session and channel is finished before failures is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
