/*
 * Turns the latest plan, or its absence, into a start, restart or stop of the one run held by the
 * slot. The plan's compared fields are remembered at each start and decide whether the next plan
 * changes anything. A run's Status reaches runEnded through a shared outcome, where a failure is
 * logged and reported before the slot is told.
 */
#include "features/feature_manager.hpp"

#include "base/log.hpp"

namespace cv::features {

FeatureManagerCore::FeatureManagerCore(FeatureLines lines, Duration previousRunWait)
    : lines_(std::move(lines)), slot_(previousRunWait) {}

void FeatureManagerCore::apply(std::optional<RunPlan> plan) {
  std::lock_guard lock(mu_);
  if (!plan) {
    if (slot_.running()) {
      CV_LOG("{}", lines_.stopLine);
      slot_.stop();
    }
    return;
  }
  if (slot_.running()) {
    if (plan->compared == compared_) return;
    CV_LOG("{}", lines_.restartLine);
    slot_.stop();
  }
  compared_ = std::move(plan->compared);
  auto outcome = std::make_shared<Status>();
  slot_.start(
      lines_.tag,
      [outcome, run = std::move(plan->run)](const Context& ctx) { *outcome = run(ctx); },
      [this, outcome, report = std::move(plan->reportFailure)](std::uint64_t generation) {
        runEnded(generation, *outcome, report);
      });
  CV_LOG("{}", plan->startLine);
}

void FeatureManagerCore::runEnded(std::uint64_t generation, const Status& outcome,
                                  const std::function<void(const Error&)>& report) {
  if (!outcome) {
    if (lines_.logRunFailure) CV_LOG("[{}] run: {}", lines_.tag, outcome.error());
    if (report) report(outcome.error());
  }
  // Locked only after the report, which can take seconds, so that apply and running() are not held
  // up by it.
  std::lock_guard lock(mu_);
  slot_.finished(generation);
}

bool FeatureManagerCore::running() const {
  std::lock_guard lock(mu_);
  return slot_.running();
}

}  // namespace cv::features
