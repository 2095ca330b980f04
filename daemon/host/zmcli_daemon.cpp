#include "daemon/host/zmcli_daemon.h"

#include "commands/bench/zmcli_bench.h"
#include "commands/bus/zmcli_frame_args.h"
#include "commands/bus/zmcli_lin.h"
#include "commands/bus/zmcli_selector.h"
#include "base/zmcli_json.h"
#include "daemon/core/zmcli_daemon_core.h"
#include "daemon/host/zmcli_daemon_command.h"
#include "daemon/services/jobs/zmcli_daemon_jobs.h"
#include "commands/modbus/zmcli_modbus.h"
#include "daemon/services/modbus/zmcli_modbus_service.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/rundir.h"
#include "platform/socket.h"
#include "daemon/services/web/zmcli_web.h"
#include "daemon/services/gateway/zmcli_gateway.h"
#include "daemon/services/socketcand/zmcli_socketcand_service.h"
#include "daemon/services/uds/zmcli_daemon_uds.h"
#include "daemon/services/xcp/zmcli_xcp.h"
#include "zmapi/zmapi.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>

namespace {

namespace pf = zm::platform;

constexpr const char* kHost = "127.0.0.1";
constexpr int kConnectionDeadlineMs = 5000;
constexpr int kMaxReceiveWorkers = 16;
// The loop wakes at least this often, so the recovery tick runs while idle.
constexpr int kIdleTickMs = 250;
// Connections accepted whose request has not fully arrived yet. One more is
// refused at once: each one costs a descriptor and up to a 10 MiB buffer.
constexpr std::size_t kMaxUnreadConnections = 64;
// Threads that finish a reply to a slow reader, or linger over a refused
// connection, off the accept loop.
constexpr int kMaxFinishers = 16;
constexpr std::size_t kMaxRequest = ZMCLI_DAEMON_BUFFER - 1;
// A structured request is built with a 64 KiB writer.
constexpr std::size_t kMaxStructuredRequest = 65535;

char g_last_error[256] = "no IPC error";
unsigned long g_request_seq = 0;

void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_last_error, sizeof g_last_error, fmt, ap);
    va_end(ap);
}

std::string runtime_file(const char* ext) {
    std::string dir = pf::runtime_dir();
    if (dir.empty())
        return {};
    char name[64];
    std::snprintf(name, sizeof name, "/zmcli_daemon_%d.%s", ZMCLI_DAEMON_PORT, ext);
    return dir + name;
}

// The path runtime_dir() creates and checks, for the message when it refuses it.
std::string runtime_dir_candidate() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/zmcli-" + std::to_string(pf::current_user_id());
}

std::string user_name(unsigned uid) {
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buf[2048];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return {};
}

// Why the runtime directory cannot be used (err: errno of the refusal),
// naming the directory, what is wrong with it and the way out.
std::string runtime_dir_problem(int err) {
    const std::string dir = runtime_dir_candidate();
    const unsigned me = pf::current_user_id();
    static const char fix[] =
        "set TMPDIR to a directory of your own (for example: mkdir -m 700 ~/tmp; export TMPDIR=~/tmp)";
    char text[2048];
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
        std::snprintf(text, sizeof text, "cannot create the runtime directory %s: %s; %s", dir.c_str(),
                      std::strerror(err), fix);
    } else if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(dir, ec).string();
        std::snprintf(text, sizeof text,
                      "the runtime directory %s is a symbolic link (to %s, link owned by uid %u) and is refused; "
                      "remove it, or %s",
                      dir.c_str(), ec ? "?" : target.c_str(), static_cast<unsigned>(st.st_uid), fix);
    } else if (!S_ISDIR(st.st_mode)) {
        std::snprintf(text, sizeof text, "the runtime directory %s is not a directory (owned by uid %u); remove it, or %s",
                      dir.c_str(), static_cast<unsigned>(st.st_uid), fix);
    } else if (st.st_uid != me) {
        std::string name = user_name(st.st_uid);
        std::snprintf(text, sizeof text,
                      "the runtime directory %s is owned by uid %u%s%s%s (mode 0%03o), not by you (uid %u), and is "
                      "refused: its owner could read or replace the daemon's files; %s",
                      dir.c_str(), static_cast<unsigned>(st.st_uid), name.empty() ? "" : " (", name.c_str(),
                      name.empty() ? "" : ")", static_cast<unsigned>(st.st_mode & 07777), me, fix);
    } else if ((st.st_mode & 077) != 0) {
        std::snprintf(text, sizeof text, "the runtime directory %s has mode 0%03o and cannot be made private: %s; %s",
                      dir.c_str(), static_cast<unsigned>(st.st_mode & 07777), std::strerror(err), fix);
    } else {
        std::snprintf(text, sizeof text, "the runtime directory %s cannot be used: %s; %s", dir.c_str(),
                      std::strerror(err), fix);
    }
    return text;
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
    long n = pf::fd_read(fd, buf, sizeof buf - 1);
    pf::close_fd(fd);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    unsigned long pid = std::strtoul(buf, &end, 10);
    if (end == buf)
        return 0;
    return static_cast<unsigned>(pid);
}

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

bool alive(unsigned pid) { return pid != 0 && pf::process_alive(static_cast<pid_t>(pid)); }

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
    if (exe.empty() || exe != self)
        return false;
    std::string lock = zmcli_daemon_lockfile_path();
    if (lock.empty())
        return false;
    int fd = pf::lock_private_file(lock);
    if (fd >= 0) {
        pf::close_fd(fd);  // nobody held it: that process is not a daemon
        return false;
    }
    return errno == EWOULDBLOCK;
}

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

std::atomic<int> g_receive_workers{0};
// Send series and ISO-TP transfers off the main loop; their own limit, so
// that they never take a receiver's place.
std::atomic<int> g_traffic_workers{0};
constexpr int kMaxTrafficWorkers = 16;
volatile std::sig_atomic_t g_sigterm = 0;

extern "C" void on_sigterm(int) { g_sigterm = 1; }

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

// A connection whose request is still arriving. The accept loop reads every
// such connection as its bytes come (never waiting on one), so a client that
// sends slowly or not at all costs the others nothing.
struct PendingRequest {
    int fd = -1;
    long long deadline = 0;  // the request is served as it stands then
    std::string data;        // bytes before the newline
    bool newline = false;
    bool complete = false;
};

// Takes what the connection has ready, at most 1 MiB per call so a fast
// large request does not starve the others. True when the request is
// complete: a newline arrived, the peer closed or failed, or the buffer
// limit is reached.
bool pump_request(PendingRequest& p) {
    static char chunk[65536];
    std::size_t budget = 1 << 20;
    while (budget > 0) {
        const std::size_t room = kMaxRequest - p.data.size();
        if (room == 0)
            return true;
        const std::size_t want = std::min({sizeof chunk, room, budget});
        long got = pf::recv_some(p.fd, chunk, want);
        if (got > 0) {
            const char* nl = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<std::size_t>(got)));
            p.data.append(chunk, nl ? static_cast<std::size_t>(nl - chunk) : static_cast<std::size_t>(got));
            if (nl) {
                p.newline = true;
                return true;
            }
            budget -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0)
            return true;
        if (errno == EINTR)
            continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
}

std::atomic<int> g_finishers{0};

