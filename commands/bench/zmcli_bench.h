// Project bench configuration: the shareable target.json and the
// machine-local bench.local.json, their scope, loading, validation and
// writing, the bench commands and the lookups other modules use to turn a
// logical network name into a channel selector or a Modbus endpoint.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ZMCLI_BENCH_MAX_NETWORKS = 16;
constexpr int ZMCLI_BENCH_MAX_NODES = 32;
constexpr int ZMCLI_BENCH_MAX_CONNECTIONS = 16;
constexpr int ZMCLI_BENCH_MAX_POLLS = 64;
constexpr int ZMCLI_BENCH_MAX_DATABASES = 16;
constexpr int ZMCLI_BENCH_MAX_ISSUES = 64;
constexpr std::size_t ZMCLI_BENCH_PATH = 1024;

struct ZMCLI_BenchScope {
    int32_t project; // 1 project scope, 0 global
    char project_dir[ZMCLI_BENCH_PATH];
    char config_dir[ZMCLI_BENCH_PATH];
    char dir[ZMCLI_BENCH_PATH]; // folder holding the two files
    char target_path[ZMCLI_BENCH_PATH + 32];
    char local_path[ZMCLI_BENCH_PATH + 32];
    int32_t target_present;
    int32_t local_present;
};

struct ZMCLI_BenchNetwork {
    char name[64];
    char bus[32];
    char mode[32];
    int32_t nbitrate_kbps;
    int32_t dbitrate_kbps;
    int32_t bitrate_bps;
    int32_t data_bits;
    int32_t stop_bits;
    int32_t tcp_port;
    char parity[8];
    char databases[ZMCLI_BENCH_MAX_DATABASES][1024];
    int32_t database_count;
};

struct ZMCLI_BenchNode {
    char name[64];
    char network[64];
    char request_id[32];
    char response_id[32];
    char addressing[64];
    char padding[32];
    int32_t unit_id; // -1: none
};

struct ZMCLI_BenchConnection {
    char name[64]; // the network it binds
    char channel[128];
    char termination[16];
    char pullup[16];
    char power[16];
    char analyzer_model[128];
    char firmware[64];
    char provider[32];
    char serial_port[256];
    char host[256];
};

struct ZMCLI_BenchPoll {
    char name[64];
    char network[64];
    char source_name[128];
    int32_t interval_ms;
    int32_t on_change;
};

struct ZMCLI_BenchIssue {
    char text[256];
    int32_t error; // 1 error, 0 warning
};

struct ZMCLI_BenchProfile {
    ZMCLI_BenchScope scope;
    int32_t schema_version;
    char name[128];
    char variant[128];
    char kind[64];
    char default_network[64];
    char default_node[64];
    ZMCLI_BenchNetwork networks[ZMCLI_BENCH_MAX_NETWORKS];
    int32_t network_count;
    ZMCLI_BenchNode nodes[ZMCLI_BENCH_MAX_NODES];
    int32_t node_count;
    ZMCLI_BenchConnection connections[ZMCLI_BENCH_MAX_CONNECTIONS];
    int32_t connection_count;
    ZMCLI_BenchPoll polls[ZMCLI_BENCH_MAX_POLLS];
    int32_t poll_count;
    int32_t local_schema_version;
    char validated_method[128];
    char security_algorithm[1024];
    ZMCLI_BenchIssue issues[ZMCLI_BENCH_MAX_ISSUES];
    int32_t issue_count;
};

struct ZMCLI_BenchModbusEndpoint {
    char transport[8]; // "rtu", "ascii", "tcp"
    char address[256]; // serial port or TCP host
    int32_t tcp_port;
    int32_t baud;
    int32_t data_bits;
    int32_t stop_bits;
    char parity;
    int32_t unit_id;
    char database[1024]; // first database of the network, empty when none
};

// ---- scope and files ------------------------------------------------------

// How the scope is chosen: global forces the configuration directory;
// project_dir (not null, not empty) names the project; otherwise
// $ZMCLI_PROJECT, then the upward search. create: no project found means
// the current directory rather than the global scope. 0, or -1 when the
// chosen path cannot be used.
int zmcli_bench_select_scope(int global, int create, const char* project_dir, ZMCLI_BenchScope* scope);
// 1 when name is a logical name (1-63 of [A-Za-z0-9._-], first alphanumeric).
int zmcli_bench_valid_name(const char* name);
void zmcli_bench_defaults(ZMCLI_BenchProfile* profile);
// Defaults, then both files of profile->scope (which must be set). 0, or -1
// when the profile is invalid (reason in error when given).
int zmcli_bench_load(ZMCLI_BenchProfile* profile, char* error, std::size_t error_size);
// The two file texts in their fixed layout; 0 or -1 (too large).
int zmcli_bench_render_target(const ZMCLI_BenchProfile* profile, char** text, std::size_t* length);
int zmcli_bench_render_local(const ZMCLI_BenchProfile* profile, char** text, std::size_t* length);
// Creates the scope folder (and a project's .gitignore) and replaces both
// files; 0, or -1 with both old files left as they were.
int zmcli_bench_save(const ZMCLI_BenchProfile* profile);
// Replaces path with the bytes through a unique temporary file beside it.
int zmcli_bench_write_file(const char* path, const char* data, std::size_t length);

// ---- validation -------------------------------------------------------------

// Fills profile->issues; returns the number of error issues.
int zmcli_bench_validate_profile(ZMCLI_BenchProfile* profile, int database_check, int hardware_check);
const char* zmcli_bench_state(const ZMCLI_BenchProfile* profile);

// "500", "500000", "1,000k", "0.5m"...: kbit/s in *kbps, note set when the
// text used separators or a bare number was converted. 0 or -1.
int zmcli_bench_parse_bitrate(const char* text, int32_t* kbps, int* note);

// ---- commands -----------------------------------------------------------------

int zmcli_bench_init(int argc, char** argv);
int zmcli_bench_show(int argc, char** argv);
int zmcli_bench_validate(int argc, char** argv);
int zmcli_bench_import(int argc, char** argv);

// ---- lookups --------------------------------------------------------------------

// Rewrites logical names in --channel values in place; 0, or -1 after printing.
int zmcli_bench_expand_channel_arguments(int argc, char** argv);
// 1 with the bound selector, 0 not a logical network (or no profile), -1
// invalid JSON, no channel binding or buffer too small.
int zmcli_bench_resolve_channel(const char* name, char* buffer, std::size_t size);
// 1 with the endpoint, 0 not a network, -1 incomplete Modbus network.
int zmcli_bench_resolve_modbus_endpoint(const char* name, const char* project_dir, ZMCLI_BenchModbusEndpoint* out);
// The same in a chosen scope: global (project_dir unused) or the project's.
int zmcli_bench_resolve_modbus_endpoint_in(int global, const char* project_dir, const char* name,
                                           ZMCLI_BenchModbusEndpoint* out);
// The project directory the default scope selection picks for this process
// (empty for the global scope); 0 or -1.
int zmcli_bench_project_dir(char* buffer, std::size_t size);
// The profile, its state and issues as one JSON document (heap text, free()).
// 0, -1 when no scope can be set up, -2 for invalid JSON.
int zmcli_bench_snapshot(int database_check, int hardware_check, char** json);

// ---- shared inside the module -----------------------------------------------------

const ZMCLI_BenchNetwork* bench_find_network(const ZMCLI_BenchProfile* profile, const char* name);
const ZMCLI_BenchConnection* bench_find_connection(const ZMCLI_BenchProfile* profile, const char* name);
