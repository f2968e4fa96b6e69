#pragma once
// The routes that send this device's internet traffic through a gateway peer of the mesh:
// host routes that keep chosen addresses (the relay, the control server, the gateway's own
// endpoint) on the physical default gateway, and the two halves of the default route,
// 0.0.0.0/1 and 128.0.0.0/1, through the gateway's mesh address on the mesh interface. The
// halves are more specific than the physical default route, so they win without replacing
// it. Removals take only routes this product added: never another VPN's routes of the same
// shape.
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "platform/default_route.hpp"

namespace cv::platform {

// The gateway this device reaches the internet through, outside the mesh.
struct PhysicalGateway {
  Ipv4 address;
  std::string interfaceName;  // where the listing names it (Linux); empty otherwise
  bool operator==(const PhysicalGateway&) const = default;
};

// Gateways starting "100.64." are the mesh's own and are skipped, and so are gateways that
// are not IPv4 addresses; of the rest the lowest metric wins, the first on equal metrics.
// None left: "no non-mesh default route found".
Result<PhysicalGateway> choosePhysicalGateway(const std::vector<DefaultRoute>& routes);

// An interface by name (Linux routes name it) and index (Windows routes name that).
struct InterfaceRef {
  std::string name;
  int index = 0;
  bool operator==(const InterfaceRef&) const = default;
};

// The two halves of the IPv4 address space.
Cidr lowerSplitDefault();  // 0.0.0.0/1
Cidr upperSplitDefault();  // 128.0.0.0/1

class ExitRouting {
 public:
  virtual ~ExitRouting() = default;
  // A host route to `host` through the physical gateway with `metric`. One that is already
  // there counts as added. Errors carry the tool's output.
  virtual Status addBypassRoute(const Context& ctx, Ipv4 host, const PhysicalGateway& via, int metric) = 0;
  // Removes a host route this product added; best effort.
  virtual void deleteBypassRoute(const Context& ctx, Ipv4 host) = 0;
  // `half` (one of the split defaults) through `gatewayMeshIp` on the mesh interface, with
  // `metric`. One that is already there counts as added.
  virtual Status addSplitDefault(const Context& ctx, const Cidr& half, Ipv4 gatewayMeshIp, const InterfaceRef& mesh,
                                 int metric) = 0;
  // Removes that half from the mesh interface; best effort.
  virtual void deleteSplitDefault(const Context& ctx, const Cidr& half, const InterfaceRef& mesh) = 0;
  // The physical default gateway (choosePhysicalGateway over the system's default routes).
  virtual Result<PhysicalGateway> physicalDefaultGateway(const Context& ctx) = 0;
  // The interface that holds `address`: "no interface with address <address>" when none does.
  virtual Result<InterfaceRef> interfaceWithAddress(const Context& ctx, Ipv4 address) = 0;
  // At start: removes the split defaults (and, where the system can tell them, the host
  // routes) an earlier run of the service left behind; best effort.
  virtual void removeStaleRoutes(const Context& ctx, const std::string& meshInterfaceName) = 0;
};

}  // namespace cv::platform
