// The per-user runtime directory: where the daemon keeps its pidfile and log.
// It is "<TMPDIR or /tmp>/zmcli-<uid>", created 0700, and must be a real
// directory owned by the user with no access for others.
#pragma once

#include <string>

namespace zm::platform {

// Creates or checks the directory. Returns its path, or "" with errno set
// (EPERM/ENOTDIR when an existing entry is not ours or not a directory).
std::string runtime_dir();

// Opens a file for the daemon with O_NOFOLLOW|O_CLOEXEC (a symlink planted at
// the path is refused with ELOOP). Returns the descriptor or -1.
int open_private_file(const std::string& path, int flags, int mode = 0600);

// Opens (creating 0600) and takes an exclusive, non-blocking lock on a file
// for as long as the descriptor stays open. Returns the descriptor, or -1
// with errno EWOULDBLOCK when another process holds the lock.
int lock_private_file(const std::string& path);

} // namespace zm::platform
