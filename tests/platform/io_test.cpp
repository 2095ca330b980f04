/*
 * Tests for the socket, dynamic-library, trace and regular-file helpers. Socket tests make a
 * loopback listener on port 0, read the chosen port with local_port, then connect and accept with
 * timeouts. They check data, timeouts, end of stream, resets and readiness waits, with failures
 * returned as -1 and errno set. The library test loads the plugin named by ZM_TEST_PLUGIN, the
 * trace test switches output through ZMAPI_TRACE and trace_reconfigure, and the file test checks
 * that open_regular_file names each kind of non-regular path.
 */
#include "platform/dynlib.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/trace.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace zm::platform;

TEST(Socket, SendToClosedPeerIsAnErrorNotASignal) {
    // No SIGPIPE handler installed here on purpose: MSG_NOSIGNAL must be enough.
    int lfd = tcp_listen("127.0.0.1", 0);
    ASSERT_GE(lfd, 0);
    uint16_t port = local_port(lfd);
    ASSERT_NE(port, 0);
    int cfd = tcp_connect("127.0.0.1", port, 1000);
    ASSERT_GE(cfd, 0);
    int afd = accept_with_timeout(lfd, 1000);
    ASSERT_GE(afd, 0);
    // Closing the accepted end leaves the client writing into a connection whose peer is gone.
    close_fd(afd);

    std::string chunk(64 * 1024, 'x');
    bool failed = false;
    // Up to 100 chunks of 64 KiB (6.4 MB in all), so the first writes may fill buffers before the
    // peer's reset makes send_all fail; the loop stops at the first failure.
    for (int i = 0; i < 100 && !failed; ++i) failed = !send_all(cfd, chunk.data(), chunk.size());
    EXPECT_TRUE(failed);
    // errno is read right after the failed send_all, before close_fd can change it.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    close_fd(cfd);
    close_fd(lfd);
}