void finish_connection(int fd, std::string rest, int deadline_ms, int linger_ms) {
    if (!rest.empty())
        send_with_deadline(fd, rest.data(), rest.size(), deadline_ms);
    if (linger_ms > 0)
        pf::close_gracefully(fd, linger_ms);
    else
        pf::close_fd(fd);
}

// Sends what is left of a reply (or a refusal) and closes the connection on
// a finisher thread when one is free, else here (bounded by the deadline).
void finish_off_loop(int fd, std::string rest, int deadline_ms, int linger_ms) {
    if (++g_finishers <= kMaxFinishers) {
        try {
            std::thread([fd, rest = std::move(rest), deadline_ms, linger_ms]() mutable {
                finish_connection(fd, std::move(rest), deadline_ms, linger_ms);
                g_finishers--;
            }).detach();
            return;
        } catch (...) {
        }
    }
    g_finishers--;
    finish_connection(fd, std::move(rest), deadline_ms, linger_ms);
}

// Sends the reply as far as the socket takes it now; a reader too slow for
// that gets the rest from a finisher thread.
void reply_and_close(int fd, const char* data, std::size_t len) {
    std::size_t sent = 0;
    while (sent < len) {
        // Held back so that the end of the reply leaves with the FIN below:
        // the client reads the reply and its end in one wake-up.
        long n = pf::send_some_more(fd, data + sent, len - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            finish_off_loop(fd, std::string(data + sent, len - sent), kConnectionDeadlineMs, 0);
            return;
        }
        break;  // the client went away; nothing more to send
    }
    pf::shutdown_write(fd);
    pf::close_fd(fd);
}

// A connection turned away before its request was read: a plain close
// would reset it and the client could lose the refusal.
void refuse_connection(int fd, const char* text) {
    finish_off_loop(fd, text, kConnectionDeadlineMs, 200);
}

bool peer_allowed(int fd, unsigned* peer_uid) { return zmcli_daemon_peer_allowed(fd, peer_uid); }

void finish_reply(const char* request, char* reply, std::size_t capacity) {
    if (zmcli_daemon_request_wants_json(request))
        zmcli_daemon_format_json_error(reply, capacity);
}

void receive_worker(int fd, std::unique_ptr<char[]> request) {
    std::unique_ptr<char[]> reply(new (std::nothrow) char[ZMCLI_DAEMON_BUFFER]);
    if (!reply) {
        static const char oom[] = "ERROR: out of memory for concurrent receive response\n";
        send_with_deadline(fd, oom, sizeof oom - 1, kConnectionDeadlineMs);
    } else {
        daemon_set_request_client(fd);
        daemon_process_concurrent_command(request.get(), reply.get(), ZMCLI_DAEMON_BUFFER);
        daemon_set_request_client(-1);
        finish_reply(request.get(), reply.get(), ZMCLI_DAEMON_BUFFER);
        // A capture reply may be large and its reader slow; it has its own thread.
        send_with_deadline(fd, reply.get(), std::strlen(reply.get()), 60000);
    }
    pf::close_fd(fd);
    g_receive_workers--;
}

// A send series or an ISO-TP transfer: like a receive, off the main loop,
// with a 64 KiB reply (their replies are short; an ISO-TP payload is 8 KiB
// of text at most).
void traffic_worker(int fd, std::unique_ptr<char[]> request) {
    constexpr std::size_t kTrafficReply = 65536;
    std::unique_ptr<char[]> reply(new (std::nothrow) char[kTrafficReply]);
    if (!reply) {
        static const char oom[] = "ERROR: out of memory for traffic response\n";
        send_with_deadline(fd, oom, sizeof oom - 1, kConnectionDeadlineMs);
    } else {
        daemon_set_request_client(fd);
        daemon_process_concurrent_command(request.get(), reply.get(), kTrafficReply);
        daemon_set_request_client(-1);
        finish_reply(request.get(), reply.get(), kTrafficReply);
        send_with_deadline(fd, reply.get(), std::strlen(reply.get()), kConnectionDeadlineMs);
    }
    pf::close_fd(fd);
    g_traffic_workers--;
}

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
    int len = std::snprintf(text, sizeof text, "%u\n", pid);
    bool ok = pf::fd_write(fd, text, static_cast<std::size_t>(len)) == len;
    pf::close_fd(fd);
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "daemon: WARN rename pidfile failed\n");
        std::remove(tmp.c_str());
    }
}

// The readiness pipe from `daemon start` (descriptor in ZMCLI_READY_FD).
// It carries lines: "E <reason>" a start-up failure (the daemon then exits),
// "F <selector>\t<reason>" a start-up channel that did not open, "R" ready.
int g_ready_fd = -1;

void take_ready_fd() {
    const char* env = std::getenv("ZMCLI_READY_FD");
    int fd = env ? std::atoi(env) : -1;
    g_ready_fd = fd >= 3 ? fd : -1;
}

void ready_line(char kind, const std::string& text) {
    if (g_ready_fd < 0)
        return;
    std::string line(1, kind);
    line += ' ';
    for (char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    pf::fd_write(g_ready_fd, line.data(), line.size());
}

void signal_ready() {
    if (g_ready_fd < 0)
        return;
    ready_line('R', "");
    pf::close_fd(g_ready_fd);
    g_ready_fd = -1;
}

// Logs a reason the daemon cannot start and hands it to the starting client.
int startup_failed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int startup_failed(const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "Daemon: %s\n", text);
    std::fflush(stderr);
    ready_line('E', text);
    return 1;
}

void orderly_stop(int listen_fd, unsigned pid) {
    (void)pid;
    pf::close_fd(listen_fd);
    // Before the slots close: Web clients may be in hooks that need them.
    zmcli_web_shutdown();
    // socketcand's clients send and read through the slots and the broker.
    zmcli_socketcand_shutdown();
    daemon_traffic_stop_all();
    // Modbus commands in flight end their waits now (2 s at most for their
    // workers) and the kept endpoint connections close.
    zmcli_modbus_service_shutdown(2000);
    // The XCP slave is told goodbye while its channel is still open.
    zmcli_xcp_shutdown();
    // Jobs finish their files and end before their slots and the broker go
    // (the tester-present thread takes the command lock: not held here).
    daemon_stop_all_jobs_unlocked();
    {
        std::lock_guard<std::mutex> lk(daemon_command_mutex());
        zmcli_gateway_shutdown();
        daemon_close_all_slots();
    }
    // Receive requests and transfers in flight end with their channels; let
    // them send their replies before the broker and the process go.
    for (int waited = 0; (g_receive_workers.load() > 0 || g_traffic_workers.load() > 0) && waited < 2000;
         waited += 10)
        pf::sleep_ms(10);
    zmcli_rx_broker_shutdown();
    ZM_UnInit();
    remove_pidfile();
    std::fprintf(stderr, "daemon: stopped, pidfile removed\n");
    std::fprintf(stdout, "Daemon: stopped\n");
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(0);
}

struct StartupFailure {
    std::string channel;
    std::string reason;
};

