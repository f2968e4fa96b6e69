/*
 * Checks the backoff arithmetic, the retry loop and the attempt limits on a manual clock, so the
 * long waits take no real time. Where a timer has to fire or be interrupted, the blocking call
 * runs in a second thread: the test waits until the timer is due, advances the clock or cancels,
 * and joins before it reads the result. Targets are scripted closures except in the last test,
 * which sends through a real client to a fake HTTP server.
 */
#include "gateway/target_run.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/manual_clock.hpp"
#include "gateway/target_cloud.hpp"
#include "testing/fake_http_server.hpp"

namespace cv::gateway {
namespace {

using namespace std::chrono_literals;

// A reply held in memory, as a target would give it.
class CannedResponse final : public net::Response {
 public:
  // `status` is inherited, so it is assigned in the body and not in the initializer list.
  CannedResponse(int st, std::string body) : reader_(std::move(body)) { status = st; }
  net::Reader& body() override { return reader_; }
  void close() override {}

 private:
  net::StringReader reader_;
};

// A candidate whose attempts answer with the scripted statuses (the last one repeats) and
// which notes the clock's time at each attempt.
struct ScriptedTarget {
  // Must not be empty: attempts index it with size() - 1 as the upper bound.
  std::vector<int> statuses;
  std::string errorBody = "oops";
  ManualClock& clock;
  std::mutex mu;  // guards calls
  std::vector<TimePoint> calls;

