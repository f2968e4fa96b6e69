/*
 * Runs the tray application, tying the menu to registration, tunnel workers, the mesh client and
 * the local sign-in and settings pages. onReady() builds the menu and starts the background tasks,
 * among them the one that handles clicks. Server configurations come in through the registration
 * loop, and applyServerConfig() turns them into workers to stop and start. State shared between
 * the tasks is guarded by mu_; workers and mesh clients are picked under the lock but started and
 * stopped after it is released, since their callbacks take it too. recomputeTrayState() then
 * redraws the icon and menu.
 */
#include "agent-tray/app.hpp"

#include "base/integer_text.hpp"
#include "base/log.hpp"
#include "net/dial.hpp"

namespace cv::tray {

// deps_.ui and deps_.clock are dereferenced here and must be set, while tunnels and mesh may be
// empty. regStop_ is a child of life_: ending the app ends registration, but onExit() can end
// registration alone.
App::App(AppConfig cfg, AppDeps deps)
    : deps_(std::move(deps)), ui_(*deps_.ui), store_(deps_.configDir), clock_(*deps_.clock),
      regStop_(life_.child()), cfg_(std::move(cfg)) {
  if (!deps_.tunnels) CV_LOG("[tray] published-service tunnels are not available in this build: server tunnels are listed, not started");
  if (!deps_.mesh) CV_LOG("[tray] the mesh client is not available in this build: mesh_enabled is kept but no mesh is joined");
}

App::~App() {
  // Cancelled before the tasks are stopped, so that those sleeping or waiting on their context
  // wake up and finish.
  life_.cancel();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    // Moved out so that stop() runs without the lock: a task body may need mu_ to finish.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.stop();
}

// Call it without mu_ held. The task runs under life_, and its entry stays in tasks_ after the
// body has ended, until the destructor takes the list.
void App::startTask(std::function<void(const Context&)> body, std::string tag) {
  Task t = Task::start(life_, std::move(body), std::move(tag));
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(t));
}

AppConfig App::config() {
  std::lock_guard lock(mu_);
  return cfg_;
}

std::string App::pendingAuthUrl() {
  std::lock_guard lock(mu_);
  return pendingAuthUrl_;
}

std::string App::pendingSettingsUrl() {
  std::lock_guard lock(mu_);
  return pendingSettingsUrl_;
}

std::vector<TunnelConfig> App::lastTunnels() {
  std::lock_guard lock(mu_);
  return lastTunnels_;
}

void App::saveConfigLogged(const AppConfig& cfg, std::string_view tag) {
  if (auto st = store_.save(cfg); !st) CV_LOG("{} save config: {}", tag, st.error());
}

void App::setIcon(const std::string& ico) {
  {
    std::lock_guard lock(mu_);
    // Remembered so that the task in onReady() can show the same icon again.
    currentIcon_ = ico;
  }
  ui_.setIcon(ico);
}

// Fills in the item ids of menu_, so it has to run before any task that changes an item or
// compares a click with one.
void App::buildMenu() {
  const AppConfig cfg = config();
  const bool signedIn = !cfg.token.empty();
  setIcon(deps_.icons.idle);
  ui_.setTooltip("Corvane - Connecting");
  // The first flag is whether the item is enabled, the second whether it is visible. A signed-in
  // device passes true, false here: the item exists but stays hidden until signOut() shows it.
  menu_.login = ui_.addItem({"Sign in…", "Open sign-in page to connect this device", true, !signedIn});
  ui_.addSeparator();
  menu_.status = ui_.addItem({signedIn ? "Corvane - Connecting" : "Not signed in", "Current tunnel status", false});
  menu_.meshIp = ui_.addItem({"", "Mesh IP address", false, false});
  menu_.serviceDown = ui_.addItem({"⚠ Service stopped — click to recover",
                                   "The privileged Corvane service crashed. Click to restart it (UAC prompt).", true, false});
  menu_.meshWarning = ui_.addItem({"", "Mesh status detail", true, false});
  ui_.addSeparator();
  menu_.dashboard = ui_.addItem({"Open Dashboard", "Open the dashboard in your browser"});
  ui_.addSeparator();
  menu_.toggle = ui_.addItem({"Connect", "Start the tunnel", signedIn});
  menu_.settings = ui_.addItem({"Settings…", "Change tunnel configuration"});
  menu_.autoStart = ui_.addItem({"Start on login", "Auto-start Corvane when Windows starts", true, true, true, cfg.autoStart});
  ui_.addSeparator();
  menu_.quit = ui_.addItem({"Quit", "Exit Corvane completely"});
}

