// The Web service in-process over loopback: request limits and refusals,
// the token and request checks, client threads kept between connections,
// static files byte for byte, and `web stop` while streams run and a hook
// waits for the command lock (run by the ASan and TSan passes).
#include "daemon/services/web/zmcli_web.h"

#include "daemon/host/zmcli_daemon.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "daemon/services/web/zmcli_web_http.h"
#include "tests/web/web_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pf = zm::platform;
using namespace zm::web_test;

namespace {

std::atomic<int> g_hook_calls{0};

int list_channels(void*, ZMCLI_WebChannelInfo* out, int max, int* count, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_command);
    g_hook_calls++;
    return list_one_channel(out, max, count);
}

int resolve_channel(void*, const char* selector, int* slot, ZMCLI_WebHookResult* r) {
    std::lock_guard<std::mutex> lk(g_command);
    if (std::strcmp(selector, "0") == 0) {
        *slot = 0;
        return 0;
    }
    r->status = 404;
    return -1;
}

int send_message(void*, const ZMCLI_WebSendRequest*, ZMCLI_WebSendResult* out, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_command);
    out->sent = 1;
    return 0;
}

ZMCLI_WebBackend backend() {
    ZMCLI_WebBackend b = minimal_backend();
    b.list_channels = list_channels;
    b.resolve_channel = resolve_channel;
    b.send_message = send_message;
    return b;
}

// An owner check that refuses everyone, counting its calls.
std::atomic<int> g_peer_calls{0};
bool refuse_peer(int, unsigned* uid) {
    g_peer_calls++;
    *uid = 4242;
    return false;
}

class WebServer : public WebLoopback {
  protected:
    void SetUp() override {
        WebLoopback::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(zmcli_rx_broker_attach(0, nullptr, nullptr, 4096), 0);
        cfg.request_timeout_ms = 600;
    }
    void start() { start_with(backend()); }
    // One request, the whole answer.
    std::string exchange(const std::string& request) const { return zm::web_test::exchange(port, request); }
};

TEST_F(WebServer, StartRefusals) {
    const ZMCLI_WebBackend full = backend();
    ZMCLI_WebBackend partial = full;
    partial.send_message = nullptr;
    char err[256];
    EXPECT_EQ(zmcli_web_start(&cfg, &partial, err, sizeof err), -1);
    EXPECT_STREQ(err, "Web backend is incomplete");
    ZMCLI_WebConfig c = cfg;
    std::snprintf(c.listen_host, sizeof c.listen_host, "0.0.0.0");
    EXPECT_EQ(zmcli_web_start(&c, &full, err, sizeof err), -1);
    EXPECT_STREQ(err, "non-loopback listen requires --token");
    std::snprintf(c.token, sizeof c.token, "tok");
    EXPECT_EQ(zmcli_web_start(&c, &full, err, sizeof err), -1);
    EXPECT_STREQ(err, "non-loopback plain HTTP requires --allow-insecure-http");
    c = cfg;
    std::snprintf(c.token, sizeof c.token, "bad token");
    EXPECT_EQ(zmcli_web_start(&c, &full, err, sizeof err), -1);
    struct {
        const char* host;
        const char* token;
        const char* error;
    } const listeners[] = {
        {"localhost", "", "listen address must be an IPv4 literal"},
        {"::1", "", "IPv6 listen addresses are not supported; use an IPv4 literal such as 127.0.0.1"},
        {"[::1]", "", "IPv6 listen addresses are not supported; use an IPv4 literal such as 127.0.0.1"},
        {"[::1]", "tok", "IPv6 listen addresses are not supported; use an IPv4 literal such as 127.0.0.1"},
        {"127.0.0.2", "",
         "a listener without --token must use 127.0.0.1 (its clients are checked to run as the daemon's user)"},
    };
    for (const auto& l : listeners) {
        c = cfg;
        std::snprintf(c.listen_host, sizeof c.listen_host, "%s", l.host);
        std::snprintf(c.token, sizeof c.token, "%s", l.token);
        EXPECT_EQ(zmcli_web_start(&c, &full, err, sizeof err), -1) << l.host;
        EXPECT_STREQ(err, l.error) << l.host;
    }
    // No token and no owner check: nothing would guard the listener.
    ZMCLI_WebBackend unguarded = full;
    unguarded.peer_allowed = nullptr;
    EXPECT_EQ(zmcli_web_start(&cfg, &unguarded, err, sizeof err), -1);
    EXPECT_STREQ(err, "Web backend is incomplete");
    c = cfg;
    std::memset(c.token, 't', sizeof c.token);
    EXPECT_EQ(zmcli_web_start(&c, &full, err, sizeof err), -1);
    EXPECT_STREQ(err, "Web token is too long (at most 159 characters)");
    // A refused start leaves no address behind.
    ZMCLI_WebStatus st;
    zmcli_web_status(&st);
    EXPECT_STREQ(st.listen_host, "");
    EXPECT_EQ(st.port, 0);
    start();
    EXPECT_EQ(zmcli_web_start(&cfg, &full, err, sizeof err), -1);
    EXPECT_STREQ(err, "Web server is already running");
    ZMCLI_WebStatus s;
    zmcli_web_status(&s);
    EXPECT_EQ(s.running, 1);
    zmcli_web_shutdown();
    zmcli_web_status(&s);
    EXPECT_EQ(s.running, 0);
}

