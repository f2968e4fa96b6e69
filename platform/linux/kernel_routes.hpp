#pragma once
// The kernel's IPv4 default routes as /proc/net/route lists them: no program runs, so the
// NAT code can ask for the router's address on every attempt.
#include <string_view>
#include <vector>

#include "platform/default_route.hpp"

namespace cv::platform {

// The lines of /proc/net/route whose destination and mask are both 0 and that have the
// gateway flag, in the kernel's order; the gateway (little-endian hex there) as dotted text.
// Lines that do not have the table's eleven fields, or whose numbers do not parse, are
// skipped.
std::vector<DefaultRoute> parseProcNetRoute(std::string_view text);

// Reads /proc/net/route; empty when it cannot be read.
std::vector<DefaultRoute> kernelDefaultRoutes();

}  // namespace cv::platform
