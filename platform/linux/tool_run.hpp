#pragma once
// Runs a system tool (ip, nft) through the process seam and gives its output; a refusal
// carries the command, the exit status and the tool's own words.
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/process.hpp"

namespace cv::platform {

// `argv` with `input` on its standard input when given; the combined output on success.
Result<std::string> runTool(ProcessRunner& runner, const Context& ctx, const std::vector<std::string>& argv,
                            std::optional<std::string> input = std::nullopt);

}  // namespace cv::platform
