/*
 * Runs one request from a tunnel candidate through the adapted hub and a piped tunnel to a fake
 * HTTP server, and checks the hub's lookups on the way.
 */
#include "gateway/tunnel_hub_adapter.hpp"

#include <gtest/gtest.h>

#include "gateway/target_tunnel.hpp"
#include "testing/fake_http_server.hpp"
#include "ai/tunnel/tunnel_test_util.hpp"

namespace cv::gateway {
namespace {

// A tunnelled candidate posts through the hub's session to the device's local target.
TEST(TunnelHubAdapter, CandidatesReachTheDeviceThroughTheHub) {
  testing::FakeHttpServer ai;
  ai.on("POST", "/v1/chat/completions", testing::Reply(200).body("{\"id\":\"x\"}"));
  // The device end forwards to the fake server, while the hub is given the other end, controlSide,
  // below.
  tunnel::testing::PipeTunnel device(tunnel::testing::fixedTarget(ai.url()));
  auto hub = std::make_shared<tunnel::Hub>();
  hub->add("alice", "box", device.controlSide, TimePoint{});
  auto gatewayHub = tunnelHubOf(hub);
  // The user is known but the device is not, so the adapter has to pass the hub's null on.
  EXPECT_EQ(gatewayHub->forDevice("alice", "other"), nullptr);
  auto any = gatewayHub->anyDevice("alice");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->deviceId, "box");
  auto candidate = tunnelCandidate(any->deviceId, any->tripper, "llama");
  auto reply = candidate.send(Context().withTimeout(std::chrono::seconds(20)), "/v1/chat/completions", "{}", "");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)->status, 200);
  auto body = (*reply)->readAll();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{\"id\":\"x\"}");
  ASSERT_EQ(ai.requests().size(), 1u);
  EXPECT_EQ(ai.requests()[0].body, "{}");
}

}  // namespace
}  // namespace cv::gateway
