/*
 * Runs an AIManager against local HTTP fakes and a real process runner, and judges it by two
 * traces: the exact log lines and the status bodies the control fake received. Each test builds
 * the dependencies, then applies a series of blocks to one manager, because what an apply does
 * depends on what the earlier ones left running. Work that can finish after apply returns, such as
 * an install or a model removal, is polled for before exact counts are checked.
 */
#include "features/ai_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai/archive_test_util.hpp"
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "net/crypto.hpp"
#include "platform/fake/fake_hardware.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/captured_log.hpp"
#include "testing/fake_control_server.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/temp_dir.hpp"
#include "testing/eventually.hpp"

namespace cv::features {
namespace {
using namespace std::chrono_literals;

// The d1 in this path has to match the deviceId set by block(), or reported() would search a path
// that no status is sent to.
constexpr const char* kStatusPath = "/api/devices/d1/ai-status";

// Up to 15 s: a run starts and stops a model server process.
template <class Pred>
bool eventually(Pred pred) {
  return cv::testing::eventually(pred, std::chrono::seconds(15));
}

// Each test creates its manager as a local, so it is destroyed before these fakes, the temp folder
// and the counter that its dependencies refer to.
class AIManagerTest : public ::testing::Test {
 protected:
  AIManagerTest() {
    control.replyJson("PATCH", kStatusPath, 200, Json::object());
    control.replyJson("GET", "/auth/verify-token", 200, Json{{"user_id", "u1"}});
    control.replyJson("GET", "/api/devices/d1/ai-desired", 404, Json::object());
  }

  AIManagerDeps deps() {
    AIManagerDeps d;
    d.runner = std::make_shared<platform::LinuxProcessRunner>();
    d.managedDir = tmp.file("ollama");
    // The lookup is replaced so that an Ollama installed on the test machine cannot change the
    // outcome.
    d.findOllama = [] { return std::string(); };
    // Only the fake's port is probed, which keeps real model servers on this machine out of
    // detected_endpoints.
    d.endpointProbe.ports = {openaiLike.port()};
    d.nodePort = 0;
    d.nodeListenHost = "127.0.0.1";
    d.nodeStateDir = tmp.file("state");
    d.hardware = std::make_shared<platform::FakeHardware>();
    // The counter is atomic because this callback may run on another thread than the test that
    // reads it.
    d.lastModelRemoved = [this] { lastModelRemoved++; };
    return d;
  }
  mesh::FeatureContext feature(std::string token = "tok") { return {"100.64.0.2", control.url(), std::move(token)}; }
  mesh::MeshMyAI block(std::string backend, std::string upstream) {
    mesh::MeshMyAI b;
    b.enabled = true;
    b.backend = std::move(backend);
    b.upstream = std::move(upstream);
    b.deviceId = "d1";
    b.userId = "u1";
    return b;
  }
  bool reported(const std::string& key, const Json& value) {
    return eventually([&] {
      // Searches the whole history and not just the newest body, so a state that was soon replaced
      // by another still counts. The contains check comes first because reading a missing key from
      // a const Json is undefined.
      for (const auto& r : control.received("PATCH", kStatusPath))
        if (r.contains(key) && r[key] == value) return true;
      return false;
    });
  }

