// The gateway worker in-process, on channels of the simulated analyzer, with
// a client of raw datagrams on another loopback address: frames and control
// requests run while local commands close and reopen an exported channel,
// ask for status and stop the gateway (the sanitizer passes run this).
#include "cli/zmcli_dispatch.h"
#include "daemon/host/zmcli_daemon.h"
#include "daemon/host/zmcli_daemon_command.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "daemon/core/zmcli_daemon_traffic.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "daemon/services/gateway/zmcli_gateway.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pf = zm::platform;

// The daemon's command modules refer to the program's hooks; none is used here.
const ZMCLI_Hooks g_zmcli_hooks = {};

namespace {

// Evaluated once during static initialisation, before any test runs; SetUp refuses to run when
// entering the private network failed.
const bool g_private_net = pf::enter_private_network();

// The simulated bench: three devices addressed by serial in channel selectors such as 10356/0;
// 10356 and 10359 each have two ports on buses A and B, and 10360 has a bus C port and a bus L
// port, the second of which the LIN test opens as 10360/1.
const char* kBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "can2", "pid": "0x5021", "serial": "10356", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]},
    {"name": "can2b", "pid": "0x5021", "serial": "10359", "uid": "5A4D00000009",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]},
    {"name": "mix", "pid": "0x0042", "serial": "10360", "uid": "5A4D0000000A",
     "firmware": "3.1.0.0", "ports": [{"bus": "C", "cap": "0x0006"}, {"bus": "L", "cap": "0x0001"}]}
  ]
})";

// Runs one daemon command the way the front end does, under the command lock the gateway worker
// also takes, and returns the reply text; the buffer starts zeroed, so a reply that is never
// written reads as an empty string.
std::string command(const char* text) {
    std::vector<char> reply(65536);
    zmcli_daemon_command_lock();
    daemon_process_command(text, reply.data(), reply.size());
    zmcli_daemon_command_unlock();
    return reply.data();
}

// Builds one CAN record for a logical channel, which splits as group = logical / 16 and dchn =
// logical % 16 (logical 2 gives group 0, dchn 2); tag sits in the control word from bit 9 up,
// beside the value 4, and a tag of 0 is what the tests send as an untagged frame.
std::vector<uint8_t> can_record(uint32_t logical, uint32_t id, uint8_t tag) {
    ZM_DataTypeDef d{};
    d.type = ZM_DATA_TYPE_CAN;
    d.group = uint8_t(logical / 16);
    d.dchn = uint8_t(logical % 16);
    d.schn = 15;
    d.len = 12;
    d.payload.can.id.value = id;
    d.payload.can.ctrl.value = 4u | (uint32_t(tag) << 9);
    // The record is the first 8 + len = 20 bytes of the struct, the size the drain loop in
    // BrokerGapsCountAsDropped steps by (8 plus the length at byte 2).
    std::vector<uint8_t> out(8 + d.len);
    std::memcpy(out.data(), &d, out.size());
    return out;
}

// Builds a control read of len bytes: the logical channel goes into the top three bits of byte 0
// and the low nibble of byte 1, the 16-bit lengths into bytes 2 (8 + len) and 8 (len), the command
// into byte 10 and the index into byte 12, all in host byte order.
std::vector<uint8_t> control_read(uint32_t logical, uint8_t cmd, uint16_t index, uint16_t len) {
    std::vector<uint8_t> out(16 + len, 0);
    out[0] = uint8_t(0x0F | ((logical / 16) << 5));
    out[1] = uint8_t((logical % 16) | 0xF0);
    uint16_t hl = uint16_t(8 + len);
    std::memcpy(&out[2], &hl, 2);
    std::memcpy(&out[8], &len, 2);
    out[10] = cmd;
    // Byte 11 is 0x80 here and left 0 in RawClient::write_request, the one header byte apart from
    // the value field in which the two kinds of request differ.
    out[11] = 0x80;
    std::memcpy(&out[12], &index, 2);
    return out;
}

