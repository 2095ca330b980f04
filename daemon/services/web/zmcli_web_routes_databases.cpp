// The database registry (/api/v1/databases). The registry file is shared with
// the command line and guards itself; a file to load is confined like a
// replay input.
#include "daemon/services/web/zmcli_web_internal.h"

#include "commands/db/zmcli_database.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace zm::web::detail {

namespace {

// Shared by every load refusal that concerns the body or its file field.
const char kLoadBad[] = "database load requires a JSON file field";
// Shared by refusals of a name or type, whether in the load body or in the list's type filter.
const char kNameBad[] = "database name or type is invalid";
// More than the registry's 1 MiB and 2048 tokens can hold.
constexpr std::size_t kListCapacity = 512;

// Types compare without regard to case, as the registry's do.
bool known_type(std::string t) {
    // t is taken by value, so lowercasing leaves the caller's string as it is. "DBC" and "dbc"
    // both match.
    for (char& c : t)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* const kTypes[] = {"dbc", "ldf", "a2l", "modbus-edgex", "mapping"};
    for (const char* k : kTypes)
        if (t == k)
            return true;
    return false;
}

// What a failed registry call is about: the registry itself (500), a missing
// resource (404) or the file and its contents (422).
int registry_error(int fd, const char* message, const char* fallback_code) {
    if (std::strcmp(message, "database resource was not found") == 0)
        return api_error(fd, 404, "database_not_found", message);
    if (std::strstr(message, "registry") || std::strstr(message, "state directory"))
        return api_error(fd, 500, "database_registry_failed", message);
    return api_error(fd, 422, fallback_code, message);
}

void summary_keys(const char* type, const char** items, const char** members) {
    // Unlike known_type, this comparison is case-sensitive, so a type stored as "DBC" or the
    // "mapping" type gets the generic "items" and "members" keys.
    if (std::strcmp(type, "dbc") == 0) {
        *items = "messages";
        *members = "signals";
    } else if (std::strcmp(type, "ldf") == 0) {
        *items = "frames";
        *members = "signals";
    } else if (std::strcmp(type, "a2l") == 0) {
        *items = "measurements";
        *members = "characteristics";
    } else if (std::strcmp(type, "modbus-edgex") == 0) {
        *items = "resources";
        *members = "commands";
    } else {
        *items = "items";
        *members = "members";
    }
}

// The summary counts are written only for single-resource answers; the list route passes false and
// omits them.
void resource_json(ZMCLI_JsonWriter* w, const ZMCLI_DatabaseResourceInfo& info, bool summary) {
    zmcli_json_writer_raw(w, "{\"name\":");
    zmcli_json_writer_string(w, info.name);
    zmcli_json_writer_raw(w, ",\"type\":");
    zmcli_json_writer_string(w, info.type);
    zmcli_json_writer_raw(w, ",\"path\":");
    zmcli_json_writer_string(w, info.path);
    zmcli_json_writer_raw(w, ",\"source_hash\":");
    zmcli_json_writer_string(w, info.source_hash);
    zmcli_json_writer_printf(w, ",\"loaded_at\":%lld", static_cast<long long>(info.loaded_at));
    if (summary) {
        const char *items, *members;
        summary_keys(info.type, &items, &members);
        zmcli_json_writer_printf(w, ",\"summary\":{\"%s\":%d,\"%s\":%d}", items, info.item_count, members,
                                 info.member_count);
    }
    zmcli_json_writer_char(w, '}');
}

// head must open the outer object. The closing brace after the resource completes it, within a 32
// KiB cap.
int send_resource(int fd, int status, const char* head, const ZMCLI_DatabaseResourceInfo& info) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 1024, 32768);
    zmcli_json_writer_raw(&w, head);
    resource_json(&w, info, true);
    zmcli_json_writer_char(&w, '}');
    const int rc = send_json(fd, status, w);
    zmcli_json_writer_free(&w);
    return rc;
}

} // namespace

int route_databases(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    // An unknown type filter matches nothing: refuse it rather than answer
    // an empty list.
    std::string type;
    char probe[64];
    // probe only detects whether a type parameter is present. An empty value passes and means no
    // filter, while a value over 15 characters or an unknown type gets 400.
    if (web_query_get(req.query, "type", probe, sizeof probe) &&
        (!query_text(req, "type", &type, 15) || (!type.empty() && !known_type(type))))
        return api_error(fd, 400, "invalid_database_request", kNameBad, false, "type");
    std::vector<ZMCLI_DatabaseResourceInfo> infos(kListCapacity);
    std::size_t count = 0;
    char error[600] = "";
    // A null type asks the registry for every resource. A filter such as "LDF" is passed on as
    // given, case and all.
    if (zmcli_database_resource_list(type.empty() ? nullptr : type.c_str(), infos.data(), infos.size(), &count, error,
                                     sizeof error) != 0)
        return api_error(fd, 500, "database_registry_failed", error[0] ? error : "database registry failed");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 4096, 4u << 20);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"resources\":[");
    for (std::size_t i = 0; i < count; i++) {
        if (i)
            zmcli_json_writer_char(&w, ',');
        resource_json(&w, infos[i], false);
    }
    zmcli_json_writer_printf(&w, "],\"count\":%llu}", static_cast<unsigned long long>(count));
    const int rc = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

