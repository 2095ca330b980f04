// The service, XCP and Modbus routes in-process with a stand-in backend:
// execute's argument checks, what the XCP and Modbus hooks receive and how
// their replies go out, the packaged document's refusals, and the numbers
// metrics and capabilities derive from the broker and the configuration.
#include "daemon/services/web/zmcli_web.h"

#include "base/version.h"
#include "base/zmcli_command.h"
#include "base/zmcli_json.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "tests/web/web_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace zm::web_test;

namespace {

bool same_user(int, unsigned* uid) {
    *uid = static_cast<unsigned>(::getuid());
    return true;
}

// What the service hooks saw, and what they answer.
struct HookScript {
    // Incremented by answer() on every hook call, including calls whose scripted reply is a
    // failure, so a count that stays unchanged proves a refusal happened before any hook ran.
    int calls = 0;
    // Cleared and refilled on each XCP hook call, so it holds only the argv of the most recent
    // call.
    std::vector<std::string> xcp_argv;
    ZMCLI_WebModbusRequest modbus{};
    // The hook's return value; a negative rc with a non-zero status and reply text makes the route
    // forward that document with that status, as the XCP and Modbus failure checks expect.
    int rc = 0;
    int status = 0;
    std::string reply;
    // Used when the hook fails without a reply document; the route then builds its error from this
    // status, code and message.
    ZMCLI_WebHookResult result{};
} g_script; // guarded by g_command: hooks run on the server's threads

// Applies f to the shared script under g_command, so changes made on the test thread cannot race
// hooks running on the server's threads.
template <class F> void edit(F f) {
    std::lock_guard<std::mutex> lk(g_command);
    f(g_script);
}

// Returns a whole copy taken under the lock; two separate seen() calls can observe different
// states if a request is still in flight.
HookScript seen() {
    std::lock_guard<std::mutex> lk(g_command);
    return g_script;
}

// Callers must already hold g_command. Copies the scripted reply bytes without a terminator and
// sets length separately, then hands back the scripted result and rc.
int answer(ZMCLI_WebJsonReply* reply, ZMCLI_WebHookResult* result) {
    g_script.calls++;
    std::memcpy(reply->text, g_script.reply.data(), g_script.reply.size());
    reply->length = g_script.reply.size();
    reply->status = g_script.status;
    *result = g_script.result;
    return g_script.rc;
}

// Records every argv token exactly as the route passes it, after the route's own rewriting, so
// tests can assert on options the route appended or normalised.
int execute_xcp(void*, const ZMCLI_WebXcpRequest* request, ZMCLI_WebJsonReply* reply, ZMCLI_WebHookResult* result) {
    std::lock_guard<std::mutex> lk(g_command);
    g_script.xcp_argv.clear();
    for (int i = 0; i < request->argc; i++) g_script.xcp_argv.emplace_back(request->argv[i]);
    return answer(reply, result);
}

// Keeps a copy of the last request, whose operation and field values the Modbus tests compare
// against.
int execute_modbus(void*, const ZMCLI_WebModbusRequest* request, ZMCLI_WebJsonReply* reply,
                   ZMCLI_WebHookResult* result) {
    std::lock_guard<std::mutex> lk(g_command);
    g_script.modbus = *request;
    return answer(reply, result);
}

// A parsed JSON body with lookups by member path ("a.b").
struct Json {
    // Tokenizes into a fixed pool of 8192 tokens; n keeps the parser's result, and any value below
    // 1 makes every lookup report absence.
    explicit Json(const std::string& text) : text(text), tok(8192) {
        n = zmcli_json_parse(this->text.c_str(), tok.data(), static_cast<int>(tok.size()));
    }
    // Walks a dotted path one member at a time from the root token 0, e.g. "error.details.field"
    // looks up error in the root, details inside it, then field; a missing segment leaves k
    // negative, which ends the loop and is returned as -1.
    int at(const char* path) const {
        if (n < 1) return -1;
        int k = 0;
        std::string p = path;
        std::size_t start = 0;
        while (k >= 0 && start <= p.size()) {
            const std::size_t dot = p.find('.', start);
            const std::string name = p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            k = zmcli_json_object_get(text.c_str(), tok.data(), k, name.c_str());
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return k;
    }
    // Absent paths give the sentinel "<absent>" so a comparison against real JSON fails visibly;
    // numbers and literals come back as their source text, e.g. "true" or "70".
    std::string raw(const char* path) const {
        const int k = at(path);
        if (k < 0) return "<absent>";
        // As written, a string with its quotes.
        const std::string inner =
            text.substr(static_cast<std::size_t>(tok[k].start), static_cast<std::size_t>(tok[k].end - tok[k].start));
        return tok[k].type == ZMCLI_JSON_STRING ? "\"" + inner + "\"" : inner;
    }
    // The token's size, which the tests read as the element count of an array such as routes or
    // brokers; -1 when the path is absent.
    int size(const char* path) const {
        const int k = at(path);
        return k < 0 ? -1 : tok[k].size;
    }
    // Owned copy of the body, because token offsets index into this string and raw() slices it.
    std::string text;
    std::vector<ZMCLI_JsonToken> tok;
    int n;
};

// Each test configures b, optionally installs the service hooks, and only then calls start();
// hooks added after start() are never handed to the server.
class WebService : public WebLoopback {
  protected:
    void SetUp() override {
        // Resets the script before the base setup, so nothing left over from a previous test can
        // reach this test's hooks.
        edit([&](HookScript& s) { s = HookScript{}; });
        WebLoopback::SetUp();
        // 300 entries; metrics and capabilities are expected to report 300 * 136 = 40800 bytes
        // from this.
        cfg.history_capacity = 300;
        b = minimal_backend();
        // Reports the connecting peer as this process's own user, so loopback requests from the
        // test pass the backend's peer check.
        b.peer_allowed = same_user;
    }
    void start() { start_with(b); }
    void with_service_hooks() {
        b.services.execute_xcp = execute_xcp;
        b.services.execute_modbus = execute_modbus;
    }
    // Always sends Content-Length, 0 for an empty body; Content-Type is added only for
    // body-carrying methods, and json=false lets a caller leave it out.
    Answer call(const std::string& method, const std::string& target, const std::string& body = "", bool json = true) {
        std::string headers;
        if (json && method != "GET" && method != "DELETE") headers = "Content-Type: application/json\r\n";
        return request(method, target, headers + "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
    }
    // Yields the code with its JSON quotes, or an empty string when there is no error.code, so a
    // success never equals an expected quoted code.
    static std::string code_of(const Answer& a) {
        const Json j(a.body);
        const std::string c = j.raw("error.code");
        return c == "<absent>" ? "" : c;
    }
    ZMCLI_WebBackend b{};
};

TEST_F(WebService, ExecuteTakesOnlyTheVersionArgv) {
    // No service hooks are installed here; execute answers on its own.
    start();
    // One message shared by every structural refusal: missing argv, argv not an array, an empty
    // array, or more than one entry.
    const std::string shape = "execute accepts a one-operation argv array; shell strings are forbidden";
    struct {
        const char* body;
        int status;
        const char* code;
        std::string message;
    } const cases[] = {
        {"", 400, "invalid_request", "execute body must be valid JSON"},
        {"{\"argv\":[\"version\"]", 400, "invalid_request", "execute body must be valid JSON"},
        {"[\"version\"]", 400, "invalid_request", "execute body must be valid JSON"},
        {"{}", 400, "invalid_execute_argv", shape},
        {"{\"argv\":\"version\"}", 400, "invalid_execute_argv", shape},
        {"{\"argv\":\"zmcli version\"}", 400, "invalid_execute_argv", shape},
        {"{\"argv\":[]}", 400, "invalid_execute_argv", shape},
        {"{\"argv\":[\"channel\",\"enumerate\"]}", 400, "invalid_execute_argv", shape},
        {"{\"argv\":[\"version\",\"version\"]}", 400, "invalid_execute_argv", shape},
        {"{\"argv\":[5]}", 400, "invalid_execute_argv", "argv entries must be strings"},
        {"{\"argv\":[[\"version\"]]}", 400, "invalid_execute_argv", "argv entries must be strings"},
        {"{\"argv\":[null]}", 400, "invalid_execute_argv", "argv entries must be strings"},
        {"{\"argv\":[\"channel\"]}", 403, "operation_not_exposed", "operation has no migrated typed HTTP handler"},
        {"{\"argv\":[\"message.send\"]}", 403, "operation_not_exposed", "operation has no migrated typed HTTP handler"},
        {"{\"argv\":[\"version \"]}", 403, "operation_not_exposed", "operation has no migrated typed HTTP handler"},
        {"{\"argv\":[\"version\\u0000x\"]}", 403, "operation_not_exposed",
         "operation has no migrated typed HTTP handler"},
        {"{\"argv\":[\"VERSION\"]}", 403, "operation_not_exposed", "operation has no migrated typed HTTP handler"},
    };
    // Malformed JSON and non-object bodies give invalid_request; shape faults give
    // invalid_execute_argv; any string other than exactly "version" gives 403, so matching is
    // case-sensitive, untrimmed and not cut at an embedded NUL.
    for (const auto& c : cases) {
        const Answer a = call("POST", "/api/v1/execute", c.body);
        EXPECT_EQ(a.status, c.status) << c.body << "\n" << a.body;
        EXPECT_EQ(code_of(a), std::string("\"") + c.code + "\"") << c.body;
        EXPECT_EQ(Json(a.body).raw("error.message"), "\"" + c.message + "\"") << c.body;
    }
    // Built from the same build macros the service reports, so the expected body follows whatever
    // build is under test.
    const std::string version = std::string("{\"status\":\"ok\",\"result\":{\"product_version\":\"") + ZMCLI_VERSION +
                                "\",\"build_number\":\"" + ZMCLI_BUILD_NUMBER + "\",\"git_commit\":\"" +
                                ZMCLI_GIT_COMMIT + "\"}}";
    // Unknown members beside argv are ignored rather than refused.
    for (const char* body : {"{\"argv\":[\"version\"]}", "{\"other\":1,\"argv\":[\"version\"]}"}) {
        const Answer a = call("POST", "/api/v1/execute", body);
        EXPECT_EQ(a.status, 200) << body;
        EXPECT_EQ(a.body, version) << body;
    }
    // The version route names its operation in the path.
    const Answer v = call("POST", "/api/v1/commands/version", "{}");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, version);
}

TEST_F(WebService, XcpAndModbusWithoutBackendAreUnavailable) {
    // No hooks: every XCP and Modbus route must refuse with 503.
    start();
    struct {
        const char* method;
        const char* target;
        const char* body;
        const char* code;
    } const cases[] = {
        {"GET", "/api/v1/xcp", "", "xcp_backend_unavailable"},
        {"POST", "/api/v1/xcp", "{\"argv\":[\"xcp\",\"status\"]}", "xcp_backend_unavailable"},
        {"POST", "/api/v1/xcp", "not json", "xcp_backend_unavailable"},
        {"POST", "/api/v1/modbus/read", "{\"address\":\"0\"}", "modbus_backend_unavailable"},
        {"GET", "/api/v1/modbus/resources/temp", "", "modbus_backend_unavailable"},
        {"DELETE", "/api/v1/modbus/polls/j1", "", "modbus_backend_unavailable"},
        {"PUT", "/api/v1/modbus/commands/c", "{", "modbus_backend_unavailable"},
    };
    // Even unparseable bodies give the backend error, so the missing-backend check comes before
    // any body parsing; each refusal is marked retryable.
    for (const auto& c : cases) {
        const Answer a = call(c.method, c.target, c.body);
        EXPECT_EQ(a.status, 503) << c.method << " " << c.target;
        EXPECT_EQ(code_of(a), std::string("\"") + c.code + "\"") << c.target;
        EXPECT_EQ(Json(a.body).raw("error.retryable"), "true") << c.target;
    }
}

TEST_F(WebService, XcpArgvChecksBeforeTheHook) {
    with_service_hooks();
    start();
    // "xcp" and "status" plus 29 copies of "--x": exactly 31 tokens, the upper bound.
    const std::string tokens31 = [] {
        std::string s = "{\"argv\":[\"xcp\",\"status\"";
        for (int i = 0; i < 29; i++) s += ",\"--x\"";
        return s + "]}";
    }();
    // Drops the closing "]}" and adds one more token, giving 32, one past the limit.
    const std::string tokens32 = tokens31.substr(0, tokens31.size() - 2) + ",\"--x\"]}";
    // A 256-character token, long enough to be refused as not short.
    const std::string long_token = "{\"argv\":[\"xcp\",\"status\",\"" + std::string(256, 'a') + "\"]}";
    struct {
        std::string body;
        int status;
        const char* code;
        const char* message;
    } const cases[] = {
        {"{\"argv\":[\"xcp\"", 400, "invalid_request", "XCP request body must be valid JSON"},
        {"", 400, "invalid_request", "XCP request body must be valid JSON"},
        {"{}", 400, "invalid_xcp_argv", "argv must contain 2..31 XCP command tokens"},
        {"{\"argv\":[\"xcp\"]}", 400, "invalid_xcp_argv", "argv must contain 2..31 XCP command tokens"},
        {"{\"argv\":\"xcp status\"}", 400, "invalid_xcp_argv", "argv must contain 2..31 XCP command tokens"},
        {tokens32, 400, "invalid_xcp_argv", "argv must contain 2..31 XCP command tokens"},
        {"{\"argv\":[\"xcp\",1]}", 400, "invalid_xcp_argv", "every argv token must be a short string"},
        {long_token, 400, "invalid_xcp_argv", "every argv token must be a short string"},
        {"{\"argv\":[\"xcp\",\"sta\\ntus\"]}", 400, "invalid_xcp_argv", "every argv token must be a short string"},
        {"{\"argv\":[\"uds\",\"request\"]}", 400, "invalid_xcp_argv", "the first argv token must be xcp"},
        {"{\"argv\":[\"xcp\",\"nosuch\"]}", 400, "invalid_xcp_operation",
         "argv does not select a callable XCP operation"},
        {"{\"argv\":[\"xcp\",\"memory\"]}", 400, "invalid_xcp_operation",
         "argv does not select a callable XCP operation"},
        {"{\"argv\":[\"xcp\",\"--format=text\"]}", 400, "invalid_xcp_operation",
         "argv does not select a callable XCP operation"},
    };
    for (const auto& c : cases) {
        const Answer a = call("POST", "/api/v1/xcp", c.body);
        EXPECT_EQ(a.status, c.status) << c.body << "\n" << a.body;
        EXPECT_EQ(code_of(a), std::string("\"") + c.code + "\"") << c.body;
        EXPECT_EQ(Json(a.body).raw("error.message"), std::string("\"") + c.message + "\"") << c.body;
    }
    // None of the refusals above reached the hook.
    EXPECT_EQ(seen().calls, 0);
    // 31 tokens are accepted.
    edit([&](HookScript& s) { s.reply = "{\"status\":\"ok\"}"; });
    // At the limit the request is accepted; the hook then sees 32 tokens because the route appends
    // --format=json.
    EXPECT_EQ(call("POST", "/api/v1/xcp", tokens31).status, 200);
    EXPECT_EQ(seen().xcp_argv.size(), 32u);
}

TEST_F(WebService, XcpHookGetsJsonWordsAndItsReplyGoesOutUnchanged) {
    with_service_hooks();
    start();
    // Odd spacing and unknown members show the reply is forwarded byte for byte, not re-encoded.
    edit([&](HookScript& s) { s.reply = "{\"status\":\"ok\",\"connected\":false,\"odd\" : [1,2]}"; });
    // A bodyless GET is turned into the argv xcp status --format=json.
    Answer a = call("GET", "/api/v1/xcp");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, seen().reply);
    EXPECT_EQ(seen().xcp_argv, (std::vector<std::string>{"xcp", "status", "--format=json"}));

