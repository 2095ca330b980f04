// The daemon's Web hooks for gateway.
#include "daemon/services/web/zmcli_web_daemon_internal.h"

void daemon_web_hooks_gateway(ZMCLI_WebBackend*) {}
