#pragma once
// The control server's domain: taken from each join's control URL and used by the parts
// that build addresses from it (the relay's WebSocket URL).
#include <string>
#include <string_view>

namespace cv::service {

// The build's default control domain (CV_DEFAULT_CONTROL_DOMAIN).
std::string_view defaultControlDomain();
// The URL's host name without port or brackets; the default control domain when the URL
// does not parse, has no host, or names a host that is not a plain DNS name or IP address.
std::string controlDomain(std::string_view controlUrl);

// The process-wide control domain; the default until a join sets it.
std::string activeControlDomain();
void setActiveControlDomain(std::string domain);

}  // namespace cv::service