    // A format of the caller's gives way to JSON.
    a = call("POST", "/api/v1/xcp",
             "{\"argv\":[\"xcp\",\"memory\",\"read\",\"--address=0x10\",\"--format=text\",\"--length=4\"]}");
    EXPECT_EQ(a.status, 200);
    // The caller's --format=text is removed and --format=json goes last, with the other tokens
    // kept in their order.
    EXPECT_EQ(seen().xcp_argv,
              (std::vector<std::string>{"xcp", "memory", "read", "--address=0x10", "--length=4", "--format=json"}));
    // A service's own error document keeps its status; a failure without
    // one is the hook's result.
    edit([&](HookScript& s) {
        // A failing hook that still wrote a document: its status and body go out unchanged.
        s.rc = -1;
        s.status = 409;
        s.reply = "{\"status\":\"error\",\"error\":{\"code\":\"xcp_not_connected\"}}";
    });
    a = call("POST", "/api/v1/xcp", "{\"argv\":[\"xcp\",\"disconnect\"]}");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, seen().reply);
    edit([&](HookScript& s) {
        s.reply.clear();
        s.status = 0;
        // A failure with no document: the error is built from the hook result, and a 503 is marked
        // retryable.
        s.result = ZMCLI_WebHookResult{503, "xcp_busy", "XCP session is busy"};
    });
    a = call("GET", "/api/v1/xcp");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(code_of(a), "\"xcp_busy\"");
    EXPECT_EQ(Json(a.body).raw("error.retryable"), "true");
    // With neither a document nor a result, the route falls back to 500 xcp_command_failed.
    edit([&](HookScript& s) { s.result = ZMCLI_WebHookResult{}; });
    a = call("GET", "/api/v1/xcp");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(code_of(a), "\"xcp_command_failed\"");
}

