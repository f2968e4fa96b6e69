// The app on the headless tray, with the fake control server and recording workers: what
// the menu shows after each step a user or a worker takes.
#include "agent-tray/app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent-tray/icon.hpp"
#include "base/manual_clock.hpp"
#include "platform/fake/headless_tray.hpp"
#include "testing/captured_log.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_control_server.hpp"
#include "testing/temp_dir.hpp"

namespace cv::tray {
namespace {

using testing::Reply;
using testing::eventually;

// What a tunnel the app made was given and told; outlives the tunnel itself.
struct TunnelRecord {
  // Tests read these after the app has dropped its tunnel. The two counters and the state are
  // atomic because the app's tasks may change them while a test polls.
  AppConfig cfg;
  bool useProbe = false;
  TunnelStateCallback onState;
  std::atomic<TunnelState> current{TunnelState::Idle};
  std::atomic<int> starts{0}, stops{0};
  // Sets the state before calling back, so app code that asks the tunnel for state() during the
  // callback already sees the new one. The callback runs on the test's own thread, which is why
  // checks can follow a report without waiting.
  void report(TunnelState s, const std::string& message) {
    current = s;
    onState(s, message);
  }
};

// Counts starts and stops and opens no connection. Its state changes only when a test calls
// report() on the shared record; start() and stop() leave it alone.
struct FakeTunnel final : TunnelWorker {
  explicit FakeTunnel(std::shared_ptr<TunnelRecord> r) : record(std::move(r)) {}
  std::shared_ptr<TunnelRecord> record;
  void start() override { ++record->starts; }
  void stop() override { ++record->stops; }
  TunnelState state() override { return record->current.load(); }
};

// Ignores its start argument and answers with one fixed address even after stop(). Mesh events
// happen only when a test calls the stored callbacks.
struct FakeMesh final : MeshClient {
  MeshCallbacks callbacks;
  std::atomic<int> starts{0}, stops{0};
  void start(const std::string&) override { ++starts; }
  void stop() override { ++stops; }
  std::string meshIp() override { return "100.64.0.7"; }
};

// Each test calls start() once, then acts through menu clicks, worker callbacks or direct calls,
// and checks the headless tray, the recordings or the requests the control server received.
class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    // The default server registers the device as d1 and gives it one tunnel, t1, for the subdomain
    // web. A test that needs another answer sets its own before start().
    control_.replyJson("POST", "/api/devices", 200, {{"id", "d1"}});
    control_.replyJson("GET", "/api/devices/d1/config", 200,
                       {{"tunnels", {{{"id", "t1"}, {"subdomain", "web"}, {"local_addr", "localhost:1"}}}}});
    control_.http().on("PATCH", "/api/devices/d1/heartbeat", Reply(200));
    // Sends the headers at once and then holds the request until its context ends, so the app sees
    // an open event stream that delivers nothing.
    control_.http().on("GET", "/api/devices/d1/events", [](net::Request& req, net::ResponseWriter& w) {
      w.writeHeader(200);
      (void)w.flush();
      req.ctx.wait();
    });
    control_.http().on("POST", "/api/tunnels/health", Reply(200));
    icons_ = {"C", "B", "I"};
  }
  // The app holds raw pointers to ui_, controlUrl_ and clock_, and its factories capture this
  // fixture. It is therefore told to exit and destroyed before any of them.
  ~AppTest() override {
    if (app_) app_->onExit();
    app_.reset();
  }

