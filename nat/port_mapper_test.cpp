// mapWith over scripted protocol steps: which router is asked, the public-address rule, and
// the clean-up of a UPnP mapping that turns out unusable.
#include <gtest/gtest.h>

#include "base/manual_clock.hpp"
#include "nat/port_mapper.hpp"

namespace cv::nat {
namespace {

// Scripted answers for the protocol steps, with a log of the calls in order. The two protocols
// give different external addresses, and NAT-PMP gives a port other than the one requested, so a
// test can tell where a result came from.
struct Router {
  std::string gateway = "192.168.1.1";
  std::string lan = "192.168.1.7";
  Result<NatPmpMapped> natpmp = NatPmpMapped{"198.51.100.4", 61000};
  Result<IgdService> discovered = IgdService{"http://192.168.1.1:5000/ctl", "urn:x:service:WANIPConnection:1"};
  Result<std::string> upnpIp = std::string("198.51.100.5");
  std::vector<std::string> calls;

  // The lambdas hold this and read the fields when called, so a test can change an answer after
  // the mapper is built. The Router must therefore stay at the same place in memory while they are
  // in use.
  RouterSteps steps() {
    return RouterSteps{
        .natpmpMap = [this](const Context&, const std::string& gw, int in, int sug,
                            uint32_t life) -> Result<NatPmpMapped> {
          calls.push_back("natpmp " + gw + " " + std::to_string(in) + " " + std::to_string(sug) + " " +
                          std::to_string(life));
          return natpmp;
        },
        .upnpDiscover = [this](const Context&) -> Result<IgdService> {
          calls.push_back("discover");
          return discovered;
        },
        .upnpAddMapping = [this](const Context&, const IgdService& s, int ext, int in, const std::string& client,
                                 int lease) -> Result<std::string> {
          calls.push_back("add " + s.controlUrl + " " + std::to_string(ext) + " " + std::to_string(in) + " " + client +
                          " " + std::to_string(lease));
          return upnpIp;
        },
        .upnpDeleteMapping = [this](const Context&, const IgdService& s, int ext) {
          calls.push_back("delete " + s.controlUrl + " " + std::to_string(ext));
        },
        .defaultGateway = [this] { return gateway; },
        .lanIp = [this] { return lan; },
    };
  }
};

struct RouterPortMapperTest : ::testing::Test {
  ManualClock clock;
  Router r;
  // Declared last because it is built from r and clock and goes on using both.
  RouterPortMapper mapper{r.steps(), clock};
};

TEST_F(RouterPortMapperTest, NatPmp) {
  auto got = mapper.mapWith(Context(), kMethodNatPmp, std::nullopt, 51820);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->externalIp, "198.51.100.4");
  EXPECT_EQ(got->externalPort, 61000);
  EXPECT_EQ(got->gateway, "192.168.1.1");
  EXPECT_EQ(got->mappedAt, clock.now());

  // With no default gateway the renewal can succeed only through the gateway saved in got, while a
  // fresh mapping has to fail.
  r.gateway = "";
  auto renewed = mapper.mapWith(Context(), kMethodNatPmp, *got, 51820);  // the saved router, not the route table
  ASSERT_TRUE(renewed);
  auto none = mapper.mapWith(Context(), kMethodNatPmp, std::nullopt, 51820);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errNoDefaultGateway()));

  mapper.remove(Context(), *got, 51820);
  // The failed mapping leaves no entry because it ends before natpmpMap is called. The removal is
  // the entry with suggested port 0 and lifetime 0.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"natpmp 192.168.1.1 51820 51820 3600", "natpmp 192.168.1.1 51820 51820 3600",
                                               "natpmp 192.168.1.1 51820 0 0"}));
}

TEST_F(RouterPortMapperTest, RejectsNonPublicExternalAddresses) {
  // A second octet of 70 lies inside the carrier-grade range, where that octet runs from 64 to
  // 127.
  r.natpmp = NatPmpMapped{"100.70.1.2", 51820};
  r.upnpIp = std::string("10.0.0.1");
  EXPECT_EQ(mapper.mapWith(Context(), kMethodNatPmp, std::nullopt, 51820).error().message(),
            "router's external address 100.70.1.2 is not public (CGNAT/double NAT) — mapping unusable");
  EXPECT_EQ(mapper.mapWith(Context(), kMethodUpnp, std::nullopt, 51820).error().message(),
            "router's external address 10.0.0.1 is not public (CGNAT/double NAT) — mapping unusable");
  EXPECT_EQ(r.calls.back(), "delete http://192.168.1.1:5000/ctl 51820") << "the unusable UPnP mapping is removed";
  // 128 is the first second octet past the carrier-grade range, so this address counts as public.
  r.natpmp = NatPmpMapped{"100.128.0.1", 51820};
  EXPECT_TRUE(mapper.mapWith(Context(), kMethodNatPmp, std::nullopt, 51820));
  // The address passes its check, so the port check is the one that has to fail.
  r.natpmp = NatPmpMapped{"100.128.0.1", 0};
  EXPECT_EQ(mapper.mapWith(Context(), kMethodNatPmp, std::nullopt, 51820).error().message(),
            "router assigned no external port");
}

TEST_F(RouterPortMapperTest, Upnp) {
  auto got = mapper.mapWith(Context(), kMethodUpnp, std::nullopt, 51820);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->externalIp, "198.51.100.5");
  EXPECT_EQ(got->externalPort, 51820);
  EXPECT_EQ(got->upnpControl, "http://192.168.1.1:5000/ctl");
  // The renewal reuses the saved control URL, so the log below holds one discover but two adds.
  auto renewed = mapper.mapWith(Context(), kMethodUpnp, *got, 51820);
  ASSERT_TRUE(renewed);
  mapper.remove(Context(), *renewed, 51820);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"discover", "add http://192.168.1.1:5000/ctl 51820 51820 192.168.1.7 3600",
                                               "add http://192.168.1.1:5000/ctl 51820 51820 192.168.1.7 3600",
                                               "delete http://192.168.1.1:5000/ctl 51820"}));

  // Discovery still succeeds here, so the missing LAN address is what ends the call.
  r.lan = "";
  EXPECT_EQ(mapper.mapWith(Context(), kMethodUpnp, std::nullopt, 51820).error().message(),
            "no LAN IP for UPnP internal client");
  // lan is still empty, yet the discovery error is the one reported, because discovery runs first.
  r.discovered = fail("no UPnP gateway answered SSDP");
  EXPECT_EQ(mapper.mapWith(Context(), kMethodUpnp, std::nullopt, 51820).error().message(),
            "no UPnP gateway answered SSDP");
  // An unknown name fails in mapWith itself, before a protocol step runs.
  EXPECT_EQ(mapper.mapWith(Context(), "pcp", std::nullopt, 51820).error().message(), "unknown method \"pcp\"");
}

}  // namespace
}  // namespace cv::nat