TEST_F(WebServer, LimitsAndRefusals) {
    start();
    const std::string h = host();
    struct {
        const char* name;
        std::string request;
        int status;
        const char* code;
    } const cases[] = {
        {"health", "GET /api/v1/health HTTP/1.1\r\n" + h + "\r\n", 200, "\"web\":\"running\""},
        {"malformed", "GET /\r\n\r\n", 400, "malformed_http_request"},
        {"unknown api", "GET /api/v1/nothing HTTP/1.1\r\n" + h + "\r\n", 404, "route_not_found"},
        {"api other method", "DELETE /api/v1/health HTTP/1.1\r\n" + h + "\r\n", 404, "route_not_found"},
        {"static write", "POST /index.html HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", 405, "method_not_allowed"},
        {"no web root", "GET / HTTP/1.1\r\n" + h + "\r\n", 404, "web_root_unavailable"},
        {"foreign host", "GET /api/v1/health HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n", 403,
         "host_not_allowed"},
        {"no host", "GET /api/v1/health HTTP/1.0\r\n\r\n", 403, "host_not_allowed"},
        {"cross-origin post",
         "POST /api/v1/messages HTTP/1.1\r\n" + h +
             "Origin: http://evil.example\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
         403, "origin_not_allowed"},
        {"cross-origin upgrade",
         "GET /api/v1/messages/ws HTTP/1.1\r\n" + h +
             "Origin: http://evil.example\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a\r\n"
             "Sec-WebSocket-Protocol: zmcli.frames.v1\r\n\r\n",
         403, "origin_not_allowed"},
        {"form post", "POST /api/v1/messages HTTP/1.1\r\n" + h +
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1",
         415, "unsupported_media_type"},
        {"same-origin post",
         "POST /api/v1/messages HTTP/1.1\r\n" + h + "Origin: http://127.0.0.1:" + std::to_string(port) +
             "\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n{\"channel\":\"0\",\"id\":\"0x12\"}",
         200, "\"sent\":1"},
        {"upgrade without protocol",
         "GET /api/v1/messages/ws HTTP/1.1\r\n" + h + "Upgrade: websocket\r\nSec-WebSocket-Key: a\r\n\r\n", 400,
         "invalid_websocket_upgrade"},
        {"unknown channel", "GET /api/v1/messages/history?channel=9 HTTP/1.1\r\n" + h + "\r\n", 404,
         "channel_not_found"},
        {"signal plans, none yet", "GET /api/v1/signals HTTP/1.1\r\n" + h + "\r\n", 200, "\"plans\":[]"},
    };
    for (const auto& c : cases) {
        const std::string r = exchange(c.request);
        EXPECT_EQ(status_of(r), c.status) << c.name << "\n" << r;
        EXPECT_NE(r.find(c.code), std::string::npos) << c.name << "\n" << r;
        EXPECT_EQ(r.find("Access-Control-Allow"), std::string::npos) << c.name;
    }
}

