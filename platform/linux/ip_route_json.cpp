/*
 * Reads the route lists that ip prints as JSON. Both public readers parse through parseRouteList,
 * which turns bad JSON or a non-array into an error, and fetch strings through routeMember, which
 * gives an empty string for what it cannot find. From there they differ: a listing keeps
 * incomplete routes, while a lookup of one address fails without a device.
 */
#include "platform/linux/ip_route_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace cv::platform {
namespace {

Result<Json> parseRouteList(std::string_view text) {
  auto json = parseJson(text);
  if (!json) return failWrap("read ip route output", json.error());
  if (!json->is_array()) return fail("read ip route output: not a list of routes");
  return json;
}

// The route's own member, or its first hop's for a multipath route.
std::string routeMember(const Json& route, const char* name) {
  if (!route.is_object()) return {};
  if (auto value = jsonString(route, name); !value.empty()) return value;
  auto hops = route.find("nexthops");
  // With hops on eth0 and eth1 the answer is eth0; later hops are not looked at.
  if (hops != route.end() && hops->is_array() && !hops->empty()) return jsonString(hops->front(), name);
  return {};
}

std::string routeDevice(const Json& route) { return routeMember(route, "dev"); }

}  // namespace

Result<std::vector<DefaultRoute>> parseDefaultRoutes(std::string_view text) {
  auto json = parseRouteList(text);
  if (!json) return fail(json.error());
  std::vector<DefaultRoute> routes;
  // An element that is not an object still adds an entry, with empty strings and metric 0.
  for (const auto& route : *json)
    routes.push_back({.gateway = routeMember(route, "gateway"),
                      .interfaceName = routeDevice(route),
                      .metric = route.is_object() ? jsonInt(route, "metric") : 0});
  return routes;
}

Result<std::string> parseRouteGetDevice(std::string_view text) {
  auto json = parseRouteList(text);
  if (!json) return fail(json.error());
  std::string dev = json->empty() ? std::string() : routeDevice(json->front());
  if (dev.empty()) return fail("read ip route output: no device for the address");
  return dev;
}

}  // namespace cv::platform
