// The receive broker's worker draining a real channel of the simulated
// analyzer: a daemon slot on one device, frames sent by a second device on
// the same bus, read by several consumers at once; a reopened slot shows its
// readers the new journal.
#include "tests/daemon/daemon_sim_fixture.h"
#include "daemon/host/zmcli_daemon.h"
#include "daemon/host/zmcli_daemon_command.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Virtual channels bind the library's fixed UDP ports: a private network
// namespace keeps them apart from other suites. Runs before main, while the
// process has one thread.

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

ZM_CanMessageTypeDef frame(uint32_t id, uint8_t fill) {
    ZM_CanMessageTypeDef m{};
    m.id.value = ZM_CanIdEncode(id, 0);
    m.ctrl.tx.DLC = 8;
    for (int i = 0; i < 8; ++i) m.payload[i] = static_cast<uint8_t>(fill + i);
    return m;
}

// Received CAN frames (identifier, first data byte) seen through one cursor
// until `want` arrived or the reads time out; epoch changes and gaps counted.
struct Seen {
    std::vector<std::pair<uint32_t, uint8_t>> frames;
    std::vector<uint64_t> sequences;
    int epochs = 0, gaps = 0, detached = 0;
};

void read_until(ZMCLI_RxCursor* c, size_t want, Seen* seen) {
    int idle = 0;
    while (seen->frames.size() < want && idle < 20) {
        ZMCLI_RxRecord rec;
        const int r = zmcli_rx_broker_read(c, &rec, 100);
        if (r == ZMCLI_RX_TIMEOUT) {
            ++idle;
            continue;
        }
        idle = 0;
        if (r == ZMCLI_RX_EPOCH) {
            ++seen->epochs;
        } else if (r == ZMCLI_RX_GAP) {
            ++seen->gaps;
        } else if (r == ZMCLI_RX_DETACHED) {
            ++seen->detached;
            return;
        } else if (r == ZMCLI_RX_RECORD) {
            const unsigned type = rec.data.type & ZM_DATA_TYPE_MASK;
            if (type != ZM_DATA_TYPE_CAN || (rec.data.type & ZM_DATA_FLAG_ECHO)) continue;
            seen->sequences.push_back(rec.sequence);
            seen->frames.emplace_back(ZM_CanIdDecode(rec.data.payload.can.id.value, 0),
                                      rec.data.payload.can.payload[0]);
        } else {
            return;
        }
    }
}

class BrokerOnSimulator : public DaemonOnSimulator {
protected:
    BrokerOnSimulator() : DaemonOnSimulator(kBench) {}
    void SetUp() override {
        DaemonOnSimulator::SetUp();
        if (HasFatalFailure()) return;
        slot_ = daemon_open_channel_spec("5A4D00000001/0", ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120);
        ASSERT_GE(slot_, 0);
        ASSERT_EQ(zmcli_rx_broker_is_attached(slot_), 1);

        ZM_ChannelInfoTypeDef entries[16];
        int32_t count = 16;
        ASSERT_EQ(ZM_Enumerate(entries, &count), ZM_ERROR_OK);
        for (int i = 0; i < count && !sender_; ++i) {
            if (std::string(entries[i].sn, strnlen(entries[i].sn, sizeof entries[i].sn)) != "ZM5021000009" ||
                entries[i].port != 0)
                continue;
            ZM_BitrateTypeDef rate{};
            rate.nbitrate = 500;
            rate.dbitrate = 2000;
            ASSERT_EQ(ZM_OpenEx(&sender_, &entries[i], ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, nullptr, 0),
                      ZM_ERROR_OK);
        }
        ASSERT_NE(sender_, nullptr);
    }
    void TearDown() override {
        if (sender_) ZM_Close(sender_);
        DaemonOnSimulator::TearDown();
    }

    void send(uint32_t first_id, int n) {
        for (int i = 0; i < n; ++i) {
            ZM_CanMessageTypeDef m = frame(first_id + static_cast<uint32_t>(i), static_cast<uint8_t>(i));
            ASSERT_EQ(ZM_WriteCanMessage(sender_, &m, 0, 0, nullptr), ZM_ERROR_OK) << "frame " << i;
        }
    }

    int slot_ = -1;
    ZM_ChannelHandle sender_ = nullptr;
};

