// SHA-256 throughput against sha256sum on the same 1 GiB file, same run:
//   perf_sha256 [size_mib]   (default 1024)
#include "base/zmcli_sha256.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    // Size in MiB of the scratch file; with no argument it is 1024.
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp ? tmp : "/tmp") + "/zm_sha256_bench_" + std::to_string(getpid());
    {
        std::ofstream out(path, std::ios::binary);
        std::vector<char> block(1 << 20);
        std::mt19937 rng(1);
        for (char& c : block) c = static_cast<char>(rng());
        // One 1 MiB random block is written mib times, so the file holds mib MiB of a repeating
        // pattern.
        for (long i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    char hex[65];
    zmcli_sha256_file(path.c_str(), hex); // warm the page cache
    auto t0 = std::chrono::steady_clock::now();
    // Only this second hash is timed, from t0 to t1.
    zmcli_sha256_file(path.c_str(), hex);
    auto t1 = std::chrono::steady_clock::now();
    // The sha256sum side is timed from t1 to t2, so it includes fork, exec and process exit; its
    // printed digest goes to /dev/null.
    pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        execl("/usr/bin/sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto t2 = std::chrono::steady_clock::now();
    std::remove(path.c_str());
    // Rates are MiB per second of wall time, e.g. 1024 MiB hashed in 0.5 s gives 2048.
    const double ours = mib / seconds(t0, t1), peer = mib / seconds(t1, t2);
    std::printf("zmcli_sha256 %.0f MiB/s (%s), sha256sum %.0f MiB/s, ratio %.2f\n", ours,
                zmcli_sha256_accelerated() ? "SHA extensions" : "portable", peer, ours / peer);
    return 0;
}
