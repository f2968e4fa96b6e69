#pragma once
// corvane-lab: a reference control server for local runs and tests. It serves the mesh
// routes of the control-server contract for one configured user: registration (a mesh IP
// per device key from 100.64.0.0/10, the other devices as peers, the device's blocks from
// the configuration), the peer list, health beacons (recorded), and files under /dist/
// from a folder.
// With the relay on, the lab is also the devices' relay: its own WireGuard peer that routes
// the mesh range between the registered devices (kept in step with registrations and
// removals), the UDP echo, and WireGuard over WebSocket at /cv-relay.
// Admin routes script the answer to a device's next registration (e.g. a 403), block a
// device (every registration gets the block's answer until it is lifted), and list what
// was recorded. Scripts, blocks and each device's network can change while the lab runs.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "lab/ip_pool.hpp"
#include "lab/lab_types.hpp"
#include "lab/relay_wireguard.hpp"
#include "lab/tray_devices.hpp"
#include "lab/stun_responder.hpp"
#include "lab/udp_echo.hpp"
#include "lab/wireguard_bridge.hpp"
#include "net/server.hpp"
#include "platform/udp_socket.hpp"

namespace cv::lab {

struct LabRelayOptions {
  // The relay's own WireGuard peer; registrations then carry "relay" {its key,
  // publicHost:listen port} in place of the configured block.
  bool wireGuard = false;
  std::string publicHost;
  RelayWireGuardOptions device;
  bool echo = false;  // the UDP echo
  std::string echoHost = "0.0.0.0";
  int echoPort = kRelayEchoPort;  // 0: any free port
  bool webSocket = false;  // WireGuard over WebSocket at /cv-relay
  // The STUN responder: devices pointed at it learn the address the lab sees them from.
  bool stun = false;
  std::string stunHost = "0.0.0.0";
  int stunPort = kLabStunPort;  // 0: any free port
  WireGuardBridgeOptions bridge;
};

// What the relay needs of the machine; only the parts the options turn on are used.
struct LabPlatform {
  platform::WireGuardFactory* wireGuard = nullptr;
  platform::AdapterConfig* adapter = nullptr;
  platform::PacketForwarding* forwarding = nullptr;
  platform::UdpNetwork* udp = nullptr;
};

struct LabOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  LabConfig config;
  std::string distDir;  // empty: /dist/ answers 404
  std::optional<net::TlsIdentity> tls;  // set: the listener speaks HTTPS
  LabRelayOptions relay;
  LabPlatform platform;
};

struct ScriptedReply {
  int status = 0;
  std::string body;
};

class LabServer {
 public:
  static Result<std::unique_ptr<LabServer>> start(LabOptions opts);
  ~LabServer();

  std::string url() const;  // "http://127.0.0.1:<port>" ("https" with TLS)
  int port() const { return server_->port(); }
  // The bearer token of the configured user. Secret: hand it to the device, never log it.
  const std::string& token() const { return token_; }
  const std::string& user() const { return opts_.config.user; }

  // The next registration of `deviceName` gets this reply instead of its registration;
  // several scripted replies are used in turn. Other devices are not affected.
  void scriptNextRegistration(const std::string& deviceName, ScriptedReply reply);
  // While blocked, every registration of `deviceName` gets `reply` (e.g. 403 for a device
  // the admin disabled); none lifts the block. Scripted replies go first.
  void setBlock(const std::string& deviceName, std::optional<ScriptedReply> reply);
  // Where the device sits: its LAN (peers on the same one get "is_lan") and its subnets.
  void setNetwork(const std::string& deviceName, LabDeviceNetwork network);
  // The members added to the device's replies from now on, as a JSON object's text
  // (`LabConfig::deviceBlocks`); "" for none.
  void setDeviceBlocks(const std::string& deviceName, std::string blocksJson);
  // The device leaves the mesh: it is no longer anyone's peer, nor the relay's. Its
  // address stays reserved for its key.
  void removeDevice(const std::string& deviceName);
  int echoPort() const { return echo_ ? echo_->port() : 0; }
  int stunPort() const { return stun_ ? stun_->port() : 0; }
  // The relay's WireGuard key (Base64), or "" when the relay's WireGuard is off.
  std::string relayPublicKey() const { return relayWg_ ? relayWg_->publicKeyBase64() : std::string(); }
  std::vector<Registration> registrations() const;
  // The devices that trays registered, their tunnels, heartbeats and health reports.
  LabTrayDevices& trays() { return trays_; }
  std::vector<Beacon> beacons() const;
  // Bounded wait until `n` registrations were answered.
  bool waitForRegistrations(size_t n, Duration timeout) const;

  void stop();

 private:
  explicit LabServer(LabOptions opts);
  Status startRelay();
  void handle(net::Request& req, net::ResponseWriter& w);
  void handleRegister(net::Request& req, net::ResponseWriter& w);
  void handleHealth(net::Request& req, net::ResponseWriter& w);
  void handleDist(net::Request& req, net::ResponseWriter& w);
  void handleAdmin(net::Request& req, net::ResponseWriter& w);
  bool authorized(const net::Request& req) const;

  LabOptions opts_;
  std::string token_;
  std::unique_ptr<RelayWireGuard> relayWg_;
  std::unique_ptr<UdpEcho> echo_;
  std::unique_ptr<StunResponder> stun_;
  std::unique_ptr<WireGuardBridge> bridge_;
  LabTrayDevices trays_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;

  mutable std::mutex mu_;  // guards the pool, the devices and everything recorded below
  mutable std::condition_variable changed_;
  MeshIpPool pool_;
  struct Device {
    std::string name{};
    std::string wgPubKey{};
    std::string meshIp{};
    std::string endpoint{};
    std::string lanEndpoint{};
  };
  // The reply scripted or blocked for this device's registration, if any.
  std::optional<ScriptedReply> takeScriptedLocked(const std::string& deviceName);
  std::vector<Device> devices_;  // by first registration
  std::map<std::string, std::deque<ScriptedReply>> scripted_;  // by device name
  std::map<std::string, ScriptedReply> blocks_;                // by device name
  std::map<std::string, LabDeviceNetwork> networks_;           // by device name
  std::vector<Registration> registrations_;
  std::vector<Beacon> beacons_;
};

}  // namespace cv::lab
