// Clocks and sleeps. Monotonic time stands in for tick counts and the
// performance counter; realtime in nanoseconds for the precise system time.
#pragma once

#include <cstdint>

namespace zm::platform {

int64_t monotonic_ns();
int64_t monotonic_us();
int64_t monotonic_ms();
int64_t realtime_ns();
int64_t realtime_us();

void sleep_ms(int64_t ms);
void sleep_us(int64_t us);

} // namespace zm::platform
