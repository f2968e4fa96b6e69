#pragma once
// The network-configuration seam for the mesh adapter: its address, the stale adapters of
// earlier runs, the interface table, routes through the mesh interface (peers' advertised
// subnets) and the host routes of LAN peers. Values reaching it are already checked: IPv4
// addresses, parsed prefixes (a prefix always goes out in its network form), interface
// names of our own.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"

namespace cv::platform {

struct InterfaceInfo {
  std::string name;
  int index = 0;
  bool up = false;
  std::vector<std::string> ipv4;  // addresses as text
  bool loopback = false;
  bool pointToPoint = false;
  // The prefix length of each address in `ipv4`, in the same order (empty when unknown).
  std::vector<int> ipv4PrefixBits{};
};

// An add that found the route already there is no failure: the route is in place.
enum class RouteAdd { Added, AlreadyExists };

class AdapterConfig {
 public:
  virtual ~AdapterConfig() = default;
  // Adds `ip` with `prefixBits` to the interface. The error carries the tool's output.
  virtual Status addAddress(const Context& ctx, const std::string& iface, Ipv4 ip, int prefixBits) = 0;
  // Removes the address; a missing one is not an error worth reporting.
  virtual void deleteAddress(const Context& ctx, const std::string& iface, Ipv4 ip, int prefixBits) = 0;
  // Lets mesh peers ping `ip` on the interface (delete, then add the rule); best effort.
  virtual void allowEchoRequests(const Context& ctx, const std::string& iface, Ipv4 ip) = 0;
  // Removes adapters left by earlier runs whose names start with `namePrefix`. The result
  // is the count as the tool printed it ("0" or "" when none).
  virtual Result<std::string> sweepStaleAdapters(const Context& ctx, const std::string& namePrefix) = 0;
  // Routes `prefix` into interface `iface`. Any other failure carries the tool's output.
  virtual Result<RouteAdd> addRoute(const Context& ctx, const std::string& iface, const Cidr& prefix) = 0;
  // Removes that route; a missing one is an error the caller may ignore.
  virtual Status deleteRoute(const Context& ctx, const std::string& iface, const Cidr& prefix) = 0;
  // The IPv4 routes through `iface` (a host route as /32, the default route as /0), in
  // the system's order; empty when the interface has none or does not exist.
  virtual Result<std::vector<Cidr>> routes(const Context& ctx, const std::string& iface) = 0;
  // Pins `ip` (a LAN peer's endpoint) on-link to the physical interface `via`, so its
  // packets never enter the mesh or an exit gateway's split routes.
  virtual Result<RouteAdd> addHostRoute(const Context& ctx, Ipv4 ip, const InterfaceInfo& via) = 0;
  // Removes the host route to `ip` that pins it to a physical interface; best effort.
  virtual void deleteHostRoute(const Context& ctx, Ipv4 ip) = 0;
  // Every interface in the system's order.
  virtual std::vector<InterfaceInfo> interfaces() = 0;
};

}  // namespace cv::platform
