/*
 * Finds a UPnP gateway by sending searches from one socket and reading the answers until a
 * deadline. Each answer's location is extracted, checked against the sender's host, and passed to
 * the describe callback. The first successful description ends the search; earlier failures are
 * kept only to explain an empty result.
 */
#include "nat/ssdp.hpp"

#include <array>
#include <set>

#include "base/text.hpp"
#include "nat/upnp_trust.hpp"

namespace cv::nat {
namespace {

constexpr size_t kSsdpReadBuffer = 2048;
constexpr std::array<const char*, 3> kSearchTargets{
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
};

// Plain comparisons work for negative chars too, for which std::isspace can be undefined.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::string ssdpSearchRequest(std::string_view searchTarget) {
  // MX lets devices delay their answers by up to 2 s, which fits in the default 3 s window. The
  // blank line ends the request.
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
         std::string(searchTarget) + "\r\n\r\n";
}

std::optional<std::string> ssdpLocation(std::string_view reply) {
  constexpr std::string_view kHeader = "\r\nlocation:";
  auto lower = toLower(reply);
  // Offsets found in the lowered copy index the original, which keeps the value's case; both must
  // have the same length.
  auto at = lower.find(kHeader);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + kHeader.size();
  while (i < reply.size() && isSpace(reply[i])) i++;
  size_t start = i;
  while (i < reply.size() && !isSpace(reply[i])) i++;
  if (i == start) return std::nullopt;
  return std::string(reply.substr(start, i - start));
}

Result<IgdService> upnpDiscover(const Context& ctx, const SsdpDeps& deps, const DescribeLocation& describe) {
  auto socket = deps.network.bind("0.0.0.0", 0);
  if (!socket) return fail(socket.error());
  // One absolute deadline, so a stream of answers cannot prolong the search.
  auto deadline = deps.clock.now() + deps.window;
  for (const char* target : kSearchTargets)
    if (auto st = (*socket)->sendTo(deps.group, ssdpSearchRequest(target)); !st) return fail(st.error());

  std::optional<Error> lastError;
  std::set<std::string> tried;
  std::array<char, kSsdpReadBuffer> buffer{};
  for (;;) {
    auto got = (*socket)->receiveFrom(ctx, buffer, deadline);
    if (!got) {
      // Checked before the time-out so that a cancelled call reports the context's error, not an
      // earlier lastError.
      if (ctx.done()) return fail(ctx.err());
      if (got.error().is(platform::errUdpTimeout())) break;
      return fail(got.error());
    }
    auto location = ssdpLocation(std::string_view(buffer.data(), got->bytes));
    // A router may answer several of the searches with one location; it is described once, even if
    // that failed.
    if (!location || tried.contains(*location)) continue;
    auto from = platform::parseUdpAddress(got->from);
    if (!from) continue;
    auto trusted = trustedLocation(*location, from->host);
    if (!trusted) {
      lastError = trusted.error();
      continue;
    }
    // Marked only once trusted: another host naming the router's location first must not
    // keep the router's own answer from being tried.
    tried.insert(*location);
    auto service = describe(ctx, *location);
    if (service) return service;
    lastError = service.error();
  }
  if (lastError) return fail(*lastError);
  return fail("no UPnP gateway answered SSDP");
}

}  // namespace cv::nat
