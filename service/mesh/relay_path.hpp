#pragma once
// The relay peer and the way it is reached: configured after every registration, moved
// between UDP 51820, UDP 443 and the WebSocket tunnel as the relay's handshake and the echo
// probes say, with the choice kept in relay_port.json.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "platform/udp_socket.hpp"
#include "service/mesh/mesh_parts.hpp"
#include "service/mesh/relay_port.hpp"
#include "service/mesh/relay_probe.hpp"
#include "service/mesh/tcp_tunnel.hpp"

namespace cv::mesh {

struct RelayPathSettings {
  RelayPortSettings ports;
  EchoProbeSettings echo;
  Duration probeDelay = std::chrono::seconds(2);  // before each background echo probe
  int keepaliveSeconds = 25;
  // The tunnel's WebSocket: scheme://<control domain>:port path.
  std::string tunnelScheme = "wss";
  int tunnelPort = 443;
  std::string tunnelPath = "/cv-relay";
  TcpTunnelSettings tunnel;  // its url is made from the fields above
};

struct RelayPathDeps {
  Clock* clock = &systemClock();  // for the port rules, the handshake age and the probe delay
  platform::UdpNetwork* udp = nullptr;
  std::shared_ptr<platform::UdpNetwork> udpOwner;  // set when the path owns `udp`
  Clock* udpClock = &systemClock();  // the clock `udp` measures receive deadlines on
  std::string statePath;  // relay_port.json
  // The control domain at the moment the tunnel opens (a join may change it).
  std::function<std::string()> controlDomain;
  // "host:port" to "ip:port"; "" when the host does not resolve.
  std::function<std::string(const std::string& endpoint)> resolveEndpoint;
  RelayPathSettings settings;
};

// The relay's newest handshake age from the device's configuration; none when it never
// completed one, is not in the device, or the configuration cannot be read.
std::optional<Duration> relayHandshakeAge(const Context& ctx, DeviceHandle& dev, const std::string& keyHex,
                                          Clock& clock);

class RelayPeerPath final : public RelayPath {
 public:
  // Loads relay_port.json for the starting choice.
  explicit RelayPeerPath(RelayPathDeps deps);
  ~RelayPeerPath() override;

  void setWakeSyncLoop(std::function<void()> wake) override;
  void addRelayPeer(const Context& ctx, DeviceHandle& dev, const MeshRelay& relay,
                    const std::vector<MeshPeer>& peers) override;
  void maybeFlipRelayPort(const Context& ctx, DeviceHandle& dev) override;
  void stop() override;

  RelayPortManager& ports() { return ports_; }
  // The tunnel's local endpoint while one is open and alive.
  std::optional<std::string> tunnelEndpoint();
  // Blocks until the background probes started so far have ended (bounded; for tests).
  bool waitProbesIdle(Duration realTimeout);

 private:
  struct Relay {
    std::string keyBase64;
    std::string ip;  // "" when the resolved endpoint did not split
  };
  std::optional<Relay> relay();
  bool probe(const Context& ctx, const std::string& relayIp);
  void startProbe(std::function<void(const Context&)> body);
  void runProbeOnce(const Context& ctx, const Relay& relay);
  void probeAndMaybeLeaveTcp(const Context& ctx, const Relay& relay);
  void reEndpointRelay(const Context& ctx, const std::string& key, const std::string& host, int port);
  void reEndpointRelayRaw(const Context& ctx, const std::string& key, const std::string& endpoint);
  Result<std::string> enterTcpMode(const Context& ctx);
  void leaveTcpMode();
  std::string tunnelUrl();
  std::string tunnelHostText();

  RelayPathDeps deps_;
  Clock& clock_;
  RelayPortManager ports_;
  Context root_;  // the probes run under it; stop() ends it

  std::mutex mu_;  // guards everything below
  std::optional<Relay> relay_;
  DeviceHandle* dev_ = nullptr;
  std::function<void()> wake_;
  std::unique_ptr<TcpTunnel> tunnel_;
  struct ProbeRun;
  std::vector<std::unique_ptr<ProbeRun>> probes_;
};

// The production relay path: relay_port.json under `dataDir`, the echo probe and the tunnel
// on `udp` (kept alive by the path), the tunnel's host from `controlDomain`.
std::unique_ptr<RelayPath> makeRelayPath(std::shared_ptr<platform::UdpNetwork> udp, RelayPathSettings settings,
                                         const std::string& dataDir,
                                         std::function<std::string()> controlDomain);

}  // namespace cv::mesh
