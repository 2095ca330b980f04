// Round trips of forwarded requests against a running daemon, as zmcli
// makes them: a structured JSON `message send` of one frame and `daemon
// status`, alternating so that both see the same load. Started by
// perf/daemon/traffic_bench.py inside its sandbox, with the daemon's slots
// open; prints p50 and p99 of each and their ratio.
//   perf_daemon_traffic_ipc <channel> [round trips]
#include "daemon/host/zmcli_daemon.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pf = zm::platform;

namespace {

bool round_trip(std::vector<std::string>& words, std::vector<char>& reply, double* us) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    const int64_t t0 = pf::monotonic_ns();
    const int rc = zmcli_daemon_send_argv(static_cast<int>(argv.size()), argv.data(), ZMCLI_FORMAT_JSON, reply.data(),
                                          reply.size());
    *us = double(pf::monotonic_ns() - t0) / 1000.0;
    return rc == 0 && std::strstr(reply.data(), "\"status\":\"ok\"") != nullptr;
}

double percentile(std::vector<double>& v, int p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <channel> [round trips]\n", argv[0]);
        return 2;
    }
    const int n = argc > 2 ? std::atoi(argv[2]) : 3000;
    std::vector<std::string> send = {"message", "send", std::string("--channel=") + argv[1], "--id=0x321",
                                     "--data=01 02 03 04 05 06 07 08"};
    std::vector<std::string> status = {"daemon", "status"};
    std::vector<char> reply(1 << 20);
    std::vector<double> send_us, status_us;
    double us = 0;
    for (int i = 0; i < n + 200; i++) {
        if (!round_trip(send, reply, &us)) {
            std::fprintf(stderr, "message send failed: %s%s\n", reply.data(), zmcli_daemon_last_ipc_error());
            return 1;
        }
        if (i >= 200) send_us.push_back(us);
        if (!round_trip(status, reply, &us)) {
            std::fprintf(stderr, "daemon status failed: %s\n", reply.data());
            return 1;
        }
        if (i >= 200) status_us.push_back(us);
    }
    const double s50 = percentile(send_us, 50), s99 = percentile(send_us, 99);
    const double d50 = percentile(status_us, 50), d99 = percentile(status_us, 99);
    std::printf("ipc message_send_json p50_us=%.1f p99_us=%.1f\n", s50, s99);
    std::printf("ipc daemon_status_json p50_us=%.1f p99_us=%.1f\n", d50, d99);
    std::printf("ipc ratio_send_vs_status p50=%.2f p99=%.2f round_trips=%d\n", s50 / d50, s99 / d99, n);
    return 0;
}
