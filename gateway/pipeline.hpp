#pragma once
// The path of one OpenAI-style request through the gateway: body limit, request checks, key
// scope, allowance, input guardrails, response cache, failover over the router's
// candidates, output guardrails, the relay (streamed piece by piece), the cache store and
// the metering. Also the model list. What the server serves through GatewayRoutes.
#include <atomic>
#include <memory>
#include <string>

#include "gateway/guardrail_steps.hpp"
#include "gateway/allowance.hpp"
#include "gateway/response_cache.hpp"
#include "gateway/route_router.hpp"
#include "gateway/server_config.hpp"
#include "gateway/server_routes.hpp"
#include "gateway/usage.hpp"

namespace cv::gateway {

inline constexpr size_t kMaxInferenceBody = 20u << 20;  // request bodies, and replies read whole to screen
inline constexpr size_t kMaxEndUserBytes = 128;
inline constexpr std::string_view kCacheHeader = "X-CV-Cache";
inline constexpr std::string_view kGuardHeader = "X-CV-Guard";
// Attached to a request the event loop tried to forward and gave back: the candidate it
// tried and why that failed. The handler goes on with the candidates after it.
struct LoopAttempt {
  std::string candidate;
  Error failure;
};

struct PipelineSettings {
  std::string userId;    // the owner: asked about in the allowance, put in usage records
  std::string deviceId;  // in usage records
  GatewayMode mode = GatewayMode::Device;
  std::shared_ptr<UsageReporter> usageReporter;  // none: no metering
  std::shared_ptr<AllowanceGate> allowanceGate;  // none: no spending check
  std::shared_ptr<GuardrailSteps> guardrails;    // none: no guardrail checks
  Clock* clock = &systemClock();                 // latency and cache ages
  size_t maxBody = kMaxInferenceBody;
  size_t cacheEntries = kResponseCacheEntries;
  Duration cacheMaxAge = kResponseCacheMaxAge;
};

class InferencePipeline final : public GatewayRoutes {
 public:
  InferencePipeline(std::shared_ptr<GatewayRouter> router, PipelineSettings settings);

  std::vector<std::string> providers() override;
  int localServers() override;
  std::vector<RefreshLoop> refreshLoops() override;
  void handleModels(net::Request& req, net::ResponseWriter& w) override;
  void handleInference(net::Request& req, net::ResponseWriter& w) override;
  std::optional<net::ForwardPlan> planOnLoop(const net::Request& head, const hosted::ScopedUser& caller) override;

  GatewayRouter& router() { return *router_; }
  // Requests the event loop took on so far (planOnLoop's plans).
  uint64_t loopForwards() const { return loopForwards_.load(std::memory_order_relaxed); }
  ResponseCache& cache() { return cache_; }

 private:
  struct Request;
  bool checkInput(Request& r, net::ResponseWriter& w);
  bool answerFromCache(Request& r, net::ResponseWriter& w);
  void forward(Request& r, net::ResponseWriter& w);
  // The usage record every record of a request starts from.
  UsageRecord baseRecord(const std::string& model, const Json* doc) const;

  std::shared_ptr<GatewayRouter> router_;
  PipelineSettings cfg_;
  ResponseCache cache_;
  std::atomic<uint64_t> loopForwards_{0};
};

}  // namespace cv::gateway
