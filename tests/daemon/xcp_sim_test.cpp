// The daemon's XCP master in-process: the A2L conversions as tables, the
// client's wait per command, and, on a simulated analyzer whose bus carries
// an XCP slave, the pump thread beside commands served off the main loop,
// the Web's entry, a channel closed and the slots restarted under them (the
// ThreadSanitizer pass runs this suite: it is the race check of the XCP
// paths).
#include "daemon/host/zmcli_daemon.h"
#include "daemon/host/zmcli_daemon_command.h"
#include "daemon/services/jobs/zmcli_daemon_jobs.h"
#include "daemon/services/xcp/zmcli_xcp.h"
#include "tests/daemon/daemon_sim_fixture.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace pf = zm::platform;

// ---- conversions ------------------------------------------------------------------------

ZMCLI_XcpObject object(const char* type, uint32_t size, bool msb, double factor = 1, double offset = 0,
                       uint64_t mask = ~0ull, double lo = -1e300, double hi = 1e300) {
    // The fields of ZMCLI_XcpObject run type, size, mask, msb, factor, offset, limits, so the mask
    // moves from its late parameter position to third place here. The defaults mean no scaling, a
    // full-width mask, and limits of ±1e300 that no test value reaches.
    return ZMCLI_XcpObject{type, size, mask, msb, factor, offset, lo, hi};
}

// Bytes are joined in the object's byte order, masked, shifted down and sign-extended for signed
// types. Physical is value x factor + offset, while raw keeps the unsigned bits. For example,
// 0x0D48 = 3400, and x 0.25 gives 850. SBYTE 0x80 is -128, and +40 gives -88. SLONG 0xFFFFFFFE is
// -2, and x 0.5 - 10 gives -11. 0xE3 masked by 0x30 is 0x20, and shifting by 4 gives raw 2. Float
// types keep the bit pattern in raw and the IEEE value in physical.
TEST(XcpConversion, DecodesRawAndPhysicalValues) {
    struct Case {
        const char* what;
        ZMCLI_XcpObject o;
        std::vector<uint8_t> bytes;
        uint64_t raw;
        double physical;
    } cases[] = {
        {"msb word with a factor", object("UWORD", 2, true, 0.25), {0x0D, 0x48}, 0x0D48, 850.0},
        {"lsb word", object("UWORD", 2, false), {0x48, 0x0D}, 0x0D48, 3400.0},
        {"signed word, all ones", object("SWORD", 2, false), {0xFF, 0xFF}, 0xFFFF, -1.0},
        {"signed byte with an offset", object("SBYTE", 1, true, 1, 40), {0x80}, 0x80, -88.0},
        {"signed long, msb", object("SLONG", 4, true, 0.5, -10), {0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFE, -11.0},
        {"bits 4-5", object("UBYTE", 1, true, 1, 0, 0x30), {0xE3 & 0xEF}, 2, 2.0},
        {"full-width mask is no mask", object("UWORD", 2, true, 1, 0, 0xFFFF), {0x12, 0x34}, 0x1234, 4660.0},
        {"float, msb", object("FLOAT32_IEEE", 4, true), {0x3F, 0x80, 0x00, 0x00}, 0x3F800000, 1.0},
        {"double, lsb", object("FLOAT64_IEEE", 8, false), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 0x3FF0000000000000, 1.0},
        {"64-bit unsigned", object("A_UINT64", 8, true), {0, 0, 0, 0, 0, 0, 1, 0}, 256, 256.0},
    };
    for (const Case& c : cases) {
        uint64_t raw = 0;
        double phys = 0;
        // The results come back only through raw and phys.
        zmcli_xcp_decode(c.o, c.bytes.data(), &raw, &phys);
        EXPECT_EQ(raw, c.raw) << c.what;
        EXPECT_DOUBLE_EQ(phys, c.physical) << c.what;
    }
    // The ECU's NaN stays a NaN (the reply prints it as null).
    uint64_t raw = 0;
    double phys = 0;
    // The bytes are least significant first and form 0x7FC00000.
    const uint8_t nan_bits[] = {0x00, 0x00, 0xC0, 0x7F};
    zmcli_xcp_decode(object("FLOAT32_IEEE", 4, false), nan_bits, &raw, &phys);
    EXPECT_EQ(raw, 0x7FC00000u);
    EXPECT_TRUE(std::isnan(phys));
}

// Physical becomes raw as (value - offset) / factor, rounded half away from zero, then checked
// against the type's width, the mask's width and the lo..hi limits; any miss returns -1. For
// example, 900 / 0.25 = 3600 = 0x0E10, and (-10.5 + 10) / 0.5 = -1 gives all ones in an SLONG.
// -2.5 rounds to -3, which is 0xFFFD. With mask 0x1C, 5 shifts to 0x14 and merges with the old
// bits 0xE3 outside the mask to give 0xF7. 8 needs a fourth bit and is refused. A zero factor, a
// value past float range and NaN are refused too.
TEST(XcpConversion, EncodesWithinWidthAndLimitsOnly) {
    struct Case {
        const char* what;
        ZMCLI_XcpObject o;
        double value;
        std::vector<uint8_t> old;
        std::vector<uint8_t> bytes; // empty: refused
    } cases[] = {
        {"factor", object("UWORD", 2, true, 0.25), 900, {0, 0}, {0x0E, 0x10}},
        {"lsb", object("UWORD", 2, false, 0.25), 900, {0, 0}, {0x10, 0x0E}},
        {"signed with offset", object("SLONG", 4, false, 0.5, -10), -10.5, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"half away from zero", object("SWORD", 2, true), -2.5, {0, 0}, {0xFF, 0xFD}},
        {"half away from zero, up", object("UBYTE", 1, true), 2.5, {0}, {0x03}},
        {"mask keeps the other bits", object("UBYTE", 1, true, 1, 0, 0x1C), 5, {0xE3}, {0xF7}},
        {"float", object("FLOAT32_IEEE", 4, true), 1.0, {0, 0, 0, 0}, {0x3F, 0x80, 0x00, 0x00}},
        {"unsigned byte overflows", object("UBYTE", 1, true), 256, {0}, {}},
        {"unsigned below zero", object("UWORD", 2, true), -1, {0, 0}, {}},
        {"signed byte underflows", object("SBYTE", 1, true), -129, {0}, {}},
        {"past the mask", object("UBYTE", 1, true, 1, 0, 0x1C), 8, {0}, {}},
        {"below the lower limit", object("UWORD", 2, true, 1, 0, ~0ull, 500, 1500), 499, {0, 0}, {}},
        {"zero factor", object("UWORD", 2, true, 0), 1, {0, 0}, {}},
        {"float overflows", object("FLOAT32_IEEE", 4, true), 1e39, {0, 0, 0, 0}, {}},
        {"not a number", object("UWORD", 2, true), NAN, {0, 0}, {}},
    };
    for (const Case& c : cases) {
        // Eight bytes hold the widest type.
        uint8_t out[8] = {};
        uint64_t raw = 0;
        const int rc = zmcli_xcp_encode(c.o, c.value, c.old.data(), out, &raw);
        if (c.bytes.empty()) {
            EXPECT_EQ(rc, -1) << c.what;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.what;
        // Only byte_size bytes are compared, the width the object declares.
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.o.byte_size), c.bytes) << c.what;
    }
}

