// Library-internal traces, filtered by the log level (ZM_SetLogLevel) and
// written to the platform trace sink (off unless ZMAPI_TRACE is set).
#pragma once

#include <cstdint>

namespace zm {

enum TraceLevel : uint32_t { kTraceError = 1, kTraceWarning = 2, kTraceVerbose = 3 };

uint32_t log_level();
void trace(uint32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Priority for device threads created from now on (ZM_SetThreadPriority).
int32_t device_thread_priority();

} // namespace zm
