// A scripted XCP-on-CAN slave on a simulated bus, for tests: it takes
// command packets (CTOs) on its master identifier and answers from its slave
// identifier out of a byte-addressed memory, with resource protection, a
// checksum, dynamic DAQ lists sampled by event channels at their cycle, and
// per-command scripts (error codes, late answers, silence, event packets).
// Its frames take bus time like a port's; it acknowledges like any peer.
#pragma once

#include "sim/model.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zm::sim {

struct XcpNodeConfig {
    std::string name;
    std::string bus;
    uint32_t master_id = 0x600;       // master -> slave (CTOs)
    uint32_t slave_id = 0x601;        // slave -> master (RES, ERR, EV, SERV, DTOs)
    bool fd = false;                  // CAN FD frames (with bit-rate switch when brs)
    bool brs = false;
    unsigned granularity = 1;         // address granularity: 1, 2 or 4 bytes
    bool msb_first = false;           // byte order of every multi-byte field
    unsigned max_cto = 8;             // 8..64 (above 8 only with fd)
    unsigned max_dto = 8;             // 8..64 (above 8 only with fd)
    bool padding = true;              // classic frames padded to 8 bytes
    uint8_t protect = 0;              // resources locked at CONNECT (0x01 cal-pag, 0x04 daq, 0x08 stim, 0x10 pgm)
    unsigned seed_len = 4;            // seed bytes per GET_SEED (may exceed MAX_CTO - 2: segmented)
    int comm_mode = -1;               // raw COMM_MODE_BASIC answered by CONNECT (-1: from the fields above)
    uint32_t ro_lo = 1, ro_hi = 0;    // write-protected byte range (empty when lo > hi)
    bool counter = false;             // a counter in memory that moves with every event cycle
    uint32_t counter_address = 0;
    unsigned counter_size = 2;        // 1, 2 or 4 bytes, in the slave's byte order
    std::vector<unsigned> event_cycles_us{10000, 100000};   // one per event channel
    unsigned nbitrate = 500;          // kbit/s of its controller (bus time)
    unsigned dbitrate = 2000;
};

// The key the slave expects for a seed of a resource (the test libraries
// compute the same): key[i] = ((seed[i] ^ 0x5A) + (resource | 1) + 7 * i) mod 256.
std::vector<uint8_t> xcp_test_key(const std::vector<uint8_t>& seed, uint8_t resource);

// CRC-32 (the checksum type 0x09 BUILD_CHECKSUM answers): reflected
// polynomial 0xEDB88320, initial and final value 0xFFFFFFFF.
uint32_t xcp_crc32(const uint8_t* data, size_t len);

// One scripted reaction, matched by CTO prefix; first match wins.
struct XcpScript {
    std::vector<uint8_t> match;
    unsigned delay_ms = 0;                      // before the answer (late answers)
    std::vector<std::vector<uint8_t>> before;   // packets sent first (EV FD.., SERV FC..)
    enum Final { kBuiltin, kAnswer, kErr, kSilent } final = kBuiltin;
    std::vector<uint8_t> answer;
    uint8_t err = 0;
    int times = -1;                             // uses left, -1 = unlimited
    unsigned skip = 0;                          // matching CTOs let through first
};

struct XcpDaqList {
    struct Entry {
        uint32_t address = 0;
        uint8_t extension = 0;
        unsigned size = 0;                      // bytes
    };
    std::vector<std::vector<Entry>> odts;
    uint8_t mode = 0;
    uint16_t event = 0;
    uint8_t prescaler = 1;
    unsigned prescale_count = 0;
    bool selected = false;
    bool running = false;
    unsigned first_pid = 0;
};

class XcpNode : public std::enable_shared_from_this<XcpNode> {
public:
    XcpNode(World& world, const XcpNodeConfig& cfg);
    void start();       // joins the bus
    void leave_bus();

    const XcpNodeConfig& config() const { return cfg_; }
    void set_config(const XcpNodeConfig& cfg);

    // Memory: bytes never written read as 0.
    void write_mem(uint32_t address, const std::vector<uint8_t>& data);
    std::vector<uint8_t> read_mem(uint32_t address, size_t len) const;

    std::vector<XcpScript> scripts;
    std::deque<std::string> log;   // JSON lines: every CTO and every answer (not DTOs)
    uint64_t commands = 0, responses = 0, errors = 0, events_sent = 0, dtos = 0, cycles = 0;

    // The answer without a script (empty: none). Changes the slave's state.
    std::vector<uint8_t> builtin_answer(const std::vector<uint8_t>& cto);
    // Puts a packet on the bus now (logged as "tx").
    void send_packet(const std::vector<uint8_t>& data);
    std::string status_json() const;

    bool connected() const { return connected_; }
    uint8_t protection() const { return protection_; }
    const std::vector<XcpDaqList>& daq() const { return daq_; }

private:
    void on_frame(const BusFrame& f);
    void on_cto(const std::vector<uint8_t>& cto);
    void add_log(const char* dir, const std::vector<uint8_t>& data);
    ZM_CanMessageTypeDef frame(const std::vector<uint8_t>& data) const;
    uint8_t comm_mode_basic() const;
    uint16_t get16(const uint8_t* p) const;
    uint32_t get32(const uint8_t* p) const;
    void put16(std::vector<uint8_t>& v, uint16_t x) const;
    void put32(std::vector<uint8_t>& v, uint32_t x) const;
    std::vector<uint8_t> daq_command(const std::vector<uint8_t>& c);
    void stop_daq();
    void assign_pids();
    void arm_events();
    void event_tick(uint16_t event, uint64_t gen);
    void bump_counter();

    World& world_;
    XcpNodeConfig cfg_;
    int tap_ = 0;
    std::map<uint32_t, uint8_t> mem_;

    bool connected_ = false;
    uint8_t protection_ = 0;
    uint32_t mta_ = 0;
    uint8_t mta_ext_ = 0;
    uint8_t seed_resource_ = 0;       // resource of the seed handed out (0: none)
    std::vector<uint8_t> seed_;
    size_t seed_sent_ = 0;
    std::vector<uint8_t> key_;        // key bytes of a segmented UNLOCK so far
    size_t key_expected_ = 0;

    std::vector<XcpDaqList> daq_;
    int ptr_daq_ = -1, ptr_odt_ = -1, ptr_entry_ = -1;
    uint64_t event_gen_ = 0;          // bumped when DAQ stops: pending ticks end
};

struct XcpNodes {
    std::map<std::string, std::shared_ptr<XcpNode>> nodes;
};

XcpNodes& xcp_nodes(World& world);
// Adds a node (replacing one of the same name) and joins it to its bus.
XcpNode& add_xcp_node(World& world, const XcpNodeConfig& cfg);

// `zmsim ctl xcp ...` (words without the leading "xcp"): the reply lines.
// Throws std::runtime_error with the message on a bad command.
std::string xcp_control(World& world, const std::vector<std::string>& words);

// A node option word ("fd", "ag=2", "msb", "max_cto=64", ...) applied to
// cfg; false with a message when the word is not one or out of range.
bool xcp_node_option(const std::string& word, XcpNodeConfig& cfg, std::string& error);
// The whole configuration's consistency (CTO and DTO sizes against fd, ...).
bool xcp_node_check(const XcpNodeConfig& cfg, std::string& error);

} // namespace zm::sim
