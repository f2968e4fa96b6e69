#pragma once
// A recording AdapterConfig with an interface table the test controls. Adding an address
// to an interface of the table puts it there; a scripted failure refuses the next add.
// Routes through an interface live in a table and vanish with the interface, as routes do
// when a TUN link is deleted.
#include <map>
#include <mutex>
#include <optional>

#include "platform/adapter_config.hpp"

namespace cv::platform {

class FakeAdapterConfig final : public AdapterConfig {
 public:
  Status addAddress(const Context& ctx, const std::string& iface, Ipv4 ip, int prefixBits) override;
  void deleteAddress(const Context& ctx, const std::string& iface, Ipv4 ip, int prefixBits) override;
  void allowEchoRequests(const Context& ctx, const std::string& iface, Ipv4 ip) override;
  Result<std::string> sweepStaleAdapters(const Context& ctx, const std::string& namePrefix) override;
  Result<RouteAdd> addRoute(const Context& ctx, const std::string& iface, const Cidr& prefix) override;
  Status deleteRoute(const Context& ctx, const std::string& iface, const Cidr& prefix) override;
  Result<std::vector<Cidr>> routes(const Context& ctx, const std::string& iface) override;
  Result<RouteAdd> addHostRoute(const Context& ctx, Ipv4 ip, const InterfaceInfo& via) override;
  void deleteHostRoute(const Context& ctx, Ipv4 ip) override;
  std::vector<InterfaceInfo> interfaces() override;

  // Test controls.
  void setInterfaces(std::vector<InterfaceInfo> table);
  // Adds or replaces one interface by name.
  void putInterface(InterfaceInfo info);
  void removeInterface(const std::string& name);
  // Follows a fake WireGuard device: a new interface has no address; a closed one vanishes.
  void followDevice(const std::string& name, bool exists, bool up);
  void failNextAdd(std::string output);
  // When set, a successful add does not show up in the table (a tool that lies).
  void hideAddedAddresses(bool hide);
  void setSweepResult(Result<std::string> r);
  // The next route add (either kind) fails with this output.
  void failNextRouteAdd(std::string output);
  // Host routes in place: "192.168.1.5 eth0".
  std::vector<std::string> hostRoutes();

  // One line per call, e.g. "add CorVane 100.64.0.2/24", "del CorVane 100.64.0.2/24",
  // "echo CorVane 100.64.0.2", "sweep CorVa", "delroute 192.168.1.5",
  // "route add CorVane 10.1.0.0/16", "route del CorVane 10.1.0.0/16", "routes CorVane",
  // "hostroute add 192.168.1.5 eth0".
  std::vector<std::string> calls();

 private:
  std::mutex mu_;  // guards the table, the scripted answers and calls_
  std::vector<InterfaceInfo> table_;
  std::optional<std::string> failAdd_;
  bool hide_ = false;
  Result<std::string> sweep_ = std::string("0");
  std::optional<std::string> failRouteAdd_;
  std::map<std::string, std::vector<Cidr>> routes_;  // by interface name
  std::map<std::string, std::string> hostRoutes_;    // address → interface
  std::vector<std::string> calls_;
};

}  // namespace cv::platform
