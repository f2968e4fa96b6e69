// corvane-lab: the reference control server for local runs.
//   corvane-lab [--listen 127.0.0.1:0] [--config lab.json] [--dist DIR]
//               [--token-file FILE] [--url-file FILE] [--tls-dir DIR]
//               [--relay PUBLIC_HOST [--relay-port 51820] [--relay-alt-port 443]
//                [--echo-port 51822] [--echo-host 0.0.0.0] [--relay-interface cvrelay]]
//               [--stun-port 19302]
// The token goes only to --token-file (0600); the URL is printed and written to --url-file.
// --tls-dir serves HTTPS with a self-signed certificate kept in that folder. --relay makes
// the lab the devices' relay too (needs root): its own WireGuard peer on the relay port and
// the alternate port (0: none), the UDP echo, and WireGuard over WebSocket at /cv-relay.
// On a relay with several addresses, --echo-host binds the echo to the one devices use:
// bound to all, it answers from the address facing the device, which a probe does not take.
// --stun-port runs a STUN responder there (on the echo's host with --relay, else on all
// addresses), so devices pointed at the lab (CORVANE_STUN_HOST) learn their lab address.
#include <signal.h>

#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "lab/lab_server.hpp"
#include "lab/listen_address.hpp"
#include "base/integer_text.hpp"
#include "net/tls_cert.hpp"
#include "platform/linux/adapter_config_linux.hpp"
#include "platform/linux/packet_forwarding_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/linux/udp_socket_linux.hpp"
#include "platform/linux/wireguard_go.hpp"

namespace {

int usage(const std::string& why) {
  std::cerr << "corvane-lab: " << why << "\n"
            << "usage: corvane-lab [--listen HOST:PORT] [--config FILE] [--dist DIR] [--token-file FILE] "
               "[--url-file FILE] [--tls-dir DIR] [--relay PUBLIC_HOST [--relay-port N] [--relay-alt-port N] "
               "[--echo-port N] [--echo-host HOST] [--relay-interface NAME]] [--stun-port N]\n";
  return 2;
}

// A port given on the command line: digits only, 0-65535.
std::optional<int> parsePort(const std::string& text) {
  auto n = cv::parseInt64(text);
  if (!n || *n < 0 || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

const std::set<std::string> kFlags{"--listen",     "--config",         "--dist",      "--token-file",
                                   "--url-file",   "--tls-dir",        "--relay",     "--relay-port",
                                   "--relay-alt-port", "--echo-port", "--echo-host", "--relay-interface",
                                   "--stun-port"};

}  // namespace

int main(int argc, char** argv) {
  using namespace cv;
  std::map<std::string, std::string> args{{"--listen", "127.0.0.1:0"}};
  for (int i = 1; i < argc; i++) {
    std::string name = argv[i];
    if (!kFlags.contains(name)) return usage("unknown argument " + name);
    if (i + 1 >= argc) return usage(name + " needs a value");
    args[name] = argv[++i];
  }
  lab::LabOptions opts;
  auto listen = lab::parseListenAddress(args["--listen"]);
  if (!listen) return usage(listen.error().message());
  opts.host = std::move(listen->host);
  opts.port = listen->port;
  if (args.contains("--config")) {
    auto text = readFile(args["--config"]);
    if (!text) return usage(text.error().message());
    auto cfg = lab::parseLabConfig(*text);
    if (!cfg) return usage(cfg.error().message());
    opts.config = std::move(*cfg);
  }
  if (args.contains("--dist")) opts.distDir = args["--dist"];
  if (args.contains("--tls-dir")) {
    auto cert = net::loadOrGenerateCert(args["--tls-dir"], args.contains("--relay") ? args["--relay"] : "");
    if (!cert) return usage("tls: " + cert.error().message());
    opts.tls = cert->identity;
    CV_LOG("[lab] TLS certificate sha256 {}", cert->fingerprint);
  }

  platform::LinuxProcessRunner runner;
  platform::WireGuardGoFactory wireGuard(runner);
  platform::LinuxAdapterConfig adapter(runner);
  platform::LinuxPacketForwarding forwarding(runner);
  platform::LinuxUdpNetwork udp;
  if (args.contains("--relay")) {
    auto& relay = opts.relay;
    relay.wireGuard = relay.echo = relay.webSocket = true;
    relay.publicHost = args["--relay"];
    for (auto [flag, port] : {std::pair{"--relay-port", &relay.device.listenPort},
                              std::pair{"--relay-alt-port", &relay.device.alternatePort},
                              std::pair{"--echo-port", &relay.echoPort}}) {
      if (!args.contains(flag)) continue;
      auto parsed = parsePort(args[flag]);
      if (!parsed) return usage(std::string(flag) + " is not a port: " + args[flag]);
      *port = *parsed;
    }
    if (relay.device.listenPort == 0) return usage("--relay-port must not be 0");
    if (args.contains("--echo-host")) relay.echoHost = args["--echo-host"];
    if (args.contains("--relay-interface")) relay.device.interfaceName = args["--relay-interface"];
    relay.bridge.target = "127.0.0.1:" + std::to_string(relay.device.listenPort);
    opts.platform = lab::LabPlatform{&wireGuard, &adapter, &forwarding, &udp};
  }

  if (args.contains("--stun-port")) {
    auto port = parsePort(args["--stun-port"]);
    if (!port) return usage("--stun-port is not a port: " + args["--stun-port"]);
    opts.relay.stun = true;
    opts.relay.stunPort = *port;
    opts.relay.stunHost = opts.relay.echoHost;
    opts.platform.udp = &udp;
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);  // the terminal closed
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = lab::LabServer::start(std::move(opts));
  if (!server) {
    std::cerr << "corvane-lab: " << server.error().message() << "\n";
    return 1;
  }
  if (args.contains("--token-file")) {
    if (auto st = writeFileAtomic(args["--token-file"], (*server)->token() + "\n", 0600); !st) {
      std::cerr << "corvane-lab: token file: " << st.error().message() << "\n";
      return 1;
    }
  }
  if (args.contains("--url-file")) {
    if (auto st = writeFileAtomic(args["--url-file"], (*server)->url() + "\n", 0644); !st) {
      std::cerr << "corvane-lab: url file: " << st.error().message() << "\n";
      return 1;
    }
  }
  CV_LOG("[lab] corvane-lab serving {} for user {}", (*server)->url(), (*server)->user());
  int sig = 0;
  sigwait(&stopSignals, &sig);
  CV_LOG("[lab] stopping");
  (*server)->stop();
  return 0;
}
