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
    uint64_t multiplexed_value = 0; // a multiplexor may be up to 64 bits wide
    std::set<std::string> receivers;
    // (value text, description) in file order.
    std::vector<std::pair<std::string, std::string>> value_descriptions;
};

// Where a signal's bits may lie: a start bit inside the largest (64-byte)
// payload and a length of 1..64 bits.
constexpr long long kMaxSignalStartBit = 511;
constexpr long long kMaxSignalLength = 64;

// Parses one "SG_" line into a signal. Returns false (nothing consumed from
// the caller's point of view) when the line is not a signal line.
bool parse_signal_line(const std::string& line, Signal& out);
// The same; a signal line that describes a signal which cannot exist (start
// bit or length out of range, a multiplexer value that is no 64-bit number)
// still returns true, with the reason in `problem` (empty otherwise) and `out`
// holding what could be read (its name at least).
bool parse_signal_line(const std::string& line, Signal& out, std::string* problem);

// Reads one signal line. A line that is not a signal line sets failbit; on a
// seekable stream it is left unread so the caller still sees it. An
// impossible signal is read as its fields give it (the parser skips those).
std::istream& operator>>(std::istream& in, Signal& signal);

} // namespace zmdb
