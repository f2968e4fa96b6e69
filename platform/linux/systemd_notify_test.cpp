#include "platform/linux/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/fake/temp_dir.hpp"

namespace cv::platform {
namespace {

TEST(SystemdNotify, SendsTheStateAsOneDatagram) {
  TempDir dir;
  std::string path = dir / "notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ASSERT_TRUE(systemdNotify(path, "READY=1\nSTATUS=running"));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "READY=1\nSTATUS=running");

  EXPECT_FALSE(systemdNotify(dir / "nobody-listens", "READY=1"));
}

TEST(SystemdNotify, StartedBySystemdNeedsTheSocketAndPid1AsParent) {
  EXPECT_TRUE(startedBySystemd("/run/systemd/notify", 1));
  EXPECT_FALSE(startedBySystemd("/run/systemd/notify", 4242));  // inherited by a shell's child
  EXPECT_FALSE(startedBySystemd("", 1));
}

}  // namespace
}  // namespace cv::platform
