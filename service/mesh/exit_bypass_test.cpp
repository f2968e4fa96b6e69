/*
 * Checks the content and order of the bypass list, and the errors, with a table of cases. Each
 * case supplies a small DNS map and a gateway endpoint; the test puts the endpoint on a fake
 * WireGuard device, calls resolveBypassIps with a recording resolver and compares the addresses or
 * the error text.
 */
#include "service/mesh/exit_bypass.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/encoding.hpp"
#include "platform/fake/fake_wireguard.hpp"
#include "testing/case_name.hpp"

namespace cv::mesh {
namespace {

using cv::testing::PrintTo;
using Dns = std::map<std::string, std::vector<std::string>>;

// Thirty-two bytes of value 1 give a Base64 text starting "AQEBAQEB", the prefix that the
// missing-endpoint error is expected to show.
const WgKey kGateway = *WgKey::fromBase64(base64Encode(std::string(32, '\1')));
const BypassHosts kHosts{.relayHost = "relay.control.test", .controlHost = "control.test", .stunHost = "stun.test"};

struct BypassCase {
  const char* name;
  Dns dns;                // hosts not listed fail to resolve
  std::string endpoint;   // the gateway peer's, "" for none
  bool device = true;
  std::vector<std::string> want;  // the addresses in order, or the error
  bool ok = true;
};

class ResolveBypassIps : public ::testing::TestWithParam<BypassCase> {};

TEST_P(ResolveBypassIps, InOrderOnceEach) {
  const auto& c = GetParam();
  platform::FakeWireGuardFactory wireguard;
  DeviceHandle device("CorVane");
  Context ctx;
  if (c.device) {
    device.install(std::shared_ptr<platform::WireGuardDevice>(std::move(*wireguard.createTun(ctx, "CorVane", 1420))));
    // The device's configuration text takes keys in hex, while resolveBypassIps passes the same
    // key on as Base64.
    std::string text = "public_key=" + kGateway.hex() + "\npersistent_keepalive_interval=25\n";
    if (!c.endpoint.empty()) text += "endpoint=" + c.endpoint + "\n";
    ASSERT_TRUE(device.ipcSet(ctx, text));
  }
  // Records each lookup, so the test can check the order of the hosts and that a failed lookup
  // does not stop the later ones.
  std::vector<std::string> asked;
  HostResolver resolve = [&](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    asked.push_back(host);
    auto it = c.dns.find(host);
    if (it == c.dns.end()) return fail("lookup " + host + ": no such host");
    return it->second;
  };
  auto ips = resolveBypassIps(ctx, kHosts, resolve, device, kGateway);
  // An error case carries its message as the first entry of want and returns before the check of
  // the lookups.
  if (!c.ok) {
    ASSERT_FALSE(ips);
    EXPECT_EQ(ips.error().message(), c.want.at(0));
    return;
  }
  ASSERT_TRUE(ips) << ips.error().message();
  std::vector<std::string> got;
  for (const auto& ip : *ips) got.push_back(ip.toString());
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(asked, (std::vector<std::string>{"relay.control.test", "control.test", "stun.test"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveBypassIps,
    ::testing::Values(
        BypassCase{"RelayControlStunThenEndpoint",
                   {{"relay.control.test", {"198.51.100.1", "198.51.100.2"}},
                    {"control.test", {"198.51.100.2", "192.0.2.10"}},
                    {"stun.test", {"2001:db8::1", "74.125.250.129", ""}}},
                   "203.0.113.7:51820",
                   true,
                   {"198.51.100.1", "198.51.100.2", "192.0.2.10", "74.125.250.129", "203.0.113.7"}},
        BypassCase{"EndpointAlreadyListed",
                   {{"control.test", {"203.0.113.7"}}},
                   "203.0.113.7:51820",
                   true,
                   {"203.0.113.7"}},
        // Failed lookups contribute nothing; the endpoint alone is enough.
        BypassCase{"LookupsFail", {}, "203.0.113.7:443", true, {"203.0.113.7"}},
        // A tunnel over IPv6 is not taken by the IPv4 split routes.
        BypassCase{"Ipv6EndpointSkipped", {{"control.test", {"192.0.2.10"}}}, "[2001:db8::7]:51820", true,
                   {"192.0.2.10"}},
        BypassCase{"NothingLeft", {}, "[2001:db8::7]:51820", true, {"no bypass IPs resolved"}, false},
        BypassCase{"RelayOnlyGateway",
                   {{"control.test", {"192.0.2.10"}}},
                   "",
                   true,
                   {"get gateway endpoint IP: peer AQEBAQEB... has no endpoint"},
                   false},
        BypassCase{"NoDevice", {{"control.test", {"192.0.2.10"}}}, "", false,
                   {"get gateway endpoint IP: mesh device not initialised"}, false}));

}  // namespace
}  // namespace cv::mesh
