/*
 * Converts between "ip:port" text and its parts, and holds the two errors a caller matches to tell
 * a passed deadline from a closed socket.
 */
#include "platform/udp_socket.hpp"

#include <charconv>

namespace cv::platform {

const Error& errUdpTimeout() {
  static const Error e = Error::sentinel("i/o timeout");
  return e;
}

const Error& errUdpClosed() {
  static const Error e = Error::sentinel("use of closed socket");
  return e;
}

Result<UdpAddress> parseUdpAddress(std::string_view address) {
  auto bad = [&] { return fail("address " + std::string(address) + ": want ip:port"); };
  // The last colon splits, so "[fd00::1]:41641" gives "[fd00::1]" and "41641". Whether the host is
  // a real IP address is not checked here.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return bad();  // IPv6 needs brackets
  if (host.empty() || port.empty() || port.size() > 5) return bad();
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no leading plus and stops at the first non-digit, so "5x" ends early; "-5"
  // parses but falls below 1.
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return bad();
  return UdpAddress{std::string(host), value};
}

std::string formatUdpAddress(std::string_view host, int port) {
  std::string text = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return text + ":" + std::to_string(port);
}

}  // namespace cv::platform
