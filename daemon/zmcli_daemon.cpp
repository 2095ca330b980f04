/*
 * Runs the per-user daemon process and the client side that talks to it over loopback TCP.
 * Starting spawns this executable with "__daemon__" and the forwarded options, then waits up to 10
 * s for one byte on a ready pipe. The daemon takes the lock file, initialises the ZM library,
 * slots and RX broker, and opens any start-up channels. It then accepts one request line per
 * connection: `message recv` goes to a detached worker thread, and every other command runs under
 * g_command_lock. The client side checks the pidfile, connects, sends one line and reads until the
 * daemon closes. Stop and start verify a recorded pid through the lock file before killing it.
 */
#include "daemon/zmcli_daemon.h"

#include "bus/zmcli_lin.h"
#include "bus/zmcli_selector.h"
#include "cli/zmcli_json.h"
#include "daemon/zmcli_control_arbiter.h"
#include "daemon/zmcli_daemon_command.h"
#include "daemon/zmcli_daemon_slots.h"
#include "daemon/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/rundir.h"
#include "platform/socket.h"
#include "zmapi/zmapi.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>

namespace {

namespace pf = zm::platform;

// Loopback only: the daemon listens here and every client connects here on ZMCLI_DAEMON_PORT.
constexpr const char* kHost = "127.0.0.1";
// accept_with_timeout wakes at this interval, so the loop notices g_sigterm within about half a
// second even with no clients.
constexpr int kAcceptPollMs = 500;
// One overall budget per connection for reading the request and for sending short replies; a
// capture reply gets its own longer budget.
constexpr int kConnectionDeadlineMs = 5000;
// Cap on concurrent `message recv` worker threads; a request beyond it gets the busy error instead
// of a thread.
constexpr int kMaxReceiveWorkers = 16;

// Client-side IPC error text, returned by zmcli_daemon_last_ipc_error. Each set_error overwrites
// it, so only the latest failure or the final "no IPC error" remains.
char g_last_error[256] = "no IPC error";
// Combined with the millisecond clock in request_id, so two requests sent in the same millisecond
// still differ.
unsigned long g_request_seq = 0;

void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf truncates to the buffer, so a longer message is cut at 255 characters.
    std::vsnprintf(g_last_error, sizeof g_last_error, fmt, ap);
    va_end(ap);
}

// An empty result means no runtime directory; every caller treats an empty path as "no such file".
// With a port of 1234 and ext "pid" the name is dir + "/zmcli_daemon_1234.pid".
std::string runtime_file(const char* ext) {
    std::string dir = pf::runtime_dir();
    if (dir.empty())
        return {};
    char name[64];
    std::snprintf(name, sizeof name, "/zmcli_daemon_%d.%s", ZMCLI_DAEMON_PORT, ext);
    return dir + name;
}

// 0 when there is no pidfile or it does not start with a number.
unsigned read_pidfile() {
    std::string path = zmcli_daemon_pidfile_path();
    if (path.empty())
        return 0;
    int fd = pf::open_private_file(path, O_RDONLY);
    if (fd < 0)
        return 0;
    char buf[32] = {};
    // Reads at most 31 bytes, so buf always keeps a terminating NUL for strtoul.
    long n = pf::fd_read(fd, buf, sizeof buf - 1);
    pf::close_fd(fd);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    // strtoul stops at the newline that write_pidfile appends, so "4321\n" gives 4321.
    unsigned long pid = std::strtoul(buf, &end, 10);
    if (end == buf)
        return 0;
    return static_cast<unsigned>(pid);
}

// Only tests that the file can be opened; its content may still be empty or garbled, in which case
// read_pidfile returns 0.
bool pidfile_exists() {
    std::string path = zmcli_daemon_pidfile_path();
    if (path.empty())
        return false;
    int fd = pf::open_private_file(path, O_RDONLY);
    if (fd < 0)
        return false;
    pf::close_fd(fd);
    return true;
}

// Unconditional: used where the recorded pid is known to be stale, or by the daemon removing its
// own file at stop.
void remove_pidfile() {
    std::string path = zmcli_daemon_pidfile_path();
    if (!path.empty())
        std::remove(path.c_str());
}

// Removes the pidfile only while it still names pid: a loser of a start race
// must never delete the winner's pidfile.
void remove_pidfile_of(unsigned pid) {
    if (read_pidfile() == pid)
        remove_pidfile();
}

// pid 0 counts as dead, so an empty or unreadable pidfile never leads to a wait or a kill.
bool alive(unsigned pid) { return pid != 0 && pf::process_alive(static_cast<pid_t>(pid)); }

// Drops the " (deleted)" suffix a process's executable path carries once its file was replaced, so
// a daemon started from an older copy still matches. A path that is only the suffix is left
// unchanged.
std::string strip_deleted(std::string path) {
    const std::string suffix = " (deleted)";
    if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        path.resize(path.size() - suffix.size());
    return path;
}

// A recorded pid is only killed when it runs our executable and holds the
// daemon's lock file; a recycled pid of an unrelated process is left alone.
bool pid_is_our_daemon(unsigned pid) {
    if (!alive(pid))
        return false;
    std::string exe = strip_deleted(pf::process_exe_path(static_cast<pid_t>(pid)));
    std::string self = strip_deleted(pf::self_exe_path());
    // An empty path means the executable could not be read, and that is never taken as a match.
    if (exe.empty() || exe != self)
        return false;
    std::string lock = zmcli_daemon_lockfile_path();
    if (lock.empty())
        return false;
    // The lock can only be taken here when no process holds it; the daemon keeps it for its whole
    // life, so success proves the pid is not serving.
    int fd = pf::lock_private_file(lock);
    if (fd >= 0) {
        pf::close_fd(fd);  // nobody held it: that process is not a daemon
        return false;
    }
    // Only "already locked" confirms a daemon; any other failure to lock leaves the pid alone.
    return errno == EWOULDBLOCK;
}

