#pragma once
// Datagram sockets for the relay, STUN and NAT traversal. A receive waits for the next
// datagram until its deadline passes ("i/o timeout"), its context ends, or the socket is
// closed from another thread; it never waits by polling in a loop.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::platform {

// Matched with Error::is: the receive deadline passed. Its text is "i/o timeout".
const Error& errUdpTimeout();
// Matched with Error::is: the socket was closed (before or during the call).
const Error& errUdpClosed();

struct UdpReceived {
  size_t bytes = 0;          // placed at the start of the buffer
  std::string from;          // the sender, "ip:port" ("[v6]:port" for IPv6)
  bool truncated = false;    // the datagram was larger than the buffer: its rest is gone
  size_t datagramBytes = 0;  // the datagram's whole size (more than `bytes` when truncated)
};

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // Sends one datagram to "ip:port". Delivery is not promised (it is UDP).
  virtual Status sendTo(std::string_view address, std::string_view bytes) = 0;
  // The next datagram. With none waiting, fails with errUdpTimeout once `deadline` (on the
  // network's clock) has passed; fails with the context's error when `ctx` ends, and with
  // errUdpClosed when the socket is closed. One receiver at a time; sends may run beside it.
  virtual Result<UdpReceived> receiveFrom(const Context& ctx, std::span<char> buffer,
                                          std::optional<TimePoint> deadline = std::nullopt) = 0;
  // A datagram already waiting, or none; never waits (to gather a burst for one write).
  virtual Result<std::optional<UdpReceived>> receiveNow(std::span<char> buffer) = 0;
  virtual int localPort() const = 0;
  // From any thread: ends a blocked receive, and every later call fails with errUdpClosed.
  virtual void close() = 0;
};

class UdpNetwork {
 public:
  virtual ~UdpNetwork() = default;
  // A socket bound to `host` ("" or "0.0.0.0": every IPv4 address; "::" every IPv6 one)
  // and `port` (0: any free port).
  virtual Result<std::unique_ptr<UdpSocket>> bind(const std::string& host, int port) = 0;
};

// "ip:port" or "[ip6]:port" taken apart; the port must be 1-65535, written in digits.
struct UdpAddress {
  std::string host;  // without brackets
  int port = 0;
};
Result<UdpAddress> parseUdpAddress(std::string_view address);
// The other way: brackets around a host that holds ':'.
std::string formatUdpAddress(std::string_view host, int port);

}  // namespace cv::platform
