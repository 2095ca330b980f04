/*
 * Opens, drives and closes the byte channel beneath the Modbus protocol layer.
 * zmcli_modbus_transport_open checks the endpoint, then opens either a locked raw-mode tty or a
 * non-blocking TCP socket; zmcli_modbus_transport_io passes the read, write and flush functions to
 * the protocol layer in a ZMCLI_ModbusIo table. Read and write loop over non-blocking calls and
 * wait_ready until the byte count is reached or a monotonic deadline passes, and the process-wide
 * or per-thread cancel descriptor can end either one early. On serial lines every transfer stamps
 * last_activity_us, and each write first waits out silence_us after it. A borrowed copy shares the
 * owner's handle and, on close, folds its counters back into the owner rather than closing the
 * descriptor.
 */
#include "engines/modbus/zmcli_modbus_transport.h"

#include "platform/clock.h"
#include "platform/socket.h"

#include <asm/termbits.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Compared with the statfs f_type in is_tty_device; a match accepts the device without the sysfs
// subsystem check.
constexpr long kDevptsMagic = 0x1cd1;
// The final microseconds of an RTU silence, which zmcli_modbus_transport_write busy-waits instead
// of sleeping.
constexpr int64_t kSpinUs = 250;

// Process-wide cancel descriptor, -1 for none. It is stored with release and loaded with acquire,
// so a waiter in any thread sees the descriptor set by zmcli_modbus_transport_set_cancel_fd.
std::atomic<int> g_cancel_fd{-1};
// This thread's own cancel (a poll job's stop), besides the process's.
thread_local int t_cancel_fd = -1;

// Waits for fd (readable or writable) or a cancel descriptor: 1 ready,
// 0 timeout, -1 error, -2 cancelled.
int wait_ready(ZMCLI_ModbusTransport* t, bool for_write, int timeout_ms) {
    // Both cancel descriptors are read once per wait; with neither set, the plain
    // single-descriptor wait is used.
    const int cancel[2] = {g_cancel_fd.load(std::memory_order_acquire), t_cancel_fd};
    if (cancel[0] < 0 && cancel[1] < 0)
        return for_write ? zm::platform::wait_writable(t->handle, timeout_ms)
                         : zm::platform::wait_readable(t->handle, timeout_ms);
    bool ready[2] = {false, false};
    if (!for_write) {
        // Reads watch the handle and both cancel descriptors in one wait. A readable cancel
        // descriptor wins over readable data, so a stop takes effect even while the peer keeps
        // sending.
        const int fds[3] = {t->handle, cancel[0], cancel[1]};
        bool r3[3] = {false, false, false};
        int w = zm::platform::wait_any_readable(fds, 3, timeout_ms, r3);
        if (w < 0) return -1;
        if (r3[1] || r3[2]) return -2;
        return w > 0 ? 1 : 0;
    }
    // Writes wait in short steps: the kernel buffer rarely fills.
    const int step = timeout_ms < 0 || timeout_ms > 50 ? 50 : timeout_ms;
    // A write wait lasts at most 50 ms, and an infinite timeout is also capped at 50. The cancel
    // descriptors are then polled without blocking, and returning 0 makes the caller recompute the
    // time left and wait again, so a cancel is seen within about one step.
    int w = zm::platform::wait_writable(t->handle, step);
    if (w != 0) return w;
    if (zm::platform::wait_any_readable(cancel, 2, 0, ready) > 0) return -2;
    return 0;
}

void set_error(ZMCLI_ModbusTransport* t, const char* text) {
    std::snprintf(t->last_error, sizeof t->last_error, "%s", text);
}

