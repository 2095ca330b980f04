/*
 * Checks how the firmware loader turns Intel HEX, S-record and raw binary files into address
 * segments, using files that the fixture writes into a temporary directory for each test. The ihex
 * and srec helpers build records with correct checksums so each test controls its exact input, and
 * segments copies a loaded image into values that can be compared. The tests cover segment layout
 * and order, format choice by argument, extension and content, error messages with line numbers,
 * refusal of files that are not regular, the limits on decoded size and line length, progress
 * reporting through fw_load_ex, and errors in JSON mode. The failure cases expect an empty image
 * after a failed load.
 */
#include "engines/fwloader/zmcli_fwloader.h"

#include "base/zmcli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Fixture that gives each test a fresh directory under /tmp. Files created through write are
// deleted in TearDown, before the directory itself is removed.
class FwLoader : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/fwloader_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // How load errors are printed depends on the global output mode, so each test starts in
        // text mode, where errors go to stderr.
        g_config.format = ZMCLI_FORMAT_TEXT;
    }
    void TearDown() override {
        // Files are removed first, because rmdir only removes an empty directory; a file not
        // listed in files_ keeps the directory in place.
        for (auto& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    // Writes in binary mode so the content, including \r and lone \n, reaches the file byte for
    // byte. The path is recorded so TearDown can delete it.
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        files_.push_back(path);
        return path;
    }
    // Loads and returns the error output (empty on success).
    std::string load(const std::string& path, const char* format, ZMCLI_FwImage* img, int* rc) {
        ::testing::internal::CaptureStderr();
        *rc = fw_load(path.c_str(), format, img);
        // Capturing ends here and the caller gets the exact error text, including the ERROR:
        // prefix and the trailing newline.
        return ::testing::internal::GetCapturedStderr();
    }
    // The temporary directory for this test and every file written into it through write.
    std::string dir_;
    std::vector<std::string> files_;
};

// A segment as plain values, so whole images can be compared with ==. The defaulted operator
// compares the start address and the bytes.
struct Seg {
    uint32_t start;
    std::vector<uint8_t> data;
    bool operator==(const Seg&) const = default;
};

// Copies each segment's bytes out of the image, so the result stays valid after fw_image_free.
std::vector<Seg> segments(const ZMCLI_FwImage& img) {
    std::vector<Seg> out;
    for (int i = 0; i < img.count; ++i)
        out.push_back({img.segments[i].start,
                       std::vector<uint8_t>(img.segments[i].data, img.segments[i].data + img.segments[i].length)});
    return out;
}

// Returns n bytes counting up from "from", wrapping past 0xFF through the cast; for example,
// seq(0x30, 4) is 30 31 32 33.
std::vector<uint8_t> seq(uint8_t from, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
    return v;
}

// Intel HEX record with a correct checksum.
std::string ihex(uint8_t type, uint16_t addr, const std::vector<uint8_t>& data) {
    char buf[600];
    int n = std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(data.size()), addr, type);
    // The checksum covers the length, both address bytes, the type and the data, and is the two's
    // complement of the low byte of that sum. For type 0 at 0x0010 with data 01 02, the sum is
    // 2+0x00+0x10+0+1+2 = 0x15, so the checksum is 0x100-0x15 = 0xEB.
    unsigned sum = data.size() + (addr >> 8) + (addr & 0xFF) + type;
    for (uint8_t b : data) {
        n += std::snprintf(buf + n, sizeof buf - n, "%02X", b);
        sum += b;
    }
    // The final & 0xFF turns a low byte of 00 into a checksum of 00 rather than 0x100.
    std::snprintf(buf + n, sizeof buf - n, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return buf;
}

