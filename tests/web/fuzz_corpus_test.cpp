// The fuzz corpora of the Web parsers (seeds and inputs the fuzzer found),
// replayed in every build, the sanitizer builds included.
#include "tests/web/fuzz_targets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void replay(const char* kind, int (*target)(const uint8_t*, size_t)) {
    const char* src = std::getenv("ZM_SOURCE_DIR");
    const std::filesystem::path dir =
        std::filesystem::path(src != nullptr ? src : ZM_WEB_TEST_SOURCE_DIR) / "tests/web/corpus" / kind;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string bytes = s.str();
        EXPECT_EQ(target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0) << e.path();
        ++n;
    }
    EXPECT_GT(n, 0u);
}

TEST(WebFuzzCorpus, HttpRequests) { replay("http", zm_fuzz_web_http); }
TEST(WebFuzzCorpus, WebSocketFrames) { replay("ws", zm_fuzz_web_ws); }

// Each body-taking route with the stand-in backend's every outcome.
TEST(WebFuzzCorpus, RouteBodies) {
    zm_fuzz_web_routes_begin();
    replay("routes", zm_fuzz_web_routes);
    zm_fuzz_web_routes_end();
}

} // namespace
