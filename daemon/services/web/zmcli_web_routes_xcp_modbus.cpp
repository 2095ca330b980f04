// XCP and Modbus routes: the request checks, then the service that executes
// them (a backend hook). Both services answer JSON that is sent unchanged.
#include "daemon/services/web/zmcli_web_internal.h"

#include "base/zmcli_command.h"
#include "commands/db/zmcli_database.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace zm::web::detail {

namespace {

constexpr std::size_t kReplyBytes = 65536;
constexpr std::size_t kXcpToken = 255;

// A reply buffer of kReplyBytes, or null when memory is short.
std::unique_ptr<char[]> reply_buffer() {
    return std::unique_ptr<char[]>(new (std::nothrow) char[kReplyBytes]);
}

// The service's answer: its own document when it wrote one (success or
// failure), else the hook's error with the route's defaults.
int send_reply(int fd, int hook_rc, const ZMCLI_WebJsonReply& reply, const ZMCLI_WebHookResult& r, const char* code,
               const char* message) {
    if (reply.length > 0 && reply.length <= reply.capacity) {
        const int status = reply.status ? reply.status : (hook_rc == 0 ? 200 : 500);
        return web_send_response(fd, status, "application/json; charset=utf-8", reply.text, reply.length, nullptr);
    }
    return hook_error_or(fd, r, 500, code, message);
}

// Text fit for one command word: no NUL or control bytes.
bool plain_text(const std::string& s) {
    for (const unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// ---- XCP --------------------------------------------------------------------

int run_xcp(int fd, ZMCLI_WebXcpRequest& request) {
    std::snprintf(request.argv[request.argc++], sizeof request.argv[0], "--format=json");
    request.confine_root = confine_root().c_str();
    std::unique_ptr<char[]> buf = reply_buffer();
    if (!buf) return api_error(fd, 500, "out_of_memory", "unable to allocate XCP response");
    ZMCLI_WebJsonReply reply{buf.get(), kReplyBytes, 0, 0};
    ZMCLI_WebHookResult r{};
    const int rc = g.backend.services.execute_xcp(g.backend.context, &request, &reply, &r);
    return send_reply(fd, rc, reply, r, "xcp_command_failed", "XCP command failed");
}

// The XCP operation the words name ("xcp memory read ..."), false when they
// name none that can be called.
bool xcp_operation(const std::vector<std::string>& words) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& w : copy) argv.push_back(w.data());
    ZMCLI_CommandRequest req{};
    char id[96];
    char why[128];
    if (zmcli_command_request_init(&req, static_cast<int>(argv.size()), argv.data(), ZMCLI_FORMAT_JSON, nullptr, id,
                                   sizeof id, why, sizeof why) != 0)
        return false;
    ZMCLI_CommandPolicy p{};
    return std::strncmp(id, "xcp.", 4) == 0 && zmcli_command_policy_find(id, &p) == 0 &&
           p.http_policy != ZMCLI_HTTP_DISABLED;
}

// A seed/key library (--algo=) and an A2L file named by path (--database=
// that is no registry name) are files the daemon opens for the client:
// they must lie inside its start directory, and go on as their canonical
// path. False when refused (answered).
bool confined_file_option(int fd, std::string* word) {
    const bool algo = word->compare(0, 7, "--algo=") == 0;
    const bool database = word->compare(0, 11, "--database=") == 0;
    if (!algo && !database) return true;
    const std::string value = word->substr(algo ? 7 : 11);
    // A registry name has no "/" and no file extension; the registry
    // resolves it (and a file it names lies in the start directory).
    if (database && zmcli_database_name_valid(value.c_str())) return true;
    std::string resolved;
    switch (confine_input(value, &resolved)) {
    case Confine::Ok:
        break;
    case Confine::Forbidden:
        api_error(fd, 403, "xcp_path_forbidden",
                  "XCP input files must remain inside the ZMCLI project working directory", false, "argv");
        return false;
    case Confine::NotFound:
        api_error(fd, 422, "xcp_file_not_found", "XCP input file does not exist", false, "argv");
        return false;
    case Confine::NotRegular:
        api_error(fd, 422, "xcp_file_not_regular", "XCP input must be a regular file", false, "argv");
        return false;
    case Confine::Invalid:
        api_error(fd, 400, "invalid_xcp_argv", "every argv token must be a short string", false, "argv");
        return false;
    }
    *word = (algo ? "--algo=" : "--database=") + resolved;
    if (word->size() > kXcpToken) {
        api_error(fd, 400, "invalid_xcp_argv", "every argv token must be a short string", false, "argv");
        return false;
    }
    return true;
}

int xcp_command(int fd, const ZMCLI_WebRequest& req) {
    const std::string& body = req.body;
    const char* text = body.c_str();
    std::vector<ZMCLI_JsonToken> tok(body.size() / 2 + 2);
    if (body.size() != std::strlen(text) || zmcli_json_parse(text, tok.data(), static_cast<int>(tok.size())) < 1 ||
        tok[0].type != ZMCLI_JSON_OBJECT)
        return api_error(fd, 400, "invalid_request", "XCP request body must be valid JSON");
    const int k = zmcli_json_object_get(text, tok.data(), 0, "argv");
    if (k < 0 || tok[k].type != ZMCLI_JSON_ARRAY || tok[k].size < 2 || tok[k].size > 31)
        return api_error(fd, 400, "invalid_xcp_argv", "argv must contain 2..31 XCP command tokens", false, "argv");
    std::vector<std::string> words;
    for (int i = k + 1, n = 0; n < tok[k].size; n++, i = zmcli_json_next(tok.data(), i)) {
        const ZMCLI_JsonToken& t = tok[static_cast<std::size_t>(i)];
        char word[kXcpToken + 1];
        // The reader refuses an escaped NUL and a text that does not fit.
        if (t.type != ZMCLI_JSON_STRING || zmcli_json_string(text, &t, word, sizeof word) != 0 || !plain_text(word))
            return api_error(fd, 400, "invalid_xcp_argv", "every argv token must be a short string", false, "argv");
        words.emplace_back(word);
    }
    if (words[0] != "xcp")
        return api_error(fd, 400, "invalid_xcp_argv", "the first argv token must be xcp", false, "argv");
    // One spelling for the options that name files ("--algo x" is
    // "--algo=x"), and the answer is always JSON: a format of the caller's
    // gives way to ours.
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < words.size(); i++) {
        const std::string& w = words[i];
        if (w == "--format") {
            i++;
            continue;
        }
        if (w.compare(0, 9, "--format=") == 0) continue;
        if ((w == "--algo" || w == "--database") && i + 1 < words.size()) {
            const std::string joined = w + "=" + words[++i];
            if (joined.size() > kXcpToken)
                return api_error(fd, 400, "invalid_xcp_argv", "every argv token must be a short string", false, "argv");
            kept.push_back(joined);
            continue;
        }
        kept.push_back(w);
    }
    if (!xcp_operation(kept))
        return api_error(fd, 400, "invalid_xcp_operation", "argv does not select a callable XCP operation", false,
                         "argv");
    for (std::string& w : kept)
        if (!confined_file_option(fd, &w)) return 0; // answered
    auto request = std::make_unique<ZMCLI_WebXcpRequest>();
    for (const std::string& w : kept)
        std::snprintf(request->argv[request->argc++], sizeof request->argv[0], "%s", w.c_str());
    return run_xcp(fd, *request);
}

