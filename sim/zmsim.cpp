// zmsim: the simulated analyzer process, and its control client.
//
//   zmsim [--config=FILE] [--socket=PATH] [--timing] [--socketcand-port=N] [--watch-pid=PID]
//   zmsim ctl [--socket=PATH] WORD...
#include "platform/process.h"
#include "platform/socket.h"
#include "sim/config.h"
#include "sim/server.h"
#include "sim/wire.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

// The example of sim/README.md: a 2-channel CAN FD analyzer and a 4-channel
// analyzer whose last port is LIN, both ports 0 on bus "A"; a UDS ECU on bus
// "C" (10357/1); an XCP slave on bus "A" (0x600/0x601) whose memory holds the
// objects of examples/ecu.a2l (big-endian; CoolantTemp is a little-endian
// word): EngineSpeed 850 rpm (counts up with every event cycle of a running
// DAQ list), VehicleSpeed 50 km/h, EngineState run, CoolantTemp 90,
// IdleSpeed 800 rpm, IdleTorqueCurve 10 5 0 -5. Calibration is locked until
// unlocked with the test key.
const char* kDefaultConfig = R"({
  "socketcand": {"port": 29536},
  "devices": [
    {"name": "fd2", "pid": "0x5021", "serial": "10356", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]},
    {"name": "mix4", "pid": "0x0042", "serial": "10357", "uid": "5A4D00000002",
     "firmware": "3.1.0.0",
     "ports": [{"bus": "A", "cap": "0x0006"}, {"bus": "C", "cap": "0x0006"},
               {"bus": "D", "cap": "0x0002"}, {"bus": "L", "cap": "0x0001"}]}
  ],
  "uds_nodes": [
    {"name": "ecu", "bus": "C", "request_id": "0x7E0", "response_id": "0x7E8",
     "dtcs": [{"code": "0x001234", "status": "0x09", "snapshot": "0102", "extended": "0304"},
              {"code": "0x00C001", "status": "0x2F"}]}
  ],
  "xcp_nodes": [
    {"name": "xcp", "bus": "A", "master_id": "0x600", "slave_id": "0x601", "msb_first": true,
     "protect": "cal-pag", "events": "10,100", "counter": "0x1000:2",
     "memory": [{"address": "0x1000", "data": "0D48138820005A00"},
                {"address": "0x2000", "data": "0C80"},
                {"address": "0x2010", "data": "000A00050000FFFB"}]}
  ]
})";

bool option(const char* arg, const char* name, std::string& value) {
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    value = arg + n + 1;
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: zmsim [--config=FILE] [--socket=PATH] [--timing] [--socketcand-port=N] [--watch-pid=PID]\n"
                 "       zmsim ctl [--socket=PATH] WORD...\n");
    return 2;
}

int run_ctl(int argc, char** argv) {
    std::string path = zm::sim::wire::default_socket_path();
    std::string line;
    for (int i = 2; i < argc; ++i) {
        std::string v;
        if (line.empty() && option(argv[i], "--socket", v)) {
            path = v;
            continue;
        }
        if (!line.empty()) line += ' ';
        line += argv[i];
    }
    if (line.empty()) return usage();
    int fd = zm::platform::unix_connect(path);
    if (fd < 0) {
        std::fprintf(stderr, "ERROR: cannot reach the simulator at %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    zm::sim::wire::Writer w(zm::sim::wire::kCtl);
    w.str(line);
    std::vector<uint8_t> body;
    if (!zm::sim::wire::send_message(fd, w) || !zm::sim::wire::recv_message(fd, body)) {
        std::fprintf(stderr, "ERROR: the simulator closed the connection\n");
        zm::platform::close_fd(fd);
        return 1;
    }
    zm::platform::close_fd(fd);
    zm::sim::wire::Reader r(body);
    r.type();
    std::string reply = r.str();
    bool ok = reply.rfind("OK", 0) == 0;
    std::fputs(ok ? reply.c_str() + std::min<size_t>(3, reply.size()) : reply.c_str(), ok ? stdout : stderr);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "ctl") == 0) return run_ctl(argc, argv);
    std::string config_path, socket_path = zm::sim::wire::default_socket_path(), port_text, watch_text;
    bool timing = false;
    for (int i = 1; i < argc; ++i) {
        if (option(argv[i], "--config", config_path) || option(argv[i], "--socket", socket_path) ||
            option(argv[i], "--socketcand-port", port_text) || option(argv[i], "--watch-pid", watch_text))
            continue;
        if (std::strcmp(argv[i], "--timing") == 0) {
            timing = true;
            continue;
        }
        return usage();
    }
    zm::sim::SimConfig config;
    std::string error;
    bool ok = config_path.empty() ? zm::sim::parse_config(kDefaultConfig, config, error)
                                  : zm::sim::load_config(config_path, config, error);
    if (!ok) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
    }
    if (timing) config.timing = true;
    if (!port_text.empty()) {
        char* end = nullptr;
        long p = std::strtol(port_text.c_str(), &end, 10);
        if (*end || p < 0 || p > 65535) return usage();
        config.socketcand_port = static_cast<int>(p);
    }
    zm::platform::ignore_sigpipe();
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    zm::sim::Server server(config);
    if (!server.listen(socket_path, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
    }
    std::printf("zmsim ready socket=%s socketcand=%u devices=%zu\n", socket_path.c_str(),
                static_cast<unsigned>(server.socketcand_port()), config.devices.size());
    std::fflush(stdout);
    // With --watch-pid the simulator ends with the process that started it
    // (a test that crashed must not leave it behind).
    long watch = watch_text.empty() ? 0 : std::strtol(watch_text.c_str(), nullptr, 10);
    server.run(g_stop, [watch] { return watch <= 0 || zm::platform::process_alive(static_cast<pid_t>(watch)); });
    std::remove(socket_path.c_str());
    return 0;
}