// Why opening a resolved channel failed when the slot code only said no.
std::string open_failure_reason(const ZM_ChannelInfoTypeDef& info) {
    const DaemonSlot* slots = daemon_slots();
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
        if (slots[i].open && slots[i].info.port == info.port && daemon_channels_share_device(&slots[i].info, &info))
            return "already open (slot " + std::to_string(i) + ")";
    if (daemon_open_slot_count() >= ZMCLI_DAEMON_SLOTS)
        return "no free channel slot (all " + std::to_string(ZMCLI_DAEMON_SLOTS) + " in use)";
    return "the device did not open (the daemon log " + zmcli_daemon_logfile_path() + " has the library's status)";
}

// Why the LIN options do not make a channel, or "" when they do.
std::string lin_options_problem(const char* mode_text, const char* bitrate, const char* pullup, const char* power,
                                const char* version, const char* checksum) {
    uint16_t mode = 0, bps = 0, tres = 0, volts = 0;
    uint8_t ver = 0, sum = 0;
    auto quoted = [](const char* v) { return std::string("'") + (v ? v : "") + "'"; };
    if (zmcli_parse_lin_mode(mode_text, ZM_LIN_MODE_LISTEN_ONLY, &mode) != 0)
        return "invalid mode " + quoted(mode_text);
    if (zmcli_parse_lin_bitrate(bitrate, &bps) != 0)
        return "invalid LIN bitrate " + quoted(bitrate) + "; expected auto or 1000..20000 bps";
    if (zmcli_parse_lin_tres(pullup, mode, &tres) != 0)
        return "invalid --pullup " + quoted(pullup);
    if (zmcli_parse_lin_voltage(power, mode, &volts) != 0)
        return "invalid --power " + quoted(power);
    if (zmcli_parse_lin_version(version, &ver) != 0)
        return "invalid --lin-version " + quoted(version);
    if (zmcli_parse_lin_checksum(checksum, 0, &sum) != 0)
        return "invalid --checksum " + quoted(checksum);
    if (bps == 0)
        return mode == ZM_LIN_MODE_SLAVE ? "auto bitrate is not supported by the LIN firmware yet"
                                         : "auto bitrate is only supported in LIN slave mode";
    return {};
}

// Start-up channels, CAN or LIN by what the channel and the options ask
// for. The daemon serves whatever opened; each one that did not is logged
// and returned with its reason for the starting client.
std::vector<StartupFailure> open_startup_channels(const char* list, int argc, char** argv) {
    const char* mode_text = zmcli_get_option(argc, argv, "mode");
    const char* lin_bitrate = zmcli_get_option(argc, argv, "bitrate");
    const char* pullup = zmcli_get_option(argc, argv, "pullup");
    const char* power = zmcli_get_option(argc, argv, "power");
    const char* lin_version = zmcli_get_option(argc, argv, "lin-version");
    const char* checksum = zmcli_get_option(argc, argv, "checksum");
    const char* termination_text = zmcli_get_option(argc, argv, "termination");
    const bool lin_hint = daemon_has_lin_open_hint(mode_text, lin_bitrate, pullup, power, lin_version, checksum);

    std::vector<StartupFailure> failures;
    int position = 0;
    auto fail = [&](const std::string& sel, const std::string& reason) {
        std::fprintf(stderr, "Daemon: startup channel %d (%s) not opened: %s\n", position - 1, sel.c_str(),
                     reason.c_str());
        failures.push_back({sel, reason});
    };
    std::string all(list);
    std::size_t pos = 0;
    while (pos <= all.size()) {
        std::size_t comma = all.find(',', pos);
        std::string sel = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
        if (sel.empty())
            continue;
        if (position++ >= ZMCLI_DAEMON_SLOTS) {
            fail(sel, "more than " + std::to_string(ZMCLI_DAEMON_SLOTS) + " start-up channels");
            continue;
        }
        ZM_ChannelInfoTypeDef entries[32];
        int32_t count = 32;
        ZM_StatusTypeDef st = ZM_Enumerate(entries, &count);
        if (st != ZM_ERROR_OK) {
            fail(sel, std::string("device enumeration failed: ") + zmcli_status_to_string(st));
            continue;
        }
        ZMCLI_ChannelSpec spec{};
        if (zmcli_parse_channel_spec(sel.c_str(), &spec) != 0) {
            fail(sel, "not a channel selector (use SN/port, UID/port, an index or a channel name)");
            continue;
        }
        const ZM_ChannelInfoTypeDef* info = zmcli_resolve_channel(entries, count, &spec);
        if (!info) {
            fail(sel, "no such channel (" + std::to_string(count) + " channel(s) enumerated)");
            continue;
        }
        int32_t bus = ZMCLI_BUS_CAN;
        if (zmcli_bus_from_channel(info, lin_hint ? "lin" : nullptr, &bus) != 0) {
            fail(sel, std::string("the channel does not support the inferred bus (") + (lin_hint ? "LIN" : "CAN") +
                          ", from the options)");
            continue;
        }
        if (bus == ZMCLI_BUS_LIN) {
            if (termination_text) {
                fail(sel, "--termination requires a CAN channel; use --pullup for LIN");
                continue;
            }
            std::string problem = lin_options_problem(mode_text, lin_bitrate, pullup, power, lin_version, checksum);
            if (!problem.empty()) {
                fail(sel, problem);
                continue;
            }
            if (daemon_open_lin_channel_spec(sel.c_str(), mode_text, lin_bitrate, pullup, power, lin_version,
                                             checksum) < 0)
                fail(sel, open_failure_reason(*info));
            continue;
        }
        uint32_t mode = 0;
        if (mode_text && !daemon_parse_can_mode(mode_text, &mode)) {
            fail(sel, std::string("invalid CAN mode '") + mode_text +
                          "'; use normal, listen-only, loopback, internal-loopback, or external-loopback");
            continue;
        }
        int kbps[2] = {500, 2000};
        const char* names[2] = {"nbitrate", "dbitrate"};
        bool rates_ok = true;
        for (int i = 0; i < 2 && rates_ok; i++) {
            const char* v = zmcli_get_option(argc, argv, names[i]);
            if (!v)
                continue;
            ZM_BitrateTypeDef b{};
            if (zmcli_parse_bitrate_pair(v, &b) != 0 || b.nbitrate == 0) {
                fail(sel, std::string("invalid CAN bitrate '") + v + "'");
                rates_ok = false;
            } else {
                kbps[i] = b.nbitrate;
            }
        }
        if (!rates_ok)
            continue;
        uint32_t termination = 120;
        if (const char* t = termination_text) {
            if (std::strcmp(t, "60") == 0)
                termination = 60;
            else if (std::strcmp(t, "120") != 0)
                termination = std::atoi(t) == 120 ? 120 : std::atoi(t) == 60 ? 60 : 0xFFFF;
        }
        if (pullup || power) {
            fail(sel, "--pullup and --power require a LIN channel");
            continue;
        }
        if (daemon_open_channel_spec(sel.c_str(), mode, kbps[0], kbps[1], termination) < 0)
            fail(sel, open_failure_reason(*info));
    }
    std::fflush(stderr);
    return failures;
}

// Hands a receive request to its own thread; it never takes the command lock.
void start_receive(int fd, const std::string& request) {
    static const char busy[] = "ERROR: concurrent receive limit reached; retry later\n";
    std::unique_ptr<char[]> copy(new (std::nothrow) char[request.size() + 1]);
    if (++g_receive_workers > kMaxReceiveWorkers || !copy) {
        g_receive_workers--;
        reply_and_close(fd, busy, sizeof busy - 1);
        return;
    }
    std::memcpy(copy.get(), request.c_str(), request.size() + 1);
    try {
        std::thread(receive_worker, fd, std::move(copy)).detach();
    } catch (...) {
        g_receive_workers--;
        reply_and_close(fd, busy, sizeof busy - 1);
    }
}

