// Which registration changes restart which server, and a restart of a real gateway that
// finds its pinned port again.
#include "features/feature_plans.hpp"

#include <gtest/gtest.h>

#include <map>

#include "net/server.hpp"
#include "testing/captured_log.hpp"
#include "testing/fake_control_server.hpp"
#include "testing/temp_dir.hpp"

namespace cv::features {
namespace {

using namespace std::chrono_literals;

// The config defaults to `std::nullopt`, which is a block without any config rather than one with
// an empty text. The other fields stay fixed, so two blocks built here differ only in their
// config.
mesh::MeshMyGatewayBlock gatewayBlock(std::optional<std::string> config = std::nullopt) {
  mesh::MeshMyGatewayBlock b;
  b.enabled = true;
  b.deviceId = "d1";
  b.userId = "u1";
  b.config = std::move(config);
  return b;
}

// The quota is the only field that varies, and it takes `std::nullopt` so that a block without a
// quota can be compared with one of 0.
mesh::MeshMyStorage storageBlock(std::optional<int64_t> maxBytes) {
  mesh::MeshMyStorage s;
  s.enabled = true;
  s.deviceId = "d1";
  s.userId = "u1";
  s.maxBytes = maxBytes;
  return s;
}

// The registration the cases start from. `withToken` below copies its first two fields, so a case
// that uses it differs from this one in the token alone.
const mesh::FeatureContext kReg{"100.64.0.5", "https://control", "tok"};

TEST(FeaturePlans, WhichChangesRestartWhichServer) {
  // A case is true when the two compared values differ, which is what makes the manager restart
  // the server. The padded config is written as an ordinary literal, not a raw one, so its `\n`
  // and `\t` are real white space around the same JSON.
  auto withToken = [](std::string token) { return mesh::FeatureContext{kReg.meshIp, kReg.controlUrl, std::move(token)}; };
  // Each case compares the first registration with a changed one.
  std::vector<std::pair<std::string, bool>> results = {
      {"ai gateway: token", aiGatewayCompared(gatewayBlock(), kReg) != aiGatewayCompared(gatewayBlock(), withToken("t2"))},
      {"mcp gateway: token",
       agentGatewayCompared(gatewayBlock(), kReg) != agentGatewayCompared(gatewayBlock(), withToken("t2"))},
      {"ai gateway: config padded with white space",
       aiGatewayCompared(gatewayBlock(R"({"a":1})"), kReg) != aiGatewayCompared(gatewayBlock(" \n{\"a\":1}\t"), kReg)},
      {"ai gateway: config keys reordered", aiGatewayCompared(gatewayBlock(R"({"a":1,"b":2})"), kReg) !=
                                                aiGatewayCompared(gatewayBlock(R"({"b":2,"a":1})"), kReg)},
      {"mcp gateway: config changed",
       agentGatewayCompared(gatewayBlock(R"({"a":1})"), kReg) != agentGatewayCompared(gatewayBlock(R"({"a":2})"), kReg)},
      {"storage: token", storageCompared(storageBlock(5), kReg) != storageCompared(storageBlock(5), withToken("t2"))},
      {"storage: max_bytes null vs absent vs 0",
       storageCompared(storageBlock(std::nullopt), kReg) != storageCompared(storageBlock(0), kReg)},
      {"storage: max_bytes", storageCompared(storageBlock(5), kReg) != storageCompared(storageBlock(6), kReg)},
  };
  // Rows are matched to the results by their text, so a new case needs the same words in both
  // tables. The gateways differ in what they react to: a token change counts for both, a config
  // change only for the AI gateway. Its config is compared as text once the outer white space is
  // gone, so reordered keys count as a change. For storage, no quota equals 0, while 5 and 6
  // differ.
  const std::map<std::string, bool> expected = {
      {"ai gateway: token", true},
      {"mcp gateway: token", true},
      {"ai gateway: config padded with white space", false},
      {"ai gateway: config keys reordered", true},
      {"mcp gateway: config changed", false},
      {"storage: token", false},
      {"storage: max_bytes null vs absent vs 0", false},
      {"storage: max_bytes", true},
  };
  // `at` throws for a name that `expected` lacks, so a misspelt row fails the test instead of
  // reading as false.
  for (const auto& [what, restarts] : results) EXPECT_EQ(restarts, expected.at(what)) << what;
}

TEST(FeaturePlans, TheTunnelIsOnOnlyWithAUrlAndATokenAndDefaultsItsLocalAi) {
  // `ollamaUrl` is left unset at first, so the first directive shows the default address.
  mesh::MeshMyTunnel t;
  t.enabled = true;
  t.url = "wss://control/tunnel";
  t.deviceId = "d1";
  auto on = tunnelDirective(t, kReg);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->localAiUrl, "http://127.0.0.1:11434");
  // Writing the default out must give the same address as leaving it unset.
  t.ollamaUrl = "http://127.0.0.1:11434";
  EXPECT_EQ(tunnelDirective(t, kReg)->localAiUrl, on->localAiUrl);  // explicit default: no restart

