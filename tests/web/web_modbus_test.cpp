// The Modbus side of the Web service in-process: request bodies as the
// Modbus service's typed requests, the daemon's execute-Modbus hook over the
// real service (its statuses, and that it needs no daemon command lock), and
// the value stream against a scripted job (cursor, gaps, resume, its end and
// its refusals).
#include "daemon/services/web/zmcli_web_daemon_modbus.h"
#include "zm_test_paths.h"

#include "base/zmcli_json.h"
#include "commands/db/zmcli_database.h"
#include "commands/modbus/zmcli_modbus.h"
#include "daemon/core/zmcli_daemon_core.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/web/web_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pf = zm::platform;
using namespace zm::web_test;

namespace {

// Accepts every peer and reports the test process's own uid for it, ignoring the socket argument,
// so each loopback client passes the Web service's peer check.
bool same_user(int, unsigned* uid) {
    *uid = static_cast<unsigned>(::getuid());
    return true;
}

// Wraps the text in double quotes without escaping anything, which is enough for the plain field
// names it is used on.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// ---- bodies as typed requests -------------------------------------------------

// The typed request a route produced, as "op=N project=P name=value ..." for
// its non-empty texts in field order, "on-change" last when set.
std::string render(const ZMCLI_ModbusTypedRequest& t) {
    // The operation number always comes first, so a request with no texts renders as just "op=17".
    // The remaining order is this function's order, not the body's: the first read row renders
    // timeout before table because timeout precedes table in the list below.
    std::string s = "op=" + std::to_string(t.operation);
    // A null or empty project directory leaves the project out, as the conversion test's "op=17"
    // relies on.
    if (t.project_dir[0]) s += std::string(" project=") + t.project_dir;
    const struct {
        const char* name;
        const char* text;
    } fields[] = {{"database", t.database},   {"channel", t.channel},
                  {"transport", t.transport}, {"host", t.host},
                  {"port", t.port},           {"tcp-port", t.tcp_port},
                  {"unit-id", t.unit_id},     {"baud", t.baud},
                  {"data-bits", t.data_bits}, {"parity", t.parity},
                  {"stop-bits", t.stop_bits}, {"timeout", t.timeout},
                  {"table", t.table},         {"address", t.address},
                  {"count", t.count},         {"after", t.after},
                  {"values", t.values},       {"file-number", t.file_number},
                  {"record-number", t.record_number}, {"resource", t.resource},
                  {"command", t.command},     {"value", t.value},
                  {"job", t.job},             {"interval", t.interval},
                  {"stale-after", t.stale_after}};
    // A field is shown only when its text's first byte is non-zero, so an empty text and an absent
    // member render alike.
    for (const auto& f : fields)
        if (f.text[0]) s += std::string(" ") + f.name + "=" + f.text;
    // The flag has no text, so "on_change":false renders as nothing; when true it always comes
    // last, after the texts.
    if (t.on_change) s += " on-change";
    return s;
}

// What the most recent hook call saw: the number of calls since SetUp, whether the conversion
// succeeded, and the rendered typed request. The test thread reads it after each answer while the
// server thread writes it.
struct Converted {
    int calls = 0;
    bool ok = false;
    std::string typed;
} g_converted; // guarded by g_command

// Takes the place of the execute-Modbus hook. It converts the route's request with the fixed
// project "/srv/plant", records the result and always replies with a fixed ok document and 0, so
// each accepted route answers 200 whatever the conversion gave.
int convert_hook(void*, const ZMCLI_WebModbusRequest* q, ZMCLI_WebJsonReply* reply, ZMCLI_WebHookResult*) {
    // The same lock the test takes before reading g_converted, because this runs on the server's
    // thread.
    std::lock_guard<std::mutex> lk(g_command);
    ZMCLI_ModbusTypedRequest t;
    g_converted.calls++;
    g_converted.ok = daemon_web_modbus_typed(q, "/srv/plant", &t);
    g_converted.typed = render(t);
    static const char kOk[] = "{\"status\":\"ok\"}";
    // The reply carries an explicit length, so the terminating NUL is neither copied nor counted
    // (sizeof kOk - 1).
    std::memcpy(reply->text, kOk, sizeof kOk - 1);
    reply->length = sizeof kOk - 1;
    return 0;
}

class WebModbusTyped : public WebLoopback {
  protected:
    // g_converted is reset before the server starts, so `calls` counts only this test's requests.
    void SetUp() override {
        WebLoopback::SetUp();
        {
            std::lock_guard<std::mutex> lk(g_command);
            g_converted = Converted{};
        }
        ZMCLI_WebBackend b = minimal_backend();
        b.peer_allowed = same_user;
        b.services.execute_modbus = convert_hook;
        start_with(b);
    }
    // Only POST and PUT declare JSON. Every request sends a Content-Length, including
    // "Content-Length: 0" for the empty POST to the status route.
    Answer call(const std::string& method, const std::string& target, const std::string& body) {
        std::string headers;
        if (method == "POST" || method == "PUT") headers = "Content-Type: application/json\r\n";
        return request(method, target, headers + "Content-Length: " + std::to_string(body.size()) + "\r\n",
                       body);
    }
};

// Each row is a route, a body and the expected rendering. It shows that numbers become decimal
// text (1502 → "1502"), that address text such as "0x10" is kept as written, and that a values
// array [1,0,"1"] joins into "1,0,1". A percent-encoded path segment "Set%20point" arrives as "Set
// point", and both underscore and hyphen spellings of member names are accepted.
TEST_F(WebModbusTyped, BodiesBecomeTypedRequests) {
    struct {
        const char* method;
        const char* target;
        const char* body;
        const char* typed;
    } const rows[] = {
        {"POST", "/api/v1/modbus/read",
         R"({"transport":"tcp","host":"127.0.0.1","tcp_port":1502,"unit_id":7,"table":"holding-registers",)"
         R"("address":"0x10","count":4,"timeout":250})",
         "op=1 project=/srv/plant transport=tcp host=127.0.0.1 tcp-port=1502 unit-id=7 timeout=250 "
         "table=holding-registers address=0x10 count=4"},
        {"POST", "/api/v1/modbus/write", R"({"channel":"meter","table":"coils","address":3,"values":[1,0,"1"]})",
         "op=2 project=/srv/plant channel=meter table=coils address=3 values=1,0,1"},
        {"POST", "/api/v1/modbus/read",
         R"({"transport":"rtu","port":"/dev/ttyS1","baud":19200,"data-bits":7,"parity":"even","stop-bits":2})",
         "op=1 project=/srv/plant transport=rtu port=/dev/ttyS1 baud=19200 data-bits=7 parity=even stop-bits=2"},
        {"POST", "/api/v1/modbus/file-record/write",
         R"({"file_number":4,"record_number":"1","values":"5,6"})",
         "op=4 project=/srv/plant values=5,6 file-number=4 record-number=1"},
        {"POST", "/api/v1/modbus/fifo/read", R"({"address":"0x04D2"})", "op=5 project=/srv/plant address=0x04D2"},
        {"POST", "/api/v1/modbus/status", "", "op=6 project=/srv/plant"},
        {"GET", "/api/v1/modbus/resources?database=meter", "", "op=7 project=/srv/plant database=meter"},
        {"PUT", "/api/v1/modbus/resources/Set%20point", R"({"database":"meter","value":"230.5"})",
         "op=10 project=/srv/plant database=meter resource=Set point value=230.5"},
        {"POST", "/api/v1/modbus/commands/Limits/read", R"({"database":"meter","command":"Limits"})",
         "op=13 project=/srv/plant database=meter command=Limits"},
        {"PUT", "/api/v1/modbus/commands/Limits", R"({"database":"meter","value":"[1,2]"})",
         "op=14 project=/srv/plant database=meter command=Limits value=[1,2]"},
        {"POST", "/api/v1/modbus/polls",
         R"({"job":"v1","database":"meter","resource":"Voltage","interval":100,"stale_after":"500","on_change":true})",
         "op=15 project=/srv/plant database=meter resource=Voltage job=v1 interval=100 stale-after=500 on-change"},
        {"POST", "/api/v1/modbus/polls", R"({"job":"v2","command":"Readings","interval":"10","on-change":false})",
         "op=15 project=/srv/plant command=Readings job=v2 interval=10"},
        {"DELETE", "/api/v1/modbus/polls/v1", "", "op=16 project=/srv/plant job=v1"},
        {"GET", "/api/v1/modbus/polls?job=v1", "", "op=17 project=/srv/plant job=v1"},
        {"GET", "/api/v1/modbus/values/v1/latest", "", "op=18 project=/srv/plant job=v1"},
        {"GET", "/api/v1/modbus/values/v1/history?after=44&count=256", "",
         "op=19 project=/srv/plant count=256 after=44 job=v1"},
    };
    // request() returns only after the hook has replied, so g_converted already holds this row's
    // conversion when it is read.
    for (const auto& r : rows) {
        const Answer a = call(r.method, r.target, r.body);
        // The status is checked before the lock is taken. That keeps g_command free while the
        // server thread may still be working.
        EXPECT_EQ(a.status, 200) << r.target << " " << r.body << "\n" << a.body;
        std::lock_guard<std::mutex> lk(g_command);
        EXPECT_TRUE(g_converted.ok) << r.body;
        EXPECT_EQ(g_converted.typed, r.typed) << r.method << " " << r.target << " " << r.body;
    }
}

// Each refused row must get 400 with code invalid_modbus_request, and details.field when the row
// names one. The final check on `calls` proves that no refusal reached the hook.
TEST_F(WebModbusTyped, RefusedBodiesNeverReachTheService) {
    // 256 bytes of host text, more than the host text can carry.
    const std::string long_host(256, 'h');
    struct {
        const char* method;
        std::string target;
        std::string body;
        const char* field; // details.field, "" when the body as a whole is refused
    } const rows[] = {
        {"POST", "/api/v1/modbus/read", "{\"transport\":\"tcp\"", ""},
        {"POST", "/api/v1/modbus/read", "[\"read\"]", ""},
        {"POST", "/api/v1/modbus/read", R"({"function":"3"})", "function"},
        {"POST", "/api/v1/modbus/read", R"({"count":false})", "count"},
        {"POST", "/api/v1/modbus/read", "{\"host\":\"" + long_host + "\"}", "host"},
        {"POST", "/api/v1/modbus/read", R"({"host":"a\tb"})", "host"},
        {"POST", "/api/v1/modbus/write", R"({"values":[1,[2]]})", "values"},
        {"POST", "/api/v1/modbus/polls", R"({"job":"v1","on_change":1})", "on_change"},
        {"POST", "/api/v1/modbus/commands/Limits/read", R"({"command":"Readings"})", "command"},
        {"GET", "/api/v1/modbus/values/v1/history?job=v2", "", "job"},
        {"GET", "/api/v1/modbus/polls?interval=" + std::string(16, '1'), "", "interval"},
    };
    for (const auto& r : rows) {
        const Answer a = call(r.method, r.target, r.body);
        EXPECT_EQ(a.status, 400) << r.target << " " << r.body << "\n" << a.body;
        EXPECT_TRUE(a.has("\"code\":\"invalid_modbus_request\"")) << a.body;
        // An empty field marks a body refused as a whole, such as unterminated JSON or a top-level
        // array, so only the code is checked.
        if (*r.field) {
            EXPECT_TRUE(a.has(std::string("\"field\":") + quoted(r.field))) << r.body << "\n" << a.body;
        }
    }
    std::lock_guard<std::mutex> lk(g_command);
    EXPECT_EQ(g_converted.calls, 0);
}

// The conversion on its own: texts that do not fit or are not terminated,
// and operations outside the table, are refused rather than cut.
TEST(WebModbusConversion, RefusesWhatTheTypedRequestCannotCarry) {
    // Zero-initialised, so every text is empty. With the poll-status operation and a null project
    // it renders as the bare "op=17".
    ZMCLI_WebModbusRequest in{};
    ZMCLI_ModbusTypedRequest out;
    in.operation = ZMCLI_WEB_MODBUS_POLL_STATUS;
    EXPECT_TRUE(daemon_web_modbus_typed(&in, nullptr, &out));
    EXPECT_EQ(render(out), "op=17");
    // 0, 20 and -1 lie outside the operations the routes produce, which run from 1 to 19 in the
    // rows above.
    for (const int op : {0, 20, -1}) {
        in.operation = op;
        EXPECT_FALSE(daemon_web_modbus_typed(&in, "", &out)) << op;
    }
    in.operation = ZMCLI_WEB_MODBUS_READ;
    // Filling the whole array leaves no NUL, and the conversion refuses instead of cutting.
    // Putting the NUL in the last byte gives the longest accepted host, which arrives whole: its
    // strlen is sizeof - 1.
    std::memset(in.host, 'h', sizeof in.host); // no terminator
    EXPECT_FALSE(daemon_web_modbus_typed(&in, "", &out));
    in.host[sizeof in.host - 1] = '\0';
    EXPECT_TRUE(daemon_web_modbus_typed(&in, "", &out));
    EXPECT_EQ(std::strlen(out.host), sizeof in.host - 1);
    // The project text limit lies between these lengths: 1024 characters are refused and 1023 are
    // accepted.
    EXPECT_FALSE(daemon_web_modbus_typed(&in, std::string(1024, 'p').c_str(), &out));
    EXPECT_TRUE(daemon_web_modbus_typed(&in, std::string(1023, 'p').c_str(), &out));
    EXPECT_FALSE(daemon_web_modbus_typed(nullptr, "", &out));
}

// ---- the daemon's hook over the real service ------------------------------------

class WebModbusHook : public WebLoopback {
  protected:
    void SetUp() override {
        // As the program does at start: profiles are found by name or file.
        zmcli_modbus_set_database_registry(zmcli_database_resolve, zmcli_database_resource_list);
        WebLoopback::SetUp();
        ZMCLI_WebBackend b = minimal_backend();
        b.peer_allowed = same_user;
        // Both hooks are the daemon's own functions, so each answer in these tests comes from the
        // real Modbus service rather than a script.
        b.services.execute_modbus = daemon_web_execute_modbus;
        b.services.wait_modbus_sample = daemon_web_wait_modbus_sample;
        start_with(b);
    }
    // limit_ms is passed through to request(). The lock test raises it to 15000 ms so that its
    // 20-second wait decides the outcome.
    Answer call(const std::string& method, const std::string& target, const std::string& body = "",
                int limit_ms = 10000) {
        std::string headers;
        if (method == "POST" || method == "PUT") headers = "Content-Type: application/json\r\n";
        return request(method, target, headers + "Content-Length: " + std::to_string(body.size()) + "\r\n",
                       body, limit_ms);
    }
};

// A port on loopback that nothing listens on (connections are refused).
int closed_port() {
    // Port 0 lets the system pick a free port. Reading the port and then closing the listener
    // leaves a port where connections are refused.
    const int fd = pf::tcp_listen("127.0.0.1", 0, 1);
    const int port = pf::local_port(fd);
    pf::close_fd(fd);
    return port;
}

// The rows map service outcomes to HTTP statuses. Asking for the values of an unknown job gives
// 409, and deleting an unknown job gives 404. Textual refusals give 422 with
// modbus_operation_failed, and an option that is too long gives 400. A refused connection gives
// 502, and an unknown table gives 400 with modbus_invalid_config.
TEST_F(WebModbusHook, ServiceAnswersGoOutWithTheirStatus) {
    const std::string refused = std::to_string(closed_port());
    struct {
        const char* method;
        std::string target;
        std::string body;
        int status;
        const char* has;
    } const rows[] = {
        {"GET", "/api/v1/modbus/polls", "", 200, "\"jobs\":[]"},
        {"GET", "/api/v1/modbus/values/nojob/latest", "", 409, "not available"},
        {"GET", "/api/v1/modbus/values/nojob/history?after=1", "", 409, "not available"},
        {"DELETE", "/api/v1/modbus/polls/nojob", "", 404, "was not found"},
        // Refusals the service words as text go out as JSON all the same.
        {"POST", "/api/v1/modbus/polls",
         R"({"job":"p1","interval":5,"resource":"r","database":"d","transport":"tcp","host":"127.0.0.1"})", 422,
         R"("code":"modbus_operation_failed","message":"--interval must be 10..86400000 ms")"},
        {"POST", "/api/v1/modbus/polls", R"({"job":"p1","interval":100})", 422,
         R"("message":"poll start requires a stable --job, --interval, a profile selector, one resource or )"
         R"(command, and endpoint options")"},
        // The route lets a list of 505 bytes through; as the option
        // "--values=..." it is longer than an option may be.
        {"POST", "/api/v1/modbus/write", "{\"values\":\"" + std::string(505, '1') + "\"}", 400,
         "invalid_modbus_request"},
        {"POST", "/api/v1/modbus/read",
         R"({"transport":"tcp","host":"127.0.0.1","tcp_port":)" + refused +
             R"(,"unit_id":1,"table":"coils","address":0,"count":1,"timeout":500})",
         502, "modbus_transport_error"},
        {"POST", "/api/v1/modbus/read",
         R"({"transport":"tcp","host":"127.0.0.1","tcp_port":)" + refused +
             R"(,"unit_id":1,"table":"nonsense","address":0,"count":1})",
         400, "modbus_invalid_config"},
    };
    // Every answer, success or refusal, must be declared as application/json and must parse. The
    // token array is sized from the body length plus two.
    for (const auto& r : rows) {
        const Answer a = call(r.method, r.target, r.body);
        EXPECT_EQ(a.status, r.status) << r.method << " " << r.target << "\n" << a.body;
        EXPECT_TRUE(a.has(r.has)) << r.target << "\n" << a.body;
        EXPECT_NE(a.head.find("application/json"), std::string::npos) << a.head;
        std::vector<ZMCLI_JsonToken> tok(a.body.size() + 2);
        EXPECT_GE(zmcli_json_parse(a.body.c_str(), tok.data(), static_cast<int>(tok.size())), 1) << a.body;
    }
}

