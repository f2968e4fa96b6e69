#pragma once
// The exit client: sends this device's internet traffic through a gateway peer of the mesh.
// Enabling gives the gateway peer 0.0.0.0/0 as an allowed IP, keeps the addresses the mesh
// itself needs on the physical default gateway (bypass host routes) and adds the two split
// default routes into the mesh interface. A watchdog turns it all off again when the gateway
// never completes a handshake or traffic stops getting out; a rebuilt mesh device gets the
// peer text and the split routes again (they went with the old interface). One per process:
// it outlives the meshes it serves.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/task.hpp"
#include "platform/exit_routing.hpp"
#include "service/mesh/device_handle.hpp"
#include "service/mesh/endpoint_resolve.hpp"
#include "service/mesh/exit_bypass.hpp"
#include "service/mesh/exit_client_api.hpp"
#include "service/mesh/exit_peer_prefixes.hpp"
#include "service/mesh/exit_probe.hpp"
#include "service/mesh/registration_values.hpp"
#include "service/mesh/stun_host.hpp"

namespace cv::mesh {

struct ExitClientSettings {
  int keepaliveSec = 25;
  int routeMetric = 1;
  Duration watchdogInterval = std::chrono::seconds(10);
  // Off when the gateway has no handshake this long after the start (or a device rebuild).
  Duration handshakeLimit = std::chrono::seconds(60);
  // Off when no probe got through for this long.
  Duration connectivityLimit = std::chrono::seconds(60);
  std::string probeHost = "8.8.8.8";
  int probePort = 53;
  Duration probeTimeout = std::chrono::seconds(3);
  std::string stunHost = kDefaultStunHost;
  // The mesh interface whose split defaults a clean-up removes when no exit recorded one.
  std::string meshInterfaceName = "CorVane";
  // Each removal's bound; removals run even when the caller's context has ended.
  Duration removalTimeout = std::chrono::seconds(30);
};

struct ExitClientDeps {
  platform::ExitRouting& routes;
  // Null: the system clock, looked up when first needed (its timer thread must not start
  // before the service has set up its signal handling).
  Clock* clock = nullptr;
  HostResolver resolve = systemHostResolver();
  // The control domain of a control URL: its host name, or the default domain. Null: the
  // URL's host name.
  std::function<std::string(std::string_view controlUrl)> controlDomain = nullptr;
  // Null: a TCP connection to the settings' probe address.
  ConnectivityProbe probe = nullptr;
  ExitClientSettings settings = {};
};

class ExitClientState final : public service::ExitClient, public ExitPeerPrefixes {
 public:
  explicit ExitClientState(ExitClientDeps deps);
  // Ends the watchdog and removes the routes of an exit still enabled.
  ~ExitClientState() override;
  ExitClientState(const ExitClientState&) = delete;
  ExitClientState& operator=(const ExitClientState&) = delete;

  // Errors: the gateway mesh IP named when it is not IPv4, "invalid public key", then the
  // steps' own: "resolve bypass IPs: ", "detect default gateway: ", "find WG interface: ",
  // "update allowed_ips: ", "install bypass route <ip>: ", "install split-default 0/1: ",
  // "install split-default 128/1: ". A failed step leaves nothing of this call installed.
  Status enable(const Context& ctx, const std::string& gatewayPubKey, const std::string& gatewayMeshIp,
                service::Mesh& mesh) override;
  void disable(const Context& ctx, service::Mesh* mesh) override;
  void cleanupStaleRoutes(const Context& ctx) override;
  bool isActive();
  // The gateway's /32 and 0.0.0.0/0 while the exit through `key` is on.
  std::vector<Cidr> heldFor(const WgKey& key) override;

 private:
  // What a disable takes out of the state, ended after the lock is released: the watchdog
  // may be waiting for the lock, and the device hook may be running on the sync loop.
  struct Retired {
    Task watchdog;
    DeviceSubscription subscription;
    void finish();
  };
  struct Gateway {
    WgKey key;
    Ipv4 meshIp;
  };

  Status enableLocked(const Context& ctx, const Gateway& gw, service::Mesh& mesh,
                      const std::shared_ptr<DeviceHandle>& device);
  Status installSplitDefaults(const Context& ctx, const Gateway& gw, const platform::InterfaceRef& wgIf);
  // The watchdog told to end, every route removed, the state cleared.
  Retired takeDownLocked();
  // takeDownLocked, then the gateway peer back to its own address on `restoreOn` (when
  // given) and the gateway's mesh IP forgotten.
  Retired disableLocked(std::shared_ptr<DeviceHandle> restoreOn);
  void restoreHostOnly(const Context& ctx, DeviceHandle& device, const Gateway& gw);
  void deleteBypassRoutes(const Context& ctx, const std::vector<Ipv4>& ips);
  Context removalContext() const;
  Clock& clock() const { return deps_.clock ? *deps_.clock : systemClock(); }

  void watch(const Context& ctx);
  // The watchdog's disable: only while it is still the current watchdog.
  void autoDisable(const Context& watchdogCtx, const std::string& reason);
  void reconcileBypass(const Context& watchdogCtx);
  Status reapplyAfterReplace(const Context& ctx, DeviceHandle& device);
  BypassHosts bypassHosts(const std::string& controlUrl) const;

  ExitClientDeps deps_;
  ConnectivityProbe probe_;
  Context lifetime_;  // the watchdog runs under it

  std::mutex mu_;  // guards everything below
  bool active_ = false;
  std::optional<WgKey> gatewayKey_;  // stays known after a disable
  std::optional<Ipv4> gatewayMeshIp_;
  std::vector<Ipv4> bypass_;
  std::optional<platform::InterfaceRef> wgIf_;
  // Of the mesh the exit was enabled on.
  std::shared_ptr<DeviceHandle> device_;
  std::string controlUrl_;
  Ipv4 ownMeshIp_;
  DeviceSubscription replaced_;
  Task watchdog_;
  TimePoint watchStart_{};
  TimePoint lastProbeOk_{};
};

}  // namespace cv::mesh
