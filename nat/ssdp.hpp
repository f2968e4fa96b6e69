#pragma once
// UPnP gateway discovery: M-SEARCH requests to the SSDP group, then the LOCATION of each
// answer, described in turn until one names a WAN connection service.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "nat/igd_description.hpp"
#include "platform/udp_socket.hpp"

namespace cv::nat {

inline constexpr const char* kSsdpGroup = "239.255.255.250:1900";

struct SsdpDeps {
  platform::UdpNetwork& network;
  Clock& clock;  // the network's clock: the collection window runs on it
  std::string group = kSsdpGroup;
  Duration window = std::chrono::seconds(3);
};

// The M-SEARCH request for one search target.
std::string ssdpSearchRequest(std::string_view searchTarget);
// The LOCATION header's value ("\r\nlocation:" in any case, white space, then the value
// up to the next white space); none when absent or empty.
std::optional<std::string> ssdpLocation(std::string_view reply);

using DescribeLocation = std::function<Result<IgdService>(const Context& ctx, const std::string& location)>;

// Searches for the three targets, then for `window` from the first send describes each new
// location whose answer passes trustedLocation. The first description that succeeds is the
// answer; when the window ends, the last error, or "no UPnP gateway answered SSDP".
Result<IgdService> upnpDiscover(const Context& ctx, const SsdpDeps& deps, const DescribeLocation& describe);

}  // namespace cv::nat
