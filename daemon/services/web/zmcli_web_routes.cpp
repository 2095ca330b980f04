// The route table of the Web API and the dispatch over it: every request
// passes the checks (host, token, origin, media type), then the first row
// whose method and pattern match answers it. A row without its handler yet
// answers 501 (503 while its daemon hook is missing). A handler lives in
// the zmcli_web_routes_<group>.cpp of its resources and is named by a kind
// here.
#include "daemon/services/web/zmcli_web_internal.h"

#include <cstring>

namespace zm::web::detail {

namespace {

enum RouteKind { K_HEALTH, K_CHANNELS, K_SEND, K_HISTORY, K_SSE, K_WS, K_HOOK, K_LATER };
enum HookId {
    H_NONE,
    H_OPEN_CHANNEL,
    H_CLOSE_CHANNEL,
    H_CONFIGURE_CHANNEL,
    H_GET_CHANNEL_STATS,
    H_LIST_TX_TASKS,
    H_ADD_TX_TASK,
    H_REMOVE_TX_TASK,
    H_LIST_ROUTES,
    H_ADD_ROUTE,
    H_REMOVE_ROUTE,
    H_START_LOGGING,
    H_STOP_LOGGING,
    H_GET_LOGGING,
    H_START_REPLAY,
    H_STOP_REPLAY,
    H_GET_REPLAY,
    H_START_GATEWAY,
    H_STOP_GATEWAY,
    H_GET_GATEWAY,
    H_LIST_DEVICES,
    H_EXECUTE_XCP,
    H_EXECUTE_MODBUS,
};

struct Route {
    const char* method;
    const char* pattern;
    const char* operation_id;
    RouteKind kind;
    HookId hook;
};

const Route kRoutes[] = {
    {"GET", "/api/v1/info", "web.info", K_LATER, H_NONE},
    {"GET", "/api/v1/health", "web.health", K_HEALTH, H_NONE},
    {"GET", "/api/v1/metrics", "web.metrics", K_LATER, H_NONE},
    {"GET", "/api/v1/capabilities", "web.capabilities", K_LATER, H_NONE},
    {"GET", "/api/v1/openapi.json", "web.openapi", K_LATER, H_NONE},
    {"GET", "/api/v1/operations", "web.operations", K_LATER, H_NONE},
    {"GET", "/api/v1/operations/{operation_id}", "web.operation.get", K_LATER, H_NONE},
    {"GET", "/api/v1/bench", "bench.show", K_LATER, H_NONE},
    {"GET", "/api/v1/devices", "device.list", K_HOOK, H_LIST_DEVICES},
    {"POST", "/api/v1/devices/{selector}/firmware-check", "device.update.check", K_LATER, H_NONE},
    {"GET", "/api/v1/jobs", "job.list", K_LATER, H_NONE},
    {"GET", "/api/v1/jobs/{job_id}", "job.get", K_LATER, H_NONE},
    {"DELETE", "/api/v1/jobs/{job_id}", "job.cancel", K_LATER, H_NONE},
    {"GET", "/api/v1/channels", "channel.list", K_CHANNELS, H_NONE},
    {"POST", "/api/v1/channels", "channel.open", K_HOOK, H_OPEN_CHANNEL},
    {"GET", "/api/v1/channels/{selector}", "channel.info", K_LATER, H_NONE},
    {"GET", "/api/v1/channels/{selector}/stats", "channel.stats", K_HOOK, H_GET_CHANNEL_STATS},
    {"PATCH", "/api/v1/channels/{selector}", "channel.config.set", K_HOOK, H_CONFIGURE_CHANNEL},
    {"DELETE", "/api/v1/channels/{selector}", "channel.close", K_HOOK, H_CLOSE_CHANNEL},
    {"GET", "/api/v1/databases", "database.list", K_LATER, H_NONE},
    {"POST", "/api/v1/databases", "database.load", K_LATER, H_NONE},
    {"GET", "/api/v1/databases/{name}", "database.info", K_LATER, H_NONE},
    {"DELETE", "/api/v1/databases/{name}", "database.unload", K_LATER, H_NONE},
    {"GET", "/api/v1/tx-tasks", "txtask.list", K_HOOK, H_LIST_TX_TASKS},
    {"POST", "/api/v1/tx-tasks", "txtask.add", K_HOOK, H_ADD_TX_TASK},
    {"DELETE", "/api/v1/tx-tasks/{task_id}", "txtask.remove", K_HOOK, H_REMOVE_TX_TASK},
    {"GET", "/api/v1/routes", "route.list", K_HOOK, H_LIST_ROUTES},
    {"POST", "/api/v1/routes", "route.add", K_HOOK, H_ADD_ROUTE},
    {"DELETE", "/api/v1/routes/{route_id}", "route.remove", K_HOOK, H_REMOVE_ROUTE},
    {"POST", "/api/v1/messages", "message.send", K_SEND, H_NONE},
    {"GET", "/api/v1/messages/history", "message.history", K_HISTORY, H_NONE},
    {"GET", "/api/v1/messages/stream", "message.stream", K_SSE, H_NONE},
    {"GET", "/api/v1/messages/ws", "message.websocket", K_WS, H_NONE},
    {"GET", "/api/v1/signals", "signal.list", K_LATER, H_NONE},
    {"POST", "/api/v1/signals/plans", "signal.plan.create", K_LATER, H_NONE},
    {"DELETE", "/api/v1/signals/plans/{plan_id}", "signal.plan.delete", K_LATER, H_NONE},
    {"GET", "/api/v1/signals/latest", "signal.latest", K_LATER, H_NONE},
    {"GET", "/api/v1/signals/history", "signal.history", K_LATER, H_NONE},
    {"GET", "/api/v1/signals/stream", "signal.stream", K_LATER, H_NONE},
    {"GET", "/api/v1/logging", "logging.status", K_HOOK, H_GET_LOGGING},
    {"POST", "/api/v1/logging", "logging.start", K_HOOK, H_START_LOGGING},
    {"DELETE", "/api/v1/logging", "logging.stop", K_HOOK, H_STOP_LOGGING},
    {"GET", "/api/v1/replay", "replay.status", K_HOOK, H_GET_REPLAY},
    {"POST", "/api/v1/replay", "replay.start", K_HOOK, H_START_REPLAY},
    {"DELETE", "/api/v1/replay", "replay.stop", K_HOOK, H_STOP_REPLAY},
    {"GET", "/api/v1/gateway", "gateway.status", K_HOOK, H_GET_GATEWAY},
    {"POST", "/api/v1/gateway", "gateway.start", K_HOOK, H_START_GATEWAY},
    {"DELETE", "/api/v1/gateway", "gateway.stop", K_HOOK, H_STOP_GATEWAY},
    {"GET", "/api/v1/xcp", "xcp.status", K_HOOK, H_EXECUTE_XCP},
    {"POST", "/api/v1/xcp", "xcp.command", K_HOOK, H_EXECUTE_XCP},
    {"POST", "/api/v1/modbus/read", "modbus.read", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/write", "modbus.write", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/file-record/read", "modbus.file-record.read", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/file-record/write", "modbus.file-record.write", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/fifo/read", "modbus.fifo.read", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/status", "modbus.status", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/resources", "modbus.resource.list", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/resources/{resource}", "modbus.resource.show", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/resources/{resource}/read", "modbus.resource.read", K_HOOK, H_EXECUTE_MODBUS},
    {"PUT", "/api/v1/modbus/resources/{resource}", "modbus.resource.write", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/commands", "modbus.command.list", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/commands/{command}", "modbus.command.show", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/commands/{command}/read", "modbus.command.read", K_HOOK, H_EXECUTE_MODBUS},
    {"PUT", "/api/v1/modbus/commands/{command}", "modbus.command.write", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/modbus/polls", "modbus.poll.start", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/polls", "modbus.poll.status", K_HOOK, H_EXECUTE_MODBUS},
    {"DELETE", "/api/v1/modbus/polls/{job}", "modbus.poll.stop", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/values/{job}/latest", "modbus.value.latest", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/values/{job}/history", "modbus.value.history", K_HOOK, H_EXECUTE_MODBUS},
    {"GET", "/api/v1/modbus/values/{job}/stream", "modbus.value.stream", K_HOOK, H_EXECUTE_MODBUS},
    {"POST", "/api/v1/execute", "web.execute", K_LATER, H_NONE},
    {"POST", "/api/v1/commands/version", "version.", K_LATER, H_NONE},
};

bool hook_present(HookId h) {
    const ZMCLI_WebBackend& b = g.backend;
    switch (h) {
    case H_OPEN_CHANNEL: return b.open_channel;
    case H_CLOSE_CHANNEL: return b.close_channel;
    case H_CONFIGURE_CHANNEL: return b.configure_channel;
    case H_GET_CHANNEL_STATS: return b.get_channel_stats;
    case H_LIST_TX_TASKS: return b.list_tx_tasks;
    case H_ADD_TX_TASK: return b.add_tx_task;
    case H_REMOVE_TX_TASK: return b.remove_tx_task;
    case H_LIST_ROUTES: return b.list_routes;
    case H_ADD_ROUTE: return b.add_route;
    case H_REMOVE_ROUTE: return b.remove_route;
    case H_START_LOGGING: return b.start_logging;
    case H_STOP_LOGGING: return b.stop_logging;
    case H_GET_LOGGING: return b.get_logging;
    case H_START_REPLAY: return b.start_replay;
    case H_STOP_REPLAY: return b.stop_replay;
    case H_GET_REPLAY: return b.get_replay;
    case H_START_GATEWAY: return b.start_gateway;
    case H_STOP_GATEWAY: return b.stop_gateway;
    case H_GET_GATEWAY: return b.get_gateway;
    case H_LIST_DEVICES: return b.list_devices;
    case H_EXECUTE_XCP: return b.execute_xcp;
    case H_EXECUTE_MODBUS: return b.execute_modbus;
    default: return false;
    }
}

bool state_changing(const char* m) {
    return std::strcmp(m, "POST") == 0 || std::strcmp(m, "PUT") == 0 || std::strcmp(m, "PATCH") == 0 ||
           std::strcmp(m, "DELETE") == 0;
}

bool has_body_method(const char* m) {
    return std::strcmp(m, "POST") == 0 || std::strcmp(m, "PUT") == 0 || std::strcmp(m, "PATCH") == 0;
}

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
    if (*req.ws_protocol)
        web_list_each(req.ws_protocol, [&](const char* s, std::size_t n) {
            if (n > 12 && std::strncmp(s, "zmcli.token.", 12) == 0)
                ok |= web_secret_equal(s + 12, n - 12, token, tl);
            return true;
        });
    return ok;
}

} // namespace

int route_request(int fd, ZMCLI_WebRequest& req) {
    const bool api = std::strncmp(req.path, "/api/", 5) == 0;
    const bool have_token = g.config.token[0] != '\0';
    // DNS rebinding: without a token the loopback listener is the only
    // guard, so a page of another site must not reach it under its own name.
    if (!have_token && !web_host_allowed(req.host, g.config.listen_host, g.config.port))
        return web_json_error(fd, 403, "host_not_allowed", "Host header does not name this Web server", false);
    if (api && have_token && !authorized(req))
        return web_json_error(fd, 401, "unauthorized", "a valid bearer token is required", false);
    if ((state_changing(req.method) || req.upgrade) && req.has_origin && !web_origin_same(req.origin, req.host))
        return web_json_error(fd, 403, "origin_not_allowed", "cross-origin requests are refused", false);
    if (api && has_body_method(req.method) && !web_content_type_is_json(req.content_type))
        return web_json_error(fd, 415, "unsupported_media_type", "request body must be application/json", false);
    // Every route lies under /api/: a static path skips the table.
    for (const Route& r : kRoutes) {
        if (!api)
            break;
        if (std::strcmp(r.method, req.method) != 0 || !web_route_match(r.pattern, req.path, nullptr, 0))
            continue;
        switch (r.kind) {
        case K_HEALTH: return route_health(fd);
        case K_CHANNELS: return route_channels(fd);
        case K_SEND: return route_send(fd, req);
        case K_HISTORY: return route_history(fd, req);
        case K_SSE: return route_sse(fd, req);
        case K_WS: return route_ws(fd, req);
        case K_HOOK:
            if (!hook_present(r.hook))
                return web_json_error(fd, 503, "backend_unavailable", "daemon backend for this route is unavailable",
                                      true);
            return web_json_error(fd, 501, "not_implemented", "route is not available in this build", false);
        case K_LATER:
            return web_json_error(fd, 501, "not_implemented", "route is not available in this build", false);
        }
    }
    if (api)
        return web_json_error(fd, 404, "route_not_found", "API route does not exist", false);
    if (std::strcmp(req.method, "GET") != 0)
        return web_json_error(fd, 405, "method_not_allowed", "static resources are read-only", false);
    return serve_static(fd, req);
}

} // namespace zm::web::detail
