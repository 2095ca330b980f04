// The gateway (/api/v1/gateway).
#include "daemon/services/web/zmcli_web_internal.h"

namespace zm::web::detail {

void gateway_json(std::string* out) { *out = "{\"state\":\"stopped\"}"; }

int route_gateway_status(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_gateway_start(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_gateway_stop(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }

} // namespace zm::web::detail
