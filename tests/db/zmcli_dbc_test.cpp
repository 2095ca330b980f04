/*
 * Runs the DBC command handlers in process against a fixture database and checks their exact
 * output. Every call goes through run, which sets the global output format, passes the words as
 * argv, captures stdout and stderr, and then puts the format back to text. The golden table adds
 * the database option to each case and expects rc 0, byte-exact stdout and an empty stderr. The
 * error table expects rc 1, an empty stdout and a single ERROR line on stderr. Two more tests
 * cover the note printed for a decimal message ID and the escaping of texts from the DBC file into
 * JSON and CSV.
 */
#include "commands/db/zmcli_dbc.h"

#include "base/zmcli.h"
#include "base/zmcli_json.h"
#include "tests/db/dbc_test_util.h"

#include <gtest/gtest.h>

#include <sstream>

#include <string>
#include <vector>

namespace {

// Result of one handler call: its return code and everything it wrote to each stream while the
// streams were captured.
struct CommandRun {
    int rc;
    std::string out;
    std::string err;
};

// Takes words by value, so the char pointers given to the handler point into this call's own
// strings, which live until the handler returns. The words reach the handler exactly as given,
// with no entry added in front.
CommandRun run(ZMCLI_OutputFormat format, ZMCLI_Handler handler, std::vector<std::string> words) {
    // g_config is process-wide, so the format a handler sees is the one set here just before the
    // call.
    g_config.format = format;
    std::vector<char*> argv;
    // Non-const data() gives the mutable char* that the handler signature needs, pointing straight
    // into each string's buffer.
    for (std::string& w : words) argv.push_back(w.data());
    // Both streams are captured before the call, so a case can check that nothing went to the
    // stream it does not expect.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = handler(static_cast<int>(argv.size()), argv.data());
    CommandRun r{rc, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    // Reset to text after every run, because later cases and tests start from text and set a
    // format only when they want a different one.
    g_config.format = ZMCLI_FORMAT_TEXT;
    return r;
}

// Added as the last word of every golden case and used directly in the other tests.
std::string db_option() {
    return "--database=" + db_test_data("powertrain.dbc");
}

// Short names that keep the case tables below readable.
const ZMCLI_OutputFormat TEXT = ZMCLI_FORMAT_TEXT, JSON = ZMCLI_FORMAT_JSON, JSONL = ZMCLI_FORMAT_JSONL,
                         CSV = ZMCLI_FORMAT_CSV;

// One golden case. stdout must equal out exactly, and stderr must stay empty.
struct Golden {
    const char* what;
    ZMCLI_OutputFormat format;
    ZMCLI_Handler handler;
    std::vector<std::string> words; // the database option is added
    const char* out;
};

} // namespace

// Each case fixes the exact bytes a handler prints, so any change to column widths, number
// formatting, key order or line endings shows up here. The cases also fix the input rules. A
// message may be given by name or by hex ID. Data bytes may be separated by spaces, dashes, commas
// or colons, or written together. encode accepts bare Name=value words as well as --signal in both
// its joined and split forms.
TEST(DbcCommands, GoldenOutputs) {
    // In the expected outputs, decode shows only the bytes that were supplied, not the declared
    // DLC, and it stops at the first pair that is not hex: 01 10 zz 27 decodes as two bytes. Among
    // multiplexed signals, only the one whose value matches Mode is shown (Mode 2 gives Voltage,
    // Mode 1 gives Pressure). The filter ignores case, so "a" matches EngineData, Diag and
    // FdStatus but not Odometer. Signal factors and limits in CSV and JSON print with 17
    // significant digits (0.10000000000000001), while text uses the short form.
    const Golden cases[] = {
        {"decode text",
         TEXT,
         zmcli_dbc_decode,
         {"--message=EngineData", "--data=40 1F F6 03 00 00 00 00"},
         "Message: EngineData (ID=0x64, DLC=8, STD)\nRaw: 40 1F F6 03 00 00 00 00\n"
         "  EngineSpeed                    raw=8000     phys=2000         rpm\n"
         "  Temp                           raw=246      phys=5            degC\n"
         "  Gear                           raw=3        phys=3            \n"},
        {"decode json",
         JSON,
         zmcli_dbc_decode,
         {"--message=0x64", "--data=40-1f-f6-03"},
         "{\"status\":\"ok\",\"message\":\"EngineData\",\"id\":\"0x64\",\"extended\":false,\"fd\":false,\"brs\":false,"
         "\"signals\":{\"EngineSpeed\":{\"raw\":8000,\"physical\":2000,\"unit\":\"rpm\"},"
         "\"Temp\":{\"raw\":246,\"physical\":5,\"unit\":\"degC\"},\"Gear\":{\"raw\":3,\"physical\":3,\"unit\":\"\"}}}"
         "\n"},
        {"decode csv",
         CSV,
         zmcli_dbc_decode,
         {"--message", "EngineData", "--data", "40,1F,F6,03"},
         "signal,raw,physical,unit\nEngineSpeed,8000,2000,rpm\nTemp,246,5,degC\nGear,3,3,\n"},
        {"decode multiplexed, short data",
         TEXT,
         zmcli_dbc_decode,
         {"--message=0x400", "--data=02:18:FC"},
         "Message: Diag (ID=0x400, DLC=8, EXT)\nRaw: 02 18 FC\n"
         "  Mode                           raw=2        phys=2            \n"
         "  Voltage                        raw=64536    phys=-1           V\n"},
        {"decode stops at a bad character",
         TEXT,
         zmcli_dbc_decode,
         {"--message=Diag", "--data=01 10 zz 27"},
         "Message: Diag (ID=0x400, DLC=8, EXT)\nRaw: 01 10\n"
         "  Mode                           raw=1        phys=1            \n"
         "  Pressure                       raw=16       phys=1.6          kPa\n"},
        {"decode 64-bit unsigned",
         JSON,
         zmcli_dbc_decode,
         {"--message=Odometer", "--data=FFFFFFFFFFFFFFFF"},
         "{\"status\":\"ok\",\"message\":\"Odometer\",\"id\":\"0x200\",\"extended\":false,\"fd\":false,\"brs\":false,"
         "\"signals\":{\"Total\":{\"raw\":18446744073709551615,\"physical\":1.844674407e+19,\"unit\":\"m\"}}}\n"},
        {"decode FD with BRS",
         TEXT,
         zmcli_dbc_decode,
         {"--message=FdStatus", "--data=2A"},
         "Message: FdStatus (ID=0x300, DLC=64, STD,FD,BRS)\nRaw: 2A\n"
         "  Counter                        raw=42       phys=42           \n"},
        {"encode text",
         TEXT,
         zmcli_dbc_encode,
         {"--message=EngineData", "EngineSpeed=2000", "Temp=5", "--signal=Gear=3"},
         "EngineData (0x64) DLC=8 STD: 40 1F F6 03 00 00 00 00 \n"},
        {"encode json",
         JSON,
         zmcli_dbc_encode,
         {"--message=0x400", "Mode=2", "--signal", "Voltage=-1"},
         "{\"status\":\"ok\",\"message\":\"Diag\",\"id\":\"0x400\",\"dlc\":8,\"extended\":true,\"fd\":false,"
         "\"brs\":false,\"data\":\"0218FC0000000000\"}\n"},
        {"encode FD json",
         JSON,
         zmcli_dbc_encode,
         {"--message=FdStatus", "Counter=5"},
         "{\"status\":\"ok\",\"message\":\"FdStatus\",\"id\":\"0x300\",\"dlc\":64,\"extended\":false,\"fd\":true,"
         "\"brs\":true,\"data\":\"05000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000\"}\n"},
        {"message list text",
         TEXT,
         zmcli_dbc_message_list,
         {},
         "0x0064 EngineData                          DLC=8  3 signals [STD]\n"
         "0x0400 Diag                                DLC=8  3 signals [EXT]\n"
         "0x0200 Odometer                            DLC=8  1 signals [STD]\n"
         "0x0300 FdStatus                            DLC=64  1 signals [STD][FD][BRS]\n"},
        {"message list filtered json",
         JSON,
         zmcli_dbc_message_list,
         {"ENGINE"},
         "{\"status\":\"ok\",\"messages\":[{\"id\":\"0x64\",\"name\":\"EngineData\",\"dlc\":8,\"signals\":3,"
         "\"extended\":false,\"fd\":false,\"brs\":false}],\"count\":1}\n"},
        {"message list csv",
         CSV,
         zmcli_dbc_message_list,
         {"--filter=a"},
         "id,name,dlc,signals,extended,fd,brs\n0x64,EngineData,8,3,no,no,no\n0x400,Diag,8,3,yes,no,no\n"
         "0x300,FdStatus,64,1,no,yes,yes\n"},
        {"message list empty", TEXT, zmcli_dbc_message_list, {"--filter=zzz"}, "No messages found\n"},
        // jsonl: one object per line and a closing summary, never text.
        {"message list filtered jsonl",
         JSONL,
         zmcli_dbc_message_list,
         {"--filter=o"},
         "{\"status\":\"ok\",\"message\":{\"id\":\"0x200\",\"name\":\"Odometer\",\"dlc\":8,\"signals\":1,"
         "\"extended\":false,\"fd\":false,\"brs\":false}}\n"
         "{\"status\":\"ok\",\"event\":\"summary\",\"count\":1}\n"},
        {"message list empty jsonl", JSONL, zmcli_dbc_message_list, {"--filter=zzz"},
         "{\"status\":\"ok\",\"event\":\"summary\",\"count\":0}\n"},
        {"decode jsonl",
         JSONL,
         zmcli_dbc_decode,
         {"--message=0x200", "--data=01"},
         "{\"status\":\"ok\",\"message\":\"Odometer\",\"id\":\"0x200\",\"extended\":false,\"fd\":false,\"brs\":false,"
         "\"signals\":{\"Total\":{\"raw\":1,\"physical\":1,\"unit\":\"m\"}}}\n"},
        {"encode jsonl",
         JSONL,
         zmcli_dbc_encode,
         {"--message=0x400", "Mode=2", "--signal", "Voltage=-1"},
         "{\"status\":\"ok\",\"message\":\"Diag\",\"id\":\"0x400\",\"dlc\":8,\"extended\":true,\"fd\":false,"
         "\"brs\":false,\"data\":\"0218FC0000000000\"}\n"},
        {"message show text",
         TEXT,
         zmcli_dbc_message_show,
         {"EngineData"},
         "EngineData ID=0x64 DLC=8 sender=ECU cycle=10ms signals=3 STD\n"},
        {"message show jsonl",
         JSONL,
         zmcli_dbc_message_show,
         {"--message=0x300"},
         "{\"status\":\"ok\",\"message\":{\"id\":\"0x300\",\"name\":\"FdStatus\",\"dlc\":64,\"sender\":\"ECU\","
         "\"cycle_ms\":0,\"signals\":1,\"extended\":false,\"fd\":true,\"brs\":true}}\n"},
        {"signal list text",
         TEXT,
         zmcli_dbc_signal_list,
         {"--message=Diag"},
         "Mode                           0|8 intel unsigned factor=1 offset=0 [0|255]  multiplexor\n"
         "Pressure                       8|16 intel unsigned factor=0.1 offset=0 [0|6553.5] kPa multiplexed\n"
         "Voltage                        8|16 intel signed factor=0.001 offset=0 [-32.768|32.767] V multiplexed\n"},
        {"signal list csv",
         CSV,
         zmcli_dbc_signal_list,
         {"--message=Diag"},
         "name,start_bit,length,byte_order,signed,factor,offset,minimum,maximum,unit,multiplex,multiplex_value\n"
         "Mode,0,8,intel,no,1,0,0,255,,multiplexor,\n"
         "Pressure,8,16,intel,no,0.10000000000000001,0,0,6553.5,kPa,multiplexed,1\n"
         "Voltage,8,16,intel,yes,0.001,0,-32.768000000000001,32.767000000000003,V,multiplexed,2\n"},
        {"signal list json",
         JSON,
         zmcli_dbc_signal_list,
         {"--message=Odometer"},
         "{\"status\":\"ok\",\"message\":\"Odometer\",\"signals\":[{\"name\":\"Total\",\"start_bit\":0,\"length\":64,"
         "\"byte_order\":\"intel\",\"signed\":false,\"factor\":1,\"offset\":0,\"minimum\":0,\"maximum\":0,"
         "\"unit\":\"m\",\"multiplex\":\"none\",\"multiplex_value\":null}],\"count\":1}\n"},
        {"signal show json",
         JSON,
         zmcli_dbc_signal_show,
         {"--message=EngineData", "Temp"},
         "{\"status\":\"ok\",\"message\":\"EngineData\",\"signal\":{\"name\":\"Temp\",\"start_bit\":23,\"length\":8,"
         "\"byte_order\":\"motorola\",\"signed\":true,\"factor\":0.5,\"offset\":10,\"minimum\":-54,\"maximum\":73.5,"
         "\"unit\":\"degC\",\"multiplex\":\"none\",\"multiplex_value\":null}}\n"},
        {"signal show multiplexed json",
         JSON,
         zmcli_dbc_signal_show,
         {"--message", "Diag", "--signal=Pressure"},
         "{\"status\":\"ok\",\"message\":\"Diag\",\"signal\":{\"name\":\"Pressure\",\"start_bit\":8,\"length\":16,"
         "\"byte_order\":\"intel\",\"signed\":false,\"factor\":0.10000000000000001,\"offset\":0,\"minimum\":0,"
         "\"maximum\":6553.5,\"unit\":\"kPa\",\"multiplex\":\"multiplexed\",\"multiplex_value\":1}}\n"},
        {"signal show text",
         TEXT,
         zmcli_dbc_signal_show,
         {"--message=EngineData", "--signal=Temp"},
         "Temp                           23|8 motorola signed factor=0.5 offset=10 [-54|73.5] degC none\n"},
    };
    // The database option is appended to a copy of the case's words, which lets the case table
    // itself stay const.
    for (const Golden& c : cases) {
        std::vector<std::string> words = c.words;
        words.push_back(db_option());
        CommandRun r = run(c.format, c.handler, words);
        // When a case fails, the captured stderr is printed with the case name, showing why the
        // handler returned non-zero.
        EXPECT_EQ(r.rc, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
        // Golden cases must succeed silently, with no NOTE or ERROR line on stderr.
        EXPECT_EQ(r.err, "") << c.what;
    }
}

// Every case must fail with return code 1, print nothing on stdout and write exactly one ERROR
// line on stderr. The table covers missing options, unreadable data, unknown names, values that
// are out of range or not finite, and database paths that are missing, point to a directory or are
// not given at all.
TEST(DbcCommands, ErrorMessages) {
    const std::string db = db_option();
    // db.substr(11) drops the 11 characters of "--database=", leaving the bare path for the split
    // "--database <path>" form. In the range errors the value is printed again in normalised form,
    // so 1e30 comes back as 1e+30, followed by the signal's range, 0 to 16383.75 rpm.
    struct Case {
        ZMCLI_Handler handler;
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {zmcli_dbc_decode, {"--data=01", db}, "--message is required"},
        {zmcli_dbc_decode, {"--message=Diag", db}, "--data is required"},
        {zmcli_dbc_decode, {"--message=Diag", "--data=zz", db}, "Invalid data"},
        {zmcli_dbc_decode, {"--message=Nope", "--data=01", db}, "Message not found: Nope"},
        {zmcli_dbc_decode,
         {"--message=Diag", "--data=01", "--database=/nonexistent/x.dbc"},
         "database resource or file was not found"},
        {zmcli_dbc_decode, {"--message=Diag", "--data=01"}, "no matching database resource is loaded"},
        {zmcli_dbc_encode, {"Mode=1", db}, "--message is required"},
        {zmcli_dbc_encode, {"--message=Nope", db}, "Message not found: Nope"},
        {zmcli_dbc_encode, {"--message=Diag", "Mode=abc", db}, "Invalid signal assignment: Mode=abc"},
        {zmcli_dbc_encode, {"--message=Diag", "Mode=", db}, "Invalid signal assignment: Mode="},
        {zmcli_dbc_encode, {"--message=Diag", "--signal=Mode", db}, "Invalid signal assignment: Mode"},
        {zmcli_dbc_encode, {"--message=Diag", "--signal", "Mode", db}, "Invalid signal assignment: Mode"},
        {zmcli_dbc_encode,
         {"--message=EngineData", "EngineSpeed=1e30", db},
         "value 1e+30 does not fit signal EngineSpeed (0 to 16383.75 rpm)"},
        {zmcli_dbc_encode,
         {"--message=EngineData", "EngineSpeed=99999999", db},
         "value 99999999 does not fit signal EngineSpeed (0 to 16383.75 rpm)"},
        {zmcli_dbc_encode,
         {"--message=EngineData", "EngineSpeed=1", "--signal=NoSuch=1", db},
         "Signal not found: NoSuch (message EngineData has no such signal)"},
        {zmcli_dbc_encode,
         {"--message=EngineData", "EngineSpeed=1", "--database=/tmp"},
         "database file '/tmp' is a directory"},
        {zmcli_dbc_encode,
         {"--message=EngineData", "EngineSpeed=nan", db},
         "value nan for signal EngineSpeed is not a finite number"},
        {zmcli_dbc_encode,
         {"--message=EngineData", "--signal=Temp=-inf", db},
         "value -inf for signal Temp is not a finite number"},
        {zmcli_dbc_message_show, {db}, "message name or ID is required"},
        {zmcli_dbc_message_show, {"0x7FF", db}, "Message not found: 0x7FF"},
        {zmcli_dbc_signal_list, {db}, "--message is required"},
        {zmcli_dbc_signal_list, {"--message=Nope", db}, "Message not found: Nope"},
        {zmcli_dbc_signal_show, {"Temp", db}, "--message is required"},
        {zmcli_dbc_signal_show, {"--message", "EngineData", "--database", db.substr(11)}, "signal name is required"},
        {zmcli_dbc_signal_show, {"--message=EngineData", "--signal=Nope", db}, "Signal not found: Nope"},
    };
    // Every error case runs in text mode; the JSON form is checked once below.
    for (const Case& c : cases) {
        CommandRun r = run(TEXT, c.handler, c.words);
        EXPECT_EQ(r.rc, 1) << c.error;
        // In text mode an error leaves stdout completely empty.
        EXPECT_EQ(r.out, "") << c.error;
        EXPECT_EQ(r.err, std::string("ERROR: ") + c.error + "\n");
    }
    // JSON errors are one document on stdout.
    CommandRun r = run(JSON, zmcli_dbc_decode, {"--message=Diag", "--data=zz", db});
    // Reuses the invalid-data case. The output must parse as JSON and contain both the error
    // status and the same text that the text-mode message carries.
    EXPECT_EQ(r.rc, 1);
    ZMCLI_JsonToken tokens[32];
    // ASSERT stops the test if the output does not parse, so the searches below only run on a
    // well-formed document. 32 is the token capacity passed to the parser for this small object.
    ASSERT_GT(zmcli_json_parse(r.out.c_str(), tokens, 32), 0) << r.out;
    EXPECT_NE(r.out.find("\"status\":\"error\""), std::string::npos);
    EXPECT_NE(r.out.find("Invalid data"), std::string::npos);
}

// A misspelt signal name refuses the encoding instead of printing a payload
// with that signal left at zero.
TEST(DbcCommands, DecimalIdentifierNoteAndUnknownSignalRefused) {
    // --message=100 has no 0x prefix, so it is read as decimal 100, which is 0x64, the ID of
    // EngineData. The unknown signal Gearr then stops the encode.
    CommandRun r = run(TEXT, zmcli_dbc_encode, {"--message=100", "Gearr=1", db_option()});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    // The NOTE comes before the ERROR on stderr, and stdout stays empty, so no payload is printed.
    EXPECT_EQ(r.err, "NOTE: --message=100 parsed as decimal (100). Use 0x prefix for hex.\n"
                     "ERROR: Signal not found: Gearr (message EngineData has no such signal)\n");
}

// Texts from the file reach every JSON and CSV output escaped.
TEST(DbcCommands, FileTextsAreEscapedInJsonAndCsv) {
    // The temporary DBC puts double quotes, commas and backslashes into the message name, the
    // sender, a signal name and a unit, which are the characters JSON and CSV must escape. Its two
    // 8-bit signals start at bit 0 and bit 8.
    std::string path = write_temp_dbc("escape_cmd", "BO_ 1 Odd\"Name,x: 8 Send\\er\n"
                                                    " SG_ Sig,\"q\" : 0|8@1+ (1,0) [0|1] \"a,b\" N\n"
                                                    " SG_ Back\\slash : 8|8@1+ (1,0) [0|1] \"\\\" N\n");
    std::string db = "--database=" + path;
    // One case per handler. signal list runs as JSONL, so the per-line documents are checked as
    // well.
    const struct {
        ZMCLI_OutputFormat format;
        ZMCLI_Handler handler;
        std::vector<std::string> words;
    } json_cases[] = {
        {JSON, zmcli_dbc_decode, {"--message=0x1", "--data=01 02", db}},
        {JSON, zmcli_dbc_encode, {"--message=0x1", db}},
        {JSON, zmcli_dbc_message_list, {db}},
        {JSON, zmcli_dbc_message_show, {"--message=0x1", db}},
        {JSONL, zmcli_dbc_signal_list, {"--message=0x1", db}},
        {JSON, zmcli_dbc_signal_show, {"--message=0x1", "--signal=Sig,\"q\"", db}},
    };
    // Only whether each output parses is checked here; the exact escaping is fixed by the CSV
    // expectations further down.
    for (const auto& c : json_cases) {
        CommandRun r = run(c.format, c.handler, c.words);
        ASSERT_EQ(r.rc, 0) << r.err;
        // jsonl: every line is a document of its own.
        std::vector<std::string> docs;
        // JSONL output as a whole is not a single JSON document, so it is split on newlines and
        // each line is parsed on its own.
        if (c.format == JSONL) {
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line);) docs.push_back(line);
            EXPECT_EQ(docs.size(), 3u) << r.out; // two signals and the summary
        } else {
            docs.push_back(r.out);
        }
        for (const std::string& doc : docs) {
            // 256 tokens leaves room for the larger objects, such as the output of signal show.
            ZMCLI_JsonToken tokens[256];
            EXPECT_GT(zmcli_json_parse(doc.c_str(), tokens, 256), 0) << doc;
        }
    }
    CommandRun r = run(CSV, zmcli_dbc_decode, {"--message=0x1", "--data=01 02", db});
    EXPECT_EQ(r.out, "signal,raw,physical,unit\n\"Sig,\"\"q\"\"\",1,1,\"a,b\"\nBack\\slash,2,2,\\\n");
    r = run(CSV, zmcli_dbc_message_list, {db});
    // The message name in the list is quoted the same way; the sender is not a column of the list
    // CSV.
    EXPECT_EQ(r.out, "id,name,dlc,signals,extended,fd,brs\n0x1,\"Odd\"\"Name,x\",8,2,no,no,no\n");
    r = run(CSV, zmcli_dbc_signal_list, {"--message=0x1", db});
    // Uses find instead of equality because only the Sig row is fixed. Its trailing empty field is
    // the absent multiplex value.
    EXPECT_NE(r.out.find("\n\"Sig,\"\"q\"\"\",0,8,intel,no,1,0,0,1,\"a,b\",none,\n"), std::string::npos) << r.out;
    // Deletes the temporary DBC written at the start of this test.
    std::remove(path.c_str());
}
