/*
 * Tests for the event, clock and thread primitives: auto-reset events that hand each signal to one
 * wait, wait_any over up to 64 events, manual events that stay set, the monotonic and wall clocks,
 * and thread start and priority. Events live on each test's stack, and Thread objects signal or
 * wait from another thread. Every thread is joined before the locals it captures go out of scope.
 */
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

using namespace zm::platform;

TEST(AutoEvent, SignalIsConsumedByExactlyOneWait) {
    AutoEvent ev;
    ASSERT_TRUE(ev.valid());
    // A zero timeout polls: nothing has been set yet, so the wait returns false without blocking.
    EXPECT_FALSE(ev.wait(0));
    ev.set();
    ev.set();  // two sets before a wait still count as one signal
    EXPECT_TRUE(ev.wait(0));
    // The one successful wait reset the event, so a second poll finds nothing.
    EXPECT_FALSE(ev.wait(0));
}

TEST(AutoEvent, WaitAnyReturnsLowestReadyIndexAndConsumesOnlyIt) {
    AutoEvent a, b, c;
    AutoEvent* set[] = {&a, &b, &c};
    c.set();
    b.set();
    // Both b and c are ready, though c was set first; wait_any reports index 1 (b) and consumes
    // only b, so c is still pending for the next call.
    EXPECT_EQ(wait_any(set, 3, 0), 1);
    EXPECT_EQ(wait_any(set, 3, 0), 2);
    // With both signals consumed, a zero-timeout wait_any gives kWaitTimeout, which is a different
    // result from kWaitFailed.
    EXPECT_EQ(wait_any(set, 3, 0), kWaitTimeout);
}

TEST(AutoEvent, WaitAnyRejectsBadHandleSets) {
    std::vector<std::unique_ptr<AutoEvent>> owned;
    std::vector<AutoEvent*> many;
    for (int i = 0; i < 65; ++i) {
        owned.push_back(std::make_unique<AutoEvent>());
        many.push_back(owned.back().get());
    }
    // An empty set (count 0) is rejected as a failure rather than reported as a timeout.
    EXPECT_EQ(wait_any(many.data(), 0, 0), kWaitFailed);
    EXPECT_EQ(wait_any(many.data(), 65, 0), kWaitFailed);
    // Setting both 63 and 64 means a 64-element call can see only index 63; index 64 lies outside
    // the set and stays untouched.
    many[64]->set();
    many[63]->set();
    EXPECT_EQ(wait_any(many.data(), 64, 0), 63);  // 64 is the largest accepted set
    AutoEvent* with_null[] = {many[0], nullptr};
    EXPECT_EQ(wait_any(with_null, 2, 0), kWaitFailed);
}

TEST(AutoEvent, TimeoutAndInfiniteWait) {
    AutoEvent ev;
    AutoEvent* set[] = {&ev};
    int64_t start = monotonic_ms();
    EXPECT_EQ(wait_any(set, 1, 50), kWaitTimeout);
    // The timeout is a lower bound on the elapsed time, measured with the monotonic clock.
    EXPECT_GE(monotonic_ms() - start, 50);

    Thread setter;
    setter.start([&] {
        sleep_ms(30);
        ev.set();
    });
    // The setter sleeps 30 ms first, so this wait is already blocked when the signal arrives.
    EXPECT_EQ(wait_any(set, 1, -1), 0);  // negative waits until signalled
    setter.join();
}

TEST(AutoEvent, ConcurrentWaitersShareSignalsWithoutLoss) {
    AutoEvent ev;
    std::atomic<int> woken{0};
    std::vector<std::unique_ptr<Thread>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::make_unique<Thread>());
        waiters.back()->start([&] {
            // Each waiter keeps consuming signals until a 2000 ms wait times out or the shared
            // count reaches 200.
            while (ev.wait(2000)) {
                if (woken.fetch_add(1) + 1 >= 200) break;
            }
        });
    }
    // The main thread sets once and then polls until the count passes i, so a lost signal would
    // stall this loop.
    for (int i = 0; i < 200; ++i) {
        ev.set();
        while (woken.load() <= i) sleep_us(50);  // each set wakes exactly one wait
    }
    for (int i = 0; i < 4; ++i) ev.set();  // release the others
    for (auto& t : waiters) t->join();
    // The count is checked with GE rather than EQ because each of the four release signals can add
    // one more.
    EXPECT_GE(woken.load(), 200);
}

TEST(ManualEvent, StaysSetAndWakesEveryWaiter) {
    ManualEvent ev;
    EXPECT_FALSE(ev.wait(10));
    std::atomic<int> woken{0};
    Thread t1, t2;
    t1.start([&] { if (ev.wait(-1)) ++woken; });
    t2.start([&] { if (ev.wait(5000)) ++woken; });
    // The 20 ms pause gives both threads time to block before the single set.
    sleep_ms(20);
    ev.set();
    t1.join();
    t2.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_TRUE(ev.wait(0));  // still set
    // reset is what returns a manual event to the unset state.
    ev.reset();
    EXPECT_FALSE(ev.is_set());
}

TEST(Clock, MonotonicAdvancesAndSleepsAreHonoured) {
    int64_t t0 = monotonic_us();
    sleep_us(2000);
    int64_t t1 = monotonic_us();
    EXPECT_GE(t1 - t0, 2000);
    EXPECT_LT(t1 - t0, 2000000);  // sanity only
    // Realtime is wall-clock time: after 2020 and in nanoseconds.
    EXPECT_GT(realtime_ns(), 1577836800LL * 1000000000LL);
    // Both realtime readings, truncated to whole seconds, should name the same second, which ties
    // the two units together.
    EXPECT_EQ(realtime_us() / 1000000, realtime_ns() / 1000000000);
}

TEST(Thread, RunsAtRequestedPriorityOrUnchangedWithoutPrivilege) {
    std::atomic<bool> ran{false};
    Thread t;
    // start takes a body, a priority and a thread name; the test requires only that the body ran,
    // whether or not the priority was granted.
    ASSERT_TRUE(t.start([&] { ran = true; }, kPriorityTimeCritical, "zm-test"));
    // A second start on an object that has already started returns false.
    EXPECT_FALSE(t.start([] {}));  // one thread per object
    t.join();
    EXPECT_TRUE(ran.load());
    // Lowering is always allowed.
    Thread low;
    std::atomic<bool> lowered{false};
    // The priority call runs inside the new thread, so it changes only that thread.
    low.start([&] { lowered = set_current_thread_priority(kPriorityIdle); });
    low.join();
    EXPECT_TRUE(lowered.load());
}
