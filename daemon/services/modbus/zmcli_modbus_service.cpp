// The daemon's Modbus service: poll and value commands go to the poll jobs,
// every other command through the endpoint slots; typed requests of the Web
// service become options and an HTTP status.
#include "daemon/services/modbus/zmcli_modbus_service.h"

#include "daemon/services/modbus/zmcli_modbus_endpoints.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

int zmcli_modbus_service_command_limited(const char* action, const char* subaction, int argc, char** argv,
                                         int envelope, const char* project_dir, char* reply, std::size_t capacity,
                                         int64_t deadline_ms, int (*hung_up)(void* arg), void* arg) {
    // A buffer of fewer than two bytes cannot hold any reply text, so the call fails with 1 and
    // writes nothing; from two bytes on, the reply is always at least a terminated string.
    if (reply == nullptr || capacity < 2) return 1;
    // The reply is cleared before routing, so a path that returns without writing still leaves an
    // empty, terminated reply.
    reply[0] = '\0';
    // Only an exact "poll" or "value" action goes to the poll jobs, and those calls get neither
    // deadline_ms nor hung_up. A null action falls through to the endpoint path.
    if (action != nullptr && (std::strcmp(action, "poll") == 0 || std::strcmp(action, "value") == 0))
        return zmcli_modbus_poll_command(action, subaction, argc, argv, envelope, project_dir, reply, capacity);
    return zmcli_modbus_endpoint_command(action, subaction, argc, argv, envelope, project_dir, reply, capacity,
                                         deadline_ms, hung_up, arg);
}

int zmcli_modbus_service_command(const char* action, const char* subaction, int argc, char** argv, int envelope,
                                 const char* project_dir, char* reply, std::size_t capacity) {
    // The limit-free form: deadline 0 means no deadline, and a null hung_up means no hang-up
    // check.
    return zmcli_modbus_service_command_limited(action, subaction, argc, argv, envelope, project_dir, reply, capacity,
                                                0, nullptr, nullptr);
}

void zmcli_modbus_service_shutdown(int wait_ms) {
    // The jobs first: their workers are users of the endpoint sessions.
    zmcli_modbus_poll_shutdown(wait_ms);
    // Each stage gets its own wait_ms, so the endpoints are only stopped once every poll worker
    // has been waited for.
    zmcli_modbus_endpoints_stop(wait_ms);
}

void zmcli_modbus_service_restart() {
    // This is the reverse of shutdown: endpoints accept again before poll starts are allowed, so a
    // job started right after restart reaches a working endpoint path.
    zmcli_modbus_endpoints_restart();
    zmcli_modbus_poll_restart();
}

void zmcli_modbus_service_stats(int* slots_in_use, int* sessions_open) {
    // A pass-through; the poll jobs add nothing to these counts.
    zmcli_modbus_endpoints_stats(slots_in_use, sessions_open);
}

// ---- typed requests ---------------------------------------------------------------

namespace {

// The action and subaction that one typed operation number maps to. sub is null for the
// single-word commands read, write and status.
struct Operation {
    const char* action;
    const char* sub;
};

// Index 1..19 of a typed request.
const Operation kOperations[] = {
    {nullptr, nullptr},          {"read", nullptr},       {"write", nullptr},      {"file-record", "read"},
    {"file-record", "write"},    {"fifo", "read"},        {"status", nullptr},     {"resource", "list"},
    {"resource", "show"},        {"resource", "read"},    {"resource", "write"},   {"command", "list"},
    {"command", "show"},         {"command", "read"},     {"command", "write"},    {"poll", "start"},
    {"poll", "stop"},            {"poll", "status"},      {"value", "latest"},     {"value", "history"},
};
// Entry 0 is a placeholder so that indices equal ZMCLI_ModbusTypedOperation values directly;
// leaving it out of the count gives 19, the highest valid operation.
constexpr int kOperationCount = static_cast<int>(sizeof kOperations / sizeof kOperations[0]) - 1;
// The limits of the options form: 48 options, each at most 511 characters plus its terminator.
constexpr int kMaxOptions = 48;
constexpr std::size_t kOptionMax = 511;

// Fills the result as a 400 failure with a fixed envelope document and returns 1, the failure code
// of the execute functions, so callers can return its value as their own.
int invalid_request(ZMCLI_ModbusTypedResult* result) {
    result->ok = 0;
    result->http_status = 400;
    std::snprintf(result->reply, sizeof result->reply, "%s",
                  "{\"status\":\"error\",\"error\":{\"code\":\"invalid_modbus_request\",\"message\":\"typed "
                  "Modbus request is invalid\",\"details\":{},\"retryable\":false}}\n");
    return 1;
}

bool has_code(const char* reply, const char* code) {
    char needle[96];
    // The match is on the literal JSON fragment "code":"<code>" anywhere in the text, not on a
    // parsed document.
    std::snprintf(needle, sizeof needle, "\"code\":\"%s\"", code);
    return std::strstr(reply, needle) != nullptr;
}

bool any_code(const char* reply, std::initializer_list<const char*> codes) {
    for (const char* c : codes)
        if (has_code(reply, c)) return true;
    return false;
}

} // namespace

