/*
 * Refuses every join with a fixed error, whatever the request holds.
 */
#include "service/mesh_placeholder.hpp"

namespace cv::service {

Result<std::shared_ptr<Mesh>> MeshEngineMissing::startMesh(const Context&, const JoinRequest&) {
  return fail("mesh engine is not part of this build yet");
}

}  // namespace cv::service
