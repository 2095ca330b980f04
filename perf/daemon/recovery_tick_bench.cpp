// The daemon's recovery tick with nothing lost, against the pass it replaced:
// a status read of every open slot on every tick. Four CAN slots on two
// simulated analyzers (through the fake libusb and the simulator process,
// as the daemon's tests run). The tick runs after every command and about
// every 250 ms when idle, under the command lock, so its cost is added to
// the next command's wait.
#include "daemon/core/zmcli_daemon_slots.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/process.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

const bool g_private_net = zm::platform::enter_private_network();

const char* kBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "a", "pid": "0x5021", "serial": "10356", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]},
    {"name": "b", "pid": "0x5021", "serial": "10357", "uid": "5A4D00000002",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]}
  ]
})";

zm::sim::SimProcess g_sim;
int g_slots = 0;

bool setup() {
    if (g_slots)
        return true;
    std::string err;
    if (!g_private_net || !g_sim.start(ZMSIM_PATH, kBench, &err)) {
        std::fprintf(stderr, "simulator: %s\n", err.c_str());
        return false;
    }
    g_sim.ctl("logging a off");
    g_sim.ctl("logging b off");
    if (ZM_Init() != ZM_ERROR_OK || zmcli_rx_broker_init() != 0)
        return false;
    daemon_slots_reset();
    for (const char* sel : {"10356/0", "10356/1", "10357/0", "10357/1"})
        g_slots += daemon_open_channel_spec(sel, ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120) >= 0;
    return g_slots == 4;
}

// What every tick did before: one status read per open slot.
void BM_StatusReadOfEverySlot(benchmark::State& state) {
    if (!setup()) {
        state.SkipWithError("no simulator");
        return;
    }
    DaemonSlot* slots = daemon_slots();
    ZM_CanStatusInfoTypeDef info{};
    for (auto _ : state)
        for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
            if (slots[i].open)
                benchmark::DoNotOptimize(ZM_GetCanStatus(slots[i].handle, &info));
    state.counters["slots"] = g_slots;
}

// The tick now: each slot's status at most once a second, nothing else when
// nothing is lost. Timed over whole seconds so the reads it does make count.
void BM_RecoveryTickNothingLost(benchmark::State& state) {
    if (!setup()) {
        state.SkipWithError("no simulator");
        return;
    }
    for (auto _ : state)
        zmcli_daemon_recovery_tick();
    state.counters["slots"] = g_slots;
    state.counters["lost"] = daemon_lost_slot_count();
}

} // namespace

BENCHMARK(BM_StatusReadOfEverySlot)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecoveryTickNothingLost)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    daemon_close_all_slots();
    zmcli_rx_broker_shutdown();
    ZM_UnInit();
    g_sim.stop();
    benchmark::Shutdown();
    return 0;
}
