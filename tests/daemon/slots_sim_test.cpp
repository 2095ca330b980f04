// Daemon slots on channels of the simulated analyzer: restart reopens LIN
// masters after the others and loads the stored tables again (a LIN slave
// answers from its re-armed responses), neutralising puts a channel back into
// a passive state, slots are matched to physical devices, and a device that
// goes away leaves its slots lost until it is back.
#include "commands/bus/zmcli_lin.h"
#include "commands/bus/zmcli_txtask.h"
#include "tests/daemon/daemon_sim_fixture.h"
#include "daemon/host/zmcli_daemon_command.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The library's virtual channels bind fixed UDP ports; a private network
// namespace keeps this suite apart from others. Runs before main.

// A LIN analyzer with two ports on bus L and a CAN FD analyzer.
const char* kBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "lin2", "pid": "0x1021", "serial": "10358", "uid": "5A4D00000003",
     "firmware": "2.6.0.0", "ports": [{"bus": "L"}, {"bus": "L"}]},
    {"name": "can2", "pid": "0x5021", "serial": "10356", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]}
  ]
})";

// A number or string member of one simulator log line (first occurrence).
long long num_field(const std::string& line, const std::string& key) {
    const size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::strtoll(line.c_str() + at + key.size() + 3, nullptr, 10);
}
std::string str_field(const std::string& line, const std::string& key) {
    const size_t at = line.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    const size_t from = at + key.size() + 4;
    return line.substr(from, line.find('"', from) - from);
}

struct Ctrl {
    int64_t t;
    bool out;
    unsigned request, value, index;
    int result;
};

class SlotsOnSimulator : public DaemonOnSimulator {
protected:
    SlotsOnSimulator() : DaemonOnSimulator(kBench) {}
    void TearDown() override {
        daemon_set_neutralize_jobs_hook(nullptr);
        if (master_) ZM_Close(master_);
        DaemonOnSimulator::TearDown();
    }

    static int open_lin(const char* selector, const char* mode) {
        return daemon_open_lin_channel_spec(selector, mode, "19200", nullptr, nullptr, nullptr, "classic");
    }
    static int open_can(const char* selector) {
        return daemon_open_channel_spec(selector, ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120);
    }

    // A master on lin2 port 0 outside the daemon, reading on its own queue.
    void open_test_master() {
        ZM_ChannelInfoTypeDef entries[16];
        int32_t count = 16;
        ASSERT_EQ(ZM_Enumerate(entries, &count), ZM_ERROR_OK);
        for (int i = 0; i < count && !master_; ++i)
            if (std::strncmp(entries[i].sn, "10358", 6) == 0 && entries[i].port == 0)
                master_ = zmcli_open_lin_channel_info(&entries[i], 19200, ZM_LIN_MODE_MASTER, 1000, 1, 0x22,
                                                      ZMCLI_LIN_CHECKSUM_CLASSIC);
        ASSERT_NE(master_, nullptr);
    }

    // One master read of `id`; the outcome, the received bytes in *data.
    uint32_t master_read(uint8_t id, int length, std::vector<uint8_t>* data) {
        ZM_NotificationHandle event = nullptr;
        ZM_GetNotification(master_, &event);
        ZMCLI_LinResult result;
        std::memset(&result, 0, sizeof result);
        ZMCLI_LinTransferStats stats;
        std::memset(&stats, 0, sizeof stats);
        stats.results = &result;
        stats.result_capacity = 1;
        ZM_ClearBuffer(master_);
        zmcli_lin_transfer(master_, event, ZMCLI_LIN_OP_MASTER_READ, id, nullptr, length, ZMCLI_LIN_CHECKSUM_CLASSIC,
                           1, 0, 500, &stats);
        if (data) data->assign(result.frame.payload.lin.data, result.frame.payload.lin.data + length);
        return result.outcome;
    }

    // The device's control requests since its log was last cleared.
    std::vector<Ctrl> ctrl_log(const std::string& device) {
        std::vector<Ctrl> out;
        std::istringstream in(sim_.ctl("log " + device + " ctrl"));
        std::string l;
        while (std::getline(in, l))
            if (l.rfind("{\"t\":", 0) == 0)
                out.push_back({num_field(l, "t"), str_field(l, "dir") == "out",
                               static_cast<unsigned>(num_field(l, "request")),
                               static_cast<unsigned>(num_field(l, "value")),
                               static_cast<unsigned>(num_field(l, "index")), static_cast<int>(num_field(l, "result"))});
        return out;
    }

    // Records the device took from bulk OUT for `port`, as hex text.
    std::vector<std::string> out_records(const std::string& device, unsigned port) {
        std::vector<std::string> out;
        std::istringstream in(sim_.ctl("log " + device + " out"));
        std::string l;
        while (std::getline(in, l))
            if (l.rfind("{\"t\":", 0) == 0 && num_field(l, "port") == port) out.push_back(str_field(l, "record"));
        return out;
    }

    ZM_ChannelHandle master_ = nullptr;
};

