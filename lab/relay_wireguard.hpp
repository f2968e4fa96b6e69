#pragma once
// The relay's WireGuard peer: a device of its own with its own key, listening on the
// relay port and also reached on the alternate port (the kernel redirects that port to
// the device's, so WireGuard sees each device's real address either way), with an address
// in the mesh range and forwarding on, so it routes the whole range between its peers.
// Each registered device is a peer whose allowed IPs are its mesh /32 and the subnets it
// advertises; each such subnet is routed into the relay's device, so a device's traffic to
// another device's LAN crosses the relay like its mesh traffic does.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "platform/adapter_config.hpp"
#include "platform/packet_forwarding.hpp"
#include "platform/wireguard.hpp"

namespace cv::lab {

inline constexpr int kRelayWireGuardPort = 51820;
inline constexpr int kRelayAlternatePort = 443;

struct RelayWireGuardOptions {
  std::string interfaceName = "cvrelay";
  int listenPort = kRelayWireGuardPort;
  int alternatePort = kRelayAlternatePort;  // 0: none
  // The relay's own mesh address; its prefix routes the mesh range into the device.
  std::string address = "100.64.0.1/10";
  std::string redirectName = "cvlab_relay";  // the alternate port's rule set
  int mtu = 1420;
  std::string privateKey;  // 32 raw bytes; empty: a fresh one
};

struct RelayPlatform {
  platform::WireGuardFactory& wireGuard;
  platform::AdapterConfig& adapter;
  platform::PacketForwarding& forwarding;
};

class RelayWireGuard {
 public:
  static Result<std::unique_ptr<RelayWireGuard>> start(const Context& ctx, RelayPlatform platform,
                                                       RelayWireGuardOptions opts);
  ~RelayWireGuard() { stop(); }

  const std::string& publicKeyBase64() const { return publicKey_; }
  int listenPort() const { return opts_.listenPort; }

  // The device with this key (Base64, 32 bytes) is reached at `meshIp` and `subnets`
  // through the relay; its earlier allowed IPs are replaced. Subnets that are not IPv4
  // prefixes, or are the default route, are left out.
  Status addPeer(const Context& ctx, const std::string& wgPubKey, Ipv4 meshIp,
                 const std::vector<std::string>& subnets = {});
  Status removePeer(const Context& ctx, const std::string& wgPubKey);
  // Removes the redirect and ends the device; safe to call more than once.
  void stop();

 private:
  RelayWireGuard(RelayPlatform platform, RelayWireGuardOptions opts) : platform_(platform), opts_(std::move(opts)) {}
  Status setUp(const Context& ctx);
  Status apply(const Context& ctx, const std::string& text);
  // Routes every subnet some peer holds into the device and removes the routes of subnets
  // none holds any more.
  void routeSubnets(const Context& ctx, const std::string& wgPubKey, std::vector<Cidr> subnets);

  RelayPlatform platform_;
  const RelayWireGuardOptions opts_;
  std::string publicKey_;
  std::mutex mu_;  // guards device_
  std::unique_ptr<platform::WireGuardDevice> device_;
  std::mutex routesMu_;  // guards subnetsByKey_ and routed_
  std::map<std::string, std::vector<Cidr>> subnetsByKey_;
  std::set<std::string> routed_;  // subnets routed into the device, as text
};

// A WireGuard key from Base64 as the configuration text writes it: 64 lower-case hex
// digits. Fails unless the text is exactly 32 bytes in Base64.
Result<std::string> wireGuardKeyHex(const std::string& base64Key);

}  // namespace cv::lab
