// The signal service as the Web service drives it: a publisher fills broker
// rows while one thread pumps and others query and change plans, all under
// one signal lock (the service has none of its own). Under ThreadSanitizer
// this is the race check; here it checks that every page a reader sees is in
// order and holds only values that were sent.
#include "daemon/services/signals/zmcli_signal_service.h"

#include "engines/broker/zmcli_rx_broker.h"
#include "zmapi/zmapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* kDbc = R"(VERSION ""

BS_:

BU_: ECU

BO_ 1024 Counter: 8 ECU
 SG_ Count : 0|16@1+ (1,0) [0|65535] "" ECU
 SG_ Twice : 16|17@1+ (1,0) [0|131071] "" ECU
)";

ZM_DataTypeDef counter_frame(uint16_t n) {
    ZM_DataTypeDef d;
    std::memset(&d, 0, sizeof d);
    d.type = ZM_DATA_TYPE_CAN;
    d.len = ZM_CanMessageSize(8);
    d.timestamp = n;
    d.payload.can.id.value = ZM_CanIdEncode(0x400, 0);
    d.payload.can.ctrl.rx.DLC = 8;
    const uint32_t twice = 2u * n;
    d.payload.can.payload[0] = static_cast<uint8_t>(n);
    d.payload.can.payload[1] = static_cast<uint8_t>(n >> 8);
    d.payload.can.payload[2] = static_cast<uint8_t>(twice);
    d.payload.can.payload[3] = static_cast<uint8_t>(twice >> 8);
    d.payload.can.payload[4] = static_cast<uint8_t>(twice >> 16);
    return d;
}

TEST(SignalServiceThreads, PublisherPumpReadersAndPlanChangesAtOnce) {
    char tmpl[] = "/tmp/zm-signal-threads-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    setenv("ZMCLI_STATE_DIR", dir.c_str(), 1);
    const std::string dbc = dir + "/counter.dbc";
    std::ofstream(dbc) << kDbc;

    ASSERT_EQ(zmcli_rx_broker_init(), 0);
    // Small rings: the pump falls behind now and then, and gaps happen.
    ASSERT_EQ(zmcli_rx_broker_attach(4, nullptr, nullptr, 64), 0);
    ASSERT_EQ(zmcli_rx_broker_attach(5, nullptr, nullptr, 64), 0);
    ZMCLI_SignalService* svc = zmcli_signal_service_create();
    ASSERT_NE(svc, nullptr);
    std::mutex lock;

    char id[64], error[512];
    ASSERT_EQ(zmcli_signal_service_add_plan(svc, 4, nullptr, dbc.c_str(), "Counter", 256, id, sizeof id, error,
                                            sizeof error),
              0)
        << error;
    const std::string plan = id;

    constexpr int kFrames = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> disorder{0}, foreign{0}, pages{0};
    std::thread publisher([&] {
        for (int i = 1; i <= kFrames; ++i) {
            const ZM_DataTypeDef d = counter_frame(static_cast<uint16_t>(i));
            zmcli_rx_broker_publish(4, &d);
            zmcli_rx_broker_publish(5, &d);
            if (i % 1000 == 0) {
                // Let the readers in now and then (bounded: never a hang).
                const int seen = pages.load();
                for (int w = 0; w < 1000 && pages.load() == seen; ++w)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        done = true;
    });
    std::atomic<int> pump_failures{0};
    std::thread pumper([&] {
        while (!done.load()) {
            std::lock_guard<std::mutex> g(lock);
            int taken = 0;
            if (zmcli_signal_service_pump(svc, 0, 512, &taken) != 0) ++pump_failures;
        }
    });
    // Plans on the second row come and go while the first is read.
    std::atomic<int> change_failures{0};
    std::thread changer([&] {
        while (!done.load()) {
            char other[64], why[512];
            std::lock_guard<std::mutex> g(lock);
            if (zmcli_signal_service_add_plan(svc, 5, nullptr, dbc.c_str(), "0x400", 32, other, sizeof other, why,
                                              sizeof why) != 0 ||
                zmcli_signal_service_remove_plan(svc, other) != 0)
                ++change_failures;
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            std::vector<ZMCLI_SignalSample> page(64);
            uint64_t after = 0;
            while (!done.load()) {
                size_t count = 0;
                uint64_t oldest = 0, newest = 0;
                int truncated = 0;
                {
                    std::lock_guard<std::mutex> g(lock);
                    if (zmcli_signal_service_history(svc, plan.c_str(), r == 0 ? "Count" : nullptr, after,
                                                     page.data(), page.size(), &count, &oldest, &newest,
                                                     &truncated) != 0)
                        continue;
                    ZMCLI_SignalSample latest;
                    zmcli_signal_service_latest(svc, plan.c_str(), "Twice", &latest);
                }
                ++pages;
                for (size_t i = 0; i < count; ++i) {
                    const ZMCLI_SignalSample& s = page[i];
                    disorder += s.sequence <= after;
                    after = s.sequence;
                    // Every value is a counter that was sent, or twice one.
                    const bool count_signal = std::strcmp(s.signal, "Count") == 0;
                    const double limit = count_signal ? kFrames : 2.0 * kFrames;
                    foreign += s.value < 1 || s.value > limit || (!count_signal && uint64_t(s.value) % 2 != 0);
                    foreign += r == 0 && !count_signal;
                }
            }
        });
    }
    publisher.join();
    pumper.join();
    changer.join();
    for (std::thread& t : readers) t.join();

    // Whatever is left, then the final state.
    int taken = 0;
    do {
        ASSERT_EQ(zmcli_signal_service_pump(svc, 0, 512, &taken), 0);
    } while (taken > 0);
    EXPECT_EQ(pump_failures.load(), 0);
    EXPECT_EQ(change_failures.load(), 0);
    EXPECT_EQ(disorder.load(), 0);
    EXPECT_EQ(foreign.load(), 0);
    EXPECT_GT(pages.load(), 0);
    ZMCLI_SignalPlanStats st{};
    ASSERT_EQ(zmcli_signal_service_plan_count(svc), 1u);
    ASSERT_EQ(zmcli_signal_service_plan_at(svc, 0, &st), 0);
    EXPECT_GT(st.decoded_frames, 0u);
    EXPECT_LE(st.decoded_frames, uint64_t(kFrames));
    // The last frame sent is the last value, whatever was lost on the way.
    ZMCLI_SignalSample last{};
    ASSERT_EQ(zmcli_signal_service_latest(svc, plan.c_str(), "Count", &last), 0);
    EXPECT_DOUBLE_EQ(last.value, double(kFrames));
    EXPECT_EQ(last.quality, ZMCLI_SIGNAL_QUALITY_GOOD);
    EXPECT_EQ(zmcli_rx_broker_consumer_count(5), 0);

    zmcli_signal_service_destroy(svc);
    EXPECT_EQ(zmcli_rx_broker_consumer_count(4), 0);
    zmcli_rx_broker_shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
