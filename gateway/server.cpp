#include "gateway/server.hpp"

#include <algorithm>
#include <array>

#include "base/task.hpp"
#include "gateway/state_path.hpp"
#include "hosted/heartbeat.hpp"
#include "hosted/pinned.hpp"
#include "hosted/reply.hpp"
#include "hosted/serve_loop.hpp"
#include "net/router.hpp"
#include "net/tls_cert.hpp"

namespace cv::gateway {
namespace {

constexpr std::string_view kTag = "[gateway]";
constexpr std::string_view kHealthPath = "/v1/health";
constexpr std::array<const char*, 3> kInferencePaths = {"/v1/chat/completions", "/v1/completions",
                                                        "/v1/embeddings"};

}  // namespace

Gateway::Gateway(const Context& ctx, GatewayConfig cfg, std::shared_ptr<GatewayRoutes> routes)
    : ctx_(ctx),
      cfg_(std::move(cfg)),
      routes_(std::move(routes)),
      clock_(cfg_.clock ? *cfg_.clock : systemClock()) {}

Gateway::~Gateway() = default;

Result<std::unique_ptr<Gateway>> Gateway::start(const Context& ctx, GatewayConfig cfg,
                                                std::shared_ptr<GatewayRoutes> routes) {
  if (cfg.stateDir.empty())
    cfg.stateDir = defaultGatewayStatePath(cfg.paths ? *cfg.paths : platform::Paths::system());
  if (!cfg.authValidator) return fail("gateway: AuthValidator required");
  if (!routes) return fail("gateway: routes required");
  auto cert = net::loadOrGenerateCert(cfg.stateDir, cfg.meshIp);
  if (!cert) return failWrap("tls cert", cert.error());

  std::unique_ptr<Gateway> g(new Gateway(ctx, std::move(cfg), std::move(routes)));
  g->certFP_ = cert->fingerprint;
  g->started_ = g->clock_.now();

  net::ServerOptions so;
  // No reply time limit, so long streamed replies are never cut; the idle limit between
  // requests, the body read limit and the connection cap stay the server's defaults.
  so.readHeaderTimeout = g->cfg_.readHeaderTimeout;
  so.tls = cert->identity;  // TLS 1.2 or later
  if (g->cfg_.forwardOnLoop) {
    so.forward = g->forwardSelector();
    so.forwardBodyLimit = kLoopBodyLimit;
  }
  hosted::PinnedListen how;
  how.host = g->cfg_.listenHost;
  how.pinnedPort = g->cfg_.pinnedPort;
  how.tag = kTag;
  how.onlineFingerprint = g->certFP_;
  auto http = hosted::listenPinned(how, so, g->handler());
  if (!http) return fail(http.error());
  g->http_ = std::move(*http);
  g->port_.store(g->http_->port());
  return g;
}

net::Handler Gateway::handler() {
  net::Router router;
  // Each path answers its one method; HEAD included, every other method is 405.
  router.setGetServesHead(false);
  router.setMethodNotAllowed(hosted::methodNotAllowed);
  router.handle("GET " + std::string(kHealthPath),
                [this](net::Request& req, net::ResponseWriter& w) { handleHealth(req, w); });
  router.handle("GET /v1/models",
                [routes = routes_](net::Request& req, net::ResponseWriter& w) { routes->handleModels(req, w); });
  for (const char* path : kInferencePaths) {
    router.handle(std::string("POST ") + path,
                  [routes = routes_](net::Request& req, net::ResponseWriter& w) { routes->handleInference(req, w); });
  }
  return hosted::withAuth(cfg_.authValidator, authOptions(), router.handler());
}

hosted::AuthOptions Gateway::authOptions() const {
  hosted::AuthOptions auth;
  auth.userId = cfg_.userId;
  auth.openPath = kHealthPath;
  auth.serviceToken = cfg_.serviceToken;
  return auth;
}

net::ForwardSelector Gateway::forwardSelector() {
  // A caller known at once, on an inference path: the routes may forward it here; anything
  // else (or anything they decline) goes through authentication and the handlers.
  return [this, auth = authOptions()](const net::Request& head) -> std::optional<net::ForwardPlan> {
    if (head.method != "POST" ||
        std::find(kInferencePaths.begin(), kInferencePaths.end(), head.path) == kInferencePaths.end())
      return std::nullopt;
    auto caller = hosted::passesAuthNow(*cfg_.authValidator, auth, head);
    if (!caller) return std::nullopt;
    return routes_->planOnLoop(head, *caller);
  };
}

std::vector<std::string> Gateway::sortedProviders() {
  auto names = routes_->providers();
  std::sort(names.begin(), names.end());
  return names;
}

void Gateway::handleHealth(net::Request&, net::ResponseWriter& w) {
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started_).count();
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(gatewayHealthJson(routes_->localServers(), sortedProviders(), uptime) + "\n");
}

GatewayStatusUpdate Gateway::statusUpdate() {
  GatewayStatusUpdate u;
  u.listenPort = port();
  u.certSha256 = certFP_;
  u.providers = sortedProviders();
  u.localServers = routes_->localServers();
  return u;
}

Status Gateway::serve() {
  std::vector<Task> tasks;
  for (auto& loop : routes_->refreshLoops()) {
    if (!loop.run) continue;
    tasks.push_back(Task::start(ctx_, std::move(loop.run), std::string(kTag) + " " + loop.name));
  }
  if (cfg_.statusReporter) {
    tasks.push_back(hosted::startHeartbeat(
        ctx_, cfg_.heartbeatPeriod, std::string(kTag),
        [this](const Context& c) { return cfg_.statusReporter->report(c, statusUpdate()); }, clock_));
  }
  return hosted::serveBeside(ctx_, *http_, cfg_.shutdownGrace, std::string(kTag), std::move(tasks));
}

Status runGateway(const Context& ctx, GatewayConfig cfg, std::shared_ptr<GatewayRoutes> routes) {
  auto g = Gateway::start(ctx, std::move(cfg), std::move(routes));
  if (!g) return fail(g.error());
  return (*g)->serve();
}

}  // namespace cv::gateway
