// The daemon's Web hooks for host jobs.
#include "daemon/services/web/zmcli_web_daemon_internal.h"

void daemon_web_hooks_host_jobs(ZMCLI_WebBackend*) {}
