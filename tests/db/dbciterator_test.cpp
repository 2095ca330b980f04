/*
 * Checks the DBC parser by feeding DBCIterator text through an istringstream, or real files, and
 * reading back the messages, signals and warnings it produces. The shared sample kSample uses CRLF
 * endings, an extended identifier, multiplexed signals, quoted units and value texts, and a signal
 * block broken by a comment line. The tests cover field values, value descriptions, frame-format
 * attribute defaults, and the skipping of messages and signals no bus can carry, each with a
 * warning that names its line. A count over fixture files, with its own rule for which identifiers
 * a bus carries, and a pass over truncated and randomly mutated input check that parsing always
 * reaches the end.
 */
#include "engines/db/dbciterator.h"

#include "tests/db/dbc_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

using namespace zmdb;

namespace {

// Copies the messages in iteration order and drops the warnings; tests that check warnings build
// their own DBCIterator.
std::vector<Message> parse(const std::string& text) {
    std::istringstream in(text);
    DBCIterator it(in);
    return std::vector<Message>(it.begin(), it.end());
}

// Returns the first message with that exact name, or nullptr; callers dereference the result, so a
// missing name fails the test by crashing.
const Message* by_name(const std::vector<Message>& all, const std::string& name) {
    for (const Message& m : all)
        if (m.name == name) return &m;
    return nullptr;
}

// 2147484672 is 0x80000400: bit 31 marks an extended frame and leaves the identifier 0x400. The
// VAL_ line for message 100 comes after message 200, and Orphan follows the CM_ line that ends
// Cut's signal block.
const char kSample[] = "VERSION \"\"\r\n"
                       "BU_: A B\r\n"
                       "BO_ 2147484672 Ext: 8 A\r\n"
                       " SG_ Plain : 0|8@1+ (1,0) [0|255] \"\" B\r\n"
                       "BO_ 100 Joined: 8 A\r\n"
                       " SG_ Mux M : 0|8@1+ (1,0) [0|255] \"\" B\r\n"
                       " SG_ Three m3 : 8|8@1- (0.5,-1) [-64|63.5] \"km/h\" B,C\r\n"
                       " SG_ ExtMux m3M : 16|4@0+ (1,0) [0|15] \"deg C\" C\r\n"
                       "BO_ 200 Spaced : 64 B\r\n"
                       " SG_ Wide : 7|64@0- (1e-3,2.5) [-1e+10|1e+10] \"V\" A\r\n"
                       "VAL_ 100 Three 0 \"Neutral\" 1 \"Two words\" 2 \"x;y\" 3 \"\" ;\r\n"
                       "BO_ 300 Cut: 8 A\r\n"
                       " SG_ First : 0|8@1+ (1,0) [0|255] \"\" B\r\n"
                       "CM_ BO_ 300 \"not a signal line\";\r\n"
                       " SG_ Orphan : 8|8@1+ (1,0) [0|255] \"\" B\r\n";

} // namespace

