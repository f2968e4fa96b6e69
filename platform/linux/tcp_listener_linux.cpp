/*
 * Opens a TCP listening socket and hands out accepted connections as non-blocking descriptors.
 * listen() resolves the host, binds, and builds the object only once the socket is listening and
 * its port is known. Closing has two stages: close() sets closed_ and shuts the socket down, which
 * ends a blocked accept(), and the destructor releases the descriptor. The object must therefore
 * outlive an accept() still running on another thread.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "platform/linux/socket_address_text.hpp"
#include "platform/tcp_listener.hpp"

namespace cv::platform {
Result<std::unique_ptr<TcpListener>> TcpListener::listen(const std::string& host, int port) {
  // Used only in messages: host `::1` with port 80 reads `[::1]:80`.
  std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (port < 0 || port > 65535) return fail("listen tcp " + where + ": invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // An empty host means IPv4 only. When a name has several addresses, just the first is used.
  int rc = ::getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || !found) return fail("listen tcp " + where + ": lookup " + host + ": " + gai_strerror(rc));
  sockaddr_storage addr{};
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  socklen_t addrLen = found->ai_addrlen;
  ::freeaddrinfo(found);

  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("listen tcp " + where + ": socket: " + errnoText(errno));
  auto failStep = [&](const char* step) -> Result<std::unique_ptr<TcpListener>> {
    // close() may overwrite errno, so the step's error is saved first.
    int err = errno;
    ::close(fd);
    return fail("listen tcp " + where + ": " + step + ": " + errnoText(err));
  };
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) return failStep("bind");
  if (::listen(fd, SOMAXCONN) != 0) return failStep("listen");
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Port 0 lets the kernel choose, so the real port is read back.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return failStep("getsockname");
  int actual = local.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                                          : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, actual));
}

TcpListener::~TcpListener() { ::close(fd_); }

Result<AcceptedSocket> TcpListener::accept() {
  for (;;) {
    if (closed_) return fail("accept: use of closed network connection");
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a peer that gave up before being accepted, says nothing about the listener,
      // so it keeps waiting.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The shutdown in close() surfaces here as an accept error; closed_ tells it from a real
      // failure.
      if (closed_) return fail("accept: use of closed network connection");
      return fail("accept: " + errnoText(errno));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return AcceptedSocket{fd, socketAddressText(reinterpret_cast<sockaddr*>(&peer))};
  }
}

bool TcpListener::closed() const { return closed_; }

void TcpListener::close() {
  // The flag is set before the shutdown so that the woken accept() finds it. A second call does
  // nothing.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept; the descriptor closes with the object
}

}  // namespace cv::platform
