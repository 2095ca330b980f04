/*
 * Wraps POSIX and Linux socket calls: TCP and UDP sockets opened through getaddrinfo, Unix-domain
 * stream sockets, send and receive helpers, IPv4 datagram helpers that report arrival address and
 * interface, and network-namespace entry. wait_for, wait_any_readable and wait_readable_us poll
 * against a deadline from the monotonic clock in clock.h, so a signal restarts the wait on the
 * time left rather than the full timeout. Owner lookups for loopback TCP clients and UDP sockets
 * ask the kernel's sock_diag netlink interface through sock_diag_one. Failures return -1, 0 or
 * false, with errno set where a call failed.
 */
#include "platform/socket.h"

#include "platform/clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>
#include <unistd.h>

namespace zm::platform {

// Ignores SIGPIPE for the whole process, so writing to a closed pipe or socket fails with EPIPE
// instead of ending it. Most sends here also pass MSG_NOSIGNAL.
void ignore_sigpipe() {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

// The port goes in as a decimal service string; five digits plus the NUL fit in 8 bytes. An empty
// host passes null, which means the wildcard address with AI_PASSIVE and loopback without it.
// getaddrinfo has its own error codes, not errno, so any failure becomes EHOSTUNREACH. The caller
// frees the list.
addrinfo* resolve(const std::string& host, uint16_t port, int socktype, bool passive) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* res = nullptr;
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service, &hints, &res) != 0) {
        errno = EHOSTUNREACH;
        return nullptr;
    }
    return res;
}

// Tries the resolved addresses in order and keeps the first socket that binds. The last attempt's
// error is put back into errno after cleanup. SO_REUSEADDR lets a TCP listener rebind a port whose
// old connections are still in TIME_WAIT.
int bound_socket(const std::string& host, uint16_t port, int socktype) {
    addrinfo* res = resolve(host, port, socktype, true);
    if (!res) return -1;
    int fd = -1;
    int saved = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) { saved = errno; continue; }
        int one = 1;
        if (socktype == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        saved = errno;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) errno = saved;
    return fd;
}

} // namespace

int tcp_listen(const std::string& host, uint16_t port, int backlog) {
    int fd = bound_socket(host, port, SOCK_STREAM);
    if (fd < 0) return -1;
    // errno is saved before close so the caller sees the listen failure.
    if (::listen(fd, backlog) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int udp_bind(const std::string& host, uint16_t port) { return bound_socket(host, port, SOCK_DGRAM); }

// Each address gets a non-blocking connect so timeout_ms bounds the wait for that address; with
// several addresses the total can reach timeout_ms times their count.
int tcp_connect(const std::string& host, uint16_t port, int timeout_ms) {
    addrinfo* res = resolve(host, port, SOCK_STREAM, false);
    if (!res) return -1;
    int fd = -1;
    int saved = ECONNREFUSED;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) { saved = errno; continue; }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int pr;
            do { pr = ::poll(&p, 1, timeout_ms); } while (pr < 0 && errno == EINTR);
            if (pr == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                // SO_ERROR holds the outcome of the pending connect: 0 means connected, otherwise
                // the error number connect would have given.
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                rc = err == 0 ? 0 : -1;
                errno = err;
            } else {
                rc = -1;
                // A poll error keeps poll's errno; a timeout becomes ETIMEDOUT.
                if (pr == 0) errno = ETIMEDOUT;
            }
        }
        if (rc == 0) {
            // The connected socket is returned blocking, with Nagle's algorithm off so small
            // writes leave at once.
            set_nonblocking(fd, false);
            set_nodelay(fd, true);
            break;
        }
        saved = errno;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) errno = saved;
    return fd;
}