TEST_F(WebService, XcpFilesStayInsideTheStartDirectory) {
    with_service_hooks();
    start();
    edit([&](HookScript& s) { s.reply = "{\"status\":\"ok\"}"; });
    // The daemon's start directory is this process's working directory.
    const fs::path here = fs::canonical(fs::current_path());
    // Names carry the process id so concurrent runs in the same directory do not collide.
    const std::string lib = "zm-xcp-key-" + std::to_string(::getpid()) + ".so";
    const std::string dir = "zm-xcp-dir-" + std::to_string(::getpid());
    std::ofstream(here / lib) << "x";
    fs::create_directory(here / dir);
    struct {
        std::string argv; // after "xcp","unlock","--resource=daq"
        int status;
        const char* code;
        std::string passed; // the file option as the hook sees it
    } const cases[] = {
        {"\"--algo=" + lib + "\"", 200, nullptr, "--algo=" + (here / lib).string()},
        {"\"--algo\",\"./" + lib + "\"", 200, nullptr, "--algo=" + (here / lib).string()},
        {"\"--algo=/etc/passwd\"", 403, "xcp_path_forbidden", ""},
        {"\"--algo=../" + here.filename().string() + "/" + lib + "\"", 200, nullptr, "--algo=" + (here / lib).string()},
        {"\"--algo=no-such-" + lib + "\"", 422, "xcp_file_not_found", ""},
        {"\"--algo=" + dir + "\"", 422, "xcp_file_not_regular", ""},
        {"\"--database=plant_a2l\"", 200, nullptr, "--database=plant_a2l"},
        {"\"--database=/etc/hosts.a2l\"", 422, "xcp_file_not_found", ""},
        {"\"--database\",\"/etc/passwd\"", 403, "xcp_path_forbidden", ""},
    };
    // xcp_argv is cleared each round so a refused case can be told apart by the hook never having
    // recorded anything.
    for (const auto& c : cases) {
        edit([&](HookScript& s) { s.xcp_argv.clear(); });
        const std::string body = "{\"argv\":[\"xcp\",\"unlock\",\"--resource=daq\"," + c.argv + "]}";
        const Answer a = call("POST", "/api/v1/xcp", body);
        EXPECT_EQ(a.status, c.status) << body << "\n" << a.body;
        // Accepted file options reach the hook rewritten as one --option=absolute-path token,
        // including the two-token form and a path that leaves and re-enters the directory; a
        // missing file is reported as not found even outside the directory, while an existing
        // outside file is forbidden.
        if (c.code) {
            EXPECT_EQ(code_of(a), std::string("\"") + c.code + "\"") << body;
            EXPECT_TRUE(seen().xcp_argv.empty()) << body;
        } else {
            EXPECT_EQ(seen().xcp_argv,
                      (std::vector<std::string>{"xcp", "unlock", "--resource=daq", c.passed, "--format=json"}))
                << body;
        }
    }
    // Only EXPECT checks precede this, so the files are removed even when a case fails.
    fs::remove(here / lib);
    fs::remove(here / dir);
}