std::string lower_hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST_F(SlotsOnSimulator, RestartArmsLinSlaveResponsesAgain) {
    const int slave = open_lin("10358/1", "slave");
    ASSERT_EQ(slave, 0);
    open_test_master();
    DaemonSlot& s = daemon_slots()[slave];

    // The stored table as the response commands leave it: the responses,
    // loaded as the device's transmit tasks too, and armed.
    const uint8_t data[] = {0x11, 0x22, 0x33, 0x44};
    zmcli_init_lin_response_task(&s.lin_responses[0], 0x21, data, 4, ZMCLI_LIN_CHECKSUM_CLASSIC,
                                 ZMCLI_TASK_ROUNDS_UNLIMITED);
    s.lin_response_count = 1;
    s.tx_tasks[0] = s.lin_responses[0];
    s.tx_task_count = 1;
    ASSERT_EQ(ZM_SetTxTasks(s.handle, s.tx_tasks, 1), ZM_ERROR_OK);
    ASSERT_EQ(zmcli_prime_lin_response_tasks(s.handle, s.lin_responses, 1), 0u);
    std::vector<uint8_t> got;
    ASSERT_EQ(master_read(0x21, 4, &got), ZMCLI_LIN_OK);
    EXPECT_EQ(got, std::vector<uint8_t>(data, data + 4));

    // The device forgets both (as after a power cycle); the master's header
    // goes unanswered, so only the restart can bring the response back.
    const ZM_TxTaskTypeDef unused{};
    ASSERT_EQ(ZM_SetTxTasks(s.handle, &unused, 1), ZM_ERROR_OK);
    ASSERT_EQ(sim_.ctl("lin-clear lin2 1"), "OK\n");
    EXPECT_EQ(master_read(0x21, 4, nullptr), ZMCLI_LIN_NO_RESPONSE);

    ASSERT_EQ(sim_.ctl("log-clear lin2"), "OK\n");
    ASSERT_EQ(daemon_restart_slots(), 0);
    ASSERT_TRUE(s.open);
    got.clear();
    EXPECT_EQ(master_read(0x21, 4, &got), ZMCLI_LIN_OK);
    EXPECT_EQ(got, std::vector<uint8_t>(data, data + 4));

    // Both ways back: the task written at index 0 of port 1, and a publishing
    // LIN record carrying the response (the arming).
    bool task_written = false;
    for (const Ctrl& c : ctrl_log("lin2"))
        task_written |= c.out && c.request == 0xC9 && c.index == 1 && c.value == 0 && c.result == 128;
    EXPECT_TRUE(task_written);
    bool armed = false;
    for (const std::string& rec : out_records("lin2", 1))
        armed |= rec.find(lower_hex(data, 4)) != std::string::npos;
    EXPECT_TRUE(armed) << sim_.ctl("log lin2 out");
    EXPECT_EQ(s.lin_response_count, 1);
    EXPECT_EQ(s.tx_task_count, 1);
}

TEST_F(SlotsOnSimulator, RestartReopensLinMastersLastAfterAPause) {
    ASSERT_EQ(open_lin("10358/0", "master"), 0);
    ASSERT_EQ(open_can("10356/0"), 1);
    ASSERT_EQ(open_lin("10358/1", "slave"), 2);
    // A CAN route and a transmit task stored in the slot come back too.
    DaemonSlot& can = daemon_slots()[1];
    can.routes[0].raw[0] = 1;
    can.routes[0].raw[1] = 0;
    can.routes[0].raw[2] = 1;
    can.route_count = 1;
    can.tx_tasks[0].raw[0] = 1;
    can.tx_tasks[0].raw[12] = 0x55;
    can.tx_task_count = 1;
    ASSERT_EQ(sim_.ctl("log-clear lin2"), "OK\n");
    ASSERT_EQ(sim_.ctl("log-clear can2"), "OK\n");

    ::testing::internal::CaptureStderr();
    const int failed = daemon_restart_slots();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(failed, 0) << log;
    const auto at = [&log](int slot) { return log.find("Daemon: slot " + std::to_string(slot) + " recovered"); };
    ASSERT_NE(at(0), std::string::npos) << log;
    ASSERT_NE(at(1), std::string::npos) << log;
    ASSERT_NE(at(2), std::string::npos) << log;
    EXPECT_LT(at(1), at(2)) << log;
    EXPECT_LT(at(2), at(0)) << log;

    // On the LIN device: the master is switched on again at least 500 ms
    // after the slave's last mode request.
    int64_t slave_on = -1, master_on = -1;
    for (const Ctrl& c : ctrl_log("lin2"))
        if (c.out && c.request == 0xC0 && c.index == 1 && c.value == ZM_LIN_MODE_SLAVE) slave_on = c.t;
    for (const Ctrl& c : ctrl_log("lin2"))
        if (c.out && c.request == 0xC0 && c.index == 0 && c.value == ZM_LIN_MODE_MASTER && c.t > slave_on &&
            master_on < 0)
            master_on = c.t;
    ASSERT_GE(slave_on, 0);
    ASSERT_GE(master_on, 0);
    EXPECT_GE(master_on - slave_on, 500000);

    bool route = false, task = false;
    for (const Ctrl& c : ctrl_log("can2")) {
        route |= c.out && c.request == 0xCA && c.index == 0 && c.value == 0;
        task |= c.out && c.request == 0xC9 && c.index == 0 && c.value == 0;
    }
    EXPECT_TRUE(route);
    EXPECT_TRUE(task);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(daemon_slots()[i].open) << i;
}

