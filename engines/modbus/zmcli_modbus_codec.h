// Modbus value codec: a coil bit or a span of registers <-> a typed
// engineering value, as one EdgeX device resource describes it. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum : int32_t {
    ZMCLI_MODBUS_TABLE_COILS = 1,
    ZMCLI_MODBUS_TABLE_DISCRETE_INPUTS = 2,
    ZMCLI_MODBUS_TABLE_HOLDING_REGISTERS = 3,
    ZMCLI_MODBUS_TABLE_INPUT_REGISTERS = 4,
};

struct ZMCLI_ModbusResource {
    char name[128];
    char description[256];
    int32_t table;
    uint16_t address;
    int32_t bit; // 0-15 inside the first register, -1 for none
    uint16_t register_count;
    char raw_type[32]; // empty: same as value_type
    char value_type[32];
    char read_write[8]; // "R", "W" or "RW"
    char units[64];
    char default_value[128];
    int32_t has_default;
    double scale;
    double offset;
    double minimum;
    double maximum;
    int32_t has_minimum;
    int32_t has_maximum;
    int32_t byte_swap;
    int32_t word_swap;
    int32_t hidden;
};

enum : int32_t {
    ZMCLI_MODBUS_VALUE_BOOLEAN = 0,
    ZMCLI_MODBUS_VALUE_SIGNED = 1,
    ZMCLI_MODBUS_VALUE_UNSIGNED = 2,
    ZMCLI_MODBUS_VALUE_FLOAT = 3,
    ZMCLI_MODBUS_VALUE_STRING = 4,
};

struct ZMCLI_ModbusValue {
    int32_t kind;
    int32_t boolean;
    int64_t signed_value;
    uint64_t unsigned_value;
    double scaled;
    char string[252];
    char raw_text[256];
};

const char* zmcli_modbus_table_name(int32_t table);
// The resource's raw_type, or value_type when raw_type is empty.
const char* zmcli_modbus_effective_raw_type(const ZMCLI_ModbusResource* resource);
// Registers a raw type needs in a register table: 1, 2 or 4; 0 for "String"
// (the profile decides) and for unknown types.
int zmcli_modbus_type_registers(const char* raw_type);

// 0, or -1 with the message in error (when given).
int zmcli_modbus_decode_value(const ZMCLI_ModbusResource* resource, const uint8_t* bits, const uint16_t* registers,
                              ZMCLI_ModbusValue* value, char* error, std::size_t error_size);
int zmcli_modbus_encode_value(const ZMCLI_ModbusResource* resource, const char* text, uint8_t* coil,
                              uint16_t* registers, char* error, std::size_t error_size);

// Appends text as a JSON string body (no quotes): control characters,
// quote and backslash escaped; invalid UTF-8 becomes U+FFFD.
void zmcli_modbus_json_escape(std::string& out, const char* text);
// Appends the value object of a decoded resource value:
// {"name":..,"value_type":..,"raw":..,"value":..,"unit":..[,"mapped":..]}.
// A float that is NaN or infinite (or a scaled value that overflows) is null.
void zmcli_modbus_render_value(std::string& out, const ZMCLI_ModbusResource* resource, const ZMCLI_ModbusValue* value,
                               const char* mapped);
