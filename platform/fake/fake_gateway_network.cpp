/*
 * Models a gateway's forwarding and NAT as a log of calls plus a map from role to source list. The
 * overrides pass one line of text to recordLocked, which logs it and decides whether the scripted
 * failure applies; the state change then depends on that status. Forwarding calls leave nothing
 * but their line, while the NAT calls also work on the map. Tests read both under the same mutex.
 */
#include "platform/fake/fake_gateway_network.hpp"

#include <utility>

#include "base/text.hpp"

namespace cv::platform {
namespace {

const char* roleName(GatewayRole role) { return role == GatewayRole::Exit ? "exit" : "vpn"; }

std::vector<std::string> sourceTexts(const std::vector<Ipv4>& sources) {
  std::vector<std::string> texts;
  for (const auto& ip : sources) texts.push_back(ip.toString());
  return texts;
}

}  // namespace

void FakeGatewayNetwork::setWan(Result<std::string> wan) {
  std::lock_guard lock(mu_);
  wan_ = std::move(wan);
}

void FakeGatewayNetwork::setOneNatPerPrefix(bool on) {
  std::lock_guard lock(mu_);
  oneNatPerPrefix_ = on;
}

void FakeGatewayNetwork::failOn(std::string prefix, std::string error) {
  std::lock_guard lock(mu_);
  failPrefix_ = std::move(prefix);
  failError_ = std::move(error);
}

std::vector<std::string> FakeGatewayNetwork::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeGatewayNetwork::takeCalls() {
  std::lock_guard lock(mu_);
  // Reads and clears under one lock, so no call recorded meanwhile is lost between the two.
  return std::exchange(calls_, {});
}

std::optional<std::vector<std::string>> FakeGatewayNetwork::nat(GatewayRole role) const {
  std::lock_guard lock(mu_);
  auto it = nats_.find(role);
  // No NAT and a NAT with no sources differ: the first gives nullopt, the second an empty list.
  if (it == nats_.end()) return std::nullopt;
  return it->second;
}

// The caller must already hold mu_; locking again here would deadlock, and holding it keeps the
// log line and the state change together.
Status FakeGatewayNetwork::recordLocked(std::string call) {
  calls_.push_back(call);
  // Every text starts with the empty prefix, so without the first test an unset script would fail
  // all calls. "create exit" fails only the exit role's creation.
  if (!failPrefix_.empty() && call.starts_with(failPrefix_)) return fail(failError_);
  return ok();
}

Result<std::string> FakeGatewayNetwork::detectWan(const Context&, const std::string& meshInterface) {
  std::lock_guard lock(mu_);
  // A failure scripted by prefix comes before wan_, which may itself hold an error.
  if (auto st = recordLocked("detect " + meshInterface); !st) return fail(st.error());
  return wan_;
}

Status FakeGatewayNetwork::enableForwarding(const Context&, const ForwardingScope& scope) {
  std::vector<std::string> subnets;
  for (const auto& subnet : scope.advertisedSubnets) subnets.push_back(subnet.toString());
  std::lock_guard lock(mu_);
  return recordLocked("forward " + scope.wan + " " + scope.meshInterface + " " + goList(subnets));
}

Status FakeGatewayNetwork::stopMeshForwarding(const Context&, const std::string& meshInterface) {
  std::lock_guard lock(mu_);
  return recordLocked("unforward " + meshInterface);
}

Status FakeGatewayNetwork::createNat(const Context&, const GatewayNat& nat) {
  auto sources = sourceTexts(nat.sources);
  std::lock_guard lock(mu_);
  auto st = recordLocked(std::string("create ") + roleName(nat.role) + " " + goList(sources));
  // Runs even when the call is about to fail, so a failed create leaves the role without its
  // former NAT.
  nats_.erase(nat.role);  // a leftover of the same name goes first, whatever follows
  if (!st) return st;
  // The role's own entry is gone by now, so what remains belongs to another role; creating the
  // same role twice passes.
  if (oneNatPerPrefix_ && !nats_.empty())
    return fail(std::string("a NAT for ") + kMeshPrefix + " exists already");
  nats_[nat.role] = std::move(sources);
  return ok();
}

Status FakeGatewayNetwork::updateNatSources(const Context&, const GatewayNat& nat) {
  auto sources = sourceTexts(nat.sources);
  std::lock_guard lock(mu_);
  if (auto st = recordLocked(std::string("update ") + roleName(nat.role) + " " + goList(sources)); !st) return st;
  // A role without a NAT is not given one, and the update still succeeds.
  if (auto it = nats_.find(nat.role); it != nats_.end()) it->second = std::move(sources);
  return ok();
}

Status FakeGatewayNetwork::removeNat(const Context&, GatewayRole role) {
  std::lock_guard lock(mu_);
  // Unlike createNat, a scripted failure here leaves the NAT in place.
  if (auto st = recordLocked(std::string("remove ") + roleName(role)); !st) return st;
  nats_.erase(role);
  return ok();
}

bool FakeGatewayNetwork::natCoversMeshPrefix(const Context&) {
  std::lock_guard lock(mu_);
  // A scripted failure on "covers" gives false even while NATs exist, as a bool has no room for
  // the error.
  return recordLocked("covers") && !nats_.empty();
}

}  // namespace cv::platform
