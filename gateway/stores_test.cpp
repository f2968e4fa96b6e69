/*
 * Runs the three routing stores against a fake control server and a clock the tests move by hand.
 * One parameterized test first fills the stores, then breaks a single endpoint and checks that the
 * old data stays and that the expected line is logged. The others check the request each store
 * sends, what it keeps of a reply, when it logs, and how the refresh loop is timed. Log capture is
 * started just before the calls whose lines are counted.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/task.hpp"
#include "gateway/stores_test_util.hpp"
#include "testing/captured_log.hpp"

namespace cv::gateway {
namespace {

using namespace std::chrono_literals;
using test::ControlFixture;
using testing::Reply;

// One store of each kind on the same fixture. It holds a reference, so the fixture must outlive
// it; the tests declare the fixture first.
struct Stores {
  ControlFixture& f;
  TargetCache targets{f.source()};
  KeyStore keys{f.source()};
  RouteStore routes{f.source(), false, RouteConfig{}};
};

// Three kinds of failure are met here: a status other than 200, a 200 whose body cannot be used,
// and a reply that does not finish.
enum class Breakage { Status500, Status404, Garbage, WrongShape, Stall };

// The store is named by text, which picks both the endpoint to break and the refresh to call; any
// name but "targets" and "keys" means the routes.
struct FailureCase {
  std::string store;  // "targets", "keys", "routes"
  Breakage breakage;
  std::string wantLog;  // "" when the failure is silent
};

// Lets GoogleTest print a readable parameter, such as "keys/1" for the keys store with Status404.
std::ostream& operator<<(std::ostream& os, const FailureCase& c) {
  return os << c.store << "/" << static_cast<int>(c.breakage);
}

class StoreRefreshFailure : public ::testing::TestWithParam<FailureCase> {};

// Whatever goes wrong, a store keeps what its last good refresh gave it.
TEST_P(StoreRefreshFailure, KeepsTheOldDataAndLogsAsTold) {
  const auto& fc = GetParam();
  ControlFixture f;
  // The good replies give each store exactly one entry, so a wrongly emptied store shows up as a
  // count of 0.
  f.servers(Json::array({test::serverJson("d1", "desk", "https://100.64.0.2:36130", "ab", {"llama3"})}));
  f.keys({{"openai", test::cloudJson("https://api.example/v1")}});
  f.routes({{"routes", {{"fast", {{"targets", Json::array({{{"type", "cloud"}, {"provider", "openai"}, {"model", "m"}}})}}}}},
            {"default", "fast"}});
  Stores s{f};
  s.targets.refresh(Context());
  s.keys.refresh(Context());
  s.routes.refresh(Context());
  // Guards the test itself: without loaded data, the checks after the failure would prove nothing.
  ASSERT_EQ(s.targets.count(), 1u);
  ASSERT_EQ(s.keys.providers(), std::vector<std::string>{"openai"});
  ASSERT_EQ(s.routes.names(), std::vector<std::string>{"fast"});

  // Just the chosen store's endpoint is changed; the other two stores are not refreshed again.
  std::string path = fc.store == "targets" ? test::kServersPath : fc.store == "keys" ? test::kKeysPath : test::kRoutesPath;
  auto& http = f.control.http();
  switch (fc.breakage) {
    case Breakage::Status500: http.on("GET", path, Reply(500).body("boom")); break;
    case Breakage::Status404: http.on("GET", path, Reply(404).body("no")); break;
    case Breakage::Garbage: http.on("GET", path, Reply(200).body("<html>")); break;
    case Breakage::WrongShape:
      // One body suits all three stores, since each section has the wrong type for its parser:
      // text for the server list, a list for the providers and a number for the routes.
      http.on("GET", path, Reply(200).body(R"({"servers":"x","providers":[1],"routes":7})"));
      break;
    case Breakage::Stall: http.on("GET", path, Reply(200).stall()); break;
  }
  auto refresh = [&] {
    if (fc.store == "targets") s.targets.refresh(Context());
    else if (fc.store == "keys") s.keys.refresh(Context());
    else s.routes.refresh(Context());
  };
  // Started after the good refreshes, whose "loaded" and "online" lines would otherwise be
  // counted.
  testing::CapturedLog log;
  if (fc.breakage == Breakage::Stall) {
    // The refresh blocks until its time limit passes, so it runs on a second thread while this one
    // moves the clock.
    std::thread t(refresh);
    // Advancing before the call has set its timer would put the deadline after the new time, and
    // the join below would hang. The 10 s equal kMaterialCallLimit.
    ASSERT_TRUE(f.clock.waitForTimerDue(10s));
    f.clock.advance(10s);
    // Joined before the checks, so the store's work and its log line are complete.
    t.join();
  } else {
    refresh();
  }

  // All three stores are checked, so a failure in one must leave the others as they were too.
  EXPECT_EQ(s.targets.count(), 1u);
  EXPECT_EQ(s.keys.providers(), std::vector<std::string>{"openai"});
  EXPECT_EQ(s.routes.names(), std::vector<std::string>{"fast"});
  EXPECT_EQ(s.routes.defaultRoute(), "fast");
  if (fc.wantLog.empty()) {
    // Silent means no gateway line of any kind, not just the absence of one message.
    EXPECT_EQ(log.count("[gateway]"), 0u) << ::testing::PrintToString(log.lines());
  } else {
    // Exactly one match: a failed refresh must not be logged twice, once by the fetch and again by
    // the store.
    EXPECT_EQ(log.count(fc.wantLog), 1u) << ::testing::PrintToString(log.lines());
  }
}

// Every store meets every breakage. The 404 rows differ on purpose: discovery logs it, while the
// key and route stores pass On404::Silent and expect no line.
INSTANTIATE_TEST_SUITE_P(
    Failures, StoreRefreshFailure,
    ::testing::Values(
        FailureCase{"targets", Breakage::Status500, "[gateway] discovery: HTTP 500"},
        FailureCase{"targets", Breakage::Status404, "[gateway] discovery: HTTP 404"},
        FailureCase{"targets", Breakage::Garbage, "[gateway] discovery decode: "},
        FailureCase{"targets", Breakage::WrongShape, "[gateway] discovery decode: "},
        FailureCase{"targets", Breakage::Stall, "context deadline exceeded"},
        FailureCase{"keys", Breakage::Status500, "[gateway] key refresh: HTTP 500"},
        FailureCase{"keys", Breakage::Status404, ""},
        FailureCase{"keys", Breakage::Garbage, "[gateway] key refresh decode: "},
        FailureCase{"keys", Breakage::WrongShape, "[gateway] key refresh decode: "},
        FailureCase{"keys", Breakage::Stall, "[gateway] key refresh: "},
        FailureCase{"routes", Breakage::Status500, "[gateway] route refresh: HTTP 500"},
        FailureCase{"routes", Breakage::Status404, ""},
        FailureCase{"routes", Breakage::Garbage, "[gateway] route refresh decode: "},
        FailureCase{"routes", Breakage::WrongShape, "[gateway] route refresh decode: "},
        FailureCase{"routes", Breakage::Stall, "[gateway] route refresh: "}));

// Empty replies are enough here, because the requests are checked and not the stored data.
TEST(StoreRefresh, CallsTheControlServerWithTheDeviceTokenAndId) {
  ControlFixture f;
  f.servers(Json::array());
  f.keys(Json::object());
  f.routes(Json::object());
  Stores s{f};
  s.targets.refresh(Context());
  s.keys.refresh(Context());
  s.routes.refresh(Context());
  for (const char* path : {test::kServersPath, test::kKeysPath, test::kRoutesPath}) {
    auto reqs = f.control.requests("GET", path);
    ASSERT_EQ(reqs.size(), 1u) << path;
    EXPECT_EQ(reqs[0].headers.get("Authorization"), "Bearer device-token") << path;
    // The server list is asked for without a query; the key and route calls name the device.
    EXPECT_EQ(reqs[0].rawQuery, std::string(path) == test::kServersPath ? "" : "device_id=dev-self") << path;
  }
}

// Four providers are offered and two remain: one has an empty key and another has no base URL.
TEST(KeyStore, KeepsProvidersWithKeyAndBaseUrlAndLogsWhenTheCountChanges) {
  ControlFixture f;
  Json providers = {{"openai", test::cloudJson("https://a/v1")},
                    {"anthropic", test::cloudJson("https://b/v1")},
                    {"nokey", {{"key", ""}, {"base_url", "https://c"}}},
                    {"nobase", {{"key", "k"}}}};
  f.keys(providers);
  KeyStore keys{f.source()};
  testing::CapturedLog log;
  keys.refresh(Context());
  // The second refresh goes from 2 providers to 2, so it must add no log line to the one written
  // for 0 to 2.
  keys.refresh(Context());
  // The reply lists openai first; the names come back sorted because the store keeps them in a
  // map.
  EXPECT_EQ(keys.providers(), (std::vector<std::string>{"anthropic", "openai"}));
  EXPECT_FALSE(keys.get("nokey"));
  ASSERT_TRUE(keys.get("anthropic"));
  EXPECT_EQ(keys.get("anthropic")->baseUrl, "https://b/v1");
  EXPECT_EQ(log.count("[gateway] cloud providers loaded: [anthropic openai]"), 1u);
}

// Also covers model lookup and the pinned clients, using two servers that both offer m2.
TEST(TargetCache, LogsTheServerCountOnlyWhenItChanges) {
  ControlFixture f;
  f.servers(Json::array({test::serverJson("d1", "a", "https://x:1", "ab", {"m1", "m2"}),
                         test::serverJson("d2", "b", "https://y:1", "cd", {"m2"})}));
  TargetCache targets{f.source()};
  testing::CapturedLog log;
  targets.refresh(Context());
  targets.refresh(Context());
  EXPECT_EQ(log.count("[gateway] discovery: 2 AI server(s) online"), 1u);
  // Both servers have m2, so this pins down the rule that the first one in the reply wins.
  EXPECT_EQ(targets.serverFor("m2")->deviceId, "d1");
  // Model names are compared exactly, unlike fingerprints, where letter case is ignored.
  EXPECT_FALSE(targets.serverFor("M2"));
  EXPECT_EQ(targets.defaultModel(), "m1");
  // Compares pointers: the same fingerprint in another case must return the very same client, and
  // another fingerprint a different one.
  EXPECT_EQ(targets.clientFor("AB").get(), targets.clientFor("ab").get());
  EXPECT_NE(targets.clientFor("ab").get(), targets.clientFor("cd").get());
}

// The "cache" section as sent, with the settings the store should derive from it.
struct CacheCase {
  Json cache;
  bool enabled;
  Duration ttl;
};

class RouteCache : public ::testing::TestWithParam<CacheCase> {};

// When the cache is off the ttl must be zero as well, so a reader cannot pick up a lifetime from a
// disabled cache.
TEST_P(RouteCache, IsOnOnlyWhenEnabledWithAPositiveTtl) {
  ControlFixture f;
  // The null "routes" must be accepted, or the refresh would fail and the 90 s case could never
  // turn the cache on.
  f.routes({{"routes", nullptr}, {"cache", GetParam().cache}});
  RouteStore routes{f.source(), false, RouteConfig{}};
  routes.refresh(Context());
  EXPECT_EQ(routes.cacheSettings().enabled, GetParam().enabled);
  EXPECT_EQ(routes.cacheSettings().ttl, GetParam().ttl);
}

// Covers both conditions one at a time, then a null "cache" section, which leaves the defaults.
INSTANTIATE_TEST_SUITE_P(Settings, RouteCache,
                         ::testing::Values(CacheCase{{{"enabled", true}, {"ttl_sec", 90}}, true, 90s},
                                           CacheCase{{{"enabled", true}, {"ttl_sec", 0}}, false, 0s},
                                           CacheCase{{{"enabled", false}, {"ttl_sec", 90}}, false, 0s},
                                           CacheCase{nullptr, false, 0s}));

// Follows one store from its configured start through its first refresh, where routes, default and
// guardrails change together.
TEST(RouteStore, StartsFromTheFeatureBlockAndIsReplacedWholeByTheFirstGoodRefresh) {
  ControlFixture f;
  auto initial = parseRouteConfig(R"({"routes":{"old":{"targets":[]}},"default":"old"})");
  ASSERT_TRUE(initial);
  RouteStore routes{f.source(), false, *initial};
  EXPECT_EQ(routes.names(), std::vector<std::string>{"old"});
  // Before a refresh there are no global guardrails to fall back on, so the pointer is null.
  EXPECT_FALSE(routes.guardrailsFor("old"));

  // Route a has its own guardrails and b has none, which gives one case for each side of the
  // fallback.
  f.routes({{"routes", {{"a", {{"targets", Json::array()}, {"guardrails", {{"pii_redact", true}}}}}, {"b", Json::object()}}},
            {"default", "b"},
            {"guardrails", {{"blocked_patterns", Json::array({"x"})}}}});
  testing::CapturedLog log;
  routes.refresh(Context());
  // "old" is gone: the fetched routes replace the configured ones and are not merged with them.
  EXPECT_EQ(routes.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(routes.defaultRoute(), "b");
  ASSERT_TRUE(routes.guardrailsFor("a"));
  EXPECT_TRUE(routes.guardrailsFor("a")->piiRedact);
  ASSERT_TRUE(routes.guardrailsFor("b"));
  EXPECT_EQ(routes.guardrailsFor("b")->blockedPatterns, std::vector<std::string>{"x"});
  // An unknown route name also gets the global guardrails, not a null pointer.
  EXPECT_EQ(routes.guardrailsFor("unknown")->blockedPatterns, std::vector<std::string>{"x"});
  // Logged because the count went from 1 to 2; the default shown is the new one.
  EXPECT_EQ(log.count("[gateway] routes loaded: 2 (default=\"b\")"), 1u);
}

// The server does offer a route here, so an unwanted fetch would show both in the request count
// and in the names.
TEST(RouteStore, AHostedGatewayNeverFetchesRoutes) {
  ControlFixture f;
  f.routes({{"routes", {{"a", Json::object()}}}});
  auto initial = parseRouteConfig(R"({"routes":{"mine":{}}})");
  ASSERT_TRUE(initial);
  RouteStore routes{f.source(), true, *initial};
  routes.refresh(Context());
  EXPECT_EQ(f.control.requests("GET", test::kRoutesPath).size(), 0u);
  EXPECT_EQ(routes.names(), std::vector<std::string>{"mine"});
}

// Drives the target refresh through GatewayRouter on the fixture's clock, so no real 30 s wait is
// needed.
TEST(RefreshLoop, RefreshesAtStartAndThenEveryPeriod) {
  ControlFixture f;
  f.servers(Json::array());
  GatewayRouter router(f.settings());
  Task loop = Task::start(Context(), [&](const Context& ctx) { router.runTargetRefresh(ctx); });
  // The first request must arrive before the clock has moved at all.
  ASSERT_TRUE(f.control.waitFor("GET", test::kServersPath, 1));
  for (size_t n = 2; n <= 3; ++n) {
    // The loop sets its next timer only after a refresh has returned, so the test waits for that
    // timer before moving the clock.
    ASSERT_TRUE(f.clock.waitForTimerDue(kTargetRefreshPeriod));
    f.clock.advance(kTargetRefreshPeriod);
    ASSERT_TRUE(f.control.waitFor("GET", test::kServersPath, n));
  }
  loop.stop();
  // One request at the start and one for each of the two periods; a loop that refreshed more often
  // would exceed 3.
  EXPECT_EQ(f.control.requests("GET", test::kServersPath).size(), 3u);
}

}  // namespace
}  // namespace cv::gateway