// ---- Modbus -------------------------------------------------------------------

struct OperationRow {
    const char* operation_id;
    ZMCLI_WebModbusOperation operation;
    const char* param; // the field the path parameter fills, or null
};

constexpr OperationRow kModbusOperations[] = {
    {"modbus.read", ZMCLI_WEB_MODBUS_READ, nullptr},
    {"modbus.write", ZMCLI_WEB_MODBUS_WRITE, nullptr},
    {"modbus.file-record.read", ZMCLI_WEB_MODBUS_FILE_RECORD_READ, nullptr},
    {"modbus.file-record.write", ZMCLI_WEB_MODBUS_FILE_RECORD_WRITE, nullptr},
    {"modbus.fifo.read", ZMCLI_WEB_MODBUS_FIFO_READ, nullptr},
    {"modbus.status", ZMCLI_WEB_MODBUS_STATUS, nullptr},
    {"modbus.resource.list", ZMCLI_WEB_MODBUS_RESOURCE_LIST, nullptr},
    {"modbus.resource.show", ZMCLI_WEB_MODBUS_RESOURCE_SHOW, "resource"},
    {"modbus.resource.read", ZMCLI_WEB_MODBUS_RESOURCE_READ, "resource"},
    {"modbus.resource.write", ZMCLI_WEB_MODBUS_RESOURCE_WRITE, "resource"},
    {"modbus.command.list", ZMCLI_WEB_MODBUS_COMMAND_LIST, nullptr},
    {"modbus.command.show", ZMCLI_WEB_MODBUS_COMMAND_SHOW, "command"},
    {"modbus.command.read", ZMCLI_WEB_MODBUS_COMMAND_READ, "command"},
    {"modbus.command.write", ZMCLI_WEB_MODBUS_COMMAND_WRITE, "command"},
    {"modbus.poll.start", ZMCLI_WEB_MODBUS_POLL_START, nullptr},
    {"modbus.poll.stop", ZMCLI_WEB_MODBUS_POLL_STOP, "job"},
    {"modbus.poll.status", ZMCLI_WEB_MODBUS_POLL_STATUS, nullptr},
    {"modbus.value.latest", ZMCLI_WEB_MODBUS_VALUE_LATEST, "job"},
    {"modbus.value.history", ZMCLI_WEB_MODBUS_VALUE_HISTORY, "job"},
};

