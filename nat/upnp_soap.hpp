#pragma once
// SOAP calls to a router's WAN connection service: add and delete the UDP port mapping,
// and ask for the external address.
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/client.hpp"

namespace cv::nat {

inline constexpr size_t kSoapReadLimit = 65536;
inline constexpr const char* kMappingDescription = "Corvane mesh";

// The request body for `action` with its argument elements.
std::string soapEnvelope(std::string_view serviceType, std::string_view action, std::string_view arguments);
// The UPnP error code (<errorCode> with only digits) in a fault reply; "" when none.
std::string soapErrorCode(std::string_view body);
// The trimmed <NewExternalIPAddress>; "GetExternalIPAddress: no address in response".
Result<std::string> soapExternalIp(std::string_view body);

// POSTs the call; status 200 gives the body (at most kSoapReadLimit bytes), any other
// status "<action>: HTTP <status>[ UPnP error <code>]". `serviceType` must be a plain WAN
// connection URN (it goes into the SOAPAction header).
Result<std::string> upnpSOAP(const Context& ctx, net::Client& http, const std::string& controlUrl,
                             const std::string& serviceType, std::string_view action, std::string_view arguments);

// AddPortMapping for UDP (retried with lease 0 when the router answers error 725: it takes
// only permanent leases), then GetExternalIPAddress. Gives the external IP.
Result<std::string> upnpAddMapping(const Context& ctx, net::Client& http, const std::string& controlUrl,
                                   const std::string& serviceType, int externalPort, int internalPort,
                                   const std::string& internalClient, int leaseSec);

// DeletePortMapping for UDP `externalPort`; the outcome is not looked at.
void upnpDeleteMapping(const Context& ctx, net::Client& http, const std::string& controlUrl,
                       const std::string& serviceType, int externalPort);

}  // namespace cv::nat
