// The 128-byte transmit task record the device runs on its own (CAN periodic
// and pattern tasks, LIN slave responses). The library passes it through
// unchanged; these are its field offsets and flag values.
#pragma once

#include "zmapi/zmapi.h"

#include <cstddef>
#include <cstdint>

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
