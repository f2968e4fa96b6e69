#pragma once
// One request that came through the tunnel, passed to its local target and answered on
// the same stream, streamed both ways.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/client.hpp"
#include "net/server.hpp"
#include "ai/tunnel/target.hpp"

namespace cv::tunnel {

// The clients that reach local targets, one per kind of trust, kept for the session's
// life so their connections are reused. Redirects are never followed: the reply goes back
// as it is.
class LocalClients {
 public:
  std::shared_ptr<net::Client> forTarget(const Target& t);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, bool>, std::shared_ptr<net::Client>> clients_;
};

// A status reply with a plain-text body (the tunnel's own answers: 502, 503).
void writeStatus(net::ResponseWriter& w, int status, std::string_view message);

// Serves one request: resolves its target, sends it there and relays the reply. The
// request's context ends when the tunnel's side goes away, which cancels the local request.
void forwardRequest(net::Request& req, net::ResponseWriter& w, const Resolver& resolver, LocalClients& clients);

}  // namespace cv::tunnel
