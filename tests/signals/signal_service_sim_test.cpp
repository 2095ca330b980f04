// The signal service over the real library: the daemon's slot on a channel
// of the simulated analyzer (fake libusb), its broker worker publishing what
// the channel receives. Frames come from independent peers on the same bus:
// python-can over the simulator's socketcand, and a second simulated port.
// Decoded values must equal canmatrix's decode of the frames sent; device
// timestamps must stay monotonic across the 32-bit wrap.
#include "daemon/services/signals/zmcli_signal_service.h"
#include "zm_test_paths.h"

#include "tests/daemon/daemon_sim_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSocketcandPort = 29536;
// The receiving analyzer's clock starts 4 s before its 32-bit wrap (room
// for a slow start under the sanitizers).
constexpr uint64_t kWrap = 1ull << 32;
// Ticks below the 32-bit wrap. The wrap test divides the distance by 1000 to get milliseconds, so
// one tick is a microsecond and 4000000 ticks are the 4 s named above.
constexpr uint64_t kClockStart = kWrap - 4000000;

// Two analyzers share bus A. "rx" carries the shifted clock and is the device whose uid SetUp
// opens. "tx" is found by its serial in open_sender. Bus "A" is also the bus name handed to the
// python peer, so every sender reaches the same receiving port.
const std::string kBench = R"({
  "socketcand": {"port": )" + std::to_string(kSocketcandPort) + R"(},
  "devices": [
    {"name": "rx", "pid": "0x5021", "serial": "ZM5021000001", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "clock_start": )" + std::to_string(kClockStart) + R"(, "ports": [{"bus": "A"}]},
    {"name": "tx", "pid": "0x5021", "serial": "ZM5021000009", "uid": "5A4D00000009",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}]}
  ]
})";

// A non-empty ZM_FIXTURES_DIR wins, then a non-empty ZM_FIXTURES. Failing both, the build's
// default path is used. An empty variable counts as unset.
std::string fixtures_dir() {
    if (const char* env = std::getenv("ZM_FIXTURES_DIR"); env && *env) return env;
    if (const char* env = std::getenv("ZM_FIXTURES"); env && *env) return env;
    return ZM_FIXTURES_DEFAULT;
}

