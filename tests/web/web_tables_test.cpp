// The tx-task, route and gateway routes of the Web service over loopback
// with a stand-in backend: what the hooks receive (typed fields, given or
// not), the answers built from what they return (texts from outside through
// the JSON writer, in the REST answer and the SSE control event), 503 when a
// hook is missing, and refusals of malformed bodies that never reach a hook.
#include "daemon/services/web/zmcli_web.h"

#include "daemon/host/zmcli_daemon.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/web/web_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace pf = zm::platform;
using namespace zm::web_test;

namespace {

// Counts every table hook call. SetUp resets it, and MalformedBodiesNeverReachAHook needs it to
// stay at 0.
std::atomic<int> g_table_calls{0};
// The last tx-task and route requests, copied whole, so a test can check every typed field and
// has_* flag after the answer has arrived.
ZMCLI_WebTxTaskAdd g_task{};
ZMCLI_WebRouteAdd g_route{};
// The channel and id from the most recent list or remove hook. List hooks overwrite the channel
// too, so read it right after the call it belongs to.
std::string g_channel;
int g_id = -1;

// What the hooks last received, copied under the lock (the hooks ran on
// client threads).
struct Seen {
    ZMCLI_WebTxTaskAdd task;
    ZMCLI_WebRouteAdd route;
    std::string channel;
    int id;
};
// Defined further down, after the gateway globals. It copies all four values under g_command in
// one step, so they come from the same moment.
Seen seen();

// Fills two records only when the server offers room for two. With less room it reports zero tasks
// and still returns success.
int list_txtasks(void*, const char* channel, ZMCLI_WebTxTask* out, int max, int* count, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_command);
    g_table_calls++;
    g_channel = channel;
    *count = 0;
    if (max < 2)
        return 0;
    out[0] = ZMCLI_WebTxTask{};
    out[0].task_id = 3;
    // Written in hex here; the expected answer shows it in decimal, as 417001744.
    out[0].message_id = 0x18DAF110;
    out[0].flags = 1;
    out[0].cycle_ms = 100;
    out[0].rounds = 65535;
    out[0].delay_ms = 7;
    std::snprintf(out[0].type, sizeof out[0].type, "fixed");
    out[0].length = 2;
    // The answer writes these two bytes as uppercase hex, "0AFF".
    out[0].data[0] = 0x0A;
    out[0].data[1] = 0xFF;
    // A type filling its field without a terminator, and a length beyond
    // the payload: the answer stays within the record.
    out[1] = ZMCLI_WebTxTask{};
    out[1].task_id = 4;
    // Fills the whole type field with 'x' and no NUL. The expected answer holds exactly 16 x's, so
    // the writer stops at the field's end.
    std::memset(out[1].type, 'x', sizeof out[1].type);
    // A length far past the payload. The expected answer shows 128 zero hex digits, so only what
    // the record holds is written.
    out[1].length = 1000;
    *count = 2;
    return 0;
}

// Keeps the request, then chooses the outcome by channel. "busy" fails with a 409 code and
// message, "silent" fails and leaves the result untouched, and any other channel gets task id 5.
int add_txtask(void*, const ZMCLI_WebTxTaskAdd* q, int* task_id, ZMCLI_WebHookResult* r) {
    std::lock_guard<std::mutex> lk(g_command);
    g_table_calls++;
    // Copied before the channel check, so failing calls are visible through seen() as well.
    g_task = *q;
    if (std::strcmp(q->channel, "busy") == 0) {
        hook_error(r, 409, "channel_control_busy", "channel 0 control is busy (owner=remote, phase=active)");
        return -1;
    }
    if (std::strcmp(q->channel, "silent") == 0)
        return -1; // a failure that names nothing
    *task_id = 5;
    return 0;
}

// Stores the decoded channel and id, so the test can check that "10357%2F0" arrives as "10357/0"
// and the path "07" arrives as 7.
int remove_txtask(void*, const char* channel, int task_id, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_command);
    g_table_calls++;
    g_channel = channel;
    g_id = task_id;
    return 0;
}

// Returns one route when there is room for one. The negative target slot and the full-width mask
// test signed and large values in the answer.
int list_routes(void*, const char* channel, ZMCLI_WebRoute* out, int max, int* count, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_command);
    g_table_calls++;
    g_channel = channel;
    *count = 0;
    if (max < 1)
        return 0;
    // Fields in order: route_id, source_slot, target_slot, id_mask, id_value. 0x1FFFFFFF is
    // written as 536870911 and 0x321 as 801.
    out[0] = ZMCLI_WebRoute{0, 1, -1, 0x1FFFFFFF, 0x321};
    *count = 1;
    return 0;
}

