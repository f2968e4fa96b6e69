/*
 * Answers which user a token belongs to by asking the control server and caching the reply per
 * token. A fresh entry is returned without a call; an older one serves as a fallback when the call
 * fails, unless the server refused the token. The lock covers only cache access, never the network
 * call.
 */
#include "hosted/control_plane_validator.hpp"

#include <optional>

#include "hosted/control_request.hpp"

namespace cv::hosted {

ControlPlaneValidator::ControlPlaneValidator(std::string baseUrl, std::shared_ptr<net::Client> client, Clock& clock,
                                             ValidatorTimings timings)
    : baseUrl_(std::move(baseUrl)), client_(std::move(client)), clock_(clock), timings_(timings) {}

// `rejected` is written only when a reply other than 200 arrives, so the caller must start it as
// false.
Result<std::string> ControlPlaneValidator::verify(const Context& ctx, const std::string& token, bool& rejected) {
  auto req = controlRequest("GET", baseUrl_, "/auth/verify-token", token);
  if (!req) return fail(req.error());
  auto reply = client_->fetch(ctx, std::move(*req), kControlReplyLimit);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) {
    rejected = reply->status == 401 || reply->status == 403;
    return fail("verify: HTTP " + std::to_string(reply->status));
  }
  auto userId = parseVerifyReply(reply->body);
  if (!userId) return fail(userId.error());
  if (userId->empty()) return fail("verify: empty user_id");
  return userId;
}

std::optional<std::string> ControlPlaneValidator::knownUser(const std::string& token) {
  TimePoint now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = cache_.find(token);
  if (it == cache_.end() || now >= it->second.freshUntil) return std::nullopt;
  return it->second.userId;
}

Result<std::string> ControlPlaneValidator::validate(const Context& ctx, const std::string& token) {
  // A copy, because the cache may change once the lock is released for the call.
  std::optional<Entry> entry;
  TimePoint now = clock_.now();
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(token); it != cache_.end()) entry = it->second;
  }
  if (entry && now < entry->freshUntil) return entry->userId;

  bool stale = entry && now < entry->staleUntil;
  // Within the stale window the cached answer is a fallback, so a slow server may not hold
  // the caller for long.
  Context callCtx = stale ? ctx.withTimeout(timings_.staleCallTimeout) : ctx;
  bool rejected = false;
  auto userId = verify(callCtx, token, rejected);
  // Read again because the call may have taken time; the new windows start at the answer.
  now = clock_.now();
  auto until = [&](Duration d) { return now + std::chrono::duration_cast<TimePoint::duration>(d); };
  std::lock_guard lock(mu_);
  if (userId) {
    cache_[token] = Entry{*userId, until(timings_.fresh), until(timings_.stale)};
    return userId;
  }
  auto it = cache_.find(token);
  if (rejected && it != cache_.end()) {
    // The control server refused the token: its cached user must not answer for it later,
    // during an outage or before the fresh window would have ended.
    it->second.freshUntil = it->second.staleUntil = now;
  }
  if (!rejected && it != cache_.end() && now < it->second.staleUntil) {
    // Only the fresh window moves. An entry verified at 0 s whose check fails at 661 s is fresh
    // until 721 s, but its stale limit stays at 24 hours, so repeated failures cannot renew it
    // indefinitely.
    it->second.freshUntil = until(timings_.fresh);
    return it->second.userId;
  }
  return fail(userId.error());
}

}  // namespace cv::hosted
