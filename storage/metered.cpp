/*
 * Runs netsh and scans its output for a metered cost line.
 */
#include "storage/metered.hpp"

#include "base/text.hpp"

namespace cv::storage {

std::vector<std::string> meteredCheckCommand() { return {"netsh", "wlan", "show", "interfaces"}; }

bool netshShowsMetered(std::string_view output) {
  for (const auto& raw : split(output, '\n')) {
    std::string line = toLower(trimSpace(raw));
    if (!startsWith(line, "cost")) continue;
    // "Unrestricted" contains neither word, so such a line lets the scan go on to the next
    // interface.
    if (line.find("fixed") != std::string::npos || line.find("variable") != std::string::npos) return true;
  }
  return false;
}

bool meteredConnection(const Context& ctx, platform::ProcessRunner& runner) {
  platform::ProcessSpec spec;
  spec.argv = meteredCheckCommand();
  spec.hideWindow = true;
  auto result = runner.run(ctx.withTimeout(std::chrono::seconds(10)), spec);
  // A non-zero exit counts like a failed start: the output is not looked at.
  if (!result || !result->success()) return false;
  return netshShowsMetered(result->output);
}

}  // namespace cv::storage