TEST_F(WebService, ModbusRoutesNameTheirOperationAndObject) {
    with_service_hooks();
    start();
    // Every row should reach the hook and succeed with this reply.
    edit([&](HookScript& s) { s.reply = "{\"status\":\"ok\"}"; });
    struct {
        const char* method;
        const char* target;
        int operation;
        const char* field; // where the path's object lands
    } const rows[] = {
        {"POST", "/api/v1/modbus/read", ZMCLI_WEB_MODBUS_READ, nullptr},
        {"POST", "/api/v1/modbus/write", ZMCLI_WEB_MODBUS_WRITE, nullptr},
        {"POST", "/api/v1/modbus/file-record/read", ZMCLI_WEB_MODBUS_FILE_RECORD_READ, nullptr},
        {"POST", "/api/v1/modbus/file-record/write", ZMCLI_WEB_MODBUS_FILE_RECORD_WRITE, nullptr},
        {"POST", "/api/v1/modbus/fifo/read", ZMCLI_WEB_MODBUS_FIFO_READ, nullptr},
        {"POST", "/api/v1/modbus/status", ZMCLI_WEB_MODBUS_STATUS, nullptr},
        {"GET", "/api/v1/modbus/resources", ZMCLI_WEB_MODBUS_RESOURCE_LIST, nullptr},
        {"GET", "/api/v1/modbus/resources/Temp%20A", ZMCLI_WEB_MODBUS_RESOURCE_SHOW, "resource"},
        {"POST", "/api/v1/modbus/resources/Temp%20A/read", ZMCLI_WEB_MODBUS_RESOURCE_READ, "resource"},
        {"PUT", "/api/v1/modbus/resources/Temp%20A", ZMCLI_WEB_MODBUS_RESOURCE_WRITE, "resource"},
        {"GET", "/api/v1/modbus/commands", ZMCLI_WEB_MODBUS_COMMAND_LIST, nullptr},
        {"GET", "/api/v1/modbus/commands/Temp%20A", ZMCLI_WEB_MODBUS_COMMAND_SHOW, "command"},
        {"POST", "/api/v1/modbus/commands/Temp%20A/read", ZMCLI_WEB_MODBUS_COMMAND_READ, "command"},
        {"PUT", "/api/v1/modbus/commands/Temp%20A", ZMCLI_WEB_MODBUS_COMMAND_WRITE, "command"},
        {"POST", "/api/v1/modbus/polls", ZMCLI_WEB_MODBUS_POLL_START, nullptr},
        {"GET", "/api/v1/modbus/polls", ZMCLI_WEB_MODBUS_POLL_STATUS, nullptr},
        {"DELETE", "/api/v1/modbus/polls/Temp%20A", ZMCLI_WEB_MODBUS_POLL_STOP, "job"},
        {"GET", "/api/v1/modbus/values/Temp%20A/latest", ZMCLI_WEB_MODBUS_VALUE_LATEST, "job"},
        {"GET", "/api/v1/modbus/values/Temp%20A/history", ZMCLI_WEB_MODBUS_VALUE_HISTORY, "job"},
    };
    for (const auto& r : rows) {
        // Only POST and PUT send a body, so only they should carry the database into the request.
        const bool body = std::strcmp(r.method, "POST") == 0 || std::strcmp(r.method, "PUT") == 0;
        const Answer a = call(r.method, r.target, body ? "{\"database\":\"plant\"}" : "");
        EXPECT_EQ(a.status, 200) << r.target << "\n" << a.body;
        const ZMCLI_WebModbusRequest m = seen().modbus;
        EXPECT_EQ(m.operation, r.operation) << r.target;
        EXPECT_STREQ(m.database, body ? "plant" : "") << r.target;
        // The path object is percent-decoded, "Temp%20A" becoming "Temp A", and lands in exactly
        // one of resource, command or job; the other two stay empty.
        EXPECT_STREQ(m.resource, r.field && std::strcmp(r.field, "resource") == 0 ? "Temp A" : "") << r.target;
        EXPECT_STREQ(m.command, r.field && std::strcmp(r.field, "command") == 0 ? "Temp A" : "") << r.target;
        EXPECT_STREQ(m.job, r.field && std::strcmp(r.field, "job") == 0 ? "Temp A" : "") << r.target;
    }
    // 19 rows, one hook call each.
    EXPECT_EQ(seen().calls, 19);
}

