#pragma once
// Who is calling a gateway: scoped gateway keys, checked with the control server and
// cached, and user tokens, which go to the control-plane validator.
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/flight_board.hpp"
#include "base/lru_cache.hpp"
#include "hosted/auth.hpp"
#include "net/client.hpp"

namespace cv::gateway {

// Every gateway key the control server issues begins with this.
inline constexpr std::string_view kGatewayKeyPrefix = "cvgwk_";

inline constexpr size_t kKeyCacheEntries = 10000;
inline constexpr Duration kKeyCacheTtl = std::chrono::seconds(60);
inline constexpr Duration kKeyVerifyTimeout = std::chrono::seconds(10);

struct GatewayAuthOptions {
  std::string baseUrl;  // the control server
  // Validates user tokens (the control-plane validator); none: user tokens are refused.
  std::shared_ptr<hosted::AuthValidator> fallback;
  std::shared_ptr<net::Client> client;  // null: one with kKeyVerifyTimeout
  size_t cacheEntries = kKeyCacheEntries;
  Duration cacheTtl = kKeyCacheTtl;  // counted from the verification
  Clock* clock = nullptr;            // null: the system clock
};

class GatewayAuthValidator final : public hosted::AuthValidator {
 public:
  explicit GatewayAuthValidator(GatewayAuthOptions opts);

  Result<std::string> validate(const Context& ctx, const std::string& token) override;
  // A gateway key: its cached answer, else GET /api/ai-gateway-keys/verify with the key as
  // bearer (a transport error as it is; any refusal "unauthorized"). Only successes are
  // cached, so a revoked key stops working within the cache's lifetime.
  Result<hosted::ScopedUser> validateWithScope(const Context& ctx, const std::string& token) override;
  std::optional<std::string> knownUser(const std::string& token) override;
  std::optional<hosted::ScopedUser> knownScopedUser(const std::string& token) override;

 private:
  Result<hosted::ScopedUser> verifyKey(const Context& ctx, const std::string& key);

  GatewayAuthOptions opts_;
  LruCache<std::string, hosted::ScopedUser> cache_;
  FlightBoard verifying_;  // verifications in flight, by key
};

// The verify reply: {"user_id", "allow_routes", "allow_providers", "allow_tools",
// "allow_agents"}. No scope when all four lists are absent or null; otherwise each list as
// sent. An undecodable reply or an empty user id is "unauthorized". In auth_json.cpp.
Result<hosted::ScopedUser> parseKeyVerifyReply(std::string_view body);

}  // namespace cv::gateway
