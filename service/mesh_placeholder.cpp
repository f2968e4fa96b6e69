#include "service/mesh_placeholder.hpp"

namespace cv::service {

Result<std::shared_ptr<Mesh>> MeshEngineMissing::startMesh(const Context&, const JoinRequest&) {
  return fail("mesh engine is not part of this build yet");
}

Status ExitClientMissing::enable(const Context&, const std::string&, const std::string&, Mesh&) {
  return fail("exit client is not part of this build yet");
}

void ExitClientMissing::disable(const Context&, Mesh*) {}

}  // namespace cv::service
