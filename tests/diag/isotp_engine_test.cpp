/*
 * Drives the ISO-TP engine's send and receive calls against scripted peers instead of a bus,
 * checking frame layouts, flow control, pacing, error statuses and stats. A transport is a table
 * of callbacks with a user pointer. Script fills that table with its own static functions, records
 * every frame the engine sends, and lets an on_send hook queue the peer's reply into the inbox
 * that the engine's next receive reads from, so request and reply take turns on one thread.
 * tester() and ecu() build the two mirrored ends of one link, which lets one engine's output be
 * replayed into the other. One test instead runs two engines on two threads joined by locked
 * queues.
 */
#include "engines/isotp/zmcli_isotp_engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The tester transmits on kTester and listens on kEcu, and ecu() swaps the pair. Frames queued
// with kTester therefore reach a receiver built from ecu(tester()), and flow control queued with
// kEcu reaches a sender built from tester().
constexpr uint32_t kTester = 0x7E0;
constexpr uint32_t kEcu = 0x7E8;

using Bytes = std::vector<uint8_t>;

// Builds a frame from raw bytes, with length set to their count; every field not set here,
// sequence and epoch included, starts at zero. The bytes are copied into f.data unchecked and the
// count is cast to uint8_t, so callers keep data within one frame; the longest used here is 64
// bytes.
ZMCLI_IsotpFrame frame(uint32_t id, const Bytes& data, bool fd = false, bool ext = false) {
    ZMCLI_IsotpFrame f{};
    f.id = id;
    f.fd = fd;
    f.extended = ext;
    f.length = static_cast<uint8_t>(data.size());
    std::memcpy(f.data, data.data(), data.size());
    return f;
}

// Returns only the first length bytes, so padding takes part in a comparison only when the engine
// counted it in the frame's length.
Bytes bytes_of(const ZMCLI_IsotpFrame& f) {
    return Bytes(f.data, f.data + f.length);
}

// Byte i is i*7+3 modulo 256, e.g. 3, 10, 17. Because 7 is odd, any 256 consecutive bytes all
// differ, so a copy from a shifted offset or a dropped byte shows up in a comparison.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// A scripted peer with a fake microsecond clock: receive() hands out queued
// frames, send() records frames and lets the peer react. Only sleeps and
// configured costs move the clock, so pacing is measured exactly.
struct Script {
    // Frames the engine's receive calls return, front first. on_send appends here, so a reply
    // queued for a frame is what the next receive finds.
    std::deque<ZMCLI_IsotpFrame> inbox;
    std::vector<ZMCLI_IsotpFrame> sent;
    // sent_at[i] minus sent_done[i-1] is the pause the engine left between two frames, the
    // quantity the pacing tests check.
    std::vector<uint64_t> sent_at;   // clock when the send began
    std::vector<uint64_t> sent_done; // clock when it returned
    // One entry per receive call, including calls that found the inbox empty. Its size counts the
    // engine's waits, and each value shows how much of the caller's timeout was left.
    std::vector<int32_t> receive_timeouts;
    std::vector<uint32_t> sleeps;
    std::function<void(Script&, const ZMCLI_IsotpFrame&)> on_send;
    // Starts above zero, so true departures (the clock minus a lag of at most 500 us in these
    // tests) stay above the 0 that a transport reports when it cannot tell.
    uint64_t clock = 1000;
    uint64_t send_cost_us = 0;
    // The cost is charged before the inbox is checked, so an empty receive pays it too; the
    // timeout itself moves no fake time.
    uint64_t receive_cost_us = 0; // per receive call (also per dropped frame)
    // Returned by receive when the inbox is empty. The default reads as a timeout; other statuses
    // test that the engine hands them on unchanged.
    int empty_status = ZMCLI_ISOTP_TIMEOUT;
    // Any value other than OK makes send fail at once, without recording the frame or moving the
    // clock.
    int send_status = ZMCLI_ISOTP_OK;
    // 0 makes cancelled() true before anything is sent; the default -1 keeps it false.
    int cancel_at_send = -1; // cancelled() turns true once this many frames went out
    // When false, transport() leaves now_us and sleep_us null: the engine has no clock to pace
    // against or to split a timeout with.
    bool with_clock = true;
    // Departure reports: the frame left the bus depart_lag_us before its
    // send returned; report_departure offsets what departed_us says from
    // that (a transport unable to tell says 0).
    bool with_departure = false;
    uint64_t depart_lag_us = 0;
    // Maps a true departure to what departed_us reports; when unset, the true value is reported.
    std::function<uint64_t(uint64_t true_departure)> report_departure;
    // One entry per recorded send: the clock at its return minus depart_lag_us. Tests compare the
    // next send's start against it.
    std::vector<uint64_t> departed; // true departures

    // Records the start, charges send_cost_us, then records the return time and the true
    // departure, and only then runs on_send. A reply it queues is therefore in the inbox before
    // the engine's next receive, stamped after the send's cost.
    static int send(void* u, const ZMCLI_IsotpFrame* f, int32_t) {
        auto* s = static_cast<Script*>(u);
        if (s->send_status != ZMCLI_ISOTP_OK) return s->send_status;
        s->sent.push_back(*f);
        s->sent_at.push_back(s->clock);
        s->clock += s->send_cost_us;
        s->sent_done.push_back(s->clock);
        s->departed.push_back(s->clock - s->depart_lag_us);
        if (s->on_send) s->on_send(*s, *f);
        return ZMCLI_ISOTP_OK;
    }
    // Records the timeout and charges receive_cost_us before looking at the inbox. An empty inbox
    // returns empty_status at once, so waiting consumes no fake time.
    static int receive(void* u, ZMCLI_IsotpFrame* f, int32_t timeout_ms) {
        auto* s = static_cast<Script*>(u);
        s->receive_timeouts.push_back(timeout_ms);
        s->clock += s->receive_cost_us;
        if (s->inbox.empty()) return s->empty_status;
        *f = s->inbox.front();
        s->inbox.pop_front();
        return ZMCLI_ISOTP_OK;
    }
    static uint64_t now(void* u) { return static_cast<Script*>(u)->clock; }
    static void sleep(void* u, uint32_t us) {
        auto* s = static_cast<Script*>(u);
        s->sleeps.push_back(us);
        s->clock += us;
    }
    // Reports the departure of the last recorded send, or 0 before any send, after passing it
    // through report_departure when that is set.
    static uint64_t departed_us(void* u) {
        auto* s = static_cast<Script*>(u);
        const uint64_t d = s->departed.empty() ? 0 : s->departed.back();
        return s->report_departure ? s->report_departure(d) : d;
    }
    // With cancel_at_send 3 it turns true once the first frame and two consecutive frames went
    // out.
    static int cancelled(void* u) {
        auto* s = static_cast<Script*>(u);
        return s->cancel_at_send >= 0 && static_cast<int>(s->sent.size()) >= s->cancel_at_send;
    }