// Each test gets a fresh simulator, API session, receive broker and daemon state; TearDown undoes
// them in reverse, stopping the gateway and closing the slots under the command lock first, so the
// worker is gone before the broker and the API shut down.
class GatewayOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_private_net);
        std::string err;
        ASSERT_TRUE(sim_.start(ZMSIM_PATH, kBench, &err)) << err;
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
        ASSERT_EQ(zmcli_rx_broker_init(), 0);
        daemon_slots_reset();
        daemon_state_init(0, pf::monotonic_ms());
        // The client shares this host: 127.0.0.2 stands for the other one.
        zmcli_gateway_set_local_address_check(
            [](uint32_t be) { return pf::format_ipv4(be) != "127.0.0.2" && zmcli_gateway_local_address(be); });
    }
    void TearDown() override {
        zmcli_daemon_command_lock();
        zmcli_gateway_shutdown();
        daemon_close_all_slots();
        zmcli_daemon_command_unlock();
        zmcli_rx_broker_shutdown();
        ZM_UnInit();
        sim_.stop();
        // The address check is process-wide, so the default is restored for the next test.
        zmcli_gateway_set_local_address_check(nullptr);
    }
    zm::sim::SimProcess sim_;
};

// Three rounds of closing and reopening an exported channel, with a status request between, run
// while a client thread keeps frames and control reads flowing; the gateway has to keep answering
// and then stop cleanly.
TEST_F(GatewayOnSimulator, LocalCloseAndStopDuringRemoteTraffic) {
    for (const char* sel : {"10356/0", "10356/1", "10359/0"})
        ASSERT_EQ(command((std::string("channel open --channel=") + sel).c_str()).rfind("OK", 0), 0u) << sel;
    ASSERT_EQ(command("gateway start --target=127.0.0.2 --bind=127.0.0.1 --name=sim"),
              "OK: gateway running as sim, 3 channel(s), target=127.0.0.2, advertise=127.0.0.1, UDP=3502/2502\n");
    // The client's sockets use the ports the gateway reports, 2502 for frames and 3502 for
    // control, on the target address.
    int io = pf::udp_bind("127.0.0.2", 2502);
    int ctrl = pf::udp_bind("127.0.0.2", 3502);
    ASSERT_GE(io, 0);
    ASSERT_GE(ctrl, 0);
    uint32_t gw = 0;
    ASSERT_TRUE(pf::parse_ipv4("127.0.0.1", &gw));

    std::atomic<bool> stop{false};
    std::atomic<int> answers{0}, received{0};
    // Each pass sends one datagram holding a CAN record for each of the three logical channels,
    // and on every eighth pass a 4-byte control read (command 0xD0) to channel n % 3, then counts
    // whatever answers and frames have arrived on either socket.
    std::thread client([&] {
        std::vector<uint8_t> buf(65536);
        uint32_t n = 0;
        while (!stop.load()) {
            std::vector<uint8_t> dgram;
            for (uint32_t l = 0; l < 3; ++l) {
                // The identifier cycles through 0x100 to 0x1FF, and the tag is the low byte of n.
                auto r = can_record(l, 0x100 + (n & 0xFF), uint8_t(n));
                dgram.insert(dgram.end(), r.begin(), r.end());
            }
            pf::udp_send_to(io, dgram.data(), dgram.size(), gw, 2502);
            if (n % 8 == 0) {
                auto req = control_read(n % 3, 0xD0, uint16_t(n % 3), 4);
                pf::udp_send_to(ctrl, req.data(), req.size(), gw, 3502);
            }
            while (pf::udp_recv_from(ctrl, buf.data(), buf.size(), nullptr, nullptr) > 0) answers++;
            while (pf::udp_recv_from(io, buf.data(), buf.size(), nullptr, nullptr) > 0) received++;
            ++n;
            pf::sleep_ms(1);
        }
    });
    std::vector<std::string> replies;
    // Each round waits 200 ms, closes 10356/0, asks for status, waits 100 ms and reopens it; the
    // replies are checked only after the client thread has ended.
    for (int round = 0; round < 3; ++round) {
        pf::sleep_ms(200);
        replies.push_back(command("channel close --channel=10356/0"));
        replies.push_back(command("gateway status"));
        pf::sleep_ms(100);
        replies.push_back(command("channel open --channel=10356/0"));
    }
    pf::sleep_ms(200);
    // The gateway is stopped while the client is still sending, and the client ends only
    // afterwards, so the stop itself runs under traffic.
    const std::string stopped = command("gateway stop");
    stop = true;
    client.join();
    pf::close_fd(io);
    pf::close_fd(ctrl);

    // rfind with position 0 returns 0 only when the reply starts with the prefix.
    for (const std::string& r : replies) EXPECT_EQ(r.rfind("OK", 0), 0u) << r;
    EXPECT_EQ(stopped.rfind("OK: gateway stopped, L2R=", 0), 0u) << stopped;
    EXPECT_GT(answers.load(), 0);
    EXPECT_GT(received.load(), 0) << "echoes and frames of the other port on bus A came back";
    // Once stopped, the gateway reports inactive and status goes back to the plain stopped text.
    EXPECT_EQ(zmcli_gateway_is_active(), 0);
    EXPECT_EQ(command("gateway status"), "OK: gateway stopped\n");
}

} // namespace

