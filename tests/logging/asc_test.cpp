/*
 * Tests the ASC text log reader and writer against each other. zmcli_parse_asc_line turns one line
 * into a ZMCLI_ReplayFrame and returns 1 for a frame and 0 otherwise; the _ex form returns -1 for
 * a line that looks like a frame but does not hold together. The writer tests format records and
 * raw frames into lines, compare them with expected text or an snprintf reference, and parse them
 * back so both sides agree. The file tests open a writer, begin it with a channel table and a base
 * time in ns, write records, close it, and read the result back either as plain lines or through
 * the replay input. Date lines and serial numbers are checked against values computed locally.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "engines/logfmt/asclogger.h"
#include "engines/logfmt/zmcli_replay_input.h"
#include "tests/logging/records.h"
#include "tests/logging/tempdir.h"

using namespace zmtest;

namespace {

// Expected fields of one parsed frame, in the column order given by the comment in the Frames
// test. The two LIN fields default to 0, so CAN cases can leave them out.
struct Want {
    double time;
    int channel, is_lin;
    uint32_t id;
    int ext, fd, brs, remote, dlc, length;
    std::vector<uint8_t> data;
    int lin_checksum = 0, lin_enhanced = 0;
};

// Requires a return of 1 before any field is compared. Length is an ASSERT because the data
// comparison builds its vector from f.length bytes; a wrong length stops the check before those
// bytes are read.
void expect_frame(const char* line, const Want& w) {
    ZMCLI_ReplayFrame f;
    ASSERT_EQ(1, zmcli_parse_asc_line(line, &f)) << line;
    EXPECT_DOUBLE_EQ(w.time, f.time) << line;
    EXPECT_EQ(w.channel, f.channel) << line;
    EXPECT_EQ(w.is_lin, f.is_lin) << line;
    EXPECT_EQ(w.id, f.id) << line;
    EXPECT_EQ(w.ext, f.extended) << line;
    EXPECT_EQ(w.fd, f.fd) << line;
    EXPECT_EQ(w.brs, f.brs) << line;
    EXPECT_EQ(w.remote, f.remote) << line;
    EXPECT_EQ(w.dlc, f.dlc) << line;
    ASSERT_EQ(w.length, f.length) << line;
    // Only the first f.length bytes of f.data are compared; anything past them is not checked.
    EXPECT_EQ(w.data, std::vector<uint8_t>(f.data, f.data + f.length)) << line;
    EXPECT_EQ(w.lin_checksum, f.lin_checksum) << line;
    EXPECT_EQ(w.lin_enhanced, f.lin_enhanced) << line;
}

// Builds an FD line with 64 data bytes 00..3F and then a trailer of numeric columns, so the parser
// must take exactly the stated 64 bytes and leave the trailer alone. Each b holds a space, two hex
// digits and the terminator.
std::string fd64_line(const char* head) {
    std::string s = head;
    for (int i = 0; i < 64; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, " %02X", i);
        s += b;
    }
    return s + "   130000  130 1000 0 0 0 0 0\n";
}

} // namespace

TEST(AscParse, Frames) {
    // time ch lin id ext fd brs rtr dlc len data [checksum enhanced]
    expect_frame("0.010000 1 123 Rx d 8 01 02 03 04 05 06 07 08  Length = 272000 BitCount = 141 ID = 291\n",
                 {0.01, 1, 0, 0x123, 0, 0, 0, 0, 8, 8, seq(8, 1)});
    // A trailing x marks the identifier as extended, and a line with no newline is still read.
    expect_frame("0.020000 2 18FF00F1x Tx d 2 AA BB", {0.02, 2, 0, 0x18FF00F1, 1, 0, 0, 0, 2, 2, {0xAA, 0xBB}});
    // A remote frame keeps its DLC code of 8 but carries length 0 and no bytes.
    expect_frame("0.030000 1 100 Rx r 8", {0.03, 1, 0, 0x100, 0, 0, 0, 1, 8, 0, {}});
    // An "Ext" word before the identifier sets the extended flag, and a single-letter direction
    // such as "R" is accepted.
    expect_frame("0.030000 1 Ext 100 R r 8", {0.03, 1, 0, 0x100, 1, 0, 0, 1, 8, 0, {}});
    // A remote frame may leave its DLC out: code 0.
    expect_frame("   2.510001 2 100 Tx r", {2.510001, 2, 0, 0x100, 0, 0, 0, 1, 0, 0, {}});
    // The "Length =" trailer after a remote frame with no DLC is not taken as the DLC, so the code
    // stays 0.
    expect_frame("2.510001 2 100 Tx r Length = 1704000", {2.510001, 2, 0, 0x100, 0, 0, 0, 1, 0, 0, {}});
    expect_frame("0.030000 1 Ext 100 R r", {0.03, 1, 0, 0x100, 1, 0, 0, 1, 0, 0, {}});
    expect_frame("0.030000 1 Std 7FF T d 2 01 02", {0.03, 1, 0, 0x7FF, 0, 0, 0, 0, 2, 2, {1, 2}});
    // Runs of spaces between columns are accepted, and the "Length =" trailer after eight data
    // bytes is ignored.
    expect_frame("   3.098426 1  18EBFF00x       Rx   d 8 01 A0 0F A6 60 3B D1 40    Length = 273910",
                 {3.098426, 1, 0, 0x18EBFF00, 1, 0, 0, 0, 8, 8, {0x01, 0xA0, 0x0F, 0xA6, 0x60, 0x3B, 0xD1, 0x40}});
    expect_frame("2.584921 4 300 Tx r 8 Length = 1704000 BitCount = 145",
                 {2.584921, 4, 0, 0x300, 0, 0, 0, 1, 8, 0, {}});
    // The FD layout puts the channel before the direction and has brs, esi, a hex DLC code and a
    // decimal length. Here f is code 15 with 64 bytes.
    expect_frame(fd64_line("0.040000 CANFD 1 Rx 123 1 0 f 64").c_str(),
                 {0.04, 1, 0, 0x123, 0, 1, 1, 0, 15, 64, seq(64)});
    // An "r" where the data would start marks an FD remote frame: the DLC code 8 is kept and the
    // length becomes 0.
    expect_frame("0.050000 CANFD 3 Tx 1C4D80A7x 0 1 8  8 r", {0.05, 3, 0, 0x1C4D80A7, 1, 1, 0, 1, 8, 0, {}});
    // "Li" reads as channel 1 and "L2" as channel 2. The checksum is taken as hex, and "CSM =
    // classic" or "enhanced" sets lin_enhanced to 0 or 1.
    expect_frame(
        "1.000000 Li 3C Tx 8 01 02 03 04 05 06 07 08 checksum = 5A header time = 0 full time = 0 CSM = classic",
        {1.0, 1, 1, 0x3C, 0, 0, 0, 0, 8, 8, seq(8, 1), 0x5A, 0});
    expect_frame("1.000000 L2 3C Rx 2 01 02 checksum = 5A CSM = enhanced",
                 {1.0, 2, 1, 0x3C, 0, 0, 0, 0, 2, 2, {1, 2}, 0x5A, 1});
}

TEST(AscParse, NamedColumnBeforeFdData) {
    // Database-aware tools put the message name after the identifier. Names
    // that start with a hex digit or put an "r" where the data starts must
    // not turn into a different DLC or a remote frame.
    const std::vector<uint8_t> data = seq(8, 1);
    // "Bremse" and "ab" start with hex digits; "ab" is hex throughout. None of them may change the
    // identifier, the DLC or the remote flag.
    for (const char* name : {"EngineData", "Bremse", "Generic_Name_12", "ab"}) {
        std::string line = std::string("30.005071 CANFD   2 Rx        30a  ") + name +
                           "                  1 1 8  8 01 02 03 04 05 06 07 08   102203  133   303000 e0006659\n";
        expect_frame(line.c_str(), {30.005071, 2, 0, 0x30a, 0, 1, 1, 0, 8, 8, data});
    }
}

TEST(AscParse, FdStatedLengthBoundsTheData) {
    // A zero data length must not read the numeric trailer columns as payload;
    // with a code above 0 (and here the flags word's remote bit 0x10) it is a
    // remote frame.
    expect_frame("30.300981 CANFD   3 Tx     50005x                                0 0 5 0 140000 73 200050 7a60 "
                 "46500250 460a0250 20011736 20010205",
                 {30.300981, 3, 0, 0x50005, 1, 1, 0, 1, 5, 0, {}});
    // Code 0 and no data: remote only when the flags word says so.
    expect_frame("1.0 CANFD 1 Rx 10 0 0 0  0         0    0 00001010        0        0        0        0        0",
                 {1.0, 1, 0, 0x10, 0, 1, 0, 1, 0, 0, {}});
    // The same line as before with flags 00001000 instead of 00001010. The 0x10 bit is clear, so
    // the frame is not remote.
    expect_frame("1.0 CANFD 1 Rx 10 0 0 0  0         0    0 00001000        0        0        0        0        0",
                 {1.0, 1, 0, 0x10, 0, 1, 0, 0, 0, 0, {}});
    // The code yields to the bytes carried when they disagree.
    expect_frame("1.0 CANFD 1 Rx 10 0 0 3 12 01 02 03 04 05 06 07 08 09 0A 0B 0C 0 12 1000 0 0 0 0 0",
                 {1.0, 1, 0, 0x10, 0, 1, 0, 0, 9, 12, seq(12, 1)});
    // Code 9 and length 12 with 14 bytes following: only the 12 stated bytes are taken, and 0D 0E
    // are dropped.
    expect_frame("1.0 CANFD 1 Rx 10 1 0 9 12 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E",
                 {1.0, 1, 0, 0x10, 0, 1, 1, 0, 9, 12, seq(12, 1)});
}

TEST(AscParse, NotFrames) {
    // Headers, events, error frames and J1939TP lines are not frames. Neither are LIN lines
    // without a checksum, with channel L0 or Lx, with an identifier above 0x3F or with 9 bytes,
    // nor FD lines with a non-hex DLC or identifier.
    const char* lines[] = {
        "",
        "\n",
        "date Sam Sep 30 15:06:13.191 2017",
        "base hex  timestamps absolute",
        "no internal events logged",
        "// version 9.0.0",
        "Begin Triggerblock Sam Sep 30 15:06:13.191 2017",
        "End TriggerBlock",
        "   0.000000 Start of measurement",
        "   0.015991 CAN 1 Status:chip status error passive - TxErr: 132 RxErr: 0",
        "   1.015991 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%",
        "   2.501000 1 ErrorFrame",
        "   2.501020 2 ErrorFrame Flags = 0xe CodeExt = 0x20a2 Code = 0x82 ID = 0 DLC = 0 Position = 5",
        "   3.297743 1  J1939TP FEE3p        6    0  0   -   Rx   d 23 A0 0F A6",
        "  30.806898 CANFD   5 Tx ErrorFrame Not Acknowledge error, dominant error flag fffe c7 31ca Arb. 556 44 0 0 f "
        "64 00",
        "1.000000 Li 3C Tx 8 01 02 03 04 05 06 07 08 header time = 0", // LIN without a checksum
        "1.000000 L0 3C Tx 1 01 checksum = 5A",
        "1.000000 Lx 3C Tx 1 01 checksum = 5A",
        "1.000000 Li 40 Tx 1 01 checksum = 5A", // identifier above 0x3F
        "1.000000 Li 3C Tx 9 01 02 03 04 05 06 07 08 09 checksum = 5A",
        "1.000000 CANFD 1 Rx 123 1 0 z 8",
        "1.000000 CANFD 1 Rx 12G4 1 0 8 8 01 02 03 04 05 06 07 08", // identifier word is not hexadecimal
    };
    for (const char* line : lines) {
        ZMCLI_ReplayFrame f;
        // Channel is preset to 77 so the test can show that a 0 return still clears the frame.
        f.channel = 77;
        EXPECT_EQ(0, zmcli_parse_asc_line(line, &f)) << line;
        EXPECT_EQ(0, f.channel) << "cleared: " << line;
    }
}

// Each case gives the record spec, the channel, the time in seconds and the exact line the writer
// should produce.
TEST(AscWriter, FrameLines) {
    struct Case {
        CanSpec spec;
        int channel;
        double t;
        const char* want;
    } cases[] = {
        {{.id = 0x18FF00F1, .ext = true, .dlc = 2, .data = {0x11, 0x22}},
         1,
         0.0,
         "0.000000  1  18FF00F1x   Rx d 2 11 22\n"},
        {{.id = 0x100, .ext = true, .tx = true, .dlc = 1, .data = {0xAB}},
         12,
         1.5,
         "1.500000 12  100x       Tx d 1 AB\n"},
        {{.id = 0x123, .dlc = 3, .data = {1, 2, 3}}, 2, 0.25, "0.250000  2  123        Rx d 3 01 02 03\n"},
        {{.id = 0x7FF, .rtr = true, .dlc = 8}, 1, 0.0, "0.000000  1  7FF        Rx r 8\n"},
        {{.id = 0x10, .dlc = 12, .data = seq(12, 1)},
         1,
         0.0,
         "0.000000  1  10         Rx d c 01 02 03 04 05 06 07 08\n"},
        {{.id = 0x1ABCDEF, .ext = true, .fd = true, .brs = true, .tx = true, .dlc = 2, .data = {0xDE, 0xAD}},
         3,
         2.0,
         "2.000000 CANFD   3 Tx     1ABCDEFx                                  1 0 2  2 DE AD        0    2 00003000    "
         "    0        0        0        0        0\n"},
        {{.id = 0x55, .fd = true, .esi = true, .rtr = true, .dlc = 9},
         1,
         0.5,
         "0.500000 CANFD   1 Rx          55                                  0 1 9  0         0    0 00005010        "
         "0        0        0        0        0\n"},
    };
    // Round trip: after the exact text match, the line is parsed again. Identifier, flags, channel
    // and time must survive; DLC and data are not compared again here.
    for (const auto& c : cases) {
        ZM_DataTypeDef rec = make_can(c.spec);
        char line[512];
        ASSERT_GT(zmcli_asc_format_frame(line, sizeof line, &rec, c.channel, c.t), 0);
        EXPECT_STREQ(c.want, line);
        // Every line written reads back as the frame it came from.
        ZMCLI_ReplayFrame f;
        ASSERT_EQ(1, zmcli_parse_asc_line(line, &f)) << line;
        EXPECT_EQ(c.spec.id, f.id);
        EXPECT_EQ(c.spec.ext ? 1 : 0, f.extended);
        EXPECT_EQ(c.spec.fd ? 1 : 0, f.fd);
        EXPECT_EQ(c.spec.rtr ? 1 : 0, f.remote);
        EXPECT_EQ(c.channel, f.channel);
        EXPECT_DOUBLE_EQ(c.t, f.time);
    }
}

// A printable, zero-terminated serial is copied as text, and sixteen printable bytes with no
// terminator are kept in full. The case with bytes 1 and 0 and the all-zero case are written as 32
// hex digits of all 16 bytes.
TEST(AscWriter, SerialText) {
    struct Case {
        const char sn[16];
        const char* want;
    } cases[] = {
        {"10356", "10356"},
        {{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'}, "ABCDEFGHIJKLMNOP"},
        {{'S', 'N', 1, 0}, "534E0100000000000000000000000000"},
        {{0}, "00000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        // 64 bytes leave room for the 32 hex digits and the terminator.
        char out[64];
        zmcli_asc_serial_text(c.sn, out, sizeof out);
        EXPECT_STREQ(c.want, out);
    }
}

TEST(AscWriter, FileLayout) {
    TempDir tmp;
    std::string path = tmp.path("log.asc");
    ZMCLI_AscWriter* w = zmcli_asc_open(path.c_str());
    ASSERT_NE(nullptr, w);
    // The channel table order gives the logical numbers: the first entry becomes ch1 (port 0) and
    // the second becomes ch2 (port 3), as the mapping comments in the file show.
    ZMCLI_AscChannel chans[2] = {{"10356", 0}, {"10356", 3}};
    // The base is 5 s in ns. Written times are counted from it, so 6250000000 ns becomes 1.250000.
    ASSERT_EQ(0, zmcli_asc_begin(w, chans, 2, 5000000000ull));
    auto a = make_can({.id = 0x18FF00F1, .ext = true, .dlc = 2, .data = {0x11, 0x22}});
    auto lin = make_lin(1, {1}, 0, false, false);
    EXPECT_EQ(1, zmcli_asc_write(w, &a, 1, 5000000000ull));
    // A time before the base is written as 0.000000, not as a negative value.
    EXPECT_EQ(1, zmcli_asc_write(w, &a, 2, 4000000000ull)) << "older than the base: time 0";
    EXPECT_EQ(1, zmcli_asc_write(w, &a, 2, 6250000000ull));
    // A LIN record returns 0 and adds no line. Channel 0 returns -1.
    EXPECT_EQ(0, zmcli_asc_write(w, &lin, 1, 6250000000ull));
    EXPECT_EQ(-1, zmcli_asc_write(w, &a, 0, 6250000000ull));
    ASSERT_EQ(0, zmcli_asc_close(w));

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // One date line plus the 11 lines in want: six header lines, Begin, three frames and End.
    ASSERT_EQ(12u, lines.size());
    // "date Sun Jan 4 3:07:09 pm 2026"
    std::istringstream date(lines[0]);
    std::string word, wd, mon, clock, ampm;
    int day, year;
    date >> word >> wd >> mon >> day >> clock >> ampm >> year;
    EXPECT_EQ("date", word);
    EXPECT_EQ(3u, wd.size());
    EXPECT_EQ(3u, mon.size());
    EXPECT_TRUE(ampm == "am" || ampm == "pm");
    EXPECT_GE(year, 2024);
    const std::vector<std::string> want = {
        "base hex  timestamps absolute",
        "no internal events logged",
        "// version 8.1.0",
        "// channel mapping (logical = SN/port physical):",
        "//   ch1 = SN10356/port0",
        "//   ch2 = SN10356/port3",
        "Begin Triggerblock",
        "0.000000  1  18FF00F1x   Rx d 2 11 22",
        "0.000000  2  18FF00F1x   Rx d 2 11 22",
        "1.250000  2  18FF00F1x   Rx d 2 11 22",
        "End TriggerBlock",
    };
    EXPECT_EQ(want, std::vector<std::string>(lines.begin() + 1, lines.end()));
}

TEST(AscWriter, RecordTimeFromChannelOrHostClock) {
    TempDir tmp;
    std::string path = tmp.path("ptp.asc");
    ZMCLI_AscWriter* w = zmcli_asc_open(path.c_str());
    ASSERT_NE(nullptr, w);
    const auto now_ns = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    // The base is set 10 s before now so that a host-clock time lands about 10 s into the log.
    const uint64_t base = now_ns() - 10000000000ull; // 10 s ago
    ASSERT_EQ(0, zmcli_asc_begin(w, nullptr, 0, base));
    // A time trailer: its PTP time.
    auto stamped = make_can({.id = 0x6, .dlc = 0, .us = 7});
    const uint64_t ptp = base + 2500000000ull;
    // The trailer flag and the extra ZM_TRAILER_SIZE bytes in len make the record carry a time.
    // Its last 8 payload bytes hold the PTP time in ns in host byte order, here 2.5 s after the
    // base.
    stamped.trailer = 1;
    stamped.len = static_cast<uint16_t>(ZM_CanMessageSize(0) + ZM_TRAILER_SIZE);
    std::memcpy(stamped.payload.data + stamped.len - 8, &ptp, 8);
    ASSERT_EQ(1, zmcli_asc_write_record(w, nullptr, &stamped, 1));
    // No trailer and no known channel: the host clock, about 10 s after the base.
    auto plain = make_can({.id = 0x7, .dlc = 0, .us = 7});
    // With no trailer and a null channel table, the time comes from the host clock.
    ASSERT_EQ(1, zmcli_asc_write_record(w, nullptr, &plain, 1));
    ASSERT_EQ(0, zmcli_asc_close(w));
    ZMCLI_ReplayInput in;
    ASSERT_EQ(0, zmcli_replay_input_open(&in, path.c_str()));
    ZMCLI_ReplayFrame f;
    ASSERT_EQ(1, zmcli_replay_input_next(&in, &f));
    EXPECT_DOUBLE_EQ(2.5, f.time);
    ASSERT_EQ(1, zmcli_replay_input_next(&in, &f));
    // The range from 10 s up to 100 s leaves room for a slow run.
    EXPECT_GE(f.time, 10.0);
    EXPECT_LT(f.time, 100.0);
    zmcli_replay_input_close(&in);
}

TEST(AscWriter, UnwritableTargets) {
    TempDir tmp;
    // An empty path, a missing directory and /dev/full all give nullptr. /dev/full can be opened,
    // but every write to it fails.
    EXPECT_EQ(nullptr, zmcli_asc_open(""));
    EXPECT_EQ(nullptr, zmcli_asc_open(tmp.path("missing/dir/x.asc").c_str()));
    EXPECT_EQ(nullptr, zmcli_asc_open("/dev/full"));
    EXPECT_EQ(-1, zmcli_asc_close(nullptr));
}

namespace {

// The frame line as the printf format strings of the log layout give it.
std::string printf_line(const ZMCLI_AscCanFrame& f, int channel, double seconds) {
    // Reference formatter built only from snprintf. The writer's own formatting must match it byte
    // for byte.
    char b[1024];
    int n = 0;
    const char* dir = f.tx ? "Tx" : "Rx";
    if (f.fd) {
        // FD remote frames print a length of 0 and no data, whatever their code says.
        const unsigned len = f.remote ? 0 : f.length;
        // The empty %32s column is the place a message name would occupy.
        n += std::snprintf(b + n, sizeof b - n, "%.6f CANFD %3d %s    %8X%s %32s %d %d %x %2d ", seconds, channel, dir,
                           f.id, f.extended ? "x" : "", "", f.brs, f.esi, f.dlc, len);
        for (unsigned i = 0; i < len; ++i) n += std::snprintf(b + n, sizeof b - n, i ? " %02X" : "%02X", f.data[i]);
        // 0x1000 is always set, 0x2000 for brs, 0x4000 for esi and 0x10 for remote, as in the
        // FrameLines flag words.
        unsigned flags = 0x1000 | (f.brs ? 0x2000 : 0) | (f.esi ? 0x4000 : 0) | (f.remote ? 0x10 : 0);
        std::snprintf(b + n, sizeof b - n, " %8d %4d %08X %8X %8d %8d %8d %8d\n", 0, len, flags, 0, 0, 0, 0, 0);
        return b;
    }
    char id[16];
    // The x is added before the %-8s padding, so an extended identifier takes one more column.
    std::snprintf(id, sizeof id, f.extended ? "%Xx" : "%X", f.id);
    n += std::snprintf(b + n, sizeof b - n, "%.6f %2d  %-8s %4s %c %x", seconds, channel, id, dir,
                       f.remote ? 'r' : 'd', f.dlc);
    // Classic lines print at most 8 bytes even for codes 9-15, and none for remote frames.
    for (unsigned i = 0; !f.remote && i < f.length && i < 8; ++i)
        n += std::snprintf(b + n, sizeof b - n, " %02X", f.data[i]);
    std::snprintf(b + n, sizeof b - n, "\n");
    return b;
}

} // namespace

TEST(AscWriter, HandFormattingMatchesPrintf) {
    // Random frames and times, both entry points: the record one with a double
    // time, the frame one with integer ns (ties and huge times included).
    uint32_t seed = 12345;
    // Linear congruential generator with a fixed seed, so runs repeat. The shift drops the low
    // bits, which cycle quickly.
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    // The first ten iterations use these times. 499, 500 and 1500 ns sit at or near half of the
    // sixth decimal, 999999500 ns sits at the edge of the next second, and the largest values test
    // the integer path.
    const uint64_t times_ns[] = {0, 1, 499, 500, 1500, 999999500, 1000000000, 123456789012, (1ull << 50) + 777,
                                 18446744073709551615ull};
    uint8_t data[64];
    for (int i = 0; i < 5000; ++i) {
        for (auto& b : data) b = static_cast<uint8_t>(rnd());
        ZMCLI_AscCanFrame f{};
        f.fd = rnd() & 1;
        f.extended = rnd() & 1;
        f.remote = (rnd() % 5) == 0;
        f.brs = f.fd && (rnd() & 1);
        f.esi = f.fd && (rnd() & 1);
        f.tx = rnd() & 1;
        f.dlc = rnd() % 16;
        // FD length comes from the DLC table. Classic length is the code capped at 8, e.g. code 12
        // gives 8.
        f.length = f.fd ? ZM_DLC_LENGTHS[f.dlc] : (f.dlc > 8 ? 8 : f.dlc);
        // One in seven standard frames gets a 29-bit identifier without the extended flag; the
        // record path skips these further down.
        f.id = f.extended ? rnd() & 0x1FFFFFFF : (i % 7 == 0 ? rnd() & 0x1FFFFFFF : rnd() & 0x7FF);
        f.data = data;
        // One in eleven channels goes up to 99999, wider than the %2d and %3d fields.
        const int channel = i % 11 == 0 ? static_cast<int>(rnd() % 100000) : 1 + static_cast<int>(rnd() % 16);
        const uint64_t ns = i < 10 ? times_ns[i] : static_cast<uint64_t>(rnd()) * (rnd() % 5000);
        char line[ZMCLI_ASC_LINE_MAX];
        ASSERT_GT(zmcli_asc_format_can(line, sizeof line, &f, channel, ns), 0);
        // The integer-ns entry point must match printf of the same time as a double, ns / 1e9.
        EXPECT_EQ(printf_line(f, channel, static_cast<double>(ns) / 1e9), line) << i;
        if (f.id > 0x7FF && !f.extended) continue; // a record cannot carry it
        ZM_DataTypeDef rec = make_can({.id = f.id, .ext = f.extended, .fd = f.fd, .brs = f.brs, .esi = f.esi,
                                       .rtr = f.remote, .tx = f.tx, .dlc = f.dlc,
                                       .data = std::vector<uint8_t>(data, data + 64)});
        // Times in 1 ms steps up to 100000 s exercise the double-time record entry point.
        const double seconds = static_cast<double>(rnd() % 100000000) / 1000.0;
        ASSERT_GT(zmcli_asc_format_frame(line, sizeof line, &rec, channel, seconds), 0);
        EXPECT_EQ(printf_line(f, channel, seconds), line) << i;
    }
    // Too small a buffer is refused, never cut.
    char small[20];
    // The line needs far more than 20 bytes, so -1 is expected and nothing is cut.
    ZMCLI_AscCanFrame f{0x123, false, false, false, false, false, false, 8, 8, data};
    EXPECT_EQ(-1, zmcli_asc_format_can(small, sizeof small, &f, 1, 0));
}

TEST(AscWriter, FileFramesKeepWhatARecordCannot) {
    // A standard frame with a 27-bit identifier and an FD frame whose bytes
    // outnumber its code, as python-can reads them from a BLF file.
    uint8_t data[64];
    for (int i = 0; i < 64; ++i) data[i] = static_cast<uint8_t>(i);
    // 0x4444444 does not fit in 11 bits, but the frame is written without an x and reads back as
    // non-extended. Channel 4369 widens the channel column.
    ZMCLI_AscCanFrame classic{0x4444444, false, false, false, false, false, false, 8, 8, data};
    char line[ZMCLI_ASC_LINE_MAX];
    ASSERT_GT(zmcli_asc_format_can(line, sizeof line, &classic, 4369, 0), 0);
    EXPECT_STREQ("0.000000 4369  4444444    Rx d 8 00 01 02 03 04 05 06 07\n", line);
    ZMCLI_ReplayFrame f;
    ASSERT_EQ(1, zmcli_parse_asc_line(line, &f));
    EXPECT_EQ(0x4444444u, f.id);
    EXPECT_EQ(0, f.extended);
}

TEST(AscParse, TimesReadAsStrtodReadsThem) {
    // The time column is read without strtod where that gives the same double.
    const char* texts[] = {"0.000000", "0.1", "1.", ".5", "12.345678", "999999.999999", "123456789.012345",
                           "1234567890.123456", "0.0000001", "5e-3", "0x10", "00000000000000001.5", "3.14159265358979"};
    // Covers plain decimals, a missing integer or fraction part, long fractions, exponents, hex
    // and leading zeros. Each must match strtod exactly.
    for (const char* t : texts) {
        std::string line = std::string(t) + " 1  123 Rx d 1 01\n";
        ZMCLI_ReplayFrame f;
        ASSERT_EQ(1, zmcli_parse_asc_line(line.c_str(), &f)) << line;
        // EXPECT_EQ on doubles: the bits must be equal, not just close.
        EXPECT_EQ(std::strtod(t, nullptr), f.time) << t; // exact, not near
    }
    uint32_t seed = 7;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        char t[40];
        // Integer part below 100000 and a fraction zero-padded to a random width of 1-9 digits.
        // The fraction value can have more digits than the width.
        std::snprintf(t, sizeof t, "%u.%0*u", seed % 100000, 1 + static_cast<int>(seed % 9), seed / 7 % 1000000000);
        std::string line = std::string(t) + " 1  123 Rx d 1 01\n";
        ZMCLI_ReplayFrame f;
        ASSERT_EQ(1, zmcli_parse_asc_line(line.c_str(), &f)) << line;
        ASSERT_EQ(std::strtod(t, nullptr), f.time) << t;
    }
}

TEST(AscParse, MalformedFrameLinesAreRefusedNotRead) {
    // Lines that are frame lines by their identifier, direction and kind, but
    // whose DLC or data do not hold together. Reading them any other way
    // would make up bytes.
    const char* lines[] = {
        "0.1 1 123 Rx d 40 00 01 02 03 04 05 06 07", // "40" is no 4-bit DLC code (hex or decimal)
        "0.1 1 125 Rx d 8 AA BB",                    // fewer bytes than the code states
        "0.1 1 126 Rx d 2 AAA BBB",                  // a data word of three digits is no byte
        "0.1 1 128 Rx d 2 GG HH",                    // no hexadecimal data at all
        "0.1 1 129 Rx d",                            // a data frame without its DLC
        "0.1 1 12A Rx r 10",                         // a remote DLC of two digits
        "0.1 1 Ext 12B Rx d 16 01",                  // decimal DLC beyond 15
        "0.1 CANFD 1 Rx 123 1 0 8 8 01 02",          // fewer bytes than the stated length
        "0.1 CANFD 1 Rx 123 1 0 2 2 AAA BBB",        // a data word that is no byte
        "0.1 CANFD 1 Rx 123 1 0 f 65 00",            // a length beyond 64
        "0.1 CANFD 1 Rx 123 1 0 z 8",                // no DLC digit
        "1.0 Li 3C Tx 2 AAA BB checksum = 5A",       // a LIN data word that is no byte
    };
    for (const char* line : lines) {
        ZMCLI_ReplayFrame f;
        f.channel = 77;
        // The _ex form reports these lines as malformed with -1. The plain form returns 0 and
        // still clears the frame.
        EXPECT_EQ(-1, zmcli_parse_asc_line_ex(line, &f)) << line;
        EXPECT_EQ(0, zmcli_parse_asc_line(line, &f)) << line;
        EXPECT_EQ(0, f.channel) << "cleared: " << line;
    }
    // Events and headers stay "not a frame", neither frame nor malformed.
    for (const char* line : {"   0.000000 Start of measurement", "   2.501000 1 ErrorFrame", "// version 9.0.0",
                             "   1.015991 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%"}) {
        ZMCLI_ReplayFrame f;
        EXPECT_EQ(0, zmcli_parse_asc_line_ex(line, &f)) << line;
    }
    // Codes 9-15 on a classic line stand for 8 bytes; what follows them is no data.
    expect_frame("0.1 1 124 Rx d F 01 02 03 04 05 06 07 08 Length = 1", {0.1, 1, 0, 0x124, 0, 0, 0, 0, 15, 8, seq(8, 1)});
    // One-digit data words are accepted as bytes: A and B read as 0x0A and 0x0B.
    expect_frame("0.1 1 124 Rx d 2 A B", {0.1, 1, 0, 0x124, 0, 0, 0, 0, 2, 2, {0xA, 0xB}});
}

TEST(AscParse, DateLines) {
    // Builds the expected value through mktime on local time, in whole seconds times 1e9. tm_isdst
    // = -1 lets the library decide daylight saving.
    const auto local = [](int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        return static_cast<uint64_t>(std::mktime(&tm)) * 1000000000ull;
    };
    struct Case {
        const char* line;
        uint64_t want;
    } cases[] = {
        {"date Mon Jan 6 09:30:00.000 am 2025", local(2025, 1, 6, 9, 30, 0)},
        {"date Mon Jan 6 09:30:00.250 pm 2025\n", local(2025, 1, 6, 21, 30, 0) + 250000000ull},
        {"date Mon Jan 6 12:05:07 am 2025", local(2025, 1, 6, 0, 5, 7)},
        {"date Mon Jan 6 12:05:07 pm 2025", local(2025, 1, 6, 12, 5, 7)},
        {"date Sat Sep 30 15:06:13.191 2017", local(2017, 9, 30, 15, 6, 13) + 191000000ull},
        {"date Mon Jan 6 13:30:00 pm 2025", 0},
        {"date Mon Foo 6 09:30:00 am 2025", 0},
        {"date", 0},
        {"base hex  timestamps absolute", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, zmcli_asc_parse_date(c.line)) << c.line;
}
