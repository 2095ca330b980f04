// Modbus client engine: one call per Modbus operation over RTU (address,
// PDU, CRC-16), ASCII (layered on the RTU framing) or TCP (MBAP header)
// framing, with a uniform status.
#pragma once

#include "engines/modbus/zmcli_modbus_transport.h"

#include <cstddef>
#include <cstdint>

enum : int32_t {
    ZMCLI_MODBUS_OK = 0,
    ZMCLI_MODBUS_INVALID_ARGUMENT = 1,
    ZMCLI_MODBUS_TIMEOUT = 2,
    ZMCLI_MODBUS_TRANSPORT_ERROR = 3,
    ZMCLI_MODBUS_CRC_ERROR = 4,
    ZMCLI_MODBUS_LRC_ERROR = 5,
    ZMCLI_MODBUS_MALFORMED_RESPONSE = 6,
    ZMCLI_MODBUS_UNIT_MISMATCH = 7,
    ZMCLI_MODBUS_TRANSACTION_MISMATCH = 8,
    ZMCLI_MODBUS_EXCEPTION = 9,
};

// Engine results: 0 ok, 1-255 a Modbus exception code, negative an error.
enum : int32_t {
    ZMCLI_MODBUS_ENGINE_INVALID_ARGUMENT = -1,
    ZMCLI_MODBUS_ENGINE_TIMEOUT = -2,
    ZMCLI_MODBUS_ENGINE_TRANSPORT = -3,
    ZMCLI_MODBUS_ENGINE_INVALID_CRC = -4,
    ZMCLI_MODBUS_ENGINE_INVALID_UNIT = -5,
    ZMCLI_MODBUS_ENGINE_INVALID_MBAP = -6,
    ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE = -7,
    ZMCLI_MODBUS_ENGINE_INVALID_REQUEST = -8,
};

struct ZMCLI_ModbusStatus {
    int32_t type;           // ZMCLI_MODBUS_OK ... ZMCLI_MODBUS_EXCEPTION
    uint8_t exception_code; // for ZMCLI_MODBUS_EXCEPTION
    int32_t raw;            // the engine's result
    // For a response that was refused (malformed, CRC, unit or transaction
    // mismatch): the request's function code, the part of the answer that
    // was wrong ("byte_count", ...; null when none is known) and the value
    // expected against the one received.
    uint8_t function;
    const char* field;
    int64_t expected;
    int64_t got;
};

constexpr std::size_t ZMCLI_MODBUS_ASCII_FRAME_MAX = 258;
constexpr std::size_t ZMCLI_MODBUS_ASCII_TEXT_MAX = 513;
constexpr uint16_t ZMCLI_MODBUS_FIFO_MAX = 31;

struct ZMCLI_ModbusProtocol {
    // Engine client state.
    ZMCLI_ModbusIo io;
    int32_t framing; // 1 RTU, 2 ASCII, 3 TCP
    uint8_t unit_id;
    int32_t response_timeout_ms;
    int32_t byte_timeout_ms;
    uint16_t transaction_id;   // TCP: id of the last request
    uint64_t requests_written; // requests that put at least one byte on the line
    // Adapter state.
    int32_t adapter_error; // 0 none, 5 LRC mismatch, 6 malformed ASCII frame
    // What the last refused response got wrong (see ZMCLI_ModbusStatus).
    uint8_t fault_function;
    const char* fault_field;
    int64_t fault_expected;
    int64_t fault_got;
    uint8_t ascii_frame[ZMCLI_MODBUS_ASCII_FRAME_MAX];
    uint16_t ascii_fill;
    uint16_t ascii_pos;
};

// Type 1 for a missing context or table, a table without read or write, or a
// framing kind outside 1-3.
int32_t zmcli_modbus_protocol_init(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, int32_t framing,
                                   uint8_t unit_id, int32_t response_timeout_ms, int32_t byte_timeout_ms,
                                   const ZMCLI_ModbusIo* io);
void zmcli_modbus_protocol_set_unit(ZMCLI_ModbusProtocol* ctx, uint8_t unit_id);

// Every call returns the status type and fills *status when given. Bits are
// packed, bit i in bit (i % 8) of byte i / 8; registers are in host order.
int32_t zmcli_modbus_read_bits(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, int discrete_inputs,
                               uint16_t address, uint16_t count, uint8_t* bits);
int32_t zmcli_modbus_read_registers(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, int input_registers,
                                    uint16_t address, uint16_t count, uint16_t* registers);
int32_t zmcli_modbus_write_coils(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, uint16_t address,
                                 uint16_t count, const uint8_t* bits);
int32_t zmcli_modbus_write_registers(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, uint16_t address,
                                     uint16_t count, const uint16_t* registers);
int32_t zmcli_modbus_read_file_record(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, uint16_t file_number,
                                      uint16_t record_number, uint16_t count, uint16_t* registers);
int32_t zmcli_modbus_write_file_record(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, uint16_t file_number,
                                       uint16_t record_number, uint16_t count, const uint16_t* registers);
// registers must hold ZMCLI_MODBUS_FIFO_MAX values.
int32_t zmcli_modbus_read_fifo(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, uint16_t fifo_address,
                               uint16_t* registers, uint16_t* count);

const char* zmcli_modbus_protocol_error_name(int32_t type);
// Exception names by code ("Illegal Function", ..., "Unknown Exception").
const char* zmcli_modbus_exception_name(uint32_t code);

uint8_t zmcli_modbus_lrc(const uint8_t* bytes, std::size_t length);
uint16_t zmcli_modbus_crc16(const uint8_t* bytes, std::size_t length);
// RTU frame without its CRC -> ":" hex LRC CR LF. Returns the text length
// (terminated when room allows), or -1 when it would exceed 513 characters
// or the buffer.
int zmcli_modbus_ascii_encode(const uint8_t* frame, std::size_t length, char* text, std::size_t text_size);
// Text -> frame bytes without the LRC. Returns the byte count, -5 for an LRC
// mismatch, -6 for a malformed frame (or one that does not fit `frame`).
int zmcli_modbus_ascii_decode(const char* text, std::size_t length, uint8_t* frame, std::size_t frame_size);