// The daemon holds its command lock (a long IPC command): Modbus requests
// over the Web still run, since the hook takes only the service's locks.
TEST_F(WebModbusHook, RunsWhileTheDaemonCommandLockIsHeld) {
    // The daemon's command mutex is held on this thread for as long as both requests run. If the
    // hook took that mutex, neither future would become ready within 20 s, and the ASSERTs would
    // fail.
    std::unique_lock<std::mutex> held(daemon_command_mutex());
    auto status = std::async(std::launch::async, [&] { return call("GET", "/api/v1/modbus/polls", "", 15000); });
    auto value = std::async(std::launch::async,
                            [&] { return call("GET", "/api/v1/modbus/values/nojob/latest", "", 15000); });
    ASSERT_EQ(status.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(value.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The lock is released only after both answers are ready, so both answers were made while the
    // lock was held.
    held.unlock();
    EXPECT_EQ(status.get().status, 200);
    EXPECT_EQ(value.get().status, 409);
}

// A Modbus TCP peer on loopback: every holding and input register reads as
// its address; one thread per connection.
class RegisterPeer {
  public:
    // fd_ is declared before port, so it is initialised first and port can be read from it. The
    // listener uses an ephemeral port and a backlog of 8.
    RegisterPeer() : fd_(pf::tcp_listen("127.0.0.1", 0, 8)), port(pf::local_port(fd_)) {
        // The accept thread waits at most 50 ms at a time so it notices stop_. Each accepted
        // connection gets its own thread, added to conns_ under mu_.
        accept_ = std::thread([this] {
            while (!stop_.load()) {
                const int c = pf::accept_with_timeout(fd_, 50);
                if (c < 0) continue;
                std::lock_guard<std::mutex> lk(mu_);
                conns_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    // The accept thread is joined first so that conns_ can no longer grow while it is walked. Each
    // connection thread rechecks stop_ at least every 50 ms and then closes its socket.
    ~RegisterPeer() {
        stop_ = true;
        accept_.join();
        for (std::thread& t : conns_) t.join();
        pf::close_fd(fd_);
    }

  private:
    // Reads the 7-byte MBAP header. Its length field, bytes 4 and 5, counts the unit id plus the
    // PDU, so the PDU is len - 1 bytes. A register read has len 6: function, address high and low,
    // count high and low.
    void serve(int c) {
        uint8_t head[7], pdu[260];
        while (!stop_.load()) {
            // A quiet connection loops back to recheck stop_ instead of blocking in recv.
            if (pf::wait_readable(c, 50) <= 0) continue;
            if (!pf::recv_all(c, head, sizeof head)) break;
            const std::size_t len = static_cast<std::size_t>(head[4] << 8 | head[5]);
            // len < 2 leaves no function code, and a PDU larger than pdu cannot be held. Either
            // case, or a short read, ends the connection.
            if (len < 2 || len - 1 > sizeof pdu || !pf::recv_all(c, pdu, len - 1)) break;
            std::vector<uint8_t> reply(head, head + 7);
            const unsigned address = static_cast<unsigned>(pdu[1] << 8 | pdu[2]);
            const unsigned count = static_cast<unsigned>(pdu[3] << 8 | pdu[4]);
            // Only reads of holding or input registers (functions 3 and 4) are answered, and only
            // with a 5-byte PDU and a count of 1..125. Anything else gets an exception reply: the
            // function code with its high bit set, followed by exception code 1.
            if ((pdu[0] == 3 || pdu[0] == 4) && len == 6 && count >= 1 && count <= 125) {
                reply.push_back(pdu[0]);
                reply.push_back(static_cast<uint8_t>(2 * count));
                // Each register's value is its own address, sent high byte first. Address 100 with
                // count 2 returns 0x0064 and 0x0065.
                for (unsigned i = 0; i < count; i++) {
                    reply.push_back(static_cast<uint8_t>((address + i) >> 8));
                    reply.push_back(static_cast<uint8_t>(address + i));
                }
            } else {
                reply.push_back(static_cast<uint8_t>(pdu[0] | 0x80));
                reply.push_back(1);
            }
            // The header's length is rewritten to count everything after its first six bytes. For
            // count 2 the reply is 7 + 2 + 4 = 13 bytes, giving a length of 7.
            const std::size_t n = reply.size() - 6;
            reply[4] = static_cast<uint8_t>(n >> 8);
            reply[5] = static_cast<uint8_t>(n);
            if (!pf::send_all(c, reply.data(), reply.size())) break;
        }
        pf::close_fd(c);
    }
    int fd_;
    std::atomic<bool> stop_{false};
    // Guards conns_ against the accept thread; the destructor walks conns_ only after that thread
    // has ended.
    std::mutex mu_;
    std::vector<std::thread> conns_;
    std::thread accept_;

  public:
    const int port;
};

// Every Web user of the service at once, as the thread sanitizer build runs
// it: a poll job's worker, three streams waiting for its samples, clients
// reading its values and sending commands to the same endpoint, then the
// stop while all of that runs.
TEST_F(WebModbusHook, PollJobStreamsValuesCommandsAndStopAtOnce) {
    RegisterPeer peer;
    // A profile named by path must lie where the service started: a copy in
    // the working directory, removed at the end.
    const std::string meter = "web_modbus_meter_" + std::to_string(::getpid()) + ".yaml";
    {
        // Both streams are checked after the copy, so a missing example profile or an unwritable
        // directory stops the test here.
        std::ifstream in(std::string(ZM_TEST_SOURCE_DIR) + "/examples/meter.yaml", std::ios::binary);
        std::ofstream out(meter, std::ios::binary);
        out << in.rdbuf();
        ASSERT_TRUE(in && out) << meter;
    }
    // The destructor removes the copy however the test leaves, including an early return from an
    // ASSERT.
    struct Remove {
        std::string path;
        ~Remove() { std::remove(path.c_str()); }
    } remove_meter{meter};
    // The same endpoint fragment serves the poll job and the direct reads, so both talk to this
    // peer at once.
    const std::string ep = R"("transport":"tcp","host":"127.0.0.1","unit_id":1,"tcp_port":)" + std::to_string(peer.port);
    // Starts job t1, reading resource Voltage through the copied profile every 10 ms.
    Answer a = call("POST", "/api/v1/modbus/polls",
                    R"({"job":"t1","interval":10,"resource":"Voltage","database":")" + meter + "\"," + ep + "}");
    ASSERT_EQ(a.status, 200) << a.body;

    std::vector<std::thread> streams;
    std::atomic<int> ended_with_samples{0};
    for (int i = 0; i < 3; i++)
        streams.emplace_back([&] {
            // A raw socket is used because the stream's reply does not end until the job is
            // stopped. read_all waits up to 30 s for the close.
            const int fd = connect_to(port);
            const std::string req = "GET /api/v1/modbus/values/t1/stream HTTP/1.1\r\n" + host() + "\r\n";
            pf::send_all(fd, req.data(), req.size());
            // Until the job is stopped and the stream ends.
            const std::string seen = read_all(fd, 30000);
            pf::close_fd(fd);
            if (seen.find("event: modbus") != std::string::npos) ended_with_samples++;
        });
    // Two clients make 15 requests each. Client 0 reads history and client 1 reads registers
    // directly. Any status other than 200, apart from a 409 on history, counts as bad.
    std::atomic<int> bad{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; i++)
        clients.emplace_back([&, i] {
            for (int k = 0; k < 15; k++) {
                const Answer r = i == 0 ? call("GET", "/api/v1/modbus/values/t1/history?after=0&count=4")
                                        : call("POST", "/api/v1/modbus/read",
                                               "{" + ep + R"(,"table":"holding-registers","address":100,"count":2})");
                // A history may come before the first sample (409).
                if (r.status != 200 && !(i == 0 && r.status == 409)) bad++;
            }
        });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(bad.load(), 0);
    a = call("GET", "/api/v1/modbus/values/t1/latest");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.has("\"value\":10")) << a.body; // register 100 at 0.1 V a step
    // Deleting the job is what ends the three streams, so the join below returns only once each
    // stream has closed.
    a = call("DELETE", "/api/v1/modbus/polls/t1");
    EXPECT_EQ(a.status, 200) << a.body;
    for (std::thread& t : streams) t.join();
    EXPECT_EQ(ended_with_samples.load(), 3);
    // The kept connection to the peer goes before the peer does.
    zmcli_modbus_service_shutdown(2000);
    zmcli_modbus_service_restart();
}

// ---- the value stream against a scripted job ---------------------------------------

// A job of the stand-in service: samples oldest..latest retained, the
// cursors the stream asked for, and whether it still exists.
struct ScriptedJob {
    // Guards every field below. The test thread changes them through script() while the server's
    // threads run the two hooks.
    std::mutex mu;
    bool exists = true;
    // Sequences oldest..latest are what history can return; latest 0 means nothing is stored yet.
    uint64_t oldest = 0, latest = 0; // 0: nothing stored yet
    std::vector<std::string> asked; // "after" of each history request
    int status_requests = 0;
    int waits = 0;
} g_job;

// Appends a newline and counts it in the length. The stream test checks that this newline does not
// end an event's data early.
void put(ZMCLI_WebJsonReply* reply, const std::string& s, int status) {
    std::memcpy(reply->text, s.data(), s.size());
    reply->text[s.size()] = '\n'; // the service ends its documents with one
    reply->length = s.size() + 1;
    reply->status = status;
}

// Answers only poll status and value history; every other operation returns -1 with no reply. Poll
// status lists the asked job while it exists. History records the cursor it was asked for, then
// answers one of three ways: 409 "not available" when the job is gone or empty, 409 cursor
// expired, or the retained samples.
int scripted_modbus(void*, const ZMCLI_WebModbusRequest* q, ZMCLI_WebJsonReply* reply, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_job.mu);
    const std::string job = q->job;
    if (q->operation == ZMCLI_WEB_MODBUS_POLL_STATUS) {
        g_job.status_requests++;
        put(reply, g_job.exists ? "{\"status\":\"ok\",\"jobs\":[{\"job\":\"" + job + "\"}]}" : "{\"status\":\"ok\",\"jobs\":[]}",
            200);
        return 0;
    }
    if (q->operation != ZMCLI_WEB_MODBUS_VALUE_HISTORY) return -1;
    g_job.asked.emplace_back(q->after);
    if (!g_job.exists || g_job.latest == 0) {
        put(reply, "{\"status\":\"error\",\"error\":{\"code\":\"modbus_command_failed\",\"message\":\"Modbus poll "
                   "value is not available\",\"details\":{},\"retryable\":false}}",
            409);
        return -1;
    }
    // Both cursor and count are parsed as numbers, so the stream must send both as digits.
    const uint64_t after = std::stoull(q->after);
    const unsigned count = static_cast<unsigned>(std::stoul(q->count));
    char head[256];
    // With oldest 45, a cursor of 44 gives 45, which is not below 45, so the history is still
    // whole. A cursor of 43 gives 44 < 45 and is expired. A cursor of 0 means "from the start" and
    // never expires.
    if (after != 0 && after + 1 < g_job.oldest) {
        std::snprintf(head, sizeof head,
                      "{\"status\":\"error\",\"error\":{\"code\":\"modbus_cursor_expired\",\"message\":\"requested "
                      "Modbus history is no longer retained\",\"details\":{\"job\":\"%s\",\"requested_after\":%llu,"
                      "\"oldest_sequence\":%llu,\"latest_sequence\":%llu},\"retryable\":true}}",
                      job.c_str(), static_cast<unsigned long long>(after),
                      static_cast<unsigned long long>(g_job.oldest), static_cast<unsigned long long>(g_job.latest));
        put(reply, head, 409);
        return -1;
    }
    std::snprintf(head, sizeof head, "{\"status\":\"ok\",\"job\":\"%s\",\"oldest_sequence\":%llu,\"latest_sequence\":%llu,\"samples\":[",
                  job.c_str(), static_cast<unsigned long long>(g_job.oldest),
                  static_cast<unsigned long long>(g_job.latest));
    std::string s = head;
    uint64_t next = after;
    unsigned n = 0;
    // Samples run from the larger of after + 1 and oldest, up to latest, and at most count of
    // them. With after 0, oldest 45, latest 300 and count 256 this is 45..300, exactly 256
    // samples. With after 120 it is 121..300.
    for (uint64_t seq = std::max(after + 1, g_job.oldest); seq <= g_job.latest && n < count; seq++, n++) {
        // A reading whose own JSON has a "count" member, as a read's has.
        s += (n ? ",{\"sequence\":" : "{\"sequence\":") + std::to_string(seq) +
             ",\"timestamp_ms\":1,\"quality\":\"good\",\"sample\":{\"result\":{\"count\":7}}}";
        next = seq;
    }
    // next_after is the last sequence sent, or the cursor itself when nothing was sent; gaps is
    // always 0.
    s += "],\"count\":" + std::to_string(n) + ",\"next_after\":" + std::to_string(next) + ",\"gaps\":0}";
    put(reply, s, 200);
    return 0;
}

// Rechecks every 5 ms until wait_ms has passed. It returns -1 once the job is gone, 1 once a
// sample newer than after exists, and 0 at the deadline. The existence check comes first, so a
// removed job wins over new samples. Each pass increments waits.
int scripted_wait(void*, const char*, uint64_t after, int wait_ms) {
    const int64_t end = pf::monotonic_ms() + wait_ms;
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(g_job.mu);
            g_job.waits++;
            if (!g_job.exists) return -1;
            if (g_job.latest > after) return 1;
        }
        if (pf::monotonic_ms() >= end) return 0;
        pf::sleep_ms(5);
    }
}

// Runs f under the job's lock, so each change is seen whole by the hooks.
template <class F> void script(F f) {
    std::lock_guard<std::mutex> lk(g_job.mu);
    f(g_job);
}

// One SSE event: its id line ("" without), name and data.
struct Event {
    std::string id, name, data;
};

// The events of a stream's text after its head.
std::vector<Event> events_of(const std::string& raw) {
    // Skips the HTTP head up to its blank CRLF line. Events are then split on "\n\n", and a
    // trailing block without that end is ignored. Blocks without an event name, such as comment
    // lines, are dropped. Only the last data line of a block is kept.
    std::vector<Event> out;
    std::size_t at = raw.find("\r\n\r\n");
    if (at == std::string::npos) return out;
    at += 4;
    while (at < raw.size()) {
        const std::size_t end = raw.find("\n\n", at);
        if (end == std::string::npos) break;
        const std::string block = raw.substr(at, end - at);
        at = end + 2;
        Event e;
        std::size_t p = 0;
        // The loop runs while p <= size so that a last line without a newline is still read; p
        // then moves past the end.
        while (p <= block.size()) {
            std::size_t nl = block.find('\n', p);
            if (nl == std::string::npos) nl = block.size();
            const std::string line = block.substr(p, nl - p);
            if (line.rfind("id: ", 0) == 0) e.id = line.substr(4);
            if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
            if (line.rfind("data: ", 0) == 0) e.data = line.substr(6);
            p = nl + 1;
        }
        if (!e.name.empty()) out.push_back(e);
    }
    return out;
}

// The first sample sequence a modbus event carries.
uint64_t first_sequence(const Event& e) {
    // Skips the 12 characters of the prefix, and stoull stops at the following comma. The result
    // is 0 when the event carries no sample.
    const std::size_t k = e.data.find("{\"sequence\":");
    return k == std::string::npos ? 0 : std::stoull(e.data.substr(k + 12));
}

// Longer than a stream's wait between passes: a closed stream has noticed.
constexpr int kQuietMs = 400;

class WebModbusStream : public WebLoopback {
  protected:
    // g_job is reset here, but the server is not started. Each test can change b before calling
    // start_with.
    void SetUp() override {
        WebLoopback::SetUp();
        script([](ScriptedJob& j) {
            j.exists = true;
            j.oldest = j.latest = 0;
            j.asked.clear();
            j.status_requests = j.waits = 0;
        });
        b = minimal_backend();
        b.peer_allowed = same_user;
        b.services.execute_modbus = scripted_modbus;
        b.services.wait_modbus_sample = scripted_wait;
    }
    void TearDown() override {
        // The sockets the test still holds are closed before the base teardown runs.
        for (int fd : open_fds) pf::close_fd(fd);
        WebLoopback::TearDown();
    }
    // Opens a stream; the socket, its text so far in *seen.
    int open(const std::string& target, const std::string& headers, std::string* seen, const char* until) {
        const int fd = connect_to(port);
        open_fds.push_back(fd);
        // A GET with no body: the headers end with the blank line.
        const std::string req = "GET " + target + " HTTP/1.1\r\n" + host() + headers + "\r\n";
        pf::send_all(fd, req.data(), req.size());
        // Its own text: an earlier stream's would satisfy the wait at once.
        seen->clear();
        // EXPECT rather than ASSERT, so the socket is returned and recorded for TearDown even when
        // the marker never comes.
        EXPECT_TRUE(read_until(fd, until, seen)) << target << "\n" << *seen;
        return fd;
    }
    ZMCLI_WebBackend b{};
    std::vector<int> open_fds;
};

TEST_F(WebModbusStream, ReadyThenSamplesWithNextAfterAsIdThenTheEndWhenTheJobGoes) {
    start_with(b);
    // Three samples are stored. "id: 3" marks the first modbus event, whose id is its next_after.
    script([](ScriptedJob& j) { j.oldest = 1, j.latest = 3; });
    std::string seen;
    const int fd = open("/api/v1/modbus/values/meter.v_1/stream", "", &seen, "id: 3\n");
    EXPECT_EQ(seen.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen;
    for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-store\r\n",
                          "X-Content-Type-Options: nosniff\r\n"})
        EXPECT_NE(seen.find(h), std::string::npos) << h;
    // More samples arrive while the stream waits.
    script([](ScriptedJob& j) { j.latest = 5; });
    // Raising latest to 5 releases the waiting stream. Its next event starts at 4 and carries id
    // 5.
    ASSERT_TRUE(read_until(fd, "id: 5\n", &seen)) << seen;
    // Once the job is gone, read_all collects the rest until the server closes the connection.
    script([](ScriptedJob& j) { j.exists = false; });
    seen += read_all(fd, 10000);
    const std::vector<Event> ev = events_of(seen);
    // Exactly ready plus two modbus events: the end adds no named event.
    ASSERT_EQ(ev.size(), 3u) << seen;
    EXPECT_EQ(ev[0].name, "ready");
    EXPECT_EQ(ev[0].data, "{\"status\":\"ok\",\"job\":\"meter.v_1\"}");
    EXPECT_EQ(ev[1].name, "modbus");
    EXPECT_EQ(ev[1].id, "3");
    EXPECT_EQ(first_sequence(ev[1]), 1u);
    EXPECT_NE(ev[1].data.find("\"next_after\":3,"), std::string::npos) << ev[1].data;
    EXPECT_EQ(ev[2].id, "5");
    EXPECT_EQ(first_sequence(ev[2]), 4u);
    // The reply's own trailing newline would have ended the data early.
    EXPECT_EQ(ev[2].data.back(), '}');
    // Waiting was the worker's signal, not a pass every few milliseconds.
    script([](ScriptedJob& j) {
        EXPECT_EQ(j.asked.front(), "0");
        EXPECT_LT(j.asked.size(), 20u) << "history asked on every pass";
        // At least one poll-status request reached the hook during the stream.
        EXPECT_GE(j.status_requests, 1);
    });
}

