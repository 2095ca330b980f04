// Poll jobs of the Modbus service against the bare engine, same run, same
// libmodbus peer: 32 jobs at 100 ms on one endpoint, each reading one
// resource of a 256-resource profile, for a while; then
//  - missed deadlines over all jobs (target 0);
//  - CPU time of this process per poll (the service's code path the daemon
//    runs: endpoint slot, profile, decode, sample ring) against the CPU time
//    per read of one thread calling the engine for the same registers
//    (target at most 3x).
// Usage: perf_modbus_poll [seconds of polling, default 20]
#include "base/zmcli.h"
#include "cli/zmcli_dispatch.h"
#include "commands/db/zmcli_database.h"
#include "commands/modbus/zmcli_modbus.h"
#include "daemon/services/modbus/zmcli_modbus_service.h"
#include "engines/modbus/zmcli_modbus_protocol.h"
#include "perf/modbus/bench_support.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/process.h"
#include "platform/socket.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const ZMCLI_Hooks g_zmcli_hooks = {};

namespace {

using namespace modbus_bench;

constexpr int kJobs = 32;

double cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
std::string profile_yaml() {
    std::string y = "name: Big\ndeviceResources:\n";
    for (int i = 0; i < 256; ++i)
        y += "  - name: R" + std::to_string(i) + "\n    attributes: { primaryTable: HOLDING_REGISTERS, startingAddress: " +
             std::to_string(i * 2) + " }\n    properties: { valueType: Float32, readWrite: RW, units: V, scale: 0.5 }\n";
    return y;
}

std::string call(const char* action, const char* sub, std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    std::vector<char> reply(65536);
    zmcli_modbus_service_command(action, sub, static_cast<int>(argv.size()), argv.data(), 1, nullptr, reply.data(),
                                 reply.size());
    return reply.data();
}

// Sum of one counter over the status rows.
unsigned long long total(const std::string& status, const std::string& key) {
    unsigned long long sum = 0;
    const std::string needle = "\"" + key + "\":";
    for (std::size_t at = status.find(needle); at != std::string::npos; at = status.find(needle, at + 1))
        sum += std::strtoull(status.c_str() + at + needle.size(), nullptr, 10);
    return sum;
}

// CPU seconds per read of one thread reading two registers at a time.
double bare_cpu_per_read(uint16_t port, int reads) {
    BareLink link;
    if (!link.open(port)) return -1;
    ZMCLI_ModbusProtocol& p = link.p;
    uint16_t regs[2];
    const double c0 = cpu_s();
    for (int i = 0; i < reads; ++i)
        if (zmcli_modbus_read_registers(nullptr, &p, 0, static_cast<uint16_t>((i % kJobs) * 16), 2, regs) !=
            ZMCLI_MODBUS_OK)
            return -1;
    return (cpu_s() - c0) / reads;
}

// The same reads paced like the jobs: one thread per job, each waking on the
// same 100 ms grid (a timed wait on a descriptor, as a worker sleeps) and
// taking one lock around the shared connection. No service code: what the schedule
// itself costs (timer wake-ups, reply waits, cold caches) against the
// back-to-back figure above. CPU seconds per read.
double paced_cpu_per_read(uint16_t port, double seconds) {
    BareLink link;
    if (!link.open(port)) return -1;
    ZMCLI_ModbusProtocol& p = link.p;
    std::mutex lock;
    std::atomic<bool> run{true};
    std::atomic<unsigned long long> reads{0};
    zm::platform::AutoEvent never;
    std::vector<std::thread> threads;
    for (int j = 0; j < kJobs; ++j)
        threads.emplace_back([&, j] {
            int64_t due = (zm::platform::monotonic_us() / 100000 + 1) * 100000;
            while (run.load()) {
                for (int64_t left = due - zm::platform::monotonic_us(); left > 0 && run.load();
                     left = due - zm::platform::monotonic_us())
                    zm::platform::wait_readable_us(never.fd(), left);
                due += 100000;
                uint16_t regs[2];
                std::lock_guard<std::mutex> lk(lock);
                if (zmcli_modbus_read_registers(nullptr, &p, 0, static_cast<uint16_t>(j * 16), 2, regs) ==
                    ZMCLI_MODBUS_OK)
                    reads++;
            }
        });
    zm::platform::sleep_ms(500);
    const unsigned long long r0 = reads.load();
    const double c0 = cpu_s();
    zm::platform::sleep_ms(static_cast<int64_t>(seconds * 1000));
    const double cpu = cpu_s() - c0;
    const unsigned long long n = reads.load() - r0;
    run.store(false);
    for (auto& th : threads) th.join();
    return n > 0 ? cpu / static_cast<double>(n) : -1;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    g_config.format = ZMCLI_FORMAT_JSON;
    zmcli_modbus_set_database_registry(zmcli_database_resolve, zmcli_database_resource_list);
    char dir_template[] = "/tmp/zm-perf-poll-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return 1;
    const std::string port_file = std::string(dir) + "/peer.port";
    zm::platform::SpawnOptions opt;
    opt.stdin_fd = zm::platform::kStdNull;
    opt.stdout_fd = zm::platform::kStdNull;
    pid_t peer = zm::platform::spawn_process(ZM_LIBMODBUS_PEER, {"libmodbus_peer", "tcp", port_file}, opt);
    if (peer <= 0 || !wait_for(port_file)) return 1;
    const uint16_t port = static_cast<uint16_t>(std::atoi(slurp(port_file).c_str()));
    const std::string path = std::string(dir) + "/big.yaml";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        const std::string y = profile_yaml();
        std::fwrite(y.data(), 1, y.size(), f);
        std::fclose(f);
    }

