/*
 * Runs the loop on its own task against a fake control server, with a manual clock deciding when
 * its sleeps end. A test first waits for a timer or a number of requests, then reads results or
 * advances the clock; without that wait it would race the loop. The hooks record what they are
 * called with in fixture members, guarded by a mutex or atomic because the loop and its event task
 * both call them.
 */
#include "agent-tray/registration.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/manual_clock.hpp"
#include "base/task.hpp"
#include "testing/captured_log.hpp"
#include "testing/fake_control_server.hpp"

namespace cv::tray {
namespace {

using testing::Reply;

// The loop against the fake control server on a manual clock, with the app's side recorded.
class RegistrationFixture : public ::testing::Test {
 protected:
  RegistrationFixture() {
    cfg_.token = "tok";
    cfg_.controlUrl = control_.url();
    cfg_.deviceId = "laptop";
    control_.replyJson("POST", "/api/devices", 200, {{"id", "d1"}});
    control_.replyJson("GET", "/api/devices/d1/config", 200, tunnels({"a", "b"}));
    control_.http().on("PATCH", "/api/devices/d1/heartbeat", Reply(200));
    // This stream ends as soon as it is opened, so the loop goes straight into its reconnect delay
    // unless a test replaces the reply.
    control_.http().on("GET", "/api/devices/d1/events", Reply(200).header("Content-Type", "text/event-stream"));
  }
  // The task uses the loop, and through the hooks the other members, so it must have ended before
  // they are destroyed. Cancelling also wakes a loop whose manual timers nobody will advance.
  ~RegistrationFixture() override {
    stop_.cancel();
    task_.stop();
  }

  // Ids derive from the subdomains, so the lists for a, b and b, a differ in order alone.
  static Json tunnels(std::vector<std::string> subs) {
    Json list = Json::array();
    for (auto& s : subs) list.push_back({{"id", "id-" + s}, {"subdomain", s}, {"local_addr", "localhost:1"}});
    return {{"tunnels", list}};
  }

  void start() {
    RegistrationHooks hooks;
    hooks.config = [this] {
      std::lock_guard lock(mu_);
      return cfg_;
    };
    hooks.storeDeviceDbId = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      cfg_.deviceDbId = id;
      return ok();
    };
    hooks.applyConfig = [this](const DeviceConfig& c) {
      std::lock_guard lock(mu_);
      applied_.push_back(configSignature(c));
    };
    hooks.onAuthExpired = [this] { ++authExpired_; };
    hooks.serviceSyncNow = [this] {
      ++syncNow_;
      return ok();
    };
    // The default timing is what the tests count on: 10 s between registrations, 30 s between
    // polls and 1 s before the first reconnect.
    loop_ = std::make_unique<RegistrationLoop>(std::move(hooks), ControlApiOptions{}, RegistrationTiming{}, clock_);
    task_ = Task::start(stop_, [this](const Context& ctx) { loop_->run(ctx); });
  }

  std::vector<std::string> applied() {
    std::lock_guard lock(mu_);
    return applied_;
  }

  testing::CapturedLog log_;
  testing::FakeControlServer control_;
  ManualClock clock_;
  Context stop_;
  std::mutex mu_;  // guards cfg_ and applied_
  AppConfig cfg_;
  std::vector<std::string> applied_;
  std::atomic<int> authExpired_{0};
  std::atomic<int> syncNow_{0};
  std::unique_ptr<RegistrationLoop> loop_;
  Task task_;
};

TEST_F(RegistrationFixture, AppliesChangesOnceReconnectsWithBackoffAndSignsOutOnce) {
  start();
  ASSERT_TRUE(clock_.waitForTimerDue(std::chrono::seconds(1)));  // the event stream ended at once
  EXPECT_EQ(log_.count("[register] device registered: id=d1"), 1u);
  EXPECT_EQ(applied(), std::vector<std::string>{"id-a|a|localhost:1;id-b|b|localhost:1;"});
  EXPECT_EQ(cfg_.deviceDbId, "d1");
  EXPECT_EQ(log_.count("reconnecting in 1s"), 1u);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock_.waitForTimerDue(std::chrono::seconds(2)));
  EXPECT_EQ(log_.count("reconnecting in 2s"), 1u);