// The system's own words for the error ("Connection refused"), not its number.
void set_os_error(ZMCLI_ModbusTransport* t, const char* what, int err) {
    std::snprintf(t->last_error, sizeof t->last_error, "%s failed: %s", what, std::strerror(err));
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool framing_valid(const ZMCLI_ModbusEndpoint& e) {
    // Parity is compared case-insensitively, so 'e' is accepted as 'E'.
    char p = upper(e.parity);
    return (e.data_bits == 7 || e.data_bits == 8) && (p == 'N' || p == 'E' || p == 'O') &&
           (e.stop_bits == 1 || e.stop_bits == 2);
}

// A serial path may come from a Web request or a bench file: only a tty-class
// character device qualifies, so a FIFO, file or other device is never
// written to (and never blocks the open).
bool is_tty_device(const char* resolved, const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return false;
    if (major(st.st_rdev) == 5 && minor(st.st_rdev) == 2) return false; // ptmx allocates, it is no port
    struct statfs fs {};
    // A device on a filesystem whose type equals kDevptsMagic is accepted at once. Otherwise the
    // device's sysfs subsystem link must end in "tty", and an unreadable link fails.
    if (statfs(resolved, &fs) == 0 && fs.f_type == kDevptsMagic) return true;
    char link[PATH_MAX];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(st.st_rdev), minor(st.st_rdev));
    // readlink does not terminate its output, so one byte is kept free for the terminator added
    // next.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* base = std::strrchr(target, '/');
    base = base ? base + 1 : target;
    return std::strcmp(base, "tty") == 0;
}

// Checks run in order: endpoint fields, path resolution, device class, open, identity recheck,
// lock, line setup. Each failure closes any descriptor it opened and leaves the reason in
// last_error; success sets handle, silence_us and last_activity_us.
int open_serial(ZMCLI_ModbusTransport* t) {
    const ZMCLI_ModbusEndpoint& e = t->config;
    if (e.port[0] == '\0') {
        set_error(t, "serial port is required");
        return -1;
    }
    if (!framing_valid(e)) {
        set_error(t, "invalid serial framing");
        return -1;
    }
    // A baud of 0 or above 4000000 is refused before the device is touched and reported as EINVAL.
    if (e.baud == 0 || e.baud > 4000000) {
        set_os_error(t, "configure serial port", EINVAL);
        return -1;
    }
    char resolved[PATH_MAX];
    // The resolved path is what gets checked and opened, so symlinks in the configured path are
    // followed once, here.
    if (!realpath(e.port, resolved)) {
        set_os_error(t, "open serial port", errno);
        return -1;
    }
    struct stat before {};
    if (stat(resolved, &before) != 0) {
        set_os_error(t, "open serial port", errno);
        return -1;
    }
    if (!is_tty_device(resolved, before)) {
        set_os_error(t, "open serial port", ENOTTY);
        return -1;
    }
    // O_NONBLOCK lets reads and writes return at once, so wait_ready enforces the deadlines.
    // O_NOCTTY keeps the port from becoming a controlling terminal.
    int fd = ::open(resolved, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        set_os_error(t, "open serial port", errno);
        return -1;
    }
    struct stat after {};
    // The opened descriptor must be the same device and inode that passed is_tty_device, so a path
    // swapped between stat and open is rejected with ENOTTY.
    if (fstat(fd, &after) != 0 || !S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev ||
        after.st_ino != before.st_ino || after.st_dev != before.st_dev || !isatty(fd)) {
        ::close(fd);
        set_os_error(t, "open serial port", ENOTTY);
        return -1;
    }
    // The exclusive non-blocking lock makes a second opener of the same device, through any path,
    // fail at once instead of sharing the line.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        set_os_error(t, "open serial port", err);
        return -1;
    }
    // With BOTHER, termios2 takes the rate as a plain number in c_ispeed and c_ospeed, so rates
    // outside the fixed speed constants can be requested.
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        int err = errno;
        ::close(fd);
        set_os_error(t, "read serial state", err);
        return -1;
    }
    // Raw binary mode with the endpoint's framing.
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Size, parity, stop, flow-control and both speed fields are cleared before the endpoint's
    // values are OR-ed in, so earlier settings of the port do not survive.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CLOCAL | CREAD | (e.data_bits == 7 ? CS7 : CS8) | BOTHER | (BOTHER << IBSHIFT);
    char p = upper(e.parity);
    if (p != 'N') {
        tio.c_cflag |= PARENB;
        tio.c_iflag |= INPCK;
        if (p == 'O') tio.c_cflag |= PARODD;
    }
    if (e.stop_bits == 2) tio.c_cflag |= CSTOPB;
    tio.c_ispeed = e.baud;
    tio.c_ospeed = e.baud;
    // VMIN 0 and VTIME 0 make read return at once with whatever is pending; all waiting is left to
    // wait_ready and the deadline.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    struct termios2 back {};
    // The rate is read back (the framing is not: pseudo-terminals force 8N),
    // so a rate the driver rounds or refuses never passes silently.
    int err = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0 || ioctl(fd, TCGETS2, &back) != 0)
        err = errno;
    else if (back.c_ospeed != e.baud)
        err = EINVAL;
    if (err != 0) {
        ::close(fd);
        set_os_error(t, "configure serial port", err);
        return -1;
    }
    // Bytes queued in either direction before this open are dropped, so the first response is not
    // mixed with stale data.
    ioctl(fd, TCFLSH, TCIOFLUSH);
    t->handle = fd;
    t->silence_us = zmcli_modbus_silence_us(e.baud, e.data_bits, e.parity, e.stop_bits);
    // Stamping now makes the first write wait a full silence after the open.
    t->last_activity_us = zm::platform::monotonic_us();
    return 0;
}

