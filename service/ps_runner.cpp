/*
 * Runs PowerShell scripts through the process runner in three variants, which differ in whether
 * the window is hidden and whether the caller gets the output or just a status.
 */
#include "service/ps_runner.hpp"

#include "base/text.hpp"
#include "platform/windows/netconfig_commands.hpp"

namespace cv::service {
namespace {

PSOutput runPowershell(platform::ProcessRunner& runner, const Context& ctx, std::string_view script, bool hidden) {
  auto r = runner.run(ctx, platform::ProcessSpec{.argv = platform::windows::powershellArgs(script), .hideWindow = hidden});
  // When the run itself gives no result there is no output to return, only the error.
  if (!r) return {{}, fail(r.error())};
  return {r->output, r->status()};
}

// Adds the script's trimmed output to the message, as the status alone seldom says what went
// wrong, and keeps the original error as cause.
Status wrapped(const PSOutput& out) {
  if (out.status) return ok();
  return fail(Error::withCause(
      "powershell: " + out.status.error().message() + " \u2014 " + std::string(trimSpace(out.output)),
      out.status.error()));
}

}  // namespace

Status runPS(platform::ProcessRunner& runner, const Context& ctx, std::string_view script) {
  return wrapped(runPowershell(runner, ctx, script, false));
}

PSOutput runPSHidden(platform::ProcessRunner& runner, const Context& ctx, std::string_view script) {
  return runPowershell(runner, ctx, script, true);
}

Status runPSACL(platform::ProcessRunner& runner, const Context& ctx, std::string_view script) {
  return wrapped(runPowershell(runner, ctx, script, true));
}

}  // namespace cv::service