  // The configuration is handed over directly, not read from disk. Without signedIn the token
  // stays empty, and no registration loop fetches tunnels behind the test's back. The defaults
  // give deviceId and subdomain "laptop".
  void start(bool signedIn, bool meshEnabled = false) {
    AppConfig cfg;
    if (signedIn) cfg.token = "tok";
    cfg.controlUrl = control_.url();
    cfg.meshEnabled = meshEnabled;
    applyDefaults(cfg, "laptop");
    AppDeps deps;
    deps.ui = &ui_;
    deps.configDir = dir_.path();
    deps.controlUrl = &controlUrl_;
    deps.openBrowser = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      return ok();
    };
    // The app calls this under its own lock, so it only records and returns. Records are kept in
    // order of creation: made()[0] is the first tunnel, and a replacement gets the next index.
    deps.tunnels = [this](const AppConfig& c, bool probe, TunnelStateCallback cb) {
      auto r = std::make_shared<TunnelRecord>();
      r->cfg = c, r->useProbe = probe, r->onState = std::move(cb);
      std::lock_guard lock(mu_);
      made_.push_back(r);
      return std::make_unique<FakeTunnel>(r);
    };
    // The fixture keeps a share of each client, so a test can still read its counters after the
    // app has let go of it.
    deps.mesh = [this](const AppConfig&, MeshCallbacks cb) {
      auto m = std::make_shared<FakeMesh>();
      m->callbacks = std::move(cb);
      std::lock_guard lock(mu_);
      meshes_.push_back(m);
      return m;
    };
    deps.icons = icons_;
    deps.clock = &clock_;
    app_ = std::make_unique<App>(cfg, std::move(deps));
    app_->onReady();
  }

  // Returns a copy, so a test can index it while the app's tasks add further tunnels.
  std::vector<std::shared_ptr<TunnelRecord>> made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Null until client i has been made, which lets eventually() poll for it.
  std::shared_ptr<FakeMesh> mesh(size_t i) {
    std::lock_guard lock(mu_);
    return i < meshes_.size() ? meshes_[i] : nullptr;
  }
  std::string status() { return ui_.item(app_->menu().status).title; }
  std::string toggle() { return ui_.item(app_->menu().toggle).title; }
  // The app's click loop handles the click on another thread, hence the polling. A failed ASSERT
  // here leaves only this helper; the calling test goes on.
  void clickAndWait(platform::MenuItemId item, std::function<bool()> until) {
    ui_.click(item);
    ASSERT_TRUE(eventually(until));
  }

  testing::CapturedLog log_;
  testing::FakeControlServer control_;
  testing::TempDir dir_;
  ControlUrlSource controlUrl_{"https://control.example"};
  platform::HeadlessTray ui_;
  ManualClock clock_;
  AppIcons icons_;
  std::mutex mu_;  // guards the recordings below
  std::vector<std::shared_ptr<TunnelRecord>> made_;
  std::vector<std::shared_ptr<FakeMesh>> meshes_;
  std::vector<std::string> opened_;
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, SignedInStartThenTunnelStatesThenDisconnectAndConnect) {
  start(true);
  EXPECT_EQ(ui_.dump(),
            "---\nCorvane - Connecting (disabled)\n---\nOpen Dashboard\n---\nConnect\nSettings…\n[ ] Start on login\n---\nQuit\n");
  // Made under the app's lock, started just after it.
  ASSERT_TRUE(eventually([&] { return made().size() == 1 && made()[0]->starts == 1; }));
  auto web = made()[0];
  EXPECT_TRUE(web->useProbe);
  EXPECT_EQ(web->cfg.subdomain, "web");
  EXPECT_EQ(web->starts.load(), 1);

  // One report must update tooltip, icon and toggle together, since the display is recomputed
  // whole.
  web->report(TunnelState::Connected, "");
  EXPECT_EQ(ui_.tooltip(), "Corvane - Connected");
  EXPECT_EQ(ui_.icon(), "C");
  EXPECT_EQ(toggle(), "Disconnect");
  web->report(TunnelState::Error, "dial failed");
  EXPECT_EQ(toggle(), "Reconnect");

  // "Reconnect" without a user disconnect: the click disconnects.
  clickAndWait(app_->menu().toggle, [&] { return status() == "Corvane - Disconnected" && toggle() == "Connect"; });
  EXPECT_EQ(web->stops.load(), 1);
  EXPECT_EQ(ui_.icon(), "I");

  // Connecting again makes a second worker; the stopped one is not started again.
  clickAndWait(app_->menu().toggle, [&] { return made().size() == 2; });
  EXPECT_FALSE(made()[1]->useProbe);  // Connect's tunnels dial the configured relay
}

