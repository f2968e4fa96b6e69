#pragma once
// The tray agent's central object: the shared configuration and the tray's state behind
// one lock, the workers it starts and stops (tunnels, mesh client, registration loop),
// the menu and its click loop, sign-in, settings, sign-out and the tunnel health report.
// Callbacks from workers take the lock only for short updates; the display is always
// recomputed whole from a snapshot, outside the lock.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent-tray/config.hpp"
#include "agent-tray/control_api.hpp"
#include "agent-tray/registration.hpp"
#include "agent-tray/settings_server.hpp"
#include "agent-tray/setup_server.hpp"
#include "agent-tray/tray_display.hpp"
#include "agent-tray/workers.hpp"
#include "base/task.hpp"
#include "platform/autostart.hpp"
#include "platform/tray.hpp"

namespace cv::tray {

struct AppIcons {
  std::string connected, busy, idle;
};

struct AppTiming {
  Duration healthFirst = std::chrono::seconds(10);
  Duration healthEvery = std::chrono::seconds(30);
  Duration localProbeTimeout = std::chrono::seconds(2);
  std::vector<Duration> iconReassert = {std::chrono::milliseconds(500), std::chrono::seconds(1),
                                        std::chrono::seconds(2), std::chrono::seconds(4)};
};

struct AppDeps {
  platform::TrayUi* ui = nullptr;
  std::string configDir;
  ControlUrlSource* controlUrl = nullptr;
  std::function<Status(const std::string& url)> openBrowser;  // logs nothing itself
  platform::AutoStart* autoStart = nullptr;                    // null: none on this system
  TunnelFactory tunnels;                                       // empty: no tunnels are run
  MeshFactory mesh;                                            // empty: no mesh client is run
  std::function<std::string(const Context&)> fetchPublicIp;    // empty: ""
  std::function<Status()> serviceSyncNow;                      // empty: not asked
  std::function<Status()> tryStartService;                     // empty: not available
  ControlApiOptions api;
  RegistrationTiming registration;
  AppTiming timing;
  SetupServerOptions setup;
  SettingsServerOptions settings;
  AppIcons icons;
  Clock* clock = &systemClock();
};

struct MenuItems {
  platform::MenuItemId login = -1, status = -1, meshIp = -1, serviceDown = -1, meshWarning = -1, dashboard = -1,
                       toggle = -1, settings = -1, autoStart = -1, quit = -1;
};

class App {
 public:
  App(AppConfig cfg, AppDeps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Toolkit entry points.
  void onReady();
  void onExit();

  void userConnect();
  void userDisconnect();
  void stopTunnel();
  void signOut();
  void handleAuthExpired();
  void openAuth();
  void runSettings();
  void recomputeTrayState();
  void applyServerConfig(const DeviceConfig& config);
  void applySettingsEdit(const SettingsEdit& edit);
  void probeAndReportTunnels();
  SettingsSnapshot buildSnapshot();
  // What a click on `item` does (the click loop calls it).
  void handleClick(platform::MenuItemId item);

  AppConfig config();
  const MenuItems& menu() const { return menu_; }
  std::string pendingAuthUrl();
  std::string pendingSettingsUrl();
  std::vector<TunnelConfig> lastTunnels();

 private:
  void setIcon(const std::string& ico);
  void buildMenu();
  void startRegistrationLoop();
  void startTask(std::function<void(const Context&)> body, std::string tag);
  void onSignedIn(const AppConfig& cfg);
  void bindMeshCallbacks(MeshCallbacks& callbacks);
  void onTunnelState(TunnelState state, const std::string& message);
  void toggleAutoStart();
  void openDashboard();
  void openUrl(const std::string& url);
  void saveConfigLogged(const AppConfig& cfg, std::string_view tag);
  // Makes a mesh client from the current configuration (under mu_); null without a factory.
  std::shared_ptr<MeshClient> makeMeshLocked();
  void startMesh(std::shared_ptr<MeshClient> mesh);
  std::shared_ptr<TunnelWorker> makeTunnelLocked(const TunnelConfig& t, bool useRelayProbe);
  bool probeLocalTcp(const std::string& addr);
  void clickLoop(const Context& ctx);

  AppDeps deps_;
  platform::TrayUi& ui_;
  ConfigStore store_;
  Clock& clock_;
  MenuItems menu_;
  Context life_;     // ends at exit: every task of the app
  Context regStop_;  // ends at exit: the registration loops
  std::atomic<int> signInRunning_{0};
  std::atomic<bool> quitRequested_{false};

  std::mutex mu_;  // the application lock: guards every field below and cfg_
  AppConfig cfg_;
  std::map<std::string, std::shared_ptr<TunnelWorker>> tunnels_;
  std::map<std::string, std::string> startedAddr_;  // the local address each running tunnel started with
  std::shared_ptr<MeshClient> mesh_;
  std::string currentIcon_;
  MeshState meshState_ = MeshState::Off;
  std::string meshStateReason_;
  std::string pendingAuthUrl_;
  std::string pendingSettingsUrl_;
  std::vector<TunnelConfig> lastTunnels_;
  int peerCount_ = 0;
  bool userDisconnected_ = false;
  std::vector<Task> tasks_;
};

}  // namespace cv::tray