  Candidate candidate(std::optional<RetryPolicy> retries) {
    Candidate c;
    c.name = "cloudy";
    c.model = "m";
    c.retries = retries;
    // Captures `this`, so the target must outlive the candidates it makes.
    c.send = [this](const Context&, const std::string&, const std::string&,
                    const std::string&) -> Result<std::unique_ptr<net::Response>> {
      std::lock_guard lock(mu);
      // The number of earlier calls picks the status: {502, 503, 200} answers calls 1 to 3 in
      // order, and a fourth would get 200 again.
      size_t i = std::min(calls.size(), statuses.size() - 1);
      calls.push_back(clock.now());
      return std::unique_ptr<net::Response>(std::make_unique<CannedResponse>(statuses[i], errorBody));
    };
    return c;
  }
  size_t attempts() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

struct BackoffCase {
  Backoff backoff;
  int64_t delayMs;
  int failure;
  int64_t wantMs;
};

class BackoffDelay : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(BackoffDelay, FollowsTheKindAndStopsAtThirtySeconds) {
  const auto& c = GetParam();
  // The 5 is the retry count, which backoffDelay() does not read.
  RetryPolicy p{5, c.backoff, c.delayMs};
  EXPECT_EQ(backoffDelay(p, c.failure), std::chrono::milliseconds(c.wantMs));
}

// Exponential 100 at failure 5 is 100 * 2^4 = 1600. Exponential 10'000 at failure 4 doubles to
// 20'000 and 40'000, then stops and is cut to 30'000. The constant 45'000 shows that the cap holds
// without any growth too.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BackoffDelay,
    ::testing::Values(BackoffCase{Backoff::Linear, 100, 1, 100}, BackoffCase{Backoff::Linear, 100, 3, 300},
                      BackoffCase{Backoff::Constant, 250, 4, 250}, BackoffCase{Backoff::Exponential, 100, 1, 100},
                      BackoffCase{Backoff::Exponential, 100, 5, 1600},
                      BackoffCase{Backoff::Exponential, 10'000, 4, 30'000},
                      BackoffCase{Backoff::Linear, 20'000, 2, 30'000}, BackoffCase{Backoff::Constant, 45'000, 1, 30'000},
                      BackoffCase{Backoff::Exponential, 0, 3, 0},
                      BackoffCase{Backoff::Exponential, 1, 62, 30'000}));

TEST(RunTarget, NineRetriesOfAnUnknownBackoffMakeSixAttemptsWithDoublingWaits) {
  ManualClock clock;
  ScriptedTarget target{{500}, "oops", clock};
  // The results below show what the policy becomes: five retries instead of 9, and doubling waits
  // for the unknown kind.
  Candidate c = target.candidate(normalizeRetryPolicy(9, "fibonacci", 100));
  const TimePoint start = clock.now();

  std::optional<Result<TargetReply>> result;
  // A timeoutSec of 0 selects the default attempt limit of 300 s, far beyond the waits tested
  // here.
  std::thread runner([&] { result.emplace(runTarget(Context(), "/v1/chat/completions", "{}", c, "t", {0, &clock})); });
  for (auto wait : {100ms, 200ms, 400ms, 800ms, 1600ms}) {
    // The clock may move only once the runner is waiting; advanced earlier, it would shift the
    // time from which the wait counts.
    ASSERT_TRUE(clock.waitForTimerDue(wait)) << "no wait of " << wait.count() << " ms";
    clock.advance(wait);
  }
  runner.join();

  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "cloudy: upstream 500: oops");
  ASSERT_EQ(target.attempts(), 6u);
  std::vector<int64_t> offsetsMs;
  // Reading `calls` without the mutex is fine here because the runner has been joined.
  for (auto t : target.calls) offsetsMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
  // These are running sums of the waits: 100, then 100 + 200 = 300, up to 1500 + 1600 = 3100.
  EXPECT_EQ(offsetsMs, (std::vector<int64_t>{0, 100, 300, 700, 1500, 3100}));
}

TEST(RunTarget, BelowFiveHundredComesBackAtOnceWithoutRetry) {
  ManualClock clock;
  // 499 is the last status before the range that is retried. The policy would allow five retries,
  // so a single attempt shows that the status decides.
  for (int status : {200, 404, 429, 499}) {
    ScriptedTarget target{{status}, "body", clock};
    auto reply = runTarget(Context(), "/v1/embeddings", "{}", target.candidate(RetryPolicy{5, Backoff::Constant, 100}),
                           "t", {0, &clock});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->response().status, status);
    EXPECT_EQ(target.attempts(), 1u);
    EXPECT_EQ(*reply->response().readAll(), "body");
  }
}

TEST(RunTarget, RecoversWhenALaterAttemptSucceeds) {
  ManualClock clock;
  ScriptedTarget target{{502, 503, 200}, "x", clock};
  // With a zero delay runTarget() skips the sleep, so this can run on the test's own thread with
  // nobody advancing the clock.
  auto reply = runTarget(Context(), "/v1/chat/completions", "{}", target.candidate(RetryPolicy{2, Backoff::Constant, 0}),
                         "t", {0, &clock});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->response().status, 200);
  EXPECT_EQ(target.attempts(), 3u);
}

TEST(RunTarget, CutsTheFailedReplyToTwoHundredBytes) {
  ManualClock clock;
  // The 5150 bytes exceed both limits: 4096 are read and 200 kept, which are the 150 'a' and the
  // first 50 'b'. The ellipsis comes on top of the 200.
  ScriptedTarget target{{503}, std::string(150, 'a') + std::string(5000, 'b'), clock};
  // Without a policy runTarget() falls back to a default RetryPolicy, which makes just one
  // attempt.
  auto reply = runTarget(Context(), "/v1/chat/completions", "{}", target.candidate(std::nullopt), "t", {0, &clock});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "cloudy: upstream 503: " + std::string(150, 'a') + std::string(50, 'b') + "…");
  EXPECT_EQ(target.attempts(), 1u);
}

TEST(RunTarget, TransportErrorsNameTheCandidateAndKeepTheCause) {
  const Error refused = Error::sentinel("connection refused");
  Candidate c;
  c.name = "local:desk";
  int calls = 0;
  c.send = [&](const Context&, const std::string&, const std::string&,
               const std::string&) -> Result<std::unique_ptr<net::Response>> {
    ++calls;
    return fail(refused);
  };
  c.retries = RetryPolicy{1, Backoff::Constant, 0};
  // The default limits use the system clock; the zero delay keeps the retry from costing real
  // time.
  auto reply = runTarget(Context(), "/v1/chat/completions", "{}", c, "t");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "local:desk: connection refused");
  // The name is put in front of the message, yet the original error can still be found as the
  // cause.
  EXPECT_TRUE(reply.error().is(refused));
  EXPECT_EQ(calls, 2);
}

