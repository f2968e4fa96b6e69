#pragma once
// One concrete target of a request: a model on one AI node server (over the mesh or a
// reverse tunnel) or at one cloud provider, with the operation that sends one attempt.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gateway/route_config.hpp"
#include "net/client.hpp"

namespace cv::gateway {

// Sends one attempt: request path ("/v1/chat/completions"), JSON body and the caller's
// bearer token. The response's body stays readable while `ctx` lives.
using SendAttempt = std::function<Result<std::unique_ptr<net::Response>>(
    const Context& ctx, const std::string& path, const std::string& body, const std::string& callerToken)>;

// One attempt as a server's event loop sends it itself: to an IP address, over TLS with
// the trust the candidate's own client uses.
struct WireAttempt {
  std::string host;  // an IP address
  int port = 0;
  std::string target;  // path and query
  std::string hostField;
  std::shared_ptr<net::TlsTrust> tls;  // null: plain HTTP
  std::string tlsName;
  net::Headers fields;  // sent besides Host and Content-Length
};

// The attempt for a request path as a WireAttempt; nullopt when it has no such form.
using WireForm = std::function<std::optional<WireAttempt>(const std::string& path)>;

// The WireAttempt of a POST to `url` by `client` with `fields`: nullopt when the host is a
// name (a lookup would block) or the client goes through a proxy or its own dialler.
std::optional<WireAttempt> wireAttempt(const std::string& url, net::Client& client, net::Headers fields);

struct Candidate {
  // The breaker key and the provider in usage records: "local:<device name>",
  // "local:<device id> (tunnel)" or the cloud provider's name.
  std::string name;
  std::string model;  // the model name the target receives
  SendAttempt send;
  Duration timeout = Duration::zero();  // per attempt; zero: the gateway's
  std::optional<RetryPolicy> retries;
  WireForm wire;  // null: none
};

}  // namespace cv::gateway
