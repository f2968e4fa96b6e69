// The gateways' status report against a fake control server.
#include "gateway/status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_control_server.hpp"

namespace cv::gateway {
namespace {

using testing::Reply;
using namespace std::chrono_literals;

// Sends two reports per record, one full and one default-built, and compares the raw bodies, so
// key order and empty values are checked along with the record path.
TEST(GatewayStatus, PatchesTheGatewaysRecordWithAllFiveKeys) {
  struct Case {
    // The first case passes an empty path and expects the AI gateway's record, which covers the
    // default in gatewayStatus.
    const char* path;  // as given to gatewayStatus
    const char* record;
  } cases[] = {{"", "ai-gateway-status"}, {"mcp-gateway-status", "mcp-gateway-status"},
               {"a2a-gateway-status", "a2a-gateway-status"}};
  for (const auto& c : cases) {
    testing::FakeControlServer control;
    // The device id has a space in it, so the test also covers an id that cannot go into a URL as
    // it stands.
    std::string url = std::string("/api/devices/dev 1/") + c.record;
    control.replyJson("PATCH", url, 200, Json::object());
    auto status = gatewayStatus({control.url(), "dev 1", "device-token", nullptr}, c.path);
    GatewayStatusUpdate full{36140, "ab12", {"anthropic", "openai"}, 2, "boom"};
    ASSERT_TRUE(status.report(Context(), full)) << c.record;
    // A default-built update stands for a gateway with nothing to tell yet; its body must still
    // hold five keys.
    ASSERT_TRUE(status.report(Context(), GatewayStatusUpdate{})) << c.record;

    auto reqs = control.requests("PATCH", url);
    // Both reports must reach the same URL, and the indexes below rely on their order.
    ASSERT_EQ(reqs.size(), 2u) << c.record;
    EXPECT_EQ(reqs[0].headers.get("Authorization"), "Bearer device-token");
    EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body,
              R"({"listen_port":36140,"cert_sha256":"ab12","providers":["anthropic","openai"],"local_servers":2,)"
              R"("last_error":"boom"})");
    EXPECT_EQ(reqs[1].body,
              R"({"listen_port":0,"cert_sha256":"","providers":[],"local_servers":0,"last_error":""})")
        << "every key is sent even when empty";
  }
}

// The error text is the refusal prefix built in gatewayStatus, then the status and the body.
TEST(GatewayStatus, ARefusalNamesTheRecordTheStatusAndTheWholeBody) {
  testing::FakeControlServer control;
  // The body ends in a newline to show that the message keeps the reply's text untrimmed.
  control.http().on("PATCH", "/api/devices/d1/mcp-gateway-status", Reply(409).body("device retired\n"));
  auto status = gatewayStatus({control.url(), "d1", "t", nullptr}, "mcp-gateway-status");
  auto st = status.report(Context(), GatewayStatusUpdate{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mcp-gateway-status HTTP 409: device retired\n");
  // The token handed in with the target stays readable after a refused report.
  EXPECT_EQ(status.deviceToken(), "t");
}

// Compares whole strings, since a parsed comparison would not notice a changed key order.
TEST(GatewayStatus, HealthReplyInItsOrder) {
  EXPECT_EQ(gatewayHealthJson(3, {"anthropic", "openai"}, 61),
            R"({"version":"1.0.0","ready":true,"role":"gateway","local_servers":3,"providers":["anthropic","openai"],)"
            R"("uptime_sec":61})");
  // Zero counts and an empty provider list are written out, not dropped.
  EXPECT_EQ(gatewayHealthJson(0, {}, 0),
            R"({"version":"1.0.0","ready":true,"role":"gateway","local_servers":0,"providers":[],"uptime_sec":0})");
}

}  // namespace
}  // namespace cv::gateway
