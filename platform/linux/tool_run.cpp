/*
 * Folds two kinds of failure into one result: an error from run() is passed on unchanged, while an
 * unsuccessful status becomes a message ending in the trimmed output.
 */
#include "platform/linux/tool_run.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace cv::platform {

Result<std::string> runTool(ProcessRunner& runner, const Context& ctx, const std::vector<std::string>& argv,
                            std::optional<std::string> input) {
  auto r = runner.run(ctx, ProcessSpec{.argv = argv, .stdinText = std::move(input)});
  if (!r) return fail(r.error());
  if (!r->success())
    return fail(fmt::format("{}: {}: {}", describeArgv(argv), r->status().error().message(), trimSpace(r->output)));
  return std::move(r->output);
}

}  // namespace cv::platform
