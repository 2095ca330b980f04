// Autoset against the simulated analyzer: generated buses at known rates,
// passive listening and active probing through the real libusb path.
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include "platform/process.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Evaluated during static initialisation, before any test body runs; SetUpTestSuite asserts it, so
// a false result fails the whole suite before the simulator is started.
const bool g_private_net = zm::platform::enter_private_network();
// Keeps the fake libusb-1.0 (linked for this suite) ahead of the system's.
const libusb_version* const g_fake_libusb = libusb_get_version();

// Port 0 of the FD analyzer listens on bus "X", where the generators run; a
// classic-only analyzer's port sits there too when a case needs one.
const char* kConfig = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "fd2", "pid": "0x5021", "serial": "30001", "uid": "5A4D00030001", "firmware": "2.6.0.0",
     "ports": [{"bus": "X"}, {"bus": "Y"}]}
  ]
})";

using Rate = std::pair<unsigned, unsigned>;

// One callback invocation: the candidate as a (nominal, data) pair, the termination passed with
// it, and the evidence count. The tests expect at least 3 for the accepted candidate and 0 for
// passive candidates at other nominal rates.
struct Probe {
    Rate rate;
    uint16_t termination;
    int32_t evidence;
};

// User data for record. With stop_after at -1 the callback never asks the search to stop.
struct Recorder {
    std::vector<Probe> probes;
    int stop_after = -1;   // stop when this many probes were seen
};

// Returns nonzero once the recorded count reaches stop_after, which ends the search. With
// stop_after 1 the first call pushes one probe, size 1 >= 1, and returns 1; the tests then see
// ZM_ERROR_INITIALIZE and exactly one probe. With -1 the first operand is false, so it always
// returns 0.
int32_t record(const ZM_BitrateTypeDef* b, uint16_t termination, int32_t evidence, void* user) {
    auto* r = static_cast<Recorder*>(user);
    r->probes.push_back({{b->nbitrate, b->dbitrate}, termination, evidence});
    return r->stop_after >= 0 && static_cast<int>(r->probes.size()) >= r->stop_after;
}

// The 32 candidates in the order the passive search is expected to report them: FD pairs first,
// then equal pairs for classic-only rates. Each PassiveCase count is a position in this list plus
// one, so reordering the list changes every expected count.
const std::vector<Rate> kPassiveOrder = {
    {500, 2000}, {500, 1000}, {500, 4000}, {500, 5000}, {500, 8000}, {250, 1000}, {250, 500},
    {250, 2000}, {125, 500},  {125, 1000}, {125, 2000}, {100, 500},  {100, 1000}, {100, 2000},
    {1000, 4000}, {1000, 2000}, {1000, 5000}, {1000, 8000}, {1000, 1000}, {500, 500}, {250, 250},
    {200, 200}, {125, 125},  {100, 100},  {50, 50},    {25, 25},    {20, 20},    {13, 13},
    {10, 10},   {5, 5},      {2, 2},      {1, 1}};

