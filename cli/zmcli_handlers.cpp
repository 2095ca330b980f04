// The program's handler table: one line per operation, grouped by the module
// that provides it, and the callbacks the program registers in the floors
// below it at start. Operations without a line fail with "<id> is not
// implemented in this build".
#include "cli/zmcli_dispatch.h"

#include "base/zmcli_daemon_link.h"

#include "commands/bus/zmcli_autoset.h"
#include "commands/bus/zmcli_channel.h"
#include "commands/bus/zmcli_message.h"
#include "commands/bus/zmcli_device.h"
#include "commands/bus/zmcli_route.h"
#include "commands/bus/zmcli_selector.h"
#include "commands/bus/zmcli_txtask.h"
#include "daemon/host/zmcli_daemon.h"
#include "daemon/host/zmcli_gateway_commands.h"
#include "commands/diag/zmcli_isotp.h"
#include "commands/diag/zmcli_uds.h"
#include "commands/db/zmcli_database.h"
#include "commands/db/zmcli_dbc.h"
#include "commands/db/zmcli_a2l_commands.h"
#include "commands/db/zmcli_ldf_commands.h"
#include "commands/tools/zmcli_checksum.h"
#include "commands/tools/zmcli_firmware.h"
#include "commands/tools/zmcli_ai.h"
#include "commands/tools/zmcli_doctor.h"
#include "commands/tools/zmcli_update.h"
#include "commands/bench/zmcli_bench.h"
#include "commands/modbus/zmcli_modbus.h"

namespace {
// Modbus profiles come from the database registry, in the daemon too.
const bool g_modbus_registry_wired =
    (zmcli_modbus_set_database_registry(zmcli_database_resolve, zmcli_database_resource_list), true);
} // namespace
#include "commands/logging/zmcli_convert.h"
#include "commands/logging/zmcli_logging.h"
#include "commands/logging/zmcli_replay.h"



namespace {
// --database names resolve through the registry in every process of this
// program, the daemon (zmcli __daemon__) included: wired before main runs.
const bool g_database_resolvers_wired = (zmcli_database_install_resolvers(), true);
} // namespace

const ZMCLI_HandlerEntry g_zmcli_handlers[] = {
    {"channel.enumerate", zmcli_channel_enumerate_command},
    {"channel.info", zmcli_channel_info_command},
    {"channel.autoset", zmcli_channel_autoset_command},
    // Standalone, channel.status only sends the user to the daemon that serves it.
    {"channel.status", zmcli_channel_status_command},
    {"channel.close", zmcli_channel_close_command},
    {"message.send", zmcli_message_send},
    {"message.recv", zmcli_message_recv},
    {"txtask.add", zmcli_txtask_add},
    {"txtask.remove", zmcli_txtask_remove},
    {"txtask.list", zmcli_txtask_list},
    {"route.add", zmcli_route_add},
    {"route.remove", zmcli_route_remove},
    {"route.list", zmcli_route_list},
    {"device.reset", zmcli_device_reset},
    {"daemon.start", zmcli_daemon_start_command},
    {"daemon.stop", zmcli_daemon_stop_command},
    {"daemon.restart", zmcli_daemon_restart_command},
    {"daemon.status", zmcli_daemon_status_command},
    {"isotp.send", zmcli_isotp_send},
    {"isotp.recv", zmcli_isotp_recv},
    {"isotp.ecu-sim", zmcli_isotp_ecu_sim},
    {"uds.request", zmcli_uds_request},
    {"uds.discover", zmcli_uds_discover},
    {"uds.load", zmcli_uds_load},
    {"uds.save", zmcli_uds_save},
    {"uds.list", zmcli_uds_list},
    {"uds.dtc", zmcli_uds_dtc},
    {"uds.present.send", zmcli_uds_present},
    {"uds.unlock", zmcli_uds_unlock},
    {"uds.download", zmcli_uds_download},
    {"database.load", zmcli_database_load_command},
    {"database.unload", zmcli_database_unload},
    {"database.list", zmcli_database_list},
    {"database.info", zmcli_database_info},
    {"database.validate", zmcli_database_validate},
    {"dbc.load", zmcli_dbc_load},
    {"ldf.load", zmcli_ldf_load},
    {"dbc.decode", zmcli_dbc_decode},
    {"dbc.encode", zmcli_dbc_encode},
    {"dbc.message.list", zmcli_dbc_message_list},
    {"dbc.message.show", zmcli_dbc_message_show},
    {"dbc.signal.list", zmcli_dbc_signal_list},
    {"dbc.signal.show", zmcli_dbc_signal_show},
    {"ldf.info", zmcli_ldf_info},
    {"ldf.node.list", zmcli_ldf_node_list},
    {"ldf.node.show", zmcli_ldf_node_show},
    {"ldf.frame.list", zmcli_ldf_frame_list},
    {"ldf.frame.show", zmcli_ldf_frame_show},
    {"ldf.signal.list", zmcli_ldf_signal_list},
    {"ldf.signal.show", zmcli_ldf_signal_show},
    {"ldf.schedule.list", zmcli_ldf_schedule_list},
    {"ldf.schedule.show", zmcli_ldf_schedule_show},
    {"ldf.schedule.activate", zmcli_ldf_schedule_activate},
    {"ldf.schedule.deactivate", zmcli_ldf_schedule_deactivate},
    {"a2l.load", zmcli_a2l_load},
    {"a2l.info", zmcli_a2l_info},
    {"a2l.measurement.list", zmcli_a2l_measurement_list},
    {"a2l.measurement.show", zmcli_a2l_measurement_show},
    {"a2l.characteristic.list", zmcli_a2l_characteristic_list},
    {"a2l.characteristic.show", zmcli_a2l_characteristic_show},
    {"checksum", zmcli_checksum},
    {"device.update", zmcli_device_update},
    {"update", zmcli_update},
    {"doctor", zmcli_doctor},
    {"ai.setup", zmcli_ai_setup},
    {"ai.status", zmcli_ai_status},
    {"logging.start", zmcli_logging_start},
    {"logging.stop", zmcli_logging_stop},
    {"logging.status", zmcli_logging_status},
    {"replay.start", zmcli_replay_file},
    {"replay.status", zmcli_replay_status},
    {"offline.logging.start", zmcli_storage_record_start},
    {"offline.logging.stop", zmcli_storage_record_stop},
    {"offline.logging.status", zmcli_logging_status},
    {"offline.replay.start", zmcli_storage_replay_start},
    {"offline.replay.stop", zmcli_storage_replay_stop},
    {"offline.replay.status", zmcli_replay_status},
    {"offline.config.save", zmcli_storage_save},
    {"offline.config.load", zmcli_storage_load},
    {"offline.config.clear", zmcli_storage_clear},
    {"convert", zmcli_convert},
    {"gateway.start", zmcli_gateway_start},
    {"gateway.stop", zmcli_gateway_stop},
    {"gateway.status", zmcli_gateway_status},
    {"bench.init", zmcli_bench_init},
    {"bench.show", zmcli_bench_show},
    {"bench.validate", zmcli_bench_validate},
    {"bench.import", zmcli_bench_import},
    {nullptr, nullptr}, // keeps the table non-empty; entries go above this line
};
const std::size_t g_zmcli_handler_count = sizeof g_zmcli_handlers / sizeof g_zmcli_handlers[0];

