// The simulator's scripted UDS ECU node, driven in-process: a tester tap on
// its bus sends requests and flow controls, the world clock is moved by hand
// (bus timing on), and what the node put on the bus is reassembled here with
// a small receiver of the test's own. Nodes are set up through the control
// words `zmsim ctl uds ...` takes.
#include "sim/uds_node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zm::sim;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes H(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string X(const Bytes& b) { return hex(b.data(), b.size()); }

struct Seen {
    int64_t end;   // world time the frame completed
    uint32_t id;
    bool ext, fd, brs;
    Bytes data;    // every byte of the frame, padding included
};

// The tester: sends frames at its own bit rate, sees every other frame on the
// bus, reassembles the messages of one response identifier and answers their
// first frames (and every block) with the flow control it is told to.
class Tester {
public:
    Tester(World& w, std::string bus = "A", uint32_t rx = 0x7E8, uint32_t tx = 0x7E0)
        : w_(w), bus_(std::move(bus)), rx_(rx), tx_(tx) {
        tap_ = w_.add_tap(bus_, [this](const BusFrame& f) { seen(f); });
    }
    ~Tester() { w_.remove_tap(tap_); }
    int tap() const { return tap_; }

    bool auto_fc = true;
    uint8_t bs = 0, stmin = 0;
    unsigned rate = 500;
    std::vector<Seen> frames;      // the node's frames, in order
    std::vector<int64_t> our_ends; // end of each frame we sent
    std::vector<Bytes> messages;   // reassembled from rx_
    std::vector<std::string> errors;

    void send(uint32_t id, Bytes data, bool ext = false) {
        data.resize(8, 0x55);
        ZM_CanMessageTypeDef m{};
        m.id.value = ZM_CanIdEncode(id, ext);
        m.ctrl.value = 8u | (ext ? ZM_CAN_CTRL_IDE : 0u);
        std::memcpy(m.payload, data.data(), 8);
        w_.tap_transmit(bus_, m, tap_, rate, rate, [this](bool) { our_ends.push_back(w_.now()); });
    }
    // One request, single frame or segmented with the node's flow control.
    void request(const Bytes& req, uint32_t id = 0) {
        const uint32_t to = id ? id : tx_;
        if (req.size() <= 7) {
            Bytes f{static_cast<uint8_t>(req.size())};
            f.insert(f.end(), req.begin(), req.end());
            send(to, f);
            return;
        }
        out_ = req;
        out_pos_ = 6;
        out_sn_ = 1;
        Bytes ff{static_cast<uint8_t>(0x10 | (req.size() >> 8)), static_cast<uint8_t>(req.size())};
        ff.insert(ff.end(), req.begin(), req.begin() + 6);
        send(to, ff);
    }
    void fc(uint8_t status, uint8_t block = 0, uint8_t st = 0) { send(tx_, {static_cast<uint8_t>(0x30 | status), block, st}); }

