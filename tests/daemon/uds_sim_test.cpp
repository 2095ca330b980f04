// The daemon's UDS session in-process, on a simulated analyzer whose bus
// carries a scripted ECU node: the control guard looks at the session's
// slot only; the TesterPresent thread runs beside requests served off the
// main loop, a channel closed under it and daemon stop (the
// ThreadSanitizer pass runs this suite: it is the race check of the UDS
// paths). Also the client's wait for each uds command.
#include "daemon/host/zmcli_daemon.h"
#include "daemon/host/zmcli_daemon_command.h"
#include "daemon/services/jobs/zmcli_daemon_jobs.h"
#include "daemon/services/uds/zmcli_daemon_uds.h"
#include "tests/daemon/daemon_sim_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace pf = zm::platform;

// Ports 0 and 1 of one analyzer; the ECU answers on bus A (port 0).
const char* kBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "a", "pid": "0x5021", "serial": "ZM5021000001", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]}
  ],
  "uds_nodes": [{"name": "ecu", "bus": "A", "request_id": "0x7E0", "response_id": "0x7E8"}]
})";

std::string run_locked(const std::string& request) {
    std::vector<char> reply(65536);
    zmcli_daemon_command_lock();
    daemon_process_command(request.c_str(), reply.data(), reply.size());
    zmcli_daemon_command_unlock();
    return reply.data();
}

