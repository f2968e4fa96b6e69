/*
 * Exercises the hub's lookups and the round tripper's open failure on sessions joined by in-memory
 * pipes. No HTTP request is answered here: the tests need sessions only to be open or closed.
 */
#include "ai/tunnel/hub.hpp"

#include <gtest/gtest.h>

#include "testing/memory_pipe.hpp"

namespace cv::tunnel {
namespace {

// Returns the server end and parks the client end in `peers`. Tests declare that vector first, so
// it is destroyed last and the far ends outlive the hub.
std::shared_ptr<yamux::Session> liveSession(std::vector<std::unique_ptr<yamux::Session>>& peers) {
  auto pipe = cv::testing::memoryPipe();
  yamux::Config c;
  c.enableKeepAlive = false;
  peers.push_back(yamux::Session::client(std::move(pipe.a), c));
  return yamux::Session::server(std::move(pipe.b), c);
}

TEST(TunnelHub, FindsLiveSessionsByUserAndDevice) {
  std::vector<std::unique_ptr<yamux::Session>> devices;
  Hub hub;
  auto a1 = liveSession(devices);
  auto a2 = liveSession(devices);
  auto b1 = liveSession(devices);
  hub.add("alice", "laptop", a1, TimePoint{});
  hub.add("alice", "desktop", a2, TimePoint{});
  hub.add("bob", "laptop", b1, TimePoint{});

  EXPECT_TRUE(hub.roundTripper("alice", "laptop"));
  EXPECT_FALSE(hub.roundTripper("alice", "phone"));
  EXPECT_FALSE(hub.roundTripper("carol", "laptop"));
  auto any = hub.anyRoundTripper("alice");
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->deviceId == "laptop" || any->deviceId == "desktop");
  EXPECT_FALSE(hub.anyRoundTripper("carol"));

  // A session that ended is no longer found, even while still listed.
  a1->close();
  a2->close();
  EXPECT_FALSE(hub.roundTripper("alice", "laptop"));
  EXPECT_FALSE(hub.anyRoundTripper("alice"));
  auto bob = hub.anyRoundTripper("bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->deviceId, "laptop");

  // Removing takes out only the session named: a newer one of the device stays.
  auto newer = liveSession(devices);
  hub.add("alice", "laptop", newer, TimePoint{});
  // a1 is closed but still held by this test, so its address cannot have been reused for `newer`
  // and the pointer comparison is meaningful.
  hub.remove("alice", "laptop", a1.get());
  EXPECT_TRUE(hub.roundTripper("alice", "laptop"));
  hub.remove("alice", "laptop", newer.get());
  EXPECT_FALSE(hub.roundTripper("alice", "laptop"));
}

TEST(TunnelHub, RoundTripOnAnEndedSessionFailsWithTheOpenPrefix) {
  std::vector<std::unique_ptr<yamux::Session>> devices;
  auto s = liveSession(devices);
  SessionRoundTripper rt(s);
  s->close();
  net::ClientRequest req;
  req.url = "http://device/v1/models";
  // The stream cannot be opened on a closed session, so the failure comes from the first step of
  // the round trip, before any client is built.
  auto reply = rt.roundTrip(Context(), req);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message().starts_with("tunnel: open stream: ")) << reply.error().message();
}

}  // namespace
}  // namespace cv::tunnel
