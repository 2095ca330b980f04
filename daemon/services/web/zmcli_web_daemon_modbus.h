// The daemon's execute-Modbus hook of the Web service, and the pieces of it
// the tests and the route fuzzer run on their own.
#pragma once

#include "daemon/services/modbus/zmcli_modbus_service.h"
#include "daemon/services/web/zmcli_web.h"

#include <cstdint>

// A checked Web request as the Modbus service's typed request; project_dir
// (null or empty: none) names where bench channels are looked up. False
// when an operation or a text does not fit (nothing the route passes).
bool daemon_web_modbus_typed(const ZMCLI_WebModbusRequest* in, const char* project_dir,
                             ZMCLI_ModbusTypedRequest* out);

// Runs a Web request through the Modbus service under the service's and the
// endpoint's locks only: a request that waits on a slow peer (up to its own
// timeout, 600 s at most) stalls no IPC client and no other route. The
// service's document goes out with its status; 0 on success, -1 on failure.
int daemon_web_execute_modbus(void* context, const ZMCLI_WebModbusRequest* request, ZMCLI_WebJsonReply* reply,
                              ZMCLI_WebHookResult* result);

// Waits up to wait_ms for a sample of job above after (the value stream's
// pause between passes): 1 one is there, 0 none came, -1 no such job.
int daemon_web_wait_modbus_sample(void* context, const char* job, uint64_t after, int wait_ms);
