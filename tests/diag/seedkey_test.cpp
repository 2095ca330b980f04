// The seed/key module against the test key libraries (tests/tools/
// seedkey_plugin.c), in both modes. This binary doubles as the isolated
// mode's child: main() hands the hidden verb to the module as zmcli does.
#include "commands/diag/zmcli_seedkey.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an absolute path under ZM_SEEDKEY_DIR, e.g. lib("both") gives ZM_SEEDKEY_DIR +
// "/libzm_seedkey_both.so". The path has to be absolute because the module refuses a bare name
// such as "libzm_seedkey_both.so" as "not a library path".
std::string lib(const char* kind) { return std::string(ZM_SEEDKEY_DIR) + "/libzm_seedkey_" + kind + ".so"; }

// Mirrors the arithmetic the tests expect from the test libraries; the key is as long as the seed
// and each byte wraps modulo 256. Example with level 0x10 (level | 1 = 0x11): seed byte 0x11 gives
// (0x11 ^ 0x5A) + 0x11 + 0 = 0x4B + 0x11 = 0x5C, and byte 4, 0xF0, gives 0xAA + 0x11 + 28 = 0xD7.
Bytes expected_key(const Bytes& seed, uint32_t level) {
    Bytes k(seed.size());
    for (size_t i = 0; i < seed.size(); ++i) k[i] = static_cast<uint8_t>((seed[i] ^ 0x5A) + (level | 1) + 7 * i);
    return k;
}

// Scans this process's Linux memory map for any line containing the path. A library still held
// open shows up there as a mapped file. The match is a substring, so callers pass the full path to
// avoid hits on other files.
bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos) return true;
    return false;
}

// Used only for trace labels: every mode other than isolated prints "in-process".
const char* mode_name(ZMCLI_SeedKeyMode m) { return m == ZMCLI_SEEDKEY_ISOLATED ? "isolated" : "in-process"; }

// One expected outcome per test library kind. Both modes are checked against the same row.
struct Case {
    const char* kind;
    ZMCLI_SeedKeyStatus status;
    const char* entry_point; // nullptr = none reported
    const char* text;        // part of the error text
};

// Behaviours both modes must agree on.
const Case kCases[] = {
    {"both", ZMCLI_SEEDKEY_OK, "GenerateKeyExOpt", "key computed"},
    {"ex", ZMCLI_SEEDKEY_OK, "GenerateKeyEx", "key computed"},
    {"none", ZMCLI_SEEDKEY_NO_ENTRY_POINT, nullptr, "does not export GenerateKeyEx or GenerateKeyExOpt"},
    {"error", ZMCLI_SEEDKEY_LIBRARY_ERROR, "GenerateKeyExOpt", "failed with result 5; no key sent"},
    {"empty", ZMCLI_SEEDKEY_EMPTY_KEY, "GenerateKeyExOpt", "returned an empty key; no key sent"},
    {"oversize", ZMCLI_SEEDKEY_KEY_TOO_LONG, "GenerateKeyExOpt", "reported a 65-byte key, more than the 64-byte buffer"},
};

// Runs every kind in both modes and checks the status twice: as returned and as stored in the
// result.
TEST(SeedKey, LibraryBehavioursInBothModes) {
    const Bytes seed{0x11, 0x22, 0x33, 0x44, 0xF0};
    for (ZMCLI_SeedKeyMode mode : {ZMCLI_SEEDKEY_IN_PROCESS, ZMCLI_SEEDKEY_ISOLATED}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(mode_name(mode)) + " " + c.kind);
            const std::string path = lib(c.kind);
            ZMCLI_SeedKeyRequest q{};
            q.library_path = path.c_str();
            q.seed = seed.data();
            q.seed_length = seed.size();
            q.level = 0x10; // even: the library gets it as given and computes with level | 1
            ZMCLI_SeedKeyResult r{};
            // Prefills the key with 0xEE so that leftover or partial key bytes show up. On failure
            // the whole buffer must read back as zeros, so compute has to clear it rather than
            // leave it untouched.
            std::memset(r.key, 0xEE, sizeof r.key);
            EXPECT_EQ(zmcli_seedkey_compute(&q, mode, &r), c.status);
            EXPECT_EQ(r.status, c.status);
            if (c.entry_point == nullptr) {
                EXPECT_EQ(r.entry_point, nullptr);
            } else {
                ASSERT_NE(r.entry_point, nullptr);
                EXPECT_STREQ(r.entry_point, c.entry_point);
            }
            if (c.status == ZMCLI_SEEDKEY_OK) {
                EXPECT_EQ(Bytes(r.key, r.key + r.key_length), expected_key(seed, 0x10));
            } else {
                // A failure hands back no key, not even a partial one.
                EXPECT_EQ(r.key_length, 0u);
                EXPECT_EQ(Bytes(r.key, r.key + sizeof r.key), Bytes(sizeof r.key, 0));
            }
            char text[512];
            // Only a fragment of the text is checked, so the rest of the wording can change
            // freely.
            zmcli_seedkey_error_text(&q, &r, text, sizeof text);
            EXPECT_NE(std::strstr(text, c.text), nullptr) << text;
            // Unloaded on every path (in isolated mode it never loads here).
            EXPECT_FALSE(mapped(path));
        }
    }
}

