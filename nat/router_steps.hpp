#pragma once
// The protocol steps of RouterPortMapper bound to a datagram network and an HTTP client.
#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "nat/port_mapper.hpp"
#include "nat/ssdp.hpp"
#include "net/client.hpp"
#include "platform/udp_socket.hpp"

namespace cv::nat {

inline constexpr Duration kUpnpHttpTimeout = std::chrono::seconds(5);

// A client for router HTTP: the 5 s time-out, no redirects (a redirect could leave the
// answering host), no kept connections.
std::shared_ptr<net::Client> makeUpnpHttpClient(Duration timeout = kUpnpHttpTimeout);

struct RouterNetwork {
  std::shared_ptr<platform::UdpNetwork> udp;
  Clock& clock;  // the datagram network's clock
  std::shared_ptr<net::Client> http;
  std::function<std::string()> defaultGateway;
  std::function<std::string()> lanIp;
  int natpmpPort = kNatPmpPort;
  std::string ssdpGroup = kSsdpGroup;
};

RouterSteps routerSteps(RouterNetwork network);

}  // namespace cv::nat