TEST_F(WebServer, OversizedBodyIsRefusedAfterDrain) {
    start();
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string head = "POST /api/v1/messages HTTP/1.1\r\n" + host() +
                             "Content-Type: application/json\r\nContent-Length: 70000\r\n\r\n";
    ASSERT_TRUE(pf::send_all(fd, head.data(), head.size()));
    // The client goes on sending its body: the server drains it and the
    // answer still arrives intact (no reset).
    const std::string chunk(8192, 'x');
    for (int i = 0; i < 4; i++)
        pf::send_all(fd, chunk.data(), chunk.size());
    const std::string r = read_all(fd);
    pf::close_fd(fd);
    EXPECT_EQ(status_of(r), 413) << r;
    EXPECT_NE(r.find("request_too_large"), std::string::npos);
}

TEST_F(WebServer, TricklingClientMeetsOneDeadline) {
    start();
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // A byte every 100 ms never lets a per-receive timeout expire; the
    // deadline for the whole request (600 ms here) does.
    const std::string req = "GET /api/v1/health HTTP/1.1\r\n" + host() + "X-Slow: " + std::string(200, 'a');
    const int64_t t0 = pf::monotonic_ms();
    std::string answer;
    for (std::size_t i = 0; i < req.size() && answer.empty(); i++) {
        if (pf::send_some(fd, &req[i], 1) <= 0)
            break;
        char buf[512];
        const long n = pf::recv_with_timeout(fd, buf, sizeof buf, 100);
        if (n > 0)
            answer.append(buf, static_cast<std::size_t>(n));
    }
    answer += read_all(fd, 3000);
    pf::close_fd(fd);
    EXPECT_EQ(status_of(answer), 408) << answer;
    EXPECT_NE(answer.find("no complete HTTP request within 600 ms"), std::string::npos) << answer;
    EXPECT_LT(pf::monotonic_ms() - t0, 15000); // sanity bound only
}

TEST_F(WebServer, TokenFromHeaderOrExactSubprotocol) {
    std::snprintf(cfg.token, sizeof cfg.token, "s3cret");
    start();
    const std::string h = host();
    struct {
        const char* name;
        std::string extra;
        int status;
    } const cases[] = {
        {"none", "", 401},
        {"header", "Authorization: Bearer s3cret\r\n", 200},
        {"longer", "Authorization: Bearer s3cretX\r\n", 401},
        {"shorter", "Authorization: Bearer s3cre\r\n", 401},
        {"other scheme", "Authorization: Basic s3cret\r\n", 401},
        {"subprotocol", "Sec-WebSocket-Protocol: zmcli.frames.v1, zmcli.token.s3cret\r\n", 200},
        {"longer subprotocol", "Sec-WebSocket-Protocol: zmcli.token.s3cretX\r\n", 401},
        {"prefixed subprotocol", "Sec-WebSocket-Protocol: xzmcli.token.s3cret\r\n", 401},
        {"token inside element", "Sec-WebSocket-Protocol: a.zmcli.token.s3cret.b\r\n", 401},
    };
    for (const auto& c : cases) {
        const std::string r = exchange("GET /api/v1/health HTTP/1.1\r\n" + h + c.extra + "\r\n");
        EXPECT_EQ(status_of(r), c.status) << c.name << "\n" << r;
        EXPECT_EQ(r.find("s3cret"), std::string::npos) << c.name;
    }
    // With a token the Host is not checked, static files need no token.
    EXPECT_EQ(status_of(exchange("GET /x HTTP/1.1\r\nHost: other:1\r\n\r\n")), 404);
}

