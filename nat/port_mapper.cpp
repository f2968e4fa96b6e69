/*
 * Makes, renews and removes a router mapping by running the functions in steps_ in a fixed order.
 * mapWith picks the protocol by name; each path takes the gateway saved in previous or finds one,
 * asks for the mapping, and accepts it only with a public external address. The object remembers
 * no mapping: the returned NatMapping carries what a later renewal or remove needs, so callers
 * must keep it whole.
 */
#include "nat/port_mapper.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "nat/public_address.hpp"

namespace cv::nat {
namespace {

Error notPublic(const std::string& ip) {
  return Error(fmt::format("router's external address {} is not public (CGNAT/double NAT) — mapping unusable", ip));
}

}  // namespace

const Error& errNoDefaultGateway() {
  // One shared object, created on the first call, so that errors made from it can be matched with
  // Error::is.
  static const Error e = Error::sentinel("no default gateway");
  return e;
}

Result<NatMapping> RouterPortMapper::mapWith(const Context& ctx, std::string_view method,
                                             const std::optional<NatMapping>& previous, int port) {
  if (method == kMethodNatPmp) return mapNatPmp(ctx, previous, port);
  if (method == kMethodUpnp) return mapUpnp(ctx, previous, port);
  return fail(fmt::format("unknown method {}", goQuote(method)));
}

Result<NatMapping> RouterPortMapper::mapNatPmp(const Context& ctx, const std::optional<NatMapping>& previous,
                                               int port) {
  // A renewal goes back to the router that holds the mapping, even if the default gateway has
  // changed since.
  std::string router = previous && !previous->gateway.empty() ? previous->gateway : steps_.defaultGateway();
  if (router.empty()) return fail(errNoDefaultGateway());
  auto mapped = steps_.natpmpMap(ctx, router, port, port, kMappingLeaseSec);
  if (!mapped) return fail(mapped.error());
  if (!isPublicIPv4(mapped->externalIp)) return fail(notPublic(mapped->externalIp));
  // Port 0 would reach the registration as an endpoint nobody can use.
  if (mapped->externalPort <= 0) return fail("router assigned no external port");
  // The router may assign another port than the one suggested, so its answer is stored, not port.
  return NatMapping{.externalIp = mapped->externalIp, .externalPort = mapped->externalPort, .method = kMethodNatPmp,
                    .gateway = router, .mappedAt = clock_.now()};
}

Result<NatMapping> RouterPortMapper::mapUpnp(const Context& ctx, const std::optional<NatMapping>& previous, int port) {
  IgdService service;
  if (previous && !previous->upnpControl.empty()) {
    service = IgdService{previous->upnpControl, previous->upnpService};
  } else {
    auto found = steps_.upnpDiscover(ctx);
    if (!found) return fail(found.error());
    service = *found;
  }
  // Looked up anew on each call, renewals included, because the router forwards to this address.
  auto lan = steps_.lanIp();
  if (lan.empty()) return fail("no LAN IP for UPnP internal client");
  auto externalIp = steps_.upnpAddMapping(ctx, service, port, port, lan, kMappingLeaseSec);
  if (!externalIp) return fail(externalIp.error());
  if (!isPublicIPv4(*externalIp)) {
    // The mapping already exists on the router at this point, so it is taken back before the
    // failure is returned.
    steps_.upnpDeleteMapping(ctx, service, port);
    return fail(notPublic(*externalIp));
  }
  return NatMapping{.externalIp = *externalIp, .externalPort = port, .method = kMethodUpnp,
                    .upnpControl = service.controlUrl, .upnpService = service.serviceType, .mappedAt = clock_.now()};
}

// UPnP deletes by external port, NAT-PMP by internal port with lifetime 0. Another method name
// does nothing.
void RouterPortMapper::remove(const Context& ctx, const NatMapping& mapping, int internalPort) {
  if (mapping.method == kMethodUpnp) {
    steps_.upnpDeleteMapping(ctx, IgdService{mapping.upnpControl, mapping.upnpService}, mapping.externalPort);
  } else if (mapping.method == kMethodNatPmp) {
    (void)steps_.natpmpMap(ctx, mapping.gateway, internalPort, 0, 0);
  }
}

}  // namespace cv::nat
