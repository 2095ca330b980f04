// Web backend hooks: XCP and Modbus execution. Every hook returns 0 on
// success, -1 with its ZMCLI_WebHookResult filled. The XCP hook takes the
// daemon command lock only to find its channel and runs under the XCP
// lock; the Modbus hooks take only the Modbus
// service's and its endpoints' locks (a request may wait on its peer for
// minutes).
#pragma once

#include <cstddef>
#include <cstdint>

struct ZMCLI_WebHookResult;

// An XCP operation as checked words: "xcp", the operation's words and its
// options, "--format=json" last.
struct ZMCLI_WebXcpRequest {
    int32_t argc;
    char argv[32][256];
    // The directory A2L files (and their includes) must stay inside.
    const char* confine_root;
};

// The Modbus operations a request may name, numbered as the Modbus
// service's typed requests.
enum ZMCLI_WebModbusOperation : int32_t {
    ZMCLI_WEB_MODBUS_READ = 1,
    ZMCLI_WEB_MODBUS_WRITE,
    ZMCLI_WEB_MODBUS_FILE_RECORD_READ,
    ZMCLI_WEB_MODBUS_FILE_RECORD_WRITE,
    ZMCLI_WEB_MODBUS_FIFO_READ,
    ZMCLI_WEB_MODBUS_STATUS,
    ZMCLI_WEB_MODBUS_RESOURCE_LIST,
    ZMCLI_WEB_MODBUS_RESOURCE_SHOW,
    ZMCLI_WEB_MODBUS_RESOURCE_READ,
    ZMCLI_WEB_MODBUS_RESOURCE_WRITE,
    ZMCLI_WEB_MODBUS_COMMAND_LIST,
    ZMCLI_WEB_MODBUS_COMMAND_SHOW,
    ZMCLI_WEB_MODBUS_COMMAND_READ,
    ZMCLI_WEB_MODBUS_COMMAND_WRITE,
    ZMCLI_WEB_MODBUS_POLL_START,
    ZMCLI_WEB_MODBUS_POLL_STOP,
    ZMCLI_WEB_MODBUS_POLL_STATUS,
    ZMCLI_WEB_MODBUS_VALUE_LATEST,
    ZMCLI_WEB_MODBUS_VALUE_HISTORY,
};

// A Modbus operation with its settings, each an option of the command
// when not empty (sizes include the terminator).
struct ZMCLI_WebModbusRequest {
    int32_t operation; // ZMCLI_WebModbusOperation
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
    // The asking client: a request still waiting for a busy endpoint ends
    // unsent once client_gone(client_arg) answers non-zero. Null: never asked.
    int (*client_gone)(void* client_arg);
    void* client_arg;
};

// The JSON a service answered, sent to the client unchanged with status
// (200 when 0). The route owns text (capacity bytes); the hook writes
// length bytes into it.
struct ZMCLI_WebJsonReply {
    char* text;
    std::size_t capacity;
    std::size_t length;
    int32_t status;
};

// A hook that fails with a reply (the service's own error document) has
// that reply sent; without one, its ZMCLI_WebHookResult.
using ZMCLI_WebExecuteXcpHook = int (*)(void* context, const ZMCLI_WebXcpRequest* request, ZMCLI_WebJsonReply* reply,
                                        ZMCLI_WebHookResult* result);
using ZMCLI_WebExecuteModbusHook = int (*)(void* context, const ZMCLI_WebModbusRequest* request,
                                           ZMCLI_WebJsonReply* reply, ZMCLI_WebHookResult* result);
// Waits up to wait_ms for a sample of job above after: 1 one is there, 0
// none came, -1 no such job. Takes no command lock.
using ZMCLI_WebWaitModbusSampleHook = int (*)(void* context, const char* job, uint64_t after, int wait_ms);

struct ZMCLI_WebServiceHooks {
    ZMCLI_WebExecuteXcpHook execute_xcp;       // null: 503 "xcp_backend_unavailable"
    ZMCLI_WebExecuteModbusHook execute_modbus; // null: 503 "modbus_backend_unavailable"
    // The Modbus value stream's pause between passes; null: it looks again
    // after 10 ms.
    ZMCLI_WebWaitModbusSampleHook wait_modbus_sample;
};
