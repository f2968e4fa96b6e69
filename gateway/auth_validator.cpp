/*
 * Resolves a bearer token to a user and, for gateway keys, a scope. The key prefix picks the path:
 * other tokens go to the fallback validator, while a key passes through the cache, the flight
 * board and then a request to the control server, whose decoded answer is cached. The two "known"
 * lookups read just the cache for a key and never start a verification.
 */
#include "gateway/auth_validator.hpp"

#include "base/text.hpp"
#include "hosted/control_request.hpp"

namespace cv::gateway {
namespace {

std::shared_ptr<net::Client> orDefaultClient(std::shared_ptr<net::Client> client) {
  if (client) return client;
  net::ClientOptions co;
  co.timeout = kKeyVerifyTimeout;
  return std::make_shared<net::Client>(co);
}

}  // namespace

// The cache is built from opts_, not from the moved-from opts, which relies on opts_ being
// declared before cache_.
GatewayAuthValidator::GatewayAuthValidator(GatewayAuthOptions opts)
    : opts_(std::move(opts)), cache_(opts_.cacheEntries, opts_.clock ? *opts_.clock : systemClock()) {
  opts_.client = orDefaultClient(std::move(opts_.client));
}

Result<std::string> GatewayAuthValidator::validate(const Context& ctx, const std::string& token) {
  auto user = validateWithScope(ctx, token);
  if (!user) return fail(user.error());
  return std::move(user->userId);
}

Result<hosted::ScopedUser> GatewayAuthValidator::validateWithScope(const Context& ctx, const std::string& token) {
  if (!startsWith(token, kGatewayKeyPrefix)) {
    if (!opts_.fallback) return fail("unauthorized");
    auto user = opts_.fallback->validate(ctx, token);
    if (!user) return fail(user.error());
    return hosted::ScopedUser{std::move(*user), std::nullopt};
  }
  if (auto cached = cache_.get(token)) return std::move(*cached);
  // Requests with one key that miss together verify it once; the others wait and read the
  // cache (a failed verification is not cached, so they then verify for themselves).
  auto flight = verifying_.takeOffOrWait(ctx, token);
  if (!flight.flying())
    if (auto cached = cache_.get(token)) return std::move(*cached);
  // The flight is held until this function returns, after the put, so callers that waited find the
  // entry when they look again.
  auto verified = verifyKey(ctx, token);
  if (!verified) return fail(verified.error());
  cache_.put(token, *verified, opts_.cacheTtl);
  return verified;
}

std::optional<std::string> GatewayAuthValidator::knownUser(const std::string& token) {
  if (!startsWith(token, kGatewayKeyPrefix)) return opts_.fallback ? opts_.fallback->knownUser(token) : std::nullopt;
  auto cached = cache_.get(token);
  if (!cached) return std::nullopt;
  return std::move(cached->userId);
}

std::optional<hosted::ScopedUser> GatewayAuthValidator::knownScopedUser(const std::string& token) {
  if (!startsWith(token, kGatewayKeyPrefix)) return opts_.fallback ? opts_.fallback->knownScopedUser(token) : std::nullopt;
  return cache_.get(token);
}

Result<hosted::ScopedUser> GatewayAuthValidator::verifyKey(const Context& ctx, const std::string& key) {
  auto req = hosted::controlRequest("GET", opts_.baseUrl, "/api/ai-gateway-keys/verify", key);
  if (!req) return fail(req.error());
  auto reply = opts_.client->fetch(ctx, std::move(*req), hosted::kControlReplyLimit);
  if (!reply) return fail(reply.error());
  // Any status but 200 becomes the same "unauthorized", while a failed fetch above keeps its own
  // error.
  if (reply->status != 200) return fail("unauthorized");
  return parseKeyVerifyReply(reply->body);
}

}  // namespace cv::gateway