// After terminating, polls every 10 ms for up to 2 s; it returns even if the pid is still alive,
// and callers do not check again.
void kill_pid(unsigned pid, const char* reason) {
    std::fprintf(stderr, "daemon: force-killing pid %u (%s)\n", pid, reason);
    pf::terminate_process(static_cast<pid_t>(pid), true);
    long long end = pf::monotonic_ms() + 2000;
    while (alive(pid) && pf::monotonic_ms() < end) {
        pf::wait_process(static_cast<pid_t>(pid), 0, nullptr);  // reaps it when it is our child
        pf::sleep_ms(10);
    }
}

void print_json_or_text(const char* json, const char* text) {
    std::fputs(zmcli_format_is_json() ? json : text, stdout);
    std::fflush(stdout);
}

// ---- daemon side --------------------------------------------------------

std::mutex g_command_lock;
// Incremented by the accept loop before a worker starts and decremented by each worker as its last
// step; orderly_stop polls it.
std::atomic<int> g_receive_workers{0};
// Written only by the signal handler and read by the accept loop between accepts.
volatile std::sig_atomic_t g_sigterm = 0;

extern "C" void on_sigterm(int) { g_sigterm = 1; }

// Sends len bytes under one overall deadline, continuing partial writes. The fd is left
// non-blocking, which is harmless because every caller closes it afterwards. EAGAIN, EWOULDBLOCK
// and EINTR are retried; any other error, or the deadline, returns false.
bool send_with_deadline(int fd, const char* data, std::size_t len, int deadline_ms) {
    long long end = pf::monotonic_ms() + deadline_ms;
    pf::set_nonblocking(fd, true);
    std::size_t sent = 0;
    while (sent < len) {
        long long left = end - pf::monotonic_ms();
        if (left <= 0 || pf::wait_writable(fd, static_cast<int>(left)) != 1)
            return false;
        long n = pf::send_some(fd, data + sent, len - sent);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
    }
    return true;
}

// Reads one request line with one overall deadline, so a client that trickles
// bytes cannot hold the accept loop longer than that. Returns its length, or
// -1 when the connection gets no reply.
long read_request(int fd, char* buf, std::size_t capacity) {
    long long end = pf::monotonic_ms() + kConnectionDeadlineMs;
    std::size_t n = 0;
    bool newline = false;
    // Stops one byte short so a terminator always fits. A line that fills the buffer, or ends at
    // EOF or at the deadline without a newline, is returned as it stands.
    while (n < capacity - 1) {
        long long left = end - pf::monotonic_ms();
        if (left <= 0)
            break;
        long got = pf::recv_with_timeout(fd, buf + n, capacity - 1 - n, static_cast<int>(left));
        if (got <= 0)
            break;
        // Searches only the bytes just received; n is then cut back to the newline, so anything
        // after the first line is discarded.
        char* nl = static_cast<char*>(std::memchr(buf + n, '\n', static_cast<std::size_t>(got)));
        n += static_cast<std::size_t>(got);
        if (nl) {
            n = static_cast<std::size_t>(nl - buf);
            newline = true;
            break;
        }
    }
    // Accepts CRLF clients: "daemon status\r\n" becomes "daemon status".
    if (newline && n > 0 && buf[n - 1] == '\r')
        n--;
    buf[n] = '\0';
    // An empty line, or one starting with NUL, gets no reply and the connection is simply closed.
    if (n == 0 || buf[0] == '\0')
        return -1;
    return static_cast<long>(n);
}

// Recognises both request forms: structured JSON, which is parsed to argv and compared word by
// word, and a plain text line matched on the word boundary, so "message recvx" is not a receive.
bool is_receive_request(const char* req) {
    if (req[0] == '{') {
        std::vector<std::string> args;
        return daemon_parse_ipc_request(req, &args, nullptr) >= 2 && args[0] == "message" && args[1] == "recv";
    }
    // 12 is the length of "message recv"; the next character must end the line or be whitespace.
    return std::strncmp(req, "message recv", 12) == 0 && (req[12] == '\0' || req[12] == ' ' || req[12] == '\t');
}

// Admits only connections from the daemon's own uid or from root. The uid is looked up for the
// client's end of this exact connection, identified by its source port.
bool peer_allowed(int fd, unsigned* peer_uid) {
    uint16_t client = pf::peer_port(fd);
    // The kernel's socket diagnostics answer for exactly this connection; the
    // table in /proc is the fallback where they are not available.
    long uid = pf::loopback_tcp_client_uid(client, ZMCLI_DAEMON_PORT);
    if (uid < 0)
        uid = zmcli_daemon_tcp_peer_uid("/proc/net/tcp", client, ZMCLI_DAEMON_PORT);
    *peer_uid = uid < 0 ? 0xFFFFFFFFu : static_cast<unsigned>(uid);
    if (uid < 0)
        return false;
    return static_cast<unsigned>(uid) == pf::current_user_id() || uid == 0;
}

// Only JSON requests are touched, and only an "ERROR:" reply is rewritten, into the JSON error
// envelope built by zmcli_daemon_format_json_error.
void finish_reply(const char* request, char* reply, std::size_t capacity) {
    if (zmcli_daemon_request_wants_json(request))
        zmcli_daemon_format_json_error(reply, capacity);
}

// Runs on its own detached thread and owns fd and request. It runs the command without
// g_command_lock, so a long capture does not block serial commands.
void receive_worker(int fd, std::unique_ptr<char[]> request) {
    std::unique_ptr<char[]> reply(new (std::nothrow) char[ZMCLI_DAEMON_BUFFER]);
    if (!reply) {
        static const char oom[] = "ERROR: out of memory for concurrent receive response\n";
        send_with_deadline(fd, oom, sizeof oom - 1, kConnectionDeadlineMs);
    } else {
        daemon_process_concurrent_command(request.get(), reply.get(), ZMCLI_DAEMON_BUFFER);
        finish_reply(request.get(), reply.get(), ZMCLI_DAEMON_BUFFER);
        // A capture reply may be large and its reader slow; it has its own thread.
        send_with_deadline(fd, reply.get(), std::strlen(reply.get()), 60000);
    }
    pf::close_fd(fd);
    // The decrement comes after the send and the close, so orderly_stop's wait also covers
    // delivering the reply.
    g_receive_workers--;
}

