// The gateway's server end to end over HTTPS pinned to its certificate, with a fake of the
// routes it serves and a fake control server behind its key checks.
#include "gateway/server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>

#include "base/manual_clock.hpp"
#include "gateway/auth_validator.hpp"
#include "gateway/state_path.hpp"
#include "gateway/test_control.hpp"
#include "hosted/control_plane_validator.hpp"
#include "hosted/test_node.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"

namespace cv::gateway {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOwner = "u-owner";
constexpr const char* kServiceToken = "svc-secret-token";

// Routes that write down what reached them, and refresh loops that note their start and end.
class FakeRoutes final : public GatewayRoutes {
 public:
  std::vector<std::string> providers() override { return {"openai", "anthropic", "azure"}; }
  int localServers() override { return 2; }
  std::vector<RefreshLoop> refreshLoops() override {
    std::vector<RefreshLoop> loops;
    for (const char* name : {"targets", "keys", "routes"}) {
      loops.push_back({name, [this](const Context& ctx) {
                         change([&] { ++running; });
                         ctx.wait();
                         change([&] { --running, ++ended; });
                       }});
    }
    return loops;
  }
  void handleModels(net::Request& req, net::ResponseWriter& w) override {
    (void)w.write("models " + test::describeCaller(req));
  }
  void handleInference(net::Request& req, net::ResponseWriter& w) override {
    (void)w.write("inference " + req.path + " " + test::describeCaller(req));
  }

  // Bounded wait until `pred` holds.
  bool waitUntil(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }

  std::mutex mu;  // guards running and ended
  std::condition_variable cv;
  int running = 0;
  int ended = 0;

 private:
  void change(const std::function<void()>& fn) {
    std::lock_guard lock(mu);
    fn();
    cv.notify_all();
  }
};

// A gateway on a free loopback port, its state in a fresh folder, served on a task.
struct Running : hosted::test::ServingHarness {
  Running() {
    control.setKey("cvgwk_scoped", 200, R"({"user_id":"u-owner","allow_routes":["fast"],"allow_providers":null})");
    control.setToken("owner-token", kOwner);
    control.setToken("other-token", "u-other");
    cfg.userId = kOwner;
    cfg.deviceId = "dev-1";
    cfg.baseUrl = control.url();
    cfg.serviceToken = kServiceToken;
    cfg.stateDir = state.path();
    cfg.listenHost = "127.0.0.1";
    cfg.pinnedPort = 0;
    cfg.clock = &clock;
    GatewayAuthOptions auth;
    auth.baseUrl = control.url();
    auth.fallback = std::make_shared<hosted::ControlPlaneValidator>(control.url(), std::make_shared<net::Client>());
    cfg.authValidator = std::make_shared<GatewayAuthValidator>(auth);
  }
  ~Running() { (void)stopServing(); }

  void start() {
    auto started = Gateway::start(ctx, cfg, routes);
    ASSERT_TRUE(started) << started.error().message();
    gateway = std::move(*started);
    startServing(gateway->port(), gateway->certFingerprint(), [this](const Context&) { return gateway->serve(); });
  }
  Result<net::Client::Full> call(const std::string& method, const std::string& path, const std::string& bearer) {
    net::Headers h;
    if (!bearer.empty()) h.set("Authorization", "Bearer " + bearer);
    return fetch(method, path, std::move(h), method == "POST" ? R"({"model":"m"})" : "");
  }

  ManualClock clock;
  test::KeyControl control;
  testing::TempDir state;
  GatewayConfig cfg;
  std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
  std::unique_ptr<Gateway> gateway;
};

TEST(GatewayServer, RefusesToStartWithoutAValidator) {
  Running r;
  r.cfg.authValidator = nullptr;
  auto g = Gateway::start(r.ctx, r.cfg, r.routes);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "gateway: AuthValidator required");
  EXPECT_FALSE(std::filesystem::exists(r.state.path() + "/.tls")) << "made a certificate before the check";
}

TEST(GatewayServer, RoutesMethodsAndAuthentication) {
  Running r;
  r.start();
  struct Case {
    const char* method;
    const char* path;
    const char* bearer;
    int status;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"POST", "/v1/health", "", 405, "method not allowed\n"},
      {"DELETE", "/v1/health", kServiceToken, 405, "method not allowed\n"},
      {"GET", "/v1/models", "", 401, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/v1/models", "other-token", 403, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/v1/models", kServiceToken, 200, "models user=- scope=-"},
      {"GET", "/v1/models", "owner-token", 200, "models user=u-owner scope=-"},
      {"GET", "/v1/models", "cvgwk_scoped", 200,
       "models user=u-owner scope=routes[fast] providers- tools- agents-"},
      {"POST", "/v1/models", "owner-token", 405, "method not allowed\n"},
      {"POST", "/v1/chat/completions", "cvgwk_scoped", 200,
       "inference /v1/chat/completions user=u-owner scope=routes[fast] providers- tools- agents-"},
      {"POST", "/v1/completions", kServiceToken, 200, "inference /v1/completions user=- scope=-"},
      {"POST", "/v1/embeddings", "owner-token", 200, "inference /v1/embeddings user=u-owner scope=-"},
      {"GET", "/v1/chat/completions", "owner-token", 405, "method not allowed\n"},
      {"POST", "/v1/chat/completions", "", 401, nullptr},
      {"GET", "/v1/unknown", "owner-token", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto res = r.call(c.method, c.path, c.bearer);
    ASSERT_TRUE(res) << c.method << " " << c.path << ": " << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " [" << c.bearer << "]";
    if (c.body) {
      EXPECT_EQ(res->body, c.body) << c.method << " " << c.path << " [" << c.bearer << "]";
    }
  }
}