TEST_F(WebService, ModbusFieldsAreCheckedAndCarriedAsOptionText) {
    with_service_hooks();
    start();
    edit([&](HookScript& s) { s.reply = "{\"status\":\"ok\",\"values\":[1]}"; });
    // Strings, numbers as written, a list of values, both spellings.
    Answer a = call("POST", "/api/v1/modbus/write",
                    "{\"transport\":\"tcp\",\"host\":\"127.0.0.1\",\"tcp-port\":1502,\"unit_id\":7,"
                    "\"table\":\"holding\",\"address\":\"0x10\",\"values\":[1,-2,\"0x3\"],\"timeout\":250}");
    // Numbers keep their written text, the values list is joined with commas (1, -2, "0x3" becomes
    // "1,-2,0x3"), and the hyphenated tcp-port and underscored unit_id spellings are both
    // accepted.
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, seen().reply);
    const ZMCLI_WebModbusRequest m = seen().modbus;
    EXPECT_STREQ(m.transport, "tcp");
    EXPECT_STREQ(m.tcp_port, "1502");
    EXPECT_STREQ(m.unit_id, "7");
    EXPECT_STREQ(m.address, "0x10");
    EXPECT_STREQ(m.values, "1,-2,0x3");
    EXPECT_STREQ(m.timeout, "250");
    // on_change defaults to 0 when the body omits it.
    EXPECT_EQ(m.on_change, 0);
    a = call("POST", "/api/v1/modbus/polls",
             "{\"job\":\"p1\",\"resource\":\"t\",\"interval\":\"100\",\"on_change\":true}");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_STREQ(seen().modbus.job, "p1");
    EXPECT_EQ(seen().modbus.on_change, 1);
    // A GET takes its settings from the query.
    a = call("GET", "/api/v1/modbus/values/p1/history?after=12&database=plant%20two");
    EXPECT_EQ(a.status, 200);
    EXPECT_STREQ(seen().modbus.after, "12");
    EXPECT_STREQ(seen().modbus.database, "plant two");

    // Snapshot of the call count; none of the refusals below may raise it.
    const int before = seen().calls;
    struct {
        const char* method;
        std::string target;
        std::string body;
        const char* field;
    } const refused[] = {
        {"POST", "/api/v1/modbus/read", "not json", ""},
        {"POST", "/api/v1/modbus/read", "[1]", ""},
        {"POST", "/api/v1/modbus/read", "{\"bogus\":\"1\"}", "bogus"},
        {"POST", "/api/v1/modbus/read", "{\"address\":true}", "address"},
        {"POST", "/api/v1/modbus/read", "{\"address\":null}", "address"},
        {"POST", "/api/v1/modbus/read", "{\"address\":{\"a\":1}}", "address"},
        {"POST", "/api/v1/modbus/read", "{\"address\":[1]}", "address"},
        {"POST", "/api/v1/modbus/read", "{\"address\":\"" + std::string(16, '1') + "\"}", "address"},
        {"POST", "/api/v1/modbus/read", "{\"host\":\"a\\u0000b\"}", "host"},
        {"POST", "/api/v1/modbus/read", "{\"host\":\"a\\nb\"}", "host"},
        {"POST", "/api/v1/modbus/write", "{\"values\":[\"1,2\"]}", "values"},
        {"POST", "/api/v1/modbus/write", "{\"values\":[true]}", "values"},
        {"POST", "/api/v1/modbus/polls", "{\"on_change\":\"yes\"}", "on_change"},
        {"PUT", "/api/v1/modbus/resources/t", "{\"resource\":\"other\"}", "resource"},
        {"GET", "/api/v1/modbus/values/p1/latest?after=" + std::string(24, '9'), "", "after"},
        {"GET", "/api/v1/modbus/resources/" + std::string(128, 'r'), "", "resource"},
    };
    // Whole-body faults carry an empty field; otherwise the error names the member at fault, e.g.
    // a values entry containing a comma, which would break the comma-joined text, or a body
    // resource differing from the path's.
    for (const auto& c : refused) {
        a = call(c.method, c.target, c.body);
        EXPECT_EQ(a.status, 400) << c.target << " " << c.body << "\n" << a.body;
        EXPECT_EQ(code_of(a), "\"invalid_modbus_request\"") << c.body;
        EXPECT_EQ(Json(a.body).raw("error.message"), "\"Modbus request fields are invalid or too large\"");
        if (*c.field) {
            EXPECT_EQ(Json(a.body).raw("error.details.field"), std::string("\"") + c.field + "\"") << c.body;
        }
    }
    // Every refusal happened before the hook.
    EXPECT_EQ(seen().calls, before);
    // The same object in path and body is no conflict.
    EXPECT_EQ(call("PUT", "/api/v1/modbus/resources/t", "{\"resource\":\"t\",\"value\":\"5\"}").status, 200);

    // Failures: the service's document with its status, or the defaults.
    edit([&](HookScript& s) {
        s.rc = -1;
        s.status = 404;
        s.reply = "{\"status\":\"error\",\"error\":{\"code\":\"modbus_job_not_found\"}}";
    });
    // A failing hook with its own document and 404 is forwarded as is.
    a = call("GET", "/api/v1/modbus/values/nope/latest");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, seen().reply);
    edit([&](HookScript& s) {
        s.reply.clear();
        s.status = 0;
    });
    // Without a document or status, the route answers 500 modbus_operation_failed with its default
    // message.
    a = call("POST", "/api/v1/modbus/status", "");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(code_of(a), "\"modbus_operation_failed\"");
    EXPECT_EQ(Json(a.body).raw("error.message"), "\"Modbus operation failed without a response\"");
}

