/*
 * Makes SOAP calls over HTTP and reads the few reply fields the port mapping needs. Each call goes
 * through upnpSOAP, which checks the service type, wraps the arguments with soapEnvelope, posts
 * them and turns any status but 200 into an error text. That text matters to control flow:
 * upnpAddMapping searches it for the router's error code to decide on a second try. Element names
 * are looked up in lower case, whatever their case in the reply.
 */
#include "nat/upnp_soap.hpp"

#include <fmt/format.h>

#include "base/ip.hpp"
#include "base/text.hpp"
#include "nat/upnp_trust.hpp"
#include "nat/xml_elements.hpp"

namespace cv::nat {
namespace {

constexpr const char* kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kSoapEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr std::string_view kPermanentLeaseOnly = "725";

bool allDigits(std::string_view s) {
  // Without this an empty <errorCode> would count as a number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Nothing is escaped here: `arguments` must already be well-formed XML, and `action` serves as an
// element name.
std::string soapEnvelope(std::string_view serviceType, std::string_view action, std::string_view arguments) {
  return fmt::format(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"{}\" s:encodingStyle=\"{}\"><s:Body><u:{} xmlns:u=\"{}\">{}</u:{}>"
      "</s:Body></s:Envelope>",
      kSoapEnvelopeNs, kSoapEncodingNs, action, serviceType, arguments, action);
}

std::string soapErrorCode(std::string_view body) {
  auto elements = parseXmlElements(body);
  if (!elements) return "";
  const auto* code = firstElement(*elements, "errorcode");
  if (!code) return "";
  // Routers may put white space around the code; " 718 " gives "718", while "7x" gives "".
  auto text = trimSpace(code->text);
  return allDigits(text) ? std::string(text) : "";
}

Result<std::string> soapExternalIp(std::string_view body) {
  auto elements = parseXmlElements(body);
  // A body that does not parse and one without the element both leave a null pointer, and so give
  // the same error.
  const XmlElement* ip = elements ? firstElement(*elements, "newexternalipaddress") : nullptr;
  if (!ip) return fail("GetExternalIPAddress: no address in response");
  return std::string(trimSpace(ip->text));
}

Result<std::string> upnpSOAP(const Context& ctx, net::Client& http, const std::string& controlUrl,
                             const std::string& serviceType, std::string_view action, std::string_view arguments) {
  // Checked before the request is built, because the type goes unescaped into both a header and
  // the XML.
  if (!isPlainWanServiceType(serviceType)) return fail(fmt::format("{}: invalid service type", action));
  net::ClientRequest req;
  req.method = "POST";
  req.url = controlUrl;
  req.headers.set("Content-Type", "text/xml; charset=\"utf-8\"");
  req.headers.set("SOAPAction", fmt::format("\"{}#{}\"", serviceType, action));
  req.body = soapEnvelope(serviceType, action, arguments);
  auto reply = http.fetch(ctx, std::move(req), kSoapReadLimit);
  if (!reply) return fail(reply.error());
  if (reply->status == 200) return std::move(reply->body);
  auto code = soapErrorCode(reply->body);
  // A 500 with code 725 gives "AddPortMapping: HTTP 500 UPnP error 725"; the code must stay in
  // this text for the retry in upnpAddMapping to work.
  return fail(fmt::format("{}: HTTP {}{}", action, reply->status, code.empty() ? "" : " UPnP error " + code));
}

Result<std::string> upnpAddMapping(const Context& ctx, net::Client& http, const std::string& controlUrl,
                                   const std::string& serviceType, int externalPort, int internalPort,
                                   const std::string& internalClient, int leaseSec) {
  // The address is pasted into the XML as it stands, so only text that parses as IPv4 gets that
  // far.
  if (!Ipv4::parse(internalClient)) return fail("invalid internal client " + goQuote(internalClient));
  auto add = [&](int lease) {
    auto args = fmt::format(
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort><NewProtocol>UDP</NewProtocol>"
        "<NewInternalPort>{}</NewInternalPort><NewInternalClient>{}</NewInternalClient><NewEnabled>1</NewEnabled>"
        "<NewPortMappingDescription>{}</NewPortMappingDescription><NewLeaseDuration>{}</NewLeaseDuration>",
        externalPort, internalPort, internalClient, kMappingDescription, lease);
    return upnpSOAP(ctx, http, controlUrl, serviceType, "AddPortMapping", args);
  };
  auto added = add(leaseSec);
  // One retry at most: if lease 0 fails as well, that second error is the one returned.
  if (!added && added.error().message().find(kPermanentLeaseOnly) != std::string::npos) added = add(0);
  if (!added) return fail(added.error());
  auto reply = upnpSOAP(ctx, http, controlUrl, serviceType, "GetExternalIPAddress", "");
  if (!reply) return fail(reply.error());
  return soapExternalIp(*reply);
}

void upnpDeleteMapping(const Context& ctx, net::Client& http, const std::string& controlUrl,
                       const std::string& serviceType, int externalPort) {
  // Names the mapping by the same empty remote host, external port and protocol that
  // upnpAddMapping used. The internal address and port are not needed.
  auto args = fmt::format(
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort><NewProtocol>UDP</NewProtocol>",
      externalPort);
  (void)upnpSOAP(ctx, http, controlUrl, serviceType, "DeletePortMapping", args);
}

}  // namespace cv::nat
