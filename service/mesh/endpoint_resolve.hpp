#pragma once
// Peer endpoints for the WireGuard device, which takes only address literals: a host name in
// a registration is looked up once per probe, through a resolver the caller hands in.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::mesh {

// A host name's addresses as text ("192.0.2.7", "2001:db8::1"), first preferred.
using HostResolver = std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)>;

// The system's resolver, each lookup bounded by `timeout` (a stuck DNS server must not hold
// the sync loop).
HostResolver systemHostResolver(Duration timeout = std::chrono::seconds(5));

// A text that does not split into host and port, or whose host is already an address, comes
// back unchanged. Otherwise the host is looked up and the first address is used with the
// original port ("[v6]:port" for IPv6). A failed or empty lookup gives "".
std::string resolveEndpoint(const Context& ctx, std::string_view endpoint, const HostResolver& resolve);

}  // namespace cv::mesh