TEST(DbcParser, MessageHeadersAndSignalFields) {
    auto all = parse(kSample);
    // Ext, Joined, Spaced and Cut; Orphan adds no message of its own.
    ASSERT_EQ(all.size(), 4u);

    const Message& ext = all[0];
    EXPECT_EQ(ext.name, "Ext");
    // 2147484672 minus the bit-31 flag, 2147483648, leaves 1024, which is 0x400.
    EXPECT_EQ(ext.can_id(), 0x400u);
    EXPECT_TRUE(ext.extended);
    EXPECT_FALSE(ext.fd);

    // Name with the colon attached or separated by a blank.
    EXPECT_EQ(all[1].name, "Joined");
    EXPECT_EQ(all[2].name, "Spaced");
    EXPECT_EQ(all[2].sender, "B");
    EXPECT_EQ(all[2].dlc, 64u);
    EXPECT_TRUE(all[2].fd); // dlc above 8 is CAN FD without any attribute

    const auto& s = all[1].signals;
    ASSERT_EQ(s.size(), 3u);
    // "M" makes the multiplexor, "m3" a signal shown when it reads 3, and "m3M" is still recorded
    // as multiplexed with value 3.
    EXPECT_EQ(s[0].multiplexor, SIGNAL_MULTIPLEXOR);
    EXPECT_EQ(s[1].multiplexor, SIGNAL_MULTIPLEXED);
    EXPECT_EQ(s[1].multiplexed_value, 3);
    EXPECT_EQ(s[2].multiplexor, SIGNAL_MULTIPLEXED); // m3M reads as multiplexed by 3
    EXPECT_EQ(s[2].multiplexed_value, 3);
    EXPECT_EQ(all[0].signals[0].multiplexor, SIGNAL_PLAIN);

    const Signal& three = s[1];
    EXPECT_EQ(three.start_bit, 8);
    EXPECT_EQ(three.length, 8);
    EXPECT_EQ(three.byte_order, LITTLE_ENDIAN_ORDER);
    // In "8|8@1-" the digit after @ gives byte order (1 little-endian, 0 big-endian) and the sign
    // character gives signedness.
    EXPECT_EQ(three.sign, 1);
    EXPECT_DOUBLE_EQ(three.factor, 0.5);
    EXPECT_DOUBLE_EQ(three.offset, -1);
    EXPECT_DOUBLE_EQ(three.minimum, -64);
    EXPECT_DOUBLE_EQ(three.maximum, 63.5);
    EXPECT_EQ(three.unit, "km/h");
    EXPECT_EQ(three.receivers, (std::set<std::string>{"B", "C"}));
    EXPECT_EQ(s[2].unit, "deg C"); // a quoted unit keeps its blank
    EXPECT_EQ(s[2].receivers, (std::set<std::string>{"C"}));
    // The message's receivers are the union over its signals: B from Mux, B and C from Three, C
    // from ExtMux.
    EXPECT_EQ(all[1].receivers(), (std::set<std::string>{"B", "C"}));

    const Signal& wide = all[2].signals.at(0);
    EXPECT_EQ(wide.byte_order, BIG_ENDIAN_ORDER);
    EXPECT_EQ(wide.length, 64);
    EXPECT_DOUBLE_EQ(wide.factor, 1e-3);
    EXPECT_DOUBLE_EQ(wide.offset, 2.5);
    // Exponent forms such as 1e-3 and -1e+10 are read as numbers.
    EXPECT_DOUBLE_EQ(wide.minimum, -1e10);
}

TEST(DbcParser, ValueDescriptionsKeepQuotedMultiWordTexts) {
    auto all = parse(kSample);
    // signals[1] is Three. Its VAL_ line follows message 200, yet it attaches by identifier 100.
    const auto& vd = by_name(all, "Joined")->signals[1].value_descriptions;
    ASSERT_EQ(vd.size(), 4u);
    EXPECT_EQ(vd[0], (std::pair<std::string, std::string>{"0", "Neutral"}));
    EXPECT_EQ(vd[1], (std::pair<std::string, std::string>{"1", "Two words"}));
    // A ';' inside quotes does not end the list, and an empty quoted text is kept as a pair.
    EXPECT_EQ(vd[2], (std::pair<std::string, std::string>{"2", "x;y"}));
    EXPECT_EQ(vd[3], (std::pair<std::string, std::string>{"3", ""}));
}

TEST(DbcParser, SignalBlockEndsAtANonSignalLineWithoutLosingIt) {
    auto all = parse(kSample);
    const Message* cut = by_name(all, "Cut");
    ASSERT_NE(cut, nullptr);
    // The CM_ line ends Cut's signal block, so the indented Orphan signal after it is not added to
    // Cut.
    ASSERT_EQ(cut->signals.size(), 1u);
    EXPECT_EQ(cut->signals[0].name, "First");

    // A VAL_ line right after the last signal line still applies.
    auto direct = parse("BO_ 5 M: 8 A\n"
                        " SG_ S : 0|8@1+ (1,0) [0|255] \"\" B\n"
                        "VAL_ 5 S 1 \"On\" 0 \"Off\" ;\n");
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].signals.at(0).value_descriptions.size(), 2u);
}

