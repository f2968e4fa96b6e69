// Reading `ip -4 -j route show default` (the one file of the exit routes that parses JSON).
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "platform/linux/exit_routing_linux.hpp"

namespace cv::platform {

Result<std::vector<DefaultRoute>> parseDefaultRoutesJson(std::string_view output) {
  auto doc = parseJson(output);
  if (!doc) return failWrap("ip route show default", doc.error());
  if (!doc->is_array()) return fail("ip route show default: not a JSON array");
  std::vector<DefaultRoute> routes;
  for (const auto& entry : *doc) {
    if (!entry.is_object()) continue;
    std::string gateway = jsonString(entry, "gateway");
    if (gateway.empty()) continue;
    routes.push_back(DefaultRoute{
        .gateway = std::move(gateway), .interfaceName = jsonString(entry, "dev"), .metric = jsonInt(entry, "metric")});
  }
  return routes;
}

}  // namespace cv::platform
