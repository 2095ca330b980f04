// LIN description files: reading, tokenizing, parsing and checking a file
// into an LdfModel, lookups, and the values the ldf commands derive from it
// (checksum model, the master's operation, a frame's initial payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zmdb {

// Numbers from the file are kept 64-bit and range-checked after parsing, so
// an identifier such as 4294967356 is refused rather than wrapped to 60.
struct LdfNode {
    std::string name;
    std::string role; // "master" or "slave"
    double time_base_ms = 0;
    double jitter_ms = 0;
};

struct LdfSignal {
    std::string name;
    int64_t size_bits = 0;
    std::string initial; // as written: a number, or "{a,b,...}" without spaces
    std::string publisher; // empty for diagnostic signals
    std::vector<std::string> subscribers;
    bool diagnostic = false;
};

struct LdfSignalRef {
    std::string signal;
    int64_t start_bit = 0;
};

struct LdfFrame {
    std::string name;
    std::string type; // "unconditional", "diagnostic", "sporadic", "event-triggered"
    int64_t id = -1;  // -1 for sporadic frames
    std::string publisher;
    int64_t length = 0;
    std::vector<LdfSignalRef> signals;
    std::vector<std::string> frames; // sporadic and event-triggered frames
    std::string collision_schedule;  // event-triggered frames
};

struct LdfScheduleEntry {
    std::string command; // a frame name or a node configuration command
    double delay_ms = 0;
};

struct LdfSchedule {
    std::string name;
    std::vector<LdfScheduleEntry> entries;
};

struct LdfModel {
    std::string protocol_version;
    std::string language_version;
    int32_t speed_bps = 0;
    std::string master;
    std::vector<LdfNode> nodes;
    std::vector<LdfSignal> signals;
    std::vector<LdfFrame> frames;
    std::vector<LdfSchedule> schedules;
};

enum TokenKind { TOKEN_WORD = 0, TOKEN_STRING = 1, TOKEN_PUNCT = 2, TOKEN_END = 3 };

struct Token {
    int kind = TOKEN_END;
    std::string_view text; // into the file text, or into decoded string storage
    int line = 1;
};

// Largest file read (4 MiB).
constexpr std::size_t kLdfMaxFileSize = 4194304;

// Parses a whole text already in memory (the file reader's second half).
bool parse_ldf_text(std::string_view text, LdfModel& model, std::string& error);
bool parse_ldf(const char* path, LdfModel& model, std::string& error);

const LdfFrame* find_frame(const LdfModel& model, std::string_view name);
const LdfSignal* find_signal(const LdfModel& model, std::string_view name);
const LdfSchedule* find_schedule(const LdfModel& model, std::string_view name);
const LdfNode* find_node(const LdfModel& model, std::string_view name);

// "classic" for LIN 1.x files and the diagnostic identifiers 0x3C/0x3D,
// otherwise "enhanced"; nullptr for a frame without an identifier.
const char* checksum_name(const LdfModel& model, const LdfFrame& frame);
// "master-write" when the master publishes the frame, else "master-read";
// nullptr for a frame without an identifier.
const char* frame_operation(const LdfModel& model, const LdfFrame& frame);
// The frame's signals at their initial values; bits outside the 8 bytes are
// dropped.
void frame_initial_payload(const LdfModel& model, const LdfFrame& frame, uint8_t out[8]);

// Node configuration commands a schedule entry may hold besides frame names.
bool ldf_is_configuration_command(std::string_view command);

} // namespace zmdb

// For the database registry: parses the file and counts its frames and
// signals. 0, or -1 with the message copied into error (when given).
int zmcli_ldf_inspect_file(const char* path, int* frame_count, int* signal_count, char* error,
                           std::size_t error_size);