// A request setting: its JSON (and query) name, the command option's
// spelling, and where it goes.
struct Field {
    const char* name;
    const char* option;
    std::size_t offset;
    std::size_t capacity;
};

#define ZM_FIELD(json, option, member)                                                                                 \
    Field {                                                                                                            \
        json, option, offsetof(ZMCLI_WebModbusRequest, member), sizeof(ZMCLI_WebModbusRequest::member)                 \
    }

const Field kFields[] = {
    ZM_FIELD("database", "database", database),
    ZM_FIELD("channel", "channel", channel),
    ZM_FIELD("transport", "transport", transport),
    ZM_FIELD("host", "host", host),
    ZM_FIELD("port", "port", port),
    ZM_FIELD("tcp_port", "tcp-port", tcp_port),
    ZM_FIELD("unit_id", "unit-id", unit_id),
    ZM_FIELD("baud", "baud", baud),
    ZM_FIELD("data_bits", "data-bits", data_bits),
    ZM_FIELD("parity", "parity", parity),
    ZM_FIELD("stop_bits", "stop-bits", stop_bits),
    ZM_FIELD("timeout", "timeout", timeout),
    ZM_FIELD("table", "table", table),
    ZM_FIELD("address", "address", address),
    ZM_FIELD("count", "count", count),
    ZM_FIELD("after", "after", after),
    ZM_FIELD("values", "values", values),
    ZM_FIELD("file_number", "file-number", file_number),
    ZM_FIELD("record_number", "record-number", record_number),
    ZM_FIELD("resource", "resource", resource),
    ZM_FIELD("command", "command", command),
    ZM_FIELD("value", "value", value),
    ZM_FIELD("job", "job", job),
    ZM_FIELD("interval", "interval", interval),
    ZM_FIELD("stale_after", "stale-after", stale_after),
};