namespace {

// poll() for one descriptor and event mask, restarted after signals on the
// time that is left. 1 ready, 0 timeout, -1 error.
int wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    // A negative timeout makes deadline -1 and poll waits forever. Example: a 100 ms wait
    // interrupted at 40 ms polls again for about 60 ms. Any revents, POLLHUP or POLLERR included,
    // count as ready.
    const int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - monotonic_ms();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int rc = ::poll(&p, 1, wait);
        if (rc >= 0) return rc > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

} // namespace

int wait_readable(int fd, int timeout_ms) { return wait_for(fd, POLLIN, timeout_ms); }

int accept_with_timeout(int listen_fd, int timeout_ms) {
    int ready = wait_readable(listen_fd, timeout_ms);
    if (ready <= 0) {
        if (ready == 0) errno = ETIMEDOUT;
        return -1;
    }
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so this one
    // blocks. A timeout sets ETIMEDOUT.
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The accepted connection is non-blocking. On a blocking listener with an empty queue, accept4
// itself blocks.
int accept_nonblocking(int listen_fd) {
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

bool set_nodelay(int fd, bool on) {
    int v = on ? 1 : 0;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

bool set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// TCP_QUICKACK is not permanent on Linux; the kernel may return to delayed ACKs, so one call
// affects the next ACKs rather than the whole connection.
bool tcp_quick_ack(int fd) {
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one) == 0;
}

bool set_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD, 0);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

long send_some(int fd, const void* data, std::size_t len) {
    return static_cast<long>(::send(fd, data, len, MSG_NOSIGNAL));
}

long send_some_more(int fd, const void* data, std::size_t len) {
    // MSG_MORE lets the kernel hold a partial segment until data is sent without the flag, so a
    // header and the body after it can leave together.
    return static_cast<long>(::send(fd, data, len, MSG_NOSIGNAL | MSG_MORE));
}

// sendfile reads file_fd from *offset without moving the file's own position. *offset advances
// only when bytes were sent. Example: offset 1000 with 500 sent becomes 1500.
long send_file_some(int fd, int file_fd, uint64_t* offset, std::size_t len) {
    off_t off = static_cast<off_t>(*offset);
    const ssize_t n = ::sendfile(fd, file_fd, &off, len);
    if (n > 0) *offset = static_cast<uint64_t>(off);
    return static_cast<long>(n);
}

// Loops until every byte is out or a hard error occurs. On a non-blocking socket, EAGAIN waits up
// to one second for POLLOUT and retries for as long as the socket stays full.
bool send_all(int fd, const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd pw{fd, POLLOUT, 0};
                ::poll(&pw, 1, 1000);
                continue;
            }
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Returns recv's result: bytes read, 0 when the peer closed, or -1 with errno (ETIMEDOUT when
// nothing came in time).
long recv_with_timeout(int fd, void* data, std::size_t len, int timeout_ms) {
    int ready = wait_readable(fd, timeout_ms);
    if (ready <= 0) {
        if (ready == 0) errno = ETIMEDOUT;
        return -1;
    }
    for (;;) {
        ssize_t n = ::recv(fd, data, len, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

// Gives the port in host byte order for an IPv4 or IPv6 socket, and 0 when getsockname fails or
// the family is neither.
uint16_t local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

// Sends an empty datagram to the socket's own address so a thread blocked reading it wakes up. A
// wildcard binding is reached through 127.0.0.1. Non-IPv4 sockets give false.
bool udp_wake_self(int fd) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET) return false;
    if (self.sin_addr.s_addr == htonl(INADDR_ANY)) self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd, "", 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0;
}

// Same as local_port, for the remote end.
uint16_t peer_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

// Gives the address in network byte order, and 0 for a failure or a non-IPv4 peer.
uint32_t peer_ipv4(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) return 0;
    return reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr;
}

uint32_t interface_broadcast_ipv4(uint32_t addr_be) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    uint32_t out = 0;
    for (ifaddrs* i = list; i != nullptr && out == 0; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST) ||
            i->ifa_broadaddr == nullptr)
            continue;
        if (reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == addr_be)
            out = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
    }
    freeifaddrs(list);
    return out;
}

