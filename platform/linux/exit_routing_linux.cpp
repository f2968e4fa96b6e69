/*
 * Builds argument lists for the `ip` program and runs them through the shared process runner. Adds
 * go through addRoute, which tags them with the protocol number and returns any error, while
 * removals drop the result of the command. Interface names are checked before they reach an
 * argument list. The physical gateway is read from ip's JSON listing, and an interface is found by
 * its address in the system's own list.
 */
#include "platform/linux/exit_routing_linux.hpp"

#include "platform/linux/interfaces_linux.hpp"
#include "platform/linux/ip_command.hpp"
#include "platform/linux/ip_route_json.hpp"
#include "platform/linux/wireguard_go.hpp"

namespace cv::platform {
namespace {

const std::string kProto = std::to_string(kRouteProtocol);

}  // namespace

// Takes the arguments by value so the tag can be appended after whatever the caller ended with,
// `onlink` included.
Status LinuxExitRouting::addRoute(const Context& ctx, std::vector<std::string> args) {
  args.insert(args.end(), {"proto", kProto});
  auto added = runIpRouteAdd(runner_, ip_, ctx, std::move(args));
  if (!added) return fail(added.error());
  return ok();
}

Status LinuxExitRouting::addBypassRoute(const Context& ctx, Ipv4 host, const PhysicalGateway& via, int metric) {
  std::vector<std::string> args{"-4", "route", "add", host.toString() + "/32", "via", via.address.toString()};
  // The gateway's device where the listing named one we can pass on; the kernel finds it
  // by the gateway's address otherwise.
  if (!via.interfaceName.empty() && checkInterfaceName(via.interfaceName))
    args.insert(args.end(), {"dev", via.interfaceName});
  args.insert(args.end(), {"metric", std::to_string(metric)});
  return addRoute(ctx, std::move(args));
}

void LinuxExitRouting::deleteBypassRoute(const Context& ctx, Ipv4 host) {
  (void)runIp(runner_, ip_, ctx, {"-4", "route", "del", host.toString() + "/32", "proto", kProto});
}

Status LinuxExitRouting::addSplitDefault(const Context& ctx, const Cidr& half, Ipv4 gatewayMeshIp,
                                         const InterfaceRef& mesh, int metric) {
  // Unlike the bypass route, which can leave the device out, this route needs its device, so a bad
  // name fails before ip runs.
  if (auto st = checkInterfaceName(mesh.name); !st) return st;
  return addRoute(ctx, {"-4", "route", "add", half.toString(), "via", gatewayMeshIp.toString(), "dev", mesh.name,
                        "metric", std::to_string(metric), "onlink"});
}

void LinuxExitRouting::deleteSplitDefault(const Context& ctx, const Cidr& half, const InterfaceRef& mesh) {
  // addSplitDefault refuses the same names, so there is no route of ours to remove under one.
  if (!checkInterfaceName(mesh.name)) return;
  (void)runIp(runner_, ip_, ctx, {"-4", "route", "del", half.toString(), "dev", mesh.name, "proto", kProto});
}

Result<PhysicalGateway> LinuxExitRouting::physicalDefaultGateway(const Context& ctx) {
  auto out = runIp(runner_, ip_, ctx, {"-4", "-j", "route", "show", "default"});
  if (!out) return fail(out.error());
  auto routes = parseDefaultRoutes(*out);
  if (!routes) return fail(routes.error());
  return choosePhysicalGateway(*routes);
}

// Compares addresses as text, so `held` has to be spelled as Ipv4::toString spells it.
Result<InterfaceRef> LinuxExitRouting::interfaceWithAddress(const Context&, Ipv4 address) {
  std::string text = address.toString();
  for (const auto& info : listInterfaces())
    for (const auto& held : info.ipv4)
      if (held == text) return InterfaceRef{info.name, info.index};
  return fail("no interface with address " + text);
}

void LinuxExitRouting::removeStaleRoutes(const Context& ctx, const std::string& meshInterfaceName) {
  (void)runIp(runner_, ip_, ctx, {"-4", "route", "flush", "proto", kProto});
  // The flush above needs no interface name and has already run; a bad name skips just the
  // untagged halves.
  if (!checkInterfaceName(meshInterfaceName)) return;
  for (const auto& half : {upperSplitDefault(), lowerSplitDefault()})
    (void)runIp(runner_, ip_, ctx, {"-4", "route", "del", half.toString(), "dev", meshInterfaceName});
}

}  // namespace cv::platform
