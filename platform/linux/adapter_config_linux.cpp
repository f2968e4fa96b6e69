#include "platform/linux/adapter_config_linux.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/linux/tool_run.hpp"
#include "platform/linux/tun_link.hpp"
#include "platform/linux/wireguard_go.hpp"

namespace cv::platform {

Result<std::string> LinuxAdapterConfig::runIp(const Context& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), ip_);
  return runTool(runner_, ctx, args);
}

Status LinuxAdapterConfig::addAddress(const Context& ctx, const std::string& iface, Ipv4 ip, int prefixBits) {
  if (auto st = checkInterfaceName(iface); !st) return st;
  auto r = runIp(ctx, {"-4", "addr", "add", ip.toString() + "/" + std::to_string(prefixBits), "dev", iface});
  if (!r) return fail(r.error());
  return ok();
}

void LinuxAdapterConfig::deleteAddress(const Context& ctx, const std::string& iface, Ipv4 ip, int prefixBits) {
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
  auto r = runIp(ctx, std::move(args));
  if (r) return RouteAdd::Added;
  if (r.error().message().find("File exists") != std::string::npos) return RouteAdd::AlreadyExists;
  return fail(r.error());
}

Result<RouteAdd> LinuxAdapterConfig::addRoute(const Context& ctx, const std::string& iface, const Cidr& prefix) {
  if (auto st = checkInterfaceName(iface); !st) return fail(st.error());
  return addRouteArgs(ctx, {"-4", "route", "add", prefix.toString(), "dev", iface});
}

Status LinuxAdapterConfig::deleteRoute(const Context& ctx, const std::string& iface, const Cidr& prefix) {
  if (auto st = checkInterfaceName(iface); !st) return st;
  auto r = runIp(ctx, {"-4", "route", "del", prefix.toString(), "dev", iface});
  if (!r) return fail(r.error());
  return ok();
}

Result<std::vector<Cidr>> LinuxAdapterConfig::routes(const Context& ctx, const std::string& iface) {
  if (auto st = checkInterfaceName(iface); !st) return fail(st.error());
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
  return addRouteArgs(ctx, {"-4", "route", "add", ip.toString() + "/32", "dev", via.name, "scope", "link"});
}

void LinuxAdapterConfig::deleteHostRoute(const Context& ctx, Ipv4 ip) {
  (void)runIp(ctx, {"-4", "route", "del", ip.toString() + "/32"});
}

std::vector<InterfaceInfo> LinuxAdapterConfig::interfaces() {
  std::vector<InterfaceInfo> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  auto entry = [&](const std::string& name) -> InterfaceInfo& {
    auto it = std::find_if(out.begin(), out.end(), [&](auto& i) { return i.name == name; });
    if (it != out.end()) return *it;
    out.push_back(InterfaceInfo{.name = name, .index = int(::if_nametoindex(name.c_str())), .up = false, .ipv4 = {}});
    return out.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    InterfaceInfo& info = entry(a->ifa_name);
    info.up = info.up || (a->ifa_flags & IFF_UP);
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) info.ipv4.push_back(text);
    }
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.index < b.index; });
  return out;
}

}  // namespace cv::platform