TEST_F(WebServer, StopJoinsStreamsWhileHookWaitsForCommandLock) {
    start();
    const std::string h = host();
    std::vector<int> streams;
    for (int i = 0; i < 8; i++) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        const std::string req = "GET /api/v1/messages/stream HTTP/1.1\r\n" + h + "\r\n";
        pf::send_all(fd, req.data(), req.size());
        std::string seen;
        ASSERT_TRUE(read_until(fd, "event: control", &seen)) << seen;
        streams.push_back(fd);
    }
    for (int i = 0; i < 8; i++) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        const std::string req = "GET /api/v1/messages/ws HTTP/1.1\r\n" + h +
                                "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: zmcli.frames.v1\r\n\r\n";
        pf::send_all(fd, req.data(), req.size());
        std::string seen;
        ASSERT_TRUE(read_until(fd, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", &seen)) << seen;
        streams.push_back(fd);
    }
    // The 9th of each kind is refused.
    EXPECT_EQ(status_of(exchange("GET /api/v1/messages/stream HTTP/1.1\r\n" + h + "\r\n")), 429);
    EXPECT_NE(exchange("GET /api/v1/messages/ws HTTP/1.1\r\n" + h +
                       "Upgrade: websocket\r\nSec-WebSocket-Key: a\r\nSec-WebSocket-Protocol: zmcli.frames.v1\r\n\r\n")
                  .find("websocket_limit"),
              std::string::npos);

    // Traffic flows into the history while the streams run.
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        ZM_DataTypeDef d{};
        d.type = ZM_DATA_TYPE_CAN;
        d.payload.can.ctrl.value = 8;
        while (publishing.load()) {
            for (int i = 0; i < 50; i++)
                zmcli_rx_broker_publish(0, &d);
            pf::sleep_ms(1);
        }
    });
    std::string seen;
    EXPECT_TRUE(read_until(streams[0], "event: message", &seen));

    // The daemon holds its command lock; a request is inside a hook waiting
    // for it, and every SSE stream soon asks it for the control state.
    std::unique_lock<std::mutex> command(g_command);
    const int blocked = connect_to(port);
    const std::string req = "GET /api/v1/channels HTTP/1.1\r\n" + h + "\r\n";
    pf::send_all(blocked, req.data(), req.size());
    pf::sleep_ms(300);

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        zmcli_web_shutdown();
        stopped = true;
    });
    pf::sleep_ms(300);
    // Shutdown cannot free what the waiting hook's thread still uses: it
    // waits for it rather than giving up.
    EXPECT_FALSE(stopped.load());
    command.unlock();
    const int64_t t0 = pf::monotonic_ms();
    while (!stopped.load() && pf::monotonic_ms() - t0 < 20000)
        pf::sleep_ms(10);
    ASSERT_TRUE(stopped.load()) << "web shutdown did not return";
    stopper.join();
    publishing = false;
    publisher.join();

    ZMCLI_WebStatus s;
    zmcli_web_status(&s);
    EXPECT_EQ(s.running, 0);
    EXPECT_EQ(s.clients, 0);
    EXPECT_EQ(s.sse_clients, 0);
    EXPECT_EQ(s.websocket_clients, 0);
    // Every connection was ended by the server.
    for (int fd : streams) {
        // What was still queued for it, then its end (a reset ends it too).
        const int64_t r0 = pf::monotonic_ms();
        const std::size_t rest = read_all(fd, 20000).size();
        char c;
        const long n = pf::recv_with_timeout(fd, &c, 1, 100);
        EXPECT_EQ(n, 0) << "errno " << errno << " after " << rest << " bytes in " << pf::monotonic_ms() - r0 << " ms";
        pf::close_fd(fd);
    }
    const std::string r = read_all(blocked, 5000);
    pf::close_fd(blocked);
    EXPECT_EQ(status_of(r), 200) << r;
    // And it can start again.
    start();
    EXPECT_EQ(status_of(exchange("GET /api/v1/health HTTP/1.1\r\n" + h + "\r\n")), 200);
}