// Builds one S-record line. The count covers the width address bytes, the data and the checksum
// byte, and the address is written high byte first over width bytes. The callers use 2 for
// S0/S1/S5/S9, 3 for S2 and 4 for S3/S7. For srec('1', 0x10, 2, {1, 2}), the count is 2+2+1 = 5,
// the sum is 5+0x00+0x10+1+2 = 0x18, and the checksum is ~0x18 & 0xFF = 0xE7.
std::string srec(char type, uint32_t addr, int width, const std::vector<uint8_t>& data) {
    char buf[600];
    unsigned count = width + data.size() + 1;
    int n = std::snprintf(buf, sizeof buf, "S%c%02X", type, count);
    unsigned sum = count;
    for (int i = width - 1; i >= 0; --i) {
        uint8_t b = static_cast<uint8_t>(addr >> (8 * i));
        n += std::snprintf(buf + n, sizeof buf - n, "%02X", b);
        sum += b;
    }
    for (uint8_t b : data) {
        n += std::snprintf(buf + n, sizeof buf - n, "%02X", b);
        sum += b;
    }
    // S-records use the one's complement of the low byte, whereas the Intel HEX helper uses the
    // two's complement.
    std::snprintf(buf + n, sizeof buf - n, "%02X\n", ~sum & 0xFF);
    return buf;
}

// The Intel HEX end record, the same text ihex(1, 0, {}) produces: the sum is 1, so the checksum
// is 0xFF.
const std::string kEof = ":00000001FF\n";

TEST_F(FwLoader, IntelHexSegmentsFollowFileOrder) {
    // 0x0000 + 0x0010 join; 0x0030 then 0x0020 stay apart (never sorted);
    // type 04 moves to 0x08000000; types 03/05 and empty data are ignored.
    std::string text = ihex(0, 0x0000, seq(0, 16)) + ihex(0, 0x0010, seq(16, 16)) + "\n" +
                       ihex(0, 0x0030, seq(0x30, 4)) + ihex(0, 0x0020, seq(0x20, 4)) + ihex(3, 0, {0, 0, 0, 0}) +
                       ihex(5, 0, {8, 0, 0, 0}) + ihex(0, 0x0024, {}) + ihex(4, 0, {0x08, 0x00}) +
                       ihex(0, 0x0100, seq(0xA0, 3)) + ihex(4, 0, {1, 2, 3}) + ihex(0, 0x0103, {0xEE}) + kEof +
                       ":garbage after the end record\n";
    auto path = write("app.ihx", text);
    ZMCLI_FwImage img;
    int rc;
    // Nothing is printed on stderr, even though there is a type 04 record with three bytes and
    // garbage after the end record. The last expected segment shows that the three-byte record
    // left the 0x0800 upper address unchanged, so 0x0103 continues the run that starts at
    // 0x08000100.
    EXPECT_EQ(load(path, nullptr, &img, &rc), "");
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(img.format, "hex");
    std::vector<Seg> want = {
        {0x0000, seq(0, 32)}, {0x0030, seq(0x30, 4)}, {0x0020, seq(0x20, 4)}, {0x08000100, {0xA0, 0xA1, 0xA2, 0xEE}}};
    EXPECT_EQ(segments(img), want);
    // 32 + 4 + 4 + 4 bytes across the four segments.
    EXPECT_EQ(fw_image_total_bytes(&img), 44u);
    fw_image_free(&img);
    // fw_image_free resets the image to empty as well as releasing it.
    EXPECT_EQ(img.count, 0);
    EXPECT_EQ(img.segments, nullptr);
}

TEST_F(FwLoader, SRecordsAllAddressWidths) {
    // The S0 header, the S5 count record and the non-S-record line add nothing. The S1 records at
    // 0x1000 and 0x1008 touch and join into one segment. The S1 record after the S7 termination is
    // absent from the expected result, so reading stops at termination.
    std::string text = srec('0', 0, 2, {'h', 'd', 'r'}) + srec('1', 0x1000, 2, seq(0, 8)) +
                       srec('1', 0x1008, 2, seq(8, 8)) + srec('2', 0x123456, 3, seq(1, 5)) +
                       srec('3', 0x80000000, 4, seq(2, 30)) + srec('5', 4, 2, {}) + "junk line\n" +
                       srec('7', 0x80000000, 4, {}) + srec('1', 0x2000, 2, {1});
    auto path = write("app.mot", text);
    ZMCLI_FwImage img;
    int rc;
    EXPECT_EQ(load(path, nullptr, &img, &rc), "");
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(img.format, "s19");
    std::vector<Seg> want = {{0x1000, seq(0, 16)}, {0x123456, seq(1, 5)}, {0x80000000, seq(2, 30)}};
    EXPECT_EQ(segments(img), want);
    fw_image_free(&img);

    // No termination record: fine while data was read.
    path = write("noend.s19", srec('1', 0x10, 2, {1, 2, 3}));
    // Without a termination record the load still succeeds, as long as a data record was read;
    // e10.s19 below shows the failure when there is neither.
    EXPECT_EQ(load(path, nullptr, &img, &rc), "");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(segments(img), (std::vector<Seg>{{0x10, {1, 2, 3}}}));
    fw_image_free(&img);
}

