/*
 * Runs the retry loop for one candidate and turns its outcome into a TargetReply or one error.
 * Each pass derives a fresh context from the caller's, so a limit covers one attempt only; a reply
 * below 500 takes that context along, and a failed attempt has it cancelled before the wait. The
 * waits run on the caller's context, so ending the request also ends the loop.
 */
#include "gateway/target_run.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace cv::gateway {
namespace {

// The start of a failed reply's body, for the error text.
std::string errorSnippet(net::Response& resp) {
  std::string text(kUpstreamErrorRead, '\0');
  size_t have = 0;
  while (have < text.size()) {
    auto n = resp.read(text.data() + have, text.size() - have);
    // A read error ends the snippet like the end of the body does; what arrived so far is kept.
    if (!n || *n == 0) break;
    have += *n;
  }
  resp.close();
  text.resize(have);
  if (text.size() > kUpstreamErrorText) text = text.substr(0, kUpstreamErrorText) + "…";
  return text;
}

}  // namespace

Duration attemptLimit(const Candidate& c, const AttemptLimits& limits) {
  if (c.timeout > Duration::zero()) return c.timeout;
  if (limits.timeoutSec > 0) return std::chrono::seconds(limits.timeoutSec);
  return kDefaultAttemptLimit;
}

void TargetReply::release() {
  // A moved-from reply has a null response, so its destructor returns here. This also makes a
  // second release() harmless.
  if (!response_) return;
  response_->close();
  response_.reset();
  attempt_.cancel();
}

Duration backoffDelay(const RetryPolicy& policy, int failure) {
  if (policy.delayMs <= 0 || failure < 1) return Duration::zero();
  const int64_t capMs = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackoff).count();
  int64_t ms = policy.delayMs;
  switch (policy.backoff) {
    case Backoff::Constant:
      break;
    case Backoff::Linear:
      // Dividing the cap avoids overflow in the product: for 20000 ms at failure 2, 30000 / 2 =
      // 15000 is less than 20000, so the cap is used.
      ms = ms > capMs / failure ? capMs : ms * failure;
      break;
    case Backoff::Exponential:
      // Stopping at the cap keeps a high failure number from overflowing: 1 ms at failure 62 stops
      // at 32768, which the min below cuts to 30000.
      for (int i = 1; i < failure && ms < capMs; ++i) ms *= 2;
      break;
  }
  return std::chrono::milliseconds(std::min(ms, capMs));
}

Result<TargetReply> runTarget(const Context& ctx, const std::string& path, const std::string& body,
                              const Candidate& candidate, const std::string& callerToken,
                              const AttemptLimits& limits) {
  const RetryPolicy policy = candidate.retries.value_or(RetryPolicy{});
  const int attempts = policy.max + 1;
  const Duration limit = attemptLimit(candidate, limits);
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    Context attemptCtx = ctx.withTimeout(limit, *limits.clock);
    auto resp = candidate.send(attemptCtx, path, body, callerToken);
    if (!resp) {
      last = Error::withCause(candidate.name + ": " + resp.error().message(), resp.error());
    } else if ((*resp)->status < 500) {
      return TargetReply(std::move(*resp), std::move(attemptCtx));
    } else {
      int status = (*resp)->status;
      // The snippet must be read before the cancel below, as the body is readable only while the
      // attempt's context lives.
      last = Error(fmt::format("{}: upstream {}: {}", candidate.name, status, errorSnippet(**resp)));
    }
    attemptCtx.cancel();
    if (attempt == attempts) break;
    Duration wait = backoffDelay(policy, attempt);
    if (wait > Duration::zero() && !sleepFor(ctx, wait, *limits.clock)) return fail(ctx.err());
  }
  return fail(last);
}

}  // namespace cv::gateway
