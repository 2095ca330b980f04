// Shared pieces of the benchmarks that compare against a Python peer in the
// same run: the peer script prints "RESULT <seconds per item>", and a
// reporter keeps our own CPU seconds per iteration for the ratio.
#pragma once

#include "platform/process.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zm::perf {

// Runs Debian's python3 on script with args; the peer's seconds per item, or
// a negative value when it failed.
inline double run_python_peer(const char* script, const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    if (out == nullptr) return -1;
    zm::platform::SpawnOptions options;
    options.stdout_fd = fileno(out);
    options.stderr_fd = zm::platform::kStdNull;
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = zm::platform::spawn_process(argv[0], argv, options);
    int code = -1;
    if (pid < 0 || zm::platform::wait_process(pid, 600000, &code) != 1 || code != 0) {
        std::fclose(out);
        return -1;
    }
    std::rewind(out);
    char line[256];
    double seconds = -1;
    while (std::fgets(line, sizeof line, out) != nullptr)
        if (std::sscanf(line, "RESULT %lf", &seconds) == 1) break;
    std::fclose(out);
    return seconds;
}

// Console reporter that also keeps CPU seconds per iteration by benchmark name.
class SecondsCollector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                seconds[r.benchmark_name()] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    double get(const std::string& name) const {
        auto it = seconds.find(name);
        return it == seconds.end() ? -1.0 : it->second;
    }
    std::map<std::string, double> seconds;
};

} // namespace zm::perf
