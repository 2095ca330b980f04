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

// One accept that never waits (listen_fd non-blocking): the connection as a
// non-blocking, close-on-exec descriptor, or -1 with errno (EAGAIN when none
// is pending).
int accept_nonblocking(int listen_fd);
// TCP_NODELAY (sockets accepted from a listener with it inherit it).
bool set_nodelay(int fd, bool on);

bool set_nonblocking(int fd, bool on);
bool set_cloexec(int fd);
// Acknowledges what has arrived now rather than on the delayed-ACK timer, so
// a peer that keeps Nagle on is not held ~40 ms. The kernel drops back to
// delayed ACKs by itself: call after every receive.
bool tcp_quick_ack(int fd);

// Sends everything or fails. Returns false on error (errno set), including
// EPIPE for a closed peer.
bool send_all(int fd, const void* data, std::size_t len);
// One send with MSG_NOSIGNAL; returns what send() returns.
long send_some(int fd, const void* data, std::size_t len);
// As send_some with MSG_MORE: the bytes wait to leave with what is sent next.
long send_some_more(int fd, const void* data, std::size_t len);
// One sendfile() of up to len bytes of file_fd from *offset (advanced by what
// was sent); returns what sendfile() returns. sendfile() has no
// MSG_NOSIGNAL: callers ignore SIGPIPE first (ignore_sigpipe).
long send_file_some(int fd, int file_fd, uint64_t* offset, std::size_t len);
// Receives up to len bytes, waiting at most timeout_ms (negative = forever).
// Returns the byte count, 0 at end of stream, -1 on error or timeout
// (errno ETIMEDOUT).
long recv_with_timeout(int fd, void* data, std::size_t len, int timeout_ms);

// Waits until fd is readable. 1 ready, 0 timeout, -1 error.
int wait_readable(int fd, int timeout_ms);

// Port the socket is bound to (host order), 0 on error.
uint16_t local_port(int fd);
// Sends an empty datagram from a bound IPv4 UDP socket to itself, so a thread
// polling it wakes at once (closing it from another thread would not).
bool udp_wake_self(int fd);
// Port of the connected peer (host order), 0 on error.
uint16_t peer_port(int fd);
// IPv4 address of the connected peer (network order), 0 when not IPv4.
uint32_t peer_ipv4(int fd);
// The broadcast address of the interface that holds addr_be (network
// order), 0 when none does or the interface has none.
uint32_t interface_broadcast_ipv4(uint32_t addr_be);
// Owner uid of the IPv4 loopback TCP socket whose local port is
// client_port and whose remote port is server_port (the client's end of a
// connection to server_port), asked of the kernel's socket diagnostics.
// -1 when there is no such socket or the kernel does not answer.
long loopback_tcp_client_uid(uint16_t client_port, uint16_t server_port);

// Owner of a UDP socket as the kernel's socket diagnostics report it: the uid
// (as seen from this process's user namespace) and the socket's cookie, which
// the kernel never gives to two sockets, so a port that changed hands shows a
// new cookie.
struct UdpSocketOwner {
    uint32_t uid = 0;
    uint64_t cookie = 0;
};
// Finds the owner of the IPv4 UDP socket that sends from from:from_port, i.e.
// the socket a datagram from to:to_port to from:from_port would reach (the
// kernel's own receive lookup). Keeps one diagnostics socket open, so a query
// is one request and one reply; not thread-safe, one per thread.
class UdpSenderLookup {
  public:
    UdpSenderLookup();
    ~UdpSenderLookup();
    UdpSenderLookup(const UdpSenderLookup&) = delete;
    UdpSenderLookup& operator=(const UdpSenderLookup&) = delete;
    // False when no socket is bound there (the sender is gone) or the kernel
    // does not answer.
    bool find(uint32_t from_be, uint16_t from_port, uint32_t to_be, uint16_t to_port, UdpSocketOwner* out);

  private:
    int fd_ = -1;
};

