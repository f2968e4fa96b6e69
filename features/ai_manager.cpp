/*
 * Turns each "my_ai" block into a running node server, an install or a status report. apply()
 * probes the backend under mu_ and picks one branch; the node itself runs in slot_, with the
 * managed Ollama's supervisor and the model watch as tasks inside that run. Installs, model
 * reconciles and late reports run in tasks_ under life_, so apply() does not wait for them. A
 * finished install calls apply() again, which then finds the program on disk. installing_ and
 * reconciling_ admit one install and one reconcile at a time.
 */
#include "features/ai_manager.hpp"

#include <filesystem>

#include "ai/paths.hpp"
#include "ai/reconcile.hpp"
#include "ai/status_reporter.hpp"
#include "ai/supervise.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "features/pull_progress.hpp"
#include "hosted/control_plane_validator.hpp"

namespace cv::features {
namespace {
namespace fs = std::filesystem;

constexpr Duration kClientLimit = std::chrono::seconds(10);
constexpr Duration kReportLimit = std::chrono::seconds(5);
constexpr Duration kEndpointsLimit = std::chrono::seconds(8);
constexpr Duration kCallLimit = std::chrono::seconds(8);

bool ollamaFamily(const std::string& backend) { return backend.empty() || backend == "ollama"; }

bool isRegularFile(const std::string& path) {
  // With an error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::shared_ptr<net::Client> controlClient() {
  net::ClientOptions co;
  co.timeout = kClientLimit;
  return std::make_shared<net::Client>(co);
}

}  // namespace

AIManager::AIManager(AIManagerDeps deps) : deps_(std::move(deps)) {}

AIManager::~AIManager() {
  // Cancelled before the tasks are stopped, so an install ending now finds life_ done in apply()
  // and starts no new run.
  life_.cancel();
  tasks_.stopAll();
}

bool AIManager::running() {
  std::lock_guard lock(mu_);
  return slot_.running();
}

std::string AIManager::managedPath() const {
  if (deps_.managedDir.empty()) return ai::managedOllamaPath();
  return (fs::path(deps_.managedDir) / ai::ollamaProgramName()).string();
}

std::string AIManager::managedModels() const {
  if (deps_.managedDir.empty()) return ai::managedModelsDir();
  return (fs::path(deps_.managedDir) / "models").string();
}

// Returns ok in each case: backend trouble reaches the control server as a status report, not the
// caller. An absent block means the same as a disabled one.
Status AIManager::apply(const Context& ctx, const std::optional<mesh::MeshMyAI>& block,
                        const mesh::FeatureContext& feature) {
  std::lock_guard lock(mu_);
  if (life_.done()) return ok();
  if (!block || !block->enabled) {
    if (slot_.running()) {
      CV_LOG("[ai] toggle off — stopping");
      slot_.stop();
    }
    return ok();
  }
  applyLocked(ctx, *block, feature);
  return ok();
}

// The caller holds mu_; detectLimit bounds the probe made under it.
void AIManager::applyLocked(const Context& ctx, const mesh::MeshMyAI& block, const mesh::FeatureContext& feature) {
  const Target target{feature.controlUrl, block.deviceId, feature.token};
  const std::string state = ai::detectBackend(ctx.withTimeout(deps_.detectLimit), block.backend, block.upstream,
                                              deps_.findOllama);
  // The installed program is enough, even when the probe finds nothing answering, because the run
  // starts Ollama itself.
  const bool managed = block.backend != "openai" && isRegularFile(managedPath());
  if (managed || state == ai::backend_state::kReady) {
    // A managed run leaves upstream empty, so a change to the block's upstream does not restart
    // it; nodeConfig() fills in managedUpstream.
    Candidate candidate{block.userId, block.deviceId, block.backend, managed ? "" : block.upstream, feature.meshIp,
                        managed};
    // An unchanged candidate keeps the node up, but the model lists may have changed and are still
    // reconciled.
    if (slot_.running() && cfg_ == candidate) {
      reconcile(target, block.backend, candidate.upstream, block.desiredModels, block.removeModels);
      return;
    }
    if (slot_.running()) {
      CV_LOG("[ai] config changed — restarting");
      // The old run has to end first, as both would use the same nodePort.
      slot_.stop();
    }
    startRun(candidate, feature);
    reconcile(target, block.backend, candidate.upstream, block.desiredModels, block.removeModels);
    CV_LOG("[ai] toggle on — backend={} upstream={} managed={} mesh_ip={}", goQuote(candidate.backend),
           goQuote(candidate.upstream), managed, candidate.meshIp);
    return;
  }
  // Only a missing backend is installed; one that is present but stopped falls through to the
  // report.
  if (block.backend != "openai" && state == ai::backend_state::kMissing && block.installBackend) {
    // exchange() returns the earlier value, so true means an install is already under way.
    if (installing_.exchange(true)) return;
    slot_.stop();
    tasks_.spawn(life_, "[ai]", [this, block, feature](const Context& c) { installAndServe(c, block, feature); });
    return;
  }
  if (slot_.running()) {
    CV_LOG("[ai] backend {} — stopping", state);
    slot_.stop();
  }
  const bool withEndpoints = state == ai::backend_state::kMissing || state == ai::backend_state::kStopped;
  // Endpoint detection may take up to 8 s, so it runs in the task and not under mu_.
  reportLater(target, [this, state, withEndpoints](const Context& c) {
    ai::StatusUpdate update;
    update.backendState = state;
    if (withEndpoints) update.detectedEndpoints = ai::detectEndpoints(c.withTimeout(kEndpointsLimit), deps_.endpointProbe);
    return update;
  });
}

ai::Config AIManager::nodeConfig(const Candidate& candidate, const mesh::FeatureContext& feature) const {
  ai::Config cfg;
  cfg.userId = candidate.userId;
  cfg.deviceId = candidate.deviceId;
  cfg.meshIp = candidate.meshIp;
  cfg.backend = candidate.backend;
  cfg.upstream = candidate.managed ? deps_.managedUpstream : candidate.upstream;
  cfg.stateDir = deps_.nodeStateDir;
  cfg.authValidator = std::make_shared<hosted::ControlPlaneValidator>(feature.controlUrl, controlClient(), clock());
  cfg.statusReporter = std::make_shared<ai::ControlPlaneStatus>(
      ai::aiStatus(feature.controlUrl, candidate.deviceId, feature.token, controlClient()));
  cfg.listenHost = deps_.nodeListenHost;
  cfg.pinnedPort = deps_.nodePort;
  cfg.clock = deps_.clock;
  cfg.runner = deps_.runner;
  cfg.hardware = deps_.hardware;
  return cfg;
}

void AIManager::startRun(const Candidate& candidate, const mesh::FeatureContext& feature) {
  cfg_ = candidate;
  const Target target{feature.controlUrl, candidate.deviceId, feature.token};
  ai::Config cfg = nodeConfig(candidate, feature);
  slot_.start(
      "[ai]",
      [this, cfg, candidate, target](const Context& ctx) {
        // Declared outside the branch, so the watch lives until runNode() returns; a backend
        // outside the Ollama family leaves it empty.
        Task watch;
        if (ollamaFamily(candidate.backend)) {
          watch = Task::start(ctx, [this, target, candidate](const Context& c) {
            modelWatch(c, target, candidate.backend, candidate.upstream);
          }, "[ai]");
        }
        runNode(ctx, cfg, candidate.managed, target);
        // An ended run takes its managed Ollama and its model watch with it (the tasks
        // end here), so the next run never finds a second supervisor beside its own.
      },
      [this](std::uint64_t generation) {
        std::lock_guard lock(mu_);
        slot_.finished(generation);
      });
}

void AIManager::runNode(const Context& ctx, const ai::Config& cfg, bool managed, const Target& target) {
  // Local, so it outlasts ai::run() and ends with this call. The node starts even if Ollama is not
  // ready within backendWait, as that result is dropped.
  Task supervisor;
  if (managed) {
    const std::string binary = managedPath(), models = managedModels();
    supervisor = Task::start(ctx, [this, binary, models](const Context& c) {
      ai::superviseOllama(c, *deps_.runner, binary, models, {.clock = deps_.clock});
    }, "[ai]");
    (void)ai::waitBackendReady(ctx, "ollama", deps_.managedUpstream, deps_.backendWait, {.clock = deps_.clock});
  }
  Status st = ai::run(ctx, cfg);
  // An error after ctx is done is taken as part of an ordinary stop and is not reported.
  if (!st && !ctx.done()) {
    CV_LOG("[ai] run: {}", st.error());
    ai::StatusUpdate update;
    update.lastError = st.error().message();
    report(ctx.withTimeout(kReportLimit), target, update);
  }
}

void AIManager::modelWatch(const Context& ctx, const Target& target, const std::string& backend,
                           const std::string& upstream) {
  // Sleeps first because the apply() that started the run reconciles the models itself; after a
  // failed fetch the loop waits for the next period.
  while (sleepFor(ctx, deps_.modelWatchPeriod, clock())) {
    auto wanted = ai::fetchDesiredModels(ctx.withTimeout(kCallLimit), target.baseUrl, target.deviceId, target.token);
    if (wanted) reconcile(target, backend, upstream, wanted->desired, wanted->remove);
  }
}

void AIManager::reconcile(const Target& target, const std::string& backend, const std::string& upstream,
                          std::vector<std::string> desired, std::vector<std::string> remove) {
  if (!ollamaFamily(backend)) return;
  if (desired.empty() && remove.empty()) return;
  // Lists that arrive during a reconcile are dropped, not queued; the model watch fetches them
  // again a period later.
  if (reconciling_.exchange(true)) return;
  // Order of choice: the given upstream, then managedUpstream, then the local default.
  std::string base = upstream.empty() ? (deps_.managedUpstream.empty() ? ai::kDefaultOllamaUpstream : deps_.managedUpstream)
                                      : upstream;
  tasks_.spawn(life_, "[ai]", [this, target, base, desired = std::move(desired), remove = std::move(remove)](
                                  const Context& ctx) {
    PullProgressThrottle throttle(clock());
    auto progress = [&](const std::string& model, int64_t completed, int64_t total) {
      if (auto percent = throttle.next(completed, total))
        (void)ai::reportModelPull(ctx.withTimeout(kCallLimit), target.baseUrl, target.deviceId, target.token,
                                  *percent, model);
    };
    int left = ai::reconcileModels(ctx, base, desired, progress, remove);
    // The hook runs only when removals were asked for and the count came back as 0, so having no
    // models is not enough to fire it.
    if (!remove.empty() && left == 0 && deps_.lastModelRemoved) deps_.lastModelRemoved();
    reconciling_ = false;
  });
}

void AIManager::installAndServe(const Context& ctx, mesh::MeshMyAI block, mesh::FeatureContext feature) {
  const Target target{feature.controlUrl, block.deviceId, feature.token};
  // Clearing installing_ last lets a later apply() try again, but not before this failure has been
  // reported.
  auto installErr = [&](const std::string& message) {
    ai::StatusUpdate update;
    update.backendState = ai::backend_state::kMissing;
    update.lastError = message;
    report(ctx.withTimeout(kReportLimit), target, update);
    installing_ = false;
  };
  auto release = ai::fetchRuntimeRelease(ctx, feature.controlUrl, feature.token, deps_.platform);
  if (!release) {
    CV_LOG("[ai] install: fetch release: {}", release.error());
    return installErr("install unavailable: " + release.error().message());
  }
  CV_LOG("[ai] installing ollama runtime {}", release->version);
  ai::InstallOptions opts = deps_.install;
  // Falls back to managedDir, so the program lands where managedPath() looks for it.
  if (opts.dir.empty()) opts.dir = deps_.managedDir;
  auto progress = [&](const std::string& state, int percent, const std::string&) {
    ai::StatusUpdate update;
    update.backendState = state;
    update.backendProgress = percent;
    report(ctx.withTimeout(kReportLimit), target, update);
  };
  auto binary = ai::installOllama(ctx, progress, release->version, release->url, release->sha256, release->archive,
                                  release->binPath, opts);
  if (binary && !isRegularFile(managedPath())) {
    // Anywhere else the next apply would not find it and would install again, for ever.
    binary = fail("the release's binary " + *binary + " is not the managed " + managedPath());
  }
  if (!binary) {
    CV_LOG("[ai] install failed: {}", binary.error());
    return installErr("install failed: " + binary.error().message());
  }
  CV_LOG("[ai] ollama runtime installed — starting");
  // Cleared before apply(), which takes mu_ itself and would refuse a further install while the
  // flag is set.
  installing_ = false;
  (void)apply(ctx, block, feature);
}

// Best effort: the result is dropped, so a failed report is not retried here.
void AIManager::report(const Context& ctx, const Target& target, const ai::StatusUpdate& update) {
  if (target.deviceId.empty()) return;  // no record to report to
  auto reporter = ai::aiStatus(target.baseUrl, target.deviceId, target.token, controlClient());
  (void)reporter.report(ctx, update);
}

void AIManager::reportLater(const Target& target, std::function<ai::StatusUpdate(const Context&)> update) {
  tasks_.spawn(life_, "[ai]", [this, target, update = std::move(update)](const Context& ctx) {
    // Built before the report's 5 s start, so slow detection does not use them up.
    ai::StatusUpdate u = update(ctx);
    report(ctx.withTimeout(kReportLimit), target, u);
  });
}

}  // namespace cv::features
