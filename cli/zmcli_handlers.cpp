// The handlers linked into this build: one line per operation. Operations
// without a line fail with "<id> is not implemented in this build".
#include "cli/zmcli_dispatch.h"

const ZMCLI_HandlerEntry g_zmcli_handlers[] = {
    {nullptr, nullptr},  // keeps the table non-empty; entries go above this line
};
const std::size_t g_zmcli_handler_count = sizeof g_zmcli_handlers / sizeof g_zmcli_handlers[0];

const ZMCLI_Hooks g_zmcli_hooks = {
    nullptr,  // daemon_main
    nullptr,  // daemon_send_argv
    nullptr,  // daemon_last_ipc_error
    nullptr,  // daemon_quiet_start
    nullptr,  // bench_expand_channels
    nullptr,  // uds_dtc_prevalidate
    nullptr,  // modbus_command
};
