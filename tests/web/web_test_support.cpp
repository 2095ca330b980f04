/*
 * Implements the loopback helpers the Web suites share. A port is picked by binding a listener to
 * port 0, each request goes out on a new TCP connection, and the raw answer is read until the
 * server closes and then split into status, head and body. The minimal backend fills only channel
 * listing, channel resolution, sending and the peer check. WebLoopback::SetUp must run before
 * start_with, since it starts the broker and sets the port in the configuration. TearDown stops
 * the service first, then detaches every broker row and shuts the broker down.
 */
#include "tests/web/web_test_support.h"

#include "daemon/host/zmcli_daemon.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pf = zm::platform;

namespace zm::web_test {

std::mutex g_command;

int free_port() {
    // Bound to port 0 so the system picks a port. It is read back and released before returning.
    const int fd = pf::tcp_listen("127.0.0.1", 0, 1);
    const int port = pf::local_port(fd);
    pf::close_fd(fd);
    return port;
}

int connect_to(int port) { return pf::tcp_connect("127.0.0.1", static_cast<uint16_t>(port), 2000); }

std::string read_all(int fd, int limit_ms, const char* until) {
    std::string out;
    char buf[65536];
    const int64_t end = pf::monotonic_ms() + limit_ms;
    // The until text is checked before each read, so text that arrived in an earlier chunk ends
    // the loop at once. A timed-out read (ETIMEDOUT or EAGAIN) retries until the deadline; any
    // other error stops.
    while (pf::monotonic_ms() < end && !(until && out.find(until) != std::string::npos)) {
        const long n = pf::recv_with_timeout(fd, buf, sizeof buf, 100);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == ETIMEDOUT || errno == EAGAIN)
                continue;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool read_until(int fd, const char* text, std::string* seen, int limit_ms) {
    char buf[4096];
    const int64_t end = pf::monotonic_ms() + limit_ms;
    while (pf::monotonic_ms() < end) {
        // Checked before reading, so text already in *seen counts without waiting for more data.
        if (seen->find(text) != std::string::npos)
            return true;
        const long n = pf::recv_with_timeout(fd, buf, sizeof buf, 100);
        if (n == 0)
            return seen->find(text) != std::string::npos;
        if (n > 0)
            seen->append(buf, static_cast<std::size_t>(n));
    }
    return seen->find(text) != std::string::npos;
}

// Parses the digits after "HTTP/1.1 ", which is 9 characters; for example "HTTP/1.1 503 ..." gives
// 503. Text of 12 characters or fewer gives 0.
int status_of(const std::string& response) { return response.size() > 12 ? std::atoi(response.c_str() + 9) : 0; }

std::string json_headers(const std::string& body) {
    return "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
}

std::string request_text(int port, const std::string& method, const std::string& target, const std::string& headers,
                         const std::string& body) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
           "\r\n" + body;
}

std::string exchange(int port, const std::string& request, int limit_ms) {
    const int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    pf::send_all(fd, request.data(), request.size());
    std::string out = read_all(fd, limit_ms);
    pf::close_fd(fd);
    return out;
}

Answer parse_answer(const std::string& raw) {
    Answer a;
    const std::size_t split = raw.find("\r\n\r\n");
    // Without a blank line there is no complete head, so status stays 0 and head and body stay
    // empty.
    if (split == std::string::npos)
        return a;
    a.status = status_of(raw);
    // Head keeps the CRLF that ends the last header line; body begins right after the blank line.
    a.head = raw.substr(0, split + 2);
    a.body = raw.substr(split + 4);
    return a;
}

void hook_error(ZMCLI_WebHookResult* r, int status, const char* code, const char* message) {
    r->status = status;
    std::snprintf(r->code, sizeof r->code, "%s", code);
    std::snprintf(r->message, sizeof r->message, "%s", message);
}

int list_one_channel(ZMCLI_WebChannelInfo* out, int max, int* count) {
    *count = 0;
    if (max > 0) {
        std::memset(out, 0, sizeof *out);
        std::snprintf(out->serial, sizeof out->serial, "10356");
        out->bus = 1;
        out->open = 1;
        *count = 1;
    }
    return 0;
}

int no_channels(void*, ZMCLI_WebChannelInfo*, int, int* count, ZMCLI_WebHookResult*) {
    *count = 0;
    return 0;
}

int unknown_channel(void*, const char*, int*, ZMCLI_WebHookResult* r) {
    r->status = 404;
    return -1;
}

int silent_send(void*, const ZMCLI_WebSendRequest*, ZMCLI_WebSendResult*, ZMCLI_WebHookResult*) { return 0; }

ZMCLI_WebBackend minimal_backend() {
    ZMCLI_WebBackend b{};
    b.list_channels = no_channels;
    b.resolve_channel = unknown_channel;
    b.send_message = silent_send;
    b.peer_allowed = zmcli_daemon_peer_allowed;
    return b;
}

void WebLoopback::SetUp() {
    ASSERT_EQ(zmcli_rx_broker_init(), 0);
    zmcli_web_config_init(&cfg);
    port = free_port();
    cfg.port = port;
}

void WebLoopback::TearDown() {
    zmcli_web_shutdown();
    // Every row is detached before the broker shuts down.
    for (int row = 0; row < ZMCLI_RX_ROWS; row++)
        zmcli_rx_broker_detach(row);
    zmcli_rx_broker_shutdown();
}

void WebLoopback::start_with(const ZMCLI_WebBackend& b) {
    char err[256] = "";
    ASSERT_EQ(zmcli_web_start(&cfg, &b, err, sizeof err), 0) << err;
}

} // namespace zm::web_test
