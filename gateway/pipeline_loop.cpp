// The plain inference requests the server's event loop forwards itself: a known caller, a
// body read whole, no guardrails or cache in play, and a first target reachable at an IP
// address. The reply goes straight from the target to the client; what the handler would
// record (breaker, metering, the log line) is recorded as it passes. A target that fails
// before its reply goes out gives the request back to the handler, which goes on with the
// next candidates exactly as if it had made that attempt itself.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "gateway/metering.hpp"
#include "gateway/pipeline.hpp"
#include "gateway/route_context.hpp"
#include "gateway/side_buffers.hpp"
#include "gateway/target_run.hpp"
#include "hosted/key_scope.hpp"

namespace cv::gateway {
namespace {

constexpr std::string_view kTag = "[gateway]";

class LoopAttemptWatcher final : public net::ForwardWatcher {
 public:
  LoopAttemptWatcher(std::shared_ptr<GatewayRouter> router, RequestMeter meter, const Candidate& target,
                     bool moreCandidates, std::string path, std::string model, Clock& clock)
      : router_(std::move(router)), meter_(std::move(meter)), name_(target.name), targetModel_(target.model),
        more_(moreCandidates), path_(std::move(path)), model_(std::move(model)), clock_(clock),
        start_(clock.now()) {}

  bool onReplyHead(int status, const net::Headers& fields) override {
    if (status >= 500) {
      router_->breaker().fail(name_);
      failure_ = Error(fmt::format("{}: upstream {}", name_, status));
      CV_LOG("{} {} model={} target={} FAIL ({}) — trying next", kTag, path_, model_, name_, failure_->message());
      return false;
    }
    router_->breaker().ok(name_);
    if (status == 404 && more_) {
      failure_ = Error(fmt::format("{}: model {} not available (404)", name_, goQuote(targetModel_)));
      CV_LOG("{} {} model={} target={} 404 model-not-found — trying next", kTag, path_, model_, name_);
      return false;
    }
    stream_ = startsWith(toLower(fields.get("Content-Type")), "text/event-stream");
    headAccepted_ = true;
    return true;
  }

  void onReplyBody(std::string_view bytes) override {
    if (meter_.metering()) tail_.write(bytes);
  }

  bool onFailedEarly(const Error& why) override {
    // Once the target answered, a reply that breaks before its first byte is a 502 of
    // this request, not a reason to try another target.
    if (headAccepted_) return false;
    router_->breaker().fail(name_);
    failure_ = Error(name_ + ": " + why.message());
    CV_LOG("{} {} model={} target={} FAIL ({}) — trying next", kTag, path_, model_, name_, why.message());
    return true;
  }

  std::string badGatewayBody(const Error& why) override {
    std::string text = headAccepted_ ? "upstream reply failed: " + why.message() : "all targets failed: " + why.message();
    return Json({{"error", text}}).dump() + "\n";
  }

  void onEnd(int status, const std::optional<Error>& failure) override {
    if (failure) {
      // The target failed after its status line: never recorded as its status.
      status = 502;
      CV_LOG("{} {} model={} → {} reply cut off: {}", kTag, path_, model_, name_, failure->message());
    }
    Duration took = clock_.now() - start_;
    if (meter_.metering()) meter_.inference(name_, targetModel_, status, extractUsage(tail_.tail()), took);
    CV_LOG("{} {} model={} → {} ({}) status={} {} in {}", kTag, path_, model_, name_, targetModel_, status,
           stream_ ? "stream" : "json", goDuration(std::chrono::round<std::chrono::milliseconds>(took)));
  }

  void giveBack(net::Request& req) override {
    req.attach(LoopAttempt{name_, failure_.value_or(Error(name_ + ": failed"))});
  }

 private:
  std::shared_ptr<GatewayRouter> router_;
  RequestMeter meter_;
  std::string name_;
  std::string targetModel_;
  bool more_;
  std::string path_;
  std::string model_;
  Clock& clock_;
  TimePoint start_;
  TailBuffer tail_;
  bool stream_ = false;
  bool headAccepted_ = false;
  std::optional<Error> failure_;
};

}  // namespace

std::optional<net::ForwardPlan> InferencePipeline::planOnLoop(const net::Request& head,
                                                              const hosted::ScopedUser& caller) {
  if (head.method != "POST" || !head.body || head.contentLength <= 0) return std::nullopt;
  auto body = net::readAll(*head.body, kLoopBodyLimit);
  if (!body) return std::nullopt;
  std::optional<Json> doc;
  if (auto parsed = parseJson(*body); parsed && parsed->is_object()) doc = std::move(*parsed);
  if (!doc) return std::nullopt;  // the handler gives the error
  std::string model = jsonString(*doc, "model");
  if (model.empty()) return std::nullopt;
  const bool stream = jsonBool(*doc, "stream");
  UsageRecord base = baseRecord(model, &*doc);
  RouteCtx rc = buildRouteCtx(model, base.endUser, &*doc, [&head](std::string_view name) { return head.headers.get(name); });
  doc.reset();

  // Guardrails and the cache are the handler's work.
  if (cfg_.guardrails && router_->routes().guardrailsFor(model)) return std::nullopt;
  if (!stream && router_->routes().cacheSettings().enabled) return std::nullopt;

  auto candidates = router_->resolve(model, &rc);
  if (!candidates || candidates->empty()) return std::nullopt;
  if (const auto& scope = caller.scope) {
    if (!hosted::allowsEmptyMeansAll(scope->allowRoutes, model)) return std::nullopt;
    if (scope->allowProviders && !scope->allowProviders->empty()) {
      std::erase_if(*candidates, [&](const Candidate& c) {
        return !hosted::allowsEmptyMeansAll(scope->allowProviders, providerOf(c.name));
      });
      if (candidates->empty()) return std::nullopt;
    }
  }
  if (cfg_.allowanceGate) {
    const Candidate& first = candidates->front();
    std::string provider = providerOf(first.name);
    auto known = cfg_.allowanceGate->knownNow(cfg_.userId, provider, provider + "/" + first.model);
    if (!known || !known->allowed) return std::nullopt;
  }

  size_t i = 0;
  while (i < candidates->size() && router_->breaker().open((*candidates)[i].name)) ++i;
  if (i == candidates->size()) return std::nullopt;
  const Candidate& target = (*candidates)[i];
  // Retries wait between attempts: the handler's work.
  if ((target.retries && target.retries->max > 0) || !target.wire) return std::nullopt;
  auto wire = target.wire(head.path);
  if (!wire) return std::nullopt;

  net::ForwardPlan plan;
  plan.host = std::move(wire->host);
  plan.port = wire->port;
  plan.target = std::move(wire->target);
  plan.hostField = std::move(wire->hostField);
  plan.tls = std::move(wire->tls);
  plan.tlsName = std::move(wire->tlsName);
  plan.setFields = std::move(wire->fields);
  plan.dropClientFields = true;  // the caller's token and fields stay here
  if (target.model != model) plan.body = rewriteModel(*body, target.model);
  plan.timeout = attemptLimit(target, router_->attemptLimits());
  plan.logTag = std::string(kTag);
  loopForwards_.fetch_add(1, std::memory_order_relaxed);
  plan.watcher = std::make_shared<LoopAttemptWatcher>(router_, RequestMeter(cfg_.usageReporter, std::move(base)), target,
                                                      i + 1 < candidates->size(), head.path, model, *cfg_.clock);
  return plan;
}

}  // namespace cv::gateway
