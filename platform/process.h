// Process creation and liveness. Programs are started from an explicit path
// with an argument vector, never through a shell.
#pragma once

#include <cstddef>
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

// Sends SIGTERM (or SIGKILL) to every process of the group pgid (a child
// started with new_session leads its own group); false when none exists.
bool terminate_process_group(pid_t pgid, bool force = false);

// The calling process's id.
pid_t current_process_id();

// Absolute path of the running executable (/proc/self/exe), "" on failure.
std::string self_exe_path();

// Moves the calling process into a fresh user and network namespace with
// loopback up, so fixed ports can be bound without meeting other processes.
// Must run while the process has a single thread. False when the system
// does not allow it (the process stays where it was).
bool enter_private_network();

// Real user id of the calling process.
unsigned current_user_id();

// Path the executable of pid resolves to (/proc/<pid>/exe), "" when unknown.
std::string process_exe_path(pid_t pid);

// A close-on-exec pipe. False with errno set on failure.
bool create_pipe(int* read_fd, int* write_fd);
// Plain read/write on a descriptor (pipes, files); what read()/write() return.
long fd_read(int fd, void* data, std::size_t len);
long fd_write(int fd, const void* data, std::size_t len);

} // namespace zm::platform
