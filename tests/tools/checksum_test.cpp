/*
 * Tests the CRC routines and the checksum command. A bitwise reference_crc, independent of the
 * table code, supplies the expected values for the built-ins, for extra parameter sets and for
 * split streaming updates. The Checksum fixture writes a two-segment Intel HEX image into its own
 * temporary directory. Its run() calls zmcli_checksum with option words only, captures stdout and
 * stderr, and sets the shared g_config format and verbosity for that call before restoring them.
 * The tests compare exact text, JSON and CSV output, error texts, refusal of non-regular files,
 * streaming of large binaries, progress output and a plug-in loaded by path.
 */
#include "commands/tools/zmcli_checksum.h"
#include "zm_test_paths.h"

#include "base/zmcli.h"
#include "cli/zmcli_dispatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Nothing here forwards to a daemon (the diagnostics libraries refer to the hooks).
const ZMCLI_Hooks g_zmcli_hooks = {};

namespace {

// The CRC as defined bit by bit, independent of the table code under test.
uint32_t reference_crc(uint32_t poly, uint32_t init, bool refin, bool refout, uint32_t xorout, int width,
                       const uint8_t* data, size_t n) {
    const uint32_t mask = width == 16 ? 0xFFFF : 0xFFFFFFFF;
    // For width 16, top is 0x8000, the bit whose loss on a shift decides whether the polynomial is
    // folded in.
    const uint32_t top = 1u << (width - 1);
    // Reverses the lowest bits bits: refl(0x01, 8) is 0x80.
    auto refl = [](uint32_t v, int bits) {
        uint32_t r = 0;
        for (int i = 0; i < bits; ++i)
            if (v & (1u << i)) r |= 1u << (bits - 1 - i);
        return r;
    };
    uint32_t reg = init & mask;
    for (size_t i = 0; i < n; ++i) {
        uint32_t b = refin ? refl(data[i], 8) : data[i];
        // Each byte enters the register's top eight bits, most significant bit first. Reflecting
        // the byte beforehand amounts to feeding it least significant bit first.
        reg ^= b << (width - 8);
        // The mask drops the bit pushed past width, so 0x18005 on 16 bits acts exactly like
        // 0x8005.
        for (int k = 0; k < 8; ++k) reg = (reg & top) ? ((reg << 1) ^ poly) & mask : (reg << 1) & mask;
    }
    if (refout) reg = refl(reg, width);
    return (reg ^ xorout) & mask;
}

// Exactly four built-ins are expected, and their CRCs of "123456789" must equal the published
// check values in the order listed.
TEST(Crc, BuiltinsMatchCheckValuesAndTheBitwiseDefinition) {
    int n = 0;
    const ZMCLI_CrcParams* b = zmcli_crc_builtins(&n);
    ASSERT_EQ(n, 4);
    const uint8_t check[] = "123456789";
    const uint32_t published[] = {0xCBF43926, 0x29B1, 0x31C3, 0x4B37};
    for (int i = 0; i < n; ++i) EXPECT_EQ(crc_one(&b[i], check, 9), published[i]) << b[i].name;

    // Every combination of reflection, both widths, odd polynomials; all
    // lengths around the 8-byte slicing boundary; split updates.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(300);
    for (auto& x : data) x = static_cast<uint8_t>(rng());
    ZMCLI_CrcParams sets[] = {
        b[0],
        b[1],
        b[2],
        b[3],
        {"r16-mixed", 0x3D65, 0x1234, 1, 0, 0xFFFF, 16, 0},
        {"r32-mixed", 0x1EDC6F41, 0xDEADBEEF, 0, 1, 0x5A5A5A5A, 32, 0},
        {"r32-refl", 0x814141AB, 0, 1, 1, 0, 32, 0},
        {"poly-above-width", 0x18005, 0, 0, 0, 0, 16, 0},
    };
    for (auto& p : sets) {
        // The lengths straddle multiples of 8, 16 and 64, plus 0 and 299.
        for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 299}) {
            uint32_t want =
                reference_crc(p.poly, p.init, p.reflect_in, p.reflect_out, p.xorout, p.width, data.data(), len);
            EXPECT_EQ(crc_one(&p, data.data(), len), want) << p.name << " len " << len;
            ZMCLI_CrcState st;
            crc_begin(&st, &p);
            // Cutting at len / 3 splits 9 bytes into 3 and 6 and makes the first update empty for
            // lengths 0 and 1. So crc_update must take zero bytes and keep its state across calls.
            size_t cut = len / 3;
            crc_update(&st, data.data(), cut);
            crc_update(&st, data.data() + cut, len - cut);
            EXPECT_EQ(crc_final(&st), want) << p.name << " split " << len;
        }
    }
}

