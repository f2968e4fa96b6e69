#pragma once
// Forwarding on Linux: the interface's forwarding switch under /proc/sys (per interface, so
// the machine as a whole does not start routing), and the port redirect as an nft table
// of its own with a NAT "redirect" in prerouting (datagrams from other hosts) and output
// (datagrams from this host), so deleting the table removes exactly what was added.
#include <string>

#include "platform/packet_forwarding.hpp"
#include "platform/process.hpp"

namespace cv::platform {

// The nft rule set for a redirect; the name is checked (letters, digits, '_', 1-32).
Result<std::string> udpRedirectRuleset(const std::string& name, int fromPort, int toPort);

class LinuxPacketForwarding final : public PacketForwarding {
 public:
  explicit LinuxPacketForwarding(ProcessRunner& runner, std::string nftProgram = "nft",
                                 std::string procSysNet = "/proc/sys/net")
      : runner_(runner), nft_(std::move(nftProgram)), procSysNet_(std::move(procSysNet)) {}

  Status enableForwarding(const Context& ctx, const std::string& iface) override;
  Status disableForwarding(const Context& ctx, const std::string& iface) override;
  Status redirectUdpPort(const Context& ctx, const std::string& name, int fromPort, int toPort) override;
  void removeUdpRedirect(const Context& ctx, const std::string& name) override;

 private:
  Status writeForwarding(const std::string& iface, bool on);

  ProcessRunner& runner_;
  std::string nft_;
  std::string procSysNet_;
};

}  // namespace cv::platform
