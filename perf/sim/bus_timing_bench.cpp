// Bus timing of the simulated analyzer's own engines, read from the device
// timestamps of the received frames (simulated bus time, so the figures do not
// follow the host's load):
//
//  tasks  64 transmit tasks on a 1 Mbit/s port, staggered to load the bus to
//         about 70 %; a second port on the bus receives. Period error of each
//         task (|interval - cycle|) p50/p99/max, and the bus load the frames
//         achieved against the sum of the tasks' frame times over their cycles.
//  route  A second device floods bus R1 back to back from the host; a route
//         forwards every frame from its port on R1 to its port on R2 (same
//         rate), where a third port receives. Forwarded/offered and the added
//         latency (R2 timestamp - R1 timestamp, same device clock) in frame
//         times.
//
// The frame time is the simulator's bit model for an 8-byte classic frame,
// cross-checked against the closest spacing seen on the loaded bus.
//
//   perf_sim_timing [--runs=N] [--seconds=S] [--frames=N] [--only=tasks|route] [--unstaggered]
#include "commands/bus/zmcli_route.h"
#include "commands/bus/zmcli_txtask.h"
#include "platform/clock.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const char* kConfig = R"({"timing": true, "socketcand": {"port": 0}, "devices": [
  {"name": "tx", "pid": "0x5021", "serial": "20001", "uid": "5A4D0000C001", "firmware": "2.6.0.0",
   "ports": [{"bus": "T"}, {"bus": "T"}]},
  {"name": "src", "pid": "0x5021", "serial": "20002", "uid": "5A4D0000C002", "firmware": "2.6.0.0",
   "ports": [{"bus": "R1"}, {"bus": "X"}]},
  {"name": "rt", "pid": "0x5041", "serial": "20003", "uid": "5A4D0000C003", "firmware": "2.6.0.0",
   "ports": [{"bus": "R1"}, {"bus": "R2"}, {"bus": "R2"}, {"bus": "Y"}]}]})";

zm::sim::SimProcess* g_sim = nullptr;

// The simulator's bit model of a classic data frame (stuffing as a fifth).
double frame_us(unsigned bytes, bool ext, unsigned kbit) {
    unsigned bits = (ext ? 67 : 47) + 8 * bytes;
    bits += bits / 5;
    return static_cast<double>(bits * 1000 / kbit + 1);
}

ZM_ChannelHandle open(const char* sn, int port, uint16_t mode) {
    ZM_ChannelInfoTypeDef infos[64];
    int32_t n = 64;
    if (ZM_Enumerate(infos, &n) != ZM_ERROR_OK) return nullptr;
    for (int i = 0; i < n; ++i) {
        if (std::strncmp(infos[i].sn, sn, 16) != 0 || infos[i].port != port) continue;
        ZM_BitrateTypeDef rate{};
        rate.nbitrate = 1000;
        rate.dbitrate = 1000;
        ZM_ChannelHandle h = nullptr;
        if (ZM_OpenEx(&h, &infos[i], mode, ZM_TERMINATION_OFF, &rate, nullptr, 0) != ZM_ERROR_OK) {
            if (h) ZM_Close(h);
            return nullptr;
        }
        return h;
    }
    return nullptr;
}

struct Rx {
    uint32_t id;
    uint32_t ts;
    uint32_t tag;   // payload bytes 0-3
};

