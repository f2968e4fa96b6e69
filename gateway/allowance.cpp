/*
 * Answers whether a user may spend on a provider and model, from the cache where possible and
 * otherwise by a call to the control server. The cache and the board of questions in flight use
 * the same key, so callers that miss on the same question line up behind one call. Only decoded
 * answers are cached; a failure turns into a default Allowance, which allows.
 */
#include "gateway/allowance.hpp"

#include <algorithm>
#include <map>

#include "hosted/control_request.hpp"
#include "net/url.hpp"

namespace cv::gateway {
namespace {

std::string cacheKey(const std::string& userId, const std::string& provider, const std::string& model) {
  return userId + "|" + provider + "|" + model;
}

}  // namespace

// opts_ is declared before cache_, so it is already filled when cache_ reads its size and clock
// from it; opts itself has been moved from by then.
HttpAllowanceGate::HttpAllowanceGate(AllowanceOptions opts)
    : opts_(std::move(opts)), cache_(opts_.cacheEntries, opts_.clock ? *opts_.clock : systemClock()) {
  if (!opts_.client) {
    net::ClientOptions co;
    co.timeout = opts_.callTimeout;
    opts_.client = std::make_shared<net::Client>(co);
  }
}

std::optional<Allowance> HttpAllowanceGate::knownNow(const std::string& userId, const std::string& provider,
                                                     const std::string& model) {
  return cache_.get(cacheKey(userId, provider, model));
}

Allowance HttpAllowanceGate::allowed(const Context& ctx, const std::string& userId, const std::string& provider,
                                     const std::string& model) {
  std::string key = cacheKey(userId, provider, model);
  if (auto cached = cache_.get(key)) return std::move(*cached);
  // Requests that miss together ask once; the others wait and read what that call cached.
  auto flight = asking_.takeOffOrWait(ctx, key);
  // A waiter looks in the cache again. If the call it waited for failed, nothing is there, and it
  // goes on to ask for itself.
  if (!flight.flying())
    if (auto cached = cache_.get(key)) return std::move(*cached);
  auto answer = ask(ctx.withTimeout(opts_.callTimeout), userId, provider, model);
  if (!answer) return Allowance{};  // fail open, and ask again next time
  // With the defaults an allowed answer stays 60 s and a denial 20 s; a cacheTtl of 30 s would cut
  // the first to 30 s.
  Duration ttl = std::min(answer->allowed ? opts_.allowedTtl : opts_.deniedTtl, opts_.cacheTtl);
  // Stored while flight is still in scope, so waiters find the answer when they look again.
  cache_.put(key, *answer, ttl);
  return std::move(*answer);
}

Result<Allowance> HttpAllowanceGate::ask(const Context& ctx, const std::string& userId, const std::string& provider,
                                         const std::string& model) {
  std::map<std::string, std::string> query;
  if (opts_.includeUser) query["user_id"] = userId;
  if (!provider.empty()) query["providers"] = provider;
  if (!model.empty()) query["models"] = model;
  std::string path = "/api/ai-usage/allowance";
  if (!query.empty()) path += "?" + net::encodeQuery(query);
  auto req = hosted::controlRequest("GET", opts_.baseUrl, path, opts_.authToken);
  if (!req) return fail(req.error());
  auto reply = opts_.client->fetch(ctx, std::move(*req), hosted::kControlReplyLimit);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail("allowance: HTTP " + std::to_string(reply->status));
  return parseAllowanceReply(reply->body);
}

}  // namespace cv::gateway
