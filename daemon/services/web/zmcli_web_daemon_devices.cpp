// The daemon's Web hooks for devices.
#include "daemon/services/web/zmcli_web_daemon_internal.h"

void daemon_web_hooks_devices(ZMCLI_WebBackend*) {}