#undef ZM_FIELD

// The field a JSON member (snake or option spelling) or query name names.
const Field* field_named(const char* name, std::size_t len) {
    for (const Field& f : kFields)
        if ((std::strlen(f.name) == len && std::strncmp(f.name, name, len) == 0) ||
            (std::strlen(f.option) == len && std::strncmp(f.option, name, len) == 0))
            return &f;
    return nullptr;
}

bool put_field(ZMCLI_WebModbusRequest* m, const Field& f, const std::string& v) {
    if (v.size() >= f.capacity || !plain_text(v)) return false;
    char* dst = reinterpret_cast<char*>(m) + f.offset;
    std::memcpy(dst, v.c_str(), v.size() + 1);
    return true;
}

// A scalar member's text: a string, or a number as written.
bool scalar_text(const char* text, const ZMCLI_JsonToken& t, std::string* out) {
    if (t.type == ZMCLI_JSON_STRING) {
        // Never longer than the token; an escaped NUL is refused.
        std::vector<char> buf(static_cast<std::size_t>(t.end - t.start) + 1);
        if (zmcli_json_string(text, &t, buf.data(), buf.size()) != 0) return false;
        out->assign(buf.data());
        return true;
    }
    if (t.type != ZMCLI_JSON_PRIMITIVE) return false;
    out->assign(text + t.start, static_cast<std::size_t>(t.end - t.start));
    return *out != "true" && *out != "false" && *out != "null";
}

// The body's members into m; false (with *field named when known) for a
// body that is no JSON object, an unknown member or a bad value.
bool modbus_body(const std::string& body, ZMCLI_WebModbusRequest* m, std::string* field) {
    // A request without settings may come without a body.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return true;
    const char* text = body.c_str();
    std::vector<ZMCLI_JsonToken> tok(body.size() / 2 + 2);
    if (body.size() != std::strlen(text) || zmcli_json_parse(text, tok.data(), static_cast<int>(tok.size())) < 1 ||
        tok[0].type != ZMCLI_JSON_OBJECT)
        return false;
    for (int i = 1, n = 0; n < tok[0].size / 2; n++) {
        const ZMCLI_JsonToken& key = tok[static_cast<std::size_t>(i)];
        const int vi = i + 1;
        i = zmcli_json_next(tok.data(), vi);
        const ZMCLI_JsonToken& val = tok[static_cast<std::size_t>(vi)];
        char name[32];
        if (zmcli_json_string(text, &key, name, sizeof name) < 0) {
            *field = "";
            return false;
        }
        *field = name;
        if (std::strcmp(name, "on_change") == 0 || std::strcmp(name, "on-change") == 0) {
            const std::string v(text + val.start, static_cast<std::size_t>(val.end - val.start));
            if (val.type != ZMCLI_JSON_PRIMITIVE || (v != "true" && v != "false")) return false;
            m->on_change = v == "true";
            continue;
        }
        const Field* f = field_named(name, std::strlen(name));
        if (!f) return false;
        std::string v;
        if (val.type == ZMCLI_JSON_ARRAY && std::strcmp(f->name, "values") == 0) {
            // A list of values is the option's comma-separated list.
            for (int j = vi + 1, e = 0; e < val.size; e++, j = zmcli_json_next(tok.data(), j)) {
                std::string one;
                if (!scalar_text(text, tok[static_cast<std::size_t>(j)], &one) || one.empty() ||
                    one.find(',') != std::string::npos)
                    return false;
                v += (e ? "," : "") + one;
            }
        } else if (!scalar_text(text, val, &v)) {
            return false;
        }
        if (!put_field(m, *f, v)) return false;
    }
    field->clear();
    return true;
}