// One simulator process and one library initialisation serve every test in the suite. Each test
// starts from a bus with no generated traffic.
class Autoset : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(g_private_net);
        std::string error;
        // The simulator starts before ZM_Init and is stopped only after ZM_UnInit, so the library
        // is initialised and uninitialised while the simulator is running.
        ASSERT_TRUE(sim().start(ZMSIM_PATH, kConfig, &error)) << error;
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
    }
    static void TearDownTestSuite() {
        ZM_UnInit();
        sim().stop();
    }
    static zm::sim::SimProcess& sim() {
        // A function-local static, built on first call and shared by the static suite hooks and
        // the per-test helpers.
        static zm::sim::SimProcess s;
        return s;
    }
    // Clears generators that a previous test left running, so they cannot feed this test's probes.
    void SetUp() override { ctl("traffic remove all"); }

    void ctl(const std::string& cmd) {
        std::string reply = sim().ctl(cmd);
        // rfind with position 0 matches only a prefix, so the reply must begin with "OK".
        ASSERT_EQ(reply.rfind("OK", 0), 0u) << cmd << ": " << reply;
    }
    ZM_ChannelInfoTypeDef channel(unsigned port = 0) {
        // Enumerates at most 32 channels and picks the one whose serial begins with the configured
        // "30001" and whose port matches. On a miss it records a non-fatal failure and returns a
        // zeroed entry.
        std::vector<ZM_ChannelInfoTypeDef> infos(32);
        int32_t n = 32;
        EXPECT_EQ(ZM_Enumerate(infos.data(), &n), ZM_ERROR_OK);
        for (int32_t i = 0; i < n; ++i)
            if (std::strncmp(infos[i].sn, "30001", 5) == 0 && infos[i].port == port) return infos[i];
        ADD_FAILURE() << "no channel 30001/" << port << " among " << n;
        return ZM_ChannelInfoTypeDef{};
    }
    // Short observation windows keep the 32-probe searches quick.
    static ZM_AutosetConfigTypeDef passive_config(uint16_t ms = 80) {
        // Zero-initialised, so mode stays 0, the passive search. Version 1 is the only version
        // ConfigurationChecks sees accepted.
        ZM_AutosetConfigTypeDef c{};
        c.version = 1;
        c.passive_time_ms = ms;
        return c;
    }
    static ZM_AutosetConfigTypeDef active_config() {
        // mode 1 selects active probing. The probe frame itself stays zeroed unless a test fills
        // it in.
        ZM_AutosetConfigTypeDef c{};
        c.version = 1;
        c.mode = 1;
        c.probe_timeout_ms = 30;
        return c;
    }
};

// probes equals the position of the accepted candidate in kPassiveOrder plus one, or all 32 when
// nothing is accepted. For example, 250/1000 is the sixth entry, so its count is 6. Classic 200
// stops at the 22nd entry, {200, 200}, yet the result reports a 2000 data rate.
struct PassiveCase {
    const char* name;
    std::vector<std::string> traffic;   // "traffic add X ..." tails
    ZM_StatusTypeDef status;
    Rate result;
    size_t probes;                      // callbacks seen (candidate order is kPassiveOrder)
};

TEST_F(Autoset, PassiveFindsGeneratedBuses) {
    const std::vector<PassiveCase> cases = {
        {"FD with BRS at the first pair", {"500/2000 400 brs"}, ZM_ERROR_OK, {500, 2000}, 1},
        {"FD with BRS at a later pair", {"250/1000 400 brs"}, ZM_ERROR_OK, {250, 1000}, 6},
        {"FD without BRS", {"500/2000 400 fd"}, ZM_ERROR_OK, {500, 2000}, 5},
        {"classic inside the FD table", {"250 400 classic"}, ZM_ERROR_OK, {250, 2000}, 8},
        {"classic 200", {"200 400 classic"}, ZM_ERROR_OK, {200, 2000}, 22},
        {"classic 50", {"50 300 classic"}, ZM_ERROR_OK, {50, 2000}, 25},
        {"classic 20", {"20 200 classic"}, ZM_ERROR_OK, {20, 2000}, 27},
        {"mixed classic and BRS", {"500/2000 400 classic,brs"}, ZM_ERROR_OK, {500, 2000}, 1},
        {"empty bus", {}, ZM_ERROR_INITIALIZE, {0, 0}, kPassiveOrder.size()},
        // Timing off: more frames than a 500 kbit/s bus can carry.
        {"implausible flood", {"500 60000 classic"}, ZM_ERROR_INITIALIZE, {0, 0}, kPassiveOrder.size()},
    };
    const ZM_ChannelInfoTypeDef info = channel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per TEST, so each case must clear the previous case's generators itself.
        ctl("traffic remove all");
        for (const auto& t : c.traffic) ctl("traffic add X " + t);
        Recorder rec;
        ZM_BitrateTypeDef rate{};
        uint16_t termination = 0;
        ZM_AutosetConfigTypeDef cfg = passive_config();
        ASSERT_EQ(ZM_AutosetEx(&info, &rate, &termination, &cfg, record, &rec), c.status);
        if (c.status == ZM_ERROR_OK) {
            EXPECT_EQ(Rate(rate.nbitrate, rate.dbitrate), c.result);
            // On success the test also requires sample positions of 80 in both phases and
            // ZM_TERMINATION_120.
            EXPECT_EQ(rate.nsamplepos, 80);
            EXPECT_EQ(rate.dsamplepos, 80);
            EXPECT_EQ(termination, ZM_TERMINATION_120);
        }
        // Every callback in a passive search must name the next kPassiveOrder entry, with
        // termination 120 each time.
        ASSERT_EQ(rec.probes.size(), c.probes);
        for (size_t i = 0; i < rec.probes.size(); ++i) {
            EXPECT_EQ(rec.probes[i].rate, kPassiveOrder[i]) << "probe " << i;
            EXPECT_EQ(rec.probes[i].termination, ZM_TERMINATION_120);
        }
        // Evidence: the probe at the bus's own rate saw frames; others saw none.
        if (c.status == ZM_ERROR_OK) {
            EXPECT_GE(rec.probes.back().evidence, 3);
            for (size_t i = 0; i + 1 < rec.probes.size(); ++i) {
                // Probes at the accepted nominal rate are exempt because the bus can show frames
                // there before the search settles. Classic 250 passes {250, 1000} and {250, 500}
                // before ending at {250, 2000}.
                if (rec.probes[i].rate.first != c.result.first) {
                    EXPECT_EQ(rec.probes[i].evidence, 0) << "probe " << i;
                }
            }
        }
        if (std::string(c.name) == "implausible flood") {
            // The bound evaluates to 2 * 80 * 500 / 50 + 50 = 1650. probes[1] is {500, 1000}, so
            // the flood was observed at 500 kbit/s and still rejected.
            EXPECT_GT(rec.probes[1].evidence, 2 * 80 * 500 / 50 + 50) << "the flood reached the 500 kbit/s probes";
        }
    }
}

