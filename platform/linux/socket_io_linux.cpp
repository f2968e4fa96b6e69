/*
 * Wraps the Linux TCP calls so that a failure comes back as a value rather than through errno. To
 * connect, take an address from lookupHost, open a socket with socketOpenFor and call
 * socketConnect. When that returns false, wait for write with socketWait and read the outcome with
 * socketConnectResult. Descriptors are plain ints that the caller owns until socketClose.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/linux/socket_address_text.hpp"
#include "platform/socket_io.hpp"

namespace cv::platform {
// The caller must pass an AF_INET or AF_INET6 address, because whatever is not AF_INET is read as
// sockaddr_in6. The brackets keep the port's colon apart from those of an IPv6 address, as in
// "[::1]:80".
std::string socketAddressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

bool SocketIo::wouldBlock() const { return error == EAGAIN || error == EWOULDBLOCK; }
bool SocketIo::interrupted() const { return error == EINTR; }

SocketIo socketReceive(int fd, char* buf, size_t cap) {
  ssize_t n = ::recv(fd, buf, cap, 0);
  // errno is copied at once, before a later call can change it. A count of 0 with error 0 is how
  // the end of the stream shows for a non-empty buffer.
  if (n < 0) return {0, errno};
  return {static_cast<size_t>(n), 0};
}

SocketIo socketSend(int fd, std::string_view data) {
  ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return {0, errno};
  // Zero bytes taken from non-empty data becomes an error, so a caller that loops until everything
  // is sent cannot spin without progress.
  if (n == 0 && !data.empty()) return {0, EPIPE};
  return {static_cast<size_t>(n), 0};
}

// False means the limit passed or a signal interrupted the wait, so a caller with a deadline must
// work out the remaining time itself. No limit leaves tsp null, which waits indefinitely.
Result<bool> socketWait(int fd, SocketWait what, std::optional<Duration> limit) {
  pollfd p{fd, static_cast<short>(what == SocketWait::kRead ? POLLIN : POLLOUT), 0};
  timespec ts{};
  timespec* tsp = nullptr;
  if (limit) {
    // A limit already in the past is clamped to 0 and becomes a plain check. 1.5 s gives
    // 1500000000 ns, split into tv_sec 1 and tv_nsec 500000000.
    auto ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(*limit).count());
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    tsp = &ts;
  }
  int n = ::ppoll(&p, 1, tsp, nullptr);
  if (n < 0 && errno == EINTR) return false;
  if (n < 0) return fail("poll: " + socketErrorText(errno));
  return n > 0;
}

bool socketReadableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  // End of stream and socket errors also count as readable, since poll reports them as events; the
  // timeout of 0 makes it return at once.
  return ::poll(&p, 1, 0) != 0;
}

void socketShutdown(int fd, bool sendingOnly) { ::shutdown(fd, sendingOnly ? SHUT_WR : SHUT_RDWR); }

void socketResetOnClose(int fd) {
  // Lingering switched on with a time of 0 makes close() drop unsent data and reset the TCP
  // connection instead of ending it in order.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void socketClose(int fd) { ::close(fd); }

std::string socketErrorText(int error) { return std::strerror(error); }

void ignoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // Only the default action is replaced, so a handler installed elsewhere in the process stays
    // in place.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

bool isIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

Result<std::vector<SocketAddress>> lookupHost(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A literal address is parsed without a name lookup. It also goes without AI_ADDRCONFIG, which
  // limits results to address families configured on this machine.
  hints.ai_flags = AI_NUMERICSERV | (isIpLiteral(host) ? AI_NUMERICHOST : AI_ADDRCONFIG);
  std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return fail(gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(SocketAddress::bytes)) continue;
    SocketAddress x;
    std::memcpy(x.bytes.data(), a->ai_addr, a->ai_addrlen);
    x.len = a->ai_addrlen;
    out.push_back(x);
  }
  ::freeaddrinfo(list);
  return out;
}

std::string socketAddressHost(const SocketAddress& address) {
  auto* sa = reinterpret_cast<const sockaddr*>(address.bytes.data());
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, host, sizeof host);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, host, sizeof host);
  return host;
}

Result<int> socketOpenFor(const SocketAddress& to) {
  auto* sa = reinterpret_cast<const sockaddr*>(to.bytes.data());
  // Non-blocking mode is what lets socketConnect return before the handshake is done.
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + socketErrorText(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Result<bool> socketConnect(int fd, const SocketAddress& to) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(to.bytes.data()), to.len) == 0) return true;
  // After EINTR the kernel carries on connecting in the background, so it is handled like
  // EINPROGRESS and must not be retried as a new connect.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return fail(socketErrorText(errno));
}

Status socketConnectResult(int fd) {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  // Reading SO_ERROR also clears it, so the outcome of a connect can be fetched only once.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return fail(socketErrorText(errno));
  if (soErr != 0) return fail(socketErrorText(soErr));
  return ok();
}

std::string socketPeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
  return socketAddressText(reinterpret_cast<sockaddr*>(&peer));
}

}  // namespace cv::platform