// Every row must end in LOAD_FAILED in both modes. The row's detail is looked for in r.detail, and
// the final text must say the library could not be loaded.
TEST(SeedKey, PathsAreNeverSearched) {
    for (ZMCLI_SeedKeyMode mode : {ZMCLI_SEEDKEY_IN_PROCESS, ZMCLI_SEEDKEY_ISOLATED}) {
        SCOPED_TRACE(mode_name(mode));
        const Bytes seed{1, 2};
        struct {
            const char* path;
            const char* detail;
        } rows[] = {
            {"libzm_seedkey_both.so", "not a library path"}, // a bare name would be searched
            {"libc.so.6", "not a library path"},
            {"/nonexistent/seedkey.so", "No such file"},     // the loader's own text
        };
        for (const auto& row : rows) {
            ZMCLI_SeedKeyRequest q{};
            q.library_path = row.path;
            q.seed = seed.data();
            q.seed_length = seed.size();
            q.level = 1;
            ZMCLI_SeedKeyResult r{};
            EXPECT_EQ(zmcli_seedkey_compute(&q, mode, &r), ZMCLI_SEEDKEY_LOAD_FAILED) << row.path;
            EXPECT_NE(std::strstr(r.detail, row.detail), nullptr) << row.path << ": " << r.detail;
            char text[512];
            zmcli_seedkey_error_text(&q, &r, text, sizeof text);
            EXPECT_NE(std::strstr(text, "could not be loaded"), nullptr) << text;
        }
    }
}

// With probe_only set, compute must report OK and name the entry point without calling it. That is
// why the failing kinds pass. The crash kind is probed only in isolated mode.
TEST(SeedKey, ProbeFindsTheEntryPointWithoutCalling) {
    // The failing kinds pass a probe: only loading and the entry point count.
    for (ZMCLI_SeedKeyMode mode : {ZMCLI_SEEDKEY_IN_PROCESS, ZMCLI_SEEDKEY_ISOLATED}) {
        for (const char* kind : {"both", "error", "crash"}) {
            if (mode == ZMCLI_SEEDKEY_IN_PROCESS && std::strcmp(kind, "crash") == 0) continue;
            SCOPED_TRACE(std::string(mode_name(mode)) + " " + kind);
            const std::string path = lib(kind);
            ZMCLI_SeedKeyRequest q{};
            q.library_path = path.c_str();
            q.probe_only = 1;
            ZMCLI_SeedKeyResult r{};
            EXPECT_EQ(zmcli_seedkey_compute(&q, mode, &r), ZMCLI_SEEDKEY_OK);
            EXPECT_EQ(r.key_length, 0u);
            ASSERT_NE(r.entry_point, nullptr);
            EXPECT_STREQ(r.entry_point, "GenerateKeyExOpt");
        }
        // A probe still fails for a library without either entry point, so probing does check the
        // exports.
        const std::string none = lib("none");
        ZMCLI_SeedKeyRequest q{};
        q.library_path = none.c_str();
        q.probe_only = 1;
        ZMCLI_SeedKeyResult r{};
        EXPECT_EQ(zmcli_seedkey_compute(&q, mode, &r), ZMCLI_SEEDKEY_NO_ENTRY_POINT);
    }
}