TEST_F(WebModbusStream, ResumesAfterLastEventIdAndAfterAGapFromTheOldestRetained) {
    start_with(b);
    // 300 samples of which 45..300 are retained.
    script([](ScriptedJob& j) { j.oldest = 45, j.latest = 300; });
    struct {
        const char* last_event_id;
        bool gap;
        uint64_t first;
    } const rows[] = {
        {"120", false, 121}, // within what is retained: the next one
        {"44", false, 45},   // just before the oldest: still whole
        {"1", true, 45},     // evicted: a gap, then the oldest retained one
        {"43", true, 45},
    };
    for (const auto& r : rows) {
        script([](ScriptedJob& j) { j.asked.clear(); });
        std::string seen;
        // The marker is the end of the event that reaches sequence 300, ending with next_after
        // 300, gaps 0 and the blank line.
        const int fd = open("/api/v1/modbus/values/j1/stream", std::string("Last-Event-ID: ") + r.last_event_id + "\r\n",
                            &seen, "\"next_after\":300,\"gaps\":0}\n\n");
        const std::vector<Event> ev = events_of(seen);
        ASSERT_GE(ev.size(), 2u) << seen;
        // Index of the first modbus event: right after ready, or after the gap event when there is
        // one.
        std::size_t k = 1;
        if (r.gap) {
            ASSERT_EQ(ev[1].name, "gap") << r.last_event_id;
            EXPECT_NE(ev[1].data.find("\"code\":\"modbus_cursor_expired\""), std::string::npos);
            EXPECT_NE(ev[1].data.find("\"oldest_sequence\":45,"), std::string::npos);
            // The gap has no id, so a client's Last-Event-ID is not moved by it.
            EXPECT_TRUE(ev[1].id.empty());
            k = 2;
        }
        ASSERT_LT(k, ev.size()) << seen;
        EXPECT_EQ(ev[k].name, "modbus") << r.last_event_id;
        EXPECT_EQ(first_sequence(ev[k]), r.first) << r.last_event_id;
        script([&](ScriptedJob& j) {
            ASSERT_FALSE(j.asked.empty());
            EXPECT_EQ(j.asked[0], r.last_event_id);
            if (r.gap) {
                ASSERT_GE(j.asked.size(), 2u);
                // After an expired cursor, history is asked again from oldest - 1, which is 44, so
                // sampling resumes at 45.
                EXPECT_EQ(j.asked[1], "44");
            }
        });
        // Everything from there up to 300 came, in order, without repeats.
        uint64_t expect = r.first;
        // Each event must start at the previous event's id + 1, ending with an expectation of 301.
        for (std::size_t i = k; i < ev.size(); i++) {
            EXPECT_EQ(first_sequence(ev[i]), expect) << seen;
            expect = std::stoull(ev[i].id) + 1;
        }
        EXPECT_EQ(expect, 301u);
        // Its later passes would mix with the next stream's requests.
        pf::close_fd(fd);
        // Removed from open_fds because it is already closed; TearDown would otherwise close it a
        // second time.
        open_fds.pop_back();
        pf::sleep_ms(kQuietMs);
    }
}

