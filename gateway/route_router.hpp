#pragma once
// The gateway's router: the three stores kept fresh from the control server, the model
// resolution into candidates, and the circuit breaker. The inference pipeline calls
// resolve() and then runTarget() on the candidates in order.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/breaker.hpp"
#include "gateway/route_context.hpp"
#include "gateway/stores_keys.hpp"
#include "gateway/stores_routes.hpp"
#include "gateway/stores_targets.hpp"
#include "gateway/target_run.hpp"
#include "gateway/tunnel_hub.hpp"

namespace cv::gateway {

// The header that picks a device for tunnel candidates.
inline constexpr std::string_view kTargetDeviceHeader = "X-CV-Target-Device";

struct RouterSettings {
  std::string userId;
  std::string deviceId;  // this device
  std::string baseUrl;   // the control server
  std::string token;     // the device token: to the control server and the AI node servers
  bool hostedMode = false;  // away from the user's devices: tunnels, and no route fetches
  RouteConfig route;        // from the feature block
  std::shared_ptr<TunnelHub> tunnelHub;  // hosted mode only; may be null
  Clock* clock = &systemClock();
  std::shared_ptr<net::Client> controlClient;  // null: one with a 10 s time-out
  Duration controlLimit = kMaterialCallLimit;
  net::ClientOptions cloudClient;  // base of the shared cloud client (extra roots in tests)
};

class GatewayRouter {
 public:
  explicit GatewayRouter(RouterSettings settings);

  TargetCache& targets() { return targets_; }
  KeyStore& keys() { return keys_; }
  RouteStore& routes() { return routes_; }
  TargetBreaker& breaker() { return breaker_; }
  AttemptLimits attemptLimits() const { return AttemptLimits{cfg_.route.timeoutSec, cfg_.clock}; }
  // The client every cloud call shares.
  const std::shared_ptr<net::Client>& cloudClient() const { return cloud_; }

  // The candidates for a requested model, in the order to try them, or an error whose
  // text goes to the client. `rc` may be null (no header, no rules).
  Result<std::vector<Candidate>> resolve(const std::string& model, const RouteCtx* rc) const;
  Result<std::vector<Candidate>> expandRoute(const std::string& name, const RouteCtx* rc,
                                             const NamedRoute& route) const;

  Result<TargetReply> runTarget(const Context& ctx, const std::string& path, const std::string& body,
                                const Candidate& candidate, const std::string& callerToken) const;

  // One store's refresh at once and then every period, until ctx ends.
  void runTargetRefresh(const Context& ctx, Duration period = kTargetRefreshPeriod);
  void runKeyRefresh(const Context& ctx, Duration period = kKeyRefreshPeriod);
  void runRouteRefresh(const Context& ctx, Duration period = kRouteRefreshPeriod);

 private:
  // A local target: in hosted mode the tunnel candidate, else the mesh one.
  std::optional<Candidate> localFor(const std::string& model, const std::string& targetDevice) const;
  std::optional<Candidate> meshCandidate(const std::string& model) const;
  std::optional<Candidate> tunnelFor(const std::string& model, const std::string& targetDevice) const;
  // "provider/model", or a plain model at "openai"; none when the provider has no key.
  Result<std::optional<Candidate>> cloudFor(const std::string& spec) const;

  RouterSettings cfg_;
  mutable TargetCache targets_;
  KeyStore keys_;
  RouteStore routes_;
  TargetBreaker breaker_;
  std::shared_ptr<net::Client> cloud_;
};

}  // namespace cv::gateway
