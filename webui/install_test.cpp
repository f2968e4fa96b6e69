/*
 * Tests the installer end to end with a local release server, a real process runner and a uv
 * program whose behaviour the tests can switch. Each install works in a temporary folder, and the
 * checks look at what is left there, at the calls uv recorded and at the number of downloads. The
 * last test covers fetching the release record: the request it sends and the error for each
 * unusable reply.
 */
#include "webui/install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/text.hpp"
#include "platform/file_system.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/temp_dir.hpp"
#include "webui/webui_test_util.hpp"

namespace cv::webui {
namespace {
namespace fs = std::filesystem;
using ai::listing;


std::vector<std::string> uvCalls(const WebUIPaths& paths) {
  auto text = readFile(platform::joinPath(paths.dir, "uv-calls"));
  // No file means that uv has not run in this folder, which reads as no calls.
  if (!text) return {};
  // Trimming drops the final newline, which could otherwise count as one more, empty call.
  auto lines = split(trimSpace(*text), '\n');
  return lines;
}

// Member order matters: `paths` is built from `tmp`, so `tmp` must be declared first; it is also
// destroyed after the others. The "webui" folder does not exist yet, so the install has to create
// it.
class InstallWebUI : public ::testing::TestWithParam<std::string> {
 protected:
  testing::TempDir tmp;
  WebUIPaths paths = WebUIPaths::at(tmp.file("webui"));
  platform::LinuxProcessRunner runner;
  FakeFrontEndSource source;
};

// uv comes from either archive type with its binary nested; the front end is installed at
// the pinned version with uv's folders inside the managed folder; a second install runs
// nothing; no download or staging folder stays behind.
TEST_P(InstallWebUI, InstallsUvAndThePinnedFrontEnd) {
  UvReleaseServer server(GetParam());
  std::vector<std::string> steps;
  auto st = installWebUI(Context(), runner, paths, [&](const std::string& s) { steps.push_back(s); }, server.release());
  ASSERT_TRUE(st) << st.error().message();
  // The order is part of the contract: uv's download is reported before the front end's install.
  EXPECT_EQ(steps, (std::vector<std::string>{"downloading", "installing"}));
  EXPECT_TRUE(webUIInstalled(paths));
  EXPECT_TRUE(platform::isExecutable(paths.uv));
  // The complete list, so a leftover archive or staging folder would fail the test as surely as a
  // missing file. The uv-calls entry is the record that uvCalls reads.
  EXPECT_EQ(listing(paths.dir), (std::vector<std::string>{".installed", "toolbin", "tools", "uv", "uv-calls"}));
  const std::string d = paths.dir;
  // One line holds the arguments and then uv's folder variables, so this checks both
  // runToolInstall's command and uvEnvironment's values.
  EXPECT_EQ(uvCalls(paths), (std::vector<std::string>{
                                "tool install --python 3.11 open-webui==0.6.5 | UV_TOOL_DIR=" + d +
                                "/tools UV_TOOL_BIN_DIR=" + d + "/toolbin UV_PYTHON_INSTALL_DIR=" + d +
                                "/py UV_CACHE_DIR=" + d + "/cache"}));

  steps.clear();
  ASSERT_TRUE(installWebUI(Context(), runner, paths, [&](const std::string& s) { steps.push_back(s); }, server.release()));
  // No step reported means that neither the download nor the install was started.
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(uvCalls(paths).size(), 1u);
  // The archive's name depends on the parameter; adding both counts lets one check serve both
  // runs.
  EXPECT_EQ(server.http().count("GET", "/dl/uv.tar.gz") + server.http().count("GET", "/dl/uv.zip"), 1u);
}

// Runs the test once for each archive type, which reaches the release server through GetParam().
INSTANTIATE_TEST_SUITE_P(Archives, InstallWebUI, ::testing::Values("tgz", "zip"));

// Releases that must not install anything: the folder holds no uv, no download and no
// staging folder afterwards, and the front end does not count as installed.
TEST(InstallWebUIRefusals, BadReleasesLeaveNothingBehind) {
  UvReleaseServer server("tgz", "uv-x86_64-linux/uv");
  const UvRelease good = server.release();
  // Returns a copy of the good release with one change made, so each case differs from a working
  // release in that change alone and `good` stays as it is.
  auto with = [&](auto change) {
    UvRelease r = good;
    change(r);
    return r;
  };
  std::string upperSha = good.sha256;
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(upperSha.begin(), upperSha.end(), upperSha.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    const char* name;
    UvRelease release;
    // Empty when the full text holds the temporary folder's path, which differs on each run; then
    // only the start of the message is compared.
    std::string error;
  } cases[] = {
      {"digest in upper case", with([&](UvRelease& r) { r.sha256 = upperSha; }),
       "install uv: uv sha256 mismatch: got " + good.sha256 + " want " + upperSha},
      {"path that climbs out", with([](UvRelease& r) { r.binPath = "../../../etc/passwd"; }),
       "install uv: bin path \"../../../etc/passwd\" is outside the uv folder"},
      {"binary not in the archive", with([](UvRelease& r) { r.binPath = "uv-x86_64-linux/uvx"; }), ""},
      {"download refused", with([&](UvRelease& r) { r.url = server.http().url() + "/gone"; }),
       "install uv: download " + server.http().url() + "/gone HTTP 404"},
      {"no url", with([](UvRelease& r) { r.url.clear(); }), "install uv: uv release missing url/sha256"},
      {"no front-end version", with([](UvRelease& r) { r.webuiVersion.clear(); }),
       "uv release pins no usable open-webui version (\"\")"},
      {"version that is not one", with([](UvRelease& r) { r.webuiVersion = "0.6.5 --index-url http://evil"; }),
       "uv release pins no usable open-webui version (\"0.6.5 --index-url http://evil\")"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so one refusal cannot hide what another left behind.
    testing::TempDir tmp;
    WebUIPaths paths = WebUIPaths::at(tmp.file("webui"));
    platform::LinuxProcessRunner runner;
    // A null step is allowed: installWebUI tests it before each report.
    auto st = installWebUI(Context(), runner, paths, nullptr, c.release);
    ASSERT_FALSE(st) << c.name;
    if (!c.error.empty()) EXPECT_EQ(st.error().message(), c.error) << c.name;
    else EXPECT_TRUE(startsWith(st.error().message(), "install uv: uv binary not found at ")) << st.error().message();
    // The managed folder itself is made before the release is looked at, so what is checked is
    // that it stays empty.
    EXPECT_EQ(listing(paths.dir), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(webUIInstalled(paths));
  }
}

// A uv that fails reports the tail of its output, and the launcher it left is not taken for
// an installed front end; a uv that succeeds without a launcher is an error too.
TEST(InstallWebUIRefusals, FailedToolInstallIsNotInstalled) {
  UvReleaseServer server;
  FakeFrontEndSource source;
  testing::TempDir tmp;
  WebUIPaths paths = WebUIPaths::at(tmp.file("webui"));
  platform::LinuxProcessRunner runner;
  {
    // The inner scope puts the variable back before the next try, so the modes do not mix.
    testing::ScopedEnv mode("CV_FAKE_UV_MODE", "fail");
    auto st = installWebUI(Context(), runner, paths, nullptr, server.release());
    ASSERT_FALSE(st);
    const std::string msg = st.error().message();
    EXPECT_TRUE(startsWith(msg, "uv tool install open-webui: exit status 2: ")) << msg;
    // The final newline is still there because the tail is cut from the output without trimming.
    EXPECT_TRUE(endsWith(msg, "error: no matching distribution\n")) << msg;
    // The text after the prefix is exactly 400 bytes, the tail limit in install.cpp, so this uv
    // must print at least that much.
    EXPECT_EQ(msg.size(), std::string("uv tool install open-webui: exit status 2: ").size() + 400);
    EXPECT_FALSE(webUIInstalled(paths));
    // installWebUI removes the launcher itself after a failed run; a missing marker alone would
    // not satisfy this check.
    EXPECT_FALSE(fs::exists(paths.launcher));
  }
  {
    // Here uv reports success but makes no launcher, so the error comes from the check after the
    // run and not from its exit status.
    testing::ScopedEnv mode("CV_FAKE_UV_MODE", "nolauncher");
    auto st = installWebUI(Context(), runner, paths, nullptr, server.release());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "open-webui not found after install at " + paths.launcher);
  }
  // uv stays; the next try installs the front end without downloading uv again.
  ASSERT_TRUE(installWebUI(Context(), runner, paths, nullptr, server.release()));
  EXPECT_TRUE(webUIInstalled(paths));
  // Still one download after three installs: the first try placed uv before its tool install
  // failed, and the later ones found it.
  EXPECT_EQ(server.http().count("GET", "/dl/uv.tar.gz"), 1u);
}

TEST(FetchUvRelease, AsksForThisPlatformAndNamesEachRefusal) {
  testing::FakeHttpServer control;
  UvReleaseServer server;
  // The good record comes first; the table below replaces this reply case by case.
  control.on("GET", "/api/webui-runtime", testing::Reply(200).body(server.recordJson()));
  auto rel = fetchUvRelease(Context(), control.url(), "devtok", {"linux", "amd64"});
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->sha256, server.release().sha256);
  EXPECT_EQ(rel->binPath, "uv-x86_64-linux/uv");
  EXPECT_EQ(rel->webuiVersion, "0.6.5");
  auto req = control.requests("GET", "/api/webui-runtime");
  ASSERT_EQ(req.size(), 1u);
  // The platform pair passed in must reach the query, since the server picks the uv build by it.
  EXPECT_EQ(req[0].rawQuery, "os=linux&arch=amd64");
  EXPECT_EQ(req[0].headers.get("Authorization"), "Bearer devtok");

  struct Case {
    testing::Reply reply;
    // A 404 has a text of its own, naming the platform, while 503 reports just the status. A
    // missing digest and a URL that is a number both count as incomplete, and "[1]" is valid JSON
    // but not an object.
    std::string error;
  } cases[] = {
      {testing::Reply(404), "no uv build published for linux/amd64"},
      {testing::Reply(200).body(R"({"version":"1","url":"http://x/uv.tgz"})"), "incomplete uv release (missing url/sha256)"},
      {testing::Reply(200).body(R"({"url":7,"sha256":"ab"})"), "incomplete uv release (missing url/sha256)"},
      {testing::Reply(200).body("[1]"), "webui-runtime: not an object"},
      {testing::Reply(503), "webui-runtime HTTP 503"},
  };
  for (const auto& c : cases) {
    control.on("GET", "/api/webui-runtime", c.reply);
    auto got = fetchUvRelease(Context(), control.url(), "t", {"linux", "amd64"});
    // The error text names the case, as the table has no separate name; the assertion also guards
    // the error() call that follows.
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace cv::webui
