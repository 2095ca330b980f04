// The route table of the Web API and the dispatch over it: every request
// passes the checks (host, token, origin, media type), then the first row
// whose method and pattern match answers it with its handler (a row
// without one answers 501). A handler lives in the
// zmcli_web_routes_<group>.cpp of its resources.
#include "daemon/services/web/zmcli_web_internal.h"

#include <cstring>

namespace zm::web::detail {

namespace {

// Each name here matches the group column of the route table. Rows whose group is an empty string
// belong to none of them. The list is exposed through resource_groups.
constexpr const char* kGroups[] = {"operations", "bench",   "devices", "jobs",    "channels",
                                     "databases",  "tx_tasks", "routes",  "messages", "signals",
                                     "logging",    "replay",   "gateway", "xcp",      "modbus"};

// Searched in order.
const Route kRoutes[] = {
    {"GET", "/api/v1/info", "web.info", "", route_info},
    {"GET", "/api/v1/health", "web.health", "", route_health},
    {"GET", "/api/v1/metrics", "web.metrics", "", route_metrics},
    {"GET", "/api/v1/capabilities", "web.capabilities", "", route_capabilities},
    {"GET", "/api/v1/openapi.json", "web.openapi", "", route_openapi},
    {"GET", "/api/v1/operations", "web.operations", "operations", route_operations},
    {"GET", "/api/v1/operations/{operation_id}", "web.operation.get", "operations", route_operation_get},
    {"GET", "/api/v1/bench", "bench.show", "bench", route_bench},
    {"GET", "/api/v1/devices", "device.list", "devices", route_devices},
    {"POST", "/api/v1/devices/{selector}/firmware-check", "device.update.check", "devices", route_firmware_check},
    {"GET", "/api/v1/jobs", "job.list", "jobs", route_jobs},
    {"GET", "/api/v1/jobs/{job_id}", "job.get", "jobs", route_job_get},
    {"DELETE", "/api/v1/jobs/{job_id}", "job.cancel", "jobs", route_job_cancel},
    {"GET", "/api/v1/channels", "channel.list", "channels", route_channels},
    {"POST", "/api/v1/channels", "channel.open", "channels", route_channel_open},
    {"GET", "/api/v1/channels/{selector}", "channel.info", "channels", route_channel_info},
    {"GET", "/api/v1/channels/{selector}/stats", "channel.stats", "channels", route_channel_stats},
    {"PATCH", "/api/v1/channels/{selector}", "channel.config.set", "channels", route_channel_configure},
    {"DELETE", "/api/v1/channels/{selector}", "channel.close", "channels", route_channel_close},
    {"GET", "/api/v1/databases", "database.list", "databases", route_databases},
    {"POST", "/api/v1/databases", "database.load", "databases", route_database_load},
    {"GET", "/api/v1/databases/{name}", "database.info", "databases", route_database_info},
    {"DELETE", "/api/v1/databases/{name}", "database.unload", "databases", route_database_unload},
    {"GET", "/api/v1/tx-tasks", "txtask.list", "tx_tasks", route_txtasks},
    {"POST", "/api/v1/tx-tasks", "txtask.add", "tx_tasks", route_txtask_add},
    {"DELETE", "/api/v1/tx-tasks/{task_id}", "txtask.remove", "tx_tasks", route_txtask_remove},
    {"GET", "/api/v1/routes", "route.list", "routes", route_routes},
    {"POST", "/api/v1/routes", "route.add", "routes", route_route_add},
    {"DELETE", "/api/v1/routes/{route_id}", "route.remove", "routes", route_route_remove},
    {"POST", "/api/v1/messages", "message.send", "messages", route_send},
    {"GET", "/api/v1/messages/history", "message.history", "messages", route_history},
    {"GET", "/api/v1/messages/stream", "message.stream", "messages", route_sse},
    {"GET", "/api/v1/messages/ws", "message.websocket", "messages", route_ws},
    {"GET", "/api/v1/signals", "signal.list", "signals", route_signals},
    {"POST", "/api/v1/signals/plans", "signal.plan.create", "signals", route_signal_plan_create},
    {"DELETE", "/api/v1/signals/plans/{plan_id}", "signal.plan.delete", "signals", route_signal_plan_delete},
    {"GET", "/api/v1/signals/latest", "signal.latest", "signals", route_signal_latest},
    {"GET", "/api/v1/signals/history", "signal.history", "signals", route_signal_history},
    {"GET", "/api/v1/signals/stream", "signal.stream", "signals", route_signal_stream},
    {"GET", "/api/v1/logging", "logging.status", "logging", route_logging_status},
    {"POST", "/api/v1/logging", "logging.start", "logging", route_logging_start},
    {"DELETE", "/api/v1/logging", "logging.stop", "logging", route_logging_stop},
    {"GET", "/api/v1/replay", "replay.status", "replay", route_replay_status},
    {"POST", "/api/v1/replay", "replay.start", "replay", route_replay_start},
    {"DELETE", "/api/v1/replay", "replay.stop", "replay", route_replay_stop},
    {"GET", "/api/v1/gateway", "gateway.status", "gateway", route_gateway_status},
    {"POST", "/api/v1/gateway", "gateway.start", "gateway", route_gateway_start},
    {"DELETE", "/api/v1/gateway", "gateway.stop", "gateway", route_gateway_stop},
    {"GET", "/api/v1/xcp", "xcp.status", "xcp", route_xcp},
    {"POST", "/api/v1/xcp", "xcp.command", "xcp", route_xcp},
    {"POST", "/api/v1/modbus/read", "modbus.read", "modbus", route_modbus},
    {"POST", "/api/v1/modbus/write", "modbus.write", "modbus", route_modbus},
    {"POST", "/api/v1/modbus/file-record/read", "modbus.file-record.read", "modbus", route_modbus},
    {"POST", "/api/v1/modbus/file-record/write", "modbus.file-record.write", "modbus", route_modbus},
    {"POST", "/api/v1/modbus/fifo/read", "modbus.fifo.read", "modbus", route_modbus},
    {"POST", "/api/v1/modbus/status", "modbus.status", "modbus", route_modbus},
    {"GET", "/api/v1/modbus/resources", "modbus.resource.list", "modbus", route_modbus},
    {"GET", "/api/v1/modbus/resources/{resource}", "modbus.resource.show", "modbus", route_modbus},
    {"POST", "/api/v1/modbus/resources/{resource}/read", "modbus.resource.read", "modbus", route_modbus},
    {"PUT", "/api/v1/modbus/resources/{resource}", "modbus.resource.write", "modbus", route_modbus},
    {"GET", "/api/v1/modbus/commands", "modbus.command.list", "modbus", route_modbus},
    {"GET", "/api/v1/modbus/commands/{command}", "modbus.command.show", "modbus", route_modbus},
    {"POST", "/api/v1/modbus/commands/{command}/read", "modbus.command.read", "modbus", route_modbus},
    {"PUT", "/api/v1/modbus/commands/{command}", "modbus.command.write", "modbus", route_modbus},
    {"POST", "/api/v1/modbus/polls", "modbus.poll.start", "modbus", route_modbus},
    {"GET", "/api/v1/modbus/polls", "modbus.poll.status", "modbus", route_modbus},
    {"DELETE", "/api/v1/modbus/polls/{job}", "modbus.poll.stop", "modbus", route_modbus},
    {"GET", "/api/v1/modbus/values/{job}/latest", "modbus.value.latest", "modbus", route_modbus},
    {"GET", "/api/v1/modbus/values/{job}/history", "modbus.value.history", "modbus", route_modbus},
    {"GET", "/api/v1/modbus/values/{job}/stream", "modbus.value.stream", "modbus", route_modbus_stream},
    {"POST", "/api/v1/execute", "web.execute", "", route_execute},
    {"POST", "/api/v1/commands/version", "version", "", route_execute},
};

// These methods make route_request check the Origin header. GET and any other method skip that
// check unless the request is an upgrade.
bool state_changing(const char* m) {
    return std::strcmp(m, "POST") == 0 || std::strcmp(m, "PUT") == 0 || std::strcmp(m, "PATCH") == 0 ||
           std::strcmp(m, "DELETE") == 0;
}

// DELETE is not listed, so a DELETE needs no JSON Content-Type. The three methods listed must
// carry application/json on API paths or get 415.
bool has_body_method(const char* m) {
    return std::strcmp(m, "POST") == 0 || std::strcmp(m, "PUT") == 0 || std::strcmp(m, "PATCH") == 0;
}

// Called only when a token is configured. The Bearer prefix must match exactly and
// case-sensitively, "Bearer " with one space, or that path is skipped.
bool authorized(const ZMCLI_WebRequest& req) {
    const char* token = g.config.token;
    const std::size_t tl = std::strlen(token);
    if (std::strncmp(req.authorization, "Bearer ", 7) == 0) {
        const char* given = req.authorization + 7;
        if (web_secret_equal(given, std::strlen(given), token, tl))
            return true;
    }
    // Browsers cannot set headers on WebSocket requests: the token may come
    // as one exact subprotocol element.
    // Every element is compared, so the time taken does not say which matched.
    bool ok = false;
    // Each subprotocol element needs the zmcli.token. prefix and at least one character after it,
    // since n > 12 is required. For the header "json, zmcli.token.abc" with token abc, only the
    // second element matches.
    if (*req.ws_protocol)
        web_list_each(req.ws_protocol, [&](const char* s, std::size_t n) {
            if (n > 12 && std::strncmp(s, "zmcli.token.", 12) == 0)
                ok |= web_secret_equal(s + 12, n - 12, token, tl);
            return true;
        });
    return ok;
}

} // namespace

// Hands out the table and its row count together.
const Route* route_table(std::size_t* count) {
    *count = sizeof kRoutes / sizeof kRoutes[0];
    return kRoutes;
}

// Hands out the group names and their count together.
const char* const* resource_groups(std::size_t* count) {
    *count = sizeof kGroups / sizeof kGroups[0];
    return kGroups;
}

// The checks run in a fixed order and the first failure answers: host when no token is set, then
// token on API paths, then origin, then media type. Static paths pass the host and origin checks
// but never the token check. A cross-origin POST with a bad token therefore gets 401, not 403.
int route_request(int fd, ZMCLI_WebRequest& req) {
    // The prefix includes the trailing slash, so "/api" alone is treated as a static path.
    const bool api = std::strncmp(req.path, "/api/", 5) == 0;
    const bool have_token = g.config.token[0] != '\0';
    // DNS rebinding: without a token the loopback listener is the only
    // guard, so a page of another site must not reach it under its own name.
    if (!have_token && !web_host_allowed(req.host, g.config.listen_host, g.config.port))
        return web_json_error(fd, 403, "host_not_allowed", "Host header does not name this Web server", false);
    if (api && have_token && !authorized(req))
        return web_json_error(fd, 401, "unauthorized", "a valid bearer token is required", false);
    // The origin check applies only when an Origin header is present. Requests without one pass
    // this step.
    if ((state_changing(req.method) || req.upgrade) && req.has_origin && !web_origin_same(req.origin, req.host))
        return web_json_error(fd, 403, "origin_not_allowed", "cross-origin requests are refused", false);
    if (api && has_body_method(req.method) && !web_content_type_is_json(req.content_type))
        return web_json_error(fd, 415, "unsupported_media_type", "request body must be application/json", false);
    // Every route lies under /api/: a static path skips the table.
    for (const Route& r : kRoutes) {
        // A non-API path leaves the loop at once, without testing any row.
        if (!api)
            break;
        // Rows are tried in table order, and the first row matching both method and pattern wins.
        // A path that matches only under other methods falls through to 404. For example, PUT
        // /api/v1/jobs gets 404 route_not_found, not 405.
        if (std::strcmp(r.method, req.method) != 0 || !web_route_match(r.pattern, req.path, nullptr, 0))
            continue;
        if (!r.handler)
            return web_json_error(fd, 501, "not_implemented", "route is not available in this build", false);
        // The first match passed no output buffer and only tested the path. This second call runs
        // the same match with rc.param as its output.
        RouteContext rc{};
        rc.operation_id = r.operation_id;
        web_route_match(r.pattern, req.path, rc.param, sizeof rc.param);
        return r.handler(fd, req, rc);
    }
    // An API path that no row matched by both method and pattern.
    if (api)
        return web_json_error(fd, 404, "route_not_found", "API route does not exist", false);
    // Static resources answer only GET; any other method gets 405 before serve_static is reached.
    if (std::strcmp(req.method, "GET") != 0)
        return web_json_error(fd, 405, "method_not_allowed", "static resources are read-only", false);
    return serve_static(fd, req);
}

} // namespace zm::web::detail