// With a 300 ms limit, the crashing library must yield CRASHED and the hanging one TIMEOUT. Both
// give an empty key, and afterwards a normal isolated call must still work.
TEST(SeedKey, IsolatedChildSurvivesCrashingAndHangingLibraries) {
    const Bytes seed{9, 8, 7, 6};
    struct {
        const char* kind;
        ZMCLI_SeedKeyStatus status;
        const char* detail;
    } rows[] = {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizer's own SEGV handler ends the child with its exit code.
        {"crash", ZMCLI_SEEDKEY_CRASHED, "ended without a result"},
#else
        {"crash", ZMCLI_SEEDKEY_CRASHED, "signal 11"},
#endif
        {"hang", ZMCLI_SEEDKEY_TIMEOUT, "no answer within 300 ms"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        const std::string path = lib(row.kind);
        ZMCLI_SeedKeyRequest q{};
        q.library_path = path.c_str();
        q.seed = seed.data();
        q.seed_length = seed.size();
        q.level = 0x11;
        // Bounds how long the parent waits for a hanging child; the expected detail quotes this
        // same 300 ms.
        q.timeout_ms = 300;
        ZMCLI_SeedKeyResult r{};
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(zmcli_seedkey_compute(&q, ZMCLI_SEEDKEY_ISOLATED, &r), row.status);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_NE(std::strstr(r.detail, row.detail), nullptr) << r.detail;
        EXPECT_EQ(r.key_length, 0u);
        EXPECT_LT(took, std::chrono::seconds(10)); // sanity bound only
        // The child was reaped: no process of ours is left behind.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        char text[512];
        zmcli_seedkey_error_text(&q, &r, text, sizeof text);
        EXPECT_NE(std::strstr(text, "no key sent"), nullptr) << text;
    }
    // And the next call works.
    const std::string good = lib("both");
    ZMCLI_SeedKeyRequest q{};
    q.library_path = good.c_str();
    q.seed = seed.data();
    q.seed_length = seed.size();
    q.level = 0x11;
    ZMCLI_SeedKeyResult r{};
    ASSERT_EQ(zmcli_seedkey_compute(&q, ZMCLI_SEEDKEY_ISOLATED, &r), ZMCLI_SEEDKEY_OK);
    // Level 0x11 is already odd, so expected_key computes with 0x11 unchanged.
    EXPECT_EQ(Bytes(r.key, r.key + r.key_length), expected_key(seed, 0x11));
}

TEST(SeedKey, IsolatedCarriesLongSeedsAndRefusesBadRequests) {
    // The largest seed crosses the pipe whole.
    Bytes seed(64);
    // Byte i is i * 37 + 1 modulo 256 (1, 38, 75, ...; i = 7 wraps 260 to 4). Neighbouring bytes
    // differ, so a dropped or shifted byte in transit changes the key.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 37 + 1);
    const std::string good = lib("both");
    ZMCLI_SeedKeyRequest q{};
    q.library_path = good.c_str();
    q.seed = seed.data();
    q.seed_length = seed.size();
    q.level = 0x03;
    ZMCLI_SeedKeyResult r{};
    ASSERT_EQ(zmcli_seedkey_compute(&q, ZMCLI_SEEDKEY_ISOLATED, &r), ZMCLI_SEEDKEY_OK);
    EXPECT_EQ(Bytes(r.key, r.key + r.key_length), expected_key(seed, 0x03));

    // One byte past ZMCLI_SEEDKEY_MAX_SEED must be refused as BAD_ARGUMENT.
    q.seed_length = ZMCLI_SEEDKEY_MAX_SEED + 1;
    EXPECT_EQ(zmcli_seedkey_compute(&q, ZMCLI_SEEDKEY_ISOLATED, &r), ZMCLI_SEEDKEY_BAD_ARGUMENT);
    q.seed_length = 4;
    // An empty library path is also refused, here in in-process mode.
    q.library_path = "";
    EXPECT_EQ(zmcli_seedkey_compute(&q, ZMCLI_SEEDKEY_IN_PROCESS, &r), ZMCLI_SEEDKEY_BAD_ARGUMENT);
    // Child programs that do not speak the protocol and end at once: the
    // request written to a dead child must not kill this process (SIGPIPE),
    // whichever comes first.
    q.library_path = good.c_str();
    // Each row replaces the child program with one that exits at once: exit 0 maps to CHILD_FAILED
    // and exit 1 to CRASHED.
    struct {
        const char* program;
        ZMCLI_SeedKeyStatus status;
        const char* detail;
    } children[] = {
        {"/bin/true", ZMCLI_SEEDKEY_CHILD_FAILED, "ended without a result (exit 0)"},
        {"/bin/false", ZMCLI_SEEDKEY_CRASHED, "ended without a result (exit 1)"},
    };
    for (const auto& c : children) {
        // Repeated 20 times because the child's exit and the parent's write of the request race.
        // Each ordering must give the same status, and this process must not die.
        for (int i = 0; i < 20; ++i) {
            q.program = c.program;
            EXPECT_EQ(zmcli_seedkey_compute(&q, ZMCLI_SEEDKEY_ISOLATED, &r), c.status) << c.program;
            EXPECT_NE(std::strstr(r.detail, c.detail), nullptr) << r.detail;
            EXPECT_EQ(r.key_length, 0u);
        }
    }
}

// Reads the named corpus file whole as bytes. A missing file yields an empty vector, which the
// caller rejects with ASSERT_FALSE.
Bytes corpus_file(const std::string& name) {
    std::ifstream in(std::string(ZM_SEEDKEY_CORPUS) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The third argument of decode_result marks a probe call. rc 0 means the bytes were well formed
// even if the status is a failure; rc -1 marks malformed input, whose status becomes CHILD_FAILED.
TEST(SeedKey, ChildResultsAreCheckedBeforeBelieved) {
    // What a child (running an outside library) writes back; corpus/seedkey.
    struct {
        const char* file;
        int rc;
        ZMCLI_SeedKeyStatus status;
        size_t key_length;
    } rows[] = {
        {"ok_opt", 0, ZMCLI_SEEDKEY_OK, 4},
        {"ok_ex_64", 0, ZMCLI_SEEDKEY_OK, 64},
        {"library_error", 0, ZMCLI_SEEDKEY_LIBRARY_ERROR, 0},
        {"too_long", 0, ZMCLI_SEEDKEY_KEY_TOO_LONG, 0},
        {"load_failed", 0, ZMCLI_SEEDKEY_LOAD_FAILED, 0},
        {"null_detail", 0, ZMCLI_SEEDKEY_EMPTY_KEY, 0},
        {"error_with_key", 0, ZMCLI_SEEDKEY_LIBRARY_ERROR, 0}, // key bytes beside a failure are dropped
        {"key_65", -1, ZMCLI_SEEDKEY_CHILD_FAILED, 0},          // more than the buffer
        {"probe_ok", -1, ZMCLI_SEEDKEY_CHILD_FAILED, 0},        // OK without a key to a real call
        {"truncated", -1, ZMCLI_SEEDKEY_CHILD_FAILED, 0},
    };
    for (const auto& row : rows) {
        const Bytes b = corpus_file(row.file);
        ASSERT_FALSE(b.empty()) << row.file;
        ZMCLI_SeedKeyResult r{};
        EXPECT_EQ(zmcli_seedkey_decode_result(b.data(), b.size(), 0, &r), row.rc) << row.file;
        EXPECT_EQ(r.status, row.status) << row.file;
        EXPECT_EQ(r.key_length, row.key_length) << row.file;
        // Every byte past key_length must be zero, so a rejected or short key leaves nothing
        // behind in the buffer.
        EXPECT_EQ(Bytes(r.key + r.key_length, r.key + sizeof r.key), Bytes(sizeof r.key - r.key_length, 0)) << row.file;
    }
    const Bytes probe = corpus_file("probe_ok");
    ZMCLI_SeedKeyResult r{};
    // The same probe_ok bytes that failed as an answer to a real call are accepted when the call
    // was a probe.
    EXPECT_EQ(zmcli_seedkey_decode_result(probe.data(), probe.size(), 1, &r), 0);
    EXPECT_EQ(r.status, ZMCLI_SEEDKEY_OK);
}

} // namespace

// The fuzz target's entry point, declared with C linkage under the name libFuzzer uses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Inputs kept from fuzzing (scripts/fuzz seedkey) must stay harmless.
TEST(SeedKeyFuzz, KeptCorpus) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(ZM_SEEDKEY_CORPUS)) {
        const Bytes b = corpus_file(e.path().filename().string());
        // The return value is ignored: an input passes as long as replaying it neither crashes nor
        // trips a sanitizer.
        LLVMFuzzerTestOneInput(b.data(), b.size());
        ++n;
    }
    // Guards against an empty corpus directory, which would otherwise pass with nothing replayed.
    EXPECT_GT(n, 0);
}

int main(int argc, char** argv) {
    // When the first argument is the hidden verb, this binary acts as the isolated child and gets
    // the remaining arguments. It returns before gtest is set up, so the child runs no tests.
    if (argc >= 2 && std::strcmp(argv[1], ZMCLI_SEEDKEY_VERB) == 0) return zmcli_seedkey_child_main(argc - 2, argv + 2);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
