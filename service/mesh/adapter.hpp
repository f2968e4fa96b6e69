#pragma once
// The mesh adapter: the TUN interface with its WireGuard device, its address, and the checks
// and rebuild the sync loop's watchdog uses.
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "platform/adapter_config.hpp"
#include "platform/wireguard.hpp"
#include "service/mesh/device_handle.hpp"

namespace cv::mesh {

// Matched with Error::is.
const Error& errCreateTun();      // "wintun: CreateTUN failed"
const Error& errUapiConfigure();  // "wireguard UAPI configure failed"
const Error& errDeviceUp();       // "wireguard device.Up() failed"
const Error& errAssignIp();       // "assign mesh IP to interface failed"

struct AdapterSettings {
  std::string interfaceName = "CorVane";
  int mtu = 1420;
  int prefixBits = 24;  // the mesh IP's mask, 255.255.255.0
  std::string staleNamePrefix = "CorVa";
  int createAttempts = 3;
  Duration createRetryDelay = std::chrono::seconds(1);
};

struct StallInfo {
  bool stalled = false;
  Duration age{};
};

class MeshAdapter {
 public:
  MeshAdapter(platform::WireGuardFactory& wireguard, platform::AdapterConfig& net, Clock& clock,
              std::string privateKey, AdapterSettings settings = {});
  ~MeshAdapter();

  // Removes adapters of earlier runs; never fails the caller.
  void sweepStaleAdapters(const Context& ctx);
  // Creates interface and device (closing a leftover one first), configures the key, brings
  // it up and learns the listen port.
  Status setupInterface(const Context& ctx);
  // Puts `meshIp` on the interface and checks that it is visible there.
  Status assignIp(const Context& ctx, Ipv4 meshIp);
  // True when the interface exists, is up and carries `ip`.
  bool interfaceHasAddress(Ipv4 ip);
  // True when the device answers a get with a non-empty text.
  bool deviceResponsive(const Context& ctx);
  // Stalled when the newest handshake, or the device's start when later, is older than
  // `threshold`. Without peers or a readable configuration it is never stalled.
  StallInfo handshakeStallInfo(const Context& ctx, Duration threshold);
  // Deletes the address and the given host routes, closes the device and sets everything up
  // again with the same mesh IP.
  Status rebuild(const Context& ctx, Ipv4 meshIp, const std::vector<Ipv4>& lanRoutes);
  void close();

  bool hasDevice() const { return device_->hasDevice(); }
  // The handle stays the same across rebuilds; it has no device while none is up.
  const std::shared_ptr<DeviceHandle>& device() const { return device_; }
  int listenPort() const { return listenPort_; }
  const AdapterSettings& settings() const { return settings_; }

 private:
  platform::WireGuardFactory& wireguard_;
  platform::AdapterConfig& net_;
  Clock& clock_;
  std::string privateKey_;
  AdapterSettings settings_;
  std::shared_ptr<DeviceHandle> device_;
  TimePoint devUpAt_{};
  int listenPort_ = 0;
};

}  // namespace cv::mesh