TEST(DbcParser, ValueDescriptionListEndingAtEndOfInput) {
    // No closing ';' and an unterminated quote: both stop at the end of input.
    struct Case {
        const char* tail;
        std::size_t pairs;
    } cases[] = {{"VAL_ 5 S 1 \"On\" 0 \"Off\"", 2}, {"VAL_ 5 S 1 \"On\" 0 \"never closed", 2}, {"VAL_ 5 S 1", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        // A blank line separates the signal block from the VAL_ line under test.
        auto all = parse(std::string("BO_ 5 M: 8 A\n SG_ S : 0|8@1+ (1,0) [0|255] \"\" B\n\n") + c.tail);
        ASSERT_EQ(all.size(), 1u);
        const auto& vd = all[0].signals.at(0).value_descriptions;
        ASSERT_EQ(vd.size(), c.pairs);
        if (c.pairs > 0) {
            EXPECT_EQ(vd[0].second, "On");
        }
    }
}

// The bare VAL_ of the NS_ block and environment-variable value tables are
// not value lists: the messages after them survive.
TEST(DbcParser, StrayValWordsDoNotSwallowTheFile) {
    // The NS_ block names VAL_ as a bare word, and "VAL_ EnvVar" starts with a name where a
    // message identifier belongs. Neither may be read as a value list that eats the following
    // lines.
    auto all = parse("NS_ :\n    CM_\n    VAL_\n    VAL_TABLE_\n\nBS_:\nBU_: A\n"
                     "BO_ 5 M: 8 A\n SG_ S : 0|8@1+ (1,0) [0|255] \"\" B\n\n"
                     "VAL_ EnvVar 0 \"x\" 1 \"y\"\n"
                     "BO_ 6 N: 8 A\n SG_ T : 0|8@1+ (1,0) [0|255] \"\" B\n"
                     "VAL_ 6 T 1 \"One\" ;\n");
    ASSERT_EQ(all.size(), 2u);
    // all[1] is N. Its one pair shows that a real VAL_ line is still read after both stray ones.
    EXPECT_EQ(all[1].signals.at(0).value_descriptions.size(), 1u);
}

// Only a message-scoped "GenMsgCycleTime" sets cycle_time, so message 100 gets 50. Longer or
// prefixed names such as the Fast variant, its default, XGenMsgCycleTime, and an SG_-scoped value
// leave 101 and 102 at 0.
TEST(DbcParser, AttributesMatchExactNames) {
    auto all = parse("BO_ 100 A: 8 N\n"
                     "BO_ 101 B: 8 N\n"
                     "BO_ 102 C: 8 N\n"
                     "BA_DEF_DEF_ \"GenMsgCycleTimeFast\" 5;\n"
                     "BA_ \"GenMsgCycleTime\" BO_ 100 50;\n"
                     "BA_ \"GenMsgCycleTimeFast\" BO_ 100 10;\n"
                     "BA_ \"GenMsgCycleTimeFast\" BO_ 101 20;\n"
                     "BA_ \"XGenMsgCycleTime\" BO_ 102 30;\n"
                     "BA_ \"GenMsgCycleTime\" SG_ 102 Sig 40;\n");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].cycle_time, 50u);
    EXPECT_EQ(all[1].cycle_time, 0u);
    EXPECT_EQ(all[2].cycle_time, 0u);
}

TEST(DbcParser, FrameFormatAndBitRateSwitchDefaults) {
    // The defaults also reach "Before", which comes ahead of the BA_DEF_DEF_ lines.
    // "ExtendedCAN_FD" sets both fd and extended, and message 3 overrides both attributes with 0.
    auto all = parse("BO_ 1 Before: 8 N\n"
                     "BA_DEF_DEF_ \"VFrameFormat\" \"ExtendedCAN_FD\";\n"
                     "BA_DEF_DEF_ \"CANFD_BRS\" \"1\";\n"
                     "BO_ 2 After: 8 N\n"
                     "BO_ 3 Classic: 8 N\n"
                     "BA_ \"VFrameFormat\" BO_ 3 0;\n"
                     "BA_ \"CANFD_BRS\" BO_ 3 0;\n");
    ASSERT_EQ(all.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(all[i].fd) << all[i].name;
        EXPECT_TRUE(all[i].extended) << all[i].name;
        EXPECT_TRUE(all[i].brs) << all[i].name;
    }
    EXPECT_FALSE(all[2].fd);
    EXPECT_FALSE(all[2].extended);
    EXPECT_FALSE(all[2].brs);

    // Classic defaults change nothing.
    auto classic = parse("BA_DEF_DEF_ \"VFrameFormat\" \"StandardCAN\";\nBO_ 9 X: 16 N\n");
    EXPECT_TRUE(classic.at(0).fd);
    EXPECT_FALSE(classic.at(0).extended);
}

