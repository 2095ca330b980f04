// Opening input files that must be regular files.
#pragma once

#include <cstdint>
#include <string>

namespace zm::platform {

// Opens a regular file read-only (blocking reads, close-on-exec). The path is
// looked at (stat) before it is opened, so nothing else is ever opened: a
// FIFO, socket, directory, character or block device is refused with errno
// EINVAL and *kind naming it ("a FIFO", "a socket", "a directory", "a
// character device", "a block device"), without waiting for a writer. A path
// that is swapped for another kind between the look and the open is refused
// the same way. Returns the descriptor, or -1 with errno set (*kind null for
// a plain open failure such as ENOENT).
int open_regular_file(const char* path, uint64_t* size, const char** kind = nullptr);

// What a stat mode names, for messages: "a directory", "a FIFO", "a socket",
// "a character device", "a block device", else "a special file".
const char* file_kind(unsigned mode);

// The one wording for a failed open_regular_file, for every command that
// reads an input file: "Not a regular file: PATH (a FIFO)" when kind is set,
// "Cannot open file: PATH" for a missing one (ENOENT), else
// "Cannot open file: PATH (<strerror(err)>)".
std::string regular_file_error(const char* path, const char* kind, int err);

} // namespace zm::platform