int open_tcp(ZMCLI_ModbusTransport* t) {
    const ZMCLI_ModbusEndpoint& e = t->config;
    if (e.host[0] == '\0') {
        set_error(t, "TCP host is required");
        return -1;
    }
    // Resolution is checked first so an unknown host gets its own message rather than a connect
    // errno.
    if (!zm::platform::tcp_resolves(e.host, e.tcp_port)) {
        set_error(t, "resolve TCP host failed");
        return -1;
    }
    // timeout_ms is unsigned; values above INT_MAX are clamped so the cast cannot turn negative.
    int timeout = e.timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(e.timeout_ms);
    int fd = zm::platform::tcp_connect(e.host, e.tcp_port, timeout);
    if (fd < 0) {
        // errno is saved before snprintf can change it.
        const int err = errno;
        // Host cut so the reason still fits the error text.
        char what[200];
        std::snprintf(what, sizeof what, "connect TCP endpoint %.150s:%u", e.host, static_cast<unsigned>(e.tcp_port));
        set_os_error(t, what, err);
        return -1;
    }
    // The socket is made non-blocking after the connect, so send_some and recv_some return at once
    // and wait_ready enforces the deadlines.
    zm::platform::set_nonblocking(fd, true);
    t->handle = fd;
    return 0;
}

int64_t deadline_us(int32_t timeout_ms) {
    // A negative timeout yields -1, meaning no deadline; 250 ms at monotonic time 10,000,000 us
    // gives 10,250,000.
    return timeout_ms < 0 ? -1 : zm::platform::monotonic_us() + static_cast<int64_t>(timeout_ms) * 1000;
}

// Whole milliseconds left, rounded up so a poll never wakes before the deadline.
int left_ms(int64_t deadline) {
    if (deadline < 0) return -1;
    int64_t left = deadline - zm::platform::monotonic_us();
    if (left <= 0) return 0;
    // With 1500 us left this gives (1500 + 999) / 1000 = 2 ms; 1 us left still gives 1 ms.
    return static_cast<int>((left + 999) / 1000);
}

bool passed(int64_t deadline) {
    // Never true for the no-deadline value -1.
    return deadline >= 0 && zm::platform::monotonic_us() >= deadline;
}

bool is_serial(const ZMCLI_ModbusTransport* t) {
    // ASCII counts as serial, like RTU.
    return t->config.transport != ZMCLI_MODBUS_TCP;
}

} // namespace

// Zeroes every field, leaving port and host empty and unit 0, before setting the defaults.
int zmcli_modbus_endpoint_config_init(ZMCLI_ModbusEndpoint* e) {
    if (!e) return 502;
    std::memset(e, 0, sizeof *e);
    e->transport = ZMCLI_MODBUS_RTU;
    e->tcp_port = 502;
    e->baud = 9600;
    e->data_bits = 8;
    e->parity = 'N';
    e->stop_bits = 1;
    e->timeout_ms = 5000;
    e->byte_timeout_ms = 100;
    return 502;
}