TEST_F(WebModbusStream, RefusesBadJobNamesCursorsAndQueries) {
    start_with(b);
    struct {
        std::string target;
        std::string headers;
        const char* code;
        const char* message;
    } const rows[] = {
        {"/api/v1/modbus/values/" + std::string(64, 'j') + "/stream", "", "invalid_modbus_request",
         "Modbus job name is too long"},
        {"/api/v1/modbus/values/a%20b/stream", "", "invalid_modbus_request", "Modbus job name is invalid"},
        {"/api/v1/modbus/values/a%00b/stream", "", "invalid_modbus_request", "Modbus job name is invalid"},
        {"/api/v1/modbus/values/a%2/stream", "", "invalid_modbus_request", "Modbus job name is invalid"},
        {"/api/v1/modbus/values/a:b/stream", "", "invalid_modbus_request", "Modbus job name is invalid"},
        {"/api/v1/modbus/values/%00/stream", "", "invalid_modbus_request", "Modbus job name is invalid"},
        {"/api/v1/modbus/values/j1/stream?from=now", "", "invalid_modbus_request", "Modbus stream query is invalid"},
        {"/api/v1/modbus/values/j1/stream", "Last-Event-ID: abc\r\n", "invalid_modbus_cursor",
         "Last-Event-ID must be a sequence number"},
        {"/api/v1/modbus/values/j1/stream", "Last-Event-ID: -1\r\n", "invalid_modbus_cursor",
         "Last-Event-ID must be a sequence number"},
        {"/api/v1/modbus/values/j1/stream", "Last-Event-ID: 18446744073709551616\r\n", "invalid_modbus_cursor",
         "Last-Event-ID must be a sequence number"},
    };
    for (const auto& r : rows) {
        const Answer a = request("GET", r.target, r.headers);
        EXPECT_EQ(a.status, 400) << r.target << " " << r.headers << "\n" << a.body;
        EXPECT_TRUE(a.has(std::string("\"code\":\"") + r.code + "\"")) << a.body;
        EXPECT_TRUE(a.has(std::string("\"message\":\"") + r.message + "\"")) << r.target << "\n" << a.body;
    }
    // A name of 63 allowed characters, percent-encoded or not, is a job.
    script([](ScriptedJob& j) { j.exists = false; });
    for (const std::string& name : {std::string(63, 'j'), std::string("%41-b.c_9")}) {
        const Answer a = request("GET", "/api/v1/modbus/values/" + name + "/stream", "");
        EXPECT_EQ(a.status, 200) << name << "\n" << a.body;
    }
    // "%41" is decoded before use: the ready event names the job with "A" in its place.
    EXPECT_NE(request("GET", "/api/v1/modbus/values/%41-b.c_9/stream", "").body.find("\"job\":\"A-b.c_9\""),
              std::string::npos);
}