// Three codes have their own names; every other code tried, 0xFF included, falls to one shared
// name.
TEST(XcpErrors, NamesAndTheRest) {
    EXPECT_STREQ(zmcli_xcp_error_name(0x25), "ERR_ACCESS_LOCKED");
    EXPECT_STREQ(zmcli_xcp_error_name(0x00), "ERR_CMD_SYNCH");
    EXPECT_STREQ(zmcli_xcp_error_name(0x32), "ERR_VERIFY");
    for (int code : {0x01, 0x13, 0x2B, 0x33, 0xFF}) EXPECT_STREQ(zmcli_xcp_error_name(code), "ERR_VENDOR_OR_RESERVED");
}

// ---- the client's wait ------------------------------------------------------------------

TEST(XcpBudget, EachCommandSendsItsBound) {
    // daq receive waits count x timeout, capped at 60000, plus a 5000 margin. The defaults give
    // 1000, and 5 x 200 is also 1000. Both the --opt=value and the --opt value forms are read. The
    // other xcp commands wait 60000 + 5000 + 5000. Any first word other than xcp gets 0, even when
    // the later words match.
    const struct {
        std::vector<std::string> words;
        long long budget;
    } cases[] = {
        // count x timeout, capped at 60 s, and the margin.
        {{"xcp", "daq", "receive"}, 1000 + 5000},
        {{"xcp", "daq", "receive", "--count=5", "--timeout=200"}, 1000 + 5000},
        {{"xcp", "daq", "receive", "--count", "1000", "--timeout", "60000"}, 60000 + 5000},
        {{"xcp", "daq", "receive", "--count=3", "--timeout=15000"}, 45000 + 5000},
        {{"xcp", "daq", "event-channel", "list"}, 60000 + 5000},
        // The rest: the longest endpoint timeout and a key library's time.
        {{"xcp", "status"}, 60000 + 5000 + 5000},
        {{"xcp", "unlock", "--resource=daq"}, 60000 + 5000 + 5000},
        {{"uds", "config", "get"}, 0},
        {{"modbus", "daq", "receive"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const std::string& w : c.words) argv.push_back(const_cast<char*>(w.c_str()));
        // The last word is printed on failure, since several cases share their leading words.
        EXPECT_EQ(zmcli_xcp_budget_ms(static_cast<int>(argv.size()), argv.data()), c.budget) << c.words.back();
    }
}

// ---- on the simulator -------------------------------------------------------------------

const char* kBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "a", "pid": "0x5021", "serial": "ZM5021000001", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]}
  ],
  "xcp_nodes": [{"name": "s", "bus": "A", "master_id": "0x600", "slave_id": "0x601", "counter": "0x1000:2",
                 "memory": [{"address": "0x1002", "data": "1388"}]}]
})";

