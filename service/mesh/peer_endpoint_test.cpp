/*
 * Runs peerEndpointHost against a fake WireGuard device, one table row per situation. A row
 * decides whether the handle holds a device, what configuration text that device has received and
 * whether reading it back fails. The one test body then compares either the host or the beginning
 * of the error message.
 */
#include "service/mesh/peer_endpoint.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/fake/fake_wireguard.hpp"

namespace cv::mesh {
namespace {

// The same key in two spellings: the question is asked in base64, while the configuration text
// names peers in hex, so a match needs the conversion.
const std::string kGatewayKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kGatewayHex = "0101010101010101010101010101010101010101010101010101010101010101";
const std::string kOtherHex = "0202020202020202020202020202020202020202020202020202020202020202";

struct Case {
  std::string name;
  bool device = true;
  std::string key = kGatewayKey;
  std::string configText;  // sent to the device before the question
  bool failGets = false;
  std::string want;       // the host, or the error text
  bool wantOk = true;
};

class PeerEndpointTest : public ::testing::TestWithParam<Case> {};

TEST_P(PeerEndpointTest, ReadsTheHostOfThePeersEndpoint) {
  const Case& c = GetParam();
  platform::FakeWireGuardFactory wireguard;
  DeviceHandle handle("CorVane");
  Context ctx;
  if (c.device) {
    auto dev = wireguard.createTun(ctx, "CorVane", 1420);
    ASSERT_TRUE(dev);
    handle.install(std::shared_ptr<platform::WireGuardDevice>(std::move(*dev)));
    if (!c.configText.empty()) ASSERT_TRUE(handle.ipcSet(ctx, c.configText));
    // Switched on after the configuration was sent, and through the factory, because the device
    // itself has been moved into the handle.
    wireguard.last()->failGets(c.failGets);
  }
  auto got = peerEndpointHost(ctx, handle, c.key);
  if (c.wantOk) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got) << *got;
    // Only the beginning is compared, so the "IpcGet: " row does not depend on the reason that
    // follows the prefix.
    EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerEndpointTest,
    ::testing::Values(
        Case{.name = "ipv4", .configText = "public_key=" + kOtherHex + "\nendpoint=198.51.100.1:1\npublic_key=" +
                                               kGatewayHex + "\nendpoint=203.0.113.7:51820\n",
             .want = "203.0.113.7"},
        Case{.name = "ipv6_keeps_brackets", .configText = "public_key=" + kGatewayHex + "\nendpoint=[fd00::1]:443\n",
             .want = "[fd00::1]"},
        Case{.name = "relay_only_peer", .configText = "public_key=" + kGatewayHex + "\npersistent_keepalive_interval=25\n",
             .want = "peer AQEBAQEB... has no endpoint", .wantOk = false},
        Case{.name = "peer_absent", .configText = "public_key=" + kOtherHex + "\nendpoint=198.51.100.1:1\n",
             .want = "peer AQEBAQEB... has no endpoint", .wantOk = false},
        Case{.name = "no_device", .device = false, .want = "mesh device not initialised", .wantOk = false},
        Case{.name = "invalid_key", .key = "AQEB", .want = "invalid public key", .wantOk = false},
        Case{.name = "unreadable", .failGets = true, .want = "IpcGet: ", .wantOk = false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace cv::mesh