TEST_F(SlotsOnSimulator, RestartWithoutLinMasterDoesNotPause) {
    ASSERT_EQ(open_can("10356/0"), 0);
    ASSERT_EQ(open_lin("10358/1", "slave"), 1);
    ASSERT_EQ(sim_.ctl("log-clear can2"), "OK\n");
    ASSERT_EQ(sim_.ctl("log-clear lin2"), "OK\n");
    ASSERT_EQ(daemon_restart_slots(), 0);
    // The slave follows the CAN slot at once: far less than the master pause.
    int64_t can_on = -1, slave_on = -1;
    for (const Ctrl& c : ctrl_log("can2"))
        if (c.out && c.request == 0xC0 && c.index == 0 && c.value == ZM_CAN_MODE_NORMAL) can_on = c.t;
    for (const Ctrl& c : ctrl_log("lin2"))
        if (c.out && c.request == 0xC0 && c.index == 1 && c.value == ZM_LIN_MODE_SLAVE) slave_on = c.t;
    ASSERT_GE(can_on, 0);
    ASSERT_GT(slave_on, can_on);
    EXPECT_LT(slave_on - can_on, 450000);
}

TEST_F(SlotsOnSimulator, RestartCountsChannelsThatDoNotComeBack) {
    ASSERT_EQ(open_can("10356/0"), 0);
    ASSERT_EQ(open_lin("10358/1", "slave"), 1);
    ASSERT_EQ(sim_.ctl("unplug can2"), "OK\n");
    EXPECT_EQ(daemon_restart_slots(), 1);
    EXPECT_FALSE(daemon_slots()[0].open);
    EXPECT_TRUE(daemon_slots()[1].open);
}

struct Want {
    unsigned request;
    int value;  // -1: any
    unsigned index;
};

// The requests of `want` occur in this order among the device's out requests.
bool in_order(const std::vector<Ctrl>& log, const std::vector<Want>& want) {
    size_t k = 0;
    for (const Ctrl& c : log) {
        if (k == want.size()) break;
        const Want& w = want[k];
        if (c.out && c.request == w.request && c.index == w.index &&
            (w.value < 0 || c.value == static_cast<unsigned>(w.value)))
            ++k;
    }
    return k == want.size();
}

int g_hook_slot = -1;

TEST_F(SlotsOnSimulator, NeutralizeLeavesCanAndLinChannelsPassive) {
    ASSERT_EQ(open_can("10356/1"), 0);
    ASSERT_EQ(open_lin("10358/0", "master"), 1);
    DaemonSlot* slots = daemon_slots();
    for (int i = 0; i < 2; ++i) {
        slots[i].tx_tasks[0].raw[0] = 1;
        slots[i].tx_task_count = 1;
        slots[i].routes[0].raw[0] = 1;
        slots[i].route_count = 1;
    }
    slots[1].lin_schedule[0].task.raw[0] = 1;
    slots[1].lin_schedule[0].delay_ms = 10;
    slots[1].lin_schedule_count = 1;
    slots[1].lin_schedule_active = 1;
    g_hook_slot = -1;
    daemon_set_neutralize_jobs_hook([](int slot) { g_hook_slot = slot; });

    ASSERT_EQ(sim_.ctl("log-clear can2"), "OK\n");
    EXPECT_EQ(zmcli_daemon_neutralize_channel(0), ZM_ERROR_OK);
    EXPECT_EQ(g_hook_slot, 0);
    // Tasks, routes, filters, logging and replay (device-wide, index 0),
    // configuration mode, termination off.
    EXPECT_TRUE(in_order(ctrl_log("can2"), {{0xC9, -1, 1},
                                            {0xCA, -1, 1},
                                            {0xC8, -1, 1},
                                            {0xCB, -1, 0},
                                            {0xCC, -1, 0},
                                            {0xC0, ZM_CAN_MODE_CONFIG, 1},
                                            {0xC3, ZM_TERMINATION_OFF, 1}}))
        << sim_.ctl("log can2 ctrl");
    std::string st = sim_.ctl("status can2 1");
    EXPECT_NE(st.find("\"mode\":4,"), std::string::npos) << st;
    EXPECT_NE(st.find("\"termination\":65535,"), std::string::npos) << st;
    EXPECT_EQ(slots[0].mode, ZM_CAN_MODE_CONFIG);
    EXPECT_EQ(slots[0].termination, ZM_TERMINATION_OFF);
    EXPECT_EQ(slots[0].tx_task_count, 0);
    EXPECT_EQ(slots[0].route_count, 0);
    EXPECT_TRUE(slots[0].open);

    ASSERT_EQ(sim_.ctl("log-clear lin2"), "OK\n");
    EXPECT_EQ(zmcli_daemon_neutralize_channel(1), ZM_ERROR_OK);
    EXPECT_EQ(g_hook_slot, 1);
    EXPECT_TRUE(in_order(ctrl_log("lin2"), {{0xC9, -1, 0},
                                            {0xCA, -1, 0},
                                            {0xC8, -1, 0},
                                            {0xCB, -1, 0},
                                            {0xCC, -1, 0},
                                            {0xC0, ZM_LIN_MODE_OFF, 0},
                                            {0xCD, 0, 0},
                                            {0xC3, ZM_TERMINATION_OFF, 0}}))
        << sim_.ctl("log lin2 ctrl");
    st = sim_.ctl("status lin2 0");
    EXPECT_NE(st.find("\"mode\":0,"), std::string::npos) << st;
    EXPECT_NE(st.find("\"lin_voltage\":0,"), std::string::npos) << st;
    EXPECT_NE(st.find("\"termination\":65535,"), std::string::npos) << st;
    EXPECT_EQ(slots[1].mode, ZM_LIN_MODE_OFF);
    EXPECT_EQ(slots[1].power, 0u);
    EXPECT_EQ(slots[1].lin_schedule_count, 0);
    EXPECT_EQ(slots[1].lin_schedule_active, 0u);
    EXPECT_EQ(slots[1].lin_schedule[0].task.raw[0], 0);
}

