// The mesh's NAT traversal: the log lines of discovery and refresh, no refresh while the
// exit client carries the traffic, and the mapped and LAN endpoints it hands registration.
#include "service/mesh/router_nat_traversal.hpp"

#include <gtest/gtest.h>

#include "base/manual_clock.hpp"
#include "testing/captured_log.hpp"

namespace cv::mesh {
namespace {

// Stands in for a router that answers NAT-PMP and refuses the other methods. The external port is
// the requested one plus 1, so a test can tell a mapped port from the listen port.
struct NoRouter final : nat::PortMapper {
  Result<nat::NatMapping> mapWith(const Context&, std::string_view method, const std::optional<nat::NatMapping>&,
                                  int port) override {
    if (method == nat::kMethodNatPmp)
      return nat::NatMapping{.externalIp = "198.51.100.4", .externalPort = port + 1, .method = "natpmp"};
    return fail("unused");
  }
  void remove(const Context&, const nat::NatMapping&, int) override {}
};

// The lambdas read these members on each call, so a test can change the STUN answer, the exit
// state or the LAN address midway. `nat` comes last because its initializer uses the clock and its
// lambdas use the rest; members are destroyed in reverse order, so it also goes first.
struct RouterNatFixture : ::testing::Test {
  ManualClock clock;
  testing::CapturedLog log;
  Result<std::string> stunAnswer = std::string("203.0.113.7:40001");
  int stunCalls = 0;
  bool exitOn = false;
  std::string lan = "192.168.1.7";
  RouterNatTraversal nat{RouterNatDeps{
      .stun = [this](const Context&) {
        stunCalls++;
        return stunAnswer;
      },
      .lanIp = [this] { return lan; },
      .exitActive = [this] { return exitOn; },
      .mapper = std::make_unique<nat::NatMapper>(std::make_unique<NoRouter>(), clock),
  }};
};

TEST_F(RouterNatFixture, DiscoverLogsTheAddressWithTheListenPort) {
  EXPECT_EQ(nat.discoverEndpoint(Context(), 51820), "203.0.113.7");
  EXPECT_EQ(log.count("[mesh] public IP: 203.0.113.7, endpoint: 203.0.113.7:51820"), 1u);

  stunAnswer = fail("read: i/o timeout");
  EXPECT_EQ(nat.discoverEndpoint(Context(), 51820), std::nullopt);
  EXPECT_EQ(log.count("[mesh] STUN failed: read: i/o timeout — using public IP fallback"), 1u);

  EXPECT_EQ(nat.discoverEndpoint(Context(), 0), std::nullopt);
  EXPECT_EQ(log.count("[mesh] no listen port — skipping STUN"), 1u);
  // Three calls but two queries: the one without a listen port stops before STUN.
  EXPECT_EQ(stunCalls, 2);
}

TEST_F(RouterNatFixture, RefreshReportsOnlyChangesAndNotWhileTheExitIsOn) {
  EXPECT_EQ(nat.refreshEndpoint(Context(), 51820, "203.0.113.7"), std::nullopt);
  EXPECT_EQ(nat.refreshEndpoint(Context(), 51820, "198.51.100.1"), "203.0.113.7");
  EXPECT_EQ(log.count("[mesh] public IP changed: 198.51.100.1 → 203.0.113.7 (likely network roam) — peers will see "
                      "new endpoint after next register"),
            1u);
  exitOn = true;
  EXPECT_EQ(nat.refreshEndpoint(Context(), 51820, "198.51.100.1"), std::nullopt);
  // Switched off again so that the zero port alone can stop the next query.
  exitOn = false;
  EXPECT_EQ(nat.refreshEndpoint(Context(), 0, "198.51.100.1"), std::nullopt);
  stunAnswer = fail("read: i/o timeout");
  EXPECT_EQ(nat.refreshEndpoint(Context(), 51820, "198.51.100.1"), std::nullopt);
  // Of the five refreshes, the unchanged, the changed and the failed one reach STUN.
  EXPECT_EQ(stunCalls, 3) << "neither with the exit on nor without a port";
  EXPECT_EQ(log.lines().size(), 1u) << "refresh failures are silent";
}

TEST_F(RouterNatFixture, MappedAndLanEndpoints) {
  EXPECT_EQ(nat.mappedEndpoint(), std::nullopt);
  nat.startMapper(51820);
  EXPECT_EQ(nat.mappedEndpoint(), "198.51.100.4:51821");
  nat.stopMapper();
  // Stopping must also drop the mapping, or registration would go on offering an endpoint that is
  // no longer kept up.
  EXPECT_EQ(nat.mappedEndpoint(), std::nullopt);
  EXPECT_EQ(nat.lanAddress(), "192.168.1.7");
  // An empty text from lanIp means no address and must come out as none, not as an empty endpoint.
  lan = "";
  EXPECT_EQ(nat.lanAddress(), std::nullopt);
}

}  // namespace
}  // namespace cv::mesh
