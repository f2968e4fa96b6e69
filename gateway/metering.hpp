#pragma once
// The usage records of one inference request: the inference itself, a cache hit, and each
// guardrail event. Each goes to the reporter at once, which never blocks.
#include <memory>
#include <string>

#include "gateway/usage.hpp"
#include "gateway/usage_scan.hpp"

namespace cv::gateway {

inline constexpr std::string_view kCacheProvider = "cache";
inline constexpr std::string_view kGuardrailProvider = "guardrail";

// A candidate's provider as usage records, scopes and the allowance name it: every
// "local:..." candidate is "local".
std::string providerOf(const std::string& candidateName);

class RequestMeter {
 public:
  // `base`: user, gateway kind, device, route (the requested model) and end user. Without
  // a reporter nothing is sent.
  RequestMeter(std::shared_ptr<UsageReporter> reporter, UsageRecord base)
      : reporter_(std::move(reporter)), base_(std::move(base)) {}

  bool metering() const { return reporter_ != nullptr; }
  void inference(const std::string& candidateName, const std::string& model, int status, const TokenUsage& tokens,
                 Duration latency) const;
  void cacheHit(const TokenUsage& tokens, Duration latency) const;
  void guardrail(const GuardrailEvent& event) const;

 private:
  void send(UsageRecord record) const;

  std::shared_ptr<UsageReporter> reporter_;
  UsageRecord base_;
};

}  // namespace cv::gateway
