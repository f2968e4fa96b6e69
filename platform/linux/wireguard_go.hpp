#pragma once
// The WireGuard device on Linux: one `wireguard-go -f <name>` process per device, which
// creates the TUN interface and serves the text configuration protocol on its Unix socket.
// Closing a device ends the process and makes sure the interface and the socket are gone.
#include <string>

#include "base/clock.hpp"
#include "platform/linux/wireguard_uapi_socket.hpp"
#include "platform/process.hpp"
#include "platform/wireguard.hpp"

namespace cv::platform {

struct WireGuardGoOptions {
  std::string program = "wireguard-go";
  std::string ipProgram = "ip";
  std::string socketDir = kWireGuardSocketDir;  // where wireguard-go puts <name>.sock
  std::string tunDevice = "/dev/net/tun";
  // wireguard-go's own output (errors only) is appended here; empty: discarded.
  std::string logFile;
  Duration startTimeout = std::chrono::seconds(10);  // until the socket answers
  Duration stopGrace = std::chrono::seconds(3);      // SIGTERM, then SIGKILL
  UapiSocketOptions uapi;
};

// Interface names the kernel accepts and that are safe on a command line: 1 to 15 of
// letters, digits, '_', '-', '.'; not "." or "..".
Status checkInterfaceName(const std::string& name);

class WireGuardGoFactory final : public WireGuardFactory {
 public:
  explicit WireGuardGoFactory(ProcessRunner& runner, WireGuardGoOptions opts = {})
      : runner_(runner), opts_(std::move(opts)) {}

  // The engine is the wireguard-go package: it must be on PATH, and the TUN device must be
  // usable (root or CAP_NET_ADMIN). Nothing is downloaded on Linux.
  Status ensureEngine(const Context& ctx, const std::string& controlUrl) override;
  Result<std::unique_ptr<WireGuardDevice>> createTun(const Context& ctx, const std::string& name, int mtu) override;

 private:
  ProcessRunner& runner_;
  WireGuardGoOptions opts_;
};

}  // namespace cv::platform
