/*
 * Turns a router's XML description into the control URL and type of one service.
 * upnpParseDescription fetches the document and hands its body, with the address it came from, to
 * parseIgdDescription. That works on a flat element list in which a child names its parent by
 * index, so childText finds a service's fields by scanning the list.
 */
#include "nat/igd_description.hpp"

#include <optional>

#include "base/text.hpp"
#include "nat/upnp_trust.hpp"
#include "nat/xml_elements.hpp"

namespace cv::nat {
namespace {

// The trimmed text of the first child of `parent` named `name`.
std::string childText(const std::vector<XmlElement>& elements, int parent, std::string_view name) {
  for (const auto& e : elements)
    if (e.parent == parent && e.name == name) return std::string(trimSpace(e.text));
  return "";
}

}  // namespace

Result<IgdService> parseIgdDescription(std::string_view xml, std::string_view location) {
  auto noService = [&] { return fail("no WAN*Connection service in " + std::string(location)); };
  auto locationUrl = net::Url::parse(location);
  if (!locationUrl) return fail(locationUrl.error());
  auto elements = parseXmlElements(xml);
  if (!elements) return fail(elements.error());

  std::string baseText(location);
  for (const auto& e : *elements) {
    if (e.name != "urlbase" || trimSpace(e.text).empty()) continue;
    baseText = trimSpace(e.text);
    break;
  }
  auto base = net::Url::parse(baseText);
  // A non-empty URLBase that does not parse fails the whole description; there is no falling back
  // to the location.
  if (!base) return fail(base.error());

  std::optional<IgdService> ppp;
  for (size_t i = 0; i < elements->size(); i++) {
    if ((*elements)[i].name != "service") continue;
    auto type = childText(*elements, int(i), "servicetype");
    auto control = childText(*elements, int(i), "controlurl");
    bool ip = type.find(":WANIPConnection:") != std::string::npos;
    bool isPpp = type.find(":WANPPPConnection:") != std::string::npos;
    if ((!ip && !isPpp) || control.empty() || !isPlainWanServiceType(type)) continue;
    auto url = resolveControlUrl(*base, control, *locationUrl);
    // A control URL that cannot be resolved costs only this service; a later one may still match.
    if (!url) continue;
    IgdService service{url->toString(), type};
    if (ip) return service;
    // Held back, not returned, because a WANIPConnection further down still takes precedence.
    if (!ppp) ppp = service;
  }
  if (ppp) return *ppp;
  return noService();
}

Result<IgdService> upnpParseDescription(const Context& ctx, net::Client& http, const std::string& location) {
  net::ClientRequest req;
  req.url = location;
  auto reply = http.fetch(ctx, std::move(req), kDescriptionReadLimit);
  if (!reply) return fail(reply.error());
  return parseIgdDescription(reply->body, location);
}

}  // namespace cv::nat
