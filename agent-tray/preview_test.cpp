// corvane-tray-preview's command line, and its scripted workers driving the real app on
// the headless tray: each script ends in the display its screenshot is named after, and a
// relay refusing the token clears it in the settings folder the preview was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent-tray/app.hpp"
#include "agent-tray/preview_args.hpp"
#include "base/manual_clock.hpp"
#include "platform/fake/headless_tray.hpp"
#include "testing/captured_log.hpp"
#include "testing/eventually.hpp"
#include "testing/case_name.hpp"
#include "testing/fake_control_server.hpp"
#include "testing/temp_dir.hpp"

namespace cv::tray {
namespace {

using cv::testing::PrintTo;
using ::testing::HasSubstr;
using cv::testing::eventually;

struct ArgsCase {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> appData;
  std::string wantDir;    // empty: refused
  std::string wantError;  // a part of the refusal
};

class PreviewArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(PreviewArgsTest, SettingsFolderIsRequiredAndScriptsAreChecked) {
  const ArgsCase& c = GetParam();
  std::map<std::string, std::string> env;
  if (c.appData) env["APPDATA"] = *c.appData;
  auto options = parsePreviewArgs(c.args, platform::Paths::fromMap(env));
  if (c.wantDir.empty()) {
    ASSERT_FALSE(options) << options->configDir;
    EXPECT_THAT(options.error().message(), HasSubstr(c.wantError));
  } else {
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_EQ(options->configDir, c.wantDir);
  }
}

const std::string kRequired = "the settings folder is required";

INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewArgsTest,
    ::testing::Values(
        // Never the user's own settings by default: no XDG_CONFIG_HOME or home fallback.
        ArgsCase{"NoFolderRefused", {"--mesh", "running"}, std::nullopt, "", kRequired},
        ArgsCase{"EmptyFolderRefused", {"--config-dir", ""}, std::nullopt, "", kRequired},
        ArgsCase{"AppDataFolder", {}, "/a", "/a/corvane", ""},
        ArgsCase{"ConfigDirWinsOverAppData", {"--config-dir", "/p"}, "/a", "/p", ""},
        ArgsCase{"UnknownTunnelState", {"--config-dir", "/p", "--tunnel", "up"}, std::nullopt, "", "tunnel state \"up\""},
        ArgsCase{"TunnelErrorWithoutText", {"--config-dir", "/p", "--tunnel", "error:"}, std::nullopt, "", "error text is empty"},
        ArgsCase{"TunnelErrorOnOneLine", {"--config-dir", "/p", "--tunnel", "error:a\nb"}, std::nullopt, "", "not one line"},
        ArgsCase{"MeshOffIsNeverReported", {"--config-dir", "/p", "--mesh", "off"}, std::nullopt, "", "mesh state \"off\""},
        ArgsCase{"MeshIpChecked", {"--config-dir", "/p", "--mesh", "running", "--mesh-ip", "100.64.0"}, std::nullopt, "", "--mesh-ip"},
        ArgsCase{"MeshIpWithoutMesh", {"--config-dir", "/p", "--mesh-ip", "100.64.0.9"}, std::nullopt, "", "go with --mesh"},
        ArgsCase{"OptionWithoutValue", {"--config-dir"}, std::nullopt, "", "--config-dir needs a value"},
        ArgsCase{"UnknownArgument", {"--config-dir", "/p", "--verbose"}, std::nullopt, "", "unknown argument"}),
    [](const auto& info) { return info.param.name; });

TEST(PreviewScriptTest, MeshReasonKeepsItsColonsAndTheIpIsTaken) {
  auto options = parsePreviewArgs({"--config-dir", "/p", "--mesh", "admin-disabled:Note: retry later", "--mesh-ip",
                                   "100.64.1.2", "--mesh-peers", "3"},
                                  platform::Paths::fromMap({}));
  ASSERT_TRUE(options) << options.error().message();
  ASSERT_TRUE(options->mesh);
  EXPECT_EQ(options->mesh->state, MeshState::AdminDisabled);
  EXPECT_EQ(options->mesh->reason, "Note: retry later");
  EXPECT_EQ(options->mesh->meshIp, "100.64.1.2");
  EXPECT_EQ(options->mesh->peers, 3);
  EXPECT_FALSE(options->tunnel);
}

// The app as the preview runs it, from a command line and the settings file in a fresh
// folder, on the headless tray. The control server turns registration away, so the server
// configuration comes from the test and nothing else changes the display.
class PreviewAppTest : public ::testing::Test {
 protected:
  PreviewAppTest() { control_.replyJson("POST", "/api/devices", 503, Json::object()); }
  ~PreviewAppTest() override {
    if (app_) app_->onExit();
  }

  void start(std::vector<std::string> args, bool meshEnabled) {
    args.insert(args.begin(), {"--config-dir", dir_.path()});
    auto options = parsePreviewArgs(args, platform::Paths::fromMap({}));
    ASSERT_TRUE(options) << options.error().message();
    ConfigStore store(options->configDir);
    AppConfig cfg;
    cfg.token = "tok";
    cfg.controlUrl = control_.url();
    cfg.meshEnabled = meshEnabled;
    applyDefaults(cfg, "laptop");
    ASSERT_TRUE(store.save(cfg));
    AppDeps deps;
    deps.ui = &ui_;
    deps.configDir = options->configDir;
    deps.controlUrl = &controlUrl_;
    if (options->tunnel) deps.tunnels = scriptedTunnels(*options->tunnel);
    if (options->mesh) deps.mesh = scriptedMesh(*options->mesh);
    deps.icons = {"C", "B", "I"};
    deps.clock = &clock_;
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    app_ = std::make_unique<App>(*loaded, std::move(deps));
    app_->onReady();
    app_->applyServerConfig({{{"t1", "web", "localhost:3000"}}});
  }

