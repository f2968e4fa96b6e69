/*
 * Turns a join request into a running mesh: the request becomes the manager's configuration, a
 * fresh set of dependencies gets the platform seams, and the started MeshManager is handed back
 * behind the service's mesh interface, or its error is passed on.
 */
#include "service/mesh/mesh_engine.hpp"

namespace cv::mesh {

service::MeshStatus RunningMesh::status() const {
  auto [value, reason] = manager_->status();
  return service::MeshStatus{value, reason};
}

Result<std::shared_ptr<service::Mesh>> MeshEngine::startMesh(const Context& ctx, const service::JoinRequest& request) {
  MeshConfig cfg{request.token, request.deviceId, request.publicIp, request.controlUrl};
  MeshDeps deps = deps_.baseDeps();
  deps.clock = deps_.clock ? deps_.clock : &systemClock();
  deps.wireguard = &deps_.wireguard;
  deps.adapter = &deps_.adapter;
  deps.keyPath = deps_.keyPath;
  deps.makeParts = [make = deps_.makeParts, seams = MeshPartSeams{deps_.adapter, *deps.clock,
                                                                  deps.adapterSettings.interfaceName, deps_.exit}] {
    return make(seams);
  };
  // A control client supplied by baseDeps is kept; without one, the mesh registers over HTTP at
  // its own URL and token.
  if (!deps.makeControl) deps.makeControl = [](const MeshConfig& c) { return makeHttpMeshControl(c.controlUrl, c.token); };
  auto manager = MeshManager::start(ctx, std::move(cfg), std::move(deps));
  if (!manager) return fail(manager.error());
  return std::shared_ptr<service::Mesh>(std::make_shared<RunningMesh>(std::move(*manager)));
}

}  // namespace cv::mesh
