#pragma once
// The "my_ai" block: finds or installs a model backend, supervises the managed Ollama, runs
// the AI node server, keeps the models in line with the control server's lists and reports
// the backend's state.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/backend.hpp"
#include "ai/endpoints.hpp"
#include "ai/records.hpp"
#include "ai/runtime_install.hpp"
#include "ai/server.hpp"
#include "base/clock.hpp"
#include "features/run_slot.hpp"
#include "features/side_tasks.hpp"
#include "platform/hardware.hpp"
#include "platform/process.hpp"
#include "service/mesh/mesh_consumers.hpp"

namespace cv::features {

struct AIManagerDeps {
  std::shared_ptr<platform::ProcessRunner> runner;  // required: the managed Ollama and the node's hardware queries
  Clock* clock = nullptr;                           // null: the system clock
  std::string managedDir;                           // empty: ai::managedOllamaDir()
  ai::BinaryLookup findOllama = ai::ollamaBinaryPath;  // for "stopped" against "missing"
  // Where the managed Ollama answers; empty: the local default (the node's own default too).
  std::string managedUpstream;
  ai::EndpointProbeOptions endpointProbe{};
  ai::RuntimePlatform platform{};
  ai::InstallOptions install{};
  // The node server's fixed values (port, listen address, state folder, hardware).
  int nodePort = ai::kAINodePort;
  std::string nodeListenHost = "0.0.0.0";
  std::string nodeStateDir;                         // empty: the node's default
  std::shared_ptr<platform::Hardware> hardware;     // null: this machine's, through `runner`
  Duration detectLimit = std::chrono::seconds(3);
  Duration backendWait = std::chrono::seconds(90);
  Duration modelWatchPeriod = std::chrono::seconds(10);
  // Called when a reconcile removed the last model: the web UI manager's restartForModelReset.
  std::function<void()> lastModelRemoved;
};

class AIManager final : public mesh::FeatureConsumer<mesh::MeshMyAI> {
 public:
  explicit AIManager(AIManagerDeps deps);
  ~AIManager() override;
  AIManager(const AIManager&) = delete;
  AIManager& operator=(const AIManager&) = delete;

  Status apply(const Context& ctx, const std::optional<mesh::MeshMyAI>& block,
               const mesh::FeatureContext& feature) override;
  bool running();

 private:
  // What decides whether the running node is the one the block asks for.
  struct Candidate {
    std::string userId, deviceId, backend, upstream, meshIp;
    bool managed = false;
    bool operator==(const Candidate&) const = default;
  };
  struct Target {  // where reports go
    std::string baseUrl, deviceId, token;
  };
  void applyLocked(const Context& ctx, const mesh::MeshMyAI& block, const mesh::FeatureContext& feature);
  void startRun(const Candidate& candidate, const mesh::FeatureContext& feature);
  void runNode(const Context& ctx, const ai::Config& cfg, bool managed, const Target& target);
  void modelWatch(const Context& ctx, const Target& target, const std::string& backend, const std::string& upstream);
  void reconcile(const Target& target, const std::string& backend, const std::string& upstream,
                 std::vector<std::string> desired, std::vector<std::string> remove);
  void installAndServe(const Context& ctx, mesh::MeshMyAI block, mesh::FeatureContext feature);
  void report(const Context& ctx, const Target& target, const ai::StatusUpdate& update);
  void reportLater(const Target& target, std::function<ai::StatusUpdate(const Context&)> update);
  ai::Config nodeConfig(const Candidate& candidate, const mesh::FeatureContext& feature) const;
  std::string managedPath() const;
  std::string managedModels() const;
  Clock& clock() const { return deps_.clock ? *deps_.clock : systemClock(); }

  AIManagerDeps deps_;
  Context life_;  // ends with the manager: installs, reconciles and reports stop with it

  std::mutex mu_;  // apply, the run slot and the running node's candidate
  std::optional<Candidate> cfg_;
  std::atomic<bool> reconciling_{false};
  std::atomic<bool> installing_{false};

  SideTasks tasks_;
  RunSlot slot_;  // last: its runs are joined before anything they touch goes
};

}  // namespace cv::features
