// The LDF parser and model: messages with their lines for the language's
// edge cases, range checks on numbers, the forms public files use, the
// derived values, and the fixture files read in place.
#include "engines/db/zmcli_ldf.h"
#include "tests/db/ldf_fuzz_target.h"
#include "tests/db/ldf_test_util.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace zmdb;

namespace {

// Returns the parser's message, or an empty string when the text parses.
// RefusalsNameTheProblemAndLine relies on the empty string to confirm the unchanged base cluster
// is accepted.
std::string parse_error(const std::string& text) {
    LdfModel model;
    std::string error;
    if (parse_ldf_text(text, model, error)) return "";
    return error;
}

// An unexpected refusal is reported through EXPECT_TRUE with the message and the whole text, but
// the model is still returned. AcceptsTheFormsInUse therefore skips its checks when the model has
// no frames.
LdfModel parse_ok(const std::string& text) {
    LdfModel model;
    std::string error;
    EXPECT_TRUE(parse_ldf_text(text, model, error)) << error << "\n" << text;
    return model;
}

// Upper-case two-digit hex joined by single spaces, so {0x01, 0x02} gives "01 02". b holds a
// space, two digits and the NUL.
std::string hex(const uint8_t* bytes, int n) {
    std::string out;
    char b[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i > 0 ? " %02X" : "%02X", bytes[i]);
        out += b;
    }
    return out;
}

// Always prints eight bytes, whatever the frame's length. out starts uninitialized, so the zeros
// expected past a frame's end come from frame_initial_payload. A missing frame yields "no frame",
// which fails the comparison instead of dereferencing null.
std::string payload(const LdfModel& m, const char* frame) {
    const LdfFrame* f = find_frame(m, frame);
    if (f == nullptr) return "no frame";
    uint8_t out[8];
    frame_initial_payload(m, *f, out);
    return hex(out, 8);
}

// One refusal: change edits a default LdfParts, and error is the exact message expected, line
// number included.
struct ErrorCase {
    const char* label;
    std::function<void(LdfParts&)> change;
    const char* error;
};