TEST(RunTarget, TheRequestEndingDuringAWaitEndsTheRun) {
  ManualClock clock;
  ScriptedTarget target{{500}, "down", clock};
  Candidate c = target.candidate(RetryPolicy{3, Backoff::Constant, 1000});
  Context request;
  std::optional<Result<TargetReply>> result;
  std::thread runner([&] { result.emplace(runTarget(request, "/v1/chat/completions", "{}", c, "t", {0, &clock})); });
  ASSERT_TRUE(clock.waitForTimerDue(1000ms));
  // The clock is never advanced, so only this cancel can end the wait of 1000 ms.
  request.cancel();
  runner.join();
  ASSERT_FALSE(result->has_value());
  // The request's own error replaces the "upstream 500" of the failed attempt.
  EXPECT_TRUE(result->error().is(errCanceled()));
  EXPECT_EQ(target.attempts(), 1u);
}

struct LimitCase {
  Duration candidateTimeout;
  int64_t timeoutSec;
  Duration want;
};

class AttemptLimit : public ::testing::TestWithParam<LimitCase> {};

// An attempt that never answers ends exactly when its limit passes on the clock.
TEST_P(AttemptLimit, TheCandidatesElseTheGatewaysElseFiveMinutes) {
  const auto& lc = GetParam();
  ManualClock clock;
  Candidate c;
  c.name = "slow";
  c.timeout = lc.candidateTimeout;
  c.send = [](const Context& ctx, const std::string&, const std::string&,
              const std::string&) -> Result<std::unique_ptr<net::Response>> {
    // Bounds the wait, so a limit that never fires gives a readable failure and not a hang.
    if (!ctx.waitFor(20s)) return fail("never ended");
    return fail(ctx.err());
  };
  std::optional<Result<TargetReply>> result;
  std::thread runner([&] { result.emplace(runTarget(Context(), "/v1/chat/completions", "{}", c, "t", {lc.timeoutSec, &clock})); });
  // The timer must be due at the expected limit; with no retry policy set, one timeout ends the
  // run.
  ASSERT_TRUE(clock.waitForTimerDue(lc.want));
  clock.advance(lc.want);
  runner.join();
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().is(errDeadlineExceeded())) << result->error().message();
}

// The candidate's 1500 ms wins over the gateway's 7 s; a zero falls through to the 7 s; with 0 or
// -3 from the gateway as well, the default of 300 s applies.
INSTANTIATE_TEST_SUITE_P(Limits, AttemptLimit,
                         ::testing::Values(LimitCase{1500ms, 7, 1500ms}, LimitCase{Duration::zero(), 7, 7s},
                                           LimitCase{Duration::zero(), 0, 300s}, LimitCase{Duration::zero(), -3, 300s}));

// The attempt's limit still runs while the caller reads the body: a reply that stalls
// after its first bytes is cut when the limit passes.
TEST(RunTarget, TheAttemptLimitCutsAStalledBody) {
  testing::FakeHttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", testing::Reply(200).chunk("data: first\n\n").stall());
  ManualClock clock;
  auto client = std::make_shared<net::Client>(cloudClientOptions());
  // The base URL ends in "/v1" and cloudUrl() drops that prefix from the path, so the request
  // reaches the route registered above.
  auto c = cloudCandidate("openai", CloudConfig{"sk", upstream.url() + "/v1", "", "", ""}, "gpt", client);
  ASSERT_TRUE(c);
  c->timeout = 5s;

  auto reply = runTarget(Context(), "/v1/chat/completions", "{}", *c, "t", {0, &clock});
  ASSERT_TRUE(reply) << reply.error().message();
  char buf[64];
  auto first = reply->response().read(buf, sizeof buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "data: first\n\n");

  std::optional<Result<size_t>> next;
  // The read blocks on the stalled body, so it needs its own thread. `buf` belongs to that thread
  // until the join.
  std::thread reader([&] { next.emplace(reply->response().read(buf, sizeof buf)); });
  // The limit has been running since runTarget() started the attempt, and the clock has not moved
  // since, so the full 5 s are still left.
  ASSERT_TRUE(clock.waitForTimerDue(5s));
  clock.advance(5s);
  reader.join();
  ASSERT_FALSE(next->has_value());
  EXPECT_TRUE(next->error().is(errDeadlineExceeded())) << next->error().message();
}

}  // namespace
}  // namespace cv::gateway
