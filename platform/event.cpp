/*
 * Provides two kinds of event. AutoEvent keeps its signal in a nonblocking eventfd counter: set
 * adds one, and a successful read returns the whole counter and zeroes it, so several set calls
 * before a wait are consumed as one signal. wait and wait_any poll the descriptors and consume the
 * signal of at most one event. ManualEvent is a flag under a mutex with a condition variable that
 * wakes every waiter.
 */
#include "platform/event.h"

#include "platform/clock.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zm::platform {

AutoEvent::AutoEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

AutoEvent::~AutoEvent() {
    if (fd_ >= 0) ::close(fd_);
}

void AutoEvent::set() {
    uint64_t one = 1;
    // EAGAIN only when the counter is saturated, which still means "signalled".
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool AutoEvent::try_consume() {
    uint64_t value = 0;
    for (;;) {
        // Fails with EAGAIN when the counter is zero, which is the case where no signal is
        // pending.
        ssize_t n = ::read(fd_, &value, sizeof value);
        if (n == sizeof value) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void AutoEvent::reset() { try_consume(); }

bool AutoEvent::wait(int timeout_ms) {
    AutoEvent* self = this;
    return wait_any(&self, 1, timeout_ms) == 0;
}

int wait_any(AutoEvent* const* events, std::size_t count, int timeout_ms) {
    if (events == nullptr || count == 0 || count > kMaxWaitObjects) return kWaitFailed;
    pollfd fds[kMaxWaitObjects];
    for (std::size_t i = 0; i < count; ++i) {
        if (events[i] == nullptr || !events[i]->valid()) return kWaitFailed;
        fds[i] = pollfd{events[i]->fd(), POLLIN, 0};
    }
    // A negative timeout means there is no deadline. Otherwise the deadline is absolute, so
    // interruptions and lost races do not extend the total wait.
    const int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        int wait_ms = -1;
        if (deadline >= 0) {
            int64_t left = deadline - monotonic_ms();
            // Time left in ms, never below 0. With a timeout of 0, poll is asked once and then the
            // deadline check returns kWaitTimeout.
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        int rc = ::poll(fds, count, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        if (rc > 0) {
            for (std::size_t i = 0; i < count; ++i) {
                // Another waiter may have consumed the signal since poll()
                // saw it; then look further or wait again.
                if ((fds[i].revents & POLLIN) && events[i]->try_consume()) return static_cast<int>(i);
            }
        }
        // Reached when poll times out or when every ready event was consumed by another waiter
        // first.
        if (deadline >= 0 && monotonic_ms() >= deadline) return kWaitTimeout;
    }
}

void ManualEvent::set() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        set_ = true;
    }
    // Waiters are woken after the lock has been released.
    cv_.notify_all();
}

void ManualEvent::reset() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = false;
}

bool ManualEvent::is_set() const {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
}

bool ManualEvent::wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    if (timeout_ms < 0) {
        cv_.wait(lock, [this] { return set_; });
        return true;
    }
    // The predicate guards against spurious wakeups. On timeout the result is whatever set_ holds
    // at that moment.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; });
}

} // namespace zm::platform
