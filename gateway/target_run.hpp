#pragma once
// Runs a request against one candidate: each attempt under its own time limit (the body
// read included), retries with backoff on transport errors and 5xx replies.
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "gateway/target_candidate.hpp"

namespace cv::gateway {

inline constexpr Duration kDefaultAttemptLimit = std::chrono::seconds(300);
inline constexpr Duration kMaxBackoff = std::chrono::seconds(30);
// Of a 5xx reply's body at most this much is read, and at most kUpstreamErrorText of it
// goes into the error.
inline constexpr size_t kUpstreamErrorRead = 4096;
inline constexpr size_t kUpstreamErrorText = 200;

// The wait after failure number `failure` (from 1): linear d*i, constant d, exponential
// d*2^(i-1), never more than kMaxBackoff; zero when the delay is not positive.
Duration backoffDelay(const RetryPolicy& policy, int failure);

// A response below 500 with the attempt that produced it. The attempt's time limit keeps
// running over the body; release() (or the destructor) closes the body and ends it.
class TargetReply {
 public:
  TargetReply(std::unique_ptr<net::Response> response, Context attempt)
      : response_(std::move(response)), attempt_(std::move(attempt)) {}
  TargetReply(TargetReply&& o) noexcept : response_(std::move(o.response_)), attempt_(std::move(o.attempt_)) {}
  TargetReply& operator=(TargetReply&&) = delete;
  TargetReply(const TargetReply&) = delete;
  ~TargetReply() { release(); }

  net::Response& response() { return *response_; }
  void release();

 private:
  std::unique_ptr<net::Response> response_;
  Context attempt_;
};

struct AttemptLimits {
  int64_t timeoutSec = 0;  // the gateway's per-attempt limit; 0: kDefaultAttemptLimit
  Clock* clock = &systemClock();  // attempt limits and backoff waits
};

// The time limit of one attempt at `c`: its own, else the gateway's, else the default.
Duration attemptLimit(const Candidate& c, const AttemptLimits& limits);

// Tries the candidate up to retries.max + 1 times. Below 500 the reply comes back at once
// (4xx is never retried). A transport error is "<name>: <cause>", a 5xx
// "<name>: upstream <status>: <start of body>"; after the last attempt the last of these
// is returned. When ctx ends during a wait, its error is returned.
Result<TargetReply> runTarget(const Context& ctx, const std::string& path, const std::string& body,
                              const Candidate& candidate, const std::string& callerToken,
                              const AttemptLimits& limits = {});

}  // namespace cv::gateway