// Every refusal the language defines, with the line where one applies.
const ErrorCase kErrorCases[] = {
    {"no header", [](LdfParts& p) { p.header = "// no header"; }, "missing LIN_description_file header"},
    {"header without ';'", [](LdfParts& p) { p.header = "LIN_description_file"; },
     "missing LIN_description_file header"},
    {"speed in kHz", [](LdfParts& p) { p.speed = "LIN_speed = 19.2 kHz;"; }, "LIN_speed must use bps or kbps"},
    {"speed not a number", [](LdfParts& p) { p.speed = "LIN_speed = fast kbps;"; }, "invalid LIN_speed at line 4"},
    // 5,000,000 kbps is 5e9 bit/s: beyond 32 bits, refused rather than wrapped.
    {"speed beyond 32 bits", [](LdfParts& p) { p.speed = "LIN_speed = 5000000 kbps;"; },
     "invalid LIN_speed at line 4"},
    {"speed 4294986496 bps wraps to 19200", [](LdfParts& p) { p.speed = "LIN_speed = 4294986496 bps;"; },
     "invalid LIN_speed at line 4"},
    {"speed zero", [](LdfParts& p) { p.speed = "LIN_speed = 0 kbps;"; }, "missing LIN protocol version or speed"},
    {"no protocol version", [](LdfParts& p) { p.protocol = ""; }, "missing LIN protocol version or speed"},
    {"no master", [](LdfParts& p) { p.nodes = "Nodes { Slaves: M, S; }"; }, "LDF has no master node"},
    {"missing ';'", [](LdfParts& p) { p.protocol = "LIN_protocol_version = \"2.1\""; }, "expected ';' at line 3"},
    {"statement of punctuation", [](LdfParts& p) { p.extra = "= 3;"; }, "expected a value at line 9"},
    {"unknown statement form", [](LdfParts& p) { p.extra = "Channel_name : \"DB\";"; },
     "expected '=' or '{' after Channel_name"},
    {"unknown Nodes entry", [](LdfParts& p) { p.nodes = "Nodes { Master: M, 5 ms, 0.1 ms; Gateway: S; }"; },
     "unknown Nodes entry Gateway"},
    {"time base without unit", [](LdfParts& p) { p.nodes = "Nodes { Master: M, 5 s, 0.1 ms; Slaves: S; }"; },
     "expected unit 'ms' at line 5"},
    {"duplicate node", [](LdfParts& p) { p.nodes = "Nodes { Master: M, 5 ms, 0.1 ms; Slaves: S, S; }"; },
     "duplicate node: S"},
    {"duplicate signal", [](LdfParts& p) { p.signals = "Signals { A: 8, 0, M, S; B: 16, 0, S, M; A: 1, 0, M; }"; },
     "duplicate signal: A"},
    {"signal size 0", [](LdfParts& p) { p.signals = "Signals { A: 0, 0, M, S; B: 16, 0, S, M; }"; },
     "invalid signal size: A"},
    {"signal size 65", [](LdfParts& p) { p.signals = "Signals { A: 65, 0, M, S; B: 16, 0, S, M; }"; },
     "invalid signal size: A"},
    // 2^32 + 8 would be 8 once narrowed.
    {"signal size beyond 32 bits", [](LdfParts& p) { p.signals = "Signals { A: 4294967304, 0, M, S; B: 16, 0, S, M; }"; },
     "invalid signal size: A"},
    {"size not an integer", [](LdfParts& p) { p.signals = "Signals { A: 8.5, 0, M, S; B: 16, 0, S, M; }"; },
     "expected an integer at line 6"},
    {"malformed initial list", [](LdfParts& p) { p.signals = "Signals { A: 8, {1 2}, M, S; B: 16, 0, S, M; }"; },
     "invalid signal initial value"},
    {"unknown publisher", [](LdfParts& p) { p.signals = "Signals { A: 8, 0, X, S; B: 16, 0, S, M; }"; },
     "unknown signal publisher: X"},
    {"unknown subscriber", [](LdfParts& p) { p.signals = "Signals { A: 8, 0, M, S, Y; B: 16, 0, S, M; }"; },
     "unknown signal subscriber: Y"},
    {"duplicate frame", [](LdfParts& p) { p.frames = "Frames { F: 0x10, M, 2 { A, 8; } F: 0x11, S, 2 { B, 0; } }"; },
     "duplicate frame: F"},
    {"identifier 0x40", [](LdfParts& p) { p.frames = "Frames { F: 0x40, M, 2 { A, 8; } G: 0x11, S, 2 { B, 0; } }"; },
     "invalid frame layout: F"},
    // 4294967356 is 2^32 + 60: narrowed it would pass as 0x3C.
    {"identifier beyond 32 bits",
     [](LdfParts& p) { p.frames = "Frames { F: 4294967356, M, 2 { A, 8; } G: 0x11, S, 2 { B, 0; } }"; },
     "invalid frame layout: F"},
    {"negative identifier", [](LdfParts& p) { p.frames = "Frames { F: -1, M, 2 { A, 8; } G: 0x11, S, 2 { B, 0; } }"; },
     "invalid frame layout: F"},
    {"length 9", [](LdfParts& p) { p.frames = "Frames { F: 0x10, M, 9 { A, 8; } G: 0x11, S, 2 { B, 0; } }"; },
     "invalid frame layout: F"},
    {"length beyond 32 bits",
     [](LdfParts& p) { p.frames = "Frames { F: 0x10, M, 4294967298 { A, 8; } G: 0x11, S, 2 { B, 0; } }"; },
     "invalid frame layout: F"},
    {"identifier not an integer", [](LdfParts& p) { p.frames = "Frames { F: 0x1G, M, 2 { A, 8; } }"; },
     "expected an integer at line 7"},
    {"duplicate identifier", [](LdfParts& p) { p.frames = "Frames { F: 0x10, M, 2 { A, 8; } G: 0x10, S, 2 { B, 0; } }"; },
     "duplicate frame ID in LDF: G"},
    {"unknown frame publisher", [](LdfParts& p) { p.frames = "Frames { F: 0x10, X, 2 { A, 8; } G: 0x11, S, 2 { B, 0; } }"; },
     "unknown frame publisher: X"},
    {"unknown signal in frame", [](LdfParts& p) { p.frames = "Frames { F: 0x10, M, 2 { Z, 8; } G: 0x11, S, 2 { B, 0; } }"; },
     "unknown signal Z in frame F"},
    {"16 bits at 56 of 8 bytes", [](LdfParts& p) { p.frames = "Frames { F: 0x10, M, 2 { A, 8; } G: 0x11, S, 8 { B, 56; } }"; },
     "signal does not fit frame: B"},
    {"negative start bit", [](LdfParts& p) { p.frames = "Frames { F: 0x10, M, 2 { A, -8; } G: 0x11, S, 2 { B, 0; } }"; },
     "signal does not fit frame: A"},
    // 2^32 + 8 would be start bit 8, which fits.
    {"start bit beyond 32 bits",
     [](LdfParts& p) { p.frames = "Frames { F: 0x10, M, 2 { A, 4294967304; } G: 0x11, S, 2 { B, 0; } }"; },
     "signal does not fit frame: A"},
    {"sporadic over a sporadic",
     [](LdfParts& p) { p.extra = "Sporadic_frames { SF: F; SG: SF; }"; }, "invalid referenced frame: SF"},
    {"event-triggered, unknown collision schedule",
     [](LdfParts& p) { p.extra = "Event_triggered_frames { E: Nope, 0x20, F; }"; }, "unknown collision schedule: Nope"},
    {"no frames", [](LdfParts& p) { p.frames = ""; p.schedules = ""; }, "LDF contains no frames"},
    {"duplicate schedule", [](LdfParts& p) { p.schedules = "Schedule_tables { T { F delay 10 ms; } T { G delay 1 ms; } }"; },
     "duplicate schedule: T"},
    {"delay 0", [](LdfParts& p) { p.schedules = "Schedule_tables { T { F delay 0 ms; } }"; }, "invalid delay in schedule T"},
    {"delay 65536", [](LdfParts& p) { p.schedules = "Schedule_tables { T { F delay 65536 ms; } }"; },
     "invalid delay in schedule T"},
    {"delay nan", [](LdfParts& p) { p.schedules = "Schedule_tables { T { F delay nan ms; } }"; },
     "invalid delay in schedule T"},
    {"unknown command", [](LdfParts& p) { p.schedules = "Schedule_tables { T { Unknown delay 10 ms; } }"; },
     "unknown schedule command: Unknown"},
    {"entry without delay", [](LdfParts& p) { p.schedules = "Schedule_tables { T { F 10 ms; } }"; },
     "schedule entry has no delay"},
    {"delay in seconds", [](LdfParts& p) { p.schedules = "Schedule_tables { T { F delay 10 s; } }"; },
     "expected unit 'ms' at line 8"},
    {"delay not a number", [](LdfParts& p) { p.schedules = "Schedule_tables { T { F delay soon ms; } }"; },
     "expected a number at line 8"},
    {"unterminated block comment", [](LdfParts& p) { p.extra = "/* to the end"; }, "unterminated block comment"},
    {"unterminated string", [](LdfParts& p) { p.extra = "Channel_name = \"DB;"; }, "unterminated string at line 9"},
    // The whole text is tokenized whatever the parser meets first.
    {"lexical error after a syntax error", [](LdfParts& p) { p.nodes = "Nodes { Master M; }"; p.extra = "/* open"; },
     "unterminated block comment"},
    {"single slash", [](LdfParts& p) { p.extra = "Channel_name = a/b;"; }, "unexpected character at line 9"},
    // A NUL anywhere, even in a name, a string or a comment, refuses the file
    // at its line: read on, it would cut names short wherever printed.
    {"NUL in a name", [](LdfParts& p) { using namespace std::string_literals; p.extra = "Channel_name = D\0B;"s; },
     "unexpected character (NUL byte) at line 9"},
    {"NUL in a string", [](LdfParts& p) { using namespace std::string_literals; p.extra = "Channel_name = \"D\0B\";"s; },
     "unexpected character (NUL byte) at line 9"},
    {"NUL in a comment", [](LdfParts& p) { using namespace std::string_literals; p.extra = "// x\0y\n"s; },
     "unexpected character (NUL byte) at line 9"},
    {"unterminated unknown section", [](LdfParts& p) { p.extra = "Signal_groups { G: 8 { A, 0; }"; },
     "unterminated section"},
    {"unterminated statement", [](LdfParts& p) { p.extra = "Channel_name = \"DB\""; }, "expected ';' at line 10"},
    // SAE J2602 is a different language: refused by name, not with a syntax error.
    {"J2602 protocol version", [](LdfParts& p) { p.protocol = "LIN_protocol_version = \"J2602_1_1.0\";"; },
     "SAE J2602 files are not supported: LIN_protocol_version \"J2602_1_1.0\" at line 2"},
    {"J2602 master timing", [](LdfParts& p) { p.nodes = "Nodes { Master: M, 5 ms, 0.1 ms, 24 bits, 30 %; Slaves: S; }"; },
     "SAE J2602 master timing (24 bits, 30 %) is not supported at line 5"},
};

