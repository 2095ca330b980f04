// EdgeX device profiles and device definitions (YAML) loaded into fixed-size
// records with strict limits.
#pragma once

#include "engines/modbus/zmcli_modbus_codec.h"

#include <cstddef>
#include <cstdint>

// Fixed-size, bounded records for one EdgeX device profile and one device definition, filled from
// YAML files by the loader functions declared below. A profile keeps its resources, commands,
// operations and key/value mappings in flat arrays, each with a count of used entries. Commands
// and operations hold first/count pairs into the operations and mappings arrays, and an
// operation's resource_index points into the resources array. A device carries its transport
// settings (TCP or serial) and up to ZMCLI_MODBUS_MAX_AUTO_EVENTS periodic read sources. The
// limits below bound every array, so a file exceeding them cannot grow a record.
constexpr int ZMCLI_MODBUS_MAX_LABELS = 16;
constexpr int ZMCLI_MODBUS_MAX_RESOURCES = 256;
constexpr int ZMCLI_MODBUS_MAX_COMMANDS = 128;
constexpr int ZMCLI_MODBUS_MAX_OPERATIONS = 512;
constexpr int ZMCLI_MODBUS_MAX_MAPPINGS = 512;
constexpr int ZMCLI_MODBUS_MAX_AUTO_EVENTS = 64;
// Largest accepted YAML file, in bytes: 2 × 1024 × 1024.
constexpr long ZMCLI_MODBUS_EDGEX_MAX_FILE = 2097152;

// One profile command; its operations are the operation_count entries starting at first_operation
// in the profile's operations array.
struct ZMCLI_ModbusCommand {
    char name[128];
    char read_write[8];
    int32_t hidden;
    int32_t first_operation;
    int32_t operation_count;
};

// One step of a command; its key/value pairs are the mapping_count entries starting at
// first_mapping in the profile's mappings array.
struct ZMCLI_ModbusOperation {
    int32_t resource_index; // -1 when unknown
    int32_t first_mapping;
    int32_t mapping_count;
};

struct ZMCLI_ModbusMapping {
    char key[64];
    char value[128];
};

struct ZMCLI_ModbusProfile {
    char name[128];
    char manufacturer[128];
    char model[128];
    char description[512];
    char labels[ZMCLI_MODBUS_MAX_LABELS][64];
    int32_t label_count;
    // Each array is used only up to its matching *_count field; entries past the count are not
    // part of the profile.
    ZMCLI_ModbusResource resources[ZMCLI_MODBUS_MAX_RESOURCES];
    int32_t resource_count;
    ZMCLI_ModbusCommand commands[ZMCLI_MODBUS_MAX_COMMANDS];
    int32_t command_count;
    ZMCLI_ModbusOperation operations[ZMCLI_MODBUS_MAX_OPERATIONS];
    int32_t operation_count;
    ZMCLI_ModbusMapping mappings[ZMCLI_MODBUS_MAX_MAPPINGS];
    int32_t mapping_count;
};

// One periodic read named by source_name, repeated every interval_ms milliseconds; on_change is
// kept as an integer flag.
struct ZMCLI_ModbusAutoEvent {
    char source_name[128];
    uint32_t interval_ms;
    int32_t on_change;
};

struct ZMCLI_ModbusDevice {
    char name[128];
    char profile_name[128];
    char description[512];
    char protocol[8];  // "tcp", "rtu" or "ascii"
    char address[256]; // TCP host or serial port
    // tcp_port applies to TCP devices; baud, data_bits, stop_bits and parity apply to serial (RTU
    // or ASCII) devices.
    uint16_t tcp_port;
    uint8_t unit_id;
    uint32_t baud;
    uint8_t data_bits;
    uint8_t stop_bits;
    char parity; // 'N', 'E' or 'O'
    uint32_t timeout_ms;
    ZMCLI_ModbusAutoEvent auto_events[ZMCLI_MODBUS_MAX_AUTO_EVENTS];
    int32_t auto_event_count;
};

// 0, or -1 with the message in error. The profile record is large: allocate
// it on the heap.
int zmcli_modbus_edgex_load(const char* path, ZMCLI_ModbusProfile* profile, char* error, std::size_t error_size);
// Reports the resource and command counts of a profile file through the out-parameters, with the
// same 0 / -1 and error-message convention as the loader.
int zmcli_modbus_edgex_inspect_file(const char* path, int* resource_count, int* command_count, char* error,
                                    std::size_t error_size);
// Looks up a resource by name; index receives its position in the resources array.
const ZMCLI_ModbusResource* zmcli_modbus_edgex_find_resource(const ZMCLI_ModbusProfile* profile, const char* name,
                                                             int* index);
const ZMCLI_ModbusCommand* zmcli_modbus_edgex_find_command(const ZMCLI_ModbusProfile* profile, const char* name);
// Reads the entry named device_name from a device definition file into device.
int zmcli_modbus_edgex_load_device(const char* path, const char* device_name, ZMCLI_ModbusDevice* device, char* error,
                                   std::size_t error_size);
