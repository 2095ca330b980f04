// The daemon's traffic handlers on channels of the simulated analyzer, run
// as the accept loop runs them: a capture that falls behind a flood reports
// the gap with the exact number of overwritten frames in every format; a
// capture whose channel is closed or restarted under it ends with the
// stream-changed error; an ISO-TP receive that falls behind ends with the
// broker gap; the typed message send answers as the command does; and
// captures, send series and channel changes at once (the ThreadSanitizer
// pass runs this suite: it is the race check of the traffic paths).
#include "tests/daemon/daemon_sim_fixture.h"
#include "daemon/host/zmcli_daemon.h"
#include "daemon/host/zmcli_daemon_command.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "daemon/core/zmcli_daemon_traffic.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {


// Two CAN FD analyzers whose first ports share bus "A".
const char* kBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "rx", "pid": "0x5021", "serial": "ZM5021000001", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]},
    {"name": "tx", "pid": "0x5021", "serial": "ZM5021000009", "uid": "5A4D00000009",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "C"}]}
  ]
})";

// A request served on the main loop: under the command lock, as the accept
// loop serves it.
std::string run_locked(const std::string& request) {
    std::vector<char> reply(65536);
    zmcli_daemon_command_lock();
    daemon_process_command(request.c_str(), reply.data(), reply.size());
    zmcli_daemon_command_unlock();
    return reply.data();
}

// A request served on a receive or traffic thread (no lock held).
std::string run_concurrent(const std::string& request) {
    std::vector<char> reply(ZMCLI_DAEMON_BUFFER);
    daemon_process_concurrent_command(request.c_str(), reply.data(), reply.size());
    return reply.data();
}