// The base text must parse first, so each case fails only because of its one change. The line
// numbers in the expected messages follow where LdfParts::text puts each part: speed 4, nodes 5,
// signals 6, frames 7, schedules 8, extra 9.
TEST(LdfParser, RefusalsNameTheProblemAndLine) {
    ASSERT_EQ(parse_error(LdfParts{}.text()), "") << "the base cluster must parse";
    for (const ErrorCase& c : kErrorCases) {
        LdfParts parts;
        c.change(parts);
        EXPECT_EQ(parse_error(parts.text()), c.error) << c.label;
    }
}

// A form that must parse: change edits a default LdfParts, and verify checks the resulting model.
struct AcceptCase {
    const char* label;
    std::function<void(LdfParts&)> change;
    std::function<void(const LdfModel&)> verify;
};

// Forms the language or public files use that must parse, with what they
// must produce.
const AcceptCase kAcceptCases[] = {
    {"speed in kbps", [](LdfParts&) {}, [](const LdfModel& m) { EXPECT_EQ(m.speed_bps, 19200); }},
    {"speed in bps", [](LdfParts& p) { p.speed = "LIN_speed = 9600 bps;"; },
     [](const LdfModel& m) { EXPECT_EQ(m.speed_bps, 9600); }},
    {"speed rounds half up", [](LdfParts& p) { p.speed = "LIN_speed = 10.4165 kbps;"; },
     [](const LdfModel& m) { EXPECT_EQ(m.speed_bps, 10417); }},
    {"unknown section with nested braces and a bare statement",
     [](LdfParts& p) {
         // An unknown section with nested braces is skipped whole, as is a bare statement with
         // neither '=' nor a block. The model keeps exactly the base two frames.
         p.extra = "Signal_encoding_types { E { logical_value, 0, \"off\"; ascii_value; } } "
                   "LIN_sig_byte_order_big_endian; Channel_name = \"DB\";";
     },
     [](const LdfModel& m) { EXPECT_EQ(m.frames.size(), 2u); }},
    {"node attributes with configurable frames",
     [](LdfParts& p) {
         // configurable_frames nests a block inside one node's attributes, with one entry that has
         // a value and one that has none. Node_attributes adds no nodes, so the count stays at M
         // and S.
         p.extra = "Node_attributes { S { LIN_protocol = \"2.1\"; configured_NAD = 0x20; product_id = 0x1, 0x2, 3; "
                   "configurable_frames { F = 0x0001; G; } } }";
     },
     [](const LdfModel& m) { EXPECT_EQ(m.nodes.size(), 2u); }},
    {"delay written 10ms", [](LdfParts& p) { p.schedules = "Schedule_tables { T { F delay 10ms; G delay 2.5ms; } }"; },
     [](const LdfModel& m) {
         // A unit written against the number parses, and delay_ms keeps fractions: 2.5 stays 2.5
         // here. Rounding up to whole ms is done by the activate command, not the parser.
         EXPECT_EQ(m.schedules[0].entries[0].delay_ms, 10);
         EXPECT_EQ(m.schedules[0].entries[1].delay_ms, 2.5);
     }},
    {"configuration commands",
     [](LdfParts& p) {
         // Each configuration command becomes one schedule entry whose command field holds its
         // name; its braced arguments do not split it into more entries.
         p.schedules = "Schedule_tables { T { AssignNAD { S } delay 10 ms; AssignFrameId { S, F } delay 10 ms; "
                       "UnassignFrameId { S, G } delay 10 ms; FreeFormat { 1, 2, 3, 4, 5, 6, 7, 8 } delay 5 ms; } }";
     },
     [](const LdfModel& m) {
         ASSERT_EQ(m.schedules[0].entries.size(), 4u);
         EXPECT_EQ(m.schedules[0].entries[2].command, "UnassignFrameId");
     }},
    {"predefined MasterReq and SlaveResp",
     [](LdfParts& p) { p.schedules = "Schedule_tables { D { MasterReq delay 10 ms; SlaveResp delay 10 ms; } }"; },
     [](const LdfModel& m) {
         // MasterReq and SlaveResp exist only because the schedule names them, as the next case
         // shows. They take identifiers 0x3C and 0x3D. The master writes the first and reads the
         // second, and MasterReq uses the classic checksum.
         const LdfFrame* req = find_frame(m, "MasterReq");
         const LdfFrame* resp = find_frame(m, "SlaveResp");
         ASSERT_TRUE(req && resp);
         EXPECT_EQ(req->id, 0x3C);
         EXPECT_EQ(resp->id, 0x3D);
         EXPECT_EQ(std::string(frame_operation(m, *req)), "master-write");
         EXPECT_EQ(std::string(frame_operation(m, *resp)), "master-read");
         EXPECT_EQ(std::string(checksum_name(m, *req)), "classic");
     }},
    {"no predefined frames unless used", [](LdfParts&) {},
     [](const LdfModel& m) { EXPECT_EQ(find_frame(m, "MasterReq"), nullptr); }},
    {"size-less frames sized by identifier",
     [](LdfParts& p) {
         // Without a length, the size follows the identifier. F at 0x1F gets 2 bytes, G at 0x20
         // and H2 at 0x2F get 4, and H at 0x30 gets 8, so the size steps up at 0x20 and again at
         // 0x30.
         p.frames = "Frames { F: 0x1F, M { A, 8; } G: 0x20, S { B, 0; } H: 0x30, M { } H2: 0x2F, M { } }";
     },
     [](const LdfModel& m) {
         EXPECT_EQ(find_frame(m, "F")->length, 2);
         EXPECT_EQ(find_frame(m, "G")->length, 4);
         EXPECT_EQ(find_frame(m, "H")->length, 8);
         EXPECT_EQ(find_frame(m, "H2")->length, 4);
     }},
    {"event-triggered frames share an identifier",
     [](LdfParts& p) { p.extra = "Event_triggered_frames { E: T, 0x10, F, G; E2: 0x10, F; }"; },
     [](const LdfModel& m) {
         // E names collision schedule T and two frames. E2 leaves the schedule out, so its
         // collision_schedule is empty. Both use identifier 0x10 and are still accepted.
         const LdfFrame* e = find_frame(m, "E");
         ASSERT_TRUE(e);
         EXPECT_EQ(e->collision_schedule, "T");
         EXPECT_EQ(e->frames, (std::vector<std::string>{"F", "G"}));
         EXPECT_EQ(find_frame(m, "E2")->collision_schedule, "");
     }},
    {"escaped string", [](LdfParts& p) { p.protocol = "LIN_protocol_version = \"2.\\1\";"; },
     [](const LdfModel& m) { EXPECT_EQ(m.protocol_version, "2.1"); }},
    {"diagnostic frames and signals",
     [](LdfParts& p) {
         // MasterReq is published by master M, while SlaveResp has no publisher. 61 in decimal is
         // 0x3D. Signals declared under Diagnostic_signals are flagged diagnostic.
         p.extra = "Diagnostic_signals { R0: 8, 0; Q0: 8, 0; } "
                   "Diagnostic_frames { MasterReq: 0x3C { R0, 0; } SlaveResp: 61 { Q0, 0; } }";
     },
     [](const LdfModel& m) {
         EXPECT_EQ(find_frame(m, "MasterReq")->publisher, "M");
         EXPECT_EQ(find_frame(m, "SlaveResp")->publisher, "");
         EXPECT_TRUE(find_signal(m, "R0")->diagnostic);
     }},
};

