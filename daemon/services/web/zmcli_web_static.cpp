// The dashboard's static files, served below the web root (GET outside
// /api/): confined to the root, regular files only, bounded in size.
#include "daemon/services/web/zmcli_web_internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zm::web::detail {

namespace {

constexpr std::size_t kStaticLimit = 2097152;

const char* content_type_of(const char* path) {
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    if (!dot || (slash && dot < slash))
        return "application/octet-stream";
    struct {
        const char* ext;
        const char* type;
    } static const kTypes[] = {
        {".html", "text/html; charset=utf-8"},        {".js", "application/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},          {".json", "application/json; charset=utf-8"},
        {".svg", "image/svg+xml"},                    {".png", "image/png"},
    };
    for (const auto& t : kTypes)
        if (strcasecmp(dot, t.ext) == 0)
            return t.type;
    return "application/octet-stream";
}

} // namespace

int serve_static(int fd, const ZMCLI_WebRequest& req) {
    if (!g.config.web_root[0])
        return web_json_error(fd, 404, "web_root_unavailable", "no static Web root is configured", false);
    // Decoded first, then confined: an escaped "/" or "." cannot slip a
    // ".." past the check.
    std::string decoded;
    if (std::strstr(req.path, "..") || std::strchr(req.path, '\\') || !web_decode_static_path(req.path, &decoded))
        return web_json_error(fd, 403, "invalid_static_path", "static path traversal is forbidden", false);
    const std::string rel = decoded == "/" ? "index.html" : decoded.substr(1);
    std::string file = g.config.web_root;
    if (file.empty() || file.back() != '/')
        file += '/';
    file += rel;
    // O_NONBLOCK: a FIFO planted in the web root opens at once instead of
    // waiting for a writer, and is then refused as not a regular file.
    const int f = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0)
        return web_json_error(fd, 404, "static_file_not_found", "static file does not exist", false);
    // A link inside the root must not lead out of it: the file's real path
    // lies below the root's, whole components.
    {
        char real_file[PATH_MAX], real_root[PATH_MAX];
        const std::size_t rl = ::realpath(g.config.web_root, real_root) ? std::strlen(real_root) : 0;
        if (!rl || !::realpath(file.c_str(), real_file) || std::strncmp(real_file, real_root, rl) != 0 ||
            (real_file[rl] != '/' && !(rl == 1 && real_root[0] == '/'))) {
            ::close(f);
            return web_json_error(fd, 403, "invalid_static_path", "static path traversal is forbidden", false);
        }
    }
    struct stat st {};
    if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(f);
        return web_json_error(fd, 404, "static_file_not_found", "static file does not exist", false);
    }
    if (static_cast<uint64_t>(st.st_size) > kStaticLimit) {
        ::close(f);
        return web_json_error(fd, 413, "static_file_too_large", "static file exceeds response limit", false);
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    char head[kHeadLimit];
    const int hn = response_head(head, 200, content_type_of(rel.c_str()), size, nullptr);
    if (hn < 0 || !send_all(fd, head, static_cast<std::size_t>(hn), size != 0)) {
        ::close(f);
        return -1;
    }
    // The kernel moves the file to the socket: no copy through a buffer of
    // ours. A file that shrank meanwhile ends the connection short of its
    // Content-Length (the head is out; the client sees the truncation).
    uint64_t off = 0;
    const FileSend sent = send_file_rest(fd, f, &off, size, t_unfinished == nullptr);
    if (sent == FileSend::SocketFull) {
        // The accept loop never waits on one client: a client thread sends
        // the rest.
        t_unfinished->file = f;
        t_unfinished->offset = off;
        t_unfinished->size = size;
        return 0;
    }
    ::close(f);
    return sent == FileSend::Done ? 0 : -1;
}

} // namespace zm::web::detail