bool wait_for(const std::function<bool()>& done, int64_t limit_ms = 10000) {
    const int64_t end = zm::platform::monotonic_ms() + limit_ms;
    while (!done()) {
        if (zm::platform::monotonic_ms() > end) return false;
        zm::platform::sleep_ms(2);
    }
    return true;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

unsigned long long number_after(const std::string& text, const std::string& key, std::size_t from = 0) {
    const std::size_t at = text.find(key, from);
    return at == std::string::npos ? ~0ull : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

// The flood index a frame carries in its first four data bytes (little
// endian), from the hex text of the data.
long index_of_hex(const std::string& hex) {
    if (hex.size() < 8) return -1;
    long v = 0;
    for (int i = 3; i >= 0; i--) v = v * 256 + std::strtol(hex.substr(static_cast<std::size_t>(i) * 2, 2).c_str(), nullptr, 16);
    return v;
}

// What one capture saw: flood indices in order, and the dropped count of
// each gap event at the point of the stream where it was reported.
struct Capture {
    std::vector<long> indices;
    std::vector<std::pair<std::size_t, unsigned long long>> gaps;  // (frames before it, dropped)
};

// Frames must come in flood order, and every hole in the order must be
// explained exactly by the gap reported at that point (jsonl), or by the
// reported total (json and text, which report one total).
void expect_exact_accounting(const Capture& c, long flood, unsigned long long dropped_total, const char* format) {
    SCOPED_TRACE(format);
    unsigned long long holes = 0;
    long last = -1;
    for (long i : c.indices) {
        ASSERT_GT(i, last) << "frames out of order";
        holes += static_cast<unsigned long long>(i - last - 1);
        last = i;
    }
    holes += static_cast<unsigned long long>(flood - 1 - last);
    EXPECT_GT(dropped_total, 0u) << "the capture never fell behind the flood";
    EXPECT_EQ(holes, dropped_total);
    EXPECT_EQ(static_cast<unsigned long long>(c.indices.size()) + dropped_total,
              static_cast<unsigned long long>(flood));
}

class TrafficOnSimulator : public DaemonOnSimulator {
protected:
    TrafficOnSimulator() : DaemonOnSimulator(kBench) {}
    void SetUp() override {
        DaemonOnSimulator::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(daemon_open_channel_spec("5A4D00000001/0", ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120), 0);
        ASSERT_EQ(zmcli_rx_broker_is_attached(0), 1);
    }
};

// Three captures (jsonl, json, text) on one slot while a flood several
// times the ring is published into it faster than they read it.
TEST_F(TrafficOnSimulator, CaptureBehindAFloodReportsTheGapAndTheExactDroppedCount) {
    constexpr long kFlood = 5 * static_cast<long>(ZMCLI_RX_DEFAULT_CAPACITY);
    const char* formats[] = {"--format=jsonl", "--format=json", ""};
    std::string replies[3];
    std::vector<std::thread> captures;
    for (int i = 0; i < 3; i++)
        captures.emplace_back([&, i] {
            replies[i] = run_concurrent(std::string("message recv --channel=0 --duration=2 ") + formats[i]);
        });
    ASSERT_TRUE(wait_for([] { return zmcli_rx_broker_consumer_count(0) == 3; }));
    ZM_DataTypeDef rec{};
    rec.type = ZM_DATA_TYPE_CAN;
    rec.len = 72;
    rec.payload.can.id.value = ZM_CanIdEncode(0x100, 0);
    rec.payload.can.ctrl.tx.DLC = 8;
    for (long i = 0; i < kFlood; i++) {
        std::memcpy(rec.payload.can.payload, &i, 4);
        rec.timestamp = static_cast<uint32_t>(i);
        ASSERT_EQ(zmcli_rx_broker_publish(0, &rec), 0);
    }
    for (auto& t : captures) t.join();

    {  // JSON lines: each gap event where it happened, with its own count.
        Capture c;
        unsigned long long total = 0;
        for (const std::string& l : lines_of(replies[0])) {
            if (l.find("\"event\":\"gap\"") != std::string::npos) {
                const unsigned long long d = number_after(l, "\"dropped\":");
                c.gaps.emplace_back(c.indices.size(), d);
                total += d;
                EXPECT_EQ(l.rfind("{\"status\":\"error\",\"event\":\"gap\",\"channel\":0,", 0), 0u) << l;
            } else {
                ASSERT_EQ(l.rfind("{\"channel\":0,\"id\":\"0x100\",\"dlc\":8,", 0), 0u) << l;
                c.indices.push_back(index_of_hex(l.substr(l.find("\"data\":\"") + 8, 16)));
            }
        }
        ASSERT_FALSE(c.gaps.empty());
        // The ring may turn over again while a gap is being reported: the
        // events met before one frame add up to the hole in front of it.
        std::map<std::size_t, unsigned long long> hole_at;
        for (const auto& [before, dropped] : c.gaps) hole_at[before] += dropped;
        for (const auto& [before, dropped] : hole_at) {
            const long prev = before == 0 ? -1 : c.indices[before - 1];
            ASSERT_LT(before, c.indices.size()) << "a gap after the last frame";
            EXPECT_EQ(static_cast<unsigned long long>(c.indices[before] - prev - 1), dropped)
                << "gap before frame " << before;
        }
        expect_exact_accounting(c, kFlood, total, "jsonl");
    }
    {  // JSON: one document, the totals and the receive_gap error.
        const std::string& doc = replies[1];
        Capture c;
        for (std::size_t at = doc.find("\"data\":\""); at != std::string::npos; at = doc.find("\"data\":\"", at + 1))
            c.indices.push_back(index_of_hex(doc.substr(at + 8, 16)));
        const unsigned long long dropped = number_after(doc, "\"dropped\":");
        EXPECT_EQ(number_after(doc, "\"received\":"), c.indices.size());
        EXPECT_GE(number_after(doc, "\"gaps\":"), 1u);
        EXPECT_NE(doc.find("\"status\":\"error\",\"message\":\"Receive journal gap detected\",\"error\":{\"code\":"
                           "\"receive_gap\",\"message\":\"" +
                           std::to_string(dropped) + " retained event(s) were overwritten\",\"details\":{\"dropped\":" +
                           std::to_string(dropped) + "},\"retryable\":true}}\n"),
                  std::string::npos)
            << doc.substr(doc.size() > 400 ? doc.size() - 400 : 0);
        expect_exact_accounting(c, kFlood, dropped, "json");
    }
    {  // Text: the frames, then the warning with the total.
        Capture c;
        unsigned long long dropped = 0;
        for (const std::string& l : lines_of(replies[2])) {
            if (l.rfind("WARN: receive gap: ", 0) == 0) {
                dropped = std::strtoull(l.c_str() + 19, nullptr, 10);
                EXPECT_NE(l.find(" event(s) overwritten"), std::string::npos) << l;
                continue;
            }
            ASSERT_EQ(l.rfind("RX CH0 ID=0x100 DLC=8 [", 0), 0u) << l;
            std::string hex;
            for (std::size_t p = 23; p + 2 <= l.size() && hex.size() < 8; p += 3) hex += l.substr(p, 2);
            c.indices.push_back(index_of_hex(hex));
        }
        EXPECT_EQ(lines_of(replies[2]).back().rfind("WARN: receive gap: ", 0), 0u);
        expect_exact_accounting(c, kFlood, dropped, "text");
    }
}

// The journal a capture reads goes away (close) or is replaced (restart):
// the capture ends at once with the stream-changed error, whatever it had.
TEST_F(TrafficOnSimulator, ClosingOrRestartingTheChannelEndsACaptureWithStreamChanged) {
    const char* changes[] = {"daemon restart", "channel close --channel=0"};
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        if (daemon_open_slot_count() == 0) {
            ASSERT_EQ(daemon_open_channel_spec("5A4D00000001/0", ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120),
                      0);
        }
        std::string reply;
        const int64_t start = zm::platform::monotonic_ms();
        std::thread capture([&] { reply = run_concurrent("message recv --channel=0 --duration=30"); });
        ASSERT_TRUE(wait_for([] { return zmcli_rx_broker_consumer_count(0) == 1; }));
        ZM_DataTypeDef rec{};
        rec.type = ZM_DATA_TYPE_CAN;
        rec.payload.can.ctrl.tx.DLC = 1;
        ASSERT_EQ(zmcli_rx_broker_publish(0, &rec), 0);  // a frame already taken changes nothing
        const std::string answer = run_locked(change);
        EXPECT_EQ(answer.rfind("OK", 0), 0u) << answer;
        capture.join();
        EXPECT_EQ(reply, "ERROR: RX stream changed while receiving\n");
        EXPECT_LT(zm::platform::monotonic_ms() - start, 20000) << "the capture ran to its own end";
        EXPECT_EQ(zmcli_rx_broker_consumer_count(0), 0);
    }
}

// A CAN frame written by a node of bus A outside the daemon.
void peer_write(ZM_ChannelHandle peer, uint32_t id, std::vector<uint8_t> bytes) {
    ZM_CanMessageTypeDef m{};
    m.id.value = ZM_CanIdEncode(id, 0);
    m.ctrl.tx.DLC = static_cast<uint8_t>(bytes.size());
    std::memcpy(m.payload, bytes.data(), bytes.size());
    ASSERT_EQ(ZM_WriteCanMessage(peer, &m, 0, 1000, nullptr), ZM_ERROR_OK);
}

bool peer_sees(ZM_ChannelHandle peer, uint32_t id, uint8_t first_byte, int timeout_ms) {
    const int64_t end = zm::platform::monotonic_ms() + timeout_ms;
    while (zm::platform::monotonic_ms() < end) {
        ZM_DataTypeDef d;
        if (ZM_Read(peer, &d) == ZM_ERROR_OK) {
            const bool echo = (d.type & ZM_DATA_FLAG_ECHO) != 0;
            if (!echo && (d.type & ZM_DATA_TYPE_MASK) == ZM_DATA_TYPE_CAN &&
                ZM_CanIdDecode(d.payload.can.id.value, 0) == id && d.payload.can.payload[0] == first_byte)
                return true;
            continue;
        }
        zm::platform::sleep_ms(1);
    }
    return false;
}

// isotp recv served by the daemon falls behind its slot's journal: its link
// is held in the write of its flow control (the device keeps the transmit
// event back) while more than the 8192-record ring is published. The reply
// is the broker gap, never a payload that silently lacks frames.
TEST_F(TrafficOnSimulator, IsotpRecvThatFallsBehindTheJournalEndsWithTheBrokerGap) {
    ZM_ChannelInfoTypeDef entries[16];
    int32_t count = 16;
    ASSERT_EQ(ZM_Enumerate(entries, &count), ZM_ERROR_OK);
    ZM_ChannelHandle peer = nullptr;
    for (int i = 0; i < count && peer == nullptr; ++i) {
        if (std::string(entries[i].sn, strnlen(entries[i].sn, sizeof entries[i].sn)) != "ZM5021000009" ||
            entries[i].port != 0)
            continue;
        ZM_BitrateTypeDef rate{};
        rate.nbitrate = 500;
        rate.dbitrate = 2000;
        ASSERT_EQ(ZM_OpenEx(&peer, &entries[i], ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, nullptr, 0),
                  ZM_ERROR_OK);
    }
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(sim_.ctl("withhold rx on"), "OK\n");
    std::string reply;
    std::thread receiving([&] { reply = run_concurrent("isotp recv --channel=0 --timeout=5000"); });
    ASSERT_TRUE(wait_for([] { return zmcli_rx_broker_consumer_count(0) == 1; }));
    peer_write(peer, 0x7E8, {0x10, 100, 1, 2, 3, 4, 5, 6});  // first frame of 100 bytes
    EXPECT_TRUE(peer_sees(peer, 0x7E0, 0x30, 3000));          // the daemon's flow control
    ZM_DataTypeDef filler{};
    filler.type = ZM_DATA_TYPE_CAN;
    filler.payload.can.id.value = ZM_CanIdEncode(0x100, 0);
    filler.payload.can.ctrl.tx.DLC = 8;
    for (uint32_t i = 0; i < 2 * ZMCLI_RX_DEFAULT_CAPACITY; ++i) ASSERT_EQ(zmcli_rx_broker_publish(0, &filler), 0);
    EXPECT_EQ(sim_.ctl("withhold rx off"), "OK\n");
    EXPECT_EQ(sim_.ctl("release rx"), "OK\n");
    peer_write(peer, 0x7E8, {0x21, 7, 8, 9, 10, 11, 12, 13});
    receiving.join();
    ZM_Close(peer);
    EXPECT_EQ(reply.rfind("ERROR: isotp recv failed: ", 0), 0u) << reply;
    EXPECT_NE(reply.find("(receive broker gap)\n"), std::string::npos) << reply;
}

// What each concurrent request may answer while channels come and go.
bool recv_reply_ok(const std::string& r) {
    if (r == "ERROR: RX stream changed while receiving\n") return true;
    if (r.rfind("ERROR: could not open channel", 0) == 0) return true;
    for (const std::string& l : lines_of(r)) {
        // Only the frames the senders put on the bus, whole.
        if (l.rfind("{\"channel\":", 0) == 0) {
            if (l.find("\"id\":\"0x101\",\"dlc\":2,\"ide\":0,\"fdf\":0,\"brs\":0,\"rtr\":0,") == std::string::npos ||
                l.find("\"data\":\"A55A\"}") == std::string::npos)
                return false;
        } else if (l.find("\"event\":\"summary\"") == std::string::npos && l.find("\"event\":\"gap\"") == std::string::npos) {
            return false;
        }
    }
    return true;
}

bool send_reply_ok(const std::string& r) {
    return r == "OK: sent 20 message(s)\n" || r.rfind("ERROR: send failed (", 0) == 0 ||
           r.rfind("ERROR: send stopped after ", 0) == 0 ||
           r.rfind("ERROR: channel 5A4D00000009/0 is not open in the daemon; ", 0) == 0 ||
           r.rfind("{\"status\":\"ok\",\"sent\":20,", 0) == 0 || r.rfind("{\"status\":\"error\",\"error\":", 0) == 0;
}

// Captures, send series (text and JSON) and single sends off the main
// loop, while the main loop closes, reopens and restarts the channels they
// use and finally stops the daemon. Every request answers one of its
// documented replies, captures see only whole frames that were sent, and
// no send is left running.
TEST_F(TrafficOnSimulator, CapturesSendsAndChannelChangesRunConcurrently) {
    ASSERT_EQ(daemon_open_channel_spec("5A4D00000009/0", ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120), 1);
    std::atomic<bool> stopping{false};
    std::atomic<int> bad{0}, frames{0}, sends_ok{0};
    std::mutex bad_lock;
    std::string first_bad;
    auto note_bad = [&](const std::string& r) {
        std::lock_guard<std::mutex> lk(bad_lock);
        if (bad++ == 0) first_bad = r;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&] {
            while (!stopping.load()) {
                const std::string r = run_concurrent("message recv --channel=5A4D00000001/0 --count=5 --duration=1 --format=jsonl");
                if (!recv_reply_ok(r)) note_bad(r);
                for (const std::string& l : lines_of(r)) frames += l.rfind("{\"channel\":", 0) == 0;
            }
        });
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&, i] {
            const std::string request = std::string("message send --channel=5A4D00000009/0 --id=0x101 --data=A55A --count=20 --cycle=1") +
                                        (i ? " --format=json" : "");
            while (!stopping.load()) {
                const std::string r = run_concurrent(request);
                if (!send_reply_ok(r)) note_bad(r);
                sends_ok += r == "OK: sent 20 message(s)\n" || r.rfind("{\"status\":\"ok\"", 0) == 0;
            }
        });

    const struct {
        const char* request;
        const char* reply;
    } rounds[] = {
        {"channel close --channel=5A4D00000009/0", "OK\n"},
        {"channel open --channel=5A4D00000009/0", "OK: CAN channel opened"},
        {"message send --channel=5A4D00000009/0 --id=0x101 --data=A55A", "OK: sent 1 message(s)\n"},
        {"daemon restart", "OK: restarted\n"},
        {"channel close --channel=5A4D00000001/0", "OK\n"},
        {"channel open --channel=5A4D00000001/0", "OK: CAN channel opened"},
    };
    for (int round = 0; round < 5; round++) {
        for (const auto& step : rounds) {
            const std::string r = run_locked(step.request);
            // A capture may have opened slot 0 again on its own after the close.
            if (std::strncmp(step.request, "channel open", 12) == 0 && r.find("already open") != std::string::npos)
                continue;
            EXPECT_EQ(r.rfind(step.reply, 0), 0u) << step.request << ": " << r;
            zm::platform::sleep_ms(40);
        }
    }
    // Under a sanitizer on a loaded machine the rounds may leave no room for
    // a whole series: the senders get up to 10 s more to finish one.
    for (int i = 0; i < 200 && sends_ok.load() == 0; i++) zm::platform::sleep_ms(50);
    stopping = true;
    EXPECT_EQ(run_locked("daemon stop"), "OK: stopped\n");
    for (auto& t : threads) t.join();

    EXPECT_EQ(bad.load(), 0) << first_bad;
    EXPECT_GT(frames.load(), 0);
    EXPECT_GT(sends_ok.load(), 0);
    EXPECT_EQ(daemon_traffic_active(), 0);
    // Slot 0 may have been opened again by a capture that was choosing its
    // channels as the daemon stopped; the senders' slot opens only here.
    EXPECT_FALSE(daemon_slots()[1].open);
    EXPECT_EQ(zmcli_rx_broker_is_attached(1), 0);
}