  EXPECT_FALSE(tunnelDirective(t, {kReg.meshIp, kReg.controlUrl, ""}));  // no token
  // Each copy starts from the complete `t` and spoils one field, so a missing directive has a
  // single cause.
  auto noUrl = t;
  noUrl.url.clear();
  EXPECT_FALSE(tunnelDirective(noUrl, kReg));
  auto disabled = t;
  disabled.enabled = false;
  EXPECT_FALSE(tunnelDirective(disabled, kReg));
  EXPECT_FALSE(tunnelDirective(std::nullopt, kReg));
}

TEST(FeaturePlans, AnUndecodableRouteConfigStartsTheGatewayWithNone) {
  HostedDeps deps;
  // The config text cannot be parsed, yet a usable config comes back: the routes are empty and the
  // token is still the registration's. One bad block must not keep the gateway from starting.
  auto cfg = aiGatewayConfig(gatewayBlock("{not json"), kReg, deps);
  EXPECT_TRUE(cfg.route.routes.empty());
  EXPECT_EQ(cfg.token, "tok");
  EXPECT_TRUE(cfg.serviceToken.empty());  // the AI gateway takes no service token
  // The same registration token ends up in a different place here: the MCP gateway carries it as
  // its service token, which the AI gateway leaves empty.
  auto mcp = mcpGatewayConfig(gatewayBlock(), kReg, deps);
  EXPECT_EQ(mcp.serviceToken, "tok");
}

// A restarted gateway must not land on a passing port because the run it replaces still
// holds the pinned one: the manager waits for the old run before starting the new.
TEST(FeaturePlans, ARestartedGatewayListensOnItsPinnedPortAgain) {
  testing::CapturedLog log;
  testing::FakeControlServer control;
  testing::TempDir state;
  // `state` and `live` are declared before the manager, so they are destroyed after it and outlive
  // the runs that are handed them.
  hosted::LiveServers live;
  int pinned = 0;
  {
    // Listening on port 0 lets the system choose a free port. The inner scope then closes the
    // probe, so the gateway can bind the number kept in `pinned`.
    auto probe = net::Server::listen("127.0.0.1", 0, {}, [](net::Request&, net::ResponseWriter&) {});
    ASSERT_TRUE(probe) << probe.error().message();
    pinned = (*probe)->port();
  }
  HostedDeps deps;
  deps.listenHost = "127.0.0.1";
  deps.a2aGatewayPort = pinned;
  deps.gatewayStateDir = state.path();
  deps.liveServers = &live;
  FeatureManager<mesh::MeshMyGatewayBlock> manager(toggleLines("a2a-gateway"), a2aGatewayPlanner(deps));
  // Polls up to 500 times with 10 ms between tries, about 5 s in all, because `apply` starts the
  // gateway on another thread. The port has to match too, so a gateway listed on a fallback port
  // does not pass.
  auto listedOn = [&](int port) {
    for (int i = 0; i < 500; ++i) {
      auto found = live.find(hosted::kLiveA2AGateway);
      if (found && found->port == port) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  mesh::FeatureContext reg{"100.64.0.5", control.url(), "tok"};
  Context ctx;
  ASSERT_TRUE(manager.apply(ctx, gatewayBlock(), reg));
  ASSERT_TRUE(listedOn(pinned)) << ::testing::PrintToString(log.lines());
  for (int restart = 0; restart < 3; ++restart) {
    // The token is the change that forces a restart. It runs through tok-0, tok-1 and tok-2, each
    // different from the one before; a repeated value would leave the gateway running.
    reg.token = "tok-" + std::to_string(restart);
    ASSERT_TRUE(manager.apply(ctx, gatewayBlock(), reg));
    EXPECT_TRUE(listedOn(pinned)) << "restart " << restart << ": " << ::testing::PrintToString(log.lines());
  }
  EXPECT_EQ(log.count("unavailable"), 0u) << ::testing::PrintToString(log.lines());
  // The first `apply` is a plain start, so only the three rounds of the loop count as restarts.
  EXPECT_EQ(log.count("[a2a-gateway] config changed — restarting"), 3u);
  // A registration without the block turns the server off, just as a disabled block would.
  ASSERT_TRUE(manager.apply(ctx, std::nullopt, reg));
  EXPECT_EQ(log.count("[a2a-gateway] toggle off — stopping"), 1u);
}

}  // namespace
}  // namespace cv::features
