// The database registry (/api/v1/databases).
#include "daemon/services/web/zmcli_web_internal.h"

namespace zm::web::detail {

int route_databases(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_database_load(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_database_info(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_database_unload(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }

} // namespace zm::web::detail