// Writes a temporary file and renames it over the pidfile, so a reader never sees a half-written
// number. O_EXCL makes the create fail if another process recreated the temporary file after the
// remove.
void write_pidfile(unsigned pid) {
    std::string path = zmcli_daemon_pidfile_path();
    if (path.empty()) {
        std::fprintf(stderr, "daemon: WARN cannot resolve pidfile directory\n");
        return;
    }
    std::string tmp = path + ".tmp";
    std::remove(tmp.c_str());
    int fd = pf::open_private_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL);
    if (fd < 0) {
        std::fprintf(stderr, "daemon: WARN cannot write pidfile %s\n", tmp.c_str());
        return;
    }
    char text[32];
    // "%u\n" of a 32-bit pid needs at most 11 bytes, well inside text.
    int len = std::snprintf(text, sizeof text, "%u\n", pid);
    bool ok = pf::fd_write(fd, text, static_cast<std::size_t>(len)) == len;
    pf::close_fd(fd);
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "daemon: WARN rename pidfile failed\n");
        std::remove(tmp.c_str());
    }
}

// Sends the ready byte that start_impl waits for on its pipe; start_impl sets ZMCLI_READY_FD=3.
// Values below 3 are ignored, so a stray setting never writes into stdin, stdout or stderr.
void signal_ready() {
    const char* env = std::getenv("ZMCLI_READY_FD");
    if (!env)
        return;
    int fd = std::atoi(env);
    if (fd < 3)
        return;
    pf::fd_write(fd, "R", 1);
    pf::close_fd(fd);
}

// The order matters: the listener is closed so no new client arrives, channels close, the broker
// shuts down so in-flight receives end, and workers get up to 2 s to send. Only then is the
// library uninitialised and the pidfile removed. _Exit ends the process without static destructors
// or atexit handlers, so daemon_run_tcp never returns after this.
void orderly_stop(int listen_fd, unsigned pid) {
    (void)pid;
    pf::close_fd(listen_fd);
    daemon_close_all_slots();
    zmcli_rx_broker_shutdown();
    // Receive requests in flight end with the broker; let them send what
    // they captured before the process goes.
    for (int waited = 0; g_receive_workers.load() > 0 && waited < 2000; waited += 10)
        pf::sleep_ms(10);
    ZM_UnInit();
    remove_pidfile();
    std::fprintf(stderr, "daemon: stopped, pidfile removed\n");
    std::fprintf(stdout, "Daemon: stopped\n");
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(0);
}

// Start-up channels, CAN or LIN by what the channel and the options ask
// for; failures are logged and the daemon serves anyway.
void open_startup_channels(const char* list, int argc, char** argv) {
    const char* mode_text = zmcli_get_option(argc, argv, "mode");
    const char* lin_bitrate = zmcli_get_option(argc, argv, "bitrate");
    const char* pullup = zmcli_get_option(argc, argv, "pullup");
    const char* power = zmcli_get_option(argc, argv, "power");
    const char* lin_version = zmcli_get_option(argc, argv, "lin-version");
    const char* checksum = zmcli_get_option(argc, argv, "checksum");
    const char* termination_text = zmcli_get_option(argc, argv, "termination");
    const bool lin_hint = daemon_has_lin_open_hint(mode_text, lin_bitrate, pullup, power, lin_version, checksum);

    std::string all(list);
    std::size_t pos = 0;
    int position = 0;
    // The <= lets an empty entry after a trailing comma be seen (and skipped); setting pos past
    // the end stops the loop.
    while (pos <= all.size() && position < ZMCLI_DAEMON_SLOTS) {
        std::size_t comma = all.find(',', pos);
        std::string sel = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const int here = position++;
        pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
        if (sel.empty())
            continue;
        // Enumerates afresh for each entry and sees at most 32 devices; an enumeration failure
        // abandons the remaining entries.
        ZM_ChannelInfoTypeDef entries[32];
        int32_t count = 32;
        if (ZM_Enumerate(entries, &count) != ZM_ERROR_OK) {
            std::fprintf(stderr, "Daemon: ZM_Enumerate failed while opening startup channels\n");
            break;
        }
        ZMCLI_ChannelSpec spec{};
        const ZM_ChannelInfoTypeDef* info = nullptr;
        if (zmcli_parse_channel_spec(sel.c_str(), &spec) == 0)
            info = zmcli_resolve_channel(entries, count, &spec);
        if (!info) {
            std::fprintf(stderr, "Daemon: startup channel %d cannot be resolved\n", here);
            continue;
        }
        int32_t bus = ZMCLI_BUS_CAN;
        // Any LIN-specific option makes "lin" the requested bus; otherwise the bus is inferred
        // from the channel alone.
        if (zmcli_bus_from_channel(info, lin_hint ? "lin" : nullptr, &bus) != 0) {
            std::fprintf(stderr, "Daemon: channel '%.64s' does not support the inferred bus\n", info->name);
            continue;
        }
        // On LIN, --termination is refused and the LIN options are passed on as text; CAN rate and
        // mode parsing is skipped.
        if (bus == ZMCLI_BUS_LIN) {
            if (termination_text) {
                std::fprintf(stderr, "Daemon: --termination requires a CAN channel\n");
                continue;
            }
            daemon_open_lin_channel_spec(sel.c_str(), mode_text, lin_bitrate, pullup, power, lin_version, checksum);
            continue;
        }
        uint32_t mode = 0;
        if (mode_text && !daemon_parse_can_mode(mode_text, &mode)) {
            std::fprintf(stderr, "Daemon: invalid CAN mode '%s'\n", mode_text);
            continue;
        }
        // Defaults used when --nbitrate or --dbitrate is absent. For either option only the first
        // value of the parsed pair is kept.
        int kbps[2] = {500, 2000};
        const char* names[2] = {"nbitrate", "dbitrate"};
        bool rates_ok = true;
        for (int i = 0; i < 2 && rates_ok; i++) {
            const char* v = zmcli_get_option(argc, argv, names[i]);
            if (!v)
                continue;
            ZM_BitrateTypeDef b{};
            if (zmcli_parse_bitrate_pair(v, &b) != 0 || b.nbitrate == 0) {
                std::fprintf(stderr, "Daemon: invalid CAN bitrate for '%s'\n", v);
                rates_ok = false;
            } else {
                kbps[i] = b.nbitrate;
            }
        }
        if (!rates_ok)
            continue;
        // Stays 120 unless --termination is given. "60" and "120" are taken literally, numeric
        // text equal to 60 or 120 (such as "060") maps to them, and anything else becomes 0xFFFF,
        // passed on as is.
        uint32_t termination = 120;
        if (const char* t = termination_text) {
            if (std::strcmp(t, "60") == 0)
                termination = 60;
            else if (std::strcmp(t, "120") != 0)
                termination = std::atoi(t) == 120 ? 120 : std::atoi(t) == 60 ? 60 : 0xFFFF;
        }
        // Checked only after mode and rates parse, so a CAN entry with a bad rate reports that
        // error rather than this one.
        if (pullup || power) {
            std::fprintf(stderr, "Daemon: --pullup and --power require a LIN channel\n");
            continue;
        }
        daemon_open_channel_spec(sel.c_str(), mode, kbps[0], kbps[1], termination);
    }
    std::fflush(stderr);
}

