#pragma once
// The control server's domain: taken from each join's control URL and used by the parts
// that build addresses from it (the relay's WebSocket URL).
#include <string>
#include <string_view>

#include "platform/paths.hpp"

namespace cv::service {

// The build's default control domain (CV_DEFAULT_CONTROL_DOMAIN).
std::string_view defaultControlDomain();
// The URL's host name without port or brackets; the default control domain when the URL
// does not parse, has no host, or names a host that is not a plain DNS name or IP address.
std::string controlDomain(std::string_view controlUrl);

// "https://" and the default control domain.
std::string defaultControlUrl();
// The machine's control server: CV_CONTROL in the service's environment, else the default.
std::string machineControlUrl(const platform::Paths& paths);
// Whether two control URLs name the same server: scheme, host and port compared without
// case, the path without trailing slashes, the query as written. Text that does not parse
// only equals the same text.
bool sameControlServer(std::string_view a, std::string_view b);

// The process-wide control domain; the default until a join sets it.
std::string activeControlDomain();
void setActiveControlDomain(std::string domain);

}  // namespace cv::service
