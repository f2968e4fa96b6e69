/*
 * Turns a peer endpoint with a host name into one with an address literal. resolveEndpoint calls
 * the resolver it is given just for names; systemHostResolver builds the one that asks the system.
 */
#include "service/mesh/endpoint_resolve.hpp"

#include "base/ip.hpp"
#include "net/dial.hpp"

namespace cv::mesh {

HostResolver systemHostResolver(Duration timeout) {
  return [timeout](const Context& ctx, const std::string& host) { return net::lookupAddresses(ctx, host, timeout); };
}

std::string resolveEndpoint(const Context& ctx, std::string_view endpoint, const HostResolver& resolve) {
  // Splitting at the last colon leaves "2001:db8:" as the host of a bare "2001:db8::1"; the colons
  // still in it mark an address.
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::string(endpoint);
  auto host = endpoint.substr(0, colon);
  auto port = endpoint.substr(colon + 1);
  // A bracketed or bare IPv6 address, or an IPv4 one: nothing to look up.
  if (host.empty() || host.front() == '[' || host.find(':') != std::string_view::npos || Ipv4::parse(host))
    return std::string(endpoint);
  auto found = resolve(ctx, std::string(host));
  if (!found || found->empty()) return {};
  const std::string& address = found->front();
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::string(port);
  return address + ":" + std::string(port);
}

}  // namespace cv::mesh
