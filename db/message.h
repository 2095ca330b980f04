// One DBC message ("BO_") with its signals and frame attributes.
#pragma once

#include "db/signal.h"

#include <cstdint>
#include <istream>
#include <set>
#include <string>
#include <vector>

namespace zmdb {

// Largest payload a CAN FD frame carries; a dlc above it is refused.
constexpr uint32_t kMaxMessageBytes = 64;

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

// Reads one message after its "BO_" keyword: the rest of that line, then its
// signal lines. A dlc above kMaxMessageBytes stops after the header line
// with failbit set (the caller reports it).
std::istream& operator>>(std::istream& in, Message& message);

} // namespace zmdb