// Runs the daemon on the two-analyzer bench. It holds one receiving slot, the signal service
// reading that slot, and, for the wrap test only, a handle on the second analyzer used as a plain
// sender.
class SignalsOnSimulator : public DaemonOnSimulator {
  protected:
    SignalsOnSimulator() : DaemonOnSimulator(kBench.c_str()) {}
    // The state directory is made and exported before the base SetUp starts the daemon, so the
    // daemon's state lands in this test's own temporary directory.
    void SetUp() override {
        char tmpl[] = "/tmp/zm-signal-sim-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("ZMCLI_STATE_DIR", dir_.c_str(), 1);
        DaemonOnSimulator::SetUp();
        if (HasFatalFailure()) return;
        // Port 0 of the "rx" analyzer, addressed by uid, at nominal 500 and data 2000: the same
        // pair open_sender gives the sender. The broker must be attached to the slot, because
        // plans read the slot through it.
        slot_ = daemon_open_channel_spec("5A4D00000001/0", ZM_CAN_MODE_NORMAL, 500, 2000, ZM_TERMINATION_120);
        ASSERT_GE(slot_, 0);
        ASSERT_EQ(zmcli_rx_broker_is_attached(slot_), 1);
        svc_ = zmcli_signal_service_create();
        ASSERT_NE(svc_, nullptr);
    }
    // The service is torn down first, while the daemon and its broker still exist. Then the sender
    // is closed if one was opened, the daemon stops, and the directory goes. Errors from the
    // removal are swallowed through the error_code.
    void TearDown() override {
        zmcli_signal_service_destroy(svc_);
        if (sender_) ZM_Close(sender_);
        DaemonOnSimulator::TearDown();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Capacity 0 takes the default history size. On refusal the expectation fails with the file,
    // the message and the service's reason, and the still-empty id buffer is returned.
    std::string add(const std::string& dbc, const char* message) {
        char id[64] = "", error[512] = "";
        EXPECT_EQ(zmcli_signal_service_add_plan(svc_, slot_, nullptr, dbc.c_str(), message, 0, id, sizeof id, error,
                                                sizeof error),
                  0)
            << dbc << ":" << message << ": " << error;
        return id;
    }
    // Pumps until `want` decoded frames over every plan or 10 s of quiet.
    uint64_t pump_until(uint64_t want) {
        uint64_t decoded = 0;
        // Each round waits up to 50 ms for at most 512 records. `idle` counts only consecutive
        // empty rounds, so any record restarts the quiet period: 200 empty rounds of 50 ms make
        // the 10 s.
        for (int idle = 0; idle < 200 && decoded < want;) {
            int taken = 0;
            EXPECT_EQ(zmcli_signal_service_pump(svc_, 50, 512, &taken), 0);
            idle = taken == 0 ? idle + 1 : 0;
            // The plan stats are running totals, so the sum is rebuilt from zero each round rather
            // than added to.
            decoded = 0;
            for (size_t i = 0; i < zmcli_signal_service_plan_count(svc_); ++i) {
                ZMCLI_SignalPlanStats st{};
                zmcli_signal_service_plan_at(svc_, i, &st);
                decoded += st.decoded_frames;
            }
        }
        return decoded;
    }
    // A buffer of the default capacity holds a default-sized plan's whole history. Reading from
    // sequence 0 over all signals must therefore never come back truncated.
    std::vector<ZMCLI_SignalSample> all(const std::string& plan) {
        std::vector<ZMCLI_SignalSample> out(ZMCLI_SIGNAL_DEFAULT_CAPACITY);
        size_t count = 0;
        uint64_t lo = 0, hi = 0;
        int truncated = 0;
        EXPECT_EQ(zmcli_signal_service_history(svc_, plan.c_str(), nullptr, 0, out.data(), out.size(), &count, &lo,
                                               &hi, &truncated),
                  0);
        EXPECT_EQ(truncated, 0);
        out.resize(count);
        return out;
    }
    // At most 16 channels are listed. The loop stops at the first whose serial is the "tx"
    // device's, and it is opened with the receiving slot's bitrates so both ends agree on bus A.
    void open_sender() {
        ZM_ChannelInfoTypeDef entries[16];
        int32_t count = 16;
        ASSERT_EQ(ZM_Enumerate(entries, &count), ZM_ERROR_OK);
        for (int i = 0; i < count && !sender_; ++i) {
            // The serial field need not be NUL-terminated, so its length is bounded by the field's
            // size.
            if (std::string(entries[i].sn, strnlen(entries[i].sn, sizeof entries[i].sn)) != "ZM5021000009") continue;
            ZM_BitrateTypeDef rate{};
            rate.nbitrate = 500;
            rate.dbitrate = 2000;
            ASSERT_EQ(ZM_OpenEx(&sender_, &entries[i], ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, nullptr, 0),
                      ZM_ERROR_OK);
        }
        ASSERT_NE(sender_, nullptr);
    }

    std::string dir_;
    // Stays -1 until SetUp opens the channel.
    int slot_ = -1;
    ZMCLI_SignalService* svc_ = nullptr;
    // Set only by open_sender; TearDown closes it when it is set.
    ZM_ChannelHandle sender_ = nullptr;
};

// One frame as canmatrix decoded it.
struct Expected {
    std::string message;
    // The payload as the peer printed it, used only to label failures.
    std::string data;
    // Set for a frame that canmatrix could not decode; such a frame is counted but not compared.
    bool undecodable = false;
    // Signals that canmatrix left out of this frame. Our samples with these names are neither
    // compared nor expected.
    std::set<std::string> outside;
    // Signal name mapped to canmatrix's raw integer and physical value.
    std::map<std::string, std::pair<uint64_t, double>> signals;
};

// Reads the peer's stdout line by line. "F message data" opens a frame; "S name raw phys" adds a
// signal to it; "O name" marks a signal as outside; "X" marks the frame undecodable. Lines before
// the first F, and unknown kinds, are ignored. For example, "F Target64 …" followed by "S X 4094
// -1" yields one frame holding X = (4094, -1.0).
std::vector<Expected> parse_expected(const std::string& path) {
    std::vector<Expected> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string kind;
        w >> kind;
        if (kind == "F") {
            out.emplace_back();
            w >> out.back().message >> out.back().data;
        } else if (out.empty()) {
            continue;
        } else if (kind == "S") {
            std::string name, raw, phys;
            w >> name >> raw >> phys;
            out.back().signals[name] = {std::strtoull(raw.c_str(), nullptr, 10), std::strtod(phys.c_str(), nullptr)};
        } else if (kind == "O") {
            std::string name;
            w >> name;
            out.back().outside.insert(name);
        } else if (kind == "X") {
            out.back().undecodable = true;
        }
    }
    return out;
}

