#pragma once
// Calls on non-blocking stream sockets for the HTTP layer's connection type: moving bytes,
// waiting for readiness with a time limit, ending, and opening outgoing TCP connections.
// Every call returns what happened as a value; none raises a signal.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace cv::platform {

// What one non-blocking send or receive did.
struct SocketIo {
  size_t bytes = 0;
  int error = 0;  // 0: done (a receive of 0 bytes is the peer's end); otherwise the system's code
  bool wouldBlock() const;
  bool interrupted() const;  // by a signal: try again
};

enum class SocketWait { kRead, kWrite };

SocketIo socketReceive(int fd, char* buf, size_t cap);
SocketIo socketSend(int fd, std::string_view data);
// Waits until the socket is ready for `what` (or has ended or failed): true; false once
// `limit` passed (none: no limit) or a signal came. Fails only when the wait itself fails.
Result<bool> socketWait(int fd, SocketWait what, std::optional<Duration> limit);
// True when a read would not block (bytes, the peer's end, an error).
bool socketReadableNow(int fd);
// Ends both directions (a blocked wait returns), or only the sending one.
void socketShutdown(int fd, bool sendingOnly = false);
// The close sends a TCP reset instead of an orderly end.
void socketResetOnClose(int fd);
void socketClose(int fd);
std::string socketErrorText(int error);
// TLS libraries write to sockets themselves, where a peer that went away would raise
// SIGPIPE and end the process: it is ignored once, unless the program has a handler of its own.
void ignoreBrokenPipeSignal();

// An address to connect to, as the system's lookup gave it.
struct SocketAddress {
  std::array<unsigned char, 128> bytes{};
  unsigned len = 0;
};

bool isIpLiteral(const std::string& host);
// The addresses of host:port; a literal is taken as it is, without a lookup. Fails with
// the resolver's reason alone ("Name or service not known").
Result<std::vector<SocketAddress>> lookupHost(const std::string& host, int port);
// The address alone, without brackets or port: "192.0.2.7", "2001:db8::1".
std::string socketAddressHost(const SocketAddress& address);
// A new non-blocking, close-on-exec TCP socket for `to`, with Nagle's delay off.
Result<int> socketOpenFor(const SocketAddress& to);
// Starts connecting: true when connected at once, false while in progress (wait for
// writing, then ask socketConnectResult). Fails with the system's reason.
Result<bool> socketConnect(int fd, const SocketAddress& to);
Status socketConnectResult(int fd);
// "ip:port" ("[v6]:port") of the connected peer, or "" when unknown.
std::string socketPeerAddress(int fd);

}  // namespace cv::platform