namespace {

// "Name:Sig,Sig;Name:..." of a parse, and its warnings one per line.
std::string structure(const DBCIterator& it) {
    // Gives "M:;" for a message with no signals and "" when no message loads; each message ends
    // with ';'.
    std::string out;
    for (const Message& m : it) {
        out += m.name + ":";
        for (std::size_t i = 0; i < m.signals.size(); ++i) out += (i ? "," : "") + m.signals[i].name;
        out += ";";
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    // A newline follows each warning, so no warnings compare equal to "".
    for (const auto& l : lines) out += l + "\n";
    return out;
}

} // namespace

// Messages and signals no bus can carry are left out, each with a warning
// naming its line; the rest of the file loads. Boundary values stay.
TEST(DbcParser, SkipsImpossibleMessagesAndSignalsNamingTheLine) {
    // One valid signal reused across cases, to show that loading goes on after a skipped line.
    const std::string ok = " SG_ Ok : 0|8@1+ (1,0) [0|1] \"\" N\n";
    struct Case {
        const char* what;
        std::string text;
        const char* structure;
        const char* warnings;
    } cases[] = {
        {"length beyond 64", "BO_ 1 M: 8 N\n" + ok + " SG_ Long : 0|99999@1+ (1,0) [0|1] \"\" N\n" + ok, "M:Ok,Ok;",
         "line 3: signal 'Long' of message 'M' skipped: length 99999 (1..64 bits)\n"},
        {"length 0 and 65", "BO_ 1 M: 8 N\n SG_ Z : 0|0@1+ (1,0) [0|1] \"\" N\n SG_ W : 0|65@1+ (1,0) [0|1] \"\" N\n",
         "M:;",
         "line 2: signal 'Z' of message 'M' skipped: length 0 (1..64 bits)\n"
         "line 3: signal 'W' of message 'M' skipped: length 65 (1..64 bits)\n"},
        {"negative start bit", "BO_ 1 M: 8 N\n SG_ Neg : -5|8@1+ (1,0) [0|1] \"\" N\n" + ok, "M:Ok;",
         "line 2: signal 'Neg' of message 'M' skipped: start bit -5 (0..511)\n"},
        {"start bit past 64 bytes", "BO_ 1 M: 8 N\n SG_ Far : 99999|8@1+ (1,0) [0|1] \"\" N\n", "M:;",
         "line 2: signal 'Far' of message 'M' skipped: start bit 99999 (0..511)\n"},
        {"start bit that overflows",
         "BO_ 1 M: 8 N\n SG_ Huge : 99999999999999999999999999999999999|8@1+ (1,0) [0|1] \"\" N\n", "M:;",
         "line 2: signal 'Huge' of message 'M' skipped: start bit 9223372036854775807 (0..511)\n"},
        {"multiplexer value beyond 64 bits",
         "BO_ 1 M: 8 N\n SG_ X M : 0|8@1+ (1,0) [0|1] \"\" N\n SG_ Y m18446744073709551616 : 8|8@1+ (1,0) [0|1] \"\" "
         "N\n",
         "M:X;",
         "line 3: signal 'Y' of message 'M' skipped: multiplexer value '18446744073709551616' is not a number of at "
         "most "
         "64 bits\n"},
        {"negative multiplexer value", "BO_ 1 M: 8 N\n SG_ Y m-1 : 8|8@1+ (1,0) [0|1] \"\" N\n", "M:;",
         "line 2: signal 'Y' of message 'M' skipped: multiplexer value '-1' is not a number of at most 64 bits\n"},
        {"dlc 65, the file goes on",
         "BO_ 1 A: 8 N\n" + ok + "\nBO_ 2 Huge: 65 N\n SG_ In : 0|8@1+ (1,0) [0|1] \"\" N\n\n" + "BO_ 3 B: 8 N\n" + ok,
         "A:Ok;B:Ok;", "line 4: message 'Huge' skipped: dlc 65 (at most 64 bytes)\n"},
        {"extended identifier beyond 29 bits", "BO_ 3758096384 Wide: 8 N\n" + ok + "BO_ 2684354559 Top: 8 N\n" + ok,
         "Top:Ok;", "line 1: message 'Wide' skipped: extended identifier 0x60000000 is wider than 29 bits\n"},
        {"standard identifier beyond 11 bits", "BO_ 2048 Std: 8 N\n" + ok + "BO_ 2047 Max: 8 N\n" + ok, "Max:Ok;",
         "line 1: message 'Std' skipped: standard identifier 0x800 is wider than 11 bits (extended ones are written "
         "with bit 31 set)\n"},
        {"identifier beyond 32 bits", "BO_ 4294967296 Big: 8 N\n" + ok, "",
         "line 1: message 'Big' skipped: identifier 4294967296 does not fit 32 bits\n"},
        {"the pseudo message of unassigned signals goes silently",
         "BO_ 3221225472 VECTOR__INDEPENDENT_SIG_MSG: 0 Vector__XXX\n" + ok + "BO_ 5 M: 8 N\n" + ok, "M:Ok;", ""},
        {"boundaries stay",
         "BO_ 1 M: 64 N\n SG_ Last : 511|1@1+ (1,0) [0|1] \"\" N\n SG_ Wide : 0|64@1+ (1,0) [0|1] \"\" N\n"
         " SG_ Mux M : 0|64@1+ (1,0) [0|1] \"\" N\n SG_ Top m18446744073709551615 : 8|8@1+ (1,0) [0|1] \"\" N\n",
         "M:Last,Wide,Mux,Top;", ""},
        {"a signal past its message's end keeps loading", "BO_ 1 M: 2 N\n SG_ Out : 60|8@1+ (1,0) [0|1] \"\" N\n",
         "M:Out;", ""},
    };
    // Each case is checked on both the loaded structure and the exact warning text, so wording
    // changes in the parser break these expectations.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.text);
        DBCIterator it(in);
        EXPECT_EQ(structure(it), c.structure);
        EXPECT_EQ(joined(it.warnings()), c.warnings);
    }
}

