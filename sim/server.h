// The simulator process's engine: owns the World, serves the fake libusb and
// the control interface on a Unix socket and the buses over socketcand on
// loopback TCP. One thread runs everything, so the model needs no locks.
#pragma once

#include "sim/config.h"
#include "sim/model.h"
#include "sim/storage.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zm::sim {

class Server {
public:
    explicit Server(const SimConfig& config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the Unix socket (and the socketcand port unless 0). False with
    // a message on failure.
    bool listen(const std::string& socket_path, std::string& error);
    uint16_t socketcand_port() const { return cand_port_; }
    // Serves until stop is set or keep_going answers false (both checked at
    // least every 100 ms).
    void run(const std::atomic<bool>& stop, const std::function<bool()>& keep_going = {});
    World& world() { return world_; }

private:
    struct StreamOp {
        uint32_t id = 0;
        bool in = false;
        std::vector<uint8_t> out;
        size_t done = 0;
        uint32_t len = 0;
    };
    struct Session {
        uint32_t id = 0;
        int device = 0;
        uint32_t generation = 0;
        bool gone = false;
        int owner_fd = -1;
        int stream_fd = -1;
        std::deque<StreamOp> ops;
    };
    struct Conn {
        int fd = -1;
        bool cand = false;
        uint32_t session = 0;      // the session this connection opened or joined
        bool stream = false;       // carries the session's async transfers
        std::vector<uint8_t> rbuf; // received bytes of messages not handled yet
        // A synchronous bulk transfer waiting for the device.
        bool waiting = false;
        uint8_t endpoint = 0;
        std::vector<uint8_t> out;
        size_t done = 0;
        uint32_t len = 0;
        int64_t deadline = 0;      // world time, 0 = none
        // socketcand: the peer's unparsed input and what it has not taken yet
        std::string inbuf;
        std::string outbuf;
        uint64_t dropped = 0;
        std::string bus;
        int tap = 0;
    };

    void accept_client(int listen_fd, bool cand);
    void close_conn(int fd);
    bool read_message(Conn& c);
    void handle(Conn& c, const std::vector<uint8_t>& body);
    void handle_cand(Conn& c);
    void cand_write(int fd, const std::string& text);
    void flush_cand();
    void service();
    void finish_sync_bulk(Conn& c, int rc, const std::vector<uint8_t>& in);
    void send_done(Session& s, uint32_t id, int status, uint32_t actual, const uint8_t* data, size_t n);
    Session* session_of(const Conn& c);
    Device* device_of(Session& s);
    int claim_check(Session& s);   // 0, or a libusb error when another session holds interface 0
    void drop_session(uint32_t id);
    int64_t clock_us() const;
    void send_to(int fd, const std::vector<uint8_t>& msg);

    World world_;
    Storage storage_{world_};   // the devices' files (offline logging and replay)
    SimConfig config_;
    int listen_fd_ = -1;
    int cand_fd_ = -1;
    uint16_t cand_port_ = 0;
    std::string socket_path_;
    int64_t start_ns_ = 0;
    std::map<int, Conn> conns_;
    std::map<uint32_t, Session> sessions_;
    std::map<int, uint32_t> claims_;   // device -> session holding interface 0
    uint32_t next_session_ = 1;
    // USB addresses: each appearance of a device gets the next free one on
    // its bus, as re-enumeration does.
    std::map<std::pair<int, uint32_t>, uint8_t> addresses_;
    std::map<uint8_t, uint8_t> next_address_;
    uint8_t address_of(const Device& d);
};

} // namespace zm::sim
