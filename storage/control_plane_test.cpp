#include "storage/control_plane.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock.hpp"
#include "testing/captured_log.hpp"
#include "testing/fake_control_server.hpp"

namespace cv::storage {
namespace {

using testing::FakeControlServer;
using testing::Reply;

constexpr const char* kVerify = "/auth/verify-token";
constexpr const char* kPeers = "/api/storage-servers";
constexpr const char* kStatus = "/api/devices/dev-a/storage-status";

class ValidatorTest : public ::testing::Test {
 protected:
  ValidatorTest()
      : validator(control.url(), std::make_shared<net::Client>(), clock,
                  ValidatorTimings{std::chrono::seconds(60), std::chrono::hours(24), std::chrono::milliseconds(300)}) {}
  Result<std::string> validate(const std::string& token) { return validator.validate(Context(), token); }
  size_t calls() { return control.requests("GET", kVerify).size(); }

  FakeControlServer control;
  ManualClock clock;
  ControlPlaneValidator validator;
};

TEST_F(ValidatorTest, FreshAnswersComeFromTheCacheAndStaleOnesCoverOutages) {
  control.replyJson("GET", kVerify, 200, {{"user_id", "u1"}});
  EXPECT_EQ(validate("tok").value_or(""), "u1");
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(validate("tok").value_or(""), "u1");
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(control.requests("GET", kVerify)[0].headers.get("Authorization"), "Bearer tok");

  // Ten minutes later the control server hangs: the cached user answers after the short wait.
  clock.advance(std::chrono::minutes(10));
  control.http().on("GET", kVerify, Reply().stall());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(validate("tok").value_or(""), "u1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // ...and is fresh again for a minute, without a call.
  size_t before = calls();
  EXPECT_EQ(validate("tok").value_or(""), "u1");
  EXPECT_EQ(calls(), before);
  control.http().release();

  // Past the stale window a failing server refuses the token.
  clock.advance(std::chrono::hours(25));
  control.replyJson("GET", kVerify, 500, {{"error", "down"}});
  auto late = validate("tok");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "verify: HTTP 500");
}

TEST_F(ValidatorTest, RejectionsAndBadRepliesAreNeverCoveredByTheCache) {
  control.replyJson("GET", kVerify, 200, {{"user_id", "u1"}});
  ASSERT_TRUE(validate("tok"));
  clock.advance(std::chrono::hours(1));
  for (int status : {401, 403}) {
    control.replyJson("GET", kVerify, status, {{"error", "no"}});
    auto r = validate("tok");
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message(), "verify: HTTP " + std::to_string(status));
  }
  // Refused once, the token is not revived by the cache when the server then fails.
  control.replyJson("GET", kVerify, 502, {{"error", "down"}});
  auto outage = validate("tok");
  ASSERT_FALSE(outage);
  EXPECT_EQ(outage.error().message(), "verify: HTTP 502");
  control.replyJson("GET", kVerify, 200, {{"user_id", ""}});
  auto empty = validate("other");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "verify: empty user_id");
}

class LatchTest : public ::testing::Test {
 protected:
  LatchTest()
      : latch(clock),
        peers(control.url(), "device-token", std::make_shared<net::Client>(), latch),
        status(control.url(), "dev-a", "device-token", std::make_shared<net::Client>(), latch) {}

  FakeControlServer control;
  ManualClock clock;
  AuthLatch latch;
  testing::CapturedLog log;
  ControlPlanePeerProvider peers;
  ControlPlaneStatus status;
};

