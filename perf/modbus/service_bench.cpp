// Modbus service against the bare engine, same run, same libmodbus peer:
//  - transactions/s of four threads on one endpoint through
//    zmcli_modbus_service_command (one kept connection, one transaction at a
//    time) against one thread calling the engine directly;
//  - the per-command profile preamble (digest and load) of a 256-resource
//    profile, with the parsed-profile cache cold and warm.
// Usage: perf_modbus_service [seconds per figure, default 3]
#include "base/zmcli.h"
#include "cli/zmcli_dispatch.h"
#include "commands/db/zmcli_database.h"
#include "commands/modbus/zmcli_modbus.h"
#include "engines/modbus/zmcli_modbus_edgex.h"
#include "engines/modbus/zmcli_modbus_protocol.h"
#include "daemon/services/modbus/zmcli_modbus_service.h"
#include "perf/modbus/bench_support.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "base/zmcli_sha256.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

const ZMCLI_Hooks g_zmcli_hooks = {};

namespace {

using namespace modbus_bench;

// Reads 10 registers at address 0 back to back for the given time and returns transactions per
// second. It returns -1 if the link does not open or any read fails.
double bare_engine(uint16_t port, double seconds) {
    BareLink link;
    if (!link.open(port)) return -1;
    ZMCLI_ModbusProtocol& p = link.p;
    uint16_t regs[10];
    long n = 0;
    const double end = now_s() + seconds, start = now_s();
    while (now_s() < end) {
        if (zmcli_modbus_read_registers(nullptr, &p, 0, 0, 10, regs) != ZMCLI_MODBUS_OK) return -1;
        n++;
    }
    // Divides by the real elapsed time, which runs slightly past the deadline because the last
    // read ends after it.
    return n / (now_s() - start);
}

// Every thread sends the same read command, for the same endpoint, through the service until the
// shared deadline. A single non-zero return sets failed and ends that thread, and then the whole
// figure is reported as -1.
double through_service(uint16_t port, int threads, double seconds) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const double end = now_s() + seconds, start = now_s();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            // Each thread builds its own strings, and argv points into them, so words must stay
            // alive and unchanged while argv is in use.
            std::vector<std::string> words = {"--transport=tcp", "--host=127.0.0.1",
                                              "--tcp-port=" + std::to_string(port), "--unit-id=1",
                                              "--table=holding-registers", "--address=0", "--count=10"};
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            // The 64 KiB reply buffer is reused for every command on this thread.
            std::vector<char> reply(65536);
            while (now_s() < end) {
                if (zmcli_modbus_service_command("read", nullptr, static_cast<int>(argv.size()), argv.data(), 1,
                                                 nullptr, reply.data(), reply.size()) != 0) {
                    failed = true;
                    return;
                }
                done++;
            }
        });
    }
    for (auto& t : pool) t.join();
    // The elapsed time runs from before the threads start until all of them are joined, so thread
    // start-up is counted.
    const double rate = done.load() / (now_s() - start);
    // The service is shut down and restarted after every round, so the next bare or service round
    // starts after a restart.
    zmcli_modbus_service_shutdown(2000);
    zmcli_modbus_service_restart();
    return failed ? -1 : rate;
}

