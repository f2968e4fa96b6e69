/*
 * Translates policy rules into firewall rules and works out which peers the allow rules cover.
 * firewallRulesFor picks the address, has protocolsFor and parsePortList read the other words,
 * then builds one rule per protocol and passes each through platform::checkAclRule. allowedPeers
 * and peerBlock serve the default-deny side: one collects the addresses let through, the other
 * builds the block for a single address. Nothing here touches the firewall or keeps state; the
 * functions only return values.
 */
#include "service/acl_rules.hpp"

#include <fmt/format.h>

#include "base/integer_text.hpp"
#include "base/text.hpp"

namespace cv::service {
namespace {

using platform::AclAction;
using platform::AclDirection;
using platform::AclPortRange;
using platform::AclProtocol;
using platform::AclRule;

std::optional<uint16_t> portNumber(std::string_view text) {
  // Five digits are enough for 65535, so longer text is refused before any conversion. The digit
  // check below also keeps out signs and spaces, so "+22" is no port.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  auto n = parseInt64(text);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return uint16_t(*n);
}

struct ProtocolChoice {
  AclProtocol protocol;
  std::string nameSuffix;  // the protocol in the rule's display name
};

// Matches the word without regard to case and gives one entry per firewall rule needed, so "both"
// yields two. For "any" the name suffix is the upper-cased word, "ANY"; an empty word gives an
// empty suffix.
Result<std::vector<ProtocolChoice>> protocolsFor(const std::string& word) {
  std::string lower = toLower(word);
  std::string upper = word;
  // The cast matters because std::toupper is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (lower == "both") return std::vector<ProtocolChoice>{{AclProtocol::Tcp, "TCP"}, {AclProtocol::Udp, "UDP"}};
  if (lower == "tcp") return std::vector<ProtocolChoice>{{AclProtocol::Tcp, "TCP"}};
  if (lower == "udp") return std::vector<ProtocolChoice>{{AclProtocol::Udp, "UDP"}};
  if (lower == "icmp") return std::vector<ProtocolChoice>{{AclProtocol::Icmp, "ICMP"}};
  if (lower.empty() || lower == "any") return std::vector<ProtocolChoice>{{AclProtocol::Any, upper}};
  return fail("unknown protocol " + goQuote(word));
}

const char* directionName(AclDirection d) { return d == AclDirection::Inbound ? "inbound" : "outbound"; }

}  // namespace

Result<std::vector<AclPortRange>> parsePortList(std::string_view text) {
  std::string_view list = trimSpace(text);
  if (list.empty() || list == "*") return std::vector<AclPortRange>{};
  auto entries = split(list, ',');
  // The limit counts entries, not ports: "1-65535" is one entry. It is checked before any entry is
  // read.
  if (entries.size() > kMaxPortListEntries) return fail("port list has more than " + std::to_string(kMaxPortListEntries) + " entries");
  std::vector<AclPortRange> ranges;
  for (const auto& entry : entries) {
    auto dash = entry.find('-');
    // Without a dash, find gives npos and substr takes the whole entry, so "22" becomes the range
    // 22-22. "80-90" splits into 80 and 90. "80-" leaves an empty second half and "1-2-3" leaves
    // "2-3", and portNumber refuses both.
    auto first = portNumber(std::string_view(entry).substr(0, dash));
    auto last = dash == std::string::npos ? first : portNumber(std::string_view(entry).substr(dash + 1));
    // One bad entry refuses the whole list, so a caller never gets part of it.
    if (!first || !last || *first > *last) return fail("invalid port list " + goQuote(text));
    ranges.push_back({*first, *last});
  }
  return ranges;
}

Result<std::vector<AclRule>> firewallRulesFor(const MeshAccessRule& rule, size_t position) {
  // target_ip wins when both are set; allowedPeers uses the same precedence, and the two must stay
  // in step.
  std::string address = !rule.targetIp.empty() ? rule.targetIp : rule.targetCidr;
  // This comes before the protocol and ports are read, so bad values in a rule without an address
  // raise no error.
  if (address.empty()) return std::vector<AclRule>{};
  // Puts the rule's position in front of each error, so that the message tells which policy rule
  // failed.
  auto failure = [&](const Error& e) { return fail(fmt::format("rule {}: {}", position, e.message())); };
  auto protocols = protocolsFor(rule.protocol);
  if (!protocols) return failure(protocols.error());
  auto ports = parsePortList(rule.ports);
  if (!ports) return failure(ports.error());

  AclDirection direction = rule.direction == "in" ? AclDirection::Inbound : AclDirection::Outbound;
  std::vector<AclRule> out;
  for (const auto& choice : *protocols) {
    // Only TCP and UDP rules carry ports. For ICMP and "any" the list has still been parsed, so a
    // malformed one fails the rule, but it is not passed on.
    bool takesPorts = choice.protocol == AclProtocol::Tcp || choice.protocol == AclProtocol::Udp;
    AclRule r{
        .displayName = fmt::format("CV-ACL-{}-{}-{}", directionName(direction), position, choice.nameSuffix),
        .direction = direction,
        .action = rule.action == "deny" ? AclAction::Block : AclAction::Allow,
        .remoteAddress = address,
        .protocol = choice.protocol,
        .ports = takesPorts ? *ports : std::vector<AclPortRange>{},
    };
    // Returning here discards the rules already built, so "both" gives its TCP and UDP rules
    // together or an error.
    if (auto st = platform::checkAclRule(r); !st) return failure(st.error());
    out.push_back(std::move(r));
  }
  return out;
}

AllowedPeers allowedPeers(const MeshAccessPolicy& policy, const std::vector<mesh::MeshPeer>& peers) {
  AllowedPeers allowed;
  for (const auto& rule : policy.rules) {
    if (rule.action != "allow") continue;
    // A direction other than "in" or "out" gives a null set, and the rule is then skipped.
    std::set<std::string>* into = rule.direction == "in" ? &allowed.in : rule.direction == "out" ? &allowed.out : nullptr;
    if (!into) continue;
    if (!rule.targetIp.empty()) {
      into->insert(rule.targetIp);
      continue;
    }
    if (rule.targetCidr.empty()) continue;
    // A range is expanded to the peers known now, so the result has to be computed again when the
    // peer list changes. Peers without a mesh IP are passed over.
    for (const auto& peer : peers)
      if (peer.meshIp && ipv4InCIDR(peer.meshIp->toString(), rule.targetCidr)) into->insert(peer.meshIp->toString());
  }
  return allowed;
}

// The empty port list and AclProtocol::Any make the block cover all traffic with that address in
// one direction; blocking both ways takes two calls.
AclRule peerBlock(const std::string& ip, AclDirection direction) {
  return AclRule{.displayName = fmt::format("CV-ACL-deny-{}-{}", directionName(direction), ip),
                 .direction = direction,
                 .action = AclAction::Block,
                 .remoteAddress = ip,
                 .protocol = AclProtocol::Any,
                 .ports = {}};
}

}  // namespace cv::service