int route_database_load(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    JsonBody body;
    if (!body.parse(req.body))
        return api_error(fd, 400, "invalid_database_request", kLoadBad);
    std::string file, name, type;
    // file is required and must be non-empty. name and type are optional: Absent skips them, while
    // Bad or a value failing its rule gets 400 naming that field.
    if (body.str("file", &file, 4095) != JsonBody::Ok || file.empty())
        return api_error(fd, 400, "invalid_database_request", kLoadBad, false, "file");
    const JsonBody::Get n = body.str("name", &name, 127);
    if (n == JsonBody::Bad || (n == JsonBody::Ok && !zmcli_database_name_valid(name.c_str())))
        return api_error(fd, 400, "invalid_database_request", kNameBad, false, "name");
    const JsonBody::Get t = body.str("type", &type, 15);
    if (t == JsonBody::Bad || (t == JsonBody::Ok && !known_type(type)))
        return api_error(fd, 400, "invalid_database_request", kNameBad, false, "type");

    std::string resolved;
    // The file is confined to the project working directory before the registry sees it. Each
    // refusal maps to its own status: 403 for escaping the directory, 422 for a missing or
    // non-regular file, and 400 for an unusable path.
    switch (confine_input(file, &resolved)) {
    case Confine::Ok:
        break;
    case Confine::Forbidden:
        return api_error(fd, 403, "database_path_forbidden",
                         "database file must remain inside the ZMCLI project working directory", false, "file");
    case Confine::NotFound:
        return api_error(fd, 422, "database_file_not_found", "database file was not found", false, "file");
    case Confine::NotRegular:
        return api_error(fd, 422, "database_file_not_regular", "database file must be a regular file", false,
                         "file");
    case Confine::Invalid:
        return api_error(fd, 400, "invalid_database_request", kLoadBad, false, "file");
    }
    ZMCLI_DatabaseResourceInfo info{};
    int created = 0;
    char error[600] = "";
    // The resolved path, not the client's text, is loaded. Empty name and type become null so the
    // registry picks them itself.
    if (zmcli_database_resource_load(resolved.c_str(), name.empty() ? nullptr : name.c_str(),
                                     type.empty() ? nullptr : type.c_str(), &info, &created, error,
                                     sizeof error, confine_root().c_str()) != 0)
        return registry_error(fd, error[0] ? error : "database load failed", "database_load_failed");
    return send_resource(fd, created ? 201 : 200,
                         created ? "{\"status\":\"ok\",\"created\":true,\"resource\":"
                                 : "{\"status\":\"ok\",\"created\":false,\"resource\":",
                         info);
}

int route_database_info(int fd, const ZMCLI_WebRequest&, const RouteContext& rc) {
    // No registered resource can carry a name outside the rule.
    if (!zmcli_database_name_valid(rc.param))
        return api_error(fd, 404, "database_not_found", "database resource was not found");
    ZMCLI_DatabaseResourceInfo info{};
    char error[600] = "";
    // The fallback code here is "database_invalid", so a failure not about the registry or a
    // missing resource answers 422 with that code.
    if (zmcli_database_resource_info(rc.param, &info, error, sizeof error, confine_root().c_str()) != 0)
        return registry_error(fd, error[0] ? error : "database info failed", "database_invalid");
    return send_resource(fd, 200, "{\"status\":\"ok\",\"resource\":", info);
}

int route_database_unload(int fd, const ZMCLI_WebRequest&, const RouteContext& rc) {
    // Names failing the rule get the same 404 as a missing resource.
    if (!zmcli_database_name_valid(rc.param))
        return api_error(fd, 404, "database_not_found", "database resource was not found");
    char error[600] = "";
    if (zmcli_database_resource_unload(rc.param, error, sizeof error) != 0)
        return registry_error(fd, error[0] ? error : "database unload failed", "database_unload_failed");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 256, 4096);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"message\":\"database resource unloaded\",\"name\":");
    zmcli_json_writer_string(&w, rc.param);
    zmcli_json_writer_char(&w, '}');
    // Named rc2 because rc already names the route context.
    const int rc2 = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return rc2;
}

} // namespace zm::web::detail
