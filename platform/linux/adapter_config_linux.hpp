#pragma once
// The mesh adapter's network configuration on Linux: iproute2 by argument list for changes,
// getifaddrs for the interface table.
#include <string>

#include "platform/adapter_config.hpp"
#include "platform/process.hpp"

namespace cv::platform {

// The destinations in `ip -4 -o route show` output: "default" is 0.0.0.0/0, a bare address
// a /32; lines that do not start with a destination are skipped. At most kMaxRouteLines
// lines are read.
inline constexpr size_t kMaxRouteLines = 65536;
std::vector<Cidr> parseRouteDestinations(std::string_view output);

// The routing protocol number of the LAN peers' host routes: a removal names it, so a
// route to the same address that someone else added is never taken. Not the exit routes'
// number, whose bypass route may go to the same address.
inline constexpr int kLanRouteProtocol = 204;

class LinuxAdapterConfig final : public AdapterConfig {
 public:
  explicit LinuxAdapterConfig(ProcessRunner& runner, std::string ipProgram = "ip")
      : runner_(runner), ip_(std::move(ipProgram)) {}

  Status addAddress(const Context& ctx, const std::string& iface, Ipv4 ip, int prefixBits) override;
  void deleteAddress(const Context& ctx, const std::string& iface, Ipv4 ip, int prefixBits) override;
  // Linux has no counterpart to the Windows inbound ICMP rule: the kernel answers echo
  // requests on every address unless a firewall drops them, and this service installs no
  // rule that would. There is nothing to open, so this does nothing.
  void allowEchoRequests(const Context& ctx, const std::string& iface, Ipv4 ip) override;
  // Deletes the TUN interfaces whose names start with `namePrefix`; a wireguard-go left
  // holding one exits when its interface goes. Gives the count as text.
  Result<std::string> sweepStaleAdapters(const Context& ctx, const std::string& namePrefix) override;
  // `ip -4 route add <network> dev <iface>`; "File exists" is RouteAdd::AlreadyExists. Never
  // `replace`: a route of another interface to the same prefix is not taken over.
  Result<RouteAdd> addRoute(const Context& ctx, const std::string& iface, const Cidr& prefix) override;
  Status deleteRoute(const Context& ctx, const std::string& iface, const Cidr& prefix) override;
  // `ip -4 -o route show dev <iface>`, the destination of each line.
  Result<std::vector<Cidr>> routes(const Context& ctx, const std::string& iface) override;
  // `ip -4 route add <ip>/32 dev <via.name> scope link`.
  Result<RouteAdd> addHostRoute(const Context& ctx, Ipv4 ip, const InterfaceInfo& via) override;
  void deleteHostRoute(const Context& ctx, Ipv4 ip) override;
  std::vector<InterfaceInfo> interfaces() override;

 private:
  Result<std::string> runIp(const Context& ctx, std::vector<std::string> args);
  Result<RouteAdd> addRouteArgs(const Context& ctx, std::vector<std::string> args);
  ProcessRunner& runner_;
  std::string ip_;
};

}  // namespace cv::platform
