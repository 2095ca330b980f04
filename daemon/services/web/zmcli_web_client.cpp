/*
 * Turns the words of `web start` into the list forwarded to the daemon, settling the token's
 * source first. zmcli_web_client_prepare copies every other word and makes a relative --web-root
 * absolute against the client's working directory. It drops any --token-file= and --token= words
 * and appends a single --token= taken from the inline option, the file (read through
 * read_token_file) or ZMCLI_WEB_TOKEN, in that order of precedence. The token's length and
 * characters are checked before it is appended.
 */
#include "daemon/services/web/zmcli_web_client.h"

#include "base/zmcli.h"
#include "daemon/services/web/zmcli_web_http.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The token text of a file, or an error text.
bool read_token_file(const char* path, std::string* token, std::string* error) {
    // O_NOFOLLOW refuses a symlink as the last path component, and O_NONBLOCK keeps opening a FIFO
    // from blocking before fstat rejects it.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open Web token file: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = "Web token file must be a regular file";
        return false;
    }
    // Only the owner's permission bits may be set: mode 0640 fails, while 0600 or 0400 pass.
    if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        *error = "Web token file must belong to you and not be accessible by group or others (chmod 600)";
        return false;
    }
    char buf[256];
    std::size_t got = 0;
    // Reads at most 256 bytes, cutting a longer file there, and retries reads interrupted by a
    // signal.
    for (;;) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
        if (got == sizeof buf)
            break;
    }
    ::close(fd);
    // Trims trailing newlines, carriage returns, spaces and tabs, so a file ending in a newline
    // gives the bare token and a file of only whitespace counts as empty.
    while (got > 0 && (buf[got - 1] == '\n' || buf[got - 1] == '\r' || buf[got - 1] == ' ' || buf[got - 1] == '\t'))
        got--;
    token->assign(buf, got);
    if (token->empty()) {
        *error = "Web token file is empty";
        return false;
    }
    return true;
}

} // namespace

int zmcli_web_client_prepare(int argc, char** argv, std::vector<std::string>* out) {
    out->clear();
    const char* file = nullptr;
    bool inline_token = false;
    for (int i = 0; i < argc; i++) {
        // Neither --token-file= nor --token= is forwarded; one --token= is appended at the end
        // instead.
        if (std::strncmp(argv[i], "--token-file=", 13) == 0) {
            file = argv[i] + 13;
        } else if (std::strncmp(argv[i], "--token=", 8) == 0) {
            inline_token = true;
        } else if (std::strncmp(argv[i], "--web-root=", 11) == 0 && argv[i][11] && argv[i][11] != '/') {
            // The daemon runs elsewhere: a relative root is the client's.
            char cwd[4096];
            if (!::getcwd(cwd, sizeof cwd)) {
                zmcli_print_error("cannot resolve --web-root: %s", std::strerror(errno));
                return 1;
            }
            out->push_back(std::string("--web-root=") + cwd + "/" + (argv[i] + 11));
        } else {
            out->push_back(argv[i]);
        }
    }
    if (file && inline_token) {
        zmcli_print_error("use either --token or --token-file, not both");
        return 1;
    }
    std::string token;
    if (inline_token) {
        zmcli_print_warning("--token on the command line can be read by other local users; use --token-file or "
                            "ZMCLI_WEB_TOKEN");
        // With several --token= words, the last one wins.
        for (int i = 0; i < argc; i++)
            if (std::strncmp(argv[i], "--token=", 8) == 0)
                token = argv[i] + 8;
    } else if (file) {
        std::string error;
        if (!read_token_file(file, &token, &error)) {
            zmcli_print_error("%s", error.c_str());
            return 1;
        }
    } else if (const char* env = std::getenv("ZMCLI_WEB_TOKEN"); env && *env) {
        // The environment is consulted only when neither option is given, and an empty value
        // counts as unset.
        token = env;
    } else {
        // With no token source, the words go out unchanged apart from the web root.
        return 0;
    }
    if (token.size() > ZMCLI_WEB_TOKEN_MAX) {
        zmcli_print_error("Web token is too long (at most %zu characters)", ZMCLI_WEB_TOKEN_MAX);
        return 1;
    }
    if (!web_is_token_text(token.c_str())) {
        zmcli_print_error("Web token may contain HTTP token characters only");
        return 1;
    }
    out->push_back("--token=" + token);
    return 0;
}