void App::onReady() {
  buildMenu();
  startTask([this](const Context& ctx) {
    // Each delay starts when the one before it is over, so delays of 1 and 3 seconds would act
    // after 1 and 4 seconds. The icon is read anew each time, so a change made meanwhile is not
    // undone.
    for (Duration d : deps_.timing.iconReassert) {
      if (!sleepFor(ctx, d, clock_)) return;
      std::string icon;
      {
        std::lock_guard lock(mu_);
        icon = currentIcon_;
      }
      if (!icon.empty()) ui_.setIcon(icon);
    }
  }, "[tray]");
  // Without a token there is nothing to register with, so sign-in comes first and onSignedIn()
  // starts the loop.
  if (!config().token.empty()) startRegistrationLoop();
  else startTask([this](const Context&) { openAuth(); }, "[tray]");
  startTask([this](const Context& ctx) {
    if (!sleepFor(ctx, deps_.timing.healthFirst, clock_)) return;
    // Probes once after healthFirst, then again healthEvery after the previous round has ended, so
    // slow probes push later rounds back instead of overlapping them.
    do probeAndReportTunnels();
    while (sleepFor(ctx, deps_.timing.healthEvery, clock_));
  }, "[tray]");
  startTask([this](const Context& ctx) { clickLoop(ctx); }, "[tray]");
}

void App::onExit() {
  // Cancelled before the mesh client is taken out, because a server configuration that finds mesh_
  // empty would build a new one.
  regStop_.cancel();
  std::shared_ptr<MeshClient> mesh;
  {
    std::lock_guard lock(mu_);
    mesh = std::move(mesh_);
  }
  if (mesh) mesh->stop();
  CV_LOG("[tray] exiting");
}

void App::startRegistrationLoop() {
  RegistrationHooks hooks;
  hooks.config = [this] { return config(); };
  // The id is set in cfg_ under the lock, but the file is written from a copy afterwards, and the
  // result of the save goes back to the loop.
  hooks.storeDeviceDbId = [this](const std::string& id) {
    AppConfig cfg;
    {
      std::lock_guard lock(mu_);
      cfg_.deviceDbId = id;
      cfg = cfg_;
    }
    return store_.save(cfg);
  };
  hooks.isDisconnected = [this] {
    std::lock_guard lock(mu_);
    return userDisconnected_;
  };
  hooks.applyConfig = [this](const DeviceConfig& c) { applyServerConfig(c); };
  hooks.onAuthExpired = [this] { handleAuthExpired(); };
  hooks.serviceSyncNow = deps_.serviceSyncNow;
  auto loop = std::make_shared<RegistrationLoop>(std::move(hooks), deps_.api, deps_.registration, clock_);
  Context stop = regStop_;
  // The task shares ownership of the loop, which therefore lives as long as the body that runs it.
  startTask([loop, stop](const Context& ctx) {
    // Ends with the app or with the registration signal, whichever comes first.
    Context both = stop.child();
    auto hook = ctx.onCancel([both] { both.cancel(); });
    loop->run(both);
  }, "[register]");
}

void App::openUrl(const std::string& url) {
  if (!deps_.openBrowser) return;
  if (auto st = deps_.openBrowser(url); !st) CV_LOG("[browser] could not launch a browser for {}: {}", url, st.error());
}