  testing::TempDir tmp;
  testing::FakeControlServer control;
  testing::FakeOllama ollama;
  testing::FakeHttpServer openaiLike;
  testing::CapturedLog log;
  std::atomic<int> lastModelRemoved{0};
};

// A ready backend runs the node; a new token restarts nothing, a new upstream restarts;
// removing the last model asks the web UI to restart; an absent block stops.
TEST_F(AIManagerTest, ReadyBackendRunsTheNodeAndFollowsTheBlock) {
  // The only model in the fake, so removing it later is also the removal of the last one.
  ollama.addModel({.name = "m1"});
  AIManager manager(deps());
  auto b = block("ollama", ollama.url());
  ASSERT_TRUE(manager.apply(Context(), b, feature()));
  EXPECT_TRUE(manager.running());
  EXPECT_EQ(log.count("[ai] toggle on — backend=\"ollama\" upstream=\"" + ollama.url() +
                      "\" managed=false mesh_ip=100.64.0.2"),
            1u);

  // Only the token differs from the previous apply. Later calls keep tok2, so a restart seen there
  // must have another cause.
  ASSERT_TRUE(manager.apply(Context(), b, feature("tok2")));
  EXPECT_EQ(log.count("[ai] config changed — restarting"), 0u);

  b.removeModels = {"m1"};
  ASSERT_TRUE(manager.apply(Context(), b, feature("tok2")));
  ASSERT_TRUE(eventually([&] { return lastModelRemoved.load() == 1; }));
  EXPECT_TRUE(ollama.modelNames().empty());

  // The extra slash changes the upstream's text but still reaches the same fake, so the backend
  // stays ready while the restart count goes from 0 to 1. That total of 1 also shows that the
  // model removal above restarted nothing.
  b.upstream = ollama.url() + "/";
  ASSERT_TRUE(manager.apply(Context(), b, feature("tok2")));
  EXPECT_EQ(log.count("[ai] config changed — restarting"), 1u);

  ASSERT_TRUE(manager.apply(Context(), std::nullopt, feature()));
  EXPECT_EQ(log.count("[ai] toggle off — stopping"), 1u);
  EXPECT_FALSE(manager.running());
}

// No backend and no install: "missing" with the local OpenAI-style servers found; a dead
// OpenAI upstream: "unreachable" without them, and a running node stops.
TEST_F(AIManagerTest, UnusableBackendsAreReportedNotStarted) {
  openaiLike.on("GET", "/v1/models", testing::Reply(200).body(R"({"data":[{"id":"x"}]})"));
  AIManager manager(deps());
  // Nothing is expected to listen on port 1, so connecting to this upstream fails.
  ASSERT_TRUE(manager.apply(Context(), block("ollama", "http://127.0.0.1:1"), feature()));
  EXPECT_FALSE(manager.running());
  ASSERT_TRUE(reported("backend_state", "missing"));
  // Taking the newest body relies on the reported() check above: back() on an empty list would be
  // undefined.
  auto missing = control.received("PATCH", kStatusPath).back();
  ASSERT_TRUE(missing["detected_endpoints"].is_array());
  EXPECT_EQ(missing["detected_endpoints"][0]["port"], openaiLike.port());

  ASSERT_TRUE(manager.apply(Context(), block("openai", "http://127.0.0.1:1"), feature()));
  ASSERT_TRUE(reported("backend_state", "unreachable"));
  EXPECT_TRUE(control.received("PATCH", kStatusPath).back()["detected_endpoints"].is_null());
  // No node was running before this apply, so there was nothing to stop and the line must not
  // appear.
  EXPECT_EQ(log.count("[ai] backend unreachable — stopping"), 0u);
}

// With install_backend the runtime is installed once (two registrations in a row start one
// install) and then runs managed with an empty upstream.
TEST_F(AIManagerTest, InstallsTheRuntimeOnceAndRunsItManaged) {
  // The script stands in for the server binary. Its exec replaces the shell with sleep, so a
  // signal to the started process reaches the long-lived program itself.
  const std::string archive = ai::makeArchive("tgz", {{"ollama", "#!/bin/sh\nexec sleep 600\n"}});
  testing::FakeHttpServer downloads;
  downloads.on("GET", "/ollama.tgz", testing::Reply(200).body(archive));
  // The checksum is computed from the very bytes being served, and bin_path names the archive's
  // single entry.
  control.replyJson("GET", "/api/ai-runtime", 200,
                    Json{{"version", "0.5.7"}, {"url", downloads.url() + "/ollama.tgz"}, {"sha256", net::sha256Hex(archive)},
                         {"archive", "tgz"}, {"bin_path", "ollama"}});
  auto d = deps();
  d.managedUpstream = ollama.url();  // the managed Ollama's address, answered by the fake
  AIManager manager(d);
  // This upstream is dead on purpose: the start line expected below has an empty one, which shows
  // that the managed run does not take it from the block.
  auto b = block("", "http://127.0.0.1:1");
  b.installBackend = true;
  ASSERT_TRUE(manager.apply(Context(), b, feature()));
  // Comes right after the first apply, when the install may still be going on; the request count
  // of 1 below proves it was not started twice.
  ASSERT_TRUE(manager.apply(Context(), b, feature()));
  ASSERT_TRUE(eventually([&] { return log.count("managed=true") == 1; }));
  EXPECT_EQ(control.requests("GET", "/api/ai-runtime").size(), 1u);
  EXPECT_EQ(log.count("[ai] installing ollama runtime 0.5.7"), 1u);
  EXPECT_EQ(log.count("[ai] ollama runtime installed — starting"), 1u);
  EXPECT_EQ(log.count("[ai] toggle on — backend=\"\" upstream=\"\" managed=true mesh_ip=100.64.0.2"), 1u);
  EXPECT_TRUE(manager.running());
  // The node already runs here, so this finds an earlier report in the history.
  ASSERT_TRUE(reported("backend_state", "installing"));
  ASSERT_TRUE(manager.apply(Context(), std::nullopt, feature()));
}

}  // namespace
}  // namespace cv::features
