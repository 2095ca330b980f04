#include "engines/logfmt/replay_timing.h"

#include <cmath>

#include "platform/clock.h"

void zmcli_replay_clock_init(ZMCLI_ReplayClock* c, double speed, int fixed, double delay_ms) {
    c->speed = (std::isfinite(speed) && speed > 0) ? speed : 1.0;
    c->fixed = fixed ? 1 : 0;
    c->delay_ms = (std::isfinite(delay_ms) && delay_ms > 0) ? delay_ms : 0.0;
    zmcli_replay_clock_restart(c);
}

void zmcli_replay_clock_restart(ZMCLI_ReplayClock* c) {
    c->previous_time = -1.0;
    c->deadline_ns = 0;
}

int64_t zmcli_replay_clock_deadline(ZMCLI_ReplayClock* c, double time, int64_t now_ns) {
    if (c->previous_time < 0) {
        c->previous_time = time;
        c->deadline_ns = now_ns;
        return now_ns;
    }
    double wait_ms = 0;
    if (c->fixed) {
        wait_ms = c->delay_ms;
    } else if (time > c->previous_time) {
        wait_ms = (time - c->previous_time) * 1000.0 / c->speed;
    }
    c->previous_time = time;
    if (wait_ms > 0 && wait_ms < ZMCLI_REPLAY_MAX_WAIT_MS) c->deadline_ns += static_cast<int64_t>(std::llround(wait_ms * 1e6));
    // A host that stalled (suspend, a blocked send) longer than any honoured
    // gap starts a fresh schedule instead of bursting out the backlog.
    if (now_ns - c->deadline_ns > static_cast<int64_t>(ZMCLI_REPLAY_MAX_WAIT_MS * 1e6)) c->deadline_ns = now_ns;
    return c->deadline_ns;
}

void zmcli_replay_wait_until(int64_t deadline_ns) {
    // One sleep to just short of the deadline, then the rest on the clock:
    // a sleep overshoots by the timer slack (~50 µs), and on a loaded host
    // every extra wake-up is another chance to be scheduled late.
    constexpr int64_t kSpinNs = 100'000;
    const int64_t left = deadline_ns - zm::platform::monotonic_ns();
    if (left > kSpinNs) zm::platform::sleep_us((left - kSpinNs) / 1000);
    while (zm::platform::monotonic_ns() < deadline_ns) {
    }
}
