// The daemon's Web hooks for tables.
#include "daemon/services/web/zmcli_web_daemon_internal.h"

void daemon_web_hooks_tables(ZMCLI_WebBackend*) {}
