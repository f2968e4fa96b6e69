#pragma once
// The relay's UDP echo: whether UDP gets out at all, and the endpoint texts the relay path
// moves between ports.
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "platform/udp_socket.hpp"

namespace cv::mesh {

struct EchoProbeSettings {
  int port = 51822;  // the relay's echo port
  Duration deadline = std::chrono::seconds(5);
  size_t bytes = 16;
};

// Sends `bytes` random bytes to the relay's echo port and waits until the deadline (on the
// network's `clock`) for them: true only when exactly those bytes come back. Datagrams
// from other senders are not the answer and are skipped. Any error, an address that is
// not an IP literal included, gives false.
bool probeEphemeralUdp(const Context& ctx, platform::UdpNetwork& net, Clock& clock, const std::string& relayIp,
                       const EchoProbeSettings& settings = {});

// The host of "host:port" or "[v6]:port" without brackets; none when the text does not
// split into a non-empty host and a port.
std::optional<std::string> endpointHost(std::string_view endpoint);
// The endpoint's host with `port` (brackets around a host with ':'); "" when it does not split.
std::string rewriteEndpointPort(std::string_view endpoint, int port);

}  // namespace cv::mesh
