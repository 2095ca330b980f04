// One signal of a DBC message: where its bits sit, how raw values scale to
// physical ones, and its multiplexing role.
#pragma once

#include <cstdint>
#include <istream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zmdb {

// The digit after '@' in a signal line: 0 Motorola, anything else Intel.
enum ByteOrder : int32_t {
    BIG_ENDIAN_ORDER = 0,
    LITTLE_ENDIAN_ORDER = 1,
};

enum SignalMultiplexing : int32_t {
    SIGNAL_PLAIN = 0,
    SIGNAL_MULTIPLEXED = 1,
    SIGNAL_MULTIPLEXOR = 2,
};

struct Signal {
    std::string name;
    ByteOrder byte_order = BIG_ENDIAN_ORDER;
    uint16_t start_bit = 0; // big-endian: the most significant bit, DBC numbering
    uint16_t length = 0;
    int32_t sign = 0; // 0 unsigned, 1 signed
    double minimum = 0;
    double maximum = 0;
    double factor = 0;
    double offset = 0;
    std::string unit;
    int32_t multiplexor = SIGNAL_PLAIN;
    uint16_t multiplexed_value = 0;
    std::set<std::string> receivers;
    // (value text, description) in file order.
    std::vector<std::pair<std::string, std::string>> value_descriptions;
};

// Parses one "SG_" line into a signal. Returns false (nothing consumed from
// the caller's point of view) when the line is not a signal line.
bool parse_signal_line(const std::string& line, Signal& out);

// Reads one signal line. A line that is not a signal line sets failbit; on a
// seekable stream it is left unread so the caller still sees it.
std::istream& operator>>(std::istream& in, Signal& signal);

} // namespace zmdb