// A GET's settings from its query, by the same names.
bool modbus_query(const ZMCLI_WebRequest& req, ZMCLI_WebModbusRequest* m, std::string* field) {
    for (const Field& f : kFields) {
        std::string v;
        char probe[2];
        if (!web_query_get(req.query, f.name, probe, sizeof probe)) continue;
        *field = f.name;
        if (!query_text(req, f.name, &v, f.capacity - 1) || !put_field(m, f, v)) return false;
    }
    field->clear();
    return true;
}

} // namespace

int route_xcp(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc) {
    if (!g.backend.services.execute_xcp)
        return api_error(fd, 503, "xcp_backend_unavailable", "daemon XCP backend is unavailable", true);
    if (std::strcmp(rc.operation_id, "xcp.status") == 0) {
        auto request = std::make_unique<ZMCLI_WebXcpRequest>();
        std::snprintf(request->argv[request->argc++], sizeof request->argv[0], "xcp");
        std::snprintf(request->argv[request->argc++], sizeof request->argv[0], "status");
        return run_xcp(fd, *request);
    }
    return xcp_command(fd, req);
}

namespace {
int modbus_client_gone(void* arg) {
    return web_socket_peer_closed(static_cast<int>(reinterpret_cast<intptr_t>(arg))) ? 1 : 0;
}
} // namespace

int route_modbus(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc) {
    if (!g.backend.services.execute_modbus)
        return api_error(fd, 503, "modbus_backend_unavailable", "daemon Modbus backend is unavailable", true);
    const OperationRow* op = nullptr;
    for (const OperationRow& row : kModbusOperations)
        if (std::strcmp(row.operation_id, rc.operation_id) == 0) op = &row;
    if (!op) return route_not_built(fd);
    static const char kInvalid[] = "Modbus request fields are invalid or too large";
    auto m = std::make_unique<ZMCLI_WebModbusRequest>();
    m->operation = op->operation;
    std::string field;
    const bool get = std::strcmp(req.method, "GET") == 0 || std::strcmp(req.method, "DELETE") == 0;
    if (!(get ? modbus_query(req, m.get(), &field) : modbus_body(req.body, m.get(), &field)))
        return api_error(fd, 400, "invalid_modbus_request", kInvalid, false, field.c_str());
    if (op->param) {
        const Field* f = field_named(op->param, std::strlen(op->param));
        const char* given = reinterpret_cast<const char*>(m.get()) + f->offset;
        // The path names the object; a setting may repeat it, never differ.
        if ((*given && std::strcmp(given, rc.param) != 0) || !put_field(m.get(), *f, rc.param))
            return api_error(fd, 400, "invalid_modbus_request", kInvalid, false, op->param);
    }
    // A profile named by path (no registry name) is a file the daemon reads
    // for the client: it must lie inside the start directory, and goes on as
    // its canonical path. A path that cannot be resolved goes on as given, and
    // the registry answers for it as it does for the command line.
    if (m->database[0] != '\0' && !zmcli_database_name_valid(m->database)) {
        std::string resolved;
        const Confine c = confine_input(m->database, &resolved);
        if (c == Confine::Forbidden)
            return api_error(fd, 403, "modbus_path_forbidden",
                             "Modbus profile files must remain inside the ZMCLI project working directory", false,
                             "database");
        if (c == Confine::Ok && !put_field(m.get(), *field_named("database", 8), resolved))
            return api_error(fd, 400, "invalid_modbus_request", kInvalid, false, "database");
    }
    m->client_gone = modbus_client_gone;
    m->client_arg = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
    std::unique_ptr<char[]> buf = reply_buffer();
    if (!buf) return api_error(fd, 500, "out_of_memory", "unable to allocate Modbus response");
    ZMCLI_WebJsonReply reply{buf.get(), kReplyBytes, 0, 0};
    ZMCLI_WebHookResult r{};
    const int hrc = g.backend.services.execute_modbus(g.backend.context, m.get(), &reply, &r);
    return send_reply(fd, hrc, reply, r, "modbus_operation_failed", "Modbus operation failed without a response");
}

} // namespace zm::web::detail
