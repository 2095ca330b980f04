// The handlers linked into this build: one line per operation, grouped by
// the module that provides them (ZMCLI_WITH_<module> is set when the module
// is part of the build). Operations without a line fail with "<id> is not
// implemented in this build".
#include "cli/zmcli_dispatch.h"

#ifdef ZMCLI_WITH_BUS
#include "bus/zmcli_channel.h"
#include "bus/zmcli_message.h"
#endif
#ifdef ZMCLI_WITH_DAEMON
#include "daemon/zmcli_daemon.h"
#endif
#ifdef ZMCLI_WITH_DB
#include "db/zmcli_dbc.h"
#endif
#ifdef ZMCLI_WITH_TOOLS
#include "tools/zmcli_checksum.h"
#endif

const ZMCLI_HandlerEntry g_zmcli_handlers[] = {
#ifdef ZMCLI_WITH_BUS
    {"channel.enumerate", zmcli_channel_enumerate_command},
    {"channel.info", zmcli_channel_info_command},
    {"channel.status", zmcli_channel_status_command},
    {"channel.close", zmcli_channel_close_command},
    {"message.send", zmcli_message_send},
    {"message.recv", zmcli_message_recv},
#endif
#ifdef ZMCLI_WITH_DAEMON
    {"daemon.start", zmcli_daemon_start_command},
    {"daemon.stop", zmcli_daemon_stop_command},
    {"daemon.restart", zmcli_daemon_restart_command},
    {"daemon.status", zmcli_daemon_status_command},
#endif
#ifdef ZMCLI_WITH_DB
    {"dbc.decode", zmcli_dbc_decode},
    {"dbc.encode", zmcli_dbc_encode},
    {"dbc.message.list", zmcli_dbc_message_list},
    {"dbc.message.show", zmcli_dbc_message_show},
    {"dbc.signal.list", zmcli_dbc_signal_list},
    {"dbc.signal.show", zmcli_dbc_signal_show},
#endif
#ifdef ZMCLI_WITH_TOOLS
    {"checksum", zmcli_checksum},
#endif
    {nullptr, nullptr}, // keeps the table non-empty; entries go above this line
};
const std::size_t g_zmcli_handler_count = sizeof g_zmcli_handlers / sizeof g_zmcli_handlers[0];

const ZMCLI_Hooks g_zmcli_hooks = {
#ifdef ZMCLI_WITH_DAEMON
    zmcli_daemon_main,
    zmcli_daemon_send_argv,
    zmcli_daemon_last_ipc_error,
    zmcli_daemon_quiet_start_hook,
#else
    nullptr, // daemon_main
    nullptr, // daemon_send_argv
    nullptr, // daemon_last_ipc_error
    nullptr, // daemon_quiet_start
#endif
    nullptr, // bench_expand_channels
    nullptr, // uds_dtc_prevalidate
    nullptr, // modbus_command
};