// Keeps to one sign-in server at a time. While its address is known, a further call only opens
// that page again; before the address is known, signInRunning_ is already 1 and the call does
// nothing.
void App::openAuth() {
  std::string pending = pendingAuthUrl();
  if (!pending.empty()) return openUrl(pending);
  int idle = 0;
  if (!signInRunning_.compare_exchange_strong(idle, 1)) return;
  startTask([this](const Context& ctx) {
    SetupCallbacks callbacks;
    callbacks.onAddress = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      pendingAuthUrl_ = url;
    };
    callbacks.onSignedIn = [this](const AppConfig& cfg) { onSignedIn(cfg); };
    callbacks.openBrowser = [this](const std::string& url) {
      openUrl(url);
      return ok();
    };
    runSetupServer(ctx, *deps_.controlUrl, callbacks, deps_.setup, clock_);
    {
      std::lock_guard lock(mu_);
      pendingAuthUrl_.clear();
    }
    // Reset last: were it 0 before the address is cleared, a new sign-in could store its address
    // and have it wiped here.
    signInRunning_.store(0);
  }, "[setup]");
}

void App::onSignedIn(const AppConfig& cfg) {
  {
    std::lock_guard lock(mu_);
    pendingAuthUrl_.clear();
    // The whole configuration is replaced before startRegistrationLoop(), whose loop reads the
    // token through config().
    cfg_ = cfg;
  }
  ui_.setVisible(menu_.login, false);
  ui_.setEnabled(menu_.status, false);
  ui_.setEnabled(menu_.toggle, true);
  ui_.setChecked(menu_.autoStart, cfg.autoStart);
  saveConfigLogged(cfg, "[tray]");
  if (cfg.autoStart && deps_.autoStart) {
    if (auto st = deps_.autoStart->enable(); !st) CV_LOG("[tray] autostart: {}", st.error());
  }
  startRegistrationLoop();
}

// Stays in runSettingsServer() until that returns, so handleClick() runs it as a task. The page is
// given the values of the moment it opened, and the address is cleared afterwards so that the next
// click starts a new server.
void App::runSettings() {
  SettingsSnapshot snapshot = buildSnapshot();
  SettingsCallbacks callbacks;
  callbacks.onAddress = [this](const std::string& url) {
    std::lock_guard lock(mu_);
    pendingSettingsUrl_ = url;
  };
  callbacks.onSave = [this](const SettingsEdit& e) { applySettingsEdit(e); };
  callbacks.onSignOut = [this] { signOut(); };
  callbacks.openBrowser = [this](const std::string& url) {
    openUrl(url);
    return ok();
  };
  runSettingsServer(life_, snapshot, callbacks, deps_.settings, clock_);
  std::lock_guard lock(mu_);
  pendingSettingsUrl_.clear();
}

SettingsSnapshot App::buildSnapshot() {
  std::shared_ptr<MeshClient> mesh;
  SettingsSnapshot s;
  {
    std::lock_guard lock(mu_);
    s = {cfg_.deviceId, cfg_.meshEnabled, "", peerCount_, lastTunnels_, cfg_.autoStart, cfg_.controlUrl};
    mesh = mesh_;
  }
  // Asked without the lock; the shared pointer keeps the client alive even if mesh_ is dropped in
  // between.
  if (mesh) s.meshIp = mesh->meshIp();
  return s;
}

// Call with mu_ held, as it reads cfg_. It only makes the client; the caller passes it to
// startMesh() once the lock is released, because the callbacks lock mu_ themselves. Null means
// this build has no mesh.
std::shared_ptr<MeshClient> App::makeMeshLocked() {
  if (!deps_.mesh) return nullptr;
  MeshCallbacks callbacks;
  bindMeshCallbacks(callbacks);
  return deps_.mesh(cfg_, std::move(callbacks));
}

// Accepts null, so callers can pass on what makeMeshLocked() gave. The public address is fetched
// on the calling thread, and only start() runs as a task.
void App::startMesh(std::shared_ptr<MeshClient> mesh) {
  if (!mesh) return;
  std::string publicIp = deps_.fetchPublicIp ? deps_.fetchPublicIp(life_) : "";
  startTask([mesh, publicIp](const Context&) { mesh->start(publicIp); }, "[mesh]");
}