bool close_enough(double a, double b) {
    // A relative tolerance of 1e-9 on the larger magnitude, which becomes absolute 1e-9 near zero.
    // Example: 1000 against 1000.0000005 differ by 5e-7, within 1e-6, so they pass.
    return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

TEST_F(SignalsOnSimulator, SamplesEqualCanmatrixDecodeOfFramesFromAPythonPeer) {
    const fs::path dbc_dir = fs::path(fixtures_dir()) / "dbc";
    if (!fs::exists(dbc_dir / "ESR.dbc")) GTEST_SKIP() << "shared DBC fixtures not found under " << dbc_dir;
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
    // Motorola and signed; multiplexed; extended; multiplexed again; Motorola.
    const std::vector<std::pair<std::string, const char*>> messages = {
        {(dbc_dir / "ESR.dbc").string(), "Target64"},
        {(dbc_dir / "tesla_can.dbc").string(), "UI_driverAssistRoadSign"},
        {(dbc_dir / "vw_mqb.dbc").string(), "KN_Airbag_01"},
        {(dbc_dir / "vw_mqb.dbc").string(), "VIN_01"},
        {(dbc_dir / "bmw_e9x_e8x.dbc").string(), "AccPedal"},
    };
    std::map<std::string, std::string> plan_of; // message -> plan id
    // Five different messages make five plans, even though two of them come from the same file.
    for (const auto& [dbc, message] : messages) plan_of[message] = add(dbc, message);
    ASSERT_EQ(zmcli_signal_service_plan_count(svc_), messages.size());

    constexpr int kFramesEach = 20;
    const std::string expected_path = dir_ + "/expected.txt";
    // The peer's stdout, one F/S/O/X report per frame it sent, goes straight into this file for
    // parse_expected.
    const int out_fd = ::open(expected_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    // The script receives the socketcand port, the bus, the frame count per message and its mode,
    // followed by one "file:message" pair per plan.
    std::vector<std::string> argv = {"python3", std::string(ZM_TEST_SOURCE_DIR "/tests/signals") + "/send_dbc_frames.py",
                                     std::to_string(kSocketcandPort), "A", std::to_string(kFramesEach), "signals"};
    for (const auto& [dbc, message] : messages) argv.push_back(dbc + ":" + message);
    // canmatrix talks on stderr at import: kept in a file, shown on failure.
    const std::string errors_path = dir_ + "/peer-errors.txt";
    const int err_fd = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err_fd, 0);
    zm::platform::SpawnOptions opts;
    opts.stdout_fd = out_fd;
    opts.stderr_fd = err_fd;
    const pid_t pid = zm::platform::spawn_process("/usr/bin/python3", argv, opts);
    ::close(out_fd);
    ::close(err_fd);
    ASSERT_GT(pid, 0);
    // Pumping while the peer sends, as the Web service's collector does.
    int exit_code = -1;
    // The loop runs while wait_process reports the peer still running, pumping in 20 ms slices.
    // The broker is thus drained while frames arrive, not only after the peer has gone.
    while (zm::platform::wait_process(pid, 0, &exit_code) == 0) {
        int taken = 0;
        ASSERT_EQ(zmcli_signal_service_pump(svc_, 20, 512, &taken), 0);
    }
    if (exit_code != 0) {
        std::ifstream errors(errors_path);
        FAIL() << "the python peer failed (" << exit_code << "):\n" << std::string(std::istreambuf_iterator<char>(errors), {});
    }
    const std::vector<Expected> expected = parse_expected(expected_path);
    // One F line per frame sent: 5 messages × 20 = 100.
    ASSERT_EQ(expected.size(), messages.size() * kFramesEach);
    // Frames still queued when the peer exited are decoded here before anything is compared.
    EXPECT_EQ(pump_until(expected.size()), expected.size());

    size_t compared = 0, negative_raw_motorola = 0, multiplexed = 0;
    for (const auto& [dbc, message] : messages) {
        SCOPED_TRACE(message);
        const std::string& plan = plan_of[message];
        // Our samples, one group per frame.
        std::vector<std::vector<ZMCLI_SignalSample>> frames;
        uint64_t last_frame = 0, last_ts = 0;
        for (const ZMCLI_SignalSample& s : all(plan)) {
            EXPECT_EQ(s.quality, ZMCLI_SIGNAL_QUALITY_GOOD);
            // A sample whose frame_sequence differs from the one before starts a new frame's
            // group. This relies on a frame's samples being stored next to each other.
            if (frames.empty() || s.frame_sequence != last_frame) frames.emplace_back();
            EXPECT_GE(s.timestamp, last_ts);
            last_frame = s.frame_sequence;
            last_ts = s.timestamp;
            frames.back().push_back(s);
        }
        std::vector<const Expected*> theirs;
        for (const Expected& e : expected)
            if (e.message == message) theirs.push_back(&e);
        // Our frames and canmatrix's frames for this message are then matched by position, in send
        // order.
        ASSERT_EQ(frames.size(), theirs.size());
        for (size_t f = 0; f < frames.size(); ++f) {
            const Expected& e = *theirs[f];
            if (e.undecodable) continue;
            SCOPED_TRACE(e.data);
            std::set<std::string> ours;
            for (const ZMCLI_SignalSample& s : frames[f]) {
                if (e.outside.count(s.signal)) continue;
                ours.insert(s.signal);
                auto it = e.signals.find(s.signal);
                if (it == e.signals.end()) continue; // reported by the set comparison below
                EXPECT_EQ(s.raw, it->second.first) << s.signal;
                EXPECT_TRUE(close_enough(s.value, it->second.second))
                    << s.signal << ": " << s.value << " vs " << it->second.second;
                ++compared;
                // Target64 values below zero show that signed Motorola signals were actually
                // decoded.
                negative_raw_motorola += std::string(message) == "Target64" && s.value < 0;
                // A VIN_01 sample other than its multiplexor shows that a multiplexed signal was
                // decoded.
                multiplexed += std::string(message) == "VIN_01" && std::strcmp(s.signal, "VIN_01_MUX") != 0;
            }
            std::set<std::string> want;
            for (const auto& [name, value] : e.signals) want.insert(name);
            // The set comparison catches both signals we missed and signals we produced that
            // canmatrix did not.
            EXPECT_EQ(ours, want);
        }
    }
    // With 100 frames of several signals each, more than 200 checked values means most frames were
    // really compared.
    EXPECT_GT(compared, 200u);
    EXPECT_GT(negative_raw_motorola, 0u);
    EXPECT_GT(multiplexed, 0u);
}

// A message of our own, sent by the second simulated port across the
// receiving analyzer's timestamp wrap.
TEST_F(SignalsOnSimulator, TimestampsStayMonotonicAcrossTheDeviceClockWrap) {
    const std::string dbc = dir_ + "/tick.dbc";
    // Message 291 is 0x123, the id send uses. N is the first 16 bits, little-endian and unsigned,
    // so a frame's N is the counter that send writes into payload bytes 0 and 1.
    std::ofstream(dbc) << "VERSION \"\"\n\nBS_:\n\nBU_: ECU\n\n"
                          "BO_ 291 Tick: 8 ECU\n SG_ N : 0|16@1+ (1,0) [0|65535] \"\" ECU\n";
    const std::string plan = add(dbc, "Tick");
    ASSERT_NO_FATAL_FAILURE(open_sender());
    auto send = [&](uint16_t n) {
        ZM_CanMessageTypeDef m{};
        m.id.value = ZM_CanIdEncode(0x123, 0);
        m.ctrl.tx.DLC = 8;
        m.payload[0] = static_cast<uint8_t>(n);
        m.payload[1] = static_cast<uint8_t>(n >> 8);
        ASSERT_EQ(ZM_WriteCanMessage(sender_, &m, 0, 0, nullptr), ZM_ERROR_OK);
    };
    // A first frame shows where the receiving clock stands before the timing is chosen.
    send(0);
    ASSERT_EQ(pump_until(1), 1u);
    ZMCLI_SignalSample first{};
    ASSERT_EQ(zmcli_signal_service_latest(svc_, plan.c_str(), "N", &first), 0);
    ASSERT_LT(first.timestamp, kWrap) << "the device clock wrapped before the test began";
    ASSERT_GE(first.timestamp, kClockStart);
    // Start sending 300 ms before the wrap, for 600 ms.
    const uint64_t to_wrap_ms = (kWrap - first.timestamp) / 1000;
    if (to_wrap_ms > 300) std::this_thread::sleep_for(std::chrono::milliseconds(to_wrap_ms - 300));
    constexpr int kTicks = 30;
    for (int i = 1; i <= kTicks; ++i) {
        send(static_cast<uint16_t>(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The first frame plus the 30 ticks.
    EXPECT_EQ(pump_until(kTicks + 1), uint64_t(kTicks + 1));
    const std::vector<ZMCLI_SignalSample> samples = all(plan);
    ASSERT_EQ(samples.size(), size_t(kTicks + 1));
    for (size_t i = 1; i < samples.size(); ++i) {
        EXPECT_GT(samples[i].timestamp, samples[i - 1].timestamp) << i;
        // Sample i comes from the frame carrying N = i, because sample 0 is the N = 0 frame.
        EXPECT_DOUBLE_EQ(samples[i].value, double(i));
    }
    // The first frame arrived before the wrap, so the wrap count in its high half is still 0.
    EXPECT_EQ(samples.front().timestamp >> 32, 0u);
    EXPECT_EQ(samples.back().timestamp >> 32, 1u); // the wrap count is the high half
}

} // namespace