// Builds one Intel HEX record whose last byte makes the low byte of the sum of all fields zero. An
// end record with no data at address 0 sums to 1, so its checksum is 0x100 - 1 = 0xFF, giving
// ":00000001FF".
std::string ihex(uint8_t type, uint16_t addr, const std::vector<uint8_t>& data) {
    char buf[600];
    int n = std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(data.size()), addr, type);
    unsigned sum = data.size() + (addr >> 8) + (addr & 0xFF) + type;
    for (uint8_t b : data) {
        n += std::snprintf(buf + n, sizeof buf - n, "%02X", b);
        sum += b;
    }
    std::snprintf(buf + n, sizeof buf - n, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return buf;
}

struct Result {
    int rc;
    std::string out, err;
};

class Checksum : public ::testing::Test {
  protected:
    // seg_a_ holds 1, 4, 7 … 94 and seg_b_ holds 0xF0 down to 0xE1. seg_a_ goes out as two
    // adjacent 16-byte records, so it reads as one 32-byte segment. The type 04 record sets the
    // upper address to 0x0001, which puts seg_b_'s record at 0x8000 at 0x00018000, a second
    // segment: 48 bytes in all.
    void SetUp() override {
        char tmpl[] = "/tmp/checksum_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (int i = 0; i < 32; ++i) seg_a_.push_back(static_cast<uint8_t>(i * 3 + 1));
        for (int i = 0; i < 16; ++i) seg_b_.push_back(static_cast<uint8_t>(0xF0 - i));
        std::string text = ihex(0, 0x0000, std::vector<uint8_t>(seg_a_.begin(), seg_a_.begin() + 16)) +
                           ihex(0, 0x0010, std::vector<uint8_t>(seg_a_.begin() + 16, seg_a_.end())) +
                           ihex(4, 0, {0x00, 0x01}) + ihex(0, 0x8000, seg_b_) + ":00000001FF\n";
        two_ = write("two.hex", text);
    }
    // Only the files listed by write() are removed before rmdir, so a test that makes other
    // entries in dir_ must remove them itself.
    void TearDown() override {
        for (auto& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
        g_config.format = ZMCLI_FORMAT_TEXT;
        g_config.verbose = 0;
    }
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        files_.push_back(path);
        return path;
    }
    // args is taken by value because argv needs non-const char* into its strings, and argc leaves
    // out the trailing null. The first word is an option, not a program name. g_config is restored
    // afterwards, so the next run starts in text format at verbosity 0.
    Result run(std::vector<std::string> args, ZMCLI_OutputFormat fmt = ZMCLI_FORMAT_TEXT, int verbose = 0) {
        g_config.format = fmt;
        g_config.verbose = verbose;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int rc = zmcli_checksum(static_cast<int>(args.size()), argv.data());
        Result r{rc, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
        g_config.format = ZMCLI_FORMAT_TEXT;
        g_config.verbose = 0;
        return r;
    }
    // Eight zero-padded uppercase digits, the form the command prints even for 16-bit CRCs, for
    // example "00004B37".
    static std::string hex(uint32_t v) {
        char b[9];
        std::snprintf(b, sizeof b, "%08X", v);
        return b;
    }
    // crc32-ieee, the algorithm the command uses when no --algo is given.
    uint32_t crc32(const std::vector<uint8_t>& d) {
        return reference_crc(0x04C11DB7, 0xFFFFFFFF, true, true, 0xFFFFFFFF, 32, d.data(), d.size());
    }
    // The combined checksum covers seg_a_ then seg_b_ with nothing between them, although they sit
    // at 0x0 and 0x18000.
    std::vector<uint8_t> both() const {
        std::vector<uint8_t> v = seg_a_;
        v.insert(v.end(), seg_b_.begin(), seg_b_.end());
        return v;
    }
    std::string dir_, two_;
    std::vector<std::string> files_;
    std::vector<uint8_t> seg_a_, seg_b_;
};

TEST_F(Checksum, SelfTest) {
    Result r = run({"--self-test"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "CRC self-test: all 4 algorithms passed (check values match).\n"
                     "  crc32-ieee     poly=0x04C11DB7 init=0xFFFFFFFF check=0xCBF43926\n"
                     "  crc16-ccitt    poly=0x00001021 init=0x0000FFFF check=0x000029B1\n"
                     "  crc16-xmodem   poly=0x00001021 init=0x00000000 check=0x000031C3\n"
                     "  crc16-modbus   poly=0x00008005 init=0x0000FFFF check=0x00004B37\n");
    EXPECT_EQ(r.err, "");
    r = run({"--self-test"}, ZMCLI_FORMAT_JSON);
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("\"status\":\"ok\""), std::string::npos);
    EXPECT_NE(r.out.find("\"check\":\"0x00004B37\""), std::string::npos);
    // Only as the first word.
    r = run({"--file=" + two_, "--self-test"});
    // After --file, --self-test has no effect and the file's plain checksum is printed.
    EXPECT_EQ(r.out, hex(crc32(both())) + "\n");
}

TEST_F(Checksum, TwoSegmentImageInEveryFormat) {
    const std::string a = hex(crc32(seg_a_)), b = hex(crc32(seg_b_)), all = hex(crc32(both()));
    Result r = run({"--file=" + two_});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, all + "\n");

