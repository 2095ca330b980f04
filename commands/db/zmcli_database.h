// The database registry: named DBC, LDF, A2L and EdgeX Modbus files kept in
// databases.json in the state directory, the resolution of --database
// selectors to files, the database commands (with dbc load and ldf load) and
// the same operations as functions for the REST layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ZMCLI_DatabaseResourceInfo {
    char name[128];
    char type[16];
    char path[4096];
    char source_hash[65];
    int64_t loaded_at;
    int32_t item_count;
    int32_t member_count;
};

// The registry never grows past this: reading refuses larger files, so a
// load that would write one is refused before saving.
constexpr std::size_t kDatabaseRegistryMaxBytes = 0x100000;

// What a resource name may be: a short identifier, never something a
// selector would read as a file path.
#define ZMCLI_DATABASE_NAME_RULE                                                                                  \
    "a name is 1-127 letters, digits, '_', '-' or '.', does not start with '.' or '-', is not 'all', and does not "  \
    "end in a database file extension (.dbc, .ldf, .a2l, .json, .yaml, .yml)"
constexpr const char* kDatabaseNameRule = ZMCLI_DATABASE_NAME_RULE;
bool zmcli_database_name_valid(const char* name);

// Selector (name or file; null or empty: the sole resource of the type) to
// the canonical file path and the resource name (the default name for a
// file). type may be null (any). 0, or -1 with the reason in error.
int zmcli_database_resolve(const char* selector, const char* type, char* path, std::size_t path_size, char* name,
                           std::size_t name_size, char* error, std::size_t error_size);
// The same for one type, in the shape of the DBC and LDF resolver seams.
int zmcli_database_resolve_dbc(const char* selector, char* path, std::size_t path_size, char* name,
                               std::size_t name_size, char* error, std::size_t error_size);
int zmcli_database_resolve_ldf(const char* selector, char* path, std::size_t path_size, char* name,
                               std::size_t name_size, char* error, std::size_t error_size);
// Points the DBC and LDF seams at the registry; the program does this once
// at start, in the daemon too.
void zmcli_database_install_resolvers();

// REST-layer functions: 0, or -1 with the message in error.
// confine_root (may be null): what the file includes must lie inside that
// directory (the Web API passes the daemon's start directory).
int zmcli_database_resource_load(const char* file, const char* name, const char* type,
                                 ZMCLI_DatabaseResourceInfo* info, int* created, char* error, std::size_t error_size,
                                 const char* confine_root = nullptr);
int zmcli_database_resource_unload(const char* name, char* error, std::size_t error_size);
int zmcli_database_resource_info(const char* name, ZMCLI_DatabaseResourceInfo* info, char* error,
                                 std::size_t error_size, const char* confine_root = nullptr);
int zmcli_database_resource_list(const char* type, ZMCLI_DatabaseResourceInfo* infos, std::size_t capacity,
                                 std::size_t* count, char* error, std::size_t error_size);

// Commands: the words after the action; exit code 0 or 1.
int zmcli_database_load(int argc, char** argv, const char* type_hint);
int zmcli_database_load_command(int argc, char** argv);
int zmcli_database_unload(int argc, char** argv);
int zmcli_database_list(int argc, char** argv);
int zmcli_database_info(int argc, char** argv);
int zmcli_database_validate(int argc, char** argv);
int zmcli_dbc_load(int argc, char** argv);
int zmcli_ldf_load(int argc, char** argv);

namespace zmdb {

struct DatabaseResource {
    std::string name;
    std::string type;
    std::string path;
    std::string source_hash;
    int64_t loaded_at = 0;
};

// Registry text to resources: 0, or -1 with the reason in error ("database
// registry is invalid JSON", "... has no resources array", "... contains an
// invalid resource", "... is larger than 1 MiB").
int database_registry_parse(const char* text, std::size_t size, std::vector<DatabaseResource>& out, char* error,
                            std::size_t error_size);
// The same through the general JSON tokenizer alone; the reader above takes
// a one-pass path for the writer's own layout and must agree with this one.
int database_registry_parse_tokens(const char* text, std::size_t size, std::vector<DatabaseResource>& out,
                                   char* error, std::size_t error_size);
// The exact file text for the resources.
std::string database_registry_format(const std::vector<DatabaseResource>& resources);

// Called after the new registry is written and synced, before it replaces
// the old one; tests use it to stop a writer at that point.
void database_set_save_hook(void (*hook)(const char* temp_path));

} // namespace zmdb