// The multiplexer value keeps all 64 bits (it was cut to 16).
TEST(DbcParser, MultiplexerValuesKeepTheirWidth) {
    // 70000 needs more than 16 bits. "m18446744073709551615M" is both multiplexed and a
    // multiplexor, and its value is UINT64_MAX.
    auto all = parse("BO_ 1 M: 8 N\n SG_ X M : 0|32@1+ (1,0) [0|1] \"\" N\n"
                     " SG_ A m70000 : 32|8@1+ (1,0) [0|1] \"\" N\n"
                     " SG_ B m18446744073709551615M : 40|8@1+ (1,0) [0|1] \"\" N\n");
    ASSERT_EQ(all.at(0).signals.size(), 3u);
    EXPECT_EQ(all[0].signals[1].multiplexed_value, 70000u);
    EXPECT_EQ(all[0].signals[2].multiplexed_value, UINT64_MAX);
}

TEST(DbcParser, UnopenableFileThrowsTheFixedText) {
    try {
        DBCIterator it(std::string("/nonexistent/file.dbc"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        // Both the exception type, std::invalid_argument, and its exact text are expected.
        EXPECT_STREQ(e.what(), "The File could not be opened");
    }
}

TEST(DbcParser, MalformedLinesNeverStopTheParse) {
    // Each line here is broken in a different way: a non-numeric identifier, a signal with no
    // name, one cut off after the sign, a VAL_ for a name, an attribute with no value, and a frame
    // format that is not a number. Two messages still come out, and the last one is Y with its
    // signal.
    auto all = parse("BO_ notanumber X: 8 N\n"
                     " SG_ : \n"
                     " SG_ S m : 0|8@1+\n"
                     "VAL_ EnvVar 0 \"a\" ;\n"
                     "BA_ \"GenMsgCycleTime\" BO_\n"
                     "BA_DEF_DEF_ \"VFrameFormat\" \"12abc\";\n"
                     "BO_ 7 Y: 8 N\n"
                     " SG_ T : 0|8@1+ (1,0) [0|1] \"\" N\n");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].name, "Y");
    EXPECT_EQ(all[1].signals.size(), 1u);
    // The "12abc" frame-format default does not make Y a CAN FD frame.
    EXPECT_FALSE(all[1].fd);
}

