/*
 * Simulates UDS diagnostic servers on a simulated bus. Each node taps the bus, reassembles ISO-TP
 * requests addressed to its physical or functional identifier, and answers them from a script or
 * from its built-in services. The answer is segmented back into single, first and consecutive
 * frames under flow control. Built-in services cover session control, reset, tester present,
 * seed-key security access with lockout, data identifiers, DTC read and clear, and a download sink
 * that stores finished downloads as image segments. A generation counter, bumped per request, lets
 * scheduled answers, send steps and timers detect that a newer request superseded them, and weak
 * pointers make them do nothing once a node is gone.
 */
#include "sim/uds_node.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace zm::sim {

namespace {

// Answers and script answers are capped at 4095 bytes, the most a 12-bit first-frame length holds;
// built-in DID reads above it get NRC 0x14.
constexpr size_t kMaxMessage = 4095;   // what a node answers at most
// A first frame announcing more than this gets overflow flow control (FS 2).
constexpr size_t kMaxRequest = 4096;   // what it reassembles at most
// Beyond this many log lines the oldest are dropped.
constexpr size_t kLogLimit = 20000;
// How long the node waits for flow control after its first frame or block, in world microseconds.
constexpr int64_t kFlowControlWaitUs = 1000000;   // N_Bs
// The CAN FD data lengths, which are also the only values the dl option accepts.
constexpr unsigned kFdSizes[] = {8, 12, 16, 20, 24, 32, 48, 64};

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Base 0 accepts decimal, 0x hex and leading-0 octal. Signs, trailing characters, empty text and
// values outside lo..hi are refused.
bool parse_num(const std::string& s, long long lo, long long hi, long long& v) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    v = std::strtoll(s.c_str(), &end, 0);
    return *end == 0 && v >= lo && v <= hi;
}

// Like parse_num, but throws runtime_error naming what and the text.
long long num(const std::string& s, long long lo, long long hi, const char* what) {
    long long v;
    if (!parse_num(s, lo, hi, v)) fail(std::string("bad ") + what + " \"" + s + "\"");
    return v;
}

// The separators : - . and space are removed first, so "01:02 03" equals "010203". An odd digit
// count or a non-hex pair throws, and empty text gives an empty vector.
std::vector<uint8_t> unhex(const std::string& s, const char* what) {
    std::string t;
    for (char c : s)
        if (c != ':' && c != '-' && c != '.' && c != ' ') t.push_back(c);
    std::vector<uint8_t> out;
    if (t.size() % 2) fail(std::string("bad ") + what + " \"" + s + "\"");
    for (size_t i = 0; i < t.size(); i += 2) {
        char b[3] = {t[i], t[i + 1], 0};
        char* end = nullptr;
        long v = std::strtol(b, &end, 16);
        if (*end || !std::isxdigit(static_cast<unsigned char>(b[0]))) fail(std::string("bad ") + what + " \"" + s + "\"");
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Returns the smallest FD size that holds n bytes, e.g. 13 gives 16; anything above 64 gives 64.
unsigned round_fd(unsigned n) {
    for (unsigned s : kFdSizes)
        if (s >= n) return s;
    return 64;
}

// Up to 8 bytes the DLC is n itself; beyond that it is the smallest code whose ZM_DLC_LENGTHS
// entry holds n, and 15 when none does.
uint8_t dlc_of(unsigned n) {
    if (n <= 8) return static_cast<uint8_t>(n);
    for (unsigned c = 9; c < 16; ++c)
        if (ZM_DLC_LENGTHS[c] >= n) return static_cast<uint8_t>(c);
    return 15;
}

// Frames of up to 8 bytes are as long as their content, or padded to the
// frame length; longer (FD) frames round up to a DLC size, padded up to the
// frame length when padding is on.
std::vector<uint8_t> pad_frame(std::vector<uint8_t> f, unsigned dl, bool padding, uint8_t pad_byte) {
    unsigned used = static_cast<unsigned>(f.size());
    unsigned size = used;
    // Example: 3 used bytes with padding and dl 8 become 8; 10 used bytes round to 12, and with
    // padding and dl 64 grow to 64.
    if (used <= 8) {
        if (padding) size = std::max(used, dl);
    } else {
        size = round_fd(used);
        if (padding) size = std::max(size, dl);
    }
    f.resize(size, pad_byte);
    return f;
}

// Services whose sub-function byte may carry the suppress-positive-response bit 0x80; the bit is
// honoured for these only.
bool suppressible(uint8_t sid) {
    switch (sid) {
    case 0x10: case 0x11: case 0x19: case 0x27: case 0x28: case 0x29: case 0x2C:
    case 0x31: case 0x3E: case 0x83: case 0x85: case 0x86: case 0x87:
        return true;
    default:
        return false;
    }
}

// Big-endian 24-bit value, the width of a DTC code.
void put24(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x >> 16));
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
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

} // namespace

// dtcs starts as a copy of the configured list, so later DTC changes act on the copy, not on cfg_.
UdsNode::UdsNode(World& world, const UdsNodeConfig& cfg) : dtcs(cfg.dtcs), world_(world), cfg_(cfg) {}

// Not in a destructor: a world that goes away drops its nodes after its taps,
// and its tap of an expired node only finds the node gone.
void UdsNode::leave_bus() {
    // Removing the tap stops on_frame. tap_ is zeroed, so a second call does nothing.
    if (tap_) world_.remove_tap(tap_);
    tap_ = 0;
}

void UdsNode::start() {
    // The tap holds only a weak pointer and never keeps the node alive; start needs the node to be
    // owned by a shared_ptr, as add_uds_node does.
    std::weak_ptr<UdsNode> self = weak_from_this();
    tap_ = world_.add_tap(cfg_.bus, [self](const BusFrame& f) {
        if (auto n = self.lock()) n->on_frame(f);
    });
}