// verify runs only when the parse gave frames. After a refusal, parse_ok has already failed the
// test, and several verify functions dereference find_frame results without checking them.
TEST(LdfParser, AcceptsTheFormsInUse) {
    for (const AcceptCase& c : kAcceptCases) {
        SCOPED_TRACE(c.label);
        LdfParts parts;
        c.change(parts);
        LdfModel m = parse_ok(parts.text());
        if (!m.frames.empty()) c.verify(m);
    }
}

// Frames of a 2.x cluster use enhanced and MasterReq classic. With protocol 1.3 or 1.2 the
// ordinary frame F becomes classic too. The MasterReq declaration in extra stays in place for the
// later parses.
TEST(LdfModel, ChecksumModels) {
    LdfParts parts;
    parts.extra = "Diagnostic_frames { MasterReq: 0x3C { } }";
    LdfModel m = parse_ok(parts.text());
    EXPECT_STREQ(checksum_name(m, *find_frame(m, "F")), "enhanced");
    EXPECT_STREQ(checksum_name(m, *find_frame(m, "MasterReq")), "classic");
    for (const char* version : {"1.3", "1.2"}) {
        parts.protocol = std::string("LIN_protocol_version = \"") + version + "\";";
        m = parse_ok(parts.text());
        EXPECT_STREQ(checksum_name(m, *find_frame(m, "F")), "classic") << version;
    }
}

