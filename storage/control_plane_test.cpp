/*
 * Runs the peer list client and the status client against a fake control server, with one auth
 * latch and a manual clock between them. The tests script the server's replies, call the clients
 * and then inspect results, log lines and the requests received. They cover when the latch closes
 * and opens again, which peers survive filtering, and the exact status body.
 */
#include "storage/control_plane.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock.hpp"
#include "testing/captured_log.hpp"
#include "testing/fake_control_server.hpp"

namespace cv::storage {
namespace {

using hosted::AuthLatch;
using hosted::errAuthExpired;
using testing::FakeControlServer;
using testing::Reply;

constexpr const char* kPeers = "/api/storage-servers";
constexpr const char* kStatus = "/api/devices/dev-a/storage-status";

class LatchTest : public ::testing::Test {
 protected:
  // Both clients get the same latch, so a reply seen by one affects the other.
  LatchTest()
      : latch(clock),
        peers(control.url(), "device-token", std::make_shared<net::Client>(), latch),
        status(storageStatus(control.url(), "dev-a", "device-token", std::make_shared<net::Client>(), latch)) {}

  // Members are built in this order: the server and the clock must exist before the latch and the
  // clients that use them, and they are destroyed after them.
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
  // The success comes from the status client, yet it clears the count that the peer client ran up.
  ASSERT_TRUE(status.report(Context(), {}));
  EXPECT_FALSE(latch.latched());
  EXPECT_EQ(latch.consecutive401s(), 0);

  // Five 401s so far, but only these three are consecutive, which is what closes the latch.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(peers.peers(Context(), "dev-a").error().is(errAuthExpired()));
  EXPECT_TRUE(latch.latched());
  EXPECT_EQ(log.count("AUTH EXPIRED after 3 consecutive 401s"), 1u);
  // The operator's notice carries two such lines, so a count of 2 means it was printed once.
  EXPECT_EQ(log.count("[auth] ======"), 2u);

  // While latched nothing reaches the control server.
  size_t peerCalls = control.requests("GET", kPeers).size(), statusCalls = control.requests("PATCH", kStatus).size();
  EXPECT_TRUE(peers.peers(Context(), "dev-a").error().is(errAuthExpired()));
  EXPECT_TRUE(status.report(Context(), {}).error().is(errAuthExpired()));
  // Compared with the counts taken just before: the refused calls added no request.
  EXPECT_EQ(control.requests("GET", kPeers).size(), peerCalls);
  EXPECT_EQ(control.requests("PATCH", kStatus).size(), statusCalls);

  // Further 401s remind at most once an hour.
  latch.mark401();
  // One second past the hour. Of the three 401s here, the first comes too soon after the notice,
  // the second reminds, and the third falls within the new hour.
  clock.advance(std::chrono::seconds(3601));
  latch.mark401();
  latch.mark401();
  EXPECT_EQ(log.count("[auth] still expired"), 1u);
  EXPECT_EQ(log.count("AUTH EXPIRED"), 1u);

  // The same token again changes nothing; a new one (the user signed in again) resumes calls.
  ControlPlanePeerProvider sameToken(control.url(), "device-token", std::make_shared<net::Client>(), latch);
  // Building a client with the known token is not a new sign-in.
  EXPECT_TRUE(latch.latched());
  control.replyJson("GET", kPeers, 200, {{"servers", Json::array()}});
  ControlPlanePeerProvider fresh(control.url(), "new-token", std::make_shared<net::Client>(), latch);
  // Building the client is enough to open the latch; no request has been made with the new token
  // yet.
  EXPECT_FALSE(latch.latched());
  EXPECT_TRUE(fresh.peers(Context(), "dev-a"));
}

TEST_F(LatchTest, PeerListKeepsOrderAndDropsSelfAndIncompleteEntries) {
  // dev-a is the caller itself, dev-d has no fingerprint and dev-e has no URL, so dev-c and dev-b
  // remain.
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
  // dev-c before dev-b shows that the server's order is kept and not sorted. dev-c falls back to
  // its internet URL because its mesh URL is empty; dev-b has both and keeps the mesh one.
  std::vector<StoragePeer> want{{"dev-c", "https://c.example", "f2"}, {"dev-b", "https://100.64.0.2:36129", "f1"}};
  EXPECT_EQ(*list, want);
  EXPECT_EQ(control.requests("GET", kPeers)[0].headers.get("Authorization"), "Bearer device-token");

  control.replyJson("GET", kPeers, 502, {{"error", "bad gateway"}});
  EXPECT_EQ(peers.peers(Context(), "dev-a").error().message(), "storage-servers HTTP 502");
  // A 502 is a failure but not a 401, so it does not bring the latch closer.
  EXPECT_EQ(latch.consecutive401s(), 0);
}

TEST_F(LatchTest, StatusReportCarriesEveryMember) {
  control.replyJson("PATCH", kStatus, 200, Json::object());
  StatusUpdate u;
  u.listenPort = 36129;
  u.certSha256 = "ab";
  u.usedBytes = 42;
  // Reported once without volumes and once with one, to see both forms of that member.
  ASSERT_TRUE(status.report(Context(), u));
  u.volumes = {{"/data", 10, 20, "ext4", true}};
  ASSERT_TRUE(status.report(Context(), u));

  auto bodies = control.received("PATCH", kStatus);
  ASSERT_EQ(bodies.size(), 2u);
  Json want{{"listen_port", 36129}, {"cert_sha256", "ab"}, {"used_bytes", 42}, {"internet_subdomain", ""},
            {"volumes", nullptr},   {"last_error", ""}};
  EXPECT_EQ(bodies[0], want);
  // The second body differs from the first in its volumes only.
  want["volumes"] = Json::array(
      {{{"path", "/data"}, {"free_bytes", 10}, {"total_bytes", 20}, {"fs_type", "ext4"}, {"read_only", true}}});
  EXPECT_EQ(bodies[1], want);
  auto req = control.requests("PATCH", kStatus)[0];
  EXPECT_EQ(req.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.get("Authorization"), "Bearer device-token");

  // Replaces the earlier 200 reply; the status and the server's text must both reach the error
  // message.
  control.http().on("PATCH", kStatus, Reply(500).body("boom"));
  EXPECT_EQ(status.report(Context(), u).error().message(), "status: HTTP 500: boom");
}

}  // namespace
}  // namespace cv::storage