void start_traffic(int fd, const std::string& request) {
    static const char busy[] = "ERROR: concurrent traffic limit reached; retry later\n";
    std::unique_ptr<char[]> copy(new (std::nothrow) char[request.size() + 1]);
    if (++g_traffic_workers > kMaxTrafficWorkers || !copy) {
        g_traffic_workers--;
        reply_and_close(fd, busy, sizeof busy - 1);
        return;
    }
    std::memcpy(copy.get(), request.c_str(), request.size() + 1);
    try {
        std::thread(traffic_worker, fd, std::move(copy)).detach();
    } catch (...) {
        g_traffic_workers--;
        reply_and_close(fd, busy, sizeof busy - 1);
    }
}

// The request of a connection that is complete (or out of time): served,
// or dropped without a reply when nothing usable arrived. True when it was a
// command run under the lock.
bool serve_request(PendingRequest& p, char* reply) {
    std::string& req = p.data;
    if (p.newline && !req.empty() && req.back() == '\r')
        req.pop_back();
    if (req.empty() || req[0] == '\0') {
        pf::close_fd(p.fd);
        return false;
    }
    std::vector<std::string> args;
    switch (daemon_command_route(req.c_str(), &args)) {
    case ZMCLI_ROUTE_RECEIVE:
        start_receive(p.fd, req);
        return false;
    case ZMCLI_ROUTE_TRAFFIC:
        start_traffic(p.fd, req);
        return false;
    default:
        break;
    }
    {
        std::lock_guard<std::mutex> lk(daemon_command_mutex());
        daemon_set_request_client(p.fd);
        daemon_process_routed_command(req.c_str(), args, reply, ZMCLI_DAEMON_BUFFER);
        daemon_set_request_client(-1);
        finish_reply(req.c_str(), reply, ZMCLI_DAEMON_BUFFER);
    }
    reply_and_close(p.fd, reply, std::strlen(reply));
    return true;
}

// Takes the connections waiting in the listen queue: the peer's uid is
// checked before anything is read, then the connection joins the readers
// unless too many are still sending.
void accept_connections(int listen_fd, std::vector<PendingRequest>& pending) {
    static long long last_busy_log = -1000000;
    static unsigned busy_unlogged = 0;
    for (int i = 0; i < 64; i++) {
        int fd = pf::accept_with_timeout(listen_fd, 0);
        if (fd < 0)
            return;
        unsigned peer_uid = 0;
        if (!peer_allowed(fd, &peer_uid)) {
            std::fprintf(stderr, "daemon: refused IPC client of uid %u (serving uid %u only)\n", peer_uid,
                         pf::current_user_id());
            std::fflush(stderr);
            refuse_connection(fd, "ERROR: IPC refused: the client does not run as the daemon's user\n");
            continue;
        }
        const long long now = pf::monotonic_ms();
        // Connections that just finished sending leave their place at once.
        const std::size_t unread = static_cast<std::size_t>(
            std::count_if(pending.begin(), pending.end(), [](const PendingRequest& p) { return !p.complete; }));
        if (unread >= kMaxUnreadConnections) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "ERROR: daemon busy: %zu connections are still sending their requests; retry later\n",
                          kMaxUnreadConnections);
            refuse_connection(fd, text);
            // One line a second at most: a flood must not fill the log.
            busy_unlogged++;
            if (now - last_busy_log >= 1000) {
                std::fprintf(stderr,
                             "daemon: refused %u connection(s): %zu connections still sending their requests "
                             "(limit %zu)\n",
                             busy_unlogged, unread, kMaxUnreadConnections);
                std::fflush(stderr);
                last_busy_log = now;
                busy_unlogged = 0;
            }
            continue;
        }
        pf::set_nonblocking(fd, true);
        PendingRequest p;
        p.fd = fd;
        p.deadline = now + kConnectionDeadlineMs;
        // A client usually sends right after connecting: read it now rather
        // than after another wait.
        p.complete = pump_request(p);
        pending.push_back(std::move(p));
    }
}

int daemon_run_tcp(int listen_fd) {
    std::unique_ptr<char[]> reply(new (std::nothrow) char[ZMCLI_DAEMON_BUFFER]);
    if (!reply) {
        std::fprintf(stderr, "Daemon: out of memory for buffers (%d bytes each)\n", int(ZMCLI_DAEMON_BUFFER));
        return startup_failed("out of memory for the reply buffer (%d bytes)", int(ZMCLI_DAEMON_BUFFER));
    }
    unsigned pid = static_cast<unsigned>(pf::current_process_id());
    // The XCP side plugs in before the jobs start the pump.
    daemon_set_xcp_pump_body([] { zmcli_xcp_pump(); });
    daemon_set_xcp_slot_closing(zmcli_xcp_channel_closing);
    daemon_uds_set_route_conflict(zmcli_xcp_route_conflicts);
    daemon_state_init(pid, pf::monotonic_ms());
    daemon_uds_install();
    std::fprintf(stdout, "Daemon: starting on %s:%d\n", kHost, ZMCLI_DAEMON_PORT);
    std::fflush(stdout);

    write_pidfile(pid);
    signal_ready();
    std::fprintf(stderr, "daemon: bound %s:%d, pid=%u, ready signaled\n", kHost, ZMCLI_DAEMON_PORT, pid);
    std::fflush(stderr);

    // One thread reads every connection as its bytes arrive and runs the
    // complete requests one at a time under the command lock.
    std::vector<PendingRequest> pending;
    std::vector<int> fds;
    std::size_t ready_size = kMaxUnreadConnections + 1;
    std::unique_ptr<bool[]> ready(new bool[ready_size]);
    long long next_tick = pf::monotonic_ms() + kIdleTickMs;
    bool stop = false;
    while (!g_sigterm && !stop) {
        long long now = pf::monotonic_ms();
        long long wake = next_tick;
        for (const PendingRequest& p : pending)
            wake = std::min(wake, p.deadline);
        const int timeout = static_cast<int>(std::clamp<long long>(wake - now, 0, kIdleTickMs));
        fds.assign(1, listen_fd);
        for (const PendingRequest& p : pending)
            fds.push_back(p.fd);
        if (fds.size() > ready_size) {
            ready_size = fds.size();
            ready.reset(new bool[ready_size]);
        }
        if (pf::wait_any_readable(fds.data(), fds.size(), timeout, ready.get()) > 0) {
            for (std::size_t i = 1; i < fds.size(); i++)
                if (ready[i] && pump_request(pending[i - 1]))
                    pending[i - 1].complete = true;
            if (ready[0])
                accept_connections(listen_fd, pending);
        }
        now = pf::monotonic_ms();
        std::vector<PendingRequest> done;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->complete || now >= it->deadline) {
                done.push_back(std::move(*it));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        bool ticked = false;
        for (PendingRequest& p : done) {
            if (stop) {
                pf::close_fd(p.fd);
                continue;
            }
            if (!serve_request(p, reply.get()))
                continue;
            // An owned daemon ends with its gateway.
            if (daemon_stop_requested() || zmcli_gateway_take_daemon_stop_request()) {
                stop = true;
                continue;
            }
            std::lock_guard<std::mutex> lk(daemon_command_mutex());
            // Also while the gateway runs: it follows a reopened slot's new
            // handle, and a lost device must come back for its client too.
            zmcli_daemon_recovery_tick();
            ticked = true;
        }
        now = pf::monotonic_ms();
        if (!stop && !ticked && now >= next_tick) {
            std::lock_guard<std::mutex> lk(daemon_command_mutex());
            zmcli_daemon_recovery_tick();
            ticked = true;
        }
        if (ticked)
            next_tick = pf::monotonic_ms() + kIdleTickMs;
    }
    if (g_sigterm)
        std::fprintf(stderr, "daemon: SIGTERM, stopping\n");
    orderly_stop(listen_fd, pid);
    return 0;
}

