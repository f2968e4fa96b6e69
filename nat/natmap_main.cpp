// cv-natmap: the NAT traversal steps one at a time against the real network, for operators
// and the end-to-end tests (run inside a network namespace).
//   cv-natmap stun HOST:PORT             the public "ip:port" a STUN server sees
//   cv-natmap natpmp PORT LIFETIME       maps UDP PORT on the default gateway ("ip:port")
//   cv-natmap upnp-add PORT              maps UDP PORT by UPnP for the LAN address (the external IP)
//   cv-natmap upnp-delete PORT           removes that UPnP mapping
// Prints the result on one line; failures go to standard error with exit status 1.
#include <iostream>
#include <optional>

#include "base/integer_text.hpp"
#include "nat/default_gateway.hpp"
#include "nat/lan_address.hpp"
#include "nat/natpmp.hpp"
#include "nat/router_steps.hpp"
#include "nat/ssdp.hpp"
#include "nat/stun_query.hpp"
#include "nat/upnp_soap.hpp"
#include "platform/linux/interfaces_linux.hpp"
#include "platform/linux/kernel_routes.hpp"
#include "platform/linux/udp_socket_linux.hpp"

namespace {

using namespace cv;

int usage() {
  std::cerr << "usage: cv-natmap stun HOST:PORT | natpmp PORT LIFETIME | upnp-add PORT | upnp-delete PORT\n";
  return 2;
}

std::optional<int> number(const char* text, int64_t max) {
  auto n = parseInt64(text);
  if (!n || *n < 0 || *n > max) return std::nullopt;
  return int(*n);
}

int report(const Result<std::string>& r) {
  if (!r) {
    std::cerr << "cv-natmap: " << r.error().message() << "\n";
    return 1;
  }
  std::cout << *r << "\n";
  return 0;
}

Result<nat::IgdService> discover(platform::UdpNetwork& udp, net::Client& http) {
  return nat::upnpDiscover(Context(), nat::SsdpDeps{.network = udp, .clock = systemClock()},
                           [&](const Context& ctx, const std::string& location) {
                             return nat::upnpParseDescription(ctx, http, location);
                           });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  platform::LinuxUdpNetwork udp;
  auto http = nat::makeUpnpHttpClient();
  if (cmd == "stun" && argc == 3) {
    return report(nat::stunQuery(Context(), nat::StunQueryDeps{.network = udp, .lookup = nullptr, .clock = systemClock()},
                                 "0.0.0.0:0", argv[2]));
  }
  auto port = number(argv[2], 65535);
  if (!port) return usage();
  if (cmd == "natpmp" && argc == 4) {
    auto lifetime = number(argv[3], 0x7fffffff);
    if (!lifetime) return usage();
    auto gateway = nat::chooseDefaultGateway(platform::kernelDefaultRoutes());
    if (gateway.empty()) return report(fail("no default gateway"));
    auto mapped = nat::natpmpMap(Context(), nat::NatPmpDeps{.network = udp, .clock = systemClock()}, gateway, *port,
                                 *port, uint32_t(*lifetime));
    if (!mapped) return report(fail(mapped.error()));
    return report(mapped->externalIp + ":" + std::to_string(mapped->externalPort));
  }
  if ((cmd == "upnp-add" || cmd == "upnp-delete") && argc == 3) {
    auto service = discover(udp, *http);
    if (!service) return report(fail(service.error()));
    if (cmd == "upnp-delete") {
      nat::upnpDeleteMapping(Context(), *http, service->controlUrl, service->serviceType, *port);
      return report(std::string("deleted"));
    }
    auto lan = nat::detectLANIP(platform::listInterfaces());
    if (lan.empty()) return report(fail("no LAN IP for UPnP internal client"));
    return report(nat::upnpAddMapping(Context(), *http, service->controlUrl, service->serviceType, *port, *port, lan,
                                      nat::kMappingLeaseSec));
  }
  return usage();
}