std::string run_locked(const std::string& request) {
    // Holds the command lock around the call, as the main loop does when it serves commands; the
    // reply is read up to its first NUL.
    std::vector<char> reply(65536);
    zmcli_daemon_command_lock();
    daemon_process_command(request.c_str(), reply.data(), reply.size());
    zmcli_daemon_command_unlock();
    return reply.data();
}

std::string run_concurrent(const std::string& request) {
    // Runs the concurrent entry without the command lock, the way requests served off the main
    // loop run, using the daemon's own buffer size.
    std::vector<char> reply(ZMCLI_DAEMON_BUFFER);
    daemon_process_concurrent_command(request.c_str(), reply.data(), reply.size());
    return reply.data();
}

// The Web's way in: the words as they are, no command lock held.
std::string run_web(std::vector<std::string> words) {
    // words is taken by value, so data() gives writable buffers that outlive the call, and argv
    // points into them.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::vector<char> reply(65536);
    zmcli_xcp_run(static_cast<int>(argv.size()), argv.data(), 1, false, reply.data(), reply.size());
    return reply.data();
}

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The daemon's pump thread runs this body, which only forwards to zmcli_xcp_pump.
void pump_body() { zmcli_xcp_pump(); }

class XcpOnSimulator : public DaemonOnSimulator {
  protected:
    XcpOnSimulator() : DaemonOnSimulator(kBench) {}
    // The closing hook and the pump body are set before the pump starts, so the thread begins with
    // its body in place; a pump that is already running also passes. Both ports are opened and
    // must come back as slots 0 and 1 in order.
    void SetUp() override {
        DaemonOnSimulator::SetUp();
        if (HasFatalFailure()) return;
        daemon_set_xcp_slot_closing(zmcli_xcp_channel_closing);
        daemon_set_xcp_pump_body(pump_body);
        ASSERT_TRUE(daemon_xcp_pump_start() || daemon_xcp_pump_running());
        for (int port = 0; port < 2; port++)
            ASSERT_EQ(daemon_open_channel_spec(("5A4D00000001/" + std::to_string(port)).c_str(), ZM_CAN_MODE_NORMAL,
                                               500, 2000, ZM_TERMINATION_120),
                      port);
    }
    // The pump stops before its body is cleared, and XCP is shut down before the base teardown;
    // the closing hook is cleared last, after the base teardown.
    void TearDown() override {
        daemon_xcp_pump_stop();
        daemon_set_xcp_pump_body(nullptr);
        zmcli_xcp_shutdown();
        DaemonOnSimulator::TearDown();
        daemon_set_xcp_slot_closing(nullptr);
    }
    // Points at the example A2L under the source tree, which defines the measurements read below.
    static std::string db() { return std::string("--database=") + ZM_TEST_SOURCE_DIR + "/examples/ecu.a2l"; }
};

TEST_F(XcpOnSimulator, GuardLooksAtTheEndpointsSlot) {
    // Before any config, xcp status names every open slot. Once slot 1 is configured it names only
    // that slot, unless --channel names another.
    EXPECT_EQ(daemon_collect_command_slots({"xcp", "status"}), (std::vector<int>{0, 1}));
    ASSERT_TRUE(has(run_concurrent("xcp config set --channel=5A4D00000001/1 --master-id=0x600 --slave-id=0x601"),
                    "XCP channel=1 "));
    EXPECT_EQ(daemon_collect_command_slots({"xcp", "status"}), std::vector<int>{1});
    EXPECT_EQ(daemon_collect_command_slots({"xcp", "status", "--channel=5A4D00000001/0"}), std::vector<int>{0});
    // A conflict is reported only for the configured slot with the slave identifier and non-FD
    // frames; changing the slot or the FD setting clears it.
    EXPECT_EQ(zmcli_xcp_route_conflicts(1, 0x601, 0), 1);
    EXPECT_EQ(zmcli_xcp_route_conflicts(1, 0x601, 1), 0);
    EXPECT_EQ(zmcli_xcp_route_conflicts(0, 0x601, 0), 0);
}

