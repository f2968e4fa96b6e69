/*
 * Sets up the HTTPS gateway in a fixed order and then runs it: certificate, agent store, request
 * handling, listening server, and finally the serving loop beside the refresh and heartbeat tasks.
 * A request meets authentication first, which leaves only the health path open, and the router
 * then picks the health reply or the agent requests. The gateway-wide guardrails are held in an
 * atomic shared pointer that the store's callback replaces while requests read it. Callbacks and
 * handlers capture the gateway's raw pointer, so the object must outlive its server and tasks.
 */
#include "a2a/gateway.hpp"

#include <vector>

#include "a2a/agent_path.hpp"
#include "base/task.hpp"
#include "gateway/state_path.hpp"
#include "gateway/stores_refresh.hpp"
#include "hosted/heartbeat.hpp"
#include "hosted/pinned.hpp"
#include "hosted/reply.hpp"
#include "hosted/serve_loop.hpp"
#include "net/router.hpp"
#include "net/tls_cert.hpp"

namespace cv::a2a {
namespace {

constexpr std::string_view kTag = "[a2a-gateway]";
constexpr std::string_view kHealthPath = "/health";

}  // namespace

A2AGateway::A2AGateway(const Context& ctx, A2AConfig cfg)
    : ctx_(ctx), cfg_(std::move(cfg)), clock_(cfg_.clock ? *cfg_.clock : systemClock()) {
  if (cfg_.guardrails) guard_.store(std::make_shared<const guardrails::Guardrails>(*cfg_.guardrails));
}

// Members are destroyed in reverse order of declaration, so the server goes before the requests
// and the store its handlers use.
A2AGateway::~A2AGateway() = default;

Result<std::unique_ptr<A2AGateway>> A2AGateway::start(const Context& ctx, A2AConfig cfg) {
  if (cfg.stateDir.empty())
    cfg.stateDir = gateway::defaultGatewayStatePath(cfg.paths ? *cfg.paths : platform::Paths::system());
  // Checked before the certificate step, so a start without a validator fails without loading or
  // generating one.
  if (!cfg.authValidator) return fail("a2a gateway: AuthValidator required");
  auto cert = net::loadOrGenerateCert(cfg.stateDir, cfg.meshIp);
  if (!cert) return failWrap("tls cert", cert.error());

  // The constructor is private, which rules out std::make_unique. `cfg` is moved from here on;
  // read g->cfg_ instead.
  std::unique_ptr<A2AGateway> g(new A2AGateway(ctx, std::move(cfg)));
  g->certFP_ = cert->fingerprint;
  g->started_ = g->clock_.now();

  net::ClientOptions control;
  control.timeout = g->cfg_.materialCallLimit;
  MaterialSource source{g->cfg_.baseUrl, g->cfg_.deviceId, g->cfg_.token, std::make_shared<net::Client>(control),
                        g->cfg_.materialCallLimit, &g->clock_};
  g->store_ = std::make_unique<AgentStore>(std::move(source), g->cfg_.agents, [gw = g.get()](auto guardrails) {
    gw->setGuardrails(std::move(guardrails));
  });

  // Both callbacks are evaluated at the time of a request. The port is still 0 at this point, and
  // the guardrails may change with a refresh, so neither may be captured by value.
  g->requests_ = std::make_unique<AgentRequests>(
      g->cfg_, *g->store_, [gw = g.get()] { return gw->guard_.load(); }, g->clock_,
      [gw = g.get()] { return "127.0.0.1:" + std::to_string(gw->port()); });

  net::ServerOptions so;
  so.readHeaderTimeout = g->cfg_.readHeaderTimeout;
  so.idleTimeout = g->cfg_.idleTimeout;
  so.bodyReadTimeout = g->cfg_.bodyReadTimeout;
  so.maxConnections = g->cfg_.maxConnections;
  so.tls = cert->identity;  // TLS 1.2 or later
  hosted::PinnedListen how{g->cfg_.listenHost, g->cfg_.pinnedPort, std::string(kTag), "ephemeral", g->certFP_};
  auto http = hosted::listenPinned(how, so, g->handler());
  if (!http) return fail(http.error());
  g->http_ = std::move(*http);
  // The port actually bound, which differs from pinnedPort when that one was taken or is 0.
  g->port_.store(g->http_->port());
  return g;
}

void A2AGateway::setGuardrails(std::optional<guardrails::Guardrails> g) {
  // Swaps in a whole new object, or null for none. A request that already loaded the old pointer
  // keeps its guardrails until it lets go of them.
  guard_.store(g ? std::make_shared<const guardrails::Guardrails>(std::move(*g)) : nullptr);
}

net::Handler A2AGateway::handler() {
  net::Router router;
  router.setGetServesHead(false);
  router.setMethodNotAllowed(hosted::methodNotAllowed);
  router.handle("GET " + std::string(kHealthPath), [this](net::Request&, net::ResponseWriter& w) { handleHealth(w); });
  // Registered without a method, so each method gets here and `requests_` decides on the 405
  // itself, after its scope check.
  router.handle(std::string(kAgentPrefix),
                [this](net::Request& req, net::ResponseWriter& w) { requests_->handle(req, w); });
  hosted::AuthOptions auth;
  auth.userId = cfg_.userId;
  auth.openPath = kHealthPath;
  auth.serviceToken = cfg_.serviceToken;
  return hosted::withAuth(cfg_.authValidator, auth, router.handler());
}

void A2AGateway::handleHealth(net::ResponseWriter& w) {
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started_).count();
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(a2aHealthJson(store_->size(), uptime) + "\n");
}

gateway::GatewayStatusUpdate A2AGateway::statusUpdate() const {
  gateway::GatewayStatusUpdate u;
  u.listenPort = port();
  u.certSha256 = certFP_;
  u.providers = store_->sortedNames();
  // Counted from the names just copied, not from store_->size(), so the list and the number agree
  // even if a refresh comes in between.
  u.localServers = static_cast<int>(u.providers.size());
  return u;
}

Status A2AGateway::serve() {
  std::vector<Task> tasks;
  if (store_->refreshes()) {
    tasks.push_back(Task::start(
        ctx_,
        [this](const Context& c) {
          // The result is dropped on purpose: a failed refresh must not end the loop, and the next
          // period tries again.
          gateway::refreshLoop(c, cfg_.refreshPeriod, [this](const Context& rc) { (void)store_->refresh(rc); }, clock_);
        },
        std::string(kTag) + " agents"));
  }
  if (cfg_.statusReporter) {
    tasks.push_back(hosted::startHeartbeat(
        ctx_, cfg_.heartbeatPeriod, std::string(kTag),
        [this](const Context& c) { return cfg_.statusReporter->report(c, statusUpdate()); }, clock_));
  }
  return hosted::serveBeside(ctx_, *http_, cfg_.shutdownGrace, std::string(kTag), std::move(tasks));
}

Status runA2AGateway(const Context& ctx, A2AConfig cfg) {
  // Read before `cfg` is moved into start().
  hosted::LiveServers* live = cfg.liveServers;
  auto g = A2AGateway::start(ctx, std::move(cfg));
  if (!g) return fail(g.error());
  // The entry lives as long as this local: it is withdrawn when serve() returns, before the
  // gateway itself is destroyed.
  auto listing = hosted::LiveServers::publishIn(live, hosted::kLiveA2AGateway, {(*g)->port(), (*g)->certFingerprint()});
  return (*g)->serve();
}

}  // namespace cv::a2a
