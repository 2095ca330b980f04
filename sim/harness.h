// Starts a simulator process for a test and talks to its control interface.
// Used by the in-process suites of the simulator and of the device library.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zm::sim {

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Writes config (YAML or JSON) to a private directory, starts the zmsim
    // executable at zmsim_path on a socket there and waits until it answers.
    // Also sets ZMSIM_SOCKET in this process, so libusb_init finds it.
    bool start(const std::string& zmsim_path, const std::string& config, std::string* error = nullptr,
               const std::vector<std::string>& extra_args = {});
    void stop();
    bool running() const { return pid_ > 0; }
    const std::string& socket_path() const { return socket_; }
    const std::string& dir() const { return dir_; }

    // One control command; the reply as the simulator sent it ("OK\n..." or
    // "ERROR: ...\n"), or "ERROR: unreachable\n".
    std::string ctl(const std::string& command) const;

private:
    pid_t pid_ = -1;
    std::string dir_;
    std::string socket_;
};

// Sends one control command to the simulator at socket_path.
std::string sim_control(const std::string& socket_path, const std::string& command);

} // namespace zm::sim