namespace {

TEST_F(GatewayOnSimulator, DaemonCommandReplies) {
    struct Case {
        const char* request;
        const char* reply;
    } before[] = {
        {"gateway", "ERROR: gateway requires start, stop, or status\n"},
        {"gateway frob", "ERROR: unknown gateway action 'frob'\n"},
        {"gateway stop", "ERROR: gateway is not running\n"},
        {"gateway status", "OK: gateway stopped\n"},
        {"gateway start --target=127.0.0.2", "ERROR: no open daemon channels\n"},
        {"gateway start --target=127.0.0.2 --channel=10356/0,", "ERROR: invalid --channel list\n"},
        {"gateway start --target=0.1.2.3", "ERROR: gateway target must be a unicast IPv4 address\n"},
        {"gateway start --target=1.2.3.4x", "ERROR: gateway start requires a valid target IPv4 address\n"},
        {"gateway start --target=1.2.3.256", "ERROR: gateway start requires a valid target IPv4 address\n"},
        {"gateway start --target=127.0.0.2 --name=", "ERROR: invalid gateway name\n"},
        // The gateway serves another host, and listens on its own address.
        {"gateway start --target=127.0.0.1",
         "ERROR: 127.0.0.1 is an address of this host; the gateway serves another host\n"},
        {"gateway start --target=127.8.9.10",
         "ERROR: 127.8.9.10 is an address of this host; the gateway serves another host\n"},
        {"gateway start --target=127.0.0.2 --bind=10.1.1.1",
         "ERROR: 10.1.1.1 is not an address of this host; --bind takes one of its own\n"},
    };
    for (const Case& c : before) EXPECT_EQ(command(c.request), c.reply) << c.request;
    ASSERT_EQ(command("channel open --channel=10356/1").rfind("OK", 0), 0u);
    ASSERT_EQ(command("channel open --channel=10356/0").rfind("OK", 0), 0u);
    // The gateway exports all open channels, so a --channel list naming fewer than the two open is
    // refused, and a list naming one channel twice is invalid.
    EXPECT_EQ(command("gateway start --target=127.0.0.2 --channel=10356/0 --format=json"),
              "ERROR: gateway exports every daemon channel: requested 1 but daemon has 2 open\n");
    EXPECT_EQ(command("gateway start --target=127.0.0.2 --channel=10356/0,10356/0"), "ERROR: invalid --channel list\n");
    // --owned-daemon ties the daemon to the gateway: the stop reply below ends with "daemon
    // stopping" and leaves a stop request to be collected.
    EXPECT_EQ(command("gateway start --target=127.0.0.2 --bind=127.0.0.1 --owned-daemon --format=json"),
              "{\"status\":\"ok\",\"action\":\"gateway_start\",\"state\":\"running\",\"name\":\"ZMCLI Gateway\","
              "\"target\":\"127.0.0.2\",\"advertise\":\"127.0.0.1\",\"channels\":2,\"control_port\":3502,"
              "\"io_port\":2502}\n");
    // While the gateway runs, a daemon restart is refused.
    EXPECT_EQ(command("daemon restart"), "ERROR: stop the gateway before restarting the daemon\n");
    const std::string status = command("gateway status --format=json");
    EXPECT_NE(status.find("\"state\":\"running\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"session_claimed\":false,\"session_owner\":\"\""), std::string::npos) << status;
    // No stop request is pending before the stop; the stop leaves exactly one, and reading it
    // clears it.
    EXPECT_EQ(zmcli_gateway_take_daemon_stop_request(), 0);
    EXPECT_EQ(command("gateway stop"), "OK: gateway stopped, L2R=0, R2L=0, dropped=0, errors=0; daemon stopping\n");
    EXPECT_EQ(zmcli_gateway_take_daemon_stop_request(), 1);
    EXPECT_EQ(zmcli_gateway_take_daemon_stop_request(), 0) << "cleared on read";
}

} // namespace

