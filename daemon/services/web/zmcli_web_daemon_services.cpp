// The daemon's Web hooks for services: XCP and Modbus execution. XCP runs
// as the daemon's own `xcp` command does: the command lock only for the slot,
// the exchanges under the XCP lock. Modbus requests run through the Modbus service with its own locks: the
// daemon's command lock is never taken, since a request may wait on its
// peer for as long as its timeout allows.
#include "daemon/services/web/zmcli_web_daemon_modbus.h"

#include "daemon/services/web/zmcli_web_daemon_internal.h"

#include "base/zmcli.h"
#include "base/zmcli_json.h"
#include "commands/bench/zmcli_bench.h"
#include "commands/modbus/zmcli_modbus.h"
#include "daemon/services/xcp/zmcli_xcp.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// The typed request mirrors the Web request text for text.
#define ZM_SAME_FIELD(member)                                                                                          \
    static_assert(sizeof(ZMCLI_WebModbusRequest::member) == sizeof(ZMCLI_ModbusTypedRequest::member), #member)
ZM_SAME_FIELD(database);
ZM_SAME_FIELD(channel);
ZM_SAME_FIELD(transport);
ZM_SAME_FIELD(host);
ZM_SAME_FIELD(port);
ZM_SAME_FIELD(tcp_port);
ZM_SAME_FIELD(unit_id);
ZM_SAME_FIELD(baud);
ZM_SAME_FIELD(data_bits);
ZM_SAME_FIELD(parity);
ZM_SAME_FIELD(stop_bits);
ZM_SAME_FIELD(timeout);
ZM_SAME_FIELD(table);
ZM_SAME_FIELD(address);
ZM_SAME_FIELD(count);
ZM_SAME_FIELD(after);
ZM_SAME_FIELD(values);
ZM_SAME_FIELD(file_number);
ZM_SAME_FIELD(record_number);
ZM_SAME_FIELD(resource);
ZM_SAME_FIELD(command);
ZM_SAME_FIELD(value);
ZM_SAME_FIELD(job);
ZM_SAME_FIELD(interval);
ZM_SAME_FIELD(stale_after);
#undef ZM_SAME_FIELD
static_assert(int{ZMCLI_WEB_MODBUS_READ} == int{ZMCLI_MODBUS_OP_READ} &&
                  int{ZMCLI_WEB_MODBUS_VALUE_HISTORY} == int{ZMCLI_MODBUS_OP_VALUE_HISTORY},
              "the Web operations are numbered as the typed requests");

// A terminated text of the capacity, copied; false when it is not (the
// route never passes one, the fuzzer may).
template <std::size_t N> bool copy_text(char (&dst)[N], const char (&src)[N]) {
    const void* end = std::memchr(src, '\0', N);
    if (!end) return false;
    std::memcpy(dst, src, static_cast<std::size_t>(static_cast<const char*>(end) - src) + 1);
    return true;
}

// The project a Web request is served in: the daemon's --project, else the
// one its start directory lies in (empty: the global scope), as the command
// line would pick there.
void web_project(char* out, std::size_t size) {
    out[0] = '\0';
    if (g_config.project_dir != nullptr)
        std::snprintf(out, size, "%s", g_config.project_dir);
    else if (zmcli_bench_project_dir(out, size) != 0)
        out[0] = '\0';
}

// The service answers some refusals as one line of text ("ERROR: ...");
// the Web answers JSON only, so such a text becomes the message of an error
// envelope. False when it does not fit.
bool text_as_envelope(const char* text, std::size_t n, ZMCLI_WebJsonReply* reply) {
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
    std::string message(text, n);
    if (message.compare(0, 7, "ERROR: ") == 0) message.erase(0, 7);
    ZMCLI_JsonWriter w;
    if (zmcli_json_writer_init(&w, 256, reply->capacity) != 0) return false;
    zmcli_json_writer_raw(&w, "{\"status\":\"error\",\"error\":{\"code\":\"modbus_operation_failed\",\"message\":");
    zmcli_json_writer_string(&w, message.c_str());
    zmcli_json_writer_raw(&w, ",\"details\":{},\"retryable\":false}}\n");
    const bool ok = zmcli_json_writer_ok(&w) && zmcli_json_writer_length(&w) <= reply->capacity;
    if (ok) {
        reply->length = zmcli_json_writer_length(&w);
        std::memcpy(reply->text, zmcli_json_writer_data(&w), reply->length);
    }
    zmcli_json_writer_free(&w);
    return ok;
}

} // namespace

bool daemon_web_modbus_typed(const ZMCLI_WebModbusRequest* in, const char* project_dir,
                             ZMCLI_ModbusTypedRequest* out) {
    if (!in || !out) return false;
    std::memset(out, 0, sizeof *out);
    if (in->operation < ZMCLI_MODBUS_OP_READ || in->operation > ZMCLI_MODBUS_OP_VALUE_HISTORY) return false;
    out->operation = in->operation;
    if (project_dir && project_dir[0]) {
        const std::size_t n = std::strlen(project_dir);
        if (n >= sizeof out->project_dir) return false;
        std::memcpy(out->project_dir, project_dir, n + 1);
    }
    const bool ok = copy_text(out->database, in->database) && copy_text(out->channel, in->channel) &&
                    copy_text(out->transport, in->transport) && copy_text(out->host, in->host) &&
                    copy_text(out->port, in->port) && copy_text(out->tcp_port, in->tcp_port) &&
                    copy_text(out->unit_id, in->unit_id) && copy_text(out->baud, in->baud) &&
                    copy_text(out->data_bits, in->data_bits) && copy_text(out->parity, in->parity) &&
                    copy_text(out->stop_bits, in->stop_bits) && copy_text(out->timeout, in->timeout) &&
                    copy_text(out->table, in->table) && copy_text(out->address, in->address) &&
                    copy_text(out->count, in->count) && copy_text(out->after, in->after) &&
                    copy_text(out->values, in->values) && copy_text(out->file_number, in->file_number) &&
                    copy_text(out->record_number, in->record_number) && copy_text(out->resource, in->resource) &&
                    copy_text(out->command, in->command) && copy_text(out->value, in->value) &&
                    copy_text(out->job, in->job) && copy_text(out->interval, in->interval) &&
                    copy_text(out->stale_after, in->stale_after);
    out->on_change = in->on_change ? 1 : 0;
    return ok;
}

