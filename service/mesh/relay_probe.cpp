/*
 * Splits and rebuilds "host:port" texts, and finds out whether UDP reaches the relay by sending
 * one random datagram to its echo port. The probe picks the address family from the text, sends
 * from a fresh socket and lets the first datagram from the target decide the result.
 */
#include "service/mesh/relay_probe.hpp"

#include "base/ip.hpp"
#include "base/log.hpp"
#include "net/crypto.hpp"

namespace cv::mesh {

std::optional<std::string> endpointHost(std::string_view endpoint) {
  // The last colon separates the port, so "[2001:db8::1]:443" gives 2001:db8::1. A bare
  // "2001:db8::1" leaves "2001:db8:" as host, which is refused for its colon without brackets.
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == endpoint.size()) return std::nullopt;
  std::string_view host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::string rewriteEndpointPort(std::string_view endpoint, int port) {
  auto host = endpointHost(endpoint);
  if (!host) return {};
  return platform::formatUdpAddress(*host, port);
}

namespace {

bool isIpv6Literal(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  // Dots are allowed for forms such as ::ffff:192.0.2.1.
  for (char c : host)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  return true;
}

}  // namespace

bool probeEphemeralUdp(const Context& ctx, platform::UdpNetwork& net, Clock& clock, const std::string& relayIp,
                       const EchoProbeSettings& settings) {
  bool v6 = isIpv6Literal(relayIp);
  if (!v6 && !Ipv4::parse(relayIp)) return false;
  auto sock = net.bind(v6 ? "::" : "0.0.0.0", 0);
  if (!sock) {
    CV_LOG("[relay-port] echo probe: {}", sock.error());
    return false;
  }
  const std::string target = platform::formatUdpAddress(relayIp, settings.port);
  const std::string sent = net::randomBytes(settings.bytes);
  // There is no resend, so a lost datagram also ends in false at the deadline.
  if (!(*sock)->sendTo(target, sent)) return false;
  // Fixed once before the loop, so skipped datagrams do not lengthen the wait.
  const TimePoint deadline = clock.now() + settings.deadline;
  // One byte more than was sent, so that a longer answer is seen as longer.
  std::string buf(settings.bytes + 1, '\0');
  for (;;) {
    auto got = (*sock)->receiveFrom(ctx, buf, deadline);
    if (!got) return false;
    if (got->from != target) continue;
    // With 16 bytes sent the buffer holds 17, so a 17-byte answer fails the size test even if its
    // first 16 match.
    bool same = !got->truncated && got->bytes == sent.size() && buf.compare(0, got->bytes, sent) == 0;
    if (!same) CV_LOG("[relay-port] echo probe: {} answered {} byte(s) that differ from the {} sent", target, got->datagramBytes, sent.size());
    return same;
  }
}

}  // namespace cv::mesh
