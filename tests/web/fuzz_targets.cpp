/*
 * Holds the fuzz entry points of the Web service, each aborting when an invariant fails so that
 * libFuzzer and the corpus tests both record the input. zm_fuzz_web_http and zm_fuzz_web_ws feed
 * the raw bytes to the HTTP and WebSocket parsers and check what they return. zm_fuzz_web_routes
 * turns the input into a full HTTP request for one body-taking route and runs the route over a
 * socket pair. It then checks that the answer is a complete ok or error document.
 * zm_fuzz_web_routes_begin must run first: it sets up the state directory, database file, receive
 * broker, listening port and web service, and builds g_routes.rows. zm_fuzz_web_routes_end undoes
 * all of it.
 */
#include "tests/web/fuzz_targets.h"

#include "base/zmcli_json.h"
#include "daemon/services/web/zmcli_web.h"
#include "daemon/services/web/zmcli_web_http.h"
#include "daemon/services/web/zmcli_web_internal.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/socket.h"
#include "tests/web/fuzz_routes_backend.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// Aborts instead of returning, because a crash is what the fuzzer and the test runner report.
void check(bool ok) {
    if (!ok)
        std::abort();
}
} // namespace

int zm_fuzz_web_http(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes: the sanitizers see any read beyond it.
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    if (size)
        std::memcpy(buf.get(), data, size);
    auto req = std::make_unique<ZMCLI_WebRequest>();
    const int whole = web_parse_request(buf.get(), size, req.get());
    // The parse code must lie between ZMCLI_WEB_PARSE_OK and ZMCLI_WEB_PARSE_TOO_LARGE.
    check(whole >= ZMCLI_WEB_PARSE_OK && whole <= ZMCLI_WEB_PARSE_TOO_LARGE);
    if (whole == ZMCLI_WEB_PARSE_OK) {
        check(req->header_length <= size && req->header_length <= ZMCLI_WEB_HEADER_LIMIT);
        check(req->body.size() <= ZMCLI_WEB_BODY_LIMIT);
        // The method must be 1 to 11 characters, and the path must start with '/'.
        check(std::strlen(req->method) >= 1 && std::strlen(req->method) <= 11);
        check(req->path[0] == '/');
        char param[256];
        // These helpers' answers are ignored. They run on the parsed fields so the sanitizers see
        // any bad read inside them.
        web_route_match("/api/v1/channels/{selector}", req->path, param, sizeof param);
        char value[64];
        web_query_get(req->query, "channel", value, sizeof value);
        web_protocol_list_has(req->ws_protocol, "zmcli.frames.v1");
        web_host_allowed(req->host, "127.0.0.1", 8080);
        web_origin_same(req->origin, req->host);
        web_content_type_is_json(req->content_type);
    }
    // A prefix is never "more complete" than the whole: a complete request
    // cannot turn bad by receiving more bytes after its end.
    if (size > 1) {
        auto part = std::make_unique<ZMCLI_WebRequest>();
        // The cut is at half the input; for example, 10 bytes are parsed as their first 5.
        const size_t cut = size / 2;
        const int r = web_parse_request(buf.get(), cut, part.get());
        if (whole == ZMCLI_WEB_PARSE_INCOMPLETE)
            check(r == ZMCLI_WEB_PARSE_INCOMPLETE);
    }
    return 0;
}

int zm_fuzz_web_ws(const uint8_t* data, size_t size) {
    // The vector holds exactly the input, so a read past the end shows up under the sanitizers.
    std::vector<uint8_t> buf(data, data + size);
    size_t at = 0;
    ZMCLI_WsFrame f;
    for (;;) {
        // Parses frames back to back until one is not OK.
        const int r = web_ws_parse_client_frame(buf.data() + at, buf.size() - at, &f);
        if (r != ZMCLI_WS_FRAME_OK)
            break;
        // A client frame has at least a 2-byte header plus a 4-byte mask key. Only close (8), ping
        // (9) and pong (10) frames with payloads of at most 125 bytes are accepted.
        check(f.consumed >= 6 && f.consumed <= buf.size() - at && f.length <= 125);
        check(f.opcode == 8 || f.opcode == 9 || f.opcode == 10);
        at += f.consumed;
    }
    uint8_t head[10];
    const size_t n = web_ws_frame_head(2, size, head);
    // Whatever the payload size, the header length must be 2, 4 or 10 bytes, the three length
    // encodings of RFC 6455.
    check(n == 2 || n == 4 || n == 10);
    return 0;
}