// One response read by its Content-Length, leaving the connection open (the
// server's client thread is still lingering on it).
std::string read_response(int fd, int limit_ms = 5000) {
    std::string out;
    char buf[65536];
    const int64_t end = pf::monotonic_ms() + limit_ms;
    std::size_t want = std::string::npos;
    while (pf::monotonic_ms() < end && out.size() < want) {
        const long n = pf::recv_with_timeout(fd, buf, sizeof buf, 100);
        if (n == 0)
            break;
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        const std::size_t blank = out.find("\r\n\r\n");
        const std::size_t cl = out.find("Content-Length: ");
        if (want == std::string::npos && blank != std::string::npos && cl != std::string::npos && cl < blank)
            want = blank + 4 + std::strtoull(out.c_str() + cl + 16, nullptr, 10);
    }
    return out;
}

// Thread ids of this process's threads with the given name.
std::set<std::string> threads_named(const char* name) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string n;
        if (std::getline(comm, n) && n == name)
            out.insert(e.path().filename().string());
    }
    return out;
}

TEST_F(WebServer, ClientThreadsAreKeptForTheNextConnection) {
    start();
    // A route with a daemon hook: served by a client thread (health and
    // static files are answered by the accept loop itself).
    const std::string req = "GET /api/v1/channels HTTP/1.1\r\n" + host() + "\r\n";
    std::set<std::string> seen;
    for (int i = 0; i < 40; i++) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        pf::send_all(fd, req.data(), req.size());
        const std::string r = read_response(fd);
        ASSERT_EQ(status_of(r), 200) << r;
        // The thread that answered lingers until this side closes: it is
        // alive now and shows up under its name.
        for (const auto& t : threads_named("web-client"))
            seen.insert(t);
        pf::close_fd(fd);
    }
    // One after another, the connections are served by the same few
    // threads; a thread per connection would show 40. (A loaded machine
    // may bring the next connection before the last thread is back on the
    // idle list: a few more threads then, never one each.)
    EXPECT_GE(seen.size(), 1u);
    EXPECT_LE(seen.size(), 12u);
}

TEST_F(WebServer, ClientLimitRefusesOnlyWhileSlotsAreTaken) {
    cfg.client_limit = 2;
    start();
    const std::string req = "GET /api/v1/health HTTP/1.1\r\n" + host() + "\r\n";
    const std::string hook_req = "GET /api/v1/channels HTTP/1.1\r\n" + host() + "\r\n";
    // Connections that have sent nothing hold no slot.
    const int a = connect_to(port), b = connect_to(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    pf::sleep_ms(100);
    EXPECT_EQ(status_of(exchange(hook_req)), 200);
    // Two streams hold both slots: a request that needs a client thread is
    // refused, a quick one is still answered.
    const std::string sreq = "GET /api/v1/messages/stream HTTP/1.1\r\n" + host() + "\r\n";
    int streams[2];
    for (int& fd : streams) {
        fd = connect_to(port);
        ASSERT_GE(fd, 0);
        pf::send_all(fd, sreq.data(), sreq.size());
        std::string seen;
        ASSERT_TRUE(read_until(fd, "event: control", &seen)) << seen;
    }
    const std::string refused = exchange(hook_req);
    EXPECT_EQ(status_of(refused), 429) << refused;
    EXPECT_NE(refused.find("client_limit"), std::string::npos);
    EXPECT_EQ(status_of(exchange(req)), 200);
    for (int fd : streams)
        pf::close_fd(fd);
    // The idle clients are still served when they send.
    pf::send_all(a, req.data(), req.size());
    EXPECT_EQ(status_of(read_all(a)), 200);
    pf::send_all(b, hook_req.data(), hook_req.size());
    EXPECT_EQ(status_of(read_all(b)), 200);
    pf::close_fd(a);
    pf::close_fd(b);
    // A client that reconnects the moment it has its answer (before the
    // server has closed) finds its slot free again: also when a client
    // thread answered (a hook route) and counts itself out just after.
    cfg.client_limit = 1;
    zmcli_web_shutdown();
    start();
    for (int i = 0; i < 30; i++) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        pf::send_all(fd, hook_req.data(), hook_req.size());
        const std::string r = read_response(fd);
        EXPECT_EQ(status_of(r), 200) << "round " << i << "\n" << r;
        pf::close_fd(fd);
    }
}

