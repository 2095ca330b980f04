// Traffic generators and autoset probes (mode 16) in the device model.
#include "sim/config.h"
#include "sim/control.h"
#include "sim/model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zm::sim;

namespace {

// Request type for the host-to-device control transfers.
constexpr uint8_t kOut = 0x40;

// Ports 0..2 of one analyzer on bus "X" (classic-only port 2), port 3 elsewhere.
struct Bus : ::testing::Test {
    World world;
    Device* dev = nullptr;
    void SetUp() override {
        DeviceConfig c;
        c.name = "d";
        c.pid = 0x0042;   // family 0: capabilities per port
        c.serial = "1";
        c.uid = "U1";
        c.ports = {PortConfig{0x0006, "X"}, PortConfig{0x0006, "X"}, PortConfig{0x0002, "X"}, PortConfig{0x0006, "Y"}};
        dev = &world.add_device(c);
    }
    // Sends the 12-byte bit-rate record first and then the mode, for one port.
    void open(uint16_t port, uint16_t mode, uint16_t n, uint16_t d = 2000) {
        ZM_BitrateTypeDef b{};
        b.nbitrate = n;
        b.dbitrate = d;
        ASSERT_EQ(dev->control(kOut, 0xC2, 0, port, reinterpret_cast<uint8_t*>(&b), 12), 12);
        ASSERT_EQ(dev->control(kOut, 0xC0, mode, port, nullptr, 0), 0);
    }
    // One probe frame from the host on port p; what the bus did with it.
    std::string probe(uint16_t port, bool fd, bool brs) {
        ZM_DataTypeDef r{};
        r.type = ZM_DATA_TYPE_CAN;
        r.dchn = static_cast<uint8_t>(port);
        r.schn = ZM_HOST_SCHN;
        r.payload.can.id.value = 0x6A5;
        r.payload.can.ctrl.value = 8u | (fd ? ZM_CAN_CTRL_FDF : 0u) | (brs ? ZM_CAN_CTRL_BRS : 0u);
        r.len = ZM_CanMessageSize(8);
        const uint64_t sent = dev->port(port).tx_frames;
        // The log is cleared so that only drops from this probe are inspected.
        dev->log.clear();
        EXPECT_EQ(dev->bulk_out(reinterpret_cast<const uint8_t*>(&r), ZM_HEADER_SIZE + r.len), ZM_HEADER_SIZE + r.len);
        world.set_now(world.now() + 1000);
        if (dev->port(port).tx_frames > sent) return "acked";
        for (auto& e : dev->log)
            if (e.kind == "drop") return e.text.find("destroyed") != std::string::npos ? "destroyed" : "unacknowledged";
        return "?";
    }
    // Adds a generator on the named bus and returns the id the world gives it. A mix that does not
    // parse fails the expectation.
    int add(const char* bus, unsigned n, unsigned d, const char* mix, unsigned fps) {
        TrafficConfig t;
        t.bus = bus;
        t.nbitrate = n;
        t.dbitrate = d;
        t.fps = fps;
        EXPECT_TRUE(parse_traffic_mix(mix, t.mix)) << mix;
        return world.add_traffic(t);
    }
};

} // namespace

