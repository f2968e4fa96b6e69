#pragma once
// Runs nft through the process seam; a refusal carries the command and nft's own words.
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/process.hpp"

namespace cv::platform {

// `nft` followed by `args`, with `input` on its standard input when given ("-f -" scripts).
Status runNft(ProcessRunner& runner, const std::string& nft, const Context& ctx, std::vector<std::string> args,
              std::optional<std::string> input = std::nullopt);

}  // namespace cv::platform