TEST_F(SlotsOnSimulator, NeutralizeRefusalsAndFirstFailure) {
    ASSERT_EQ(open_can("10356/0"), 0);
    ASSERT_EQ(open_can("10356/1"), 1);
    daemon_close_channel(1);
    struct {
        int slot;
        ZM_StatusTypeDef want;
    } refusals[] = {{32, ZM_ERROR_ILLPARAMVAL}, {-1, ZM_ERROR_ILLPARAMVAL}, {1, ZM_ERROR_ILLCLIENT},
                    {5, ZM_ERROR_ILLCLIENT}};
    for (const auto& r : refusals) EXPECT_EQ(zmcli_daemon_neutralize_channel(r.slot), r.want) << r.slot;

    // The device refuses the task table: that failure is reported, the host
    // copy stays (the device may still run those tasks), the other steps run.
    DaemonSlot& s = daemon_slots()[0];
    s.tx_tasks[0].raw[0] = 1;
    s.tx_task_count = 1;
    s.routes[0].raw[0] = 1;
    s.route_count = 1;
    ASSERT_EQ(sim_.ctl("stall can2 0xC9 on"), "OK\n");
    const ZM_StatusTypeDef st = zmcli_daemon_neutralize_channel(0);
    EXPECT_NE(st, ZM_ERROR_OK);
    EXPECT_EQ(s.tx_task_count, 1);
    EXPECT_EQ(s.tx_tasks[0].raw[0], 1);
    EXPECT_EQ(s.route_count, 0);
    EXPECT_EQ(s.mode, ZM_CAN_MODE_CONFIG);
    EXPECT_NE(sim_.ctl("status can2 0").find("\"mode\":4,"), std::string::npos);
}

TEST(DaemonChannelsShareDevice, ByUidElseByAddressAndSerial) {
    auto info = [](const char* uid, const char* sn, uint32_t ipv4, uint8_t port) {
        ZM_ChannelInfoTypeDef i{};
        std::memcpy(i.uid, uid, std::strlen(uid));
        std::memcpy(i.sn, sn, std::strlen(sn));
        i.ipv4 = ipv4;
        i.port = port;
        return i;
    };
    struct {
        ZM_ChannelInfoTypeDef a, b;
        int want;
    } cases[] = {
        {info("UID-A", "1", 0, 0), info("UID-A", "2", 0, 3), 1},          // uid decides, serial ignored
        {info("UID-A", "1", 0, 0), info("UID-B", "1", 0, 0), 0},          // other uid, same serial
        {info("", "10356", 0, 0), info("", "10356", 0, 1), 1},            // no uid: serial and address
        {info("", "10356", 0x0100007F, 0), info("", "10356", 0, 0), 0},   // another host
        {info("", "10356", 0, 0), info("", "10357", 0, 0), 0},            // another serial
        {info("UID-A", "10356", 0, 0), info("", "10356", 0, 0), 0},       // only one carries a uid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(daemon_channels_share_device(&c.a, &c.b), c.want) << c.a.uid << "|" << c.a.sn << " " << c.b.uid;
        EXPECT_EQ(daemon_channels_share_device(&c.b, &c.a), c.want);
    }
    EXPECT_EQ(daemon_channels_share_device(nullptr, &cases[0].a), 0);
}

