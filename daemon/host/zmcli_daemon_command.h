// The daemon's command processor: turns one IPC request (a text line or a
// structured JSON request) into a reply.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Structured request: fills args (with "--format=<f>" appended for every
// format but text). Returns the number of arguments, or -1.
int daemon_parse_ipc_request(const char* request, std::vector<std::string>* args, std::string* project);

// Splits a text request into words (a double quote runs to the next one).
std::vector<std::string> daemon_tokenize_request(const char* request);

// Processes one request into reply (NUL-terminated, at most capacity - 1).
// Returns 0; the reply carries the outcome.
int daemon_process_command(const char* request, char* reply, std::size_t capacity);
// The same for a request served on a concurrent receive thread, which runs
// without the command lock: nothing the lock guards is touched there.
int daemon_process_concurrent_command(const char* request, char* reply, std::size_t capacity);

// Where the accept loop serves a request: on the main loop under the command
// lock, on a receive thread (message recv, at most 16), or on a traffic
// thread (a send series, ISO-TP transfers) that takes the lock only briefly.
enum { ZMCLI_ROUTE_MAIN = 0, ZMCLI_ROUTE_RECEIVE = 1, ZMCLI_ROUTE_TRAFFIC = 2 };
int daemon_command_route(const char* request);
// The same, leaving the request's normalised arguments in *parsed (empty when
// the request is not usable) for daemon_process_routed_command, so that the
// main loop reads a request once.
int daemon_command_route(const char* request, std::vector<std::string>* parsed);
int daemon_process_routed_command(const char* request, std::vector<std::string>& parsed, char* reply,
                                  std::size_t capacity);

// Operation class: -1 empty, 0 shared read, 1 shared bus write, 2 needs
// local control.
int daemon_local_operation(const std::vector<std::string>& args);
std::vector<int> daemon_collect_command_slots(const std::vector<std::string>& args);
// False with the refusal in reply when a target slot is not writable locally.
bool daemon_guard_local_control(const std::vector<std::string>& args, char* reply, std::size_t capacity);
void daemon_commit_local_result(const std::vector<std::string>& args, const char* reply);
// "--name value" becomes "--name=value" (value-less flags stay alone).
std::vector<std::string> daemon_normalize_options(const std::vector<std::string>& args);

void daemon_state_init(unsigned pid, long long start_ms);
