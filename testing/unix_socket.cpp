/*
 * Makes a close-on-exec Unix socket and binds it to a file system path; the caller owns the
 * returned descriptor, and a stream socket still needs listen().
 */
#include "testing/unix_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace cv::testing {

int bindUnixSocket(const std::string& path, int type) {
  sockaddr_un addr{};
  // An equal length is refused too, so that the zeroed `addr` keeps a NUL after the path.
  if (path.size() >= sizeof addr.sun_path) return -1;
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace cv::testing