  platform::MenuItemSpec item(platform::MenuItemId id) { return ui_.item(id); }

  testing::CapturedLog log_;
  testing::FakeControlServer control_;
  testing::TempDir dir_;
  ControlUrlSource controlUrl_{"https://control.example"};
  platform::HeadlessTray ui_;
  ManualClock clock_;
  std::unique_ptr<App> app_;
};

TEST_F(PreviewAppTest, RelayRejectingTheTokenClearsItInTheSettingsFolderGiven) {
  start({"--tunnel", "error:relay rejected: invalid token"}, false);
  ConfigStore store(dir_.path());
  ASSERT_TRUE(eventually([&] {
    auto saved = store.load();
    return saved && saved->token.empty();
  }));
  auto saved = store.load();
  EXPECT_EQ(saved->deviceId, "laptop");  // only the token goes
  EXPECT_EQ(saved->controlUrl, control_.url());
  EXPECT_TRUE(item(app_->menu().login).visible);
}

// What a screenshot shows: the icon, the tooltip and the menu lines the table speaks of.
struct Screen {
  std::string icon, tooltip, status, toggle;
  bool toggleEnabled = true, signInShown = false;
  std::string warning;   // empty: hidden
  std::string meshLine;  // empty: hidden
  bool operator==(const Screen&) const = default;
};

void PrintTo(const Screen& s, std::ostream* os) {
  *os << fmt::format("icon {} | tooltip {} | status {} | toggle {}{} | sign-in {} | warning {} | mesh line {}", s.icon,
                     s.tooltip, s.status, s.toggle, s.toggleEnabled ? "" : " (disabled)", s.signInShown ? "shown" : "hidden",
                     s.warning, s.meshLine);
}

struct ScreenCase {
  std::string name;
  std::vector<std::string> args;
  bool meshEnabled;
  Screen want;
};

class PreviewScreenTest : public PreviewAppTest, public ::testing::WithParamInterface<ScreenCase> {
 protected:
  Screen screen() {
    auto shownTitle = [&](platform::MenuItemId id) { return item(id).visible ? item(id).title : ""; };
    const MenuItems& m = app_->menu();
    return Screen{ui_.icon(), ui_.tooltip(), item(m.status).title, item(m.toggle).title, item(m.toggle).enabled,
                  item(m.login).visible, shownTitle(m.meshWarning), shownTitle(m.meshIp)};
  }
};

// The mesh client starts on a task of its own: the screen settles on its last report.
TEST_P(PreviewScreenTest, ScriptEndsInItsSituation) {
  const ScreenCase& c = GetParam();
  start(c.args, c.meshEnabled);
  EXPECT_TRUE(eventually([&] { return screen() == c.want; }));
  EXPECT_EQ(screen(), c.want);
}

const std::string kAdminDisabled = "⚠ Admin disabled this device — sign out + sign in to retry";

INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewScreenTest,
    ::testing::Values(
        // icon, tooltip, status, toggle, toggle enabled, "Sign in…" shown, warning, mesh line
        ScreenCase{"TunnelConnected", {"--tunnel", "connected"}, false,
                   {"C", "Corvane - Connected", "Corvane - Connected", "Disconnect", true, false, "", ""}},
        ScreenCase{"TunnelConnecting", {"--tunnel", "connecting"}, false,
                   {"B", "Corvane - Connecting", "Corvane - Connecting", "Disconnect", true, false, "", ""}},
        ScreenCase{"MeshRunning", {"--mesh", "running", "--mesh-peers", "2"}, true,
                   {"C", "Corvane - Connected", "Corvane - Connected", "Disconnect", true, false, "",
                    "Mesh: 100.64.0.2 (2 peer(s))"}},
        ScreenCase{"MeshStarting", {"--mesh", "initializing"}, true,
                   {"B", "Corvane - Mesh starting…", "Corvane - Mesh starting…", "Disconnect", true, false,
                    "Mesh starting…", ""}},
        ScreenCase{"MeshAdminDisabled", {"--mesh", "admin-disabled:Sign out and sign in to retry."}, true,
                   {"B", "Corvane - " + kAdminDisabled, "Corvane - " + kAdminDisabled, "Disconnect", true, false,
                    kAdminDisabled, ""}},
        // A client that gives up is dropped: the display falls back, with its empty sync.
        ScreenCase{"MeshSetupFailed", {"--mesh", "setup-failed:assign IP: no"}, true,
                   {"I", "Corvane - Disconnected", "Corvane - Disconnected", "Connect", true, false, "",
                    "Mesh:  (0 peer(s))"}},
        // The relay's refusal: the display as computed, the toggle disabled and "Sign in…" shown.
        ScreenCase{"RelayRejected", {"--tunnel", "error:relay rejected: invalid token"}, false,
                   {"I", "Corvane - Disconnected", "Corvane - Disconnected", "Reconnect", false, true, "", ""}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cv::tray