TEST_F(AppTest, MeshReportsDriveTheWarningLineAndATerminalStateDropsTheClient) {
  start(true, true);
  ASSERT_TRUE(eventually([&] { return mesh(0) != nullptr && mesh(0)->starts == 1; }));
  auto m = mesh(0);
  // This state keeps the client and shows a warning. The short label goes to the menu line and the
  // tray tooltip, while the worker's own message becomes the line's tooltip.
  m->callbacks.onMeshStateChange(MeshState::AdminDisabled, "Sign out and sign in to retry.");
  const std::string label = "⚠ Admin disabled this device — sign out + sign in to retry";
  EXPECT_EQ(ui_.tooltip(), "Corvane - " + label);
  EXPECT_EQ(ui_.icon(), "B");
  auto warning = ui_.item(app_->menu().meshWarning);
  EXPECT_TRUE(warning.visible);
  EXPECT_EQ(warning.title, label);
  EXPECT_EQ(warning.tooltip, "Sign out and sign in to retry.");

  m->callbacks.onPeerSync("100.64.0.7", 3);
  EXPECT_EQ(ui_.item(app_->menu().meshIp).title, "Mesh: 100.64.0.7 (3 peer(s))");
  EXPECT_EQ(app_->buildSnapshot().peerCount, 3);

  m->callbacks.onMeshStateChange(MeshState::SetupFailed, "assign IP: no");
  EXPECT_FALSE(ui_.item(app_->menu().meshWarning).visible);
  EXPECT_EQ(app_->buildSnapshot().meshIp, "");  // the client is gone
  // The next configuration makes a new one.
  app_->applyServerConfig({});
  ASSERT_TRUE(eventually([&] { return mesh(1) != nullptr; }));
}

TEST_F(AppTest, ExpiredAuthorisationSignsOutAndOffersSignIn) {
  // Replaces the fixture's 200, so the first heartbeat is refused.
  control_.http().on("PATCH", "/api/devices/d1/heartbeat", Reply(401).body("expired"));
  start(true);
  ASSERT_TRUE(eventually([&] { return made().size() == 1; }));
  ASSERT_TRUE(clock_.waitForTimerDue(std::chrono::seconds(30)));  // the loop waits for its first poll
  // Advancing before the timer was set would be lost: the timer would then count its 30 seconds
  // from the later time and never fire here.
  clock_.advance(std::chrono::seconds(30));
  // The sign-in page opens last, after the menu changed.
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(status(), "Not signed in");
  EXPECT_EQ(ui_.tooltip(), "Corvane - Not signed in");
  EXPECT_TRUE(ui_.item(app_->menu().login).visible);
  EXPECT_FALSE(ui_.item(app_->menu().toggle).enabled);
  EXPECT_EQ(made()[0]->stops.load(), 1);
  EXPECT_EQ(app_->config().token, "");
  // A second store reads the file again, so this checks what was saved and not only what the app
  // holds in memory.
  ConfigStore store(dir_.path());
  auto saved = store.load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->token, "");
  EXPECT_EQ(saved->deviceDbId, "d1");  // nothing else of the settings is lost
  EXPECT_TRUE(opened()[0].starts_with("http://127.0.0.1:"));
  EXPECT_EQ(log_.count("[tray] auth expired — clearing token and prompting sign-in"), 1u);
}

TEST_F(AppTest, ARelayRejectingTheTokenClearsOnlyTheToken) {
  start(true);
  ASSERT_TRUE(eventually([&] { return made().size() == 1; }));
  // The state is the same Error that "dial failed" gives in the first test; only the message text
  // marks this as a refused token. Unlike an expired authorisation, it leaves the tunnel
  // unstopped.
  made()[0]->report(TunnelState::Error, "relay rejected: invalid token");
  EXPECT_EQ(app_->config().token, "");
  EXPECT_TRUE(ui_.item(app_->menu().login).visible);
  EXPECT_FALSE(ui_.item(app_->menu().toggle).enabled);
  EXPECT_EQ(made()[0]->stops.load(), 0);
}

