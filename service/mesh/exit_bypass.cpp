/*
 * Builds one list of IPv4 addresses without duplicates from three host lookups and the gateway's
 * endpoint. Failed lookups are skipped, but a failed endpoint query fails the whole call, even
 * when the lookups already found addresses.
 */
#include "service/mesh/exit_bypass.hpp"

#include <algorithm>

#include "service/mesh/peer_endpoint.hpp"

namespace cv::mesh {
namespace {

void addOnce(std::vector<Ipv4>& list, Ipv4 ip) {
  if (std::ranges::find(list, ip) == list.end()) list.push_back(ip);
}

void addIpv4Addresses(const Context& ctx, const HostResolver& resolve, const std::string& host, std::vector<Ipv4>& list) {
  if (host.empty()) return;
  auto addresses = resolve(ctx, host);
  if (!addresses) return;  // a failed lookup contributes nothing
  // Parsing doubles as the filter: IPv6 and empty texts do not parse as IPv4 and drop out here.
  for (const auto& text : *addresses)
    if (auto ip = Ipv4::parse(text)) addOnce(list, *ip);
}

}  // namespace

Result<std::vector<Ipv4>> resolveBypassIps(const Context& ctx, const BypassHosts& hosts, const HostResolver& resolve,
                                           DeviceHandle& device, const WgKey& gateway) {
  std::vector<Ipv4> list;
  for (const auto* host : {&hosts.relayHost, &hosts.controlHost, &hosts.stunHost})
    addIpv4Addresses(ctx, resolve, *host, list);
  auto endpoint = peerEndpointHost(ctx, device, gateway.base64());
  if (!endpoint) return failWrap("get gateway endpoint IP", endpoint.error());
  // An IPv6 endpoint is no error here; the list may still hold enough without it.
  if (auto ip = Ipv4::parse(*endpoint)) addOnce(list, *ip);
  if (list.empty()) return fail("no bypass IPs resolved");
  return list;
}

}  // namespace cv::mesh
