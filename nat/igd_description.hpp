#pragma once
// A router's UPnP device description: the control URL and type of its WAN connection
// service (WANIPConnection preferred over WANPPPConnection).
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/client.hpp"

namespace cv::nat {

inline constexpr size_t kDescriptionReadLimit = 262144;

struct IgdService {
  std::string controlUrl;
  std::string serviceType;
};

// The base is a non-empty URLBase, else `location`; each service's controlURL is resolved
// against it and must stay on the location's host and port (services that do not, or
// whose type is not a plain WAN connection URN, are passed over). The first
// WANIPConnection wins; a WANPPPConnection counts when none follows. None: "no
// WAN*Connection service in <location>".
Result<IgdService> parseIgdDescription(std::string_view xml, std::string_view location);

// GETs `location` (the status is not checked; at most kDescriptionReadLimit bytes) and
// parses it. The client's options bound the time.
Result<IgdService> upnpParseDescription(const Context& ctx, net::Client& http, const std::string& location);

}  // namespace cv::nat