    // user points at this Script, so the Script must stay in place while the engine uses the
    // table. Callbacks not set here stay null from the value initialisation. cancelled is set in
    // every case, departed_us only when with_departure is true.
    ZMCLI_IsotpTransport transport() {
        ZMCLI_IsotpTransport t{};
        t.user = this;
        t.send = &Script::send;
        t.receive = &Script::receive;
        if (with_clock) {
            t.now_us = &Script::now;
            t.sleep_us = &Script::sleep;
        }
        t.cancelled = &Script::cancelled;
        if (with_departure) t.departed_us = &Script::departed_us;
        return t;
    }
};

// Peer behaviour for a sender: CTS(bs, stmin) after the first frame and after
// every bs consecutive frames.
std::function<void(Script&, const ZMCLI_IsotpFrame&)> cts_peer(uint8_t bs, uint8_t stmin, bool fd = false) {
    // The block counter lives in a shared_ptr. Every copy of the returned std::function captures
    // it by value, so all copies count the same consecutive frames.
    auto cfs = std::make_shared<int>(0);
    return [=](Script& s, const ZMCLI_IsotpFrame& f) {
        uint8_t pci = f.data[0] >> 4;
        // A first frame resets the count and is answered by one flow control at once; with bs 0
        // that is the only reply. With bs 4 replies follow the first frame, CF 4, CF 8 and so on.
        // Each reply is three unpadded bytes carrying the link's FD flag, since a sender skips
        // flow control with the other flag.
        if (pci == 1) {
            *cfs = 0;
            s.inbox.push_back(frame(kEcu, {0x30, bs, stmin}, fd));
        } else if (pci == 2 && bs != 0 && ++*cfs == bs) {
            *cfs = 0;
            s.inbox.push_back(frame(kEcu, {0x30, bs, stmin}, fd));
        }
    };
}

// Starts from zmcli_isotp_config_init, then sets the tester's identifiers and the link's frame
// size, FD flag and padding. block_size and stmin keep their defaults of 0.
ZMCLI_IsotpConfig tester(uint8_t tx_dl = 8, bool fd = false, bool pad = false) {
    ZMCLI_IsotpConfig c;
    zmcli_isotp_config_init(&c);
    c.tx_id = kTester;
    c.rx_id = kEcu;
    c.tx_dl = tx_dl;
    c.fd = fd;
    c.padding_enabled = pad;
    return c;
}

// The receiving side of the same link.
ZMCLI_IsotpConfig ecu(const ZMCLI_IsotpConfig& t) {
    // Every other setting is copied, frame size, FD and padding included, so both ends agree on
    // the frame format.
    ZMCLI_IsotpConfig c = t;
    c.tx_id = t.rx_id;
    c.rx_id = t.tx_id;
    return c;
}

// Codes 0x00-0x7F count milliseconds and 0xF1-0xF9 count hundreds of microseconds. The reserved
// codes tested, 0x80, 0xF0, 0xFA and 0xFF, decode to 127000 us, the largest valid value.
TEST(IsotpEngine, StminCodes) {
    struct Case {
        uint8_t code;
        uint32_t us;
    } cases[] = {{0x00, 0},   {0x01, 1000}, {0x7F, 127000}, {0x80, 127000}, {0xF0, 127000},
                 {0xF1, 100}, {0xF5, 500},  {0xF9, 900},    {0xFA, 127000}, {0xFF, 127000}};
    for (auto c : cases) EXPECT_EQ(zmcli_isotp_stmin_us(c.code), c.us) << std::hex << int(c.code);
}

TEST(IsotpEngine, ConfigDefaultsAndStatusTexts) {
    ZMCLI_IsotpConfig c;
    // Filling with 0x5A first means a field that config_init leaves untouched shows as 0x5A rather
    // than as a lucky zero.
    std::memset(&c, 0x5A, sizeof c);
    ASSERT_EQ(zmcli_isotp_config_init(&c), &c);
    EXPECT_EQ(c.tx_dl, 8);
    EXPECT_EQ(c.padding_byte, 0xCC);
    EXPECT_EQ(c.max_wait_frames, 3);
    EXPECT_EQ(c.max_payload, 4095u);
    // The OR is zero only if every one of these flags is zero.
    EXPECT_EQ(c.padding_enabled | c.block_size | c.stmin | c.fd | c.brs, 0);
    EXPECT_EQ(zmcli_isotp_config_init(nullptr), nullptr);
    EXPECT_STREQ(zmcli_isotp_engine_status_string(ZMCLI_ISOTP_SEQUENCE_ERROR), "consecutive-frame sequence error");
    // 13 and -1 lie outside the known statuses, and both get the fallback text.
    EXPECT_STREQ(zmcli_isotp_engine_status_string(13), "unknown ISO-TP error");
    EXPECT_STREQ(zmcli_isotp_engine_status_string(-1), "unknown ISO-TP error");
}