std::string run_concurrent(const std::string& request) {
    std::vector<char> reply(ZMCLI_DAEMON_BUFFER);
    daemon_process_concurrent_command(request.c_str(), reply.data(), reply.size());
    return reply.data();
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

class UdsOnSimulator : public DaemonOnSimulator {
  protected:
    UdsOnSimulator() : DaemonOnSimulator(kBench) {}
    void SetUp() override {
        DaemonOnSimulator::SetUp();
        if (HasFatalFailure()) return;
        daemon_uds_install();
        for (int port = 0; port < 2; port++)
            ASSERT_EQ(daemon_open_channel_spec(("5A4D00000001/" + std::to_string(port)).c_str(), ZM_CAN_MODE_NORMAL,
                                               500, 2000, ZM_TERMINATION_120),
                      port);
    }
    void TearDown() override {
        daemon_tester_present_stop(false);
        DaemonOnSimulator::TearDown();
    }
};

TEST_F(UdsOnSimulator, GuardLooksAtTheSessionsSlotOnly) {
    // Not configured: the session's slot is 0.
    EXPECT_EQ(daemon_collect_command_slots({"uds", "request", "22F190"}), std::vector<int>{0});
    ASSERT_TRUE(
        starts_with(run_locked("uds config set --channel=5A4D00000001/1 --request-id=0x7E0 --response-id=0x7E8"),
                    "OK: UDS config set channel=1 "));
    const std::vector<std::vector<std::string>> on_session = {
        {"uds", "request", "22F190"}, {"uds", "dtc"}, {"uds", "unlock", "--level=1"}, {"uds", "present", "send"}};
    for (const auto& args : on_session) EXPECT_EQ(daemon_collect_command_slots(args), std::vector<int>{1}) << args[1];
    EXPECT_EQ(daemon_collect_command_slots({"uds", "request", "--channel=5A4D00000001/0", "22F190"}),
              std::vector<int>{0});
    // Other commands without a channel still name every open slot.
    EXPECT_EQ(daemon_collect_command_slots({"lin", "schedule", "clear"}), (std::vector<int>{0, 1}));
}

int xcp_route_on_slot1_0x7E8(int slot, uint32_t response_id, int fd) {
    return slot == 1 && response_id == 0x7E8 && fd == 0 ? 1 : 0;
}

TEST_F(UdsOnSimulator, ConfigSetRefusesTheXcpSlavesRouteOnly) {
    daemon_uds_set_route_conflict(xcp_route_on_slot1_0x7E8);
    const struct {
        const char* request;
        const char* reply;
    } cases[] = {
        {"uds config set --channel=5A4D00000001/1 --request-id=0x7E0 --response-id=0x7E8",
         "ERROR: UDS response route collides with the configured XCP slave route\n"},
        // Another slot, another identifier or FD frames: no collision.
        {"uds config set --channel=5A4D00000001/0 --request-id=0x7E0 --response-id=0x7E8",
         "OK: UDS config set channel=0 request-id=0x7E0 response-id=0x7E8 fd=0\n"},
        {"uds config set --channel=5A4D00000001/1 --request-id=0x7E0 --response-id=0x7E9",
         "OK: UDS config set channel=1 request-id=0x7E0 response-id=0x7E9 fd=0\n"},
        {"uds config set --channel=5A4D00000001/1 --request-id=0x7E0 --response-id=0x7E8 --fd",
         "OK: UDS config set channel=1 request-id=0x7E0 response-id=0x7E8 fd=1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_locked(c.request), c.reply) << c.request;
    daemon_uds_set_route_conflict(nullptr);
}

TEST_F(UdsOnSimulator, TesterPresentThreadBesideRequestsChannelCloseAndDaemonStop) {
    ASSERT_TRUE(starts_with(
        run_locked("uds config set --channel=5A4D00000001/0 --request-id=0x7E0 --response-id=0x7E8"), "OK:"));
    ASSERT_TRUE(starts_with(run_locked("uds present start --interval=1 --timeout=200"), "OK: TesterPresent started"));
    // Requests off the main loop (as the accept loop serves them) while the
    // main loop reads the job's state.
    std::atomic<int> positive{0}, answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; t++)
        clients.emplace_back([&] {
            for (int i = 0; i < 5; i++) {
                const std::string r = run_concurrent("uds request 22 F1 90");
                answered++;
                if (r.find("RX (20 bytes): 62 F1 90") != std::string::npos) positive++;
            }
        });
    const int64_t end = pf::monotonic_ms() + 60000;
    while (answered.load() < 15 && pf::monotonic_ms() < end) {
        const std::string s = run_locked("uds present status --format=json");
        EXPECT_NE(s.find("\"state\":\"running\""), std::string::npos) << s;
        pf::sleep_ms(5);
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(positive.load(), 15);
    DaemonTesterPresentStatus st{};
    daemon_tester_present_get_status(&st);
    EXPECT_GT(st.sent, 0u);
    EXPECT_EQ(st.failures, 0u);

    // The channel closes under the job: it is deactivated and ends.
    const std::string closed = run_locked("channel close --channel=5A4D00000001/0");
    EXPECT_TRUE(starts_with(closed, "OK")) << closed;
    const int64_t stop_end = pf::monotonic_ms() + 10000;
    do {
        daemon_tester_present_get_status(&st);
    } while (st.running && pf::monotonic_ms() < stop_end && (pf::sleep_ms(5), true));
    EXPECT_FALSE(st.active);
    EXPECT_FALSE(st.running);
    EXPECT_TRUE(starts_with(run_concurrent("uds request 22 F1 90"), "ERROR: channel 0 not open")) << "closed slot";

    // Back on the channel, then daemon stop ends the thread.
    ASSERT_EQ(daemon_open_channel_spec("5A4D00000001/0", ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120), 0);
    ASSERT_TRUE(starts_with(run_locked("uds present start --interval=1"), "OK: TesterPresent started"));
    std::thread late([&] { run_concurrent("uds request 22 F1 90"); });
    pf::sleep_ms(50);
    const int64_t t0 = pf::monotonic_ms();
    EXPECT_EQ(run_locked("daemon stop"), "OK: stopped\n");
    EXPECT_LT(pf::monotonic_ms() - t0, 5000);
    late.join();
    daemon_tester_present_get_status(&st);
    EXPECT_FALSE(st.running);
    EXPECT_FALSE(st.active);
    daemon_state_init(0, pf::monotonic_ms());
}

// ---- the client's wait ------------------------------------------------------

struct BudgetCase {
    std::vector<std::string> words;
    long long budget;
};

TEST(DaemonUdsBudget, EachCommandSendsItsBound) {
    const BudgetCase cases[] = {
        // 30 s of response-pending answers, the send and one more read, and the margin.
        {{"uds", "request", "22", "F190"}, 5000 + 30000 + 5000 + 10000},
        {{"uds", "request", "--timeout=200", "22F190"}, 200 + 30000 + 200 + 10000},
        {{"uds", "dtc", "count", "--timeout", "1000"}, 1000 + 30000 + 1000 + 10000},
        {{"uds", "unlock", "--level=0x11"}, 5000 + 30000 + 5000 + 10000},
        // count x (interval + timeout), and the margin.
        {{"uds", "present", "send", "--count=4", "--interval=10100"}, 4 * (10100 + 1000) + 10000},
        {{"uds", "present", "send"}, 2000 + 1000 + 10000},
        {{"uds", "present", "send", "--count=100000", "--interval=60000", "--timeout=60000"}, 2000000000LL},
        // Quick commands keep the usual wait.
        {{"uds", "present", "start", "--interval=5"}, 0},
        {{"uds", "config", "get"}, 0},
        {{"message", "send", "--timeout=100"}, 0},
    };
    for (const BudgetCase& c : cases) {
        std::vector<char*> argv;
        for (const std::string& w : c.words) argv.push_back(const_cast<char*>(w.c_str()));
        EXPECT_EQ(daemon_uds_budget_ms(static_cast<int>(argv.size()), argv.data()), c.budget) << c.words[1];
    }
    // The client waits for the budget a request carries.
    const std::string request =
        R"({"protocol":"zmcli-ipc","version":1,"format":"text","budget_ms":54400,"argv":["uds","present","send"]})";
    EXPECT_EQ(zmcli_daemon_client_timeout_ms(request.c_str(), request.size()), 54400);
}

} // namespace
