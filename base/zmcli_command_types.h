// The registry's row types: a command with its options and policy class,
// categories, and the policy and request records the lookups fill.
#pragma once

#include "base/zmcli.h"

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
