#pragma once
// Enforces the access policy of each registration on the mesh interface. The rule set is
// replaced only when the policy itself changes (a hash of it, not of the peer list), and
// every step is written to acl.log beside the service log so enforcement can be audited.
// One manager per process; overlapping applies run one after the other.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/acl_firewall.hpp"
#include "service/acl_policy.hpp"
#include "service/mesh/mesh_consumers.hpp"

namespace cv::service {

// lastHash after a missing policy has been reported once.
inline constexpr const char* kNilLoggedMarker = "_nil_logged_";

struct AclManagerDeps {
  platform::AclFirewall& firewall;
  std::string logPath;  // acl.log in the service's data folder
  // Null: the system clock, looked up at the first log line (its timer thread must not
  // start before the service has set up its signal handling).
  Clock* clock = nullptr;
  size_t maxRules = kMaxAccessRules;
};

class AclManager final : public mesh::AccessPolicyConsumer {
 public:
  explicit AclManager(AclManagerDeps deps) : deps_(std::move(deps)) {}

  // Reads the raw policy and applies it. Firewall and file errors are logged, never
  // returned; a policy that does not read leaves the rules in place.
  Status apply(const Context& ctx, const std::optional<std::string>& policy, const std::vector<mesh::MeshPeer>& peers,
               const std::string& interfaceName) override;
  void applyPolicy(const Context& ctx, const std::optional<MeshAccessPolicy>& policy,
                   const std::vector<mesh::MeshPeer>& peers, const std::string& interfaceName);

 private:
  void applyLocked(const Context& ctx, const std::optional<MeshAccessPolicy>& policy,
                   const std::vector<mesh::MeshPeer>& peers, const std::string& interfaceName);
  void populate(const Context& ctx, const MeshAccessPolicy& policy, const std::vector<mesh::MeshPeer>& peers,
                const std::string& interfaceName);
  // To the service log and appended to acl.log with the local time.
  void aclLog(const std::string& message);

  AclManagerDeps deps_;
  std::mutex mu_;  // serialises applies; guards lastHash_ and the firewall's rule set
  std::string lastHash_;
};

}  // namespace cv::service