TEST_F(WebService, OpenApiDocumentAndItsRefusals) {
    // The document is looked up under ZMCLI_HOME as share/zmcli/web/openapi.json, so a private
    // home is built in the temp directory.
    const fs::path home = fs::temp_directory_path() / ("zm-openapi-" + std::to_string(::getpid()));
    fs::remove_all(home);
    const fs::path web = home / "share" / "zmcli" / "web";
    fs::create_directories(web);
    // The previous value is saved and restored at the end, so later tests see the environment
    // unchanged.
    const char* old = std::getenv("ZMCLI_HOME");
    const std::string saved = old ? old : "";
    ::setenv("ZMCLI_HOME", home.c_str(), 1);
    // Started after setenv, so the server sees the private home.
    start();
    const fs::path doc = web / "openapi.json";
    struct {
        const char* name;
        void (*make)(const fs::path&);
        int status;
        const char* code;
        const char* message;
    } const cases[] = {
        {"missing", [](const fs::path&) {}, 503, "openapi_unavailable", "packaged OpenAPI contract is unavailable"},
        {"empty", [](const fs::path& p) { std::ofstream(p).close(); }, 500, "openapi_invalid",
         "packaged OpenAPI contract has an invalid size"},
        {"too large",
         [](const fs::path& p) {
             std::ofstream(p).close();
             // 3u << 20 is 3145728 bytes, which the route must refuse as an invalid size.
             fs::resize_file(p, 3u << 20);
         },
         500, "openapi_invalid", "packaged OpenAPI contract has an invalid size"},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, 500, "openapi_read_failed",
         "packaged OpenAPI contract could not be read"},
    };
    for (const auto& c : cases) {
        // remove_all also clears the directory left by the previous case.
        fs::remove_all(doc);
        c.make(doc);
        const Answer a = call("GET", "/api/v1/openapi.json");
        EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.body;
        EXPECT_EQ(code_of(a), std::string("\"") + c.code + "\"") << c.name;
        EXPECT_EQ(Json(a.body).raw("error.message"), std::string("\"") + c.message + "\"") << c.name;
    }
    fs::remove_all(doc);
    // Sent as stored, byte for byte (not reformatted, NUL-free or not).
    const std::string text = "{\"openapi\":\"3.0.3\",  \"x\":\"\xc3\xa9\"}\n";
    std::ofstream(doc, std::ios::binary) << text;
    const Answer a = call("GET", "/api/v1/openapi.json");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, text);
    // The document is labelled as UTF-8 JSON.
    EXPECT_NE(a.head.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
    if (old)
        ::setenv("ZMCLI_HOME", saved.c_str(), 1);
    else
        ::unsetenv("ZMCLI_HOME");
    fs::remove_all(home);
}

