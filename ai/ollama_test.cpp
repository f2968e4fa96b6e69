// The backend clients, model sync, backend detection and endpoint probes against the
// fake Ollama and OpenAI-compatible servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "ai/backend.hpp"
#include "ai/endpoints.hpp"
#include "ai/ollama.hpp"
#include "ai/reconcile.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "testing/fake_control_server.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/fake_openai.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace cv::ai {
namespace {
using namespace std::chrono_literals;
using testing::FakeModel;
using testing::FakeOllama;
using testing::FakeOpenAI;

// A port on which nothing listens: bound once, then released.
int deadPort() {
  // The port is read before the server stops, and the stop must come before the return, or
  // connections would still be accepted.
  testing::FakeHttpServer s;
  int p = s.port();
  s.stop();
  return p;
}

struct Call {
  std::string model;
  int64_t completed, total;
  bool operator==(const Call&) const = default;
};

// One run covers every kind of entry: a wanted model that is there, an empty name, a pull that
// reports an error, one cut off midway and one that works, then a removal that applies and one
// that does not.
TEST(ReconcileModels, PullsMissingDeletesPresentAndFailsModelsOneByOne) {
  FakeOllama ollama;
  ollama.addModel({"present:latest"});
  ollama.addModel({"old:1b"});
  ollama.failPull("broken:7b", "pull model manifest: file does not exist");
  ollama.cutPull("cut:3b");

  std::vector<Call> calls;
  std::mutex mu;
  int count = reconcileModels(
      Context(), ollama.url(), {"present:latest", "", "broken:7b", "cut:3b", "new:1b"},
      [&](const std::string& m, int64_t c, int64_t t) {
        // The lock keeps the list whole even if progress is reported from another thread.
        std::lock_guard lock(mu);
        calls.push_back({m, c, t});
      },
      {"old:1b", "absent:1b"});

  // The present model is not pulled; the broken and the cut-off pulls do not stop the rest.
  EXPECT_EQ(ollama.http().count("POST", "/api/pull"), 3u);
  // The failed pulls leave no model behind, and new:1b arrives although it comes after both of
  // them.
  EXPECT_EQ(ollama.modelNames(), (std::vector<std::string>{"present:latest", "new:1b"}));
  EXPECT_EQ(ollama.http().count("DELETE", "/api/delete"), 1u) << "an absent model is not deleted";
  // Two models remain: present:latest and new:1b. The removed old:1b is not counted.
  EXPECT_EQ(count, 2);
  // The failing pulls may report progress too, so only the calls for new:1b are compared in full.
  std::vector<Call> newCalls;
  for (const auto& c : calls)
    if (c.model == "new:1b") newCalls.push_back(c);
  // Three calls carry the stream's own figures out of 1000; the closing (1, 1) marks the finished
  // pull.
  EXPECT_EQ(newCalls, (std::vector<Call>{{"new:1b", 0, 1000}, {"new:1b", 400, 1000}, {"new:1b", 1000, 1000},
                                         {"new:1b", 1, 1}}));
  // A pull that failed must not send that closing mark.
  for (const auto& c : calls) EXPECT_FALSE(c.model != "new:1b" && c.completed == 1 && c.total == 1) << c.model;
}

// -1 stands for "no count to report", which keeps it apart from 0, a real count of no models left.
TEST(ReconcileModels, CountsAfterRemovalsOnly) {
  FakeOllama ollama;
  ollama.addModel({"last:1b"});
  EXPECT_EQ(reconcileModels(Context(), ollama.url(), {}, nullptr, {}), -1) << "nothing to do";
  EXPECT_EQ(reconcileModels(Context(), ollama.url(), {"last:1b"}, nullptr, {}), -1) << "no removal";
  EXPECT_EQ(reconcileModels(Context(), ollama.url(), {}, nullptr, {"last:1b"}), 0) << "the last model is gone";
  // When the installed models cannot be listed, nothing is pulled on a guess. The request count
  // below spans the whole test, so it also shows that last:1b was not pulled while present.
  ollama.failTags(500);
  EXPECT_EQ(reconcileModels(Context(), ollama.url(), {"x"}, nullptr, {}), -1);
  EXPECT_EQ(ollama.http().count("POST", "/api/pull"), 0u);
}

TEST(OllamaClient, ErrorsNameTheCallAndTheModel) {
  FakeOllama ollama;
  ollama.addModel({"m:1b", 42, "qwen2", "494M", "Q8_0"});
  OllamaClient client(ollama.url());
  ASSERT_TRUE(client.ping(Context()));
  auto models = client.models(Context());
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<ModelInfo>{{"m:1b", 42, "qwen2", "494M", "Q8_0"}}));

  ollama.failPull("bad", "boom");
  // Passes no progress callback, which pull must accept. The expected text is the one built from
  // an error inside the stream; a bad status would read "ollama /api/pull bad HTTP ..." instead.
  auto pulled = client.pull(Context(), "bad", nullptr);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message(), "pull bad: boom");
  // Removing an unknown model is an error at this level; reconcileModels avoids it by not asking
  // for absent models.
  auto removed = client.remove(Context(), "nope");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "ollama /api/delete nope HTTP 404");
  ollama.failTags(503);
  EXPECT_EQ(client.models(Context()).error().message(), "ollama /api/tags HTTP 503");
}

