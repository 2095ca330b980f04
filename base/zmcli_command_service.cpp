// Command service registry and the built-in "version" operation.
#include "base/zmcli_command_service.h"

#include "base/version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Registry capacity; registering a new id beyond this count fails.
constexpr int kMaxEntries = 128;
// The longest id that fits in Entry::operation_id with its terminator; longer ids are refused at
// registration.
constexpr std::size_t kMaxIdLength = 95;

struct Entry {
    char operation_id[kMaxIdLength + 1];
    ZMCLI_ServiceHandler handler;
    void* context;
};

// Always terminates within size, and a nullptr source becomes an empty string.
void copy_cut(char* dst, std::size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// Appends one value slot, capped at 64 per result. The slot is zeroed and named (the name may be
// cut), and count grows only on success.
ZMCLI_ServiceResultValue* next_value(ZMCLI_ServiceResult* result, const char* name, int32_t type) {
    if (result == nullptr || name == nullptr || result->count < 0 || result->count >= 64) return nullptr;
    ZMCLI_ServiceResultValue* v = &result->values[result->count++];
    std::memset(v, 0, sizeof *v);
    copy_cut(v->name, sizeof v->name, name);
    v->type = type;
    return v;
}

// zmcli_service_result_ok clears the result before the three fields are added. If any add fails,
// zmcli_service_result_error wipes the values already added and reports status 500.
int version_handler(void*, const ZMCLI_ServiceRequest*, ZMCLI_ServiceResult* result) {
    zmcli_service_result_ok(result);
    if (zmcli_service_result_string(result, "product_version", ZMCLI_VERSION) != 0 ||
        zmcli_service_result_string(result, "build_number", ZMCLI_BUILD_NUMBER) != 0 ||
        zmcli_service_result_string(result, "git_commit", ZMCLI_GIT_COMMIT) != 0) {
        zmcli_service_result_error(result, 500, "result_capacity", "version result capacity exceeded", 0);
        return -1;
    }
    return 0;
}

} // namespace

// Fixed-size storage allocated zeroed, so a new service starts with count 0 and no heap beyond the
// struct itself.
struct ZMCLI_CommandService {
    Entry entries[kMaxEntries];
    int count;
};

ZMCLI_CommandService* zmcli_command_service_create() {
    auto* s = static_cast<ZMCLI_CommandService*>(std::calloc(1, sizeof(ZMCLI_CommandService)));
    if (s == nullptr) return nullptr;
    // Every new service starts with the version operation registered.
    zmcli_command_service_register(s, "version", version_handler, nullptr);
    return s;
}

void zmcli_command_service_destroy(ZMCLI_CommandService* service) {
    std::free(service);
}

int zmcli_command_service_register(ZMCLI_CommandService* service, const char* operation_id,
                                   ZMCLI_ServiceHandler handler, void* context) {
    if (service == nullptr || operation_id == nullptr || operation_id[0] == '\0' || handler == nullptr) return -1;
    // Ids longer than the entry can hold would be cut and then match the
    // wrong operation: refuse them.
    if (std::strlen(operation_id) > kMaxIdLength) return -1;
    // Registering an id that exists replaces its handler and context in place, so ids stay unique
    // and the count does not grow.
    for (int i = 0; i < service->count; i++) {
        if (std::strcmp(service->entries[i].operation_id, operation_id) == 0) {
            service->entries[i].handler = handler;
            service->entries[i].context = context;
            return 0;
        }
    }
    if (service->count >= kMaxEntries) return -1;
    Entry& e = service->entries[service->count++];
    copy_cut(e.operation_id, sizeof e.operation_id, operation_id);
    e.handler = handler;
    e.context = context;
    return 0;
}

int zmcli_command_service_has_handler(const ZMCLI_CommandService* service, const char* operation_id) {
    if (service == nullptr || operation_id == nullptr) return 0;
    for (int i = 0; i < service->count; i++)
        if (std::strcmp(service->entries[i].operation_id, operation_id) == 0) return 1;
    return 0;
}

int zmcli_command_service_invoke(const ZMCLI_CommandService* service, const ZMCLI_ServiceRequest* request,
                                 ZMCLI_ServiceResult* result) {
    if (result == nullptr) return -1;
    // The result is zeroed before anything else, so even early failures leave no stale values.
    std::memset(result, 0, sizeof *result);
    if (service == nullptr || request == nullptr || request->argv == nullptr || request->argc < 1 ||
        request->argv[0] == nullptr || request->argv[0][0] == '\0') {
        zmcli_service_result_error(result, 400, "invalid_request", "missing structured operation request", 0);
        return -1;
    }
    // The first word of argv is the operation id, looked up by exact match. The handler's return
    // value is passed back unchanged.
    const char* id = request->argv[0];
    for (int i = 0; i < service->count; i++) {
        const Entry& e = service->entries[i];
        if (std::strcmp(e.operation_id, id) == 0) return e.handler(e.context, request, result);
    }
    // A well-formed request for an id with no registered handler gets 404 with code
    // operation_not_migrated.
    zmcli_service_result_error(result, 404, "operation_not_migrated", "operation has no typed handler", 0);
    return -1;
}

const ZMCLI_ServiceValue* zmcli_service_value(const ZMCLI_ServiceRequest* request, const char* name) {
    // Returns the first value with that name; entries with a nullptr name are skipped.
    if (request == nullptr || name == nullptr || request->values == nullptr) return nullptr;
    for (int i = 0; i < request->value_count; i++)
        if (request->values[i].name != nullptr && std::strcmp(request->values[i].name, name) == 0)
            return &request->values[i];
    return nullptr;
}

void zmcli_service_result_ok(ZMCLI_ServiceResult* result) {
    if (result == nullptr) return;
    // Clears any earlier values and error text, so ok must be set before values are added.
    std::memset(result, 0, sizeof *result);
    result->ok = 1;
    result->status = 200;
}

void zmcli_service_result_error(ZMCLI_ServiceResult* result, int32_t status, const char* code, const char* message,
                                int32_t retryable) {
    if (result == nullptr) return;
    // Also clears any values added before, leaving only status, code, message and retryable;
    // nullptr code or message gets a generic text.
    std::memset(result, 0, sizeof *result);
    result->status = status;
    copy_cut(result->code, sizeof result->code, code != nullptr ? code : "operation_failed");
    copy_cut(result->message, sizeof result->message, message != nullptr ? message : "operation failed");
    result->retryable = retryable;
}

int zmcli_service_result_string(ZMCLI_ServiceResult* result, const char* name, const char* text) {
    ZMCLI_ServiceResultValue* v = next_value(result, name, ZMCLI_VALUE_STRING);
    if (v == nullptr) return -1;
    copy_cut(v->text, sizeof v->text, text);
    return 0;
}

int zmcli_service_result_uint64(ZMCLI_ServiceResult* result, const char* name, uint64_t number) {
    ZMCLI_ServiceResultValue* v = next_value(result, name, ZMCLI_VALUE_UINT64);
    if (v == nullptr) return -1;
    v->u64 = number;
    return 0;
}

int zmcli_service_result_bool(ZMCLI_ServiceResult* result, const char* name, int32_t flag) {
    ZMCLI_ServiceResultValue* v = next_value(result, name, ZMCLI_VALUE_BOOL);
    if (v == nullptr) return -1;
    // Any non-zero flag is stored as 1.
    v->boolean = flag ? 1 : 0;
    return 0;
}