TEST_F(Autoset, CallbackStopsAfterOneProbe) {
    // The first passive candidate is 500/2000, so stopping after one probe ends the search before
    // any 250 candidate is reached.
    ctl("traffic add X 250 400 classic");
    const ZM_ChannelInfoTypeDef info = channel();
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode ? "active" : "passive");
        Recorder rec;
        rec.stop_after = 1;
        ZM_AutosetConfigTypeDef cfg = mode ? active_config() : passive_config();
        ZM_BitrateTypeDef rate{};
        // A stop requested by the callback returns the same status as a search with no result. A
        // null termination pointer is accepted.
        EXPECT_EQ(ZM_AutosetEx(&info, &rate, nullptr, &cfg, record, &rec), ZM_ERROR_INITIALIZE);
        EXPECT_EQ(rec.probes.size(), 1u);
    }
}

TEST_F(Autoset, ActiveFindsAcknowledgingNodes) {
    struct Case {
        const char* name;
        const char* traffic;
        ZM_StatusTypeDef status;
        Rate result;
    };
    // Only the last probe is checked per case: it must be at the result's nominal rate and have
    // evidence of at least 3.
    const std::vector<Case> cases = {
        {"FD node at 250/1000", "250/1000 50 brs", ZM_ERROR_OK, {250, 1000}},
        // Classic-only nodes destroy FD probes: found by the classic probe.
        {"classic node at 500", "500 50 classic", ZM_ERROR_OK, {500, 2000}},
        {"classic node at 200", "200 50 classic", ZM_ERROR_OK, {200, 2000}},
        {"FD node at 1000/4000", "1000/4000 50 brs", ZM_ERROR_OK, {1000, 4000}},
    };
    const ZM_ChannelInfoTypeDef info = channel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctl("traffic remove all");
        ctl(std::string("traffic add X ") + c.traffic);
        Recorder rec;
        ZM_AutosetConfigTypeDef cfg = active_config();
        ZM_BitrateTypeDef rate{};
        uint16_t termination = 0;
        ASSERT_EQ(ZM_AutosetEx(&info, &rate, &termination, &cfg, record, &rec), c.status);
        EXPECT_EQ(Rate(rate.nbitrate, rate.dbitrate), c.result);
        EXPECT_EQ(termination, ZM_TERMINATION_120);
        ASSERT_FALSE(rec.probes.empty());
        EXPECT_EQ(rec.probes.back().rate.first, c.result.first);
        EXPECT_GE(rec.probes.back().evidence, 3);
    }
}