// What the starting daemon said through the readiness pipe.
struct StartReport {
    bool ready = false;
    std::string fatal;
    std::vector<StartupFailure> failed;
};

// Consumes the complete lines of text.
void take_ready_lines(std::string& text, StartReport* report) {
    std::size_t nl;
    while ((nl = text.find('\n')) != std::string::npos) {
        std::string line = text.substr(0, nl);
        text.erase(0, nl + 1);
        if (line.empty())
            continue;
        std::string body = line.size() > 2 ? line.substr(2) : std::string();
        switch (line[0]) {
        case 'R':
            report->ready = true;
            break;
        case 'E':
            report->fatal += (report->fatal.empty() ? "" : "; ") + body;
            break;
        case 'F': {
            std::size_t tab = body.find('\t');
            report->failed.push_back({body.substr(0, tab), tab == std::string::npos ? "" : body.substr(tab + 1)});
            break;
        }
        default:
            break;
        }
    }
}

// The daemon is up; start-up channels that did not open make it a failure
// that lists each one and why.
int report_started(unsigned pid, const StartReport& report, bool quiet) {
    if (report.failed.empty()) {
        if (!quiet) {
            char json[160], text[160];
            std::snprintf(json, sizeof json, "{\"status\":\"ok\",\"state\":\"started\",\"pid\":%u,\"port\":%d}\n",
                          pid, ZMCLI_DAEMON_PORT);
            std::snprintf(text, sizeof text, "OK: daemon started (pid %u, port %d)\n", pid, ZMCLI_DAEMON_PORT);
            print_json_or_text(json, text);
        }
        return 0;
    }
    std::string list;
    for (const StartupFailure& f : report.failed)
        list += (list.empty() ? "" : "; ") + f.channel + ": " + f.reason;
    char head[160];
    std::snprintf(head, sizeof head, "daemon started (pid %u, port %d), but %zu start-up channel(s) did not open: ", pid,
                  ZMCLI_DAEMON_PORT, report.failed.size());
    const std::string message = head + list;
    if (!zmcli_format_is_json()) {
        zmcli_print_error("%s", message.c_str());
        return 1;
    }
    ZMCLI_JsonWriter w;
    if (zmcli_json_writer_init(&w, 512, 1048576) != 0) {
        zmcli_print_error("%s", message.c_str());
        return 1;
    }
    zmcli_json_writer_printf(&w, "{\"status\":\"error\",\"state\":\"started\",\"pid\":%u,\"port\":%d,\"message\":",
                             pid, ZMCLI_DAEMON_PORT);
    zmcli_json_writer_string(&w, message.c_str());
    zmcli_json_writer_raw(&w, ",\"error\":{\"code\":\"startup_channels_failed\",\"message\":");
    zmcli_json_writer_string(&w, message.c_str());
    zmcli_json_writer_raw(&w, ",\"details\":{\"failed_channels\":[");
    for (std::size_t i = 0; i < report.failed.size(); i++) {
        zmcli_json_writer_raw(&w, i ? ",{\"channel\":" : "{\"channel\":");
        zmcli_json_writer_string(&w, report.failed[i].channel.c_str());
        zmcli_json_writer_raw(&w, ",\"reason\":");
        zmcli_json_writer_string(&w, report.failed[i].reason.c_str());
        zmcli_json_writer_char(&w, '}');
    }
    zmcli_json_writer_raw(&w, "]},\"retryable\":false}}\n");
    if (zmcli_json_writer_ok(&w)) {
        std::fwrite(zmcli_json_writer_data(&w), 1, zmcli_json_writer_length(&w), stdout);
        std::fflush(stdout);
    } else {
        zmcli_print_error("%s", message.c_str());
    }
    zmcli_json_writer_free(&w);
    return 1;
}