  // The same list again is not applied; a reordered one is.
  clock_.advance(std::chrono::seconds(29));
  // The advances of 1 and 29 s add up to the first 30 s poll. The count of 2 includes the initial
  // fetch.
  ASSERT_TRUE(control_.waitFor("GET", "/api/devices/d1/config", 2));
  // The loop sets its next poll timer only after pollOnce returns, so the repeated list has been
  // compared by then.
  ASSERT_TRUE(clock_.waitForTimerDue(std::chrono::seconds(30)));
  EXPECT_EQ(applied().size(), 1u);
  EXPECT_EQ(control_.http().count("PATCH", "/api/devices/d1/heartbeat"), 1u);
  // The signature lists tunnels in the order received, so swapping them alone makes a new one.
  control_.replyJson("GET", "/api/devices/d1/config", 200, tunnels({"b", "a"}));
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(control_.waitFor("GET", "/api/devices/d1/config", 3));
  ASSERT_TRUE(clock_.waitForTimerDue(std::chrono::seconds(30)));
  EXPECT_EQ(applied().size(), 2u);

  // A 401 on the heartbeat and on the stream: one sign-out.
  control_.http().on("PATCH", "/api/devices/d1/heartbeat", Reply(401).body("expired"));
  control_.http().on("GET", "/api/devices/d1/events", Reply(401));
  clock_.advance(std::chrono::seconds(30));
  // Waits in real time, at most 2000 rounds of 5 ms or about 10 s, as the requests do not run on
  // the manual clock.
  for (int i = 0; i < 2000 && task_.running() && authExpired_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  clock_.advance(std::chrono::seconds(60));  // lets the event task reach its 401
  task_.join();
  // run joins its event task before returning, so both tasks have met their 401 by now and the
  // second report was dropped.
  EXPECT_EQ(authExpired_.load(), 1);
  EXPECT_EQ(log_.count("[register] auth expired on heartbeat — signing out"), 1u);
}

TEST_F(RegistrationFixture, RetriesAFailingRegistrationAndStopsAtOnceOn401) {
  // The two replies are used up in this order. A loop that carried on after the 401 would next get
  // the fixture's 200 and apply a configuration, which the last check would catch.
  control_.http().once("POST", "/api/devices", Reply(500).body("down"));
  control_.http().once("POST", "/api/devices", Reply(401));
  start();
  ASSERT_TRUE(clock_.waitForTimerDue(std::chrono::seconds(10)));
  EXPECT_EQ(log_.count("[register] registration failed: control plane returned 500: down — retrying in 10s"), 1u);
  clock_.advance(std::chrono::seconds(10));
  // Returns without another advance because a 401 is not followed by a retry sleep, which would
  // hang here.
  task_.join();
  EXPECT_EQ(authExpired_.load(), 1);
  EXPECT_TRUE(applied().empty());
}

TEST_F(RegistrationFixture, AnEventFetchesTheConfigurationAndAsksForASync) {
  control_.http().on("GET", "/api/devices/d1/events", [](net::Request& req, net::ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    w.writeHeader(200);
    (void)w.write("event: config-changed\ndata: {}\n\n");
    (void)w.flush();
    // Holds the stream open after its one event, so no reconnect delivers a second and the sync
    // count can be exactly 1.
    req.ctx.wait();
  });
  start();
  // The clock stands still, so no poll can be due: the second fetch comes from the event.
  ASSERT_TRUE(control_.waitFor("GET", "/api/devices/d1/config", 2));
  // The server sees the request before the loop has handled its reply, so the hook needs a wait of
  // its own.
  for (int i = 0; i < 2000 && syncNow_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(syncNow_.load(), 1);  // asked after the fetch, though nothing changed
  EXPECT_EQ(applied().size(), 1u);
}

}  // namespace
}  // namespace cv::tray