// A byte list fills bytes in its written order, and the stored initial text loses its spaces. A =
// 0x5A at bit 8 of F lands in byte 1, and B's {0x01, 0x02} gives bytes 0 and 1 of G.
TEST(LdfModel, InitialPayloads) {
    // 0x5A at bit 8 of frame F; the 16-bit B at 0 from a byte list.
    LdfParts parts;
    parts.signals = "Signals { A: 8, 0x5A, M, S; B: 16, {0x01, 0x02}, S, M; }";
    LdfModel m = parse_ok(parts.text());
    EXPECT_EQ(m.signals[1].initial, "{0x01,0x02}");
    EXPECT_EQ(payload(m, "F"), "00 5A 00 00 00 00 00 00");
    EXPECT_EQ(payload(m, "G"), "01 02 00 00 00 00 00 00");

    // Two signals of one master frame; a value wider than its signal is cut.
    parts.signals = "Signals { A: 8, 0x12, M, S; B: 4, 0x34, M, S; }";
    parts.frames = "Frames { F: 0x10, M, 2 { A, 0; B, 8; } }";
    parts.schedules = "";
    m = parse_ok(parts.text());
    // B is 4 bits wide, so 0x34 keeps only its low nibble 0x4, placed at bit 8: byte 1 is 04,
    // while A = 0x12 fills byte 0.
    EXPECT_EQ(payload(m, "F"), "12 04 00 00 00 00 00 00");

    // Unaligned, across a byte boundary; a 64-bit value; octal and decimal.
    parts.signals = "Signals { A: 12, 0xABC, M, S; B: 64, 0xFFFFFFFFFFFFFFFF, M, S; C: 8, 010, M, S; }";
    parts.frames = "Frames { F: 0x10, M, 3 { A, 4; C, 16; } G: 0x11, M, 8 { B, 0; } }";
    m = parse_ok(parts.text());
    // A is 12 bits at bit 4, filled least significant bit first: 0xABC shifted by 4 is 0xABC0, so
    // byte 0 is C0 and byte 1 is AB. C is octal 010, which is 8, in byte 2. The 64-bit B of all
    // ones fills every byte of G.
    EXPECT_EQ(payload(m, "F"), "C0 AB 08 00 00 00 00 00");
    EXPECT_EQ(payload(m, "G"), "FF FF FF FF FF FF FF FF");
}

