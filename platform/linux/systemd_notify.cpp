/*
 * Sends a service's state to systemd over a Unix datagram socket opened for that one message, and
 * tells whether systemd is the direct parent.
 */
#include "platform/linux/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"

namespace cv::platform {

Status systemdNotify(std::string_view socketPath, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path)
    return fail("notify socket path is empty or too long");
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  // A leading zero byte marks an abstract name.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // Every counted byte belongs to an abstract name, so the length leaves out the zero padding:
  // "@abc" gives 2 + 4 = 6.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("notify socket: " + errnoText(errno));
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  // Saved because close() may change errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return fail("notify " + std::string(socketPath) + ": " + errnoText(err));
  return ok();
}

bool startedBySystemd(std::string_view notifySocket, int parentPid) {
  return !notifySocket.empty() && parentPid == 1;
}

}  // namespace cv::platform
