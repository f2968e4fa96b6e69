// The sign-in and settings pages in a real browser (headless Chromium driven over the
// DevTools protocol by a small Node script): sign in, change a setting, sign out.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "agent-tray/settings_server.hpp"
#include "agent-tray/setup_server.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "net/url.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/fake_control_server.hpp"
#include "testing/temp_dir.hpp"

namespace cv::tray {
namespace {

// Used both for the skip check and as the browser path handed to the script.
constexpr const char* kChromium = "/usr/bin/chromium";

class BrowserPagesTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. Only Chromium is looked for; a missing node
  // shows up as a failure from drive().
  void SetUp() override {
    if (!fileExists(kChromium)) GTEST_SKIP() << "chromium is not installed (/usr/bin/chromium)";
  }
  // Runs the script's steps on `url`; the page's final text, or the failure.
  Result<std::string> drive(const std::string& url, const Json& steps) {
    platform::ProcessSpec spec;
    // The script takes the browser, the profile directory, the page's address and the steps as one
    // JSON argument. Each step holds JavaScript under "waitFor" or "eval".
    spec.argv = {"node", "--experimental-websocket", std::string(CV_TRAY_TESTDATA) + "/drive_pages.js", kChromium,
                 profile_.path(), url, jsonCompact(steps)};
    auto r = runner_.run(Context().withTimeout(std::chrono::seconds(45)), spec);
    if (!r) return fail(r.error());
    // The script's output becomes the error text, so the ASSERT on the result prints what went
    // wrong in the page.
    if (!r->success()) return fail(r->output);
    return r->output;
  }
  // A promise gives out its future only once, so each server run below needs a promise of its own.
  std::string waitAddress(std::promise<std::string>& p) {
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }

  platform::LinuxProcessRunner runner_;
  testing::TempDir profile_;
};

// Runs three servers one after another, each on its own task because the call blocks until the
// page has done its work. The callbacks hand results back through promises captured by reference,
// so each task is joined before the test ends.
TEST_F(BrowserPagesTest, SignInChangeASettingSignOut) {
  // The control server's sign-in answers at once with a token for the callback it was given.
  testing::FakeControlServer control;
  control.http().on("GET", "/auth/device", [](net::Request& req, net::ResponseWriter& w) {
    std::string callback = req.query("agent_callback");
    // The callback may already carry a query. "/cb?s=1" becomes "/cb?s=1&token=browser-token",
    // while a plain "/cb" gets "?token=browser-token".
    w.headers().set("Location", callback + (callback.find('?') == std::string::npos ? "?" : "&") + "token=browser-token");
    w.writeHeader(302);
  });
  ControlUrlSource controlUrl(control.url());
  std::promise<std::string> setupAddress;
  std::promise<AppConfig> signedIn;
  SetupCallbacks setup;
  setup.onAddress = [&](const std::string& u) { setupAddress.set_value(u); };
  setup.onSignedIn = [&](const AppConfig& cfg) { signedIn.set_value(cfg); };
  SetupServerOptions setupOpts;
  setupOpts.hostName = "browser-host";
  // The context is never cancelled here, so the later join also checks that the server ends by
  // itself after sign-in.
  Task setupTask = Task::start(Context(), [&](const Context& c) { runSetupServer(c, controlUrl, setup, setupOpts); });
  auto page = drive(waitAddress(setupAddress),
                    Json::array({{{"waitFor", "document.querySelector('a.primary')"}},
                                 {{"eval", "document.querySelector('a.primary').click()"}},
                                 {{"waitFor", "document.body.innerText.includes('Setup complete!')"}}}));
  ASSERT_TRUE(page) << page.error().message();
  auto cfg = signedIn.get_future();
  ASSERT_EQ(cfg.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(cfg.get().token, "browser-token");
  setupTask.join();

  SettingsSnapshot snapshot;
  snapshot.deviceId = "browser-host";
  snapshot.controlUrl = control.url();
  std::promise<std::string> settingsAddress;
  std::promise<SettingsEdit> saved;
  SettingsCallbacks settings;
  settings.onAddress = [&](const std::string& u) { settingsAddress.set_value(u); };
  settings.onSave = [&](const SettingsEdit& e) { saved.set_value(e); };
  Task settingsTask = Task::start(Context(), [&](const Context& c) { runSettingsServer(c, snapshot, settings, {}); });
  // The name is typed with spaces around it and must arrive as "Renamed". The autostart box is not
  // touched, so it keeps the snapshot's false.
  page = drive(waitAddress(settingsAddress),
               Json::array({{{"waitFor", "document.getElementById('save')"}},
                            {{"eval", "document.getElementById('name').value = '  Renamed  ';"
                                      "document.getElementById('mesh').checked = true;"
                                      "document.getElementById('save').click()"}},
                            {{"waitFor", "!document.getElementById('saved').hidden"}}}));
  ASSERT_TRUE(page) << page.error().message();
  auto edit = saved.get_future();
  ASSERT_EQ(edit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  SettingsEdit e = edit.get();
  EXPECT_EQ(e.deviceId, "Renamed");
  EXPECT_TRUE(e.meshEnabled);
  EXPECT_FALSE(e.autoStart);
  settingsTask.join();

  std::promise<std::string> signOutAddress;
  std::promise<void> signedOut;
  SettingsCallbacks signOut;
  signOut.onAddress = [&](const std::string& u) { signOutAddress.set_value(u); };
  // Only the address and sign-out callbacks are set for this run, as nothing is saved in it.
  signOut.onSignOut = [&] { signedOut.set_value(); };
  Task signOutTask = Task::start(Context(), [&](const Context& c) { runSettingsServer(c, snapshot, signOut, {}); });
  // Nobody can answer a dialog in a headless browser, so confirm is replaced by a function that
  // says yes. The last step keeps the page open for another 300 ms after the click.
  page = drive(waitAddress(signOutAddress),
               Json::array({{{"waitFor", "document.getElementById('signout')"}},
                            {{"eval", "window.confirm = () => true; document.getElementById('signout').click()"}},
                            {{"eval", "new Promise((r) => setTimeout(r, 300))"}}}));
  auto out = signedOut.get_future();
  EXPECT_EQ(out.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  signOutTask.join();
}

}  // namespace
}  // namespace cv::tray
