// Transport: which paths open as serial ports, line settings on a pty,
// exclusive use, RTU silence, TCP address fallback, endpoint identity.
#include "peer_util.h"

#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cstring>

#include <asm/termbits.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

using namespace mbtest;

namespace {

// A pty whose slave path the transport opens; the master stays with the test.
struct Pty {
    int master = -1;
    std::string path;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) path = ptsname(master);
    }
    ~Pty() { zm::platform::close_fd(master); }
    std::string drain() {
        std::string out;
        char buf[256];
        for (;;) {
            long n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// Expected values show the rule: up to 19200 baud the gap is 3.5 characters, rounded up, where a
// character is 1 start bit plus data, parity (none is 0) and stop bits. For 9600 8N1 that is 3.5 ×
// 10 / 9600 s = 3645.8 µs, giving 3646. For 1200 7O2 it is 11 bits, so 38.5 / 1200 s = 32083.3 µs,
// giving 32084. Any faster rate, even 19201, uses a fixed 1750 µs.
TEST(Transport, SilenceIntervals) {
    struct {
        uint32_t baud;
        uint8_t bits;
        char parity;
        uint8_t stop;
        uint32_t us;
    } cases[] = {
        {9600, 8, 'N', 1, 3646},  // 10 bits x 3.5 characters
        {19200, 8, 'E', 1, 2006}, // 11 bits, still character-based
        {1200, 7, 'o', 2, 32084}, // 11 bits, lower-case parity
        {19201, 8, 'N', 1, 1750}, {115200, 8, 'N', 1, 1750},
    };
    // The baud is streamed so that a failure names the case.
    for (auto& c : cases) EXPECT_EQ(zmcli_modbus_silence_us(c.baud, c.bits, c.parity, c.stop), c.us) << c.baud;
}

// Each path is one kind the transport must refuse: a regular file, a FIFO, a character device, a
// symlink to that device, a directory and a missing path. After the loop the test checks that
// nothing was written or created.
TEST(Transport, RefusedPathsAreNeverOpenedOrWritten) {
    TempDir dir;
    std::string file = dir.file("plain");
    write_text(file, "");
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Our own reader on the FIFO: a writer that got in would leave bytes here.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string link_to_null = dir.file("null-link");
    ASSERT_EQ(symlink("/dev/null", link_to_null.c_str()), 0);

    for (const std::string& path :
         {file, fifo, std::string("/dev/null"), link_to_null, dir.path(), dir.file("missing")}) {
        SCOPED_TRACE(path);
        ZMCLI_ModbusEndpoint e = serial_endpoint(ZMCLI_MODBUS_RTU, path, 9600);
        ZMCLI_ModbusTransport t;
        // The 2000 ms bound catches an open that blocks, such as a blocking write-open of the
        // FIFO.
        int64_t start = zm::platform::monotonic_ms();
        EXPECT_EQ(zmcli_modbus_transport_open(&t, &e), -1);
        EXPECT_LT(zm::platform::monotonic_ms() - start, 2000);
        // The system's words for the reason, not its number.
        const std::string why = zmcli_modbus_transport_last_error(&t);
        // rfind at position 0 is a prefix test.
        EXPECT_EQ(why.rfind("open serial port failed: ", 0), 0u) << why;
        EXPECT_EQ(why.find("OS error"), std::string::npos) << why;
        EXPECT_EQ(t.opened, 0);
        uint8_t byte = 0x55;
        // A write on a transport whose open failed must return -1 and send nothing.
        EXPECT_EQ(zmcli_modbus_transport_write(&byte, 1, 100, &t), -1);
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // The missing path must not have been created as a side effect of the open.
    EXPECT_FALSE(std::ifstream(dir.file("missing")).good()); // never created
    char buf[4];
    // On the non-blocking FIFO this is 0 when no writer exists or -1 with EAGAIN. Either way no
    // byte arrived.
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
}

// Framing errors, an empty path and an unknown transport fail with fixed text. A zero baud gets
// past the open and fails when the line is configured, so its message carries EINVAL's system
// text.
TEST(Transport, SerialSettingsAndTheirErrors) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    struct {
        const char* name;
        uint8_t bits;
        char parity;
        uint8_t stop;
        const char* error;
    } framing[] = {
        {"six data bits", 6, 'N', 1, "invalid serial framing"},
        {"parity M", 8, 'M', 1, "invalid serial framing"},
        {"three stop bits", 8, 'N', 3, "invalid serial framing"},
    };
    for (auto& f : framing) {
        ZMCLI_ModbusEndpoint e = serial_endpoint(ZMCLI_MODBUS_RTU, pty.path, 9600, f.bits, f.parity, f.stop);
        ZMCLI_ModbusTransport t;
        EXPECT_EQ(zmcli_modbus_transport_open(&t, &e), -1) << f.name;
        EXPECT_STREQ(zmcli_modbus_transport_last_error(&t), f.error) << f.name;
    }
    ZMCLI_ModbusEndpoint e = serial_endpoint(ZMCLI_MODBUS_RTU, "", 9600);
    ZMCLI_ModbusTransport t;
    EXPECT_EQ(zmcli_modbus_transport_open(&t, &e), -1);
    EXPECT_STREQ(zmcli_modbus_transport_last_error(&t), "serial port is required");
    // The same transport object is reused across failed opens, so each open must overwrite the
    // previous error text.
    e = serial_endpoint(ZMCLI_MODBUS_RTU, pty.path, 0);
    EXPECT_EQ(zmcli_modbus_transport_open(&t, &e), -1);
    EXPECT_EQ(std::string(zmcli_modbus_transport_last_error(&t)),
              std::string("configure serial port failed: ") + std::strerror(EINVAL));
    // 7 is not a defined transport value; only the -1 result is checked.
    e.transport = 7;
    EXPECT_EQ(zmcli_modbus_transport_open(&t, &e), -1);

    // Rates that are not in the classic table are set exactly and read back.
    for (uint32_t baud : {250000u, 1000000u, 9600u}) {
        ZMCLI_ModbusEndpoint s = serial_endpoint(ZMCLI_MODBUS_ASCII, pty.path, baud, 7, 'e', 2);
        ZMCLI_ModbusTransport tr;
        ASSERT_EQ(zmcli_modbus_transport_open(&tr, &s), 0) << zmcli_modbus_transport_last_error(&tr);
        struct termios2 tio {};
        // handle is the transport's open descriptor for the line.
        ASSERT_EQ(ioctl(tr.handle, TCGETS2, &tio), 0);
        EXPECT_EQ(tio.c_ospeed, baud);
        EXPECT_EQ(tio.c_ispeed, baud);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u); // raw
        // Lower-case 'e' parity shows up upper-case in the endpoint text, as in "@9600-7E2".
        EXPECT_EQ(std::string(zmcli_modbus_transport_endpoint(&tr)), pty.path + "@" + std::to_string(baud) + "-7E2");
        zmcli_modbus_transport_close(&tr);
    }
}

// The refused second open reports EWOULDBLOCK's system text. The same object b opens once a has
// closed, showing the hold ends at close.
TEST(Transport, SecondOpenOfAHeldPortFails) {
    Pty pty;
    ZMCLI_ModbusEndpoint e = serial_endpoint(ZMCLI_MODBUS_RTU, pty.path, 19200);
    ZMCLI_ModbusTransport a, b;
    ASSERT_EQ(zmcli_modbus_transport_open(&a, &e), 0) << zmcli_modbus_transport_last_error(&a);
    EXPECT_EQ(zmcli_modbus_transport_open(&b, &e), -1);
    EXPECT_EQ(std::string(zmcli_modbus_transport_last_error(&b)),
              std::string("open serial port failed: ") + std::strerror(EWOULDBLOCK));
    zmcli_modbus_transport_close(&a);
    EXPECT_EQ(zmcli_modbus_transport_open(&b, &e), 0) << "released on close";
    zmcli_modbus_transport_close(&b);
}

TEST(Transport, SerialWritesKeepTheSilenceInterval) {
    Pty pty;
    // 1200 8N1 gives 3.5 × 10 / 1200 s = 29166.7 µs, rounded up to 29167.
    ZMCLI_ModbusEndpoint e = serial_endpoint(ZMCLI_MODBUS_RTU, pty.path, 1200, 8, 'N', 1); // 29167 us
    ZMCLI_ModbusTransport t;
    ASSERT_EQ(zmcli_modbus_transport_open(&t, &e), 0);
    ASSERT_EQ(t.silence_us, 29167u);
    const uint8_t frame[] = {1, 2, 3};
    // The open counts as activity: a deadline shorter than the silence left
    // writes nothing.
    EXPECT_EQ(zmcli_modbus_transport_write(frame, 3, 5, &t), 0);
    EXPECT_EQ(pty.drain(), "");
    EXPECT_EQ(t.bytes_sent, 0u);
    // The first write waits out what is left of the silence since the open. The second then waits
    // a full silence after the first, which is what the elapsed bound measures.
    int64_t start = zm::platform::monotonic_us();
    ASSERT_EQ(zmcli_modbus_transport_write(frame, 3, 1000, &t), 3);
    ASSERT_EQ(zmcli_modbus_transport_write(frame, 3, 1000, &t), 3);
    // The second frame waited a full silence after the first.
    EXPECT_GE(zm::platform::monotonic_us() - start, 29167);
    EXPECT_EQ(pty.drain(), std::string("\x01\x02\x03\x01\x02\x03", 6));
    EXPECT_EQ(t.bytes_sent, 6u);

    // Reads: a partial count when the deadline passes, 0 at once for n = 0.
    ASSERT_EQ(::write(pty.master, "ab", 2), 2);
    uint8_t buf[8];
    // A zero-length read returns 0 at once, without waiting for the 1000 ms deadline.
    EXPECT_EQ(zmcli_modbus_transport_read(buf, 0, 1000, &t), 0);
    // Only 2 of the 8 requested bytes are pending, so the read returns 2 when its 100 ms deadline
    // passes.
    EXPECT_EQ(zmcli_modbus_transport_read(buf, 8, 100, &t), 2);
    EXPECT_EQ(t.bytes_received, 2u);
    // Flush discards what is pending.
    ASSERT_EQ(::write(pty.master, "zz", 2), 2);
    // The pause lets the bytes reach the slave side, so the flush has something to discard.
    zm::platform::sleep_ms(50);
    zmcli_modbus_transport_flush(&t);
    EXPECT_EQ(zmcli_modbus_transport_read(buf, 1, 50, &t), 0);
    zmcli_modbus_transport_close(&t);
}

// The borrower shares the owner's line but starts its counters at zero. Closing it adds its 4
// bytes to the owner's 10, giving 14, and leaves the line open. The owner's last activity must not
// be older than the borrower's.
TEST(Transport, BorrowedTransportHandsCountersBack) {
    Pty pty;
    ZMCLI_ModbusEndpoint e = serial_endpoint(ZMCLI_MODBUS_RTU, pty.path, 115200);
    ZMCLI_ModbusTransport owner, lent;
    ASSERT_EQ(zmcli_modbus_transport_open(&owner, &e), 0);
    owner.bytes_sent = 10;
    ASSERT_EQ(zmcli_modbus_transport_borrow(&lent, &owner), 0);
    EXPECT_EQ(lent.bytes_sent, 0u);
    const uint8_t frame[] = {9, 9, 9, 9};
    ASSERT_EQ(zmcli_modbus_transport_write(frame, 4, 1000, &lent), 4);
    zmcli_modbus_transport_close(&lent);
    EXPECT_EQ(owner.bytes_sent, 14u);
    EXPECT_GE(owner.last_activity_us, lent.last_activity_us);
    // The owner's line is still open.
    EXPECT_EQ(zmcli_modbus_transport_write(frame, 4, 1000, &owner), 4);
    // 8 bytes means both the borrower's frame and the owner's frame reached the master.
    EXPECT_EQ(pty.drain().size(), 8u);
    zmcli_modbus_transport_close(&owner);
}

// Runs inside its own user, network and mount namespace (started by the
// test below) where /etc/hosts gives "dualhost" as ::1 and then 127.0.0.1.
TEST(Transport, DualAddressChild) {
    // Only the parent test sets this variable, so in a plain run this test is skipped.
    if (!std::getenv("ZM_MODBUS_DUAL_HOST_CHILD")) GTEST_SKIP() << "runs only inside its namespace";
    // A listener on only one of the two addresses is reached whichever
    // address refuses first.
    for (const char* only : {"127.0.0.1", "::1"}) {
        // Port 0 lets the kernel pick a free port, which local_port then reports.
        int lfd = zm::platform::tcp_listen(only, 0);
        ASSERT_GE(lfd, 0) << only;
        uint16_t port = zm::platform::local_port(lfd);
        ZMCLI_ModbusEndpoint e = tcp_endpoint("dualhost", port);
        ZMCLI_ModbusTransport t;
        // Only one of the two resolved addresses has a listener. The open must succeed in both
        // orders, so after a refusal the transport has to try the next address.
        EXPECT_EQ(zmcli_modbus_transport_open(&t, &e), 0) << only << ": " << zmcli_modbus_transport_last_error(&t);
        // The accept proves the connection reached this listener and not some other socket.
        int afd = zm::platform::accept_with_timeout(lfd, 1000);
        EXPECT_GE(afd, 0) << only;
        zm::platform::close_fd(afd);
        zmcli_modbus_transport_close(&t);
        zm::platform::close_fd(lfd);
    }
}

// unshare -r maps the caller to root in a new user namespace, -n gives a network namespace with
// only a loopback device, and -m a private mount namespace. The script brings lo up, bind-mounts
// the temporary hosts file over /etc/hosts and execs this binary filtered to the child test. "sh"
// becomes $0, so the hosts path is $1 and the binary is $2.
TEST(Transport, TcpTriesEveryAddressOfAHost) {
    TempDir dir;
    std::string hosts = dir.file("hosts");
    write_text(hosts, "::1 dualhost\n127.0.0.1 dualhost\n");
    std::string out = dir.file("child.out");
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    zm::platform::SpawnOptions opt;
    opt.stdout_fd = out_fd;
    opt.env_overrides = {"ZM_MODBUS_DUAL_HOST_CHILD=1"};
    pid_t pid = zm::platform::spawn_process(
        "/usr/bin/unshare",
        {"unshare", "-rnm", "--", "/bin/sh", "-c",
         "ip link set lo up && mount --bind \"$1\" /etc/hosts && exec \"$2\" --gtest_filter=Transport.DualAddressChild",
         "sh", hosts, zm::platform::self_exe_path()},
        opt);
    ::close(out_fd);
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_EQ(zm::platform::wait_process(pid, 60000, &code), 1);
    std::string text = read_text(out);
    // If the child failed without printing the gtest banner, unshare or the script failed before
    // any test ran. That is read as missing namespace support and skipped. A failure after the
    // banner counts as a real failure.
    if (code != 0 && text.find("[==========]") == std::string::npos)
        GTEST_SKIP() << "no user/mount namespace here: " << text;
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
    // A child that never saw the variable would skip and still pass, so "SKIPPED" must not appear.
    EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

TEST(Transport, TcpTransfersAndFailures) {
    {
        int lfd = zm::platform::tcp_listen("127.0.0.1", 0);
        ASSERT_GE(lfd, 0);
        uint16_t port = zm::platform::local_port(lfd);
        ZMCLI_ModbusEndpoint e = tcp_endpoint("127.0.0.1", port);
        ZMCLI_ModbusTransport t;
        ASSERT_EQ(zmcli_modbus_transport_open(&t, &e), 0) << zmcli_modbus_transport_last_error(&t);
        EXPECT_EQ(std::string(zmcli_modbus_transport_endpoint(&t)), "127.0.0.1:" + std::to_string(port));
        int afd = zm::platform::accept_with_timeout(lfd, 1000);
        ASSERT_GE(afd, 0);
        const uint8_t ping[] = {1, 2, 3};
        EXPECT_EQ(zmcli_modbus_transport_write(ping, 3, 1000, &t), 3);
        char got[3];
        EXPECT_EQ(zm::platform::recv_with_timeout(afd, got, 3, 1000), 3);
        uint8_t buf[4];
        // Nothing has been sent yet, so the read returns 0 when its 50 ms deadline passes.
        EXPECT_EQ(zmcli_modbus_transport_read(buf, 4, 50, &t), 0);
        ASSERT_TRUE(zm::platform::send_all(afd, "xy", 2));
        EXPECT_EQ(zmcli_modbus_transport_read(buf, 4, 100, &t), 2); // partial at the deadline
        zm::platform::close_fd(afd);                                // peer gone: an I/O error, not a short read
        // Once the peer has closed, a read must return -1 instead of 0.
        EXPECT_EQ(zmcli_modbus_transport_read(buf, 4, 1000, &t), -1);
        // The counters hold only bytes that actually moved: the 3 sent and the 2 received.
        EXPECT_EQ(t.bytes_sent, 3u);
        EXPECT_EQ(t.bytes_received, 2u);
        zmcli_modbus_transport_close(&t);
        zm::platform::close_fd(lfd);
    }

    ZMCLI_ModbusEndpoint e = tcp_endpoint("", 502);
    ZMCLI_ModbusTransport t;
    EXPECT_EQ(zmcli_modbus_transport_open(&t, &e), -1);
    EXPECT_STREQ(zmcli_modbus_transport_last_error(&t), "TCP host is required");
    e = tcp_endpoint("no-such-host.invalid", 502);
    EXPECT_EQ(zmcli_modbus_transport_open(&t, &e), -1);
    EXPECT_STREQ(zmcli_modbus_transport_last_error(&t), "resolve TCP host failed");
    // Listening and then closing yields a port with nothing behind it, so the connect is refused.
    // The message must then include host:port and the system text.
    int lfd = zm::platform::tcp_listen("127.0.0.1", 0);
    uint16_t closed_port = zm::platform::local_port(lfd);
    zm::platform::close_fd(lfd);
    e = tcp_endpoint("127.0.0.1", closed_port);
    EXPECT_EQ(zmcli_modbus_transport_open(&t, &e), -1);
    EXPECT_EQ(std::string(zmcli_modbus_transport_last_error(&t)),
              "connect TCP endpoint 127.0.0.1:" + std::to_string(closed_port) + " failed: Connection refused");
}

// The first part of a key names the physical line and the second names its settings. A symlink
// gives the key of its target, and parity case is normalised. The same line with another baud
// keeps the first part and changes the second.
TEST(Transport, EndpointIdentity) {
    Pty pty;
    TempDir dir;
    std::string by_id = dir.file("usb-adapter-if00");
    ASSERT_EQ(symlink(pty.path.c_str(), by_id.c_str()), 0);
    auto key_of = [](const ZMCLI_ModbusEndpoint& e) {
        char key[600], settings[600];
        EXPECT_EQ(zmcli_modbus_endpoint_key(&e, key, sizeof key, settings, sizeof settings), 0);
        return std::make_pair(std::string(key), std::string(settings));
    };
    auto a = key_of(serial_endpoint(ZMCLI_MODBUS_RTU, pty.path, 9600, 8, 'e', 1));
    auto b = key_of(serial_endpoint(ZMCLI_MODBUS_RTU, by_id, 9600, 8, 'E', 1));
    EXPECT_EQ(a, b); // a link and its tty are one line with one setting
    EXPECT_EQ(a.first, "serial|" + pty.path);
    EXPECT_EQ(a.second, "rtu|" + pty.path + "|9600|8|E|1");
    auto c = key_of(serial_endpoint(ZMCLI_MODBUS_RTU, by_id, 19200, 8, 'E', 1));
    EXPECT_EQ(c.first, a.first);
    EXPECT_NE(c.second, a.second); // same line, other settings: a conflict

    // Device paths keep their case; host names do not.
    auto upper = key_of(serial_endpoint(ZMCLI_MODBUS_RTU, "/dev/ttyUSB0", 9600));
    auto lower = key_of(serial_endpoint(ZMCLI_MODBUS_RTU, "/dev/ttyusb0", 9600));
    EXPECT_NE(upper.first, lower.first);
    auto h1 = key_of(tcp_endpoint("PLC.Example", 502));
    // 0x1F6 is 502, so both endpoints name the same port.
    auto h2 = key_of(tcp_endpoint("plc.example", 0x1F6));
    EXPECT_EQ(h1, h2);
    // The host name is lower-cased in the key.
    EXPECT_EQ(h1.first, "tcp|plc.example|502");

    ZMCLI_ModbusEndpoint none = tcp_endpoint("", 502);
    // With 8-byte buffers, an empty host and a key too long to fit both return -1 instead of a
    // truncated key.
    char key[8], settings[8];
    EXPECT_EQ(zmcli_modbus_endpoint_key(&none, key, sizeof key, settings, sizeof settings), -1);
    ZMCLI_ModbusEndpoint longer = tcp_endpoint("a-rather-long-host-name", 502);
    EXPECT_EQ(zmcli_modbus_endpoint_key(&longer, key, sizeof key, settings, sizeof settings), -1); // does not fit
}

} // namespace