namespace {

// The remote client's two sockets on 127.0.0.2 (the gateway listens on
// 127.0.0.1 and sends to the target's ports).
struct RawClient {
    // Bound in the member initialisers, before the constructor body parses the gateway address;
    // ok() reports whether both binds and the parse succeeded, as none of them is checked here.
    int io = pf::udp_bind("127.0.0.2", 2502);
    int ctrl = pf::udp_bind("127.0.0.2", 3502);
    uint32_t gw = 0;
    RawClient() {
        pf::parse_ipv4("127.0.0.1", &gw);
        // Enlarges the frame socket's receive buffer to 8 << 20 = 8,388,608 bytes.
        pf::set_receive_buffer(io, 8 << 20);
    }
    ~RawClient() {
        pf::close_fd(io);
        pf::close_fd(ctrl);
    }
    bool ok() const { return io >= 0 && ctrl >= 0 && gw != 0; }
    void send_io(const std::vector<uint8_t>& d) { pf::udp_send_to(io, d.data(), d.size(), gw, 2502); }
    // A write request; the answer's sequence byte, or -1 when none came.
    int write_request(uint32_t logical, uint8_t cmd, uint16_t value, uint16_t index, const std::vector<uint8_t>& data) {
        // Same header layout as control_read, except that byte 11 is left 0, the value goes into
        // byte 14 and the data follows from byte 16.
        std::vector<uint8_t> out(16 + data.size(), 0);
        out[0] = uint8_t(0x0F | ((logical / 16) << 5));
        out[1] = uint8_t((logical % 16) | 0xF0);
        const uint16_t len = uint16_t(data.size()), hl = uint16_t(8 + len);
        std::memcpy(&out[2], &hl, 2);
        std::memcpy(&out[8], &len, 2);
        out[10] = cmd;
        std::memcpy(&out[12], &index, 2);
        std::memcpy(&out[14], &value, 2);
        if (!data.empty()) std::memcpy(&out[16], data.data(), data.size());
        pf::udp_send_to(ctrl, out.data(), out.size(), gw, 3502);
        std::vector<uint8_t> buf(2048);
        // Waits up to 300 rounds of 10 ms, about 3 s, skipping datagrams shorter than 16 bytes or
        // answering another command; byte 11 of the matching answer is returned.
        for (int i = 0; i < 300; ++i) {
            if (pf::wait_readable(ctrl, 10) <= 0) continue;
            long n = pf::udp_recv_from(ctrl, buf.data(), buf.size(), nullptr, nullptr);
            if (n >= 16 && buf[10] == cmd) return buf[11];
        }
        return -1;
    }
};

// Concatenates n copies of one record into a single datagram body.
std::vector<uint8_t> repeat(const std::vector<uint8_t>& rec, int n) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), rec.begin(), rec.end());
    return out;
}

// The gateway's counters as the status command reports them.
struct Counters {
    unsigned r2l = 0, dropped = 0, errors = 0;
};
// Parses the counters out of the plain status reply; when there is no R2L= field, as for a stopped
// gateway, all three stay 0.
Counters counters() {
    Counters c;
    const std::string s = command("gateway status");
    const char* p = std::strstr(s.c_str(), "R2L=");
    if (p) std::sscanf(p, "R2L=%u, dropped=%u, errors=%u", &c.r2l, &c.dropped, &c.errors);
    return c;
}
// Polls the status every 20 ms, up to 500 times (about 10 s), until forwarded plus dropped frames
// reach at_least; the last reading is returned even when the target was not reached, so the
// caller's checks show the shortfall.
Counters wait_r2l(unsigned at_least) {
    Counters c = counters();
    for (int i = 0; i < 500 && c.r2l + c.dropped < at_least; ++i) {
        pf::sleep_ms(20);
        c = counters();
    }
    return c;
}

} // namespace

