/*
 * Finds the addresses at which peers may reach this device: the public one by STUN, the router's
 * mapped one and the LAN one. Each query goes through the functions and the mapper in deps_, and
 * an absent result comes back as none. The factory at the end wires these to the real network,
 * with the router steps handed to the mapper.
 */
#include "service/mesh/router_nat_traversal.hpp"

#include "base/ip.hpp"
#include "base/log.hpp"
#include "nat/default_gateway.hpp"
#include "nat/lan_address.hpp"
#include "nat/router_steps.hpp"
#include "nat/stun_query.hpp"

namespace cv::mesh {
namespace {

// The address part of "ip:port".
std::string hostOf(const std::string& endpoint) {
  auto parsed = platform::parseUdpAddress(endpoint);
  return parsed ? parsed->host : "";
}

}  // namespace

std::optional<std::string> RouterNatTraversal::discoverEndpoint(const Context& ctx, int listenPort) {
  if (listenPort <= 0) {
    CV_LOG("[mesh] no listen port — skipping STUN");
    return std::nullopt;
  }
  auto seen = deps_.stun(ctx);
  auto ip = seen ? hostOf(*seen) : "";
  if (ip.empty()) {
    CV_LOG("[mesh] STUN failed: {} — using public IP fallback", seen ? "no address" : seen.error().message());
    return std::nullopt;
  }
  CV_LOG("[mesh] public IP: {}, endpoint: {}:{}", ip, ip, listenPort);
  return ip;
}

std::optional<std::string> RouterNatTraversal::refreshEndpoint(const Context& ctx, int listenPort,
                                                               const std::string& currentPublicIp) {
  // These checks come before the query, so no STUN traffic is sent in either case. An unset
  // exitActive counts as no exit.
  if (listenPort <= 0 || (deps_.exitActive && deps_.exitActive())) return std::nullopt;
  auto seen = deps_.stun(ctx);
  if (!seen) return std::nullopt;
  auto ip = hostOf(*seen);
  // None stands for a failed query and for an unchanged address alike; only a change is logged.
  if (ip.empty() || ip == currentPublicIp) return std::nullopt;
  CV_LOG("[mesh] public IP changed: {} → {} (likely network roam) — peers will see new endpoint after next register",
         currentPublicIp, ip);
  return ip;
}

std::optional<std::string> RouterNatTraversal::mappedEndpoint() {
  auto cur = deps_.mapper->current();
  if (!cur) return std::nullopt;
  return cur->externalIp + ":" + std::to_string(cur->externalPort);
}

std::optional<std::string> RouterNatTraversal::lanAddress() {
  auto ip = deps_.lanIp();
  if (ip.empty()) return std::nullopt;
  return ip;
}

std::function<Result<std::string>(const Context&, const std::string&)> firstIpv4Lookup(HostResolver resolve) {
  return [resolve = std::move(resolve)](const Context& ctx, const std::string& host) -> Result<std::string> {
    auto addresses = resolve(ctx, host);
    if (!addresses) return fail(addresses.error());
    for (const auto& a : *addresses)
      if (Ipv4::parse(a)) return a;
    return fail("no IPv4 address for " + host);
  };
}

std::unique_ptr<NatTraversal> makeRouterNatTraversal(const MeshPartSeams& seams, const NatSeams& nat) {
  auto& adapter = seams.adapter;
  // Interfaces are read again on each call, so the address follows network changes. The adapter is
  // held by reference and must outlive the returned object.
  auto lanIp = [&adapter] { return nat::detectLANIP(adapter.interfaces()); };
  // nat.udp is dereferenced here and must not be null.
  nat::StunQueryDeps stunDeps{.network = *nat.udp, .lookup = nat.lookup, .clock = seams.clock};
  auto steps = nat::routerSteps(nat::RouterNetwork{
      .udp = nat.udp,
      .clock = seams.clock,
      .http = nat::makeUpnpHttpClient(),
      .defaultGateway = [routes = nat.defaultRoutes] { return nat::chooseDefaultGateway(routes()); },
      .lanIp = lanIp,
      .natpmpPort = nat.natpmpPort,
      .ssdpGroup = nat.ssdpGroup,
  });
  return std::make_unique<RouterNatTraversal>(RouterNatDeps{
      .stun = [udp = nat.udp, stunDeps, server = nat.stunServer](const Context& ctx) {
        // Port 0 lets the system pick a free local port for the query.
        return nat::stunQuery(ctx, stunDeps, "0.0.0.0:0", server);
      },
      .lanIp = lanIp,
      .exitActive = nat.exitActive,
      .mapper = std::make_unique<nat::NatMapper>(std::make_unique<nat::RouterPortMapper>(std::move(steps), seams.clock),
                                                 seams.clock),
  });
}

}  // namespace cv::mesh