// Static files leave by sendfile: every byte in its place for sizes around
// the segment and buffer boundaries, up to the size limit.
TEST_F(WebServer, StaticFilesArriveWhole) {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("zm-web-static-" + std::to_string(port));
    std::filesystem::create_directories(root);
    std::snprintf(cfg.web_root, sizeof cfg.web_root, "%s", root.c_str());
    const std::size_t kLimit = 2097152;
    struct {
        const char* name;
        std::size_t size;
        int status;
    } const cases[] = {
        {"empty.bin", 0, 200},          {"one.txt", 1, 200},         {"page.html", 4095, 200},
        {"blob.bin", 65536, 200},       {"odd.bin", 65536 + 777, 200}, {"max.bin", kLimit, 200},
        {"big.bin", kLimit + 1, 413},
    };
    for (const auto& c : cases) {
        std::string data(c.size, '\0');
        for (std::size_t i = 0; i < c.size; i++)
            data[i] = static_cast<char>((i * 131 + i / 251) & 0xff); // no period that hides a shifted offset
        std::ofstream(root / c.name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    start();
    for (const auto& c : cases) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        const std::string req = std::string("GET /") + c.name + " HTTP/1.1\r\n" + host() + "\r\n";
        pf::send_all(fd, req.data(), req.size());
        const std::string r = read_all(fd);
        pf::close_fd(fd);
        ASSERT_EQ(status_of(r), c.status) << c.name << "\n" << r.substr(0, 300);
        if (c.status != 200)
            continue;
        const std::size_t blank = r.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos) << c.name;
        EXPECT_NE(r.find("Content-Length: " + std::to_string(c.size) + "\r\n"), std::string::npos) << c.name;
        std::ifstream in(root / c.name, std::ios::binary);
        const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string body = r.substr(blank + 4);
        ASSERT_EQ(body.size(), want.size()) << c.name;
        EXPECT_TRUE(body == want) << c.name << ": body differs from the file";
    }
    std::filesystem::remove_all(root);
}

// A client thread that served a stream and then a plain request: web stop
// must leave the plain request alone (it answers once its hook has the
// command lock) instead of cutting it as the stream it no longer serves.
TEST_F(WebServer, ReusedStreamThreadAnswersPlainRequestDuringStop) {
    start();
    const std::string h = host();
    const int sse = connect_to(port);
    ASSERT_GE(sse, 0);
    const std::string sreq = "GET /api/v1/messages/stream HTTP/1.1\r\n" + h + "\r\n";
    pf::send_all(sse, sreq.data(), sreq.size());
    std::string seen;
    ASSERT_TRUE(read_until(sse, "event: control", &seen)) << seen;
    pf::close_fd(sse);
    ZMCLI_WebStatus s{};
    for (int i = 0; i < 200; i++) {
        zmcli_web_status(&s);
        if (s.sse_clients == 0 && s.clients == 0)
            break;
        pf::sleep_ms(10);
    }
    ASSERT_EQ(s.sse_clients, 0);
    pf::sleep_ms(600); // past the lingering close: the thread waits for work
    ASSERT_EQ(threads_named("web-client").size(), 1u);

    std::unique_lock<std::mutex> command(g_command);
    const int blocked = connect_to(port);
    const std::string req = "GET /api/v1/channels HTTP/1.1\r\n" + h + "\r\n";
    pf::send_all(blocked, req.data(), req.size());
    pf::sleep_ms(200);
    std::thread stopper([] { zmcli_web_shutdown(); });
    pf::sleep_ms(200);
    command.unlock();
    stopper.join();
    const std::string r = read_all(blocked, 5000);
    pf::close_fd(blocked);
    EXPECT_EQ(status_of(r), 200) << r;
}