// Keeps the whole request so the test can tell a given message_id from an absent one through
// has_message_id. It always answers with route id 2.
int add_route(void*, const ZMCLI_WebRouteAdd* q, int* route_id, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_command);
    g_table_calls++;
    g_route = *q;
    *route_id = 2;
    return 0;
}

// Stores the channel and route id for the DELETE checks, as remove_txtask does.
int remove_route(void*, const char* channel, int route_id, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_command);
    g_table_calls++;
    g_channel = channel;
    g_id = route_id;
    return 0;
}

// A running gateway whose session owner chose a name that needs escaping.
void running(ZMCLI_WebGatewayStatus* s) {
    *s = ZMCLI_WebGatewayStatus{};
    s->running = 1;
    std::snprintf(s->name, sizeof s->name, "bench \"1\"");
    std::snprintf(s->target, sizeof s->target, "198.18.0.2");
    std::snprintf(s->advertise, sizeof s->advertise, "198.18.0.1");
    std::snprintf(s->session_owner, sizeof s->session_owner, "a\\b\n");
    std::snprintf(s->session_owner_ipv4, sizeof s->session_owner_ipv4, "198.18.0.2");
    s->channels = 3;
    // 2^40 = 1099511627776 does not fit in 32 bits, so kRunning shows that the counter is written
    // at full width.
    s->local_to_remote = 1ull << 40;
    s->session_claimed = 1;
    s->claimed_channels = 1;
    s->session_expires_in_ms = 9000;
    s->config_generation = 7;
}

// Counts gateway start and stop calls. gateway_status never adds to it.
std::atomic<int> g_gateway_calls{0};
ZMCLI_WebGatewayStart g_start{};

Seen seen() {
    std::lock_guard<std::mutex> lk(g_command);
    return Seen{g_task, g_route, g_channel, g_id};
}

// Reads the last start request under the same lock gateway_start writes it under.
ZMCLI_WebGatewayStart seen_start() {
    std::lock_guard<std::mutex> lk(g_command);
    return g_start;
}

// Set: every status call moves the traffic counters and the lease
// countdown, as a gateway carrying traffic does.
std::atomic<bool> g_ticking{false};
// Counts status calls while g_ticking is set. The control-event test needs at least 4, which shows
// the stream polled several times.
std::atomic<uint32_t> g_ticks{0};
// When set, status reports the session as released: the one change of state the control event must
// follow.
std::atomic<bool> g_released{false};

// Builds the running status anew on each call. While ticking, call number t adds t to
// local_to_remote, sets remote_to_local to t and takes t off the countdown. For example, the third
// call gives remote_to_local 3 and session_expires_in_ms 8997.
int gateway_status(void*, ZMCLI_WebGatewayStatus* out, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_command);
    running(out);
    if (g_ticking) {
        const uint32_t t = ++g_ticks;
        out->local_to_remote += t;
        out->remote_to_local = t;
        out->session_expires_in_ms -= t;
    }
    if (g_released)
        out->session_claimed = out->claimed_channels = 0;
    return 0;
}
// Counts and keeps the request, then answers with the same status that GET returns, so both
// answers must equal kRunning.
int gateway_start(void*, const ZMCLI_WebGatewayStart* q, ZMCLI_WebGatewayStatus* out, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_command);
    g_gateway_calls++;
    g_start = *q;
    running(out);
    return 0;
}
// Always fails with 409 gateway_not_running after clearing the status it hands back.
int gateway_stop(void*, ZMCLI_WebGatewayStatus* out, ZMCLI_WebHookResult* r) {
    std::lock_guard<std::mutex> lk(g_command);
    g_gateway_calls++;
    *out = ZMCLI_WebGatewayStatus{};
    hook_error(r, 409, "gateway_not_running", "gateway is not running");
    return -1;
}

// Without hooks, the table and gateway hook sets stay as minimal_backend left them;
// MissingHooksAnswerBackendUnavailable relies on that.
ZMCLI_WebBackend backend(bool with_hooks) {
    ZMCLI_WebBackend b = minimal_backend();
    if (with_hooks) {
        // Positional initialisation: the order must match the member order of the hook sets.
        b.tables = {list_txtasks, add_txtask, remove_txtask, list_routes, add_route, remove_route};
        b.gateway = {gateway_status, gateway_start, gateway_stop};
    }
    return b;
}

