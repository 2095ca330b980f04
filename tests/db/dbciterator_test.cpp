#include "db/dbciterator.h"

#include "tests/db/dbc_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

using namespace zmdb;

namespace {

std::vector<Message> parse(const std::string& text) {
    std::istringstream in(text);
    DBCIterator it(in);
    return std::vector<Message>(it.begin(), it.end());
}

const Message* by_name(const std::vector<Message>& all, const std::string& name) {
    for (const Message& m : all)
        if (m.name == name) return &m;
    return nullptr;
}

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
    ASSERT_EQ(all.size(), 4u);

    const Message& ext = all[0];
    EXPECT_EQ(ext.name, "Ext");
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
    EXPECT_EQ(three.sign, 1);
    EXPECT_DOUBLE_EQ(three.factor, 0.5);
    EXPECT_DOUBLE_EQ(three.offset, -1);
    EXPECT_DOUBLE_EQ(three.minimum, -64);
    EXPECT_DOUBLE_EQ(three.maximum, 63.5);
    EXPECT_EQ(three.unit, "km/h");
    EXPECT_EQ(three.receivers, (std::set<std::string>{"B", "C"}));
    EXPECT_EQ(s[2].unit, "deg C"); // a quoted unit keeps its blank
    EXPECT_EQ(s[2].receivers, (std::set<std::string>{"C"}));
    EXPECT_EQ(all[1].receivers(), (std::set<std::string>{"B", "C"}));

    const Signal& wide = all[2].signals.at(0);
    EXPECT_EQ(wide.byte_order, BIG_ENDIAN_ORDER);
    EXPECT_EQ(wide.length, 64);
    EXPECT_DOUBLE_EQ(wide.factor, 1e-3);
    EXPECT_DOUBLE_EQ(wide.offset, 2.5);
    EXPECT_DOUBLE_EQ(wide.minimum, -1e10);
}

TEST(DbcParser, ValueDescriptionsKeepQuotedMultiWordTexts) {
    auto all = parse(kSample);
    const auto& vd = by_name(all, "Joined")->signals[1].value_descriptions;
    ASSERT_EQ(vd.size(), 4u);
    EXPECT_EQ(vd[0], (std::pair<std::string, std::string>{"0", "Neutral"}));
    EXPECT_EQ(vd[1], (std::pair<std::string, std::string>{"1", "Two words"}));
    EXPECT_EQ(vd[2], (std::pair<std::string, std::string>{"2", "x;y"}));
    EXPECT_EQ(vd[3], (std::pair<std::string, std::string>{"3", ""}));
}

TEST(DbcParser, SignalBlockEndsAtANonSignalLineWithoutLosingIt) {
    auto all = parse(kSample);
    const Message* cut = by_name(all, "Cut");
    ASSERT_NE(cut, nullptr);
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
    auto all = parse("NS_ :\n    CM_\n    VAL_\n    VAL_TABLE_\n\nBS_:\nBU_: A\n"
                     "BO_ 5 M: 8 A\n SG_ S : 0|8@1+ (1,0) [0|255] \"\" B\n\n"
                     "VAL_ EnvVar 0 \"x\" 1 \"y\"\n"
                     "BO_ 6 N: 8 A\n SG_ T : 0|8@1+ (1,0) [0|255] \"\" B\n"
                     "VAL_ 6 T 1 \"One\" ;\n");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].signals.at(0).value_descriptions.size(), 1u);
}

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

TEST(DbcParser, RefusesDlcAboveSixtyFourNamingTheLine) {
    std::istringstream in("VERSION \"\"\n\nBO_ 1 Ok: 8 N\n SG_ S : 0|8@1+ (1,0) [0|1] \"\" N\n\nBO_ 2 Huge: 65 N\n");
    try {
        DBCIterator it(in);
        FAIL() << "a dlc of 65 was accepted";
    } catch (const DbcParseError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("line 6"), std::string::npos) << what;
        EXPECT_NE(what.find("Huge"), std::string::npos) << what;
        EXPECT_NE(what.find("65"), std::string::npos) << what;
    }
}

TEST(DbcParser, UnopenableFileThrowsTheFixedText) {
    try {
        DBCIterator it(std::string("/nonexistent/file.dbc"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "The File could not be opened");
    }
}

TEST(DbcParser, MalformedLinesNeverStopTheParse) {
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
    EXPECT_FALSE(all[1].fd);
}

// Every shared fixture parses, and each "BO_ " line becomes one message.
TEST(DbcParser, ParsesEveryFixtureFile) {
    std::string dir = fixtures_dir() + "/dbc";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int files = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".dbc") continue;
        SCOPED_TRACE(name);
        std::ifstream raw(dir + "/" + name);
        std::size_t bo_lines = 0, sg_lines = 0;
        for (std::string line; std::getline(raw, line);) {
            if (line.rfind("BO_ ", 0) == 0) ++bo_lines;
            std::size_t first = line.find_first_not_of(" \t");
            if (first != std::string::npos && line.compare(first, 4, "SG_ ") == 0) ++sg_lines;
        }
        DBCIterator it(dir + "/" + name);
        std::size_t signals = 0;
        for (const Message& m : it) signals += m.signals.size();
        EXPECT_EQ(it.size(), bo_lines);
        EXPECT_EQ(signals, sg_lines);
        ++files;
    }
    closedir(d);
    EXPECT_GE(files, 10);
}

// Cut anywhere or with bytes changed, a file still parses to the end (or is
// refused with a parse error); under the sanitizers this also shows that no
// read leaves the input.
TEST(DbcParser, TruncatedAndMutatedInputsTerminate) {
    std::ifstream in(db_test_data("powertrain.dbc"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(text.size(), 500u);
    auto try_parse = [](const std::string& t) {
        std::istringstream s(t);
        try {
            DBCIterator it(s);
            return it.size();
        } catch (const DbcParseError&) {
            return std::size_t{0};
        }
    };
    std::size_t full = try_parse(text);
    EXPECT_EQ(full, 4u);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) EXPECT_LE(try_parse(text.substr(0, cut)), full);

    std::mt19937 rng(3);
    const char alphabet[] = "\"; :|@+-()[],\n\rBOSGVAL_0123456789mMx\t\\";
    for (int i = 0; i < 300; ++i) {
        std::string mutated = text;
        for (int k = 0; k < 8; ++k) mutated[rng() % mutated.size()] = alphabet[rng() % (sizeof alphabet - 1)];
        try_parse(mutated);
    }
}