namespace {

int open_sock_diag() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

// One exact-match query (no dump) to the kernel's socket diagnostics: the
// kernel runs its own lookup for id and answers for the one socket it finds.
// False when it finds none or does not answer.
bool sock_diag_one(int fd, uint8_t protocol, const inet_diag_sockid& id, inet_diag_msg* out) {
    // NLM_F_REQUEST without NLM_F_DUMP asks for a single socket. idiag_states with every bit set
    // matches any state. A zeroed sockaddr_nl addresses the kernel.
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = protocol;
    msg.req.idiag_states = ~0u;
    msg.req.id = id;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof msg)) return false;
    // The kernel answers within the send, so the reply is normally there
    // already; waiting is the exception, not a step of every query.
    alignas(nlmsghdr) char buf[1024];
    ssize_t n;
    // At most two reads: an immediate one and, if that found nothing (EAGAIN), one more after
    // waiting up to one second.
    for (int attempt = 0;; ++attempt) {
        do {
            n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n >= 0 || errno != EAGAIN || attempt > 0 || wait_for(fd, POLLIN, 1000) != 1) break;
    }
    // Only the first message counts. A SOCK_DIAG_BY_FAMILY reply long enough for an inet_diag_msg
    // is copied out; an error message or a short one gives false.
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;  // NLMSG_ERROR: no such socket
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
        std::memcpy(out, NLMSG_DATA(h), sizeof *out);
        return true;
    }
    return false;
}

} // namespace

long loopback_tcp_client_uid(uint16_t client_port, uint16_t server_port) {
    // The accept loops ask for every connection: one diagnostics socket per
    // thread is kept rather than opened and closed each time.
    struct Kept {
        int fd = -1;
        ~Kept() {
            if (fd >= 0) ::close(fd);
        }
    };
    thread_local Kept kept;
    // Opened lazily on each thread's first call and closed by Kept's destructor when that thread
    // ends.
    if (kept.fd < 0) kept.fd = open_sock_diag();
    const int fd = kept.fd;
    if (fd < 0) return -1;
    // A reply that came after an earlier query gave up must not pass for
    // this one's.
    char stale[1024];
    while (::recv(fd, stale, sizeof stale, MSG_DONTWAIT) > 0) {
    }
    inet_diag_sockid id{};
    id.idiag_sport = htons(client_port);
    id.idiag_dport = htons(server_port);
    id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    inet_diag_msg m{};
    long uid = -1;
    // The reply's ports are checked against the query before its uid is used, so an answer about
    // another connection gives -1. A bad descriptor is closed and cleared so the next call opens a
    // new one.
    if (sock_diag_one(fd, IPPROTO_TCP, id, &m) && ntohs(m.id.idiag_sport) == client_port &&
        ntohs(m.id.idiag_dport) == server_port)
        uid = static_cast<long>(m.idiag_uid);
    else if (errno == EBADF || errno == ENOTSOCK) {
        ::close(fd);
        kept.fd = -1;
    }
    return uid;
}

// The netlink socket is opened up front; if that fails, find tries to open it again on every call.
UdpSenderLookup::UdpSenderLookup() : fd_(open_sock_diag()) {}