// Serves connections until SIGTERM or a stop command, then ends through orderly_stop. It returns 0
// even when allocation or bind fails, and zmcli_daemon_main ignores the result.
int daemon_run_tcp() {
    // Allocated once and reused for every serial command; receive workers use their own copies.
    std::unique_ptr<char[]> request(new (std::nothrow) char[ZMCLI_DAEMON_BUFFER]);
    std::unique_ptr<char[]> reply(new (std::nothrow) char[ZMCLI_DAEMON_BUFFER]);
    if (!request || !reply) {
        std::fprintf(stderr, "Daemon: out of memory for buffers (%d bytes each)\n", int(ZMCLI_DAEMON_BUFFER));
        return 0;
    }
    unsigned pid = static_cast<unsigned>(pf::current_process_id());
    daemon_state_init(pid, pf::monotonic_ms());

    std::fprintf(stderr, "\n==== daemon start pid=%u port=%d ====\n", pid, ZMCLI_DAEMON_PORT);
    std::fprintf(stdout, "Daemon: starting on %s:%d\n", kHost, ZMCLI_DAEMON_PORT);
    std::fflush(stderr);
    std::fflush(stdout);

    // Backlog of 32 pending connections; a failed bind usually means another process already owns
    // the port.
    int listen_fd = pf::tcp_listen(kHost, ZMCLI_DAEMON_PORT, 32);
    if (listen_fd < 0) {
        std::perror("bind");
        return 0;
    }
    // The pidfile is written and readiness signalled only after bind, so a client that sees
    // "started" can connect at once.
    write_pidfile(pid);
    signal_ready();
    std::fprintf(stderr, "daemon: bound %s:%d, pid=%u, ready signaled\n", kHost, ZMCLI_DAEMON_PORT, pid);
    std::fflush(stderr);

    while (!g_sigterm) {
        int fd = pf::accept_with_timeout(listen_fd, kAcceptPollMs);
        if (fd < 0)
            continue;
        unsigned peer_uid = 0;
        // A refused client gets a one-line error and its request is never read or run.
        if (!peer_allowed(fd, &peer_uid)) {
            std::fprintf(stderr, "daemon: refused IPC client of uid %u (serving uid %u only)\n", peer_uid,
                         pf::current_user_id());
            std::fflush(stderr);
            static const char refused[] = "ERROR: IPC refused: the client does not run as the daemon's user\n";
            send_with_deadline(fd, refused, sizeof refused - 1, kConnectionDeadlineMs);
            // Its request is still unread: a plain close would reset the
            // connection and the client could lose the refusal.
            pf::close_gracefully(fd, 200);
            continue;
        }
        long len = read_request(fd, request.get(), ZMCLI_DAEMON_BUFFER);
        if (len < 0) {
            pf::close_fd(fd);
            continue;
        }
        // Receive requests leave the serial path: each runs on its own thread without the command
        // lock, so a long capture does not stall other commands.
        if (is_receive_request(request.get())) {
            std::unique_ptr<char[]> copy(new (std::nothrow) char[static_cast<std::size_t>(len) + 1]);
            // Increments before testing, so the count can never exceed kMaxReceiveWorkers; both
            // the limit and a failed copy undo the increment.
            if (++g_receive_workers > kMaxReceiveWorkers || !copy) {
                g_receive_workers--;
                static const char busy[] = "ERROR: concurrent receive limit reached; retry later\n";
                send_with_deadline(fd, busy, sizeof busy - 1, kConnectionDeadlineMs);
                pf::close_fd(fd);
                continue;
            }
            // Copies len + 1 bytes to include the terminator, because request is reused by the
            // next connection.
            std::memcpy(copy.get(), request.get(), static_cast<std::size_t>(len) + 1);
            try {
                // std::thread can throw when no thread can be created; the catch undoes the count
                // and answers as if the limit were reached.
                std::thread(receive_worker, fd, std::move(copy)).detach();
            } catch (...) {
                g_receive_workers--;
                static const char busy[] = "ERROR: concurrent receive limit reached; retry later\n";
                send_with_deadline(fd, busy, sizeof busy - 1, kConnectionDeadlineMs);
                pf::close_fd(fd);
            }
            continue;
        }
        {
            // The command lock is held only while the reply is computed, not while it is sent, so
            // a slow client cannot block other users of the lock.
            std::lock_guard<std::mutex> lk(g_command_lock);
            daemon_process_command(request.get(), reply.get(), ZMCLI_DAEMON_BUFFER);
            finish_reply(request.get(), reply.get(), ZMCLI_DAEMON_BUFFER);
        }
        send_with_deadline(fd, reply.get(), std::strlen(reply.get()), kConnectionDeadlineMs);
        pf::close_fd(fd);
        // Checked after the reply is sent, so the client of `daemon stop` receives its answer
        // before the listener closes.
        if (daemon_stop_requested())
            break;
        // The recovery tick runs under the command lock after each serial command; idle accept
        // timeouts and receive requests skip it.
        std::lock_guard<std::mutex> lk(g_command_lock);
        zmcli_daemon_recovery_tick();
    }
    if (g_sigterm)
        std::fprintf(stderr, "daemon: SIGTERM, stopping\n");
    orderly_stop(listen_fd, pid);
    return 0;
}

