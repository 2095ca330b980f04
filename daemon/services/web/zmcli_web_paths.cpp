// Paths that arrive from Web clients, confined to the daemon's start
// directory. Whole components are compared after every symlink is
// resolved, case-sensitively, so "/p/proj2" is not inside "/p/proj" and
// neither is a symlink that leads out. An output's directory is kept open
// from the check on: the file is later created in that very directory by
// name, without following a symlink put there in the meantime.
#include "daemon/services/web/zmcli_web_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace zm::web::detail {

namespace {

bool real_path(const std::string& path, std::string* out) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf))
        return false;
    out->assign(buf);
    return true;
}

// path and root are canonical (absolute, no "." or "..", no trailing "/").
bool inside(const std::string& path, const std::string& root) {
    if (root == "/")
        return !path.empty() && path[0] == '/';
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

// The root to use: the given one, canonical, or the daemon's.
bool root_of(const char* given, std::string* out) {
    if (!given || !*given) {
        *out = confine_root();
        return !out->empty();
    }
    return real_path(given, out);
}

// A relative path is taken from the root (the daemon's working directory).
std::string anchored(const std::string& path, const std::string& root) {
    if (!path.empty() && path[0] == '/')
        return path;
    return root == "/" ? "/" + path : root + "/" + path;
}

} // namespace

const std::string& confine_root() {
    // The daemon never changes directory, so its working directory at the
    // first request is the one it started in.
    static std::once_flag once;
    static std::string root;
    std::call_once(once, [] {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd))
            real_path(cwd, &root);
    });
    return root;
}

Confine confine_input(const std::string& path, std::string* resolved, const char* root_dir) {
    if (path.empty() || path.find('\0') != std::string::npos || path.size() >= PATH_MAX)
        return Confine::Invalid;
    std::string root;
    if (!root_of(root_dir, &root))
        return Confine::Forbidden;
    std::string real;
    if (!real_path(anchored(path, root), &real))
        return Confine::NotFound;
    // Outside first: what lies out there is none of the client's business.
    if (!inside(real, root))
        return Confine::Forbidden;
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0)
        return Confine::NotFound;
    if (!S_ISREG(st.st_mode))
        return Confine::NotRegular;
    if (resolved)
        *resolved = real;
    return Confine::Ok;
}

ConfinedOutput::~ConfinedOutput() {
    if (dir_fd >= 0)
        ::close(dir_fd);
}

Confine confine_output(const std::string& path, ConfinedOutput* out, const char* root_dir) {
    if (path.empty() || path.find('\0') != std::string::npos || path.size() >= PATH_MAX)
        return Confine::Invalid;
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
        return Confine::Invalid;
    std::string root;
    if (!root_of(root_dir, &root))
        return Confine::Forbidden;
    const std::string dir =
        slash == std::string::npos ? root : anchored(slash == 0 ? std::string("/") : path.substr(0, slash), root);
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Confine::NotFound;
    // The directory held open must be the one checked: a component swapped
    // between the open and the realpath shows as another inode.
    std::string real;
    struct stat held{}, named{};
    if (!real_path(dir, &real) || ::fstat(fd, &held) != 0 || ::stat(real.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        ::close(fd);
        return Confine::NotFound;
    }
    if (!inside(real, root)) {
        ::close(fd);
        return Confine::Forbidden;
    }
    // A symlink under the name would send the file elsewhere.
    struct stat leaf{};
    if (::fstatat(fd, name.c_str(), &leaf, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(leaf.st_mode)) {
        ::close(fd);
        return Confine::Forbidden;
    }
    if (out->dir_fd >= 0)
        ::close(out->dir_fd);
    out->dir_fd = fd;
    out->dir = real;
    out->name = name;
    out->path = real == "/" ? "/" + name : real + "/" + name;
    return Confine::Ok;
}

} // namespace zm::web::detail