    // Moves the clock through everything due within us.
    void run(int64_t us) {
        const int64_t end = w_.now() + us;
        for (int64_t t = w_.next_due(); t >= 0 && t <= end; t = w_.next_due()) w_.set_now(std::max(t, w_.now()));
        w_.set_now(end);
    }
    size_t cf_count() const {
        size_t n = 0;
        for (const Seen& s : frames) n += s.id == rx_ && (s.data[0] >> 4) == 2;
        return n;
    }
    std::vector<Seen> fcs_seen;    // the node's flow controls to our segmented request

private:
    void seen(const BusFrame& f) {
        const ZM_CanMessageTypeDef& m = f.record.payload.can;
        const bool ext = m.ctrl.value & ZM_CAN_CTRL_IDE;
        Seen s{w_.now(), ZM_CanIdDecode(m.id.value, ext), ext, (m.ctrl.value & ZM_CAN_CTRL_FDF) != 0,
               (m.ctrl.value & ZM_CAN_CTRL_BRS) != 0,
               Bytes(m.payload, m.payload + ZM_DLC_LENGTHS[m.ctrl.value & 0xF])};
        frames.push_back(s);
        if (s.id != rx_ || s.ext || s.data.empty()) return;
        const Bytes& d = s.data;
        switch (d[0] >> 4) {
        case 0: {
            unsigned len = d[0] & 0x0F, off = 1;
            if (len == 0) len = d[1], off = 2;
            messages.emplace_back(d.begin() + off, d.begin() + off + len);
            break;
        }
        case 1:
            want_ = (static_cast<size_t>(d[0] & 0x0F) << 8) | d[1];
            in_.assign(d.begin() + 2, d.end());
            sn_ = 1;
            block_ = 0;
            if (auto_fc) fc(0, bs, stmin);
            break;
        case 2:
            if ((d[0] & 0x0F) != sn_) errors.push_back("sequence " + std::to_string(d[0] & 0x0F));
            sn_ = (sn_ + 1) & 0x0F;
            in_.insert(in_.end(), d.begin() + 1, d.end());
            if (in_.size() >= want_) {
                in_.resize(want_);
                messages.push_back(in_);
                want_ = 0;
            } else if (bs && ++block_ == bs && auto_fc) {
                block_ = 0;
                fc(0, bs, stmin);
            }
            break;
        case 3:
            fcs_seen.push_back(s);
            if ((d[0] & 0x0F) == 0 && !out_.empty()) send_block(d[1], d[2]);
            break;
        }
    }
    // Our segmented request: the block the node allows, STmin in whole ms.
    void send_block(uint8_t block, uint8_t st) {
        for (unsigned k = 0; out_pos_ < out_.size() && (block == 0 || k < block); ++k) {
            Bytes cf{static_cast<uint8_t>(0x20 | out_sn_)};
            const size_t n = std::min<size_t>(7, out_.size() - out_pos_);
            cf.insert(cf.end(), out_.begin() + static_cast<long>(out_pos_), out_.begin() + static_cast<long>(out_pos_ + n));
            out_pos_ += n;
            out_sn_ = (out_sn_ + 1) & 0x0F;
            // STmin is honoured by scheduling each frame after the previous one's slot.
            w_.schedule(w_.now() + static_cast<int64_t>(k) * st * 1000, [this, cf] { send(tx_, cf); });
        }
        if (out_pos_ >= out_.size()) out_.clear();
    }

    World& w_;
    std::string bus_;
    uint32_t rx_, tx_;
    int tap_ = 0;
    Bytes in_, out_;
    size_t want_ = 0, out_pos_ = 0;
    uint8_t sn_ = 1, out_sn_ = 1;
    unsigned block_ = 0;
};

// A world with the default node "ecu" on bus A (0x7E0/0x7E8) and two DTCs.
struct Bench {
    World w{true};
    Bench() {
        ctl({"add", "ecu", "A", "0x7E0", "0x7E8"});
        ctl({"dtc", "ecu", "add", "0x001234", "0x09", "snapshot=0102", "extended=0304"});
        ctl({"dtc", "ecu", "add", "0x00C001", "0x24"});
    }
    std::string ctl(const std::vector<std::string>& words) { return uds_control(w, words); }
    // `set ecu` with these options (none: nothing to set).
    void set_ecu(const std::vector<std::string>& options) {
        std::vector<std::string> words{"set", "ecu"};
        words.insert(words.end(), options.begin(), options.end());
        if (!options.empty()) ctl(words);
    }
    UdsNode& node(const std::string& name = "ecu") { return *uds_nodes(w).nodes.at(name); }
    int64_t frame_us(size_t len, unsigned rate = 500) const {
        ZM_CanMessageTypeDef m{};
        m.ctrl.value = static_cast<uint32_t>(len);
        return w.can_frame_us(m, rate, rate);
    }
};

// ---- services ---------------------------------------------------------------------------------------

struct Exchange {
    const char* request;
    const char* answer;   // nullptr: no answer at all
};

// Each sequence runs against one fresh node, in order: later answers see
// what earlier requests did to the DTC store and the TesterPresent count.
struct ServiceCase {
    const char* name;
    std::vector<Exchange> steps;
    uint64_t tester_present;
};

