// Daemon IPC: round trip of a structured request against a bare loopback TCP
// echo with the same one-request-per-connection shape, daemon status with 32
// silent connections open against none, and the whole-process cost of a
// forwarded command against `zmcli --version`. Runs in a private
// network namespace so port 4502 is its own; the daemon is the real zmcli.
#include "daemon/host/zmcli_daemon.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "zm_test_paths.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pf = zm::platform;

namespace {

// Set in main from the port the system picked, before any benchmark runs.
uint16_t g_echo_port = 0;
// Shared across benchmarks so a later one can compute ratios against a peer recorded earlier. A
// ratio appears only when its peer ran first, which follows from the registration order in main.
std::map<std::string, std::pair<double, double>> g_percentiles;  // name -> p50, p99 in us

// Serves one connection at a time: accept, read until a newline arrives, the peer closes or 5 s
// pass, echo every byte received, then close. Closing is what ends the client's read loop.
void echo_server(int listen_fd) {
    char buf[4096];
    for (;;) {
        int fd = pf::accept_with_timeout(listen_fd, -1);
        // A failed accept is retried. The loop never returns, and the thread is detached in main.
        if (fd < 0)
            continue;
        std::string line;
        for (;;) {
            long n = pf::recv_with_timeout(fd, buf, sizeof buf, 5000);
            if (n <= 0)
                break;
            line.append(buf, static_cast<std::size_t>(n));
            if (line.find('\n') != std::string::npos)
                break;
        }
        pf::send_all(fd, line.data(), line.size());
        pf::close_fd(fd);
    }
}

// Reads until the server closes (got 0), a read fails or a read times out. One byte of cap is held
// back. Success needs a sent request and at least one reply byte.
bool echo_round_trip(const std::string& req, char* reply, std::size_t cap) {
    int fd = pf::tcp_connect("127.0.0.1", g_echo_port, 2000);
    if (fd < 0)
        return false;
    bool ok = pf::send_all(fd, req.data(), req.size());
    std::size_t n = 0;
    while (ok) {
        long got = pf::recv_with_timeout(fd, reply + n, cap - 1 - n, 5000);
        if (got <= 0)
            break;
        n += static_cast<std::size_t>(got);
    }
    pf::close_fd(fd);
    return ok && n > 0;
}

// p50 is the sample at index size/2 and p99 the one at size*99/100, clamped to the last. With 3000
// samples these are indices 1500 and 2970. An empty vector records nothing.
void record(benchmark::State& state, const std::string& name, std::vector<double>& us) {
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    double p50 = us[us.size() / 2], p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    g_percentiles[name] = {p50, p99};
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    auto peer = g_percentiles.find("echo");
    if (name != "echo" && peer != g_percentiles.end()) {
        state.counters["p50_ratio_vs_echo"] = p50 / peer->second.first;
        state.counters["p99_ratio_vs_echo"] = p99 / peer->second.second;
    }
}

// The same bytes the structured daemon status request carries.
const std::string kRequest =
    R"({"protocol":"zmcli-ipc","version":1,"request_id":"1-1","format":"json","project":"","argv":["daemon","status"]})"
    "\n";

// Each iteration opens a fresh TCP connection, matching the daemon's one-request-per-connection
// shape.
void BM_EchoRoundTrip(benchmark::State& state) {
    std::vector<char> reply(65536);
    std::vector<double> us;
    for (auto _ : state) {
        int64_t t0 = pf::monotonic_ns();
        if (!echo_round_trip(kRequest, reply.data(), reply.size())) {
            state.SkipWithError("echo failed");
            return;
        }
        us.push_back(double(pf::monotonic_ns() - t0) / 1000.0);
    }
    record(state, "echo", us);
}

void BM_DaemonStatusRoundTrip(benchmark::State& state) {
    std::vector<char> reply(65536);
    std::vector<double> us;
    char w0[] = "daemon", w1[] = "status";
    char* words[] = {w0, w1};
    for (auto _ : state) {
        int64_t t0 = pf::monotonic_ns();
        // On failure the benchmark stops with the daemon client's last IPC error text.
        if (zmcli_daemon_send_argv(2, words, ZMCLI_FORMAT_JSON, reply.data(), reply.size()) != 0) {
            state.SkipWithError(zmcli_daemon_last_ipc_error());
            return;
        }
        us.push_back(double(pf::monotonic_ns() - t0) / 1000.0);
    }
    record(state, "daemon_status", us);
}

// Holds connections to the daemon that send nothing, as stalled clients do;
// one the daemon gives up on (after 5 s) is opened again at once.
class IdleConnections {
public:
    // A connection that fails stays -1, which all_open reports. The sockets are opened before the
    // holding thread starts, so it sees the full set.
    explicit IdleConnections(int count) : fds_(static_cast<std::size_t>(count), -1) {
        for (int& fd : fds_)
            fd = pf::tcp_connect("127.0.0.1", ZMCLI_DAEMON_PORT, 2000);
        thread_ = std::thread([this] { hold(); });
        pf::sleep_ms(100);  // the daemon has taken them all
    }
    ~IdleConnections() {
        // Stop is signalled and the thread joined before the sockets are closed, so hold never
        // touches a closed descriptor.
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            pf::close_fd(fd);
    }
    bool all_open() const {
        return std::all_of(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; });
    }

private:
    // A socket turns readable when the daemon closes it or sends on it, and it is then replaced by
    // a new connection. The 50 ms wait bounds how long the destructor waits for stop_ to be seen.
    void hold() {
        std::unique_ptr<bool[]> ready(new bool[fds_.size()]);
        while (!stop_) {
            if (pf::wait_any_readable(fds_.data(), fds_.size(), 50, ready.get()) <= 0)
                continue;
            for (std::size_t i = 0; i < fds_.size(); i++) {
                if (!ready[i])
                    continue;
                pf::close_fd(fds_[i]);
                fds_[i] = pf::tcp_connect("127.0.0.1", ZMCLI_DAEMON_PORT, 2000);
            }
        }
    }
    std::vector<int> fds_;
    // Atomic because the main thread writes it while hold reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// daemon status while `idle` other connections are open and silent: the
// accept loop reads every connection as its bytes come, so they cost the
// next client nothing. The peer is the same request with none open.
void BM_DaemonStatusWithIdle(benchmark::State& state) {
    // main registers arguments 0 and 32, so 0 runs first and serves as the peer for 32.
    const int idle = static_cast<int>(state.range(0));
    std::unique_ptr<IdleConnections> held;
    if (idle > 0) {
        held = std::make_unique<IdleConnections>(idle);
        if (!held->all_open()) {
            state.SkipWithError("could not open the idle connections");
            return;
        }
    }
    std::vector<char> reply(65536);
    std::vector<double> us;
    char w0[] = "daemon", w1[] = "status";
    char* words[] = {w0, w1};
    for (auto _ : state) {
        int64_t t0 = pf::monotonic_ns();
        if (zmcli_daemon_send_argv(2, words, ZMCLI_FORMAT_JSON, reply.data(), reply.size()) != 0 ||
            std::strncmp(reply.data(), "{\"status\":\"ok\"", 13) != 0) {
            // The daemon's reply text is shown when one arrived, otherwise the IPC error.
            state.SkipWithError(reply.data()[0] ? reply.data() : zmcli_daemon_last_ipc_error());
            return;
        }
        us.push_back(double(pf::monotonic_ns() - t0) / 1000.0);
    }
    // The same percentile rule as record, filed under a per-count name with status_idle_0 as its
    // peer.
    std::sort(us.begin(), us.end());
    double p50 = us[us.size() / 2], p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    std::string name = "status_idle_" + std::to_string(idle);
    g_percentiles[name] = {p50, p99};
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    auto peer = g_percentiles.find("status_idle_0");
    if (idle > 0 && peer != g_percentiles.end()) {
        state.counters["p50_ratio_vs_0_idle"] = p50 / peer->second.first;
        state.counters["p99_ratio_vs_0_idle"] = p99 / peer->second.second;
    }
}

// channel claim and channel release in turn on the virtual channel the
// daemon opened at start; each request timed on its own.
void BM_ClaimReleaseRoundTrip(benchmark::State& state) {
    std::vector<char> reply(65536);
    std::vector<double> claim_us, release_us;
    char c0[] = "channel", claim[] = "claim", release[] = "release", ch[] = "--channel=0";
    char* claim_words[] = {c0, claim, ch};
    char* release_words[] = {c0, release, ch};
    for (auto _ : state) {
        // Claim always comes before release, so each iteration leaves the channel free for the
        // next claim.
        for (int step = 0; step < 2; step++) {
            char** words = step == 0 ? claim_words : release_words;
            int64_t t0 = pf::monotonic_ns();
            int rc = zmcli_daemon_send_argv(3, words, ZMCLI_FORMAT_JSON, reply.data(), reply.size());
            double us = double(pf::monotonic_ns() - t0) / 1000.0;
            // Here "status":"ok" may appear anywhere in the reply, not only at its start.
            if (rc != 0 || std::string(reply.data()).find("\"status\":\"ok\"") == std::string::npos) {
                state.SkipWithError(rc != 0 ? zmcli_daemon_last_ipc_error() : reply.data());
                return;
            }
            (step == 0 ? claim_us : release_us).push_back(us);
        }
    }
    // Both kinds of request are pooled for the overall percentiles and the ratio against echo.
    // Their medians are also reported separately below.
    std::vector<double> both = claim_us;
    both.insert(both.end(), release_us.begin(), release_us.end());
    record(state, "claim_release", both);
    std::sort(claim_us.begin(), claim_us.end());
    std::sort(release_us.begin(), release_us.end());
    state.counters["claim_p50_us"] = claim_us[claim_us.size() / 2];
    state.counters["release_p50_us"] = release_us[release_us.size() / 2];
}

// Runs the zmcli binary with the given words and its output discarded. It returns the exit code,
// or -1 when the spawn fails or wait_process does not report completion within its limit.
int run_zmcli(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {ZMCLI_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    pf::SpawnOptions opt;
    opt.stdout_fd = pf::kStdNull;
    opt.stderr_fd = pf::kStdNull;
    pid_t pid = pf::spawn_process(ZMCLI_PATH, argv, opt);
    int code = -1;
    if (pid < 0 || pf::wait_process(pid, 30000, &code) != 1)
        return -1;
    return code;
}

// Measures whole-process cost, startup included, per run. Only p50 is reported as a counter, but
// p99 is still stored in g_percentiles.
void BM_Process(benchmark::State& state, const char* name, std::vector<std::string> words) {
    std::vector<double> us;
    for (auto _ : state) {
        int64_t t0 = pf::monotonic_ns();
        if (run_zmcli(words) != 0) {
            state.SkipWithError("zmcli failed");
            return;
        }
        us.push_back(double(pf::monotonic_ns() - t0) / 1000.0);
    }
    std::sort(us.begin(), us.end());
    double p50 = us[us.size() / 2];
    g_percentiles[name] = {p50, us[std::min(us.size() - 1, us.size() * 99 / 100)]};
    state.counters["p50_us"] = p50;
    // The version run is registered first, so its p50 is available as the peer for the
    // daemon-status process run.
    auto peer = g_percentiles.find("version");
    if (std::string(name) != "version" && peer != g_percentiles.end())
        state.counters["p50_ratio_vs_version"] = p50 / peer->second.first;
}

} // namespace

int main(int argc, char** argv) {
    if (!pf::enter_private_network()) {
        std::fprintf(stderr, "cannot enter a private network namespace; not benchmarking on the shared port\n");
        return 1;
    }
    // The temporary directory is set as TMPDIR in this process before any zmcli is spawned.
    char tmpl[] = "/tmp/zm_ipc_bench.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    setenv("TMPDIR", tmpl, 1);
    if (run_zmcli({"daemon", "start"}) != 0) {
        std::fprintf(stderr, "daemon start failed\n");
        return 1;
    }
    // A virtual channel (no device needed) for claim and release.
    if (run_zmcli({"channel", "open", "--channel=0"}) != 0) {
        std::fprintf(stderr, "channel open failed\n");
        run_zmcli({"daemon", "stop"});
        return 1;
    }
    // Port 0 lets the system choose a free port, and local_port reads back which one it chose.
    int listen_fd = pf::tcp_listen("127.0.0.1", 0, 32);
    g_echo_port = pf::local_port(listen_fd);
    std::thread(echo_server, listen_fd).detach();

    // Registration order sets run order, which the ratio counters depend on. Fixed iteration
    // counts also fix the sample counts behind each percentile.
    benchmark::RegisterBenchmark("BM_EchoRoundTrip", BM_EchoRoundTrip)->Iterations(3000)->UseRealTime();
    benchmark::RegisterBenchmark("BM_DaemonStatusRoundTrip", BM_DaemonStatusRoundTrip)->Iterations(3000)->UseRealTime();
    benchmark::RegisterBenchmark("BM_DaemonStatusWithIdle", BM_DaemonStatusWithIdle)
        ->Arg(0)
        ->Arg(32)
        ->Iterations(3000)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_ClaimReleaseRoundTrip", BM_ClaimReleaseRoundTrip)->Iterations(1500)->UseRealTime();
    benchmark::RegisterBenchmark("BM_Process/zmcli_version", BM_Process, "version", std::vector<std::string>{"--version"})
        ->Iterations(100)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Process/zmcli_daemon_status", BM_Process, "daemon_status_process",
                                 std::vector<std::string>{"daemon", "status"})
        ->Iterations(100)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The daemon is stopped only after every benchmark has run.
    run_zmcli({"daemon", "stop"});
    return 0;
}
