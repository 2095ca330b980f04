// The daemon's Web hooks for channels.
#include "daemon/services/web/zmcli_web_daemon_internal.h"

void daemon_web_hooks_channels(ZMCLI_WebBackend*) {}
