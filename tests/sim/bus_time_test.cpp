// Bus time does not depend on how often the simulator's owner moves the
// clock: task frames, forwarded frames and their receive timestamps come out
// the same whether the clock moves in microseconds or in one late jump (a
// loaded host waking the simulator late).
#include "commands/bus/zmcli_route.h"
#include "commands/bus/zmcli_txtask.h"
#include "sim/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

using namespace zm::sim;

namespace {

constexpr uint8_t kOut = 0x40;
constexpr int64_t kFrameUs = 134;   // 8-byte classic frame at 1 Mbit/s in the bit model
constexpr int kFlood = 40;

struct Rx {
    unsigned port;
    uint32_t ts;
    uint32_t id;
    uint8_t tag;
    bool operator==(const Rx& o) const {
        return std::tie(port, ts, id, tag) == std::tie(o.port, o.ts, o.id, o.tag);
    }
};

DeviceConfig device(const char* name, uint16_t pid, std::vector<std::string> buses) {
    DeviceConfig c;
    c.name = name;
    c.pid = pid;
    c.serial = name;
    c.uid = name;
    for (auto& b : buses) c.ports.push_back(PortConfig{0, b});
    return c;
}

void up(Device& d) {
    for (unsigned p = 0; p < d.port_count(); ++p) {
        ZM_BitrateTypeDef b{};
        b.nbitrate = 1000;
        b.dbitrate = 1000;
        ASSERT_EQ(d.control(kOut, 0xC2, 0, static_cast<uint16_t>(p), reinterpret_cast<uint8_t*>(&b), 12), 12);
        ASSERT_EQ(d.control(kOut, 0xC0, ZM_CAN_MODE_NORMAL, static_cast<uint16_t>(p), nullptr, 0), 0);
    }
}

// Three tasks on bus T (cycles 2, 3 and 5 ms, so they collide now and then)
// received by rt port 3; a host flood of 40 back-to-back frames on bus R1
// that rt forwards from port 0 to port 1 on R2, where rt port 2 receives.
// The clock moves from 0 to 60 ms in steps of step_us. Returns what rt
// received, in order.
std::vector<Rx> scenario(int64_t step_us) {
    World w(true);
    Device& tx = w.add_device(device("tx", 0x5021, {"T", ""}));
    Device& src = w.add_device(device("src", 0x5021, {"R1", ""}));
    Device& rt = w.add_device(device("rt", 0x5041, {"R1", "R2", "R2", "T"}));
    for (Device* d : {&tx, &src, &rt}) up(*d);

    ZM_MessageRouteTypeDef route;
    zmcli_build_route(&route, ZMCLI_ROUTE_UNICAST, 0, 1, -1, -1);
    EXPECT_EQ(rt.control(kOut, 0xCA, 0, 0, route.raw, 16), 16);
    const uint16_t cycles[] = {2, 3, 5}, delays[] = {0, 1, 0};
    for (unsigned i = 0; i < 3; ++i) {
        ZMCLI_TxTaskSpec s;
        std::memset(&s, 0, sizeof s);
        s.type = ZMCLI_TASK_FIXED;
        s.id = 0x100 + i;
        s.cycle = cycles[i];
        s.delay = delays[i];
        s.rounds = ZMCLI_TASK_ROUNDS_UNLIMITED;
        s.length = 8;
        ZM_TxTaskTypeDef t;
        zmcli_build_can_task(&s, &t);
        EXPECT_EQ(tx.control(kOut, 0xC9, static_cast<uint16_t>(i), 0, t.raw, 128), 128);
    }
    EXPECT_EQ(tx.control(kOut, 0xFE, 0x2222, 0, nullptr, 0), 0);   // commit: the tasks start together
    for (int k = 0; k < kFlood; ++k) {
        ZM_DataTypeDef r{};
        r.type = ZM_DATA_TYPE_CAN;
        r.schn = ZM_HOST_SCHN;
        r.payload.can.id.value = 0x321;
        r.payload.can.ctrl.value = 8;
        r.payload.can.payload[0] = static_cast<uint8_t>(k);
        r.len = ZM_CanMessageSize(8);
        EXPECT_EQ(src.bulk_out(reinterpret_cast<const uint8_t*>(&r), ZM_HEADER_SIZE + r.len), ZM_HEADER_SIZE + r.len);
    }

    std::vector<Rx> seen;
    std::vector<uint8_t> bytes(1 << 16);
    for (int64_t t = 0; t < 60000;) {
        t = std::min<int64_t>(t + step_us, 60000);
        w.set_now(t);
        const size_t n = rt.read_in(bytes.data(), bytes.size());
        for (size_t pos = 0; pos + ZM_HEADER_SIZE <= n;) {
            ZM_DataTypeDef r{};
            std::memcpy(&r, bytes.data() + pos, ZM_HEADER_SIZE);
            std::memcpy(&r, bytes.data() + pos, ZM_HEADER_SIZE + r.len);
            pos += ZM_HEADER_SIZE + r.len;
            seen.push_back({r.group * 16u + r.schn, r.timestamp, r.payload.can.id.value, r.payload.can.payload[0]});
        }
    }
    return seen;
}

} // namespace