// Untagged frames must all pass however many arrive, while a burst of tagged frames is limited by
// the tags one channel has.
TEST_F(GatewayOnSimulator, UnconfirmedFramesTakeNoTagsConfirmedOnesStillDo) {
    // Two ports on bus A acknowledge each other's frames.
    for (const char* sel : {"10356/0", "10359/0"})
        ASSERT_EQ(command((std::string("channel open --channel=") + sel).c_str()).rfind("OK", 0), 0u) << sel;
    ASSERT_EQ(command("gateway start --target=127.0.0.2 --bind=127.0.0.1").rfind("OK", 0), 0u);
    RawClient client;
    ASSERT_TRUE(client.ok());

    // Far more frames than the 64 tags a channel reuses each second.
    constexpr int kUntagged = 1000, kPerDatagram = 50;
    // 20 datagrams of 50 untagged records to logical 0, 10 ms apart: 1,000 frames in all.
    for (int i = 0; i < kUntagged / kPerDatagram; ++i) {
        client.send_io(repeat(can_record(0, 0x100 + i, 0), kPerDatagram));
        pf::sleep_ms(10);
    }
    // All 1,000 must be forwarded with nothing dropped, though far more than 64 went out within a
    // second.
    Counters c = wait_r2l(kUntagged);
    EXPECT_EQ(c.r2l, unsigned(kUntagged));
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_EQ(c.errors, 0u);

    // Tagged frames (a client waits for them) still need a tag each: one
    // burst gets the channel's 64, the rest are dropped.
    client.send_io(repeat(can_record(0, 0x200, 5), 100));
    // Of the 100 records with tag 5, 64 are forwarded and 100 - 64 = 36 dropped, so r2l reaches
    // 1,064 and r2l plus dropped reaches the 1,100 that wait_r2l waits for.
    c = wait_r2l(kUntagged + 100);
    EXPECT_EQ(c.r2l, unsigned(kUntagged + 64));
    EXPECT_EQ(c.dropped, 36u);
}

// Frames the broker ring overwrites before the gateway's cursor reads them must appear in the
// gateway's dropped counter, as many as the broker itself records for that cursor.
TEST_F(GatewayOnSimulator, BrokerGapsCountAsDropped) {
    for (const char* sel : {"10356/0", "10356/1"})
        ASSERT_EQ(command((std::string("channel open --channel=") + sel).c_str()).rfind("OK", 0), 0u) << sel;
    ASSERT_EQ(command("gateway start --target=127.0.0.2 --bind=127.0.0.1").rfind("OK", 0), 0u);
    // flooded is the channel whose broker ring is overrun; held is the channel whose slot I/O lock
    // the test holds to stall the worker.
    const int flooded = daemon_resolve_ch("10356/0"), held = daemon_resolve_ch("10356/1");
    ASSERT_GE(flooded, 0);
    ASSERT_GE(held, 0);
    RawClient client;
    ASSERT_TRUE(client.ok());
    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    // Counts frames with identifier 0x7AB on the frame socket, walking each datagram record by
    // record with the length at byte 2 and the identifier at byte 8, each record 8 + length bytes
    // long.
    std::thread drain([&] {
        std::vector<uint8_t> buf(65536);
        while (!stop.load()) {
            if (pf::wait_readable(client.io, 20) <= 0) continue;
            long n = pf::udp_recv_from(client.io, buf.data(), buf.size(), nullptr, nullptr);
            for (long off = 0; n > 0 && off + 16 <= n;) {
                uint16_t len;
                uint32_t id;
                std::memcpy(&len, &buf[off + 2], 2);
                std::memcpy(&id, &buf[off + 8], 4);
                if (id == 0x7AB) received++;
                off += 8 + len;
            }
        }
    });

    // Hold the worker: its write of a client frame waits for the slot's I/O
    // lock, while the broker ring of the other channel overruns.
    ZM_DataTypeDef d{};
    // The record published on flooded is a CAN frame with identifier 0x7AB, the one the drain
    // thread counts.
    d.type = ZM_DATA_TYPE_CAN;
    d.len = 12;
    d.payload.can.id.value = 0x7AB;
    d.payload.can.ctrl.value = 4;
    constexpr int kPublished = 30000;
    {
        // Inside this scope the worker's write of the frame sent to logical 1 waits for the lock;
        // 300 ms gives it time to block before 30,000 records are published on flooded, which its
        // cursor cannot read meanwhile.
        std::lock_guard<std::mutex> io(daemon_slot_io_mutex(held));
        client.send_io(can_record(1, 0x55, 0));
        pf::sleep_ms(300);
        for (int i = 0; i < kPublished; ++i) ASSERT_EQ(zmcli_rx_broker_publish(flooded, &d), 0);
    }
    // Polls every 20 ms until the dropped count is unchanged between two readings after the first
    // 11 rounds, or 200 rounds (about 4 s) have passed.
    Counters c = counters();
    for (int i = 0; i < 200; ++i) {
        pf::sleep_ms(20);
        Counters now = counters();
        if (now.dropped == c.dropped && i > 10) break;
        c = now;
    }
    // What the gateway's cursor on that channel lost, as the broker counts it.
    uint64_t lost = 0;
    int cursors = 0;
    // Looks for the broker cursor named gateway-0 on flooded; exactly one must exist, and its drop
    // count is the one the gateway's counter is compared with.
    for (int k = 0; k < zmcli_rx_broker_consumer_count(flooded); ++k) {
        ZMCLI_RxConsumerStats st{};
        if (zmcli_rx_broker_consumer_at(flooded, k, &st) == 0 && std::strcmp(st.name, "gateway-0") == 0) {
            lost = st.dropped;
            ++cursors;
        }
    }
    stop = true;
    drain.join();
    ASSERT_EQ(cursors, 1);
    EXPECT_GT(lost, 0u);
    // Every record the cursor lost must show up in the gateway's dropped counter, and at most the
    // remaining records can reach the client.
    EXPECT_EQ(c.dropped, lost);
    EXPECT_LE(uint64_t(received.load()), kPublished - lost);
    EXPECT_GT(received.load(), 0);
}