const ServiceCase kServices[] = {
    {"session_control",
     {{"10 03", "50 03 00 32 01 F4"}, {"10 83", nullptr}, {"10", "7F 10 13"}, {"10 01 00", "7F 10 13"}}, 0},
    {"ecu_reset", {{"11 01", "51 01"}, {"11 81", nullptr}, {"11", "7F 11 13"}}, 0},
    {"tester_present", {{"3E 00", "7E 00"}, {"3E 80", nullptr}, {"3E 01", "7F 3E 12"}, {"3E", "7F 3E 13"}}, 3},
    {"read_data",
     {{"22 F1 90", "62 F1 90 5A 4D 53 49 4D 56 49 4E 30 30 30 30 30 30 30 30 31"},
      {"22 F1 8C", "62 F1 8C 65 63 75"},
      {"22 F1 8C F1 8C", "62 F1 8C 65 63 75 F1 8C 65 63 75"},
      {"22 12 34", "7F 22 31"},
      {"22 F1", "7F 22 13"}},
     0},
    {"read_dtc",
     {{"19 01 FF", "59 01 FF 01 00 02"},
      {"19 01 08", "59 01 FF 01 00 01"},
      {"19 02 08", "59 02 FF 00 12 34 09"},
      {"19 02 FF", "59 02 FF 00 12 34 09 00 C0 01 24"},
      {"19 0A", "59 0A FF 00 12 34 09 00 C0 01 24"},
      {"19 03", "59 03 00 12 34 01"},
      {"19 04 00 12 34 FF", "59 04 00 12 34 09 01 01 02"},
      {"19 06 00 12 34 01", "59 06 00 12 34 09 01 03 04"},
      {"19 06 00 C0 01 FF", "59 06 00 C0 01 24"},
      {"19 04 00 99 99 FF", "7F 19 31"},
      {"19 42", "7F 19 12"},
      {"19 82 08", nullptr},
      {"19", "7F 19 13"}},
     0},
    {"clear_dtc",
     {{"14 00 12 34", "54"},
      {"19 02 FF", "59 02 FF 00 C0 01 24"},
      {"14 FF FF FF", "54"},
      {"19 01 FF", "59 01 FF 01 00 00"},
      {"14 00", "7F 14 13"}},
     0},
    {"unsupported", {{"31 01 02 03", "7F 31 11"}, {"2E F1 90 00", "7F 2E 11"}}, 0},
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class Services : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(Services, AnswersInOrder) {
    Bench b;
    Tester t(b.w);
    for (const Exchange& e : GetParam().steps) {
        t.messages.clear();
        t.request(H(e.request));
        t.run(50000);
        if (e.answer == nullptr) EXPECT_TRUE(t.messages.empty()) << e.request << " answered " << X(t.messages[0]);
        else EXPECT_EQ(t.messages, std::vector<Bytes>{H(e.answer)}) << e.request;
    }
    EXPECT_TRUE(t.errors.empty());
    EXPECT_EQ(b.node().tester_present, GetParam().tester_present);
    // Every request is logged, answered or not.
    EXPECT_EQ(b.node().requests, GetParam().steps.size());
}

INSTANTIATE_TEST_SUITE_P(Node, Services, ::testing::ValuesIn(kServices),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- segmentation toward the tester ----------------------------------------------------------------

struct FlowCase {
    const char* name;
    uint8_t bs, stmin;
    int64_t gap_us;   // the separation the node must keep between frames of a block
};

const FlowCase kFlows[] = {
    {"bs0_back_to_back", 0, 0x00, 0},
    {"bs4", 4, 0x00, 0},
    {"bs3_stmin_5ms", 3, 0x05, 5000},
    {"bs1_stmin_300us", 1, 0xF3, 300},
    {"bs0_stmin_reserved_is_127ms", 0, 0x80, 127000},
    {"bs8_stmin_reserved_fa", 8, 0xFA, 127000},
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class Segmentation : public ::testing::TestWithParam<FlowCase> {};

TEST_P(Segmentation, FollowsTheTestersFlowControl) {
    const FlowCase& c = GetParam();
    Bench b;
    Bytes value(200);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 13 + 1);
    b.node().dids[0x0100] = value;
    Tester t(b.w);
    t.bs = c.bs;
    t.stmin = c.stmin;
    t.request(H("22 01 00"));
    t.run(10000000);

    Bytes want = H("62 01 00");
    want.insert(want.end(), value.begin(), value.end());
    ASSERT_EQ(t.messages, std::vector<Bytes>{want});
    EXPECT_TRUE(t.errors.empty()) << t.errors[0];
    ASSERT_EQ(t.cf_count(), 29u);   // 6 bytes in the first frame, 197 in sevens

    // Walk the bus: the node's frames and our flow controls in order.
    const int64_t cf_us = b.frame_us(8);
    int in_block = 0;
    int64_t prev_end = -1;
    size_t fc_index = 0;
    for (const Seen& s : t.frames) {
        ASSERT_EQ(s.id, 0x7E8u);
        ASSERT_EQ(s.data.size(), 8u);
        if ((s.data[0] >> 4) != 2) {
            prev_end = s.end;
            continue;
        }
        if (in_block == 0) {
            // A block starts the moment our flow control has left the bus.
            ASSERT_LT(fc_index + 1, t.our_ends.size());
            const int64_t fc_end = t.our_ends[++fc_index];   // [0] is the request
            EXPECT_EQ(s.end, std::max(fc_end, prev_end) + cf_us) << "block after flow control " << fc_index;
        } else {
            EXPECT_EQ(s.end, prev_end + c.gap_us + cf_us) << "consecutive frame gap";
        }
        prev_end = s.end;
        ++in_block;
        if (c.bs != 0 && in_block == c.bs) in_block = 0;
    }
    // One flow control for the first frame and one per full block that is not the last.
    const size_t blocks = c.bs == 0 ? 1 : (29 + c.bs - 1) / c.bs;
    EXPECT_EQ(t.our_ends.size(), 1 + blocks);
}

INSTANTIATE_TEST_SUITE_P(Node, Segmentation, ::testing::ValuesIn(kFlows),
                         [](const auto& info) { return std::string(info.param.name); });

// WAIT, overflow and a missing flow control, each after the first frame.
TEST(Node, FlowControlWaitOverflowAndTimeout) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, uint8_t>> fcs;   // (delay after the first frame in us, flow status)
        size_t cfs;
    };
    const Case cases[] = {
        {"clear", {{1000, 0}}, 2},
        {"two_waits_then_clear", {{1000, 1}, {800000, 1}, {1600000, 0}}, 2},
        {"overflow_aborts", {{1000, 2}, {5000, 0}}, 0},
        {"invalid_status_aborts", {{1000, 7}, {5000, 0}}, 0},
        {"late_clear_after_timeout", {{1100000, 0}}, 0},
        {"wait_restarts_the_timer", {{900000, 1}, {1800000, 0}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        Tester t(b.w);
        t.auto_fc = false;
        t.request(H("22 F1 90"));   // 20 bytes: first frame and two consecutive frames
        t.run(20000);
        ASSERT_EQ(t.frames.size(), 1u);
        const int64_t ff = t.frames[0].end;
        for (auto [at, fs] : c.fcs) {
            t.run(ff + at - b.w.now());
            t.fc(fs);
        }
        t.run(3000000);
        EXPECT_EQ(t.cf_count(), c.cfs);
    }
}

// ---- scripts -------------------------------------------------------------------------------------

TEST(Node, PendingScriptsAndTheirTiming) {
    struct Case {
        const char* name;
        std::vector<std::string> script;   // words after "script ecu"
        const char* request;
        std::vector<const char*> answers;   // in order, each a single frame here
        unsigned delay_ms, gap_ms;
    };
    const Case cases[] = {
        {"pending_then_answer", {"22F190", "delay=10", "pending=3", "gap=40", "answer=62F19001"}, "22 F1 90",
         {"7F 22 78", "7F 22 78", "7F 22 78", "62 F1 90 01"}, 10, 40},
        {"pending_then_silence", {"22F190", "pending=2", "gap=25", "silent"}, "22 F1 90", {"7F 22 78", "7F 22 78"}, 0, 25},
        {"pending_then_nrc", {"19", "pending=1", "gap=5", "nrc=22"}, "19 02 FF", {"7F 19 78", "7F 19 22"}, 0, 5},
        {"pending_then_builtin", {"3E", "pending=1", "gap=7", "builtin"}, "3E 00", {"7F 3E 78", "7E 00"}, 0, 7},
        {"delayed_answer", {"1001", "delay=300", "answer=5001"}, "10 01", {"50 01"}, 300, 0},
        {"silent", {"22F190", "silent"}, "22 F1 90", {}, 0, 0},
        {"suppressed_stays_suppressed", {"3E80", "answer=7E00"}, "3E 80", {}, 0, 0},
        {"force_answers_a_suppressed_request", {"3E80", "force", "answer=7E00"}, "3E 80", {"7E 00"}, 0, 0},
        {"prefix_match_only", {"22F191", "nrc=31"}, "22 F1 90", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        std::vector<std::string> words{"script", "ecu"};
        words.insert(words.end(), c.script.begin(), c.script.end());
        b.ctl(words);
        Tester t(b.w);
        t.request(H(c.request));
        t.run(5000000);
        if (std::string(c.name) == "prefix_match_only") {
            // The script does not apply: the built-in answer comes instead.
            ASSERT_EQ(t.messages.size(), 1u);
            EXPECT_EQ(t.messages[0][0], 0x62);
            continue;
        }
        std::vector<Bytes> want;
        for (const char* a : c.answers) want.push_back(H(a));
        ASSERT_EQ(t.messages, want);
        // Each answer starts delay + i * gap after the request ended.
        const int64_t req_end = t.our_ends.at(0), sf_us = b.frame_us(8);
        for (size_t i = 0; i < t.frames.size(); ++i)
            EXPECT_EQ(t.frames[i].end, req_end + (c.delay_ms + i * c.gap_ms) * 1000 + sf_us) << "answer " << i;
    }
}

TEST(Node, ScriptUsesAndSkips) {
    Bench b;
    b.ctl({"script", "ecu", "22F190", "nrc=22", "skip=1", "times=2"});
    Tester t(b.w);
    std::vector<Bytes> got;
    for (int i = 0; i < 5; ++i) {
        t.messages.clear();
        t.request(H("22 F1 90"));
        t.run(100000);
        ASSERT_EQ(t.messages.size(), 1u);
        got.push_back(Bytes(t.messages[0].begin(), t.messages[0].begin() + 3));
    }
    const Bytes pos = H("62 F1 90"), nrc = H("7F 22 22");
    EXPECT_EQ(got, (std::vector<Bytes>{pos, nrc, nrc, pos, pos}));
    // A script answer of 4,095 bytes arrives whole.
    b.ctl({"script-clear", "ecu"});
    b.ctl({"script", "ecu", "2201", "size=4095"});
    t.messages.clear();
    t.request(H("22 01 02"));
    t.run(10000000);
    ASSERT_EQ(t.messages.size(), 1u);
    const Bytes& big = t.messages[0];
    ASSERT_EQ(big.size(), 4095u);
    // The positive SID and the matched bytes, then the node's counting pattern.
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 2), H("62 01"));
    for (size_t k : {2u, 3u, 1000u, 4094u}) EXPECT_EQ(big[k], static_cast<uint8_t>(k * 7 + 3)) << k;
    EXPECT_TRUE(t.errors.empty());
}

// A new request drops the answer still pending for the previous one.
TEST(Node, NewRequestCancelsTheOldAnswer) {
    Bench b;
    b.ctl({"script", "ecu", "1003", "delay=100", "answer=5003"});
    Tester t(b.w);
    t.request(H("10 03"));
    t.run(20000);
    t.request(H("11 01"));
    t.run(500000);
    EXPECT_EQ(t.messages, std::vector<Bytes>{H("51 01")});
}

// ---- functional requests ---------------------------------------------------------------------------

TEST(Node, FunctionalRequests) {
    struct Case {
        const char* name;
        std::vector<std::string> options;   // of the second node
        uint32_t id;
        bool ext;
        Bytes frame;
        size_t answers;   // frames on the bus after ours
    };
    const Case cases[] = {
        {"both_answer_0x7DF", {}, 0x7DF, false, H("02 3E 00"), 2},
        {"suppressed_0x7DF", {}, 0x7DF, false, H("02 3E 80"), 0},
        {"functional_off_on_one", {"functional=off"}, 0x7DF, false, H("02 3E 00"), 1},
        {"other_functional_id", {"functional=0x700"}, 0x700, false, H("02 3E 00"), 1},
        {"first_frame_on_0x7DF_ignored", {}, 0x7DF, false, H("10 14 22 F1 90 00 00 00"), 0},
        {"29_bit_0x7DF_ignored", {}, 0x7DF, true, H("02 3E 00"), 0},
        {"physical_reaches_one", {}, 0x7E1, false, H("02 3E 00"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        std::vector<std::string> add{"add", "second", "A", "0x7E1", "0x7E9"};
        add.insert(add.end(), c.options.begin(), c.options.end());
        b.ctl(add);
        Tester t(b.w);
        t.send(c.id, c.frame, c.ext);
        t.run(100000);
        EXPECT_EQ(t.frames.size(), c.answers);
        for (const Seen& s : t.frames) EXPECT_EQ(Bytes(s.data.begin(), s.data.begin() + 3), H("02 7E 00"));
    }
    // The log marks a functional request.
    Bench b;
    Tester t(b.w);
    t.send(0x7DF, H("02 3E 00"));
    t.run(100000);
    const std::string log = b.ctl({"log", "ecu"});
    EXPECT_NE(log.find("\"dir\":\"rx\",\"functional\":true,\"data\":\"3e00\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"dir\":\"tx\",\"functional\":false,\"data\":\"7e00\""), std::string::npos) << log;
}

// ---- the node as receiver of a segmented request ------------------------------------------------------

TEST(Node, ReceivesSegmentedRequestsWithItsOwnFlowControl) {
    Bytes req = H("2E F1 90");
    for (int i = 0; i < 30; ++i) req.push_back(static_cast<uint8_t>(0xA0 + i));   // 33 bytes: FF + 4 CFs
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<uint8_t> statuses;   // flow statuses the node sends, in order
    };
    const Case cases[] = {
        {"all_at_once", {}, {0}},
        {"bs2", {"bs=2", "stmin=3"}, {0, 0}},
        {"two_waits_then_clear", {"wait=2", "wait_ms=5", "bs=3"}, {1, 1, 0, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.set_ecu(c.options);
        Tester t(b.w);
        t.request(req);
        t.run(2000000);
        std::vector<uint8_t> statuses;
        for (const Seen& s : t.fcs_seen) {
            statuses.push_back(s.data[0] & 0x0F);
            if ((s.data[0] & 0x0F) == 0) {
                EXPECT_EQ(s.data[1], b.node().config().bs);
                EXPECT_EQ(s.data[2], b.node().config().stmin);
            }
        }
        EXPECT_EQ(statuses, c.statuses);
        // The whole request reached the node, which has no 0x2E service.
        EXPECT_EQ(b.node().requests, 1u);
        EXPECT_EQ(t.messages, std::vector<Bytes>{H("7F 2E 11")});
        EXPECT_NE(b.ctl({"log", "ecu"}).find("\"data\":\"" + X(req) + "\""), std::string::npos);
    }
    // A first frame announcing more than it takes is refused with an overflow.
    Bench b;
    Tester t(b.w);
    t.send(0x7E0, H("10 00 00 00 13 88 2E F1"));   // 5,000 bytes, escaped length
    t.run(100000);
    ASSERT_EQ(t.fcs_seen.size(), 1u);
    EXPECT_EQ(t.fcs_seen[0].data[0], 0x32);
    EXPECT_EQ(b.node().requests, 0u);
}

// ---- padding and FD frames ---------------------------------------------------------------------------

TEST(Node, PaddingAndFdFrames) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* request;
        std::vector<std::string> frames;   // hex of every frame the node sends (flow control by the tester)
        bool fd, brs;
    };
    const Case cases[] = {
        {"classic_padded_cc", {}, "3E 00", {"027e00cccccccccc"}, false, false},
        {"classic_pad_aa", {"pad=AA"}, "3E 00", {"027e00aaaaaaaaaa"}, false, false},
        {"classic_unpadded", {"nopad"}, "3E 00", {"027e00"}, false, false},
        {"classic_unpadded_segmented", {"nopad"}, "22 F1 8C F1 8C", {"100b62f18c656375", "21f18c656375"}, false, false},
        // 11 bytes fit one FD frame with the escaped length; 13 bytes round up to the 16-byte size.
        {"fd_unpadded", {"brs", "dl=64", "nopad"}, "22 F1 8C F1 8C", {"000b62f18c656375f18c656375cccccc"}, true, true},
        {"fd_padded_64", {"fd", "dl=64"}, "3E 00", {"00027e00" + std::string(120, 'c')}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.set_ecu(c.options);
        Tester t(b.w);
        t.request(H(c.request));
        t.run(100000);
        std::vector<std::string> got;
        for (const Seen& s : t.frames) {
            got.push_back(X(s.data));
            EXPECT_EQ(s.fd, c.fd);
            EXPECT_EQ(s.brs, c.brs);
        }
        EXPECT_EQ(got, c.frames);
    }
}

// ---- control words -----------------------------------------------------------------------------------

// A removed or replaced node leaves the bus; a world dropped with its nodes
// still on the bus goes cleanly (every test here ends that way).
TEST(Node, RemovedAndReplacedNodesLeaveTheBus) {
    Bench b;
    b.ctl({"add", "second", "A", "0x7E1", "0x7E9"});
    b.ctl({"add", "second", "A", "0x7E1", "0x7E9", "pad=AA"});   // replaces the first "second"
    Tester t(b.w);
    t.send(0x7DF, H("02 3E 00"));
    t.run(100000);
    ASSERT_EQ(t.frames.size(), 2u);   // ecu and one "second", not two
    b.ctl({"remove", "ecu"});
    t.frames.clear();
    t.send(0x7DF, H("02 3E 00"));
    t.run(100000);
    ASSERT_EQ(t.frames.size(), 1u);
    EXPECT_EQ(t.frames[0].id, 0x7E9u);
    EXPECT_EQ(X(t.frames[0].data), "027e00aaaaaaaaaa");
    b.ctl({"remove", "all"});
    EXPECT_FALSE(b.w.has_tap("A", t.tap()));
    EXPECT_EQ(b.ctl({"list"}), "");
}


// ---- SecurityAccess and the download sink ------------------------------------------------------------

// The node's answer to one request (run until the bus is quiet).
Bytes ask(Tester& t, const Bytes& req) {
    t.messages.clear();
    t.request(req);
    t.run(200000);
    return t.messages.empty() ? Bytes{} : t.messages.back();
}

Bytes with(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(Node, SecurityAccessKeysAttemptsAndDelay) {
    Bench b;
    b.set_ecu({"levels=0x01,0x11", "attempts=3", "lockout_ms=500", "seed_len=6"});
    Tester t(b.w);
    struct Step {
        const char* what;
        Bytes request;   // empty: send the right key for the last seed
        const char* answer;
    } steps[] = {
        {"key before any seed", H("27 12 00"), "7F 27 24"},
        {"level not offered", H("27 03"), "7F 27 12"},
        {"sub-function 0", H("27 00"), "7F 27 12"},
        {"seed", H("27 11"), nullptr},
        {"key of another level", H("27 02 00"), "7F 27 24"},
        {"seed", H("27 11"), nullptr},
        {"wrong key", H("27 12 00 00 00 00 00 00"), "7F 27 35"},
        {"seed", H("27 11"), nullptr},
        {"wrong key", H("27 12 01"), "7F 27 35"},
        {"seed", H("27 11"), nullptr},
        {"third wrong key: locked", H("27 12 02"), "7F 27 36"},
        {"seed while locked", H("27 11"), "7F 27 37"},
    };
    Bytes seed;
    for (const Step& s : steps) {
        const Bytes a = ask(t, s.request);
        if (s.answer != nullptr) {
            EXPECT_EQ(a, H(s.answer)) << s.what;
            continue;
        }
        ASSERT_EQ(a.size(), 8u) << s.what;
        EXPECT_EQ(Bytes(a.begin(), a.begin() + 2), H("67 11"));
        const Bytes fresh(a.begin() + 2, a.end());
        EXPECT_NE(fresh, Bytes(6, 0));
        EXPECT_NE(fresh, seed) << "a seed is never handed out twice in a row";
        seed = fresh;
    }
    EXPECT_EQ(b.node().status_json().find("\"unlocked\":0,") != std::string::npos, true);
    // After the delay the right key unlocks; the level then answers a zero seed.
    t.run(600000);
    Bytes a = ask(t, H("27 11"));
    ASSERT_EQ(a.size(), 8u);
    seed.assign(a.begin() + 2, a.end());
    EXPECT_EQ(ask(t, with(H("27 12"), uds_test_key(seed, 0x11))), H("67 12"));
    EXPECT_NE(b.node().status_json().find("\"unlocked\":17,"), std::string::npos) << b.node().status_json();
    EXPECT_EQ(ask(t, H("27 11")), H("67 11 00 00 00 00 00 00"));
    // Suppressed positive answers stay silent; a reset locks again.
    EXPECT_EQ(ask(t, H("27 81")), Bytes{});
    EXPECT_EQ(ask(t, H("11 01")), H("51 01"));
    a = ask(t, H("27 01"));
    ASSERT_EQ(a.size(), 8u);
    EXPECT_NE(Bytes(a.begin() + 2, a.end()), Bytes(6, 0));
    EXPECT_EQ(ask(t, with(H("27 02"), uds_test_key(Bytes(a.begin() + 2, a.end()), 0x01))), H("67 02"));
    EXPECT_TRUE(t.errors.empty());
}

TEST(Node, DownloadSinkFollowsTheSequence) {
    Bench b;
    b.set_ecu({"maxblock=0x400", "maxblock_len=3"});
    Tester t(b.w);
    const Bytes data = H("00 01 02 03 04 05 06 07 08 09");
    const std::pair<Bytes, const char*> steps[] = {
        {H("36 01 00"), "7F 36 24"},                                  // no download open
        {H("37"), "7F 37 24"},
        {H("34 00 50 00 00 10 00 0A"), "7F 34 31"},                    // ALFID nibble 0
        {H("34 00 44 00 00 10 00 00 00 0A"), "7F 34 13"},             // a byte short
        {H("34 00 44 00 00 10 00 00 00 00 00"), "7F 34 31"},          // length 0
        {H("34 00 44 00 00 10 00 00 00 00 0A"), "74 30 00 04 00"},
        {H("34 00 44 00 00 20 00 00 00 00 0A"), "7F 34 22"},          // one at a time
        {H("36 02 00"), "7F 36 73"},                                  // wrong counter
        {with(H("36 01"), Bytes(data.begin(), data.begin() + 4)), "76 01"},
        {H("36 01 EE EE"), "76 01"},                                  // a repeat is not stored twice
        {H("37"), "7F 37 24"},                                        // 4 of 10 bytes
        {with(H("36 02"), Bytes(data.begin() + 4, data.end())), "76 02"},
        {H("36 03 FF"), "7F 36 71"},                                  // beyond the announced length
        {H("37"), "77"},
        {H("37"), "7F 37 24"},
    };
    for (const auto& [request, answer] : steps) EXPECT_EQ(ask(t, request), H(answer)) << X(request);
    ASSERT_EQ(b.node().image.size(), 1u);
    EXPECT_EQ(b.node().image[0].address, 0x1000u);
    EXPECT_EQ(b.node().image[0].data, data);
    EXPECT_EQ(b.node().image[0].blocks, 2u);
    EXPECT_EQ(b.ctl({"image", "ecu"}), "{\"address\":\"0x00001000\",\"size\":10,\"blocks\":2,\"data\":\"00010203040506070809\"}\n");

    // A block longer than maxblock (SID and counter included) is refused;
    // the counter wraps from FF to 00; a locked download level refuses 0x34.
    b.set_ecu({"maxblock=5"});
    EXPECT_EQ(ask(t, H("34 00 21 80 01 00")), H("74 30 00 00 05"));   // 256 bytes
    EXPECT_EQ(ask(t, H("36 01 01 02 03 04")), H("7F 36 13"));
    for (unsigned i = 1; i <= 256; ++i) {
        const uint8_t c = static_cast<uint8_t>(i);
        ASSERT_EQ(ask(t, Bytes{0x36, c, 0xAA}), (Bytes{0x76, c})) << i;
    }
    EXPECT_EQ(ask(t, H("37")), H("77"));
    EXPECT_EQ(b.node().image.back().data, Bytes(256, 0xAA));
    EXPECT_EQ(ask(t, H("34 00 11 80 FF")), H("74 30 00 00 05"));
    EXPECT_EQ(ask(t, H("11 01")), H("51 01"));   // drops the open download
    EXPECT_EQ(ask(t, H("36 01 00")), H("7F 36 24"));
    b.set_ecu({"download_level=0x11"});
    EXPECT_EQ(ask(t, H("34 00 11 80 FF")), H("7F 34 33"));
    EXPECT_EQ(b.ctl({"image-clear", "ecu"}), "");
    EXPECT_TRUE(b.node().image.empty());
    EXPECT_TRUE(t.errors.empty());
}

TEST(Node, ControlErrors) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"add", "x", "A", "0x7E0"}, "usage: uds add"},
        {{"add", "x", "A", "0x7E0", "0x20000000"}, "bad response identifier"},
        {{"add", "x", "A", "0x7E0", "0x7E8", "dl=10"}, "dl is one of"},
        {{"add", "x", "A", "0x7E0", "0x7E8", "speed=1"}, "unknown node option"},
        {{"set", "nobody", "bs=1"}, "no UDS node \"nobody\""},
        {{"script", "ecu", "22F190", "answer="}, "an answer holds 1 to 4095 bytes"},
        {{"script", "ecu", "22F190", "size=4096"}, "bad answer size"},
        {{"script", "ecu", "2", "silent"}, "bad request"},
        {{"script", "ecu", "22", "pending=-1"}, "bad pending count"},
        {{"dtc", "ecu", "add", "0x1000000", "1"}, "bad DTC"},
        {{"remove", "nobody"}, "no UDS node"},
        {{"fly"}, "unknown uds verb"},
        {{"set", "ecu", "levels=0x02"}, "levels lists odd seed levels"},
        {{"set", "ecu", "download_level=0x10"}, "download_level is an odd seed level"},
        {{"set", "ecu", "maxblock_len=1"}, "maxblock does not fit maxblock_len bytes"},
        {{"set", "ecu", "maxblock_len=5"}, "bad value"},
        {{"set", "ecu", "seed_len=65"}, "bad value"},
        {{"image"}, "usage: uds image NAME"},
    };
    for (const auto& [words, message] : cases) {
        Bench b;
        try {
            b.ctl(words);
            ADD_FAILURE() << words[0] << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
        // A refused command changes nothing.
        EXPECT_EQ(b.ctl({"list"}), b.node().status_json() + "\n");
    }
}

} // namespace
