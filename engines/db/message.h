// One DBC message ("BO_") with its signals and frame attributes.
#pragma once

#include "engines/db/signal.h"

#include <cstdint>
#include <istream>
#include <set>
#include <string>
#include <vector>

namespace zmdb {

// Largest payload a CAN FD frame carries.
constexpr uint32_t kMaxMessageBytes = 64;
// Identifier bits as a DBC file writes them: bit 31 marks an extended
// (29-bit) identifier, without it the identifier is a standard 11-bit one.
constexpr uint32_t kExtendedIdFlag = 0x80000000u;
constexpr uint32_t kMaxExtendedId = 0x1FFFFFFFu;
constexpr uint32_t kMaxStandardId = 0x7FFu;

struct Message {
    std::string name;
    uint32_t id = 0; // as written: bit 31 marks an extended identifier
    uint32_t dlc = 0;
    std::string sender;
    std::vector<Signal> signals;
    uint32_t cycle_time = 0; // ms, 0 when not given
    bool extended = false;
    bool fd = false;
    bool brs = false;

    uint32_t can_id() const { return id & 0x7FFFFFFFu; }
    // Union of the receivers of every signal.
    std::set<std::string> receivers() const;
};

// A message or signal line left out because it cannot exist on a bus.
struct DbcSkippedLine {
    std::streampos where; // start of (or a position on) the line
    std::string what;     // "message 'X' skipped: ..." or "signal 'S' of message 'X' skipped: ..."
};

// Reads one message after its "BO_" keyword: the rest of that line, then its
// signal lines. Impossible signals are left out and, when `skipped` is given,
// reported there. Returns false for a message that cannot exist (dlc above
// 64, an identifier wider than its kind allows): its signal lines are still
// consumed, and it is reported unless it is the pseudo message that holds a
// file's unassigned signals.
bool read_message(std::istream& in, Message& message, std::vector<DbcSkippedLine>* skipped);

// read_message without the reports; failbit is set for an impossible message.
std::istream& operator>>(std::istream& in, Message& message);

} // namespace zmdb