UdpSenderLookup::~UdpSenderLookup() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpSenderLookup::find(uint32_t from_be, uint16_t from_port, uint32_t to_be, uint16_t to_port,
                           UdpSocketOwner* out) {
    if (fd_ < 0) fd_ = open_sock_diag();
    if (fd_ < 0) return false;
    // The UDP lookup takes the id the other way round from the replies: "dst"
    // is the socket's own end, "src" the end it would receive from. So this
    // asks for the socket a datagram from `to` to `from` would reach, which is
    // the socket bound to `from` (wildcard or dual-stack bindings included).
    inet_diag_sockid id{};
    id.idiag_dst[0] = from_be;
    id.idiag_dport = htons(from_port);
    id.idiag_src[0] = to_be;
    id.idiag_sport = htons(to_port);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    inet_diag_msg m{};
    if (!sock_diag_one(fd_, IPPROTO_UDP, id, &m)) {
        // A broken descriptor is reopened on the next query.
        if (errno == EBADF || errno == ENOTSOCK) {
            ::close(fd_);
            fd_ = -1;
        }
        return false;
    }
    // A reply about a socket on another port gives false.
    if (ntohs(m.id.idiag_sport) != from_port) return false;
    out->uid = m.idiag_uid;
    // The 64-bit cookie is rebuilt from its two 32-bit halves, [0] as the low word and [1] as the
    // high.
    out->cookie = static_cast<uint64_t>(m.id.idiag_cookie[0]) | static_cast<uint64_t>(m.id.idiag_cookie[1]) << 32;
    return true;
}

int wait_writable(int fd, int timeout_ms) { return wait_for(fd, POLLOUT, timeout_ms); }

