#pragma once
// Stand-ins for the mesh engine and the exit client until they are built into the
// program: a join fails with a plain reason, and there is never a gateway to remove.
#include "service/mesh/exit_client_api.hpp"
#include "service/mesh/mesh_api.hpp"

namespace cv::service {

class MeshEngineMissing final : public MeshStarter {
 public:
  Result<std::shared_ptr<Mesh>> startMesh(const Context& ctx, const JoinRequest& request) override;
};

class ExitClientMissing final : public ExitClient {
 public:
  Status enable(const Context& ctx, const std::string& gatewayPubKey, const std::string& gatewayMeshIp,
                Mesh& mesh) override;
  void disable(const Context& ctx, Mesh* mesh) override;
};

}  // namespace cv::service