// Validates options, deals with any daemon already recorded in the pidfile, spawns the child and
// waits for its ready byte. With quiet set, success prints nothing.
int start_impl(int argc, char** argv, bool quiet) {
    for (const char* bad : {"--bus", "--tres", "--voltage"}) {
        // bad + 2 drops the leading dashes, so both the option and flag spellings of these words
        // are rejected.
        if (zmcli_get_option(argc, argv, bad + 2) || zmcli_get_option(argc, argv, bad) ||
            zmcli_has_flag(argc, argv, bad)) {
            zmcli_print_error("bus is inferred; use --termination for CAN or --pullup/--power for LIN");
            return 1;
        }
    }
    for (const char* name : {"nbitrate", "dbitrate"}) {
        const char* v = zmcli_get_option(argc, argv, name);
        ZM_BitrateTypeDef b{};
        // An empty value or one containing '/' is refused here, before any parse.
        if (v && (!*v || std::strchr(v, '/') || zmcli_parse_bitrate_pair(v, &b) != 0 || b.nbitrate == 0)) {
            zmcli_print_error("invalid bitrate; use forms such as 500, 500K, 500000, or 1M");
            return 1;
        }
    }
    // The LIN rate is only validated here; the child parses it again from the forwarded option.
    if (const char* v = zmcli_get_option(argc, argv, "bitrate")) {
        uint16_t bps = 0;
        if (zmcli_parse_lin_bitrate(v, &bps) != 0) {
            zmcli_print_error("invalid LIN bitrate; expected auto or 1000..20000 bps");
            return 1;
        }
    }
    if (pidfile_exists()) {
        unsigned pid = read_pidfile();
        if (!alive(pid)) {
            zmcli_print_warning("stale pidfile (pid %u not alive); removing", pid);
            remove_pidfile();
        } else {
            char reply[65536];
            // A live pid that answers `daemon status` (13 characters) is taken as a running
            // daemon, and start succeeds without spawning.
            if (zmcli_daemon_send_command("daemon status", 13, reply, sizeof reply) == 0) {
                if (quiet)
                    return 0;
                char json[160], text[160];
                std::snprintf(json, sizeof json,
                              "{\"status\":\"ok\",\"state\":\"already_running\",\"pid\":%u,\"port\":%d}\n", pid,
                              ZMCLI_DAEMON_PORT);
                std::snprintf(text, sizeof text, "OK: daemon already running (pid %u, port %d)\n", pid,
                              ZMCLI_DAEMON_PORT);
                print_json_or_text(json, text);
                return 0;
            }
            // A live pid that does not answer is killed only after pid_is_our_daemon confirms it;
            // otherwise only the pidfile goes.
            if (pid_is_our_daemon(pid)) {
                zmcli_print_warning(
                    "pid %u (from pidfile) alive but not responding on port %d; force-killing stale daemon", pid,
                    ZMCLI_DAEMON_PORT);
                kill_pid(pid, "stale/unresponsive");
            } else {
                zmcli_print_warning("pid %u (from pidfile) is not a zmcli daemon of this user; removing pidfile",
                                    pid);
            }
            remove_pidfile();
        }
    }

    std::string exe = pf::self_exe_path();
    std::vector<std::string> args = {exe, "__daemon__"};
    // Only these options are forwarded, each as --name=value; any other option or bare flag does
    // not reach the child.
    static const char* const kPassed[] = {"channel",     "mode",   "bitrate", "nbitrate",    "dbitrate",
                                          "termination", "pullup", "power",   "lin-version", "checksum"};
    for (const char* name : kPassed) {
        const char* v = zmcli_get_option(argc, argv, name);
        if (v)
            args.push_back(std::string("--") + name + "=" + v);
    }
    int ready_r = -1, ready_w = -1;
    if (!pf::create_pipe(&ready_r, &ready_w)) {
        zmcli_print_error("failed to create ready event");
        return 1;
    }
    std::string log = zmcli_daemon_logfile_path();
    int log_fd = log.empty() ? -1 : pf::open_private_file(log, O_WRONLY | O_CREAT | O_APPEND);
    pf::SpawnOptions opt;
    opt.new_session = true;
    opt.stdin_fd = pf::kStdNull;
    opt.stdout_fd = log_fd >= 0 ? log_fd : pf::kStdNull;
    opt.stderr_fd = log_fd >= 0 ? log_fd : pf::kStdNull;
    opt.pass_fds = {ready_w};
    opt.env_overrides = {"ZMCLI_READY_FD=3"};
    int err = 0;
    pid_t child = exe.empty() ? -1 : pf::spawn_process(exe, args, opt, &err);
    // The parent closes its write end at once, so when the child exits or closes its copy the read
    // end reports end-of-file instead of waiting.
    pf::close_fd(ready_w);
    if (log_fd >= 0)
        pf::close_fd(log_fd);
    if (child < 0) {
        pf::close_fd(ready_r);
        zmcli_print_error("Failed to start daemon: %lu", static_cast<unsigned long>(err));
        return 1;
    }
    unsigned cpid = static_cast<unsigned>(child);
    // Start-up budget: 10 s, polled in slices of at most 100 ms.
    long long end = pf::monotonic_ms() + 10000;
    int result = 1;
    for (;;) {
        long long left = end - pf::monotonic_ms();
        if (left <= 0) {
            zmcli_print_error("daemon did not become ready in 10s; killing pid %u", cpid);
            kill_pid(cpid, "startup-timeout");
            // Removes the pidfile only if the killed child had already written it, so a winning
            // daemon's file is kept.
            remove_pidfile_of(cpid);
            break;
        }
        if (pf::wait_readable(ready_r, static_cast<int>(left < 100 ? left : 100)) == 1) {
            char c = 0;
            // One byte read means ready; a read of 0 bytes is end-of-file, handled below as the
            // child exiting.
            if (pf::fd_read(ready_r, &c, 1) == 1) {
                if (!quiet) {
                    char json[160], text[160];
                    std::snprintf(json, sizeof json,
                                  "{\"status\":\"ok\",\"state\":\"started\",\"pid\":%u,\"port\":%d}\n", cpid,
                                  ZMCLI_DAEMON_PORT);
                    std::snprintf(text, sizeof text, "OK: daemon started (pid %u, port %d)\n", cpid,
                                  ZMCLI_DAEMON_PORT);
                    print_json_or_text(json, text);
                }
                result = 0;
                break;
            }
            // End of the pipe without the byte: the child is gone.
            int code = 0;
            pf::wait_process(child, 2000, &code);
            remove_pidfile_of(cpid);
            zmcli_print_error("daemon child exited during startup (code %lu)", static_cast<unsigned long>(code));
            break;
        }
    }
    pf::close_fd(ready_r);
    return result;
}