// MSG_DONTWAIT makes this call non-blocking whatever the descriptor's mode. It gives -1 with
// EAGAIN when nothing is queued and 0 when the peer closed.
long recv_some(int fd, void* data, std::size_t len) {
    for (;;) {
        ssize_t n = ::recv(fd, data, len, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

// Only checks that the name resolves; nothing is connected.
bool tcp_resolves(const std::string& host, uint16_t port) {
    addrinfo* res = resolve(host, port, SOCK_STREAM, false);
    if (!res) return false;
    freeaddrinfo(res);
    return true;
}

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

void shutdown_both(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// MSG_PEEK leaves the bytes queued for the next read, and MSG_DONTWAIT keeps the call from
// blocking.
long recv_peek(int fd, void* data, std::size_t len) { return ::recv(fd, data, len, MSG_PEEK | MSG_DONTWAIT); }

void shutdown_write(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

// Half-closes first, then reads and discards what the peer still sends until it closes, an error
// occurs or linger_ms runs out. Closing with unread data in the receive buffer makes the kernel
// reset the connection, which can drop data the peer had not read yet.
void close_gracefully(int fd, int linger_ms) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    const int64_t deadline = monotonic_ms() + linger_ms;
    char sink[4096];
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0 || wait_readable(fd, static_cast<int>(left)) <= 0) break;
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    ::close(fd);
}

namespace {

// The path and its NUL must fit in sun_path, which is 108 bytes on Linux, so the path can be at
// most 107 characters. Too long a path and an empty one both fail with ENAMETOOLONG.
bool fill_unix_addr(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

int unix_listen(const std::string& path, int backlog) {
    sockaddr_un addr;
    if (!fill_unix_addr(path, addr)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st{};
    // An old entry is unlinked only when lstat shows a socket. A regular file or symlink at the
    // path is left alone, and bind then fails with EADDRINUSE.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    // umask 077 during bind creates the socket file with no group or other access; the old mask is
    // restored right after.
    mode_t old = ::umask(077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(fd, backlog) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int unix_connect(const std::string& path) {
    sockaddr_un addr;
    if (!fill_unix_addr(path, addr)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do { rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr); } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// ready must hold count entries and is filled only on success. A negative descriptor is skipped by
// poll and reported false. Returns poll's count of ready descriptors, 0 on timeout or -1 on error.
// POLLHUP and POLLERR count as readable, so a closed peer is noticed.
int wait_any_readable(const int* fds, std::size_t count, int timeout_ms, bool* ready) {
    std::vector<pollfd> p(count);
    for (std::size_t i = 0; i < count; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    const int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - monotonic_ms();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int rc = ::poll(p.data(), p.size(), wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        for (std::size_t i = 0; i < count; ++i) ready[i] = fds[i] >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        return rc;
    }
}

int wait_readable_us(int fd, int64_t timeout_us) {
    pollfd p{fd, POLLIN, 0};
    // Unlike the millisecond waits, a negative timeout here means an immediate check, not forever.
    // ppoll takes a timespec, so 1500000 µs becomes 1 s and 500000000 ns.
    const int64_t deadline = monotonic_us() + (timeout_us < 0 ? 0 : timeout_us);
    for (;;) {
        int64_t left = deadline - monotonic_us();
        if (left < 0) left = 0;
        const timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
        const int rc = ::ppoll(&p, 1, &ts, nullptr);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
    }
}

// Fails on an error or on end of stream before len bytes; any bytes already read stay in data.
bool recv_all(int fd, void* data, std::size_t len) {
    char* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Unlike enter_private_network, this unshares only the network namespace, which needs
// CAP_SYS_ADMIN. Loopback starts down there and is brought up.
bool enter_network_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return ok;
}

// ---- IPv4 datagrams -----------------------------------------------------------

bool parse_ipv4(const std::string& text, uint32_t* addr_be) {
    // inet_pton accepts only a full dotted quad. The result stays in network byte order.
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *addr_be = a.s_addr;
    return true;
}

std::string format_ipv4(uint32_t addr_be) {
    in_addr a{};
    a.s_addr = addr_be;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

bool is_loopback_ipv4(uint32_t addr_be) { return (ntohl(addr_be) >> 24) == 127; }

bool set_broadcast(int fd, bool on) {
    int v = on ? 1 : 0;
    return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0;
}

// sendto is retried on EINTR; any other failure returns -1 with errno.
long udp_send_to(int fd, const void* data, std::size_t len, uint32_t addr_be, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr_be;
    to.sin_port = htons(port);
    long rc;
    do {
        rc = ::sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Non-blocking on each call. *addr_be and *port are written only when a datagram was read, and are
// 0 for a non-IPv4 sender.
long udp_recv_from(int fd, void* data, std::size_t len, uint32_t* addr_be, uint16_t* port) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    long rc;
    do {
        rc = ::recvfrom(fd, data, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    } while (rc < 0 && errno == EINTR);
    if (rc >= 0) {
        if (addr_be) *addr_be = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
        if (port) *port = from.sin_family == AF_INET ? ntohs(from.sin_port) : 0;
    }
    return rc;
}

// Must be on before udp_recv_arrival can fill to_be and local; without it no IP_PKTINFO control
// message arrives.
bool set_arrival_info(int fd) {
    int on = 1;
    return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

long udp_recv_arrival(int fd, void* data, std::size_t len, UdpArrival* arrival) {
    // Looked up once per process. Without an interface named "lo" the index is 0 and local stays
    // false.
    static const unsigned loopback_index = if_nametoindex("lo");
    sockaddr_in from{};
    iovec iov{data, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    long rc;
    do {
        rc = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return rc;
    *arrival = UdpArrival{};
    if (from.sin_family == AF_INET) {
        arrival->from_be = from.sin_addr.s_addr;
        arrival->from_port = ntohs(from.sin_port);
    }
    // arrival was zeroed first, so a datagram without IP_PKTINFO leaves to_be at 0 and local
    // false. ipi_addr is the destination address from the packet header.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        arrival->to_be = info.ipi_addr.s_addr;
        arrival->local = loopback_index != 0 && static_cast<unsigned>(info.ipi_ifindex) == loopback_index;
    }
    return rc;
}

// connect on a UDP socket sends nothing. It only makes the kernel choose the route and source
// address, which getsockname then reads. A zero source counts as failure.
bool udp_source_address(uint32_t to_be, uint16_t port, uint32_t* local_be) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = to_be;
    to.sin_port = htons(port);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.sin_family == AF_INET &&
              self.sin_addr.s_addr != 0;
    ::close(fd);
    if (ok && local_be) *local_be = self.sin_addr.s_addr;
    return ok;
}

// Linux doubles the requested size for its own bookkeeping and caps it at the system maximum.
bool set_receive_buffer(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

} // namespace zm::platform
