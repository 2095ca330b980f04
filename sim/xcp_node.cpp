/*
 * Simulates an XCP-on-CAN slave on a bus of the World. The node taps the bus, takes frames
 * carrying the master identifier as command packets and answers under the slave identifier.
 * on_frame hands each command to on_cto, which tries the node's scripts first and otherwise
 * builtin_answer; DAQ commands pass on to daq_command. A started list sets off event_tick chains
 * through the World scheduler, and each chain is guarded by event_gen_, which stopping, leaving
 * the bus and restarting all bump. Node memory is a sparse byte map shared by uploads, downloads,
 * checksums, DAQ sampling, the counter and the control client, and xcp_control turns
 * control-interface words into registry, config, memory, log and script changes.
 */
#include "sim/xcp_node.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

namespace zm::sim {

namespace {

// Most log lines a node keeps; add_log drops the oldest first once this is passed.
constexpr size_t kLogLimit = 20000;
// Caps the byte count, not the element count: with granularity 4, at most 262144 elements fit.
constexpr size_t kChecksumMax = 1u << 20;   // bytes one BUILD_CHECKSUM covers at most
constexpr unsigned kMaxDaqLists = 8;
// ALLOC_ODT keeps the ODT total across all lists at or under this, so assign_pids never hands out
// a PID above 0x7B.
constexpr unsigned kMaxOdts = 0x7C;         // PIDs 0x00..0x7B across all lists
// Most entries ALLOC_ODT_ENTRY gives one ODT.
constexpr unsigned kMaxEntries = 64;
// Payload lengths a CAN FD frame can carry above 8, in rising order, so frame() can take the first
// one that fits.
constexpr unsigned kFdSizes[] = {8, 12, 16, 20, 24, 32, 48, 64};

// Error codes the slave answers with.
constexpr uint8_t kErrSynch = 0x00, kErrDaqActive = 0x11, kErrCmdUnknown = 0x20, kErrCmdSyntax = 0x21,
                  kErrOutOfRange = 0x22, kErrWriteProtected = 0x23, kErrAccessLocked = 0x25, kErrSequence = 0x29,
                  kErrDaqConfig = 0x2A, kErrMemoryOverflow = 0x30;

// Every control-path error is thrown as std::runtime_error, and xcp_control lets it escape to the
// caller.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Base 0 lets "0x10" be read as hex and a leading 0 as octal. A sign is refused up front, trailing
// text fails the *end check, and an overflowing value saturates in strtoll and is then refused by
// the range test. Empty input returns false without touching v.
bool parse_num(const std::string& s, long long lo, long long hi, long long& v) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    v = std::strtoll(s.c_str(), &end, 0);
    return *end == 0 && v >= lo && v <= hi;
}

// Like parse_num, but throws with the field name and the text given, for the control commands.
long long num(const std::string& s, long long lo, long long hi, const char* what) {
    long long v;
    if (!parse_num(s, lo, hi, v)) fail(std::string("bad ") + what + " \"" + s + "\"");
    return v;
}

// Separators ':', '-', '.' and ' ' are dropped first, so "01:a2" and "01a2" both give {0x01,
// 0xA2}. An odd digit count or a non-hex pair throws. Empty input gives an empty vector, so
// callers reject that themselves.
std::vector<uint8_t> unhex(const std::string& s, const char* what) {
    std::string t;
    for (char c : s)
        if (c != ':' && c != '-' && c != '.' && c != ' ') t.push_back(c);
    if (t.size() % 2) fail(std::string("bad ") + what + " \"" + s + "\"");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < t.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(t[i])) || !std::isxdigit(static_cast<unsigned char>(t[i + 1])))
            fail(std::string("bad ") + what + " \"" + s + "\"");
        out.push_back(static_cast<uint8_t>(std::strtoul(t.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

// Lengths up to 8 are their own code. Above 8 it searches codes 9..15 for the first whose length
// in ZM_DLC_LENGTHS covers n, and anything beyond falls to 15.
uint8_t dlc_of(unsigned n) {
    if (n <= 8) return static_cast<uint8_t>(n);
    for (unsigned c = 9; c < 16; ++c)
        if (ZM_DLC_LENGTHS[c] >= n) return static_cast<uint8_t>(c);
    return 15;
}

std::string jstr(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o.push_back('\\');
            o.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o.push_back(static_cast<char>(c));
        }
    }
    return o;
}

// Uppercase hex with a 0x prefix, e.g. 0x7E1, as used for the identifiers in status_json.
std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// The negative response packet: PID 0xFE followed by the error code.
std::vector<uint8_t> err(uint8_t code) { return {0xFE, code}; }

// True only for exactly one of the four resource bits that the protect option names, so GET_SEED
// refuses combined masks.
bool one_resource(uint8_t r) { return r == 0x01 || r == 0x04 || r == 0x08 || r == 0x10; }

} // namespace

// The key the slave expects back for a seed: each byte is (seed ^ 0x5A) + (resource | 1) + 7*i,
// modulo 256. For seed {0x00, 0x00} and resource 0x04 that is {0x5F, 0x66}.
std::vector<uint8_t> xcp_test_key(const std::vector<uint8_t>& seed, uint8_t resource) {
    std::vector<uint8_t> key(seed.size());
    for (size_t i = 0; i < seed.size(); ++i)
        key[i] = static_cast<uint8_t>((seed[i] ^ 0x5A) + (resource | 1) + 7 * i);
    return key;
}

