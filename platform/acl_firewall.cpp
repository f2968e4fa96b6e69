/*
 * Vets one firewall rule and turns port ranges into text. The check stops at the first fault and
 * returns an error that names it. Rendering ports checks nothing, so it relies on ranges that have
 * already passed.
 */
#include "platform/acl_firewall.hpp"

#include "base/ip.hpp"
#include "base/text.hpp"

namespace cv::platform {
namespace {

bool displayNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

Status checkAclRule(const AclRule& rule) {
  if (rule.displayName.empty() || rule.displayName.size() > 128)
    return fail("invalid rule name " + goQuote(rule.displayName));
  for (char c : rule.displayName)
    if (!displayNameChar(c)) return fail("invalid rule name " + goQuote(rule.displayName));
  bool isNetwork = rule.remoteAddress.find('/') != std::string::npos;
  bool addressOk = isNetwork ? bool(Cidr::parse(rule.remoteAddress)) : bool(Ipv4::parse(rule.remoteAddress));
  if (!addressOk) return fail("invalid remote address " + goQuote(rule.remoteAddress));
  bool portProtocol = rule.protocol == AclProtocol::Tcp || rule.protocol == AclProtocol::Udp;
  if (!rule.ports.empty() && !portProtocol) return fail("ports need tcp or udp in rule " + rule.displayName);
  // Refusing 0 as first also rules it out as last, which may not be smaller; uint16_t keeps both
  // within 65535.
  for (const auto& range : rule.ports)
    if (range.first == 0 || range.first > range.last)
      return fail("invalid port range in rule " + rule.displayName);
  return ok();
}

std::string aclPortList(const std::vector<AclPortRange>& ports) {
  std::string out;
  for (const auto& range : ports) {
    if (!out.empty()) out += ',';
    out += std::to_string(range.first);
    if (range.last != range.first) out += '-' + std::to_string(range.last);
  }
  return out;
}

}  // namespace cv::platform