TEST_F(XcpOnSimulator, PumpCommandsWebCloseAndRestartTogether) {
    // Config with the database, connect, create and start run in order, and each must succeed
    // before the clients begin.
    ASSERT_TRUE(has(run_concurrent("xcp config set --channel=5A4D00000001/0 --master-id=0x600 --slave-id=0x601 " +
                                   db() + " --format=json"),
                    "\"configured\":true"));
    ASSERT_TRUE(has(run_concurrent("xcp connect --format=json"), "\"state\":\"connected\""));
    ASSERT_TRUE(has(run_concurrent("xcp daq create EngineSpeed VehicleSpeed --event-channel=0 --format=json"),
                    "\"state\":\"configured\""));
    ASSERT_TRUE(has(run_concurrent("xcp daq start --format=json"), "\"state\":\"running\""));

    // The pump queues DTOs while clients of every kind work the endpoint.
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    // Each receive must collect five DTOs from the running DAQ list the pump fills.
    clients.emplace_back([&] {
        for (int i = 0; i < 10; i++)
            if (!has(run_concurrent("xcp daq receive --count=5 --format=json"), "\"count\":5")) failures++;
    });
    clients.emplace_back([&] {
        // The read must return the bytes the bench places at 0x1002.
        for (int i = 0; i < 10; i++)
            if (!has(run_concurrent("xcp memory read --address=0x1002 --length=2 --format=json"), "\"data\":\"1388\""))
                failures++;
    });
    clients.emplace_back([&] {
        // The Web path runs without the command lock, beside the other two clients.
        for (int i = 0; i < 10; i++)
            if (!has(run_web({"xcp", "measurement", "read", "VehicleSpeed", "--format=json"}), "\"physical\":50"))
                failures++;
    });
    // Meanwhile the main loop reads the DAQ status twenty times under the lock, and the list must
    // stay running throughout.
    for (int i = 0; i < 20; i++) {
        const std::string s = run_locked("xcp daq status --format=json");
        EXPECT_TRUE(has(s, "\"running\":true")) << s;
        pf::sleep_ms(5);
    }
    for (std::thread& t : clients) t.join();
    // failures is atomic because three threads increment it.
    EXPECT_EQ(failures.load(), 0);

    // The channel closes while a receive waits: it ends, the endpoint is gone.
    ASSERT_TRUE(has(run_concurrent("xcp daq stop --format=json"), "stopped"));
    // Created again, not started: an empty queue and no DTO to come.
    ASSERT_TRUE(has(run_concurrent("xcp daq create EngineSpeed --event-channel=0 --format=json"), "configured"));
    std::string waiting;
    // The new list is not started, so this receive can only end by its timeout or by the channel
    // closing.
    std::thread receiver([&] { waiting = run_concurrent("xcp daq receive --count=1 --timeout=30000 --format=json"); });
    // The pause lets the receiver block before the close, which must end it well inside its 30000
    // ms timeout.
    pf::sleep_ms(100);
    const int64_t t0 = pf::monotonic_ms();
    EXPECT_TRUE(has(run_locked("channel close --channel=5A4D00000001/0"), "OK"));
    receiver.join();
    EXPECT_LT(pf::monotonic_ms() - t0, 5000);
    EXPECT_TRUE(has(waiting, "\"status\":\"error\"")) << waiting;
    // The close also drops the endpoint, so no slot is configured.
    EXPECT_EQ(zmcli_xcp_configured_slot(), -1);
    EXPECT_TRUE(has(run_concurrent("xcp status --format=json"), "not_configured"));

    // The slots restart under a configured endpoint: reset, no old handle.
    ASSERT_EQ(daemon_open_channel_spec("5A4D00000001/0", ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120), 0);
    ASSERT_TRUE(has(run_concurrent("xcp config set --channel=5A4D00000001/0 --master-id=0x600 --slave-id=0x601"),
                    "XCP channel=0"));
    ASSERT_TRUE(has(run_concurrent("xcp connect"), "XCP connected"));
    // The restart runs under the command lock, as the main loop would run it. It returns 0 and
    // drops the configured endpoint, as the close did.
    zmcli_daemon_command_lock();
    EXPECT_EQ(daemon_restart_slots(), 0);
    zmcli_daemon_command_unlock();
    EXPECT_EQ(zmcli_xcp_configured_slot(), -1);
    // A fresh config and connect on the restarted slot work, and the slave's memory is reachable
    // again.
    ASSERT_TRUE(has(run_concurrent("xcp config set --channel=5A4D00000001/0 --master-id=0x600 --slave-id=0x601"),
                    "XCP channel=0"));
    EXPECT_TRUE(has(run_concurrent("xcp connect"), "XCP connected"));
    EXPECT_TRUE(has(run_concurrent("xcp memory read --address=0x1002 --length=2"), ": 1388"));
}

} // namespace