TEST(BusTime, TimestampsDoNotDependOnHowTheClockMoves) {
    const std::vector<Rx> fine = scenario(10);
    ASSERT_GT(fine.size(), 2u * kFlood);
    for (int64_t step : {1000, 7000, 60000}) {
        SCOPED_TRACE(step);
        const std::vector<Rx> coarse = scenario(step);
        ASSERT_EQ(coarse.size(), fine.size());
        for (size_t i = 0; i < fine.size(); ++i) {
            // Frames that end within one clock step may be read in another
            // order across ports; each port's own sequence is exact.
            EXPECT_TRUE(coarse[i] == fine[i] || coarse[i].port != fine[i].port)
                << i << ": port " << coarse[i].port << " ts " << coarse[i].ts << ", expected port " << fine[i].port
                << " ts " << fine[i].ts;
        }
        std::map<unsigned, std::vector<uint32_t>> a, b;
        for (const Rx& r : fine) a[r.port].push_back(r.ts);
        for (const Rx& r : coarse) b[r.port].push_back(r.ts);
        EXPECT_EQ(a, b);
    }
}

TEST(BusTime, OneLateJumpKeepsTaskPeriodsAndRouteLatency) {
    const std::vector<Rx> seen = scenario(60000);
    std::map<uint8_t, uint32_t> on_r1;
    std::vector<uint32_t> r1;
    std::map<uint32_t, std::vector<uint32_t>> tasks;
    int forwarded = 0;
    for (const Rx& r : seen) {
        if (r.port == 0) {
            on_r1[r.tag] = r.ts;
            r1.push_back(r.ts);
        } else if (r.port == 2) {
            // Forwarded as the source frame ends: one frame time later.
            ASSERT_TRUE(on_r1.count(r.tag)) << "forwarded before it was received";
            EXPECT_EQ(r.ts - on_r1[r.tag], static_cast<uint32_t>(kFrameUs)) << "frame " << int(r.tag);
            forwarded++;
        } else if (r.port == 3) {
            tasks[r.id].push_back(r.ts);
        }
    }
    EXPECT_EQ(forwarded, kFlood);
    ASSERT_EQ(r1.size(), static_cast<size_t>(kFlood));
    for (size_t k = 1; k < r1.size(); ++k) EXPECT_EQ(r1[k] - r1[k - 1], static_cast<uint32_t>(kFrameUs)) << k;

    // Each task frame ends one frame time after it fell due, or up to two
    // more when the other tasks were on the bus first.
    const uint32_t cycles[] = {2000, 3000, 5000}, delays[] = {0, 1000, 0};
    ASSERT_EQ(tasks.size(), 3u);
    for (auto& [id, ts] : tasks) {
        const unsigned i = id - 0x100;
        // Every frame due up to 59 ms has ended by 60 ms; none due later has.
        EXPECT_GE(ts.size(), (59000 - delays[i]) / cycles[i] + 1) << "task " << i;
        EXPECT_LE(ts.size(), (59999 - delays[i]) / cycles[i] + 1) << "task " << i;
        for (size_t k = 0; k < ts.size(); ++k) {
            const int64_t due = delays[i] + static_cast<int64_t>(k) * cycles[i];
            EXPECT_GE(ts[k] - due, kFrameUs) << "task " << i << " frame " << k;
            EXPECT_LE(ts[k] - due, 3 * kFrameUs) << "task " << i << " frame " << k;
        }
    }
}
