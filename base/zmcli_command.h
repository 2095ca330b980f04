// The command registry: every command row with its options and policy,
// categories, global options, and the lookups that help, validation, the
// daemon and the Web service share. All tables are constant; lookups are
// linear scans that never allocate.
#pragma once

#include "base/zmcli.h"
#include "base/zmcli_command_types.h"

#include <cstddef>
#include <cstdint>

int zmcli_command_count();
const ZMCLI_CommandSpec* zmcli_command_at(int index);
int zmcli_command_category_count();
const ZMCLI_CommandCategory* zmcli_command_category_at(int index);
const ZMCLI_CommandCategory* zmcli_command_category_find(const char* name);
int zmcli_global_option_count();
const ZMCLI_CommandOption* zmcli_global_option_at(int index);

const ZMCLI_CommandSpec* zmcli_command_find(const char* category, const char* action, const char* subaction);
int zmcli_command_path(const ZMCLI_CommandSpec* spec, char* buffer, std::size_t size);
int zmcli_command_operation_id(const ZMCLI_CommandSpec* spec, char* buffer, std::size_t size);
// The operation row with that id ("message.send"), nullptr when none.
const ZMCLI_CommandSpec* zmcli_command_find_operation(const char* operation_id);
int zmcli_command_metadata(const ZMCLI_CommandSpec* spec, ZMCLI_CommandPolicy* out);
// Policy by operation id, for the daemon and the Web service.
int zmcli_command_policy_find(const char* operation_id, ZMCLI_CommandPolicy* out);

const char* zmcli_command_permission_name(int32_t value);
const char* zmcli_command_execution_name(int32_t value);
const char* zmcli_command_http_policy_name(int32_t value);

int zmcli_command_option_name(const ZMCLI_CommandOption* option, char* buffer, std::size_t size);
const char* zmcli_command_option_value_type(const ZMCLI_CommandOption* option);
// 1 when "--name" (name without dashes, length name_len) is one of the
// option names in the syntax texts of spec's option array.
int zmcli_command_accepts_option(const ZMCLI_CommandSpec* spec, const char* name, std::size_t name_len);

int zmcli_command_request_init(ZMCLI_CommandRequest* out, int argc, char** argv, ZMCLI_OutputFormat format,
                               void* caller, char* operation_id, std::size_t operation_id_size, char* message,
                               std::size_t message_size);
int zmcli_command_validate_options(int argc, char** argv, char* message, std::size_t size);
int zmcli_command_validate_format(int argc, char** argv, ZMCLI_OutputFormat format, char* message, std::size_t size);
// 1 when every spelling of "--name" in spec's options takes a value
// ("--count=<N>"), so a bare "--count" is missing its value.
int zmcli_command_option_requires_value(const ZMCLI_CommandSpec* spec, const char* name, std::size_t name_len);
// Checks the --format words global option extraction left among the command
// words (values other than text, json, jsonl, csv, or no value). A --format
// after the path of an operation that declares its own --format (checksum,
// logging start, ...) belongs to that operation and is not checked here.
// 0 when acceptable, -1 with "invalid --format value '<v>' (text, json,
// jsonl, csv)" or "--format requires a value".
int zmcli_command_validate_global_format(int argc, char** argv, char* message, std::size_t size);
