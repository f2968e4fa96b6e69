#include "platform/linux/ip_command.hpp"

#include "base/text.hpp"

namespace cv::platform {

Result<std::string> runIp(ProcessRunner& runner, const std::string& ipProgram, const Context& ctx,
                          std::vector<std::string> args) {
  args.insert(args.begin(), ipProgram);
  auto r = runner.run(ctx, ProcessSpec{.argv = args});
  if (!r) return fail(r.error());
  if (auto st = r->status(); !st)
    return fail(describeArgv(args) + ": " + st.error().message() + ": " + std::string(trimSpace(r->output)));
  return r->output;
}

Result<RouteAdd> runIpRouteAdd(ProcessRunner& runner, const std::string& ipProgram, const Context& ctx,
                               std::vector<std::string> args) {
  auto r = runIp(runner, ipProgram, ctx, std::move(args));
  if (r) return RouteAdd::Added;
  if (r.error().message().find("File exists") != std::string::npos) return RouteAdd::AlreadyExists;
  return fail(r.error());
}

}  // namespace cv::platform