// The cases show the order of precedence. An explicit format other than auto wins; otherwise a
// known extension decides, compared without regard to case; otherwise the first non-blank content
// is examined. An unknown extension such as .dat, or content that is not a record, falls back to
// bin.
TEST_F(FwLoader, FormatChoice) {
    const std::string hex = ihex(0, 0x10, {1, 2}) + kEof;
    const std::string s19 = srec('1', 0x10, 2, {1, 2}) + srec('9', 0, 2, {});
    struct Case {
        const char* name;
        std::string content;
        const char* format;
        const char* detected;
    } cases[] = {
        {"firmware.BIN", hex, nullptr, "bin"}, // the extension wins over the content
        {"noext", "\r\n \t\n" + hex, nullptr, "hex"},
        {"noext2", "\n" + s19, "auto", "s19"},
        {"noext3",
         "\x7f"
         "ELF",
         nullptr, "bin"},
        {"a.HEX", hex, nullptr, "hex"},
        {"a.s37", s19, nullptr, "s19"},
        {"a.dat", s19, nullptr, "bin"},
        {"a.txt", hex, "ihex", "hex"},
        {"b.txt", s19, "srec", "s19"},
        {"c.hex", hex, "bin", "bin"},
    };
    for (auto& c : cases) {
        auto path = write(c.name, c.content);
        ZMCLI_FwImage img;
        int rc;
        EXPECT_EQ(load(path, c.format, &img, &rc), "") << c.name;
        EXPECT_EQ(rc, 0) << c.name;
        EXPECT_STREQ(img.format, c.detected) << c.name;
        // A binary image is a single segment at address 0 that holds the whole file, whatever it
        // contains.
        if (std::string(c.detected) == "bin") {
            ASSERT_EQ(img.count, 1) << c.name;
            EXPECT_EQ(img.segments[0].start, 0u);
            EXPECT_EQ(img.segments[0].length, c.content.size());
        }
        fw_image_free(&img);
    }
    // A dot in a directory name is not an extension.
    std::string sub = dir_ + "/dir.bin";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    auto path = write("dir.bin/image", hex);
    ZMCLI_FwImage img;
    int rc;
    EXPECT_EQ(load(path, nullptr, &img, &rc), "");
    EXPECT_STREQ(img.format, "hex");
    fw_image_free(&img);
    std::remove(path.c_str());
    // The file was removed by hand so the directory is empty for rmdir; dropping it from files_
    // keeps TearDown from removing it a second time.
    files_.pop_back();
    rmdir(sub.c_str());

    // An empty binary gives no segment.
    path = write("empty.bin", "");
    EXPECT_EQ(load(path, nullptr, &img, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(img.count, 0);
    fw_image_free(&img);
}

TEST_F(FwLoader, ErrorMessagesWithLineNumbers) {
    const std::string d0 = ihex(0, 0, {1, 2, 3});
    // The expected checksums follow the helpers. In e9.s19, the record S104000001FF sums to
    // 0x04+0x00+0x00+0x01 = 5, so the expected checksum is ~5 = 0xFA. e6.s19 is an S3 record whose
    // 4-byte address plus checksum need 5 bytes, one more than its count of 4.
    struct Case {
        const char* name;
        std::string content;
        const char* format;
        std::string message;
    } cases[] = {
        {"e1.hex", d0 + "\n" + "00000001FF\n", nullptr, "Intel HEX line 3: missing ':' start code"},
        {"e2.hex", ":0000000\n", nullptr, "Intel HEX line 1: too short"},
        {"e3.hex", ":0G00000000\n", nullptr, "Intel HEX line 1: bad header hex"},
        {"e4.hex", d0 + ":10000000000102\n", nullptr, "Intel HEX line 2: declared length 16 exceeds line"},
        {"e5.hex", ":02000000zz00FE\n", nullptr, "Intel HEX line 1: bad data hex"},
        {"e6.hex", ":020000000102x1\n", nullptr, "Intel HEX line 1: bad checksum hex"},
        {"e7.hex", d0 + ":0300000001020300\n", nullptr, "Intel HEX line 2: checksum mismatch"},
        {"e8.hex", d0 + ihex(2, 0, {0x10, 0x00}), nullptr,
         "Intel HEX line 2: Extended Segment Address (type 02) not supported, use Linear (type 04)"},
        {"e9.hex", ihex(6, 0, {}), nullptr, "Intel HEX line 1: unknown record type 0x06"},
        {"e10.hex", d0, nullptr, "Intel HEX: missing End-Of-File record (type 01)"},
        {"e1.s19", "\n" + srec('1', 0, 2, {1}) + "S1\n", nullptr, "S19 line 3: too short"},
        {"e2.s19", "S1X3000000\n", nullptr, "S19 line 1: bad byte count"},
        {"e3.s19", "S1050000\n", nullptr, "S19 line 1: declared byte count 5 exceeds line"},
        {"e4.s19", "S4030000FC\n", nullptr, "S19 line 1: unknown record type S4"},
        {"e5.s19", "S1030Z00FC\n", nullptr, "S19 line 1: bad address hex"},
        {"e6.s19", "S3040000000000\n", nullptr, "S19 line 1: byte count 4 smaller than address+checksum"},
        {"e7.s19", "S1040000QQFB\n", nullptr, "S19 line 1: bad data hex"},
        {"e8.s19", "S104000001\n", nullptr, "S19 line 1: bad checksum hex"},
        {"e9.s19", srec('1', 0, 2, {1}) + "S104000001FF\n", nullptr,
         "S19 line 2: checksum mismatch (got 0xFF, expected 0xFA)"},
        {"e10.s19", srec('0', 0, 2, {'x'}), nullptr, "S19: no data records and no termination record"},
        {"fmt.hex", d0, "elf", "Unknown --format 'elf' (expected auto|bin|hex|s19)"},
    };
    for (auto& c : cases) {
        auto path = write(c.name, c.content);
        ZMCLI_FwImage img;
        int rc;
        EXPECT_EQ(load(path, c.format, &img, &rc), "ERROR: " + c.message + "\n") << c.name;
        EXPECT_EQ(rc, -1) << c.name;
        // A failed load leaves count 0 and a null segment array.
        EXPECT_EQ(img.count, 0) << c.name;
        EXPECT_EQ(img.segments, nullptr) << c.name;
    }
    // Segments read before the defect are dropped.
    auto path = write("late.hex", ihex(0, 0, seq(0, 16)) + ihex(0, 0x100, seq(0, 16)) + ihex(2, 0, {0, 0}));
    ZMCLI_FwImage img;
    int rc;
    EXPECT_NE(load(path, nullptr, &img, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(img.count, 0);

    const std::string missing = dir_ + "/missing.hex";
    // A missing file gives the same message whichever format is forced.
    for (const char* fmt : {"hex", "s19", "bin"}) {
        EXPECT_EQ(load(missing, fmt, &img, &rc), "ERROR: Cannot open file: " + missing + "\n") << fmt;
        EXPECT_EQ(rc, -1);
    }
}

// Anything but a regular file is refused at once: a FIFO used to block for
// ever, a directory read as an empty or garbage image.
TEST_F(FwLoader, OnlyRegularFilesAreRead) {
    // One FIFO and one subdirectory are created in the test directory; /dev/null provides a
    // character device.
    std::string fifo = dir_ + "/pipe.hex", sub = dir_ + "/folder.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // The last case passes the FIFO with an unknown format and expects the format error, so the
    // format is checked before the type of the path.
    struct Case {
        std::string path;
        const char* format;
        std::string message;
    } cases[] = {
        {fifo, nullptr, "Not a regular file: " + fifo + " (a FIFO)"},
        {fifo, "bin", "Not a regular file: " + fifo + " (a FIFO)"},
        {sub, nullptr, "Not a regular file: " + sub + " (a directory)"},
        {dir_, "s19", "Not a regular file: " + dir_ + " (a directory)"},
        {"/dev/null", nullptr, "Not a regular file: /dev/null (a character device)"},
        {dir_ + "/missing/x.hex", nullptr, "Cannot open file: " + dir_ + "/missing/x.hex"},
        {fifo, "elf", "Unknown --format 'elf' (expected auto|bin|hex|s19)"},
    };
    // Each path is tried through both fw_load and fw_open_image, and both must refuse it with the
    // same message.
    for (auto& c : cases) {
        ZMCLI_FwImage img;
        // rc starts at 0, so the check shows that fw_load itself set it to -1.
        int rc = 0;
        EXPECT_EQ(load(c.path, c.format, &img, &rc), "ERROR: " + c.message + "\n") << c.path;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(img.count, 0);
        const char* chosen = nullptr;
        uint64_t size = 0;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(fw_open_image(c.path.c_str(), c.format, &chosen, &size), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: " + c.message + "\n");
    }
    // The special files are not in files_, so they are removed here before TearDown removes the
    // directory.
    std::remove(fifo.c_str());
    rmdir(sub.c_str());
}

// fw_open_image must make the same format choice as fw_load, report the full file size, and return
// a descriptor still at offset 0 even after looking at the content; reading the first byte gives
// the leading newline of the hex text.
TEST_F(FwLoader, OpenImageChoosesLikeTheLoader) {
    const std::string text = "\n" + ihex(0, 0, {1}) + kEof;
    auto hex = write("noext", text);
    auto bin = write("app.bin", std::string(1000, 'x'));
    struct Case {
        std::string path;
        const char* format;
        const char* chosen;
        uint64_t size;
    } cases[] = {{hex, nullptr, "hex", text.size()}, {hex, "bin", "bin", text.size()}, {bin, "auto", "bin", 1000}};
    for (auto& c : cases) {
        const char* chosen = nullptr;
        uint64_t size = 0;
        int fd = fw_open_image(c.path.c_str(), c.format, &chosen, &size);
        ASSERT_GE(fd, 0) << c.path;
        EXPECT_STREQ(chosen, c.chosen);
        EXPECT_EQ(size, c.size);
        char first = 0;
        EXPECT_EQ(read(fd, &first, 1), 1); // positioned at the start
        EXPECT_EQ(first, c.path == hex ? '\n' : 'x');
        // The test closes every descriptor it receives.
        close(fd);
    }
}

// HEX and S-record images are decoded into memory: the decoded size has a
// limit, and a line may not grow without end (a file without line breaks
// used to be read into one string).
TEST_F(FwLoader, DecodedSizeAndLineLengthAreBounded) {
    // Eight records of 16 bytes each give 128 bytes of data in each file.
    std::string hex, s19;
    for (int i = 0; i < 8; ++i) hex += ihex(0, static_cast<uint16_t>(i * 16), seq(0, 16));
    for (int i = 0; i < 8; ++i) s19 += srec('1', static_cast<uint32_t>(i * 16), 2, seq(0, 16));
    auto hex_path = write("big.hex", hex + kEof);
    auto s19_path = write("big.s19", s19);
    // The failing line is the one whose data first goes over the limit. With a limit of 127, the
    // eighth hex record brings the total from 112 to 128. With a limit of 100, the seventh S1
    // record brings it from 96 to 112.
    struct Case {
        std::string path;
        uint64_t limit;
        std::string message; // empty: loads
    } cases[] = {
        {hex_path, 128, ""},
        {hex_path, 127, "Intel HEX line 8: image data exceeds 127 bytes (Intel HEX images are decoded into memory)"},
        {s19_path, 100, "S19 line 7: image data exceeds 100 bytes (S-record images are decoded into memory)"},
        {s19_path, 0, ""}, // 0: the default limit
        {write("long.hex", ihex(0, 0, {1}) + ":" + std::string(3000, '0') + "\n" + kEof), 0,
         "Intel HEX line 2: longer than 1024 characters"},
        {write("long.s19", "S1" + std::string(5000000, '0')), 0, "S19 line 1: longer than 1024 characters"},
        // Lines that are not S-records are skipped whatever their length.
        {write("comment.s19", std::string(5000, '#') + "\n" + srec('1', 0, 2, {7})), 0, ""},
    };
    for (auto& c : cases) {
        ZMCLI_FwImage img;
        // The options are a callback, its context and the decoded-size limit. There is no callback
        // here, and a limit of 0 selects kFwMaxDecodedBytes.
        ZMCLI_FwLoadOptions opt{nullptr, nullptr, c.limit};
        ::testing::internal::CaptureStderr();
        // No format is passed, so each file's extension picks the parser.
        int rc = fw_load_ex(c.path.c_str(), nullptr, &img, &opt);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.message.empty() ? "" : "ERROR: " + c.message + "\n") << c.path;
        EXPECT_EQ(rc, c.message.empty() ? 0 : -1) << c.path;
        // fw_image_free is called after failed loads as well.
        fw_image_free(&img);
    }
    // The default limit is 256 MiB, that is 256 << 20 bytes.
    EXPECT_EQ(kFwMaxDecodedBytes, 256ull << 20);
}

// Progress is reported as the file is read, up to its full size.
TEST_F(FwLoader, ProgressFollowsTheFile) {
    std::string text;
    // Records are added until the text passes 3 MiB, enough for several progress calls. The
    // uint16_t cast makes the addresses wrap once i * 16 passes 0xFFFF.
    for (int i = 0; text.size() < (3u << 20); ++i) text += ihex(0, static_cast<uint16_t>(i * 16), seq(0, 16));
    auto path = write("progress.hex", text + kEof);
    struct Seen {
        std::vector<uint64_t> done;
        uint64_t total = 0;
    } seen;
    // A lambda without captures converts to the plain function pointer the options expect; the
    // Seen record travels through the context pointer.
    ZMCLI_FwLoadOptions opt{[](uint64_t done, uint64_t total, void* ctx) {
                                auto* s = static_cast<Seen*>(ctx);
                                s->done.push_back(done);
                                s->total = total;
                            },
                            &seen, 0};
    ZMCLI_FwImage img;
    ASSERT_EQ(fw_load_ex(path.c_str(), nullptr, &img, &opt), 0);
    fw_image_free(&img);
    // Expects at least three reports, each strictly greater than the one before, ending exactly at
    // the file size, which is also the total passed on each call.
    ASSERT_GE(seen.done.size(), 3u);
    EXPECT_EQ(seen.total, text.size() + kEof.size());
    for (size_t i = 1; i < seen.done.size(); ++i) EXPECT_GT(seen.done[i], seen.done[i - 1]);
    EXPECT_EQ(seen.done.back(), seen.total);
}

TEST_F(FwLoader, ErrorsGoToJsonInJsonMode) {
    auto path = write("bad.hex", ihex(2, 0, {0, 0}));
    // JSON mode is set on the global config, so the error goes to stdout as a JSON object. It is
    // reset to text straight after the call so that later tests start in text mode.
    g_config.format = ZMCLI_FORMAT_JSON;
    ZMCLI_FwImage img;
    ::testing::internal::CaptureStdout();
    int rc = fw_load(path.c_str(), nullptr, &img);
    std::string out = ::testing::internal::GetCapturedStdout();
    g_config.format = ZMCLI_FORMAT_TEXT;
    EXPECT_EQ(rc, -1);
    // Only stdout is captured, because in JSON mode the error text is part of the document on
    // stdout.
    EXPECT_NE(out.find("\"status\":\"error\""), std::string::npos) << out;
    EXPECT_NE(out.find("Intel HEX line 1: Extended Segment Address"), std::string::npos) << out;
}

} // namespace
