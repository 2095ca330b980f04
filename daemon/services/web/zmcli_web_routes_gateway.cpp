// The gateway (/api/v1/gateway) and its status in the SSE control event.
#include "daemon/services/web/zmcli_web_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace zm::web::detail {

namespace {

// Serves the gateway routes. Status, start and stop each call one hook of g.backend.gateway and
// answer with the gateway object inside an ok envelope. gateway_json renders the same object, plus
// a short digest, for the SSE control event. write_gateway is the only writer of that object, so
// the routes and the event share its shape. A missing hook answers a retryable 503; a failing hook
// goes through hook_error_or with a route-specific fallback status and code.
int backend_unavailable(int fd) { return api_error(fd, 503, "backend_unavailable", "daemon backend is unavailable", true); }

// The gateway object: the same in every answer and in the control event.
// Names and addresses come from outside (a client's session name): written
// as JSON strings.
void write_gateway(ZMCLI_JsonWriter* w, const ZMCLI_WebGatewayStatus& s) {
    // Each text field is a fixed char array that may fill its whole capacity with no NUL, so
    // strnlen bounds the copy before it is escaped as a JSON string.
    auto text = [&](const char* key, const char* value, std::size_t capacity) {
        zmcli_json_writer_printf(w, ",\"%s\":", key);
        std::string v(value, strnlen(value, capacity));
        zmcli_json_writer_string(w, v.c_str());
    };
    // Opens the object with state first, because every later key is written with a leading comma.
    zmcli_json_writer_raw(w, s.running ? "{\"state\":\"running\"" : "{\"state\":\"stopped\"");
    text("name", s.name, sizeof s.name);
    text("target", s.target, sizeof s.target);
    text("advertise", s.advertise, sizeof s.advertise);
    text("session_owner", s.session_owner, sizeof s.session_owner);
    text("session_owner_ipv4", s.session_owner_ipv4, sizeof s.session_owner_ipv4);
    // Closes the object; the 64-bit counters are cast to unsigned long long to match %llu.
    zmcli_json_writer_printf(w,
                             ",\"channels\":%d,\"local_to_remote\":%llu,\"remote_to_local\":%llu,\"dropped\":%llu,"
                             "\"errors\":%llu,\"session_claimed\":%s,\"claimed_channels\":%d,"
                             "\"session_expires_in_ms\":%u,\"config_generation\":%llu}",
                             s.channels, static_cast<unsigned long long>(s.local_to_remote),
                             static_cast<unsigned long long>(s.remote_to_local),
                             static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.errors),
                             s.session_claimed ? "true" : "false", s.claimed_channels, s.session_expires_in_ms,
                             static_cast<unsigned long long>(s.config_generation));
}

int send_gateway(int fd, int status, const ZMCLI_WebGatewayStatus& s) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 512, 8192);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"gateway\":");
    write_gateway(&w, s);
    zmcli_json_writer_char(&w, '}');
    const int rc = send_json(fd, status, w);
    zmcli_json_writer_free(&w);
    return rc;
}

} // namespace

// The digest covers state, the five names, channels, the claim flag, claimed channels and config
// generation; the traffic counters and the session expiry are left out, so their changes alone
// leave the digest unchanged.
void gateway_json(std::string* out, std::string* digest) {
    ZMCLI_WebGatewayStatus s{};
    ZMCLI_WebHookResult r{};
    // Without a status hook (or when it fails) the gateway shows as stopped.
    if (!g.backend.gateway.status || g.backend.gateway.status(g.backend.context, &s, &r) != 0)
        s = ZMCLI_WebGatewayStatus{};
    // Each string is printed with %.*s and its strnlen length so unterminated arrays stay in
    // bounds; e.g. running, name "gw", other strings empty, 2 channels, unclaimed, 0 claimed,
    // generation 7 gives "1/gw/////2/0/0/7".
    char d[512];
    std::snprintf(d, sizeof d, "%d/%.*s/%.*s/%.*s/%.*s/%.*s/%d/%d/%d/%llu", s.running ? 1 : 0,
                  static_cast<int>(strnlen(s.name, sizeof s.name)), s.name,
                  static_cast<int>(strnlen(s.target, sizeof s.target)), s.target,
                  static_cast<int>(strnlen(s.advertise, sizeof s.advertise)), s.advertise,
                  static_cast<int>(strnlen(s.session_owner, sizeof s.session_owner)), s.session_owner,
                  static_cast<int>(strnlen(s.session_owner_ipv4, sizeof s.session_owner_ipv4)), s.session_owner_ipv4,
                  s.channels, s.session_claimed ? 1 : 0, s.claimed_channels,
                  static_cast<unsigned long long>(s.config_generation));
    digest->assign(d);
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 512, 8192);
    write_gateway(&w, s);
    out->assign(zmcli_json_writer_data(&w), zmcli_json_writer_length(&w));
    zmcli_json_writer_free(&w);
}

// Unlike gateway_json, a missing or failing hook here is an error answer, not a stopped gateway.
int route_gateway_status(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    if (!g.backend.gateway.status)
        return backend_unavailable(fd);
    ZMCLI_WebGatewayStatus s{};
    ZMCLI_WebHookResult r{};
    if (g.backend.gateway.status(g.backend.context, &s, &r) != 0)
        return hook_error_or(fd, r, 503, "gateway_status_failed", "gateway status is unavailable");
    return send_gateway(fd, 200, s);
}

// The whole body is validated before the hook is checked, so a malformed request gets 400 even
// with no backend.
int route_gateway_start(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    static const char kBad[] = "gateway start requires target and optional advertise/name fields";
    JsonBody body;
    if (!body.parse(req.body))
        return api_error(fd, 400, "invalid_gateway_request", kBad);
    ZMCLI_WebGatewayStart q{};
    // target must come back Ok and be non-empty; absence is refused like any other failure.
    if (body.str("target", q.target, sizeof q.target) != JsonBody::Ok || !q.target[0])
        return api_error(fd, 400, "invalid_gateway_request", kBad, false, "target");
    // advertise and name are optional: only Bad refuses them, and when absent they stay zeroed
    // from q{}.
    if (body.str("advertise", q.advertise, sizeof q.advertise) == JsonBody::Bad)
        return api_error(fd, 400, "invalid_gateway_request", kBad, false, "advertise");
    if (body.str("name", q.name, sizeof q.name) == JsonBody::Bad)
        return api_error(fd, 400, "invalid_gateway_request", kBad, false, "name");
    if (!g.backend.gateway.start)
        return backend_unavailable(fd);
    ZMCLI_WebGatewayStatus s{};
    ZMCLI_WebHookResult r{};
    if (g.backend.gateway.start(g.backend.context, &q, &s, &r) != 0)
        return hook_error_or(fd, r, 500, "gateway_start_failed", "gateway start failed");
    // A successful start answers 201 with the status the hook filled in.
    return send_gateway(fd, 201, s);
}

int route_gateway_stop(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    if (!g.backend.gateway.stop)
        return backend_unavailable(fd);
    ZMCLI_WebGatewayStatus s{};
    ZMCLI_WebHookResult r{};
    if (g.backend.gateway.stop(g.backend.context, &s, &r) != 0)
        return hook_error_or(fd, r, 500, "gateway_stop_failed", "gateway stop failed");
    return send_gateway(fd, 200, s);
}

} // namespace zm::web::detail