// Resources sit at startingAddress i*2, and 32 commands reference 8 consecutive resources each.
// With 256 resources the commands cover R0 through R255 exactly, ending with C31 on R248 to R255.
std::string big_profile(int resources) {
    std::string y = "name: Big\ndeviceResources:\n";
    for (int i = 0; i < resources; ++i)
        y += "  - name: R" + std::to_string(i) + "\n    description: resource number " + std::to_string(i) +
             "\n    attributes: { primaryTable: HOLDING_REGISTERS, startingAddress: " + std::to_string(i * 2) +
             " }\n    properties: { valueType: Float32, readWrite: RW, units: V, scale: 0.5 }\n";
    y += "deviceCommands:\n";
    for (int c = 0; c < 32; ++c) {
        y += "  - name: C" + std::to_string(c) + "\n    readWrite: R\n    resourceOperations:\n";
        for (int k = 0; k < 8; ++k) y += "      - { deviceResource: R" + std::to_string(c * 8 + k) + " }\n";
    }
    return y;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    g_config.format = ZMCLI_FORMAT_JSON;
    zmcli_modbus_set_database_registry(zmcli_database_resolve, zmcli_database_resource_list);
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char dir_template[] = "/tmp/zm-perf-modbus-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return 1;
    const std::string port_file = std::string(dir) + "/peer.port";
    zm::platform::SpawnOptions opt;
    opt.stdin_fd = zm::platform::kStdNull;
    opt.stdout_fd = zm::platform::kStdNull;
    pid_t peer = zm::platform::spawn_process(ZM_LIBMODBUS_PEER, {"libmodbus_peer", "tcp", port_file}, opt);
    if (peer <= 0 || !wait_for(port_file)) return 1;
    const uint16_t port = static_cast<uint16_t>(std::atoi(slurp(port_file).c_str()));

    // The machine is shared: short rounds alternate between the two sides
    // and the medians are compared.
    const int rounds_n = 9;
    // The three measurements alternate within each round, each lasting seconds / 9. With the
    // default 3 s, each one takes about 0.33 s.
    std::vector<double> bare_r, svc4_r, svc1_r;
    for (int i = 0; i < rounds_n; ++i) {
        bare_r.push_back(bare_engine(port, seconds / rounds_n));
        svc4_r.push_back(through_service(port, 4, seconds / rounds_n));
        svc1_r.push_back(through_service(port, 1, seconds / rounds_n));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        // With 9 rounds this is the fifth smallest value. A failed round gives -1 and sorts first,
        // so the median changes only when at least five rounds fail.
        return v[v.size() / 2];
    };
    const double bare = median(bare_r), svc4 = median(svc4_r), svc1 = median(svc1_r);
    std::printf("bare engine, 1 thread:           %10.0f tx/s (median of %d rounds)\n", bare, rounds_n);
    // The four-thread rate is the one with a target.
    std::printf("service, 4 threads one endpoint: %10.0f tx/s  ratio %.2f (target >= 0.8)\n", svc4, svc4 / bare);
    std::printf("service, 1 thread:               %10.0f tx/s  ratio %.2f\n", svc1, svc1 / bare);

    // Profile preamble of a 256-resource profile given as a file.
    const std::string path = std::string(dir) + "/big.yaml";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        const std::string y = big_profile(256);
        std::fwrite(y.data(), 1, y.size(), f);
        std::fclose(f);
    }
    // 200 rounds are used for the digest and the warm list, and 50 for the load and the cold list.
    const int rounds = 200;
    char hex[65];
    double t0 = now_s();
    // hex holds the 64 hexadecimal digits of a SHA-256 digest plus the terminating NUL.
    for (int i = 0; i < rounds; ++i) zmcli_sha256_file(path.c_str(), hex);
    const double digest_us = (now_s() - t0) / rounds * 1e6;
    auto profile = std::make_unique<ZMCLI_ModbusProfile>();
    char error[256];
    t0 = now_s();
    // Load errors are ignored here; only the time is measured.
    for (int i = 0; i < rounds / 4; ++i) zmcli_modbus_edgex_load(path.c_str(), profile.get(), error, sizeof error);
    const double load_us = (now_s() - t0) / (rounds / 4) * 1e6;
    std::string db = "--database=" + path;
    std::vector<char*> words = {db.data()};
    std::vector<char> reply(1 << 20);
    // Lists the resources of the profile file into a 1 MiB reply. Any non-zero return ends the
    // program with exit code 1.
    auto list_once = [&] {
        return zmcli_modbus_command_to_buffer("resource", "list", 1, words.data(), 1, nullptr, reply.data(),
                                              reply.size());
    };
    t0 = now_s();
    for (int i = 0; i < rounds / 4; ++i) {
        // Clearing the cache before each call makes every cold call parse the profile again. The
        // warm loop relies on the cache that the last cold call left filled.
        zmcli_modbus_profile_cache_clear();
        if (list_once() != 0) return 1;
    }
    const double cold_us = (now_s() - t0) / (rounds / 4) * 1e6;
    t0 = now_s();
    for (int i = 0; i < rounds; ++i)
        if (list_once() != 0) return 1;
    const double warm_us = (now_s() - t0) / rounds * 1e6;
    uint64_t loads = 0, hits = 0;
    // The counters are read once, after both the cold and the warm loop.
    zmcli_modbus_profile_cache_stats(&loads, &hits);
    std::printf("256-resource profile (%ld bytes): digest %.0f us, load %.0f us\n",
                static_cast<long>(slurp(path).size()), digest_us, load_us);
    // A warm-to-cold ratio below 1 is the time the cache saves per command.
    std::printf("resource list, cache cold: %.0f us; warm: %.0f us (ratio %.2f; %llu loads, %llu hits)\n", cold_us,
                warm_us, warm_us / cold_us, static_cast<unsigned long long>(loads),
                static_cast<unsigned long long>(hits));

    // Stops the peer, then deletes the two files this program wrote so that rmdir can remove the
    // now empty directory.
    zm::platform::terminate_process(peer, true);
    int code = 0;
    zm::platform::wait_process(peer, 3000, &code);
    std::remove(path.c_str());
    std::remove(port_file.c_str());
    rmdir(dir);
    return 0;
}
