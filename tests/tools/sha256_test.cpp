// SHA-256 against the published vectors (both the SHA-extension and the
// portable rounds) and against sha256sum on files around the padding edges.
#include "base/zmcli_sha256.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The one-shot digest is returned as 64 lower-case hex characters, since the published vectors are
// compared as exact strings.
std::string hex_of(const std::string& data) {
    uint8_t digest[32];
    zmcli_sha256(data.data(), data.size(), digest);
    char hex[65];
    zmcli_sha256_hex(digest, hex);
    return hex;
}

// Runs the test body once with the processor's SHA extensions (when it has
// them) and once with the portable rounds.
class Sha256Paths : public ::testing::TestWithParam<bool> {
  protected:
    // set_accelerated(1) is only a request; accelerated() tells whether the extensions are really
    // in use. Without the skip, the "extensions" run would test the portable rounds a second time.
    void SetUp() override {
        zmcli_sha256_set_accelerated(GetParam() ? 1 : 0);
        if (GetParam() && !zmcli_sha256_accelerated()) GTEST_SKIP() << "no SHA extensions on this processor";
    }
    // The accelerated setting is requested again after each test, so later tests start from it
    // whatever the parameter was.
    void TearDown() override { zmcli_sha256_set_accelerated(1); }
};

TEST_P(Sha256Paths, PublishedVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The million-'a' vector spans 15,625 blocks, so it tests chaining across many compressions.
    for (const Case& c : cases) EXPECT_EQ(hex_of(c.input), c.digest) << c.input.size() << " bytes";
}

TEST_P(Sha256Paths, AnySplitOfTheInputGivesTheOneShotDigest) {
    std::mt19937 rng(7);
    std::string data(1000, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    // The lengths sit around the 55/56 byte point where padding needs a second block, and around
    // 64-byte block edges. Length 0 runs no update, so final is applied to a fresh context.
    for (std::size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u}) {
        const std::string part = data.substr(0, len);
        const std::string whole = hex_of(part);
        // Step sizes of 1, 3, 63, 64 and 65 make the buffered partial block fill, empty exactly,
        // and overflow across updates.
        for (std::size_t step : {1u, 3u, 63u, 64u, 65u}) {
            ZMCLI_Sha256 ctx;
            zmcli_sha256_init(&ctx);
            for (std::size_t at = 0; at < len; at += step)
                zmcli_sha256_update(&ctx, part.data() + at, std::min(step, len - at));
            uint8_t digest[32];
            zmcli_sha256_final(&ctx, digest);
            char hex[65];
            zmcli_sha256_hex(digest, hex);
            EXPECT_EQ(hex, whole) << "length " << len << " in steps of " << step;
        }
    }
}

// The parameter names become the test name suffixes "extensions" and "portable".
INSTANTIATE_TEST_SUITE_P(Sha256, Sha256Paths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "extensions" : "portable"; });

TEST(Sha256, BothPathsAgreeOnRandomInputs) {
    if (!zmcli_sha256_accelerated()) GTEST_SKIP() << "no SHA extensions on this processor";
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        // Random lengths from 0 to 1999 come from a fixed seed, so a failure repeats on the next
        // run.
        std::string data(rng() % 2000, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        std::string fast = hex_of(data);
        zmcli_sha256_set_accelerated(0);
        std::string slow = hex_of(data);
        // The extensions are requested again before the assertion, so a failing ASSERT leaves the
        // setting restored.
        zmcli_sha256_set_accelerated(1);
        ASSERT_EQ(fast, slow) << data.size() << " bytes";
    }
}

std::string sha256sum_of(const std::string& path, const std::string& out_path) {
    // sha256sum writes into this file through the child's stdout; O_TRUNC clears the output of the
    // previous size.
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "";
    zm::platform::SpawnOptions options;
    options.stdout_fd = fd;
    pid_t pid = zm::platform::spawn_process("/usr/bin/sha256sum", {"sha256sum", "-b", path}, options);
    // The parent's copy is closed right after spawning; the child keeps its own descriptor.
    close(fd);
    int code = -1;
    // Any failure to start, to finish within 60000 ms, or to exit with code 0 gives an empty
    // string. The caller catches that through its 64-character size check.
    if (pid < 0 || zm::platform::wait_process(pid, 60000, &code) != 1 || code != 0) return "";
    std::ifstream in(out_path);
    std::string digest;
    in >> digest;
    return digest;
}

TEST(Sha256, FilesMatchSha256sum) {
    if (access("/usr/bin/sha256sum", X_OK) != 0) GTEST_SKIP() << "sha256sum is not installed";
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zm_sha256_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::mt19937 rng(3);
    // The sizes cover the padding edges plus 1 MiB, which the file reader must take in more than
    // one read.
    for (std::size_t size : {0u, 55u, 56u, 63u, 64u, 65u, 1u << 20}) {
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        std::string path = (dir / ("f" + std::to_string(size))).string();
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        char hex[65] = {};
        ASSERT_EQ(zmcli_sha256_file(path.c_str(), hex), ZMCLI_SHA256_FILE_OK);
        std::string expected = sha256sum_of(path, (dir / "out").string());
        ASSERT_EQ(expected.size(), 64u) << "sha256sum failed on " << path;
        EXPECT_EQ(hex, expected) << size << " bytes";
    }
    char hex[65];
    // A missing file fails at open with ZMCLI_SHA256_FILE_OPEN.
    EXPECT_EQ(zmcli_sha256_file((dir / "missing").c_str(), hex), ZMCLI_SHA256_FILE_OPEN);
    // A directory opens but cannot be read.
    EXPECT_EQ(zmcli_sha256_file(dir.c_str(), hex), ZMCLI_SHA256_FILE_READ);
    std::filesystem::remove_all(dir);
}

} // namespace
