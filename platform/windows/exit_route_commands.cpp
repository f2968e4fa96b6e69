/*
 * Builds the commands that add, delete and list IPv4 routes and look up an interface index, and
 * reads the results of their runs. The bypass and split-default builders both go through
 * routeAddArgs, which fixes the keyword order, and routeAddOutcome judges an add from its exit
 * status and its text. parseRoutePrintDefaults and parseInterfaceIndexOutput each read the output
 * of the command built just above them.
 */
#include "platform/windows/exit_route_commands.hpp"

#include <re2/re2.h>

#include <climits>

#include "base/integer_text.hpp"
#include "base/text.hpp"

namespace cv::platform::windows {

std::vector<std::string> routeAddArgs(Ipv4 destination, Ipv4 mask, Ipv4 gateway, std::optional<int> interfaceIndex,
                                      std::optional<int> metric) {
  std::vector<std::string> args{"ADD", destination.toString(), "MASK", mask.toString(), gateway.toString()};
  if (interfaceIndex) args.insert(args.end(), {"IF", std::to_string(*interfaceIndex)});
  if (metric) args.insert(args.end(), {"METRIC", std::to_string(*metric)});
  return args;
}

std::vector<std::string> bypassRouteArgs(Ipv4 host, Ipv4 physicalGateway, int metric) {
  // No interface is given, so Windows picks the one that reaches the gateway.
  return routeAddArgs(host, Ipv4{0xFFFFFFFFu}, physicalGateway, std::nullopt, metric);
}

std::vector<std::string> splitDefaultArgs(const Cidr& half, Ipv4 gatewayMeshIp, int meshInterfaceIndex, int metric) {
  return routeAddArgs(half.network(), Ipv4{half.mask()}, gatewayMeshIp, meshInterfaceIndex, metric);
}

std::vector<std::string> routeDeleteArgs(const Cidr& destination) {
  return {"DELETE", destination.network().toString(), "MASK", Ipv4{destination.mask()}.toString()};
}

Status routeAddOutcome(const std::vector<std::string>& args, const Result<ProcessResult>& run) {
  std::string output = run ? std::string(trimSpace(run->output)) : std::string();
  // A run that could not start and one that exited non-zero end up in the same Status. The first
  // has no output, so its message ends right after the dash.
  Status exited = run ? run->status() : Status(fail(run.error()));
  if (!exited) {
    if (output.find("object already exists") != std::string::npos) return ok();
    return fail("route " + join(args, " ") + ": " + exited.error().message() + " \u2014 " + output);
  }
  if (output.empty() || output.find("OK!") != std::string::npos) return ok();
  return fail("route ADD silently rejected: " + output);
}

// Unlike the ADD and DELETE lists, this one includes the program name.
std::vector<std::string> routePrintDefaultArgs() { return {"route", "print", "0.0.0.0"}; }

std::vector<DefaultRoute> parseRoutePrintDefaults(std::string_view output) {
  // Splitting at '\n' leaves the '\r' of a Windows line ending, which the final \s* absorbs.
  static const RE2 line(R"(^\s*0\.0\.0\.0\s+0\.0\.0\.0\s+(\S+)\s+(\S+)\s+(\d+)\s*$)");
  std::vector<DefaultRoute> routes;
  for (const auto& text : split(output, '\n')) {
    std::string gateway, iface, metric;
    if (!RE2::FullMatch(text, line, &gateway, &iface, &metric)) continue;
    auto value = parseInt64(metric);
    if (!value) continue;
    routes.push_back(DefaultRoute{.gateway = gateway, .interfaceName = iface, .metric = *value});
  }
  return routes;
}

std::string interfaceIndexScript(Ipv4 address) {
  return "(Get-NetIPAddress -IPAddress '" + address.toString() + "' -ErrorAction SilentlyContinue).InterfaceIndex";
}

Result<int> parseInterfaceIndexOutput(Ipv4 address, const Result<ProcessResult>& run) {
  if (!run) return failWrap("Get-NetIPAddress", run.error());
  if (auto st = run->status(); !st) return failWrap("Get-NetIPAddress", st.error());
  std::string_view out = trimSpace(run->output);
  if (out.empty()) return fail("no interface with address " + address.toString());
  // Checked before parsing so that a sign, as in "+17", or a second index, as in "17\r\n23", is
  // refused.
  bool digits = out.find_first_not_of("0123456789") == std::string_view::npos;
  auto value = digits ? parseInt64(out) : std::nullopt;
  // 99999999999 fits in 64 bits but not in an int, so the range is tested before the cast below.
  if (!value || *value > INT_MAX) return fail("unexpected Get-NetIPAddress output: " + goQuote(out));
  return int(*value);
}

}  // namespace cv::platform::windows