TEST_F(WebService, MetricsFollowTheBrokerAndTheHistory) {
    // Channel 3 with a 64-event ring.
    ASSERT_EQ(zmcli_rx_broker_attach(3, nullptr, nullptr, 64), 0);
    ZMCLI_RxCursor probe{};
    // Opened before any publish, so the probe still expects sequence 1.
    ASSERT_EQ(zmcli_rx_broker_cursor_open_named(3, 0, "probe", nullptr, &probe), 0);
    start();
    ZM_DataTypeDef d{};
    for (int i = 0; i < 70; i++) // 6 past the ring: the probe's oldest 6 are gone
        ASSERT_EQ(zmcli_rx_broker_publish(3, &d), 0);
    const Answer a = call("GET", "/api/v1/metrics");
    ASSERT_EQ(a.status, 200);
    const Json j(a.body);
    // 300 history entries at 136 bytes each is 40800.
    EXPECT_EQ(j.raw("web.history_capacity_bytes"), std::to_string(300 * 136));
    EXPECT_EQ(j.size("brokers"), 1);
    // The one broker row: find the probe among its consumers.
    const std::size_t at = a.body.find("{\"name\":\"probe\"");
    ASSERT_NE(at, std::string::npos) << a.body;
    // Cuts the probe's row at its first closing brace, which works only while that row holds no
    // nested object.
    const std::string probe_json = a.body.substr(at, a.body.find('}', at) - at + 1);
    const Json p(probe_json);
    // Derived from sequences 1 to 70 in a 64-slot ring: oldest 7 and newest 70; backlog 70 - 1 + 1
    // = 70; pending_gap 7 - 1 = 6 lost; available_backlog 70 - 6 = 64; nothing delivered yet.
    EXPECT_EQ(p.raw("next_sequence"), "1");
    EXPECT_EQ(p.raw("oldest_available"), "7");
    EXPECT_EQ(p.raw("newest_available"), "70");
    EXPECT_EQ(p.raw("backlog"), "70");
    EXPECT_EQ(p.raw("pending_gap"), "6");
    EXPECT_EQ(p.raw("available_backlog"), "64");
    EXPECT_EQ(p.raw("delivered"), "0");
    EXPECT_NE(a.body.find("\"channel\":3,"), std::string::npos);
    // Channel totals agree: 70 received, 6 overwritten, 64 retained.
    EXPECT_NE(a.body.find("\"received\":70,\"overwritten\":6,\"retained_events\":64,"), std::string::npos) << a.body;
    // Closed explicitly so the named cursor does not outlive the test.
    zmcli_rx_broker_cursor_close(&probe);
}