TEST_F(AppTest, ServerConfigRestartsOnlyChangedTunnels) {
  start(false);  // no registration loop: configurations come from the test
  app_->applyServerConfig({{{"1", "a", "localhost:1"}, {"2", "b", "localhost:2"}}});
  ASSERT_EQ(made().size(), 2u);
  // Tunnel 2 changes its port and is replaced, while tunnel 3 has no subdomain and gets no worker.
  // That makes three workers in all: 1, the old 2 and the new 2.
  app_->applyServerConfig({{{"1", "a", "localhost:1"}, {"2", "b", "localhost:3"}, {"3", "", "x:1"}}});
  auto m = made();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0]->stops.load(), 0);  // unchanged: keeps its connection
  EXPECT_EQ(m[1]->stops.load(), 1);
  EXPECT_EQ(m[2]->cfg.localAddr, "localhost:3");
  // The list keeps what the server sent, including tunnel 3, which is not run.
  EXPECT_EQ(app_->lastTunnels().size(), 3u);
}

TEST_F(AppTest, HealthReportListsOnlyTunnelsWithIdAndAddress) {
  // Port 0 lets the system pick a free port. A real listener is needed because the probe opens a
  // TCP connection.
  auto listener = net::Server::listen("127.0.0.1", 0, {}, [](net::Request&, net::ResponseWriter&) {});
  ASSERT_TRUE(listener);
  const std::string up = ":" + std::to_string((*listener)->port());
  start(true);
  ASSERT_TRUE(eventually([&] { return made().size() == 1; }));
  // Of the four, the third lacks an id and the fourth an address, so the report holds two entries:
  // "up" with local_up true and "down" with false.
  app_->applyServerConfig({{{"up", "a", up}, {"down", "b", "127.0.0.1:1"}, {"", "c", up}, {"noaddr", "d", ""}}});
  app_->probeAndReportTunnels();
  auto bodies = control_.received("POST", "/api/tunnels/health");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], Json({{"tunnels", {{{"id", "up"}, {"local_up", true}}, {{"id", "down"}, {"local_up", false}}}}}));

  app_->applyServerConfig({{{"", "c", up}}});
  app_->probeAndReportTunnels();
  EXPECT_EQ(control_.received("POST", "/api/tunnels/health").size(), 1u);  // nothing to report: nothing sent
}

TEST_F(AppTest, SettingsEditSwitchesMeshAndAutostartAndRenames) {
  control_.replyJson("PATCH", "/api/devices/d1", 200, Json::object());
  start(true);
  // The rename goes to /api/devices/d1, so the edit has to wait until registration has stored that
  // id.
  ASSERT_TRUE(eventually([&] { return made().size() == 1 && app_->config().deviceDbId == "d1"; }));
  app_->applySettingsEdit({"New Name", true, true});
  // start() leaves deps.autoStart null, so the tick here does not depend on an autostart entry in
  // the system.
  EXPECT_TRUE(ui_.item(app_->menu().autoStart).checked);
  ASSERT_TRUE(eventually([&] { return mesh(0) != nullptr; }));
  ASSERT_TRUE(control_.waitFor("PATCH", "/api/devices/d1", 1));
  EXPECT_EQ(control_.received("PATCH", "/api/devices/d1").at(0), Json({{"name", "New Name"}}));
  app_->applySettingsEdit({"", false, true});  // an empty name keeps the old one
  EXPECT_EQ(app_->config().deviceId, "New Name");
  // The second edit turned the mesh off, which stops the running client.
  EXPECT_EQ(mesh(0)->stops.load(), 1);
}

TEST_F(AppTest, QuitStopsTunnelsAndAsksTheToolkitOnce) {
  start(true);
  ASSERT_TRUE(eventually([&] { return made().size() == 1; }));
  // The repeated click is expected to leave the tunnel's stop count at 1.
  ui_.click(app_->menu().quit);
  ui_.click(app_->menu().quit);
  ASSERT_TRUE(eventually([&] { return ui_.quitRequested(); }));
  EXPECT_EQ(made()[0]->stops.load(), 1);
}

}  // namespace
}  // namespace cv::tray
