// Helpers for the Modbus tests: temporary directories, peer processes
// (pymodbus, libmodbus, socat) and the data the peers serve.
#pragma once

#include "engines/modbus/zmcli_modbus_protocol.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mbtest {

// pattern_hr(5) = 38, and pattern_hr(65535) = 458748 mod 65536 = 65532.
inline uint16_t pattern_hr(unsigned i) {
    return static_cast<uint16_t>(i * 7 + 3);
}
inline uint16_t pattern_ir(unsigned i) {
    return static_cast<uint16_t>(i * 11 + 5);
}
inline bool pattern_co(unsigned i) {
    return i % 3 == 0;
}
inline bool pattern_di(unsigned i) {
    return i % 5 == 0;
}

// The directory and everything in it are removed on destruction; path() is empty when mkdtemp
// failed.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zm-modbus-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        if (!path_.empty()) remove_tree(path_);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    static void remove_tree(const std::string& p);
    std::string path_;
};

// A file that cannot be opened gives an empty string, which atoi turns into port 0.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Waits until path exists (a peer's port file or socat's link).
inline bool wait_for_path(const std::string& path, int timeout_ms = 15000) {
    int64_t end = zm::platform::monotonic_ms() + timeout_ms;
    struct stat st {};
    while (zm::platform::monotonic_ms() < end) {
        // Only existence is checked, so a port file must appear already complete, as the libmodbus
        // peer's rename ensures.
        if (stat(path.c_str(), &st) == 0) return true;
        zm::platform::sleep_ms(10);
    }
    return false;
}

// A child process killed and reaped when the object goes.
class Peer {
  public:
    Peer() = default;
    // Not copyable: two copies would terminate and reap the same pid.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { stop(); }
    // Returns once the child is spawned, not once it is ready; callers wait for a file the child
    // creates.
    bool start(const std::string& path, const std::vector<std::string>& argv) {
        zm::platform::SpawnOptions opt;
        opt.stdin_fd = zm::platform::kStdNull;
        opt.stdout_fd = zm::platform::kStdNull;
        pid_ = zm::platform::spawn_process(path, argv, opt);
        return pid_ > 0;
    }
    bool alive() const { return pid_ > 0 && zm::platform::process_alive(pid_); }
    // Terminates gently and waits up to 3 s. If that wait gives 0, the child is terminated by
    // force and waited for without limit. Resetting pid_ makes a later call, such as the
    // destructor's, do nothing.
    void stop() {
        if (pid_ <= 0) return;
        zm::platform::terminate_process(pid_, false);
        int code = 0;
        if (zm::platform::wait_process(pid_, 3000, &code) == 0) {
            zm::platform::terminate_process(pid_, true);
            zm::platform::wait_process(pid_, -1, &code);
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

inline std::string python() {
    return "/usr/bin/python3";
}
inline std::string peers_dir() {
    return ZM_MODBUS_PEERS_DIR;
}

// Starts a Python peer script that writes its TCP port to a file; 0 on failure.
inline uint16_t start_python_peer(Peer& peer, const TempDir& dir, const std::string& script,
                                  std::vector<std::string> args) {
    // The port file is always the script's last argument, after any mode words.
    std::string port_file = dir.file(script + ".port");
    std::vector<std::string> argv{"python3", peers_dir() + "/" + script};
    for (auto& a : args) argv.push_back(a);
    argv.push_back(port_file);
    // Python gets 30 s to start, twice the default wait.
    if (!peer.start(python(), argv) || !wait_for_path(port_file, 30000)) return 0;
    return static_cast<uint16_t>(std::atoi(read_text(port_file).c_str()));
}

inline uint16_t start_libmodbus_tcp(Peer& peer, const TempDir& dir) {
    std::string port_file = dir.file("libmodbus.port");
    if (!peer.start(ZM_LIBMODBUS_PEER, {"libmodbus_peer", "tcp", port_file}) || !wait_for_path(port_file)) return 0;
    return static_cast<uint16_t>(std::atoi(read_text(port_file).c_str()));
}

// socat: a pty at link, relayed to a TCP port (a serial line in front of a
// TCP-framed peer).
inline bool start_pty_bridge(Peer& socat, const std::string& link, uint16_t port) {
    // raw,echo=0 keeps the pty from altering or echoing bytes. Waiting for the link means a client
    // can open it as soon as this returns true.
    return socat.start("/usr/bin/socat",
                       {"socat", "pty,raw,echo=0,link=" + link, "tcp:127.0.0.1:" + std::to_string(port)}) &&
           wait_for_path(link);
}

// socat: two linked ptys.
inline bool start_pty_pair(Peer& socat, const std::string& a, const std::string& b) {
    return socat.start("/usr/bin/socat", {"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}) &&
           wait_for_path(a) && wait_for_path(b);
}

// Starts from the library's defaults and overrides the transport, address, a 2000 ms timeout and
// unit 1; snprintf truncates an overlong host.
inline ZMCLI_ModbusEndpoint tcp_endpoint(const std::string& host, uint16_t port) {
    ZMCLI_ModbusEndpoint e;
    zmcli_modbus_endpoint_config_init(&e);
    e.transport = ZMCLI_MODBUS_TCP;
    std::snprintf(e.host, sizeof e.host, "%s", host.c_str());
    e.tcp_port = port;
    e.timeout_ms = 2000;
    e.unit_id = 1;
    return e;
}

inline ZMCLI_ModbusEndpoint serial_endpoint(int32_t kind, const std::string& port, uint32_t baud = 115200,
                                            uint8_t bits = 8, char parity = 'N', uint8_t stop = 1) {
    ZMCLI_ModbusEndpoint e;
    zmcli_modbus_endpoint_config_init(&e);
    e.transport = kind;
    std::snprintf(e.port, sizeof e.port, "%s", port.c_str());
    e.baud = baud;
    e.data_bits = bits;
    e.parity = parity;
    e.stop_bits = stop;
    e.timeout_ms = 2000;
    e.unit_id = 1;
    return e;
}

// An open transport with a protocol context on it.
struct Client {
    ZMCLI_ModbusTransport transport;
    ZMCLI_ModbusProtocol proto;
    ZMCLI_ModbusIo io;
    // The destructor closes the transport whether or not open succeeded.
    Client() { zmcli_modbus_transport_init(&transport); }
    ~Client() { zmcli_modbus_transport_close(&transport); }
    // The order matters. The transport is opened, io is bound to it, then the protocol is set up
    // on &io with the endpoint's timeout and byte_timeout_ms. After false, proto must not be used.
    bool open(const ZMCLI_ModbusEndpoint& e, int32_t byte_timeout_ms = 200) {
        if (zmcli_modbus_transport_open(&transport, &e) != 0) return false;
        zmcli_modbus_transport_io(&io, &transport);
        return zmcli_modbus_protocol_init(nullptr, &proto, e.transport, e.unit_id, static_cast<int32_t>(e.timeout_ms),
                                          byte_timeout_ms, &io) == ZMCLI_MODBUS_OK;
    }
};

inline void TempDir::remove_tree(const std::string& p) {
    // "--" stops a path that begins with '-' from being read as an option; the call waits for rm
    // to finish.
    std::vector<std::string> argv{"rm", "-rf", "--", p};
    pid_t pid = zm::platform::spawn_process("/bin/rm", argv);
    int code = 0;
    if (pid > 0) zm::platform::wait_process(pid, -1, &code);
}

} // namespace mbtest