// Sends `daemon stop` (11 characters), then follows the pid recorded before the send. The result
// is always 0; outcomes are reported through printed text or JSON.
int stop_impl(bool quiet) {
    bool had_pidfile = pidfile_exists();
    unsigned pid = read_pidfile();
    char reply[512];
    int rc = zmcli_daemon_send_command("daemon stop", 11, reply, sizeof reply);
    if (!quiet) {
        if (rc == 0 && !zmcli_format_is_json()) {
            std::printf("OK: %s\n", "daemon stop sent");
            std::fflush(stdout);
        } else if (rc != 0) {
            zmcli_print_error("daemon stop not delivered via TCP (rc=%d: %s)", rc, zmcli_daemon_last_ipc_error());
        }
    }
    auto stopped_json = [&](bool forced, bool was_running) {
        if (!quiet && zmcli_format_is_json()) {
            std::printf("{\"status\":\"ok\",\"state\":\"stopped\",\"pid\":%u,\"forced\":%s,\"was_running\":%s}\n",
                        pid, forced ? "true" : "false", was_running ? "true" : "false");
            std::fflush(stdout);
        }
    };
    // With no pidfile, stop reports was_running false and succeeds even if the send failed.
    if (!had_pidfile) {
        remove_pidfile();
        stopped_json(false, false);
        return 0;
    }
    bool forced = false;
    // A daemon that took the stop and ended before the first look has exited
    // too: the report must not depend on how quickly it went.
    if (pid != 0 && (rc == 0 || alive(pid))) {
        // Waits up to 5 s in 20 ms steps for the pid to disappear.
        long long end = pf::monotonic_ms() + 5000;
        while (alive(pid) && pf::monotonic_ms() < end)
            pf::sleep_ms(20);
        if (!alive(pid)) {
            remove_pidfile_of(pid);
            if (!quiet) {
                if (zmcli_format_is_json())
                    stopped_json(false, true);
                else {
                    std::printf("OK: daemon pid %u exited\n", pid);
                    std::fflush(stdout);
                }
            }
            return 0;
        }
        if (pid_is_our_daemon(pid)) {
            if (!quiet)
                zmcli_print_warning("daemon pid %u did not exit in 5s grace; terminating", pid);
            kill_pid(pid, "stop-timeout");
            forced = true;
        } else if (!quiet) {
            zmcli_print_warning("pid %u (from pidfile) is not a zmcli daemon of this user; not killing it", pid);
        }
    }
    // Reached after a kill, after a verified non-daemon pid, or when pid is 0; the pidfile is
    // removed only if it still names that pid.
    remove_pidfile_of(pid);
    stopped_json(forced, true);
    return 0;
}

} // namespace

std::string zmcli_daemon_pidfile_path() { return runtime_file("pid"); }
std::string zmcli_daemon_logfile_path() { return runtime_file("log"); }
std::string zmcli_daemon_lockfile_path() { return runtime_file("lock"); }

// Only the first "--duration=" counts. "--duration=30" gives 30 * 1000 + 10000 = 40000 ms; a
// missing, zero, negative or too-large value gives the 30 s default.
int zmcli_daemon_client_timeout_ms(const char* request, std::size_t length) {
    std::string text(request ? request : "", request ? length : 0);
    std::size_t at = text.find("--duration=");
    if (at != std::string::npos) {
        const char* p = text.c_str() + at + 11;
        char* end = nullptr;
        long n = std::strtol(p, &end, 10);
        if (end != p && n > 0 && n < 2000000)
            return static_cast<int>(n * 1000 + 10000);
    }
    return 30000;
}

// A plain substring search, so any argument containing one of these texts also selects JSON.
bool zmcli_daemon_request_wants_json(const char* request) {
    return request && (std::strstr(request, "--format=json") || std::strstr(request, "\"format\":\"json\"") ||
                       std::strstr(request, "\"format\":\"jsonl\""));
}