// Call with mu_ held. The worker gets the device's configuration with the subdomain and local
// address of this one tunnel put in; null means this build runs no tunnels.
std::shared_ptr<TunnelWorker> App::makeTunnelLocked(const TunnelConfig& t, bool useRelayProbe) {
  if (!deps_.tunnels) return nullptr;
  AppConfig copy = cfg_;
  copy.subdomain = t.subdomain;
  copy.localAddr = t.localAddr;
  return deps_.tunnels(copy, useRelayProbe,
                       [this](TunnelState state, const std::string& message) { onTunnelState(state, message); });
}

void App::userConnect() {
  std::vector<std::shared_ptr<TunnelWorker>> started;
  std::shared_ptr<MeshClient> oldMesh, newMesh;
  {
    std::lock_guard lock(mu_);
    userDisconnected_ = false;
    for (const auto& t : lastTunnels_) {
      // Tunnels already running are left alone. If the list repeats a subdomain, the second entry
      // finds the worker of the first in tunnels_ and is skipped.
      if (t.subdomain.empty() || tunnels_.count(t.subdomain)) continue;
      auto worker = makeTunnelLocked(t, false);
      if (!worker) continue;
      tunnels_[t.subdomain] = worker;
      startedAddr_[t.subdomain] = t.localAddr;
      started.push_back(worker);
    }
    // The old client is taken out and the new one put in under the same lock, so no other task
    // sees a gap and builds a client of its own. The old one is stopped before the new one starts.
    oldMesh = std::move(mesh_);
    if (cfg_.meshEnabled) mesh_ = newMesh = makeMeshLocked();
  }
  if (oldMesh) {
    CV_LOG("[tray] userConnect: stopping previous mesh manager before rebuilding");
    oldMesh->stop();
  }
  for (auto& t : started) t->start();
  startMesh(newMesh);
  recomputeTrayState();
}

void App::userDisconnect() {
  std::shared_ptr<MeshClient> mesh;
  {
    std::lock_guard lock(mu_);
    // Set before anything is stopped: applyServerConfig() checks it under the same lock and starts
    // nothing while it is true.
    userDisconnected_ = true;
    mesh = std::move(mesh_);
  }
  stopTunnel();
  if (mesh) mesh->stop();
  ui_.setVisible(menu_.meshIp, false);
  recomputeTrayState();
}

// Stops every worker, not just one. lastTunnels_ is kept, which is what lets userConnect() start
// the same tunnels again.
void App::stopTunnel() {
  std::map<std::string, std::shared_ptr<TunnelWorker>> running;
  {
    std::lock_guard lock(mu_);
    running.swap(tunnels_);
    startedAddr_.clear();
  }
  for (auto& [sub, t] : running) t->stop();
  recomputeTrayState();
}

void App::bindMeshCallbacks(MeshCallbacks& c) {
  c.onPeerSync = [this](const std::string& ip, int peers) {
    {
      std::lock_guard lock(mu_);
      peerCount_ = peers;
    }
    ui_.setTitle(menu_.meshIp, fmt::format("Mesh: {} ({} peer(s))", ip, peers));
    ui_.setVisible(menu_.meshIp, true);
  };
  c.onServiceDown = [this](const std::string& reason) {
    CV_LOG("[tray] service down: {}", reason);
    ui_.setTitle(menu_.serviceDown, "⚠ Service stopped — click to recover");
    ui_.setItemTooltip(menu_.serviceDown, reason + " — click to start it (UAC prompt).");
    ui_.setVisible(menu_.serviceDown, true);
  };
  c.onServiceUp = [this] {
    CV_LOG("[tray] service recovered");
    ui_.setVisible(menu_.serviceDown, false);
  };
  c.onMeshStateChange = [this](MeshState state, const std::string& reason) {
    CV_LOG("[tray] mesh state → {} ({})", meshStateString(state), reason);
    {
      std::lock_guard lock(mu_);
      meshState_ = state;
      meshStateReason_ = reason;
      // Letting go of a client that has reached a terminal state allows the next server
      // configuration to build a fresh one, since applyServerConfig() does so only when mesh_ is
      // empty.
      if (meshStateIsTerminal(state)) mesh_.reset();
    }
    recomputeTrayState();
  };
}

