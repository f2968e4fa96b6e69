/*
 * Checks the value types first on their own, then through parseRegistration, and last the endpoint
 * lookup. The tables mix accepted and refused input, including text with line breaks that would
 * add a line to a device configuration. The registration tests also read the captured log, since a
 * refused value has to be reported without losing its peer.
 */
#include "service/mesh/registration_values.hpp"

#include <gtest/gtest.h>

#include <map>

#include "service/mesh/endpoint_resolve.hpp"
#include "service/mesh/mesh_json.hpp"
#include "testing/captured_log.hpp"

namespace cv::mesh {
namespace {

const std::string kKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

TEST(WgKeyTest, HexIsCheckedAndLowerCased) {
  auto key = WgKey::fromHex(std::string(64, 'A'));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->hex(), std::string(64, 'a'));
  std::string ones;
  // kKey stands for 32 bytes of value 1, so its hex form is "01" repeated 32 times.
  for (int i = 0; i < 32; i++) ones += "01";
  EXPECT_EQ(WgKey::fromBase64(kKey)->hex(), ones);
  EXPECT_EQ(WgKey::fromBase64(kKey)->base64(), kKey);
  // The last two strings are 64 characters long, so they pass the length check and must fail on
  // their digits.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "\n=",
                          std::string(62, 'a') + "zz"})
    EXPECT_FALSE(WgKey::fromHex(bad)) << bad;
  // Dropping the final '=' leaves 43 characters, which is not a complete standard Base64 text.
  EXPECT_FALSE(WgKey::fromBase64(kKey.substr(0, 43)));
}

TEST(EndpointTest, OnlyPlainHostAndPort) {
  struct Case {
    std::string text;
    bool ok;
    // Compared only for accepted rows; refused ones carry false as a filler.
    bool address;
  } cases[] = {
      {"198.51.100.7:51820", true, true},
      {"[fd00::1]:51820", true, true},
      {"peer.example:51820", true, false},
      {"1.2.3.4:5\nallowed_ip=0.0.0.0/0", false, false},
      {"1.2.3.4\n:5", false, false},
      {"a=b:51820", false, false},
      {"peer example:51820", false, false},
      {"peer\t:51820", false, false},
      {"198.51.100.7", false, false},
      {"198.51.100.7:0", false, false},
      {"198.51.100.7:65536", false, false},
      {"fd00::1:51820", false, false},
      {":51820", false, false},
  };
  for (const auto& c : cases) {
    auto e = Endpoint::parse(c.text);
    EXPECT_EQ(bool(e), c.ok) << c.text;
    if (e) {
      EXPECT_EQ(e->hostIsAddress(), c.address) << c.text;
      // Host and port must join back into the input, which also shows that an IPv6 host keeps its
      // brackets.
      EXPECT_EQ(std::string(e->host()) + ":" + std::string(e->port()), c.text);
    }
  }
}

TEST(AdvertisedSubnetTest, DefaultRouteMeshRangeAndLoopbackAreRefused) {
  struct Case {
    std::string text;
    std::string network;  // "" when refused
    bool hostBits;
  } cases[] = {
      {"192.168.5.0/24", "192.168.5.0/24", false},
      {"10.2.0.5/16", "10.2.0.0/16", true},  // host bits cleared, as WireGuard reads it
      {"100.128.0.0/16", "100.128.0.0/16", false},  // just above 100.64.0.0/10
      {"100.63.255.0/24", "100.63.255.0/24", false},  // just below
      {"128.0.0.0/8", "128.0.0.0/8", false},
      {"0.0.0.0/0", "", false},
      {"10.0.0.0/0", "", false},
      {"100.64.0.0/10", "", false},
      {"100.100.0.0/16", "", false},  // inside the mesh range
      {"100.0.0.0/8", "", false},     // holds the mesh range
      {"64.0.0.0/2", "", false},      // holds the mesh range and loopback
      {"127.0.0.1/32", "", false},
      {"126.0.0.0/7", "", false},  // holds loopback
      {"010.0.0.0/8", "", false},
      {"10.0.0.0/33", "", false},
      {"10.0.0.0", "", false},
      {"10.0.0.0/8\nallowed_ip=0.0.0.0/0", "", false},
  };
  for (const auto& c : cases) {
    auto s = checkAdvertisedSubnet(c.text);
    // An unexpected outcome ends the test here, before the result is dereferenced.
    ASSERT_EQ(bool(s), !c.network.empty()) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->cidr.toString(), c.network) << c.text;
    EXPECT_EQ(s->cidr.address, s->cidr.network()) << c.text;
    EXPECT_EQ(s->hadHostBits, c.hostBits) << c.text;
  }
}

