#include "ai/server.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "ai/paths.hpp"
#include "ai/resources.hpp"
#include "ai/server_json.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "hosted/heartbeat.hpp"
#include "hosted/pinned.hpp"
#include "hosted/reply.hpp"
#include "hosted/serve_loop.hpp"
#include "net/tls_cert.hpp"

namespace cv::ai {

std::shared_ptr<platform::Hardware> systemHardware(std::shared_ptr<platform::ProcessRunner> runner) {
  return platform::makeLinuxHardware([runner](const Context& ctx, const std::vector<std::string>& argv, Duration limit)
                                         -> Result<std::pair<int, std::string>> {
    auto out = runner->run(ctx.withTimeout(limit), {.argv = argv});
    if (!out) return fail(out.error());
    return std::pair{out->exitCode, std::move(out->output)};
  });
}

Server::Server(const Context& ctx, Config cfg, net::Url upstream)
    : ctx_(ctx),
      cfg_(std::move(cfg)),
      clock_(cfg_.clock ? *cfg_.clock : systemClock()),
      proxy_(std::move(upstream)),
      ollama_(cfg_.upstream) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::start(const Context& ctx, Config cfg) {
  if (cfg.backend.empty()) cfg.backend = "ollama";
  if (cfg.upstream.empty()) {
    if (cfg.backend != "ollama") return fail(fmt::format("backend {} requires an upstream URL", goQuote(cfg.backend)));
    cfg.upstream = kDefaultOllamaUpstream;
  }
  if (cfg.stateDir.empty()) cfg.stateDir = defaultAIStatePath();
  if (cfg.diskPath.empty()) cfg.diskPath = managedOllamaDir();
  if (!cfg.hardware) {
    if (!cfg.runner) return fail("ai node: process runner required");
    cfg.hardware = systemHardware(cfg.runner);
  }
  if (!cfg.authValidator) return fail("ai node: auth validator required");
  auto upstream = net::Url::parse(cfg.upstream);
  if (!upstream) return fail(Error::withCause(fmt::format("parse upstream {}: {}", goQuote(cfg.upstream),
                                                          upstream.error().message()), upstream.error()));

  std::unique_ptr<Server> s(new Server(ctx, std::move(cfg), *upstream));
  const Config& c = s->cfg_;
  Status reach = c.backend == "openai" ? pingOpenAI(ctx, c.upstream) : s->ollama_.ping(ctx);
  if (!reach)
    return fail(Error::withCause(
        fmt::format("ai backend {} at {} unreachable: {}", c.backend, c.upstream, reach.error().message()),
        reach.error()));

  auto cert = net::loadOrGenerateCert(c.stateDir, c.meshIp);
  if (!cert) return failWrap("tls cert", cert.error());
  s->certFP_ = cert->fingerprint;
  s->res_ = detectResources(ctx, *c.hardware, c.diskPath);
  s->started_ = s->clock_.now();

  net::ServerOptions so;
  so.readHeaderTimeout = std::chrono::seconds(15);
  // No write or reply time limit, so long streamed replies are never cut; the idle limit
  // between requests, the body read limit and the connection cap are the defaults, so that
  // idle keep-alive connections cannot pin threads for ever.
  so.tls = cert->identity;
  so.forward = s->forwardSelector();
  hosted::PinnedListen how;
  how.host = c.listenHost;
  how.pinnedPort = c.pinnedPort;
  how.tag = "[ai]";
  auto http = hosted::listenPinned(how, so, s->routes());
  if (!http) return fail(http.error());
  s->http_ = std::move(*http);
  s->port_.store(s->http_->port());
  CV_LOG("[ai] online — :{}, upstream={}, cert_sha256={}", s->port(), c.upstream, s->certFP_);
  return s;
}

namespace {

constexpr std::array<const char*, 4> kProxiedPaths = {"/v1/models", "/v1/chat/completions", "/v1/completions",
                                                      "/v1/embeddings"};

}  // namespace

hosted::AuthOptions Server::authOptions() const {
  hosted::AuthOptions auth;
  auth.userId = cfg_.userId;
  auth.openPath = "/v1/health";
  return auth;
}

net::ForwardSelector Server::forwardSelector() {
  // The owner's proxied requests go upstream on the server's event loop; everything else
  // (other paths, a token not checked lately, a wrong user) takes the routes below.
  return [this, auth = authOptions()](const net::Request& head) -> std::optional<net::ForwardPlan> {
    auto path = std::find(kProxiedPaths.begin(), kProxiedPaths.end(), head.path);
    if (path == kProxiedPaths.end() || !hosted::ownerKnownNow(*cfg_.authValidator, auth, head)) return std::nullopt;
    auto plan = proxy_.plan(head, *path);
    // The mesh token is for this node only: the backend is reached without credentials.
    if (plan) plan->dropFields.push_back("Authorization");
    return plan;
  };
}

net::Handler Server::routes() {
  net::Router router;
  // Health answers GET only (HEAD included in "others"); the proxied paths take any method.
  router.setGetServesHead(false);
  router.handle("GET /v1/health", [this](net::Request& req, net::ResponseWriter& w) { handleHealth(req, w); });
  router.setMethodNotAllowed(hosted::methodNotAllowed);
  for (const char* path : kProxiedPaths) {
    router.handle(path, [this, p = std::string(path)](net::Request& req, net::ResponseWriter& w) {
      // The mesh token is for this node only: the backend is reached without credentials.
      req.headers.remove("Authorization");
      proxy_.forward(req, w, p);
    });
  }
  // Health is the open path, so a wrong method there is 405 with or without a token.
  return hosted::withAuth(cfg_.authValidator, authOptions(), router.handler());
}

void Server::handleHealth(net::Request& req, net::ResponseWriter& w) {
  std::optional<std::vector<ModelInfo>> models;
  if (auto listed = listModels(req.ctx)) models = std::move(*listed);
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started_).count();
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(healthJson(cfg_.backend, models, uptime) + "\n");
}

Result<std::vector<ModelInfo>> Server::listModels(const Context& ctx) {
  if (cfg_.backend == "openai") return listModelsOpenAI(ctx, cfg_.upstream);
  return ollama_.models(ctx);
}

StatusUpdate Server::statusUpdate(const Context& ctx) {
  StatusUpdate u;
  u.listenPort = port();
  u.certSha256 = certFP_;
  if (auto listed = listModels(ctx)) u.models = std::move(*listed);
  u.resources = res_;
  u.resources.freeDiskBytes = freeDiskBytesAt(*cfg_.hardware, cfg_.diskPath);
  return u;
}

Status Server::serve() {
  Task heartbeat;
  if (cfg_.statusReporter) {
    heartbeat = hosted::startHeartbeat(
        ctx_, cfg_.heartbeatPeriod, "[ai]",
        [this](const Context& c) { return cfg_.statusReporter->report(c, statusUpdate(c)); }, clock_);
  }
  Status served = hosted::serveUntilCancelled(ctx_, *http_, cfg_.shutdownGrace, "[ai]");
  heartbeat.stop();
  return served;
}

Status run(const Context& ctx, Config cfg) {
  auto s = Server::start(ctx, std::move(cfg));
  if (!s) return fail(s.error());
  return (*s)->serve();
}

}  // namespace cv::ai
