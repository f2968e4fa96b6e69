#pragma once
// The classifier the AI gateway's model guardrails ask: a moderation model goes to an OpenAI
// moderation endpoint (with the moderation key, through the moderation proxy, or with the
// key store's "openai" key); any other model is resolved like a request's model and asked
// through its first candidate with a short chat completion.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guardrails/messages.hpp"
#include "gateway/route_router.hpp"
#include "gateway/server_config.hpp"

namespace cv::gateway {

// Of a classifier's reply at most this much is read.
inline constexpr size_t kClassifierReplyLimit = 1u << 20;

struct GuardClassifierSettings {
  std::string moderationKey;       // trimmed non-empty: the OpenAI endpoint with this key
  std::string moderationProxyUrl;  // else, trimmed non-empty: POST to this URL
  std::string deviceToken;         // carried to the proxy when set
  std::string openAiBaseUrl = std::string(kOpenAiBaseUrl);
};

class GuardClassifier {
 public:
  GuardClassifier(std::shared_ptr<GatewayRouter> router, GuardClassifierSettings settings);

  // The answer of `model` on `msgs`; callerToken is the request's bearer token, which a
  // candidate's attempt carries as an inference attempt would.
  Result<std::string> classify(const Context& ctx, const std::string& callerToken, const std::string& model,
                               const std::vector<cv::guardrails::ModMsg>& msgs) const;
  // "safe", or "unsafe" + "\n" + the codes of the flagged categories joined with ",".
  Result<std::string> classifyModeration(const Context& ctx, const std::string& model,
                                         const std::vector<cv::guardrails::ModMsg>& msgs) const;

 private:
  Result<std::string> askModel(const Context& ctx, const std::string& callerToken, const std::string& model,
                               const std::vector<cv::guardrails::ModMsg>& msgs) const;
  // To the first configured of: the moderation key, the proxy, the "openai" provider.
  Result<net::Client::Full> postModeration(const Context& ctx, const std::string& model, const std::string& body) const;

  std::shared_ptr<GatewayRouter> router_;
  GuardClassifierSettings cfg_;
};

// Whether a guard model is a moderation model: trimmed, lower-cased and without a leading
// "openai/", it begins with "omni-moderation" or "text-moderation".
bool isModerationModel(std::string_view model);

}  // namespace cv::gateway