TEST(OllamaClient, StalledPullGivesUpAfterItsIdleLimit) {
  testing::FakeHttpServer stalling;
  // One complete event and then silence, so the pull is past the status check and only the idle
  // limit can end it. The 10s timeout belongs to the other client and plays no part.
  stalling.on("POST", "/api/pull", testing::Reply(200).chunk("{\"status\":\"pulling\"}\n").stall());
  OllamaClient client(stalling.url(), {.timeout = 10s, .pullIdleTimeout = 300ms});
  auto st = client.pull(Context(), "big:70b", nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("pull big:70b"), std::string::npos) << st.error().message();
}

// The steps build on each other: files are added as the test goes on, so "missing" has to be
// checked before the first one exists.
TEST(DetectBackend, StatesTable) {
  testing::TempDir tmp;
  // Pointing these variables into the temporary directory keeps an Ollama installed on the test
  // machine from being found.
  testing::ScopedEnv programData("ProgramData", tmp.file("pd"));
  testing::ScopedEnv local("LOCALAPPDATA", tmp.file("local"));
  testing::ScopedEnv path("PATH", tmp.file("bin"));
  FakeOllama ollama;
  FakeOpenAI openai;
  std::string dead = "http://127.0.0.1:" + std::to_string(deadPort());

  EXPECT_EQ(detectBackend(Context(), "", ollama.url()), "ready");
  EXPECT_EQ(detectBackend(Context(), "openai", openai.url()), "ready");
  // The server does not answer and no binary exists yet.
  EXPECT_EQ(detectBackend(Context(), "ollama", dead), "missing");
  // Installed per user under LOCALAPPDATA only: "stopped".
  ASSERT_TRUE(ensureDir(tmp.file("local/Programs/Ollama")));
  ASSERT_TRUE(writeFile(tmp.file("local/Programs/Ollama/ollama"), "", 0755));
  EXPECT_EQ(ollamaBinaryPath(), tmp.file("local/Programs/Ollama/ollama"));
  // Same dead address as before; the binary alone turns "missing" into "stopped".
  EXPECT_EQ(detectBackend(Context(), "", dead), "stopped");
  // An OpenAI-compatible backend that refuses is "unreachable", and no binary is looked for.
  bool looked = false;
  // The last argument replaces the binary lookup, and the flag shows whether it was called.
  EXPECT_EQ(detectBackend(Context(), "openai", dead, [&] { looked = true; return std::string("x"); }), "unreachable");
  EXPECT_FALSE(looked);
  // The managed binary comes first.
  ASSERT_TRUE(ensureDir(tmp.file("pd/Corvane/ollama")));
  ASSERT_TRUE(writeFile(tmp.file("pd/Corvane/ollama/ollama"), "", 0755));
  // Both binaries exist now, so this result shows the order of the search and not just that a file
  // was found.
  EXPECT_EQ(ollamaBinaryPath(), tmp.file("pd/Corvane/ollama/ollama"));
}