TEST(IsotpEngine, RejectsBadConfigurationAndArguments) {
    struct Case {
        const char* what;
        std::function<void(ZMCLI_IsotpConfig&)> edit;
        size_t length;
    } cases[] = {
        {"11-bit tx id above 0x7FF", [](ZMCLI_IsotpConfig& c) { c.tx_id = 0x800; }, 4},
        {"11-bit rx id above 0x7FF", [](ZMCLI_IsotpConfig& c) { c.rx_id = 0x800; }, 4},
        {"29-bit id above 0x1FFFFFFF",
         [](ZMCLI_IsotpConfig& c) {
             c.tx_extended = 1;
             c.tx_id = 0x20000000;
         },
         4},
        {"tx_dl 0", [](ZMCLI_IsotpConfig& c) { c.tx_dl = 0; }, 4},
        {"tx_dl 12 without fd", [](ZMCLI_IsotpConfig& c) { c.tx_dl = 12; }, 4},
        {"tx_dl 9 with fd",
         [](ZMCLI_IsotpConfig& c) {
             c.fd = 1;
             c.tx_dl = 9;
         },
         4},
        {"max_payload 0", [](ZMCLI_IsotpConfig& c) { c.max_payload = 0; }, 4},
        {"max_payload 4096", [](ZMCLI_IsotpConfig& c) { c.max_payload = 4096; }, 4},
        {"payload length 0", [](ZMCLI_IsotpConfig&) {}, 0},
        {"payload length 4096", [](ZMCLI_IsotpConfig&) {}, 4096},
        {"payload above max_payload", [](ZMCLI_IsotpConfig& c) { c.max_payload = 100; }, 101},
        {"segmentation with tx_dl 2", [](ZMCLI_IsotpConfig& c) { c.tx_dl = 2; }, 4},
    };
    // 4096 bytes, so the 4096-byte case stays inside the buffer.
    Bytes payload = pattern(4096);
    // Each case edits one field of a valid tester config or passes a bad length. The engine must
    // refuse before any frame reaches the transport, which sent.empty() checks.
    for (auto& c : cases) {
        ZMCLI_IsotpConfig cfg = tester();
        c.edit(cfg);
        Script s;
        auto tp = s.transport();
        EXPECT_EQ(zmcli_isotp_engine_send(&cfg, &tp, payload.data(), c.length, 100, nullptr),
                  ZMCLI_ISOTP_INVALID_ARGUMENT)
            << c.what;
        EXPECT_TRUE(s.sent.empty()) << c.what;
    }
    // 29-bit identifiers are fine when flagged.
    ZMCLI_IsotpConfig cfg = tester();
    // 0x18DA10F1 is above 0x7FF but fits in 29 bits. With tx_extended set, it goes out as one
    // single frame carrying the id and the extended flag.
    cfg.tx_extended = 1;
    cfg.tx_id = 0x18DA10F1;
    Script s;
    auto tp = s.transport();
    EXPECT_EQ(zmcli_isotp_engine_send(&cfg, &tp, payload.data(), 3, 100, nullptr), ZMCLI_ISOTP_OK);
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].id, 0x18DA10F1u);
    EXPECT_EQ(s.sent[0].extended, 1);

    // Each of these is refused: a transport without send, a null payload, and, for receive, a zero
    // capacity, a null buffer or a null length pointer.
    ZMCLI_IsotpTransport no_send = tp;
    no_send.send = nullptr;
    cfg = tester();
    EXPECT_EQ(zmcli_isotp_engine_send(&cfg, &no_send, payload.data(), 3, 100, nullptr), ZMCLI_ISOTP_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_isotp_engine_send(&cfg, &tp, nullptr, 3, 100, nullptr), ZMCLI_ISOTP_INVALID_ARGUMENT);

    uint8_t buf[8];
    size_t len = 0;
    EXPECT_EQ(zmcli_isotp_engine_receive(&cfg, &tp, buf, &len, 100, nullptr), ZMCLI_ISOTP_INVALID_ARGUMENT);
    len = 8;
    EXPECT_EQ(zmcli_isotp_engine_receive(&cfg, &tp, nullptr, &len, 100, nullptr), ZMCLI_ISOTP_INVALID_ARGUMENT);
    EXPECT_EQ(zmcli_isotp_engine_receive(&cfg, &tp, buf, nullptr, 100, nullptr), ZMCLI_ISOTP_INVALID_ARGUMENT);
}

// Frames the sender puts on the wire, by hand, for the boundary cases.
TEST(IsotpEngine, GoldenFrames) {
    struct Case {
        const char* what;
        uint8_t tx_dl;
        bool fd, pad;
        size_t len;
        std::vector<Bytes> frames; // payload bytes written as pattern(len)
    };
    // 64 pattern bytes cover the longest case, which is 63.
    auto P = pattern(64);
    auto pay = [&](size_t from, size_t n) { return Bytes(P.begin() + from, P.begin() + from + n); };
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    auto pad = [](Bytes a, size_t to, uint8_t v = 0xCC) {
        a.resize(to, v);
        return a;
    };
    // CAN FD lengths above 8 are 12, 16, 20, 24, 32, 48 or 64, so a short FD frame is rounded up
    // even without padding. For example, 31 bytes at tx_dl 12: the first frame holds 0x10, 31 and
    // 10 payload bytes, CF 1 holds 11, and the remaining 10 go in CF 2, whose 11 bytes round up to
    // 12. An escape single frame puts 0x00 and then the length in two bytes.
    std::vector<Case> cases = {
        {"7 bytes, classic: one single frame", 8, false, false, 7, {cat({0x07}, pay(0, 7))}},
        {"3 bytes, classic, padded to 8", 8, false, true, 3, {pad(cat({0x03}, pay(0, 3)), 8)}},
        {"8 bytes, classic: first + one consecutive",
         8,
         false,
         false,
         8,
         {cat({0x10, 0x08}, pay(0, 6)), cat({0x21}, pay(6, 2))}},
        {"8 bytes, classic padded", 8, false, true, 8, {cat({0x10, 0x08}, pay(0, 6)), pad(cat({0x21}, pay(6, 2)), 8)}},
        {"5 bytes, FD 64 padded: escape single frame", 64, true, true, 5, {pad(cat({0x00, 0x05}, pay(0, 5)), 64)}},
        {"5 bytes, FD 64 unpadded: classic single frame", 64, true, false, 5, {cat({0x05}, pay(0, 5))}},
        {"62 bytes, FD 64: escape single frame", 64, true, false, 62, {cat({0x00, 62}, pay(0, 62))}},
        {"63 bytes, FD 64: first frame of 62 + consecutive",
         64,
         true,
         false,
         63,
         {cat({0x10, 63}, pay(0, 62)), cat({0x21}, pay(62, 1))}},
        {"9 bytes, FD 12 unpadded: escape single frame rounded to 12",
         12,
         true,
         false,
         9,
         {pad(cat({0x00, 9}, pay(0, 9)), 12)}},
        {"31 bytes, FD 12: last consecutive of 9 used bytes becomes 12",
         12,
         true,
         false,
         31,
         {cat({0x10, 31}, pay(0, 10)), cat({0x21}, pay(10, 11)), pad(cat({0x22}, pay(21, 10)), 12)}},
        {"last consecutive of 21 used bytes becomes 24 even without padding",
         32,
         true,
         false,
         50,
         {cat({0x10, 50}, pay(0, 30)), pad(cat({0x21}, pay(30, 20)), 24)}},
        {"FD 24 padded: last short consecutive padded to 24",
         24,
         true,
         true,
         25,
         {cat({0x10, 25}, pay(0, 22)), pad(cat({0x21}, pay(22, 3)), 24)}},
    };
    // cts_peer(0, 0) answers the first frame with one CTS of BS 0, so all consecutive frames
    // follow without further flow control.
    for (auto& c : cases) {
        ZMCLI_IsotpConfig cfg = tester(c.tx_dl, c.fd, c.pad);
        Script s;
        s.on_send = cts_peer(0, 0, c.fd);
        auto tp = s.transport();
        ZMCLI_IsotpStats st;
        ASSERT_EQ(zmcli_isotp_engine_send(&cfg, &tp, P.data(), c.len, 100, &st), ZMCLI_ISOTP_OK) << c.what;
        ASSERT_EQ(s.sent.size(), c.frames.size()) << c.what;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(bytes_of(s.sent[i]), c.frames[i]) << c.what << " frame " << i;
            EXPECT_EQ(s.sent[i].fd, c.fd ? 1 : 0);
            EXPECT_EQ(s.sent[i].id, kTester);
        }
        // bytes is the payload length and tx_frames the number of frames written, matching the
        // golden list.
        EXPECT_EQ(st.bytes, c.len);
        EXPECT_EQ(st.tx_frames, c.frames.size());
    }
}

