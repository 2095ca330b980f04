/*
 * Tests the replay input that reads BLF and ASC logs back as frames. Files are made either with
 * the log writer or byte by byte with the BLF builders and raw text. They are then read with
 * zmcli_replay_input_next until it stops returning 1, where 0 marks a clean end and -1 an error.
 * The tests cover reader choice by extension, equal streams from both formats, rewinding, BLF
 * length rules and errors, overlong ASC lines, the fuzz corpus, ASC skip reporting through the
 * on_skip callback, and start times.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "engines/logfmt/logwriter.h"
#include "engines/logfmt/zmcli_replay_input.h"
#include "tests/logging/blfbuild.h"
#include "tests/logging/fuzz_targets.h"
#include "tests/logging/records.h"
#include "tests/logging/tempdir.h"

using namespace zmtest;

namespace {

// Collects frames until next stops returning 1, optionally handing back that final result and the
// record counter. The open uses EXPECT rather than ASSERT because gtest's ASSERT macros only work
// in functions returning void.
std::vector<ZMCLI_ReplayFrame> read_frames(const std::string& path, int* end = nullptr, uint32_t* records = nullptr) {
    std::vector<ZMCLI_ReplayFrame> out;
    ZMCLI_ReplayInput in;
    EXPECT_EQ(0, zmcli_replay_input_open(&in, path.c_str())) << path;
    ZMCLI_ReplayFrame f;
    int rc;
    while ((rc = zmcli_replay_input_next(&in, &f)) == 1) out.push_back(f);
    if (end) *end = rc;
    if (records) *records = in.record;
    zmcli_replay_input_close(&in);
    zmcli_replay_input_close(&in);
    return out;
}

// Seven CAN records: classic, extended and transmitted, remote, code 0, FD with BRS at 64 bytes,
// FD with ESI at code 9 with twelve bytes, and a short FD frame.
std::vector<ZM_DataTypeDef> traffic() {
    return {
        make_can({.id = 0x123, .dlc = 8, .data = seq(8, 1)}),
        make_can({.id = 0x18FF00F1, .ext = true, .tx = true, .dlc = 2, .data = {0xAA, 0xBB}}),
        make_can({.id = 0x100, .rtr = true, .dlc = 8}),
        make_can({.id = 0x7FF, .dlc = 0}),
        make_can({.id = 0x1ABCDEF, .ext = true, .fd = true, .brs = true, .dlc = 15, .data = seq(64, 0x80)}),
        make_can({.id = 0x321, .fd = true, .esi = true, .tx = true, .dlc = 9, .data = seq(12, 0x10)}),
        make_can({.id = 0x42, .fd = true, .dlc = 4, .data = {9, 8, 7, 6}}),
    };
}

} // namespace

TEST(ReplayInput, ReaderChosenByExtension) {
    TempDir tmp;
    // Upper-case .BLF still picks the BLF reader while .blf.txt does not, as is_blf shows.
    std::string blf = tmp.path("a.BLF"), text = tmp.path("a.blf.txt"), asc = tmp.path("a.asc");
    write_file(blf, blf_file(blf_object(1, can_body(1, 0x5, 0, 1, {9})), 4096));
    std::ofstream(text) << "0.5 1 6 Rx d 1 09\n";
    std::ofstream(asc) << "0.5 1 7 Rx d 1 09\n";
    for (const auto& [path, is_blf, id] : {std::tuple{blf, 1, 5u}, {text, 0, 6u}, {asc, 0, 7u}}) {
        ZMCLI_ReplayInput in;
        ASSERT_EQ(0, zmcli_replay_input_open(&in, path.c_str()));
        EXPECT_EQ(is_blf, in.is_blf) << path;
        ZMCLI_ReplayFrame f;
        ASSERT_EQ(1, zmcli_replay_input_next(&in, &f));
        EXPECT_EQ(id, f.id);
        zmcli_replay_input_close(&in);
    }
    ZMCLI_ReplayInput in;
    // Open fails on an empty path, a 1024-character path, and missing files of either kind.
    EXPECT_EQ(-1, zmcli_replay_input_open(&in, ""));
    EXPECT_EQ(-1, zmcli_replay_input_open(&in, std::string(1024, 'a').c_str()));
    EXPECT_EQ(-1, zmcli_replay_input_open(&in, tmp.path("missing.asc").c_str()));
    EXPECT_EQ(-1, zmcli_replay_input_open(&in, tmp.path("missing.blf").c_str()));
    zmcli_replay_input_close(&in);
}

TEST(ReplayInput, AscAndBlfGiveTheSameStream) {
    TempDir tmp;
    const uint64_t t0 = 1767323045678000000ull;
    auto recs = traffic();
    std::vector<std::string> paths;
    for (const char* name : {"same.asc", "same.blf"}) {
        std::string path = tmp.path(name);
        ZMCLI_LogWriter* w =
            zmcli_log_writer_open(path.c_str(), zmcli_log_format_for_path(path.c_str()), 0, nullptr, 0);
        ASSERT_NE(nullptr, w);
        for (size_t i = 0; i < recs.size(); ++i)
            ASSERT_EQ(1, zmcli_log_writer_write(w, &recs[i], static_cast<int>(1 + i % 3), t0 + i * 1234567));
        ASSERT_EQ(0, zmcli_log_writer_close(w));
        paths.push_back(path);
    }
    int end_asc, end_blf;
    auto a = read_frames(paths[0], &end_asc);
    auto b = read_frames(paths[1], &end_blf);
    EXPECT_EQ(0, end_asc);
    EXPECT_EQ(0, end_blf);
    ASSERT_EQ(recs.size(), a.size());
    ASSERT_EQ(recs.size(), b.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        SCOPED_TRACE(i);
        // Times read back start at 0 for the first record, so record 2 reads 0.002469134 s. ASC is
        // allowed 1e-6 s of error and BLF 1e-9 s.
        EXPECT_NEAR(i * 0.001234567, a[i].time, 1e-6);
        EXPECT_NEAR(i * 0.001234567, b[i].time, 1e-9);
        EXPECT_EQ(a[i].channel, b[i].channel);
        EXPECT_EQ(a[i].id, b[i].id);
        EXPECT_EQ(a[i].extended, b[i].extended);
        EXPECT_EQ(a[i].fd, b[i].fd);
        EXPECT_EQ(a[i].brs, b[i].brs);
        EXPECT_EQ(a[i].remote, b[i].remote);
        EXPECT_EQ(a[i].dlc, b[i].dlc);
        ASSERT_EQ(a[i].length, b[i].length);
        EXPECT_EQ(0, std::memcmp(a[i].data, b[i].data, static_cast<size_t>(a[i].length)));
        const auto& can = recs[i].payload.can;
        // The expected length is 8 for a classic code above 8, 0 for a remote frame, and otherwise
        // the code's table length. For example, record 2 (remote, code 8) must give 0.
        EXPECT_EQ(ZM_DLC_LENGTHS[can.ctrl.value & 0xF] > 8 && !(can.ctrl.value & ZM_CAN_CTRL_FDF)
                      ? 8
                      : ((can.ctrl.value & ZM_CAN_CTRL_RTR) ? 0 : ZM_DLC_LENGTHS[can.ctrl.value & 0xF]),
                  b[i].length);
    }
}

TEST(ReplayInput, RewindStartsOver) {
    TempDir tmp;
    std::string asc = tmp.path("r.asc"), blf = tmp.path("r.blf");
    // The date line and the noise line are consumed without giving a frame, so the record counter
    // reaches 2 at the first frame and 4 at the end.
    std::ofstream(asc) << "date x\n0.1 1 1 Rx d 0\nnoise\n0.2 1 2 Rx d 0\n";
    Bytes s;
    for (uint32_t id : {1u, 2u}) {
        Bytes o = blf_object(1, can_body(1, id, 0, 0, {}));
        // A type-42 object before each frame plays the part of the non-frame ASC lines, so both
        // files reach the same record counts.
        Bytes info = blf_object(42, Bytes{1, 0, 3, 0, 0, 0, 0, 0});
        s.insert(s.end(), info.begin(), info.end());
        s.insert(s.end(), o.begin(), o.end());
    }
    write_file(blf, blf_file(s, 4096));
    for (const std::string& path : {asc, blf}) {
        ZMCLI_ReplayInput in;
        ASSERT_EQ(0, zmcli_replay_input_open(&in, path.c_str()));
        for (int round = 0; round < 3; ++round) {
            ZMCLI_ReplayFrame f;
            ASSERT_EQ(1, zmcli_replay_input_next(&in, &f));
            EXPECT_EQ(1u, f.id);
            EXPECT_EQ(2u, in.record) << path;
            ASSERT_EQ(1, zmcli_replay_input_next(&in, &f));
            EXPECT_EQ(2u, f.id);
            EXPECT_EQ(0, zmcli_replay_input_next(&in, &f));
            EXPECT_EQ(4u, in.record);
            // Rewind resets the counter to 0, and the same two frames follow in each of the three
            // rounds.
            ASSERT_EQ(0, zmcli_replay_input_rewind(&in));
            EXPECT_EQ(0u, in.record);
        }
        zmcli_replay_input_close(&in);
    }
}

TEST(ReplayInput, BlfFrameErrorsEndTheInput) {
    TempDir tmp;
    struct Case {
        const char* what;
        Bytes object;
    } cases[] = {
        {"FD valid bytes above 64",
         [] {
             // A type-100 body whose byte 14 states 65 valid bytes follows one good frame. The
             // good frame is delivered, then next returns -1.
             Bytes b(84, 0);
             b[0] = 1;
             b[3] = 15;
             b[13] = 1;
             b[14] = 65;
             return blf_object(100, b);
         }()},
    };
    for (const auto& c : cases) {
        Bytes s = blf_object(1, can_body(1, 0x4, 0, 1, {1}));
        s.insert(s.end(), c.object.begin(), c.object.end());
        std::string path = tmp.path("e.blf");
        write_file(path, blf_file(s, 4096));
        int end;
        auto frames = read_frames(path, &end);
        EXPECT_EQ(1u, frames.size()) << c.what;
        EXPECT_EQ(-1, end) << c.what;
    }
}

TEST(ReplayInput, BlfCodesBeyondTheBytesKeepTheBytes) {
    // What python-can reads from the same objects: a classic body holds 8
    // bytes whatever its code says; an FD body's valid bytes decide the code.
    TempDir tmp;
    Bytes fd(84, 0);
    fd[0] = 1;
    fd[3] = 3;    // code 3 ...
    fd[13] = 1;   // FD
    fd[14] = 64;  // ... but 64 valid bytes
    auto data = seq(64, 0x40);
    std::copy(data.begin(), data.end(), fd.begin() + 20);
    // Two classic objects with codes 0x33 and 9 both read back eight bytes, reported as dlc 8 and
    // dlc 9. The FD object's 64 valid bytes turn its code 3 into dlc 15.
    Bytes s = blf_object(1, can_body(1, 0x4, 0, 0x33, seq(8, 0x55)));
    Bytes more = blf_object(1, can_body(1, 0x5, 0, 9, seq(8, 1)));
    s.insert(s.end(), more.begin(), more.end());
    more = blf_object(100, fd);
    s.insert(s.end(), more.begin(), more.end());
    std::string path = tmp.path("big.blf");
    write_file(path, blf_file(s, 4096));
    int end;
    auto frames = read_frames(path, &end);
    EXPECT_EQ(0, end);
    ASSERT_EQ(3u, frames.size());
    struct Want {
        int dlc, length;
        std::vector<uint8_t> data;
    } want[] = {{8, 8, seq(8, 0x55)}, {9, 8, seq(8, 1)}, {15, 64, data}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(want[i].dlc, frames[i].dlc) << i;
        ASSERT_EQ(want[i].length, frames[i].length) << i;
        EXPECT_EQ(want[i].data, std::vector<uint8_t>(frames[i].data, frames[i].data + frames[i].length)) << i;
    }
}

TEST(ReplayInput, LongLinesAreSkippedWhole) {
    TempDir tmp;
    std::string path = tmp.path("long.asc");
    // 1023 characters of noise then what looks like a frame: the tail of a
    // line is no line of its own. A line of exactly 1023 characters is whole.
    const std::string frame_1023 = "0.4 1 8 Rx d 1 02" + std::string(1023 - 17, ' ');
    // Four lines are written. The first is 1023 '#' running straight into frame text (1040
    // characters). The second is a frame line padded with 1100 spaces, then comes the
    // 1023-character frame, and then one more line. Only ids 8 and 0xA come through, yet all four
    // lines count as records.
    std::ofstream(path) << std::string(1023, '#') << "0.5 1 9 Rx d 1 01\n"
                        << "0.55 1 7 Rx d 8 01 02 03 04 05 06 07 08" << std::string(1100, ' ') << "\n"
                        << frame_1023 << "\n0.6 1 A Rx d 0\n";
    uint32_t records;
    int end;
    auto frames = read_frames(path, &end, &records);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(8u, frames[0].id);
    EXPECT_EQ(0xAu, frames[1].id);
    EXPECT_EQ(4u, records);
    EXPECT_EQ(0, end);
}

// Its zlib containers are read; its first CAN FD object states 64 data bytes
// but holds 48, which ends the input instead of borrowing the next object's.
TEST(ReplayInput, CompressedFixtureWithShortFdObjectIsAnError) {
    // The test is skipped, not failed, when the fixture is not readable under fixtures_dir().
    if (access((fixtures_dir() + "/logs/issue_1905.blf").c_str(), R_OK) != 0)
        GTEST_SKIP() << "public log fixtures not found at " << fixtures_dir() << "/logs";
    int end;
    auto frames = read_frames(fixtures_dir() + "/logs/issue_1905.blf", &end);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(-1, end);
}

// Inputs kept from fuzzing runs (and seeds); each must pass without a crash
// or a sanitizer report.
TEST(ReplayInput, FuzzCorpus) {
    namespace fs = std::filesystem;
    size_t n = 0;
    for (const char* kind : {"blf", "asc"}) {
        fs::path dir = fs::path(source_dir()) / "tests/logging/corpus" / kind;
        // A missing corpus directory fails the test outright, and at least one file must be found
        // across both kinds.
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        for (const auto& e : fs::directory_iterator(dir)) {
            Bytes b = read_file(e.path().string());
            if (std::string(kind) == "blf")
                zm_fuzz_blf(b.data(), b.size());
            else
                zm_fuzz_asc(b.data(), b.size());
            ++n;
        }
    }
    EXPECT_GT(n, 0u);
}

namespace {

struct Skip {
    uint32_t line;
    std::string reason;
};

// The on_skip callback: the context is the vector set as on_skip_context, and the reason is copied
// into a std::string.
void collect_skip(void* context, uint32_t line, const char* reason) {
    static_cast<std::vector<Skip>*>(context)->push_back({line, reason});
}

// Everything one ASC read leaves behind: the frames, each reported skip, and the input's counters
// copied before close.
struct AscRun {
    std::vector<ZMCLI_ReplayFrame> frames;
    std::vector<Skip> skips;
    uint32_t skipped = 0, malformed = 0;
    int end = 0, begun = 0, ended = 0, cut = 0;
    uint64_t start_ns = 0;
};

AscRun run_asc(const std::string& path) {
    AscRun r;
    ZMCLI_ReplayInput in;
    if (zmcli_replay_input_open(&in, path.c_str()) != 0) {
        // -2 marks a failed open, apart from next's own results.
        r.end = -2;
        return r;
    }
    in.on_skip = collect_skip;
    in.on_skip_context = &r.skips;
    ZMCLI_ReplayFrame f;
    while ((r.end = zmcli_replay_input_next(&in, &f)) == 1) r.frames.push_back(f);
    r.skipped = in.skipped;
    r.malformed = in.malformed;
    r.begun = in.begun;
    r.ended = in.ended;
    r.cut = in.cut;
    r.start_ns = in.start_ns;
    zmcli_replay_input_close(&in);
    return r;
}

const char kBodyHeader[] = "date Mon Jan 6 09:30:00.000 am 2025\n"
                           "base hex  timestamps absolute\n"
                           "internal events logged\n"
                           "// version 9.0.0\n"
                           "Begin Triggerblock Mon Jan 6 09:30:00.000 am 2025\n"
                           "   0.000000 Start of measurement\n";

} // namespace

TEST(ReplayInput, AscLinesFramesSkipsAndWarnings) {
    TempDir tmp;
    struct Case {
        const char* what;
        std::string text;
        std::vector<uint32_t> ids;           // frames delivered
        std::vector<uint32_t> warned_lines;  // line numbers reported
        uint32_t skipped;
        int cut;
    } cases[] = {
        {"d 40: no DLC code", std::string(kBodyHeader) + "   0.1 1 123 Rx d 40 00 01 02 03 04 05 06 07\nEnd TriggerBlock\n",
         {}, {7}, 1, 0},
        {"d 8 with two bytes", std::string(kBodyHeader) + "   0.1 1 125 Rx d 8 AA BB\nEnd TriggerBlock\n", {}, {7}, 1, 0},
        {"three-digit data words", std::string(kBodyHeader) + "   0.1 1 126 Rx d 2 AAA BBB\nEnd TriggerBlock\n", {}, {7}, 1,
         0},
        {"non-hex data", std::string(kBodyHeader) + "   0.1 1 128 Rx d 2 GG HH\nEnd TriggerBlock\n", {}, {7}, 1, 0},
        {"remote without DLC", std::string(kBodyHeader) + "   0.1 1 127 Tx r\nEnd TriggerBlock\n", {0x127}, {}, 0, 0},
        {"an error frame is skipped, not warned",
         std::string(kBodyHeader) + "   0.1 1 ErrorFrame\n   0.2 1 100 Rx d 1 01\nEnd TriggerBlock\n", {0x100}, {}, 1, 0},
        {"no trigger block lines", "date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\n"
                                   "   0.1 1 100 Rx d 1 01\n   0.2 1 200 Rx d 0",
         {0x100, 0x200}, {}, 0, 0},
        {"cut by a crash at a line end", std::string(kBodyHeader) + "   0.1 1 100 Rx d 1 01\n   0.2 1 200 Rx d 1 02\n",
         {0x100, 0x200}, {}, 0, 0},
        {"cut by a crash inside a line",
         std::string(kBodyHeader) + "   0.1 1 100 Rx d 1 01\n   0.2 1 200 Rx d 8 01 02 03 04 05 06 07 0", {0x100}, {8},
         1, 1},
    };
    // Each case overwrites case.asc. Warnings go only to malformed lines, so malformed equals the
    // warned count. An error frame raises skipped without a warning, and Start of measurement
    // raises neither.
    for (const auto& c : cases) {
        const std::string path = tmp.path("case.asc");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        const AscRun r = run_asc(path);
        EXPECT_EQ(0, r.end) << c.what;
        std::vector<uint32_t> ids, lines;
        for (const auto& f : r.frames) ids.push_back(f.id);
        for (const auto& s : r.skips) lines.push_back(s.line);
        EXPECT_EQ(c.ids, ids) << c.what;
        EXPECT_EQ(c.warned_lines, lines) << c.what;
        EXPECT_EQ(c.skipped, r.skipped) << c.what << ": Start of measurement is no skipped frame";
        EXPECT_EQ(c.warned_lines.size(), r.malformed) << c.what;
        EXPECT_EQ(c.cut, r.cut) << c.what;
        EXPECT_NE(0u, r.start_ns) << c.what << ": the date line was read";
    }
    // The remote frame without a DLC keeps code 0 and no data.
    const std::string path = tmp.path("remote.asc");
    std::ofstream(path) << kBodyHeader << "   0.1 1 127 Tx r\nEnd TriggerBlock\n";
    const AscRun r = run_asc(path);
    ASSERT_EQ(1u, r.frames.size());
    EXPECT_EQ(1, r.frames[0].remote);
    EXPECT_EQ(0, r.frames[0].dlc);
    EXPECT_EQ(1, r.frames[0].tx);
    // The 0.1 s in the line becomes 100000000 ns.
    EXPECT_EQ(100000000u, r.frames[0].time_ns);
}

TEST(ReplayInput, BlfStartTimeFromItsHeader) {
    TempDir tmp;
    const std::string path = tmp.path("start.blf");
    // 2025-01-06 09:30:00.125 UTC
    const uint64_t start = 1736155800125000000ull;
    ZMCLI_LogWriter* w = zmcli_log_writer_open(path.c_str(), ZMCLI_LOG_FORMAT_BLF, start, nullptr, 0);
    ASSERT_NE(nullptr, w);
    auto m = make_can({.id = 0x5, .dlc = 1, .data = {1}});
    // The frame is stamped 1234567891 ns after the start written to the header.
    ASSERT_EQ(1, zmcli_log_writer_write(w, &m, 1, start + 1234567891ull));
    ASSERT_EQ(0, zmcli_log_writer_close(w));
    ZMCLI_ReplayInput in;
    ASSERT_EQ(0, zmcli_replay_input_open(&in, path.c_str()));
    // start_ns comes from the BLF header at open, before any frame is read.
    EXPECT_EQ(start, in.start_ns);
    ZMCLI_ReplayFrame f;
    ASSERT_EQ(1, zmcli_replay_input_next(&in, &f));
    EXPECT_EQ(1234567891ull, f.time_ns) << "ns stamps come through exactly";
    zmcli_replay_input_close(&in);
}
