/*
 * Checks the session key file, the exact command line and environment, and a real supervised run
 * against a fake front end. The first two need no process. The last one starts a Python script
 * through the Linux process runner, waits for it on a loopback port, and compares what it recorded
 * about its own launch with what the supervisor was to pass.
 */
#include "webui/supervise.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "platform/file_system.hpp"
#include "base/task.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"
#include "webui/frontend.hpp"
#include "webui/secret.hpp"
#include "webui/webui_test_util.hpp"

namespace cv::webui {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// True for an empty string too, so the test checks the length separately.
bool isLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Walks one path through its states: no file, a kept key, a key that is too short, and a long
// enough key of foreign content. The second call with an unchanged file must return the first key,
// which is what lets sessions survive a restart.
TEST(WebUISecret, KeepsAKeyOfAtLeast32BytesAndReplacesAShorterOne) {
  testing::TempDir tmp;
  const std::string path = tmp.file(".secret");

  std::string fresh = webUISecret(path);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_TRUE(isLowerHex(fresh));
  EXPECT_EQ(readFile(path).value_or(""), fresh);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(webUISecret(path), fresh);

  // 10 bytes are below the minimum of 32, so the file counts as holding no key and is overwritten.
  ASSERT_TRUE(writeFile(path, std::string(10, 'k'), 0600));
  std::string replaced = webUISecret(path);
  EXPECT_EQ(replaced.size(), 64u);
  EXPECT_NE(replaced, fresh);

  // 40 bytes pass although they are not hex: length is the only condition, and the content comes
  // back unchanged.
  const std::string kept(40, 'k');
  ASSERT_TRUE(writeFile(path, kept, 0600));
  EXPECT_EQ(webUISecret(path), kept);

  // A folder that cannot take the file still gives a key for this run.
  std::string unwritable = webUISecret(tmp.file("missing/folder/.secret"));
  EXPECT_EQ(unwritable.size(), 64u);
}

TEST(WebUIServeSpec, ListensOnLoopbackWithTheFixedEnvironment) {
  WebUIPaths paths = WebUIPaths::at("/var/lib/Corvane/webui");
  auto spec = webUIServeSpec(paths, kWebUIListenHost, 8080, "http://10.0.0.5:11434", "k3y");
  EXPECT_EQ(spec.argv, (std::vector<std::string>{"/var/lib/Corvane/webui/toolbin/open-webui", "serve", "--host",
                                                 "127.0.0.1", "--port", "8080"}));
  EXPECT_EQ(spec.env, (std::vector<std::pair<std::string, std::string>>{
                          {"DATA_DIR", "/var/lib/Corvane/webui/data"},
                          {"OLLAMA_BASE_URL", "http://10.0.0.5:11434"},
                          {"WEBUI_AUTH", "True"},
                          {"DEFAULT_USER_ROLE", "pending"},
                          {"WEBUI_SECRET_KEY", "k3y"},
                          {"ANONYMIZED_TELEMETRY", "False"}}));
  EXPECT_TRUE(spec.endGroupWithProgram);
  // Index 1 is the backend entry, so this check depends on the order of the environment list.
  EXPECT_EQ(webUIEnvironment(paths, "", "k")[1], (std::pair<std::string, std::string>{"OLLAMA_BASE_URL", "http://127.0.0.1:11434"}));
}

// The real launcher path: the fake front end starts on loopback with the session key and
// the default backend, answers, and is gone once the run's context ends.
TEST(SuperviseWebUI, RunsTheFrontEndUntilTheContextEnds) {
  testing::TempDir tmp;
  WebUIPaths paths = WebUIPaths::at(tmp.file("webui"));
  ASSERT_TRUE(ensureDir(paths.toolbin, 0755));
  fs::copy_file(webuiTestdata("fake_open_webui.py"), paths.launcher);
  ASSERT_TRUE(platform::setFileMode(paths.launcher, 0755));
  platform::LinuxProcessRunner runner;
  testing::CapturedLog log;
  const int port = freeLoopbackPort();

  Context run;
  // The lambda captures by reference, so the runner, paths and port are declared before the task
  // and outlive it, even when an assertion leaves the test early.
  Task supervisor = Task::start(run, [&](const Context& ctx) { superviseWebUI(ctx, runner, paths, port, ""); });
  bool ready = false;
  // Up to 200 tries with 50 ms pauses give the script about 10 seconds to start listening.
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = webUIReady(Context(), port);
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ready);
  // The record of the launch is read from the data folder. Without the file, "{}" still parses and
  // the comparisons below fail instead.
  auto launch = parseJson(readFile(platform::joinPath(paths.data, "launch.json")).value_or("{}"));
  ASSERT_TRUE(launch);
  EXPECT_EQ((*launch)["argv"], Json({"serve", "--host", "127.0.0.1", "--port", std::to_string(port)}));
  EXPECT_EQ((*launch)["env"]["OLLAMA_BASE_URL"], "http://127.0.0.1:11434");
  EXPECT_EQ((*launch)["env"]["WEBUI_SECRET_KEY"], readFile(paths.secret).value_or("?"));
  EXPECT_EQ((*launch)["env"]["DATA_DIR"], paths.data);
  // A count of one also shows that the front end was not relaunched meanwhile.
  EXPECT_EQ(log.count("[webui] launching open-webui serve on 127.0.0.1:" + std::to_string(port) +
                      " (ollama=http://127.0.0.1:11434)"),
            1u);

  // The port is probed right after this call without polling, so stop() has to return only once
  // the front end is gone.
  supervisor.stop();
  EXPECT_FALSE(webUIReady(Context(), port));
  // Ending the run on purpose must not be logged as a failed exit.
  EXPECT_EQ(log.count("[webui] exited"), 0u);
}

}  // namespace
}  // namespace cv::webui
