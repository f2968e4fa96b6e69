#pragma once
// The service's two ways of running: under the service manager (CorvaneSvc::execute) and in
// the foreground for debugging (runMeshServer).
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "platform/netconfig.hpp"
#include "platform/paths.hpp"
#include "platform/service_host.hpp"
#include "service/mesh/exit_client_api.hpp"
#include "service/join_state.hpp"
#include "service/mesh/mesh_api.hpp"
#include "service/server.hpp"
#include "service/service_log.hpp"

namespace cv::service {

// Longest wait for the start-up route clean-up.
inline constexpr Duration kStartupCommandTimeout = std::chrono::seconds(30);

struct ServiceDeps {
  platform::Paths paths;
  platform::NetConfig& net;
  MeshStarter& meshStarter;
  ExitClient& exitClient;
  Clock& clock;
  std::string controlAddress;
  // Who may use the control channel (tests widen it to their own account).
  std::function<bool(const platform::PeerCredentials&)> allowPeer = isInteractiveUser;
  // Who may join a control server other than the machine's (root, and the account the
  // service itself runs as).
  std::function<bool(const platform::PeerCredentials&)> mayChooseControlServer = isRootUser;
};

class CorvaneSvc {
 public:
  explicit CorvaneSvc(ServiceDeps deps);
  ~CorvaneSvc();
  // Runs the service until a stop or shutdown request: start-up in a fixed order, the
  // status reports, then the control requests.
  platform::ServiceExit execute(platform::ServiceHost& host);

 private:
  ServiceDeps deps_;
  LogFile log_;
  std::unique_ptr<JoinStateStore> joinState_;
  std::unique_ptr<MeshServer> server_;
};

// Foreground mode: logs to standard error, serves the control channel until `until` ends
// (never, outside tests). Returns the process exit status: 1 when the channel cannot be served.
int runMeshServer(ServiceDeps deps, const Context& until = Context());

}  // namespace cv::service
