/*
 * Starts child programs with posix_spawn and then checks, waits for and signals them, with a few
 * Linux /proc, namespace and pipe helpers beside. spawn_process first copies the descriptors to
 * pass into high slots. It builds file actions that wire up stdin, stdout and stderr, map the
 * copies to 3, 4, ... and close everything above. It resets the child's signal mask and
 * dispositions and merges the environment overrides before spawning, and it closes the parent's
 * copies either way. wait_process polls against monotonic_ms from clock.h, and process_alive reads
 * /proc. Failures come back as -1, false or an empty string, with the error number in errno or in
 * *error.
 */
#include "platform/process.h"

#include "platform/clock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zm::platform {

namespace {

// Copies the current environment, dropping each entry whose name (the text before the first '=')
// equals an override's name, then appends every override in order. Example: environ {PATH=/bin,
// HOME=/h} with overrides {HOME=/x} gives {PATH=/bin, HOME=/x}. An entry without '=' is compared
// as a whole.
std::vector<std::string> build_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& o : overrides)
            if (o.substr(0, o.find('=')) == name) replaced = true;
        if (!replaced) env.push_back(std::move(entry));
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// Adds the file action for one standard slot. kStdInherit adds nothing. kStdNull opens /dev/null,
// read-only for slot 0 and write-only for 1 and 2. Any other value is dup2'd onto target. Returns
// the file-action call's error number, 0 on success.
int add_std(posix_spawn_file_actions_t* fa, int fd, int target) {
    if (fd == kStdInherit) return 0;
    if (fd == kStdNull)
        return posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    return posix_spawn_file_actions_adddup2(fa, fd, target);
}

} // namespace

pid_t spawn_process(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options, int* error) {
    auto fail = [error](int err) {
        if (error) *error = err;
        return static_cast<pid_t>(-1);
    };
    // argv must hold at least argv[0]; an empty one fails with EINVAL before anything is opened.
    if (argv.empty()) return fail(EINVAL);

    // Passed descriptors are first duplicated above every target slot so the
    // dup2 sequence below cannot overwrite one with another.
    std::vector<int> staged;
    // Example: two passed descriptors give stage_base 102, so the copies land at 102 or above,
    // clear of targets 3 and 4. Without staging, passing {4, 3} would dup2 fd 4 onto 3 first, then
    // copy that new 3 onto 4, and the original fd 3 would be lost.
    const int stage_base = 100 + static_cast<int>(options.pass_fds.size());
    for (int fd : options.pass_fds) {
        // F_DUPFD_CLOEXEC keeps the copies out of any other exec meanwhile. dup2 in the child
        // clears close-on-exec on the target, so the mapped slots survive the exec.
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, stage_base);
        if (copy < 0) {
            int err = errno;
            // A failed copy closes the ones already made. errno was read first because close may
            // change it.
            for (int s : staged) ::close(s);
            return fail(err);
        }
        staged.push_back(copy);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with an empty signal mask and every signal at its default action, whatever
    // the parent blocks or ignores, such as an ignored SIGPIPE.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    // Each step runs only while rc is still 0, so the first failing call's error number is the one
    // reported.
    int rc = add_std(&fa, options.stdin_fd, 0);
    if (rc == 0) rc = add_std(&fa, options.stdout_fd, 1);
    if (rc == 0) rc = add_std(&fa, options.stderr_fd, 2);
    for (std::size_t i = 0; rc == 0 && i < staged.size(); ++i)
        rc = posix_spawn_file_actions_adddup2(&fa, staged[i], 3 + static_cast<int>(i));
    // Closes every descriptor from 3+n upwards in the child, n being the passed count; this
    // includes the staged copies.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3 + static_cast<int>(staged.size()));

    std::vector<char*> cargv;
    // The c_str() pointers stay valid while argv and env are alive, which spans the posix_spawn
    // call. The const_cast only matches the char* signature.
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<std::string> env = build_environment(options.env_overrides);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno, so rc goes straight to
    // fail().
    if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The staged copies are closed in the parent whether or not the spawn worked; the parent no
    // longer needs them.
    for (int s : staged) ::close(s);
    if (rc != 0) return fail(rc);
    return pid;
}

// kill with signal 0 only probes. EPERM means the process exists but cannot be signalled by us, so
// it still counts as present.
bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A zombie still answers kill(); it is not alive for our purposes.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) return true;  // no procfs: trust kill()
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The state letter follows the last ')', because the command name in parentheses may itself
    // hold ')' or spaces. Example: "123 (a) b) S 1 ..." yields 'S'. Z (zombie) and X (dead) count
    // as not alive, and an unparsable line counts as alive.
    const char* close_paren = std::strrchr(buf, ')');
    if (close_paren && close_paren[1] == ' ') {
        char state = close_paren[2];
        return state != 'Z' && state != 'X';
    }
    return true;
}

// A negative timeout makes deadline -1, so waitpid blocks. Otherwise it checks with WNOHANG every
// 5 ms until the deadline. Example: timeout_ms 0 checks once and returns 0 if the child still
// runs.
int wait_process(pid_t pid, int timeout_ms, int* exit_code) {
    const int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, deadline < 0 ? 0 : WNOHANG);
        if (r == pid) {
            // Example: a normal exit with 3 yields 3; death by SIGKILL (9) yields 137.
            if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return 1;
        }
        if (r < 0) {
            // A signal interrupting the blocking waitpid restarts it; any other error, such as
            // ECHILD, returns -1.
            if (errno == EINTR) continue;
            return -1;
        }
        if (monotonic_ms() >= deadline) return 0;
        sleep_ms(5);
    }
}

bool terminate_process(pid_t pid, bool force) {
    if (pid <= 0) return false;
    return ::kill(pid, force ? SIGKILL : SIGTERM) == 0;
}

bool terminate_process_group(pid_t pgid, bool force) {
    // pgid 0 and 1 are refused because kill(-0) would signal the caller's own group and kill(-1)
    // every process the caller may signal.
    if (pgid <= 1) return false;
    return ::kill(-pgid, force ? SIGKILL : SIGTERM) == 0;
}

pid_t current_process_id() { return ::getpid(); }

std::string self_exe_path() {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so n is used as the length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

namespace {
bool write_text(const char* path, const std::string& text) {
    // The whole text must go out in one write; a short write counts as failure.
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}
} // namespace

// The effective ids are read before unshare because, until the maps are written, the new user
// namespace shows them as the overflow ids.
bool enter_private_network() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // setgroups must read "deny" before an unprivileged process may write gid_map. Each map gives
    // the outside id the same value inside, one id wide.
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
    write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    // Loopback starts down in a new network namespace. Any AF_INET socket serves as the handle for
    // the interface-flag ioctls.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return ok;
}

unsigned current_user_id() { return static_cast<unsigned>(::getuid()); }

std::string process_exe_path(pid_t pid) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

bool create_pipe(int* read_fd, int* write_fd) {
    int fds[2];
    // Both ends get close-on-exec, so a child only sees them when they are passed explicitly, for
    // example through pass_fds.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    *read_fd = fds[0];
    *write_fd = fds[1];
    return true;
}

long fd_read(int fd, void* data, std::size_t len) { return static_cast<long>(::read(fd, data, len)); }
long fd_write(int fd, const void* data, std::size_t len) { return static_cast<long>(::write(fd, data, len)); }

} // namespace zm::platform
