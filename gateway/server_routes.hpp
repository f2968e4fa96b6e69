#pragma once
// What the gateway's server serves and keeps fresh: the router with its stores (targets,
// key material, routes) and the inference handlers. The server owns the listener, the
// authentication, health, the heartbeat and the tasks; this gives it the rest.
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "hosted/auth.hpp"
#include "net/server.hpp"

namespace cv::gateway {

// Request bodies up to this size are read on the server's event loop, which forwards the
// plain cases itself (see GatewayRoutes::planOnLoop).
inline constexpr size_t kLoopBodyLimit = 256 * 1024;

// A store's refresh: runs until its context ends.
struct RefreshLoop {
  std::string name;  // for the log: "targets", "keys", "routes"
  std::function<void(const Context&)> run;
};

class GatewayRoutes {
 public:
  virtual ~GatewayRoutes() = default;
  // Names of the cloud providers that have keys, in any order.
  virtual std::vector<std::string> providers() = 0;
  // How many AI servers the target list holds.
  virtual int localServers() = 0;
  // The refresh loops the server runs on tasks of their own while it serves.
  virtual std::vector<RefreshLoop> refreshLoops() = 0;
  // GET /v1/models, behind authentication (the caller's KeyScope attached when it has one).
  virtual void handleModels(net::Request& req, net::ResponseWriter& w) = 0;
  // POST /v1/chat/completions, /v1/completions and /v1/embeddings, behind authentication.
  virtual void handleInference(net::Request& req, net::ResponseWriter& w) = 0;
  // On the server's event loop: how an inference request (its body read whole when short)
  // of a caller that passed authentication is forwarded without a handler thread, or
  // nullopt when handleInference must serve it. Must not block.
  virtual std::optional<net::ForwardPlan> planOnLoop(const net::Request& head, const hosted::ScopedUser& caller) {
    return std::nullopt;
  }
};

}  // namespace cv::gateway