// Rewrites an "ERROR: text" reply into the JSON error envelope; an unknown-command error and any
// non-error reply stay as they are. "ERROR:  no channel\r\n" yields message "no channel" in both
// message fields.
void zmcli_daemon_format_json_error(char* reply, std::size_t capacity) {
    if (!reply || std::strncmp(reply, "ERROR:", 6) != 0 || std::strncmp(reply, "ERROR: unknown command", 22) == 0)
        return;
    std::string text(reply + 6);
    std::size_t start = text.find_first_not_of(" \t");
    text = start == std::string::npos ? std::string() : text.substr(start);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    ZMCLI_JsonWriter w;
    std::string out;
    // The writer is limited to capacity - 1 bytes so that the result plus its terminator fits in
    // reply.
    if (zmcli_json_writer_init(&w, 256, capacity - 1) != 0) {
        out = "{\"status\":\"error\",\"message\":\"out of memory while formatting daemon error\",\"error\":{\"code\":"
              "\"out_of_memory\",\"message\":\"out of memory while formatting daemon error\",\"details\":{},"
              "\"retryable\":false}}\n";
    } else {
        zmcli_json_writer_raw(&w, "{\"status\":\"error\",\"message\":");
        zmcli_json_writer_string(&w, text.c_str());
        zmcli_json_writer_raw(&w, ",\"error\":{\"code\":\"daemon_command_failed\",\"message\":");
        zmcli_json_writer_string(&w, text.c_str());
        zmcli_json_writer_raw(&w, ",\"details\":{},\"retryable\":false}}\n");
        if (zmcli_json_writer_ok(&w))
            out.assign(zmcli_json_writer_data(&w), zmcli_json_writer_length(&w));
        else
            out = "{\"status\":\"error\",\"message\":\"daemon error response exceeded limit\",\"error\":{\"code\":"
                  "\"response_too_large\",\"message\":\"daemon error response exceeded limit\",\"details\":{},"
                  "\"retryable\":false}}\n";
        zmcli_json_writer_free(&w);
    }
    // snprintf truncates to capacity if even the fixed fallback text is longer than the buffer.
    std::snprintf(reply, capacity, "%s", out.c_str());
}

// Scans a /proc/net/tcp style table for the row whose local end is the client port and whose
// remote end is the server port, both on loopback, and returns that row's uid. Returns -1 when the
// file cannot be opened or no row matches.
long zmcli_daemon_tcp_peer_uid(const char* table_path, uint16_t client_port, uint16_t server_port) {
    std::FILE* f = table_path ? std::fopen(table_path, "r") : nullptr;
    if (!f)
        return -1;
    char line[512];
    long uid = -1;
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ..."; the
    // client's end of the connection has our port as its remote port.
    while (std::fgets(line, sizeof line, f)) {
        unsigned local_addr = 0, local_port = 0, rem_addr = 0, rem_port = 0, state = 0;
        unsigned long uid_field = 0;
        // Addresses and ports are read as the hexadecimal the table prints, so they are compared
        // with plain numbers.
        int n = std::sscanf(line, " %*d: %8X:%4X %8X:%4X %2X %*x:%*x %*x:%*x %*x %lu", &local_addr, &local_port,
                            &rem_addr, &rem_port, &state, &uid_field);
        if (n != 6)
            continue;
        // 127.0.0.1 as the kernel prints it on little-endian hosts.
        if (local_port == client_port && rem_port == server_port && local_addr == 0x0100007Fu &&
            rem_addr == 0x0100007Fu) {
            uid = static_cast<long>(uid_field);
            break;
        }
    }
    std::fclose(f);
    return uid;
}

// Returns -1 when no daemon is recorded (no pidfile, or its pid dead) and -2 for connect, send or
// receive failures. On 0, reply holds the whole response, NUL-terminated; the daemon closes after
// each reply, so EOF marks the end.
int zmcli_daemon_send_command(const char* text, std::size_t length, char* reply, std::size_t capacity) {
    if (!pidfile_exists()) {
        set_error("daemon PID file not found");
        return -1;
    }
    unsigned pid = read_pidfile();
    if (!alive(pid)) {
        set_error("daemon PID %u is not running", pid);
        return -1;
    }
    set_error("daemon IPC failed before connect");
    // The reply timeout comes from the request text, so a long --duration lengthens the wait.
    int timeout = zmcli_daemon_client_timeout_ms(text, length);
    int fd = -1;
    // Up to three connects of 2 s each, 150 ms apart; `daemon stop` is not retried after its first
    // failure.
    for (int attempt = 1; attempt <= 3; attempt++) {
        fd = pf::tcp_connect(kHost, ZMCLI_DAEMON_PORT, 2000);
        if (fd >= 0)
            break;
        set_error("connect attempt %d/%d failed: WSA %d", attempt, 3, errno);
        if (attempt == 3 || (length > 10 && std::strncmp(text, "daemon stop", 11) == 0))
            return -2;
        pf::sleep_ms(150);
    }
    std::string line(text, length);
    line += '\n';
    if (!pf::send_all(fd, line.data(), line.size())) {
        set_error("send command failed: sent %d/%d bytes, WSA %d", 0, static_cast<int>(length), errno);
        pf::close_fd(fd);
        return -2;
    }
    if (capacity < 1) {
        pf::close_fd(fd);
        set_error("daemon closed connection before sending a response");
        return -2;
    }
    std::size_t n = 0;
    long long end = pf::monotonic_ms() + timeout;
    for (;;) {
        // Runs before each read: once only the terminator's byte is left, the reply is treated as
        // too large even if the daemon had finished.
        if (n >= capacity - 1) {
            pf::close_fd(fd);
            set_error("daemon response exceeds caller buffer");
            return -2;
        }
        long long left = end - pf::monotonic_ms();
        long got = left > 0 ? pf::recv_with_timeout(fd, reply + n, capacity - 1 - n, static_cast<int>(left)) : -1;
        if (got < 0) {
            set_error("recv failed: WSA %d", left > 0 ? errno : ETIMEDOUT);
            pf::close_fd(fd);
            return -2;
        }
        if (got == 0)
            break;
        n += static_cast<std::size_t>(got);
    }
    pf::close_fd(fd);
    if (n == 0) {
        set_error("daemon closed connection before sending a response");
        return -2;
    }
    reply[n] = '\0';
    set_error("no IPC error");
    return 0;
}

