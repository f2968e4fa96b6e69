#pragma once
// The access-control rule set on the mesh interface: rules that allow or block traffic to
// and from mesh addresses, kept together so that the whole set is replaced or removed at
// once. Block rules win over allow rules whatever their order, and replies to traffic that
// was let through always pass (a stateful filter).
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::platform {

enum class AclDirection { Inbound, Outbound };
enum class AclAction { Allow, Block };
enum class AclProtocol { Any, Tcp, Udp, Icmp };

struct AclPortRange {
  uint16_t first = 0;
  uint16_t last = 0;  // equal to first for a single port
  bool operator==(const AclPortRange&) const = default;
};

struct AclRule {
  // Names the rule on the system (letters, digits, '-', '.', '_').
  std::string displayName;
  AclDirection direction = AclDirection::Inbound;
  AclAction action = AclAction::Allow;
  // The peer's side: an IPv4 address or an IPv4 network "a.b.c.d/n".
  std::string remoteAddress;
  AclProtocol protocol = AclProtocol::Any;
  // This device's port for inbound rules, the peer's port for outbound ones; empty: any.
  // Only for Tcp and Udp.
  std::vector<AclPortRange> ports;
  bool operator==(const AclRule&) const = default;
};

struct AclRuleSet {
  std::string interfaceName{};
  std::vector<AclRule> policyRules{};
  // Default-deny blocks for single peers: they apply only to what no policy rule allowed.
  std::vector<AclRule> peerBlocks{};
};

// Whether each rule took: one status per rule, in the order given.
struct AclInstallResult {
  std::vector<Status> policyRules;
  std::vector<Status> peerBlocks;
};

class AclFirewall {
 public:
  virtual ~AclFirewall() = default;
  // Removes every rule of the set; a set that is not there is fine. Best effort.
  virtual void flush(const Context& ctx) = 0;
  // Replaces the whole set with `rules`. A rule the system refuses is reported in its slot
  // and the others still apply.
  virtual AclInstallResult replace(const Context& ctx, const AclRuleSet& rules) = 0;
};

// Checks that each value of a rule is safe to place in a command text: the name's
// characters, the address form, port ranges 1-65535 with first <= last, ports only with
// Tcp or Udp. The builders of both systems refuse a rule that fails.
Status checkAclRule(const AclRule& rule);
// "22", "22,80-90": the port list as both systems write it.
std::string aclPortList(const std::vector<AclPortRange>& ports);

}  // namespace cv::platform