// Sender output replayed into a receiver: every length 1..4095 for several
// link settings, checking the payload, the flow control the receiver sends
// (it must ask exactly when the sender waits) and the sequence numbers.
TEST(IsotpEngine, EngineToEngineEveryLength) {
    // Each link gives the frame size, FD flag, padding, and the block size used by both the
    // scripted peer and the receiver.
    struct Link {
        uint8_t tx_dl;
        bool fd, pad;
        uint8_t bs;
    } links[] = {
        {8, false, false, 0}, {8, false, true, 3}, {64, true, true, 0}, {12, true, false, 2}, {20, true, true, 15}};
    uint8_t out[4095];
    Bytes payload = pattern(4095);
    for (auto link : links) {
        // Every length from 1 to 4095 on each of five links, 20475 send and receive pairs, all on
        // the fake clock.
        for (size_t len = 1; len <= 4095; ++len) {
            ZMCLI_IsotpConfig tx = tester(link.tx_dl, link.fd, link.pad);
            Script sender;
            sender.on_send = cts_peer(link.bs, 0, link.fd);
            auto stp = sender.transport();
            ZMCLI_IsotpStats sst;
            ASSERT_EQ(zmcli_isotp_engine_send(&tx, &stp, payload.data(), len, 100, &sst), ZMCLI_ISOTP_OK) << len;

            // The receiver gets the same block size the scripted CTS used, so its own flow control
            // falls exactly where the sender waited.
            ZMCLI_IsotpConfig rx = ecu(tx);
            rx.block_size = link.bs;
            Script receiver;
            // The sender's frames are replayed in order. The receiver's flow control only lands in
            // receiver.sent and is counted there, not fed back, because the sender already ran
            // against cts_peer.
            receiver.inbox.assign(sender.sent.begin(), sender.sent.end());
            auto rtp = receiver.transport();
            size_t got = sizeof out;
            ZMCLI_IsotpStats rst;
            ASSERT_EQ(zmcli_isotp_engine_receive(&rx, &rtp, out, &got, 100, &rst), ZMCLI_ISOTP_OK)
                << "len " << len << " tx_dl " << int(link.tx_dl);
            ASSERT_EQ(got, len);
            ASSERT_EQ(0, std::memcmp(out, payload.data(), len)) << len;
            // An empty inbox means the receiver stopped on the last consecutive frame and left
            // nothing unread.
            ASSERT_TRUE(receiver.inbox.empty()) << len;
            // One flow control per one the sender consumed, each CTS with our BS.
            ASSERT_EQ(receiver.sent.size(), sst.fc_frames) << len;
            for (auto& fc : receiver.sent) ASSERT_EQ(bytes_of(fc).at(1), link.bs);
            EXPECT_EQ(rst.bytes, len);
            EXPECT_EQ(rst.rx_frames, sender.sent.size());
            EXPECT_EQ(sst.tx_frames, sender.sent.size());
            // Sequence numbers 1..15, 0, 1, ...
            for (size_t i = 1; i < sender.sent.size(); ++i)
                ASSERT_EQ(sender.sent[i].data[0], 0x20 | (i & 0x0F)) << len << " cf " << i;
        }
    }
}

// Two engines on two threads, the receiver's own flow control (BS, STmin)
// driving the sender.
TEST(IsotpEngine, ThreadedPairHonoursReceiverFlowControl) {
    // A frame queue guarded by a mutex, with a condition variable to wake a waiting receive; one
    // queue for each direction.
    struct Queue {
        std::mutex m;
        std::condition_variable cv;
        std::deque<ZMCLI_IsotpFrame> q;
    };
    struct End {
        Queue* in;
        Queue* out;
        // Pushes into the peer's queue and wakes a receive waiting on it. It returns 0 in every
        // case.
        static int send(void* u, const ZMCLI_IsotpFrame* f, int32_t) {
            auto* e = static_cast<End*>(u);
            std::lock_guard<std::mutex> l(e->out->m);
            e->out->q.push_back(*f);
            e->out->cv.notify_one();
            return 0;
        }
        // Waits up to timeout_ms for a frame. The predicate guards against spurious wakeups, and a
        // queue still empty at the deadline reports a timeout.
        static int receive(void* u, ZMCLI_IsotpFrame* f, int32_t timeout_ms) {
            auto* e = static_cast<End*>(u);
            std::unique_lock<std::mutex> l(e->in->m);
            if (!e->in->cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return !e->in->q.empty(); }))
                return ZMCLI_ISOTP_TIMEOUT;
            *f = e->in->q.front();
            e->in->q.pop_front();
            return 0;
        }
    };
    Queue a, b;
    // tx_end writes to b and reads from a, and rx_end does the reverse, so each end reads what the
    // other wrote.
    End tx_end{&a, &b}, rx_end{&b, &a};
    // The four callbacks after receive are null: there is no clock, sleep, cancellation or
    // departure, so the engines pace nothing.
    ZMCLI_IsotpTransport ttp{&tx_end, &End::send, &End::receive, nullptr, nullptr, nullptr, nullptr};
    ZMCLI_IsotpTransport rtp{&rx_end, &End::send, &End::receive, nullptr, nullptr, nullptr, nullptr};
    for (size_t len : {1, 7, 8, 62, 63, 300, 4095}) {
        ZMCLI_IsotpConfig tx = tester(8, false, true);
        ZMCLI_IsotpConfig rx = ecu(tx);
        rx.block_size = 4;
        Bytes payload = pattern(len);
        Bytes out(4095);
        size_t got = out.size();
        int rrc = -1;
        ZMCLI_IsotpStats rst{};
        // The receiver runs on its own thread. Each side waits up to 5 s for the other.
        std::thread t([&] { rrc = zmcli_isotp_engine_receive(&rx, &rtp, out.data(), &got, 5000, &rst); });
        ZMCLI_IsotpStats sst;
        int src = zmcli_isotp_engine_send(&tx, &ttp, payload.data(), len, 5000, &sst);
        t.join();
        ASSERT_EQ(src, ZMCLI_ISOTP_OK) << len;
        ASSERT_EQ(rrc, ZMCLI_ISOTP_OK) << len;
        ASSERT_EQ(got, len);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
        // On this classic link a first frame carries 6 bytes and each consecutive frame 7, so cfs
        // is (len - 6)/7 rounded up. For example, 300 bytes give 294/7 = 42.
        size_t cfs = len <= 7 ? 0 : (len - 6 + 6) / 7;
        // One CTS after the first frame, then one after every 4 consecutive frames except after
        // the last block. For 42 frames that gives 1 + 41/4 = 11.
        size_t fcs = len <= 7 ? 0 : 1 + (cfs > 0 ? (cfs - 1) / 4 : 0);
        EXPECT_EQ(sst.fc_frames, fcs) << len;
        EXPECT_EQ(rst.fc_frames, fcs) << len;
        if (fcs) {
            EXPECT_EQ(sst.last_block_size, 4);
        }
    }
}

