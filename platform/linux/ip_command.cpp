/*
 * Runs the `ip` tool through the shared tool runner, with a variant for adding routes that treats
 * an existing route as a result instead of an error.
 */
#include "platform/linux/ip_command.hpp"

#include "platform/linux/tool_run.hpp"

namespace cv::platform {

Result<std::string> runIp(ProcessRunner& runner, const std::string& ipProgram, const Context& ctx,
                          std::vector<std::string> args) {
  args.insert(args.begin(), ipProgram);
  return runTool(runner, ctx, args);
}

Result<RouteAdd> runIpRouteAdd(ProcessRunner& runner, const std::string& ipProgram, const Context& ctx,
                               std::vector<std::string> args) {
  auto r = runIp(runner, ipProgram, ctx, std::move(args));
  if (r) return RouteAdd::Added;
  // Recognised by the text `ip` prints, so callers can tell it from a real failure.
  if (r.error().message().find("File exists") != std::string::npos) return RouteAdd::AlreadyExists;
  return fail(r.error());
}

}  // namespace cv::platform
