#pragma once
// The MCP gateway: one authenticated streamable-HTTP endpoint ("/mcp", JSON replies) in
// front of the user's MCP servers, with a session per client that holds its own
// connections to every server.
#include <memory>

#include "base/context.hpp"
#include "mcp/core.hpp"
#include "net/server.hpp"

namespace cv::mcp {

class McpGateway {
 public:
  // Certificate, store, listening socket. Fails with "mcp gateway: AuthValidator
  // required", "tls cert: ..." or "listen: ...".
  static Result<std::unique_ptr<McpGateway>> start(const Context& ctx, McpConfig cfg);
  ~McpGateway();

  // Runs the material refresh, heartbeat and session sweep, serves until the context
  // ends, then shuts the server down and closes every session.
  Status serve();

  int port() const { return port_; }
  const std::string& certFingerprint() const { return certFP_; }
  size_t sessionCount() const { return core_->sessions.size(); }
  // One sweep now (the loop runs it every sweep period).
  void sweep();

 private:
  McpGateway(const Context& ctx, std::unique_ptr<Core> core);
  net::Handler handler();
  void handleHealth(net::Request& req, net::ResponseWriter& w);
  gateway::GatewayStatusUpdate statusUpdate() const;

  Context ctx_;
  std::unique_ptr<Core> core_;
  TimePoint started_;
  std::string certFP_;
  int port_ = 0;
  std::unique_ptr<net::Server> http_;
};

// start, then serve.
Status runMcpGateway(const Context& ctx, McpConfig cfg);

}  // namespace cv::mcp
