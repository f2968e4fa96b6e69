/*
 * Builds the `route print` arguments and picks the IPv4 default routes out of its output, matching
 * values by position and no headings, so the display language does not matter.
 */
#include "platform/windows/route_print_gateway.hpp"

#include "base/integer_text.hpp"
#include "base/ip.hpp"
#include "base/text.hpp"

namespace cv::platform {

std::vector<std::string> routePrintIpv4DefaultArgs() { return {"route", "print", "-4", "0.0.0.0"}; }

std::vector<DefaultRoute> parseRoutePrintGateways(std::string_view output) {
  std::vector<DefaultRoute> out;
  for (const auto& line : split(output, '\n')) {
    auto fields = splitFields(line);
    // The size test comes first because it makes the indexes up to 4 valid.
    if (fields.size() < 5 || fields[0] != "0.0.0.0" || fields[1] != "0.0.0.0") continue;
    // An on-link route has a word here instead of an address and is skipped.
    if (!Ipv4::parse(fields[2])) continue;
    auto metric = parseInt64(fields[4]);
    if (!metric) continue;
    out.push_back(DefaultRoute{.gateway = std::string(fields[2]), .interfaceName = "", .metric = *metric});
  }
  return out;
}

}  // namespace cv::platform
