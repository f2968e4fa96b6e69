/*
 * Once the device has an id, two tasks work side by side: run polls on its caller's task while a
 * child task reads the event stream. Both pass what they fetch to applyIfChanged, which drops a
 * configuration with the signature last applied, and both report a 401 through authExpired, which
 * lets one call through. Other failures leave the loop running. The signature and the sign-out
 * flag are not reset, so an object serves one run.
 */
#include "agent-tray/registration.hpp"

#include "base/log.hpp"
#include "base/task.hpp"
#include "base/text.hpp"

namespace cv::tray {

RegistrationLoop::RegistrationLoop(RegistrationHooks hooks, ControlApiOptions api, RegistrationTiming timing,
                                   Clock& clock)
    : hooks_(std::move(hooks)), api_(std::move(api)), timing_(timing), clock_(clock) {}

void RegistrationLoop::authExpired() {
  {
    std::lock_guard lock(mu_);
    if (authExpired_) return;
    authExpired_ = true;
  }
  // Called after the lock is released, so the hook does not run under mu_. A second caller returns
  // at once, perhaps while the first is still in the hook.
  if (hooks_.onAuthExpired) hooks_.onAuthExpired();
}

void RegistrationLoop::applyIfChanged(const DeviceConfig& config) {
  // One step under the lock, so the loop and the event task never apply out of order.
  std::lock_guard lock(mu_);
  std::string sig = configSignature(config);
  // The flag tells "nothing applied yet" from a signature that happens to equal the initial empty
  // text.
  if (haveSignature_ && sig == signature_) return;
  haveSignature_ = true;
  signature_ = std::move(sig);
  // Runs with mu_ held, so the hook must not lead back into this method or authExpired on the same
  // thread.
  if (hooks_.applyConfig) hooks_.applyConfig(config);
}

void RegistrationLoop::onConfigEvent(const Context& stop, const std::string& id) {
  auto config = fetchDeviceConfig(stop, hooks_.config(), id, api_);
  if (!config) {
    if (config.error().is(errAuthExpired())) {
      CV_LOG("[register] auth expired on SSE-driven config fetch — signing out");
      authExpired();
    } else {
      CV_LOG("[register] config fetch after event failed: {}", config.error());
    }
    return;
  }
  applyIfChanged(*config);
  // Reached even if the configuration was unchanged, but not after a failed fetch.
  if (!hooks_.serviceSyncNow) return;
  if (auto st = hooks_.serviceSyncNow(); !st) CV_LOG("[register] service sync-now failed: {}", st.error());
}

void RegistrationLoop::subscribeConfigEvents(const Context& stop, const std::string& id) {
  Duration delay = timing_.firstReconnect;
  while (!stop.done()) {
    Context stream = stop.child();
    auto result = streamConfigEvents(stream, hooks_.config(), id, [&] { onConfigEvent(stop, id); });
    stream.cancel();
    // Tested before the result is read, so a requested stop is not logged as a lost stream.
    if (stop.done()) return;
    if (result.error().is(errAuthExpired())) {
      CV_LOG("[register] SSE stream got 401 — signing out, not reconnecting");
      authExpired();
      return;
    }
    CV_LOG("[register] SSE stream ended: {} — reconnecting in {}", result.error(), goDuration(delay));
    if (!sleepFor(stop, delay, clock_)) return;
    // The limit is tested before doubling, so the delay can pass it: the defaults give 1, 2, 4, 8,
    // 16, then 32 s from there on.
    if (delay < timing_.reconnectDoublingBelow) delay *= 2;
  }
}

bool RegistrationLoop::pollOnce(const Context& stop, const std::string& id) {
  // While disconnected only the heartbeat is left out; the configuration is still fetched. Without
  // the hook the device counts as connected.
  if (!hooks_.isDisconnected || !hooks_.isDisconnected()) {
    if (auto st = sendHeartbeat(stop, hooks_.config(), id, api_); !st && st.error().is(errAuthExpired())) {
      CV_LOG("[register] auth expired on heartbeat — signing out");
      authExpired();
      return false;
    }
  }
  auto config = fetchDeviceConfig(stop, hooks_.config(), id, api_);
  if (config) {
    applyIfChanged(*config);
  } else if (config.error().is(errAuthExpired())) {
    CV_LOG("[register] auth expired on config refresh — signing out");
    authExpired();
    return false;
  } else if (!stop.done()) {
    CV_LOG("[register] config refresh failed: {}", config.error());
  }
  return true;
}

void RegistrationLoop::run(const Context& stop) {
  std::string id;
  for (;;) {
    if (stop.done()) return;
    auto registered = registerDevice(stop, hooks_.config(), api_);
    if (registered) {
      id = *registered;
      break;
    }
    if (registered.error().is(errAuthExpired())) {
      CV_LOG("[register] auth token expired — signing out and prompting re-auth");
      authExpired();
      return;
    }
    if (stop.done()) return;
    CV_LOG("[register] registration failed: {} — retrying in {}", registered.error(), goDuration(timing_.retry));
    if (!sleepFor(stop, timing_.retry, clock_)) return;
  }

  CV_LOG("[register] device registered: id={}", id);
  // Saves only a changed id. If saving fails, this run goes on with its local copy.
  if (id != hooks_.config().deviceDbId) {
    if (auto st = hooks_.storeDeviceDbId(id); !st) CV_LOG("[register] save DeviceDBID: {}", st.error());
  }

  auto initial = fetchDeviceConfig(stop, hooks_.config(), id, api_);
  if (!initial && initial.error().is(errAuthExpired())) {
    CV_LOG("[register] auth expired on initial config fetch — signing out");
    authExpired();
    return;
  }
  if (!initial) CV_LOG("[register] config fetch failed: {}", initial.error());
  // After a failed fetch an empty configuration is applied and its signature kept; a later poll
  // that brings tunnels then differs and is applied.
  applyIfChanged(initial ? *initial : DeviceConfig{});

  Task events = Task::start(stop, [this, id](const Context& ctx) { subscribeConfigEvents(ctx, id); }, "[register]");
  while (sleepFor(stop, timing_.poll, clock_)) {
    if (!pollOnce(stop, id)) break;
  }
  // The event task lives as long as the stop signal; it ends by itself on a 401.
  events.join();
}

}  // namespace cv::tray
