// Owner check of the UDP endpoint's local senders, in a private network
// namespace: a datagram round trip to a responder that answers at once (the
// peer, "bare") against the same responder that first checks the sender's
// socket owner the way the endpoint does. "first": every round trip from a
// fresh socket (a new sender each time, bound on both sides alike);
// "following": one socket for all round trips.
#include "zmapi/udp.h"

#include "platform/process.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

using namespace zm;

namespace {

const bool g_private_net = platform::enter_private_network();

class Responder {
  public:
    Responder() {
        fd_ = platform::udp_bind("127.0.0.1", 0);
        platform::set_arrival_info(fd_);
        port_ = platform::local_port(fd_);
        platform::parse_ipv4("127.0.0.1", &lo_);
        thread_.start([this] { run(); }, platform::kPriorityNormal, "bench-responder");
    }
    ~Responder() {
        running_.store(false);
        thread_.join();
        platform::close_fd(fd_);
    }
    std::atomic<bool> checked{false};
    uint16_t port() const { return port_; }
    uint32_t lo() const { return lo_; }
    uint64_t refused() const { return refused_.load(); }

  private:
    // The endpoint's receive loop: 5 ms waits, one datagram at a time.
    void run() {
        LocalSenderCheck check("CTRL", platform::current_user_id());
        uint8_t buf[1040];
        while (running_.load()) {
            if (platform::wait_readable(fd_, 5) <= 0) continue;
            platform::UdpArrival at;
            long n = platform::udp_recv_arrival(fd_, buf, sizeof buf, &at);
            if (n <= 0) continue;
            if (checked.load(std::memory_order_relaxed) && !check.allowed(at, port_)) {
                ++refused_;
                continue;
            }
            platform::udp_send_to(fd_, buf, static_cast<size_t>(n), at.from_be, at.from_port);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    uint32_t lo_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> refused_{0};
    platform::Thread thread_;
};

Responder& responder() {
    static Responder r;
    return r;
}

bool round_trip(int fd) {
    uint8_t req[16] = {0xEF, 0xFF, 8, 0, 0, 0, 0, 0, 0, 0, 0xF7, 0x80, 0xFF, 0xFF, 0, 0};
    uint8_t buf[64];
    if (platform::udp_send_to(fd, req, sizeof req, responder().lo(), responder().port()) != sizeof req) return false;
    return platform::wait_readable(fd, 1000) == 1 && platform::udp_recv_from(fd, buf, sizeof buf, nullptr, nullptr) > 0;
}

void run_following(benchmark::State& state, bool checked) {
    if (!g_private_net) state.SkipWithError("no private network namespace");
    responder().checked.store(checked);
    int fd = platform::udp_bind("127.0.0.1", 0);
    for (auto _ : state)
        if (!round_trip(fd)) {
            state.SkipWithError("no answer");
            break;
        }
    platform::close_fd(fd);
}

void run_first(benchmark::State& state, bool checked) {
    if (!g_private_net) state.SkipWithError("no private network namespace");
    responder().checked.store(checked);
    for (auto _ : state) {
        int fd = platform::udp_bind("127.0.0.1", 0);
        const bool ok = round_trip(fd);
        platform::close_fd(fd);
        if (!ok) {
            state.SkipWithError("no answer");
            break;
        }
    }
}

void BM_FollowingBare(benchmark::State& s) { run_following(s, false); }
void BM_FollowingChecked(benchmark::State& s) { run_following(s, true); }
void BM_FirstBare(benchmark::State& s) { run_first(s, false); }
void BM_FirstChecked(benchmark::State& s) { run_first(s, true); }

// Keeps the mean real time per iteration of each benchmark for the ratios.
class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                median[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> median;
};

} // namespace

// Bare and checked alternate, repeated, so load on the machine falls on both.
BENCHMARK(BM_FollowingBare)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_FollowingChecked)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_FirstBare)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_FirstChecked)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* checked, const char* bare) {
        const double a = reporter.median[checked], b = reporter.median[bare];
        if (a > 0 && b > 0)
            std::printf("%s / %s: %.2f us / %.2f us = %.3f\n", checked, bare, a / 1000.0, b / 1000.0, a / b);
    };
    ratio("BM_FirstChecked", "BM_FirstBare");
    ratio("BM_FollowingChecked", "BM_FollowingBare");
    std::printf("responder refusals: %llu (must be 0)\n", static_cast<unsigned long long>(responder().refused()));
    benchmark::Shutdown();
    return 0;
}
