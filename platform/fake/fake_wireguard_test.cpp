/*
 * Drives the fake device through the WireGuardDevice interface and checks the outcome in the
 * shared state behind it. The fixture creates a fresh factory and device for each test, so peers,
 * recorded texts and scripted failures do not carry over. One test also parses the rendered text
 * with parseUapiGet, which ties the fake's output to the reader used with it.
 */
#include "platform/fake/fake_wireguard.hpp"

#include <gtest/gtest.h>

#include "platform/wireguard_uapi.hpp"

namespace cv::platform {
namespace {

// Full 64-digit keys, chosen so that kA sorts before kB.
const std::string kA = "aa00000000000000000000000000000000000000000000000000000000000001";
const std::string kB = "bb00000000000000000000000000000000000000000000000000000000000002";

struct FakeDeviceTest : ::testing::Test {
  FakeWireGuardFactory factory;
  std::unique_ptr<WireGuardDevice> dev;
  std::shared_ptr<FakeWireGuardState> state;
  Context ctx;
  void SetUp() override {
    // Must precede createTun, which fixes the device's port at creation.
    factory.setNextListenPort(40000);
    dev = std::move(*factory.createTun(ctx, "CorVane", 1420));
    state = factory.last();
  }
};

TEST_F(FakeDeviceTest, FailedSetKeepsTheLinesBeforeTheBadOne) {
  // 300 is out of range for an address byte, so the third line fails after the first two were
  // applied.
  auto st = dev->ipcSet(ctx, "public_key=" + kA + "\npersistent_keepalive_interval=7\nallowed_ip=300.1.1.1/32\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "errno=-22");
  EXPECT_EQ(state->peers().at(kA).keepalive, 7);
  // Host names are not endpoints for the device.
  EXPECT_FALSE(dev->ipcSet(ctx, "public_key=" + kA + "\nendpoint=relay.example:51820\n"));
}

TEST_F(FakeDeviceTest, PrefixMovesToTheLastPeerAndReplaceClears) {
  ASSERT_TRUE(dev->ipcSet(ctx, "public_key=" + kA + "\nallowed_ip=10.1.0.5/16\n"));
  ASSERT_TRUE(dev->ipcSet(ctx, "public_key=" + kB + "\nallowed_ip=10.1.0.0/16\n"));
  EXPECT_TRUE(state->peers().at(kA).allowedIps.empty());
  EXPECT_EQ(state->peers().at(kB).allowedIps, std::vector<std::string>{"10.1.0.0/16"});
  ASSERT_TRUE(dev->ipcSet(ctx, "public_key=" + kB + "\nreplace_allowed_ips=true\n"));
  EXPECT_TRUE(state->peers().at(kB).allowedIps.empty());
  ASSERT_TRUE(dev->ipcSet(ctx, "public_key=" + kB + "\nremove=true\n"));
  EXPECT_EQ(state->peers().count(kB), 0u);
}

TEST_F(FakeDeviceTest, GetRendersSortedPeersWithHandshakesAndClampedKey) {
  ASSERT_TRUE(dev->ipcSet(ctx, std::string("private_key=") + std::string(64, 'f') + "\nlisten_port=0\n"));
  // kB is configured before kA, so finding kA first in the output proves sorting by key rather
  // than by insertion.
  ASSERT_TRUE(dev->ipcSet(ctx, "public_key=" + kB + "\nendpoint=10.0.0.2:51820\n"));
  ASSERT_TRUE(dev->ipcSet(ctx, "public_key=" + kA + "\n"));
  state->setHandshake(kB, 1700000000);
  auto text = dev->ipcGet(ctx);
  ASSERT_TRUE(text);
  auto parsed = parseUapiGet(*text);
  EXPECT_EQ(parsed.listenPort, 40000);
  ASSERT_EQ(parsed.peers.size(), 2u);
  EXPECT_EQ(parsed.peers[0].publicKeyHex, kA);
  EXPECT_EQ(parsed.peers[1].lastHandshakeSec, 1700000000);
  EXPECT_EQ(parsed.peers[1].endpoint, "10.0.0.2:51820");
  // Only the outer bytes change in clamping: ff becomes f8 at the start and 7f at the end.
  EXPECT_EQ(state->privateKeyHex(), "f8" + std::string(60, 'f') + "7f");
  // Three sets were sent; setHandshake and ipcGet add no text.
  EXPECT_EQ(state->texts().size(), 3u);
}

TEST_F(FakeDeviceTest, BlankLineInsideASetIsABuilderBug) {
  EXPECT_FALSE(dev->ipcSet(ctx, "public_key=" + kA + "\n\npersistent_keepalive_interval=25\n"));
}

TEST_F(FakeDeviceTest, CloseIsCountedAndCreateFailuresAreScripted) {
  EXPECT_EQ(factory.liveDevices(), 1);
  dev->close();
  EXPECT_EQ(factory.liveDevices(), 0);
  // One failure is scripted, so the first creation uses it up and the second succeeds.
  factory.failCreates(1);
  EXPECT_FALSE(factory.createTun(ctx, "CorVane", 1420));
  EXPECT_TRUE(factory.createTun(ctx, "CorVane", 1420));
}

}  // namespace
}  // namespace cv::platform
