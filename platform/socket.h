// BSD socket helpers. Every send uses MSG_NOSIGNAL so a closed peer is an
// error return, never a SIGPIPE. Descriptors are created close-on-exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zm::platform {

// Process-wide: ignore SIGPIPE (the daemon calls this at start).
void ignore_sigpipe();

// Resolves host (numeric or name) and binds a listening TCP socket with
// SO_REUSEADDR. Returns the descriptor or -1 with errno set.
int tcp_listen(const std::string& host, uint16_t port, int backlog = 16);
// Connects with a timeout (negative = blocking); returns a blocking
// descriptor with TCP_NODELAY set, or -1 with errno set.
int tcp_connect(const std::string& host, uint16_t port, int timeout_ms);
// Binds a UDP socket (port 0 = any). Returns the descriptor or -1.
int udp_bind(const std::string& host, uint16_t port);

// Accepts with a timeout. Returns the descriptor, -1 on timeout (errno
// ETIMEDOUT) or error.
int accept_with_timeout(int listen_fd, int timeout_ms);

bool set_nonblocking(int fd, bool on);
bool set_cloexec(int fd);

// Sends everything or fails. Returns false on error (errno set), including
// EPIPE for a closed peer.
bool send_all(int fd, const void* data, std::size_t len);
// One send with MSG_NOSIGNAL; returns what send() returns.
long send_some(int fd, const void* data, std::size_t len);
// Receives up to len bytes, waiting at most timeout_ms (negative = forever).
// Returns the byte count, 0 at end of stream, -1 on error or timeout
// (errno ETIMEDOUT).
long recv_with_timeout(int fd, void* data, std::size_t len, int timeout_ms);

// Waits until fd is readable. 1 ready, 0 timeout, -1 error.
int wait_readable(int fd, int timeout_ms);

// Port the socket is bound to (host order), 0 on error.
uint16_t local_port(int fd);

void close_fd(int fd);

} // namespace zm::platform
