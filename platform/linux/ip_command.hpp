#pragma once
// iproute2 by argument list, for the Linux network seams: one run with the tool's output in
// the error, and a route add that takes "File exists" as the route being in place.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/adapter_config.hpp"
#include "platform/process.hpp"

namespace cv::platform {

// Runs `ipProgram args...`; the output on success. A failure reads
// "<argv>: exit status 2: <trimmed output>".
Result<std::string> runIp(ProcessRunner& runner, const std::string& ipProgram, const Context& ctx,
                          std::vector<std::string> args);

// A `route add` run: "File exists" in a failure is RouteAdd::AlreadyExists.
Result<RouteAdd> runIpRouteAdd(ProcessRunner& runner, const std::string& ipProgram, const Context& ctx,
                               std::vector<std::string> args);

}  // namespace cv::platform
