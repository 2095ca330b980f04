/*
 * Tests for the private lock file, pipes, peer ports, process identity and the kernel lookup of a
 * loopback TCP client's user. Each socket test makes a loopback listener on a system-chosen port,
 * connects and accepts, and compares ports or user ids across the ends before closing all three
 * descriptors. The lock test checks exclusive holding, release on close and refusal of symlinks.
 */
#include "platform/process.h"
#include "platform/rundir.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

TEST(PrivateLock, HeldUntilClosedAndRefusesSymlinks) {
    // The process id in the name keeps concurrent test runs from sharing one lock file, and any
    // stale copy is removed first.
    std::string path = ::testing::TempDir() + "zm_lock_test_" + std::to_string(getpid()) + ".lock";
    std::remove(path.c_str());
    int a = zm::platform::lock_private_file(path);
    ASSERT_GE(a, 0);
    errno = 0;
    // While the first descriptor is open, a second lock on the same path fails with EWOULDBLOCK,
    // even from the same process.
    EXPECT_EQ(zm::platform::lock_private_file(path), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // Closing the descriptor releases the lock, so the next attempt succeeds.
    zm::platform::close_fd(a);
    int b = zm::platform::lock_private_file(path);
    EXPECT_GE(b, 0);
    zm::platform::close_fd(b);

    std::string link = path + ".link";
    std::remove(link.c_str());
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    // A symlink to the lock file is refused with ELOOP rather than followed.
    EXPECT_EQ(zm::platform::lock_private_file(link), -1);
    EXPECT_EQ(errno, ELOOP);
    std::remove(link.c_str());
    std::remove(path.c_str());
}

TEST(Pipe, CarriesBytesAndReportsEnd) {
    int r = -1, w = -1;
    ASSERT_TRUE(zm::platform::create_pipe(&r, &w));
    EXPECT_EQ(zm::platform::fd_write(w, "R", 1), 1);
    zm::platform::close_fd(w);
    char c = 0;
    EXPECT_EQ(zm::platform::wait_readable(r, 1000), 1);
    EXPECT_EQ(zm::platform::fd_read(r, &c, 1), 1);
    EXPECT_EQ(c, 'R');
    // The writer is closed, so after the one byte the next read returns 0 for end of stream.
    EXPECT_EQ(zm::platform::fd_read(r, &c, 1), 0);
    zm::platform::close_fd(r);
}

TEST(Socket, PeerPortIsTheOtherEnd) {
    int l = zm::platform::tcp_listen("127.0.0.1", 0);
    ASSERT_GE(l, 0);
    int c = zm::platform::tcp_connect("127.0.0.1", zm::platform::local_port(l), 1000);
    ASSERT_GE(c, 0);
    int s = zm::platform::accept_with_timeout(l, 1000);
    ASSERT_GE(s, 0);
    // The accepted socket's peer is the client's local port, and the client's peer is the
    // listener's port.
    EXPECT_EQ(zm::platform::peer_port(s), zm::platform::local_port(c));
    EXPECT_EQ(zm::platform::peer_port(c), zm::platform::local_port(l));
    EXPECT_EQ(zm::platform::peer_port(l), 0);  // a listener has no peer
    for (int fd : {s, c, l})
        zm::platform::close_fd(fd);
}

TEST(Process, ExePathOfSelfMatches) {
    // Looking up this process's executable by id agrees with self_exe_path.
    EXPECT_EQ(zm::platform::process_exe_path(zm::platform::current_process_id()), zm::platform::self_exe_path());
    EXPECT_EQ(zm::platform::current_user_id(), static_cast<unsigned>(::getuid()));
}

} // namespace

namespace {

TEST(Socket, LoopbackClientUidComesFromTheKernel) {
    int l = zm::platform::tcp_listen("127.0.0.1", 0);
    ASSERT_GE(l, 0);
    uint16_t server = zm::platform::local_port(l);
    int c = zm::platform::tcp_connect("127.0.0.1", server, 1000);
    ASSERT_GE(c, 0);
    int s = zm::platform::accept_with_timeout(l, 1000);
    ASSERT_GE(s, 0);
    uint16_t client = zm::platform::peer_port(s);
    // For the connection from the client port to the server port, the kernel reports this test's
    // uid.
    EXPECT_EQ(zm::platform::loopback_tcp_client_uid(client, server), static_cast<long>(::getuid()));
    // No connection matches the server port plus one, so the lookup returns -1.
    EXPECT_EQ(zm::platform::loopback_tcp_client_uid(client, static_cast<uint16_t>(server + 1)), -1);
    for (int fd : {s, c, l})
        zm::platform::close_fd(fd);
}

} // namespace