TEST_F(WebService, CapabilitiesInfoAndOperations) {
    start();
    Answer a = call("GET", "/api/v1/capabilities");
    ASSERT_EQ(a.status, 200);
    Json c(a.body);
    // Fixed counts from the route and resource tables; adding a route or resource changes them.
    EXPECT_EQ(c.size("routes"), 72);
    EXPECT_EQ(c.size("resources"), 15);
    EXPECT_EQ(c.raw("limits.message_history"), "300");
    EXPECT_EQ(c.raw("limits.message_history_capacity_bytes"), std::to_string(300 * 136));
    EXPECT_EQ(c.raw("limits.message_history_event_bytes"), "136");
    EXPECT_NE(a.body.find("{\"method\":\"GET\",\"path\":\"/channels/{selector}\",\"operation_id\":\"channel.info\"}"),
              std::string::npos);
    // Route paths are listed relative to the API prefix.
    EXPECT_EQ(a.body.find("/api/v1"), std::string::npos);

    a = call("GET", "/api/v1/info");
    ASSERT_EQ(a.status, 200);
    ZMCLI_WebStatus st{};
    zmcli_web_status(&st);
    // instance_id is the service's start tick written as a string.
    EXPECT_EQ(Json(a.body).raw("instance_id"), "\"" + std::to_string(st.start_tick) + "\"");
    EXPECT_EQ(Json(a.body).raw("platform"), "\"linux\"");

    a = call("GET", "/api/v1/operations");
    ASSERT_EQ(a.status, 200);
    // Every operation of the registry, not only those exposed over HTTP.
    EXPECT_EQ(Json(a.body).size("operations"), 174); // every operation of the registry
    // The percent-decoded id; groups and unknown ids are no operations.
    a = call("GET", "/api/v1/operations/message%2Esend");
    ASSERT_EQ(a.status, 200);
    const ZMCLI_CommandSpec* send = zmcli_command_find_operation("message.send");
    ASSERT_NE(send, nullptr);
    // The options list matches the registry spec's option count.
    EXPECT_EQ(Json(a.body).size("options"), send->option_count);
    EXPECT_EQ(Json(a.body).raw("operation.http_exposed"), "true");
    a = call("GET", "/api/v1/operations/channel.claim");
    EXPECT_EQ(Json(a.body).raw("operation.http_exposed"), "false");
    // A group name, an unknown id, an id with an extra segment and a decoded space are all refused
    // as not found.
    for (const char* id : {"channel.power", "nosuch", "message.send.x", "message%20send"}) {
        a = call("GET", std::string("/api/v1/operations/") + id);
        EXPECT_EQ(a.status, 404) << id;
        EXPECT_EQ(code_of(a), "\"operation_not_found\"") << id;
    }
}

} // namespace