void App::onTunnelState(TunnelState state, const std::string& message) {
  // Only this exact text counts as a refused token. The token is then cleared and saved, so the
  // next start of the app begins with sign-in; any other state just redraws the tray.
  if (state == TunnelState::Error && message == "relay rejected: invalid token") {
    AppConfig cfg;
    {
      std::lock_guard lock(mu_);
      cfg_.token.clear();
      cfg = cfg_;
    }
    saveConfigLogged(cfg, "[tray]");
    ui_.setVisible(menu_.login, true);
    ui_.setEnabled(menu_.toggle, false);
  }
  recomputeTrayState();
}

void App::handleAuthExpired() {
  CV_LOG("[tray] auth expired — clearing token and prompting sign-in");
  signOut();
}

// Clears and saves the token first, then stops the mesh client and the tunnels, and ends by
// opening the sign-in page.
void App::signOut() {
  std::shared_ptr<MeshClient> mesh;
  AppConfig cfg;
  {
    std::lock_guard lock(mu_);
    cfg_.token.clear();
    mesh = std::move(mesh_);
    cfg = cfg_;
  }
  saveConfigLogged(cfg, "[tray]");
  if (mesh) mesh->stop();
  stopTunnel();
  ui_.setVisible(menu_.meshIp, false);
  // Has to follow stopTunnel(), whose recomputeTrayState() writes the same icon, tooltip and
  // titles and would replace these.
  setIcon(deps_.icons.idle);
  ui_.setTooltip("Corvane - Not signed in");
  ui_.setVisible(menu_.login, true);
  ui_.setTitle(menu_.status, "Not signed in");
  ui_.setTitle(menu_.toggle, "Connect");
  ui_.setEnabled(menu_.toggle, false);
  openAuth();
}

void App::recomputeTrayState() {
  TraySnapshot snap;
  std::vector<std::shared_ptr<TunnelWorker>> workers;
  {
    std::lock_guard lock(mu_);
    snap.userDisconnected = userDisconnected_;
    // meshState_ keeps its last value after the client is gone, so it counts only while mesh_ is
    // set.
    if (mesh_) snap.mesh = meshState_;
    snap.meshReason = meshStateReason_;
    // Copied so that state() is called on each worker without holding mu_.
    for (auto& [sub, t] : tunnels_) workers.push_back(t);
  }
  for (auto& t : workers) snap.tunnels.push_back(t->state());
  TrayDisplay d = computeTrayDisplay(snap);
  const std::string& icon = d.icon == TrayIcon::Connected ? deps_.icons.connected
                            : d.icon == TrayIcon::Busy    ? deps_.icons.busy
                                                          : deps_.icons.idle;
  setIcon(icon);
  ui_.setTooltip(d.tooltip);
  ui_.setTitle(menu_.status, d.tooltip);
  ui_.setTitle(menu_.toggle, d.toggleTitle);
  if (d.warning) {
    ui_.setTitle(menu_.meshWarning, d.warning->title);
    if (d.warning->tooltip) ui_.setItemTooltip(menu_.meshWarning, *d.warning->tooltip);
  }
  // Shown only after the title is set, so the text of an earlier warning does not appear first.
  ui_.setVisible(menu_.meshWarning, d.warning.has_value());
}

