/*
 * Adapts the NAT-PMP, SSDP and SOAP functions to the callbacks in RouterSteps. The callbacks that
 * do network work share one RouterNetwork and build their small dependency structs anew on each
 * call. Discovery also uses the HTTP client, to fetch the description at a location it has found.
 */
#include "nat/router_steps.hpp"

#include "nat/upnp_soap.hpp"

namespace cv::nat {

std::shared_ptr<net::Client> makeUpnpHttpClient(Duration timeout) {
  net::ClientOptions opts;
  opts.timeout = timeout;
  opts.dialTimeout = timeout;
  opts.maxRedirects = 0;
  opts.maxIdlePerHost = 0;
  return std::make_shared<net::Client>(opts);
}

RouterSteps routerSteps(RouterNetwork network) {
  // Shared ownership keeps the sockets' network and the HTTP client alive as long as a callback
  // exists. The clock is held by reference, so it must outlive them all.
  auto n = std::make_shared<RouterNetwork>(std::move(network));
  RouterSteps steps;
  steps.natpmpMap = [n](const Context& ctx, const std::string& gateway, int internalPort, int suggestedPort,
                        uint32_t lifetimeSec) {
    // The first wait and the number of tries keep their defaults.
    NatPmpDeps deps{.network = *n->udp, .clock = n->clock, .serverPort = n->natpmpPort};
    return natpmpMap(ctx, deps, gateway, internalPort, suggestedPort, lifetimeSec);
  };
  steps.upnpDiscover = [n](const Context& ctx) {
    SsdpDeps deps{.network = *n->udp, .clock = n->clock, .group = n->ssdpGroup};
    // Called back during discovery, once for each location that is to be described.
    return upnpDiscover(ctx, deps, [n](const Context& c, const std::string& location) {
      return upnpParseDescription(c, *n->http, location);
    });
  };
  steps.upnpAddMapping = [n](const Context& ctx, const IgdService& service, int externalPort, int internalPort,
                             const std::string& client, int leaseSec) {
    return upnpAddMapping(ctx, *n->http, service.controlUrl, service.serviceType, externalPort, internalPort, client,
                          leaseSec);
  };
  steps.upnpDeleteMapping = [n](const Context& ctx, const IgdService& service, int externalPort) {
    upnpDeleteMapping(ctx, *n->http, service.controlUrl, service.serviceType, externalPort);
  };
  steps.defaultGateway = n->defaultGateway;
  steps.lanIp = n->lanIp;
  return steps;
}

}  // namespace cv::nat
