/*
 * Puts the program name in front of the arguments and hands them to runTool, keeping just success
 * or its error.
 */
#include "platform/linux/nft_run.hpp"

#include "platform/linux/tool_run.hpp"

namespace cv::platform {

Status runNft(ProcessRunner& runner, const std::string& nft, const Context& ctx, std::vector<std::string> args,
              std::optional<std::string> input) {
  args.insert(args.begin(), nft);
  auto r = runTool(runner, ctx, args, std::move(input));
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace cv::platform