int zmcli_modbus_http_status(const char* reply) {
    if (reply == nullptr) return 422;
    // Conflicts are also recognised by message text: the missing-job history reply "Modbus poll
    // value is not available" maps to 409, not 404.
    if (any_code(reply, {"modbus_cursor_expired", "modbus_source_changed", "modbus_endpoint_configuration_conflict",
                         "modbus_poll_stopping"}) ||
        std::strstr(reply, "already exists") != nullptr || std::strstr(reply, "not available") != nullptr)
        return 409;
    // Rules are tried in order and the first match wins. A reply holding both "modbus_timeout" and
    // "was not found" answers 504, because this check comes before the 404 one.
    if (any_code(reply, {"modbus_timeout", "modbus_ambiguous_write"})) return 504;
    if (any_code(reply, {"modbus_transport_error", "modbus_crc_error", "modbus_lrc_error", "modbus_malformed_response",
                         "modbus_unit_mismatch", "modbus_transaction_mismatch", "modbus_exception",
                         "modbus_write_verification_failed"}))
        return 502;
    // All endpoint slots are in use.
    if (has_code(reply, "modbus_endpoint_limit")) return 503;
    if (any_code(reply, {"modbus_invalid_config", "modbus_decode_error", "invalid_modbus_request"})) return 400;
    if (std::strstr(reply, "was not found") != nullptr) return 404;
    // A null reply, or one that matches no rule, maps to 422.
    return 422;
}

int zmcli_modbus_service_execute_options(int32_t operation, const char* project_dir, int count,
                                         const char* const* options, ZMCLI_ModbusTypedResult* result,
                                         int64_t deadline_ms, int (*hung_up)(void* arg), void* arg) {
    // -1 is only for a null result or a missing options array with count above 0; every other
    // failure fills the result and returns 1.
    if (result == nullptr || (count > 0 && options == nullptr)) return -1;
    result->reply[0] = '\0';
    if (operation < 1 || operation > kOperationCount || count < 0 || count > kMaxOptions)
        return invalid_request(result);
    // The command interface takes non-const char**, so each option is copied into a string whose
    // data() is writable. argv points into words, so words must stay unchanged until the command
    // returns.
    std::vector<std::string> words;
    words.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // A null entry, or one longer than 511 characters, rejects the whole request with 400.
        if (options[i] == nullptr || std::strlen(options[i]) > kOptionMax) return invalid_request(result);
        words.emplace_back(options[i]);
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    const Operation& op = kOperations[operation];
    // Typed requests always ask for the envelope (1). An empty project_dir is passed on as null,
    // the same as no project directory.
    const int rc = zmcli_modbus_service_command_limited(
        op.action, op.sub, count, argv.data(), 1, project_dir != nullptr && project_dir[0] ? project_dir : nullptr,
        result->reply, sizeof result->reply, deadline_ms, hung_up, arg);
    result->ok = rc == 0 ? 1 : 0;
    // A failure's status comes from the reply text alone; success is always 200.
    result->http_status = rc == 0 ? 200 : zmcli_modbus_http_status(result->reply);
    return rc == 0 ? 0 : 1;
}

int zmcli_modbus_service_execute_limited(const ZMCLI_ModbusTypedRequest* request, ZMCLI_ModbusTypedResult* result,
                                         int64_t deadline_ms, int (*hung_up)(void* arg), void* arg) {
    // Null arguments give -1 with nothing written; an operation out of range gives 400 before any
    // field is read.
    if (request == nullptr || result == nullptr) return -1;
    result->reply[0] = '\0';
    if (request->operation < 1 || request->operation > kOperationCount) return invalid_request(result);
    struct Field {
        const char* name;
        const char* text;
        std::size_t size;
    };
// The macro takes each field's capacity from sizeof, so the termination check below follows the
// struct's array sizes.
#define ZM_FIELD(n, m) {n, request->m, sizeof request->m}
    const Field fields[] = {
        ZM_FIELD("database", database),   ZM_FIELD("channel", channel),       ZM_FIELD("transport", transport),
        ZM_FIELD("host", host),           ZM_FIELD("port", port),             ZM_FIELD("tcp-port", tcp_port),
        ZM_FIELD("unit-id", unit_id),     ZM_FIELD("baud", baud),             ZM_FIELD("data-bits", data_bits),
        ZM_FIELD("parity", parity),       ZM_FIELD("stop-bits", stop_bits),   ZM_FIELD("timeout", timeout),
        ZM_FIELD("table", table),         ZM_FIELD("address", address),       ZM_FIELD("count", count),
        ZM_FIELD("after", after),         ZM_FIELD("values", values),         ZM_FIELD("file-number", file_number),
        ZM_FIELD("record-number", record_number), ZM_FIELD("resource", resource), ZM_FIELD("command", command),
        ZM_FIELD("value", value),         ZM_FIELD("job", job),               ZM_FIELD("interval", interval),
        ZM_FIELD("stale-after", stale_after),
    };
#undef ZM_FIELD
    std::vector<std::string> words;
    for (const Field& f : fields) {
        // strnlen never reads past the field. A result equal to the capacity means no terminator
        // was found inside it.
        const std::size_t n = strnlen(f.text, f.size);
        if (n == f.size) return invalid_request(result); // not terminated within its field
        if (n == 0) continue;
        words.push_back(std::string("--") + f.name + "=" + std::string(f.text, n));
    }
    if (request->on_change != 0) words.emplace_back("--on-change");
    // project_dir must also be terminated within its 1024 bytes; an empty one reaches
    // execute_options and becomes null there.
    const std::size_t pn = strnlen(request->project_dir, sizeof request->project_dir);
    if (pn == sizeof request->project_dir) return invalid_request(result);
    std::vector<const char*> options;
    for (const std::string& w : words) options.push_back(w.c_str());
    // The options point into words, which stays alive until this call returns.
    return zmcli_modbus_service_execute_options(request->operation, request->project_dir,
                                                static_cast<int>(options.size()), options.data(), result,
                                                deadline_ms, hung_up, arg);
}

int zmcli_modbus_service_execute(const ZMCLI_ModbusTypedRequest* request, ZMCLI_ModbusTypedResult* result) {
    // The limit-free form of the typed request.
    return zmcli_modbus_service_execute_limited(request, result, 0, nullptr, nullptr);
}