    // --file also takes its value from the next word. Verbosity 1 adds the header and per-segment
    // lines with absolute addresses.
    r = run({"--file", two_}, ZMCLI_FORMAT_TEXT, 1);
    EXPECT_EQ(r.out, "File:    " + two_ + " (detected hex)\n" + "Algo:    crc32-ieee\n" +
                         "Bytes:   48  (2 segments)\n" + "Combined checksum (all segments, streaming): " + all + "\n" +
                         "Per-segment:\n" + "  seg 0 @ 0x00000000 (32 bytes): " + a + "\n" +
                         "  seg 1 @ 0x00018000 (16 bytes): " + b + "\n");

    r = run({"--file=" + two_, "--segment=1"}, ZMCLI_FORMAT_TEXT, 1);
    EXPECT_EQ(r.out, "File:    " + two_ + " (detected hex)\n" + "Algo:    crc32-ieee\n" + "Bytes:   16  (1 segment)\n" +
                         "Segment 1 @ 0x00018000 (16 bytes): CRC = " + b + "\n");

    for (auto fmt : {ZMCLI_FORMAT_JSON, ZMCLI_FORMAT_JSONL}) {
        r = run({"--file=" + two_}, fmt);
        EXPECT_EQ(r.out,
                  "{\"status\":\"ok\",\"file\":\"" + two_ +
                      "\",\"format\":\"hex\",\"segments\":2,\"bytes\":48,\"algo\":\"crc32-ieee\",\"checksum\":\"" +
                      all + "\",\"per_segment\":[{\"seg\":0,\"addr\":\"0x00000000\",\"bytes\":32,\"crc\":\"" + a +
                      "\"},{\"seg\":1,\"addr\":\"0x00018000\",\"bytes\":16,\"crc\":\"" + b + "\"}]}\n");
        r = run({"--file=" + two_, "--segment=0"}, fmt);
        EXPECT_EQ(r.out, "{\"status\":\"ok\",\"file\":\"" + two_ +
                             "\",\"format\":\"hex\",\"segments\":1,\"bytes\":32,\"algo\":\"crc32-ieee\",\"segment\":0,"
                             "\"segment_addr\":\"0x00000000\",\"segment_crc\":\"" +
                             a + "\"}\n");
    }
    // The global output option may reach us under the same name.
    r = run({"--file=" + two_, "--format=json"}, ZMCLI_FORMAT_JSON);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("\"checksum\":\"" + all + "\""), std::string::npos) << r.out;
    r = run({"--file=" + two_}, ZMCLI_FORMAT_CSV);
    // One CSV row per segment, then an all row with an empty address and the total byte count.
    EXPECT_EQ(r.out, "seg,addr,bytes,crc\n0,0x00000000,32," + a + "\n1,0x00018000,16," + b + "\nall,,48," + all + "\n");
}

