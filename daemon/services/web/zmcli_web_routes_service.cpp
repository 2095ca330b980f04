// Routes about the Web service itself (/api/v1/health, and the rest of the
// table's service rows from info to operations as they land).
#include "daemon/services/web/zmcli_web_internal.h"

#include "engines/broker/zmcli_rx_broker.h"

#include <cstdio>

namespace zm::web::detail {

int route_health(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    uint64_t attached = 0;
    for (int i = 0; i < ZMCLI_RX_ROWS; i++)
        attached += zmcli_rx_broker_is_attached(i) > 0 ? 1 : 0;
    const ZMCLI_WebHistoryStats hs = g.history.stats();
    char body[512];
    const int n = std::snprintf(body, sizeof body,
                                "{\"status\":\"ok\",\"web\":\"running\",\"daemon\":\"running\",\"broker_channels\":%llu,"
                                "\"clients\":%d,\"sse_clients\":%d,\"websocket_clients\":%d,\"history_events\":%llu}",
                                static_cast<unsigned long long>(attached), g.clients.load(), g.sse_clients.load(),
                                g.ws_clients.load(), static_cast<unsigned long long>(hs.count));
    return web_send_response(fd, 200, "application/json; charset=utf-8", body, static_cast<std::size_t>(n), nullptr);
}

int route_info(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_metrics(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_capabilities(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_openapi(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_operations(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_operation_get(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_execute(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }

int register_service_operations(ZMCLI_CommandService*) { return 0; }

} // namespace zm::web::detail
