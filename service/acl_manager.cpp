/*
 * Turns an access policy into a firewall rule set and installs it, logging the steps on the way.
 * Both entry points take the mutex and hand over to applyLocked, which compares the policy's hash
 * with the last one and then does nothing, flushes, or goes on to populate. There the whole set is
 * built in memory, policy rules and per-peer blocks, before a single replace call installs it. The
 * new hash is stored even if the firewall refused single rules, so an unchanged policy is not
 * tried again.
 */
#include "service/acl_manager.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"
#include "service/acl_rules.hpp"
#include "service/rfc3339.hpp"

namespace cv::service {

using platform::AclDirection;

void AclManager::aclLog(const std::string& message) {
  CV_LOG("{}", message);
  // The audit copy is best effort: the service log above already has the line.
  if (!ensureDir(platform::dirName(deps_.logPath), 0755)) return;
  (void)appendFile(deps_.logPath, formatRfc3339Local((deps_.clock ? *deps_.clock : systemClock()).now()) + " " + message + "\n", 0644);
}

Status AclManager::apply(const Context& ctx, const std::optional<std::string>& policy,
                         const std::vector<mesh::MeshPeer>& peers, const std::string& interfaceName) {
  // Parsing and logging also happen under the lock, so the log lines of two overlapping applies do
  // not mix.
  std::lock_guard lock(mu_);
  if (!policy) {
    applyLocked(ctx, std::nullopt, peers, interfaceName);
    return ok();
  }
  auto parsed = parseAccessPolicy(*policy, deps_.maxRules);
  // lastHash_ stays as it is too, so the previous policy is still recognised as unchanged when it
  // comes again.
  if (!parsed) {
    aclLog(fmt::format("[acl] apply: policy unreadable, rules left as they are: {}", parsed.error().message()));
    return ok();
  }
  // The stored list is already cut, so the sum gives the number received: 5 kept and 3 dropped are
  // logged as 8.
  if (parsed->droppedRules > 0)
    aclLog(fmt::format("[acl] apply: policy has {} rules, only the first {} are used",
                       parsed->policy.rules.size() + parsed->droppedRules, parsed->policy.rules.size()));
  applyLocked(ctx, parsed->policy, peers, interfaceName);
  return ok();
}

void AclManager::applyPolicy(const Context& ctx, const std::optional<MeshAccessPolicy>& policy,
                             const std::vector<mesh::MeshPeer>& peers, const std::string& interfaceName) {
  std::lock_guard lock(mu_);
  applyLocked(ctx, policy, peers, interfaceName);
}

void AclManager::applyLocked(const Context& ctx, const std::optional<MeshAccessPolicy>& policy,
                             const std::vector<mesh::MeshPeer>& peers, const std::string& interfaceName) {
  if (policy)
    aclLog(fmt::format("[acl] apply: policy received — default={}, {} rule(s), ifAlias={}", policy->defaultPolicy,
                       policy->rules.size(), goQuote(interfaceName)));
  else
    aclLog("[acl] apply: policy=nil — control plane did not ship one");

  std::string hash = policyHash(policy);
  // A missing policy hashes to the empty string, which is also what lastHash_ starts with, so a
  // first call without a policy ends here and leaves the firewall alone.
  if (hash == lastHash_) {
    if (lastHash_.empty()) {
      aclLog("[acl] policy stays nil — no enforcement on this device");
      // The marker differs from the empty hash, so the next missing policy passes the check above,
      // flushes and stores the empty hash again. It cannot equal a policy's hash, which is 16 hex
      // digits.
      lastHash_ = kNilLoggedMarker;
    }
    return;
  }
  if (!policy || (policy->defaultPolicy == "allow" && policy->rules.empty())) {
    deps_.firewall.flush(ctx);
    lastHash_ = hash;
    aclLog(fmt::format("[acl] enforcement off ({})", policy ? "allow-all + 0 rules" : "nil"));
    return;
  }
  populate(ctx, *policy, peers, interfaceName);
  lastHash_ = hash;
  aclLog(fmt::format("[acl] enforcement on — default={}, {} rule(s)", policy->defaultPolicy, policy->rules.size()));
}

void AclManager::populate(const Context& ctx, const MeshAccessPolicy& policy, const std::vector<mesh::MeshPeer>& peers,
                          const std::string& interfaceName) {
  platform::AclRuleSet set{.interfaceName = interfaceName};
  for (size_t i = 0; i < policy.rules.size(); ++i) {
    // The index is the rule's place in the policy; a skipped rule does not shift the numbers of
    // those after it.
    auto rules = firewallRulesFor(policy.rules[i], i);
    if (!rules) {
      aclLog(fmt::format("[acl] rule install failed (skipping): {}", rules.error().message()));
      continue;
    }
    set.policyRules.insert(set.policyRules.end(), rules->begin(), rules->end());
  }

  // Traffic from addresses outside the peer list is not blocked by the default.
  bool defaultDeny = policy.defaultPolicy == "deny";
  AllowedPeers allowed = allowedPeers(policy, peers);
  if (defaultDeny) {
    for (const auto& peer : peers) {
      if (!peer.meshIp) continue;
      std::string ip = peer.meshIp->toString();
      // A peer allowed in neither direction gets two blocks, one allowed in both gets none.
      if (!allowed.out.contains(ip)) set.peerBlocks.push_back(peerBlock(ip, AclDirection::Outbound));
      if (!allowed.in.contains(ip)) set.peerBlocks.push_back(peerBlock(ip, AclDirection::Inbound));
    }
  }

  auto result = deps_.firewall.replace(ctx, set);
  // Statuses belong to rules by index; the second bound keeps the loop inside a shorter result
  // list.
  for (size_t i = 0; i < set.policyRules.size() && i < result.policyRules.size(); ++i)
    if (!result.policyRules[i])
      aclLog(fmt::format("[acl] rule install failed (skipping): {}: {}", set.policyRules[i].displayName,
                         result.policyRules[i].error().message()));
  if (!defaultDeny) return;
  int blockedOut = 0;
  int blockedIn = 0;
  for (size_t i = 0; i < set.peerBlocks.size() && i < result.peerBlocks.size(); ++i) {
    const auto& block = set.peerBlocks[i];
    bool outbound = block.direction == AclDirection::Outbound;
    if (!result.peerBlocks[i]) {
      aclLog(fmt::format("[acl] per-peer deny failed ({} {}): {}", outbound ? "outbound" : "inbound",
                         block.remoteAddress, result.peerBlocks[i].error().message()));
      continue;
    }
    // The conditional yields the counter itself, so the increment lands on the chosen variable.
    ++(outbound ? blockedOut : blockedIn);
  }
  // The blocked numbers count installed blocks, while the allowed ones come from the policy and
  // include an address whose own allow rule was refused.
  aclLog(fmt::format("[acl] default-deny installed: out blocked={}, in blocked={}, allowed_out={}, allowed_in={}",
                     blockedOut, blockedIn, allowed.out.size(), allowed.in.size()));
}

}  // namespace cv::service