TEST_F(BrokerOnSimulator, TwoReadersEachReceiveEveryFrameInOrder) {
    ZMCLI_RxCursor a, b;
    ASSERT_EQ(zmcli_rx_broker_cursor_open_named(slot_, 0, "a", nullptr, &a), 0);
    ASSERT_EQ(zmcli_rx_broker_cursor_open_named(slot_, 0, "b", nullptr, &b), 0);
    constexpr int kFrames = 200;
    Seen seen_a, seen_b;
    std::thread ta([&] { read_until(&a, kFrames, &seen_a); });
    std::thread tb([&] { read_until(&b, kFrames, &seen_b); });
    send(0x100, kFrames);
    ta.join();
    tb.join();

    std::vector<std::pair<uint32_t, uint8_t>> want;
    for (int i = 0; i < kFrames; ++i) want.emplace_back(0x100 + i, static_cast<uint8_t>(i));
    EXPECT_EQ(seen_a.frames, want);
    EXPECT_EQ(seen_b.frames, want);
    EXPECT_EQ(seen_a.sequences, seen_b.sequences);  // the same journal records, not copies taken apart
    EXPECT_EQ(seen_a.gaps + seen_b.gaps + seen_a.epochs + seen_b.epochs, 0);

    // The frames really crossed the bus, and the worker published them.
    EXPECT_NE(sim_.ctl("status tx 0").find("\"tx_frames\":" + std::to_string(kFrames)), std::string::npos)
        << sim_.ctl("status tx 0");
    ZMCLI_RxBrokerStats st;
    ASSERT_EQ(zmcli_rx_broker_stats(slot_, &st), 0);
    EXPECT_GE(st.published, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(st.overwritten, 0u);
    EXPECT_EQ(st.consumers, 2u);
    zmcli_rx_broker_cursor_close(&a);
    zmcli_rx_broker_cursor_close(&b);
}

TEST_F(BrokerOnSimulator, ReopenedSlotShowsTheReaderANewEpoch) {
    ZMCLI_RxCursor c;
    ASSERT_EQ(zmcli_rx_broker_cursor_open_named(slot_, 0, "r", nullptr, &c), 0);
    send(0x200, 3);
    Seen before;
    read_until(&c, 3, &before);
    ASSERT_EQ(before.frames.size(), 3u);
    ZMCLI_RxBrokerStats st;
    ASSERT_EQ(zmcli_rx_broker_stats(slot_, &st), 0);
    const uint64_t old_epoch = st.epoch;

    // Restart closes and reopens the slot in place from its stored entry.
    ASSERT_EQ(daemon_restart_slots(), 0);
    ASSERT_EQ(zmcli_rx_broker_is_attached(slot_), 1);
    ASSERT_EQ(zmcli_rx_broker_stats(slot_, &st), 0);
    EXPECT_NE(st.epoch, old_epoch);

    send(0x300, 4);
    Seen after;
    read_until(&c, 4, &after);
    EXPECT_EQ(after.epochs, 1);
    EXPECT_EQ(after.detached, 0);
    const std::vector<std::pair<uint32_t, uint8_t>> want = {{0x300, 0}, {0x301, 1}, {0x302, 2}, {0x303, 3}};
    EXPECT_EQ(after.frames, want);
    ASSERT_FALSE(after.sequences.empty());
    EXPECT_EQ(after.sequences.front(), 1u);  // the new journal starts over
}

// A LIN-only port: the slot is opened with the LIN sequence and its worker
// publishes the frames the port receives; a restart reopens it as LIN.
// The daemon's threads at once, as in service: frames arriving, broker
// workers publishing, readers on the slot, receive requests served without
// the command lock, commands that claim, open, close and restart under it,
// and finally daemon stop. Run under the sanitizers this is the race check;
// here it checks that every reader's journal stays in order across the
// restarts and that stop leaves every reader detached.
TEST_F(BrokerOnSimulator, CommandsReceiveThreadsAndStopRunConcurrently) {
    std::atomic<bool> sending{true}, stopped{false};
    std::thread sender([&] {
        uint32_t id = 0x100;
        while (sending.load()) {
            ZM_CanMessageTypeDef m = frame(id, static_cast<uint8_t>(id));
            ZM_WriteCanMessage(sender_, &m, 0, 0, nullptr);
            id = id == 0x7FF ? 0x100 : id + 1;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    constexpr int kReaders = 3;
    std::vector<int> disorder(kReaders), records(kReaders), epochs(kReaders), endings(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            ZMCLI_RxCursor c;
            if (zmcli_rx_broker_cursor_open(slot_, 0, &c) != 0)
                return;
            uint64_t last = 0;
            ZMCLI_RxRecord rec[32];
            for (;;) {
                int n = 0;
                const int res = zmcli_rx_broker_read_batch(&c, rec, 32, &n, 20);
                if (res == ZMCLI_RX_DETACHED) {
                    if (stopped.load()) {
                        endings[r] = res;
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a restart is reopening
                    continue;
                }
                if (res == ZMCLI_RX_EPOCH) {
                    ++epochs[r];
                    last = 0;
                }
                for (int i = 0; i < n; ++i) {
                    disorder[r] += rec[i].sequence <= last;
                    last = rec[i].sequence;
                }
                records[r] += n;
            }
            zmcli_rx_broker_cursor_close(&c);
        });
    }

    std::atomic<int> receive_replies{0};
    std::vector<std::thread> receivers;
    for (int w = 0; w < 2; ++w) {
        receivers.emplace_back([&] {
            std::vector<char> reply(4096);
            while (!stopped.load()) {
                daemon_process_concurrent_command("message recv --channel=0 --duration=1", reply.data(), reply.size());
                if (reply[0] != '\0')
                    ++receive_replies;
            }
        });
    }

    // Commands run under the command lock as the accept loop runs them: the
    // receive threads' implicit opens take it too, so a restart is never
    // interleaved with them.
    std::vector<char> reply(1 << 16);
    auto run = [&](const char* request) {
        zmcli_daemon_command_lock();
        daemon_process_command(request, reply.data(), reply.size());
        zmcli_daemon_command_unlock();
        return std::string(reply.data());
    };
    for (int round = 0; round < 6; ++round) {
        EXPECT_EQ(run("channel claim --channel=0 --timeout=1000").rfind("OK: claimed 1", 0), 0u) << reply.data();
        EXPECT_NE(run("daemon status --format=json").find("\"status\":\"ok\""), std::string::npos);
        EXPECT_EQ(run("channel open --channel 5A4D00000001/1").rfind("OK: CAN channel opened", 0), 0u)
            << reply.data();
        EXPECT_EQ(run("channel release --channel=0"), "OK: released 1 channel(s)\n");
        EXPECT_EQ(run("daemon restart"), "OK: restarted\n");
        EXPECT_EQ(run("channel close --channel=5A4D00000001/1"), "OK\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    stopped = true;
    EXPECT_EQ(run("daemon stop"), "OK: stopped\n");
    for (auto& t : readers)
        t.join();
    for (auto& t : receivers)
        t.join();
    sending = false;
    sender.join();

    EXPECT_EQ(daemon_open_slot_count(), 0);
    EXPECT_GT(receive_replies.load(), 0);
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(disorder[r], 0) << "reader " << r;
        EXPECT_GT(records[r], 0) << "reader " << r;
        EXPECT_GE(epochs[r], 1) << "reader " << r << " never saw a restart";
        EXPECT_EQ(endings[r], ZMCLI_RX_DETACHED) << "reader " << r;
    }
}

// The control guard: a channel a remote session owns refuses the commands
// that change it, shared reads still run, and a local claim cannot take it.
TEST_F(BrokerOnSimulator, RemoteOwnerBlocksConfiguringCommandsOnly) {
    const uint8_t session[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ZMCLI_ControlArbiter* a = daemon_arbiter();
    const uint64_t now = static_cast<uint64_t>(zm::platform::monotonic_ms());
    ASSERT_EQ(zmcli_control_claim_remote_session(a, 7, "bench-pc", session, now, 60000), ZMCLI_CONTROL_OK);
    ASSERT_EQ(zmcli_control_claim_remote_channel(a, slot_, session), ZMCLI_CONTROL_OK);

    std::vector<char> reply(1 << 16);
    auto run = [&](const char* request) {
        daemon_process_command(request, reply.data(), reply.size());
        return std::string(reply.data());
    };
    const std::string busy = "ERROR: channel " + std::to_string(slot_) + " control is busy (owner=remote, phase=active)\n";
    EXPECT_EQ(run("channel close --channel=5A4D00000001/0"), busy);
    EXPECT_EQ(run("channel open --channel=5A4D00000001/0 --nbitrate=250"), busy);
    EXPECT_EQ(run("channel claim --channel=5A4D00000001/0").rfind("ERROR: channel claim failed: busy at slot", 0), 0u)
        << reply.data();
    const std::string status = run("daemon status");
    EXPECT_NE(status.find("owner=remote, phase=active"), std::string::npos) << status;
    EXPECT_EQ(daemon_open_slot_count(), 1);
    // A running daemon has no start of its own: the front end gets the
    // unknown-command answer.
    EXPECT_EQ(run("daemon start"), "ERROR: unknown command 'daemon'\n");
}

TEST(BrokerOnSimulatorLin, LinSlotPublishesReceivedFramesAndReopensAsLin) {
    ASSERT_TRUE(g_private_net);
    zm::sim::SimProcess sim;
    std::string err;
    ASSERT_TRUE(sim.start(ZMSIM_PATH, R"({"socketcand": {"port": 0}, "devices": [
      {"name": "mix4", "pid": "0x0042", "serial": "10357", "uid": "5A4D00000002", "firmware": "3.1.0.0",
       "ports": [{"bus": "A", "cap": "0x0006"}, {"bus": "C", "cap": "0x0006"},
                 {"bus": "D", "cap": "0x0002"}, {"bus": "L", "cap": "0x0001"}]}]})",
                          &err))
        << err;
    ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
    ASSERT_EQ(zmcli_rx_broker_init(), 0);
    daemon_slots_reset();
    // A CAN port refuses the LIN open; the LIN port opens in slave mode.
    EXPECT_EQ(daemon_open_lin_channel_spec("10357/0", "slave", nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(daemon_open_lin_channel_spec("10357/3", "slave", "auto", nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(daemon_open_lin_channel_spec("10357/3", "bogus", nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    const int slot = daemon_open_lin_channel_spec("10357/3", "slave", "9600", nullptr, "on", "2.1", "classic");
    ASSERT_GE(slot, 0);
    const DaemonSlot& s = daemon_slots()[slot];
    EXPECT_EQ(s.bus, 2);
    EXPECT_EQ(s.mode, ZM_LIN_MODE_SLAVE);
    EXPECT_EQ(s.bitrate.nbitrate, 9600);
    EXPECT_EQ(s.power, 1u);
    EXPECT_EQ(s.lin_version, 0x21);

    for (int round = 0; round < 2; ++round) {
        ZMCLI_RxCursor c;
        ASSERT_EQ(zmcli_rx_broker_cursor_open(slot, 0, &c), 0);
        ASSERT_NE(sim.ctl("inject mix4 3 lin 0x15 0A0B0C").rfind("OK", 0), std::string::npos);
        ZMCLI_RxRecord rec;
        int r = ZMCLI_RX_TIMEOUT;
        for (int i = 0; i < 20 && r != ZMCLI_RX_RECORD; ++i) r = zmcli_rx_broker_read(&c, &rec, 100);
        ASSERT_EQ(r, ZMCLI_RX_RECORD) << "round " << round;
        EXPECT_EQ(rec.data.type & ZM_DATA_TYPE_MASK, ZM_DATA_TYPE_LIN);
        EXPECT_EQ(rec.data.payload.lin.id & 0x3F, 0x15);
        EXPECT_EQ(rec.data.payload.lin.data[0], 0x0A);
        EXPECT_EQ(rec.data.payload.lin.data[2], 0x0C);
        zmcli_rx_broker_cursor_close(&c);
        if (round == 0) {
            ASSERT_EQ(daemon_restart_slots(), 0);
            const std::string st = sim.ctl("status mix4 3");
            EXPECT_NE(st.find("\"mode\":1,"), std::string::npos) << st;
            EXPECT_NE(st.find("\"nbitrate\":9600,"), std::string::npos) << st;
            EXPECT_NE(st.find("\"lin_voltage\":1,"), std::string::npos) << st;
        }
    }
    daemon_close_all_slots();
    zmcli_rx_broker_shutdown();
    ZM_UnInit();
    sim.stop();
}

} // namespace
