#pragma once
// One feature block, one hosted server: after every registration the manager compares the
// block with what runs and starts, restarts or stops the server's run. The block's own
// rules (which fields count, what the server is) come from a planner; the manager keeps
// the lifecycle, the log lines and the bookkeeping of runs that end by themselves.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "features/run_slot.hpp"
#include "service/mesh/mesh_consumers.hpp"

namespace cv::features {

// What an enabled block asks to run.
struct RunPlan {
  // The compared fields, in a fixed order: a running server whose plan had the same ones
  // is left alone.
  std::vector<std::string> compared;
  std::function<Status(const Context&)> run;
  std::string startLine;  // logged once the run is started
  // Told about a run that ended with an error, after its log line (the gateways' status
  // report of the failure); may be empty.
  std::function<void(const Error&)> reportFailure;
};

struct FeatureLines {
  std::string tag;          // "gateway": the run's failure line is "[gateway] run: <err>"
  std::string restartLine;  // logged before the old run is cancelled
  std::string stopLine;
  bool logRunFailure = true;
};

class FeatureManagerCore {
 public:
  FeatureManagerCore(FeatureLines lines, Duration previousRunWait);
  // `plan` absent: the block is off.
  void apply(std::optional<RunPlan> plan);
  bool running() const;

 private:
  void runEnded(std::uint64_t generation, const Status& outcome, const std::function<void(const Error&)>& report);

  mutable std::mutex mu_;  // guards everything below, the slot included
  FeatureLines lines_;
  std::vector<std::string> compared_;
  RunSlot slot_;  // last: its runs are joined before the rest goes
};

template <class Block>
class FeatureManager final : public mesh::FeatureConsumer<Block> {
 public:
  // Gives the plan of a block, or none when the block (absent, disabled, incomplete) is off.
  using Planner = std::function<std::optional<RunPlan>(const std::optional<Block>&, const mesh::FeatureContext&)>;

  FeatureManager(FeatureLines lines, Planner planner, Duration previousRunWait = kPreviousRunWait)
      : planner_(std::move(planner)), core_(std::move(lines), previousRunWait) {}

  Status apply(const Context&, const std::optional<Block>& block, const mesh::FeatureContext& feature) override {
    core_.apply(planner_(block, feature));
    return {};
  }
  bool running() const { return core_.running(); }

 private:
  Planner planner_;
  FeatureManagerCore core_;
};

}  // namespace cv::features