TEST(IsotpEngine, StminPacingOnMicrosecondClock) {
    // STmin runs from the end of one consecutive frame to the start of the
    // next; the time a send takes is not added on top.
    struct Case {
        uint8_t stmin;
        uint64_t send_cost;
        uint64_t gap;
    } cases[] = {
        {0xF5, 0, 500},    {0xF1, 0, 100},   {0x05, 0, 5000},  {0x7F, 0, 127000}, {0xFA, 0, 127000},
        {0x80, 0, 127000}, {0xF5, 300, 500}, {0xF1, 300, 100}, {0x00, 250, 0},
    };
    for (auto c : cases) {
        ZMCLI_IsotpConfig cfg = tester();
        Script s;
        // The send cost moves the fake clock inside each send, between sent_at and sent_done.
        s.send_cost_us = c.send_cost;
        s.on_send = cts_peer(0, c.stmin);
        auto tp = s.transport();
        Bytes p = pattern(40); // FF + 5 CFs
        ASSERT_EQ(zmcli_isotp_engine_send(&cfg, &tp, p.data(), p.size(), 100, nullptr), ZMCLI_ISOTP_OK);
        // 40 bytes: 6 go in the first frame and 34 in five consecutive frames, four of 7 and a
        // last of 6.
        ASSERT_EQ(s.sent.size(), 6u);
        // The first consecutive frame goes right after flow control.
        EXPECT_EQ(s.sent_at[1], s.sent_done[0]) << std::hex << int(c.stmin);
        // Measured from the previous return: with a 300 us send cost at 0xF5, the pause stays 500
        // us, so the cost neither shortens nor lengthens it.
        for (size_t i = 2; i < s.sent.size(); ++i)
            EXPECT_EQ(s.sent_at[i] - s.sent_done[i - 1], c.gap) << std::hex << int(c.stmin) << " cf " << i;
    }
    // Without a clock there is nothing to pace against.
    ZMCLI_IsotpConfig cfg = tester();
    Script s;
    // The peer asks for STmin 0x10, i.e. 16 ms, yet with no clock the engine makes no sleep call.
    s.with_clock = false;
    s.on_send = cts_peer(0, 0x10);
    auto tp = s.transport();
    Bytes p = pattern(40);
    ASSERT_EQ(zmcli_isotp_engine_send(&cfg, &tp, p.data(), p.size(), 100, nullptr), ZMCLI_ISOTP_OK);
    EXPECT_TRUE(s.sleeps.empty());
}

// A send returns when the frame is confirmed, some time after it left the
// bus. With the transport's departure the next consecutive frame is due
// STmin after the departure, never before it; without a believable one,
// STmin after the send returned.
TEST(IsotpEngine, StminPacingFromTheFramesDeparture) {
    // kTrue reports the real departure, kUnknown reports 0, and kFuture reports a time 5 ms past
    // the current clock.
    enum Report { kTrue, kUnknown, kFuture };
    struct Case {
        const char* name;
        uint8_t stmin;
        uint64_t send_cost, lag; // departure = send return - lag
        Report report;
        uint64_t after_return;   // expected: next send begins this long after the previous returned
    } cases[] = {
        {"1 ms, confirmed 500 us late", 0x01, 600, 500, kTrue, 500},
        {"500 us, confirmed 300 us late", 0xF5, 350, 300, kTrue, 200},
        {"100 us, confirmed 80 us late", 0xF1, 100, 80, kTrue, 20},
        {"confirmation later than STmin", 0xF2, 400, 350, kTrue, 0},
        {"departure unknown", 0x01, 600, 500, kUnknown, 1000},
        {"departure after now not believed", 0xF5, 350, 300, kFuture, 500},
    };
    // In the first case a send takes 600 us and the frame left 500 us before it returned, so the
    // next frame is due 1000 us after departure, which is 500 after the return. With 0xF2 (200 us)
    // and a 350 us lag, the due time has already passed at the return, so 0. A departure of 0, or
    // one after now, is not used, and STmin then runs from the return: 1000 and 500.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZMCLI_IsotpConfig cfg = tester();
        Script s;
        s.send_cost_us = c.send_cost;
        s.with_departure = true;
        s.depart_lag_us = c.lag;
        if (c.report == kUnknown)
            s.report_departure = [](uint64_t) { return uint64_t{0}; };
        else if (c.report == kFuture)
            s.report_departure = [&s](uint64_t) { return s.clock + 5000; };
        // BS 4: a CTS after the first frame, after CF 4 and after CF 8.
        s.on_send = cts_peer(4, c.stmin);
        auto tp = s.transport();
        Bytes p = pattern(6 + 7 * 9); // FF + 9 CFs, two flow controls between blocks
        ASSERT_EQ(zmcli_isotp_engine_send(&cfg, &tp, p.data(), p.size(), 100, nullptr), ZMCLI_ISOTP_OK);
        ASSERT_EQ(s.sent.size(), 10u);
        const uint64_t gap = zmcli_isotp_stmin_us(c.stmin);
        for (size_t i = 2; i < s.sent.size(); ++i) {
            // sent[0] is the first frame, so sent[i] is CF i; CF 5 and CF 9 each open a block.
            if ((i - 1) % 4 == 0) {
                // The first of a block answers its flow control at once.
                EXPECT_EQ(s.sent_at[i], s.sent_done[i - 1]) << "cf " << i;
                continue;
            }
            // Checked against the true departure, not the reported one, so the kUnknown and
            // kFuture cases must still wait long enough.
            EXPECT_GE(s.sent_at[i], s.departed[i - 1] + gap) << "cf " << i;
            EXPECT_EQ(s.sent_at[i] - s.sent_done[i - 1], c.after_return) << "cf " << i;
        }
    }
}

