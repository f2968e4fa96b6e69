#pragma once
// The AI gateway's HTTPS server: the pinned port, the certificate shared by the gateways,
// authentication (service token, scoped gateway keys, user tokens), health, the status
// heartbeat and the stores' refresh loops. What it routes comes from GatewayRoutes.
#include <atomic>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "gateway/server_config.hpp"
#include "gateway/server_routes.hpp"
#include "net/server.hpp"

namespace cv::gateway {

class Gateway {
 public:
  // Makes the certificate and starts listening (nothing is served yet).
  static Result<std::unique_ptr<Gateway>> start(const Context& ctx, GatewayConfig cfg,
                                                std::shared_ptr<GatewayRoutes> routes);
  ~Gateway();
  // Runs the refresh loops and the heartbeat and serves until the context ends (no error)
  // or serving fails.
  Status serve();

  int port() const { return port_.load(); }
  const std::string& certFingerprint() const { return certFP_; }
  const GatewayConfig& config() const { return cfg_; }
  // What the heartbeat sends.
  GatewayStatusUpdate statusUpdate();

 private:
  Gateway(const Context& ctx, GatewayConfig cfg, std::shared_ptr<GatewayRoutes> routes);
  net::Handler handler();
  hosted::AuthOptions authOptions() const;
  net::ForwardSelector forwardSelector();
  void handleHealth(net::Request& req, net::ResponseWriter& w);
  std::vector<std::string> sortedProviders();

  Context ctx_;
  GatewayConfig cfg_;
  std::shared_ptr<GatewayRoutes> routes_;
  Clock& clock_;
  TimePoint started_;
  std::atomic<int> port_{0};
  std::string certFP_;
  std::unique_ptr<net::Server> http_;
};

// Builds and runs the gateway until `ctx` ends (no error) or it fails: "gateway:
// AuthValidator required", "tls cert: ...", "listen: ...", or the serving error.
Status runGateway(const Context& ctx, GatewayConfig cfg, std::shared_ptr<GatewayRoutes> routes);

}  // namespace cv::gateway