// With no traffic nothing acknowledges, so the active search runs through all 19 candidates, and
// every probe reports evidence 0.
TEST_F(Autoset, ActiveLoneNodeTriesEveryRate) {
    const ZM_ChannelInfoTypeDef info = channel();
    Recorder rec;
    ZM_AutosetConfigTypeDef cfg = active_config();
    ZM_BitrateTypeDef rate{};
    ASSERT_EQ(ZM_AutosetEx(&info, &rate, nullptr, &cfg, record, &rec), ZM_ERROR_INITIALIZE);
    // Each FD-table rate gets an FD probe and a classic one, the others one.
    const std::vector<Rate> expected = {
        {500, 2000}, {500, 2000}, {250, 1000}, {250, 2000}, {125, 500}, {125, 2000}, {100, 500}, {100, 2000},
        {1000, 4000}, {1000, 2000}, {200, 2000}, {50, 2000}, {25, 2000}, {20, 2000}, {13, 2000}, {10, 2000},
        {5, 2000}, {2, 2000}, {1, 2000}};
    // The list differs from kPassiveOrder in three ways. Each nominal rate appears with one data
    // rate. FD-table rates appear twice: the FD probe, then the classic probe reported with data
    // rate 2000. Equal pairs such as {500, 500} are absent.
    ASSERT_EQ(rec.probes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rec.probes[i].rate, expected[i]) << "probe " << i;
        EXPECT_EQ(rec.probes[i].evidence, 0) << "probe " << i;
    }
}

TEST_F(Autoset, HeldChannelEndsTheSearch) {
    ctl("traffic add X 500/2000 400 brs");
    const ZM_ChannelInfoTypeDef info = channel();
    ZM_ChannelHandle h = nullptr;
    ZM_BitrateTypeDef br{};
    br.nbitrate = 500;
    br.dbitrate = 2000;
    // Holding port 0 open in listen-only mode makes both search modes fail with ZM_ERROR_HWINUSE
    // before any candidate reaches the callback.
    ASSERT_EQ(ZM_OpenEx(&h, &info, ZM_CAN_MODE_LISTEN_ONLY, ZM_TERMINATION_120, &br, nullptr, 0), ZM_ERROR_OK);
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode ? "active" : "passive");
        Recorder rec;
        ZM_AutosetConfigTypeDef cfg = mode ? active_config() : passive_config();
        ZM_BitrateTypeDef rate{};
        EXPECT_EQ(ZM_AutosetEx(&info, &rate, nullptr, &cfg, record, &rec), ZM_ERROR_HWINUSE);
        EXPECT_TRUE(rec.probes.empty());
    }
    ZM_Close(h);
    // Released, the same search succeeds.
    ZM_AutosetConfigTypeDef cfg = passive_config();
    ZM_BitrateTypeDef rate{};
    // After ZM_Close the same passive search succeeds, and a null callback with null user data is
    // accepted.
    EXPECT_EQ(ZM_AutosetEx(&info, &rate, nullptr, &cfg, nullptr, nullptr), ZM_ERROR_OK);
    EXPECT_EQ(Rate(rate.nbitrate, rate.dbitrate), Rate(500, 2000));
}

TEST_F(Autoset, ConfigurationChecks) {
    const ZM_ChannelInfoTypeDef info = channel();
    ZM_BitrateTypeDef rate{};
    ZM_AutosetConfigTypeDef bad_version = passive_config();
    bad_version.version = 2;
    ZM_AutosetConfigTypeDef bad_mode = passive_config();
    bad_mode.mode = 2;
    // Version 2 and mode 2 are rejected. So is a null channel info, even when every optional
    // argument is null.
    EXPECT_EQ(ZM_AutosetEx(&info, &rate, nullptr, &bad_version, nullptr, nullptr), ZM_ERROR_ILLPARAMVAL);
    EXPECT_EQ(ZM_AutosetEx(&info, &rate, nullptr, &bad_mode, nullptr, nullptr), ZM_ERROR_ILLPARAMVAL);
    EXPECT_EQ(ZM_AutosetEx(nullptr, &rate, nullptr, nullptr, nullptr, nullptr), ZM_ERROR_ILLPARAMVAL);
    // No configuration: defaults (passive, 350 ms windows) find a BRS bus.
    ctl("traffic add X 500/2000 100 brs");
    Recorder rec;
    uint16_t termination = 0;
    // ZM_Autoset takes no configuration. Since 500/2000 is the first passive candidate, one probe
    // is enough.
    ASSERT_EQ(ZM_Autoset(&info, &rate, &termination, record, &rec), ZM_ERROR_OK);
    EXPECT_EQ(Rate(rate.nbitrate, rate.dbitrate), Rate(500, 2000));
    EXPECT_EQ(rec.probes.size(), 1u);
}

