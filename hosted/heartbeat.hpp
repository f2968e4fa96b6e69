#pragma once
// The heartbeat of every hosted server: its status report at once, then on every tick.
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/task.hpp"

namespace cv::hosted {

using ReportFn = std::function<Status(const Context&)>;

// Reports once at once, then every `period` until ctx ends; a failed report is logged as
// "<tag> heartbeat: <err>" and waits for the next tick. No-op when report is empty.
void heartbeatLoop(const Context& ctx, Duration period, const std::string& tag, const ReportFn& report,
                   Clock& clock = systemClock());

// heartbeatLoop on a task of its own under ctx; an empty task when report is empty.
Task startHeartbeat(const Context& ctx, Duration period, std::string tag, ReportFn report,
                    Clock& clock = systemClock());

}  // namespace cv::hosted
