/*
 * Turns each registration into one of four outcomes for the web front end: stop it, leave it
 * alone, start it again, or install it first. A run supervises the front end and, beside it, a
 * status loop that reports its state and settles the admin claim. Installs and single reports go
 * to side tasks, so `mu_` is not held during their network calls. An install that succeeds comes
 * back through `applyLocked`, which then finds the program installed and starts it.
 */
#include "features/webui_manager.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "webui/release.hpp"
#include "webui/supervise.hpp"

namespace cv::features {
namespace {

// The backend URL goes into the front end's environment: only a plain http(s) URL.
bool plainBackendUrl(const std::string& url) {
  // An empty URL is accepted as no backend being set.
  if (url.empty()) return true;
  if (!startsWith(url, "http://") && !startsWith(url, "https://")) return false;
  if (url.size() > 2048 || hasControlChars(url)) return false;
  return url.find(' ') == std::string::npos;
}

}  // namespace

WebUIManager::WebUIManager(WebUIManagerDeps deps) : deps_(std::move(deps)) {}

WebUIManager::~WebUIManager() {
  // Cancelling `life_` first makes `applyLocked` return at once, so an install that is just
  // finishing cannot start a new run. `stopAll` is called without `mu_` because that install task
  // may be waiting for it.
  life_.cancel();
  tasks_.stopAll();
}

bool WebUIManager::running() {
  std::lock_guard lock(mu_);
  return slot_.running();
}

Status WebUIManager::apply(const Context&, const std::optional<mesh::MeshMyWebUI>& block,
                           const mesh::FeatureContext& feature) {
  {
    // `adminMu_` is released before `mu_` is taken, and the two are not held together anywhere
    // here.
    std::lock_guard lock(adminMu_);
    admin_.reset();  // a claim the control server withdrew goes at once
    if (block && block->admin && block->admin->email != claimedEmail_) admin_.emplace(block->admin->email, block->admin->password);
  }
  std::lock_guard lock(mu_);
  applyLocked(block, feature);
  return ok();
}

void WebUIManager::applyLocked(const std::optional<mesh::MeshMyWebUI>& block, const mesh::FeatureContext& feature) {
  // Needed for calls from the install task, which may get here while the manager is being
  // destroyed.
  if (life_.done()) return;
  if (!block || !block->enabled) {
    if (slot_.running()) {
      CV_LOG("[webui] toggle off — stopping");
      slot_.stop();
    }
    return;
  }
  const Target target{feature.controlUrl, block->deviceId, feature.token};
  if (webui::webUIInstalled(deps_.paths)) {
    // The default is filled in before the range check: 0 becomes 8080 with the default settings,
    // while 70000 or -1 is refused and reported.
    const int64_t port = block->port == 0 ? deps_.defaultPort : block->port;
    std::string refusal;
    if (port < 1 || port > 65535) refusal = "port " + std::to_string(block->port) + " out of range";
    else if (!plainBackendUrl(block->ollamaUrl)) refusal = "ollama_url " + goQuote(block->ollamaUrl) + " is not an http(s) URL";
    if (!refusal.empty()) {
      CV_LOG("[webui] not started: {}", refusal);
      reportLater(target, {"error", 0, false, refusal});
      return;
    }
    // Only the port and the backend URL decide on a restart. A registration that repeats both
    // leaves the front end and its users' sessions undisturbed.
    if (slot_.running() && port == port_ && block->ollamaUrl == ollamaUrl_) return;
    if (slot_.running()) {
      CV_LOG("[webui] config changed — restarting");
      slot_.stop();
    }
    startRun(*block, feature, static_cast<int>(port));
    CV_LOG("[webui] enabled — serving {}:{} (ollama={})", deps_.frontEnd.host, port, goQuote(block->ollamaUrl));
    return;
  }
  if (block->install) {
    // `exchange` sets the flag and tells whether it was set already, so registrations that arrive
    // during an install do not start a second one.
    if (installing_.exchange(true)) return;
    slot_.stop();
    // The claim is held in `admin_` alone, so the copy that waits through the install carries no
    // password.
    mesh::MeshMyWebUI withoutClaim = *block;
    withoutClaim.admin.reset();
    tasks_.spawn(life_, "[webui]", [this, withoutClaim, feature](const Context& ctx) {
      installAndServe(ctx, withoutClaim, feature);
    });
    return;
  }
  reportLater(target, {"missing", 0, false, ""});
}

void WebUIManager::startRun(const mesh::MeshMyWebUI& block, const mesh::FeatureContext& feature, int port) {
  // These record what is running: the port and URL for the comparison in `applyLocked`, the block
  // and registration for `restartForModelReset`.
  port_ = port;
  ollamaUrl_ = block.ollamaUrl;
  lastMy_ = block;
  lastMy_->admin.reset();
  last_ = feature;
  const Target target{feature.controlUrl, block.deviceId, feature.token};
  const std::string backend = block.ollamaUrl;
  slot_.start(
      "[webui]",
      [this, port, backend, target](const Context& ctx) {
        // The status task is local to the body, so it is joined before the run counts as returned
        // and no old loop reports beside a new run's.
        Task status = Task::start(ctx, [this, port, target](const Context& c) { statusLoop(c, port, target); }, "[webui]");
        webui::superviseWebUI(ctx, *deps_.runner, deps_.paths, port, backend,
                              {.listenHost = deps_.frontEnd.host, .clock = deps_.clock});
      },
      [this](std::uint64_t generation) {
        // Taking `mu_` is possible here because a start waits only for the body, which has already
        // returned.
        std::lock_guard lock(mu_);
        slot_.finished(generation);
      });
}

void WebUIManager::installAndServe(const Context& ctx, mesh::MeshMyWebUI block, mesh::FeatureContext feature) {
  const Target target{feature.controlUrl, block.deviceId, feature.token};
  // Runs on a side task without `mu_`, so registrations can still be applied during a long
  // download.
  auto release = webui::fetchUvRelease(ctx, feature.controlUrl, feature.token, deps_.platform);
  if (!release) {
    CV_LOG("[webui] fetch uv release: {}", release.error());
    report(ctx, target, {"error", 0, false, "install unavailable: " + release.error().message()});
    // Cleared on failure too, so the next registration that asks for an install tries again.
    installing_ = false;
    return;
  }
  CV_LOG("[webui] installing open-webui via uv …");
  Status installed = webui::installWebUI(
      ctx, *deps_.runner, deps_.paths, [&](const std::string& state) { report(ctx, target, {state, 0, false, ""}); },
      *release, deps_.install);
  if (!installed) {
    CV_LOG("[webui] install failed: {}", installed.error());
    report(ctx, target, {"error", 0, false, "install failed: " + installed.error().message()});
    installing_ = false;
    return;
  }
  CV_LOG("[webui] installed — starting");
  // Cleared before `applyLocked`, which would otherwise return early if it still found the program
  // missing and the install wanted.
  installing_ = false;
  // The pending claim stays as the last registration left it.
  std::lock_guard lock(mu_);
  applyLocked(block, feature);
}

void WebUIManager::restartForModelReset() {
  std::unique_lock lock(mu_);
  if (!slot_.running() || !lastMy_) return;
  CV_LOG("[webui] last model removed — restarting to clear Open WebUI's model cache");
  // The stop has to come first: the port and URL are unchanged, so `applyLocked` would take a
  // running slot as nothing to do. A pending admin claim is untouched, since only `apply` replaces
  // it.
  slot_.stop();
  applyLocked(lastMy_, last_);
}

void WebUIManager::statusLoop(const Context& ctx, int port, const Target& target) {
  while (!ctx.done()) {
    // The limit keeps one slow answer from holding up the loop. The pause follows the round, so
    // with the defaults a round that takes 2 s is followed by the next one 17 s after it began.
    statusRound(ctx.withTimeout(deps_.statusRoundLimit, clock()), port, target);
    if (!sleepFor(ctx, deps_.statusPeriod, clock())) return;
  }
}

void WebUIManager::statusRound(const Context& ctx, int port, const Target& target) {
  // Until the front end answers as ready, the claim is not tried and the state stays "starting".
  if (!webui::webUIReady(ctx, port, deps_.frontEnd)) {
    report(ctx, target, {"starting", port, false, ""});
    return;
  }
  const bool onboarding = webui::webUIOnboarding(ctx, port, deps_.frontEnd).onboarding;
  auto claimed = claimAdmin(ctx, port, onboarding);
  if (!claimed) {
    report(ctx, target, {"error", port, onboarding, "admin claim failed: " + claimed.error().message()});
    return;
  }
  report(ctx, target, {"running", port, *claimed, ""});
}

Result<bool> WebUIManager::claimAdmin(const Context& ctx, int port, bool onboarding) {
  std::optional<AdminClaim> claim;
  {
    std::lock_guard lock(adminMu_);
    // Copied so that the lock is free during the network calls below and an `apply` can replace
    // the claim meanwhile.
    if (admin_) claim.emplace(*admin_);
  }
  if (!claim) return onboarding;
  // While the front end waits for its first account the claim creates it; afterwards the
  // claim is only confirmed, so an account someone else created first is never taken for it.
  Status st = ok();
  if (onboarding) {
    CV_LOG("[webui] creating admin account from dashboard claim …");
    st = webui::webUISignup(ctx, port, claim->email(), claim->password(), deps_.frontEnd);
  } else {
    st = webui::confirmAdmin(ctx, port, claim->email(), claim->password(), deps_.frontEnd);
  }
  if (!st) {
    CV_LOG("[webui] admin claim failed (will retry): {}", st.error());
    // `admin_` is left in place, so the next status round tries the same claim again.
    return fail(st.error());
  }
  CV_LOG("[webui] admin account created");
  {
    std::lock_guard lock(adminMu_);
    // Cleared only if it is still the claim that was used; one that arrived during the sign-up
    // waits for the next round.
    if (admin_ == claim) admin_.reset();
    claimedEmail_ = claim->email();
  }
  auto after = webui::webUIOnboarding(ctx, port, deps_.frontEnd);
  // Asks again because the sign-up should have changed the answer. No answer is reported as false.
  return after.answered && after.onboarding;
}

void WebUIManager::reportLater(const Target& target, webui::WebUIStatus status) {
  // `applyLocked` calls this with `mu_` held, so the request itself is left to a side task.
  tasks_.spawn(life_, "[webui]", [this, target, status](const Context& ctx) { report(ctx, target, status); });
}

void WebUIManager::report(const Context& ctx, const Target& target, const webui::WebUIStatus& status) {
  if (target.deviceId.empty()) return;  // no record to report to
  (void)webui::reportWebUIStatus(ctx, target.baseUrl, target.deviceId, target.token, status);
}

}  // namespace cv::features
