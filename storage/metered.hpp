#pragma once
// Whether the machine is on a metered connection: Windows tells it in the "Cost" line of
// `netsh wlan show interfaces` ("Fixed" or "Variable" cost means metered).
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "platform/process.hpp"

namespace cv::storage {

std::vector<std::string> meteredCheckCommand();
// True when a trimmed, lower-cased line starts with "cost" and names a fixed or variable cost.
bool netshShowsMetered(std::string_view output);
// Runs the check; a command that fails or cannot start counts as not metered.
bool meteredConnection(const Context& ctx, platform::ProcessRunner& runner);

}  // namespace cv::storage
