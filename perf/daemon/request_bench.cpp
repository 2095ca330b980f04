// What the main loop spends on a request before any handler runs: reading a
// structured request (as zmcli sends it) into its arguments and choosing where
// it is served, for a short command and a table write, against `daemon
// status` served whole (its handler included) as the yardstick.
#include "daemon/host/zmcli_daemon.h"
#include "daemon/host/zmcli_daemon_command.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::string structured(const std::vector<std::string>& argv) {
    std::string r = R"({"protocol":"zmcli-ipc","version":1,"request_id":"1-1","format":"text","project":"","argv":[)";
    for (std::size_t i = 0; i < argv.size(); i++) r += (i ? ",\"" : "\"") + argv[i] + "\"";
    return r + "]}";
}

const std::string kStatus = structured({"daemon", "status"});
const std::string kTxtask =
    structured({"txtask", "add", "--channel=10357/0", "--id=0x123", "--data=01 02 03 04", "--cycle=100"});
const std::string kSchedule = structured({"lin", "schedule", "add", "--channel=10357/2", "--id=0x10",
                                          "--type=master-write", "--delay=10", "--data=01 02"});

void BM_Parse(benchmark::State& state, const std::string* request) {
    std::vector<std::string> args;
    for (auto _ : state) {
        benchmark::DoNotOptimize(daemon_parse_ipc_request(request->c_str(), &args, nullptr));
        benchmark::ClobberMemory();
    }
}

void BM_Route(benchmark::State& state, const std::string* request) {
    std::vector<std::string> args;
    for (auto _ : state) {
        benchmark::DoNotOptimize(daemon_command_route(request->c_str(), &args));
        benchmark::ClobberMemory();
    }
}

void BM_StatusServed(benchmark::State& state) {
    std::vector<char> reply(ZMCLI_DAEMON_BUFFER);
    for (auto _ : state) {
        std::vector<std::string> args;
        daemon_command_route(kStatus.c_str(), &args);
        daemon_process_routed_command(kStatus.c_str(), args, reply.data(), reply.size());
        benchmark::DoNotOptimize(reply.data());
    }
}

BENCHMARK_CAPTURE(BM_Parse, status, &kStatus);
BENCHMARK_CAPTURE(BM_Parse, txtask_add, &kTxtask);
BENCHMARK_CAPTURE(BM_Parse, lin_schedule_add, &kSchedule);
BENCHMARK_CAPTURE(BM_Route, status, &kStatus);
BENCHMARK_CAPTURE(BM_Route, txtask_add, &kTxtask);
BENCHMARK_CAPTURE(BM_Route, lin_schedule_add, &kSchedule);
BENCHMARK(BM_StatusServed);

} // namespace

BENCHMARK_MAIN();