// Builds the frames of msg: a classic single frame, an FD escaped single frame, or a first frame
// plus consecutive frames, each padded by pad_frame.
std::vector<std::vector<uint8_t>> UdsNode::segment(const std::vector<uint8_t>& msg, unsigned dl, bool padding,
                                                   uint8_t pad_byte, bool fd) {
    // Classic frames never exceed 8 bytes, whatever dl says.
    if (!fd) dl = std::min(dl, 8u);
    auto complete = [&](std::vector<uint8_t> f) { return pad_frame(std::move(f), dl, padding, pad_byte); };
    std::vector<std::vector<uint8_t>> out;
    size_t n = msg.size();
    // A padded frame longer than 8 bytes needs the escaped single frame.
    bool long_frames = fd && padding && dl > 8;
    // Classic single frame: PCI 0x0N and then N bytes, e.g. 5 bytes at dl 8 make a 6-byte frame
    // before padding.
    if (n <= 7 && !long_frames && n + 1 <= dl) {
        std::vector<uint8_t> f{static_cast<uint8_t>(n)};
        f.insert(f.end(), msg.begin(), msg.end());
        out.push_back(complete(f));
        return out;
    }
    // Escaped single frame 0x00 LEN. It is used for short messages when padding makes the frame
    // longer than 8 bytes, or for 8..255 bytes that fit dl with both PCI bytes, e.g. 30 bytes at
    // dl 32.
    if (fd && ((n <= 7 && long_frames) || (n >= 8 && n + 2 <= dl && n <= 255))) {
        std::vector<uint8_t> f{0x00, static_cast<uint8_t>(n)};
        f.insert(f.end(), msg.begin(), msg.end());
        out.push_back(complete(f));
        return out;
    }
    std::vector<uint8_t> ff;
    // Up to 4095 bytes use the 12-bit first-frame length; longer messages use 0x10 0x00 followed
    // by a 32-bit length.
    if (n <= 4095) {
        ff = {static_cast<uint8_t>(0x10 | (n >> 8)), static_cast<uint8_t>(n)};
    } else {
        ff = {0x10, 0x00, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
              static_cast<uint8_t>(n)};
    }
    // The first frame fills the rest of dl. At dl 8, a 20-byte message puts 6 bytes in it, then
    // two consecutive frames carry 7 bytes each.
    size_t pos = std::min<size_t>(n, dl - ff.size());
    ff.insert(ff.end(), msg.begin(), msg.begin() + static_cast<long>(pos));
    out.push_back(complete(ff));
    uint8_t sn = 1;
    while (pos < n) {
        size_t chunk = std::min<size_t>(n - pos, dl - 1);
        std::vector<uint8_t> cf{static_cast<uint8_t>(0x20 | sn)};
        cf.insert(cf.end(), msg.begin() + static_cast<long>(pos), msg.begin() + static_cast<long>(pos + chunk));
        out.push_back(complete(cf));
        pos += chunk;
        // Sequence numbers run 1..15 and then wrap to 0.
        sn = static_cast<uint8_t>((sn + 1) & 0x0F);
    }
    return out;
}

// The identifier is extended when response_id exceeds 0x7FF, and the FD flags come from the
// config. The DLC is the smallest one holding data.size(), so FD data should already be padded to
// an FD size.
ZM_CanMessageTypeDef UdsNode::frame(const std::vector<uint8_t>& data) const {
    ZM_CanMessageTypeDef m{};
    bool ext = cfg_.response_id > 0x7FF;
    uint32_t ctrl = dlc_of(static_cast<unsigned>(data.size()));
    if (cfg_.fd) ctrl |= ZM_CAN_CTRL_FDF | (cfg_.brs ? ZM_CAN_CTRL_BRS : 0);
    if (ext) ctrl |= ZM_CAN_CTRL_IDE;
    m.id.value = ZM_CanIdEncode(cfg_.response_id, ext);
    m.ctrl.value = ctrl;
    std::memcpy(m.payload, data.data(), std::min<size_t>(data.size(), 64));
    return m;
}

// Sends through the node's tap. after runs when the transmission completes, whatever its result,
// and only while the node still exists.
void UdsNode::send_frame(std::vector<uint8_t> data, std::function<void()> after) {
    std::weak_ptr<UdsNode> self = weak_from_this();
    world_.tap_transmit(cfg_.bus, frame(data), tap_, cfg_.nbitrate, cfg_.dbitrate,
                        [self, after = std::move(after)](bool) {
                            if (self.lock() && after) after();
                        });
}

// One JSON line per request or answer, timestamped with world time in microseconds.
void UdsNode::add_log(const std::string& dir, const std::vector<uint8_t>& data, bool functional) {
    std::string line = "{\"t\":" + std::to_string(world_.now()) + ",\"node\":\"" + jstr(cfg_.name) + "\",\"dir\":\"" +
                       dir + "\",\"functional\":" + (functional ? "true" : "false") + ",\"data\":\"" +
                       hex(data.data(), data.size()) + "\"}";
    log.push_back(line);
    while (log.size() > kLogLimit) log.pop_front();
}

void UdsNode::send_flow_control() {
    // WAIT frames first (the sender must hold back), then clear-to-send.
    const unsigned waits = cfg_.wait;
    // seq ties the final clear-to-send to this reception: a new first frame or block bumps
    // tx_seq_, and a reception that ends clears rx_active_, either of which cancels it.
    const uint64_t seq = tx_seq_;
    std::weak_ptr<UdsNode> self = weak_from_this();
    // Frame 0x30|FS, block size and STmin, padded to the node's frame length (8 for classic).
    auto fc = [this](uint8_t fs) {
        send_frame(pad_frame({static_cast<uint8_t>(0x30 | fs), cfg_.bs, cfg_.stmin}, cfg_.fd ? cfg_.dl : 8,
                             cfg_.padding, cfg_.pad_byte));
    };
    if (waits == 0) {
        fc(0);
        return;
    }
    // WAIT frames go out wait_ms apart starting now; e.g. wait=2 and wait_ms=100 send WAIT at 0
    // and 100 ms and clear-to-send at 200 ms. Only the final frame checks seq.
    for (unsigned i = 0; i < waits; ++i)
        world_.schedule(world_.now() + static_cast<int64_t>(i) * cfg_.wait_ms * 1000, [self, fc] {
            if (self.lock()) fc(1);
        });
    world_.schedule(world_.now() + static_cast<int64_t>(waits) * cfg_.wait_ms * 1000, [self, fc, seq] {
        auto n = self.lock();
        if (n && n->rx_active_ && n->tx_seq_ == seq) fc(0);
    });
    // Runs the events already due, so the first WAIT leaves before this returns.
    world_.run_due();
}

