#pragma once
// Whether the machine is on a metered connection: Windows tells it in the "Cost" line of
// `netsh wlan show interfaces` ("Fixed" or "Variable" cost means metered).
#include <string>
#include <string_view>
#include <vector>

namespace cv::storage {

std::vector<std::string> meteredCheckCommand();
// True when a trimmed, lower-cased line starts with "cost" and names a fixed or variable cost.
bool netshShowsMetered(std::string_view output);

}  // namespace cv::storage
