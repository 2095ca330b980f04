// XCP and Modbus routes: the request checks, then the service that executes them.
#include "daemon/services/web/zmcli_web_internal.h"

namespace zm::web::detail {

int route_xcp(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_modbus(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }

} // namespace zm::web::detail