// check.bin holds "123456789", so each built-in alone prints its check value. An override changes
// one parameter. crc32-ieee with --xorout=0 skips the final inversion, giving 0xCBF43926 ^
// 0xFFFFFFFF. xmodem with init 0xFFFF matches ccitt. "010" is read as octal 8.
TEST_F(Checksum, BuiltinChoiceAndOverrides) {
    auto path = write("check.bin", "123456789");
    struct Case {
        std::vector<std::string> extra;
        std::string out;
    } cases[] = {
        {{"--algo=crc16-modbus"}, "00004B37\n"},
        {{"--algo=crc16-ccitt"}, "000029B1\n"},
        {{"--algo=crc16-xmodem"}, "000031C3\n"},
        {{"--algo=crc32-ieee", "--xorout=0"}, hex(0xCBF43926 ^ 0xFFFFFFFF) + "\n"},
        {{"--algo=crc16-xmodem", "--init=0xFFFF"}, "000029B1\n"}, // becomes CCITT-FALSE
        {{"--algo=crc16-ccitt", "--init=0", "--poly=0x1021", "--xorout=0"}, "000031C3\n"},
        {{"--algo=crc16-modbus", "--poly=0xA001"},
         hex(reference_crc(0xA001, 0xFFFF, true, true, 0, 16, reinterpret_cast<const uint8_t*>("123456789"), 9)) +
             "\n"},
        {{"--algo=crc32-ieee", "--init=010"}, // octal prefix
         hex(reference_crc(0x04C11DB7, 8, true, true, 0xFFFFFFFF, 32, reinterpret_cast<const uint8_t*>("123456789"),
                           9)) +
             "\n"},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = {"--file=" + path};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r = run(args);
        EXPECT_EQ(r.rc, 0) << c.extra[0] << r.err;
        EXPECT_EQ(r.out, c.out) << c.extra[0];
    }
}

TEST_F(Checksum, Errors) {
    std::string many;
    // Records one byte long, placed 0x10 apart, never join, so many.hex holds 65 segments, one
    // past the limit of 64.
    for (int i = 0; i < 65; ++i) many += ihex(0, static_cast<uint16_t>(i * 0x10), {1});
    auto many_path = write("many.hex", many + ":00000001FF\n");
    auto bad_hex = write("bad.hex", ihex(2, 0, {0, 0}));
    const std::string missing_lib = dir_ + "/nope.so";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "ERROR: --file is required (or use --self-test)\n"},
        {{"--file=" + two_, "--segment=2"}, "ERROR: --segment=2 out of range (image has 2 segments, 0..1)\n"},
        {{"--file=" + two_, "--segment=-1"}, "ERROR: --segment=-1 out of range (image has 2 segments, 0..1)\n"},
        {{"--file=" + two_, "--segment=one"},
         "ERROR: Invalid --segment value 'one' (expected all or a segment index)\n"},
        {{"--file=" + many_path}, "ERROR: image has too many segments (65); max 64\n"},
        {{"--file=" + bad_hex},
         "ERROR: Intel HEX line 1: Extended Segment Address (type 02) not supported, use Linear (type 04)\n"},
        {{"--file=" + two_, "--format=elf"}, "ERROR: Unknown --format 'elf' (expected auto|bin|hex|s19)\n"},
        {{"--file=" + two_, "--poly=0x1FFFFFFFF"},
         "ERROR: Invalid --poly value '0x1FFFFFFFF' (expected a number up to 0xFFFFFFFF)\n"},
        {{"--file=" + two_, "--init=12z"}, "ERROR: Invalid --init value '12z' (expected a number up to 0xFFFFFFFF)\n"},
        // A misspelt built-in is not looked up as a library.
        {{"--file=" + two_, "--algo=crc32-iee"},
         "ERROR: Unknown --algo 'crc32-iee': not a builtin name and not a loadable DLL/.so file\n"},
        {{"--file=" + two_, "--algo=libz.so.1"},
         "ERROR: Unknown --algo 'libz.so.1': not a builtin name and not a loadable DLL/.so file\n"},
    };
    for (auto& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.rc, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // A path that does not load: the loader's own text comes first.
    Result r = run({"--file=" + two_, "--algo=" + missing_lib});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("WARN: " + missing_lib), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ERROR: Unknown --algo '" + missing_lib + "'"), std::string::npos) << r.err;
    // A library without the entry point.
    r = run({"--file=" + two_, "--algo=" ZM_CHECKSUM_PLUGIN_EMPTY});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("ComputeChecksum"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ERROR: Unknown --algo"), std::string::npos) << r.err;
    // JSON mode: one error document on stdout.
    r = run({"--file=" + two_, "--segment=5"}, ZMCLI_FORMAT_JSON);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("\"status\":\"error\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--segment=5 out of range"), std::string::npos) << r.out;
}

