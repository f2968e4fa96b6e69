#pragma once
// What a privileged service may accept from a host that answers SSDP: any machine on the
// LAN can answer, so the description must come from the answering host itself over plain
// http, the control URL must point back to that same host and port, and the service type
// (it goes into a request header) must be a plain WAN connection URN.
#include <string_view>

#include "base/error.hpp"
#include "net/url.hpp"

namespace cv::nat {

// `location` parsed, when it is an http URL whose host is `responderIp` (the SSDP reply's
// source address) and that address is not a loopback one.
Result<net::Url> trustedLocation(std::string_view location, std::string_view responderIp);

// `reference` (absolute, or relative to `base`) resolved; it must be http on the
// location's host and port.
Result<net::Url> resolveControlUrl(const net::Url& base, std::string_view reference, const net::Url& location);

// "urn:<domain>:service:WANIPConnection:<n>" or the same with WANPPPConnection, where the
// domain holds only letters, digits, '.' and '-', and <n> is decimal digits.
bool isPlainWanServiceType(std::string_view serviceType);

}  // namespace cv::nat
