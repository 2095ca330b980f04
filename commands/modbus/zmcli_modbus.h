// The modbus command category: raw table access, file records, FIFO queues,
// a transport check and profile-driven resources and commands. Each command
// is one transaction on one connection and prints one JSON document; the
// daemon's Modbus service runs the same code with captured output and a lent
// connection.
#pragma once

#include "engines/modbus/zmcli_modbus_transport.h"

#include <cstddef>
#include <cstdint>
#include <string>

// One error document in the project's shape, ending in a newline:
// {"status":"error","message":M,"error":{"code":C,"message":M,"details":D,
// "retryable":R}}. details is a JSON object text (null or empty: {}).
std::string zmcli_modbus_error_document(const char* code, const char* message, const char* details, bool retryable);

// Action and sub-action (or null) with the words after them; 0 or 1.
int zmcli_modbus_command(const char* action, const char* subaction, int argc, char** argv);

// Runs the command with its output in buffer. -1 when the buffer is missing,
// capacity <= 1 or this thread is already capturing; else the command's result.
int zmcli_modbus_command_to_buffer(const char* action, const char* subaction, int argc, char** argv, int envelope,
                                   const char* project_dir, char* buffer, std::size_t capacity);

void zmcli_modbus_session_init(ZMCLI_ModbusTransport* session);
void zmcli_modbus_session_close(ZMCLI_ModbusTransport* session);

// As zmcli_modbus_command_to_buffer with session lent to the command; a
// command that fails after beginning a transaction closes the session so
// the next use reconnects. -1 when no session is given or one is already lent.
int zmcli_modbus_command_to_buffer_session(ZMCLI_ModbusTransport* session, const char* action, char* buffer,
                                           const char* subaction, int argc, char** argv, int envelope,
                                           const char* project_dir, std::size_t capacity);

// Limits a caller (the daemon) puts on the commands this thread runs next:
// no request is sent that could end after deadline_ms (monotonic ms, 0 none),
// and none once hung_up(arg) answers non-zero. Cleared with 0 and null.
void zmcli_modbus_set_thread_limits(int64_t deadline_ms, int (*hung_up)(void* arg), void* arg);

// The most requests the command can send (3 for resource write, 3 per
// operation of a command in the profile it resolves, else 1); used for a
// forwarding client's wait. Never fails: falls back to 1 (or 3).
int zmcli_modbus_request_count(const char* action, const char* subaction, int argc, char** argv,
                               const char* project_dir);
// The --timeout the words give (default 1000 ms).
uint32_t zmcli_modbus_timeout_option(int argc, char** argv);

// The endpoint the words select (explicit options or the bench network of
// --channel, resolved in project_dir). 0, or -1 when they select none.
int zmcli_modbus_parse_endpoint(int argc, char** argv, const char* project_dir, ZMCLI_ModbusEndpoint* endpoint);

// In a process serving other callers (the daemon), an empty project
// directory means the global bench scope rather than this process's own
// project search.
void zmcli_modbus_set_empty_project_global(int on);

// The database registry's resolver and list, installed by the program (the
// registry's library pulls in every database command, which the daemon's
// own test programs do not link). Unset: profile actions fail.
struct ZMCLI_DatabaseResourceInfo;
typedef int (*ZMCLI_ModbusDatabaseResolveFn)(const char* selector, const char* type, char* path,
                                             std::size_t path_size, char* name, std::size_t name_size, char* error,
                                             std::size_t error_size);
typedef int (*ZMCLI_ModbusDatabaseListFn)(const char* type, ZMCLI_DatabaseResourceInfo* infos, std::size_t capacity,
                                          std::size_t* count, char* error, std::size_t error_size);
void zmcli_modbus_set_database_registry(ZMCLI_ModbusDatabaseResolveFn resolve, ZMCLI_ModbusDatabaseListFn list);

// Profiles parsed since start, for tests and benchmarks: loads and cache hits.
void zmcli_modbus_profile_cache_stats(uint64_t* loads, uint64_t* hits);
void zmcli_modbus_profile_cache_clear();
