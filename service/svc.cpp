/*
 * Runs the mesh server in two ways: under a service host, with state reports and a loop over
 * control requests, or in the foreground until a context ends. Both start the firewall step as a
 * task beside the server, give the server a join-state store made just before it, and return 1
 * when the server cannot start. Only the hosted run opens the log file, clears stale routes and
 * tries an automatic join.
 */
#include "service/svc.hpp"

#include "base/log.hpp"
#include "base/task.hpp"
#include "service/firewall.hpp"

namespace cv::service {

using platform::ServiceState;

CorvaneSvc::CorvaneSvc(ServiceDeps deps) : deps_(std::move(deps)) {}
CorvaneSvc::~CorvaneSvc() = default;

platform::ServiceExit CorvaneSvc::execute(platform::ServiceHost& host) {
  host.report({.state = ServiceState::StartPending});
  // Kept in a member, so the log still goes to the file while the local tasks end on return.
  log_ = setupFileLog(deps_.paths);
  Context run;  // the tasks started here end with this call

  // Done before the server starts, so no client can ask for a join in the meantime.
  deps_.exitClient.cleanupStaleRoutes(run.withTimeout(kStartupCommandTimeout));
  Task firewall = ensureFirewallException(deps_.paths, deps_.net, run);

  joinState_ = std::make_unique<JoinStateStore>(deps_.paths.serviceDataDir(), deps_.clock);
  server_ = std::make_unique<MeshServer>(MeshServerConfig{.address = deps_.controlAddress,
                                                          .meshStarter = deps_.meshStarter,
                                                          .exitClient = deps_.exitClient,
                                                          .joinState = *joinState_,
                                                          .allowPeer = deps_.allowPeer,
                                                          .mayChooseControlServer = deps_.mayChooseControlServer,
                                                          .machineControlUrl = machineControlUrl(deps_.paths)});
  // On failure the control loop is never entered; the host sees StartPending, then Stopped.
  if (auto st = server_->start(); !st) {
    CV_LOG("[service] failed to start mesh server: {}", st.error());
    // Not service-specific, so that the recovery actions restart the service.
    host.report({.state = ServiceState::Stopped, .exitCode = 1});
    return {.serviceSpecific = false, .exitCode = 1};
  }
  CV_LOG("[service] running, listening on {}", server_->address());
  // Sent only after start() has succeeded, so whoever sees Running can already connect.
  host.report({.state = ServiceState::Running,
               .acceptedControls = platform::accepts::kStop | platform::accepts::kShutdown});

  // Runs as a task so that a slow join does not hold up a stop request. The result is dropped: a
  // failed join leaves the service running. The task is local and server_ is a member, so the
  // server outlives it.
  Task autoJoin = Task::start(run, [this](const Context&) { (void)server_->tryAutoJoin(); });

  // An empty result ends the loop too, with the same exit code but without a StopPending report.
  while (auto request = host.nextControl()) {
    if (*request == platform::control::kStop || *request == platform::control::kShutdown) {
      CV_LOG("[service] shutting down");
      // Reported before stop(), so the host hears of the stop before the server starts closing. No
      // Stopped report follows on this path; the return value carries the outcome.
      host.report({.state = ServiceState::StopPending});
      server_->stop();
      return {.serviceSpecific = false, .exitCode = 0};
    }
    CV_LOG("[service] unexpected control request #{}", *request);
  }
  server_->stop();
  return {.serviceSpecific = false, .exitCode = 0};
}

int runMeshServer(ServiceDeps deps, const Context& until) {
  log::setStyle(log::Style::Service);
  log::setFile(nullptr);
  Task firewall = ensureFirewallException(deps.paths, deps.net, until);
  JoinStateStore joinState(deps.paths.serviceDataDir(), deps.clock);
  MeshServer server(MeshServerConfig{.address = deps.controlAddress,
                                     .meshStarter = deps.meshStarter,
                                     .exitClient = deps.exitClient,
                                     .joinState = joinState,
                                     .allowPeer = deps.allowPeer,
                                     .mayChooseControlServer = deps.mayChooseControlServer,
                                     .machineControlUrl = machineControlUrl(deps.paths)});
  if (auto st = server.start(); !st) {
    CV_LOG("[service] failed to start: {}", st.error());
    return 1;
  }
  CV_LOG("[service] running on {} (debug mode \u2014 Ctrl+C to stop)", server.address());
  // Returning destroys the server first, then the join state it was given, then the firewall task.
  until.wait();
  return 0;
}

}  // namespace cv::service
