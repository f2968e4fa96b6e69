#pragma once
// The network-configuration seam for the mesh adapter: its address, the stale adapters of
// earlier runs, the interface table and the host routes of LAN peers. Values reaching it
// are already checked (IPv4 addresses, interface names of our own).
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
};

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
  // Removes the host route to `ip` that pins it to a physical interface; best effort.
  virtual void deleteHostRoute(const Context& ctx, Ipv4 ip) = 0;
  // Every interface in the system's order.
  virtual std::vector<InterfaceInfo> interfaces() = 0;
};

}  // namespace cv::platform