class WebTables : public WebLoopback {
  protected:
    // The counters are globals shared by every test in this binary, so they are reset before each
    // test.
    void SetUp() override {
        g_table_calls = 0;
        g_gateway_calls = 0;
        WebLoopback::SetUp();
    }
    void start(bool with_hooks = true) { start_with(backend(with_hooks)); }
    // One request: the status, and the body in *body.
    int call(const char* method, const std::string& path, const std::string& payload = "",
             std::string* body = nullptr) {
        // JSON headers go out even with an empty payload, giving Content-Length 0 on GET and
        // DELETE.
        const Answer a = request(method, path, json_headers(payload), payload);
        if (body)
            *body = a.body;
        return a.status;
    }
    // Everything until the server closes, or until text appears.
    static std::string read(int fd, const char* until) { return read_all(fd, 10000, until); }
};

// The exact gateway object for running(). Fields it leaves at zero (remote_to_local, dropped,
// errors) must still appear, the escapes must be exact, and the 2^40 counter must be complete.
const char kRunning[] =
    "{\"state\":\"running\",\"name\":\"bench \\\"1\\\"\",\"target\":\"198.18.0.2\",\"advertise\":\"198.18.0.1\","
    "\"session_owner\":\"a\\\\b\\n\",\"session_owner_ipv4\":\"198.18.0.2\",\"channels\":3,"
    "\"local_to_remote\":1099511627776,\"remote_to_local\":0,\"dropped\":0,\"errors\":0,\"session_claimed\":true,"
    "\"claimed_channels\":1,\"session_expires_in_ms\":9000,\"config_generation\":7}";

// Every table and gateway route must answer 503 backend_unavailable, marked retryable, when its
// hooks are missing.
TEST_F(WebTables, MissingHooksAnswerBackendUnavailable) {
    start(false);
    const struct {
        const char* method;
        const char* path;
        const char* body;
    } cases[] = {
        {"GET", "/api/v1/tx-tasks?channel=0", ""},
        {"POST", "/api/v1/tx-tasks", "{\"channel\":\"0\",\"message_id\":1}"},
        {"DELETE", "/api/v1/tx-tasks/1?channel=0", ""},
        {"GET", "/api/v1/routes?channel=0", ""},
        {"POST", "/api/v1/routes", "{\"source\":\"0\",\"target\":\"1\"}"},
        {"DELETE", "/api/v1/routes/1?channel=0", ""},
        {"GET", "/api/v1/gateway", ""},
        {"POST", "/api/v1/gateway", "{\"target\":\"198.18.0.2\"}"},
        {"DELETE", "/api/v1/gateway", ""},
    };
    for (const auto& c : cases) {
        std::string body;
        EXPECT_EQ(call(c.method, c.path, c.body, &body), 503) << c.method << " " << c.path;
        EXPECT_NE(body.find("\"code\":\"backend_unavailable\""), std::string::npos) << body;
        EXPECT_NE(body.find("\"retryable\":true"), std::string::npos) << body;
    }
    // The control event shows a stopped gateway without its hook.
    const int fd = pf::tcp_connect("127.0.0.1", static_cast<uint16_t>(port), 2000);
    const std::string req = "GET /api/v1/messages/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    pf::send_all(fd, req.data(), req.size());
    // For a stopped gateway config_generation is 0, and it ends the gateway object inside the
    // control event, so reading stops there.
    const std::string seen = read(fd, "\"config_generation\":0}}");
    pf::close_fd(fd);
    EXPECT_NE(seen.find("\"gateway\":{\"state\":\"stopped\",\"name\":\"\""), std::string::npos) << seen;
}

