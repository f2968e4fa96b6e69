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

struct Candidate {
  // The breaker key and the provider in usage records: "local:<device name>",
  // "local:<device id> (tunnel)" or the cloud provider's name.
  std::string name;
  std::string model;  // the model name the target receives
  SendAttempt send;
  Duration timeout = Duration::zero();  // per attempt; zero: the gateway's
  std::optional<RetryPolicy> retries;
};

}  // namespace cv::gateway
