// The daemon's Modbus service: commands that address the same physical
// endpoint run one at a time over one kept connection (32 endpoint slots).
#pragma once

#include <cstddef>
#include <cstdint>

// Endpoint slots (ZMCLI_MODBUS_ENDPOINT_SLOTS), poll jobs and their values.
#include "daemon/services/modbus/zmcli_modbus_endpoints.h"
#include "daemon/services/modbus/zmcli_modbus_poll.h"

// Runs a modbus command through its endpoint slot; the reply text is always
// written; "poll" and "value" go to the poll jobs (zmcli_modbus_poll.h). 0 or 1.
int zmcli_modbus_service_command(const char* action, const char* subaction, int argc, char** argv, int envelope,
                                 const char* project_dir, char* reply, std::size_t capacity);

// The same with the caller's limits: no request that would end after
// deadline_ms (monotonic ms, 0 none), waiting for a busy endpoint included,
// and none once hung_up(arg) answers non-zero.
int zmcli_modbus_service_command_limited(const char* action, const char* subaction, int argc, char** argv,
                                         int envelope, const char* project_dir, char* reply, std::size_t capacity,
                                         int64_t deadline_ms, int (*hung_up)(void* arg), void* arg);

// Stops every poll job and joins its worker, cancels commands in flight
// (their waits end at once, nothing further is sent), waits up to wait_ms for
// them, then closes every endpoint session. Later commands and poll starts
// are refused until zmcli_modbus_service_restart.
void zmcli_modbus_service_shutdown(int wait_ms = 2000);
void zmcli_modbus_service_restart();

// Slots in use and sessions open, for tests.
void zmcli_modbus_service_stats(int* slots_in_use, int* sessions_open);

// ---- typed requests (the Web service) -----------------------------------------

enum ZMCLI_ModbusTypedOperation : int32_t {
    ZMCLI_MODBUS_OP_READ = 1,
    ZMCLI_MODBUS_OP_WRITE = 2,
    ZMCLI_MODBUS_OP_FILE_RECORD_READ = 3,
    ZMCLI_MODBUS_OP_FILE_RECORD_WRITE = 4,
    ZMCLI_MODBUS_OP_FIFO_READ = 5,
    ZMCLI_MODBUS_OP_STATUS = 6,
    ZMCLI_MODBUS_OP_RESOURCE_LIST = 7,
    ZMCLI_MODBUS_OP_RESOURCE_SHOW = 8,
    ZMCLI_MODBUS_OP_RESOURCE_READ = 9,
    ZMCLI_MODBUS_OP_RESOURCE_WRITE = 10,
    ZMCLI_MODBUS_OP_COMMAND_LIST = 11,
    ZMCLI_MODBUS_OP_COMMAND_SHOW = 12,
    ZMCLI_MODBUS_OP_COMMAND_READ = 13,
    ZMCLI_MODBUS_OP_COMMAND_WRITE = 14,
    ZMCLI_MODBUS_OP_POLL_START = 15,
    ZMCLI_MODBUS_OP_POLL_STOP = 16,
    ZMCLI_MODBUS_OP_POLL_STATUS = 17,
    ZMCLI_MODBUS_OP_VALUE_LATEST = 18,
    ZMCLI_MODBUS_OP_VALUE_HISTORY = 19,
};

// Each non-empty text becomes one option "--<name>=<text>" (the capacities
// include the terminator); on_change adds "--on-change".
struct ZMCLI_ModbusTypedRequest {
    int32_t operation; // ZMCLI_ModbusTypedOperation, 1..19
    char project_dir[1024];
    char database[128];
    char channel[128];
    char transport[16];
    char host[256];
    char port[256];
    char tcp_port[16];
    char unit_id[16];
    char baud[16];
    char data_bits[8];
    char parity[16];
    char stop_bits[8];
    char timeout[16];
    char table[32];
    char address[16];
    char count[16];
    char after[24];
    char values[512];
    char file_number[16];
    char record_number[16];
    char resource[128];
    char command[128];
    char value[512];
    char job[64];
    char interval[16];
    char stale_after[16];
    int32_t on_change;
};

constexpr std::size_t ZMCLI_MODBUS_TYPED_REPLY_BYTES = 65536;

struct ZMCLI_ModbusTypedResult {
    int32_t ok;          // 1 on success
    int32_t http_status; // 200, or the status the failure maps to
    char reply[ZMCLI_MODBUS_TYPED_REPLY_BYTES];
};

// Runs a typed request (always JSON with the envelope) and maps its reply to
// an HTTP status. 0 ok, 1 failed (result filled), -1 a null argument. An
// operation outside 1..19 answers 400 "invalid_modbus_request".
int zmcli_modbus_service_execute(const ZMCLI_ModbusTypedRequest* request, ZMCLI_ModbusTypedResult* result);

// The same with the caller's limits (see zmcli_modbus_service_command_limited).
int zmcli_modbus_service_execute_limited(const ZMCLI_ModbusTypedRequest* request, ZMCLI_ModbusTypedResult* result,
                                         int64_t deadline_ms, int (*hung_up)(void* arg), void* arg);

// The options form of a typed request: at most 48 options of at most 511
// characters each, else 400 "invalid_modbus_request".
int zmcli_modbus_service_execute_options(int32_t operation, const char* project_dir, int count,
                                         const char* const* options, ZMCLI_ModbusTypedResult* result,
                                         int64_t deadline_ms, int (*hung_up)(void* arg), void* arg);

// The HTTP status of a failed reply (the first rule that matches: 409, 504,
// 502, 503, 400, 404, else 422).
int zmcli_modbus_http_status(const char* reply);