TEST_F(LatchTest, ThreeConsecutive401sStopCallsAndTellTheOperatorOnce) {
  control.replyJson("GET", kPeers, 401, {{"error", "expired"}});
  control.replyJson("PATCH", kStatus, 200, Json::object());
  // Two 401s and a 200: the count starts over.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(peers.peers(Context(), "dev-a").error().is(errAuthExpired()));
  ASSERT_TRUE(status.report(Context(), {}));
  EXPECT_FALSE(latch.latched());
  EXPECT_EQ(latch.consecutive401s(), 0);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(peers.peers(Context(), "dev-a").error().is(errAuthExpired()));
  EXPECT_TRUE(latch.latched());
  EXPECT_EQ(log.count("AUTH EXPIRED after 3 consecutive 401s"), 1u);
  EXPECT_EQ(log.count("[auth] ======"), 2u);

  // While latched nothing reaches the control server.
  size_t peerCalls = control.requests("GET", kPeers).size(), statusCalls = control.requests("PATCH", kStatus).size();
  EXPECT_TRUE(peers.peers(Context(), "dev-a").error().is(errAuthExpired()));
  EXPECT_TRUE(status.report(Context(), {}).error().is(errAuthExpired()));
  EXPECT_EQ(control.requests("GET", kPeers).size(), peerCalls);
  EXPECT_EQ(control.requests("PATCH", kStatus).size(), statusCalls);

  // Further 401s remind at most once an hour.
  latch.mark401();
  clock.advance(std::chrono::seconds(3601));
  latch.mark401();
  latch.mark401();
  EXPECT_EQ(log.count("[auth] still expired"), 1u);
  EXPECT_EQ(log.count("AUTH EXPIRED"), 1u);

  // The same token again changes nothing; a new one (the user signed in again) resumes calls.
  ControlPlanePeerProvider sameToken(control.url(), "device-token", std::make_shared<net::Client>(), latch);
  EXPECT_TRUE(latch.latched());
  control.replyJson("GET", kPeers, 200, {{"servers", Json::array()}});
  ControlPlanePeerProvider fresh(control.url(), "new-token", std::make_shared<net::Client>(), latch);
  EXPECT_FALSE(latch.latched());
  EXPECT_TRUE(fresh.peers(Context(), "dev-a"));
}

TEST_F(LatchTest, PeerListKeepsOrderAndDropsSelfAndIncompleteEntries) {
  Json servers = Json::array({
      {{"device_id", "dev-a"}, {"mesh_url", "https://own"}, {"cert_sha256", "f0"}},
      {{"device_id", "dev-c"}, {"mesh_url", ""}, {"internet_url", "https://c.example"}, {"cert_sha256", "f2"}},
      {{"device_id", "dev-b"}, {"mesh_url", "https://100.64.0.2:36129"}, {"internet_url", "https://b"},
       {"cert_sha256", "f1"}},
      {{"device_id", "dev-d"}, {"mesh_url", "https://d"}, {"cert_sha256", ""}},
      {{"device_id", "dev-e"}, {"cert_sha256", "f4"}},
  });
  control.replyJson("GET", kPeers, 200, {{"servers", servers}});
  auto list = peers.peers(Context(), "dev-a");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<StoragePeer> want{{"dev-c", "https://c.example", "f2"}, {"dev-b", "https://100.64.0.2:36129", "f1"}};
  EXPECT_EQ(*list, want);
  EXPECT_EQ(control.requests("GET", kPeers)[0].headers.get("Authorization"), "Bearer device-token");

  control.replyJson("GET", kPeers, 502, {{"error", "bad gateway"}});
  EXPECT_EQ(peers.peers(Context(), "dev-a").error().message(), "storage-servers HTTP 502");
  EXPECT_EQ(latch.consecutive401s(), 0);
}

TEST_F(LatchTest, StatusReportCarriesEveryMember) {
  control.replyJson("PATCH", kStatus, 200, Json::object());
  StatusUpdate u;
  u.listenPort = 36129;
  u.certSha256 = "ab";
  u.usedBytes = 42;
  ASSERT_TRUE(status.report(Context(), u));
  u.volumes = {{"/data", 10, 20, "ext4", true}};
  ASSERT_TRUE(status.report(Context(), u));

  auto bodies = control.received("PATCH", kStatus);
  ASSERT_EQ(bodies.size(), 2u);
  Json want{{"listen_port", 36129}, {"cert_sha256", "ab"}, {"used_bytes", 42}, {"internet_subdomain", ""},
            {"volumes", nullptr},   {"last_error", ""}};
  EXPECT_EQ(bodies[0], want);
  want["volumes"] = Json::array(
      {{{"path", "/data"}, {"free_bytes", 10}, {"total_bytes", 20}, {"fs_type", "ext4"}, {"read_only", true}}});
  EXPECT_EQ(bodies[1], want);
  auto req = control.requests("PATCH", kStatus)[0];
  EXPECT_EQ(req.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.get("Authorization"), "Bearer device-token");

  control.http().on("PATCH", kStatus, Reply(500).body("boom"));
  EXPECT_EQ(status.report(Context(), u).error().message(), "status: HTTP 500: boom");
}

}  // namespace
}  // namespace cv::storage
