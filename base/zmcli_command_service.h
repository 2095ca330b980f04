// Typed operations: a table from operation id to a handler that takes named,
// typed values and fills a fixed-size result, for callers such as the Web
// service that do not go through a command line.
#pragma once

#include <cstdint>

enum {
    ZMCLI_VALUE_BOOL = 1,
    ZMCLI_VALUE_UINT64 = 3,
    ZMCLI_VALUE_STRING = 5,
    ZMCLI_VALUE_BYTES = 6,
};

struct ZMCLI_ServiceValue {
    const char* name;
    int32_t type;
    union {
        int32_t boolean;
        uint64_t u64;
        const char* text;
        struct {
            const uint8_t* data;
            uint32_t length;
        } bytes;
    } value;
};

struct ZMCLI_ServiceRequest {
    const char* const* argv; // argv[0] is the operation id
    int argc;
    const ZMCLI_ServiceValue* values;
    int value_count;
};

struct ZMCLI_ServiceResultValue {
    char name[48];
    int32_t type; // ZMCLI_VALUE_BOOL, _UINT64 or _STRING
    int32_t boolean;
    uint64_t u64;
    char text[256];
};

struct ZMCLI_ServiceResult {
    int32_t ok;
    int32_t status;
    char code[64];
    char message[256];
    int32_t retryable;
    ZMCLI_ServiceResultValue values[64];
    int32_t count;
};

typedef int (*ZMCLI_ServiceHandler)(void* context, const ZMCLI_ServiceRequest* request, ZMCLI_ServiceResult* result);

struct ZMCLI_CommandService;

ZMCLI_CommandService* zmcli_command_service_create();
void zmcli_command_service_destroy(ZMCLI_CommandService* service);
int zmcli_command_service_register(ZMCLI_CommandService* service, const char* operation_id,
                                   ZMCLI_ServiceHandler handler, void* context);
int zmcli_command_service_has_handler(const ZMCLI_CommandService* service, const char* operation_id);
int zmcli_command_service_invoke(const ZMCLI_CommandService* service, const ZMCLI_ServiceRequest* request,
                                 ZMCLI_ServiceResult* result);

const ZMCLI_ServiceValue* zmcli_service_value(const ZMCLI_ServiceRequest* request, const char* name);
void zmcli_service_result_ok(ZMCLI_ServiceResult* result);
void zmcli_service_result_error(ZMCLI_ServiceResult* result, int32_t status, const char* code, const char* message,
                                int32_t retryable);
int zmcli_service_result_string(ZMCLI_ServiceResult* result, const char* name, const char* text);
int zmcli_service_result_uint64(ZMCLI_ServiceResult* result, const char* name, uint64_t number);
int zmcli_service_result_bool(ZMCLI_ServiceResult* result, const char* name, int32_t flag);
