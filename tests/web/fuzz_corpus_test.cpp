// The fuzz corpora of the Web parsers (seeds and inputs the fuzzer found),
// replayed in every build, the sanitizer builds included.
#include "tests/web/fuzz_targets.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The inputs of one corpus folder.
std::vector<std::string> corpus(const char* kind) {
    const char* src = std::getenv("ZM_SOURCE_DIR");
    const std::filesystem::path dir =
        std::filesystem::path(src != nullptr ? src : ZM_TEST_SOURCE_DIR) / "tests/web/corpus" / kind;
    std::vector<std::string> inputs;
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    if (!std::filesystem::is_directory(dir))
        return inputs;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        inputs.push_back(s.str());
    }
    return inputs;
}

int run(int (*target)(const uint8_t*, size_t), const std::string& bytes) {
    return target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void replay(const char* kind, int (*target)(const uint8_t*, size_t)) {
    const std::vector<std::string> inputs = corpus(kind);
    EXPECT_GT(inputs.size(), 0u);
    for (const std::string& bytes : inputs)
        EXPECT_EQ(run(target, bytes), 0) << kind << " input of " << bytes.size() << " bytes";
}

TEST(WebFuzzCorpus, HttpRequests) { replay("http", zm_fuzz_web_http); }
TEST(WebFuzzCorpus, WebSocketFrames) { replay("ws", zm_fuzz_web_ws); }

// Each body-taking route with the stand-in backend's every outcome.
TEST(WebFuzzCorpus, RouteBodies) {
    zm_fuzz_web_routes_begin();
    replay("routes", zm_fuzz_web_routes);
    zm_fuzz_web_routes_end();
}

// The same requests from several clients at once, as client threads run
// them (one idempotency table, one job table), and web stop while
// firmware-check jobs they started may still run. The thread sanitizer
// build runs this suite.
TEST(WebFuzzCorpus, RouteBodiesFromConcurrentClients) {
    const std::vector<std::string> inputs = corpus("routes");
    ASSERT_GT(inputs.size(), 0u);
    zm_fuzz_web_routes_begin();
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; c++)
        clients.emplace_back([&inputs, c] {
            for (int round = 0; round < 3; round++)
                for (std::size_t i = 0; i < inputs.size(); i++)
                    run(zm_fuzz_web_routes, inputs[(i + static_cast<std::size_t>(c) * 7) % inputs.size()]);
        });
    for (std::thread& t : clients)
        t.join();
    zm_fuzz_web_routes_end();
}

} // namespace
