// corvane-service: wires the Linux platform into the command line.
#include <iostream>

#include "base/log.hpp"
#include "platform/linux/netconfig_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/linux/systemd_service_manager.hpp"
#include "platform/local_channel.hpp"
#include "platform/service_host.hpp"
#include "service/cli.hpp"
#include "service/install.hpp"
#include "service/mesh_placeholder.hpp"
#include "service/svc.hpp"

int main(int argc, char** argv) {
  using namespace cv;
  platform::Paths paths = platform::Paths::system();
  platform::LinuxProcessRunner runner;
  platform::LinuxNetConfig net(runner);
  platform::SystemdServiceManager manager(runner);
  service::MeshEngineMissing meshStarter;
  service::ExitClientMissing exitClient;
  auto deps = [&] {
    return service::ServiceDeps{.paths = paths,
                                .net = net,
                                .meshStarter = meshStarter,
                                .exitClient = exitClient,
                                .clock = systemClock(),
                                .controlAddress = platform::controlChannelAddress(paths)};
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
      .runForeground = [&] { return service::runMeshServer(deps()); },
  };
  return service::runCommandLine(std::vector<std::string>(argv + 1, argv + argc), actions, std::cout, std::cerr);
}