// Anything but a regular file is refused at once: a FIFO used to block for
// ever, a directory gave "Out of memory reading".
TEST_F(Checksum, RefusesWhatIsNotARegularFile) {
    // The .bin names suggest a binary image, and the second row forces --format=hex. The check on
    // the file type must still refuse both before any read.
    std::string fifo = dir_ + "/pipe.bin", sub = dir_ + "/folder.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--file=" + fifo}, "ERROR: Not a regular file: " + fifo + " (a FIFO)\n"},
        {{"--file=" + fifo, "--format=hex"}, "ERROR: Not a regular file: " + fifo + " (a FIFO)\n"},
        {{"--file=" + sub}, "ERROR: Not a regular file: " + sub + " (a directory)\n"},
        {{"--file=/dev/zero"}, "ERROR: Not a regular file: /dev/zero (a character device)\n"},
        {{"--file=" + dir_ + "/none.bin"}, "ERROR: Cannot open file: " + dir_ + "/none.bin\n"},
    };
    for (auto& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.rc, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // These entries are not in files_, so they are removed here, or TearDown's rmdir would meet a
    // non-empty directory.
    std::remove(fifo.c_str());
    rmdir(sub.c_str());
}

// A binary is streamed through a small buffer: sizes around the buffer and
// an empty file give the CRC of the whole file, for every built-in and the
// plug-in, in every output form.
TEST_F(Checksum, BinaryImagesStream) {
    std::mt19937 rng(5);
    // Random files, seeded with 5, at sizes 0, 1, just under and at 1 MiB, and 3 MiB plus 17
    // bytes.
    for (size_t size : {size_t{0}, size_t{1}, size_t{(1u << 20) - 1}, size_t{1u << 20}, size_t{(3u << 20) + 17}}) {
        std::string data(size, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        auto path = write("img" + std::to_string(size) + ".bin", data);
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
        int n = 0;
        const ZMCLI_CrcParams* b = zmcli_crc_builtins(&n);
        for (int i = 0; i < n; ++i) {
            const std::string want = hex(reference_crc(b[i].poly, b[i].init, b[i].reflect_in, b[i].reflect_out,
                                                       b[i].xorout, b[i].width, bytes, size));
            Result r = run({"--file=" + path, std::string("--algo=") + b[i].name});
            EXPECT_EQ(r.rc, 0) << size << r.err;
            EXPECT_EQ(r.out, want + "\n") << size << " " << b[i].name;
        }
        const std::string crc = hex(crc32(std::vector<uint8_t>(bytes, bytes + size)));
        const std::string n_str = std::to_string(size);
        Result r = run({"--file=" + path}, ZMCLI_FORMAT_JSON);
        // An empty file has 0 segments and an empty per_segment list but still a checksum. For
        // crc32-ieee the register 0xFFFFFFFF, reflected and xored with 0xFFFFFFFF, gives 00000000.
        std::string per =
            size ? "{\"seg\":0,\"addr\":\"0x00000000\",\"bytes\":" + n_str + ",\"crc\":\"" + crc + "\"}" : "";
        EXPECT_EQ(r.out, "{\"status\":\"ok\",\"file\":\"" + path +
                             "\",\"format\":\"bin\",\"segments\":" + (size ? "1" : "0") + ",\"bytes\":" + n_str +
                             ",\"algo\":\"crc32-ieee\",\"checksum\":\"" + crc + "\",\"per_segment\":[" + per + "]}\n");
        r = run({"--file=" + path, "--segment=0"});
        if (size) {
            EXPECT_EQ(r.out, crc + "\n");
        } else {
            EXPECT_EQ(r.err, "ERROR: --segment=0 out of range (image has 0 segments, 0..-1)\n");
        }
        uint32_t sum = 0;
        for (size_t k = 0; k < size; ++k) sum += bytes[k];
        // The plug-in echoes poly, init and xorout, here 1, 0 and 0, followed by the byte sum. For
        // an empty file only the all row appears.
        r = run({"--file=" + path, "--algo=" ZM_CHECKSUM_PLUGIN, "--poly=1"}, ZMCLI_FORMAT_CSV);
        EXPECT_EQ(r.rc, 0) << r.err;
        const std::string echo = hex(1) + hex(0) + hex(0) + hex(sum);
        EXPECT_EQ(r.out, "seg,addr,bytes,crc\n" + (size ? "0,0x00000000," + n_str + "," + echo + "\n" : std::string()) +
                             "all,," + n_str + "," + echo + "\n");
    }
}

// Times are milliseconds from begin at 5000. Nothing shows before one second has passed. 6000
// shows 25%. 6100 is dropped, only 100 ms after the last line shown, and 6200 shows 50%. Each line
// begins with a carriage return, and end clears the line with ESC[K.
TEST(ChecksumProgress, ShownOnlyForLongInputsOnATerminal) {
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    ASSERT_NE(out, nullptr);
    ZMCLI_Progress p;
    const uint64_t total = 100u << 20;
    zmcli_progress_begin(&p, out, true, "checksum", total, 5000);
    zmcli_progress_update(&p, 10u << 20, 5900); // within the first second
    std::fflush(out);
    EXPECT_EQ(std::string(text, len), "");
    zmcli_progress_update(&p, 25u << 20, 6000);
    zmcli_progress_update(&p, 30u << 20, 6100); // too soon after the last
    zmcli_progress_update(&p, 50u << 20, 6200);
    zmcli_progress_end(&p);
    std::fflush(out);
    EXPECT_EQ(std::string(text, len), "\rchecksum: 25.0 of 100.0 MiB (25%)\rchecksum: 50.0 of 100.0 MiB (50%)\r\033[K");

    // Not a terminal: never anything.
    std::fclose(out);
    std::free(text);
    text = nullptr;
    out = open_memstream(&text, &len);
    // With the terminal flag false, even a full update a minute later and end write nothing.
    zmcli_progress_begin(&p, out, false, "checksum", total, 0);
    zmcli_progress_update(&p, total, 60000);
    zmcli_progress_end(&p);
    std::fflush(out);
    EXPECT_EQ(len, 0u);
    std::fclose(out);
    std::free(text);
}

TEST_F(Checksum, ExternalPlugin) {
    const std::string lib = ZM_CHECKSUM_PLUGIN;
    auto sum = [](const std::vector<uint8_t>& v) {
        uint32_t s = 0;
        for (auto x : v) s += x;
        return s;
    };
    // Parameters reach the plug-in; absent ones are 0.
    Result r = run({"--file=" + two_, "--algo=" + lib, "--poly=0x04C11DB7", "--init=7"}, ZMCLI_FORMAT_TEXT, 1);
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string prefix = "04C11DB7" + hex(7) + hex(0);
    EXPECT_EQ(r.out, "File:    " + two_ + " (detected hex)\nAlgo:    " + lib +
                         "\nBytes:   48  (2 segments)\nCombined checksum (all segments, streaming): " + prefix +
                         hex(sum(both())) + "\nPer-segment:\n  seg 0 @ 0x00000000 (32 bytes): " + prefix +
                         hex(sum(seg_a_)) + "\n  seg 1 @ 0x00018000 (16 bytes): " + prefix + hex(sum(seg_b_)) + "\n");

    // --segment=1 hands the plug-in only seg_b_'s 16 bytes.
    r = run({"--file=" + two_, "--algo=" + lib, "--segment=1", "--xorout=0x10"}, ZMCLI_FORMAT_JSON);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("\"segment_crc\":\"" + hex(0) + hex(0) + hex(0x10) + hex(sum(seg_b_)) + "\""),
              std::string::npos)
        << r.out;

    // A short result is printed as it is.
    r = run({"--file=" + two_, "--algo=" + lib, "--poly=3"});
    // The plug-in reports 3 bytes, printed as six hex digits.
    EXPECT_EQ(r.out, "000000\n");

    // The first three rows fail on segment 0, so segments are computed before the combined buffer.
    // xorout 0xFA fails only at 48 bytes or more. The 32- and 16-byte segments pass and the
    // combined 48 bytes fail, while --segment=0 passes only 32 bytes and succeeds.
    struct Case {
        std::vector<std::string> extra;
        std::string err;
    } cases[] = {
        {{"--poly=0x0B16"}, "ERROR: external ComputeChecksum failed on segment 0\n"}, // 17 bytes claimed
        {{"--poly=0x2E40"}, "ERROR: external ComputeChecksum failed on segment 0\n"}, // 0 bytes
        {{"--poly=0xDEAD"}, "ERROR: external ComputeChecksum failed on segment 0\n"},
        {{"--xorout=0xFA"}, "ERROR: external ComputeChecksum failed on combined buffer\n"},
        {{"--xorout=0xFA", "--segment=0"}, ""},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = {"--file=" + two_, "--algo=" + lib};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        r = run(args);
        EXPECT_EQ(r.rc, c.err.empty() ? 0 : 1) << c.extra[0];
        EXPECT_EQ(r.err, c.err) << c.extra[0];
    }
}

} // namespace
