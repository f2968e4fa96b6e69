#pragma once
// A reverse proxy to one upstream: the upstream's scheme and host replace the request's,
// its path goes in front of the request path and the two queries are joined with "&".
// Streamed replies are passed on piece by piece, each flushed at once.
#include <optional>
#include <string>

#include "net/client.hpp"
#include "net/server.hpp"
#include "net/url.hpp"

namespace cv::ai {

class ReverseProxy {
 public:
  explicit ReverseProxy(net::Url upstream);
  // Forwards `req` with `path` as its path (the route that matched, never the raw text the
  // client sent). A backend that cannot be reached gives 502.
  void forward(net::Request& req, net::ResponseWriter& w, const std::string& path);

  // The upstream URL for a request path and query.
  std::string targetURL(const std::string& path, const std::string& rawQuery) const;

  // The same forward as a plan the server carries out on its event loop, for an upstream
  // it can reach that way (plain HTTP at an IP address); nullopt for any other.
  std::optional<net::ForwardPlan> plan(const net::Request& head, const std::string& path) const;

 private:
  // Path and query as on the upstream's request line.
  std::string targetOf(const std::string& path, const std::string& rawQuery) const;

  net::Url upstream_;
  net::Client client_;
};

}  // namespace cv::ai