// Drains whatever the channel has queued.
size_t drain(ZM_ChannelHandle h, std::vector<Rx>& out, int32_t timeout_ms) {
    static ZM_CanMessageTypeDef msgs[4096];
    static uint32_t ts[4096];
    int32_t n = 4096;
    ZM_ReadMultipleCanMessage(h, msgs, &n, timeout_ms, nullptr, ts);
    for (int32_t i = 0; i < n; ++i) {
        uint32_t tag;
        std::memcpy(&tag, msgs[i].payload, 4);
        out.push_back({ZM_CanIdDecode(msgs[i].id.value, (msgs[i].ctrl.value & ZM_CAN_CTRL_IDE) != 0), ts[i], tag});
    }
    return static_cast<size_t>(n > 0 ? n : 0);
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// ---------------------------------------------------------------- tasks

struct TaskSet {
    std::vector<uint16_t> cycle, delay;
};

// 12 x 5 ms, 16 x 10 ms, 18 x 20 ms, 18 x 50 ms; each group's delays spread
// evenly over its cycle, as a designer staggers a periodic set (or all 0:
// every task falls due at once at the common multiples of the cycles).
bool g_unstaggered = false;
TaskSet task_set() {
    TaskSet s;
    const struct { int n; uint16_t cycle; } groups[] = {{12, 5}, {16, 10}, {18, 20}, {18, 50}};
    for (const auto& g : groups)
        for (int k = 0; k < g.n; ++k) {
            s.cycle.push_back(g.cycle);
            s.delay.push_back(g_unstaggered ? 0 : static_cast<uint16_t>(k * g.cycle / g.n));
        }
    return s;
}

bool run_tasks(double seconds) {
    ZM_ChannelHandle tx = open("20001", 0, ZM_CAN_MODE_NORMAL | ZM_MODE_NO_TX_EVENTS);
    ZM_ChannelHandle rx = open("20001", 1, ZM_CAN_MODE_NORMAL | ZM_MODE_NO_TX_EVENTS);
    if (!tx || !rx) {
        std::fprintf(stderr, "tasks: open failed\n");
        return false;
    }
    const TaskSet set = task_set();
    const double ft = frame_us(8, false, 1000);
    double offered = 0;
    std::vector<ZM_TxTaskTypeDef> tasks(64);
    for (unsigned i = 0; i < 64; ++i) {
        ZMCLI_TxTaskSpec s;
        std::memset(&s, 0, sizeof s);
        s.type = ZMCLI_TASK_FIXED;
        s.id = 0x100 + i;
        s.cycle = set.cycle[i];
        s.delay = set.delay[i];
        s.rounds = ZMCLI_TASK_ROUNDS_UNLIMITED;
        s.length = 8;
        zmcli_build_can_task(&s, &tasks[i]);
        offered += ft / (set.cycle[i] * 1000.0);
    }
    std::vector<Rx> seen;
    seen.reserve(static_cast<size_t>(seconds * 6000) + 10000);
    if (ZM_SetTxTasks(tx, tasks.data(), 64) != ZM_ERROR_OK) {
        std::fprintf(stderr, "tasks: ZM_SetTxTasks failed\n");
        return false;
    }
    const int64_t end = zm::platform::monotonic_ms() + static_cast<int64_t>(seconds * 1000);
    while (zm::platform::monotonic_ms() < end) drain(rx, seen, 50);
    std::vector<ZM_TxTaskTypeDef> none(64);
    ZM_SetTxTasks(tx, none.data(), 64);
    while (drain(rx, seen, 200) > 0) {
    }
    ZM_Close(tx);
    ZM_Close(rx);
    if (seen.size() < 1000) {
        std::fprintf(stderr, "tasks: only %zu frames\n", seen.size());
        return false;
    }

    // Skip the first 100 ms of bus time: every task has started by then.
    const uint32_t t0 = seen.front().ts + 100000, t_end = seen.back().ts;
    std::map<uint32_t, std::vector<uint32_t>> by_task;
    size_t in_window = 0;
    double min_gap = 1e9;
    for (size_t i = 0; i < seen.size(); ++i) {
        const Rx& r = seen[i];
        if (i > 0) min_gap = std::min(min_gap, static_cast<double>(r.ts - seen[i - 1].ts));
        if (static_cast<int32_t>(r.ts - t0) < 0) continue;
        by_task[r.id].push_back(r.ts);
        in_window++;
    }
    std::vector<double> err;
    for (auto& [id, ts] : by_task) {
        const double cycle_us = set.cycle[id - 0x100] * 1000.0;
        for (size_t k = 1; k < ts.size(); ++k) err.push_back(std::abs(static_cast<double>(ts[k] - ts[k - 1]) - cycle_us));
    }
    const double window = static_cast<double>(t_end - t0);
    const double achieved = static_cast<double>(in_window) * ft / window;
    std::printf("tasks: 64 tasks, %zu frames in %.2f s of bus time; frame time %.0f us (closest spacing seen %.0f us)\n",
                in_window, window / 1e6, ft, min_gap);
    std::printf("tasks: period error p50 %.1f us, p99 %.1f us, max %.1f us (%zu intervals, %zu tasks seen)\n",
                pct(err, 0.5), pct(err, 0.99), pct(err, 1.0), err.size(), by_task.size());
    std::printf("tasks: bus load achieved %.4f, offered (sum of frame time / cycle) %.4f, ratio %.4f\n", achieved,
                offered, achieved / offered);
    return true;
}

// ---------------------------------------------------------------- route

bool run_route(int frames) {
    ZM_ChannelHandle src = open("20002", 0, ZM_CAN_MODE_NORMAL | ZM_MODE_NO_TX_EVENTS);
    ZM_ChannelHandle from = open("20003", 0, ZM_CAN_MODE_NORMAL | ZM_MODE_NO_TX_EVENTS);
    ZM_ChannelHandle to = open("20003", 1, ZM_CAN_MODE_NORMAL | ZM_MODE_NO_TX_EVENTS);
    ZM_ChannelHandle tap = open("20003", 2, ZM_CAN_MODE_NORMAL | ZM_MODE_NO_TX_EVENTS);
    if (!src || !from || !to || !tap) {
        std::fprintf(stderr, "route: open failed\n");
        return false;
    }
    std::vector<ZM_MessageRouteTypeDef> table(ZM_MAX_ROUTES);
    zmcli_build_route(&table[0], ZMCLI_ROUTE_UNICAST, 0, 1, -1, -1);
    if (ZM_SetMsgRoutes(from, table.data(), ZM_MAX_ROUTES) != ZM_ERROR_OK) {
        std::fprintf(stderr, "route: ZM_SetMsgRoutes failed\n");
        return false;
    }
    std::vector<Rx> a, b;
    a.reserve(static_cast<size_t>(frames) + 16);
    b.reserve(static_cast<size_t>(frames) + 16);
    std::vector<ZM_CanMessageTypeDef> out(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        out[i].id.value = ZM_CanIdEncode(0x321, false);
        out[i].ctrl.tx.DLC = 8;
        uint32_t tag = static_cast<uint32_t>(i);
        std::memcpy(out[i].payload, &tag, 4);
    }
    int done = 0;
    while (done < frames) {
        int32_t n = frames - done;
        ZM_StatusTypeDef st = ZM_WriteMultipleCanMessage(src, out.data() + done, &n, 0, 0, nullptr);
        done += n;
        if (st == ZM_ERROR_QXMTFULL || n == 0) zm::platform::sleep_us(500);
        drain(from, a, 0);
        drain(tap, b, 0);
    }
    const int64_t deadline = zm::platform::monotonic_ms() + 60000;
    while ((a.size() < static_cast<size_t>(frames) || b.size() < a.size()) && zm::platform::monotonic_ms() < deadline) {
        drain(from, a, 20);
        drain(tap, b, 20);
    }
    ZM_SetMsgRoutes(from, std::vector<ZM_MessageRouteTypeDef>(ZM_MAX_ROUTES).data(), ZM_MAX_ROUTES);
    ZM_Close(src);
    ZM_Close(from);
    ZM_Close(to);
    ZM_Close(tap);

    const double ft = frame_us(8, false, 1000);
    std::map<uint32_t, uint32_t> at_a;
    for (const Rx& r : a) at_a[r.tag] = r.ts;
    std::vector<double> lat;
    for (const Rx& r : b) {
        auto it = at_a.find(r.tag);
        if (it != at_a.end()) lat.push_back(static_cast<double>(r.ts - it->second));
    }
    double min_gap = 1e9;
    for (size_t i = 1; i < a.size(); ++i) min_gap = std::min(min_gap, static_cast<double>(a[i].ts - a[i - 1].ts));
    const double span = a.size() > 1 ? static_cast<double>(a.back().ts - a.front().ts) : 0;
    const double load = span > 0 ? static_cast<double>(a.size() - 1) * ft / span : 0;
    std::printf("route: offered %zu on R1 (of %d written; R1 load %.4f, closest spacing %.0f us), forwarded %zu on R2: "
                "forwarded/offered %.4f\n",
                a.size(), frames, load, min_gap, b.size(), a.empty() ? 0.0 : static_cast<double>(b.size()) / a.size());
    std::printf("route: added latency p50 %.1f us, p99 %.1f us, max %.1f us = p50 %.3f, p99 %.3f, max %.3f frame times "
                "(frame %.0f us)\n",
                pct(lat, 0.5), pct(lat, 0.99), pct(lat, 1.0), pct(lat, 0.5) / ft, pct(lat, 0.99) / ft,
                pct(lat, 1.0) / ft, ft);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 3, frames = 20000;
    double seconds = 3;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--runs=", 0) == 0) runs = std::atoi(a.c_str() + 7);
        else if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
        else if (a.rfind("--frames=", 0) == 0) frames = std::atoi(a.c_str() + 9);
        else if (a.rfind("--only=", 0) == 0) only = a.substr(7);
        else if (a == "--unstaggered") g_unstaggered = true;
        else {
            std::fprintf(stderr, "usage: %s [--runs=N] [--seconds=S] [--frames=N] [--only=tasks|route] [--unstaggered]\n", argv[0]);
            return 2;
        }
    }
    zm::sim::SimProcess sim;
    std::string error;
    if (!sim.start(ZMSIM_PATH, kConfig, &error)) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
        return 1;
    }
    g_sim = &sim;
    for (const char* d : {"tx", "src", "rt"}) sim.ctl(std::string("logging ") + d + " off");
    ZM_Init();
    bool ok = true;
    for (int r = 0; r < runs; ++r) {
        std::printf("-- run %d\n", r + 1);
        if (only.empty() || only == "tasks") ok = run_tasks(seconds) && ok;
        if (only.empty() || only == "route") ok = run_route(frames) && ok;
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
