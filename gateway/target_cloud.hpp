#pragma once
// Cloud candidates: a model at a provider with an OpenAI-style API (base URL + request
// path) or an Azure OpenAI resource (deployment URLs), with the provider's key.
#include <memory>
#include <string>
#include <string_view>

#include "gateway/stores_json.hpp"
#include "gateway/target_candidate.hpp"

namespace cv::gateway {

inline constexpr Duration kCloudHandshakeTimeout = std::chrono::seconds(5);

// The options of the one client all cloud calls share: full certificate checks, a 5 s TLS
// handshake limit, no proxy and no time limit of its own (each attempt has one).
net::ClientOptions cloudClientOptions(net::ClientOptions base = {});

// A model name that goes into an Azure URL path must stay one segment: empty names, "/",
// "?", "#", ".." and control characters are refused.
Status checkDeploymentName(std::string_view model);

// Azure: base URL + "/openai/deployments/<model>/chat/completions" (whatever the request
// path) + "?api-version=<v>" when set. Others: base URL + the path without a leading "/v1".
Result<std::string> cloudUrl(const CloudConfig& cfg, const std::string& model, const std::string& path);

// Named after the provider; fails when an Azure deployment name is refused.
Result<Candidate> cloudCandidate(const std::string& provider, const CloudConfig& cfg, const std::string& model,
                                 std::shared_ptr<net::Client> client);

}  // namespace cv::gateway
