/*
 * Changes and reads IPv4 addresses and routes by running the ip program with argument lists, and
 * removes leftover TUN interfaces. An interface name is checked before it becomes part of a
 * command. Failures come back as Result or Status, except in the two deletes that return void,
 * where they are dropped.
 */
#include "platform/linux/adapter_config_linux.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/linux/interfaces_linux.hpp"
#include "platform/linux/ip_command.hpp"
#include "platform/linux/tun_link.hpp"
#include "platform/linux/wireguard_go.hpp"

namespace cv::platform {

Result<std::string> LinuxAdapterConfig::runIp(const Context& ctx, std::vector<std::string> args) {
  // The qualifier is needed: a plain runIp would find this member and hide the free function.
  return platform::runIp(runner_, ip_, ctx, std::move(args));
}

Status LinuxAdapterConfig::addAddress(const Context& ctx, const std::string& iface, Ipv4 ip, int prefixBits) {
  if (auto st = checkInterfaceName(iface); !st) return st;
  auto r = runIp(ctx, {"-4", "addr", "add", ip.toString() + "/" + std::to_string(prefixBits), "dev", iface});
  if (!r) return fail(r.error());
  return ok();
}

void LinuxAdapterConfig::deleteAddress(const Context& ctx, const std::string& iface, Ipv4 ip, int prefixBits) {
  // There is no way to report an error from here, so a bad name ends the call quietly, just as a
  // failing command does.
  if (!checkInterfaceName(iface)) return;
  (void)runIp(ctx, {"-4", "addr", "del", ip.toString() + "/" + std::to_string(prefixBits), "dev", iface});
}

void LinuxAdapterConfig::allowEchoRequests(const Context&, const std::string&, Ipv4) {}

Result<std::string> LinuxAdapterConfig::sweepStaleAdapters(const Context& ctx, const std::string& namePrefix) {
  // Only TUN interfaces are ours to remove; a bridge or veth of that name is left alone.
  std::vector<std::string> stale;
  for (auto& info : interfaces()) {
    if (!startsWith(info.name, namePrefix) || !checkInterfaceName(info.name)) continue;
    if (isTunInterface(info.name)) stale.push_back(info.name);
  }
  // One failed removal does not stop the others. The count is returned only when all of them
  // worked; otherwise the caller gets the joined messages.
  std::vector<std::string> failures;
  for (auto& name : stale) {
    if (auto r = runIp(ctx, {"link", "del", "dev", name}); !r) failures.push_back(r.error().message());
  }
  if (!failures.empty()) return fail(join(failures, "; "));
  return std::to_string(stale.size());
}

std::vector<Cidr> parseRouteDestinations(std::string_view output) {
  std::vector<Cidr> out;
  size_t lines = 0;
  for (auto line : split(output, '\n')) {
    // Blank and skipped lines count too. Past the limit, the destinations found so far are
    // returned without an error.
    if (++lines > kMaxRouteLines) break;
    auto trimmed = trimSpace(line);
    auto dest = trimmed.substr(0, trimmed.find(' '));
    if (dest.empty()) continue;
    if (dest == "default") {
      out.push_back(Cidr{Ipv4{0}, 0});
    } else if (dest.find('/') != std::string_view::npos) {
      if (auto c = Cidr::parse(dest)) out.push_back(*c);
    } else if (auto ip = Ipv4::parse(dest)) {
      out.push_back(Cidr{*ip, 32});
    }
  }
  return out;
}

Result<RouteAdd> LinuxAdapterConfig::addRouteArgs(const Context& ctx, std::vector<std::string> args) {
  // Not sent through runIp, because a route that already exists is a result for the caller here
  // and not an error.
  return runIpRouteAdd(runner_, ip_, ctx, std::move(args));
}

Result<RouteAdd> LinuxAdapterConfig::addRoute(const Context& ctx, const std::string& iface, const Cidr& prefix) {
  if (auto st = checkInterfaceName(iface); !st) return fail(st.error());
  return addRouteArgs(ctx, {"-4", "route", "add", prefix.toString(), "dev", iface});
}

Status LinuxAdapterConfig::deleteRoute(const Context& ctx, const std::string& iface, const Cidr& prefix) {
  if (auto st = checkInterfaceName(iface); !st) return st;
  // Removing a route that is not there is an error for the caller, unlike listing the routes of a
  // missing interface.
  auto r = runIp(ctx, {"-4", "route", "del", prefix.toString(), "dev", iface});
  if (!r) return fail(r.error());
  return ok();
}

Result<std::vector<Cidr>> LinuxAdapterConfig::routes(const Context& ctx, const std::string& iface) {
  if (auto st = checkInterfaceName(iface); !st) return fail(st.error());
  // -o keeps each route on one line, which the parser relies on.
  auto r = runIp(ctx, {"-4", "-o", "route", "show", "dev", iface});
  if (!r) {
    // A missing interface has no routes (iproute2 says "Cannot find device").
    if (r.error().message().find("Cannot find device") != std::string::npos) return std::vector<Cidr>{};
    return fail(r.error());
  }
  return parseRouteDestinations(*r);
}

Result<RouteAdd> LinuxAdapterConfig::addHostRoute(const Context& ctx, Ipv4 ip, const InterfaceInfo& via) {
  if (auto st = checkInterfaceName(via.name); !st) return fail(st.error());
  // Only the name of `via` is used. Link scope says that the peer is reached directly, with no
  // gateway between.
  return addRouteArgs(ctx, {"-4", "route", "add", ip.toString() + "/32", "dev", via.name, "scope", "link", "proto",
                            std::to_string(kLanRouteProtocol)});
}

void LinuxAdapterConfig::deleteHostRoute(const Context& ctx, Ipv4 ip) {
  (void)runIp(ctx, {"-4", "route", "del", ip.toString() + "/32", "proto", std::to_string(kLanRouteProtocol)});
}

std::vector<InterfaceInfo> LinuxAdapterConfig::interfaces() { return listInterfaces(); }

}  // namespace cv::platform