void zmcli_modbus_transport_init(ZMCLI_ModbusTransport* t) {
    if (!t) return;
    std::memset(t, 0, sizeof *t);
    t->handle = -1;
}

uint32_t zmcli_modbus_silence_us(uint32_t baud, uint8_t data_bits, char parity, uint8_t stop_bits) {
    if (baud == 0) return 0;
    // Above 19200 bit/s the silence is fixed. At or below it, one character is start bit, data
    // bits, a parity bit unless 'N', and stop bits, times 3.5, rounded up: 9600 8N1 is 10 bits, so
    // (10 * 3500000 + 9599) / 9600 = 3646 us.
    if (baud > 19200) return 1750;
    uint64_t bits = 1u + data_bits + (upper(parity) == 'N' ? 0u : 1u) + stop_bits;
    return static_cast<uint32_t>((bits * 3500000ull + baud - 1) / baud);
}

int zmcli_modbus_transport_open(ZMCLI_ModbusTransport* t, const ZMCLI_ModbusEndpoint* e) {
    if (!t) return -1;
    // The record is cleared first, so a failed open leaves opened 0, handle -1 and last_error set.
    zmcli_modbus_transport_init(t);
    if (!e) {
        set_error(t, "invalid transport");
        return -1;
    }
    t->config = *e;
    // Terminators are forced in the copy so the port and host texts stay bounded even when the
    // caller filled the arrays.
    t->config.port[sizeof t->config.port - 1] = '\0';
    t->config.host[sizeof t->config.host - 1] = '\0';
    int rc;
    switch (e->transport) {
    case ZMCLI_MODBUS_RTU:
    case ZMCLI_MODBUS_ASCII:
        // The text takes the form port@9600-8N1, with the parity letter upper-cased.
        std::snprintf(t->endpoint_text, sizeof t->endpoint_text, "%s@%lu-%u%c%u", t->config.port,
                      static_cast<unsigned long>(e->baud), static_cast<unsigned>(e->data_bits), upper(e->parity),
                      static_cast<unsigned>(e->stop_bits));
        rc = open_serial(t);
        break;
    case ZMCLI_MODBUS_TCP:
        std::snprintf(t->endpoint_text, sizeof t->endpoint_text, "%s:%u", t->config.host,
                      static_cast<unsigned>(e->tcp_port));
        rc = open_tcp(t);
        break;
    default:
        set_error(t, "invalid transport kind");
        return -1;
    }
    if (rc != 0) {
        t->handle = -1;
        return -1;
    }
    t->opened = 1;
    return 0;
}

void zmcli_modbus_transport_close(ZMCLI_ModbusTransport* t) {
    if (!t) return;
    // A borrowed copy never closes the shared handle. It adds the bytes it moved to the owner and
    // only moves the owner's last_activity_us forward, so the owner's next write still keeps the
    // silence after the borrower's traffic.
    if (t->borrowed) {
        if (t->owner) {
            t->owner->bytes_received += t->bytes_received;
            t->owner->bytes_sent += t->bytes_sent;
            if (t->last_activity_us > t->owner->last_activity_us) t->owner->last_activity_us = t->last_activity_us;
        }
        t->borrowed = 0;
        t->owner = nullptr;
        t->opened = 0;
        t->handle = -1;
        return;
    }
    if (t->opened && t->handle >= 0) {
        // flock is released with the last descriptor.
        ::close(t->handle);
    }
    t->handle = -1;
    t->opened = 0;
}

int zmcli_modbus_transport_borrow(ZMCLI_ModbusTransport* copy, ZMCLI_ModbusTransport* owner) {
    if (!copy || !owner || !owner->opened) return -1;
    *copy = *owner;
    copy->borrowed = 1;
    copy->owner = owner;
    copy->bytes_received = 0;
    copy->bytes_sent = 0;
    return 0;
}

void zmcli_modbus_transport_io(ZMCLI_ModbusIo* io, ZMCLI_ModbusTransport* t) {
    if (!io) return;
    io->read = zmcli_modbus_transport_read;
    io->write = zmcli_modbus_transport_write;
    io->flush = zmcli_modbus_transport_flush;
    // The transport pointer becomes the arg that each of the three functions receives.
    io->transport = t;
}

