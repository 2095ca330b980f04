/*
 * Tests the log writer for BLF and ASC output. Flushing makes records readable while the writer
 * stays open, a size limit set in a forked child stands in for a full disk, the output format
 * follows the file extension, and compressed BLF containers read back. Each test checks its result
 * by reading the file back through the replay input with read_frames, which counts frames and
 * keeps the last result of next.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engines/logfmt/logwriter.h"
#include "engines/logfmt/zmcli_replay_input.h"
#include "tests/logging/records.h"
#include "tests/logging/tempdir.h"

using namespace zmtest;

namespace {

// Start time for every writer here; records are stamped at fixed steps after it.
constexpr uint64_t kT0 = 1767323045000000000ull;

struct Read {
    int frames = 0;
    int end = 0; // last result of zmcli_replay_input_next
};

// An open failure sets end to -2, apart from next's own results, so a test can tell an unopenable
// file from one that ended early.
Read read_frames(const std::string& path) {
    Read out;
    ZMCLI_ReplayInput in;
    if (zmcli_replay_input_open(&in, path.c_str()) != 0) {
        out.end = -2;
        return out;
    }
    ZMCLI_ReplayFrame f;
    while ((out.end = zmcli_replay_input_next(&in, &f)) == 1) out.frames++;
    zmcli_replay_input_close(&in);
    return out;
}

// A record a writer logs: mostly classic CAN, every fifth a LIN frame (two
// objects in a BLF file, still one record).
ZM_DataTypeDef record(int i) {
    // Every fifth record (i = 4, 9, 14, ...) is LIN. CAN ids cycle through 0x100..0x13F, and the
    // eight data bytes count up from i, wrapping at 256.
    if (i % 5 == 4) return make_lin(0x10, {1, 2, 3}, 0x5A, false, true);
    return make_can({.id = static_cast<uint32_t>(0x100 + i % 64), .dlc = 8, .data = seq(8, static_cast<uint8_t>(i))});
}

} // namespace

TEST(LogWriter, FlushMakesEveryRecordReadableWhileOpen) {
    TempDir tmp;
    for (const char* name : {"live.blf", "live.asc"}) {
        const std::string path = tmp.path(name);
        ZMCLI_LogWriter* w = zmcli_log_writer_open(path.c_str(), zmcli_log_format_for_path(name), kT0, nullptr, 0);
        ASSERT_NE(nullptr, w) << name;
        EXPECT_EQ(0, zmcli_log_writer_flush(w)) << "nothing pending";
        int written = 0;
        for (int round = 1; round <= 3; ++round) {
            // Fewer than a BLF container holds: without the flush nothing of it is in the file.
            for (int i = 0; i < 7; ++i, ++written) {
                const ZM_DataTypeDef rec = record(written);
                ASSERT_EQ(1, zmcli_log_writer_write(w, &rec, 1, kT0 + written * 1000000ull)) << name;
            }
            ASSERT_EQ(0, zmcli_log_writer_flush(w)) << name;
            EXPECT_EQ(0, zmcli_log_writer_flush(w)) << name << ": a second flush has nothing to do";
            // After each round the writer's count, the frames read back and a clean end of 0 must
            // all equal the running total: 7, then 14, then 21.
            EXPECT_EQ(static_cast<uint64_t>(written), zmcli_log_writer_messages(w)) << name;
            const Read r = read_frames(path);
            EXPECT_EQ(written, r.frames) << name << " round " << round;
            EXPECT_EQ(0, r.end) << name;
        }
        uint64_t messages = 0;
        ASSERT_EQ(0, zmcli_log_writer_close(w, &messages)) << name;
        EXPECT_EQ(static_cast<uint64_t>(written), messages) << name;
        EXPECT_EQ(written, read_frames(path).frames) << name;
    }
}

// A file size limit stands in for a full disk. The writer runs in a child so
// the limit binds only there; the count it reports must be what the file holds.
TEST(LogWriter, CountAfterAFullDiskIsWhatTheFileHolds) {
    TempDir tmp;
    struct Case {
        const char* name;
        rlim_t limit;
        bool flush_often;
    } cases[] = {
        {"full.blf", 10000, false}, // a container cut in the middle
        {"full.asc", 10000, false}, // the buffered lines cut in the middle of a line
        {"flushed.blf", 10000, true},
        {"flushed.asc", 10000, true},
        {"tiny.blf", 600, false},   // room for the header only
    };
    for (const Case& c : cases) {
        const std::string path = tmp.path(c.name);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        // The limit and the ignored SIGXFSZ are set only in the child, so the parent's own writes
        // stay unlimited.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing
            // the process, so the writer sees the failure.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl {c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            ZMCLI_LogWriter* w = zmcli_log_writer_open(path.c_str(), zmcli_log_format_for_path(c.name), kT0, nullptr, 0);
            // result holds whether the writer opened (1 or 0), the count close reports, and
            // whether any write, flush or close failed. It reaches the parent through the pipe as
            // raw longs.
            long result[3] = {w ? 1 : 0, 0, 0};
            int failed_at = -1;
            // Stops at the first failure or after 2000 records. With flush_often a flush follows
            // every tenth record (i = 9, 19, ...), and its failure counts only if no write failed
            // before it.
            for (int i = 0; w && i < 2000 && failed_at < 0; ++i) {
                const ZM_DataTypeDef rec = record(i);
                if (zmcli_log_writer_write(w, &rec, 1, kT0 + i * 1000ull) < 0) failed_at = i;
                if (c.flush_often && i % 10 == 9 && zmcli_log_writer_flush(w) != 0 && failed_at < 0) failed_at = i;
            }
            uint64_t messages = 0;
            const int closed = w ? zmcli_log_writer_close(w, &messages) : 0;
            result[1] = static_cast<long>(messages);
            result[2] = (failed_at >= 0 || closed != 0) ? 1 : 0;
            if (write(fds[1], result, sizeof result) != sizeof result) _exit(2);
            // _exit skips the atexit handlers and stdio flushes the child inherited from the test
            // process.
            _exit(0);
        }
        close(fds[1]);
        long result[3] = {};
        const ssize_t n = read(fds[0], result, sizeof result);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // A short read means the child ended before reporting, which fails the case before the
        // file is checked.
        ASSERT_EQ(static_cast<ssize_t>(sizeof result), n) << c.name;
        ASSERT_EQ(1, result[0]) << c.name << ": opened";
        EXPECT_EQ(1, result[2]) << c.name << ": the failure is reported";
        const Read r = read_frames(path);
        EXPECT_EQ(result[1], r.frames) << c.name << ": reported count against the file";
        // The 600-byte case may hold no frame at all, so only the larger limits must hold at least
        // one.
        if (c.limit > 1000) {
            EXPECT_GT(r.frames, 0) << c.name;
        }
        EXPECT_LE(read_file(path).size(), c.limit) << c.name;
    }
}

TEST(LogWriter, OutputFormatFromTheFileName) {
    struct Case {
        const char* path;
        int rc;
        ZMCLI_LogFormat format;
    } cases[] = {
        {"x.blf", 0, ZMCLI_LOG_FORMAT_BLF},  {"dir/X.BLF", 0, ZMCLI_LOG_FORMAT_BLF}, {"x.asc", 0, ZMCLI_LOG_FORMAT_ASC},
        {"x.Asc", 0, ZMCLI_LOG_FORMAT_ASC},  {"x.mf4", -1, ZMCLI_LOG_FORMAT_ASC},    {"x.txt", -1, ZMCLI_LOG_FORMAT_ASC},
        {"x.blf.txt", -1, ZMCLI_LOG_FORMAT_ASC}, {"log", -1, ZMCLI_LOG_FORMAT_ASC},  {"dir.blf/log", -1, ZMCLI_LOG_FORMAT_ASC},
        {"x.blfz", -1, ZMCLI_LOG_FORMAT_ASC},
    };
    for (const Case& c : cases) {
        ZMCLI_LogFormat f = ZMCLI_LOG_FORMAT_ASC;
        // Only a final .blf or .asc extension, in any letter case, gives 0. .mf4, .txt, .blfz, no
        // extension, or .blf on a directory name give -1, and then f is not checked.
        EXPECT_EQ(c.rc, zmcli_log_format_for_output(c.path, &f)) << c.path;
        if (c.rc == 0) {
            EXPECT_EQ(c.format, f) << c.path;
        }
    }
}

// Writes the same 500 records once stored and once at compression level 6. It then walks the
// packed file's objects from offset 144, using each one's 32-bit size at +8 as the step to the
// next, until fewer than 32 bytes remain.
TEST(LogWriter, CompressedBlfContainersReadBack) {
    TempDir tmp;
    const std::string stored = tmp.path("stored.blf"), packed = tmp.path("packed.blf");
    for (const std::string* path : {&stored, &packed}) {
        ZMCLI_LogWriter* w = zmcli_log_writer_open(path->c_str(), ZMCLI_LOG_FORMAT_BLF, kT0, nullptr, 0);
        ASSERT_NE(nullptr, w);
        if (path == &packed) {
            ASSERT_EQ(0, zmcli_log_writer_set_compression(w, 6));
        }
        for (int i = 0; i < 500; ++i) {
            const ZM_DataTypeDef rec = record(i);
            ASSERT_EQ(1, zmcli_log_writer_write(w, &rec, 1, kT0 + i * 1000000ull));
        }
        ASSERT_EQ(0, zmcli_log_writer_close(w));
    }
    const auto b = read_file(packed);
    size_t containers = 0;
    for (size_t pos = 144; pos + 32 <= b.size(); ++containers) {
        // Each object's 16-bit field at +16 must be 2, and its size a multiple of 4.
        EXPECT_EQ(2u, le16(b, pos + 16)) << "zlib at " << pos;
        EXPECT_EQ(0u, le32(b, pos + 8) % 4) << "whole objects of 4-byte multiples";
        pos += le32(b, pos + 8);
    }
    // More than one container shows that 500 records overflow one. The packed file must be smaller
    // than the stored one and still replay all 500 frames with end 0.
    EXPECT_GT(containers, 1u);
    EXPECT_LT(b.size(), read_file(stored).size());
    EXPECT_EQ(500, read_frames(packed).frames);
    EXPECT_EQ(0, read_frames(packed).end);
    // ASC has nothing to compress.
    ZMCLI_LogWriter* a = zmcli_log_writer_open(tmp.path("x.asc").c_str(), ZMCLI_LOG_FORMAT_ASC, kT0, nullptr, 0);
    EXPECT_EQ(-1, zmcli_log_writer_set_compression(a, 6));
    zmcli_log_writer_close(a);
}
