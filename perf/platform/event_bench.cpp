// Cross-thread wake-up latency of the eventfd auto-reset event, against a
// mutex + condition variable pair doing the same ping-pong (the peer figure).
#include "platform/event.h"
#include "platform/thread.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace zm::platform;

// Each iteration is one round trip: the main thread sets ping, the peer wakes and sets pong, and
// the main thread blocks until pong arrives, so the time covers two cross-thread wake-ups.
static void BM_AutoEventPingPong(benchmark::State& state) {
    AutoEvent ping, pong;
    std::atomic<bool> stop{false};
    Thread peer;
    peer.start([&] {
        while (!stop.load()) {
            // The 100 ms timeout lets the peer recheck stop, so join below can return once the
            // loop ends.
            if (ping.wait(100)) pong.set();
        }
    });
    for (auto _ : state) {
        ping.set();
        pong.wait(-1);
    }
    stop = true;
    peer.join();
}
// Real time is used because a blocked thread's CPU time leaves out its waiting.
BENCHMARK(BM_AutoEventPingPong)->UseRealTime();

namespace {
struct CvEvent {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    // The flag is set under the lock, so a signal sent before wait starts is not lost.
    void signal() {
        { std::lock_guard<std::mutex> l(mu); set = true; }
        cv.notify_one();
    }
    bool wait(int ms) {
        std::unique_lock<std::mutex> l(mu);
        if (!cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return set; })) return false;
        // Clearing the flag lets each signal release one wait.
        set = false;
        return true;
    }
};
} // namespace

static void BM_CondVarPingPong(benchmark::State& state) {
    CvEvent ping, pong;
    std::atomic<bool> stop{false};
    Thread peer;
    peer.start([&] {
        while (!stop.load()) {
            if (ping.wait(100)) pong.signal();
        }
    });
    for (auto _ : state) {
        ping.signal();
        pong.wait(100000);
    }
    stop = true;
    peer.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

static void BM_WaitAny64Ready(benchmark::State& state) {
    // Worst case of the poll path: 64 handles, only the last one ready.
    AutoEvent events[64];
    AutoEvent* set[64];
    for (int i = 0; i < 64; ++i) set[i] = &events[i];
    for (auto _ : state) {
        events[63].set();
        // Timeout 0 keeps the call from blocking.
        benchmark::DoNotOptimize(wait_any(set, 64, 0));
    }
}
BENCHMARK(BM_WaitAny64Ready);

BENCHMARK_MAIN();