// Every shared fixture parses, and each "BO_ " line becomes one message,
// except those whose identifier no bus carries (bit 30 set in some files):
// they are skipped with their signals, each with one warning.
TEST(DbcParser, ParsesEveryFixtureFile) {
    std::string dir = fixtures_dir() + "/dbc";
    // The directory comes from ZM_FIXTURES when it is set and non-empty; without it the test is
    // skipped instead of failing.
    if (access(dir.c_str(), R_OK) != 0) GTEST_SKIP() << "public DBC fixtures not found at " << dir;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int files = 0;
    std::size_t skipped_total = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".dbc") continue;
        SCOPED_TRACE(name);
        std::ifstream raw(dir + "/" + name);
        std::size_t bo_lines = 0, sg_lines = 0, skipped = 0, pseudo = 0;
        bool carried = true;
        for (std::string line; std::getline(raw, line);) {
            if (line.rfind("BO_ ", 0) == 0) {
                unsigned long long id = std::strtoull(line.c_str() + 4, nullptr, 10);
                // This repeats the carry rule on its own terms: with bit 31 set the other bits
                // must fit 29 bits, otherwise the identifier must fit 11. For example 0xC0000000
                // keeps 0x40000000, which is above 0x1FFFFFFF.
                carried = (id & 0x80000000ull) ? (id & 0x7FFFFFFFull) <= 0x1FFFFFFF : id <= 0x7FF;
                if (carried) {
                    ++bo_lines;
                } else if (line.find("VECTOR__INDEPENDENT_SIG_MSG") != std::string::npos) {
                    ++pseudo;
                } else {
                    ++skipped;
                }
            }
            // carried stays set from the last BO_ line, so signals under a skipped message are not
            // counted. Signal lines may be indented with blanks or tabs.
            std::size_t first = line.find_first_not_of(" \t");
            if (carried && first != std::string::npos && line.compare(first, 4, "SG_ ") == 0) ++sg_lines;
        }
        DBCIterator it(dir + "/" + name);
        std::size_t signals = 0;
        for (const Message& m : it) signals += m.signals.size();
        EXPECT_EQ(it.size(), bo_lines);
        EXPECT_EQ(signals, sg_lines);
        // Only skipped messages other than the pseudo one give warnings; the fixtures are expected
        // to hold no skipped signals.
        EXPECT_EQ(it.warnings().size(), skipped);
        skipped_total += skipped + pseudo;
        ++files;
    }
    closedir(d);
    EXPECT_GE(files, 10);
    // At least one file must take a skip branch, or the carry rule above would never be exercised.
    EXPECT_GT(skipped_total, 0u); // the files hold such messages: the rule above is exercised
}

// Cut anywhere or with bytes changed, a file still parses to the end; under
// the sanitizers this also shows that no read leaves the input.
TEST(DbcParser, TruncatedAndMutatedInputsTerminate) {
    // The file is read from tests/db/data under ZM_SOURCE_DIR, or under the compiled-in source
    // directory when that is unset.
    std::ifstream in(db_test_data("powertrain.dbc"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(text.size(), 500u);
    auto try_parse = [](const std::string& t) {
        std::istringstream s(t);
        DBCIterator it(s);
        return it.size();
    };
    std::size_t full = try_parse(text);
    EXPECT_EQ(full, 4u);
    // Every prefix, from the empty one to the whole text, is parsed, and none may yield more
    // messages than the full file.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) EXPECT_LE(try_parse(text.substr(0, cut)), full);

    // A fixed seed makes the mutations the same on every run. The alphabet holds DBC syntax
    // characters, and sizeof minus one leaves out the terminating NUL.
    std::mt19937 rng(3);
    const char alphabet[] = "\"; :|@+-()[],\n\rBOSGVAL_0123456789mMx\t\\";
    for (int i = 0; i < 300; ++i) {
        std::string mutated = text;
        for (int k = 0; k < 8; ++k) mutated[rng() % mutated.size()] = alphabet[rng() % (sizeof alphabet - 1)];
        // The result is ignored: each of the 300 copies, with 8 bytes replaced, only has to finish
        // parsing.
        try_parse(mutated);
    }
}