const char* zmcli_modbus_transport_endpoint(const ZMCLI_ModbusTransport* t) {
    return t ? t->endpoint_text : "";
}

const char* zmcli_modbus_transport_last_error(const ZMCLI_ModbusTransport* t) {
    return t ? t->last_error : "invalid transport";
}

int zmcli_modbus_transport_read(uint8_t* buf, uint16_t n, int32_t timeout_ms, void* arg) {
    auto* t = static_cast<ZMCLI_ModbusTransport*>(arg);
    // A null buffer is allowed only when n is 0; every refusal sets last_error when there is a
    // transport to hold it.
    if (!t || !t->opened || t->handle < 0 || (!buf && n > 0)) {
        if (t) set_error(t, "transport is not open");
        return -1;
    }
    if (n == 0) return 0;
    const bool serial = is_serial(t);
    const int64_t deadline = deadline_us(timeout_ms);
    uint16_t got = 0;
    bool was_ready = false;
    // Ends with n bytes, with fewer (possibly 0) when the deadline passes, or with -1 on hang-up,
    // peer close, an I/O error or cancellation.
    while (got < n) {
        long r;
        if (serial) {
            r = ::read(t->handle, buf + got, n - got);
            // Raw mode returns 0 when nothing is pending; right after poll
            // said readable it means the line hung up (adapter unplugged).
            if (r == 0 && was_ready) {
                set_error(t, "serial port hung up");
                return -1;
            }
        } else {
            r = zm::platform::recv_some(t->handle, buf + got, n - got);
            if (r == 0) {
                set_error(t, "connection closed by peer");
                return -1;
            }
        }
        if (r > 0) {
            was_ready = false;
            got = static_cast<uint16_t>(got + r);
            t->bytes_received += static_cast<uint64_t>(r);
            // Only serial reads stamp last_activity_us, since the RTU silence is measured from the
            // last byte on the line.
            if (serial) t->last_activity_us = zm::platform::monotonic_us();
            continue;
        }
        // EINTR retries at once; EAGAIN falls through to the deadline check and a wait.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            set_os_error(t, serial ? "read serial port" : "receive", errno);
            return -1;
        }
        // Checking the deadline before waiting ends the loop even when the wait would return 0
        // immediately.
        if (passed(deadline)) break;
        int w = wait_ready(t, false, left_ms(deadline));
        if (w == -2) {
            set_error(t, "cancelled");
            return -1;
        }
        if (w < 0) {
            set_os_error(t, "wait for input", errno);
            return -1;
        }
        // Remembered so that a 0 from the next serial read, right after the wait reported data,
        // counts as a hang-up.
        was_ready = w == 1;
        if (w == 0 && passed(deadline)) break;
    }
    return got;
}

int zmcli_modbus_transport_write(const uint8_t* buf, uint16_t n, int32_t timeout_ms, void* arg) {
    auto* t = static_cast<ZMCLI_ModbusTransport*>(arg);
    if (!t || !t->opened || t->handle < 0 || (!buf && n > 0)) {
        if (t) set_error(t, "transport is not open");
        return -1;
    }
    const bool serial = is_serial(t);
    const int64_t deadline = deadline_us(timeout_ms);
    // Before writing on a serial line, waits until silence_us has passed since the last byte read
    // or written; last activity at 1,000,000 us with a 3646 us silence holds the write until
    // 1,003,646.
    if (serial && t->silence_us > 0) {
        int64_t quiet_until = t->last_activity_us + t->silence_us;
        int64_t now = zm::platform::monotonic_us();
        if (now < quiet_until) {
            // When the silence would outlast the deadline, the call returns 0 without writing,
            // which the caller sees as a short write.
            if (deadline >= 0 && quiet_until > deadline) return 0;
            // Timer sleeps overshoot by ~0.1 ms, which at 1750 us silences
            // costs a tenth of the line: sleep most of it, spin the rest.
            if (quiet_until - now > kSpinUs) zm::platform::sleep_us(quiet_until - now - kSpinUs);
            while (zm::platform::monotonic_us() < quiet_until) {
            }
        }
    }
    uint16_t put = 0;
    while (put < n) {
        long r =
            serial ? ::write(t->handle, buf + put, n - put) : zm::platform::send_some(t->handle, buf + put, n - put);
        if (r > 0) {
            put = static_cast<uint16_t>(put + r);
            t->bytes_sent += static_cast<uint64_t>(r);
            // Stamped after each chunk, so the next silence counts from the last chunk handed to
            // the driver.
            if (serial) t->last_activity_us = zm::platform::monotonic_us();
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            set_os_error(t, serial ? "write serial port" : "send", errno);
            return -1;
        }
        if (passed(deadline)) break;
        int w = wait_ready(t, true, left_ms(deadline));
        if (w == -2) {
            set_error(t, "cancelled");
            return -1;
        }
        if (w < 0) {
            set_os_error(t, "wait for output", errno);
            return -1;
        }
        if (w == 0 && passed(deadline)) break;
    }
    return put;
}

