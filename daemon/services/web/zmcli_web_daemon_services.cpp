// The daemon's Web hooks for services.
#include "daemon/services/web/zmcli_web_daemon_internal.h"

void daemon_web_hooks_services(ZMCLI_WebBackend*) {}
