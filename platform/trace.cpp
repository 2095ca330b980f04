/*
 * Keeps one process-wide trace descriptor behind a mutex, chosen lazily from ZMAPI_TRACE on first
 * use or again on trace_reconfigure. "stderr" selects descriptor 2, which is never closed; any
 * other non-empty value is opened for append, and only that opened descriptor is closed when
 * reconfiguring. An unset or empty variable, or a failed open, leaves tracing off.
 */
#include "platform/trace.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/uio.h>
#include <unistd.h>

namespace zm::platform {

namespace {

std::mutex g_mu;
bool g_configured = false;
int g_fd = -1;
bool g_owns_fd = false;

void configure_locked() {
    if (g_owns_fd && g_fd >= 0) ::close(g_fd);
    g_fd = -1;
    g_owns_fd = false;
    const char* v = std::getenv("ZMAPI_TRACE");
    if (v && *v) {
        if (std::strcmp(v, "stderr") == 0) {
            g_fd = 2;
        } else {
            g_fd = ::open(v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            g_owns_fd = g_fd >= 0;
        }
    }
    g_configured = true;
}

} // namespace

void trace_reconfigure() {
    std::lock_guard<std::mutex> lock(g_mu);
    configure_locked();
}

bool trace_enabled() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_configured) configure_locked();
    return g_fd >= 0;
}

void trace_write(const char* text, std::size_t len) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_configured) configure_locked();
    if (g_fd < 0 || text == nullptr) return;
    iovec iov[2];
    iov[0] = {const_cast<char*>(text), len};
    iov[1] = {const_cast<char*>("\n"), 1};
    // One iovec when the text already ends in a newline; empty text gets two, so it writes a lone
    // newline.
    int count = (len > 0 && text[len - 1] == '\n') ? 1 : 2;
    // One writev per line so concurrent processes appending to one file do
    // not interleave within a line.
    ssize_t ignored = ::writev(g_fd, iov, count);
    (void)ignored;
}

} // namespace zm::platform