TEST_F(Autoset, ActiveProbeFramesOnTheBus) {
    // The probe as configured: 29-bit identifier, 12 data bytes; classic
    // candidates cut it to 8 bytes and clear FD, FD candidates set FDF+BRS.
    ctl("traffic add X 500 50 classic");
    // Clears the device's logs so that only frames from this search are parsed below.
    ctl("log-clear fd2");
    const ZM_ChannelInfoTypeDef info = channel();
    ZM_AutosetConfigTypeDef cfg = active_config();
    cfg.probe.id.value = ZM_CanIdEncode(0x1234567, 1);
    // RTR and a length code of 9 are requested. The log checks show RTR cleared on every frame, FD
    // frames keeping 9, and classic frames cut to 8.
    cfg.probe.ctrl.value = ZM_CAN_CTRL_IDE | ZM_CAN_CTRL_RTR | 9;
    for (int i = 0; i < 12; ++i) cfg.probe.payload[i] = static_cast<uint8_t>(0xA0 + i);
    ZM_BitrateTypeDef rate{};
    ASSERT_EQ(ZM_AutosetEx(&info, &rate, nullptr, &cfg, nullptr, nullptr), ZM_ERROR_OK);
    EXPECT_EQ(Rate(rate.nbitrate, rate.dbitrate), Rate(500, 2000));
    std::string log = sim().ctl("log fd2 ctrl");
    // Every probe channel opened in mode 16.
    EXPECT_NE(log.find("\"request\":192,\"value\":16"), std::string::npos) << log.substr(0, 2000);
    // The frames written: identifier and payload as configured, RTR cleared.
    std::string out = sim().ctl("log fd2 out");
    int classic = 0, fd = 0;
    // Walks each "record":" key. at + 10 skips that 10-character key, and 64 hex digits cover the
    // first 32 bytes of a record.
    for (size_t at = out.find("\"record\":\""); at != std::string::npos; at = out.find("\"record\":\"", at + 1)) {
        std::string hex = out.substr(at + 10, 64);
        auto word = [&](size_t off) {
            // word(off) reads the 4 bytes at byte offset off. The hex text is in byte order, so
            // the bswap yields the little-endian value: identifier at byte 8, control at byte 12,
            // payload from byte 16 (hex offset 32).
            return static_cast<uint32_t>(std::stoul(hex.substr(off * 2, 8), nullptr, 16));
        };
        auto le = [](uint32_t be) { return __builtin_bswap32(be); };
        const uint32_t id = le(word(8)), ctrl = le(word(12));
        EXPECT_EQ(id, ZM_CanIdEncode(0x1234567, 1));
        EXPECT_TRUE(ctrl & ZM_CAN_CTRL_IDE);
        EXPECT_FALSE(ctrl & ZM_CAN_CTRL_RTR);
        EXPECT_EQ(hex.substr(32, 16), "a0a1a2a3a4a5a6a7");
        if (ctrl & ZM_CAN_CTRL_FDF) {
            ++fd;
            EXPECT_TRUE(ctrl & ZM_CAN_CTRL_BRS);
            EXPECT_EQ(ctrl & 0xF, 9u);
        } else {
            ++classic;
            EXPECT_FALSE(ctrl & ZM_CAN_CTRL_BRS);
            EXPECT_EQ(ctrl & 0xF, 8u);
        }
    }
    // 500/2000 FD: two destroyed; classic: three acknowledged; then the FD
    // probes of each data rate, two attempts each.
    EXPECT_EQ(classic, 3);
    // 2 + 5 * 2 = 12 FD frames, against 3 classic ones.
    EXPECT_EQ(fd, 2 + 5 * 2);
}

} // namespace
