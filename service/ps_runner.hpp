#pragma once
// The three ways the service runs a PowerShell script (firewall, NAT, route and ACL cmdlets).
// Each runs `powershell -NoProfile -Command <script>` and captures both output streams.
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace cv::service {

// With a window; fails with "powershell: <error> — <trimmed output>".
Status runPS(platform::ProcessRunner& runner, const Context& ctx, std::string_view script);

struct PSOutput {
  std::string output;  // raw combined output
  Status status;       // the raw process error
};
// Hidden (no window); gives the raw output and the raw process error.
PSOutput runPSHidden(platform::ProcessRunner& runner, const Context& ctx, std::string_view script);

// Hidden, with the error wrapped like runPS.
Status runPSACL(platform::ProcessRunner& runner, const Context& ctx, std::string_view script);

}  // namespace cv::service
