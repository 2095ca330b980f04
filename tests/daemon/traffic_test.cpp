// The forwarding client's timeout for long requests, the shared frame
// argument parsers and the daemon's identifier rules.
#include "commands/bus/zmcli_frame_args.h"
#include "daemon/host/zmcli_daemon.h"
#include "daemon/host/zmcli_daemon_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Passes the request with its explicit length, as the daemon's client does, so the timeout is read
// from exactly these bytes and not from a terminator.
int timeout_of(const std::string& request) {
    return zmcli_daemon_client_timeout_ms(request.c_str(), request.size());
}

// A single send gets the 30000 ms default and a recv with --duration=5 waits 5 s plus a 10000 ms
// margin. A series waits (count - 1) x cycle before the 30000 ms margin, so 3601 frames at 1000 ms
// give 3600000 + 30000. The argv inside the JSON envelope is read the same way as plain words. One
// frame, or a zero cycle, adds no pause.
TEST(DaemonClientTimeout, CoversDurationAndSendSeries) {
    struct Case {
        const char* request;
        int expected;
    } cases[] = {
        {"message send --channel=0 --id=0x1", 30000},
        {"message recv --duration=5", 15000},
        // 10 frames 1 s apart: nine pauses on the daemon's side, then the margin.
        {"message send --channel=0 --count=10 --cycle=1000", 9000 + 30000},
        {R"({"protocol":"zmcli-ipc","version":1,"argv":["message","send","--count=3601","--cycle=1000"]})",
         3600000 + 30000},
        {"message send --count=1 --cycle=60000", 30000},
        {"message send --count=100 --cycle=0", 30000},
    };
    // Each failure prints its request text, so the broken case is named in the output.
    for (const Case& c : cases) EXPECT_EQ(timeout_of(c.request), c.expected) << c.request;
}

