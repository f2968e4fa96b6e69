// corvane-service: wires the Linux platform into the command line.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "base/log.hpp"
#include "features/ai_manager.hpp"
#include "features/feature_managers.hpp"
#include "features/webui_manager.hpp"
#include "hosted/live_servers.hpp"
#include "platform/linux/acl_firewall_linux.hpp"
#include "platform/linux/adapter_config_linux.hpp"
#include "platform/linux/exit_routing_linux.hpp"
#include "platform/linux/gateway_network_linux.hpp"
#include "platform/linux/kernel_routes.hpp"
#include "platform/linux/netconfig_linux.hpp"
#include "platform/linux/packet_forwarding_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/linux/systemd_service_manager.hpp"
#include "platform/linux/udp_socket_linux.hpp"
#include "platform/linux/wireguard_go.hpp"
#include "platform/local_channel.hpp"
#include "platform/service_host.hpp"
#include "service/acl_manager.hpp"
#include "service/cli.hpp"
#include "service/control_domain.hpp"
#include "service/gateway_roles.hpp"
#include "service/install.hpp"
#include "service/mesh/exit_client_env.hpp"
#include "service/mesh/mesh_engine.hpp"
#include "service/mesh/relay_env.hpp"
#include "service/mesh/relay_path.hpp"
#include "service/mesh/router_nat_traversal.hpp"
#include "service/mesh/stun_host.hpp"
#include "service/svc.hpp"

namespace {

// Runs `body` until SIGINT, SIGTERM or SIGHUP (the terminal closed), so that a foreground
// run ends through its normal path: a running mesh is stopped and its interface and
// wireguard-go go with it.
int runUntilSignalled(const std::function<int(const cv::Context&)>& body) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  cv::Context until;
  std::thread waiter([&stopSignals, until]() mutable {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    until.cancel();
  });
  int rc = body(until);
  pthread_kill(waiter.native_handle(), SIGTERM);  // ends the wait when the body ended first
  waiter.join();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cv;
  platform::Paths paths = platform::Paths::system();
  platform::LinuxProcessRunner runner;
  platform::LinuxNetConfig net;
  platform::SystemdServiceManager manager(runner);
  platform::WireGuardGoOptions wireguardOptions;
  wireguardOptions.logFile = platform::joinPath(paths.serviceDataDir(), "wireguard-go.log");
  platform::WireGuardGoFactory wireguard(runner, wireguardOptions);
  platform::LinuxAdapterConfig adapterConfig(runner);
  // One exit client for the process: it outlives the meshes whose peer paths ask it what
  // it holds on its gateway peer.
  platform::LinuxExitRouting exitRouting(runner);
  mesh::ExitClientState exitClient(mesh::ExitClientDeps{
      .routes = exitRouting,
      .controlDomain = service::controlDomain,
      .settings = mesh::exitClientSettingsFromEnvironment([&](const std::string& name) { return paths.env(name); })});
  // One access policy manager for the process: successive meshes share its last policy.
  platform::LinuxAclFirewall aclFirewall(runner);
  service::AclManager accessPolicy(service::AclManagerDeps{
      .firewall = aclFirewall, .logPath = platform::joinPath(paths.serviceDataDir(), "acl.log")});
  // The exit and VPN gateways, one each per process with their shared forwarding switch.
  platform::LinuxPacketForwarding packetForwarding(runner);
  platform::LinuxGatewayNetwork gatewayNetwork(runner, packetForwarding);
  service::GatewayRoles gateways(gatewayNetwork);
  // The hosted servers each registration turns on, one manager per feature block for the
  // process; the directory tells the reverse tunnel where the local gateways really run.
  hosted::LiveServers liveServers;
  features::HostedDeps hosted;
  hosted.runner = &runner;
  hosted.liveServers = &liveServers;
  hosted.paths = &paths;
  features::FeatureManagers featureManagers(hosted, {});  // the tunnel: its dial loop
  // The AI node with its model runtime, and the web chat front end; the AI manager asks the
  // web UI manager for a restart when the last model goes, so the web UI manager goes last.
  std::shared_ptr<platform::ProcessRunner> sharedRunner(std::shared_ptr<void>{}, &runner);
  features::WebUIManager webuiManager(
      features::WebUIManagerDeps{.runner = sharedRunner, .paths = webui::WebUIPaths::of(paths)});
  features::AIManagerDeps aiDeps;
  aiDeps.runner = sharedRunner;
  aiDeps.lastModelRemoved = [&webuiManager] { webuiManager.restartForModelReset(); };
  features::AIManager aiManager(std::move(aiDeps));
  mesh::MeshEngine meshStarter(mesh::MeshEngineDeps{
      .wireguard = wireguard,
      .adapter = adapterConfig,
      .keyPath = platform::joinPath(paths.serviceDataDir(), "device.key"),
      .exit = &exitClient,
      .makeParts = [&](const mesh::MeshPartSeams& seams) {
        // Made at a join: the network's clock thread must not start before the service has
        // set up its signal handling.
        auto udp = std::make_shared<platform::LinuxUdpNetwork>();
        auto withNat = seams;
        withNat.nat = mesh::NatSeams{
            .udp = udp,
            .stunServer = platform::formatUdpAddress(
                mesh::stunHostFromEnvironment([&](const std::string& name) { return paths.env(name); }),
                mesh::kStunPort),
            .lookup = mesh::firstIpv4Lookup(mesh::systemHostResolver()),
            .defaultRoutes = platform::kernelDefaultRoutes,
            .exitActive = [&] { return exitClient.isActive(); },
        };
        auto parts = mesh::productionMeshParts(withNat);
        parts.relay = mesh::makeRelayPath(
            udp,
            mesh::relaySettingsFromEnvironment([&](const std::string& name) { return paths.env(name); }),
            paths.serviceDataDir(), service::activeControlDomain);
        return parts;
      },
      .baseDeps = [&] {
        mesh::MeshDeps deps;
        deps.consumers.accessPolicy = &accessPolicy;
        deps.consumers.exitGateway = &gateways.exit;
        deps.consumers.vpnGateway = &gateways.vpn;
        featureManagers.attach(deps.consumers);
        deps.consumers.ai = &aiManager;
        deps.consumers.webui = &webuiManager;
        return deps;
      }});
  auto deps = [&] {
    return service::ServiceDeps{.paths = paths,
                                .net = net,
                                .meshStarter = meshStarter,
                                .exitClient = exitClient,
                                .clock = systemClock(),
                                .controlAddress = platform::controlChannelAddress(paths),
                                .mayChooseControlServer = [self = platform::processUserId()](
                                                              const platform::PeerCredentials& peer) {
                                  return peer.uid == 0 || peer.uid == self;
                                }};
  };

  service::CommandActions actions{
      .startedAsService = [&] { return platform::startedAsService(paths); },
      .runAsService =
          [&] {
            // Everything that may start a thread (the clock included) is made inside, after
            // runAsService has set up signal handling.
            auto status = platform::runAsService(service::kServiceName, [&](platform::ServiceHost& host) {
              service::CorvaneSvc svc(deps());
              return svc.execute(host);
            });
            if (!status) {
              CV_LOG("[service] svc.Run: {}", status.error());
              return 1;
            }
            return *status;
          },
      .install = [&] { return service::installService(manager, paths); },
      .uninstall = [&] { return service::uninstallService(manager); },
      .runForeground = [&] { return runUntilSignalled([&](const Context& until) { return service::runMeshServer(deps(), until); }); },
  };
  return service::runCommandLine(std::vector<std::string>(argv + 1, argv + argc), actions, std::cout, std::cerr);
}