// Standard reflected CRC-32 computed bit by bit, with an all-ones start value and a final
// inversion. The mask 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, which
// selects the polynomial without a branch.
uint32_t xcp_crc32(const uint8_t* data, size_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

XcpNode::XcpNode(World& world, const XcpNodeConfig& cfg) : world_(world), cfg_(cfg) {}

// Bumping event_gen_ makes every pending event_tick of this node return at once, so a replaced or
// removed node stops sending DTOs even though its scheduled callbacks still fire.
void XcpNode::leave_bus() {
    if (tap_) world_.remove_tap(tap_);
    tap_ = 0;
    ++event_gen_;
}

// The callback holds only a weak pointer, so the tap never keeps a removed node alive. The node
// must be owned by a shared_ptr, as add_xcp_node arranges; otherwise weak_from_this is empty and
// every frame is dropped.
void XcpNode::start() {
    std::weak_ptr<XcpNode> self = weak_from_this();
    tap_ = world_.add_tap(cfg_.bus, [self](const BusFrame& f) {
        if (auto n = self.lock()) n->on_frame(f);
    });
}

// Only a bus change re-taps, and only for a node that is on a bus. Connection, memory, DAQ lists
// and scripts carry over either way, so new identifiers or byte order apply to the next frame.
void XcpNode::set_config(const XcpNodeConfig& cfg) {
    const bool moved = cfg.bus != cfg_.bus;
    cfg_ = cfg;
    if (moved && tap_) {
        world_.remove_tap(tap_);
        start();
    }
}

// The address wraps modulo 2^32 through the uint32_t cast, matching the wrap that read_mem
// handles.
void XcpNode::write_mem(uint32_t address, const std::vector<uint8_t>& data) {
    for (size_t i = 0; i < data.size(); ++i) mem_[static_cast<uint32_t>(address + i)] = data[i];
}

// Bytes never written read as zero. The end is computed in 64 bits so a range past 0xFFFFFFFF can
// be split. For example, address 0xFFFFFFFE with length 4 fills out[0..1] in the first loop, and
// keys 0 and 1 land at out[2..3] in the second.
std::vector<uint8_t> XcpNode::read_mem(uint32_t address, size_t len) const {
    std::vector<uint8_t> out(len, 0);
    auto it = mem_.lower_bound(address);
    const uint64_t end = static_cast<uint64_t>(address) + len;
    for (; it != mem_.end() && it->first < end; ++it) out[it->first - address] = it->second;
    if (end > 0x100000000ull) {   // wraps past the top of the address space
        for (auto w = mem_.begin(); w != mem_.end() && w->first < end - 0x100000000ull; ++w)
            out[static_cast<size_t>(0x100000000ull - address + w->first)] = w->second;
    }
    return out;
}

// Multi-byte command fields follow the configured byte order: with msb_first, bytes 12 34 read as
// 0x1234, otherwise as 0x3412.
uint16_t XcpNode::get16(const uint8_t* p) const {
    return cfg_.msb_first ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t XcpNode::get32(const uint8_t* p) const {
    if (cfg_.msb_first)
        return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | p[3];
    return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) |
           p[0];
}

void XcpNode::put16(std::vector<uint8_t>& v, uint16_t x) const {
    uint8_t hi = static_cast<uint8_t>(x >> 8), lo = static_cast<uint8_t>(x);
    if (cfg_.msb_first) v.insert(v.end(), {hi, lo});
    else v.insert(v.end(), {lo, hi});
}

// Appends in the configured byte order: msb_first writes 0x12345678 as 12 34 56 78, otherwise as
// 78 56 34 12.
void XcpNode::put32(std::vector<uint8_t>& v, uint32_t x) const {
    for (int i = 0; i < 4; ++i) {
        int shift = cfg_.msb_first ? 24 - 8 * i : 8 * i;
        v.push_back(static_cast<uint8_t>(x >> shift));
    }
}

// A comm_mode of zero or above is sent as given. The automatic value sets bit 0 for MSB first and
// puts the granularity code (0, 1 or 2 for 1, 2 or 4) in bits 1-2, so MSB first with granularity 4
// gives 0x05.
uint8_t XcpNode::comm_mode_basic() const {
    if (cfg_.comm_mode >= 0) return static_cast<uint8_t>(cfg_.comm_mode);
    uint8_t ag = cfg_.granularity == 4 ? 2 : cfg_.granularity == 2 ? 1 : 0;
    return static_cast<uint8_t>((cfg_.msb_first ? 0x01 : 0x00) | (ag << 1));
}

ZM_CanMessageTypeDef XcpNode::frame(const std::vector<uint8_t>& data) const {
    // Classic frames are padded to 8 bytes (unless nopad); FD frames to the
    // next length a DLC can say. A packet above 8 bytes goes out as FD even
    // from a classic node (a MAX_CTO above 8 announced on a classic bus).
    unsigned n = static_cast<unsigned>(std::min<size_t>(data.size(), 64));
    // Payloads longer than 64 bytes are cut at 64. A 10-byte packet goes out in a 12-byte FD frame
    // with its tail zeroed by the m{} initialisation, and a 5-byte packet on a padding classic
    // node goes out as 8 bytes.
    const bool fd = cfg_.fd || n > 8;
    unsigned size = n;
    if (n > 8) {
        for (unsigned s : kFdSizes)
            if (s >= n) {
                size = s;
                break;
            }
    } else if (cfg_.padding) {
        size = 8;
    }
    ZM_CanMessageTypeDef m{};
    // A slave identifier above 0x7FF can only be sent as an extended identifier, so IDE follows
    // from its value.
    const bool ext = cfg_.slave_id > 0x7FF;
    uint32_t ctrl = dlc_of(size);
    if (fd) ctrl |= ZM_CAN_CTRL_FDF | (cfg_.brs ? ZM_CAN_CTRL_BRS : 0);
    if (ext) ctrl |= ZM_CAN_CTRL_IDE;
    m.id.value = ZM_CanIdEncode(cfg_.slave_id, ext);
    m.ctrl.value = ctrl;
    std::memcpy(m.payload, data.data(), n);
    return m;
}

// Each entry is one JSON object with the World time, node name, direction and hex data. Trimming
// after each push keeps the deque at kLogLimit lines.
void XcpNode::add_log(const char* dir, const std::vector<uint8_t>& data) {
    log.push_back("{\"t\":" + std::to_string(world_.now()) + ",\"node\":\"" + jstr(cfg_.name) + "\",\"dir\":\"" + dir +
                  "\",\"data\":\"" + hex(data.data(), data.size()) + "\"}");
    while (log.size() > kLogLimit) log.pop_front();
}

// The counters are keyed on the first byte: 0xFF counts as a response, 0xFE as an error, 0xFC and
// 0xFD as events or service requests. Other PIDs, such as DTOs sent through "send", are only
// logged. Passing tap_ lets on_frame recognise and skip the node's own frames.
void XcpNode::send_packet(const std::vector<uint8_t>& data) {
    if (data.empty()) return;
    add_log("tx", data);
    if (data[0] == 0xFF) ++responses;
    else if (data[0] == 0xFE) ++errors;
    else if (data[0] >= 0xFC) ++events_sent;
    world_.tap_transmit(cfg_.bus, frame(data), tap_, cfg_.nbitrate, cfg_.dbitrate, {});
}

// Frames the node sent itself are ignored. A frame is taken only if its IDE flag matches the form
// the master identifier needs (extended above 0x7FF) and the decoded identifier is exactly
// master_id. Remote and zero-length frames are dropped, and the whole DLC length, padding
// included, is passed on as the command.
void XcpNode::on_frame(const BusFrame& f) {
    if (f.tap == tap_ && tap_ != 0) return;
    const ZM_DataTypeDef& rec = f.record;
    if ((rec.type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN) return;
    const ZM_CanMessageTypeDef& m = rec.payload.can;
    const bool ext = m.ctrl.value & ZM_CAN_CTRL_IDE;
    if (ext != (cfg_.master_id > 0x7FF) || ZM_CanIdDecode(m.id.value, ext) != cfg_.master_id) return;
    if (m.ctrl.value & ZM_CAN_CTRL_RTR) return;
    const unsigned n = ZM_DLC_LENGTHS[m.ctrl.value & 0xF];
    if (n == 0) return;
    on_cto(std::vector<uint8_t>(m.payload, m.payload + n));
}

// Scripts are tried in the order they were added. A script matches when its bytes are a prefix of
// the command and its times count is not zero. A matching script with skip left lets that command
// pass and uses up one skip, and the search then goes on to later scripts.
void XcpNode::on_cto(const std::vector<uint8_t>& cto) {
    ++commands;
    add_log("rx", cto);
    XcpScript* script = nullptr;
    for (XcpScript& s : scripts) {
        if (s.times == 0 || s.match.size() > cto.size() || !std::equal(s.match.begin(), s.match.end(), cto.begin()))
            continue;
        if (s.skip > 0) {
            --s.skip;
            continue;
        }
        script = &s;
        break;
    }
    std::vector<uint8_t> answer;
    unsigned delay_ms = 0;
    // A negative times count is never decremented, so such a script matches without limit; a
    // positive one runs out at zero. The "before" packets go out at once, ahead of any delayed
    // answer.
    if (script != nullptr) {
        if (script->times > 0) --script->times;
        delay_ms = script->delay_ms;
        for (const auto& p : script->before) send_packet(p);
        switch (script->final) {
        // The builtin answer is worked out now, so state changes such as CONNECT take effect
        // immediately even when the reply is delayed.
        case XcpScript::kBuiltin: answer = builtin_answer(cto); break;
        case XcpScript::kAnswer: answer = script->answer; break;
        case XcpScript::kErr: answer = err(script->err); break;
        case XcpScript::kSilent: break;
        }
    } else {
        answer = builtin_answer(cto);
    }
    // An empty answer (silent script, or a builtin with nothing to say) sends nothing.
    if (answer.empty()) return;
    if (delay_ms == 0) {
        send_packet(answer);
        return;
    }
    // A delayed answer is scheduled delay_ms later in World microseconds, with a weak pointer so
    // it is dropped if the node is gone by then.
    std::weak_ptr<XcpNode> self = weak_from_this();
    world_.schedule(world_.now() + static_cast<int64_t>(delay_ms) * 1000, [self, answer] {
        if (auto me = self.lock()) me->send_packet(answer);
    });
    world_.run_due();
}

// Commands other than CONNECT get no reply while the node is disconnected. Each handler checks the
// command length before indexing past byte 0, and c always holds at least one byte because
// on_frame drops empty frames.
std::vector<uint8_t> XcpNode::builtin_answer(const std::vector<uint8_t>& c) {
    const uint8_t pid = c[0];
    const unsigned ag = cfg_.granularity;
    if (pid == 0xFF) {   // CONNECT
        // Protection and any unlock in progress reset only on a fresh connect; a repeated CONNECT
        // while connected keeps an unlocked state.
        if (!connected_) {
            protection_ = cfg_.protect;
            seed_resource_ = 0;
            key_.clear();
        }
        connected_ = true;
        // The reply carries resource byte 0x05, the communication mode byte, MAX_CTO, then MAX_DTO
        // in the node's byte order, followed by two fixed bytes.
        std::vector<uint8_t> r{0xFF, 0x05, comm_mode_basic(), static_cast<uint8_t>(cfg_.max_cto)};
        put16(r, static_cast<uint16_t>(cfg_.max_dto));
        r.push_back(0x01);
        r.push_back(0x01);
        return r;
    }
    if (!connected_) return {};   // a slave not connected stays silent
    switch (pid) {
    // Disconnecting drops all DAQ configuration too, so the master must allocate again after
    // reconnecting.
    case 0xFE:   // DISCONNECT
        stop_daq();
        daq_.clear();
        connected_ = false;
        return {0xFF};
    case 0xFD: {   // GET_STATUS
        bool running = std::any_of(daq_.begin(), daq_.end(), [](const XcpDaqList& l) { return l.running; });
        // Bit 0x40 of the session status is set while any list runs; the current protection mask
        // follows.
        std::vector<uint8_t> r{0xFF, static_cast<uint8_t>(running ? 0x40 : 0x00), protection_, 0x00};
        put16(r, 0);
        return r;
    }
    case 0xFC:   // SYNCH
        return err(kErrSynch);
    case 0xFB: {   // GET_COMM_MODE_INFO
        return {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    }
    case 0xF8: {   // GET_SEED mode resource
        if (c.size() < 3) return err(kErrCmdSyntax);
        const uint8_t mode = c[1], resource = c[2];
        // Mode 0 starts a new seed for one resource, and an unprotected resource answers length 0
        // with no seed. Mode 1 continues a seed that is not yet fully sent; anything else is a
        // sequence error.
        if (mode == 0) {
            if (!one_resource(resource)) return err(kErrOutOfRange);
            if (!(protection_ & resource)) return {0xFF, 0x00};
            seed_.assign(cfg_.seed_len, 0);
            // Static, so one pseudo-random sequence runs through every node and every seed request
            // in the process, and each new seed differs from the last.
            static uint64_t state = 0x2545F4914F6CDD1Dull;
            for (uint8_t& b : seed_) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                b = static_cast<uint8_t>(state >> 56);
            }
            seed_resource_ = resource;
            seed_sent_ = 0;
            key_.clear();
            key_expected_ = 0;
        } else if (mode != 1 || seed_resource_ == 0 || seed_sent_ >= seed_.size()) {
            return err(kErrSequence);
        }
        // The length byte is what is still unsent (capped at 255), followed by as much as fits
        // after two header bytes. With seed_len 10 and MAX_CTO 8, mode 0 sends length 10 with 6
        // bytes, mode 1 sends length 4 with the rest, and a further mode 1 is a sequence error.
        const size_t remaining = seed_.size() - seed_sent_;
        const size_t part = std::min(remaining, static_cast<size_t>(cfg_.max_cto - 2));
        std::vector<uint8_t> r{0xFF, static_cast<uint8_t>(std::min<size_t>(remaining, 255))};
        r.insert(r.end(), seed_.begin() + static_cast<long>(seed_sent_), seed_.begin() + static_cast<long>(seed_sent_ + part));
        seed_sent_ += part;
        return r;
    }
    case 0xF7: {   // UNLOCK length key...
        if (c.size() < 2) return err(kErrCmdSyntax);
        if (seed_resource_ == 0) return err(kErrSequence);
        // The first UNLOCK fixes the total key length; each later part must declare exactly what
        // is left. With a 10-byte key and MAX_CTO 8, the first part declares 10 and carries 6, and
        // the next must declare 4.
        const size_t len = c[1];
        if (key_.empty()) key_expected_ = len;
        else if (len != key_expected_ - key_.size()) return err(kErrSequence);
        // The take is bounded by the bytes actually present, and any padding after the declared
        // length is ignored.
        const size_t take = std::min(len, c.size() - 2);
        key_.insert(key_.end(), c.begin() + 2, c.begin() + 2 + static_cast<long>(take));
        // A partial key is acknowledged with the unchanged protection mask.
        if (key_.size() < key_expected_) return {0xFF, protection_};
        // The whole key is compared once against xcp_test_key. Either way the seed state is
        // cleared, so each attempt needs a new GET_SEED.
        const bool good = key_ == xcp_test_key(seed_, seed_resource_);
        const uint8_t resource = seed_resource_;
        seed_resource_ = 0;
        key_.clear();
        if (!good) {
            // A wrong key ends the session, as the protocol asks of a slave.
            stop_daq();
            daq_.clear();
            connected_ = false;
            return err(kErrAccessLocked);
        }
        // Only the resource the seed was for is unlocked; other protected resources stay locked.
        protection_ = static_cast<uint8_t>(protection_ & ~resource);
        return {0xFF, protection_};
    }
    // Bytes 1-2 are not read; the extension is at byte 3 and the address at bytes 4-7 in the
    // node's byte order.
    case 0xF6:   // SET_MTA 00 00 ext address
        if (c.size() < 8) return err(kErrCmdSyntax);
        mta_ext_ = c[3];
        mta_ = get32(&c[4]);
        return {0xFF};
    case 0xF5:     // UPLOAD n
    case 0xF4: {   // SHORT_UPLOAD n 00 ext address
        if (c.size() < (pid == 0xF5 ? 2u : 8u)) return err(kErrCmdSyntax);
        // The count is in granularity elements, and the data must fit after the response PID. With
        // granularity 4 and MAX_CTO 8, a count of 1 (4 bytes) passes and 2 (8 bytes) is out of
        // range.
        const size_t bytes = static_cast<size_t>(c[1]) * ag;
        if (c[1] == 0 || bytes > cfg_.max_cto - 1) return err(kErrOutOfRange);
        if (pid == 0xF4) {
            mta_ext_ = c[3];
            mta_ = get32(&c[4]);
        }
        std::vector<uint8_t> r{0xFF};
        auto data = read_mem(mta_, bytes);
        r.insert(r.end(), data.begin(), data.end());
        // MTA moves past the bytes read, wrapping modulo 2^32, so consecutive UPLOADs walk through
        // memory.
        mta_ += static_cast<uint32_t>(bytes);
        return r;
    }
    case 0xF3: {   // BUILD_CHECKSUM 00 00 00 size (elements)
        if (c.size() < 8) return err(kErrCmdSyntax);
        // Widened before multiplying, so an element count such as 0x40000000 at granularity 4
        // cannot wrap to a small size and slip past kChecksumMax.
        const uint64_t bytes = static_cast<uint64_t>(get32(&c[4])) * ag;
        if (bytes == 0 || bytes > kChecksumMax) return err(kErrOutOfRange);
        auto data = read_mem(mta_, static_cast<size_t>(bytes));
        // The reply is three fixed bytes after the PID, then the CRC-32 in the node's byte order;
        // MTA then moves past the checked block.
        std::vector<uint8_t> r{0xFF, 0x09, 0x00, 0x00};
        put32(r, xcp_crc32(data.data(), data.size()));
        mta_ += static_cast<uint32_t>(bytes);
        return r;
    }
    case 0xF0: {   // DOWNLOAD n data...
        if (c.size() < 2) return err(kErrCmdSyntax);
        // Bit 0x01 (cal-pag in the protect option) locks calibration writes.
        if (protection_ & 0x01) return err(kErrAccessLocked);
        const size_t bytes = static_cast<size_t>(c[1]) * ag;
        // The data must fit after the PID and count byte and must really be present in the
        // command. With MAX_CTO 8 and granularity 1, at most 6 bytes go in one DOWNLOAD.
        if (c[1] == 0 || bytes > cfg_.max_cto - 2 || bytes > c.size() - 2) return err(kErrOutOfRange);
        // hi is computed in 64 bits so a write ending at 0xFFFFFFFF does not wrap. ro_lo above
        // ro_hi means no read-only range, which is how readonly=off is stored. With read-only
        // 0x1000-0x10FF, 4 bytes at MTA 0xFFE reach 0x1001 and are refused whole.
        const uint64_t lo = mta_, hi = static_cast<uint64_t>(mta_) + bytes - 1;
        if (cfg_.ro_lo <= cfg_.ro_hi && lo <= cfg_.ro_hi && hi >= cfg_.ro_lo) return err(kErrWriteProtected);
        write_mem(mta_, std::vector<uint8_t>(c.begin() + 2, c.begin() + 2 + static_cast<long>(bytes)));
        mta_ += static_cast<uint32_t>(bytes);
        return {0xFF};
    }
    default:
        break;
    }
    // The whole 0xD0..0xE2 block counts as DAQ and is locked by bit 0x04; codes in it that
    // daq_command does not handle answer CMD_UNKNOWN.
    if (pid >= 0xD0 && pid <= 0xE2) {
        if (protection_ & 0x04) return err(kErrAccessLocked);
        return daq_command(c);
    }
    return err(kErrCmdUnknown);
}

// Lists get consecutive absolute PIDs in list order: lists with 2 and 3 ODTs start at 0 and 2.
// Lists without ODTs yet take no PIDs, so allocating an earlier list later shifts the later lists'
// numbers.
void XcpNode::assign_pids() {
    unsigned pid = 0;
    for (XcpDaqList& l : daq_) {
        l.first_pid = pid;
        pid += static_cast<unsigned>(l.odts.size());
    }
}

// Selections are dropped with the running flags, and the generation bump ends every pending event
// chain.
void XcpNode::stop_daq() {
    for (XcpDaqList& l : daq_) {
        l.running = false;
        l.selected = false;
    }
    ++event_gen_;
}

// running is taken once, before the command acts, and the configuration commands refuse to change
// anything while any list runs.
std::vector<uint8_t> XcpNode::daq_command(const std::vector<uint8_t>& c) {
    const uint8_t pid = c[0];
    const unsigned ag = cfg_.granularity;
    const bool running = std::any_of(daq_.begin(), daq_.end(), [](const XcpDaqList& l) { return l.running; });
    auto need = [&](size_t n) { return c.size() >= n; };
    switch (pid) {
    case 0xDA: {   // GET_DAQ_PROCESSOR_INFO
        // Reply: 0x11 properties, the most lists ALLOC_DAQ allows and the event channel count in
        // the node's byte order, then MIN_DAQ and the key byte.
        std::vector<uint8_t> r{0xFF, 0x11};   // dynamic configuration, prescaler supported
        put16(r, kMaxDaqLists);
        put16(r, static_cast<uint16_t>(cfg_.event_cycles_us.size()));
        r.push_back(0x00);   // MIN_DAQ
        r.push_back(0x00);   // DAQ_KEY_BYTE: absolute ODT numbers
        return r;
    }
    case 0xD9: {   // GET_DAQ_RESOLUTION_INFO
        // Granularity and largest ODT entry in elements (what fits after the PID in one DTO) for
        // DAQ, then the granularity again, then zeros.
        std::vector<uint8_t> r{0xFF, static_cast<uint8_t>(ag), static_cast<uint8_t>((cfg_.max_dto - 1) / ag),
                               static_cast<uint8_t>(ag), 0x00, 0x00};
        put16(r, 0);
        return r;
    }
    case 0xD7: {   // GET_DAQ_EVENT_INFO 00 event
        if (!need(4)) return err(kErrCmdSyntax);
        const uint16_t e = get16(&c[2]);
        if (e >= cfg_.event_cycles_us.size()) return err(kErrOutOfRange);
        // Whole milliseconds in ms (unit 6) or coarser, else from 1 us (unit 3) up.
        unsigned cycle = cfg_.event_cycles_us[e];
        uint8_t unit = 3;
        if (cycle % 1000 == 0) {
            cycle /= 1000;
            unit = 6;
        }
        while (cycle > 255) {
            cycle /= 10;
            ++unit;
        }
        return {0xFF, 0x04, 0xFF, 0x00, static_cast<uint8_t>(cycle), unit, static_cast<uint8_t>(e)};
    }
    case 0xD6:   // FREE_DAQ
        stop_daq();
        daq_.clear();
        // The DAQ pointer is reset with the lists, so WRITE_DAQ needs a new SET_DAQ_PTR.
        ptr_daq_ = ptr_odt_ = ptr_entry_ = -1;
        return {0xFF};
    case 0xD5: {   // ALLOC_DAQ 00 count
        if (!need(4)) return err(kErrCmdSyntax);
        if (running) return err(kErrDaqActive);
        // Lists are allocated once per configuration: a second ALLOC_DAQ needs FREE_DAQ first. A
        // count of 0 is accepted and leaves no lists.
        if (!daq_.empty()) return err(kErrSequence);
        const uint16_t n = get16(&c[2]);
        if (n > kMaxDaqLists) return err(kErrMemoryOverflow);
        daq_.assign(n, XcpDaqList{});
        return {0xFF};
    }
    case 0xD4: {   // ALLOC_ODT 00 daq count
        if (!need(5)) return err(kErrCmdSyntax);
        if (running) return err(kErrDaqActive);
        const uint16_t d = get16(&c[2]);
        // No lists at all is a sequence error; an index past the allocated lists is out of range.
        if (d >= daq_.size()) return daq_.empty() ? err(kErrSequence) : err(kErrOutOfRange);
        if (!daq_[d].odts.empty()) return err(kErrSequence);
        // The new count is added to those of all lists; the target list has none yet, so its old
        // count adds nothing.
        unsigned total = c[4];
        for (const XcpDaqList& l : daq_) total += static_cast<unsigned>(l.odts.size());
        if (total > kMaxOdts) return err(kErrMemoryOverflow);
        daq_[d].odts.assign(c[4], {});
        assign_pids();
        return {0xFF};
    }
    case 0xD3: {   // ALLOC_ODT_ENTRY 00 daq odt count
        if (!need(6)) return err(kErrCmdSyntax);
        if (running) return err(kErrDaqActive);
        const uint16_t d = get16(&c[2]);
        if (d >= daq_.size() || c[4] >= daq_[d].odts.size()) return err(kErrOutOfRange);
        // Unlike ALLOC_ODT, an ODT's entries can be allocated again, which clears the entries
        // already written.
        if (c[5] > kMaxEntries) return err(kErrMemoryOverflow);
        daq_[d].odts[c[4]].assign(c[5], {});
        return {0xFF};
    }
    case 0xE2: {   // SET_DAQ_PTR 00 daq odt entry
        if (!need(6)) return err(kErrCmdSyntax);
        if (running) return err(kErrDaqActive);
        const uint16_t d = get16(&c[2]);
        if (d >= daq_.size() || c[4] >= daq_[d].odts.size() || c[5] >= daq_[d].odts[c[4]].size())
            return err(kErrOutOfRange);
        // Every index was checked against the allocation, so WRITE_DAQ can use the pointer
        // directly while the configuration is unchanged.
        ptr_daq_ = d;
        ptr_odt_ = c[4];
        ptr_entry_ = c[5];
        return {0xFF};
    }
    case 0xE1: {   // WRITE_DAQ bit-offset size ext address
        if (!need(8)) return err(kErrCmdSyntax);
        if (running) return err(kErrDaqActive);
        if (ptr_daq_ < 0 || ptr_daq_ >= static_cast<int>(daq_.size())) return err(kErrSequence);
        auto& odt = daq_[static_cast<size_t>(ptr_daq_)].odts[static_cast<size_t>(ptr_odt_)];
        if (ptr_entry_ >= static_cast<int>(odt.size())) return err(kErrOutOfRange);
        // Byte 1, the bit offset, is not read. Each WRITE_DAQ fills the entry at the pointer and
        // then moves the pointer on, so successive writes fill an ODT in order and one past the
        // last entry is out of range.
        const unsigned bytes = static_cast<unsigned>(c[2]) * ag;
        if (c[2] == 0 || c[2] > (cfg_.max_dto - 1) / ag) return err(kErrOutOfRange);
        // The whole ODT must fit one DTO: the PID byte, this entry and all other entries. With
        // MAX_DTO 8 and granularity 1, entries of 4 and 4 bytes need 9 and the second write fails
        // with DAQ_CONFIG.
        unsigned used = 1 + bytes;
        for (int i = 0; i < static_cast<int>(odt.size()); ++i)
            if (i != ptr_entry_) used += odt[static_cast<size_t>(i)].size;
        if (used > cfg_.max_dto) return err(kErrDaqConfig);
        auto& e = odt[static_cast<size_t>(ptr_entry_)];
        e.size = bytes;
        e.extension = c[3];
        e.address = get32(&c[4]);
        ++ptr_entry_;
        return {0xFF};
    }
    case 0xE0: {   // SET_DAQ_LIST_MODE mode daq event prescaler priority
        if (!need(8)) return err(kErrCmdSyntax);
        const uint16_t d = get16(&c[2]);
        const uint16_t e = get16(&c[4]);
        // A prescaler of 0 is refused, so event_tick always sends at least every prescaler-th
        // tick. The mode byte is stored without being read elsewhere here.
        if (d >= daq_.size() || e >= cfg_.event_cycles_us.size() || c[6] == 0) return err(kErrOutOfRange);
        if (daq_[d].running) return err(kErrDaqActive);
        daq_[d].mode = c[1];
        daq_[d].event = e;
        daq_[d].prescaler = c[6];
        return {0xFF};
    }
    case 0xDE: {   // START_STOP_DAQ_LIST mode daq
        if (!need(4)) return err(kErrCmdSyntax);
        const uint16_t d = get16(&c[2]);
        // Mode 0 stops, 1 starts now, 2 selects for START_STOP_SYNCH. Starting or selecting needs
        // at least one ODT and every entry written with a nonzero size.
        if (d >= daq_.size() || c[1] > 2) return err(kErrOutOfRange);
        XcpDaqList& l = daq_[d];
        if (c[1] != 0) {
            if (l.odts.empty()) return err(kErrDaqConfig);
            for (const auto& odt : l.odts)
                for (const auto& e : odt)
                    if (e.size == 0) return err(kErrDaqConfig);
        }
        if (c[1] == 0) l.running = false;
        else if (c[1] == 1) {
            l.running = true;
            l.prescale_count = 0;
            // Starting one list bumps the generation and re-arms every channel a running list
            // uses, so all running chains restart their cycle from now.
            ++event_gen_;
            arm_events();
        } else l.selected = true;
        // The reply gives the list's first PID, so the master can map DTOs back to the list.
        return {0xFF, static_cast<uint8_t>(l.first_pid)};
    }
    case 0xDD: {   // START_STOP_SYNCH mode
        // Mode 0 stops every list. Mode 1 starts the selected lists, mode 2 stops them, and both
        // clear the selection; the generation bump and re-arm apply to either.
        if (!need(2) || c[1] > 2) return err(kErrOutOfRange);
        if (c[1] == 0) {
            stop_daq();
        } else {
            for (XcpDaqList& l : daq_)
                if (l.selected) {
                    l.running = c[1] == 1;
                    l.prescale_count = 0;
                    l.selected = false;
                }
            ++event_gen_;
            arm_events();
        }
        return {0xFF};
    }
    default:
        return err(kErrCmdUnknown);
    }
}

// Every event channel a running list uses ticks at its cycle from now; a
// stop or a new start bumps the generation, which ends the older chains.
void XcpNode::arm_events() {
    // One chain per distinct event channel, however many lists share it. The channel index was
    // checked by SET_DAQ_LIST_MODE, and a cycle of 0 is raised to 1 us so the schedule always
    // moves forward.
    std::set<uint16_t> used;
    for (const XcpDaqList& l : daq_)
        if (l.running) used.insert(l.event);
    const uint64_t gen = event_gen_;
    for (uint16_t e : used) {
        std::weak_ptr<XcpNode> self = weak_from_this();
        const int64_t cycle_us = std::max<int64_t>(1, cfg_.event_cycles_us[e]);
        world_.schedule(world_.now() + cycle_us, [self, e, gen] {
            if (auto me = self.lock()) me->event_tick(e, gen);
        });
    }
    world_.run_due();
}

// The counter is read in node byte order, incremented, and written back truncated to its size. A
// 2-byte counter at 0xFFFF wraps to 0x0000.
void XcpNode::bump_counter() {
    if (!cfg_.counter) return;
    const unsigned n = cfg_.counter_size;
    auto bytes = read_mem(cfg_.counter_address, n);
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= static_cast<uint32_t>(bytes[cfg_.msb_first ? n - 1 - i : i]) << (8 * i);
    ++v;
    for (unsigned i = 0; i < n; ++i) bytes[cfg_.msb_first ? n - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
    write_mem(cfg_.counter_address, bytes);
}

void XcpNode::event_tick(uint16_t event, uint64_t gen) {
    // A tick from an older generation, or one arriving after disconnect or after an event list
    // change, ends its chain without rescheduling.
    if (gen != event_gen_ || !connected_ || event >= cfg_.event_cycles_us.size()) return;
    ++cycles;
    // The counter moves on every tick of every armed channel, before sampling, so a DTO always
    // carries the value after the increment.
    bump_counter();
    bool any = false;
    for (XcpDaqList& l : daq_) {
        if (!l.running || l.event != event) continue;
        any = true;
        // With prescaler 3, a list sends on every third tick of its channel.
        if (++l.prescale_count < l.prescaler) continue;
        l.prescale_count = 0;
        for (size_t o = 0; o < l.odts.size(); ++o) {
            // One DTO per ODT: its absolute PID and then each entry's bytes, sampled from memory
            // at send time. These bypass send_packet, so they are counted in dtos but not logged.
            std::vector<uint8_t> dto{static_cast<uint8_t>(l.first_pid + o)};
            for (const auto& e : l.odts[o]) {
                auto data = read_mem(e.address, e.size);
                dto.insert(dto.end(), data.begin(), data.end());
            }
            ++dtos;
            world_.tap_transmit(cfg_.bus, frame(dto), tap_, cfg_.nbitrate, cfg_.dbitrate, {});
        }
    }
    // The chain reschedules only while some running list still uses the channel; otherwise it ends
    // here.
    if (!any) return;
    std::weak_ptr<XcpNode> self = weak_from_this();
    const int64_t cycle_us = std::max<int64_t>(1, cfg_.event_cycles_us[event]);
    world_.schedule(world_.now() + cycle_us, [self, event, gen] {
        if (auto me = self.lock()) me->event_tick(event, gen);
    });
}

std::string XcpNode::status_json() const {
    bool running = std::any_of(daq_.begin(), daq_.end(), [](const XcpDaqList& l) { return l.running; });
    char b[96];
    // The 96-byte buffer holds this fixed-format part, whose widest numbers are the 8-digit MTA
    // and a 3-digit extension.
    std::snprintf(b, sizeof b, "\"protection\":\"0x%02X\",\"mta\":\"0x%08X\",\"mta_extension\":%u", protection_, mta_,
                  mta_ext_);
    std::ostringstream o;
    o << "{\"name\":\"" << jstr(cfg_.name) << "\",\"bus\":\"" << jstr(cfg_.bus) << "\",\"master_id\":\""
      << hex32(cfg_.master_id) << "\",\"slave_id\":\"" << hex32(cfg_.slave_id) << "\",\"fd\":" << (cfg_.fd ? "true" : "false")
      << ",\"granularity\":" << cfg_.granularity << ",\"byte_order\":\"" << (cfg_.msb_first ? "msb" : "lsb")
      << "\",\"max_cto\":" << cfg_.max_cto << ",\"max_dto\":" << cfg_.max_dto
      << ",\"connected\":" << (connected_ ? "true" : "false") << "," << b << ",\"daq_lists\":" << daq_.size()
      << ",\"daq_running\":" << (running ? "true" : "false") << ",\"commands\":" << commands
      << ",\"responses\":" << responses << ",\"errors\":" << errors << ",\"events_sent\":" << events_sent
      << ",\"dtos\":" << dtos << ",\"cycles\":" << cycles << "}";
    return o.str();
}

// Created on first use; the registry lives in the World and maps node names to shared owners.
XcpNodes& xcp_nodes(World& world) {
    if (!world.xcp_nodes) world.xcp_nodes = std::make_shared<XcpNodes>();
    return *static_cast<XcpNodes*>(world.xcp_nodes.get());
}

// The new node taps the bus before any old node of the same name leaves it, and the old one then
// stops its event chains. The reference stays valid while the registry holds the node.
XcpNode& add_xcp_node(World& world, const XcpNodeConfig& cfg) {
    auto node = std::make_shared<XcpNode>(world, cfg);
    node->start();
    auto& slot = xcp_nodes(world).nodes[cfg.name];
    if (slot) slot->leave_bus();
    slot = node;
    return *node;
}

// Handles one option word, either a flag or KEY=VALUE, and changes only the fields it names. On
// failure it returns false with error set, and some fields may already have been changed.
bool xcp_node_option(const std::string& w, XcpNodeConfig& c, std::string& error) {
    std::string v;
    auto value = [&](const char* key) {
        size_t k = std::strlen(key);
        if (w.compare(0, k, key) == 0 && w.size() > k && w[k] == '=') {
            v = w.substr(k + 1);
            return true;
        }
        return false;
    };
    long long x = 0;
    auto want = [&](long long lo, long long hi) {
        if (parse_num(v, lo, hi, x)) return true;
        error = "bad value in \"" + w + "\"";
        return false;
    };
    if (w == "fd") c.fd = true;
    else if (w == "brs") c.fd = c.brs = true;
    else if (w == "classic") {
        c.fd = c.brs = false;
    } else if (w == "msb") c.msb_first = true;
    else if (w == "lsb") c.msb_first = false;
    else if (w == "pad") c.padding = true;
    else if (w == "nopad") c.padding = false;
    else if (value("order")) {
        if (v != "msb" && v != "lsb") {
            error = "order is msb or lsb";
            return false;
        }
        c.msb_first = v == "msb";
    } else if (value("ag")) {
        // The range 1..4 minus 3 leaves the three granularities the protocol codes.
        if (!want(1, 4) || x == 3) {
            error = "ag is 1, 2 or 4";
            return false;
        }
        c.granularity = static_cast<unsigned>(x);
    } else if (value("max_cto")) {
        if (!want(8, 64)) return false;
        c.max_cto = static_cast<unsigned>(x);
    } else if (value("max_dto")) {
        if (!want(8, 64)) return false;
        c.max_dto = static_cast<unsigned>(x);
    } else if (value("protect")) {
        // A comma list of names and numeric masks, ORed together; "none" leaves the mask 0 and
        // unlocks everything.
        uint8_t mask = 0;
        if (v != "none") {
            std::stringstream list(v);
            std::string item;
            while (std::getline(list, item, ',')) {
                if (item == "cal-pag") mask |= 0x01;
                else if (item == "daq") mask |= 0x04;
                else if (item == "stim") mask |= 0x08;
                else if (item == "pgm") mask |= 0x10;
                else if (parse_num(item, 0, 0xFF, x)) mask |= static_cast<uint8_t>(x);
                else {
                    error = "protect lists cal-pag, daq, stim, pgm (or a mask), or none";
                    return false;
                }
            }
        }
        c.protect = mask;
    } else if (value("seed_len")) {
        if (!want(1, 255)) return false;
        c.seed_len = static_cast<unsigned>(x);
    } else if (value("comm_mode")) {
        // "auto" stores -1, which makes comm_mode_basic derive the byte from byte order and
        // granularity.
        if (v == "auto") c.comm_mode = -1;
        else {
            if (!want(0, 0xFF)) return false;
            c.comm_mode = static_cast<int>(x);
        }
    } else if (value("readonly")) {
        if (v == "off") {
            // Stored with lo above hi, the form DOWNLOAD reads as no read-only range.
            c.ro_lo = 1;
            c.ro_hi = 0;
        } else {
            size_t dash = v.find('-');
            long long lo, hi;
            if (dash == std::string::npos || !parse_num(v.substr(0, dash), 0, 0xFFFFFFFF, lo) ||
                !parse_num(v.substr(dash + 1), lo, 0xFFFFFFFF, hi)) {
                error = "readonly is LO-HI (byte addresses) or off";
                return false;
            }
            c.ro_lo = static_cast<uint32_t>(lo);
            c.ro_hi = static_cast<uint32_t>(hi);
        }
    } else if (value("counter")) {
        if (v == "off") c.counter = false;
        else {
            size_t colon = v.find(':');
            // The size defaults to 2 when no ":SIZE" is given; a colon with an empty or bad size
            // fails.
            long long a, s = 2;
            if (!parse_num(v.substr(0, colon), 0, 0xFFFFFFFF, a) ||
                (colon != std::string::npos && (!parse_num(v.substr(colon + 1), 1, 4, s) || s == 3))) {
                error = "counter is ADDRESS[:SIZE] (size 1, 2 or 4) or off";
                return false;
            }
            c.counter = true;
            c.counter_address = static_cast<uint32_t>(a);
            c.counter_size = static_cast<unsigned>(s);
        }
    } else if (value("events")) {
        // Cycles, one per event channel: ms, or us with the suffix "us";
        // "NxC" repeats one N times.
        std::vector<unsigned> cycles;
        std::stringstream list(v);
        std::string item;
        while (std::getline(list, item, ',')) {
            size_t xpos = item.find('x');
            long long n = 1, c;
            // A leading "0x" is a hex cycle, not a repeat, so "0x10" is one channel of 16 ms while
            // "3x10" gives three channels of 10 ms. A bad repeat count sets n to -1 so the shared
            // check below reports it.
            if (xpos != std::string::npos && item.compare(0, 2, "0x") != 0) {
                if (!parse_num(item.substr(0, xpos), 1, 65535, n)) n = -1;
                item = item.substr(xpos + 1);
            }
            long long scale = 1000;
            if (item.size() > 2 && item.compare(item.size() - 2, 2, "us") == 0) {
                scale = 1;
                item.resize(item.size() - 2);
            } else if (item.size() > 2 && item.compare(item.size() - 2, 2, "ms") == 0) {
                item.resize(item.size() - 2);
            }
            // The limit is 2550 s in the chosen unit, which still fits an unsigned microsecond
            // count. Capping the total at 65535 channels keeps every event index within 16 bits.
            if (n < 0 || !parse_num(item, 1, 2550000000ll / scale, c) || cycles.size() + static_cast<size_t>(n) > 65535) {
                error = "events lists cycles in ms (or NNNus), NxC for N channels of C, at most 65535 channels up to 2550 s";
                return false;
            }
            cycles.insert(cycles.end(), static_cast<size_t>(n), static_cast<unsigned>(c * scale));
        }
        if (cycles.empty()) {
            error = "events needs at least one cycle";
            return false;
        }
        c.event_cycles_us = cycles;
    } else if (value("nbitrate")) {
        if (!want(1, 1000)) return false;
        c.nbitrate = static_cast<unsigned>(x);
    } else if (value("dbitrate")) {
        if (!want(1, 10000)) return false;
        c.dbitrate = static_cast<unsigned>(x);
    } else {
        error = "unknown XCP node option \"" + w + "\"";
        return false;
    }
    return true;
}

// Cross-field checks, run after all options so the words may come in any order. A max_dto above 8
// needs an FD node, and the two identifiers must differ so the node never takes its own answers
// for commands.
bool xcp_node_check(const XcpNodeConfig& c, std::string& error) {
    if (c.max_cto % c.granularity || c.max_dto % c.granularity) {
        error = "max_cto and max_dto must be multiples of the address granularity";
        return false;
    }
    if (c.max_dto > 8 && !c.fd) {
        error = "max_dto above 8 needs fd";
        return false;
    }
    if (c.master_id == c.slave_id) {
        error = "master and slave identifiers must differ";
        return false;
    }
    return true;
}

// w[0] is the verb and the rest its arguments. Any error throws; the returned text is the verb's
// output, one line per JSON object or hex dump, and empty for verbs that only change state.
std::string xcp_control(World& world, const std::vector<std::string>& w) {
    std::ostringstream out;
    if (w.empty()) fail("usage: xcp add|set|remove|list|status|mem|log|log-clear|script|script-clear|send ...");
    auto need = [&](size_t n, const char* usage) {
        if (w.size() < n) fail(std::string("usage: xcp ") + usage);
    };
    auto& nodes = xcp_nodes(world).nodes;
    auto find = [&](const std::string& name) -> XcpNode& {
        auto it = nodes.find(name);
        if (it == nodes.end()) fail("no XCP node \"" + name + "\"");
        return *it->second;
    };
    // Options are applied to a copy and checked as a whole, so a failing "add" or "set" leaves the
    // registry and the node untouched.
    auto apply = [&](XcpNodeConfig& c, size_t from) {
        for (size_t i = from; i < w.size(); ++i) {
            std::string e;
            if (!xcp_node_option(w[i], c, e)) fail(e);
        }
        std::string e;
        if (!xcp_node_check(c, e)) fail(e);
    };
    const std::string& verb = w[0];
    if (verb == "add") {
        need(5, "add NAME BUS MASTERID SLAVEID [OPTION...]");
        XcpNodeConfig c;
        c.name = w[1];
        c.bus = w[2];
        c.master_id = static_cast<uint32_t>(num(w[3], 0, 0x1FFFFFFF, "master identifier"));
        c.slave_id = static_cast<uint32_t>(num(w[4], 0, 0x1FFFFFFF, "slave identifier"));
        apply(c, 5);
        add_xcp_node(world, c);
    } else if (verb == "set") {
        need(3, "set NAME OPTION...");
        XcpNode& n = find(w[1]);
        // The node keeps its connection, memory, DAQ state and scripts; only the config is
        // replaced.
        XcpNodeConfig c = n.config();
        apply(c, 2);
        n.set_config(c);
    } else if (verb == "remove") {
        need(2, "remove NAME|all");
        if (w[1] == "all") {
            // Every node leaves its bus before the registry drops it, so pending callbacks and
            // taps are gone too.
            for (auto& [name, n] : nodes) n->leave_bus();
            nodes.clear();
        } else {
            find(w[1]).leave_bus();
            nodes.erase(w[1]);
        }
    } else if (verb == "list") {
        for (auto& [name, n] : nodes) out << n->status_json() << "\n";
    } else if (verb == "status") {
        need(2, "status NAME");
        out << find(w[1]).status_json() << "\n";
    } else if (verb == "mem") {
        need(5, "mem NAME read ADDRESS LENGTH | mem NAME write ADDRESS HEX");
        XcpNode& n = find(w[1]);
        const uint32_t a = static_cast<uint32_t>(num(w[3], 0, 0xFFFFFFFF, "address"));
        if (w[2] == "read") {
            // Reads up to 64 KiB, with never-written bytes reading as zero.
            auto data = n.read_mem(a, static_cast<size_t>(num(w[4], 1, 65536, "length")));
            out << hex(data.data(), data.size()) << "\n";
        } else if (w[2] == "write") {
            auto data = unhex(w[4], "data");
            if (data.empty()) fail("mem write needs data");
            n.write_mem(a, data);
        } else {
            fail("mem takes read or write");
        }
    } else if (verb == "log") {
        need(2, "log NAME");
        for (const std::string& line : find(w[1]).log) out << line << "\n";
    } else if (verb == "log-clear") {
        need(2, "log-clear NAME");
        find(w[1]).log.clear();
    } else if (verb == "send") {
        need(3, "send NAME HEX");
        // The packet goes through send_packet, so it is framed, logged and counted like the node's
        // own answers.
        auto data = unhex(w[2], "packet");
        if (data.empty() || data.size() > 64) fail("a packet holds 1 to 64 bytes");
        find(w[1]).send_packet(data);
    } else if (verb == "script") {
        need(4, "script NAME CTOHEX [delay=MS] [ev=HEX]... [times=N] [skip=N] err=XX|answer=HEX|silent|builtin");
        XcpNode& n = find(w[1]);
        XcpScript s;
        s.match = unhex(w[2], "command");
        // Words after the command bytes tune the script: delay, times, skip, "ev" packets sent
        // first (repeatable), and one final action, where the last one given wins.
        if (s.match.empty()) fail("a script needs at least the command byte");
        for (size_t i = 3; i < w.size(); ++i) {
            const std::string& a = w[i];
            auto val = [&](const char* key) -> const char* {
                size_t k = std::strlen(key);
                return a.compare(0, k, key) == 0 && a.size() > k && a[k] == '=' ? a.c_str() + k + 1 : nullptr;
            };
            if (const char* v = val("delay")) s.delay_ms = static_cast<unsigned>(num(v, 0, 600000, "delay"));
            else if (const char* v = val("times")) s.times = static_cast<int>(num(v, 1, 1000000, "times"));
            else if (const char* v = val("skip")) s.skip = static_cast<unsigned>(num(v, 0, 1000000, "skip count"));
            else if (const char* v = val("ev")) {
                auto p = unhex(v, "packet");
                if (p.empty() || p.size() > 64) fail("a packet holds 1 to 64 bytes");
                s.before.push_back(p);
            } else if (a == "silent") s.final = XcpScript::kSilent;
            else if (a == "builtin") s.final = XcpScript::kBuiltin;
            else if (const char* v = val("err")) {
                s.final = XcpScript::kErr;
                // The code is read as hex by prefixing 0x, so err=31 gives code 0x31.
                s.err = static_cast<uint8_t>(num(std::string("0x") + v, 0, 255, "error code"));
            } else if (const char* v = val("answer")) {
                s.final = XcpScript::kAnswer;
                s.answer = unhex(v, "answer");
                if (s.answer.empty() || s.answer.size() > 64) fail("an answer holds 1 to 64 bytes");
            } else {
                fail("unknown script word \"" + a + "\"");
            }
        }
        // Appended after any earlier scripts, which on_cto tries first.
        n.scripts.push_back(s);
    } else if (verb == "script-clear") {
        need(2, "script-clear NAME");
        find(w[1]).scripts.clear();
    } else {
        fail("unknown xcp verb \"" + verb + "\"");
    }
    return out.str();
}

} // namespace zm::sim