// A capture's client waits as long as the capture's own bound allows plus a
// margin; one that waits for a count (no bound of its own) and an ISO-TP
// transfer or ecu-sim lasts while the daemon's keepalives come (-1), never a
// fixed 30 s.
TEST(DaemonClientTimeout, FollowsTheCommandsOwnBound) {
    // The duration bound is added to a 10000 ms margin, up to the 86400 s maximum. When --count
    // and --duration are both given, the duration decides: 2 s gives 12000. Durations the receive
    // parser refuses fall back to the 30000 ms default.
    struct Case {
        const char* request;
        int expected;
    } cases[] = {
        {"message recv --channel=0 --duration=35", 45000},
        {"message recv --channel=0 --duration=86400", 86400 * 1000 + 10000},
        {"message recv --channel=0 --count=1", -1},
        {R"({"protocol":"zmcli-ipc","version":1,"argv":["message","recv","--count=1"],"stream":1})", -1},
        {"message recv --channel=0 --count=1 --duration=2", 12000},
        // Refused by the daemon at once: the default bound is plenty.
        {"message recv --channel=0 --duration=99999999999 --count=1", 30000},
        {"message recv --channel=0 --duration=4294967297 --count=1", 30000},
        {R"({"protocol":"zmcli-ipc","version":1,"argv":["isotp","ecu-sim","--channel=0"],"stream":1})", -1},
        {"isotp recv --channel=0 --timeout=600000", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(timeout_of(c.request), c.expected) << c.request;
}

// Either text may be null, meaning that option was not given. The call returns 0 or -1, and the
// reason is checked only on refusal. The duration must be a whole number in 0..86400 inclusive, so
// 86401, -1 and 1.5 are refused, and so is 4294967297 even though its low 32 bits equal 1. The
// count refuses negatives and trailing text.
TEST(FrameArgs, ReceiveLimitsAreWholeAndBounded) {
    struct Case {
        const char* count;
        const char* duration;
        const char* error;  // null: accepted
    } cases[] = {
        {"5", "86400", nullptr},
        {"0", "0", nullptr},
        {nullptr, "99999999999", "Invalid --duration value: 99999999999 (whole seconds, 0..86400)"},
        {nullptr, "4294967297", "Invalid --duration value: 4294967297 (whole seconds, 0..86400)"},
        {nullptr, "86401", "Invalid --duration value: 86401 (whole seconds, 0..86400)"},
        {nullptr, "-1", "Invalid --duration value: -1 (whole seconds, 0..86400)"},
        {nullptr, "1.5", "Invalid --duration value: 1.5 (whole seconds, 0..86400)"},
        {"-2", nullptr, "Invalid --count value: -2"},
        {"3x", nullptr, "Invalid --count value: 3x"},
    };
    for (const Case& c : cases) {
        // The parsed values are not checked here; only the return code and the reason are.
        long count = 0, duration = 0;
        std::string why;
        const int rc = zmcli_recv_parse_limits(c.count, c.duration, &count, &duration, &why);
        if (c.error == nullptr) {
            EXPECT_EQ(rc, 0) << why;
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(why, c.error);
        }
    }
}

// Returns the identifier or -1. Digits alone read as decimal (2047), while text with hex letters
// reads as hex with or without 0x (7E0). The top value is 0x1FFFFFFF. Anything from 0x20000000 up,
// negatives, empty text, a bare 0x, bad digits and trailing spaces all give -1.
TEST(FrameArgs, IdentifierTextsAreReadWholeOrRefused) {
    struct Case {
        const char* text;
        long expected;
    } cases[] = {
        {"0x7E0", 0x7E0}, {"7E0", 0x7E0},       {"2047", 2047},       {"0x1FFFFFFF", 0x1FFFFFFF},
        {"0x20000000", -1}, {"0xFFFFFFFF", -1}, {"0x7G0", -1},        {"seven", -1},
        {"", -1},          {"-1", -1},          {"0x", -1},           {"12 ", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(zmcli_parse_message_id(c.text), c.expected) << c.text;
}

TEST(FrameArgs, PayloadAndFlagsNameWhatIsWrong) {
    // 64 bytes, the largest payload the parser accepts.
    uint8_t out[64];
    int length = 0;
    std::string why;
    // Space, colon, dash and comma all separate bytes, and unseparated digits split two by two, so
    // "0102" adds bytes 1 and 2 for six in all. "ff" is read whatever its case.
    EXPECT_EQ(zmcli_frame_parse_payload("01 02:0A-ff,0102", out, &length, &why), 0);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{1, 2, 0x0A, 0xFF, 1, 2}));
    // The reason repeats the whole text and names the first token that is not a byte.
    EXPECT_EQ(zmcli_frame_parse_payload("01 xyz", out, &length, &why), -1);
    EXPECT_EQ(why, "Failed to parse data hex bytes: 01 xyz (invalid byte 'xyz')");
    // An odd digit count leaves half a byte and is refused.
    EXPECT_EQ(zmcli_frame_parse_payload("012", out, &length, &why), -1);
    // 130 hex digits make 65 bytes, one past the limit, and the reason gives that count.
    EXPECT_EQ(zmcli_frame_parse_payload(std::string(130, 'A').c_str(), out, &length, &why), -1);
    EXPECT_EQ(why, "--data has 65 bytes; a frame carries at most 64");

    uint32_t flags = 0;
    std::string bad;
    // Flags are joined by '+', and the result ORs the matching constants.
    EXPECT_EQ(zmcli_parse_flags("ide+fdf+brs", &flags, &bad), 0);
    EXPECT_EQ(flags, ZMCLI_FRAME_IDE | ZMCLI_FRAME_FDF | ZMCLI_FRAME_BRS);
    // Refused, with the offending token copied into bad as it was written.
    EXPECT_EQ(zmcli_parse_flags("ide+IDE", &flags, &bad), -1);
    EXPECT_EQ(bad, "IDE");
}

// "=" is looked for first, and ":" splits only when there is no "=", so "Mode=2:3" leaves "2:3" as
// the value and is refused. Values take signs, fractions and exponents. An empty name, an empty
// value or a non-numeric value all give the same reason, which quotes the text.
TEST(FrameArgs, SignalAssignmentsTakeEitherSeparator) {
    struct Case {
        const char* text;
        const char* name;  // null: refused
        double value;
    } cases[] = {
        {"MotorTorqueL=-250", "MotorTorqueL", -250}, {"MotorTorqueL:-250", "MotorTorqueL", -250},
        {"Speed=1.5", "Speed", 1.5},                 {"Speed:1e3", "Speed", 1000},
        // "=" wins when both appear: the name holds no "=".
        {"Mode:x=2", "Mode:x", 2},                   {"Mode=2:3", nullptr, 0},
        {"novalue", nullptr, 0},                     {":5", nullptr, 0},
        {"Speed:", nullptr, 0},                      {"Speed:abc", nullptr, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        std::vector<double> values;
        std::string why;
        // Assignments arrive as a list, and each case passes one, so a success yields exactly one
        // name and one value.
        const int rc = zmcli_frame_parse_signals({c.text}, &names, &values, &why);
        if (c.name == nullptr) {
            EXPECT_EQ(rc, -1) << c.text;
            EXPECT_EQ(why, std::string("Invalid --signal assignment: ") + c.text + " (expected name=value or name:value)");
            continue;
        }
        // ASSERT ends the case on failure before names[0] is read.
        ASSERT_EQ(rc, 0) << c.text << ": " << why;
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0], c.name);
        EXPECT_DOUBLE_EQ(values[0], c.value);
    }
}

// build returns the frame's control word, or 0xFFFFFFFF when zmcli_can_frame_build refuses. The
// identifier 0x123 and the channel text are fixed, and the channel text reappears in the
// classic-only refusal. 12 bytes exceed classic CAN's 8, so the frame becomes FD with DLC 9, the
// CAN FD code for 12 bytes. Without flags, the bit-rate switch is added as well.
TEST(FrameArgs, CanFrameRules) {
    uint8_t payload[64] = {1, 2, 3};
    auto build = [&](int length, const char* type, const char* flags, bool fd_channel, std::string* why) {
        ZMCLI_CanFrameRequest r{};
        r.id = 0x123;
        r.payload = payload;
        r.length = length;
        r.type = type;
        r.flags = flags;
        r.channel_fd = fd_channel;
        r.channel = "10357/1";
        ZM_CanMessageTypeDef m{};
        return zmcli_can_frame_build(r, &m, why) == 0 ? m.ctrl.value : 0xFFFFFFFFu;
    };
    std::string why;
    // 12 bytes without flags: FD with bit-rate switch, DLC 9.
    EXPECT_EQ(build(12, nullptr, nullptr, true, &why), 9u | ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS);
    // With "ide" given: FD without the switch, extended.
    EXPECT_EQ(build(12, nullptr, "ide", true, &why), 9u | ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS | ZM_CAN_CTRL_IDE);
    // Naming fdf explicitly without brs drops the switch, unlike the implicit FD case.
    EXPECT_EQ(build(12, nullptr, "ide+fdf", true, &why), 9u | ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_IDE);
    // Each refusal names its rule: a remote frame with data, a --type other than the exact
    // lowercase words, rtr together with fdf, brs without fdf, and an FD frame on a classic-only
    // channel.
    struct Refusal {
        int length;
        const char* type;
        const char* flags;
        bool fd;
        const char* message;
    } refusals[] = {
        {1, "remote", nullptr, true, "CAN remote frames cannot include --data"},
        {0, "Remote", nullptr, true, "CAN --type must be data or remote"},
        {0, nullptr, "rtr+fdf", true, "CAN remote frames cannot be CAN FD frames"},
        {1, nullptr, "brs", true, "CAN --flags=brs needs fdf (bit-rate switch exists only in CAN FD frames)"},
        {12, nullptr, nullptr, false,
         "channel 10357/1 is classic CAN only: CAN FD frames (fdf, brs or more than 8 data bytes) cannot be sent on "
         "it"},
    };
    for (const Refusal& c : refusals) {
        // why is reused across cases, so each check sees the message written by this build call.
        EXPECT_EQ(build(c.length, c.type, c.flags, c.fd, &why), 0xFFFFFFFFu) << c.message;
        EXPECT_EQ(why, c.message);
    }
}

// The class depends on the leading words. An unknown command gets 2, like isotp send, and empty
// words give -1. lin schedule show and add get different classes, so the third word counts.
TEST(DaemonCommandTable, ClassesAndRoutes) {
    using V = std::vector<std::string>;
    EXPECT_EQ(daemon_local_operation(V{"message", "send"}), 1);
    EXPECT_EQ(daemon_local_operation(V{"message", "recv"}), 0);
    EXPECT_EQ(daemon_local_operation(V{"isotp", "send"}), 2);
    EXPECT_EQ(daemon_local_operation(V{"lin", "schedule", "show"}), 0);
    EXPECT_EQ(daemon_local_operation(V{"lin", "schedule", "add"}), 2);
    EXPECT_EQ(daemon_local_operation(V{"nosuch"}), 2);
    EXPECT_EQ(daemon_local_operation(V{}), -1);
    // A series and a transfer leave the main loop; a single frame does not.
    EXPECT_EQ(daemon_command_route("message send --channel=0 --count=5 --cycle=10"), ZMCLI_ROUTE_TRAFFIC);
    EXPECT_EQ(daemon_command_route("message send --channel=0"), ZMCLI_ROUTE_MAIN);
    EXPECT_EQ(daemon_command_route("message recv --channel=0"), ZMCLI_ROUTE_RECEIVE);
    // A transfer with data takes the traffic route, like a series.
    EXPECT_EQ(daemon_command_route("isotp send --data=01"), ZMCLI_ROUTE_TRAFFIC);
    // ecu-sim runs until its client ends it: off the main loop.
    EXPECT_EQ(daemon_command_route("isotp ecu-sim --channel=0"), ZMCLI_ROUTE_TRAFFIC);
    EXPECT_EQ(daemon_command_route("daemon status"), ZMCLI_ROUTE_MAIN);
}

} // namespace
