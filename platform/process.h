// Process creation and liveness. Programs are started from an explicit path
// with an argument vector, never through a shell.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zm::platform {

inline constexpr int kStdInherit = -1;
inline constexpr int kStdNull = -2;

struct SpawnOptions {
    bool new_session = false;     // setsid(): detached from the caller's terminal
    int stdin_fd = kStdInherit;   // kStdInherit, kStdNull or a descriptor
    int stdout_fd = kStdInherit;
    int stderr_fd = kStdInherit;
    // Descriptors handed to the child as 3, 4, ... in this order; every other
    // descriptor above 2 is closed in the child.
    std::vector<int> pass_fds;
    // Extra "NAME=value" entries added to (or replacing in) the environment.
    std::vector<std::string> env_overrides;
};

// Starts path with argv (argv[0] included). Returns the pid, or -1 with
// *error (when given) set to the errno of the failure.
pid_t spawn_process(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options = {}, int* error = nullptr);

// True when a process with this pid exists and is not a zombie.
bool process_alive(pid_t pid);

// Waits for a child. 1 = exited (*exit_code gets the status, 128+signal for a
// signal), 0 = still running after timeout_ms (negative = forever), -1 = error.
int wait_process(pid_t pid, int timeout_ms, int* exit_code);

// Sends SIGTERM (or SIGKILL when force) to pid; false when it does not exist.
bool terminate_process(pid_t pid, bool force = false);

// The calling process's id.
pid_t current_process_id();

// Absolute path of the running executable (/proc/self/exe), "" on failure.
std::string self_exe_path();

} // namespace zm::platform
