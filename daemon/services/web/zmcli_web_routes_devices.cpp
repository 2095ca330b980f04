// Devices, firmware-check jobs and the bench (/api/v1/devices, /api/v1/jobs, /api/v1/bench).
#include "daemon/services/web/zmcli_web_internal.h"

namespace zm::web::detail {

int route_devices(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_firmware_check(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_jobs(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_job_get(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_job_cancel(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_bench(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }

void devices_stop() {}

} // namespace zm::web::detail
