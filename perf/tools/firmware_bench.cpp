// Firmware update hot paths against their command-line peers, same run:
//   perf_firmware [runs]   (default 5; best run of each side)
// 1. UF2 rules plus SHA-256 over 16 MiB read from files, against sha256sum of
//    the same bytes. The application range holds at most 3584 blocks
//    (1.75 MiB), so the largest valid image is checked 9 times (15.75 MiB)
//    and sha256sum reads those 9 images concatenated into one file.
// 2. The copy onto a boot volume with fsync and syncfs of a 16 MiB file,
//    against `cp` of the same file followed by `sync`.
#include "commands/tools/zmcli_firmware.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

std::vector<uint8_t> largest_image() {
    const uint32_t n = (0x80100000u - 0x80020000u) / 256;
    std::vector<uint8_t> v(512u * n);
    std::mt19937 rng(7);
    for (uint32_t k = 0; k < n; ++k) {
        const size_t at = 512u * k;
        const uint32_t w[8] = {0x0A324655u, 0x9E5D5157u, 0x2000u, 0x80020000u + 256u * k, 256, k, n, 0x0A4D5048u};
        for (int i = 0; i < 8; ++i) put32(v, at + 4 * i, w[i]);
        for (int i = 0; i < 256; ++i) v[at + 32 + i] = static_cast<uint8_t>(rng() | 0x10); // no marker by chance
        put32(v, at + 508, 0x0AB16F30u);
    }
    const uint8_t marker[32] = {3, 2, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(&v[512u * 10 + 32], marker, 32);
    return v;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& data, int copies = 1) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < copies; ++i) out.write(reinterpret_cast<const char*>(data.data()), data.size());
}

double run_child(std::vector<const char*> argv) {
    std::fflush(stdout); // the child must not print our buffered lines again
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        argv.push_back(nullptr);
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F> double timed(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("zm_fw_bench_" + std::to_string(getpid()));
    fs::create_directories(dir / "vol");
    fs::create_directories(dir / "peer");

    const auto image = largest_image();
    const fs::path img = dir / "fw.uf2", nine = dir / "nine.bin", big = dir / "big.bin";
    write_file(img, image);
    write_file(nine, image, 9);
    std::vector<uint8_t> random16(16u << 20);
    std::mt19937 rng(1);
    for (auto& b : random16) b = static_cast<uint8_t>(rng());
    write_file(big, random16);

    double ours = 1e9, peer = 1e9;
    char sha[65];
    uint32_t version = 0;
    for (int r = 0; r < runs; ++r) {
        ours = std::min(ours, timed([&] {
            for (int i = 0; i < 9; ++i)
                if (zmcli_uf2_validate_file(img.c_str(), &version, sha) != ZMCLI_UF2_OK) std::exit(1);
        }));
        peer = std::min(peer, run_child({"sha256sum", nine.c_str()}));
    }
    const double mib = 9.0 * image.size() / (1 << 20);
    std::printf("uf2+sha256 %.2f MiB: %.1f ms (%.0f MiB/s); sha256sum: %.1f ms; ratio %.2f (target <= 1.5)\n", mib,
                ours * 1e3, mib / ours, peer * 1e3, ours / peer);

    ours = peer = 1e9;
    const std::string peer_dst = (dir / "peer" / "ZMCLI_UPDATE.BIN").string();
    for (int r = 0; r < runs; ++r) {
        ours = std::min(ours, timed([&] {
            if (zmcli_firmware_copy_to_volume(big.c_str(), (dir / "vol").c_str()) != 0) std::exit(1);
        }));
        fs::remove(dir / "vol" / "ZMCLI_UPDATE.BIN");
        peer = std::min(peer, run_child({"cp", big.c_str(), peer_dst.c_str()}) + run_child({"sync"}));
        fs::remove(peer_dst);
    }
    std::printf("copy+fsync+syncfs 16 MiB: %.1f ms; cp+sync: %.1f ms; ratio %.2f (target <= 1.2)\n", ours * 1e3,
                peer * 1e3, ours / peer);
    fs::remove_all(dir);
    return 0;
}