TEST(Socket, RoundTripAndTimeouts) {
    int lfd = tcp_listen("127.0.0.1", 0);
    ASSERT_GE(lfd, 0);
    uint16_t port = local_port(lfd);
    // No client has connected yet, so the 20 ms accept expires and reports ETIMEDOUT through
    // errno.
    EXPECT_EQ(accept_with_timeout(lfd, 20), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    int cfd = tcp_connect("127.0.0.1", port, 1000);
    int afd = accept_with_timeout(lfd, 1000);
    ASSERT_GE(afd, 0);
    char buf[16];
    // The socket is connected but nothing was sent, so the receive times out with -1; 0 is
    // reserved for end of stream.
    EXPECT_EQ(recv_with_timeout(afd, buf, sizeof buf, 20), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_TRUE(send_all(cfd, "hello", 5));
    EXPECT_EQ(recv_with_timeout(afd, buf, sizeof buf, 1000), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    close_fd(cfd);
    // After the client closes, a read returns 0 rather than -1.
    EXPECT_EQ(recv_with_timeout(afd, buf, sizeof buf, 1000), 0);  // orderly end of stream
    close_fd(afd);

    // The port is free again: a second listener can bind it right away.
    close_fd(lfd);
    int again = tcp_listen("127.0.0.1", port);
    EXPECT_GE(again, 0);
    close_fd(again);
}

TEST(Socket, GracefulCloseDeliversTheReplyDespiteUnreadInput) {
    // The server answers without reading the request (a refusal). A plain
    // close() with the request unread resets the connection; the graceful
    // close must let the client read the whole reply and then end of stream.
    for (bool graceful : {false, true}) {
        int lfd = tcp_listen("127.0.0.1", 0);
        ASSERT_GE(lfd, 0);
        int cfd = tcp_connect("127.0.0.1", local_port(lfd), 1000);
        ASSERT_GE(cfd, 0);
        int afd = accept_with_timeout(lfd, 1000);
        ASSERT_GE(afd, 0);
        std::string request(1000, 'q');
        ASSERT_TRUE(send_all(cfd, request.data(), request.size()));
        // wait_readable returns 1 once data is pending; the server then replies without reading
        // those 1000 bytes.
        ASSERT_EQ(wait_readable(afd, 1000), 1);  // the request has arrived, unread
        ASSERT_TRUE(send_all(afd, "refused\n", 8));
        // close_gracefully gets a 200 ms limit; the test checks only what the client then reads.
        if (graceful) close_gracefully(afd, 200);
        else close_fd(afd);

        std::string got;
        char buf[64];
        long n;
        // errno is cleared so that the ECONNRESET check in the plain-close case sees a value set
        // by the receive loop.
        errno = 0;
        while ((n = recv_with_timeout(cfd, buf, sizeof buf, 1000)) > 0) got.append(buf, static_cast<size_t>(n));
        if (graceful) {
            EXPECT_EQ(got, "refused\n");
            EXPECT_EQ(n, 0);  // orderly end, not a reset
        } else {
            EXPECT_EQ(n, -1);  // shows why the graceful form exists
            EXPECT_EQ(errno, ECONNRESET);
        }
        close_fd(cfd);
        close_fd(lfd);
    }
}

TEST(Socket, ConnectToClosedPortFailsQuickly) {
    int lfd = tcp_listen("127.0.0.1", 0);
    uint16_t port = local_port(lfd);
    close_fd(lfd);
    // Nothing listens on the port now, so the connect is refused with ECONNREFUSED instead of
    // running out its 1000 ms.
    EXPECT_EQ(tcp_connect("127.0.0.1", port, 1000), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(Socket, UdpBindsAndReportsItsPort) {
    int fd = udp_bind("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    EXPECT_NE(local_port(fd), 0);
    close_fd(fd);
}

TEST(DynamicLibrary, LoadsOnlyExplicitPaths) {
    DynamicLibrary lib;
    // A bare name would search the system: refused before the loader runs.
    EXPECT_FALSE(lib.open("libc.so.6"));
    // For a bare library name, the error text mentions "path".
    EXPECT_NE(lib.error().find("path"), std::string::npos);

    EXPECT_FALSE(lib.open("/nonexistent/plugin.so"));
    EXPECT_NE(lib.error().find("/nonexistent/plugin.so"), std::string::npos);  // dlerror() text

    ASSERT_TRUE(lib.open(ZM_TEST_PLUGIN)) << lib.error();
    // symbol returns an untyped pointer; it is cast to int(void), which must match
    // zm_test_plugin_answer.
    auto fn = reinterpret_cast<int (*)()>(lib.symbol("zm_test_plugin_answer"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    // A missing symbol gives nullptr and leaves an error text that names the symbol.
    EXPECT_EQ(lib.symbol("missing_symbol"), nullptr);
    EXPECT_NE(lib.error().find("missing_symbol"), std::string::npos);
}

TEST(Trace, OffByDefaultAndWritesWholeLinesToAFile) {
    // Each change to ZMAPI_TRACE in this test is followed by trace_reconfigure, which picks up the
    // new setting.
    unsetenv("ZMAPI_TRACE");
    trace_reconfigure();
    EXPECT_FALSE(trace_enabled());
    trace_write("dropped", 7);  // no sink: nothing happens

    char tmpl[] = "/tmp/zm-trace-XXXXXX";
    // mkstemp creates a file with a unique name; its descriptor is closed at once because only the
    // path goes to the tracer.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("ZMAPI_TRACE", tmpl, 1);
    trace_reconfigure();
    EXPECT_TRUE(trace_enabled());
    // "first" has no newline, yet the expected file text has one after it, while "second\n"
    // appears with a single newline.
    trace_write("first", 5);
    trace_write("second\n", 7);
    unsetenv("ZMAPI_TRACE");
    // Tracing is turned off again before the file is read, and the expected text assumes both
    // writes are in the file by then.
    trace_reconfigure();
    std::ifstream in(tmpl);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "first\nsecond\n");
    unlink(tmpl);
}

TEST(Socket, UnixSocketRoundTripAndWaitAny) {
    char dir[] = "/tmp/zmunixXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s";
    int lfd = unix_listen(path);
    ASSERT_GE(lfd, 0);
    // A stale socket file is replaced, not an error.
    int lfd2 = unix_listen(path);
    ASSERT_GE(lfd2, 0);
    // The first listener is closed after the second took over the path, so the connection is
    // accepted on lfd2.
    close_fd(lfd);
    int cfd = unix_connect(path);
    ASSERT_GE(cfd, 0);
    int afd = accept_with_timeout(lfd2, 1000);
    ASSERT_GE(afd, 0);

    // The -1 entry is skipped: the ready count counts only real descriptors, and ready[0] stays
    // false.
    int fds[3] = {-1, afd, cfd};
    bool ready[3];
    // Nothing has been sent yet, so a 20 ms wait returns 0 ready descriptors.
    EXPECT_EQ(wait_any_readable(fds, 3, 20, ready), 0);
    ASSERT_TRUE(send_all(cfd, "hello", 5));
    EXPECT_EQ(wait_any_readable(fds, 3, 1000, ready), 1);
    EXPECT_FALSE(ready[0]);
    EXPECT_TRUE(ready[1]);
    EXPECT_FALSE(ready[2]);
    char buf[5];
    // recv_all reports success as a bool once all five bytes are in buf.
    ASSERT_TRUE(recv_all(afd, buf, 5));
    EXPECT_EQ(std::string(buf, 5), "hello");
    close_fd(cfd);
    // With the client closed, asking for one more byte fails, so recv_all returns false at end of
    // stream.
    EXPECT_FALSE(recv_all(afd, buf, 1));   // end of stream
    // A 200-character socket path gives a negative result.
    EXPECT_LT(unix_connect(std::string(200, 'x')), 0);
    close_fd(afd);
    close_fd(lfd2);
    ::unlink(path.c_str());
    ::rmdir(dir);
}

TEST(Socket, NonBlockingReceiveWritableWaitAndResolution) {
    int lfd = tcp_listen("127.0.0.1", 0);
    ASSERT_GE(lfd, 0);
    uint16_t port = local_port(lfd);
    int cfd = tcp_connect("127.0.0.1", port, 1000);
    ASSERT_GE(cfd, 0);
    int afd = accept_with_timeout(lfd, 1000);
    ASSERT_GE(afd, 0);

    char buf[8];
    errno = 0;
    // recv_some never waits: with nothing pending it returns -1 with EAGAIN or EWOULDBLOCK, so the
    // connected socket is non-blocking.
    EXPECT_EQ(recv_some(cfd, buf, sizeof buf), -1);  // nothing pending: no wait
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    // A fresh connection has room in its send buffer, so the writable wait returns 1 at once.
    EXPECT_EQ(wait_writable(cfd, 1000), 1);
    ASSERT_TRUE(send_all(afd, "abc", 3));
    ASSERT_EQ(wait_readable(cfd, 1000), 1);
    EXPECT_EQ(recv_some(cfd, buf, sizeof buf), 3);
    close_fd(afd);
    ASSERT_EQ(wait_readable(cfd, 1000), 1);
    // After the peer closes, readability is reported and recv_some returns 0, which sets end of
    // stream apart from the -1 no-data case.
    EXPECT_EQ(recv_some(cfd, buf, sizeof buf), 0);  // end of stream

    EXPECT_TRUE(tcp_resolves("127.0.0.1", 502));
    // Names under .invalid are reserved never to resolve, so this failure does not depend on the
    // network.
    EXPECT_FALSE(tcp_resolves("no-such-host.invalid", 502));
    close_fd(cfd);
    close_fd(lfd);
}

// Every kind of path an input option may name: only a regular file opens,
// every other kind is named (looked at before anything is opened, so a
// socket is a socket and not "No such device or address").
TEST(RegularFile, EveryKindIsNamed) {
    char tmpl[] = "/tmp/zmfileXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir(tmpl);
    const std::string regular = dir / "r.bin", fifo = dir / "f.bin", sock = dir / "s.bin", sub = dir / "d";
    std::ofstream(regular) << "12345";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int lfd = unix_listen(sock);
    ASSERT_GE(lfd, 0);
    std::filesystem::create_directory(sub);
    std::string block;
    // Looks for any block device under /dev and skips entries it may not read; on a system with
    // none, that case is simply left out.
    for (const auto& e : std::filesystem::directory_iterator("/dev", std::filesystem::directory_options::skip_permission_denied)) {
        std::error_code ec;
        if (e.is_block_file(ec)) {
            block = e.path();
            break;
        }
    }
    struct Case {
        std::string path;
        const char* kind;
        int err;
    };
    // Each case gives the kind text and errno expected: EINVAL with a named kind for an existing
    // non-regular path, ENOENT with a null kind for a missing one.
    std::vector<Case> cases = {{fifo, "a FIFO", EINVAL},
                               {sock, "a socket", EINVAL},
                               {sub, "a directory", EINVAL},
                               {"/dev/null", "a character device", EINVAL},
                               {dir / "missing", nullptr, ENOENT}};
    if (!block.empty()) cases.push_back({block, "a block device", EINVAL});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const char* kind = "unset";
        // size and kind start with sentinel values, so the checks show that open_regular_file
        // writes kind even when it fails.
        uint64_t size = 99;
        errno = 0;
        EXPECT_EQ(open_regular_file(c.path.c_str(), &size, &kind), -1);
        EXPECT_EQ(errno, c.err);
        if (c.kind == nullptr) {
            EXPECT_EQ(kind, nullptr);
            // A missing file gets the message without a parenthesised reason, while the EACCES
            // call below gets one appended.
            EXPECT_EQ(regular_file_error(c.path.c_str(), kind, errno),
                      "Cannot open file: " + c.path);
        } else {
            ASSERT_NE(kind, nullptr);
            EXPECT_STREQ(kind, c.kind);
            EXPECT_EQ(regular_file_error(c.path.c_str(), kind, errno),
                      "Not a regular file: " + c.path + " (" + c.kind + ")");
        }
    }
    EXPECT_EQ(regular_file_error("/x", nullptr, EACCES), "Cannot open file: /x (Permission denied)");
    uint64_t size = 0;
    const char* kind = "unset";
    // On success kind is set to nullptr and size gets the byte count, 5 for "12345".
    const int fd = open_regular_file(regular.c_str(), &size, &kind);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(kind, nullptr);
    close_fd(fd);
    close_fd(lfd);
    std::filesystem::remove_all(dir);
}