// ---- the body-taking routes ------------------------------------------------

namespace {

namespace wd = zm::web::detail;

// port is the web service's; old_state_dir and had_state_dir restore ZMCLI_STATE_DIR at the end;
// rows are the routes an input's first byte can pick.
struct RoutesFixture {
    bool started = false;
    int port = 0;
    std::string state_dir;
    std::string old_state_dir;
    bool had_state_dir = false;
    std::vector<const wd::Route*> rows;
};
RoutesFixture g_routes;

// A database file the load route can find inside the working directory.
constexpr const char kFuzzDbc[] = "zm_fuzz_routes.dbc";

// These are the unreserved characters of RFC 3986; every other byte is percent-encoded.
bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// For example, a space (0x20) becomes "%20".
void percent(std::string* out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    *out += '%';
    *out += kHex[c >> 4];
    *out += kHex[c & 15];
}

// Reads a length byte and that many bytes (fewer at the end of the input).
std::string field(const uint8_t* data, size_t size, size_t* at) {
    if (*at >= size)
        return {};
    // For example, the bytes 05 'a' 'b' at the end of the input give "ab", and at moves past all
    // three.
    const size_t len = data[(*at)++];
    const size_t n = std::min(len, size - *at);
    std::string s(reinterpret_cast<const char*>(data + *at), n);
    *at += n;
    return s;
}

// The pattern with every {name} replaced by the parameter, percent-encoded.
std::string path_of(const char* pattern, const std::string& param) {
    std::string enc;
    for (const unsigned char c : param)
        if (unreserved(c))
            enc += static_cast<char>(c);
        else
            percent(&enc, c);
    std::string out;
    for (const char* p = pattern; *p; p++) {
        // Skips to the closing brace and inserts the encoded parameter. An unclosed brace ends the
        // path after the parameter.
        if (*p == '{') {
            while (*p && *p != '}')
                p++;
            out += enc;
            if (!*p)
                break;
            continue;
        }
        out += *p;
    }
    return out;
}

// JSON object members of tokens[k] by name, -1 when absent.
int member(const std::string& text, const std::vector<ZMCLI_JsonToken>& tok, int k, const char* name) {
    return zmcli_json_object_get(text.c_str(), tok.data(), k, name);
}

bool is_string(const std::vector<ZMCLI_JsonToken>& tok, int k) { return k >= 0 && tok[k].type == ZMCLI_JSON_STRING; }

std::string text_at(const std::string& text, const std::vector<ZMCLI_JsonToken>& tok, int k) {
    return text.substr(static_cast<size_t>(tok[k].start), static_cast<size_t>(tok[k].end - tok[k].start));
}

// A complete HTTP response: status line, Content-Length equal to the body,
// and a body that is an ok document (2xx) or an error envelope (4xx/5xx).
void check_answer(const std::string& out) {
    // What was wrong and the answer itself, before the abort the fuzzer reports.
    const auto check = [&out](bool ok) {
        if (!ok)
            std::fprintf(stderr, "web routes: not a complete ok or error answer:\n%.1024s\n", out.c_str());
        ::check(ok);
    };
    // The status line needs "HTTP/1.1 " followed by a three-digit code, so more than 12 bytes.
    check(out.compare(0, 9, "HTTP/1.1 ") == 0 && out.size() > 12);
    const int status = std::atoi(out.c_str() + 9);
    check(status >= 200 && status <= 599);
    const size_t split = out.find("\r\n\r\n");
    check(split != std::string::npos);
    // The head keeps the last header line's CRLF, so the search for "\r\nContent-Length: " matches
    // that line too.
    const std::string head = out.substr(0, split + 2);
    const std::string body = out.substr(split + 4);
    const size_t cl = head.find("\r\nContent-Length: ");
    check(cl != std::string::npos);
    // 18 is the length of "\r\nContent-Length: "; the number after it must equal the body's size.
    check(std::strtoull(head.c_str() + cl + 18, nullptr, 10) == body.size());
    std::vector<ZMCLI_JsonToken> tok(8192);
    const int n = zmcli_json_parse(body.c_str(), tok.data(), static_cast<int>(tok.size()));
    // The body must parse as a JSON object and hold no NUL byte.
    check(n >= 1 && tok[0].type == ZMCLI_JSON_OBJECT && body.find('\0') == std::string::npos);
    const int st = member(body, tok, 0, "status");
    check(is_string(tok, st));
    const std::string word = text_at(body, tok, st);
    if (word == "ok") {
        check(status < 300);
        return;
    }
    // Anything that is not ok must be an error envelope with a 4xx or 5xx status, holding a
    // non-empty code, a message, a details object and a true or false retryable.
    check(word == "error" && status >= 400);
    const int e = member(body, tok, 0, "error");
    check(e >= 0 && tok[e].type == ZMCLI_JSON_OBJECT);
    const int code = member(body, tok, e, "code");
    check(is_string(tok, code) && tok[code].end > tok[code].start);
    check(is_string(tok, member(body, tok, e, "message")));
    const int details = member(body, tok, e, "details");
    check(details >= 0 && tok[details].type == ZMCLI_JSON_OBJECT);
    const int retry = member(body, tok, e, "retryable");
    check(retry >= 0 && tok[retry].type == ZMCLI_JSON_PRIMITIVE);
    const std::string r = text_at(body, tok, retry);
    check(r == "true" || r == "false");
}

} // namespace

