/*
 * Feeds the two parsers sample replies as a device would send them, with no device involved. The
 * main sample mixes known and unknown keys and two peers, so it also shows that skipped lines
 * disturb nothing and that values stay with their own peer.
 */
#include "platform/wireguard_uapi.hpp"

#include <gtest/gtest.h>

namespace cv::platform {
namespace {

TEST(UapiGetTest, ReadsListenPortAndPeersInTheDevicesOrder) {
  // As wireguard-go answers a get: the private key first, peers in map order, unknown keys.
  auto st = parseUapiGet(
      "private_key=a8dd\nlisten_port=51820\nfwmark=0\n"
      "public_key=BBBB0000000000000000000000000000000000000000000000000000000000bb\n"
      "preshared_key=0000\nprotocol_version=1\nendpoint=[fd00::1]:443\n"
      "last_handshake_time_sec=1700000100\nlast_handshake_time_nsec=5\ntx_bytes=1\nrx_bytes=2\n"
      "persistent_keepalive_interval=25\nallowed_ip=100.64.0.0/10\nallowed_ip=10.1.0.0/16\n"
      "public_key=aaaa0000000000000000000000000000000000000000000000000000000000aa\n"
      "last_handshake_time_sec=0\n"
      "errno=0\n");
  EXPECT_EQ(st.listenPort, 51820);
  ASSERT_EQ(st.peers.size(), 2u);
  // The sample has this key in capitals; the parser lowers it so that keys compare as plain text.
  EXPECT_EQ(st.peers[0].publicKeyHex, "bbbb0000000000000000000000000000000000000000000000000000000000bb");
  // A line is split at its first '=' only, so the colons and brackets of an IPv6 endpoint pass
  // through.
  EXPECT_EQ(st.peers[0].endpoint, "[fd00::1]:443");
  EXPECT_EQ(st.peers[0].lastHandshakeSec, 1700000100);
  EXPECT_EQ(st.peers[0].keepalive, 25);
  EXPECT_EQ(st.peers[0].allowedIps, (std::vector<std::string>{"100.64.0.0/10", "10.1.0.0/16"}));
  EXPECT_EQ(st.peers[1].lastHandshakeSec, 0);
  // The first peer's two ranges must not carry over to the second.
  EXPECT_TRUE(st.peers[1].allowedIps.empty());
}

TEST(UapiGetTest, ErrnoLine) {
  EXPECT_TRUE(parseUapiErrno("errno=0\n\n").has_value());
  // The whole line becomes the message, and the blank lines after it are ignored.
  EXPECT_EQ(parseUapiErrno("errno=-22\n\n").error().message(), "errno=-22");
  EXPECT_FALSE(parseUapiErrno("").has_value());
}

}  // namespace
}  // namespace cv::platform
