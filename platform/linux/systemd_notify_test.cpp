/*
 * Checks the notification against a real Unix socket in a temporary directory, and the parent
 * check with plain values.
 */
#include "platform/linux/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "testing/temp_dir.hpp"
#include "testing/unix_socket.hpp"

namespace cv::platform {

using testing::TempDir;
namespace {

TEST(SystemdNotify, SendsTheStateAsOneDatagram) {
  TempDir dir;
  std::string path = dir / "notify";
  int fd = testing::bindUnixSocket(path, SOCK_DGRAM);
  ASSERT_GE(fd, 0);

  // The socket is bound first, so the datagram waits in its queue and no second thread is needed.
  ASSERT_TRUE(systemdNotify(path, "READY=1\nSTATUS=running"));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // A failed recv gives -1, which is clamped to 0 so the comparison fails instead of building a
  // huge string.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "READY=1\nSTATUS=running");

  // Nothing is bound to this path, so sending must report an error.
  EXPECT_FALSE(systemdNotify(dir / "nobody-listens", "READY=1"));
}

TEST(SystemdNotify, StartedBySystemdNeedsTheSocketAndPid1AsParent) {
  EXPECT_TRUE(startedBySystemd("/run/systemd/notify", 1));
  EXPECT_FALSE(startedBySystemd("/run/systemd/notify", 4242));  // inherited by a shell's child
  EXPECT_FALSE(startedBySystemd("", 1));
}

}  // namespace
}  // namespace cv::platform