    const double bare_before = bare_cpu_per_read(port, 4000);
    for (int j = 0; j < kJobs; ++j) {
        const std::string r = call("poll", "start",
                                   {"--job=p" + std::to_string(j), "--interval=100", "--database=" + path,
                                    "--resource=R" + std::to_string(j * 8), "--transport=tcp", "--host=127.0.0.1",
                                    "--tcp-port=" + std::to_string(port), "--unit-id=1"});
        if (r.rfind("{\"status\":\"ok\"", 0) != 0) {
            std::fprintf(stderr, "poll start: %s", r.c_str());
            return 1;
        }
    }
    // A second to settle (first connection, profile cache), then measure.
    zm::platform::sleep_ms(1000);
    std::string status = call("poll", "status", {});
    const unsigned long long polls0 = total(status, "polls"), missed0 = total(status, "missed_deadlines");
    const double c0 = cpu_s(), t0 = now_s();
    zm::platform::sleep_ms(static_cast<int64_t>(seconds * 1000));
    status = call("poll", "status", {});
    const double cpu = cpu_s() - c0, wall = now_s() - t0;
    const unsigned long long polls = total(status, "polls") - polls0;
    const unsigned long long missed = total(status, "missed_deadlines") - missed0;
    const unsigned long long failures = total(status, "failures");
    zmcli_modbus_service_shutdown(5000);
    zmcli_modbus_service_restart(); // the stop's cancel would end the bare reads too
    const double bare_after = bare_cpu_per_read(port, 4000);
    const double paced = paced_cpu_per_read(port, seconds < 10 ? seconds : 10);
    const double bare = (bare_before + bare_after) / 2;
    const double per_poll = polls > 0 ? cpu / static_cast<double>(polls) : 0;

    std::printf("32 jobs at 100 ms, one endpoint, %.1f s: %llu polls (%.0f/s, ideal %.0f/s), %llu failures\n", wall,
                polls, polls / wall, kJobs * 10.0, failures);
    std::printf("missed deadlines: %llu (target 0)\n", missed);
    std::printf("CPU per poll: %.1f us; bare engine per read: %.1f us (before %.1f, after %.1f); ratio %.2f (target <= 3)\n",
                per_poll * 1e6, bare * 1e6, bare_before * 1e6, bare_after * 1e6, bare > 0 ? per_poll / bare : 0.0);

    std::printf("bare engine paced like the jobs (32 threads at 100 ms, one lock, no service code): %.1f us per read; "
                "CPU per poll against it %.2f\n",
                paced * 1e6, paced > 0 ? per_poll / paced : 0.0);

    zm::platform::terminate_process(peer, true);
    int code = 0;
    zm::platform::wait_process(peer, 3000, &code);
    std::remove(path.c_str());
    std::remove(port_file.c_str());
    rmdir(dir);
    return 0;
}
