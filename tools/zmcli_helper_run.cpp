// Shared by the firmware release helper and the self-update helpers.
#include "tools/zmcli_helper_run.h"

#include "platform/process.h"
#include "platform/rundir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Accepts only an absolute path, with no carriage return, line feed or double quote in it, that
// names an existing regular file this process may execute. A null pointer gives false before any
// system call is made.
bool zmcli_helper_is_executable(const char* path) {
    struct stat st;
    return path != nullptr && path[0] == '/' && std::strpbrk(path, "\r\n\"") == nullptr && ::stat(path, &st) == 0 &&
           S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

// Uses the fallback when the variable is unset or empty, has anything after the digits, or is
// outside 1..3600000. Example: "2500" gives 2500, while "2500ms", "abc" and "0" all give the
// fallback.
int zmcli_helper_limit_ms(const char* env_name, int fallback) {
    const char* v = std::getenv(env_name);
    if (v == nullptr || v[0] == '\0') return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 1 || n > 3600000) return fallback;
    return static_cast<int>(n);
}

// mkstemp creates a uniquely named file under the runtime directory, and its descriptor is closed
// at once, so only the name is passed on. An empty string means there is no runtime directory or
// the create failed.
std::string zmcli_private_temp_file(const char* prefix) {
    const std::string dir = zm::platform::runtime_dir();
    if (dir.empty()) return {};
    std::string path = dir + "/" + prefix + "XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    ::close(fd);
    return path;
}

// When result_option is given, it is appended to the arguments followed by a fresh temporary path,
// and the helper writes its result there. Every failure is also stored in run->outcome.
// run->result is filled only on ZMCLI_HELPER_OK, and the temporary file is removed on every path
// after it was created.
int zmcli_run_helper(const std::string& helper, const std::vector<std::string>& args, const char* result_option,
                     const char* temp_prefix, int timeout_ms, bool verbose, ZMCLI_HelperRun* run) {
    *run = ZMCLI_HelperRun{};
    auto fail = [&](int outcome) { return run->outcome = outcome; };
    if (!zmcli_helper_is_executable(helper.c_str())) return fail(ZMCLI_HELPER_NOT_EXECUTABLE);
    std::string result_path;
    if (result_option != nullptr) {
        result_path = zmcli_private_temp_file(temp_prefix);
        if (result_path.empty()) return fail(ZMCLI_HELPER_NO_RESULT_FILE);
    }
    std::vector<std::string> argv{helper};
    argv.insert(argv.end(), args.begin(), args.end());
    if (result_option != nullptr) {
        argv.emplace_back(result_option);
        argv.push_back(result_path);
    }
    zm::platform::SpawnOptions opt;
    opt.new_session = true; // own process group: expiry kills everything it started
    opt.stdin_fd = zm::platform::kStdNull;
    opt.stdout_fd = zm::platform::kStdNull; // zmcli's stdout carries only its result
    opt.stderr_fd = verbose ? zm::platform::kStdInherit : zm::platform::kStdNull;
    const pid_t pid = zm::platform::spawn_process(helper, argv, opt, &run->error);
    if (pid < 0) {
        if (!result_path.empty()) ::unlink(result_path.c_str());
        return fail(ZMCLI_HELPER_START_FAILED);
    }
    int code = 0;
    // w is 1 when the helper exited within timeout_ms and 0 when the wait expired; any other value
    // is reported as a start failure.
    const int w = zm::platform::wait_process(pid, timeout_ms, &code);
    // Whatever it left running in its group goes with it, expired or not.
    zm::platform::terminate_process_group(pid, true);
    if (w != 1) {
        // Reaps the helper after its group was terminated, waiting with no limit.
        zm::platform::wait_process(pid, -1, &code);
        if (!result_path.empty()) ::unlink(result_path.c_str());
        return fail(w == 0 ? ZMCLI_HELPER_TIMED_OUT : ZMCLI_HELPER_START_FAILED);
    }
    run->exit_code = code;
    std::string text;
    bool read_ok = true;
    if (!result_path.empty()) {
        const int fd = zm::platform::open_private_file(result_path, O_RDONLY);
        read_ok = fd >= 0;
        if (fd >= 0) {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) read_ok = false;
                if (n <= 0) break;
                text.append(buf, static_cast<std::size_t>(n));
                // More than 0x100000 bytes marks the result unreadable. Reads come in 64 KiB
                // chunks, so the text can pass the limit by up to one chunk before this check
                // stops it.
                if (text.size() > 0x100000) {
                    read_ok = false;
                    break;
                }
            }
            ::close(fd);
        }
        ::unlink(result_path.c_str());
    }
    // A nonzero exit takes precedence over a read failure, and both discard the text; exit_code is
    // already recorded for the caller.
    if (code != 0) return fail(ZMCLI_HELPER_EXIT_CODE);
    if (!read_ok) return fail(ZMCLI_HELPER_UNREADABLE);
    run->result = std::move(text);
    return ZMCLI_HELPER_OK;
}
