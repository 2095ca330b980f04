// The daemon's Web hooks for services: XCP and Modbus execution. Neither
// service is reachable from the Web yet, so both hooks stay null and their
// routes answer 503 (retryable) after checking the request.
#include "daemon/services/web/zmcli_web_daemon_internal.h"

void daemon_web_hooks_services(ZMCLI_WebBackend* b) {
    b->services.execute_xcp = nullptr;
    b->services.execute_modbus = nullptr;
}
