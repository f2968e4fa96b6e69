#pragma once
// Internal to net/: one non-blocking call on a connection the event loop opened to an
// upstream, plain (its socket) or TLS (a Conn over the socket), with one answer shape.
#include <string>
#include <string_view>

#include "net/conn.hpp"
#include "platform/socket_io.hpp"

namespace cv::net {

// What one call on an upstream connection came to.
struct UpIo {
  size_t bytes = 0;
  bool wouldBlock = false;
  bool end = false;   // the upstream's clean end (reads only)
  std::string error;  // non-empty: the connection failed

  static UpIo moved(size_t n) { return UpIo{n, false, false, {}}; }
  static UpIo blocked() { return UpIo{0, true, false, {}}; }
  static UpIo ended() { return UpIo{0, false, true, {}}; }
  static UpIo failed(std::string why) { return UpIo{0, false, false, std::move(why)}; }
};

// A non-blocking socket for an address literal, not connected yet, and the address.
struct UpstreamSocket {
  int fd = -1;
  platform::SocketAddress address;
};

inline Result<UpstreamSocket> openUpstreamSocket(const std::string& ip, int port) {
  auto addrs = platform::lookupHost(ip, port);
  if (!addrs || addrs->empty()) return fail(addrs ? std::string("no address") : addrs.error().message());
  auto fd = platform::socketOpenFor(addrs->front());
  if (!fd) return fail(fd.error());
  return UpstreamSocket{*fd, addrs->front()};
}

inline UpIo sendUp(int fd, Conn* tls, std::string_view data) {
  if (tls) {
    auto n = tls->writeNow(data);
    if (!n) return UpIo::failed(n.error().message());
    return *n ? UpIo::moved(*n) : UpIo::blocked();
  }
  for (;;) {
    auto r = platform::socketSend(fd, data);
    if (r.bytes > 0) return UpIo::moved(r.bytes);
    if (r.interrupted()) continue;
    if (r.wouldBlock()) return UpIo::blocked();
    return UpIo::failed("write: " + platform::socketErrorText(r.error));
  }
}

inline UpIo receiveUp(int fd, Conn* tls, char* buf, size_t cap) {
  if (tls) {
    auto n = tls->readNow(buf, cap);
    if (!n) return UpIo::failed(n.error().message());
    if (!*n) return UpIo::blocked();
    return **n ? UpIo::moved(**n) : UpIo::ended();
  }
  for (;;) {
    auto r = platform::socketReceive(fd, buf, cap);
    if (r.bytes > 0) return UpIo::moved(r.bytes);
    if (r.interrupted()) continue;
    if (r.wouldBlock()) return UpIo::blocked();
    if (r.error != 0) return UpIo::failed("read: " + platform::socketErrorText(r.error));
    return UpIo::ended();
  }
}

}  // namespace cv::net