TEST_F(Bus, GeneratorFramesReachOnlyControllersAtItsRates) {
    struct Case {
        uint16_t n, d;
        uint16_t mode;
        unsigned port;
        uint64_t expected;   // of 300 frames: 100 classic, 100 FD, 100 BRS
    };
    const std::vector<Case> cases = {
        {500, 2000, ZM_CAN_MODE_LISTEN_ONLY, 0, 300},
        {500, 1000, ZM_CAN_MODE_LISTEN_ONLY, 0, 200},      // BRS frames need the data rate too
        {250, 2000, ZM_CAN_MODE_LISTEN_ONLY, 0, 0},
        {500, 2000, ZM_CAN_MODE_CLASSIC, 0, 100},          // a classic controller takes classic frames only
        {500, 2000, ZM_CAN_MODE_LISTEN_ONLY, 2, 100},      // so does a classic-only port
        {500, 2000, ZM_CAN_MODE_LISTEN_ONLY, 3, 0},        // another bus
        {500, 2000, ZM_CAN_MODE_CONFIG, 0, 0},             // off
        {500, 2000, ZM_CAN_MODE_AUTOSET_PROBE, 0, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port) + " at " + std::to_string(c.n) + "/" + std::to_string(c.d) +
                     " mode " + std::to_string(c.mode));
        // Only one generator runs per case, and the port's received count is compared against the
        // count taken just before it.
        world.clear_traffic();
        open(c.port, c.mode, c.n, c.d);
        const uint64_t before = dev->port(c.port).rx_frames;
        add("X", 500, 2000, "classic,fd,brs", 1000);
        // At 1000 frames a second, 299999 µs covers sends at 0 through 299 ms: 300 frames, 100 of
        // each kind in the mix.
        world.set_now(world.now() + 299999);   // frames at 0, 1, ..., 299 ms
        EXPECT_EQ(dev->port(c.port).rx_frames - before, c.expected);
        // The port is closed after each case, so it cannot receive the next case's frames.
        open(c.port, ZM_CAN_MODE_CONFIG, c.n, c.d);
    }
    // After the last clear only one generator is left, and it has sent its 300 frames.
    EXPECT_EQ(world.traffic().begin()->second.sent, 300u);
}

TEST_F(Bus, AutosetProbeIsAcknowledgedOnlyByANodeAtItsRates) {
    struct Case {
        const char* name;
        const char* mix;        // generator on X at 500/2000; "" = none
        uint16_t n, d;          // the probing port's rates
        bool fd, brs;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"FD node, same rates", "brs", 500, 2000, true, true, "acked"},
        {"FD node, classic probe", "brs", 500, 2000, false, false, "acked"},
        {"FD node, other data rate", "brs", 500, 1000, true, true, "destroyed"},
        {"FD node, FD probe without BRS at another data rate", "fd", 500, 1000, true, false, "acked"},
        {"FD node, other nominal rate", "brs", 250, 2000, true, true, "destroyed"},
        {"classic node, FD probe", "classic", 500, 2000, true, true, "destroyed"},
        {"classic node, classic probe", "classic", 500, 2000, false, false, "acked"},
        {"nobody there", "", 500, 2000, false, false, "unacknowledged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.clear_traffic();
        // A generator with fps 0 sends nothing and only acknowledges at its rates.
        if (*c.mix) add("X", 500, 2000, c.mix, 0);   // silent: only acknowledges
        open(0, ZM_CAN_MODE_CONFIG, c.n, c.d);       // counters reset
        open(0, ZM_CAN_MODE_AUTOSET_PROBE, c.n, c.d);
        // An FD probe without BRS stays at the nominal rate, so a data-rate mismatch does not
        // matter. With BRS, the same mismatch destroys the frame.
        EXPECT_EQ(probe(0, c.fd, c.brs), c.outcome);
    }
}

TEST_F(Bus, ProbeFromAnotherAnalyzerPortNeedsAnActiveNodeNotAListener) {
    // A listen-only port at the right rate does not acknowledge.
    open(1, ZM_CAN_MODE_LISTEN_ONLY, 500, 2000);
    open(0, ZM_CAN_MODE_AUTOSET_PROBE, 500, 2000);
    EXPECT_EQ(probe(0, false, false), "unacknowledged");
    open(1, ZM_CAN_MODE_NORMAL, 500, 2000);
    EXPECT_EQ(probe(0, false, false), "acked");
    // Port 1 counts the one probe that was acknowledged.
    EXPECT_EQ(dev->port(1).rx_frames, 1u);
    // And a probe port acknowledges others at its rates.
    open(1, ZM_CAN_MODE_AUTOSET_PROBE, 500, 2000);
    open(0, ZM_CAN_MODE_NORMAL, 500, 2000);
    EXPECT_EQ(probe(0, false, false), "acked");
}