// The base text padded with spaces to exactly kLdfMaxFileSize still parses. One byte more is
// refused for its size, and a removed file gives the open error.
TEST(LdfReader, FileSizeLimitAndMissingFile) {
    LdfParts parts;
    std::string text = parts.text();
    std::string at_limit = text + std::string(kLdfMaxFileSize - text.size(), ' ');
    std::string path = write_temp_ldf("limit", at_limit);
    LdfModel m;
    std::string error;
    EXPECT_TRUE(parse_ldf(path.c_str(), m, error)) << error;
    // The temporary stream is closed at the end of the statement, so the appended space is on disk
    // before the next parse.
    std::ofstream(path, std::ios::binary | std::ios::app) << ' ';
    EXPECT_FALSE(parse_ldf(path.c_str(), m, error));
    EXPECT_EQ(error, "LDF file size is invalid");
    std::remove(path.c_str());
    EXPECT_FALSE(parse_ldf(path.c_str(), m, error));
    EXPECT_EQ(error, "cannot open LDF file");

    char buf[64];
    int frames = -1, signals = -1;
    // The file was removed above, so inspect returns -1 and copies the message into buf. On the
    // base text it reports 2 frames and 2 signals.
    EXPECT_EQ(zmcli_ldf_inspect_file(path.c_str(), &frames, &signals, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "cannot open LDF file");
    path = write_temp_ldf("inspect", text);
    EXPECT_EQ(zmcli_ldf_inspect_file(path.c_str(), &frames, &signals, buf, sizeof buf), 0);
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(signals, 2);
    std::remove(path.c_str());
}

// Expected identifier, length and checksum of one named frame. As SF_REQ_POST_RUN's row shows, a
// sporadic frame holds -1, length 0 and no checksum.
struct FrameRow {
    const char* name;
    int64_t id;
    int64_t length;
    const char* checksum; // nullptr: none (sporadic)
};

// Expected result for one fixture file: either an exact refusal message, or the node, signal,
// frame and schedule counts plus per-frame rows and initial payloads.
struct FixtureVerdict {
    const char* file;
    const char* error; // nullptr: parses
    size_t nodes, signals, frames, schedules;
    std::vector<FrameRow> frame_rows;
    std::vector<std::pair<const char*, const char*>> payloads; // frame, bytes
};

// Read off the files by hand.
const FixtureVerdict kFixtures[] = {
    {"lin13.ldf",
     nullptr,
     3,
     49,
     7,
     2,
     {{"VL1_CEM_Frm1", 0x20, 3, "classic"},
      {"VL1_CEM_Frm2", 0x30, 8, "classic"},
      {"VL1_LSM_Frm1", 0x21, 4, "classic"},
      {"VL1_LSM_Frm2", 0x31, 6, "classic"},
      {"VL1_CPM_Frm1", 0x32, 8, "classic"},
      {"VL1_CPM_Frm2", 0x22, 4, "classic"},
      {"VL1_CPM_Frm3", 0x33, 8, "classic"}},
     {{"VL1_CEM_Frm1", "00 00 00 00 00 00 00 00"}}},
    {"lin20.ldf",
     nullptr,
     2,
     2,
     2,
     1,
     {{"VL1_CEM_Frm1", 1, 2, "enhanced"}, {"VL1_LSM_Frm1", 2, 2, "enhanced"}},
     {}},
    {"ldf_with_sporadic_frames.ldf",
     nullptr,
     2,
     3,
     2,
     1,
     {{"REQ_POST_RUN", 30, 4, "enhanced"}, {"SF_REQ_POST_RUN", -1, 0, nullptr}},
     {}},
    {"lin21.ldf",
     nullptr,
     3,
     6,
     8,
     5,
     {{"CEM_Frm1", 1, 1, "enhanced"},
      {"LSM_Frm1", 2, 2, "enhanced"},
      {"LSM_Frm2", 3, 1, "enhanced"},
      {"RSM_Frm1", 4, 2, "enhanced"},
      {"RSM_Frm2", 5, 1, "enhanced"},
      {"Node_Status_Event", 6, 8, "enhanced"},
      {"MasterReq", 0x3C, 8, "classic"},
      {"SlaveResp", 0x3D, 8, "classic"}},
     {}},
    {"lin22.ldf",
     nullptr,
     3,
     6,
     8,
     5,
     {{"CEM_Frm1", 1, 1, "enhanced"},
      {"LSM_Frm1", 2, 2, "enhanced"},
      {"LSM_Frm2", 3, 1, "enhanced"},
      {"RSM_Frm1", 4, 2, "enhanced"},
      {"RSM_Frm2", 5, 1, "enhanced"},
      {"Node_Status_Event", 6, 8, "enhanced"},
      {"MasterReq", 0x3C, 8, "classic"},
      {"SlaveResp", 0x3D, 8, "classic"}},
     {}},
    {"lin_diagnostics.ldf",
     nullptr,
     3,
     22,
     8,
     5,
     {{"CEM_Frm1", 1, 1, "enhanced"},
      {"LSM_Frm1", 2, 2, "enhanced"},
      {"LSM_Frm2", 3, 1, "enhanced"},
      {"RSM_Frm1", 4, 2, "enhanced"},
      {"RSM_Frm2", 5, 1, "enhanced"},
      {"Node_Status_Event", 6, 8, "enhanced"},
      {"MasterReq", 0x3C, 8, "classic"},
      {"SlaveResp", 0x3D, 8, "classic"}},
     {}},
    // bcd_signal {0x32, 32} at 0, ascii_signal {16, 0x16} at 16.
    {"lin_encoders.ldf",
     nullptr,
     2,
     2,
     3,
     3,
     {{"dummy_frame", 0x25, 8, "enhanced"}, {"MasterReq", 0x3C, 8, "classic"}, {"SlaveResp", 0x3D, 8, "classic"}},
     {{"dummy_frame", "32 20 10 16 00 00 00 00"}}},
    {"j2602_1.ldf", "SAE J2602 files are not supported: LIN_protocol_version \"J2602_1_1.0\" at line 6", 0, 0, 0, 0,
     {}, {}},
};

// A missing fixture directory skips the test. Otherwise the number of .ldf files must equal the
// table size, so a new file without a verdict fails. A refusing fixture is checked only by its
// message. The others are compared by counts, then frame by frame, with a null checksum written as
// "none" on either side.
TEST(LdfFixtures, VerdictPerFile) {
    std::string dir = ldf_fixtures_dir();
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "LDF fixtures not found at " << dir;
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files += entry.path().extension() == ".ldf" ? 1 : 0;
    EXPECT_EQ(files, std::size(kFixtures)) << "a fixture without a verdict";
    for (const FixtureVerdict& v : kFixtures) {
        SCOPED_TRACE(v.file);
        LdfModel m;
        std::string error;
        bool ok = parse_ldf((dir + "/" + v.file).c_str(), m, error);
        if (v.error != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, v.error);
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(m.nodes.size(), v.nodes);
        EXPECT_EQ(m.signals.size(), v.signals);
        EXPECT_EQ(m.frames.size(), v.frames);
        EXPECT_EQ(m.schedules.size(), v.schedules);
        for (const FrameRow& row : v.frame_rows) {
            const LdfFrame* f = find_frame(m, row.name);
            ASSERT_NE(f, nullptr) << row.name;
            EXPECT_EQ(f->id, row.id) << row.name;
            EXPECT_EQ(f->length, row.length) << row.name;
            const char* checksum = checksum_name(m, *f);
            EXPECT_EQ(checksum ? std::string(checksum) : "none", row.checksum ? row.checksum : "none") << row.name;
        }
        for (const auto& [frame, bytes] : v.payloads) EXPECT_EQ(payload(m, frame), bytes) << frame;
    }
}

// Inputs the fuzzer found or that seeded it, replayed in every build.
TEST(LdfFuzz, KeptCorpus) {
    // ZM_SOURCE_DIR, when set, replaces the compiled-in source path. Unlike the fixtures, a
    // missing corpus directory fails the test. zm_fuzz_ldf traps on a broken promise, so a bad
    // input aborts the test binary; its return value is not checked.
    const char* src = std::getenv("ZM_SOURCE_DIR");
    std::filesystem::path dir = std::filesystem::path(src != nullptr ? src : ZM_TEST_SOURCE_DIR) / "tests/db/corpus/ldf";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // Each file is read whole and in binary, so NUL bytes and line endings reach the parser
        // unchanged.
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string bytes = s.str();
        zm_fuzz_ldf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++n;
    }
    // At least one input must run, so an empty directory cannot pass.
    EXPECT_GT(n, 0u);
}

} // namespace