// Brings the running workers in line with the server's list. With a at :3000 and b at :4000
// running and a list of a at :3000, b at :5000 and c at :6000, a is left running, b is stopped and
// made anew, and c is started. While the user has disconnected, b is still stopped but nothing is
// started.
void App::applyServerConfig(const DeviceConfig& config) {
  std::map<std::string, TunnelConfig> wanted;
  for (const auto& t : config.tunnels) {
    // If a subdomain is listed twice, the last entry counts; one without a subdomain is logged but
    // gets no worker.
    if (!t.subdomain.empty()) wanted[t.subdomain] = t;
    CV_LOG("[tray] server config: tunnel {} → {}", t.subdomain, t.localAddr);
  }
  if (config.tunnels.empty()) CV_LOG("[tray] server config: no tunnels assigned");
  if (!deps_.tunnels && !wanted.empty())
    CV_LOG("[tray] server config: {} tunnel(s) listed; this build runs no published-service tunnels", wanted.size());

  std::vector<std::shared_ptr<TunnelWorker>> stopList, startList;
  std::shared_ptr<MeshClient> newMesh;
  {
    std::lock_guard lock(mu_);
    lastTunnels_ = config.tunnels;
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
      auto w = wanted.find(it->first);
      // A worker's copy of the configuration is not kept here: compare with what started it.
      if (w == wanted.end() || w->second.localAddr != startedAddr_[it->first]) {
        stopList.push_back(it->second);
        // Done before the erase below, which destroys the key that it->first refers to.
        startedAddr_.erase(it->first);
        it = tunnels_.erase(it);
      } else {
        ++it;
      }
    }
    if (!userDisconnected_) {
      for (const auto& [sub, t] : wanted) {
        if (tunnels_.count(sub)) continue;
        auto worker = makeTunnelLocked(t, true);
        if (!worker) continue;
        tunnels_[sub] = worker;
        startedAddr_[sub] = t.localAddr;
        startList.push_back(worker);
      }
      // A client that already exists is kept, so repeated configurations do not restart the mesh.
      if (cfg_.meshEnabled && !mesh_) mesh_ = newMesh = makeMeshLocked();
    }
  }
  // Stopped before the new ones start, so a tunnel whose address changed does not have its old
  // worker stopped after the new one is up.
  for (auto& t : stopList) t->stop();
  for (auto& t : startList) t->start();
  startMesh(newMesh);
  recomputeTrayState();
}

void App::applySettingsEdit(const SettingsEdit& edit) {
  bool renamed, autoStartChanged, meshChanged;
  AppConfig cfg;
  {
    std::lock_guard lock(mu_);
    // The three comparisons must come before cfg_ is overwritten below. An empty device id means
    // no change of name.
    renamed = !edit.deviceId.empty() && edit.deviceId != cfg_.deviceId;
    autoStartChanged = edit.autoStart != cfg_.autoStart;
    meshChanged = edit.meshEnabled != cfg_.meshEnabled;
    if (!edit.deviceId.empty()) cfg_.deviceId = edit.deviceId;
    cfg_.meshEnabled = edit.meshEnabled;
    cfg_.autoStart = edit.autoStart;
    cfg = cfg_;
  }
  saveConfigLogged(cfg, "[settings]");
  if (autoStartChanged) {
    if (deps_.autoStart) {
      auto st = edit.autoStart ? deps_.autoStart->enable() : deps_.autoStart->disable();
      if (!st) CV_LOG("[settings] autostart: {}", st.error());
    }
    ui_.setChecked(menu_.autoStart, edit.autoStart);
  }
  // The client is rebuilt only when the setting changed, so saving other settings leaves a running
  // mesh alone.
  if (meshChanged) {
    std::shared_ptr<MeshClient> old, made;
    {
      std::lock_guard lock(mu_);
      old = std::move(mesh_);
      if (edit.meshEnabled) mesh_ = made = makeMeshLocked();
    }
    if (old) old->stop();
    ui_.setVisible(menu_.meshIp, false);
    startMesh(made);
  }
  if (renamed) {
    // Runs as a task because it calls the server. cfg already holds the new name and has been
    // saved, so a failed rename is only logged, except that an expired sign-in signs the user out.
    startTask([this, cfg, name = edit.deviceId](const Context& ctx) {
      auto st = renameDevice(ctx, cfg, name, deps_.api);
      if (st) return;
      if (st.error().is(errAuthExpired())) handleAuthExpired();
      else CV_LOG("[settings] rename failed: {}", st.error());
    }, "[settings]");
  }
}

