/*
 * Brings the gateway up and runs it until its context ends. start checks the config, gets a
 * certificate, builds the shared Core with its server store and then binds the port. serve runs
 * the material refresh, the idle sweep and, if a reporter is set, the heartbeat beside the
 * blocking server loop. A request passes the auth wrapper and the router before it reaches an
 * endpoint function or the health reply, and these work on the same Core as the loops. The order
 * at the end matters: first the server, then the loops, then the sessions.
 */
#include "mcp/gateway.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task.hpp"
#include "gateway/state_path.hpp"
#include "hosted/heartbeat.hpp"
#include "hosted/pinned.hpp"
#include "hosted/reply.hpp"
#include "hosted/serve_loop.hpp"
#include "mcp/endpoint.hpp"
#include "mcp/fan_out.hpp"
#include "mcp/upstream_factory.hpp"
#include "net/router.hpp"
#include "net/tls_cert.hpp"

namespace cv::mcp {
namespace {

constexpr std::string_view kTag = "[mcp-gateway]";
constexpr std::string_view kHealthPath = "/health";

SearchEnvironment searchFrom(const platform::Paths& paths) {
  SearchEnvironment env;
  env.path = paths.env("PATH").value_or("");
  env.home = paths.homeDir();
  return env;
}

// Closes the sessions at once, each on its own thread (an HTTP upstream's close waits for
// its DELETE).
void closeInParallel(const std::vector<SessionPtr>& sessions) {
  (void)fanOut<bool>(sessions.size(), [&](size_t i) {
    sessions[i]->close();
    return true;
  });
}

}  // namespace

McpGateway::McpGateway(const Context& ctx, std::unique_ptr<Core> core) : ctx_(ctx), core_(std::move(core)) {}

McpGateway::~McpGateway() {
  // http_ is null when listening failed in start, because the object exists before the port is
  // bound. Zero means no grace for running requests; serve is the path that grants one.
  if (http_) (void)http_->shutdown(Duration::zero());
  closeInParallel(core_->sessions.removeAll());
}

Result<std::unique_ptr<McpGateway>> McpGateway::start(const Context& ctx, McpConfig cfg) {
  // Refers to the Paths object itself, not to cfg, so it can still be used after cfg is moved
  // below.
  const platform::Paths& paths = cfg.paths ? *cfg.paths : platform::Paths::system();
  if (cfg.stateDir.empty()) cfg.stateDir = gateway::defaultGatewayStatePath(paths);
  if (!cfg.authValidator) return fail("mcp gateway: AuthValidator required");
  if (!cfg.runner) return fail("mcp gateway: process runner required");
  auto cert = net::loadOrGenerateCert(cfg.stateDir, cfg.meshIp);
  if (!cert) return failWrap("tls cert", cert.error());

  Clock& clock = cfg.clock ? *cfg.clock : systemClock();
  auto core = std::make_unique<Core>(std::move(cfg), clock);
  // cfg is moved from by now, so settings are read through c. The pointer stays good when core
  // moves into the gateway, since only the unique_ptr moves and the Core stays where it is.
  Core* c = core.get();

  UpstreamParts parts;
  parts.http = std::make_shared<net::Client>();
  parts.httpOptions.timeout = c->cfg.timings.upstreamTimeout;
  parts.runner = c->cfg.runner;
  parts.stdioOptions.search = c->cfg.search ? *c->cfg.search : searchFrom(paths);
  parts.stdioOptions.dropPrivileges = c->cfg.dropStdioPrivileges;
  gateway::ControlSource source{c->cfg.baseUrl, c->cfg.token, c->cfg.deviceId, nullptr,
                                gateway::kMaterialCallLimit, &clock};
  // The store hands over new gateway-wide guardrails through this callback. The swap is atomic,
  // and a request that already loaded the old set keeps it alive through its shared_ptr.
  c->store = std::make_unique<ServerStore>(source, defaultUpstreamFactory(std::move(parts)),
                                           [c](std::shared_ptr<const guardrails::Guardrails> g) { c->guard.store(std::move(g)); });
  // Puts the configured servers in place before the port opens, so the first sessions have
  // upstreams without waiting for a refresh.
  c->store->replace(c->cfg.servers);

  // Must exist before listening, because the handler captures this. If the listen fails, the
  // destructor cleans up.
  std::unique_ptr<McpGateway> g(new McpGateway(ctx, std::move(core)));
  g->certFP_ = cert->fingerprint;
  g->started_ = clock.now();

  net::ServerOptions so = g->core_->cfg.server;
  so.readHeaderTimeout = g->core_->cfg.timings.readHeaderTimeout;
  so.tls = cert->identity;  // TLS 1.2 or later
  hosted::PinnedListen how;
  how.host = g->core_->cfg.listenHost;
  how.pinnedPort = g->core_->cfg.pinnedPort;
  how.tag = kTag;
  auto http = hosted::listenPinned(how, so, g->handler());
  if (!http) return fail(http.error());
  g->http_ = std::move(*http);
  // Read back from the server instead of copied from pinnedPort, so the log and the status name
  // the port that was bound.
  g->port_ = g->http_->port();
  CV_LOG("{} online — :{}, cert_sha256={}", kTag, g->port_, g->certFP_);
  return g;
}

net::Handler McpGateway::handler() {
  net::Router router;
  router.setGetServesHead(false);
  router.setMethodNotAllowed(hosted::methodNotAllowed);
  router.handle("GET " + std::string(kHealthPath), [this](net::Request& req, net::ResponseWriter& w) { handleHealth(req, w); });
  Core* core = core_.get();
  router.handle("POST /mcp", [core](net::Request& req, net::ResponseWriter& w) { handlePost(*core, req, w); });
  router.handle("DELETE /mcp", [core](net::Request& req, net::ResponseWriter& w) { handleDelete(*core, req, w); });
  hosted::AuthOptions auth;
  auth.userId = core_->cfg.userId;
  auth.openPath = kHealthPath;
  auth.serviceToken = core_->cfg.serviceToken;
  // Auth wraps the router, so a request without a token gets 401 even for an unknown path; only
  // /health is open.
  return hosted::withAuth(core_->cfg.authValidator, auth, router.handler());
}

void McpGateway::handleHealth(net::Request&, net::ResponseWriter& w) {
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(core_->clock.now() - started_).count();
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(fmt::format(R"({{"version":"1.0.0","ready":true,"role":"mcp-gateway","servers":{},"uptime_sec":{}}})",
                            core_->store->size(), uptime) + "\n");
}

gateway::GatewayStatusUpdate McpGateway::statusUpdate() const {
  gateway::GatewayStatusUpdate u;
  u.listenPort = port_;
  u.certSha256 = certFP_;
  for (const auto& spec : core_->store->specs()) u.providers.push_back(spec.name);
  // Counted from the names just collected, not by a second question to the store, so both fields
  // agree even when a refresh replaces the servers in between.
  u.localServers = static_cast<int>(u.providers.size());
  return u;
}

void McpGateway::sweep() {
  // With the default 30 minutes, a sweep at minute 31 takes sessions last used before minute 1.
  // They leave the table before they are closed, so new requests no longer find them.
  closeInParallel(core_->sessions.removeIdle(core_->clock.now() - core_->cfg.timings.idleLimit));
}

Status McpGateway::serve() {
  const auto& t = core_->cfg.timings;
  std::vector<Task> tasks;
  tasks.push_back(Task::start(ctx_, [this, period = t.refreshPeriod](const Context& c) { core_->store->refreshLoop(c, period); },
                              std::string(kTag) + " material"));
  // Sleeps first, so the first sweep comes one full period after the start.
  tasks.push_back(Task::start(ctx_, [this, period = t.sweepPeriod](const Context& c) {
    while (sleepFor(c, period, core_->clock)) sweep();
  }, std::string(kTag) + " sweep"));
  if (core_->cfg.statusReporter) {
    tasks.push_back(hosted::startHeartbeat(ctx_, t.heartbeatPeriod, std::string(kTag),
                                           [this](const Context& c) { return core_->cfg.statusReporter->report(c, statusUpdate()); },
                                           core_->clock));
  }
  Status served = hosted::serveUntilCancelled(ctx_, *http_, t.shutdownGrace, std::string(kTag));
  // The loops use this and the Core, so they are stopped before serve returns and before the last
  // sessions are closed.
  for (auto& task : tasks) task.stop();
  closeInParallel(core_->sessions.removeAll());
  return served;
}

Status runMcpGateway(const Context& ctx, McpConfig cfg) {
  // Read before the move, since start takes cfg over.
  hosted::LiveServers* live = cfg.liveServers;
  auto g = McpGateway::start(ctx, std::move(cfg));
  if (!g) return fail(g.error());
  auto listing = hosted::LiveServers::publishIn(live, hosted::kLiveMcpGateway, {(*g)->port(), (*g)->certFingerprint()});
  return (*g)->serve();
}

}  // namespace cv::mcp
