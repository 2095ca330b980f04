/*
 * Launches the simulator as a child process for a test and relays single control commands to it
 * over a Unix socket. start makes a private temporary directory holding the configuration file and
 * the socket, spawns the executable and polls the socket until it accepts a connection. stop,
 * which the destructor and every failed start also run, terminates the child and removes the
 * directory. ctl and sim_control open a fresh connection for each command, so no connection state
 * is kept between calls.
 */
#include "sim/harness.h"

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "sim/wire.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zm::sim {

namespace P = zm::platform;

// A failed connect, send or receive all give the same unreachable reply. The reply's type field is
// read and ignored before its string is returned.
std::string sim_control(const std::string& socket_path, const std::string& command) {
    int fd = P::unix_connect(socket_path);
    if (fd < 0) return "ERROR: unreachable\n";
    wire::Writer w(wire::kCtl);
    w.str(command);
    std::vector<uint8_t> body;
    bool ok = wire::send_message(fd, w) && wire::recv_message(fd, body);
    P::close_fd(fd);
    if (!ok) return "ERROR: unreachable\n";
    wire::Reader r(body);
    r.type();
    return r.str();
}

SimProcess::~SimProcess() { stop(); }

bool SimProcess::start(const std::string& zmsim_path, const std::string& config, std::string* error,
                       const std::vector<std::string>& extra_args) {
    auto fail = [&](const std::string& m) {
        if (error) *error = m;
        stop();
        return false;
    };
    // Unix socket paths are short: prefer TMPDIR, fall back to /tmp.
    const char* t = std::getenv("TMPDIR");
    // A TMPDIR of 60 characters or more is passed over, so the socket path under it stays short.
    std::string base = t && *t && std::string(t).size() < 60 ? t : "/tmp";
    std::string templ = base + "/zmsimXXXXXX";
    if (!mkdtemp(templ.data())) return fail("cannot create a directory under " + base);
    dir_ = templ;
    socket_ = dir_ + "/sock";
    std::string cfg = dir_ + "/config.yaml";
    {
        std::ofstream out(cfg);
        out << config;
        if (!out) return fail("cannot write " + cfg);
    }
    std::vector<std::string> argv = {zmsim_path, "--config=" + cfg, "--socket=" + socket_,
                                     "--watch-pid=" + std::to_string(P::current_process_id())};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    P::SpawnOptions opt;
    opt.stdout_fd = P::kStdNull;
    int err = 0;
    pid_ = P::spawn_process(zmsim_path, argv, opt, &err);
    if (pid_ <= 0) return fail("cannot start " + zmsim_path);
    // Up to 500 tries 10 ms apart, about five seconds. The loop ends early if the child has
    // already exited, and ZMSIM_SOCKET is set only once a connection succeeds.
    for (int i = 0; i < 500; ++i) {
        int fd = P::unix_connect(socket_);
        if (fd >= 0) {
            P::close_fd(fd);
            setenv("ZMSIM_SOCKET", socket_.c_str(), 1);
            return true;
        }
        int code = 0;
        if (P::wait_process(pid_, 0, &code) == 1) {
            pid_ = -1;
            return fail("zmsim exited with status " + std::to_string(code));
        }
        P::sleep_ms(10);
    }
    return fail("zmsim did not come up");
}

void SimProcess::stop() {
    if (pid_ > 0) {
        P::terminate_process(pid_);
        int code = 0;
        // A result of 0 means the child is still running after 3 s, so a forced termination and a
        // second wait follow.
        if (P::wait_process(pid_, 3000, &code) == 0) {
            P::terminate_process(pid_, true);
            P::wait_process(pid_, 3000, &code);
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

std::string SimProcess::ctl(const std::string& command) const { return sim_control(socket_, command); }

} // namespace zm::sim
