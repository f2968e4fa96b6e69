#pragma once
// From policy rules to firewall rules: names, directions, protocols and ports, each value
// checked before it can reach a command, and the peers a default-deny policy still allows.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acl_firewall.hpp"
#include "service/acl_policy.hpp"
#include "service/mesh/mesh_types.hpp"

namespace cv::service {

// A port list longer than this many entries is refused.
inline constexpr size_t kMaxPortListEntries = 64;

// "22", "22,80-90": ports 1-65535, ranges low to high; empty or "*" (after trimming) is any
// port, given as an empty list.
Result<std::vector<platform::AclPortRange>> parsePortList(std::string_view text);

// The firewall rules for the policy rule at `position` ("both" gives a TCP and a UDP rule).
// None for a rule without target_ip or target_cidr; an error for a value that fails its
// check (address, ports, an unknown protocol word).
Result<std::vector<platform::AclRule>> firewallRulesFor(const MeshAccessRule& rule, size_t position);

// Mesh IPs the policy's allow rules let in and out: a target_ip as written, or every peer
// whose mesh IP lies in target_cidr.
struct AllowedPeers {
  std::set<std::string> in;
  std::set<std::string> out;
};
AllowedPeers allowedPeers(const MeshAccessPolicy& policy, const std::vector<mesh::MeshPeer>& peers);

// The default-deny block for one peer and direction: "CV-ACL-deny-<direction>-<ip>".
platform::AclRule peerBlock(const std::string& ip, platform::AclDirection direction);

}  // namespace cv::service
