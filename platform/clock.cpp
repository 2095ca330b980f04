/*
 * Reads the monotonic and realtime clocks through clock_gettime as 64-bit nanoseconds, derives
 * microseconds and milliseconds from them by truncating division, and sleeps until an absolute
 * monotonic deadline.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace zm::platform {

static int64_t read_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t monotonic_ns() { return read_clock(CLOCK_MONOTONIC); }
int64_t monotonic_us() { return monotonic_ns() / 1000; }
int64_t monotonic_ms() { return monotonic_ns() / 1000000; }
int64_t realtime_ns() { return read_clock(CLOCK_REALTIME); }
int64_t realtime_us() { return realtime_ns() / 1000; }

void sleep_us(int64_t us) {
    if (us <= 0) return;
    // Sleep to an absolute deadline so that signals cannot stretch the wait.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The carry works like this: a tv_nsec of 999,500,000 plus 1,000 µs makes ns 1,000,500,000, so
    // tv_sec gains 1 and tv_nsec becomes 500,000.
    int64_t ns = deadline.tv_nsec + (us % 1000000) * 1000;
    deadline.tv_sec += static_cast<time_t>(us / 1000000 + ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void sleep_ms(int64_t ms) { sleep_us(ms * 1000); }

} // namespace zm::platform
