// The spending check against a fake control server: what is asked, how long answers are
// kept (on a manual clock), and that every failure lets requests through.
#include "gateway/allowance.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "base/manual_clock.hpp"
#include "testing/case_name.hpp"
#include "testing/fake_control_server.hpp"

namespace cv::gateway {
namespace {

using cv::testing::PrintTo;
using testing::Reply;
using namespace std::chrono_literals;

constexpr const char* kPath = "/api/ai-usage/allowance";

// Options with one field changed.
template <class Change>
AllowanceOptions optionsWith(Change change) {
  AllowanceOptions opts;
  change(opts);
  return opts;
}

// One gate with its own fake control server and manual clock. The gate is optional because its
// options need the server's URL, which is there only once the members are built. Declared last, it
// is destroyed before the clock it points to and the server it calls.
struct Gate {
  // A test's own options survive except for these three fields, which are overwritten here.
  explicit Gate(AllowanceOptions opts = {}) {
    opts.baseUrl = control.url();
    opts.authToken = "device-token";
    opts.clock = &clock;
    gate.emplace(opts);
  }
  // User and provider are fixed, so only the model changes the cache key.
  Allowance ask(const std::string& model = "openai/gpt-4o") {
    return gate->allowed(Context(), "u1", "openai", model);
  }
  size_t asked() { return control.http().count("GET", kPath); }

