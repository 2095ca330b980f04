// The DBC cache behind --database: edited files are parsed again, unchanged
// ones are not, the least recently used of more than eight files is evicted,
// and decodes on other threads keep their parse through reloads and
// evictions.
#include "engines/db/zmcli_dbc_codec.h"

#include "tests/db/dbc_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// One message, one 16-bit signal; the start bit tells the layouts apart
// while the text keeps its size.
std::string layout(int start_bit, const char* extra = "") {
    return "BO_ 256 Engine: 8 ECU\n SG_ Speed : " + std::to_string(start_bit) + "|16@1+ (1,0) [0|0] \"\" X\n" + extra;
}

void set_mtime(const std::string& path, int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

uint32_t speed_start(const std::string& path) {
    char error[256] = "";
    auto f = resolve_dbc(path.c_str(), error);
    EXPECT_NE(f, nullptr) << error;
    return f != nullptr ? f->messages.at(0).signals.at(0).start_bit : 999;
}

class DbcCache : public ::testing::Test {
  protected:
    void TearDown() override { zmcli_dbc_cache_set_check_interval_ms(100); }
};

TEST_F(DbcCache, EditedFilesAreParsedAgainUnchangedOnesAreNot) {
    zmcli_dbc_cache_set_check_interval_ms(0);
    const std::string path = write_temp_dbc("edited", layout(0));
    set_mtime(path, 1000000);
    struct Step {
        const char* what;
        std::string text; // empty: leave the file alone
        int64_t mtime;
        std::size_t parses;
        uint32_t start;
    } steps[] = {
        {"first use", "", 0, 1, 0},
        {"unchanged", "", 0, 0, 0},
        {"same size, new mtime", layout(8), 1000001, 1, 8},
        {"unchanged again", "", 0, 0, 8},
        {"new size, same mtime", layout(16, "\n"), 1000001, 1, 16},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (!s.text.empty()) {
            std::FILE* f = std::fopen(path.c_str(), "r+");
            ASSERT_NE(f, nullptr);
            std::fwrite(s.text.data(), 1, s.text.size(), f);
            std::fclose(f);
            set_mtime(path, s.mtime);
        }
        const std::size_t before = zmcli_dbc_cache_parse_count();
        EXPECT_EQ(speed_start(path), s.start);
        EXPECT_EQ(zmcli_dbc_cache_parse_count() - before, s.parses);
    }
    std::remove(path.c_str());
}

// The remembered selector is trusted for 100 ms, then checked.
TEST_F(DbcCache, ARememberedSelectorSeesTheEditAfterTheInterval) {
    const std::string path = write_temp_dbc("interval", layout(0));
    EXPECT_EQ(speed_start(path), 0u);
    const std::string next = path + ".new";
    { std::FILE* f = std::fopen(next.c_str(), "w"); std::fputs(layout(32).c_str(), f); std::fclose(f); }
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0); // a refreshed file put in place
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(speed_start(path), 32u);
    std::remove(path.c_str());
}

TEST_F(DbcCache, DecodesOnOtherThreadsSurviveReloadsAndEvictions) {
    zmcli_dbc_cache_set_check_interval_ms(0);
    const std::string path = write_temp_dbc("threads", layout(0));
    std::vector<std::string> others;
    for (int i = 0; i < 10; ++i) others.push_back(write_temp_dbc("evict" + std::to_string(i), layout(i)));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<long> decodes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            const uint8_t data[8] = {0x34, 0x12, 0x78, 0x56, 0, 0, 0, 0};
            char out[1024];
            while (!stop) {
                int rc = zmcli_dbc_decode_to_json("Engine", path.c_str(), data, 8, out, sizeof out);
                // Either layout, never a torn one.
                if (rc != 0 || (std::strstr(out, "\"raw\":4660,") == nullptr &&
                                std::strstr(out, "\"raw\":22136,") == nullptr))
                    ++failures;
                ++decodes;
            }
        });
    }
    threads.emplace_back([&] { // evicts: ten other files in turn
        char error[256];
        while (!stop)
            for (const std::string& o : others)
                if (resolve_dbc(o.c_str(), error) == nullptr) ++failures;
    });
    const std::string next = path + ".new";
    for (int i = 0; i < 200; ++i) { // rewrites: the two layouts in turn
        std::FILE* f = std::fopen(next.c_str(), "w");
        std::fputs(layout(i % 2 == 0 ? 16 : 0).c_str(), f);
        std::fclose(f);
        std::rename(next.c_str(), path.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (decodes < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    std::remove(path.c_str());
    for (const std::string& o : others) std::remove(o.c_str());
}

} // namespace