// Returns early once started, so repeated calls from tests and the fuzzer set up only once.
void zm_fuzz_web_routes_begin() {
    if (g_routes.started)
        return;
    char dir[] = "/tmp/zm-fuzz-routes-XXXXXX";
    check(::mkdtemp(dir) != nullptr);
    g_routes.state_dir = dir;
    if (const char* old = std::getenv("ZMCLI_STATE_DIR")) {
        g_routes.had_state_dir = true;
        g_routes.old_state_dir = old;
    }
    ::setenv("ZMCLI_STATE_DIR", dir, 1);
    // The file is written to the working directory. If it cannot be opened, setup goes on without
    // it.
    if (std::FILE* f = std::fopen(kFuzzDbc, "w")) {
        std::fputs("VERSION \"\"\n\nBU_: ECU\n\nBO_ 256 Engine: 8 ECU\n SG_ Speed : 0|16@1+ (0.1,0) [0|6553.5] "
                   "\"km/h\" ECU\n",
                   f);
        std::fclose(f);
    }
    check(zmcli_rx_broker_init() == 0);
    // Slot 0 has a receive broker row: signal plans on it can be made.
    check(zmcli_rx_broker_attach(0, nullptr, nullptr, 64) == 0);
    // Listening on port 0 gets a free port from the kernel. That socket is closed again so the web
    // service can bind the same port.
    const int lfd = zm::platform::tcp_listen("127.0.0.1", 0, 1);
    check(lfd >= 0);
    g_routes.port = zm::platform::local_port(lfd);
    zm::platform::close_fd(lfd);
    ZMCLI_WebConfig cfg{};
    zmcli_web_config_init(&cfg);
    cfg.port = g_routes.port;
    cfg.history_capacity = 64;
    const ZMCLI_WebBackend b = zm_fuzz_routes_backend();
    char err[256] = "";
    check(zmcli_web_start(&cfg, &b, err, sizeof err) == 0);
    // Rows by operation id, so a seed keeps its route when the table grows;
    // rows not named here (handlers added later) follow in table order.
    static const char* const kOperations[] = {
        "device.update.check", "job.cancel", "channel.open", "channel.config.set", "channel.close",
        "database.load", "database.unload", "txtask.add", "txtask.remove", "route.add", "route.remove",
        "message.send", "logging.start", "logging.stop", "replay.start", "replay.stop", "gateway.start",
        "gateway.stop", "xcp.command", "modbus.read", "modbus.write", "modbus.file-record.read",
        "modbus.file-record.write", "modbus.fifo.read", "modbus.status", "modbus.resource.read",
        "modbus.resource.write", "modbus.command.read", "modbus.command.write", "modbus.poll.start",
        "modbus.poll.stop", "web.execute", "version", "signal.plan.create", "signal.plan.delete"};
    // Each listed operation must exist in the route table with a handler, or setup aborts. An
    // input's first byte keeps picking the same route even when new rows are added.
    size_t count = 0;
    const wd::Route* table = wd::route_table(&count);
    g_routes.rows.clear();
    for (const char* op : kOperations) {
        const wd::Route* row = nullptr;
        for (size_t i = 0; i < count; i++)
            if (std::strcmp(table[i].operation_id, op) == 0)
                row = &table[i];
        check(row != nullptr && row->handler != nullptr);
        g_routes.rows.push_back(row);
    }
    // Appends every other row that has a handler and is not GET, skipping rows already listed.
    for (size_t i = 0; i < count; i++)
        if (table[i].handler && std::strcmp(table[i].method, "GET") != 0 &&
            std::find(g_routes.rows.begin(), g_routes.rows.end(), &table[i]) == g_routes.rows.end())
            g_routes.rows.push_back(&table[i]);
    g_routes.started = true;
}

