// The configuration commands' pure parts: bus state labels, termination
// words, and how long a client waits for a power cycle.
#include "daemon/host/zmcli_daemon.h"
#include "daemon/core/zmcli_daemon_config.h"

#include <gtest/gtest.h>

#include <string>

// The label starts with a space so it can be appended to a line. A value maps to a name only when
// it equals one known flag; any OR of flags, or an unknown bit, is printed as the whole value in
// hex.
TEST(DaemonConfig, BusStateLabelsTakeTheWholeValue) {
    const struct {
        uint32_t status;
        const char* label;
    } cases[] = {
        {0, ""},
        {ZM_ERROR_BUSLIGHT, " [BUS-LIGHT]"},
        {ZM_ERROR_BUSHEAVY, " [BUS-HEAVY]"},
        {ZM_ERROR_BUSOFF, " [BUSOFF]"},
        {ZM_ERROR_BUSPASSIVE, " [BUS-PASSIVE]"},
        {ZM_ERROR_BUSTIMEOUT, " [BUS-TIMEOUT]"},
        // Combinations and anything else show the number.
        {ZM_ERROR_BUSPASSIVE | ZM_ERROR_BUSHEAVY, " [status=0x40008]"},
        {ZM_ERROR_BUSOFF | ZM_ERROR_BUSPASSIVE | ZM_ERROR_BUSHEAVY, " [status=0x40018]"},
        {0x100, " [status=0x100]"},
    };
    // std::hex makes a failing case print its status in hex, matching the labels.
    for (const auto& c : cases) EXPECT_EQ(daemon_can_status_label(c.status), c.label) << std::hex << c.status;
}

// Mode names are looked up by number 0 to 9; numbers 7 and 9 have no name and give "unknown", as
// does 0x20 past the table.
TEST(DaemonConfig, CanModeNames) {
    const char* names[] = {"normal", "off", "internal-loopback", "listen-only", "configuration",
                           "external-loopback", "classic", "unknown", "non-iso", "unknown"};
    for (uint32_t m = 0; m < 10; m++) EXPECT_STREQ(daemon_can_mode_name(m), names[m]) << m;
    EXPECT_STREQ(daemon_can_mode_name(0x20), "unknown");
}

TEST(DaemonConfig, TerminationAcceptsOnlyItsWords) {
    char reply[256];
    const struct {
        const char* text;
        int result;
        uint32_t value;
        const char* error;
    } cases[] = {
        {"120", 0, 120, ""},
        {"off", 0, 0xFFFF, ""},
        {"disable", 0, 0xFFFF, ""},
        {"60", -1, 0, "ERROR: CAN --termination must be 120 or off\n"},
        {"auto", -1, 0, "ERROR: CAN --termination must be 120 or off\n"},
        // Typos are refused by name rather than read as "off".
        {"abc", -1, 0, "ERROR: CAN --termination must be 120, off or disable (got 'abc')\n"},
        {"12O", -1, 0, "ERROR: CAN --termination must be 120, off or disable (got '12O')\n"},
        {"", -1, 0, "ERROR: CAN --termination must be 120, off or disable (got '')\n"},
    };
    for (const auto& c : cases) {
        // Cleared before each case so that a case which writes no error compares against the empty
        // string.
        reply[0] = '\0';
        uint32_t v = 0;
        EXPECT_EQ(daemon_parse_can_termination(c.text, &v, reply, sizeof reply), c.result) << c.text;
        // The parsed value is checked only on success; a refused word leaves it unchecked.
        if (c.result == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
        // "off" and "disable" both give 0xFFFF. "60" and "auto" get the short message, and any
        // other text gets the message that quotes it, the empty string included.
        EXPECT_STREQ(reply, c.error) << c.text;
    }
}

// The client's wait is 30000 ms plus the off duration, e.g. 60000 gives 90000 and 500 gives 30500.
// The duration is read as "=value" or as the following word, in plain text or in a JSON argv list.
// A missing duration adds nothing (30000), while an unreadable one gives 90000, the same wait as
// the 60000 case.
TEST(DaemonConfig, ClientWaitsForThePowerCycle) {
    const struct {
        std::string request;
        int expected;
    } cases[] = {
        {"channel power cycle --channel=0 --off-duration=60000", 90000},
        {"channel power cycle --channel=0 --off-duration=500", 30500},
        {"channel power cycle --channel=0 --off-duration 45000", 75000},
        // Structured requests carry the words as JSON strings.
        {R"({"protocol":"zmcli-ipc","version":1,"format":"text","argv":["channel","power","cycle",)"
         R"("--channel=0","--off-duration=60000"]})",
         90000},
        {R"({"protocol":"zmcli-ipc","version":1,"format":"text","argv":["channel","power","cycle",)"
         R"("--off-duration","40000"]})",
         70000},
        // Unreadable: the longest off period the daemon accepts.
        {"channel power cycle --channel=0 --off-duration=x", 90000},
        {"channel power cycle --channel=0", 30000},
    };
    // The length is passed along with the request text.
    for (const auto& c : cases)
        EXPECT_EQ(zmcli_daemon_client_timeout_ms(c.request.c_str(), c.request.size()), c.expected) << c.request;
}