TEST(IsotpEngine, SenderFollowsBlockSizeAndNewFlowControl) {
    ZMCLI_IsotpConfig cfg = tester();
    Script s;
    // The second flow control changes BS to 3 and STmin to 1 ms.
    int fcs = 0;
    int cfs = 0;
    uint8_t bs = 2;
    // Replies to the first frame and whenever the block count reaches bs. pci == 1 is tested
    // first, so the first frame does not bump cfs. The first reply is BS 2 with STmin 0; from the
    // second reply on, BS 3 and STmin 1.
    s.on_send = [&](Script& sc, const ZMCLI_IsotpFrame& f) {
        uint8_t pci = f.data[0] >> 4;
        if (pci == 1 || (pci == 2 && ++cfs == bs)) {
            cfs = 0;
            if (fcs++ == 1) bs = 3;
            sc.inbox.push_back(frame(kEcu, {0x30, bs, static_cast<uint8_t>(fcs > 1 ? 1 : 0)}));
        }
    };
    auto tp = s.transport();
    // 62 bytes make a first frame and 8 consecutive frames. Flow control comes after the first
    // frame, CF 2 and CF 5; the fourth reply, queued after CF 8, is never read.
    Bytes p = pattern(6 + 7 * 8); // FF + 8 CFs
    ZMCLI_IsotpStats st;
    ASSERT_EQ(zmcli_isotp_engine_send(&cfg, &tp, p.data(), p.size(), 100, &st), ZMCLI_ISOTP_OK);
    // Receive calls happen only for flow control: after FF, after CF 2, then every 3 CFs.
    std::vector<uint8_t> seq;
    for (auto& f : s.sent) seq.push_back(f.data[0]);
    EXPECT_EQ(seq, (std::vector<uint8_t>{0x10, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28}));
    EXPECT_EQ(s.receive_timeouts.size(), 3u);
    EXPECT_EQ(st.fc_frames, 3u);
    EXPECT_EQ(st.last_block_size, 3);
    EXPECT_EQ(st.last_stmin, 1);

    // A peer that never sends the next flow control: the sender times out
    // after the block instead of running on.
    Script silent;
    // After its single CTS of BS 2 the sender sends CF 1 and CF 2, then finds no flow control. The
    // empty inbox returns the timeout status at once.
    silent.on_send = [](Script& sc, const ZMCLI_IsotpFrame& f) {
        if ((f.data[0] >> 4) == 1) sc.inbox.push_back(frame(kEcu, {0x30, 2, 0}));
    };
    auto tp2 = silent.transport();
    EXPECT_EQ(zmcli_isotp_engine_send(&cfg, &tp2, p.data(), p.size(), 100, &st), ZMCLI_ISOTP_TIMEOUT);
    EXPECT_EQ(silent.sent.size(), 3u);
    // The second send rewrites the same stats, and bytes drops to 0 on failure.
    EXPECT_EQ(st.bytes, 0u);
}

TEST(IsotpEngine, SenderFlowControlOutcomes) {
    struct Case {
        const char* what;
        std::vector<Bytes> replies;
        int status;
        uint32_t waits;
        uint32_t accepted; // frames that passed the filter
    } cases[] = {
        {"three WAIT then CTS", {{0x31, 0, 0}, {0x31, 0, 0}, {0x31, 0, 0}, {0x30, 0, 0}}, ZMCLI_ISOTP_OK, 3, 4},
        {"four WAIT",
         {{0x31, 0, 0}, {0x31, 0, 0}, {0x31, 0, 0}, {0x31, 0, 0}, {0x30, 0, 0}},
         ZMCLI_ISOTP_WAIT_LIMIT,
         4,
         4},
        {"overflow", {{0x32, 0, 0}}, ZMCLI_ISOTP_OVERFLOW, 0, 1},
        {"unknown flow status", {{0x33, 0, 0}}, ZMCLI_ISOTP_PROTOCOL_ERROR, 0, 1},
        {"flow control too short", {{0x30, 0}}, ZMCLI_ISOTP_PROTOCOL_ERROR, 0, 1},
        {"single frame instead of flow control", {{0x02, 1, 2}}, ZMCLI_ISOTP_PROTOCOL_ERROR, 0, 1},
        {"no reply", {}, ZMCLI_ISOTP_TIMEOUT, 0, 0},
    };
    // 20 bytes are a first frame and two consecutive frames, so three frames go out on success; on
    // any failure only the first frame did.
    for (auto& c : cases) {
        ZMCLI_IsotpConfig cfg = tester();
        Script s;
        // Frames with the wrong identifier, identifier type or FD flag are
        // skipped on the way.
        s.inbox.push_back(frame(0x123, {0x30, 0, 0}));
        s.inbox.push_back(frame(kEcu, {0x30, 0, 0}, false, true));
        s.inbox.push_back(frame(kEcu, {0x30, 0, 0}, true));
        for (auto& r : c.replies) s.inbox.push_back(frame(kEcu, r));
        auto tp = s.transport();
        Bytes p = pattern(20);
        ZMCLI_IsotpStats st;
        EXPECT_EQ(zmcli_isotp_engine_send(&cfg, &tp, p.data(), p.size(), 100, &st), c.status) << c.what;
        // fc_wait_frames counts every WAIT read, including the fourth, which passes the default
        // limit of 3 and leaves the CTS behind it unread. rx_frames counts frames that passed the
        // identifier, type and FD filter, so the three foreign frames never count.
        EXPECT_EQ(st.fc_wait_frames, c.waits) << c.what;
        EXPECT_EQ(st.rx_frames, c.accepted) << c.what;
        EXPECT_EQ(st.bytes, c.status == 0 ? 20u : 0u) << c.what;
        EXPECT_EQ(s.sent.size(), c.status == 0 ? 3u : 1u) << c.what;
    }
}

