#include "platform/linux/nft_run.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace cv::platform {

Status runNft(ProcessRunner& runner, const std::string& nft, const Context& ctx, std::vector<std::string> args,
              std::optional<std::string> input) {
  args.insert(args.begin(), nft);
  auto r = runner.run(ctx, ProcessSpec{.argv = args, .stdinText = std::move(input)});
  if (!r) return fail(r.error());
  if (!r->success())
    return fail(fmt::format("{}: {}: {}", describeArgv(args), r->status().error().message(), trimSpace(r->output)));
  return ok();
}

}  // namespace cv::platform
