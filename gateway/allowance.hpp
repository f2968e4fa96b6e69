#pragma once
// The spending check before a request is routed: the control server's word on whether the
// user may spend more on a provider and model, cached briefly. The check fails open: when
// the control server cannot answer, requests go through.
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/flight_board.hpp"
#include "base/lru_cache.hpp"
#include "net/client.hpp"

namespace cv::gateway {

struct Allowance {
  bool allowed = true;
  std::string reason;  // why not, when not allowed
};

class AllowanceGate {
 public:
  virtual ~AllowanceGate() = default;
  virtual Allowance allowed(const Context& ctx, const std::string& userId, const std::string& provider,
                            const std::string& model) = 0;
  // allowed()'s answer when it is known without waiting (cached); nullopt otherwise.
  virtual std::optional<Allowance> knownNow(const std::string& userId, const std::string& provider,
                                            const std::string& model) {
    return std::nullopt;
  }
};

// The reason of a denial that gives none.
inline constexpr std::string_view kDefaultDenialReason = "monthly budget exceeded";

struct AllowanceOptions {
  std::string baseUrl;    // the control server
  std::string authToken;  // sent as the bearer
  bool includeUser = false;  // send "user_id" in the query
  std::shared_ptr<net::Client> client;  // null: one with callTimeout
  size_t cacheEntries = 20000;
  Duration cacheTtl = std::chrono::seconds(120);  // no answer is kept longer
  Duration allowedTtl = std::chrono::seconds(60);
  Duration deniedTtl = std::chrono::seconds(20);
  Duration callTimeout = std::chrono::seconds(5);
  Clock* clock = nullptr;  // null: the system clock
};

class HttpAllowanceGate final : public AllowanceGate {
 public:
  explicit HttpAllowanceGate(AllowanceOptions opts);
  // A cached answer, else GET /api/ai-usage/allowance?models=..&providers=..[&user_id=..].
  // A transport error, a status other than 200 or an undecodable reply allows the request
  // and is not cached, so the next request asks again.
  Allowance allowed(const Context& ctx, const std::string& userId, const std::string& provider,
                    const std::string& model) override;
  std::optional<Allowance> knownNow(const std::string& userId, const std::string& provider,
                                    const std::string& model) override;

 private:
  Result<Allowance> ask(const Context& ctx, const std::string& userId, const std::string& provider,
                        const std::string& model);

  AllowanceOptions opts_;
  LruCache<std::string, Allowance> cache_;
  FlightBoard asking_;  // questions to the control server in flight, by cache key
};

// {"allowed": bool, "reason": string}; a denial without a reason gets kDefaultDenialReason.
// In allowance_json.cpp.
Result<Allowance> parseAllowanceReply(std::string_view body);

}  // namespace cv::gateway
