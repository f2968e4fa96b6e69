/*
 * Turns the host into a gateway by running `ip` to read routes and `nft` to load a table, while
 * forwarding goes through the PacketForwarding object it is given. gatewayNatScript and
 * pickWanInterface start no tool themselves, so the rules and the choice of WAN can be checked on
 * plain data. The class keeps no record of what it set up: removal and the coverage check go by
 * the fixed table name of each role.
 */
#include "platform/linux/gateway_network_linux.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/linux/nft_run.hpp"
#include "platform/linux/tool_run.hpp"
#include "platform/linux/tun_link.hpp"
#include "platform/linux/wireguard_go.hpp"

namespace cv::platform {
namespace {

std::string sourceElements(std::vector<Ipv4> sources) {
  std::ranges::sort(sources, {}, &Ipv4::value);
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  // An empty set takes no elements line: nft refuses "elements = { }".
  if (sources.empty()) return {};
  std::vector<std::string> texts;
  for (const auto& ip : sources) texts.push_back(ip.toString());
  return fmt::format("    elements = {{ {} }}\n", join(texts, ", "));
}

void addUnique(std::vector<std::string>& names, const std::string& name) {
  if (std::ranges::find(names, name) == names.end()) names.push_back(name);
}

}  // namespace

const char* gatewayNatTable(GatewayRole role) {
  return role == GatewayRole::Exit ? kExitGatewayTable : kVpnGatewayTable;
}

// nft applies one script as one transaction, so packets meet either the old table or the new one,
// without a gap in which the drop rule is missing. Both chains accept by default; with no peers,
// the forward rule drops all that enters on the mesh interface.
Result<std::string> gatewayNatScript(const GatewayNat& nat) {
  // The name lands between double quotes in the rules, where a quote of its own would end the
  // string early.
  if (auto st = checkInterfaceName(nat.meshInterface); !st) return fail(st.error());
  // Declaring the table first makes the delete succeed when it did not exist yet.
  return fmt::format(
      "table ip {0} {{}}\n"
      "delete table ip {0}\n"
      "table ip {0} {{\n"
      "  set peers {{\n"
      "    type ipv4_addr\n"
      "{2}"
      "  }}\n"
      "  chain forward {{\n"
      "    type filter hook forward priority filter; policy accept;\n"
      "    iifname \"{1}\" ip saddr != @peers counter drop\n"
      "  }}\n"
      "  chain postrouting {{\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    ip saddr @peers oifname != \"{1}\" counter masquerade\n"
      "  }}\n"
      "}}\n",
      gatewayNatTable(nat.role), nat.meshInterface, sourceElements(nat.sources));
}

Result<std::string> pickWanInterface(const std::vector<DefaultRoute>& routes, const std::string& meshInterface,
                                     const TunCheck& isTun) {
  if (auto st = checkInterfaceName(meshInterface); !st) return fail(st.error());
  const DefaultRoute* best = nullptr;
  for (const auto& route : routes) {
    // A substring test, not equality: with the mesh interface "CorVane", a route on "CorVane2" is
    // skipped as well.
    if (route.interfaceName.empty() || route.interfaceName.find(meshInterface) != std::string::npos) continue;
    // The name is checked first, so isTun is called only with a name that passed.
    if (!checkInterfaceName(route.interfaceName) || isTun(route.interfaceName)) continue;
    // Strictly less, so the earlier route stays when metrics are equal. The pointer stays valid
    // because routes is not changed here.
    if (!best || route.metric < best->metric) best = &route;
  }
  if (!best) return fail("no default route found");
  return best->interfaceName;
}

LinuxGatewayNetwork::LinuxGatewayNetwork(ProcessRunner& runner, PacketForwarding& forwarding,
                                         LinuxGatewayNetworkOptions options)
    : runner_(runner), forwarding_(forwarding), options_(std::move(options)) {
  // Calling an empty std::function throws, so the default is filled in before detectWan can pass
  // it on.
  if (!options_.isTun) options_.isTun = isTunInterface;
}

Result<std::string> LinuxGatewayNetwork::detectWan(const Context& ctx, const std::string& meshInterface) {
  auto out = runTool(runner_, ctx, {options_.ipProgram, "-4", "-j", "route", "show", "default"});
  if (!out) return fail(out.error());
  auto routes = parseDefaultRoutes(*out);
  if (!routes) return fail(routes.error());
  return pickWanInterface(*routes, meshInterface, options_.isTun);
}

Result<std::string> LinuxGatewayNetwork::subnetDevice(const Context& ctx, const Cidr& subnet) {
  auto out = runTool(runner_, ctx, {options_.ipProgram, "-4", "-j", "route", "get", subnet.network().toString()});
  if (!out) return fail(out.error());
  auto dev = parseRouteGetDevice(*out);
  if (!dev) return fail(dev.error());
  if (auto st = checkInterfaceName(*dev); !st) return fail(st.error());
  return dev;
}

// A failure does not stop the work; it is collected and reported at the end. A failed Status can
// therefore leave some interfaces forwarding already.
Status LinuxGatewayNetwork::enableForwarding(const Context& ctx, const ForwardingScope& scope) {
  std::vector<std::string> failures;
  std::vector<std::string> interfaces{scope.wan};
  addUnique(interfaces, scope.meshInterface);
  // Packets for an advertised network leave by the interface that reaches it, and its
  // replies come back in there, so that interface forwards too.
  for (const auto& subnet : scope.advertisedSubnets) {
    if (auto dev = subnetDevice(ctx, subnet)) addUnique(interfaces, *dev);
    else failures.push_back(fmt::format("route to {}: {}", subnet.toString(), dev.error().message()));
  }
  for (const auto& iface : interfaces)
    if (auto st = forwarding_.enableForwarding(ctx, iface); !st) failures.push_back(st.error().message());
  if (!failures.empty()) return fail(join(failures, "; "));
  return ok();
}

// Interfaces that enableForwarding switched on besides the mesh one are left as they are.
Status LinuxGatewayNetwork::stopMeshForwarding(const Context& ctx, const std::string& meshInterface) {
  return forwarding_.disableForwarding(ctx, meshInterface);
}

Status LinuxGatewayNetwork::createNat(const Context& ctx, const GatewayNat& nat) {
  auto script = gatewayNatScript(nat);
  if (!script) return fail(script.error());
  // "-f -" makes nft read the script from standard input, so no temporary file is needed.
  return runNft(runner_, options_.nftProgram, ctx, {"-f", "-"}, std::move(*script));
}

// nat must list all allowed sources, not just new ones, since the old set goes with the old table.
Status LinuxGatewayNetwork::updateNatSources(const Context& ctx, const GatewayNat& nat) { return createNat(ctx, nat); }

Status LinuxGatewayNetwork::removeNat(const Context& ctx, GatewayRole role) {
  auto st = runNft(runner_, options_.nftProgram, ctx, {"delete", "table", "ip", gatewayNatTable(role)});
  // A table that is already gone counts as removed, so this can be repeated. Other errors are
  // passed on.
  if (!st && st.error().message().find("No such file or directory") != std::string::npos) return ok();
  return st;
}

bool LinuxGatewayNetwork::natCoversMeshPrefix(const Context& ctx) {
  auto out = runTool(runner_, ctx, {options_.nftProgram, "list", "tables", "ip"});
  // False also covers a failed listing, so it does not prove that no table exists.
  if (!out) return false;
  for (auto line : split(*out, '\n')) {
    auto name = trimSpace(line);
    // The whole trimmed line must match; "table ip corvane_exitgw_old" does not count.
    if (name == fmt::format("table ip {}", kExitGatewayTable) || name == fmt::format("table ip {}", kVpnGatewayTable))
      return true;
  }
  return false;
}

}  // namespace cv::platform