// Returns early when not started. The web service shuts down first, then every broker row is
// detached, not only slot 0.
void zm_fuzz_web_routes_end() {
    if (!g_routes.started)
        return;
    zmcli_web_shutdown();
    for (int row = 0; row < ZMCLI_RX_ROWS; row++)
        zmcli_rx_broker_detach(row);
    zmcli_rx_broker_shutdown();
    std::remove(kFuzzDbc);
    std::error_code ec;
    std::filesystem::remove_all(g_routes.state_dir, ec);
    if (g_routes.had_state_dir)
        ::setenv("ZMCLI_STATE_DIR", g_routes.old_state_dir.c_str(), 1);
    else
        ::unsetenv("ZMCLI_STATE_DIR");
    g_routes.started = false;
}

// Input layout: byte 0 picks the row, bytes 1 and 2 are the outcome and flavor, and bit 0 of byte
// 3 adds an Idempotency-Key. Then come three length-prefixed fields (parameter, query, key), and
// the rest is the body, capped at ZMCLI_WEB_BODY_LIMIT.
int zm_fuzz_web_routes(const uint8_t* data, size_t size) {
    check(g_routes.started && !g_routes.rows.empty());
    if (size < 4)
        return 0;
    // The row is byte 0 modulo the row count; for example, with 36 rows, byte 40 picks row 4.
    const wd::Route& row = *g_routes.rows[data[0] % g_routes.rows.size()];
    zm_fuzz_routes_script(ZM_FuzzRouteScript{data[1], data[2]});
    const bool with_key = data[3] & 1;
    size_t at = 4;
    const std::string param = field(data, size, &at);
    const std::string query = field(data, size, &at);
    const std::string key = field(data, size, &at);
    const std::string body(reinterpret_cast<const char*>(data + at),
                           std::min<size_t>(size - at, ZMCLI_WEB_BODY_LIMIT));

    std::string target = path_of(row.pattern, param);
    if (!query.empty()) {
        target += '?';
        // '=' and '&' pass unencoded, so the query keeps its pair structure.
        for (const unsigned char c : query)
            if (unreserved(c) || c == '=' || c == '&')
                target += static_cast<char>(c);
            else
                percent(&target, c);
    }
    // Host names the service's own address and port, and every request is sent as JSON.
    std::string text = std::string(row.method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(g_routes.port) + "\r\nContent-Type: application/json\r\n";
    if (with_key) {
        text += "Idempotency-Key: ";
        for (const unsigned char c : key)
            text += static_cast<char>(0x21 + c % 94);
        text += "\r\n";
    }
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto req = std::make_unique<ZMCLI_WebRequest>();
    // The parser has its own fuzzer: what it refuses never reaches a route.
    if (web_parse_request(text.data(), text.size(), req.get()) != ZMCLI_WEB_PARSE_OK)
        return 0;

    int sv[2];
    // sv[0] is handed to the route as its connection; the reader thread drains sv[1].
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    // 1 MiB send and receive buffers.
    const int big = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    // The answer is read while it is written: none may stall on a full socket.
    std::string out;
    // Reads until end of stream, which comes when sv[0] is closed after the route has answered.
    std::thread reader([&] {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(sv[1], buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
    });
    // The route writes its whole answer to sv[0] before returning. Closing sv[0] then lets the
    // reader reach end of stream so that join returns.
    wd::route_request(sv[0], *req);
    ::close(sv[0]);
    reader.join();
    ::close(sv[1]);
    // Checks the answer only after the reader has finished.
    check_answer(out);
    return 0;
}