// Without a token only the daemon's user is served: the owner check runs on
// every connection before anything is read, whatever the path; with a token
// the token decides and the check is not asked.
TEST_F(WebServer, OwnerCheckWithoutToken) {
    ZMCLI_WebBackend b = backend();
    b.peer_allowed = refuse_peer;
    char err[256] = "";
    ASSERT_EQ(zmcli_web_start(&cfg, &b, err, sizeof err), 0) << err;
    const std::string h = host();
    const std::string requests[] = {
        "GET /api/v1/health HTTP/1.1\r\n" + h + "\r\n",
        "GET /api/v1/messages/history?limit=2 HTTP/1.1\r\n" + h + "\r\n",
        "GET /index.html HTTP/1.1\r\n" + h + "\r\n",
        "POST /api/v1/messages HTTP/1.1\r\n" + h +
            "Content-Type: application/json\r\nContent-Length: 27\r\n\r\n{\"channel\":\"0\",\"id\":\"0x12\"}",
        "GET /api/v1/messages/ws HTTP/1.1\r\n" + h +
            "Upgrade: websocket\r\nSec-WebSocket-Key: a\r\nSec-WebSocket-Protocol: zmcli.frames.v1\r\n\r\n",
    };
    const int calls0 = g_peer_calls.load();
    for (const std::string& r : requests) {
        const std::string answer = exchange(r);
        EXPECT_EQ(status_of(answer), 403) << r << answer;
        EXPECT_NE(answer.find("peer_not_allowed"), std::string::npos) << answer;
    }
    EXPECT_EQ(g_peer_calls.load() - calls0, 5);
    ZMCLI_WebStatus s;
    zmcli_web_status(&s);
    EXPECT_EQ(s.refused_peers, 5u);
    EXPECT_STREQ(s.access, "same-user");
    zmcli_web_shutdown();

    std::snprintf(cfg.token, sizeof cfg.token, "tok");
    ASSERT_EQ(zmcli_web_start(&cfg, &b, err, sizeof err), 0) << err;
    const int calls1 = g_peer_calls.load();
    EXPECT_EQ(status_of(exchange("GET /api/v1/health HTTP/1.1\r\n" + h + "Authorization: Bearer tok\r\n\r\n")), 200);
    EXPECT_EQ(g_peer_calls.load(), calls1);
    zmcli_web_status(&s);
    EXPECT_STREQ(s.access, "token");
}

// Connections still sending their request are held by the accept loop, not
// by client slots: many idle ones delay no one, and each is answered 408
// once the request timeout has passed.
TEST_F(WebServer, IdleConnectionsHoldNoSlotsAndTimeOut) {
    cfg.client_limit = 4;
    cfg.request_timeout_ms = 1500;
    start();
    std::vector<int> idle;
    for (int i = 0; i < 64; i++) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        if (i % 2) // half have begun their request
            pf::send_all(fd, "GET /api/v1/health HTTP/1.1\r\n", 29);
        idle.push_back(fd);
    }
    pf::sleep_ms(100);
    for (const char* path : {"/api/v1/health", "/api/v1/channels"}) {
        const std::string r = exchange(std::string("GET ") + path + " HTTP/1.1\r\n" + host() + "\r\n");
        EXPECT_EQ(status_of(r), 200) << path << "\n" << r;
    }
    for (int fd : idle) {
        const std::string r = read_all(fd, 5000);
        EXPECT_EQ(status_of(r), 408) << r;
        EXPECT_NE(r.find("request_timeout"), std::string::npos);
        pf::close_fd(fd);
    }
}

// Past the pending limit the connection silent longest makes room: a flood of
// idle sockets cannot keep a newcomer out.
TEST_F(WebServer, IdleFloodDropsTheOldestSilentConnection) {
    cfg.request_timeout_ms = 5000;
    start();
    std::vector<int> idle;
    for (uint32_t i = 0; i < ZMCLI_WEB_PENDING_LIMIT + 8; i++) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    pf::sleep_ms(200);
    EXPECT_EQ(status_of(exchange("GET /api/v1/health HTTP/1.1\r\n" + host() + "\r\n")), 200);
    // The first ones were closed without an answer; the latest are still held.
    char c;
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(pf::recv_with_timeout(idle[static_cast<std::size_t>(i)], &c, 1, 2000), 0) << i;
    EXPECT_EQ(pf::recv_with_timeout(idle.back(), &c, 1, 100), -1);
    for (int fd : idle)
        pf::close_fd(fd);
}