void UdsNode::on_frame(const BusFrame& f) {
    const ZM_DataTypeDef& rec = f.record;
    // Only CAN records are considered: a matching request identifier with matching IDE, or a
    // standard identifier equal to a non-zero functional id.
    if ((rec.type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN) return;
    const ZM_CanMessageTypeDef& m = rec.payload.can;
    const bool ext = m.ctrl.value & ZM_CAN_CTRL_IDE;
    const uint32_t id = ZM_CanIdDecode(m.id.value, ext);
    const bool physical = id == cfg_.request_id && ext == (cfg_.request_id > 0x7FF);
    const bool functional = cfg_.functional_id != 0 && !ext && id == cfg_.functional_id;
    if (!physical && !functional) return;
    // The frame length comes from the DLC; empty and remote frames are ignored.
    const unsigned n = ZM_DLC_LENGTHS[m.ctrl.value & 0xF];
    if (n == 0 || (m.ctrl.value & ZM_CAN_CTRL_RTR)) return;
    const uint8_t* d = m.payload;
    const uint8_t type = d[0] >> 4;
    // Single frame: the low nibble is the length, and 0 in a frame longer than 8 bytes means the
    // length follows in byte 1.
    if (type == 0) {
        unsigned len = d[0] & 0x0F, off = 1;
        if (len == 0 && n > 8) {
            len = d[1];
            off = 2;
        }
        // A zero length, or one beyond the frame, drops the frame. A valid single frame ends any
        // reception in progress.
        if (len == 0 || len + off > n) return;
        rx_active_ = false;
        on_request(std::vector<uint8_t>(d + off, d + off + len), functional);
    } else if (type == 1 && physical) {
        // A first frame shorter than 8 bytes is ignored.
        if (n < 8) return;
        size_t len = (static_cast<size_t>(d[0] & 0x0F) << 8) | d[1];
        unsigned off = 2;
        // A 12-bit length of 0 means a 32-bit length follows in bytes 2..5.
        if (len == 0) {
            len = (static_cast<size_t>(d[2]) << 24) | (d[3] << 16) | (d[4] << 8) | d[5];
            off = 6;
        }
        if (len > kMaxRequest) {
            // Overflow flow control (FS 2) with block size and STmin 0; the request is not
            // reassembled.
            send_frame(pad_frame({0x32, 0, 0}, cfg_.fd ? cfg_.dl : 8, cfg_.padding, cfg_.pad_byte));
            return;
        }
        rx_active_ = true;
        // Keeps the first frame's data, at most len bytes.
        rx_.assign(d + off, d + std::min<size_t>(n, off + len));
        rx_expected_ = len;
        rx_sn_ = 1;
        rx_block_ = 0;
        // A new reception cancels any clear-to-send still pending from an earlier one.
        ++tx_seq_;
        send_flow_control();
    } else if (type == 2 && physical) {
        // A consecutive frame that is out of sequence, or arrives with no reception open, silently
        // abandons the reception.
        if (!rx_active_ || (d[0] & 0x0F) != rx_sn_) {
            rx_active_ = false;
            return;
        }
        rx_sn_ = static_cast<uint8_t>((rx_sn_ + 1) & 0x0F);
        // Only the missing bytes are taken, so padding in the last frame is dropped.
        size_t take = std::min<size_t>(n - 1, rx_expected_ - rx_.size());
        rx_.insert(rx_.end(), d + 1, d + 1 + take);
        if (rx_.size() >= rx_expected_) {
            rx_active_ = false;
            on_request(rx_, false);
        } else if (cfg_.bs != 0 && ++rx_block_ == cfg_.bs) {
            rx_block_ = 0;
            ++tx_seq_;
            send_flow_control();
        }
    } else if (type == 3 && physical && tx_wait_fc_) {
        const uint8_t fs = d[0] & 0x0F;
        if (fs == 0) {
            tx_wait_fc_ = false;
            // Clear-to-send takes the tester's block size and STmin, defaulting to 0 when the
            // frame is too short, and sends the next block.
            tx_bs_ = n > 1 ? d[1] : 0;
            tx_stmin_ = n > 2 ? d[2] : 0;
            send_block();
        } else if (fs == 1) {
            arm_fc_timer();   // WAIT: the timer starts again
        } else {
            tx_wait_fc_ = false;   // overflow or invalid: abort
            tx_frames_.clear();
        }
    }
}

// Sends consecutive frames from tx_next_ up to the block size or the last frame. A changed gen_
// ends the chain once a newer request arrives.
void UdsNode::send_block() {
    if (tx_next_ >= tx_frames_.size()) return;
    const uint64_t gen = gen_;
    unsigned sent_in_block = 0;
    // STmin 0..0x7F is in milliseconds and 0xF1..0xF9 in hundreds of microseconds (0xF3 gives 300
    // us); any other value counts as 127 ms.
    std::weak_ptr<UdsNode> self = weak_from_this();
    // Each frame goes out when the previous one has left the bus plus STmin.
    int64_t gap_us = tx_stmin_ <= 0x7F ? tx_stmin_ * 1000 : (tx_stmin_ >= 0xF1 && tx_stmin_ <= 0xF9 ? (tx_stmin_ - 0xF0) * 100 : 127000);
    // The step holds itself only weakly: the frame in flight keeps it alive,
    // so a finished or abandoned block frees it (and the node it points to).
    auto step = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weak_step = step;
    *step = [self, gen, gap_us, weak_step, sent_in_block]() mutable {
        auto me = self.lock();
        if (!me || me->gen_ != gen || me->tx_next_ >= me->tx_frames_.size()) return;
        std::vector<uint8_t> f = me->tx_frames_[me->tx_next_++];
        ++sent_in_block;
        // sent_in_block lives in the mutable lambda and counts this block's frames; tx_bs_ 0 means
        // no block limit.
        const bool block_done = me->tx_bs_ != 0 && sent_in_block >= me->tx_bs_;
        const bool last = me->tx_next_ >= me->tx_frames_.size();
        // The last frame of a block or message is sent without a continuation. At a block end the
        // node then waits for flow control under the N_Bs timer.
        if (last || block_done) {
            me->send_frame(f);
            if (!last) {
                me->tx_wait_fc_ = true;
                me->arm_fc_timer();
            }
            return;
        }
        // The continuation holds the step strongly, so the step lives until this frame's
        // transmission completes; with a gap of 0, the next frame is sent straight from the
        // completion.
        auto again = weak_step.lock();
        if (!again) return;
        me->send_frame(f, [me_w = self, again, gap_us] {
            auto m2 = me_w.lock();
            if (!m2) return;
            if (gap_us == 0) (*again)();
            else m2->world_.schedule(m2->world_.now() + gap_us, [again] { (*again)(); });
        });
    };
    (*step)();
}

// Answers to a superseded request, and empty answers, are dropped. A single frame is sent at once.
// A multi-frame answer keeps its frames, sends the first frame, and starts the flow control timer
// once that frame has left the bus.
void UdsNode::answer(const std::vector<uint8_t>& msg, uint64_t gen) {
    if (gen != gen_ || msg.empty()) return;
    add_log("tx", msg, false);
    ++responses;
    auto frames = segment(msg, cfg_.dl, cfg_.padding, cfg_.pad_byte, cfg_.fd);
    if (frames.size() == 1) {
        send_frame(frames[0]);
        return;
    }
    tx_frames_ = std::move(frames);
    tx_next_ = 1;
    tx_wait_fc_ = true;
    std::weak_ptr<UdsNode> self = weak_from_this();
    send_frame(tx_frames_[0], [self] {
        if (auto me = self.lock()) me->arm_fc_timer();
    });
}

// Each call moves the deadline. A timer from an earlier arm finds now below the new deadline and
// does nothing, so only the latest arm can abort the transfer.
void UdsNode::arm_fc_timer() {
    fc_deadline_ = world_.now() + kFlowControlWaitUs;
    const uint64_t gen = gen_;
    std::weak_ptr<UdsNode> self = weak_from_this();
    world_.schedule(fc_deadline_, [self, gen] {
        auto me = self.lock();
        // N_Bs: no flow control in time ends the transfer.
        if (me && me->gen_ == gen && me->tx_wait_fc_ && me->world_.now() >= me->fc_deadline_) {
            me->tx_wait_fc_ = false;
            me->tx_frames_.clear();
        }
    });
}

// Returns the built-in response to req, or an empty vector when a positive response is suppressed;
// req[0] exists because reception never passes an empty request.
std::vector<uint8_t> UdsNode::builtin_answer(const std::vector<uint8_t>& req, bool functional) {
    (void)functional;
    const uint8_t sid = req[0];
    auto nrc = [&](uint8_t code) { return std::vector<uint8_t>{0x7F, sid, code}; };
    // Suppression applies only to positive answers; the NRCs below are still returned.
    const bool suppress = suppressible(sid) && req.size() >= 2 && (req[1] & 0x80);
    std::vector<uint8_t> pos{static_cast<uint8_t>(sid + 0x40)};
    switch (sid) {
    case 0x10:
        if (req.size() != 2) return nrc(0x13);
        if (suppress) return {};
        // Echoes the sub-function without the suppress bit, then four fixed bytes.
        pos.insert(pos.end(), {static_cast<uint8_t>(req[1] & 0x7F), 0x00, 0x32, 0x01, 0xF4});
        return pos;
    case 0x11:
        if (req.size() != 2) return nrc(0x13);
        // A reset locks every level and drops a download in progress.
        unlocked_ = 0;
        seed_level_ = 0;
        seed_.clear();
        dl_active_ = false;
        if (suppress) return {};
        pos.push_back(req[1] & 0x7F);
        return pos;
    case 0x3E:
        if (req.size() != 2) return nrc(0x13);
        // Counted before the sub-function check, so an invalid TesterPresent still counts.
        ++tester_present;
        if ((req[1] & 0x7F) != 0) return nrc(0x12);
        if (suppress) return {};
        pos.push_back(0x00);
        return pos;
    case 0x27: {
        std::vector<uint8_t> a = security_answer(req);
        // Only a positive security answer is suppressed.
        if (suppress && !a.empty() && a[0] != 0x7F) return {};
        return a;
    }
    case 0x34:
    case 0x36:
    case 0x37:
        return download_answer(req);
    case 0x22: {
        // Takes one or more 2-byte DIDs, and the first unknown DID fails the whole request with
        // NRC 0x31. DIDs set on the node take precedence over 0xF190 (vin) and 0xF18C (name).
        if (req.size() < 3 || (req.size() - 1) % 2) return nrc(0x13);
        for (size_t i = 1; i + 1 < req.size(); i += 2) {
            uint16_t did = static_cast<uint16_t>(req[i] << 8 | req[i + 1]);
            std::vector<uint8_t> value;
            auto it = dids.find(did);
            if (it != dids.end()) value = it->second;
            else if (did == 0xF190) value.assign(cfg_.vin.begin(), cfg_.vin.end());
            else if (did == 0xF18C) value.assign(cfg_.name.begin(), cfg_.name.end());
            else return nrc(0x31);
            pos.push_back(req[i]);
            pos.push_back(req[i + 1]);
            pos.insert(pos.end(), value.begin(), value.end());
        }
        if (pos.size() > kMaxMessage) return nrc(0x14);
        return pos;
    }
    case 0x14: {
        if (req.size() != 4) return nrc(0x13);
        // 0xFFFFFF clears all DTCs. Any other group removes only the DTC with exactly that code,
        // and an unknown code still gets a positive answer.
        uint32_t group = static_cast<uint32_t>(req[1] << 16 | req[2] << 8 | req[3]);
        if (group == 0xFFFFFF) dtcs.clear();
        else dtcs.erase(std::remove_if(dtcs.begin(), dtcs.end(), [&](const UdsDtc& d) { return d.code == group; }),
                        dtcs.end());
        return pos;
    }
    case 0x19: {
        if (req.size() < 2) return nrc(0x13);
        // The sub-function is echoed without the suppress bit.
        const uint8_t sub = req[1] & 0x7F;
        if (suppress) return {};
        pos.push_back(sub);
        auto find = [&](uint32_t code) -> const UdsDtc* {
            for (const UdsDtc& d : dtcs)
                if (d.code == code) return &d;
            return nullptr;
        };
        switch (sub) {
        case 0x01:
        case 0x02: {
            if (req.size() != 3) return nrc(0x13);
            // 0x01 answers the availability mask, format byte 0x01 and a 16-bit count of DTCs
            // whose status matches mask; 0x02 lists each matching code with its status ANDed with
            // avail_mask.
            uint8_t mask = req[2];
            pos.push_back(avail_mask);
            if (sub == 0x01) {
                unsigned count = 0;
                for (const UdsDtc& d : dtcs)
                    if (d.status & mask) ++count;
                pos.insert(pos.end(), {0x01, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
                return pos;
            }
            for (const UdsDtc& d : dtcs)
                if (d.status & mask) {
                    put24(pos, d.code);
                    pos.push_back(d.status & avail_mask);
                }
            return pos;
        }
        // Lists each DTC that has snapshot data, with record number 1.
        case 0x03:
            if (req.size() != 2) return nrc(0x13);
            for (const UdsDtc& d : dtcs)
                if (!d.snapshot.empty()) {
                    put24(pos, d.code);
                    pos.push_back(0x01);
                }
            return pos;
        case 0x04:
        case 0x06: {
            // The request carries a 24-bit code and a record number, and only 0x01 and 0xFF are
            // accepted. The single stored record is returned as record 1, or no record when its
            // data is empty.
            if (req.size() != 6) return nrc(0x13);
            const UdsDtc* d = find(static_cast<uint32_t>(req[2] << 16 | req[3] << 8 | req[4]));
            if (d == nullptr) return nrc(0x31);
            const std::vector<uint8_t>& data = sub == 0x04 ? d->snapshot : d->extended;
            if (req[5] != 0xFF && req[5] != 0x01) return nrc(0x31);
            put24(pos, d->code);
            pos.push_back(d->status);
            if (!data.empty()) {
                pos.push_back(0x01);
                pos.insert(pos.end(), data.begin(), data.end());
            }
            return pos;
        }
        // Lists every DTC with its unmasked status.
        case 0x0A:
            pos.push_back(avail_mask);
            for (const UdsDtc& d : dtcs) {
                put24(pos, d.code);
                pos.push_back(d.status);
            }
            return pos;
        // These sub-functions answer only the availability mask, with no records.
        case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x14: case 0x15:
            pos.push_back(avail_mask);
            return pos;
        default:
            return nrc(0x12);
        }
    }
    default:
        return nrc(0x11);
    }
}

// Each request bumps gen_ and abandons any answer still being sent. The first script whose match
// is a prefix of req is picked, and a script with skips left uses one and lets later scripts be
// tried.
void UdsNode::on_request(const std::vector<uint8_t>& req, bool functional) {
    ++requests;
    ++gen_;
    tx_wait_fc_ = false;
    tx_frames_.clear();
    add_log("rx", req, functional);
    const uint64_t gen = gen_;
    const uint8_t sid = req[0];
    UdsScript* script = nullptr;
    // A script with times 0 is spent. Only positive counts go down, so other values keep matching.
    for (UdsScript& s : scripts)
        if (s.times != 0 && req.size() >= s.match.size() && std::equal(s.match.begin(), s.match.end(), req.begin())) {
            if (s.skip > 0) {
                --s.skip;
                continue;
            }
            script = &s;
            break;
        }
    const bool suppress = suppressible(sid) && req.size() >= 2 && (req[1] & 0x80);
    std::vector<uint8_t> final_answer;
    unsigned delay_ms = 0, pending = 0, gap_ms = 0;
    if (script != nullptr) {
        if (script->times > 0) --script->times;
        delay_ms = script->delay_ms;
        pending = script->pending;
        gap_ms = script->gap_ms;
        switch (script->final) {
        case UdsScript::kBuiltin: final_answer = builtin_answer(req, functional); break;
        case UdsScript::kAnswer:
            final_answer = script->answer;
            // A scripted positive answer obeys the suppress bit unless force is set.
            if (suppress && !script->force && !final_answer.empty() && final_answer[0] != 0x7F) final_answer.clear();
            break;
        case UdsScript::kNrc: final_answer = {0x7F, sid, script->nrc}; break;
        case UdsScript::kSilent: break;
        }
        // A scripted RequestDownload answer (an odd block-length field, say)
        // still opens the download, so the transfer after it can be checked.
        if (sid == 0x34 && script->final != UdsScript::kBuiltin) (void)download_answer(req);
        if (sid == 0x3E && script->final != UdsScript::kBuiltin) ++tester_present;
    } else {
        final_answer = builtin_answer(req, functional);
    }
    std::weak_ptr<UdsNode> self = weak_from_this();
    int64_t at = world_.now() + static_cast<int64_t>(delay_ms) * 1000;
    // Pending answers (NRC 0x78) go out gap_ms apart from the delay on, and the final answer after
    // the last gap. For example, delay=100 pending=2 gap=50 sends them at 100 and 150 ms and the
    // final answer at 200 ms.
    for (unsigned i = 0; i < pending; ++i) {
        std::vector<uint8_t> p{0x7F, sid, 0x78};
        world_.schedule(at, [self, p, gen] {
            if (auto me = self.lock()) me->answer(p, gen);
        });
        at += static_cast<int64_t>(gap_ms) * 1000;
    }
    // An empty final answer (silent or suppressed) sends nothing, while the pending answers still
    // go out.
    if (!final_answer.empty())
        world_.schedule(at, [self, final_answer, gen] {
            if (auto me = self.lock()) me->answer(final_answer, gen);
        });
    // Runs the events already due, so a zero-delay answer leaves before on_request returns.
    world_.run_due();
}

// key[i] = (seed[i] ^ 0x5A) + (level | 1) + 7*i, kept in 8 bits. For seed byte 0x10 at level 1,
// this gives 0x4B at i = 0 and 0x52 at i = 1. Outside the anonymous namespace, so other code can
// compute the expected key.
std::vector<uint8_t> uds_test_key(const std::vector<uint8_t>& seed, uint8_t level) {
    std::vector<uint8_t> key(seed.size());
    for (size_t i = 0; i < seed.size(); ++i)
        key[i] = static_cast<uint8_t>((seed[i] ^ 0x5A) + (level | 1) + 7 * i);
    return key;
}

std::vector<uint8_t> UdsNode::security_answer(const std::vector<uint8_t>& req) {
    auto nrc = [](uint8_t code) { return std::vector<uint8_t>{0x7F, 0x27, code}; };
    if (req.size() < 2) return nrc(0x13);
    // Odd sub-functions request a seed for that level, and even ones send the key for level sub-1;
    // 0 and 0x7F are refused.
    const uint8_t sub = req[1] & 0x7F;
    if (sub == 0 || sub == 0x7F) return nrc(0x12);
    const bool seed_request = (sub & 1) != 0;
    const uint8_t level = seed_request ? sub : static_cast<uint8_t>(sub - 1);
    // An empty levels list allows every level.
    if (!cfg_.levels.empty() && std::find(cfg_.levels.begin(), cfg_.levels.end(), level) == cfg_.levels.end())
        return nrc(0x12);
    if (world_.now() < locked_until_) return nrc(0x37);   // requiredTimeDelayNotExpired
    if (seed_request) {
        seed_level_ = level;
        seed_.assign(cfg_.seed_len, 0);
        // An unlocked level answers a zero seed; otherwise a fresh one.
        if (unlocked_ != level) {
            bool any = false;
            for (auto& b : seed_) {
                // A 64-bit linear congruential step whose top byte becomes the seed byte. An
                // all-zero result is bumped, so a locked level never gets the zero seed.
                seed_state_ = seed_state_ * 6364136223846793005ull + 1442695040888963407ull;
                b = static_cast<uint8_t>(seed_state_ >> 56);
                any = any || b != 0;
            }
            if (!any) seed_[0] = 0x01;
        }
        std::vector<uint8_t> pos{0x67, sub};
        pos.insert(pos.end(), seed_.begin(), seed_.end());
        return pos;
    }
    if (seed_level_ != level || seed_.empty()) return nrc(0x24);   // no seed asked for this level
    const std::vector<uint8_t> key(req.begin() + 2, req.end());
    const bool zero_seed = std::all_of(seed_.begin(), seed_.end(), [](uint8_t b) { return b == 0; });
    const bool good = key == uds_test_key(seed_, level);
    // The seed is single-use and is cleared whether the key is right or wrong.
    seed_level_ = 0;
    seed_.clear();
    // With a zero seed (level already unlocked) any key is accepted, and the counters stay
    // unchanged.
    if (zero_seed) return {0x67, sub};
    if (good) {
        unlocked_ = level;
        failed_keys_ = 0;
        return {0x67, sub};
    }
    // After attempts wrong keys the counter resets, and every level gets 0x37 until lockout_ms has
    // passed.
    if (++failed_keys_ >= cfg_.attempts) {
        failed_keys_ = 0;
        locked_until_ = world_.now() + static_cast<int64_t>(cfg_.lockout_ms) * 1000;
        return nrc(0x36);   // exceededNumberOfAttempts
    }
    return nrc(0x35);       // invalidKey
}

std::vector<uint8_t> UdsNode::download_answer(const std::vector<uint8_t>& req) {
    const uint8_t sid = req[0];
    auto nrc = [sid](uint8_t code) { return std::vector<uint8_t>{0x7F, sid, code}; };
    if (sid == 0x34) {
        // RequestDownload needs the configured level to be unlocked, when a level is set.
        if (cfg_.download_level != 0 && unlocked_ != cfg_.download_level) return nrc(0x33);
        if (req.size() < 3) return nrc(0x13);
        // The format byte holds the size length in its high nibble and the address length in its
        // low nibble, each 1..4; e.g. 0x44 takes 4 address and 4 size bytes, 11 bytes in all.
        const unsigned addr_bytes = req[2] & 0x0F, size_bytes = req[2] >> 4;
        if (addr_bytes < 1 || addr_bytes > 4 || size_bytes < 1 || size_bytes > 4) return nrc(0x31);
        if (req.size() != 3 + addr_bytes + size_bytes) return nrc(0x13);
        // Only one download runs at a time; a second request gets 0x22.
        if (dl_active_) return nrc(0x22);
        uint64_t addr = 0, size = 0;
        for (unsigned i = 0; i < addr_bytes; ++i) addr = addr << 8 | req[3 + i];
        for (unsigned i = 0; i < size_bytes; ++i) size = size << 8 | req[3 + addr_bytes + i];
        if (size == 0) return nrc(0x31);
        if (size > (64u << 20)) return nrc(0x70);   // more than the sink keeps
        dl_active_ = true;
        dl_ = UdsImageSegment{};
        dl_.address = addr;
        dl_.data.reserve(static_cast<size_t>(size));
        dl_size_ = size;
        dl_next_ = 1;
        dl_last_ = -1;
        // Answers the length format byte maxblock_len << 4, then maxblock big-endian in
        // maxblock_len bytes; e.g. 4095 with length 2 gives 0x20 0x0F 0xFF.
        std::vector<uint8_t> pos{0x74, static_cast<uint8_t>(cfg_.maxblock_len << 4)};
        for (unsigned i = cfg_.maxblock_len; i-- > 0;) pos.push_back(static_cast<uint8_t>(cfg_.maxblock >> (8 * i)));
        return pos;
    }
    if (!dl_active_) return nrc(0x24);
    if (sid == 0x36) {
        if (req.size() < 2) return nrc(0x13);
        const uint8_t counter = req[1];
        // A block that repeats the last counter is acknowledged again without being stored.
        // Counters start at 1 and wrap from 255 to 0.
        if (counter == dl_last_) return {0x76, counter};   // a repeated block is acknowledged, not stored twice
        if (counter != dl_next_) return nrc(0x73);          // wrongBlockSequenceCounter
        // maxblock limits the whole request, SID and counter included.
        if (req.size() > cfg_.maxblock) return nrc(0x13);
        // Data beyond the announced size gets 0x71 and is not stored.
        if (dl_.data.size() + (req.size() - 2) > dl_size_) return nrc(0x71);
        dl_.data.insert(dl_.data.end(), req.begin() + 2, req.end());
        ++dl_.blocks;
        dl_last_ = counter;
        dl_next_ = static_cast<uint8_t>(counter + 1);
        return {0x76, counter};
    }
    // 0x37: the announced length must have arrived.
    if (dl_.data.size() != dl_size_) return nrc(0x24);
    // The finished segment moves into image, and dl_ is reset for the next download.
    dl_active_ = false;
    image.push_back(std::move(dl_));
    dl_ = UdsImageSegment{};
    return {0x77};
}

// ids is formatted separately and spliced into the JSON; name and bus are escaped with jstr.
std::string UdsNode::status_json() const {
    char ids[160];
    std::snprintf(ids, sizeof ids,
                  "\"request_id\":\"0x%X\",\"response_id\":\"0x%X\",\"functional_id\":\"0x%X\",\"fd\":%s,\"dl\":%u,"
                  "\"padding\":%s,\"pad\":\"0x%02X\",\"bs\":%u,\"stmin\":%u,\"wait\":%u",
                  cfg_.request_id, cfg_.response_id, cfg_.functional_id, cfg_.fd ? "true" : "false", cfg_.dl,
                  cfg_.padding ? "true" : "false", cfg_.pad_byte, cfg_.bs, cfg_.stmin, cfg_.wait);
    return "{\"name\":\"" + jstr(cfg_.name) + "\",\"bus\":\"" + jstr(cfg_.bus) + "\"," + ids +
           ",\"requests\":" + std::to_string(requests) + ",\"responses\":" + std::to_string(responses) +
           ",\"tester_present\":" + std::to_string(tester_present) + ",\"dtcs\":" + std::to_string(dtcs.size()) +
           ",\"scripts\":" + std::to_string(scripts.size()) + ",\"unlocked\":" + std::to_string(unlocked_) +
           ",\"download_active\":" + (dl_active_ ? "true" : "false") + ",\"image_segments\":" +
           std::to_string(image.size()) + "}";
}

// Creates the world's UdsNodes on first use; the world's pointer is cast back to UdsNodes.
UdsNodes& uds_nodes(World& world) {
    if (!world.uds_nodes) world.uds_nodes = std::make_shared<UdsNodes>();
    return *static_cast<UdsNodes*>(world.uds_nodes.get());
}

// A new node with an existing name replaces the old one, and the old node leaves the bus before
// its slot is overwritten.
UdsNode& add_uds_node(World& world, const UdsNodeConfig& cfg) {
    auto node = std::make_shared<UdsNode>(world, cfg);
    node->start();
    auto& slot = uds_nodes(world).nodes[cfg.name];
    if (slot) slot->leave_bus();
    slot = node;
    return *node;
}

// Applies one option word to c, or returns false with error set. Bare words set flags, and
// key=value words set fields.
bool uds_node_option(const std::string& w, UdsNodeConfig& c, std::string& error) {
    auto value = [&](const char* key, std::string& out) {
        size_t k = std::strlen(key);
        if (w.compare(0, k, key) == 0 && w.size() > k && w[k] == '=') {
            out = w.substr(k + 1);
            return true;
        }
        return false;
    };
    std::string v;
    long long x = 0;
    auto want = [&](long long lo, long long hi) {
        if (!parse_num(v, lo, hi, x)) {
            error = "bad value in \"" + w + "\"";
            return false;
        }
        return true;
    };
    if (w == "fd") c.fd = true;
    else if (w == "classic") c.fd = c.brs = false;
    else if (w == "brs") c.fd = c.brs = true;
    else if (w == "nopad") c.padding = false;
    else if (value("pad", v)) {
        if (v == "off") c.padding = false;
        else {
            // pad= takes a number (decimal or 0x hex) or up to two bare hex digits, so pad=10 is
            // decimal 10 and pad=AA is 0xAA. The error from the first try is cleared when the
            // second succeeds.
            if (!want(0, 255) && !(v.size() <= 2 && parse_num("0x" + v, 0, 255, x))) return false;
            error.clear();
            c.padding = true;
            c.pad_byte = static_cast<uint8_t>(x);
        }
    } else if (value("dl", v)) {
        // dl must be one of the FD sizes, because the range check alone would allow 9.
        if (!want(8, 64) || std::find(std::begin(kFdSizes), std::end(kFdSizes), x) == std::end(kFdSizes)) {
            error = "dl is one of 8, 12, 16, 20, 24, 32, 48, 64";
            return false;
        }
        c.dl = static_cast<unsigned>(x);
    } else if (value("bs", v)) {
        if (!want(0, 255)) return false;
        c.bs = static_cast<uint8_t>(x);
    } else if (value("stmin", v)) {
        if (!want(0, 255)) return false;
        c.stmin = static_cast<uint8_t>(x);
    } else if (value("wait", v)) {
        if (!want(0, 1000)) return false;
        c.wait = static_cast<unsigned>(x);
    } else if (value("wait_ms", v)) {
        if (!want(0, 60000)) return false;
        c.wait_ms = static_cast<unsigned>(x);
    } else if (value("nbitrate", v)) {
        if (!want(1, 1000)) return false;
        c.nbitrate = static_cast<unsigned>(x);
    } else if (value("dbitrate", v)) {
        if (!want(1, 10000)) return false;
        c.dbitrate = static_cast<unsigned>(x);
    } else if (value("functional", v)) {
        if (v == "off") c.functional_id = 0;
        else {
            if (!want(0, 0x7FF)) return false;
            c.functional_id = static_cast<uint32_t>(x);
        }
    } else if (value("vin", v)) {
        c.vin = v;
    } else if (value("seed_len", v)) {
        if (!want(1, 64)) return false;
        c.seed_len = static_cast<unsigned>(x);
    } else if (value("levels", v)) {
        c.levels.clear();
        if (v != "any") {
            std::stringstream list(v);
            std::string item;
            while (std::getline(list, item, ',')) {
                // levels takes a comma list of odd seed levels; "any" leaves the list empty, which
                // allows every level.
                if (!parse_num(item, 1, 0x7D, x) || (x & 1) == 0) {
                    error = "levels lists odd seed levels 0x01..0x7D, or any";
                    return false;
                }
                c.levels.push_back(static_cast<uint8_t>(x));
            }
        }
    } else if (value("attempts", v)) {
        if (!want(1, 255)) return false;
        c.attempts = static_cast<unsigned>(x);
    } else if (value("lockout_ms", v)) {
        if (!want(0, 600000)) return false;
        c.lockout_ms = static_cast<unsigned>(x);
    } else if (value("download_level", v)) {
        if (v == "off") c.download_level = 0;
        else {
            if (!want(1, 0x7D) || (x & 1) == 0) {
                error = "download_level is an odd seed level 0x01..0x7D, or off";
                return false;
            }
            c.download_level = static_cast<uint8_t>(x);
        }
    } else if (value("maxblock", v) || value("maxblock_len", v)) {
        // "maxblock_len=..." fails value("maxblock") because its next character is '_', so the
        // prefix check tells the two options apart.
        const bool len = w.compare(0, 12, "maxblock_len") == 0;
        if (!want(len ? 1 : 0, len ? 4 : 0xFFFFFFFFll)) return false;
        // Both options are checked on a copy, so a maxblock that no longer fits maxblock_len bytes
        // (e.g. maxblock=300 with maxblock_len=1) leaves c unchanged.
        UdsNodeConfig t = c;
        (len ? t.maxblock_len : t.maxblock) = static_cast<uint32_t>(x);
        if (t.maxblock_len < 4 && t.maxblock >= (1ull << (8 * t.maxblock_len))) {
            error = "maxblock does not fit maxblock_len bytes";
            return false;
        }
        c = t;
    } else {
        error = "unknown node option \"" + w + "\"";
        return false;
    }
    return true;
}

// Runs one uds command and returns its output as text; errors throw runtime_error with a message.
std::string uds_control(World& world, const std::vector<std::string>& w) {
    // w[0] is the verb after "uds"
    std::ostringstream out;
    if (w.empty()) fail("usage: uds add|remove|list|set|script|script-clear|dtc|did|log|log-clear|status|image|image-clear|segment ...");
    auto need = [&](size_t n, const char* usage) {
        if (w.size() < n) fail(std::string("usage: uds ") + usage);
    };
    auto& nodes = uds_nodes(world).nodes;
    auto find = [&](const std::string& name) -> UdsNode& {
        auto it = nodes.find(name);
        if (it == nodes.end()) fail("no UDS node \"" + name + "\"");
        return *it->second;
    };
    const std::string& verb = w[0];
    // add needs a name, a bus and both identifiers of up to 29 bits. Any bad option aborts before
    // the node is made.
    if (verb == "add") {
        need(5, "add NAME BUS REQID RESPID [OPTION...]");
        UdsNodeConfig c;
        c.name = w[1];
        c.bus = w[2];
        c.request_id = static_cast<uint32_t>(num(w[3], 0, 0x1FFFFFFF, "request identifier"));
        c.response_id = static_cast<uint32_t>(num(w[4], 0, 0x1FFFFFFF, "response identifier"));
        for (size_t i = 5; i < w.size(); ++i) {
            std::string err;
            if (!uds_node_option(w[i], c, err)) fail(err);
        }
        add_uds_node(world, c);
    } else if (verb == "remove") {
        need(2, "remove NAME|all");
        if (w[1] == "all") {
            // Every node leaves the bus before the map releases it.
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
    } else if (verb == "set") {
        need(3, "set NAME OPTION...");
        UdsNode& n = find(w[1]);
        // set edits a copy, so a bad option leaves the config unchanged.
        UdsNodeConfig c = n.config();
        for (size_t i = 2; i < w.size(); ++i) {
            std::string err;
            if (!uds_node_option(w[i], c, err)) fail(err);
        }
        n.mutable_config() = c;
    } else if (verb == "script") {
        need(4, "script NAME REQHEX [delay=MS] [pending=N] [gap=MS] [times=N] [skip=N] [force] answer=HEX|size=N|nrc=XX|silent|builtin");
        UdsNode& n = find(w[1]);
        UdsScript s;
        s.match = unhex(w[2], "request");
        // An empty match would be a prefix of every request, so it is refused.
        if (s.match.empty()) fail("a script needs at least the service byte");
        for (size_t i = 3; i < w.size(); ++i) {
            const std::string& a = w[i];
            auto val = [&](const char* key) -> const char* {
                size_t k = std::strlen(key);
                return a.compare(0, k, key) == 0 && a.size() > k && a[k] == '=' ? a.c_str() + k + 1 : nullptr;
            };
            // Later words override earlier ones, and the last of answer, size, nrc, silent or
            // builtin decides the final kind.
            if (const char* v = val("delay")) s.delay_ms = static_cast<unsigned>(num(v, 0, 600000, "delay"));
            else if (const char* v = val("pending")) s.pending = static_cast<unsigned>(num(v, 0, 1000, "pending count"));
            else if (const char* v = val("gap")) s.gap_ms = static_cast<unsigned>(num(v, 0, 600000, "gap"));
            else if (const char* v = val("times")) s.times = static_cast<int>(num(v, 1, 1000000, "times"));
            else if (const char* v = val("skip")) s.skip = static_cast<unsigned>(num(v, 0, 1000000, "skip count"));
            else if (a == "force") s.force = true;
            else if (a == "silent") s.final = UdsScript::kSilent;
            else if (a == "builtin") s.final = UdsScript::kBuiltin;
            else if (const char* v = val("nrc")) {
                s.final = UdsScript::kNrc;
                // nrc= is always read as hex, e.g. nrc=31 gives 0x31.
                s.nrc = static_cast<uint8_t>(num(std::string("0x") + v, 0, 255, "NRC"));
            } else if (const char* v = val("answer")) {
                s.final = UdsScript::kAnswer;
                s.answer = unhex(v, "answer");
                if (s.answer.empty() || s.answer.size() > kMaxMessage) fail("an answer holds 1 to 4095 bytes");
            } else if (const char* v = val("size")) {
                // SID + 0x40, the request's bytes after the SID, then a counting pattern.
                size_t size = static_cast<size_t>(num(v, 1, kMaxMessage, "answer size"));
                s.final = UdsScript::kAnswer;
                s.answer.assign(size, 0);
                s.answer[0] = static_cast<uint8_t>(s.match[0] + 0x40);
                // Example: match 22 F1 90 with size=6 gives 62 F1 90 and then k*7+3 for k 3..5,
                // which is 18 1F 26.
                for (size_t k = 1; k < size; ++k)
                    s.answer[k] = k < s.match.size() ? s.match[k] : static_cast<uint8_t>(k * 7 + 3);
            } else {
                fail("unknown script word \"" + a + "\"");
            }
        }
        // Scripts are tried in the order they were added.
        n.scripts.push_back(s);
    } else if (verb == "script-clear") {
        need(2, "script-clear NAME");
        find(w[1]).scripts.clear();
    } else if (verb == "dtc") {
        need(3, "dtc NAME add CODE STATUS [snapshot=HEX] [extended=HEX] | dtc NAME clear | dtc NAME list | dtc NAME avail MASK");
        UdsNode& n = find(w[1]);
        if (w[2] == "add") {
            need(5, "dtc NAME add CODE STATUS [snapshot=HEX] [extended=HEX]");
            UdsDtc d;
            d.code = static_cast<uint32_t>(num(w[3], 0, 0xFFFFFF, "DTC"));
            d.status = static_cast<uint8_t>(num(w[4], 0, 255, "status"));
            for (size_t i = 5; i < w.size(); ++i) {
                if (w[i].rfind("snapshot=", 0) == 0) d.snapshot = unhex(w[i].substr(9), "snapshot");
                else if (w[i].rfind("extended=", 0) == 0) d.extended = unhex(w[i].substr(9), "extended");
                else fail("unknown DTC word \"" + w[i] + "\"");
            }
            n.dtcs.push_back(d);
        } else if (w[2] == "clear") {
            n.dtcs.clear();
        } else if (w[2] == "avail") {
            need(4, "dtc NAME avail MASK");
            n.avail_mask = static_cast<uint8_t>(num(w[3], 0, 255, "mask"));
        } else if (w[2] == "list") {
            for (const UdsDtc& d : n.dtcs) {
                char b[64];
                std::snprintf(b, sizeof b, "{\"code\":\"0x%06X\",\"status\":\"0x%02X\"", d.code, d.status);
                out << b << ",\"snapshot\":\"" << hex(d.snapshot.data(), d.snapshot.size()) << "\",\"extended\":\""
                    << hex(d.extended.data(), d.extended.size()) << "\"}\n";
            }
        } else {
            fail("dtc takes add, clear, avail or list");
        }
    } else if (verb == "did") {
        need(4, "did NAME DID HEX");
        UdsNode& n = find(w[1]);
        // A DID set here overrides the values otherwise answered for F190 and F18C.
        n.dids[static_cast<uint16_t>(num(w[2], 0, 0xFFFF, "DID"))] = unhex(w[3], "value");
    } else if (verb == "log") {
        need(2, "log NAME");
        for (const std::string& line : find(w[1]).log) out << line << "\n";
    } else if (verb == "log-clear") {
        need(2, "log-clear NAME");
        find(w[1]).log.clear();
    } else if (verb == "image") {
        // Completed downloads: one JSON line per segment, in arrival order.
        need(2, "image NAME");
        for (const UdsImageSegment& seg : find(w[1]).image) {
            char head[96];
            std::snprintf(head, sizeof head, "{\"address\":\"0x%08llX\",\"size\":%zu,\"blocks\":%u,\"data\":\"",
                          static_cast<unsigned long long>(seg.address), seg.data.size(), seg.blocks);
            out << head << hex(seg.data.data(), seg.data.size()) << "\"}\n";
        }
    } else if (verb == "image-clear") {
        need(2, "image-clear NAME");
        find(w[1]).image.clear();
    } else if (verb == "segment") {
        // Frames the node would send for HEX (its segmentation, for checks).
        need(5, "segment DL classic|fd pad|nopad HEX [PADBYTE]");
        unsigned dl = static_cast<unsigned>(num(w[1], 1, 64, "frame length"));
        bool fd = w[2] == "fd";
        bool pad = w[3] == "pad";
        // DL is 1..64, "fd" selects FD frames (any other word is classic) and "pad" turns padding
        // on; the padding byte defaults to 0xCC.
        uint8_t pb = w.size() > 5 ? static_cast<uint8_t>(num(w[5], 0, 255, "padding byte")) : 0xCC;
        auto msg = unhex(w[4], "message");
        if (msg.empty() || msg.size() > kMaxMessage) fail("a message holds 1 to 4095 bytes");
        // Segmentation is static, so no node is needed.
        for (const auto& f : UdsNode::segment(msg, dl, pad, pb, fd)) out << hex(f.data(), f.size()) << "\n";
    } else {
        fail("unknown uds verb \"" + verb + "\"");
    }
    return out.str();
}

} // namespace zm::sim