void zmcli_modbus_transport_set_thread_cancel_fd(int fd) {
    // Affects only the calling thread's waits; -1 clears it.
    t_cancel_fd = fd;
}

void zmcli_modbus_transport_set_cancel_fd(int fd) {
    g_cancel_fd.store(fd, std::memory_order_release);
}

void zmcli_modbus_transport_flush(void* arg) {
    auto* t = static_cast<ZMCLI_ModbusTransport*>(arg);
    if (!t || !t->opened || t->handle < 0 || !is_serial(t)) return;
    // Only the input queue is discarded and pending output is left alone; TCP transports are not
    // touched.
    ioctl(t->handle, TCFLSH, TCIFLUSH);
}

int zmcli_modbus_endpoint_key(const ZMCLI_ModbusEndpoint* e, char* key, std::size_t key_size, char* settings,
                              std::size_t settings_size) {
    if (!e || !key || !settings || key_size == 0 || settings_size == 0) return -1;
    int k, s;
    if (e->transport == ZMCLI_MODBUS_TCP) {
        if (e->host[0] == '\0') return -1;
        char host[sizeof e->host];
        std::size_t i = 0;
        // The host is lower-cased and cut to fit the local array, so PLC-A and plc-a on port 502
        // both give tcp|plc-a|502.
        for (; i + 1 < sizeof host && e->host[i]; ++i) {
            char c = e->host[i];
            host[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        host[i] = '\0';
        k = std::snprintf(key, key_size, "tcp|%s|%u", host, static_cast<unsigned>(e->tcp_port));
        // For TCP the settings text equals the key, since a socket has no line settings.
        s = std::snprintf(settings, settings_size, "tcp|%s|%u", host, static_cast<unsigned>(e->tcp_port));
    } else if (e->transport == ZMCLI_MODBUS_RTU || e->transport == ZMCLI_MODBUS_ASCII) {
        if (e->port[0] == '\0') return -1;
        // A by-id link and the tty it names are one line; paths are never
        // case-folded.
        char resolved[PATH_MAX];
        // When the path cannot be resolved, the configured text is used as is, so a device that is
        // not present still gets a key.
        const char* dev = realpath(e->port, resolved) ? resolved : e->port;
        k = std::snprintf(key, key_size, "serial|%s", dev);
        // For example rtu|<device>|9600|8|N|1; the parity letter is upper-cased so 'n' and 'N'
        // match.
        s = std::snprintf(settings, settings_size, "%s|%s|%lu|%u|%c|%u",
                          e->transport == ZMCLI_MODBUS_RTU ? "rtu" : "ascii", dev, static_cast<unsigned long>(e->baud),
                          static_cast<unsigned>(e->data_bits), upper(e->parity), static_cast<unsigned>(e->stop_bits));
    } else {
        return -1;
    }
    // A cut key or settings text could merge distinct endpoints, so any truncation returns -1.
    if (k < 0 || s < 0 || static_cast<std::size_t>(k) >= key_size || static_cast<std::size_t>(s) >= settings_size)
        return -1;
    return 0;
}
