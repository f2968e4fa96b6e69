#pragma once
// The addresses that keep their route through the physical default gateway while the exit
// client sends everything else into the mesh: what the mesh itself needs to reach (the
// relay, the control server, the STUN server) and the gateway peer's own endpoint, whose
// tunnel packets would otherwise route into the tunnel.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "service/mesh/device_handle.hpp"
#include "service/mesh/endpoint_resolve.hpp"
#include "service/mesh/registration_values.hpp"

namespace cv::mesh {

struct BypassHosts {
  std::string relayHost;    // "relay." and the control domain
  std::string controlHost;  // the control URL's host
  std::string stunHost;
};

// Every IPv4 address of the relay host, then of the control host, then of the STUN host,
// then the gateway's endpoint address, each kept once at its first place. A lookup that
// fails gives nothing; an endpoint that is not IPv4 gives nothing either (its tunnel runs
// over IPv6, which the split routes do not take). Errors: "get gateway endpoint IP: ..."
// (peerEndpointHost's error), "no bypass IPs resolved" when nothing is left.
Result<std::vector<Ipv4>> resolveBypassIps(const Context& ctx, const BypassHosts& hosts, const HostResolver& resolve,
                                           DeviceHandle& device, const WgKey& gateway);

}  // namespace cv::mesh
