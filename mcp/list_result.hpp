#pragma once
// The JSON of aggregated list results.
#include <string>
#include <vector>

namespace cv::mcp {

// {"<member>": the lists under `member` of each result joined in order}; a result that is
// not an object with a list there contributes nothing.
std::string joinListMembers(const std::vector<std::string>& results, const std::string& member);

}  // namespace cv::mcp
