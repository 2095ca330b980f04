// Sink for library traces. Off unless ZMAPI_TRACE is set: "stderr" writes to
// standard error, anything else is a file path appended to. zmcli's stderr is
// part of its contract, so traces never go there by default.
#pragma once

#include <cstddef>
#include <string>

namespace zm::platform {

bool trace_enabled();
// Writes one trace line (a newline is added when missing).
void trace_write(const char* text, std::size_t len);
// Re-reads ZMAPI_TRACE (tests change the environment between cases).
void trace_reconfigure();

} // namespace zm::platform
