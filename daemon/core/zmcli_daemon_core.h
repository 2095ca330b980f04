// The daemon's core as the services and the host reach it: open slots and
// their devices, the control arbiter, the receive broker's rows, sending and
// receiving, the tx-task/route/LIN tables, the configuration, and what the
// process shares (the command lock, the stop request, the owner check).
// Files above the core include this header and no other file of the core.
#pragma once

#include "daemon/core/zmcli_control_arbiter.h"
#include "daemon/core/zmcli_daemon_config.h"
#include "daemon/core/zmcli_daemon_control.h"
#include "daemon/core/zmcli_daemon_shared.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "daemon/core/zmcli_daemon_tables.h"
#include "daemon/core/zmcli_daemon_traffic.h"
#include "engines/broker/zmcli_rx_broker.h"
