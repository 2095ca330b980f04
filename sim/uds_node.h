// A scripted UDS ECU on a simulated bus, for tests: it listens on its
// physical request identifier and the functional one, answers from a small
// service set, a DTC store and per-request scripts, and keeps a log of every
// request. It carries its messages with an ISO-TP of its own (so the host's
// engine is checked against something it does not share code with); its
// frames take bus time like a port's.
#pragma once

#include "sim/model.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zm::sim {

struct UdsDtc {
    uint32_t code = 0;
    uint8_t status = 0;
    std::vector<uint8_t> snapshot;
    std::vector<uint8_t> extended;
};

struct UdsNodeConfig {
    std::string name;
    std::string bus;
    uint32_t request_id = 0x7E0;
    uint32_t response_id = 0x7E8;
    uint32_t functional_id = 0x7DF;   // 0 = not listening to functional requests
    bool fd = false;                  // CAN FD frames (with bit-rate switch when brs)
    bool brs = false;
    unsigned dl = 8;                  // transmit frame length: 8, or up to 64 with fd
    bool padding = true;
    uint8_t pad_byte = 0xCC;
    uint8_t bs = 0;                   // block size it asks of a sender (0 = all at once)
    uint8_t stmin = 0;                // STmin it asks of a sender
    unsigned wait = 0;                // FC WAIT frames before each clear-to-send
    unsigned wait_ms = 20;            // gap between those frames
    unsigned nbitrate = 500;          // kbit/s of its controller (bus time)
    unsigned dbitrate = 2000;
    std::string vin = "ZMSIMVIN000000001";
    std::vector<UdsDtc> dtcs;         // the DTC store it starts with
    // SecurityAccess (0x27): seed length, the odd seed levels it offers
    // (empty = every one), failed keys before the lockout, its length.
    unsigned seed_len = 4;
    std::vector<uint8_t> levels;
    unsigned attempts = 3;
    unsigned lockout_ms = 1000;
    uint8_t download_level = 0;       // 0x34 needs this level unlocked (0 = none)
    // Download (0x34/0x36/0x37): the maximum block length it announces and
    // the bytes of that field (1..4).
    uint32_t maxblock = 4095;
    unsigned maxblock_len = 2;
};

// The key a node expects for a seed of a level (the test libraries compute
// the same): key[i] = ((seed[i] ^ 0x5A) + (level | 1) + 7 * i) mod 256.
std::vector<uint8_t> uds_test_key(const std::vector<uint8_t>& seed, uint8_t level);

// One region received through RequestDownload .. RequestTransferExit.
struct UdsImageSegment {
    uint64_t address = 0;
    std::vector<uint8_t> data;
    unsigned blocks = 0;
};

// One scripted reaction: matched by request prefix, first match wins.
struct UdsScript {
    std::vector<uint8_t> match;
    unsigned delay_ms = 0;            // before the first answer
    unsigned pending = 0;             // 7F SID 78 answers first
    unsigned gap_ms = 50;             // between them and before the final answer
    enum Final { kBuiltin, kAnswer, kNrc, kSilent } final = kBuiltin;
    std::vector<uint8_t> answer;
    uint8_t nrc = 0;
    bool force = false;               // answer even when the positive answer is suppressed
    int times = -1;                   // uses left, -1 = unlimited
    unsigned skip = 0;                // matching requests let through before it applies
};

class UdsNode : public std::enable_shared_from_this<UdsNode> {
public:
    UdsNode(World& world, const UdsNodeConfig& cfg);
    void start();       // joins the bus
    void leave_bus();   // before the node is dropped while its world lives on

    const UdsNodeConfig& config() const { return cfg_; }
    UdsNodeConfig& mutable_config() { return cfg_; }
    std::vector<UdsScript> scripts;
    std::vector<UdsDtc> dtcs;
    std::map<uint16_t, std::vector<uint8_t>> dids;
    uint8_t avail_mask = 0xFF;
    uint64_t tester_present = 0, requests = 0, responses = 0;
    std::deque<std::string> log;   // JSON lines
    std::vector<UdsImageSegment> image;   // completed downloads, in order

    // Builds the answer the node gives without a script; empty = no answer.
    std::vector<uint8_t> builtin_answer(const std::vector<uint8_t>& req, bool functional);
    std::string status_json() const;

    // ISO-TP segmentation of one message into frame payloads, as this node
    // sends them (the flow control of the peer decides the pacing only).
    static std::vector<std::vector<uint8_t>> segment(const std::vector<uint8_t>& msg, unsigned dl, bool padding,
                                                     uint8_t pad_byte, bool fd);

private:
    void on_frame(const BusFrame& f);
    void on_request(const std::vector<uint8_t>& req, bool functional);
    void answer(const std::vector<uint8_t>& msg, uint64_t gen);
    void send_frame(std::vector<uint8_t> data, std::function<void()> after = {});
    void send_flow_control();
    void send_block();
    void arm_fc_timer();
    void add_log(const std::string& dir, const std::vector<uint8_t>& data, bool functional);
    ZM_CanMessageTypeDef frame(const std::vector<uint8_t>& data) const;

    World& world_;
    UdsNodeConfig cfg_;
    int tap_ = 0;
    uint64_t gen_ = 0;   // bumped by every new request: older answers are dropped

    // reception of a segmented request
    bool rx_active_ = false;
    std::vector<uint8_t> rx_;
    size_t rx_expected_ = 0;
    uint8_t rx_sn_ = 0;
    unsigned rx_block_ = 0;

    // SecurityAccess
    uint8_t unlocked_ = 0;        // unlocked level, 0 = locked
    uint8_t seed_level_ = 0;      // level of the seed last handed out
    std::vector<uint8_t> seed_;
    unsigned failed_keys_ = 0;
    int64_t locked_until_ = 0;
    uint64_t seed_state_ = 0;
    std::vector<uint8_t> security_answer(const std::vector<uint8_t>& req);

    // download in progress
    bool dl_active_ = false;
    UdsImageSegment dl_;
    uint64_t dl_size_ = 0;
    uint8_t dl_next_ = 1;         // counter expected next
    int dl_last_ = -1;            // counter last accepted (a repeat is acknowledged again)
    std::vector<uint8_t> download_answer(const std::vector<uint8_t>& req);

    // transmission of a segmented answer
    std::vector<std::vector<uint8_t>> tx_frames_;
    size_t tx_next_ = 0;
    bool tx_wait_fc_ = false;
    uint8_t tx_bs_ = 0, tx_stmin_ = 0;
    uint64_t tx_seq_ = 0;
    int64_t fc_deadline_ = 0;
};

struct UdsNodes {
    std::map<std::string, std::shared_ptr<UdsNode>> nodes;
};

UdsNodes& uds_nodes(World& world);
// Adds a node (replacing one of the same name) and joins it to its bus.
UdsNode& add_uds_node(World& world, const UdsNodeConfig& cfg);

// `zmsim ctl uds ...` (words without the leading "uds"): the reply lines
// after "OK". Throws std::runtime_error with the message on a bad command.
std::string uds_control(World& world, const std::vector<std::string>& words);

// A node option word ("fd", "pad=CC", "bs=8", ...) applied to cfg; false
// when the word is not one.
bool uds_node_option(const std::string& word, UdsNodeConfig& cfg, std::string& error);

} // namespace zm::sim
