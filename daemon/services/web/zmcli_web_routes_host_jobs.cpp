// Logging and replay jobs (/api/v1/logging, /api/v1/replay), with their paths confined to the daemon's start directory.
#include "daemon/services/web/zmcli_web_internal.h"

namespace zm::web::detail {

int route_logging_status(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_logging_start(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_logging_stop(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_replay_status(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_replay_start(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_replay_stop(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }

} // namespace zm::web::detail