// What the daemon of this build answers itself. Without a line (and without
// a handler above) an operation is "not implemented in this build" rather
// than "start daemon first"; add the line when the daemon side lands.
const char* const g_zmcli_daemon_operations[] = {
    "channel.open",
    "channel.close",
    "channel.claim",
    "channel.release",
    "message.send",
    "message.recv",
    "isotp.send",
    "isotp.recv",
    "isotp.ecu-sim",
    "txtask.add",
    "txtask.list",
    "txtask.remove",
    "route.add",
    "route.list",
    "route.remove",
    "lin.response.get",
    "lin.response.set",
    "lin.response.list",
    "lin.response.remove",
    "lin.response.clear",
    "lin.schedule.list",
    "lin.schedule.show",
    "lin.schedule.add",
    "lin.schedule.remove",
    "lin.schedule.clear",
    "lin.schedule.activate",
    "lin.schedule.deactivate",
    "logging.start",
    "logging.stop",
    "logging.status",
    "replay.start",
    "replay.stop",
    "replay.status",
    "channel.info",
    "channel.status",
    "channel.recover",
    "channel.auto-recover.on",
    "channel.auto-recover.off",
    "channel.auto-recover.status",
    "channel.reset-defaults",
    "channel.power.status",
    "channel.power.on",
    "channel.power.off",
    "channel.power.cycle",
    "can.config.get",
    "can.config.set",
    "lin.config.get",
    "lin.config.set",
    "web.start",
    "web.stop",
    "web.status",
    "socketcand.start",
    "socketcand.stop",
    "socketcand.status",
    "modbus.poll.start",
    "modbus.poll.stop",
    "modbus.poll.status",
    "modbus.value.latest",
    "modbus.value.history",
    "uds.config.get",
    "uds.config.set",
    "uds.request",
    "uds.unlock",
    "uds.present.send",
    "uds.present.start",
    "uds.present.stop",
    "uds.present.status",
    "uds.dtc.active",
    "uds.dtc.count",
    "uds.dtc.supported",
    "uds.dtc.snapshot-id",
    "uds.dtc.snapshot",
    "uds.dtc.extended",
    "uds.dtc.clear",
    "xcp.config.get",
    "xcp.config.set",
    "xcp.connect",
    "xcp.disconnect",
    "xcp.status",
    "xcp.unlock",
    "xcp.memory.read",
    "xcp.memory.write",
    "xcp.memory.checksum",
    "xcp.measurement.read",
    "xcp.characteristic.read",
    "xcp.characteristic.write",
    "xcp.daq.create",
    "xcp.daq.start",
    "xcp.daq.receive",
    "xcp.daq.stop",
    "xcp.daq.status",
    "xcp.daq.delete",
    "xcp.daq.event-channel",
    nullptr, // keeps the table non-empty
};
const std::size_t g_zmcli_daemon_operation_count =
    sizeof g_zmcli_daemon_operations / sizeof g_zmcli_daemon_operations[0] - 1;

const ZMCLI_Hooks g_zmcli_hooks = {
    zmcli_daemon_main,                    // daemon_main
    zmcli_daemon_send_argv,               // daemon_send_argv
    zmcli_daemon_last_ipc_error,          // daemon_last_ipc_error
    zmcli_daemon_quiet_start_hook,        // daemon_quiet_start
    zmcli_bench_expand_channel_arguments, // bench_expand_channels
    zmcli_uds_dtc_validate,               // uds_dtc_prevalidate
    zmcli_modbus_command,                 // modbus_command
    zmcli_daemon_send_argv_streamed,      // daemon_send_streamed
};

// The commands reach this user's daemon through the one link the program
// registers: a standalone open names the daemon that holds its device;
// device reset, channel autoset and uds discover refuse while a daemon
// answers; the ldf schedule commands send their words through it.
namespace {
const bool g_daemon_link_set = (zmcli_set_daemon_link({zmcli_daemon_running_pid, zmcli_daemon_is_running,
                                                        zmcli_daemon_send_argv, zmcli_daemon_last_ipc_error}),
                                true);
}