// The receiver's status table: what arrives, what comes back.
TEST(IsotpEngine, ReceiverStatusTable) {
    struct Case {
        const char* what;
        std::vector<Bytes> frames;
        size_t capacity;
        int status;
        size_t length_out;          // reported length (status 0 and 7)
        std::vector<Bytes> replies; // flow control we send
        uint32_t max_payload = 4095;
    };
    // Status 7 comes when either a single frame or a first frame is longer than the buffer, and
    // length_out then carries the needed length (5 or 20); every other failure leaves it at the
    // capacity. A first frame past max_payload gets no reply, while one past the buffer gets an
    // overflow flow control, 0x32.
    std::vector<Case> cases = {
        {"single frame", {{0x03, 1, 2, 3, 0xCC, 0xCC, 0xCC, 0xCC}}, 16, 0, 3, {}},
        {"single frame too big for the buffer", {{0x05, 1, 2, 3, 4, 5}}, 4, 7, 5, {}},
        {"single frame longer than its frame", {{0x07, 1, 2, 3}}, 16, 4, 16, {}},
        {"single frame above max_payload", {{0x05, 1, 2, 3, 4, 5}}, 16, 4, 16, {}, 4},
        {"escape single frame with zero length", {{0x00, 0x00, 1, 2}}, 16, 4, 16, {}},
        {"escape single frame missing its length", {{0x00}}, 16, 4, 16, {}},
        {"first frame of length 0", {{0x10, 0x00, 1, 2, 3, 4, 5, 6}}, 16, 4, 16, {}},
        {"first frame one byte long", {{0x10}}, 16, 4, 16, {}},
        {"first frame above max_payload: no reply", {{0x10, 0x20, 1, 2, 3, 4, 5, 6}}, 4095, 6, 4095, {}, 16},
        {"first frame above the buffer: overflow reply", {{0x10, 0x14, 1, 2, 3, 4, 5, 6}}, 16, 7, 20, {{0x32, 0, 0}}},
        {"consecutive frame skipped",
         {{0x10, 0x14, 1, 2, 3, 4, 5, 6}, {0x22, 1, 2, 3, 4, 5, 6, 7}},
         64,
         5,
         64,
         {{0x30, 0, 0}}},
        {"consecutive frame repeated",
         {{0x10, 0x14, 1, 2, 3, 4, 5, 6}, {0x21, 1, 2, 3, 4, 5, 6, 7}, {0x21, 1, 2, 3, 4, 5, 6, 7}},
         64,
         5,
         64,
         {{0x30, 0, 0}}},
        {"consecutive frame missing: timeout",
         {{0x10, 0x14, 1, 2, 3, 4, 5, 6}, {0x21, 1, 2, 3, 4, 5, 6, 7}},
         64,
         2,
         64,
         {{0x30, 0, 0}}},
        {"flow control in place of a consecutive frame",
         {{0x10, 0x14, 1, 2, 3, 4, 5, 6}, {0x30, 0, 0}},
         64,
         4,
         64,
         {{0x30, 0, 0}}},
        {"consecutive frame first", {{0x21, 1, 2}}, 16, 4, 16, {}},
        {"flow control first", {{0x30, 0, 0}}, 16, 4, 16, {}},
        {"reserved frame type", {{0x40, 0, 0}}, 16, 4, 16, {}},
        {"bytes beyond the payload are ignored",
         {{0x10, 0x08, 1, 2, 3, 4, 5, 6}, {0x21, 7, 8, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
         8,
         0,
         8,
         {{0x30, 0, 0}}},
    };
    // The ECU config has no padding, BS 0 and STmin 0, so its CTS is the three bytes 30 00 00.
    for (auto& c : cases) {
        ZMCLI_IsotpConfig cfg = ecu(tester());
        cfg.max_payload = c.max_payload;
        Script s;
        for (auto& f : c.frames) s.inbox.push_back(frame(kTester, f));
        auto tp = s.transport();
        // 0xEE fills the bytes the engine did not write. len goes in as the capacity and comes
        // back as the reported length.
        Bytes buf(c.capacity, 0xEE);
        size_t len = c.capacity;
        ZMCLI_IsotpStats st;
        EXPECT_EQ(zmcli_isotp_engine_receive(&cfg, &tp, buf.data(), &len, 100, &st), c.status) << c.what;
        EXPECT_EQ(len, c.length_out) << c.what;
        ASSERT_EQ(s.sent.size(), c.replies.size()) << c.what;
        for (size_t i = 0; i < c.replies.size(); ++i) EXPECT_EQ(bytes_of(s.sent[i]), c.replies[i]) << c.what;
        EXPECT_EQ(st.bytes, c.status == 0 ? c.length_out : 0u) << c.what;
        EXPECT_EQ(st.fc_frames, c.replies.size()) << c.what;
    }
}

TEST(IsotpEngine, ReceiverFlowControlBlocksAndStats) {
    // Padding is on, so the receiver's flow control fills all 8 bytes with 0xCC.
    ZMCLI_IsotpConfig cfg = ecu(tester(8, false, true));
    cfg.block_size = 2;
    cfg.stmin = 0xF3;
    Script s;
    // First frame, then 5 consecutive frames carrying broker sequence numbers.
    s.inbox.push_back(frame(kTester, {0x10, 41, 0, 1, 2, 3, 4, 5}));
    for (uint8_t i = 1; i <= 5; ++i) {
        auto f = frame(kTester, {static_cast<uint8_t>(0x20 | i), 6, 7, 8, 9, 10, 11, 12});
        // Sequence numbers 101 to 105 and epoch 7 are set on the consecutive frames only.
        f.sequence = 100 + i;
        f.epoch = 7;
        s.inbox.push_back(f);
    }
    // A frame of another node in between does not count.
    s.inbox.insert(s.inbox.begin() + 2, frame(0x7DF, {0x02, 0x3E, 0x00}));
    auto tp = s.transport();
    uint8_t buf[64];
    size_t len = sizeof buf;
    ZMCLI_IsotpStats st;
    ASSERT_EQ(zmcli_isotp_engine_receive(&cfg, &tp, buf, &len, 100, &st), ZMCLI_ISOTP_OK);
    EXPECT_EQ(len, 41u);
    // CTS after the first frame, after CF 2 and CF 4; none after the last.
    ASSERT_EQ(s.sent.size(), 3u);
    for (auto& f : s.sent) EXPECT_EQ(bytes_of(f), (Bytes{0x30, 2, 0xF3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}));
    EXPECT_EQ(st.rx_frames, 6u);
    EXPECT_EQ(st.tx_frames, 3u);
    EXPECT_EQ(st.fc_frames, 3u);
    // The first frame carries sequence 0 from frame(), yet first_sequence is 101, the value of CF
    // 1.
    EXPECT_EQ(st.first_sequence, 101u);
    EXPECT_EQ(st.last_sequence, 105u);
    EXPECT_EQ(st.last_epoch, 7u);
    EXPECT_EQ(st.last_block_size, 2);
    EXPECT_EQ(st.last_stmin, 0xF3);
}

TEST(IsotpEngine, WaitsTimeoutsAndCancellation) {
    ZMCLI_IsotpConfig cfg = ecu(tester());
    uint8_t buf[16];
    size_t len = sizeof buf;

    // Timeout 0: no receive call at all.
    Script s0;
    s0.inbox.push_back(frame(kTester, {0x01, 0x55}));
    auto tp0 = s0.transport();
    EXPECT_EQ(zmcli_isotp_engine_receive(&cfg, &tp0, buf, &len, 0, nullptr), ZMCLI_ISOTP_TIMEOUT);
    EXPECT_TRUE(s0.receive_timeouts.empty());

    // -1 is passed through as "no limit".
    len = sizeof buf;
    ASSERT_EQ(zmcli_isotp_engine_receive(&cfg, &tp0, buf, &len, -1, nullptr), ZMCLI_ISOTP_OK);
    EXPECT_EQ(s0.receive_timeouts, std::vector<int32_t>{-1});

    // Foreign frames keep arriving while the clock runs: each receive gets
    // what is left of the 10 ms, and the wait ends when nothing is left.
    Script s1;
    // Each receive costs 3.5 ms and returns a foreign frame. The first call gets 10 ms; with 6.5
    // ms left the next gets 7, with 3 ms left the next gets 3, and after 10.5 ms none is left.
    // Partial milliseconds round up.
    s1.receive_cost_us = 3500;
    for (int i = 0; i < 10; ++i) s1.inbox.push_back(frame(0x100, {0x01, 0x00}));
    auto tp1 = s1.transport();
    len = sizeof buf;
    ZMCLI_IsotpStats st;
    EXPECT_EQ(zmcli_isotp_engine_receive(&cfg, &tp1, buf, &len, 10, &st), ZMCLI_ISOTP_TIMEOUT);
    EXPECT_EQ(s1.receive_timeouts, (std::vector<int32_t>{10, 7, 3}));
    // Foreign frames are dropped without counting toward rx_frames.
    EXPECT_EQ(st.rx_frames, 0u);

    // Without a clock every call gets the full timeout again.
    Script s2;
    s2.with_clock = false;
    s2.inbox.push_back(frame(0x100, {0x01, 0x00}));
    s2.inbox.push_back(frame(kTester, {0x01, 0x42}));
    auto tp2 = s2.transport();
    len = sizeof buf;
    // The foreign frame is skipped, and the second call gets all 10 ms again.
    EXPECT_EQ(zmcli_isotp_engine_receive(&cfg, &tp2, buf, &len, 10, nullptr), ZMCLI_ISOTP_OK);
    EXPECT_EQ(s2.receive_timeouts, (std::vector<int32_t>{10, 10}));

    // Transport statuses pass through unchanged.
    for (int status :
         {ZMCLI_ISOTP_IO_ERROR, ZMCLI_ISOTP_BROKER_GAP, ZMCLI_ISOTP_BROKER_EPOCH, ZMCLI_ISOTP_CHANNEL_CLOSED}) {
        Script s3;
        s3.empty_status = status;
        auto tp3 = s3.transport();
        len = sizeof buf;
        // cfg is the ECU side, but three bytes fit one single frame, so the send callback's status
        // is the whole result.
        EXPECT_EQ(zmcli_isotp_engine_receive(&cfg, &tp3, buf, &len, 10, nullptr), status);
        Script s4;
        s4.send_status = status;
        auto tp4 = s4.transport();
        EXPECT_EQ(zmcli_isotp_engine_send(&cfg, &tp4, buf, 3, 10, nullptr), status);
    }

    // Cancellation between consecutive frames.
    ZMCLI_IsotpConfig tx = tester();
    Script s5;
    // True once the first frame, CF 1 and CF 2 went out. CF 3 is never sent, and tx_frames still
    // counts the three that were.
    s5.cancel_at_send = 3;
    s5.on_send = cts_peer(0, 0);
    auto tp5 = s5.transport();
    Bytes p = pattern(40);
    EXPECT_EQ(zmcli_isotp_engine_send(&tx, &tp5, p.data(), p.size(), 10, &st), ZMCLI_ISOTP_CANCELLED);
    EXPECT_EQ(s5.sent.size(), 3u);
    EXPECT_EQ(st.tx_frames, 3u);
    // ...and before a wait.
    Script s6;
    // 0 makes cancelled() true before any send, so receive returns without calling the transport.
    s6.cancel_at_send = 0;
    s6.inbox.push_back(frame(kTester, {0x01, 0x42}));
    auto tp6 = s6.transport();
    len = sizeof buf;
    EXPECT_EQ(zmcli_isotp_engine_receive(&cfg, &tp6, buf, &len, 10, nullptr), ZMCLI_ISOTP_CANCELLED);
    EXPECT_TRUE(s6.receive_timeouts.empty());
}

TEST(IsotpEngine, FdReceiveOfEscapeAndLongFrames) {
    // FD link with tx_dl 64 and padding enabled.
    ZMCLI_IsotpConfig cfg = ecu(tester(64, true, true));
    Bytes p = pattern(200);
    Script s;
    // Escape single frame: 0x00, then the length 60 in the second byte, padded with 0xCC to 64.
    Bytes esc = {0x00, 60};
    esc.insert(esc.end(), p.begin(), p.begin() + 60);
    esc.resize(64, 0xCC);
    s.inbox.push_back(frame(kTester, esc, true));
    auto tp = s.transport();
    uint8_t buf[200];
    size_t len = sizeof buf;
    ASSERT_EQ(zmcli_isotp_engine_receive(&cfg, &tp, buf, &len, 10, nullptr), ZMCLI_ISOTP_OK);
    ASSERT_EQ(len, 60u);
    EXPECT_EQ(0, std::memcmp(buf, p.data(), 60));
    // A classic frame on an FD link is not ours.
    Script s2;
    s2.inbox.push_back(frame(kTester, {0x01, 0x42}));
    auto tp2 = s2.transport();
    len = sizeof buf;
    EXPECT_EQ(zmcli_isotp_engine_receive(&cfg, &tp2, buf, &len, 10, nullptr), ZMCLI_ISOTP_TIMEOUT);
    // Our flow control on an FD link with padding fills tx_dl.
    Script s3;
    // First frame of 200 bytes: the length in the second byte and 62 payload bytes filling 64. The
    // consecutive frames then carry 63, 63 and 12 bytes, since 62 + 63 + 63 + 12 = 200.
    Bytes ff = {0x10, 200};
    ff.insert(ff.end(), p.begin(), p.begin() + 62);
    s3.inbox.push_back(frame(kTester, ff, true));
    for (int i = 0; i < 3; ++i) {
        Bytes cf = {static_cast<uint8_t>(0x21 + i)};
        size_t from = 62 + 63 * i;
        size_t n = std::min<size_t>(63, 200 - from);
        cf.insert(cf.end(), p.begin() + from, p.begin() + from + n);
        s3.inbox.push_back(frame(kTester, cf, true));
    }
    auto tp3 = s3.transport();
    len = sizeof buf;
    ASSERT_EQ(zmcli_isotp_engine_receive(&cfg, &tp3, buf, &len, 10, nullptr), ZMCLI_ISOTP_OK);
    EXPECT_EQ(len, 200u);
    EXPECT_EQ(0, std::memcmp(buf, p.data(), 200));
    // Only one CTS, as BS is 0; padding makes it 64 bytes long, on an FD frame.
    ASSERT_EQ(s3.sent.size(), 1u);
    EXPECT_EQ(s3.sent[0].length, 64);
    EXPECT_EQ(s3.sent[0].fd, 1);
}

TEST(IsotpEngine, MonotonicClockHelpers) {
    // Called with a null user pointer. The check bounds the sleep only from below, since a sleep
    // may last longer than asked.
    uint64_t a = zmcli_isotp_monotonic_now_us(nullptr);
    zmcli_isotp_monotonic_sleep_us(nullptr, 2000);
    uint64_t b = zmcli_isotp_monotonic_now_us(nullptr);
    EXPECT_GE(b - a, 2000u); // never early
}

} // namespace
