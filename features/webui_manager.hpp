#pragma once
// The "my_webui" block: installs the web chat front end when asked, runs it while the block
// enables it, reports its state every 15 s and claims its first admin account for the user.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "features/admin_claim.hpp"
#include "features/run_slot.hpp"
#include "features/side_tasks.hpp"
#include "platform/process.hpp"
#include "service/mesh/mesh_consumers.hpp"
#include "webui/frontend.hpp"
#include "webui/install.hpp"
#include "webui/paths.hpp"
#include "webui/status_report.hpp"

namespace cv::features {

struct WebUIManagerDeps {
  std::shared_ptr<platform::ProcessRunner> runner;  // required: uv and the front end run through it
  webui::WebUIPaths paths;                          // WebUIPaths::of(platform::Paths::system())
  Clock* clock = nullptr;                           // null: the system clock
  ai::RuntimePlatform platform{};                   // what the uv release is asked for
  webui::FrontEndOptions frontEnd{};                // where the front end is asked
  webui::WebUIInstallOptions install{};
  int defaultPort = 8080;
  Duration statusPeriod = std::chrono::seconds(15);
  Duration statusRoundLimit = std::chrono::seconds(6);
};

class WebUIManager final : public mesh::FeatureConsumer<mesh::MeshMyWebUI> {
 public:
  explicit WebUIManager(WebUIManagerDeps deps);
  ~WebUIManager() override;
  WebUIManager(const WebUIManager&) = delete;
  WebUIManager& operator=(const WebUIManager&) = delete;

  Status apply(const Context& ctx, const std::optional<mesh::MeshMyWebUI>& block,
               const mesh::FeatureContext& feature) override;
  // Starts a running front end again from its last block (its model cache then forgets a
  // removed model).
  void restartForModelReset();

  bool running();

 private:
  struct Target {  // where reports go
    std::string baseUrl, deviceId, token;
  };
  void applyLocked(const std::optional<mesh::MeshMyWebUI>& block, const mesh::FeatureContext& feature);
  void startRun(const mesh::MeshMyWebUI& block, const mesh::FeatureContext& feature, int port);
  void installAndServe(const Context& ctx, mesh::MeshMyWebUI block, mesh::FeatureContext feature);
  void statusLoop(const Context& ctx, int port, const Target& target);
  void statusRound(const Context& ctx, int port, const Target& target);
  // The claim step of a round: the onboarding value to report, or the claim's failure.
  Result<bool> claimAdmin(const Context& ctx, int port, bool onboarding);
  void reportLater(const Target& target, webui::WebUIStatus status);
  void report(const Context& ctx, const Target& target, const webui::WebUIStatus& status);
  Clock& clock() const { return deps_.clock ? *deps_.clock : systemClock(); }

  WebUIManagerDeps deps_;
  Context life_;  // ends with the manager: installs and reports stop with it

  std::mutex mu_;  // apply, the run slot and the fields of the running front end
  int port_ = 0;
  std::string ollamaUrl_;
  std::optional<mesh::MeshMyWebUI> lastMy_;  // without its admin claim
  mesh::FeatureContext last_;
  std::atomic<bool> installing_{false};

  // The pending claim has a lock of its own: the status round reads and clears it while an
  // apply may hold mu_ waiting for that very round's run to end.
  std::mutex adminMu_;
  std::optional<AdminClaim> admin_;
  // The address of the claim that succeeded: the same claim sent again is not used again.
  std::string claimedEmail_;

  SideTasks tasks_;
  RunSlot slot_;  // last: its runs are joined before anything they touch goes
};

}  // namespace cv::features
