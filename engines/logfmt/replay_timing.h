// Replay timing shared by the standalone replay command and the daemon's
// replay job: each frame is due at a monotonic-clock deadline derived from
// the recorded times and the speed, so sub-millisecond gaps are kept and a
// long file does not drift by the time spent sending.
#pragma once

#include <cstdint>

struct ZMCLI_ReplayClock {
    double speed;          // > 0
    int fixed;             // 1: every frame waits delay_ms instead of the recorded gap
    double delay_ms;       // fixed delay, >= 0
    double previous_time;  // recorded time of the previous frame, < 0 before the first one
    int64_t deadline_ns;   // monotonic time the previous frame was due
};

// A recorded gap of this many milliseconds or more (after scaling) is not
// waited for at all.
constexpr double ZMCLI_REPLAY_MAX_WAIT_MS = 60000.0;

// speed <= 0 or not a number counts as 1; a negative delay as 0.
void zmcli_replay_clock_init(ZMCLI_ReplayClock* clock, double speed, int fixed, double delay_ms);
// Starts a pass: the next frame is sent at once and anchors the schedule.
void zmcli_replay_clock_restart(ZMCLI_ReplayClock* clock);
// Monotonic deadline (ns) of a frame recorded at `time` seconds, given the
// clock now. The first frame of a pass is due now. After that the deadline is
// the previous deadline plus the scaled gap (or the fixed delay); a gap that is
// not later than the previous time, or scaled to 60 s or more, adds nothing.
// A deadline that has already passed stays (the frame goes at once and the
// schedule catches up) unless it fell behind by more than the 60 s bound,
// which re-anchors at now.
int64_t zmcli_replay_clock_deadline(ZMCLI_ReplayClock* clock, double time, int64_t now_ns);
// Waits until the monotonic clock reaches deadline_ns (returns at once when
// it has passed): one sleep, then the last 100 µs spun on the clock.
void zmcli_replay_wait_until(int64_t deadline_ns);