// Wraps argv in the structured JSON request. argv is limited to 127 words and the encoded request
// to 65535 bytes; failures here return -2.
int zmcli_daemon_send_argv(int argc, char** argv, ZMCLI_OutputFormat format, char* reply, std::size_t capacity) {
    if (argc >= 128 || argc < 0 || !argv) {
        set_error("invalid structured IPC argv");
        return -2;
    }
    ZMCLI_JsonWriter w;
    if (zmcli_json_writer_init(&w, 1024, 65535) != 0) {
        set_error("out of memory for structured IPC request");
        return -2;
    }
    const char* fmt = format == ZMCLI_FORMAT_JSON    ? "json"
                      : format == ZMCLI_FORMAT_JSONL ? "jsonl"
                      : format == ZMCLI_FORMAT_CSV   ? "csv"
                                                     : "text";
    g_request_seq++;
    // request_id is "<monotonic ms>-<sequence>", for example "123456-3".
    zmcli_json_writer_printf(&w, "{\"protocol\":\"zmcli-ipc\",\"version\":1,\"request_id\":\"%lu-%lu\",\"format\":",
                             static_cast<unsigned long>(pf::monotonic_ms()), g_request_seq);
    zmcli_json_writer_string(&w, fmt);
    zmcli_json_writer_raw(&w, ",\"project\":");
    zmcli_json_writer_string(&w, g_config.project_dir ? g_config.project_dir : "");
    zmcli_json_writer_raw(&w, ",\"argv\":[");
    for (int i = 0; i < argc; i++) {
        if (i)
            zmcli_json_writer_char(&w, ',');
        zmcli_json_writer_string(&w, argv[i] ? argv[i] : "");
    }
    zmcli_json_writer_raw(&w, "]}");
    if (!zmcli_json_writer_ok(&w)) {
        zmcli_json_writer_free(&w);
        set_error("structured IPC request exceeds 64 KiB");
        return -2;
    }
    int rc = zmcli_daemon_send_command(zmcli_json_writer_data(&w), zmcli_json_writer_length(&w), reply, capacity);
    zmcli_json_writer_free(&w);
    return rc;
}

const char* zmcli_daemon_last_ipc_error() { return g_last_error; }

// Only checks that something accepts on the port; the pidfile is not consulted.
int zmcli_daemon_is_running() {
    int fd = pf::tcp_connect(kHost, ZMCLI_DAEMON_PORT, 1000);
    if (fd < 0)
        return 0;
    pf::close_fd(fd);
    return 1;
}

int zmcli_daemon_start(int argc, char** argv) { return start_impl(argc, argv, false); }
int zmcli_daemon_start_quiet(int argc, char** argv) { return start_impl(argc, argv, true); }
int zmcli_daemon_quiet_start_hook() { return start_impl(0, nullptr, true); }
int zmcli_daemon_stop() { return stop_impl(false); }
int zmcli_daemon_stop_quiet() { return stop_impl(true); }

int zmcli_daemon_restart() {
    char reply[512];
    char w0[] = "daemon", w1[] = "restart";
    char* words[] = {w0, w1};
    // The reply is printed exactly as the daemon formatted it in the requested format.
    if (zmcli_daemon_send_argv(2, words, g_config.format, reply, sizeof reply) == 0) {
        std::fputs(reply, stdout);
        std::fflush(stdout);
        return 0;
    }
    zmcli_print_error("daemon restart failed: %s", zmcli_daemon_last_ipc_error());
    return 1;
}

int zmcli_daemon_status() {
    std::unique_ptr<char[]> reply(new (std::nothrow) char[65536]);
    if (!reply) {
        zmcli_print_error("daemon status failed: out of memory");
        return 1;
    }
    char w0[] = "daemon", w1[] = "status";
    char* words[] = {w0, w1};
    int rc = zmcli_daemon_send_argv(2, words, g_config.format, reply.get(), 65536);
    if (rc == 0) {
        std::fputs(reply.get(), stdout);
        std::fflush(stdout);
        return 0;
    }
    // -1 from send_command means no daemon is recorded, reported as not running rather than as an
    // IPC failure.
    if (rc == -1)
        zmcli_print_error("daemon not running");
    else
        zmcli_print_error("daemon status failed: %s", zmcli_daemon_last_ipc_error());
    return 1;
}

int zmcli_daemon_start_command(int argc, char** argv) { return zmcli_daemon_start(argc, argv); }
int zmcli_daemon_stop_command(int, char**) { return zmcli_daemon_stop(); }
int zmcli_daemon_restart_command(int, char**) { return zmcli_daemon_restart(); }
int zmcli_daemon_status_command(int, char**) { return zmcli_daemon_status(); }

// Lets other code take the serial command lock without blocking; 1 means it is now held and must
// be released with zmcli_daemon_command_unlock.
int zmcli_daemon_command_try_lock() { return g_command_lock.try_lock() ? 1 : 0; }
void zmcli_daemon_command_unlock() { g_command_lock.unlock(); }

int zmcli_daemon_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    pf::ignore_sigpipe();
    std::signal(SIGTERM, on_sigterm);
    // One daemon per user for its whole life: the lock goes with the process.
    std::string lock = zmcli_daemon_lockfile_path();
    // lock_fd is never closed, so the lock is released only when the process ends;
    // pid_is_our_daemon depends on this.
    int lock_fd = lock.empty() ? -1 : pf::lock_private_file(lock);
    if (lock_fd < 0) {
        std::fprintf(stderr, "Daemon: another daemon holds %s\n", lock.c_str());
        return 1;
    }
    ZM_StatusTypeDef st = ZM_Init();
    // ZM_ERROR_INITIALIZE is accepted alongside OK, and start-up continues.
    if (st != ZM_ERROR_OK && st != ZM_ERROR_INITIALIZE) {
        std::fprintf(stderr, "Daemon: ZM_Init failed: %s\n", zmcli_status_to_string(st));
        return 1;
    }
    daemon_slots_reset();
    if (zmcli_rx_broker_init() != 0) {
        std::fprintf(stderr, "Daemon: failed to initialize RX broker\n");
        ZM_UnInit();
        return 1;
    }
    // Start-up channels are opened before serving; failures are only logged.
    if (const char* list = zmcli_get_option(argc, argv, "channel"))
        open_startup_channels(list, argc, argv);
    daemon_run_tcp();
    // Reached only when daemon_run_tcp returns early (allocation or bind failure), because a
    // normal stop leaves through orderly_stop's _Exit.
    zmcli_rx_broker_shutdown();
    ZM_UnInit();
    return 0;
}
