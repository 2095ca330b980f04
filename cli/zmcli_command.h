// The command registry: every command row with its options and policy,
// categories, global options, and the lookups that help, validation, the
// daemon and the Web service share. All tables are constant; lookups are
// linear scans that never allocate.
#pragma once

#include "cli/zmcli.h"

#include <cstddef>
#include <cstdint>

enum ZMCLI_Permission : int32_t {
    ZMCLI_PERMISSION_READ = 0,
    ZMCLI_PERMISSION_BUS_WRITE = 1,
    ZMCLI_PERMISSION_HOST_FILE_WRITE = 2,
    ZMCLI_PERMISSION_SERVICE_ADMIN = 3,
    ZMCLI_PERMISSION_DEVICE_DISRUPTIVE = 4,
};

enum ZMCLI_Execution : int32_t {
    ZMCLI_EXECUTION_LOCAL = 0,
    ZMCLI_EXECUTION_DAEMON = 1,
    ZMCLI_EXECUTION_JOB = 2,
};

enum ZMCLI_HttpPolicy : int32_t {
    ZMCLI_HTTP_DISABLED = 0,
    ZMCLI_HTTP_READ = 1,
    ZMCLI_HTTP_MUTATE = 2,
    ZMCLI_HTTP_JOB = 3,
};

struct ZMCLI_CommandOption {
    const char* syntax;
    const char* required;
    const char* default_value;
    const char* unit;
    const char* description;
    const char* value_type; // nullptr: derived from syntax and unit
    const char* constraints;
    const char* mutually_exclusive_with;
};

// One policy class shared by the operations that behave alike.
struct ZMCLI_PolicyClass {
    ZMCLI_Permission permission;
    ZMCLI_Execution execution;
    ZMCLI_HttpPolicy http_policy;
    int32_t retryable;
    int32_t migrated;
    const char* exposure_reason;
};

struct ZMCLI_CommandSpec {
    const char* category;
    const char* action;
    const char* subaction;
    const char* usage;
    const char* summary;
    const char* arguments;
    const ZMCLI_CommandOption* options;
    int32_t option_count;
    const char* example;
    const char* notes;
    int32_t is_group;
    const ZMCLI_PolicyClass* policy; // nullptr for groups
};

struct ZMCLI_CommandCategory {
    const char* name;
    const char* summary;
    const char* alias;
};

struct ZMCLI_CommandPolicy {
    char operation_id[96];
    ZMCLI_Permission permission;
    ZMCLI_Execution execution;
    ZMCLI_HttpPolicy http_policy;
    int32_t retryable;
    int32_t migrated;
    const char* exposure_reason;
};

struct ZMCLI_CommandRequest {
    const ZMCLI_CommandSpec* spec;
    const char* operation_id; // the caller's buffer
    int argc;
    char** argv;
    int path_words;
    ZMCLI_OutputFormat format;
    void* caller;
};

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
