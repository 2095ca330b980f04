// What the Web suites share: a loopback client (free port, connect, read,
// one request and its answer), the minimal stand-in backend, the stand-in
// command lock and a fixture that starts and stops the service around a
// test.
#pragma once

#include "daemon/services/web/zmcli_web.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace zm::web_test {

// Stands in for the daemon command lock: stand-in hooks take it like the
// daemon's hooks take theirs.
extern std::mutex g_command;

// A loopback port free at the time of the call.
int free_port();
int connect_to(int port);

// Everything until the server closes or limit_ms passes; with `until`,
// stops as soon as that text has arrived.
std::string read_all(int fd, int limit_ms = 10000, const char* until = nullptr);
// Reads until text appears (the stream stays open); false when it never did.
bool read_until(int fd, const char* text, std::string* seen, int limit_ms = 5000);

// The status of a raw response, 0 when there is none.
int status_of(const std::string& response);

// "Content-Type: application/json" and the body's Content-Length.
std::string json_headers(const std::string& body);
// One request line, Host, the given header lines, a blank line and the body.
std::string request_text(int port, const std::string& method, const std::string& target,
                         const std::string& headers, const std::string& body = "");
// One request on a new connection, the whole answer.
std::string exchange(int port, const std::string& request, int limit_ms = 10000);

struct Answer {
    int status = 0;   // 0 unless a whole head arrived
    std::string head; // the status line and headers, each ending in CRLF
    std::string body;
    bool has(const std::string& text) const { return body.find(text) != std::string::npos; }
};
Answer parse_answer(const std::string& raw);

// A hook's failure: its status, code and message.
void hook_error(ZMCLI_WebHookResult* r, int status, const char* code, const char* message);

// A channel list of one: 10356, bus 1, open.
int list_one_channel(ZMCLI_WebChannelInfo* out, int max, int* count);

// The hooks every backend must have, for suites that test other ones: an
// empty channel list, every selector unknown (404), sends that succeed
// without a word.
int no_channels(void*, ZMCLI_WebChannelInfo*, int, int* count, ZMCLI_WebHookResult*);
int unknown_channel(void*, const char*, int*, ZMCLI_WebHookResult* r);
int silent_send(void*, const ZMCLI_WebSendRequest*, ZMCLI_WebSendResult*, ZMCLI_WebHookResult*);
// Those three and the daemon's own owner check (the clients are this user).
ZMCLI_WebBackend minimal_backend();

// The broker and a configuration on a free port; start() runs the service,
// TearDown stops it and the broker with every row it had.
class WebLoopback : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    void start_with(const ZMCLI_WebBackend& b);
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
    // One request with the given header lines; the parsed answer.
    Answer request(const std::string& method, const std::string& target, const std::string& headers,
                   const std::string& body = "", int limit_ms = 10000) const {
        return parse_answer(exchange(port, request_text(port, method, target, headers, body), limit_ms));
    }
    ZMCLI_WebConfig cfg{};
    int port = 0;
};

} // namespace zm::web_test
