// The IPC fuzz corpus (seeds and inputs the fuzzer found), replayed in every
// build, the sanitizer builds included.
#include "tests/daemon/ipc_fuzz_target.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(DaemonIpcFuzz, KeptCorpus) {
    const char* src = std::getenv("ZM_SOURCE_DIR");
    const std::filesystem::path dir =
        std::filesystem::path(src != nullptr ? src : ZM_TEST_SOURCE_DIR) / "tests/daemon/corpus/ipc";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string bytes = s.str();
        EXPECT_EQ(zm_fuzz_daemon_ipc(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0) << e.path();
        ++n;
    }
    EXPECT_GT(n, 0u);
}

} // namespace
