// The parts a running mesh gets in the program.
#include "service/mesh/mesh_parts.hpp"
#include "service/mesh/peer_paths.hpp"
#include "service/mesh/router_nat_traversal.hpp"

namespace cv::mesh {

// Starts from the idle parts and replaces those the program can run. The NAT part is settled
// before its raw pointer is taken, so the LAN address callback asks the one in the returned parts.
// That object must outlive the peer paths' use of the callback.
MeshParts productionMeshParts(const MeshPartSeams& seams) {
  MeshParts parts = idleMeshParts();
  if (seams.nat) parts.nat = makeRouterNatTraversal(seams, *seams.nat);
  NatTraversal* nat = parts.nat.get();
  parts.peers = std::make_unique<DirectPeerPaths>(PeerPathDeps{
      .net = seams.adapter,
      .clock = seams.clock,
      .interfaceName = seams.interfaceName,
      .lanAddress =
          [nat]() -> std::optional<Ipv4> {
        auto lan = nat->lanAddress();
        if (!lan) return std::nullopt;
        auto ip = Ipv4::parse(*lan);
        return ip ? std::optional<Ipv4>(*ip) : std::nullopt;
      },
      .exit = seams.exit,
  });
  return parts;
}

}  // namespace cv::mesh