int start_impl(int argc, char** argv, bool quiet) {
    for (const char* bad : {"--bus", "--tres", "--voltage"}) {
        if (zmcli_get_option(argc, argv, bad + 2) || zmcli_get_option(argc, argv, bad) ||
            zmcli_has_flag(argc, argv, bad)) {
            zmcli_print_error("bus is inferred; use --termination for CAN or --pullup/--power for LIN");
            return 1;
        }
    }
    for (const char* name : {"nbitrate", "dbitrate"}) {
        const char* v = zmcli_get_option(argc, argv, name);
        ZM_BitrateTypeDef b{};
        if (v && (!*v || std::strchr(v, '/') || zmcli_parse_bitrate_pair(v, &b) != 0 || b.nbitrate == 0)) {
            zmcli_print_error("invalid bitrate; use forms such as 500, 500K, 500000, or 1M");
            return 1;
        }
    }
    if (const char* v = zmcli_get_option(argc, argv, "bitrate")) {
        uint16_t bps = 0;
        if (zmcli_parse_lin_bitrate(v, &bps) != 0) {
            zmcli_print_error("invalid LIN bitrate; expected auto or 1000..20000 bps");
            return 1;
        }
    }
    static const char* const kPassed[] = {"channel",     "mode",   "bitrate", "nbitrate",    "dbitrate",
                                          "termination", "pullup", "power",   "lin-version", "checksum"};
    // Without a usable runtime directory there is no pidfile, no lock and no
    // log: say why here, where the user sees it.
    if (pf::runtime_dir().empty()) {
        zmcli_print_error("%s", runtime_dir_problem(errno).c_str());
        return 1;
    }
    if (pidfile_exists()) {
        unsigned pid = read_pidfile();
        if (!alive(pid)) {
            zmcli_print_warning("stale pidfile (pid %u not alive); removing", pid);
            remove_pidfile();
        } else {
            char reply[65536];
            if (zmcli_daemon_send_command("daemon status", 13, reply, sizeof reply) == 0) {
                // The running daemon keeps its channels: start options would
                // silently do nothing, so they are an error that says how.
                std::string given, channel_opts;
                for (const char* name : kPassed) {
                    if (const char* v = zmcli_get_option(argc, argv, name)) {
                        std::string word = std::string(" --") + name + "=" + v;
                        given += word;
                        if (std::strcmp(name, "channel") != 0)
                            channel_opts += word;
                    }
                }
                if (!given.empty()) {
                    std::string how;
                    const char* list = zmcli_get_option(argc, argv, "channel");
                    std::string all = list ? list : "";
                    for (std::size_t pos = 0; list && pos <= all.size();) {
                        std::size_t comma = all.find(',', pos);
                        std::string sel = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                        pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
                        if (!sel.empty())
                            how += (how.empty() ? "" : "; ") + std::string("zmcli channel open --channel=") + sel +
                                   channel_opts;
                    }
                    if (how.empty())
                        how = "zmcli channel open --channel=<channel>" + channel_opts;
                    zmcli_print_error_code("options_not_applied",
                                           "daemon already running (pid %u, port %d); the start options were not "
                                           "applied:%s. Open channels on the running daemon with: %s (or stop it "
                                           "first with: zmcli daemon stop)",
                                           pid, ZMCLI_DAEMON_PORT, given.c_str(), how.c_str());
                    return 1;
                }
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
    pf::close_fd(ready_w);
    if (log_fd >= 0)
        pf::close_fd(log_fd);
    if (child < 0) {
        pf::close_fd(ready_r);
        zmcli_print_error("Failed to start daemon: %lu", static_cast<unsigned long>(err));
        return 1;
    }
    unsigned cpid = static_cast<unsigned>(child);
    StartReport report;
    std::string pipe_text;
    long long end = pf::monotonic_ms() + 10000;
    int result = 1;
    for (;;) {
        long long left = end - pf::monotonic_ms();
        if (left <= 0) {
            zmcli_print_error("daemon did not become ready in 10s; killing pid %u", cpid);
            kill_pid(cpid, "startup-timeout");
            remove_pidfile_of(cpid);
            break;
        }
        if (pf::wait_readable(ready_r, static_cast<int>(left < 100 ? left : 100)) != 1)
            continue;
        char chunk[4096];
        long n = pf::fd_read(ready_r, chunk, sizeof chunk);
        if (n > 0) {
            pipe_text.append(chunk, static_cast<std::size_t>(n));
            take_ready_lines(pipe_text, &report);
            if (!report.ready)
                continue;
            result = report_started(cpid, report, quiet);
            break;
        }
        // End of the pipe without readiness: the child is gone.
        int code = 0;
        pf::wait_process(child, 2000, &code);
        remove_pidfile_of(cpid);
        if (!report.fatal.empty())
            zmcli_print_error("daemon failed to start: %s", report.fatal.c_str());
        else
            zmcli_print_error("daemon child exited during startup (code %lu); see %s", static_cast<unsigned long>(code),
                              log.empty() ? "the daemon log" : log.c_str());
        break;
    }
    pf::close_fd(ready_r);
    return result;
}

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
    if (!had_pidfile) {
        remove_pidfile();
        stopped_json(false, false);
        return 0;
    }
    bool forced = false;
    // A daemon that took the stop and ended before the first look has exited
    // too: the report must not depend on how quickly it went.
    if (pid != 0 && (rc == 0 || alive(pid))) {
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
    remove_pidfile_of(pid);
    stopped_json(forced, true);
    return 0;
}

} // namespace

std::string zmcli_daemon_pidfile_path() { return runtime_file("pid"); }
std::string zmcli_daemon_logfile_path() { return runtime_file("log"); }
std::string zmcli_daemon_lockfile_path() { return runtime_file("lock"); }

int zmcli_daemon_client_timeout_ms(const char* request, std::size_t length) {
    std::string text(request ? request : "", request ? length : 0);
    auto number = [&](const char* option, long* out) {
        std::size_t at = text.find(option);
        if (at == std::string::npos)
            return false;
        const char* p = text.c_str() + at + std::strlen(option);
        char* end = nullptr;
        long n = std::strtol(p, &end, 10);
        if (end == p)
            return false;
        *out = n;
        return true;
    };
    long n = 0;
    // A Modbus command sends the wait it needs as its budget.
    if (number("\"budget_ms\":", &n) && n > 0 && n <= 2000000000L)
        return static_cast<int>(n);
    const bool capture = text.find("\"message\",\"recv\"") != std::string::npos ||
                         text.rfind("message recv", 0) == 0;
    const bool isotp = text.find("\"isotp\",\"") != std::string::npos || text.rfind("isotp ", 0) == 0;
    if (number("--duration=", &n) && n > 0 && n <= ZMCLI_RECV_MAX_DURATION_S)
        return static_cast<int>(n * 1000 + 10000);
    if (capture) {
        // A capture ends at its duration (10 s when neither a count nor a
        // duration is given); one that waits for a count has no bound of its
        // own and lasts while the daemon's keepalives come. A duration out of
        // range is refused at once.
        long count = 0;
        const bool counted = number("--count=", &count) && count > 0;
        const bool timed = number("--duration=", &n) && n != 0;
        return counted && !timed ? -1 : 30000;
    }
    // ISO-TP transfers are bounded by their per-frame timeouts on the
    // daemon's side; ecu-sim runs until its client ends it.
    if (isotp)
        return -1;
    // A power cycle answers after its off period (up to 60 s), whichever
    // way the option is written.
    if (text.find("--off-duration") != std::string::npos) {
        long off = 60000;
        std::size_t at = text.find("--off-duration") + 14;
        // "=500", or a separate word: " 500" in a text request, "\",\"500" in a structured one.
        while (at < text.size() && text[at] != '\0' && std::strchr("=\", ", text[at]))
            at++;
        if (at < text.size() && text[at] >= '0' && text[at] <= '9')
            off = std::strtol(text.c_str() + at, nullptr, 10);
        if (off < 0 || off > 60000)
            off = 60000;
        return static_cast<int>(off + 30000);
    }
    // A send series takes count x cycle on the daemon's side before it
    // answers; the usual 30 s stay as the margin.
    long count = 0, cycle = 0;
    if (number("--count=", &count) && number("--cycle=", &cycle) && count > 1 && cycle > 0) {
        const long long series = static_cast<long long>(count - 1) * cycle;
        const long long total = series + 30000;
        return total > 2000000000LL ? 2000000000 : static_cast<int>(total);
    }
    return 30000;
}

bool zmcli_daemon_request_wants_json(const char* request) {
    return request && (std::strstr(request, "--format=json") || std::strstr(request, "\"format\":\"json\"") ||
                       std::strstr(request, "\"format\":\"jsonl\""));
}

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
    std::snprintf(reply, capacity, "%s", out.c_str());
}

namespace {

bool reply_is_error(const char* reply) {
    return std::strncmp(reply, "ERROR:", 6) == 0 || std::strstr(reply, "\"status\":\"error\"") != nullptr;
}

// True when the process runs as "<program> __daemon__ ...": a pidfile left by
// a daemon that died (kill -9, a crash) may name a pid that another program
// has since been given.
bool pid_runs_daemon(unsigned pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!f)
        return true;  // no procfs: the live pid is all there is to go on
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t first = cmdline.find('\0');
    return first != std::string::npos && cmdline.compare(first + 1, 10, "__daemon__") == 0 &&
           (cmdline.size() == first + 11 || cmdline[first + 11] == '\0');
}

// 0 when the pidfile names a live daemon, else -1 with the last error set.
int find_daemon() {
    if (!pidfile_exists()) {
        set_error("daemon PID file not found");
        return -1;
    }
    unsigned pid = read_pidfile();
    if (!alive(pid)) {
        set_error("daemon PID %u is not running", pid);
        return -1;
    }
    if (!pid_runs_daemon(pid)) {
        set_error("daemon PID %u now belongs to another program (stale pidfile)", pid);
        return -1;
    }
    return 0;
}

} // namespace

