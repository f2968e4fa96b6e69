#pragma once
// NAT traversal for a running mesh: the public address by STUN (at start, and each sync
// round while no exit gateway carries the traffic), the LAN address, and the router mapping
// of the WireGuard port.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nat/nat_mapper.hpp"
#include "service/mesh/endpoint_resolve.hpp"
#include "service/mesh/mesh_parts.hpp"

namespace cv::mesh {

struct RouterNatDeps {
  // One binding exchange with the STUN server: "ip:port" as it saw this device.
  std::function<Result<std::string>(const Context&)> stun;
  std::function<std::string()> lanIp;  // "" when there is none
  // True while the exit client sends this device's traffic through a gateway peer: STUN
  // would then see the gateway's address.
  std::function<bool()> exitActive;
  std::unique_ptr<nat::NatMapper> mapper;
};

class RouterNatTraversal final : public NatTraversal {
 public:
  explicit RouterNatTraversal(RouterNatDeps deps) : deps_(std::move(deps)) {}
  std::optional<std::string> discoverEndpoint(const Context& ctx, int listenPort) override;
  std::optional<std::string> refreshEndpoint(const Context& ctx, int listenPort,
                                             const std::string& currentPublicIp) override;
  void startMapper(int listenPort) override { deps_.mapper->start(listenPort); }
  void stopMapper() override { deps_.mapper->stop(); }
  std::optional<std::string> mappedEndpoint() override;
  std::optional<std::string> lanAddress() override;

 private:
  RouterNatDeps deps_;
};

// A name's first IPv4 address through `resolve` (STUN runs over IPv4 only).
std::function<Result<std::string>(const Context&, const std::string&)> firstIpv4Lookup(HostResolver resolve);

// The program's NAT traversal on the seams' datagram network and route table.
std::unique_ptr<NatTraversal> makeRouterNatTraversal(const MeshPartSeams& seams, const NatSeams& nat);

}  // namespace cv::mesh