// Waits until fd is writable. 1 ready, 0 timeout, -1 error.
int wait_writable(int fd, int timeout_ms);
// One receive that never waits (MSG_DONTWAIT): the byte count, 0 at end of
// stream, -1 with errno (EAGAIN when nothing is pending).
long recv_some(int fd, void* data, std::size_t len);
// True when host and port resolve to at least one stream address, so a
// caller can tell a name that does not resolve from a refused connect.
bool tcp_resolves(const std::string& host, uint16_t port);

void close_fd(int fd);
// Shuts both directions of a connected socket without closing it: a thread
// blocked on it in another thread wakes with an error or end of stream.
void shutdown_both(int fd);
// Half-closes: the peer reads the end of stream after what was sent.
void shutdown_write(int fd);
// One receive with MSG_PEEK | MSG_DONTWAIT: what recv() returns, data stays.
long recv_peek(int fd, void* data, std::size_t len);

// Ends a connection without discarding what was sent: half-closes, reads and
// drops what the peer still sends (until it closes or linger_ms passed), then
// closes. A plain close() with unread input resets the connection, and the
// peer may lose the reply it was about to read.
void close_gracefully(int fd, int linger_ms);

// Unix-domain stream sockets (local IPC, e.g. the simulated analyzer). The
// listener replaces a stale socket file at path; mode 0600. Return the
// descriptor or -1 with errno set (ENAMETOOLONG for a path that does not fit).
int unix_listen(const std::string& path, int backlog = 16);
int unix_connect(const std::string& path);
// Waits until any of fds is readable (or hung up). ready[i] is set for each
// ready descriptor. Returns the count of ready ones, 0 on timeout, -1 on error.
// Negative fds are ignored. timeout_ms < 0 waits forever.
int wait_any_readable(const int* fds, std::size_t count, int timeout_ms, bool* ready);
// Waits until fd is readable (or hung up) for at most timeout_us (>= 0),
// to the microsecond: 1 readable, 0 timeout, -1 error.
int wait_readable_us(int fd, int64_t timeout_us);
// Receives exactly len bytes. False at end of stream or on error.
bool recv_all(int fd, void* data, std::size_t len);

// Moves the calling process into a new network namespace with loopback up,
// keeping its user namespace, so other users stay what they are (tests that
// run a peer as a second real uid). Needs real root; false otherwise. Call
// while the process has one thread.
bool enter_network_namespace();

// ---- IPv4 datagrams -------------------------------------------------------
// Addresses are IPv4 in network byte order, ports in host order.

// Parses a dotted-quad address; false for anything else.
bool parse_ipv4(const std::string& text, uint32_t* addr_be);
std::string format_ipv4(uint32_t addr_be);
bool is_loopback_ipv4(uint32_t addr_be);
// Allows sending to broadcast addresses.
bool set_broadcast(int fd, bool on);
// One datagram with MSG_NOSIGNAL; returns what sendto() returns.
long udp_send_to(int fd, const void* data, std::size_t len, uint32_t addr_be, uint16_t port);
// One datagram that never waits: the byte count (0 for an empty datagram),
// -1 with errno (EAGAIN when nothing is pending). The sender goes to
// *addr_be / *port when given.
long udp_recv_from(int fd, void* data, std::size_t len, uint32_t* addr_be, uint16_t* port);

// Where a datagram arrived: its sender, the address it was sent to, and
// whether it came over the loopback interface, i.e. from a socket of this
// host (whatever its source address).
struct UdpArrival {
    uint32_t from_be = 0;
    uint16_t from_port = 0;
    uint32_t to_be = 0;
    bool local = false;
};
// Asks the kernel for arrival details on fd (IP_PKTINFO); needed before
// udp_recv_arrival can tell local senders.
bool set_arrival_info(int fd);
// udp_recv_from that also fills *arrival.
long udp_recv_arrival(int fd, void* data, std::size_t len, UdpArrival* arrival);
// The local address the kernel would send from to reach addr_be:port (a
// connected datagram socket, nothing sent). False when there is no route.
bool udp_source_address(uint32_t to_be, uint16_t port, uint32_t* local_be);
// SO_RCVBUF; false on error.
bool set_receive_buffer(int fd, int bytes);

} // namespace zm::platform
