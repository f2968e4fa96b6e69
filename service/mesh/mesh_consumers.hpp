#pragma once
// Who receives each registration besides the mesh itself: the exit and VPN gateways, the
// feature managers, the reverse tunnel and the access policy. They are process-wide and
// shared by successive meshes; an absent block is passed as absent and each consumer
// decides what that means. Every apply takes the context of the round (or of the stop) that
// calls it: an apply that waits for anything ends when the context does, with its error.
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "service/mesh/mesh_types.hpp"

namespace cv::mesh {

struct FeatureContext {
  std::string meshIp;  // empty when the mesh stops
  std::string controlUrl;
  std::string token;
};

// The gateway roles get the registration's peers too: only they may route through this
// device. At stop both are applied with the role off and no peers.
class ExitGatewayConsumer {
 public:
  virtual ~ExitGatewayConsumer() = default;
  virtual Status apply(const Context& ctx, bool isExitGateway, const std::vector<MeshPeer>& peers,
                       const std::string& interfaceName) = 0;
};

class VpnGatewayConsumer {
 public:
  virtual ~VpnGatewayConsumer() = default;
  virtual Status apply(const Context& ctx, const std::vector<std::string>& subnets, const std::vector<MeshPeer>& peers,
                       const std::string& interfaceName) = 0;
};

template <class Block>
class FeatureConsumer {
 public:
  virtual ~FeatureConsumer() = default;
  virtual Status apply(const Context& ctx, const std::optional<Block>& block, const FeatureContext& feature) = 0;
};

class AccessPolicyConsumer {
 public:
  virtual ~AccessPolicyConsumer() = default;
  // `policy` is the raw JSON of the registration's access policy.
  virtual Status apply(const Context& ctx, const std::optional<std::string>& policy, const std::vector<MeshPeer>& peers,
                       const std::string& interfaceName) = 0;
};

struct MeshConsumers {
  ExitGatewayConsumer* exitGateway;
  VpnGatewayConsumer* vpnGateway;
  FeatureConsumer<MeshMyStorage>* storage;
  FeatureConsumer<MeshMyAI>* ai;
  FeatureConsumer<MeshMyGatewayBlock>* gateway;
  FeatureConsumer<MeshMyGatewayBlock>* mcpGateway;
  FeatureConsumer<MeshMyGatewayBlock>* a2aGateway;
  FeatureConsumer<MeshMyWebUI>* webui;
  FeatureConsumer<MeshMyTunnel>* reverseTunnel;
  AccessPolicyConsumer* accessPolicy;
};

// Consumers that accept every registration and do nothing, for features not built yet.
MeshConsumers idleConsumers();

}  // namespace cv::mesh
