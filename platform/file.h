// Opening input files that must be regular files.
#pragma once

#include <cstdint>

namespace zm::platform {

// Opens a regular file read-only (blocking reads, close-on-exec). The open
// itself never waits: a FIFO, device, socket or directory is refused with
// errno EINVAL and *kind naming it ("a FIFO", "a directory", ...), instead of
// waiting for a writer. Returns the descriptor, or -1 with errno set.
int open_regular_file(const char* path, uint64_t* size, const char** kind = nullptr);

} // namespace zm::platform