// Checks that body fields reach the hooks as typed values with has_* flags, and that answers are
// built from what the hooks return.
TEST_F(WebTables, HooksGetTypedFieldsAndAnswersAreBuiltFromTheirs) {
    start();
    std::string body;
    // Values sit at their limits: message_id and delay_ms at 2^32-1, rounds at 0, and data in
    // mixed-case hex.
    ASSERT_EQ(call("POST", "/api/v1/tx-tasks",
                   "{\"channel\":\"10357/0\",\"message_id\":4294967295,\"data\":\"0aFF\",\"flags\":9,\"cycle_ms\":3600000,"
                   "\"rounds\":0,\"delay_ms\":4294967295,\"type\":\"incdata\",\"checksum\":\"enhanced\"}",
                   &body),
              201);
    EXPECT_EQ(body, "{\"status\":\"ok\",\"task_id\":5}");
    ZMCLI_WebTxTaskAdd task = seen().task;
    EXPECT_STREQ(task.channel, "10357/0");
    EXPECT_EQ(task.message_id, 0xFFFFFFFFu);
    ASSERT_EQ(task.has_data, 1);
    ASSERT_EQ(task.length, 2u);
    EXPECT_EQ(task.data[0], 0x0A);
    EXPECT_EQ(task.data[1], 0xFF);
    EXPECT_TRUE(task.has_flags && task.flags == 9);
    EXPECT_TRUE(task.has_cycle && task.cycle_ms == 3600000);
    EXPECT_TRUE(task.has_rounds && task.rounds == 0);
    EXPECT_TRUE(task.has_delay && task.delay_ms == 4294967295u);
    EXPECT_STREQ(task.type, "incdata");
    EXPECT_STREQ(task.checksum, "enhanced");

    // Absent fields stay absent (the hook applies the daemon's defaults).
    ASSERT_EQ(call("POST", "/api/v1/tx-tasks", "{\"channel\":\"\",\"message_id\":0,\"data\":\"\"}"), 201);
    task = seen().task;
    EXPECT_STREQ(task.channel, "");
    EXPECT_TRUE(task.has_data && task.length == 0);
    EXPECT_FALSE(task.has_flags || task.has_cycle || task.has_rounds || task.has_delay);
    EXPECT_STREQ(task.type, "");

    // A hook's refusal is answered as it gave it; one that names nothing gets the route's defaults.
    EXPECT_EQ(call("POST", "/api/v1/tx-tasks", "{\"channel\":\"busy\",\"message_id\":1}", &body), 409);
    EXPECT_NE(body.find("\"code\":\"channel_control_busy\",\"message\":\"channel 0 control is busy (owner=remote, "
                        "phase=active)\""),
              std::string::npos)
        << body;
    // "silent" set no status or code, so the route supplies 500 and txtask_add_failed.
    EXPECT_EQ(call("POST", "/api/v1/tx-tasks", "{\"channel\":\"silent\",\"message_id\":1}", &body), 500);
    EXPECT_NE(body.find("\"code\":\"txtask_add_failed\""), std::string::npos) << body;

    // Path and query are decoded before the hook sees them.
    ASSERT_EQ(call("DELETE", "/api/v1/tx-tasks/07?channel=10357%2F0", "", &body), 200);
    EXPECT_EQ(seen().channel, "10357/0");
    EXPECT_EQ(seen().id, 7);
    ASSERT_EQ(call("DELETE", "/api/v1/routes/63?channel=1", "", &body), 200);
    EXPECT_EQ(seen().channel, "1");
    EXPECT_EQ(seen().id, 63);

    // "a%20b" decodes to "a b". The answer lists both records from list_txtasks; the second shows
    // the type cut at its field and 128 zero hex digits for the oversize length.
    ASSERT_EQ(call("GET", "/api/v1/tx-tasks?channel=a%20b", "", &body), 200);
    EXPECT_EQ(seen().channel, "a b");
    EXPECT_EQ(body, "{\"status\":\"ok\",\"tasks\":[{\"task_id\":3,\"message_id\":417001744,\"flags\":1,"
                    "\"cycle_ms\":100,\"rounds\":65535,\"delay_ms\":7,\"type\":\"fixed\",\"data\":\"0AFF\"},"
                    "{\"task_id\":4,\"message_id\":0,\"flags\":0,\"cycle_ms\":0,\"rounds\":0,\"delay_ms\":0,"
                    "\"type\":\"xxxxxxxxxxxxxxxx\",\"data\":\"" +
                        std::string(128, '0') + "\"}],\"count\":2}");

    ASSERT_EQ(call("POST", "/api/v1/routes", "{\"source\":\"10357/0\",\"target\":\"10357/1\"}", &body), 201);
    EXPECT_EQ(body, "{\"status\":\"ok\",\"route_id\":2}");
    ZMCLI_WebRouteAdd route = seen().route;
    EXPECT_STREQ(route.source, "10357/0");
    EXPECT_STREQ(route.target, "10357/1");
    // message_id is missing from the body, so has_message_id stays 0.
    EXPECT_EQ(route.has_message_id, 0);
    // 536870912 is 0x20000000, one above the mask that list_routes reports, and it is still
    // accepted and passed on.
    ASSERT_EQ(call("POST", "/api/v1/routes", "{\"source\":\"0\",\"target\":\"1\",\"message_id\":536870912}"), 201);
    route = seen().route;
    EXPECT_TRUE(route.has_message_id && route.message_id == 0x20000000u);
    ASSERT_EQ(call("GET", "/api/v1/routes?channel=0", "", &body), 200);
    EXPECT_EQ(body, "{\"status\":\"ok\",\"routes\":[{\"route_id\":0,\"source_slot\":1,\"target_slot\":-1,"
                    "\"id_mask\":536870911,\"id_value\":801}],\"count\":1}");
}