TEST(AdvertisedSubnetTest, RefusedAtParseWithALogLinePeerKept) {
  testing::CapturedLog log;
  auto r = parseRegistration(R"({"mesh_ip":"100.64.0.2","my_advertised_subnets":["0.0.0.0/0","172.16.0.9/12"],
    "peers":[{"device_name":"nas","wg_pub_key":")" + kKey + R"(","mesh_ip":"100.64.0.3","endpoint":"198.51.100.7:51820",
    "advertised_subnets":["0.0.0.0/0","100.64.0.0/10","127.0.0.0/8","10.2.0.5/16","192.168.5.0/24"]}]})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->peers.size(), 1u);
  const auto& peer = r->peers[0];
  EXPECT_TRUE(peer.key);
  EXPECT_TRUE(peer.endpoint);
  ASSERT_EQ(peer.advertisedSubnets.size(), 2u);
  EXPECT_EQ(peer.advertisedSubnets[0].toString(), "10.2.0.0/16");
  EXPECT_EQ(peer.advertisedSubnets[1].toString(), "192.168.5.0/24");
  EXPECT_EQ(r->myAdvertisedSubnets, (std::vector<std::string>{"172.16.0.0/12"}));
  EXPECT_EQ(log.count(R"([mesh] peer nas: advertised subnet "0.0.0.0/0" refused: a default route is not a subnet)"), 1u);
  EXPECT_EQ(log.count(R"(advertised subnet "100.64.0.0/10" refused: overlaps the mesh range 100.64.0.0/10)"), 1u);
  EXPECT_EQ(log.count(R"(advertised subnet "127.0.0.0/8" refused: overlaps loopback 127.0.0.0/8)"), 1u);
  EXPECT_EQ(log.count(R"([mesh] peer nas: advertised subnet "10.2.0.5/16" has host bits set, using 10.2.0.0/16)"), 1u);
  EXPECT_EQ(log.count(R"([mesh] this device: advertised subnet "0.0.0.0/0" refused)"), 1u);
}

TEST(AdvertisedSubnetTest, HostileValuesLogOnOneLine) {
  testing::CapturedLog log;
  // In the raw string \n stays two characters, and the JSON parser turns it into a real line
  // break. The checks therefore see the break itself.
  auto r = parseRegistration(R"({"mesh_ip":"100.64.0.2","peers":[{"device_name":"evil\n2024/01/01 fake line",
    "wg_pub_key":")" + kKey + R"(","mesh_ip":"100.64.0.3","endpoint":"1.2.3.4:5\nallowed_ip=0.0.0.0/0",
    "advertised_subnets":["10.0.0.0/8\nallowed_ip=0.0.0.0/0"]}]})");
  ASSERT_TRUE(r);
  // The line break in the name became '?', so the rest of the name stays on the same line.
  EXPECT_EQ(r->peers[0].deviceName, "evil?2024/01/01 fake line");
  EXPECT_FALSE(r->peers[0].endpoint);
  EXPECT_TRUE(r->peers[0].advertisedSubnets.empty());
  // The expected text is a raw string too: the log must show a backslash and an n, not a line
  // break.
  EXPECT_EQ(log.count(R"(endpoint "1.2.3.4:5\nallowed_ip=0.0.0.0/0" refused, relay only)"), 1u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST(ResolveEndpointTest, AddressesPassNamesAreLookedUp) {
  std::map<std::string, Result<std::vector<std::string>>> dns = {
      {"nas.lan", std::vector<std::string>{"192.168.1.20", "192.168.1.21"}},
      {"v6.lan", std::vector<std::string>{"fd00::5"}},
      {"empty.lan", std::vector<std::string>{}},
      {"gone.lan", fail("no such host")},
  };
  std::vector<std::string> asked;
  HostResolver resolver = [&](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    // Each host asked for is noted, so the test can tell a lookup from a value passed straight
    // through.
    asked.push_back(host);
    auto it = dns.find(host);
    return it == dns.end() ? fail("no such host") : it->second;
  };
  struct Case {
    std::string in, out;
  } cases[] = {
      {"198.51.100.7:51820", "198.51.100.7:51820"}, {"[fd00::1]:51820", "[fd00::1]:51820"},
      {"nas.lan:51820", "192.168.1.20:51820"},      {"v6.lan:443", "[fd00::5]:443"},
      {"empty.lan:51820", ""},                      {"gone.lan:51820", ""},
      {"no-port", "no-port"},
  };
  Context ctx;
  // An empty string means the lookup gave no address. With two addresses the first is taken, an
  // IPv6 result gains brackets, and "no-port" comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(resolveEndpoint(ctx, c.in, resolver), c.out) << c.in;
  // The two literal addresses and "no-port" are missing here: they never reach the resolver.
  EXPECT_EQ(asked, (std::vector<std::string>{"nas.lan", "v6.lan", "empty.lan", "gone.lan"}));
}

}  // namespace
}  // namespace cv::mesh
