// Shared by the firmware release helper and the self-update helpers.
#include "commands/tools/zmcli_helper_run.h"

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/rundir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Accepts only an absolute path with no CR, LF or double quote that stat reports as a regular file
// and access allows executing. The checks short-circuit, so a null or relative path is rejected
// before any system call.
bool zmcli_helper_is_executable(const char* path) {
    struct stat st;
    return path != nullptr && path[0] == '/' && std::strpbrk(path, "\r\n\"") == nullptr && ::stat(path, &st) == 0 &&
           S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

int zmcli_helper_limit_ms(const char* env_name, int fallback) {
    const char* v = std::getenv(env_name);
    if (v == nullptr || v[0] == '\0') return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // A value is used only when the whole text parses as a base-10 integer from 1 to 3600000 (one
    // hour). So "250ms", "0", "-5" or a number too large for long all give fallback.
    if (*end != '\0' || n < 1 || n > 3600000) return fallback;
    return static_cast<int>(n);
}

// Creates the file with mkstemp under the runtime directory, closes the descriptor and returns the
// name; removing the file is left to the caller. An empty runtime directory or a failed mkstemp
// returns "".
std::string zmcli_private_temp_file(const char* prefix) {
    const std::string dir = zm::platform::runtime_dir();
    if (dir.empty()) return {};
    std::string path = dir + "/" + prefix + "XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    ::close(fd);
    return path;
}

namespace {

// What the helper wrote to stderr (its last 64 KiB).
std::string captured(int fd) {
    // lseek to the end both measures the file and needs no rewind, because pread reads at an
    // explicit offset. For a 100000-byte file, from is 34464 and only the final 65536 bytes are
    // read; a short or failed read shrinks the text.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0) return {};
    const off_t from = size > 65536 ? size - 65536 : 0;
    std::string text(static_cast<std::size_t>(size - from), '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), from);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// Its last non-empty line, control characters blanked.
std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Trailing newlines, CRs and spaces have been stripped, so "boom\n\n" yields "boom" rather
    // than an empty line. With no newline left, the whole text is the line.
    const std::size_t nl = text.find_last_of('\n');
    std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return line;
}

} // namespace

int zmcli_run_helper(const std::string& helper, const std::vector<std::string>& args, const char* result_option,
                     const char* temp_prefix, int timeout_ms, bool verbose, ZMCLI_HelperRun* run,
                     const std::atomic<bool>* cancel) {
    *run = ZMCLI_HelperRun{};
    // fail stores the outcome in run and returns it, so each failure return leaves run->outcome
    // equal to the value returned.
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
    // The helper's stderr goes to a private file: its last line says why it
    // failed; only with verbose does the rest reach our stderr.
    int err_fd = -1;
    {
        const std::string err_path = zmcli_private_temp_file("zmh");
        if (!err_path.empty()) {
            // Unlinking right after opening leaves the stderr file reachable only through err_fd.
            // If creating or opening fails, the helper's stderr falls back to ours with verbose,
            // or to nowhere.
            err_fd = zm::platform::open_private_file(err_path, O_RDWR);
            ::unlink(err_path.c_str());
        }
    }
    zm::platform::SpawnOptions opt;
    opt.new_session = true; // own process group: expiry kills everything it started
    opt.stdin_fd = zm::platform::kStdNull;
    opt.stdout_fd = zm::platform::kStdNull; // zmcli's stdout carries only its result
    opt.stderr_fd = err_fd >= 0 ? err_fd : verbose ? zm::platform::kStdInherit : zm::platform::kStdNull;
    const pid_t pid = zm::platform::spawn_process(helper, argv, opt, &run->error);
    if (pid < 0) {
        if (err_fd >= 0) ::close(err_fd);
        if (!result_path.empty()) ::unlink(result_path.c_str());
        return fail(ZMCLI_HELPER_START_FAILED);
    }
    int code = 0;
    int w = 0;
    bool cancelled = false;
    if (cancel == nullptr) {
        w = zm::platform::wait_process(pid, timeout_ms, &code);
    } else {
        // Short waits, so a cancel is seen while the helper still runs.
        const int64_t deadline = zm::platform::monotonic_ms() + timeout_ms;
        // Each wait lasts at most 50 ms. With 120 ms left it waits 50, with 30 left it waits 30,
        // and once left reaches 0 it makes one last zero wait, then gives up with w still 0.
        for (;;) {
            const int64_t left = deadline - zm::platform::monotonic_ms();
            w = zm::platform::wait_process(pid, static_cast<int>(left < 50 ? (left > 0 ? left : 0) : 50), &code);
            if (w != 0) break;
            if (cancel->load()) {
                cancelled = true;
                break;
            }
            if (left <= 0) break;
        }
    }
    // Whatever it left running in its group goes with it, expired or not.
    zm::platform::terminate_process_group(pid, true);
    if (err_fd >= 0) {
        const std::string text = captured(err_fd);
        ::close(err_fd);
        if (verbose && !text.empty()) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            if (text.back() != '\n') std::fputc('\n', stderr);
            std::fflush(stderr);
        }
        run->reason = last_line(text);
        // "check-update: no release server configured": the name is ours to give.
        const std::string name = helper.substr(helper.find_last_of('/') + 1) + ": ";
        if (run->reason.compare(0, name.size(), name) == 0) run->reason.erase(0, name.size());
    }
    if (w != 1) {
        // The process the group termination just ended is waited for again with -1, so its status
        // is collected before a failure returns. The result file is then removed unread.
        zm::platform::wait_process(pid, -1, &code);
        if (!result_path.empty()) ::unlink(result_path.c_str());
        return fail(cancelled ? ZMCLI_HELPER_CANCELLED : w == 0 ? ZMCLI_HELPER_TIMED_OUT : ZMCLI_HELPER_START_FAILED);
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
                // Reading stops once the text passes 0x100000 bytes, and the run is then reported
                // unreadable.
                if (text.size() > 0x100000) {
                    read_ok = false;
                    break;
                }
            }
            ::close(fd);
        }
        ::unlink(result_path.c_str());
    }
    // Exit code is tested before readability, so a non-zero exit reports EXIT_CODE even without a
    // result file. run->result is filled only on success.
    if (code != 0) return fail(ZMCLI_HELPER_EXIT_CODE);
    if (!read_ok) return fail(ZMCLI_HELPER_UNREADABLE);
    run->result = std::move(text);
    return ZMCLI_HELPER_OK;
}
