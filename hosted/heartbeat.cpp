#include "hosted/heartbeat.hpp"

#include "base/log.hpp"

namespace cv::hosted {

void heartbeatLoop(const Context& ctx, Duration period, const std::string& tag, const ReportFn& report,
                   Clock& clock) {
  if (!report) return;
  // Ticks fall on start + k * period however long a report takes; ticks missed while a
  // report ran are skipped, not made up.
  TimePoint next = clock.now();
  const auto step = std::chrono::duration_cast<TimePoint::duration>(period);
  for (;;) {
    if (auto st = report(ctx); !st && !ctx.done()) CV_LOG("{} heartbeat: {}", tag, st.error());
    if (step <= TimePoint::duration::zero()) return;
    next += step;
    TimePoint now = clock.now();
    while (next <= now) next += step;
    if (!sleepFor(ctx, std::chrono::duration_cast<Duration>(next - now), clock)) return;
  }
}

Task startHeartbeat(const Context& ctx, Duration period, std::string tag, ReportFn report, Clock& clock) {
  if (!report) return {};
  return Task::start(
      ctx,
      [period, tag, report = std::move(report), &clock](const Context& c) { heartbeatLoop(c, period, tag, report, clock); },
      tag + " heartbeat");
}

}  // namespace cv::hosted