int daemon_web_execute_modbus(void*, const ZMCLI_WebModbusRequest* request, ZMCLI_WebJsonReply* reply,
                              ZMCLI_WebHookResult* result) {
    auto typed = std::make_unique<ZMCLI_ModbusTypedRequest>();
    // Poll jobs and values live in the service; only requests that reach an
    // endpoint or a profile need the project.
    char project[1024] = "";
    if (request && request->operation < ZMCLI_MODBUS_OP_POLL_STOP) web_project(project, sizeof project);
    if (!daemon_web_modbus_typed(request, project, typed.get())) {
        set_result(result, 400, "invalid_modbus_request", "Modbus request fields are invalid or too large");
        return -1;
    }
    std::unique_ptr<ZMCLI_ModbusTypedResult> out(new (std::nothrow) ZMCLI_ModbusTypedResult);
    if (!out) {
        set_result(result, 500, "out_of_memory", "unable to allocate Modbus response");
        return -1;
    }
    // As for the daemon's own modbus command: a request from no project
    // names the global bench, never the daemon's start directory's.
    zmcli_modbus_set_empty_project_global(1);
    const int rc = zmcli_modbus_service_execute_limited(typed.get(), out.get(), 0, request->client_gone,
                                                        request->client_arg); // request checked above
    if (rc < 0) {
        set_result(result, 500, "modbus_operation_failed", "Modbus operation failed without a response");
        return -1;
    }
    const std::size_t n = strnlen(out->reply, sizeof out->reply);
    if (n == 0 || n > reply->capacity) {
        set_result(result, out->http_status ? out->http_status : 500, "modbus_operation_failed",
                   "Modbus operation failed without a response");
        return -1;
    }
    if (out->reply[0] == '{' || out->reply[0] == '[') {
        std::memcpy(reply->text, out->reply, n);
        reply->length = n;
    } else if (!text_as_envelope(out->reply, n, reply)) {
        set_result(result, 500, "modbus_operation_failed", "Modbus operation failed without a response");
        return -1;
    }
    reply->status = out->http_status ? out->http_status : (rc == 0 ? 200 : 422);
    return rc == 0 && out->ok ? 0 : -1;
}

// The HTTP status of an XCP error document, by its code: the request's
// fault 400, the endpoint's state 409, the reply's size 500, what the
// exchange with the slave (or its key library) gave 422.
static int xcp_http_status(const char* doc) {
    static const struct {
        const char* code;
        int status;
    } kStatus[] = {
        {"invalid_argument", 400},       {"unsupported_operation", 400}, {"a2l_symbol_error", 400},
        {"unsupported_a2l_layout", 400}, {"a2l_range_error", 400},       {"not_configured", 409},
        {"route_conflict", 409},         {"a2l_write_protected", 409},   {"response_capacity", 500},
    };
    const char* at = std::strstr(doc, "\"code\":\"");
    if (at == nullptr) return 422;
    at += 8;
    for (const auto& s : kStatus) {
        const std::size_t n = std::strlen(s.code);
        if (std::strncmp(at, s.code, n) == 0 && at[n] == '"') return s.status;
    }
    return 422;
}

static int daemon_web_execute_xcp(void*, const ZMCLI_WebXcpRequest* request, ZMCLI_WebJsonReply* reply,
                                  ZMCLI_WebHookResult* result) {
    if (request == nullptr || request->argc < 2 || request->argc > 32) {
        set_result(result, 400, "invalid_xcp_argv", "argv must contain 2..31 XCP command tokens");
        return -1;
    }
    // Options as the daemon's command reads them: "--name value" joined.
    std::vector<std::string> words;
    for (int i = 0; i < request->argc; i++) {
        std::string w(request->argv[i], strnlen(request->argv[i], sizeof request->argv[i]));
        const bool bare = w == "--verify" || w == "--dry-run";
        if (w.rfind("--", 0) == 0 && w.find('=') == std::string::npos && !bare && i + 1 < request->argc &&
            request->argv[i + 1][0] != '-') {
            w += "=";
            w.append(request->argv[i + 1], strnlen(request->argv[i + 1], sizeof request->argv[i + 1]));
            i++;
        }
        words.push_back(std::move(w));
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    const int rc = zmcli_xcp_run(static_cast<int>(argv.size()), argv.data(), 1, false, reply->text, reply->capacity,
                                 nullptr, request->confine_root);
    reply->length = strnlen(reply->text, reply->capacity);
    if (reply->length == 0) {
        set_result(result, 500, "xcp_command_failed", "XCP command failed");
        return -1;
    }
    reply->status = rc == 0 ? 200 : xcp_http_status(reply->text);
    return rc == 0 ? 0 : -1;
}

int daemon_web_wait_modbus_sample(void*, const char* job, uint64_t after, int wait_ms) {
    return zmcli_modbus_service_wait_sample(job, after, wait_ms);
}

void daemon_web_hooks_services(ZMCLI_WebBackend* b) {
    b->services.execute_xcp = daemon_web_execute_xcp;
    b->services.execute_modbus = daemon_web_execute_modbus;
    b->services.wait_modbus_sample = daemon_web_wait_modbus_sample;
}