// GET and POST must both answer with the hook's gateway object, and the SSE control event must
// carry the same object.
TEST_F(WebTables, GatewayObjectInAnswersAndTheControlEvent) {
    start();
    std::string body;
    ASSERT_EQ(call("GET", "/api/v1/gateway", "", &body), 200);
    EXPECT_EQ(body, std::string("{\"status\":\"ok\",\"gateway\":") + kRunning + "}");
    ASSERT_EQ(call("POST", "/api/v1/gateway", "{\"target\":\"198.18.0.2\",\"name\":\"n\\u0041\"}", &body), 201);
    EXPECT_EQ(body, std::string("{\"status\":\"ok\",\"gateway\":") + kRunning + "}");
    const ZMCLI_WebGatewayStart start_request = seen_start();
    EXPECT_STREQ(start_request.target, "198.18.0.2");
    EXPECT_STREQ(start_request.name, "nA");
    EXPECT_STREQ(start_request.advertise, "");
    EXPECT_EQ(call("DELETE", "/api/v1/gateway", "", &body), 409);
    EXPECT_NE(body.find("\"code\":\"gateway_not_running\""), std::string::npos) << body;

    const int fd = pf::tcp_connect("127.0.0.1", static_cast<uint16_t>(port), 2000);
    const std::string req = "GET /api/v1/messages/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    pf::send_all(fd, req.data(), req.size());
    // kRunning has config_generation 7 as its last field, so reading stops once the control
    // event's gateway object is complete.
    const std::string seen = read(fd, "\"config_generation\":7}}");
    pf::close_fd(fd);
    EXPECT_NE(seen.find(std::string("\"gateway\":") + kRunning + "}"), std::string::npos) << seen;
}

// The control event must be sent once per gateway state. Moving counters and the shrinking lease
// send nothing new; the session release sends exactly one more event.
TEST_F(WebTables, ControlEventFollowsTheGatewayStateNotItsCounters) {
    // Set before start, so the very first status call already ticks.
    g_ticking = true;
    g_released = false;
    start();
    const int fd = pf::tcp_connect("127.0.0.1", static_cast<uint16_t>(port), 2000);
    const std::string req = "GET /api/v1/messages/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    pf::send_all(fd, req.data(), req.size());
    // Unlike read_all, it keeps reading for the whole period even after text arrives. It stops
    // early only when the server closes; timeouts and errors just loop.
    auto read_for = [&](int ms) {
        std::string out;
        char buf[4096];
        const int64_t end = pf::monotonic_ms() + ms;
        while (pf::monotonic_ms() < end) {
            const long n = pf::recv_with_timeout(fd, buf, sizeof buf, 50);
            if (n > 0)
                out.append(buf, static_cast<std::size_t>(n));
            else if (n == 0)
                break;
        }
        return out;
    };
    // Searching again from at+1 moves past the last match, so each event is counted once.
    auto count = [](const std::string& text) {
        int n = 0;
        for (std::size_t at = text.find("event: control"); at != std::string::npos;
             at = text.find("event: control", at + 1))
            n++;
        return n;
    };
    // The stream looks every 200 ms: several looks with moving counters.
    const std::string first = read_for(1500);
    // At one look every 200 ms, 1.5 s gives about 7 calls; requiring 4 leaves room for slow
    // scheduling.
    EXPECT_GE(g_ticks.load(), 4u);
    EXPECT_EQ(count(first), 1) << first;
    g_released = true; // the session gives its channel back: a new state
    const std::string second = read_for(1000);
    pf::close_fd(fd);
    // Cleared so later tests in this binary see a steady gateway.
    g_ticking = false;
    g_released = false;
    EXPECT_EQ(count(second), 1) << second;
    EXPECT_NE(second.find("\"session_claimed\":false"), std::string::npos) << second;
}