namespace {

// A streamed reply's client: Ctrl+C (or a stop signal) half-closes the
// connection, which the daemon reads as the end of the command; its final
// reply (what was done up to then) still arrives.
std::atomic<int> g_client_stop{0};
extern "C" void client_stop_signal(int) { g_client_stop.store(1); }
constexpr int kClientStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// A streamed reply carries keepalives while its command runs: this much
// silence means the daemon is gone.
constexpr int kStreamSilenceMs = 20000;
// Once the client asked the command to end, its reply comes within this.
constexpr int kStopReplyMs = 15000;

int send_request(const char* text, std::size_t length, char* reply, std::size_t capacity,
                 ZMCLI_DaemonReplySink sink, void* sink_ctx) {
    if (find_daemon() != 0)
        return -1;
    set_error("daemon IPC failed before connect");
    int timeout = zmcli_daemon_client_timeout_ms(text, length);
    if (timeout < 0 && sink == nullptr)
        timeout = 30000;
    int fd = -1;
    for (int attempt = 1; attempt <= 3; attempt++) {
        fd = pf::tcp_connect(kHost, ZMCLI_DAEMON_PORT, 2000);
        if (fd >= 0)
            break;
        set_error("connect attempt %d/%d failed: %s", attempt, 3, std::strerror(errno));
        if (attempt == 3 || (length > 10 && std::strncmp(text, "daemon stop", 11) == 0))
            return -2;
        pf::sleep_ms(150);
    }
    std::string line(text, length);
    line += '\n';
    if (!pf::send_all(fd, line.data(), line.size())) {
        set_error("send command failed: sent %d/%d bytes: %s", 0, static_cast<int>(length), std::strerror(errno));
        pf::close_fd(fd);
        return -2;
    }
    if (capacity < 1) {
        pf::close_fd(fd);
        set_error("daemon closed connection before sending a response");
        return -2;
    }
    std::size_t n = 0;
    // timeout < 0: a streamed command without a bound of its own (a capture
    // until a count): it lasts while the daemon's keepalives arrive.
    long long end = timeout < 0 ? -1 : pf::monotonic_ms() + timeout;
    long long quiet_end = pf::monotonic_ms() + kStreamSilenceMs;
    // A reply is streamed from its first line on unless that line is an
    // error (a refusal, an unknown command): those stay whole for the caller.
    bool streaming = false, decided = sink == nullptr;
    void (*old_handlers[3])(int) = {SIG_DFL, SIG_DFL, SIG_DFL};
    if (sink != nullptr) {
        g_client_stop.store(0);
        for (int i = 0; i < 3; i++)
            old_handlers[i] = std::signal(kClientStopSignals[i], client_stop_signal);
    }
    auto restore = [&]() {
        if (sink == nullptr)
            return;
        for (int i = 0; i < 3; i++)
            std::signal(kClientStopSignals[i], old_handlers[i] == SIG_ERR ? SIG_DFL : old_handlers[i]);
        sink = nullptr;
    };
    bool stop_sent = false;
    for (;;) {
        if (n >= capacity - 1) {
            restore();
            pf::close_fd(fd);
            set_error("daemon response exceeds caller buffer");
            return -2;
        }
        long long now = pf::monotonic_ms();
        if (sink != nullptr && !stop_sent && g_client_stop.load()) {
            // A second signal ends this client at once.
            pf::shutdown_write(fd);
            stop_sent = true;
            for (int sig : kClientStopSignals)
                std::signal(sig, SIG_DFL);
            end = now + kStopReplyMs;
        }
        // The daemon's silence counts once it streams (or when the command
        // has no bound of its own).
        long long left = end < 0 ? quiet_end - now : end - now;
        const bool quiet_bound = end < 0 || (streaming && quiet_end < end);
        if (quiet_bound)
            left = quiet_end - now;
        // Short slices while a stop signal may arrive.
        const long long slice = sink != nullptr && !stop_sent && left > 100 ? 100 : left;
        long got = left > 0 ? pf::recv_with_timeout(fd, reply + n, capacity - 1 - n, static_cast<int>(slice)) : -1;
        if (got < 0 && left > 0 && errno == ETIMEDOUT && slice < left)
            continue;
        if (got < 0) {
            if (left <= 0 || errno == ETIMEDOUT)
                set_error(quiet_bound ? "recv failed: no reply or keepalive for %d ms"
                                      : "recv failed: timed out after %d ms",
                          quiet_bound ? kStreamSilenceMs : (stop_sent ? kStopReplyMs : timeout));
            else
                set_error("recv failed: %s", std::strerror(errno));
            restore();
            pf::close_fd(fd);
            return -2;
        }
        if (got == 0)
            break;
        n += static_cast<std::size_t>(got);
        quiet_end = pf::monotonic_ms() + kStreamSilenceMs;
        if (!decided) {
            const char* eol = static_cast<const char*>(std::memchr(reply, '\n', n));
            if (eol != nullptr || n >= 6) {
                decided = eol != nullptr || std::strncmp(reply, "ERROR:", 6) == 0;
                streaming = decided && std::strncmp(reply, "ERROR:", 6) != 0;
            }
        }
        if (streaming && sink != nullptr) {
            const std::size_t used = sink(sink_ctx, reply, n);
            if (used > 0) {
                std::memmove(reply, reply + used, n - used);
                n -= used;
            }
        }
    }
    restore();
    pf::close_fd(fd);
    if (streaming) {
        reply[n] = '\0';
        set_error("no IPC error");
        return 0;
    }
    if (n == 0) {
        set_error("daemon closed connection before sending a response");
        return -2;
    }
    reply[n] = '\0';
    set_error("no IPC error");
    return 0;
}

} // namespace

int zmcli_daemon_send_command(const char* text, std::size_t length, char* reply, std::size_t capacity) {
    return send_request(text, length, reply, capacity, nullptr, nullptr);
}

namespace {

// A Modbus command's wait: --timeout for each request the action can send,
// plus 10 s. 0 for other commands.
long long modbus_budget_ms(int argc, char** argv, const char* project) {
    if (argc < 2 || argv[0] == nullptr || std::strcmp(argv[0], "modbus") != 0 || argv[1] == nullptr)
        return 0;
    const char* act = argv[1];
    const bool has_sub = std::strcmp(act, "file-record") == 0 || std::strcmp(act, "fifo") == 0 ||
                         std::strcmp(act, "resource") == 0 || std::strcmp(act, "command") == 0;
    const bool sub = has_sub && argc >= 3 && argv[2] != nullptr && argv[2][0] != '-';
    const int skip = sub ? 3 : 2;
    const int requests = zmcli_modbus_request_count(act, sub ? argv[2] : nullptr, argc - skip, argv + skip, project);
    const long long timeout = zmcli_modbus_timeout_option(argc - skip, argv + skip);
    return timeout * (requests > 0 ? requests : 1) + 10000;
}

} // namespace

