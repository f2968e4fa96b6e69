#pragma once
// Real corvane-service processes on the namespace topology of NetnsLab: one per device
// namespace, each with its own state folder, control socket and wireguard-go (in a mount
// namespace of its own, so every device has "CorVane"), joined to the lab. The end-to-end
// tests and the mesh benchmark drive them the same way: over each control socket, and
// with wireguard-tools inside the device's namespaces.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "lab/netns_lab.hpp"
#include "platform/process.hpp"

namespace cv::lab {

inline constexpr const char* kMeshInterface = "CorVane";

struct NetnsService {
  NetnsDevice net;
  std::string deviceId;    // "device-a", "device-b"...
  std::string dir;         // its state: ProgramData, LocalAppData, control socket, log
  std::string socketPath;  // its control socket
  std::string meshIp;      // once joined
  std::unique_ptr<platform::ChildProcess> process;

  // A foreground run logs to its standard output, kept here.
  std::string logPath() const { return dir + "/service.log"; }
  std::string programData() const { return dir + "/ProgramData"; }
};

struct ServiceBinaries {
  std::string service;   // corvane-service
  std::string netnsRun;  // cv-netns-run
};

class NetnsServices {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // `stateDir` holds one folder per device, and the lab's.
  NetnsServices(NetnsLab& topology, platform::ProcessRunner& runner, ServiceBinaries binaries, std::string stateDir);
  ~NetnsServices();
  NetnsServices(const NetnsServices&) = delete;
  NetnsServices& operator=(const NetnsServices&) = delete;

  // A new device namespace on the topology, with the service's folders laid out.
  Result<NetnsService*> add();
  // A service for a namespace the caller laid out (a host behind a home router, say):
  // `net.relaySide` is the lab's address as that host reaches it.
  Result<NetnsService*> adopt(NetnsDevice net);
  std::vector<std::unique_ptr<NetnsService>>& all() { return services_; }
  NetnsService& at(size_t i) { return *services_.at(i); }

  // Starts the lab on https://<first device's router side>:443 with its relay, the echo on
  // that address and, when asked, the WebSocket; the services trust its certificate
  // through SSL_CERT_FILE. With `stun` the lab also answers STUN there, and services
  // started afterwards ask it (CORVANE_STUN_HOST), so they register their lab addresses
  // as endpoints. Needs a device added first.
  Status startLab(bool webSocket, bool stun = false);
  // Starts the device's service and waits, bounded, for its control socket.
  Status start(NetnsService& s, Env env = {});
  // "join" with the lab's token and URL; `publicIp` is what the device tells the lab as its
  // address ("" for none, so its peers know no endpoint for it).
  Status join(NetnsService& s, const std::string& publicIp = "");
  Json command(const NetnsService& s, const Json& request);
  Json status(const NetnsService& s) { return command(s, {{"cmd", "status"}}); }
  // Starts sync rounds until `done` holds, at most `timeout`; whether it held.
  bool syncUntil(const NetnsService& s, Duration timeout, const std::function<bool()>& done);

  // `wg show CorVane <args...>` as the device's WireGuard reads it (its output, or the
  // failure's text).
  std::string wgShow(const NetnsService& s, std::vector<std::string> args = {});
  // The endpoint WireGuard holds for the peer with this Base64 key ("" for none).
  std::string peerEndpoint(const NetnsService& s, const std::string& publicKey);
  // The allowed IPs WireGuard holds for the peer with this Base64 key, as wg prints them.
  std::string peerAllowedIps(const NetnsService& s, const std::string& publicKey);
  // The device's WireGuard public key (Base64), from its interface.
  std::string publicKey(const NetnsService& s);
  // relay_port.json as the device saved it; null while it has none.
  Json savedRelayPort(const NetnsService& s);

  // Each device's log and WireGuard view, and the relay's, for a failed run.
  std::string report();
  // Ends every service: SIGTERM, a bounded wait, then whatever is left in its namespace.
  void stopAll();

 private:
  Result<std::string> wgColumn(const NetnsService& s, const std::string& what, const std::string& publicKey);

  NetnsLab& topology_;
  platform::ProcessRunner& runner_;
  ServiceBinaries binaries_;
  std::string stateDir_;
  std::string certFile_;
  std::string stunHost_;  // the lab's STUN host, once it answers STUN
  std::vector<std::unique_ptr<NetnsService>> services_;
};

}  // namespace cv::lab