TEST(GatewayServer, HealthWithoutATokenListsProvidersSortedAndCountsUptime) {
  Running r;
  r.start();
  auto res = r.call("GET", "/v1/health", "");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.get("Content-Type"), "application/json");
  auto health = nlohmann::json::parse(res->body);
  EXPECT_EQ(health["version"], "1.0.0");
  EXPECT_EQ(health["ready"], true);
  EXPECT_EQ(health["role"], "gateway");
  EXPECT_EQ(health["local_servers"], 2);
  EXPECT_EQ(health["providers"], nlohmann::json::array({"anthropic", "azure", "openai"}));
  EXPECT_EQ(health["uptime_sec"], 0);

  r.clock.advance(61500ms);
  EXPECT_EQ(nlohmann::json::parse(r.call("GET", "/v1/health", "")->body)["uptime_sec"], 61) << "whole seconds";
  EXPECT_EQ(r.control.keyChecks() + r.control.tokenChecks(), 0u);
}

TEST(GatewayServer, HeartbeatAndRefreshLoopsRunWhileServingAndEndWithIt) {
  Running r;
  auto reporter = std::make_shared<hosted::test::RecordingReporter<GatewayStatusUpdate>>();
  r.cfg.statusReporter = reporter;
  r.start();
  ASSERT_TRUE(reporter->waitFor(1));
  auto first = reporter->reports()[0];
  EXPECT_EQ(first.listenPort, r.gateway->port());
  EXPECT_EQ(first.certSha256, r.gateway->certFingerprint());
  EXPECT_EQ(first.providers, (std::vector<std::string>{"anthropic", "azure", "openai"}));
  EXPECT_EQ(first.localServers, 2);
  EXPECT_EQ(first.lastError, "");
  ASSERT_TRUE(r.routes->waitUntil([&] { return r.routes->running == 3; }));

  ASSERT_TRUE(r.clock.waitForTimers(1));
  r.clock.advance(60s);
  EXPECT_TRUE(reporter->waitFor(2)) << "no report on the heartbeat's tick";

  EXPECT_TRUE(r.stopServing()) << "a cancelled gateway returns no error";
  std::lock_guard lock(r.routes->mu);
  EXPECT_EQ(r.routes->running, 0);
  EXPECT_EQ(r.routes->ended, 3);
}

TEST(GatewayServer, ASecondStartReusesTheCertificate) {
  testing::TempDir shared;
  std::string first;
  {
    Running r;
    r.cfg.stateDir = shared.path();
    r.start();
    first = r.gateway->certFingerprint();
    EXPECT_TRUE(r.stopServing());
  }
  Running again;
  again.cfg.stateDir = shared.path();
  again.start();
  EXPECT_EQ(again.gateway->certFingerprint(), first);
  auto res = again.call("GET", "/v1/health", "");  // served with the certificate of that fingerprint
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);

  Running elsewhere;
  elsewhere.start();
  EXPECT_NE(elsewhere.gateway->certFingerprint(), first) << "a fresh folder gets a certificate of its own";
}

TEST(GatewayServer, APinnedPortInUseFallsBackAndLogsIt) {
  auto occupant = net::Server::listen("127.0.0.1", 0, {}, [](net::Request&, net::ResponseWriter&) {});
  ASSERT_TRUE(occupant) << occupant.error().message();
  testing::CapturedLog logs;
  Running r;
  r.cfg.pinnedPort = (*occupant)->port();
  r.start();
  EXPECT_NE(r.gateway->port(), r.cfg.pinnedPort);
  EXPECT_EQ(logs.count("[gateway] pinned port " + std::to_string(r.cfg.pinnedPort) + " unavailable ("), 1u);
  EXPECT_EQ(logs.count("— falling back to ephemeral"), 1u);
  EXPECT_EQ(logs.count("[gateway] online — :" + std::to_string(r.gateway->port()) +
                       ", cert_sha256=" + r.gateway->certFingerprint()),
            1u);
  auto res = r.call("GET", "/v1/health", "");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
}

TEST(GatewayStatePath, FollowsLocalAppDataThenHome) {
  EXPECT_EQ(defaultGatewayStatePath(platform::Paths::fromMap({{"LOCALAPPDATA", "/l"}, {"HOME", "/h"}})),
            "/l/Corvane/gateway");
  EXPECT_EQ(defaultGatewayStatePath(platform::Paths::fromMap({{"HOME", "/h"}})), "/h/.corvane/gateway");
  EXPECT_EQ(defaultGatewayStatePath(platform::Paths::fromMap({{"LOCALAPPDATA", ""}, {"HOME", "/h"}})),
            "/h/.corvane/gateway")
      << "an empty variable counts as unset";
}

}  // namespace
}  // namespace cv::gateway