TEST_F(Bus, WithBusTimeAFloodIsCutToWhatTheBusCarries) {
    world.set_timing(true);
    // With bus timing on, the bus limits delivery to what it can carry.
    open(0, ZM_CAN_MODE_LISTEN_ONLY, 500, 500);
    // 100000 frames a second for one second is far more than the roughly 3900 classic 8-byte
    // frames that fit at 500 kbit/s.
    add("X", 500, 500, "classic", 100000);
    world.set_now(world.now() + 1000000);
    // A classic 8-byte frame takes about 0.26 ms at 500 kbit/s: at most ~3900 a second.
    const uint64_t got = dev->port(0).rx_frames;
    EXPECT_GT(got, 3000u);
    EXPECT_LT(got, 4200u);
    // Timing off, the same rate is delivered in full: the implausible flood.
    world.set_timing(false);
    world.clear_traffic();
    add("X", 500, 500, "classic", 100000);
    const uint64_t before = dev->port(0).rx_frames;
    // 100 ms at 100000 frames a second is 10000 frames, and with timing off all of them arrive.
    world.set_now(world.now() + 100000);
    EXPECT_GE(dev->port(0).rx_frames - before, 10000u);
}

TEST(TrafficConfig, FileAndControlCommands) {
    SimConfig cfg;
    std::string error;
    ASSERT_TRUE(parse_config(R"({"devices": [], "traffic": [
        {"bus": "X", "nbitrate": 250, "dbitrate": 1000, "mix": "classic,brs", "fps": 200,
         "id_min": 0x100, "id_max": 0x10F}]})", cfg, error)) << error;
    ASSERT_EQ(cfg.traffic.size(), 1u);
    EXPECT_EQ(cfg.traffic[0].bus, "X");
    EXPECT_EQ(cfg.traffic[0].nbitrate, 250u);
    EXPECT_EQ(cfg.traffic[0].dbitrate, 1000u);
    // The mix words are stored by their initials: "classic,brs" becomes "cb".
    EXPECT_EQ(cfg.traffic[0].mix, "cb");
    EXPECT_EQ(cfg.traffic[0].fps, 200u);
    EXPECT_EQ(cfg.traffic[0].id_max, 0x10Fu);
    // Rejected: a generator with no bus, an unknown mix word, and a nominal rate of 0.
    for (const char* bad : {R"({"devices": [], "traffic": [{"nbitrate": 250}]})",
                            R"({"devices": [], "traffic": [{"bus": "X", "mix": "loud"}]})",
                            R"({"devices": [], "traffic": [{"bus": "X", "nbitrate": 0}]})"}) {
        SimConfig c;
        EXPECT_FALSE(parse_config(bad, c, error)) << bad;
    }

    World w;
    // Each added generator gets the next id, starting at 1, and the reply carries it after "OK". A
    // rate written as 500/2000 gives nominal and data rate.
    EXPECT_EQ(run_control(w, "traffic add X 500/2000 100 classic,brs ids=0x100-0x1FF"), "OK\n1\n");
    EXPECT_EQ(run_control(w, "traffic add X 200 10 fd"), "OK\n2\n");
    std::string list = run_control(w, "traffic list");
    EXPECT_NE(list.find("{\"id\":1,\"bus\":\"X\",\"nbitrate\":500,\"dbitrate\":2000,\"fps\":100,\"mix\":\"cb\","
                        "\"fd_capable\":true"),
              std::string::npos)
        << list;
    EXPECT_EQ(run_control(w, "traffic remove 1"), "OK\n");
    // rfind(prefix, 0) == 0 checks that the reply starts with the error text. Removing the same id
    // a second time fails.
    EXPECT_EQ(run_control(w, "traffic remove 1").rfind("ERROR: no generator 1", 0), 0u);
    EXPECT_EQ(run_control(w, "traffic add X 500 10 purple").rfind("ERROR: bad traffic word", 0), 0u);
    EXPECT_EQ(run_control(w, "traffic add X 0 10").rfind("ERROR: bad nominal rate", 0), 0u);
    // "remove all" empties the world's generators.
    EXPECT_EQ(run_control(w, "traffic remove all"), "OK\n");
    EXPECT_EQ(w.traffic().size(), 0u);
}