// Protocol and route writes from the client must land in the daemon's state exactly where the
// matching local commands would put them.
TEST_F(GatewayOnSimulator, RemoteLinProtocolAndRoutesAreRecordedLikeLocalCommands) {
    for (const char* sel : {"10356/0", "10356/1", "10360/1"})
        ASSERT_EQ(command((std::string("channel open --channel=") + sel).c_str()).rfind("OK", 0), 0u) << sel;
    ASSERT_EQ(command("gateway start --target=127.0.0.2 --bind=127.0.0.1"),
              "OK: gateway running as ZMCLI Gateway, 3 channel(s), target=127.0.0.2, advertise=127.0.0.1, "
              "UDP=3502/2502\n");
    RawClient client;
    ASSERT_TRUE(client.ok());

    // Logical 2 is the LIN port: version 1.3, enhanced checksum.
    const std::string before = command("lin config get --channel=10360/1");
    // The config is read before the write, so the test proves the write changed it rather than
    // finding it already set.
    ASSERT_EQ(before.find("version=1.3"), std::string::npos) << before;
    // A 16-byte payload with 0x13 and 2 in its first two bytes, written with command 0xC6 to
    // logical 2 at index 2; the config read back afterwards must show version 1.3 with enhanced
    // checksum.
    std::vector<uint8_t> proto(16, 0);
    proto[0] = 0x13;
    proto[1] = 2;
    EXPECT_EQ(client.write_request(2, 0xC6, 0, 2, proto), 0x20);
    const std::string after = command("lin config get --channel=10360/1");
    EXPECT_NE(after.find("version=1.3 checksum=enhanced"), std::string::npos) << after;

    // A route addressed to logical 0 whose source is logical 1: held by the
    // source's slot, as `route add --src` keeps it.
    std::vector<uint8_t> route{1, 1, 0, 0};
    // Padded to 16 bytes; the same write at 17 bytes is refused in the malformed-write test.
    route.resize(16, 0);
    EXPECT_EQ(client.write_request(0, 0xCA, 0, 0, route), 0x20);
    EXPECT_EQ(command("route list --channel=10356/1").rfind("OK: 1 route(s)", 0), 0u)
        << command("route list --channel=10356/1");
    EXPECT_EQ(command("route list --channel=10356/0").rfind("OK: 0 route(s)", 0), 0u)
        << command("route list --channel=10356/0");
}

