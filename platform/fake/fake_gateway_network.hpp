#pragma once
// A GatewayNetwork for tests: records each call as one line of text, keeps the NATs in
// place by role with their sources, fails on request, and can follow Windows' rule of one
// NAT per internal prefix (a second role's NAT cannot be created while the first exists).
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gateway_network.hpp"

namespace cv::platform {

class FakeGatewayNetwork final : public GatewayNetwork {
 public:
  // What detectWan gives: the interface, or an error. Starts as "eth0".
  void setWan(Result<std::string> wan);
  void setOneNatPerPrefix(bool on);
  // Calls whose record starts with `prefix` fail with `error`; an empty prefix fails none.
  void failOn(std::string prefix, std::string error);

  // "detect <mesh>", "forward <wan> <mesh> [subnets]", "unforward <mesh>", "create exit|vpn [sources]",
  // "update exit|vpn [sources]", "remove exit|vpn", "covers"; takeCalls() clears them.
  std::vector<std::string> calls() const;
  std::vector<std::string> takeCalls();
  // The sources of the role's NAT, or none when it has no NAT.
  std::optional<std::vector<std::string>> nat(GatewayRole role) const;

  Result<std::string> detectWan(const Context& ctx, const std::string& meshInterface) override;
  Status enableForwarding(const Context& ctx, const ForwardingScope& scope) override;
  Status stopMeshForwarding(const Context& ctx, const std::string& meshInterface) override;
  Status createNat(const Context& ctx, const GatewayNat& nat) override;
  Status updateNatSources(const Context& ctx, const GatewayNat& nat) override;
  Status removeNat(const Context& ctx, GatewayRole role) override;
  bool natCoversMeshPrefix(const Context& ctx) override;

 private:
  Status recordLocked(std::string call);
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::string> calls_;
  Result<std::string> wan_ = std::string("eth0");
  bool oneNatPerPrefix_ = false;
  std::string failPrefix_;
  std::string failError_;
  std::map<GatewayRole, std::vector<std::string>> nats_;
};

}  // namespace cv::platform
