// Do-nothing consumers and mesh parts: the mesh runs with them until the real ones exist.
#include "service/mesh/mesh_consumers.hpp"
#include "service/mesh/mesh_parts.hpp"

namespace cv::mesh {
namespace {

// Nothing to do, but a cancelled round still ends the apply with its error.
Status idleApply(const Context& ctx) { return ctx.done() ? fail(ctx.err()) : ok(); }

// Ignores the gateway role and the peers, so turning the role on in a registration has no effect.
struct IdleExit final : ExitGatewayConsumer {
  Status apply(const Context& ctx, bool, const std::vector<MeshPeer>&, const std::string&) override {
    return idleApply(ctx);
  }
};
struct IdleVpn final : VpnGatewayConsumer {
  Status apply(const Context& ctx, const std::vector<std::string>&, const std::vector<MeshPeer>&,
               const std::string&) override {
    return idleApply(ctx);
  }
};
// One template serves every feature block type. An absent block and a present one are treated
// alike, since neither is looked at.
template <class Block>
struct IdleFeature final : FeatureConsumer<Block> {
  Status apply(const Context& ctx, const std::optional<Block>&, const FeatureContext&) override {
    return idleApply(ctx);
  }
};
// The policy text is dropped without being parsed, so even a malformed one gives no error.
struct IdleAcl final : AccessPolicyConsumer {
  Status apply(const Context& ctx, const std::optional<std::string>&, const std::vector<MeshPeer>&,
               const std::string&) override {
    return idleApply(ctx);
  }
};

// Writes no peer to the device and adds no route, which is why there is none to hand over or
// remove.
struct IdlePeers final : PeerPaths {
  void applyPeers(const Context&, DeviceHandle&, const std::vector<MeshPeer>&) override {}
  void syncPeers(const Context&, DeviceHandle&, const std::vector<MeshPeer>&,
                 const std::optional<MeshRelay>&) override {}
  std::vector<Ipv4> takeLanRoutes() override { return {}; }
  void removeRoutes(const Context&) override {}
};
struct IdleRelay final : RelayPath {
  void addRelayPeer(const Context&, DeviceHandle&, const MeshRelay&, const std::vector<MeshPeer>&) override {}
  void maybeFlipRelayPort(const Context&, DeviceHandle&) override {}
  void stop() override {}
};
// No answer means that no endpoint was found, mapped or refreshed. Both discovery calls return at
// once, without network traffic or a wait.
struct IdleNat final : NatTraversal {
  std::optional<std::string> discoverEndpoint(const Context&, int) override { return std::nullopt; }
  std::optional<std::string> refreshEndpoint(const Context&, int, const std::string&) override { return std::nullopt; }
  void startMapper(int) override {}
  void stopMapper() override {}
  std::optional<std::string> mappedEndpoint() override { return std::nullopt; }
  std::optional<std::string> lanAddress() override { return std::nullopt; }
};

}  // namespace

// The consumers are static because MeshConsumers holds plain pointers to them. Callers share the
// same objects, which is harmless as they have no state.
MeshConsumers idleConsumers() {
  static IdleExit exit;
  static IdleVpn vpn;
  static IdleFeature<MeshMyStorage> storage;
  static IdleFeature<MeshMyAI> ai;
  static IdleFeature<MeshMyGatewayBlock> gateway, mcp, a2a;
  static IdleFeature<MeshMyWebUI> webui;
  static IdleFeature<MeshMyTunnel> tunnel;
  static IdleAcl acl;
  // Filled by position: gateway, mcp and a2a have the same type, so swapping them would still
  // compile.
  return MeshConsumers{&exit, &vpn, &storage, &ai, &gateway, &mcp, &a2a, &webui, &tunnel, &acl};
}

// Unlike the consumers, the parts are made anew on each call and owned by the caller.
MeshParts idleMeshParts() {
  return MeshParts{std::make_unique<IdlePeers>(), std::make_unique<IdleRelay>(), std::make_unique<IdleNat>()};
}

}  // namespace cv::mesh
