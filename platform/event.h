// Events: the library and the daemon wait on these the way the design waits
// on operating-system events.
//
// AutoEvent    - auto-reset: set() wakes one wait, which consumes the signal.
//                Backed by an eventfd so several can be waited on with poll().
// ManualEvent  - manual-reset: stays signalled until reset(); wakes every waiter.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zm::platform {

class AutoEvent {
public:
    AutoEvent();
    ~AutoEvent();
    AutoEvent(const AutoEvent&) = delete;
    AutoEvent& operator=(const AutoEvent&) = delete;

    bool valid() const { return fd_ >= 0; }
    void set();
    void reset();            // drop a pending signal without waiting
    bool try_consume();      // true when a signal was pending (and is now consumed)
    // Waits up to timeout_ms (negative = forever). True when signalled.
    bool wait(int timeout_ms);
    int fd() const { return fd_; }

private:
    int fd_;
};

// Limits of wait_any, as on the design's platform.
inline constexpr std::size_t kMaxWaitObjects = 64;
inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// Waits until one of the events is signalled and consumes that one signal.
// Returns the lowest ready index, kWaitTimeout, or kWaitFailed (no events,
// more than kMaxWaitObjects, a null entry, or a poll error).
// timeout_ms < 0 waits forever.
int wait_any(AutoEvent* const* events, std::size_t count, int timeout_ms);

class ManualEvent {
public:
    explicit ManualEvent(bool initially_set = false) : set_(initially_set) {}
    void set();
    void reset();
    bool is_set() const;
    bool wait(int timeout_ms);   // negative = forever

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool set_;
};

} // namespace zm::platform
