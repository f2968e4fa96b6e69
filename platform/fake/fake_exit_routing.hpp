#pragma once
// ExitRouting for tests: a route table of this product's routes, a scripted default gateway
// and interface table, failures by destination, and one line per call.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/exit_routing.hpp"

namespace cv::platform {

class FakeExitRouting final : public ExitRouting {
 public:
  Status addBypassRoute(const Context& ctx, Ipv4 host, const PhysicalGateway& via, int metric) override;
  void deleteBypassRoute(const Context& ctx, Ipv4 host) override;
  Status addSplitDefault(const Context& ctx, const Cidr& half, Ipv4 gatewayMeshIp, const InterfaceRef& mesh,
                         int metric) override;
  void deleteSplitDefault(const Context& ctx, const Cidr& half, const InterfaceRef& mesh) override;
  Result<PhysicalGateway> physicalDefaultGateway(const Context& ctx) override;
  Result<InterfaceRef> interfaceWithAddress(const Context& ctx, Ipv4 address) override;
  void removeStaleRoutes(const Context& ctx, const std::string& meshInterfaceName) override;

  // Test controls.
  // Adds to `destination` ("203.0.113.7/32", "0.0.0.0/1") fail with `error` until cleared.
  void failAdd(std::string destination, std::string error);
  void clearFailures();
  void setDefaultGateway(Result<PhysicalGateway> gateway);
  // `address` is held by `iface`; an empty name takes it away.
  void setInterface(Ipv4 address, InterfaceRef iface);
  // The routes through `interfaceName` go, as they do when a TUN link is deleted.
  void dropRoutesOn(const std::string& interfaceName);

  // The routes in place, by destination: "203.0.113.7/32 via 192.168.1.1 metric 1",
  // "0.0.0.0/1 via 100.64.0.3 dev CorVane(5) metric 1".
  std::vector<std::string> routes();
  // One line per call: "add <route as above>", "del 203.0.113.7/32", "del 0.0.0.0/1 dev
  // CorVane", "default gateway", "interface of 100.64.0.2", "stale CorVane".
  std::vector<std::string> calls();

 private:
  Status add(const std::string& destination, std::string route, const std::string& interfaceName);
  std::mutex mu_;  // guards everything below
  struct Route {
    std::string text;
    std::string interfaceName;  // "" for a host route via the physical gateway
  };
  std::map<std::string, Route> routes_;  // by destination
  std::map<std::string, std::string> failures_;
  Result<PhysicalGateway> gateway_ = PhysicalGateway{*Ipv4::parse("192.168.1.1"), "eth0"};
  std::map<std::string, InterfaceRef> interfaces_;  // by address
  std::vector<std::string> calls_;
};

}  // namespace cv::platform
