#pragma once
// The Windows commands behind ExitRouting, as pure functions so that their exact form and
// the reading of their output are tested on every platform. Route arguments are those after
// the program name `route`, upper-case keywords, in the order the tool expects. Values reach
// them already checked (IPv4 addresses, interface indexes).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "platform/exit_routing.hpp"
#include "platform/process.hpp"

namespace cv::platform::windows {

// "ADD", destination, "MASK", mask, gateway, then "IF" and the index when given, then
// "METRIC" and the value when given.
std::vector<std::string> routeAddArgs(Ipv4 destination, Ipv4 mask, Ipv4 gateway, std::optional<int> interfaceIndex,
                                      std::optional<int> metric);
// A bypass host route: <host> MASK 255.255.255.255 <physical gateway> METRIC <metric>.
std::vector<std::string> bypassRouteArgs(Ipv4 host, Ipv4 physicalGateway, int metric);
// A split default: <half> MASK 128.0.0.0 <gateway mesh IP> IF <mesh index> METRIC <metric>.
std::vector<std::string> splitDefaultArgs(const Cidr& half, Ipv4 gatewayMeshIp, int meshInterfaceIndex, int metric);

// "DELETE", destination, "MASK", mask: the removal of any of the routes above (its result is
// not looked at).
std::vector<std::string> routeDeleteArgs(const Cidr& destination);

// What a `route ADD` run means. The tool reports some refusals with exit status 0, so:
// a failed run succeeds only when its trimmed output says "object already exists", else
// "route <args joined by spaces>: <error> — <output>"; a run that exited 0 succeeds when the
// output has "OK!" or is empty, else "route ADD silently rejected: <output>".
Status routeAddOutcome(const std::vector<std::string>& args, const Result<ProcessResult>& run);

// `route print 0.0.0.0`.
std::vector<std::string> routePrintDefaultArgs();
// The default routes in that output: each line that matches
// ^\s*0\.0\.0\.0\s+0\.0\.0\.0\s+(\S+)\s+(\S+)\s+(\d+)\s*$ gives gateway, interface (its
// address, kept in interfaceName) and metric. A metric too large to hold skips the line.
std::vector<DefaultRoute> parseRoutePrintDefaults(std::string_view output);

// The PowerShell text that prints the index of the interface holding `address`.
std::string interfaceIndexScript(Ipv4 address);
// The index from that script's run: "Get-NetIPAddress: <error>" when the run failed, "no
// interface with address <address>" for empty output, "unexpected Get-NetIPAddress output:
// <%q output>" for anything but decimal digits (or a number too large for an index).
Result<int> parseInterfaceIndexOutput(Ipv4 address, const Result<ProcessResult>& run);

}  // namespace cv::platform::windows
