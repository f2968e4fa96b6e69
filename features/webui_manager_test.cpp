/*
 * Runs the manager end to end against a fake control server and a fake release server. A test
 * hands a block to apply(), then polls the status reports that the control server has recorded
 * until the wanted one appears. The log captured by the fixture shows what the reports leave out,
 * such as how often the front end was launched or restarted. Paths, port, log and recorded reports
 * are shared by the managers a test creates one after another, so an install or a report from an
 * earlier one is still there for the next.
 */
#include "features/webui_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/captured_log.hpp"
#include "testing/fake_control_server.hpp"
#include "testing/temp_dir.hpp"
#include "webui/webui_test_util.hpp"

namespace cv::features {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using webui::UvReleaseServer;

constexpr const char* kStatusPath = "/api/devices/d1/webui-status";

class WebUIManagerTest : public ::testing::Test {
 protected:
  WebUIManagerTest() {
    control.replyJson("PATCH", kStatusPath, 200, Json::object());
    control.http().on("GET", "/api/webui-runtime", testing::Reply(200).body(uv.recordJson()));
  }

  // Makes a new runner for each manager but passes the same paths, so a later manager finds what
  // preinstall() or an earlier one left on disk.
  WebUIManagerDeps deps() {
    return {.runner = std::make_shared<platform::LinuxProcessRunner>(),
            .paths = paths,
            .statusPeriod = 100ms};
  }

  // With install false nothing is fetched: the manager reports "missing" unless preinstall() ran
  // first.
  mesh::MeshMyWebUI block(bool install = true) {
    mesh::MeshMyWebUI b;
    b.enabled = true;
    b.install = install;
    b.port = port;
    b.deviceId = "d1";
    return b;
  }
  mesh::FeatureContext feature(std::string token = "tok") { return {"100.64.0.2", control.url(), std::move(token)}; }