// The typed send that the Web routes and services call: its result carries
// what a service reports (a series of three is three frames on the bus) and
// it refuses with the command's texts, including the checks only a typed
// caller can reach (the command's words never get that far).
TEST_F(TrafficOnSimulator, TypedSendCountsItsSeriesAndRefusesAsTheCommandDoes) {
    ASSERT_EQ(daemon_open_channel_spec("5A4D00000009/0", ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120), 1);
    ZMCLI_RxCursor cursor{};
    ASSERT_EQ(zmcli_rx_broker_cursor_open_named(0, 0, "typed-send", nullptr, &cursor), 0);
    auto base = [] {
        DaemonMessageSendRequest q;
        q.channel = "5A4D00000009/0";
        q.id_given = true;
        q.id = 0x101;
        return q;
    };

    DaemonMessageSendRequest q = base();
    q.payload = {0xA5, 0x5A};
    q.count = 3;
    DaemonMessageSendResult r;
    ASSERT_EQ(daemon_message_send(q, false, &r), 0) << r.error;
    EXPECT_EQ(r.outcome, DaemonSendOutcome::Sent);
    EXPECT_FALSE(r.lin);
    EXPECT_EQ(r.sent, 3);
    EXPECT_EQ(r.requested, 3);
    EXPECT_EQ(r.channel, 1);
    EXPECT_EQ(r.id, 0x101u);
    int seen = 0;
    wait_for([&] {
        ZMCLI_RxRecord rec;
        while (zmcli_rx_broker_read(&cursor, &rec, 0) == ZMCLI_RX_RECORD) {
            const ZM_CanMessageTypeDef& m = rec.data.payload.can;
            seen += ZM_CanIdDecode(m.id.value, false) == 0x101 && (m.ctrl.value & 0x0F) == 2 && m.payload[0] == 0xA5 &&
                    m.payload[1] == 0x5A;
        }
        return seen >= 3;
    }, 5000);
    zmcli_rx_broker_cursor_close(&cursor);
    EXPECT_EQ(seen, 3);
    std::string reply;
    daemon_message_send_reply(r, true, &reply);
    EXPECT_EQ(reply, "{\"status\":\"ok\",\"sent\":3,\"errors\":0,\"channel\":1,\"id\":\"0x101\"}\n");

    // Each case: the command's words after "message send --id=0x101", and
    // the same request typed.
    const std::string ch = "--channel=5A4D00000009/0 ";
    const struct {
        std::string words;
        std::function<void(DaemonMessageSendRequest&)> set;
        DaemonSendOutcome outcome;
    } cases[] = {
        {ch + "--id=0x20000000", [](DaemonMessageSendRequest& x) { x.id = 0x20000000; }, DaemonSendOutcome::Refused},
        {ch + "--data=000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
              "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F40",
         [](DaemonMessageSendRequest& x) {
             for (int i = 0; i <= 64; i++) x.payload.push_back(static_cast<uint8_t>(i));
         },
         DaemonSendOutcome::Refused},
        {ch + "--data=A55A --dlc=1",
         [](DaemonMessageSendRequest& x) { x.payload = {0xA5, 0x5A}; x.dlc_given = true; x.dlc = 1; },
         DaemonSendOutcome::Refused},
        {ch + "--timeout=60001", [](DaemonMessageSendRequest& x) { x.timeout_ms = 60001; }, DaemonSendOutcome::Refused},
        {ch + "--cycle=60001", [](DaemonMessageSendRequest& x) { x.cycle_ms = 60001; }, DaemonSendOutcome::Refused},
        {ch + "--type=request", [](DaemonMessageSendRequest& x) { x.type = "request"; }, DaemonSendOutcome::Refused},
        {ch + "--type=remote --data=01", [](DaemonMessageSendRequest& x) { x.type = "remote"; x.payload = {1}; },
         DaemonSendOutcome::Refused},
        {"--channel=5A4D00000009/1", [](DaemonMessageSendRequest& x) { x.channel = "5A4D00000009/1"; },
         DaemonSendOutcome::NotOpen},
        {"", [](DaemonMessageSendRequest& x) { x.channel.reset(); }, DaemonSendOutcome::NotOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        DaemonMessageSendRequest x = base();
        c.set(x);
        DaemonMessageSendResult got;
        EXPECT_EQ(daemon_message_send(x, false, &got), -1);
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.sent, 0);
        const std::string command = run_locked("message send --id=0x101 " + c.words);
        EXPECT_EQ(command.rfind("ERROR: ", 0), 0u) << command;
        EXPECT_EQ("ERROR: " + got.error + "\n", command);
    }
}

} // namespace
