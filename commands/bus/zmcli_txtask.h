// The 128-byte transmit task record the device runs on its own (CAN periodic
// and pattern tasks, LIN slave responses). The library passes it through
// unchanged; these are its field offsets and flag values.
#pragma once

#include "zmapi/zmapi.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum : std::size_t {
    ZMCLI_TASK_OFF_TYPE = 0,
    ZMCLI_TASK_OFF_FLAGS = 2,
    ZMCLI_TASK_OFF_LENGTH = 3,   // bits 0-6
    ZMCLI_TASK_OFF_DELAY = 4,    // 16-bit ms
    ZMCLI_TASK_OFF_CYCLE = 6,    // 16-bit ms
    ZMCLI_TASK_OFF_ROUNDS = 8,   // 16-bit, 0xFFFF = unlimited
    ZMCLI_TASK_OFF_ID = 12,      // CAN: 32-bit id word; LIN: byte 12 id, byte 13 checksum
    ZMCLI_TASK_OFF_PATTERN = 16, // pattern parameters of types 2-4
    ZMCLI_TASK_OFF_PAYLOAD = 64,
};

enum : uint8_t {
    ZMCLI_TASK_FIXED = 1,
    ZMCLI_TASK_INCDATA = 2,
    ZMCLI_TASK_INCID = 3,
    ZMCLI_TASK_RANDOM = 4,
    ZMCLI_TASK_RANDOMID = 5,
};

// LIN slave response flags.
enum : uint8_t {
    ZMCLI_LIN_TASK_RESPOND = 0x01,
    ZMCLI_LIN_TASK_ENHANCED = 0x08,
    ZMCLI_LIN_TASK_CHECKSUM_GIVEN = 0x10,
};

inline constexpr uint16_t ZMCLI_TASK_ROUNDS_UNLIMITED = 0xFFFF;

// A slot is in use when its type is one of the five task kinds.
inline bool zmcli_task_in_use(const ZM_TxTaskTypeDef& task) {
    return task.raw[ZMCLI_TASK_OFF_TYPE] >= ZMCLI_TASK_FIXED && task.raw[ZMCLI_TASK_OFF_TYPE] <= ZMCLI_TASK_RANDOMID;
}

inline uint16_t zmcli_task_u16(const ZM_TxTaskTypeDef& task, std::size_t off) {
    return static_cast<uint16_t>(task.raw[off] | (task.raw[off + 1] << 8));
}

inline void zmcli_task_set_u16(ZM_TxTaskTypeDef& task, std::size_t off, uint16_t value) {
    task.raw[off] = static_cast<uint8_t>(value & 0xFF);
    task.raw[off + 1] = static_cast<uint8_t>(value >> 8);
}

// CAN frame flags of a task record (byte 2) and of a route's flags match.
enum : uint8_t {
    ZMCLI_FRAME_IDE = 0x01,
    ZMCLI_FRAME_RTR = 0x02,
    ZMCLI_FRAME_BRS = 0x04,
    ZMCLI_FRAME_FDF = 0x08,
    ZMCLI_FRAME_ESI = 0x10,
};

// LIN master header task flags (the records of a master's system schedule):
// 0x01 publishes the payload (master-write), clear asks a slave (master-read),
// 0x20 alone is a sync-break.
inline constexpr uint8_t ZMCLI_LIN_TASK_SYNC_BREAK = 0x20;

// What a CAN task is built from. Every field is already range-checked by
// zmcli_txtask_spec_from_options (or by the caller that fills it in).
struct ZMCLI_TxTaskSpec {
    uint8_t type;       // ZMCLI_TASK_FIXED..ZMCLI_TASK_RANDOMID
    uint8_t flags;      // ZMCLI_FRAME_*
    uint32_t id;        // plain identifier; stored in the message layout
    uint16_t delay;     // ms
    uint16_t cycle;     // ms
    uint16_t rounds;    // 0xFFFF = unlimited
    int32_t length;     // payload bytes, -1 = none given (8 zero bytes)
    uint8_t data[64];
    uint16_t start_bit; // incdata / random
    uint8_t nbits;      // incdata / random, 1..32
    uint32_t min;       // incdata / random: value; incid: identifier
    uint32_t max;
    uint32_t step;
};

// Fills the 128-byte record.
void zmcli_build_can_task(const ZMCLI_TxTaskSpec* spec, ZM_TxTaskTypeDef* task);

// "fixed" 1, "incdata" 2, "incid" 3, "random"/"randomdata" 4, "randomid" 5.
int zmcli_parse_task_type(const char* text, uint8_t* out);
const char* zmcli_task_type_name(uint8_t type);
// "ide+fdf+brs": 0 and the flag bits, -1 with the unknown word in bad
// (capacity bad_size) for anything else.
int zmcli_parse_frame_flags(const char* text, uint8_t* out, char* bad, std::size_t bad_size);

// A whole number (base 10, or automatic base "0x"/leading "0" when auto_base)
// from 0 to max. -1 for anything else: sign, blanks, trailing text, overflow.
int zmcli_parse_bounded(const char* text, int auto_base, uint64_t max, uint64_t* out);

// The message identifier of --message / --id: the same option under either
// name, both only when they agree. Prints the error and returns -1 when the
// two differ, when the text does not parse or when it exceeds 29 bits;
// returns 0 with *present = 0 when neither is given. The decimal note goes
// to stderr under the name used.
int zmcli_message_id_option(int argc, char** argv, uint32_t* id, const char** text, int* present);

// Reads every txtask add option into a spec (the channel is not looked at).
// Prints the error and returns -1 on the first bad option.
int zmcli_txtask_spec_from_options(int argc, char** argv, ZMCLI_TxTaskSpec* spec, const char** id_text);

// The same, with the error in *error instead of on stderr (the daemon's reply).
int zmcli_txtask_spec_parse(int argc, char** argv, ZMCLI_TxTaskSpec* spec, const char** id_text, std::string* error);

// Transmit task slots of an open channel: property 66 capped at 64; when it
// is not reported, 1 for firmware older than 3, else 64 (64 when the
// channel's description cannot be read).
int zmcli_txtask_capacity(ZM_ChannelHandle handle);

// The position of the selector's entry in a fresh enumeration, else the
// decimal value of the text: the channel number results print.
int zmcli_txtask_channel_index(const char* selector);

// Standalone handlers.
int zmcli_txtask_add(int argc, char** argv);
int zmcli_txtask_remove(int argc, char** argv);
int zmcli_txtask_list(int argc, char** argv);
