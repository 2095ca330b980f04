#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zm::platform {

const char* file_kind(unsigned mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

namespace {

int refuse(const char** kind, mode_t mode) {
    if (kind != nullptr) *kind = file_kind(mode);
    errno = EINVAL;
    return -1;
}

} // namespace

int open_regular_file(const char* path, uint64_t* size, const char** kind) {
    if (kind != nullptr) *kind = nullptr;
    // Look before opening: a socket cannot be opened at all (ENXIO) and a
    // FIFO or device open can have effects of its own.
    struct stat before;
    if (::stat(path, &before) != 0) return -1;
    if (!S_ISREG(before.st_mode)) return refuse(kind, before.st_mode);
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Replaced by something that cannot be opened since the look.
        struct stat now;
        if (::stat(path, &now) == 0 && !S_ISREG(now.st_mode)) return refuse(kind, now.st_mode);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(kind, st.st_mode);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

std::string regular_file_error(const char* path, const char* kind, int err) {
    if (kind != nullptr) return std::string("Not a regular file: ") + path + " (" + kind + ")";
    // A missing file needs no more words than its name.
    if (err == ENOENT) return std::string("Cannot open file: ") + path;
    return std::string("Cannot open file: ") + path + " (" + std::strerror(err) + ")";
}

} // namespace zm::platform