  ManualClock clock;
  testing::FakeControlServer control;
  std::optional<HttpAllowanceGate> gate;
};

// keptFor is the smaller of the gate's time for that kind of answer (60 s allowed, 20 s denied)
// and cacheTtl.
struct KeepCase {
  const char* name;
  const char* reply;
  Duration cacheTtl;  // the cache's own limit
  Duration keptFor;
  Allowance answer;
};

class AllowanceCache : public ::testing::TestWithParam<KeepCase> {};

TEST_P(AllowanceCache, KeepsAnAnswerForItsTimeAndNeverPastTheCacheLimit) {
  const auto& c = GetParam();
  Gate g(optionsWith([&](AllowanceOptions& o) { o.cacheTtl = c.cacheTtl; }));
  g.control.http().on("GET", kPath, Reply(200).header("Content-Type", "application/json").body(c.reply));
  // The first round is answered by the server and the second from the cache; both must give the
  // same answer and reason.
  for (int i = 0; i < 2; ++i) {
    auto a = g.ask();
    EXPECT_EQ(a.allowed, c.answer.allowed);
    EXPECT_EQ(a.reason, c.answer.reason);
  }
  // For a 60 s answer the clock goes to 59 s, where the count must still be 1, and then to exactly
  // 60 s, where the entry must be gone and the count 2. The (void) ask in between does not extend
  // the entry's life.
  g.clock.advance(c.keptFor - 1s);
  (void)g.ask();
  EXPECT_EQ(g.asked(), 1u) << "asked again before the answer ran out";
  g.clock.advance(1s);
  auto again = g.ask();
  EXPECT_EQ(again.allowed, c.answer.allowed);
  EXPECT_EQ(g.asked(), 2u) << "kept the answer too long";
}

// The last two rows set cacheTtl below the gate's own times: 30 s against 60 s for an allowed
// answer and 10 s against 20 s for a denial.
INSTANTIATE_TEST_SUITE_P(
    Table, AllowanceCache,
    ::testing::Values(
        KeepCase{"AllowedFor60s", R"({"allowed":true})", 120s, 60s, {true, ""}},
        KeepCase{"DeniedFor20s", R"({"allowed":false,"reason":"team cap reached"})", 120s, 20s,
                 {false, "team cap reached"}},
        KeepCase{"DenialWithoutReasonIsTheMonthlyBudget", R"({"allowed":false})", 120s, 20s,
                 {false, "monthly budget exceeded"}},
        KeepCase{"DenialWithEmptyReason", R"({"allowed":false,"reason":""})", 120s, 20s,
                 {false, "monthly budget exceeded"}},
        KeepCase{"AllowedCappedByTheCache", R"({"allowed":true})", 30s, 30s, {true, ""}},
        KeepCase{"DeniedCappedByTheCache", R"({"allowed":false})", 10s, 10s, {false, "monthly budget exceeded"}}),
    [](const auto& info) { return info.param.name; });

TEST(AllowanceCache, EachUserProviderAndModelIsAskedAboutOnItsOwn) {
  Gate g;
  g.control.replyJson("GET", kPath, 200, {{"allowed", true}});
  (void)g.gate->allowed(Context(), "u1", "openai", "openai/gpt-4o");
  (void)g.gate->allowed(Context(), "u1", "openai", "openai/gpt-4o-mini");
  (void)g.gate->allowed(Context(), "u1", "local", "openai/gpt-4o");
  (void)g.gate->allowed(Context(), "u2", "openai", "openai/gpt-4o");
  // "|" separates the parts, so these two differ although their texts run together.
  (void)g.gate->allowed(Context(), "u1", "open", "ai/gpt");
  (void)g.gate->allowed(Context(), "u1", "open|ai", "gpt");
  // Six different keys so far, such as u1|openai|openai/gpt-4o and u1|local|openai/gpt-4o, hence
  // six questions. Repeating the first one below must be served from the cache and leave the count
  // at six.
  EXPECT_EQ(g.asked(), 6u);
  (void)g.gate->allowed(Context(), "u1", "openai", "openai/gpt-4o");
  EXPECT_EQ(g.asked(), 6u);
}

struct FailCase {
  const char* name;
  Reply reply;
};

class AllowanceFailsOpen : public ::testing::TestWithParam<FailCase> {};

// The count has to rise with every ask, 1 and then 2: had the failure been stored, the second ask
// would have left it at 1.
TEST_P(AllowanceFailsOpen, AllowsAndAsksAgainNextTime) {
  Gate g;
  g.control.http().on("GET", kPath, GetParam().reply);
  for (size_t i = 1; i <= 2; ++i) {
    auto a = g.ask();
    EXPECT_TRUE(a.allowed);
    EXPECT_EQ(a.reason, "");
    EXPECT_EQ(g.asked(), i) << "a failed answer was cached";
  }
}

// The 500 and 403 replies carry a well-formed denial, so they pass only if the status is judged
// before the body is read.
INSTANTIATE_TEST_SUITE_P(
    Table, AllowanceFailsOpen,
    ::testing::Values(FailCase{"ServerError", Reply(500).body(R"({"allowed":false})")},
                      FailCase{"Forbidden", Reply(403).body(R"({"allowed":false})")},
                      FailCase{"NotJson", Reply(200).body("allowed")},
                      FailCase{"NotAnObject", Reply(200).body(R"([false])")},
                      FailCase{"AllowedNotABool", Reply(200).body(R"({"allowed":"no"})")},
                      FailCase{"CutOffBody", Reply(200).closeMidBody(R"({"allowed":fa)", 100)},
                      FailCase{"Reset", Reply(200).reset()}),
    [](const auto& info) { return info.param.name; });

// Here no reply comes at all, so the failure is the transport's and not a status or a body.
TEST(AllowanceFailsOpen, AnUnreachableControlServerAllows) {
  Gate g;
  g.control.http().stop();
  EXPECT_TRUE(g.ask().allowed);
}

TEST(AllowanceFailsOpen, AControlServerSlowerThanTheCallLimitAllows) {
  // The limit runs in real time, not on the manual clock, so it is cut from 5 s to 200 ms to keep
  // the test short. No client is given, so the gate builds its own with the same limit.
  Gate g(optionsWith([](AllowanceOptions& o) { o.callTimeout = 200ms; }));
  g.control.http().on("GET", kPath, Reply(200).stall());
  EXPECT_TRUE(g.ask().allowed);
  // Lets the stalled reply go before the server is torn down.
  g.control.http().release();
}

// Requests that miss the cache together: while the first one's question is out, the others
// wait for it. A denial it brings back is every waiter's answer from the cache; a failure is
// not handed on, each waiter then asks for itself (and is let through).
TEST(AllowanceConcurrentMisses, AskOnceAndShareOnlyACachedAnswer) {
  // askedAfter is the count once all eight callers are done: 1 when the denial is cached and
  // shared, 8 when the first call fails and the seven waiters each ask in turn.
  struct Case {
    const char* name;
    int status;
    size_t askedAfter;
    bool allowed;
  };
  for (const Case& c : {Case{"Denied", 200, 1, false}, Case{"ServerError", 500, 8, true}}) {
    SCOPED_TRACE(c.name);
    Gate g;
    g.control.http().on("GET", kPath, Reply(c.status).stall().body(R"({"allowed":false,"reason":"over"})"));
    // Sized up front and never grown, so each thread can write to its own element through a
    // reference that stays valid. The elements are read only after the joins.
    std::vector<Allowance> answers(8);
    std::vector<std::thread> callers;
    for (auto& a : answers) callers.emplace_back([&] { a = g.ask(); });
    // Holds the test until the first question has reached the server; without it the count below
    // could still be 0.
    ASSERT_TRUE(g.control.waitFor("GET", kPath, 1));
    std::this_thread::sleep_for(50ms);  // the other callers reach the wait meanwhile
    EXPECT_EQ(g.asked(), 1u) << "a second question went out while the first was in flight";
    // Replaces the stalling reply before the release. In the ServerError case the waiters send
    // questions of their own, and those must be answered at once instead of stalling too.
    g.control.http().on("GET", kPath, Reply(c.status).body(R"({"allowed":false,"reason":"over"})"));
    g.control.http().release();
    for (auto& t : callers) t.join();
    EXPECT_EQ(g.asked(), c.askedAfter);
    for (const auto& a : answers) EXPECT_EQ(a.allowed, c.allowed);
  }
}

// Each row gives the exact raw query. Keys come out in alphabetical order, empty parts are left
// out, and reserved characters are escaped, so "a&b" becomes a%26b and cannot start a new
// parameter. The user "u 1" shows up only in the row with includeUser, as u%201.
TEST(AllowanceQuery, SortedKeysOnlyForWhatIsKnownWithTheBearer) {
  struct Case {
    bool includeUser;
    const char* provider;
    const char* model;
    const char* query;
  } cases[] = {
      {false, "openai", "openai/gpt-4o", "models=openai%2Fgpt-4o&providers=openai"},
      {true, "openai", "openai/gpt-4o", "models=openai%2Fgpt-4o&providers=openai&user_id=u%201"},
      {false, "local", "", "providers=local"},
      {false, "", "", ""},
      {false, "a&b", "m=1#x", "models=m%3D1%23x&providers=a%26b"},
  };
  for (const auto& c : cases) {
    Gate g(optionsWith([&](AllowanceOptions& o) { o.includeUser = c.includeUser; }));
    g.control.replyJson("GET", kPath, 200, {{"allowed", true}});
    (void)g.gate->allowed(Context(), "u 1", c.provider, c.model);
    auto reqs = g.control.requests("GET", kPath);
    // An assert, since reqs[0] is read next.
    ASSERT_EQ(reqs.size(), 1u) << c.query;
    EXPECT_EQ(reqs[0].rawQuery, c.query);
    EXPECT_EQ(reqs[0].headers.get("Authorization"), "Bearer device-token");
  }
}

}  // namespace
}  // namespace cv::gateway
