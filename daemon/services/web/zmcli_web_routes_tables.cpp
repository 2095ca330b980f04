// Transmit task and route tables (/api/v1/tx-tasks, /api/v1/routes).
#include "daemon/services/web/zmcli_web_internal.h"

namespace zm::web::detail {

int route_txtasks(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_txtask_add(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_txtask_remove(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_routes(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_route_add(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_route_remove(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }

} // namespace zm::web::detail