// Malformed writes are refused before reaching the device; then a client's close sequence takes
// the port off the bus and the daemon's own settings come back once it is answered.
TEST_F(GatewayOnSimulator, MalformedWritesNeverReachTheDeviceAndAClientsCloseGivesTheSettingsBack) {
    for (const char* sel : {"10356/0", "10359/0"})
        ASSERT_EQ(command((std::string("channel open --channel=") + sel).c_str()).rfind("OK", 0), 0u) << sel;
    ASSERT_EQ(command("gateway start --target=127.0.0.2 --bind=127.0.0.1").rfind("OK", 0), 0u);
    RawClient client;
    ASSERT_TRUE(client.ok());
    // Asks the simulator about device can2 port 0, the device behind 10356/0, so it shows what
    // actually reached the hardware.
    auto status = [&] { return sim_.ctl("status can2 0"); };
    auto has = [](const std::string& st, const char* member) { return st.find(member) != std::string::npos; };

    struct Bad {
        const char* what;
        uint8_t cmd;
        uint16_t value;
        std::vector<uint8_t> data;
    } bad[] = {
        {"short bit rate", 0xC2, 0, std::vector<uint8_t>(4, 0)},
        {"long bit rate", 0xC2, 0, std::vector<uint8_t>(16, 0x11)},
        {"zero bit rate", 0xC2, 0, std::vector<uint8_t>(12, 0)},
        {"mode with data", 0xC0, 4, std::vector<uint8_t>(1024, 0x22)},
        {"short task", 0xC9, 0, std::vector<uint8_t>(64, 1)},
        {"long route", 0xCA, 0, std::vector<uint8_t>(17, 1)},
    };
    // Every malformed write must be answered 0x60; afterwards both the simulator and the daemon
    // still show normal mode at 500 and 2000 kbps, so none of them reached the device.
    for (const Bad& b : bad) EXPECT_EQ(client.write_request(0, b.cmd, b.value, 0, b.data), 0x60) << b.what;
    std::string st = status();
    EXPECT_TRUE(has(st, "\"mode\":0,") && has(st, "\"nbitrate\":500,") && has(st, "\"dbitrate\":2000,")) << st;
    EXPECT_NE(command("can config get --channel=10356/0").find("mode=normal nbitrate=500 kbps dbitrate=2000 kbps"),
              std::string::npos);

    // The requests a client's close sends: the port off the bus, then the
    // daemon's own mode and termination back.
    EXPECT_EQ(client.write_request(0, 0xC0, ZM_CAN_MODE_CONFIG, 0, {}), 0x20);
    // The arbiter is the gateway worker's under the command lock.
    zmcli_daemon_command_lock();
    // After the mode request the channel must be in the configuring phase.
    const uint32_t phase = daemon_arbiter()->channels[0].phase;
    zmcli_daemon_command_unlock();
    EXPECT_EQ(phase, uint32_t(ZMCLI_CONTROL_PHASE_CONFIGURING));
    // The second request of the close sequence, answered 0x20 like the first.
    EXPECT_EQ(client.write_request(0, 0xC3, ZM_TERMINATION_OFF, 0, {}), 0x20);
    // Given back after the answer: under the command lock, which this waits for.
    zmcli_daemon_command_lock();
    // Holding the command lock, the simulator, the daemon slot and the arbiter must all show the
    // give-back: normal mode, 120 ohm termination, active phase, and the slot no longer lent.
    st = status();
    EXPECT_TRUE(has(st, "\"mode\":0,") && has(st, "\"termination\":120,")) << st;
    EXPECT_EQ(daemon_slots()[0].mode, ZM_CAN_MODE_NORMAL);
    EXPECT_EQ(daemon_slots()[0].termination, ZM_TERMINATION_120);
    EXPECT_EQ(daemon_arbiter()->channels[0].phase, uint32_t(ZMCLI_CONTROL_PHASE_ACTIVE));
    EXPECT_FALSE(daemon_slot_lent(0));
    zmcli_daemon_command_unlock();
}