// Every malformed body must get 400 with an error status, and no hook may be called.
TEST_F(WebTables, MalformedBodiesNeverReachAHook) {
    start();
    // Nested 5000 levels deep, used both as a whole body and as a field value.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // Holds a raw NUL byte. The size minus 1 drops only the literal's own terminator, so the body
    // keeps the NUL.
    static const char kNulInside[] = "{\"channel\":\"a\0b\",\"message_id\":1}";
    const std::vector<std::string> shared = {
        "", "null", "[]", "1", "\"x\"", "{", "{}", "{\"a\":1", "{\"a\":1}}", deep, "{\"channel\":" + deep + "}",
        std::string(kNulInside, sizeof kNulInside - 1), "{\"channel\":\"a\\u0000b\",\"message_id\":1}",
    };
    // Per-route refusals: missing required fields; numbers with an exponent, a sign, a fraction,
    // more than 64 bits, or given as strings; odd-length or non-hex data, or data longer than 64
    // bytes; wrong value types; and over-long strings.
    const struct {
        const char* path;
        std::vector<std::string> bodies;
    } cases[] = {
        {"/api/v1/tx-tasks",
         {"{\"channel\":\"0\"}", "{\"message_id\":1}", "{\"channel\":\"0\",\"message_id\":1e3}",
          "{\"channel\":\"0\",\"message_id\":18446744073709551616}", "{\"channel\":\"0\",\"message_id\":-0}",
          "{\"channel\":\"0\",\"message_id\":\"1\"}", "{\"channel\":\"0\",\"message_id\":1,\"data\":\"0\"}",
          "{\"channel\":\"0\",\"message_id\":1,\"data\":\"0g\"}",
          "{\"channel\":\"0\",\"message_id\":1,\"data\":\"" + std::string(130, 'A') + "\"}",
          "{\"channel\":\"0\",\"message_id\":1,\"rounds\":true}", "{\"channel\":\"0\",\"message_id\":1,\"type\":null}",
          "{\"channel\":\"0\",\"message_id\":1,\"checksum\":\"" + std::string(16, 'c') + "\"}",
          "{\"channel\":\"" + std::string(128, 's') + "\",\"message_id\":1}"}},
        {"/api/v1/routes",
         {"{\"source\":\"0\"}", "{\"target\":\"0\"}", "{\"source\":1,\"target\":\"0\"}",
          "{\"source\":\"0\",\"target\":\"1\",\"message_id\":-1}",
          "{\"source\":\"0\",\"target\":\"1\",\"message_id\":\"0x1\"}",
          "{\"source\":\"0\",\"target\":\"1\",\"message_id\":1.0}"}},
        {"/api/v1/gateway",
         {"{\"target\":\"\"}", "{\"target\":null}", "{\"target\":\"1.2.3.4\",\"name\":1}",
          "{\"target\":\"" + std::string(64, '1') + "\"}", "{\"target\":\"1.2.3.4\",\"advertise\":{}}"}},
    };
    for (const auto& c : cases) {
        // Each route is tried with the shared bodies first, then with its own.
        std::vector<std::string> bodies = shared;
        bodies.insert(bodies.end(), c.bodies.begin(), c.bodies.end());
        for (const std::string& b : bodies) {
            std::string answer;
            // Only the first 80 characters go into the failure message, which keeps the 10000-byte
            // nested body out of the output.
            EXPECT_EQ(call("POST", c.path, b, &answer), 400) << c.path << " " << b.substr(0, 80);
            EXPECT_NE(answer.find("\"status\":\"error\""), std::string::npos) << answer;
        }
    }
    // Delete paths: ids 0..63 in decimal, a channel query.
    for (const char* path : {"/api/v1/tx-tasks/64?channel=0", "/api/v1/tx-tasks/%2D1?channel=0",
                             "/api/v1/tx-tasks/1",
                             "/api/v1/routes/99999999999999999999999?channel=0", "/api/v1/routes/1%20?channel=0",
                             "/api/v1/routes/0"})
        EXPECT_EQ(call("DELETE", path), 400) << path;
    // Lists need a channel query, and "chan" does not count as one.
    for (const char* path : {"/api/v1/tx-tasks", "/api/v1/routes", "/api/v1/tx-tasks?chan=0"})
        EXPECT_EQ(call("GET", path), 400) << path;
    // Both counts at zero show that every refusal above came before any hook was called.
    EXPECT_EQ(g_table_calls.load(), 0);
    EXPECT_EQ(g_gateway_calls.load(), 0);
}

} // namespace
