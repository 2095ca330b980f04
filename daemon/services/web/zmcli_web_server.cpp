// The Web service's server: configuration, the listener and its accept
// loop, the client threads that take connections over, start, stop and
// status. What a request is answered with is the route files' business.
#include "daemon/services/web/zmcli_web_internal.h"

#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace pf = zm::platform;

namespace zm::web::detail {

namespace {

// web stop: streams end by themselves (a WebSocket with a close frame);
// those still stuck in a send after this are shut down.
constexpr int kStreamStopGraceMs = 1500;

// Client threads are kept after a connection and take the next one: a
// thread per connection cost more than the request itself.
constexpr int kIdleClientSeconds = 30;

constexpr int kExitThread = -2;

} // namespace

struct Client {
    std::thread thread;
    // A stream's socket, for web stop to shut down (guarded by
    // Server::clients_mu; written only by the client's own thread).
    int fd = -1;
    bool streaming = false;
    std::atomic<bool> done{false};
    // The next job, handed over by the accept loop while the thread waits
    // idle (a job with fd kExitThread ends the thread).
    std::mutex handoff_mu;
    std::condition_variable handoff_cv;
    Job next;
    bool has_next = false;
};

namespace {
// The client record of the calling client thread and its connection.
thread_local Client* t_client = nullptr;
thread_local int t_fd = -1;
} // namespace

constinit thread_local Job* t_unfinished = nullptr;

Server g;

void mark_streaming() {
    if (!t_client)
        return;
    std::lock_guard<std::mutex> lk(g.clients_mu);
    t_client->fd = t_fd;
    t_client->streaming = true;
}

namespace {

// A bound from the environment, read only when set: tests shorten the
// waits they exercise. Never longer than the built-in bound.
uint32_t bound_from_env(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (!end || *end || n < 50 || n > fallback)
        return fallback;
    return static_cast<uint32_t>(n);
}

// ---- client thread --------------------------------------------------------

// The answer to a request the parser refused.
void answer_parse_error(int fd, int st, const ZMCLI_WebRequest& req) {
    char text[160];
    switch (st) {
    case ZMCLI_WEB_PARSE_TOO_LARGE:
        web_json_error(fd, 413, "request_too_large", "request body exceeds 64 KiB", false);
        return;
    case ZMCLI_WEB_PARSE_URI_TOO_LONG:
        web_json_error(fd, 414, "uri_too_long", req.error ? req.error : "request target exceeds 1023 characters",
                       false);
        return;
    case ZMCLI_WEB_PARSE_HEADER_TOO_LARGE:
        if (req.error && std::strcmp(req.error, ZMCLI_WEB_IDEMPOTENCY_KEY_TOO_LONG) == 0) {
            web_json_error(fd, 400, "invalid_request", req.error, false);
            return;
        }
        web_json_error(fd, 431, "header_too_large", req.error ? req.error : "HTTP request header exceeds 16384 bytes",
                       false);
        return;
    default:
        if (req.error) {
            std::snprintf(text, sizeof text, "HTTP request is incomplete or invalid: %s", req.error);
            web_json_error(fd, 400, "malformed_http_request", text, false);
        } else {
            web_json_error(fd, 400, "malformed_http_request", "HTTP request is incomplete or invalid", false);
        }
    }
}

// Serves a request the accept loop has read completely.
void serve_client(int fd, const char* pre, std::size_t pre_len) {
    std::unique_ptr<ZMCLI_WebRequest> req(new (std::nothrow) ZMCLI_WebRequest);
    if (!req) {
        web_json_error(fd, 500, "out_of_memory", "request allocation failed", false);
        return;
    }
    const int st = web_parse_request(pre, pre_len, req.get());
    if (st != ZMCLI_WEB_PARSE_OK) {
        answer_parse_error(fd, st == ZMCLI_WEB_PARSE_INCOMPLETE ? ZMCLI_WEB_PARSE_BAD : st, *req);
        return;
    }
    g.requests++;
    route_request(fd, *req);
}

// A connection's answer is out: its slot is free.
void count_out() { g.clients--; }

// Sends the rest of a static file whose start the accept loop sent before
// the client's socket buffer filled.
void finish_file(int fd, Job& job) {
    send_file_rest(fd, job.file, &job.offset, job.size, true);
    ::close(job.file);
    job.file = -1;
}

void serve_job(Client* c, Job& job) {
    const int fd = job.fd;
    t_fd = fd;
    if (job.file >= 0)
        finish_file(fd, job);
    else
        serve_client(fd, job.pre.data(), job.pre.size());
    // The answer is out: the slot is free again while the close lingers (a
    // client that reconnects at once must not meet the limit).
    count_out();
    if (c->streaming) {
        // web stop shuts stream sockets down under this lock: the
        // descriptor must not be reused while it can still be named.
        std::lock_guard<std::mutex> lk(g.clients_mu);
        c->fd = -1;
        c->streaming = false;
    }
    t_fd = -1;
    pf::close_gracefully(fd, 500);
}

// The next connection for an idle client thread; its fd is kExitThread when
// the thread is to end.
Job await_job(Client* c) {
    Job job;
    job.fd = kExitThread;
    {
        std::lock_guard<std::mutex> lk(g.clients_mu);
        // Enough threads wait already for the busiest load the limit allows.
        if (g.closing || g.idle.size() >= g.config.client_limit)
            return job;
        g.idle.push_back(c);
    }
    std::unique_lock<std::mutex> hl(c->handoff_mu);
    if (!c->handoff_cv.wait_for(hl, std::chrono::seconds(kIdleClientSeconds), [c] { return c->has_next; })) {
        hl.unlock();
        {
            std::lock_guard<std::mutex> lk(g.clients_mu);
            for (auto it = g.idle.begin(); it != g.idle.end(); ++it)
                if (*it == c) {
                    g.idle.erase(it);
                    return job; // idle too long: nobody can hand us one now
                }
        }
        // Taken off the idle list just now: a connection is on its way.
        hl.lock();
        c->handoff_cv.wait(hl, [c] { return c->has_next; });
    }
    c->has_next = false;
    return std::move(c->next);
}

void client_main(Client* c, Job job) {
    pf::set_current_thread_name("web-client");
    t_client = c;
    while (job.fd >= 0) {
        serve_job(c, job);
        job = await_job(c);
    }
    c->done = true;
    g.finished_threads++;
}

void hand_over(Client* c, Job&& job) {
    {
        std::lock_guard<std::mutex> hl(c->handoff_mu);
        c->next = std::move(job);
        c->has_next = true;
    }
    c->handoff_cv.notify_one();
}

// Hands a connection (already counted in g.clients) to the idle client
// thread used last, or starts one. False when no thread could be started
// (the job is left to the caller).
bool dispatch(Job& job) {
    Client* c = nullptr;
    {
        std::lock_guard<std::mutex> lk(g.clients_mu);
        if (!g.idle.empty()) {
            c = g.idle.back();
            g.idle.pop_back();
        } else {
            auto fresh = std::make_unique<Client>();
            Client* raw = fresh.get();
            try {
                raw->thread = std::thread(client_main, raw, std::move(job));
            } catch (...) {
                return false;
            }
            g.client_list.push_back(std::move(fresh));
            return true;
        }
    }
    // The thread cannot end before it has this job: it stays listed and is
    // reaped only by this (the accept) thread or after it.
    hand_over(c, std::move(job));
    return true;
}

void reap_clients(bool all) {
    if (!all && g.finished_threads.load() == 0)
        return;
    std::list<std::unique_ptr<Client>> finished;
    {
        std::lock_guard<std::mutex> lk(g.clients_mu);
        for (auto it = g.client_list.begin(); it != g.client_list.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = g.client_list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (c->thread.joinable())
            c->thread.join();
        if (c->done.load())
            g.finished_threads--;
    }
}

// ---- server thread ----------------------------------------------------------

void startup_result(int result, const char* error) {
    std::lock_guard<std::mutex> lk(g.startup_mu);
    g.startup = result;
    if (error)
        std::snprintf(g.startup_error, sizeof g.startup_error, "%s", error);
    g.startup_cv.notify_all();
}

// The accept loop reads every request itself, keeping the connections whose
// request is still on its way in one poll: they hold no client slot and no
// thread, so idle or trickling sockets cannot lock anyone out. A complete
// request is answered here when it is quick, else handed to a client thread
// (the client limit counts those). Answered connections linger in the poll
// until the client closes its side (a plain close with input unread would
// reset the answer away).
struct Pending {
    int fd;
    int64_t deadline;          // request deadline, or end of the linger
    std::string buf;           // the request so far
    int64_t slot_deadline = 0; // complete, waiting this long for a client slot
    bool continued = false;    // "100 Continue" sent
    int64_t accepted = 0;
    std::size_t need = 0;      // a sized body: parse again once this much is there
};
// A request normally follows its connection within a few milliseconds.
// Connections still silent after kFreshMs are looked at every kSlowPollMs
// only: hundreds of idle sockets then cost the busy loop almost nothing.
constexpr int kFreshMs = 50;
constexpr int kSlowPollMs = 20;
constexpr int kLingerMs = 500;
constexpr std::size_t kLingerLimit = 1024;
// A client that reconnects the moment it has its answer may come in before
// the thread that sent it has counted itself out: its request waits this
// long for a slot (without holding up anyone) before it is refused.
constexpr int kSlotWaitMs = 50;
// Header, body and chunk framing: anything longer is too large.
constexpr std::size_t kPendingBuffer = ZMCLI_WEB_HEADER_LIMIT + ZMCLI_WEB_BODY_LIMIT + 4096;

struct Acceptor {
    std::vector<Pending> awaiting; // request not complete, or waiting for a slot
    std::vector<Pending> lingering;
    std::unique_ptr<ZMCLI_WebRequest> req{new (std::nothrow) ZMCLI_WebRequest};
    char buf[16384];
    int64_t last_refusal_log = -1000000;
    unsigned refusals_unlogged = 0;
};

void linger(Acceptor* a, int fd) {
    pf::shutdown_write(fd);
    Pending p;
    p.fd = fd;
    p.deadline = pf::monotonic_ms() + kLingerMs;
    a->lingering.push_back(std::move(p));
}

void refuse_busy(Acceptor* a, int fd) {
    web_json_error(fd, 429, "client_limit", "maximum Web clients reached", true);
    linger(a, fd);
}

// Answered without a hook, a stream or a wait for more input: the accept
// loop serves these itself, sparing a thread handoff per request.
bool quick_request(const ZMCLI_WebRequest& r) {
    if (std::strcmp(r.method, "GET") != 0)
        return false;
    return std::strncmp(r.path, "/api/", 5) != 0 || std::strcmp(r.path, "/api/v1/health") == 0;
}

void hand_to_thread(Acceptor* a, Job& job) {
    if (dispatch(job))
        return;
    count_out();
    if (job.file >= 0) {
        ::close(job.file);
        linger(a, job.fd); // the head is out: end the answer short
    } else {
        refuse_busy(a, job.fd);
    }
}

// Without a token the listener serves the daemon's user only, as the IPC
// does: another local user's connection is refused before anything is read.
bool peer_refused(Acceptor* a, int fd) {
    if (g.config.token[0])
        return false;
    unsigned uid = 0;
    if (g.backend.peer_allowed(fd, &uid))
        return false;
    g.refused_peers++;
    // One log line a second at most: a flood must not fill the log.
    a->refusals_unlogged++;
    const int64_t now = pf::monotonic_ms();
    if (now - a->last_refusal_log >= 1000) {
        std::fprintf(stderr, "web: refused %u client(s), the last of uid %u (serving uid %u only)\n",
                     a->refusals_unlogged, uid, pf::current_user_id());
        std::fflush(stderr);
        a->last_refusal_log = now;
        a->refusals_unlogged = 0;
    }
    web_json_error(fd, 403, "peer_not_allowed", "the Web API serves only the daemon's user on this listener", false);
    linger(a, fd);
    return true;
}

// A complete request that needs a client thread: a free slot takes it, else
// it waits kSlotWaitMs in the poll, then is refused. True when done with p.
bool admit(Acceptor* a, Pending& p, int64_t now) {
    if (g.clients.load() < static_cast<int>(g.config.client_limit)) {
        g.clients++;
        Job job;
        job.fd = p.fd;
        job.pre = std::move(p.buf);
        hand_to_thread(a, job);
        return true;
    }
    if (!p.slot_deadline) {
        p.slot_deadline = now + kSlotWaitMs;
        return false;
    }
    if (now < p.slot_deadline)
        return false;
    refuse_busy(a, p.fd);
    return true;
}

// Reads what arrived on a connection still sending its request and acts on
// it once complete. True when the connection left the awaiting list
// (answered, handed over or closed).
bool advance(Acceptor* a, Pending& p, bool readable, int64_t now) {
    if (p.slot_deadline)
        return admit(a, p, now);
    const std::size_t had = p.buf.size();
    while (readable && p.buf.size() < kPendingBuffer) {
        const std::size_t room = std::min(sizeof a->buf, kPendingBuffer - p.buf.size());
        const long n = pf::recv_some(p.fd, a->buf, room);
        if (n > 0) {
            p.buf.append(a->buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        pf::close_fd(p.fd); // gone before its request was complete
        return true;
    }
    // A request trickled a byte at a time must not cost a parse of all of it
    // per byte: parse again only once what the parser waits for can be
    // there (the announced body, or a new line ending a header or chunk line).
    if (p.buf.size() > had && p.buf.size() < kPendingBuffer && now < p.deadline &&
        (p.need ? p.buf.size() < p.need : p.buf.find('\n', had) == std::string::npos))
        return false;
    ZMCLI_WebRequest& req = *a->req;
    int st = web_parse_request(p.buf.data(), p.buf.size(), &req);
    if (st == ZMCLI_WEB_PARSE_INCOMPLETE)
        p.need = req.header_length && !req.chunked ? req.header_length + req.content_length : 0;
    if (st == ZMCLI_WEB_PARSE_INCOMPLETE) {
        if (p.buf.size() >= kPendingBuffer) {
            st = ZMCLI_WEB_PARSE_TOO_LARGE;
        } else if (now >= p.deadline) {
            char text[96];
            std::snprintf(text, sizeof text, "no complete HTTP request within %u ms", g.config.request_timeout_ms);
            web_json_error(p.fd, 408, "request_timeout", text, false);
            linger(a, p.fd);
            return true;
        } else {
            // A client that asks first (curl does for chunked bodies) sends
            // the body at once rather than after its own timeout.
            if (req.header_length && req.expect_continue && !p.continued) {
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                pf::send_some(p.fd, kContinue, sizeof kContinue - 1);
                p.continued = true;
            }
            return false;
        }
    }
    if (st != ZMCLI_WEB_PARSE_OK) {
        answer_parse_error(p.fd, st, req);
        linger(a, p.fd); // drains what the client still sends, then closes
        return true;
    }
    if (!quick_request(req))
        return admit(a, p, now);
    g.requests++;
    Job job;
    job.fd = p.fd;
    t_unfinished = &job;
    route_request(p.fd, req);
    t_unfinished = nullptr;
    if (job.file < 0) {
        linger(a, p.fd);
        return true;
    }
    // A static file too big to leave at once: a client thread sends the
    // rest (a started answer is finished whatever the limit).
    g.clients++;
    hand_to_thread(a, job);
    return true;
}

// Drops what lingering clients still send and closes those that closed,
// failed or ran out of time (and the oldest beyond the limit).
void tend_lingering(Acceptor* a, const bool* ready, std::size_t polled, int64_t now) {
    auto& l = a->lingering;
    const std::size_t excess = l.size() > kLingerLimit ? l.size() - kLingerLimit : 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < l.size(); i++) {
        bool done = i < excess || now >= l[i].deadline;
        if (!done && i < polled && ready[i]) {
            char sink[4096];
            for (;;) {
                const long n = pf::recv_some(l[i].fd, sink, sizeof sink);
                if (n > 0)
                    continue;
                done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                break;
            }
        }
        if (done)
            pf::close_fd(l[i].fd);
        else if (kept != i)
            l[kept++] = std::move(l[i]);
        else
            kept++;
    }
    l.resize(kept);
}

// ready[i]: awaiting entry i was polled and is readable.
void tend_awaiting(Acceptor* a, const std::vector<char>& ready, int64_t now) {
    auto& w = a->awaiting;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < w.size(); i++) {
        const bool readable = i < ready.size() && ready[i];
        const bool due = now >= w[i].deadline || (w[i].slot_deadline && now >= w[i].slot_deadline) ||
                         (w[i].slot_deadline && g.clients.load() < static_cast<int>(g.config.client_limit));
        if ((readable || due) && advance(a, w[i], readable, now))
            continue;
        if (kept != i)
            w[kept] = std::move(w[i]);
        kept++;
    }
    w.resize(kept);
}

void server_main() {
    pf::set_current_thread_name("web-server");
    const int lfd = pf::tcp_listen(g.config.listen_host, static_cast<uint16_t>(g.config.port), 256);
    if (lfd < 0) {
        char text[160];
        std::snprintf(text, sizeof text, "cannot bind %s:%d", g.config.listen_host, g.config.port);
        startup_result(-1, text);
        return;
    }
    // Accepted sockets inherit TCP_NODELAY: a response or stream event
    // leaves at once instead of waiting for the ACK of the previous one.
    pf::set_nodelay(lfd, true);
    pf::set_nonblocking(lfd, true);
    std::unique_ptr<Acceptor> a(new (std::nothrow) Acceptor);
    if (!a || !a->req) {
        pf::close_fd(lfd);
        startup_result(-1, "Web server allocation failed");
        return;
    }
    g.listening = true;
    startup_result(1, nullptr);
    std::vector<int> fds;
    std::vector<std::size_t> polled_awaiting; // awaiting index of fds[1 + lingering + k]
    std::vector<char> aw_ready;
    std::unique_ptr<bool[]> ready;
    std::size_t ready_cap = 0;
    int64_t next_slow_poll = 0;
    while (g.running.load()) {
        // One wait for new connections, requests and lingering closes.
        fds.assign(1, lfd);
        polled_awaiting.clear();
        int timeout = 20;
        int64_t now = pf::monotonic_ms();
        auto bound = [&](int64_t due) {
            const int64_t left = due - now;
            if (left < timeout)
                timeout = left > 0 ? static_cast<int>(left) : 0;
        };
        for (const Pending& p : a->lingering) {
            fds.push_back(p.fd);
            bound(p.deadline);
        }
        const bool slow_turn = now >= next_slow_poll;
        if (slow_turn)
            next_slow_poll = now + kSlowPollMs;
        bool slow_left = false;
        for (std::size_t i = 0; i < a->awaiting.size(); i++) {
            const Pending& p = a->awaiting[i];
            bound(p.slot_deadline ? std::min<int64_t>(p.slot_deadline, now + 5) : p.deadline);
            if (slow_turn || now - p.accepted < kFreshMs) {
                fds.push_back(p.fd);
                polled_awaiting.push_back(i);
            } else {
                slow_left = true;
            }
        }
        if (slow_left)
            bound(next_slow_poll);
        if (fds.size() > ready_cap) {
            ready_cap = fds.size() * 2;
            ready.reset(new bool[ready_cap]);
        }
        if (pf::wait_any_readable(fds.data(), fds.size(), timeout, ready.get()) < 0)
            std::fill(ready.get(), ready.get() + fds.size(), false);
        const std::size_t lingered = a->lingering.size();
        aw_ready.assign(a->awaiting.size(), 0);
        for (std::size_t k = 0; k < polled_awaiting.size(); k++)
            aw_ready[polled_awaiting[k]] = ready[1 + lingered + k];
        now = pf::monotonic_ms();
        // Lists only grow at their ends until tended: the ready flags still
        // match the first entries.
        tend_lingering(a.get(), ready.get() + 1, lingered, now);
        tend_awaiting(a.get(), aw_ready, now);
        if (ready[0]) {
            for (int k = 0; k < 64 && g.running.load(); k++) {
                const int fd = pf::accept_nonblocking(lfd);
                if (fd < 0)
                    break;
                if (peer_refused(a.get(), fd))
                    continue;
                // Full: the connection waiting longest makes room. A client
                // that sends its request at once is never the oldest for long.
                if (a->awaiting.size() >= ZMCLI_WEB_PENDING_LIMIT) {
                    auto oldest = std::find_if(a->awaiting.begin(), a->awaiting.end(),
                                               [](const Pending& p) { return !p.slot_deadline; });
                    if (oldest != a->awaiting.end()) {
                        pf::close_fd(oldest->fd);
                        a->awaiting.erase(oldest);
                    }
                }
                Pending p;
                p.fd = fd;
                p.accepted = pf::monotonic_ms();
                p.deadline = p.accepted + g.config.request_timeout_ms;
                // The request has often arrived with the connection.
                if (!advance(a.get(), p, true, pf::monotonic_ms()))
                    a->awaiting.push_back(std::move(p));
            }
        }
        reap_clients(false);
    }
    for (const Pending& p : a->awaiting)
        pf::close_fd(p.fd);
    for (const Pending& p : a->lingering)
        pf::close_fd(p.fd);
    pf::close_fd(lfd);
    g.listening = false;
}

// The listen address, checked before anything starts: the error text, or
// null. Without a token the listener is 127.0.0.1, the address whose peers
// the owner check knows.
const char* listen_address_error(const ZMCLI_WebConfig& c) {
    const char* h = c.listen_host;
    if (std::strchr(h, ':') || std::strchr(h, '['))
        return "IPv6 listen addresses are not supported; use an IPv4 literal such as 127.0.0.1";
    uint32_t addr = 0;
    if (!pf::parse_ipv4(h, &addr))
        return "listen address must be an IPv4 literal";
    if (!pf::is_loopback_ipv4(addr)) {
        if (!c.token[0])
            return "non-loopback listen requires --token";
        if (!c.allow_insecure_http)
            return "non-loopback plain HTTP requires --allow-insecure-http";
    } else if (!c.token[0] && std::strcmp(h, "127.0.0.1") != 0) {
        return "a listener without --token must use 127.0.0.1 (its clients are checked to run as the daemon's user)";
    }
    return nullptr;
}

// Stops and joins everything of a started instance; the caller holds g.life.
void shutdown_locked() {
    if (!g.started)
        return;
    g.running = false;
    zmcli_rx_broker_wake_any();  // the collector may sleep on the broker
    if (g.server_thread.joinable())
        g.server_thread.join();
    if (g.collector_thread.joinable())
        g.collector_thread.join();
    {
        // Idle client threads end; busy ones end after their connection.
        std::vector<Client*> idle;
        {
            std::lock_guard<std::mutex> lk(g.clients_mu);
            g.closing = true;
            idle.swap(g.idle);
        }
        for (Client* c : idle) {
            Job end;
            end.fd = kExitThread;
            hand_over(c, std::move(end));
        }
    }
    // No new clients now: wake every stream (its socket is shut down and the
    // history signalled), then join every client. A request still being read
    // sees the cleared running flag within 100 ms; one in a daemon hook
    // answers once the hook has the command lock, which the caller does not
    // hold.
    // Streams see the cleared running flag within a pass and end themselves
    // (a WebSocket with a 1001 close frame); one stuck in a send to a stalled
    // client is shut down after the grace time.
    g.history.wake();
    signals_wake();
    const int64_t grace_end = pf::monotonic_ms() + kStreamStopGraceMs;
    while (g.sse_clients.load() + g.ws_clients.load() > 0 && pf::monotonic_ms() < grace_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> lk(g.clients_mu);
        for (auto& c : g.client_list)
            if (c->fd >= 0 && c->streaming)
                pf::shutdown_both(c->fd);
    }
    g.history.wake();
    reap_clients(true);
    // Worker threads of the routes (firmware checks) end before the tables
    // they write are released.
    devices_stop();
    channels_stop();
    // The collector (its pump) and every client thread have ended.
    signals_stop();
    zmcli_command_service_destroy(g.service);
    g.service = nullptr;
    g.next_first_id = g.history.last_id() + 1;
    g.history.release();
    g.closing = false;
    g.finished_threads = 0;
    g.listening = false;
    g.started = false;
}

} // namespace

} // namespace zm::web::detail

using namespace zm::web::detail;

void zmcli_web_config_init(ZMCLI_WebConfig* c) {
    std::memset(c, 0, sizeof *c);
    std::snprintf(c->listen_host, sizeof c->listen_host, "127.0.0.1");
    c->port = 8080;
    c->history_capacity = 8192;
    c->client_limit = 32;
    c->request_timeout_ms = bound_from_env("ZMCLI_WEB_REQUEST_TIMEOUT_MS", ZMCLI_WEB_REQUEST_TIMEOUT_MS);
    c->ping_interval_ms = bound_from_env("ZMCLI_WEB_PING_INTERVAL_MS", ZMCLI_WEB_PING_INTERVAL_MS);
}

int zmcli_web_start(const ZMCLI_WebConfig* config, const ZMCLI_WebBackend* backend, char* error,
                    std::size_t error_size) {
    auto fail = [&](const char* text) {
        if (error && error_size)
            std::snprintf(error, error_size, "%s", text);
        return -1;
    };
    if (!config || !backend || !backend->list_channels || !backend->resolve_channel || !backend->send_message)
        return fail("Web backend is incomplete");
    // A stop in progress holds the lifecycle lock while it joins clients
    // that may wait for the command lock our caller holds: never wait here.
    std::unique_lock<std::mutex> life(g.life, std::try_to_lock);
    if (!life.owns_lock() || g.started || g.running.load() || g.listening.load())
        return fail("Web server is already running");
    if (const char* why = listen_address_error(*config))
        return fail(why);
    if (strnlen(config->token, sizeof config->token) > ZMCLI_WEB_TOKEN_MAX)
        return fail("Web token is too long (at most 159 characters)");
    if (config->token[0] && !web_is_token_text(config->token))
        return fail("Web token may contain HTTP token characters only");
    if (!config->token[0] && !backend->peer_allowed)
        return fail("Web backend is incomplete");
    g.config = *config;
    if (g.config.history_capacity == 0)
        g.config.history_capacity = 8192;
    if (g.config.client_limit == 0)
        g.config.client_limit = 32;
    ZMCLI_WebConfig defaults;
    zmcli_web_config_init(&defaults);
    if (g.config.request_timeout_ms == 0)
        g.config.request_timeout_ms = defaults.request_timeout_ms;
    if (g.config.ping_interval_ms == 0)
        g.config.ping_interval_ms = defaults.ping_interval_ms;
    g.backend = *backend;
    const uint64_t now_us = static_cast<uint64_t>(pf::realtime_us());
    if (!g.history.init(g.config.history_capacity, std::max(now_us, g.next_first_id)))
        return fail("Web service allocation failed");
    g.service = zmcli_command_service_create();
    if (!g.service || register_message_operations(g.service) != 0 || register_service_operations(g.service) != 0 ||
        !signals_start()) {
        signals_stop();
        zmcli_command_service_destroy(g.service);
        g.service = nullptr;
        g.history.release();
        return fail("Web service allocation failed");
    }
    messages_start();
    g.refused_peers = 0;
    g.requests = 0;
    g_errors = 0;
    g.clients = g.sse_clients = g.ws_clients = 0;
    g.start_tick = static_cast<uint64_t>(pf::monotonic_ms());
    {
        std::lock_guard<std::mutex> lk(g.startup_mu);
        g.startup = 0;
        g.startup_error[0] = '\0';
    }
    // Static files leave by sendfile(), which has no MSG_NOSIGNAL.
    pf::ignore_sigpipe();
    g.running = true;
    g.started = true;
    try {
        g.server_thread = std::thread(server_main);
    } catch (...) {
        shutdown_locked();
        return fail("Web server thread could not be started");
    }
    std::unique_lock<std::mutex> lk(g.startup_mu);
    g.startup_cv.wait_for(lk, std::chrono::milliseconds(3000), [] { return g.startup != 0; });
    const int result = g.startup;
    std::string why = result < 0 ? g.startup_error : "Web server startup timed out";
    lk.unlock();
    if (result != 1) {
        shutdown_locked();
        return fail(why.c_str());
    }
    try {
        g.collector_thread = std::thread(collector_main);
    } catch (...) {
        shutdown_locked();
        return fail("Web history collector could not be started");
    }
    return 0;
}

void zmcli_web_request_stop() { g.running = false; }

void zmcli_web_shutdown() {
    std::lock_guard<std::mutex> life(g.life);
    shutdown_locked();
}

bool zmcli_web_active() {
    std::unique_lock<std::mutex> life(g.life, std::try_to_lock);
    // Busy means a start or stop is in progress: an instance exists.
    return !life.owns_lock() || g.started;
}

int zmcli_web_status(ZMCLI_WebStatus* s) {
    std::memset(s, 0, sizeof *s);
    s->running = g.running.load() && g.listening.load() ? 1 : 0;
    ZMCLI_WebConfig defaults;
    zmcli_web_config_init(&defaults);
    // A stopped service names no address: a refused start leaves nothing.
    const ZMCLI_WebConfig& c = s->running ? g.config : defaults;
    if (s->running) {
        std::snprintf(s->listen_host, sizeof s->listen_host, "%s", c.listen_host);
        s->port = c.port;
        std::snprintf(s->web_root, sizeof s->web_root, "%s", c.web_root);
        std::snprintf(s->access, sizeof s->access, "%s", c.token[0] ? "token" : "same-user");
    }
    s->request_timeout_ms = c.request_timeout_ms;
    s->ping_interval_ms = c.ping_interval_ms;
    s->pong_timeout_ms = c.ping_interval_ms * ZMCLI_WEB_PONG_PINGS;
    s->start_tick = g.start_tick;
    s->requests = g.requests.load();
    s->errors = g_errors.load();
    const ZMCLI_WebHistoryStats hs = g.history.stats();
    s->message_events = hs.appended;
    s->message_overwrites = hs.overwrites;
    s->clients = g.clients.load();
    s->sse_clients = g.sse_clients.load();
    s->websocket_clients = g.ws_clients.load();
    s->refused_peers = g.refused_peers.load();
    return 0;
}
