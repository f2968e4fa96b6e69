/*
 * Decides which parts of a UPnP answer may be acted on. trustedLocation comes first, since the URL
 * it returns is what resolveControlUrl later holds the control URL to. The functions share no
 * state, so that URL has to be passed from one step to the next.
 */
#include "nat/upnp_trust.hpp"

#include <cctype>

#include "base/ip.hpp"
#include "base/text.hpp"

namespace cv::nat {
namespace {

bool isLoopback(std::string_view host) {
  // A host that Ipv4::parse rejects counts as loopback too, so trustedLocation refuses it even
  // when it equals responderIp.
  auto ip = Ipv4::parse(host);
  return !ip || Cidr::parse("127.0.0.0/8")->contains(*ip);
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  // Without this an empty part would pass, as the loop has no character to reject.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool domainChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }
bool digitChar(char c) { return c >= '0' && c <= '9'; }

// The part of a URL before its path: "http://host:port".
std::string origin(const net::Url& u) { return u.scheme + "://" + u.hostPort(); }

}  // namespace

Result<net::Url> trustedLocation(std::string_view location, std::string_view responderIp) {
  auto url = net::Url::parse(location);
  if (!url) return fail(url.error());
  if (url->scheme != "http") return fail("location " + url->redacted() + " is not http");
  if (url->host != responderIp) return fail("location " + url->redacted() + " is not on the answering host " +
                                            std::string(responderIp));
  if (isLoopback(url->host)) return fail("location " + url->redacted() + " is not a LAN address");
  return url;
}

Result<net::Url> resolveControlUrl(const net::Url& base, std::string_view reference, const net::Url& location) {
  if (reference.empty() || hasControlChars(reference) || reference.find(' ') != std::string_view::npos)
    return fail("invalid control URL");
  std::string absolute;
  if (reference.find("://") != std::string_view::npos) {
    absolute = reference;
  } else if (startsWith(reference, "//")) {
    absolute = base.scheme + ":" + std::string(reference);
  } else if (startsWith(reference, "/")) {
    absolute = origin(base) + std::string(reference);
  } else {
    // Keeps the base path up to and including its last slash: "/desc/root.xml" gives "/desc/", so
    // "ctl" becomes "/desc/ctl". A path without a slash gives an empty dir, replaced by "/".
    auto dir = base.path.substr(0, base.path.rfind('/') == std::string::npos ? 0 : base.path.rfind('/') + 1);
    absolute = origin(base) + (dir.empty() ? "/" : dir) + std::string(reference);
  }
  auto url = net::Url::parse(absolute);
  if (!url) return fail(url.error());
  // Compared after parsing and with location, not base, so a reference or a base that names
  // another host or port is refused here.
  if (url->scheme != "http" || url->host != location.host || url->port != location.port)
    return fail("control URL " + url->redacted() + " is not on " + origin(location));
  return url;
}

bool isPlainWanServiceType(std::string_view type) {
  constexpr std::string_view kPrefix = "urn:";
  if (!startsWith(type, kPrefix)) return false;
  // "urn:a.b:service:WANIPConnection:1" leaves a.b, service, WANIPConnection and 1; one more colon
  // makes five parts and fails.
  auto parts = split(type.substr(kPrefix.size()), ':');
  if (parts.size() != 4) return false;
  return allOf(parts[0], domainChar) && parts[1] == "service" &&
         (parts[2] == "WANIPConnection" || parts[2] == "WANPPPConnection") && allOf(parts[3], digitChar);
}

}  // namespace cv::nat