TEST_F(SlotsOnSimulator, SlotForDevicePortStaysOnTheSameDevice) {
    ASSERT_EQ(open_lin("10358/0", "master"), 0);
    ASSERT_EQ(open_can("10356/0"), 1);
    ASSERT_EQ(open_can("10356/1"), 2);
    ASSERT_EQ(open_lin("10358/1", "slave"), 3);
    struct {
        int slot, port, want;
    } cases[] = {
        {1, 1, 2}, {2, 0, 1}, {1, 0, 1},   // CAN device, itself included
        {0, 1, 3}, {3, 0, 0},              // LIN device, never the CAN ports with those numbers
        {1, 5, -1}, {-1, 0, -1}, {32, 0, -1}, {7, 0, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(daemon_slot_for_device_port(c.slot, c.port), c.want) << c.slot << "/" << c.port;
    daemon_close_channel(2);
    EXPECT_EQ(daemon_slot_for_device_port(1, 1), -1);
    EXPECT_EQ(daemon_slot_for_device_port(2, 0), -1);
}

// ---- Lost devices -----------------------------------------------------------

// Runs the recovery tick as the accept loop does when idle (every 250 ms;
// faster here) until `done` holds or a generous deadline passes.
template <class Pred>
bool tick_until(Pred done, int64_t limit_ms = 15000) {
    const int64_t end = zm::platform::monotonic_ms() + limit_ms;
    while (!done()) {
        if (zm::platform::monotonic_ms() > end) return false;
        zmcli_daemon_recovery_tick();
        zm::platform::sleep_ms(20);
    }
    return true;
}

std::string command(const char* request) {
    std::vector<char> reply(65536);
    daemon_process_command(request, reply.data(), reply.size());
    return reply.data();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(SlotsOnSimulator, UnpluggedDeviceIsLostAndComesBackWithItsSettingsAndTables) {
    ASSERT_EQ(daemon_open_channel_spec("10356/0", ZM_CAN_MODE_NORMAL, 250, 1000, ZM_TERMINATION_OFF), 0);
    ASSERT_EQ(open_can("10356/1"), 1);
    ASSERT_EQ(open_lin("10358/1", "slave"), 2);  // another device: stays open throughout
    DaemonSlot* slots = daemon_slots();
    // Tables as the table commands leave them in the slot.
    slots[0].routes[0].raw[0] = 1;
    slots[0].routes[0].raw[2] = 1;
    slots[0].route_count = 1;
    slots[0].tx_tasks[0].raw[0] = 1;
    slots[0].tx_tasks[0].raw[12] = 0x55;
    slots[0].tx_task_count = 1;
    ZMCLI_RxCursor cursor;
    ASSERT_EQ(zmcli_rx_broker_cursor_open(0, 0, &cursor), 0);
    zmcli_daemon_recovery_tick();
    EXPECT_EQ(sim_.ctl("send A 0x100 01"), "OK\nacked\n");

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(sim_.ctl("unplug can2"), "OK\n");
    EXPECT_EQ(sim_.ctl("send A 0x101 01"), "OK\nunacknowledged\n");  // nobody left on the bus
    const bool lost = tick_until([&] { return slots[0].lost && slots[1].lost; });
    // Further ticks while it is away log nothing more.
    tick_until([] { return false; }, 1500);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(lost) << log;
    EXPECT_FALSE(slots[0].open);
    EXPECT_TRUE(slots[2].open);
    EXPECT_EQ(count_of(log, "Daemon: slot 0 lost (SN=10356 port=0): the device does not answer"), 1u) << log;
    EXPECT_EQ(count_of(log, "Daemon: slot 1 lost (SN=10356 port=1): same device as slot 0"), 1u) << log;
    EXPECT_EQ(count_of(log, " lost ("), 2u) << log;

    const std::string text = command("daemon status");
    EXPECT_NE(text.find("1 channel(s) open, 2 lost"), std::string::npos) << text;
    EXPECT_NE(text.find("  ch1 = SN10356/port0 (slot 0, owner=none, phase=lost, generation=0) since "),
              std::string::npos) << text;
    const std::string json = command("daemon status --format=json");
    EXPECT_NE(json.find("\"lost_channels\":2"), std::string::npos) << json;
    EXPECT_NE(json.find("\"slot\":0,\"channel\":\"10356/0\",\"sn\":\"10356\",\"port\":0,\"state\":\"lost\","
                        "\"control_owner\":\"none\",\"control_phase\":\"lost\""),
              std::string::npos) << json;
    EXPECT_NE(json.find("\"lost_reason\":\"the device does not answer"), std::string::npos) << json;
    EXPECT_NE(json.find("\"slot\":2,\"channel\":\"10358/1\",\"sn\":\"10358\",\"port\":1,\"state\":\"active\""),
              std::string::npos) << json;

    // Commands on it are refused by name, on every path that names a channel.
    for (const char* request : {"channel claim --channel=10356/0", "channel open --channel=10356/1",
                                "message send --channel=10356/0 --id=0x1 --data=00"}) {
        const std::string reply = command(request);
        EXPECT_EQ(reply.rfind("ERROR: channel SN10356/port", 0), 0u) << request << ": " << reply;
        EXPECT_NE(reply.find(") is lost: its device went away"), std::string::npos) << reply;
    }
    EXPECT_EQ(command("channel claim --channel=10358/1"), "OK: claimed 1 channel(s) for local control\n");
    ZMCLI_RxRecord rec;
    EXPECT_EQ(zmcli_rx_broker_read(&cursor, &rec, 0), ZMCLI_RX_DETACHED);

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(sim_.ctl("plug can2"), "OK\n");
    ASSERT_EQ(sim_.ctl("log-clear can2"), "OK\n");
    const bool back = tick_until([&] { return slots[0].open && slots[1].open; });
    log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back) << log;
    EXPECT_FALSE(slots[0].lost || slots[1].lost);
    EXPECT_NE(log.find("Daemon: slot 0 back (SN=10356 port=0) after "), std::string::npos) << log;
    EXPECT_NE(log.find("Daemon: slot 1 back (SN=10356 port=1) after "), std::string::npos) << log;
    EXPECT_EQ(daemon_arbiter()->channels[0].phase, static_cast<uint32_t>(ZMCLI_CONTROL_PHASE_ACTIVE));
    EXPECT_NE(command("daemon status").find("  ch1 = SN10356/port0 (slot 0, owner=none, phase=active"),
              std::string::npos);

    // The stored settings and tables went to the device again.
    const std::string st = sim_.ctl("status can2 0");
    EXPECT_NE(st.find("\"mode\":0,"), std::string::npos) << st;
    EXPECT_NE(st.find("\"nbitrate\":250,"), std::string::npos) << st;
    EXPECT_NE(st.find("\"termination\":65535,"), std::string::npos) << st;
    bool task = false, route = false;
    for (const Ctrl& c : ctrl_log("can2")) {
        task |= c.out && c.request == 0xC9 && c.index == 0;
        route |= c.out && c.request == 0xCA && c.index == 0;
    }
    EXPECT_TRUE(task);
    EXPECT_TRUE(route);

    // Back on the bus: another node's frame is acknowledged and reaches the
    // old reader, which is told first that the journal is a new one.
    ASSERT_EQ(sim_.ctl("send A 0x123 0102"), "OK\nacked\n");
    ASSERT_EQ(zmcli_rx_broker_read(&cursor, &rec, 2000), ZMCLI_RX_EPOCH);
    int r = ZMCLI_RX_TIMEOUT;
    for (int i = 0; i < 10; ++i) {
        r = zmcli_rx_broker_read(&cursor, &rec, 2000);
        if (r != ZMCLI_RX_RECORD || !(rec.data.type & ZM_DATA_FLAG_ECHO)) break;
    }
    ASSERT_EQ(r, ZMCLI_RX_RECORD);
    EXPECT_EQ(ZM_CanIdDecode(rec.data.payload.can.id.value, 0), 0x123u);
    zmcli_rx_broker_cursor_close(&cursor);
}

TEST_F(SlotsOnSimulator, OneStalledStatusRequestIsNotALostDevice) {
    ASSERT_EQ(open_can("10356/0"), 0);
    ASSERT_EQ(sim_.ctl("stall can2 0xD1 on"), "OK\n");
    ASSERT_EQ(sim_.ctl("log-clear can2"), "OK\n");
    ::testing::internal::CaptureStderr();
    tick_until([] { return false; }, 2500);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(daemon_slots()[0].open);
    EXPECT_FALSE(daemon_slots()[0].lost);
    EXPECT_EQ(log.find("lost"), std::string::npos) << log;
    // It was asked, and the second opinion came from another request.
    int status_reads = 0, timestamp_reads = 0;
    for (const Ctrl& c : ctrl_log("can2")) {
        status_reads += c.request == 0xD1;
        timestamp_reads += c.request == 0xD5;
    }
    EXPECT_GE(status_reads, 2);
    EXPECT_GE(timestamp_reads, 2);
}

TEST_F(SlotsOnSimulator, TicksReadEachSlotsStatusAtMostOncePerInterval) {
    ASSERT_EQ(open_can("10356/0"), 0);
    ASSERT_EQ(open_can("10356/1"), 1);
    zmcli_daemon_recovery_tick();  // the first read after opening
    ASSERT_EQ(sim_.ctl("log-clear can2"), "OK\n");
    // Back to back, as after a burst of commands.
    const int64_t start = zm::platform::monotonic_ms();
    for (int i = 0; i < 200; ++i) zmcli_daemon_recovery_tick();
    const int64_t took = zm::platform::monotonic_ms() - start;
    int reads[2] = {0, 0};
    for (const Ctrl& c : ctrl_log("can2"))
        if (c.request == 0xD1 && c.index < 2) ++reads[c.index];
    // None, or one when the burst crossed the interval.
    const int allowed = 1 + static_cast<int>(took / ZMCLI_DAEMON_PROBE_INTERVAL_MS);
    EXPECT_LE(reads[0], allowed) << took << " ms";
    EXPECT_LE(reads[1], allowed) << took << " ms";
}

TEST_F(SlotsOnSimulator, LostLinMasterComesBackAfterItsSlave) {
    ASSERT_EQ(open_lin("10358/0", "master"), 0);
    ASSERT_EQ(open_lin("10358/1", "slave"), 1);
    DaemonSlot* slots = daemon_slots();
    ASSERT_EQ(sim_.ctl("unplug lin2"), "OK\n");
    ASSERT_TRUE(tick_until([&] { return slots[0].lost && slots[1].lost; }));
    ASSERT_EQ(sim_.ctl("plug lin2"), "OK\n");
    ASSERT_EQ(sim_.ctl("log-clear lin2"), "OK\n");
    ::testing::internal::CaptureStderr();
    const bool back = tick_until([&] { return slots[0].open && slots[1].open; });
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back) << log;
    const size_t slave = log.find("Daemon: slot 1 back"), master = log.find("Daemon: slot 0 back");
    ASSERT_NE(slave, std::string::npos) << log;
    ASSERT_NE(master, std::string::npos) << log;
    EXPECT_LT(slave, master) << log;
    int64_t slave_on = -1, master_on = -1;
    for (const Ctrl& c : ctrl_log("lin2")) {
        if (c.out && c.request == 0xC0 && c.index == 1 && c.value == ZM_LIN_MODE_SLAVE) slave_on = c.t;
        if (c.out && c.request == 0xC0 && c.index == 0 && c.value == ZM_LIN_MODE_MASTER) master_on = c.t;
    }
    ASSERT_GE(slave_on, 0);
    ASSERT_GE(master_on, 0);
    EXPECT_GE(master_on - slave_on, 500000);
    EXPECT_NE(sim_.ctl("status lin2 0").find("\"mode\":8,"), std::string::npos);
}

TEST_F(SlotsOnSimulator, ClosingALostSlotForgetsIt) {
    ASSERT_EQ(open_can("10356/0"), 0);
    ASSERT_EQ(sim_.ctl("unplug can2"), "OK\n");
    ASSERT_TRUE(tick_until([] { return daemon_slots()[0].lost != 0; }));
    // The slot is not free while lost: a new channel takes the next one.
    ASSERT_EQ(open_lin("10358/0", "master"), 1);
    EXPECT_EQ(command("channel close --channel=10356/0"), "OK\n");
    EXPECT_FALSE(daemon_slots()[0].lost);
    ASSERT_EQ(sim_.ctl("plug can2"), "OK\n");
    tick_until([] { return false; }, 1500);
    EXPECT_FALSE(daemon_slots()[0].open);
    EXPECT_EQ(daemon_lost_slot_count(), 0);
}

TEST_F(SlotsOnSimulator, RestartLeavesAMissingDeviceLostUntilItIsBack) {
    ASSERT_EQ(open_can("10356/0"), 0);
    ASSERT_EQ(sim_.ctl("unplug can2"), "OK\n");
    // Restarted before any tick noticed: still counted, but kept waiting.
    EXPECT_EQ(daemon_restart_slots(), 1);
    EXPECT_TRUE(daemon_slots()[0].lost);
    ASSERT_EQ(sim_.ctl("plug can2"), "OK\n");
    EXPECT_TRUE(tick_until([] { return daemon_slots()[0].open != 0; }));
    EXPECT_EQ(sim_.ctl("send A 0x7 07"), "OK\nacked\n");
}

// A task that sends every 10 ms on the CAN FD analyzer's bus.
ZM_TxTaskTypeDef periodic_task(uint32_t id) {
    ZM_TxTaskTypeDef t{};
    t.raw[0] = 1;
    t.raw[1] = 1;
    t.raw[3] = 2;
    t.raw[6] = 10;
    t.raw[8] = 0xFF;
    t.raw[9] = 0xFF;
    t.raw[10] = 1;
    std::memcpy(&t.raw[12], &id, 4);
    t.raw[64] = 0xA5;
    return t;
}

TEST_F(SlotsOnSimulator, TakeBackPutsTheDaemonsSettingsAndTablesBack) {
    ASSERT_EQ(open_can("10356/1"), 0);
    ASSERT_EQ(open_lin("10358/0", "master"), 1);
    DaemonSlot* slots = daemon_slots();
    slots[0].tx_tasks[0] = periodic_task(0x321);
    slots[0].tx_task_count = 1;
    ASSERT_EQ(ZM_SetTxTasks(slots[0].handle, slots[0].tx_tasks, 1), ZM_ERROR_OK);
    const ZM_BitrateTypeDef can_rate = slots[0].bitrate;
    const uint32_t lin_mode = slots[1].mode, lin_power = slots[1].power, lin_pullup = slots[1].termination;

    // Not lent: nothing to give back, nothing sent.
    ASSERT_EQ(sim_.ctl("log-clear can2"), "OK\n");
    EXPECT_EQ(daemon_slot_take_back(0, "test"), ZM_ERROR_OK);
    EXPECT_TRUE(ctrl_log("can2").empty()) << sim_.ctl("log can2 ctrl");

    // A client's session takes both (neutralised), then sets its own rate.
    for (int slot : {0, 1}) {
        daemon_slot_lend(slot);
        EXPECT_TRUE(daemon_slot_lent(slot));
        ASSERT_EQ(zmcli_daemon_neutralize_channel(slot), ZM_ERROR_OK);
    }
    daemon_slot_lend(0);  // a second lend keeps the first copy
    ZM_BitrateTypeDef other{};
    other.nbitrate = 250;
    other.dbitrate = 1000;
    ASSERT_EQ(ZM_SetBitrate(slots[0].handle, &other), ZM_ERROR_OK);
    slots[0].bitrate = other;

    for (int slot : {0, 1}) {
        EXPECT_EQ(daemon_slot_take_back(slot, "test"), ZM_ERROR_OK) << slot;
        EXPECT_FALSE(daemon_slot_lent(slot));
    }
    // On the device: the daemon's mode, rates, termination and its task.
    std::string st = sim_.ctl("status can2 1");
    for (const char* want : {"\"mode\":0,", "\"nbitrate\":500,", "\"dbitrate\":2000,", "\"termination\":120,"})
        EXPECT_NE(st.find(want), std::string::npos) << want << " in " << st;
    ZM_TxTaskTypeDef device[1] = {};
    ASSERT_EQ(ZM_GetTxTasks(slots[0].handle, device, 1), ZM_ERROR_OK);
    EXPECT_EQ(std::memcmp(device[0].raw, slots[0].tx_tasks[0].raw, 128), 0);
    st = sim_.ctl("status lin2 0");
    EXPECT_NE(st.find("\"mode\":" + std::to_string(lin_mode) + ","), std::string::npos) << st;
    EXPECT_NE(st.find("\"lin_voltage\":" + std::to_string(lin_power) + ","), std::string::npos) << st;
    // In the record, as the device has it.
    EXPECT_EQ(slots[0].mode, ZM_CAN_MODE_NORMAL);
    EXPECT_EQ(slots[0].termination, ZM_TERMINATION_120);
    EXPECT_EQ(std::memcmp(&slots[0].bitrate, &can_rate, sizeof can_rate), 0);
    EXPECT_EQ(slots[0].tx_task_count, 1);
    EXPECT_EQ(slots[1].mode, lin_mode);
    EXPECT_EQ(slots[1].power, lin_power);
    EXPECT_EQ(slots[1].termination, lin_pullup);
    EXPECT_EQ(daemon_arbiter()->channels[0].phase, uint32_t(ZMCLI_CONTROL_PHASE_ACTIVE));
}

TEST_F(SlotsOnSimulator, ALostSlotTakenBackReturnsWithTheDaemonsSettings) {
    ASSERT_EQ(open_can("10356/0"), 0);
    DaemonSlot* slots = daemon_slots();
    daemon_slot_lend(0);
    ASSERT_EQ(zmcli_daemon_neutralize_channel(0), ZM_ERROR_OK);
    ASSERT_EQ(sim_.ctl("unplug can2"), "OK\n");
    ASSERT_TRUE(tick_until([] { return daemon_slots()[0].lost != 0; }));
    EXPECT_EQ(daemon_slot_take_back(0, "test"), ZM_ERROR_OK);
    EXPECT_EQ(slots[0].mode, ZM_CAN_MODE_NORMAL);
    EXPECT_EQ(slots[0].termination, ZM_TERMINATION_120);
    ASSERT_EQ(sim_.ctl("plug can2"), "OK\n");
    ASSERT_TRUE(tick_until([] { return daemon_slots()[0].open != 0; }));
    const std::string st = sim_.ctl("status can2 0");
    EXPECT_NE(st.find("\"mode\":0,"), std::string::npos) << st;
    EXPECT_NE(st.find("\"termination\":120,"), std::string::npos) << st;
}

TEST_F(SlotsOnSimulator, OpenClearsTasksAndRoutesAnEarlierOwnerLeft) {
    ZM_ChannelInfoTypeDef entries[16];
    int32_t count = 16;
    ASSERT_EQ(ZM_Enumerate(entries, &count), ZM_ERROR_OK);
    const ZM_ChannelInfoTypeDef* port0 = nullptr;
    for (int i = 0; i < count; ++i)
        if (std::strncmp(entries[i].sn, "10356", 6) == 0 && entries[i].port == 0) port0 = &entries[i];
    ASSERT_NE(port0, nullptr);

    // A clean device: the open only reads its tables.
    ASSERT_EQ(sim_.ctl("log-clear can2"), "OK\n");
    ASSERT_EQ(open_can("10356/0"), 0);
    for (const Ctrl& c : ctrl_log("can2")) EXPECT_FALSE(c.request == 0xC9 || c.request == 0xCA) << c.request;
    daemon_close_channel(0);

    // An earlier owner's task and route, left behind (its close only stops
    // the controller: the next open in normal mode would start them again).
    ZM_ChannelHandle h = nullptr;
    ZM_BitrateTypeDef rate{};
    rate.nbitrate = 500;
    rate.dbitrate = 2000;
    ASSERT_EQ(ZM_OpenEx(&h, port0, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, nullptr, 0), ZM_ERROR_OK);
    const ZM_TxTaskTypeDef task = periodic_task(0x321);
    ASSERT_EQ(ZM_SetTxTasks(h, &task, 1), ZM_ERROR_OK);
    ZM_MessageRouteTypeDef route{};
    route.raw[0] = 1;
    route.raw[1] = 0;
    route.raw[2] = 1;
    ASSERT_EQ(ZM_SetMsgRoutes(h, &route, 1), ZM_ERROR_OK);
    ASSERT_EQ(ZM_Close(h), ZM_ERROR_OK);

    ASSERT_EQ(open_can("10356/0"), 0);
    const ZM_ChannelHandle d = daemon_slots()[0].handle;
    ZM_TxTaskTypeDef tasks[1] = {};
    ASSERT_EQ(ZM_GetTxTasks(d, tasks, 1), ZM_ERROR_OK);
    EXPECT_FALSE(tasks[0].raw[0] >= 1 && tasks[0].raw[0] <= 5) << "the task was cleared";
    ZM_MessageRouteTypeDef routes[1] = {};
    ASSERT_EQ(ZM_GetMsgRoutes(d, routes, 1), ZM_ERROR_OK);
    EXPECT_EQ(routes[0].raw[0], 0) << "the route was cleared";
    EXPECT_EQ(daemon_slots()[0].tx_task_count, 0);
}

} // namespace
