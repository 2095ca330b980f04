// The socketcand codec: framing with its bounds, every verb from a table of
// messages (good and bad), and the frames the service writes.
#include "engines/socketcand/zmcli_socketcand_codec.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Defined in fuzz_codec_main.cpp; declaring it here replays the kept corpus through the same
// checks without libFuzzer's driver. It returns 0 or calls std::abort, so a bad corpus input ends
// the whole test binary.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace sc = zm::socketcand;
namespace fs = std::filesystem;

namespace {

// Writes the first f.len payload bytes as uppercase hex pairs with no separators, the form of the
// table's data column: bytes 0xDE 0xAD give "DEAD", and length 0 gives "".
std::string hex(const sc::Frame& f) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned i = 0; i < f.len; ++i) {
        s += kHex[f.data[i] >> 4];
        s += kHex[f.data[i] & 0xF];
    }
    return s;
}

} // namespace

// Each row checks three things: take_messages' verdict, the inner texts of the complete messages
// in order, and how many bytes stay buffered. "<" plus kMessageMax - 1 bytes is a legal unfinished
// message and is kept whole. One byte more, whether still open, closed by ">" or with no "<" at
// all, returns false and empties the buffer. In "two and a half" the 8 bytes "< send 1" stay, and
// in the last row "echo" is still delivered before the refusal.
TEST(SocketcandFraming, BoundsOnWhatAClientMayLeaveOpen) {
    struct Case {
        const char* name;
        std::string input;
        bool sane;
        std::vector<std::string> messages;
        std::size_t left; // bytes kept for the next read
    } cases[] = {
        {"two and a half", "< open A >\r\n<rawmode>< send 1", true, {"open A", "rawmode"}, 8},
        {"blanks between", "  \n< echo >  ", true, {"echo"}, 0},
        {"open at the limit", "<" + std::string(sc::kMessageMax - 1, 'x'), true, {}, sc::kMessageMax},
        {"open past the limit", "<" + std::string(sc::kMessageMax, 'x'), false, {}, 0},
        {"complete but too long", "<" + std::string(sc::kMessageMax - 1, 'x') + ">", false, {}, 0},
        {"a line of garbage", std::string(sc::kMessageMax + 1, 'x'), false, {}, 0},
        {"messages before an oversized one", "< echo ><" + std::string(sc::kMessageMax, 'y'), false, {"echo"}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // take_messages consumes from the buffer it is given, so each row works on a copy and
        // measures what remains.
        std::string buffer = k.input;
        std::vector<std::string> out;
        EXPECT_EQ(sc::take_messages(buffer, out), k.sane);
        EXPECT_EQ(out, k.messages);
        EXPECT_EQ(buffer.size(), k.left);
    }
    // A message cut across reads comes out whole.
    std::string buffer = "< send 12";
    std::vector<std::string> out;
    ASSERT_TRUE(sc::take_messages(buffer, out));
    buffer += "3 1 ff >";
    ASSERT_TRUE(sc::take_messages(buffer, out));
    EXPECT_EQ(out, std::vector<std::string>{"send 123 1 ff"});
}

// A verb of Unknown means parse_message must refuse the text. Identifiers are bare hex, and eight
// digits or a value above 0x7FF set ext. Data bytes may be separate tokens or one run. fdsend
// takes flags, where 01 sets brs and 02 sets esi, then a decimal length that must be a CAN FD
// size. add puts seconds and microseconds before the identifier.
TEST(SocketcandMessages, EveryVerbAndItsRefusals) {
    using V = sc::Verb;
    struct Case {
        const char* text;
        V verb; // Unknown: refused
        uint32_t id;
        bool ext, fd, brs, esi;
        const char* data;
        uint32_t sec, usec;
    } cases[] = {
        {"open zm10356p0", V::Open, 0, false, false, false, false, "", 0, 0},
        {"rawmode", V::RawMode, 0, false, false, false, false, "", 0, 0},
        {"rawmode fd", V::RawMode, 0, false, true, false, false, "", 0, 0},
        {"bcmmode", V::BcmMode, 0, false, false, false, false, "", 0, 0},
        {"echo", V::Echo, 0, false, false, false, false, "", 0, 0},
        {"send 123 2 de ad", V::Send, 0x123, false, false, false, false, "DEAD", 0, 0},
        {"send 7ff 3 a b c", V::Send, 0x7FF, false, false, false, false, "0A0B0C", 0, 0}, // python-can's {:x}
        {"send 00000010 1 1", V::Send, 0x10, true, false, false, false, "01", 0, 0},      // eight digits: extended
        {"send 800 0", V::Send, 0x800, true, false, false, false, "", 0, 0},              // above 11 bits: extended
        {"send 123 2 dead", V::Send, 0x123, false, false, false, false, "DEAD", 0, 0},    // bytes as one run
        {"fdsend 123 01 12 00112233445566778899AABB", V::FdSend, 0x123, false, true, true, false,
         "00112233445566778899AABB", 0, 0},
        {"fdsend 1ABCDEF0 02 3 1 2 3", V::FdSend, 0x1ABCDEF0, true, true, false, true, "010203", 0, 0},
        {"add 1 500000 2A1 2 01 02", V::Add, 0x2A1, false, false, false, false, "0102", 1, 500000},
        {"update 2A1 1 ff", V::Update, 0x2A1, false, false, false, false, "FF", 0, 0},
        {"delete 12345678", V::Delete, 0x12345678, true, false, false, false, "", 0, 0},
        // refused
        {"", V::Unknown, 0, false, false, false, false, "", 0, 0},
        {"frame 123 0", V::Unknown, 0, false, false, false, false, "", 0, 0},
        {"open", V::Unknown, 0, false, false, false, false, "", 0, 0},
        {"open a b", V::Unknown, 0, false, false, false, false, "", 0, 0},
        {"rawmode please", V::Unknown, 0, false, false, false, false, "", 0, 0},
        {"send 123 2 de", V::Unknown, 0, false, false, false, false, "", 0, 0}, // fewer bytes than the DLC
        {"send 123 9 1 2 3 4 5 6 7 8 9", V::Unknown, 0, false, false, false, false, "", 0, 0},
        {"send 20000000 0", V::Unknown, 0, false, false, false, false, "", 0, 0}, // past 29 bits
        {"send 0x123 0", V::Unknown, 0, false, false, false, false, "", 0, 0},
        {"send 123 1 100", V::Unknown, 0, false, false, false, false, "", 0, 0},
        {"send 123 2 ab cdef", V::Unknown, 0, false, false, false, false, "", 0, 0},
        {"fdsend 123 01 9 001122334455667788", V::Unknown, 0, false, false, false, false, "", 0, 0}, // 9: no FD length
        {"fdsend 123 01 12 0011", V::Unknown, 0, false, false, false, false, "", 0, 0}, // LEN and bytes disagree
        {"fdsend 123 01 0011", V::Unknown, 0, false, false, false, false, "", 0, 0},    // no LEN
        {"fdsend 123 04 1 00", V::Unknown, 0, false, false, false, false, "", 0, 0},    // unknown flag
        {"fdsend 123", V::Unknown, 0, false, false, false, false, "", 0, 0},
        {"add 1 1000000 123 0", V::Unknown, 0, false, false, false, false, "", 0, 0}, // usec past a second
        {"add -1 0 123 0", V::Unknown, 0, false, false, false, false, "", 0, 0},
        {"add 1 0 123 9 1 2 3 4 5 6 7 8 9", V::Unknown, 0, false, false, false, false, "", 0, 0},
        {"delete", V::Unknown, 0, false, false, false, false, "", 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        sc::Message m;
        std::string error;
        const bool ok = sc::parse_message(k.text, m, error);
        // An ASSERT, so a wrong accept or refuse ends the test at that row and prints the parser's
        // error text.
        ASSERT_EQ(ok, k.verb != V::Unknown) << error;
        if (!ok) {
            // Every refusal must carry a reason in error.
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(m.verb, k.verb);
        if (k.verb == V::Open) {
            EXPECT_EQ(m.name, "zm10356p0");
        }
        // rawmode carries only its fd option, so no frame fields are compared for it.
        if (k.verb == V::RawMode) {
            EXPECT_EQ(m.fd, k.fd);
            continue;
        }
        // Open, BcmMode and Echo reach these checks too, against their rows' zeros, so the test
        // expects those verbs to leave the frame and times zeroed.
        EXPECT_EQ(m.frame.id, k.id);
        EXPECT_EQ(m.frame.ext, k.ext);
        EXPECT_EQ(m.frame.fd, k.fd);
        EXPECT_EQ(m.frame.brs, k.brs);
        EXPECT_EQ(m.frame.esi, k.esi);
        EXPECT_EQ(hex(m.frame), k.data);
        EXPECT_EQ(m.sec, k.sec);
        EXPECT_EQ(m.usec, k.usec);
    }
}

// Each row goes from text to Message, from its frame to a record through to_record, and back to
// service text at 12'000'345 microseconds, printed as 12.000345. The control word holds the DLC
// code in its low bits plus flag bits. Three bytes give 3, twelve FD bytes give code 9, and an
// extended identifier adds ZM_CAN_CTRL_IDE. With fd_ok false an FD record writes the empty string.
TEST(SocketcandFrames, WhatTheServiceWritesAndTheRecordsBehindIt) {
    struct Case {
        const char* send; // parsed, made a record, read back and written
        bool fd_ok;
        const char* written;
        uint32_t ctrl; // the record's control word
    } cases[] = {
        {"send 123 3 AB 0 0", false, " < frame 123 12.000345 AB0000 >", 3},
        {"send 18DAF110 0", false, " < frame 18DAF110 12.000345  >", ZM_CAN_CTRL_IDE},
        {"fdsend 123 01 12 00112233445566778899AABB", true, " < fdframe 123 01 12.000345 00112233445566778899AABB >",
         9 | ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS},
        {"fdsend 1ABCDEF0 00 1 01", true, " < fdframe 1ABCDEF0 00 12.000345 01 >",
         1 | ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_IDE},
        // A client that asked for classic frames only gets nothing for FD.
        {"fdsend 123 01 12 00112233445566778899AABB", false, "", 9 | ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.send);
        sc::Message m;
        std::string error;
        ASSERT_TRUE(sc::parse_message(k.send, m, error)) << error;
        ZM_CanMessageTypeDef rec;
        sc::to_record(m.frame, rec);
        EXPECT_EQ(rec.ctrl.value, k.ctrl);
        // Decoding the record's identifier with the ext flag must give back the parsed identifier.
        EXPECT_EQ(ZM_CanIdDecode(rec.id.value, m.frame.ext), m.frame.id);
        EXPECT_EQ(sc::format_frame(rec, 12'000'345, k.fd_ok), k.written);
    }
    // A remote frame carries no bytes; a classic DLC above 8 still eight.
    ZM_CanMessageTypeDef rec{};
    rec.id.value = 0x55;
    // The DLC says four bytes, yet a remote frame prints an empty data field and the 0xEE in
    // payload[0] never appears.
    rec.ctrl.value = 4 | ZM_CAN_CTRL_RTR;
    rec.payload[0] = 0xEE;
    EXPECT_EQ(sc::format_frame(rec, 0), " < frame 055 0.000000  >");
    // DLC code 12 without the FD flag prints eight bytes, 0xEE and seven zeros.
    rec.ctrl.value = 12;
    EXPECT_EQ(sc::format_frame(rec, 0), " < frame 055 0.000000 EE00000000000000 >");
    // An error text cannot open or close a message of its own.
    EXPECT_EQ(sc::format_error("bad <frame> here\n"), " < error bad  frame  here  >");
}

// Identifiers, flags and times at their limits, and the longest frame the
// service can write still within the bound its queues reserve for one.
TEST(SocketcandFrames, FieldsAtTheirLimits) {
    // Builds frames without the parser, with byte i set to 0xA0 + i, so any shift or cut shows in
    // the hex.
    auto frame = [](uint32_t id, bool ext, bool fd, bool brs, bool esi, unsigned len) {
        sc::Frame f;
        f.id = id;
        f.ext = ext;
        f.fd = fd;
        f.brs = brs;
        f.esi = esi;
        f.len = static_cast<uint8_t>(len);
        for (unsigned i = 0; i < len; ++i) f.data[i] = static_cast<uint8_t>(0xA0 + i);
        return f;
    };
    const std::string fd64 = [] {
        std::string s;
        static const char kHex[] = "0123456789ABCDEF";
        for (unsigned i = 0; i < 64; ++i) {
            s += kHex[((0xA0 + i) & 0xFF) >> 4];
            s += kHex[(0xA0 + i) & 0xF];
        }
        return s;
    }();
    // The rows check the edges of each field. Identifier 0 prints as "000" and an extended 1 pads
    // to eight digits. 999'999 microseconds is followed by exactly one second, and a negative time
    // prints as zero. The esi flag alone gives 02 and both flags give 03. The last row is a
    // 64-byte FD frame at INT64_MAX microseconds, 9223372036854.775807 seconds.
    struct Case {
        sc::Frame f;
        int64_t us;
        std::string written;
    } cases[] = {
        {frame(0, false, false, false, false, 0), 0, " < frame 000 0.000000  >"},
        {frame(0x7FF, false, false, false, false, 1), 999'999, " < frame 7FF 0.999999 A0 >"},
        {frame(0x1, true, false, false, false, 2), 1'000'000, " < frame 00000001 1.000000 A0A1 >"},
        {frame(0x1FFFFFFF, true, false, false, false, 8), 1'765'700'000'123'456,
         " < frame 1FFFFFFF 1765700000.123456 A0A1A2A3A4A5A6A7 >"},
        {frame(0x10, false, false, false, false, 0), -5, " < frame 010 0.000000  >"},
        {frame(0x123, false, true, false, true, 0), 42, " < fdframe 123 02 0.000042  >"},
        {frame(0x1FFFFFFF, true, true, true, true, 64), INT64_MAX,
         " < fdframe 1FFFFFFF 03 9223372036854.775807 " + fd64 + " >"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.written);
        char text[sc::kFrameTextMax];
        const std::size_t n = sc::format_frame_to(text, k.f, k.us, true);
        // The INT64_MAX row with 64 bytes must still fit the kFrameTextMax bound.
        ASSERT_LE(n, sc::kFrameTextMax);
        EXPECT_EQ(std::string(text, n), k.written);
        EXPECT_EQ(sc::format_frame(k.f, k.us, true), k.written);
        // Two copies back to back must split into exactly two messages, so no written field can
        // break the bracket framing.
        std::string stream = k.written + k.written;
        std::vector<std::string> out;
        ASSERT_TRUE(sc::take_messages(stream, out));
        EXPECT_EQ(out.size(), 2u);
    }
    char text[sc::kFrameTextMax];
    // With FD not allowed an FD frame writes nothing and the count is 0, as format_frame gives "".
    EXPECT_EQ(sc::format_frame_to(text, frame(0x123, false, true, false, false, 8), 0, false), 0u);
}

// Inputs the fuzzer found or that seeded it, replayed in every build.
TEST(SocketcandFuzz, KeptCorpus) {
    // ZM_SOURCE_DIR, when set, replaces the compiled-in ZM_TEST_SOURCE_DIR, so a corpus from
    // another source tree can be replayed.
    const char* src = std::getenv("ZM_SOURCE_DIR");
    fs::path dir = fs::path(src != nullptr ? src : ZM_TEST_SOURCE_DIR) / "tests/socketcand/corpus/codec";
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(e.path().filename().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        ++n;
    }
    // Without this an empty corpus would pass with no input run.
    EXPECT_GT(n, 0u);
}
