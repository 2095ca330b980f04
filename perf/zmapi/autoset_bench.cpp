// Passive autoset wall time against the sum of the waits the search is made
// of (observation windows plus the minimum 50 ms settle per observation), on
// generated buses with bus time on; and what one open/close round adds per
// probe. Prints one line per bus; the ratio is the figure to watch.
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include "platform/clock.h"
#include "platform/process.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* kConfig = R"({"timing": true, "socketcand": {"port": 0}, "devices": [
  {"name": "fd2", "pid": "0x5021", "serial": "40001", "uid": "5A4D00040001", "firmware": "2.6.0.0",
   "ports": [{"bus": "X"}, {"bus": "Y"}]}]})";

struct Bus {
    const char* name;
    const char* traffic;
    // Observations of the search at default windows: (FD probes, classic
    // probes, classic verifications, FD verifications).
    int fd_probes, classic_probes, classic_verify, fd_verify;
};

int32_t count_probes(const ZM_BitrateTypeDef*, uint16_t, int32_t, void* user) {
    ++*static_cast<int*>(user);
    return 0;
}

} // namespace

int main() {
    if (!zm::platform::enter_private_network()) std::fprintf(stderr, "no private network namespace\n");
    zm::sim::SimProcess sim;
    std::string error;
    if (!sim.start(ZMSIM_PATH, kConfig, &error)) {
        std::fprintf(stderr, "zmsim: %s\n", error.c_str());
        return 1;
    }
    if (ZM_Init() != ZM_ERROR_OK) return 1;
    std::vector<ZM_ChannelInfoTypeDef> infos(32);
    int32_t n = 32;
    ZM_Enumerate(infos.data(), &n);
    ZM_ChannelInfoTypeDef info{};
    for (int32_t i = 0; i < n; ++i)
        if (std::strncmp(infos[i].sn, "40001", 5) == 0 && infos[i].port == 0) info = infos[i];

    // Open/close of one listen-only probe channel.
    constexpr int kRounds = 20;
    ZM_BitrateTypeDef br{};
    br.nbitrate = 500;
    br.dbitrate = 2000;
    int64_t t0 = zm::platform::monotonic_us();
    for (int i = 0; i < kRounds; ++i) {
        ZM_ChannelHandle h = nullptr;
        ZM_OpenEx(&h, &info, ZM_CAN_MODE_LISTEN_ONLY, ZM_TERMINATION_120, &br, nullptr, 0);
        if (h) ZM_Close(h);
    }
    const double open_close_ms = (zm::platform::monotonic_us() - t0) / 1000.0 / kRounds;
    std::printf("open+close per probe: %.1f ms (%.2f of a 400 ms FD probe's waits)\n", open_close_ms,
                open_close_ms / 400.0);

    // Generators slower than one frame per 50 ms let the settle end at its minimum.
    const Bus buses[] = {
        {"500/2000 FD+BRS", "traffic add X 500/2000 18 brs", 1, 0, 0, 0},
        {"250 classic", "traffic add X 250 18 classic", 8, 0, 1, 0},
        {"20 classic", "traffic add X 20 18 classic", 18, 9, 1, 0},
    };
    std::printf("| Bus | Probes | Wall | Sum of waits | Ratio |\n|---|---|---|---|---|\n");
    for (const Bus& b : buses) {
        sim.ctl("traffic remove all");
        sim.ctl(b.traffic);
        const int waits = b.fd_probes * (350 + 50) + b.classic_probes * (300 + 50) + b.classic_verify * (400 + 50) +
                          b.fd_verify * (500 + 50);
        int probes = 0;
        ZM_BitrateTypeDef rate{};
        int64_t start = zm::platform::monotonic_us();
        ZM_StatusTypeDef st = ZM_AutosetEx(&info, &rate, nullptr, nullptr, count_probes, &probes);
        double wall = (zm::platform::monotonic_us() - start) / 1000.0;
        std::printf("| %s | %d | %.0f ms | %d ms | %.3f |%s\n", b.name, probes, wall, waits, wall / waits,
                    st == ZM_ERROR_OK ? "" : " (not found)");
    }
    ZM_UnInit();
    sim.stop();
    return 0;
}