TEST_F(WebModbusStream, UnavailableWithoutTheHook) {
    // Without the execute hook, streams are refused with 503 and told to retry.
    b.services.execute_modbus = nullptr;
    start_with(b);
    const Answer a = request("GET", "/api/v1/modbus/values/j1/stream", "");
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(a.has("\"code\":\"modbus_backend_unavailable\"")) << a.body;
    EXPECT_TRUE(a.has("\"retryable\":true")) << a.body;
}

// Eight SSE clients over all streams; the ninth is refused until one ends.
TEST_F(WebModbusStream, SharesTheEightSseClientsWithTheMessageStream) {
    start_with(b);
    std::string seen;
    // Four message streams, each waiting for its control event, and four value streams fill the
    // eight places. The ninth is then refused on either route.
    for (int i = 0; i < 4; i++) open("/api/v1/messages/stream", "", &seen, "event: control");
    std::vector<int> modbus;
    for (int i = 0; i < 4; i++) modbus.push_back(open("/api/v1/modbus/values/j1/stream", "", &seen, "event: ready"));
    Answer a = request("GET", "/api/v1/modbus/values/j1/stream", "");
    EXPECT_EQ(a.status, 429) << a.body;
    EXPECT_TRUE(a.has("\"code\":\"sse_client_limit\"")) << a.body;
    EXPECT_TRUE(a.has("\"message\":\"maximum SSE clients reached\"")) << a.body;
    EXPECT_TRUE(a.has("\"retryable\":true")) << a.body;
    EXPECT_EQ(status_of(zm::web_test::exchange(port, "GET /api/v1/messages/stream HTTP/1.1\r\n" + host() + "\r\n")), 429);
    // The job goes: its streams end and give their places back.
    script([](ScriptedJob& j) { j.exists = false; });
    // Each stream ends once its job is gone; read_all returns at the close.
    for (int fd : modbus) read_all(fd, 10000);
    const int64_t t0 = pf::monotonic_ms();
    ZMCLI_WebStatus s{};
    // Places are given back on the server's side after the close, so the count is polled every 20
    // ms for up to 10 s until only the four message streams remain.
    do {
        pf::sleep_ms(20);
        zmcli_web_status(&s);
    } while (s.sse_clients != 4 && pf::monotonic_ms() - t0 < 10000);
    EXPECT_EQ(s.sse_clients, 4);
    // With the job back, a new stream reaches ready, which shows that a freed place admits it.
    script([](ScriptedJob& j) { j.exists = true; });
    open("/api/v1/modbus/values/j1/stream", "", &seen, "event: ready");
}

// Web stop ends a stream that waits for a sample that never comes.
TEST_F(WebModbusStream, WebStopEndsAWaitingStream) {
    // latest stays 0, so the wait hook never returns 1, and only the Web stop can end the stream.
    start_with(b);
    std::string seen;
    const int fd = open("/api/v1/modbus/values/j1/stream", "", &seen, "event: ready");
    auto stopped = std::async(std::launch::async, [] { zmcli_web_shutdown(); });
    // The 20-second bound fails the test if the stop blocks on the waiting stream.
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    read_all(fd, 5000);
    ZMCLI_WebStatus s{};
    zmcli_web_status(&s);
    // After the stop, no SSE client remains counted.
    EXPECT_EQ(s.sse_clients, 0);
}

} // namespace
