// The mapper's schedule on the manual clock, over a scripted PortMapper: first attempt at
// start, renewals and retries, the hourly failure line, a lost mapping, removal at stop.
#include <gtest/gtest.h>

#include <deque>

#include "base/manual_clock.hpp"
#include "base/text.hpp"
#include "nat/nat_mapper.hpp"
#include "testing/captured_log.hpp"

namespace cv::nat {
namespace {

using namespace std::chrono_literals;

// Answers each mapWith with the next scripted result for its method; records every call.
struct ScriptedMapper final : PortMapper {
  // Held by shared pointer because the mapper owns the ScriptedMapper itself; the test keeps this
  // half to add results and read calls. The mutex is needed since mapWith runs on the test's
  // thread during start and on the schedule's task later.
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::deque<Result<NatMapping>>> script;
    std::vector<std::string> calls;
  };
  explicit ScriptedMapper(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  Result<NatMapping> mapWith(const Context&, std::string_view method, const std::optional<NatMapping>& previous,
                             int port) override {
    std::lock_guard lock(s->mu);
    // Recorded as "natpmp 51820" for a new mapping and "natpmp renew 51820" when a previous one is
    // passed in.
    s->calls.push_back(std::string(method) + (previous ? " renew" : "") + " " + std::to_string(port));
    auto& queue = s->script[std::string(method)];
    // An empty queue is an ordinary failure, so a test can have attempts fail by scripting
    // nothing.
    if (queue.empty()) return fail(std::string(method) + " unscripted");
    auto r = queue.front();
    queue.pop_front();
    return r;
  }
  void remove(const Context&, const NatMapping& m, int port) override {
    std::lock_guard lock(s->mu);
    s->calls.push_back("remove " + m.method + " " + m.externalIp + " " + std::to_string(port));
  }
  std::shared_ptr<Shared> s;
};

NatMapping mapping(std::string method, std::string ip, int port) {
  return NatMapping{.externalIp = std::move(ip), .externalPort = port, .method = std::move(method)};
}

// Member order matters: mapper is built from s and clock, and being last it is destroyed first, so
// the stop in its destructor still finds the clock, the script and the log alive.
struct MapperFixture : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<ScriptedMapper::Shared> s = std::make_shared<ScriptedMapper::Shared>();
  testing::CapturedLog log;
  NatMapper mapper{std::make_unique<ScriptedMapper>(s), clock};

  void script(const std::string& method, std::vector<Result<NatMapping>> results) {
    std::lock_guard lock(s->mu);
    for (auto& r : results) s->script[method].push_back(std::move(r));
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard lock(s->mu);
    // Empties the record, so each check sees only the calls made since the one before.
    return std::exchange(s->calls, {});
  }
  // Lets the schedule's next wait (of exactly `d`) pass and the attempt after it finish.
  void nextAttemptAfter(Duration d) {
    // The wait must be registered before the clock moves; a sleep begun after the advance would
    // count from the later time and not fall due.
    ASSERT_TRUE(clock.waitForTimerDue(d)) << "no wait of " << goDuration(d);
    clock.advance(d);
    // The schedule sleeps again only after its attempt has returned, so a new timer means that the
    // calls and log lines are complete.
    ASSERT_TRUE(clock.waitForTimers(1)) << "the schedule did not wait again";
  }
};

TEST_F(MapperFixture, MapsAtStartRenewsEvery1500sAndRemovesAtStop) {
  script("natpmp", {mapping("natpmp", "198.51.100.4", 61000)});
  mapper.start(51820);
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"natpmp 51820"}) << "the first attempt runs inside start";
  ASSERT_TRUE(mapper.current());
  EXPECT_EQ(mapper.current()->externalPort, 61000);
  EXPECT_EQ(log.count("[natmap] natpmp mapping active: 198.51.100.4:61000 → :51820 (lease 1h0m0s)"), 1u);

  script("natpmp", {mapping("natpmp", "198.51.100.4", 61000)});
  nextAttemptAfter(1500s);
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"natpmp renew 51820"});
  EXPECT_EQ(log.count("mapping active"), 1u) << "an unchanged renewal is not logged";

  mapper.stop();
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"remove natpmp 198.51.100.4 51820"});
  EXPECT_EQ(log.count("[natmap] removed natpmp mapping 198.51.100.4:61000"), 1u);
  EXPECT_FALSE(mapper.current());
}

