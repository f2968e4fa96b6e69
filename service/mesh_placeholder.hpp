#pragma once
// A stand-in for the mesh engine: a join fails with a plain reason.
#include "service/mesh/mesh_api.hpp"

namespace cv::service {

class MeshEngineMissing final : public MeshStarter {
 public:
  Result<std::shared_ptr<Mesh>> startMesh(const Context& ctx, const JoinRequest& request) override;
};

}  // namespace cv::service
