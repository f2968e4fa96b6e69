#pragma once
// The network-namespace topology of the end-to-end tests: the calling thread's network
// namespace becomes the relay's (the "internet" router, where the lab and its relay run),
// and each device gets a namespace of its own on a veth link 10.201.<n>.0/24, the relay's
// side .1, the device .2, its default route via the relay, which routes between the links.
// Every name carries the test process's id, so runs side by side never meet; the destructor
// stops the lab and deletes the namespaces it created (their veths go with them).
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "lab/lab_server.hpp"
#include "platform/linux/adapter_config_linux.hpp"
#include "platform/linux/packet_forwarding_linux.hpp"
#include "platform/linux/udp_socket_linux.hpp"
#include "platform/linux/wireguard_go.hpp"
#include "platform/process.hpp"

namespace cv::lab {

// Why the namespace tests cannot run here ("" when they can): root, /dev/net/tun and the
// programs they drive.
std::string netnsSkipReason(platform::ProcessRunner& runner);

// Processes in the network namespace whose command name is `comm` (to end by pid what a
// test started there).
std::vector<int> namespacePids(platform::ProcessRunner& runner, const std::string& ns, const std::string& comm);

// The "internet" beyond the router: a namespace that holds kInternetAddress on its loopback,
// reached from the relay's namespace over a link of its own, where a TCP "whoami" on port
// kWhoamiPort answers each connection with the address it came from.
inline constexpr const char* kInternetAddress = "8.8.8.8";
inline constexpr int kWhoamiPort = 53;

struct NetnsDevice {
  std::string ns;         // its network namespace
  std::string address;    // its own address on the link, e.g. 10.201.1.2
  std::string relaySide;  // the relay's address on the link, e.g. 10.201.1.1
};

class NetnsLab {
 public:
  explicit NetnsLab(platform::ProcessRunner& runner);
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // Moves the calling thread into a fresh network namespace, the relay's.
  Status enterRelayNamespace();
  // A device namespace on the next link.
  Result<NetnsDevice> addDevice();
  // The internet namespace with its whoami running (needs socat). Call once.
  Status addInternet();
  // A LAN behind the device at index `device`: a namespace whose host `<prefix>.10/24` is
  // reached through the device's link "lan0" (`<prefix>.1`). The host has no default route,
  // so it answers only what reaches it from its own LAN's addresses. Returns its namespace.
  Result<std::string> addLanBehind(size_t device, const std::string& prefix);

  // Starts the lab in the relay's namespace with its relay's WireGuard on (interface and
  // rule-set names made unique); `opts` gives the rest (listen host, echo, WebSocket, TLS).
  Status startLab(LabOptions opts);

  LabServer& lab() { return *lab_; }
  const std::string& tag() const { return tag_; }
  std::string relayInterface() const { return "cvr" + tag_; }
  const std::vector<NetnsDevice>& devices() const { return devices_; }

  // Runs a program; fails with its output when it does not succeed.
  Result<platform::ProcessResult> run(std::vector<std::string> argv, std::optional<std::string> stdinText = {});
  // Pings `to` from the namespace until one answer comes (a handshake comes first), at most
  // `tries` tries of two seconds each; the answer's "ttl=N", or the last failure.
  Result<std::string> pingTtl(const std::string& ns, const std::string& to, int tries = 10);
  // `wg show <relay interface> dump` in the relay's namespace.
  std::string relayDump();

 private:
  Status runSteps(const std::vector<std::vector<std::string>>& steps);

  platform::ProcessRunner& runner_;
  std::string tag_;
  Context ctx_ = Context::background();
  std::vector<NetnsDevice> devices_;
  std::vector<std::string> extraNamespaces_;  // the internet and the LANs
  std::unique_ptr<platform::ChildProcess> whoami_;
  std::unique_ptr<platform::WireGuardGoFactory> wireGuard_;
  std::unique_ptr<platform::LinuxAdapterConfig> adapter_;
  std::unique_ptr<platform::LinuxPacketForwarding> forwarding_;
  std::unique_ptr<platform::LinuxUdpNetwork> udp_;
  std::unique_ptr<LabServer> lab_;
};

}  // namespace cv::lab