TEST_F(MapperFixture, FailedRenewalRediscoversAndLosesTheMapping) {
  script("natpmp", {mapping("natpmp", "198.51.100.4", 61000)});
  mapper.start(51820);
  takeCalls();
  // Both come from the one natpmp queue: the first answers the renewal, the second the new search
  // that follows it.
  script("natpmp", {fail("map: no response"), fail("external-address: no response")});
  script("upnp", {mapping("upnp", "198.51.100.9", 51820)});
  nextAttemptAfter(1500s);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"natpmp renew 51820", "natpmp 51820", "upnp 51820"}));
  EXPECT_EQ(log.count("[natmap] renew via natpmp failed: map: no response — rediscovering"), 1u);
  EXPECT_EQ(log.count("[natmap] NAT-PMP: external-address: no response"), 1u);
  EXPECT_EQ(log.count("[natmap] upnp mapping active: 198.51.100.9:51820 → :51820"), 1u);

  // Again two answers from one queue, now for UPnP: the failed renewal, then the failed search,
  // whose message ends up in the failure line.
  script("upnp", {fail("AddPortMapping: HTTP 500"), fail("no UPnP gateway answered SSDP")});
  script("natpmp", {fail(errNoDefaultGateway())});
  nextAttemptAfter(1500s);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"upnp renew 51820", "natpmp 51820", "upnp 51820"}));
  // The single line is left over from the round before.
  EXPECT_EQ(log.count("[natmap] NAT-PMP:"), 1u) << "no default gateway is not logged";
  EXPECT_EQ(log.count("[natmap] mapping 198.51.100.9:51820 lost"), 1u);
  EXPECT_EQ(log.count("[natmap] no NAT-PMP/UPnP mapping available on this network (no UPnP gateway answered SSDP) — "
                      "direct inbound needs the other side to be reachable; relay remains the fallback"),
            1u);
  EXPECT_FALSE(mapper.current());
  ASSERT_TRUE(clock.waitForTimerDue(300s)) << "without a mapping the next attempt is a retry";
  mapper.stop();
  EXPECT_EQ(takeCalls(), std::vector<std::string>{}) << "nothing to remove";
}

TEST_F(MapperFixture, FailureLineOnlyAfterAQuietHour) {
  mapper.start(51820);  // every attempt fails: nothing scripted
  EXPECT_EQ(log.count("no NAT-PMP/UPnP mapping available"), 1u);
  // The 13 waits add up to 3900 s, more than the 3600 s limit, yet each failure comes only 300 s
  // after the last.
  for (int i = 0; i < 13; i++) nextAttemptAfter(300s);  // 65 minutes of failures every 5
  EXPECT_EQ(log.count("no NAT-PMP/UPnP mapping available"), 1u) << "failures keep the hour from being quiet";
  // One attempt at start and 13 scheduled ones, each asking NAT-PMP and then UPnP: 14 × 2 = 28.
  EXPECT_EQ(takeCalls().size(), 28u);
  mapper.stop();

  // A new mapper has no earlier failure on record, so its first one is logged at once and brings
  // the count to 2. The next comes 3601 s later, just over the limit, and makes it 3.
  NatMapper quiet{std::make_unique<ScriptedMapper>(s), clock, NatMapperSettings{.retryEvery = 3601s}};
  quiet.start(51820);
  nextAttemptAfter(3601s);
  EXPECT_EQ(log.count("no NAT-PMP/UPnP mapping available"), 3u) << "after a quiet hour it is logged again";
  quiet.stop();
}

TEST_F(MapperFixture, StartsOnceAndOnlyWithAPort) {
  mapper.start(0);
  EXPECT_TRUE(takeCalls().empty());
  mapper.start(51820);
  mapper.start(51820);
  // The second start returned early; another attempt would have made four calls.
  EXPECT_EQ(takeCalls().size(), 2u) << "one attempt: NAT-PMP then UPnP";
  mapper.stop();
  mapper.stop();
  // stop clears started_, so it is stopped_ alone that refuses this start.
  mapper.start(51820);
  EXPECT_TRUE(takeCalls().empty()) << "a stopped mapper stays stopped";
}

}  // namespace
}  // namespace cv::nat