TEST(WaitBackendReady, ReturnsOnceReadyOrWhenTheLimitPasses) {
  FakeOllama ollama;
  EXPECT_TRUE(waitBackendReady(Context(), "ollama", ollama.url(), 5s));
  std::string dead = "http://127.0.0.1:" + std::to_string(deadPort());
  // Short limits keep the failing case quick: the wait as a whole ends after about 50ms, not after
  // many pauses.
  EXPECT_FALSE(waitBackendReady(Context(), "openai", dead, 50ms, {.probeLimit = 200ms, .pause = 10ms}));
}

// Each fake server answers the probe path of the product it is given; the one with an empty
// product answers none of them.
TEST(DetectEndpoints, ProbesPortsInOrderAndNamesProducts) {
  FakeOpenAI lmStudio({"a"}, "LM Studio");
  FakeOpenAI llamaCpp({"b"}, "llama.cpp");
  FakeOpenAI plain({"c"}, "");
  FakeOpenAI html({"d"}, "LocalAI");
  // This server has a product name but sends a web page as its model list, so it must not be
  // reported.
  html.answerModelsWithHtml();
  int dead = deadPort();

  EXPECT_TRUE(detectEndpoints(Context(), {.ports = {dead}}).empty()) << "no server: empty list";
  // The order is mixed on purpose: results follow the list given, not the port numbers. Of five
  // ports, the dead one and the HTML one drop out and three remain.
  auto found = detectEndpoints(Context(), {.ports = {llamaCpp.port(), dead, html.port(), lmStudio.port(), plain.port()}});
  auto url = [](int p) { return "http://127.0.0.1:" + std::to_string(p); };
  EXPECT_EQ(found, (std::vector<DetectedEndpoint>{{url(llamaCpp.port()), llamaCpp.port(), "llama.cpp"},
                                                 {url(lmStudio.port()), lmStudio.port(), "LM Studio"},
                                                 {url(plain.port()), plain.port(), "OpenAI-compatible server"}}));
}

// Only the paths of dev1 are set up, so the same calls for another device get the 404 used at the
// end.
TEST(ControlServerCalls, DesiredModelsAndPullProgress) {
  testing::FakeHttpServer control;
  control.on("GET", "/api/devices/dev1/ai-desired",
             testing::Reply(200).body(R"({"desired_models":["a:1b"],"remove_models":["b:2b"]})"));
  control.on("PATCH", "/api/devices/dev1/ai-model-progress", testing::Reply(200));
  auto want = fetchDesiredModels(Context(), control.url(), "dev1", "tok");
  ASSERT_TRUE(want);
  EXPECT_EQ(want->desired, (std::vector<std::string>{"a:1b"}));
  EXPECT_EQ(want->remove, (std::vector<std::string>{"b:2b"}));
  ASSERT_TRUE(reportModelPull(Context(), control.url(), "dev1", "tok", 40, "a:1b"));
  auto sent = control.requests("PATCH", "/api/devices/dev1/ai-model-progress");
  // One report is one request, with the percentage and model in the body and the token in the
  // header.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"model":"a:1b","percent":40})");
  EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/json");

  // The message carries the name of the call and the status, so a log line shows which request
  // failed.
  EXPECT_EQ(fetchDesiredModels(Context(), control.url(), "other", "tok").error().message(), "ai-desired HTTP 404");
  EXPECT_EQ(reportModelPull(Context(), control.url(), "other", "tok", 1, "a").error().message(),
            "ai-model-progress HTTP 404");
}

}  // namespace
}  // namespace cv::ai
