#pragma once
// What the control channel needs of the exit client: send this device's internet traffic
// through a gateway peer, or stop doing so. The client reaches the mesh through `Mesh`:
// its device handle (hold it, and subscribe to onReplaced to put the gateway peer's text
// and the routes back after a rebuild), its control URL (the control and relay hosts keep
// their physical routes), its mesh IP, and the gateway's endpoint (peerEndpointHost).
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "service/mesh/mesh_api.hpp"
#include "service/mesh/peer_endpoint.hpp"

namespace cv::service {

class ExitClient {
 public:
  virtual ~ExitClient() = default;
  // `ctx` bounds the whole switch-over; a cancelled one ends it with its error, undone.
  virtual Status enable(const Context& ctx, const std::string& gatewayPubKey, const std::string& gatewayMeshIp,
                        Mesh& mesh) = 0;
  // `mesh` may be null: routes are removed all the same.
  virtual void disable(const Context& ctx, Mesh* mesh) = 0;
  // At service start: removes the split default routes (and what else of its routes the
  // system can tell apart) that an earlier run left behind.
  virtual void cleanupStaleRoutes(const Context& ctx) = 0;
};

}  // namespace cv::service