  // The states reported so far.
  std::vector<Json> reports() { return control.received("PATCH", kStatusPath); }
  // Waits (bounded) until a report matches.
  bool waitForReport(const Json& want) {
    // Up to 300 rounds with 50 ms sleeps, about 15 seconds. Every round searches the whole
    // history, so a state that has already passed still counts.
    for (int i = 0; i < 300; ++i) {
      for (const auto& r : reports())
        if (r == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // ASSERT_TRUE returns from the function it stands in, so this one has to stay void.
  void preinstall() {
    platform::LinuxProcessRunner runner;
    ASSERT_TRUE(webui::installWebUI(Context(), runner, paths, nullptr, uv.release()));
  }
  // Builds the complete report, because waitForReport() compares whole objects: a missing or extra
  // key is a mismatch.
  Json status(const std::string& state, int p, bool onboarding, const std::string& error = "") {
    return Json{{"state", state}, {"port", p}, {"onboarding", onboarding}, {"last_error", error}};
  }

  // Stays ahead of paths, which is initialised from it. Being first, it is also destroyed last,
  // after the servers and the log.
  testing::TempDir tmp;
  webui::WebUIPaths paths = webui::WebUIPaths::at(tmp.file("webui"));
  webui::FakeFrontEndSource source;
  UvReleaseServer uv;
  testing::FakeControlServer control;
  testing::CapturedLog log;
  int port = webui::freeLoopbackPort();
};

// Install from the release, start, claim the admin account (confirmed by signing in), and
// then the manager's restarts and stop.
TEST_F(WebUIManagerTest, InstallsStartsClaimsAndStops) {
  WebUIManager manager(deps());
  auto b = block();
  b.admin = mesh::MeshWebUIAdmin{"ada@example.com", "pw-Secret-1"};
  ASSERT_TRUE(manager.apply(Context(), b, feature()));
  ASSERT_TRUE(waitForReport(status("running", port, false)));

  auto states = reports();
  // Downloading, installing and running make three; the bound also keeps the indexing below in
  // range.
  ASSERT_GE(states.size(), 3u);
  // The port is 0 in reports sent before there is a front end to serve on it.
  EXPECT_EQ(states[0], status("downloading", 0, false));
  EXPECT_EQ(states[1], status("installing", 0, false));
  EXPECT_TRUE(webui::webUIInstalled(paths));
  // A missing file reads as an empty array, so it fails at the size check below.
  auto users = parseJson(readFile(platform::joinPath(paths.data, "users.json")).value_or("[]"));
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0]["email"], "ada@example.com");
  // The claim holds only an email and a password; the expected name is the part before the @.
  EXPECT_EQ((*users)[0]["name"], "ada");
  for (const char* line : {"[webui] installing open-webui via uv …", "[webui] installed — starting",
                           "[webui] creating admin account from dashboard claim …", "[webui] admin account created"})
    EXPECT_EQ(log.count(line), 1u) << line;
  EXPECT_EQ(log.count("[webui] enabled — serving 127.0.0.1:" + std::to_string(port) + " (ollama=\"\")"), 1u);
  EXPECT_EQ(log.count("pw-Secret-1"), 0u);

  // The same claim sent again is not used again; a new token alone restarts nothing.
  ASSERT_TRUE(manager.apply(Context(), b, feature("tok2")));
  EXPECT_EQ(log.count("[webui] launching open-webui serve"), 1u);
  EXPECT_EQ(log.count("[webui] config changed — restarting"), 0u);

  manager.restartForModelReset();
  EXPECT_EQ(log.count("[webui] last model removed — restarting to clear Open WebUI's model cache"), 1u);
  auto p2 = b;
  // Only this field differs from b, and that is enough for a restart. The claim travels along in
  // p2, and the count of one below shows it is not made again after either restart.
  p2.ollamaUrl = "http://127.0.0.1:1";
  ASSERT_TRUE(manager.apply(Context(), p2, feature("tok2")));
  EXPECT_EQ(log.count("[webui] config changed — restarting"), 1u);
  EXPECT_TRUE(manager.running());
  EXPECT_EQ(log.count("[webui] admin account created"), 1u);

  ASSERT_TRUE(manager.apply(Context(), std::nullopt, feature()));
  EXPECT_EQ(log.count("[webui] toggle off — stopping"), 1u);
  EXPECT_FALSE(manager.running());
  // One fetch of the runtime record serves the whole test: the restarts reuse what is installed.
  EXPECT_EQ(control.http().count("GET", "/api/webui-runtime"), 1u);
}

// An account that someone else created first is never reported as the user's admin.
TEST_F(WebUIManagerTest, ClaimThatDoesNotSignInIsAnError) {
  preinstall();
  ASSERT_TRUE(ensureDir(paths.data, 0755));
  // Same email as the claim but another password, so signing in with the claimed one is refused.
  ASSERT_TRUE(writeFile(platform::joinPath(paths.data, "users.json"),
                        R"([{"name":"m","email":"ada@example.com","password":"other","role":"admin"}])"));
  WebUIManager manager(deps());
  auto b = block(false);
  b.admin = mesh::MeshWebUIAdmin{"ada@example.com", "pw-Secret-1"};
  ASSERT_TRUE(manager.apply(Context(), b, feature()));
  // The real port is reported with the error because the front end itself is up; only the claim
  // failed.
  ASSERT_TRUE(waitForReport(status(
      "error", port, false,
      R"(admin claim failed: sign in with the claimed account: HTTP 400: {"detail": "The email or password provided is incorrect."})")));
  EXPECT_EQ(log.count("[webui] admin account created"), 0u);
  // At least one, since a retry can log the line again.
  EXPECT_GE(log.count("[webui] admin claim failed (will retry): "), 1u);
}

// Bad releases, a front end that never answers, and a block that asks for nothing: each is
// reported, and nothing half-installed is taken for installed.
TEST_F(WebUIManagerTest, RefusalsAreReported) {
  {
    // The URL is the real one and only the digest is wrong, so the download works and the
    // comparison refuses it. Each scope destroys its manager before the next is created.
    control.http().on("GET", "/api/webui-runtime",
                      testing::Reply(200).body(R"({"version":"1","url":")" + uv.release().url +
                                               R"(","sha256":"00","bin_path":"uv","webui_version":"0.6.5"})"));
    WebUIManager manager(deps());
    ASSERT_TRUE(manager.apply(Context(), block(), feature()));
    ASSERT_TRUE(waitForReport(status(
        "error", 0, false, "install failed: install uv: uv sha256 mismatch: got " + uv.release().sha256 + " want 00")));
    EXPECT_FALSE(webui::webUIInstalled(paths));
    EXPECT_FALSE(manager.running());
  }
  {
    // Registers the route again: without a record the error reads "install unavailable", not
    // "install failed" as above.
    control.http().on("GET", "/api/webui-runtime", testing::Reply(404));
    WebUIManager manager(deps());
    ASSERT_TRUE(manager.apply(Context(), block(), feature()));
    ASSERT_TRUE(waitForReport(status("error", 0, false, "install unavailable: no uv build published for linux/amd64")));
  }
  {
    WebUIManager manager(deps());
    ASSERT_TRUE(manager.apply(Context(), block(false), feature()));
    ASSERT_TRUE(waitForReport(status("missing", 0, false)));
  }
  preinstall();
  ASSERT_TRUE(ensureDir(paths.data, 0755));
  // This marker in the data folder keeps the front end from answering, which holds the state at
  // "starting".
  ASSERT_TRUE(writeFile(platform::joinPath(paths.data, "unhealthy"), ""));
  {
    WebUIManager manager(deps());
    auto bad = block(false);
    // The line feed would start a second NAME=value line. The block is refused before a launch,
    // hence port 0, and the error shows the line feed escaped as \n.
    bad.ollamaUrl = "http://x\nEVIL=1";
    ASSERT_TRUE(manager.apply(Context(), bad, feature()));
    ASSERT_TRUE(waitForReport(status("error", 0, false, "ollama_url \"http://x\\nEVIL=1\" is not an http(s) URL")));
    EXPECT_FALSE(manager.running());
    // The same manager accepts a good block after refusing a bad one.
    ASSERT_TRUE(manager.apply(Context(), block(false), feature()));
    ASSERT_TRUE(waitForReport(status("starting", port, false)));
    // Covers the reports of all the scopes above, not just this one.
    for (const auto& r : reports()) EXPECT_NE(r["state"], "running");
  }
}

}  // namespace
}  // namespace cv::features