namespace {

int send_argv(int argc, char** argv, ZMCLI_OutputFormat format, char* reply, std::size_t capacity,
              ZMCLI_DaemonReplySink sink, void* sink_ctx) {
    // A command the IPC cannot carry is refused only when a daemon would have
    // taken it; with none it runs standalone like any other.
    if (argc >= 128 || argc < 0 || !argv) {
        if (find_daemon() != 0)
            return -1;
        set_error("invalid structured IPC argv (%d words; at most 127)", argc);
        return -2;
    }
    // Without a daemon there is nothing to build (nor a project or a Modbus
    // budget to work out).
    if (find_daemon() != 0)
        return -1;
    ZMCLI_JsonWriter w;
    // Built without the IPC limit first, so a refusal can say by how much.
    if (zmcli_json_writer_init(&w, 1024, ZMCLI_DAEMON_BUFFER) != 0) {
        set_error("out of memory for structured IPC request");
        return -2;
    }
    const char* fmt = format == ZMCLI_FORMAT_JSON    ? "json"
                      : format == ZMCLI_FORMAT_JSONL ? "jsonl"
                      : format == ZMCLI_FORMAT_CSV   ? "csv"
                                                     : "text";
    g_request_seq++;
    zmcli_json_writer_printf(&w, "{\"protocol\":\"zmcli-ipc\",\"version\":1,\"request_id\":\"%lu-%lu\",\"format\":",
                             static_cast<unsigned long>(pf::monotonic_ms()), g_request_seq);
    zmcli_json_writer_string(&w, fmt);
    // The project this client's own scope selection picks (empty: global),
    // so the daemon resolves bench names where the caller would.
    char project[1024] = "";
    if (g_config.project_dir != nullptr)
        std::snprintf(project, sizeof project, "%s", g_config.project_dir);
    else if (zmcli_bench_project_dir(project, sizeof project) != 0)
        project[0] = '\0';
    zmcli_json_writer_raw(&w, ",\"project\":");
    zmcli_json_writer_string(&w, project);
    // A Modbus or UDS command sends the wait it needs as its budget.
    long long budget = modbus_budget_ms(argc, argv, project);
    if (budget <= 0)
        budget = daemon_uds_budget_ms(argc, argv);
    if (budget <= 0)
        budget = zmcli_xcp_budget_ms(argc, argv);
    if (budget > 0)
        zmcli_json_writer_printf(&w, ",\"budget_ms\":%lld", budget);
    // The daemon writes a long command's output as it comes (with keepalives).
    if (sink != nullptr)
        zmcli_json_writer_raw(&w, ",\"stream\":1");
    zmcli_json_writer_raw(&w, ",\"argv\":[");
    for (int i = 0; i < argc; i++) {
        if (i)
            zmcli_json_writer_char(&w, ',');
        zmcli_json_writer_string(&w, argv[i] ? argv[i] : "");
    }
    zmcli_json_writer_raw(&w, "]}");
    if (!zmcli_json_writer_ok(&w) || zmcli_json_writer_length(&w) > kMaxStructuredRequest) {
        const bool measured = zmcli_json_writer_ok(&w);
        const std::size_t size = zmcli_json_writer_length(&w);
        zmcli_json_writer_free(&w);
        if (find_daemon() != 0)
            return -1;
        if (measured)
            set_error("structured IPC request exceeds 64 KiB (%zu bytes; the limit is %zu)", size,
                      kMaxStructuredRequest);
        else
            set_error("structured IPC request exceeds 64 KiB (over %zu bytes; the limit is %zu)", ZMCLI_DAEMON_BUFFER,
                      kMaxStructuredRequest);
        return -2;
    }
    int rc = send_request(zmcli_json_writer_data(&w), zmcli_json_writer_length(&w), reply, capacity, sink, sink_ctx);
    zmcli_json_writer_free(&w);
    // A refusal sent before the request was read (busy, another user) is
    // plain text; a JSON client still gets one JSON document.
    if (rc == 0 && (format == ZMCLI_FORMAT_JSON || format == ZMCLI_FORMAT_JSONL))
        zmcli_daemon_format_json_error(reply, capacity);
    return rc;
}

} // namespace

int zmcli_daemon_send_argv(int argc, char** argv, ZMCLI_OutputFormat format, char* reply, std::size_t capacity) {
    return send_argv(argc, argv, format, reply, capacity, nullptr, nullptr);
}

int zmcli_daemon_send_argv_streamed(int argc, char** argv, ZMCLI_OutputFormat format, char* reply,
                                    std::size_t capacity, ZMCLI_DaemonReplySink sink, void* sink_ctx) {
    return send_argv(argc, argv, format, reply, capacity, sink, sink_ctx);
}

const char* zmcli_daemon_last_ipc_error() { return g_last_error; }

unsigned zmcli_daemon_running_pid() { return find_daemon() == 0 ? read_pidfile() : 0; }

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
    if (zmcli_daemon_send_argv(2, words, g_config.format, reply, sizeof reply) == 0) {
        std::fputs(reply, stdout);
        std::fflush(stdout);
        return reply_is_error(reply) ? 1 : 0;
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
        return reply_is_error(reply.get()) ? 1 : 0;
    }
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


int zmcli_daemon_main(int argc, char** argv) {
    pf::ignore_sigpipe();
    std::signal(SIGTERM, on_sigterm);
    take_ready_fd();
    std::fprintf(stderr, "\n==== daemon start pid=%u port=%d ====\n", static_cast<unsigned>(pf::current_process_id()),
                 ZMCLI_DAEMON_PORT);
    std::fflush(stderr);
    if (pf::runtime_dir().empty())
        return startup_failed("%s", runtime_dir_problem(errno).c_str());
    // One daemon per user for its whole life: the lock goes with the process.
    std::string lock = zmcli_daemon_lockfile_path();
    int lock_fd = lock.empty() ? -1 : pf::lock_private_file(lock);
    if (lock_fd < 0) {
        if (errno == EWOULDBLOCK)
            return startup_failed("another daemon of this user is starting or running (it holds %s)", lock.c_str());
        return startup_failed("cannot open the lock file %s: %s", lock.c_str(), std::strerror(errno));
    }
    ZM_StatusTypeDef st = ZM_Init();
    if (st != ZM_ERROR_OK && st != ZM_ERROR_INITIALIZE)
        return startup_failed("ZM_Init failed: %s", zmcli_status_to_string(st));
    daemon_slots_reset();
    if (zmcli_rx_broker_init() != 0) {
        ZM_UnInit();
        return startup_failed("failed to initialize RX broker");
    }
    // Listen before any channel opens: a daemon that cannot serve must not
    // touch the buses on its way out.
    int listen_fd = pf::tcp_listen(kHost, ZMCLI_DAEMON_PORT, 32);
    if (listen_fd < 0) {
        const int err = errno;
        zmcli_rx_broker_shutdown();
        ZM_UnInit();
        if (err == EADDRINUSE)
            return startup_failed("cannot listen on %s:%d: %s; another program holds the port (see: ss -ltnp "
                                  "'sport = :%d')",
                                  kHost, ZMCLI_DAEMON_PORT, std::strerror(err), ZMCLI_DAEMON_PORT);
        return startup_failed("cannot listen on %s:%d: %s", kHost, ZMCLI_DAEMON_PORT, std::strerror(err));
    }
    if (const char* list = zmcli_get_option(argc, argv, "channel"))
        for (const StartupFailure& f : open_startup_channels(list, argc, argv))
            ready_line('F', f.channel + "\t" + f.reason);
    int rc = daemon_run_tcp(listen_fd);
    zmcli_rx_broker_shutdown();
    ZM_UnInit();
    return rc;
}