// True if a TCP connection to addr opens within the probe timeout. ":3000" becomes
// "localhost:3000" and is split into localhost and 3000. "[::1]:8080" is split at its last colon,
// and the brackets are then removed, leaving ::1 and 8080.
bool App::probeLocalTcp(const std::string& addr) {
  if (addr.empty()) return false;
  std::string target = addr[0] == ':' ? "localhost" + addr : addr;
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  auto parsed = parseInt64(std::string_view(target).substr(colon + 1));
  // Checked on the 64-bit value, before it is narrowed to int.
  if (!parsed || *parsed < 1 || *parsed > 65535) return false;
  const int port = int(*parsed);
  std::string host = target.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  net::DialOptions opts;
  opts.dialTimeout = deps_.timing.localProbeTimeout;
  auto conn = net::dial(life_.withTimeout(deps_.timing.localProbeTimeout, clock_), host, port, opts);
  return conn.has_value();
}

void App::probeAndReportTunnels() {
  std::vector<TunnelConfig> tunnels;
  AppConfig cfg;
  {
    std::lock_guard lock(mu_);
    // Copied so that mu_ is free during the probes, which run one after another and may each take
    // the full timeout.
    tunnels = lastTunnels_;
    cfg = cfg_;
  }
  if (cfg.token.empty() || cfg.controlUrl.empty() || tunnels.empty()) return;
  std::vector<TunnelHealth> report;
  for (const auto& t : tunnels)
    if (!t.id.empty() && !t.localAddr.empty()) report.push_back({t.id, probeLocalTcp(t.localAddr)});
  if (report.empty()) return;
  (void)reportTunnelHealth(life_, cfg, report, deps_.api);
}

void App::toggleAutoStart() {
  // Held across the autostart change and the save, so two clicks cannot interleave.
  std::lock_guard lock(mu_);
  cfg_.autoStart = !cfg_.autoStart;
  ui_.setChecked(menu_.autoStart, cfg_.autoStart);
  if (deps_.autoStart) (void)(cfg_.autoStart ? deps_.autoStart->enable() : deps_.autoStart->disable());
  (void)store_.save(cfg_);
}

void App::openDashboard() {
  std::string url = config().controlUrl;
  openUrl(url + "/dashboard");
}

// Runs on the click loop's task, so recovering the service and serving the settings page get tasks
// of their own and do not hold up later clicks.
void App::handleClick(platform::MenuItemId item) {
  if (item == menu_.quit) {
    stopTunnel();
    // exchange() gives the earlier value, so ui_.quit() is called for the first Quit click only.
    if (!quitRequested_.exchange(true)) ui_.quit();
  } else if (item == menu_.serviceDown) {
    if (!deps_.tryStartService) return CV_LOG("[tray] service recover: no service control in this build");
    startTask([this](const Context&) {
      if (auto st = deps_.tryStartService(); !st) CV_LOG("[tray] service recover: {}", st.error());
    }, "[tray]");
  } else if (item == menu_.autoStart) {
    toggleAutoStart();
  } else if (item == menu_.settings) {
    if (std::string url = pendingSettingsUrl(); !url.empty()) {
      CV_LOG("[settings] reusing existing server at {}", url);
      return openUrl(url);
    }
    startTask([this](const Context&) { runSettings(); }, "[settings]");
  } else if (item == menu_.toggle) {
    // Read in a scope of its own, since userConnect() and userDisconnect() lock mu_ again.
    bool disconnected;
    {
      std::lock_guard lock(mu_);
      disconnected = userDisconnected_;
    }
    if (disconnected) userConnect();
    else userDisconnect();
  } else if (item == menu_.dashboard) {
    openDashboard();
  } else if (item == menu_.login) {
    openAuth();
  }
}

// Handles one click at a time, in order, and ends when nextClick() gives no item.
void App::clickLoop(const Context& ctx) {
  while (auto item = ui_.nextClick(ctx)) handleClick(*item);
}

}  // namespace cv::tray