// Opens a WebSocket on the message stream: the descriptor after the 101.
int ws_open(int port, const std::string& host) {
    const int fd = connect_to(port);
    const std::string req = "GET /api/v1/messages/ws HTTP/1.1\r\n" + host +
                            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                            "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: zmcli.frames.v1\r\n\r\n";
    pf::send_all(fd, req.data(), req.size());
    std::string seen;
    return read_until(fd, "\r\n\r\n", &seen) && seen.rfind("HTTP/1.1 101", 0) == 0 ? fd : -1;
}

// A masked client control frame.
std::string client_frame(int opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    f += static_cast<char>(0x80 | payload.size());
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); i++)
        f += static_cast<char>(payload[i] ^ mask[i & 3]);
    return f;
}

TEST_F(WebServer, WebSocketCloseHandshakeAndGoingAway) {
    start();
    const std::string h = host();
    struct {
        const char* name;
        std::string send;
        std::string close; // the close frame the server ends with
    } const cases[] = {
        {"normal close", client_frame(8, std::string("\x03\xe8", 2)), std::string("\x88\x02\x03\xe8", 4)},
        {"close with reason", client_frame(8, std::string("\x0f\xa0") + "bye"), std::string("\x88\x02\x0f\xa0", 4)},
        {"bare close", client_frame(8, ""), std::string("\x88\x00", 2)},
        {"text frame", std::string("\x81\x80\x01\x02\x03\x04", 6), std::string("\x88\x02\x03\xeb", 4)},
    };
    for (const auto& c : cases) {
        const int fd = ws_open(port, h);
        ASSERT_GE(fd, 0) << c.name;
        pf::send_all(fd, c.send.data(), c.send.size());
        const std::string r = read_all(fd, 5000);
        pf::close_fd(fd);
        ASSERT_GE(r.size(), c.close.size()) << c.name;
        EXPECT_EQ(r.substr(r.size() - c.close.size()), c.close) << c.name;
    }
    // web stop: 1001, going away.
    const int fd = ws_open(port, h);
    ASSERT_GE(fd, 0);
    std::thread stopper([] { zmcli_web_shutdown(); });
    const std::string r = read_all(fd, 5000);
    stopper.join();
    pf::close_fd(fd);
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r.substr(r.size() - 4), std::string("\x88\x02\x03\xe9", 4));
}

// A client that answers no ping is dropped within the pong timeout while the
// bus is quiet; one that answers stays.
TEST_F(WebServer, WebSocketClientThatAnswersNoPingIsDropped) {
    cfg.ping_interval_ms = 100;
    start();
    const std::string h = host();
    const int silent = ws_open(port, h);
    const int live = ws_open(port, h);
    ASSERT_GE(silent, 0);
    ASSERT_GE(live, 0);
    const int64_t t0 = pf::monotonic_ms();
    bool silent_closed = false;
    int pongs = 0;
    // Ten pong timeouts: a generous bound, also under the sanitizers.
    while (pf::monotonic_ms() - t0 < 3000) {
        char buf[256];
        const long n = pf::recv_with_timeout(live, buf, sizeof buf, 20);
        for (long i = 0; i + 1 < n; i++)
            if (static_cast<uint8_t>(buf[i]) == 0x89 && buf[i + 1] == 0) {
                const std::string pong = client_frame(10, "");
                pf::send_all(live, pong.data(), pong.size());
                pongs++;
            }
        if (!silent_closed && pf::recv_with_timeout(silent, buf, sizeof buf, 0) == 0)
            silent_closed = true;
    }
    EXPECT_TRUE(silent_closed);
    EXPECT_GE(pongs, 3);
    ZMCLI_WebStatus s;
    zmcli_web_status(&s);
    EXPECT_EQ(s.websocket_clients, 1);
    EXPECT_EQ(s.pong_timeout_ms, 300u);
    pf::close_fd(silent);
    pf::close_fd(live);
}

} // namespace
