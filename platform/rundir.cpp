/*
 * Creates and checks the per-user runtime directory, and opens or locks files in it without
 * following symlinks. Example: TMPDIR "/var/tmp//" with uid 1000 gives "/var/tmp/zmcli-1000".
 */
#include "platform/rundir.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zm::platform {

std::string runtime_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const uid_t uid = ::getuid();
    std::string dir = base + "/zmcli-" + std::to_string(uid);

    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st{};
    // lstat rather than stat, so a symlink at the path is judged as itself and refused. An
    // existing directory (EEXIST) has its group and other bits stripped.
    if (::lstat(dir.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;  // a symlink or file planted in a shared /tmp
        return {};
    }
    if (st.st_uid != uid) {
        errno = EPERM;
        return {};
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return {};
    return dir;
}

int open_private_file(const std::string& path, int flags, int mode) {
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int lock_private_file(const std::string& path) {
    int fd = open_private_file(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return -1;
    // errno is saved across close so callers still see EWOULDBLOCK. The lock lasts until this
    // descriptor is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

} // namespace zm::platform
