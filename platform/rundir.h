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

} // namespace zm::platform
